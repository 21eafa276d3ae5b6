"""The checkers look up the module's names when they run: a user who rebinds a module function,
an IR class or an error class in the module sees the change; and user code that changes the
lists being walked ends as plain Python would."""
import gc

import numpy as np
import pytest

import zyvdriver.korwave._checkers as chk
from zyvdriver.korwave._ir import IRCapture, IREnvelope, IRFrameRst, IRNop, IRPlayImm, IRWait, IRWaitTrig


def cap(width=16e-9):
    return IRCapture([], width, 0, 0)


def test_replaced_append_error_gets_the_checkers_arguments(monkeypatch):
    calls = []

    def append_error(*args):
        calls.append(args)
        return args[2] + [len(calls)]

    monkeypatch.setattr(chk, "append_error", append_error)
    items = [IRNop(), IRFrameRst(), cap(8e-9), cap()]
    assert chk.DrstChecker().check_ir(items)[1] == [1]
    assert chk.CapiChecker().check_ir(items)[1] == [2]
    assert chk.TwoCapiChecker().check_ir(items)[1] == [3]
    assert calls == [
        (1, items, [], "drst position is wrong", chk.TimingError),
        (2, items, [], "capi acq_time is not divisible", chk.CaptureError),
        (3, items, [], "Two consecutive capture is forbidden", chk.TimingError, "0x1001"),
    ]


def test_replaced_step_function(monkeypatch):
    seen = []

    def drst_before_check(ir_list, index, error, ir_before, msg):
        seen.append((index, ir_before))
        return error, index

    monkeypatch.setattr(chk, "drst_before_check", drst_before_check)
    w = IRWaitTrig()
    w.ir_sub = [IRNop()]
    start = chk.DrstChecker().check_ir([IRNop(), w])
    assert start[1] == []
    assert seen[0][0] == 0 and seen[0][1] == [] and seen[1:] == [(1, 0), (0, 1)]


def test_replaced_check_envelope_result_is_unpacked(monkeypatch):
    monkeypatch.setattr(chk, "check_envelope", lambda ir_list, index, error: iter((error, 70000)))
    items = [IRNop(), IREnvelope(np.zeros(2)), IREnvelope(np.zeros(2))]
    checked, records = chk.EnvelopeChecker().check_ir(items)
    assert checked == [items[0]]
    assert [r[0] for r in records] == ["The total length of the envelope is more than 131072 points"]
    monkeypatch.setattr(chk, "check_envelope", lambda ir_list, index, error: (error,))
    with pytest.raises(ValueError) as e:
        chk.EnvelopeChecker().check_ir(items)
    assert str(e.value) == "not enough values to unpack (expected 2, got 1)"


def test_replaced_count_nops(monkeypatch):
    monkeypatch.setattr(chk, "count_nops", lambda start_index, IR_list: ("counted", start_index))
    assert chk.ir_calculate_time(0, [IRWaitTrig(), IRNop()]) == ("counted", 0)


def test_rebound_classes_and_errors(monkeypatch):
    items = [IRNop(), IRWait(4e-9), IRNop(), IRFrameRst()]
    monkeypatch.setattr(chk, "IRFrameRst", IRNop)
    monkeypatch.setattr(chk, "IRNop", IRCapture)  # no-ops are no longer padding
    monkeypatch.setattr(chk, "TimingError", KeyError)
    records = chk.DrstChecker().check_ir(items)[1]
    assert [(r[2], r[4]) for r in records] == [(items[0], KeyError)]
    monkeypatch.delattr(chk, "IRWait")
    with pytest.raises(NameError) as e:
        chk.DrstChecker().check_ir(items)
    assert str(e.value) == "name 'IRWait' is not defined"


def test_virtual_subclasses_count():
    class Fake:
        pass

    IRFrameRst.register(Fake)
    try:
        records = chk.DrstChecker().check_ir([IRNop(), Fake()])[1]
    finally:
        IRFrameRst._abc_registry_clear()
    assert len(records) == 1


def test_an_instance_that_claims_another_class():
    class Liar(IRNop):
        @property
        def __class__(self):
            return IRFrameRst

    items = [IRNop(), Liar(), Liar()]
    assert [r[2] for r in chk.DrstChecker().check_ir(items)[1]] == [items[1], items[2]]


def test_list_emptied_during_a_walk():
    items = []

    class Sub(IRWaitTrig):
        @property
        def ir_sub(self):
            items.clear()
            gc.collect()
            return [IRFrameRst(), IRNop()]

        @ir_sub.setter
        def ir_sub(self, value):
            pass

    items[:] = [Sub(), Sub(), IRFrameRst()]
    assert chk.DrstChecker().check_ir(items) == ([], [])
    items[:] = [Sub(), cap(8e-9)]
    assert chk.CapiChecker().check_ir(items) == ([], [])


def test_list_emptied_by_append_error():
    def append_error(index, ir_list, error, msg, error_type, error_code="0x1000"):
        ir_list.clear()
        gc.collect()
        return "no list"

    chk_append = chk.append_error
    chk.append_error = append_error
    try:
        env = IREnvelope(np.zeros(64))
        env.envelope_slice = slice(0, 32)
        items = [IRPlayImm(None, env, 9, 0, 0, 0), IRFrameRst()]
        assert chk.PlyChecker().check_ir(items) == ([], "no list")
        items = [IRFrameRst(), IRFrameRst()]
        assert chk.DrstChecker().check_ir(items) == ([], "no list")
    finally:
        chk.append_error = chk_append
