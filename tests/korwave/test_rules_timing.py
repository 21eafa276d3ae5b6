"""Real waits (overlap runs, their order, the real wait of each instruction) and the timing
expansion of TimingRule (padding by no-ops, delays and external-memory waits)."""
import copy

import numpy as np
import pytest

import zyvdriver.korwave._ir as ir
import zyvdriver.korwave._rules as rules


class Olp(ir.OverlapIR):
    """An overlap instruction with the wait and overhead a case needs."""

    def __init__(self, wait, overhead=1):
        super().__init__()
        self.w, self.o = wait, overhead

    wait_time = property(lambda s: s.w)
    overhead = property(lambda s: s.o)
    _pack_cmd = lambda s: "olp"  # noqa: E731
    _check_attr = lambda s: None  # noqa: E731


class Fix(ir.FixIR):
    def __init__(self, wait, overhead=2):
        super().__init__()
        self.w, self.o = wait, overhead

    wait_time = property(lambda s: s.w)
    overhead = property(lambda s: s.o)
    _pack_cmd = lambda s: "fix"  # noqa: E731
    _check_attr = lambda s: None  # noqa: E731


def kinds(items):
    """Type names, with a delay's cycle count: "IRDelay15"."""
    return [type(x).__name__ + (str(x.wait_time) if isinstance(x, ir.IRDelay) else "") for x in items]


def play640():
    e = ir.IREnvelope(np.zeros(640))
    e.envelope_slice = slice(0, 640, 1)
    return ir.IRPlayImm(ir.IRFrame(1e8, 0, 0), e, 0.5, 0, 0, 0)


# ------------------------------------------------------------------ acq_olp_index
@pytest.mark.parametrize("spec,runs", [
    ("", []),
    ("o o f", [[0, 1]]),
    ("f o f", []),
    ("o o", []),
    ("o o o f o o f o", [[0, 1, 2], [4, 5]]),
    ("f o o o", []),
    ("o f o o u", [[2, 3]]),
])
def test_overlap_runs(spec, runs):
    make = {"o": lambda: Olp(1), "f": lambda: Fix(1), "u": ir.IRWaitTrig}
    assert rules.acq_olp_index([make[c]() for c in spec.split()]) == runs


# ------------------------------------------------------------------ calculate_real_wait_time
@pytest.mark.parametrize("follower,expect", [(Fix(9, overhead=2), 4), (Olp(5, overhead=1), 1)])
def test_real_wait_of_one_instruction(follower, expect):
    prev = Fix(6)
    given = [prev, follower]
    assert rules.calculate_real_wait_time(1, given) is given
    assert (prev.real_wait_time, follower.real_wait_time) == (expect, 0)


def test_real_wait_index_as_the_interpreter_indexes():
    a, b, c = Fix(6), Fix(7), Fix(8, overhead=3)
    rules.calculate_real_wait_time(0, [a, b, c])  # position -1 (c) followed by a
    assert c.real_wait_time == 8 - 2
    with pytest.raises(IndexError, match="list index out of range"):
        rules.calculate_real_wait_time(3, [a, b, c])


@pytest.mark.parametrize("args,error", [
    ((True, []), "calculate_real_wait_time() argument 'index' must be int, not bool"),
    ((1.0, []), "calculate_real_wait_time() argument 'index' must be int, not float"),
    ((1, ()), "calculate_real_wait_time() argument 'ir_list' must be list, not tuple"),
    ((1,), "calculate_real_wait_time() missing 1 required positional argument: 'ir_list'"),
])
def test_real_wait_argument_types(args, error):
    with pytest.raises(TypeError) as e:
        rules.calculate_real_wait_time(*args)
    assert str(e.value) == error


# ------------------------------------------------------------------ order_process
@pytest.mark.parametrize("spec,waits", [
    # instructions (w<wait>/<overhead> fixed, o<wait>/<overhead> overlap, u trigger wait, n no-op) and
    # the real waits after order_process (None: left as it was, 0 as built)
    ("f6/2", [6]),
    ("u", [20]),
    ("n", [1]),
    ("f6/2 f9/3", [3, 9]),
    ("f6/2 o4/1", [2, 4]),
    ("f6/2 u", [0, 0]),
    ("f6/2 n", [0, 0]),
    ("f6/2 f9/3 u", [3, 0, 0]),
    ("f6/2 o9/1 o3/1 f5/2", [-3, 6, 1, 5]),
    ("n f5/2 f4/1", [-1, 4, 4]),
    ("u f5/2", [18, 5]),
])
def test_order_process(spec, waits):
    def make(tok):
        if tok == "u":
            return ir.IRWaitTrig()
        if tok == "n":
            return ir.IRNop()
        w, o = map(int, tok[1:].split("/"))
        return (Fix if tok[0] == "f" else Olp)(w, o)

    given = [make(t) for t in spec.split()]
    assert rules.order_process(given) is given
    assert [x.real_wait_time for x in given] == waits


def test_order_process_empty_and_types():
    empty = []
    assert rules.order_process(empty) is empty
    with pytest.raises(TypeError, match=r"^order_process\(\) argument 'ir_list' must be list, not NoneType$"):
        rules.order_process(None)


def test_order_process_calls_the_global_real_wait_function(monkeypatch):
    calls = []
    monkeypatch.setattr(rules, "calculate_real_wait_time", lambda i, l: calls.append((i, len(l))))
    rules.order_process([Fix(1), Fix(2), ir.IRNop(), Fix(3)])
    assert calls == [(1, 4), (3, 4)]


def test_order_unfxir_times_a_copy():
    u = ir.IRWaitTrig()
    a, b = Fix(9, 2), Fix(4, 1)
    u.ir_sub.extend([a, b])
    out = rules.order_unfxir(0, [u])
    assert out == [a, b] and out is not u.ir_sub and (a.real_wait_time, b.real_wait_time) == (8, 4)
    with pytest.raises(TypeError, match=r"order_unfxir\(\) argument 'index' must be int, not str"):
        rules.order_unfxir("0", [u])


# ------------------------------------------------------------------ order_overlap
@pytest.mark.parametrize("waits,order", [
    ([8, 2], "ab"),
    ([2, 8], "ba"),
    ([3, 3, 3], "cab"),
    ([3, 3], "ba"),
    ([2, 5, 5], "cba"),
    ([1, 4, 2, 4, 3], "dbeca"),
])
def test_overlap_runs_sorted_by_descending_wait(waits, order):
    run = [Olp(w) for w in waits]
    names = dict(zip("abcde", run))
    u = ir.IRWaitTrig()
    tail = Fix(1)
    sub = run + [tail]
    u.ir_sub = sub
    given = [u]
    assert rules.TimingRule().order_overlap(given) is given
    assert u.ir_sub is sub and sub == [names[c] for c in order] + [tail]


def test_overlap_runs_left_alone_at_top_level_and_at_list_end():
    top = [Olp(1), Olp(5), Fix(1)]
    end = [Fix(1), Olp(1), Olp(5)]
    u = ir.IRWaitTrig()
    u.ir_sub = list(end)
    given = top + [u]
    rules.TimingRule().order_overlap(given)
    assert given == top + [u] and u.ir_sub == end


def test_overlap_sort_on_a_long_run():
    """A run of 2,000 instructions ends as the selection sort leaves it."""
    rng = np.random.default_rng(5)
    waits = [int(w) for w in rng.integers(0, 6, 2000)]
    run = [Olp(w) for w in waits]
    expect = list(run)
    for i in range(len(expect)):  # the exchanges, as described for the rule
        m = i
        for j in range(i + 1, len(expect)):
            if expect[j].wait_time >= expect[m].wait_time:
                m = j
        expect[i], expect[m] = expect[m], expect[i]
    u = ir.IRWaitTrig()
    u.ir_sub = run + [Fix(1)]
    rules.TimingRule().order_overlap([u])
    assert all(x is y for x, y in zip(u.ir_sub, expect)) and len(u.ir_sub) == 2001


def test_overlap_runs_come_from_the_global_function(monkeypatch):
    run = [Olp(1), Fix(1), Olp(5)]
    monkeypatch.setattr(rules, "acq_olp_index", lambda sub: [[0, 2]])
    u = ir.IRWaitTrig()
    u.ir_sub = list(run)
    rules.TimingRule().order_overlap([u])
    assert u.ir_sub == [run[2], run[1], run[0]]


def test_overlap_sort_with_waits_that_are_not_ints():
    run = [Olp(1.5), Olp(2.5), Olp(2.5)]
    u = ir.IRWaitTrig()
    u.ir_sub = run + [Fix(1)]
    rules.TimingRule().order_overlap([u])
    assert u.ir_sub[:3] == [run[2], run[1], run[0]]


# ------------------------------------------------------------------ TimingRule: the worked example
def test_worked_example(fake_kernel):
    fr = ir.IRFrame(1e8, 0, 0)
    t = ir.IRWaitTrig()
    t.wait_time = 11
    rst, nsw, play, wait = ir.IRFrameRst(), ir.IRNsw(1), play640(), ir.IRWait(100e-9)
    for k, x in enumerate((fr, t, rst, nsw, play, wait)):
        x.line = 10 + k
    t.ir_sub.extend([rst, nsw, play, wait])
    sub = t.ir_sub
    given = [fr, t]
    out = rules.TimingRule().order_ins(given, trig_align_time=11, kernel=fake_kernel)
    assert given == [fr, t] and sub == [rst, nsw, play, wait] and t.sub is sub
    assert [x.real_wait_time for x in (fr, t, rst, nsw, play, wait)] == [6, 3, 6, 0, 22, 25]
    assert kinds(out) == ["IRFrame"] + ["IRNop"] * 4 + ["IRWaitTrig"] + ["IRNop"] * 2
    assert out[0] is fr and [x.line for x in out[1:5]] == [10] * 4 and [x.line for x in out[6:]] == [11] * 2
    c = out[5]
    assert c is not t and type(c) is ir.IRWaitTrig and c.tag == t.tag and c.sub is sub and c.ir_sub is not sub
    assert kinds(c.ir_sub) == ["IRFrameRst"] + ["IRNop"] * 5 + ["IRNsw", "IRPlayImm", "IRDelay15"] + \
        ["IRNop"] * 3 + ["IRWait", "IRDelay20"] + ["IRNop"] * 3
    assert [x.line for x in c.ir_sub] == [12] * 6 + [13] + [14] * 5 + [15] * 5
    assert c.ir_sub[0] is rst and c.ir_sub[7] is play


# ------------------------------------------------------------------ TimingRule: padding
def alone_nested(x):
    """x as the only member of a trigger wait's ir_sub: timed with its own wait."""
    u = ir.IRWaitTrig()
    u.ir_sub.append(x)
    out = rules.TimingRule().order_ins([u])
    return out[0].ir_sub


@pytest.mark.parametrize("wait,overhead,expect", [
    (6, 2, ["IRNop"] * 4),
    (7, 2, ["IRDelay0"] + ["IRNop"] * 3),
    (8, 2, ["IRDelay1"] + ["IRNop"] * 3),
    (2, 2, []),
    (1, 2, []),
])
def test_fixed_instruction_padding(wait, overhead, expect):
    f = Fix(wait, overhead)
    f.line = 7
    out = alone_nested(f)
    assert out[0] is f and kinds(out[1:]) == expect and all(x.line == 7 for x in out)


@pytest.mark.parametrize("real,expect", [
    (6, ["IRNop"] * 5),
    (7, ["IRDelay1"] + ["IRNop"] * 3),
    (1, []),
    (0, []),
])
def test_unfixed_instruction_padding(real, expect):
    t = ir.IRWaitTrig()
    t.line = 3
    t.real_wait_time = real
    out = rules.TimingRule().append_unfixir(t)
    assert kinds(out) == ["IRWaitTrig"] + expect and all(x.line == 3 for x in out)


def test_lone_trigger_wait():
    t = ir.IRWaitTrig()
    t.wait_time = 11
    out = rules.TimingRule().order_ins([t])
    assert kinds(out) == ["IRWaitTrig", "IRDelay5", "IRNop", "IRNop", "IRNop"] and out[0].ir_sub == []
    assert t.real_wait_time == 11 and t.sub == []


def test_unfixed_instruction_with_empty_body_keeps_its_wait():
    a, t = Fix(3), ir.IRWaitTrig()
    out = rules.TimingRule().order_ins([a, t])
    assert kinds(out) == ["Fix", "IRWaitTrig"] and (a.real_wait_time, t.real_wait_time) == (0, 0)


@pytest.mark.parametrize("make,nops", [
    (lambda: ir.IRFrame(1e8, 0, 0), 4),
    (lambda: ir.IRProt([1e8], 0), 5),
    (lambda: ir.IRPth([1e8], 0), 5),
    (lambda: ir.IRNop(), 0),
    (lambda: ir.IRMov(1, 2), 0),
    (lambda: ir.IRArbWaveform("w", np.zeros(4)), 0),
    (lambda: ir.IREnvelope(np.zeros(64)), 0),
])
def test_pre_configuration_padding(make, nops):
    x = make()
    x.line = 4
    x.real_wait_time = 99  # not read
    out = rules.TimingRule().order_ins([x])
    assert out[0] is x and kinds(out[1:]) == ["IRNop"] * nops and all(n.line == 4 for n in out[1:])


class ReadsWait(ir.IRFrame):
    def __getattribute__(self, name):
        return 10 if name == "wait_time" else super().__getattribute__(name)


class PlainWait(ir.IRFrame):
    wait_time = 9


class PyOverhead(ir.IRFrame):
    overhead = property(lambda s: 1)


@pytest.mark.parametrize("cls,nops", [(ir.IRFrame, 4), (ReadsWait, 8), (PlainWait, 7), (PyOverhead, 5)])
def test_padding_reads_timing_as_the_class_gives_it(cls, nops):
    out = rules.TimingRule().order_ins([cls(1e8, 0, 0)])
    assert kinds(out[1:]) == ["IRNop"] * nops


def test_padding_reads_a_property_replaced_on_the_class(monkeypatch):
    monkeypatch.setattr(ir.IRFrame, "wait_time", property(lambda s: 3))
    assert kinds(rules.TimingRule().order_ins([ir.IRFrame(1e8, 0, 0)])[1:]) == ["IRNop"]


def test_external_memory_play_padding(fake_kernel):
    wave = ir.IRArbWaveform("w", np.zeros(64))
    top, nested = ir.IRPlayDDRImm(wave, kernel=fake_kernel), ir.IRPlayDDRImm(wave, kernel=fake_kernel)
    top.line = nested.line = 9
    t = ir.IRWaitTrig()
    t.ir_sub.append(nested)
    out = rules.TimingRule().order_ins([top, t])
    assert kinds(out[:5]) == ["IRPlayDDRImm", "IRWaitDDR", "IRNop", "IRNop", "IRNop"]
    assert kinds(out[5].ir_sub) == ["IRPlayDDRImm", "IRWaitDDR", "IRNop", "IRNop", "IRNop"]
    assert [x.line for x in out[1:5] + out[5].ir_sub[1:]] == [0] * 8


def test_reconstitution_and_unknown_instructions_leave_the_list():
    add, nested_add = ir.IRAdd(), ir.IRAdd()
    t = ir.IRWaitTrig()
    t.ir_sub.append(nested_add)
    other = ir.IRWaitTrig()
    out = rules.TimingRule().order_ins([add, t, other])
    # the nested IRAdd still times the trigger wait: 20 - 2 - 1 = 17 cycles of padding
    assert kinds(out) == ["IRWaitTrig", "IRDelay12"] + ["IRNop"] * 3 + ["IRWaitTrig"] and out[0].ir_sub == []
    assert rules.TimingRule().append_reconstitutionir(add) == ""


def test_wait_at_end_of_a_nested_list():
    t = ir.IRWaitTrig()
    t.ir_sub.extend([ir.IRNop(), ir.IRWait(100e-9)])
    out = rules.TimingRule().order_ins([t])
    assert kinds(out[0].ir_sub) == ["IRNop", "IRWait", "IRDelay20", "IRNop", "IRNop", "IRNop"]


def test_instruction_before_a_trigger_wait_is_not_padded():
    a = Fix(30)
    out = rules.TimingRule().order_ins([a, ir.IRWaitTrig()])
    assert kinds(out) == ["Fix", "IRWaitTrig"]


def test_insert_ir_dispatch_by_category():
    pre, unfix, olp, fix, add = ir.IRMov(1, 2), ir.IRWaitTrig(), Olp(1), Fix(2), ir.IRAdd()
    out = rules.TimingRule().insert_ir((pre, unfix, olp, fix, add, "not an instruction"))
    assert kinds(out) == ["IRMov", "IRWaitTrig", "Olp", "Fix"] and out[0] is pre and out[1] is not unfix


def test_steps_on_objects_without_the_attributes():
    for step in ("append_preir", "append_unfixir", "append_fixir", "append_overlapir"):
        with pytest.raises(AttributeError):
            getattr(rules.TimingRule(), step)(object())


def test_timing_rule_empty_and_types():
    assert rules.TimingRule().order_ins([]) == []
    for bad in (None, (Fix(1),)):
        with pytest.raises(TypeError, match=r"TimingRule.order_ins\(\) argument 'ir_list' must be list"):
            rules.TimingRule().order_ins(bad)


def test_float_cycle_counts_fail_like_range():
    t = ir.IRWaitTrig()
    t.wait_time = 8.0
    t.ir_sub.append(Fix(3))
    with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer"):
        rules.TimingRule().order_ins([t])
    t.wait_time = 12.0  # 12.0 - 2 - 1 = 9.0 cycles: a delay padding, width from the float
    out = rules.TimingRule().order_ins([t])
    assert kinds(out) == ["IRWaitTrig", "IRDelay4", "IRNop", "IRNop", "IRNop"]


# ------------------------------------------------------------------ overriding the steps
def test_subclass_steps_are_called_by_name():
    calls = []

    class Mine(rules.TimingRule):
        def append_fixir(self, ir_):
            calls.append(ir_)
            return [ir_, "pad"]

        def append_reconstitutionir(self, ir_):
            return ["r"]

    a, b, add = Fix(5), Fix(5), ir.IRAdd()
    t = ir.IRWaitTrig()
    t.ir_sub.extend([b, add])
    out = Mine().order_ins([a, t])
    assert calls == [a, b] and out[:2] == [a, "pad"] and out[2].ir_sub == [b, "pad", "r"]


def test_instance_attribute_and_global_overrides(monkeypatch):
    rule = rules.TimingRule()
    rule.insert_ir = lambda lst: ["inserted", len(lst)]
    assert rule.order_ins([Fix(1), Fix(2)]) == ["inserted", 2]
    seen = []
    monkeypatch.setattr(rules, "order_process", lambda lst: seen.append(len(lst)) or lst)
    t = ir.IRWaitTrig()
    t.ir_sub.append(Fix(1))
    rules.TimingRule().order_ins([Fix(1), t])
    assert seen == [2, 1]
    monkeypatch.setattr(rules, "IRNop", lambda: ir.IRPlaceholder())
    assert kinds(rules.TimingRule().append_preir(ir.IRFrame(1e8, 0, 0))) == ["IRFrame"] + ["IRPlaceholder"] * 4


def test_step_replaced_on_the_class_and_restored(monkeypatch):
    original = rules.TimingRule.append_overlapir
    monkeypatch.setattr(rules.TimingRule, "append_overlapir", lambda self, x: [x, "olp"])
    t = ir.IRWaitTrig()
    t.ir_sub.extend([Olp(9), Fix(1)])
    assert rules.TimingRule().order_ins([t])[0].ir_sub[:2] == [t.ir_sub[0], "olp"]
    monkeypatch.setattr(rules.TimingRule, "append_overlapir", original)
    assert kinds(rules.TimingRule().order_ins([t])[0].ir_sub) == ["Olp"] + ["IRNop"] * 6 + ["Fix"]


def test_insert_ir_result_is_checked():
    class Bad(rules.TimingRule):
        def insert_ir(self, lst):
            return tuple(lst)

    with pytest.raises(TypeError, match=r"TimingRule.order_ins\(\) must return list or None, not tuple"):
        Bad().order_ins([Fix(1)])


def test_copy_of_unfixed_instruction_is_the_standard_copy(monkeypatch):
    seen = []
    real = copy.copy
    monkeypatch.setattr(rules.copy, "copy", lambda x: seen.append(type(x).__name__) or real(x))
    t = ir.IRWaitTrig()
    rules.TimingRule().order_ins([t])
    assert seen == ["IRWaitTrig"]
