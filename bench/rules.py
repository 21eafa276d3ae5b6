"""Benchmark of the ordering and timing rules against a plain-Python rendering of the same rules.

Workloads, each run through the eight default rules (EnvelopeRule, PreConfigRule, WitiRule,
WtgAlign, BranchRule, TimingRule, ReTagRule, AddJumpRule):
  - a synthetic kernel of 10,000 and of 100,000 instructions: blocks of (trigger wait, frame
    reset, register move, play of a 640-sample envelope, capture, 120 ns wait), every fourth
    block followed by a register if/else block as the kernel front end writes it, the whole
    inside one endless loop;
  - 10,000 consecutive placeholders (each retagged from the one real instruction behind them);
  - one group of 2,000 consecutive overlap instructions in the body of a trigger wait.
Both sides work on the same IR instruction classes (zyvdriver.korwave._ir), each on its own
copy of the seeded workload, and their results are compared.  Every run starts from the list
the kernel would hand over; the rules are idempotent on it, as a second pipeline run is.
Prints the time of each workload and the ratio plain Python / native (above 1: native faster).

    PYTHONPATH=src python3 bench/rules.py
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads only add noise here

import contextlib  # noqa: E402
import copy  # noqa: E402
import itertools  # noqa: E402
import random  # noqa: E402

import numpy as np  # noqa: E402

import zyvdriver.korwave._ir as I  # noqa: E402
import zyvdriver.korwave._rules as native  # noqa: E402
from _timing import best  # noqa: E402

KW = {"trig_align_time": 11, "ddr_play_bwidth": 2, "da_srate": 8e9, "ad_srate": 8e9, "base_clock": 32e-9,
      "target_chnl_type": "da", "kernel": None}
DEFAULT = ["EnvelopeRule", "PreConfigRule", "WitiRule", "WtgAlign", "BranchRule", "TimingRule", "ReTagRule",
           "AddJumpRule"]


# ---------------------------------------------------------------- plain Python
def acq_olp_index(ir_list):
    groups, current = [], []
    for i, ir in enumerate(ir_list):
        if isinstance(ir, I.OverlapIR):
            current.append(i)
        else:
            if len(current) > 1:
                groups.append(current)
            current = []
    return groups


def calculate_real_wait_time(index, ir_list):
    if isinstance(ir_list[index], I.OverlapIR):
        ir_list[index - 1].real_wait_time = ir_list[index - 1].wait_time - ir_list[index].wait_time
    else:
        ir_list[index - 1].real_wait_time = ir_list[index - 1].wait_time - ir_list[index].overhead
    return ir_list


def order_process(ir_list):
    n = len(ir_list)
    for idx in range(n):
        ir = ir_list[idx]
        if isinstance(ir, I.UnfixIR) or isinstance(ir, I.PreIR) or idx == 0:
            continue
        if idx < n - 1:
            calculate_real_wait_time(idx, ir_list)
        elif idx == n - 1:
            ir.real_wait_time = ir.wait_time
            calculate_real_wait_time(idx, ir_list)
    if n == 1:
        ir_list[0].real_wait_time = ir_list[0].wait_time
    return ir_list


class BaseRule:
    def __init__(self):
        self.ir_list = []

    def order_ins(self, ir_list, **kwargs):
        return copy.copy(ir_list)


class EnvelopeRule(BaseRule):
    def order_ins(self, ir_list, **kwargs):
        ordered, envelopes, addr = [], [], 0
        for ir in ir_list:
            if isinstance(ir, I.IREnvelope):
                ir.envelope_slice = slice(addr, addr + len(ir), 1)
                addr += len(ir)
                envelopes.append(ir)
            else:
                ordered.append(ir)
        envelopes.extend(ordered)
        return envelopes


class PreConfigRule(BaseRule):
    def order_ins(self, ir_list, **kwargs):
        part1, part2 = [], []
        for ir in ir_list:
            (part1 if isinstance(ir, I.PreIR) else part2).append(ir)
        return part1 + part2


class WitiRule(BaseRule):
    def order_ins(self, ir_list, **kwargs):
        out = []
        for ir in ir_list:
            if isinstance(ir, I.IRWait) and ir.wait_time == 0:
                continue
            out.append(ir)
        return out


class WtgAlign(BaseRule):
    def order_ins(self, ir_list, **kwargs):
        align = kwargs.get("trig_align_time", 10)
        out = []
        for ir in ir_list:
            out.append(ir)
            if isinstance(ir, I.IRWaitTrig):
                ir.wait_time = align
        return out


class BranchRule(BaseRule):
    def order_ins(self, ir_list, **kwargs):
        out, unfix, index, emptied = [], False, 0, set()
        for ir in ir_list:
            if isinstance(ir, I.PreIR):
                out.append(ir)
            elif isinstance(ir, I.UnfixIR):
                unfix, index = True, len(out)
                out.append(ir)
                if id(ir) not in emptied:
                    emptied.add(id(ir))
                    ir.ir_sub.clear()
            elif unfix:
                out[index].ir_sub.append(ir)
            else:
                out.append(ir)
        return out


class ReTagRule(BaseRule):
    def order_ins(self, ir_list, **kwargs):
        kwargs.get("is_unfix", False)
        for i, ir in enumerate(ir_list):
            if isinstance(ir, I.UnfixIR):
                ir.ir_sub = self.order_ins(ir.ir_sub, is_unfix=True, **kwargs)
            elif isinstance(ir, I.FakeIR):
                for nxt in ir_list[i:]:
                    if not isinstance(nxt, I.FakeIR):
                        ir.tag = nxt.tag
                        break
        return ir_list


class AddJumpRule(BaseRule):
    def order_ins(self, ir_list, **kwargs):
        body = copy.copy(ir_list)
        head = I.IRNop()
        return [head, I.IRNop(), I.IRNop()] + body + [I.IRJumpImmNormal(head), I.IRNop(), I.IRNop(), I.IRNop()]


class TimingRule(BaseRule):
    def order_ins(self, ir_list, **kwargs):
        ordered = copy.copy(ir_list)
        self.order_overlap(ordered)
        order_process(ordered)
        for ir in ordered:
            if isinstance(ir, I.UnfixIR):
                ir.sub = order_process(ir.ir_sub)
                if ir.ir_sub:
                    first = ir.ir_sub[0]
                    charge = first.wait_time if isinstance(first, I.OverlapIR) else first.overhead
                    ir.real_wait_time = ir.wait_time - charge
        return self.insert_ir(ordered)

    def insert_ir(self, ir_list_ordered):
        out = []
        for ir in ir_list_ordered:
            if isinstance(ir, I.PreIR):
                out.extend(self.append_preir(ir))
            elif isinstance(ir, I.UnfixIR):
                out.extend(self.append_unfixir(ir))
            elif isinstance(ir, I.OverlapIR):
                out.extend(self.append_overlapir(ir))
            elif isinstance(ir, I.FixIR):
                out.extend(self.append_fixir(ir))
            elif isinstance(ir, I.ReconstitutionIR):
                out.extend(self.append_reconstitutionir(ir))
        return out

    @staticmethod
    def _nops(out, n, line):
        for _ in range(n):
            nop = I.IRNop()
            nop.line = line
            out.append(nop)

    def _delay(self, out, n, line):
        d = I.IRDelay((n - 5) * 4e-9)
        d.line = line
        out.append(d)
        self._nops(out, 3, line)

    def append_preir(self, ir):
        n = ir.wait_time - ir.overhead
        out = [ir]
        if n > 0 and not isinstance(ir, I.IREnvelope):
            self._nops(out, n, ir.line)
        return out

    def append_unfixir(self, ir):
        n = ir.real_wait_time - ir.irhead
        ir_unfix = copy.copy(ir)
        ir_unfix.ir_sub = []
        for x in ir.ir_sub:
            if isinstance(x, I.PreIR):
                ir_unfix.ir_sub.extend(self.append_preir(x))
            elif isinstance(x, I.FixIR):
                ir_unfix.ir_sub.extend(self.append_fixir(x))
            elif isinstance(x, I.OverlapIR):
                ir_unfix.ir_sub.extend(self.append_overlapir(x))
            elif isinstance(x, I.ReconstitutionIR):
                ir_unfix.ir_sub.extend(self.append_reconstitutionir(x))
        out = [ir_unfix]
        if n > 5:
            self._delay(out, n, ir.line)
        elif n > 0:
            self._nops(out, n, ir.line)
        return out

    def append_fixir(self, ir):
        witi_overhead = 5
        n = ir.real_wait_time - ir.overhead
        out = [ir]
        if isinstance(ir, I.LoadDDRIR):
            out += [I.IRWaitDDR(), I.IRNop(), I.IRNop(), I.IRNop()]
        elif n >= witi_overhead:
            self._delay(out, n, ir.line)
        else:
            self._nops(out, n, ir.line)
        return out

    def append_overlapir(self, ir):
        n = ir.real_wait_time - ir.overhead
        out = [ir]
        if n > 0:
            self._nops(out, n, ir.line)
        return out

    def append_reconstitutionir(self, ir):
        return ""

    def order_overlap(self, ir_list_ordered):
        for ir in ir_list_ordered:
            if isinstance(ir, I.UnfixIR):
                sub = ir.ir_sub
                for run in acq_olp_index(sub):
                    n = len(run)
                    for i in range(n):
                        max_idx = i
                        for j in range(i + 1, n):
                            if sub[run[j]].wait_time >= sub[run[max_idx]].wait_time:
                                max_idx = j
                        sub[run[i]], sub[run[max_idx]] = sub[run[max_idx]], sub[run[i]]
        return ir_list_ordered


PLAIN = {name: globals()[name] for name in DEFAULT}
NATIVE = {name: getattr(native, name) for name in DEFAULT}


# ---------------------------------------------------------------- workloads
def kernel_list(n, seed=1):
    """About n instructions as the kernel front end lists them."""
    rng = random.Random(seed)
    env = I.IREnvelope(np.zeros(640))
    frame = I.IRFrame(5e8, 0, 0)
    loop_head = I.IRPlaceholder()
    out = [frame, env, loop_head]
    line = 1
    while len(out) < n:
        line += 1
        block = [I.IRWaitTrig(), I.IRFrameRst(), I.IRMov(rng.randrange(8), rng.randrange(100)),
                 I.IRPlayImm(frame, env, rng.random(), 0, 0, 0), I.IRCapture([5e8], 1e-6, 0, 1e-6),
                 I.IRWait(120e-9)]
        if line % 4 == 0:  # if (register == value): play else: wait
            cond = I.IRJumpConditional(rng.randrange(8), 1, 0)
            inside, t1, t2 = I.IRJumpInside(), I.IRTimingPlaceholder(), I.IRTimingPlaceholder()
            t1.tag, t2.tag = cond.tag, inside.tag
            block += [cond, I.IRPlayImm(frame, env, 0.5, 0, 0, 0), inside, t1, I.IRWait(40e-9), I.IRWait(4e-9), t2]
        for ir in block:
            ir.line = line
        out += block
    out.append(I.IRJumpImmNormal(loop_head))
    return out


def placeholders(n=10000):
    return [I.IRPlaceholder() for _ in range(n)] + [I.IRDelay(40e-9)]


def overlap_group(n=2000, seed=2):
    rng = random.Random(seed)
    kinds = [lambda: I.IRFrameRst(), lambda: I.IRNsw(1), lambda: I.IRNlw(1), lambda: I.IRLoadEvent(1),
             lambda: I.IRFrameAdd([0], 1e6, 0)]
    return [I.IRWaitTrig()] + [rng.choice(kinds)() for _ in range(n)] + [I.IRDelay(40e-9)]


# ---------------------------------------------------------------- running
def run(classes, ir_list):
    for name in DEFAULT:
        ir_list = classes[name]().order_ins(ir_list, **KW)
    return ir_list


@contextlib.contextmanager
def counted_tags():
    """Tags drawn from a counter instead of at random while the results are
    compared: at 100,000 instructions two random 10-digit tags collide by
    chance in a few runs out of a hundred, which would read as a difference."""
    drawn = I.GenTagMixin.__dict__["generate_tag"]
    count = itertools.count()
    I.GenTagMixin.generate_tag = property(lambda self: "%010x" % next(count))
    try:
        yield
    finally:
        I.GenTagMixin.generate_tag = drawn


def describe(irs):
    """The structure of a result, comparable between the two sides (tags by first appearance)."""
    tags = {}

    def one(ir):
        d = [type(ir).__name__, tags.setdefault(ir.tag, len(tags)), ir.line, ir.real_wait_time]
        if isinstance(ir, I.UnfixIR):
            d.append([one(x) for x in ir.ir_sub])
        return d

    return [one(ir) for ir in irs]


def main():
    workloads = [("kernel 10,000", lambda: kernel_list(10000), 7), ("kernel 100,000", lambda: kernel_list(100000), 3),
                 ("10,000 placeholders", placeholders, 3), ("2,000 overlaps", overlap_group, 3)]
    print(f"{'workload':<22}{'python ms':>12}{'native ms':>12}{'ratio':>9}")
    for label, make, repeat in workloads:
        times, shapes = {}, {}
        for side, classes in (("python", PLAIN), ("native", NATIVE)):
            with counted_tags():
                shapes[side] = describe(run(classes, make()))
            base = make()
            times[side], _ = best(lambda: run(classes, list(base)), repeat=repeat)
        assert shapes["python"] == shapes["native"], f"{label}: the two sides differ"
        py, nat = times["python"], times["native"]
        print(f"{label:<22}{py * 1e3:>12.1f}{nat * 1e3:>12.1f}{py / nat:>9.2f}")


if __name__ == "__main__":
    main()
