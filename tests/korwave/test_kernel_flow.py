"""Branches, loops and scope kernels."""
import ast
import re

import numpy as np
import pytest

from zyvdriver.korwave import _functions, _ir
from zyvdriver.korwave import kernel as K
from zyvdriver.korwave._functions import KernelFunction
from zyvdriver.korwave._rules import PlayDDRRule
from zyvdriver.korwave.kernel import Kernel, KernelParseError, ScopeKernel


@pytest.fixture
def build(kernel_source):
    def make(body, params="", *args, ddr=False):
        text = "def k(%s):\n" % params + "".join("    " + line + "\n" for line in body.split("\n"))
        k = Kernel(kernel_source(text, kv=_functions, np=np)["k"], args, {})
        if ddr:
            k.pass_params["rules"].append(PlayDDRRule)
        k.parse()
        return k

    return make


COMPILE_TIME_SOURCE = ("Unallowed for condition: a for loop runs over a declared compile-time variable or a call, "
                       "such as np.arange(n)")
REGISTER_SOURCE = ("Unallowed for condition: a for loop over a register runs over a kernel function with a for hook, "
                   "such as kv.repeat(n)")


def kinds(items):
    names = {_ir.IRJumpConditional: "jc", _ir.IRJumpInside: "ji", _ir.IRTimingPlaceholder: "tp", _ir.IRWait: "w",
             _ir.IRPlaceholder: "ph", _ir.IRJumpImmNormal: "jmp", _ir.IRNop: "nop", _ir.IRMov: "mov",
             _ir.IRWaitTrig: "wtg", _ir.IRPlayDDRImm: "ddr", _ir.IRFrameRst: "frst"}
    return [names[type(i)] for i in items]


# ---------------------------------------------------------------- branches
def test_if_on_register(build):
    k = build("r: kv.Reg = 0\nif r == 3:\n    kv.nop()")
    mov, jc, nop, ji, tp1, w, tp2 = k.instruction_list
    assert kinds(k.instruction_list) == ["mov", "jc", "nop", "ji", "tp", "w", "tp"]
    assert (jc.idx, jc.result, jc.feedback_chnl, jc.line, jc.kernel) == (0, 3, 0, 0, None)
    assert (tp1.tag, tp2.tag, w.width) == (jc.tag, ji.tag, 4e-9)
    assert jc.tag != ji.tag and nop.line == 4


def test_if_elif_else_chain(build):
    k = build("r: kv.Reg = 0\nif r == 1:\n    kv.nop()\nelif r == 2:\n    kv.frame_reset()\nelse:\n    kv.wait_trig()")
    items = k.instruction_list[1:]
    assert kinds(items) == ["jc", "nop", "ji", "tp", "jc", "frst", "ji", "tp", "wtg", "w", "tp", "w", "tp"]
    jc1, ji1, tp1, jc2, ji2, tp2, tp3, tp4 = (items[i] for i in (0, 2, 3, 4, 6, 7, 10, 12))
    assert len({jc1.tag, ji1.tag, jc2.tag, ji2.tag}) == 4
    assert (tp1.tag, tp2.tag, tp3.tag, tp4.tag) == (jc1.tag, jc2.tag, ji2.tag, ji1.tag)


def test_two_ifs_share_no_tag(build):
    k = build("r: kv.Reg = 0\nif r == 1:\n    kv.nop()\nif r == 1:\n    kv.nop()")
    tags = [i.tag for i in k.instruction_list if isinstance(i, (_ir.IRJumpConditional, _ir.IRJumpInside))]
    assert len(set(tags)) == 4


def test_comparison_statement_adds_its_jump_alone(build):
    k = build("r: kv.Reg = 0\nr == 1")
    assert kinds(k.instruction_list) == ["mov", "jc"]


@pytest.mark.parametrize("test, detail", [
    ("3 == r", "Symbol comparisons are not allowed"),
    ("r == x", "Symbol comparisons are not allowed"),
    ("r == -1", "compared value must be an integer from 0 to 65535, not -1"),
])
def test_comparison_errors(fails, test, detail):
    text = fails("r: kv.Reg = 0\nx: kv.Var = 1\nif %s:\n    pass" % test)
    assert text == 'in kernel k, line 4, "%s":\n%s' % (test, detail)


@pytest.mark.parametrize("value, result", [("0", 0), ("65535", 65535), ("3.0", 3), ("0x10", 16)])
def test_register_test_values_that_fit_the_branch_word(build, value, result):
    jc = build("r: kv.Reg = 0\nif r == %s:\n    pass" % value).instruction_list[1]
    assert (type(jc), jc.result, type(jc.result)) == (_ir.IRJumpConditional, result, int)


@pytest.mark.parametrize("value, shown", [("70000", "70000"), ("1.5", "1.5"), ("True", "True"), ("1j", "1j"),
                                          ("'1'", "'1'"), ("None", "None"), ("1e300", "1e+300")])
def test_register_test_values_that_do_not_fit_are_refused(fails, value, shown):
    text = fails("r: kv.Reg = 0\nif r == %s:\n    pass" % value)
    assert text == 'in kernel k, line 3, "r == %s":\ncompared value must be an integer from 0 to 65535, not %s' % (
        value, shown)


@pytest.mark.parametrize("test, detail", [
    ("r != 1", "Unknown comparison operator !="),
    ("r >= 1", "Unknown comparison operator >="),
    ("r <= 1", "Unknown comparison operator <="),
    ("r is None", "Unknown comparison operator is"),
    ("r is not None", "Unknown comparison operator is not"),
    ("r in [1]", "Unknown comparison operator in"),
    ("r not in [1]", "Unknown comparison operator not in"),
    ("r > 1", "comparisons with > are not allowed"),
    ("r < 1", "comparisons with < are not allowed"),
])
def test_operator_errors(fails, test, detail):
    text = fails("r: kv.Reg = 0\nif %s:\n    pass" % test)
    assert text == 'in kernel k, line 3, "%s":\n%s: a register test compares with ==' % (test, detail)


def test_refusing_handlers_called_with_other_nodes(build):
    k = build("pass")
    with pytest.raises(KernelParseError, match=r"<ast.Name object at 0x\w+> are not allowed$"):
        k._handle_gt(None, None, ast.Name(id="r", ctx=ast.Load(), lineno=1, col_offset=0))


@pytest.mark.parametrize("test", ["r", "not r == 1", "r == 1 and r == 2", "r == 1 == 2", "abs(r)",
                                  "np.any(r)", "a.kv.when(1)"])
def test_tests_that_cannot_compile(fails, test):
    text = fails("r: kv.Reg = 0\nif %s:\n    kv.nop()\nelse:\n    kv.nop()" % test)
    assert text.startswith('in kernel k, line 3, "if %s:\n' % test)
    assert text.endswith('":\nUnknown judgement type')


def test_if_on_a_name_without_feedback_channel(build):
    with pytest.raises(KeyError) as info:
        build("i: kv.Int = 0\nif i == 1:\n    pass")
    assert info.value.args == ("feedbackchnl_i",)


@pytest.mark.parametrize("cond, expected", [(1, ["nop"]), (0, ["wtg", "wtg"])])
def test_if_on_kernel_function_runs_its_hook(build, cond, expected):
    k = build("if kv.when(%d):\n    kv.nop()\nelse:\n    kv.wait_trig()\n    kv.wait_trig()" % cond)
    assert kinds(k.instruction_list) == expected


def test_if_hook_arguments(build, monkeypatch):
    seen = []

    def check(x):
        seen.append(("call", x))
        return "value"

    monkeypatch.setattr(K, "check", check, raising=False)
    monkeypatch.setitem(KernelFunction.registry, "check", KernelFunction(
        check, pre_call=lambda k, c: seen.append(("pre", ast.unparse(c))),
        if_call=lambda k, n, v: seen.append(("if", type(k).__name__, type(n).__name__, ast.unparse(n.test), v))))
    k = build("if kv.check(1):\n    kv.nop()")
    assert seen == [("pre", "check(1)"), ("call", 1), ("if", "Kernel", "If", "kv.check(1)", "value")]
    assert k.instruction_list == []


def test_if_on_kernel_function_without_hooks(build, monkeypatch):
    monkeypatch.setattr(K, "plain_value", lambda: 1, raising=False)
    monkeypatch.setitem(KernelFunction.registry, "plain_value", KernelFunction(K.plain_value))
    assert build("if kv.plain_value():\n    kv.nop()").instruction_list == []


@pytest.mark.parametrize("body, line, quoted, detail", [
    ("if kv.unknown_fn():\n    kv.nop()", 2, "if kv.unknown_fn():\n        kv.nop()", "Unknown judgement type"),
    ("if kv.unknown_fn(1):\n    kv.nop()\nelse:\n    kv.wait_trig()", 2,
     "if kv.unknown_fn(1):\n        kv.nop()\n    else:\n        kv.wait_trig()", "Unknown judgement type"),
    ("r: kv.Reg = 0\nfor r in kv.unknown_fn():\n    kv.nop()", 3, "for r in kv.unknown_fn():\n        kv.nop()",
     REGISTER_SOURCE),
    ("r: kv.Int = 0\nfor r in korwave.unknown_fn(2):\n    kv.nop()", 3,
     "for r in korwave.unknown_fn(2):\n        kv.nop()", REGISTER_SOURCE),
])
def test_unknown_kernel_function_refused_after_its_call(fails, monkeypatch, body, line, quoted, detail):
    seen = []
    monkeypatch.setattr(K, "unknown_fn", lambda *a: seen.append(a) or [1], raising=False)
    assert fails(body) == 'in kernel k, line %d, "%s":\n%s' % (line, quoted, detail)
    assert len(seen) == 1 and not KernelFunction.has_func("unknown_fn")


@pytest.mark.parametrize("result, error, text", [
    (3, TypeError, "cannot unpack non-iterable int object"),
    ((1,), ValueError, "not enough values to unpack (expected 2, got 1)"),
    ([1, 2, 3], ValueError, "too many values to unpack (expected 2)"),
])
def test_if_hook_caller_result_is_unpacked(kernel_source, result, error, text):
    class Odd(Kernel):
        def _kv_func_on_if(self, call_node, if_node, *args):
            return result

    k = Odd(kernel_source("def k():\n    if kv.when(1):\n        pass\n", kv=_functions)["k"])
    with pytest.raises(error, match=re.escape(text) + "$"):
        k.parse()


def test_kv_func_on_if_returns_copies(build):
    k = build("pass")
    node = ast.parse("if kv.when(1):\n    pass").body[0]
    call, stmt = k._kv_func_on_if(node.test, node, True)
    assert (type(call.func), call.func.id, type(stmt)) == (ast.Name, "when", ast.If)
    assert call is not node.test and stmt is not node and stmt.body is node.body
    assert type(node.test.func) is ast.Attribute


def test_get_compare_type(build):
    k = build("pass")
    node = ast.parse("if r == 1:\n    pass").body[0]
    assert [type(o) for o in k._get_compare_type(node)] == [ast.Eq]


# ---------------------------------------------------------------- loops
def test_compile_time_loop(build):
    k = build("i: kv.Var = 0\nfor i in np.arange(3):\n    kv.wait((i + 1) * 4e-9)")
    assert [round(w.width / 4e-9) for w in k.instruction_list] == [1, 2, 3]
    assert k.var_symbol["i"] == 2


def test_compile_time_loop_over_variable(build):
    k = build('n: "list" = [1, 2]\ni: kv.Var = 9\nitems: "tuple" = np.arange(2)\nfor i in items:\n    kv.nop()')
    assert kinds(k.instruction_list) == ["nop", "nop"] and k.var_symbol["i"] == 1


def test_empty_compile_time_loop(build, fails):
    k = build("i: kv.Var = 7\nfor i in np.arange(0):\n    kv.nop()")
    assert k.instruction_list == [] and k.var_symbol["i"] == 7
    assert fails("i: kv.Var = 7\nfor i in np.arange(0):\n    kv.nop()\nelse:\n    kv.nop()").endswith(
        "Unallowed else condition in Compile-time loops")


def test_else_after_unrolling(build):
    with pytest.raises(KernelParseError):
        build("i: kv.Var = 7\nfor i in np.arange(2):\n    kv.nop()\nelse:\n    pass")


@pytest.mark.parametrize("body, detail", [
    ("for k in np.arange(2):\n    pass", "the iter variable k is not defined"),
    ("a: kv.Var = 0\nb: kv.Var = 0\nfor a, b in np.arange(2):\n    pass", "the iter variable a, b is not defined"),
    ("i: kv.Var = 0\nfor i in [1, 2]:\n    pass", COMPILE_TIME_SOURCE),
    ("i: kv.Var = 0\nxs: kv.Var = [1, 2]\nfor i in xs[:1]:\n    pass", COMPILE_TIME_SOURCE),
    ("i: kv.Var = 0\nfor i in 5:\n    pass", COMPILE_TIME_SOURCE),
    ("i: kv.Var = 0\nx: kv.Var = 5\nfor i in x:\n    pass", "veriable x=5 Unallowed for loop"),
    ("i: kv.Var = 0\nfor i in np.int64(5):\n    pass", "veriable np.int64(5)=5 Unallowed for loop"),
    ("i: kv.Var = 0\nfor i in kv.when(1):\n    pass", "veriable kv.when(1)=True Unallowed for loop"),
    ("r: kv.Reg = 0\nfor r in range(2):\n    pass", REGISTER_SOURCE),
    ("r: kv.Reg = 0\nfor r in np.arange(2):\n    pass", REGISTER_SOURCE),
    ("r: kv.Reg = 0\nitems: kv.Var = 1\nfor r in items:\n    pass", REGISTER_SOURCE),
    ("while 1:\n    pass", "not allowed while"),
    ("x: kv.Var = True\nwhile x:\n    pass", "not allowed while"),
])
def test_loop_errors(fails, body, detail):
    assert fails(body).endswith(":\n" + detail)


def test_register_loop_runs_its_hook(build):
    k = build("r: kv.Reg = 0\nfor r in kv.repeat(3):\n    kv.nop()")
    assert kinds(k.instruction_list) == ["mov", "nop", "nop", "nop"]


def test_register_loop_without_hook(build, monkeypatch):
    seen = []
    monkeypatch.setattr(K, "items", lambda: seen.append(1) or [1], raising=False)
    monkeypatch.setitem(KernelFunction.registry, "items", KernelFunction(K.items))
    k = build("r: kv.Int = 0\nfor r in kv.items():\n    kv.nop()")
    assert k.instruction_list == [] and seen == [1]


def test_kv_func_on_for_hook_arguments(build, monkeypatch):
    seen = []
    monkeypatch.setitem(KernelFunction.registry, "repeat", KernelFunction(
        None, for_call=lambda k, n, v: seen.append((type(n).__name__, type(n.iter.func).__name__, v))))
    k = build("r: kv.Reg = 0\nfor r in kv.repeat(2):\n    kv.nop()")
    assert seen == [("For", "Attribute", range(2))]


# ---------------------------------------------------------------- while True
def test_while_true_ordinary(build):
    k = build("kv.nop()\nwhile True:\n    kv.nop()\nelse:\n    kv.wait_trig()\nkv.frame_reset()")
    first, a1, head, a2, jump, last = k.instruction_list
    assert kinds(k.instruction_list) == ["nop", "nop", "ph", "nop", "jmp", "frst"]
    assert a1 is not a2 and jump.target is head and jump.kernel is k
    s1, s2 = a1.kernel, a2.kernel
    assert type(s1) is ScopeKernel and type(s2) is ScopeKernel and s1 is not s2
    assert s1.parent is k and s2.parent is k


def test_while_true_with_empty_body(build):
    k = build("while True:\n    pass")
    head, jump = k.instruction_list
    assert kinds(k.instruction_list) == ["ph", "jmp"] and jump.target is head


def test_while_declaration_is_refused_on_second_compilation(fails):
    assert fails("while True:\n    x: kv.Var = 1") == (
        'in kernel k, line 3, "x: kv.Var = 1":\nVariable "x" has been defined')


def test_nested_while(build):
    k = build("while True:\n    kv.nop()\n    while True:\n        kv.wait_trig()")
    assert kinds(k.instruction_list) == (["nop"] + ["wtg", "ph", "wtg", "jmp"] + ["ph"] +
                                         ["nop"] + ["wtg", "ph", "wtg", "jmp"] + ["jmp"])


def test_while_with_play_ddr_rule(build):
    k = build('w: kv.ArbWave = kv.arb_wave("w", np.zeros(64))\nwhile True:\n    kv.nop()\n'
              '    kv.play_ddr(w)\n    kv.wait_trig()', ddr=True)
    items = k.instruction_list[1:]
    assert kinds(items) == ["nop", "ddr", "jmp", "ph", "nop", "ddr", "ph", "wtg", "jmp"]
    a1, p1, jump_in, head, a2, p2, target, b, jump_back = items
    assert jump_in.target is target and jump_back.target is head and target is not head


def test_while_with_play_ddr_rule_stops_at_the_first_play(build):
    k = build('w: kv.ArbWave = kv.arb_wave("w", np.zeros(64))\nwhile True:\n    kv.play_ddr(w)\n'
              '    kv.play_ddr(w)', ddr=True)
    assert kinds(k.instruction_list[1:]) == ["ddr", "jmp", "ph", "ddr", "ph", "ddr", "jmp"]


def test_while_with_play_ddr_rule_without_play(build):
    k = build("while True:\n    kv.nop()", ddr=True)
    assert kinds(k.instruction_list) == ["nop", "ph", "nop", "jmp"]


def test_while_needs_rules(kernel_source):
    k = Kernel(kernel_source("def k():\n    while True:\n        pass\n")["k"], (), {})
    del k.pass_params["rules"]
    with pytest.raises(KeyError):
        k.parse()


def test_failed_while_body_adds_nothing(kernel_source):
    k = Kernel(kernel_source("def k():\n    kv.nop()\n    while True:\n        kv.nop()\n        kv.bad()\n")["k"],
               (), {})
    with pytest.raises(KernelParseError):
        k.parse()
    assert kinds(k.instruction_list) == ["nop"]


def test_scope_kernel_shares_tables():
    k = Kernel()
    k.register_idx = 3
    s = k.create_scope()
    assert type(s) is ScopeKernel and s.parent is k
    for name in ("name", "func_args", "func_kwargs", "top_src", "top_node", "var_symbol", "frame_symbol",
                 "envelope_symbol", "register_symbol", "instr_target_map", "jail_tag", "compile_params",
                 "pass_params"):
        assert getattr(s, name) is getattr(k, name), name
    assert s.register_idx == 3 and s.instruction_list == [] and s.instruction_list is not k.instruction_list
    s2 = ScopeKernel.from_kernel(s)
    assert s2.var_symbol is k.var_symbol and s2.parent is s
