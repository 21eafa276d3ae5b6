"""Kernel error reporting: the message form, source segments, and checker
findings raised at the statement that their instruction came from."""
import ast

import pytest

from zyvdriver.korwave import _ir
from zyvdriver.korwave._errors import CaptureError, TimingError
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
    (5, 2, FUNCTION_TEXT),        # inside the if body: no top-level statement starts there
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
    assert full.node_line(ins_at(99)) is full.top_node.body[0]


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
