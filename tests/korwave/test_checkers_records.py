"""The checker module as a whole: its names, the error record built by append_error, the
checkers that test nothing, constructors, and checkers run by a kernel's pipeline."""
import numpy as np
import pytest

import zyvdriver.korwave._checkers as chk
from zyvdriver.korwave import _errors, _ir
from zyvdriver.korwave._ir import IRCapture, IRFrameRst, IRNop, IRWait

ALL = ["BaseChecker", "OverlapChecker", "EnvelopeChecker", "TwoCapiChecker", "SequenceChecker", "PlyChecker",
       "DrstChecker", "CapiChecker", "FmsiChecker", "IRNumberChecker", "EmptyWtgChecker"]
DEFAULT = ["OverlapChecker", "EnvelopeChecker", "FmsiChecker", "PlyChecker", "DrstChecker", "CapiChecker",
           "IRNumberChecker", "TwoCapiChecker", "EmptyWtgChecker"]


def test_module_names():
    assert chk.__all__ == ALL
    ns = {}
    exec("from zyvdriver.korwave._checkers import *", ns)
    assert sorted(k for k in ns if k != "__builtins__") == sorted(ALL)
    for name in _ir.__all__:
        assert getattr(chk, name) is getattr(_ir, name)
    assert (chk.TimingError, chk.PlayError, chk.CaptureError) == (
        _errors.TimingError, _errors.PlayError, _errors.CaptureError)
    import copy
    assert chk.copy is copy
    names = [k for k in vars(chk) if k in ALL or k in {
        "count_nops", "ir_calculate_time", "append_error", "check_wait_time", "check_overlap_time", "check_limit",
        "drst_before_check", "two_capi_check", "check_envelope", "check_ply"}]
    assert names == ["count_nops", "ir_calculate_time", "append_error", "check_wait_time", "check_overlap_time",
                     "check_limit", "drst_before_check", "two_capi_check", "BaseChecker", "OverlapChecker",
                     "SequenceChecker", "EnvelopeChecker", "PlyChecker", "check_envelope", "check_ply",
                     "DrstChecker", "CapiChecker", "FmsiChecker", "IRNumberChecker", "TwoCapiChecker",
                     "EmptyWtgChecker"]


@pytest.mark.parametrize("name", ALL)
def test_classes(name):
    cls = getattr(chk, name)
    assert type(cls) is type
    assert cls.__bases__ == ((object,) if name == "BaseChecker" else (chk.BaseChecker,))
    assert cls.__module__ == "zyvdriver.korwave._checkers"
    assert "__init__" in vars(cls) and "check_ir" in vars(cls)
    obj = cls()
    obj.note = 1
    assert vars(obj) == ({"enable": False, "note": 1} if name == "EmptyWtgChecker" else {"note": 1})


def test_class_attributes():
    base = chk.BaseChecker
    assert base.warnings_instruction == base.error_instruction == base.IR_list == []
    assert len({id(base.warnings_instruction), id(base.error_instruction), id(base.IR_list)}) == 3
    assert chk.OverlapChecker().IR_list is base.IR_list
    assert chk.IRNumberChecker.max_ir_number == 20480


def test_errors_module():
    for cls in (_errors.TimingError, _errors.PlayError, _errors.CaptureError):
        assert issubclass(cls, Exception)
        assert cls("msg").args == ("msg",)
    assert "stand-in" in _errors.__doc__


# ------------------------------------------------------------------ append_error
A, B, C = IRNop(), IRWait(4e-9), IRFrameRst()


@pytest.mark.parametrize("items, index, expected", [
    ([A, B, C], 0, [None, A, B]),
    ([A, B, C], 1, [A, B, C]),
    ([A, B, C], 2, [B, C, None]),
    ([A, B, C], 3, None),
    ([A, B, C], 10**30, None),
    ([A], 0, [None, A, None]),
    ([], 0, None),
    ([], -1, None),
    ([A, B, C], -1, [None, C, A]),
], ids=["first", "middle", "last", "past-end", "huge", "single", "empty", "empty-negative", "negative"])
def test_append_error_record(items, index, expected):
    error = [["older"]]
    result = chk.append_error(index, items, error, "msg", chk.PlayError)
    assert result is error
    if expected is None:
        assert error == [["older"]]
    else:
        assert error[1] == ["msg", *expected, chk.PlayError, "0x1000"]
        assert error[1][4] is _errors.PlayError


def test_append_error_code_and_keywords():
    error = chk.append_error(error_code="0x1001", msg="m", error_type=chk.TimingError, error=[], ir_list=[A],
                             index=0)
    assert error == [["m", None, A, None, chk.TimingError, "0x1001"]]
    assert chk.append_error(0, [A], [], "m", chk.TimingError, None)[0][5] is None


@pytest.mark.parametrize("args, message", [
    ((True, [A], []), "append_error() argument 'index' must be int, not bool"),
    ((np.int64(0), [A], []), "append_error() argument 'index' must be int, not numpy.int64"),
    ((0, (A,), []), "append_error() argument 'ir_list' must be list, not tuple"),
    ((0, [A], None), "append_error() argument 'error' must be list, not NoneType"),
    ((0, [A], ()), "append_error() argument 'error' must be list, not tuple"),
])
def test_append_error_types(args, message):
    with pytest.raises(TypeError) as e:
        chk.append_error(*args, "m", chk.PlayError)
    assert str(e.value) == message


@pytest.mark.parametrize("call, message", [
    (lambda: chk.append_error(0, [A], []), "append_error() missing 2 required positional arguments: "
                                           "'msg' and 'error_type'"),
    (lambda: chk.append_error(0, [A], [], "m", chk.PlayError, "c", 7),
     "append_error() takes from 5 to 6 positional arguments but 7 were given"),
    (lambda: chk.append_error(0, [A], [], "m", chk.PlayError, code="c"),
     "append_error() got an unexpected keyword argument 'code'"),
    (lambda: chk.BaseChecker.check_ir(), "BaseChecker.check_ir() missing 1 required positional argument: 'self'"),
    (lambda: chk.OverlapChecker().check_ir(), "OverlapChecker.check_ir() missing 1 required positional argument: "
                                              "'ir_list'"),
    (lambda: chk.BaseChecker().check_ir(ir_list=[]), "BaseChecker.check_ir() got an unexpected keyword argument "
                                                     "'ir_list'"),
    (lambda: chk.DrstChecker(1), "DrstChecker.__init__() takes 1 positional argument but 2 were given"),
])
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


# ------------------------------------------------------------------ checkers that test nothing
@pytest.mark.parametrize("name", ["BaseChecker", "SequenceChecker"])
def test_copying_checkers(name):
    items = [A, B, C]
    result = getattr(chk, name)().check_ir(items)
    assert result == items and result is not items
    assert all(x is y for x, y in zip(result, items))
    assert getattr(chk, name)().check_ir(None) is None
    with pytest.raises(TypeError) as e:
        getattr(chk, name)().check_ir((A,))
    assert str(e.value) == f"{name}.check_ir() must return list, not tuple"


def test_copying_uses_the_module_copy(monkeypatch):
    class Copy:
        @staticmethod
        def copy(x):
            return ["copied"]
    monkeypatch.setattr(chk, "copy", Copy)
    assert chk.BaseChecker().check_ir([A]) == ["copied"]


# ------------------------------------------------------------------ constructors
def test_constructors_call_the_base_by_name(monkeypatch):
    seen = []

    class Base:
        def __init__(self):
            seen.append("base")

    class Mixed(chk.OverlapChecker, Base):
        pass

    chk.OverlapChecker.__init__(Mixed())
    assert seen == []  # BaseChecker.__init__ does not go on along the MRO
    monkeypatch.setattr(chk, "OverlapChecker", 5)
    with pytest.raises(TypeError) as e:
        Mixed()
    assert str(e.value) == "super() argument 1 must be a type, not int"
    monkeypatch.setattr(chk, "OverlapChecker", chk.PlyChecker)
    with pytest.raises(TypeError) as e:
        Mixed()
    assert str(e.value) == "super(type, obj): obj must be an instance or subtype of type"


def test_empty_wtg_constructor_after_base():
    class Mine(chk.EmptyWtgChecker):
        def __init__(self):
            self.enable = "early"
            super().__init__()
            self.more = 1

    assert vars(Mine()) == {"enable": False, "more": 1}


def test_subclass_overrides_check_ir():
    class Mine(chk.PlyChecker):
        def check_ir(self, ir_list):
            items, error = super().check_ir(ir_list)
            return items[1:], error

    assert Mine().check_ir([A, B]) == ([B], [])


@pytest.mark.parametrize("name", ALL)
def test_instances_without_init(name):
    cls = getattr(chk, name)
    obj = cls.__new__(cls)
    if name == "EmptyWtgChecker":
        with pytest.raises(AttributeError):
            obj.check_ir([])
    elif name in ("BaseChecker", "SequenceChecker"):
        assert obj.check_ir([A]) == [A]
    else:
        assert obj.check_ir([]) == ([], [])


# ------------------------------------------------------------------ in a pipeline
def run_checkers(kernel, checkers, ir_list):
    """The checker stage as the pipeline runs it."""
    errors = []
    for cls in checkers:
        ir_list, records = cls().check_ir(ir_list)
        errors.extend(records)
    kernel.with_error(errors)
    return ir_list


def test_default_checkers_pass_a_clean_list(fake_kernel):
    items = [IRNop(), IRNop(), IRNop(), IRWait(40e-9), IRFrameRst()]
    out = run_checkers(fake_kernel, [getattr(chk, n) for n in DEFAULT], list(items))
    assert out == items
    assert fake_kernel.errors_seen == [[]]


def test_first_record_of_first_checker_raises(fake_kernel):
    items = [IRNop(), IRFrameRst(), IRCapture([], 8e-9, 0, 0), IRCapture([], 16e-9, 0, 0)]
    with pytest.raises(chk.TimingError) as e:
        run_checkers(fake_kernel, [getattr(chk, n) for n in DEFAULT], items)
    assert str(e.value) == "[error 0x1000]-TimingError drst position is wrong"
    records = fake_kernel.errors_seen[0]
    assert [(r[0], r[2], r[4], r[5]) for r in records] == [
        ("drst position is wrong", items[1], chk.TimingError, "0x1000"),
        ("capi acq_time is not divisible", items[2], chk.CaptureError, "0x1000"),
        ("Two consecutive capture is forbidden", items[3], chk.TimingError, "0x1001"),
    ]


def test_through_the_pipeline(make_kernel):
    from zyvdriver.korwave._pipeline import pipeline

    class Translator:
        def translate_ir(self, ir_list, **kwargs):
            return ir_list, "text"

    checkers = [getattr(chk, n) for n in DEFAULT]
    items = [IRNop(), IRWait(40e-9), IRFrameRst()]
    kernel = make_kernel(instruction_list=items,
                         pass_params={"checkers": checkers, "optimizers": [], "translate": Translator})
    assert pipeline(kernel) == (items, "text")
    assert kernel.errors_seen == [[]]
    items = [IRNop(), IRFrameRst(), IRCapture([], 8e-9, 0, 0)]
    kernel.instruction_list = items
    with pytest.raises(chk.TimingError) as e:
        pipeline(kernel)
    assert str(e.value) == "[error 0x1000]-TimingError drst position is wrong"
    assert [r[0] for r in kernel.errors_seen[1]] == ["drst position is wrong", "capi acq_time is not divisible"]
