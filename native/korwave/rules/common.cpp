// The helpers every rule shares: names read from the module namespace,
// cached category tests, walking lists, exact-type checks and cycle arithmetic.
#include "rules.hpp"

namespace rules {

// The one Refs of the process, built on the first call and shared by every rule after it.
Refs& refs() {
    static Refs r;
    return r;
}

// One interned key per entry of RULES_NAMES, in the order the macro lists them, so a Name value
// indexes its own key; the array is built once, on the first call.
PyObject* const* name_keys() {
    static PyObject* const keys[N_count] = {
#define RULES_NAME_KEY(n) ZYV_NAME(#n),
        RULES_NAMES(RULES_NAME_KEY)
#undef RULES_NAME_KEY
    };
    return keys;
}

// True only for the three names checked here, and only where the value ctx holds for the name
// passes refs()'s test for that same name; any other name gives false.
bool is_own_function(Ctx& ctx, Name name) {
    PyObject* fn = ctx.get(name);
    Refs& s = refs();
    return (name == N_acq_olp_index && s.acq_olp_index.is(fn)) || (name == N_order_process && s.order_process.is(fn)) ||
           (name == N_calculate_real_wait_time && s.calculate_real_wait_time.is(fn));
}

// ---------------------------------------------------------------- checks
py::object checked_result(py::object result, const char* qualname) {
    // An exact list or None passes; a list subclass is refused with TypeError.
    if (!PyList_CheckExact(result.ptr()) && !result.is_none())
        zyv::raise(PyExc_TypeError, std::string(qualname) + "() must return list or None, not " +
                                        zyv::type_name(result.ptr()));
    return result;
}

// ---------------------------------------------------------------- numbers
py::object int_obj(long long v) { return zyv::steal(PyLong_FromLongLong(v)); }

py::object subtract(PyObject* a, PyObject* b) {
    long long x, y, r;
    // Plain C subtraction only where both operands convert through exact_long_long and the
    // difference fits, e.g. 7 - 3 gives 4; an overflowing pair falls through to Python's
    // subtraction, which yields the exact int.
    if (exact_long_long(a, x) && exact_long_long(b, y) && !__builtin_sub_overflow(x, y, &r)) return int_obj(r);
    return zyv::steal(PyNumber_Subtract(a, b));
}

namespace {
// Any op other than Py_GT or Py_GE is taken as equality; only the three wrappers below call this.
bool compare(PyObject* v, long k, int op) {
    long long x;
    if (exact_long_long(v, x)) {
        switch (op) {
            case Py_GT: return x > k;
            case Py_GE: return x >= k;
            default: return x == k;
        }
    }
    // Where v does not convert, Python's rich comparison decides, and any error it raises is
    // thrown on.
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
    // A non-integer is refused by PyNumber_Index, and an int beyond Py_ssize_t makes
    // PyLong_AsSsize_t fail; both errors are thrown.
    py::object index = zyv::steal(PyNumber_Index(v));
    Py_ssize_t n = PyLong_AsSsize_t(index.ptr());
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

// ---------------------------------------------------------------- classes
void super_init(PyObject* self, PyObject* class_name) {
    // The class is looked up by name in the module globals, not bound at build time.
    py::object cls = zyv::global(refs().globals, class_name);
    zyv::super_init(cls.ptr(), self);
}

}  // namespace rules
