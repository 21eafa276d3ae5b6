"""Every register read of a kernel-function call, the register parameters of
wrapped and partial kernel functions, the search for a callee's alias, and
the messages of a call that no kernel function answers."""
import ast
import functools
import inspect
import types

import numpy as np
import pytest

from zyvdriver.korwave import _functions, _ir
from zyvdriver.korwave import kernel as K
from zyvdriver.korwave._functions import KernelFunction, Reg
from zyvdriver.korwave._pipeline import pipeline
from zyvdriver.korwave.kernel import Kernel, KernelParseError


def register_read(name):
    return "%s is a register: its value is known only when the program runs; test it with if %s == value:" % (
        name, name)


def shown(k):
    """The kernel's instructions after the registers' settings, as text."""
    return [("wait %r" % i.width) if isinstance(i, _ir.IRWait) else str(i)
            for i in k.instruction_list if not isinstance(i, _ir.IRMov)]


def mark(reg: Reg, width):
    return _ir.IRNsw(reg), _ir.IRWait(width)


def later(width, reg: "kv.Reg"):
    return _ir.IRWait(width), _ir.IRNsw(reg)


@pytest.fixture
def functions(functions):
    """The shared fixture, with `mark` known."""
    functions(mark=mark)
    return functions


def unmarked(name, param, callee):
    return ("%s is a register: its value is known only when the program runs, and the parameter %s of %s takes no "
            "register; a kernel function's parameter takes one when it is annotated Reg (%s: Reg)" % (
                name, param, callee, param))


def given(callee, param, how):
    return "%s takes a register for its parameter %s, %s: hand it a register of the kernel by its name in the call" % (
        callee, param, how)


# ---------------------------------------------------------------- every read
@pytest.mark.parametrize("body, line, name", [
    ("pi: kv.Reg = 0\nr: kv.Reg = 0\nkv.wait(np.pi * r * 1e-8)", 5, "r"),
    ("a: kv.Reg = 0\nb: kv.Reg = 0\nkv.mark(a, (b + 1) * 1e-8)", 5, "b"),
    ("r: kv.Reg = 0\nkv.mark(r, r * 1e-8)", 4, "r"),
    ("e: kv.Reg = 0\nr: kv.Reg = 0\nkv.wait((lambda e: e * r)(np.e))", 5, "r"),
    ("r: kv.Reg = 0\nkv.wait((lambda: r)() * 1e-9)", 4, "r"),
    ("r: kv.Reg = 0\nkv.wait((lambda x=r: x)() * 1e-9)", 4, "r"),
    ("r: kv.Reg = 0\nkv.wait(sum([r for _ in range(2)]) * 1e-9)", 4, "r"),
    ("r: kv.Reg = 0\nkv.wait(sum([x for x in [r]]) * 1e-9)", 4, "r"),
    ("r: kv.Reg = 0\nkv.wait(sum({k: r for k in range(2)}) * 1e-9)", 4, "r"),
    ("r: kv.Reg = 0\nkv.wait((eval('r') + 1) * 1e-8)", 4, "r"),
    ("r: kv.Reg = 0\nkv.wait((locals()['r'] + 1) * 1e-8)", 4, "r"),
    ("r: kv.Reg = 0\nkv.wait((vars()['r'] + 1) * 1e-8)", 4, "r"),
    ("r: kv.Reg = 0\nif kv.when(eval('r') == 1):\n    kv.nop()", 4, "r"),
])
def test_every_register_read_is_refused(fails, functions, body, line, name):
    quoted = body.split("\n")[line - 3]
    quoted = quoted[3:-1] if quoted.startswith("if ") else quoted
    assert fails(body) == 'in kernel k, line %d, "%s":\n%s' % (line, quoted, register_read(name))


@pytest.mark.parametrize("body, program", [
    ("e: kv.Reg = 0\nkv.wait((lambda e: e * 1e-9)(np.e))", ["wait %r" % (np.e * 1e-9)]),
    ("r: kv.Reg = 0\nkv.wait(sum([r for r in range(3)]) * 1e-9)", ["wait %r" % (3 * 1e-9)]),
    ("r: kv.Reg = 0\nkv.wait(sum([x for r in [1, 2] for x in [r]]) * 1e-9)", ["wait %r" % (3 * 1e-9)]),
    ("pi: kv.Reg = 0\nr: kv.Reg = 0\nkv.mark(r, np.pi * 1e-9)", ["nsw %A1", "wait %r" % (np.pi * 1e-9)]),
    ("a: kv.Reg = 0\nb: kv.Reg = 0\nkv.mark(b, 1e-8)", ["nsw %A1", "wait 1e-08"]),
    ("r: kv.Reg = 0\nkv.wait((1 + ('r' in locals())) * 1e-9)", ["wait 1e-09"]),
])
def test_what_is_no_register_read_compiles(build, functions, body, program):
    assert shown(build(body)) == program


# ---------------------------------------------------------------- Reg parameters
def wrapped(f):
    @functools.wraps(f)
    def wrapper(*args):
        return f(*args)

    return wrapper


def unwrapped(f):
    def wrapper(*args):
        return f(*args)

    return wrapper


class Holder:
    def mark(self, reg: Reg, width):
        return mark(reg, width)


@pytest.mark.parametrize("function, call, program", [
    (wrapped(mark), "kv.f(b, 1e-8)", ["nsw %A1", "wait 1e-08"]),
    (wrapped(wrapped(_functions.send)), "kv.f(b)", ["nsw %A1"]),
    (functools.partial(later, 1e-8), "kv.f(b)", ["wait 1e-08", "nsw %A1"]),
    (functools.partial(mark, width=1e-8), "kv.f(b)", ["nsw %A1", "wait 1e-08"]),
    (wrapped(functools.partial(later, 1e-8)), "kv.f(b)", ["wait 1e-08", "nsw %A1"]),
    (Holder().mark, "kv.f(b, 1e-8)", ["nsw %A1", "wait 1e-08"]),
    (unwrapped(mark), "kv.f(b, 1e-8)", unmarked("b", "*args", "kv.f")),
    (functools.partial(mark, 0), "kv.f(b)", given("kv.f", "reg", "to which its functools.partial binds 0")),
    # keywords bound by the partial make the parameters after them keyword-only: b is one argument too many
    (functools.partial(mark, reg=0), "kv.f(b)", "Function Parse Error, f(): too many positional arguments"),
    (functools.partial(later, width=1e-8), "kv.f(b)", "Function Parse Error, f(): too many positional arguments"),
])
def test_a_register_parameter_is_found_as_the_signature_reports_it(build, fails, functions, function, call,
                                                                    program):
    functions(f=function)
    body = "a: kv.Reg = 0\nb: kv.Reg = 0\n" + call
    if isinstance(program, str):
        detail = program
        assert fails(body) == 'in kernel k, line 5, "%s":\n%s' % (call, detail)
    else:
        assert shown(build(body)) == program


# ---------------------------------------------------------------- a register parameter takes a register
def no_register(callee, arg, hint=None, param="reg"):
    return "%s takes a register for its parameter %s: %s is no register of the kernel; %s" % (
        callee, param, arg, hint or "declare one as r: kv.Reg = 0")


def by_name(callee, arg):
    return no_register(callee, arg, "hand it one by its name, as %s(r)" % callee)


@pytest.mark.parametrize("params, body, detail", [
    ('n: "int" = 1', "r: kv.Reg = 0\nq: kv.Reg = 0\nkv.send(n)", no_register("kv.send", "n")),
    ('n: "float" = 0.5', "kv.send(n)", no_register("kv.send", "n")),
    ("", "r: kv.Reg = 0\nkv.send(5)", by_name("kv.send", "5")),
    ("", "r: kv.Reg = 0\nkorwave.load_event(0)", by_name("korwave.load_event", "0")),
    ("", "r: kv.Reg = 0\nkv.send(1 + 2)", by_name("kv.send", "1 + 2")),
    ("", "x: kv.Var = 0\nkv.send(x)", no_register("kv.send", "x")),
    ("", "i: kv.Int = 0\nkv.load_event(i)", no_register("kv.load_event", "i")),
    ("", "f: kv.Frame = kv.frame(1e6, 0.0, 1)\nkv.send(f)", no_register("kv.send", "f")),
    ("", "kv.send(undeclared)", no_register("kv.send", "undeclared")),
    ("", "r: kv.Reg = 0\nkv.mark(3, 1e-8)", by_name("kv.mark", "3")),
    ("", "r: kv.Reg = 0\nkv.f(1e-8, 2)", by_name("kv.f", "2")),
    ("", "r: kv.Reg = 0\nsend(5)",
     "send takes a register for its parameter reg, and a call of the bare name sees no register of the kernel: "
     "call kv.send(r)"),
    ("", "r: kv.Reg = 0\nkv.send(r + 1)", by_name("kv.send", "r + 1")),
    # the wrong number of arguments is said first, in the words of the call
    ("", "r: kv.Reg = 0\nkv.send(r, r)", "Function Parse Error, send() takes 1 positional argument but 2 were given"),
    ("", "r: kv.Reg = 0\nkv.send(5, 5)", "Function Parse Error, send() takes 1 positional argument but 2 were given"),
    ("", "r: kv.Reg = 0\nkv.mark(r)", "Function Parse Error, mark() missing 1 required positional argument: 'width'"),
    ("", "r: kv.Reg = 0\nkv.g(r, r)", "Function Parse Error, g(): too many positional arguments"),
])
def test_a_register_parameter_refuses_what_is_no_register(fails, functions, params, body, detail):
    functions(f=later, g=wrapped(_functions.send))
    call = body.split("\n")[-1]
    line = 2 + body.count("\n") + 1
    assert fails(body, params) == 'in kernel k, line %d, "%s":\n%s' % (line, call, detail)


@pytest.mark.parametrize("params, body, program", [
    ("", "r: kv.Reg = 0\nkv.send(r)\nkv.load_event(r)", ["nsw %A0", "elw %A0"]),
    ("p: kv.Reg = 0", "kv.send(p)", ["nsw %A0"]),
    ("", "r: kv.Reg = 0\nr = kv.receive(3)\nkv.send(r)", ["nlw %A0", "nsw %A0"]),
    ("", "r: kv.Reg = 0\nfor r in kv.repeat(2):\n    kv.send(r)", ["nsw %A0", "nsw %A0"]),
    ("", "a: kv.Reg = 0\nb: kv.Reg = 0\nkv.g(b)\nkv.f(1e-8, a)", ["nsw %A1", "wait 1e-08", "nsw %A0"]),
])
def test_a_register_parameter_takes_a_register_of_the_kernel(build, functions, params, body, program):
    functions(f=later, g=wrapped(_functions.send))
    assert shown(build(body, params)) == program


# ---------------------------------------------------------------- every register parameter gets a register
def first(reg: Reg, /):
    return _ir.IRNsw(reg)


def report(reg: Reg = 0):
    return _ir.IRNsw(reg)


def report_none(width=1e-8, reg: "Reg" = None):
    return _ir.IRWait(width), _ir.IRNsw(reg)


def tail(*widths, reg: Reg = 0):
    return [_ir.IRWait(w) for w in widths] + [_ir.IRNsw(reg)]


class OwnReg:
    """A lab's own class of the marker's name: no marker."""


OwnReg.__name__ = OwnReg.__qualname__ = "Reg"


def own(width: OwnReg):
    return _ir.IRWait(width)


class BadRepr:
    def __repr__(self):
        raise RuntimeError("no repr")


def bad(reg: Reg = BadRepr()):
    return _ir.IRNsw(reg)


def big(reg: Reg = list(range(100))):
    return _ir.IRNsw(reg)


@pytest.mark.parametrize("body, detail", [
    ("kv.first(5)", by_name("kv.first", "5")),
    ("kv.g(5)", by_name("kv.g", "5")),
    ("kv.report()", given("kv.report", "reg", "which the call leaves to its default, 0")),
    ("regs: kv.Var = [0]\nkv.send(*regs)", given("kv.send", "reg", "which the starred argument *regs may fill")),
    ("ws: kv.Var = [1e-8]\nkv.mark(*ws, r)", given("kv.mark", "reg", "which the starred argument *ws may fill")),
    ("kv.send(*[r])", given("kv.send", "reg", "which the starred argument *[r] may fill")),
    ("kv.bad()", given("kv.bad", "reg", "which the call leaves to its default, <BadRepr object>")),
    ("kv.big()", given("kv.big", "reg", "which the call leaves to its default, %s..." % repr(list(range(100)))[:80])),
    ("ws: kv.Var = [1e-8]\nkv.tail(*ws)", given("kv.tail", "reg", "which the call leaves to its default, 0")),
    ("kv.h()", given("kv.h", "reg", "to which its functools.partial binds 5")),
    ("kv.wh()", given("kv.wh", "reg", "to which its functools.partial binds 5")),
    ("kv.k(1e-8)", given("kv.k", "reg", "to which its functools.partial binds 3")),
    ("kv.own(r)", unmarked("r", "width", "kv.own")),
    ("kv.mark(r, r)", unmarked("r", "width", "kv.mark")),
    ("kv.report_none(r)", unmarked("r", "width", "kv.report_none")),
])
def test_every_register_parameter_gets_a_register(fails, functions, body, detail):
    functions(first=first, g=wrapped(first), report=report, report_none=report_none, own=own, tail=tail, bad=bad,
              big=big, h=functools.partial(later, 1e-8, 5), wh=wrapped(functools.partial(later, 1e-8, 5)),
              k=functools.partial(later, reg=3))
    call = body.split("\n")[-1]
    assert fails("r: kv.Reg = 0\n" + body) == 'in kernel k, line %d, "%s":\n%s' % (3 + body.count("\n") + 1, call,
                                                                                       detail)


@pytest.mark.parametrize("body, program", [
    ("kv.first(r)", ["nsw %A0"]),
    ("kv.report(r)", ["nsw %A0"]),
    ("kv.report_none(1e-8, r)", ["wait 1e-08", "nsw %A0"]),
    ("kv.own(1e-8)", ["wait 1e-08"]),
])
def test_a_register_parameter_given_its_register_compiles(build, functions, body, program):
    functions(first=first, report=report, report_none=report_none, own=own)
    assert shown(build("r: kv.Reg = 0\n" + body)) == program


# ---------------------------------------------------------------- what the parameters are read from
def no_marks(value, width):
    return mark(value, width)


def swap_wrapped(f):
    f.__wrapped__ = no_marks


def swap_annotations(f):
    mark_copy.__annotations__ = {}


def change_annotation(f):
    mark_copy.__annotations__["reg"] = float


def swap_code(f):
    mark_copy.__code__ = no_marks.__code__


def set_signature(f):
    f.__signature__ = inspect.signature(no_marks)


def partial_state(f):
    f.__setstate__((no_marks, (), {}, None))


mark_copy = None


@pytest.mark.parametrize("make, change, param", [
    (lambda: wrapped(mark_copy), swap_wrapped, "value"),
    (lambda: wrapped(mark_copy), swap_annotations, "reg"),
    (lambda: wrapped(mark_copy), change_annotation, "reg"),
    (lambda: wrapped(mark_copy), swap_code, "value"),
    (lambda: wrapped(mark_copy), set_signature, "value"),
    (lambda: functools.partial(mark_copy), partial_state, "value"),
    (lambda: mark_copy, swap_annotations, "reg"),
    (lambda: mark_copy, change_annotation, "reg"),
    (lambda: mark_copy, swap_code, "value"),
])
def test_a_change_of_what_the_signature_is_read_from_is_seen(build, fails, functions, monkeypatch, make, change,
                                                             param):
    copy = types.FunctionType(mark.__code__, mark.__globals__, "mark_copy")
    copy.__annotations__ = dict(mark.__annotations__)
    monkeypatch.setitem(globals(), "mark_copy", copy)
    f = make()
    functions(f=f)
    body = "r: kv.Reg = 0\nkv.f(r, 1e-8)"
    for _ in range(2):
        assert shown(build(body)) == ["nsw %A0", "wait 1e-08"]
    change(f)
    assert fails(body) == 'in kernel k, line 4, "kv.f(r, 1e-8)":\n' + unmarked("r", param, "kv.f")


def test_a_keyword_default_changed_in_place_is_seen(fails, functions):
    def late(width, *, reg: Reg = 0):
        return _ir.IRWait(width), _ir.IRNsw(reg)

    functions(f=late)
    for default in (0, 7):
        late.__kwdefaults__["reg"] = default
        assert fails("r: kv.Reg = 0\nkv.f(1e-8)") == 'in kernel k, line 4, "kv.f(1e-8)":\n' + given(
            "kv.f", "reg", "which the call leaves to its default, %d" % default)


# ---------------------------------------------------------------- the callee's alias
class Always(dict):
    def __contains__(self, key):
        return True


@pytest.mark.parametrize("tables, outcome", [
    ([{"wait": 1, "w": 2e-9}], 2e-9),
    ([{"wait": 1, "_kv_wait": 1, "__kv_wait": 1, "w": 2e-9}], 2e-9),
    ([Always(w=2e-9)], "Function Parse Error, the kernel's tables answer that they hold wait and every one of 16 "
                       "names tried for its function (_kv_wait to ________________kv_wait)"),
])
def test_the_search_for_an_alias_of_a_hidden_callee_ends(tables, outcome):
    k = Kernel()
    k.top_src = "wait(w)"
    node = ast.parse(k.top_src, mode="eval").body
    if isinstance(outcome, float):
        assert k._kernel_eval(node, tables).width == outcome
    else:
        with pytest.raises(KernelParseError) as info:
            k._kernel_eval(node, tables)
        assert str(info.value) == 'in kernel , line 1, "wait(w)":\n' + outcome


# ---------------------------------------------------------------- messages
NO_FUNCTION = ("Function Parse Error, {0}.{1} is no kernel function: {0}.<name> calls the function that the module "
               "zyvdriver.korwave.kernel binds under that name; to make a function of your own one, register it and "
               "bind it there, as zyvdriver.korwave.kernel.{1} = KernelFunction.wrap({1})")


class Uninspectable:
    """A callable whose inspection raises."""

    @property
    def __code__(self):
        raise RuntimeError("no code here")

    def __call__(self, reg):
        return _ir.IRNsw(reg)


def calls_another(n):
    return undefined_helper(n)  # noqa: F821


@pytest.mark.parametrize("body, line, detail", [
    ("kv.twonops(2)", 3, NO_FUNCTION.format("kv", "twonops")),
    ("korwave.twonops(2)", 3, NO_FUNCTION.format("korwave", "twonops")),
    ("x: kv.Var = 1\nkv.wait(x * 1e-9)\nn: kv.Var = kv.twonops(2)", 5, NO_FUNCTION.format("kv", "twonops")),
    ("kv.registered_only(1)", 3, NO_FUNCTION.format("kv", "registered_only")),
    ("kv.calls_another(1)", 3, "Function Parse Error, name 'undefined_helper' is not defined"),
    ("r: kv.Reg = 0\nkv.odd(r)", 4, "Function Parse Error, the parameters of odd could not be read "
                                    "(RuntimeError: no code here)"),
])
def test_messages_of_calls_no_kernel_function_answers(fails, functions, monkeypatch, body, line, detail):
    functions(calls_another=calls_another, odd=Uninspectable())
    monkeypatch.setitem(KernelFunction.registry, "registered_only", KernelFunction(print))
    quoted = body.split("\n")[line - 3]
    quoted = quoted.split(" = ")[-1]
    assert fails(body) == 'in kernel k, line %d, "%s":\n%s' % (line, quoted, detail)


WHOLE_NAMES = ("{0} is refused in a call that hands the register {1} on whole: eval(), exec(), locals(), vars() "
               "and dir() would see every name of the call, and a register has no value while the kernel compiles; "
               "compute the value outside the call (x: kv.Var = ...) and pass x")


@pytest.mark.parametrize("body, detail", [
    ("kv.sned(r)", NO_FUNCTION.format("kv", "sned")),
    ("korwave.sned(r + 1)", NO_FUNCTION.format("korwave", "sned")),
    ("kv.sned(1)", NO_FUNCTION.format("kv", "sned")),
    ("kv.mark(r, eval('1e-8'))", WHOLE_NAMES.format("eval()", "r")),
    ("kv.mark(r, locals().get('w', 1e-8))", WHOLE_NAMES.format("locals()", "r")),
    ("kv.mark(r, len(vars()) * 1e-9)", WHOLE_NAMES.format("vars()", "r")),
    ("kv.mark(r, eval('r'))", WHOLE_NAMES.format("eval()", "r")),
    ("kv.mark(r, (eval('1') + r) * 1e-8)", register_read("r")),
    ("kv.send(r, eval('1e-8'))", WHOLE_NAMES.format("eval()", "r")),
])
def test_messages_name_what_is_refused(fails, functions, body, detail):
    assert fails("r: kv.Reg = 0\n" + body) == 'in kernel k, line 4, "%s":\n%s' % (body, detail)


def test_a_value_computed_outside_the_call_is_handed_on(build, functions):
    assert shown(build("r: kv.Reg = 0\nw: kv.Var = eval('1e-8')\nkv.mark(r, w)")) == ["nsw %A0", "wait 1e-08"]


def test_a_function_made_one_as_the_message_says_is_called(build, monkeypatch):
    def twonops(n):
        return (_ir.IRNop(),) * n

    monkeypatch.setattr(KernelFunction, "registry", dict(KernelFunction.registry))
    monkeypatch.setattr(K, "twonops", KernelFunction.wrap(twonops), raising=False)
    assert shown(build("kv.twonops(2)")) == ["nop", "nop"]
    assert KernelFunction.has_func("twonops")


# ---------------------------------------------------------------- only the registers the kernel holds
def send_pair(reg: Reg):
    return _functions.send(reg), _functions.wait(20e-9), _functions.send(reg + 1)


def load_next(reg: Reg):
    return _functions.load_event(reg + 1)


def send_one(reg: Reg):
    return _functions.send(reg)


def send_first():
    return _functions.send(0)


class Marked(_ir.IRNsw):
    """A lab's own send."""


def marked(reg: Reg):
    return Marked(reg + 1)


def raw(index):
    return _ir.IRNsw(index)


def program(k):
    """The program text of the kernel's pipeline, without no-ops and comments."""
    return [line.split("#")[0].strip() for line in pipeline(k)[1].splitlines() if not line.startswith("nop")]


def unheld(what, reg, holds):
    return "Function Parse Error, %s register %%A%d, which the kernel does not hold (it holds %s)" % (what, reg, holds)


SENDS, LOADS = "kv.send sends", "kv.load_event loads the events of"
TWO = "a: kv.Reg = 0\nb: kv.Reg = 0\nkv.wait_trig()\n"


@pytest.mark.parametrize("params, body, outcome", [
    ("", "r: kv.Reg = 0\nkv.wait_trig()\nkv.send_pair(r)", (5, unheld(SENDS, 1, "%A0"))),
    ("", TWO + "kv.send_pair(a)", ["movi %A0 0", "movi %A1 0", "wtg", "nsw %A0", "nsw %A1", "jali $0"]),
    ("", "r: kv.Reg = 0\nkv.wait_trig()\nkv.load_next(r)", (5, unheld(LOADS, 1, "%A0"))),
    ("", TWO + "kv.load_next(a)", ["movi %A0 0", "movi %A1 0", "wtg", "elw %A1", "jali $0"]),
    ("", "kv.wait_trig()\nkv.send_first()", (4, unheld(SENDS, 0, "no register"))),
    ("", "r: kv.Reg = 0\nkv.wait_trig()\nkv.send_one(r)", ["movi %A0 0", "wtg", "nsw %A0", "jali $0"]),
    ("", "r: kv.Reg = 0\nkv.wait_trig()\nkv.marked(r)", (5, unheld(SENDS, 1, "%A0"))),
    ("", "r: kv.Reg = 0\nkv.wait_trig()\nkv.raw(np.int64(0))", ["movi %A0 0", "wtg", "nsw %A0", "jali $0"]),
    ("", "r: kv.Reg = 0\nkv.wait_trig()\nkv.raw(None)",
     (5, "Function Parse Error, kv.send sends None as a register, which the kernel does not hold (it holds %A0)")),
    ("p: kv.Reg = 0", "kv.wait_trig()\nkv.send_pair(p)", (4, unheld(SENDS, 1, "%A0"))),
    # the parameters take their registers last first: p is %A1
    ("p: kv.Reg = 0, q: kv.Reg = 0", "kv.wait_trig()\nkv.send_pair(p)", (4, unheld(SENDS, 2, "%A0 and %A1"))),
    ("p: kv.Reg = 0, q: kv.Reg = 0", "kv.wait_trig()\nkv.send_pair(q)",
     ["movi %A0 0", "movi %A1 0", "wtg", "nsw %A0", "nsw %A1", "jali $0"]),
    ("", "r: kv.Reg = 0\nkv.wait_trig()\nfor r in kv.repeat(2):\n    kv.send_pair(r)", (6, unheld(SENDS, 1, "%A0"))),
    ("", "r: kv.Reg = 0\nkv.wait_trig()\nif kv.when(1):\n    kv.send_pair(r)", (6, unheld(SENDS, 1, "%A0"))),
    ("", "r: kv.Reg = 0\nkv.wait_trig()\nwhile True:\n    kv.send_pair(r)", (6, unheld(SENDS, 1, "%A0"))),
    ("", "r: kv.Reg = 0\ne: kv.Envelope = kv.load_next(r)", (4, unheld(LOADS, 1, "%A0"))),
    ("", TWO + "b = kv.receive(3)\nkv.wait(20e-9)\nkv.send_pair(a)",
     ["movi %A0 0", "movi %A1 0", "wtg", "nlw %A1", "nsw %A0", "nsw %A1", "jali $0"]),
    ("", TWO + "b = kv.capture([0], 64e-9)\nkv.wait(100e-9)\nkv.send_pair(a)",
     ["movi %A0 0", "movi %A1 0", "wtg", "capi 0b00000001 0 16 0 0b0111", "witi 11", "witi 22", "jmov %A1",
      "witi 18", "nsw %A0", "nsw %A1", "jali $0"]),
])
def test_a_send_or_load_names_a_register_the_kernel_holds(build, fails, functions, params, body, outcome):
    functions(send_pair=send_pair, load_next=load_next, send_one=send_one, send_first=send_first, marked=marked,
              raw=raw)
    if isinstance(outcome, list):
        assert program(build(body, params)) == outcome
    else:
        line, detail = outcome
        assert fails(body, params) == 'in kernel k, line %d, "%s":\n%s' % (line, body.split("\n")[line - 3].strip(),
                                                                            detail)
