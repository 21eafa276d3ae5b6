"""The one-pass compiler against the object path: same words, same label table,
same errors; and bad input of every kind neither crashes nor leaks other errors."""
import inspect
import random

import pytest

from zyvdriver.compiler import assembler as asm
from zyvdriver.compiler.assembler import Abi, AsmSyntaxError

from assembler_paths import check_same, outcome

REG = ["%A0", "%A1", "%A7", "%S0", "%PCD", "%PAL", "%WS", "%WA"]
VAL = ["0", "1", "3", "255", "0x10", "0xff", "0b101", "0o17", "1_0", "!E1|!E3", "!DRED", "017", "+4", "0x_f"]
CACHE = ["&0", "&7", "&0x10", "&255", "&0b1", "&0o7"]
EVENT = ["!E0", "!E1|!E3", "!EVTG", "!E15|!PLED"]
LABELS = [".a", ".B", ".loop_1"]
BAD = ["%X", "%a9", "12x", "1.5", "0X1F", "-0x1", "!X", "!E0|", "&x", "&", "7", "$03", "$-1", ".nowhere", "x",
       "-1", "256", "65536", "2147483648", "-2147483649", "4294967296", "0x" + "f" * 40, "9" * 50, "٣", "\t5",
       "%ſ0", "1__0", "_1", "\x00", "é", "0xFFFFFFFF", "-2147483648", "4294967295", "65535", "$9999"]

REG_NAMES = {"target", "src", "reg", "reg_a", "reg_b", "reg_c", "addr_reg", "threshold", "src_a", "src_b"}
VALUE_OVERRIDES = {("movi", "src"), ("plyi", "addr"), ("plyic", "addr"), ("plyiddr", "addr"),
                   ("lodiddr", "addr")}
REFUSED = {"cse", "fms", "fma", "ply"}
MNEMONICS = [m for m in list(Abi.abi_map)[:85] if m not in REFUSED | {"none", "commentflag", "sectionflag"}]


def params(mnemonic):
    sig = inspect.signature(Abi.abi_map[mnemonic]._init)
    return [p.name for p in sig.parameters.values() if not str(p).startswith("*")][1:]


PARAMS = {m: params(m) for m in MNEMONICS}


def pool(mnemonic, name, targets):
    if (mnemonic, name) in VALUE_OVERRIDES:
        return VAL
    if name in REG_NAMES and not (mnemonic in ("lop", "lopd", "lopt", "lopq") and name == "addr"):
        return REG
    if mnemonic in ("lop", "lopd", "lopt", "lopq") and name == "addr":
        return REG
    if name == "offset":
        return CACHE
    if name == "mask":
        return EVENT
    if name == "addr":
        return targets
    return VAL


def instruction(rng, n_instr, dirty):
    m = rng.choice(MNEMONICS)
    targets = LABELS + [f"${k}" for k in range(max(1, n_instr))]
    ops = []
    for name in PARAMS[m]:
        p = pool(m, name, targets)
        ops.append(rng.choice(BAD) if dirty and rng.random() < 0.08 else rng.choice(p))
    if dirty and ops and rng.random() < 0.03:
        ops.pop()
    if rng.random() < 0.3:
        ops += ["#", "seq", "idx", "tag", str(n_instr)]
    if rng.random() < 0.2:
        m = m.upper()
    sep = rng.choice([" ", ", ", ",", " ,, "])
    return m + (" " if ops else "") + sep.join(ops)


def program(rng, n, dirty):
    lines, n_instr = [".a", ".B", ".loop_1"], 0
    for _ in range(n):
        r = rng.random()
        if r < 0.08:
            lines.append(rng.choice(["# comment", "", "   ", " ,, ", "#", "#注释 ü", "commentflag 1"]))
        elif r < 0.13:
            lines.append(rng.choice(LABELS + [".Loop_1 extra", "sectionflag .b"]))
        elif r < 0.15:
            lines.append("none")
            n_instr += 1
        elif dirty and r < 0.17:
            lines.append(rng.choice(["bogus 1", "nop\t# x", "\tnop", "ply", "cse %A1", "sectionflag", "é",
                                     "nop\x00", "fms"]))
        else:
            lines.append(instruction(rng, n_instr, dirty))
            n_instr += 1
    if rng.random() < 0.3:
        lines = [line + "\r" for line in lines]
    return "\n".join(lines) + rng.choice(["", "\n"])


@pytest.mark.parametrize("seed", range(40))
def test_clean_programs_take_the_one_pass_compiler(seed):
    rng = random.Random(seed)
    text = program(rng, rng.randrange(1, 80), dirty=False)
    taken = check_same(text)
    # a clean text that compiles at all is compiled in one pass
    assert taken == isinstance(outcome(asm._object_compile, text)[0], bytes)


@pytest.mark.parametrize("seed", range(200))
def test_generated_programs_with_errors(seed):
    rng = random.Random(1000 + seed)
    check_same(program(rng, rng.randrange(1, 30), dirty=True))


@pytest.mark.parametrize("seed", range(60))
def test_generated_single_lines(seed):
    rng = random.Random(5000 + seed)
    for _ in range(20):
        check_same(instruction(rng, 4, dirty=True))


def test_most_clean_programs_are_compiled_in_one_pass():
    taken = 0
    for seed in range(40):
        rng = random.Random(seed)
        taken += check_same(program(rng, rng.randrange(1, 80), dirty=False))
    assert taken >= 25


@pytest.fixture
def restore():
    saved = {}

    def patch(obj, name, value):
        saved.setdefault((obj, name), vars(obj).get(name, _MISSING))
        setattr(obj, name, value)

    yield patch
    for (obj, name), value in saved.items():
        if value is _MISSING:
            delattr(obj, name)
        else:
            setattr(obj, name, value)


_MISSING = object()


def test_patched_attributes_fall_back(restore):
    text = "add %A1 %A2 %A3\nplyi 1 2 3 4 5 6 7\nnop"
    assert asm._fast_compile(text) is not None
    restore(asm.AddAbi, "op_code", 1)
    assert asm._fast_compile(text) is None
    assert Abi.compile(text)[24:32] == bytes.fromhex("0000000001012309")


def test_patched_base_method_falls_back(restore):
    text = "nop\nwtg"
    restore(asm.BaseAbi, "get_reg_id", lambda self, tag: 3)
    assert asm._fast_compile(text) is None
    assert asm._fast_compile("mov %Q %R") is None
    assert Abi.compile("mov %Q %R")[24:] == bytes.fromhex("0000000003003002")


def test_undone_patch_takes_the_one_pass_compiler_again(restore):
    original = vars(asm.PlyiAbi)["_raw"]
    asm.PlyiAbi._raw = lambda self: [0] * 10
    assert asm._fast_compile("plyi 1 2 3 4 5 6 7") is None
    asm.PlyiAbi._raw = original
    assert asm._fast_compile("plyi 1 2 3 4 5 6 7") is not None


def test_user_class_in_text_falls_back():
    class Pad(asm.NopAbi):
        mnemonic = "pad"
        abi_count = 2

        def _raw(self):
            return [0, 0, 0, 0, 0x11] * 2

    try:
        text = "nop\npad\njali $2"
        assert asm._fast_compile(text) is None
        assert Abi.compile(text)[-8:] == bytes.fromhex("0000000006000020")
        assert asm._fast_compile("nop") is not None  # other texts are unaffected
    finally:
        del Abi.abi_map["pad"]


def test_replaced_table_entry_falls_back():
    saved = Abi.abi_map["nop"]

    class Other(asm.StopAbi):
        mnemonic = "othernop"

    try:
        Abi.abi_map["nop"] = Other
        assert asm._fast_compile("nop") is None
        assert Abi.compile("nop")[24:] == bytes.fromhex("00000000000000ff")
    finally:
        Abi.abi_map["nop"] = saved
        del Abi.abi_map["othernop"]


def test_patched_comment_class_falls_back(restore):
    calls = []
    restore(asm.CommentFlag, "_init", lambda self, *a, **k: calls.append(a))
    assert asm._fast_compile("# x\nnop") is None
    Abi.compile("# x\nnop")
    assert calls


def test_jump_table_matches_after_the_one_pass_compiler():
    text = ".x\nnop\n.Y\nfmsi 1 2 3\njali .y\nlopi 3 $1\n.z\n"
    fast = asm._fast_compile(text)
    fast_table = list(Abi.jump_symbol.items())
    assert fast == asm._object_compile(text)
    assert fast_table == list(Abi.jump_symbol.items())


@pytest.mark.parametrize("text", [
    "nop\nnop\nsectionflag $3\njali $0",
    "sectionflag $5\njali $2\nnop\nnop",
    "jali $1\nnop\nsectionflag $4\nnop",
])
def test_label_named_like_an_instruction_number(text):
    # the label overwrites the entry of instruction 3 (or 4, 5) in the table
    check_same(text)


def test_label_named_like_an_instruction_number_wins():
    assert Abi.compile("nop\nnop\nsectionflag $3\njali $0")[-8:] == bytes.fromhex("0000000005000020")


BAD_INPUTS = [
    "\x00", "nop\x00", "\x00nop", "é" * 1000, "\ud800", "nop\n\ud800", "movi %A0 " + "9" * 100000,
    "witi 0x" + "f" * 100000, "nop " + "x " * 50000, "\r" * 1000, "\t\t", "\n" * 10000, ",,,,", "jali $" + "9" * 5000,
    "jali $" + "1" * 30, ".a\n" * 5000 + "jali .a", "eclr " + "!E1|" * 10000 + "!E2", "mov %a0 %ß", "movi %ſ0 1",
    "ＮＯＰ", "nop\u2028nop", "capi16 " + " ".join(["-" + "9" * 30] * 5), "pth 0 " + "-0x1", "pth 0 -" + "1" * 4000,
]


@pytest.mark.parametrize("text", BAD_INPUTS, ids=range(len(BAD_INPUTS)))
def test_bad_input_never_crashes(text):
    check_same(text)
    try:
        Abi.compile(text)
    except (AsmSyntaxError, RuntimeError, IndexError, UnicodeEncodeError):
        pass


def test_long_program_and_line():
    body = "\n".join(f"movi %A{i % 8} {i}   # seq idx tag {i}" for i in range(20000))
    out = Abi.compile(body)
    assert len(out) == 8 * 20003
    assert out[-8:] == bytes.fromhex("1f4e000007000001")
    assert Abi.jump_symbol["$20002"] == 20002
    assert check_same(body)
    assert check_same("nop" + " 1" * 200000)


@pytest.mark.parametrize("call", [
    lambda: asm.BaseAbi.__init__(), lambda: asm.BaseAbi.__bytes__(), lambda: asm.BaseAbi.__len__(),
    lambda: asm.BaseAbi.__iter__(), lambda: asm.BaseAbi.raw.fget(), lambda: asm.BaseAbi.get_reg_id(),
    lambda: asm.BaseAbi.get_real_value(), lambda: asm.BaseAbi.get_cache_addr(), lambda: asm.BaseAbi.get_abi_addr(),
    lambda: asm.BaseAbi.get_event_id(), lambda: asm.MovAbi._init(), lambda: asm.NopAbi._raw(),
    lambda: asm.JrAbi._raw(), lambda: vars(Abi)["parse"].__func__(), lambda: vars(Abi)["compile"].__func__(),
    lambda: vars(Abi)["add_header"].__func__(), lambda: Abi.__new__(), lambda: asm._fast_compile(),
])
def test_bare_calls_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_methods_on_foreign_objects():
    with pytest.raises(AttributeError):
        asm.JrAbi._raw(asm.NopAbi())
    with pytest.raises(AttributeError):
        asm.BaseAbi.__bytes__(5)
    with pytest.raises(AttributeError):
        asm.MovAbi._init(5, "a", "b")


@pytest.mark.parametrize("seed", range(20))
def test_number_syntax_fuzz(seed):
    rng = random.Random(9000 + seed)
    alphabet = "0123456789abcdefxoABFXO_+-!|&E%S\t"
    for _ in range(150):
        tok = "".join(rng.choice(alphabet) for _ in range(rng.randrange(1, 9)))
        for line in (f"witi {tok}", f"lw %A0 &{tok}", f"lw %A0 {tok}", f"eclr {tok}", f"mov %A1 {tok}",
                     f"jali {tok}", f"pth 0 {tok}", f"fmsi {tok} 0 0"):
            taken = check_same(line)
            if "\t" not in tok:  # plain ASCII: the one-pass compiler decides every such text itself
                assert taken == isinstance(outcome(asm._object_compile, line)[0], bytes), line
