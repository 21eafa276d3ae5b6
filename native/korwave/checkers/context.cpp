// Module-level names looked up when used, the isinstance memo, numbers with
// Python's arithmetic, and the error records.
#include "checkers.hpp"

#include <string>

namespace chk {

Module M;
PyObject* own_fn[F_FN_COUNT] = {};

namespace {
const char* const kKindNames[K_COUNT] = {
    "IRBase", "PreIR", "FixIR", "UnfixIR", "OverlapIR", "LoadDDRIR", "IREnvelope", "IRFrame", "IRFrameRst",
    "IRNop", "IRDelay", "IRWait", "IRWaitTrig", "IRPlayImm", "IRCapture"};
const char* const kFnNames[F_FN_COUNT] = {
    "count_nops", "ir_calculate_time", "append_error", "check_wait_time", "check_overlap_time", "check_limit",
    "drst_before_check", "two_capi_check", "check_envelope", "check_ply"};

PyObject* interned(const char* s) {
    PyObject* r = PyUnicode_InternFromString(s);
    if (!r) throw py::error_already_set();
    return r;
}
PyObject* kind_name(Kind k) {
    static PyObject* names[K_COUNT] = {};
    if (!names[k]) names[k] = interned(kKindNames[k]);
    return names[k];
}
}  // namespace

PyObject* fn_name(Fn f) {
    static PyObject* names[F_FN_COUNT] = {};
    if (!names[f]) names[f] = interned(kFnNames[f]);
    return names[f];
}

py::object global(PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(M.dict, name);
    if (!v && !PyErr_Occurred()) v = PyDict_GetItemWithError(M.builtins, name);
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        throw py::error_already_set();
    }
    return zyv::borrow(v);
}

py::object fn_now(Fn f, bool& own) {
    py::object fn = global(fn_name(f));
    own = fn.ptr() == own_fn[f];
    return fn;
}

py::object call_foreign(Ctx& ctx, PyObject* fn, PyObject* const* args, size_t nargs) {
    py::object r = zyv::vcall(fn, args, nargs);
    ctx.forget();
    return r;
}

// ------------------------------------------------------------------ Ctx
PyObject* Ctx::cls(Kind k) {
    if (!classes_[k]) {
        classes_[k] = global(kind_name(k));
        PyObject* meta = reinterpret_cast<PyObject*>(Py_TYPE(classes_[k].ptr()));
        if (meta == reinterpret_cast<PyObject*>(&PyType_Type) || meta == M.abc_meta) memo_ok_ |= 1u << k;
    }
    return classes_[k].ptr();
}

void Ctx::forget() {
    for (auto& c : classes_) c = py::object();
    memo_ok_ = 0;
    memo_.clear();
    last_ = 0;
}

bool Ctx::is(PyObject* obj, Kind k) {
    PyObject* c = cls(k);
    PyTypeObject* t = Py_TYPE(obj);
    if (reinterpret_cast<PyObject*>(t) == c) return true;
    uint32_t bit = 1u << k;
    Entry* e = nullptr;
    if (memo_ok_ & bit) {
        if (last_ < memo_.size() && memo_[last_].type == t) {
            e = &memo_[last_];
        } else {
            for (size_t i = 0; i < memo_.size(); ++i)
                if (memo_[i].type == t) {
                    e = &memo_[i];
                    last_ = i;
                    break;
                }
            // Only types whose instances cannot pretend to another class.
            if (!e && t->tp_getattro == PyObject_GenericGetAttr &&
                _PyType_Lookup(t, ZYV_NAME("__class__")) == M.class_descr && memo_.size() < 64) {
                memo_.push_back(Entry{t, zyv::borrow(reinterpret_cast<PyObject*>(t))});
                last_ = memo_.size() - 1;
                e = &memo_.back();
            }
        }
        if (e && (e->known & bit)) return e->value & bit;
    }
    size_t at = e ? static_cast<size_t>(e - memo_.data()) : 0;
    int r = PyObject_IsInstance(obj, c);
    if (r < 0) throw py::error_already_set();
    // isinstance may have run code (a metaclass hook) that reset the memo.
    if (e && at < memo_.size() && memo_[at].type == t && (memo_ok_ & bit)) {
        memo_[at].known |= bit;
        if (r) memo_[at].value |= bit;
    }
    return r != 0;
}

// ------------------------------------------------------------------ helpers
py::object item_at(PyObject* list, Py_ssize_t i) {
    Py_ssize_t n = PyList_GET_SIZE(list);
    if (i < 0) i += n;
    if (i < 0 || i >= n) zyv::raise(PyExc_IndexError, "list index out of range");
    return zyv::borrow(PyList_GET_ITEM(list, i));
}

void need_list(PyObject* value, const char* fn, const char* arg) {
    if (!PyList_CheckExact(value))
        zyv::raise(PyExc_TypeError, std::string(fn) + "() argument '" + arg + "' must be list, not " +
                                        zyv::type_name(value));
}
void need_int(PyObject* value, const char* fn, const char* arg) {
    if (!PyLong_CheckExact(value))
        zyv::raise(PyExc_TypeError, std::string(fn) + "() argument '" + arg + "' must be int, not " +
                                        zyv::type_name(value));
}

py::object py_index(Py_ssize_t i) { return zyv::steal(PyLong_FromSsize_t(i)); }

void unpack2(PyObject* value, py::object& a, py::object& b) {
    if (PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) == 2) {
        a = zyv::borrow(PyTuple_GET_ITEM(value, 0));
        b = zyv::borrow(PyTuple_GET_ITEM(value, 1));
        return;
    }
    py::object it = zyv::steal(PyObject_GetIter(value));
    if (!it) throw py::error_already_set();
    py::object got[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* x = PyIter_Next(it.ptr());
        if (!x) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
        got[i] = py::reinterpret_steal<py::object>(x);
    }
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        zyv::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    a = std::move(got[0]);
    b = std::move(got[1]);
}

// ------------------------------------------------------------------ Num
Num Num::of(PyObject* x) {
    if (PyLong_CheckExact(x)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(x, &overflow);
        if (!overflow) {
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            return Num{v, {}};
        }
    }
    return Num{0, zyv::borrow(x)};
}
py::object Num::obj() const { return o ? o : zyv::steal(PyLong_FromLongLong(v)); }

Num add(const Num& a, const Num& b) {
    long long r;
    if (!a.o && !b.o && !__builtin_add_overflow(a.v, b.v, &r)) return Num::small(r);
    return Num::of(zyv::steal(PyNumber_Add(a.obj().ptr(), b.obj().ptr())).ptr());
}
Num sub(const Num& a, const Num& b) {
    long long r;
    if (!a.o && !b.o && !__builtin_sub_overflow(a.v, b.v, &r)) return Num::small(r);
    return Num::of(zyv::steal(PyNumber_Subtract(a.obj().ptr(), b.obj().ptr())).ptr());
}
bool greater(const Num& a, const Num& b) {
    if (!a.o && !b.o) return a.v > b.v;
    int r = PyObject_RichCompareBool(a.obj().ptr(), b.obj().ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// ------------------------------------------------------------------ records
void append_record(Py_ssize_t index, PyObject* list, PyObject* error, PyObject* msg, PyObject* cls,
                   PyObject* code) {
    Py_ssize_t n = PyList_GET_SIZE(list);
    if (index >= n) return;
    py::object prev = index > 0 ? item_at(list, index - 1) : py::none();
    py::object item = item_at(list, index);
    py::object next = index < n - 1 ? item_at(list, index + 1) : py::none();
    PyObject* record = PyList_New(6);
    if (!record) throw py::error_already_set();
    PyObject* items[6] = {msg, prev.ptr(), item.ptr(), next.ptr(), cls, code};
    for (Py_ssize_t i = 0; i < 6; ++i) PyList_SET_ITEM(record, i, Py_NewRef(items[i]));
    int r = PyList_Append(error, record);
    Py_DECREF(record);
    if (r < 0) throw py::error_already_set();
}

}  // namespace chk
