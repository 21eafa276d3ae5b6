"""Benchmark of the whole default pass pipeline against plain-Python stages doing the same work.

Workloads: the synthetic kernels of the rules benchmark (bench/rules.py: trigger waits, frame
resets, register moves, plays, captures and waits, register if/else blocks, one endless loop)
at three sizes, and kernels that pass every default checker (a trigger wait, then plays and
waits, captures, if/else branches and endless loops as the front end lays them out).  They run
through the kernel's default stages: rules, checkers, optimisers and the normal translator; the
bench kernel collects the checkers' records instead of raising, so every stage runs.  Each stage
is timed on its own, in microseconds per instruction of the kernel's list, once with the
package's stages and once with plain-Python stages over the same IR classes: the rules and
checkers of bench/rules.py and bench/checkers.py, the optimisers and the translator below.  The
two program texts must be equal.  Prints the native time per instruction at every size (flat
when the stage is linear) and the ratio plain Python / native at the largest size (above 1 means
the native module is faster).

    PYTHONPATH=src python3 bench/pipeline.py
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads only add noise here

import copy  # noqa: E402
import gc  # noqa: E402
import random  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

from zyvdriver.korwave import _checkers, _ir as ir, _optimizations, _rules, _translate  # noqa: E402
from zyvdriver.korwave._pipeline import pipeline  # noqa: E402

import checkers as checkers_bench  # noqa: E402
import rules as rules_bench  # noqa: E402
from _timing import best  # noqa: E402

IRNop, IRDelay, IRWait, IRWaitPoints = ir.IRNop, ir.IRDelay, ir.IRWait, ir.IRWaitPoints
FixIR, PreIR, UnfixIR, OverlapIR, FakeIR = ir.FixIR, ir.PreIR, ir.UnfixIR, ir.OverlapIR, ir.FakeIR
IRTimingPlaceholder, IRPlaceholder, IREnvelope = ir.IRTimingPlaceholder, ir.IRPlaceholder, ir.IREnvelope
IRPlayImm, IRWaitTrig, LoadDDRIR = ir.IRPlayImm, ir.IRWaitTrig, ir.LoadDDRIR


# ---------------------------------------------------------------- workload
class Kernel:
    """The members of a kernel that the pipeline and its stages read."""

    name = "bench"

    def __init__(self, pass_params):
        self.compile_params = {"trig_align_time": 11, "ddr_play_bwidth": 2, "da_srate": 8e9, "ad_srate": 8e9,
                               "base_clock": 32e-9, "target_chnl_type": "da"}
        self.pass_params = pass_params
        self.instr_target_map = {}
        self.instruction_list = []

        self.records = 0

    def with_error(self, error):
        self.records += len(error)  # counted, not raised: every stage runs


def synthetic(kernel, n, seed):
    """An IR list of about n instructions as the front end would build it."""
    rnd = random.Random(seed)
    envs = [ir.IREnvelope(np.ones(rnd.choice([64, 128, 256])) * 0.5) for _ in range(8)]
    out = list(envs) + [ir.IRFrame(1e8, 0, 0), ir.IRWaitTrig()]

    def play():
        return ir.IRPlayImm(0, rnd.choice(envs), rnd.random() * 0.9, 0, 0, 0)

    def wait():
        return ir.IRWait(rnd.randrange(10, 200) * 4e-9)

    while len(out) < n:
        r = rnd.random()
        if r < 0.5:
            out += [play(), wait()]
        elif r < 0.7:
            out += [play(), wait(), ir.IRCapture([1e8], 1.024e-6, 0, 1.024e-6), wait()]
        elif r < 0.85:
            cond, inside = ir.IRJumpConditional(1, 1, 0), ir.IRJumpInside()
            else_mark, end_mark = ir.IRTimingPlaceholder(), ir.IRTimingPlaceholder()
            else_mark.tag, end_mark.tag = cond.tag, inside.tag
            out += [cond, play(), wait(), inside, else_mark, play(), wait(), ir.IRWait(4e-9), end_mark, play(), wait()]
        else:
            head = ir.IRPlaceholder()
            body = [play(), wait(), play(), wait()]
            out += [play(), wait(), play(), wait(), head] + body + [ir.IRJumpImmNormal(head, kernel=kernel)]
    return out


def pass_params():
    params = dict(default_stages())
    params["translate"] = params["translate"][0]
    return params


def default_stages():
    r, c, o = _rules, _checkers, _optimizations
    return [
        ("rules", [r.EnvelopeRule, r.PreConfigRule, r.WitiRule, r.WtgAlign, r.BranchRule, r.TimingRule, r.ReTagRule,
                   r.AddJumpRule]),
        ("checkers", [c.OverlapChecker, c.EnvelopeChecker, c.FmsiChecker, c.PlyChecker, c.DrstChecker,
                      c.CapiChecker, c.IRNumberChecker, c.TwoCapiChecker, c.EmptyWtgChecker]),
        ("optimizers", [o.JumpImmOptimizer, o.PlyiAmpOptimizer, o.PlayDDROptimizer]),
        ("translate", [_translate.NormalTranslator]),
    ]


# ---------------------------------------------------------------- plain-Python stages
class BaseOptimizer:
    def __init__(self):
        pass

    def optimize_ir(self, ir_list: list) -> list:
        if type(ir_list) is not list:
            raise TypeError("ir_list must be a list")
        return None


class JumpImmOptimizer(BaseOptimizer):
    def __init__(self):
        super().__init__()

    def optimize_ir(self, ir_list: list) -> list:
        if type(ir_list) is not list:
            raise TypeError("ir_list must be a list")
        return copy.copy(ir_list)


class PlyiAmpOptimizer(BaseOptimizer):
    def __init__(self):
        super().__init__()

    def optimize_ir(self, ir_list: list) -> list:
        if type(ir_list) is not list:
            raise TypeError("ir_list must be a list")
        for index in range(len(ir_list)):
            ir_ = ir_list[index]
            if isinstance(ir_, IRPlayImm):
                ir_.amp = round(ir_.amp)
            elif isinstance(ir_, UnfixIR):
                sub = ir_.ir_sub
                for idx in range(len(sub)):
                    if isinstance(sub[idx], IRPlayImm):
                        sub[idx].amp = round(sub[idx].amp)
        return ir_list


class PlayDDROptimizer(BaseOptimizer):
    def __init__(self):
        super().__init__()
        self.enable = False

    def optimize_ir(self, ir_list, **kwargs) -> list:
        ir_list_unfold = []
        for ir_ in ir_list:
            if isinstance(ir_, IRWaitTrig):
                ir_list_unfold.extend(ir_.ir_sub)
            else:
                ir_list_unfold.append(ir_)
        # The first external-memory play at or after each position, found in one backward
        # sweep (looking ahead from every wait would make the pass quadratic).
        next_play = [None] * (len(ir_list_unfold) + 1)
        for index in range(len(ir_list_unfold) - 1, -1, -1):
            ir_ = ir_list_unfold[index]
            next_play[index] = ir_ if isinstance(ir_, LoadDDRIR) else next_play[index + 1]
        res = []
        for index, ir_ in enumerate(ir_list_unfold):
            if isinstance(ir_, IRWait):
                play = next_play[index]
                if play is not None:
                    play.wave_delay = ir_.width
                    play.mode = play.mode | 2
            elif isinstance(ir_, IRDelay):
                continue
            elif isinstance(ir_, LoadDDRIR):
                self.enable = True
                res.append(ir_)
            else:
                res.append(ir_)
        if self.enable:
            return self._optimize_useless_nop(res)
        return ir_list

    def _optimize_useless_nop(self, ir_list: list) -> list:
        res, nop_count = [], 0
        for ir_ in ir_list:
            if isinstance(ir_, IRNop):
                nop_count += 1
                if nop_count <= 3:
                    res.append(ir_)
            elif isinstance(ir_, IRPlaceholder):
                res.append(ir_)
                nop_count -= 1
            else:
                nop_count = 0
                res.append(ir_)
        return res


def count_nops(start_index, ir_list):
    nop_count = 1
    for i in range(100):
        next_index = start_index + i + 1
        if next_index >= len(ir_list):
            break
        if isinstance(ir_list[next_index], IRNop):
            nop_count += 1
        else:
            break
    return nop_count


def ir_calculate_time(index, ir_list):
    if index >= len(ir_list) - 1:
        raise IndexError("Index out of bounds")
    current_ir = ir_list[index]
    if isinstance(current_ir, FixIR) or (isinstance(current_ir, UnfixIR) and not isinstance(current_ir, PreIR)):
        if isinstance(ir_list[index + 1], IRDelay):
            return ir_list[index + 1].wait_time
        return count_nops(index, ir_list)
    if isinstance(current_ir, (PreIR, OverlapIR)) and not isinstance(current_ir, IRNop):
        return count_nops(index, ir_list)
    return 0


def unfold_ir(ir_list):
    dropped = (IRWait, IRWaitPoints)  # their waits already stand in the padding after them
    ir_list_unfold, unfix_tag = [], False
    for index, ir_ in enumerate(ir_list):
        if isinstance(ir_, UnfixIR):
            ir_list_unfold.append(ir_)
            nop_num = ir_calculate_time(index, ir_list)
            if nop_num > 5:
                pad = [IRDelay(nop_num * 4e-9), IRNop(), IRNop(), IRNop()]
            elif nop_num > 0:
                pad = [IRNop() for _ in range(nop_num)]
            else:
                pad = []
            for p in pad:
                p.line = ir_.line
            ir_list_unfold.extend(pad)
            ir_list_unfold.extend(sub for sub in ir_.ir_sub if not isinstance(sub, dropped))
            unfix_tag = True
        else:
            if unfix_tag and isinstance(ir_, (IRNop, IRDelay)):
                continue
            if not isinstance(ir_, dropped):
                ir_list_unfold.append(ir_)
            unfix_tag = False
    for index, ir_ in enumerate(ir_list_unfold):
        if isinstance(ir_, IRTimingPlaceholder):
            ir_list_unfold[index + 1].tag = ir_.tag
    return [ir_ for ir_ in ir_list_unfold if not isinstance(ir_, FakeIR)]


class NormalTranslator:
    @staticmethod
    def get_longest_len(ir_list):
        return max(len(ir_) for ir_ in ir_list)

    def gen_program(self, ir_list, kernel):
        ir_list_unfold = unfold_ir(copy.copy(ir_list))
        ir_index_map = {}
        for idx, ir_ in enumerate(ir_list_unfold):
            ir_index_map[ir_.tag] = idx
        kernel.instr_target_map.update(ir_index_map)
        for ir_ in ir_list_unfold:
            ir_.index_map = ir_index_map
        width = self.get_longest_len(ir_list_unfold) + 8
        spec = " <" + str(width)
        return "\n".join(f"{format(ir_, spec)}# seq idx tag {idx}" for idx, ir_ in enumerate(ir_list_unfold))

    def get_envelope(self, ir_list):
        envelopes, ir_list_envelope, ir_list_ordered = [], [], []
        for ir_ in ir_list:
            if isinstance(ir_, IREnvelope):
                envelopes.append(ir_.envelope)
                ir_list_envelope.append(ir_)
            else:
                ir_list_ordered.append(ir_)
        ir_list_envelope.extend(ir_list_ordered)
        return np.frombuffer(b"".join(bytes(e) for e in envelopes)), ir_list_envelope

    def translate_ir(self, ir_list: list, **kwargs):
        if type(ir_list) is not list:
            raise TypeError("ir_list must be a list")
        kernel = kwargs.get("kernel")
        if kernel is None:
            raise RuntimeError("kernel is None")
        envelope, ir_list = self.get_envelope(ir_list)
        return envelope, self.gen_program(ir_list, kernel)


# Plain-Python stages by the name of the package's stage they stand for.
PLAIN = {**rules_bench.PLAIN, **{cls.__name__: cls for cls in checkers_bench.PLAIN},
         **{cls.__name__: cls for cls in (JumpImmOptimizer, PlyiAmpOptimizer, PlayDDROptimizer, NormalTranslator)}}


# ---------------------------------------------------------------- timing
def run_stages(kernel, stages, plain):
    """The pipeline's run, one stage at a time: the time of every stage and the result."""
    times = {}
    current = copy.copy(kernel.instruction_list)
    errors = []
    for kind, classes in stages:
        for cls in classes:
            use = PLAIN.get(cls.__name__, cls) if plain else cls
            t0 = time.perf_counter()
            stage = use()
            if kind == "rules":
                current = stage.order_ins(current, **dict(kernel.compile_params), kernel=kernel)
            elif kind == "checkers":
                current, records = stage.check_ir(current)
                errors.extend(records)
            elif kind == "optimizers":
                current = stage.optimize_ir(current)
            else:
                current = stage.translate_ir(current, **dict(kernel.compile_params), kernel=kernel)
            times[cls.__name__] = time.perf_counter() - t0
        if kind == "checkers":
            kernel.with_error(errors)
    return times, current


def measure(make, n, plain, repeat=3):
    best_times, result = {}, None
    for _ in range(repeat):
        kernel = Kernel(pass_params())
        kernel.instruction_list = make(kernel, n)
        gc.collect()
        gc.disable()
        try:
            times, result = run_stages(kernel, default_stages(), plain)
        finally:
            gc.enable()
        for name, t in times.items():
            best_times[name] = min(best_times.get(name, t), t)
    return best_times, kernel, result


WORKLOADS = [
    ("rules-benchmark kernels", lambda kernel, n: rules_bench.kernel_list(n, seed=n), (2500, 10000, 40000)),
    ("checker-clean kernels", lambda kernel, n: synthetic(kernel, n, seed=n), (1000, 2000, 4000)),
]


def main():
    stages = [cls.__name__ for _, classes in default_stages() for cls in classes]
    for label, make, sizes in WORKLOADS:
        measure(make, 500, plain=False, repeat=1)  # warm up both sides
        measure(make, 500, plain=True, repeat=1)
        native, python = [], None
        for n in sizes:
            nat, kernel, (_, nat_text) = measure(make, n, plain=False)
            count = len(kernel.instruction_list)
            native.append({name: t / count * 1e6 for name, t in nat.items()})
            if n == sizes[-1]:
                py, _, (_, py_text) = measure(make, n, plain=True)
                assert nat_text == py_text, f"{label}: the two program texts differ"
                python = {name: t / count * 1e6 for name, t in py.items()}
                lines, records = nat_text.count("\n") + 1, kernel.records
        print(f"\n{label}: {', '.join(str(n) for n in sizes)} instructions; at {sizes[-1]}: {lines} program lines,"
              f" {records} checker records (us per instruction)")
        head = "".join(f"{'native ' + str(n):>14}" for n in sizes)
        print(f"{'stage':<18}{head}{'python':>10}{'ratio':>8}")
        for name in stages + ["whole pipeline"]:
            if name == "whole pipeline":
                row = [sum(col.values()) for col in native]
                p = sum(python.values())
            else:
                row = [col[name] for col in native]
                p = python[name]
            cells = "".join(f"{v:>14.3f}" for v in row)
            print(f"{name:<18}{cells}{p:>10.3f}{p / row[-1]:>8.2f}")
    kernel = Kernel(pass_params())
    kernel.instruction_list = rules_bench.kernel_list(10000, seed=10000)
    t, _ = best(lambda: pipeline(kernel), repeat=5)
    print(f"\npipeline() on a rules-benchmark kernel of 10000 instructions: {t * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
