"""Category tests (isinstance against the modules' classes) give the answers plain Python gives:
an answer is kept per type only where it cannot depend on the instance, and a module name is read
only where a test needs it."""
import numpy as np
import pytest

from zyvdriver.korwave import _checkers as chk
from zyvdriver.korwave import _ir as ir
from zyvdriver.korwave import _optimizations as opt
from zyvdriver.korwave import _rules as rules
from zyvdriver.korwave import _translate as tr


class Flagged(type):
    """A metaclass whose classes claim exactly the objects that carry a true `flag`."""

    def __instancecheck__(cls, obj):
        return bool(getattr(obj, "flag", False))


class Claimed(metaclass=Flagged):
    pass


class Item:
    def __init__(self, flag, amp=2.5):
        self.flag, self.amp, self.line, self.tag = flag, amp, 0, "t"


def claiming(cls):
    """A class whose instances with a true `pose` report `cls` as their __class__."""

    class Poser:
        def __init__(self, pose, **attrs):
            object.__setattr__(self, "pose", pose)
            for k, v in attrs.items():
                object.__setattr__(self, k, v)

        def __getattribute__(self, name):
            if name == "__class__" and object.__getattribute__(self, "pose"):
                return cls
            return object.__getattribute__(self, name)

    return Poser


def test_an_instance_check_that_reads_the_instance_is_asked_for_each(monkeypatch):
    monkeypatch.setattr(opt, "IRPlayImm", Claimed)
    items = [Item(True), Item(False), Item(True)]
    opt.PlyiAmpOptimizer().optimize_ir(items)
    assert [i.amp for i in items] == [2, 2.5, 2]


def test_a_class_claimed_through_getattribute_is_asked_for_each():
    Poser = claiming(ir.IRPlayImm)
    items = [Poser(True, amp=3.5), Poser(False, amp=3.5), Poser(True, amp=1.5)]
    opt.PlyiAmpOptimizer().optimize_ir(items)
    assert [i.amp for i in items] == [4, 3.5, 2]


def test_translator_categories_of_a_claimed_class():
    Poser = claiming(ir.IREnvelope)
    env = np.ones(2)
    items = [Poser(True, envelope=env), Poser(False, envelope=env)]
    data, ordered = tr.NormalTranslator().get_envelope(items)
    assert ordered == items
    assert data.tolist() == [1.0, 1.0]


def test_translators_ask_a_reading_instance_check_each_time(monkeypatch):
    monkeypatch.setattr(tr, "IREnvelope", Claimed)
    items = [Item(True), Item(False), Item(True)]
    for i, item in enumerate(items):
        item.envelope = np.full(1, float(i))
    data, ordered = tr.NormalTranslator().get_envelope(items)
    assert ordered == [items[0], items[2], items[1]]
    assert data.tolist() == [0.0, 2.0]


def test_rules_ask_a_reading_instance_check_each_time(monkeypatch):
    monkeypatch.setattr(rules, "IRWait", Claimed)
    items = [Item(False), Item(True), Item(False)]
    for i in items:
        i.wait_time = 0
    assert rules.WitiRule().order_ins(items) == [items[0], items[2]]


def test_checkers_ask_a_reading_instance_check_each_time(monkeypatch):
    monkeypatch.setattr(chk, "IRFrame", Claimed)
    frames = [Item(True), Item(False)]
    for f in frames:
        f.freq = 20e9
    records = chk.FmsiChecker().check_ir(frames)[1]
    assert [r[2] for r in records] == [frames[0]]


def test_a_name_is_read_only_where_a_test_needs_it(monkeypatch):
    monkeypatch.delattr(opt, "IRPlaceholder")
    nops = [ir.IRNop() for _ in range(5)]
    assert opt.PlayDDROptimizer()._optimize_useless_nop(nops) == nops[:3]
    with pytest.raises(NameError) as e:
        opt.PlayDDROptimizer()._optimize_useless_nop([ir.IRDelay(40e-9)])
    assert str(e.value) == "name 'IRPlaceholder' is not defined"


def test_a_replaced_step_that_returns_no_pair(monkeypatch):
    monkeypatch.setattr(chk, "check_envelope", lambda ir_list, index, error: 5)
    with pytest.raises(TypeError) as e:
        chk.EnvelopeChecker().check_ir([ir.IREnvelope(np.zeros(2))])
    assert str(e.value) == "cannot unpack non-iterable int object"



def envelope_holder(*bases):
    """A fresh class (none of the IR classes) whose instances carry an envelope and a tag."""

    def __init__(self, value=1.0):
        self.envelope, self.tag = np.full(1, value), "t"

    return type("Holder", bases or (object,), {"__init__": __init__})


def taken_envelopes(items):
    return tr.NormalTranslator().get_envelope(items)[0].tolist()


@pytest.mark.parametrize("registered", ["itself", "its base"])
def test_a_class_registered_after_its_answer_was_kept_is_answered_anew(registered):
    holder = envelope_holder(type("Mid", (), {}))
    items = [holder(2.0)]
    assert [taken_envelopes(items) for _ in range(3)] == [[]] * 3
    ir.IREnvelope.register(holder if registered == "itself" else holder.__mro__[1])
    assert [taken_envelopes(items) for _ in range(3)] == [[2.0]] * 3


def test_a_class_at_a_freed_class_s_address_is_answered_for_itself():
    import gc

    answers = []
    for i in range(60):
        holder = envelope_holder()
        if i % 2:
            ir.IREnvelope.register(holder)
        answers.append(taken_envelopes([holder(float(i))]))
        del holder
        gc.collect()
    assert answers == [[float(i)] if i % 2 else [] for i in range(60)]


class Plain:
    pass


class Hooked:
    def __setstate__(self, state):
        type(self).seen.append("base's")
        self.__dict__.update(state)


@pytest.mark.parametrize("change", ["added", "replaced", "removed", "a base's added", "bases assigned"])
def test_a_copy_follows_the_class_as_it_is_when_copied(change):
    import copy

    class Mixin(Plain):
        pass

    class Nop(Mixin, ir.IRNop):
        seen = []

    if change in ("replaced", "removed"):
        Nop.__setstate__ = lambda self, state: self.seen.append("first")
    nop = Nop()
    copy.copy(nop)
    copy.copy(nop)
    if change == "removed":
        del Nop.__setstate__
    elif change == "a base's added":
        Mixin.__setstate__ = Hooked.__setstate__
    elif change == "bases assigned":
        Mixin.__bases__ = (Hooked,)
    else:
        Nop.__setstate__ = lambda self, state: self.seen.append("second")
    made = copy.copy(nop)
    before = ["first", "first"] if change in ("replaced", "removed") else []
    after = {"added": ["second"], "replaced": ["second"], "removed": []}.get(change, ["base's"])
    assert Nop.seen == before + after
    assert type(made) is Nop
    if change != "added" and change != "replaced":
        assert made.tag == nop.tag
