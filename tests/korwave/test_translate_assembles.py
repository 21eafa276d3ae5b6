"""Translated programs assemble, and every jump's target word is the instruction the IR meant.

The lists are built as the ordering and timing rules leave them: instructions of unfixed
duration own the instructions after them in `ir_sub`, with their padding behind them at
top level."""
import re

import numpy as np
import pytest

import zyvdriver.korwave._ir as ir
from zyvdriver.compiler.assembler import Abi
from zyvdriver.korwave._translate import NormalTranslator, PlayDDRTranslator

from ir_build import delay, nops

HEADER_WORDS = len(Abi.compile("")) // 8


def mov(reg, value):
    return ir.IRMov(reg, value)


class Program:
    """The translated text, its words, and the word address of every line."""

    def __init__(self, lst, kernel, cls=NormalTranslator):
        _, self.text = cls().translate_ir(lst, kernel=kernel, **kernel.compile_params)
        self.words = Abi.compile(self.text)
        self.lines = [ln[:ln.index("# seq idx tag ")].rstrip() for ln in self.text.split("\n")]
        assert [ln.rsplit(" ", 1)[1] for ln in self.text.split("\n")] == [str(i) for i in range(len(self.lines))]
        self.address = []
        at = HEADER_WORDS
        for text in self.lines:  # each line on its own, jump targets made harmless
            self.address.append(at)
            at += (len(Abi.compile(re.sub(r"\$-?\d+", "$0", text))) // 8) - HEADER_WORDS
        assert at * 8 == len(self.words)

    def line_of(self, text):
        (idx,) = [i for i, t in enumerate(self.lines) if t == text]
        return idx

    def target_word(self, line):
        word = self.words[self.address[line] * 8:self.address[line] * 8 + 8]
        return int.from_bytes(word[4:6], "little")

    def assert_jump(self, jump_line, meant_line):
        assert self.target_word(jump_line) == self.address[meant_line]


def if_else(kernel):
    """if (register 1 == 1): A; else: B; then C; and a closing jump back to the start."""
    start = mov(0, 5)
    cond = ir.IRJumpConditional(1, 1, 2)
    inside = ir.IRJumpInside()
    else_mark = ir.IRTimingPlaceholder()
    else_mark.tag = cond.tag
    end_mark = ir.IRTimingPlaceholder()
    end_mark.tag = inside.tag
    cond.ir_sub = [mov(1, 11), ir.IRFrameRst(), delay(10), nops(1)[0], inside]
    else_mark.ir_sub = [mov(2, 22), ir.IRWait(4e-9)]
    end_mark.ir_sub = [mov(3, 33)]
    back = ir.IRJumpImmNormal(start, kernel=kernel)
    return [start, cond] + nops(2) + [else_mark, delay(9)] + nops(3) + [end_mark, ir.IRNop(), back]


def test_if_else_branches(fake_kernel):
    p = Program(if_else(fake_kernel), fake_kernel)
    cond, inside, back = [i for i, t in enumerate(p.lines) if t.startswith(("beqi ", "jali "))]
    # the else branch starts where its placeholder stood: right after the if body's closing jump
    p.assert_jump(cond, inside + 1)
    # the closing jump of the if body lands after the else body
    p.assert_jump(inside, p.line_of("movi %A2 22") + 1)
    p.assert_jump(back, p.line_of("movi %A0 5"))


def test_loop_over_two_word_instructions(fake_kernel):
    frame = ir.IRFrame(1e8, 0.25, 1)
    body = mov(4, 44)
    loop = ir.IRNativeLoop(3, body, kernel=fake_kernel)
    lst = [frame, ir.IRNop(), ir.IRFrame(2e8, 0, 2), body, delay(20), ir.IRFrameRst(), loop, ir.IRNop()]
    p = Program(lst, fake_kernel)
    assert p.address[p.line_of("movi %A4 44")] == HEADER_WORDS + 5  # two frame settings of two words each
    p.assert_jump(p.line_of("lopi 3 $3"), p.line_of("movi %A4 44"))


def test_trigger_wait_with_waits_inside(fake_kernel):
    # waits of every kind inside a trigger wait take no line, so the jumps behind them stay on target
    target = mov(6, 66)
    wtg = ir.IRWaitTrig()
    wtg.ir_sub = [ir.IRWaitPoints(64), mov(5, 55), ir.IRWait(40e-9), ir.IRWaitPoints(32), delay(6), ir.IRNop(),
                  target, ir.IRJumpImmNormal(target, kernel=fake_kernel)]
    timing = ir.IRJumpImmTiming(target, kernel=fake_kernel)
    timing.ir_sub = [mov(7, 77), ir.IRJumpImmNormal(wtg, kernel=fake_kernel)]
    lst = [mov(1, 1), wtg] + nops(7) + [timing, delay(30)] + nops(3)
    p = Program(lst, fake_kernel)
    assert p.lines[:4] == ["movi %A1 1", "wtg", "witi 8", "nop"]
    jumps = [i for i, t in enumerate(p.lines) if t.startswith("jali $")]
    assert len(jumps) == 3
    for j in jumps[:2]:
        p.assert_jump(j, p.line_of("movi %A6 66"))
    p.assert_jump(jumps[2], p.line_of("wtg"))


def test_external_memory_program(fake_kernel):
    wave = ir.IRArbWaveform("w", np.zeros(4096))
    play = ir.IRPlayDDRImm(wave, kernel=fake_kernel)
    wtg = ir.IRWaitTrig()
    wtg.ir_sub = [play, ir.IRWaitDDR(), ir.IRNop(), ir.IRNop(), ir.IRNop(), ir.IRJumpImmNormal(wtg, kernel=fake_kernel)]
    lst = [wave, wtg, ir.IRNop()]
    p = Program(lst, fake_kernel, PlayDDRTranslator)
    assert p.lines[:4] == ["wtg", "nop", "nop", "plyiddr 0, 8192, 1, 0, 0, 0, 0"]
    p.assert_jump(len(p.lines) - 1, 0)


@pytest.mark.parametrize("runs", [1, 2])
def test_retranslation_gives_the_same_words(fake_kernel, runs):
    lst = if_else(fake_kernel)
    first = Program(lst, fake_kernel)
    for _ in range(runs):
        again = Program(lst, fake_kernel)
    assert again.words == first.words and again.lines == first.lines
