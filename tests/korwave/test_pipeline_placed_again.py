"""Instructions placed again: a pulse that one compile has been through (a module constant, a
memoised pulse, a copy of one, a kernel compiled again) compiles, in any later kernel, to the
program of the same pulses made afresh, and leaves the fields of a fresh one after the run."""
import copy

import numpy as np
import pytest

from fake_kernel import FakeKernel
from zyvdriver.korwave import _functions as kv
from zyvdriver.korwave import _rules, _translate
from zyvdriver.korwave._pipeline import pipeline
from zyvdriver.korwave.kernel import kernel

SOURCE = '''
@kernel
def after_trigger(ws: "list"):
    kv.wait_trig()
    ws[0]
    kv.capture([1], 64e-9)

@kernel
def first(ws: "list"):
    ws[0]
    kv.wait_trig()

@kernel
def twice(ws: "list"):
    ws[0]
    kv.capture([1], 64e-9)
    ws[0]

@kernel
def sweep(ws: "list", n: "int" = 1):
    ws[0]
    if kv.when(n):
        kv.capture([1], 64e-9)
    kv.wait_trig()

@kernel
def ddr_first(ws: "list"):
    ws[0]
    kv.wait_trig()
    kv.wait(120e-9)
    ws[1]

@kernel
def ddr_second(ws: "list"):
    ws[0]
    kv.wait_trig()
    kv.play_ddr(ws[0])
    ws[1]
'''


# The settings an external-memory play reads its rates from, as a library would give them.
LIBRARY = FakeKernel()


def pulses():
    """The pulses a library would keep, made anew at each call."""
    wave = kv.arb_wave("w", np.zeros(25600))
    play = kv.play_ddr(wave)
    play.kernel = LIBRARY
    return {"trig": kv.wait_trig(), "wave": wave, "ddr": play}


def trig(p):
    return [p["trig"]]


def trig_copy(p):
    return [copy.copy(p["trig"])]


def ddr(p):
    return [p["wave"], p["ddr"]]


def unaligned(k):
    k.pass_params["rules"] = [r for r in k.pass_params["rules"] if r is not _rules.WtgAlign]


def external_memory(k):
    rules = k.pass_params["rules"]
    k.pass_params["rules"] = rules[:-1] + [_rules.PlayDDRRule, rules[-1]]
    k.pass_params["translate"] = _translate.PlayDDRTranslator


AGAIN = None  # the kernel of the step before, compiled again


# Each row: compiles in sequence, each (kernel, its list argument from the pulses, n, settings).
@pytest.mark.parametrize("steps", [
    pytest.param([("after_trigger", trig, None, None), ("first", trig, None, None)],
                 id="a trigger wait placed by two kernels"),
    pytest.param([("after_trigger", trig, None, None), ("first", trig_copy, None, None)],
                 id="a copy made after a compile"),
    pytest.param([("after_trigger", trig, None, None), ("twice", trig, None, None), ("first", trig, None, None)],
                 id="the front end's copy of a pulse placed twice"),
    pytest.param([("sweep", trig, 1, None), ("sweep", trig, 0, None), ("sweep", trig, 1, None)],
                 id="a sweep of one kernel function"),
    pytest.param([("sweep", trig, 0, None), AGAIN, ("sweep", trig, 1, None), AGAIN],
                 id="one kernel compiled twice"),
    pytest.param([("after_trigger", trig, None, None), ("first", trig, None, unaligned)],
                 id="an aligned trigger wait compiled without alignment"),
    pytest.param([("ddr_first", ddr, None, external_memory), ("ddr_second", ddr, None, external_memory),
                  ("ddr_first", ddr, None, None)],
                 id="an external-memory play's flags and delay"),
])
def test_a_placed_pulse_compiles_as_one_made_afresh(kernel_source, steps):
    kernels = kernel_source(SOURCE, kernel=kernel, kv=kv, np=np)
    shared = pulses()

    def make(name, args, n, settings, p):
        k = kernels[name](args(p), **({} if n is None else {"n": n}))
        if settings:
            settings(k)
        return k

    def program(k):
        return pipeline(k)[1]

    before = None
    for step in steps:
        if step is AGAIN:
            assert program(k) == before
            continue
        k = make(*step, shared)
        before = program(k)
        assert before == program(make(*step, pulses()))


def test_the_fields_after_a_run_are_those_of_a_fresh_pulse(kernel_source):
    kernels = kernel_source(SOURCE, kernel=kernel, kv=kv, np=np)
    shared, fresh = pulses()["trig"], pulses()["trig"]
    pipeline(kernels["after_trigger"]([shared]))
    assert shared.ir_sub and shared.real_wait_time != 0
    placed = []
    for t in (shared, fresh):
        k = kernels["first"]([t])
        unaligned(k)
        pipeline(k)
        placed.append(k.instruction_list[0])

    def fields(x):
        return x.real_wait_time, x.wait_time, x.ir_sub, x.sub

    assert fields(placed[0]) == fields(placed[1]) == (0, 20, [], [])
    assert shared.ir_sub and shared.wait_time == 11  # the first kernel's keeps what its run wrote


def test_a_field_the_caller_set_after_a_compile_keeps_the_callers_value(kernel_source):
    kernels = kernel_source(SOURCE, kernel=kernel, kv=kv, np=np)
    shared, fresh = pulses()["trig"], pulses()["trig"]
    pipeline(kernels["after_trigger"]([shared]))
    assert shared.wait_time == 11
    shared.wait_time = fresh.wait_time = 30
    programs = []
    for t in (shared, fresh):
        k = kernels["after_trigger"]([t])
        unaligned(k)
        programs.append(pipeline(k)[1])
    assert programs[0] == programs[1] and "witi" in programs[0] and shared.wait_time == 30


def test_the_timing_a_kernel_sees_of_a_placed_pulse_is_a_fresh_ones(kernel_source):
    kernels = kernel_source(SOURCE, kernel=kernel, kv=kv, np=np)
    shared = pulses()["trig"]
    pipeline(kernels["after_trigger"]([shared]))
    timings = [(k.simulator.starts, k.simulator.total_cycles)
               for k in (kernels["first"]([shared]), kernels["first"]([pulses()["trig"]]))]
    assert timings[0] == timings[1]
    assert shared.wait_time == 11  # the first kernel's instruction keeps what its run wrote
