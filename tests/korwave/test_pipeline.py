"""The pass pipeline: which stages run, in which order, with which arguments, and what reaches the
kernel; exercised with small recording stage classes and the shared fake kernel."""
import gc
import typing

import pytest

from zyvdriver.korwave import _pipeline
from zyvdriver.korwave._checkers import OverlapChecker
from zyvdriver.korwave._errors import PlayError
from zyvdriver.korwave._optimizations import JumpImmOptimizer
from zyvdriver.korwave._pipeline import Pipeline, PipelineBase, pipeline
from zyvdriver.korwave._rules import TimingRule


class Log(list):
    def stage(self, kind, name, result=None, records=()):
        """A stage class that logs its construction and its call and returns `result` (the list it
        was given, or a callable applied to that list)."""
        log = self

        def answer(ir_list):
            return result(ir_list) if callable(result) else (ir_list if result is None else result)

        class Stage:
            def __init__(self):
                log.append(("new", name))

            def order_ins(self, ir_list, **kwargs):
                log.append(("order_ins", name, ir_list, kwargs))
                return answer(ir_list)

            def check_ir(self, ir_list, *args, **kwargs):
                log.append(("check_ir", name, ir_list, args, kwargs))
                return answer(ir_list), list(records)

            def optimize_ir(self, ir_list, *args, **kwargs):
                log.append(("optimize_ir", name, ir_list, args, kwargs))
                return answer(ir_list)

            def translate_ir(self, ir_list, **kwargs):
                log.append(("translate_ir", name, ir_list, kwargs))
                return answer(ir_list)

        Stage.__name__ = Stage.__qualname__ = name
        return Stage

    def events(self):
        return [entry[:2] for entry in self]


@pytest.fixture
def log():
    return Log()


def kernel_with(make_kernel, log, instruction_list=None, **stages):
    pass_params = {
        "rules": [log.stage("rule", n) for n in stages.get("rules", ())],
        "checkers": [log.stage("checker", n) for n in stages.get("checkers", ())],
        "optimizers": [log.stage("optimizer", n) for n in stages.get("optimizers", ())],
        "translate": log.stage("translator", stages.get("translate", "T")),
    }
    return make_kernel(instruction_list=instruction_list or ["a", "b"], pass_params=pass_params)


def test_stages_instantiated_per_kind_then_run_in_order(make_kernel, log):
    k = kernel_with(make_kernel, log, rules=["R1", "R2"], checkers=["C1", "C2"], optimizers=["O1", "O2"])
    pipeline(k)
    assert log.events() == [
        ("new", "R1"), ("new", "R2"), ("order_ins", "R1"), ("order_ins", "R2"),
        ("new", "C1"), ("new", "C2"), ("check_ir", "C1"), ("check_ir", "C2"),
        ("new", "O1"), ("new", "O2"), ("optimize_ir", "O1"), ("optimize_ir", "O2"),
        ("new", "T"), ("translate_ir", "T"),
    ]
    assert k.errors_seen == [[]]


def test_each_stage_receives_what_the_previous_returned(make_kernel, log):
    k = make_kernel(instruction_list=[1], pass_params={
        "rules": [log.stage("rule", "R", lambda l: l + [2])],
        "checkers": [log.stage("checker", "C", lambda l: l + [3])],
        "optimizers": [log.stage("optimizer", "O", lambda l: l + [4])],
        "translate": log.stage("translator", "T", lambda l: ("data", l + [5])),
    })
    assert pipeline(k) == ("data", [1, 2, 3, 4, 5])
    assert [entry[2] for entry in log if entry[0] != "new"] == [[1], [1, 2], [1, 2, 3], [1, 2, 3, 4]]


def test_translator_result_is_returned_unchanged(make_kernel, log):
    result = object()
    k = make_kernel(pass_params={"checkers": [], "optimizers": [], "translate": log.stage("t", "T", result)})
    assert pipeline(k) is result


@pytest.mark.parametrize("rules", [None, []], ids=["no rules key", "empty lists"])
def test_first_stage_gets_a_shallow_copy_of_the_instruction_list(make_kernel, log, rules):
    items = [object(), object()]
    k = make_kernel(instruction_list=items, pass_params={
        "checkers": [], "optimizers": [], "translate": log.stage("t", "T", lambda l: l)})
    if rules is not None:
        k.pass_params = {"rules": rules, **k.pass_params}
    got = pipeline(k)
    assert got == items and got is not items and all(a is b for a, b in zip(got, items))
    assert k.errors_seen == [[]]


def test_rules_get_compile_params_then_kernel_as_keywords(make_kernel, log):
    k = kernel_with(make_kernel, log, rules=["R"], checkers=["C"], optimizers=["O"])
    k.compile_params = {"b": 2, "a": 1}
    pipeline(k)
    by_name = {entry[1]: entry for entry in log if entry[0] != "new"}
    assert list(by_name["R"][3].items()) == [("b", 2), ("a", 1), ("kernel", k)]
    assert list(by_name["T"][3].items()) == [("b", 2), ("a", 1), ("kernel", k)]
    assert by_name["C"][3:] == ((), {})
    assert by_name["O"][3:] == ((), {})


def test_compile_params_are_copied_by_dict_for_every_call(make_kernel, log):
    k = kernel_with(make_kernel, log, rules=["R1", "R2"])
    k.compile_params = [("x", 1)]  # the dict constructor takes pairs too
    seen = []

    class Mutating:
        def order_ins(self, ir_list, **kwargs):
            seen.append(kwargs)
            kwargs["x"] = 99
            return ir_list

    k.pass_params["rules"] = [Mutating, Mutating]
    pipeline(k)
    assert seen == [{"x": 99, "kernel": k}, {"x": 99, "kernel": k}]
    assert seen[0] is not seen[1]
    assert k.compile_params == [("x", 1)]


def test_a_class_listed_twice_runs_as_two_instances(make_kernel):
    instances = []

    class Twice:
        def __init__(self):
            instances.append(self)

        def order_ins(self, ir_list, **kwargs):
            return ir_list + [len(instances)]

    k = make_kernel(instruction_list=[], pass_params={
        "rules": [Twice, Twice], "checkers": [], "optimizers": [], "translate": Log().stage("t", "T")})
    assert pipeline(k) == [2, 2]
    assert len(instances) == 2 and instances[0] is not instances[1]


def test_records_of_all_checkers_reach_with_error_in_one_list(make_kernel, log):
    class E1(Exception):
        pass

    class E2(Exception):
        pass

    r1 = ["first", None, "x", None, E1, "0x1000"]
    r2 = ["second", None, "y", None, E2, "0x1001"]
    r3 = ["third", None, "z", None, E2, "0x2000"]
    k = make_kernel(pass_params={
        "checkers": [log.stage("c", "C1", records=[r1, r2]), log.stage("c", "C2", records=(r3,))],
        "optimizers": [log.stage("o", "O")],
        "translate": log.stage("t", "T"),
    })
    with pytest.raises(E1, match=r"^\[error 0x1000\]-E1 first$"):
        pipeline(k)
    assert k.errors_seen == [[r1, r2, r3]]
    assert log.events() == [("new", "C1"), ("new", "C2"), ("check_ir", "C1"), ("check_ir", "C2")]


def test_with_error_result_is_ignored_and_errors_is_a_new_list(make_kernel, log):
    handed = []

    class Kernel(make_kernel):
        def with_error(self, error):
            handed.append(error)
            return "ignored"

    rec = ["m", None, None, None, ValueError, "0x1000"]
    k = Kernel(pass_params={"checkers": [log.stage("c", "C", records=iter([rec]))], "optimizers": [],
                            "translate": log.stage("t", "T", "done")})
    assert pipeline(k) == "done"
    assert handed == [[rec]] and type(handed[0]) is list


PAIR = "Checker.check_ir() must return a pair (IR list, error records), not "


@pytest.mark.parametrize("result, error, message", [
    (lambda l: [l, []], None, None),
    (lambda l: iter([l, []]), None, None),
    (lambda l: (l,), ValueError, "tuple: not enough values to unpack (expected 2, got 1)"),
    (lambda l: [l, [], []], ValueError, "list: too many values to unpack (expected 2)"),
    (lambda l: iter([l, [], []]), ValueError, "list_iterator: too many values to unpack (expected 2)"),
    (lambda l: 5, TypeError, "int"),
    (lambda l: (l, 5), TypeError, "one whose error records are int"),
], ids=["list of two", "iterator of two", "one", "list of three", "iterator of three", "int", "records int"])
def test_checker_result_is_unpacked_as_two_targets(make_kernel, log, result, error, message):
    Checker = type("Checker", (), {"check_ir": lambda self, ir_list: result(ir_list)})
    k = make_kernel(pass_params={"checkers": [Checker], "optimizers": [], "translate": log.stage("t", "T")})
    if error is None:
        assert pipeline(k) == k.instruction_list
        return
    with pytest.raises(error) as info:
        pipeline(k)
    assert str(info.value) == PAIR + message
    assert k.errors_seen == []


def stage_returning(kind, result):
    """A stage class named `Broken` whose method of its kind returns result(ir_list)."""
    method = {"rules": "order_ins", "checkers": "check_ir", "optimizers": "optimize_ir"}[kind]
    return type("Broken", (), {method: lambda self, ir_list, **kwargs: result(ir_list)})


RECORD = ["m", None, "a", None, RuntimeError, "0x1000"]


class NotIterable(list):
    """A list whose class says its instances are not iterable."""
    __iter__ = None


@pytest.mark.parametrize("kind, result, error, message", [
    ("rules", lambda l: None, TypeError, "Broken.order_ins() must return the IR list, not NoneType"),
    ("rules", lambda l: 3, TypeError, "Broken.order_ins() must return the IR list, not int"),
    ("optimizers", lambda l: 3.5, TypeError, "Broken.optimize_ir() must return the IR list or None, not float"),
    ("checkers", lambda l: [RECORD], ValueError,
     "Broken.check_ir() must return a pair (IR list, error records), not list: "
     "not enough values to unpack (expected 2, got 1)"),
    ("checkers", lambda l: (None, []), TypeError,
     "Broken.check_ir() must return a pair (IR list, error records), not one whose IR list is NoneType"),
    ("rules", lambda l: NotIterable(), TypeError, "Broken.order_ins() must return the IR list, not NotIterable"),
    ("checkers", lambda l: NotIterable(), TypeError,
     "Broken.check_ir() must return a pair (IR list, error records), not NotIterable"),
    ("checkers", lambda l: (l, NotIterable()), TypeError,
     "Broken.check_ir() must return a pair (IR list, error records), not one whose error records are NotIterable"),
], ids=["rule None", "rule int", "optimiser float", "one record alone", "checker None", "rule __iter__ None",
        "checker __iter__ None", "records __iter__ None"])
def test_a_broken_stage_is_named(make_kernel, log, kind, result, error, message):
    pass_params = {"rules": [], "checkers": [], "optimizers": [], "translate": log.stage("t", "T")}
    pass_params[kind] = [stage_returning(kind, result), log.stage(kind, "Next")]
    k = make_kernel(pass_params=pass_params)
    with pytest.raises(error) as info:
        pipeline(k)
    assert str(info.value) == message
    assert ("new", "Next") in log.events() and all(e[0] == "new" for e in log)
    assert k.errors_seen == ([[]] if kind == "optimizers" else [])


class Records(list):
    pass


@pytest.mark.parametrize("kind, result, handed", [
    ("rules", lambda l: Records(l), ["a", "b"]),
    ("rules", lambda l: tuple(l), ["a", "b"]),
    ("rules", lambda l: (x for x in l), ["a", "b"]),
    ("optimizers", lambda l: Records(l), ["a", "b"]),
    ("optimizers", lambda l: None, None),
    ("checkers", lambda l: (Records(l), ()), ["a", "b"]),
    ("checkers", lambda l: [l, (r for r in [])], ["a", "b"]),
    ("checkers", lambda l: iter((l, Records())), ["a", "b"]),
], ids=["rule list subclass", "rule tuple", "rule generator", "optimiser list subclass", "optimiser None",
        "checker list subclass", "checker generator", "checker iterator"])
def test_every_result_the_stages_take_passes(make_kernel, kind, result, handed):
    class Translator:
        def translate_ir(self, ir_list, **kwargs):
            return None if ir_list is None else list(ir_list)

    pass_params = {"rules": [], "checkers": [], "optimizers": [], "translate": Translator}
    pass_params[kind] = [stage_returning(kind, result)]
    k = make_kernel(instruction_list=["a", "b"], pass_params=pass_params)
    assert pipeline(k) == handed
    assert k.errors_seen == [[]]


@pytest.mark.parametrize("records, first", [
    (lambda: [RECORD], RECORD),
    (lambda: (Records(RECORD),), RECORD),
    (lambda: (r for r in [tuple(RECORD)]), tuple(RECORD)),
], ids=["list", "list subclass in a tuple", "tuple in a generator"])
def test_every_iterable_of_records_reaches_the_kernel(make_kernel, log, records, first):
    Checker = stage_returning("checkers", lambda l: (l, records()))
    k = make_kernel(pass_params={"checkers": [Checker], "optimizers": [], "translate": log.stage("t", "T")})
    with pytest.raises(RuntimeError, match=r"^\[error 0x1000\]-RuntimeError m$"):
        pipeline(k)
    assert k.errors_seen == [[first]]


# ---------------------------------------------------------------- records as the checker gave them
LAYOUT = ": a record is [message, previous instruction, IR instruction, next instruction, exception class, code]"


class Six(list):
    pass


@pytest.mark.parametrize("record, refusal", [
    (lambda ir: {"message": "m"}, "is a dict, not a list or tuple"),
    (lambda ir: ["m", None, ir], "holds 3 items"),
    (lambda ir: ("m", None, ir, None, PlayError), "holds 5 items"),
    (lambda ir: ["m", None, ir, None, "PlayError", "0x1000"],
     "holds the str 'PlayError' where the exception class goes"),
    (lambda ir: ["m", None, ir, None, PlayError("m"), "0x1000"],
     "holds a PlayError instance where the exception class goes"),
    (lambda ir: ["m", None, ir, None, int, "0x1000"], "holds the class int where the exception class goes"),
    (lambda ir: ["m", None, 5, None, PlayError, "0x1000"], "holds an int where the IR instruction goes"),
    (lambda ir: ["m", ir, None, ir, PlayError, "0x1000"], "holds None where the IR instruction goes"),
    (lambda ir: Six(["m", None, ir, None, PlayError, "0x1000"]), None),
    (lambda ir: ("m", None, ir, None, PlayError, "0x1000", "more"), None),
], ids=["dict", "three items", "five items", "class as text", "exception instance", "class int", "int instruction",
        "no instruction", "list subclass", "seven items"])
def test_records_reach_the_kernel_as_given_and_the_package_kernel_reads_them(build, make_kernel, log, record,
                                                                              refusal):
    k = build("kv.nop()")
    rec = record(k.instruction_list[0])
    Mine = type("Mine", (), {"check_ir": lambda self, ir_list: (ir_list, [rec])})

    # A kernel of one's own gets the very record.
    handed = []
    own = type("Own", (make_kernel,), {"with_error": lambda self, error: handed.append(error)})(
        pass_params={"checkers": [Mine], "optimizers": [], "translate": log.stage("t", "T")})
    pipeline(own)
    assert len(handed) == 1 and len(handed[0]) == 1 and handed[0][0] is rec

    # The package's kernel names the checker when a run hands it the record.
    k.pass_params = dict(k.pass_params, checkers=[Mine])
    for run, named in [(lambda: pipeline(k), "of Mine.check_ir() "), (lambda: k.with_error([rec]), "")]:
        with pytest.raises(TypeError if refusal else PlayError) as info:
            run()
        if refusal:
            assert str(info.value) == "the error record " + named + refusal + LAYOUT
        else:
            assert str(info.value) == 'in kernel k, line 3, "kv.nop()":\n[error 0x1000]-PlayError m'


# ---------------------------------------------------------------- a result the next stage refuses
def returning(name, kind, result):
    """A stage class called `name` whose method of its kind returns result(ir_list)."""
    method = {"rules": "order_ins", "checkers": "check_ir", "optimizers": "optimize_ir"}[kind]
    return type(name, (), {method: lambda self, ir_list, **kwargs: result(ir_list)})


@pytest.mark.parametrize("kind, stages, instructions, message", [
    ("optimizers", [returning("Mine", "optimizers", lambda l: None), JumpImmOptimizer], [],
     "Argument 'ir_list' has incorrect type (expected list, got NoneType) (returned by Mine.optimize_ir())"),
    ("rules", [returning("Mine", "rules", tuple), TimingRule], [],
     "TimingRule.order_ins() argument 'ir_list' must be list, not tuple (returned by Mine.order_ins())"),
    ("checkers", [returning("Mine", "checkers", lambda l: (tuple(l), [])), OverlapChecker], [],
     "OverlapChecker.check_ir() argument 'ir_list' must be list, not tuple (returned by Mine.check_ir())"),
    ("rules", [returning("Mine", "rules", tuple), returning("Again", "rules", lambda l: l), TimingRule], [],
     "TimingRule.order_ins() argument 'ir_list' must be list, not tuple (returned by Again.order_ins())"),
    ("rules", [TimingRule], (), "TimingRule.order_ins() argument 'ir_list' must be list, not tuple"),
], ids=["optimiser None", "rule tuple", "checker tuple", "handed on unchanged", "first stage's input"])
def test_a_refused_result_names_the_stage_that_returned_it(make_kernel, log, kind, stages, instructions, message):
    pass_params = {"rules": [], "checkers": [], "optimizers": [], "translate": log.stage("t", "T")}
    pass_params[kind] = stages
    k = make_kernel(instruction_list=instructions, pass_params=pass_params)
    with pytest.raises(TypeError) as info:
        pipeline(k)
    assert str(info.value) == message


def test_a_nested_run_names_its_own_stages_and_the_outer_run_its_own(make_kernel, log):
    inner = make_kernel(instruction_list=["b"], pass_params={
        "rules": [returning("Inner", "rules", tuple), TimingRule], "checkers": [], "optimizers": [],
        "translate": log.stage("t", "T")})
    seen = []

    class Outer:
        def order_ins(self, ir_list, **kwargs):
            with pytest.raises(TypeError) as info:
                pipeline(inner)
            seen.append(str(info.value))
            return ir_list

    Outer.__qualname__ = "Outer"
    k = make_kernel(instruction_list=["a"], pass_params={
        "rules": [returning("First", "rules", tuple), Outer, TimingRule], "checkers": [], "optimizers": [],
        "translate": log.stage("t", "T")})
    with pytest.raises(TypeError) as info:
        pipeline(k)
    assert seen == ["TimingRule.order_ins() argument 'ir_list' must be list, not tuple (returned by "
                    "Inner.order_ins())"]
    assert str(info.value) == ("TimingRule.order_ins() argument 'ir_list' must be list, not tuple (returned by "
                               "Outer.order_ins())")


def test_a_nested_run_names_no_stage_for_its_own_first_input(make_kernel, log):
    # The inner kernel's list is the tuple an outer rule returned: copy.copy gives the tuple itself,
    # which the inner run hands to its first stage as the kernel's own list.
    seen = []

    class Outer:
        def order_ins(self, ir_list, **kwargs):
            inner = make_kernel(instruction_list=ir_list, pass_params={
                "rules": [TimingRule], "checkers": [], "optimizers": [], "translate": log.stage("t", "T")})
            with pytest.raises(TypeError) as info:
                pipeline(inner)
            seen.append(str(info.value))
            return list(ir_list)

    k = make_kernel(instruction_list=["a"], pass_params={
        "rules": [returning("First", "rules", tuple), Outer], "checkers": [], "optimizers": [],
        "translate": log.stage("t", "T")})
    pipeline(k)
    assert seen == ["TimingRule.order_ins() argument 'ir_list' must be list, not tuple"]


@pytest.mark.parametrize("args", [(), (1, 2), (None,), ("x",), ([],)])
def test_returned_by_answers_none_outside_a_run(args):
    if len(args) != 1:
        with pytest.raises(TypeError):
            _pipeline._returned_by(*args)
    else:
        assert _pipeline._returned_by(*args) is None


def test_a_kernel_key_in_compile_params_fails_before_the_first_rule(make_kernel, log):
    k = kernel_with(make_kernel, log, rules=["R"], checkers=["C"])
    k.compile_params = {"kernel": 1}
    with pytest.raises(TypeError) as info:
        pipeline(k)
    stage = k.pass_params["rules"][0]()
    with pytest.raises(TypeError) as expected:
        stage.order_ins([], **{"kernel": 1}, kernel=k)
    assert str(info.value) == str(expected.value)
    assert log.events() == [("new", "R"), ("new", "R")]


def test_a_kernel_key_without_rules_fails_at_the_translator(make_kernel, log):
    k = kernel_with(make_kernel, log, checkers=["C"], optimizers=["O"])
    k.compile_params = {"a": 1, "kernel": 1}
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'kernel'$"):
        pipeline(k)
    assert log.events() == [("new", "C"), ("check_ir", "C"), ("new", "O"), ("optimize_ir", "O"), ("new", "T")]


@pytest.mark.parametrize("params, message", [
    (None, "'NoneType' object is not iterable"),
    (5, "'int' object is not iterable"),
    ({1: 2}, "keywords must be strings"),
])
def test_compile_params_refused(make_kernel, log, params, message):
    k = kernel_with(make_kernel, log, rules=["R"])
    k.compile_params = params
    with pytest.raises(TypeError) as info:
        pipeline(k)
    assert str(info.value) == message
    assert log.events() == [("new", "R")]


@pytest.mark.parametrize("missing, events", [
    ("checkers", [("new", "R"), ("order_ins", "R")]),
    ("optimizers", [("new", "R"), ("order_ins", "R"), ("new", "C"), ("check_ir", "C")]),
    ("translate", [("new", "R"), ("order_ins", "R"), ("new", "C"), ("check_ir", "C"),
                   ("new", "O"), ("optimize_ir", "O")]),
])
def test_a_missing_stage_key_fails_when_its_kind_is_reached(make_kernel, log, missing, events):
    k = kernel_with(make_kernel, log, rules=["R"], checkers=["C"], optimizers=["O"])
    del k.pass_params[missing]
    with pytest.raises(KeyError) as info:
        pipeline(k)
    assert info.value.args == (missing,)
    assert log.events() == events


def test_pass_params_and_compile_params_are_read_at_each_use(make_kernel, log):
    reads = []

    class Kernel(make_kernel):
        @property
        def pass_params(self):
            reads.append("pass_params")
            return self._pp

        @pass_params.setter
        def pass_params(self, value):
            self._pp = value

        @property
        def compile_params(self):
            reads.append("compile_params")
            return {"n": len(reads)}

        @compile_params.setter
        def compile_params(self, value):
            pass

    k = Kernel(pass_params={"rules": [log.stage("r", "R1"), log.stage("r", "R2")], "checkers": [],
                            "optimizers": [], "translate": log.stage("t", "T")})
    pipeline(k)
    assert reads == ["pass_params", "compile_params", "compile_params", "pass_params", "pass_params",
                     "pass_params", "compile_params"]
    assert [e[3]["n"] for e in log if e[0] != "new"] == [2, 3, 7]


def test_two_runs_start_from_the_unchanged_instruction_list(make_kernel, log):
    class Dropper:
        def order_ins(self, ir_list, **kwargs):
            ir_list.pop()
            ir_list.reverse()
            return ir_list

    k = make_kernel(instruction_list=[1, 2, 3], pass_params={
        "rules": [Dropper], "checkers": [], "optimizers": [], "translate": log.stage("t", "T")})
    assert pipeline(k) == [2, 1]
    assert pipeline(k) == [2, 1]
    assert k.instruction_list == [1, 2, 3]


def test_stage_errors_pass_through_unchanged(make_kernel, log):
    boom = RuntimeError("boom")

    class Failing:
        def optimize_ir(self, ir_list):
            raise boom

    k = kernel_with(make_kernel, log, checkers=["C"])
    k.pass_params["optimizers"] = [Failing, log.stage("o", "O")]
    with pytest.raises(RuntimeError) as info:
        pipeline(k)
    assert info.value is boom
    assert ("optimize_ir", "O") not in log.events()


def test_a_checker_result_whose_iteration_fails_passes_its_error_on(make_kernel, log):
    boom = RuntimeError("boom")

    class Refusing:
        def __iter__(self):
            raise boom

    Checker = type("Checker", (), {"check_ir": lambda self, ir_list: Refusing()})
    k = make_kernel(pass_params={"checkers": [Checker], "optimizers": [], "translate": log.stage("t", "T")})
    with pytest.raises(RuntimeError) as info:
        pipeline(k)
    assert info.value is boom


@pytest.mark.parametrize("member", ["instruction_list", "pass_params", "compile_params", "with_error"])
def test_a_kernel_without_a_member_raises_attribute_error(make_kernel, log, member):
    k = kernel_with(make_kernel, log, rules=["R"])
    if member == "with_error":
        k = type("NoReport", (), dict(vars(k)))()
    else:
        delattr(k, member)
    with pytest.raises(AttributeError, match=member):
        pipeline(k)


def test_any_kernel_shaped_object_serves(log):
    class Shape:
        instruction_list = [7]
        compile_params = {}
        pass_params = {"checkers": [], "optimizers": [], "translate": log.stage("t", "T", lambda l: l)}

        def with_error(self, error):
            pass

    assert pipeline(Shape()) == [7]


# ---------------------------------------------------------------- classes and module
def test_module_names():
    assert _pipeline.copy is __import__("copy")
    assert _pipeline.TYPE_CHECKING is False
    assert _pipeline.Tuple is typing.Tuple and _pipeline.TypeVar is typing.TypeVar
    assert isinstance(_pipeline.T, typing.TypeVar) and _pipeline.T.__name__ == "T"
    for name in ("Kernel", "BaseRule", "BaseChecker", "BaseOptimizer", "NormalTranslator"):
        assert not hasattr(_pipeline, name)


def test_classes():
    assert PipelineBase.__bases__ == (object,) and Pipeline.__bases__ == (PipelineBase,)
    assert type(Pipeline) is type
    assert {k for k in vars(PipelineBase) if not k.startswith("__")} == set()
    assert Pipeline.__module__ == "zyvdriver.korwave._pipeline"
    assert vars(Pipeline("k")) == {"kernel": "k"}
    assert pipeline.__self__ is Pipeline


def test_pipeline_builds_pipeline_and_with_kernel_builds_the_subclass(fake_kernel, log):
    built = []

    class Sub(Pipeline):
        def run(self):
            built.append(type(self))
            return "sub"

    fake_kernel.pass_params = {"checkers": [], "optimizers": [], "translate": log.stage("t", "T", "base")}
    assert pipeline(fake_kernel) == "base"
    assert Sub.with_kernel(fake_kernel) == "sub"
    assert built == [Sub]


def test_subclass_init_and_run_are_used(fake_kernel, log):
    class Sub(Pipeline):
        def __init__(self, kernel):
            super().__init__(kernel)
            self.extra = 1

        def run(self):
            return (self.extra, super().run())

    fake_kernel.pass_params = {"checkers": [], "optimizers": [], "translate": log.stage("t", "T", "x")}
    assert Sub.with_kernel(fake_kernel) == (1, "x")
    assert Pipeline.run(Sub(fake_kernel)) == "x"


@pytest.mark.parametrize("call, message", [
    (lambda: Pipeline(), "Pipeline.__init__() missing 1 required positional argument: 'kernel'"),
    (lambda: Pipeline(1, 2), "Pipeline.__init__() takes 2 positional arguments but 3 were given"),
    (lambda: Pipeline(kernel=1, other=2), "Pipeline.__init__() got an unexpected keyword argument 'other'"),
    (lambda: Pipeline.__init__(), "Pipeline.__init__() missing 1 required positional argument: 'self'"),
    (lambda: pipeline(), "Pipeline.with_kernel() missing 1 required positional argument: 'kernel'"),
    (lambda: pipeline(1, 2), "Pipeline.with_kernel() takes 2 positional arguments but 3 were given"),
    (lambda: Pipeline(1).run(2), "Pipeline.run() takes 1 positional argument but 2 were given"),
    (lambda: Pipeline(1).run(x=2), "Pipeline.run() got an unexpected keyword argument 'x'"),
    (lambda: Pipeline.run(), "Pipeline.run() missing 1 required positional argument: 'self'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_run_without_init_and_on_other_objects():
    with pytest.raises(AttributeError, match="kernel"):
        Pipeline.__new__(Pipeline).run()
    with pytest.raises(AttributeError, match="kernel"):
        Pipeline.run(object())
    with pytest.raises(AttributeError, match="instruction_list"):
        pipeline(None)


def test_keyword_kernel_and_rebound_copy(monkeypatch, fake_kernel, log):
    copies = []

    class Copy:
        @staticmethod
        def copy(obj):
            copies.append(obj)
            return list(obj)

    monkeypatch.setattr(_pipeline, "copy", Copy)
    fake_kernel.pass_params = {"checkers": [], "optimizers": [], "translate": log.stage("t", "T", lambda l: l)}
    assert Pipeline(kernel=fake_kernel).run() == fake_kernel.instruction_list
    assert copies == [fake_kernel.instruction_list]


# ---------------------------------------------------------------- user code that frees what a run holds
def test_stage_list_emptied_while_its_stages_are_made(make_kernel, log):
    rules = []

    class Clearing:
        def __init__(self):
            rules.clear()
            gc.collect()

        def order_ins(self, ir_list, **kwargs):
            return ir_list + ["ran"]

    rules.extend([Clearing, Clearing, Clearing])
    k = make_kernel(instruction_list=[], pass_params={
        "rules": rules, "checkers": [], "optimizers": [], "translate": log.stage("t", "T")})
    assert pipeline(k) == ["ran"]


def test_kernel_tables_dropped_by_the_stages(make_kernel, log):
    class DropParams:
        def order_ins(self, ir_list, **kwargs):
            k.compile_params = None
            gc.collect()
            return sorted(kwargs)

    class DropStages:
        def check_ir(self, ir_list):
            def records():
                k.pass_params.clear()
                gc.collect()
                yield ["r", None, None, None, ValueError, "0x1000"]
            return ir_list, records()

    k = make_kernel(pass_params={"rules": [DropParams], "checkers": [DropStages], "optimizers": [],
                                 "translate": log.stage("t", "T")})
    k.compile_params = {"a": object()}
    with pytest.raises(ValueError, match="^\\[error 0x1000\\]-ValueError r$"):
        pipeline(k)
    assert k.errors_seen == [[["r", None, None, None, ValueError, "0x1000"]]]
