"""Nesting under instructions of unfixed duration (BranchRule), retagging of placeholders
(ReTagRule) and the external-memory play rule (PlayDDRRule)."""
import numpy as np
import pytest

import zyvdriver.korwave._ir as ir
import zyvdriver.korwave._rules as rules

# One-letter names for the instructions of a case: U/V unfixed (trigger waits), T timing
# placeholders, P placeholders, N no-ops (pre-configuration), the rest plain fixed-duration waits.
MAKERS = {"U": ir.IRWaitTrig, "V": ir.IRWaitTrig, "T": ir.IRTimingPlaceholder, "P": ir.IRPlaceholder,
          "N": ir.IRNop, "Q": ir.IRPlaceholder}


def build(spec):
    return {name: MAKERS.get(name[0], lambda: ir.IRDelay(8e-9))() for name in spec.split()}


def names(objs, items):
    back = {id(v): k for k, v in objs.items()}
    return " ".join(back[id(x)] for x in items)


# ------------------------------------------------------------------ BranchRule
@pytest.mark.parametrize("given,top,subs", [
    ("", "", {}),
    ("A B C", "A B C", {}),
    ("A B U C D", "A B U", {"U": "C D"}),
    ("U V C", "U V", {"U": "", "V": "C"}),
    ("U C N D", "U N", {"U": "C D"}),
    ("U C P D", "U", {"U": "C P D"}),
    ("U C T D", "U T", {"U": "C", "T": "D"}),
    ("A U", "A U", {"U": ""}),
    ("N1 A U N2 B T", "N1 A U N2 T", {"U": "B", "T": ""}),
])
def test_branch_nesting(given, top, subs):
    objs = build(given)
    order = [objs[k] for k in given.split()]
    kept = list(order)
    out = rules.BranchRule().order_ins(order, kernel=None)
    assert out is not order and order == kept
    assert names(objs, out) == top
    for k, v in objs.items():
        if isinstance(v, ir.UnfixIR):
            assert names(objs, v.ir_sub) == subs[k]


def test_branch_keeps_the_ir_sub_objects_and_any_iterable():
    objs = build("U A B")
    sub = objs["U"].ir_sub
    out = rules.BranchRule().order_ins(iter([objs["U"], objs["A"], objs["B"]]))
    assert out == [objs["U"]] and objs["U"].ir_sub is sub and names(objs, sub) == "A B"


def test_branch_twice_nests_afresh():
    """A list that has been through the rule (as on a second pipeline run) nests the same way."""
    objs = build("A U B C V D")
    order = [objs[k] for k in "A U B C V D".split()]
    rules.BranchRule().order_ins(order)
    out = rules.BranchRule().order_ins(order)
    assert names(objs, out) == "A U V"
    assert (names(objs, objs["U"].ir_sub), names(objs, objs["V"].ir_sub)) == ("B C", "D")


def test_branch_same_instruction_twice_keeps_both_groups():
    objs = build("U A B")
    u, a, b = objs["U"], objs["A"], objs["B"]
    out = rules.BranchRule().order_ins([u, a, u, b])
    assert out == [u, u] and u.ir_sub == [a, b]


def test_branch_non_list_ir_sub_fails_on_its_own_methods():
    u = ir.IRWaitTrig()
    u.ir_sub = ()
    with pytest.raises(AttributeError, match="'tuple' object has no attribute 'clear'"):
        rules.BranchRule().order_ins([u, ir.IRDelay(8e-9)])


# ------------------------------------------------------------------ ReTagRule
def test_retag_without_placeholders_is_identity():
    a, b = ir.IRNop(), ir.IRDelay(8e-9)
    tags = (a.tag, b.tag)
    given = [a, b]
    assert rules.ReTagRule().order_ins(given, kernel=None) is given
    assert given == [a, b] and (a.tag, b.tag) == tags


@pytest.mark.parametrize("spec,expect", [
    # expect: for each placeholder, the name of the instruction whose tag it takes ("-" keeps its own)
    ("P N", {"P": "N"}),
    ("P1 T P2 N", {"P1": "N", "P2": "N"}),
    ("N P", {"P": "-"}),
    ("N P1 P2 T", {"P1": "-", "P2": "-"}),
    ("P U", {"P": "U"}),
    ("P T T Q A", {"P": "A", "Q": "A"}),
])
def test_retag_top_level(spec, expect):
    objs = build(spec)
    own = {k: v.tag for k, v in objs.items()}
    order = [objs[k] for k in spec.split()]
    out = rules.ReTagRule().order_ins(order)
    assert out is order and len(out) == len(spec.split())
    for k, v in objs.items():
        if k in expect:
            assert v.tag == (own[k] if expect[k] == "-" else own[expect[k]])
        else:
            assert v.tag == own[k]  # timing placeholders and real instructions keep theirs


def test_retag_in_ir_sub_stays_in_its_list():
    u, t = ir.IRWaitTrig(), ir.IRTimingPlaceholder()
    p1, a, p2, p3 = ir.IRPlaceholder(), ir.IRNop(), ir.IRPlaceholder(), ir.IRPlaceholder()
    u.ir_sub.extend([p1, a, p2])
    t.ir_sub.append(p3)
    after = ir.IRNop()
    sub_u, own = u.ir_sub, (p2.tag, p3.tag, t.tag)
    out = rules.ReTagRule().order_ins([u, after, t])
    assert out == [u, after, t] and u.ir_sub is sub_u
    assert p1.tag == a.tag and (p2.tag, p3.tag, t.tag) == own


def test_retag_hands_keywords_on_with_is_unfix():
    seen = []

    class Spy(rules.ReTagRule):
        def order_ins(self, ir_list, **kwargs):
            seen.append(kwargs)
            return super().order_ins(ir_list, **kwargs)

    u = ir.IRWaitTrig()
    replaced = []
    u.ir_sub = replaced
    Spy().order_ins([u], trig_align_time=11, kernel=None)
    assert seen == [{"trig_align_time": 11, "kernel": None},
                    {"is_unfix": True, "trig_align_time": 11, "kernel": None}]
    assert u.ir_sub is replaced


@pytest.mark.parametrize("nested", [False, True])
def test_retag_repeated_is_unfix(nested):
    u = ir.IRWaitTrig()
    kw = {}
    if nested:
        u.ir_sub.append(ir.IRTimingPlaceholder())
    else:
        kw["is_unfix"] = False
    with pytest.raises(TypeError) as e:
        rules.ReTagRule().order_ins([u], **kw)
    assert str(e.value) == ("zyvdriver.korwave._rules.ReTagRule.order_ins() got multiple values for keyword "
                            "argument 'is_unfix'")


def test_retag_any_iterable_is_walked_before_the_result_check():
    p, n = ir.IRPlaceholder(), ir.IRNop()
    with pytest.raises(TypeError, match=r"must return list or None, not list_iterator"):
        rules.ReTagRule().order_ins(iter([p, n]))
    assert p.tag == n.tag
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        rules.ReTagRule().order_ins(5)


def test_retag_result_must_be_a_list():
    a = ir.IRPlaceholder()
    b = ir.IRNop()
    with pytest.raises(TypeError, match=r"ReTagRule.order_ins\(\) must return list or None, not tuple"):
        rules.ReTagRule().order_ins((a, b))
    assert a.tag == b.tag  # the work is done before the result is checked


# ------------------------------------------------------------------ PlayDDRRule
@pytest.fixture
def play(fake_kernel):
    wave = ir.IRArbWaveform("w", np.zeros(64))
    return lambda mode=0: _play(wave, mode, fake_kernel)


def _play(wave, mode, kernel):
    p = ir.IRPlayDDRImm(wave, kernel=kernel)
    p.mode = mode
    return p


def test_ddr_rule_without_plays_returns_the_same_list():
    u = ir.IRWaitTrig()
    inner = [ir.IRNop()]
    u.ir_sub = inner
    given = [u, ir.IRNop()]
    rule = rules.PlayDDRRule()
    assert rule.order_ins(given) is given and rule.enable is False
    assert u.ir_sub is inner and inner == [inner[0]]


@pytest.mark.parametrize("kw,width", [({}, 2), ({"ddr_play_bwidth": 4}, 4), ({"ddr_play_bwidth": 4, "kernel": None}, 4)])
def test_ddr_first_play_of_each_trigger_wait(play, kw, width):
    t1, t2, jc = ir.IRWaitTrig(), ir.IRWaitTrig(), ir.IRTimingPlaceholder()
    p1, p2, p3, p4, top = play(), play(), play(2), play(), play()
    t1.ir_sub.extend([p1, ir.IRNop(), p2])
    t2.ir_sub.append(p3)
    jc.ir_sub.append(p4)
    given = [top, t1, t2, jc]
    rule = rules.PlayDDRRule()
    out = rule.order_ins(given, **kw)
    assert out == given and out is not given and rule.enable is True
    assert [p.mode for p in (top, p1, p2, p3, p4)] == [0, 1, 0, 3, 0]
    assert {p.b_width for p in (top, p1, p2, p3, p4)} == {width}


def test_ddr_before_branch_rule_sets_width_only(play):
    t = ir.IRWaitTrig()
    p = play()
    out = rules.PlayDDRRule().order_ins([t, p], ddr_play_bwidth=8)
    assert out == [t, p] and (p.mode, p.b_width) == (0, 8)


def test_ddr_repeated_wait_trig():
    u = ir.IRWaitTrig()
    u.ir_sub.append(ir.IRTimingPlaceholder())
    with pytest.raises(TypeError) as e:
        rules.PlayDDRRule().order_ins([u])
    assert str(e.value) == ("zyvdriver.korwave._rules.PlayDDRRule.order_ins() got multiple values for keyword "
                            "argument 'wait_trig'")


def test_ddr_enable_set_in_a_recursion_returns_a_new_list(play):
    t = ir.IRWaitTrig()
    t.ir_sub.append(play())
    given = [t]
    out = rules.PlayDDRRule().order_ins(given)
    assert out == given and out is not given


def test_ddr_on_instance_without_init(play):
    rule = rules.PlayDDRRule.__new__(rules.PlayDDRRule)
    with pytest.raises(AttributeError, match="'PlayDDRRule' object has no attribute 'enable'"):
        rule.order_ins([ir.IRNop()])
    p = play()
    assert rule.order_ins([p]) == [p] and rule.enable is True
