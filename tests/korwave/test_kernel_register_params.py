"""Register parameters that may be left out (a default of None), typing's
forms of the marker Reg, the register that kv.send and kv.load_event are
handed by a kernel function, and the cache of what is read of a kernel
function's parameters, which keeps no function alive."""
import functools
import gc
import types
import weakref
from typing import Annotated, Optional, Union

import pytest

from zyvdriver.korwave import _functions, _ir
from zyvdriver.korwave import kernel as K
from zyvdriver.korwave._functions import KernelFunction, Reg


def shown(k):
    """The kernel's instructions after the registers' settings, as text."""
    return [("wait %r" % i.width) if isinstance(i, _ir.IRWait) else str(i)
            for i in k.instruction_list if not isinstance(i, _ir.IRMov)]


def at_line(call, detail, line=4):
    return 'in kernel k, line %d, "%s":\n%s' % (line, call, detail)


def not_a_register(value):
    return "Function Parse Error, register must be a register of the kernel (its index, 0 to 7), not %s" % value


def by_name(callee="kv.f", arg="5"):
    return "%s takes a register for its parameter reg: %s is no register of the kernel; hand it one by its name, " \
           "as %s(r)" % (callee, arg, callee)


def left_to(value, callee="kv.f"):
    return "%s takes a register for its parameter reg, which the call leaves to its default, %s: hand it a " \
           "register of the kernel by its name in the call" % (callee, value)


# ---------------------------------------------------------------- the functions
def maybe_report(width, reg: Reg = None):
    """Sends only when given a register."""
    return (_ir.IRWait(width),) if reg is None else (_ir.IRWait(width), _functions.send(reg))


def maybe_keyword(width, *, reg: Reg = None):
    return maybe_report(width, reg)


def hand_on(width, reg: Reg = None):
    return _ir.IRWait(width), _functions.send(reg)


def hand_on_events(reg: Reg = None):
    return _functions.load_event(reg)


def optional(reg: Optional[Reg] = None):
    return _functions.send(reg) if reg is not None else _ir.IRNop()


def optional_three(reg: Optional[Reg] = 3):
    return _functions.send(reg)


def either(reg: Reg | None = None):
    return _functions.send(reg)


def union_first(reg: Union[None, Reg] = None):
    return _functions.send(reg)


def annotated(reg: Annotated[Reg, "the readout register"]):
    return _functions.send(reg)


def annotated_optional(reg: Annotated[Optional[Reg], "x"] = None):
    return _functions.send(reg)


def forward(reg: Optional["Reg"] = None):
    return _functions.send(reg)


def text_optional(reg: "Optional[kv.Reg]" = None):
    return _functions.send(reg)


def text_either(reg: "Reg | None" = None):
    return _functions.send(reg)


class OwnReg:
    """A lab's own class of the marker's name: no marker."""


OwnReg.__name__ = OwnReg.__qualname__ = "Reg"


def own_optional(width: Optional[OwnReg] = None):
    return _ir.IRWait(width)


def text_float(width: "Optional[float]" = None):
    return _ir.IRWait(width)


def union_of_two(count: Union[Reg, int] = 2):
    return _functions.nops(count)


def sends(value):
    def send_value(reg: Reg):
        return _functions.send(value)

    return send_value


@pytest.mark.parametrize("function, call, outcome", [
    # a default of None may be left out: the function gets None
    (maybe_report, "kv.f(1e-8)", ["wait 1e-08"]),
    (maybe_report, "kv.f(1e-8, r)", ["wait 1e-08", "nsw %A0"]),
    (maybe_keyword, "kv.f(1e-8)", ["wait 1e-08"]),
    (optional, "kv.f()", ["nop"]),
    # ... or given as written, None
    (maybe_report, "kv.f(1e-8, None)", ["wait 1e-08"]),
    (optional_three, "kv.f(None)", by_name(arg="None")),
    # ... and kv.send or kv.load_event refuses the None it is handed on
    (hand_on, "kv.f(1e-8)", not_a_register("None")),
    (hand_on_events, "kv.f()", not_a_register("None")),
    (either, "kv.f()", not_a_register("None")),
    # a number default stays refused
    (optional_three, "kv.f()", left_to(3)),
    # typing's forms of the marker take a register, and refuse what is none
    (optional, "kv.f(r)", ["nsw %A0"]),
    (optional, "kv.f(5)", by_name()),
    (either, "kv.f(r)", ["nsw %A0"]),
    (either, "kv.f(5)", by_name()),
    (union_first, "kv.f(5)", by_name()),
    (annotated, "kv.f(r)", ["nsw %A0"]),
    (annotated, "kv.f(5)", by_name()),
    (annotated_optional, "kv.f(5)", by_name()),
    (forward, "kv.f(5)", by_name()),
    (text_optional, "kv.f(r)", ["nsw %A0"]),
    (text_optional, "kv.f(5)", by_name()),
    (text_either, "kv.f(5)", by_name()),
    (functools.partial(optional), "kv.f(5)", by_name()),
    # what marks no register parameter
    (own_optional, "kv.f(1e-8)", ["wait 1e-08"]),
    (text_float, "kv.f(1e-8)", ["wait 1e-08"]),
    (union_of_two, "kv.f(2)", ["nop", "nop"]),
    # a value that is no register index, handed on by a kernel function
    (sends(1.0), "kv.f(r)", not_a_register("1.0")),
    (sends(True), "kv.f(r)", not_a_register("True")),
    (sends("r"), "kv.f(r)", not_a_register("'r'")),
    (sends(8), "kv.f(r)", not_a_register("8")),
])
def test_optional_register_parameters(build, fails, functions, function, call, outcome):
    functions(f=function)
    body = "r: kv.Reg = 0\n" + call
    if isinstance(outcome, str):
        assert fails(body) == at_line(call, outcome)
    else:
        assert shown(build(body)) == outcome


@pytest.mark.parametrize("defaults, outcome", [
    ((None,), ["wait 1e-08"]),
    ((5,), left_to(5)),
    ((None,), ["wait 1e-08"]),
    ((0,), left_to(0)),
])
def test_a_default_changed_between_none_and_a_number_is_seen(build, fails, functions, defaults, outcome):
    functions(f=maybe_report)
    old = maybe_report.__defaults__
    try:
        for _ in range(2):  # the second time from the cache
            maybe_report.__defaults__ = tuple(defaults)
            if isinstance(outcome, str):
                assert fails("r: kv.Reg = 0\nkv.f(1e-8)") == at_line("kv.f(1e-8)", outcome)
            else:
                assert shown(build("r: kv.Reg = 0\nkv.f(1e-8)")) == outcome
    finally:
        maybe_report.__defaults__ = old


# ---------------------------------------------------------------- the cache keeps no function alive
def plain():
    def f(reg: Reg, width=1e-8, settings=[0] * 100):
        return _functions.send(reg)

    return f


def holding_itself():
    f = plain()
    f.__defaults__ = (1e-8, [f])  # what its defaults hold holds it
    f.__annotations__["width"] = f
    return f


def wrapper():
    f = plain()

    @functools.wraps(f)
    def w(*args):
        return f(*args)

    return w


def partial():
    return functools.partial(plain(), width=2e-8)


@pytest.mark.parametrize("make", [plain, holding_itself, wrapper, partial])
def test_a_dropped_kernel_function_is_collected(build, functions, make):
    f = make()
    gone = weakref.ref(f)
    functions(f=f)
    for _ in range(2):
        assert shown(build("r: kv.Reg = 0\nkv.f(r)")) == ["nsw %A0"]
    K.f = None
    KernelFunction.registry["f"] = None
    del f
    gc.collect()
    assert gone() is None


def test_a_new_function_where_a_dropped_one_was_is_read_afresh(build, fails, functions):
    """Functions made and dropped in turn take the addresses of those before
    (with the interpreter's own allocator): each is read as it is."""
    functions(f=None)  # the names are given back after the test
    for i in range(40):
        f = types.FunctionType(maybe_report.__code__, globals(), "f", (None,))
        f.__annotations__ = {"reg": Reg} if i % 2 else {"reg": float}
        K.f, KernelFunction.registry["f"] = f, KernelFunction(f)
        if i % 2:
            assert shown(build("r: kv.Reg = 0\nkv.f(1e-8, r)")) == ["wait 1e-08", "nsw %A0"]
        else:
            assert fails("r: kv.Reg = 0\nkv.f(1e-8, r)").endswith("the parameter reg of kv.f takes no register; "
                                                                  "a kernel function's parameter takes one when it "
                                                                  "is annotated Reg (reg: Reg)")
        K.f = KernelFunction.registry["f"] = f = None
