"""The quick paths of the builder give what the generic ones give: records built by
position versus keywords, names looked up at every call, the listing's text of records."""
import json

import numpy as np
import pytest

from zyvdriver.compiler import kor_wave as kw
from zyvdriver.compiler import qcmd_asm


@pytest.fixture
def ch():
    return kw.InsChannel([1e8], [np.ones(4)])


def every_command(ch):
    f, e = ch.f_set[0], ch.e_set[0]
    ch.wait_for_trigger()
    ch.ins_variable("a", 3)
    ch.ins_add("a", -1)
    ch.ins_reset_frame("phase", f)
    ch.inc_phase(f, -0.5)
    ch.play_wave(f * e, 0.25, 1e6, 3.0)
    ch.play_zero(qcmd_asm.QNumber())
    blk = ch.ins_if("a==2")
    blk.play_zero(4e-9)
    ch.ins_else().wait()
    ch.ins_if("FREQ_4==1")
    with ch.ins_loop(3) as lp:
        lp.wait()
    ch.capture(1e-6, 8e-9)
    ch.end()


def test_records_built_by_position_equal_keyword_records(ch):
    every_command(ch)
    for cmd in ch.compile():
        cls = type(cmd)
        names = list(cls.__dataclass_fields__)
        by_keyword = cls(**{n: getattr(cmd, n) for n in names})
        assert by_keyword == cmd and vars(by_keyword).keys() == vars(cmd).keys()


def test_a_rebound_record_class_gets_keywords(ch, monkeypatch):
    calls = []

    class Recorder:
        def __init__(self, **kw_args):
            calls.append(kw_args)

    monkeypatch.setattr(kw, "QInsMov", Recorder)
    monkeypatch.setattr(kw, "QInsWait", Recorder)
    ch.ins_variable("a", 3)
    ch.wait()
    assert calls[0] == {"tag": calls[0]["tag"], "reg": 0, "value": 3, "type": "="}
    assert list(calls[1]) == ["tag"]


def test_a_record_subclass_under_the_name_is_used(ch, monkeypatch):
    class MyWait(qcmd_asm.QInsWait):
        pass

    monkeypatch.setattr(kw, "QInsWait", MyWait)
    assert type(ch.wait()) is MyWait
    assert isinstance(ch.end(), kw.QInsEnd) and [type(x) for x in ch.i_set] == [MyWait, kw.QInsEnd]


def test_wave_classes_are_looked_up_at_every_call(ch, monkeypatch):
    class MySignal(kw.Signal):
        pass

    monkeypatch.setattr(kw, "Signal", MySignal)
    s = ch.f_set[0] * ch.e_set[0]
    assert type(s) is MySignal
    ch.play_wave(s)
    monkeypatch.undo()
    with pytest.raises(RuntimeError, match="should be Signal"):
        ch.play_wave(object())


class Fixed(kw.InsChannel):
    """A queue whose compile gives a list made beforehand."""

    def __init__(self, out):
        super().__init__()
        self.out = out

    def compile(self):
        return self.out


def test_listing_text_equals_str_for_every_record(ch, capsys):
    every_command(ch)
    out = ch.compile()
    Fixed(out).lookup()
    assert capsys.readouterr().out == json.dumps([str(c) for c in out], indent=4) + "\n"


def test_listing_uses_overridden_text_forms(ch, capsys):
    class Loud(qcmd_asm.QInsWait):
        def __repr__(self):
            return "LOUD é"

    class Quiet(qcmd_asm.QInsWait):
        def __str__(self):
            return "quiet"

    ch._append_ins(Loud("t1"))
    ch._append_ins(Quiet("t2"))
    ch.end()
    ch.lookup()
    listing = json.loads(capsys.readouterr().out)
    assert listing[2:4] == ["LOUD é", "quiet"]


def test_listing_of_a_record_holding_itself(ch, capsys):
    w = ch.wait()
    ch.end()
    ch.compile()
    out = ch.compile()
    out[0].tag = out[0]  # a record inside its own field
    texts = [str(c) for c in out]
    Fixed(out).lookup()
    assert json.loads(capsys.readouterr().out) == texts
    assert w.tag != out[0]


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: kw.Frame.freq.fget(), "freq() takes exactly one argument"),
        (lambda: kw.Frame.freq.fset(1), "freq() takes exactly two arguments"),
        (lambda: kw.Envelope.content.fget(), "content() takes exactly one argument"),
        (lambda: kw.InstructionQ.length.fget(), "length() takes exactly one argument"),
        (lambda: kw.InsIF.formula.fset(1), "formula() takes exactly two arguments"),
        (lambda: kw.InstructionQ.wait(), "InstructionQ.wait() missing 1 required positional argument: 'self'"),
        (lambda: kw.InsChannel().ins_frame(), "InsChannel.ins_frame() missing 1 required positional argument: 'freq'"),
        (lambda: kw.Frame(1), "Frame.__init__() missing 2 required positional arguments: 'ins_id' and 'freq'"),
        (lambda: kw.InsChannel().play_wave(wave=1, amp=1, wave2=1), "unexpected keyword argument 'wave2'"),
        (lambda: kw.InsChannel().capture(1, width=2), "got multiple values for argument 'width'"),
        (lambda: kw.InsChannel().capture(1, 2, 3), "takes from 2 to 3 positional arguments but 4 were given"),
    ],
)
def test_argument_errors(call, text):
    with pytest.raises(TypeError) as err:
        call()
    assert text in str(err.value)


@pytest.mark.parametrize(
    "value",
    ["plain", 'with "double" quotes', "it's", "back\\slash", "tab\there", "é", "", "\x7f", 2**70, -(2**63), 2**63 - 1,
     -0.0, 1e-05, 32767.0, float("inf"), float("nan"), 1e300, True, False, None, np.float32(0.5), np.int64(3),
     [1, "a"], (0.1,), b"bytes"],
)
def test_listing_text_of_field_values(value, capsys):
    cmd = kw.QInsPlayZero(tag="t", width=value)
    Fixed([cmd, kw.QInsMov(tag=value, reg=value, value=value, type="=")]).lookup()
    expected = json.dumps([repr(cmd), repr(kw.QInsMov(tag=value, reg=value, value=value, type="="))], indent=4)
    assert capsys.readouterr().out == expected + "\n"
