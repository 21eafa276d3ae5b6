"""The package's kernel-function library and timing simulator stand-ins."""
import math
import warnings
from fractions import Fraction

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


TURN = 2 * np.pi


@pytest.mark.parametrize("phase, play_word, frame_word", [
    (0.1, 33, 2136141),
    (1, 326, 21361415),
    (-np.pi / 2, 1536, 100663296),
    (3 * np.pi / 2, 1536, 100663296),
    (80 * np.pi, 0, 0),
    (np.float64(-7 * np.pi), 1024, 67108864),
    (TURN, 0, 0),
    (-1e-20, 0, 0),                   # wraps to the float 2*pi itself
    (TURN - 1e-3, 0, 134196367),      # a full turn in the play's coarser word only
])
def test_phases_wrap_into_one_turn(phase, play_word, frame_word):
    play = F.play(1, F.envelope(np.ones(64)), 0.5, 0, 0.0, phase)
    frame, add = F.frame(1e6, phase, 2), F.frame_add([2], 1e6, phase)
    for ins in (play, frame, add):
        assert type(ins.phase) is float and 0 <= ins.phase < TURN
    assert str(play).split()[-1] == str(play_word) and play.phase == (0.0 if play_word == 0 else phase % TURN)
    assert str(frame).split()[-1] == str(add).split()[-1] == str(frame_word)


ENV = F.envelope(np.ones(64))


@pytest.mark.parametrize("call, message", [
    (lambda: F.wait(-1e-6), "wait time must be finite and not negative, not -1e-06"),
    (lambda: F.wait(np.nan), "wait time must be finite and not negative, not nan"),
    (lambda: F.wait("1e-6"), "wait time must be a real number, not the str '1e-6'"),
    (lambda: F.capture([1], -64e-9), "acquisition width must be finite and not negative, not -6.4e-08"),
    (lambda: F.capture([1], 64e-9, np.float32(-1)), "delay width must be finite and not negative, not -1.0"),
    (lambda: F.capture([1], 64e-9, 0.0, np.inf), "play width must be finite and not negative, not inf"),
    (lambda: F.capture([9], 64e-9), "frequency index must be 0 to 7, not 9"),
    (lambda: F.capture(iter([0, 9]), 64e-9), "frequency index must be 0 to 7, not 9"),
    (lambda: F.capture([1.5], 64e-9), "frequency index must be 0 to 7, not 1.5"),
    (lambda: F.rotation([-1], 1), "frequency index must be 0 to 7, not -1"),
    (lambda: F.threshold([8], 1), "frequency index must be 0 to 7, not 8"),
    (lambda: F.play(1, ENV, -0.5), "amplitude must be finite and not negative, not -0.5"),
    (lambda: F.play(1, ENV, np.nan), "amplitude must be finite and not negative, not nan"),
    (lambda: F.play(1, ENV, 0.5, 256), "bias must be an integer from 0 to 255, not 256"),
    (lambda: F.play(1, ENV, 0.5, -1), "bias must be an integer from 0 to 255, not -1"),
    (lambda: F.play(1, ENV, 0.5, 1.5), "bias must be an integer from 0 to 255, not 1.5"),
    (lambda: F.play(1, ENV, 0.5, 0, -1e6), "frequency must be finite and not negative, not -1000000.0"),
    (lambda: F.play(1, ENV, 0.5, 0, 0.0, np.inf), "phase must be finite, not inf"),
    (lambda: F.frame(np.inf, 0.0, 1), "frequency must be finite and not negative, not inf"),
    (lambda: F.frame(1e6, np.nan, 1), "phase must be finite, not nan"),
    (lambda: F.frame_add([1], -1.0, 0.0), "frequency must be finite and not negative, not -1.0"),
    (lambda: F.frame_add([1], 0.0, "0"), "phase must be a real number, not the str '0'"),
    (lambda: F.rotation([0], 0.5 + 0j),
     "rotation must be a number with integral parts from -2147483648 to 2147483647, not (0.5+0j)"),
    (lambda: F.rotation([0], 2 ** 31),
     "rotation must be a number with integral parts from -2147483648 to 2147483647, not 2147483648"),
    (lambda: F.rotation([0], complex(0, -2 ** 31 - 1)),
     "rotation must be a number with integral parts from -2147483648 to 2147483647, not -2147483649j"),
    (lambda: F.threshold([0], 0.5), "threshold must be an integer from -2147483648 to 2147483647, not 0.5"),
    (lambda: F.threshold([0], np.int64(2 ** 31)),
     "threshold must be an integer from -2147483648 to 2147483647, not 2147483648"),
    (lambda: F.threshold([0], 1j), "threshold must be an integer from -2147483648 to 2147483647, not 1j"),
    (lambda: F.envelope([0.5, np.nan]), "samples must be finite"),
    (lambda: F.ins_envelope(np.full(40, np.inf)), "samples must be finite"),
    (lambda: F.frame(1e6, 0.0, 3.5), "frame index must be 0 to 31, not 3.5"),
    (lambda: F.frame(1e6, 0.0, Fraction(7, 2)), "frame index must be 0 to 31, not 7/2"),
    (lambda: F.frame(1e6, 0.0, True), "frame index must be 0 to 31, not True"),
    (lambda: F.frame(1e6, 0.0, "3"), "frame index must be 0 to 31, not '3'"),
    (lambda: F.play(32, ENV), "frame index must be 0 to 31, not 32"),
    (lambda: F.play(np.float32(3.5), ENV), "frame index must be 0 to 31, not 3.5"),
    (lambda: F.play(True, ENV), "frame index must be 0 to 31, not True"),
    (lambda: F.frame_add([1, 3.5], 1e6, 0.0), "frame index must be 0 to 31, not 3.5"),
    (lambda: F.frame_add([False], 1e6, 0.0), "frame index must be 0 to 31, not False"),
    (lambda: F.receive(2.5), "feedback channel must be an integer from 0 to 255, not 2.5"),
    (lambda: F.receive(256), "feedback channel must be an integer from 0 to 255, not 256"),
    (lambda: F.receive(-1), "feedback channel must be an integer from 0 to 255, not -1"),
    (lambda: F.receive(True), "feedback channel must be an integer from 0 to 255, not True"),
    (lambda: F.nops(-2), "nop count must be an integer, 0 or more, not -2"),
    (lambda: F.nops(1.5), "nop count must be an integer, 0 or more, not 1.5"),
    (lambda: F.nops(True), "nop count must be an integer, 0 or more, not True"),
    (lambda: F.wait_points(-32), "wait points must be an integer, 0 or more, not -32"),
    (lambda: F.wait_points(np.float64(32.5)), "wait points must be an integer, 0 or more, not 32.5"),
    (lambda: F.wait(1e308),
     "wait time must be at most 8.589934589999999 (2147483647 cycles of 4 ns), not 1e+308"),
    (lambda: F.wait(8.58993459),
     "wait time must be at most 8.589934589999999 (2147483647 cycles of 4 ns), not 8.58993459"),
    (lambda: F.wait(9), "wait time must be at most 8.589934589999999 (2147483647 cycles of 4 ns), not 9"),
    (lambda: F.envelope(np.ones(64) * 1j), "samples must be real, not complex: sample 0 is 1j"),
    (lambda: F.ins_envelope([0.5, 0.5 + 1e-300j]), "samples must be real, not complex: sample 1 is (0.5+1e-300j)"),
    (lambda: F.arb_wave("w", np.array([0, complex(0, np.nan)])), "samples must be real, not complex: sample 1 is nanj"),
    # a 0-d array (np.load's saved number) is refused as the value it holds
    (lambda: F.wait(np.array("4e-8")), "wait time must be a real number, not the str '4e-8'"),
    (lambda: F.play(1, ENV, np.array("0.5")), "amplitude must be a real number, not the str '0.5'"),
    (lambda: F.frame(1e6, np.array(b"0"), 1), "phase must be a real number, not the bytes b'0'"),
    (lambda: F.wait(np.array(-1e-6)), "wait time must be finite and not negative, not -1e-06"),
    (lambda: F.wait(np.array(True)), "wait time must be a number, not True"),
    (lambda: F.frame(1e6, 0.0, np.array(40)), "frame index must be 0 to 31, not 40"),
    (lambda: F.nops(np.array(1.5)), "nop count must be an integer, 0 or more, not 1.5"),
])
def test_values_the_sequencer_cannot_hold_are_refused(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


def test_values_at_the_limits_are_taken():
    assert F.wait(0).width == 0 and F.wait(np.float64(1e-6)).width == 1e-6
    cap = F.capture(range(8), 0, 0, 0)
    assert cap.fre == list(range(8)) and (cap.acq_width, cap.delay_width, cap.play_width) == (0.0, 0.0, 0.0)
    assert F.capture([np.int64(7), 2.0, True], 64e-9).fre == [7, 2, 1]
    play = F.play(1, ENV, 0, np.uint8(255), 0)
    assert (play.amp, play.bias, type(play.bias), play.freq) == (0, 255, int, 0)
    assert F.play(1, ENV, 1.5).amp == 1.5 * 32767     # above 1 is left to the play check
    assert str(F.frame(0, 0, 1)).endswith(" 0 0") and F.frame(20e9, 0.0, 1).freq == 20e9
    assert str(F.rotation((0,), 1000 + 0j)) == "prot 0x1 1000 0"
    assert str(F.rotation([7, 0], np.complex128(-2 ** 31 + (2 ** 31 - 1) * 1j))) == "prot 0x81 -2147483648 2147483647"
    assert str(F.rotation([1], np.int64(-5))) == "prot 0x2 -5 0"
    assert str(F.threshold(iter([2, 3]), 1000.0)) == "pth 0xc 1000" and F.threshold([], -2 ** 31).threshold == -2 ** 31


def test_counts_indices_and_channels_at_their_limits():
    assert (F.wait(F._WAIT_MAX).wait_time, math.nextafter(F._WAIT_MAX, 9) / 4e-9) == (2 ** 31 - 1, 2 ** 31 - 0.5)
    assert [type(n) for n in F.nops(np.int64(2)) + F.nops(2.0)] == [_ir.IRNop] * 4
    points = F.wait_points(np.float64(64.0))
    assert (points.points, type(points.points), points.duration) == (64, int, 64)
    for frame in (31.0, np.int16(31), Fraction(62, 2), F.frame(0, 0, 31)):
        assert str(F.frame(1e6, 0.0, frame)).startswith("fmsi 0b1" + "0" * 31)
        assert str(F.play(frame, ENV)).startswith("plyi 31 ") and F.frame_add([frame], 0, 0).frames == [31]
    for channel, expected in ((0, 0), (255, 255), (np.uint8(7), 7), (3.0, 3)):
        nlw = F.receive(channel)
        assert (nlw.feedback_rd_chnl, type(nlw.feedback_rd_chnl)) == (expected, int)


# A numpy scalar gives the words of the Python number of the same value.
@pytest.mark.parametrize("make, value, same", [
    (lambda v: F.play(1, ENV, v), np.float16(1.0), 1.0),
    (lambda v: F.play(1, ENV, v), np.float32(0.3), float(np.float32(0.3))),
    (lambda v: F.play(1, ENV, v), np.int16(1), 1),
    (lambda v: F.play(1, ENV, 0.5, 0, v), np.float32(1e8), 1e8),
    (lambda v: F.play(1, ENV, 0.5, 0, v), np.int16(30000), 30000),
    (lambda v: F.play(1, ENV, 0.5, v), np.int16(7), 7),
    (lambda v: F.play(1, ENV, 0.5, 0, 0.0, v), np.float16(1.5), 1.5),
    (lambda v: F.play(v, ENV), np.int16(3), 3),
    (lambda v: F.frame(v, 0.0, 1), np.float32(1e8), 1e8),
    (lambda v: F.frame(v, 0.0, 1), np.int16(30000), 30000),
    (lambda v: F.frame(1e6, v, 1), np.float32(0.5), 0.5),
    (lambda v: F.frame(1e6, 0.0, v), np.uint8(3), 3),
    (lambda v: F.frame_add([1], v, 0.0), np.float32(1e8), 1e8),
    (lambda v: F.frame_add([v], 1e6, 0.0), np.int8(2), 2),
    (lambda v: F.capture([1], v), np.float32(64e-9), float(np.float32(64e-9))),
    # a 0-d array, what np.load gives back for a saved number
    (F.wait, np.array(4e-8), 4e-8),
    (lambda v: F.play(1, ENV, v), np.array(0.5), 0.5),
    (lambda v: F.play(1, ENV, 0.5, v), np.array(7, dtype=np.uint8), 7),
    (lambda v: F.play(1, ENV, 0.5, 0, v), np.array(1e8, dtype=np.float32), 1e8),
    (lambda v: F.play(1, ENV, 0.5, 0, 0.0, v), np.array(1.5), 1.5),
    (lambda v: F.play(v, ENV), np.array(3), 3),
    (lambda v: F.frame(v, 0.0, 1), np.array(1e8), 1e8),
    (lambda v: F.frame(1e6, v, 1), np.array(0.5), 0.5),
    (lambda v: F.frame_add([v], v, 0.0), np.array(2), 2),
    (lambda v: F.capture([1], 64e-9, v), np.array(8e-9), 8e-9),
    (lambda v: F.threshold([1], v), np.array(-7), -7),
    (lambda v: F.rotation([1], v), np.array(3 - 4j), 3 - 4j),
    (F.wait_points, np.array(64), 64),
])
def test_numpy_scalars_give_the_words_of_python_numbers(make, value, same):
    assert str(make(value)) == str(make(same))


@pytest.mark.parametrize("value, kind", [(np.float16(1.5), float), (np.int8(1), int), (Fraction(1, 4), float),
                                         (np.array(1.5), float), (np.array(2, dtype=np.int16), int)])
def test_times_and_frequencies_are_python_numbers(value, kind):
    for number in (F.wait(value).width, F.frame(value, 0.0, 1).freq, F.play(1, ENV, 0.5, 0, value).freq):
        assert type(number) is kind and number == value


@pytest.mark.parametrize("call, samples", [
    (F.envelope, np.array([0.5, -0.25] * 32, dtype=complex)),
    (F.ins_envelope, [0.5 + 0j, -0.25 - 0j]),
    (lambda s: F.arb_wave("w", s), np.array([0.5, -0.25], dtype=np.complex64)),
])
def test_complex_samples_with_zero_imaginary_parts_are_their_real_parts(call, samples):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        made = call(samples)
    kept = made.waveform if isinstance(made, _ir.IRArbWaveform) else made.envelope
    assert kept.dtype == np.float64 and kept[:2].tolist() == [0.5, -0.25]


@pytest.mark.parametrize("call", [F.envelope, F.ins_envelope, lambda s: F.arb_wave("w", s)])
@pytest.mark.parametrize("size", [32, 64, 40])
def test_samples_are_a_copy_of_their_own(call, size):
    samples = np.full(size, 0.5)
    made = call(samples)
    samples[:] = np.nan
    kept = made.waveform if isinstance(made, _ir.IRArbWaveform) else made.envelope
    assert (kept[:size] == 0.5).all() and not np.shares_memory(kept, samples)


@pytest.mark.parametrize("call", [F.envelope, F.ins_envelope])
@pytest.mark.parametrize("size, padded", [(0, 0), (1, 32), (31, 32), (32, 32), (80, 96), (64, 64)])
def test_envelopes_are_padded_with_zeros_to_whole_blocks(call, size, padded):
    samples = np.linspace(-1.0, 1.0, size)
    env = call(samples)
    assert len(env) == padded and env.envelope.dtype == np.float64
    assert env.envelope[:size].tolist() == samples.tolist() and not env.envelope[size:].any()


def test_help_shows_units_and_ranges():
    for name in F.__all__[7:]:
        assert getattr(F, name).__doc__, name
    assert "radians" in F.play.__doc__ and "0 to 255" in F.play.__doc__ and "seconds" in F.wait.__doc__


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
