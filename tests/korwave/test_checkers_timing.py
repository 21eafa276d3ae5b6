"""OverlapChecker and the timing module functions: timing windows after fixed-duration
instructions, the padding count and the walk over nested lists."""
import numpy as np
import pytest

import zyvdriver.korwave._checkers as chk
from zyvdriver.korwave._ir import (IRCapture, IREnvelope, IRFrame, IRFrameAdd, IRFrameRst, IRNop,
                                   IRPlayImm, IRWait, IRWaitDDR, IRWaitTrig)

from ir_build import delay, trig as wtg

MSG = "Instructions can not arrange"


def play(samples=64, amp=1):
    """An immediate play whose window (wait_time - overhead) is samples // 32 cycles."""
    env = IREnvelope(np.zeros(samples))
    env.envelope_slice = slice(0, samples)
    return IRPlayImm(None, env, amp, 0, 0, 0)


def fadd():
    return IRFrameAdd([], 1, 0)  # OverlapIR, wait_time 7, overhead 2


def positions(records, items):
    """(index in `items`, message) of every record, checking the record's neighbours."""
    out = []
    for r in records:
        i = next(k for k, x in enumerate(items) if x is r[2])
        assert r[1] is (items[i - 1] if i > 0 else None)
        assert r[3] is (items[i + 1] if i < len(items) - 1 else None)
        assert (r[4], r[5]) == (chk.TimingError, "0x1000")
        out.append((i, r[0]))
    return out


@pytest.mark.parametrize("make, expected", [
    # the worked example: window 32; a 25-cycle delay (27) and three no-ops (3), then a play needing 2
    (lambda: [play(1024), delay(25), IRNop(), IRNop(), IRNop(), play()], []),
    (lambda: [play(1024), delay(26), IRNop(), IRNop(), IRNop(), play()], [5]),
    (lambda: [play(64), fadd()], [1]),
    (lambda: [], []),
    (lambda: [delay(8), IRNop(), fadd(), IRFrameRst()], []),
    (lambda: [play()], []),
    (lambda: [IRNop(), play()], []),
    (lambda: [delay(1), fadd()], []),
    (lambda: [play(64), fadd(), fadd()], [1, 2]),  # both overlaps exceed; the walk goes on
    # a fitting fixed-duration instruction closes the window and opens its own
    (lambda: [play(64), play(1024), fadd(), fadd()], []),
    (lambda: [play(64), IRCapture([], 16e-9, 0, 0), fadd()], [2]),
    # padding exactly to the window fits, one cycle more does not, and ends the walk
    (lambda: [play(256), delay(4), play(1024), fadd()], []),
    (lambda: [play(256), delay(5), play(1024), fadd()], [2]),
    # the 100th instruction is examined, the 101st is not
    (lambda: [play(64)] + [IRNop() for _ in range(99)] + [IRCapture([], 16e-9, 0, 0)], [100]),
    (lambda: [play(64)] + [IRNop() for _ in range(100)] + [IRCapture([], 16e-9, 0, 0)], []),
    # an UnfixIR in the walk adds its wait_time; an overlap adds only its overhead after the test
    (lambda: [play(640), wtg(), fadd()], [2]),
    (lambda: [play(1024), IRWaitDDR(), IRWaitDDR(), fadd()], []),
    (lambda: [play(96), IRFrameRst(), IRNop(), IRWait(4e-9)], [1]),
    (lambda: [IRWait(40e-9), IRFrameRst()], []),
    (lambda: [IRWait(4e-9), IRFrameRst()], [1]),
], ids=lambda v: "" if callable(v) else str(v))
def test_top_level_windows(make, expected):
    items = make()
    before = list(items)
    checked, records = chk.OverlapChecker().check_ir(items)
    assert checked == items and checked is not items
    assert items == before
    assert positions(records, items) == [(i, MSG) for i in expected]


def test_sub_lists_after_the_top_level():
    sub1 = [play(64), fadd(), IRNop()]
    sub2 = [fadd(), play(64), fadd()]
    items = [play(64), wtg(*sub1), fadd(), wtg(*sub2)]
    items[1].ir_sub = sub1
    checked, records = chk.OverlapChecker().check_ir(items)
    # the top-level fadd follows the trigger wait (20 cycles) inside the first play's window
    assert [(r[2], r[1], r[3]) for r in records] == [
        (items[2], items[1], items[3]),
        (sub1[1], sub1[0], sub1[2]),
        (sub2[2], sub2[1], None),
    ]
    assert checked[1].ir_sub is sub1


def test_only_top_level_unfix_sub_lists():
    inner = wtg(play(64), fadd())
    _, records = chk.OverlapChecker().check_ir([wtg(IRNop(), inner)])
    assert records == []


def test_check_ir_takes_an_exact_list():
    with pytest.raises(TypeError) as e:
        chk.OverlapChecker().check_ir((play(), fadd()))
    assert str(e.value) == "OverlapChecker.check_ir() argument 'ir_list' must be list, not tuple"

    class L(list):
        pass

    with pytest.raises(TypeError):
        chk.OverlapChecker().check_ir(L())
    with pytest.raises(AttributeError):
        chk.OverlapChecker().check_ir([IRWaitTrig.__new__(IRWaitTrig)])


def test_sub_list_must_be_a_list():
    w = wtg()
    w.ir_sub = (play(64), fadd())
    with pytest.raises(TypeError) as e:
        chk.OverlapChecker().check_ir([w])
    assert str(e.value) == "check_overlap_time() argument 'ir_list' must be list, not tuple"


def test_check_limit_and_check_overlap_time():
    items = [play(64), fadd(), play(64), fadd()]
    error = [["older"]]
    assert chk.check_limit(0, items, error) is error
    assert [r[2] for r in error[1:]] == [items[1], items[2]]
    assert chk.check_limit(3, items, []) == []
    error = chk.check_overlap_time(items, [])
    assert [r[2] for r in error] == [items[1], items[2], items[3]]
    with pytest.raises(TypeError) as e:
        chk.check_limit(True, items, [])
    assert str(e.value) == "check_limit() argument 'index' must be int, not bool"
    with pytest.raises(TypeError) as e:
        chk.check_overlap_time(items, None)
    assert str(e.value) == "check_overlap_time() argument 'error' must be list, not NoneType"
    with pytest.raises(IndexError):
        chk.check_limit(4, items, [])


def test_window_arithmetic_is_pythons():
    class Odd(IRCapture):
        wait_time = 2.5  # overhead 1: a window of 1.5

    items = [Odd([], 16e-9, 0, 0), IRNop(), IRFrameRst()]
    assert [r[2] for r in chk.OverlapChecker().check_ir(items)[1]] == [items[2]]
    items = [Odd([], 16e-9, 0, 0), IRNop(), play()]
    assert [r[2] for r in chk.OverlapChecker().check_ir(items)[1]] == [items[2]]
    big = 2 ** 70

    class Huge(IRCapture):
        wait_time = big

    assert chk.OverlapChecker().check_ir([Huge([], 16e-9, 0, 0), IRNop(), play()])[1] == []


def test_replaced_module_functions_are_used(monkeypatch):
    calls = []

    def check_limit(index, ir_list, error):
        calls.append(index)
        return error + [index]

    monkeypatch.setattr(chk, "check_limit", check_limit)
    items = [play(), IRNop(), play(), delay(5)]
    assert chk.OverlapChecker().check_ir(items)[1] == [0, 2]
    assert calls == [0, 2]


# ------------------------------------------------------------------ count_nops, ir_calculate_time, check_wait_time
@pytest.mark.parametrize("items, start, expected", [
    ([play(), IRNop(), IRNop(), play()], 0, 3),
    ([play(), IRNop(), IRNop()], 2, 1),
    ([play()], 0, 1),
    ([play()] + [IRNop()] * 120, 0, 101),
    ((play(), IRNop(), IRNop()), 0, 3),
    ([play(), IRNop(), IRNop()], True, 2),
    ([play(), IRNop()], 5, 1),
])
def test_count_nops(items, start, expected):
    assert chk.count_nops(start, items) == expected
    assert chk.count_nops(IR_list=items, start_index=start) == expected


@pytest.mark.parametrize("make, index, expected", [
    (lambda: [play(), delay(7), IRNop()], 0, 12),
    (lambda: [play(), IRNop(), IRNop(), play()], 0, 3),
    (lambda: [IRFrame(1, 0, 0), IRNop(), IRNop()], 0, 3),
    (lambda: [IRNop(), IRNop(), IRNop()], 0, 0),
    (lambda: [wtg(), delay(7), IRNop()], 0, 1),
    (lambda: [IRFrameRst(), IRNop(), play()], 0, 2),
    (lambda: [IRFrameRst(), IRNop(), play()], -3, 2),
])
def test_ir_calculate_time(make, index, expected):
    assert chk.ir_calculate_time(index, make()) == expected


@pytest.mark.parametrize("items, index", [([play(), IRNop()], 1), ([play()], 0), ([], 0), ([play()], 2 ** 80)])
def test_ir_calculate_time_out_of_bounds(items, index):
    with pytest.raises(IndexError) as e:
        chk.ir_calculate_time(index, items)
    assert str(e.value) == "Index out of bounds"


def test_ir_calculate_time_types():
    with pytest.raises(TypeError) as e:
        chk.ir_calculate_time(0, (play(), IRNop()))
    assert str(e.value) == "ir_calculate_time() argument 'IR_list' must be list, not tuple"
    with pytest.raises(TypeError) as e:
        chk.ir_calculate_time(0.0, [play(), IRNop()])
    assert str(e.value) == "ir_calculate_time() argument 'index' must be int, not float"


def test_check_wait_time():
    items = [play(), IRFrame(1, 0, 0), IRNop(), IRNop()]
    error = chk.check_wait_time(items, [])
    assert [(r[0], r[2], r[4], r[5]) for r in error] == [
        ("instructions can not arrange", items[0], chk.TimingError, "0x1000")]
    w = wtg()
    assert chk.check_wait_time([w, IRNop()], []) == []
    w.irhead = 3
    assert [r[2] for r in chk.check_wait_time([w, IRNop()], [])] == [w]
    error = []
    with pytest.raises(IndexError) as e:
        chk.check_wait_time([play(), IRFrame(1, 0, 0)], error)
    assert str(e.value) == "Index out of bounds"
    assert len(error) == 1
