// The listing of a compiled queue: `lookup` prints json.dumps(list of the
// commands' text forms, indent=4) through the interpreter's print.  The JSON
// text is written here directly, the same as the json module writes it, and the
// text of a record is made from its fields where it is still the record
// representation; a replaced json.dumps is called as it is.
#include "kw.hpp"

#include <zyv/lookup.hpp>

#include <string>

namespace kw {

using zyv::append;

namespace {

// The characters of one str as json.dumps writes them with ensure_ascii (its
// default), without the quotes.
void json_chars(std::string& out, PyObject* s) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(s) < 0) throw py::error_already_set();
#endif
    static const char hex[] = "0123456789abcdef";
    auto u4 = [&](unsigned v) {
        out += "\\u";
        for (int sh = 12; sh >= 0; sh -= 4) out += hex[(v >> sh) & 15];
    };
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (ch >= 0x20 && ch < 0x7f) {
                    out += static_cast<char>(ch);
                } else if (ch >= 0x10000) {
                    Py_UCS4 v = ch - 0x10000;
                    u4(0xd800 | ((v >> 10) & 0x3ff));
                    u4(0xdc00 | (v & 0x3ff));
                } else {
                    u4(ch);
                }
        }
    }
}

void json_string(std::string& out, PyObject* s) {
    out += '"';
    json_chars(out, s);
    out += '"';
}

// repr(value) for the values that records hold most (exact str without quotes
// or backslashes or non-printable characters, int, float, bool, None), written
// into JSON text directly; false for any other value.
bool plain_repr(std::string& out, PyObject* v) {
    if (PyUnicode_CheckExact(v)) {
        if (!PyUnicode_IS_ASCII(v)) return false;
        const char* p = reinterpret_cast<const char*>(PyUnicode_DATA(v));
        Py_ssize_t n = PyUnicode_GET_LENGTH(v);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (p[i] < 0x20 || p[i] > 0x7e || p[i] == '\'' || p[i] == '\\') return false;
        out += '\'';
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (p[i] == '"') out += '\\';
            out += p[i];
        }
        out += '\'';
        return true;
    }
    if (PyLong_CheckExact(v)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow || (x == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        out += std::to_string(x);
        return true;
    }
    if (PyFloat_CheckExact(v)) {
        char* text = PyOS_double_to_string(PyFloat_AS_DOUBLE(v), 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (!text) throw py::error_already_set();
        out += text;
        PyMem_Free(text);
        return true;
    }
    if (v == Py_None) return out += "None", true;
    if (v == Py_True) return out += "True", true;
    if (v == Py_False) return out += "False", true;
    return false;
}

// The JSON string of str(cmd) for a record of a registered class whose text
// form is still its record representation: the class's __qualname__, then every
// field as name=repr(value) in declaration order, in parentheses.  Written
// piece by piece (escaping is per character); false when the object path must
// make the text.
bool record_json(std::string& out, PyObject* cmd) {
    PyTypeObject* t = Py_TYPE(cmd);
    const RecordClass* rc = record_class(t);
    if (!rc || !rc->repr) return false;
    static PyObject* object_str = zyv::type_lookup(&PyBaseObject_Type, ZYV_NAME("__str__"));
    if (zyv::type_lookup(t, ZYV_NAME("__repr__")) != rc->repr || zyv::type_lookup(t, ZYV_NAME("__str__")) != object_str)
        return false;
    int rec = Py_ReprEnter(cmd);
    if (rec < 0) throw py::error_already_set();
    if (rec > 0) return false;
    struct Leave {
        PyObject* o;
        ~Leave() { Py_ReprLeave(o); }
    } leave{cmd};
    static PyObject* open_paren = PyUnicode_InternFromString("(");
    static PyObject* close_paren = PyUnicode_InternFromString(")");
    static PyObject* equals = PyUnicode_InternFromString("=");
    static PyObject* comma = PyUnicode_InternFromString(", ");
    size_t mark = out.size();
    out += '"';
    py::object qualname = zyv::getattr(reinterpret_cast<PyObject*>(t), ZYV_NAME("__qualname__"));
    if (!PyUnicode_Check(qualname.ptr())) {
        out.resize(mark);
        return false;
    }
    json_chars(out, qualname.ptr());
    json_chars(out, open_paren);
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(rc->fields); i < n; ++i) {
        PyObject* name = PyTuple_GET_ITEM(rc->fields, i);
        if (i) json_chars(out, comma);
        json_chars(out, name);
        json_chars(out, equals);
        py::object value = zyv::getattr(cmd, name);
        if (!plain_repr(out, value.ptr())) {
            py::object text = zyv::steal(PyObject_Repr(value.ptr()));
            json_chars(out, text.ptr());
        }
    }
    json_chars(out, close_paren);
    out += '"';
    return true;
}


}  // namespace

py::object queue_lookup(const Call& c) {
    zyv::bound(c, kQueueLookup);
    py::object json = zyv::steal(PyImport_ImportModule("json"));
    // The queue's own compile() runs in place, so that its refusals name lookup().
    PyObject* self = c.self();
    py::object list = zyv::finds_own_member(self, ZYV_NAME("compile"), refs().own_compile)
                          ? compile_queue(self, "lookup()")
                          : zyv::call_method(self, ZYV_NAME("compile"));
    py::object compiled = zyv::steal(PySequence_List(list.ptr()));
    Py_ssize_t n = PyList_GET_SIZE(compiled.ptr());
    py::object dumps = zyv::getattr(json.ptr(), ZYV_NAME("dumps"));
    py::object listing;
    if (dumps.ptr() != refs().json_dumps) {
        py::list texts;
        for (Py_ssize_t i = 0; i < n; ++i)
            append(texts.ptr(), zyv::steal(PyObject_Str(PyList_GET_ITEM(compiled.ptr(), i))).ptr());
        PyObject* indent = zyv::int_const<4>();
        PyObject* argv[] = {nullptr, texts.ptr(), indent};
        listing = zyv::vcall(dumps.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, ZYV_NAMES("indent"));
    } else {
        // json.dumps(texts, indent=4), the array written directly
        std::string out;
        if (n == 0) {
            out = "[]";
        } else {
            out = "[\n";
            for (Py_ssize_t i = 0; i < n; ++i) {
                out += "    ";
                PyObject* cmd = PyList_GET_ITEM(compiled.ptr(), i);
                if (!record_json(out, cmd)) json_string(out, zyv::steal(PyObject_Str(cmd)).ptr());
                out += i + 1 < n ? ",\n" : "\n";
            }
            out += "]";
        }
        listing = zyv::steal(PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
    }
    py::object print = zyv::builtin(ZYV_NAME("print"));
    zyv::call(print.ptr(), listing.ptr());
    return py::none();
}

}  // namespace kw
