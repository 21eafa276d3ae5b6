"""Instructions placed again: a pulse that one compile has been through (a module constant, a
memoised pulse, a copy of one, a kernel compiled again) compiles, in any later kernel, to the
program of the same pulses made afresh, and leaves the fields of a fresh one after the run."""
import copy
import itertools

import numpy as np
import pytest

from fake_kernel import FakeKernel
from zyvdriver.korwave import _functions as kv
from zyvdriver.korwave import _ir, _rules, _translate
from zyvdriver.korwave._pipeline import pipeline
from zyvdriver.korwave.kernel import kernel
from number_kinds import Unplugged, Volts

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


# ---------------------------------------------------------------- references
# A play refers to its envelope, an external-memory play to its waveform: in each kernel the reference
# is to that kernel's own placed instruction, so a library's premade play on a premade envelope, or a
# kernel function called again with its waveforms reordered, compiles in any order of kernels as the
# same pulses made afresh do.
REFERRING = '''
@kernel
def pad_first(lib: "dict"):
    kv.wait_trig()
    lib["pad"]
    env()
    kv.wait(100e-9)
    pi()
    kv.wait(100e-9)

@kernel
def env_first(lib: "dict"):
    kv.wait_trig()
    env()
    kv.wait(100e-9)
    pi()
    kv.wait(100e-9)

@kernel
def env_twice(lib: "dict"):
    kv.wait_trig()
    lib["pad"]
    env()
    env()
    kv.wait(100e-9)
    pi()
    kv.wait(100e-9)

@kernel
def own_play(lib: "dict"):
    kv.wait_trig()
    lib["pad"]
    env()
    kv.wait(100e-9)
    kv.play(1, env(), 0.5)
    kv.wait(100e-9)

@kernel
def play_alone(lib: "dict"):
    kv.wait_trig()
    kv.wait(100e-9)
    pi()
    kv.wait(100e-9)

@kernel
def waves(lib: "dict"):
    lib["ws"][0]
    lib["ws"][1]
    kv.wait_trig()
    kv.play_ddr(lib["ws"][0])
    kv.wait(100e-9)
    lib["ddr"]

@kernel
def calibrated(lib: "dict"):
    kv.wait_trig()
    lib["pad"]
    lib["other"]
    env()
    kv.wait(100e-9)
    pi()
    lib["w"]

@kernel
def undeclared(lib: "dict"):
    lib["ws"][1]
    kv.wait_trig()
    kv.play_ddr(lib["ws"][0])

@kernel
def framed(lib: "dict"):
    lib["frame"]
    env()
    kv.wait_trig()
    pi()
    kv.wait(100e-9)
'''

EXTERNAL = {"waves", "undeclared"}


def library(reverse=False):
    """A library's pulses, made anew at each call: an envelope with a play on it, a longer envelope
    placed before it by some kernels, two waveforms and a premade play of the first."""
    env = kv.envelope(np.hanning(64))
    ws = [kv.arb_wave("w1", np.zeros(25600)), kv.arb_wave("w2", np.zeros(12800))]
    return {"env": env, "pad": kv.envelope(np.hanning(128)), "pi": kv.play(1, env, 0.9),
            "ws": ws[::-1] if reverse else ws, "ddr": kv.play_ddr(ws[1]),
            "other": kv.envelope(np.hanning(96)), "w": kv.wait(1e-7), "frame": kv.frame(100e6, 0.5, 1)}


def outcome(k, name):
    """What a compile gives, arrays as lists, or the refusal's class and words."""
    if name in EXTERNAL:
        external_memory(k)
    try:
        data, text = pipeline(k)
    except Exception as e:  # noqa: BLE001 - the refusal is the outcome
        return type(e).__name__, str(e)
    return list(np.asarray(data).ravel()) if name not in EXTERNAL else list(data), text


class Referring:
    """The kernels of REFERRING, whose kernel functions env() and pi() return the library's pulses."""

    def __init__(self, kernels):
        self.kernels, self.lib = kernels, None

    def parse(self, name, lib):
        self.lib = lib
        return self.kernels[name](lib)

    def __call__(self, name, lib):
        return outcome(self.parse(name, lib), name)


@pytest.fixture
def referring(kernel_source, functions):
    made = Referring(kernel_source(REFERRING, kernel=kernel, kv=kv, np=np))
    functions(env=lambda: made.lib["env"], pi=lambda: made.lib["pi"])
    return made


@pytest.mark.parametrize("names", [
    pytest.param(("pad_first", "env_first", "play_alone"), id="a premade play on a premade envelope"),
    pytest.param(("env_twice", "pad_first", "own_play"), id="an envelope placed twice and a play of the kernel's own"),
    pytest.param(("waves", "undeclared"), id="waveforms and a play on one the kernel does not declare"),
])
def test_a_reference_is_to_the_kernels_own_instruction_in_every_order(referring, names):
    for order in itertools.permutations(names):
        for reverse in (False, True):
            shared = library(reverse)
            for name in order:
                assert referring(name, shared) == referring(name, library(reverse)), (order, name)
            # the caller's own objects keep their references
            assert shared["pi"].envelope is shared["env"] and shared["ddr"].wave is shared["ws"][1 - reverse]


def test_a_kernel_function_called_again_with_its_waveforms_reordered(referring):
    shared = library()
    first = referring("waves", shared)
    again = referring("waves", dict(shared, ws=shared["ws"][::-1]))
    assert again == referring("waves", library(reverse=True)) != first
    assert "plyiddr 0," in again[1]


def test_a_play_on_an_envelope_its_kernel_does_not_place_is_refused_in_every_order(referring):
    shared = library()
    for name in ("play_alone", "env_first", "play_alone"):
        result = referring(name, shared)
    assert result[0] == "PlayError" and "line 5" in result[1]


# ---------------------------------------------------------------- changes after the parse
def width(value):
    return lambda lib: setattr(lib["w"], "width", value)


def amp(value):
    return lambda lib: setattr(lib["pi"], "amp", value)


def other_envelope(lib):
    lib["pi"].envelope = lib["other"]


FIT = np.hanning(80) * 0.5  # a fit's output: 80 samples, taken as 96 (three whole blocks)


def samples_as(kind, samples=FIT):
    return lambda lib: setattr(lib["env"], "envelope", kind(samples))


@pytest.mark.parametrize("changes", [
    pytest.param([width(2e-7), width(4e-7)], id="a wait's width"),
    pytest.param([samples_as(list), amp(0.5)], id="an envelope's samples set as a list"),
    pytest.param([samples_as(tuple), samples_as(list, np.hanning(40))], id="an envelope's samples set as a tuple"),
    pytest.param([amp(0.5), amp(0.25)], id="a premade play's amplitude"),
    pytest.param([other_envelope, amp(0.5)], id="a premade play moved to another envelope of the kernel"),
])
@pytest.mark.parametrize("placed_before", [False, True], ids=["placed first", "placed before by another kernel"])
def test_a_change_the_caller_makes_after_the_parse_reaches_the_compile(referring, changes, placed_before):
    shared = library()
    if placed_before:
        referring("calibrated", shared)
    parsed = referring.parse("calibrated", shared)
    made = []
    for change in changes:
        change(shared)
        made.append(change)
        fresh = library()
        for c in made:
            c(fresh)
        assert outcome(parsed, "calibrated") == referring("calibrated", fresh)
    assert shared["pi"].envelope is (shared["other"] if other_envelope in changes else shared["env"])


def test_the_first_kernel_to_place_a_pulse_holds_the_callers_object(referring):
    shared = library()
    first, second = referring.parse("calibrated", shared), referring.parse("calibrated", shared)
    held = [[ir for ir in k.instruction_list if isinstance(ir, _ir.IRPlayImm)][0] for k in (first, second)]
    assert held[0] is shared["pi"] and held[1] is not shared["pi"]
    held[0].amp = 8191.75  # 0.25 of full scale, set on the first kernel's item
    fresh = library()
    fresh["pi"].amp = 8191.75
    result = outcome(second, "calibrated")
    assert shared["pi"].amp == 8191.75 and result == referring("calibrated", fresh) != referring("calibrated", library())


@pytest.mark.parametrize("samples, refusal", [
    pytest.param(list(FIT), None, id="a list"),
    pytest.param(tuple(FIT), None, id="a tuple"),
    pytest.param([0.5, float("nan")], "the samples of the envelope placed here were set as a list, and kv.envelope "
                 "refuses them: samples must be finite", id="a list that is not finite"),
    pytest.param((0.5, 1j), "the samples of the envelope placed here were set as a tuple, and kv.envelope refuses "
                 "them: samples must be real, not complex: sample 1 is 1j", id="a tuple that is not real"),
])
@pytest.mark.parametrize("placed_before", [False, True], ids=["placed first", "placed before by another kernel"])
def test_samples_set_as_a_list_are_taken_as_kv_envelope_takes_them(referring, samples, refusal, placed_before):
    shared = library()
    if placed_before:
        referring("calibrated", shared)
    parsed = referring.parse("calibrated", shared)
    first = outcome(parsed, "calibrated")
    shared["env"].envelope = samples
    result = outcome(parsed, "calibrated")
    if refusal:
        assert result == ("ValueError", f'in kernel calibrated, line 6, "env()":\n{refusal}')
        return
    fresh = library()
    fresh["env"].envelope = kv.envelope(samples).envelope
    assert result == referring("calibrated", fresh) != first
    assert isinstance(shared["env"].envelope, (list, tuple)) == placed_before  # a copy took them, not the caller's


TEXT = "in kernel %s, line %d, \"%s\":\nthe field '%s' of the %s placed here must be a real number, not the %s"


@pytest.mark.parametrize("name, key, field, value, taken", [
    ("calibrated", "pi", "amp", np.array(8191.75), 8191.75),
    ("calibrated", "pi", "amp", np.array(8191, dtype=np.int16), 8191),
    ("calibrated", "pi", "freq", np.array(2e6), 2e6),
    ("calibrated", "pi", "phase", np.array(0.5, dtype=np.float32), 0.5),
    ("framed", "frame", "freq", np.array(120e6), 120e6),
    ("framed", "frame", "phase", np.array(1.5), 1.5),
    ("calibrated", "pi", "amp", "0.5", TEXT % ("calibrated", 8, "pi()", "amp", "IRPlayImm", "str '0.5'")),
    ("calibrated", "pi", "amp", np.array("0.5"), TEXT % ("calibrated", 8, "pi()", "amp", "IRPlayImm", "str '0.5'")),
    ("calibrated", "pi", "phase", b"0", TEXT % ("calibrated", 8, "pi()", "phase", "IRPlayImm", "bytes b'0'")),
    ("framed", "frame", "freq", "1e8", TEXT % ("framed", 3, 'lib[\"frame\"]', "freq", "IRFrame", "str '1e8'")),
    ("calibrated", "pi", "amp", Volts(8191.75), 8191.75),
    ("calibrated", "pi", "amp", np.array(Volts(8191.75), dtype=object), 8191.75),
    ("framed", "frame", "freq", Volts(120e6), 120e6),
    ("calibrated", "pi", "amp", Unplugged(), (TEXT % ("calibrated", 8, "pi()", "amp", "IRPlayImm", "")).replace(
        "not the ", "not Unplugged")),
])
@pytest.mark.parametrize("placed_before", [False, True], ids=["placed first", "placed before by another kernel"])
def test_a_number_set_after_making_as_a_0d_array_or_text(referring, name, key, field, value, taken, placed_before):
    """A field read from a file after the pulse was made: a 0-d array (np.load's saved number) compiles as
    the number it holds; text is refused at the kernel's line that places the pulse."""
    shared = library()
    if placed_before:
        referring(name, shared)
    parsed = referring.parse(name, shared)
    setattr(shared[key], field, value)
    for _ in range(2):
        result = outcome(parsed, name)
        if isinstance(taken, str):
            assert result == ("TypeError", taken)
            if isinstance(value, Unplugged):  # raised from the float conversion's error
                with pytest.raises(TypeError) as info:
                    pipeline(parsed)
                assert type(info.value.__cause__) is RuntimeError
            continue
        fresh = library()
        setattr(fresh[key], field, taken)
        assert result == referring(name, fresh) != referring(name, library())
    if placed_before:  # a copy took the number: the caller's object keeps what the caller set
        assert getattr(shared[key], field) is value


class Keep:
    """A translator that writes nothing: the fields stay as the run found them."""

    def translate_ir(self, ir_list, **kwargs):
        return None


@pytest.mark.parametrize("name,kind,field", [
    pytest.param("after_trigger", _ir.IRWaitTrig, "wait_time", id="a trigger wait's wait"),
    pytest.param("ddr_second", _ir.IRPlayDDRImm, "mode", id="an external-memory play's flags"),
])
def test_a_value_the_caller_sets_equal_to_the_compiles_is_kept(kernel_source, name, kind, field):
    kernels = kernel_source(SOURCE, kernel=kernel, kv=kv, np=np)

    def parsed():
        p = pulses()
        k = kernels[name](ddr(p) if kind is not _ir.IRWaitTrig else trig(p))
        if kind is not _ir.IRWaitTrig:
            external_memory(k)
        return k, [x for x in k.instruction_list if type(x) is kind][0]

    k, ir = parsed()
    pipeline(k)
    written = getattr(ir, field)
    assert written != getattr(parsed()[1], field)  # the compile wrote it
    mine = int(str(written))  # the caller's own number of that value
    setattr(ir, field, mine)
    k.pass_params = {"checkers": [], "optimizers": [], "translate": Keep}
    pipeline(k)
    assert getattr(ir, field) is mine


@pytest.mark.parametrize("value", [
    pytest.param(1000, id="an int past the small ones"),
    pytest.param(1000.0, id="a float"),
])
def test_a_value_the_caller_set_as_an_option_and_then_on_the_field_is_kept(kernel_source, value):
    # The caller's own object, given as an option the compile writes as it is and then set on the
    # field: the compile wrote an equal value of its own, so the caller's stays.
    kernels = kernel_source(SOURCE, kernel=kernel, kv=kv, np=np)
    k = kernels["after_trigger"](trig(pulses()))
    k.compile_params["trig_align_time"] = value
    pipeline(k)
    ir = [x for x in k.instruction_list if type(x) is _ir.IRWaitTrig][0]
    assert ir.wait_time == value
    ir.wait_time = value
    k.pass_params = {"checkers": [], "optimizers": [], "translate": Keep}
    pipeline(k)
    assert ir.wait_time is value
