"""Who wrote a field of a pulse that was dumped and loaded (pickle, in this process or another, and
copy.deepcopy): each compile after the load equals that of the same pulses made afresh with the caller's
changes, and what a run wrote reads after the load as before the dump. A load makes each number anew,
where the dump held one object in the field and in the record of the run that wrote it."""
import base64
import copy
import os
import pickle
import subprocess
import sys
import zlib

import numpy as np
import pytest

from zyvdriver.korwave import _functions as kv
from zyvdriver.korwave import _ir, _rules, _translate
from zyvdriver.korwave._pipeline import pipeline
from zyvdriver.korwave.kernel import kernel

SOURCE = '''
@kernel
def once(lib: "list"):
    lib[0]
    kv.wait_trig()
    lib[1]
    kv.wait(2e-8)

@kernel
def waves(ws: "list"):
    ws[1]
    ws[0]
    kv.wait_trig()
    kv.play_ddr(ws[0])
    kv.wait(1e-7)

@kernel
def undeclared(ws: "list"):
    ws[1]
    kv.wait_trig()
    kv.play_ddr(ws[0])

@kernel
def triggered(lib: "list"):
    lib[0]
    kv.wait(2e-8)
'''


@pytest.fixture
def kernels(kernel_source):
    return kernel_source(SOURCE, kernel=kernel, kv=kv, np=np)


class Halve:
    """A lab rule: every play at half its amplitude, written in place."""

    def order_ins(self, ir_list, **kwargs):
        for ir in ir_list:
            if isinstance(ir, _ir.IRPlayImm):
                ir.amp = ir.amp / 2
        return ir_list


def halved(k):
    k.pass_params["rules"] = [Halve] + k.pass_params["rules"]
    return k


def external_memory(k):
    rules = k.pass_params["rules"]
    k.pass_params["rules"] = rules[:-1] + [_rules.PlayDDRRule, rules[-1]]
    k.pass_params["translate"] = _translate.PlayDDRTranslator
    return k


def library():
    env = kv.envelope(np.hanning(64))
    return [env, kv.play(1, env, 0.25)]


def waveforms():
    return [kv.arb_wave("w1", np.zeros(25600)), kv.arb_wave("w2", np.zeros(12800))]


def program(k):
    return pipeline(k)[1]


# Each row: made(kernels) -> (what is dumped, the kernel to compile from what is loaded, the kernel
# to compile from the same pulses made afresh, what a run wrote that must read the same after the load).
def a_rules_amplitude(kernels):
    lib = library()
    pipeline(halved(kernels["once"](lib)))
    return lib, lambda lib: kernels["once"](lib), kernels["once"](library()), lambda lib: lib[1].amp


def an_undeclared_waveform(kernels):
    ws = waveforms()
    pipeline(external_memory(kernels["waves"](ws)))  # gives w1 an offset past w2
    return (ws, lambda ws: external_memory(kernels["undeclared"](ws)),
            external_memory(kernels["undeclared"](waveforms())), lambda ws: ws[0].offset)


def a_change_on_a_kernels_copy(kernels):
    lib = library()
    pipeline(kernels["once"](lib))
    k = kernels["once"](lib)
    pipeline(k)
    k.instruction_list[2].amp = 0.5 * 32767
    pipeline(k)  # its run rounds the copy's amplitude
    fresh = library()
    pipeline(kernels["once"](fresh))
    made = kernels["once"](fresh)
    made.instruction_list[2].amp = 0.5 * 32767
    return k, lambda k: k, made, lambda k: k.instruction_list[2].amp


def an_alignment_through_a_property(kernels):
    trig = kv.wait_trig()
    aligned = kernels["triggered"]([trig])
    aligned.compile_params["trig_align_time"] = 300  # written through the wait's property
    pipeline(aligned)
    k = unaligned(kernels["triggered"]([trig]))  # a copy of the aligned wait
    pipeline(k)
    return k, lambda k: k, unaligned(kernels["triggered"]([kv.wait_trig()])), lambda k: k.instruction_list[0].wait_time


def unaligned(k):
    k.pass_params["rules"] = [r for r in k.pass_params["rules"] if r is not _rules.WtgAlign]
    return k


@pytest.mark.parametrize("load", [
    pytest.param(lambda x: pickle.loads(pickle.dumps(x)), id="pickle"),
    pytest.param(lambda x: pickle.loads(pickle.dumps(x, protocol=0)), id="pickle, protocol 0"),
    pytest.param(copy.deepcopy, id="copy.deepcopy"),
])
@pytest.mark.parametrize("made", [
    pytest.param(a_rules_amplitude, id="an amplitude a rule of one's own halved"),
    pytest.param(an_undeclared_waveform, id="a waveform another kernel declared, played undeclared"),
    pytest.param(a_change_on_a_kernels_copy, id="the caller's amplitude on a kernel's copy"),
    pytest.param(an_alignment_through_a_property, id="a kernel's copy of a trigger wait another kernel aligned"),
])
def test_a_loaded_pulse_compiles_as_made_afresh(kernels, made, load):
    dumped, compiled, fresh, read = made(kernels)
    before = read(dumped)
    loaded = load(dumped)
    assert read(loaded) == before  # what the run wrote reads as before the dump
    for _ in range(2):
        assert program(compiled(loaded)) == program(fresh)


CHILD = """
import linecache, pickle, sys
import numpy as np
from zyvdriver.korwave import _functions as kv, _rules, _translate
from zyvdriver.korwave._pipeline import pipeline
from zyvdriver.korwave.kernel import kernel
text = %r
linecache.cache["<kernels>"] = (len(text), None, text.splitlines(True), "<kernels>")
kernels = {"kernel": kernel, "kv": kv, "np": np}
exec(compile(text, "<kernels>", "exec"), kernels)
def external_memory(k):
    rules = k.pass_params["rules"]
    k.pass_params["rules"] = rules[:-1] + [_rules.PlayDDRRule, rules[-1]]
    k.pass_params["translate"] = _translate.PlayDDRTranslator
    return k
ws = pickle.loads(sys.stdin.buffer.read())
print(ws[0].offset)
fresh = [kv.arb_wave("w1", np.zeros(25600)), kv.arb_wave("w2", np.zeros(12800))]
fresh = pipeline(external_memory(kernels["undeclared"](fresh)))[1]
for _ in range(2):
    print(pipeline(external_memory(kernels["undeclared"](ws)))[1] == fresh)
"""


def test_waveforms_pickled_after_a_compile_compile_as_made_afresh_in_a_new_process(kernels):
    ws = waveforms()
    pipeline(external_memory(kernels["waves"](ws)))
    child = subprocess.run([sys.executable, "-c", CHILD % SOURCE], input=pickle.dumps(ws), capture_output=True,
                           env=os.environ.copy(), timeout=120)
    assert child.returncode == 0, child.stderr.decode()
    assert child.stdout.decode().split() == [str(ws[0].offset), "True", "True"]


# The two waveforms of waveforms(), pickled (protocol 4, then zlib and base64) by an earlier build of this
# package, whose instructions had no state hook of their own, after one compile of `waves` with external
# memory gave w1 the offset 25600, their `kernel` then set to None (so the pickle holds no syntax tree,
# whose node classes change between interpreter versions).
EARLIER = (
    "eNrt0c1vG0UYB+B17IYmUCq1FLiFA4XkYrUJpUHiQjnBKj7kwgmt1vaGXdVf2qzjulKk9BCVSHOo1Mnf2y5p+SfgeQ6j9535zYc0"
    "F73rLzrJjT/jbnjwcn02rquzou4/n9er/KzoZ1Udw53fjn+ph3+0/cm8nsa3ce9VPG/z3Sb/K4btw4On+weHw0ePf4jh87rIJ9kq"
    "r5qsqaZFTJPQm1SztuiFzedFPSsmcRC2qtm4eJFN80V7TujN8jYZNlaPY7i9+veW8OVsOV2s+9loXhf96XLSVHld5+sYPsvqYjSf"
    "nTb1ctS0rwm3bpIxfDIbf4i8be+9jL92hvF1PI67aecoGV/G8n64NW7Wi+KfPRsnh/Hq7w/L3dD5OQ4Gg9/ftW6GNGni8OpZ8k03"
    "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA4L/l+s3HIjZxGLZW+VmRNetFEcudsDk/OTkt"
    "mniUjEPvtCkWbXUR7maj+XRRTYpsVVdNcRp3y4dp0mbSpInLYdndexXP28nNsD3+cfT0ycFPo0ejWN5Ok3Ir7Zbbg/LT81jeCRur"
    "/VjeLe+VD9LkMpZfvY7HcTftHCX7bbdz9Sx50/E9AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAADA/8b11x+L2MRh+W25Uz5Mk/K7o+Si"
    "/H5vOSz67wEPaaws"
)


def test_waveforms_pickled_by_an_earlier_build_load_and_compile_as_made_afresh(kernels):
    ws = pickle.loads(zlib.decompress(base64.b64decode("".join(EARLIER))))
    assert ws[0].offset == 25600  # the run's write, read as before the dump
    fresh = program(external_memory(kernels["undeclared"](waveforms())))
    for _ in range(2):
        assert program(external_memory(kernels["undeclared"](ws))) == fresh
