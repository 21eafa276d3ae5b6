"""Runs of one kernel object on several threads, and a stage that runs its own kernel: each run gives
the program the kernel gives alone, or is refused in words; no run waits forever, and a run that
ends by an exception or a signal leaves the kernel to the next."""
import os
import signal
import sys
import threading
import warnings

import numpy as np
import pytest

from zyvdriver.korwave import _functions as kv
from zyvdriver.korwave import _ir
from zyvdriver.korwave._pipeline import pipeline
from zyvdriver.korwave.kernel import kernel

SOURCE = '''
@kernel
def train(lib: "list"):
    lib[0]
    kv.wait_trig()
    lib[1]
    lib[2]
    lib[1]
    lib[2]
    lib[1]
    kv.wait(2e-8)
'''


@pytest.fixture
def train(kernel_source):
    return kernel_source(SOURCE, kernel=kernel, kv=kv, np=np)["train"]


def library():
    env = kv.envelope(np.hanning(64))
    return [env, kv.play(1, env, 0.9), kv.wait(1e-7)]


class Halve:
    """A lab rule that works in place on what it is given: amplitudes halved, waits doubled."""

    def order_ins(self, ir_list, **kwargs):
        for ir in ir_list:
            if isinstance(ir, _ir.IRPlayImm):
                ir.amp = ir.amp / 2
            elif isinstance(ir, _ir.IRWait):
                ir.width = ir.width * 2
        return ir_list


def with_rules(k, *rules):
    k.pass_params["rules"] = list(rules) + k.pass_params["rules"]
    return k


def alone(train, *rules):
    """The program of the kernel on fresh pulses, compiled by itself."""
    return pipeline(with_rules(train(library()), *rules))[1]


def in_threads(*targets, timeout=60):
    """Runs each target on a thread of its own; what each raised (None where it returned)."""
    raised = [None] * len(targets)

    def run(i):
        try:
            targets[i]()
        except BaseException as e:  # noqa: B036 - reported to the test
            raised[i] = e

    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(len(targets))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    assert not any(t.is_alive() for t in threads), "a run waits forever"
    return raised


@pytest.fixture
def short_switches():
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(before)


def test_one_kernel_compiled_by_two_threads_gives_its_program_alone(train, short_switches):
    lib = library()
    k = with_rules(train(lib), Halve)
    expected = alone(train, Halve)
    programs = []

    def compile_often():
        for _ in range(100):
            programs.append(pipeline(k)[1])

    assert in_threads(compile_often, compile_often) == [None, None]
    assert sum(program != expected for program in programs) == 0
    assert pipeline(with_rules(train(lib), Halve))[1] == expected  # another kernel on the same pulses


class RunsItsOwnKernel:
    """A rule that compiles its own kernel (once per outer run) and keeps the program."""

    programs = []

    def order_ins(self, ir_list, kernel=None, **kwargs):
        if not getattr(kernel, "inside", False):
            kernel.inside = True
            try:
                RunsItsOwnKernel.programs.append(pipeline(kernel)[1])
            except RuntimeError as e:
                RunsItsOwnKernel.programs.append(str(e))
            finally:
                kernel.inside = False
        return ir_list


class FailsInside:
    """A rule that fails in the run a stage makes of its own kernel."""

    def order_ins(self, ir_list, kernel=None, **kwargs):
        if getattr(kernel, "inside", False):
            raise RuntimeError("the inner run fails")
        return ir_list


@pytest.mark.parametrize("rules, inner", [
    ((RunsItsOwnKernel, Halve), None),
    ((Halve, RunsItsOwnKernel), None),
    ((Halve, RunsItsOwnKernel, Halve), None),
    ((Halve, RunsItsOwnKernel, FailsInside, Halve), "the inner run fails"),
], ids=["before the rule", "after the rule", "between two runs of the rule", "the inner run fails"])
def test_a_stage_that_runs_its_own_kernel_leaves_its_run_as_it_was(train, rules, inner):
    RunsItsOwnKernel.programs = []
    expected = alone(train, *[r for r in rules if r not in (RunsItsOwnKernel, FailsInside)])
    k = with_rules(train(library()), *rules)
    for _ in range(2):
        assert pipeline(k)[1] == expected
    assert RunsItsOwnKernel.programs == [inner or expected] * 2


class Blocks:
    """A rule that says it runs and then waits for the test's word."""

    def __init__(self):
        self.entered, self.go = threading.Event(), threading.Event()

    def rule(self):
        blocks = self

        class Waiting:
            def order_ins(self, ir_list, **kwargs):
                if not blocks.go.is_set():
                    blocks.entered.set()
                    assert blocks.go.wait(30)
                return ir_list

        return Waiting


def test_a_run_ended_by_keyboard_interrupt_leaves_the_kernel_to_the_next(train):
    class Interrupted:
        def order_ins(self, ir_list, **kwargs):
            raise KeyboardInterrupt

    k = train(library())
    rules = k.pass_params["rules"]
    with_rules(k, Interrupted)
    assert isinstance(in_threads(lambda: pipeline(k))[0], KeyboardInterrupt)
    k.pass_params["rules"] = rules
    assert in_threads(lambda: pipeline(k)) == [None]
    assert pipeline(k)[1] == alone(train)


@pytest.mark.skipif(not hasattr(signal, "pthread_kill"), reason="signals sent to a thread")
def test_a_signal_ends_the_wait_for_a_kernel_another_thread_compiles(train):
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread")
    blocks = Blocks()
    k = with_rules(train(library()), blocks.rule())
    main = threading.get_ident()

    class Interrupt(Exception):
        pass

    def handler(signum, frame):
        raise Interrupt

    def holder():
        pipeline(k)

    def interrupter():
        assert blocks.entered.wait(30)
        threading.Event().wait(0.2)  # the main thread waits for the kernel by now
        signal.pthread_kill(main, signal.SIGINT)

    before = signal.signal(signal.SIGINT, handler)
    try:
        threads = [threading.Thread(target=f, daemon=True) for f in (holder, interrupter)]
        threads[0].start()
        assert blocks.entered.wait(30)
        threads[1].start()
        with pytest.raises(Interrupt):
            pipeline(k)
    finally:
        signal.signal(signal.SIGINT, before)
        blocks.go.set()
    for t in threads:
        t.join(30)
        assert not t.is_alive()
    assert pipeline(k)[1] == alone(train)


def test_two_kernels_whose_stages_run_each_other_on_two_threads_are_refused_not_left_waiting(train):
    a, b = train(library()), train(library())
    ready = threading.Barrier(2, timeout=30)

    def runs(other):
        class RunsTheOther:
            def order_ins(self, ir_list, **kwargs):
                if not getattr(other, "inside", False):
                    other.inside = True
                    ready.wait()
                    pipeline(other)
                return ir_list
        return RunsTheOther

    with_rules(a, runs(b))
    with_rules(b, runs(a))
    raised = in_threads(lambda: pipeline(a), lambda: pipeline(b))
    refused = [e for e in raised if e is not None]
    assert len(refused) == 1 and isinstance(refused[0], RuntimeError), raised
    assert str(refused[0]).startswith("pipeline() of ") and str(refused[0]).endswith(
        " would wait for another thread's run of that kernel, which waits for a run in progress on this thread: "
        "the two runs would wait for each other forever")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="fork")
def test_a_child_made_by_fork_compiles_a_kernel_another_thread_held(train):
    blocks = Blocks()
    k = with_rules(train(library()), blocks.rule())
    expected = alone(train)
    holder = threading.Thread(target=lambda: pipeline(k), daemon=True)
    holder.start()
    try:
        assert blocks.entered.wait(30)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # fork in a process with threads
            pid = os.fork()
        if pid == 0:  # the child: the holder is not here
            code = 1
            try:
                signal.alarm(30)
                blocks.go.set()
                code = 0 if pipeline(k)[1] == expected else 2
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
    finally:
        blocks.go.set()
        holder.join(30)



# ---------------------------------------------------------------- a pulse two runs share
class Echo:
    """A lab rule: the class's `pulse` (a module constant) played after each trigger wait."""

    pulse = None

    def order_ins(self, ir_list, **kwargs):
        out = []
        for ir in ir_list:
            out.append(ir)
            if isinstance(ir, _ir.IRWaitTrig):
                out.append(type(self).pulse)
        return out


def echoed(k, echo):
    return with_rules(k, type("Echo", (Echo,), {"pulse": echo}), Halve)


def test_two_kernels_a_rule_gives_one_pulse_compiled_by_two_threads_give_their_programs_alone(
        kernel_source, short_switches):
    names = kernel_source(SOURCE + '''
@kernel
def short(lib: "list"):
    lib[0]
    kv.wait_trig()
    lib[1]
    lib[2]
    kv.wait(2e-8)
''', kernel=kernel, kv=kv, np=np)

    def alone(name):
        fresh = library()
        return pipeline(echoed(names[name](fresh), kv.play(2, fresh[0], 0.5)))[1]

    lib = library()
    echo = kv.play(2, lib[0], 0.5)  # placed by the rule in both kernels, halved in place by the other
    kernels = {name: echoed(names[name](lib), echo) for name in ("train", "short")}
    expected = {name: alone(name) for name in kernels}
    programs = {name: [pipeline(k)[1]] for name, k in kernels.items()}  # the second places a copy of lib[0]

    together = threading.Barrier(2, timeout=30)

    def compile_often(name):
        def run():
            together.wait()
            for _ in range(200):
                programs[name].append(pipeline(kernels[name])[1])
        return run

    assert in_threads(compile_often("train"), compile_often("short")) == [None, None]
    for name in kernels:
        assert len(programs[name]) == 201
        wrong = sum(program != expected[name] for program in programs[name])
        assert wrong == 0, (name, wrong)
    assert echo.amp == round(kv.play(2, lib[0], 0.5).amp / 2)  # what the last run wrote, read after it


class RunsAKernel:
    """A rule that compiles the class's kernel (its own where None) once per outer run, keeping the program."""

    kernel, programs = None, []

    def order_ins(self, ir_list, kernel=None, **kwargs):
        inner = type(self).kernel or kernel
        if not getattr(inner, "inside", False):
            inner.inside = True
            try:
                RunsAKernel.programs.append(pipeline(inner)[1])
            finally:
                inner.inside = False
        return ir_list


@pytest.mark.parametrize("inner", ["its own kernel", "another kernel the rule gives the pulse"])
def test_a_run_inside_a_run_on_its_thread_leaves_a_pulse_a_rule_gives_both_as_it_was(train, inner):
    lib = library()
    echo = kv.wait(3e-8)  # doubled in place by the rule after the one that places it
    k = echoed(train(lib), echo)
    other = echoed(train(library()), echo) if inner == "another kernel the rule gives the pulse" else None
    k.pass_params["rules"].insert(2, type("Runs", (RunsAKernel,), {"kernel": other}))  # after the doubling
    RunsAKernel.programs = []
    expected = pipeline(echoed(train(library()), kv.wait(3e-8)))[1]
    for _ in range(2):
        assert pipeline(k)[1] == expected
    assert RunsAKernel.programs == [expected] * 2


class Paused:
    """An optimiser that says it runs and waits for the test's word: the amplitudes are rounded by then."""

    entered, go = threading.Event(), threading.Event()

    def optimize_ir(self, ir_list):
        type(self).entered.set()
        assert type(self).go.wait(30)
        return ir_list


def test_a_field_set_on_another_thread_while_a_compile_places_the_pulse_waits_for_its_end(train):
    lib = library()
    k = train(lib)
    k.pass_params["optimizers"] = list(k.pass_params["optimizers"]) + [Paused]
    Paused.entered.clear()
    Paused.go.clear()
    expected = alone(train)
    made = lib[1].amp
    compiled, setting = [], []

    def compile_it():
        compiled.append(pipeline(k)[1])

    def set_it():
        lib[1].amp = made  # the very value it held before the compile
        setting.append((compiled != [], lib[1].amp, pipeline(k)[1]))  # set once the compile ended

    compiler = threading.Thread(target=compile_it, daemon=True)
    compiler.start()
    try:
        assert Paused.entered.wait(30)
        assert lib[1].amp == round(made)  # the compile's own value, while it is in progress
        setter = threading.Thread(target=set_it, daemon=True)
        setter.start()
        setter.join(0.2)
        assert setter.is_alive()  # waits for the compile's end
    finally:
        Paused.go.set()
    for t in (compiler, setter):
        t.join(30)
        assert not t.is_alive()
    assert compiled == [expected] and setting == [(True, made, expected)]


# ---------------------------------------------------------------- a signal's handler while a thread waits
PRELUDE = '''
import linecache, os, signal, sys, threading, faulthandler
import numpy as np
from zyvdriver.korwave import _functions as kv
from zyvdriver.korwave._pipeline import pipeline
from zyvdriver.korwave.kernel import kernel
faulthandler.dump_traceback_later(60, exit=True)  # a wait that never ends fails the child
SOURCE = %r
linecache.cache["<train>"] = (len(SOURCE), None, SOURCE.splitlines(True), "<train>")
names = {"kernel": kernel, "kv": kv, "np": np, "__name__": "train"}
exec(compile(SOURCE, "<train>", "exec"), names)
train = names["train"]

def library():
    env = kv.envelope(np.hanning(64))
    return [env, kv.play(1, env, 0.9), kv.wait(1e-7)]

def with_rule(k, rule):
    k.pass_params["rules"] = [rule] + k.pass_params["rules"]
    return k

expected = pipeline(train(library()))[1]
main = threading.get_ident()

def signal_main_once(ready):
    def send():
        assert ready.wait(30)
        threading.Event().wait(0.2)  # the main thread waits for the kernel's turn by now
        signal.pthread_kill(main, signal.SIGUSR1)
    threading.Thread(target=send, daemon=True).start()
''' % SOURCE

# The main thread waits for a kernel another thread compiles; the handler forks, and the child
# runs on from the main thread's wait, where no thread holds the turn.
FORKS = '''
import warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork in a process with threads
parent, entered, go, children = os.getpid(), threading.Event(), threading.Event(), []

class Holds:
    def order_ins(self, ir_list, **kwargs):
        if os.getpid() == parent and not go.is_set():
            entered.set()
            assert go.wait(30)
        return ir_list

def handler(signum, frame):
    pid = os.fork()
    if pid:
        children.append(pid)
        go.set()

signal.signal(signal.SIGUSR1, handler)
k = with_rule(train(library()), Holds)
holder = threading.Thread(target=lambda: pipeline(k), daemon=True)
holder.start()
assert entered.wait(30)
signal_main_once(entered)
try:
    program = pipeline(k)[1]
except BaseException as e:
    program = repr(e)
if os.getpid() != parent:
    os._exit(0 if program == expected else 3)
holder.join(30)
_, status = os.waitpid(children[0], 0)
print("child", os.waitstatus_to_exitcode(status), "parent", program == expected)
'''

# A stage of a's on the main thread compiles b, which another thread holds while its stage waits
# for the handler to have compiled c, then compiles a: the two runs would wait for each other.
COMPILES = '''
handled, b_entered, raised = threading.Event(), threading.Event(), []

def compiles(other, first=None):
    class Compiles:
        def order_ins(self, ir_list, **kwargs):
            if not getattr(other, "inside", False):
                other.inside = True
                if first:
                    first.set()
                    assert handled.wait(30)
                pipeline(other)
            return ir_list
    return Compiles

a, b, c = train(library()), train(library()), train(library())
with_rule(a, compiles(b))
with_rule(b, compiles(a, first=b_entered))

def handler(signum, frame):
    pipeline(c)
    handled.set()

def run_b():
    try:
        pipeline(b)
    except RuntimeError as e:
        raised.append(str(e))

signal.signal(signal.SIGUSR1, handler)
other = threading.Thread(target=run_b, daemon=True)
other.start()
assert b_entered.wait(30)
signal_main_once(b_entered)
try:
    program = pipeline(a)[1]
except RuntimeError as e:
    program = None
    raised.append(str(e))
other.join(30)
print("refused", len(raised), all(r.endswith("the two runs would wait for each other forever") for r in raised))
'''


@pytest.mark.skipif(not hasattr(signal, "pthread_kill") or not hasattr(os, "fork"), reason="signals, fork")
@pytest.mark.parametrize("body, out", [
    pytest.param(FORKS, "child 0 parent True", id="forks"),
    pytest.param(COMPILES, "refused 1 True", id="compiles another kernel"),
])
def test_a_signals_handler_while_the_main_thread_waits_for_a_kernels_turn(run_children, body, out):
    [(status, stdout, stderr)] = run_children(PRELUDE, {"case": (body, out)}).values()
    assert (status, stdout.strip()) == (0, out), stderr
