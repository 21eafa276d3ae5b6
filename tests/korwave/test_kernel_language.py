"""Statements outside the kernel language: refused at their own line."""
import re

import pytest

from zyvdriver.korwave import _functions
from zyvdriver.korwave._pipeline import pipeline
from zyvdriver.korwave.kernel import Kernel, KernelParseError, SimulationKernel, kernel

NOT_IN = " is not part of the kernel language"


@pytest.mark.parametrize("body, line, words", [
    ("kv.nop()\nwhile True:\n    kv.nop()\n    break", 6, "break"),
    ("while True:\n    continue", 4, "continue"),
    ("try:\n    kv.nop()\nexcept Exception:\n    kv.wait(4e-9)", 3, "try"),
    ("try:\n    kv.nop()\nexcept* ValueError:\n    pass", 3, "try"),
    ("match 1:\n    case 1:\n        kv.nop()\n    case _:\n        kv.wait(4e-9)", 3, "match"),
    ("kv.nop()\nraise ValueError('guard')", 4, "raise"),
    ("r: kv.Reg = 0\nif r == 1:\n    raise ValueError('guard')", 5, "raise"),
    ("with open('x'):\n    kv.nop()", 3, "with"),
    ("global g", 3, "global"),
    ("def inner():\n    kv.nop()", 3, "a nested def"),
    ("while True:\n    def inner():\n        kv.nop()", 4, "a nested def"),
    ("async def inner():\n    kv.nop()", 3, "async def"),
    ("class C:\n    pass", 3, "class"),
    ("import os", 3, "import"),
    ("from os import path", 3, "from ... import"),
    ("x: kv.Var = 1\ndel x", 4, "del"),
    ("assert False, 'guard'", 3, "assert"),
    ("return\nkv.nop()", 3, "a return before the end of the kernel function"),
    ("r: kv.Reg = 0\nif r == 1:\n    return\nkv.nop()", 5, "a return before the end of the kernel function"),
    ("while True:\n    kv.nop()\n    return", 5, "a return before the end of the kernel function"),
    ("i: kv.Var = 0\nfor i in range(2):\n    return", 5, "a return before the end of the kernel function"),
])
def test_refused_statements(fails, body, line, words):
    text = fails(body)
    statement = body.split("\n")[line - 3].strip()
    assert text.startswith('in kernel k, line %d, "%s' % (line, statement)) and text.endswith('":\n' + words + NOT_IN)


@pytest.mark.parametrize("body", [
    "kv.nop()\nreturn",
    "kv.nop()\nreturn kv.nop()",
    "r: kv.Reg = 0\nif r == 1:\n    kv.nop()\nelse:\n    return",
    "r: kv.Reg = 0\nif r == 1:\n    return\nelif r == 2:\n    kv.nop()\n    return None",
])
def test_a_return_that_ends_the_kernel_does_nothing(build, body):
    body = "kv.wait_trig()\n" + body
    k, same = build(body), build(re.sub("return.*", "pass", body))
    assert len(k.instruction_list) == len(same.instruction_list) and pipeline(k)[1] == pipeline(same)[1]


@pytest.mark.parametrize("text, words", [
    ("def k():\n    nonlocal x\n", "nonlocal"),
    ("def k():\n    async with a:\n        pass\n", "async with"),
    ("async def k():\n    kv.nop()\n", "async def"),
])
def test_statements_the_interpreter_refuses_later(text, words):
    k = Kernel()
    k.top_src = text
    with pytest.raises(KernelParseError) as info:
        k.parse()
    assert str(info.value).endswith(":\n" + words + NOT_IN)


def test_an_async_kernel_is_refused(kernel_source):
    ns = kernel_source("@kernel\nasync def k():\n    kv.nop()\n", kernel=kernel, kv=_functions)
    with pytest.raises(KernelParseError) as info:
        ns["k"]()
    assert str(info.value) == 'in kernel k, line 2, "async def k():\n    kv.nop()":\nasync def' + NOT_IN


def test_a_kernel_class_keeps_its_own_visitors(build):
    class Trying(SimulationKernel):
        def visit_Try(self, node):
            for stmt in node.body:
                self.visit(stmt)

    class Walking(SimulationKernel):
        def generic_visit(self, node):
            self.walked = getattr(self, "walked", []) + [type(node).__name__]

    k = build("try:\n    kv.nop()\nexcept Exception:\n    kv.wait(4e-9)", decorator=Trying.wrap)
    assert [str(i) for i in k.instruction_list] == ["nop"]
    k = build("kv.nop()\nraise ValueError\nassert False", decorator=Walking.wrap)
    assert [str(i) for i in k.instruction_list] == ["nop"] and k.walked == ["Raise", "Assert"]


# ---------------------------------------------------------------- assignment expressions
@pytest.mark.parametrize("body, params, line, quoted, name", [
    ("n: kv.Var = 1\nkv.wait((n := n + 1) * 1e-7)", "", 4, "n := n + 1", "n"),
    ("n: kv.Var = 1\nm: kv.Var = (n := 2) * 3", "", 4, "n := 2", "n"),
    ("r: kv.Reg = 0\nkv.wait((r := 1) * 1e-7)", "", 4, "r := 1", "r"),
    ("kv.wait(a * [(a := 2)][0] * 1e-7)", 'a: "int" = 1', 3, "a := 2", "a"),
    ("e: kv.Envelope = kv.envelope([0.5] * 64)\nkv.play(kv.frame(1e6, 0.0, 1), e, (e := 0.5))", "", 4, "e := 0.5", "e"),
])
def test_assignment_expressions_to_kernel_names_are_refused(fails, body, params, line, quoted, name):
    assert fails(body, params) == 'in kernel k, line %d, "%s":\nassigning to the kernel name %s with :=%s' % (
        line, quoted, name, NOT_IN)


def test_assignment_expressions_to_other_names_stay(build):
    k = build("n: kv.Var = 1\nkv.wait((m := 2) * n * 1e-7)\nkv.wait(n * 1e-7)")
    assert [i.width for i in k.instruction_list] == [2e-7, 1e-7]

