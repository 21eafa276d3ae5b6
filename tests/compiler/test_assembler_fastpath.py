"""The one-pass compiler on texts with whitespace, control or non-ASCII characters
inside tokens: it compiles them itself, with the words, label table and errors
of the object path, instead of leaving the whole program to the object path."""
import random

import pytest

from zyvdriver.compiler import assembler as asm
from zyvdriver.compiler.assembler import Abi

from assembler_paths import fast_and_object


# (spelled line, the same instruction written plainly)
SPELLED = [
    ("witi 5\t", "witi 5"),
    ("witi 5\x0b", "witi 5"),
    ("witi 5\x0c", "witi 5"),
    ("movi %A0, 1_000", "movi %A0, 1000"),
    ("movi %A0, 0x_ff", "movi %A0, 255"),
    ("movi %A0, 0b_1_0", "movi %A0, 2"),
    ("movi %A0, -1_0", "movi %A0, -10"),
    ("movi %A0, 0o7_7\t", "movi %A0, 63"),
    ("movi %A0, 0x1F\x0c", "movi %A0, 31"),
    ("witi 5\u00a0", "witi 5"),
    ("witi 5\u3000", "witi 5"),
    ("witi 5\u2028", "witi 5"),
    ("witi \x0c\u00a07", "witi 7"),
    ("witi \uff15", "witi 5"),
    ("witi \uff11\uff12", "witi 12"),
    ("witi \u0663\u0660", "witi 30"),
    ("witi -\uff15", "witi -5"),
    ("witi 1_\uff10", "witi 10"),
    ("movi %A0, 0x\uff11\uff10", "movi %A0, 16"),
    ("lw %A1, &\u00a012", "lw %A1, &12"),
    ("lw %A1, &0x1\t", "lw %A1, &1"),
    ("lw %A1, &\uff17", "lw %A1, &7"),
    ("lw %A1, &1_6", "lw %A1, &16"),
    ("mov %\u017f0, %a1", "mov %S0, %A1"),
    ("movi %\u017f0, 5", "movi %S0, 5"),
    ("nop caf\u00e9 \u2603", "nop"),
    ("witi 5 # caf\u00e9", "witi 5"),
    ("fmsi 1\t 2\u00a0 3\x0b", "fmsi 1 2 3"),
    ("plyi 1 2 3 4 5 6 \uff17", "plyi 1 2 3 4 5 6 7"),
    ("pth 0 \u00a0-0x\t", None),  # the spelled line is an error (below)
]


@pytest.mark.parametrize("spelled, plain", [s for s in SPELLED if s[1]], ids=repr)
def test_spelled_operand_compiles_in_one_pass(spelled, plain):
    fast, slow = fast_and_object(spelled)
    assert fast == slow
    assert fast[0] == Abi.compile(plain)


@pytest.mark.parametrize("text, label, word", [
    (".\u00c9tape\nnop\njali .\u00e9tape", ".\u00e9tape", "0000000003000020"),
    (".\u212a\nnop\njali .k", ".k", "0000000003000020"),  # the Kelvin sign lowers to "k"
    (".stra\u00dfe\nnop\njali .STRA\u00dfE", ".stra\u00dfe", "0000000003000020"),
    (".\u6807\u7b7e\nnop\nnop\njali .\u6807\u7b7e", ".\u6807\u7b7e", "0000000003000020"),
    # a final capital sigma lowers to the final small sigma
    ("nop\n.\u03a3\u039f\u03a3\nnop\nbeqi %A1 2 .\u03c3\u03bf\u03c2", ".\u03c3\u03bf\u03c2", "020000000400102b"),
    ("sectionflag .\u00c9\njali .\u00e9", ".\u00e9", "0000000003000020"),
])
def test_unicode_labels_compile_in_one_pass(text, label, word):
    fast, slow = fast_and_object(text)
    assert fast == slow
    assert fast[0][-8:] == bytes.fromhex(word)
    assert [k for k, _ in fast[1] if not k.startswith("$")] == [label]


@pytest.mark.parametrize("text", [
    "movi %A0\u00a05",         # a no-break space separates nothing: one token "%A0\xa05"
    "nop\u00a0",               # the mnemonic "nop\xa0" is not registered
    "\tnop",
    "\uff2e\uff2f\uff30",      # fullwidth NOP lowers to fullwidth nop
    "\u0130",
    "witi \uff15x",
    "witi 5\t5",
    "witi 5\x1f",              # str.isspace, but not blank to int()
    "witi 0x\t",
    "witi \u00bd",             # a numeric character that is no decimal digit
    "witi \u00b2",
    "movi %A0, \u00a0!E1",
    "eclr !E1\t",
    "eclr !E1|\u00a0!E2",
    "lw %A1, &\u00a0",
    "lw %A1, \u00a0&1",
    "lw %A1, &!E1\t",
    "mov %A0, %A\uff11",
    "add %A0, %A1, %a2\t",
    "jali $\uff13",
    "jali $3\t",
    "jali .\u00e9t\u00e9",
    ".\u00e9t\u00e9\njali .\u00e9te",
    "witi 1" + "\u00a0" * 3 + "0" * 30,
    "witi \u0661" + "0" * 5000,
    "pth 0 \u00a0-0x\t",
])
def test_spelled_errors_match_the_object_path(text):
    fast, slow = fast_and_object(text)
    assert fast[0] is None
    assert slow[0][0] is asm.AsmSyntaxError


def test_error_message_keeps_the_spelling():
    fast, slow = fast_and_object("nop\nwiti \uff15x\t")
    assert fast[0] is None
    assert slow[0] == (asm.AsmSyntaxError, "in line 4: witi \uff15x\t \nreg \uff15x\t con`t be format", ValueError)


@pytest.mark.parametrize("text", [
    "pth 0 " + "\u00a0" * 2 + "9" * 25,
    "pth 0 \uff11" + "0" * 20,
    "pth 0 -\uff11" + "0" * 20,
])
def test_values_beyond_64_bits_take_the_object_path(text):
    # pth masks its value into two 32-bit fields; the object path packs it
    fast, slow = fast_and_object(text)
    assert fast[0] is None
    assert isinstance(slow[0], bytes)


def test_non_ascii_comment_and_section_tags(monkeypatch):
    monkeypatch.setattr(Abi, "comment_tag", "\uff1b")
    monkeypatch.setattr(Abi, "section_tag", "\u00a7")
    text = "\uff1b a comment\n\u00a7Fin\nnop\nnop\n\u00a7\u00c9t\u00e9 nop"
    fast, slow = fast_and_object(text)
    assert fast == slow
    assert fast[0][24:] == bytes(16)
    assert fast[1] == [("$0", 0), ("$1", 1), ("$2", 2), ("$3", 3), ("\u00a7fin", 3), ("$4", 4), ("$5", 5),
                       ("\u00a7\u00e9t\u00e9", 5)]


SPELLINGS = [
    lambda r: f"witi {r.randrange(1, 999)}\t",
    lambda r: f"movi %A{r.randrange(8)}, {r.randrange(10)}_{r.randrange(100, 999)}\x0b",
    lambda r: f"addi %A1, %A2, 0x{r.randrange(4096):x}\x0c",
    lambda r: f"witi {r.randrange(1, 99)}\u00a0",
    lambda r: "witi " + "".join(chr(0xFF10 + int(d)) for d in str(r.randrange(1, 9999))),
    lambda r: f"lw %A{r.randrange(8)}, &\u2003{r.randrange(64)}",
    lambda r: f"mov %\u017f0, %a{r.randrange(8)}",
    lambda r: f"jali .\u00e9tape_{r.randrange(3)}",
    lambda r: f"beqi %A1 {r.randrange(9)} .\u00c9TAPE_{r.randrange(3)}",
    lambda r: f"nop # caf\u00e9 \u6ce8\u91ca",
]
PLAIN = [
    lambda r: f"movi %A{r.randrange(8)}, {r.randrange(-1000, 1000)}",
    lambda r: f"add %A{r.randrange(8)}, %A1, %A2",
    lambda r: f"fmsi {r.randrange(8)} {r.randrange(1 << 31)} 0x{r.randrange(1 << 16):x}",
    lambda r: f"cap {r.randrange(8)} 0b{r.randrange(16):b}",
    lambda r: f"lopi 3 ${r.randrange(3)}",
    lambda r: f"jali .plain_{r.randrange(3)}",
    lambda r: "",
    lambda r: "# comment",
]


def spelled_program(rng, n, share):
    lines = []
    for i in range(n):
        pick = SPELLINGS if rng.random() < share else PLAIN
        lines.append(rng.choice(pick)(rng) + rng.choice(["", f"  # seq idx tag {i}"]))
    defs = [f".\u00c9tape_{k}" for k in range(3)] + [f".Plain_{k}" for k in range(3)]
    for label in defs:
        lines.insert(rng.randrange(len(lines) + 1), label)
    text = "\n".join(lines)
    return text.replace("\n", "\r\n") if rng.random() < 0.2 else text


@pytest.mark.parametrize("seed", range(30))
def test_programs_with_spelled_lines_compile_in_one_pass(seed):
    rng = random.Random(7000 + seed)
    text = spelled_program(rng, rng.randrange(20, 300), share=rng.choice([0.01, 0.1, 0.5]))
    fast, slow = fast_and_object(text)
    assert fast == slow
    assert isinstance(fast[0], bytes)


@pytest.mark.parametrize("seed", range(30))
def test_programs_with_spelled_errors(seed):
    rng = random.Random(8000 + seed)
    lines = spelled_program(rng, rng.randrange(5, 60), share=0.3).split("\n")
    bad = rng.choice(["witi \uff15x", "nop\u00a0", "movi %A0\u00a05", "jali .\u00e9tape_9", "lw %A0 &\u00a0",
                      "eclr !E1\t", "\tnop"])
    lines.insert(rng.randrange(len(lines) + 1), bad)
    fast, slow = fast_and_object("\n".join(lines))
    assert fast[0] is None
    assert slow[0][0] is asm.AsmSyntaxError


def test_one_spelled_line_in_a_long_program():
    body = [f"movi %A{i % 8} {i}" for i in range(5000)]
    body[2500] = "movi %A4 2\u00a0500"
    text = "\n".join(body)
    fast, slow = fast_and_object(text)
    assert fast[0] is None                       # "2\xa0500" is no number
    body[2500] = "movi %A4 2_500\u00a0"
    fast, slow = fast_and_object("\n".join(body))
    assert fast == slow
    assert fast[0] == Abi.compile(text.replace("2\u00a0500", "2500"))


# One character of each width of UTF-8 (and a lone surrogate); the widest one
# decides how the str stores its characters (1, 2 or 4 bytes each).
WIDE = ["\u00e9", "\u00ff", "\u07ff", "\u0800", "\u6ce8", "\uffee", "\ud800", "\udfff", "\U00010000",
        "\U0001f600", "\U0010ffff"]


@pytest.mark.parametrize("wide", WIDE, ids=lambda c: f"U+{ord(c):04X}")
@pytest.mark.parametrize("pad", range(9))
def test_text_of_every_kind_and_alignment(wide, pad):
    label = "." + "a" * pad + wide + "\u00e9" + wide * 2 + "Z"
    text = (f"# {'x' * pad}{wide}\nnop {wide}\n{label}\nwiti 5\u00a0\n{label.upper()} extra\n"
            f"jali {label.lower()}\nbeqi %A1 2 {label}\nlopi 3 $2")
    fast, slow = fast_and_object(text)
    assert fast == slow
    assert isinstance(fast[0], bytes)
    assert label.lower() in dict(fast[1])


@pytest.mark.parametrize("seed", range(20))
def test_spelling_fuzz(seed):
    # every such line that compiles at all is compiled in one pass
    rng = random.Random(9500 + seed)
    alphabet = "0123456789abfxoABFXO_+-!|&E%S\t\x0b\x0c\x1c\u00a0\u2003\u3000\uff10\uff15\u0663\u00e9\u017f\u212a\ud800"
    for _ in range(120):
        tok = "".join(rng.choice(alphabet) for _ in range(rng.randrange(1, 8)))
        for text in (f"witi {tok}", f"lw %A0 &{tok}", f"lw %A0 {tok}", f"eclr {tok}", f"mov %A1 {tok}",
                     f"fmsi {tok} 0 0", f".{tok}\njali .{tok.lower()}", f"{tok} 1", f"movi %A{tok} 1"):
            fast, slow = fast_and_object(text)
            if fast[0] is not None:
                assert fast == slow
            assert (fast[0] is not None) == isinstance(slow[0], bytes), text


# Every register and event name, and names next to them: the one-pass compiler
# reads each as the instance's table does.
REGISTERS = [f"%A{i}" for i in range(8)] + ["%S0", "%PCD", "%PDL", "%PAL", "%WS", "%WL", "%WP", "%WA"]
EVENTS = [f"!E{i}" for i in range(16)] + ["!DRED", "!PLED", "!EVTG"]
NEAR_NAMES = ["%A8", "%a0", "%PC", "%PCDX", "%S1", "%W", "%", "%A0\x00", "%A\x000", "!E16", "!E01", "!DRE", "!EVTGX",
              "!e1", "!", "!E1\x00", "%AAAAAAAA", "!E1|!E1|!E1"]


@pytest.mark.parametrize("name", REGISTERS + EVENTS + NEAR_NAMES)
def test_every_symbol_name(name):
    text = f"mov %A1 {name}\nnsw {name}" if name.startswith("%") else f"eclr {name}\nmovi %A1 {name}"
    fast, slow = fast_and_object(text)
    assert (fast[0] is not None) == (name in REGISTERS + EVENTS + ["!E1|!E1|!E1"])
    if fast[0] is not None:
        assert fast == slow
