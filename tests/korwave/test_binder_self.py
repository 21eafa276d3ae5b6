"""A method's instance passed again as a keyword is a second value for it, as for a `def`, with or
without **kwargs; every other keyword binds as before."""
import pytest

from zyvdriver.korwave._checkers import BaseChecker
from zyvdriver.korwave._optimizations import BaseOptimizer, PlayDDROptimizer
from zyvdriver.korwave._pipeline import Pipeline
from zyvdriver.korwave._rules import BaseRule, TimingRule
from zyvdriver.korwave._translate import NormalTranslator


class Plain:
    """The same signatures written in Python, for the interpreter's own texts."""

    def with_kw(self, ir_list, **kwargs):
        return kwargs

    def without_kw(self, ir_list):
        pass

    def only_self(self):
        pass

    @classmethod
    def klass(cls, kernel):
        pass


def message(call):
    with pytest.raises(TypeError) as e:
        call()
    return str(e.value)


@pytest.mark.parametrize("call, plain, qualname", [
    (lambda: PlayDDROptimizer().optimize_ir([], self=1), lambda: Plain().with_kw([], self=1),
     "PlayDDROptimizer.optimize_ir"),
    (lambda: BaseRule().order_ins([], self=1), lambda: Plain().with_kw([], self=1), "BaseRule.order_ins"),
    (lambda: TimingRule().order_ins(ir_list=[], self=1), lambda: Plain().with_kw(ir_list=[], self=1),
     "TimingRule.order_ins"),
    (lambda: NormalTranslator().translate_ir([], self=None), lambda: Plain().with_kw([], self=None),
     "NormalTranslator.translate_ir"),
    (lambda: BaseOptimizer().optimize_ir([], self=1), lambda: Plain().without_kw([], self=1),
     "BaseOptimizer.optimize_ir"),
    (lambda: BaseChecker().check_ir([], self=1), lambda: Plain().without_kw([], self=1), "BaseChecker.check_ir"),
    (lambda: BaseRule().__init__(self=1), lambda: Plain().only_self(self=1), "BaseRule.__init__"),
    (lambda: Pipeline.with_kernel(None, cls=1), lambda: Plain.klass(None, cls=1), "Pipeline.with_kernel"),
])
def test_instance_as_keyword_is_a_second_value(call, plain, qualname):
    native, python = message(call), message(plain)
    name = python.split("'")[1]
    assert native == f"{qualname}() got multiple values for argument '{name}'"
    assert python.endswith(f"() got multiple values for argument '{name}'")


def test_other_keywords_still_reach_kwargs():
    ddr = PlayDDROptimizer()
    assert ddr.optimize_ir([], selfish=1, ddr_play_bwidth=2) == []
    assert BaseRule().order_ins([1], kernel=None, myself=2) == [1]
