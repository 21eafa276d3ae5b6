"""The IR module itself: names, configuration, tags, class tree, base and categories."""
import abc
import copy
import enum
import inspect
import re
import subprocess
import sys

import numpy as np
import pytest

import zyvdriver.korwave._ir as ir
from fake_kernel import FakeKernel

ALL = [
    "AssemblyError", "GenTagMixin", "IRBase", "PreIR", "korw_config", "UnfixIR", "IRFrameRst", "IRWaitTrig",
    "FixIR", "OverlapIR", "FakeIR", "ReconstitutionIR", "IRFrame", "IREnvelope", "IRNop", "IRDelay", "IRProt",
    "IRPth", "IRMov", "IRJmov", "IRNsw", "IRNlw", "IRPlaceholder", "IRTimingPlaceholder", "IRPlaycImm",
    "IRJumpImmTiming", "IRPlayImm", "IRCapture", "IRWait", "IRFrameAdd", "IRAdd", "IRPlayDDRImm",
    "IRArbWaveform", "LoadDDRIR", "IRWaitDDR", "IRLoadDDRImm", "SimulationIR", "IRLoadEvent", "IRJumpEvent",
    "IRClearEvent", "IRNativeLoop", "IRJumpImmNormal", "JumpImmIR", "IRWaitPoints",
]

TREE = [
    ("IRBase", ("GenTagMixin", "ABC")),
    ("PreIR", ("IRBase",)), ("UnfixIR", ("IRBase",)), ("FixIR", ("IRBase",)), ("LoadDDRIR", ("IRBase",)),
    ("OverlapIR", ("IRBase",)), ("FakeIR", ("IRBase",)), ("SimulationIR", ("IRBase",)),
    ("ReconstitutionIR", ("IRBase",)), ("JumpImmIR", ("IRBase",)),
    ("IRFrame", ("PreIR",)), ("IRArbWaveform", ("PreIR",)), ("IREnvelope", ("PreIR",)), ("IRNop", ("PreIR",)),
    ("IRProt", ("PreIR",)), ("IRPth", ("PreIR",)),
    ("IRWaitTrig", ("UnfixIR", "SimulationIR")), ("IRJumpImmTiming", ("JumpImmIR", "UnfixIR")),
    ("IRTimingPlaceholder", ("UnfixIR", "FakeIR")), ("IRJumpConditional", ("UnfixIR",)),
    ("IRJumpInside", ("OverlapIR",)), ("IRLoadDDRImm", ("OverlapIR",)),
    ("IRPlayDDRImm", ("FixIR", "LoadDDRIR", "SimulationIR")), ("IRPlayImm", ("FixIR", "SimulationIR")),
    ("IRPlaycImm", ("FixIR", "SimulationIR")), ("IRCapture", ("FixIR", "SimulationIR")),
    ("IRWait", ("FixIR", "SimulationIR")), ("IRWaitPoints", ("FixIR", "SimulationIR")), ("IRDelay", ("FixIR",)),
    ("IRFrameAdd", ("OverlapIR",)), ("IRFrameRst", ("OverlapIR",)), ("IRAdd", ("ReconstitutionIR",)),
    ("IRMov", ("PreIR",)), ("IRNsw", ("OverlapIR",)), ("IRNlw", ("OverlapIR",)), ("IRJmov", ("OverlapIR",)),
    ("IRWaitDDR", ("OverlapIR",)), ("IRLoadEvent", ("OverlapIR",)), ("IRClearEvent", ("OverlapIR",)),
    ("IRJumpEvent", ("JumpImmIR", "FixIR")), ("IRNativeLoop", ("JumpImmIR", "OverlapIR", "SimulationIR")),
    ("IRPlaceholder", ("OverlapIR", "FakeIR", "SimulationIR")),
    ("IRJumpImmNormal", ("JumpImmIR", "FixIR", "SimulationIR")),
]
CATEGORIES = ["PreIR", "UnfixIR", "FixIR", "LoadDDRIR", "OverlapIR", "FakeIR", "SimulationIR",
              "ReconstitutionIR", "JumpImmIR"]
BASE_FIELDS = ["tag", "real_wait_time", "line", "kernel", "index_map"]
TAG = re.compile(r"[0-9a-f]{10}")


# ------------------------------------------------------------------ module
def test_module_names_in_load_order():
    names = [n for n in vars(ir) if not n.startswith("__") or n == "__all__"]
    head = ["math", "uuid", "abc", "ceil", "Union", "List", "Tuple", "Dict", "TYPE_CHECKING", "IntFlag", "np",
            "__all__", "global_config", "korw_config", "AssemblyError", "GenTagMixin"]
    assert names == head + [name for name, _ in TREE]
    assert ir.ceil is __import__("math").ceil and ir.np is np and ir.IntFlag is enum.IntFlag
    assert ir.TYPE_CHECKING is False and not hasattr(ir, "Kernel")


def test_all_and_star_import():
    assert ir.__all__ == ALL
    ns = {}
    exec("from zyvdriver.korwave._ir import *", ns)
    ns.pop("__builtins__")
    assert sorted(ns) == sorted(ALL)
    assert all(ns[n] is getattr(ir, n) for n in ALL)
    assert "IRJumpConditional" not in ns and "IRJumpInside" not in ns and "global_config" not in ns


def test_import_loads_numpy_and_no_other_package_module():
    code = ("import sys; import zyvdriver.korwave._ir; "
            "print(sorted(m for m in sys.modules if m.startswith('zyvdriver'))); print('numpy' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split("\n")
    assert out[0] == "['zyvdriver', 'zyvdriver.korwave', 'zyvdriver.korwave._ir']"
    assert out[1] == "True"


def test_global_config_defaults():
    cfg = ir.global_config
    assert list(cfg) == ["play_zero_step", "OUTSrate", "capture_step", "max_capture_width", "envelope_dtype",
                         "envelope_step", "envelope_quant", "envelope_cache", "envelope_head", "IRWait_overhead"]
    assert cfg["envelope_dtype"] is np.int16 and cfg["IRWait_overhead"] == 5 and cfg["envelope_quant"] == 16383
    head = cfg["envelope_head"]
    assert head.dtype == np.int16 and head.tolist() == [2, 0, 0, 4096] + [0] * 12


def test_korw_config_sets_the_table_seen_at_call_time():
    before = dict(ir.global_config)
    try:
        ns = {}
        exec("from zyvdriver.korwave._ir import *", ns)
        assert ns["korw_config"]("fresh_key", 1) is None
        assert ir.global_config["fresh_key"] == 1
        ir.korw_config(name="envelope_quant", value=100)
        assert ir.global_config["envelope_quant"] == 100
        with pytest.raises(TypeError):
            ir.korw_config("a")
        with pytest.raises(TypeError):
            ir.korw_config("a", 1, 2)
        with pytest.raises(TypeError):
            ir.korw_config(name="a", other=1)
        with pytest.raises(TypeError):
            ir.korw_config([], 1)
    finally:
        ir.global_config.clear()
        ir.global_config.update(before)


def test_assembly_error():
    assert ir.AssemblyError.__bases__ == (RuntimeError,)
    with pytest.raises(RuntimeError) as info:
        raise ir.AssemblyError("IRCapture", "message")
    assert info.value.args == ("IRCapture", "message")
    assert str(info.value) == "('IRCapture', 'message')"
    assert str(ir.AssemblyError("one")) == "one"


def test_generate_tag():
    mixin = ir.GenTagMixin()
    a, b = mixin.generate_tag, mixin.generate_tag
    assert a != b and TAG.fullmatch(a) and TAG.fullmatch(b)
    assert ir.GenTagMixin.__bases__ == (object,)
    with pytest.raises(AttributeError):
        mixin.generate_tag = "x"


# ------------------------------------------------------------------ class tree
@pytest.mark.parametrize("name,bases", TREE)
def test_class_tree(name, bases):
    cls = getattr(ir, name)
    assert tuple(b.__name__ for b in cls.__bases__) == bases
    assert type(cls) is abc.ABCMeta
    assert cls.__module__ == "zyvdriver.korwave._ir" and cls.__qualname__ == name
    if name != "IRBase":
        assert not cls.__abstractmethods__


def test_method_resolution_orders():
    names = lambda cls: [c.__name__ for c in cls.__mro__]
    assert names(ir.IRPlayDDRImm) == ["IRPlayDDRImm", "FixIR", "LoadDDRIR", "SimulationIR", "IRBase",
                                      "GenTagMixin", "ABC", "object"]
    assert names(ir.IRWaitTrig) == ["IRWaitTrig", "UnfixIR", "SimulationIR", "IRBase", "GenTagMixin", "ABC",
                                    "object"]
    assert issubclass(ir.IRPlayDDRImm, ir.LoadDDRIR) and issubclass(ir.IRPlaceholder, ir.FakeIR)
    assert not issubclass(ir.IRJumpInside, ir.JumpImmIR)


def test_irbase_is_abstract():
    assert ir.IRBase.__abstractmethods__ == {"_pack_cmd", "_check_attr", "overhead", "wait_time"}
    with pytest.raises(TypeError, match="abstract"):
        ir.IRBase()
    assert ir.IRNop().overhead == 1


def test_members_defined_by_classes():
    members = lambda cls: [n for n in vars(cls) if n not in ("__module__", "__qualname__", "__doc__",
                                                             "__abstractmethods__", "_abc_impl", "__signature__",
                                                             "__slotnames__")]  # copyreg's cache, once pickled
    assert members(ir.IRBase) == ["__init__", "__repr__", "__str__", "__format__", "__len__", "_pack_cmd",
                                  "_check_attr", "overhead", "wait_time", "__copy__", "__setattr__", "__setstate__",
                                  "__getstate__", "__deepcopy__"]
    assert members(ir.PreIR) == ["__init__", "__str__", "overhead", "wait_time", "_pack_cmd", "_check_attr"]
    assert members(ir.SimulationIR) == ["SimIRType", "__init__", "sim_data", "duration", "overhead", "wait_time",
                                        "_pack_cmd", "_check_attr"]
    assert members(ir.IRNop) == ["overhead", "wait_time", "_pack_cmd"]
    assert members(ir.IRWaitTrig) == ["__init__", "duration", "overhead", "wait_time", "_pack_cmd"]


# ------------------------------------------------------------------ base and categories
@pytest.mark.parametrize("name", CATEGORIES)
def test_bare_category(name):
    obj = getattr(ir, name)()
    assert str(obj) == "" and len(obj) == 0 and not obj
    assert format(obj, " <5") == "     "
    assert repr(obj) == f"<{name}: {obj.tag}>: "
    assert obj.overhead == 0 and obj.wait_time == 0
    assert type(obj.overhead) is int
    assert obj._check_attr() is None and obj._pack_cmd() == ""
    with pytest.raises(AttributeError):
        obj.overhead = 1
    with pytest.raises(AttributeError):
        obj.wait_time = 1
    with pytest.raises(TypeError):
        getattr(ir, name)(1)


@pytest.mark.parametrize("name,fields", [
    ("PreIR", {}), ("FixIR", {}), ("OverlapIR", {}), ("FakeIR", {}), ("ReconstitutionIR", {}),
    ("UnfixIR", {"ir_sub": [], "irhead": 0}),
    ("LoadDDRIR", {"wait_trig": False, "b_width": 2, "mode": 0}),
    ("SimulationIR", {"sim_ir_type": ir.SimulationIR.SimIRType.NORMAL}),
    ("JumpImmIR", {"target": None, "cmd_idx": 0}),
])
def test_category_fields(name, fields):
    k = FakeKernel({})
    obj = getattr(ir, name)(kernel=k, unknown=3)
    assert list(vars(obj)) == BASE_FIELDS + list(fields)
    assert TAG.fullmatch(obj.tag) and obj.real_wait_time == 0 and obj.line == 0
    assert obj.kernel is k and obj.index_map == {}
    assert {f: vars(obj)[f] for f in fields} == fields
    assert getattr(ir, name)().kernel is None


def test_containers_are_new_per_instance():
    a, b = ir.UnfixIR(), ir.UnfixIR()
    assert a.ir_sub is not b.ir_sub and a.index_map is not b.index_map
    assert a.fetch_ir(ir.IRNop()) is None
    assert len(a.ir_sub) == 1 and b.ir_sub == []
    with pytest.raises(TypeError):
        a.fetch_ir()
    with pytest.raises(TypeError):
        a.fetch_ir(1, 2)


def test_two_categories_initialise_once_each():
    class Both(ir.UnfixIR, ir.SimulationIR):
        pass

    k = FakeKernel({})
    obj = Both(kernel=k)
    assert list(vars(obj)) == BASE_FIELDS + ["sim_ir_type", "ir_sub", "irhead"]
    assert obj.kernel is k and obj.ir_sub == [] and obj.irhead == 0
    assert obj.sim_ir_type is ir.SimulationIR.SimIRType.NORMAL


def test_sim_ir_type_flags():
    T = ir.SimulationIR.SimIRType
    assert T.__qualname__ == "SimulationIR.SimIRType" and issubclass(T, enum.IntFlag)
    assert [(m.name, m.value) for m in T] == [("WAIT", 1), ("BRANCH", 2), ("LOOP", 4), ("JUMP", 8),
                                               ("IGNORE", 128)]
    assert T.NORMAL == 0 and not T.NORMAL and T.WAIT | T.JUMP == 9


def test_simulation_duration_and_sim_data():
    s = ir.SimulationIR()
    assert s.duration == 0 and type(s.duration) is int
    a, b = s.sim_data(), s.sim_data(1, 2, x=3)
    assert a.shape == (0,) and a.dtype == np.float64 and a is not b


def test_shallow_copy_and_retag():
    u = ir.IRWaitTrig()
    u.fetch_ir(ir.IRNop())
    c = copy.copy(u)
    assert type(c) is ir.IRWaitTrig and c.tag == u.tag and c.ir_sub is u.ir_sub and c.index_map is u.index_map
    c.tag = "0123456789"
    assert repr(c) == "<IRWaitTrig: 0123456789>: wtg"


def test_copy_is_the_standard_shallow_copy():
    import copyreg

    k = FakeKernel({})
    for obj in (ir.IRCapture([0, 1], 1e-6, 0, 0, kernel=k), ir.IRPlayDDRImm(ir.IRArbWaveform("w", np.zeros(2))),
                ir.SimulationIR(), ir.IRNop()):
        obj.extra = [1]
        c = copy.copy(obj)
        assert type(c) is type(obj) and c is not obj
        assert list(vars(c)) == list(vars(obj)) and all(vars(c)[n] is vars(obj)[n] for n in vars(obj))
        # the standard reduction with object's own state (a dump keeps less of the kernel: test_saved_library)
        reference = copy._reconstruct(obj, None, copyreg.__newobj__, (type(obj),), object.__getstate__(obj))
        assert vars(reference) == vars(c)

    class WithState(ir.IRNop):
        def __getstate__(self):
            return {"only": 1}

    class WithSlots(ir.IRNop):
        __slots__ = ("s",)

    class Registered(ir.IRNop):
        pass

    assert vars(copy.copy(WithState())) == {"only": 1}
    w = WithSlots()
    w.s = 5
    assert copy.copy(w).s == 5
    copyreg.pickle(Registered, lambda o: (Registered, (), {"via": "copyreg"}))
    try:
        c = copy.copy(Registered())
        assert type(c) is Registered and c.via == "copyreg" and list(vars(c))[:5] == BASE_FIELDS
    finally:
        del copyreg.dispatch_table[Registered]


def test_signatures():
    sig = lambda obj: str(inspect.signature(obj))
    assert sig(ir.IRCapture) == ("(freq_list, acq_width, delay_width, play_width, raw_data_store=True, "
                                 "iq_data_store=True, judge_data_store=True, double_fre_mode=False, **kwargs)")
    assert sig(ir.IRNop) == "(**kwargs)"
    assert sig(ir.IRDelay) == "(width, **kwargs)"
    assert sig(ir.IREnvelope) == "(envelope_i, envelope_q=None, amp=1, **kwargs)"
    assert sig(ir.IRDelay.__init__) == "(self, width, **kwargs)"
    assert sig(ir.IRDelay._pack_cmd) == "(self, frames=None)"

    class Mine(ir.IRDelay):
        def __init__(self, a, b=2):
            super().__init__(a * b)

    assert sig(Mine) == "(a, b=2)"
    assert Mine(1e-6, 1).wait_time == 250


# ------------------------------------------------------------------ overrides and rendering
def test_user_subclass_overrides_are_seen_everywhere():
    class Custom(ir.IRNop):
        checks = 0

        def _check_attr(self):
            Custom.checks += 1

        def _pack_cmd(self):
            return "custom 1"

        @property
        def overhead(self):
            return 7

    obj = Custom(kernel=None)
    assert str(obj) == "custom 1" and len(obj) == 8 and bool(obj)
    assert f"{obj: <10}|" == "custom 1  |"
    assert repr(obj) == f"<Custom: {obj.tag}>: custom 1"
    assert Custom.checks == 5 and obj.overhead == 7 and obj.wait_time == 1


def test_str_override_reaches_len_format_and_repr():
    class Loud(ir.IRNop):
        def __str__(self):
            return "NOP!"

    obj = Loud()
    assert len(obj) == 4 and format(obj, ">6") == "  NOP!" and repr(obj).endswith(">: NOP!")

    class Bad(ir.IRNop):
        def _pack_cmd(self):
            return 5

    with pytest.raises(TypeError):
        len(Bad())
    assert Bad().__str__() == 5


def test_methods_assigned_later_are_seen():
    class A(ir.IRNop):
        pass

    class B(A):
        pass

    b = B()
    assert str(b) == "nop" and len(b) == 3
    A._pack_cmd = lambda self: "patched"
    assert str(b) == "patched" and len(b) == 7 and format(b, "<8") == "patched "
    A._check_attr = lambda self: setattr(self, "seen", True)
    str(b)
    assert b.seen
    del A._pack_cmd, A._check_attr
    assert str(b) == "nop" and repr(b).endswith(": nop")
    B.__str__ = lambda self: "s"
    assert len(b) == 1


def test_cooperative_initialiser_through_a_python_mixin():
    seen = []

    class Mixin:
        def __init__(self, **kwargs):
            seen.append(sorted(kwargs))
            super().__init__(**kwargs)

    class Mixed(Mixin, ir.IRDelay):
        pass

    class Inner(ir.FixIR, Mixin, ir.SimulationIR):
        pass

    k = FakeKernel({})
    m = Mixed(width=8e-9, kernel=k)
    assert seen == [["kernel", "width"]] and m.width == 8e-9 and m.kernel is k
    i = Inner(kernel=k, extra=1)
    assert seen[-1] == ["extra", "kernel"] and i.kernel is k and i.sim_ir_type == 0


def test_no_equality_or_hash_of_its_own():
    a, b = ir.IRNop(), ir.IRNop()
    assert a == a and a != b and hash(a) == object.__hash__(a)


def test_errors_propagate_out_of_rendering():
    class Broken(ir.IRNop):
        def _check_attr(self):
            raise KeyError("x")

    for fn in (str, len, repr, lambda o: format(o, "")):
        with pytest.raises(KeyError):
            fn(Broken())


# ------------------------------------------------------------------ fast paths agree with the interpreter
@pytest.mark.parametrize("spec", ["", " <5", ">10", "^7", "*^9", "5", "<0", "0", "x<3", ".2", "<2", "é<12", "10s",
                                  ">", "^", "012"])
@pytest.mark.parametrize("make", [lambda: ir.IRNop(), lambda: ir.IRDelay(1e-6), lambda: ir.IRFrame(1e6, 0, 2),
                                  lambda: ir.IRClearEvent("événement"), lambda: ir.IRWait(1e-6)])
def test_format_matches_str_format(make, spec):
    obj = make()
    assert format(obj, spec) == format(str(obj), spec)
    assert f"{obj: <{len(obj) + 3}}|" == f"{str(obj): <{len(str(obj)) + 3}}|"
    assert len(obj) == len(str(obj))


@pytest.mark.parametrize("spec", ["=5", "+5", "5d"])
def test_format_errors_match_str_format(spec):
    with pytest.raises(ValueError):
        format(ir.IRNop(), spec)
    with pytest.raises(TypeError):
        format(ir.IRNop(), 5)


def test_float_texts_match_repr():
    import random
    import struct

    rng = random.Random(5)
    values = [0.0, -0.0, 1.0, 0.1, 1e-05, 1e-4, 1e16, 1e15, 9999999999999998.0, 1e17, 5e-324,
              1.7976931348623157e308, 2.2250738585072014e-308, 16383.5, 32767.0, float("inf"), float("-inf"),
              float("nan"), -float("nan"), 123456789.123456789, 0.30000000000000004]
    for _ in range(20000):
        values.append(struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0])
        values.append(rng.random() * 10 ** rng.randint(-8, 20))
        values.append(rng.randint(-10**17, 10**17) / 10 ** rng.randint(0, 20))
    texts = [str(ir.IRMov(0, v))[9:] for v in values]
    assert texts == [repr(v) for v in values]


@pytest.mark.parametrize("text", ["\ud800x", "a\udfffb", "\ud83d\ude00"])
def test_text_keeps_lone_surrogates_as_concatenation_does(text):
    assert str(ir.IRClearEvent(text)) == "eclr " + text


# ------------------------------------------------------------------ construction
def _outcome(fn):
    try:
        return sorted(vars(fn()))
    except Exception as e:  # noqa: BLE001
        return type(e).__name__, str(e)


def _through_init(cls, args, kwargs):
    obj = cls.__new__(cls)
    cls.__init__(obj, *args, **kwargs)
    return obj


@pytest.mark.parametrize("cls", [ir.IRDelay, ir.IRNop, ir.IRFrame, ir.IRWaitTrig])
@pytest.mark.parametrize("args,kwargs", [((), {}), ((1, 2, 3), {}), ((), {"bogus": 1}), ((), {"width": 1}),
                                         ((4,), {}), ((1e8, 0, 0), {})])
def test_constructing_is_calling_init(cls, args, kwargs):
    assert _outcome(lambda: cls(*args, **kwargs)) == _outcome(lambda: _through_init(cls, args, kwargs))


def test_an_init_assigned_on_the_class_is_called(monkeypatch):
    monkeypatch.setattr(ir.IRNop, "__init__", lambda self: 5)
    with pytest.raises(TypeError, match="^__init__\\(\\) should return None, not 'int'$"):
        ir.IRNop()
    monkeypatch.undo()
    monkeypatch.setattr(ir.PreIR, "__init__", lambda self: setattr(self, "seen", 1))
    nop = ir.IRNop()  # IRNop's own initialiser calls the next one along the MRO
    assert nop.seen == 1 and not hasattr(nop, "tag")


@pytest.mark.parametrize("make", [ir.IRWaitTrig, ir.IRNop, lambda: ir.IRDelay(8)])
def test_a_copy_takes_new_attributes_as_its_original_does(make):
    # A copy's attributes set afterwards, new ones and the compile record's
    # name among them, are each listed once and read back.
    made = make()
    copied = copy.copy(made)
    for name, value in [("sub", [1]), ("_compile_writes", (1,)), ("extra", 2), ("_compile_writes", (2,))]:
        setattr(copied, name, value)
    names = list(vars(copied))
    assert len(names) == len(set(names)) == len(vars(made)) + 3
    assert (copied.sub, copied.extra, copied._compile_writes) == ([1], 2, (2,))
    assert all(getattr(copied, name) is getattr(made, name) for name in vars(made))
