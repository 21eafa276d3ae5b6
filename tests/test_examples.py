"""Every script of examples/ runs as a user would run it, exits 0 and prints what it should; the
README's Python samples, run in order as one script, do too."""
import os
import pathlib
import subprocess
import sys

import pytest

import zyvdriver

EXAMPLES = pathlib.Path(__file__).parent.parent / "examples"
EXPECTED = {
    "kernel.py": ["fmsi 0b00000000000000000000000000000010 53687091 0", "wtg", "jali $0", "plyi 1 0 2 8192 0 0 0",
                  "159 words: 00000000010009800000000002000a800000000004000b800000000000000000 ..."],
    "kernel_ddr.py": ["waveforms in external memory: ['ramp', 'sine']",
                      "   3: plyiddr 0, 12800, 1, 0, 1, 0, 0", "   8: plyiddr 12800, 6400, 1, 500, 2, 0, 0",
                      "  13: jali $0", "22 instruction words"],
    "queue.py": ["41 Q-commands, the first: QInsFrame", "envelope image of drive channel 3: int16, 102400 samples",
                 "   0: 33330011 00000333 00000000 ...", "   4: 00010028 000e0000 00000000 ...",
                 "probe program of probe channel 1: int32, 5 words of 4 (16 bytes)",
                 "captures: 1, trigger waits: 1"],
    "assemble.py": ["12 words (the first three are the header):", "    3: 010000010000000a",
                    "    4: 4000000003333333", "    5: c000000100000000",  # fmsi: 100 MHz, the mask of frame 0
                    "labels: {'.loop': 6}", "  in line 3: movi %A9, 1", "  reg %A9 con`t be found"],
}


def test_every_example_is_run():
    assert sorted(p.name for p in EXAMPLES.glob("*.py")) == sorted(EXPECTED)


def run_script(path):
    # the package this test run imports, whether installed or from the source tree
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(pathlib.Path(zyvdriver.__file__).parent.parent)] + os.environ.get("PYTHONPATH", "").split(os.pathsep)))
    run = subprocess.run([sys.executable, str(path)], capture_output=True, text=True, env=env,
                         cwd=EXAMPLES.parent, timeout=120)
    assert (run.returncode, run.stderr) == (0, "")
    return run


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_example(name):
    run = run_script(EXAMPLES / name)
    lines = [line.split("# seq idx tag")[0].rstrip() for line in run.stdout.split("\n")]
    for expected in EXPECTED[name]:
        assert expected in lines


def test_readme_samples(tmp_path):
    readme = (EXAMPLES.parent / "README.md").read_text()
    samples = readme.split("```python\n")[1:]
    assert len(samples) == 8
    script = tmp_path / "readme_samples.py"  # a kernel needs a source file
    script.write_text("".join(sample.split("```")[0] for sample in samples) +
                      "print(names, sorted(envelopes), envelopes[1].dtype, drive_words[1].dtype, "
                      "probe_words[1].dtype, Abi.jump_symbol['.start'])\n"
                      "print([line.split()[0] for line in program.splitlines() if line.split()[0] != 'nop'][1:4])\n"
                      "print([line.split()[4] for line in halved.splitlines() if line.startswith('plyi')],\n"
                      "      lines == len(halved.splitlines()) > 40)\n")
    out = run_script(script).stdout.split("\n")
    assert "['wtg', 'nop', 'nop']" in out  # a kernel function of the user's, under a kernel class
    assert "[3276, 6553, 9830]" in out  # the queue road's sweep, handed over at each point
    assert out[-4] == "['ramp', 'sine'] [1, 2] int16 uint32 int32 3"
    assert out[-3] == "['movi', 'wtg', 'drst']"  # the rule of the checker-and-rule sample
    assert out[-2] == "['8192', '8192'] True"  # the optimiser and the translator of the stages sample
    assert out[-6:-4] == ['in kernel pulse_and_measure, line 7, "kv.play(drive, shape, amp)":',
                          "[error 0x1000]-PlayError Play louder than 0.8"]  # and its checker
