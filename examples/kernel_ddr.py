"""A kernel that plays waveforms from external memory: the external-memory rule and translator
are chosen through the kernel's `pass_params`, and `pipeline` returns the waveform names with the
program text.

    python examples/kernel_ddr.py
"""
import numpy as np

from zyvdriver.compiler.assembler import Abi
from zyvdriver.korwave import _functions as kv
from zyvdriver.korwave._pipeline import pipeline
from zyvdriver.korwave._rules import PlayDDRRule
from zyvdriver.korwave._translate import PlayDDRTranslator
from zyvdriver.korwave.kernel import kernel


@kernel
def two_waves(gap: "float" = 1e-6):
    ramp: kv.ArbWave = kv.arb_wave("ramp", np.linspace(0.0, 1.0, 6400))
    sine: kv.ArbWave = kv.arb_wave("sine", np.sin(np.linspace(0.0, 20.0, 3200)))
    kv.wait_trig()
    kv.play_ddr(ramp)
    kv.wait(gap)
    kv.play_ddr(sine)


def main():
    k = two_waves(2e-6)
    rules = k.pass_params["rules"]
    rules.insert(len(rules) - 1, PlayDDRRule)       # before the closing jump rule
    k.pass_params["translate"] = PlayDDRTranslator
    names, program = pipeline(k)
    print("waveforms in external memory:", names)
    lines = [line.split("#")[0].strip() for line in program.split("\n")]
    print("program (no-ops left out):")
    for i, line in enumerate(lines):
        if line and line != "nop":
            print(f"  {i:2d}: {line}")
    print(len(Abi.compile(program)) // 8, "instruction words")


if __name__ == "__main__":
    main()
