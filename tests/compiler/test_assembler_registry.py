"""The mnemonic table, the class tree, the base instruction and user subclasses."""
import copy
import inspect

import pytest

from zyvdriver.compiler import assembler as asm
from zyvdriver.compiler.assembler import Abi, AsmSyntaxError, BaseAbi, NopAbi

MNEMONICS = (
    "none commentflag sectionflag nop stop mov movi dbg swi sw lw add addi sub subi mul muli sll slli srl srli "
    "not and andi or ori xor xori eq eqi sltu sltiu jal jali jr j blt blti beq beqi bnqi jeq jeqi jj jji cse "
    "csei jsw wtg wit witi wnt lop lopi lopd lopid lopt lopit lopq lopiq jmov elw eclr nlw nsw wjr caps cap "
    "capi capi16 capj capij pth prot fms fmsi fma fmai ply plyi plyic plyiddr lodiddr frst drst"
).split()

SPECIAL_NAMES = {"caps": "CapSetAbi", "plyiddr": "PlyiDDRAbi", "lodiddr": "LodiDDRAbi",
                 "none": "BaseAbi", "commentflag": "CommentFlag", "sectionflag": "SectionFlag"}

BASES = {
    "BaseAbi": ["CommentFlag", "SectionFlag", "NopAbi"],
    "NopAbi": "StopAbi MovAbi MoviAbi DbgAbi SwiAbi SwAbi LwAbi AddAbi AddiAbi NotAbi JalAbi JaliAbi BltAbi "
              "BltiAbi JeqAbi JeqiAbi CseAbi CseiAbi JswAbi WtgAbi WitAbi WitiAbi WntAbi LopAbi LopiAbi JmovAbi "
              "ElwAbi EclrAbi NlwAbi NswAbi WjrAbi CapSetAbi CapAbi CapiAbi Capi16Abi PthAbi ProtAbi FmsAbi "
              "FmsiAbi PlyAbi PlyiAbi PlyiDDRAbi FrstAbi DrstAbi".split(),
    "AddAbi": "SubAbi MulAbi SllAbi SrlAbi AndAbi OrAbi XorAbi EqAbi SltuAbi".split(),
    "AddiAbi": "SubiAbi MuliAbi SlliAbi SrliAbi AndiAbi OriAbi XoriAbi EqiAbi SltiuAbi".split(),
    "JalAbi": ["JrAbi"], "JaliAbi": ["JAbi", "JjiAbi"], "JeqAbi": ["JjAbi"], "BltAbi": ["BeqAbi"],
    "BltiAbi": ["BeqiAbi", "BnqiAbi"], "LopAbi": ["LopdAbi", "LoptAbi", "LopqAbi"],
    "LopiAbi": ["LopidAbi", "LopitAbi", "LopiqAbi"], "CapAbi": ["CapjAbi"], "CapiAbi": ["CapijAbi"],
    "FmsAbi": ["FmaAbi"], "FmsiAbi": ["FmaiAbi"], "PlyiAbi": ["PlyicAbi"], "PlyiDDRAbi": ["LodiDDRAbi"],
}

WORD_COUNTS = {m: 1 for m in MNEMONICS}
WORD_COUNTS.update({"none": 0, "commentflag": 0, "sectionflag": 0})
WORD_COUNTS.update({m: 2 for m in "pth prot fmsi fmai plyi plyic plyiddr lodiddr".split()})
WORD_COUNTS.update({m: 3 for m in "jr j jj jji".split()})

FORMATS = {m: "iBBBB" for m in MNEMONICS}
FORMATS.update({m: "IBBBB" for m in "plyi plyic drst".split()})
FORMATS.update({m: "IHBB" for m in "jali j jji blti beqi bnqi jeqi csei lopi lopid lopit lopiq pth fmsi fmai "
                "plyiddr lodiddr".split()})
FORMATS.update({"caps": "iHBB", "prot": "iHBB", "capi": "HHHBB", "capij": "HHHBB", "capi16": "BBBBBHB"})


def class_name(m):
    return SPECIAL_NAMES.get(m, m[0].upper() + m[1:] + "Abi")


@pytest.fixture
def registry_guard():
    before = dict(Abi.abi_map)
    yield
    Abi.abi_map.clear()
    Abi.abi_map.update(before)


def test_table_after_loading():
    assert list(Abi.abi_map)[:85] == MNEMONICS
    assert len(MNEMONICS) == 85
    for m in MNEMONICS:
        cls = Abi.abi_map[m]
        assert cls is getattr(asm, class_name(m))
        assert cls.__name__ == class_name(m)
        assert cls.__module__ == "zyvdriver.compiler.assembler"
        assert type(cls) is Abi


def test_class_tree():
    assert issubclass(Abi, type) and Abi.__bases__ == (type,)
    assert asm.AsmSyntaxError.__bases__ == (SyntaxError,)
    assert BaseAbi.__bases__ == (object,)
    seen = {"BaseAbi"}
    for base, children in BASES.items():
        for child in children:
            assert getattr(asm, child).__bases__ == (getattr(asm, base),), child
            seen.add(child)
    assert len(seen) == 85


@pytest.mark.parametrize("m", MNEMONICS)
def test_class_attributes(m):
    cls = Abi.abi_map[m]
    assert cls.abi_count == WORD_COUNTS[m]
    assert cls.bytes_fmt == FORMATS[m]
    assert cls.mnemonic == (m if m not in ("commentflag", "sectionflag") else "none")


def test_family_attributes():
    ops = {"add": (9, 170), "addi": (8, 170), "sub": (9, 85), "subi": (8, 85), "mul": (11, 0), "muli": (10, 0),
           "sll": (13, 170), "slli": (12, 170), "srl": (13, 85), "srli": (12, 85), "and": (16, 170),
           "andi": (15, 170), "or": (16, 85), "ori": (15, 85), "xor": (16, 165), "xori": (15, 165),
           "eq": (18, 0), "eqi": (17, 0), "sltu": (20, 0), "sltiu": (19, 0)}
    for m, (op_id, op_code) in ops.items():
        assert (Abi.abi_map[m].op_id, Abi.abi_map[m].op_code) == (op_id, op_code)
    ids = {"blt": 36, "blti": 34, "beq": 37, "beqi": 43, "bnqi": 35, "fms": 65, "fmsi": 64, "fma": 67,
           "fmai": 66, "plyi": 69, "plyic": 70, "plyiddr": 74, "lodiddr": 74}
    for m, op_id in ids.items():
        assert Abi.abi_map[m].op_id == op_id
    for m, reg in {"lop": 0, "lopd": 1, "lopt": 2, "lopq": 3, "lopi": 0, "lopid": 1, "lopit": 2, "lopiq": 3}.items():
        assert Abi.abi_map[m].loop_reg == reg
    assert not hasattr(asm.PlyAbi, "op_id") and not hasattr(BaseAbi, "op_id")
    assert "op_id" not in vars(asm.LopAbi)


OWN_ATTRIBUTES = {
    "CapSetAbi": {"mnemonic", "abi_count", "bytes_fmt", "enable_judg"},
    "CapAbi": {"mnemonic", "abi_count", "enable_judg"},
    "CapiAbi": {"mnemonic", "bytes_fmt", "enable_judg"},
    "Capi16Abi": {"mnemonic", "bytes_fmt", "enable_judg"},
    "CapjAbi": {"mnemonic", "enable_judg"},
    "CapijAbi": {"mnemonic", "enable_judg"},
    "PthAbi": {"mnemonic", "abi_count", "bytes_fmt"},
    "ProtAbi": {"mnemonic", "abi_count", "bytes_fmt"},
    "FmaAbi": {"mnemonic", "op_id"},
    "FmaiAbi": {"mnemonic", "op_id"},
    "PlyicAbi": {"mnemonic", "op_id"},
    "LodiDDRAbi": {"mnemonic", "op_id", "abi_count", "bytes_fmt"},
    "JrAbi": {"mnemonic", "abi_count"},
    "JjiAbi": {"mnemonic", "abi_count"},
}


@pytest.mark.parametrize("name", OWN_ATTRIBUTES)
def test_class_body_attributes(name):
    data = {"mnemonic", "abi_count", "bytes_fmt", "op_id", "op_code", "loop_reg", "enable_judg"}
    assert set(vars(getattr(asm, name))) & data == OWN_ATTRIBUTES[name]


def test_abi_tables_and_operations():
    names = list(vars(Abi))
    for a, b in zip(["abi_map", "comment_tag", "section_tag", "jump_symbol", "header_instructions", "__new__",
                     "add_header", "compile", "parse"], names[names.index("abi_map"):]):
        assert a == b
    assert (Abi.comment_tag, Abi.section_tag) == ("#", ".")
    assert Abi.header_instructions == ["caps 1 %PCD", "caps 2 %PDL", "caps 4 %PAL"]
    assert str(inspect.signature(Abi.parse)) == "(raw_line, line_num=0)"
    assert str(inspect.signature(Abi.compile)) == "(program)"
    assert str(inspect.signature(BaseAbi.get_real_value)) == "(self, value_tag)"
    assert BaseAbi.__annotations__ == {"mnemonic": str}
    own = [k for k in vars(BaseAbi) if k in ("__init__", "_init", "__iter__", "__bytes__", "__len__", "get_reg_id",
                                            "get_real_value", "get_cache_addr", "get_abi_addr", "get_event_id",
                                            "raw", "_raw")]
    assert own == ["__init__", "_init", "__iter__", "__bytes__", "__len__", "get_reg_id", "get_real_value",
                   "get_cache_addr", "get_abi_addr", "get_event_id", "raw", "_raw"]


def test_duplicate_mnemonic_refused(registry_guard):
    with pytest.raises(RuntimeError) as info:
        class Again(NopAbi):
            mnemonic = "NOP"
    assert str(info.value) == "重复定义的abi: nop"
    assert Abi.abi_map["nop"] is NopAbi and len(Abi.abi_map) == 85


def test_user_class_registers_under_its_name(registry_guard):
    class MyWord(NopAbi):
        pass

    assert Abi.abi_map["myword"] is MyWord
    assert MyWord.mnemonic == "nop"
    with pytest.raises(RuntimeError, match="重复定义的abi: myword"):
        class myWORD(NopAbi):
            pass
    obj = Abi.parse("MYWORD 1 2", 4)
    assert type(obj) is MyWord and bytes(obj) == bytes(8)


def test_user_class_overrides_init_and_raw(registry_guard):
    class Pair(NopAbi):
        mnemonic = "pair"
        abi_count = 2

        def _init(self, first, second, *args, **kwargs):
            self.first, self.second = first, second

        def _raw(self):
            return [self.get_real_value(self.first), 0, 0, self.get_reg_id(self.second) << 4, 0x77,
                    1, 2, 3, 4, 0xC0]

    assert Abi.compile("pair 0x10 %A2\nnop")[24:] == bytes.fromhex("1000000000002077 01000000020304c0") + bytes(8)
    with pytest.raises(AsmSyntaxError) as info:
        Abi.compile("\npair 5")
    assert str(info.value) == "in line 4: pair 5 \npair [first], [second]"
    with pytest.raises(AsmSyntaxError) as info:
        Abi.compile("pair 5 %Q")
    assert str(info.value) == "in line 3: pair 5, %Q \nreg %Q con`t be found"


def test_state_read_through_the_instance(registry_guard):
    class Blt2(asm.BltAbi):
        mnemonic = "blt2"
        op_id = 0x55

    assert bytes(Abi.parse("blt2 %A1 %A2 %A3")) == bytes.fromhex("0000000003001255")
    obj = Abi.parse("blt %A1 %A2 %A3")
    obj.op_id = 0x66
    obj.reg_symbol["%R"] = 5
    obj.c = "%R"
    assert bytes(obj) == bytes.fromhex("0000000005001266")
    obj.op_id = 300
    with pytest.raises(AsmSyntaxError) as info:
        bytes(obj)
    assert str(info.value).startswith("in line 0: blt %A1, %A2, %A3 ")
    assert type(info.value.__context__).__name__ == "error"
    lp = Abi.parse("lopi 1 .x")
    lp.loop_reg = 7
    Abi.jump_symbol[".x"] = 2
    assert list(lp) == [1, 2, 0x70, 51]
    add = Abi.parse("add %A1 %A2 %A3")
    add.op_code = 1
    assert list(add) == [0, 1, 1, 0x23, 9]
    add.bytes_fmt = "iBBBB"
    add.abi_count = 0
    with pytest.raises(AsmSyntaxError, match="pack expected 0 items for packing"):
        bytes(add)
    ev = Abi.parse("eclr !MINE")
    ev.event_symbol["!MINE"] = 1 << 20
    assert list(ev)[0] == 1 << 20
    assert bytes(ev)[:4] == (1 << 20).to_bytes(4, "little")


def test_big_values_from_user_resolvers(registry_guard):
    class Wide(asm.FmsiAbi):
        mnemonic = "wide"

        def get_real_value(self, value_tag):
            return 1 << 80 if value_tag == "big" else super().get_real_value(value_tag)

    assert list(Abi.parse("wide big 1 2")) == [1, 0, 0, 64, 2, 0, 0, 192]
    with pytest.raises(AsmSyntaxError) as info:
        bytes(Abi.parse("wide 0 big 0"))
    assert str(info.value).startswith("in line 0: wide 0, big, 0 ")


def test_zero_word_objects():
    for obj in (BaseAbi(), asm.CommentFlag(), asm.SectionFlag(".Loop")):
        assert bytes(obj) == b"" and len(obj) == 0 and list(obj) == []
    s = asm.SectionFlag(".LoOp", "x")
    assert (s.flag, s.idx, s.line_num) == (".LoOp", -1, -1)
    with pytest.raises(IndexError):
        asm.SectionFlag()


def test_instance_fields():
    obj = asm.MovAbi("%A1", "%A2", "extra", line_num=5, other=1)
    assert obj.abi_param == ("%A1", "%A2", "extra")
    assert obj.line_num == 5
    assert obj.reg_symbol == {**{f"%A{i}": i for i in range(8)}, "%S0": 8, "%PCD": 9, "%PDL": 10, "%PAL": 11,
                              "%WS": 12, "%WL": 13, "%WP": 14, "%WA": 15}
    assert list(obj.event_symbol) == [f"!E{i}" for i in range(16)] + ["!DRED", "!PLED", "!EVTG"]
    assert obj.event_symbol["!E15"] == 32768 and obj.event_symbol["!EVTG"] == 4
    other = asm.MovAbi("%A1", "%A2")
    assert other.reg_symbol is not obj.reg_symbol and other.line_num == -1
    assert list(vars(obj))[:6] == ["reg_symbol", "event_symbol", "abi_param", "line_num", "target", "src"]


def test_len_iter_raw_and_copy():
    obj = Abi.parse("pth 3 5")
    assert len(obj) == 2
    assert list(obj) == obj.raw == [0, 0, 3, 0x83, 5, 0, 0, 0xC0]
    assert inspect.isgenerator(iter(obj))
    bad = Abi.parse("mov %X %A1")
    with pytest.raises(AsmSyntaxError):
        iter(bad)  # raw is read when the iterator is requested
    assert obj.raw is not obj.raw
    dup = copy.copy(obj)
    dup.threshold = "6"
    assert bytes(obj) != bytes(dup) and list(dup)[4] == 6
    with pytest.raises(AttributeError):
        obj.raw = []


def test_operand_count_messages():
    with pytest.raises(AsmSyntaxError) as info:
        asm.MovAbi("%A0", line_num=5)
    assert str(info.value) == "in line 5: mov %A0 \nmov [target], [src]"
    assert info.value.args == ("in line 5: mov %A0 \nmov [target], [src]",)
    assert info.value.lineno is None and info.value.filename is None
    with pytest.raises(AsmSyntaxError) as info:
        asm.MovAbi(line_num=5)
    assert str(info.value) == "in line 5: mov  \nmov [target], [src]"
    with pytest.raises(AsmSyntaxError) as info:
        asm.MovAbi()
    assert str(info.value).startswith("in line -1: ")


def test_other_init_errors_pass_unchanged(registry_guard):
    class Picky(NopAbi):
        mnemonic = "picky"

        def _init(self, a, *args, **kwargs):
            raise KeyError(a)

    with pytest.raises(KeyError):
        Abi.parse("picky 1")
