"""The queue road's number parameters: each kind of real number is checked at the call by its
float and packed as that float; the rest is refused there, naming the parameter or the value."""
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from zyvdriver.compiler import kor_wave as kw
from zyvdriver.compiler.qcmd_asm import Assembler, QNumber
from number_kinds import Level, Millivolts, Steps, Unplugged, Volts


def _held(value):
    holder = QNumber()
    holder.value = value
    return holder


def _words(**numbers):
    """The drive and probe words of a channel that gives `numbers` to every number parameter:
    amp, freq and phase of play_wave, inc_phase's phase, ins_frame's freq, a frame's freq set
    later, and the widths of play_zero and capture and a capture's delay."""
    ch = kw.InsChannel([1e8], [np.ones(64)])
    s = ch.f_set[0] * ch.e_set[0]
    ch.play_wave(s, numbers["amp"], numbers["freq"], numbers["phase"])
    ch.inc_phase(ch.f_set[0], numbers["phase"])
    ch.ins_frame(numbers["freq"])
    ch.ins_frame(1e6).freq = numbers["freq"]
    ch.play_zero(numbers["width"])
    ch.capture(numbers["width"], numbers["width"])
    asm = Assembler()
    asm.set_chnl_cmdq(3, ch.compile())
    envelopes, drive, probe = asm.assemble()
    return drive[1], probe[1]


# a kind of real number whose float is a quarter (an amplitude, a frequency and a phase) or a
# microsecond (a width and a delay): each is packed as that float, the subclasses whose float is
# not their value included
QUARTER = [0.25, Fraction(1, 4), Decimal("0.25"), np.float32(0.25), np.array(0.25), Volts(0.25), _held(0.25),
           Level(1), Millivolts(250.0), np.array(Level(1), dtype=object)]
MICRO = [1e-6, Fraction(1, 10 ** 6), Decimal("1e-6"), np.float64(1e-6), np.array(1e-6), Volts(1e-6), _held(1e-6),
         Millivolts(1e-3)]


@pytest.mark.parametrize("quarter", QUARTER, ids=lambda v: type(v).__name__)
@pytest.mark.parametrize("micro", MICRO, ids=lambda v: type(v).__name__)
def test_every_real_number_packs_as_its_float(quarter, micro):
    got = _words(amp=quarter, freq=quarter, phase=quarter, width=micro)
    plain = _words(amp=0.25, freq=0.25, phase=0.25, width=1e-6)
    assert all(np.array_equal(a, b) for a, b in zip(got, plain))


# the neighbours that pass today and their words: plain ints, floats, bools, numpy scalars,
# Fractions, Decimals, 0-d arrays and numbers through __index__
@pytest.mark.parametrize("one", [1, 1.0, True, np.int64(1), np.bool_(True), np.array(1), np.array(True),
                                 Fraction(1), Decimal("1"), Steps(), _held(1)], ids=lambda v: type(v).__name__)
def test_the_neighbours_pack_as_before(one):
    got = _words(amp=one, freq=one, phase=one, width=0)
    plain = _words(amp=1.0, freq=1.0, phase=1.0, width=0)
    assert all(np.array_equal(a, b) for a, b in zip(got, plain))


def _channel():
    ch = kw.InsChannel([1e8], [np.ones(64)])
    return ch, ch.f_set[0] * ch.e_set[0]


def _amp(v):
    ch, s = _channel()
    return ch.play_wave(s, v)


CALLS = {
    "amp": _amp,
    "freq": lambda v: (lambda ch, s: ch.play_wave(s, 1, v))(*_channel()),
    "phase": lambda v: (lambda ch, s: ch.play_wave(s, 1, 0, v))(*_channel()),
    "inc_phase": lambda v: _channel()[0].inc_phase(kw.InsChannel([1e8]).f_set[0], v),
    "ins_frame": lambda v: _channel()[0].ins_frame(v),
    "frame freq": lambda v: setattr(_channel()[0].f_set[0], "freq", v),
    "play_zero": lambda v: _channel()[0].play_zero(v),
    "delay": lambda v: _channel()[0].capture(1e-6, v),
}


# a value refused at the call: its type, words and the error it is raised from
@pytest.mark.parametrize("call, value, kind, words, cause", [
    ("amp", 10 ** 5000, ValueError, "play_wave amplitude must be from 0 to 1, not an int of 5001 digits", None),
    ("amp", -10 ** 5000, ValueError, "play_wave amplitude must be from 0 to 1, not a negative int of 5001 digits",
     None),
    ("amp", Fraction(10 ** 5000), ValueError, "play_wave amplitude must be from 0 to 1, not a Fraction too large "
                                              "to write out", None),
    ("phase", 10 ** 5000, ValueError, "play_wave phase must be finite, not an int of 5001 digits", None),
    ("freq", 10 ** 5000, ValueError, "play_wave frequency must be finite, not an int of 5001 digits", None),
    ("ins_frame", 10 ** 5000, ValueError, "ins_frame frequency must be finite, not an int of 5001 digits", None),
    ("play_zero", 10 ** 5000, ValueError, "play_zero width must be finite and at least 0 seconds, not an int of "
                                          "5001 digits", None),
    ("amp", Millivolts(2000.0), ValueError, "play_wave amplitude must be from 0 to 1, not 2000.0", None),
    ("amp", Decimal("sNaN"), ValueError, "play_wave amplitude must be from 0 to 1, not sNaN", None),
    ("phase", Decimal("sNaN"), ValueError, "play_wave phase must be finite, not sNaN", None),
    ("inc_phase", 10 ** 5000, ValueError, "inc_phase phase must be finite, not an int of 5001 digits", None),
    ("frame freq", -10 ** 5000, ValueError, "Frame.freq must be finite, not a negative int of 5001 digits", None),
    ("delay", 10 ** 5000, ValueError, "capture delay must be finite, not an int of 5001 digits", None),
    ("amp", Unplugged(), TypeError, "InstructionQ.play_wave() argument 'amp' must be a real number, not Unplugged",
     RuntimeError),
    ("phase", Unplugged(), TypeError,
     "InstructionQ.play_wave() argument 'phase' must be a real number, not Unplugged", RuntimeError),
    ("ins_frame", Unplugged(), TypeError,
     "InsChannel.ins_frame() argument 'freq' must be a real number, not Unplugged", RuntimeError),
    ("frame freq", Unplugged(), TypeError, "Frame.freq must be a real number, not Unplugged", RuntimeError),
    ("play_zero", Unplugged(), TypeError,
     "InstructionQ.play_zero() argument 'width' must be a real number, not Unplugged", RuntimeError),
    ("amp", Volts("x"), TypeError, "InstructionQ.play_wave() argument 'amp' must be a real number, not Volts",
     ValueError),
], ids=lambda v: type(v).__name__)
def test_refused_at_the_call(call, value, kind, words, cause):
    with pytest.raises(kind) as info:
        CALLS[call](value)
    assert type(info.value) is kind and str(info.value) == words
    assert type(info.value.__cause__) is (cause or type(None))


def test_a_number_that_is_no_exception_passes_through():
    class Interrupted:
        def __float__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        _amp(Interrupted())


# envelope samples beyond 1 in magnitude: times 16383 and truncated toward zero as every sample is,
# up to the products that int16 holds; beyond, the hand-over refuses the envelope
@pytest.mark.parametrize("sample, stored", [(1.0, 16383), (1.5, 24574), (2.0, 32766), (-2.0, -32766),
                                            (2.0001, 32767), (-2.00015, -32768)])
def test_samples_beyond_one_are_scaled_as_every_sample(sample, stored):
    ch = kw.InsChannel([1e8], [np.full(64, sample)])
    asm = Assembler()
    asm.set_chnl_cmdq(3, ch.compile())
    assert asm.assemble()[0][1][0][16] == stored


@pytest.mark.parametrize("sample", [2.0002, -2.0002, 3.0, float("nan")])
def test_samples_whose_products_int16_cannot_hold_are_refused(sample):
    ch = kw.InsChannel([1e8], [np.full(64, sample)])
    with pytest.raises(ValueError) as info:
        Assembler().set_chnl_cmdq(3, ch.compile())
    assert type(info.value) is ValueError and str(info.value) == ("QInsEnvelop.envelop samples scaled by envelope_quant 16383 must be finite "
                                                                  "and fit int16")


# an infinity or a NaN that converts to a float passes the call, as it always did; the packing
# refuses it in assemble()
@pytest.mark.parametrize("call, value", [
    ("phase", float("inf")), ("inc_phase", float("nan")), ("ins_frame", _held(float("inf"))),
    ("frame freq", float("-inf")), ("delay", float("inf")), ("freq", Decimal("Infinity")),
    ("phase", np.float32("nan")),
])
def test_an_infinity_or_nan_passes_the_call(call, value):
    CALLS[call](value)
