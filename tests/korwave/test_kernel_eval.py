"""How a kernel-function call is evaluated: astor's text of the node as it is
at that moment, in a new dictionary of local names."""
import ast
import sys

import pytest

import zyvdriver.korwave.kernel as K
from zyvdriver.korwave import _functions as kv


@pytest.fixture
def register(monkeypatch):
    """register(func, **hooks): a kernel function known by name for one test."""

    def add(func, **hooks):
        monkeypatch.setitem(kv.KernelFunction.registry, func.__name__, None)
        kv.KernelFunction.wrap(func, **hooks)
        monkeypatch.setattr(K, func.__name__, func, raising=False)
        return func

    return add


def test_a_hook_that_changes_the_call_is_seen_at_every_evaluation(kernel_source, register):
    seen = []

    def pre(kernel, call):
        call.args[0] = ast.Constant(len(seen) + 10)

    def record(x):
        seen.append(x)

    register(record, pre_call=pre)
    ns = kernel_source(
        """
        from zyvdriver.korwave import _functions as kv
        def f():
            i: kv.Var = 0
            for i in range(3):
                kv.record(0)
        """
    )
    K.kernel(ns["f"])()
    assert seen == [10, 11, 12]


def test_a_loop_hook_that_rewrites_its_body_compiles_each_rewrite(kernel_source, register):
    def unroll(kernel, node, value):
        for i in value:
            node.body[0].value.args[0] = ast.Constant(i * 4e-9)
            kernel.visit(node.body[0])

    def steps(n):
        return range(n)

    register(steps, for_call=unroll)
    ns = kernel_source(
        """
        from zyvdriver.korwave import _functions as kv
        def f():
            r: kv.Reg = 0
            for r in kv.steps(3):
                kv.wait(0)
        """
    )
    waits = [ir.width for ir in K.kernel(ns["f"])().instruction_list[1:]]
    assert waits == [0.0, 4e-9, 8e-9]


def test_the_local_names_are_a_new_dict_taken_before_the_call_runs(kernel_source, register):
    seen = []

    class Bumps(int):
        def __add__(self, other):  # runs while the call's arguments are evaluated
            frame_tables["var_symbol"]["b"] = 100
            return int(self) + other

    frame_tables = {}

    def make(n):
        return Bumps(n)

    def grab(kernel, call):
        frame_tables["var_symbol"] = kernel.var_symbol

    def show(x, y):
        loc = sys._getframe(1).f_locals
        seen.append((x, y, type(loc) is dict, loc.get("b")))

    register(make, pre_call=grab)
    register(show)
    ns = kernel_source(
        """
        from zyvdriver.korwave import _functions as kv
        def k():
            a: kv.Var = kv.make(0)
            b: kv.Var = 1
            kv.show(a + 1, b)
        """
    )
    K.kernel(ns["k"])()
    assert seen == [(1, 1, True, 1)]


def test_locals_in_a_call_hold_every_declared_name(kernel_source, register):
    seen = []

    def names(d):
        seen.append(sorted(k for k in d if k not in ("self", "node", "locals_list", "kv")))

    register(names)
    ns = kernel_source(
        """
        from zyvdriver.korwave import _functions as kv
        def k():
            a: kv.Var = 1
            b: kv.Var = 2
            kv.names(locals())
        """
    )
    K.kernel(ns["k"])()
    assert seen == [["a", "b"]]


@pytest.mark.parametrize(
    "call_text, change, expected",
    [
        ("kv.record(0)", "call.args[0].value = n", [(10,), (11,), (12,)]),
        ("kv.record(1 + 0)", "call.args[0].right.value = n", [(11,), (12,), (13,)]),
        ("kv.record(1 + 0)", "call.args[0].op = ast.Sub()", [(1,), (1,), (1,)]),
        ("kv.record()", "call.args.append(ast.Constant(n))", [(10,), (10, 11), (10, 11, 12)]),
        ("kv.record(0)", "vars(call.args[0]).update(value=n)", [(10,), (11,), (12,)]),
    ],
)
def test_a_hook_that_changes_the_written_call_in_place_is_seen(kernel_source, register, call_text, change, expected):
    seen = []

    def pre(kernel, call):
        exec(change, {"ast": ast, "call": call, "n": len(seen) + 10})

    def record(*xs):
        seen.append(xs)

    register(record, pre_call=pre)
    ns = kernel_source(
        """
        from zyvdriver.korwave import _functions as kv
        def f():
            i: kv.Var = 0
            for i in range(3):
                %s
        """
        % call_text
    )
    K.kernel(ns["f"])()
    assert seen == expected
