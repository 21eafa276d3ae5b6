"""Module load, QInsPlaceholder and the wave objects: frames, envelopes, signals and products."""
import copy

import numpy as np
import pytest

from zyvdriver.compiler import kor_wave as kw
from zyvdriver.compiler import qcmd_asm

from kw_support import TAG

MOD = "zyvdriver.compiler.kor_wave"


@pytest.fixture
def ch():
    return kw.InsChannel()


# ---------------------------------------------------------------- module
def test_star_import_takes_the_exported_names():
    for name in qcmd_asm.__all__:
        assert getattr(kw, name) is getattr(qcmd_asm, name)
    assert len(qcmd_asm.__all__) == 19
    assert not hasattr(kw, "QNumber") and not hasattr(kw, "global_config")
    assert not hasattr(kw, "__all__")


def test_module_imports():
    import collections, enum, typing

    assert kw.copy is copy and kw.np is np
    assert kw.Union is typing.Union and kw.List is typing.List and kw.Dict is typing.Dict
    assert kw.IntEnum is enum.IntEnum and kw.namedtuple is collections.namedtuple


def test_without_the_library_the_flag_is_false():
    try:
        import waveforms  # noqa: F401
    except ImportError:
        assert kw.HAS_WAVEFORM is False
        assert not hasattr(kw, "wf")


@pytest.mark.parametrize(
    "name, base",
    [
        ("QInsPlaceholder", "ZYVCommand"),
        ("Wave", "GenTagMixin"),
        ("Frame", "Wave"),
        ("Envelope", "Wave"),
        ("Signal", "Wave"),
        ("InstructionQ", "GenTagMixin"),
        ("InsChannel", "InstructionQ"),
        ("InsIF", "InsChannel"),
        ("InsElse", "InsChannel"),
        ("InsLoop", "InsChannel"),
    ],
)
def test_classes_and_bases(name, base):
    cls = getattr(kw, name)
    assert cls.__bases__ == (getattr(kw, base),)
    assert str(cls) == f"<class '{MOD}.{name}'>"
    assert cls.__module__ == MOD and cls.__qualname__ == name


# ---------------------------------------------------------------- placeholder
def test_placeholder_is_a_record_with_a_tag():
    p = kw.QInsPlaceholder("abc")
    assert p.tag == "abc" and kw.QInsPlaceholder(tag="abc") == p
    assert p != kw.QInsPlaceholder("abd")
    assert repr(p) == "QInsPlaceholder(tag='abc')" and str(p) == repr(p)
    assert bytes(p) == bytes(32) and p.overhead == 0.0
    assert isinstance(p, kw.ZYVCommand)
    with pytest.raises(TypeError):
        kw.QInsPlaceholder()


def test_placeholder_differs_from_a_base_record_with_the_same_tag():
    assert kw.QInsPlaceholder("t") != kw.ZYVCommand("t")


# ---------------------------------------------------------------- frames
def test_frame_frequency_and_definition(ch):
    f = kw.Frame(ch, 0, 5)
    assert f.freq == 5.0 and type(f.freq) is float and f._freq == 5.0
    d = f.format()
    assert type(d) is kw.QInsFrame and d.freq == 5.0 and d.tag == f.tag and TAG.match(f.tag)
    assert f.format() is d and f._ins is d
    f.freq = 7
    assert f.freq == 7 and type(f.freq) is int
    d2 = f.format()
    assert d2 is not d and d2.freq == 7 and d2.tag == f.tag and d.freq == 5.0
    assert f.instruction is ch


class _Hz:
    def __float__(self):
        return 4.5


def test_frame_converts_its_frequency_through_the_number_protocol(ch):
    assert kw.Frame(ch, 0, np.float32(2.5)).freq == 2.5 and type(kw.Frame(ch, 0, 3).freq) is float
    assert kw.Frame(ch, 0, _Hz()).freq == 4.5
    with pytest.raises(TypeError):
        kw.Frame(ch, None, object())  # the conversion fails before the index is looked at


@pytest.mark.parametrize("freq", ["fast", "2.5", None, [1.0]])
def test_frame_frequency_that_is_no_number_is_a_type_error(ch, freq):
    with pytest.raises(TypeError):
        kw.Frame(ch, 0, freq)
    with pytest.raises(TypeError):
        ch.ins_frame(freq, 5)
    assert 5 not in ch.f_set


def test_two_frames_have_different_tags(ch):
    a, b = kw.Frame(ch, 0, 1e6), kw.Frame(ch, 1, 1e6)
    assert a.tag != b.tag
    t = a.tag
    a.freq = 2e6
    assert a.tag == t


@pytest.mark.parametrize("cls", ["Frame", "Envelope"])
@pytest.mark.parametrize("idx", [True, None, 1.0, np.int64(1)])
def test_frame_and_envelope_index_must_be_exactly_int(ch, cls, idx):
    with pytest.raises(TypeError, match="ins_id"):
        getattr(kw, cls)(ch, idx, 1.0)


@pytest.mark.parametrize("cls", ["Wave", "Signal"])
@pytest.mark.parametrize("ids", [None, type("D", (dict,), {})(), []])
def test_wave_and_signal_ids_must_be_exactly_dict(ch, cls, ids):
    with pytest.raises(TypeError, match="ins_id"):
        getattr(kw, cls)(ch, ids)


def test_wave_keeps_any_owner_and_not_the_ids():
    w = kw.Wave(owner := object(), {"a": 1})
    assert w.instruction is owner and vars(w) == {"instruction": owner}


def test_envelope_keeps_the_callers_samples(ch):
    samples = np.zeros(4)
    e = kw.Envelope(ch, 3, samples)
    assert e.content is samples and e._content is samples
    d = e.format()
    assert type(d) is kw.QInsEnvelop and d.envelop is samples and d.tag == e.tag
    e.content = "not checked"
    assert e.format() is not d and e.format().envelop == "not checked" and e.format().tag == e.tag


def test_signal_starts_empty(ch):
    s = kw.Signal(ch, {})
    assert s.frame is None and s.envelope is None and s.instruction is ch
    assert not hasattr(s, "tag")


def test_wave_tag_enumeration():
    assert kw.Wave.Tag.signal == 3 and kw.Wave.Tag.none == 0
    assert [m.name for m in kw.Wave.Tag] == ["none", "frame", "envelope", "signal"]
    assert kw.Frame.Tag is kw.Wave.Tag


def test_text_forms(ch):
    s = kw.Signal(ch, {})
    assert repr(s) == f"<<class '{MOD}.Signal'>::{ch!r}>" and str(s) == repr(s)
    f = kw.Frame("q", 0, 1)
    assert repr(f) == f"<<class '{MOD}.Frame'>::q>"


# ---------------------------------------------------------------- products
@pytest.fixture
def waves(ch):
    return ch, ch.ins_frame(1e8), ch.ins_envelope(np.ones(4))


def test_frame_times_envelope_and_back(waves):
    ch, f, e = waves
    a, b = f * e, e * f
    for s in (a, b):
        assert type(s) is kw.Signal and s.frame is f and s.envelope is e and s.instruction is ch
    assert a is not b


def test_products_with_a_signal_take_the_other_half(waves):
    ch, f, e = waves
    f2, e2 = ch.ins_frame(2e8), ch.ins_envelope(np.ones(8))
    s = f2 * e2
    fs = f * s
    assert fs.frame is f and fs.envelope is e2
    es = e * s
    assert es.frame is f2 and es.envelope is e
    assert s.frame is f2 and s.envelope is e2
    empty = kw.Signal(ch, {})
    assert (f * empty).envelope is None and (e * empty).frame is None


def test_product_owner_is_the_left_operand_queue(waves):
    ch, f, e = waves
    s = kw.Signal(ch, {})
    assert (f * s).instruction is ch


@pytest.mark.parametrize(
    "left, right, right_cls",
    [("f", "f", "Frame"), ("e", "e", "Envelope"), ("f", 2, "int"), ("e", None, "NoneType")],
)
def test_product_with_a_wrong_kind(waves, left, right, right_cls):
    ch, f, e = waves
    obj = {"f": f, "e": e}
    lhs = obj[left]
    rhs = obj.get(right, right) if isinstance(right, str) else right
    right_text = f"<class '{MOD}.{right_cls}'>" if right_cls in ("Frame", "Envelope") else f"<class '{right_cls}'>"
    with pytest.raises(ValueError) as err:
        lhs * rhs
    assert str(err.value) == f"{type(lhs)}不能与{right_text}做乘法运算"


def test_reflected_products_are_type_errors(waves):
    ch, f, e = waves
    with pytest.raises(TypeError, match="unsupported operand"):
        2 * f
    with pytest.raises(TypeError, match="unsupported operand"):
        (f * e) * e


def test_products_across_queues(waves):
    ch, f, e = waves
    other = kw.InsChannel()
    e_other = other.ins_envelope(np.ones(4))
    f_other = other.ins_frame(1.0)
    with pytest.raises(ValueError) as err:
        f * e_other
    assert str(err.value) == "隶属于的instruction不同，不能直接相乘"
    with pytest.raises(ValueError) as err:
        e * f_other
    assert str(err.value) == "They belong to different instructions and cannot be directly multiplied"
    # the type test comes first
    with pytest.raises(ValueError, match="不能与"):
        f * f_other


def test_product_with_a_signal_compares_only_the_signals_queue(waves):
    ch, f, e = waves
    other = kw.InsChannel()
    foreign = kw.Signal(other, {})
    foreign.envelope = e
    with pytest.raises(ValueError, match="隶属于"):
        f * foreign


def test_subclasses_count_in_products(waves):
    ch, f, e = waves

    class MyEnvelope(kw.Envelope):
        pass

    m = MyEnvelope(ch, 9, np.ones(2))
    assert (f * m).envelope is m
