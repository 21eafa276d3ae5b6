"""Program compilation: header, lines, labels, jump targets and the label table."""
import pytest

from zyvdriver.compiler import assembler as asm
from zyvdriver.compiler.assembler import Abi, AsmSyntaxError

HEADER = bytes.fromhex("0000000001000980" "000000000200 0a80" "0000000004000b80".replace(" ", ""))


def test_header_and_empty_program():
    assert Abi.add_header("x") == "caps 1 %PCD\ncaps 2 %PDL\ncaps 4 %PAL\nx"
    assert Abi.compile("") == HEADER
    assert Abi.jump_symbol == {"$0": 0, "$1": 1, "$2": 2}


def test_worked_example():
    out = Abi.compile("# demo\njali .end\nfmsi 1 1000 0\n.End\nnop\n")
    assert len(out) == 56
    assert out[24:32] == bytes.fromhex("0000000006000020")
    assert out[32:48] == bytes(Abi.parse("fmsi 1 1000 0"))
    assert out[48:] == bytes(8)
    assert Abi.jump_symbol == {"$0": 0, "$1": 1, "$2": 2, "$3": 3, "$4": 4, "$5": 6, ".end": 6}
    assert list(Abi.jump_symbol) == ["$0", "$1", "$2", "$3", "$4", "$5", ".end"]


@pytest.mark.parametrize("program,targets", [
    # $k is the caller's own instruction k, also after two-word instructions
    ("fmsi 1 1000 0\nnop\njali $1", 5),
    ("fmsi 1 1 0\nfmsi 1 1 0\nfmsi 1 1 0\nnop\njali $3", 9),
    ("jali $0", 3),
    ("pth 1 1\njali $2\n.end", 6),  # $2: the entry one past the last instruction, set by the label
])
def test_dollar_targets_name_the_callers_instruction(program, targets):
    out = Abi.compile(program)
    assert int.from_bytes(out[-4:-2], "little") == targets


@pytest.mark.parametrize("target", ["$03", "$-1", "$+1", "$1x", "$", "end", "$3", "$٣", ".nowhere"])
def test_unusable_targets(target):
    with pytest.raises(AsmSyntaxError) as info:
        Abi.compile(f"nop\njali {target}")
    assert str(info.value) == f"in line 4: jali {target} \nabi addr {target} con`t be format"


def test_label_table_emptied_by_every_compile():
    Abi.compile(".old\nnop")
    table = Abi.jump_symbol
    assert ".old" in table
    with pytest.raises(AsmSyntaxError, match="abi addr .old con`t be format"):
        Abi.compile("jali .old")
    assert Abi.jump_symbol is table
    Abi.compile("nop")
    assert ".old" not in table and list(table) == ["$0", "$1", "$2", "$3"]


def test_failed_compile_keeps_entries_written_before_the_failure():
    with pytest.raises(AsmSyntaxError):
        Abi.compile("nop\n.a\nbogus")
    assert Abi.jump_symbol == {"$0": 0, "$1": 1, "$2": 2, "$3": 3, "$4": 4, ".a": 4}


def test_labels():
    out = Abi.compile(".Loop\nnop\njali .LOOP\n.loop extra tokens\njali .loop\n.end")
    assert out[32:40] == bytes.fromhex("0000000005000020")  # last definition wins
    assert out[40:48] == bytes.fromhex("0000000005000020")
    assert Abi.jump_symbol[".loop"] == 5 and Abi.jump_symbol[".end"] == 6 and Abi.jump_symbol["$6"] == 6


def test_later_labels_resolve():
    out = Abi.compile("j .end\n.end\nnop")
    assert len(out) == 56
    assert out[24:48] == bytes.fromhex("0000000006000020") + bytes(16)


def test_line_endings_and_separators():
    base = Abi.compile("movi %A0,5\nnop\n")
    assert Abi.compile("movi %A0,5\r\nnop\r\n") == base
    assert Abi.compile("mo\rvi %A0 ,, 5\nnop") == base
    assert Abi.compile(" , movi,%A0 5 ,\n,, ,\nnop") == base


@pytest.mark.parametrize("program,line,token", [
    ("nop\t# comment", 3, "nop\t#"),
    ("nop\n\t# comment", 4, "\t#"),
    ("bogus", 3, "bogus"),
    ("NOPE 1,2", 3, "NOPE"),
    ("nop\nnop\n  Wat, 1", 5, "Wat"),
])
def test_unregistered_mnemonic(program, line, token):
    with pytest.raises(AsmSyntaxError) as info:
        Abi.compile(program)
    raw = program.split("\n")[line - 3]
    assert str(info.value) == f"in line {line}: {raw} \n{token} con`t be found"


def test_parse_errors_come_before_packing_errors():
    with pytest.raises(AsmSyntaxError) as info:
        Abi.compile("movi %Q 1\nbogus")
    assert str(info.value) == "in line 4: bogus \nbogus con`t be found"


def test_parse_line_numbers_and_objects():
    assert Abi.parse("nop").line_num == 0
    assert Abi.parse("MOVI %a0 1", 9).line_num == 9
    c = Abi.parse("# hi", 7)
    assert type(c) is asm.CommentFlag and c.line_num == -1
    s = Abi.parse(".Lab x", 7)
    assert type(s) is asm.SectionFlag and s.flag == ".Lab" and s.line_num == -1
    assert type(Abi.parse("  ,,  ")) is asm.CommentFlag
    assert type(Abi.parse("")) is asm.CommentFlag


def test_base_classes_as_mnemonics():
    assert type(Abi.parse("NONE")) is asm.BaseAbi
    out = Abi.compile("none\nnop\ncommentflag x\nsectionflag .Here\njali .here")
    assert out[24:32] == bytes(8) and out[32:] == bytes.fromhex("0000000004000020")
    assert Abi.jump_symbol["$3"] == 3 and Abi.jump_symbol["$4"] == 3 and Abi.jump_symbol[".here"] == 4
    with pytest.raises(IndexError):
        Abi.compile("sectionflag")


def test_comment_tokens_after_instructions_are_operands():
    assert Abi.compile("nop # wait") == Abi.compile("nop")
    with pytest.raises(AsmSyntaxError) as info:
        Abi.compile("movi %A0 # 5")
    assert str(info.value) == "in line 3: movi %A0, #, 5 \nreg # con`t be format"


def test_program_must_be_text():
    with pytest.raises(TypeError):
        Abi.compile(5)
    with pytest.raises(TypeError):
        Abi.compile(b"nop")


@pytest.fixture
def config_guard():
    saved = (Abi.header_instructions, Abi.comment_tag, Abi.section_tag)
    yield
    Abi.header_instructions, Abi.comment_tag, Abi.section_tag = saved


def test_configurable_header_and_tags(config_guard):
    Abi.header_instructions = ["wtg", "wit"]
    assert Abi.compile("nop\njali $0") == bytes.fromhex("0000000000000030 0100000000000031 "
                                                        "0000000000000000 0000000002000020".replace(" ", ""))
    Abi.header_instructions = []
    assert Abi.compile("nop") == bytes(8)
    Abi.comment_tag, Abi.section_tag = ";", "@"
    assert Abi.compile("; c\n@L\nnop") == bytes(8)
    assert Abi.jump_symbol == {"$0": 0, "@l": 0}
    with pytest.raises(AsmSyntaxError):
        Abi.compile("# not a comment")


def test_error_line_numbers_count_the_header():
    with pytest.raises(AsmSyntaxError) as info:
        Abi.compile("bad")
    assert str(info.value).startswith("in line 3: ")
