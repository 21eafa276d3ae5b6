"""The kernel's fast line wrapping stands in for astor's only while astor's
functions are astor's own, whether they were changed before the kernel
module was imported or after: the kernel then compiles what astor alone
renders, and a tool's `to_source` gets the node alone."""
import ast
import os
import subprocess
import sys

import astor
import pytest

from zyvdriver.korwave import _functions
from zyvdriver.korwave import kernel as K
from zyvdriver.korwave.kernel import Kernel

SCRIPT = r'''
import builtins, linecache, astor, astor.source_repr
from astor.code_gen import SourceGenerator  # a tool that reads astor's generator too
seen = []
%s
from zyvdriver.korwave import _functions as kv
from zyvdriver.korwave.kernel import Kernel
text = "def k():\n    kv.wait(1e-07)\n    kv.wait(%%s)\n" %% " + ".join(["1e-09"] * 40)
linecache.cache["<k>"] = (len(text), None, text.splitlines(True), "<k>")
ns = {"kv": kv}
exec(compile(text, "<k>", "exec"), ns)
for k in (Kernel(ns["k"]), Kernel(ns["k"])):
    k.parse()
print([round(ir.width, 12) for ir in k.instruction_list], bool(seen))
'''


@pytest.mark.parametrize("patch, printed", [
    ("", "[1e-07, 4e-08] False"),
    ("orig = astor.source_repr.split_lines\n"
     "astor.source_repr.split_lines = lambda source, maxline=79: [s.replace('1', '7') for s in orig(source, maxline)]",
     "[7e-07, 2.8e-07] False"),
    ("astor.source_repr.len = lambda s: seen.append(s) or builtins.len(s)", "[1e-07, 4e-08] True"),
    ("orig = astor.to_source\nastor.to_source = lambda node: seen.append(node) or orig(node)", "[1e-07, 4e-08] True"),
])
def test_astor_changed_before_the_import_renders_as_astor(patch, printed):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", SCRIPT % patch], capture_output=True, text=True, env=env)
    assert (run.stdout.strip(), run.stderr) == (printed, "")


def _long_call(start):
    return "probe([%s])" % ", ".join(str(i) for i in range(start, start + 40))


def test_a_shadowed_builtin_of_astor_is_followed(kernel_source, monkeypatch):
    """astor's line wrapping reads `len` from its module first."""
    lengths, probes = [], []
    monkeypatch.setattr(astor.source_repr, "len", lambda s: lengths.append(s) or len(s), raising=False)
    monkeypatch.setattr(K, "probe", probes.append, raising=False)  # kv.NAME is read in the kernel module
    Kernel(kernel_source("def k():\n    kv.%s\n" % _long_call(3 * 10 ** 6), kv=_functions)["k"]).parse()
    assert lengths and probes == [list(range(3 * 10 ** 6, 3 * 10 ** 6 + 40))]


def test_a_wrapped_to_source_gets_the_node_alone(kernel_source, monkeypatch):
    calls = []
    orig = astor.to_source

    def to_source(*args, **kwargs):
        calls.append((args, kwargs))
        return orig(*args, **kwargs)

    monkeypatch.setattr(astor, "to_source", to_source)
    Kernel(kernel_source("def k():\n    kv.wait(3e-08)\n", kv=_functions)["k"]).parse()
    assert [(len(args), type(args[0]), kwargs) for args, kwargs in calls] == [(1, ast.Call, {})]
