"""A kernel compiled to sequencer program text and assembled to instruction words.

    python examples/kernel.py
"""
import numpy as np

from zyvdriver.compiler.assembler import Abi
from zyvdriver.korwave import _functions as kv
from zyvdriver.korwave._pipeline import pipeline
from zyvdriver.korwave.kernel import kernel


@kernel
def rabi(amp: "float" = 0.5, repeats: "int" = 3):
    drive: kv.Frame = kv.frame(100e6, 0.0, 1)
    pulse: kv.Envelope = kv.envelope(np.hanning(64))
    result: kv.Reg = 0
    i: kv.Var = 0
    while True:
        kv.wait_trig()
        for i in np.arange(repeats):
            kv.play(drive, pulse, amp)
            kv.wait(100e-9)
        result = kv.capture([1], 64e-9)
        kv.wait(200e-9)
        if result == 1:
            kv.play(drive, pulse, amp)
            kv.wait(100e-9)


if __name__ == "__main__":
    k = rabi(0.25)                       # a parsed kernel: its IR list is k.instruction_list
    envelope, program = pipeline(k)      # the default rules, checkers, optimisers and translator
    print(program)
    words = Abi.compile(program)         # 8 bytes per instruction word, header first
    print(len(words) // 8, "words:", words[:32].hex(), "...")
