// The instruction object: construction (with the operand-count message),
// packing into words, length and iteration.  Everything is read through the
// instance at every call, so Python subclasses and patched attributes take
// part like the built-in classes.
#include "pyutil.hpp"
#include "fields.hpp"

namespace zasm {
namespace {

// ------------------------------------------------------------------ construction
py::object operand_count_message(PyObject* self) {
    // `_init` is read as a bound method, so `self` is not among the signature's parameters.
    py::object init = zyv::getattr(self, ZYV_NAME("_init"));
    py::object sig = zyv::call(zyv::inspect_signature(), init.ptr());
    py::object params = zyv::getattr(sig.ptr(), ZYV_NAME("parameters"));
    py::object values = zyv::call_method(params.ptr(), ZYV_NAME("values"));
    py::list names;
    py::object it = steal(PyObject_GetIter(values.ptr()));
    while (PyObject* raw_p = PyIter_Next(it.ptr())) {
        py::object p = steal(raw_p);
        py::object form = steal(PyObject_Str(p.ptr()));
        // Parameters whose text begins with "*" (`*args`, `**kw`) are left out of the usage line.
        if (startswith(form.ptr(), ZYV_NAME("*"))) continue;
        py::object name = zyv::getattr(p.ptr(), ZYV_NAME("name"));
        // Each remaining parameter becomes "[name]". For MovAbi the usage is "[target], [src]".
        names.append(join({"[", zyv::text(name.ptr()), "]"}));
    }
    // `PyIter_Next` returns null both at the end and on error; this check tells the two apart.
    if (PyErr_Occurred()) throw py::error_already_set();
    PyObject* sep = ZYV_NAME(", ");
    py::object usage = steal(PyUnicode_Join(sep, names.ptr()));
    py::object ln = zyv::getattr(self, ZYV_NAME("line_num"));
    py::object mn = zyv::getattr(self, ZYV_NAME("mnemonic"));
    py::object ops = zyv::getattr(self, ZYV_NAME("abi_param"));
    py::object joined = steal(PyUnicode_Join(sep, ops.ptr()));
    py::object mn_text = zyv::text(mn.ptr());
    py::object mn2 = zyv::getattr(self, ZYV_NAME("mnemonic"));
    return join({"in line ", zyv::text(ln.ptr()), ": ", mn_text.ptr(), " ",
                   joined.ptr(), " \n", zyv::text(mn2.ptr()), " ", usage.ptr()});
}

}  // namespace

py::object base_init(const Call& c) {
    PyObject* self = c.self();
    // Each instance gets its own copies, so changing one instance's `reg_symbol` or `event_symbol`
    // leaves the templates and other instances untouched.
    py::object regs = steal(PyDict_Copy(refs().reg_template));
    zyv::setattr(self, ZYV_NAME("reg_symbol"), regs.ptr());
    py::object events = steal(PyDict_Copy(refs().event_template));
    zyv::setattr(self, ZYV_NAME("event_symbol"), events.ptr());
    // `args[0]` is `self`; the operand texts are `args[1:]`, stored as the tuple `abi_param`.
    py::object params = steal(PyTuple_New(c.nargs - 1));
    for (Py_ssize_t i = 1; i < c.nargs; ++i) {
        Py_INCREF(c.args[i]);
        PyTuple_SET_ITEM(params.ptr(), i - 1, c.args[i]);
    }
    zyv::setattr(self, ZYV_NAME("abi_param"), params.ptr());
    PyObject* ln = c.kwarg(ZYV_NAME("line_num"));
    // Without the keyword `line_num`, the instance's line number is -1.
    py::object line = ln ? borrow(ln) : steal(PyLong_FromLong(-1));
    zyv::setattr(self, ZYV_NAME("line_num"), line.ptr());
    // `_init` receives exactly the same arguments and keywords, `line_num` included.
    PyObject* r = PyObject_VectorcallMethod(ZYV_NAME("_init"), c.args, static_cast<size_t>(c.nargs), c.kwnames);
    if (!r) {
        // Any `TypeError` from `_init` is replaced by `AsmSyntaxError` carrying the usage message,
        // with the `TypeError` kept as context through `Handling`. This covers a wrong operand
        // count and a `TypeError` raised inside `_init`. Other exceptions propagate unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        Handling p;
        py::object msg = operand_count_message(self);
        p.raise(refs().syntax_error, msg.ptr());
    }
    Py_DECREF(r);
    return py::none();
}

namespace {
// ------------------------------------------------------------------ packing
// "<" + bytes_fmt * abi_count, as the interpreter computes it.
py::object full_format(PyObject* fmt, PyObject* count) {
    // Uses the number protocol, as the interpreter does: "iBBBB" with count 1 gives "<iBBBB", and
    // "IHBB" with count 2 gives "<IHBBIHBB".
    py::object rep = steal(PyNumber_Multiply(fmt, count));
    py::object lt = str("<");
    return steal(PyNumber_Add(lt.ptr(), rep.ptr()));
}

}  // namespace

py::object base_bytes(const Call& c) {
    zyv::no_args(c, "BaseAbi.__bytes__");
    PyObject* self = c.self();
    py::object fmt = zyv::getattr(self, ZYV_NAME("bytes_fmt"));
    py::object count = zyv::getattr(self, ZYV_NAME("abi_count"));
    // step 1: the format; the common case needs no Python string
    bool simple = PyUnicode_CheckExact(fmt.ptr()) && PyLong_CheckExact(count.ptr());
    std::string_view letters;
    long long words = 0;
    if (simple) {
        int overflow = 0;
        words = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
        letters = zyv::utf8(fmt.ptr());
        simple = !overflow && words >= 0 && words <= 4096 && !letters.empty() && letters.size() <= 64;
        for (char ch : letters) simple = simple && letter_size(ch) > 0;
    }
    py::object full;
    // For the slow path the format is built before `raw` is read, matching the left-to-right order
    // of `pack("<" + fmt * count, *raw)`. A failing format therefore raises before `_raw` runs.
    if (!simple) full = full_format(fmt.ptr(), count.ptr());
    // step 2
    py::object raw = zyv::getattr(self, ZYV_NAME("raw"));
    // step 3
    if (simple && (PyList_CheckExact(raw.ptr()) || PyTuple_CheckExact(raw.ptr()))) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(raw.ptr());
        // The values must be exactly one per letter per word. Each table row is laid out that way:
        // PthAbi has 2 words of "IHBB" and 8 fields.
        if (static_cast<long long>(letters.size()) * words == n) {
            size_t size = 0;
            // The buffer size is the sum of the letter sizes times the word count. With `struct`'s
            // standard sizes, "<iBBBB" is 8 bytes per word.
            for (char ch : letters) size += static_cast<size_t>(letter_size(ch));
            size *= static_cast<size_t>(words);
            py::object out = steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
            auto* p = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(out.ptr()));
            PyObject** items = PySequence_Fast_ITEMS(raw.ptr());
            bool ok = true;
            for (Py_ssize_t i = 0; ok && i < n; ++i) {
                // The letters repeat for each word: value `i` uses letter `i % len(fmt)`.
                char letter = letters[static_cast<size_t>(i) % letters.size()];
                PyObject* v = items[i];
                int overflow = 0;
                long long x = PyLong_CheckExact(v) ? PyLong_AsLongLongAndOverflow(v, &overflow) : 0;
                // A non-int value, an overflow, or a value `pack_value` rejects abandons the
                // buffer. `struct.pack` then produces the result or the error text.
                ok = PyLong_CheckExact(v) && !overflow && pack_value(letter, x, p);
                p += letter_size(letter);
            }
            // Only a fully packed buffer is returned.
            if (ok) return out;
        }
    }
    if (!full) full = full_format(fmt.ptr(), count.ptr());
    // Any iterable `raw` is accepted on the slow path.
    py::object values = steal(PySequence_Tuple(raw.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(values.ptr());
    std::vector<PyObject*> argv(static_cast<size_t>(n) + 1);
    argv[0] = full.ptr();
    for (Py_ssize_t i = 0; i < n; ++i) argv[static_cast<size_t>(i) + 1] = PyTuple_GET_ITEM(values.ptr(), i);
    PyObject* r = PyObject_Vectorcall(refs().struct_pack, argv.data(), argv.size(), nullptr);
    if (!r) {
        // Only `struct.error` becomes `AsmSyntaxError`, prefixed with the line, mnemonic and
        // operands; other errors pass through.
        if (!PyErr_ExceptionMatches(refs().struct_error)) throw py::error_already_set();
        Handling p;
        py::object err = steal(PyObject_Str(p.value()));
        py::object msg = join({message_prefix(self), " ", err.ptr()});
        p.raise(refs().syntax_error, msg.ptr());
    }
    return steal(r);
}

py::object base_len(const Call& c) {
    zyv::no_args(c, "BaseAbi.__len__");
    // Returns `abi_count` as it is; `len()` itself then requires an int.
    return zyv::getattr(c.self(), ZYV_NAME("abi_count"));
}
namespace {
// A generator over the values of `raw`, which is read when the iterator is
// requested.
py::object values_generator() {
    // The generator function is compiled from Python source on the first call and kept for the
    // life of the process.
    static PyObject* fn = nullptr;
    if (!fn) {
        py::dict g;
        g["__builtins__"] = py::handle(PyEval_GetBuiltins());
        // The function takes its `__module__` from this `__name__`.
        g["__name__"] = py::handle(refs().module_name);
        py::object r = steal(PyRun_String("def values(raw):\n    yield from raw\n", Py_file_input, g.ptr(), g.ptr()));
        fn = py::object(g["values"]).release().ptr();
    }
    // `raw` is read once, when `__iter__` is called; its values are yielded lazily by a real
    // generator.
    return borrow(fn);
}
}  // namespace
py::object base_iter(const Call& c) {
    zyv::no_args(c, "BaseAbi.__iter__");
    py::object raw = zyv::getattr(c.self(), ZYV_NAME("raw"));
    return zyv::call(values_generator().ptr(), raw.ptr());
}
// The property calls `self._raw()` at every read, with no caching, so a subclass's `_raw` takes
// effect.
py::object raw_get(const Call& c) { return zyv::call_method(c.self(), ZYV_NAME("_raw")); }

}  // namespace zasm
