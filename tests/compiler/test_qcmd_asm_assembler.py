"""The Assembler: tables, envelope memory, frames, linking, statistics, hand-over, assemble."""
import re

import numpy as np
import pytest

from zyvdriver.compiler import qcmd_asm as q
from zyvdriver.compiler.qcmd_asm import (AssemblyError, Assembler, QInsCapture, QInsEnd, QInsEnvelop, QInsFrame,
                                         QInsIncPhase, QInsJump, QInsJumpWithJudge, QInsMov, QInsPlayWave,
                                         QInsPlayZero, QInsResetF, QInsWait, QInsWaitTrig)

from kw_support import pack_generically


@pytest.fixture
def asm():
    return Assembler()


def env(tag, n, value=0.5):
    return QInsEnvelop(tag, np.full(n, value))


def worked_list():
    return [QInsFrame("f1", 100e6), env("e1", 128), QInsWaitTrig("w1"), QInsPlayWave("p1", "f1", "e1", 0.5, 0, 0),
            QInsCapture("c1", 1.024e-6), QInsPlayZero("z1", 100e-9), QInsWait("wt"), QInsEnd("end")]


def kinds(queue):
    return [type(c).__name__ for c in queue]


# ---------------------------------------------------------------- construction
def test_default_tables(asm):
    assert asm.ch_map == {1: [3, 4, 5, 6, 7, 8], 2: [11, 12, 13, 14, 15, 16]}
    assert asm.drive2probe[3] == 1 and asm.drive2probe[16] == 2
    assert list(asm.ad_delay) == [1, 2] and list(asm.da_delay) == [3, 4, 5, 6, 7, 8, 11, 12, 13, 14, 15, 16]
    assert all(type(h) is q.QNumber and h.value == 0 for h in [*asm.ad_delay.values(), *asm.da_delay.values()])
    assert asm.capture_count == {1: [], 2: []} and asm.capture_points == {1: [], 2: []}
    for t in (asm.raw_cmdq, asm.drive_cmdq):
        assert t == {ch: [] for ch in asm.da_delay}
    for t in (asm.frame_symbol, asm.envelop_symbol, asm.drive_symbol):
        assert t == {ch: {} for ch in asm.da_delay}
    assert asm.probe_cmdq == {1: [], 2: []} and asm.probe_symbol == {1: {}, 2: {}}
    img = asm.envelop_cache[3]
    assert img.dtype == np.int16 and img.shape == (102400,) and not img.any()
    assert img is not asm.envelop_cache[4] and asm.da_delay[3] is not asm.da_delay[4]
    assert list(vars(asm)) == ["ch_map", "ad_delay", "da_delay", "capture_count", "capture_points", "drive2probe",
                               "raw_cmdq", "probe_cmdq", "drive_cmdq", "envelop_cache", "frame_symbol",
                               "envelop_symbol", "drive_symbol", "probe_symbol"]


def test_custom_map_and_cache_size(config):
    m = {1: [5], 2: [5]}
    q.korw_config("envelope_cache", 1024)
    a = Assembler(m)
    assert a.ch_map is m and a.drive2probe == {5: 2} and a.envelop_cache[5].shape == (512,)
    assert Assembler({1: [5], 2: (6,)}).drive2probe == {5: 1, 6: 2}
    assert Assembler(ch_map=None).ch_map == Assembler().ch_map


# ---------------------------------------------------------------- envelopes and frames
def test_envelope_layout(asm):
    e1, e2 = env("a", 100), env("b", 32, 1.0)
    table, rest = asm.extract_envelop(3, [e1, QInsWait("w"), e2])
    assert table == {"a": e1, "b": e2} and kinds(rest) == ["QInsWait"]
    assert e1.envelop_slice == slice(0, 256, 200) and e2.envelop_slice == slice(256, 320, 64)
    img = asm.envelop_cache[3]
    assert img[:16].tolist() == [2, 0, 0, 4096] + [0] * 12
    assert (img[16:116] == 8191).all() and not img[116:144].any()
    assert (img[144:176] == 16383).all() and not img[176:].any()


def test_envelope_layout_edge_cases(asm):
    e0, e1 = env("z", 0), env("a", 10)
    asm.extract_envelop(3, [e0, e1])
    assert e0.envelop_slice == slice(0, 0, 0) and e1.envelop_slice == slice(0, 64, 20)
    full = env("f", 102384)
    asm.extract_envelop(4, [full])
    assert full.envelop_slice == slice(0, 204800, 204768) and asm.envelop_cache[4][-1] == 8191
    too_big = env("g", 102385)
    with pytest.raises(AssemblyError, match="^The envelopes of drive channel 5 need 102433 samples of envelope memory, "
                                            "which holds 102400$"):
        asm.extract_envelop(5, [env("x", 3), too_big])
    assert asm.envelop_cache[5][16] == 8191 and too_big.envelop_slice == slice(0, None, 1)


def test_envelope_relayout_and_wrong_list(asm):
    first = [env("a", 64), env("b", 64)]
    asm.extract_envelop(3, first)
    asm.extract_envelop(3, [env("c", 10, 1.0)])
    img = asm.envelop_cache[3]
    assert (img[16:26] == 16383).all() and not img[26:].any()
    assert first[1].envelop_slice == slice(128, 256, 128)
    for bad in ((), None, type("L", (list,), {})()):
        with pytest.raises(TypeError):
            asm.extract_envelop(3, bad)
        with pytest.raises(TypeError):
            Assembler.extract_frame(bad)


def test_frame_numbering(asm):
    f1, f2 = QInsFrame("a", 1e6), QInsFrame("b", 2e6)
    f2.frame_idx = 2
    cmdq = [f1, QInsWait("w"), f2]
    table = Assembler.extract_frame(cmdq)
    assert table == {"a": f1, "b": f2} and (f1.frame_idx, f2.frame_idx) == (0, 1)
    asm.set_chnl_cmdq(3, [QInsFrame("a", 1e6), QInsFrame("b", 1e6), QInsEnd("e")])
    assert [f.frame_idx for f in asm.frame_symbol[3].values()] == [0, 1]


# ---------------------------------------------------------------- linking
def test_worked_example(asm):
    cmdq = worked_list()
    asm.set_chnl_cmdq(3, cmdq)
    drive = asm.drive_cmdq[3]
    assert kinds(drive) == ["QInsFrame", "QInsWaitTrig", "QInsPlayWave", "QInsPlayZero", "QInsPlayZero", "QInsWait",
                            "QInsEnd"]
    assert drive[3].tag == "c1" and drive[3].width == 64 * 16e-9
    assert drive[2].envelop_slice == slice(0, 256, 256) and drive[2].frame_idx == 0
    assert asm.drive_symbol[3] == {"f1": 0, "w1": 1, "p1": 2, "c1": 3, "z1": 4, "wt": 5, "end": 6}
    probe = asm.probe_cmdq[1]
    assert kinds(probe) == ["_QInsPWaitTrig", "_QInsPWaitTrig", "_QInsPTrigDelay", "QInsCapture", "_QInsPTrigDelay",
                            "_QInsPJump"]
    assert probe[2].delay == 16e-9 and probe[4].delay == 25 * (32 / 8e9) and probe[5].ins_idx == 0
    assert probe[5].target == probe[0].tag and probe[3].tag != "c1"
    assert asm.probe_symbol[1] == {c.tag: i for i, c in enumerate(probe)}
    assert asm.capture_count[1] == [0, 1] and asm.capture_points[1] == [[], [64 * 16e-9]]
    # the caller's list and commands are untouched, except envelope slices
    fresh = worked_list()
    assert cmdq[:1] + cmdq[2:] == fresh[:1] + fresh[2:] and cmdq[4].tag == "c1" and cmdq[0].frame_idx == 0
    assert cmdq[1].envelop_slice == slice(0, 256, 256) and asm.raw_cmdq[3] is cmdq


def test_empty_list(asm):
    asm.set_chnl_cmdq(3, [])
    assert asm.drive_cmdq[3] == [] and kinds(asm.probe_cmdq[1]) == ["_QInsPWaitTrig", "_QInsPJump"]
    assert asm.probe_cmdq[1][1].ins_idx == 0
    assert asm.capture_count[1] == [0] and asm.capture_points[1] == [[]]
    img = asm.envelop_cache[3]
    assert img[:4].tolist() == [2, 0, 0, 4096] and not img[4:].any()
    first, second = asm.assemble(), asm.assemble()
    for a, b in zip(first, second):
        assert all(np.array_equal(a[k], b[k]) and a[k] is not b[k] for k in a)


def test_delays(asm):
    asm.set_drive_delay(3, 20e-9)
    asm.set_probe_delay(1, 32e-9)
    asm.set_chnl_cmdq(3, [QInsWaitTrig("w"), QInsPlayZero("z", 16e-9), QInsCapture("c", 64e-9), QInsEnd("e")])
    drive, probe = asm.drive_cmdq[3], asm.probe_cmdq[1]
    assert kinds(drive) == ["QInsWaitTrig", "QInsPlayZero", "QInsPlayZero", "QInsPlayZero", "QInsEnd"]
    assert drive[1].width is asm.da_delay[3]
    assert kinds(probe) == ["_QInsPWaitTrig", "_QInsPWaitTrig", "_QInsPTrigDelay", "QInsCapture", "_QInsPJump"]
    assert probe[2].delay == pytest.approx(48e-9) and type(probe[2].delay) is float
    asm.set_drive_delay(3, 40e-9)
    asm.set_probe_delay(1, 64e-9)
    e, d, p = asm.assemble()
    assert d[1][0][8 + 1] == 10 << 16  # the idle play of the drive delay packs 40 ns (10 steps)
    assert p[1].view(np.uint8)[32:34].tolist() == [3, 0]  # merged probe delay kept from hand-over: 48 ns
    asm.set_drive_delay(3, 0)
    assert asm.assemble()[1][1][0][9] == 0


def test_delays_set_after_hand_over(asm):
    asm.set_chnl_cmdq(3, [QInsWaitTrig("w"), QInsEnd("e")])
    asm.set_drive_delay(3, 40e-9)
    asm.set_probe_delay(1, 40e-9)
    assert kinds(asm.drive_cmdq[3]) == ["QInsWaitTrig", "QInsEnd"]
    assert kinds(asm.probe_cmdq[1]) == ["_QInsPWaitTrig", "_QInsPWaitTrig", "_QInsPJump"]
    with pytest.raises(KeyError):
        asm.set_drive_delay(1, 1e-9)
    with pytest.raises(KeyError):
        asm.set_probe_delay(3, 1e-9)


def test_jump_linking(asm):
    cmdq = [QInsWaitTrig("w"), QInsJump("j", "c"), QInsCapture("c", 32e-9), QInsJumpWithJudge("jj", 1, 1, "w"),
            QInsEnd("e")]
    asm.set_chnl_cmdq(3, cmdq)
    drive = asm.drive_cmdq[3]
    assert drive[1].ins_idx == 2 and kinds(drive)[2] == "QInsPlayZero" and drive[3].ins_idx == 0
    assert cmdq[1].ins_idx == 0
    with pytest.raises(KeyError, match="nowhere"):
        asm.set_chnl_cmdq(4, [QInsWait("w"), QInsJump("j", "w"), QInsJump("k", "nowhere")])
    assert asm.drive_cmdq[4] == []  # nothing stored


def test_link_jump_attributes(asm):
    class HasTarget:
        target = "x"

    class HasIndex:
        ins_idx = 3

    a, b = HasTarget(), HasIndex()
    dq, pq = asm._link_jump([a, b], [], {}, {})
    assert vars(a) == {} and vars(b) == {}
    with pytest.raises(TypeError):
        asm._link_jump((), [], {}, {})
    lst, table = [], {}
    assert asm._optimize_drive_q(lst, table) == (lst, table) and asm._optimize_drive_q(lst, table)[0] is lst


@pytest.mark.parametrize("cmd, message", [
    (QInsResetF("r", "all"), "The frame tag required by instruction QInsResetF(tag='r', type='all', frame='') "
                             "does not exist in the instruction queue of channel 3"),
    (QInsIncPhase("i", 0.0, "nope"), "The frame tag required by instruction QInsIncPhase(tag='i', phase=0.0, "
                                     "frame='nope') does not exist in the instruction queue of channel 3"),
    (QInsPlayWave("p", "f", "nope", 1.0, 0, 0), "The envelop tag required by instruction QInsPlayWave(tag='p', "
                                               "frame='f', envelop='nope', amp=1.0, attach_freq=0, attach_phase=0) "
                                               "does not exist in the instruction queue of channel 3"),
])
def test_missing_tags(asm, cmd, message):
    asm.set_chnl_cmdq(3, [QInsEnd("old")])
    with pytest.raises(AssemblyError) as e:
        asm.set_chnl_cmdq(3, [QInsFrame("f", 0.0), QInsCapture("c", 32e-9), QInsWaitTrig("w"), cmd])
    assert str(e.value) == message
    assert kinds(asm.drive_cmdq[3]) == ["QInsEnd"]  # previous programs stay
    assert asm.capture_count[1] == [1, 0]  # statistics as far as rebuilt


def test_zero_overhead_commands_give_no_delay(asm):
    asm.set_chnl_cmdq(3, [QInsFrame("f", 0.0), QInsMov("m", 1, 2), QInsIncPhase("i", 1.0, "f"), QInsResetF("r", "all", "f"),
                          QInsWait("w"), QInsJump("j", "w"), QInsEnd("e")])
    assert kinds(asm.probe_cmdq[1]) == ["_QInsPWaitTrig", "_QInsPJump"]


def test_duplicate_tags_keep_later_position(asm):
    asm.set_chnl_cmdq(3, [QInsWait("same"), QInsWait("same"), QInsEnd("e")])
    assert asm.drive_symbol[3]["same"] == 1


def test_probe_delay_merging_sum(asm):
    delays = [q._QInsPTrigDelay("d1", 0.1), q._QInsPTrigDelay("d2", 0.2), q._QInsPTrigDelay("d3", 0.3)]
    holder = q.QNumber()
    holder.value = 0.5
    queue = [q._QInsPWaitTrig("a"), *delays, q._QInsPTrigDelay("h", holder), q._QInsPWaitTrig("b"),
             q._QInsPTrigDelay("tail", 1.0)]
    res, table = asm._optimize_probe_q(queue)
    assert kinds(res) == ["_QInsPWaitTrig", "_QInsPTrigDelay", "_QInsPWaitTrig"]
    assert res[1].delay == sum([0.1, 0.2, 0.3, 0.5]) and table == {"a": 0, res[1].tag: 1, "b": 2}


# ---------------------------------------------------------------- statistics
def test_statistics(asm):
    assert (asm.probe_count(1), asm.probe_points(1), asm.longest_points(1), asm.probe_list(1),
            asm.trigger_count(1)) == (0, 0, 0, [], -1)
    asm.set_chnl_cmdq(3, [QInsWait("w")])
    assert (asm.trigger_count(1), asm.probe_count(1), asm.probe_points(1), asm.longest_points(1)) == (1 - 1, 0, 0, 0)
    asm.set_chnl_cmdq(3, [QInsWaitTrig("a"), QInsCapture("c1", 32e-9), QInsCapture("c2", 48e-9), QInsWaitTrig("b")])
    assert asm.capture_count[1] == [0, 2, 0] and asm.trigger_count(1) == 2
    w1, w2 = 2 * 16e-9, 3 * 16e-9
    assert asm.probe_count(1) == 2 and asm.probe_points(1) == w1 + w2
    assert asm.longest_points(1) == w2 and asm.probe_list(1) == [w1, w2]
    asm.set_chnl_cmdq(4, [QInsCapture("c", 8e-9)])
    assert asm.probe_count(1) == 1 and asm.probe_points(1) == 0 and asm.probe_list(1) == []
    assert asm.longest_points(1) == 0.0 and asm.capture_points[1] == [[0.0]]
    for f in (asm.probe_count, asm.probe_points, asm.longest_points, asm.probe_list, asm.trigger_count):
        with pytest.raises(KeyError):
            f(3)


def test_trigger_segments(asm):
    asm.set_chnl_cmdq(3, [QInsWaitTrig("a"), QInsCapture("c", 16e-9), QInsWaitTrig("b"), QInsWaitTrig("c2"),
                          QInsCapture("d", 16e-9), QInsCapture("e", 16e-9)])
    assert asm.capture_count[1] == [0, 1, 0, 2] and asm.trigger_count(1) == 3
    assert asm.capture_points[1][1] == [asm.drive_cmdq[3][1].width] == [16e-9]
    assert len(QInsCapture("x", 1e-6)) * 16e-9 == 0.992e-6


# ---------------------------------------------------------------- hand-over
def test_hand_over_errors(asm):
    with pytest.raises(AssemblyError) as e:
        asm.set_chnl_cmdq(1, [])
    assert str(e.value) == "OUT channel 1 does not exist"
    asm.set_chnl_cmdq(3, [QInsCapture("c", 16e-9)])
    t = (QInsWait("w"),)
    before = (list(asm.capture_count[1]), list(asm.capture_points[1]), asm.raw_cmdq[3])
    with pytest.raises(TypeError, match=r"^Assembler\.set_chnl_cmdq\(\) argument 'cmdq' must be list, not tuple$"):
        asm.set_chnl_cmdq(3, t)
    assert (asm.capture_count[1], asm.capture_points[1]) == before[:2] and asm.raw_cmdq[3] is before[2]
    asm.ch_map[1].append(99)
    with pytest.raises(AssemblyError, match="OUT channel 99 does not exist"):
        asm.set_chnl_cmdq(99, [])


def test_hand_over_restores_collector_state(asm):
    import gc

    assert gc.isenabled()
    asm.set_chnl_cmdq(3, worked_list())
    assert gc.isenabled()
    with pytest.raises(AssemblyError):
        asm.set_chnl_cmdq(3, [QInsResetF("r", "all", "nope")])
    assert gc.isenabled()
    gc.disable()
    try:
        asm.set_chnl_cmdq(3, worked_list())
        assert not gc.isenabled()
    finally:
        gc.enable()


def test_hand_over_of_two_channels(asm):
    asm.set_chnl_cmdq(3, [QInsCapture("c", 16e-9), QInsEnd("e3")])
    asm.set_chnl_cmdq(4, [QInsWaitTrig("w"), QInsEnd("e4")])
    assert asm.capture_count[1] == [0, 0] and kinds(asm.probe_cmdq[1])[1] == "_QInsPWaitTrig"
    assert kinds(asm.drive_cmdq[3]) == ["QInsPlayZero", "QInsEnd"]


def test_failed_linking_keeps_programs(asm):
    asm.set_chnl_cmdq(3, [env("a", 64), QInsEnd("e")])
    with pytest.raises(AssemblyError):
        asm.set_chnl_cmdq(3, [env("b", 10, 1.0), QInsPlayWave("p", "f", "b", 1.0, 0, 0)])
    e, d, p = asm.assemble()
    assert d[1][0][0] == 248 and e[1][0][16] == 16383


def test_same_list_twice_same_image(asm):
    cmdq = worked_list()
    asm.set_chnl_cmdq(3, cmdq)
    first = asm.assemble()
    asm.set_chnl_cmdq(3, cmdq)
    second = asm.assemble()
    for a, b in zip(first, second):
        for k in a:
            assert np.array_equal(a[k], b[k])


# ---------------------------------------------------------------- assemble
def test_assemble_without_hand_over(asm):
    e, d, p = asm.assemble()
    assert list(e) == list(d) == list(p) == [1, 2]
    assert e[1].shape == (6, 102400) and e[1].dtype == np.int16 and not e[1].any()
    assert d[1].shape == (6, 81920) and d[1].dtype == np.uint32 and not d[1].any()
    assert p[1].dtype == np.int32 and p[1].shape == (0,)


def test_assemble_rows(asm):
    asm.set_chnl_cmdq(4, worked_list())
    e, d, p = asm.assemble()
    words = b"".join(bytes(c) for c in asm.drive_cmdq[4])
    assert d[1][1][:len(words) // 4].tobytes() == words and not d[1][1][len(words) // 4:].any()
    assert not d[1][[0, 2, 3, 4, 5]].any()
    assert np.array_equal(e[1][1], asm.envelop_cache[4]) and e[1][1] is not asm.envelop_cache[4]
    probe = b"".join(bytes(c) for c in asm.probe_cmdq[1])
    assert p[1].tobytes() == probe and len(p[1]) == 4 * 6 and not p[1].flags.writeable
    asm.set_chnl_cmdq(4, [QInsEnd("e")])
    assert e[1][1][16] == 8191  # earlier result unchanged


def test_assemble_word_with_top_bit(asm):
    asm.set_chnl_cmdq(3, [QInsFrame("f", 7.9e9)])
    d = asm.assemble()[1][1]
    w = q.ZYVCommand.frequency_normalization32(7.9e9)
    assert w >= 2 ** 31 and int(d[0][0]) == 17 | (int(w) & 0xFFFF) << 16


def test_assemble_capture_with_delay(asm):
    asm.set_chnl_cmdq(3, [QInsCapture("c", 1e-6, 80e-9)])
    assert len(asm.assemble()[2][1]) == 4 * (1 + 3 + 1)


def test_assemble_program_limit(asm):
    asm.set_chnl_cmdq(3, [QInsWait(f"w{i}") for i in range(10239)] + [QInsEnd("e")])
    assert asm.assemble()[1][1][0][8 * 10239] == 248
    asm.set_chnl_cmdq(3, [QInsWait(f"w{i}") for i in range(10241)])
    with pytest.raises(ValueError):
        asm.assemble()


def program_of(n, name):
    """n drive commands: waits, then an end whose first word is 248."""
    return [QInsWait(f"{name}{i}") for i in range(n - 1)] + [QInsEnd(f"{name}e")]


TOO_LONG = "The drive program of drive channel {} needs 10241 commands (81928 words) of drive memory, " \
           "which holds 10240 commands (81920 words)"


# drive channel, its commands, the refusal (None: assembled); the other drive channel of probe
# channel 1 in the table holds 10240 commands
@pytest.mark.parametrize("ch, n, refusal", [(3, 10240, None), (3, 10241, TOO_LONG.format(3)),
                                            (8, 10240, None), (8, 10241, TOO_LONG.format(8))])
def test_drive_program_longer_than_the_drive_memory(asm, ch, n, refusal):
    other = 8 if ch == 3 else 3
    asm.set_chnl_cmdq(other, program_of(10240, "o"))
    asm.set_chnl_cmdq(ch, program_of(n, "c"))  # the hand-over takes the list as it is
    linked = asm.drive_cmdq[ch]
    if refusal is None:
        rows = asm.assemble()[1][1]
        for row in (rows[0], rows[5]):
            assert row[-8] == 248 and not row[:-8].any()
        return
    with pytest.raises(ValueError) as info:
        asm.assemble()
    assert type(info.value) is ValueError and str(info.value) == refusal
    assert asm.drive_cmdq[ch] is linked and len(linked) == 10241
    asm.set_chnl_cmdq(ch, program_of(10240, "c"))
    assert asm.assemble()[1][1][[0, 5], -8].tolist() == [248, 248]


def test_assemble_map_changes(asm):
    asm.ch_map[3] = []
    e, d, p = asm.assemble()
    assert d[3].shape == (0, 81920) and e[3].size == 0 and 3 not in p
    asm.ch_map[4] = [42]
    with pytest.raises(KeyError):
        asm.assemble()


def _program(seed, bad=None):
    rng = np.random.default_rng(seed)
    cmdq = [QInsFrame("f0", 1e8), QInsFrame("f1", 2.5e8)] + [env(f"e{i}", int(rng.integers(1, 300))) for i in range(4)]
    for i in range(200):
        k = rng.integers(0, 7)
        if k == 0:
            cmdq.append(QInsWaitTrig(f"w{i}"))
        elif k == 1:
            cmdq.append(QInsPlayWave(f"p{i}", f"f{i % 2}", f"e{i % 4}", float(rng.uniform(0, 1)),
                                     float(rng.uniform(0, 1e8)), float(rng.uniform(-7, 7))))
        elif k == 2:
            cmdq.append(QInsCapture(f"c{i}", float(rng.uniform(2e-7, 2e-6)), float(rng.uniform(0, 1e-7))))
        elif k == 3:
            cmdq.append(QInsIncPhase(f"i{i}", float(rng.uniform(-7, 7)), "f1"))
        elif k == 4:
            cmdq.append(QInsMov(f"m{i}", int(rng.integers(0, 16)), int(rng.integers(0, 1000)), "+"))
        elif k == 5:
            cmdq.append(QInsJumpWithJudge(f"j{i}", 1, 1, f"w{i}" if False else "f0"))
        else:
            cmdq.append(QInsPlayZero(f"z{i}", float(rng.uniform(0, 1e-6))))
    cmdq.append(QInsEnd("end"))
    if bad is not None:
        cmdq.insert(bad[0], bad[1])
    return cmdq


def _assembled(cmdq, subclass):
    a = Assembler()
    a.set_drive_delay(5, 12e-9)
    a.set_probe_delay(1, 20e-9)
    a.set_chnl_cmdq(5, cmdq)
    if subclass:
        pack_generically(a, 5, 1)
    try:
        return a.assemble()
    except Exception as e:
        # a capture goes to the probe program under a fresh tag
        return type(e), re.sub(r"tag='[0-9a-f]{10}'", "tag=...", str(e))


@pytest.mark.parametrize("bad", [None, (20, QInsMov("bad", 300, 0)), (30, QInsCapture("wide", 3e-6)),
                                 (40, QInsResetF("rst", "none", "f0")), (50, QInsPlayZero("neg", -1.0)),
                                 (60, QInsCapture("dgt", 16e-9, 64e-9))])
def test_fast_and_generic_assembly_agree(bad):
    """Our classes are packed straight into the arrays; subclasses go through bytes(cmd)."""
    fast = _assembled(_program(7, bad), False)
    generic = _assembled(_program(7, bad), True)
    if bad is None:
        for a, b in zip(fast, generic):
            assert list(a) == list(b)
            for k in a:
                assert a[k].dtype == b[k].dtype and np.array_equal(a[k], b[k])
    else:
        assert isinstance(fast, tuple) and isinstance(fast[0], type) and fast == generic


def test_user_command_objects(asm):
    class Raw:
        """Any object with tag, overhead and bytes."""
        tag = "raw"
        overhead = 32e-9

        def __bytes__(self):
            return b"\x01" * 32

    asm.set_chnl_cmdq(3, [Raw(), QInsEnd("e")])
    e, d, p = asm.assemble()
    assert d[1][0][:8].tobytes() == b"\x01" * 32 and d[1][0][8] == 248
    assert asm.probe_cmdq[1][1].delay == 32e-9


def test_overridden_steps_are_called():
    """A subclass goes through its own methods; the result equals the class's own run."""
    calls = []

    class Traced(Assembler):
        def _link_wave(self, drive_ch, cmdq):
            calls.append("link")
            return super()._link_wave(drive_ch, cmdq)

        def _optimize_probe_q(self, queue):
            calls.append("merge")
            return super()._optimize_probe_q(queue)

        def _link_jump(self, *args):
            calls.append("jump")
            return super()._link_jump(*args)

    plain, traced = Assembler(), Traced()
    for a in (plain, traced):
        a.set_probe_delay(1, 20e-9)
        a.set_drive_delay(5, 12e-9)
        a.set_chnl_cmdq(5, _program(11))
    assert calls == ["link", "merge", "jump"]
    p, t = plain.probe_cmdq[1], traced.probe_cmdq[1]
    assert kinds(p) == kinds(t)
    assert [getattr(c, "delay", None) for c in p] == [getattr(c, "delay", None) for c in t]
    assert [getattr(c, "ins_idx", None) for c in p] == [getattr(c, "ins_idx", None) for c in t]
    assert sorted(plain.probe_symbol[1].values()) == sorted(traced.probe_symbol[1].values())
    assert sorted(plain.drive_symbol[5].values()) == sorted(traced.drive_symbol[5].values())
    for x, y in zip(plain.assemble(), traced.assemble()):
        for k in x:
            assert np.array_equal(x[k], y[k])
    wave = traced._link_wave(5, [QInsPlayZero("z", 8e-9), QInsEnd("e")])
    assert kinds(wave[1]) == ["_QInsPWaitTrig", "_QInsPTrigDelay", "_QInsPTrigDelay", "_QInsPJump"]
    assert wave[3] == {c.tag: i for i, c in enumerate(wave[1])}


@pytest.mark.parametrize("cls", [Assembler, type("SubAssembler", (Assembler,), {})])
def test_linking_error_before_delay_conversion(cls):
    """Delays are converted when the probe queue is merged, after the whole list is linked."""

    class NoOverhead(QInsWait):
        overhead = None

    a = cls()
    bad_frame = [NoOverhead("n"), QInsCapture("c", 32e-9), QInsResetF("r", "all", "nope"), QInsCapture("d", 32e-9)]
    with pytest.raises(AssemblyError, match="^The frame tag required by instruction QInsResetF"):
        a.set_chnl_cmdq(3, bad_frame)
    assert a.capture_count[1] == [1]
    with pytest.raises(TypeError, match="float"):
        a.set_chnl_cmdq(3, [NoOverhead("n"), QInsCapture("c", 32e-9), QInsCapture("d", 32e-9)])
    assert a.capture_count[1] == [2] and a.drive_cmdq[3] == []
