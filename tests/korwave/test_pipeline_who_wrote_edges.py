"""Who wrote a field of a placed pulse, in the cases a lab meets less often: a kernel parsed inside a
run, a write a stage makes on a pulse its run was not given, a property's field written by a run, a
caller's change on a kernel's copy made after one on the original, a field a run deletes, and pulse
classes of one's own whose attribute access or setting is their own. Each program equals that of
the same pulses made afresh with the caller's changes."""
import numpy as np
import pytest

from zyvdriver.korwave import _functions as kv
from zyvdriver.korwave import _ir, _rules
from zyvdriver.korwave._pipeline import pipeline
from zyvdriver.korwave.kernel import kernel

SOURCE = '''
@kernel
def once(lib: "list"):
    lib[0]
    kv.wait_trig()
    lib[1]
    kv.wait(2e-8)

@kernel
def padded(lib: "list"):
    kv.envelope(np.ones(96) * 0.5)
    lib[0]
    kv.wait_trig()
    kv.play(1, lib[0], 0.5)
    lib[1]
    kv.wait(2e-8)

@kernel
def triggered(lib: "list"):
    lib[0]
    kv.wait(2e-8)
'''


@pytest.fixture
def kernels(kernel_source):
    return kernel_source(SOURCE, kernel=kernel, kv=kv, np=np)


def library():
    env = kv.envelope(np.hanning(256))
    return [env, kv.play(1, env, 0.9)]


def with_rules(k, *rules):
    k.pass_params["rules"] = list(rules) + k.pass_params["rules"]
    return k


def unaligned(k):
    k.pass_params["rules"] = [r for r in k.pass_params["rules"] if r is not _rules.WtgAlign]
    return k


def program(k):
    return pipeline(k)[1]


def test_a_kernel_parsed_inside_a_run_keeps_its_own_copies(kernels):
    lib = library()
    made = {}

    class ParseInside:
        def order_ins(self, ir_list, **kwargs):
            made["k"] = kernels["once"](lib)
            return ir_list

    pipeline(kernels["padded"](lib))
    pipeline(with_rules(kernels["padded"](lib), ParseInside))
    k = made["k"]
    assert program(k) == program(kernels["once"](library()))
    assert all(ir.kernel is k for ir in k.instruction_list)
    assert k.instruction_list[2].envelope is k.instruction_list[0]


def test_a_stage_writing_on_a_pulse_its_run_was_not_given_writes_as_the_caller(kernels):
    lib = library()
    other = kernels["once"](lib)
    pipeline(other)

    class Calibrate:
        def order_ins(self, ir_list, **kwargs):
            lib[1].amp = 0.25 * 32767
            return ir_list

    pipeline(with_rules(kernels["triggered"]([kv.wait_trig()]), Calibrate))
    fresh = library()
    fresh[1].amp = 0.25 * 32767
    assert program(other) == program(kernels["once"](fresh))


def test_an_alignment_written_through_a_property_never_reaches_an_earlier_copy(kernels):
    trig = kv.wait_trig()
    holder = kernels["triggered"]([trig])
    copied = unaligned(kernels["triggered"]([trig]))  # parsed before the holder's compile
    pipeline(holder)
    assert trig.wait_time == 11
    assert program(copied) == program(unaligned(kernels["triggered"]([kv.wait_trig()])))


def test_a_change_on_a_copy_made_after_one_on_the_original_holds(kernels):
    lib = library()
    pipeline(kernels["once"](lib))
    k = kernels["once"](lib)
    lib[1].amp = 20000
    k.instruction_list[2].amp = 3
    fresh = library()
    fresh[1].amp = 3
    assert program(k) == program(kernels["once"](fresh))


def test_a_write_on_the_original_after_one_on_a_copy_reaches_the_copy_whatever_its_value(kernels):
    lib = library()
    pipeline(kernels["once"](lib))
    k = kernels["once"](lib)
    amp = 16000.0
    lib[1].amp = amp
    pipeline(k)
    k.instruction_list[2].amp = 3
    lib[1].amp = amp
    fresh = library()
    fresh[1].amp = amp
    assert program(k) == program(kernels["once"](fresh))


class Strict(_ir.IRPlayImm):
    def __getattr__(self, name):
        raise RuntimeError("no attribute " + name)


def test_a_stage_adds_a_field_to_a_pulse_whose_getattr_raises(kernels):
    class Note:
        def order_ins(self, ir_list, **kwargs):
            for ir in ir_list:
                ir.note = 1
            return ir_list

    env = kv.envelope(np.hanning(256))
    lib = [env, Strict(1, env, 0.9, 0, 0.0, 0.0)]
    pipeline(kernels["once"](lib))
    pipeline(with_rules(kernels["once"](lib), Note))
    pipeline(kernels["once"](lib))
    assert "note" not in vars(lib[1])  # the run's, put back


def test_an_alignment_set_back_by_the_caller_reaches_a_copy_the_caller_changed_before(kernels):
    trig = kv.wait_trig()
    pipeline(kernels["triggered"]([trig]))
    copied = unaligned(kernels["triggered"]([trig]))
    pipeline(copied)
    assert trig.wait_time == 11
    copied.instruction_list[0].wait_time = 30
    trig.wait_time = 20
    pipeline(copied)
    assert copied.instruction_list[0].wait_time == 20
