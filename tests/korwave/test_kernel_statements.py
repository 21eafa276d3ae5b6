"""The kernel function's header, declarations, calls and assignments."""
import ast
import collections
import collections.abc
import io
import logging
import re

import numpy as np
import pytest

from zyvdriver.korwave import _functions, _ir
from zyvdriver.korwave import kernel as K
from zyvdriver.korwave._functions import KernelFunction
from zyvdriver.korwave._pipeline import pipeline
from zyvdriver.korwave.kernel import Kernel, KernelParseError, kernel


@pytest.fixture
def calls(monkeypatch):
    """Registers the kernel function `probe` (returning an IRNop) in the kernel
    module; returns the list of the names of hooks and calls it saw."""
    seen = []

    def probe(*args):
        seen.append(("call",) + args)
        return _ir.IRNop()

    def pre(kernel, call):
        seen.append(("pre_call", type(kernel).__name__, type(call.func).__name__, call.func.id, call.lineno))

    monkeypatch.setattr(K, "probe", probe, raising=False)
    monkeypatch.setitem(KernelFunction.registry, "probe", KernelFunction(probe, pre_call=pre))
    return seen


# ---------------------------------------------------------------- header
@pytest.mark.parametrize("args, kwargs, expected", [
    ((1,), {}, {"b": 2, "a": 1}),
    ((1, 5), {}, {"b": 5, "a": 1}),
    ((), {"b": 7, "a": 1}, {"b": 7, "a": 1}),
    ((1, None), {}, {"b": 2, "a": 1}),
    ((None,), {"a": 5}, {"b": 2, "a": 5}),
    ((None,), {}, {"b": 2, "a": None}),
    ((0, False), {}, {"b": False, "a": 0}),
    ((1,), {"b": None}, {"b": 2, "a": 1}),
])
def test_parameters_bind(build, args, kwargs, expected):
    k = build("pass", 'a: "int", b: "int" = 2', *args, **kwargs)
    assert list(k.var_symbol.items()) == list(expected.items())


def test_register_parameters_bind_from_the_last(build):
    k = build("pass", "r0: kv.Reg = 0, r1: kv.Reg = 5")
    assert k.register_symbol == {"r1": 0, "feedbackchnl_r1": 0, "r0": 1, "feedbackchnl_r0": 1}
    assert [str(i) for i in k.instruction_list] == ["movi %A0 5", "movi %A1 0"]
    assert k.register_idx == 2


@pytest.mark.parametrize("params, args, expected", [
    ('a: "int", *, b: "int"', (1, 2), {"b": 2, "a": 1}),
    ('a: "int", /, b: "int" = 3', (None,), {"b": 3, "a": None}),
    ('n: "int" = -1', (), {"n": -1}),
    ('n: "int" = 0 - 1', (), {"n": -1}),
    ('n: "float" = kv.when(1)', (), {"n": True}),
])
def test_parameter_forms(build, params, args, expected):
    assert build("pass", params, *args).var_symbol == expected


@pytest.mark.parametrize("params, quoted, detail", [
    ('a, b: "int"', "a", "Unallowed variable declaration"),
    ("a, b", "b", "Unallowed variable declaration"),
    ("a: int", "a: int", "Unallowed variable declaration"),
    ('a: "kv.Foo"', 'a: "kv.Foo"', "Unknown variable type Foo"),
    ("f: kv.Frame", "f: kv.Frame", "A declaration of type Frame requires a value"),
])
def test_parameter_errors(fails, params, quoted, detail):
    values = (None,) * params.count(",") + (None,)
    assert fails("pass", params, *values) == 'in kernel k, line 2, "%s":\n%s' % (quoted, detail)


CALL_HEADER = 'amp: "float", width: "float" = 1e-6, *, n: "int"'


@pytest.mark.parametrize("args, kwargs, message", [
    ((0.5,), {"ampl": 0.9, "n": 1}, "k() got an unexpected keyword argument 'ampl'"),
    ((), {"n": 1}, "k() missing 1 required positional argument: 'amp'"),
    ((0.5,), {}, "k() missing 1 required keyword-only argument: 'n'"),
    ((0.5,), {"amp": 0.4, "n": 1}, "k() got multiple values for argument 'amp'"),
    ((0.5, 1e-6), {"width": 2e-6, "n": 1}, "k() got multiple values for argument 'width'"),
])
def test_kernel_call_binds_as_a_python_call(kernel_source, args, kwargs, message):
    ns = kernel_source("@kernel\ndef k(%s):\n    pass\n" % CALL_HEADER, kernel=kernel, kv=_functions)
    plain = kernel_source("def k(%s):\n    pass\n" % CALL_HEADER.replace('"float"', "float").replace('"int"', "int"))
    with pytest.raises(TypeError) as info:
        ns["k"](*args, **kwargs)
    assert str(info.value) == message
    # The interpreter's own words, which from 3.13 may end with a suggestion
    # ("... argument 'ampl'. Did you mean 'amp'?").
    with pytest.raises(TypeError) as info:
        plain["k"](*args, **kwargs)
    assert re.sub(r"\. Did you mean '\w+'\?$", "", str(info.value)) == message
    # Calling a kernel object again binds the same way, before its parse.
    k = ns["k"](0.5, n=1)
    before = dict(k.var_symbol)
    with pytest.raises(TypeError) as info:
        k(*args, **kwargs)
    assert str(info.value) == message and k.var_symbol == before and k.func_args == (0.5,)


@pytest.mark.parametrize("args, kwargs, expected", [
    ((None,), {"amp": 0.3, "n": 1}, {"n": 1, "width": 1e-6, "amp": 0.3}),
    ((0.5, None), {"width": None, "n": 1}, {"n": 1, "width": 1e-6, "amp": 0.5}),
    ((0.5, 2e-6, 7), {}, {"n": 7, "width": 2e-6, "amp": 0.5}),
    ((None,), {"n": None}, {"n": None, "width": 1e-6, "amp": None}),
])
def test_kernel_call_keeps_none_and_surplus_positional_values(build, args, kwargs, expected):
    assert build("pass", CALL_HEADER, *args, **kwargs).var_symbol == expected


def test_too_many_positional_values(build):
    with pytest.raises(TypeError) as info:
        build("pass", 'a: "int"', 1, 2)
    assert str(info.value) == "k() takes 1 positional argument but 2 were given"


@pytest.mark.parametrize("params, args", [
    ('a: "int" = 0, b: "int" = 0', (1, 2, 3)),
    ('a: "int", b: "int" = 0', (1, 2, 3)),
    ('a: "int", b: "int"', (1, 2, 3)),
    ('a: "int", /, b: "int" = 1', (1, 2, 3)),
    ("", (1,)),
])
def test_too_many_positional_values_in_the_interpreters_words(kernel_source, params, args):
    ns = kernel_source("@kernel\ndef k(%s):\n    pass\n" % params, kernel=kernel, kv=_functions)
    plain = kernel_source("def k(%s):\n    pass\n" % params.replace('"int"', "int"))
    messages = []
    for call in (ns["k"], plain["k"]):
        with pytest.raises(TypeError) as info:
            call(*args)
        messages.append(str(info.value))
    assert messages[0] == messages[1]


def test_keyword_only_parameters_count_as_positional_ones(build):
    with pytest.raises(TypeError) as info:
        build("pass", 'a: "int", *, n: "int"', 1, 2, 3)
    assert str(info.value) == "k() takes from 1 to 2 positional arguments but 3 were given"


@pytest.mark.parametrize("params, args, kwargs, quoted, detail", [
    ('a: "int", *rest', (5, 6), {}, "rest", "the parameter *rest is not part of the kernel language"),
    ('a: "int", **keywords', (5,), {"amp1": 3}, "keywords",
     "the parameter **keywords is not part of the kernel language"),
    ('*rest: "tuple", a: "int" = 1, **kw', (), {}, 'rest: "tuple"',
     "the parameter *rest is not part of the kernel language"),
])
def test_star_parameters_are_refused(fails, params, args, kwargs, quoted, detail):
    assert fails("kv.nop()", params, *args, **kwargs) == 'in kernel k, line 2, "%s":\n%s' % (quoted, detail)


def test_header_ignores_decorators_and_a_last_return(build):
    k = build('kv.nop()\nkv.wait(4e-9)\nreturn kv.nop()', 'a: "int" = 1')
    assert [str(i) for i in k.instruction_list] == ["nop", ""]
    assert k.name == "k" and k.var_symbol == {"a": 1}


# ---------------------------------------------------------------- declarations
@pytest.mark.parametrize("body, table, expected", [
    ("x: kv.Var = 3", "var_symbol", {"x": 3}),
    ('x: "int" = 3', "var_symbol", {"x": 3}),
    ('x: "kv.Var" = 2.5', "var_symbol", {"x": 2.5}),
    ("x: list[int] = [1]", "var_symbol", {"x": [1]}),
    ("x: dict[str, float] = 2 * 2", "var_symbol", {"x": 4}),
    ("x: np.ndarray = np.arange(3)", "var_symbol", {"x": [0, 1, 2]}),
    ('n: "int" = -1', "var_symbol", {"n": -1}),
    ('n: "int" = 0 - 1', "var_symbol", {"n": -1}),
    ("i: kv.Int = 7", "register_symbol", {"i": 7}),
    ("r: kv.Reg = 5\ns: kv.Reg", "register_symbol", {"r": 0, "feedbackchnl_r": 0, "s": 1, "feedbackchnl_s": 1}),
])
def test_declarations(build, body, table, expected):
    got = getattr(build(body), table)
    assert {k: (list(v) if isinstance(v, np.ndarray) else v) for k, v in got.items()} == expected


@pytest.mark.parametrize("body, params, args, expected", [
    ("neg: kv.Var = -1.0", "", (), {"neg": -1.0}),
    ("xs: kv.Var = [0.1, 0.2]\nsel: kv.Var = xs[1]", "", (), {"xs": [0.1, 0.2], "sel": 0.2}),
    ("pass", 'amps: "list" = [0.2, 0.4]', (), {"amps": [0.2, 0.4]}),
    ("same: kv.Var = amps", 'amps: "list" = [0.2, 0.4]', ([0.5],), {"amps": [0.5], "same": [0.5]}),
    ("pass", 'a: "float" = -2.5', (), {"a": -2.5}),
    ("d: kv.Var = ({1}, {'a': 2}, (3,))", "", (), {"d": ({1}, {"a": 2}, (3,))}),
    ("c: kv.Var = [2 * x for x in amps]", 'amps: "list" = [0.2, 0.4]', (), {"amps": [0.2, 0.4], "c": [0.4, 0.8]}),
    ("c: kv.Var = 1 if n else 2", 'n: "int" = 0', (), {"n": 0, "c": 2}),
    ("pi: kv.Var = np.pi", "", (), {"pi": np.pi}),
])
def test_declared_values_are_evaluated_as_written(build, body, params, args, expected):
    assert build(body, params, *args).var_symbol == expected


@pytest.mark.parametrize("body, params, quoted, line, detail", [
    ("x: kv.Var = -nothing", "", "-nothing", 3, "Function Parse Error, name 'nothing' is not defined"),
    ("x: kv.Var = [1, 2][5]", "", "[1, 2][5]", 3, "Function Parse Error, list index out of range"),
    ("pass", 'a: "list" = [kv]', "[kv]", 2, "Function Parse Error, name 'kv' is not defined"),
])
def test_declared_value_errors_name_their_expression(fails, body, params, quoted, line, detail):
    assert fails(body, params) == 'in kernel k, line %d, "%s":\n%s' % (line, quoted, detail)


@pytest.mark.parametrize("params, body, line, quoted", [
    ("", "\n".join("r%d: kv.Reg = %d" % (i, i) for i in range(9)), 11, "r8: kv.Reg = 8"),
    ("p: kv.Reg = 1", "\n".join("r%d: kv.Reg" % i for i in range(8)), 10, "r7: kv.Reg"),
])
def test_ninth_register_is_refused_at_its_line(build, fails, params, body, line, quoted):
    k = build(body.rsplit("\n", 1)[0], params)
    assert [str(i) for i in k.instruction_list][-1].startswith("movi %A7 ")
    assert fails(body, params) == 'in kernel k, line %d, "%s":\n%s' % (
        line, quoted, "a kernel holds at most 8 registers (%A0 to %A7)")


def test_register_declarations_add_moves(build):
    k = build("r: kv.Reg = 5\ns: kv.Reg")
    assert [str(i) for i in k.instruction_list] == ["movi %A0 5", "movi %A1 0"]
    assert [(i.line, i.kernel) for i in k.instruction_list] == [(0, None), (0, None)]
    assert k.register_idx == 2


def test_frame_envelope_and_waveform_declarations(build):
    k = build("f: kv.Frame = kv.frame(1e6, 0.0, 2)\ne: kv.Envelope = kv.envelope([0.5] * 64)\n"
              'w: kv.ArbWave = kv.arb_wave("w", np.zeros(64))')
    f, e, w = k.instruction_list
    assert (type(f), type(e), type(w)) == (_ir.IRFrame, _ir.IREnvelope, _ir.IRArbWaveform)
    assert k.frame_symbol == {"f": f} and k.envelope_symbol == {"e": e} and k.var_symbol == {"w": w}
    assert [(i.line, i.kernel) for i in k.instruction_list] == [(3, k), (4, k), (5, k)]


@pytest.mark.parametrize("body, quoted, detail", [
    ("kv.frame(100e6, 0.0, 40)", "kv.frame(100e6, 0.0, 40)", "frame index must be 0 to 31, not 40"),
    ("f: kv.Frame = kv.frame(1e6, 0.0, -1)", "kv.frame(1e6, 0.0, -1)", "frame index must be 0 to 31, not -1"),
    ("kv.frame_add((0, 32), 0, 0)", "kv.frame_add((0, 32), 0, 0)", "frame index must be 0 to 31, not 32"),
    ("e: kv.Envelope = kv.envelope(np.zeros((8, 8)))", "kv.envelope(np.zeros((8, 8)))",
     "samples must be one-dimensional, not of shape (8, 8)"),
    ('w: kv.ArbWave = kv.arb_wave("w", [[0.5]])', 'kv.arb_wave("w", [[0.5]])',
     "samples must be one-dimensional, not of shape (1, 1)"),
])
def test_refused_frame_indices_and_samples_name_the_call(fails, body, quoted, detail):
    assert fails("kv.wait_trig()\n" + body) == 'in kernel k, line 4, "%s":\nFunction Parse Error, %s' % (quoted, detail)


@pytest.mark.parametrize("body, quoted, detail", [
    ("kv.wait(-1e-6)", "kv.wait(-1e-6)", "wait time must be finite and not negative, not -1e-06"),
    ("kv.wait(np.nan)", "kv.wait(np.nan)", "wait time must be finite and not negative, not nan"),
    ("kv.capture([1], 64e-9, -4e-9)", "kv.capture([1], 64e-9, -4e-9)",
     "delay width must be finite and not negative, not -4e-09"),
    ("kv.capture([9], 64e-9)", "kv.capture([9], 64e-9)", "frequency index must be 0 to 7, not 9"),
    ("r: kv.Reg = 0\nr = kv.capture([0, 9], 64e-9)", "kv.capture([0, 9], 64e-9)",
     "frequency index must be 0 to 7, not 9"),
    ("kv.rotation([8], 1)", "kv.rotation([8], 1)", "frequency index must be 0 to 7, not 8"),
    ("kv.rotation([0], 0.5)", "kv.rotation([0], 0.5)",
     "rotation must be a number with integral parts from -2147483648 to 2147483647, not 0.5"),
    ("kv.threshold([0], 2 ** 31)", "kv.threshold([0], 2 ** 31)",
     "threshold must be an integer from -2147483648 to 2147483647, not 2147483648"),
    ("e: kv.Envelope = kv.envelope([0.5] * 64)\nkv.play(1, e, -0.5)", "kv.play(1, e, -0.5)",
     "amplitude must be finite and not negative, not -0.5"),
    ("e: kv.Envelope = kv.envelope([0.5] * 64)\nkv.play(1, e, 0.5, 256)", "kv.play(1, e, 0.5, 256)",
     "bias must be an integer from 0 to 255, not 256"),
    ("f: kv.Frame = kv.frame(-1e6, 0.0, 1)", "kv.frame(-1e6, 0.0, 1)",
     "frequency must be finite and not negative, not -1000000.0"),
    ("kv.frame_add([1], 0.0, np.inf)", "kv.frame_add([1], 0.0, np.inf)", "phase must be finite, not inf"),
    ("e: kv.Envelope = kv.envelope([0.5, np.nan])", "kv.envelope([0.5, np.nan])", "samples must be finite"),
    ("e: kv.Envelope = kv.envelope([0.5] * 64)\ne = kv.ins_envelope([np.inf])", "kv.ins_envelope([np.inf])",
     "samples must be finite"),
    ('kv.wait(np.array("4e-8"))', 'kv.wait(np.array("4e-8"))', "wait time must be a real number, not the str '4e-8'"),
])
def test_refused_values_name_the_call(fails, body, quoted, detail):
    text = fails("kv.wait_trig()\n" + body)
    line = 4 + body.count("\n")
    assert text == 'in kernel k, line %d, "%s":\nFunction Parse Error, %s' % (line, quoted, detail)


def test_frame_add_and_arb_wave_through_the_pipeline(build):
    k = build('fr: kv.Frame = kv.frame(100e6, 0.0, 1)\nw: kv.ArbWave = kv.arb_wave("w", [0.0] * 64)\n'
              "kv.wait_trig()\nkv.frame_add((fr, 2), 100e6, 0.0)\nkv.nop()")
    fr, w, wtg, add, nop = k.instruction_list
    assert add.frames == [1, 2] and w.waveform.dtype == np.float64 and repr(k.instruction_list)
    _, program = pipeline(k)
    lines = [line.split("#")[0].strip() for line in program.split("\n")]
    assert "Fmai 0b%s 53687091 0" % format(0b110, "032b") in lines and "" not in lines


@pytest.mark.parametrize("params, args, body, table, name, value", [
    ("", (), "fr: kv.Frame = 3", "frame_symbol", "fr", 3),
    ("", (), "aw: kv.ArbWave = None", "var_symbol", "aw", None),
    ("", (), "aw: kv.ArbWave = nothing()", "var_symbol", "aw", None),
    ("", (), 'e: kv.Envelope = "shape"', "envelope_symbol", "e", "shape"),
    ("fr: kv.Frame", (5,), "pass", "frame_symbol", "fr", 5),
    ("e: kv.Envelope = 1.5", (), "pass", "envelope_symbol", "e", 1.5),
    ("w: kv.ArbWave", ([0.5],), "pass", "var_symbol", "w", [0.5]),
])
def test_data_declarations_of_values_that_are_no_instructions(build, monkeypatch, params, args, body, table, name,
                                                               value):
    monkeypatch.setattr(K, "nothing", lambda: None, raising=False)
    k = build(body + "\nkv.wait_trig()\nkv.nop()", params, *args)
    assert getattr(k, table) == {name: value}
    assert [str(i) for i in k.instruction_list] == ["wtg", "nop"]
    assert pipeline(k)[1] == pipeline(build("kv.wait_trig()\nkv.nop()"))[1]


@pytest.mark.parametrize("body, line, quoted, detail", [
    ("x: int = 3", 3, "x: int = 3", "Unallowed variable declaration"),
    ("x: 3 = 1", 3, "x: 3 = 1", "Unallowed variable declaration"),
    ("x: a.b[int] = 1", 3, "x: a.b[int] = 1", "Unallowed variable declaration"),
    ("a.b: kv.Var = 1", 3, "a.b: kv.Var = 1", "Unallowed variable declaration xxx a.b"),
    ("a[0]: kv.Var = 1", 3, "a[0]: kv.Var = 1", "Unallowed variable declaration xxx a[0]"),
    ("x: kv.Var = 1\nx: kv.Var = 2", 4, "x: kv.Var = 2", 'Variable "x" has been defined'),
    ("r: kv.Reg\nfeedbackchnl_r: kv.Var = 1", 4, "feedbackchnl_r: kv.Var = 1",
     'Variable "feedbackchnl_r" has been defined'),
    ("x: kv.Foo = 1", 3, "x: kv.Foo = 1", "Unknown variable type Foo"),
    ('x: "kv.Foo" = 1', 3, 'x: "kv.Foo" = 1', "Unknown variable type Foo"),
    ("f: kv.Frame", 3, "f: kv.Frame", "A declaration of type Frame requires a value"),
    ("e: kv.Envelope", 3, "e: kv.Envelope", "A declaration of type Envelope requires a value"),
    ("(x): kv.Var", 3, "(x): kv.Var", "A declaration of type Var requires a value"),
])
def test_declaration_errors(fails, body, line, quoted, detail):
    assert fails(body) == 'in kernel k, line %d, "%s":\n%s' % (line, quoted, detail)


@pytest.mark.parametrize("kind", ["kv.Var", "kv.Int", '"int"', '"float"', '"list"', '"tuple"', '"dict"',
                                  "np.ndarray", "list[float]", "kv.ArbWave"])
def test_declarations_without_a_value_are_refused(fails, kind):
    name = kind.strip('"').split(".")[-1].split("[")[0]
    body = "kv.wait_trig()\nt: %s\nkv.wait(t)" % kind
    assert fails(body) == 'in kernel k, line 4, "t: %s":\nA declaration of type %s requires a value' % (kind, name)


def test_a_register_without_a_value_starts_at_zero(build):
    tail = "\nkv.wait_trig()\nif r == 0:\n    kv.nop()"
    k = build("r: kv.Reg" + tail)
    assert str(k.instruction_list[0]) == "movi %A0 0"
    program = pipeline(k)[1]
    assert "movi %A0 0" in program and program == pipeline(build("r: kv.Reg = 0" + tail))[1]


@pytest.mark.parametrize("body, params, args", [
    ("f: kv.Frame = kv.frame(100e6, 0.0, 1)\ng: kv.Frame = kv.frame(200e6, 0.0, 1)", "", ()),
    ("f: kv.Frame = kv.frame(100e6, 0.0, 1)\ng: kv.Frame = kv.frame(100e6, 0.5, 1)", "", ()),
    ("f: kv.Frame = kv.frame(100e6, 0.0, 1)\ng: kv.Frame = kv.frame(200e6, 0.0, 2 - 1)", "", ()),
    ("g: kv.Frame = kv.frame(200e6, 0.0, 1)", "f: kv.Frame = None", (_functions.frame(100e6, 0.0, 1),)),
])
def test_a_frame_index_held_by_another_frame_is_refused(fails, body, params, args):
    text = fails(body + "\nkv.wait_trig()", params, *args)
    assert text.startswith('in kernel k, line %d, "g: kv.Frame = ' % (3 + body.count("\n")))
    assert text.endswith(':\nframe index 1 is held by frame "f" with another frequency or phase')


def test_equal_frames_may_share_an_index(build):
    tail = "\ne: kv.Envelope = kv.envelope([0.5] * 64)\nkv.wait_trig()\nkv.play(f, e, 0.5)\nkv.wait(100e-9)\n"
    k = build("f: kv.Frame = kv.frame(100e6, 0.0, 1)\ng: kv.Frame = kv.frame(100e6, 2 * np.pi, 1)\n"
              "h: kv.Frame = kv.frame(300e6, 0.0, 2)" + tail + "kv.play(g, e, 0.5)")
    assert set(k.frame_symbol) == {"f", "g", "h"}
    lines = [line.split("#")[0].strip() for line in pipeline(k)[1].split("\n")]
    assert lines.count("fmsi 0b%s 53687091 0" % format(0b10, "032b")) == 2


def test_parameter_name_cannot_be_declared_again(fails):
    assert fails('a: kv.Var = 1', 'a: "int" = 0') == 'in kernel k, line 3, "a: kv.Var = 1":\nVariable "a" has been defined'


@pytest.mark.parametrize("body, called", [
    ("a.b: kv.Var = kv.probe()", False),
    ("x: int = kv.probe()", False),
    ("x: kv.Foo = kv.probe()", True),
])
def test_refused_declarations_evaluate_only_after_checks(fails, calls, body, called):
    fails(body)
    assert bool(calls) is called


# ---------------------------------------------------------------- calls
def test_call_result_gets_line_and_kernel(build):
    k = build("kv.nop()\nkorwave.wait(\n    4e-9)")
    nop, wait = k.instruction_list
    assert (nop.line, nop.kernel, wait.line, wait.kernel) == (3, k, 4, k)


def test_tuple_members_get_the_statements_line_and_kernel(build):
    k = build("kv.nops(2)")
    assert [(type(i), i.line, i.kernel) for i in k.instruction_list] == [(_ir.IRNop, 3, k)] * 2


# ---------------------------------------------------------------- what a statement adds
def x90():
    return _functions.nop(), _functions.wait(8e-9)


def echo():
    return (K.x90(), _functions.wait(4e-9), (_functions.nop(), _functions.wait(40e-9)))


class Items(list):
    def __iter__(self):
        raise RuntimeError("not iterated")


class Pair(tuple):
    pass


def held(kind):
    """The value `ws` of the table rows below."""
    nop, trig, rst = _functions.nop(), _functions.wait_trig(), _functions.frame_reset()
    if kind == "mixed":
        return [nop, _functions.wait(4e-9), rst, (trig,), [_functions.nop()], 3, "text", None]
    if kind == "shared":
        inner = [nop]
        return [inner, (inner, inner), Items([Pair((trig, inner))])]
    if kind == "deep":
        value = [rst]
        for _ in range(100_000):
            value = [value]
        return [trig, value]
    if kind == "itself":
        value = [nop, trig]
        value.append(value)
        return [value]
    if kind == "around":  # a tuple that holds a list that holds the tuple
        outer = ([trig],)
        outer[0].append(outer)
        return [outer]


@pytest.mark.parametrize("body, kind, program", [
    ("kv.echo()", None, ["IRNop", "IRWait", "IRWait", "IRNop", "IRWait"]),
    ("kv.listed()", None, ["IRNop", "IRWaitTrig"]),
    ("helper()", None, ["IRFrameRst", "IRNop", "IRWaitTrig"]),
    ("ws[0:8]", "mixed", ["IRNop", "IRWait", "IRFrameRst", "IRWaitTrig", "IRNop"]),
    ("ws[3]", "mixed", ["IRWaitTrig"]),
    ("ws[4]\nws[5:]", "mixed", ["IRNop"]),
    ("ws[:]", "shared", ["IRNop", "IRNop", "IRNop", "IRWaitTrig", "IRNop"]),
    ("ws[:]", "deep", ["IRWaitTrig", "IRFrameRst"]),
    ("kv.nop()\nws[:]", "itself", (4, "ws[:]", "list")),
    ("ws[0]", "around", (3, "ws[0]", "tuple")),
    ("kv.itself()", None, (3, "kv.itself()", "list")),
])
def test_a_statement_adds_every_instruction_its_value_holds(build, fails, monkeypatch, body, kind, program):
    looped = [_functions.nop()]
    looped.append((looped,))
    for name, f in [("x90", x90), ("echo", echo), ("listed", lambda: [_functions.nop(), _functions.wait_trig()]),
                    ("itself", lambda: looped)]:
        monkeypatch.setattr(K, name, KernelFunction.wrap(f), raising=False)
        monkeypatch.setitem(KernelFunction.registry, name, KernelFunction(f))
    helper = lambda: [_functions.frame_reset(), ((_functions.nop(),), [_functions.wait_trig()])]  # noqa: E731
    monkeypatch.setattr(K, "helper", helper, raising=False)
    args = ('ws: "list"', held(kind)) if kind else ()
    if isinstance(program, tuple):
        line, quoted, what = program
        assert fails(body, *args) == 'in kernel k, line %d, "%s":\nthe statement\'s value holds a %s that holds ' \
                                     'itself, whose instructions have no end' % (line, quoted, what)
    else:
        k = build(body, *args)
        assert [type(i).__name__ for i in k.instruction_list] == program
        # each belongs to the kernel and carries the line of the statement that added it
        assert all((i.line, i.kernel) == (3, k) for i in k.instruction_list)


def unwalked(kind):
    """The value `ws` of the table below: instructions where the walk does not go."""
    nop = _functions.nop()
    return {
        "generator": [(i for i in [nop])],
        "map": [map(lambda i: i, [nop])],
        "dict": [{"x90": nop}],
        "keys": [{nop: 1}],
        "set": [{nop}],
        "deque": [collections.deque([nop])],
        "objects": [np.array([nop, nop], dtype=object)],
        "deep dict": [{"a": [{"b": (nop,)}]}],
        "in a list": [[nop, ({"x90": nop},)]],
        "generator in a dict": [{"g": (i for i in [])}],
        "mapping": [Table({"x": [nop]})],
    }[kind]


class Table(collections.abc.Mapping):
    def __init__(self, d):
        self.d = d

    def __getitem__(self, key):
        return self.d[key]

    def __iter__(self):
        return iter(self.d)

    def __len__(self):
        return len(self.d)


class Unreadable(collections.abc.Collection):
    def __len__(self):
        return 1

    def __contains__(self, item):
        return False

    def __iter__(self):
        raise ValueError("no items")


def test_a_collection_that_gives_no_items_is_reported_at_the_statement(fails):
    assert fails("ws[:]", 'ws: "list"', [Unreadable()]) == (
        'in kernel k, line 3, "ws[:]":\nthe statement\'s value holds an Unreadable, whose items could not be read '
        "(ValueError: no items)")


def pulse():
    yield _functions.nop()
    yield _functions.wait(40e-9)


@pytest.mark.parametrize("body, kind, what", [
    ("kv.pulse()", None, "is a generator"),
    ("ws[0]", "generator", "is a generator"),
    ("ws[0]", "map", "is an iterator (map)"),
    ("ws[0]", "dict", "is a dict that holds IR instructions"),
    ("ws[0]", "keys", "is a dict that holds IR instructions"),
    ("ws[0]", "set", "is a set that holds IR instructions"),
    ("ws[0]", "deque", "is a deque that holds IR instructions"),
    ("ws[0]", "objects", "is a numpy array of objects that holds IR instructions"),
    ("ws[0]", "deep dict", "is a dict that holds IR instructions"),
    ("ws[0]", "mapping", "is a Table that holds IR instructions"),
    ("ws[:]", "generator", "holds a generator"),
    ("ws[:]", "in a list", "holds a dict that holds IR instructions"),
    ("ws[:]", "generator in a dict", "holds a dict that holds a generator"),
])
def test_instructions_where_the_walk_does_not_go_are_refused(build, fails, monkeypatch, body, kind, what):
    monkeypatch.setattr(K, "pulse", KernelFunction.wrap(pulse), raising=False)
    monkeypatch.setitem(KernelFunction.registry, "pulse", KernelFunction(pulse))
    args = ('ws: "list"', unwalked(kind)) if kind else ()
    assert fails("kv.nop()\n" + body, *args) == (
        'in kernel k, line 4, "%s":\nthe statement\'s value %s: a statement adds the instructions of lists and '
        "tuples; return tuple(...)" % (body, what))


class Settings:
    def __init__(self, amp, table):
        self.amp, self.table, self.module = amp, table, np


class ByKey:
    """Settings read by key: iterating them asks for item 0, which is no key."""

    def __init__(self, **values):
        self._values = values

    def __getitem__(self, key):
        return self._values[key]


class Quantity:
    """A unit library's scalar, which refuses to be iterated."""

    def __init__(self, value):
        self.value = value

    def __iter__(self):
        raise TypeError("a Quantity is not iterable")


class Logged:
    """An object that keeps a logger and an open stream, iterators both."""

    def __init__(self):
        self.log = logging.getLogger("lab.q0")
        self.log.addHandler(logging.StreamHandler(io.StringIO()))
        self.stream = io.StringIO("a\nb\n")


class Queue(collections.deque):
    """A lab's queue of settings, iterated as a deque is."""


@pytest.mark.parametrize("value", [
    [None, 1, 2.5, "text", b"x", {"a": 1}, {1, 2}, collections.deque([1]), np.zeros(4), range(3), (None,)],
    [np.array([1, "a", None], dtype=object), {"a": [1, (2, {3})]}, frozenset()],
    [collections.UserString("text"), Settings(0.5, {"gain": [1, 2]}), np.float32(1), np, Settings(x90, {"of": Settings}),
     x90.__code__,
     collections.UserList([1, None]), ast.Load(), collections.deque(range(100_001))],
    [ByKey(amp=0.5), Quantity(2), {"amp": Quantity(3)}, Logged()],
    [Queue(range(100_001))],  # a subclass that keeps the built-in iteration gives what it holds
])
def test_values_that_hold_no_instruction_add_nothing_wherever_they_stand(build, value):
    k = build("ws[:]\nkv.nop()", 'ws: "list"', value)
    assert [type(i) for i in k.instruction_list] == [_ir.IRNop]


def doubled(levels, leaf):
    value = leaf
    for _ in range(levels):
        value = [value, value]
    return value


@pytest.mark.parametrize("levels, leaf, added", [
    (60, [], 0),             # walked once, not 2**60 times
    (60, [None, {"a": 1}], 0),
    (16, [_functions.nop()], 65536),
    (17, [_functions.nop()], None),
    (60, [_functions.nop()], None),
])
def test_a_list_shared_at_many_levels_is_walked_once(build, fails, levels, leaf, added):
    value = doubled(levels, leaf)
    if added is None:
        assert fails("ws[:]", 'ws: "list"', value) == (
            'in kernel k, line 3, "ws[:]":\nthe statement\'s value holds more than 65536 IR instructions, more than '
            "one statement adds")
    else:
        assert len(build("ws[:]", 'ws: "list"', value).instruction_list) == added


@pytest.mark.parametrize("body", ['"docstring"', "3", "None", "...", "np.zeros(2)", "kv.when(1)"])
def test_values_that_are_no_instructions_add_nothing(build, body):
    assert build(body).instruction_list == []


def test_tables_are_local_names(build, calls):
    k = build("v: kv.Var = 1\ne: kv.Envelope = kv.envelope([0.5] * 64)\nf: kv.Frame = kv.frame(1e6, 0.0, 2)\n"
              "r: kv.Reg = 4\ni: kv.Int = 7\nkv.probe(v, e, f, i, feedbackchnl_r)")
    assert calls[-2][:4] == ("pre_call", "SimulationKernel", "Name", "probe")
    assert calls[-1] == ("call", 1, k.envelope_symbol["e"], k.frame_symbol["f"], 7, 0)


def test_table_entries_do_not_hide_kernel_functions(build, calls):
    k = build("probe: kv.Int = 2\nkv.probe(probe)")
    assert calls == [("pre_call", "SimulationKernel", "Name", "probe", 4), ("call", 2)]
    assert [type(i) for i in k.instruction_list] == [_ir.IRNop]


def test_later_table_wins():
    k = Kernel()
    k.var_symbol["x"] = 1
    k.register_symbol["x"] = 2
    k.envelope_symbol["self"] = 3
    assert k._kernel_eval(ast.parse("(x, self)", mode="eval").body, [k.var_symbol, k.register_symbol,
                                                                     k.envelope_symbol]) == (2, 3)
    assert k._kernel_eval(ast.parse("(self, node, locals_list)", mode="eval").body, [])[0] is k


def test_hook_runs_before_an_unknown_name(fails, monkeypatch):
    seen = []
    monkeypatch.setitem(KernelFunction.registry, "ghost", KernelFunction(None, pre_call=lambda k, c: seen.append(c)))
    assert fails("kv.ghost(1)").startswith(
        'in kernel k, line 3, "kv.ghost(1)":\nFunction Parse Error, kv.ghost is no kernel function: ')
    assert len(seen) == 1 and ast.unparse(seen[0]) == "ghost(1)"


@pytest.mark.parametrize("body, quoted, detail", [
    ("kv.wait(kv.nop())", "kv.wait(kv.nop())", "Function Parse Error, name 'kv' is not defined"),
    ("x: kv.Var = 1\nabs(x)", "abs(x)", "Function Parse Error, name 'x' is not defined"),
    ("r: kv.Reg = 1\ny: kv.Var = r + 1", "r + 1",
     "r is a register: its value is known only when the program runs; test it with if r == value:"),
    ("kv.wait(width=4e-9)", "kv.wait(width=4e-9)", "Function kv.wait could not have keywords"),
    ("foo.bar()", "foo.bar()", "Unallowed function call"),
    ("kv.nop()()", "kv.nop()()", "Unallowed function call"),
    ("a.kv.nop()", "a.kv.nop()", "Unallowed function call"),
    ("(lambda: 1)()", "(lambda: 1)()", "Unallowed function call"),
])
def test_call_errors(fails, body, quoted, detail):
    line = 3 + body.count("\n")
    assert fails(body) == 'in kernel k, line %d, "%s":\n%s' % (line, quoted, detail)


def test_expressions_see_variables(build):
    k = build("x: kv.Var = 3\ny: kv.Var = x * 2\nz: kv.Var = np.arange(x)[1]\nkv.wait(x * 4e-9)")
    assert k.var_symbol["y"] == 6 and k.var_symbol["z"] == 1
    assert k.instruction_list[0].width == 3 * 4e-9


@pytest.mark.parametrize("body, lines", [
    ("kv.probe(1)\nkv.probe(1)\nkorwave.probe(1)", [3, 4, 5]),
    ("i: kv.Var = 0\nfor i in range(3):\n    kv.probe(1)\nkv.probe(1)", [5, 5, 5, 6]),
    ("kv.probe(1)\nwhile True:\n    kv.probe(1)", [3, 5, 5]),
])
def test_equal_call_texts_are_evaluated_each_time(build, calls, body, lines):
    k = build(body)
    assert [i.line for i in k.instruction_list if type(i) is _ir.IRNop] == lines
    assert len(set(map(id, k.instruction_list))) == len(k.instruction_list)
    assert [c[0] for c in calls] == ["pre_call", "call"] * len(lines)


def test_plain_name_call_is_evaluated_without_hook(build, calls):
    k = build("probe(1)")
    assert calls == [("call", 1)] and k.instruction_list[0].line == 3


def test_user_function_registered_in_module(build, monkeypatch):
    def twice(width):
        return _ir.IRWait(width), _ir.IRWait(width)

    monkeypatch.setattr(K, "twice", twice, raising=False)
    monkeypatch.setitem(KernelFunction.registry, "twice", KernelFunction(twice))
    assert [i.width for i in build("kv.twice(8e-9)").instruction_list] == [8e-9, 8e-9]


# ---------------------------------------------------------------- assignments
def test_capture_assignment(build):
    k = build("r: kv.Reg = 0\nr = kv.capture([1, 2], 64e-9)")
    mov, cap, wait, jmov = k.instruction_list
    assert (type(cap), cap.line, cap.kernel) == (_ir.IRCapture, 4, k)
    assert (type(wait), wait.width, str(jmov)) == (_ir.IRWait, 120e-9, "jmov %A0")


def test_receive_assignment(build):
    k = build("a: kv.Reg = 0\nr: kv.Reg = 0\nr = kv.receive(3)")
    nlw = k.instruction_list[-1]
    assert (type(nlw), str(nlw), nlw.feedback_rd_chnl) == (_ir.IRNlw, "nlw %A1", 3)
    assert k.register_symbol["feedbackchnl_r"] == 3


def test_envelope_assignment(build):
    k = build("e: kv.Envelope = kv.envelope([0.5] * 64)\ne = kv.ins_envelope([0.25] * 64)")
    first, second = k.instruction_list
    assert k.envelope_symbol == {"e": second} and list(second.envelope[:1]) == [0.25]


@pytest.mark.parametrize("body, line, quoted, detail", [
    ("x: kv.Var = 1\ny: kv.Var = 1\nx = y = kv.nop()", 5, "x = y = kv.nop()", "assign must have only one target"),
    ("f: kv.Frame = kv.frame(1e6, 0.0, 1)\nf = kv.frame(1e6, 0.0, 1)", 4, "f = kv.frame(1e6, 0.0, 1)",
     "Defining a variable requires a variable type"),
    ("x = kv.nop()", 3, "x = kv.nop()", "Defining a variable requires a variable type"),
    ("x: kv.Var = 1\nx.y = kv.nop()", 4, "x.y = kv.nop()", "Defining a variable requires a variable type"),
    ("x: kv.Var = 1\nx = 2", 4, "x = 2", "Unallowed variable declaration"),
    ("x: kv.Var = 1\nx = abs(2)", 4, "x = abs(2)", "Unallowed variable declaration"),
    ("x: kv.Var = 1\nx = kv.nop()", 4, "x = kv.nop()", "Unallowed exp declaration"),
    ("x: kv.Var = 1\nx += 1", 4, "x += 1", "Unallowed variable declaration"),
    ("x += 1", 3, "x += 1", "Defining a variable requires a variable type"),
])
def test_assignment_errors(fails, body, line, quoted, detail):
    assert fails(body) == 'in kernel k, line %d, "%s":\n%s' % (line, quoted, detail)


def test_refused_assignment_has_evaluated_its_call(fails, calls):
    fails("x: kv.Var = 1\nx = kv.probe(2)")
    assert [c[0] for c in calls] == ["pre_call", "call"]


def test_capture_to_a_variable_fails_with_key_error(build):
    with pytest.raises(KeyError):
        build("x: kv.Var = 1\nx = kv.capture([1], 64e-9)")


@pytest.mark.parametrize("text, tables, expected", [
    ("sorted(locals())", [{"a": 1}, {"b": 2}], ["a", "b", "locals_list", "node", "self"]),
    ("(locals()['a'], 'a' in locals(), len(locals()))", [{"a": 1}, {"a": 3}], (3, True, 4)),
    ("((y := 5), y, a)", [{"a": 1}], (5, 5, 1)),
    ("(a, abs(-2))", [{"a": 1}, type("M", (dict,), {})(a=7)], (7, 2)),
])
def test_evaluation_locals(text, tables, expected):
    k = Kernel()
    assert k._kernel_eval(ast.parse(text, mode="eval").body, tables) == expected
    assert tables[0].get("y") is None


def test_evaluation_sees_missing_names_as_globals():
    k = Kernel()
    k.top_src = "(np is K_np, missing)"
    node = ast.parse(k.top_src, mode="eval").body
    with pytest.raises(KernelParseError) as info:
        k._kernel_eval(node, [{"K_np": np}])
    assert str(info.value) == ('in kernel , line 1, "(np is K_np, missing)":\n'
                               "Function Parse Error, name 'missing' is not defined")


@pytest.mark.parametrize("text, detail", [
    ("(1,\x00)\n", "source code string cannot contain null bytes"),
    (3, "eval() arg 1 must be a string, bytes or code object"),
    ("  1 +\n", "invalid syntax (<string>, line 1)"),
])
def test_evaluation_of_odd_source_texts(build, monkeypatch, text, detail):
    monkeypatch.setattr(K, "astor", type("Gen", (), {"to_source": staticmethod(lambda node: text)}))
    with pytest.raises(KernelParseError) as info:
        build("kv.nop()")
    assert str(info.value) == 'in kernel k, line 3, "kv.nop()":\nFunction Parse Error, ' + detail


def test_evaluation_of_a_bytes_source_text(build, monkeypatch):
    monkeypatch.setattr(K, "astor", type("Gen", (), {"to_source": staticmethod(lambda node: b"wait(8e-9)\n")}))
    assert [i.width for i in build("kv.nop()").instruction_list] == [8e-9]


@pytest.mark.parametrize("text, detail", [
    ("locals()['zz']", "'zz'"),
    ("locals()[(1, 2)]", "(1, 2)"),
    ("locals()[()]", "()"),
])
def test_missing_local_names_raise_key_errors(text, detail):
    k = Kernel()
    k.top_src = text
    with pytest.raises(KernelParseError) as info:
        k._kernel_eval(ast.parse(text, mode="eval").body, [{"a": 1}])
    assert str(info.value) == 'in kernel , line 1, "%s":\nFunction Parse Error, %s' % (text, detail)
    assert type(info.value.__context__) is KeyError
