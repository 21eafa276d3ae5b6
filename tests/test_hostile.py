"""User code that changes or frees what a native method is working on: each case
runs in a child process and must end as plain Python would, with a result or an
exception, never a signal (under the sanitizers, never a memory error)."""

from hostile import hostile_tests

PRELUDE = """\
import gc, numpy as np
from zyvdriver.compiler import qcmd_asm as q, kor_wave as kw
"""

CASES = {
    # A property getter read from its class and called without an instance.
    "getter_without_instance": (
        """
        for fn in (q.QInsPlayZero.overhead.fget, q.QInsPlayWave.overhead.fget, q.ZYVCommand.overhead.fget,
                   q._ProbeCommand.overhead.fget, q.GenTagMixin.generate_tag.fget, q.ZYVCommand.__bytes__):
            try:
                fn()
            except TypeError as e:
                print("TypeError", str(e).endswith(("missing 1 required positional argument: 'self'",
                                                    "needs an argument")))
        """,
        ["TypeError True"] * 6,
    ),
    # An item's __index__ empties the list being packed: the values are those
    # the list held when packing began.
    "list2bytes_list_emptied": (
        """
        for pack, n in ((q.ZYVCommand.list2bytes, 9), (q._ProbeCommand.list2bytes, 8)):
            L = [0] * n
            class E:
                __index__ = lambda s: (L.clear(), 1)[1]
            L[0] = E()
            report(lambda: (pack(L).hex(), L))
        """,
        ["result ('%s', [])" % ("01" + "00" * 31), "result ('%s', [])" % ("00" * 14 + "0100")],
    ),
    # The envelope image is resized by user code while the envelopes are written.
    "envelope_image_resized": (
        """
        asm = q.Assembler()
        class Env(q.QInsEnvelop):
            def __bytes__(s):
                asm.envelop_cache[3].resize(16, refcheck=False)
                return b"\\1\\0" * 50000
        report(lambda: asm.set_chnl_cmdq(3, [Env(tag="e", envelop=np.zeros(4))]))
        """,
        ["AssemblyError The envelopes of drive channel 3 need 50016 samples of envelope memory, which holds 16"],
    ),
    # A module-global class rebound (and the old one collected) while a command
    # is being made: the class looked up first is the one used.
    "kor_wave_global_rebound": (
        """
        kw.QInsWait = type("W1", (q.QInsWait,), {})
        class C(kw.InsChannel):
            generate_tag = property(lambda s: (
                setattr(kw, "QInsWait", type("W2", (q.QInsWait,), {})), gc.collect(), "0123456789")[2])
        c = C()
        report(lambda: (c.wait(), [type(x).__name__ for x in c.i_set]))
        """,
        ["result (W1(tag='0123456789'), ['W1'])"],
    ),
    # A table key's __eq__ drops the table from the instance during the word's lookups.
    "capture_flag_table_dropped": (
        """
        c = q.QInsCapture(tag="c", width=1e-6, probe_delay=64e-9)
        class K:
            __init__ = lambda s, k: setattr(s, "k", k)
            __hash__ = lambda s: hash(s.k)
            __eq__ = lambda s, o: c.__dict__.pop("ch_flag", None)
        c.ch_flag = {**{K(k): 0 for k in ("all", "ad", "da")}, "all": 3, "ad": 2, "da": 1}
        report(lambda: bytes(c))
        m = q.QInsMov(tag="m", reg=1, value=2)
        m.type2head = {K("="): 0, "=": 56}
        K.__eq__ = lambda s, o: m.__dict__.pop("type2head", None)
        report(lambda: bytes(m).hex())
        """,
        ["AttributeError 'QInsCapture' object has no attribute 'ch_flag'",
         "result " + "380102" + "00" * 29],
    ),
    # A table's __setitem__ empties the list that divide_cmd returned: the four
    # values unpacked from it are the ones stored.
    "divide_cmd_result_emptied": (
        """
        keep = []
        class T(dict):
            __setitem__ = lambda s, k, v: (keep[0].clear(), gc.collect(), dict.__setitem__(s, k, v))
        class A(q.Assembler):
            divide_cmd = lambda s, ch, c: keep.append([["drive"], ["probe"], {"d": 0}, {"p": 0}]) or keep[0]
        a = A()
        a.probe_cmdq = T(a.probe_cmdq)
        a.set_chnl_cmdq(3, [q.QInsWait(tag="w")])
        report(lambda: (a.drive_cmdq[3], a.probe_cmdq[1], a.drive_symbol[3], a.probe_symbol[1]))
        """,
        ["result (['drive'], ['probe'], {'d': 0}, {'p': 0})"],
    ),
    # Keyword values taken from the caller's own dict (Cls(**d)), which an
    # overridden __setattr__ empties while the record is initialised.
    "init_keywords_emptied": (
        """
        d = {"tag": "t" * 3, "width": float("1e-6")}
        class Z(q.QInsPlayZero):
            def __setattr__(s, k, v):
                d.clear()
                gc.collect()
                object.__setattr__(s, k, v)
        z = Z(**d)
        report(lambda: (z.tag, z.width, d))
        """,
        ["result ('ttt', 1e-06, {})"],
    ),
    # numpy.zeros / numpy.empty replaced by functions whose arrays are not the
    # expected ones: the array library's own assignment decides.
    "assemble_buffers_replaced": (
        """
        a = q.Assembler({1: [3]})
        a.set_chnl_cmdq(3, [q.QInsWait(tag="w%d" % i) for i in range(100)])
        real_zeros, real_empty = np.zeros, np.empty
        def readonly(shape, dtype=float):
            m = real_zeros(shape, dtype)
            m.flags.writeable = False
            return m
        for fake in (lambda s, d=float: real_zeros(8), lambda s, d=float: real_zeros((1, 8), d), readonly,
                     lambda s, d=float: real_zeros((1, 81920), np.int8)):
            np.zeros = fake
            report(lambda: a.assemble()[1][1].shape)
        np.zeros = real_zeros
        np.empty = lambda s, d=float: real_empty((1, 4), d)
        report(lambda: [(x.shape, int(x[0, 0])) for x in a.assemble()[0].values()])
        """,
        ["TypeError 'numpy.float64' object does not support item assignment",
         "ValueError could not broadcast input array from shape (800,) into shape (8,)",
         "ValueError assignment destination is read-only",
         "result (1, 81920)",
         "result [((1, 102400), 2)]"],
    ),
}


outcomes, test_hostile_case_ends_as_python_would = hostile_tests(PRELUDE, CASES)
