"""The instruction-queue road: a drive channel built from frames, envelopes, an if/else block and
a loop, compiled to Q-commands and linked by the Q-command assembler into drive and probe words.

    python examples/queue.py
"""
import numpy as np

from zyvdriver.compiler import kor_wave as kw
from zyvdriver.compiler.qcmd_asm import Assembler


def build_channel():
    ch = kw.InsChannel([100e6], [np.full(64, 0.5)])  # frame 0: 100 MHz; envelope 0: 64 samples
    drive, pulse = ch.f_set[0], ch.e_set[0]
    ch.ins_variable("n", 0)                   # a variable: register, set to 0
    ch.wait_for_trigger()
    with ch.ins_if("n==1") as yes:            # taken when register n holds 1
        yes.play_wave(drive * pulse, 0.5)     # frame * envelope is a Signal
    with ch.ins_else() as no:
        no.play_zero(1e-6)
    with ch.ins_loop(3) as loop:              # the body three times
        loop.play_wave(drive * pulse)
        loop.ins_if("FREQ_0==1").ins_add("n", 1)   # a readout judge result
    ch.capture(1e-6)
    ch.end()
    return ch


def main():
    ch = build_channel()
    commands = ch.compile()                   # the channel's Q-command list
    print(f"{len(commands)} Q-commands, the first: {type(commands[0]).__name__}")
    asm = Assembler()                         # default layout: probe 1 <- drive 3..8, probe 2 <- drive 11..16
    asm.set_chnl_cmdq(3, commands)            # drive channel 3, under probe channel 1
    envelopes, drive_words, probe_words = asm.assemble()
    image, program, probe = envelopes[1][0], drive_words[1][0], probe_words[1]
    used = int(np.flatnonzero(program.reshape(-1, 8).any(axis=1))[-1]) + 1
    print(f"envelope image of drive channel 3: {image.dtype}, {image.size} samples")
    print(f"drive program of drive channel 3: {program.dtype}, {used} commands of 8 words (32 bytes),"
          " the all-zero waits left out:")
    for i, row in enumerate(program.reshape(-1, 8)[:used]):
        if row.any():
            print(f"  {i:2d}: " + " ".join(f"{w:08x}" for w in row[:3]) + " ...")
    print(f"probe program of probe channel 1: {probe.dtype}, {probe.size // 4} words of 4 (16 bytes)")
    print(f"captures: {asm.probe_count(1)}, trigger waits: {asm.trigger_count(1)}")


if __name__ == "__main__":
    main()
