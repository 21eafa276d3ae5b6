"""Benchmark of the kernel front end against a plain-Python rendering of the
same front end, and of the whole kernel road.

    PYTHONPATH=src python3 bench/kernel.py [--quick]
    PYTHONPATH=src python3 bench/kernel.py --targets
    PYTHONPATH=src python3 bench/kernel.py --literals
    PYTHONPATH=src python3 bench/kernel.py --wrapped
    PYTHONPATH=src python3 bench/kernel.py --library
    PYTHONPATH=src python3 bench/kernel.py --mix

--targets measures only the whole road against its plain-Python rendering on
kernels of 500, 1,000 and 2,000 statements with automatic collection on:
warm (the same kernel function built and parsed again with a new argument, as
a parameter sweep does; target 6x), cold (a kernel function never seen before;
target 4x), microseconds per statement for each stage, and the growth of the
native time per doubling of the statements (target at most 2.15).

--literals measures only a kernel that writes its samples as one literal list
of 1,000, 5,000 and 20,000 numbers (`kv.envelope([0.1, 0.2, ...])`): the first
call of the decorated function and a repeated call, against `eval` of the same
expression text.

--library measures only a kernel that places a library's 24 premade plays
2,000 times (a randomized-benchmarking sequence): its first compile, a second
compile of the same kernel, and a first compile of a kernel of copies of the
same pulses parsed after it, each in milliseconds and in the peak of memory
traced while it runs; the second compile and the copies' kernel against the
first (target about 1x: a run's start costs what changed).

--mix measures only the warm whole road on a mixed workload: 10,000
statements in 4 kernels of about 2,500, each compiled again from the same
kernel function.  A kernel is built of segments: a trigger wait; 6 plays or
waits; a capture into a register, then a wait; an `if` on that register with
a play and an `else` with a wait; and, each with probability 0.3, a
`kv.repeat(3)` loop and a compile-time `for` loop of 3, each of a play and a
wait.  It prints microseconds per statement for each stage in five rounds
(each the 4 kernels in turn), their median and their range.

--wrapped measures only the parse of a kernel of 1,000 calls of a kernel
function wrapped with functools.wraps (no register near), beside one of 1,000
calls of the library's plain `wait`: microseconds per call, the best of
repeated parses of the same kernel function.

Front end (seeded workloads; both sides evaluate in the kernel module's
namespace, so they call the same kernel functions and build the same IR
objects, and the two IR lists are compared):
  1. kernels of 1,000 and 10,000 statements (plays, waits, captures, nops);
  2. a compile-time loop of 10,000 iterations;
  3. 1,000 declarations followed by 1,000 calls that read them;
  4. `while True` nested to depth 1 to 8;
  5. one kernel of 50 statements re-parsed 1,000 times.
Each line prints the plain-Python time, the native time, their ratio, the
native time per statement and the front end's own share of the native time:
what remains after `ast.parse` (which a native parse does not call), astor's
source generation, the compilation of the distinct texts and `eval` (measured
by replaying the same parse's evaluations, see `own_share`).

Whole road (kernel source, front end, the default pipeline, `Abi.compile`) on
kernels of 1,000 to 8,000 statements: microseconds per statement for each
stage, natively and with plain-Python stages (the renderings of bench/rules.py,
bench/checkers.py, bench/pipeline.py and bench/assembler.py), and the ratio.
Each figure is the best of three passes of the same kernel function, so the
native side's caches are warm; --targets measures warm and cold apart.

The plain-Python front end follows the system's algorithm literally: it
regenerates and evaluates the source text of every call it meets; the native
front end, within one parse, reuses the source text and compiled code of a node
it meets again, and the compiled code of a text equal to one it has compiled;
a native parse copies the tree that the kernel's construction parsed instead of
parsing the same text again.  Across parses and kernels the native road keeps
the source text and tree of a kernel function, and the compiled code of an
expression by its text and by its node structure (see docs/compiling.md,
"Repeated compiles").
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import ast  # noqa: E402
import copy  # noqa: E402
import gc  # noqa: E402
import itertools  # noqa: E402
import linecache  # noqa: E402
import random  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
import typing  # noqa: E402

import astor  # noqa: E402

from zyvdriver.compiler.assembler import Abi  # noqa: E402
from zyvdriver.korwave import _functions  # noqa: E402
from zyvdriver.korwave import kernel as K  # noqa: E402
from zyvdriver.korwave._pipeline import pipeline  # noqa: E402

from _timing import best  # noqa: E402

NS = vars(K)  # kernel expressions evaluate here, on both sides
QUICK = "--quick" in sys.argv


# ---------------------------------------------------------------- plain Python
class PyParseError(Exception):
    pass


class PyKernel(ast.NodeVisitor):
    """The front end in plain Python: the same algorithm as the native module."""

    def __init__(self, func=None, args=None, kwargs=None, src=None):
        import inspect
        src = inspect.getsource(func) if src is None else src
        self.top_src = K.Kernel._remove_tabs(src)
        self.top_node = ast.parse(self.top_src)
        self.name = func.__name__ if func else ""
        self.func_args, self.func_kwargs = args, kwargs
        self.instr_target_map, self.jail_tag = {}, {}
        self.compile_params = dict(K.Kernel().compile_params)
        defaults = K.Kernel().pass_params
        self.pass_params = {"rules": list(defaults["rules"]), "checkers": list(defaults["checkers"])}
        self.clear()

    def clear(self):
        self.var_symbol, self.frame_symbol, self.frame_idx = {}, {}, 0
        self.envelope_symbol, self.register_symbol, self.register_idx = {}, {}, 0
        self.instruction_list = []

    def parse(self):
        self.clear()
        self.top_node = ast.parse(self.top_src)
        self.visit(self.top_node)
        # an instruction met again is made its own: a copy with a tag and containers of its own
        met, items = set(), self.instruction_list
        for i, ir in enumerate(items):
            if id(ir) in met and isinstance(ir, NS["IRBase"]):
                ir = items[i] = copy.copy(ir)
                ir.tag = ir.generate_tag
                for name, value in vars(ir).items():
                    if type(value) in (list, dict, set):
                        setattr(ir, name, type(value)(value))
            met.add(id(ir))
        return self.instruction_list

    def _raise_error(self, error_type, node, msg):
        src = ast.get_source_segment(self.top_src, node)
        raise error_type(f'in kernel {self.name}, line {node.lineno}, "{src}":\n{msg}')

    def _kernel_eval(self, node, locals_list):
        local = {"self": self, "node": node, "locals_list": locals_list}
        for table in locals_list:
            local.update(table)
        try:
            return eval(astor.to_source(node), NS, local)
        except Exception as e:
            self._raise_error(PyParseError, node, "Function Parse Error, " + str(e))

    def _is_repeat_symbol(self, name):
        return (name in self.var_symbol or name in self.envelope_symbol or name in self.frame_symbol
                or name in self.register_symbol)

    def _kv_func_precall(self, node):
        node = copy.copy(node)
        name = node.func.attr
        node.func = ast.Name(id=name, ctx=ast.Load())
        if node.keywords:
            self._raise_error(PyParseError, node, f"Function kv.{name} could not have keywords")
        if _functions.KernelFunction.has_func(name):
            _functions.KernelFunction.get_func(name).pre_call(self, node)
        return node

    def _get_annotation_type(self, node):
        ann = node.annotation
        if isinstance(ann, ast.Attribute):
            return ann.attr
        if isinstance(ann, ast.Constant) and isinstance(ann.value, str):
            return ann.value.split(".")[-1]
        if isinstance(ann, ast.Subscript) and isinstance(ann.value, ast.Name):
            return ann.value.id
        self._raise_error(PyParseError, node, "Unallowed variable declaration")

    def _set_variable_symbol(self, _type, ins, node, sym):
        if _type == "Frame":
            self.frame_symbol[sym] = ins
            self.instruction_list.append(ins)
        elif _type == "Envelope":
            self.envelope_symbol[sym] = ins
            self.instruction_list.append(ins)
        elif _type == "ArbWave":
            self.instruction_list.append(ins)
            self.var_symbol[sym] = ins
        elif _type == "Var":
            self.var_symbol[sym] = ins
        elif _type == "Int":
            self.register_symbol[sym] = ins
        elif _type == "Reg":
            self.register_symbol[sym] = self.register_idx
            self.register_symbol["feedbackchnl_" + sym] = self.register_idx
            self.instruction_list.append(NS["IRMov"](self.register_idx, ins))
            self.register_idx += 1
        elif _type in ("ndarray", "int", "float", "dict", "list", "tuple"):
            self.var_symbol[sym] = ins
        else:
            self._raise_error(PyParseError, node, "Unknown variable type " + str(_type))

    def visit_Module(self, node):
        self.visit(node.body[0])

    def visit_FunctionDef(self, node):
        self.name = node.name
        self.visit(node.args)
        for stmt in node.body:
            self.visit(stmt)

    def visit_arguments(self, node):
        defaults = list(node.defaults) + list(node.kw_defaults)
        params = list(node.posonlyargs) + list(node.args) + list(node.kwonlyargs)
        values = list(self.func_args or ())
        values += [None] * (len(params) - len(values))
        kwargs = self.func_kwargs or {}
        for p, d, v in itertools.zip_longest(params[::-1], defaults[::-1], values[::-1]):
            t = self._get_annotation_type(p)
            if v is None:
                v = kwargs.get(p.arg)
                if v is None and d is not None:
                    v = self.visit(d)
            self._set_variable_symbol(t, v, p, p.arg)

    def visit_AnnAssign(self, node):
        if not isinstance(node.target, ast.Name):
            self._raise_error(PyParseError, node, "Unallowed variable declaration xxx ")
        if self._is_repeat_symbol(node.target.id):
            self._raise_error(PyParseError, node, f'Variable "{node.target.id}" has been defined')
        t = self._get_annotation_type(node)
        value = self.visit(node.value) if node.value is not None else node.simple
        self._set_variable_symbol(t, value, node, node.target.id)

    def visit_Constant(self, node):
        return node.value

    def visit_BinOp(self, node):
        return self._kernel_eval(node, [self.var_symbol])

    visit_Subscript = visit_BinOp

    def visit_Call(self, node):
        func = node.func
        if isinstance(func, ast.Attribute) and isinstance(func.value, ast.Name) and func.value.id in ("kv", "korwave"):
            node = self._kv_func_precall(node)
            value = self._kernel_eval(node, [self.var_symbol, self.envelope_symbol, self.frame_symbol,
                                             self.register_symbol])
        elif isinstance(func, ast.Attribute) and isinstance(func.value, ast.Name) and func.value.id in ("np", "numpy"):
            value = self._kernel_eval(node, [self.var_symbol])
        elif isinstance(func, ast.Name):
            value = self._kernel_eval(node, [])
        else:
            self._raise_error(PyParseError, node, "Unallowed function call")
        if isinstance(value, NS["IRBase"]):
            value.line = node.lineno
            value.kernel = self
        return value

    def visit_Expr(self, node):
        value = self.visit(node.value)
        base = NS["IRBase"]
        if isinstance(value, tuple):
            self.instruction_list.extend(v for v in value if isinstance(v, base))
        elif isinstance(value, base):
            self.instruction_list.append(value)

    def visit_Assign(self, node):
        target = node.targets[0]
        name = target.id
        kind = node.value.func.attr
        value = self.visit(node.value)
        if kind == "capture":
            self.instruction_list += [value, NS["IRWait"](120e-9), NS["IRJmov"](self.register_symbol[name])]
        elif kind == "receive":
            value.set_idx(self.register_symbol[name])
            self.register_symbol["feedbackchnl_" + name] = value.feedback_rd_chnl
            self.instruction_list.append(value)
        else:
            self._set_variable_symbol("Envelope", value, node, name)

    def visit_If(self, node):
        ir_list = self.instruction_list
        ir_list.append(NS["IRJumpConditional"](self.register_symbol[node.test.left.id], node.test.comparators[0].value,
                                               self.register_symbol["feedbackchnl_" + node.test.left.id]))
        judge = ir_list[-1].tag
        for stmt in node.body:
            self.visit(stmt)
        self.instruction_list.append(NS["IRJumpInside"]())
        jail = self.instruction_list[-1].tag
        mark = NS["IRTimingPlaceholder"]()
        mark.tag = judge
        self.instruction_list.append(mark)
        for stmt in node.orelse:
            self.visit(stmt)
        self.instruction_list.append(NS["IRWait"](4e-9))
        end = NS["IRTimingPlaceholder"]()
        end.tag = jail
        self.instruction_list.append(end)

    def visit_For(self, node):
        name = node.target.id
        if isinstance(node.iter, ast.Call):
            source = self.visit(node.iter)
        else:
            source = self.var_symbol[node.iter.id]
        if not isinstance(source, typing.Iterable):
            self._raise_error(PyParseError, node, "Unallowed for loop")
        for item in source:
            self.var_symbol[name] = item
            for stmt in node.body:
                self.visit(stmt)

    def create_scope(self):
        scope = PyKernel.__new__(PyKernel)
        scope.__dict__.update(self.__dict__)
        scope.parent = self
        scope.instruction_list = []
        return scope

    def visit_While(self, node):
        loop_scope, pre_loop_scope = self.create_scope(), self.create_scope()
        head = NS["IRPlaceholder"]()
        footer = NS["IRJumpImmNormal"](head, kernel=self)
        for stmt in node.body:
            pre_loop_scope.visit(stmt)
            loop_scope.visit(stmt)
        self.instruction_list.extend(pre_loop_scope.instruction_list + [head] + loop_scope.instruction_list
                                     + [footer])

    def with_error(self, error):
        for record in error:
            line = record[2].line
            fdef = self.top_node.body[0]
            node = next((s for s in fdef.body if s.lineno == line), fdef)
            self._raise_error(record[4], node, f"[error {record[5]}]-{record[4].__name__} {record[0]}")


# ---------------------------------------------------------------- workloads
_files = itertools.count()


def load(text):
    """The function `k` of a source text that inspect.getsource can read."""
    filename = "<bench-kernel-%d>" % next(_files)
    linecache.cache[filename] = (len(text), None, text.splitlines(True), filename)
    ns = {"kv": _functions, "np": NS["np"]}
    exec(compile(text, filename, "exec"), ns)
    return ns["k"], text


HEAD = ["f: kv.Frame = kv.frame(100e6, 0.0, 1)", "e: kv.Envelope = kv.envelope(np.ones(64) * 0.5)"]


def statements(n, rng):
    out = []
    while len(out) < n:
        r = rng.random()
        if r < 0.4:
            out += ["kv.play(f, e, %.3f)" % rng.uniform(0.1, 0.9), "kv.wait(%d * 4e-9)" % rng.randrange(20, 60)]
        elif r < 0.6:
            out += ["kv.capture([1], %d * 16e-9)" % rng.randrange(2, 8), "kv.wait(%d * 4e-9)" % rng.randrange(40, 80)]
        else:
            out.append("kv.wait(%d * 4e-9)" % rng.randrange(1, 100))
    return out[:n]


def source(body, params=""):
    return "def k(%s):\n" % params + "".join("    " + line + "\n" for line in body)


def flat(n, seed):
    return source(HEAD + statements(n, random.Random(seed)))


def unrolled(n):
    return source(HEAD + ["i: kv.Var = 0", "for i in np.arange(%d):" % n, "    kv.wait((i % 7 + 1) * 4e-9)"])


def declared(n):
    return source(["x%d: kv.Var = %d" % (i, i % 50 + 1) for i in range(n)] +
                  ["kv.wait(x%d * 4e-9)" % i for i in range(n)])


def nested(depth):
    body, indent = [], ""
    for d in range(depth):
        body += [indent + "kv.wait(%d * 4e-9)" % (d + 1), indent + "while True:"]
        indent += "    "
    body.append(indent + "kv.nop()")
    return source(body)


def road(n, seed):
    """A kernel for the whole road: after a trigger, plays, captures and waits
    in an endless loop that waits for the trigger first."""
    rng = random.Random(seed)
    body = ["kv.wait_trig()", "kv.play(f, e, 0.5)", "kv.wait(100e-9)"]
    inner = ["kv.wait_trig()"]
    while len(inner) < n - 4:
        inner += ["kv.play(f, e, %.3f)" % rng.uniform(0.1, 0.9), "kv.wait(%d * 4e-9)" % rng.randrange(30, 80)]
        if rng.random() < 0.25:
            inner += ["kv.capture([1], %d * 16e-9)" % rng.randrange(2, 8), "kv.wait(%d * 4e-9)" % rng.randrange(60, 90)]
    return source(HEAD + body + ["while True:"] + ["    " + s for s in inner])


def mixed(n, seed):
    """A kernel of about n statements built of segments (see --mix), and the
    count of its statements."""
    rng = random.Random(seed)

    def play():
        return "kv.play(f, e, %.3f)" % rng.uniform(0.1, 0.9)

    def wait(lo=20, hi=80):
        return "kv.wait(%d * 4e-9)" % rng.randrange(lo, hi)

    body = []
    while len(body) < n:
        body.append("kv.wait_trig()")
        body += [play() if rng.random() < 0.5 else wait() for _ in range(6)]
        body += ["r = kv.capture([1], %d * 16e-9)" % rng.randrange(2, 8), wait(60, 90)]
        body += ["if r == 1:", "    " + play(), "else:", "    " + wait()]
        if rng.random() < 0.3:
            body += ["for s in kv.repeat(3):", "    " + play(), "    " + wait()]
        if rng.random() < 0.3:
            body += ["for i in np.arange(3):", "    " + play(), "    " + wait()]
    return source(HEAD + ["r: kv.Reg = 0", "s: kv.Reg = 0", "i: kv.Var = 0"] + body), len(body)


def swept(n, seed):
    """The road kernel with a parameter that its first play reads, as a
    parameter sweep calls it."""
    text = road(n, seed).replace("def k():", "def k(amp: kv.Var = 0.5):", 1)
    return text.replace("    kv.wait_trig()\n", "    kv.wait_trig()\n    kv.play(f, e, amp)\n", 1)


def literal(n, seed):
    """A kernel that writes n samples as a literal list, and the text of that
    expression."""
    rng = random.Random(seed)
    expr = "kv.envelope([%s])" % ", ".join("%.6f" % rng.uniform(0.0, 0.9) for _ in range(n))
    return source(["f: kv.Frame = kv.frame(100e6, 0.0, 1)", "e: kv.Envelope = " + expr, "kv.play(f, e, 0.5)"]), expr


def same(a, b):
    return [type(x) for x in a] == [type(y) for y in b] and [str(x) for x in a] == [str(y) for y in b]


# ---------------------------------------------------------------- measurement
def own_share(func, native_time):
    """The native front end's own share: its time less astor and eval.  One
    instrumented parse records every evaluation (node, locals); astor is then
    timed on the nodes whose text the native parse generated (one per written
    node) and eval on the recorded evaluations (compiling each distinct text
    once).  A native parse calls no ast.parse (it copies the tree that
    construction parsed): that copy counts as its own work."""
    records = []

    class Recording(K.Kernel):
        def _kernel_eval(self, node, locals_list):
            local = {"self": self, "node": node, "locals_list": locals_list}
            for t in locals_list:
                local.update(t)
            records.append((node, dict(local)))
            return super()._kernel_eval(node, locals_list)

    Recording(func, (), {}).parse()
    distinct = {}
    for node, _ in records:
        distinct.setdefault((node.lineno, node.col_offset, node.end_col_offset), node)
    t_astor, _ = best(lambda: [astor.to_source(n) for n in distinct.values()], repeat=3)
    texts = {key: astor.to_source(n) for key, n in distinct.items()}
    distinct_texts = set(texts.values())  # the native front end compiles an equal text once per parse
    t_compile, _ = best(lambda: [compile(t, "<string>", "eval") for t in distinct_texts], repeat=3)
    codes = {key: compile(t, "<string>", "eval") for key, t in texts.items()}
    work = [(codes[(n.lineno, n.col_offset, n.end_col_offset)], local) for n, local in records]
    t_eval, _ = best(lambda: [eval(code, NS, local) for code, local in work], repeat=3)
    t_eval += t_compile  # eval of a text compiles it
    return max(0.0, native_time - t_astor - t_eval) / native_time


def front_end(title, text, statements_count, repeat):
    func, _ = load(text)
    native = K.Kernel(func, (), {})
    plain = PyKernel(func, (), {}, src=text)
    t_nat, nat_list = best(native.parse, repeat=repeat)
    t_py, py_list = best(plain.parse, repeat=repeat)
    assert same(nat_list, py_list), title
    share = own_share(func, t_nat)
    print(f"{title:<34}{t_py * 1e3:>10.2f}{t_nat * 1e3:>10.2f}{t_py / t_nat:>8.2f}"
          f"{t_nat / statements_count * 1e6:>10.2f}{share * 100:>8.1f}%")


def reparse(text, times):
    func, _ = load(text)
    native = K.Kernel(func, (), {})
    plain = PyKernel(func, (), {}, src=text)

    def run(k):
        for _ in range(times):
            k.parse()
        return k.instruction_list

    t_nat, a = best(lambda: run(native), repeat=3)
    t_py, b = best(lambda: run(plain), repeat=3)
    assert same(a, b)
    share = own_share(func, t_nat / times)
    print(f"{'50 statements re-parsed %d times' % times:<34}{t_py * 1e3:>10.2f}{t_nat * 1e3:>10.2f}"
          f"{t_py / t_nat:>8.2f}{t_nat / times / 50 * 1e6:>10.2f}{share * 100:>8.1f}%")


def plain_stages():
    import checkers as plain_checkers
    import pipeline as plain_pipeline
    import rules as plain_rules
    from assembler import PyMeta, PyNop

    class PyWtg(PyNop):  # registered in PyMeta's table by its metaclass
        mnemonic = "wtg"

        def _raw(self):
            return [0, 0, 0, 0, 48]

    return plain_rules.PLAIN, plain_checkers, plain_pipeline.PLAIN, PyMeta


def run_pipeline(kernel, plain):
    """The default pipeline by hand, with the plain-Python stage of each class
    (by name) when `plain` holds them."""
    rules, checkers, others = plain if plain else ({}, None, {})
    current = list(kernel.instruction_list)
    for cls in kernel.pass_params["rules"]:
        current = rules.get(cls.__name__, cls)().order_ins(current, **kernel.compile_params, kernel=kernel)
    errors = []
    for cls in kernel.pass_params["checkers"]:
        use = getattr(checkers, cls.__name__, cls) if checkers else cls
        current, found = use().check_ir(current)
        errors += found
    kernel.with_error(errors)
    for cls in K.Kernel().pass_params["optimizers"]:
        current = others.get(cls.__name__, cls)().optimize_ir(current)
    translator = others.get("NormalTranslator", K.NormalTranslator)
    return translator().translate_ir(current, **kernel.compile_params, kernel=kernel)


def whole_road(sizes):
    plain = plain_stages()
    print(f"\nwhole road, us per statement: {'source':>8}{'front':>8}{'pipeline':>10}{'assemble':>10}{'total':>9}")
    for n in sizes:
        text = road(n, seed=n)
        func, _ = load(text)
        rows = {}
        for side in ("plain", "native"):
            def once():
                gc.collect()
                gc.disable()
                try:
                    return road_stages(side, func, (), plain)
                finally:
                    gc.enable()

            results = [once() for _ in range(3)]
            times = [min(r[0][i] for r in results) for i in range(4)]
            rows[side] = (times, results[-1][1], results[-1][2])
        assert rows["plain"][2] == rows["native"][2], "the two roads assemble different words"
        for side in ("plain", "native"):
            times = rows[side][0]
            cells = "".join(f"{t / n * 1e6:>{w}.2f}" for t, w in zip(times, (8, 8, 10, 10)))
            print(f"  {n:>5} statements, {side:<6}        {cells}{sum(times) / n * 1e6:>9.2f}")
        ratio = sum(rows["plain"][0]) / sum(rows["native"][0])
        print(f"  {n:>5} statements, plain / native: {ratio:.2f}")


def road_stages(side, func, args, plain):
    """One pass of the whole road with automatic collection as the caller has
    it: the time of each stage (construction, parse, pipeline, assembly), the
    program text and the words."""
    rules, checkers, others, py_meta = plain
    t0 = time.perf_counter()
    k = PyKernel(func, args, {}) if side == "plain" else K.Kernel(func, args, {})
    # kernels this long exceed the instruction count that the count checker
    # allows: both roads leave that checker out
    k.pass_params["checkers"] = [c for c in k.pass_params["checkers"] if c.__name__ != "IRNumberChecker"]
    t1 = time.perf_counter()
    k.parse()
    t2 = time.perf_counter()
    if side == "plain":
        _, program = run_pipeline(k, (rules, checkers, others))
    else:
        _, program = pipeline(k)
    t3 = time.perf_counter()
    words = py_meta.compile(program) if side == "plain" else Abi.compile(program)
    t4 = time.perf_counter()
    return (t1 - t0, t2 - t1, t3 - t2, t4 - t3), program, words


_seeds = itertools.count(10_000)


def targets(sizes=(500, 1000, 2000), rounds=7, cold_rounds=5):
    """The targets: warm (the same kernel function built and parsed again with
    a new argument), cold (a kernel function seen for the first time), both
    against the plain-Python road in the same run, with automatic collection
    on as a user's process has it; and the growth per doubling.

    The repetitions go round the sizes, modes and sides in turn, so that a
    machine that runs faster or slower for a while changes every row alike
    instead of one size's; each cell is the best of its repetitions."""
    plain = plain_stages()
    stages = ("source", "front", "pipeline", "assemble")
    warm = {n: load(swept(n, seed=n))[0] for n in sizes}
    for n in sizes:
        for side in ("plain", "native"):
            road_stages(side, warm[n], (0.25,), plain)  # the first call is not warm
    best = {}
    for rep in range(rounds):
        for n in sizes:
            for mode in ("warm", "cold"):
                if mode == "cold" and rep >= cold_rounds:
                    continue
                for side in ("plain", "native"):
                    # cold: a function that neither side has seen
                    func = warm[n] if mode == "warm" else load(swept(n, seed=next(_seeds)))[0]
                    gc.collect()
                    times = road_stages(side, func, (0.1 + 0.05 * rep,), plain)[0]
                    old = best.get((n, mode, side), times)
                    best[n, mode, side] = [min(a, b) for a, b in zip(old, times)]
    print(f"\ntargets, us per statement: {'':>12}" + "".join(f"{s:>10}" for s in stages) + f"{'total':>10}")
    totals = {}
    for n in sizes:
        for mode in ("warm", "cold"):
            for side in ("plain", "native"):
                times = best[n, mode, side]
                cells = "".join(f"{t / n * 1e6:>10.2f}" for t in times)
                print(f"  {n:>5} {mode} {side:<6}{'':>13}{cells}{sum(times) / n * 1e6:>10.2f}")
            ratio = sum(best[n, mode, "plain"]) / sum(best[n, mode, "native"])
            totals[n, mode] = sum(best[n, mode, "native"])
            print(f"  {n:>5} {mode} plain / native: {ratio:.2f}  (target {6 if mode == 'warm' else 4}x)")
    for mode in ("warm", "cold"):
        growth = [totals[b, mode] / totals[a, mode] for a, b in zip(sizes, sizes[1:])]
        print(f"  {mode} growth per doubling {' '.join(f'{g:.2f}' for g in growth)}  (target <= 2.15)")


def mix(kernels=4, n=2500, rounds=5):
    """The warm whole road on the mixed workload: each round compiles every
    kernel again from its kernel function (the first compile of each, not
    warm, is left out), with automatic collection on."""
    plain = plain_stages()
    funcs, count = [], 0
    for j in range(kernels):
        text, statements_count = mixed(n, seed=7000 + j)
        funcs.append(load(text)[0])
        count += statements_count
    for func in funcs:
        road_stages("native", func, (), plain)
    stages = ("source", "front", "pipeline", "assemble")
    per_round = []
    for _ in range(rounds):
        times = [0.0] * 4
        for func in funcs:
            gc.collect()
            times = [a + b for a, b in zip(times, road_stages("native", func, (), plain)[0])]
        per_round.append([t / count * 1e6 for t in times])
    print(f"\nmixed workload, {kernels} kernels, {count} statements, us per statement:")
    print(f"{'':>10}" + "".join(f"{s:>12}" for s in stages) + f"{'total':>12}")
    columns = list(zip(*[cells + [sum(cells)] for cells in per_round]))
    for r, cells in enumerate(per_round):
        print(f"  round {r + 1} " + "".join(f"{c:>12.2f}" for c in cells) + f"{sum(cells):>12.2f}")
    print("  median  " + "".join(f"{sorted(c)[len(c) // 2]:>12.2f}" for c in columns))
    print("  range   " + "".join(f"{f'{min(c):.1f}-{max(c):.1f}':>12}" for c in columns))

def literals(sizes=(1000, 5000, 20000), rounds=3):
    """A kernel that writes its samples as a literal list: the first call of
    the decorated function (a function never seen before, with samples of its
    own: best of `rounds`) and a repeated call, against `eval` of the same
    expression text."""
    print(f"\nliteral samples, ms:{'numbers':>10}{'first':>10}{'repeated':>10}{'eval':>10}{'first / eval':>14}")
    for n in sizes:
        first = []
        for r in range(rounds):
            text, expr = literal(n, seed=n * 10 + r)
            k = K.kernel(load(text)[0])
            t, _ = best(k, repeat=1)
            first.append(t)
        repeated, _ = best(k, repeat=rounds)
        ns = {"kv": _functions}
        t_eval, _ = best(lambda: eval(expr, ns), repeat=rounds)
        print(f"{'':20}{n:>10}{min(first) * 1e3:>10.1f}{repeated * 1e3:>10.1f}{t_eval * 1e3:>10.1f}"
              f"{min(first) / t_eval:>14.2f}")


def wrapped_calls(n=1000, rounds=15):
    """A kernel of n calls of a functools.wraps wrapper of a kernel function,
    and one of n calls of `kv.wait`: microseconds per call of a warm parse."""
    import functools

    def pause(width):
        return _functions.wait(width)

    @functools.wraps(pause)
    def wrapper(*args):
        return pause(*args)

    K.pause = _functions.KernelFunction.wrap(wrapper)
    print(f"\nparse of {n} calls, us per call:")
    for title, call in (("functools.wraps wrapper", "kv.pause(4e-8)"), ("plain kv.wait", "kv.wait(4e-8)")):
        func = load(source([call] * n))[0]
        t, _ = best(lambda: K.Kernel(func, (), {}).parse(), repeat=rounds)
        print(f"  {title:<26}{t / n * 1e6:>8.2f}")


def library(n=2000, plays=24, rounds=5):
    """A kernel that places a library's premade plays n times: the first and
    the second compile, and a first compile of a kernel of copies of them
    (each kernel parsed anew per round, so the first compile is a first one)."""
    import tracemalloc

    func = K.kernel(load(source(["e: kv.Envelope = lib[0]", "g: kv.Var = 0", "kv.wait_trig()",
                                 "for g in seq:", "    lib[1 + g]", "kv.wait(2e-8)"], 'lib: "list", seq: "list"'))[0])
    rng = random.Random(n)
    seq = [rng.randrange(plays) for _ in range(n)]

    def made():
        env = _functions.envelope(NS["np"].hanning(64))
        return [env] + [_functions.play(1, env, 0.01 + 0.03 * i) for i in range(plays)]

    def measured(k):
        gc.collect()
        tracemalloc.start()
        t0 = time.perf_counter()
        pipeline(k)
        elapsed = time.perf_counter() - t0
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        return elapsed, peak

    cells = {"first": [], "second": [], "copies": []}
    for _ in range(rounds):
        lib = made()
        k = func(lib, seq)
        cells["first"].append(measured(k))
        cells["second"].append(measured(k))
        cells["copies"].append(measured(func(lib, seq)))
    print(f"\nlibrary of {plays} plays placed {n} times:{'ms':>8}{'peak MiB':>10}{'/ first':>9}")
    first = min(t for t, _ in cells["first"])
    for name, title in (("first", "first compile"), ("second", "second compile"), ("copies", "copies' kernel")):
        t = min(t for t, _ in cells[name])
        peak = min(m for _, m in cells[name]) / 2**20
        print(f"  {title:<38}{t * 1e3:>8.1f}{peak:>10.1f}{t / first:>9.2f}")


def main():
    if "--library" in sys.argv:
        library()
        return
    if "--mix" in sys.argv:
        mix()
        return
    if "--wrapped" in sys.argv:
        wrapped_calls()
        return
    if "--targets" in sys.argv:
        targets()
        return
    if "--literals" in sys.argv:
        literals()
        return
    rounds = 3 if QUICK else 5
    print(f"{'front end (ms)':<34}{'python':>10}{'native':>10}{'ratio':>8}{'us/stmt':>10}{'own':>9}")
    for n in (1000, 10000):
        front_end(f"{n} statements", flat(n, seed=n), n, rounds if n < 10000 else 3)
    front_end("compile-time loop, 10000 items", unrolled(10000), 10000, 3)
    front_end("1000 declarations, 1000 calls", declared(1000), 2000, rounds)
    for depth in range(1, 9):
        front_end(f"while True nested to depth {depth}", nested(depth), 2 ** depth, rounds)
    reparse(flat(50, seed=50), 200 if QUICK else 1000)
    whole_road((1000, 2000) if QUICK else (1000, 2000, 4000, 8000))
    literals()


if __name__ == "__main__":
    main()
