"""The caches of the kernel road are invisible (a kernel built, parsed and
evaluated through them gives what reading, parsing and rendering afresh
gives), bounded; the road leaves automatic collection alone: every thread and
every piece of user code the road calls sees it as whoever set it last left
it."""
import ast
import builtins
import gc
import inspect
import linecache
import random
import sys
import weakref

import astor
import numpy as np
import pytest

from zyvdriver.korwave import _functions, _ir
from zyvdriver.korwave import kernel as K
from zyvdriver.korwave._functions import KernelFunction
from zyvdriver.korwave._pipeline import pipeline
from zyvdriver.korwave.kernel import Kernel, KernelParseError

ROAD = "def k(a: kv.Var = 1):\n    kv.wait_trig()\n    kv.wait(a * 4e-9)\n    kv.wait(8e-9)\n"
FIRST = "def k(a: kv.Var = 1):\n    kv.wait(a * 4e-9)\n    kv.wait(8e-9)\n"
REAL_COMPILE = compile
SECOND = "def k(a: kv.Var = 1):\n    kv.wait(a * 12e-9)\n    kv.nop()\n    kv.wait(8e-9)\n"


def widths(ir):
    return [(type(x).__name__, getattr(x, "width", None)) for x in ir]


@pytest.fixture
def probe(monkeypatch):
    """`probe` in the kernel module: the list of (argument, weak reference to
    the code that called it)."""
    seen = []

    def fn(value):
        seen.append((value, weakref.ref(sys._getframe(1).f_code)))

    monkeypatch.setattr(K, "probe", fn, raising=False)
    return seen


# ---------------------------------------------------------------- sources
def test_a_changed_source_file_is_read_again(kernel_source):
    ns = kernel_source(FIRST, kv=_functions)
    func = ns["k"]
    first = Kernel(func, (2,), {})
    assert widths(first.parse()) == [("IRWait", 8e-9), ("IRWait", 8e-9)]
    filename = func.__code__.co_filename
    linecache.cache[filename] = (len(SECOND), None, SECOND.splitlines(True), filename)
    again = Kernel(func, (2,), {})
    assert again.top_src == SECOND
    assert widths(again.parse()) == [("IRWait", 24e-9), ("IRNop", None), ("IRWait", 8e-9)]
    assert ast.dump(again.top_node) == ast.dump(ast.parse(SECOND))


def test_lines_changed_in_place_are_read_again(kernel_source):
    func = kernel_source(FIRST, kv=_functions)["k"]
    assert Kernel(func).top_src == FIRST
    lines = linecache.cache[func.__code__.co_filename][2]
    lines[1] = "    kv.wait(a * 16e-9)\n"
    k = Kernel(func, (1,), {})
    assert k.top_src == FIRST.replace("4e-9", "16e-9")
    assert widths(k.parse())[0] == ("IRWait", 16e-9)


@pytest.mark.parametrize("replace", [
    lambda mp, fake: mp.setattr(inspect, "getsource", fake),
    lambda mp, fake: mp.setattr(K, "inspect", type("I", (), {"getsource": staticmethod(fake)})),
    lambda mp, fake: mp.setattr(inspect, "getsourcelines", lambda f: ([fake(f)], 1)),
    lambda mp, fake: mp.setattr(linecache, "getlines", lambda *a: fake(None).splitlines(True)),
])
def test_a_replaced_getsource_is_called(kernel_source, monkeypatch, replace):
    func = kernel_source(FIRST, kv=_functions)["k"]
    assert Kernel(func).top_src == FIRST  # now in the cache
    replace(monkeypatch, lambda f: SECOND)
    k = Kernel(func, (1,), {})
    assert k.top_src == SECOND
    assert widths(k.parse()) == [("IRWait", 12e-9), ("IRNop", None), ("IRWait", 8e-9)]


def test_an_own_remove_tabs_is_called(kernel_source):
    func = kernel_source(FIRST, kv=_functions)["k"]
    Kernel(func)

    class Own(Kernel):
        @staticmethod
        def _remove_tabs(source):
            return source.replace("4e-9", "20e-9")

    k = Own(func, (1,), {})
    assert widths(k.parse())[0] == ("IRWait", 20e-9)
    assert Kernel(func).top_src == FIRST


@pytest.mark.parametrize("replace", [
    lambda mp, parse: mp.setattr(ast, "parse", parse),
    lambda mp, parse: mp.setattr(K, "ast", type("A", (), {"parse": staticmethod(parse)})),
    lambda mp, parse: mp.setattr(builtins, "compile", lambda s, *a, **kw: parse(s)),
])
def test_a_replaced_parser_parses_at_construction(kernel_source, monkeypatch, replace):
    func = kernel_source(FIRST, kv=_functions)["k"]
    Kernel(func).parse()  # now in the cache
    parsed = []

    def real(src):
        return REAL_COMPILE(src, "<unknown>", "exec", ast.PyCF_ONLY_AST)

    def parse(src):
        parsed.append(src)
        return real(SECOND)

    replace(monkeypatch, parse)
    k = Kernel(func, (1,), {})
    assert (parsed, ast.dump(k.top_node)) == ([FIRST], ast.dump(real(SECOND)))


def test_construction_trees_are_new_and_private(kernel_source):
    func = kernel_source(FIRST, kv=_functions)["k"]
    a = Kernel(func, (1,), {})
    a.top_node.body[0].body[0].value.args[0].left.id = "nothing"
    b = Kernel(func, (1,), {})
    assert a.top_node is not b.top_node
    assert ast.dump(b.top_node) == ast.dump(ast.parse(FIRST))
    assert widths(b.parse())[0] == ("IRWait", 4e-9)


def _edit_constant(k):
    k.top_node.body[0].body[1].value.args[0].value = 3e-9


def _edit_name(k):
    k.top_node.body[0].body[0].value.args[0].left.id = "nothing"


def _replace_a_node(k):
    calls = k.top_node.body[0].body
    calls[1] = ast.parse("kv.wait(8e-9)").body[0]


@pytest.mark.parametrize("edit", [_edit_constant, _edit_name, _replace_a_node])
def test_a_parse_after_an_edit_of_the_construction_tree_parses_afresh(kernel_source, edit):
    func = kernel_source(FIRST, kv=_functions)["k"]
    Kernel(func).parse()
    k = Kernel(func, (1,), {})
    edit(k)
    assert widths(k.parse()) == [("IRWait", 4e-9), ("IRWait", 8e-9)]
    assert ast.dump(k.top_node, include_attributes=True) == ast.dump(ast.parse(FIRST), include_attributes=True)


@pytest.mark.parametrize("hold", ["tree", "node", "list", "fields", "weak"])
def test_a_construction_tree_held_elsewhere_is_left_alone(kernel_source, hold):
    func = kernel_source(FIRST, kv=_functions)["k"]
    Kernel(func).parse()
    k = Kernel(func, (1,), {})
    body = k.top_node.body[0].body
    held = {"tree": lambda: k.top_node, "node": lambda: body[1], "list": lambda: body[1].value.args,
            "fields": lambda: vars(body[1].value), "weak": lambda: weakref.ref(body[1])}[hold]()
    del body
    before = k.top_node
    k.parse()
    assert k.top_node is not before
    assert ast.dump(k.top_node) == ast.dump(ast.parse(FIRST))
    if hold == "weak":
        del before
        assert held() is None  # the construction's tree went with the parse
        return
    node = k.top_node.body[0].body[1]
    assert node is not held and node.value is not held and node.value.args is not held


def test_a_parse_gives_a_tree_equal_to_a_new_parse(kernel_source):
    func = kernel_source(ROAD, kv=_functions)["k"]
    for _ in range(2):
        k = Kernel(func, (2,), {})
        k.parse()
        assert ast.dump(k.top_node, include_attributes=True) == ast.dump(ast.parse(ROAD), include_attributes=True)
        k.parse()
        assert ast.dump(k.top_node, include_attributes=True) == ast.dump(ast.parse(ROAD), include_attributes=True)


def _tracked_nodes():
    return sum(isinstance(o, ast.AST) for o in gc.get_objects())


def test_a_construction_makes_no_tracked_node_but_those_of_its_tree(kernel_source):
    """The private tree that a kernel keeps is no object of the collector's:
    a construction, parsing or copying, adds to the tracked nodes only those
    of the tree it hands over."""
    func = kernel_source(ROAD, kv=_functions)["k"]
    for _ in range(2):  # parsed, then copied from the private tree
        gc.collect()
        before = _tracked_nodes()
        k = Kernel(func, (1,), {})
        own = sum(bool(vars(n)) for n in ast.walk(k.top_node))
        assert _tracked_nodes() - before == own
        del k


def test_a_dead_function_leaves_the_cache(kernel_source):
    k = Kernel(kernel_source(FIRST, kv=_functions)["k"])
    text = k.top_src
    del k
    gc.collect()
    assert sys.getrefcount(text) == 2  # the name and the argument


def test_sources_are_bounded(kernel_source):
    funcs = [kernel_source(FIRST.replace("4e-9", "%d * 4e-9" % i), kv=_functions)["k"] for i in range(80)]
    first = Kernel(funcs[0]).top_src
    held = sys.getrefcount(first)
    for f in funcs[1:]:
        Kernel(f)
    assert sys.getrefcount(first) < held  # dropped from the cache while its function lives
    assert Kernel(funcs[0]).top_src == first


@pytest.mark.parametrize("after, edit, read", [
    # the line that ends the block, then the end of the file: both take part
    ("x = 1\n", lambda lines: lines.__setitem__(3, "    kv.nop()\n"), FIRST + "    kv.nop()\n"),
    ("", lambda lines: lines.append("    kv.nop()\n"), FIRST + "    kv.nop()\n"),
    ("\n# note\n", lambda lines: lines.append("    kv.nop()\n"), FIRST + "\n# note\n    kv.nop()\n"),
    # lines after the one that ends the block do not
    ("x = 1\ny = 2\n", lambda lines: lines.__setitem__(4, "    kv.nop()\n"), FIRST),
])
def test_lines_after_the_block_are_read_again_where_they_count(kernel_source, after, edit, read):
    func = kernel_source(FIRST + after, kv=_functions)["k"]
    first = Kernel(func).top_src
    edit(linecache.cache[func.__code__.co_filename][2])
    again = Kernel(func).top_src
    assert again == read == inspect.getsource(func)
    assert (again is first) is (read == FIRST)


def test_a_source_entry_keeps_no_copy_of_the_files_lines(kernel_source):
    tail = "".join("x%d = %d\n" % (i, i) for i in range(1000))
    func = kernel_source(FIRST + tail, kv=_functions)["k"]
    lines = linecache.cache[func.__code__.co_filename][2]
    counts = sys.getrefcount(lines), sys.getrefcount(lines[-1])
    Kernel(func).parse()
    Kernel(func).parse()
    assert (sys.getrefcount(lines), sys.getrefcount(lines[-1])) == counts


# ---------------------------------------------------------------- expression code
def test_equal_calls_share_their_code(kernel_source, probe):
    body = "def k():\n    kv.probe(1)\n    kv.probe(1)\n"
    Kernel(kernel_source(body, kv=_functions)["k"]).parse()
    Kernel(kernel_source(body.replace("\n", "\n\n"), kv=_functions)["k"]).parse()
    codes = {ref() for _, ref in probe}
    assert len(codes) == 1 and None not in codes


@pytest.mark.parametrize("a, b", [("1", "1.0"), ("1", "True"), ("0.0", "-0.0"), ("'x'", "b'x'"), ("1", "(1)")])
def test_calls_that_read_differently_are_told_apart(kernel_source, probe, a, b):
    body = "def k():\n    kv.probe(%s)\n    kv.probe(%s)\n" % (a, b)
    Kernel(kernel_source(body, kv=_functions)["k"]).parse()
    values = [v for v, _ in probe]
    assert [repr(v) for v in values] == [repr(eval(a)), repr(eval(b))]


def test_code_is_bounded(kernel_source, probe):
    body = "def k():\n" + "".join("    kv.probe(%d)\n" % i for i in range(4200))
    Kernel(kernel_source("def k():\n    kv.probe(-1)\n", kv=_functions)["k"]).parse()
    first = probe[0][1]
    assert first() is not None
    Kernel(kernel_source(body, kv=_functions)["k"]).parse()
    gc.collect()
    assert first() is None


def _literal(size, seed):
    return repr("%d:" % seed + "x" * size)


def test_code_is_bounded_in_bytes(kernel_source, probe):
    """Kernels of one long literal each: every entry counts at least its text,
    and the entries together stay within the budget."""
    entries, counted, budget = K._code_caches()
    assert 0 < budget <= 64 << 20 and counted <= budget
    text = _literal(300_000, 0)
    Kernel(kernel_source("def k():\n    kv.probe(%s)\n" % text, kv=_functions)["k"]).parse()
    after = K._code_caches()
    assert after[1] - counted >= 2 * len(text)  # by text and by structure
    for seed in range(1, 80):
        Kernel(kernel_source("def k():\n    kv.probe(%s)\n" % _literal(300_000, seed), kv=_functions)["k"]).parse()
        entries, counted, _ = K._code_caches()
        assert counted <= budget
    gc.collect()
    assert len(probe) == 80 and entries < 4096 and probe[0][1]() is None  # dropped for its bytes


def test_code_too_large_for_the_cache_is_not_kept(kernel_source, probe):
    func = kernel_source("def k():\n    kv.probe(%s)\n" % _literal(3_000_000, 1), kv=_functions)["k"]
    before = K._code_caches()
    Kernel(func).parse()
    Kernel(func).parse()
    assert K._code_caches()[:2] == before[:2]
    gc.collect()
    assert len(probe) == 2 and probe[0][1]() is None  # compiled again each time
    assert probe[0][0] == probe[1][0] == "1:" + "x" * 3_000_000


@pytest.mark.parametrize("replacement", ["(", "probe(2)\n", "probe(3) if True else 0\n"])
def test_a_replaced_to_source_is_called(kernel_source, probe, monkeypatch, replacement):
    body = "def k():\n    kv.probe(1)\n"
    func = kernel_source(body, kv=_functions)["k"]
    Kernel(func).parse()
    seen = []

    def to_source(node):
        seen.append(type(node).__name__)
        return replacement

    monkeypatch.setattr(astor, "to_source", to_source)
    k = Kernel(func)
    if replacement == "(":
        with pytest.raises(KernelParseError, match="Function Parse Error, "):
            k.parse()
    else:
        k.parse()
        assert [v for v, _ in probe] == [1, eval(replacement, {"probe": lambda v: v})]
    assert seen == ["Call"]


class _Text(str):
    """A text of a user's renderer that the cache by text does not keep."""


@pytest.mark.parametrize("beside", ["thread", "outer parse"])
def test_the_code_of_a_users_renderer_goes_with_its_parse(kernel_source, probe, monkeypatch, beside):
    """With a user's to_source, the code of a node is kept for its own parse
    only: it is gone when that parse ends, while another parse (on another
    thread, or the one this parse runs inside) still runs."""
    import threading

    monkeypatch.setattr(astor, "to_source", lambda node: _Text(astor.code_gen.to_source(node)))
    func = kernel_source("def k():\n    kv.probe(1)\n    while True:\n        kv.probe(2)\n", kv=_functions)["k"]
    other = kernel_source("def k():\n    kv.wait_for(0)\n", kv=_functions)["k"]
    inside, done, alive = threading.Event(), threading.Event(), []

    def wait_for(value):
        if beside == "thread":
            inside.set()
            assert done.wait(10)
            return
        Kernel(func).parse()
        gc.collect()
        alive.append([ref() is not None for _, ref in probe])

    monkeypatch.setattr(K, "wait_for", wait_for, raising=False)
    if beside == "thread":
        thread = threading.Thread(target=lambda: Kernel(other).parse())
        thread.start()
        assert inside.wait(10)
        try:
            Kernel(func).parse()
            gc.collect()
            alive.append([ref() is not None for _, ref in probe])
        finally:
            done.set()
            thread.join(10)
    else:
        Kernel(other).parse()
    assert [v for v, _ in probe] == [1, 2, 2] and alive == [[False] * 3]
    assert probe[1][1] is probe[2][1]  # the `while True` body's code, compiled once for both visits


def test_a_hook_that_rewrites_the_call_is_seen(kernel_source, probe, monkeypatch):
    turn = iter([5, 6, 7, 8])

    def pre(kernel, call):
        call.args = [ast.Constant(next(turn))]

    monkeypatch.setitem(KernelFunction.registry, "probe", KernelFunction(K.probe, pre_call=pre))
    body = "def k():\n    kv.probe(1)\n    kv.probe(1)\n"
    func = kernel_source(body, kv=_functions)["k"]
    Kernel(func).parse()
    Kernel(func).parse()
    assert [v for v, _ in probe] == [5, 6, 7, 8]
    # the written tree stays unchanged: the copy's argument list was replaced
    assert ast.dump(Kernel(func).top_node) == ast.dump(ast.parse(body))


def test_a_hook_that_changes_an_argument_in_place_is_seen(kernel_source, probe, monkeypatch):
    def pre(kernel, call):
        call.args[0].value += 10

    monkeypatch.setitem(KernelFunction.registry, "probe", KernelFunction(K.probe, pre_call=pre))
    func = kernel_source("def k():\n    kv.probe(1)\n    kv.probe(1)\n", kv=_functions)["k"]
    Kernel(func).parse()
    Kernel(func).parse()
    assert [v for v, _ in probe] == [11, 11, 11, 11]


@pytest.mark.parametrize("text", ["# -*- coding: latin-1 -*-\nprobe('\u00e9')\n", "# coding: ascii\nprobe('\u00e9')\n",
                                  "\ufeffprobe(1)\n", "  probe(2)\n", "probe(3)\x00\n"])
def test_a_renderers_text_compiles_as_eval_compiles_it(kernel_source, probe, monkeypatch, text):
    try:
        expected = repr(eval(text, {"probe": lambda v: v}))
    except Exception as e:
        expected = "Function Parse Error, " + str(e)
    monkeypatch.setattr(astor, "to_source", lambda node: text)
    func = kernel_source("def k():\n    kv.probe(1)\n", kv=_functions)["k"]
    try:
        Kernel(func).parse()
        got = repr(probe[0][0])
    except KernelParseError as e:
        got = str(e).split("\n", 1)[1]
    assert got == expected


def _generator_method(monkeypatch):
    def visit_Constant(self, node):
        self.write(repr(node.value + 10))

    monkeypatch.setattr(astor.code_gen.SourceGenerator, "visit_Constant", visit_Constant)


def _generator_class(monkeypatch):
    class Generator(astor.code_gen.SourceGenerator):
        def visit_Constant(self, node):
            self.write(repr(node.value + 10))

    monkeypatch.setattr(astor.code_gen, "SourceGenerator", Generator)


def _generator_base(monkeypatch):
    def visit(self, node, abort=None):
        if isinstance(node, ast.Constant):
            return self.write(repr(node.value + 10))
        return original(self, node)

    original = astor.node_util.ExplicitNodeVisitor.visit
    monkeypatch.setattr(astor.node_util.ExplicitNodeVisitor, "visit", visit)


def _pretty_source(monkeypatch):
    defaults = list(astor.to_source.__defaults__)
    defaults[3] = lambda result: "".join(result).replace("1", "11")
    monkeypatch.setattr(astor.to_source, "__defaults__", tuple(defaults))


@pytest.mark.parametrize("change", [_generator_method, _generator_class, _generator_base, _pretty_source])
def test_a_changed_generator_of_astor_renders_again(kernel_source, probe, monkeypatch, change):
    func = kernel_source("def k():\n    kv.probe(1)\n", kv=_functions)["k"]
    Kernel(func).parse()  # the structure now in the cache
    change(monkeypatch)
    Kernel(func).parse()
    assert [v for v, _ in probe] == [1, 11]



def test_a_generator_given_other_bases_renders_again(kernel_source, probe):
    class Visitor(astor.node_util.ExplicitNodeVisitor):
        def visit(self, node, abort=None):
            if isinstance(node, ast.Constant):
                return self.write(repr(node.value + 10))
            return super().visit(node, abort)

    func = kernel_source("def k():\n    kv.probe(1)\n", kv=_functions)["k"]
    Kernel(func).parse()
    generator = astor.code_gen.SourceGenerator
    bases = generator.__bases__
    generator.__bases__ = (Visitor,)
    try:
        Kernel(func).parse()
    finally:
        generator.__bases__ = bases
    Kernel(func).parse()
    assert [v for v, _ in probe] == [1, 11, 1]

# ---------------------------------------------------------------- astor's text in linear time
def _pieces(node):
    """The pieces of text that astor's generator writes for a node, as
    to_source hands them to pretty_source."""
    generator = astor.code_gen.SourceGenerator(" " * 4, False, astor.string_repr.pretty_string)
    generator.visit(node)
    generator.result.append("\n")
    if set(generator.result[0]) == set("\n"):
        generator.result[0] = ""
    return generator.result


def _expression(rng, depth=0):
    r = rng.random()
    if depth > 3 or r < 0.3:
        return rng.choice(["x", "name_%d" % rng.randrange(100), repr(rng.uniform(-1, 1)), str(rng.randrange(10**6)),
                           repr("s" * rng.randrange(30))])
    if r < 0.5:
        return "[%s]" % ", ".join(_expression(rng, depth + 1) for _ in range(rng.randrange(30)))
    if r < 0.7:
        return "f(%s)" % ", ".join(_expression(rng, depth + 1) for _ in range(rng.randrange(12)))
    if r < 0.8:
        return "{%s: %s}" % (_expression(rng, depth + 1), _expression(rng, depth + 1))
    if r < 0.9:
        return "(%s)" % " + ".join(_expression(rng, depth + 1) for _ in range(rng.randrange(1, 8)))
    return "lambda a, b: %s" % _expression(rng, depth + 1)


def _statement(rng):
    e = lambda: _expression(rng)  # noqa: E731
    return rng.choice([
        lambda: "%s = %s" % (e(), e()), lambda: "a, b = c = %s" % e(), lambda: "x //= %s" % e(),
        lambda: "del %s" % ", ".join("n%d[%s]" % (i, e()) for i in range(rng.randrange(1, 12))),
        lambda: "if %s:\n    pass" % e(), lambda: "while %s:\n    pass" % e(), lambda: "return %s" % e(),
        lambda: "yield %s" % e(), lambda: "def f(a=%s, b=%s):\n    pass" % (e(), e()), e,
    ])()


def _astor_and_ours(source):
    results = []
    for render in (astor.source_repr.pretty_source, K._pretty_source):
        try:
            results.append(render(list(source)))
        except Exception as e:
            results.append(type(e))
    return results


def test_the_linear_rendering_gives_astors_text():
    """Statements at every depth (lines wrapped inside brackets, parentheses
    added around statements and assignments, the indentation past half a
    line), and pieces at random, where astor's rules fail too."""
    rng = random.Random(20261215)
    rendered = 0
    for _ in range(1500):
        text = _statement(rng)
        for _ in range(rng.randrange(12)):
            text = "if x:\n" + "".join("    " + line + "\n" for line in text.splitlines())
        try:
            tree = ast.parse(text)
        except SyntaxError:
            continue
        ours, theirs = _astor_and_ours(_pieces(tree))
        assert ours == theirs, text
        rendered += 1
    assert rendered > 700
    words = ["(", ")", "[", "]", "{", "}", "):", ", ", " = ", " += ", "del ", "return", "if ", ":", " ", "",
             "\n", "\n\n", "a\nb", "    ", "  x", "\t", "word_of_twelve ", "y" * 20, "\u00e9 ", "\u3000"]
    for _ in range(20000):
        pieces = [rng.choice(words) for _ in range(rng.randrange(80))] + ["\n"] * rng.randrange(2)
        ours, theirs = _astor_and_ours(pieces)
        assert ours == theirs, pieces
    for pieces in ([1, "\n"], [b"x", b"\n"], ["x" * 100, 3, "\n"], "abc\n"):
        ours, theirs = _astor_and_ours(pieces)
        assert ours == theirs


@pytest.fixture
def codes(monkeypatch):
    """`probe` in the kernel module: the list of (argument, code that called it)."""
    seen = []
    monkeypatch.setattr(K, "probe", lambda value: seen.append((value, sys._getframe(1).f_code)), raising=False)
    return seen


def _long_call(start, n=40):
    return "probe([%s])" % ", ".join(str(i) for i in range(start, start + n))


def test_a_long_literal_runs_the_code_of_astors_text(kernel_source, codes):
    call = _long_call(10**6, 3000)
    Kernel(kernel_source("def k():\n    kv.%s\n" % call, kv=_functions)["k"]).parse()
    node = ast.parse(call, mode="eval").body
    assert codes[0][1] == compile(astor.to_source(node), "<string>", "eval")
    assert codes[0][0] == list(range(10**6, 10**6 + 3000))


def _split_lines_replaced(monkeypatch, request):
    monkeypatch.setattr(astor.source_repr, "split_lines", lambda source, maxline=79: [s.replace("1", "7") for s in source])


def _split_lines_defaults(monkeypatch, request):
    monkeypatch.setattr(astor.source_repr.split_lines, "__defaults__", (200,))


def _wrap_line_code(monkeypatch, request):
    def wrap_line(line, maxline=79, result=[], count=None):
        result.extend(line)

    monkeypatch.setattr(astor.source_repr.wrap_line, "__code__", wrap_line.__code__)


def _end_delimiters(monkeypatch, request):
    astor.source_repr.end_delim.add(", ")
    request.addfinalizer(lambda: astor.source_repr.end_delim.discard(", "))


CHANGES = [_split_lines_replaced, _split_lines_defaults, _wrap_line_code, _end_delimiters]


@pytest.mark.parametrize("change", CHANGES)
def test_a_changed_line_wrapping_of_astor_is_followed(kernel_source, codes, monkeypatch, request, change):
    start = 2 * 10**6 + 1000 * CHANGES.index(change)  # numbers of its own: no code cached for them
    node = ast.parse(_long_call(start), mode="eval").body
    before = compile(astor.to_source(node), "<string>", "eval")
    change(monkeypatch, request)
    after = compile(astor.to_source(node), "<string>", "eval")
    assert after != before
    Kernel(kernel_source("def k():\n    kv.%s\n" % _long_call(start), kv=_functions)["k"]).parse()
    assert codes[0][1] == after


AUDIT = """
import linecache, sys
from zyvdriver.korwave import _functions
from zyvdriver.korwave.kernel import Kernel, KernelParseError
events, veto = [], []

def hook(event, args):
    if event == "exec":
        events.append(type(args[0]).__name__)
        if veto:
            raise RuntimeError("no exec")

sys.addaudithook(hook)
text = "def k():\\n    kv.nop()\\n    kv.wait(8e-9)\\n    kv.nop()\\n"
linecache.cache["<k>"] = (len(text), None, text.splitlines(True), "<k>")
ns = {"kv": _functions}
exec(compile(text, "<k>", "exec"), ns)
Kernel(ns["k"]).parse()
events.clear()
Kernel(ns["k"]).parse()  # every expression's code from the caches
print(events)
veto.append(1)
try:
    Kernel(ns["k"]).parse()
except KernelParseError as e:
    print(str(e).splitlines()[-1], repr(e.__context__))
"""


def test_each_evaluation_raises_the_exec_audit_event():
    """An audit hook sees an exec event for each evaluation, cached or not,
    and one that refuses it stops the road as it stops eval (in a child
    process: an audit hook stays for the process)."""
    import os
    import subprocess

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", AUDIT], capture_output=True, text=True, env=env, check=True).stdout
    assert out.splitlines() == ["['code', 'code', 'code']", "Function Parse Error, no exec RuntimeError('no exec')"]


def test_compile_warnings_are_shown_when_the_code_is_first_compiled(kernel_source, probe):
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the module's own compile
        func = kernel_source("def k():\n    kv.probe(271828 is 271828)\n", kv=_functions)["k"]
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        Kernel(func).parse()
        Kernel(func).parse()
    with warnings.catch_warnings(record=True) as own:  # the interpreter's own words for it
        warnings.simplefilter("always")
        compile("271828 is 271828", "<probe>", "eval")
    assert [(w.category, str(w.message)) for w in seen] == [(w.category, str(w.message)) for w in own]
    assert [w.category for w in own] == [SyntaxWarning]
    assert [v for v, _ in probe] == [True, True]


def test_a_kernel_function_sees_in_its_callers_frame_the_names_its_expression_reads(kernel_source, monkeypatch):
    seen = []
    monkeypatch.setattr(K, "probe", lambda value: seen.append(dict(sys._getframe(1).f_locals)), raising=False)
    func = kernel_source("def k(a: kv.Var = 1, b: kv.Var = 2):\n    kv.probe(a)\n", kv=_functions)["k"]
    k = Kernel(func)
    k.parse()
    assert seen == [{"self": k, "node": seen[0]["node"], "locals_list": seen[0]["locals_list"], "a": 1}]


# ---------------------------------------------------------------- collector
# The road leaves the collector alone: automatic collection stays as whoever
# set it last left it, on every thread, during and after a compile.
def _road(func):
    k = Kernel(func, (1,), {})
    k.parse()
    return pipeline(k)


@pytest.fixture(params=[True, False], ids=["on", "off"])
def caller_gc(request):
    """The caller's collector state for the test (on or off), set back on
    afterwards."""
    (gc.enable if request.param else gc.disable)()
    yield request.param
    gc.enable()


def test_the_collector_comes_back_as_it_was(kernel_source, caller_gc):
    func = kernel_source(ROAD, kv=_functions)["k"]
    _road(func)
    assert gc.isenabled() is caller_gc


def test_the_collector_comes_back_after_an_error(kernel_source, monkeypatch, caller_gc):
    def fail(value):
        raise ValueError("no")

    monkeypatch.setattr(K, "probe", fail, raising=False)
    func = kernel_source("def k():\n    kv.probe(1)\n", kv=_functions)["k"]
    with pytest.raises(KernelParseError, match="Function Parse Error, no"):
        Kernel(func).parse()
    assert gc.isenabled() is caller_gc


def test_kernel_functions_see_the_callers_collector_through_nested_roads(kernel_source, monkeypatch, caller_gc):
    inner = kernel_source(ROAD, kv=_functions)["k"]
    states = []

    def nested(value):
        states.append(gc.isenabled())
        _road(inner)
        states.append(gc.isenabled())

    monkeypatch.setattr(K, "probe", nested, raising=False)
    outer = kernel_source("def k():\n    kv.probe(1)\n    kv.probe(2)\n", kv=_functions)["k"]
    Kernel(outer).parse()
    assert (states, gc.isenabled()) == ([caller_gc] * 4, caller_gc)


def test_hooks_see_the_callers_collector(kernel_source, monkeypatch, caller_gc):
    seen = []

    def hook(name):
        return lambda *a: seen.append((name, gc.isenabled()))

    def check(x):
        seen.append(("call", gc.isenabled()))
        return 2

    monkeypatch.setattr(K, "check", check, raising=False)
    monkeypatch.setitem(KernelFunction.registry, "check", KernelFunction(
        check, pre_call=hook("pre"), if_call=hook("if"), for_call=hook("for")))
    func = kernel_source("def k():\n    if kv.check(1):\n        kv.nop()\n    r: kv.Reg = 0\n"
                         "    for r in kv.check(2):\n        kv.nop()\n", kv=_functions)["k"]
    Kernel(func).parse()
    assert seen == [("pre", caller_gc), ("call", caller_gc), ("if", caller_gc),
                    ("pre", caller_gc), ("call", caller_gc), ("for", caller_gc)]
    assert gc.isenabled() is caller_gc


def test_overrides_simulators_and_stages_see_the_callers_collector(kernel_source, monkeypatch, caller_gc):
    seen = []

    class Simulator(K.WaveTimingSimulator):
        def __init__(self, kernel):
            seen.append(("simulator", gc.isenabled()))
            super().__init__(kernel)

        def reset(self):
            seen.append(("reset", gc.isenabled()))
            super().reset()

        def analyze(self):
            seen.append(("analyze", gc.isenabled()))

    class Mine(K.SimulationKernel):
        def clear(self):
            seen.append(("clear", gc.isenabled()))
            super().clear()

        def visit_Expr(self, node):
            seen.append(("visit_Expr", gc.isenabled()))
            return super().visit_Expr(node)

        def with_error(self, errors):
            seen.append(("with_error", gc.isenabled()))
            return super().with_error(errors)

    class Rule:
        def __init__(self):
            seen.append(("rule", gc.isenabled()))

        def order_ins(self, ir_list, **params):
            seen.append(("order_ins", gc.isenabled()))
            return ir_list

    func = kernel_source("def k():\n    kv.nop()\n", kv=_functions)["k"]
    k = Mine(func, (), {})
    k.Simulator = Simulator
    k.pass_params["rules"] = [Rule] + list(k.pass_params["rules"])
    k.parse()
    pipeline(k)
    assert seen == [("clear", caller_gc), ("simulator", caller_gc), ("reset", caller_gc), ("reset", caller_gc),
                    ("visit_Expr", caller_gc), ("analyze", caller_gc), ("rule", caller_gc),
                    ("order_ins", caller_gc), ("with_error", caller_gc)]
    assert gc.isenabled() is caller_gc


@pytest.mark.parametrize("change", ["disable", "enable"])
def test_a_state_set_by_a_kernel_function_is_the_callers(kernel_source, monkeypatch, change):
    monkeypatch.setattr(K, "probe", lambda value: getattr(gc, change)(), raising=False)
    func = kernel_source("def k():\n    kv.probe(1)\n    kv.nop()\n", kv=_functions)["k"]
    (gc.disable if change == "enable" else gc.enable)()
    try:
        Kernel(func).parse()
        assert gc.isenabled() is (change == "enable")
    finally:
        gc.enable()


@pytest.fixture
def collector_restored():
    """The collector, which the test switches, turned back on afterwards."""
    yield
    gc.enable()


@pytest.mark.parametrize("override", ["TimingRule.order_overlap", "TimingRule.insert_ir", "TimingRule.append_fixir",
                                      "NormalTranslator.get_envelope", "NormalTranslator.gen_program"])
@pytest.mark.parametrize("change", ["disable", "enable"])
def test_a_stage_override_runs_with_the_callers_collector_and_its_change_stays(kernel_source, collector_restored,
                                                                               override, change):
    """A subclass of a default stage whose overridden method (called by the
    native stage itself) records the collector's state and then switches it."""
    from zyvdriver.korwave import _rules, _translate

    seen = []
    cls_name, name = override.split(".")
    cls = getattr(_rules if cls_name == "TimingRule" else _translate, cls_name)

    def method(self, *a, **kw):
        seen.append((override, gc.isenabled()))
        getattr(gc, change)()
        return getattr(super(sub, self), name)(*a, **kw)

    sub = type(cls_name, (cls,), {name: method})
    func = kernel_source(ROAD, kv=_functions)["k"]
    k = Kernel(func, (1,), {})
    k.parse()
    params = k.pass_params
    if cls_name == "NormalTranslator":
        params["translate"] = sub
    else:
        params["rules"] = [sub if r is cls else r for r in params["rules"]]
    start = change == "disable"  # the opposite of what the override sets
    (gc.enable if start else gc.disable)()
    pipeline(k)
    assert seen and seen[0] == (override, start)
    assert gc.isenabled() is (change == "enable")


def test_the_iterator_of_a_compile_time_loop_runs_with_the_callers_collector(kernel_source, collector_restored):
    seen = []

    class Items:
        def __iter__(self):
            seen.append(gc.isenabled())
            gc.disable()
            return iter([1, 2])

    func = kernel_source("def k(xs: kv.Var = None):\n    i: kv.Var = 0\n    for i in xs:\n        kv.nop()\n",
                         kv=_functions)["k"]
    Kernel(func, (Items(),), {}).parse()
    assert (seen, gc.isenabled()) == ([True], False)


def test_an_assembler_override_runs_with_the_callers_collector(collector_restored):
    from zyvdriver.compiler.qcmd_asm import Assembler, QInsEnd, QInsWaitTrig

    seen = []

    class Mine(Assembler):
        def extract_envelop(self, ch, cmdq):
            seen.append(gc.isenabled())
            gc.disable()
            return super().extract_envelop(ch, cmdq)

    Mine().set_chnl_cmdq(3, [QInsWaitTrig("w"), QInsEnd("end")])
    assert (seen, gc.isenabled()) == ([True], False)


LONG = ROAD + "".join("    kv.wait(%d * 4e-9)\n" % (i % 50 + 2) for i in range(400))


@pytest.fixture
def switching():
    """Threads switch as often as the interpreter lets them."""
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(before)


def test_another_thread_sees_and_sets_the_collector_during_a_compile(kernel_source, monkeypatch, collector_restored):
    """While the pipeline copies the instruction list (through the module's
    `copy`, rebound here to wait for another thread), another thread finds the
    collector on and turns it off: it stays off when the compile ends."""
    import copy as copy_module
    import threading

    from zyvdriver.korwave import _pipeline

    asked, answered = threading.Event(), threading.Event()
    seen = []

    def other():
        assert asked.wait(10)
        seen.append(gc.isenabled())
        gc.disable()
        answered.set()

    class Copy:
        @staticmethod
        def copy(value):
            asked.set()
            assert answered.wait(10)
            return copy_module.copy(value)

    monkeypatch.setattr(_pipeline, "copy", Copy)
    func = kernel_source(ROAD, kv=_functions)["k"]
    thread = threading.Thread(target=other)
    thread.start()
    _road(func)
    thread.join(10)
    assert (seen, gc.isenabled()) == ([True], False)


@pytest.mark.parametrize("state", [True, False], ids=["on", "off"])
def test_another_thread_sees_the_collector_as_it_is_while_a_compile_runs(kernel_source, switching, state):
    """A thread that polls the collector's state while this one compiles
    kernels again and again finds it as it was set."""
    import threading

    func = kernel_source(LONG, kv=_functions)["k"]
    stop, seen = threading.Event(), set()

    def poll():
        while not stop.is_set():
            seen.add(gc.isenabled())

    (gc.enable if state else gc.disable)()
    thread = threading.Thread(target=poll)
    thread.start()
    try:
        for _ in range(10):
            _road(func)
    finally:
        stop.set()
        thread.join(10)
        gc.enable()
    assert seen == {state}


def test_cycles_made_by_a_kernel_function_are_collected_during_the_compile(kernel_source, monkeypatch):
    """A compile-time loop whose kernel function makes a cycle at every step:
    automatic collection frees the earlier ones before the compile ends."""

    class Cycle:
        pass

    refs = []

    def make(value):
        c = Cycle()
        c.me = c
        c.payload = [0] * 100
        refs.append(weakref.ref(c))

    monkeypatch.setattr(K, "probe", make, raising=False)
    func = kernel_source("def k():\n    i: kv.Var = 0\n    for i in np.arange(3000):\n        kv.probe(i)\n",
                         kv=_functions, np=np)["k"]
    gc.collect()
    Kernel(func).parse()
    assert len(refs) == 3000
    assert sum(r() is not None for r in refs) < 1000


def test_a_collection_inside_a_kernel_function_still_collects(kernel_source, monkeypatch):
    class Cycle:
        pass

    def collect(value):
        c = Cycle()
        c.me = c
        ref = weakref.ref(c)
        del c
        gc.collect()
        seen.append(ref() is None)

    seen = []
    monkeypatch.setattr(K, "probe", collect, raising=False)
    func = kernel_source("def k():\n    kv.probe(1)\n", kv=_functions)["k"]
    Kernel(func).parse()
    assert seen == [True]


@pytest.mark.parametrize("table", ["var_symbol", "envelope_symbol", "frame_symbol", "register_symbol"])
def test_code_that_reads_a_table_meets_no_half_made_list(kernel_source, table):
    """A table read through a descriptor that walks every list the collector
    tracks (as a finalizer could) while the front end gathers the tables."""

    class Walker:
        def __get__(self, obj, cls=None):
            for o in gc.get_objects():
                if type(o) is list:
                    [o[i] for i in range(len(o))]
            return obj.__dict__[table]

        def __set__(self, obj, value):
            obj.__dict__[table] = value

    Walking = type("Walking", (Kernel,), {table: Walker()})
    func = kernel_source(FIRST, kv=_functions)["k"]
    assert widths(Walking(func, (2,), {}).parse()) == [("IRWait", 8e-9), ("IRWait", 8e-9)]


def test_samples_written_as_a_literal_compile_as_on_the_text_road(kernel_source, monkeypatch):
    """A long literal list of samples gives the program and samples that astor's
    own to_source (called as a user's renderer is) gives."""
    samples = ", ".join(repr(round(0.45 * np.sin(i / 40.0), 6)) for i in range(4096))
    body = ("def k():\n    f: kv.Frame = kv.frame(100e6, 0.0, 1)\n    e: kv.Envelope = kv.envelope([%s])\n"
            "    kv.wait_trig()\n    kv.play(f, e, 0.5)\n    kv.wait(100e-9)\n" % samples)
    func = kernel_source(body, kv=_functions)["k"]

    def compiled():
        k = Kernel(func)
        k.parse()
        return pipeline(k)[1], k.envelope_symbol["e"].envelope

    program, envelope = compiled()
    monkeypatch.setattr(astor, "to_source", lambda node: astor.code_gen.to_source(node))
    assert compiled()[0] == program
    assert np.array_equal(compiled()[1], envelope)
    assert np.array_equal(envelope, eval("[%s]" % samples))
