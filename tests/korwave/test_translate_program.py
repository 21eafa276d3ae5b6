"""NormalTranslator and PlayDDRTranslator: program text, tag maps, envelope data, waveform layout."""
import copy
import re

import numpy as np
import pytest

import zyvdriver.korwave._ir as ir
import zyvdriver.korwave._translate as tr
from zyvdriver.korwave._translate import NormalTranslator, PlayDDRTranslator

from ir_build import delay


def line(text, width, idx):
    return text.ljust(width) + f"# seq idx tag {idx}"


def translate(lst, kernel, cls=NormalTranslator, **kw):
    return cls().translate_ir(lst, kernel=kernel, **kw)


# ------------------------------------------------------------------ module
def test_module_names():
    assert tr.__all__ == ["NormalTranslator", "PlayDDRTranslator"]
    assert tr.np is np and tr.copy is copy and tr.TYPE_CHECKING is False
    for name in ["IRNop", "FixIR", "IRDelay", "PreIR", "UnfixIR", "OverlapIR", "IRWait", "IRArbWaveform",
                 "IRTimingPlaceholder", "FakeIR", "IREnvelope", "IRWaitPoints"]:
        assert getattr(tr, name) is getattr(ir, name)
    assert not hasattr(tr, "Kernel")
    assert NormalTranslator.__bases__ == (object,) and PlayDDRTranslator.__bases__ == (NormalTranslator,)
    assert type(NormalTranslator) is type and NormalTranslator.__module__ == "zyvdriver.korwave._translate"
    assert "get_arb" in vars(PlayDDRTranslator) and "get_envelope" not in vars(PlayDDRTranslator)
    t = PlayDDRTranslator()
    t.note = 1
    assert vars(t) == {"note": 1}
    with pytest.raises(TypeError):
        NormalTranslator(1)


# ------------------------------------------------------------------ program text
def test_worked_example(fake_kernel):
    lst = [ir.IRNop(), delay(12), ir.IRNop()]
    env, program = translate(lst, fake_kernel)
    assert program == ("nop            # seq idx tag 0\n"
                       "witi 12        # seq idx tag 1\n"
                       "nop            # seq idx tag 2")
    assert type(env) is np.ndarray and env.dtype == np.float64 and env.shape == (0,)


def test_lines_of_the_unfolded_list(fake_kernel):
    u = ir.IRWaitTrig()
    mov = ir.IRMov(1, 5)
    u.ir_sub = [mov, ir.IRWait(8e-9)]
    lst = [u, delay(7), ir.IRNop(), ir.IRNop(), ir.IRNop(), ir.IRPlaceholder(), ir.IRFrameRst()]
    _, program = translate(lst, fake_kernel)
    assert program.split("\n") == [line(t, 18, i) for i, t in
                                   enumerate(["wtg", "witi 7", "nop", "nop", "nop", "movi %A1 5", "drst"])]
    assert len(lst) == 7 and lst[1].wait_time == 7


def test_envelopes_take_no_line_and_no_width(fake_kernel):
    e = ir.IREnvelope(np.linspace(0, 1, 1000))
    nop, rst = ir.IRNop(), ir.IRFrameRst()
    env, program = translate([nop, e, rst], fake_kernel)
    assert program.split("\n") == [line("nop", 12, 0), line("drst", 12, 1)]
    assert np.array_equal(env, np.linspace(0, 1, 1000))
    assert fake_kernel.instr_target_map == {nop.tag: 0, rst.tag: 1}


@pytest.mark.parametrize("arrays,expected", [
    ([], []),
    ([np.array([1.5, 2.5]), np.array([3.5])], [1.5, 2.5, 3.5]),
    ([np.array([[1.0, 2.0], [3.0, 4.0]]).T], [1.0, 3.0, 2.0, 4.0]),  # row-major bytes of each array
    ([np.zeros(4, np.int16)], [0.0]),  # raw bytes, read back as 64-bit floats
])
def test_envelope_data(fake_kernel, arrays, expected):
    envs = [ir.IREnvelope(a) for a in arrays]
    env, _ = translate([ir.IRNop()] + envs, fake_kernel)
    assert env.dtype == np.float64 and env.tolist() == expected


def test_envelope_bytes_that_are_no_whole_floats(fake_kernel):
    with pytest.raises(ValueError, match="buffer size must be a multiple of element size"):
        translate([ir.IRNop(), ir.IREnvelope(np.zeros(3, np.int16))], fake_kernel)
    assert fake_kernel.instr_target_map == {}


def test_get_envelope_takes_any_iterable():
    e1, e2, a, b = ir.IREnvelope(np.ones(2)), ir.IREnvelope(np.zeros(1)), ir.IRNop(), ir.IRFrameRst()
    data, ordered = NormalTranslator().get_envelope(x for x in (a, e1, b, e2))
    assert type(ordered) is list and ordered == [e1, e2, a, b] and data.tolist() == [1.0, 1.0, 0.0]


def test_tag_map(make_kernel):
    kernel = make_kernel(instr_target_map={"old": 99, "x": 5})
    a, b, c = ir.IRNop(), ir.IRFrameRst(), ir.IRNop()
    c.tag = a.tag
    dropped = ir.IRPlaceholder()
    before = dropped.index_map
    translate([a, dropped, b, c], kernel)
    assert kernel.instr_target_map == {"old": 99, "x": 5, a.tag: 2, b.tag: 1}
    assert a.index_map is b.index_map is c.index_map
    assert a.index_map == {a.tag: 2, b.tag: 1} and dropped.index_map is before


def test_a_map_without_dict_type_is_updated_through_update(make_kernel):
    class Map(dict):
        def update(self, other):
            self.seen = dict(other)
            super().update(other)
    kernel = make_kernel(instr_target_map=Map())
    n = ir.IRNop()
    translate([n], kernel)
    assert kernel.instr_target_map.seen == {n.tag: 0} == kernel.instr_target_map


def test_jump_destinations(make_kernel):
    kernel = make_kernel()
    cond = ir.IRJumpConditional(1, 1, 2)
    targets = [ir.IRNop() for _ in range(4)]
    targets[0].tag = targets[3].tag = cond.tag  # the later line wins
    back = ir.IRJumpImmNormal(targets[1], kernel=kernel)
    forward = ir.IRJumpImmNormal(targets[2], kernel=kernel)
    unknown = ir.IRJumpImmNormal(ir.IRNop(), kernel=kernel)
    loose = ir.IRJumpImmNormal(targets[2])  # no kernel
    lst = [targets[0], back, targets[1], forward, unknown, loose, targets[2], targets[3]]
    cond.ir_sub = lst[:]
    _, program = translate([ir.IRMov(0, 0), cond, ir.IRNop()], kernel)
    texts = [ln[:ln.index("#")].rstrip() for ln in program.split("\n")]
    assert texts == ["movi %A0 0", "beqi %A1 0xae020001 $11", "nop", "nop", "nop", "jali $6", "nop", "jali $10",
                     "jali $-1", "jali $0", "nop", "nop"]


def test_a_tag_mapped_by_an_earlier_translation(make_kernel):
    kernel = make_kernel()
    target = ir.IRNop()
    translate([ir.IRNop(), ir.IRNop(), target], kernel)
    jump = ir.IRJumpImmNormal(target, kernel=kernel)
    _, program = translate([jump, ir.IRNop()], kernel)
    assert program.split("\n")[0].startswith("jali $2 ")


@pytest.mark.parametrize("kwargs", [{}, {"kernel": None}, {"da_srate": 8e9}])
def test_kernel_is_required_before_any_work(kwargs):
    n = ir.IRNop()
    for cls in (NormalTranslator, PlayDDRTranslator):
        with pytest.raises(RuntimeError) as info:
            cls().translate_ir([n, ir.IRArbWaveform("w", np.zeros(8))], **kwargs)
        assert str(info.value) == "kernel is None" and n.index_map == {}


@pytest.mark.parametrize("arg", [None, (), {}, type("L", (list,), {})()])
def test_translate_wants_exactly_a_list(fake_kernel, arg):
    for cls in (NormalTranslator, PlayDDRTranslator):
        with pytest.raises(TypeError) as info:
            cls().translate_ir(arg)  # the type is refused first, also without a kernel
        assert str(info.value) == f"Argument 'ir_list' has incorrect type (expected list, got {type(arg).__name__})"


def test_translate_binding(fake_kernel):
    t = NormalTranslator()
    with pytest.raises(TypeError) as info:
        t.translate_ir([ir.IRNop()], fake_kernel)
    assert str(info.value) == "NormalTranslator.translate_ir() takes 2 positional arguments but 3 were given"
    with pytest.raises(TypeError) as info:
        NormalTranslator.translate_ir()
    assert "missing 1 required positional argument" in str(info.value)
    env, program = t.translate_ir(ir_list=[ir.IRNop()], kernel=fake_kernel, **fake_kernel.compile_params)
    assert program == line("nop", 11, 0)


def test_empty_list(fake_kernel):
    with pytest.raises(ValueError) as info:
        translate([], fake_kernel)
    with pytest.raises(ValueError) as expected:
        max([])
    assert str(info.value) == str(expected.value)
    with pytest.raises(ValueError):
        translate([ir.IRWait(4e-9), ir.IRPlaceholder()], fake_kernel)
    assert fake_kernel.instr_target_map == {}


def test_get_longest_len():
    lst = [ir.IRNop(), delay(12), ir.IREnvelope(np.zeros(30))]
    assert NormalTranslator.get_longest_len(lst) == NormalTranslator().get_longest_len(iter(lst)) == 30
    with pytest.raises(ValueError):
        NormalTranslator.get_longest_len([])


# ------------------------------------------------------------------ users' classes
class Shout(ir.IRNop):
    def __str__(self):
        return "NOP!"


class Wide(ir.IRNop):
    def __len__(self):
        return 20


class Framed(ir.IRNop):
    def __format__(self, spec):
        return f"[{spec}]"


class Narrow(ir.IRNop):
    def __len__(self):
        return 0


class Greek(ir.IRNop):
    def _pack_cmd(self):
        return "nop αβ"


@pytest.mark.parametrize("instr,first", [
    (Shout(), "NOP!" + " " * 8),
    (Wide(), "nop" + " " * 25),
    (Framed(), "[ <11]"),
    (Greek(), "nop αβ" + " " * 8),
    (Narrow(), "nop" + " " * 8),
])
def test_instructions_that_render_themselves(fake_kernel, instr, first):
    _, program = translate([instr, ir.IRNop()], fake_kernel)
    lines = program.split("\n")
    assert lines[0] == first + "# seq idx tag 0"
    assert lines[1] == format(ir.IRNop(), f" <{len(first) if not isinstance(instr, Framed) else 11}") + \
        "# seq idx tag 1"


def test_a_text_longer_than_the_column(fake_kernel):
    class Short(ir.IRDelay):
        def __len__(self):
            return 1
    _, program = translate([Short(4e-3)], fake_kernel)
    assert program == "witi 1000000# seq idx tag 0"


def test_str_returning_no_str(fake_kernel):
    class Bad(ir.IRNop):
        def _pack_cmd(self):
            return 5
    with pytest.raises(TypeError, match="__str__ returned non-string"):
        translate([Bad()], fake_kernel)


def test_translator_methods_are_called_by_name(fake_kernel):
    calls = []

    class Mine(NormalTranslator):
        @staticmethod
        def get_longest_len(ir_list):
            calls.append(("longest", len(ir_list)))
            return 2

        def get_envelope(self, ir_list):
            calls.append(("envelope", len(ir_list)))
            return "data", list(reversed(ir_list))

    env, program = Mine().translate_ir([ir.IRNop(), delay(9)], kernel=fake_kernel)
    assert env == "data" and calls == [("envelope", 2), ("longest", 2)]
    assert program == line("witi 9", 10, 0) + "\n" + line("nop", 10, 1)

    t = NormalTranslator()
    t.gen_program = lambda ir_list, kernel: ("gen", len(ir_list), kernel)
    assert t.translate_ir([ir.IRNop()], kernel=fake_kernel)[1] == ("gen", 1, fake_kernel)


def test_a_longest_length_of_another_type(fake_kernel):
    t = NormalTranslator()
    t.get_longest_len = lambda ir_list: 3.0  # the format " <11.0" has precision 0: no text is left
    assert t.gen_program([ir.IRNop()], fake_kernel) == " " * 11 + "# seq idx tag 0"
    t.get_longest_len = lambda ir_list: True
    assert t.gen_program([ir.IRNop()], fake_kernel) == "nop" + " " * 6 + "# seq idx tag 0"


def test_gen_program_calls_the_module_functions_by_name(fake_kernel, monkeypatch):
    n = ir.IRNop()
    monkeypatch.setattr(tr, "unfold_ir", lambda lst: [n, n])
    assert NormalTranslator().gen_program([ir.IRFrameRst()], fake_kernel) == \
        line("nop", 11, 0) + "\n" + line("nop", 11, 1)
    assert fake_kernel.instr_target_map == {n.tag: 1}


def test_placeholder_at_the_end_of_the_unfolded_list(fake_kernel):
    p = ir.IRTimingPlaceholder()
    u = ir.IRWaitTrig()
    u.ir_sub = [p]
    with pytest.raises(IndexError, match="list index out of range"):
        translate([u, delay(0)], fake_kernel)


# ------------------------------------------------------------------ PlayDDRTranslator
def ddr(kernel, name, samples):
    wave = ir.IRArbWaveform(name, np.zeros(samples))
    play = ir.IRPlayDDRImm(wave)
    play.kernel = kernel
    return wave, play


@pytest.mark.parametrize("kwargs,offset_b", [({}, 2000), ({"ddr_play_bwidth": 2}, 2000),
                                             ({"ddr_play_bwidth": 4}, 4000)])
def test_waveform_layout(fake_kernel, kwargs, offset_b):
    a, play_a = ddr(fake_kernel, "A", 1000)
    b, play_b = ddr(fake_kernel, "B", 600)
    lst = [a, ir.IRNop(), b, play_b, play_a]
    names, program = PlayDDRTranslator().translate_ir(lst, kernel=fake_kernel, **kwargs)
    assert names == ["A", "B"] and (a.offset, b.offset) == (0, offset_b)
    lines = program.split("\n")
    assert len(lines) == 3 and lines[1].startswith(f"plyiddr {offset_b}, ") and lines[0].startswith("nop ")
    assert len(lst) == 5


def test_without_waveforms(fake_kernel, make_kernel):
    lst = [ir.IRNop(), delay(9)]
    names, program = translate(lst, fake_kernel, PlayDDRTranslator)
    assert names == [] and program == NormalTranslator().gen_program(lst, make_kernel())


def test_one_waveform_twice_and_one_not_listed(fake_kernel):
    a, play_a = ddr(fake_kernel, "A", 100)
    c, play_c = ddr(fake_kernel, "C", 10)
    c.offset = 777
    names, program = translate([a, a, play_a, play_c], fake_kernel, PlayDDRTranslator)
    assert names == ["A", "A"] and a.offset == 200
    assert [ln.split(",")[0] for ln in program.split("\n")] == ["plyiddr 200", "plyiddr 777"]


def test_get_arb():
    a, b = ir.IRArbWaveform("a", np.zeros(3)), ir.IRArbWaveform("b", np.zeros(2))
    n = ir.IRNop()
    names, rest = PlayDDRTranslator.get_arb(iter([a, n, b]), 1.5)
    assert (names, rest, a.offset, b.offset) == (["a", "b"], [n], 0, 4.5)
    bad = ir.IRArbWaveform("bad", np.zeros(1))
    bad.waveform = [1, 2]
    with pytest.raises(AttributeError):
        PlayDDRTranslator.get_arb([a, bad, b], 2)
    assert a.offset == 0 and bad.offset == 6 and b.offset == 4.5


def test_ddr_translator_does_not_gather_envelopes(fake_kernel):
    class NoEnvelope(PlayDDRTranslator):
        def get_envelope(self, ir_list):
            raise AssertionError("not called")
    e = ir.IREnvelope(np.zeros(12))
    names, program = translate([e, ir.IRNop()], fake_kernel, NoEnvelope)
    assert names == [] and program == line("nop", 11, 0)


# ------------------------------------------------------------------ every callable
CALLABLES = [tr.count_nops, tr.ir_calculate_time, tr.unfold_ir, NormalTranslator.get_longest_len,
             NormalTranslator.gen_program, NormalTranslator.get_envelope, NormalTranslator.translate_ir,
             PlayDDRTranslator.get_arb, PlayDDRTranslator.translate_ir]


@pytest.mark.parametrize("fn", CALLABLES, ids=lambda f: f.__name__)
def test_callables_fail_cleanly(fn):
    with pytest.raises(TypeError):
        fn()
    for args in [(object(),), (None, None), (1, 2, 3, 4), ([None], None), (5, [object()])]:
        try:
            fn(*args)
        except (TypeError, AttributeError, ValueError, IndexError, RuntimeError):
            pass


@pytest.mark.parametrize("cls", [NormalTranslator, PlayDDRTranslator])
def test_instances_made_without_init(cls, fake_kernel):
    t = cls.__new__(cls)
    assert t.translate_ir([ir.IRNop()], kernel=fake_kernel)[1] == line("nop", 11, 0)


def test_methods_read_from_the_class_bind_again(fake_kernel):
    class Mine(PlayDDRTranslator):
        write = NormalTranslator.gen_program
        translate_ir = NormalTranslator.translate_ir

    t = Mine()
    assert t.write.__self__ is t
    assert t.write([ir.IRNop()], fake_kernel) == line("nop", 11, 0)
    env, _ = t.translate_ir([ir.IREnvelope(np.ones(1)), ir.IRNop()], kernel=fake_kernel)
    assert env.tolist() == [1.0]


# ------------------------------------------------------------------ user code that empties the lists being walked
class Emptier:
    """Empties the lists it is given whenever its hook runs."""

    def __init__(self):
        self.lists = []

    def __call__(self):
        for lst in self.lists:
            lst.clear()


def hostile(base, attr, value, emptier):
    def get(self):
        emptier()
        return value(self) if callable(value) else value
    return type("Hostile" + base.__name__, (base,), {attr: property(get, lambda self, v: None)})


def test_walks_survive_lists_emptied_by_user_code(fake_kernel):
    empty = Emptier()
    envelope_cls = hostile(ir.IREnvelope, "envelope", np.zeros(1), empty)
    lst = [envelope_cls(np.zeros(1)), ir.IRNop(), envelope_cls(np.zeros(1))]
    empty.lists = [lst]
    env, ordered = NormalTranslator().get_envelope(lst)
    assert env.tolist() == [0.0] and len(ordered) == 1 and lst == []
    lst = [envelope_cls(np.zeros(1)), ir.IRNop(), envelope_cls(np.zeros(1))]
    empty.lists = [lst]
    with pytest.raises(ValueError) as own:
        max([])
    with pytest.raises(ValueError, match="^%s$" % re.escape(str(own.value))):  # the interpreter's own max()
        translate(lst, fake_kernel)  # the one envelope gathered takes no line: no line is left

    arb_cls = hostile(ir.IRArbWaveform, "waveform", np.zeros(3), empty)
    lst = [arb_cls("a", np.zeros(1)), ir.IRNop(), arb_cls("b", np.zeros(1))]
    empty.lists = [lst]
    names, rest = PlayDDRTranslator.get_arb(lst, 2)
    assert names == ["a"] and rest == []

    tag_cls = hostile(ir.IRNop, "tag", "t", empty)
    lst = [tag_cls(), ir.IRNop(), tag_cls()]
    empty.lists = [lst]
    assert NormalTranslator().gen_program(lst, fake_kernel) == "\n".join(line("nop", 11, i) for i in range(3))

    class Claims(ir.IRNop):  # answers isinstance through __class__, emptying the list first
        @property
        def __class__(self):
            empty()
            return ir.IRNop
    u = ir.IRWaitTrig()
    u.ir_sub = [Claims(), ir.IRNop(), Claims()]
    lst = [u, Claims(), ir.IRNop(), ir.IRFrameRst()]
    empty.lists = [u.ir_sub, lst]
    assert [str(x) for x in tr.unfold_ir(lst)] == ["wtg", "nop"] and lst == u.ir_sub == []
