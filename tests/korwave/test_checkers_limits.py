"""The checkers of single instructions and counts: envelope amplitude and total length, play
amplitude and length, capture width, frame frequency, instruction count and the external-memory
play of every trigger wait."""
import numpy as np
import pytest

import zyvdriver.korwave._checkers as chk
import zyvdriver.korwave._ir as ir
from records import places
from zyvdriver.korwave._ir import (IRArbWaveform, IRCapture, IREnvelope, IRFrame, IRNop, IRPlayDDRImm,
                                   IRPlayImm, IRPlaycImm, IRWait)

from ir_build import trig as wtg


def env(samples, q=None):
    return IREnvelope(np.asarray(samples, dtype=float), None if q is None else np.asarray(q, dtype=float))


def play(samples=64, amp=1, cls=IRPlayImm):
    e = IREnvelope(np.zeros(samples))
    e.envelope_slice = slice(0, samples)
    return cls(None, e, amp, 0, 0, 0)


def capture(width):
    return IRCapture([], width, 0, 0)


def ddr():
    return IRPlayDDRImm(IRArbWaveform("w", np.zeros(8)))


# ------------------------------------------------------------------ EnvelopeChecker
AMP = "Envelope amplitude is more than 1"
TOTAL = "The total length of the envelope is more than 131072 points"


@pytest.mark.parametrize("envelopes, expected", [
    ([[0.5, 1.0, -0.2]], []),
    ([[0.5, -1.0]], []),
    ([[0.5, 1.0001]], [(1, AMP)]),
    ([[-1.0001, 0.0]], [(1, AMP)]),
    ([np.zeros(131072 - 10), np.zeros(10)], []),
    ([np.zeros(131072 - 10), np.zeros(11)], [(1, TOTAL)]),
    ([[2.0] * 70000, [-3.0] * 70000], [(1, AMP), (2, AMP), (1, TOTAL)]),
    ([[]], []),  # an empty envelope has no largest sample and length 0
    ([[np.nan, 2.0]], []),  # max() keeps the first item when nothing compares greater
    ([[2.0, np.nan]], [(1, AMP)]),
], ids=["max-1", "min-minus-1", "above", "below", "total-at-limit", "total-above", "three-records", "empty",
        "nan-first", "nan-later"])
def test_envelope_checker(envelopes, expected):
    envs = [env(e) for e in envelopes]
    items = [IRNop(), *envs, IRWait(4e-9)]
    checked, records = chk.EnvelopeChecker().check_ir(items)
    assert checked == [items[0], items[-1]] and checked[0] is items[0]
    assert [(i, m) for _, i, m, cls, code in places(records, items)] == expected
    assert all(r[4] is chk.PlayError and r[5] == "0x1000" for r in records)


def test_envelope_i_and_q_samples_count_together():
    e = env(np.zeros(65536), np.zeros(65537))
    assert len(e) == 131073
    items = [IRNop(), e, IRNop()]
    assert places(chk.EnvelopeChecker().check_ir(items)[1], items) == [(0, 1, TOTAL, "PlayError", "0x1000")]


@pytest.mark.parametrize("size, index", [(1, 0), (2, 1)])
def test_total_length_record_in_short_lists(size, index):
    items = [env(np.zeros(131073))] + [IRNop()] * (size - 1)
    checked, records = chk.EnvelopeChecker().check_ir(items)
    assert places(records, items) == [(0, index, TOTAL, "PlayError", "0x1000")]


def test_envelope_checker_keeps_other_items_and_sub_lists():
    nested = env([5.0])
    items = [IRNop(), wtg(nested), 7]
    checked, records = chk.EnvelopeChecker().check_ir(items)
    assert checked == items and checked is not items
    assert records == [] and items[1].ir_sub == [nested]


def test_envelope_checker_on_other_sequences():
    items = (IRNop(), IRNop())
    assert chk.EnvelopeChecker().check_ir(items) == ([*items], [])
    with pytest.raises(TypeError) as e:
        chk.EnvelopeChecker().check_ir((IRNop(), env([0.5])))
    assert str(e.value) == "check_envelope() argument 'ir_list' must be list, not tuple"


@pytest.mark.parametrize("samples, above", [
    (np.array([0.5, -1.5], dtype=np.float32), True),
    (np.array([1, -1], dtype=np.int64), False),
    (np.array([1, -2], dtype=np.int64), True),
    (np.array([0.1, 3.0, 0.2])[::2], False),
    (np.array([0.1, 3.0, 0.2])[::-1], True),
])
def test_check_envelope_sample_types(samples, above):
    e = IREnvelope(np.zeros(1))
    e.envelope = samples
    e.__class__ = type("Env", (IREnvelope,), {"__len__": lambda self: 9})
    error, length = chk.check_envelope([e], 0, [])
    assert length == 9
    assert [r[0] for r in error] == ([AMP] if above else [])


def test_check_envelope_list_samples_raise():
    e = type("Env", (IREnvelope,), {"__len__": lambda self: 1})(np.zeros(1))
    e.envelope = [0.5]
    with pytest.raises(TypeError) as info:
        chk.check_envelope([e], 0, [])
    assert str(info.value) == "bad operand type for abs(): 'list'"


def test_check_envelope_types():
    with pytest.raises(TypeError) as e:
        chk.check_envelope([env([0.5])], 0, None)
    assert str(e.value) == "check_envelope() argument 'error' must be list, not NoneType"
    assert chk.check_envelope([env([0.5])], 0, []) == ([], 1)


# ------------------------------------------------------------------ PlyChecker
LOUD = "Play-Wave has a playback amplitude of more than 1"
SHORT = "The play-wave length is less than 2"


@pytest.mark.parametrize("make, expected", [
    (lambda: play(64, 1), []),
    (lambda: play(64, 32768 / 32767), [LOUD]),
    (lambda: play(64, -5), []),
    (lambda: play(63), [SHORT]),
    (lambda: play(32, 2), [LOUD, SHORT]),
    (lambda: play(64, 2, IRPlaycImm), []),
    (lambda: ddr(), []),
])
def test_ply_checker(make, expected):
    items = [IRNop(), make()]
    same, records = chk.PlyChecker().check_ir(items)
    assert same is items
    assert [(i, m, c) for _, i, m, c, code in places(records, items)] == [(1, m, "PlayError") for m in expected]


def test_ply_amplitude_exactly_full():
    p = play()
    p.amp = 32767
    assert chk.check_ply([p], 0, []) == []
    p.amp = 32768
    assert [r[0] for r in chk.check_ply([p], 0, [])] == [LOUD]


def test_ply_records_in_walk_order():
    sub = [IRNop(), play(32)]
    items = [play(32), wtg(*sub), play(32)]
    records = chk.PlyChecker().check_ir(items)[1]
    assert [(n, i, m) for n, i, m, _, _ in places(records, items, sub)] == [
        (0, 0, SHORT), (1, 1, SHORT), (0, 2, SHORT)]


def test_check_ply_types():
    with pytest.raises(TypeError) as e:
        chk.check_ply((play(),), 0, [])
    assert str(e.value) == "check_ply() argument 'ir_list' must be list, not tuple"
    with pytest.raises(TypeError) as e:
        chk.PlyChecker().check_ir((play(32),))
    assert str(e.value) == "check_ply() argument 'ir_list' must be list, not tuple"


# ------------------------------------------------------------------ CapiChecker
@pytest.mark.parametrize("width, reported", [
    (1e-6, True), (2.048e-6, False), (2e-6, False), (0, False), (8e-9, True), (24e-9, True), (16e-9, False),
    (4.096e-6, False), (-8e-9, True), (-16e-9, False), (16.5e-9, False), (17.5e-9, True), (16, False),
    (2 ** 60, False), (3 ** 40, False), (True, False),
])
def test_capi_checker(width, reported):
    c = capture(16e-9)
    c.acq_width = width
    sub = [IRNop(), capture(16e-9)]
    sub[1].acq_width = width
    items = [c, wtg(*sub)]
    same, records = chk.CapiChecker().check_ir(items)
    assert same is items
    expected = [(0, 0), (1, 1)] if reported else []
    assert [(n, i) for n, i, m, cls, code in places(records, items, sub)] == expected
    assert all((r[0], r[4], r[5]) == ("capi acq_time is not divisible", chk.CaptureError, "0x1000")
               for r in records)


@pytest.mark.parametrize("width, error", [(float("inf"), OverflowError), (float("nan"), ValueError)])
def test_capi_width_that_is_no_number(width, error):
    c = capture(16e-9)
    c.acq_width = width
    with pytest.raises(error):
        chk.CapiChecker().check_ir([c])


# ------------------------------------------------------------------ FmsiChecker
FREQ = "Additional frequencies exceed 10GHz"


def test_fmsi_checker():
    sub = [IRNop(), IRFrame(10e9 + 1, 0, 0)]
    items = [IRFrame(10e9, 0, 0), IRFrame(2e10, 0, 0), wtg(*sub), IRFrame(-5e10, 0, 0), IRFrame(11e9, 0, 1)]
    same, records = chk.FmsiChecker().check_ir(items)
    assert same is items
    assert places(records, items, sub) == [(0, 1, FREQ, "PlayError", "0x1000"), (1, 1, FREQ, "PlayError", "0x1000"),
                                          (0, 4, FREQ, "PlayError", "0x1000")]


# ------------------------------------------------------------------ IRNumberChecker
def test_ir_number_checker_limit():
    sub = [IRNop() for _ in range(20478)]
    items = [wtg(*sub), IRNop()]
    assert chk.IRNumberChecker().check_ir(items) == (items, [])
    items.append(IRNop())
    same, records = chk.IRNumberChecker().check_ir(items)
    assert same is items
    assert places(records, items) == [(0, 0, "The number of instructions exceeds 20480", "PlayError", "0x1000")]


def test_ir_number_checker_counts():
    deep = wtg(*[IRNop() for _ in range(10)])
    items = [IRNop(), wtg(IRNop(), deep), "not an instruction", 3]
    checker = chk.IRNumberChecker()
    checker.max_ir_number = 4
    assert checker.check_ir(items)[1] == []
    checker.max_ir_number = 3
    assert [r[0] for r in checker.check_ir(items)[1]] == ["The number of instructions exceeds 3"]

    class Small(chk.IRNumberChecker):
        max_ir_number = 0

    assert [r[0] for r in Small().check_ir([IRNop()])[1]] == ["The number of instructions exceeds 0"]
    assert Small().check_ir([])[1] == []


def test_ir_number_limit_read_twice():
    class Moving(chk.IRNumberChecker):
        reads = iter([5, 1])

        @property
        def max_ir_number(self):
            return next(self.reads)

    assert [r[0] for r in Moving().check_ir([IRNop(), IRNop()])[1]] == ["The number of instructions exceeds 5"]
    checker = chk.IRNumberChecker()
    checker.max_ir_number = "many"
    with pytest.raises(TypeError):
        checker.check_ir([IRNop()])


# ------------------------------------------------------------------ EmptyWtgChecker
EMPTY = "There must be a 'play' between two 'wait_for_trig' statements."


@pytest.mark.parametrize("make, expected, enable", [
    (lambda: [wtg(), wtg(IRNop())], [], False),
    (lambda: [ddr(), wtg(), IRNop(), wtg(IRNop())], [1, 3], True),
    (lambda: [wtg(IRNop()), wtg(ddr())], [0], True),
    (lambda: [ir.IRJumpConditional(0, 0, 0), wtg()], [], False),
    (lambda: [wtg(ddr()), wtg(wtg(ddr()))], [1], True),
])
def test_empty_wtg_checker(make, expected, enable):
    items = make()
    if isinstance(items[0], ir.IRJumpConditional):
        items[0].ir_sub = [ddr()]
    checker = chk.EmptyWtgChecker()
    same, records = checker.check_ir(items)
    assert same is items
    assert [(i, m, c, code) for _, i, m, c, code in places(records, items)] == [
        (i, EMPTY, "TimingError", "0x2000") for i in expected]
    assert checker.enable is enable


def test_empty_wtg_flag_stays_set():
    checker = chk.EmptyWtgChecker()
    checker.check_ir([ddr()])
    items = [wtg()]
    assert places(checker.check_ir(items)[1], items) == [(0, 0, EMPTY, "TimingError", "0x2000")]
    assert chk.EmptyWtgChecker().check_ir(items)[1] == []
