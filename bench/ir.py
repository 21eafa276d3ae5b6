"""Benchmark of the IR instruction module against plain-Python classes doing the same.

A seeded mix of 20,000 instructions (40% IRNop, 15% IRDelay, 15% IRPlayImm on 50
envelopes, 10% IRWait, 5% each IRCapture, IRFrame, IRJumpImmNormal with a kernel,
IRWaitTrig) is built, timed three times over overhead and wait_time, rendered as the
translator renders it, the instructions of unfixed duration are copied, and envelopes
of 100,000 samples in all are encoded.  Prints the time of each step and the ratio
plain Python / native (above 1 means the native module is faster).

    PYTHONPATH=src python3 bench/ir.py
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads only add noise here

import abc  # noqa: E402
import copy  # noqa: E402
import random  # noqa: E402
import uuid  # noqa: E402
from enum import IntFlag  # noqa: E402

import numpy as np  # noqa: E402

import zyvdriver.korwave._ir as native  # noqa: E402
from _timing import best

global_config = {"envelope_dtype": np.int16, "envelope_quant": 16383}


# ---------------------------------------------------------------- plain Python
class GenTagMixin:
    @property
    def generate_tag(self):
        return uuid.uuid4().hex[:10]


class IRBase(GenTagMixin, abc.ABC):
    def __init__(self, **kwargs):
        self.tag = self.generate_tag
        self.real_wait_time = 0
        self.line = 0
        self.kernel = kwargs.get("kernel")
        self.index_map = {}

    def __repr__(self):
        return f"<{self.__class__.__name__}: {self.tag}>: {self}"

    def __str__(self):
        self._check_attr()
        return self._pack_cmd()

    def __format__(self, format_spec):
        return format(str(self), format_spec)

    def __len__(self):
        return len(str(self))

    @abc.abstractmethod
    def _pack_cmd(self) -> "str":
        return ""

    @abc.abstractmethod
    def _check_attr(self):
        pass

    @property
    @abc.abstractmethod
    def overhead(self):
        return 0

    @property
    @abc.abstractmethod
    def wait_time(self):
        return 0


class _Category(IRBase):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)

    @property
    def overhead(self):
        return 0

    @property
    def wait_time(self):
        return 0

    def _pack_cmd(self) -> "str":
        return ""

    def _check_attr(self):
        pass


class PreIR(_Category):
    def __str__(self):
        self._check_attr()
        return self._pack_cmd()


class FixIR(_Category):
    pass


class UnfixIR(_Category):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.ir_sub = []
        self.irhead = 0


class SimulationIR(_Category):
    class SimIRType(IntFlag):
        NORMAL = 0
        WAIT = 1
        BRANCH = 2
        LOOP = 4
        JUMP = 8
        IGNORE = 128

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.sim_ir_type = self.SimIRType.NORMAL

    @property
    def duration(self):
        return int(self.wait_time)


class JumpImmIR(_Category):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.target = None
        self.cmd_idx = 0

    def mapping_target(self):
        if self.kernel is None:
            self.cmd_idx = 0
        else:
            self.cmd_idx = self.kernel.instr_target_map.get(self.target.tag, -1)

    def _check_attr(self):
        self.mapping_target()


class IRNop(PreIR):
    @property
    def overhead(self):
        return 1

    @property
    def wait_time(self):
        return 1

    def _pack_cmd(self) -> "str":
        return "nop"


class IRDelay(FixIR):
    def __init__(self, width, **kwargs):
        super().__init__(**kwargs)
        self.width = width

    @property
    def overhead(self):
        return 2

    @property
    def wait_time(self):
        return round(float(self.width) / 4e-9)

    def _pack_cmd(self, frames=None) -> "str":
        return f"witi {round(float(self.width) / 4e-9)}"


class IRWait(FixIR, SimulationIR):
    def __init__(self, width, **kwargs):
        super().__init__(**kwargs)
        self.sim_ir_type = self.SimIRType.NORMAL
        self.width = width

    @property
    def overhead(self):
        return 0

    @property
    def wait_time(self):
        return round(float(self.width) / 4e-9)

    def _pack_cmd(self, frames=None):
        return ""


class IRWaitTrig(UnfixIR, SimulationIR):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.ir_sub = []
        self.irhead = 1
        self.sim_ir_type = self.SimIRType.WAIT
        self._wait_time = 20

    @property
    def overhead(self):
        return 4

    @property
    def wait_time(self):
        return self._wait_time

    def _pack_cmd(self) -> "str":
        return "wtg"


class IRJumpImmNormal(JumpImmIR, FixIR, SimulationIR):
    def __init__(self, target, **kwargs):
        super().__init__(**kwargs)
        self.target = target
        self.sim_ir_type = self.SimIRType.JUMP

    @property
    def overhead(self):
        return 1

    @property
    def wait_time(self):
        return 5

    def _pack_cmd(self) -> "str":
        return f"jali ${self.cmd_idx}"


class IREnvelope(PreIR):
    def __init__(self, envelope_i, envelope_q=None, amp=1, **kwargs):
        super().__init__(**kwargs)
        self.envelope_type = "ndarray"
        self.envelope = envelope_i
        self.envelope_slice = slice(0, 2, 1)

    def __len__(self):
        return int(self.envelope.size)

    def __bytes__(self):
        scaled = self.envelope * global_config["envelope_quant"]
        return scaled.astype(global_config["envelope_dtype"]).tobytes()


class IRPlayImm(FixIR, SimulationIR):
    def __init__(self, frame, envelope, amp, bias, freq, phase, **kwargs):
        super().__init__(**kwargs)
        SimulationIR.__init__(self, **kwargs)
        self.frame = frame
        self.freq = freq
        self.amp = amp * 32767
        self.bias = bias
        self.envelope = envelope
        self.phase = phase
        self.envelope_type = envelope.envelope_type

    @property
    def overhead(self):
        return 2

    @property
    def wait_time(self):
        s = self.envelope.envelope_slice
        return 2 + (s.stop - s.start) // 32

    def _pack_cmd(self) -> "str":
        s = self.envelope.envelope_slice
        length = s.stop - s.start
        fw = round(self.freq * 4294967296 / 250e6 / 32)
        pw = round(self.phase * 65536 / (2 * np.pi) / 32)
        return f"plyi {self.frame} {s.start // 32} {length // 32} {self.amp} {self.bias} {fw} {pw}"


class IRCapture(FixIR, SimulationIR):
    def __init__(self, freq_list, acq_width, delay_width, play_width, raw_data_store=True, iq_data_store=True,
                 judge_data_store=True, double_fre_mode=False, **kwargs):
        acq_width, delay_width, play_width = float(acq_width), float(delay_width), float(play_width)
        if type(freq_list) is not list:
            raise TypeError("freq_list")
        super().__init__(**kwargs)
        SimulationIR.__init__(self, **kwargs)
        if acq_width > 4.096e-6:
            raise RuntimeError(self.__class__.__name__, "Acquisition width up to 4.096e-6s")
        if play_width > 4.096e-6:
            raise RuntimeError(self.__class__.__name__, "Play width up to 4.096e-6s")
        self.fre = freq_list
        self.acq_width = acq_width
        self.delay_width = delay_width
        self.play_width = play_width
        self.para = double_fre_mode << 3 | judge_data_store << 2 | iq_data_store << 1 | raw_data_store

    @property
    def overhead(self):
        return 1

    @property
    def wait_time(self):
        return 1 + round(np.maximum(self.acq_width + self.delay_width, self.play_width) / 4e-9)

    def _pack_cmd(self) -> "str":
        mask = 0
        for num in self.fre:
            if 0 <= num < 8:
                mask |= 1 << num
        acq = round(self.acq_width / 4e-9)
        delay = round(self.delay_width / 4e-9)
        play = round(self.play_width / 4e-9)
        return f"capi 0b{mask:08b} {delay} {acq} {play} 0b{self.para:04b}"


class IRFrame(PreIR):
    def __init__(self, freq, phase, idx, **kwargs):
        super().__init__(**kwargs)
        self.freq = freq
        self.phase = phase
        self.idx = idx
        self.real_wait_time = 6

    def __str__(self):
        self._check_attr()
        return self._pack_cmd()

    @property
    def overhead(self):
        return 2

    @property
    def wait_time(self):
        return 6

    def _pack_cmd(self) -> "str":
        fw = round(self.freq / 250e6 * 4294967296 / 32)
        pw = round(self.phase / (2 * np.pi) * 4294967296 / 32)
        return f"fmsi 0b{1 << self.idx:032b} {fw} {pw}"


PLAIN = dict(IRNop=IRNop, IRDelay=IRDelay, IRPlayImm=IRPlayImm, IRWait=IRWait, IRCapture=IRCapture,
             IRFrame=IRFrame, IRJumpImmNormal=IRJumpImmNormal, IRWaitTrig=IRWaitTrig, IREnvelope=IREnvelope,
             UnfixIR=UnfixIR)
NATIVE = {name: getattr(native, name) for name in PLAIN}


# ---------------------------------------------------------------- workload
class Kernel:
    def __init__(self):
        self.compile_params = {"da_srate": 8e9, "ad_srate": 8e9, "base_clock": 32e-9, "target_chnl_type": "da"}
        self.instr_target_map = {}


def recipe(seed=2024, n=20000):
    rng = random.Random(seed)
    kinds = (["IRNop"] * 40 + ["IRDelay"] * 15 + ["IRPlayImm"] * 15 + ["IRWait"] * 10 + ["IRCapture"] * 5
             + ["IRFrame"] * 5 + ["IRJumpImmNormal"] * 5 + ["IRWaitTrig"] * 5)
    steps = []
    for _ in range(n):
        kind = rng.choice(kinds)
        if kind == "IRDelay" or kind == "IRWait":
            args = (rng.randint(1, 500) * 4e-9,)
        elif kind == "IRPlayImm":
            args = (rng.randint(0, 7), rng.randrange(50), rng.random(), 0, rng.uniform(-400e6, 400e6),
                    rng.uniform(-np.pi, np.pi))
        elif kind == "IRCapture":
            args = ([rng.randrange(8) for _ in range(rng.randint(1, 4))], rng.randint(1, 128) * 16e-9,
                    rng.randint(0, 50) * 4e-9, rng.randint(1, 200) * 4e-9)
        elif kind == "IRFrame":
            args = (rng.uniform(-500e6, 500e6), rng.uniform(0, 2 * np.pi), rng.randrange(32))
        elif kind == "IRJumpImmNormal":
            args = (rng.randrange(max(1, len(steps))),)
        else:
            args = ()
        steps.append((kind, args))
    return steps


def samples(seed=7):
    rng = np.random.default_rng(seed)
    return [rng.uniform(-1, 1, 2000) for _ in range(50)]


def setup(classes, arrays):
    envs = []
    start = 0
    for a in arrays:
        e = classes["IREnvelope"](a.copy())
        e.envelope_slice = slice(start, start + a.size, 1)
        start += a.size
        envs.append(e)
    return envs


def build(classes, steps, envs, kernel):
    out = []
    append = out.append
    Nop, Delay, Play, Wait = classes["IRNop"], classes["IRDelay"], classes["IRPlayImm"], classes["IRWait"]
    Capture, Frame, Jump, Trig = (classes["IRCapture"], classes["IRFrame"], classes["IRJumpImmNormal"],
                                  classes["IRWaitTrig"])
    for kind, args in steps:
        if kind == "IRNop":
            append(Nop())
        elif kind == "IRDelay":
            append(Delay(*args))
        elif kind == "IRPlayImm":
            frame, env, amp, bias, freq, phase = args
            append(Play(frame, envs[env], amp, bias, freq, phase))
        elif kind == "IRWait":
            append(Wait(*args))
        elif kind == "IRCapture":
            append(Capture(*args))
        elif kind == "IRFrame":
            append(Frame(*args))
        elif kind == "IRJumpImmNormal":
            append(Jump(out[args[0]] if out else None, kernel=kernel))
        else:
            append(Trig())
    return out


def timing(irs):
    total = 0
    for _ in range(3):
        for ir in irs:
            total += ir.overhead + ir.wait_time
    return total


def render(irs):
    w = max(len(ir) for ir in irs)
    return [f"{ir: <{w}}# seq idx tag {i}" for i, ir in enumerate(irs)]


def copies(irs, unfix):
    return [copy.copy(ir) for ir in irs if isinstance(ir, unfix)]


def encode(envs):
    return [bytes(e) for e in envs]


def main():
    steps = recipe()
    arrays = samples()
    state = {}
    for label, classes in (("python", PLAIN), ("native", NATIVE)):
        kernel = Kernel()
        envs = setup(classes, arrays)
        state[label] = dict(classes=classes, kernel=kernel, envs=envs, irs=build(classes, steps, envs, kernel))
    results = {"python": {}, "native": {}}
    checks = {"python": [], "native": []}
    # the two sides alternate step by step, so that both see the same machine state
    for step in ("construction", "timing", "rendering", "copy", "bytes"):
        for label in ("python", "native"):
            s = state[label]
            fn = {
                "construction": lambda: build(s["classes"], steps, s["envs"], s["kernel"]),
                "timing": lambda: timing(s["irs"]),
                "rendering": lambda: render(s["irs"]),
                "copy": lambda: copies(s["irs"], s["classes"]["UnfixIR"]),
                "bytes": lambda: encode(s["envs"]),
            }[step]
            results[label][step], out = best(fn)
            if step == "construction":
                # the translator fills the kernel's map of tags to lines before it renders
                s["irs"] = out
                s["kernel"].instr_target_map.update({ir.tag: i for i, ir in enumerate(out)})
            elif step == "rendering":
                checks[label].append([line.split("# ")[0].rstrip() for line in out])
            elif step == "copy":
                checks[label].append(len(out))
            else:
                checks[label].append(out)
    assert [len(s["irs"]) for s in state.values()] == [len(steps)] * 2
    for name, a, b in zip(("construction", "timing sums", "rendered lines", "copies", "bytes"),
                          [None] + checks["python"], [None] + checks["native"]):
        assert a == b, f"{name} differ between the two"
    py, nat = results["python"], results["native"]
    print(f"{'step':<14}{'python ms':>12}{'native ms':>12}{'ratio':>9}")
    for step in ("construction", "timing", "rendering", "copy", "bytes"):
        print(f"{step:<14}{py[step] * 1e3:>12.2f}{nat[step] * 1e3:>12.2f}{py[step] / nat[step]:>9.2f}")


if __name__ == "__main__":
    main()
