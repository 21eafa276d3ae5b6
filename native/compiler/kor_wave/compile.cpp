// Compilation of a queue into its flat Q-command list, and its listing.
#include "kw.hpp"

#include <unordered_set>
#include <vector>

namespace kw {

namespace {

void append(PyObject* list, PyObject* item) {
    if (PyList_Append(list, item) < 0) throw py::error_already_set();
}

void extend(PyObject* list, PyObject* items) {
    if (PyList_CheckExact(items) || PyTuple_CheckExact(items)) {
        py::object fast = zyv::steal(PySequence_Fast(items, "extend"));
        Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
        PyObject** v = PySequence_Fast_ITEMS(fast.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) append(list, v[i]);
    } else {
        method(list, ZYV_NAME("extend"), items);
    }
}

// The definition records of a frame or envelope table, in ascending key order.
void append_definitions(PyObject* out, PyObject* table) {
    py::object keys = zyv::steal(PySequence_List(table));
    if (PyList_Sort(keys.ptr()) < 0) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
        py::object wave = zyv::steal(PyObject_GetItem(table, PyList_GET_ITEM(keys.ptr(), i)));
        append(out, method(wave.ptr(), ZYV_NAME("format")).ptr());
    }
}

PyObject* last_item(PyObject* list) {
    Py_ssize_t n = PyList_GET_SIZE(list);
    if (n == 0) zyv::raise(PyExc_IndexError, "list index out of range");
    return PyList_GET_ITEM(list, n - 1);
}

// Placeholders hand the jumps aimed at them on to the command that follows
// them, in list order; then they are dropped.  Handling placeholder k maps a
// target equal to its tag f_k to the tag t_k of its successor, so the final
// target of any value v is R_0(v), where R_k(v) = R_k+1(t_k) if v == f_k else
// R_k+1(v).  Built backwards into one dict, that is one pass over the list.
py::list resolve_placeholders(PyObject* work) {
    PyObject* placeholder_cls = KW_G("QInsPlaceholder");
    Py_ssize_t n = PyList_GET_SIZE(work);
    py::list result;
    std::vector<Py_ssize_t> marks;
    std::vector<PyObject*> aimed;  // the elements with a target (borrowed from `work`)
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* el = PyList_GET_ITEM(work, i);
        if (isinstance(el, placeholder_cls)) {
            marks.push_back(i);
        } else {
            append(result.ptr(), el);
            if (lookup_attr(el, ZYV_NAME("target"))) aimed.push_back(el);
        }
    }
    if (marks.empty()) return result;

    std::vector<std::pair<py::object, py::object>> steps;  // (f_k, t_k) in list order
    steps.reserve(marks.size());
    for (Py_ssize_t i : marks) {
        py::object from = attr(PyList_GET_ITEM(work, i), ZYV_NAME("tag"));
        if (i + 1 >= n) zyv::raise(PyExc_IndexError, "list index out of range");
        py::object to = attr(PyList_GET_ITEM(work, i + 1), ZYV_NAME("tag"));
        steps.emplace_back(std::move(from), std::move(to));
    }
    bool hashable = true;
    for (auto& s : steps) {
        if (PyObject_Hash(s.first.ptr()) == -1 || PyObject_Hash(s.second.ptr()) == -1) {
            PyErr_Clear();
            hashable = false;
            break;
        }
    }
    py::dict final_target;
    if (hashable) {
        for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
            PyObject* next = PyDict_GetItemWithError(final_target.ptr(), it->second.ptr());
            if (!next && PyErr_Occurred()) throw py::error_already_set();
            if (PyDict_SetItem(final_target.ptr(), it->first.ptr(), next ? next : it->second.ptr()) < 0)
                throw py::error_already_set();
        }
    }
    std::unordered_set<PyObject*> done;  // an object listed twice is retargeted once
    for (PyObject* el : aimed) {
        if (!done.insert(el).second) continue;
        py::object target = lookup_attr(el, ZYV_NAME("target"));
        if (!target) continue;
        if (hashable) {
            PyObject* to = PyDict_GetItemWithError(final_target.ptr(), target.ptr());
            if (to) {
                set(el, ZYV_NAME("target"), to);
                continue;
            }
            if (!PyErr_Occurred()) continue;
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();  // an unhashable target: compare step by step
        }
        py::object value = target;
        bool moved = false;
        for (auto& s : steps) {
            int eq = PyObject_RichCompareBool(value.ptr(), s.first.ptr(), Py_EQ);
            if (eq < 0) throw py::error_already_set();
            if (eq) {
                value = s.second;
                moved = true;
            }
        }
        if (moved) set(el, ZYV_NAME("target"), value.ptr());
    }
    return result;
}

py::object queue_compile_items(const Call& c) {
    static const Params<0> p{"InstructionQ._compile", true, 0, {}};
    std::array<PyObject*, 0> a;
    bind(c, p, a);
    return flatten_items(c.self());
}

py::object queue_compile(const Call& c) {
    static const Params<0> p{"InstructionQ.compile", true, 0, {}};
    std::array<PyObject*, 0> a;
    bind(c, p, a);
    PyObject* self = c.self();
    py::list work;
    append_definitions(work.ptr(), attr(self, ZYV_NAME("f_set")).ptr());
    append_definitions(work.ptr(), attr(self, ZYV_NAME("e_set")).ptr());
    extend(work.ptr(), method(self, ZYV_NAME("_compile")).ptr());
    PyObject* last = last_item(work.ptr());
    if (!isinstance(last, KW_G("QInsWait")) && !isinstance(last, KW_G("QInsEnd")))
        append(work.ptr(), method(self, ZYV_NAME("wait")).ptr());
    if (!isinstance(last_item(work.ptr()), KW_G("QInsEnd"))) append(work.ptr(), method(self, ZYV_NAME("end")).ptr());
    return resolve_placeholders(work.ptr());
}

// ---------------------------------------------------------------- listing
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

// The JSON string of str(cmd) for a record of a registered class whose text
// form is still its record representation: the class's __qualname__, then every
// field as name=repr(value) in declaration order, in parentheses.  Written
// piece by piece (escaping is per character); false when the object path must
// make the text.
bool record_json(std::string& out, PyObject* cmd) {
    PyTypeObject* t = Py_TYPE(cmd);
    const RecordClass* rc = record_class(t);
    if (!rc || !rc->repr) return false;
    static PyObject* object_str = PyDict_GetItemString(PyBaseObject_Type.tp_dict, "__str__");
    if (_PyType_Lookup(t, ZYV_NAME("__repr__")) != rc->repr || _PyType_Lookup(t, ZYV_NAME("__str__")) != object_str)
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
    py::object qualname = attr(reinterpret_cast<PyObject*>(t), ZYV_NAME("__qualname__"));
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
        py::object value = attr(cmd, name);
        py::object text = zyv::steal(PyObject_Repr(value.ptr()));
        json_chars(out, text.ptr());
    }
    json_chars(out, close_paren);
    out += '"';
    return true;
}

struct JsonHandles {
    PyObject* dumps;  // json.dumps as the module had it at import
};

JsonHandles& json_handles() {
    static JsonHandles h{py::object(py::module_::import("json").attr("dumps")).release().ptr()};
    return h;
}

py::object queue_lookup(const Call& c) {
    static const Params<0> p{"InstructionQ.lookup", true, 0, {}};
    std::array<PyObject*, 0> a;
    bind(c, p, a);
    py::object json = zyv::steal(PyImport_ImportModule("json"));
    py::object compiled = zyv::steal(PySequence_List(method(c.self(), ZYV_NAME("compile")).ptr()));
    Py_ssize_t n = PyList_GET_SIZE(compiled.ptr());
    py::object dumps = attr(json.ptr(), ZYV_NAME("dumps"));
    py::object listing;
    if (dumps.ptr() != json_handles().dumps) {
        py::list texts;
        for (Py_ssize_t i = 0; i < n; ++i)
            append(texts.ptr(), zyv::steal(PyObject_Str(PyList_GET_ITEM(compiled.ptr(), i))).ptr());
        static PyObject* indent = PyLong_FromLong(4);
        PyObject* argv[] = {nullptr, texts.ptr(), indent};
        listing = zyv::vcall(dumps.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, KW_NAMES("indent"));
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
    PyObject* print = PyDict_GetItemWithError(PyEval_GetBuiltins(), ZYV_NAME("print"));
    if (!print) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'print' is not defined");
        throw py::error_already_set();
    }
    zyv::call(print, listing.ptr());
    return py::none();
}

}  // namespace

py::object flatten_items(PyObject* self) {
    PyObject* queue_cls = KW_G("InstructionQ");
    py::object items = attr(self, ZYV_NAME("i_set"));
    py::list out;
    py::object iter = zyv::steal(PyObject_GetIter(items.ptr()));
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        py::object item = zyv::steal(raw);
        if (isinstance(item.ptr(), queue_cls))
            extend(out.ptr(), method(item.ptr(), ZYV_NAME("_compile")).ptr());
        else
            append(out.ptr(), shallow_copy(item.ptr()).ptr());
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

void add_compile_methods(py::dict& ns) {
    json_handles();
    zyv::def_method(ns, "_compile", zyv::entry<queue_compile_items>);
    zyv::def_method(ns, "compile", zyv::entry<queue_compile>);
    zyv::def_method(ns, "lookup", zyv::entry<queue_lookup>);
}

}  // namespace kw
