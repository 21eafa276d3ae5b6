"""Assemble a short sequencer program and print its 64-bit instruction words.

    pip install . && python examples/assemble.py
"""
from zyvdriver.compiler.assembler import Abi, AsmSyntaxError

PROGRAM = """\
# play a pulse ten times, waiting between the plays
# (a comment is a line of its own: after an instruction, words are surplus operands)
    movi %A1, 10
# frame 0 (the mask 0b1: bit n sets frame n) at 100 MHz, phase 0: the frequency
# word counts steps of 8e9 / 2**32 Hz, the phase word 2**27 steps to a turn
    fmsi 0b1, 53687091, 0
.loop
# play on frame 0 (an index): the envelope at block 0x40, 16 blocks of 32 samples,
# full amplitude (32767 steps), bias 0, no frequency or phase of its own
    plyi 0, 0x40, 16, 0x7fff, 0, 0, 0
    witi 250
# back to .loop, ten times
    lopi 10, .loop
    cap 1, 0b0011
    stop
"""


def main():
    words = Abi.compile(PROGRAM)
    print(f"{len(words) // 8} words (the first three are the header):")
    for address in range(0, len(words), 8):
        word = int.from_bytes(words[address:address + 8], "little")
        print(f"  {address // 8:3d}: {word:016x}")
    labels = {k: v for k, v in Abi.jump_symbol.items() if not k.startswith("$")}
    print("labels:", labels)
    try:
        Abi.compile("movi %A9, 1")
    except AsmSyntaxError as error:
        print("a bad line is reported with its line number:")
        print("  " + str(error).replace("\n", "\n  "))


if __name__ == "__main__":
    main()
