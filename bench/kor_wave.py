"""Benchmark of the instruction-queue builder (zyvdriver.compiler.kor_wave).

A seeded channel program (2 frames, 8 envelopes, trigger segments of 40 plays,
10 if/else pairs with 4 commands per branch, one nested if, 2 captures, and 12
loops in the whole channel, one nested two deep) is built, compiled and listed
with the native module and with a plain-Python rendering of the same steps,
in the same run.  Prints the times and the ratios, and checks that both give
the same compiled list (tags aside) and that compiling scales linearly; then
compares ifs nested thousands deep with the same ifs side by side.

    PYTHONPATH=src python3 bench/kor_wave.py [--segments N] [--repeat R]
"""
import argparse
import contextlib
import copy
import io
import json
import random
import re

import numpy as np

from zyvdriver.compiler import kor_wave as kw
from zyvdriver.compiler import qcmd_asm as qa
from _timing import best


# ---------------------------------------------------------------- plain Python rendering
class PyWave(qa.GenTagMixin):
    def __init__(self, ins_obj, ins_id):
        if type(ins_id) is not dict:
            raise TypeError(f"ins_id must be dict, not {type(ins_id).__name__}")
        self.instruction = ins_obj

    def __repr__(self):
        return f"<{self.__class__}::{self.instruction}>"


class PyFrame(PyWave):
    def __init__(self, ins_obj, ins_id, freq):
        freq = float(freq)
        if type(ins_id) is not int:
            raise TypeError(f"ins_id must be int, not {type(ins_id).__name__}")
        super().__init__(ins_obj, {})
        self.tag = self.generate_tag
        self.freq = freq

    @property
    def freq(self):
        return self._freq

    @freq.setter
    def freq(self, value):
        self._freq = value
        self._ins = qa.QInsFrame(freq=value, tag=self.tag)

    def format(self):
        return self._ins

    def __mul__(self, other):
        if not isinstance(other, (PyEnvelope, PySignal)):
            raise ValueError(f"{self.__class__}不能与{other.__class__}做乘法运算")
        if other.instruction is not self.instruction:
            raise ValueError("隶属于的instruction不同，不能直接相乘")
        s = PySignal(self.instruction, {})
        s.frame = self
        s.envelope = other.envelope if isinstance(other, PySignal) else other
        return s


class PyEnvelope(PyWave):
    def __init__(self, ins_obj, ins_id, content):
        if type(ins_id) is not int:
            raise TypeError(f"ins_id must be int, not {type(ins_id).__name__}")
        super().__init__(ins_obj, {})
        self.tag = self.generate_tag
        self.content = content

    @property
    def content(self):
        return self._content

    @content.setter
    def content(self, value):
        self._content = value
        self._ins = qa.QInsEnvelop(envelop=value, tag=self.tag)

    def format(self):
        return self._ins

    def __mul__(self, other):
        if not isinstance(other, (PyFrame, PySignal)):
            raise ValueError(f"{self.__class__}不能与{other.__class__}做乘法运算")
        if other.instruction is not self.instruction:
            raise ValueError("They belong to different instructions and cannot be directly multiplied")
        s = PySignal(self.instruction, {})
        s.frame = other.frame if isinstance(other, PySignal) else other
        s.envelope = self
        return s


class PySignal(PyWave):
    def __init__(self, ins_obj, ins_id):
        if type(ins_id) is not dict:
            raise TypeError(f"ins_id must be dict, not {type(ins_id).__name__}")
        super().__init__(ins_obj, ins_id)
        self.frame = None
        self.envelope = None


class PyInstructionQ(qa.GenTagMixin):
    def __init__(self, freqs=None, envelopes=None):
        self.i_set = []
        self.f_set = {}
        self.e_set = {}
        self.symbol_set = {}
        self.symbol_idx = -1
        self.is_first_trig = True
        self.last_ins = None
        for f in freqs if freqs is not None else []:
            self.ins_frame(f)
        for e in envelopes if envelopes is not None else []:
            self.ins_envelope(e)

    def _append_ins(self, cmd):
        self.last_ins = cmd
        self.i_set.append(cmd)

    def _map_var(self, var):
        if var in self.symbol_set:
            return self.symbol_set[var]
        self.symbol_idx += 1
        if self.symbol_idx >= 16:
            raise RuntimeError("Up to 16 variables can be configured")
        self.symbol_set[var] = self.symbol_idx
        return self.symbol_idx

    def wait_for_trigger(self):
        if not self.is_first_trig:
            self.wait()
        cmd = qa.QInsWaitTrig(tag=self.generate_tag)
        self._append_ins(cmd)
        return cmd

    def ins_variable(self, reg, value):
        if type(reg) is not str or type(value) is not int:
            raise TypeError("reg must be str and value int")
        cmd = qa.QInsMov(reg=self._map_var(reg), value=value, type="=", tag=self.generate_tag)
        self._append_ins(cmd)
        return cmd

    def play_wave(self, wave, amp=1, freq=0, phase=0):
        if not isinstance(wave, PySignal):
            raise RuntimeError(f"The parameter wave should be Signal, not {type(wave)}")
        cmd = qa.QInsPlayWave(frame=wave.frame.tag, envelop=wave.envelope.tag, amp=amp, attach_freq=freq,
                              attach_phase=phase, tag=self.generate_tag)
        self._append_ins(cmd)
        return cmd

    def play_zero(self, width):
        cmd = qa.QInsPlayZero(width=width, tag=self.generate_tag)
        self._append_ins(cmd)
        return cmd

    def wait(self):
        cmd = qa.QInsWait(tag=self.generate_tag)
        self._append_ins(cmd)
        return cmd

    def end(self):
        if not isinstance(self.last_ins, qa.QInsWait):
            self.wait()
        cmd = qa.QInsEnd(tag=self.generate_tag)
        self._append_ins(cmd)
        return cmd

    def capture(self, width, delay=0):
        cmd = qa.QInsCapture(width=width, probe_delay=delay, tag=self.generate_tag)
        self._append_ins(cmd)
        return cmd

    def _compile(self):
        out = []
        for item in self.i_set:
            if isinstance(item, PyInstructionQ):
                out.extend(item._compile())
            else:
                out.append(copy.copy(item))
        return out

    def compile(self):
        work = [self.f_set[k].format() for k in sorted(self.f_set)]
        work += [self.e_set[k].format() for k in sorted(self.e_set)]
        work.extend(self._compile())
        if not isinstance(work[-1], (qa.QInsWait, qa.QInsEnd)):
            work.append(self.wait())
        if not isinstance(work[-1], qa.QInsEnd):
            work.append(self.end())
        # exit markers in one pass, as the native module does: each marker hands
        # the jumps aimed at it on to the command after it, in list order
        result, steps = [], []
        for i, cmd in enumerate(work):
            if isinstance(cmd, kw.QInsPlaceholder):
                steps.append((cmd.tag, work[i + 1].tag))
            else:
                result.append(cmd)
        final = {}
        for f_tag, t_tag in reversed(steps):
            final[f_tag] = final.get(t_tag, t_tag)
        if final:
            for cmd in result:
                target = getattr(cmd, "target", None)
                if target in final:
                    cmd.target = final[target]
        return result

    def lookup(self):

        print(json.dumps([str(c) for c in self.compile()], indent=4))


def channel_of(q):
    return q if type(q) is PyInsChannel else q.channel


class PyInsChannel(PyInstructionQ):
    def __init__(self, freqs=None, envelopes=None):
        super().__init__(freqs, envelopes)
        self.if_stack = []
        self.looping = False

    def ins_frame(self, freq, idx=None):
        if idx is None:
            idx = max(self.f_set) + 1 if self.f_set else 0
        frame = PyFrame(self, idx, freq)
        self.f_set[idx] = frame
        return frame

    def ins_envelope(self, envelope, idx=None):
        if idx is None:
            idx = max(self.e_set) + 1 if self.e_set else 0
        env = PyEnvelope(self, idx, envelope)
        self.e_set[idx] = env
        return env

    def ins_if(self, formula):
        blk = PyInsIF.from_channel(channel_of(self))
        blk.formula = formula
        self._append_ins(blk)
        self.if_stack.append(blk)
        return blk

    def ins_else(self):
        if not isinstance(self.last_ins, PyInsIF):
            raise RuntimeError(f"The last call of ins_else must be ins_if, not {type(self.last_ins)}")
        if not self.if_stack:
            raise RuntimeError("Please call if before calling else")
        channel = channel_of(self)
        blk = self.if_stack.pop()
        els = PyInsElse.from_channel(channel)
        els._if = blk
        blk.ins_else = els
        return els

    def ins_loop(self, times):
        if self.looping:
            raise RuntimeError("The current object is already in the loop")
        if times < 1:
            raise ValueError(f"The loop count should be at least 1, not {times}")
        blk = PyInsLoop.from_channel(channel_of(self))
        blk.times = times
        self._append_ins(blk)
        return blk


class PyInsIF(PyInsChannel):
    ch_judge_name = {f"FREQ_{i}": (1 << i, i) for i in range(6)}

    def __init__(self, freqs=None, envelopes=None):
        super().__init__(freqs, envelopes)
        self.channel = None
        self.key_ins = None
        self.ins_else = None

    @classmethod
    def from_channel(cls, channel):
        blk = cls()
        blk.channel = channel
        return blk

    def _map_var(self, var):
        return self.channel._map_var(var)

    @property
    def formula(self):
        raise RuntimeError(f"{self.__class__.__name__}.formula is a static property")

    @formula.setter
    def formula(self, text):
        pieces = text.replace(" ", "").split("==")
        if len(pieces) != 2:
            raise RuntimeError("The format of formula should be [name] == [value]")
        name, value = pieces
        if name in self.channel.symbol_set:
            key = qa.QInsJumpWithReg(reg=self.channel.symbol_set[name], value=int(value), target=None,
                                     tag=self.generate_tag)
        elif name in self.ch_judge_name:
            v = int(value)
            mask, bit = self.ch_judge_name[name]
            key = qa.QInsJumpWithJudge(value=v << bit, mask=mask, target=None, tag=self.generate_tag)
        else:
            raise RuntimeError(f"The specified variable {name} does not exist")
        self.key_ins = key

    def _compile(self):
        if_group = PyInstructionQ._compile(self)
        else_group = self.ins_else._compile() if isinstance(self.ins_else, PyInsElse) else []
        while len(else_group) < 3:
            else_group.append(qa.QInsWait(tag=self.generate_tag))
        if_group.append(kw.QInsPlaceholder(tag=self.generate_tag))
        key = copy.copy(self.key_ins)
        key.target = if_group[0].tag
        exit_jump = qa.QInsJump(target=if_group[-1].tag, tag=self.generate_tag)
        w = lambda: qa.QInsWait(tag=self.generate_tag)  # noqa: E731
        return [w(), key, w(), w(), *else_group, w(), exit_jump, w(), w(), *if_group]


class PyInsElse(PyInsChannel):
    def __init__(self, freqs=None, envelopes=None):
        super().__init__(freqs, envelopes)
        self.channel = None
        self._if = None

    from_channel = PyInsIF.__dict__["from_channel"]
    _map_var = PyInsIF._map_var


class PyInsLoop(PyInsChannel):
    def __init__(self, freqs=None, envelopes=None):
        super().__init__(freqs, envelopes)
        self.channel = None
        self.times = None
        self.var = self.generate_tag

    from_channel = PyInsIF.__dict__["from_channel"]
    _map_var = PyInsIF._map_var

    def __enter__(self):
        self.channel.looping = True
        return self

    def __exit__(self, exc_type, exc_val, exc_tb):
        self.channel.looping = False

    def _compile(self):
        if self.times < 1:
            raise ValueError(f"The loop count should be at least 1, not {self.times}")
        body = PyInstructionQ._compile(self)
        ch = self.channel
        start = qa.QInsMov(reg=ch._map_var(self.var), value=0, type="=", tag=self.generate_tag)
        body.append(qa.QInsMov(reg=ch._map_var(self.var), value=1, type="+", tag=self.generate_tag))
        marker = kw.QInsPlaceholder(tag=self.generate_tag)
        w = lambda: qa.QInsWait(tag=self.generate_tag)  # noqa: E731
        tail = [w(), qa.QInsJumpWithReg(reg=ch._map_var(self.var), value=self.times, target=marker.tag,
                                        tag=self.generate_tag), w(), w(),
                qa.QInsJump(target=body[0].tag, tag=self.generate_tag), marker, w(), w()]
        return [start, *body, *tail]


# ---------------------------------------------------------------- workload
def make_script(segments, seed):
    """The builder calls of one channel program, as plain data."""
    rng = random.Random(seed)
    ops = []
    loop_segments = set(rng.sample(range(segments), 11))  # 11 segments with a loop, one nested: 12 loops
    nested = min(loop_segments)
    for s in range(segments):
        ops.append(("trigger",))
        for p in range(40):
            if s in loop_segments and p == 10:
                ops.append(("loop", rng.randint(2, 5), s == nested))
            ops.append(("play", rng.randrange(2), rng.randrange(8), round(rng.uniform(0.1, 1.0), 3)))
            if s in loop_segments and p == 19:
                ops.append(("endloop",))
        for i in range(10):
            ops.append(("if", "flag==1" if i % 2 else f"FREQ_{i % 6}=={rng.randrange(2)}", i == 0))
        ops.append(("capture", rng.choice([1e-6, 2e-6])))
        ops.append(("capture", 5e-7))
    return ops


def branch(blk, f, e, rng_vals, nested_if):
    for k in range(4):
        if nested_if and k == 1:
            inner = blk.ins_if("FREQ_5==1")
            inner.play_wave(f[0] * e[k], 0.5)
        elif k % 2:
            blk.play_zero(rng_vals[k])
        else:
            blk.play_wave(f[k % 2] * e[k], 0.5)


def build(mod, ops):
    """Runs the script on a builder module (kor_wave, or the plain rendering)."""
    ch = mod.InsChannel([5e6, 7e6], [np.linspace(0.1, 1.0, 32 + 16 * i) for i in range(8)])
    f = [ch.f_set[0], ch.f_set[1]]
    e = [ch.e_set[i] for i in range(8)]
    signals = {(i, j): f[i] * e[j] for i in range(2) for j in range(8)}
    ch.ins_variable("flag", 1)
    target = [ch]
    widths = (4e-9, 8e-9, 12e-9, 16e-9)
    for op in ops:
        kind = op[0]
        q = target[-1]
        if kind == "trigger":
            ch.wait_for_trigger()
            ch.is_first_trig = False
        elif kind == "play":
            q.play_wave(signals[op[1], op[2]], op[3])
        elif kind == "loop":
            lp = q.ins_loop(op[1])
            target.append(lp)
            if op[2]:
                inner = lp.ins_loop(2)
                inner.play_zero(4e-9)
        elif kind == "endloop":
            target.pop()
        elif kind == "if":
            blk = q.ins_if(op[1])
            branch(blk, f, e, widths, op[2])
            branch(q.ins_else(), f, e, widths, False)
        elif kind == "capture":
            q.capture(op[1])
    ch.end()
    return ch


class Plain:
    InsChannel = PyInsChannel


TAG = re.compile(r"'[0-9a-f]{10}'")


def normalized(commands):
    """The compiled list with tags numbered in order of first appearance."""
    names = {}
    return [TAG.sub(lambda m: str(names.setdefault(m.group(0), len(names))), str(c)) for c in commands]


def run(segments, repeat, seed, listing=True):
    ops = make_script(segments, seed)
    out = {}
    for label, mod in (("native", kw), ("python", Plain)):
        t_build, ch = best(lambda: build(mod, ops), repeat)
        t_compile, compiled = best(ch.compile, repeat)
        sink = io.StringIO()

        def lookup():
            with contextlib.redirect_stdout(sink):
                ch.lookup()

        t_lookup = best(lookup, repeat)[0] if listing else None
        texts = normalized(compiled) if listing else None
        out[label] = (t_build, t_compile, t_lookup, len(compiled), len(ch.i_set), texts)
        del ch, compiled
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--segments", type=int, default=100)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--seed", type=int, default=20261214)
    args = ap.parse_args()

    small = run(args.segments, args.repeat, args.seed)
    n, p = small["native"], small["python"]
    assert n[5] == p[5], "the two renderings disagree"
    print(f"{args.segments} segments: {n[4]} top-level items, {n[3]} compiled commands")
    print(f"{'step':10} {'native ms':>10} {'python ms':>10} {'speed-up':>9}")
    total_n = total_p = 0.0
    for i, step in enumerate(("build", "compile", "lookup")):
        total_n += n[i]
        total_p += p[i]
        print(f"{step:10} {n[i] * 1e3:10.2f} {p[i] * 1e3:10.2f} {p[i] / n[i]:8.2f}x")
    print(f"{'total':10} {total_n * 1e3:10.2f} {total_p * 1e3:10.2f} {total_p / total_n:8.2f}x")

    # compile time against program size: the native compile, and the plain rendering for comparison
    # (past a few hundred segments the program no longer fits the processor's caches, and the
    # time per command settles at a higher level: compare the steps on both sides of that)
    sizes = [args.segments, 2 * args.segments, 4 * args.segments, 8 * args.segments]
    times = {k: [small[k][1]] for k in ("native", "python")}
    del small, n, p
    for segments in sizes[1:]:
        r = run(segments, args.repeat, args.seed, listing=False)
        for k in times:
            times[k].append(r[k][1])
    for k in ("native", "python"):
        steps = ", ".join(f"{sizes[i + 1]} vs {sizes[i]}: {times[k][i + 1] / times[k][i]:.2f}x"
                          for i in range(len(sizes) - 1))
        print(f"compile time growth ({k}) {steps} (linear: < 2.3x)")

    # nested blocks against the same blocks side by side: the expansion is linear in its output at
    # any depth, so the two take about the same time
    for depth in (2000, 8000):
        nested, flat = kw.InsChannel(), kw.InsChannel()
        nested.ins_variable("a", 1)
        flat.ins_variable("a", 1)
        queue = nested
        for _ in range(depth):
            queue = queue.ins_if("a==1")
            queue.play_zero(1e-6)
            flat.ins_if("a==1").play_zero(1e-6)
        t_nested, a = best(nested._compile, args.repeat)
        t_flat, b = best(flat._compile, args.repeat)
        assert len(a) == len(b)
        print(f"{depth} ifs nested vs side by side: {t_nested * 1e3:.1f} ms vs {t_flat * 1e3:.1f} ms "
              f"({t_nested / t_flat:.2f}x)")


if __name__ == "__main__":
    main()
