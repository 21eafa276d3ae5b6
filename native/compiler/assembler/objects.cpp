// The instruction object: construction, the resolvers, packing, and the
// generic `_init` and `_raw` that every table row's class gets.  Everything is
// read through the instance at every call, so Python subclasses and patched
// attributes take part like the built-in classes.
#include "asm.hpp"

#include <cstring>

namespace zasm {
using zyv::borrow;
using zyv::steal;

namespace {

PyObject* interned(const char* s) { return PyUnicode_InternFromString(s); }

// "".join(parts)
py::object concat(std::initializer_list<PyObject*> parts) {
    py::tuple t(parts.size());
    size_t i = 0;
    for (PyObject* p : parts) {
        Py_INCREF(p);
        PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i++), p);
    }
    static PyObject* empty = interned("");
    return steal(PyUnicode_Join(empty, t.ptr()));
}
py::object str(const char* s) { return steal(PyUnicode_FromString(s)); }

// The pending exception, held while a message is built from the instance.
struct Pending {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    Pending() {
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (tb && value) PyException_SetTraceback(value, tb);
    }
    ~Pending() {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
    }
    // Raise `exc_type(message)` with the held exception as its context.
    [[noreturn]] void raise(PyObject* exc_type, PyObject* message) {
        py::object exc = steal(PyObject_CallOneArg(exc_type, message));
        if (value) {
            PyException_SetContext(exc.ptr(), value);  // steals
            value = nullptr;
        }
        PyErr_SetObject(exc_type, exc.ptr());
        throw py::error_already_set();
    }
};

PyObject* one_arg(const Call& c, PyObject* name, const char* fname) {
    std::string f(fname);
    PyObject* v = c.nargs > 1 ? c.args[1] : nullptr;
    for (Py_ssize_t i = 0; i < c.nkw(); ++i) {
        int eq = PyObject_RichCompareBool(c.kwname(i), name, Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (!eq)
            zyv::raise(PyExc_TypeError,
                       f + "() got an unexpected keyword argument '" + std::string(zyv::utf8(c.kwname(i))) + "'");
        if (v) zyv::raise(PyExc_TypeError, f + "() got multiple values for argument '" + std::string(zyv::utf8(name)) + "'");
        v = c.kwvalue(i);
    }
    if (c.nargs > 2)
        zyv::raise(PyExc_TypeError, f + "() takes 2 positional arguments but " + std::to_string(c.nargs) + " were given");
    if (!v)
        zyv::raise(PyExc_TypeError, f + "() missing 1 required positional argument: '" + std::string(zyv::utf8(name)) + "'");
    return v;
}

bool startswith(PyObject* s, const char* prefix) {
    static PyObject* sw = interned("startswith");
    if (PyUnicode_Check(s)) {
        py::object p = str(prefix);
        Py_ssize_t r = PyUnicode_Tailmatch(s, p.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    py::object p = str(prefix);
    py::object r = zyv::call_method(s, sw, p.ptr());
    int t = PyObject_IsTrue(r.ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

// int(text, base); base 10 is int(text).
PyObject* to_int(PyObject* text, int base) {
    if (PyUnicode_Check(text)) return PyLong_FromUnicodeObject(text, base);
    static PyObject* int_type = reinterpret_cast<PyObject*>(&PyLong_Type);
    if (base == 10) return PyObject_CallOneArg(int_type, text);
    py::object b = steal(PyLong_FromLong(base));
    PyObject* argv[] = {text, b.ptr()};
    return PyObject_Vectorcall(int_type, argv, 2, nullptr);
}

int prefix_base(PyObject* text) {
    if (startswith(text, "0b")) return 2;
    if (startswith(text, "0x")) return 16;
    if (startswith(text, "0o")) return 8;
    return 10;
}

// ------------------------------------------------------------------ resolvers
py::object get_reg_id(const Call& c) {
    PyObject* self = c.self();
    PyObject* tag = one_arg(c, ZYV_NAME("reg_tag"), "get_reg_id");
    py::object table = zyv::getattr(self, ZYV_NAME("reg_symbol"));
    int has = PySequence_Contains(table.ptr(), tag);
    if (has < 0) throw py::error_already_set();
    if (!has) {
        py::object t = zyv::text(tag);
        py::object msg = concat({message_prefix(self).ptr(), str(" \nreg ").ptr(), t.ptr(), str(" con`t be found").ptr()});
        raise_syntax(msg.ptr());
    }
    return steal(PyObject_GetItem(table.ptr(), tag));
}

[[noreturn]] void value_format_error(PyObject* self, PyObject* shown, const char* what) {
    Pending p;
    py::object t = zyv::text(shown);
    py::object msg = concat({message_prefix(self).ptr(), str(what).ptr(), t.ptr(), str(" con`t be format").ptr()});
    p.raise(st().syntax_error, msg.ptr());
}

py::object get_real_value(const Call& c) {
    PyObject* self = c.self();
    PyObject* tag = one_arg(c, ZYV_NAME("value_tag"), "get_real_value");
    int base = prefix_base(tag);
    if (base == 10 && startswith(tag, "!")) return zyv::call_method(self, ZYV_NAME("get_event_id"), tag);
    PyObject* r = to_int(tag, base);
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        value_format_error(self, tag, " \nreg ");
    }
    return steal(r);
}

py::object get_cache_addr(const Call& c) {
    PyObject* self = c.self();
    PyObject* tag = one_arg(c, ZYV_NAME("addr_tag"), "get_cache_addr");
    py::object shown = borrow(tag);
    try {
        if (startswith(tag, "&")) {
            py::object one = steal(PyLong_FromLong(1));
            py::object sl = steal(PySlice_New(one.ptr(), nullptr, nullptr));
            shown = steal(PyObject_GetItem(tag, sl.ptr()));
            return steal(to_int(shown.ptr(), prefix_base(shown.ptr())));
        }
    } catch (py::error_already_set& e) {
        e.restore();
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    }
    value_format_error(self, shown.ptr(), " \ncache addr ");
}

py::object get_event_id(const Call& c) {
    PyObject* self = c.self();
    PyObject* tag = one_arg(c, ZYV_NAME("event_syx"), "get_event_id");
    static PyObject* blank = interned(" ");
    static PyObject* empty = interned("");
    static PyObject* bar = interned("|");
    py::object squeezed, names;
    if (PyUnicode_Check(tag)) {
        squeezed = steal(PyUnicode_Replace(tag, blank, empty, -1));
        names = steal(PyUnicode_Split(squeezed.ptr(), bar, -1));
    } else {
        squeezed = zyv::call_method(tag, ZYV_NAME("replace"), blank, empty);
        names = zyv::call_method(squeezed.ptr(), ZYV_NAME("split"), bar);
    }
    py::object table = zyv::getattr(self, ZYV_NAME("event_symbol"));
    py::object mask = steal(PyLong_FromLong(0));
    py::object it = steal(PyObject_GetIter(names.ptr()));
    while (PyObject* raw_name = PyIter_Next(it.ptr())) {
        py::object name = steal(raw_name);
        bool ok = startswith(name.ptr(), "!");
        if (ok) {
            int has = PySequence_Contains(table.ptr(), name.ptr());
            if (has < 0) throw py::error_already_set();
            ok = has == 1;
        }
        if (!ok) {
            py::object t = zyv::text(name.ptr());
            py::object msg =
                concat({message_prefix(self).ptr(), str(" \nevent ").ptr(), t.ptr(), str(" con`t be found").ptr()});
            raise_syntax(msg.ptr());
        }
        py::object m = steal(PyObject_GetItem(table.ptr(), name.ptr()));
        mask = steal(PyNumber_Or(mask.ptr(), m.ptr()));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return mask;
}

// "$k" names the caller's instruction k: the entry of instruction k plus the
// number of header lines.  ".label" is looked up lower-cased.
py::object get_abi_addr(const Call& c) {
    PyObject* self = c.self();
    PyObject* tag = one_arg(c, ZYV_NAME("addr_tag"), "get_abi_addr");
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(self));
    try {
        if (startswith(tag, "$")) {
            py::object one = steal(PyLong_FromLong(1));
            py::object sl = steal(PySlice_New(one.ptr(), nullptr, nullptr));
            py::object digits = steal(PyObject_GetItem(tag, sl.ptr()));
            if (!PyUnicode_Check(digits.ptr())) throw std::invalid_argument("target");
            Py_ssize_t n;
            const char* d = PyUnicode_AsUTF8AndSize(digits.ptr(), &n);
            if (!d) throw py::error_already_set();
            std::string_view dv(d, static_cast<size_t>(n));
            bool canonical = !dv.empty() && (dv.size() == 1 || dv[0] != '0');
            for (char ch : dv) canonical = canonical && ch >= '0' && ch <= '9';
            if (!canonical) throw std::invalid_argument("target");
            py::object k = steal(PyLong_FromUnicodeObject(digits.ptr(), 10));
            py::object header = zyv::getattr(cls, ZYV_NAME("header_instructions"));
            Py_ssize_t nh = PyObject_Size(header.ptr());
            if (nh < 0) throw py::error_already_set();
            py::object nho = steal(PyLong_FromSsize_t(nh));
            py::object m = steal(PyNumber_Add(k.ptr(), nho.ptr()));
            py::object key = concat({str("$").ptr(), steal(PyObject_Str(m.ptr())).ptr()});
            py::object table = zyv::getattr(cls, ZYV_NAME("jump_symbol"));
            return steal(PyObject_GetItem(table.ptr(), key.ptr()));
        }
        if (startswith(tag, ".")) {
            py::object key = zyv::call_method(tag, ZYV_NAME("lower"));
            py::object table = zyv::getattr(cls, ZYV_NAME("jump_symbol"));
            return steal(PyObject_GetItem(table.ptr(), key.ptr()));
        }
        throw std::invalid_argument("target");
    } catch (py::error_already_set& e) {
        e.restore();
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    } catch (std::invalid_argument&) {
    }
    value_format_error(self, tag, " \nabi addr ");
}

// ------------------------------------------------------------------ construction
py::object operand_count_message(PyObject* self) {
    static PyObject* signature = nullptr;
    if (!signature) {
        py::object inspect = steal(PyImport_ImportModule("inspect"));
        signature = zyv::getattr(inspect.ptr(), ZYV_NAME("signature")).release().ptr();
    }
    py::object init = zyv::getattr(self, ZYV_NAME("_init"));
    py::object sig = zyv::call(signature, init.ptr());
    py::object params = zyv::getattr(sig.ptr(), ZYV_NAME("parameters"));
    py::object values = zyv::call_method(params.ptr(), ZYV_NAME("values"));
    py::list names;
    py::object it = steal(PyObject_GetIter(values.ptr()));
    while (PyObject* raw_p = PyIter_Next(it.ptr())) {
        py::object p = steal(raw_p);
        py::object form = steal(PyObject_Str(p.ptr()));
        if (startswith(form.ptr(), "*")) continue;
        py::object name = zyv::getattr(p.ptr(), ZYV_NAME("name"));
        names.append(concat({str("[").ptr(), zyv::text(name.ptr()).ptr(), str("]").ptr()}));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    static PyObject* sep = interned(", ");
    py::object usage = steal(PyUnicode_Join(sep, names.ptr()));
    py::object ln = zyv::getattr(self, ZYV_NAME("line_num"));
    py::object mn = zyv::getattr(self, ZYV_NAME("mnemonic"));
    py::object ops = zyv::getattr(self, ZYV_NAME("abi_param"));
    py::object joined = steal(PyUnicode_Join(sep, ops.ptr()));
    py::object mn_text = zyv::text(mn.ptr());
    py::object mn2 = zyv::getattr(self, ZYV_NAME("mnemonic"));
    return concat({str("in line ").ptr(), zyv::text(ln.ptr()).ptr(), str(": ").ptr(), mn_text.ptr(), str(" ").ptr(),
                   joined.ptr(), str(" \n").ptr(), zyv::text(mn2.ptr()).ptr(), str(" ").ptr(), usage.ptr()});
}

py::object base_init(const Call& c) {
    PyObject* self = c.self();
    State& S = st();
    py::object regs = steal(PyDict_Copy(S.reg_template));
    zyv::setattr(self, ZYV_NAME("reg_symbol"), regs.ptr());
    py::object events = steal(PyDict_Copy(S.event_template));
    zyv::setattr(self, ZYV_NAME("event_symbol"), events.ptr());
    py::object params = steal(PyTuple_New(c.nargs - 1));
    for (Py_ssize_t i = 1; i < c.nargs; ++i) {
        Py_INCREF(c.args[i]);
        PyTuple_SET_ITEM(params.ptr(), i - 1, c.args[i]);
    }
    zyv::setattr(self, ZYV_NAME("abi_param"), params.ptr());
    PyObject* ln = c.kwarg(ZYV_NAME("line_num"));
    py::object line = ln ? borrow(ln) : steal(PyLong_FromLong(-1));
    zyv::setattr(self, ZYV_NAME("line_num"), line.ptr());
    PyObject* r = PyObject_VectorcallMethod(ZYV_NAME("_init"), c.args, static_cast<size_t>(c.nargs), c.kwnames);
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        Pending p;
        py::object msg = operand_count_message(self);
        p.raise(S.syntax_error, msg.ptr());
    }
    Py_DECREF(r);
    return py::none();
}

// ------------------------------------------------------------------ packing
// "<" + bytes_fmt * abi_count, as the interpreter computes it.
py::object full_format(PyObject* fmt, PyObject* count) {
    py::object rep = steal(PyNumber_Multiply(fmt, count));
    py::object lt = str("<");
    return steal(PyNumber_Add(lt.ptr(), rep.ptr()));
}

py::object base_bytes(const Call& c) {
    PyObject* self = c.self();
    if (c.nargs != 1 || c.nkw()) zyv::raise(PyExc_TypeError, "__bytes__() takes 1 positional argument");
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
    if (!simple) full = full_format(fmt.ptr(), count.ptr());
    // step 2
    py::object raw = zyv::getattr(self, ZYV_NAME("raw"));
    // step 3
    if (simple && (PyList_CheckExact(raw.ptr()) || PyTuple_CheckExact(raw.ptr()))) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(raw.ptr());
        if (static_cast<long long>(letters.size()) * words == n) {
            size_t size = 0;
            for (char ch : letters) size += static_cast<size_t>(letter_size(ch));
            size *= static_cast<size_t>(words);
            py::object out = steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
            auto* p = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(out.ptr()));
            PyObject** items = PySequence_Fast_ITEMS(raw.ptr());
            bool ok = true;
            for (Py_ssize_t i = 0; ok && i < n; ++i) {
                char letter = letters[static_cast<size_t>(i) % letters.size()];
                PyObject* v = items[i];
                int overflow = 0;
                long long x = PyLong_CheckExact(v) ? PyLong_AsLongLongAndOverflow(v, &overflow) : 0;
                ok = PyLong_CheckExact(v) && !overflow && pack_value(letter, x, p);
                p += letter_size(letter);
            }
            if (ok) return out;
        }
    }
    if (!full) full = full_format(fmt.ptr(), count.ptr());
    py::object values = steal(PySequence_Tuple(raw.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(values.ptr());
    std::vector<PyObject*> argv(static_cast<size_t>(n) + 1);
    argv[0] = full.ptr();
    for (Py_ssize_t i = 0; i < n; ++i) argv[static_cast<size_t>(i) + 1] = PyTuple_GET_ITEM(values.ptr(), i);
    PyObject* r = PyObject_Vectorcall(st().struct_pack, argv.data(), argv.size(), nullptr);
    if (!r) {
        if (!PyErr_ExceptionMatches(st().struct_error)) throw py::error_already_set();
        Pending p;
        py::object err = steal(PyObject_Str(p.value));
        py::object msg = concat({message_prefix(self).ptr(), str(" ").ptr(), err.ptr()});
        p.raise(st().syntax_error, msg.ptr());
    }
    return steal(r);
}

py::object base_len(const Call& c) { return zyv::getattr(c.self(), ZYV_NAME("abi_count")); }
py::object base_iter(const Call& c) {
    py::object raw = zyv::getattr(c.self(), ZYV_NAME("raw"));
    return steal(PyObject_GetIter(raw.ptr()));
}
py::object raw_get(const Call& c) { return zyv::call_method(c.self(), ZYV_NAME("_raw")); }

// ------------------------------------------------------------------ generic _init
std::string missing_message(const InitSpec& sp, const std::vector<size_t>& missing) {
    std::string m = std::string(sp.owner) + "._init() missing " + std::to_string(missing.size()) +
                    " required positional argument" + (missing.size() > 1 ? "s" : "") + ": ";
    for (size_t i = 0; i < missing.size(); ++i) {
        if (i) m += missing.size() > 2 ? ", " : " ";
        if (i && i + 1 == missing.size()) m += "and ";
        m += "'" + std::string(sp.params[missing[i]]) + "'";
    }
    return m;
}

PyObject* init_entry(PyObject* data, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    try {
        const InitSpec& sp = init_specs()[static_cast<size_t>(PyLong_AsLong(data))];
        Call c{args, PyVectorcall_NARGS(nargsf), kwnames};
        if (c.nargs < 1) zyv::raise(PyExc_TypeError, std::string(sp.owner) + "._init() needs an instance");
        PyObject* self = c.self();
        const size_t np = sp.params.size();
        PyObject* vals[8] = {};
        for (size_t i = 0; i < np && static_cast<Py_ssize_t>(i) + 1 < c.nargs; ++i) vals[i] = args[i + 1];
        for (Py_ssize_t k = 0; k < c.nkw(); ++k) {
            for (size_t i = 0; i < np; ++i) {
                int eq = PyUnicode_CompareWithASCIIString(c.kwname(k), sp.params[i]) == 0;
                if (!eq) continue;
                if (vals[i])
                    zyv::raise(PyExc_TypeError, std::string(sp.owner) + "._init() got multiple values for argument '" +
                                                    sp.params[i] + "'");
                vals[i] = c.kwvalue(k);
            }
        }
        std::vector<size_t> missing;
        for (size_t i = 0; i < np; ++i)
            if (!vals[i]) missing.push_back(i);
        if (!missing.empty()) zyv::raise(PyExc_TypeError, missing_message(sp, missing));
        if (sp.mode == InitSpec::Refuse) zyv::raise(PyExc_RuntimeError, "No active exception to reraise");
        if (sp.mode == InitSpec::Section) {
            if (c.nargs < 2) zyv::raise(PyExc_IndexError, "tuple index out of range");
            zyv::setattr(self, ZYV_NAME("flag"), args[1]);
            py::object idx = steal(PyLong_FromLong(-1));
            zyv::setattr(self, ZYV_NAME("idx"), idx.ptr());
            Py_RETURN_NONE;
        }
        for (size_t j = 0; j < np; ++j) {
            size_t i = sp.order.empty() ? j : static_cast<size_t>(sp.order[j]);
            py::object name = steal(PyUnicode_InternFromString(sp.attrs[i]));
            if (sp.upper[i]) {
                py::object up = zyv::call_method(vals[i], ZYV_NAME("upper"));
                zyv::setattr(self, name.ptr(), up.ptr());
            } else {
                zyv::setattr(self, name.ptr(), vals[i]);
            }
        }
        for (const auto& [attr, textv] : sp.fixed) {
            py::object name = steal(PyUnicode_InternFromString(attr));
            py::object t = str(textv);
            zyv::setattr(self, name.ptr(), t.ptr());
        }
        Py_RETURN_NONE;
    } catch (...) {
        zyv::set_error_from_current_exception();
        return nullptr;
    }
}

// ------------------------------------------------------------------ generic _raw
PyObject* read_attr_src(PyObject* self, int src) {
    PyObject* name = src == SRC_OP_ID ? ZYV_NAME("op_id") : src == SRC_OP_CODE ? ZYV_NAME("op_code") : ZYV_NAME("loop_reg");
    return zyv::check(PyObject_GetAttr(self, name));
}

py::object term_py(const Term& t, PyObject* v) {
    py::object x = borrow(v);
    if (t.has_pre) x = steal(PyNumber_And(x.ptr(), steal(PyLong_FromUnsignedLongLong(t.pre)).ptr()));
    if (t.shift > 0) x = steal(PyNumber_Lshift(x.ptr(), steal(PyLong_FromLong(t.shift)).ptr()));
    if (t.shift < 0) x = steal(PyNumber_Rshift(x.ptr(), steal(PyLong_FromLong(-t.shift)).ptr()));
    if (t.has_post) x = steal(PyNumber_And(x.ptr(), steal(PyLong_FromUnsignedLongLong(t.post)).ptr()));
    return x;
}

py::object field_py(const Field& f, PyObject* const* ops, PyObject* const* attrs) {
    if (f.terms.empty()) return steal(PyLong_FromLongLong(f.k));
    py::object acc;
    if (f.k != 0) acc = steal(PyLong_FromLongLong(f.k));
    for (const Term& t : f.terms) {
        py::object v = term_py(t, t.src < SRC_OP_ID ? ops[t.src] : attrs[t.src - SRC_OP_ID]);
        acc = acc ? steal(PyNumber_Add(acc.ptr(), v.ptr())) : v;
    }
    return acc;
}

bool small_int(PyObject* v, i128& out) {
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow) return false;
    out = x;
    return true;
}

PyObject* raw_entry(PyObject* data, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    try {
        const size_t idx = static_cast<size_t>(PyLong_AsLong(data));
        const RawSpec& sp = raw_specs()[idx];
        Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        if (nargs != 1 || (kwnames && PyTuple_GET_SIZE(kwnames)))
            zyv::raise(PyExc_TypeError, std::string(sp.owner) + "._raw() takes 1 positional argument but " +
                                            std::to_string(nargs) + " were given");
        PyObject* self = args[0];
        if (sp.extend) {
            PyObject* owner = st().raw_owner[idx];
            py::object first = zyv::call_next(owner, self, ZYV_NAME("_raw"), nullptr, 0, nullptr);
            py::object fmt = zyv::getattr(self, ZYV_NAME("bytes_fmt"));
            py::object count = zyv::getattr(self, ZYV_NAME("abi_count"));
            Py_ssize_t width = PyObject_Size(fmt.ptr());
            if (width < 0) throw py::error_already_set();
            py::object zero = steal(Py_BuildValue("[i]", 0));
            py::object w = steal(PyLong_FromSsize_t(width));
            py::object zeros = steal(PyNumber_Multiply(zero.ptr(), w.ptr()));
            py::object one = steal(PyLong_FromLong(1));
            py::object rest = steal(PyNumber_Subtract(count.ptr(), one.ptr()));
            zeros = steal(PyNumber_Multiply(zeros.ptr(), rest.ptr()));
            return zyv::check(PyNumber_Add(first.ptr(), zeros.ptr()));
        }
        const size_t nops = sp.ops.size();
        py::object vals[8];
        for (size_t k = 0; k < nops; ++k) {
            py::object name = steal(PyUnicode_InternFromString(sp.ops[k].attr));
            py::object text = zyv::getattr(self, name.ptr());
            vals[k] = zyv::call_method(self, resolver_pyname(sp.ops[k].kind), text.ptr());
        }
        bool need[3] = {false, false, false};
        for (const Field& f : sp.fields)
            for (const Term& t : f.terms)
                if (t.src >= SRC_OP_ID) need[t.src - SRC_OP_ID] = true;
        py::object attrs[3];
        for (int a = 0; a < 3; ++a)
            if (need[a]) attrs[a] = steal(read_attr_src(self, SRC_OP_ID + a));
        // small exact ints: 128-bit arithmetic; anything else: the interpreter's
        i128 iv[8] = {}, ia[3] = {};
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
            PyObject* pa[3] = {};
            for (size_t k = 0; k < nops; ++k) pv[k] = vals[k].ptr();
            for (int a = 0; a < 3; ++a) pa[a] = attrs[a].ptr();
            for (Py_ssize_t i = 0; i < nf; ++i)
                PyList_SET_ITEM(out.ptr(), i, field_py(sp.fields[static_cast<size_t>(i)], pv, pa).release().ptr());
        }
        return out.release().ptr();
    } catch (...) {
        zyv::set_error_from_current_exception();
        return nullptr;
    }
}

// A fast-call function carrying its table index; bound like a Python function.
py::object indexed_method(const char* name, zyv::FastFn fn, int index, const std::string& signature) {
    auto* doc = new std::string(std::string(name) + signature + "\n--\n\n");
    auto* def = new PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(fn)),
                                METH_FASTCALL | METH_KEYWORDS, doc->c_str()};
    py::object data = steal(PyLong_FromLong(index));
    py::object f = steal(PyCFunction_NewEx(def, data.ptr(), st().module_name));
    return steal(PyInstanceMethod_New(f.ptr()));
}

}  // namespace

PyObject* py_from_i128(i128 v) {
    if (v >= INT64_MIN && v <= INT64_MAX) return PyLong_FromLongLong(static_cast<long long>(v));
    py::object hi = steal(PyLong_FromLongLong(static_cast<long long>(v >> 64)));
    py::object lo = steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(static_cast<u128>(v))));
    py::object s = steal(PyLong_FromLong(64));
    py::object h = steal(PyNumber_Lshift(hi.ptr(), s.ptr()));
    return PyNumber_Add(h.ptr(), lo.ptr());
}

py::object message_prefix(PyObject* self) {
    py::object ln = zyv::getattr(self, ZYV_NAME("line_num"));
    py::object mn = zyv::getattr(self, ZYV_NAME("mnemonic"));
    py::object params = zyv::getattr(self, ZYV_NAME("abi_param"));
    static PyObject* sep = interned(", ");
    py::object joined = steal(PyUnicode_Join(sep, params.ptr()));
    return concat({str("in line ").ptr(), zyv::text(ln.ptr()).ptr(), str(": ").ptr(), zyv::text(mn.ptr()).ptr(),
                   str(" ").ptr(), joined.ptr()});
}

[[noreturn]] void raise_syntax(PyObject* message) {
    PyErr_SetObject(st().syntax_error, message);
    throw py::error_already_set();
}
[[noreturn]] void raise_syntax(const std::string& message) {
    py::object m = steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    raise_syntax(m.ptr());
}

py::object make_init_function(int spec) {
    const InitSpec& sp = init_specs()[static_cast<size_t>(spec)];
    std::string sig = "(self";
    for (const char* p : sp.params) sig += std::string(", ") + p;
    sig += ", *args, **kwargs)";
    return indexed_method("_init", init_entry, spec, sig);
}
py::object make_raw_function(int spec) { return indexed_method("_raw", raw_entry, spec, "(self)"); }

void add_base_methods(py::dict& ns) {
    using zyv::entry;
    ns["__init__"] = zyv::method("__init__", entry<base_init>, "__init__(self, *args, **kwargs)\n--\n\n");
    ns["_init"] = make_init_function(0);
    ns["__iter__"] = zyv::method("__iter__", entry<base_iter>, "__iter__(self)\n--\n\n");
    ns["__bytes__"] = zyv::method("__bytes__", entry<base_bytes>, "__bytes__(self)\n--\n\n");
    ns["__len__"] = zyv::method("__len__", entry<base_len>, "__len__(self)\n--\n\n");
    ns["get_reg_id"] = zyv::method("get_reg_id", entry<get_reg_id>, "get_reg_id(self, reg_tag)\n--\n\n");
    ns["get_real_value"] =
        zyv::method("get_real_value", entry<get_real_value>, "get_real_value(self, value_tag)\n--\n\n");
    ns["get_cache_addr"] =
        zyv::method("get_cache_addr", entry<get_cache_addr>, "get_cache_addr(self, addr_tag)\n--\n\n");
    ns["get_abi_addr"] = zyv::method("get_abi_addr", entry<get_abi_addr>, "get_abi_addr(self, addr_tag)\n--\n\n");
    ns["get_event_id"] = zyv::method("get_event_id", entry<get_event_id>, "get_event_id(self, event_syx)\n--\n\n");
    ns["raw"] = zyv::property("raw", entry<raw_get>, nullptr, "The field values of all words, computed anew.");
    ns["_raw"] = make_raw_function(0);
}

}  // namespace zasm
