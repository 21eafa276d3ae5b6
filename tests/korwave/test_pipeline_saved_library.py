"""A library of pulses saved (pickle) after kernels placed and compiled its pulses: it holds none of
those kernels (no kernel function, syntax tree or stage class), loads in a process that has none of
them, is about as big as before any kernel, and compiles as the same pulses made afresh; the
instructions of a compiled kernel's list render after the load the text they rendered before; a deep
copy copies no kernel; kernels saved or deep-copied whole compile as themselves."""
import base64
import copy
import json
import os
import pickle
import subprocess
import sys
import zlib

import pytest

from zyvdriver.korwave import _ir
from zyvdriver.korwave._pipeline import pipeline

KERNELS = '''
import numpy as np
from zyvdriver.korwave import _functions as kv, _rules, _translate
from zyvdriver.korwave import kernel as kernel_module
from zyvdriver.korwave.kernel import kernel

def library():
    env = kv.envelope(np.hanning(64))
    return {"env": env, "pi": kv.play(1, env, 0.25), "trig": kv.wait_trig(),
            "pulses": [kv.wait(4e-8), kv.play(2, env, 0.5)], "ws": [kv.arb_wave("w1", np.zeros(25600))]}

kernel_module.saved_library_pi = lambda lib: lib["pi"]  # a kernel function of one's own: the library's pulse

@kernel
def direct(lib: "dict"):
    e: kv.Envelope = lib["env"]
    lib["trig"]
    lib["pi"]
    i: kv.Var = 0
    for i in np.arange(200):
        kv.wait(2e-8)

@kernel
def listed(lib: "dict"):
    e: kv.Envelope = lib["env"]
    kv.wait_trig()
    lib["pulses"]
    kv.wait(2e-8)

@kernel
def returned(lib: "dict"):
    e: kv.Envelope = lib["env"]
    kv.wait_trig()
    kv.saved_library_pi(lib)
    kv.wait(2e-8)

@kernel
def branches(lib: "dict"):
    lib["ws"]
    kv.wait_trig()
    r: kv.Reg = 0
    r = kv.receive(3)
    kv.wait(100e-9)
    if r == 1:
        kv.play_ddr(lib["ws"][0])
        kv.wait(200e-9)
    else:
        kv.wait(100e-9)
    while True:
        kv.wait_trig()
        if r == 1:
            kv.wait(100e-9)
        kv.wait(200e-9)

def external_memory(k):
    rules = k.pass_params["rules"]
    k.pass_params["rules"] = rules[:-1] + [_rules.PlayDDRRule, rules[-1]]
    k.pass_params["translate"] = _translate.PlayDDRTranslator
    return k
'''


def run(script, *args):
    child = subprocess.run([sys.executable, "-c", script, *args], capture_output=True, env=os.environ.copy(),
                           timeout=120)
    assert child.returncode == 0, child.stderr.decode()
    return json.loads(child.stdout.decode().splitlines()[-1])


# The lab's script: a rule of its own at module level and one defined inside a function, each
# kernel placing the library's pulses another way, compiled twice; then the library is saved with
# a compiled kernel's list, and the sizes of each pulse's pickle before and after are printed.
SAVE = '''
import json, linecache, pickle, sys
text = %r
linecache.cache["<kernels>"] = (len(text), None, text.splitlines(True), "<kernels>")
exec(compile(text, "<kernels>", "exec"))
from zyvdriver.korwave import _ir
from zyvdriver.korwave._pipeline import pipeline

class Cal:
    def order_ins(self, ir_list, **kwargs):
        for ir in ir_list:
            if isinstance(ir, _ir.IRPlayImm):
                ir.amp = ir.amp / 2
        return ir_list

def local_rule():
    class Local:
        def order_ins(self, ir_list, **kwargs):
            return ir_list
    return Local

LIB = library()

def flat(lib):
    return [("env", lib["env"]), ("pi", lib["pi"]), ("trig", lib["trig"]), ("wait", lib["pulses"][0]),
            ("play", lib["pulses"][1]), ("waveform", lib["ws"][0])]

before = {name: len(pickle.dumps(p)) for name, p in flat(LIB)}
for make in (direct, listed, returned):
    for _ in range(2):
        k = make(LIB)
        k.pass_params["rules"] = [Cal, local_rule()] + k.pass_params["rules"]
        pipeline(k)
compiled = external_memory(branches(LIB))
compiled.pass_params["rules"] = [Cal, local_rule()] + compiled.pass_params["rules"]
pipeline(compiled)
texts = [str(ir) for ir in compiled.instruction_list]
with open(sys.argv[1], "wb") as f:
    pickle.dump({"lib": LIB, "list": compiled.instruction_list, "texts": texts}, f)
print(json.dumps({"before": before, "after": {name: len(pickle.dumps(p)) for name, p in flat(LIB)}}))
'''

# The next day, another script: none of the rules, none of the kernels compiled.
LOAD = '''
import json, linecache, pickle, sys
text = %r
linecache.cache["<kernels>"] = (len(text), None, text.splitlines(True), "<kernels>")
exec(compile(text, "<kernels>", "exec"))
from zyvdriver.korwave._pipeline import pipeline

found = set()
class Recording(pickle.Unpickler):
    def find_class(self, module, name):
        found.add(module)
        return super().find_class(module, name)

with open(sys.argv[1], "rb") as f:
    saved = Recording(f).load()
loaded = saved["lib"]
kernels = [repr(loaded[n].kernel) for n in ("pi", "trig")]
same = {}
for name, make in (("direct", direct), ("listed", listed), ("returned", returned)):
    fresh = pipeline(make(library()))[1]
    same[name] = [pipeline(make(loaded))[1] == fresh for _ in range(2)]
print(json.dumps({"modules": sorted(found), "same": same, "kernels": kernels,
                  "texts": [str(ir) for ir in saved["list"]] == saved["texts"]}))
'''


def test_a_library_saved_after_compiles_loads_without_its_kernels_and_compiles_as_made_afresh(tmp_path):
    path = str(tmp_path / "library.pkl")
    sizes = run(SAVE % KERNELS, path)
    for name, size in sizes["before"].items():
        assert sizes["after"][name] <= 1.5 * size, name
    loaded = run(LOAD % KERNELS, path)
    assert loaded["same"] == {"direct": [True, True], "listed": [True, True], "returned": [True, True]}
    assert set(loaded["modules"]) <= {"zyvdriver.korwave._ir", "types", "builtins", "copyreg", "numpy",
                                      "numpy.core.multiarray", "numpy._core.multiarray"}
    assert loaded["kernels"] == ["None", "None"]  # as made afresh
    assert loaded["texts"]  # jumps, branches and an external-memory play render as before the dump


@pytest.fixture
def kernels(kernel_source):
    return kernel_source(KERNELS)


def halved(k):
    class Halve:
        def order_ins(self, ir_list, **kwargs):
            for ir in ir_list:
                if isinstance(ir, _ir.IRPlayImm):
                    ir.amp = ir.amp / 2
            return ir_list

    k.pass_params["rules"] = [Halve] + k.pass_params["rules"]
    return k


@pytest.mark.parametrize("load, kernel_after", [
    pytest.param(lambda x: pickle.loads(pickle.dumps(x)), lambda original: None, id="pickle"),
    pytest.param(lambda x: pickle.loads(pickle.dumps(x, protocol=0)), lambda original: None, id="pickle, protocol 0"),
    pytest.param(copy.deepcopy, lambda original: original, id="copy.deepcopy"),
])
def test_a_compiled_pulse_loaded_or_copied_compiles_as_made_afresh(kernels, load, kernel_after):
    lib = kernels["library"]()
    pipeline(halved(kernels["direct"](lib)))
    pipeline(kernels["listed"](lib))
    loaded = load(lib)
    assert loaded["pi"].kernel is kernel_after(lib["pi"].kernel)  # None as made afresh, or the very kernel
    assert loaded["pi"].amp == lib["pi"].amp  # what the run wrote reads as before
    for make in ("direct", "listed", "returned"):
        fresh = pipeline(kernels[make](kernels["library"]()))[1]
        for _ in range(2):
            assert pipeline(kernels[make](loaded))[1] == fresh


def test_the_earlier_builds_stored_pickle_loads_and_saves_again(kernel_source):
    import test_pipeline_who_wrote_loaded as earlier
    from test_pipeline_who_wrote_loaded import EARLIER, external_memory, waveforms

    kernels = kernel_source(earlier.SOURCE, kernel=earlier.kernel, kv=earlier.kv, np=earlier.np)
    stored = zlib.decompress(base64.b64decode("".join(EARLIER)))
    ws = pickle.loads(stored)
    again = pickle.dumps(ws)
    assert len(again) <= 1.5 * len(stored)
    for loaded in (ws, pickle.loads(again)):
        assert loaded[0].offset == 25600
        assert pipeline(external_memory(kernels["undeclared"](loaded)))[1] == \
            pipeline(external_memory(kernels["undeclared"](waveforms())))[1]


@pytest.mark.parametrize("load", [
    pytest.param(lambda x: pickle.loads(pickle.dumps(x)), id="pickle"),
    pytest.param(copy.deepcopy, id="copy.deepcopy"),
])
def test_a_kernel_saved_or_copied_whole_compiles_as_itself(kernels, load):
    lib = kernels["library"]()
    k = kernels["external_memory"](kernels["branches"](lib))
    program = pipeline(k)[1]
    texts = [str(ir) for ir in k.instruction_list]
    other = load(k)
    assert [str(ir) for ir in other.instruction_list] == texts
    assert pipeline(other)[1] == program
    for each in (k, other):  # each its own parameters and maps from here on
        each.compile_params["trig_align_time"] = 40
    changed = kernels["external_memory"](kernels["branches"](kernels["library"]()))
    changed.compile_params["trig_align_time"] = 40
    assert pipeline(other)[1] == pipeline(changed)[1] == pipeline(k)[1]


def test_a_deep_copy_of_a_compiled_list_copies_no_kernel(kernels):
    k = kernels["external_memory"](kernels["branches"](kernels["library"]()))
    pipeline(k)
    copied = copy.deepcopy(k.instruction_list)
    assert all(a is not b and a.kernel is b.kernel for a, b in zip(copied, k.instruction_list))
    assert [str(ir) for ir in copied] == [str(ir) for ir in k.instruction_list]
