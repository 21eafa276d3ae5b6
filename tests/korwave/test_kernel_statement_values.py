"""What a statement's value adds: an instruction met again is its own, and a
value that hides instructions where the walk does not go is refused."""
import collections
import collections.abc
import dataclasses
import functools
import itertools

import numpy as np
import pytest

from zyvdriver.compiler.assembler import Abi
from zyvdriver.korwave import _functions as kv
from zyvdriver.korwave import _ir, _rules, _translate
from zyvdriver.korwave import kernel as K
from zyvdriver.korwave._errors import CaptureError
from zyvdriver.korwave._functions import KernelFunction
from zyvdriver.korwave._pipeline import pipeline
from zyvdriver.korwave.kernel import KernelParseError


@pytest.fixture
def register(monkeypatch):
    def put(name, f):
        monkeypatch.setattr(K, name, KernelFunction.wrap(f), raising=False)
        monkeypatch.setitem(KernelFunction.registry, name, KernelFunction(f))
    return put


# ---------------------------------------------------------------- an instruction met again
class Marked(_ir.IRWait):
    """A lab's own instruction class, with a field of its own."""

    def __init__(self, width):
        super().__init__(width)
        self.marks = []


class Noted(_ir.IRWaitTrig):
    """One with slots of its own beside the instance dict."""
    __slots__ = ("note",)

    def __init__(self):
        super().__init__()
        self.note = "trigger"


class Stuck(_ir.IRWait):
    def __copy__(self):
        return self


class OwnCopy(_ir.IRWait):
    def __copy__(self):
        return self


class Raising(_ir.IRWait):
    def __copy__(self):
        raise RuntimeError("no copies")


class Nothing(_ir.IRWait):
    def __copy__(self):
        return None


PULSES = {
    "wait": lambda e: (kv.wait(100e-9),),
    "trigger": lambda e: (kv.wait_trig(), kv.wait(100e-9)),
    "play": lambda e: (kv.play(0, e, 0.5), kv.wait(100e-9)),
    "capture": lambda e: (kv.capture([1], 64e-9), kv.wait(200e-9)),
    "frame": lambda e: (kv.frame_reset(), kv.frame_add([0], 1e6, 0.5), kv.wait(100e-9)),
    "send": lambda e: (kv.send(0), kv.wait(100e-9)),
    "receive": lambda e: (kv.receive(3), kv.wait_trig(), kv.wait(100e-9)),
    "own class": lambda e: (Marked(40e-9), kv.wait_trig()),
    "own slots": lambda e: (Noted(), kv.wait(40e-9)),
}

HEAD = "r: kv.Reg = 0\ne: kv.Envelope = kv.envelope(np.ones(128) * 0.5)\nkv.wait_trig()\n"


THRICE = "kv.fresh(e)\nkv.fresh(e)\nkv.fresh(e)"


@pytest.mark.parametrize("body, flat", [
    ("kv.thrice(e)", THRICE),                                   # [pulse] * 3
    ("kv.times(e)", THRICE),                                    # (a, b) * 3
    ("kv.nested(e)", THRICE),                                   # one list met again in a value
    ("kv.same(e)\nkv.listed(e)\nkv.listed(e)", THRICE),         # one object, one list, in three statements
    ("for r in kv.repeat(3):\n    kv.same(e)", THRICE),         # a statement compiled again
    ("i: kv.Var = 0\nfor i in np.arange(3):\n    kv.same(e)", "i: kv.Var = 0\n" + THRICE),
    ("while True:\n    kv.same(e)\n    kv.listed(e)", "while True:\n    kv.fresh(e)\n    kv.fresh(e)"),
], ids=["list times", "tuple times", "nested list", "three statements", "repeat", "arange", "while"])
@pytest.mark.parametrize("kind", PULSES)
def test_an_instruction_met_again_compiles_as_written_flat(build, register, kind, body, flat):
    made = {}

    def same(e):
        if "one" not in made:
            made["one"] = PULSES[kind](e)
            made["list"] = [made["one"]]
        return made["one"]

    def listed(e):
        same(e)
        return made["list"]

    register("fresh", PULSES[kind])
    register("same", same)
    register("listed", listed)
    register("thrice", lambda e: [same(e)] * 3)
    register("times", lambda e: same(e) * 3)
    register("nested", lambda e: [listed(e), (listed(e), listed(e))])
    flat = build(HEAD + flat)
    k = build(HEAD + body)
    items = k.instruction_list
    assert [type(i) for i in items] == [type(i) for i in flat.instruction_list]
    assert len({id(i) for i in items}) == len({i.tag for i in items}) == len(items)
    for field in ("ir_sub", "index_map", "marks"):
        held = [id(getattr(i, field)) for i in items if hasattr(i, field)]
        assert len(set(held)) == len(held)
    text, flat_text = pipeline(k)[1], pipeline(flat)[1]
    assert text == flat_text and Abi.compile(text) == Abi.compile(flat_text)


def test_one_instruction_returned_at_several_lines_keeps_each_its_line_and_register(build, register):
    nop, got = kv.nop(), kv.receive(3)
    register("same_nop", lambda: nop)
    flat = build("a: kv.Reg = 0\nb: kv.Reg = 0\nkv.nop()\nkv.nop()\na = kv.receive(3)\nb = kv.receive(3)")

    def receive(channel):
        return got

    register("receive", receive)
    k = build("a: kv.Reg = 0\nb: kv.Reg = 0\nkv.same_nop()\nkv.same_nop()\na = kv.receive(3)\nb = kv.receive(3)")
    items = k.instruction_list[2:]  # after the registers' moves
    assert [(type(i).__name__, i.line) for i in items] == [("IRNop", 5), ("IRNop", 6), ("IRNlw", 7), ("IRNlw", 8)]
    assert [str(i) for i in items] == [str(i) for i in flat.instruction_list[2:]]
    assert len({i.tag for i in items}) == 4 and items[0] is nop and items[2] is got


def test_an_instruction_placed_by_a_value_and_returned_again_by_a_call_is_its_own(build, register):
    got = kv.receive(3)
    flat = build("a: kv.Reg = 0\nb: kv.Reg = 0\nkv.wait_trig()\nkv.receive(3)\nkv.wait(1e-7)\n"
                 "b = kv.receive(3)\nkv.wait(1e-7)")

    def receive(channel):
        return got

    register("pulse", lambda: (got, kv.wait(1e-7)))
    register("receive", receive)
    k = build("a: kv.Reg = 0\nb: kv.Reg = 0\nkv.wait_trig()\nkv.pulse()\nb = kv.receive(3)\nkv.wait(1e-7)")
    assert [str(i) for i in k.instruction_list] == [str(i) for i in flat.instruction_list]
    assert pipeline(k)[1] == pipeline(flat)[1]


@pytest.mark.parametrize("cls, named", [(Stuck, "a Stuck"), (OwnCopy, "an OwnCopy")])
@pytest.mark.parametrize("first, body, line, quoted", [
    (None, "kv.stuck()\nkv.stuck()", 4, "kv.stuck()"),   # a call's instruction placed before
    (None, "kv.nop()\nkv.twice()", 4, "kv.twice()"),     # twice in one value: made its own when the parse ends
    ("kv.stuck()", "kv.nop()\nkv.stuck()", 4, "kv.stuck()"),  # placed by another kernel first
    ("kv.stuck()", "kv.nop()\nkv.nop()\nkv.pair()", 5, "kv.pair()"),  # a value's item another kernel placed
])
def test_an_instruction_whose_copy_is_itself_is_refused_at_the_statement(build, register, cls, named, first, body,
                                                                         line, quoted):
    stuck = cls(40e-9)
    register("stuck", lambda: stuck)
    register("twice", lambda: [stuck, stuck])
    register("pair", lambda: (kv.nop(), stuck))
    if first:
        build(first)
    with pytest.raises(TypeError) as info:
        build(body)
    assert str(info.value) == ('in kernel k, line %d, "%s":\nthe kernel holds %s more than once, and copy.copy '
                               "gives that instruction itself, not one of its own for each place"
                               % (line, quoted, named))


@pytest.mark.parametrize("body, line, quoted", [
    ("kv.once()\nkv.once()", 4, "kv.once()"),    # a call's instruction placed before
    ("kv.pair()\nkv.pair()", 4, "kv.pair()"),    # an item of a value placed before
    ("kv.nop()\nkv.twice()", 4, "kv.twice()"),   # twice in one value: made its own when the parse ends
])
@pytest.mark.parametrize("cls, how, cause", [
    (Raising, "copy.copy could not make it (RuntimeError: no copies)", RuntimeError),
    (Nothing, "copy.copy gives None for it, not an IR instruction", type(None)),
])
def test_a_copy_that_copy_copy_fails_to_make_is_refused_at_the_statement(build, register, body, line, quoted, cls,
                                                                         how, cause):
    shot = cls(40e-9)
    register("once", lambda: shot)
    register("pair", lambda: (shot, kv.nop()))
    register("twice", lambda: [shot, shot])
    with pytest.raises(KernelParseError) as info:
        build(body)
    assert str(info.value) == ('in kernel k, line %d, "%s":\na %s placed before is placed as a copy of its own, and %s'
                               % (line, quoted, cls.__name__, how))
    assert type(info.value.__context__) is cause


# ---------------------------------------------------------------- every instruction a value adds is the kernel's
ARB = 'w: kv.ArbWave = kv.arb_wave("w", np.zeros(25600))\nkv.wait_trig()\nkv.wait(1.2e-7)'
ENV = "e: kv.Envelope = kv.envelope(np.ones(64) * 0.5)\nkv.wait_trig()"


def with_ddr(k):
    rules = k.pass_params["rules"]
    rules.insert(len(rules) - 1, _rules.PlayDDRRule)
    k.pass_params["translate"] = _translate.PlayDDRTranslator
    return k


def cycles(k):
    k.simulator.analyze()
    return k.simulator.total_cycles


@pytest.mark.parametrize("head, pulse, flat", [
    (ARB, lambda w: (kv.play_ddr(w), kv.wait(1e-6)), "kv.play_ddr(w)\nkv.wait(1e-6)"),
    (ENV, lambda e: (kv.play(0, e, 0.5), kv.wait_points(64)), "kv.play(0, e, 0.5)\nkv.wait_points(64)"),
    (ENV, lambda e: [kv.wait_points(64)], "kv.wait_points(64)"),
    (ENV, lambda e: [kv.nop(), ((kv.wait_points(64),), [kv.play(0, e, 0.5)])],
     "kv.nop()\nkv.wait_points(64)\nkv.play(0, e, 0.5)"),
], ids=["ddr", "play, points", "list", "deep"])
def test_every_instruction_a_value_adds_is_the_kernels_at_the_statements_line(build, register, head, pulse, flat):
    register("pulse", pulse)
    rules = with_ddr if head is ARB else (lambda k: k)
    k = rules(build(head + "\nkv.pulse(%s)\nkv.wait(1e-7)" % head[0]))
    made = rules(build(head + "\n" + flat + "\nkv.wait(1e-7)"))
    line, n = 4 + head.count("\n"), flat.count("\n") + 1   # the call's line, the instructions it adds
    assert all(i.kernel is k for i in k.instruction_list)
    assert [i.line for i in k.instruction_list[-n - 1:]] == [line] * n + [line + 1]
    assert [type(i) for i in k.instruction_list] == [type(i) for i in made.instruction_list]
    assert pipeline(k)[1] == pipeline(made)[1]
    assert cycles(k) == cycles(made) > 0


@pytest.mark.parametrize("body", ["kv.one()", "kv.pair()", "ws[0]", "ws[1]"])
def test_an_instruction_another_kernel_placed_is_added_as_a_copy_of_its_own(build, register, body):
    points, nop = kv.wait_points(64), kv.nop()
    register("one", lambda: points)
    register("pair", lambda: [(nop, points)])
    ws = [points, [nop, points]]
    other = build("kv.wait_trig()\n" + body, 'ws: "list"', ws)
    placed = [(i, i.line) for i in other.instruction_list]
    k = build("kv.wait_trig()\nkv.wait(1e-7)\n" + body + "\nkv.wait(1e-7)", 'ws: "list"', ws)
    assert [(i, i.line, i.kernel) for i, _ in placed] == [(i, line, other) for i, line in placed]
    mine = k.instruction_list[2:-1]
    assert all(i.kernel is k and i.line == 5 for i in mine)
    assert not {id(i) for i in mine} & {id(i) for i, _ in placed}
    flat = build("kv.wait_trig()\nkv.wait(1e-7)\n" + ("kv.nop()\n" if len(mine) == 2 else "") +
                 "kv.wait_points(64)\nkv.wait(1e-7)")
    assert pipeline(k)[1] == pipeline(flat)[1]


@pytest.mark.parametrize("pulse", [
    lambda e: (kv.play(0, e, 0.5), kv.capture([0], 1e-6)),
    lambda e: [kv.play(0, e, 0.5), [(kv.capture([0], 1e-6),)]],
])
def test_a_checkers_finding_on_an_item_of_a_value_names_its_statement(build, register, pulse):
    register("pulse", pulse)
    k = build(ENV + "\nkv.pulse(e)\nkv.wait(2e-6)")
    with pytest.raises(CaptureError) as info:
        pipeline(k)
    assert str(info.value) == ('in kernel k, line 5, "kv.pulse(e)":\n'
                               '[error 0x1000]-CaptureError capi acq_time is not divisible')


# ---------------------------------------------------------------- instructions hidden from the walk
@dataclasses.dataclass
class Pulse:
    play: object
    gap: object


@dataclasses.dataclass(slots=True)
class Slotted:
    play: object
    gap: object


class Train:
    """A pulse train that iterates but is no collection."""

    def __init__(self, *items):
        self.__items = items

    def __iter__(self):
        return iter(self.__items)


class Indexed:
    """A pulse train with __getitem__ alone."""

    def __init__(self, *items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]


class Counting:
    """An endless iteration, as itertools.count gives."""

    def __iter__(self):
        return itertools.count()


class Chars:
    """Text whose every item is text of its own kind again."""

    def __getitem__(self, i):
        if i > 0:
            raise IndexError(i)
        return Chars()


class Lookup(collections.abc.Collection):
    """A collection that fails to give its items."""

    def __iter__(self):
        raise LookupError

    def __len__(self):
        return 1

    def __contains__(self, x):
        return False


class Fresh:
    """An endless iteration of new lists."""

    def __iter__(self):
        while True:
            yield list(range(1000))


class Lazy:
    """A pulse train that keeps its pulses as a generator."""

    def __init__(self, *items):
        self.pulses = (x for x in items)


def hidden(kind):
    nop, gap = kv.nop(), kv.wait(40e-9)
    return {
        "dataclass": Pulse(nop, gap),
        "slots": Slotted(nop, gap),
        "iterates": Train(nop, gap),
        "getitem": Indexed(nop, gap),
        "user list": collections.UserList([nop]),
        "endless": Counting(),
        "chars": Chars(),
        "no text": Lookup(),
        "fresh lists": Fresh(),
        "generator": Lazy(nop, gap),
    }[kind]


@pytest.mark.parametrize("body, kind, words", [
    ("ws[0]", "dataclass", "is a Pulse that holds IR instructions"),
    ("ws[:]", "dataclass", "holds a Pulse that holds IR instructions"),
    ("ws[0]", "slots", "is a Slotted that holds IR instructions"),
    ("ws[:]", "iterates", "holds a Train that holds IR instructions"),
    ("ws[0]", "getitem", "is an Indexed that holds IR instructions"),
    ("ws[0]", "user list", "is a UserList that holds IR instructions"),
    ("ws[0]", "endless", "is a Counting, whose search for IR instructions does not end within 100000 values"),
    ("ws[:]", "chars", "holds a Chars, whose search for IR instructions does not end within 100000 values"),
    ("ws[0]", "no text", "is a Lookup, whose items could not be read (LookupError)"),
    ("ws[0]", "fresh lists", "is a Fresh, whose search for IR instructions does not end within 100000 values"),
    ("ws[0]", "generator", "is a Lazy that holds a generator"),
])
def test_a_value_that_hides_instructions_is_refused_naming_it(fails, body, kind, words):
    hint = ": a statement adds the instructions of lists and tuples; return tuple(...)" if " that holds " in words else ""
    assert fails("kv.nop()\n" + body, 'ws: "list"', [hidden(kind), None]) == (
        'in kernel k, line 4, "%s":\nthe statement\'s value %s%s' % (body, words, hint))


# ---------------------------------------------------------------- the search of a value: its size, its bound
class Defaults:
    """Settings with defaults: indexing answers every key, and there is no __iter__."""

    def __init__(self, **values):
        self.values = values

    def __getitem__(self, key):
        return self.values.get(key, 0.0)


class EveryIndex:
    """Indexing alone, answering every index with what `make` makes."""

    def __init__(self, make):
        self.make = make

    def __getitem__(self, i):
        return self.make(i)


class Holder:
    def __init__(self, held):
        self.held = held


def deep(levels, value=None):
    for _ in range(levels):
        value = Holder({"next": [value]})
    return value


SEARCHED = {
    "small dicts": lambda: Holder([{"a": i} for i in range(100_000)]),
    "list of dicts": lambda: [{"a": i} for i in range(100_001)],
    "floats": lambda: Holder({i: float(i) for i in range(100_000)}),
    "sets": lambda: Holder([frozenset({i, (i, 0.5)}) for i in range(100_000)]),
    "deep": lambda: deep(50_000),
    "defaults": lambda: Defaults(f=5e9),
    "every index": lambda: EveryIndex(lambda i: i),
    "fresh lists by index": lambda: EveryIndex(lambda i: [0.5] * 1000),
    "last dict": lambda: Holder([{"a": i} for i in range(100_000)] + [{"a": kv.nop()}]),
    "deep pulse": lambda: deep(50_000, (kv.nop(),)),
    "defaults and a pulse": lambda: Defaults(f=5e9, x90=kv.nop()),
    "every index a pulse": lambda: EveryIndex(lambda i: kv.nop()),
    "fresh pulses by index": lambda: EveryIndex(lambda i: [kv.nop()]),
    "settings of settings": lambda: EveryIndex(lambda i: Defaults(f=i)),
    "settings of pulses": lambda: EveryIndex(lambda i: Defaults(f=i, x90=kv.nop())),
}


@pytest.mark.parametrize("kind, words", [
    ("small dicts", None),
    ("list of dicts", None),
    ("floats", None),
    ("sets", None),
    ("deep", None),
    ("defaults", None),
    ("every index", None),
    ("fresh lists by index", None),  # its reading does not end: its attributes are what it holds
    ("settings of settings", None),
    ("last dict", "is a Holder that holds IR instructions"),
    ("deep pulse", "is a Holder that holds IR instructions"),
    ("defaults and a pulse", "is a Defaults that holds IR instructions"),
    ("every index a pulse", "is an EveryIndex that holds IR instructions"),
    ("fresh pulses by index", "is an EveryIndex that holds IR instructions"),
    ("settings of pulses", "is an EveryIndex that holds IR instructions"),
])
def test_built_in_containers_are_searched_to_their_end_and_indexing_without_end_by_attributes(
        build, fails, kind, words):
    args = ("kv.nop()\nws[0]", 'ws: "list"', [SEARCHED[kind]()])
    if words is None:
        assert [type(i) for i in build(*args).instruction_list] == [_ir.IRNop]
    else:
        assert fails(*args) == ('in kernel k, line 4, "ws[0]":\nthe statement\'s value %s: a statement adds the '
                                "instructions of lists and tuples; return tuple(...)" % words)


class Watched:
    """Settings that count how often they are iterated."""

    def __init__(self):
        self.table, self.reads = {"gain": 0.5}, 0

    def __iter__(self):
        self.reads += 1
        return iter(self.table)


def test_a_value_met_in_many_statements_is_searched_once_per_parse(build, fails):
    watched = Watched()
    ws = [(kv.nop(), watched), [watched, {"w": watched}]]
    body = "r: kv.Reg = 0\nws[0]\nws[:]\nfor r in kv.repeat(3):\n    ws[0]"
    k = build(body, 'ws: "list"', ws)
    assert [type(i) for i in k.instruction_list].count(_ir.IRNop) == 5 and watched.reads == 1
    k.parse()
    assert watched.reads == 2
    watched.table["x90"] = kv.nop()  # searched again by the next parse
    assert fails(body, 'ws: "list"', ws) == (
        'in kernel k, line 4, "ws[0]":\nthe statement\'s value holds a Watched that holds IR instructions: a statement '
        "adds the instructions of lists and tuples; return tuple(...)")


def keep_pulse(store):
    """A library function that keeps a pulse in the settings it is handed."""
    store.table["x90"] = kv.wait(20e-9)
    return kv.nop()


# Each row: a call between two statements that place the same settings, and whether
# the settings are searched again at the second (the call may have changed them).
@pytest.mark.parametrize("between, again", [
    ("kv.keep(ws[0][1])", True),
    ("np.ndim(a=keep(ws[0][1]))", True),  # a call of the user's in a keyword of a numpy call
    ("kv.wait(np.float64(4e-9))", False),
])
def test_a_value_changed_by_a_call_of_the_users_is_searched_again(build, fails, register, between, again):
    register("keep", keep_pulse)
    watched = Watched()
    ws = [(kv.nop(), watched)]
    body = "ws[0]\n%s\nws[0]" % between
    if again:
        assert fails(body, 'ws: "list"', ws) == (
            'in kernel k, line 5, "ws[0]":\nthe statement\'s value holds a Watched that holds IR instructions: a '
            "statement adds the instructions of lists and tuples; return tuple(...)")
    else:
        build(body, 'ws: "list"', ws)
        assert watched.reads == 1


class Single:
    """Indexing alone, one item that `make` makes, kept nowhere."""

    def __init__(self, make):
        self.make = make

    def __getitem__(self, i):
        if i:
            raise IndexError(i)
        return self.make()


def test_a_value_searched_by_attributes_among_what_indexing_gave_is_read_by_index_where_met_itself(fails):
    pulse = kv.nop()
    inner = Single(lambda: pulse)
    outer = EveryIndex(lambda i: inner)
    assert fails("ws[0]\nws[1]", 'ws: "list"', [outer, (kv.nop(), inner)]) == (
        'in kernel k, line 4, "ws[1]":\nthe statement\'s value holds a Single that holds IR instructions: a '
        "statement adds the instructions of lists and tuples; return tuple(...)")


# ---------------------------------------------------------------- a pulse named without its call
def x90():
    return kv.nop(), kv.wait(8e-9)


class Pulses:
    def x90(self):
        return x90()


@pytest.mark.parametrize("value, words", [
    (lambda: (x90, kv.wait(20e-9)), "the function x90 where a pulse is expected: call it, x90()"),
    (lambda: [kv.nop(), [(Pulses().x90,)]], "the method x90 where a pulse is expected: call it, x90()"),
    (lambda: [functools.partial(x90)], "a functools.partial of x90 where a pulse is expected: call it, x90()"),
    (lambda: (kv.nop(), _ir.IRNop), "the class IRNop where a pulse is expected: call it, IRNop()"),
    (lambda: [kv.wait], "the function wait where a pulse is expected: call it, wait()"),
])
@pytest.mark.parametrize("body", ["kv.pulse()", "ws[0]"])
def test_a_pulse_named_without_its_call_is_refused_at_the_statement(fails, register, value, words, body):
    register("pulse", value)
    assert fails("kv.nop()\n" + body, 'ws: "list"', [value()]) == (
        'in kernel k, line 4, "%s":\nthe statement\'s value holds %s' % (body, words))


Row = collections.namedtuple("Row", "pulse on_done")


@pytest.mark.parametrize("value", [
    lambda: [Row(kv.nop(), x90)],             # a record's field holds a callback, as an attribute would
    lambda: (kv.nop(), Pulses()),             # an object that has pulse methods
    lambda: [kv.nop(), {"then": x90}],
])
def test_a_callable_held_as_a_field_or_attribute_stays_unread(build, register, value):
    register("pulse", value)
    k = build("kv.pulse()")
    assert [type(i).__name__ for i in k.instruction_list] == ["IRNop"]
