"""Frame and probe settings, plays of an envelope slice, and the capture instruction."""
import math

import numpy as np
import pytest

import zyvdriver.korwave._ir as ir
from fake_kernel import FakeKernel

BASE_FIELDS = ["tag", "real_wait_time", "line", "kernel", "index_map"]
ZEROS = "0" * 32


def mask(bits, width=32):
    return format(sum(1 << b for b in bits), f"0{width}b")


# ------------------------------------------------------------------ frames
@pytest.mark.parametrize("freq,phase,idx,text", [
    (100e6, 0, 0, f"fmsi 0b{mask([0])} 53687091 0"),
    (250e6, np.pi / 2, 3, f"fmsi 0b{mask([3])} 134217728 33554432"),
    (1e9, 2 * np.pi, 31, f"fmsi 0b1{'0' * 31} 536870912 134217728"),
    (8e9, 4 * np.pi, 30, f"fmsi 0b01{'0' * 30} 4294967296 268435456"),
    (10e9, 0, 1, f"fmsi 0b{mask([1])} 5368709120 0"),
    (-100e6, -np.pi / 2, 0, f"fmsi 0b{mask([0])} -53687091 -33554432"),
    (4.656612873077393, 0, 0, f"fmsi 0b{mask([0])} 2 0"),
    (6.51925802230835, 0, 0, f"fmsi 0b{mask([0])} 4 0"),
    (100_000_000, 0.0, 2, f"fmsi 0b{mask([2])} 53687091 0"),
    (np.float64(100e6), np.float32(0), 0, f"fmsi 0b{mask([0])} 53687091 0"),
    (10**30, 0, 0, f"fmsi 0b{mask([0])} {round(10**30 / 250e6 * 4294967296 / 32)} 0"),
])
def test_frame_text(freq, phase, idx, text):
    f = ir.IRFrame(freq, phase, idx)
    assert str(f) == text
    assert (f.overhead, f.wait_time, f.real_wait_time) == (2, 6, 6)
    assert list(vars(f)) == BASE_FIELDS + ["freq", "phase", "idx"]


@pytest.mark.parametrize("freq,phase,idx,exc", [
    (1, 0, 1.0, TypeError), ("x", 0, 0, TypeError), (1, None, 0, TypeError),
    (float("inf"), 0, 0, OverflowError), (float("nan"), 0, 0, ValueError), (1, float("nan"), 0, ValueError),
])
def test_frame_failures_at_rendering(freq, phase, idx, exc):
    f = ir.IRFrame(freq, phase, idx, kernel=None, other=1)
    with pytest.raises(exc):
        str(f)


@pytest.mark.parametrize("make,index", [
    (lambda: ir.IRFrame(100e6, 0.0, 40), "40"),
    (lambda: ir.IRFrame(100e6, 0.0, 32), "32"),
    (lambda: ir.IRFrame(1, 0, -1), "-1"),
    (lambda: ir.IRFrame(1, 0, np.int64(-7), kernel=None), "-7"),
    (lambda: ir.IRFrame(1, 0, 2 ** 70), str(2 ** 70)),
    (lambda: ir.IRFrameAdd([0, 40], 0, 0), "40"),
    (lambda: ir.IRFrameAdd([31, 32, -1], 0, 0), "32"),
    (lambda: ir.IRFrameAdd([-1], 0, 0), "-1"),
    (lambda: ir.IRFrameAdd([np.int64(33)], 1, 0), "33"),
])
def test_frame_index_refused_at_construction(make, index):
    with pytest.raises(ValueError) as info:
        make()
    assert str(info.value) == f"frame index must be 0 to 31, not {index}"


@pytest.mark.parametrize("make,mask_text", [
    (lambda: ir.IRFrame(0, 0, 31), "1" + "0" * 31),
    (lambda: ir.IRFrame(0, 0, np.int64(0)), mask([0])),
    (lambda: ir.IRFrame(0, 0, True), mask([1])),
    (lambda: ir.IRFrameAdd([0, 31, 4], 0, 0), mask([0, 4, 31])),
])
def test_frame_indices_inside_the_mask(make, mask_text):
    assert str(make()).split(" ")[1] == "0b" + mask_text


def test_frame_add():
    a = ir.IRFrameAdd([0, 2], 0, 0)
    assert str(a) == f"Fmai 0b{mask([0, 2])} 0 0" and (a.overhead, a.wait_time, a.real_wait_time) == (2, 7, 0)
    assert list(vars(a)) == BASE_FIELDS + ["frames", "frequency", "phase"]
    assert str(ir.IRFrameAdd([], 0, 0)) == f"Fmai 0b{ZEROS} 0 0"
    frames = [1]
    b = ir.IRFrameAdd(frames, 1, np.float32(0.5))
    assert b.frames is frames and type(b.frequency) is float and b.frequency == 1.0 and type(b.phase) is float
    frames.append(40)
    assert str(b).startswith("Fmai 0b1" + "0" * 38 + "10 ")
    assert str(ir.IRFrameAdd([3, 3], 250e6, math.pi)) == f"Fmai 0b{mask([3])} 134217728 67108864"
    with pytest.raises(ValueError):
        str(ir.IRFrameAdd([-1], 0, 0))


@pytest.mark.parametrize("args", [((0,), 0, 0), (None, 0, 0), ([], "1", 0), ([], 0, None)])
def test_frame_add_refused_at_construction(args):
    class Sub(list):
        pass

    with pytest.raises(TypeError):
        ir.IRFrameAdd(*args)
    with pytest.raises(TypeError):
        ir.IRFrameAdd(Sub(), 0, 0)


def test_frame_add_converts_before_checking_frames():
    with pytest.raises(TypeError, match="must be real number"):
        ir.IRFrameAdd(None, "x", 0)


@pytest.mark.parametrize("make,text", [
    (lambda: ir.IRProt([0, 1, 9, -1], 0.6 + 0.8j), "prot 0x3 0.6 0.8"),
    (lambda: ir.IRProt([2], 1), "prot 0x4 1 0"),
    (lambda: ir.IRProt([2], 0.5), "prot 0x4 0.5 0.0"),
    (lambda: ir.IRProt([], 1j), "prot 0x0 0.0 1.0"),
    (lambda: ir.IRPth([7, 7], 1000), "pth 0x80 1000"),
    (lambda: ir.IRPth(range(8), 1e-05), "pth 0xff 1e-05"),
    (lambda: ir.IRPth((8, -3, "a" if False else 5), 2.5), "pth 0x20 2.5"),
    (lambda: ir.IRFrameRst(), "drst"),
])
def test_probe_settings(make, text):
    obj = make()
    assert str(obj) == text


def test_probe_setting_fields_and_failures():
    p = ir.IRProt([1], 2 + 3j)
    assert list(vars(p)) == BASE_FIELDS + ["fre", "rotation_real", "rotation_imag"]
    assert (p.overhead, p.wait_time, p.real_wait_time) == (1, 6, 6)
    t = ir.IRPth([1], 3)
    assert list(vars(t)) == BASE_FIELDS + ["fre", "threshold"] and (t.overhead, t.wait_time) == (1, 6)
    r = ir.IRFrameRst()
    assert (r.overhead, r.wait_time, r.real_wait_time) == (1, 8, 0)
    with pytest.raises(TypeError):
        ir.IRFrameRst(1)
    with pytest.raises(AttributeError):
        ir.IRProt([1], "x")
    with pytest.raises(TypeError):
        str(ir.IRPth([2.0], 1))
    with pytest.raises(TypeError):
        str(ir.IRPth(["a"], 1))
    assert str(ir.IRPth([8.5, -0.5], 1)) == "pth 0x0 1"


# ------------------------------------------------------------------ plays
def envelope(start, stop, kind="ndarray"):
    e = ir.IREnvelope(np.zeros(4), np.zeros(4) if kind == "complex" else None)
    e.envelope_slice = slice(start, stop, 1)
    return e


@pytest.mark.parametrize("cls,mn", [(ir.IRPlayImm, "plyi"), (ir.IRPlaycImm, "plyic")])
def test_play(cls, mn):
    k = FakeKernel({})
    p = cls(1, envelope(64, 192, "complex"), 1, 0, 100e6, np.pi / 2, kernel=k)
    assert str(p) == f"{mn} 1 2 4 32767 0 53687091 512"
    assert (p.duration, p.wait_time, p.overhead) == (128, 6, 2)
    assert list(vars(p)) == BASE_FIELDS + ["sim_ir_type", "frame", "freq", "amp", "bias", "envelope", "phase",
                                           "envelope_type"]
    assert p.kernel is k and p.envelope_type == "complex" and p.sim_data().shape == (128,)
    p.envelope.envelope_type = "ndarray"
    assert p.envelope_type == "complex"
    p.envelope.envelope_slice = slice(0, 31, 1)
    assert (p.wait_time, str(p).split()[3]) == (2, "0")
    p.envelope.envelope_slice = slice(40, 72, 1)
    assert (p.wait_time, str(p).split()[2:4]) == (3, ["1", "1"])
    for attr in ("overhead", "wait_time", "duration"):
        with pytest.raises(AttributeError):
            setattr(p, attr, 1)


@pytest.mark.parametrize("freq,word", [(1e6, 536871), (-50e6, -26843546), (4e9, 2147483648), (0, 0),
                                       (7, round(7 * 4294967296 / 250e6 / 32))])
def test_play_frequency_word(freq, word):
    assert str(ir.IRPlayImm(0, envelope(0, 64), 1, 0, freq, 0)).split()[6] == str(word)


@pytest.mark.parametrize("phase,word", [(0.1, 33), (np.pi, 1024), (-np.pi / 2, -512), (2 * np.pi, 2048)])
def test_play_phase_word(phase, word):
    assert str(ir.IRPlaycImm(0, envelope(0, 64), 1, 0, 0, phase)).split()[7] == str(word)


def test_play_amplitude_is_stored_scaled():
    e = envelope(0, 64)
    a, c = ir.IRPlayImm(0, e, 0.5, 0, 0, 0), ir.IRPlaycImm(0, e, 0.5, 0, 0, 0)
    assert a.amp == 16383.5 and str(a).split()[4] == "16383.5" and str(c).split()[4] == "16383.5"
    a.amp = round(a.amp)
    assert str(a).split()[4] == "16384"
    assert str(ir.IRPlaycImm(0, e, 1.0, 0, 0, 0)).split()[4] == "32767.0"
    assert type(ir.IRPlayImm(0, e, 1, 0, 0, 0).amp) is int
    with pytest.raises(TypeError):
        ir.IRPlayImm(0, e, None, 0, 0, 0)


def test_play_float_slice():
    e = envelope(64, 192.0)
    p, c = ir.IRPlayImm(1, e, 1, 0, 0, 0), ir.IRPlaycImm(1, e, 1, 0, 0, 0)
    assert p.wait_time == 6.0 and type(p.wait_time) is float and str(p).split()[2:4] == ["2", "4.0"]
    assert c.wait_time == 6 and type(c.wait_time) is int and str(c).split()[3] == "4"
    for obj in (p, c):
        with pytest.raises(TypeError):
            obj.duration


def test_play_construction_failures():
    class NoKind:
        pass

    with pytest.raises(AttributeError):
        ir.IRPlayImm(0, NoKind(), 1, 0, 0, 0)
    with pytest.raises(TypeError):
        ir.IRPlayImm(0, envelope(0, 64), 1, 0, 0)
    bare = ir.IRPlayImm(0, ir.IREnvelope(np.zeros(2)), 1, 0, 0, 0)
    del bare.envelope.envelope_slice
    for read in (str, lambda o: o.wait_time, lambda o: o.duration):
        with pytest.raises(AttributeError):
            read(bare)


# ------------------------------------------------------------------ capture
def test_capture_text_and_timing():
    c = ir.IRCapture([0, 2], 2e-6, 0.0, 1e-6, kernel=FakeKernel({"ad_srate": 8e9}))
    # operands in the assembler's order: mask, delay, acquisition, play, mode
    assert str(c) == "capi 0b00000101 0 500 250 0b0111"
    assert (c.overhead, c.wait_time, c.duration) == (1, 501, 16000)
    assert ir.IRCapture([0], 2e-6, 0.0, 1e-6, kernel=FakeKernel({})).duration == 8000
    assert list(vars(c)) == BASE_FIELDS + ["sim_ir_type", "fre", "acq_width", "delay_width", "play_width", "para"]
    assert c.sim_data().shape == (16000,)
    d = ir.IRCapture([1], 1e-6, 0.5e-6, 1e-6)
    assert str(d) == "capi 0b00000010 125 250 250 0b0111"


@pytest.mark.parametrize("flags,digits", [
    ((True, False, False, False), "0001"), ((True, True, True, True), "1111"),
    ((False, False, False, True), "1000"), ((False, False, False, False), "0000"), ((1, 0, 1, 0), "0101"),
])
def test_capture_flags(flags, digits):
    c = ir.IRCapture([], 0, 0, 0, *flags)
    assert str(c).endswith(" 0b" + digits) and c.para == int(digits, 2) and type(c.para) is int


@pytest.mark.parametrize("chans,bits", [([], "00000000"), ([8, -1, 3], "00001000"), ([1, 1], "00000010"),
                                        ([7, 6, 5, 4, 3, 2, 1, 0], "11111111")])
def test_capture_channel_mask(chans, bits):
    assert str(ir.IRCapture(chans, 0, 0, 0)).startswith(f"capi 0b{bits} ")


@pytest.mark.parametrize("acq,delay,play,wait", [(2e-6, 0.5e-6, 1e-6, 626), (1e-6, 0.0, 2e-6, 501),
                                                 (4.096e-6, 0, 0, 1025), (1e-08, 0, 6e-09, 3)])
def test_capture_wait(acq, delay, play, wait):
    assert ir.IRCapture([0], acq, delay, play).wait_time == wait


def test_capture_cycles_round_to_even():
    assert str(ir.IRCapture([0], 1e-08, 6e-09, 120e-9)) == "capi 0b00000001 2 2 30 0b0111"
    assert str(ir.IRCapture([0], 4.096e-6, 0, 0)).split()[3] == "1024"


def test_capture_limits():
    with pytest.raises(ir.AssemblyError) as info:
        ir.IRCapture([0], 4.0961e-6, 0, 5e-6)
    assert info.value.args == ("IRCapture", "Acquisition width up to 4.096e-6s")
    with pytest.raises(RuntimeError) as info:
        ir.IRCapture([0], 1e-6, 0, 5e-6)
    assert str(info.value) == "('IRCapture', 'Play width up to 4.096e-6s')"

    class MyCapture(ir.IRCapture):
        pass

    with pytest.raises(ir.AssemblyError) as info:
        MyCapture([0], 1e-5, 0, 0)
    assert info.value.args[0] == "MyCapture"
    nan = ir.IRCapture([0], float("nan"), 1e-3, -1.0)
    assert nan.delay_width == 1e-3
    with pytest.raises(ValueError):
        nan.wait_time


def test_capture_conversions():
    c = ir.IRCapture([0], 0, np.float32(1e-6), np.int64(0))
    assert type(c.acq_width) is float and c.acq_width == 0.0 and type(c.delay_width) is float
    assert type(c.play_width) is float
    for bad in (dict(freq_list=(0,)), dict(freq_list=None), dict(acq_width="1")):
        args = dict(freq_list=[0], acq_width=0, delay_width=0, play_width=0) | bad
        with pytest.raises(TypeError):
            ir.IRCapture(**args)
    with pytest.raises(TypeError, match="must be real number"):
        ir.IRCapture(None, "x", 0, 0)
    with pytest.raises(TypeError):
        ir.IRCapture([0], 0, 0)
    with pytest.raises(AttributeError):
        ir.IRCapture([0], 0, 0, 0).duration
    with pytest.raises(TypeError):
        str(ir.IRCapture([2.0], 0, 0, 0))


def test_capture_reads_fields_at_rendering():
    chans = [0]
    c = ir.IRCapture(chans, 1e-6, 0, 0)
    chans.append(3)
    c.acq_width = 8e-6
    assert str(c) == "capi 0b00001001 0 2000 0 0b0111" and c.wait_time == 2001
    c.acq_width = np.float64(4e-9)
    c.play_width = 2
    assert c.wait_time == 500000001 and str(c).split()[3:5] == ["1", "500000000"]
