"""The kernel module: its namespace, the class tree, the kernel state, the
decorator and the parse cycle with its simulator."""
import ast
import functools
import gc
import itertools
import sys
import typing

import numpy as np
import pytest

from zyvdriver.korwave import _checkers, _functions, _ir, _optimizations, _rules, _simulator, _translate
from zyvdriver.korwave import kernel as K
from zyvdriver.korwave.kernel import Kernel, KernelParseError, ScopeKernel, SimulationKernel, kernel


def plain():
    kv.nop()


# ---------------------------------------------------------------- namespace
@pytest.mark.parametrize("name, value", [
    ("ast", ast), ("np", np), ("Iterable", typing.Iterable), ("wraps", functools.wraps),
    ("lru_cache", functools.lru_cache), ("chain", itertools.chain), ("zip_longest", itertools.zip_longest),
    ("KernelFunction", _functions.KernelFunction), ("IRNop", _ir.IRNop), ("IRPlaceholder", _ir.IRPlaceholder),
    ("PlayDDRRule", _rules.PlayDDRRule), ("SequenceChecker", _checkers.SequenceChecker),
    ("PlayDDROptimizer", _optimizations.PlayDDROptimizer), ("PlayDDRTranslator", _translate.PlayDDRTranslator),
    ("WaveTimingSimulator", _simulator.WaveTimingSimulator), ("SimulatorMeta", _simulator.SimulatorMeta),
    ("play", _functions.play), ("Reg", _functions.Reg),
])
def test_namespace_binds(name, value):
    assert getattr(K, name) is value


def test_namespace_rest():
    assert "numpy" not in vars(K) and "IRPlayDDRImm" not in vars(K)
    assert K.__all__ == ["kernel", "Kernel"]
    assert K.kernel == SimulationKernel.wrap
    assert K.function == _functions.KernelFunction.wrap
    assert K.HAS_WAVEFORM in (True, False)
    star = {}
    exec("from zyvdriver.korwave.kernel import *", star)
    assert sorted(k for k in star if k != "__builtins__") == ["Kernel", "kernel"]


def test_class_tree():
    assert KernelParseError.__bases__ == (Exception,) and type(KernelParseError) is type
    assert K.SimulateMixin.__bases__ == (object,)
    assert K.KORWaveKernel.__bases__ == (type,)
    assert Kernel.__bases__ == (ast.NodeVisitor,)
    assert SimulationKernel.__mro__ == (SimulationKernel, K.SimulateMixin, Kernel, ast.NodeVisitor, object)
    assert ScopeKernel.__bases__ == (Kernel,)
    assert {type(Kernel), type(SimulationKernel), type(ScopeKernel)} == {K.KORWaveKernel}
    assert Kernel.max_frame == 16 and Kernel.DefaultError is KernelParseError
    assert Kernel.visit is ast.NodeVisitor.visit


# ---------------------------------------------------------------- state
DEFAULT_COMPILE = {"trig_align_time": 11, "ddr_play_bwidth": 2, "da_srate": 8e9, "ad_srate": 8e9,
                   "base_clock": 32e-9, "target_chnl_type": "da"}


def test_kernel_without_function():
    k = Kernel()
    assert (k.name, k.top_src, k.func_args, k.func_kwargs, k.parent) == ("", None, None, None, k)
    assert type(k.top_node) is ast.Constant and k.top_node.value is None
    for attr in ("var_symbol", "frame_symbol", "envelope_symbol", "register_symbol", "instr_target_map", "jail_tag"):
        assert getattr(k, attr) == {}
    assert (k.frame_idx, k.register_idx, k.instruction_list) == (0, 0, [])
    assert list(vars(k)) == ["name", "parent", "func_args", "func_kwargs", "top_src", "top_node", "var_symbol",
                             "frame_symbol", "frame_idx", "envelope_symbol", "register_symbol", "register_idx",
                             "instruction_list", "instr_target_map", "jail_tag", "compile_params", "pass_params"]
    assert repr(k) == "<Kernel:>"


def test_default_parameters():
    k = Kernel()
    assert list(k.compile_params.items()) == list(DEFAULT_COMPILE.items())
    assert type(k.compile_params["trig_align_time"]) is int
    assert list(k.pass_params) == ["rules", "checkers", "optimizers", "translate"]
    assert k.pass_params["rules"] == [_rules.EnvelopeRule, _rules.PreConfigRule, _rules.WitiRule, _rules.WtgAlign,
                                      _rules.BranchRule, _rules.TimingRule, _rules.ReTagRule, _rules.AddJumpRule]
    c = _checkers
    assert k.pass_params["checkers"] == [c.OverlapChecker, c.EnvelopeChecker, c.FmsiChecker, c.PlyChecker,
                                         c.DrstChecker, c.CapiChecker, c.IRNumberChecker, c.TwoCapiChecker,
                                         c.EmptyWtgChecker]
    o = _optimizations
    assert k.pass_params["optimizers"] == [o.JumpImmOptimizer, o.PlyiAmpOptimizer, o.PlayDDROptimizer]
    assert k.pass_params["translate"] is _translate.NormalTranslator


def test_kernels_own_their_dictionaries():
    a, b = Kernel(plain), Kernel(plain)
    a.pass_params["rules"].append(_rules.PlayDDRRule)
    a.compile_params["da_srate"] = 1.0
    assert _rules.PlayDDRRule not in b.pass_params["rules"] and b.compile_params["da_srate"] == 8e9


def test_stage_defaults_read_at_construction(monkeypatch):
    class MyTranslator:
        pass

    monkeypatch.setattr(K, "NormalTranslator", MyTranslator)
    assert Kernel().pass_params["translate"] is MyTranslator


def test_construction_reads_source():
    k = Kernel(plain, (1,), {"a": 2})
    assert (k.name, k.func_args, k.func_kwargs) == ("plain", (1,), {"a": 2})
    assert k.top_src == "def plain():\n    kv.nop()\n"
    assert type(k.top_node) is ast.Module and k.instruction_list == []


# ---------------------------------------------------------------- decorator
def test_decorator(kernel_source):
    ns = kernel_source('''
        @kernel
        def k(a: "int" = 1):
            """The doc."""
            kv.nop()
        ''', kernel=kernel)
    k = ns["k"]
    assert (k.__name__, k.__doc__, k.__wrapped__.__name__) == ("k", "The doc.", "k")
    one, two = k(), k(5)
    assert one is not two and type(one) is SimulationKernel
    assert (one.func_args, one.func_kwargs, two.func_args) == ((), {}, (5,))
    assert repr(one) == "<SimulationKernel:k>"
    assert [str(i) for i in one.instruction_list] == ["nop"]
    assert one.top_src.startswith("@kernel\ndef k(")


def test_wrap_of_plain_kernel(kernel_source):
    ns = kernel_source('''
        @Kernel.wrap
        def k():
            kv.nop()
        ''', Kernel=Kernel)
    k = ns["k"]()
    assert type(k) is Kernel and len(k.instruction_list) == 1


def test_decorated_function_binds_as_method(kernel_source):
    ns = kernel_source('''
        class Experiment:
            @kernel
            def k(self: "dict"):
                kv.nop()
        ''', kernel=kernel)
    e = ns["Experiment"]()
    k = e.k()
    assert k.var_symbol == {"self": e} and k.top_src.startswith("@kernel\ndef k(self")


# ---------------------------------------------------------------- parse cycle
@pytest.mark.parametrize("source, expected", [
    ("    a\n        b\n", "a\n    b\n"),
    ("\tx\n\ty", "\tx\n\ty"),
    ("    a\n\n  b\n      c", "a\n\n  b\n  c"),
    ("a\n    b", "a\n    b"),
    ("", ""),
])
def test_remove_tabs(source, expected):
    assert Kernel._remove_tabs(source) == expected


def test_remove_tabs_refuses_non_text():
    with pytest.raises(TypeError):
        Kernel._remove_tabs(b"  x")


def test_tab_indented_source_fails_to_parse(kernel_source):
    ns = kernel_source("if True:\n\tdef f():\n\t\tkv.nop()\n")
    with pytest.raises(IndentationError):
        Kernel(ns["f"])


def test_parse_and_call(kernel_source):
    ns = kernel_source('''
        def f(a: "int" = 1):
            kv.wait(a * 4e-9)
        ''')
    k = Kernel(ns["f"])
    first = k.parse()
    second = k.parse()
    assert first is not second and second is k.instruction_list and len(first) == 1
    k.instr_target_map["x"] = 1
    k.jail_tag["y"] = 2
    k.clear()
    assert (k.instr_target_map, k.jail_tag, k.instruction_list) == ({"x": 1}, {"y": 2}, [])
    result = k(3)
    assert result is k.instruction_list and (k.func_args, k.func_kwargs) == ((3,), {})
    assert k.var_symbol == {"a": 3} and result[0].width == 3 * 4e-9
    k()
    assert (k.func_args, k.func_kwargs, k.var_symbol) == ((), {}, {"a": 1})
    assert k.show() is None


TREE_SOURCE = '''
    def f(a: "int" = 1, *, b: kv.Var = 2):
        x: kv.Var = 1.5
        s: kv.Var = "s"
        r: kv.Reg = 0
        if r == 1:
            pass
        else:
            return
    '''
TREE_VARS = {"b": 2, "a": 1, "x": 1.5, "s": "s"}


def nodes_and_lists(tree):
    """Every node that has fields, and every list of fields, of a tree."""
    found = [n for n in ast.walk(tree) if vars(n)]
    return found + [v for n in found for v in vars(n).values() if isinstance(v, list)]


def test_each_parse_gets_a_new_tree_of_the_source(kernel_source):
    k = Kernel(kernel_source(TREE_SOURCE, kv=_functions)["f"])
    built = k.top_node
    expected = ast.parse(k.top_src)
    k.parse()
    first = k.top_node
    k.parse()
    for tree in (built, first, k.top_node):
        assert ast.dump(tree, include_attributes=True) == ast.dump(expected, include_attributes=True)
        assert [list(vars(n)) for n in ast.walk(tree)] == [list(vars(n)) for n in ast.walk(expected)]
    seen = {id(x) for x in nodes_and_lists(built) + nodes_and_lists(first)}
    assert not seen & {id(x) for x in nodes_and_lists(k.top_node)}
    assert first.body[0].body[3].test.ops[0] is expected.body[0].body[3].test.ops[0]  # the parser's shared operators


def test_parse_ignores_changes_to_the_earlier_tree(kernel_source):
    k = Kernel(kernel_source(TREE_SOURCE, kv=_functions)["f"])
    k.top_node.body[0].body.clear()
    k.top_node.body[0].name = "g"
    k.parse()
    assert (k.name, k.var_symbol) == ("f", TREE_VARS)
    k.top_node.body[0].body[0].value.value = 9
    k.parse()
    assert k.var_symbol == TREE_VARS


def test_parse_reads_a_new_source_text(kernel_source):
    k = Kernel(kernel_source(TREE_SOURCE, kv=_functions)["f"])
    k.top_src = "def h():\n    y: kv.Var = 7\n"
    k.parse()
    assert (k.name, k.var_symbol) == ("h", {"y": 7})


def test_a_dead_kernel_keeps_nothing_of_its_source(kernel_source):
    k = Kernel(kernel_source(TREE_SOURCE, kv=_functions)["f"])
    k.parse()
    text = k.top_src
    del k
    gc.collect()
    assert sys.getrefcount(text) == 2  # the name and the argument


REAL_COMPILE = compile


def compile_through(parse):
    """A builtin compile that hands the parses of ast.parse to `parse`."""
    def fake(source, filename, mode, flags=0, dont_inherit=False, optimize=-1, *, _feature_version=-1):
        if flags & ast.PyCF_ONLY_AST:
            return parse(source)
        return REAL_COMPILE(source, filename, mode, flags, dont_inherit, optimize, _feature_version=_feature_version)

    return fake


@pytest.mark.parametrize("replace", [
    lambda mp, parse: mp.setattr(ast, "parse", parse),
    lambda mp, parse: mp.setattr(K, "ast", type("A", (), {"parse": staticmethod(parse)})),
    lambda mp, parse: mp.setattr("builtins.compile", compile_through(parse)),
])
def test_parse_uses_a_replaced_parser(kernel_source, monkeypatch, replace):
    k = Kernel(kernel_source(TREE_SOURCE, kv=_functions)["f"])
    parsed = []

    def parse(text):
        parsed.append(text)
        return REAL_COMPILE("def other():\n    pass\n", "<unknown>", "exec", ast.PyCF_ONLY_AST)

    replace(monkeypatch, parse)
    k.parse()
    assert parsed == [k.top_src] and k.name == "other"


def test_parse_without_source():
    k = Kernel()
    node = k.top_node
    with pytest.raises(TypeError):
        k.parse()
    assert k.top_node is node


# ---------------------------------------------------------------- simulator
class RecordingSimulator:
    built = []

    def __init__(self, kernel):
        self.kernel = kernel
        self.calls = []
        RecordingSimulator.built.append(self)

    def reset(self):
        self.calls.append(("reset", dict(self.kernel.var_symbol), len(self.kernel.instruction_list)))

    def analyze(self):
        self.calls.append(("analyze", len(self.kernel.instruction_list)))


@pytest.fixture
def recording(monkeypatch):
    RecordingSimulator.built = []
    monkeypatch.setattr(K, "WaveTimingSimulator", RecordingSimulator)
    return RecordingSimulator.built


def test_simulator_reset_then_analyze(kernel_source, recording):
    ns = kernel_source('''
        @kernel
        def k(a: "int" = 1):
            kv.nop()
            kv.nop()
        ''', kernel=kernel)
    k = ns["k"]()
    assert len(recording) == 1 and recording[0].kernel is k
    assert recording[0].calls == [("reset", {}, 0), ("analyze", 2)]
    assert k.Simulator is RecordingSimulator and k.simulator is recording[0]


def test_simulator_not_analyzed_after_failure(kernel_source, recording):
    ns = kernel_source('''
        @kernel
        def k():
            kv.nop()
            kv.no_such_function()
        ''', kernel=kernel)
    with pytest.raises(KernelParseError):
        ns["k"]()
    assert [c[0] for c in recording[0].calls] == ["reset"]


def test_one_entry_simulator_cache(kernel_source, recording):
    ns = kernel_source('''
        def f():
            kv.nop()
        ''')
    a = SimulationKernel(ns["f"])
    b = SimulationKernel(ns["f"])
    a.parse(); b.parse(); a.parse()
    assert len(recording) == 3
    a.parse()
    assert len(recording) == 3
    seen = []
    a.Simulator = lambda kernel: seen.append(kernel) or RecordingSimulator(kernel)
    a.parse()
    assert seen == [a]


def test_plain_kernel_has_no_simulator():
    k = Kernel()
    assert type(k.Simulator) is NotImplementedError
    with pytest.raises(NotImplementedError):
        k.simulator


def test_default_simulator_analyzes(kernel_source):
    ns = kernel_source('''
        @kernel
        def k():
            kv.wait(40e-9)
            kv.nop()
            "text"
        ''', kernel=kernel)
    k = ns["k"]()
    assert type(k.simulator) is _simulator.WaveTimingSimulator
    assert k.simulator.starts == [0, 10] and k.simulator.total_cycles == 11


# ---------------------------------------------------------------- subclasses
def test_subclass_overrides_by_name(kernel_source):
    seen = []

    class Tracing(Kernel):
        def visit_Expr(self, node):
            seen.append(node.lineno)
            return super().visit_Expr(node)

        def _kernel_eval(self, node, locals_list):
            seen.append(type(node).__name__)
            return super()._kernel_eval(node, locals_list)

    ns = kernel_source('''
        def f():
            kv.nop()
            kv.wait(4e-9)
        ''')
    k = Tracing(ns["f"])
    k.parse()
    assert seen == [2, "Call", 3, "Call"] and len(k.instruction_list) == 2
    assert type(Tracing) is K.KORWaveKernel and "__dict__" in dir(k)


def test_attribute_hook_sees_every_member_read(kernel_source):
    seen = []

    class Watching(Kernel):
        def __getattribute__(self, name):
            if name.startswith("_k") or name == "visit":
                seen.append(name)
            return super().__getattribute__(name)

    ns = kernel_source('''
        def f():
            kv.nop()
        ''')
    Watching(ns["f"]).parse()
    assert seen == ["visit"] * 5 + ["_kv_func_precall", "_kernel_eval"]


def test_user_visit_replaces_dispatch(kernel_source):
    class Counting(Kernel):
        def visit(self, node):
            self.count = getattr(self, "count", 0) + 1
            return super().visit(node)

    ns = kernel_source('''
        def f():
            kv.nop()
        ''')
    k = Counting(ns["f"])
    k.parse()
    assert k.count == 5  # Module, FunctionDef, arguments, Expr and its call


# ---------------------------------------------------------------- robustness
MEMBERS = [name for name, value in vars(Kernel).items() if callable(value) and not isinstance(value, type)]


@pytest.mark.parametrize("name", MEMBERS)
def test_members_refuse_missing_self(name):
    with pytest.raises(TypeError):
        getattr(Kernel, name)()


@pytest.mark.parametrize("name", [n for n in MEMBERS if n not in ("wrap", "_remove_tabs", "show", "clear", "__init__")])
def test_members_on_bare_instance(name):
    k = Kernel.__new__(Kernel)
    with pytest.raises(Exception):
        getattr(k, name)()
    node = ast.parse("x = 1").body[0]
    with pytest.raises(Exception):
        getattr(k, name)(node, node, node, node)


@pytest.mark.parametrize("cls", [Kernel, SimulationKernel, ScopeKernel])
def test_bare_instances_fail_cleanly(cls):
    k = cls.__new__(cls)
    for call in (k.parse, lambda: repr(k), lambda: k(1), k.create_scope, k.node_line):
        with pytest.raises(Exception):
            call()


@pytest.mark.parametrize("args", [(1,), ("x", 1), (None, "no tuple", "no dict")])
def test_constructor_with_wrong_types(args):
    with pytest.raises(Exception):
        Kernel(*args).parse()


# Every callable of the module's classes, called every way that can go wrong:
# each call returns or raises, none brings the interpreter down.
def _members():
    factory = type(kernel(plain))
    out = []
    for cls in (Kernel, SimulationKernel, ScopeKernel, K.SimulateMixin, K.KORWaveKernel, factory):
        for name, value in vars(cls).items():
            if name in ("__doc__", "__module__", "__dict__", "__weakref__", "__slots__") or isinstance(value, type):
                continue
            out.append((cls, name))
    return out


ODD_ARGS = [(), (None,), (1, 2), ("x", "y", "z", "w"), (ast.Constant(1),), (ast.parse("x = 1"),),
            (ast.Constant(1), ast.Constant(1), ast.Constant(1))]


@pytest.mark.parametrize("cls, name", _members(), ids=lambda v: getattr(v, "__name__", v))
def test_sweep_never_crashes(cls, name):
    raw = vars(cls)[name]
    targets = []
    if isinstance(raw, property):
        targets = [raw.fget] + ([raw.fset] if raw.fset else [])
    elif isinstance(raw, (staticmethod, classmethod)):
        targets = [raw.__func__]
    else:
        targets = [getattr(cls, name)]
    instances = [cls.__new__(cls) if cls is not K.KORWaveKernel else type.__new__(K.KORWaveKernel, "X", (), {})]
    for target in targets:
        for args in ODD_ARGS:
            for prefix in [()] + [(i,) for i in instances]:
                try:
                    target(*prefix, *args)
                except Exception:
                    pass


@pytest.mark.parametrize("fn", [K.kernel, K.function, Kernel.wrap, ScopeKernel.from_kernel])
def test_module_callables_with_odd_arguments(fn):
    for args in ODD_ARGS:
        try:
            fn(*args)
        except Exception:
            pass


@pytest.mark.parametrize("present", [True, False])
def test_optional_waveform_library(tmp_path, present):
    import os
    import subprocess
    import sys
    lib = tmp_path / "waveforms"
    lib.mkdir()
    (lib / "__init__.py").write_text("MARK = 1\n" if present else "raise ImportError('hidden')\n")
    paths = [str(tmp_path)] + [p for p in sys.path if p]
    code = ("from zyvdriver.korwave import kernel as K\n"
            "print(K.HAS_WAVEFORM, getattr(getattr(K, 'wf', None), 'MARK', None), 'wf' in vars(K))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(paths))).stdout.split()
    assert out == (["True", "1", "True"] if present else ["False", "None", "False"])
