"""Statements outside the kernel language: refused at their own line."""
import re

import numpy as np
import pytest

from zyvdriver.korwave import _functions, _ir
from zyvdriver.korwave import kernel as K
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



# ---------------------------------------------------------------- every route
@pytest.mark.parametrize("body, line, words", [
    ("if kv.when(True):\n    try:\n        kv.nop()\n    except Exception:\n        kv.wait_trig()", 4, "try"),
    ("if kv.when(False):\n    pass\nelse:\n    import os", 6, "import"),
    ("r: kv.Reg = 0\nfor r in kv.repeat(3):\n    kv.nop()\n    break", 6, "break"),
    ("r: kv.Reg = 0\nfor r in kv.repeat(2):\n    with open('x'):\n        kv.nop()", 5, "with"),
    ("if kv.each(1):\n    kv.nop()\n    assert False", 5, "assert"),
    ("while True:\n    if kv.when(1):\n        del x", 5, "del"),
])
def test_refused_statements_on_the_hooks_routes(fails, visiting_hook, body, line, words):
    statement = body.split("\n")[line - 3].strip()
    text = fails(body)
    assert text.startswith('in kernel k, line %d, "%s' % (line, statement)) and text.endswith('":\n' + words + NOT_IN)


class SelfVisiting(SimulationKernel):
    def visit_If(self, node):  # compiles the body, whatever the test
        for stmt in node.body:
            self.visit(stmt)


class SuperVisiting(SimulationKernel):
    def visit(self, node):
        self.seen = getattr(self, "seen", 0) + 1
        return super().visit(node)


@pytest.mark.parametrize("cls", [SelfVisiting, SuperVisiting])
def test_refused_statements_on_a_kernel_class_route(fails, cls):
    text = fails("if kv.when(1):\n    kv.nop()\n    raise ValueError", decorator=cls.wrap)
    assert text == 'in kernel k, line 5, "raise ValueError":\nraise' + NOT_IN


def test_an_else_on_a_hook_loop_is_refused(fails):
    assert fails("r: kv.Reg = 0\nfor r in kv.repeat(2):\n    kv.nop()\nelse:\n    kv.wait_trig()").endswith(
        '":\nUnallowed else condition in Compile-time loops')


# ---------------------------------------------------------------- expression statements
@pytest.mark.parametrize("body, words", [
    ("[kv.nop() for _ in range(3)]", "a list comprehension as a statement"),
    ("{kv.nop() for _ in range(3)}", "a set comprehension as a statement"),
    ("(kv.nop() for _ in range(3))", "a generator expression as a statement"),
    ("kv.nop(), kv.wait_trig()", "a tuple as a statement"),
    ("[kv.nop()]", "a list as a statement"),
    ("x: kv.Var = 1\nkv.nop() if x else kv.wait_trig()", "a conditional expression as a statement"),
    ("kv.nop() or kv.wait_trig()", "a boolean expression as a statement"),
    ("x: kv.Var = 1\n-x", "a unary operation as a statement"),
    ("lambda: kv.nop()", "a lambda as a statement"),
    ("f'{kv.nop()}'", "an f-string as a statement"),
    ("yield kv.nop()", "yield as a statement"),
    ("yield from [kv.nop()]", "yield from as a statement"),
    ("kv.frame_reset", "kv.frame_reset without its call"),
    ("korwave.wait", "korwave.wait without its call"),
    ("np.pi", "an attribute as a statement"),
    ("x: kv.Var = 1\nx", "the name x as a statement"),
])
def test_expression_statements_that_compile_nothing_are_refused(fails, body, words):
    statement = body.split("\n")[-1]
    line = 2 + len(body.split("\n"))
    assert fails(body) == 'in kernel k, line %d, "%s":\n%s%s' % (line, statement, words, NOT_IN)


def test_await_as_a_statement_is_refused():
    k = Kernel()
    k.top_src = "def k():\n    await kv.nop()\n"
    with pytest.raises(KernelParseError) as info:
        k.parse()
    assert str(info.value) == 'in kernel k, line 2, "await kv.nop()":\nawait as a statement' + NOT_IN


def test_a_kernel_class_takes_expression_statements_it_has_visitors_for(build):
    class Tuples(SimulationKernel):
        def visit_Tuple(self, node):
            return tuple(self.visit(e) for e in node.elts)

    class Walking(SimulationKernel):
        def generic_visit(self, node):
            self.walked = getattr(self, "walked", []) + [type(node).__name__]

    k = build("kv.nop(), kv.wait_trig()", decorator=Tuples.wrap)
    assert [str(i) for i in k.instruction_list] == ["nop", "wtg"]
    k = build("kv.nop() or kv.wait_trig()\nkv.frame_reset", decorator=Walking.wrap)
    assert k.instruction_list == [] and k.walked == ["BoolOp", "Attribute"]


# ---------------------------------------------------------------- registers while compiling
REGISTER = "r is a register: its value is known only when the program runs; test it with if r == value:"


def unmarked(param, callee):
    return ("r is a register: its value is known only when the program runs, and the parameter %s of %s takes no "
            "register; a kernel function's parameter takes one when it is annotated Reg (%s: Reg)" % (
                param, callee, param))


@pytest.mark.parametrize("body, line, quoted, detail", [
    ("if kv.when(r == 1):\n    kv.nop()", 4, "kv.when(r == 1)", REGISTER),
    ("kv.wait(r * 1e-8)", 4, "kv.wait(r * 1e-8)", REGISTER),
    ("kv.wait(r)", 4, "kv.wait(r)", unmarked("width", "kv.wait")),
    ("kv.play(1, kv.envelope([0.5] * 64), r)", 4, "kv.play(1, kv.envelope([0.5] * 64), r)",
     unmarked("amp", "kv.play")),
    ("kv.send(r + 1)", 4, "kv.send(r + 1)",
     "kv.send takes a register for its parameter reg: r + 1 is no register of the kernel; hand it one by its name, as kv.send(r)"),
    ("x: kv.Var = r", 4, "r", REGISTER),
    ("x: kv.Var = r * 2", 4, "r * 2", REGISTER),
    ("i: kv.Var = 0\nfor i in np.arange(r):\n    kv.nop()", 5, "np.arange(r)", REGISTER),
])
def test_registers_read_while_compiling_are_refused(fails, body, line, quoted, detail):
    assert fails("r: kv.Reg = 0\n" + body) == 'in kernel k, line %d, "%s":\n%s' % (line, quoted, detail)


@pytest.mark.parametrize("body, kinds", [
    ("kv.send(r)", ["IRMov", "IRNsw"]),
    ("kv.load_event(r)", ["IRMov", "IRLoadEvent"]),
    ("r = kv.receive(3)\nif r == 1:\n    kv.nop()", ["IRMov", "IRNlw", "IRJumpConditional", "IRNop", "IRJumpInside",
                                                   "IRTimingPlaceholder", "IRWait", "IRTimingPlaceholder"]),
    ("r = kv.capture([1], 64e-9)", ["IRMov", "IRCapture", "IRWait", "IRJmov"]),
    ("for r in kv.repeat(2):\n    kv.nop()", ["IRMov", "IRNop", "IRNop"]),
    ("i: kv.Int = 5\nkv.wait(i * 4e-9)", ["IRMov", "IRWait"]),
    ("kv.wait(np.pi * 4e-9)", ["IRMov", "IRWait"]),
])
def test_what_registers_are_for_keeps_working(build, body, kinds):
    k = build("r: kv.Reg = 0\n" + body, decorator=kernel)
    assert [type(i).__name__ for i in k.instruction_list] == kinds


def test_a_register_named_like_an_attribute_is_no_read(build):
    k = build("pi: kv.Reg = 0\nkv.wait(np.pi * 4e-9)")
    assert k.instruction_list[-1].width == np.pi * 4e-9


def test_a_kernel_function_takes_a_register_where_its_parameter_says(build, monkeypatch):
    def show(width, reg: "kv.Reg"):
        return _ir.IRNsw(reg)

    monkeypatch.setattr(K, "show", show, raising=False)
    monkeypatch.setitem(_functions.KernelFunction.registry, "show", _functions.KernelFunction(show))
    k = build("a: kv.Reg = 0\nb: kv.Reg = 0\nkv.show(1e-9, b)")
    assert k.instruction_list[-1].idx == 1
    with pytest.raises(KernelParseError, match="b is a register"):
        build("b: kv.Reg = 0\nkv.show(b, b)")


# ---------------------------------------------------------------- kernel names
@pytest.mark.parametrize("params, body, expected", [
    ('wait: "float" = 1e-7', "kv.wait(wait)", ["wait 1e-07"]),
    ('frame: "int" = 3', "kv.frame(1e8, 0.0, frame)", ["frame 3"]),
    ('play: "float" = 0.5', "e: kv.Envelope = kv.envelope([0.5] * 64)\nkv.play(1, e, play)", ["amp 16383.5"]),
    ('threshold: "int" = 7', "kv.threshold([1], threshold)", ["pth 7"]),
    ('capture: "float" = 64e-9', "r: kv.Reg = 0\nr = kv.capture([1], capture)", ["cap 6.4e-08", "wait 1.2e-07"]),
    ("", "nop: kv.Var = 2\nkv.wait(nop * 4e-9)\nkv.nop()", ["wait 8e-09", "nop"]),
])
def test_kernel_names_do_not_hide_kernel_functions(build, params, body, expected):
    def shown(i):
        name = type(i).__name__
        return {"IRWait": lambda: "wait %r" % i.width, "IRFrame": lambda: "frame %r" % i.idx,
                "IRPlayImm": lambda: "amp %r" % i.amp, "IRPth": lambda: "pth %r" % i.threshold,
                "IRCapture": lambda: "cap %r" % i.acq_width, "IRNop": lambda: "nop"}.get(name, lambda: None)()

    k = build(body, params)
    assert [s for s in map(shown, k.instruction_list) if s] == expected
