"""Every script of examples/ runs as a user would run it, exits 0 and prints what it should; the
Python samples of the README and of each page of docs/, run in order as one script per page, do too."""
import os
import pathlib
import re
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


PAGES = [EXAMPLES.parent / "README.md"] + sorted((EXAMPLES.parent / "docs").glob("*.md"))
FENCE = re.compile(r"^```python\n(.*?)^```", re.M | re.S)


def expected_output(script):
    """The comments of the print lines, one line of output each, `...` (and the spaces around it) standing
    for any text: `print(codes)  # [3276, 6553, 9830]`."""
    prints = [line for line in script.split("\n") if line.lstrip().startswith("print(")]
    assert all("  # " in line for line in prints), "a print without the comment that says what it prints"
    comments = "\n".join(line.rsplit("  # ", 1)[1] for line in prints)
    return ".*?".join(map(re.escape, re.split(r" ?\.\.\. ?", comments)))


@pytest.mark.parametrize("page", [p for p in PAGES if FENCE.search(p.read_text())],
                         ids=lambda p: p.relative_to(EXAMPLES.parent).as_posix())
def test_page_samples(page, tmp_path):
    """The page's Python samples, run in order as one script, exit 0, write nothing to stderr and print
    what their comments say."""
    script = "".join(FENCE.findall(page.read_text()))
    path = tmp_path / "samples.py"  # a kernel needs a source file
    path.write_text(script)
    out = run_script(path).stdout
    assert re.fullmatch(expected_output(script), out.rstrip("\n"), re.S), out
