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
  the hook given at registration, or do nothing; ``compiles_statements(hook)``
  tells the front end whether that hook compiles its statements as the
  kernel's (the library's ``when`` and ``repeat``), so that they are checked
  where they are not compiled.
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
  ``for_call`` compiles the loop body once per item); the statements they do
  not compile are checked by the front end for what the kernel refuses
  wherever it stands.

The functions take every real number (numpy's, Fraction, Decimal, a quantity
of a units library with __float__) as the Python number of its value, its
float (an int where it is integral and its float is that int), before a word
is computed from it; they refuse what is no real number naming its kind, and,
with a ValueError that names the value, what the sequencer cannot hold (negative or
non-finite times, amplitudes and frequencies, and bools for any of them or for
a phase, a wait or a count of wait points too long for its word, more no-ops
than one program holds, a bias outside 0 to 255, frame indices that are not
integers 0 to 31, frequency indices outside 0 to 7, feedback channels that are
not integers 0 to 255, registers that are no register index 0 to 7, counts
that are not integers 0 or more, rotations and thresholds that are not
integral signed 32-bit numbers, samples that are not real or, for envelopes,
not finite); they wrap phases into [0, 2*pi), keep
samples as a copy of their own and pad envelopes with zeros to whole 32-sample
blocks.

Guide: docs/kernel-functions.md, docs/kernel-language.md
"""
import decimal
import math
import numbers
import operator
import sys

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
        """Calls the ``pre_call`` hook with the kernel and the call node, if there is one."""
        if self._pre_call is not None:
            self._pre_call(kernel, call)

    def if_call(self, kernel, node, value):
        """Calls the ``if_call`` hook with the kernel, the ``if`` node and the test's value, if there is one."""
        if self._if_call is not None:
            self._if_call(kernel, node, value)

    def for_call(self, kernel, node, value):
        """Calls the ``for_call`` hook with the kernel, the ``for`` node and the iterator's value, if there is one."""
        if self._for_call is not None:
            self._for_call(kernel, node, value)

    def compiles_statements(self, hook):
        """Whether the hook named ``hook`` ("if_call" or "for_call") compiles the
        statements it is given as any of the kernel's (the library's ``when``
        and ``repeat``): the front end then checks those it does not compile
        where they stand in a branch that is not compiled.  A hook of a user's
        own judges its statements itself."""
        return {"if_call": self._if_call, "for_call": self._for_call}.get(hook) in _KERNELS_STATEMENTS

    @classmethod
    def wrap(cls, func=None, *, pre_call=None, if_call=None, for_call=None):
        """Registers ``func`` under its ``__name__`` with the given hooks and
        returns it unchanged; without ``func``, returns the decorator."""
        def register(f):
            cls.registry[f.__name__] = cls(f, pre_call, if_call, for_call)
            return f

        return register if func is None else register(func)

    @classmethod
    def has_func(cls, name):
        """Whether a kernel function is registered under ``name``; never raises."""
        try:
            return name in cls.registry
        except Exception:
            return False

    @classmethod
    def get_func(cls, name):
        """The registered ``KernelFunction`` of ``name`` (KeyError when there is none)."""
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


# ---------------------------------------------------------------- checks
# A value the sequencer cannot hold is refused here, at the call, so that the
# kernel front end reports it at the kernel line that made the call.
_TURN = 2 * np.pi
_PLAY_PHASE_STEPS = 2048            # phase word of a play: 2048 steps per turn
_FRAME_PHASE_STEPS = 1 << 27        # phase word of a frame: 2**27 steps per turn
_INT32 = (-(1 << 31), (1 << 31) - 1)
_BLOCK = 32                         # samples per 4 ns cycle at 8 GS/s
_CYCLE = 4e-9
_FRAMES = 31                        # frame indices 0 to 31
_CHANNELS = 0xFF                    # two hex digits of the branch word
_WAIT_CYCLES = _INT32[1]            # a wait's cycles fill the signed 32-bit field of "witi"
_WAIT_POINTS = _BLOCK * _WAIT_CYCLES  # ceil(points / 32) cycles of a points wait fill the same field
_PROGRAM = 20480                    # instructions that one program holds (the instruction-count check)
_REGISTERS = 8                      # the registers %A0 to %A7


def _longest_wait():
    """The largest float of seconds whose cycles, round(seconds / 4e-9) as the
    wait counts them, fit the field: their quotient must stay below n + 0.5."""
    top = _WAIT_CYCLES + 0.5
    width = top * _CYCLE
    while width / _CYCLE >= top:
        width = math.nextafter(width, 0.0)
    while math.nextafter(width, math.inf) / _CYCLE < top:
        width = math.nextafter(width, math.inf)
    return width


_WAIT_MAX = _longest_wait()


def _held(value):
    """A 0-d array (what np.load gives back for a saved number) as the Python
    value it holds, so that it is taken, or refused, as that value is; any
    other value as it is (a 0-d array of dates or times too, which holds no
    number)."""
    if isinstance(value, np.ndarray) and value.ndim == 0 and value.dtype.kind not in "mMV":
        return value.item()
    return value


_FLOAT_INT = int(sys.float_info.max)  # ints up to this have a finite float


def _int_digits(value):
    """An int too large for a float, named by its digits, which are not
    written out: "an int of 5001 digits", "a negative int of ..."."""
    n = abs(operator.index(value))
    k = int((n.bit_length() - 1) * math.log10(2))  # 10**k <= n < 10**(k + 1), made exact below
    while k > 0 and 10 ** k > n:
        k -= 1
    while 10 ** (k + 1) <= n:
        k += 1
    return "%s of %d digits" % ("a negative int" if value < 0 else "an int", k + 1)


def _shown(value):
    """A number as it prints (an int too large for a float by its digits,
    one whose text cannot be made by its type), anything else as its repr (a
    0-d array as what it holds)."""
    value = _held(value)
    if not isinstance(value, numbers.Number):
        return repr(value)
    if isinstance(value, int) and not -_FLOAT_INT <= value <= _FLOAT_INT:
        try:
            float(value)
        except OverflowError:
            return _int_digits(value)
    try:
        return "%s" % (value,)
    except ValueError:
        return "a %s too large to write out" % type(value).__name__


def _refuse(what, needs, value):
    raise ValueError("%s must be %s, not %s" % (what, needs, _shown(value)))


class _NoNumber(Exception):
    """A value that is no real number; its __cause__ the error of its float
    conversion, when that failed."""


def _type_name(kind):
    """A type's name as the interpreter's messages give it: "Fraction",
    "decimal.Decimal", "numpy.complex128"."""
    if kind.__flags__ & (1 << 9) or kind.__module__ == "builtins":  # a class of Python code, or a builtin
        return kind.__name__
    return "%s.%s" % (kind.__module__, kind.__qualname__)


def _kind_shown(value):
    """What a value that is no real number is: "the str '0.5'", "None", "a
    1-dimensional array", "a 0-dimensional array of datetime64[D]", "complex",
    "numpy.complex128"."""
    if value is None:
        return "None"
    if isinstance(value, (str, bytes)):
        return "the %s %r" % (_type_name(type(value)), value)
    if isinstance(value, np.ndarray):
        if value.ndim:
            return "a %d-dimensional array" % value.ndim
        return "a 0-dimensional array of %s" % value.dtype
    return _type_name(type(value))


def _real_kind(value):
    """Whether `value` (a 0-d array taken as what it holds) is a real number:
    an int, a float, a numpy scalar of booleans, integers or floats, any
    numbers.Real, and any other value whose type converts it through
    __float__ or __index__ (Decimal, a quantity of a units library).  Not:
    text, None, a complex number (numpy's too), an array, a numpy date or
    time."""
    if isinstance(value, (int, float)):
        return True
    if value is None or isinstance(value, (str, bytes, complex, np.ndarray)):
        return False
    if isinstance(value, np.generic):
        return value.dtype.kind in "biuf"
    kind = type(value)
    return hasattr(kind, "__float__") or hasattr(kind, "__index__") or isinstance(value, numbers.Real)


def _real(value):
    """A real number as the Python number of its value, its float: an int
    when it is integral and its float is that int's (a numpy integer of any
    width), else the float; a number too large for a float is infinite, a
    signalling NaN a NaN.  Raises _NoNumber for what is no real number, or
    whose float conversion raised an Exception (its cause)."""
    value = _held(value)
    if not _real_kind(value):
        raise _NoNumber
    try:
        number = float(value)
    except OverflowError:
        return math.inf
    except ValueError as error:
        if isinstance(value, decimal.Decimal) and value.is_snan():
            return math.nan
        raise _NoNumber from error
    except Exception as error:
        raise _NoNumber from error
    if isinstance(value, numbers.Integral) or not hasattr(type(value), "__float__"):
        try:
            whole = operator.index(value)
        except Exception:  # an integral class of one's own that has no index: its float
            return number
        if float(whole) == number:
            return whole
    return number


def _number_of(value, what):
    """`value` as `_real` gives it, or ValueError "<what> must be a real
    number, not <its kind>", raised from its float conversion's error."""
    try:
        return _real(value)
    except _NoNumber as no:
        raise ValueError("%s must be a real number, not %s" % (what, _kind_shown(_held(value)))) from no.__cause__


def _not_bool(value, what):
    """A bool (a truth value, of Python or numpy) is no time, amplitude,
    frequency or phase: ValueError naming it."""
    if isinstance(value, (bool, np.bool_)):
        _refuse(what, "a number", bool(value))


def _nonnegative(value, what):
    """`value` as a Python number (`_real`) when it is a finite real number of
    at least 0 (a time, an amplitude or a frequency) and not a bool, else
    ValueError naming it."""
    kind = type(value)  # a Python float or int, the common case, as it is
    if (kind is float and 0.0 <= value < math.inf) or (kind is int and 0 <= value <= _FLOAT_INT):
        return value
    value = _held(value)
    _not_bool(value, what)
    number = _number_of(value, what)
    if not (math.isfinite(number) and number >= 0):
        _refuse(what, "finite and not negative", value)
    return number


def _wait_time(value):
    """A wait in seconds whose cycles fit the word that fills it."""
    width = _nonnegative(value, "wait time")
    if width > _WAIT_MAX:
        _refuse("wait time", "at most %r (%d cycles of 4 ns)" % (_WAIT_MAX, _WAIT_CYCLES), value)
    return width


def _integral(value, lo, hi):
    """`value` as an int when it is an integral real number from lo to hi, else None."""
    if type(value) is int:
        return value if lo <= value <= hi else None
    value = _held(value)
    if isinstance(value, numbers.Integral):
        value = operator.index(value)
    elif isinstance(value, np.bool_):  # numpy's truth value is no integer here
        return None
    else:
        try:
            number = _real(value)
        except _NoNumber:
            return None
        if not (math.isfinite(number) and int(number) == number):
            return None
        value = int(number)
    return value if lo <= value <= hi else None


def _integer(value, what, lo, hi, number=_integral):
    """`value` as an int from lo to hi, read by `number` (`_integral` or
    `_whole`), else ValueError naming it."""
    whole = number(value, lo, hi)
    if whole is None:
        _refuse(what, "an integer from %d to %d" % (lo, hi), value)
    return whole


def _whole(value, lo, hi):
    """As `_integral`, but a bool (a truth value) is no number here: None."""
    value = _held(value)
    return None if isinstance(value, bool) else _integral(value, lo, hi)


def _count(value, what, most, unit):
    """A count of 0 or more as an int, at most `most` (what `unit` says it is)."""
    whole = _whole(value, 0, math.inf)
    if whole is None:
        _refuse(what, "an integer, 0 or more", value)
    if whole > most:
        _refuse(what, "at most %d (%s)" % (most, unit), value)
    return whole


def _register(reg):
    """A register's index, 0 to 7, as an int: what a kernel's register stands
    for in a call.  A kernel function hands on what it was given, so None (a
    register parameter left to its default), a float, a bool or a text is
    refused here, at the kernel's call, not written into the program.  (The
    callers take a plain int of the range as it is, without this call.)"""
    if isinstance(reg, numbers.Integral) and not isinstance(reg, bool) and 0 <= reg < _REGISTERS:
        return operator.index(reg)
    _refuse("register", "a register of the kernel (its index, 0 to %d)" % (_REGISTERS - 1), reg)


def _frame_index(frame):
    """The frame index of an ``IRFrame`` or of a number, as an int 0 to 31."""
    if type(frame) is int and 0 <= frame <= _FRAMES:
        return frame
    if isinstance(frame, IRFrame):
        frame = frame.idx
    whole = _whole(frame, 0, _FRAMES)
    if whole is None:
        _refuse("frame index", "0 to %d" % _FRAMES, frame)
    return whole


class _Rotation(complex):
    """A rotation with integral parts: a complex number whose ``real`` and
    ``imag`` read as ints, so that the program text writes them as ints."""

    __slots__ = ()

    @property
    def real(self):
        return int(complex.real.__get__(self))

    @property
    def imag(self):
        return int(complex.imag.__get__(self))


def _freq_indices(freq_list):
    """The frequency indices as a new list of ints, each 0 to 7."""
    indices = []
    for index in freq_list:
        whole = _integral(index, 0, 7)
        if whole is None:
            _refuse("frequency index", "0 to 7", index)
        indices.append(whole)
    return indices


def _phase(phase, steps):
    """The phase in radians wrapped into [0, 2*pi), as a float; a phase whose
    word (`steps` per turn) would round up to a full turn gives 0.0.  A bool
    is refused."""
    if not ((type(phase) is float and math.isfinite(phase)) or (type(phase) is int and abs(phase) <= _FLOAT_INT)):
        phase = _held(phase)
        _not_bool(phase, "phase")
        number = _number_of(phase, "phase")
        if not math.isfinite(number):
            _refuse("phase", "finite", phase)
        phase = number
    wrapped = float(phase) % _TURN
    # The word of the instruction text is round(phase / (2*pi) * steps): its
    # scalings by powers of two round alike, so this is the very same word.
    if round(wrapped / _TURN * steps) >= steps:
        wrapped = 0.0
    return wrapped


def _samples(samples):
    """The samples as a new one-dimensional float array of their own: complex
    samples are taken as their real part when every imaginary part is 0."""
    array = np.asarray(samples)
    if array.dtype.kind == "c":
        unreal = np.flatnonzero(array.imag)
        if unreal.size:
            raise ValueError("samples must be real, not complex: sample %d is %s" % (unreal[0], array.flat[unreal[0]]))
        array = array.real
    array = np.array(array, dtype=float)
    if array.ndim != 1:
        raise ValueError("samples must be one-dimensional, not of shape %s" % (array.shape,))
    return array


def _envelope_samples(samples):
    """The finite real samples as a new one-dimensional float array, padded
    with zeros to a whole number of 32-sample blocks (the unit that plays
    address and count envelope memory in)."""
    array = _samples(samples)
    if not np.isfinite(array).all():
        raise ValueError("samples must be finite")
    pad = -array.size % _BLOCK
    return np.concatenate((array, np.zeros(pad))) if pad else array


# ---------------------------------------------------------------- functions
@KernelFunction.wrap
def nop():
    """One idle clock cycle (4 ns). Returns an ``IRNop``."""
    return IRNop()


@KernelFunction.wrap
def nops(n):
    """``n`` idle clock cycles (an integer, 0 or more, at most 20480: the
    instructions that one program holds). Returns a tuple of ``n`` ``IRNop``."""
    return tuple(IRNop() for _ in range(_count(n, "nop count", _PROGRAM, "the instructions one program holds")))


@KernelFunction.wrap
def wait(width):
    """Wait ``width`` seconds (finite, 0 or more, at most 2**31 - 1 cycles of
    4 ns: about 8.59 s). Returns an ``IRWait``."""
    return IRWait(_wait_time(width))


@KernelFunction.wrap
def wait_trig():
    """Wait for the trigger. Returns an ``IRWaitTrig``."""
    return IRWaitTrig()


@KernelFunction.wrap
def wait_points(points):
    """Wait ``points`` output samples (an integer, 0 or more; 32 samples per 4 ns
    cycle at 8 GS/s, at most 2**31 - 1 cycles: 68719476704 samples). Returns
    an ``IRWaitPoints``."""
    return IRWaitPoints(_count(points, "wait points", _WAIT_POINTS,
                               "%d cycles of %d samples" % (_WAIT_CYCLES, _BLOCK)))


@KernelFunction.wrap
def frame(freq, phase, idx):
    """Set frame ``idx`` (an integer, 0 to 31) to the frequency ``freq`` in hertz (finite,
    0 or more; the checks refuse more than 10e9, and 8e9 or more does not fit
    the frame's word at 8 GS/s) and the phase ``phase`` in radians (finite, taken modulo 2*pi
    into [0, 2*pi)). Returns an ``IRFrame``."""
    return IRFrame(_nonnegative(freq, "frequency"), _phase(phase, _FRAME_PHASE_STEPS), _frame_index(idx))


@KernelFunction.wrap
def frame_reset():
    """Reset the frames. Returns an ``IRFrameRst``."""
    return IRFrameRst()


@KernelFunction.wrap
def frame_add(frames, frequency, phase):
    """Add the frequency ``frequency`` in hertz (finite, 0 or more) and the
    phase ``phase`` in radians (finite, taken modulo 2*pi into [0, 2*pi)) to
    the frames ``frames``: any iterable of frame indices (0 to 31) or of
    ``IRFrame`` objects (their ``idx``). Returns an ``IRFrameAdd``."""
    return IRFrameAdd([_frame_index(f) for f in frames],
                      _nonnegative(frequency, "frequency"), _phase(phase, _FRAME_PHASE_STEPS))


@KernelFunction.wrap
def envelope(samples):
    """An envelope of ``samples``: a one-dimensional sequence of finite real
    numbers from -1 to 1 (complex ones whose imaginary parts are all 0 are
    taken as their real parts), copied and padded with zeros to a whole
    number of 32-sample blocks (8 GS/s, one block per 4 ns cycle). Returns an
    ``IREnvelope``."""
    return IREnvelope(_envelope_samples(samples))


@KernelFunction.wrap
def ins_envelope(samples):
    """As ``envelope``, for an envelope assigned in the kernel body
    (``e = kv.ins_envelope(samples)``). Returns an ``IREnvelope``."""
    return IREnvelope(_envelope_samples(samples))


@KernelFunction.wrap
def play(frame, env, amp=1.0, bias=0, freq=0.0, phase=0.0):
    """Play the envelope ``env`` (an ``IREnvelope``) on ``frame`` (an
    ``IRFrame`` or a frame index, 0 to 31) with the amplitude ``amp`` (finite,
    0 or more; 1 is the largest), the bias ``bias`` (an integer, 0 to 255), the
    frequency ``freq`` in hertz (finite, 0 or more) and the phase ``phase`` in
    radians (finite, taken modulo 2*pi into [0, 2*pi)). Returns an
    ``IRPlayImm``."""
    return IRPlayImm(_frame_index(frame), env, _nonnegative(amp, "amplitude"), _integer(bias, "bias", 0, 255),
                     _nonnegative(freq, "frequency"), _phase(phase, _PLAY_PHASE_STEPS))


@KernelFunction.wrap
def capture(chnls, acq, delay=0.0, play=0.0):
    """Capture on the frequency indices ``chnls`` (an iterable of integers,
    0 to 7) for ``acq`` seconds after a delay of ``delay`` seconds, with a play
    of ``play`` seconds; the three times finite and 0 or more (``acq`` and
    ``play`` at most 4.096e-6, ``acq`` a multiple of 16 ns). Returns an
    ``IRCapture``."""
    return IRCapture(_freq_indices(chnls), _nonnegative(acq, "acquisition width"),
                     _nonnegative(delay, "delay width"), _nonnegative(play, "play width"))


@KernelFunction.wrap
def receive(ch):
    """Read the feedback channel ``ch`` (an integer, 0 to 255: two hex digits of
    the branch word of ``if r == value``) into the register assigned
    (``r = kv.receive(ch)``). Returns an ``IRNlw``."""
    return IRNlw(_integer(ch, "feedback channel", 0, _CHANNELS, _whole))


@KernelFunction.wrap
def send(reg: Reg):
    """Send register ``reg`` (a register of the kernel, ``kv.send(r)``: its
    index, 0 to 7; a kernel function that hands one on is refused any other
    value). Returns an ``IRNsw``."""
    return IRNsw(reg if type(reg) is int and 0 <= reg < _REGISTERS else _register(reg))


@KernelFunction.wrap
def rotation(freq_list, rotation):
    """Give the frequency indices ``freq_list`` (an iterable of integers, 0 to
    7) the rotation ``rotation``: a real or complex number whose real and
    imaginary parts are integral and fit a signed 32-bit number; they are
    written as ints. Returns an ``IRProt``."""
    indices = _freq_indices(freq_list)
    parts = None
    rotation = _held(rotation)
    if isinstance(rotation, numbers.Complex):
        parts = (_integral(rotation.real, *_INT32), _integral(rotation.imag, *_INT32))
    else:
        parts = (_integral(rotation, *_INT32), 0)  # a real number of another kind (Decimal)
    if parts is None or None in parts:
        _refuse("rotation", "a number with integral parts from %d to %d" % _INT32, rotation)
    return IRProt(indices, _Rotation(*parts))


@KernelFunction.wrap
def threshold(freq_list, threshold):
    """Give the frequency indices ``freq_list`` (an iterable of integers, 0 to
    7) the threshold ``threshold``: an integral number that fits a signed
    32-bit number, written as an int. Returns an ``IRPth``."""
    return IRPth(_freq_indices(freq_list), _integer(threshold, "threshold", *_INT32))


@KernelFunction.wrap
def load_event(reg: Reg):
    """Load the events from register ``reg`` (a register of the kernel,
    ``kv.load_event(r)``: its index, 0 to 7; a kernel function that hands one
    on is refused any other value). Returns an ``IRLoadEvent``."""
    return IRLoadEvent(reg if type(reg) is int and 0 <= reg < _REGISTERS else _register(reg))


@KernelFunction.wrap
def clear_event(event_str):
    """Clear the events named by ``event_str`` (an event mask as the assembler
    reads it, such as "!E0"). Returns an ``IRClearEvent``."""
    return IRClearEvent(event_str)


@KernelFunction.wrap
def arb_wave(name, samples):
    """An external-memory waveform named ``name`` (a str) of ``samples`` (a
    one-dimensional sequence of real numbers from -1 to 1, copied; complex
    ones whose imaginary parts are all 0 are taken as their real parts).
    Returns an ``IRArbWaveform``."""
    return IRArbWaveform(name, _samples(samples))


@KernelFunction.wrap
def play_ddr(wave):
    """Play the external-memory waveform ``wave`` (an ``IRArbWaveform`` of
    ``kv.arb_wave``). Returns an ``IRPlayDDRImm``."""
    return IRPlayDDRImm(wave)


# ---------------------------------------------------------------- hooks
# The statements that a hook does not compile are still checked, in source
# order, for what the kernel refuses wherever it stands (the front end's
# `_check_skipped`), so that a kernel is refused or not whatever the values
# of its calls.
def _front_end():
    from . import kernel as front_end
    return front_end


# The statements they compile are visited by the front end's own dispatch
# (`_visit`), which finds the kernel's visitors on its class as it does for
# every other statement.
def _when_if(kernel, node, value):
    front_end = _front_end()
    if not value:
        front_end._check_skipped(kernel, node.body)
    for stmt in node.body if value else node.orelse:
        front_end._visit(kernel, stmt)
    if value:
        front_end._check_skipped(kernel, node.orelse)


def _repeat_for(kernel, node, value):
    front_end = _front_end()
    ran = False
    for _ in value:
        ran = True
        for stmt in node.body:
            front_end._visit(kernel, stmt)
    if not ran:
        front_end._check_skipped(kernel, node.body)
    if node.orelse:  # an unrolled loop has no else, as a compile-time for
        kernel._raise_error(_front_end().KernelParseError, node, "Unallowed else condition in Compile-time loops")


# The hooks that compile their statements as the kernel's own.
_KERNELS_STATEMENTS = (_when_if, _repeat_for)


@KernelFunction.wrap(if_call=_when_if)
def when(cond):
    """The truth value of ``cond``; ``if kv.when(cond):`` compiles the body
    when it is true, else the ``else`` branch. Returns a bool."""
    return bool(cond)


@KernelFunction.wrap(for_call=_repeat_for)
def repeat(n):
    """``for r in kv.repeat(n):`` (``r`` a register) compiles the loop body
    ``n`` times (no hardware loop). Returns ``range(n)``."""
    return range(n)
