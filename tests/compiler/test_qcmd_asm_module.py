"""qcmd_asm at import: exports, configuration table, tags, QNumber, waveforms flag, signatures."""
import inspect
import re

import numpy as np
import pytest

from zyvdriver.compiler import qcmd_asm as q

ALL = ["AssemblyError", "GenTagMixin", "Assembler", "ZYVCommand", "korw_config", "QInsWait", "QInsWaitTrig",
       "QInsEnd", "QInsFrame", "QInsEnvelop", "QInsJumpWithJudge", "QInsJump", "QInsJumpWithReg", "QInsCapture",
       "QInsMov", "QInsIncPhase", "QInsPlayZero", "QInsPlayWave", "QInsResetF"]


def test_export_list_and_star_import():
    assert q.__all__ == ALL
    ns = {}
    exec("from zyvdriver.compiler.qcmd_asm import *", ns)
    assert sorted(k for k in ns if k != "__builtins__") == sorted(ALL)
    for hidden in ["QNumber", "global_config", "HAS_WAVEFORM", "_align_envelope_step", "_ProbeCommand",
                   "_QInsPTrigDelay", "_QInsPWaitTrig", "_QInsPJump"]:
        assert hasattr(q, hidden) and hidden not in ns


def test_global_config_defaults():
    cfg = q.global_config
    assert list(cfg) == ["play_zero_step", "OUTSrate", "capture_step", "max_capture_width", "envelope_dtype",
                         "envelope_step", "envelope_quant", "envelope_cache", "envelope_head"]
    assert (cfg["play_zero_step"], cfg["OUTSrate"], cfg["capture_step"], cfg["max_capture_width"]) == (
        32, 8e9, 16e-9, 2.048e-6)
    assert cfg["envelope_dtype"] is np.int16
    assert (cfg["envelope_step"], cfg["envelope_quant"], cfg["envelope_cache"]) == (64, 16383, 204800)
    head = cfg["envelope_head"]
    assert head.dtype == np.int16 and head.tolist() == [2, 0, 0, 4096] + [0] * 12


def test_korw_config_sets_own_table_only(config):
    ir_config = getattr(pytest.importorskip("zyvdriver.korwave._ir"), "global_config", {})
    before = ir_config.get("envelope_step")
    assert q.korw_config("envelope_step", 128) is None
    assert q._align_envelope_step(65) == 128
    assert ir_config.get("envelope_step") == before
    q.korw_config("new_key", 1)
    assert config["new_key"] == 1
    with pytest.raises(TypeError):
        q.korw_config([], 1)


@pytest.mark.parametrize("n, aligned", [(0, 0), (1, 64), (64, 64), (65, 128), (200, 256)])
def test_align_envelope_step(n, aligned):
    assert q._align_envelope_step(n) == aligned and type(q._align_envelope_step(n)) is int


def test_generate_tag():
    tags = {q.GenTagMixin().generate_tag for _ in range(50)}
    assert len(tags) == 50
    assert all(re.fullmatch("[0-9a-f]{10}", t) for t in tags)
    assert issubclass(q.AssemblyError, RuntimeError)
    assert q.Assembler.__mro__[1] is q.GenTagMixin


def test_qnumber():
    n = q.QNumber()
    assert n.value == 0 and repr(n) == "QNumber(0)" and not n
    n.value = 0.5
    assert repr(n) == "QNumber(0.5)" and n and str(n) == "0.5"
    n.value = 0.0
    assert not n
    n.value = 1e-09
    assert n
    n.value = 7.9
    assert int(n) == 7
    n.value = 3
    assert float(n) == 3.0 and type(float(n)) is float

    class Sub(q.QNumber):
        pass

    assert repr(Sub()) == "Sub(0)"
    for bad in (lambda: n + 1, lambda: 1 + n, lambda: sum([n])):
        with pytest.raises(TypeError):
            bad()
    assert n != 3 and n == n
    n.value = None
    with pytest.raises(TypeError):
        float(n)
    with pytest.raises(TypeError):
        q.QNumber(1)


PROBE = """
from zyvdriver.compiler import qcmd_asm as q
import numpy as np
print(q.HAS_WAVEFORM, hasattr(q, 'wf'), all(hasattr(q, n) for n in q.__all__))
"""


def test_without_waveforms(run_python):
    assert run_python(PROBE, waveforms=False).split() == ["False", "False", "True"]


def test_with_waveforms(run_python):
    out = run_python(PROBE + """
import waveforms as wf
w = wf.square(16e-9) >> 8e-9
env = q.QInsEnvelop('e', w)
try:
    bytes(env)
except q.AssemblyError as e:
    print(e)
w.start, w.stop = 0, 16e-9
print(bytes(env) == (np.ones(128) * 16383).astype(np.int16).tobytes())
""", waveforms=True)
    lines = out.splitlines()
    assert lines[0].split() == ["True", "True", "True"]
    assert lines[1] == "When the type of QInsEnvelop.envelop is wf.Waveform, it must have start and stop attributes"
    assert lines[2] == "True"


def test_fake_waveforms_fixture(fake_waveforms):
    import waveforms

    g = waveforms.gaussian(8e-9) >> 4e-9
    g.start, g.stop = 0, 8e-9
    s = g.sample(8e9)
    assert waveforms is fake_waveforms and s.shape == (64,) and s.max() == pytest.approx(1.0, abs=1e-2)


# ---------------------------------------------------------------- signatures
@pytest.mark.parametrize("obj, text", [
    (q.QInsResetF, "(tag, type, frame='')"),
    (q.QInsMov, "(tag, reg, value, type='=')"),
    (q.QInsCapture, "(tag, width, probe_delay=0)"),
    (q.QInsWait, "(tag)"),
    (q.QInsFrame.__eq__, "(self, /, other)"),
    (q.QInsFrame._pack_cmd, "(self, /)"),
    (q.QNumber, "()"),
    (q.Assembler, "(ch_map=None)"),
    (q.Assembler.set_drive_delay, "(self, /, ch_id, delay)"),
    (q.Assembler.assemble, "(self, /)"),
    (q.Assembler.extract_frame, "(cmdq)"),
    (q.ZYVCommand.frequency_normalization32, "(freq)"),
    (q.korw_config, "(name, value)"),
    (q._align_envelope_step, "(nbytes)"),
], ids=str)
def test_signatures(obj, text):
    assert str(inspect.signature(obj)) == text


# Methods that take only their instance refuse anything else, as a def does.
@pytest.mark.parametrize("call, message", [
    (lambda: q.Assembler().assemble(x=1), "Assembler.assemble() got an unexpected keyword argument 'x'"),
    (lambda: q.QInsFrame("t", 1.0)._pack_cmd(1), "QInsFrame._pack_cmd() takes 1 positional argument but 2 were given"),
    (lambda: q.QInsEnd("t").__repr__(x=1), "QInsEnd.__repr__() got an unexpected keyword argument 'x'"),
    (lambda: q.QInsCapture("t", 1e-6).__len__(x=1), "QInsCapture.__len__() got an unexpected keyword argument 'x'"),
    (lambda: q.QInsCapture("t", 1e-6).__bytes__(1),
     "QInsCapture.__bytes__() takes 1 positional argument but 2 were given"),
    (lambda: q.QNumber().__int__(1), "QNumber.__int__() takes 1 positional argument but 2 were given"),
    (lambda: q.QInsFrame("t", 1.0).__eq__(), "QInsFrame.__eq__() missing 1 required positional argument: 'other'"),
    (lambda: q.QInsFrame("t", 1.0).__eq__(1, 2), "QInsFrame.__eq__() takes 2 positional arguments but 3 were given"),
])
def test_instance_only_methods_refuse_arguments(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_eq_binds_other_by_name():
    a = q.QInsFrame("t", 1.0)
    assert a.__eq__(other=q.QInsFrame("t", 1.0)) is True and a.__eq__(other=1) is NotImplemented
