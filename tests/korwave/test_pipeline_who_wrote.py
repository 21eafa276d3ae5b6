"""Who wrote a field of a placed pulse: a change the caller makes outside a run holds on every later
compile of every kernel that places the pulse, whatever its value; what a run writes, through the
package's stages or the user's own, stays in that run. Each row compiles in the orders that show the
fault, and each program equals that of the same pulses made afresh with the same changes."""
import numpy as np
import pytest

from zyvdriver.korwave import _functions as kv
from zyvdriver.korwave import _ir, _rules
from zyvdriver.korwave._pipeline import pipeline
from zyvdriver.korwave.kernel import KernelParseError, kernel

SOURCE = '''
@kernel
def twice(lib: "list"):
    lib[0]
    kv.wait_trig()
    lib[1]
    lib[2]
    lib[1]
    kv.wait(2e-8)

@kernel
def once(lib: "list"):
    lib[0]
    kv.wait_trig()
    lib[1]
    lib[2]
    kv.wait(2e-8)

@kernel
def measure(lib: "list"):
    lib[0]
    kv.wait_trig()
    lib[1]
    kv.capture([1], 64e-9)
    lib[2]
    kv.wait(2e-8)

@kernel
def triggered(lib: "list"):
    lib[3]
    kv.wait(2e-8)
'''


def library():
    """A lab's library, made anew at each call: an envelope, a pi pulse on it, a wait and a trigger wait."""
    env = kv.envelope(np.hanning(64))
    return [env, kv.play(1, env, 0.9), kv.wait(1e-7), kv.wait_trig()]


class PiAmp:
    """A lab rule: every play takes the amplitude the kernel's settings give."""

    def order_ins(self, ir_list, pi_amp=None, **kwargs):
        for ir in ir_list:
            if isinstance(ir, _ir.IRPlayImm):
                ir.amp = pi_amp
        return ir_list


class Settle:
    """A lab rule: the wait after each capture lasts at least 300 ns, lengthened in place."""

    def order_ins(self, ir_list, **kwargs):
        for before, ir in zip(ir_list, ir_list[1:]):
            if isinstance(before, _ir.IRCapture) and isinstance(ir, _ir.IRWait):
                ir.width = max(ir.width, 300e-9)
        return ir_list


def unaligned(k):
    k.pass_params["rules"] = [r for r in k.pass_params["rules"] if r is not _rules.WtgAlign]


def with_rule(rule, **params):
    def settings(k):
        k.pass_params["rules"] = [rule] + k.pass_params["rules"]
        k.compile_params.update(params)
    return settings


class Lab:
    """Kernels parsed from one shared library, each compile compared with the same kernel parsed from a
    fresh library to which the caller's changes so far are made."""

    def __init__(self, kernels, made=library):
        self.kernels, self.lib, self.changes, self.parsed = kernels, made(), [], {}

    def parse(self, key, name, settings=None):
        k = self.kernels[name](self.lib)
        if settings:
            settings(k)
        self.parsed[key] = (k, name, settings)
        return k

    def change(self, change, fresh=None):
        """The caller's change to the shared pulses (`fresh`: what it is on fresh ones, where it differs)."""
        change(self.lib, self)
        self.changes.append(fresh or change)

    def compile(self, key):
        k, name, settings = self.parsed[key]
        lib = library()
        for change in self.changes:
            change(lib, None)
        made = self.kernels[name](lib)
        if settings:
            settings(made)
        assert pipeline(k)[1] == pipeline(made)[1], (key, len(self.changes))


@pytest.fixture
def lab(kernel_source):
    return Lab(kernel_source(SOURCE, kernel=kernel, kv=kv, np=np))


def amp(value):
    return lambda lib, lab: setattr(lib[1], "amp", value)


def width(value):
    return lambda lib, lab: setattr(lib[2], "width", value)


def calibration_loop(lab):
    lab.parse("a", "twice")
    lab.parse("b", "twice")
    lab.compile("a")
    lab.compile("b")
    lab.change(amp(0.7 * 32767))
    for w in (1e-7, 2e-7, 3e-7):
        lab.change(width(w))
        lab.compile("a")
        lab.compile("b")


def calibrated_back(lab):
    lab.parse("a", "twice")
    lab.compile("a")
    lab.change(amp(0.5 * 32767))
    lab.compile("a")
    lab.change(amp(0.9 * 32767))  # back to the value the pulse was made with
    lab.compile("a")
    lab.parse("b", "once")
    lab.compile("b")


def aligned_then(lab, set_back):
    """Two kernels align their trigger waits (the compile writes 11); the caller then sets the wait
    by a value read from a compile, and compiles without alignment."""
    other = [kv.wait_trig()]
    pipeline(lab.kernels["triggered"]([None, None, None, other[0]]))
    lab.parse("t", "triggered")
    lab.compile("t")
    lab.change(lambda lib, lab_: setattr(lib[3], "wait_time", set_back(lib[3], other[0])),
               lambda lib, lab_: setattr(lib[3], "wait_time", 11))
    lab.parsed["t"] = lab.parsed["t"][:2] + (unaligned,)
    unaligned(lab.parsed["t"][0])
    lab.compile("t")
    lab.compile("t")


def on_a_kernels_copy(lab):
    """The caller sets, on the copy a kernel holds, the very value its compile wrote there."""
    pipeline(lab.parse("first", "triggered"))
    k = lab.parse("t", "triggered")
    lab.compile("t")
    copy = k.instruction_list[0]
    assert copy is not lab.lib[3] and copy.wait_time == 11
    lab.change(lambda lib, lab_: setattr(lab_.parsed["t"][0].instruction_list[0], "wait_time",
                                         lab_.parsed["t"][0].instruction_list[0].wait_time) if lab_ else None,
               lambda lib, lab_: setattr(lib[3], "wait_time", 11))
    lab.parsed["t"] = lab.parsed["t"][:2] + (unaligned,)
    unaligned(k)
    lab.compile("t")
    lab.compile("t")


@pytest.mark.parametrize("steps", [
    pytest.param(calibration_loop, id="the calibration loop, a pulse placed twice and by another kernel"),
    pytest.param(calibrated_back, id="an amplitude set back to the made one"),
    pytest.param(lambda lab: aligned_then(lab, lambda t, other: other.wait_time),
                 id="a number another instruction's compile wrote"),
    pytest.param(lambda lab: aligned_then(lab, lambda t, other: int(t.wait_time)), id="int() of the kept value"),
    pytest.param(lambda lab: aligned_then(lab, lambda t, other: t.wait_time), id="the very value the compile wrote"),
    pytest.param(on_a_kernels_copy, id="the very value, on a kernel's copy"),
])
def test_a_change_the_caller_makes_holds_on_every_later_compile(lab, steps):
    steps(lab)


# ---------------------------------------------------------------- a run's writes stay in the run
def pi_amp_rule(order):
    def steps(lab):
        for step in order:
            if step == "A":
                lab.parse("A", "once", with_rule(PiAmp, pi_amp=8000))
            elif step == "A without the rule":
                lab.parse("A", "once")
            elif step == "B":
                lab.parse("B", "twice")
            else:
                lab.compile(step[-1])
    return steps


def settle_rule(lab):
    lab.parse("M", "measure", with_rule(Settle))
    lab.compile("M")
    lab.compile("M")
    for name in ("once", "measure"):
        lab.parse(name, name)
        lab.compile(name)
    lab.parse("M2", "measure", with_rule(Settle))
    lab.compile("M2")


@pytest.mark.parametrize("steps", [
    pytest.param(pi_amp_rule(["A", "B", "compile A", "compile B"]), id="a rule's amplitude, both parsed first"),
    pytest.param(pi_amp_rule(["A", "compile A", "B", "compile B", "compile A"]),
                 id="a rule's amplitude, compiled before the other's parse"),
    pytest.param(pi_amp_rule(["A", "compile A", "A without the rule", "compile A"]),
                 id="a rule's amplitude, parsed again without the rule"),
    pytest.param(pi_amp_rule(["B", "A", "compile A", "compile B"]), id="a rule's amplitude on a kernel's copy"),
    pytest.param(settle_rule, id="a wait a rule lengthened in place"),
])
def test_what_a_run_writes_stays_in_the_run(lab, steps):
    steps(lab)


def test_a_run_of_a_rule_of_ones_own_can_be_read_after_it(lab):
    k = lab.parse("A", "once", with_rule(PiAmp, pi_amp=8000))
    pipeline(k)
    assert lab.lib[1].amp == 8000  # read after the run
    pipeline(lab.parse("B", "once"))
    assert lab.lib[1].amp == 8000  # the other kernel's run leaves the first kernel's instruction alone


# ---------------------------------------------------------------- pulse classes of one's own
class Strict(_ir.IRPlayImm):
    """A pulse class whose __getattr__ raises, not with AttributeError, for a name it lacks."""

    def __getattr__(self, name):
        raise RuntimeError("no attribute " + name)


class Frozen(_ir.IRPlayImm):
    """A pulse class that refuses a new amplitude once frozen."""

    def __setattr__(self, name, value):
        if name == "amp" and self.__dict__.get("frozen"):
            raise RuntimeError("the amplitude is frozen")
        super().__setattr__(name, value)


def test_a_pulse_class_whose_getattr_raises_compiles(lab):
    env = lab.lib[0]
    strict = Strict(1, env, 0.9, 0, 0.0, 0.0)
    lab.lib[1] = strict
    for name in ("twice", "once"):
        assert "plyi" in pipeline(lab.kernels[name](lab.lib))[1]


def test_a_change_a_pulse_class_refuses_is_named_at_its_statement(lab):
    env = lab.lib[0]
    pulse = Frozen(1, env, 0.9, 0, 0.0, 0.0)
    lab.lib[1] = pulse
    pipeline(lab.kernels["once"](lab.lib))
    k = lab.kernels["twice"](lab.lib)  # a copy of the pulse at each place
    k.instruction_list[2].frozen = True
    pulse.amp = 0.5 * 32767
    with pytest.raises(RuntimeError, match="in kernel twice, line 5") as caught:
        pipeline(k)
    assert "the amplitude is frozen" in str(caught.value)
    assert isinstance(caught.value.__context__, RuntimeError)


class Checked(_ir.IRPlayImm):
    """A lab's pulse class that checks a new amplitude, then sets it as the package's class does."""

    def __setattr__(self, name, value):
        if name == "amp" and abs(value) > 32767:
            raise ValueError("amp out of range")
        super().__setattr__(name, value)


class Logged(_ir.IREnvelope):
    """A lab's envelope class that logs each change, then sets it as the package's class does."""

    def __setattr__(self, name, value):
        type(self).log.append(name)
        super().__setattr__(name, value)

    log = []


def own_classes():
    """library() whose envelope and pi pulse are of classes of one's own that call super().__setattr__."""
    lib = library()
    env = Logged(lib[0].envelope)
    return [env, Checked(1, env, 0.9, 0, 0.0, 0.0)] + lib[2:]


def both_compiled(lab):
    lab.parse("k", "twice")  # holds the caller's pulse, then a copy of it
    lab.parse("other", "twice")  # a copy at each place
    lab.compile("k")
    lab.compile("other")


def a_change_on_the_original(lab):
    both_compiled(lab)
    lab.change(amp(0.25 * 32767))
    for _ in range(2):
        lab.compile("k")
        lab.compile("other")


def a_change_on_a_kernels_copy(lab):
    both_compiled(lab)
    other = lab.parsed["other"][0]
    other.instruction_list[2].amp = 0.25 * 32767
    lab.compile("k")
    fresh = library()
    pipeline(lab.kernels["twice"](fresh))
    made = lab.kernels["twice"](fresh)
    made.instruction_list[2].amp = 0.25 * 32767
    assert pipeline(other)[1] == pipeline(made)[1]


def samples_set_as_a_list(lab):
    both_compiled(lab)
    for samples in (np.hanning(80) * 0.5, np.hanning(40) * 0.5, np.hanning(140)):
        lab.change(lambda lib, lab_, samples=samples: setattr(lib[0], "envelope", list(samples)))
        lab.compile("k")
        lab.compile("other")


@pytest.mark.parametrize("steps", [
    pytest.param(a_change_on_the_original, id="the caller's amplitude on the pulse placed twice by two kernels"),
    pytest.param(a_change_on_a_kernels_copy, id="the caller's amplitude on a kernel's copy, the original compiled"),
    pytest.param(samples_set_as_a_list, id="an envelope's samples set as a list, then others"),
])
def test_a_class_of_ones_own_calling_super_setattr_compiles_as_the_packages(kernel_source, steps):
    steps(Lab(kernel_source(SOURCE, kernel=kernel, kv=kv, np=np), own_classes))
    assert Logged.log  # the class's own __setattr__ ran


# ---------------------------------------------------------------- a pulse a stage puts into the list
class Echo:
    """A lab rule: the class's `pulse` played `times` times after each trigger wait."""

    pulse, times = None, 1

    def order_ins(self, ir_list, **kwargs):
        out = []
        for ir in ir_list:
            out.append(ir)
            if isinstance(ir, _ir.IRWaitTrig):
                out += [type(self).pulse] * type(self).times
        return out


class HalveFrame2:
    """A lab rule: halves, in place, the amplitude of every play on frame 2."""

    def order_ins(self, ir_list, **kwargs):
        for ir in ir_list:
            if isinstance(ir, _ir.IRPlayImm) and ir.frame == 2:
                ir.amp = ir.amp / 2
        return ir_list


def echoed(k, echo, times):
    echo_rule = type("Echo", (Echo,), {"pulse": echo, "times": times})
    k.pass_params["rules"] = [echo_rule, HalveFrame2] + k.pass_params["rules"]
    return k


@pytest.mark.parametrize("times", [pytest.param(1, id="placed once"), pytest.param(2, id="placed twice")])
def test_a_pulse_a_stage_puts_into_the_list_is_put_back_like_any_other(kernel_source, times):
    once = kernel_source(SOURCE, kernel=kernel, kv=kv, np=np)["once"]
    lib = library()
    echo = kv.play(2, lib[0], 0.5)  # a module constant the rule places
    k = echoed(once(lib), echo, times)
    made_amp = echo.amp
    for amp in (None, None, None, 0.25 * 32767, None):
        if amp is not None:
            echo.amp = made_amp = amp
        fresh = library()
        fresh_echo = kv.play(2, fresh[0], 0.5)
        fresh_echo.amp = made_amp
        assert pipeline(k)[1] == pipeline(echoed(once(fresh), fresh_echo, times))[1]
        assert echo.amp == fresh_echo.amp  # what the run wrote, read after it
