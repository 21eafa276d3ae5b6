"""End to end: a channel with frames, envelopes, nested if/else and loops, compiled and
handed to the Q-command assembler, whose drive words are checked."""
import random
import struct

import numpy as np
import pytest

from zyvdriver.compiler import kor_wave as kw
from zyvdriver.compiler import qcmd_asm


def word(*fields):
    values = list(fields) + [0] * (9 - len(fields))
    return struct.pack("<BBIIHHHII8x", *values)


W = word()  # QInsWait


def drive_bytes(asm, probe_ch=1, row=0):
    _, drive, _ = asm.assemble()
    return drive[probe_ch][row].tobytes()


def build_channel(end=True):
    ch = kw.InsChannel([100e6], [np.full(64, 0.5)])
    f, e = ch.f_set[0], ch.e_set[0]
    ch.ins_variable("n", 0)
    ch.wait_for_trigger()
    blk = ch.ins_if("n==1")
    blk.play_wave(f * e, 0.5)
    ch.ins_else().play_zero(1e-6)
    with ch.ins_loop(2) as lp:
        lp.play_wave(e * f)
        lp.ins_if("FREQ_0==1").ins_add("n", 1)
    ch.capture(1e-6)
    if end:
        ch.end()
    return ch


EXPECTED = [
    word(17, 0, 0x03333333),  # 0 frame definition, 100 MHz
    word(56, 0, 0),  # 1 n = 0
    word(244),  # 2 trigger wait
    W, word(40, 0, 1, 14), W, W,  # 3-6 if n == 1 -> 14
    word(68, 0, 0, 250), W, W,  # 7-9 else group: idle 1 us, two waits
    W, word(24, 0, 0, 15), W, W,  # 10-13 exit jump -> 15
    word(4, 0, 0, 2, 16384),  # 14 if group: play at 0.5
    word(56, 1, 0),  # 15 loop counter = 0
    word(4, 0, 0, 2, 32768),  # 16 loop body: play at 1.0
    W, word(40, 16, (1 << 16) | 1, 28), W, W,  # 17-20 if FREQ_0 == 1 -> 28
    W, W, W,  # 21-23 empty else group
    W, word(24, 0, 0, 29), W, W,  # 24-27 exit jump -> 29
    word(72, 0, 1),  # 28 n += 1
    word(72, 1, 1),  # 29 counter += 1
    W, word(40, 1, 2, 35), W, W,  # 30-33 exit test -> 35
    word(24, 0, 0, 16),  # 34 jump back to the body
    W, W,  # 35-36
    word(68, 0, 0, 248),  # 37 the capture's idle play: 62 steps of 16 ns
    W, word(248),  # 38-39 wait, end
]


def test_channel_program_assembles_to_the_expected_words():
    ch = build_channel()
    cmdq = ch.compile()
    asm = qcmd_asm.Assembler()
    asm.set_chnl_cmdq(3, cmdq)
    raw = drive_bytes(asm)
    assert raw[: 32 * len(EXPECTED)] == b"".join(EXPECTED)
    assert raw[32 * len(EXPECTED):] == bytes(len(raw) - 32 * len(EXPECTED))

    envelopes, _, probe = asm.assemble()
    image = envelopes[1][0]
    assert image[:4].tolist() == [2, 0, 0, 4096] and (image[16:80] == 8191).all() and not image[80:].any()
    assert asm.probe_count(1) == 1 and asm.trigger_count(1) == 1
    assert probe[1].size > 0


def test_compiled_twice_both_lists_link():
    ch = build_channel(end=False)
    outer = ch.ins_if("n==0")
    outer.ins_if("FREQ_1==0").play_zero(8e-9)  # the if body starts with a block
    ch.end()
    first = ch.compile()
    second = ch.compile()
    asm = qcmd_asm.Assembler()
    asm.set_chnl_cmdq(3, first)
    words_first = drive_bytes(asm)
    asm.set_chnl_cmdq(4, second)
    assert drive_bytes(asm, row=1) == words_first


def jump_targets_resolve(cmdq, asm, ch_id=3):
    drive = asm.drive_cmdq[ch_id]
    positions = {c.tag: i for i, c in enumerate(drive)}
    for c in drive:
        if hasattr(c, "target"):
            assert c.ins_idx == positions[c.target]


def test_random_programs_link(seed=7):
    rng = random.Random(seed)
    ch = kw.InsChannel([5e6, 6e6], [np.linspace(0, 1, 32 * k) for k in (1, 2, 3)])
    signals = [f * e for f in ch.f_set.values() for e in ch.e_set.values()]
    ch.ins_variable("v", 0)
    loops = [0]  # every loop holds a counter register: at most 15 beside v

    def fill(q, depth):
        for _ in range(rng.randint(0, 5)):
            r = rng.random()
            if r < 0.4:
                q.play_wave(rng.choice(signals), 0.5)
            elif r < 0.55:
                q.play_zero(4e-9 * rng.randint(1, 9))
            elif r < 0.65:
                q.inc_phase(ch.f_set[0], 0.25)
            elif r < 0.8 and depth < 3:
                fill(q.ins_if(rng.choice(["v==1", "FREQ_2==0"])), depth + 1)
                if rng.random() < 0.6:
                    # an if block's attribute ins_else (its own else block) hides the method
                    fill(kw.InsChannel.ins_else(q), depth + 1)
            elif depth < 2 and loops[0] < 15:
                loops[0] += 1
                fill(q.ins_loop(rng.randint(1, 4)), depth + 1)
            else:
                q.wait()

    for _ in range(20):
        ch.wait_for_trigger()
        fill(ch, 0)
        if rng.random() < 0.5:
            ch.capture(1e-6)
    cmdq = ch.compile()
    assert not any(isinstance(c, kw.QInsPlaceholder) for c in cmdq)
    asm = qcmd_asm.Assembler()
    asm.set_chnl_cmdq(3, cmdq)
    jump_targets_resolve(cmdq, asm)
    raw = drive_bytes(asm)
    n = len(asm.drive_cmdq[3])
    assert len(raw[: 32 * n]) == 32 * n and not any(raw[32 * n:])


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_programs_link_seeds(seed):
    test_random_programs_link(seed)
