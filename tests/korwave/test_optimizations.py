"""The optimiser stages: the shallow copy, amplitude rounding and the flattening of programs that
play from external memory."""
import gc

import numpy as np
import pytest

from zyvdriver.korwave import _ir as ir
from zyvdriver.korwave import _optimizations as opt
from zyvdriver.korwave._optimizations import (
    BaseOptimizer, JumpImmOptimizer, PlayDDROptimizer, PlyiAmpOptimizer)

from ir_build import nops, trig


def envelope():
    e = ir.IREnvelope(np.zeros(64))
    e.envelope_slice = slice(0, 64, 1)
    return e


def play(amp, cls=ir.IRPlayImm):
    return cls(0, envelope(), amp, 0, 0, 0)


def ddr_play(mode=0):
    p = ir.IRPlayDDRImm(ir.IRArbWaveform("w", np.zeros(16)))
    p.mode = mode
    return p


def conditional(*sub):
    j = ir.IRJumpConditional(0, 1, 0)
    j.ir_sub = list(sub)
    return j


# ---------------------------------------------------------------- module and classes
def test_module_names():
    assert opt.__all__ == ["BaseOptimizer", "JumpImmOptimizer", "PlyiAmpOptimizer", "PlayDDROptimizer"]
    assert opt.copy is __import__("copy")
    for name in ir.__all__:
        assert getattr(opt, name) is getattr(ir, name)


def test_class_tree_and_instances():
    assert BaseOptimizer.__bases__ == (object,)
    for cls in (JumpImmOptimizer, PlyiAmpOptimizer, PlayDDROptimizer):
        assert cls.__bases__ == (BaseOptimizer,)
        assert cls.__module__ == "zyvdriver.korwave._optimizations"
    assert [vars(cls()) for cls in (BaseOptimizer, JumpImmOptimizer, PlyiAmpOptimizer)] == [{}, {}, {}]
    assert vars(PlayDDROptimizer()) == {"enable": False}


def test_subclass_initialiser_runs_the_next_class():
    calls = []

    class Mixin:
        def __init__(self):
            calls.append("mixin")

    class Base(BaseOptimizer):
        def __init__(self):
            calls.append("base")

    class Mine(PlayDDROptimizer, Base, Mixin):
        pass

    assert vars(Mine()) == {"enable": False}
    assert calls == ["base"]


@pytest.mark.parametrize("cls", [BaseOptimizer, JumpImmOptimizer, PlyiAmpOptimizer])
@pytest.mark.parametrize("arg", [(), None, ir.IRNop()], ids=["tuple", "None", "instruction"])
def test_list_parameter_refuses_other_types(cls, arg):
    with pytest.raises(TypeError) as info:
        cls().optimize_ir(arg)
    assert str(info.value) == "Argument 'ir_list' has incorrect type (expected list, got %s)" % type(arg).__name__


@pytest.mark.parametrize("call, message", [
    (lambda: BaseOptimizer(1), "BaseOptimizer.__init__() takes 1 positional argument but 2 were given"),
    (lambda: JumpImmOptimizer(x=1), "JumpImmOptimizer.__init__() got an unexpected keyword argument 'x'"),
    (lambda: PlyiAmpOptimizer().optimize_ir(), "PlyiAmpOptimizer.optimize_ir() missing 1 required positional "
                                               "argument: 'ir_list'"),
    (lambda: JumpImmOptimizer().optimize_ir([], []), "JumpImmOptimizer.optimize_ir() takes 2 positional "
                                                     "arguments but 3 were given"),
    (lambda: JumpImmOptimizer.optimize_ir(), "JumpImmOptimizer.optimize_ir() missing 1 required positional "
                                             "argument: 'self'"),
    (lambda: PlayDDROptimizer.__init__(), "PlayDDROptimizer.__init__() missing 1 required positional "
                                          "argument: 'self'"),
    (lambda: PlayDDROptimizer().optimize_ir(), "PlayDDROptimizer.optimize_ir() missing 1 required positional "
                                               "argument: 'ir_list'"),
    (lambda: PlayDDROptimizer()._optimize_useless_nop(()), "Argument 'ir_list' has incorrect type (expected "
                                                          "list, got tuple)"),
    (lambda: PlayDDROptimizer()._optimize_useless_nop(None), "Argument 'ir_list' has incorrect type (expected "
                                                            "list, got NoneType)"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


# ---------------------------------------------------------------- base and shallow copy
def test_base_optimizer_returns_none():
    assert BaseOptimizer().optimize_ir([ir.IRNop()]) is None


@pytest.mark.parametrize("items", [[], nops(2) + [play(0.5)]], ids=["empty", "three"])
def test_jump_imm_optimizer_returns_a_shallow_copy(items):
    given = list(items)
    got = JumpImmOptimizer().optimize_ir(given)
    assert type(got) is list and got is not given
    assert len(got) == len(items) and all(a is b for a, b in zip(got, items))
    got.append(1)
    assert given == items


# ---------------------------------------------------------------- amplitude rounding
@pytest.mark.parametrize("amp, rounded", [
    (0.5, 16384),            # 16383.5 goes to the even neighbour
    (1.5 / 32767, 2),        # 1.5
    (2.5 / 32767, 2),        # 2.5
    (-0.5 / 32767, 0),       # -0.5
    (1, 32767),              # already an int
    (0.25, 8192),            # 8191.75
], ids=["half", "1.5", "2.5", "-0.5", "int", "quarter"])
def test_plyi_amp_rounds_to_the_even_integer(amp, rounded):
    p = play(amp)
    lst = [p]
    assert PlyiAmpOptimizer().optimize_ir(lst) is lst
    assert p.amp == rounded and type(p.amp) is int
    assert str(p).split()[4].rstrip(",") == str(rounded)


def test_plyi_amp_walks_one_level_into_unfix_bodies():
    top, inner, deep, c_top, c_inner = play(0.5), play(0.5), play(0.5), play(0.5, ir.IRPlaycImm), \
        play(0.5, ir.IRPlaycImm)
    nested = conditional(deep)
    t = trig(inner, c_inner, nested)
    lst = [top, c_top, t, ir.IRNop()]
    before = list(lst)
    assert PlyiAmpOptimizer().optimize_ir(lst) is lst
    assert lst == before
    assert (top.amp, inner.amp) == (16384, 16384)
    assert deep.amp == c_top.amp == c_inner.amp == 16383.5
    assert t.ir_sub == [inner, c_inner, nested]


def test_plyi_amp_uses_the_round_of_the_value():
    class Amp:
        def __round__(self, ndigits=None):
            return ("rounded", ndigits)

    p = play(1)
    p.amp = Amp()
    PlyiAmpOptimizer().optimize_ir([p])
    assert p.amp == ("rounded", None)


@pytest.mark.parametrize("amp, error", [(float("nan"), ValueError), (float("inf"), OverflowError)])
def test_plyi_amp_round_errors_pass_through(amp, error):
    p = play(1)
    p.amp = amp
    with pytest.raises(error):
        PlyiAmpOptimizer().optimize_ir([p])


def test_plyi_amp_sees_rebound_class_names(monkeypatch):
    p, c = play(0.5), play(0.5, ir.IRPlaycImm)
    monkeypatch.setattr(opt, "IRPlayImm", ir.IRPlaycImm)
    PlyiAmpOptimizer().optimize_ir([p, c])
    assert (p.amp, c.amp) == (16383.5, 16384)


def test_plyi_amp_user_subclass_and_virtual_class():
    class MyPlay(ir.IRPlayImm):
        pass

    class Spoof:
        amp = 2.5

    class Lying(Spoof):
        __class__ = ir.IRPlayImm  # isinstance reads __class__

    mine, spoof, lying = MyPlay(0, envelope(), 0.5, 0, 0, 0), Spoof(), Lying()
    PlyiAmpOptimizer().optimize_ir([mine, spoof, lying, Spoof()])
    assert (mine.amp, spoof.amp, lying.amp) == (16384, 2.5, 2)


# ---------------------------------------------------------------- external-memory programs
def test_play_ddr_without_external_play_returns_the_same_list():
    d = ir.IRDelay(4e-8)
    w = ir.IRWait(8e-8)
    t = trig(ir.IRNop(), d)
    lst = [t, w, d] + nops(6)
    before = list(lst)
    o = PlayDDROptimizer()
    assert o.optimize_ir(lst) is lst
    assert lst == before and t.ir_sub[1] is d
    assert o.enable is False


def test_play_ddr_inside_a_conditional_body_changes_nothing():
    p = ddr_play()
    w = ir.IRWait(4e-8)
    lst = [w, conditional(ir.IRWait(4e-8), p)]
    o = PlayDDROptimizer()
    assert o.optimize_ir(lst) is lst
    assert (p.wave_delay, p.mode, o.enable) == (0, 0, False)


def test_play_ddr_unfolds_trigger_waits_and_trims_nops():
    p, d = ddr_play(), ir.IRWaitDDR()
    sub_nop = ir.IRNop()
    x = ir.IRFrameRst()
    tail = nops(5)
    t = trig(p, d, sub_nop)
    o = PlayDDROptimizer()
    got = o.optimize_ir([t, x] + tail)
    assert got == [p, d, sub_nop, x] + tail[:3]
    assert o.enable is True
    assert t.ir_sub == [p, d, sub_nop]


@pytest.mark.parametrize("widths, mode, delay, new_mode", [
    ([1.2e-7], 0, 1.2e-7, 2),
    ([4e-8, 8e-8], 0, 8e-8, 2),
    ([4e-8], 1, 4e-8, 3),
    ([4e-8], 2, 4e-8, 2),
])
def test_play_ddr_waits_move_into_the_next_play(widths, mode, delay, new_mode):
    p = ddr_play(mode)
    x = play(1)
    waits = [ir.IRWait(w) for w in widths]
    got = PlayDDROptimizer().optimize_ir(waits + [x, p])
    assert got == [x, p]
    assert (p.wave_delay, p.mode) == (delay, new_mode)


def test_play_ddr_waits_after_the_last_play_and_delays_are_dropped():
    p = ddr_play()
    assert PlayDDROptimizer().optimize_ir([p, ir.IRWait(4e-8)]) == [p]
    assert (p.wave_delay, p.mode) == (0, 0)
    assert PlayDDROptimizer().optimize_ir([p, ir.IRDelay(4e-8)]) == [p]


def test_play_ddr_each_wait_finds_the_first_play_after_it():
    p1, p2 = ddr_play(), ddr_play()
    got = PlayDDROptimizer().optimize_ir([ir.IRWait(4e-8), p1, ir.IRWait(8e-8), p2])
    assert got == [p1, p2]
    assert (p1.wave_delay, p2.wave_delay) == (4e-8, 8e-8)


def test_play_ddr_accepts_keywords_and_any_iterable_when_enabled():
    p = ddr_play()
    assert PlayDDROptimizer().optimize_ir((x for x in [p]), anything=1) == [p]


@pytest.mark.parametrize("arg, error, message", [
    ((ir.IRNop(),), TypeError, "Expected list, got tuple"),
    (None, TypeError, "'NoneType' object is not iterable"),
])
def test_play_ddr_result_must_be_a_list(arg, error, message):
    with pytest.raises(error) as info:
        PlayDDROptimizer().optimize_ir(arg)
    assert str(info.value) == message


def test_play_ddr_calls_its_nop_trimming_through_self():
    class Mine(PlayDDROptimizer):
        def _optimize_useless_nop(self, ir_list):
            return ["trimmed"] + ir_list

    class Bad(PlayDDROptimizer):
        def _optimize_useless_nop(self, ir_list):
            return tuple(ir_list)

    p = ddr_play()
    assert Mine().optimize_ir([p]) == ["trimmed", p]
    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        Bad().optimize_ir([p])


def test_play_ddr_instance_without_init():
    o = PlayDDROptimizer.__new__(PlayDDROptimizer)
    with pytest.raises(AttributeError, match="enable"):
        o.optimize_ir([ir.IRNop()])
    assert o.optimize_ir([ddr_play()])[0].mode == 0


def test_play_ddr_errors_while_reading_pass_through():
    t = trig()
    t.ir_sub = 5
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        PlayDDROptimizer().optimize_ir([t])
    w = ir.IRWait(4e-8)
    del w.width
    with pytest.raises(AttributeError, match="width"):
        PlayDDROptimizer().optimize_ir([w, ddr_play()])


# ---------------------------------------------------------------- no-op trimming
N, PH, X = "N", "PH", "X"


def build(pattern):
    make = {N: ir.IRNop, PH: ir.IRPlaceholder, X: ir.IRFrameRst}
    return [make[k]() for k in pattern]


@pytest.mark.parametrize("pattern, kept", [
    ([N, N, N, PH, N, N], [N, N, N, PH, N]),
    ([X, PH, N, N, N, N, N], [X, PH, N, N, N, N]),
    ([PH, PH, N, N, N, N, N, N], [PH, PH, N, N, N, N, N]),
    ([N, N, N, N, X, N, N, N, N], [N, N, N, X, N, N, N]),
    ([], []),
])
def test_useless_nop_trimming(pattern, kept):
    items = build(pattern)
    got = PlayDDROptimizer()._optimize_useless_nop(items)
    assert got is not items and len(items) == len(pattern)
    assert [type(i).__name__ for i in got] == [{N: "IRNop", PH: "IRPlaceholder", X: "IRFrameRst"}[k] for k in kept]
    it = iter(items)
    assert all(any(g is i for i in it) for g in got)  # the kept objects, in order


def test_nop_run_inside_a_remaining_body_is_not_trimmed():
    body = nops(6)
    j = conditional(*body)
    got = PlayDDROptimizer().optimize_ir([ddr_play(), j])
    assert got[1] is j and j.ir_sub == body


# ---------------------------------------------------------------- in the pipeline
class Echo:
    def translate_ir(self, ir_list, **kwargs):
        return ir_list


@pytest.mark.parametrize("optimizers, result", [
    ([BaseOptimizer], None),
    ([BaseOptimizer, JumpImmOptimizer], TypeError),
    ([BaseOptimizer, PlyiAmpOptimizer], TypeError),
    ([JumpImmOptimizer, PlyiAmpOptimizer, PlayDDROptimizer], "rounded"),
])
def test_optimizers_in_the_pipeline(make_kernel, optimizers, result):
    from zyvdriver.korwave._pipeline import pipeline

    p = play(0.5)
    k = make_kernel(instruction_list=[p], pass_params={
        "checkers": [], "optimizers": optimizers, "translate": Echo})
    if result is TypeError:
        with pytest.raises(TypeError) as info:
            pipeline(k)
        assert str(info.value) == ("Argument 'ir_list' has incorrect type (expected list, got NoneType) "
                                   "(returned by BaseOptimizer.optimize_ir())")
    elif result is None:
        assert pipeline(k) is None
    else:
        got = pipeline(k)
        assert got == [p] and got is not k.instruction_list and p.amp == 16384


def test_classes_carry_only_their_methods():
    own = {cls: sorted(k for k in vars(cls) if not k.startswith("__") or k == "__init__")
           for cls in (BaseOptimizer, JumpImmOptimizer, PlyiAmpOptimizer, PlayDDROptimizer)}
    assert own == {
        BaseOptimizer: ["__init__", "optimize_ir"],
        JumpImmOptimizer: ["__init__", "optimize_ir"],
        PlyiAmpOptimizer: ["__init__", "optimize_ir"],
        PlayDDROptimizer: ["__init__", "_optimize_useless_nop", "optimize_ir"],
    }
    assert all(cls.__doc__ is None for cls in own)


# ---------------------------------------------------------------- user code that frees what a walk holds
def test_round_empties_the_list_being_walked():
    items = []

    class Amp:
        def __round__(self, ndigits=None):
            items.clear()
            gc.collect()
            return 7

    p = play(1)
    p.amp = Amp()
    items.extend([p, ir.IRNop(), play(0.5)])
    assert PlyiAmpOptimizer().optimize_ir(items) == [] and p.amp == 7


def test_isinstance_that_empties_the_list_being_trimmed():
    items = []

    class Lying:
        @property
        def __class__(self):
            items.clear()
            gc.collect()
            return ir.IRNop

    items.extend([ir.IRNop(), Lying(), ir.IRNop(), ir.IRNop()])
    got = PlayDDROptimizer()._optimize_useless_nop(items)
    assert [type(x).__name__ for x in got] == ["IRNop", "Lying"] and items == []


def test_play_that_drops_the_given_list_while_it_is_set():
    given = []

    class Play(ir.IRPlayDDRImm):
        def __setattr__(self, name, value):
            given.clear()
            gc.collect()
            super().__setattr__(name, value)

    p = Play(ir.IRArbWaveform("w", np.zeros(16)))
    given.extend([ir.IRWait(4e-8), trig(p, ir.IRNop()), ir.IRNop()])
    got = PlayDDROptimizer().optimize_ir(given)
    assert [type(x).__name__ for x in got] == ["Play", "IRNop", "IRNop"] and p.wave_delay == 4e-8
