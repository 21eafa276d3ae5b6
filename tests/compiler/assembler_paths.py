"""The two compile paths of the assembler side by side, for the differential tests."""
from zyvdriver.compiler import assembler as asm
from zyvdriver.compiler.assembler import Abi


def outcome(fn, text):
    """What compiling `text` with `fn` leaves: the words, or the error's type, message and
    context type; and the label table."""
    try:
        result = fn(text)
    except Exception as e:  # noqa: BLE001 - every outcome is compared
        result = (type(e), str(e), type(e.__context__))
    return result, list(Abi.jump_symbol.items())


def fast_and_object(text):
    """The one-pass compiler's outcome (None where it gives up) and the object
    path's, after checking that `Abi.compile` gives the object path's."""
    fast = outcome(asm._fast_compile, text)
    slow = outcome(asm._object_compile, text)
    assert outcome(Abi.compile, text) == slow
    return fast, slow


def check_same(text):
    """Both paths agree wherever the one-pass compiler applies; whether it did."""
    fast, slow = fast_and_object(text)
    if fast[0] is not None:
        assert fast == slow
    return fast[0] is not None
