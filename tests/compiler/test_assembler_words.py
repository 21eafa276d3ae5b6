"""Instruction words of every family: one statement, its bytes in output order."""
import struct

import pytest

from zyvdriver.compiler import assembler as asm
from zyvdriver.compiler.assembler import Abi, AsmSyntaxError


def words(line, line_num=3):
    return bytes(Abi.parse(line, line_num)).hex(" ").upper()


WORDS = [
    # base and header word
    ("nop", "00 00 00 00 00 00 00 00"),
    ("nop 1 2", "00 00 00 00 00 00 00 00"),
    ("caps 1 %PCD", "00 00 00 00 01 00 09 80"),
    ("caps 8 %A0", "00 00 00 00 08 00 00 80"),
    # fixed, wait, register-transfer and event words
    ("stop", "00 00 00 00 00 00 00 FF"),
    ("frst", "00 00 00 00 00 00 00 48"),
    ("drst", "FF FF FF FF 00 00 00 49"),
    ("wtg", "00 00 00 00 00 00 00 30"),
    ("wnt", "00 00 00 00 00 00 00 32"),
    ("wjr", "00 00 00 00 00 00 00 39"),
    ("wit", "01 00 00 00 00 00 00 31"),
    ("witi 1", "01 00 00 00 00 00 00 31"),
    ("witi 100", "64 00 00 00 00 00 00 31"),
    ("witi 2147483647", "FF FF FF 7F 00 00 00 31"),
    ("mov %A1, %A2", "00 00 00 00 01 00 20 02"),
    ("mov %a1, %a2", "00 00 00 00 01 00 20 02"),
    ("mov %a1 %wa", "00 00 00 00 01 00 F0 02"),
    ("movi %A3, 0x10", "10 00 00 00 03 00 00 01"),
    ("movi %a0 -1", "FF FF FF FF 00 00 00 01"),
    ("dbg %WA", "00 00 00 00 00 00 F0 03"),
    ("dbg %wa", "00 00 00 00 00 00 F0 03"),
    ("jmov %A4", "00 00 00 00 04 00 00 35"),
    ("elw %S0", "00 00 00 00 08 00 00 3B"),
    ("nlw %PCD", "00 00 00 00 09 00 00 36"),
    ("nsw %A7", "00 00 00 00 00 00 70 37"),
    ("eclr !E1|!E3", "0A 00 00 00 00 00 00 3A"),
    ("eclr !E15", "00 80 00 00 00 00 00 3A"),
    ("eclr !E0 | !E1", "01 00 00 00 00 00 00 3A"),
    # jump, branch, compare and loop words (registers only)
    ("jal %A3", "00 00 00 00 03 00 00 21"),
    ("jr %A3", "00 00 00 00 03 00 00 21" + " 00" * 16),
    ("blt %A1, %A2, %A3", "00 00 00 00 03 00 12 24"),
    ("beq %A1, %A2, %A3", "00 00 00 00 03 00 12 25"),
    ("blt %WA, %S0, %A7", "00 00 00 00 07 00 F8 24"),
    ("jeq %A1, %A2", "00 00 00 00 02 00 10 26"),
    ("jj %A1, %A2", "00 00 00 00 02 00 10 26" + " 00" * 16),
    ("jsw %A3", "00 00 00 00 30 00 30 2A"),
    ("jsw %WA", "00 00 00 00 F0 00 F0 2A"),
    ("lop %A1, %A2", "00 00 00 00 02 00 01 34"),
    ("lopd %A1, %A2", "00 00 00 00 02 00 01 34"),
    ("lopt %A1, %A2", "00 00 00 00 02 00 01 34"),
    ("lopq %A1, %A2", "00 00 00 00 02 00 01 34"),
    # frame and play words
    ("fmsi 0b101 100 200", "64 00 00 00 00 00 00 40 C8 00 00 00 05 00 00 C0"),
    ("fmai 65536 7 9", "07 00 00 00 01 00 00 42 09 00 00 00 00 00 00 C0"),
    ("fmsi 4294967295 0 0", "00 00 00 00 FF FF 00 40 00 00 00 00 FF FF 00 C0"),
    ("fmsi -1 0 0", "00 00 00 00 FF FF 00 40 00 00 00 00 FF FF 00 C0"),
    ("fmsi 0x1_0000_0001 0 0", "00 00 00 00 00 00 00 40 00 00 00 00 01 00 00 C0"),
    ("fmsi 0 4294967295 0", "FF FF FF FF 00 00 00 40 00 00 00 00 00 00 00 C0"),
    ("plyi 1 0x1234 3 0x7fff 0 100 5", "64 00 00 00 34 12 01 45 05 00 03 00 00 FF 7F C0"),
    ("plyic 1 0x1234 3 0x7fff 0 100 5", "64 00 00 00 34 12 01 46 05 00 03 00 00 FF 7F C0"),
    ("plyi 1 0x1234 3 0x7fff 0 100 5 9", "64 00 00 00 34 12 01 45 05 00 03 00 00 FF 7F C0"),
    ("plyi 0 65535 0 0 0 0 0", "00 00 00 00 FF FF 00 45 00 00 00 00 00 00 00 C0"),
    ("plyi 0 0 1 0 0 0 65536", "00 00 00 00 00 00 00 45 00 00 02 00 00 00 00 C0"),
    ("plyi 0 0 1 0 0 0 -1", "00 00 00 00 00 00 00 45 FF FF 00 00 00 00 00 C0"),
    ("plyi !E1 0 0 0 0 0 0", "00 00 00 00 00 00 02 45 00 00 00 00 00 00 00 C0"),
    ("plyiddr 16 512 0x0102 3 2 1 1", "10 00 00 00 09 80 01 4A 03 00 00 00 00 02 02 F0"),
    ("lodiddr 16 512 1 2", "10 00 00 00 02 40 00 4A 00 00 00 00 00 02 01 F0"),
    ("plyiddr 0 0 65535 0 0 0 0", "00 00 00 00 00 00 FF 4A 00 00 00 00 00 00 FF F0"),
    ("plyiddr 0 0 65536 0 0 0 0", "00 00 00 00 00 00 00 4A 00 00 00 00 00 00 00 F0"),
    ("plyiddr 0 0 0 0 5 6 2", "00 00 00 00 06 00 00 4A 00 00 00 00 00 00 00 F0"),
    ("plyiddr 0 0 0 0 5 6 1", "00 00 00 00 06 80 00 4A 00 00 00 00 00 00 00 F0"),
    ("lodiddr 0 0 0 7", "00 00 00 00 03 40 00 4A 00 00 00 00 00 00 00 F0"),
    # capture and readout words
    ("cap 3 0b10011", "00 00 00 00 00 00 03 93"),
    ("capj 3 0b10011", "00 00 00 00 00 00 03 93"),
    ("cap 3 0b10011 # seq idx tag 4", "00 00 00 00 00 00 03 93"),
    ("cap 0 -1", "00 00 00 00 00 00 00 9F"),
    ("capi 0b00000101 10 512 600 0b1011", "58 02 00 02 0A 00 05 BB"),
    ("capij 0b00000101 10 512 600 0b1011", "58 02 00 02 0A 00 05 BB"),
    ("capi16 0x1234 1000 700 1030 2", "06 F0 8A 3E 00 34 12 B2"),
    ("capi16 -1 -1 1024 1023 31", "FF 03 F0 3F 00 FF FF BF"),
    ("capi16 1 0 0 65536 0", "00 00 00 00 00 01 00 B0"),
    ("pth 3 5", "00 00 00 00 00 00 03 83 05 00 00 00 00 00 00 C0"),
    ("pth 2 -2", "FF FF FF FF 00 00 02 83 FE FF FF FF 00 00 00 C0"),
    ("pth 0 0x1_0000_0000_0000_0003", "00 00 00 00 00 00 00 83 03 00 00 00 00 00 00 C0"),
    ("prot 1 100 -200", "64 00 00 00 00 00 01 84 38 FF FF FF 00 00 00 C0"),
    # cache-memory and arithmetic words
    ("add %A1, %A2, %A3", "00 00 00 00 01 AA 23 09"),
    ("sub %A1, %A2, %A3", "00 00 00 00 01 55 23 09"),
    ("mul %A1, %A2, %A3", "00 00 00 00 01 00 23 0B"),
    ("sll %A1, %A2, %A3", "00 00 00 00 01 AA 23 0D"),
    ("srl %A1, %A2, %A3", "00 00 00 00 01 55 23 0D"),
    ("and %A1, %A2, %A3", "00 00 00 00 01 AA 23 10"),
    ("or %A1, %A2, %A3", "00 00 00 00 01 55 23 10"),
    ("xor %WA, %S0, %A7", "00 00 00 00 0F A5 87 10"),
    ("eq %A1, %A2, %A3", "00 00 00 00 01 00 23 12"),
    ("sltu %A1, %A2, %A3", "00 00 00 00 01 00 23 14"),
    ("add %A1, %A2, %A3, %A4", "00 00 00 00 01 AA 23 09"),
    ("addi %A1, %A2, -1", "FF FF FF FF 01 AA 20 08"),
    ("subi %A1, %A2, 2", "02 00 00 00 01 55 20 08"),
    ("muli %A1, %A2, 2", "02 00 00 00 01 00 20 0A"),
    ("slli %A1, %A2, 2", "02 00 00 00 01 AA 20 0C"),
    ("srli %A1, %A2, 2", "02 00 00 00 01 55 20 0C"),
    ("andi %A1, %A2, !E3", "08 00 00 00 01 AA 20 0F"),
    ("ori %A1, %A2, 2", "02 00 00 00 01 55 20 0F"),
    ("xori %A1, %A2, 2", "02 00 00 00 01 A5 20 0F"),
    ("eqi %A1, %A2, 2", "02 00 00 00 01 00 20 11"),
    ("sltiu %A1, %A2, 2", "02 00 00 00 01 00 20 13"),
    ("not %A1, %A2", "00 00 00 00 01 AA 02 0E"),
    ("sw %A3, &7", "00 00 00 00 07 00 30 05"),
    ("swi 5, &7", "05 00 00 00 07 00 00 04"),
    ("lw %A3, &300", "2C 01 00 00 03 00 00 06"),
    ("lw %A3, &-1", "FF FF FF FF 03 00 00 06"),
]


@pytest.mark.parametrize("line,expected", WORDS)
def test_word(line, expected):
    assert words(line) == expected
    # the one-pass compiler gives the same word behind the header
    assert asm._fast_compile(line)[24:].hex(" ").upper() == expected


PACKING_ERRORS = [
    ("witi 2147483648", "i", 2**31),
    ("movi %A0 0xFFFFFFFF", "i", 2**32 - 1),
    ("addi %A1 %A2 0x80000000", "i", 2**31),
    ("caps 65536 %A0", "H", 65536),
    ("caps -1 %A0", "H", -1),
    ("blti %A2 -1 $0", "I", -1),
    ("fmsi 0 4294967296 0", "I", 2**32),
    ("fmsi 0 -1 0", "I", -1),
    ("fmsi 0 0 -1", "I", -1),
    ("plyi 0 65536 0 0 0 0 0", "B", 256),
    ("plyi 0 -1 0 0 0 0 0", "B", -1),
    ("plyi 0 0 0 65536 0 0 0", "B", 256),
    ("plyi 256 0 0 0 0 0 0", "B", 256),
    ("plyi 0 0 0 0 256 0 0", "B", 256),
    ("plyi 0 0 65536 0 0 0 0", "I", 2**32),
    ("plyiddr 0 65536 0 0 0 0 0", "H", 65536),
    ("plyiddr -1 0 0 0 0 0 0", "I", -1),
    ("cap 256 0", "B", 256),
    ("capi 1 0 0 65536 0", "H", 65536),
    ("prot 0 2147483648 0", "i", 2**31),
    ("sw %A3 &300", "B", 300),
    ("swi 5 &256", "B", 256),
    ("csei 65536 $0", "H", 65536),
    ("witi 0x" + "f" * 200, "i", 16 ** 200 - 1),
]


def struct_text(letter, value):
    """The packing facility's own text for `value` in a field of `letter`."""
    with pytest.raises(struct.error) as info:
        struct.pack("<" + letter, value)
    return str(info.value)


@pytest.mark.parametrize("line,letter,value", PACKING_ERRORS)
def test_packing_error(line, letter, value):
    detail = struct_text(letter, value)
    Abi.compile("nop")  # instruction numbers for the $0 targets
    obj = Abi.parse(line, 9)
    with pytest.raises(AsmSyntaxError) as info:
        bytes(obj)
    operands = ", ".join(line.split()[1:])
    assert str(info.value) == f"in line 9: {line.split()[0]} {operands} {detail}"
    assert type(info.value.__context__).__name__ == "error"
    # the object is unchanged and fails the same way again
    with pytest.raises(AsmSyntaxError):
        bytes(obj)


@pytest.mark.parametrize("fmt_line", ["plyi 0 0 0 0 0 4294967295 0", "capi 255 65535 65535 65535 0",
                                      "prot 255 -2147483648 2147483647", "drst"])
def test_boundary_values_pack(fmt_line):
    assert len(bytes(Abi.parse(fmt_line))) in (8, 16)


def test_jump_words():
    Abi.compile("nop\nnop\nnop\nnop\nnop\nnop\nnop")
    # with these entries, $2 names instruction 5 at word 5; .x is set by hand
    Abi.jump_symbol[".x"] = 7
    assert words("jali $2") == "00 00 00 00 05 00 00 20"
    assert words("j $2") == "00 00 00 00 05 00 00 20" + " 00" * 16
    assert words("jji $2") == "00 00 00 00 05 00 00 20" + " 00" * 16
    assert words("blti %A2, 100, .x") == "64 00 00 00 07 00 20 22"
    assert words("beqi %A2, 100, .X") == "64 00 00 00 07 00 20 2B"
    assert words("bnqi %A2, 100, .x") == "64 00 00 00 07 00 20 23"
    assert words("beqi %A2, 4294967295, .x") == "FF FF FF FF 07 00 20 2B"
    Abi.jump_symbol["$4"] = 9
    assert words("jeqi 5 $1") == "05 00 00 00 09 00 00 27"
    assert words("csei 5 $1") == "09 00 00 00 05 00 00 28"
    Abi.jump_symbol["$4"] = 4
    assert words("lopi 10 $1") == "0A 00 00 00 04 00 00 33"
    assert words("lopid 10 $1") == "0A 00 00 00 04 00 10 33"
    assert words("lopit 10 $1") == "0A 00 00 00 04 00 20 33"
    assert words("lopiq 10 $1") == "0A 00 00 00 04 00 30 33"
    Abi.jump_symbol[".far"] = 65536
    assert words("csei 5 .far") == "00 00 01 00 05 00 00 28"
    with pytest.raises(AsmSyntaxError) as info:
        words("jeqi 5 .far")
    assert str(info.value) == "in line 3: jeqi 5, .far " + struct_text("H", 65536)


def test_jji_takes_only_a_target():
    Abi.compile("")
    with pytest.raises(AsmSyntaxError) as info:
        words("jji 5 $0")
    assert str(info.value) == "in line 3: jji 5, $0 \nabi addr 5 con`t be format"


@pytest.mark.parametrize("line,message", [
    ("mov %X1, %X2", "in line 3: mov %X1, %X2 \nreg %X1 con`t be found"),
    ("mov %x1, %A2", "in line 3: mov %x1, %A2 \nreg %X1 con`t be found"),
    ("jmov %a4", "in line 3: jmov %a4 \nreg %a4 con`t be found"),
    ("and %a1 %A2 %A3", "in line 3: and %a1, %A2, %A3 \nreg %a1 con`t be found"),
    ("eclr 3", "in line 3: eclr 3 \nevent 3 con`t be found"),
    ("lop %A1 .x", "in line 3: lop %A1, .x \nreg .x con`t be found"),
    ("lopi 1x .nowhere", "in line 3: lopi 1x, .nowhere \nabi addr .nowhere con`t be format"),
    ("blti %Q 1x .x", "in line 3: blti %Q, 1x, .x \nreg %Q con`t be found"),
    ("addi %A1 %Q 1x", "in line 3: addi %A1, %Q, 1x \nreg %Q con`t be found"),
    ("addi %Q %A1 1x", "in line 3: addi %Q, %A1, 1x \nreg %Q con`t be found"),
    ("addi %A1 %A2 1x", "in line 3: addi %A1, %A2, 1x \nreg 1x con`t be format"),
    ("add %Q %R %A1", "in line 3: add %Q, %R, %A1 \nreg %R con`t be found"),
    ("swi 1x &y", "in line 3: swi 1x, &y \ncache addr y con`t be format"),
    ("fmsi x y z", "in line 3: fmsi x, y, z \nreg y con`t be format"),
    ("plyi a b c d e f g", "in line 3: plyi a, b, c, d, e, f, g \nreg a con`t be format"),
    ("plyiddr a b c d e f g", "in line 3: plyiddr a, b, c, d, e, f, g \nreg a con`t be format"),
    ("plyiddr 0 0 0 0 0 0 g", "in line 3: plyiddr 0, 0, 0, 0, 0, 0, g \nreg g con`t be format"),
    ("capi16 a b c d e", "in line 3: capi16 a, b, c, d, e \nreg a con`t be format"),
    ("pth 0 !X", "in line 3: pth 0, !X \nevent !X con`t be found"),
])
def test_first_failing_operand_is_reported(line, message):
    Abi.compile("")
    with pytest.raises(AsmSyntaxError) as info:
        words(line)
    assert str(info.value) == message


@pytest.mark.parametrize("line", ["cse %A1", "fms 0b1", "fma 1", "ply", "ply 1 2"])
def test_refused_mnemonics(line):
    with pytest.raises(RuntimeError) as info:
        Abi.parse(line)
    assert type(info.value) is RuntimeError
    assert str(info.value) == "No active exception to reraise"


def test_refused_inside_a_handler_still_refuses():
    try:
        raise KeyError("mine")
    except KeyError:
        with pytest.raises(RuntimeError, match="No active exception to reraise"):
            Abi.compile("ply")
        with pytest.raises(RuntimeError, match="No active exception to reraise"):
            asm.CseAbi("%A1")


@pytest.mark.parametrize("line,usage", [
    ("cse", "cse [reg]"), ("fms", "fms [dds_id]"), ("fma", "fma [dds_id]"),
    ("mov %A0", "mov [target], [src]"), ("movi %A0", "movi [target], [src]"), ("dbg", "dbg [target]"),
    ("jmov", "jmov [target]"), ("nlw", "nlw [target]"), ("elw", "elw [target]"), ("nsw", "nsw [src]"),
    ("eclr", "eclr [mask]"), ("witi", "witi [num]"), ("caps 1", "caps [mode], [reg]"),
    ("jal", "jal [reg]"), ("jr", "jr [reg]"), ("jali", "jali [addr]"), ("j", "j [addr]"), ("jji", "jji [addr]"),
    ("blt %A0 %A1", "blt [reg_a], [reg_b], [reg_c]"), ("beq", "beq [reg_a], [reg_b], [reg_c]"),
    ("blti", "blti [reg_a], [imm], [addr]"), ("bnqi", "bnqi [reg_a], [imm], [addr]"),
    ("jeq", "jeq [reg], [addr_reg]"), ("jj", "jj [reg], [addr_reg]"), ("jeqi", "jeqi [value], [addr]"),
    ("csei", "csei [value], [addr]"), ("jsw", "jsw [reg]"), ("lop", "lop [threshold], [addr]"),
    ("lopq", "lopq [threshold], [addr]"), ("lopi", "lopi [value], [addr]"), ("lopit", "lopit [value], [addr]"),
    ("fmsi 1 2", "fmsi [dds_id], [freq], [phase]"), ("fmai", "fmai [dds_id], [freq], [phase]"),
    ("plyi", "plyi [frame], [addr], [length], [amp], [bias], [freq], [phase]"),
    ("plyic", "plyic [frame], [addr], [length], [amp], [bias], [freq], [phase]"),
    ("plyiddr 1 2 3 4 5 6", "plyiddr [addr], [last_page], [times], [delay], [mode], [fifo], [has_load]"),
    ("lodiddr", "lodiddr [addr], [last_page], [times], [fifo]"),
    ("cap 1", "cap [chnl], [mode]"), ("capj", "capj [chnl], [mode]"),
    ("capi", "capi [chnl], [delay], [cap_len], [ply_len], [mode]"),
    ("capij", "capij [chnl], [delay], [cap_len], [ply_len], [mode]"),
    ("capi16", "capi16 [chnl], [delay], [cap_len], [ply_len], [mode]"),
    ("pth", "pth [chnl], [threshold]"), ("prot", "prot [chnl], [rot_i], [rot_q]"),
    ("swi", "swi [value], [offset]"), ("sw", "sw [target], [offset]"), ("lw", "lw [target], [offset]"),
    ("add %A1 %A2", "add [target], [src_a], [src_b]"), ("sub", "sub [target], [src_a], [src_b]"),
    ("sltiu", "sltiu [target], [src], [value]"), ("not", "not [target], [src]"),
])
def test_operand_count_usage_lines(line, usage):
    with pytest.raises(AsmSyntaxError) as info:
        Abi.parse(line, 6)
    mnemonic, *ops = line.split()
    assert str(info.value) == f"in line 6: {mnemonic} {', '.join(ops)} \n{usage}"
    assert isinstance(info.value.__context__, TypeError)


@pytest.mark.parametrize("line", ["stop 1", "wtg x", "wit 1 2", "wnt", "wjr 9", "frst a", "drst b"])
def test_operandless_words_accept_anything(line):
    assert len(bytes(Abi.parse(line))) == 8


def test_capture_classes_keep_enable_judg():
    assert (asm.CapAbi.enable_judg, asm.CapjAbi.enable_judg) == (0, 1)
    assert (asm.CapiAbi.enable_judg, asm.CapijAbi.enable_judg, asm.Capi16Abi.enable_judg) == (0, 1, 0)
    assert asm.CapSetAbi.enable_judg == 0
    assert not hasattr(asm.PthAbi, "enable_judg")


def test_stored_operand_texts():
    assert vars(asm.MovAbi("%a1", "%wa"))["target"] == "%A1"
    m = asm.MoviAbi("%a1", "0x1f")
    assert (m.target, m.src) == ("%A1", "0x1f")
    b = asm.BltAbi("%A1", "%A2", "%A3")
    assert (b.a, b.b, b.c) == ("%A1", "%A2", "%A3")
    ld = asm.LodiDDRAbi("1", "2", "3", "4")
    assert (ld.delay, ld.mode, ld.is_load, ld.has_load) == ("0", "0b0", "0b1", "0")
    assert asm.PlyiDDRAbi(*"1234567").is_load == "0"
    f = asm.FmsiAbi("1", "2", "3")
    assert (f.dds_id, f.freq, f.phase) == ("1", "2", "3")
    assert asm.AddiAbi(target="%A1", src="%A2", value="3").value == "3"
