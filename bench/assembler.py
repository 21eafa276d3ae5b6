"""Benchmark of the sequencer assembler against a plain-Python rendering of the
same algorithm (one object per line, resolvers at packing, struct.pack).

    PYTHONPATH=src python3 bench/assembler.py [--quick]

Workloads (seeded):
  1. one program of 60,000 lines with every kind of statement, jumps included;
  2. 500,000 lines without jumps;
  3. a 200-line program compiled 10,000 times;
  4. workload 1 with 1% of its instructions spelled with a tab, vertical tab or
     form feed after a number, an underscore in a number, a no-break space,
     fullwidth digits, a Unicode label or a non-ASCII comment.
Each prints the time of the plain-Python rendering, of `Abi.compile` and their
ratio; then the object path (`bytes(Abi.parse(line))` per line) against the
plain-Python objects, and the peak memory of one compile.
"""
import random
import struct
import sys
import tracemalloc

from zyvdriver.compiler import assembler as asm
from zyvdriver.compiler.assembler import Abi
from _timing import best

# ---------------------------------------------------------------- plain Python


class PySyntaxError(SyntaxError):
    pass


REGS = {**{f"%A{i}": i for i in range(8)}, "%S0": 8, "%PCD": 9, "%PDL": 10, "%PAL": 11, "%WS": 12, "%WL": 13,
        "%WP": 14, "%WA": 15}
EVENTS = {**{f"!E{i}": 1 << i for i in range(16)}, "!DRED": 1, "!PLED": 2, "!EVTG": 4}


class PyMeta(type):
    abi_map = {}
    comment_tag = "#"
    section_tag = "."
    jump_symbol = {}
    header_instructions = ["caps 1 %PCD", "caps 2 %PDL", "caps 4 %PAL"]

    def __new__(cls, name, bases, namespace):
        klass = super().__new__(cls, name, bases, namespace)
        mn = namespace.get("mnemonic", name).lower()
        if mn in cls.abi_map:
            raise RuntimeError("重复定义的abi: " + mn)
        cls.abi_map[mn] = klass
        return klass

    @classmethod
    def add_header(cls, program):
        return "\n".join(cls.header_instructions) + "\n" + program

    @classmethod
    def parse(cls, raw_line, line_num=0):
        tokens = [t for t in raw_line.replace(",", " ").split(" ") if t]
        if not tokens or tokens[0].startswith(cls.comment_tag):
            return PyComment()
        if tokens[0].startswith(cls.section_tag):
            return PySection(tokens[0])
        mn = tokens[0].lower()
        if mn not in cls.abi_map:
            raise PySyntaxError(f"in line {line_num}: {raw_line} \n{tokens[0]} con`t be found")
        obj = cls.abi_map[mn](*tokens[1:], line_num=line_num)
        obj.line_num = line_num
        return obj

    @classmethod
    def compile(cls, program):
        cls.jump_symbol.clear()
        lines = cls.add_header(program).replace("\r", "").split("\n")
        inc_idx, objs = 0, []
        for i, line in enumerate(lines):
            obj = cls.parse(line, i)
            if isinstance(obj, PyComment):
                continue
            cls.jump_symbol["$" + str(len(objs))] = inc_idx
            inc_idx += obj.abi_count
            if isinstance(obj, PySection):
                cls.jump_symbol[obj.flag.lower()] = inc_idx
            else:
                objs.append(obj)
        return b"".join(bytes(o) for o in objs)


class PyBase(metaclass=PyMeta):
    mnemonic = "none"
    abi_count = 0
    bytes_fmt = "iBBBB"

    def __init__(self, *args, **kwargs):
        self.reg_symbol = dict(REGS)
        self.event_symbol = dict(EVENTS)
        self.abi_param = args
        self.line_num = kwargs.get("line_num", -1)
        try:
            self._init(*args, **kwargs)
        except TypeError:
            raise PySyntaxError(f"in line {self.line_num}: {self.mnemonic} {', '.join(self.abi_param)} \n"
                                f"{self.mnemonic}") from None

    def _init(self, *args, **kwargs):
        pass

    def _prefix(self):
        return f"in line {self.line_num}: {self.mnemonic} {', '.join(self.abi_param)}"

    def __bytes__(self):
        fmt = "<" + self.bytes_fmt * self.abi_count
        raw = self.raw
        try:
            return struct.pack(fmt, *raw)
        except struct.error as e:
            raise PySyntaxError(f"{self._prefix()} {e}")

    def __len__(self):
        return self.abi_count

    def get_reg_id(self, reg_tag):
        if reg_tag not in self.reg_symbol:
            raise PySyntaxError(f"{self._prefix()} \nreg {reg_tag} con`t be found")
        return self.reg_symbol[reg_tag]

    def get_real_value(self, value_tag):
        try:
            if value_tag.startswith("0b"):
                return int(value_tag, 2)
            if value_tag.startswith("0x"):
                return int(value_tag, 16)
            if value_tag.startswith("0o"):
                return int(value_tag, 8)
            if value_tag.startswith("!"):
                return self.get_event_id(value_tag)
            return int(value_tag)
        except ValueError:
            raise PySyntaxError(f"{self._prefix()} \nreg {value_tag} con`t be format")

    def get_abi_addr(self, addr_tag):
        try:
            if addr_tag.startswith("$"):
                k = addr_tag[1:]
                if not k.isdigit() or (len(k) > 1 and k[0] == "0"):
                    raise KeyError(k)
                return type(self).jump_symbol["$" + str(int(k) + len(type(self).header_instructions))]
            if addr_tag.startswith("."):
                return type(self).jump_symbol[addr_tag.lower()]
            raise KeyError(addr_tag)
        except Exception:
            raise PySyntaxError(f"{self._prefix()} \nabi addr {addr_tag} con`t be format")

    def get_event_id(self, event_syx):
        mask = 0
        for name in event_syx.replace(" ", "").split("|"):
            if not name.startswith("!") or name not in self.event_symbol:
                raise PySyntaxError(f"{self._prefix()} \nevent {name} con`t be found")
            mask |= self.event_symbol[name]
        return mask

    @property
    def raw(self):
        return self._raw()

    def _raw(self):
        return []


class PyComment(PyBase):
    pass


class PySection(PyBase):
    def _init(self, *args, **kwargs):
        self.flag = args[0]
        self.idx = -1


class PyNop(PyBase):
    mnemonic = "nop"
    abi_count = 1

    def _raw(self):
        return [0, 0, 0, 0, 0]


class PyCaps(PyNop):
    mnemonic = "caps"
    bytes_fmt = "iHBB"

    def _init(self, mode, reg, *args, **kwargs):
        self.mode, self.reg = mode, reg

    def _raw(self):
        return [0, self.get_real_value(self.mode), self.get_reg_id(self.reg), 128]


class PyMov(PyNop):
    mnemonic = "mov"

    def _init(self, target, src, *args, **kwargs):
        self.target, self.src = target.upper(), src.upper()

    def _raw(self):
        return [0, self.get_reg_id(self.target), 0, self.get_reg_id(self.src) << 4, 2]


class PyMovi(PyNop):
    mnemonic = "movi"

    def _init(self, target, src, *args, **kwargs):
        self.target, self.src = target.upper(), src

    def _raw(self):
        t = self.get_reg_id(self.target)
        return [self.get_real_value(self.src), t, 0, 0, 1]


class PyWiti(PyNop):
    mnemonic = "witi"

    def _init(self, num, *args, **kwargs):
        self.num = num

    def _raw(self):
        return [self.get_real_value(self.num), 0, 0, 0, 49]


class PyAdd(PyNop):
    mnemonic = "add"
    op_id, op_code = 9, 170

    def _init(self, target, src_a, src_b, *args, **kwargs):
        self.target, self.src_a, self.src_b = target, src_a, src_b

    def _raw(self):
        a = self.get_reg_id(self.src_a)
        b = self.get_reg_id(self.src_b)
        t = self.get_reg_id(self.target)
        return [0, t, self.op_code, (a << 4) + b, self.op_id]


class PySub(PyAdd):
    mnemonic = "sub"
    op_code = 85


class PyAddi(PyNop):
    mnemonic = "addi"
    op_id, op_code = 8, 170

    def _init(self, target, src, value, *args, **kwargs):
        self.target, self.src, self.value = target, src, value

    def _raw(self):
        s = self.get_reg_id(self.src)
        t = self.get_reg_id(self.target)
        return [self.get_real_value(self.value), t, self.op_code, s << 4, self.op_id]


class PySubi(PyAddi):
    mnemonic = "subi"
    op_code = 85


class PyJali(PyNop):
    mnemonic = "jali"
    bytes_fmt = "IHBB"

    def _init(self, addr, *args, **kwargs):
        self.addr = addr

    def _raw(self):
        return [0, self.get_abi_addr(self.addr), 0, 32]


class PyBlti(PyNop):
    mnemonic = "blti"
    op_id = 34
    bytes_fmt = "IHBB"

    def _init(self, reg_a, imm, addr, *args, **kwargs):
        self.reg_a, self.imm, self.addr = reg_a, imm, addr

    def _raw(self):
        r = self.get_reg_id(self.reg_a)
        v = self.get_real_value(self.imm)
        return [v, self.get_abi_addr(self.addr), r << 4, self.op_id]


class PyBeqi(PyBlti):
    mnemonic = "beqi"
    op_id = 43


class PyLopi(PyNop):
    mnemonic = "lopi"
    loop_reg = 0
    bytes_fmt = "IHBB"

    def _init(self, value, addr, *args, **kwargs):
        self.value, self.addr = value, addr

    def _raw(self):
        a = self.get_abi_addr(self.addr)
        return [self.get_real_value(self.value), a, self.loop_reg << 4, 51]


class PyFmsi(PyNop):
    mnemonic = "fmsi"
    op_id = 64
    abi_count = 2
    bytes_fmt = "IHBB"

    def _init(self, dds_id, freq, phase, *args, **kwargs):
        self.freq, self.phase, self.dds_id = freq, phase, dds_id

    def _raw(self):
        freq = self.get_real_value(self.freq)
        phase = self.get_real_value(self.phase)
        dds = self.get_real_value(self.dds_id)
        return [freq, (dds & 0xFFFF0000) >> 16, 0, self.op_id, phase, dds & 0xFFFF, 0, 192]


class PyPlyi(PyNop):
    mnemonic = "plyi"
    op_id = 69
    abi_count = 2
    bytes_fmt = "IBBBB"

    def _init(self, frame, addr, length, amp, bias, freq, phase, *args, **kwargs):
        self.frame, self.addr, self.length, self.amp = frame, addr, length, amp
        self.bias, self.freq, self.phase = bias, freq, phase

    def _raw(self):
        frame = self.get_real_value(self.frame)
        addr = self.get_real_value(self.addr)
        length = self.get_real_value(self.length)
        amp = self.get_real_value(self.amp)
        bias = self.get_real_value(self.bias)
        freq = self.get_real_value(self.freq)
        phase = self.get_real_value(self.phase)
        return [freq, addr & 0xFF, addr >> 8, frame, self.op_id, (length << 16) + phase, bias, amp & 0xFF,
                amp >> 8, 192]


class PyCap(PyNop):
    mnemonic = "cap"

    def _init(self, chnl, mode, *args, **kwargs):
        self.chnl, self.mode = chnl, mode

    def _raw(self):
        c = self.get_real_value(self.chnl)
        return [0, 0, 0, c, 0x90 + (self.get_real_value(self.mode) & 0xF)]


class PyCapi(PyNop):
    mnemonic = "capi"
    bytes_fmt = "HHHBB"

    def _init(self, chnl, delay, cap_len, ply_len, mode, *args, **kwargs):
        self.chnl, self.delay, self.cap_len, self.ply_len, self.mode = chnl, delay, cap_len, ply_len, mode

    def _raw(self):
        c = self.get_real_value(self.chnl)
        d = self.get_real_value(self.delay)
        cl = self.get_real_value(self.cap_len)
        pl = self.get_real_value(self.ply_len)
        return [pl, cl, d, c, 0xB0 + (self.get_real_value(self.mode) & 0xF)]


class PyPth(PyNop):
    mnemonic = "pth"
    abi_count = 2
    bytes_fmt = "IHBB"

    def _init(self, chnl, threshold, *args, **kwargs):
        self.chnl, self.threshold = chnl, threshold

    def _raw(self):
        c = self.get_real_value(self.chnl)
        t = self.get_real_value(self.threshold)
        return [(t & 0xFFFFFFFF00000000) >> 32, 0, c, 0x83, t & 0xFFFFFFFF, 0, 0, 0xC0]


class PyProt(PyNop):
    mnemonic = "prot"
    abi_count = 2
    bytes_fmt = "iHBB"

    def _init(self, chnl, rot_i, rot_q, *args, **kwargs):
        self.chnl, self.rot_i, self.rot_q = chnl, rot_i, rot_q

    def _raw(self):
        c = self.get_real_value(self.chnl)
        i = self.get_real_value(self.rot_i)
        return [i, 0, c, 0x84, self.get_real_value(self.rot_q), 0, 0, 0xC0]


# ---------------------------------------------------------------- workloads


def statement(rng, n_instr, labels, jumps):
    r = rng.random()
    if not jumps:
        r = r * 0.9 if r < 0.75 else 0.85 + r * 0.15  # no jumps: the other kinds keep their shares
    a, b, c = (f"%A{rng.randrange(8)}" for _ in range(3))
    if r < 0.30:
        k = rng.randrange(5)
        return [f"movi {a}, {rng.randrange(-1000, 100000)}", f"mov {a}, {b}", f"add {a}, {b}, {c}",
                f"addi {a}, {b}, 0x{rng.randrange(1 << 20):x}", f"subi {a}, {b}, {rng.randrange(100)}"][k], 1
    if r < 0.45:
        return (f"witi {rng.randrange(1, 5000)}", 1) if rng.random() < 0.6 else ("nop", 1)
    if r < 0.65:
        k = rng.randrange(4)
        return [f"plyi {rng.randrange(4)} 0x{rng.randrange(65536):04x} {rng.randrange(1000)} "
                f"{rng.randrange(32768)} 0 {rng.randrange(1 << 30)} {rng.randrange(65536)}",
                f"fmsi {rng.randrange(8)} {rng.randrange(1 << 31)} {rng.randrange(1 << 31)}",
                f"pth {rng.randrange(8)} {rng.randrange(-(1 << 40), 1 << 40)}",
                f"prot {rng.randrange(8)} {rng.randrange(-30000, 30000)} {rng.randrange(-30000, 30000)}"][k], 1
    if r < 0.75:
        if rng.random() < 0.5:
            return f"cap {rng.randrange(8)} 0b{rng.randrange(16):b}", 1
        return f"capi {rng.randrange(8)} {rng.randrange(64)} {rng.randrange(1024)} {rng.randrange(1024)} 3", 1
    if r < 0.85:
        k = rng.randrange(3)
        if k == 0:
            return f"jali ${rng.randrange(max(1, n_instr))}", 1
        if k == 1:
            return f"lopi {rng.randrange(1, 100)} ${rng.randrange(max(1, n_instr))}", 1
        return f"beqi %A{rng.randrange(8)} {rng.randrange(10)} {rng.choice(labels)}", 1
    if r < 0.90:
        return rng.choice(labels), 0
    return rng.choice(["# a comment line", ""]), 0


def make_program(n_lines, seed, jumps=True):
    rng = random.Random(seed)
    labels = [f".label_{i}" for i in range(max(1, n_lines // 200))]
    out, n_instr = [], 0
    for _ in range(n_lines):
        text, counted = statement(rng, n_instr, labels, jumps)
        if counted:
            text = f"{text:<44}# seq idx tag {n_instr}"
            n_instr += 1
        out.append(text)
    if jumps:
        out += labels  # every label is defined
    return "\n".join(out) + "\n"


SPELLINGS = [
    lambda rng: f"witi {rng.randrange(1, 5000)}\t",
    lambda rng: f"witi {rng.randrange(1, 5000)}\x0b",
    lambda rng: f"cap {rng.randrange(8)} 0b{rng.randrange(16):b}\x0c",
    lambda rng: f"movi %A{rng.randrange(8)}, {rng.randrange(1, 100)}_{rng.randrange(1000):03d}",
    lambda rng: f"addi %A{rng.randrange(8)}, %A{rng.randrange(8)}, 0x_{rng.randrange(1 << 20):x}",
    lambda rng: f"witi {rng.randrange(1, 5000)}\u00a0",
    lambda rng: "witi " + "".join(chr(0xFF10 + int(d)) for d in str(rng.randrange(1, 5000))),
    lambda rng: f"mov %\u017f0, %a{rng.randrange(8)}",
    lambda rng: f"jali .\u00e9tape_{rng.randrange(20)}",
    lambda rng: f"beqi %A{rng.randrange(8)} {rng.randrange(10)} .\u00c9TAPE_{rng.randrange(20)}",
    lambda rng: "nop # caf\u00e9, \u6ce8\u91ca",
]


def respell(program, seed, share):
    """The program with `share` of its lines (instruction lines, chosen at
    random) replaced by one of the spellings above, and the Unicode labels they
    jump to defined at its end."""
    rng = random.Random(seed)
    lines = program.split("\n")
    chosen = rng.sample([i for i, line in enumerate(lines) if "# seq idx tag" in line], int(len(lines) * share))
    for i in chosen:
        lines[i] = f"{rng.choice(SPELLINGS)(rng):<44}{lines[i][44:]}"
    return "\n".join(lines + [f".\u00c9tape_{k}" for k in range(20)]) + "\n"


def compare(title, native, plain, repeat, plain_repeat=None):
    assert native() == plain(), title
    t_native, t_plain = best(native, repeat)[0], best(plain, plain_repeat or repeat)[0]
    print(f"{title:<44} plain {t_plain * 1e3:10.1f} ms   native {t_native * 1e3:9.2f} ms   "
          f"ratio {t_plain / t_native:7.1f}x")
    return t_plain / t_native


def peak_memory(fn, text):
    tracemalloc.start()
    tracemalloc.reset_peak()
    before = tracemalloc.get_traced_memory()[0]
    out = fn(text)
    peak = tracemalloc.get_traced_memory()[1] - before
    tracemalloc.stop()
    return peak, len(text) + len(out)


def main():
    quick = "--quick" in sys.argv
    scale = 10 if quick else 1
    print(f"Python {sys.version.split()[0]}; best of several runs each\n")
    p1 = make_program(60000 // scale, 1)
    compare("1. 60,000 lines, jumps included", lambda: Abi.compile(p1), lambda: PyMeta.compile(p1), 3)
    p2 = make_program(500000 // scale, 2, jumps=False)
    compare("2. 500,000 lines without jumps", lambda: Abi.compile(p2), lambda: PyMeta.compile(p2), 5, 1 if not quick else 3)
    p3 = make_program(200, 3)
    runs = 10000 // scale

    def many(fn):
        def run():
            for _ in range(runs):
                r = fn(p3)
            return r
        return run

    compare("3. 200 lines compiled 10,000 times", many(Abi.compile), many(PyMeta.compile), 3)

    p4 = respell(p1, 4, 0.01)
    assert asm._fast_compile(p4) is not None, "the one-pass compiler refused workload 4"
    compare("4. as 1., 1% of the lines spelled unusually", lambda: Abi.compile(p4), lambda: PyMeta.compile(p4), 3)

    print("\nobject path against plain-Python objects")
    compare("   compile, one object per line (1.)", lambda: asm._object_compile(p1), lambda: PyMeta.compile(p1), 3)
    lines = p2.split("\n")[: 100000 // scale]

    def per_line(parse):
        def run():
            return [bytes(parse(line, i)) for i, line in enumerate(lines)]
        return run

    compare("   bytes(Abi.parse(line)) per line (2.)", per_line(Abi.parse), per_line(PyMeta.parse), 3)

    print("\npeak memory of one compile (traced allocations)")
    for title, text in (("1.", p1), ("2.", p2)):
        peak, size = peak_memory(Abi.compile, text)
        print(f"   {title} peak {peak / 1e6:8.1f} MB, text + output {size / 1e6:8.1f} MB, "
              f"ratio {peak / size:5.2f}")


if __name__ == "__main__":
    main()
