"""The package's own minimal stand-in for the kernel-function library.

Kernels call these functions as ``kv.<name>(...)`` (or ``korwave.<name>``); the
kernel module star-imports this module, so every name of ``__all__`` is a name
that kernel expressions can use.  It offers:

- ``KernelFunction``: the registry of kernel functions and their hooks.
  ``KernelFunction.wrap`` (bare, or with the keyword hooks ``pre_call``,
  ``if_call`` and ``for_call``) registers a function under its ``__name__`` and
  returns it unchanged; ``has_func(name)`` never raises; ``get_func(name)``
  returns the registered object, whose ``pre_call(kernel, call)``,
  ``if_call(kernel, node, value)`` and ``for_call(kernel, node, value)`` call
  the hook given at registration, or do nothing.
- The declaration markers ``Frame``, ``Envelope``, ``ArbWave``, ``Var``,
  ``Int`` and ``Reg`` (empty classes; declarations match them by
  ``__name__``).
- Kernel functions, positional arguments only, each returning what it names:
  ``nop``, ``nops``, ``wait``, ``wait_trig``, ``wait_points``, ``frame``,
  ``frame_reset``, ``frame_add``, ``envelope``, ``ins_envelope``, ``play``,
  ``capture``, ``receive``, ``send``, ``rotation``, ``threshold``,
  ``load_event``, ``clear_event``, ``arb_wave``, ``play_ddr``; and two that
  show the hooks: ``when(cond)`` (its ``if_call`` compiles the ``if`` body when
  the value is true, else the ``else`` branch) and ``repeat(n)`` (its
  ``for_call`` compiles the loop body once per item).
"""
import numpy as np

from ._ir import (IRArbWaveform, IRCapture, IRClearEvent, IREnvelope, IRFrame, IRFrameAdd, IRFrameRst,
                  IRLoadEvent, IRNlw, IRNop, IRNsw, IRPlayDDRImm, IRPlayImm, IRProt, IRPth, IRWait,
                  IRWaitPoints, IRWaitTrig)

__all__ = [
    "KernelFunction",
    "Frame", "Envelope", "ArbWave", "Var", "Int", "Reg",
    "nop", "nops", "wait", "wait_trig", "wait_points", "frame", "frame_reset", "frame_add",
    "envelope", "ins_envelope", "play", "capture", "receive", "send", "rotation", "threshold",
    "load_event", "clear_event", "arb_wave", "play_ddr", "when", "repeat",
]


class KernelFunction:
    """A registered kernel function with its hooks."""

    registry = {}

    def __init__(self, func, pre_call=None, if_call=None, for_call=None):
        self.func = func
        self._pre_call = pre_call
        self._if_call = if_call
        self._for_call = for_call

    def pre_call(self, kernel, call):
        if self._pre_call is not None:
            self._pre_call(kernel, call)

    def if_call(self, kernel, node, value):
        if self._if_call is not None:
            self._if_call(kernel, node, value)

    def for_call(self, kernel, node, value):
        if self._for_call is not None:
            self._for_call(kernel, node, value)

    @classmethod
    def wrap(cls, func=None, *, pre_call=None, if_call=None, for_call=None):
        def register(f):
            cls.registry[f.__name__] = cls(f, pre_call, if_call, for_call)
            return f

        return register if func is None else register(func)

    @classmethod
    def has_func(cls, name):
        try:
            return name in cls.registry
        except Exception:
            return False

    @classmethod
    def get_func(cls, name):
        return cls.registry[name]


# ---------------------------------------------------------------- markers
class Frame:
    """Declares a frame: ``f: kv.Frame = kv.frame(freq, phase, idx)``."""


class Envelope:
    """Declares an envelope: ``e: kv.Envelope = kv.envelope(samples)``."""


class ArbWave:
    """Declares an external-memory waveform: ``w: kv.ArbWave = kv.arb_wave(name, samples)``."""


class Var:
    """Declares a compile-time variable: ``n: kv.Var = 3``."""


class Int:
    """Declares a register-held value by name: ``i: kv.Int = 0``."""


class Reg:
    """Declares a register with its initial value: ``r: kv.Reg = 0``."""


# ---------------------------------------------------------------- functions
@KernelFunction.wrap
def nop():
    return IRNop()


@KernelFunction.wrap
def nops(n):
    return tuple(IRNop() for _ in range(n))


@KernelFunction.wrap
def wait(width):
    return IRWait(width)


@KernelFunction.wrap
def wait_trig():
    return IRWaitTrig()


@KernelFunction.wrap
def wait_points(points):
    return IRWaitPoints(points)


@KernelFunction.wrap
def frame(freq, phase, idx):
    return IRFrame(freq, phase, idx)


@KernelFunction.wrap
def frame_reset():
    return IRFrameRst()


def _samples(samples):
    """The samples as a one-dimensional float array."""
    array = np.asarray(samples, dtype=float)
    if array.ndim != 1:
        raise ValueError("samples must be one-dimensional, not of shape %s" % (array.shape,))
    return array


@KernelFunction.wrap
def frame_add(frames, frequency, phase):
    # Frames given as indices or as IRFrame objects (their idx), from any iterable.
    return IRFrameAdd([f.idx if isinstance(f, IRFrame) else f for f in frames], frequency, phase)


@KernelFunction.wrap
def envelope(samples):
    return IREnvelope(_samples(samples))


@KernelFunction.wrap
def ins_envelope(samples):
    return IREnvelope(_samples(samples))


@KernelFunction.wrap
def play(frame, env, amp=1.0, bias=0, freq=0.0, phase=0.0):
    idx = frame.idx if isinstance(frame, IRFrame) else frame
    return IRPlayImm(idx, env, amp, bias, freq, phase)


@KernelFunction.wrap
def capture(chnls, acq, delay=0.0, play=0.0):
    return IRCapture(list(chnls), acq, delay, play)


@KernelFunction.wrap
def receive(ch):
    return IRNlw(ch)


@KernelFunction.wrap
def send(reg):
    return IRNsw(reg)


@KernelFunction.wrap
def rotation(freq_list, rotation):
    return IRProt(freq_list, rotation)


@KernelFunction.wrap
def threshold(freq_list, threshold):
    return IRPth(freq_list, threshold)


@KernelFunction.wrap
def load_event(reg):
    return IRLoadEvent(reg)


@KernelFunction.wrap
def clear_event(event_str):
    return IRClearEvent(event_str)


@KernelFunction.wrap
def arb_wave(name, samples):
    return IRArbWaveform(name, _samples(samples))


@KernelFunction.wrap
def play_ddr(wave):
    return IRPlayDDRImm(wave)


# ---------------------------------------------------------------- hooks
def _when_if(kernel, node, value):
    for stmt in node.body if value else node.orelse:
        kernel.visit(stmt)


def _repeat_for(kernel, node, value):
    for _ in value:
        for stmt in node.body:
            kernel.visit(stmt)


@KernelFunction.wrap(if_call=_when_if)
def when(cond):
    return bool(cond)


@KernelFunction.wrap(for_call=_repeat_for)
def repeat(n):
    return range(n)
