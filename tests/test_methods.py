"""Methods implemented in C++ behave like Python functions stored on a class: read from the
class they can be stored back, or on a subclass under another name, and still bind."""
import pytest

from zyvdriver.compiler import assembler, kor_wave, qcmd_asm

CASES = [
    # (class, method name, make an instance, arguments after self)
    (assembler.BaseAbi, "__bytes__", assembler.NopAbi, ()),
    (assembler.BaseAbi, "get_reg_id", assembler.NopAbi, ("%A1",)),
    (kor_wave.InstructionQ, "wait", kor_wave.InstructionQ, ()),
    (qcmd_asm.Assembler, "assemble", qcmd_asm.Assembler, ()),
]


@pytest.mark.parametrize("cls, name, make, args", CASES, ids=[f"{c[0].__name__}.{c[1]}" for c in CASES])
def test_method_read_from_class_binds_again(cls, name, make, args, monkeypatch):
    orig = getattr(cls, name)
    expected = orig(make(), *args)
    monkeypatch.setattr(cls, name, orig)  # stored back as read from the class
    obj = make()
    assert getattr(obj, name).__self__ is obj
    assert type(getattr(obj, name)(*args)) is type(expected)


def test_method_aliased_on_a_subclass():
    class Queue(kor_wave.InstructionQ):
        pause = kor_wave.InstructionQ.wait

    q = Queue()
    assert type(q.pause()) is type(kor_wave.InstructionQ().wait())


def test_every_module_shares_one_method_type():
    from zyvdriver.korwave import _ir
    kinds = {type(vars(kor_wave.InstructionQ)["wait"]), type(vars(assembler.BaseAbi)["get_reg_id"]),
             type(vars(_ir.IRBase)["_pack_cmd"])}
    assert len(kinds) == 1 and kinds.pop().__name__ == "method"
