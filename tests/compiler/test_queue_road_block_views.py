"""A look at a block while its queue is open: end() of the block is refused, and its compile() and
lookup() show its commands; none of them changes the program that the channel compiles."""
import json

import numpy as np
import pytest

from zyvdriver.compiler import kor_wave as kw
from zyvdriver.compiler.qcmd_asm import Assembler

from kw_support import blocks_of

US = 1e-6
BLOCK_END = "end() of a block is refused: the block closes where its with statement ends, or at the next command " \
            "to its queue, and an end in it would stop the whole program inside the block; the channel's end() or " \
            "compile() ends the program"


class OwnLoop(kw.InsLoop):
    """A loop block of the user's own class."""

    def end(self):
        return super().end()


def channel():
    ch = kw.InsChannel([100e6], [np.full(64, 0.5)])
    ch.ins_variable("a", 1)
    return ch


def if_block(ch):
    blk = ch.ins_if("a==1")
    blk.play_zero(1 * US)
    return blk


def else_block(ch):
    ch.ins_if("a==1").play_zero(3 * US)
    els = ch.ins_else()
    els.play_zero(1 * US)
    return els


def loop_block(ch):
    loop = ch.ins_loop(3)
    loop.play_zero(1 * US)
    return loop


def if_in_a_loop(ch):
    inner = ch.ins_loop(2).ins_if("a==1")
    inner.play_zero(1 * US)
    return inner


def own_loop(ch):
    kw.InsLoop = OwnLoop  # ins_loop makes blocks of the class the module names InsLoop
    return loop_block(ch)


LOOP = "Mov PlayZero Mov Wait JumpWithReg Wait Wait Jump Wait Wait"
IF = "Wait JumpWithReg Wait Wait Wait Wait Wait Wait Jump Wait Wait PlayZero Placeholder"

# a block, and the kinds of the commands that its compile() and lookup() show
BLOCKS = {
    "if": (if_block, IF),
    "else": (else_block, "PlayZero"),
    "loop": (loop_block, LOOP),
    "if in a loop": (if_in_a_loop, IF),
    "loop of the user's own class": (own_loop, LOOP),
}


def kinds(texts):
    return " ".join(t.split("(")[0].removeprefix("QIns") for t in texts)


def shape(cmds):
    """A compiled list without its tags: kinds, fields, and the positions that jumps aim at."""
    at = {x.tag: i for i, x in enumerate(cmds)}
    return [(type(x).__name__, getattr(x, "width", None), getattr(x, "reg", None), getattr(x, "value", None),
             at.get(getattr(x, "target", None))) for x in cmds]


def program(make, look=None):
    """The channel's compiled list: the block, a look at it, then further commands to the channel
    (a variable among them, so that a register the look took would show)."""
    ch = channel()
    blk = make(ch)
    if look:
        look(ch, blk)
    ch.ins_variable("b", 1)
    ch.play_zero(2 * US)
    return ch.compile()


@pytest.mark.parametrize("call", ["end", "compile", "lookup"])
@pytest.mark.parametrize("block", BLOCKS)
def test_a_look_at_a_block_leaves_the_channels_program_as_written(block, call, capsys, monkeypatch):
    monkeypatch.setattr(kw, "InsLoop", kw.InsLoop)  # own_loop rebinds it; put back after the test
    make, shown = BLOCKS[block]

    def look(ch, blk):
        before = (list(blk.i_set), blk.last_ins, list(ch.i_set), ch.last_ins, dict(ch.symbol_set), ch.symbol_idx)
        if call == "end":
            with pytest.raises(RuntimeError) as err:
                blk.end()
            assert type(err.value) is RuntimeError and str(err.value) == BLOCK_END
        elif call == "compile":
            assert kinds(str(x) for x in blk.compile()) == shown
        else:
            assert blk.lookup() is None
            assert kinds(json.loads(capsys.readouterr().out)) == shown
        assert (list(blk.i_set), blk.last_ins, list(ch.i_set), ch.last_ins, dict(ch.symbol_set),
                ch.symbol_idx) == before

    compiled = program(make, look)
    assert shape(compiled) == shape(program(make))
    assert [type(x).__name__ for x in compiled].count("QInsEnd") == 1 and type(compiled[-1]) is kw.QInsEnd


def test_a_look_that_fails_gives_the_channel_its_registers_back():
    ch = channel()
    for i in range(14):
        ch.ins_variable(f"v{i}", 0)
    loop = loop_block(ch)
    ch._map_var("v14")  # the counter's register taken by a road that ins_loop does not see
    table = ch.symbol_set
    with pytest.raises(RuntimeError, match=r"^compile\(\) cannot give the loop ins_loop\(3\) a register"):
        loop.compile()  # the counter would take a seventeenth register
    assert ch.symbol_set is table and len(table) == 16 and ch.symbol_idx == 15
    ch.clear()  # a block it dropped refuses end() as it refuses every command
    with pytest.raises(RuntimeError, match=r"^The block belongs to a queue that clear\(\) emptied: end cannot"):
        loop.end()


# ---------------------------------------------------------------- loop counters in a view
def loops_after_others(ch):
    ch.ins_loop(2).play_zero(1 * US)
    ch.ins_loop(3).play_zero(2 * US)


def nested_loops(ch):
    outer = ch.ins_loop(2)
    outer.ins_loop(3).play_zero(1 * US)
    outer.play_zero(2 * US)
    outer.ins_loop(4).ins_loop(5).play_zero(3 * US)


def loops_in_ifs(ch):
    ch.ins_loop(2).play_zero(1 * US)
    ch.ins_if("a==1").ins_loop(3).play_zero(2 * US)
    ch.ins_else().ins_loop(4).play_zero(3 * US)
    ch.ins_loop(5).ins_if("a==1").ins_loop(6).play_zero(4 * US)


def fields(cmds):
    return [(type(x).__name__, getattr(x, "reg", None), getattr(x, "value", None), getattr(x, "width", None))
            for x in cmds if type(x) is not kw.QInsPlaceholder]


def words(cmds):
    asm = Assembler()
    asm.set_chnl_cmdq(3, cmds)
    return [a[1] for a in asm.assemble()[1:]]


def ifs_without_loops_among_loops(ch):
    ch.ins_loop(2).play_zero(1 * US)
    ch.ins_if("a==1").play_zero(2 * US)
    ch.ins_else().play_zero(3 * US)
    ch.ins_if("a==1").play_zero(4 * US)
    ch.ins_else().ins_loop(3).play_zero(5 * US)
    ch.ins_loop(4).ins_if("a==1").play_zero(6 * US)


class CounterlessLoop(kw.InsLoop):
    """A loop block whose own _compile lays its items out flat, with no counter."""

    def _compile(self):
        return kw.InstructionQ._compile(self)


def counterless_loop_before_a_loop(ch):
    made = kw.InsLoop
    kw.InsLoop = CounterlessLoop  # ins_loop makes blocks of the class the module names InsLoop
    try:
        ch.ins_loop(2).play_zero(1 * US)
    finally:
        kw.InsLoop = made
    ch.ins_loop(3).play_zero(2 * US)


@pytest.mark.parametrize("make", [loops_after_others, nested_loops, loops_in_ifs, ifs_without_loops_among_loops,
                                  counterless_loop_before_a_loop])
def test_a_blocks_view_shows_the_counters_that_the_channels_compile_gives(make):
    ch = channel()
    make(ch)
    views = [fields(blk.compile()) for blk in blocks_of(ch)]
    compiled = ch.compile()
    whole = fields(compiled)
    for view in views:  # each view is where the channel's compile() puts the block, registers included
        assert any(whole[i:i + len(view)] == view for i in range(len(whole)))
    plain = channel()
    make(plain)
    plain = plain.compile()
    assert shape(compiled) == shape(plain)
    assert all((a == b).all() for a, b in zip(words(compiled), words(plain)))


# ---------------------------------------------------------------- a view is not a program
VIEW_HANDED_OVER = "Assembler.set_chnl_cmdq() argument 'cmdq' holds a QInsPlaceholder at item {}: a placeholder " \
                   "marks an if block's exit, which the channel's compile() resolves and drops, so a list that " \
                   "holds one (an if block's view) is no program; the channel's compile() gives the list to hand over"


def placeholder_inside(ch):
    cmds = ch.compile()
    return cmds[:3] + [kw.QInsPlaceholder(tag="p")] + cmds[3:]


# a list to hand over, and the position of the placeholder it holds (None: taken)
HANDED_OVER = {
    "an if block's view": (lambda ch: if_block(ch).compile(), 12),
    "an if in a loop's view": (lambda ch: if_in_a_loop(ch).compile(), 12),
    "a placeholder inside a channel's list": (placeholder_inside, 3),
    "the channel's list": (lambda ch: (if_block(ch), ch.ins_loop(2).ins_if("a==1"), ch.compile())[-1], None),
}


@pytest.mark.parametrize("case", HANDED_OVER)
def test_set_chnl_cmdq_refuses_a_blocks_view(case):
    make, at = HANDED_OVER[case]
    cmds = make(channel())
    asm = Assembler()
    before = asm.raw_cmdq[3]
    if at is None:
        asm.set_chnl_cmdq(3, cmds)
        return
    with pytest.raises(ValueError) as err:
        asm.set_chnl_cmdq(3, cmds)
    assert str(err.value) == VIEW_HANDED_OVER.format(at) and asm.raw_cmdq[3] is before
