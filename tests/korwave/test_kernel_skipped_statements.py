"""Statements that a kernel does not compile (the branch `kv.when` skips, the
body of `kv.repeat(0)`) are refused at their line and in the words of a
compiled statement wherever the refusal holds whatever the tables and the
arguments hold; the statements handed to a user's own hook are the hook's."""
import ast
import textwrap

import pytest

from zyvdriver.korwave import kernel as K
from zyvdriver.korwave._functions import KernelFunction
from zyvdriver.korwave.kernel import SimulationKernel

HEADS = ["if kv.when(%d):", "for s in kv.repeat(%d):"]


def body(declared, head, stmt):
    """`s: kv.Reg = 0` (line 3), the declarations, then `head` holding `stmt`."""
    lines = ["s: kv.Reg = 0"] + ([declared] if declared else []) + [head]
    return "\n".join(lines) + "\n" + textwrap.indent(stmt, "    ")


def refusals(fails, declared, stmt):
    """The refusal of `stmt` compiled (a true when, one repeat) and skipped
    (a false when, no repeat), under each head: one text for the four."""
    texts = {fails(body(declared, head % n, stmt)) for head in HEADS for n in (1, 0)}
    assert len(texts) == 1, texts
    return texts.pop()


def line_of(declared):
    return 5 + bool(declared)


def assert_refused(fails, declared, stmt, quoted, words):
    assert refusals(fails, declared, stmt) == 'in kernel k, line %d, "%s":\n%s' % (line_of(declared), quoted, words)


# ---------------------------------------------------------------- register tests
OPERATOR = "Unknown comparison operator %s: a register test compares with =="
RANGE = "compared value must be an integer from 0 to 65535, not %s"
SYMBOL = "Symbol comparisons are not allowed"


@pytest.mark.parametrize("declared, test, words", [
    ("r: kv.Reg = 0", "r != 1", OPERATOR % "!="),
    ("r: kv.Reg = 0", "r >= 1", OPERATOR % ">="),
    ("r: kv.Reg = 0", "r is None", OPERATOR % "is"),
    ("r: kv.Reg = 0", "r in (1, 2)", OPERATOR % "in"),
    ("r: kv.Reg = 0", "r not in (1, 2)", OPERATOR % "not in"),
    ("r: kv.Reg = 0", "r > 1", "comparisons with > are not allowed: a register test compares with =="),
    ("r: kv.Reg = 0", "r < 1", "comparisons with < are not allowed: a register test compares with =="),
    ("r: kv.Reg = 0", "r == 70000", RANGE % 70000),
    ("r: kv.Reg = 0", "r == -1", RANGE % -1),
    ("r: kv.Reg = 0", "r == 1.5", RANGE % 1.5),
    ("r: kv.Reg = 0", "r == True", RANGE % True),
    ("r: kv.Reg = 0", "r == 'a'", RANGE % "'a'"),
    ("r: kv.Reg = 0", "1 == r", SYMBOL),
    ("r: kv.Reg = 0\nthree: kv.Int = 3", "r == three", SYMBOL),
    ("r: kv.Reg = 0", "r == np.int64(3)", SYMBOL),
    ("r: kv.Reg = 0", "r == 2 + 1", SYMBOL),
    ("r: kv.Reg = 0", "r == -s", SYMBOL),
    ("x: kv.Var = 1", "x == 70000", RANGE % 70000),  # the literal is judged before the tables are read
    ("", "x != 1", OPERATOR % "!="),
])
@pytest.mark.parametrize("as_statement", [False, True])
def test_register_tests_refused_whatever_the_tables_hold(fails, declared, test, words, as_statement):
    stmt = test if as_statement else "if %s:\n    kv.nop()" % test
    lines = declared.count("\n") if declared else 0
    text = refusals(fails, declared, stmt)
    assert text == 'in kernel k, line %d, "%s":\n%s' % (line_of(declared) + lines, test, words)


@pytest.mark.parametrize("test, program", [
    ("r == 3", ["IRJumpConditional", "IRJumpInside", "IRTimingPlaceholder", "IRWait", "IRTimingPlaceholder"]),
    ("r == 3.0", ["IRJumpConditional", "IRJumpInside", "IRTimingPlaceholder", "IRWait", "IRTimingPlaceholder"]),
    ("r == 65535", ["IRJumpConditional", "IRJumpInside", "IRTimingPlaceholder", "IRWait", "IRTimingPlaceholder"]),
])
def test_register_tests_that_compile_are_not_refused_when_skipped(build, test, program):
    for head in HEADS:
        compiled, skipped = (build(body("r: kv.Reg = 0", head % n, "if %s:\n    pass" % test)) for n in (1, 0))
        assert [type(i).__name__ for i in compiled.instruction_list][2:] == program
        assert [type(i).__name__ for i in skipped.instruction_list] == ["IRMov", "IRMov"]


# ---------------------------------------------------------------- loop else
ELSE = "Unallowed else condition in Compile-time loops"


@pytest.mark.parametrize("declared, loop", [
    ("i: kv.Var = 0", "for i in range(2):\n    kv.nop()\nelse:\n    kv.nop()"),
    ("i: kv.Var = 0", "for i in range(0):\n    kv.nop()\nelse:\n    kv.nop()"),
    ("r: kv.Reg = 0", "for r in kv.repeat(2):\n    kv.nop()\nelse:\n    kv.nop()"),
    ("i: kv.Var = 0", "for i in kv.repeat(2):\n    kv.nop()\nelse:\n    kv.nop()"),
])
def test_a_loop_else_is_refused_when_skipped(fails, declared, loop):
    text = refusals(fails, declared, loop)
    assert text.startswith('in kernel k, line %d, "%s' % (line_of(declared), loop.split("\n")[0]))
    assert text.endswith('":\n' + ELSE)


def test_a_while_else_is_still_left_alone(build):
    k = build(body("", HEADS[0] % 0, "while True:\n    kv.nop()\nelse:\n    raise ValueError"))
    assert [type(i).__name__ for i in k.instruction_list] == ["IRMov"]


# ---------------------------------------------------------------- compile-time loop sources
SOURCE = "Unallowed for condition: a for loop runs over a declared compile-time variable or a call, such as np.arange(n)"


@pytest.mark.parametrize("loop", [
    "for i in [1, 2]: kv.nop()",
    "for i in (1, 2): kv.nop()",
    "for i in 1, 2: kv.nop()",
    "for i in []: raise ValueError",  # before the body
    "for i in 3: kv.nop()",
    "for i in 'ab': kv.nop()",
    "for i in i[0:1]: kv.nop()",
    "for i in np.pi: kv.nop()",
    "for i in [j for j in range(2)]: kv.nop()",
    "for i in range(0):\n    for i in (1, 2): kv.nop()",
])
def test_compile_time_loop_sources_refused_whatever_the_tables_hold(fails, loop):
    text = refusals(fails, "i: kv.Var = 0", loop)
    assert text == 'in kernel k, line %d, "%s":\n%s' % (6 + loop.count("\n"), loop.split("\n")[-1].strip(), SOURCE)


@pytest.mark.parametrize("stmt", [
    "for i in ys: kv.nop()",  # a name not declared
    "for i in i: kv.nop()",  # a value that is no sequence
    "j: kv.Var = 0\nfor j in [1, 2]: kv.nop()",  # a variable declared where nothing is compiled
])
def test_compile_time_loop_sources_the_tables_decide_are_left_when_skipped(build, fails, stmt):
    for head in HEADS:
        fails(body("i: kv.Var = 0", head % 1, stmt))
        assert [type(i).__name__ for i in build(body("i: kv.Var = 0", head % 0, stmt)).instruction_list] == ["IRMov"]


REGISTER_SOURCE = ("Unallowed for condition: a for loop over a register runs over a kernel function with a for hook, "
                   "such as kv.repeat(n)")


@pytest.mark.parametrize("declared, loop", [
    ("r: kv.Reg = 0", "for r in [1, 2]: kv.nop()"),
    ("r: kv.Reg = 0", "for r in range(2): kv.nop()"),
    ("n: kv.Int = 2", "for n in (1, 2): kv.nop()"),
    (None, "for s in x: kv.nop()"),
])
def test_register_loop_sources_refused_whatever_the_tables_hold(fails, declared, loop):
    assert_refused(fails, declared, loop, loop, REGISTER_SOURCE)


# ---------------------------------------------------------------- declarations
@pytest.mark.parametrize("stmt, words", [
    ("y: int = 3", "Unallowed variable declaration"),
    ("y: 3 = 3", "Unallowed variable declaration"),
    ("y: a.b[int] = [3]", "Unallowed variable declaration"),
    ("y: kv.Foo = 3", "Unknown variable type Foo"),
    ("y: 'foo'", "Unknown variable type foo"),
    ("y: kv.Var", "A declaration of type Var requires a value"),
    ("y: 'int'", "A declaration of type int requires a value"),
    ("y.z: kv.Var = 1", "Unallowed variable declaration xxx y.z"),
    ("y: int = kv.wait(-1)", "Unallowed variable declaration"),  # before the value is evaluated
])
def test_declarations_refused_whatever_the_tables_hold(fails, stmt, words):
    assert_refused(fails, "", stmt, stmt, words)


@pytest.mark.parametrize("stmt", ["y: kv.Var = 3", "y: list[int] = [3]", "y: kv.Reg", "y: kv.Var = kv.wait(-1)"])
def test_declarations_not_compiled_add_and_evaluate_nothing(build, stmt):
    for head in HEADS:
        k = build(body("", head % 0, stmt))
        assert [type(i).__name__ for i in k.instruction_list] == ["IRMov"] and "y" not in k.var_symbol


# ---------------------------------------------------------------- calls
KEYWORDS = "Function kv.%s could not have keywords"


@pytest.mark.parametrize("declared, stmt, quoted, words", [
    ("", "kv.wait(width=4e-9)", None, KEYWORDS % "wait"),
    ("", "kv.wait(**{'width': 4e-9})", None, KEYWORDS % "wait"),
    ("", "korwave.nop(x=1)", None, KEYWORDS % "nop"),
    ("", "kv.sned(width=4e-9)", None, KEYWORDS % "sned"),
    ("", "if kv.when(cond=1):\n    kv.nop()", "kv.when(cond=1)", KEYWORDS % "when"),
    ("r: kv.Reg = 0", "for r in kv.repeat(n=1):\n    kv.nop()", "kv.repeat(n=1)", KEYWORDS % "repeat"),
    ("i: kv.Var = 0", "for i in kv.repeat(n=1):\n    kv.nop()", "kv.repeat(n=1)", KEYWORDS % "repeat"),
    ("", "y: kv.Var = kv.nops(n=1)", "kv.nops(n=1)", KEYWORDS % "nops"),
    ("r: kv.Reg = 0", "r = kv.capture([1], acq=64e-9)", "kv.capture([1], acq=64e-9)", KEYWORDS % "capture"),
    ("", "os.getcwd()", None, "Unallowed function call"),
    ("", "y: kv.Var = math.sqrt(2)", "math.sqrt(2)", "Unallowed function call"),
    ("", "kv.nops[0]()", None, "Unallowed function call"),
])
def test_calls_refused_whatever_the_tables_hold(fails, declared, stmt, quoted, words):
    assert_refused(fails, declared, stmt, quoted or stmt, words)


# ---------------------------------------------------------------- hooks
def sweep(n):
    return range(n)


def sweep_for(kernel, node, value):
    """Takes `name = value` lines as a step of its own (a wait), any other
    statement as the kernel does."""
    for _ in value:
        for stmt in node.body:
            if isinstance(stmt, ast.Assign):
                kernel.instruction_list.append(K.IRWait(4e-9))
            else:
                kernel.visit(stmt)


def pick(cond):
    return cond


def pick_if(kernel, node, value):
    """A wait for each statement of the branch, whatever it says."""
    if value:
        kernel.instruction_list.extend(K.IRWait(4e-9) for _ in node.body)


@pytest.fixture
def hooks(monkeypatch):
    for name, function, hook in [("sweep", sweep, {"for_call": sweep_for}), ("pick", pick, {"if_call": pick_if})]:
        monkeypatch.setattr(K, name, function, raising=False)
        monkeypatch.setitem(KernelFunction.registry, name, KernelFunction(function, **hook))


@pytest.mark.parametrize("stmt, compiled", [
    ("for r in kv.sweep(2):\n    step = 5", ["IRWait", "IRWait"]),
    ("for r in kv.sweep(1):\n    step = 5\nelse:\n    raise ValueError", ["IRWait"]),
    ("if kv.pick(1):\n    step = 5\n    raise ValueError", ["IRWait", "IRWait"]),
])
def test_a_users_hook_judges_its_statements_wherever_they_stand(build, hooks, stmt, compiled):
    for head in HEADS:
        run, skipped = (build(body("r: kv.Reg = 0", head % n, stmt)) for n in (1, 0))
        assert [type(i).__name__ for i in run.instruction_list][2:] == compiled
        assert [type(i).__name__ for i in skipped.instruction_list] == ["IRMov", "IRMov"]


@pytest.mark.parametrize("declared, stmt, line, words", [
    ("r: kv.Reg = 0", "for r in kv.repeat(2):\n    step = 5", 7, "Defining a variable requires a variable type"),
    ("r: kv.Reg = 0", "if kv.when(1):\n    pass\nelse:\n    step = 5", 9,
     "Defining a variable requires a variable type"),
    ("i: kv.Var = 0", "for i in kv.sweep(2):\n    step = 5", 7, "Defining a variable requires a variable type"),
])
def test_the_librarys_hooks_and_unrolled_loops_keep_their_statements_checked(fails, hooks, declared, stmt, line,
                                                                              words):
    text = refusals(fails, declared, stmt)
    assert text == 'in kernel k, line %d, "step = 5":\n%s' % (line, words)


def test_compiles_statements_names_the_librarys_own_hooks(hooks):
    answers = {name: (KernelFunction.get_func(name).compiles_statements("if_call"),
                      KernelFunction.get_func(name).compiles_statements("for_call"))
               for name in ["when", "repeat", "sweep", "pick", "nop"]}
    assert answers == {"when": (True, False), "repeat": (False, True), "sweep": (False, False),
                       "pick": (False, False), "nop": (False, False)}


# ---------------------------------------------------------------- kernel classes
class OwnJudge(SimulationKernel):
    def _set_judge_symbol(self, left, right, node):  # any register test compiles to nothing
        pass


class OwnDeclarations(SimulationKernel):
    def _get_annotation_type(self, node):  # every annotation is a variable's
        return "Var"


class OwnLoopSources(SimulationKernel):
    def _is_compile_loop_func(self, node):  # any source is visited for its items
        return True

    def visit_List(self, node):
        return ast.literal_eval(node)


@pytest.mark.parametrize("cls, declared, stmt", [
    (OwnJudge, "r: kv.Reg = 0", "if r != 1:\n    kv.nop()"),
    (OwnJudge, "r: kv.Reg = 0", "if r == 70000:\n    kv.nop()"),
    (OwnDeclarations, "", "y: int = 3"),
    (OwnLoopSources, "i: kv.Var = 0", "for i in [1, 2]:\n    kv.nop()"),
])
def test_a_class_that_replaces_a_rule_takes_it_when_skipped_too(build, cls, declared, stmt):
    for head in HEADS:
        build(body(declared, head % 1, stmt), decorator=cls.wrap)
        skipped = build(body(declared, head % 0, stmt), decorator=cls.wrap)
        assert {type(i).__name__ for i in skipped.instruction_list} <= {"IRMov"}


class OwnVisit(SimulationKernel):
    def visit(self, node):  # takes raise itself, passes on the rest
        return None if isinstance(node, ast.Raise) else super().visit(node)


class OwnRaise(SimulationKernel):
    def visit_Raise(self, node):
        pass


@pytest.mark.parametrize("cls, words", [
    (OwnVisit, "raise is not part of the kernel language"),  # the check follows visitors, not visit
    (OwnRaise, None),
])
def test_a_class_takes_a_skipped_statement_by_a_visitor_of_its_kind(build, fails, cls, words):
    for head in HEADS:
        build(body("", head % 1, "raise ValueError"), decorator=cls.wrap)
        skipped = body("", head % 0, "raise ValueError")
        if words:
            assert fails(skipped, decorator=cls.wrap) == 'in kernel k, line 5, "raise ValueError":\n' + words
        else:
            assert [type(i).__name__ for i in build(skipped, decorator=cls.wrap).instruction_list] == ["IRMov"]
