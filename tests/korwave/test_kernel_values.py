"""Values that the kernel functions refuse at the call: a bool where a number
of seconds, an amplitude, a frequency or a phase is asked, and counts too
large for one program or for the wait word."""
import pytest

from zyvdriver.compiler.assembler import Abi
from zyvdriver.korwave._pipeline import pipeline

BODY = "f: kv.Frame = kv.frame(1e8, 0.0, 1)\ne: kv.Envelope = kv.envelope(np.ones(64))\nkv.wait_trig()\n%s"


@pytest.mark.parametrize("call, message", [
    ("kv.wait(True)", "wait time must be a number, not True"),
    ("kv.wait(np.bool_(False))", "wait time must be a number, not False"),
    ("kv.play(f, e, True)", "amplitude must be a number, not True"),
    ("kv.play(f, e, 0.5, 0, True)", "frequency must be a number, not True"),
    ("kv.play(f, e, 0.5, 0, 0.0, True)", "phase must be a number, not True"),
    ("kv.frame_add([1], False, 0.0)", "frequency must be a number, not False"),
    ("kv.frame_add([1], 1e6, True)", "phase must be a number, not True"),
    ("kv.capture([1], True)", "acquisition width must be a number, not True"),
    ("kv.capture([1], 64e-9, True)", "delay width must be a number, not True"),
    ("kv.capture([1], 64e-9, 0.0, True)", "play width must be a number, not True"),
    ("kv.nops(20481)", "nop count must be at most 20480 (the instructions one program holds), not 20481"),
    ("kv.nops(10**7)", "nop count must be at most 20480 (the instructions one program holds), not 10000000"),
    ("kv.wait_points(68719476705)",
     "wait points must be at most 68719476704 (2147483647 cycles of 32 samples), not 68719476705"),
    ("kv.wait_points(10**12)",
     "wait points must be at most 68719476704 (2147483647 cycles of 32 samples), not 1000000000000"),
])
def test_values_refused_at_their_line(fails, call, message):
    assert fails(BODY % call) == 'in kernel k, line 6, "%s":\nFunction Parse Error, %s' % (call, message)


def test_frame_values_refused_at_their_declaration(fails):
    assert fails("f: kv.Frame = kv.frame(True, 0.0, 1)").endswith("frequency must be a number, not True")
    assert fails("f: kv.Frame = kv.frame(1e8, False, 1)").endswith("phase must be a number, not False")


def test_the_longest_points_wait_assembles(build):
    """ceil(68719476704 / 32) cycles fill the wait word (less the no-ops that
    the rules put before it)."""
    text = pipeline(build("kv.wait_trig()\nkv.wait_points(68719476704)"))[1]
    assert [line.split()[1] for line in text.split("\n") if line.startswith("witi")] == ["2147483642"]
    assert Abi.compile(text)
