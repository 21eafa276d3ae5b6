"""Benchmark of the Q-command assembler: 12 hand-overs and one assemble.

Workload (seeded): the default channel map, 12 drive channels, each list with 8
frames and 32 envelopes of 64 to 2048 samples, then 1000 trigger segments of
(phase step, 3 plays, 2 idle plays, a capture with probe delay, a register move,
a judge jump), closed by a wait and an end.  Each step is timed against a plain
Python rendering of the same steps (dataclass records, struct packing) in the
same run; the outputs of both are checked equal.  Each step is timed (best of
a few repeats) with the cyclic garbage collector paused, as `timeit` does, and
then again with it running.

    PYTHONPATH=src python3 bench/qcmd_asm.py
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # no idle BLAS threads competing for the CPU

import copy
import struct
import uuid
from collections import ChainMap
from dataclasses import dataclass
from typing import Union

import numpy as np

from zyvdriver.compiler import qcmd_asm as native
from _timing import best

# ---------------------------------------------------------------- plain Python rendering
CFG = dict(native.global_config)


def gen_tag():
    return uuid.uuid4().hex[:10]


class PNumber:
    def __init__(self):
        self.value = 0

    def __float__(self):
        return float(self.value)

    def __bool__(self):
        return bool(self.value)


@dataclass
class PCmd:
    tag: str

    def _check_attr(self):
        pass

    def __bytes__(self):
        self._check_attr()
        return self.list2bytes(self._pack_cmd())

    def _pack_cmd(self):
        return [0] * 9

    @property
    def overhead(self):
        return 0.0

    @staticmethod
    def list2bytes(cmd):
        return struct.pack("=BBIIHHHIIBBBBBBBB", *cmd, *[0] * 8)

    @staticmethod
    def frequency_normalization32(freq):
        return np.uint32(round(freq / CFG["OUTSrate"] * 4294967296))

    @staticmethod
    def phase_normalization32(phase):
        t = np.fmod(np.fmod(phase / np.pi / 2, 1) + 1, 1)
        return np.uint32(round(t * 4294967296) % 4294967296)


@dataclass
class PEnvelop(PCmd):
    envelop: np.ndarray

    def __post_init__(self):
        self.envelop_slice = slice(0, None, 1)

    def __bytes__(self):
        return (self.envelop * CFG["envelope_quant"]).astype(CFG["envelope_dtype"]).tobytes()


@dataclass
class PFrame(PCmd):
    freq: float

    def __post_init__(self):
        self.frame_idx = 0

    def _pack_cmd(self):
        return [17, self.frame_idx * 4, self.frequency_normalization32(self.freq), 0, 0, 0, 0, 0, 0]


@dataclass
class PMov(PCmd):
    reg: int
    value: int
    type: str = "="

    def __post_init__(self):
        self.type2head = {"=": 56, "+": 72}

    def _pack_cmd(self):
        return [self.type2head[self.type], self.reg, self.value, 0, 0, 0, 0, 0, 0]


@dataclass
class PWaitTrig(PCmd):
    def _pack_cmd(self):
        return [244, 0, 0, 0, 0, 0, 0, 0, 0]


@dataclass
class PIncPhase(PCmd):
    phase: float
    frame: str

    def __post_init__(self):
        self.frame_idx = 0

    def _pack_cmd(self):
        return [33, self.frame_idx * 4 + 1, self.phase_normalization32(self.phase), 0, 0, 0, 0, 0, 0]


@dataclass
class PPlayZero(PCmd):
    width: Union[float, PNumber]

    def _n(self):
        return round(float(self.width) / (CFG["play_zero_step"] / CFG["OUTSrate"]))

    def _pack_cmd(self):
        return [68, 0, 0, self._n(), 0, 0, 0, 0, 0]

    @property
    def overhead(self):
        return self._n() * (CFG["play_zero_step"] / CFG["OUTSrate"])


@dataclass
class PPlayWave(PCmd):
    frame: str
    envelop: str
    amp: float
    attach_freq: float
    attach_phase: float

    def __post_init__(self):
        self.frame_idx = 0
        self.envelop_slice = slice(0, None, 1)

    def _pack_cmd(self):
        s, step = self.envelop_slice, CFG["envelope_step"]
        return [4, self.frame_idx * 4, np.uint32(s.start / step), np.uint32((s.stop - s.start) / step),
                np.int32(self.amp * 32768), 0, 0, self.frequency_normalization32(self.attach_freq),
                self.phase_normalization32(self.attach_phase)]

    @property
    def overhead(self):
        return (self.envelop_slice.stop - self.envelop_slice.start) / 2 / CFG["OUTSrate"]


@dataclass
class PWait(PCmd):
    pass


@dataclass
class PJudge(PCmd):
    value: int
    mask: int
    target: str

    def __post_init__(self):
        self.ins_idx = 0

    def _pack_cmd(self):
        return [40, 16, (self.mask << 16) | self.value, self.ins_idx, 0, 0, 0, 0, 0]


@dataclass
class PEnd(PCmd):
    def _pack_cmd(self):
        return [248, 0, 0, 0, 0, 0, 0, 0, 0]


@dataclass
class PCapture(PCmd):
    width: float
    probe_delay: float = 0

    def __post_init__(self):
        self.ch_flag = {"all": 3, "ad": 2, "da": 1}

    def __len__(self):
        return round(self.width / CFG["capture_step"])

    @staticmethod
    def list2bytes(cmd):
        return struct.pack("=HHHHHHHH", *cmd[::-1])

    def __bytes__(self):
        step = CFG["capture_step"]
        d, n = round(self.probe_delay / step), round(self.width / step)
        if d > 0:
            lists = [[2, self.ch_flag["da"], 0, 0, 0, 0, 0, d], [2, self.ch_flag["all"], 0, 0, 0, n, 0, n - d],
                     [2, self.ch_flag["ad"], 0, 0, 0, n, 0, d]]
        else:
            lists = [[2, self.ch_flag["all"], 0, 0, 0, n, 0, n]]
        return b"".join(self.list2bytes(x) for x in lists)


@dataclass
class PProbe:
    tag: str

    def __bytes__(self):
        return struct.pack("=HHHHHHHH", *self._pack_cmd()[::-1])

    def _pack_cmd(self):
        return [0] * 8


@dataclass
class PPTrigDelay(PProbe):
    delay: Union[float, PNumber]

    def __post_init__(self):
        self.ch_flag = {"all": 3, "ad": 2, "da": 1}

    def _pack_cmd(self):
        return [1, self.ch_flag["all"], 0, 0, 0, 0, 0, round(float(self.delay) / 16e-9)]


@dataclass
class PPWaitTrig(PProbe):
    pass


@dataclass
class PPJump(PProbe):
    target: str

    def __post_init__(self):
        self.ins_idx = 0

    def _pack_cmd(self):
        return [3, 0, 0, self.ins_idx, 0, 0, 0, 0]


class PyAssembler:
    def __init__(self):
        self.ch_map = {1: [3, 4, 5, 6, 7, 8], 2: [11, 12, 13, 14, 15, 16]}
        self.ad_delay = {p: PNumber() for p in self.ch_map}
        self.da_delay = {d: PNumber() for ds in self.ch_map.values() for d in ds}
        self.capture_count = {p: [] for p in self.ch_map}
        self.capture_points = {p: [] for p in self.ch_map}
        self.drive2probe = {d: p for p, ds in self.ch_map.items() for d in ds}
        self.drive_cmdq = {d: [] for d in self.da_delay}
        self.probe_cmdq = {p: [] for p in self.ch_map}
        self.envelop_cache = {d: np.zeros(CFG["envelope_cache"] // 2, np.int16) for d in self.da_delay}
        self.frame_symbol = {d: {} for d in self.da_delay}
        self.envelop_symbol = {d: {} for d in self.da_delay}

    def set_chnl_cmdq(self, ch, cmdq):
        p = self.drive2probe[ch]
        self.capture_count[p], self.capture_points[p] = [], []
        envs = [c for c in cmdq if isinstance(c, PEnvelop)]
        rest = [copy.copy(c) for c in cmdq if not isinstance(c, PEnvelop)]
        img = self.envelop_cache[ch]
        img[:16] = CFG["envelope_head"]
        img[16:] = 0
        table, off, step = {}, 0, CFG["envelope_step"]
        for e in envs:
            b = bytes(e)
            end = off + (len(b) + step - 1) // step * step
            img[16 + off // 2:16 + (off + len(b)) // 2] = np.frombuffer(b, CFG["envelope_dtype"])
            e.envelop_slice = slice(off, end, len(b))
            off = end
            table[e.tag] = e
        self.envelop_symbol[ch] = table
        frames = {}
        for i, f in enumerate(c for c in rest if isinstance(c, PFrame)):
            f.frame_idx = i
            frames[f.tag] = f
        self.frame_symbol[ch] = frames
        dq, pq, ds, _ = self._link_wave(ch, rest)
        pq, ps = self._optimize_probe_q(pq)
        for q_, s_ in ((dq, ds), (pq, ps)):
            for c in q_:
                if hasattr(c, "ins_idx") and hasattr(c, "target"):
                    c.ins_idx = s_[c.target]
        self.drive_cmdq[ch], self.probe_cmdq[p] = dq, pq

    def _link_wave(self, ch, cmdq):
        symbols = ChainMap(self.frame_symbol[ch], self.envelop_symbol[ch])
        dq, pq, ds, ps = [], [PPWaitTrig(gen_tag())], {}, {}
        ps[pq[0].tag] = 0
        p = self.drive2probe[ch]
        dd, ad = self.da_delay[ch], self.ad_delay[p]
        self.capture_count[p].append(0)
        self.capture_points[p].append([])
        for c in cmdq:
            if hasattr(c, "frame_idx") and hasattr(c, "frame"):
                c.frame_idx = symbols[c.frame].frame_idx
            if hasattr(c, "envelop_slice") and hasattr(c, "envelop"):
                c.envelop_slice = symbols[c.envelop].envelop_slice
            if isinstance(c, PCapture):
                w = len(c) * CFG["capture_step"]
                z = PPlayZero(tag=c.tag, width=w)
                c.tag = gen_tag()
                dq.append(z)
                pq.append(c)
                self.capture_count[p][-1] += 1
                self.capture_points[p][-1].append(w)
            elif isinstance(c, PWaitTrig):
                self.capture_count[p].append(0)
                self.capture_points[p].append([])
                dq.append(c)
                pq.append(PPWaitTrig(gen_tag()))
                ds[dq[-1].tag], ps[pq[-1].tag] = len(dq) - 1, len(pq) - 1
                if dd:
                    dq.append(PPlayZero(gen_tag(), dd))
                if ad:
                    pq.append(PPTrigDelay(gen_tag(), ad))
            else:
                d = PPTrigDelay(tag=gen_tag(), delay=c.overhead)
                dq.append(c)
                pq.append(d)
            ds[dq[-1].tag], ps[pq[-1].tag] = len(dq) - 1, len(pq) - 1
        pq.append(PPJump(gen_tag(), pq[0].tag))
        ps[pq[-1].tag] = len(pq) - 1
        return dq, pq, ds, ps

    def _optimize_probe_q(self, queue):
        symbol, idx, cache, res = {}, 0, [], []
        for c in queue:
            if isinstance(c, PPTrigDelay):
                cache.append(c)
                continue
            nd = PPTrigDelay(gen_tag(), sum(float(x.delay) for x in cache))
            if nd.delay != 0:
                res.append(nd)
                symbol[nd.tag] = idx
                idx += 1
            res.append(c)
            symbol[c.tag] = idx
            idx += 1
            cache = []
        return res, symbol

    def assemble(self):
        envs, drives = {}, {}
        for p, chs in self.ch_map.items():
            mat = np.zeros(len(chs) * 81920, np.uint32).reshape(len(chs), 81920)
            for i, ch in enumerate(chs):
                w = np.frombuffer(b"".join(bytes(c) for c in self.drive_cmdq[ch]), np.int32)
                mat[i][:len(w)] = w
            drives[p] = mat
            envs[p] = np.array([self.envelop_cache[ch] for ch in chs])
        probes = {p: np.frombuffer(b"".join(bytes(c) for c in q_), np.int32) for p, q_ in self.probe_cmdq.items()}
        return envs, drives, probes


# ---------------------------------------------------------------- workload
def workload(seed, classes):
    """The 12 command lists, built from the same seeded draws for either record family."""
    (Frame, Envelop, WaitTrig, IncPhase, PlayWave, PlayZero, Capture, Mov, Judge, Wait, End) = classes
    rng = np.random.default_rng(seed)
    lists = {}
    for ch in [3, 4, 5, 6, 7, 8, 11, 12, 13, 14, 15, 16]:
        cmdq = [Frame(f"f{i}", float(rng.uniform(50e6, 500e6))) for i in range(8)]
        cmdq += [Envelop(f"e{i}", rng.uniform(-1, 1, int(rng.integers(64, 2049)))) for i in range(32)]
        for s in range(1000):
            w = f"w{s}"
            cmdq.append(WaitTrig(w))
            cmdq.append(IncPhase(f"i{s}", float(rng.uniform(-7, 7)), f"f{rng.integers(0, 8)}"))
            for k in range(3):
                cmdq.append(PlayWave(f"p{s}.{k}", f"f{rng.integers(0, 8)}", f"e{rng.integers(0, 32)}",
                                     float(rng.uniform(0, 1)), float(rng.uniform(0, 100e6)), float(rng.uniform(-7, 7))))
            for k in range(2):
                cmdq.append(PlayZero(f"z{s}.{k}", float(rng.uniform(4e-9, 1e-6))))
            cmdq.append(Capture(f"c{s}", float(rng.uniform(2e-7, 2e-6)), float(rng.uniform(16e-9, 1e-7))))
            cmdq.append(Mov(f"m{s}", int(rng.integers(0, 16)), int(rng.integers(0, 1000)), "+"))
            cmdq.append(Judge(f"j{s}", 1, 1, w))
        cmdq += [Wait("wait"), End("end")]
        lists[ch] = cmdq
    return lists


NATIVE = (native.QInsFrame, native.QInsEnvelop, native.QInsWaitTrig, native.QInsIncPhase, native.QInsPlayWave,
          native.QInsPlayZero, native.QInsCapture, native.QInsMov, native.QInsJumpWithJudge, native.QInsWait,
          native.QInsEnd)
PLAIN = (PFrame, PEnvelop, PWaitTrig, PIncPhase, PPlayWave, PPlayZero, PCapture, PMov, PJudge, PWait, PEnd)


def main(repeat=3):
    lists_n, lists_p = workload(2024, NATIVE), workload(2024, PLAIN)
    an, ap = native.Assembler(), PyAssembler()

    def hand_n():
        for ch, l in lists_n.items():
            an.set_chnl_cmdq(ch, l)

    def hand_p():
        for ch, l in lists_p.items():
            ap.set_chnl_cmdq(ch, l)

    for pause_gc in (True, False):
        th_n, _ = best(hand_n, repeat, pause_gc)
        th_p, _ = best(hand_p, repeat, pause_gc)
        ta_n, out_n = best(an.assemble, repeat, pause_gc)
        ta_p, out_p = best(ap.assemble, repeat, pause_gc)
        for a, b in zip(out_n, out_p):
            assert list(a) == list(b)
            for k in a:
                assert np.array_equal(a[k], b[k]), k
        ncmd = sum(len(l) for l in lists_n.values())
        print(f"workload: 12 drive channels, {ncmd} commands; garbage collector "
              f"{'paused while timing' if pause_gc else 'running'}")
        print(f"  hand-over x12: native {th_n * 1e3:8.1f} ms   plain Python {th_p * 1e3:8.1f} ms   "
              f"ratio {th_p / th_n:5.1f}x")
        print(f"  assemble     : native {ta_n * 1e3:8.1f} ms   plain Python {ta_p * 1e3:8.1f} ms   "
              f"ratio {ta_p / ta_n:5.1f}x")


if __name__ == "__main__":
    main()
