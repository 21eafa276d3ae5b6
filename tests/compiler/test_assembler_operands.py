"""Operand resolution: registers, values, events, cache addresses."""
import pytest

from zyvdriver.compiler.assembler import AsmSyntaxError, NopAbi


@pytest.fixture
def ins():
    return NopAbi("x", "y", line_num=4)


def error_of(fn, text):
    with pytest.raises(AsmSyntaxError) as info:
        fn(text)
    return str(info.value)


@pytest.mark.parametrize("text,number", [("%A0", 0), ("%A7", 7), ("%S0", 8), ("%PCD", 9), ("%PDL", 10),
                                         ("%PAL", 11), ("%WS", 12), ("%WL", 13), ("%WP", 14), ("%WA", 15)])
def test_registers(ins, text, number):
    assert ins.get_reg_id(text) == number
    assert ins.get_reg_id(reg_tag=text) == number


@pytest.mark.parametrize("text", ["%a0", "%A8", "%X", "%A0 ", "", "\x00", "%Ａ0"])
def test_register_errors(ins, text):
    assert error_of(ins.get_reg_id, text) == f"in line 4: nop x, y \nreg {text} con`t be found"


@pytest.mark.parametrize("text,value", [
    ("0x1F", 31), ("0xFf", 255), ("0x_ff", 255), ("0b101", 5), ("0o17", 15), ("017", 17), ("-1", -1),
    ("+5", 5), ("1_000", 1000), ("4294967296", 4294967296), ("5\t", 5), ("\t5 ", 5), ("0", 0), ("-0", 0),
    ("!E3", 8), ("!E15", 32768), ("!E1|!E3", 10), ("!DRED|!PLED|!EVTG", 7), ("!E0|!DRED", 1),
    ("0x" + "f" * 40, int("f" * 40, 16)), ("٣", 3), ("１２", 12), ("0b1_0", 2),
])
def test_values(ins, text, value):
    assert ins.get_real_value(text) == value


@pytest.mark.parametrize("text", ["0X1F", "0x", "0b102", "0b", "-0x10", "1__000", "_1", "1_", "1.5", "1e3",
                                  "", "abc", "0o8", "5\x00", "1" * 5000, "0x__1"])
def test_value_errors(ins, text):
    assert error_of(ins.get_real_value, text) == f"in line 4: nop x, y \nreg {text} con`t be format"


@pytest.mark.parametrize("text,name", [("!X", "!X"), ("!E0|", ""), ("!E0|E1", "E1"), ("!e0", "!e0"),
                                       ("!E16", "!E16"), ("!E01", "!E01")])
def test_value_event_errors(ins, text, name):
    assert error_of(ins.get_real_value, text) == f"in line 4: nop x, y \nevent {name} con`t be found"


def test_event_lists(ins):
    assert ins.get_event_id("!E1 | !E2") == 6
    assert ins.get_event_id(event_syx="!E4") == 16
    assert error_of(ins.get_event_id, "!E0|") == "in line 4: nop x, y \nevent  con`t be found"
    assert error_of(ins.get_event_id, "3") == "in line 4: nop x, y \nevent 3 con`t be found"
    assert error_of(ins.get_event_id, "!E1\t") == "in line 4: nop x, y \nevent !E1\t con`t be found"


@pytest.mark.parametrize("text,value", [("&12", 12), ("&0x10", 16), ("&-1", -1), ("&0b11", 3), ("&0o7", 7),
                                        ("&1_0", 10)])
def test_cache_addresses(ins, text, value):
    assert ins.get_cache_addr(text) == value


@pytest.mark.parametrize("text,shown", [("12", "12"), ("&12x", "12x"), ("&", ""), ("&!E1", "!E1"),
                                        ("&0X1", "0X1"), ("&-0x1", "-0x1")])
def test_cache_address_errors(ins, text, shown):
    assert error_of(ins.get_cache_addr, text) == f"in line 4: nop x, y \ncache addr {shown} con`t be format"


def test_prefix_lists_every_operand_and_line():
    assert error_of(NopAbi("a", "b", "c").get_reg_id, "q") == "in line -1: nop a, b, c \nreg q con`t be found"
    assert error_of(NopAbi().get_reg_id, "q") == "in line -1: nop  \nreg q con`t be found"


def test_tables_are_per_instance(ins):
    ins.reg_symbol["%R9"] = 9
    ins.event_symbol["!X"] = 64
    assert ins.get_reg_id("%R9") == 9 and ins.get_real_value("!X|!E0") == 65
    assert error_of(NopAbi().get_reg_id, "%R9").endswith("reg %R9 con`t be found")


def test_value_error_keeps_its_context(ins):
    with pytest.raises(AsmSyntaxError) as info:
        ins.get_real_value("1.5")
    assert isinstance(info.value.__context__, ValueError)
    try:
        raise KeyError("caller's own")
    except KeyError:
        with pytest.raises(AsmSyntaxError) as info:
            ins.get_real_value("1.5")
    assert isinstance(info.value.__context__, ValueError)


def test_non_text_operands(ins):
    with pytest.raises(AttributeError):
        ins.get_real_value(5)
    assert error_of(ins.get_cache_addr, 5) == "in line 4: nop x, y \ncache addr 5 con`t be format"
    assert error_of(ins.get_abi_addr, 5) == "in line 4: nop x, y \nabi addr 5 con`t be format"
