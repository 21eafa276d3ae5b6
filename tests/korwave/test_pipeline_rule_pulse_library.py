"""A pulse that a rule of one's own puts into several kernels made on one library plays each kernel's
own envelope: every compile gives the program of the same kernel made afresh on its own library,
whatever kernels compiled before it, around it (a stage, a signal's handler) or beside it (another
thread). A play on an envelope the kernel places in no form, and a pulse missing a field, are refused
in words that name them."""
import signal
import threading
import types

import numpy as np
import pytest

from zyvdriver.korwave import _functions as kv
from zyvdriver.korwave import _ir
from zyvdriver.korwave._errors import PlayError
from zyvdriver.korwave._pipeline import pipeline
from zyvdriver.korwave._rules import PlayDDRRule
from zyvdriver.korwave._translate import PlayDDRTranslator
from zyvdriver.korwave.kernel import kernel

SOURCE = '''
@kernel
def ka(lib: "list"):
    lib[0]
    kv.wait_trig()
    lib[1]
    kv.wait(2e-8)

@kernel
def kb(lib: "list", other: "list"):
    other[0]
    lib[0]
    kv.wait_trig()
    other[1]
    lib[1]
    kv.wait(2e-8)

@kernel
def da(waves: "list"):
    waves[0]
    waves[1]
    kv.wait_trig()
    kv.wait(2e-6)

@kernel
def db(waves: "list"):
    waves[1]
    waves[0]
    kv.wait_trig()
    kv.wait(2e-6)

@kernel
def kc(other: "list"):
    other[0]
    kv.wait_trig()
    other[1]
    kv.wait(2e-8)
'''


@pytest.fixture(scope="module")
def kernels():
    import linecache
    filename = "<rule-pulse-library>"
    linecache.cache[filename] = (len(SOURCE), None, SOURCE.splitlines(True), filename)
    names = {"__name__": "rule_pulse_library", "kernel": kernel, "kv": kv}
    exec(compile(SOURCE, filename, "exec"), names)
    return types.SimpleNamespace(**{n: names[n] for n in ("ka", "kb", "kc", "da", "db")})


def library():
    env, other = kv.envelope(np.hanning(64)), kv.envelope(np.ones(96) * 0.3)
    return types.SimpleNamespace(env=env, x90=kv.play(1, env, 0.9), other=other, y90=kv.play(1, other, 0.5),
                                 tone=kv.play(2, env, 0.5))


def adds(pulse, around=None):
    """A lab rule: `pulse` played after each trigger wait; `around(kernel)` runs inside it first."""

    class AddTone:
        def order_ins(self, ir_list, kernel=None, **kwargs):
            if around is not None:
                around(kernel)
            out = []
            for ir in ir_list:
                out.append(ir)
                if isinstance(ir, _ir.IRWaitTrig):
                    out.append(pulse)
            return out

    return AddTone


def with_rule(k, rule):
    k.pass_params["rules"].insert(0, rule)
    return k


def made(kernels, lib, name):
    args = {"ka": ([lib.env, lib.x90],), "kb": ([lib.env, lib.x90], [lib.other, lib.y90]),
            "kc": ([lib.other, lib.y90],)}[name]
    return getattr(kernels, name)(*args)


def compiled(k):
    envelope, program = pipeline(k)
    return np.asarray(envelope).tolist(), program


def alone(kernels, name):
    """What the kernel gives made afresh on a library of its own, compiled by itself."""
    lib = library()
    return compiled(with_rule(made(kernels, lib, name), adds(lib.tone)))


def a_then_b(kernels, a, b):
    return compiled(a), compiled(b)


def b_then_a(kernels, a, b):
    got_b = compiled(b)
    return compiled(a), got_b


def adds_nothing_but(action):
    class Runs:
        def order_ins(self, ir_list, **kwargs):
            action()
            return ir_list

    return Runs


def b_from_a_stage(kernels, a, b):
    inner = []
    a.pass_params["rules"].insert(0, adds_nothing_but(lambda: inner or inner.append(compiled(b))))
    return compiled(a), inner[0]


def b_from_a_signal_handler(kernels, a, b):
    inner = []
    before = signal.signal(signal.SIGUSR1, lambda *_: inner or inner.append(compiled(b)))
    a.pass_params["rules"].insert(0, adds_nothing_but(lambda: signal.raise_signal(signal.SIGUSR1)))
    try:
        got_a = compiled(a)
    finally:
        signal.signal(signal.SIGUSR1, before)
        del a.pass_params["rules"][0]
    return got_a, inner[0]


def b_on_a_worker_a_stage_joins(kernels, a, b):
    inner = []

    def on_worker():
        if inner:
            return
        worker = threading.Thread(target=lambda: inner.append(compiled(b)), daemon=True)
        worker.start()
        worker.join(30)
        assert not worker.is_alive(), "b's compile waits for a's run, which waits for b"

    a.pass_params["rules"].insert(0, adds_nothing_but(on_worker))
    return compiled(a), inner[0]


def both_from_a_barrier(kernels, a, b):
    together, got, raised = threading.Barrier(2, timeout=30), {}, []

    def run(name, k):
        try:
            together.wait()
            got[name] = compiled(k)
        except BaseException as e:  # noqa: B036 - reported to the test
            raised.append(e)

    threads = [threading.Thread(target=run, args=item, daemon=True) for item in (("a", a), ("b", b))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not raised and not any(t.is_alive() for t in threads), raised
    return got["a"], got["b"]


ORDERS = {
    "a then b": a_then_b,
    "b then a": b_then_a,
    "b from a stage of a's": b_from_a_stage,
    "b from a signal's handler in a's run": b_from_a_signal_handler,
    "b on a worker that a's stage joins": b_on_a_worker_a_stage_joins,
    "both at once on two threads": both_from_a_barrier,
}


@pytest.mark.parametrize("order", ORDERS)
def test_each_kernel_plays_its_own_envelope_whatever_compiles_around_it(kernels, order):
    expected = alone(kernels, "ka"), alone(kernels, "kb")
    assert expected[0][1] != expected[1][1] and "plyi 2 3 2 16384" in expected[1][1]  # the places differ
    rounds = 10 if order == "both at once on two threads" else 2
    for _ in range(rounds):
        lib = library()
        a = with_rule(made(kernels, lib, "ka"), adds(lib.tone))  # made first: holds the library's own objects
        b = with_rule(made(kernels, lib, "kb"), adds(lib.tone))  # places OTHER first, then its copy of ENV
        assert ORDERS[order](kernels, a, b) == expected
        assert (compiled(b), compiled(a)) == expected[::-1]  # and again, either way round
    assert lib.tone.envelope is lib.env and lib.x90.envelope is lib.env  # the caller's objects as made


def test_a_pulse_both_kernels_share_is_written_by_the_kernel_that_holds_its_envelope(kernels):
    lib = library()
    a = with_rule(made(kernels, lib, "ka"), adds(lib.tone))
    b = with_rule(made(kernels, lib, "kb"), adds(lib.tone))
    before = [dict(vars(x)) for x in (lib.env, lib.tone)]
    compiled(b)
    assert [dict(vars(x)) for x in (lib.env, lib.tone)] == before  # b's run wrote on its own copies only
    compiled(a)
    assert lib.tone.amp == 16384  # a's run writes on the caller's pulse itself, read after it
    assert lib.tone.kernel is None  # still placed by no kernel: the first to place it holds it


class OwnCopy(_ir.IRPlayImm):
    """A pulse class whose __copy__ is its own, not the package's."""

    def __copy__(self):
        new = object.__new__(type(self))
        new.__dict__.update(self.__dict__)
        return new


def test_a_pulse_of_a_class_with_its_own_copy_plays_the_kernels_own_envelope_through_later_stages(kernels):
    def prepared(lib, name):
        k = with_rule(made(kernels, lib, name), adds_nothing_but(lambda: None))  # a stage of one's own after
        return with_rule(k, adds(lib.tone))

    def own_library():
        lib = library()
        lib.tone = OwnCopy(2, lib.env, 0.5, 0, 0, 0)
        return lib

    expected = compiled(prepared(own_library(), "kb"))
    lib = own_library()
    a, b = prepared(lib, "ka"), prepared(lib, "kb")
    compiled(a)
    assert compiled(b) == expected


class PausedRule:
    """Holds a's run until the test's word, so that b's compile meets the tone while a holds it."""

    entered, go = threading.Event(), threading.Event()

    def order_ins(self, ir_list, **kwargs):
        type(self).entered.set()
        assert type(self).go.wait(30)
        return ir_list


def puts_in(before, after):
    """A lab rule: `before` put in ahead of each trigger wait, `after` behind it."""

    class PutsIn:
        def order_ins(self, ir_list, **kwargs):
            out = []
            for ir in ir_list:
                if isinstance(ir, _ir.IRWaitTrig):
                    out += before + [ir] + after
                else:
                    out.append(ir)
            return out

    return PutsIn


def a_wait():
    return [], [kv.wait(3e-8)]


def an_envelope_and_its_play():
    env = kv.envelope(np.hanning(64))
    return [env], [kv.play(2, env, 0.5)]


@pytest.mark.parametrize("pulses", [a_wait, an_envelope_and_its_play])
def test_pulses_a_rule_puts_in_that_another_run_holds_are_not_waited_for(kernels, pulses):
    """The run that meets them while another thread's run holds them compiles copies of its own, as
    the caller left them, a play referring to the copy of the envelope put in with it, and waits for
    nothing."""
    lib = library()
    shared = pulses()
    a = with_rule(made(kernels, lib, "ka"), puts_in(*shared))
    a.pass_params["rules"].insert(2, PausedRule)  # after the envelopes took their places in a's memory
    c = with_rule(made(kernels, lib, "kc"), puts_in(*shared))  # places OTHER, three blocks, first
    expected = compiled(with_rule(made(kernels, library(), "kc"), puts_in(*pulses())))
    PausedRule.entered.clear()
    PausedRule.go.clear()
    holder = threading.Thread(target=lambda: compiled(a), daemon=True)
    holder.start()
    try:
        assert PausedRule.entered.wait(30)
        got = []
        other = threading.Thread(target=lambda: got.append(compiled(c)), daemon=True)
        other.start()
        other.join(30)
        assert got == [expected]
    finally:
        PausedRule.go.set()
        holder.join(30)


# ---------------------------------------------------------------- refusals and their neighbours
def test_a_play_on_an_envelope_the_kernel_places_in_no_form_is_refused_naming_it_and_its_stage(kernels):
    lib = library()
    c = with_rule(made(kernels, lib, "kc"), adds(lib.tone))
    words = ("in kernel kc, the play <IRPlayImm: %s>: " % lib.tone.tag, "that adds.<locals>.AddTone.order_ins() put into the list:\n"
             "[error 0x1000]-PlayError The play-wave length is less than 2; the play's envelope is not placed in "
             "this kernel (a copy, an unpickled one too, is another envelope): declare that envelope in the kernel "
             "(e: kv.Envelope = ...)")
    for compiled_before in (False, True):  # never placed, or placed by another kernel's compile
        if compiled_before:
            compiled(with_rule(made(kernels, lib, "ka"), adds(lib.tone)))
        with pytest.raises(PlayError) as refused:
            pipeline(c)
        assert str(refused.value).startswith(words[0]) and str(refused.value).endswith(words[1])


def test_a_play_a_later_rule_takes_out_again_is_not_refused(kernels):
    lib = library()

    class TakesOut:
        def order_ins(self, ir_list, **kwargs):
            return [ir for ir in ir_list if ir is not lib.tone]

    c = with_rule(with_rule(made(kernels, lib, "kc"), TakesOut), adds(lib.tone))
    fresh = library()
    assert compiled(c) == compiled(made(kernels, fresh, "kc"))


def test_an_envelope_a_later_rule_puts_in_lets_the_play_through(kernels):
    lib = library()
    env = kv.envelope(np.hanning(64))
    tone = kv.play(2, env, 0.5)

    class AddsEnvelope:
        def order_ins(self, ir_list, **kwargs):
            return [env] + list(ir_list)

    c = with_rule(with_rule(made(kernels, lib, "kc"), AddsEnvelope), adds(tone))  # the tone's rule runs first
    plays = [line.split("#")[0].strip() for line in compiled(c)[1].splitlines() if line.startswith("plyi")]
    assert plays == ["plyi 2 0 2 16384 0 0 0", "plyi 1 2 3 16384 0 0 0"]  # the new envelope first in memory


def external(k, play):
    with_rule(k, adds(play))
    k.pass_params["rules"].insert(len(k.pass_params["rules"]) - 1, PlayDDRRule)  # before the closing jump
    k.pass_params["translate"] = PlayDDRTranslator
    names, program = pipeline(k)
    return names, [line.split("#")[0].strip() for line in program.splitlines() if line.startswith("plyiddr")]


@pytest.mark.parametrize("b_first", [False, True], ids=["a then b", "b then a"])
def test_an_external_memory_play_a_rule_puts_in_reads_its_kernels_own_waveform(kernels, b_first):
    def waves():
        ramp = kv.arb_wave("ramp", np.linspace(0.0, 1.0, 6400))
        return [ramp, kv.arb_wave("sine", np.sin(np.linspace(0.0, 20.0, 3200))), kv.play_ddr(ramp)]

    expected = {name: external(getattr(kernels, name)(w[:2]), w[2]) for name, w in (("da", waves()), ("db", waves()))}
    assert expected["db"] == (["sine", "ramp"], ["plyiddr 6400, 12800, 1, 0, 1, 0, 0"])  # after the sine
    lib = waves()
    a, b = kernels.da(lib[:2]), kernels.db(lib[:2])  # b holds copies of the waveforms
    got = {"db": external(b, lib[2])} if b_first else {}
    got["da"] = external(a, lib[2])
    got.setdefault("db", external(b, lib[2]))
    assert got == expected


@pytest.mark.parametrize("how", ["a field deleted from a library's pulse", "a class whose __getstate__ keeps nothing"])
def test_a_pulse_missing_a_field_is_refused_naming_the_field_and_the_line_that_placed_it(kernels, how):
    lib = library()
    if how == "a field deleted from a library's pulse":
        del lib.x90.phase
        field = "phase"
        play = lib.x90
    else:
        class Keeps(_ir.IRPlayImm):
            def __getstate__(self):
                return None

        play = Keeps(1, lib.env, 0.9, 0, 0, 0)
        kernels.ka([lib.env, play])  # placed first here: the next kernel places a copy, which keeps nothing
        field = "envelope"
    k = kernels.ka([lib.env, play])
    with pytest.raises(AttributeError) as refused:
        pipeline(k)
    assert str(refused.value) == ('in kernel ka, line 5, "lib[1]":\n'
                                  "the %s placed here has no field %r: set it, or make the instruction anew"
                                  % (type(play).__name__, field))


def test_a_pulse_a_rule_puts_in_missing_a_field_is_refused_naming_the_field_and_the_stage(kernels):
    lib = library()
    del lib.tone.phase
    c = with_rule(made(kernels, lib, "ka"), adds(lib.tone))
    with pytest.raises(AttributeError) as refused:
        pipeline(c)
    assert str(refused.value) == ("in kernel ka, the IRPlayImm that adds.<locals>.AddTone.order_ins() put into "
                                  "the list has no field 'phase': set it, or make the instruction anew")


def test_a_stage_that_reads_an_attribute_no_instruction_has_keeps_its_own_error(kernels):
    class Looks:
        def order_ins(self, ir_list, **kwargs):
            return [ir for ir in ir_list if not ir.calibrated]

    with pytest.raises(AttributeError, match="^'IREnvelope' object has no attribute 'calibrated'$"):
        pipeline(with_rule(made(kernels, library(), "kc"), Looks))
