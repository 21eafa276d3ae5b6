"""InstructionQ: state, command methods, variables and the envelope shape generators."""
import math
import types

import numpy as np
import pytest

from zyvdriver.compiler import kor_wave as kw

from kw_support import TAG, names


@pytest.fixture
def q():
    return kw.InstructionQ()


@pytest.fixture
def ch():
    return kw.InsChannel([1e8], [np.ones(16)])


# ---------------------------------------------------------------- state
def test_new_queue(q):
    assert q.i_set == [] and q.f_set == {} and q.e_set == {} and q.symbol_set == {}
    assert q.length == 0 and q.symbol_idx == -1 and q.is_first_trig is True and q.last_ins is None
    assert list(vars(q)) == ["i_set", "f_set", "e_set", "symbol_set", "symbol_idx", "is_first_trig", "last_ins"]


def test_plain_queue_refuses_frames_and_envelopes(q):
    assert kw.InstructionQ([], []).length == 0
    with pytest.raises(RuntimeError, match="^Cannot create a new frame in the branch$"):
        kw.InstructionQ([1e6])
    with pytest.raises(RuntimeError, match="^Cannot create a new envelope in the branch$"):
        kw.InstructionQ(None, [np.ones(4)])
    with pytest.raises(RuntimeError, match="frame"):
        q.ins_frame(1e6, 0)
    with pytest.raises(RuntimeError, match="envelope"):
        q.ins_envelope(np.ones(4), idx=0)
    assert q.f_set == {} and q.e_set == {}


def test_context_manager(q):
    with q as bound:
        assert bound is q
    with pytest.raises(KeyError):
        with q:
            raise KeyError("passes")


def test_length_counts_a_block_as_one(ch):
    with ch.ins_loop(2) as lp:
        lp.wait()
        lp.wait()
    ch.wait()
    assert ch.length == 2


# ---------------------------------------------------------------- end and waits
def test_end_on_a_new_queue(q):
    e = q.end()
    assert names(q.i_set) == ["QInsWait", "QInsEnd"] and q.i_set[-1] is e and q.last_ins is e
    with pytest.raises(RuntimeError, match="^The queue has ended: end cannot be added"):
        q.end()  # an ended queue takes nothing more
    assert names(q.i_set) == ["QInsWait", "QInsEnd"]


def test_wait_then_end(q):
    q.wait()
    q.end()
    assert names(q.i_set) == ["QInsWait", "QInsEnd"]


def test_end_after_a_block_adds_a_wait(ch):
    ch.ins_loop(1)
    ch.end()
    assert names(ch.i_set) == ["InsLoop", "QInsWait", "QInsEnd"]


def test_wait_for_trigger(q):
    q.wait_for_trigger()
    q.wait_for_trigger()
    assert names(q.i_set) == ["QInsWaitTrig"] * 2
    q.is_first_trig = 0
    t = q.wait_for_trigger()
    assert names(q.i_set[2:]) == ["QInsWait", "QInsWaitTrig"] and q.i_set[-1] is t
    assert q.is_first_trig == 0
    q.clear()
    assert q.is_first_trig is True


def test_wait_clear_end(q):
    q.wait()
    items = q.i_set
    q.clear()
    q.end()
    assert names(q.i_set) == ["QInsEnd"] and q.i_set is items


# ---------------------------------------------------------------- variables
def test_variable_registers(q):
    a = q.ins_variable("a", 5)
    b = q.ins_add("a", 2)
    c = q.ins_variable("b", -1)
    assert [(m.reg, m.value, m.type) for m in (a, b, c)] == [(0, 5, "="), (0, 2, "+"), (1, -1, "=")]
    assert all(type(m) is kw.QInsMov for m in (a, b, c))
    assert q.symbol_set == {"a": 0, "b": 1} and q.symbol_idx == 1


def test_seventeenth_variable_is_refused(q):
    for i in range(16):
        assert q.ins_variable(f"v{i}", i).reg == i
    with pytest.raises(RuntimeError, match="^Up to 16 variables can be configured$"):
        q.ins_variable("v16", 0)
    assert q.length == 16 and q.symbol_idx == 16 and "v16" not in q.symbol_set
    assert q.ins_add("v3", 1).reg == 3
    with pytest.raises(RuntimeError, match="^Up to 16 variables can be configured$"):
        q.ins_variable("v17", 0)
    assert q.symbol_idx == 17 and q.length == 17


def test_clear_restarts_registers_and_keeps_frames(ch):
    ch.ins_variable("a", 1)
    ch.ins_variable("b", 1)
    frames, envelopes = dict(ch.f_set), dict(ch.e_set)
    ch.clear()
    assert ch.ins_variable("b", 1).reg == 0
    assert ch.f_set == frames and ch.e_set == envelopes


@pytest.mark.parametrize(
    "reg, value, word",
    [("a", True, "value"), ("a", 1.0, "value"), ("a", np.int64(1), "value"), (1, 1, "reg"),
     (type("S", (str,), {})("a"), 1, "reg")],
)
@pytest.mark.parametrize("op", ["ins_variable", "ins_add"])
def test_variable_argument_types(q, op, reg, value, word):
    with pytest.raises(TypeError, match=word):
        getattr(q, op)(reg, value)
    assert q.i_set == [] and q.symbol_set == {} and q.symbol_idx == -1


# ---------------------------------------------------------------- commands
def test_command_fields(ch):
    f, e = ch.f_set[0], ch.e_set[0]
    r = ch.ins_reset_frame("Single", f)
    assert (type(r), r.type, r.frame) == (kw.QInsResetF, "Single", f.tag)
    p = ch.inc_phase(f, 0.5)
    assert (type(p), p.phase, p.frame) == (kw.QInsIncPhase, 0.5, f.tag)
    w = ch.play_wave(f * e)
    assert (w.frame, w.envelop, w.amp, w.attach_freq, w.attach_phase) == (f.tag, e.tag, 1, 0, 0)
    w = ch.play_wave(e * f, 0.5, freq=1e6, phase=1.5)
    assert (w.amp, w.attach_freq, w.attach_phase) == (0.5, 1e6, 1.5)
    z = ch.play_zero(1e-6)
    assert (type(z), z.width) == (kw.QInsPlayZero, 1e-6)
    c = ch.capture(2e-6)
    assert (type(c), c.width, c.probe_delay) == (kw.QInsCapture, 2e-6, 0)
    assert ch.capture(1e-6, 4e-9).probe_delay == 4e-9


def test_each_command_is_appended_itself_with_its_own_tag(ch):
    f, e = ch.f_set[0], ch.e_set[0]
    made = [
        ch.wait_for_trigger(), ch.ins_variable("x", 1), ch.ins_add("x", 1), ch.ins_reset_frame("all", f),
        ch.inc_phase(f, 1.0), ch.play_wave(f * e), ch.play_zero(4e-9), ch.wait(), ch.capture(1e-7), ch.end(),
    ]
    assert made[-1] is ch.i_set[-1] and all(any(m is x for x in ch.i_set) for m in made)
    tags = [x.tag for x in ch.i_set]
    assert all(TAG.match(t) for t in tags) and len(set(tags)) == len(tags)


@pytest.mark.parametrize("wave", ["frame", "envelope", 3])
def test_play_wave_needs_a_signal(ch, wave):
    arg = {"frame": ch.f_set[0], "envelope": ch.e_set[0]}.get(wave, wave)
    with pytest.raises(RuntimeError) as err:
        ch.play_wave(arg)
    assert str(err.value) == f"The parameter wave should be Signal, not {type(arg)}"
    assert ch.i_set == []


def test_incomplete_signal_appends_nothing(ch):
    with pytest.raises(AttributeError):
        ch.play_wave(kw.Signal(ch, {}))
    with pytest.raises(AttributeError):
        ch.inc_phase(object(), 1.0)
    assert ch.i_set == [] and ch.last_ins is None


def test_argument_errors():
    q = kw.InstructionQ()
    with pytest.raises(TypeError, match=r"play_zero\(\) missing 1 required positional argument: 'width'"):
        q.play_zero()
    with pytest.raises(TypeError, match="unexpected keyword argument 'size'"):
        q.capture(1e-6, size=1)
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        q.wait(1)


# ---------------------------------------------------------------- overrides
def test_overrides_are_called():
    seen = []

    class Traced(kw.InsChannel):
        def _append_ins(self, cmd):
            seen.append(type(cmd).__name__)
            super()._append_ins(cmd)

        def wait(self):
            seen.append("wait()")
            return super().wait()

        def _map_var(self, var):
            return 7

        @property
        def generate_tag(self):
            return "fixedtag00"

    t = Traced()
    t.end()
    assert seen == ["wait()", "QInsWait", "QInsEnd"]
    t.clear()
    assert t.ins_variable("a", 1).reg == 7
    assert t.i_set[0].tag == "fixedtag00"


# ---------------------------------------------------------------- envelope shapes
def test_gaussian_without_the_library(ch):
    e = ch.evlp_gaussian(100e-9)
    assert ch.e_set[1] is e
    s = e.content
    assert s.dtype == np.float64 and s.shape == (801,)
    assert s[400] == 1.0 and math.isclose(s[0], 0.0625) and math.isclose(s[-1], 0.0625)
    width = 100e-9
    t = np.linspace(-width / 2, width / 2, 801)
    assert np.array_equal(s, np.exp(-(t / (width / (4 * np.sqrt(np.log(2))))) ** 2))
    assert ch.evlp_gaussian(20e-9).content.shape == (161,)
    assert ch.evlp_gaussian(20e-9, 4e9).content.shape == (81,)
    assert ch.evlp_gaussian(20e-9, srate=4e9).content.shape == (81,)


def test_gaussian_count_rounds_half_to_even(ch):
    assert ch.evlp_gaussian(1.5, 1).content.shape == (2,)
    assert ch.evlp_gaussian(2.5, 1).content.shape == (4,)


@pytest.mark.parametrize("shape", ["evlp_cospulse", "evlp_square"])
def test_library_shapes_need_the_library(ch, shape):
    with pytest.raises(RuntimeError) as err:
        getattr(ch, shape)(20e-9)
    assert str(err.value) == (
        'This interface depends on the waveforms library, which can be installed using the '
        '"pip install waveforms" command'
    )
    assert sorted(ch.e_set) == [0] and ch.ins_envelope(np.ones(2)) is ch.e_set[1]


class FakeShape:
    def __init__(self, name, width):
        self.name, self.width, self.shift = name, width, None
        self.start = self.stop = None

    def __rshift__(self, t):
        out = FakeShape(self.name, self.width)
        out.shift = t
        return out


@pytest.fixture
def fake_library(monkeypatch):
    lib = types.SimpleNamespace(
        gaussian=lambda w: FakeShape("gaussian", w),
        cosPulse=lambda w: FakeShape("cosPulse", w),
        square=lambda w: FakeShape("square", w),
    )
    monkeypatch.setattr(kw, "HAS_WAVEFORM", True, raising=False)
    monkeypatch.setattr(kw, "wf", lib, raising=False)
    return lib


@pytest.mark.parametrize(
    "method, args, name",
    [("evlp_gaussian", (40e-9, 1.0), "gaussian"), ("evlp_cospulse", (40e-9,), "cosPulse"),
     ("evlp_square", (40e-9,), "square")],
)
def test_library_shapes(ch, fake_library, method, args, name):
    e = getattr(ch, method)(*args)
    shape = e.content
    assert ch.e_set[1] is e and isinstance(shape, FakeShape)
    assert (shape.name, shape.width, shape.shift) == (name, 40e-9, 20e-9)
    assert shape.start == 0 and type(shape.start) is int and shape.stop == 40e-9


@pytest.mark.parametrize("method", ["evlp_gaussian", "evlp_cospulse", "evlp_square"])
def test_plain_queue_refuses_shapes_with_the_library(fake_library, method):
    with pytest.raises(RuntimeError, match="^Cannot create a new envelope in the branch$"):
        getattr(kw.InstructionQ(), method)(1e-8)


def test_plain_queue_refuses_the_sampled_gaussian():
    with pytest.raises(RuntimeError, match="envelope"):
        kw.InstructionQ().evlp_gaussian(1e-8)


# ---------------------------------------------------------------- with the library at import
def test_flag_follows_the_library_at_import(run_python):
    assert run_python("from zyvdriver.compiler import kor_wave as k; print(k.HAS_WAVEFORM, hasattr(k, 'wf'))") == (
        "False False\n"
    )
    out = run_python(
        """
        import waveforms
        from zyvdriver.compiler import kor_wave as k
        print(k.HAS_WAVEFORM, k.wf is waveforms)
        """,
        waveforms=True,
    )
    assert out == "True True\n"


def test_library_shapes_reach_the_assembler(run_python):
    out = run_python(
        """
        import numpy as np
        from zyvdriver.compiler import kor_wave as k, qcmd_asm
        ch = k.InsChannel([1e8])
        e = ch.evlp_square(8e-9)
        g = ch.evlp_gaussian(8e-9, srate=1.0)
        w = e.content
        print(type(w).__name__, w.start, w.stop, g.content.start, g.content.stop)
        ch.play_wave(ch.f_set[0] * e)
        asm = qcmd_asm.Assembler()
        asm.set_chnl_cmdq(3, ch.compile())
        image = asm.assemble()[0][1][0]
        print(image[16:16 + 64].tolist() == [16383] * 64, image[80:144].any())
        """,
        waveforms=True,
    )
    assert out == "Waveform 0 8e-09 0 8e-09\nTrue True\n"


def test_library_shapes_with_the_shared_fixture(fake_waveforms, monkeypatch, ch):
    monkeypatch.setattr(kw, "HAS_WAVEFORM", True, raising=False)
    monkeypatch.setattr(kw, "wf", fake_waveforms, raising=False)
    e = ch.evlp_cospulse(16e-9)
    assert isinstance(e.content, fake_waveforms.Waveform) and (e.content.start, e.content.stop) == (0, 16e-9)
    samples = e.content.sample(8e9)
    assert samples.shape == (128,) and samples.max() == pytest.approx(1.0, abs=1e-3) and samples[0] == pytest.approx(0)
