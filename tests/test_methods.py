"""Methods implemented in C++ behave like Python functions stored on a class: read from the
class they can be stored back, or on a subclass under another name, and still bind; weak
references, copies, pickles, names and signatures treat them as functions."""
import copy
import importlib
import inspect
import pickle
import weakref

import pytest

from test_callable_sweep import tasks
from zyvdriver.compiler import assembler, kor_wave, qcmd_asm

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)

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


METHOD_TYPE = type(vars(kor_wave.InstructionQ)["wait"])


def native_methods():
    """(label, owner, attribute, method object, kind) for every method object that
    the callable sweep finds on a class: as a method, a classmethod's or
    staticmethod's function, or a property's."""
    out = []
    for modname, path, name, kind in tasks():
        if kind != "member":
            continue
        owner = importlib.import_module(modname)
        for p in path:
            owner = getattr(owner, p)
        value = vars(owner)[name]
        label = "%s:%s.%s" % (modname, ".".join(path), name)
        if isinstance(value, property):
            found = [(label + "." + f, getattr(value, f), "property") for f in ("fget", "fset", "fdel")]
        elif isinstance(value, (classmethod, staticmethod)):
            found = [(label, value.__func__, type(value).__name__)]
        else:
            found = [(label, value, "method")]
        out += [(where, owner, name, f, how) for where, f, how in found if type(f) is METHOD_TYPE]
    return out


NATIVE_METHODS = native_methods()


class StandIn:
    """An instance for classes that make none bare (abstract classes, a metaclass)."""


@pytest.mark.parametrize("owner, name, method, kind", [m[1:] for m in NATIVE_METHODS],
                         ids=[m[0] for m in NATIVE_METHODS])
def test_native_method_as_a_function_to_the_tools(owner, name, method, kind):
    assert method.__module__ == owner.__module__ and method.__name__ == name
    assert weakref.ref(method)() is method
    assert copy.copy(method) is method and copy.deepcopy({"f": method})["f"] is method
    attr = getattr(owner, name)  # a method or staticmethod is itself, a classmethod bound to the class
    if kind == "classmethod":
        assert weakref.WeakMethod(attr)() == attr and copy.deepcopy(attr) == attr
        assert all(pickle.loads(pickle.dumps(attr, p)) == attr for p in PROTOCOLS)
    if kind in ("method", "staticmethod"):
        assert attr is method
        assert all(pickle.loads(pickle.dumps(method, p)) is method for p in PROTOCOLS)
    if kind in ("method", "property"):
        try:
            instance = owner.__new__(owner)
        except TypeError:
            instance = StandIn()
        bound = method.__get__(instance, owner)
        assert weakref.WeakMethod(bound)() == bound
        assert kind == "property" or bound.__reduce__() == (getattr, (instance, name))
        params = list(inspect.signature(method).parameters.values())
        assert params[0].name == "self" and list(inspect.signature(bound).parameters.values()) == params[1:]
