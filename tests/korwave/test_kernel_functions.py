"""The package's kernel-function library and timing simulator stand-ins."""
import numpy as np
import pytest

from zyvdriver.korwave import _functions as F
from zyvdriver.korwave import _ir
from zyvdriver.korwave._simulator import SimulatorMeta, WaveTimingSimulator

KernelFunction = F.KernelFunction


def test_export_list():
    assert F.__all__ == [
        "KernelFunction", "Frame", "Envelope", "ArbWave", "Var", "Int", "Reg",
        "nop", "nops", "wait", "wait_trig", "wait_points", "frame", "frame_reset", "frame_add",
        "envelope", "ins_envelope", "play", "capture", "receive", "send", "rotation", "threshold",
        "load_event", "clear_event", "arb_wave", "play_ddr", "when", "repeat"]
    for name in F.__all__[7:]:
        assert KernelFunction.has_func(name) and KernelFunction.get_func(name).func is getattr(F, name)


@pytest.mark.parametrize("name", ["Frame", "Envelope", "ArbWave", "Var", "Int", "Reg"])
def test_markers(name):
    marker = getattr(F, name)
    assert isinstance(marker, type) and marker.__name__ == name


def test_wrap_registers(monkeypatch):
    monkeypatch.setattr(KernelFunction, "registry", dict(KernelFunction.registry))
    seen = []

    def f(x):
        return x

    assert KernelFunction.wrap(f) is f
    assert KernelFunction.get_func("f").func is f
    hooks = KernelFunction.get_func("f")
    assert (hooks.pre_call(1, 2), hooks.if_call(1, 2, 3), hooks.for_call(1, 2, 3)) == (None, None, None)

    def g(x):
        return x

    g.__name__ = "f"
    deco = KernelFunction.wrap(pre_call=lambda *a: seen.append(("pre",) + a),
                               if_call=lambda *a: seen.append(("if",) + a),
                               for_call=lambda *a: seen.append(("for",) + a))
    assert deco(g) is g and KernelFunction.get_func("f").func is g
    hooks = KernelFunction.get_func("f")
    hooks.pre_call("k", "c")
    hooks.if_call("k", "n", 1)
    hooks.for_call("k", "n", 2)
    assert seen == [("pre", "k", "c"), ("if", "k", "n", 1), ("for", "k", "n", 2)]


@pytest.mark.parametrize("name, expected", [("nop", True), ("nothing", False), ([], False), (None, False)])
def test_has_func(name, expected):
    assert KernelFunction.has_func(name) is expected


def test_get_func_unknown():
    with pytest.raises(KeyError):
        KernelFunction.get_func("nothing")


@pytest.mark.parametrize("call, cls", [
    (lambda: F.nop(), _ir.IRNop),
    (lambda: F.wait(4e-9), _ir.IRWait),
    (lambda: F.wait_trig(), _ir.IRWaitTrig),
    (lambda: F.wait_points(64), _ir.IRWaitPoints),
    (lambda: F.frame(1e6, 0.5, 3), _ir.IRFrame),
    (lambda: F.frame_reset(), _ir.IRFrameRst),
    (lambda: F.frame_add([1], 1e6, 0.0), _ir.IRFrameAdd),
    (lambda: F.envelope([0.5] * 64), _ir.IREnvelope),
    (lambda: F.ins_envelope(np.ones(64)), _ir.IREnvelope),
    (lambda: F.capture((1, 2), 64e-9), _ir.IRCapture),
    (lambda: F.receive(2), _ir.IRNlw),
    (lambda: F.send(1), _ir.IRNsw),
    (lambda: F.rotation([1], 1000), _ir.IRProt),
    (lambda: F.threshold([1], 1000), _ir.IRPth),
    (lambda: F.load_event(1), _ir.IRLoadEvent),
    (lambda: F.clear_event("!E0"), _ir.IRClearEvent),
    (lambda: F.arb_wave("w", np.zeros(64)), _ir.IRArbWaveform),
    (lambda: F.play_ddr("w"), _ir.IRPlayDDRImm),
])
def test_functions_build_their_instruction(call, cls):
    assert type(call()) is cls


def test_function_details():
    nops = F.nops(3)
    assert type(nops) is tuple and [type(n) for n in nops] == [_ir.IRNop] * 3 and F.nops(0) == ()
    env = F.envelope([1, 0])
    assert env.envelope.dtype == np.float64 and list(env.envelope) == [1.0, 0.0] + [0.0] * 30
    frame = F.frame(1e6, 0.0, 5)
    assert F.play(frame, env).frame == 5 and F.play(2, env, 0.5, 1, 1e6, 0.1).frame == 2
    play = F.play(frame, env, 0.5, 1, 1e6, 0.1)
    assert (play.amp, play.bias, play.freq, play.phase, play.envelope) == (0.5 * 32767, 1, 1e6, 0.1, env)
    cap = F.capture((1, 2), 64e-9, 16e-9, 32e-9)
    assert (cap.fre, cap.acq_width, cap.delay_width, cap.play_width) == ([1, 2], 64e-9, 16e-9, 32e-9)
    assert F.when(0) is False and F.when([1]) is True and F.repeat(3) == range(3)
    assert F.receive(4).feedback_rd_chnl == 4


@pytest.mark.parametrize("frames, indices", [
    ([1, 3], [1, 3]),
    ((1, 3), [1, 3]),
    (range(2), [0, 1]),
    (iter([5]), [5]),
    ((), []),
    ([_ir.IRFrame(1e6, 0.0, 7)], [7]),
    ((_ir.IRFrame(1e6, 0.0, 2), 4), [2, 4]),
])
def test_frame_add_takes_any_iterable_of_indices_or_frames(frames, indices):
    add = F.frame_add(frames, 0, 0)
    assert type(add.frames) is list and add.frames == indices
    assert str(add) == "Fmai 0b%s 0 0" % format(sum(1 << i for i in indices), "032b")
    assert repr([add]).endswith(": %s]" % add)


@pytest.mark.parametrize("samples", [[0.5, 1], (1, 2, 3), np.arange(4), range(3)])
def test_arb_wave_takes_samples_as_a_float_array(samples):
    wave = F.arb_wave("w", samples)
    assert type(wave.waveform) is np.ndarray and wave.waveform.dtype == np.float64 and wave.wave_type == np.float64
    assert wave.waveform.tolist() == [float(x) for x in samples]


@pytest.mark.parametrize("call", [F.envelope, F.ins_envelope, lambda s: F.arb_wave("w", s)])
@pytest.mark.parametrize("samples, shape", [(np.zeros((8, 8)), "(8, 8)"), (0.5, "()"), ([[1.0], [2.0]], "(2, 1)"),
                                            (np.ones((2, 1, 2)), "(2, 1, 2)")])
def test_samples_must_be_one_dimensional(call, samples, shape):
    with pytest.raises(ValueError) as info:
        call(samples)
    assert str(info.value) == "samples must be one-dimensional, not of shape " + shape


def test_simulator():
    assert type(WaveTimingSimulator) is SimulatorMeta and SimulatorMeta.__bases__ == (type,)

    class K:
        instruction_list = [F.wait(40e-9), F.nop(), "text", None, F.wait(8e-9)]

    sim = WaveTimingSimulator(K())
    assert sim.analyze() is None
    assert (sim.starts, sim.total_cycles) == ([0, 10, 11, 11, 11], 13)
    sim.reset()
    assert (sim.starts, sim.total_cycles) == ([], 0)


@pytest.mark.parametrize("kernel", [object(), type("K", (), {"instruction_list": 5})(),
                                    type("K", (), {"instruction_list": [object(), 1.5]})()])
def test_simulator_analyze_never_raises(kernel):
    sim = WaveTimingSimulator(kernel)
    sim.analyze()
