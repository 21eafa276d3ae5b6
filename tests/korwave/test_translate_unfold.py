"""Unfolding of nested instructions: count_nops, ir_calculate_time, unfold_ir."""
import numpy as np
import pytest

import zyvdriver.korwave._ir as ir
import zyvdriver.korwave._translate as tr
from zyvdriver.korwave._translate import count_nops, ir_calculate_time, unfold_ir

from chameleon import Chameleon
from ir_build import delay, nops, trig


def texts(lst):
    return [str(x) for x in lst]


def names(lst):
    return [type(x).__name__ for x in lst]


# ------------------------------------------------------------------ count_nops
@pytest.mark.parametrize("start,lst,count", [
    (0, [ir.IRNop()], 1),
    (0, [ir.IRFrameRst()], 1),
    (2, [ir.IRFrameRst()] + nops(2), 1),  # the last position
    (0, [ir.IRFrameRst()] + nops(3) + [delay(9)] + nops(2), 4),
    (0, [ir.IRNop()] + nops(150), 101),  # at most 100 positions are looked at
    (5, nops(3), 1),  # past the end
    (-3, [delay(1)] + nops(3), 3),  # negative positions count from the end, like list indexing
    (10 ** 30, nops(3), 1),
])
def test_count_nops(start, lst, count):
    assert count_nops(start, lst) == count
    assert count_nops(start_index=start, ir_list=tuple(lst)) == count  # any sequence


def test_count_nops_uses_the_sequences_own_indexing():
    with pytest.raises(TypeError, match="list indices must be integers or slices, not float"):
        count_nops(0.0, nops(3))
    with pytest.raises(IndexError, match="list index out of range"):
        count_nops(-10, nops(3))


class MyNop(ir.IRNop):
    pass


def test_subclasses_and_registered_classes_count():
    assert count_nops(0, [delay(9), MyNop(), ir.IRNop()]) == 3

    class Virtual:  # becomes an IRNop by registration, after a first answer
        pass
    v = Virtual()
    assert count_nops(0, [delay(9), v]) == 1
    ir.IRNop.register(Virtual)
    assert count_nops(0, [delay(9), v]) == 2


def test_many_instruction_classes():
    classes = [type(f"K{i}", (ir.IRNop if i % 3 else ir.IRFrameRst,), {}) for i in range(400)]
    for _ in range(2):
        lst = [cls() for cls in classes]
        assert [count_nops(i, lst) for i in range(0, 400, 3)] == [3] * 133 + [1]


def test_objects_that_claim_a_class():
    lst = [ir.IRFrameRst(), Chameleon(ir.IRNop), Chameleon(ir.IRNop), Chameleon(ir.IRFrameRst), Chameleon(ir.IRNop)]
    assert count_nops(0, lst) == 3 and count_nops(3, lst) == 2


# ------------------------------------------------------------------ ir_calculate_time
@pytest.mark.parametrize("lst,index,count", [
    ([ir.IRPlayDDRImm(None), delay(7), ir.IRNop()], 0, 7),  # FixIR before a delay: the delay's cycles
    ([delay(3)] + nops(4), 0, 5),  # FixIR before no-ops
    ([ir.IRWaitTrig(), delay(12)], 0, 12),  # UnfixIR as FixIR
    ([ir.IRWaitTrig()] + nops(2) + [delay(9)], 0, 3),
    ([ir.IRMov(1, 2), delay(7)], 0, 1),  # PreIR other than IRNop: no-ops only
    ([ir.IRMov(1, 2)] + nops(2), 0, 3),
    ([ir.IRNop()] + nops(3), 0, 0),
    ([ir.IRFrameRst(), delay(7)], 0, 1),  # OverlapIR: no-ops only
    ([ir.IRFrameRst()] + nops(1), 0, 2),
    ([ir.IRAdd()] + nops(2), 0, 0),  # ReconstitutionIR
    ([ir.IRWaitTrig(), delay(-2)], 0, -2),
    ([ir.IRWaitTrig(), delay(7)], -2, 7),  # negative positions count from the end
])
def test_ir_calculate_time(lst, index, count):
    assert ir_calculate_time(index, lst) == count


@pytest.mark.parametrize("index,lst", [(0, []), (0, [ir.IRNop()]), (1, nops(2)), (7, nops(2)), (10 ** 30, nops(2))])
def test_ir_calculate_time_needs_a_successor(index, lst):
    with pytest.raises(IndexError) as info:
        ir_calculate_time(index, lst)
    assert str(info.value) == "Index out of bounds"


@pytest.mark.parametrize("args,message", [
    ((0.0, nops(2)), "Argument 'index' has incorrect type (expected int, got float)"),
    ((True, nops(2)), "Argument 'index' has incorrect type (expected int, got bool)"),
    ((None, nops(2)), "Argument 'index' has incorrect type (expected int, got NoneType)"),
    ((0, tuple(nops(2))), "Argument 'ir_list' has incorrect type (expected list, got tuple)"),
    ((0,), "ir_calculate_time() missing 1 required positional argument: 'ir_list'"),
])
def test_ir_calculate_time_types(args, message):
    with pytest.raises(TypeError) as info:
        ir_calculate_time(*args)
    assert str(info.value) == message


def test_ir_calculate_time_calls_count_nops_by_its_module_name(monkeypatch):
    seen = []
    monkeypatch.setattr(tr, "count_nops", lambda start, lst: seen.append((start, len(lst))) or 42)
    assert ir_calculate_time(0, [ir.IRFrameRst(), ir.IRNop()]) == 42
    assert ir_calculate_time(0, [ir.IRWaitTrig(), delay(7)]) == 7
    assert seen == [(0, 2)]


# ------------------------------------------------------------------ unfold_ir
def test_empty_list():
    assert unfold_ir([]) == []


def test_without_unfixed_instructions_waits_and_placeholders_go():
    a, d, n, c = ir.IRMov(1, 1), delay(9), ir.IRNop(), ir.IRFrameRst()
    lst = [a, ir.IRWait(8e-9), d, ir.IRPlaceholder(), n, ir.IRWaitPoints(64), c]
    out = unfold_ir(lst)
    assert all(x is y for x, y in zip(out, [a, d, n, c], strict=True))
    assert len(lst) == 7  # the input is left as it was


@pytest.mark.parametrize("after,padding", [
    ([], ["nop"]),
    (nops(1), ["nop"] * 2),
    (nops(4), ["nop"] * 5),
    (nops(5), ["witi 6", "nop", "nop", "nop"]),
    (nops(100), ["witi 101", "nop", "nop", "nop"]),
    (nops(120), ["witi 101", "nop", "nop", "nop"]),
    ([delay(7)] + nops(3), ["witi 7", "nop", "nop", "nop"]),
    ([delay(3)] + nops(3), ["nop"] * 3),
    ([delay(0)], []),
    ([delay(-4)] + nops(2), []),
])
def test_fresh_padding_replaces_the_old(after, padding):
    a, b, x = ir.IRMov(1, 1), ir.IRMov(2, 2), ir.IRFrameRst()
    u = trig(a, ir.IRWait(8e-9), b)
    u.line = 17
    lst = [u] + after + [x]
    old = set(map(id, after))
    out = unfold_ir(lst)
    assert out[0] is u and out[-3:] == [a, b, x]
    fresh = out[1:-3]
    assert texts(fresh) == padding
    assert not old & set(map(id, fresh))
    assert [p.line for p in fresh] == [17] * len(padding)
    assert [p.kernel for p in fresh] == [None] * len(padding)
    assert u.ir_sub[1].__class__ is ir.IRWait and len(lst) == len(after) + 2


def test_old_padding_ends_at_the_first_other_instruction():
    # a wait ends the run of old padding too: the no-op after it stays
    x, n = ir.IRFrameRst(), ir.IRNop()
    out = unfold_ir([trig(), ir.IRNop(), delay(9), ir.IRWait(4e-9), ir.IRNop(), x, n])
    assert texts(out) == ["wtg", "nop", "nop", "nop", "drst", "nop"] and out[-1] is n and out[-2] is x


def test_two_unfixed_in_a_row():
    s1, s2 = ir.IRMov(1, 1), ir.IRMov(2, 2)
    u1, u2 = trig(s1), trig(s2)
    out = unfold_ir([u1, u2] + nops(2) + [ir.IRFrameRst()])
    assert names(out) == ["IRWaitTrig", "IRNop", "IRMov", "IRWaitTrig", "IRNop", "IRNop", "IRNop", "IRMov",
                          "IRFrameRst"]
    assert out[2] is s1 and out[3] is u2 and out[7] is s2


def test_nested_lists_expand_one_level():
    inner = trig(ir.IRMov(9, 9))
    d, n = delay(12), ir.IRNop()
    out = unfold_ir([trig(d, n, ir.IRWait(4e-9), ir.IRWaitPoints(32), inner), ir.IRFrameRst()])
    assert texts(out) == ["wtg", "nop", "witi 12", "nop", "wtg", "drst"]
    assert out[2] is d and out[3] is n and out[4] is inner


def test_a_wait_points_instruction_takes_no_line():
    # it waits inside the padding that follows it; a line of its own would put
    # every later jump one instruction off
    x = ir.IRFrameRst()
    out = unfold_ir([trig(ir.IRWaitPoints(64), x), ir.IRNop(), ir.IRWaitPoints(16), ir.IRNop(), ir.IRWaitPoints(8)])
    assert texts(out) == ["wtg", "nop", "nop", "drst", "nop"] and out[3] is x


@pytest.mark.parametrize("data", [
    lambda: ir.IREnvelope(np.ones(1000)),
    lambda: ir.IRArbWaveform("w", np.zeros(64)),
])
def test_envelope_and_waveform_data_take_no_line(data):
    # their data are gathered before the unfolding; a line of their own would
    # put every later jump one instruction off
    x, m = ir.IRFrameRst(), ir.IRMov(1, 1)
    top, nested, last = data(), data(), data()
    out = unfold_ir([top, m, trig(nested, x), ir.IRNop(), last])
    assert texts(out) == ["movi %A1 1", "wtg", "nop", "nop", "drst"] and out[0] is m and out[4] is x
    assert unfold_ir([data(), data()]) == []


def test_timing_placeholder_hands_its_tag_on_and_goes():
    p = ir.IRTimingPlaceholder()
    p.tag = "T"
    old = ir.IRNop()
    out = unfold_ir([p, old])
    assert texts(out) == ["nop", "nop"] and old not in out
    assert [x.tag == "T" for x in out] == [True, False]


def test_a_run_of_placeholders_passes_the_first_tag_to_the_end():
    p1, p2, p3 = ir.IRTimingPlaceholder(), ir.IRTimingPlaceholder(), ir.IRTimingPlaceholder()
    p1.tag, p2.tag, p3.tag = "first", "second", "third"
    x = ir.IRMov(1, 1)
    u = trig(p2, p3, x)  # nested placeholders are not expanded
    out = unfold_ir([u, delay(-1), ir.IRFrameRst()])
    assert out[:2] == [u, x] and len(out) == 3 and x.tag == p3.tag == "second"
    ph, x = ir.IRPlaceholder(), ir.IRFrameRst()
    out = unfold_ir([p1, delay(0), ph, x])  # a plain placeholder takes the tag and hands on nothing
    assert out == [x] and ph.tag == "first" != x.tag


def test_placeholder_at_the_end_fails_after_earlier_tags_moved():
    p1, p2 = ir.IRTimingPlaceholder(), ir.IRTimingPlaceholder()
    p1.tag = "early"
    n = ir.IRNop()
    with pytest.raises(IndexError) as info:
        unfold_ir([p1, n, trig(p2), delay(0)])
    assert str(info.value) == "list index out of range"


def test_unfixed_last_fails_before_any_change():
    p = ir.IRTimingPlaceholder()
    nxt = ir.IRNop()
    tag = nxt.tag
    with pytest.raises(IndexError) as info:
        unfold_ir([p, nxt, ir.IRFrameRst(), trig()])
    assert str(info.value) == "Index out of bounds" and nxt.tag == tag


@pytest.mark.parametrize("arg", [None, (), [].__iter__(), type("L", (list,), {})()])
def test_unfold_wants_exactly_a_list(arg):
    with pytest.raises(TypeError) as info:
        unfold_ir(arg)
    assert str(info.value) == f"Argument 'ir_list' has incorrect type (expected list, got {type(arg).__name__})"


def test_unfold_calls_the_module_functions_by_name(monkeypatch):
    monkeypatch.setattr(tr, "ir_calculate_time", lambda index, lst: 7 if index == 1 else 2)
    out = unfold_ir([ir.IRFrameRst(), trig(), ir.IRNop(), trig()])
    assert texts(out) == ["drst", "wtg", "witi 7", "nop", "nop", "nop", "wtg", "nop", "nop"]


def test_unfold_reads_the_module_classes_when_called(monkeypatch):
    made = []

    class LoudNop(ir.IRNop):
        def __init__(self, **kw):
            super().__init__(**kw)
            made.append(self)
    monkeypatch.setattr(tr, "IRNop", LoudNop)
    out = unfold_ir([trig(), ir.IRFrameRst()])
    assert out[1] is made[0] and len(made) == 1
    monkeypatch.setattr(tr, "IRWait", ir.IRFrameRst)  # now the frame reset is the dropped kind
    assert texts(unfold_ir([ir.IRFrameRst(), ir.IRWait(4e-9)])) == [""]
