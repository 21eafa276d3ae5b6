// The helpers every rule shares: names read from the module namespace,
// cached category tests, walking lists, exact-type checks and cycle arithmetic.
#include "rules.hpp"

#include <bit>
#include <deque>

namespace rules {

State& state() {
    static State s;
    return s;
}

namespace {

PyObject* name_key(Name name) {
    static const char* const texts[N_count] = {
        "PreIR", "UnfixIR", "FixIR", "OverlapIR", "FakeIR", "ReconstitutionIR", "LoadDDRIR",
        "IREnvelope", "IRWait", "IRWaitTrig", "IRNop", "IRDelay", "IRWaitDDR", "IRJumpImmNormal",
        "copy", "acq_olp_index", "order_process", "calculate_real_wait_time"};
    static PyObject* keys[N_count] = {};
    if (!keys[name]) keys[name] = PyUnicode_InternFromString(texts[name]);
    return keys[name];
}

}  // namespace

// ---------------------------------------------------------------- Ctx
PyObject* Ctx::get(Name name) {
    py::object& slot = names_[name];
    if (!slot) slot = zyv::global(state().globals, name_key(name));
    return slot.ptr();
}

Ctx::Entry& Ctx::entry(PyTypeObject* type) {
    if (type == last_type_) return *last_;
    auto [it, fresh] = cache_.try_emplace(type);
    Entry& e = it->second;
    if (fresh) {
        e.keep = zyv::borrow(reinterpret_cast<PyObject*>(type));
        static PyObject* object_class = _PyType_Lookup(&PyBaseObject_Type, ZYV_NAME("__class__"));
        e.cached = _PyType_Lookup(type, ZYV_NAME("__class__")) == object_class;
    }
    last_type_ = type;
    last_ = &e;
    return e;
}

bool Ctx::is(PyObject* obj, Kind kind) {
    Entry& e = entry(Py_TYPE(obj));
    if (e.cached && (e.known & kind)) return (e.value & kind) != 0;
    PyObject* cls = get(static_cast<Name>(std::countr_zero(static_cast<unsigned>(kind))));
    int r = PyObject_IsInstance(obj, cls);
    if (r < 0) throw py::error_already_set();
    e.known |= kind;
    if (r) e.value |= kind;
    return r != 0;
}

py::object Ctx::make(Name name) { return zyv::steal(PyObject_CallNoArgs(get(name))); }

py::object Ctx::copy(PyObject* obj) {
    PyObject* module = get(N_copy);
    py::object fn = attr(module, ZYV_NAME("copy"));
    if (fn.ptr() != state().copy_copy) return zyv::call(fn.ptr(), obj);
    // The steps of copy.copy, taken here for its two common cases: a list, and
    // an object whose class has a __copy__ and no entry in the copier table.
    if (PyList_CheckExact(obj)) return zyv::steal(PyList_GetSlice(obj, 0, PY_SSIZE_T_MAX));
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    py::object table = zyv::lookup_attr(module, ZYV_NAME("_copy_dispatch"));
    if (table && PyDict_CheckExact(table.ptr()) && !PyType_IsSubtype(Py_TYPE(obj), &PyType_Type)) {
        PyObject* own = PyDict_GetItemWithError(table.ptr(), cls);  // a type key: runs no Python code
        if (!own && PyErr_Occurred()) throw py::error_already_set();
        if (!own) {
            py::object copier = zyv::lookup_attr(cls, ZYV_NAME("__copy__"));
            if (copier && !copier.is_none()) return zyv::call(copier.ptr(), obj);
        }
    }
    return zyv::call(fn.ptr(), obj);
}

bool is_own_function(Ctx& ctx, Name name) {
    PyObject* fn = ctx.get(name);
    State& s = state();
    return (name == N_acq_olp_index && fn == s.acq_olp_index) || (name == N_order_process && fn == s.order_process) ||
           (name == N_calculate_real_wait_time && fn == s.calculate_real_wait_time);
}

// ---------------------------------------------------------------- objects
void extend(PyObject* list, PyObject* iterable) {
    if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
        // Items of a list or tuple: appended one by one (no Python code runs).
        py::object keep = zyv::borrow(iterable);
        Py_ssize_t n = PySequence_Fast_GET_SIZE(iterable);
        for (Py_ssize_t i = 0; i < n && i < PySequence_Fast_GET_SIZE(iterable); ++i)
            append(list, PySequence_Fast_GET_ITEM(iterable, i));
        return;
    }
    zyv::steal(PySequence_InPlaceConcat(list, iterable));
}

Walk::Walk(PyObject* iterable) {
    if (PyList_CheckExact(iterable)) {
        list_ = iterable;
        iter_ = zyv::borrow(iterable);  // holds the list
    } else {
        iter_ = zyv::steal(PyObject_GetIter(iterable));
    }
}

py::object Walk::next() {
    if (list_) {
        if (i_ >= PyList_GET_SIZE(list_)) return py::object();
        return zyv::borrow(PyList_GET_ITEM(list_, i_++));
    }
    PyObject* x = PyIter_Next(iter_.ptr());
    if (!x && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(x);
}

bool is_own_method(PyObject* obj, PyObject* name, PyObject* own) {
    PyTypeObject* t = Py_TYPE(obj);
    if (t->tp_getattro != PyObject_GenericGetAttr || _PyType_Lookup(t, name) != own) return false;
    PyObject** dictptr = _PyObject_GetDictPtr(obj);
    if (!dictptr || !*dictptr) return true;
    PyObject* shadow = PyDict_GetItemWithError(*dictptr, name);  // str key
    if (!shadow && PyErr_Occurred()) throw py::error_already_set();
    return !shadow;
}

// ---------------------------------------------------------------- Handed
namespace {
bool same_name(PyObject* a, PyObject* b) {
    if (a == b) return true;
    int r = PyUnicode_Compare(a, b);  // both str: runs no Python code
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r == 0;
}
[[noreturn]] void repeated_keyword(PyObject* callee_text, PyObject* name) {
    PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%U'", callee_text, name);
    throw py::error_already_set();
}
}  // namespace

PyObject* Handed::get(PyObject* name) const {
    for (Py_ssize_t i = 0, n = names ? PyTuple_GET_SIZE(names) : 0; i < n; ++i)
        if (same_name(PyTuple_GET_ITEM(names, i), name)) return values[i];
    if (extra_name && same_name(extra_name, name)) return extra_value;
    return nullptr;
}

Handed Handed::with(PyObject* name, PyObject* value, const char* callee) const {
    if (get(name)) repeated_keyword(zyv::steal(PyUnicode_FromString(callee)).ptr(), name);
    return {values, names, name, value};
}

py::object Handed::call(PyObject* self, PyObject* method, PyObject* arg, PyObject* name, PyObject* value) const {
    py::object bound = attr(self, method);
    if (get(name)) repeated_keyword(zyv::steal(_PyObject_FunctionStr(bound.ptr())).ptr(), name);
    Py_ssize_t n = names ? PyTuple_GET_SIZE(names) : 0;
    std::vector<PyObject*> argv{arg, value};
    py::object kwnames = zyv::steal(PyTuple_New(n + 1 + (extra_name ? 1 : 0)));
    PyTuple_SET_ITEM(kwnames.ptr(), 0, Py_NewRef(name));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyTuple_SET_ITEM(kwnames.ptr(), i + 1, Py_NewRef(PyTuple_GET_ITEM(names, i)));
        argv.push_back(values[i]);
    }
    if (extra_name) {
        PyTuple_SET_ITEM(kwnames.ptr(), n + 1, Py_NewRef(extra_name));
        argv.push_back(extra_value);
    }
    return zyv::vcall(bound.ptr(), argv.data(), 1, kwnames.ptr());
}

// ---------------------------------------------------------------- checks
void require_list(PyObject* value, const char* qualname, const char* param) {
    if (!PyList_CheckExact(value))
        zyv::raise(PyExc_TypeError, std::string(qualname) + "() argument '" + param + "' must be list, not " +
                                        zyv::type_name(value));
}
void require_int(PyObject* value, const char* qualname, const char* param) {
    if (!PyLong_CheckExact(value))
        zyv::raise(PyExc_TypeError, std::string(qualname) + "() argument '" + param + "' must be int, not " +
                                        zyv::type_name(value));
}
py::object checked_result(py::object result, const char* qualname) {
    if (!PyList_CheckExact(result.ptr()) && !result.is_none())
        zyv::raise(PyExc_TypeError, std::string(qualname) + "() must return list or None, not " +
                                        zyv::type_name(result.ptr()));
    return result;
}

// ---------------------------------------------------------------- numbers
py::object int_obj(long long v) { return zyv::steal(PyLong_FromLongLong(v)); }

py::object subtract(PyObject* a, PyObject* b) {
    long long x, y, r;
    if (small_int(a, x) && small_int(b, y) && !__builtin_sub_overflow(x, y, &r)) return int_obj(r);
    return zyv::steal(PyNumber_Subtract(a, b));
}

namespace {
bool compare(PyObject* v, long k, int op) {
    long long x;
    if (small_int(v, x)) {
        switch (op) {
            case Py_GT: return x > k;
            case Py_GE: return x >= k;
            default: return x == k;
        }
    }
    py::object ko = int_obj(k);
    int r = PyObject_RichCompareBool(v, ko.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
}  // namespace

bool greater(PyObject* v, long k) { return compare(v, k, Py_GT); }
bool greater_equal(PyObject* v, long k) { return compare(v, k, Py_GE); }
bool equals(PyObject* v, long k) { return compare(v, k, Py_EQ); }

Py_ssize_t count_of(PyObject* v) {
    py::object index = zyv::steal(PyNumber_Index(v));
    Py_ssize_t n = PyLong_AsSsize_t(index.ptr());
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

// ---------------------------------------------------------------- classes
void super_init(PyObject* self, PyObject* class_name) {
    py::object cls = zyv::global(state().globals, class_name);
    if (!PyType_Check(cls.ptr()))
        zyv::raise(PyExc_TypeError, "super() argument 1 must be a type, not " + zyv::type_name(cls.ptr()));
    if (!PyType_IsSubtype(Py_TYPE(self), reinterpret_cast<PyTypeObject*>(cls.ptr())))
        zyv::raise(PyExc_TypeError, "super(type, obj): obj must be an instance or subtype of type");
    zyv::call_next(cls.ptr(), self, ZYV_NAME("__init__"), nullptr, 0, nullptr);
}

const char* sig(const char* name, const char* params) {
    static std::deque<std::string> store;  // method tables point into these for the process's life
    store.push_back(std::string(name) + "(" + params + ")\n--\n\n");
    return store.back().c_str();
}

py::object function(const char* name, zyv::FastFn fn, const char* params) {
    auto* def = new PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(fn)),
                                METH_FASTCALL | METH_KEYWORDS, sig(name, params)};
    static PyObject* module_name = PyUnicode_InternFromString(kModule);
    return zyv::steal(PyCFunction_NewEx(def, nullptr, module_name));
}

PyObject* def(py::dict& ns, const char* name, zyv::FastFn fn, const char* params) {
    py::object m = zyv::as_method(function(name, fn, params));
    ns[name] = m;
    // Kept for the process: the pointer identifies our member even after a
    // user has replaced it on the class (no other object can take its place).
    return m.release().ptr();
}

}  // namespace rules
