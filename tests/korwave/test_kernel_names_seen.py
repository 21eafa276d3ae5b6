"""Which of a kernel's own names each kind of expression sees, and what a register loop leaves in the
program."""
import pytest

from zyvdriver.korwave.kernel import KernelParseError

NOT_DEFINED = "Function Parse Error, name '%s' is not defined"


@pytest.mark.parametrize("body, words", [
    # a kernel function's arguments: parameters and every declaration
    ("d: kv.Frame = kv.frame(1e8, 0.0, 1)\ne: kv.Envelope = kv.envelope([0.5] * 64)\nkv.play(d, e, 0.1 * n)", None),
    # numpy calls, arithmetic and subscripts: parameters and compile-time values only
    ("x: kv.Var = [4e-9, 8e-9]\nkv.wait(np.abs(x[1]) * n)\nx[0] * n\nnp.abs(x[n - 3])", None),
    ("d: kv.Frame = kv.frame(1e8, 0.0, 1)\nnp.abs(d)", NOT_DEFINED % "d"),
    ("d: kv.Frame = kv.frame(1e8, 0.0, 1)\nd.idx + 1", NOT_DEFINED % "d"),
    # a plain name's call sees none of them
    ("print('n is', 3)", None),
    ("print('n is', n)", NOT_DEFINED % "n"),
    ("x: kv.Var = 1\nlen([x])", NOT_DEFINED % "x"),
])
def test_names_each_expression_sees(build, body, words):
    if words is None:
        build(body, 'n: "int" = 3')
    else:
        with pytest.raises(KernelParseError) as info:
            build(body, 'n: "int" = 3')
        assert str(info.value).endswith('":\n' + words)


def test_a_repeat_loop_neither_sets_nor_counts_its_register(build):
    k = build("r: kv.Reg = 5\nkv.wait_trig()\nfor r in kv.repeat(3):\n    kv.nop()")
    assert [str(ins) for ins in k.instruction_list] == ["movi %A0 5", "wtg", "nop", "nop", "nop"]
