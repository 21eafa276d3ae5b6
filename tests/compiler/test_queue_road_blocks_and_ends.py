"""What a queue-road program says is what runs: else blocks nested in if blocks, variables that
ins_add may change, nothing after a queue's end, real envelopes, real numbers of every kind
checked at the call, and Q-command lists that hold Q-commands."""
import warnings
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from zyvdriver.compiler import kor_wave as kw
from zyvdriver.compiler.qcmd_asm import Assembler, QNumber
from number_kinds import Steps, Volts

US = 1e-6


def step_through(cmds, judges=0):
    """The widths (in µs) of the idle plays that the compiled list runs, stepping through it as the
    sequencer does: moves, register and judge jumps, jumps, up to the end."""
    at = {c.tag: i for i, c in enumerate(cmds)}
    regs, played, i = {}, [], 0
    for _ in range(10_000):
        c = cmds[i]
        i += 1
        if type(c) is kw.QInsEnd:
            return played
        if type(c) is kw.QInsPlayZero:
            played.append(round(c.width / US))
        elif type(c) is kw.QInsMov:
            regs[c.reg] = c.value + (regs.get(c.reg, 0) if c.type == "+" else 0)
        elif type(c) is kw.QInsJump:
            i = at[c.target]
        elif type(c) is kw.QInsJumpWithReg and regs.get(c.reg, 0) == c.value:
            i = at[c.target]
        elif type(c) is kw.QInsJumpWithJudge and judges & c.mask == c.value:
            i = at[c.target]
    raise AssertionError("the program does not end")


def channel(a=0, b=0):
    ch = kw.InsChannel()
    ch.ins_variable("a", a)
    ch.ins_variable("b", b)
    return ch


# ---------------------------------------------------------------- else blocks nested in if blocks
def if_else_inside_if(ch):
    outer = ch.ins_if("a==1")
    outer.play_zero(1 * US)
    outer.ins_if("b==1").play_zero(2 * US)
    outer.ins_else().play_zero(3 * US)  # the else of the if block just opened in outer
    ch.ins_else().play_zero(4 * US)


def if_else_inside_else(ch):
    ch.ins_if("a==1").play_zero(1 * US)
    els = ch.ins_else()
    els.ins_if("b==1").play_zero(2 * US)
    els.ins_else().play_zero(3 * US)


def if_else_inside_loop_inside_if(ch):
    outer = ch.ins_if("a==1")
    with outer.ins_loop(2) as loop:
        loop.ins_if("b==1").play_zero(1 * US)
        loop.ins_else().play_zero(2 * US)
    ch.ins_else().play_zero(3 * US)


def if_else_inside_if_with_its_else_bound(ch):
    outer = ch.ins_if("a==1")
    outer_else = ch.ins_else()
    outer_else.play_zero(4 * US)
    outer.play_zero(1 * US)
    outer.ins_if("b==1").play_zero(2 * US)
    assert outer.ins_else is outer_else  # reading: the block's own else
    outer.ins_else().play_zero(3 * US)  # calling: the else of the if block opened last in it
    assert outer.ins_else is outer_else


NESTED = {
    "if/else inside if": (if_else_inside_if, {(1, 1): [1, 2], (1, 0): [1, 3], (0, 1): [4], (0, 0): [4]}),
    "if/else inside else": (if_else_inside_else, {(1, 1): [1], (1, 0): [1], (0, 1): [2], (0, 0): [3]}),
    "if/else inside loop inside if": (if_else_inside_loop_inside_if,
                                      {(1, 1): [1, 1], (1, 0): [2, 2], (0, 1): [3], (0, 0): [3]}),
    "if/else inside if whose else is bound": (if_else_inside_if_with_its_else_bound,
                                              {(1, 1): [1, 2], (1, 0): [1, 3], (0, 1): [4], (0, 0): [4]}),
}


@pytest.mark.parametrize("case", NESTED)
def test_nested_if_else_runs_as_written(case):
    build, runs = NESTED[case]
    for (a, b), played in runs.items():
        ch = channel(a, b)
        build(ch)
        assert step_through(ch.compile()) == played, (a, b)


def test_ins_else_of_an_if_block_reads_as_its_bound_else_and_calls_as_the_method():
    ch = channel()
    outer = ch.ins_if("a==1")
    inner = outer.ins_if("b==1")
    assert outer.ins_else.__func__ is kw.InsChannel.ins_else and vars(outer)["ins_else"] is None
    nested = outer.ins_else()
    assert nested._if is inner and inner.ins_else is nested and outer.if_stack == []
    own = ch.ins_else()
    assert own._if is outer and outer.ins_else is own and vars(outer)["ins_else"] is own
    with pytest.raises(RuntimeError, match="^Please call if before calling else$"):
        outer.ins_else()  # through the bound else block: outer's own if_stack is empty
    with pytest.raises(TypeError, match="bound to none"):
        kw.InsElse()()


# ---------------------------------------------------------------- ins_add on a variable that exists
def add_on_channel(ch):
    return ch.ins_add("cuont", 1)


def add_in_block(ch):
    return ch.ins_if("a==1").ins_add("cuont", 1)


def add_in_loop(ch):
    return ch.ins_loop(2).ins_add("cuont", 1)


@pytest.mark.parametrize("add", [add_on_channel, add_in_block, add_in_loop])
def test_ins_add_needs_a_variable(add):
    ch = channel()
    with pytest.raises(RuntimeError) as err:
        add(ch)
    assert type(err.value) is RuntimeError and str(err.value) == "The specified variable cuont does not exist"
    assert ch.symbol_set == {"a": 0, "b": 1} and ch.symbol_idx == 1
    assert all(type(x) is not kw.QInsMov or x.type == "=" for x in ch.i_set)
    ch.ins_variable("cuont", 5)
    assert add(ch).reg == 2  # spelt as ins_variable set it, it is that register


def test_loop_counters_keep_counting():
    ch = channel()
    with ch.ins_loop(3) as loop:
        loop.ins_add("a", 2)
        loop.play_zero(1 * US)
    assert step_through(ch.compile()) == [1, 1, 1]


# ---------------------------------------------------------------- nothing after the end
def ended_by_end():
    ch = kw.InsChannel([1e8], [np.ones(32)])
    ch.ins_variable("a", 0)
    ch.end()
    return ch


def ended_by_compile():
    ch = kw.InsChannel([1e8], [np.ones(32)])
    ch.ins_variable("a", 0)
    ch.compile()
    return ch


ADDITIONS = {
    "wait": lambda ch: ch.wait(),
    "wait_for_trigger": lambda ch: ch.wait_for_trigger(),
    "ins_variable": lambda ch: ch.ins_variable("c", 1),
    "ins_add": lambda ch: ch.ins_add("a", 1),
    "ins_reset_frame": lambda ch: ch.ins_reset_frame("all", ch.f_set[0]),
    "inc_phase": lambda ch: ch.inc_phase(ch.f_set[0], 0.5),
    "play_wave": lambda ch: ch.play_wave(ch.f_set[0] * ch.e_set[0]),
    "play_zero": lambda ch: ch.play_zero(2 * US),
    "end": lambda ch: ch.end(),
    "capture": lambda ch: ch.capture(1 * US),
    "ins_if": lambda ch: ch.ins_if("a==1"),
    "ins_loop": lambda ch: ch.ins_loop(2),
}


@pytest.mark.parametrize("ended", [ended_by_end, ended_by_compile])
@pytest.mark.parametrize("what", ADDITIONS)
def test_nothing_is_added_after_the_end(ended, what):
    ch = ended()
    items, compiled = list(ch.i_set), ch.compile()
    with pytest.raises(RuntimeError) as err:
        ADDITIONS[what](ch)
    assert type(err.value) is RuntimeError and str(err.value) == (
        f"The queue has ended: {what} cannot be added after its end (its end() or the one that compile() "
        "appended); clear() starts it again")
    assert ch.i_set == items and ch.compile() == compiled
    ch.clear()
    ch.ins_variable("a", 0)
    ADDITIONS[what](ch)
    assert ch.i_set[0].reg == 0 and len(ch.compile()) > 4


ENDED = "The queue has ended: {} cannot be added after its end (its end() or the one that compile() appended); " \
        "clear() starts it again"
DROPPED = "The block belongs to a queue that clear() emptied: {} cannot be added to it (it is no longer in the " \
          "queue, so nothing added to it would run)"


def shape(cmds):
    """A compiled list without its tags: class names and widths."""
    return [(type(x).__name__, getattr(x, "width", None)) for x in cmds]


def else_of(ch):
    ch.ins_if("a==1").play_zero(1 * US)
    return ch.ins_else()


def inner_if(ch):
    outer = ch.ins_if("a==1")
    outer.ins_if("b==1")
    return outer


# a block the user still holds, what is added to it, and the name the refusal gives
HELD = {
    "if: play_zero": (lambda ch: ch.ins_if("a==1"), lambda b: b.play_zero(2 * US), "play_zero"),
    "loop: play_zero": (lambda ch: ch.ins_loop(2), lambda b: b.play_zero(2 * US), "play_zero"),
    "else: wait": (else_of, lambda b: b.wait(), "wait"),
    "if: ins_variable": (lambda ch: ch.ins_if("a==1"), lambda b: b.ins_variable("c", 1), "ins_variable"),
    "loop: ins_add": (lambda ch: ch.ins_loop(2), lambda b: b.ins_add("a", 1), "ins_add"),
    "if: end": (lambda ch: ch.ins_if("a==1"), lambda b: b.end(), "end"),
    "loop: capture": (lambda ch: ch.ins_loop(2), lambda b: b.capture(1 * US), "capture"),
    "if: ins_if": (lambda ch: ch.ins_if("a==1"), lambda b: b.ins_if("b==1"), "ins_if"),
    "if: ins_else": (inner_if, lambda b: b.ins_else(), "ins_else"),
    "loop: ins_loop": (lambda ch: ch.ins_loop(2), lambda b: b.ins_loop(2), "ins_loop"),
}


@pytest.mark.parametrize("ending", ["end", "compile"])
@pytest.mark.parametrize("case", HELD)
def test_a_held_block_of_an_ended_queue_refuses_what_is_added(case, ending):
    make, add, what = HELD[case]
    ch = channel()
    blk = make(ch)
    getattr(ch, ending)()
    items, compiled = list(blk.i_set), shape(ch.compile())
    with pytest.raises(RuntimeError) as err:
        add(blk)
    assert type(err.value) is RuntimeError and str(err.value) == ENDED.format(what)
    assert blk.i_set == items and shape(ch.compile()) == compiled
    ch.clear()  # the queue takes commands again; the block it dropped does not
    ch.play_zero(3 * US)
    with pytest.raises(RuntimeError, match=r"^The block belongs to a queue that clear\(\) emptied"):
        add(blk)


def dropped_if(ch):
    blk = ch.ins_if("a==1")
    ch.clear()
    ch.play_zero(1 * US)
    return lambda: blk.play_zero(7 * US)


def dropped_in_with(ch):
    with ch.ins_loop(2) as loop:
        loop.play_zero(1 * US)
        ch.clear()
        return lambda: loop.play_zero(7 * US)


def dropped_nested(ch):
    inner = ch.ins_loop(2).ins_if("a==1")
    ch.clear()
    return lambda: inner.play_zero(7 * US)


def dropped_by_a_block(ch):
    outer = ch.ins_if("a==1")
    inner = outer.ins_if("b==1")
    outer.clear()  # the block's own clear drops what it held
    outer.play_zero(1 * US)
    return lambda: inner.play_zero(7 * US)


def dropped_else(ch):
    els = else_of(ch)
    ch.clear()
    return lambda: els.play_zero(7 * US)


def else_of_a_dropped_if(ch):
    ch.ins_if("a==1")
    ch.clear()  # the if block still waits for its else: it gets none
    return lambda: ch.ins_else()


# how a block was dropped, what is then added, and the name the refusal gives
DROPPED_BLOCKS = {
    "if block": (dropped_if, "play_zero", [1]),
    "clear() inside with ins_loop": (dropped_in_with, "play_zero", []),
    "if block in a loop block": (dropped_nested, "play_zero", []),
    "if block in a cleared if block": (dropped_by_a_block, "play_zero", [1]),
    "bound else block": (dropped_else, "play_zero", []),
    "else of a dropped if block": (else_of_a_dropped_if, "ins_else", []),
}


@pytest.mark.parametrize("case", DROPPED_BLOCKS)
def test_a_block_that_clear_dropped_refuses_what_is_added(case):
    drop, what, played = DROPPED_BLOCKS[case]
    ch = channel(1, 1)
    add = drop(ch)
    with pytest.raises(RuntimeError) as err:
        add()
    assert type(err.value) is RuntimeError and str(err.value) == DROPPED.format(what)
    ch.ins_variable("a", 1)
    assert step_through(ch.compile()) == played


class OwnElse(kw.InsIF):
    def ins_else(self):
        return "mine"


class NoOwnElse(kw.InsIF):
    pass


def bound_by_the_channel(cls, monkeypatch):
    monkeypatch.setattr(kw, "InsIF", cls)  # ins_if makes blocks of the class the module names InsIF
    ch = channel(0)
    blk = ch.ins_if("a==1")
    blk.play_zero(1 * US)
    ch.ins_else().play_zero(2 * US)
    assert step_through(ch.compile()) == [2]  # the else body runs, however the class reads ins_else
    return blk


# an if block, and what reading and calling its ins_else give
ELSE_READ = {
    "own method, made directly": (lambda mp: OwnElse(), "method", "mine"),
    "own method, from_channel": (lambda mp: OwnElse.from_channel(channel()), "method", "mine"),
    "own method, else bound": (lambda mp: bound_by_the_channel(OwnElse, mp), "method", "mine"),
    "InsIF, else bound": (lambda mp: bound_by_the_channel(kw.InsIF, mp), "else", None),
    "subclass without one, else bound": (lambda mp: bound_by_the_channel(NoOwnElse, mp), "else", None),
}


@pytest.mark.parametrize("case", ELSE_READ)
def test_an_if_block_subclass_keeps_its_own_ins_else(case, monkeypatch):
    make, reads, called = ELSE_READ[case]
    blk = make(monkeypatch)
    if reads == "method":
        assert blk.ins_else.__func__ is OwnElse.ins_else and blk.ins_else() == called
    else:
        assert type(blk.ins_else) is kw.InsElse and blk.ins_else._if is blk


def test_compiling_again_gives_the_same_commands():
    ch = channel()
    ch.play_zero(1 * US)
    first = ch.compile()
    assert ch.compile() == first and [type(x).__name__ for x in first][-3:] == ["QInsPlayZero", "QInsWait", "QInsEnd"]


# ---------------------------------------------------------------- real envelopes
def made(samples, how):
    if how == "constructor":
        return kw.InsChannel([], [samples]).e_set[0].content
    ch = kw.InsChannel()
    return ch.ins_envelope(samples).content


@pytest.mark.parametrize("how", ["constructor", "ins_envelope"])
@pytest.mark.parametrize("samples, sample", [
    (np.array([0.5, 1j]), "1 is 1j"),
    (np.array([[0.5, 0.5], [0.5 + 0.25j, 0]], dtype=np.complex64), "2 is (0.5+0.25j)"),
    ([0.5, 0.5, 0.25j], "2 is 0.25j"),
    ((complex(0, float("nan")),), "0 is nanj"),
])
def test_complex_envelopes_are_refused_at_the_call(samples, sample, how):
    with pytest.raises(ValueError) as err:
        made(samples, how)
    assert type(err.value) is ValueError and str(err.value) == f"samples must be real, not complex: sample {sample}"


@pytest.mark.parametrize("how", ["constructor", "ins_envelope"])
@pytest.mark.parametrize("samples, real", [
    (np.array([0.5 + 0j, -0.25]), [0.5, -0.25]),
    (np.array([0.5, 0.25], dtype=np.complex64), [0.5, 0.25]),
    ([0.5, 1, True], [0.5, 1.0, 1.0]),
    ((0.5, 0.25 + 0j), [0.5, 0.25]),
    ([], []),
])
def test_envelopes_given_as_complex_or_sequences_become_float_arrays(samples, real, how):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        content = made(samples, how)
    assert type(content) is np.ndarray and content.dtype.kind == "f" and content.tolist() == real


def test_real_arrays_and_other_envelopes_are_kept_as_given():
    ch = kw.InsChannel()
    for samples in (np.ones(64), np.ones(64, dtype=np.float32), np.ones(64, dtype=np.int16), "shape"):
        assert ch.ins_envelope(samples).content is samples


def test_a_list_envelope_reaches_envelope_memory():
    ch = kw.InsChannel([100e6], [[0.5] * 32])
    asm = Assembler()
    asm.set_chnl_cmdq(3, ch.compile())
    assert asm.assemble()[0][1][0][16:48].tolist() == [8191] * 32


@pytest.mark.parametrize("bad, position, text", [
    (5, 1, "5, of type int"), (None, 2, "None, of type NoneType"), ("wait", 0, "'wait', of type str"),
])
def test_hand_over_names_an_item_that_is_no_q_command(bad, position, text):
    ch = kw.InsChannel()
    ch.play_zero(1 * US)
    cmds = ch.compile()
    cmds.insert(position, bad)
    asm = Assembler()
    before = asm.raw_cmdq[3]
    with pytest.raises(TypeError) as err:
        asm.set_chnl_cmdq(3, cmds)
    assert str(err.value) == ("Assembler.set_chnl_cmdq() argument 'cmdq' must hold Q-commands (ZYVCommand, or objects "
                              f"with a tag and an overhead); item {position} is {text}")
    assert asm.raw_cmdq[3] is before  # refused before anything changed


# ---------------------------------------------------------------- real numbers of every kind
def play(amp):
    ch = kw.InsChannel([1e8], [np.ones(32)])
    return ch.play_wave(ch.f_set[0] * ch.e_set[0], amp)


@pytest.mark.parametrize("call, value, message", [
    (play, np.float32(1.5), "play_wave amplitude must be from 0 to 1, not 1.5"),
    (play, Fraction(3, 2), "play_wave amplitude must be from 0 to 1, not 3/2"),
    (play, np.int64(2), "play_wave amplitude must be from 0 to 1, not 2"),
    (play, np.float64("nan"), "play_wave amplitude must be from 0 to 1, not nan"),
    (play, Fraction(10**400), f"play_wave amplitude must be from 0 to 1, not {10**400}"),
    (lambda w: kw.InsChannel().capture(w), np.float32(-1e-6),
     f"capture width must be finite and at least 0 seconds, not {format(np.float32(-1e-6), '')}"),
    (lambda w: kw.InsChannel().capture(w), Fraction(-1, 10**6),
     "capture width must be finite and at least 0 seconds, not -1/1000000"),
    (lambda w: kw.InsChannel().play_zero(w), np.float64("inf"),
     "play_zero width must be finite and at least 0 seconds, not inf"),
    (lambda w: kw.InsChannel().play_zero(w), np.int8(-1),
     "play_zero width must be finite and at least 0 seconds, not -1"),
])
def test_every_real_number_is_checked_at_the_call(call, value, message):
    with pytest.raises(ValueError) as err:
        call(value)
    assert type(err.value) is ValueError and str(err.value) == message


def test_real_numbers_within_the_limits_and_value_holders_pass():
    for amp in (np.float32(0.5), Fraction(1, 2), np.uint8(1), np.bool_(True)):
        assert play(amp).amp is amp
    holder = QNumber()
    holder.value = -1.0  # a holder's value is read when the command is packed, not here
    assert kw.InsChannel().play_zero(holder).width is holder
    assert kw.InsChannel().capture(Fraction(1, 10**6)).width == Fraction(1, 10**6)


class _Hz:
    def __float__(self):
        return 2.5e6


def _held(value):
    holder = QNumber()
    holder.value = value
    return holder


# an amplitude, frequency or phase of a kind taken at the call, and where: "all" of play_wave's amp,
# freq and phase, inc_phase's phase, ins_frame's freq and a frame's freq set later; else the one
# named.  assemble() packs each as its float.
@pytest.mark.parametrize("value, where", [
    (1, "all"), (0.5, "all"), (True, "all"), (np.float32(0.5), "all"), (np.int64(1), "all"),
    (np.float16(0.5), "all"), (np.array(0.5), "all"), (np.array(True), "all"),
    (np.array(Fraction(1, 2), dtype=object), "all"), (Fraction(1, 2), "all"), (Decimal("0.5"), "all"),
    (Decimal("1e6"), "ins_frame"), (_Hz(), "ins_frame"), (Volts(0.5), "all"), (Steps(), "all"),
    (_held(0.5), "all"),
])
def test_real_numbers_of_every_kind_pass_the_number_parameters(value, where):
    def assembled(number):
        ch = kw.InsChannel([1e8], [np.ones(32)])
        s = ch.f_set[0] * ch.e_set[0]
        calls = {"amp": lambda: ch.play_wave(s, number), "freq": lambda: ch.play_wave(s, 0.5, number),
                 "phase": lambda: ch.play_wave(s, 0.5, 0, number),
                 "inc_phase": lambda: ch.inc_phase(ch.f_set[0], number), "ins_frame": lambda: ch.ins_frame(number),
                 "frame freq": lambda: setattr(ch.ins_frame(1e6), "freq", number)}
        for name, call in calls.items():
            if where in ("all", name):
                call()
        asm = Assembler()
        asm.set_chnl_cmdq(3, ch.compile())
        return asm.assemble()[1][1][0]

    assert np.array_equal(assembled(value), assembled(float(value)))


@pytest.mark.parametrize("width", [
    2e-6, Fraction(2, 10**6), Decimal("2e-6"), np.float32(2e-6), np.array(2e-6), Volts(2e-6), _held(2e-6),
])
def test_widths_of_every_kind_pass_and_pack_as_their_float(width):
    def assembled(number):
        ch = kw.InsChannel([1e8], [np.ones(32)])
        ch.play_zero(number)
        ch.capture(number)
        ch.capture(2e-6, number)
        asm = Assembler()
        asm.set_chnl_cmdq(3, ch.compile())
        return [asm.assemble()[k][1] for k in (1, 2)]

    assert all(np.array_equal(a, b) for a, b in zip(assembled(width), assembled(float(width))))


# ---------------------------------------------------------------- what the guide says, run
def compiling_again():
    """Compiling again gives the same commands, with new tags for the commands that blocks make
    (an if block's conditional jump keeps its own), and one wait more where the queue ended in a
    loop block."""
    for last in ("loop", "play"):
        ch = channel(1)
        ch.play_zero(1 * US)
        ch.ins_if("a==1").play_zero(2 * US)
        ch.ins_loop(2).play_zero(3 * US)
        if last == "play":
            ch.play_zero(4 * US)
        first, second = ch.compile(), ch.compile()
        more = [("QInsWait", None)] if last == "loop" else []
        assert shape(second) == shape(first)[:-1] + more + shape(first)[-1:]
        assert step_through(first) == step_through(second)
        blocks = [x for x in ch.i_set if isinstance(x, kw.InstructionQ)]
        user = {x.tag for q in [ch] + blocks for x in q.i_set if x not in blocks} | {blocks[0].key_ins.tag}
        made_by_blocks = [x.tag for x in first if x.tag not in user]
        assert made_by_blocks and not set(made_by_blocks) & {x.tag for x in second}
        again = [x.tag for x in second if x.tag in user]
        if more:
            assert second[-2].tag == again.pop(-2)  # the wait that end() put into the queue
        assert [x.tag for x in first if x.tag in user] == again


def delays_read_at_hand_over():
    """The probe and drive delays are read when a channel's list is handed over: one set after the
    hand-over changes nothing until the next hand-over, except a drive delay that was not zero
    then, which assemble() packs with the value it has when it runs."""
    ch = channel()
    ch.wait_for_trigger()
    ch.play_zero(1 * US)
    ch.capture(1 * US)
    cmds = ch.compile()

    def words(delays):
        asm = Assembler()
        asm.set_drive_delay(3, delays[0])
        asm.set_probe_delay(1, delays[1])
        asm.set_chnl_cmdq(3, cmds)
        if len(delays) > 2:
            asm.set_drive_delay(3, delays[2])
            asm.set_probe_delay(1, delays[3])
        _, drive, probe = asm.assemble()
        return drive[1][0].tolist(), probe[1].tolist()

    assert words((0, 0, 1 * US, 2 * US)) == words((0, 0))
    assert words((1 * US, 1 * US, 1 * US, 3 * US)) == words((1 * US, 1 * US))
    changed = words((1 * US, 0, 2 * US, 0))
    assert changed == words((2 * US, 0)) and changed != words((1 * US, 0))


def capture_widths_in_16_ns_steps():
    """Capture widths are rounded to whole 16 ns steps, ties to even (a 1 us capture is 992 ns),
    where the kernel road refuses a width that is not a multiple of 16 ns."""
    from zyvdriver.korwave import _functions as kv
    from zyvdriver.korwave._errors import CaptureError
    from zyvdriver.korwave._pipeline import pipeline
    from zyvdriver.korwave.kernel import kernel

    widths = {1e-6: 992e-9, 24e-9: 32e-9, 40e-9: 32e-9, 1.008e-6: 1.008e-6}  # 62.5, 1.5, 2.5, 63 steps
    for width, packed in widths.items():
        ch = channel()
        ch.wait_for_trigger()
        ch.capture(width)
        asm = Assembler()
        asm.set_chnl_cmdq(3, ch.compile())
        assert asm.probe_list(1) == [pytest.approx(packed, abs=1e-15)]

    @kernel
    def captures(width: "float"):
        result: kv.Reg = 0
        kv.wait_trig()
        result = kv.capture([1], width)

    pipeline(captures(1.008e-6))
    with pytest.raises(CaptureError, match="capi acq_time is not divisible"):
        pipeline(captures(1e-6))


@pytest.mark.parametrize("sentence", [compiling_again, delays_read_at_hand_over, capture_widths_in_16_ns_steps],
                         ids=lambda f: f.__name__)
def test_what_the_readme_says_holds(sentence):
    sentence()
