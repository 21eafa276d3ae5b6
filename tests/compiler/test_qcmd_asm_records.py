"""Q-command records: construction, text form, equality, copies, drive and probe words."""
import copy
import dataclasses
import math
import struct

import numpy as np
import pytest

from zyvdriver.compiler import qcmd_asm as q

Z = bytes.fromhex


def word(h):
    """A drive word given by its leading bytes (hex), zero-padded to 32 bytes."""
    b = Z(h)
    return b + bytes(32 - len(b))


# ---------------------------------------------------------------- records
FIELDS = {
    q.ZYVCommand: ["tag"],
    q.QInsEnvelop: ["tag", "envelop"],
    q.QInsFrame: ["tag", "freq"],
    q.QInsResetF: ["tag", "type", "frame"],
    q.QInsMov: ["tag", "reg", "value", "type"],
    q.QInsWaitTrig: ["tag"],
    q.QInsIncPhase: ["tag", "phase", "frame"],
    q.QInsPlayZero: ["tag", "width"],
    q.QInsPlayWave: ["tag", "frame", "envelop", "amp", "attach_freq", "attach_phase"],
    q.QInsWait: ["tag"],
    q.QInsJump: ["tag", "target"],
    q.QInsJumpWithReg: ["tag", "reg", "value", "target"],
    q.QInsJumpWithJudge: ["tag", "value", "mask", "target"],
    q.QInsEnd: ["tag"],
    q.QInsCapture: ["tag", "width", "probe_delay"],
    q._ProbeCommand: ["tag"],
    q._QInsPTrigDelay: ["tag", "delay"],
    q._QInsPWaitTrig: ["tag"],
    q._QInsPJump: ["tag", "target"],
}


@pytest.mark.parametrize("cls", list(FIELDS), ids=lambda c: c.__name__)
def test_record_fields_and_bases(cls):
    assert dataclasses.is_dataclass(cls)
    assert [f.name for f in dataclasses.fields(cls)] == FIELDS[cls]
    probe = cls is q._ProbeCommand or cls.__base__ is q._ProbeCommand
    assert issubclass(cls, q._ProbeCommand) == probe and issubclass(cls, q.ZYVCommand) == (not probe)
    assert cls.__module__ == "zyvdriver.compiler.qcmd_asm" and cls.__hash__ is None


def test_construction_defaults_and_extras():
    r = q.QInsResetF("t", "all")
    assert (r.frame, r.frame_idx, r.type2head) == ("", 0, {"all": 81, "single": 65, "phase": 49})
    m = q.QInsMov(tag="t", reg=1, value=2)
    assert m.type == "=" and m.type2head == {"=": 56, "+": 72} and list(m.type2head) == ["=", "+"]
    c = q.QInsCapture("t", 1e-6)
    assert c.probe_delay == 0 and type(c.probe_delay) is int and list(c.ch_flag.items()) == [
        ("all", 3), ("ad", 2), ("da", 1)]
    assert q._QInsPTrigDelay("t", 1.0).ch_flag == {"all": 3, "ad": 2, "da": 1}
    w = q.QInsPlayWave("t", "f", "e", 0.5, 0.0, 0.0)
    assert (w.frame_idx, w.envelop_slice) == (0, slice(0, None, 1))
    assert q.QInsEnvelop("t", np.zeros(2)).envelop_slice == slice(0, None, 1)
    for j in (q.QInsJump("t", None), q.QInsJumpWithReg("t", 1, 2, "x"), q._QInsPJump("t", "x")):
        assert j.ins_idx == 0
    jj = q.QInsJumpWithJudge("t", 1, 2, "x")
    assert (jj.value, jj.mask) == (1, 2)
    assert q.QInsMov("a", 1, 2).type2head is not q.QInsMov("a", 1, 2).type2head


@pytest.mark.parametrize("make, message", [
    (lambda: q.QInsFrame("t"), "QInsFrame.__init__() missing 1 required positional argument: 'freq'"),
    (lambda: q.QInsPlayWave("t"), "QInsPlayWave.__init__() missing 5 required positional arguments: "
                                  "'frame', 'envelop', 'amp', 'attach_freq', and 'attach_phase'"),
    (lambda: q.QInsFrame("t", 1.0, x=1), "QInsFrame.__init__() got an unexpected keyword argument 'x'"),
    (lambda: q.QInsFrame("t", 1.0, tag="u"), "QInsFrame.__init__() got multiple values for argument 'tag'"),
    (lambda: q.QInsMov("t", 1, 2, "=", 5), "QInsMov.__init__() takes from 4 to 5 positional arguments but 6 were given"),
    (lambda: q._QInsPJump(), "_QInsPJump.__init__() missing 2 required positional arguments: 'tag' and 'target'"),
])
def test_construction_errors(make, message):
    with pytest.raises(TypeError) as e:
        make()
    assert str(e.value) == message


def test_repr_equality_copy():
    j = q.QInsJump(tag="abc", target="x")
    j.ins_idx = 5
    assert repr(j) == str(j) == f"{j}" == "QInsJump(tag='abc', target='x')"
    assert j == q.QInsJump("abc", "x") and j != q.QInsJump("abc", "y") and j != q.ZYVCommand("abc")
    assert repr(q.QInsCapture("t", 1e-06)) == "QInsCapture(tag='t', width=1e-06, probe_delay=0)"
    c = copy.copy(j)
    assert type(c) is q.QInsJump and c == j and c is not j and c.ins_idx == 5
    c.ins_idx = 7
    assert j.ins_idx == 5
    m = q.QInsMov("t", 1, 2)
    assert copy.copy(m).type2head is m.type2head
    assert dataclasses.replace(j, target="y") == q.QInsJump("abc", "y")
    with pytest.raises(TypeError):
        hash(j)


def test_user_subclasses():
    class Placeholder(q.ZYVCommand):
        pass

    p = Placeholder("t")
    assert repr(p) == "test_user_subclasses.<locals>.Placeholder(tag='t')" and bytes(p) == bytes(32) and p.overhead == 0.0

    @dataclasses.dataclass
    class Extra(q.QInsJump):
        note: str = ""

        def _pack_cmd(self):
            return [99] + super()._pack_cmd()[1:]

    e = Extra("t", "x", note="n")
    assert repr(e) == "test_user_subclasses.<locals>.Extra(tag='t', target='x', note='n')"
    e.ins_idx = 2
    assert bytes(e) == word("63 00 00000000 02000000") and e.ins_idx == 2

    class Post(q.QInsFrame):
        def __post_init__(self):
            super().__post_init__()
            self.seen = True

    assert Post("t", 0.0).seen and Post("t", 0.0).frame_idx == 0


# ---------------------------------------------------------------- drive words
@pytest.mark.parametrize("cmd, expected", [
    (q.ZYVCommand("t"), bytes(32)),
    (q.QInsWait("t"), bytes(32)),
    (q.QInsWaitTrig("t"), word("f4")),
    (q.QInsEnd("t"), word("f8")),
    (q.QInsMov("t", 3, 5, "+"), word("48 03 05000000")),
    (q.QInsMov("t", 3, 5), word("38 03 05000000")),
    (q.QInsFrame("t", 100e6), word("11 00 33333303")),
    (q.QInsFrame("t", 0), word("11 00 00000000")),
    (q.QInsIncPhase("t", math.pi / 2, "f"), word("21 01 00000040")),
    (q.QInsPlayZero("t", 1e-6), word("44 00 00000000 fa000000")),
])
def test_drive_words(cmd, expected):
    assert bytes(cmd) == expected and bytes(cmd) == expected


def _with(cmd, **attrs):
    for k, v in attrs.items():
        setattr(cmd, k, v)
    return cmd


def test_drive_words_with_linked_attributes():
    assert bytes(_with(q.QInsJump("t", "x"), ins_idx=7)) == word("18 00 00000000 07000000")
    assert bytes(_with(q.QInsJumpWithJudge("t", 1, 1, "x"), ins_idx=3)) == word("28 10 01000100 03000000")
    assert bytes(_with(q.QInsJumpWithReg("t", 2, 9, "x"), ins_idx=4)) == word("28 02 09000000 04000000")
    assert bytes(_with(q.QInsResetF("t", "Single"), frame_idx=2)) == word("41 08")
    assert bytes(_with(q.QInsResetF("t", "ALL"), frame_idx=63)) == word("51 fc")
    assert bytes(_with(q.QInsFrame("t", 0), frame_idx=2))[1] == 8
    assert bytes(_with(q.QInsIncPhase("t", 0, "f"), frame_idx=63))[1] == 253
    wave = _with(q.QInsPlayWave("t", "f", "e", 0.5, 100e6, math.pi / 2), frame_idx=1,
                 envelop_slice=slice(128, 320, 180))
    assert bytes(wave) == Z("04 04 02000000 03000000 0040 0000 0000 33333303 00000040") + bytes(8)
    assert wave.overhead == pytest.approx(12e-9) and wave.overhead == 192 / 2 / 8e9
    assert wave._pack_cmd() == [4, 4, 2, 3, 16384, 0, 0, 0x03333333, 0x40000000]
    assert [type(v) for v in wave._pack_cmd()] == [int, int, np.uint32, np.uint32, np.int32, int, int,
                                                   np.uint32, np.uint32]


@pytest.mark.parametrize("cmd, exc", [
    (_with(q.QInsFrame("t", 0), frame_idx=64), struct.error),
    (_with(q.QInsIncPhase("t", 0, "f"), frame_idx=64), struct.error),
    (_with(q.QInsResetF("t", "all"), frame_idx=64), struct.error),
    (q.QInsMov("t", 256, 0), struct.error),
    (q.QInsMov("t", 0, -1), struct.error),
    (q.QInsMov("t", 0, 2 ** 32), struct.error),
    (q.QInsMov("t", 1.0, 0), struct.error),
    (_with(q.QInsJump("t", "x"), ins_idx=2 ** 32), struct.error),
    (q.QInsPlayZero("t", -1e-6), struct.error),
    (q.QInsPlayZero("t", 18.0), struct.error),
    (q.QInsPlayZero("t", float("inf")), OverflowError),
    (q.QInsPlayZero("t", float("nan")), ValueError),
    (q.QInsPlayZero("t", None), TypeError),
    (q.QInsResetF("t", 3), AttributeError),
])
def test_drive_word_errors(cmd, exc):
    with pytest.raises(exc):
        bytes(cmd)


@pytest.mark.parametrize("cls, typ, message", [
    (q.QInsMov, "add", "QInsMov.type can only be one of dict_keys(['=', '+'])"),
    (q.QInsMov, " +", "QInsMov.type can only be one of dict_keys(['=', '+'])"),
    (q.QInsResetF, "none", "QInsResetF.type can only be one of dict_keys(['all', 'single', 'phase'])"),
    (q.QInsResetF, " all", "QInsResetF.type can only be one of dict_keys(['all', 'single', 'phase'])"),
])
def test_unknown_type(cls, typ, message):
    cmd = cls("t", 1, 2, typ) if cls is q.QInsMov else cls("t", typ)
    with pytest.raises(q.AssemblyError) as e:
        bytes(cmd)
    assert str(e.value) == message


@pytest.mark.parametrize("width, steps", [(2e-9, 0), (3e-9, 1), (6e-9, 2), (10e-9, 2), (1e-6, 250), ("1e-6", 250)])
def test_idle_play_steps(width, steps):
    z = q.QInsPlayZero("t", width)
    assert z._pack_cmd() == [68, 0, 0, steps, 0, 0, 0, 0, 0]
    assert z.overhead == steps * (32 / 8e9)


def test_idle_play_reads_qnumber_when_packed():
    n = q.QNumber()
    z = q.QInsPlayZero("t", n)
    assert bytes(z)[6:10] == bytes(4)
    n.value = 1e-6
    assert bytes(z)[6:10] == Z("fa000000") and z.overhead == 250 * 4e-9


@pytest.mark.parametrize("amp, code", [(1.0, 32768), (-0.00001, 0), (0.5, 16384), (1.99999, 65535)])
def test_amplitude_code(amp, code):
    w = _with(q.QInsPlayWave("t", "f", "e", amp, 0, 0), envelop_slice=slice(0, 64, 64))
    assert bytes(w)[10:12] == struct.pack("<H", code)


@pytest.mark.parametrize("amp, exc", [(2.0, struct.error), (-0.1, struct.error), (100.0, struct.error), (1e6, ValueError),
                                      (float("nan"), ValueError), (float("inf"), ValueError), (1e300, ValueError)])
def test_amplitude_errors(amp, exc):
    w = _with(q.QInsPlayWave("t", "f", "e", amp, 0, 0), envelop_slice=slice(0, 64, 64))
    with pytest.raises(exc):
        bytes(w)


def test_play_wave_before_linking():
    w = q.QInsPlayWave("t", "f", "e", 0.5, 0, 0)
    for get in (lambda: bytes(w), lambda: w.overhead, w._pack_cmd):
        with pytest.raises(TypeError, match="unsupported operand"):
            get()
    w.envelop_slice = slice(-128, 0, 0)
    with pytest.raises(ValueError, match="envelope address"):
        bytes(w)


# ---------------------------------------------------------------- frequency and phase words
@pytest.mark.parametrize("freq, w", [(100e6, 0x03333333), (0, 0), (0.0, 0), (np.float64(100e6), 0x03333333),
                                     (4e9 - 1, 2 ** 31 - 1), (1, 1)])
def test_frequency_word(freq, w):
    r = q.ZYVCommand.frequency_normalization32(freq)
    assert type(r) is np.uint32 and r == w


@pytest.mark.parametrize("freq", [-1.0, 8e9, 8e9 - 0.5, float("nan"), float("inf"), -float("inf")])
def test_frequency_word_out_of_range(freq):
    with pytest.raises(ValueError, match="does not fit the 32-bit frequency word"):
        q.ZYVCommand.frequency_normalization32(freq)
    with pytest.raises(ValueError):
        bytes(q.QInsFrame("t", freq))


@pytest.mark.parametrize("phase, w", [(math.pi / 2, 0x40000000), (math.pi, 0x80000000), (-math.pi / 2, 0xC0000000),
                                      (3 * math.pi / 2, 0xC0000000), (0, 0), (2 * math.pi, 0), (-2 * math.pi, 0),
                                      (-1e-12, 0), (np.float64(math.pi), 0x80000000)])
def test_phase_word(phase, w):
    r = q.ZYVCommand.phase_normalization32(phase)
    assert type(r) is np.uint32 and r == w


@pytest.mark.parametrize("phase", [float("nan"), float("inf")])
def test_phase_word_not_finite(phase):
    with pytest.raises(ValueError, match="not a finite number"):
        q.ZYVCommand.phase_normalization32(phase)


# ---------------------------------------------------------------- packers
def test_drive_list2bytes():
    cmd = [1, 2, 3, 4, 5, 6, 7, 8, 9]
    out = q.ZYVCommand.list2bytes(cmd)
    assert out == struct.pack("=BBIIHHHIIBBBBBBBB", *cmd, *[0] * 8) and cmd == [1, 2, 3, 4, 5, 6, 7, 8, 9]
    assert q.ZYVCommand.list2bytes([np.uint32(1)] + [0] * 8)[0] == 1
    for bad in ((1,) * 9, type("L", (list,), {})([0] * 9)):
        with pytest.raises(TypeError):
            q.ZYVCommand.list2bytes(bad)
    with pytest.raises(struct.error, match="pack expected 17 items for packing"):
        q.ZYVCommand.list2bytes([0] * 8)
    with pytest.raises(struct.error):
        q.ZYVCommand.list2bytes([0, 0, 0.5] + [0] * 6)


def test_probe_list2bytes():
    assert q._ProbeCommand.list2bytes([3, 0, 0, 7, 0, 0, 0, 0]) == Z("0000 0000 0000 0000 0700 0000 0000 0300")
    assert q.QInsCapture.list2bytes([3, 0, 0, 7, 0, 0, 0, 0]) == q._ProbeCommand.list2bytes([3, 0, 0, 7, 0, 0, 0, 0])
    for bad in ([0] * 7, [0] * 9, [65536] + [0] * 7, [-1] + [0] * 7):
        with pytest.raises(struct.error):
            q._ProbeCommand.list2bytes(bad)
    with pytest.raises(TypeError):
        q._ProbeCommand.list2bytes((0,) * 8)


# ---------------------------------------------------------------- probe words
def test_probe_command_words():
    assert bytes(q._QInsPWaitTrig("t")) == bytes(16) == bytes(q._ProbeCommand("t"))
    assert bytes(_with(q._QInsPJump("t", "x"), ins_idx=5)) == Z("00000000 00000000 0500 0000 0000 0300")
    assert bytes(q._QInsPJump("t", "x"))[8:10] == bytes(2)
    assert bytes(q._QInsPTrigDelay("t", 40e-9)) == Z("0200 0000 0000 0000 0000 0000 0300 0100")
    assert bytes(q._QInsPTrigDelay("t", 24e-9))[:2] == Z("0200")
    assert bytes(q._QInsPTrigDelay("t", 8e-9))[:2] == Z("0000")
    assert all(c.overhead == 16e-9 for c in (q._ProbeCommand("t"), q._QInsPTrigDelay("t", 1.0)))
    n = q.QNumber()
    d = q._QInsPTrigDelay("t", n)
    n.value = 32e-9
    assert bytes(d)[:2] == Z("0200")
    for bad, exc in ((-1e-6, struct.error), (2e-3, struct.error), (None, TypeError), (float("nan"), ValueError)):
        with pytest.raises(exc):
            bytes(q._QInsPTrigDelay("t", bad))


def test_trig_delay_ignores_capture_step(config):
    q.korw_config("capture_step", 32e-9)
    assert bytes(q._QInsPTrigDelay("t", 48e-9))[:2] == Z("0300")


@pytest.mark.parametrize("width, delay, expected", [
    (1e-6, 0, "3e00 0000 3e00 0000 0000 0000 0300 0200"),
    (8e-9, 0, "0000 0000 0000 0000 0000 0000 0300 0200"),
    (24e-9, 0, "0200 0000 0200 0000 0000 0000 0300 0200"),
    (1e-6, -1e-6, "3e00 0000 3e00 0000 0000 0000 0300 0200"),
    (1e-6, 8e-9, "3e00 0000 3e00 0000 0000 0000 0300 0200"),
    (2.048e-6, 0, "8000 0000 8000 0000 0000 0000 0300 0200"),
    (1e-6, 80e-9, "0500 0000 0000 0000 0000 0000 0100 0200"
                  "3900 0000 3e00 0000 0000 0000 0300 0200"
                  "0500 0000 3e00 0000 0000 0000 0200 0200"),
    (32e-9, 32e-9, "0200 0000 0000 0000 0000 0000 0100 0200"
                   "0000 0000 0200 0000 0000 0000 0300 0200"
                   "0200 0000 0200 0000 0000 0000 0200 0200"),
])
def test_capture_words(width, delay, expected):
    c = q.QInsCapture("t", width, delay)
    assert bytes(c) == Z(expected)
    assert c.overhead == 0.0 and c._pack_cmd() == [0] * 9


def test_capture_errors_and_length(config):
    with pytest.raises(q.AssemblyError) as e:
        bytes(q.QInsCapture("t", 2.049e-6))
    assert str(e.value) == "Wide range 2.048e-06 when 2.049e-06 exceeds the maximum capture"
    with pytest.raises(struct.error):
        bytes(q.QInsCapture("t", 32e-9, 48e-9))
    assert len(q.QInsCapture("t", 1e-6)) == 62
    with pytest.raises(ValueError):
        len(q.QInsCapture("t", -1e-6))
    with pytest.raises(TypeError):
        bytes(q.QInsCapture("t", "wide"))
    q.korw_config("capture_step", 8e-9)
    assert len(q.QInsCapture("t", 1e-6)) == 125


# ---------------------------------------------------------------- envelopes
def test_envelope_bytes_leave_samples():
    a = np.array([0.5, -0.5, 1.0])
    env = q.QInsEnvelop("t", a)
    assert bytes(env) == Z("ff1f 01e0 ff3f") == bytes(env)
    assert a.tolist() == [0.5, -0.5, 1.0]
    assert bytes(q.QInsEnvelop("t", np.array([]))) == b""


@pytest.mark.parametrize("arr", [
    np.array([0.5, -0.5, 1.0], dtype=np.float32),
    np.array([[0.25, -1.0], [0.75, 0.1]]),
    np.array([0.5, -0.5, 1.0, 0.3])[::2],
    np.array([1, 0, -1]),
    np.array([True, False]),
    np.array([0.5, -0.5], dtype=">f8"),
])
def test_envelope_bytes_any_array(arr):
    assert bytes(q.QInsEnvelop("t", arr)) == (arr * 16383).astype(np.int16).tobytes()


@pytest.mark.parametrize("arr", [np.array([np.nan]), np.array([np.inf]), np.array([2.001]), np.array([-2.1]),
                                 np.array([3], dtype=np.int64), np.array([0.1, 2.1], dtype=np.float32)])
def test_envelope_out_of_range(arr):
    with pytest.raises(ValueError, match="must be finite and fit"):
        bytes(q.QInsEnvelop("t", arr))


@pytest.mark.parametrize("env", [[0.5], "abc", None])
def test_envelope_wrong_type(env):
    with pytest.raises(q.AssemblyError) as e:
        bytes(q.QInsEnvelop("t", env))
    assert str(e.value) == "The type of QInsEnvelop.envelop must be one of np.ndarray or wf.Waveform"


def test_envelope_configuration(config):
    q.korw_config("envelope_quant", 100)
    assert bytes(q.QInsEnvelop("t", np.array([0.5]))) == struct.pack("<h", 50)
    q.korw_config("envelope_dtype", np.int32)
    assert bytes(q.QInsEnvelop("t", np.array([0.5]))) == struct.pack("<i", 50)


def test_fast_and_object_paths_agree():
    """Our classes pack plain values directly; a subclass goes through _pack_cmd/list2bytes."""
    rng = np.random.default_rng(3)
    cases = []
    for _ in range(300):
        kind = rng.integers(0, 8)
        if kind == 0:
            c = q.QInsPlayWave("t", "f", "e", float(rng.uniform(-0.1, 2.1)), float(rng.uniform(-1e8, 8.1e9)),
                               float(rng.uniform(-10, 10)))
            c.envelop_slice = slice(int(rng.integers(0, 10)) * 64, int(rng.integers(10, 20)) * 64, 5)
            c.frame_idx = int(rng.integers(0, 66))
        elif kind == 1:
            c = q.QInsPlayZero("t", float(rng.uniform(-1e-8, 20.0)) if rng.random() < 0.2 else float(rng.uniform(0, 1e-6)))
        elif kind == 2:
            c = q.QInsMov("t", int(rng.integers(0, 300)), int(rng.integers(-5, 2 ** 33)), ["=", "+", "x"][rng.integers(0, 3)])
        elif kind == 3:
            c = q.QInsResetF("t", ["ALL", "single", "Phase", "bad"][rng.integers(0, 4)])
            c.frame_idx = int(rng.integers(0, 66))
        elif kind == 4:
            c = q.QInsJumpWithJudge("t", int(rng.integers(0, 2 ** 17)), int(rng.integers(0, 2 ** 17)), "x")
            c.ins_idx = int(rng.integers(0, 2 ** 33))
        elif kind == 5:
            c = q.QInsCapture("t", float(rng.uniform(0, 2.2e-6)), float(rng.uniform(-1e-7, 2.2e-6)))
        elif kind == 6:
            c = q._QInsPTrigDelay("t", float(rng.uniform(-1e-7, 2e-3)))
        else:
            c = q.QInsFrame("t", float(rng.uniform(-1e8, 8.1e9)))
            c.frame_idx = int(rng.integers(0, 66))
        cases.append(c)
    for c in cases:
        sub = type(type(c).__name__, (type(c),), {})
        twin = copy.copy(c)
        twin.__class__ = sub
        assert _outcome(c) == _outcome(twin), c


def _outcome(cmd):
    try:
        return bytes(cmd)
    except Exception as e:  # the same exception type and text on both roads
        return type(e), str(e)
