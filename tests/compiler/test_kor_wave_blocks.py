"""If/else and loop blocks: opening, formulas, expansion and exit markers."""

import pytest

from zyvdriver.compiler import kor_wave as kw

from kw_support import TAG, blocks_of, names


@pytest.fixture
def ch():
    c = kw.InsChannel()
    c.ins_variable("a", 0)
    c.ins_variable("b", 0)
    c.ins_variable("a_", 0)
    return c


def key_of(ch, formula):
    return ch.ins_if(formula).key_ins


# ---------------------------------------------------------------- formulas
@pytest.mark.parametrize(
    "formula, reg, value",
    [("  a = = 1 ", 0, 1), ("  a == 1 ", 0, 1), ("a==1 2", 0, 12), ("b==-5", 1, -5), ("a_==1_0", 2, 10), ("a==\t7\n", 0, 7)],
)
def test_register_formulas(ch, formula, reg, value):
    k = key_of(ch, formula)
    assert type(k) is kw.QInsJumpWithReg and (k.reg, k.value, k.target) == (reg, value, None) and TAG.match(k.tag)


@pytest.mark.parametrize("formula", ["a==1.0", "a==0x1", "a==", "a===1"])
def test_register_value_must_be_a_decimal_int(ch, formula):
    with pytest.raises(ValueError, match="invalid literal for int"):
        ch.ins_if(formula)


@pytest.mark.parametrize("formula", ["a=1", "a==1==2", "a", ""])
def test_formula_needs_one_operator(ch, formula):
    with pytest.raises(RuntimeError) as err:
        ch.ins_if(formula)
    assert str(err.value) == "The format of formula should be [name] == [value]"


@pytest.mark.parametrize(
    "formula, value, mask",
    [("FREQ_0==1", 1, 1), ("FREQ_5 == 0", 0, 32), ("FREQ_1==+1", 2, 2), ("FREQ_1==01", 2, 2), ("FREQ_3==1", 8, 8),
     ("FREQ_3==0", 0, 8)],
)
def test_judge_formulas(ch, formula, value, mask):
    k = key_of(ch, formula)
    assert type(k) is kw.QInsJumpWithJudge and (k.value, k.mask, k.target) == (value, mask, None)


def test_judge_table():
    assert kw.InsIF.ch_judge_name == {f"FREQ_{i}": (1 << i, i) for i in range(6)}


def test_judge_value_must_be_a_bit(ch):
    with pytest.raises(RuntimeError) as err:
        ch.ins_if("FREQ_1 == 2")
    assert str(err.value) == "The format of formula [name] == [value], value should in [0, 1], not 2"


@pytest.mark.parametrize("formula, name", [("FREQ_6==1", "FREQ_6"), ("==1", ""), ("c==1", "c")])
def test_unknown_names(ch, formula, name):
    with pytest.raises(RuntimeError) as err:
        ch.ins_if(formula)
    assert str(err.value) == f"The specified variable {name} does not exist"


def test_variables_come_before_judge_names():
    c = kw.InsChannel()
    c.ins_variable("FREQ_2", 0)
    k = key_of(c, "FREQ_2 == 5")
    assert type(k) is kw.QInsJumpWithReg and (k.reg, k.value) == (0, 5)


def test_formula_is_resolved_when_set():
    c = kw.InsChannel()
    with pytest.raises(RuntimeError, match="does not exist"):
        c.ins_if("late==1")
    c.ins_variable("late", 1)
    assert c.ins_if("late==1").key_ins.reg == 0


def test_formula_property(ch):
    blk = ch.ins_if("a==1")
    first = blk.key_ins
    blk.formula = "b==2"
    assert blk.key_ins is not first and blk.key_ins.tag != first.tag and blk.key_ins.reg == 1
    second = blk.key_ins
    with pytest.raises(RuntimeError):
        blk.formula = "nope==1"
    assert blk.key_ins is second
    with pytest.raises(RuntimeError) as err:
        blk.formula
    assert str(err.value) == "InsIF.formula is a static property"
    with pytest.raises(TypeError):
        blk.formula = None
    with pytest.raises(TypeError):
        blk.formula = type("S", (str,), {})("a==1")


def test_refused_formula_leaves_the_receiver_unchanged(ch):
    last = ch.last_ins
    with pytest.raises(RuntimeError):
        ch.ins_if("x==1")
    assert ch.length == 3 and ch.last_ins is last and ch.if_stack == []


# ---------------------------------------------------------------- opening blocks
def test_if_then_else_pairing(ch):
    blk = ch.ins_if("a==1")
    assert ch.i_set[-1] is blk and ch.last_ins is blk and ch.if_stack == [blk]
    # no else block bound: None is stored, and the attribute reads as the method that opens one
    assert blk.channel is ch and vars(blk)["ins_else"] is None and type(blk) is kw.InsIF
    assert not isinstance(blk.ins_else, kw.InsElse) and blk.ins_else.__func__ is kw.InsChannel.ins_else
    els = ch.ins_else()
    assert type(els) is kw.InsElse and els._if is blk and blk.ins_else is els and els.channel is ch
    assert ch.last_ins is blk and ch.length == 4 and ch.if_stack == []
    with pytest.raises(RuntimeError, match="^Please call if before calling else$"):
        ch.ins_else()


def test_else_pairs_the_latest_if(ch):
    a = ch.ins_if("a==1")
    b = ch.ins_if("b==1")
    assert ch.ins_else()._if is b and ch.ins_else()._if is a


def test_else_needs_an_if_just_before():
    c = kw.InsChannel()
    with pytest.raises(RuntimeError) as err:
        c.ins_else()
    assert str(err.value) == "The last call of ins_else must be ins_if, not <class 'NoneType'>"
    c.ins_if("FREQ_0==1")
    c.wait()
    with pytest.raises(RuntimeError) as err:
        c.ins_else()
    assert str(err.value) == "The last call of ins_else must be ins_if, not <class 'zyvdriver.compiler.qcmd_asm.QInsWait'>"


def test_nested_blocks_belong_to_the_channel(ch):
    with ch.ins_loop(2) as lp:
        inner = lp.ins_if("a==1")
        els = lp.ins_else()
        deeper = els.ins_loop(3)
        deepest = inner.ins_if("b==0")
    for blk in (lp, inner, els, deeper, deepest):
        assert blk.channel is ch
    assert lp.i_set == [inner] and inner.i_set == [deepest] and els.i_set == [deeper]


def test_else_inside_an_if_body(ch):
    outer = ch.ins_if("a==1")
    inner = outer.ins_if("b==1")
    els = outer.ins_else()
    assert els._if is inner and inner.ins_else is els and vars(outer)["ins_else"] is None and els.channel is ch


def test_user_channel_subclass_opens_blocks():
    class MyChannel(kw.InsChannel):
        pass

    c = MyChannel()
    c.ins_variable("v", 1)
    blk = c.ins_if("v==1")
    assert blk.channel is c and blk.key_ins.reg == 0
    assert c.ins_loop(2).channel is c


def test_capture_is_refused_in_blocks(ch):
    blk = ch.ins_if("a==1")
    els = ch.ins_else()
    lp = ch.ins_loop(2)
    for b, text in [(blk, "Capture is not allowed to call in a branch structure"),
                    (els, "Capture is not allowed to call in a branch structure"),
                    (lp, "Calling capture in a loop construct is not allowed")]:
        with pytest.raises(RuntimeError) as err:
            b.capture(1e-6, 0)
        assert str(err.value) == text and b.i_set == []


def test_clear_keeps_a_pending_if(ch):
    blk = ch.ins_if("a==1")
    ch.clear()
    assert ch.if_stack == [blk]


# ---------------------------------------------------------------- if expansion
def layout(out):
    return names(out)


IF_EMPTY = ["QInsWait", "QInsJumpWithReg", "QInsWait", "QInsWait", "QInsWait", "QInsWait", "QInsWait", "QInsWait",
            "QInsJump", "QInsWait", "QInsWait", "QInsPlaceholder"]


def test_empty_if_block_expansion(ch):
    blk = ch.ins_if("a==1")
    out = blk._compile()
    assert layout(out) == IF_EMPTY and len(out) == 12
    marker = out[-1]
    assert out[1].target == marker.tag and out[8].target == marker.tag
    assert out[1] is not blk.key_ins and (out[1].tag, out[1].reg, out[1].value) == (blk.key_ins.tag, 0, 1)
    assert len({x.tag for x in out}) == 12


def test_if_else_groups(ch):
    blk = ch.ins_if("a==1")
    p1 = blk.play_zero(4e-9)
    p2 = blk.play_zero(8e-9)
    els = ch.ins_else()
    e1 = els.play_zero(12e-9)
    out = blk._compile()
    assert layout(out) == ["QInsWait", "QInsJumpWithReg", "QInsWait", "QInsWait", "QInsPlayZero", "QInsWait",
                           "QInsWait", "QInsWait", "QInsJump", "QInsWait", "QInsWait", "QInsPlayZero",
                           "QInsPlayZero", "QInsPlaceholder"]
    assert out[4].tag == e1.tag and out[11].tag == p1.tag and out[12].tag == p2.tag
    assert out[1].target == p1.tag and out[8].target == out[13].tag


def test_long_else_group_gets_no_waits(ch):
    ch.ins_if("a==1")
    els = ch.ins_else()
    for i in range(4):
        els.play_zero(4e-9 * (i + 1))
    out = ch.i_set[-1]._compile()
    assert layout(out)[4:9] == ["QInsPlayZero"] * 4 + ["QInsWait"] and len(out) == 9 + 4


def test_if_followed_by_a_capture(ch):
    ch.ins_if("a==1")
    cap = ch.capture(1e-6)
    out = ch.compile()
    jumps = [x for x in out if type(x) in (kw.QInsJump, kw.QInsJumpWithReg)]
    assert [j.target for j in jumps] == [cap.tag, cap.tag]
    assert "QInsPlaceholder" not in names(out)


def test_nested_if_at_the_end_of_an_if_body(ch):
    outer = ch.ins_if("a==1")
    outer.play_zero(4e-9)
    outer.ins_if("b==1").play_zero(8e-9)
    after = ch.play_zero(12e-9)
    out = ch.compile()
    exits = [x for x in out if type(x) is kw.QInsJump]
    assert [j.target for j in exits] == [after.tag, after.tag]


def test_compiling_twice_keeps_the_first_list_intact(ch):
    blk = ch.ins_if("a==1")
    inner = blk.ins_if("b==1")  # the if body starts with a block: its first command is new at every compile
    inner.play_zero(4e-9)
    first = ch.compile()
    first_targets = [getattr(x, "target", None) for x in first]
    second = ch.compile()
    assert [getattr(x, "target", None) for x in first] == first_targets
    tags = {x.tag for x in first}
    assert all(t in tags for t in first_targets if t is not None)
    tags2 = {x.tag for x in second}
    assert all(x.target in tags2 for x in second if hasattr(x, "target"))
    key_first = [x for x in first if type(x) is kw.QInsJumpWithReg][0]
    key_second = [x for x in second if type(x) is kw.QInsJumpWithReg][0]
    assert key_first is not key_second and key_first.tag == key_second.tag == blk.key_ins.tag
    assert blk.key_ins.target is None


def test_if_block_without_a_formula_cannot_expand():
    with pytest.raises(AttributeError):
        kw.InsIF()._compile()
    with pytest.raises(AttributeError):
        kw.InsIF().formula = "a==1"


# ---------------------------------------------------------------- loops
LOOP_TAIL = ["QInsMov", "QInsWait", "QInsJumpWithReg", "QInsWait", "QInsWait", "QInsJump", "QInsPlaceholder",
             "QInsWait", "QInsWait"]


def test_loop_block_fields():
    c = kw.InsChannel()
    lp = c.ins_loop(3)
    assert lp.times == 3 and lp.channel is c and TAG.match(lp.var) and c.last_ins is lp
    assert kw.InsLoop().channel is None and kw.InsLoop().times is None
    assert kw.InsLoop().var != kw.InsLoop().var


def test_empty_loop_expansion():
    c = kw.InsChannel()
    lp = c.ins_loop(2)
    out = lp._compile()
    assert layout(out) == ["QInsMov"] + LOOP_TAIL
    start, inc, test, back, marker = out[0], out[1], out[3], out[6], out[7]
    assert (start.reg, start.value, start.type) == (0, 0, "=") and (inc.reg, inc.value, inc.type) == (0, 1, "+")
    assert (test.reg, test.value, test.target) == (0, 2, marker.tag) and back.target == inc.tag
    assert c.symbol_set == {lp.var: 0}


def test_loop_of_three_around_a_play():
    c = kw.InsChannel()
    with c.ins_loop(3) as lp:
        play = lp.play_zero(4e-9)
    out = c.compile()
    assert layout(out) == ["QInsMov", "QInsPlayZero", "QInsMov", "QInsWait", "QInsJumpWithReg", "QInsWait",
                           "QInsWait", "QInsJump", "QInsWait", "QInsWait", "QInsEnd"]
    assert out[4].target == out[8].tag and out[7].target == play.tag and out[1].tag == play.tag


def test_nested_loops_restart_the_inner_counter():
    c = kw.InsChannel()
    with c.ins_loop(2) as outer:
        inner = outer.ins_loop(3)
        inner.play_zero(4e-9)
    out = outer._compile()
    assert type(out[1]) is kw.QInsMov and out[1].value == 0 and out[1].type == "="
    back = [x for x in out if type(x) is kw.QInsJump][-1]
    assert back.target == out[1].tag
    assert c.symbol_set == {inner.var: 0, outer.var: 1}  # the body expands before the outer counter is taken
    assert (out[0].reg, out[1].reg) == (1, 0)


def test_loop_starting_with_an_if_jumps_to_its_first_command(ch):
    lp = ch.ins_loop(2)
    lp.ins_if("a==1")
    out = lp._compile()
    back = [x for x in out if type(x) is kw.QInsJump][-1]
    assert back.target == out[1].tag and type(out[1]) is kw.QInsWait


def test_compiling_twice_keeps_the_counter_register():
    c = kw.InsChannel()
    c.ins_loop(2).play_zero(4e-9)
    first, second = c.compile(), c.compile()
    assert first[0].reg == second[0].reg == 0 and first[0].tag != second[0].tag


@pytest.mark.parametrize("times", [0, -1, 0.5])
def test_loop_count_below_one_is_refused(times):
    c = kw.InsChannel()
    with pytest.raises(ValueError) as err:
        c.ins_loop(times)
    assert str(err.value) == f"The loop count should be at least 1, not {times}"
    assert c.i_set == []


def test_loop_count_changed_later_is_refused_at_compile():
    c = kw.InsChannel()
    lp = c.ins_loop(1)
    lp.times = 0
    with pytest.raises(ValueError, match="at least 1"):
        c.compile()


def test_looping_flag():
    c = kw.InsChannel()
    with c.ins_loop(2) as lp:
        assert c.looping is True
        with pytest.raises(RuntimeError, match="^The current object is already in the loop$"):
            c.ins_loop(2)
        nested = lp.ins_loop(2)
        with nested:
            pass
        assert c.looping is False  # one flag per channel
    assert c.ins_loop(2).channel is c
    with pytest.raises(KeyError):
        with c.ins_loop(2):
            raise KeyError("x")
    assert c.looping is False


def test_full_variable_table_fails_the_loop_expansion():
    c = kw.InsChannel()
    for i in range(15):
        c.ins_variable(f"v{i}", 0)
    c.ins_loop(2)
    with pytest.raises(RuntimeError, match="^ins_loop cannot open another loop: a channel has 16 registers"):
        c.ins_loop(2)  # refused at the call
    c._map_var("v15")  # the loop's register taken by a road the call does not see
    with pytest.raises(RuntimeError, match="^compile\\(\\) cannot give the loop ins_loop\\(2\\) a register"):
        c.compile()


def test_block_variables_use_the_channel_table():
    c = kw.InsChannel()
    c.ins_variable("x", 1)
    lp = c.ins_loop(2)
    m = lp.ins_variable("y", 5)
    blk = lp.ins_if("y==5")
    n = blk.ins_add("x", 1)
    assert (m.reg, n.reg, blk.key_ins.reg) == (1, 0, 1)
    assert lp.symbol_set == {} and c.symbol_set == {"x": 0, "y": 1}
    out = c.compile()
    counter = out[1]
    assert counter.reg == 2 and c.symbol_set[lp.var] == 2


@pytest.mark.parametrize("make", [lambda c: c.ins_if("FREQ_0==1"), lambda c: c.ins_loop(2),
                                  lambda c: (c.ins_if("FREQ_0==1"), c.ins_else())[1]])
def test_blocks_refuse_frames_and_envelopes(make):
    c = kw.InsChannel()
    blk = make(c)
    with pytest.raises(RuntimeError, match="^Cannot create a new frame in the branch$"):
        blk.ins_frame(1e6)
    with pytest.raises(RuntimeError, match="^Cannot create a new envelope in the branch$"):
        blk.ins_envelope([1.0], 0)
    with pytest.raises(RuntimeError, match="envelope in the branch"):
        blk.evlp_gaussian(1e-8)
    assert blk.f_set == {} and blk.e_set == {}
    with pytest.raises(RuntimeError, match="frame in the branch"):
        type(blk)([1e6])


# ---------------------------------------------------------------- nested layouts
def if_in_else_in_loop(ch):
    outer = ch.ins_loop(2)
    outer.ins_if("a==1").play_zero(4e-9)
    els = outer.ins_else()
    els.ins_if("b==1").play_zero(8e-9)
    els.play_zero(12e-9)
    return outer


def loop_and_ifs_in_if_and_else(ch):
    outer = ch.ins_if("a==1")
    outer.ins_loop(3).ins_if("b==1").ins_if("a==1").play_zero(4e-9)
    ch.ins_else().ins_loop(2).play_zero(8e-9)
    return outer


def empty_blocks_inside(ch):
    outer = ch.ins_loop(2)
    outer.ins_if("a==1").ins_loop(2)
    outer.ins_else()
    outer.ins_if("b==1").ins_if("a==1")
    return outer


@pytest.mark.parametrize("make", [if_in_else_in_loop, loop_and_ifs_in_if_and_else, empty_blocks_inside])
def test_a_nested_block_expands_in_place_as_it_does_alone(ch, make):
    outer = make(ch)
    out = outer._compile()
    whole = layout(out)
    for blk in blocks_of(outer):
        alone = layout(blk._compile())
        assert any(whole[i:i + len(alone)] == alone for i in range(len(whole)))
    tags = {x.tag for x in out}
    assert all(x.target in tags for x in out if hasattr(x, "target"))
