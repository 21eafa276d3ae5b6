"""Kernel error reporting: the message form, source segments, and checker
findings raised at the statement, at any depth, that their instruction came from."""
import ast
import pickle
import textwrap

import numpy as np
import pytest

from zyvdriver.korwave import _functions as kv
from zyvdriver.korwave import _ir
from zyvdriver.korwave._checkers import PlyChecker
from zyvdriver.korwave._errors import CaptureError, PlayError, TimingError
from zyvdriver.korwave._pipeline import pipeline
from zyvdriver.korwave.kernel import Kernel, KernelParseError, kernel

SOURCE = '''
@kernel
def k():
    kv.nop()
    if r == 1:
        kv.wait(4e-9)
    kv.wait(
        8e-9)
    kv.nop(); kv.nop()
    r: kv.Reg = 0
'''


@pytest.fixture
def full(kernel_source):
    """A parsed kernel whose tree holds every statement of SOURCE."""
    ns = kernel_source("def k():\n    pass\n")
    kern = Kernel(ns["k"])
    kern.top_src = SOURCE.lstrip("\n")
    kern.top_node = ast.parse(kern.top_src)
    kern.name = "k"
    return kern


FUNCTION_TEXT = SOURCE.lstrip("\n").split("\n", 1)[1].rstrip("\n")


def record(ins, cls=CaptureError, code="0x1000", msg="capi acq_time is not divisible"):
    return [msg, None, ins, None, cls, code]


def ins_at(line):
    ins = _ir.IRNop()
    ins.line = line
    return ins


@pytest.mark.parametrize("line, lineno, text", [
    (3, 3, "kv.nop()"),
    (4, 4, "if r == 1:\n        kv.wait(4e-9)"),
    (5, 5, "kv.wait(4e-9)"),      # inside the if body
    (6, 6, "kv.wait(\n        8e-9)"),
    (7, 2, FUNCTION_TEXT),        # continuation line
    (8, 8, "kv.nop()"),           # first of two statements on one line
    (0, 2, FUNCTION_TEXT),        # an instruction that never got a line
])
def test_with_error_locates_finding(full, line, lineno, text):
    with pytest.raises(CaptureError) as info:
        full.with_error([record(ins_at(line)), record(ins_at(3), TimingError)])
    assert str(info.value) == (
        'in kernel k, line %d, "%s":\n[error 0x1000]-CaptureError capi acq_time is not divisible' % (lineno, text))


def test_with_error_empty_list(full):
    assert full.with_error([]) is None


def test_node_line(full):
    body = full.top_node.body[0].body
    assert full.node_line(ins_at(3)) is body[0]
    assert full.node_line(ins_at(5)) is body[1].body[0]
    assert full.node_line(ins_at(99)) is full.top_node.body[0]


BLOCKS = textwrap.dedent('''\
    def k():
        try:
            kv.nop()
        except E:
            kv.wait(1)
        else:
            kv.nop()
        finally:
            kv.wait(2)
        match x:
            case 1:
                kv.wait(3)
        with a:
            kv.nop(); kv.wait(4)
        if a: kv.wait(5)
    ''')


@pytest.mark.parametrize("line, text", [
    (2, "try:"), (3, "kv.nop()"), (4, "def k():"), (5, "kv.wait(1)"), (7, "kv.nop()"), (9, "kv.wait(2)"),
    (10, "match x:"), (11, "def k():"), (12, "kv.wait(3)"), (13, "with a:"), (14, "kv.nop()"),
    (15, "if a: kv.wait(5)"),
])
def test_node_line_goes_into_every_kind_of_block_in_source_order(full, line, text):
    full.top_src = BLOCKS
    full.top_node = ast.parse(BLOCKS)
    node = full.node_line(ins_at(line))
    assert ast.get_source_segment(BLOCKS, node).split("\n")[0] == text
    assert node.lineno == (1 if text == "def k():" else line)


def test_node_line_walks_a_deep_tree_without_recursion(full):
    depth = 200_000
    inner = ast.Expr(ast.Constant(0), lineno=depth + 2)
    node = inner
    for line in range(depth + 1, 2, -1):
        node = ast.While(ast.Constant(True), [ast.Pass(lineno=line), node], [], lineno=line)
    full.top_node = ast.Module([ast.FunctionDef("k", body=[node], lineno=2)], [])
    assert full.node_line(ins_at(depth + 2)) is inner
    assert full.node_line(ins_at(0)) is full.top_node.body[0]


def test_raise_error_message(full):
    node = full.top_node.body[0].body[0].value  # the call kv.nop()
    with pytest.raises(ValueError) as info:
        full._raise_error(ValueError, node, 42)
    assert str(info.value) == 'in kernel k, line 3, "kv.nop()":\n42'
    assert str(info.value).count("\n") == 1


def test_raise_error_without_position(full):
    with pytest.raises(KernelParseError) as info:
        full._raise_error(KernelParseError, type("N", (), {"lineno": 7})(), "detail")
    assert str(info.value) == 'in kernel k, line 7, "None":\ndetail'


def test_raise_error_needs_exception_class(full):
    node = full.top_node.body[0]
    with pytest.raises(TypeError):
        full._raise_error(str, node, "x")


def test_get_line_source(full):
    call = full.top_node.body[0].body[2].value
    assert full._get_line_source(call) == "kv.wait(\n        8e-9)"
    assert full._get_line_source(ast.Constant(1)) is None


def test_parse_error_quotes_the_call(kernel_source):
    ns = kernel_source('''
        @kernel
        def k():
            kv.nop()
            x = foo.bar(1)
        ''', kernel=kernel)
    with pytest.raises(KernelParseError) as info:
        ns["k"]()
    assert str(info.value) == 'in kernel k, line 4, "x = foo.bar(1)":\nDefining a variable requires a variable type'


def test_evaluation_error_keeps_its_cause(kernel_source):
    ns = kernel_source('''
        @kernel
        def k():
            kv.wait(1 / 0)
        ''', kernel=kernel)
    with pytest.raises(KernelParseError) as info:
        ns["k"]()
    assert str(info.value) == 'in kernel k, line 3, "kv.wait(1 / 0)":\nFunction Parse Error, division by zero'
    assert type(info.value.__context__) is ZeroDivisionError


# ---------------------------------------------------------------- findings in blocks, end to end
CAPTURE = "kv.capture([1], 50e-9)"  # "capi acq_time is not divisible"
RECEIVED = "kv.wait_trig()\nr: kv.Reg = 0\nr = kv.receive(3)\nkv.wait(100e-9)\n"


@pytest.mark.parametrize("body, line", [
    ("while True:\n    kv.wait_trig()\n    %s\n    kv.wait(200e-9)", 5),
    (RECEIVED + "if r == 1:\n    %s\n    kv.wait(200e-9)\nelse:\n    kv.wait(100e-9)", 8),
    (RECEIVED + "if r == 1:\n    kv.wait(100e-9)\nelse:\n    %s\n    kv.wait(200e-9)", 10),
    ("kv.wait_trig()\ni: kv.Var = 0\nfor i in np.arange(2):\n    %s\n    kv.wait(200e-9)", 6),
    ("kv.wait_trig()\nr: kv.Reg = 0\nfor r in kv.repeat(2):\n    %s\n    kv.wait(200e-9)", 6),
    ("kv.wait_trig()\nif kv.when(0):\n    kv.nop()\nelse:\n    %s\n    kv.wait(200e-9)", 7),
    ("while True:\n    kv.wait_trig()\n    if kv.each(1):\n        kv.nop()\n        %s\n    kv.wait(200e-9)", 7),
], ids=["while True", "if", "else", "unrolled for", "kv.repeat", "kv.when", "own hook"])
def test_a_finding_in_a_block_is_raised_at_its_line(build, visiting_hook, body, line):
    with pytest.raises(CaptureError) as info:
        pipeline(build(body % CAPTURE))
    assert str(info.value) == ('in kernel k, line %d, "%s":\n'
                               '[error 0x1000]-CaptureError capi acq_time is not divisible' % (line, CAPTURE))


class LongWaits:
    """A checker of one's own: a record for every wait of 300 ns, wherever the rules put it."""
    def check_ir(self, ir_list):
        records = []
        for irs in [ir_list] + [ir.ir_sub for ir in ir_list if isinstance(ir, _ir.UnfixIR)]:
            for i, ir in enumerate(irs):
                if isinstance(ir, _ir.IRWait) and ir.width == 300e-9:
                    records.append(["too long", None, ir, None, TimingError, "0x3000"])
        return ir_list, records


def test_a_record_of_ones_own_checker_is_raised_at_its_line(build):
    k = build("while True:\n    kv.wait_trig()\n    if kv.when(1):\n        kv.wait(300e-9)")
    k.pass_params["checkers"].append(LongWaits)
    with pytest.raises(TimingError) as info:
        pipeline(k)
    assert str(info.value) == 'in kernel k, line 6, "kv.wait(300e-9)":\n[error 0x3000]-TimingError too long'


# ---------------------------------------------------------------- a play on an envelope its kernel does not place
SHORT = "[error 0x1000]-PlayError The play-wave length is less than 2"
UNPLACED = (SHORT + "; the play's envelope is not placed in this kernel (a copy, an unpickled one too, is another "
            "envelope): declare that envelope in the kernel (e: kv.Envelope = ...)")


def gate():
    """A library's premade play and its envelope."""
    env = kv.envelope(np.hanning(64))
    return {"env": env, "gate": kv.play(1, env, 0.5)}


def unpickled(lib):
    return dict(lib, gate=pickle.loads(pickle.dumps(lib["gate"])))


# the kernel's body, the library it is called with, the statement refused and the words
@pytest.mark.parametrize("body, lib, text, words", [
    ("kv.wait_trig()\nlib['gate']\nkv.wait(100e-9)", gate(), "lib['gate']", UNPLACED),
    ("e: kv.Envelope = lib['env']\nkv.wait_trig()\nlib['gate']\nkv.wait(100e-9)", unpickled(gate()), "lib['gate']",
     UNPLACED),
    ("e: kv.Envelope = kv.envelope(np.hanning(32))\nkv.wait_trig()\nkv.play(1, e, 0.5)\nkv.wait(100e-9)", {},
     "kv.play(1, e, 0.5)", SHORT),
], ids=["library gate, envelope never declared", "unpickled gate, original envelope declared", "short envelope"])
def test_a_play_on_an_envelope_its_kernel_does_not_place_is_named_at_its_line(build, body, lib, text, words):
    k = build(body, 'lib: "dict"', lib)
    with pytest.raises(PlayError) as info:
        pipeline(k)
    line = 3 + body.split("\n").index(text)
    assert type(info.value) is PlayError and str(info.value) == f'in kernel k, line {line}, "{text}":\n{words}'
    # the checker's record keeps its words
    play = next(ir for ir in k.instruction_list if isinstance(ir, _ir.IRPlayImm))
    _, records = PlyChecker().check_ir([play])
    assert [r[0] for r in records] == ["The play-wave length is less than 2"]
