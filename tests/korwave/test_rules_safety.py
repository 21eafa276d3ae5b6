"""Every callable of the rules module fails with a Python exception on arguments it does not
take, and user code that changes or frees what a rule is working on ends the call with a result
or an exception, as plain Python would."""

import pytest

import zyvdriver.korwave._ir as ir
import zyvdriver.korwave._rules as rules

from hostile import hostile_tests

FUNCTIONS = ["acq_olp_index", "order_unfxir", "order_process", "calculate_real_wait_time"]
CLASSES = ["BaseRule", "BranchRule", "TimingRule", "PreConfigRule", "EnvelopeRule", "AddJumpRule", "JumpRule",
           "WitiRule", "WtgAlign", "ReTagRule", "PlayDDRRule"]
ODD = [None, 1, "x", (), [None], [object()], [ir.IRWaitTrig(), object()], {"a": 1}]


def members():
    for cls in CLASSES:
        for name, value in vars(getattr(rules, cls)).items():
            if callable(value):
                yield cls, name


def outcome(fn, *args, **kw):
    try:
        fn(*args, **kw)
    except Exception as e:  # noqa: BLE001 - any Python exception is an acceptable end
        return type(e)
    return None


@pytest.mark.parametrize("name", FUNCTIONS)
def test_module_functions_refuse_odd_arguments(name):
    fn = getattr(rules, name)
    assert outcome(fn) is TypeError
    for a in ODD:
        outcome(fn, a)
        outcome(fn, 0, a)
        outcome(fn, a, a)
    assert outcome(fn, [], [], [], []) is TypeError
    assert outcome(fn, ir_list=[], bogus=1) is TypeError


@pytest.mark.parametrize("cls,name", list(members()))
def test_methods_refuse_odd_arguments(cls, name):
    klass = getattr(rules, cls)
    method = getattr(klass, name)
    assert outcome(method) is TypeError
    bare = klass.__new__(klass)  # no __init__ has run
    for target in (bare, klass()):
        for a in ODD:
            outcome(method, target, a)
            outcome(method, target, a, a)
            outcome(getattr(target, name), a, kernel=None)
        assert outcome(method, target, [], [], [], []) is TypeError
    assert outcome(method, object(), []) in (None, AttributeError, TypeError)


def test_unbound_call_message():
    with pytest.raises(TypeError, match=r"BaseRule.order_ins\(\) missing 1 required positional argument: 'self'"):
        rules.BaseRule.order_ins()
    with pytest.raises(TypeError, match=r"TimingRule.append_fixir\(\) got an unexpected keyword argument 'x'"):
        rules.TimingRule().append_fixir(ir.IRNop(), x=1)
    with pytest.raises(TypeError, match=r"WitiRule.order_ins\(\) got multiple values for argument 'ir_list'"):
        rules.WitiRule().order_ins([], ir_list=[])


PRELUDE = """\
import gc, numpy as np
import zyvdriver.korwave._ir as ir
import zyvdriver.korwave._rules as rules
"""

CASES = {
    # Overlap waits that empty the nested list while its run is sorted.
    "run_emptied_while_sorted": (
        """
        t = ir.IRWaitTrig()
        class O(ir.IRNsw):
            wait_time = property(lambda s: (t.ir_sub.clear(), gc.collect(), 2)[2])
        t.ir_sub = [O(1), O(1), O(1), ir.IRDelay(8e-9)]
        report(lambda: (rules.TimingRule().order_overlap([t]), len(t.ir_sub))[1])
        """,
        ["IndexError list index out of range"],
    ),
    # The real instruction behind a placeholder empties the list when its tag is read.
    "list_emptied_by_tag": (
        """
        L = []
        class N(ir.IRNop):
            tag = property(lambda s: (L.clear(), gc.collect(), "0123456789")[2], lambda s, v: None)
        p = ir.IRPlaceholder()
        L.extend([p, N()])
        report(lambda: (rules.ReTagRule().order_ins(L), p.tag))
        """,
        ["result ([], '0123456789')"],
    ),
    # A wait that shortens the list being timed.
    "list_shortened_while_timed": (
        """
        M = []
        class F(ir.IRDelay):
            wait_time = property(lambda s: (M.__delitem__(slice(1, None)), gc.collect(), 3)[2])
        M.extend([F(8e-9) for _ in range(4)])
        report(lambda: rules.order_process(M))
        """,
        ["IndexError list index out of range"],
    ),
    # The envelope class rebound (and the old binding collected) while envelopes are laid
    # out: the class looked up first is the one used for the whole call.
    "global_rebound_during_call": (
        """
        class E(ir.IREnvelope):
            def __len__(self):
                rules.IREnvelope = type("X", (), {}); gc.collect(); return 4
        e1, e2 = E(np.zeros(4)), E(np.zeros(4))
        report(lambda: ([type(x).__name__ for x in rules.EnvelopeRule().order_ins([e1, ir.IRNop(), e2])],
                        e2.envelope_slice))
        """,
        ["result (['E', 'E', 'IRNop'], slice(4, 8, 1))"],
    ),
    # A category test that empties the list being nested.
    "list_emptied_by_isinstance": (
        """
        K = []
        class Meta(type(ir.IRNop)):
            def __instancecheck__(cls, obj):
                K.clear(); gc.collect(); return type.__instancecheck__(cls, obj)
        rules.PreIR = Meta("P", (ir.PreIR,), {})
        K.extend([ir.IRWaitTrig(), ir.IRNop(), ir.IRDelay(8e-9)])
        report(lambda: [type(x).__name__ for x in rules.BranchRule().order_ins(K)])
        """,
        ["result ['IRWaitTrig']"],
    ),
    # An overridden step drops the ir_sub that is being expanded.
    "ir_sub_dropped_by_step": (
        """
        class TR(rules.TimingRule):
            def append_fixir(self, x):
                u.ir_sub = None; gc.collect(); return [x]
        u = ir.IRWaitTrig()
        u.ir_sub.extend([ir.IRDelay(8e-9), ir.IRDelay(8e-9)])
        report(lambda: len(TR().order_ins([u])[0].ir_sub))
        """,
        ["result 2"],
    ),
    # An instruction nested in its own ir_sub: one level only, then the repeated keyword.
    "self_nested": (
        """
        u = ir.IRWaitTrig()
        u.ir_sub.append(u)
        report(lambda: rules.ReTagRule().order_ins([u]))
        report(lambda: rules.PlayDDRRule().order_ins([u]))
        """,
        ["TypeError zyvdriver.korwave._rules.ReTagRule.order_ins() got multiple values for keyword argument "
         "'is_unfix'",
         "TypeError zyvdriver.korwave._rules.PlayDDRRule.order_ins() got multiple values for keyword argument "
         "'wait_trig'"],
    ),
}


outcomes, test_hostile_case_ends_as_python_would = hostile_tests(PRELUDE, CASES)
