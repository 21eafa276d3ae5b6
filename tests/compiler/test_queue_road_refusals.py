"""Values the words cannot hold, refused through the queue road: at the builder's call, at
the Assembler's construction and hand-over, or in assemble() with the command and channel named."""
import re
import struct
from fractions import Fraction

import numpy as np
import pytest

from zyvdriver.compiler import kor_wave as kw
from zyvdriver.compiler.qcmd_asm import Assembler, AssemblyError, QNumber

from kw_support import pack_generically

NAN, INF = float("nan"), float("inf")


def channel(samples=64):
    ch = kw.InsChannel([100e6], [np.full(samples, 0.5)])
    return ch, ch.f_set[0] * ch.e_set[0]


def assembled(ch, generic):
    """assemble() of the channel handed over as drive channel 3; `generic` re-classes the linked
    commands so that they are packed through bytes(cmd) instead of straight into the arrays."""
    asm = Assembler()
    asm.set_chnl_cmdq(3, ch.compile())
    if generic:
        pack_generically(asm, 3, 1)
    return asm.assemble()


def _play(amp):
    ch, s = channel()
    ch.play_wave(s, amp)


def _played(**numbers):
    ch, s = channel()
    ch.play_wave(s, 0.5, **numbers)


def _stepped(phase):
    ch, _ = channel()
    ch.inc_phase(ch.f_set[0], phase)


class _Volts:
    """A quantity of a units library: a number through __float__ alone."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return float(self.value)

    def __str__(self):
        return f"{self.value} V"


def _held(value):
    holder = QNumber()
    holder.value = value
    return holder


def _assigned(field, value, make):
    ch, s = channel()
    setattr(make(ch, s), field, value)
    assembled(ch, False)


def _too_many_samples():
    ch, _ = channel(110000)
    Assembler().set_chnl_cmdq(3, ch.compile())


def _struct_words(fmt, value):
    """The interpreter's own words for a value struct cannot pack."""
    try:
        struct.pack(fmt, value)
    except struct.error as e:
        return re.escape(str(e))
    raise AssertionError(value)


USHORT = _struct_words("<H", 65536)

CASES = {
    "amp 2": (lambda: _play(2), ValueError, "play_wave amplitude must be from 0 to 1, not 2"),
    "amp -0.5": (lambda: _play(-0.5), ValueError, "play_wave amplitude must be from 0 to 1, not -0.5"),
    "amp nan": (lambda: _play(NAN), ValueError, "play_wave amplitude must be from 0 to 1, not nan"),
    "play_zero nan": (lambda: channel()[0].play_zero(NAN), ValueError,
                      "play_zero width must be finite and at least 0 seconds, not nan"),
    "play_zero -1e-9": (lambda: channel()[0].play_zero(-1e-9), ValueError,
                        "play_zero width must be finite and at least 0 seconds, not -1e-09"),
    "capture -1e-6": (lambda: channel()[0].capture(-1e-6), ValueError,
                      "capture width must be finite and at least 0 seconds, not -1e-06"),
    "capture inf": (lambda: channel()[0].capture(INF), ValueError,
                    "capture width must be finite and at least 0 seconds, not inf"),
    "envelope memory": (_too_many_samples, AssemblyError,
                        "The envelopes of drive channel 3 need 110016 samples of envelope memory, which holds 102400"),
    "ch_map not a mapping": (lambda: Assembler([3]), TypeError,
                             "ch_map must be a dict of probe channels to lists of drive channels, not list"),
    "ch_map value": (lambda: Assembler({1: 3}), TypeError,
                     "ch_map must map probe channel 1 to a list of drive channels, not int"),
    "ch_map twice": (lambda: Assembler({1: [3, 3]}), ValueError,
                     "ch_map must name each drive channel once in a list; drive channel 3 is named more than once "
                     "for probe channel 1"),
    "ch_map twice, second probe": (lambda: Assembler({1: [5], 2: (4, 5, 4)}), ValueError,
                                   "ch_map must name each drive channel once in a list; drive channel 4 is named "
                                   "more than once for probe channel 2"),
    "amp text": (lambda: _play("0.5"), TypeError,
                 re.escape("InstructionQ.play_wave() argument 'amp' must be a real number, not the str '0.5'")),
    "amp array": (lambda: _play(np.array([0.5])), TypeError,
                  re.escape("InstructionQ.play_wave() argument 'amp' must be a real number, not a 1-dimensional array")),
    "amp complex": (lambda: _play(0.5j), TypeError,
                    re.escape("InstructionQ.play_wave() argument 'amp' must be a real number, not complex")),
    "freq text": (lambda: _played(freq="1e6"), TypeError,
                  re.escape("InstructionQ.play_wave() argument 'freq' must be a real number, not the str '1e6'")),
    "phase None": (lambda: _played(phase=None), TypeError,
                   re.escape("InstructionQ.play_wave() argument 'phase' must be a real number, not None")),
    "inc_phase text": (lambda: _stepped("0.25"), TypeError,
                       re.escape("InstructionQ.inc_phase() argument 'phase' must be a real number, not the str '0.25'")),
    "ins_frame bytes": (lambda: channel()[0].ins_frame(b"1e8"), TypeError,
                        re.escape("InsChannel.ins_frame() argument 'freq' must be a real number, not the bytes b'1e8'")),
    "frame freq text": (lambda: channel()[0].ins_frame(1e8).__setattr__("freq", "1e8"), TypeError,
                        re.escape("Frame.freq must be a real number, not the str '1e8'")),
    "amp text array": (lambda: _play(np.array("0.5")), TypeError,
                       re.escape("InstructionQ.play_wave() argument 'amp' must be a real number, not a "
                                 "0-dimensional array of <U3")),
    "freq text array": (lambda: _played(freq=np.array("1e6")), TypeError,
                        re.escape("InstructionQ.play_wave() argument 'freq' must be a real number, not a "
                                  "0-dimensional array of <U3")),
    "ins_frame text array": (lambda: channel()[0].ins_frame(np.array("1e8")), TypeError,
                             re.escape("InsChannel.ins_frame() argument 'freq' must be a real number, not a "
                                       "0-dimensional array of <U3")),
    "inc_phase complex array": (lambda: _stepped(np.array(0.25j)), TypeError,
                                re.escape("InstructionQ.inc_phase() argument 'phase' must be a real number, not a "
                                          "0-dimensional array of complex128")),
    "amp numpy complex": (lambda: _play(np.complex128(0.5)), TypeError,
                          re.escape("InstructionQ.play_wave() argument 'amp' must be a real number, not "
                                    "numpy.complex128")),
    "phase numpy complex": (lambda: _played(phase=np.complex64(0.5)), TypeError,
                            re.escape("InstructionQ.play_wave() argument 'phase' must be a real number, not "
                                      "numpy.complex64")),
    "frame freq numpy text": (lambda: channel()[0].ins_frame(1e8).__setattr__("freq", np.str_("1e8")), TypeError,
                              re.escape("Frame.freq must be a real number, not the numpy.str_ " + repr(np.str_("1e8")))),
    "amp quantity not a number": (lambda: _play(_Volts(None)), TypeError,
                                  re.escape("InstructionQ.play_wave() argument 'amp' must be a real number, not "
                                            "_Volts"), TypeError),
    "amp quantity 2": (lambda: _play(_Volts(2)), ValueError, "play_wave amplitude must be from 0 to 1, not 2 V"),
    "play_zero text": (lambda: channel()[0].play_zero("1e-6"), TypeError,
                       re.escape("InstructionQ.play_zero() argument 'width' must be a real number, not the str "
                                 "'1e-6'")),
    "capture text array": (lambda: channel()[0].capture(np.array("1e-6")), TypeError,
                           re.escape("InstructionQ.capture() argument 'width' must be a real number, not a "
                                     "0-dimensional array of <U4")),
    "capture delay None": (lambda: channel()[0].capture(1e-6, None), TypeError,
                           re.escape("InstructionQ.capture() argument 'delay' must be a real number, not None")),
    "amp assigned": (lambda: _assigned("amp", 2, lambda ch, s: ch.play_wave(s)), AssemblyError,
                     r"Cannot pack QInsPlayWave\(tag='\w+', frame='\w+', envelop='\w+', amp=2, attach_freq=0, "
                     r"attach_phase=0\) of drive channel 3: " + USHORT),
    "width assigned": (lambda: _assigned("width", -1.0, lambda ch, s: ch.play_zero(1e-6)), AssemblyError,
                       r"Cannot pack QInsPlayZero\(tag='\w+', width=-1.0\) of drive channel 3: .+"),
    "delay assigned": (lambda: _assigned("probe_delay", 2e-6, lambda ch, s: ch.capture(1e-6)), AssemblyError,
                       r"Cannot pack QInsCapture\(tag='\w+', width=1e-06, probe_delay=2e-06\) of probe channel 1: "
                       + USHORT),
    "amp held 2": (lambda: _play(_held(2)) or _assigned("amp", _held(2), lambda ch, s: ch.play_wave(s)),
                   AssemblyError, r"Cannot pack QInsPlayWave\(tag='\w+', frame='\w+', envelop='\w+', amp=QNumber\(2\), "
                   r"attach_freq=0, attach_phase=0\) of drive channel 3: " + USHORT),
    "amp held None": (lambda: _assigned("amp", _held(None), lambda ch, s: ch.play_wave(s)), AssemblyError,
                      r"Cannot pack QInsPlayWave\(tag='\w+', frame='\w+', envelop='\w+', amp=QNumber\(None\), "
                      r"attach_freq=0, attach_phase=0\) of drive channel 3: float\(\) argument must be .+", TypeError),
    "phase assigned quantity": (lambda: _assigned("phase", _Volts("x"), lambda ch, s: ch.inc_phase(ch.f_set[0], 0)),
                                AssemblyError, r"Cannot pack QInsIncPhase\(tag='\w+', phase=<.+\._Volts object at \w+>, frame='\w+'\) of "
                                r"drive channel 3: could not convert string to float: 'x'", ValueError),
    "freq assigned text": (lambda: _assigned("attach_freq", "1e6", lambda ch, s: ch.play_wave(s)), AssemblyError,
                           r"Cannot pack QInsPlayWave\(tag='\w+', frame='\w+', envelop='\w+', amp=1, "
                           r"attach_freq='1e6', attach_phase=0\) of drive channel 3: .+", TypeError),
}


@pytest.mark.parametrize("case", CASES)
def test_refused_with_what_is_allowed(case):
    """Each refusal's type and words, and the error it is raised from: the packer's for a command that
    cannot be packed, unless the row names another."""
    action, kind, message, *cause = CASES[case]
    with pytest.raises(kind) as info:
        action()
    assert type(info.value) is kind and re.fullmatch(message, str(info.value))
    if message.startswith("Cannot pack") or cause:
        assert isinstance(info.value.__cause__, (cause or [struct.error])[0])


@pytest.mark.parametrize("field, value", [("amp", 2), ("amp", NAN), ("width", -1.0), ("width", 20.0),
                                          ("amp", _held(None))])
def test_both_packing_paths_name_the_command(field, value):
    """Commands packed straight into the arrays and through bytes(cmd) fail alike."""
    outcomes = []
    for generic in (False, True):
        ch, s = channel()
        setattr(ch.play_wave(s) if field == "amp" else ch.play_zero(1e-6), field, value)
        ch.capture(1e-6)
        with pytest.raises(AssemblyError) as info:
            assembled(ch, generic)
        outcomes.append((re.sub(r"'\w{10}'", "'tag'", str(info.value)), type(info.value.__cause__)))
    assert outcomes[0] == outcomes[1] and outcomes[0][0].startswith("Cannot pack QInsPlay")


def test_limits_are_accepted():
    ch, s = channel(102384)
    for amp in (0, 1, 1.0, True):
        ch.play_wave(s, amp)
    ch.play_zero(0)
    ch.play_zero(-0.0)
    ch.capture(0)
    ch.capture(2.048e-6)
    fast, generic = assembled(ch, False), assembled(ch, True)
    for a, b in zip(fast, generic):
        assert all(np.array_equal(a[k], b[k]) for k in a)
    assert Assembler({1: (3, 4), 2: []}).drive2probe == {3: 1, 4: 1}


# a loop count, and the count it is taken as (a str: the refusal at the call, below 1 or not whole)
LOOP_COUNTS = [
    (2.5, "a whole number"), (np.float64(2.5), "a whole number"), (Fraction(5, 2), "a whole number"),
    (NAN, "a whole number"), (INF, "a whole number"), (0.5, "at least 1"),
    (3.0, 3), (np.float32(3), 3), (Fraction(6, 2), 3), (1.0, 1),
]


@pytest.mark.parametrize("times, taken", LOOP_COUNTS)
def test_loop_counts_are_whole_numbers_at_the_call(times, taken):
    ch, s = channel()
    if isinstance(taken, str):
        with pytest.raises(ValueError) as info:
            ch.ins_loop(times)
        assert type(info.value) is ValueError and str(info.value) == f"The loop count should be {taken}, not {times}"
        assert ch.i_set == []
        loop = ch.ins_loop(2)
        loop.times = times  # changed later: refused when the loop is compiled
        with pytest.raises(ValueError, match=rf"^The loop count should be {taken}, not "):
            ch.compile()
        return
    loop = ch.ins_loop(times)
    loop.play_wave(s)
    assert type(loop.times) is int and loop.times == taken
    exit_test = next(x for x in ch.compile() if type(x) is kw.QInsJumpWithReg)
    assert type(exit_test.value) is int and exit_test.value == taken
    assembled(ch, False)
