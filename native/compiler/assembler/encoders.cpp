// The generic `_init` and `_raw` of the instruction table: one C++ body each,
// bound to a row of the table through the function's row data (a capsule of
// the row).  Field arithmetic runs on 128-bit integers when every operand is a
// machine-size int, and on the interpreter's integers otherwise.
#include "pyutil.hpp"
#include "fields.hpp"

namespace zasm {
namespace {

// ------------------------------------------------------------------ generic _init
const ClassRow& row_of(PyObject* data) { return *static_cast<const ClassRow*>(PyCapsule_GetPointer(data, nullptr)); }

py::object init_body(PyObject* data, const Call& c) {
    const InitDef& sp = *row_of(data).init;
    // _init(self, <operands>, *args, **kwargs)
    const size_t np = sp.params.size();
    // vals receives one borrowed argument per parameter in the row's signature; extra positional
    // and keyword arguments are accepted by *args and **kwargs and otherwise ignored.
    PyObject* vals[8];
    zyv::bind(c, sp.signature, vals);
    PyObject* self = c.self();
    // Refuse rows raise RuntimeError with the same text that a bare raise gives outside an except
    // block.
    if (sp.mode == InitDef::Refuse) zyv::raise(PyExc_RuntimeError, "No active exception to reraise");
    if (sp.mode == InitDef::Section) {
        // Section mode reads the second positional argument as the flag and sets idx to -1; with
        // fewer than two positional arguments it raises the IndexError that tuple indexing would
        // raise.
        if (c.nargs < 2) zyv::raise(PyExc_IndexError, "tuple index out of range");
        zyv::setattr(self, ZYV_NAME("flag"), c.args[1]);
        py::object idx = steal(PyLong_FromLong(-1));
        zyv::setattr(self, ZYV_NAME("idx"), idx.ptr());
        return py::none();
    }
    for (size_t j = 0; j < np; ++j) {
        // order, when given, changes the sequence of stores, which decides the winner when two
        // parameters are stored under the same attribute.
        size_t i = sp.order.empty() ? j : static_cast<size_t>(sp.order[j]);
        PyObject* name = zyv::interned(sp.attr_names[i].c_str());
        if (sp.upper[i]) {
            py::object up = zyv::call_method(vals[i], ZYV_NAME("upper"));
            zyv::setattr(self, name, up.ptr());
        } else {
            zyv::setattr(self, name, vals[i]);
        }
    }
    // Fixed texts are stored after the parameters, so a fixed attribute overrides a parameter
    // stored under the same name.
    for (const auto& [attr, textv] : sp.fixed) {
        PyObject* name = zyv::interned(attr);
        py::object t = str(textv);
        zyv::setattr(self, name, t.ptr());
    }
    return py::none();
}

// ------------------------------------------------------------------ generic _raw
PyObject* read_attr_src(PyObject* self, int src) {
    // Sources 16, 17 and 18 name op_id, op_code and loop_reg; they are read from the instance, so
    // instance and subclass values count.
    PyObject* name = src == SRC_OP_ID ? ZYV_NAME("op_id") : src == SRC_OP_CODE ? ZYV_NAME("op_code") : ZYV_NAME("loop_reg");
    return zyv::check(PyObject_GetAttr(self, name));
}

// The steps run as pre mask, then shift, then post mask. With v = 0x1A5, pre = 0xFF, shift = -4
// and post = 0x3: 0x1A5 & 0xFF = 0xA5, then >> 4 = 0xA, then & 3 = 2. The Python right shift
// floors negative values.
py::object term_py(const Term& t, PyObject* v) {
    py::object x = borrow(v);
    if (t.has_pre) x = steal(PyNumber_And(x.ptr(), steal(PyLong_FromUnsignedLongLong(t.pre)).ptr()));
    if (t.shift > 0) x = steal(PyNumber_Lshift(x.ptr(), steal(PyLong_FromLong(t.shift)).ptr()));
    if (t.shift < 0) x = steal(PyNumber_Rshift(x.ptr(), steal(PyLong_FromLong(-t.shift)).ptr()));
    if (t.has_post) x = steal(PyNumber_And(x.ptr(), steal(PyLong_FromUnsignedLongLong(t.post)).ptr()));
    return x;
}

py::object field_py(const Field& f, PyObject* const* ops, PyObject* const* attrs) {
    // A field without terms is its constant. With terms and k == 0, the accumulator starts empty,
    // so a single term returns the term's own value without an added 0.
    if (f.terms.empty()) return steal(PyLong_FromLongLong(f.k));
    py::object acc;
    if (f.k != 0) acc = steal(PyLong_FromLongLong(f.k));
    for (const Term& t : f.terms) {
        py::object v = term_py(t, t.src < SRC_OP_ID ? ops[t.src] : attrs[t.src - SRC_OP_ID]);
        acc = acc ? steal(PyNumber_Add(acc.ptr(), v.ptr())) : v;
    }
    return acc;
}

// Only an exact int that fits in a long long qualifies; bool, int subclasses and larger values
// send the instruction to the interpreter's arithmetic.
bool small_int(PyObject* v, i128& out) {
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow) return false;
    out = x;
    return true;
}

py::object raw_body(PyObject* data, const Call& c) {
    const ClassRow& row = row_of(data);
    const RawDef& sp = *row.raw;
    zyv::no_args(c, sp.qualname.c_str());
    PyObject* self = c.self();
    if (sp.extend) {
        // The row's index is its offset in the table, which gives its class. call_next then runs
        // the next _raw after that class in the MRO, like super()._raw().
        PyObject* owner = refs().classes[static_cast<size_t>(&row - class_rows().data())];
        py::object first = zyv::call_next(owner, self, ZYV_NAME("_raw"), nullptr, 0, nullptr);
        py::object fmt = zyv::getattr(self, ZYV_NAME("bytes_fmt"));
        py::object count = zyv::getattr(self, ZYV_NAME("abi_count"));
        // The zero padding is [0] * len(bytes_fmt) * (abi_count - 1): a 3-letter format with
        // abi_count 3 appends 6 zeros after the first word's fields.
        Py_ssize_t width = PyObject_Size(fmt.ptr());
        if (width < 0) throw py::error_already_set();
        py::object zero = steal(Py_BuildValue("[i]", 0));
        py::object w = steal(PyLong_FromSsize_t(width));
        py::object zeros = steal(PyNumber_Multiply(zero.ptr(), w.ptr()));
        py::object one = steal(PyLong_FromLong(1));
        py::object rest = steal(PyNumber_Subtract(count.ptr(), one.ptr()));
        zeros = steal(PyNumber_Multiply(zeros.ptr(), rest.ptr()));
        return steal(PyNumber_Add(first.ptr(), zeros.ptr()));
    }
    const size_t nops = sp.ops.size();
    py::object vals[8];
    for (size_t k = 0; k < nops; ++k) {
        PyObject* name = zyv::interned(sp.ops[k].attr);
        py::object text = zyv::getattr(self, name);
        // Each operand text is resolved by the resolver method its kind names, called on the
        // instance, so a subclass override of a resolver is used.
        vals[k] = zyv::call_method(self, resolver_pyname(sp.ops[k].kind), text.ptr());
    }
    // Only attributes referenced by some term are read, so a class without op_id fails only if a
    // field uses it.
    bool need[3] = {false, false, false};
    for (const Field& f : sp.fields)
        for (const Term& t : f.terms)
            if (t.src >= SRC_OP_ID) need[t.src - SRC_OP_ID] = true;
    py::object attrs[3];
    for (int a = 0; a < 3; ++a)
        if (need[a]) attrs[a] = steal(read_attr_src(self, SRC_OP_ID + a));
    // small exact ints: 128-bit arithmetic; anything else: the interpreter's
    i128 iv[8] = {}, ia[3] = {};
    // A single value that does not fit makes every field of the instruction use Python integers;
    // otherwise every field is evaluated by eval_field on 128-bit values.
    bool small = true;
    for (size_t k = 0; k < nops && small; ++k) small = small_int(vals[k].ptr(), iv[k]);
    for (int a = 0; a < 3 && small; ++a)
        if (need[a]) small = small_int(attrs[a].ptr(), ia[a]);
    const Py_ssize_t nf = static_cast<Py_ssize_t>(sp.fields.size());
    py::object out = steal(PyList_New(nf));
    if (small) {
        for (Py_ssize_t i = 0; i < nf; ++i)
            PyList_SET_ITEM(out.ptr(), i, zyv::check(py_from_i128(eval_field(sp.fields[static_cast<size_t>(i)], iv, ia))));
    } else {
        PyObject* pv[8] = {};
        // Entries of pa for attributes that were not read stay null; no term refers to them.
        PyObject* pa[3] = {};
        for (size_t k = 0; k < nops; ++k) pv[k] = vals[k].ptr();
        for (int a = 0; a < 3; ++a) pa[a] = attrs[a].ptr();
        for (Py_ssize_t i = 0; i < nf; ++i)
            PyList_SET_ITEM(out.ptr(), i, field_py(sp.fields[static_cast<size_t>(i)], pv, pa).release().ptr());
    }
    return out;
}

// A capsule of a table row, held for the process (row data of its members).
PyObject* row_data(const void* row) {
    // The capsule points at the table row without copying it and has no destructor, so the row
    // must stay alive as long as the member does.
    return zyv::check(PyCapsule_New(const_cast<void*>(row), nullptr, nullptr));
}

}  // namespace

PyObject* py_from_i128(i128 v) {
    // Values outside int64 are rebuilt as (v >> 64) << 64 plus the unsigned low word. For example,
    // v = -2^64 - 1 gives hi = -2 and lo = 2^64 - 1, and -2·2^64 + 2^64 - 1 = -2^64 - 1.
    if (v >= INT64_MIN && v <= INT64_MAX) return PyLong_FromLongLong(static_cast<long long>(v));
    py::object hi = steal(PyLong_FromLongLong(static_cast<long long>(v >> 64)));
    py::object lo = steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(static_cast<u128>(v))));
    py::object s = steal(PyLong_FromLong(64));
    py::object h = steal(PyNumber_Lshift(hi.ptr(), s.ptr()));
    return PyNumber_Add(h.ptr(), lo.ptr());
}

zyv::Member init_member(const ClassRow& row) {
    return zyv::Member{"_init", zyv::Kind::method, zyv::data_entry<init_body>, row.init->signature,
                       "Stores the operand texts on the instance.", nullptr, row_data(&row)};
}
zyv::Member raw_member(const ClassRow& row) {
    // _raw takes only self; its qualname is the name raw_body passes to no_args when it refuses
    // arguments.
    return zyv::Member{"_raw", zyv::Kind::method, zyv::data_entry<raw_body>,
                       zyv::Signature{row.raw->qualname.c_str(), true, 0, nullptr, 0},
                       "The field values of the instruction's words, operands resolved through the instance.",
                       nullptr, row_data(&row)};
}

}  // namespace zasm
