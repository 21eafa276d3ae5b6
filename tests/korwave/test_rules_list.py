"""The rules module as a whole, BaseRule and the list rules (envelopes, pre-configuration,
zero waits, trigger-wait alignment, the closing jump, the plain copy)."""
import copy
import inspect

import numpy as np
import pytest

import zyvdriver.korwave._ir as ir
import zyvdriver.korwave._rules as rules

from chameleon import Chameleon

EXPORTED = ["BaseRule", "BranchRule", "TimingRule", "EnvelopeRule", "AddJumpRule", "WitiRule", "ReTagRule",
            "PreConfigRule", "WtgAlign", "PlayDDRRule"]
CLASSES = ["BaseRule", "BranchRule", "TimingRule", "PreConfigRule", "EnvelopeRule", "AddJumpRule", "JumpRule",
           "WitiRule", "WtgAlign", "ReTagRule", "PlayDDRRule"]
TIMING_METHODS = ["__init__", "order_ins", "insert_ir", "append_preir", "append_unfixir", "append_fixir",
                  "append_overlapir", "append_reconstitutionir", "order_overlap"]


def env(n):
    return ir.IREnvelope(np.zeros(n))


def frame():
    return ir.IRFrame(1e8, 0, 0)


# ------------------------------------------------------------------ module
def test_module_exports_and_star_import():
    assert rules.__all__ == EXPORTED
    ns = {}
    exec("from zyvdriver.korwave._rules import *", ns)
    assert sorted(k for k in ns if k != "__builtins__") == sorted(EXPORTED)
    assert all(ns[k] is getattr(rules, k) for k in EXPORTED)
    assert rules.copy is copy and rules.np is np
    for name in ir.__all__:
        assert getattr(rules, name) is getattr(ir, name)


def test_module_contents_in_order():
    names = [k for k in vars(rules) if not k.startswith("__")]
    funcs = ["acq_olp_index", "order_unfxir", "order_process", "calculate_real_wait_time"]
    assert names.index("copy") < names.index("IRBase") < names.index("np") < names.index(funcs[0])
    assert [k for k in names if k in funcs] == funcs
    assert [k for k in names if isinstance(getattr(rules, k), type) and k in CLASSES] == CLASSES


@pytest.mark.parametrize("name", CLASSES)
def test_rule_classes_are_plain_classes(name):
    cls = getattr(rules, name)
    assert type(cls) is type and cls.__module__ == "zyvdriver.korwave._rules" and cls.__qualname__ == name
    assert cls.__bases__ == ((object,) if name == "BaseRule" else (rules.BaseRule,))
    assert cls.__doc__ is None
    own = [k for k in vars(cls) if not k.startswith("__") or k == "__init__"]
    assert own == (TIMING_METHODS if name == "TimingRule" else ["__init__", "order_ins"])
    rule = cls()
    assert rule.ir_list == [] and rule.ir_list is not cls().ir_list
    assert vars(rule) == ({"ir_list": [], "enable": False} if name == "PlayDDRRule" else {"ir_list": []})
    with pytest.raises(TypeError, match=r"__init__\(\) takes 1 positional argument but 2 were given"):
        cls(1)


@pytest.mark.parametrize("obj,text", [
    (rules.BaseRule.order_ins, "(self, ir_list, **kwargs)"),
    (rules.PlayDDRRule().order_ins, "(ir_list, **kwargs)"),
    (rules.TimingRule.insert_ir, "(self, ir_list_ordered)"),
    (rules.TimingRule.append_fixir, "(self, ir)"),
    (rules.TimingRule.order_overlap, "(self, ir_list_ordered)"),
    (rules.order_unfxir, "(index, ir_list)"),
    (rules.acq_olp_index, "(ir_list)"),
    (rules.ReTagRule, "()"),
])
def test_signatures(obj, text):
    assert str(inspect.signature(obj)) == text


def test_rules_are_subclassable_and_copyable():
    class Mine(rules.WtgAlign):
        def __init__(self):
            super().__init__()
            self.extra = 1

    m = Mine()
    assert (m.ir_list, m.extra) == ([], 1)
    c = copy.copy(m)
    assert type(c) is Mine and c.ir_list is m.ir_list


def test_subclass_init_goes_through_the_module_name():
    """Each __init__ reaches BaseRule through super(<module name>, self)."""
    saved = rules.WitiRule
    try:
        rules.WitiRule = rules.PreConfigRule  # the name no longer denotes a base of the instance
        with pytest.raises(TypeError, match=r"super\(type, obj\): obj must be an instance or subtype of type"):
            saved()
    finally:
        rules.WitiRule = saved
    assert vars(saved()) == {"ir_list": []}


# ------------------------------------------------------------------ BaseRule, JumpRule
@pytest.mark.parametrize("name", ["BaseRule", "JumpRule"])
def test_copy_rules(name, fake_kernel):
    a, b = ir.IRNop(), ir.IRWaitTrig()
    given = [a, b]
    out = getattr(rules, name)().order_ins(given, kernel=fake_kernel, trig_align_time=11)
    assert out == given and out is not given and out[1] is b
    assert getattr(rules, name)().order_ins([]) == []


@pytest.mark.parametrize("arg", [None, (1,), "ab", type("L", (list,), {})()])
def test_base_rule_takes_an_exact_list(arg):
    with pytest.raises(TypeError, match=r"^BaseRule.order_ins\(\) argument 'ir_list' must be list, not "):
        rules.BaseRule().order_ins(arg)


@pytest.mark.parametrize("arg,error", [
    ((1,), "JumpRule.order_ins() must return list or None, not tuple"),
    ("ab", "JumpRule.order_ins() must return list or None, not str"),
])
def test_jump_rule_result_must_be_a_list(arg, error):
    with pytest.raises(TypeError) as e:
        rules.JumpRule().order_ins(arg)
    assert str(e.value) == error


def test_jump_rule_is_not_exported():
    assert "JumpRule" not in rules.__all__ and rules.JumpRule.__bases__ == (rules.BaseRule,)
    assert rules.JumpRule().order_ins(None) is None


# ------------------------------------------------------------------ EnvelopeRule
def test_envelopes_laid_out_and_moved_to_front():
    e1, e2 = env(64), env(96)
    play = ir.IRPlayImm(frame(), e1, 0.5, 0, 0, 0)
    nop = ir.IRNop()
    given = [nop, e1, play, e2]
    out = rules.EnvelopeRule().order_ins(given)
    assert out == [e1, e2, nop, play] and given == [nop, e1, play, e2]
    assert (e1.envelope_slice, e2.envelope_slice) == (slice(0, 64, 1), slice(64, 160, 1))
    assert play.wait_time == 2 + 64 // 32


def test_envelope_of_i_and_q_and_repeated_envelope():
    iq = ir.IREnvelope(np.zeros(50), np.zeros(50))
    e = env(10)
    out = rules.EnvelopeRule().order_ins([e, iq, e])
    assert out == [e, iq, e]
    assert iq.envelope_slice == slice(10, 110, 1) and e.envelope_slice == slice(110, 120, 1)


def test_envelope_rule_empty_and_type_checks():
    assert rules.EnvelopeRule().order_ins([]) == []
    for bad in (None, (env(4),)):
        with pytest.raises(TypeError, match=r"EnvelopeRule.order_ins\(\) argument 'ir_list' must be list"):
            rules.EnvelopeRule().order_ins(bad)


def test_envelope_without_size_fails_after_earlier_slices():
    good, bad = env(32), env(8)
    bad.envelope = [1, 2, 3]
    with pytest.raises(AttributeError):
        rules.EnvelopeRule().order_ins([good, bad])
    assert good.envelope_slice == slice(0, 32, 1) and bad.envelope_slice == slice(0, 2, 1)


# ------------------------------------------------------------------ PreConfigRule
def test_pre_config_partition():
    cap = ir.IRCapture([1e8], 1e-6, 0, 1e-6)
    mov, nop, fr = ir.IRMov(1, 2), ir.IRNop(), frame()
    play = ir.IRPlayImm(frame(), env(64), 0.5, 0, 0, 0)
    given = [cap, mov, play, nop, fr]
    out = rules.PreConfigRule().order_ins(given)
    assert out == [mov, nop, fr, cap, play] and given == [cap, mov, play, nop, fr]


def test_pre_config_any_iterable():
    a, b = ir.IRWaitTrig(), ir.IRNop()
    assert rules.PreConfigRule().order_ins(iter((a, b))) == [b, a]
    assert rules.PreConfigRule().order_ins(()) == []


def test_pre_config_asks_each_object_that_claims_a_class():
    a, b, c = Chameleon(ir.IRNop), Chameleon(ir.IRDelay), Chameleon(ir.IRFrame)
    assert rules.PreConfigRule().order_ins([b, a, b, c]) == [a, c, b, b]


def test_pre_config_many_classes():
    classes = [type(f"K{i}", (ir.IRNop if i % 3 else ir.IRFrameRst,), {}) for i in range(400)]
    given = [cls() for cls in classes]
    out = rules.PreConfigRule().order_ins(given)
    assert out == [x for i, x in enumerate(given) if i % 3] + given[::3]


# ------------------------------------------------------------------ WitiRule
@pytest.mark.parametrize("width,kept", [(0, False), (2e-9, False), (-2e-9, False), (2.1e-9, True), (6e-9, True),
                                        (4e-9, True)])
def test_zero_waits_dropped(width, kept):
    w = ir.IRWait(width)
    points = ir.IRWaitPoints(0)
    nop = ir.IRNop()
    out = rules.WitiRule().order_ins([nop, w, points])
    assert out == ([nop, w, points] if kept else [nop, points])


def test_witi_rule_lets_wait_errors_pass():
    with pytest.raises(ValueError, match="could not convert string to float: 'x'"):
        rules.WitiRule().order_ins([ir.IRWait("x")])


# ------------------------------------------------------------------ WtgAlign
@pytest.mark.parametrize("kw,wait", [({}, 10), ({"trig_align_time": 11}, 11), ({"trig_align_time": 2.5}, 2.5),
                                     ({"trig_align_time": "x", "kernel": None}, "x")])
def test_trigger_waits_aligned(kw, wait):
    t1, t2, nop = ir.IRWaitTrig(), ir.IRWaitTrig(), ir.IRNop()
    nested = ir.IRWaitTrig()
    t1.ir_sub.append(nested)
    given = [t1, nop, t2]
    out = rules.WtgAlign().order_ins(given, **kw)
    assert out == given and out is not given
    assert (t1.wait_time, t2.wait_time, nested.wait_time) == (wait, wait, 20)
    # stored without conversion: the given object itself
    if "trig_align_time" in kw:
        assert t1.wait_time is kw["trig_align_time"]


# ------------------------------------------------------------------ AddJumpRule
def test_add_jump_frames_the_program():
    body = [ir.IRWaitTrig(), ir.IRNop()]
    given = list(body)
    out = rules.AddJumpRule().order_ins(given, trig_align_time=11)
    assert given == body and len(out) == 9 and out[3:5] == body
    assert [type(x).__name__ for x in out] == ["IRNop"] * 3 + ["IRWaitTrig", "IRNop", "IRJumpImmNormal"] + \
        ["IRNop"] * 3
    jump = out[5]
    assert jump.target is out[0] and str(jump) == "jali $0"
    new = out[:3] + out[5:]
    assert all(x.line == 0 and x.kernel is None and x.real_wait_time == 0 for x in new)
    assert len({x.tag for x in new}) == 7


def test_add_jump_on_empty_list_and_bad_bodies():
    out = rules.AddJumpRule().order_ins([])
    assert len(out) == 7 and out[3].target is out[0]
    with pytest.raises(TypeError, match=r'can only concatenate list \(not "tuple"\) to list'):
        rules.AddJumpRule().order_ins((1,))
