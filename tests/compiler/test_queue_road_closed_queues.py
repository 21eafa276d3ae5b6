"""Held blocks of an ended queue, loop counts, clear() that fails part way, and refusals that name
what was called: the queue road refuses at the call what would never run."""
from decimal import Decimal

import numpy as np
import pytest

from zyvdriver.compiler import kor_wave as kw
from zyvdriver.compiler.qcmd_asm import Assembler

US = 1e-6
ENDED = "The queue has ended: {} cannot be added after its end (its end() or the one that compile() appended); " \
        "clear() starts it again"
DROPPED = "The block belongs to a queue that clear() emptied: {} cannot be added to it (it is no longer in the " \
          "queue, so nothing added to it would run)"
CLEAR_ENDED = "The block's queue has ended: the block cannot be cleared after its queue's end (that would change " \
              "the ended queue's program); the channel's own clear() starts the queue again"
COMPILE_ENDED = "The block's queue has ended: compile() of the block is refused (it would add a closing wait and " \
                "end to the block after its queue's end); the channel's clear() starts the queue again"
COMPILE_DROPPED = "The block's queue was emptied by clear(): compile() of the block is refused (the block is no " \
                  "longer in the queue, so the closing wait and end that compile() adds to it would never run)"
EMPTY = "{} of an empty queue: it holds no frame, envelope or command, so there is no program to close with a " \
        "wait and an end"


def channel():
    ch = kw.InsChannel([100e6], [np.full(64, 0.5)])
    ch.ins_variable("a", 0)
    return ch


def plays(ch):
    return [round(x.width / US) for x in ch.compile() if type(x) is kw.QInsPlayZero]


def shape(ch):
    """The compiled list without its tags: class names and widths."""
    return [(type(x).__name__, getattr(x, "width", None)) for x in ch.compile()]


def refused(action, kind, message):
    with pytest.raises(kind) as err:
        action()
    assert type(err.value) is kind and str(err.value) == message


# ---------------------------------------------------------------- an ended queue's program does not change
def if_block(ch):
    return ch.ins_if("a==1")


def else_block(ch):
    ch.ins_if("a==1")
    return ch.ins_else()


def nested_loop(ch):
    return ch.ins_loop(2).ins_loop(3)


# a block held by the user, and how its queue ended
CLEARED_BLOCKS = {
    "if, end": (if_block, lambda ch: ch.end()),
    "else, compile": (else_block, lambda ch: ch.compile()),
    "loop in a loop, end": (nested_loop, lambda ch: ch.end()),
    "if, an end handed to _append_ins": (if_block, lambda ch: ch._append_ins(kw.QInsEnd(tag="e"))),
}


@pytest.mark.parametrize("case", CLEARED_BLOCKS)
def test_a_held_block_of_an_ended_queue_refuses_clear(case):
    make, end = CLEARED_BLOCKS[case]
    ch = channel()
    blk = make(ch)
    blk.play_zero(1 * US)
    end(ch)
    compiled = shape(ch)
    refused(blk.clear, RuntimeError, CLEAR_ENDED)
    assert plays(ch) == [1] and shape(ch) == compiled
    ch.clear()  # the channel's own clear() starts it again; the block it dropped may be emptied
    blk.clear()
    assert blk.i_set == [] and ch.i_set == []


# ---------------------------------------------------------------- loop counts at the call
WHOLE = "The loop count should be a whole number, not {}"
BELOW = "The loop count should be at least 1, not {}"

# a count, and the count it is taken as, or the refusal
COUNTS = [
    (True, WHOLE.format("True")), (np.True_, WHOLE.format("True")), (np.array(False), WHOLE.format("False")),
    ("3", WHOLE.format("'3'")), (np.array("3"), WHOLE.format("'3'")),
    (Decimal("2.5"), WHOLE.format("2.5")), (np.array(2.5), WHOLE.format("2.5")),
    (2.9999999999, WHOLE.format("2.9999999999")), (float("nan"), WHOLE.format("nan")),
    (Decimal("NaN"), WHOLE.format("NaN")), (Decimal("Infinity"), WHOLE.format("Infinity")),
    (0.5, BELOW.format("0.5")), (Decimal("0"), BELOW.format("0")), (np.array(0.0), BELOW.format("0.0")),
    (float("-inf"), BELOW.format("-inf")),
    (Decimal("3"), 3), (Decimal("3.000"), 3), (np.array(3.0), 3), (np.array(3), 3), (np.array(2, dtype=np.uint8), 2),
    (3.0, 3), (4, 4),
]


def refused_at_the_call_and_at_compile(times, message):
    """`times` refused by ins_loop, and by compile() when set on a loop later."""
    ch = channel()
    refused(lambda: ch.ins_loop(times), ValueError, message)
    assert ch.i_set[1:] == []
    loop = ch.ins_loop(2)
    loop.play_zero(1 * US)
    loop.times = times  # changed later: refused when the loop is compiled
    refused(ch.compile, ValueError, message)


@pytest.mark.parametrize("times, taken", COUNTS, ids=repr)
def test_loop_counts_at_the_call_and_at_compile(times, taken):
    if isinstance(taken, str):
        return refused_at_the_call_and_at_compile(times, taken)
    ch = channel()
    loop = ch.ins_loop(times)
    loop.play_zero(1 * US)
    assert type(loop.times) is int and loop.times == taken
    exit_test = next(x for x in ch.compile() if type(x) is kw.QInsJumpWithReg)
    assert type(exit_test.value) is int and exit_test.value == taken
    later = channel()
    later.ins_loop(2).times = times  # the same value set after the call
    assert next(x for x in later.compile() if type(x) is kw.QInsJumpWithReg).value == taken
    asm = Assembler()
    asm.set_chnl_cmdq(3, ch.compile())
    asm.assemble()


# ---------------------------------------------------------------- counts the exit test cannot hold
ABOVE = "The loop count should be at most 4294967295, not {}"


class Count:
    """A count of the user's own: an integer through __index__ only."""

    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n

    def __repr__(self):
        return f"Count({self.n})"


# a count, and the refusal, or the value the exit test's word packs (such counts are taken as given)
PACKED_COUNTS = [
    (None, WHOLE.format("None")), (b"3", WHOLE.format("b'3'")), (3 + 0j, WHOLE.format("(3+0j)")),
    (np.complex128(3), WHOLE.format("(3+0j)")), (np.array([3]), WHOLE.format("array([3])")),
    (np.array([[3]]), WHOLE.format("array([[3]])")), ([3], WHOLE.format("[3]")),
    (np.array(None, dtype=object), WHOLE.format("None")),
    (2**32 + 3, ABOVE.format(2**32 + 3)), (2**32, ABOVE.format(2**32)), (np.uint64(2**32), ABOVE.format(2**32)),
    (np.array(2**40), ABOVE.format(2**40)), (4294967296.0, ABOVE.format("4294967296.0")),
    (Decimal("1e12"), ABOVE.format("1E+12")), (Count(2**32), ABOVE.format("Count(4294967296)")), (-2**70, BELOW.format(-2**70)),
    (2**32 - 1, 2**32 - 1), (np.uint32(2**32 - 1), 2**32 - 1), (np.int64(3), 3), (Count(5), 5),
    (4294967295.0, 2**32 - 1), (np.array(2**32 - 1), 2**32 - 1),
]


@pytest.mark.parametrize("times, packed", PACKED_COUNTS, ids=repr)
def test_counts_the_exit_test_cannot_hold_are_refused_at_the_call(times, packed):
    if isinstance(packed, str):
        return refused_at_the_call_and_at_compile(times, packed)
    ch = channel()
    ch.ins_loop(times).play_zero(1 * US)
    asm = Assembler()
    asm.set_chnl_cmdq(3, ch.compile())
    asm.assemble()
    exit_test = next(x for x in asm.drive_cmdq[3] if type(x) is kw.QInsJumpWithReg)
    assert int.from_bytes(bytes(exit_test)[2:6], "little") == packed


# ---------------------------------------------------------------- clear() that fails part way
class Exploding(list):
    """An item list whose walk fails after its first item."""

    def __iter__(self):
        yield from self[:1]
        raise KeyError("walk")


def failing_second_block(ch):
    first = ch.ins_if("a==1")
    second = ch.ins_loop(2)
    second.play_zero(1 * US)
    second.i_set = Exploding(second.i_set)
    return [first, second]


def failing_nested_block(ch):
    outer = ch.ins_loop(2)
    inner = outer.ins_if("a==1")
    inner.play_zero(1 * US)
    inner.play_zero(2 * US)
    inner.i_set = Exploding(inner.i_set)
    return [outer, inner]


@pytest.mark.parametrize("make", [failing_second_block, failing_nested_block])
def test_a_clear_that_fails_part_way_drops_no_block(make):
    ch = channel()
    blocks = make(ch)
    items = list(ch.i_set)
    with pytest.raises(KeyError, match="walk"):
        ch.clear()
    assert ch.i_set == items
    for blk in blocks:
        blk.wait()  # still in the queue: taken


# ---------------------------------------------------------------- refusals that name what was called
def compile_dropped_block():
    ch = channel()
    blk = ch.ins_if("a==1")
    blk.play_zero(1 * US)
    ch.clear()
    blk.compile()


def compile_held_block_of_ended_queue():
    ch = channel()
    blk = ch.ins_loop(2)
    ch.end()
    blk.compile()


def else_after(ending):
    ch = channel()
    ch.ins_if("a==1")
    getattr(ch, ending)()
    ch.ins_else()


def cleared(ch):
    ch.play_zero(1 * US)
    ch.compile()
    ch.clear()
    return ch


def empty_else(how):
    """An else block with nothing in it, held after its queue ended or was cleared."""
    ch = channel()
    ch.ins_if("a==1").play_zero(1 * US)
    els = ch.ins_else()
    getattr(ch, how)()
    return els


def dropped_loop_of_a_full_channel():
    """A loop that clear() dropped with its outer loop; the channel's registers are all taken since."""
    ch = kw.InsChannel()
    outer = ch.ins_loop(2)
    inner = outer.ins_loop(3)
    inner.play_zero(1 * US)
    outer.clear()
    for i in range(15):
        ch.ins_variable(f"v{i}", 0)
    return inner


MESSAGES = {
    "compile of a dropped block": (compile_dropped_block, RuntimeError, COMPILE_DROPPED),
    "compile of a held block": (compile_held_block_of_ended_queue, RuntimeError, COMPILE_ENDED),
    "compile of an empty else after end": (lambda: empty_else("end").compile(), RuntimeError, COMPILE_ENDED),
    "lookup of an empty else after clear": (lambda: empty_else("clear").lookup(), RuntimeError,
                                            COMPILE_DROPPED.replace("compile()", "lookup()", 1)),
    "lookup of a dropped loop, the registers taken since": (lambda: dropped_loop_of_a_full_channel().lookup(),
                                                            RuntimeError,
                                                            COMPILE_DROPPED.replace("compile()", "lookup()", 1)),
    "compile of a new channel": (lambda: kw.InsChannel().compile(), IndexError, EMPTY.format("compile()")),
    "lookup of a cleared channel": (lambda: cleared(kw.InsChannel()).lookup(), IndexError, EMPTY.format("lookup()")),
    "ins_else after end": (lambda: else_after("end"), RuntimeError, ENDED.format("ins_else")),
    "ins_else after compile": (lambda: else_after("compile"), RuntimeError, ENDED.format("ins_else")),
    "set_chnl_cmdq of a tuple": (lambda: Assembler().set_chnl_cmdq(3, tuple(channel().compile())), TypeError,
                                 "Assembler.set_chnl_cmdq() argument 'cmdq' must be list, not tuple"),
    "set_chnl_cmdq of a generator": (lambda: Assembler().set_chnl_cmdq(3, (c for c in channel().compile())),
                                     TypeError, "Assembler.set_chnl_cmdq() argument 'cmdq' must be list, not generator"),
}


@pytest.mark.parametrize("case", MESSAGES)
def test_refusals_name_what_was_called(case):
    refused(*MESSAGES[case])


# a block held by the user, how its queue closed, the call made on the block, and its refusal
CLOSED_BLOCK_CALLS = {
    "if, end: compile": (if_block, "end", "compile", COMPILE_ENDED),
    "loop in a loop, compile: compile": (nested_loop, "compile", "compile", COMPILE_ENDED),
    "else, end: clear": (else_block, "end", "clear", CLEAR_ENDED),
    "loop in a loop, compile: clear": (nested_loop, "compile", "clear", CLEAR_ENDED),
    "if, clear: compile": (if_block, "clear", "compile", COMPILE_DROPPED),
    "loop in a loop, clear: compile": (nested_loop, "clear", "compile", COMPILE_DROPPED),
    "if, end: lookup": (if_block, "end", "lookup", COMPILE_ENDED.replace("compile()", "lookup()", 1)),
    "else, compile: lookup": (else_block, "compile", "lookup", COMPILE_ENDED.replace("compile()", "lookup()", 1)),
    "loop in a loop, clear: lookup": (nested_loop, "clear", "lookup", COMPILE_DROPPED.replace("compile()", "lookup()", 1)),
}


@pytest.mark.parametrize("case", CLOSED_BLOCK_CALLS)
def test_compile_and_clear_of_a_closed_block_say_what_is_refused(case):
    make, close, call, message = CLOSED_BLOCK_CALLS[case]
    ch = channel()
    blk = make(ch)
    blk.play_zero(1 * US)
    getattr(ch, close)()
    items, compiled = list(blk.i_set), shape(ch)
    refused(getattr(blk, call), RuntimeError, message)
    assert blk.i_set == items and shape(ch) == compiled


def test_a_refused_hand_over_changes_nothing():
    asm = Assembler()
    before = asm.raw_cmdq[3]
    with pytest.raises(TypeError):
        asm.set_chnl_cmdq(3, tuple(channel().compile()))
    assert asm.raw_cmdq[3] is before


# ---------------------------------------------------------------- blocks that took commands before the end
def ended_by(how, ch):
    if how == "end":
        ch.end()
    elif how == "compile":
        ch.compile()
    elif how == "_append_ins":
        ch._append_ins(kw.QInsEnd(tag="e"))
    elif how == "i_set.append":  # an end put in the items directly closes them too
        ch.i_set.append(kw.QInsEnd(tag="e"))
    elif how == "i_set replaced":
        ch.i_set = ch.i_set + [kw.QInsEnd(tag="e")]
    else:  # the end of a second channel does not close the first one's blocks
        other = channel()
        other.end()


@pytest.mark.parametrize("how, closed", [("end", True), ("compile", True), ("_append_ins", True),
                                         ("i_set.append", True), ("i_set replaced", True),
                                         ("another channel's end", False)])
def test_a_block_that_took_commands_refuses_them_once_its_channel_ends(how, closed):
    ch = channel()
    blocks = [ch.ins_if("a==1"), ch.ins_loop(2)]
    for blk in blocks:
        blk.play_zero(1 * US)
        blk.wait()
    ended_by(how, ch)
    for blk in blocks:
        if closed:
            refused(lambda: blk.play_zero(2 * US), RuntimeError, ENDED.format("play_zero"))
        else:
            blk.play_zero(2 * US)
    if closed:
        ch.clear()
        for blk in blocks:
            refused(lambda: blk.wait(), RuntimeError, DROPPED.format("wait"))
