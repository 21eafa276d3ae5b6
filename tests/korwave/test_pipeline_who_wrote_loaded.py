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
# memory gave w1 the offset 25600.
EARLIER = (
    "eNrt1stvHPd9APCl+BC5lCU6sY04LVAjQAPqUIGURIp0U7ey7DjyVoxBqzWKwF3McoacNfeF2V3SNGDAORipgTkU8PiSf6FAggIt"
    "iga5+NI0hx4KFLUPRd+PtCh6yKmXIv3N7vIhh3aZHtvPB5B25jff32++v+fwnZkPNucrI68Xy/mTbx0dxFnzIMlu7Hezw+gguVFv"
    "ZkX+2P3tu1njtXC/283axfvF9W8Wb4f46UG0V+TV9TubuytrOzdvxUV+NUuiVv0wag7qg2Y7KWqVfKbV7ISLmXxuP8k6SavIv/DT"
    "7zl+tPRqsz1sRYNmt1MbF528baYThQbz2TK+X+RzvShLOoMivZov7A47O/Uo2+sXaeXdIl8c3e8fjkreLvLLg26v3s92irz7a+MX"
    "VeNk95lRQ8uH/Wef+VKr2R986fqz1WeCw/43Vl8/vloZX+0f3Bj3KWvuLV8/Luq1oqN6HGfLo8DrZyOXV5NfunO9WuTz5bs73Thk"
    "Ph31ByHvB9142ErKfm2P+9XoxkfF60X6xXzxqyHxsu8vJLsnAelS+ng+M+7dF/OFcDFsh473T1tY7HX73U7raBQTGvrFUWPT4fY0"
    "ZnSXXzoMI1eNOp3uYDTGZdz8vW6nP4jCUJ4Ezx5ErWHIeKYcl/Cz3+zExVY+V85kp1vULuXVnW6r3t3d7SeDonY1ryaduH769Gp5"
    "ezbiiWEjvzI46iWhtF1mX2ylv1y7lH6lVk1/Jfw+V0ZE+dxBlJV5buXV/cMzPcoX9w/rYcqiYWswup8dTW6Imz9TOmykvxCWcejS"
    "zItv9rLTAdwox+3VYaO/kzV7g0fLZ7bKVXXS80vNuEhv5tM7gzfLsZn59W4UHz9thJSnQ8ozIeXpkPJc6NRsv9XcSYp07bjJ2lT6"
    "7NYk8PIkcD6frvd6Re2xkOFvpr/1iWYWho1zSl4+yXHr5Gp7cvUb6c1JOzOTWjPjdNJvnEmkMk5kZpJIGTKf/vaZJM5WHifxyZKX"
    "zw7UvajVOrNqyz02WpB3B2FXNIaD5OzAnqSaX9o/KCYvnJ00PzsZvJkoVC3yhZOtdV7gUsgjLOh8fj85Ouxm8WiFPxryuVHynyw5"
    "Tf6NyVU77Z4zloPJS+cm9ecmYznM5483eHFOyLVxXp85PWX80iT+c+dPTxny+UnIE49Mz9nKT4YnT4cdkr456vzZPJ4adf6TJT9r"
    "5y9P6l8+6fxMOSvFOY8XJx0/6cpLz7310Y+//f3vfm3cozL2yiR26dG8zzbz+CjvT5Qk+dU42elm0aCb1UeHT6h3mm11ks5UqDUV"
    "ak2FWpfLg+NylgyGWacfjpVfPT5ZKqfNRpPDp7nX6WbJ+KzIq+GwqfeP2o1uKzQf5qzSz6/sZuE4OC0Nn5ZRQTN+s/yUXUs6B0mr"
    "2zsbcS1L9kKiyZm28isnZZOKS81wxGbD0dl+3K/ldHr8ZUvn8urKWrJ7qxFvrq8V6XxIfSEcBNXy0xZO3uTNejvqlTkuhQP8ZtgK"
    "h8ef4vypzrDdO7oRjtUsuRG+nINmlGXRUUihnoWBnLw17Mx8dhQZPoadeBzyfkjs3eLeVKP4VrFdLNemHlRuvlukf5jPxuVglXUu"
    "7W4U7/3O+PF0PvWVYmtr6+WfBKP/apVB0Xjv+crvTlUAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAD+v/jge/Pji2JQNPKFw+ggqQ+O"
    "ekmRfpjPdXd3+8mgqFXymf4g6RUPKu/k1+o73Xav2Urqh1lzkPSL68NGOpM/+dbRQZw1D5Lsxn43K5u5UW9mRV69v/1a1Bw8zJp7"
    "xfvF9W8WbxfL6Vxebdxca2yuNxprUZHO1xbShdpsWk2vpt95u8gX+812qDzO41NbfurVZnvYigbNbuf+9o1wc3/7YVnh/aI29W6x"
    "XeRzoYn+sFG8Xix/aiNX7m+/0oqOXnhh+367/UiCm+vxzWRzp7GalAnGIcG54wSX8+qdnVu7G7c3kp2kHJ1qvHN7fWdz7XYjCi8P"
    "T+OVjdu3VjZvrhe1S+lf16bz6upashGtrqzeWSlqM3l1ZX1z4/bq+upmqD8bRmM1Dg3eWduIi1p4d3x781Zj5fbGSmjucriNbsd3"
    "bjc27qwVtfm8emvj5uqdxq3N8ulCuI0a0c1orbEenlbD7Up0a/3OSqMR3r04TP88/YtapRyO9OC9/HKjftiMB2nIKp9pd+OkzHam"
    "HI0iTGF1NPlxEsaj7NTl3eZut96My+v5XpbUW90oLt5Lf7gcxqNSi2uV9D/C71T4/U749zdvhxU0bHzqSM+NF8IjYxzHm5u7m+sb"
    "a+vlGD8dxvjy8RiHxP89nx1n+9Jzb330429//7tfO37307VK+a6knOI0CVmVg14/DM3XB8126NViGfmTELlYe6Jc1CcPRiXpR2FW"
    "Pr6eT5erozaVfrw1anWhbPWNqalKJf04rOm/Sv8zyZeanf4grMQo20sG9XbUG6X+t6G/fxcq/v14dtN/qM2k/xgW8D+FNfLPoQ//"
    "UptPfxQW9b/Wqum/hVnI59+Imq3Qyl6onl893kC9KIva/bLF/NogbJB61GrudY67kF+L46zeC7NRb5zM2nwc1ftZNEiKl+7+158l"
    "5cbN56P4p8qqjaif1Hda3Z39MHzRjcUfffkvP8iXJv3YSTutye66FEfFMF/sRf3+2Xxms2Er7O1y63zhnAkdP82vvNg5SFrdXrId"
    "7sPMflbsY69kyb1uZ7e5d4Hg+deag+aF4gZ7d8tB+x/iqs9nUWcnvUCL1YfNdrNzkRwXtpOH0UUCFycnzEVC78bxy8N2bxKa5PM7"
    "abKzn2Tjqfi5c2qeBORXvx4etKLevXFJ+arPrnDtePouXGPxq+1+88LR1VdaRxdv+oWsP7h49L2od/FErt3f3hq2G0l24RpXHx52"
    "f7ZXvNjuDY7CcjytkeTVbi9s5uZbx/P3zDlNTEJG37HQzlI5/eFb9PXjmuWrL1IvjHXzbrv3v6g3Wpxn6yX5wiDsl36rPFPynz+n"
    "kTOPH5808HBS1C1bGIbjePJ5DvfnNtE/ffz510LJeN+dVgqNNEYfgqX80uFqkf5++gfpH5WfsvSPvxU+Z8u1qQeVONx9+N7zlWem"
    "/SEHAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAADwf8wHX55cFIOikf5J+mH6gweVOP3TB5V3"
    "0h8upz+oVcJtrTIoho3095Ib/w3UXmkk"
)


def test_waveforms_pickled_by_an_earlier_build_load_and_compile_as_made_afresh(kernels):
    ws = pickle.loads(zlib.decompress(base64.b64decode("".join(EARLIER))))
    assert ws[0].offset == 25600  # the run's write, read as before the dump
    fresh = program(external_memory(kernels["undeclared"](waveforms())))
    for _ in range(2):
        assert program(external_memory(kernels["undeclared"](ws))) == fresh
