"""The walks of the kernel's syntax tree: the refusals on every route (a kernel
class's own `visit`, the statements a hook or a loop does not compile), deep
trees, the visitor's memory of node classes, and statements that compile as
written."""
import ast
import gc
import os
import subprocess
import sys
import weakref

import pytest

from zyvdriver.korwave import _functions
from zyvdriver.korwave import kernel as K
from zyvdriver.korwave._functions import KernelFunction
from zyvdriver.korwave.kernel import Kernel, SimulationKernel

NOT_IN = " is not part of the kernel language"


def names(k):
    return [type(i).__name__ for i in k.instruction_list]


def refusal(line, quoted, words):
    """The message of a refusal at `line` of the build fixture's kernel."""
    return 'in kernel k, line %d, "%s":\n%s%s' % (line, quoted, words, NOT_IN)


# ---------------------------------------------------------------- a class's own visit
class SuperVisiting(SimulationKernel):
    def visit(self, node):
        self.seen = getattr(self, "seen", 0) + 1
        return super().visit(node)


class NodeVisitorVisiting(SimulationKernel):
    def visit(self, node):
        self.seen = getattr(self, "seen", 0) + 1
        return ast.NodeVisitor.visit(self, node)


@pytest.mark.parametrize("cls", [SuperVisiting, NodeVisitorVisiting])
@pytest.mark.parametrize("body, line, words", [
    ("kv.nop(), kv.wait_trig()", 3, "a tuple as a statement"),
    ("kv.nop()\n[kv.nop() for _ in range(3)]", 4, "a list comprehension as a statement"),
    ("kv.nop() or kv.wait_trig()", 3, "a boolean expression as a statement"),
    ("kv.frame_reset", 3, "kv.frame_reset without its call"),
    ("x: kv.Var = 1\nx", 4, "the name x as a statement"),
    ("r: kv.Reg = 0\nr == 1 == 2", 4, "a chained comparison"),
    ("if kv.when(1):\n    raise ValueError", 4, "raise"),
])
def test_a_class_visit_that_passes_on_keeps_every_refusal(fails, cls, body, line, words):
    quoted = body.split("\n")[line - 3].strip()
    assert fails(body, decorator=cls.wrap) == refusal(line, quoted, words)


@pytest.mark.parametrize("cls", [SuperVisiting, NodeVisitorVisiting])
@pytest.mark.parametrize("body, program", [
    ("x: kv.Var = -2\nkv.wait(-x * 4e-9)", [("IRWait", 8e-9)]),
    ("kv.nop()\nkv.nops(2)", [("IRNop", None)] * 3),
])
def test_a_class_visit_that_passes_on_compiles_as_a_plain_kernel(build, cls, body, program):
    k = build(body, decorator=cls.wrap)
    assert [(type(i).__name__, getattr(i, "width", None)) for i in k.instruction_list] == program and k.seen


def test_a_class_visit_with_visitors_of_its_own_takes_their_kinds(build):
    class Tuples(SuperVisiting):
        def visit_Tuple(self, node):
            return tuple(self.visit(e) for e in node.elts)

    class Walking(SuperVisiting):
        def generic_visit(self, node):
            self.walked = getattr(self, "walked", []) + [type(node).__name__]

    assert names(build("kv.nop(), kv.wait_trig()", decorator=Tuples.wrap)) == ["IRNop", "IRWaitTrig"]
    k = build("kv.nop() or kv.wait_trig()\nkv.frame_reset", decorator=Walking.wrap)
    assert k.instruction_list == [] and k.walked == ["BoolOp", "Attribute"]


# ---------------------------------------------------------------- attribute hooks
class Missing(SimulationKernel):
    def __getattr__(self, name):
        raise AttributeError(name)


class Answering(SimulationKernel):
    def __getattr__(self, name):  # a function that does nothing for any name the class lacks
        if name.startswith("__"):
            raise AttributeError(name)
        return lambda *args: None


class PassingThrough(SimulationKernel):
    def __getattribute__(self, name):
        return super().__getattribute__(name)


@pytest.mark.parametrize("cls", [Missing, Answering, PassingThrough])
@pytest.mark.parametrize("body, line, words", [
    ("kv.nop() or kv.wait_trig()", 3, "a boolean expression as a statement"),
    ("kv.nop(), kv.wait_trig()", 3, "a tuple as a statement"),
    ("kv.frame_reset", 3, "kv.frame_reset without its call"),
    ("if kv.when(0):\n    raise ValueError", 4, "raise"),
    ("if kv.when(1):\n    raise ValueError", 4, "raise"),
    ("if kv.when(1):\n    kv.nop() or kv.wait_trig()", 4, "a boolean expression as a statement"),
    ("r: kv.Reg = 0\nfor r in kv.repeat(1):\n    kv.frame_reset", 5, "kv.frame_reset without its call"),
])
def test_a_class_with_attribute_hooks_keeps_every_refusal(fails, cls, body, line, words):
    quoted = body.split("\n")[line - 3].strip()
    assert fails(body, decorator=cls.wrap) == refusal(line, quoted, words)


@pytest.mark.parametrize("cls", [Missing, Answering, PassingThrough])
def test_a_class_with_attribute_hooks_compiles_with_the_visitors_it_defines(build, cls):
    class Tuples(cls):
        def visit_Tuple(self, node):
            return tuple(self.visit(e) for e in node.elts)

    assert names(build("kv.nop()\nkv.wait(4e-9)", decorator=cls.wrap)) == ["IRNop", "IRWait"]
    assert names(build("kv.nop(), kv.wait_trig()", decorator=Tuples.wrap)) == ["IRNop", "IRWaitTrig"]
    assert names(build("if kv.when(0):\n    kv.nop(), kv.wait_trig()\nkv.nop()", decorator=Tuples.wrap)) == ["IRNop"]


# ---------------------------------------------------------------- statements not compiled
@pytest.mark.parametrize("body, line, words", [
    ("if kv.when(0):\n    raise ValueError", 4, "raise"),
    ("if kv.when(1):\n    kv.nop()\nelse:\n    import os", 6, "import"),
    ("if kv.when(0):\n    kv.nop()\n    [kv.nop() for _ in range(2)]", 5, "a list comprehension as a statement"),
    ("if kv.when(0):\n    if kv.when(1):\n        pass\n    else:\n        kv.wait_trig, kv.nop()", 7,
     "a tuple as a statement"),
    ("r: kv.Reg = 0\nfor r in kv.repeat(0):\n    while True:\n        break", 6, "break"),
    ("r: kv.Reg = 0\nif kv.when(0):\n    r == 1 == 2", 5, "a chained comparison"),
    ("i: kv.Var = 0\nfor i in range(0):\n    assert i", 5, "assert"),
    ("if kv.when(0):\n    def inner():\n        pass", 4, "a nested def"),
    ("if kv.when(0):\n    return\nkv.nop()", 4, "a return before the end of the kernel function"),
    ("if kv.when(0):\n    import os\nelse:\n    raise ValueError", 4, "import"),
])
def test_statements_not_compiled_are_refused_as_compiled_ones(fails, body, line, words):
    quoted = body.split("\n")[line - 3].strip()
    text = fails(body)
    assert text.startswith('in kernel k, line %d, "%s' % (line, quoted)) and text.endswith('":\n' + words + NOT_IN)


@pytest.mark.parametrize("body, line, detail", [
    ("y: kv.Var = 1\nif kv.when(%d):\n    y += 1", 5, "Unallowed variable declaration"),
    ("if kv.when(%d):\n    z += 1", 4, "Defining a variable requires a variable type"),
    ("if kv.when(%d):\n    z = 1", 4, "Defining a variable requires a variable type"),
    ("if kv.when(%d):\n    a, b = kv.nop()", 4, "Defining a variable requires a variable type"),
    ("y: kv.Var = 1\nif kv.when(%d):\n    y = z = kv.nop()", 5, "assign must have only one target"),
    ("y: kv.Var = 1\nif kv.when(%d):\n    y = 2\n    raise ValueError", 5, "Unallowed variable declaration"),
    ("r: kv.Reg = 0\nif kv.when(%d):\n    if r == 1 == 2:\n        pass", 5, "Unknown judgement type"),
    ("r: kv.Reg = 0\nif kv.when(%d):\n    if r:\n        pass", 5, "Unknown judgement type"),
    ("r: kv.Reg = 0\nif kv.when(%d):\n    if np.any(r):\n        pass", 5, "Unknown judgement type"),
    ("if kv.when(%d):\n    while 1:\n        kv.nop()", 4, "not allowed while"),
])
def test_statements_refused_whatever_the_tables_hold_are_refused_when_not_compiled(fails, body, line, detail):
    compiled, skipped = fails(body % 1), fails(body % 0)
    assert compiled == skipped and skipped.startswith("in kernel k, line %d" % line) and skipped.endswith(detail)


@pytest.mark.parametrize("body, program", [
    ("if kv.when(0):\n    return", []),
    ("kv.nop()\nif kv.when(0):\n    kv.wait_trig()\nelse:\n    kv.nop()", ["IRNop", "IRNop"]),
    ("x: kv.Var = 1\nif kv.when(0):\n    x = kv.capture([1], 64e-9)\n    kv.wait(-1)", []),
    ("if kv.when(0):\n    r: kv.Reg = 0\n    r = kv.receive(1)\nkv.nop()", ["IRNop"]),
])
def test_statements_not_compiled_add_and_evaluate_nothing(build, body, program):
    assert names(build(body)) == program


def test_the_first_refusal_in_source_order_is_reported(fails):
    # an error of a compiled statement before the skipped branch comes first
    assert fails("kv.wait(-1)\nif kv.when(0):\n    raise ValueError").startswith('in kernel k, line 3, "kv.wait(-1)"')
    assert fails("if kv.when(1):\n    kv.wait(-1)\nelse:\n    raise ValueError").startswith(
        'in kernel k, line 4, "kv.wait(-1)"')


def test_a_class_and_a_users_hook_still_take_what_they_are_given(build, monkeypatch):
    class Raising(SimulationKernel):
        def visit_Raise(self, node):
            self.raised = True

    class SelfVisiting(SimulationKernel):
        def visit_If(self, node):  # compiles the body, whatever the test
            for stmt in node.body:
                self.visit(stmt)

    def first(cond):
        return cond

    def hook(kernel, node, value):  # the body only, without looking at the else
        for stmt in node.body:
            kernel.visit(stmt)

    monkeypatch.setattr(K, "first", first, raising=False)
    monkeypatch.setitem(KernelFunction.registry, "first", KernelFunction(first, if_call=hook))
    assert names(build("if kv.when(0):\n    raise ValueError\nkv.nop()", decorator=Raising.wrap)) == ["IRNop"]
    assert names(build("if kv.when(0):\n    kv.nop()\nelse:\n    import os", decorator=SelfVisiting.wrap)) == ["IRNop"]
    assert names(build("if kv.first(1):\n    kv.nop()\nelse:\n    import os")) == ["IRNop"]


# ---------------------------------------------------------------- deep trees
TREES = '''
def tuples(n):
    node = ast.Constant(1)
    for _ in range(n):
        node = ast.Tuple(elts=[node], ctx=ast.Load())
    return node

def ifs(n):
    body = [ast.Pass()]
    for _ in range(n):
        test = ast.Compare(left=ast.Name("r", ast.Load()), ops=[ast.Eq()], comparators=[ast.Constant(1)])
        body = [ast.If(test=test, body=body, orelse=[])]
    return body

class Passing(Kernel):
    def visit(self, node):
        return super().visit(node)
'''
DEEP = '''
import ast, sys
sys.setrecursionlimit(100000)
from zyvdriver.korwave.kernel import Kernel, SimulationKernel, _check_skipped
''' + TREES + '''
k = Kernel()
k.register_symbol, k.instruction_list = {"r": 0, "feedbackchnl_r": 0}, []
try:
    %s
    print("done")
except RecursionError:
    print("RecursionError")
'''


@pytest.mark.parametrize("walk, printed", [
    ("k.generic_visit(tuples(20000))", "done"),
    ("Kernel.generic_visit(k, ast.Expr(value=tuples(20000)))", "done"),
    ("Passing().generic_visit(tuples(20000))", "RecursionError"),
    ("k.visit(ifs(20000)[0])", "RecursionError"),
    ("_check_skipped(k, ifs(20000))", "RecursionError"),
    ("sys.setrecursionlimit(1000); k.generic_visit(tuples(20000))", "RecursionError"),
])
def test_deep_trees_never_overflow_the_c_stack(walk, printed):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", DEEP % walk], capture_output=True, text=True, env=env)
    assert (run.returncode, run.stdout.strip(), run.stderr) == (0, printed, "")


IN_A_THREAD = '''
import ast, sys, threading
from zyvdriver.korwave.kernel import Kernel, _check_skipped
''' + TREES + '''
# The trees are freed by the main thread: the interpreter frees a deep tree on
# the C stack of the thread that drops it, which a small stack does not hold
# on every version (3.13 included).
kept = []
_tuples, _ifs = tuples, ifs
def tuples(n):
    kept.append(_tuples(n))
    return kept[-1]
def ifs(n):
    kept.append(_ifs(n))
    return kept[-1]

def run(got):
    k = Kernel()
    k.register_symbol, k.instruction_list = {"r": 0, "feedbackchnl_r": 0}, []
    try:
        %s
        got.append("done")
    except RecursionError:
        got.append("RecursionError")

if %r:
    sys.setrecursionlimit(%r)
threading.stack_size(%d * 1024)
got = []
thread = threading.Thread(target=run, args=(got,))
thread.start()
thread.join()
print(*got)
'''


@pytest.mark.parametrize("limit", [None, 100000])
@pytest.mark.parametrize("walk, kib, printed", [
    ("Passing().visit(tuples(100000))", 256, "RecursionError"),
    ("Passing().visit(tuples(100000))", 512, "RecursionError"),
    ("Passing().visit(tuples(100000))", 1024, "RecursionError"),
    ("Passing().visit(tuples(100000))", 8192, "RecursionError"),
    ("k.visit(ifs(100000)[0])", 256, "RecursionError"),
    ("_check_skipped(k, ifs(100000))", 256, "RecursionError"),
    ("Passing().visit(tuples(20))", 256, "done"),
    ("k.visit(ifs(20)[0])", 256, "done"),
])
def test_deep_trees_never_overflow_a_threads_small_stack(walk, kib, printed, limit):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", IN_A_THREAD % (walk, limit, limit, kib)], capture_output=True,
                         text=True, env=env)
    assert (run.returncode, run.stdout.strip(), run.stderr) == (0, printed, "")


@pytest.fixture
def recursion_limit():
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(20000)
    yield
    sys.setrecursionlimit(limit)


def test_a_kernel_source_too_deep_to_keep_a_copy_of_compiles(build, recursion_limit):
    source = "x = " + " + ".join(["1"] * 3000)
    try:
        compile(source, "<probe>", "exec")
    except RecursionError:  # an interpreter whose own compiler refuses such depth
        pytest.skip("the interpreter does not compile an expression 3000 levels deep")
    k = build("x: kv.Var = " + " + ".join(["1"] * 3000))
    assert k.var_symbol["x"] == 3000 and k.parse() == [] and k.var_symbol["x"] == 3000


# ---------------------------------------------------------------- memory of node classes
@pytest.mark.parametrize("route", [
    lambda k, node: k.visit(node),
    lambda k, node: k.generic_visit(ast.Expr(value=node)),
    lambda k, node: K._check_skipped(k, [node]),
])
def test_node_classes_met_by_the_visitor_are_not_kept(route):
    k = Kernel()
    refs = []
    for i in range(5):
        cls = type("Node%d" % i, (ast.stmt,), {"_fields": ()})
        route(k, cls())
        refs.append(weakref.ref(cls))
        del cls
    gc.collect()
    assert [r() for r in refs] == [None] * 5


# ---------------------------------------------------------------- statements as written
@pytest.mark.parametrize("body, program", [
    ("kv.wait(4e-9)\nwaves[0:2]", ["IRWait", "IRNop", "IRWaitTrig"]),
    ("waves[::-1]", ["IRFrameRst", "IRWaitTrig", "IRNop"]),
    ("waves[2]\nwaves[:1]", ["IRFrameRst", "IRNop"]),
    ("r: kv.Reg = 0\nif r == -0:\n    pass", ["IRMov", "IRJumpConditional", "IRJumpInside", "IRTimingPlaceholder",
                                           "IRWait", "IRTimingPlaceholder"]),
])
def test_statements_compile_as_written(build, body, program):
    waves = [_functions.nop(), _functions.wait_trig(), _functions.frame_reset()]
    assert names(build(body, 'waves: "list"', waves)) == program


@pytest.mark.parametrize("body, line, quoted, detail", [
    ("r: kv.Reg = 0\nr == 1 == 2", 4, "r == 1 == 2", "a chained comparison" + NOT_IN),
    ("r: kv.Reg = 0\nif r == -1:\n    pass", 4, "r == -1", "compared value must be an integer from 0 to 65535, not -1"),
    ("r: kv.Reg = 0\nif r == -2.5:\n    pass", 4, "r == -2.5",
     "compared value must be an integer from 0 to 65535, not -2.5"),
    ("r: kv.Reg = 0\nif r == -x:\n    pass", 4, "r == -x", "Symbol comparisons are not allowed"),
])
def test_statements_refused_as_written(fails, body, line, quoted, detail):
    assert fails(body, 'x: "int" = 1') == 'in kernel k, line %d, "%s":\n%s' % (line, quoted, detail)
