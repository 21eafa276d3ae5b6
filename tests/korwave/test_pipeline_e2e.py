"""Hand-built IR lists, and kernels with envelope or external-memory data through the front end,
through `pipeline` with the default rules, checkers, optimisers and translator: the program text
assembles, and every jump's target word is the instruction the IR meant."""
import numpy as np
import pytest

from zyvdriver.compiler.assembler import Abi
from zyvdriver.korwave import _checkers, _errors, _ir as ir, _optimizations, _rules, _translate
from zyvdriver.korwave._pipeline import pipeline

HEADER_WORDS = 3


def default_pass_params():
    return {
        "rules": [_rules.EnvelopeRule, _rules.PreConfigRule, _rules.WitiRule, _rules.WtgAlign, _rules.BranchRule,
                  _rules.TimingRule, _rules.ReTagRule, _rules.AddJumpRule],
        "checkers": [_checkers.OverlapChecker, _checkers.EnvelopeChecker, _checkers.FmsiChecker,
                     _checkers.PlyChecker, _checkers.DrstChecker, _checkers.CapiChecker,
                     _checkers.IRNumberChecker, _checkers.TwoCapiChecker, _checkers.EmptyWtgChecker],
        "optimizers": [_optimizations.JumpImmOptimizer, _optimizations.PlyiAmpOptimizer,
                       _optimizations.PlayDDROptimizer],
        "translate": _translate.NormalTranslator,
    }


def assemble(program):
    """Assembles the text and gives its lines, the word address of every line and, for every jump
    line, the pair (target word packed in it, line index it names)."""
    words = Abi.compile(program)
    lines = [line.split("# seq idx tag ")[0].strip() for line in program.split("\n")]
    addresses, address = [], HEADER_WORDS
    for text in lines:
        addresses.append(address)
        address += Abi.parse(text, 0).abi_count
    assert len(words) == 8 * address
    jumps = {}
    for i, text in enumerate(lines):
        if text.split(" ")[0] in ("jali", "beqi"):
            first = words[8 * addresses[i]: 8 * addresses[i] + 8]
            jumps[i] = (int.from_bytes(first[4:6], "little"), int(text.rsplit("$", 1)[1]))
    return lines, addresses, jumps


def landing(lines, index):
    """The first line from `index` on that is not a no-op: where a jump's run of padding ends."""
    while lines[index] == "nop":
        index += 1
    return index


def run(make_kernel, build, **pass_params):
    k = make_kernel(pass_params={**default_pass_params(), **pass_params})
    k.instruction_list = build(k)
    given = list(k.instruction_list)
    data, program = pipeline(k)
    assert k.instruction_list == given
    lines, addresses, jumps = assemble(program)
    for line, (word, named) in jumps.items():
        assert word == addresses[named], (line, lines[line])
    return k, data, lines, jumps


# The envelope of every play: the envelope rule lays it out (64 samples) when it stands in the list.
ENVELOPE = ir.IREnvelope(np.ones(64) * 0.5)


def play(amp):
    return ir.IRPlayImm(0, ENVELOPE, amp, 0, 0, 0)


def test_linear_program(make_kernel):
    plays = [play(0.5), play(0.25)]

    def build(k):
        return [ENVELOPE, ir.IRFrame(1e8, 0, 0), ir.IRWaitTrig(), plays[0], ir.IRWait(1e-7),
                ir.IRCapture([1e8], 1.024e-6, 0, 1.024e-6), ir.IRWait(2e-7), plays[1]]

    k, data, lines, jumps = run(make_kernel, build)
    assert data.dtype == np.float64 and data.shape == (0,)
    assert lines[:4] == ["nop", "nop", "nop", "fmsi 0b00000000000000000000000000000001 53687091 0"]
    assert "wtg" in lines and "capi 0b00000000 0 256 256 0b0111" in lines
    assert [lines[k.instr_target_map[p.tag]] for p in plays] == ["plyi 0 0 2 16384 0 0 0", "plyi 0 0 2 8192 0 0 0"]
    assert lines[-4:] == ["jali $0", "nop", "nop", "nop"]
    assert list(jumps.values()) == [(HEADER_WORDS, 0)]


@pytest.mark.parametrize("wait", ["IRWait", "IRWaitPoints"])
def test_endless_loop_jumps_back_to_the_loop_body(make_kernel, wait):
    loop_first = []

    def build(k):
        def body():
            pause = ir.IRWait(1e-7) if wait == "IRWait" else ir.IRWaitPoints(64, kernel=k)
            return [play(0.1), pause, play(0.2), ir.IRWait(4e-8)]

        head = ir.IRPlaceholder()
        loop = body()
        loop_first.append(loop[0])
        return [ENVELOPE, ir.IRWaitTrig()] + body() + [head] + loop + \
            [ir.IRJumpImmNormal(head, kernel=k)]

    k, data, lines, jumps = run(make_kernel, build)
    (loop_line, loop_jump), (end_line, end_jump) = sorted(jumps.items())
    assert landing(lines, loop_jump[1]) == k.instr_target_map[loop_first[0].tag]
    assert lines[k.instr_target_map[loop_first[0].tag]] == "plyi 0 0 2 3277 0 0 0"
    assert lines.count("plyi 0 0 2 3277 0 0 0") == 2  # the copy before the loop, then the loop
    assert end_jump[1] == 0 and end_line > loop_line
    assert "" not in lines  # no line without an instruction shifts the numbering


def test_if_else_jumps(make_kernel):
    marks = {}

    def build(k):
        cond, inside = ir.IRJumpConditional(1, 1, 0), ir.IRJumpInside()
        else_mark, end_mark = ir.IRTimingPlaceholder(), ir.IRTimingPlaceholder()
        else_mark.tag, end_mark.tag = cond.tag, inside.tag
        marks.update(else_play=play(0.3), after=play(0.4))
        return [ENVELOPE, ir.IRWaitTrig(), play(0.1), ir.IRWait(1e-7),
                cond, play(0.2), ir.IRWait(4e-8), inside,
                else_mark, marks["else_play"], ir.IRWait(4e-8),
                ir.IRWait(4e-9), end_mark, marks["after"]]

    k, data, lines, jumps = run(make_kernel, build)
    by_kind = {lines[i].split(" ")[0] + str(n): j for n, (i, j) in enumerate(sorted(jumps.items()))}
    assert set(by_kind) == {"beqi0", "jali1", "jali2"}
    assert landing(lines, by_kind["beqi0"][1]) == k.instr_target_map[marks["else_play"].tag]
    assert landing(lines, by_kind["jali1"][1]) == k.instr_target_map[marks["after"].tag]
    assert lines[k.instr_target_map[marks["else_play"].tag]] == "plyi 0 0 2 9830 0 0 0"
    assert lines[k.instr_target_map[marks["after"].tag]] == "plyi 0 0 2 13107 0 0 0"
    assert by_kind["jali2"][1] == 0


def test_external_memory_program(make_kernel):
    waves = [ir.IRArbWaveform("a", np.zeros(25600)), ir.IRArbWaveform("b", np.zeros(12800))]
    plays = []

    def build(k):
        plays.extend(ir.IRPlayDDRImm(w, kernel=k) for w in (waves[0], waves[1], waves[1]))
        return waves + [ir.IRWaitTrig(), ir.IRWait(1.2e-7), plays[0], ir.IRWait(1e-7), plays[1],
                        ir.IRWaitTrig(), plays[2]]

    rules = default_pass_params()["rules"]
    k, names, lines, jumps = run(make_kernel, build, rules=rules[:-1] + [_rules.PlayDDRRule, rules[-1]],
                                 translate=_translate.PlayDDRTranslator)
    assert names == ["a", "b"]
    assert [w.offset for w in waves] == [0, 51200]
    assert "wtg" not in lines and not any(line.startswith("witi") for line in lines)
    assert [(p.wave_delay, p.mode) for p in plays] == [(1.2e-7, 3), (1e-7, 2), (0, 1)]
    assert [lines[k.instr_target_map[p.tag]] for p in plays] == [
        "plyiddr 0, 18432, 2, 29, 3, 0, 0", "plyiddr 51200, 25600, 1, 25, 2, 0, 0",
        "plyiddr 51200, 25600, 1, 0, 1, 0, 0"]
    assert list(jumps.values()) == [(HEADER_WORDS, 0)]


def test_a_checker_finding_stops_the_run(make_kernel):
    captured = []

    class Spy(_optimizations.JumpImmOptimizer):
        def __init__(self):
            captured.append(self)

    def build(k):
        return [ENVELOPE, ir.IRWaitTrig(), play(0.5), ir.IRWait(1e-7), ir.IRCapture([1e8], 1e-6, 0, 1e-6)]

    k = make_kernel(pass_params={**default_pass_params(), "optimizers": [Spy]})
    k.instruction_list = build(k)
    with pytest.raises(_errors.CaptureError, match=r"^\[error 0x1000\]-CaptureError capi acq_time is not divisible$"):
        pipeline(k)
    assert len(k.errors_seen) == 1 and captured == []


def test_the_stages_are_the_kernel_defaults():
    from zyvdriver.korwave.kernel import Kernel

    assert Kernel().pass_params == default_pass_params()


# ------------------------------------------------------------------ kernels through the front end
KERNELS = {
    "envelopes": '''
        def k():
            f: kv.Frame = kv.frame(100e6, 0.0, 1)
            e: kv.Envelope = kv.envelope(np.ones(64) * 0.5)
            e2: kv.Envelope = kv.ins_envelope(np.ones(128) * 0.25)
            r: kv.Reg = 0
            kv.wait_trig()
            r = kv.capture([1], 64e-9)
            kv.wait(200e-9)
            if r == 1:
                kv.play(f, e, 0.5)
                kv.wait(100e-9)
            else:
                kv.play(f, e2, 0.25)
                kv.wait(100e-9)
            kv.capture([2], 64e-9)
            kv.wait(200e-9)
        ''',
    "external memory": '''
        def k():
            w: kv.ArbWave = kv.arb_wave("w", np.zeros(25600))
            r: kv.Reg = 0
            kv.wait_trig()
            r = kv.capture([1], 64e-9)
            kv.wait(200e-9)
            if r == 1:
                kv.play_ddr(w)
                kv.wait(100e-9)
            else:
                kv.capture([3], 64e-9)
                kv.wait(100e-9)
            kv.capture([2], 64e-9)
            kv.wait(200e-9)
        ''',
}


def past_padding(lines, index):
    """The first line from `index` on that is neither a no-op nor a delay."""
    while lines[index] == "nop" or lines[index].startswith("witi "):
        index += 1
    return index


@pytest.mark.parametrize("name, checkers, else_first, envelope_samples", [
    ("envelopes", [c for c in default_pass_params()["checkers"] if c is not _checkers.EnvelopeChecker],
     "plyi 1 2 4 8192 0 0 0", 192),
    ("external memory", default_pass_params()["checkers"], "capi 0b00001000 0 16 0 0b0111", 0),
])
def test_kernel_data_take_no_line_and_jumps_land_where_meant(kernel_source, name, checkers, else_first,
                                                             envelope_samples):
    from zyvdriver.korwave import _functions as kv
    from zyvdriver.korwave.kernel import kernel

    k = kernel(kernel_source(KERNELS[name], kv=kv, np=np)["k"])()
    k.pass_params["checkers"] = checkers
    assert k.pass_params["translate"] is _translate.NormalTranslator
    data, program = pipeline(k)
    assert data.size == envelope_samples
    lines, addresses, jumps = assemble(program)
    assert "" not in lines
    (beqi_line, (beqi_word, beqi_named)), (jali_line, (jali_word, jali_named)), (_, end) = sorted(jumps.items())
    assert lines[beqi_line].startswith("beqi ") and lines[jali_line].startswith("jali ") and end == (HEADER_WORDS, 0)
    assert (beqi_word, jali_word) == (addresses[beqi_named], addresses[jali_named])
    assert lines[past_padding(lines, beqi_named)] == else_first
    assert lines[past_padding(lines, jali_named)] == "capi 0b00000100 0 16 0 0b0111"
