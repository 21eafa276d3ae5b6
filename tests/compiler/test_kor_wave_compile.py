"""Channel tables, queue compilation, placeholder resolution and the listing."""
import contextlib
import copy
import io
import json

import numpy as np
import pytest

from zyvdriver.compiler import kor_wave as kw

from kw_support import names


@pytest.fixture
def ch():
    return kw.InsChannel()


# ---------------------------------------------------------------- channel tables
def test_channel_frames_and_envelopes_take_indices_in_order():
    e0, e1 = np.ones(4), np.zeros(4)
    ch = kw.InsChannel([1e8, 2e8], [e0, e1])
    assert sorted(ch.f_set) == [0, 1] and [ch.f_set[i].freq for i in (0, 1)] == [1e8, 2e8]
    assert ch.e_set[0].content is e0 and ch.e_set[1].content is e1
    assert ch.if_stack == [] and ch.looping is False
    assert ch.ins_frame(3e8).freq == 3e8 and sorted(ch.f_set) == [0, 1, 2]
    ch.ins_frame(1.0, 7)
    assert ch.ins_frame(1.0) is ch.f_set[8]
    assert ch.f_set[0].instruction is ch


def test_replacing_a_frame_index(ch):
    old = ch.ins_frame(1e6, 1)
    new = ch.ins_frame(2e6, idx=1)
    assert ch.f_set == {1: new}
    assert [x.tag for x in ch.compile()[:1]] == [new.tag]
    assert old.format().freq == 1e6


@pytest.mark.parametrize("idx, shown", [(1.0, "1.0"), ("1", "1"), (np.int64(2), "2")])
def test_index_must_be_an_int(ch, idx, shown):
    with pytest.raises(ValueError) as err:
        ch.ins_frame(1e6, idx)
    assert str(err.value) == "frame的idx应为整数，而不是" + shown
    with pytest.raises(ValueError) as err:
        ch.ins_envelope(np.ones(2), idx)
    assert str(err.value) == "envelop的idx应为整数，而不是" + shown
    assert ch.f_set == {} and ch.e_set == {}


def test_negative_and_bool_indices(ch):
    assert ch.ins_frame(1.0, -3) is ch.f_set[-3]
    with pytest.raises(TypeError):
        ch.ins_frame(1.0, True)
    with pytest.raises(TypeError):
        ch.ins_envelope(np.ones(2), False)
    with pytest.raises(TypeError):
        ch.ins_frame(object(), 0)
    assert list(ch.f_set) == [-3] and ch.e_set == {}


def test_channel_clear(ch):
    ch.ins_frame(1.0)
    ch.ins_envelope(np.ones(2))
    blk = ch.ins_if("FREQ_0==1")
    ch.looping = True
    ch.clear()
    assert ch.looping is False and ch.if_stack == [blk] and len(ch.f_set) == 1 and len(ch.e_set) == 1


# ---------------------------------------------------------------- compile
def test_definitions_first_in_index_order():
    ch = kw.InsChannel()
    f1 = ch.ins_frame(2.0, 1)
    f0 = ch.ins_frame(1.0, 0)
    e = ch.ins_envelope(np.ones(2))
    out = ch.compile()
    assert out[0] is f0.format() and out[1] is f1.format() and out[2] is e.format()
    assert names(out) == ["QInsFrame", "QInsFrame", "QInsEnvelop", "QInsWait", "QInsEnd"]
    assert ch.i_set == out[3:] and ch.i_set[0] is out[3] and ch.i_set[1] is out[4]
    assert type(out) is list


@pytest.mark.parametrize(
    "last, added, queue_added",
    [
        ("wait_for_trigger", ["QInsWait", "QInsEnd"], ["QInsWait", "QInsEnd"]),
        ("wait", ["QInsEnd"], ["QInsEnd"]),
        ("end", [], []),
        ("play_zero", ["QInsWait", "QInsEnd"], ["QInsWait", "QInsEnd"]),
    ],
)
def test_closing_commands(ch, last, added, queue_added):
    getattr(ch, last)(*([1e-6] if last == "play_zero" else []))
    before = names(ch.i_set)
    out = ch.compile()
    assert names(out) == before + added and names(ch.i_set) == before + queue_added


def test_empty_queue_cannot_compile(ch):
    with pytest.raises(IndexError):
        ch.compile()
    assert ch.i_set == []


def test_compile_copies_commands(ch):
    f = ch.ins_frame(1e8)
    e = ch.ins_envelope(np.ones(4))
    play = ch.play_wave(f * e, 0.5)
    first = ch.compile()
    second = ch.compile()
    assert first[2] is not play and first[2] == play and first[2].tag == play.tag
    first[2].amp = 0.25
    assert play.amp == 0.5 and second[2].amp == 0.5
    assert first[0] is second[0] is f.format() and first[1] is second[1] is e.format()
    assert [x.tag for x in first] == [x.tag for x in second]


def test_copies_of_user_objects_follow_copy_semantics(ch):
    class Custom(kw.QInsWait):
        copied = 0

        def __copy__(self):
            Custom.copied += 1
            return kw.QInsWait(self.tag + "c")

    class Plain:
        def __init__(self):
            self.tag = "plain"
            self.extra = [1]

    ch._append_ins(Custom("t"))
    p = Plain()
    ch._append_ins(p)
    out = ch.compile()
    assert Custom.copied == 1 and out[0] == kw.QInsWait("tc")
    assert type(out[1]) is Plain and out[1] is not p and vars(out[1]) == vars(p) and out[1].extra is p.extra


def test_record_copies_equal_copy_copy(ch):
    f = ch.ins_frame(1.0)
    e = ch.ins_envelope(np.ones(2))
    made = [ch.play_wave(f * e), ch.ins_reset_frame("all", f), ch.ins_variable("a", 1), ch.capture(1e-6)]
    made[0].extra_attr = {"k": 1}
    out = ch.compile()[2:6]
    for m, c in zip(made, out):
        ref = copy.copy(m)
        assert type(c) is type(ref) and vars(c) == vars(ref)
        assert all(vars(c)[k] is vars(m)[k] for k in vars(m))


def test_last_item_a_loop_gives_one_more_wait_per_compile(ch):
    ch.ins_loop(2).play_zero(4e-9)
    first = ch.compile()
    second = ch.compile()
    assert len(second) == len(first) + 1
    assert names(first)[-3:] == ["QInsWait", "QInsWait", "QInsEnd"]
    assert names(ch.i_set) == ["InsLoop", "QInsWait", "QInsEnd"]


def test_commands_after_a_compile_are_refused(ch):
    ch.play_zero(1e-6)
    first = names(ch.compile())
    with pytest.raises(RuntimeError, match="^The queue has ended: play_zero cannot be added"):
        ch.play_zero(2e-6)  # the end that compile() appended closes the queue
    assert first == names(ch.compile()) == ["QInsPlayZero", "QInsWait", "QInsEnd"]


# ---------------------------------------------------------------- placeholders
def test_placeholders_in_a_row_resolve_to_the_command_after_them(ch):
    a, b = kw.QInsPlaceholder("p1"), kw.QInsPlaceholder("p2")
    ch._append_ins(kw.QInsJump(tag="j1", target="p1"))
    ch._append_ins(kw.QInsJumpWithReg(tag="j2", reg=0, value=1, target="p2"))
    ch._append_ins(a)
    ch._append_ins(b)
    cap = ch.capture(1e-6)
    ch._append_ins(kw.QInsJumpWithJudge(tag="j3", value=1, mask=1, target="p1"))
    out = ch.compile()
    assert names(out) == ["QInsJump", "QInsJumpWithReg", "QInsCapture", "QInsJumpWithJudge", "QInsWait", "QInsEnd"]
    assert [out[i].target for i in (0, 1, 3)] == [cap.tag] * 3
    assert ch.i_set[0].target == "p1"  # the queue's own commands are untouched


def test_placeholder_chain_follows_tags_in_list_order(ch):
    # p1 hands on to p2's tag, which p2 then hands on to the wait after it
    ch._append_ins(kw.QInsJump(tag="j", target="p1"))
    ch._append_ins(kw.QInsPlaceholder("p1"))
    ch._append_ins(kw.QInsPlaceholder("p2"))
    ch._append_ins(kw.QInsPlaceholder("p1"))
    w = ch.wait()
    out = ch.compile()
    assert out[0].target == w.tag and names(out) == ["QInsJump", "QInsWait", "QInsEnd"]


def test_targets_that_are_no_strings(ch):
    ch._append_ins(kw.QInsJump(tag="j", target=["p1"]))  # unhashable, never equal
    ch._append_ins(kw.QInsJump(tag="k", target="p1"))
    ch._append_ins(kw.QInsPlaceholder("p1"))
    w = ch.wait()
    out = ch.compile()
    assert out[0].target == ["p1"] and out[1].target == w.tag


def test_user_placeholder_subclass_is_resolved_too(ch):
    class Marker(kw.QInsPlaceholder):
        pass

    ch._append_ins(kw.QInsJump(tag="j", target="m"))
    ch._append_ins(Marker("m"))
    end = ch.end()
    out = ch.compile()
    assert out[0].target == ch.i_set[-2].tag and names(out) == ["QInsJump", "QInsWait", "QInsEnd"]
    assert out[-1] == end and out[-1] is not end


# ---------------------------------------------------------------- listing
class Odd:
    def __init__(self, text):
        self.tag = "odd"
        self.text = text

    def __str__(self):
        return self.text


def test_lookup_prints_the_compiled_list_as_json(ch, capsys):
    f = ch.ins_frame(1e8)
    e = ch.ins_envelope(np.ones(2))
    ch.play_wave(f * e)
    ch._append_ins(Odd('é"\\\n\r\t\b\f\x00\x1f\x7f\u2028😀\udc80 plain'))
    ch.capture(1e-6)
    out = ch.compile()
    assert ch.lookup() is None
    printed = capsys.readouterr().out
    assert printed == json.dumps([str(x) for x in out], indent=4) + "\n"
    assert json.loads(printed)[2].startswith("QInsPlayWave(tag=")


def test_lookup_goes_through_sys_stdout(ch):
    ch.wait()
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        ch.lookup()
    assert json.loads(buf.getvalue()) == [str(x) for x in ch.compile()]


def test_lookup_lists_no_placeholder(ch, capsys):
    with ch.ins_loop(2) as lp:
        lp.play_zero(4e-9)
    ch.lookup()
    listing = json.loads(capsys.readouterr().out)
    assert len(listing) == 11 and not any("Placeholder" in s for s in listing)


def test_lookup_of_an_empty_queue_prints_nothing(ch, capsys):
    with pytest.raises(IndexError):
        ch.lookup()
    assert capsys.readouterr().out == ""


def test_lookup_uses_a_replaced_json_dumps(ch, capsys, monkeypatch):
    ch.wait()
    monkeypatch.setattr(json, "dumps", lambda obj, indent: f"{len(obj)} items, indent {indent}")
    ch.lookup()
    assert capsys.readouterr().out == "2 items, indent 4\n"


def test_empty_list_json_form(ch, capsys):
    class Quiet(kw.InsChannel):
        def compile(self):
            return []

    Quiet().lookup()
    assert capsys.readouterr().out == "[]\n"
