"""The kernel functions take every real number as its float, whatever its kind, and refuse
what is no real number in words that name its kind."""
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from zyvdriver.korwave import _functions as F
from number_kinds import Level, Nanoseconds, Steps, Unplugged, Volts

ENV = F.envelope(np.ones(64))


# every number parameter that takes 0.5 and 1: the amplitude, frequency and phase of play, a frame's
# frequency and phase, frame_add's, a wait, a capture's delay
CALLS = {
    "play amp": lambda v: F.play(1, ENV, v),
    "play freq": lambda v: F.play(1, ENV, 0.5, 0, v),
    "play phase": lambda v: F.play(1, ENV, 0.5, 0, 0.0, v),
    "frame": lambda v: F.frame(v, v, 1),
    "frame_add": lambda v: F.frame_add([1], v, v),
    "wait": F.wait,
    "capture": lambda v: F.capture([1], 0, v),
}


# a kind of real number, and the Python number whose words it gives: its float, an int where it is
# integral and its float is that int's
@pytest.mark.parametrize("value, same", [
    (1, 1), (0.5, 0.5), (np.float32(0.5), 0.5), (np.int16(1), 1), (np.array(0.5), 0.5),
    (np.array(1, dtype=np.uint8), 1), (np.array(Decimal("0.5"), dtype=object), 0.5), (Fraction(1, 2), 0.5),
    (Decimal("0.5"), 0.5), (Decimal("1"), 1.0), (Volts(0.5), 0.5), (Steps(1), 1), (Level(1), 0.25),
    (Nanoseconds(40), 4e-8),
], ids=lambda v: type(v).__name__)
@pytest.mark.parametrize("call", CALLS)
def test_every_real_number_gives_the_words_of_its_float(call, value, same):
    made, plain = CALLS[call](value), CALLS[call](same)
    assert str(made) == str(plain) and vars(made).keys() == vars(plain).keys()
    for name, field in vars(plain).items():
        if isinstance(field, (int, float)):
            assert type(getattr(made, name)) is type(field) and getattr(made, name) == field


# three calls of a lab script, through a kernel: each compiles as the plain float does
@pytest.mark.parametrize("body, value, same", [
    ("e: kv.Envelope = kv.envelope([0.5] * 64)\nkv.play(1, e, x)", Decimal("0.5"), 0.5),
    ("kv.wait(x)", Nanoseconds(40), 4e-8),
    ("f: kv.Frame = kv.frame(x, 0.0, 1)", Decimal("1E+8"), 1e8),
])
def test_a_kernel_takes_them_as_their_float(build, body, value, same):
    made, plain = build(body, "x: 'float'", value), build(body, "x: 'float'", same)
    assert [str(i) for i in made.instruction_list] == [str(i) for i in plain.instruction_list]


# a value and its refusal: type, words and the error it is raised from (the float conversion's)
@pytest.mark.parametrize("call, value, words, cause", [
    ("play amp", "0.5", "amplitude must be a real number, not the str '0.5'", None),
    ("play amp", None, "amplitude must be a real number, not None", None),
    ("play amp", 0.5j, "amplitude must be a real number, not complex", None),
    ("play amp", np.complex128(0.5), "amplitude must be a real number, not numpy.complex128", None),
    ("play amp", np.array([0.5]), "amplitude must be a real number, not a 1-dimensional array", None),
    ("wait", np.array(np.datetime64(40, "ns")),
     "wait time must be a real number, not a 0-dimensional array of datetime64[ns]", None),
    ("wait", np.timedelta64(40, "ns"), "wait time must be a real number, not numpy.timedelta64", None),
    ("play amp", Unplugged(), "amplitude must be a real number, not Unplugged", RuntimeError),
    ("play phase", Unplugged(), "phase must be a real number, not Unplugged", RuntimeError),
    ("frame", Volts("x"), "frequency must be a real number, not Volts", ValueError),
    ("wait", Volts(None), "wait time must be a real number, not Volts", TypeError),
    ("play amp", True, "amplitude must be a number, not True", None),
    ("play amp", Decimal("-0.5"), "amplitude must be finite and not negative, not -0.5", None),
    ("play amp", Decimal("NaN"), "amplitude must be finite and not negative, not NaN", None),
    ("play amp", Decimal("sNaN"), "amplitude must be finite and not negative, not sNaN", None),
    ("play amp", 10 ** 5000, "amplitude must be finite and not negative, not an int of 5001 digits", None),
    ("wait", -10 ** 5000, "wait time must be finite and not negative, not a negative int of 5001 digits", None),
    ("play amp", Fraction(10 ** 5000), "amplitude must be finite and not negative, not a Fraction too large to "
                                       "write out", None),
    ("play phase", 10 ** 5000, "phase must be finite, not an int of 5001 digits", None),
    ("play phase", Decimal("sNaN"), "phase must be finite, not sNaN", None),
    ("wait", Nanoseconds(-40), "wait time must be finite and not negative, not -40 ns", None),
    ("wait", Nanoseconds(10 ** 10), "wait time must be at most 8.589934589999999 (2147483647 cycles of 4 ns), "
                                     "not 10000000000 ns", None),
], ids=lambda v: type(v).__name__)
def test_what_is_no_number_is_refused_naming_its_kind(call, value, words, cause):
    with pytest.raises(ValueError) as info:
        CALLS[call](value)
    assert type(info.value) is ValueError and str(info.value) == words
    assert type(info.value.__cause__) is (cause or type(None))


# whole numbers of the other kinds where an integer is taken, and what stays refused
@pytest.mark.parametrize("make, value, same", [
    (lambda v: F.frame(1e6, 0.0, v), Decimal("3"), 3),
    (lambda v: F.play(1, ENV, 0.5, v), Decimal("7"), 7),
    (lambda v: len(F.nops(v)), Volts(2), 2),
    (lambda v: F.wait_points(v), Decimal("64"), 64),
    (lambda v: F.receive(v), Decimal("3"), 3),
    (lambda v: F.threshold([0], v), Decimal("-7"), -7),
    (lambda v: F.rotation([0], v), Decimal("1000"), 1000),
    (lambda v: F.capture([v], 64e-9), Fraction(6, 2), 3),
])
def test_whole_numbers_of_every_kind_are_integers(make, value, same):
    assert str(make(value)) == str(make(same))


@pytest.mark.parametrize("call, words", [
    (lambda: F.frame(1e6, 0.0, Decimal("3.5")), "frame index must be 0 to 31, not 3.5"),
    (lambda: F.frame(1e6, 0.0, np.True_), "frame index must be 0 to 31, not %r" % np.True_),
    (lambda: F.frame(1e6, 0.0, 10 ** 5000), "frame index must be 0 to 31, not an int of 5001 digits"),
    (lambda: F.rotation([0], Decimal("0.5")),
     "rotation must be a number with integral parts from -2147483648 to 2147483647, not 0.5"),
])
def test_integers_refuse_the_rest_as_before(call, words):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == words
