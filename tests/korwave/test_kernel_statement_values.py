"""What a statement's value adds: an instruction met again is its own, and a
value that hides instructions where the walk does not go is refused."""
import collections
import dataclasses

import numpy as np
import pytest

from zyvdriver.compiler.assembler import Abi
from zyvdriver.korwave import _functions as kv
from zyvdriver.korwave import _ir
from zyvdriver.korwave import kernel as K
from zyvdriver.korwave._functions import KernelFunction
from zyvdriver.korwave._pipeline import pipeline


@pytest.fixture
def register(monkeypatch):
    def put(name, f):
        monkeypatch.setattr(K, name, KernelFunction.wrap(f), raising=False)
        monkeypatch.setitem(KernelFunction.registry, name, KernelFunction(f))
    return put


# ---------------------------------------------------------------- an instruction met again
class Marked(_ir.IRWait):
    """A lab's own instruction class, with a field of its own."""

    def __init__(self, width):
        super().__init__(width)
        self.marks = []


PULSES = {
    "wait": lambda e: (kv.wait(100e-9),),
    "trigger": lambda e: (kv.wait_trig(), kv.wait(100e-9)),
    "play": lambda e: (kv.play(0, e, 0.5), kv.wait(100e-9)),
    "capture": lambda e: (kv.capture([1], 64e-9), kv.wait(200e-9)),
    "frame": lambda e: (kv.frame_reset(), kv.frame_add([0], 1e6, 0.5), kv.wait(100e-9)),
    "send": lambda e: (kv.send(0), kv.wait(100e-9)),
    "receive": lambda e: (kv.receive(3), kv.wait_trig(), kv.wait(100e-9)),
    "own class": lambda e: (Marked(40e-9), kv.wait_trig()),
}

HEAD = "r: kv.Reg = 0\ne: kv.Envelope = kv.envelope(np.ones(128) * 0.5)\nkv.wait_trig()\n"


@pytest.mark.parametrize("body", [
    "kv.thrice(e)",                                    # [pulse] * 3
    "kv.times(e)",                                     # (a, b) * 3
    "kv.nested(e)",                                    # one list met again in a value
    "kv.same(e)\nkv.listed(e)\nkv.listed(e)",          # one object, one list, in three statements
    "for r in kv.repeat(3):\n    kv.same(e)",          # a statement compiled again
])
@pytest.mark.parametrize("kind", PULSES)
def test_an_instruction_met_again_compiles_as_written_flat(build, register, kind, body):
    made = {}

    def same(e):
        if "one" not in made:
            made["one"] = PULSES[kind](e)
            made["list"] = [made["one"]]
        return made["one"]

    def listed(e):
        same(e)
        return made["list"]

    register("fresh", PULSES[kind])
    register("same", same)
    register("listed", listed)
    register("thrice", lambda e: [same(e)] * 3)
    register("times", lambda e: same(e) * 3)
    register("nested", lambda e: [listed(e), (listed(e), listed(e))])
    flat = build(HEAD + "kv.fresh(e)\nkv.fresh(e)\nkv.fresh(e)")
    k = build(HEAD + body)
    items = k.instruction_list
    assert [type(i) for i in items] == [type(i) for i in flat.instruction_list]
    assert len({id(i) for i in items}) == len({i.tag for i in items}) == len(items)
    for field in ("ir_sub", "index_map", "marks"):
        held = [id(getattr(i, field)) for i in items if hasattr(i, field)]
        assert len(set(held)) == len(held)
    text, flat_text = pipeline(k)[1], pipeline(flat)[1]
    assert text == flat_text and Abi.compile(text) == Abi.compile(flat_text)
