"""Envelopes and their 16-bit encoding; external-memory waveforms, loads and plays."""
import numpy as np
import pytest

import zyvdriver.korwave._ir as ir
from fake_kernel import FakeKernel

BASE_FIELDS = ["tag", "real_wait_time", "line", "kernel", "index_map"]


@pytest.fixture
def config(restore_config):
    return restore_config(ir)


# ------------------------------------------------------------------ envelopes
def test_envelope_from_one_array():
    a = np.linspace(-1, 1, 100)
    e = ir.IREnvelope(a)
    assert e.envelope is a and e.envelope_type == "ndarray" and len(e) == 100 and bool(e)
    assert e.envelope_slice == slice(0, 2, 1) and str(e) == "" and format(e, "<3") == "   "
    assert (e.overhead, e.wait_time) == (0, 0)
    assert repr(e) == f"<IREnvelope: {e.tag}>: 800"
    assert list(vars(e)) == BASE_FIELDS + ["envelope_type", "envelope", "envelope_slice"]
    assert vars(ir.IREnvelope(a, None, 0.3)).keys() == vars(e).keys()
    assert ir.IREnvelope(a, amp=0.3).envelope is a


def test_envelope_from_two_parts():
    i, q = np.array([1, 2, 3]), np.array([4, 5, 6])
    e = ir.IREnvelope(i, q)
    assert e.envelope.tolist() == [1, 2, 3, 4, 5, 6] and e.envelope_type == "complex" and len(e) == 6
    i[0] = 9
    assert e.envelope[0] == 1
    assert ir.IREnvelope([1.0], [2.0]).envelope.tolist() == [1.0, 2.0]
    with pytest.raises(ValueError):
        ir.IREnvelope(np.zeros(2), np.zeros((2, 2)))


def test_empty_envelope_and_get_envelope():
    e = ir.IREnvelope(np.zeros(0))
    assert len(e) == 0 and not e
    e.envelope_slice = slice(4, 8, 1)
    assert e._get_envelope(np.ones(3), np.ones(2)) is None
    assert len(e) == 5 and e.envelope_type == "complex" and e.envelope_slice == slice(4, 8, 1)
    e._get_envelope(envelope_i=np.ones(7))
    assert len(e) == 7 and e.envelope_type == "ndarray"
    with pytest.raises(AttributeError):
        len(ir.IREnvelope([1, 2]))


def test_envelope_init_uses_overridden_get_envelope():
    class Doubled(ir.IREnvelope):
        def _get_envelope(self, envelope_i, envelope_q=None):
            self.envelope = np.concatenate([envelope_i, envelope_i])
            self.envelope_type = "twice"

    e = Doubled(np.ones(3))
    assert len(e) == 6 and e.envelope_type == "twice" and e.envelope_slice == slice(0, 2, 1)


def test_envelope_bytes_leave_the_samples_unchanged():
    samples = np.array([0.5, -1.0])
    e = ir.IREnvelope(samples)
    assert bytes(e) == bytes.fromhex("ff1f01c0")
    assert bytes(e) == bytes.fromhex("ff1f01c0")
    assert samples.tolist() == [0.5, -1.0] and e.envelope is samples


@pytest.mark.parametrize("samples", [
    np.linspace(-1, 1, 1001), np.array([0.99999, -0.99999, 1e-9, -1e-9, 0.0, -0.0]),
    np.array([3.0, -3.0, np.nan, 2.5]), np.linspace(-1, 1, 12).reshape(3, 4),
    np.linspace(-1, 1, 20)[::2], np.linspace(-1, 1, 9).astype(np.float32),
    np.arange(-4, 4, dtype=np.int16), np.array([0.25, 0.5]) + 0j,
])
@pytest.mark.filterwarnings("ignore")
def test_envelope_bytes_match_numpy(samples):
    expected = (samples * 16383).astype(np.int16).tobytes()
    with np.errstate(invalid="ignore"):
        assert bytes(ir.IREnvelope(samples.copy())) == expected


def test_envelope_bytes_read_the_configuration(config):
    e = ir.IREnvelope(np.array([0.5, -1.0]))
    ir.korw_config("envelope_quant", 100)
    assert np.frombuffer(bytes(e), np.int16).tolist() == [50, -100]
    ir.korw_config("envelope_quant", 32767)
    assert np.frombuffer(bytes(e), np.int16).tolist() == [16383, -32767]
    ir.korw_config("envelope_dtype", np.int32)
    assert np.frombuffer(bytes(e), np.int32).tolist() == [16383, -32767]
    ir.korw_config("envelope_quant", 2.5)
    assert np.frombuffer(bytes(e), np.int32).tolist() == [1, -2]
    del config["envelope_quant"]
    with pytest.raises(KeyError):
        bytes(e)


def test_envelope_bytes_scale_a_copy_in_place(config):
    # The copy keeps the samples' element type: a float factor is not
    # multiplied into integer samples, and float32 samples scale in float32.
    ints = np.array([4, -3])
    ir.korw_config("envelope_quant", 0.5)
    with pytest.raises(TypeError):
        bytes(ir.IREnvelope(ints))
    assert ints.tolist() == [4, -3]
    ir.korw_config("envelope_quant", np.float64(16383))
    singles = np.linspace(-1, 1, 100001).astype(np.float32)  # some products round differently in float64
    expected = singles.copy()
    expected *= np.float64(16383)
    assert bytes(ir.IREnvelope(singles)) == expected.astype(np.int16).tobytes()
    assert singles.dtype == np.float32 and singles[0] == -1


def test_envelope_bytes_need_an_array():
    with pytest.raises(ir.AssemblyError) as info:
        bytes(ir.IREnvelope([0.5]))
    assert info.value.args == ("The type of IREnvelope.envelop must be one of np.ndarray or wf.Waveform",)

    class MyEnvelope(ir.IREnvelope):
        pass

    with pytest.raises(ir.AssemblyError, match="The type of MyEnvelope.envelop"):
        bytes(MyEnvelope((0.5,)))

    class Sub(np.ndarray):
        pass

    assert bytes(ir.IREnvelope(np.array([1.0]).view(Sub))) == (np.array([16383], np.int16)).tobytes()


# ------------------------------------------------------------------ external memory
def waveform(n, name="w", offset=0):
    w = ir.IRArbWaveform(name, np.zeros(n))
    w.offset = offset
    return w


def test_arb_waveform():
    samples = np.zeros(10, np.int16)
    w = ir.IRArbWaveform("wave", samples, kernel=1)
    assert list(vars(w)) == BASE_FIELDS + ["name", "waveform", "wave_type", "offset", "step"]
    assert (w.waveform is samples, w.wave_type, w.offset, w.step, w.kernel) == (True, np.int16, 0, 32768, 1)
    assert str(w) == "" and len(w) == 0 and not w and (w.overhead, w.wait_time) == (0, 0)

    class S(str):
        pass

    for bad in (b"x", None, S("x")):
        with pytest.raises(TypeError):
            ir.IRArbWaveform(bad, samples)
    with pytest.raises(AttributeError):
        ir.IRArbWaveform("x", [1, 2])


@pytest.mark.parametrize("settings,operands", [
    ({}, "0, 3392, 7, 0, 0, 0, 0"),
    ({"pre_load": True}, "32768, 3392, 6, 0, 0, 0, 1"),
    ({"wave_delay": 100e-9, "mode": 3}, "0, 3392, 7, 25, 3, 0, 0"),
    ({"wave_delay": 4e-9, "mode": 3}, "0, 3392, 7, 0, 1, 0, 0"),
    ({"wave_delay": 8e-9, "mode": 3}, "0, 3392, 7, 2, 3, 0, 0"),
    ({"wave_delay": 2e-9, "mode": 2}, "0, 3392, 7, 0, 0, 0, 0"),
    ({"wave_delay": 100e-9, "mode": 259}, "0, 3392, 7, 25, 3, 0, 0"),
    ({"fifo_id": 3, "b_width": 4}, "0, 6784, 13, 0, 0, 3, 0"),
])
def test_play_ddr_text(settings, operands):
    p = ir.IRPlayDDRImm(waveform(100000), kernel=FakeKernel())
    for key, value in settings.items():
        setattr(p, key, value)
    assert str(p) == "plyiddr " + operands
    assert p.mode == int(operands.split(", ")[4])
    assert str(p) == "plyiddr " + operands


def test_play_ddr_fields_and_timing():
    w = waveform(100000)
    p = ir.IRPlayDDRImm(w, kernel=FakeKernel())
    assert list(vars(p)) == BASE_FIELDS + ["sim_ir_type", "wait_trig", "b_width", "mode", "wave", "wave_delay",
                                           "fifo_id", "pre_load"]
    assert (p.wait_time, p.duration, p.overhead, p.wait_trig) == (390, 100000, 2, False)
    assert p.sim_data() is w.waveform and p.sim_data(1, x=2) is w.waveform
    p.kernel = FakeKernel({"da_srate": 2e9})
    assert p.wait_time == 100000 // 64
    p.wave_delay = 100e-9
    assert str(p).split(", ")[3] == "6"
    p.kernel = FakeKernel({})
    assert p.wait_time == 390 and str(p) == "plyiddr 0, 3392, 7, 25, 0, 0, 0"


@pytest.mark.parametrize("n,pre_load,operands", [
    (16384, False, "0, 32768, 1"), (32768, False, "0, 32768, 2"), (0, False, "0, 32768, 0"),
    (0, True, "32768, 32768, -1"), (100, True, "32768, 200, 0"),
])
def test_play_ddr_blocks(n, pre_load, operands):
    p = ir.IRPlayDDRImm(waveform(n), kernel=FakeKernel())
    p.pre_load = pre_load
    assert str(p).startswith("plyiddr " + operands + ", ")


def test_load_ddr():
    w = waveform(100000, offset=65536)
    ld = ir.IRLoadDDRImm(w)
    assert str(ld) == "lodiddr 65536, 3392, 1, 0" and (ld.overhead, ld.wait_time) == (2, 6)
    assert list(vars(ld)) == BASE_FIELDS + ["wave", "b_width", "fifo_id"]
    assert str(ir.IRLoadDDRImm(waveform(32768))) == "lodiddr 0, 32768, 1, 0"
    pd = ir.IRPlayDDRImm(w, kernel=FakeKernel())
    pd.b_width = 4
    assert str(pd).split(", ")[1] != str(ld).split(", ")[1]


def test_play_ddr_failures():
    w = waveform(100)
    p = ir.IRPlayDDRImm(w)
    assert p.kernel is None and p.duration == 100
    for read in (str, lambda o: o.wait_time):
        with pytest.raises(AttributeError):
            read(p)
    p.kernel = FakeKernel({"da_srate": 5e8})
    with pytest.raises(ZeroDivisionError):
        str(p)
    p.kernel = FakeKernel({"da_srate": 8e9, "base_clock": 4e-9 / 2})
    with pytest.raises(ZeroDivisionError):
        str(p)
    p.kernel = FakeKernel({"da_srate": 1e9, "base_clock": 1e-10})
    with pytest.raises(ZeroDivisionError):
        p.wait_time
    p.kernel = FakeKernel()
    p.mode = 7
    w.step = 0
    with pytest.raises(ZeroDivisionError):
        str(p)
    assert p.mode == 5
    with pytest.raises(ZeroDivisionError):
        str(ir.IRLoadDDRImm(w))
    with pytest.raises(AttributeError):
        ir.IRPlayDDRImm(object(), kernel=FakeKernel()).duration
