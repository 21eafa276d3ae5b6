"""Benchmark of the IR checkers against a plain-Python rendering of the same checkers.

Synthetic kernels of 10,000 and 100,000 instructions (top level plus nested lists), built by
hand in the shape that the ordering and timing rules leave: three leading no-ops, hoisted
envelopes and frame settings, then plays, captures, frame settings, waits and frame resets,
each followed by its padding (a delay and three no-ops, or a few no-ops), and trigger waits
whose nested lists hold the instructions up to the next trigger wait.  Both sides run the nine
default checkers in order on the same native IR objects, as the pipeline does, and must give
the same records.  Prints the time of each side and the ratio plain Python / native (above 1
means the native module is faster), and the native time per instruction for both sizes.

    PYTHONPATH=src python3 bench/checkers.py
"""
import copy
import os
import random

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads only add noise here

import numpy as np  # noqa: E402

import zyvdriver.korwave._checkers as native  # noqa: E402
from zyvdriver.korwave._errors import CaptureError, PlayError, TimingError  # noqa: E402
from zyvdriver.korwave._ir import (IRArbWaveform, IRBase, IRCapture, IRDelay, IREnvelope, IRFrame,  # noqa: E402
                                   IRFrameAdd, IRFrameRst, IRNop, IRPlayDDRImm, IRPlayImm, IRWait, IRWaitTrig,
                                   FixIR, LoadDDRIR, OverlapIR, PreIR, UnfixIR)

from _timing import best  # noqa: E402


# ---------------------------------------------------------------- plain Python
def count_nops(start_index, IR_list):
    nop_count = 1
    for i in range(100):
        next_index = start_index + i + 1
        if next_index >= len(IR_list):
            break
        if isinstance(IR_list[next_index], IRNop):
            nop_count += 1
        else:
            break
    return nop_count


def append_error(index, ir_list, error, msg, error_type, error_code="0x1000"):
    if type(index) is not int or type(ir_list) is not list or type(error) is not list:
        raise TypeError("append_error")
    n = len(ir_list)
    if index >= n:
        return error
    error.append([msg, ir_list[index - 1] if index > 0 else None, ir_list[index],
                  ir_list[index + 1] if index < n - 1 else None, error_type, error_code])
    return error


def check_overlap_time(ir_list, error):
    if type(ir_list) is not list or type(error) is not list:
        raise TypeError("check_overlap_time")
    for index, ir in enumerate(ir_list):
        if isinstance(ir, FixIR) and not isinstance(ir, IRDelay):
            error = check_limit(index, ir_list, error)
    return error


def check_limit(index, ir_list, error):
    if type(index) is not int or type(ir_list) is not list or type(error) is not list:
        raise TypeError("check_limit")
    ir_wait_time = ir_list[index].wait_time - ir_list[index].overhead
    wait_time_current = 0
    for k in range(index + 1, min(index + 101, len(ir_list))):
        f = ir_list[k]
        if isinstance(f, IRDelay):
            wait_time_current += f.wait_time + f.overhead
        elif isinstance(f, FixIR):
            if wait_time_current + f.overhead > ir_wait_time:
                error = append_error(k, ir_list, error, "Instructions can not arrange", TimingError)
            break
        elif isinstance(f, OverlapIR):
            if wait_time_current + f.wait_time > ir_wait_time:
                error = append_error(k, ir_list, error, "Instructions can not arrange", TimingError)
            wait_time_current += f.overhead
        else:
            wait_time_current += f.wait_time
    return error


def drst_before_check(ir_list, index, error, ir_before, msg):
    if type(ir_list) is not list or type(index) is not int or type(error) is not list or type(msg) is not str:
        raise TypeError("drst_before_check")
    item = ir_list[index]
    if isinstance(item, IRFrameRst) and not isinstance(ir_before, (IRWaitTrig, IRWait)):
        error = append_error(index, ir_list, error, msg, TimingError)
    if isinstance(item, IRBase) and not isinstance(item, (IRNop, IRDelay)):
        ir_before = item
    return error, ir_before


def two_capi_check(ir_list, index, error, ir_before, msg, error_code=None):
    if type(ir_list) is not list or type(index) is not int or type(error) is not list or type(msg) is not str:
        raise TypeError("two_capi_check")
    item = ir_list[index]
    if isinstance(item, IRCapture) and isinstance(ir_before, IRCapture):
        error = append_error(index, ir_list, error, msg, TimingError, error_code)
    if isinstance(item, IRBase) and not isinstance(item, (IRNop, IRDelay)):
        ir_before = item
    return error, ir_before


def check_envelope(ir_list, index, error):
    ir = ir_list[index]
    addr = len(ir)
    if ir.envelope.size:
        envelope_amp_max = max(abs(ir.envelope))
        if envelope_amp_max > 1:
            error = append_error(index, ir_list, error, "Envelope amplitude is more than 1", PlayError)
    return error, addr


def check_ply(ir_list, index, error):
    if type(ir_list) is not list or type(error) is not list:
        raise TypeError("check_ply")
    play = ir_list[index]
    if play.amp > 32767:
        error = append_error(index, ir_list, error, "Play-Wave has a playback amplitude of more than 1", PlayError)
    if int(play.wait_time - play.overhead) < 2:
        error = append_error(index, ir_list, error, "The play-wave length is less than 2", PlayError)
    return error


class BaseChecker:
    def __init__(self):
        pass


class OverlapChecker(BaseChecker):
    def check_ir(self, ir_list):
        if type(ir_list) is not list:
            raise TypeError("check_ir")
        checked = copy.copy(ir_list)
        error = check_overlap_time(checked, [])
        for ir in ir_list:
            if isinstance(ir, UnfixIR):
                error = check_overlap_time(ir.ir_sub, error)
        return checked, error


class EnvelopeChecker(BaseChecker):
    def check_ir(self, ir_list):
        checked, error, addr_all = [], [], 0
        for index, ir in enumerate(ir_list):
            if isinstance(ir, IREnvelope):
                error, addr = check_envelope(ir_list, index, error)
            else:
                checked.append(ir)
                addr = 0
            addr_all += addr
        if addr_all > 131072:
            error = append_error(min(1, len(ir_list) - 1), ir_list, error,
                                 "The total length of the envelope is more than 131072 points", PlayError)
        return checked, error


class FmsiChecker(BaseChecker):
    def check_ir(self, ir_list):
        error = []
        for index, ir in enumerate(ir_list):
            if isinstance(ir, IRFrame) and ir.freq > 10e9:
                error = append_error(index, ir_list, error, "Additional frequencies exceed 10GHz", PlayError)
            if isinstance(ir, UnfixIR):
                for idx, sub in enumerate(ir.ir_sub):
                    if isinstance(sub, IRFrame) and sub.freq > 10e9:
                        error = append_error(idx, ir.ir_sub, error, "Additional frequencies exceed 10GHz", PlayError)
        return ir_list, error


class PlyChecker(BaseChecker):
    def check_ir(self, ir_list):
        error = []
        for index, ir in enumerate(ir_list):
            if isinstance(ir, IRPlayImm):
                error = check_ply(ir_list, index, error)
            elif isinstance(ir, UnfixIR):
                for idx, sub in enumerate(ir.ir_sub):
                    if isinstance(sub, IRPlayImm):
                        error = check_ply(ir.ir_sub, idx, error)
        return ir_list, error


class DrstChecker(BaseChecker):
    def check_ir(self, ir_list):
        error, msg, ir_before = [], "drst position is wrong", []
        for index, ir in enumerate(ir_list):
            error, ir_before = drst_before_check(ir_list, index, error, ir_before, msg)
            if isinstance(ir, UnfixIR):
                for idx, _ in enumerate(ir.ir_sub):
                    error, ir_before = drst_before_check(ir.ir_sub, idx, error, ir_before, msg)
        return ir_list, error


def _bad_width(ir):
    return round(ir.acq_width * 1e9) % 16 != 0


class CapiChecker(BaseChecker):
    def check_ir(self, ir_list):
        error, msg1 = [], "capi acq_time is not divisible"
        for index, ir in enumerate(ir_list):
            if isinstance(ir, IRCapture) and _bad_width(ir):
                error = append_error(index, ir_list, error, msg1, CaptureError)
            elif isinstance(ir, UnfixIR):
                for idx, sub in enumerate(ir.ir_sub):
                    if isinstance(sub, IRCapture) and _bad_width(sub):
                        error = append_error(idx, ir.ir_sub, error, msg1, CaptureError)
        return ir_list, error


class IRNumberChecker(BaseChecker):
    max_ir_number = 20480

    def check_ir(self, ir_list):
        error = []
        msg = f"The number of instructions exceeds {self.max_ir_number}"
        count = 0
        for ir in ir_list:
            if isinstance(ir, IRBase):
                count += 1
            if isinstance(ir, UnfixIR):
                for sub in ir.ir_sub:
                    if isinstance(sub, IRBase):
                        count += 1
        if count > self.max_ir_number:
            error = append_error(0, ir_list, error, msg, PlayError)
        return ir_list, error


class TwoCapiChecker(BaseChecker):
    def check_ir(self, ir_list):
        error, msg, ir_before, code = [], "Two consecutive capture is forbidden", [], "0x1001"
        for index, ir in enumerate(ir_list):
            error, ir_before = two_capi_check(ir_list, index, error, ir_before, msg, code)
            if isinstance(ir, UnfixIR):
                for idx, _ in enumerate(ir.ir_sub):
                    error, ir_before = two_capi_check(ir.ir_sub, idx, error, ir_before, msg, code)
        return ir_list, error


class EmptyWtgChecker(BaseChecker):
    def __init__(self):
        super().__init__()
        self.enable = False

    def check_ir(self, ir_list):
        error, msg = [], "There must be a 'play' between two 'wait_for_trig' statements."
        if any(isinstance(ir, LoadDDRIR) for ir in ir_list):
            self.enable = True
        for index, ir in enumerate(ir_list):
            if isinstance(ir, IRWaitTrig):
                if any(isinstance(sub, LoadDDRIR) for sub in ir.ir_sub):
                    self.enable = True
                else:
                    error = append_error(index, ir_list, error, msg, TimingError, "0x2000")
        return (ir_list, error) if self.enable else (ir_list, [])


ORDER = ["OverlapChecker", "EnvelopeChecker", "FmsiChecker", "PlyChecker", "DrstChecker", "CapiChecker",
         "IRNumberChecker", "TwoCapiChecker", "EmptyWtgChecker"]
PLAIN = [globals()[n] for n in ORDER]
NATIVE = [getattr(native, n) for n in ORDER]


# ---------------------------------------------------------------- workload
def padding(cycles):
    """What the timing rule puts behind an instruction to fill `cycles`."""
    if cycles >= 5:
        return [IRDelay((cycles - 5) * 4e-9), IRNop(), IRNop(), IRNop()]
    return [IRNop() for _ in range(cycles)]


class Kernel:
    """What an external-memory play reads of its kernel."""
    compile_params = {"da_srate": 8e9, "base_clock": 32e-9}


def kernel_list(total, seed):
    """A timed, nested IR list of about `total` instructions, top level plus nested lists."""
    rng = random.Random(seed)
    envs = []
    for i in range(20):
        e = IREnvelope(np.linspace(-0.9, 0.9, 256 * (i % 8 + 1)))
        e.envelope_slice = slice(0, e.envelope.size)
        envs.append(e)
    wave = IRArbWaveform("w", np.zeros(64))
    top = [IRNop(), IRNop(), IRNop(), *envs, IRFrame(5e9, 0, 0), IRFrame(6e9, 0, 1)]
    current = top
    count = len(top)
    while count < total:
        r = rng.random()
        if r < 0.04:
            trig = IRWaitTrig()
            top.append(trig)
            top.extend(padding(6))
            current = trig.ir_sub
            current.append(IRPlayDDRImm(wave, kernel=Kernel()))
            new = [IRNop(), IRNop(), IRNop()]
        elif r < 0.45:
            p = IRPlayImm(None, rng.choice(envs), rng.uniform(0.1, 1.0), 0, 0, 0)
            new = [p] + padding(p.wait_time - p.overhead - 2)
            if rng.random() < 0.3:  # a frame change runs inside the play's window
                new[1:] = [IRFrameAdd([0], rng.uniform(1e6, 1e8), 0)] + padding(p.wait_time - p.overhead - 4)
        elif r < 0.6:
            c = IRCapture([], rng.choice((1.024e-6, 2.048e-6, 512e-9)), 0, 0)
            new = [c] + padding(c.wait_time - c.overhead - 2)
            if rng.random() < 0.8:  # mostly not two captures in a row
                new.append(IRWait(40e-9))
        elif r < 0.75:
            new = [IRWait(rng.randint(8, 50) * 4e-9), IRFrameRst(), IRNop(), IRNop()]
        else:
            new = [IRWait(rng.randint(8, 50) * 4e-9)] + [IRNop() for _ in range(rng.randint(1, 6))]
        current.extend(new)
        count += len(new) + (1 if r < 0.04 else 0)
    return top


def run(classes, ir_list):
    """The checker stage of the pipeline: every checker on the list the previous one returned."""
    errors = []
    for cls in classes:
        ir_list, records = cls().check_ir(ir_list)
        errors.extend(records)
    return ir_list, errors


def main():
    print(f"{'instructions':<14}{'python ms':>12}{'native ms':>12}{'ratio':>9}{'native ns/instr':>17}")
    for total in (10_000, 100_000):
        ir_list = kernel_list(total, seed=total)
        n = sum(1 + len(getattr(ir, "ir_sub", ())) for ir in ir_list)
        t_py, (out_py, err_py) = best(lambda: run(PLAIN, list(ir_list)), repeat=5)
        t_nat, (out_nat, err_nat) = best(lambda: run(NATIVE, list(ir_list)), repeat=5)
        assert len(out_py) == len(out_nat) and all(a is b for a, b in zip(out_py, out_nat))
        assert [[x if not isinstance(x, list) else id(x) for x in r] for r in err_py] == \
               [[x if not isinstance(x, list) else id(x) for x in r] for r in err_nat], "records differ"
        print(f"{n:<14}{t_py * 1e3:>12.2f}{t_nat * 1e3:>12.2f}{t_py / t_nat:>9.2f}{t_nat / n * 1e9:>17.1f}"
              f"   ({len(err_nat)} records)")


if __name__ == "__main__":
    main()
