"""The members of the instruction-queue builder's classes: each says what it
takes (inspect.signature, with the defaults the binder applies) and what it is
(a docstring)."""
import inspect

import pytest

from zyvdriver.compiler import kor_wave as kw

OWN = [kw.QInsPlaceholder, kw.Wave, kw.Frame, kw.Envelope, kw.Signal, kw.InstructionQ, kw.InsChannel, kw.InsIF,
       kw.InsElse, kw.InsLoop]
MEMBERS = [(cls, name) for cls in OWN for name, value in vars(cls).items()
           if callable(value) or isinstance(value, property)
           if not name.startswith("_") or name in ("__init__", "__mul__", "__enter__", "__exit__")]


@pytest.mark.parametrize("cls", OWN, ids=lambda c: c.__name__)
def test_classes_have_docstrings(cls):
    assert isinstance(cls.__doc__, str) and cls.__doc__.strip()


@pytest.mark.parametrize("cls, name", MEMBERS, ids=lambda x: getattr(x, "__name__", x))
def test_public_members_have_docstrings(cls, name):
    doc = inspect.getdoc(vars(cls)[name])
    assert doc and doc.strip() and "--" not in doc


@pytest.mark.parametrize("obj, text", [
    (kw.Wave, "(ins_obj, ins_id)"),
    (kw.Frame, "(ins_obj, ins_id, freq)"),
    (kw.Envelope, "(ins_obj, ins_id, content)"),
    (kw.InstructionQ, "(freqs=None, envelopes=None)"),
    (kw.InsLoop, "(freqs=None, envelopes=None)"),
    (kw.InstructionQ.play_wave, "(self, wave, amp=1, freq=0, phase=0)"),
    (kw.InstructionQ.capture, "(self, width, delay=0)"),
    (kw.InstructionQ.evlp_gaussian, "(self, width, srate=8000000000.0)"),
    (kw.InsChannel.ins_frame, "(self, freq, idx=None)"),
    (kw.InsIF.from_channel, "(channel)"),
    (kw.InstructionQ().__exit__, "(exc_type, exc_val, exc_tb)"),
    (kw.Frame.freq.fset, "(self, value, /)"),
])
def test_signatures(obj, text):
    assert str(inspect.signature(obj)) == text


def test_defaults_shown_are_the_ones_applied():
    q = kw.InsChannel([1e8], [[0.5] * 4])
    s = q.f_set[0] * q.e_set[0]
    play, cap = q.play_wave(s), q.capture(1e-6)
    assert (play.amp, play.attach_freq, play.attach_phase, cap.probe_delay) == (1, 0, 0, 0)
