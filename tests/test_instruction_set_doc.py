"""docs/instruction-set.md is true of the assembler: every registered mnemonic has its row, the
operands of a row are those of the class's `_init` in order, the word count is its `abi_count`,
every example assembles to that many words, the example program assembles, each pair of its "Same
words" table assembles alike, the refused mnemonics and the fields it calls range-checked fail as
it says, a label defined twice names its last definition, the kernel road writes the frame and play
lines it shows, and the assembler counts no program length."""
import inspect
import pathlib
import re

import numpy as np
import pytest

from zyvdriver.compiler.assembler import Abi, AsmSyntaxError

DOC = (pathlib.Path(__file__).parent.parent / "docs" / "instruction-set.md").read_text()
ROW = re.compile(r"^\| `(\w+)` \| (.+?) \| (\d) \| `(.+)` \|$", re.M)
ROWS = {m[1]: (m[2], int(m[3]), m[4].replace("\\|", "|")) for m in ROW.finditer(DOC)}
KINDS = {"R", "V", "E", "C", "T"}
REFUSED = ["cse", "fms", "fma", "ply"]
BASES = ["none", "commentflag", "sectionflag"]


def test_every_mnemonic_has_a_row():
    assert sorted(ROWS) == sorted(set(Abi.abi_map) - set(REFUSED) - set(BASES))


@pytest.mark.parametrize("mnemonic", sorted(ROWS))
def test_row(mnemonic):
    operands, words, example = ROWS[mnemonic]
    cls = Abi.abi_map[mnemonic]
    names = [p for p in inspect.signature(cls._init).parameters if p not in ("self", "args", "kwargs")]
    documented = [] if operands == "(none)" else [o.split(" ") for o in operands.split(", ")]
    assert [d[0] for d in documented] == names
    assert all(d[1] in KINDS for d in documented)
    assert cls.abi_count == words
    assert example.split(" ")[0] == mnemonic
    assert len(Abi.compile(".start\n" + example)) == 8 * (3 + words)


@pytest.mark.parametrize("mnemonic", REFUSED)
def test_refused(mnemonic):
    with pytest.raises(RuntimeError, match="^No active exception to reraise$"):
        Abi.compile(mnemonic + " 1\njali .nowhere")  # when the line is read, before any packing


@pytest.mark.parametrize("line, error", [("ply", RuntimeError), ("cse", AsmSyntaxError), ("fms", AsmSyntaxError),
                                         ("fma", AsmSyntaxError)])
def test_refused_without_an_operand(line, error):
    with pytest.raises(error):
        Abi.compile(line)


SAME = re.compile(r"^\| `([^`]+)` \| `([^`]+)` \| [^|]+ \|$", re.M)
SAME_WORDS = SAME.findall(DOC.split("## Same words\n")[1].split("\n## ")[0])


def test_same_words_covers_the_stated_cases():
    assert {line.split(" ")[0] for line, _ in SAME_WORDS} == {
        "lopd", "lopt", "lopq", "capj", "capij", "fmsi", "fmai", "plyiddr", "lodiddr", "cap", "capi", "capi16",
        "pth", "plyi"}


@pytest.mark.parametrize("line, same", SAME_WORDS)
def test_same_words(line, same):
    assert line != same
    assert Abi.compile(line) == Abi.compile(same)


def test_immediate_loop_forms_differ_in_their_counter_only():
    words = [Abi.compile(m + " 4, $0")[-8:] for m in ("lopi", "lopid", "lopit", "lopiq")]
    assert [w[6] for w in words] == [0x00, 0x10, 0x20, 0x30]
    assert len({w[:6] + w[7:] for w in words}) == 1


@pytest.mark.parametrize("line, twin", [("fmai 1, 1000, 0", "fmsi 1, 1000, 0"),
                                        ("plyic 1, 0, 16, 1000, 0, 0, 0", "plyi 1, 0, 16, 1000, 0, 0, 0")])
def test_twins_differ_in_the_opcode_only(line, twin):
    a, b = Abi.compile(line)[24:], Abi.compile(twin)[24:]
    assert a[7] != b[7] and a[:7] + a[8:] == b[:7] + b[8:]


@pytest.mark.parametrize("line", ["cap 256, 0", "capi 1, 0, 0, 65536, 0", "caps 65536, %A0",
                                  "plyi 1, 0, 0, 1000, 0, 0, -1"])
def test_range_checked_fields_fail(line):
    assert f"`{line}`" in DOC
    with pytest.raises(AsmSyntaxError):
        Abi.compile(line)


def test_a_label_defined_twice_names_its_last_definition():
    words = Abi.compile("jali .a\n.a\nnop\n.A\nnop\njali .a")
    assert Abi.jump_symbol[".a"] == 5
    assert words[24:32] == words[-8:] == bytes.fromhex("0000000005000020")


def test_example_program():
    program = DOC.split("## Example\n\n```\n")[1].split("```")[0]
    words = Abi.compile(program)
    assert len(words) == 8 * (3 + 6)
    assert Abi.jump_symbol[".start"] == 3
    assert words[-8:] == bytes.fromhex("0000000003000020")  # jali $0: the word address 3, opcode 32


def test_value_syntaxes():
    same = {Abi.compile("movi %A1, " + v) for v in ("10", "0x0a", "0b1010", "0o12", "!E1|!E3")}
    assert len(same) == 1
    with pytest.raises(AsmSyntaxError):
        Abi.compile("movi %A1, 0X0a")


def test_dollar_targets_count_the_callers_instructions():
    words = Abi.compile("nop\nfmsi 1, 1000, 0\nnop\njali $2")
    assert words[-8:] == bytes.fromhex("0000000006000020")
    assert Abi.jump_symbol["$5"] == 6


OPERANDS = DOC.split("#### What the frame and play operands hold\n")[1].split("\n## ")[0]
KERNEL = OPERANDS.split("```python\n")[1].split("```")[0]
KERNEL_LINES = OPERANDS.split("```\n")[2].split("```")[0].splitlines()


def test_the_kernel_road_writes_the_lines_shown(tmp_path):
    from zyvdriver.korwave import _functions
    from zyvdriver.korwave._pipeline import pipeline
    from zyvdriver.korwave.kernel import kernel

    source = tmp_path / "doc_kernel.py"  # a kernel needs a source file
    source.write_text(KERNEL)
    namespace = {"kernel": kernel, "kv": _functions, "np": np}
    exec(compile(KERNEL, str(source), "exec"), namespace)
    program = [line.split("# seq idx tag")[0].rstrip() for line in pipeline(namespace["k"]())[1].splitlines()]
    assert [line for line in program if line.split()[0] in ("fmsi", "Fmai", "plyi")] == KERNEL_LINES
    for line in KERNEL_LINES:  # the table's example of each is the same words
        example = ROWS[line.split()[0].lower()][2]
        assert Abi.compile(example) == Abi.compile(line)


def test_plyic_example_is_what_its_ir_instruction_writes():
    from zyvdriver.korwave import _ir

    shape = _ir.IREnvelope(np.ones(64))
    shape.envelope_slice = slice(0, 64, 1)
    assert str(_ir.IRPlaycImm(2, shape, 1, 0, 100e6, 0.5)) == ROWS["plyic"][2]
    assert str(_ir.IRPlaycImm(2, shape, 0.5, 0, 100e6, 0.5)).split()[4] == "16383.5"
    with pytest.raises(AsmSyntaxError):
        Abi.compile(str(_ir.IRPlaycImm(2, shape, 0.5, 0, 100e6, 0.5)))


def test_the_assembler_counts_no_program_length():
    assert len(Abi.compile("nop\n" * 20481)) == 8 * (3 + 20481)
