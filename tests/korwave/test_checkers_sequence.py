"""DrstChecker and TwoCapiChecker: an instruction judged by the one before it, padding skipped,
through the nested lists in program order; and the step functions on their own."""
import numpy as np
import pytest

import zyvdriver.korwave._checkers as chk
import zyvdriver.korwave._ir as ir
from records import places
from zyvdriver.korwave._ir import (IRArbWaveform, IRCapture, IRDelay, IRFrameRst, IRNop, IRPlayDDRImm, IRWait,
                                   IRWaitDDR, IRWaitPoints, IRWaitTrig)

DRST = ("drst position is wrong", "TimingError", "0x1000")
CAPI = ("Two consecutive capture is forbidden", "TimingError", "0x1001")


def cap():
    return IRCapture([], 16e-9, 0, 0)


def unfix(cls=IRWaitTrig, *sub):
    u = cls() if cls is not ir.IRJumpConditional else cls(0, 0, 0)
    u.ir_sub = list(sub)
    return u


def check(checker, items, *subs):
    same, records = checker().check_ir(items)
    assert same is items
    return places(records, items, *subs)


@pytest.mark.parametrize("make, expected", [
    (lambda: [IRNop(), cap(), IRWait(4e-9)], []),
    (lambda: [IRWait(4e-9), IRNop(), IRNop(), IRDelay(28e-9), IRFrameRst()], []),
    (lambda: [IRNop(), IRFrameRst()], [1]),
    (lambda: [IRWait(4e-9), IRFrameRst(), IRFrameRst()], [2]),
    (lambda: [IRWaitPoints(8), IRFrameRst()], [1]),
    (lambda: [IRPlayDDRImm(IRArbWaveform("w", np.zeros(8))), IRWaitDDR(), IRNop(), IRFrameRst()], [3]),
    (lambda: ["text", IRWait(4e-9), 5, IRFrameRst()], []),
], ids=["none", "padding-skipped", "no-wait-before", "second-reset", "wait-points", "wait-ddr", "non-ir-items"])
def test_drst_top_level(make, expected):
    items = make()
    assert check(chk.DrstChecker, items) == [(0, i, *DRST) for i in expected]


def test_drst_under_a_trigger_wait_and_a_conditional_jump():
    sub = [IRNop(), IRFrameRst(), cap()]
    assert check(chk.DrstChecker, [unfix(IRWaitTrig, *sub)], sub) == []
    sub = [IRNop(), IRFrameRst(), cap()]
    assert check(chk.DrstChecker, [unfix(ir.IRJumpConditional, *sub)], sub) == [(1, 1, *DRST)]


def test_drst_predecessor_crosses_list_boundaries():
    empty = unfix(IRWaitTrig)
    assert check(chk.DrstChecker, [empty, IRNop(), IRNop(), IRFrameRst()]) == []
    sub = [IRNop(), IRWait(4e-9), IRNop()]
    assert check(chk.DrstChecker, [cap(), unfix(ir.IRJumpConditional, *sub), IRDelay(28e-9), IRFrameRst()], sub) == []
    sub = [IRWait(4e-9), cap()]
    assert check(chk.DrstChecker, [unfix(IRWaitTrig, *sub), IRFrameRst()], sub) == [(0, 1, *DRST)]


def test_drst_records_in_walk_order():
    sub = [IRFrameRst(), IRFrameRst()]
    items = [IRFrameRst(), unfix(ir.IRJumpConditional, *sub), IRFrameRst()]
    assert check(chk.DrstChecker, items, sub) == [(0, 0, *DRST), (1, 0, *DRST), (1, 1, *DRST), (0, 2, *DRST)]


def test_drst_one_level_of_nesting():
    inner = unfix(IRWaitTrig, IRFrameRst())
    sub = [IRNop(), inner, IRFrameRst()]
    assert check(chk.DrstChecker, [unfix(ir.IRJumpConditional, *sub)], sub) == []


@pytest.mark.parametrize("make, expected", [
    (lambda: [cap(), IRDelay(28e-9), IRNop(), IRNop(), IRNop(), cap()], [5]),
    (lambda: [cap(), IRWait(4e-9), cap()], []),
    (lambda: [cap(), cap(), cap()], [1, 2]),
    (lambda: [cap(), IRFrameRst(), cap()], []),
])
def test_two_capi_top_level(make, expected):
    assert check(chk.TwoCapiChecker, make()) == [(0, i, *CAPI) for i in expected]


def test_two_capi_across_trigger_waits():
    sub1, sub2 = [IRNop(), cap()], [cap(), IRNop()]
    items = [unfix(IRWaitTrig, *sub1), unfix(IRWaitTrig, *sub2)]
    assert check(chk.TwoCapiChecker, items, sub1, sub2) == []
    sub = [IRNop(), cap()]
    items = [cap(), IRNop(), unfix(ir.IRTimingPlaceholder, *sub)]
    assert check(chk.TwoCapiChecker, items, sub) == []
    sub = [cap(), IRNop()]
    items = [unfix(IRWaitTrig, *sub), IRNop(), cap()]
    assert check(chk.TwoCapiChecker, items, sub) == [(0, 2, *CAPI)]


def test_subclasses_count_as_their_bases():
    class MyWait(IRWait):
        pass

    class MyCapture(IRCapture):
        pass

    items = [MyWait(4e-9), IRFrameRst(), MyCapture([], 16e-9, 0, 0), cap()]
    assert check(chk.DrstChecker, items) == []
    assert check(chk.TwoCapiChecker, items) == [(0, 3, *CAPI)]


def test_sequence_checkers_need_lists():
    for checker, name in ((chk.DrstChecker, "drst_before_check"), (chk.TwoCapiChecker, "two_capi_check")):
        assert checker().check_ir(()) == ((), [])
        with pytest.raises(TypeError) as e:
            checker().check_ir((IRNop(),))
        assert str(e.value) == f"{name}() argument 'ir_list' must be list, not tuple"


# ------------------------------------------------------------------ the step functions
def test_drst_before_check_step():
    w, r = IRWait(4e-9), IRFrameRst()
    error = [["older"]]
    result = chk.drst_before_check([w, r], 1, error, [], "msg")
    assert result == (error, r) and result[0] is error
    assert error[1] == ["msg", w, r, None, chk.TimingError, "0x1000"]
    assert chk.drst_before_check([w, r], 1, [], w, "msg") == ([], r)
    nop = IRNop()
    before = object()
    assert chk.drst_before_check([nop], 0, [], before, "m")[1] is before


def test_two_capi_check_step():
    a, b = cap(), cap()
    error, before = chk.two_capi_check([a, b], 1, [], a, "m")
    assert before is b and error == [["m", a, b, None, chk.TimingError, None]]
    error, before = chk.two_capi_check([a, b], 1, [], a, "m", error_code="X")
    assert error[0][5] == "X"


@pytest.mark.parametrize("args, message", [
    (((IRNop(),), 0, [], [], "m"), "drst_before_check() argument 'ir_list' must be list, not tuple"),
    (([IRNop()], False, [], [], "m"), "drst_before_check() argument 'index' must be int, not bool"),
    (([IRNop()], 0, None, [], "m"), "drst_before_check() argument 'error' must be list, not NoneType"),
    (([IRNop()], 0, [], [], b"m"), "drst_before_check() argument 'msg' must be str, not bytes"),
])
def test_step_types(args, message):
    with pytest.raises(TypeError) as e:
        chk.drst_before_check(*args)
    assert str(e.value) == message


def test_step_index_out_of_range():
    with pytest.raises(IndexError) as e:
        chk.two_capi_check([], 0, [], [], "m")
    assert str(e.value) == "list index out of range"
