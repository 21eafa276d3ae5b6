"""The whole kernel road: kernel source, front end, the default pipeline and
the sequencer assembler."""
import re

import numpy as np
import pytest

from zyvdriver.compiler.assembler import Abi
from zyvdriver.korwave import _functions as kv
from zyvdriver.korwave import _ir
from zyvdriver.korwave._errors import CaptureError
from zyvdriver.korwave._pipeline import pipeline
from zyvdriver.korwave.kernel import KernelParseError, kernel

FILLERS = ("nop", "witi")


def program(k):
    """Runs the default pipeline; returns the envelope data and the program
    lines as (mnemonic, operand text) pairs, after checking the comments and
    that the assembler takes the text."""
    env, text = pipeline(k)
    lines = text.split("\n")
    rows = []
    for i, line in enumerate(lines):
        code, comment = line.split("# seq idx tag ")
        assert comment == str(i)
        rows.append((code.split(" ", 1)[0], code.split(" ", 1)[1].strip() if " " in code.strip() else ""))
    words = Abi.compile(text)
    assert len(words) % 8 == 0 and len(words) >= 8 * (3 + len(lines))
    return env, rows


def landing(rows, target):
    """The first instruction at or after line `target` that is not a filler."""
    for mnemonic, operands in rows[target:]:
        if mnemonic not in FILLERS:
            return mnemonic, operands
    return None


def jumps(rows, mnemonic):
    return [int(re.search(r"\$(-?\d+)", operands).group(1)) for m, operands in rows if m == mnemonic]


@kernel
def plays_and_captures(amp: "float" = 0.5):
    f: kv.Frame = kv.frame(100e6, 0.0, 1)
    e: kv.Envelope = kv.envelope(np.ones(64) * 0.5)
    kv.wait_trig()
    kv.play(f, e, amp)
    kv.wait(100e-9)
    kv.capture([1], 64e-9)
    kv.wait(200e-9)


@kernel
def branch():
    f: kv.Frame = kv.frame(100e6, 0.0, 1)
    e: kv.Envelope = kv.envelope(np.ones(64) * 0.5)
    r: kv.Reg = 0
    kv.wait_trig()
    r = kv.capture([1], 64e-9)
    kv.wait(200e-9)
    if r == 1:
        kv.play(f, e, 0.5)
        kv.wait(100e-9)
    else:
        kv.play(f, e, 0.25)
        kv.wait(100e-9)
    kv.capture([2], 64e-9)
    kv.wait(200e-9)


@kernel
def endless(n: "int" = 3):
    f: kv.Frame = kv.frame(100e6, 0.0, 1)
    e: kv.Envelope = kv.envelope(np.ones(64) * 0.5)
    i: kv.Var = 0
    while True:
        kv.wait_trig()
        for i in np.arange(n):
            kv.play(f, e, 0.5)
            kv.wait(100e-9)
        kv.capture([1], 64e-9)
        kv.wait(200e-9)


def meaningful(rows):
    return [(m, o) for m, o in rows if m not in FILLERS]


def test_plays_and_captures():
    env, rows = program(plays_and_captures())
    assert meaningful(rows) == [
        ("fmsi", "0b00000000000000000000000000000010 53687091 0"), ("wtg", ""), ("plyi", "1 0 2 16384 0 0 0"),
        ("capi", "0b00000010 0 16 0 0b0111"), ("jali", "$0")]


@kernel
def unset_frame():
    f: kv.Frame = kv.frame(100e6, 0.0, 1)
    e: kv.Envelope = kv.envelope(np.ones(64) * 0.5)
    kv.wait_trig()
    kv.play(2, e, 0.45)
    kv.wait(100e-9)


def test_a_play_on_a_frame_the_kernel_never_sets_sets_no_frequency_for_it():
    env, rows = program(unset_frame())
    assert meaningful(rows) == [
        ("fmsi", "0b00000000000000000000000000000010 53687091 0"), ("wtg", ""), ("plyi", "2 0 2 14745 0 0 0"),
        ("jali", "$0")]


def test_register_branch_jumps_land_where_meant():
    env, rows = program(branch())
    (cond,) = jumps(rows, "beqi")
    inside = [t for t in jumps(rows, "jali") if t != 0]
    assert len(inside) == 1
    assert landing(rows, cond) == ("plyi", "1 0 2 8192 0 0 0")          # the else branch
    assert landing(rows, inside[0]) == ("capi", "0b00000100 0 16 0 0b0111")  # the statement after the if
    body = meaningful(rows)
    assert [m for m, _ in body] == ["fmsi", "movi", "wtg", "capi", "jmov", "beqi", "plyi", "jali", "plyi",
                                    "capi", "jali"]
    assert body[5][1].startswith("%A0 0xae000001 ")


def test_endless_loop_jumps_to_its_head():
    env, rows = program(endless(2))
    body = meaningful(rows)
    assert [m for m, _ in body] == (["fmsi"] + ["wtg", "plyi", "plyi", "capi"] * 2 + ["jali", "jali"])
    back, closing = jumps(rows, "jali")
    head = [i for i, (m, _) in enumerate(rows) if m == "wtg"][1]
    assert landing(rows, back) == ("wtg", "") and back <= head
    assert all(m in FILLERS for m, _ in rows[back:head])


def test_checker_finding_names_the_kernel_line():
    @kernel
    def odd_capture():
        kv.wait_trig()
        kv.capture([1], 50e-9)
        kv.wait(200e-9)

    with pytest.raises(CaptureError) as info:
        pipeline(odd_capture())
    assert str(info.value) == ('in kernel odd_capture, line 4, "kv.capture([1], 50e-9)":\n'
                               '[error 0x1000]-CaptureError capi acq_time is not divisible')


def test_kernel_object_reused_across_runs():
    k = plays_and_captures()
    first = pipeline(k)[1]
    k(0.25)
    second = pipeline(k)[1]
    assert "16384" in first and "8192" in second and "16384" not in second


HEADER = len(Abi.compile(""))


def words(mnemonic, operands):
    """The 64-bit words of one program line, assembled on its own."""
    raw = Abi.compile("%s %s" % (mnemonic, operands))[HEADER:]
    return [int.from_bytes(raw[i:i + 8], "little") for i in range(0, len(raw), 8)]


@kernel
def phased(phase: "float" = 0.0):
    f: kv.Frame = kv.frame(100e6, phase, 1)
    e: kv.Envelope = kv.envelope(np.ones(64) * 0.5)
    kv.wait_trig()
    kv.frame_add([1], 1e6, phase)
    kv.play(f, e, 0.5, 0, 0.0, phase)
    kv.wait(100e-9)


@pytest.mark.parametrize("phase", [-np.pi / 2, 3 * np.pi / 2, 80 * np.pi, -7 * np.pi, 0.1])
def test_phases_wrap_in_the_words(phase):
    env, rows = program(phased(phase))
    (fmsi, fmai, plyi) = [(m, o) for m, o in meaningful(rows) if m in ("fmsi", "Fmai", "plyi")]
    second = words(*plyi)[1] & 0xFFFFFFFF
    assert (second >> 16, second & 0xFFFF) == (2, round(phase / (2 * np.pi) * 2048) % 2048)
    frame_word = round(phase / (2 * np.pi) * 2 ** 27) % 2 ** 27
    assert [words(*row)[1] & 0xFFFFFFFF for row in (fmsi, fmai)] == [frame_word, frame_word]


@kernel
def three_envelopes():
    f: kv.Frame = kv.frame(100e6, 0.0, 1)
    a: kv.Envelope = kv.envelope(np.ones(80) * 0.5)
    b: kv.Envelope = kv.envelope(np.ones(40) * 0.5)
    kv.wait_trig()
    kv.play(f, a, 0.5)
    kv.wait(100e-9)
    kv.play(f, b, 0.5)
    kv.wait(100e-9)
    b = kv.ins_envelope(np.ones(64) * 0.25)
    kv.play(f, b, 0.5)
    kv.wait(100e-9)


def test_envelopes_take_whole_blocks():
    env, rows = program(three_envelopes())
    plays = [o for m, o in meaningful(rows) if m == "plyi"]
    assert plays == ["1 0 3 16384 0 0 0", "1 3 2 16384 0 0 0", "1 5 2 16384 0 0 0"]
    fields = []
    for operands in plays:
        first, second = words("plyi", operands)
        fields.append(((first >> 32) & 0xFFFF, (second >> 16) & 0xFFFF))
    assert fields == [(0, 3), (3, 2), (5, 2)]     # (address, length) in blocks: none overlaps the next


@kernel
def probe_settings():
    kv.rotation([0], 1000 + 0j)
    kv.rotation([1], np.complex128(-3 + 4j))
    kv.threshold([0, 7], 1000.0)
    kv.wait_trig()
    kv.capture([0, 7], 64e-9)
    kv.wait(200e-9)


def test_integral_rotations_and_thresholds_are_written_as_ints():
    env, rows = program(probe_settings())
    assert [(m, o) for m, o in meaningful(rows) if m in ("prot", "pth", "capi")] == [
        ("prot", "0x1 1000 0"), ("prot", "0x2 -3 4"), ("pth", "0x81 1000"), ("capi", "0b10000001 0 16 0 0b0111")]


@kernel
def sweep(amps: "list" = [0.5, 1.0], gap: "float" = 100e-9):
    f: kv.Frame = kv.frame(100e6, 0.0, 1)
    e: kv.Envelope = kv.envelope(np.ones(64) * 0.5)
    levels: kv.Var = [x / 2 for x in amps]
    a: kv.Var = -1.0
    kv.wait_trig()
    for a in levels:
        kv.play(f, e, a)
        kv.wait(gap)


@pytest.mark.parametrize("args, kwargs, amplitudes", [
    ((), {}, ["8192", "16384"]),
    (([1.0],), {}, ["16384"]),
    ((), {"amps": [0.5, 0.5, 1.0]}, ["8192", "8192", "16384"]),
    ((None,), {"amps": [1.0]}, ["16384"]),
])
def test_declared_values_and_call_values_reach_the_words(args, kwargs, amplitudes):
    env, rows = program(sweep(*args, **kwargs))
    assert [o.split()[3] for m, o in rows if m == "plyi"] == amplitudes


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {"ampl": [1.0]}, "sweep() got an unexpected keyword argument 'ampl'"),
    (([1.0],), {"amps": [0.5]}, "sweep() got multiple values for argument 'amps'"),
])
def test_wrong_call_values_are_refused_at_the_call(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        sweep(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("count", [8, 9])
def test_eight_registers_assemble_and_a_ninth_is_refused(kernel_source, count):
    text = "@kernel\ndef k():\n" + "".join("    r%d: kv.Reg = %d\n" % (i, i) for i in range(count))
    k = kernel_source(text + "    kv.wait_trig()\n", kernel=kernel, kv=kv)["k"]
    if count == 8:
        env, rows = program(k())
        assert [o for m, o in rows if m == "movi"] == ["%%A%d %d" % (i, i) for i in range(8)]
    else:
        with pytest.raises(KernelParseError) as info:
            k()
        assert str(info.value) == ('in kernel k, line 11, "r8: kv.Reg = 8":\n'
                                   "a kernel holds at most 8 registers (%A0 to %A7)")


@kernel
def numbers(amp: "float" = 1.0, freq: "float" = 1e8, bias: "int" = 3, idx: "int" = 1):
    f: kv.Frame = kv.frame(freq, 0.0, idx)
    e: kv.Envelope = kv.envelope(np.ones(64) * 0.5)
    kv.wait_trig()
    kv.play(f, e, amp, bias, freq)
    kv.play(idx, e, amp)
    kv.wait(100e-9)


@pytest.mark.parametrize("args", [
    (np.float16(1.0), np.float32(1e8), np.int16(3), np.int16(1)),
    (np.float32(1.0), np.int32(100_000_000), np.uint8(3), 1.0),
])
def test_numpy_numbers_give_the_words_of_python_numbers(args):
    text = pipeline(numbers(*args))[1]
    assert Abi.compile(text) == Abi.compile(pipeline(numbers())[1])
    plays = [o for m, o in meaningful(program(numbers(*args))[1]) if m == "plyi"]
    assert plays == ["1 0 2 32767 3 53687091 0", "1 0 2 32767 0 0 0"]


@kernel
def receives(value: "int" = 255):
    r: kv.Reg = 0
    kv.wait_trig()
    r = kv.receive(value)
    if r == 65535:
        kv.nop()


def test_receive_channel_and_value_fill_the_branch_word():
    lines = pipeline(receives())[1].split("\n")
    raw = Abi.compile("\n".join(lines))[HEADER:]
    assert len(raw) == 8 * len(lines)                 # one word a line
    (at,) = [i for i, line in enumerate(lines) if line.startswith("beqi")]
    assert lines[at].startswith("beqi %A0 0xaeffffff $")
    assert int.from_bytes(raw[8 * at:8 * at + 4], "little") == 0xAEFFFFFF


@pytest.mark.parametrize("line, message", [
    ("f: kv.Frame = kv.frame(1e6, 0.0, 3.5)", "frame index must be 0 to 31, not 3.5"),
    ("kv.play(True, e)", "frame index must be 0 to 31, not True"),
    ("kv.frame_add([np.float16(2.5)], 1e6, 0.0)", "frame index must be 0 to 31, not 2.5"),
    ("r = kv.receive(300)", "feedback channel must be an integer from 0 to 255, not 300"),
    ("r = kv.receive(2.5)", "feedback channel must be an integer from 0 to 255, not 2.5"),
    ("kv.wait(1e308)", "wait time must be at most 8.589934589999999 (2147483647 cycles of 4 ns), not 1e+308"),
    ("kv.nops(-2)", "nop count must be an integer, 0 or more, not -2"),
    ("kv.wait_points(-32)", "wait points must be an integer, 0 or more, not -32"),
    ("f: kv.Envelope = kv.envelope(np.ones(64) * 1j)", "samples must be real, not complex: sample 0 is 1j"),
    ("w: kv.ArbWave = kv.arb_wave('w', [0.5j])", "samples must be real, not complex: sample 0 is 0.5j"),
])
def test_values_are_refused_at_the_line_that_wrote_them(kernel_source, line, message):
    text = "@kernel\ndef k():\n    r: kv.Reg = 0\n    e: kv.Envelope = kv.envelope(np.ones(64))\n    %s\n"
    k = kernel_source(text % line, kernel=kernel, kv=kv)["k"]
    with pytest.raises(KernelParseError) as info:
        k()
    call = line.split(" = ")[-1]                      # the call is quoted
    assert str(info.value) == 'in kernel k, line 5, "%s":\nFunction Parse Error, %s' % (call, message)


@kernel
def shaped(samples: "ndarray" = None):
    f: kv.Frame = kv.frame(100e6, 0.0, 1)
    e: kv.Envelope = kv.envelope(samples)
    kv.wait_trig()
    kv.play(f, e, 0.5)
    kv.wait(100e-9)


def test_an_envelope_keeps_the_samples_of_its_call():
    samples = np.full(64, 0.5)
    k = shaped(samples)
    samples[:] = np.nan                               # after the call: not the envelope's
    pipeline(k)
    (env,) = [i for i in k.instruction_list if isinstance(i, _ir.IREnvelope)]
    assert env.envelope.tolist() == [0.5] * 64
