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

