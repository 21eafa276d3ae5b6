"""Waits, delays, no-ops, placeholders, jumps, loops, register and event instructions."""
import pytest

import zyvdriver.korwave._ir as ir
from fake_kernel import DEFAULT_COMPILE_PARAMS as DEFAULT, FakeKernel
from zyvdriver.korwave._ir import IRJumpConditional, IRJumpInside

T = ir.SimulationIR.SimIRType
BASE_FIELDS = ["tag", "real_wait_time", "line", "kernel", "index_map"]


class FalseKernel(FakeKernel):
    def __bool__(self):
        return False




# ------------------------------------------------------------------ waits, delays, placeholders
@pytest.mark.parametrize("make,overhead,wait,text", [
    (lambda: ir.IRNop(), 1, 1, "nop"),
    (lambda: ir.IRDelay(1e-6), 2, 250, "witi 250"),
    (lambda: ir.IRWait(120e-9), 0, 30, ""),
    (lambda: ir.IRWaitTrig(), 4, 20, "wtg"),
    (lambda: ir.IRTimingPlaceholder(), 0, 6, " "),
    (lambda: ir.IRPlaceholder(), 0, 4, " "),
    (lambda: ir.IRAdd(), 2, 2, ""),
    (lambda: ir.IRWaitDDR(), 1, 3, "wnt"),
])
def test_wait_timing_and_text(make, overhead, wait, text):
    obj = make()
    assert (obj.overhead, obj.wait_time, str(obj), len(obj), bool(obj)) == (overhead, wait, text, len(text),
                                                                          bool(text))
    assert type(obj.wait_time) is int
    with pytest.raises(AttributeError):
        obj.overhead = 3


@pytest.mark.parametrize("width,cycles", [
    (4e-9, 1), (6e-9, 2), (10e-9, 2), (14e-9, 3), (2e-9, 0), (0, 0), (1e-6, 250), ("8e-9", 2), (-4e-9, -1),
])
def test_seconds_to_cycles(width, cycles):
    d = ir.IRDelay(width)
    assert d.wait_time == cycles and str(d) == f"witi {cycles}" and ir.IRWait(width).wait_time == cycles
    assert d.width is width


def test_delay_text_ignores_frames_and_rejects_bad_width():
    d = ir.IRDelay(1e-6)
    assert d._pack_cmd(7) == d._pack_cmd(frames=7) == "witi 250"
    with pytest.raises(TypeError):
        d._pack_cmd(1, 2)
    bad = ir.IRDelay(object())
    with pytest.raises(TypeError):
        bad.wait_time
    with pytest.raises(TypeError):
        str(bad)
    with pytest.raises(ValueError):
        ir.IRDelay("x").wait_time
    with pytest.raises(OverflowError):
        ir.IRDelay(float("inf")).wait_time
    with pytest.raises(ValueError):
        ir.IRDelay(float("nan")).wait_time


def test_wait_fields_and_duration():
    k = FakeKernel(dict(DEFAULT))
    w = ir.IRWait(120e-9, kernel=k)
    assert list(vars(w)) == BASE_FIELDS + ["sim_ir_type", "width"]
    assert w.sim_ir_type is T.NORMAL and w.duration == 960 and str(w) == "" and w.overhead == 0
    assert ir.IRWait(4e-9, kernel=k).duration == 32
    assert ir.IRWait(4e-9, kernel=k).sim_data().shape == (32,)
    bare = ir.IRWait(120e-9)
    assert bare.wait_time == 30 and str(bare) == ""
    with pytest.raises(AttributeError):
        bare.duration
    k.compile_params["da_srate"] = 4e9
    assert w.duration == 480


@pytest.mark.parametrize("params,points,wait", [
    ({}, 100, 4), ({}, 64, 2), ({}, 0, 0), (DEFAULT, 100, 4),
    ({"target_chnl_type": "ad", "ad_srate": 4e9}, 100, 7), ({"target_chnl_type": "ad"}, 100, 4),
])
def test_wait_points(params, points, wait):
    w = ir.IRWaitPoints(points, kernel=FakeKernel(dict(params)))
    assert w.wait_time == wait and w.duration == points and str(w) == "" and w.overhead == 0
    assert w.sim_data().shape == (points,)


def test_wait_points_failures():
    with pytest.raises(ZeroDivisionError):
        ir.IRWaitPoints(10, kernel=FakeKernel({"da_srate": 1.25e8})).wait_time
    with pytest.raises(AttributeError):
        ir.IRWaitPoints(10).wait_time
    assert ir.IRWaitPoints(None).duration is None
    for bad in (1.0, True):
        w = ir.IRWaitPoints(bad, kernel=FakeKernel({}))
        with pytest.raises(TypeError):
            w.duration
    assert ir.IRWaitPoints(32.0, kernel=FakeKernel({})).wait_time == 1


def test_wait_trig():
    w = ir.IRWaitTrig()
    assert list(vars(w)) == BASE_FIELDS + ["sim_ir_type", "ir_sub", "irhead", "_wait_time"]
    assert (w.wait_time, w.overhead, w.duration, w.irhead, w.ir_sub, w.sim_ir_type) == (20, 4, 0, 1, [], T.WAIT)
    w.wait_time = 11
    assert w.wait_time == 11 and w._wait_time == 11
    w.wait_time = 2.5
    assert w.wait_time == 2.5


def test_placeholders():
    t = ir.IRTimingPlaceholder()
    assert list(vars(t)) == BASE_FIELDS + ["ir_sub", "irhead"] and t.irhead == 1
    p = ir.IRPlaceholder()
    assert list(vars(p)) == BASE_FIELDS + ["sim_ir_type", "irhead"]
    assert p.sim_ir_type is T.IGNORE and p.duration == 0 and p.sim_data().shape == (0,)
    for cls in (ir.IRNop, ir.IRWaitTrig, ir.IRTimingPlaceholder, ir.IRPlaceholder, ir.IRAdd, ir.IRWaitDDR):
        with pytest.raises(TypeError):
            cls(1)


# ------------------------------------------------------------------ jumps
def test_jump_fields():
    t = ir.IRNop()
    n = ir.IRJumpImmNormal(t)
    assert list(vars(n)) == BASE_FIELDS + ["sim_ir_type", "target", "cmd_idx"]
    assert n.target is t and n.cmd_idx == 0 and n.sim_ir_type is T.JUMP and n.duration == 0
    assert (n.overhead, n.wait_time) == (1, 5)
    tm = ir.IRJumpImmTiming(target=t)
    assert list(vars(tm)) == BASE_FIELDS + ["ir_sub", "irhead", "target", "cmd_idx"]
    assert (tm.overhead, tm.wait_time, tm.irhead) == (4, 10, 0)
    e = ir.IRJumpEvent(2, "ev", t, 5)
    assert (e.idx, e.irhead, e.jumpaddr, e.target, e.event_str, e.cmd_idx) == (2, 1, 5, t, "ev", 0)
    assert (e.overhead, e.wait_time) == (1, 5)
    lp = ir.IRNativeLoop(10, t)
    assert (lp.sim_ir_type, lp.count, lp.target, lp.cmd_idx, lp.duration) == (T.LOOP, 10, t, 0, 0)
    assert (lp.overhead, lp.wait_time) == (1, 8)
    c = IRJumpConditional(3, 1, 10)
    assert (c.ir_sub, c.idx, c.result, c.irhead, c.jumpaddr, c.feedback_chnl) == ([], 3, 1, 1, 0, 10)
    assert (c.overhead, c.wait_time) == (1, 6)
    i = IRJumpInside()
    assert (i.irhead, i.jumpaddr, i.overhead, i.wait_time) == (1, 0, 1, 1)


@pytest.mark.parametrize("kernel,text,idx", [
    (None, "jali $0", 0),
    ("hit", "jali $12", 12),
    ("miss", "jali $-1", -1),
])
def test_jump_by_target(kernel, text, idx):
    t = ir.IRNop()
    k = {None: None, "hit": FakeKernel({}, instr_target_map={t.tag: 12}), "miss": FakeKernel({})}[kernel]
    for cls in (ir.IRJumpImmNormal, ir.IRJumpImmTiming):
        j = cls(t, kernel=k)
        assert j._pack_cmd() == "jali $0"
        assert str(j) == text and j.cmd_idx == idx
        assert str(j) == text


def test_jump_resolution_details():
    t = ir.IRNop()
    k = FalseKernel({}, instr_target_map={t.tag: 4})
    assert str(ir.IRJumpImmNormal(t, kernel=k)) == "jali $4"
    lp = ir.IRNativeLoop(10, t, kernel=FakeKernel({}, instr_target_map={t.tag: 3}))
    assert str(lp) == "lopi 10 $3"
    ev = ir.IRJumpEvent(1, "e1", t, 5, kernel=FakeKernel({}, instr_target_map={t.tag: 8}))
    assert str(ev) == "beqi %A1 e1 $8" and ev.jumpaddr == 5
    # re-tagged target after the map was built
    j = ir.IRJumpImmNormal(t, kernel=k)
    assert len(j) == len("jali $4")
    t.tag = "ffffffffff"
    assert str(j) == "jali $-1" and j._pack_cmd() == "jali $-1"
    assert str(ir.JumpImmIR()) == ""
    with pytest.raises(AttributeError):
        str(ir.JumpImmIR(kernel=k))
    broken = ir.IRJumpImmNormal(None, kernel=k)
    broken.cmd_idx = 9
    with pytest.raises(AttributeError):
        str(broken)
    assert broken.cmd_idx == 9
    assert ir.JumpImmIR().mapping_target() is None


def test_jump_sees_overridden_mapping_target():
    class Fixed(ir.IRJumpImmNormal):
        def mapping_target(self):
            self.cmd_idx = 77

    assert str(Fixed(ir.IRNop())) == "jali $77"


@pytest.mark.parametrize("idx,chnl,result,addr,text", [
    (3, 10, 1, 7, "beqi %A3 0xae0a0001 $7"),
    (3, 10, 1, None, "beqi %A3 0xae0a0001 $None"),
    (0, 300, 65536, 2, "beqi %A0 0xae12c10000 $2"),
    (1, 255, 171, 4, "beqi %A1 0xaeff00ab $4"),
])
def test_conditional_jump(idx, chnl, result, addr, text):
    c = IRJumpConditional(idx, result, chnl)
    if addr is not None:
        c.index_map[c.tag] = addr
    assert str(c) == text and c.jumpaddr == addr


def test_conditional_jump_edges():
    c = IRJumpConditional(3, 1, 10, jumpaddr=6)
    assert c._pack_cmd() == "beqi %A3 0xae0a0001 $6"
    assert str(c).endswith("$None") and c.jumpaddr is None
    with pytest.raises(TypeError):
        str(IRJumpConditional(3, 1.5, 10))
    assert str(IRJumpConditional(0, -5, 1)) == "beqi %A0 0xae0100x5 $None"


def test_inside_jump_writes_an_assembler_jump():
    i = IRJumpInside(kernel=FakeKernel({}))
    assert str(i) == "jali $None"
    i.index_map[i.tag] = 9
    assert str(i) == "jali $9" and i.jumpaddr == 9


# ------------------------------------------------------------------ registers and events
@pytest.mark.parametrize("make,text,overhead,wait", [
    (lambda: ir.IRMov(2, 5), "movi %A2 5", 1, 1),
    (lambda: ir.IRMov(2, 0.5), "movi %A2 0.5", 1, 1),
    (lambda: ir.IRMov(2, 1e-05), "movi %A2 1e-05", 1, 1),
    (lambda: ir.IRMov(register_idx=1, value=True), "movi %A1 True", 1, 1),
    (lambda: ir.IRNsw(8), "nsw %A8", 1, 2),
    (lambda: ir.IRNlw(3), "nlw %A0", 1, 3),
    (lambda: ir.IRJmov(-1), "jmov %A-1", 1, 3),
    (lambda: ir.IRLoadEvent(4), "elw %A4", 1, 1),
    (lambda: ir.IRClearEvent(""), "eclr ", 1, 1),
    (lambda: ir.IRClearEvent("Ev 1"), "eclr Ev 1", 1, 1),
])
def test_register_texts(make, text, overhead, wait):
    obj = make()
    assert (str(obj), obj.overhead, obj.wait_time) == (text, overhead, wait)


def test_register_fields_and_set_idx():
    k = FakeKernel({})
    assert list(vars(ir.IRMov(1, 2, kernel=k))) == BASE_FIELDS + ["idx", "reg_value"]
    n = ir.IRNlw(3, kernel=k, other=1)
    assert list(vars(n)) == BASE_FIELDS + ["idx", "feedback_rd_chnl"] and n.kernel is k
    assert n.set_idx(5) is None and str(n) == "nlw %A5" and n.feedback_rd_chnl == 3
    with pytest.raises(TypeError):
        ir.IRNsw()
    with pytest.raises(TypeError):
        ir.IRMov(1, 2, 3)
    with pytest.raises(TypeError):
        ir.IRMov(1, register_idx=1)
    with pytest.raises(AttributeError):
        ir.IRMov(1, 2).wait_time = 3
