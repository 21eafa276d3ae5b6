"""docs/instruction-set.md is true of the assembler: every registered mnemonic has its row, the
operands of a row are those of the class's `_init` in order, the word count is its `abi_count`,
every example assembles to that many words, and the example program assembles."""
import inspect
import pathlib
import re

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
    with pytest.raises(Exception):
        Abi.compile(mnemonic + " 1")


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
