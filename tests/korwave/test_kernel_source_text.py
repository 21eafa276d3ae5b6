"""A kernel's source text is what inspect.getsource gives for its function,
whatever the lines of the function and around it hold: decorators, comments
at every depth, blank lines, brackets and strings over lines, nested
definitions, and what only the tokenize module reads right (tabs, line
continuations, triple-quoted strings)."""
import importlib.util
import inspect
import linecache
import random

import pytest

from zyvdriver.korwave import _functions
from zyvdriver.korwave._pipeline import pipeline
from zyvdriver.korwave.kernel import Kernel


def deco(*args, **kwargs):
    if len(args) == 1 and callable(args[0]) and not kwargs:
        return args[0]
    return lambda f: f


def expected(func):
    return Kernel._remove_tabs(inspect.getsource(func))


_files = iter(range(10**9))


def load(text):
    filename = "<source-text-%d>" % next(_files)
    linecache.cache[filename] = (len(text), None, text.splitlines(True), filename)
    ns = {"kv": _functions, "deco": deco, "__name__": "source_text"}
    exec(compile(text, filename, "exec"), ns)
    return ns


CASES = {
    "plain": "def k():\n    kv.nop()\n    kv.wait(4e-9)\n\nx = 1\n",
    "followed by a def": "def k():\n    kv.nop()\ndef other():\n    pass\n",
    "decorated": "@deco\ndef k():\n    kv.nop()\n",
    "decorators with arguments over lines": "@deco(\n    1,\n    2)\n@deco\ndef k():\n    kv.nop()\n",
    "comment between decorator and def": "@deco\n# note\ndef k():\n    kv.nop()\n",
    "signature over lines": "def k(a: kv.Var = 1,\n      b: kv.Var = 2):\n    kv.wait(a * 4e-9)\n",
    "comments after the body": "def k():\n    kv.nop()\n    # kept\n        # kept too\n  # not kept\n# not kept\nx = 1\n",
    "comment first in the body": "def k():\n    # first\n    kv.nop()\n",
    "comment at the end of a line": "def k():  # head\n    kv.nop()  # one\n    kv.nop()  # two\ny = 2\n",
    "blank lines": "def k():\n\n    kv.nop()\n\n\n    kv.nop()\n\n\n",
    "brackets over lines": "def k():\n    kv.play(kv.frame(1e6,\n                      0.0, 1),\n  kv.envelope([0.5,\n0.5]), 0.5)\n    kv.nop()\n",
    "strings with marks": "def k():\n    kv.clear_event('# (not a comment')\n    kv.clear_event(\"it's ]\")\n    kv.clear_event('\\\\')\nx = '#'\n",
    "escaped quote": "def k():\n    kv.clear_event('a\\'b')\n    kv.nop()\n",
    "nested def and lambda": "def k():\n    def inner():\n        return 1\n    f = lambda: 2\n    kv.nop()\nz = 3\n",
    "one line": "def k(): kv.nop()\nx = 1\n",
    "one line at the end": "def k(): kv.nop()\n",
    "at the end without a line feed": "def k():\n    kv.nop()",
    "comment last without a line feed": "def k():\n    kv.nop()\n    # end",
    "method": "class C:\n    @deco\n    def k(self):\n        kv.nop()\n        # in\n    # out?\n    def other(self):\n        pass\n",
    "nested function": "def outer():\n    def k():\n        kv.nop()\n    return k\nk = outer()\n",
    "deeper body": "def k():\n        kv.nop()\n        if True:\n                kv.nop()\n        kv.nop()\n",
    "tabs": "def k():\n\tkv.nop()\n\tkv.nop()\n",
    "continuation": "def k():\n    kv.wait(4e-9 + \\\n            4e-9)\n    kv.nop()\n",
    "triple-quoted string": "def k():\n    '''doc\n    # not a comment\n)'''\n    kv.nop()\n",
    "prefixed strings": "def k():\n    kv.clear_event(r'\\d')\n    kv.clear_event(f'{1}')\n",
    "not ascii": "def k():\n    kv.clear_event('é')  # ünïcode\n    kv.nop()\n",
    "identifier not ascii": "def k():\n    é = 1\n    kv.nop()\n",
    "carriage returns": "def k():\r\n    kv.nop()\r\n",
    "form feed": "def k():\n    kv.nop()\n\x0c\ndef g():\n    pass\n",
    "async def after": "def k():\n    kv.nop()\nasync def g():\n    pass\n",
    "operator at": "def k():\n    x = 1\n    x @= 2 if False else x\n    kv.nop()\n",
    "names with keywords inside": "def k():\n    define = classy = lambdas = 1\n    kv.nop()\n",
}


@pytest.mark.parametrize("text", list(CASES.values()), ids=list(CASES))
def test_the_text_is_what_getsource_gives(text):
    ns = load(text)
    func = ns["k"] if "class C" not in text else ns["C"].k
    assert Kernel(func).top_src == expected(func)


def test_an_indentation_that_matches_no_level_ends_the_block():
    text = "def outer():\n    if True:\n        def k():\n            kv.nop()\n    return k\nk = outer()\n"
    ns = load(text)
    assert Kernel(ns["k"]).top_src == expected(ns["k"])


# Functions built at random from pieces that the scanner follows and pieces
# that it leaves to the tokenize module.
PIECES = [
    "kv.nop()", "kv.wait(4e-9)", "", "x = (1,\n     2)", "if x:\n    kv.nop()", "s = '#'", "t = \"a'b\"",
    "u = [1, 2,  # c\n  3]", "w = {'a': (\n)}", "def inner():\n    pass", "y = lambda: 1",
    "z = 1 + \\\n    2", "'''doc\n# in'''", "v = 1  # tail", "kv.play(kv.frame(1e6, 0.0, 1),\n\n  kv.envelope([1]))",
]


def random_function(rng):
    indent = " " * rng.choice([0, 4])
    body = rng.choice([" ", "  ", "    ", "        ", "\t"])
    lines = []
    if rng.random() < 0.4:
        lines.append(indent + "@deco")
    lines.append(indent + "def k():")
    for _ in range(rng.randrange(0, 10)):
        if rng.random() < 0.2:
            lines.append(" " * rng.randrange(0, 10) + "# note")
            continue
        lines += [indent + body + line if line else "" for line in rng.choice(PIECES).split("\n")]
    lines.append(indent + body + "kv.nop()")
    for _ in range(rng.randrange(0, 4)):
        lines.append(" " * rng.choice([0, 1, 2, 4, 8]) + rng.choice(["# after", ""]))
    lines.append(rng.choice(["", "x = 1", "def g():\n    pass"]))
    text = "\n".join(lines) + rng.choice(["\n", ""])
    if indent:
        text = "class C:\n" + text
    return text


def test_random_functions_read_as_getsource_reads_them():
    rng = random.Random(20261214)
    checked = 0
    for _ in range(400):
        text = random_function(rng)
        try:
            ns = load(text)
        except SyntaxError:
            continue
        func = ns["C"].k if "class C" in text else ns["k"]
        try:
            want = expected(func)
        except Exception as e:  # what getsource raises, construction raises too
            with pytest.raises(type(e)):
                Kernel(func)
            continue
        assert Kernel(func).top_src == want, text
        checked += 1
    assert checked > 300


# A kernel module on disk, edited after its import without a reload.
MODULE = """\
import numpy as np
from zyvdriver.korwave import _functions as kv
from zyvdriver.korwave.kernel import kernel


@kernel
def k(amp: "float" = 0.5):
    drive: kv.Frame = kv.frame(100e6, 0.0, 1)
    shape: kv.Envelope = kv.envelope(np.hanning(64))
    kv.wait_trig()
    kv.play(drive, shape, amp)
"""
HEAD = "from zyvdriver.korwave.kernel import kernel\n"

STALE = {
    "comment lines above": lambda text: "# one\n# two\n" + text,
    "a function above": lambda text: text.replace(HEAD, HEAD + "def other():\n    x = 1\n    y = 2\n"),
    "an assignment over lines above": lambda text: text.replace("\n\n@kernel", "\n\nx = [\n    1,\n    2,\n]\n\n\n@kernel"),
}
SAME = {
    "lines added below": lambda text: text + "\n\nx = 1\n",
    "a line removed above": lambda text: text.replace("\n\n@kernel", "\n@kernel"),
}


def import_file(path):
    spec = importlib.util.spec_from_file_location("edited_kernels", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def program(k):
    return pipeline(k)[1]


@pytest.fixture
def kernel_file(tmp_path):
    path = tmp_path / "edited_kernels.py"
    path.write_text(MODULE)
    return path


@pytest.mark.parametrize("edit", list(STALE.values()), ids=list(STALE))
def test_a_kernel_whose_file_changed_since_its_import_is_refused(kernel_file, edit):
    module = import_file(kernel_file)
    written = program(module.k())
    module.k(0.25)  # the second call reads through the cache of sources
    kernel_file.write_text(edit(MODULE))
    linecache.checkcache(str(kernel_file))
    with pytest.raises(OSError) as error:
        module.k()
    assert str(error.value) == (f"kernel function k cannot be read from {kernel_file}: the file changed since "
                                "it was imported; reload the module")
    with pytest.raises(OSError):  # again, from the cache of sources
        module.k()
    assert program(import_file(kernel_file).k()) == written  # reloaded


@pytest.mark.parametrize("edit", list(SAME.values()), ids=list(SAME))
def test_an_edit_that_leaves_the_kernel_readable_compiles_it_as_before(kernel_file, edit):
    module = import_file(kernel_file)
    written = program(module.k())
    kernel_file.write_text(edit(MODULE))
    linecache.checkcache(str(kernel_file))
    assert program(module.k()) == written


def test_a_lambda_is_not_checked_for_a_definition():
    # inspect.getsource gives the line that holds it, which defines no function
    ns = load("k = lambda: kv.nop()\n")
    assert Kernel(ns["k"]).top_src == expected(ns["k"])
