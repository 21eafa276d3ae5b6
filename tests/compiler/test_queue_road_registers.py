"""A channel's 16 registers, shared by its variables and its loops' counters: the call that would
take a seventeenth is refused, and every program that compiles is taken."""
import gc
import re
import weakref

import pytest

from zyvdriver.compiler import kor_wave as kw

SHARED = ": a channel has 16 registers, shared by its variables and its loops' counters (one for each loop), " \
         "and this channel's variables and loops take all 16 ({} variables, {} loops)"
LOOP = "ins_loop cannot open another loop" + SHARED
VARIABLE = "ins_variable cannot declare the variable 'x'" + SHARED


def variables(ch, n):
    for i in range(n):
        ch.ins_variable(f"v{i}", 0)


def loops(queue, n):
    for _ in range(n):
        queue.ins_loop(2).wait()


def nested(ch, n):
    queue = ch
    for _ in range(n):
        queue = queue.ins_loop(2)
    queue.wait()


def in_branches(ch, n):
    ch.ins_variable("a", 1)
    loops(ch.ins_if("a==1"), n // 2)
    loops(ch.ins_else(), n - n // 2)


def compiled_part_way(ch):
    variables(ch, 8)
    loops(ch, 7)
    ch._compile()  # the counters have registers now: counted once


def cleared_block(ch):
    variables(ch, 5)
    outer = ch.ins_loop(2)
    loops(outer, 9)
    outer.clear()  # its loops left the program
    loops(ch, 9)


def seventeen_variables(ch):
    variables(ch, 16)
    with pytest.raises(RuntimeError):
        ch.ins_variable("v16", 0)  # refused: the count of registers given out goes on to 17


def cleared_channel(ch):
    variables(ch, 16)
    ch.clear()
    loops(ch, 15)


def rebound(name, make):
    """make's program with the module's block class `name` rebound to a subclass part way (put back by the test)."""
    def build(ch):
        make(ch)
        setattr(kw, name, type("Own" + name, (getattr(kw, name),), {}))
    return build


# a program, the call made next, and its refusal (None: taken, and the channel compiles)
CALLS = {
    "15 variables, a loop": (lambda ch: variables(ch, 15), "loop", None),
    "16 variables, a loop": (lambda ch: variables(ch, 16), "loop", LOOP.format(16, 0)),
    "16 variables, a 17th": (lambda ch: variables(ch, 16), "variable", "Up to 16 variables can be configured"),
    "a 17th variable refused, a loop": (seventeen_variables, "loop", LOOP.format(16, 0)),
    "10 variables and 5 loops, a loop": (lambda ch: (variables(ch, 10), loops(ch, 5)), "loop", None),
    "10 variables and 6 loops, a loop": (lambda ch: (variables(ch, 10), loops(ch, 6)), "loop", LOOP.format(10, 6)),
    "10 variables and 6 loops, a variable": (lambda ch: (variables(ch, 10), loops(ch, 6)), "variable",
                                             VARIABLE.format(10, 6)),
    "10 variables and 6 loops, a known variable": (lambda ch: (variables(ch, 10), loops(ch, 6)), "known", None),
    "14 variables and a loop, a variable": (lambda ch: (variables(ch, 14), loops(ch, 1)), "variable", None),
    "16 nested loops, a loop": (lambda ch: nested(ch, 16), "loop", LOOP.format(0, 16)),
    "15 nested loops, a loop": (lambda ch: nested(ch, 15), "loop", None),
    "a variable and 15 loops in branches, a loop": (lambda ch: in_branches(ch, 15), "loop", LOOP.format(1, 15)),
    "8 variables and 7 loops compiled, a loop": (compiled_part_way, "loop", None),
    "8 variables and 7 loops compiled, 2 loops": (lambda ch: (compiled_part_way(ch), loops(ch, 1)), "loop",
                                                  LOOP.format(8, 8)),
    "16 loops, InsLoop rebound after 8, a loop": (lambda ch: (rebound("InsLoop", lambda c: loops(c, 8))(ch),
                                                              loops(ch, 8)), "loop", LOOP.format(0, 16)),
    "loops in branches, InsIF rebound, a loop": (rebound("InsIF", lambda ch: in_branches(ch, 15)), "loop",
                                                 LOOP.format(1, 15)),
    "loops of a cleared block, a loop": (cleared_block, "loop", None),
    "a cleared channel, a loop": (cleared_channel, "loop", None),
}


@pytest.mark.parametrize("case", CALLS)
def test_the_call_that_would_take_a_17th_register_is_refused(case, monkeypatch):
    for name in ("InsLoop", "InsIF"):  # rows rebind them; put back after the test
        monkeypatch.setattr(kw, name, getattr(kw, name))
    make, call, message = CALLS[case]
    ch = kw.InsChannel()
    make(ch)
    take = {"loop": lambda: ch.ins_loop(3).wait(), "variable": lambda: ch.ins_variable("x", 1),
            "known": lambda: ch.ins_variable("v3", 1)}[call]
    items = list(ch.i_set)
    if message is None:
        take()
        counters = [x.reg for x in ch.compile() if type(x) is kw.QInsJumpWithReg and x.target]
        assert len(set(counters)) == len(counters) and max(ch.symbol_set.values()) <= 15
        return
    with pytest.raises(RuntimeError) as err:
        take()
    assert type(err.value) is RuntimeError and str(err.value) == message and ch.i_set == items


def loop_apart(ch):
    lp = kw.InsLoop.from_channel(ch)
    lp.times = 2
    return lp


def in_a_block(ch):
    other = kw.InsChannel()
    blk = other.ins_if("FREQ_0==1")
    blk.i_set.append(loop_apart(ch))
    return blk


def in_an_else(ch):
    other = kw.InsChannel()
    blk = other.ins_if("FREQ_0==1")
    other.ins_else()._append_ins(loop_apart(ch))
    return blk


# a loop that comes into a counted channel's program by the builder's routes other than its own
# ins_loop: handed to _append_ins, alone or inside a block made apart
ADDED = {"a loop": loop_apart, "a block holding a loop": in_a_block, "an if whose else holds a loop": in_an_else}


@pytest.mark.parametrize("n", [13, 14])
@pytest.mark.parametrize("call", ["loop", "variable"])
@pytest.mark.parametrize("route", ADDED)
def test_a_loop_added_whole_is_counted(route, call, n):
    ch = kw.InsChannel()
    variables(ch, n)
    ch.ins_loop(2).wait()
    ch.compile()  # the loop's counter has its register: n + 1 taken, n + 2 with the loop added
    ch._append_ins(ADDED[route](ch))
    take = {"loop": lambda: ch.ins_loop(3), "variable": lambda: ch.ins_variable("x", 1)}[call]
    if n == 13:
        take()
        return
    with pytest.raises(RuntimeError) as err:
        take()
    assert str(err.value) == (LOOP if call == "loop" else VARIABLE).format(14, 2)


def test_a_counted_channel_is_freed():
    ch = kw.InsChannel()
    variables(ch, 15)
    ref = weakref.ref(ch)
    del ch
    gc.collect()
    assert ref() is None
    ch = kw.InsChannel()  # a new channel, perhaps where the freed one was, is counted afresh
    ch.i_set.append(loop_apart(ch))
    variables(ch, 15)
    with pytest.raises(RuntimeError, match=re.escape(LOOP.format(15, 1))):
        ch.ins_loop(2)


class OwnAppend(kw.InsChannel):
    def _append_ins(self, cmd):  # the items kept without the module's _append_ins
        self.last_ins = cmd
        self.i_set.append(cmd)


@pytest.mark.parametrize("cls", [kw.InsChannel, OwnAppend])
def test_loops_opened_are_counted_whatever_appends_them(cls):
    ch = cls()
    variables(ch, 14)
    ch.ins_loop(2).ins_loop(2)
    with pytest.raises(RuntimeError) as err:
        ch.ins_loop(2)
    assert str(err.value) == LOOP.format(14, 2)
