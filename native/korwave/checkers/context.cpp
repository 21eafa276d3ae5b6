// Module-level names looked up when used, the isinstance memo, numbers with
// Python's arithmetic, and the error records.
#include "checkers.hpp"

namespace chk {

// One Refs for the whole process, built on the first call; every function reads and writes this
// same instance.
Refs& refs() {
    static Refs r;
    return r;
}

// Built once: one name per entry of CHK_CLASSES, in the order that macro lists them.
PyObject* const* kind_names() {
    static PyObject* const names[K_COUNT] = {
#define CHK_KIND_NAME(n) ZYV_NAME(#n),
        CHK_CLASSES(CHK_KIND_NAME)
#undef CHK_KIND_NAME
    };
    return names;
}

// Once a function this module does not implement has returned, ctx.forget() drops what ctx had
// recorded.
py::object call_foreign(Ctx& ctx, PyObject* fn, PyObject* const* args, size_t nargs) {
    py::object r = zyv::vcall(fn, args, nargs);
    ctx.forget();
    return r;
}

py::object py_index(Py_ssize_t i) { return zyv::steal(PyLong_FromSsize_t(i)); }

// ------------------------------------------------------------------ Num
Num Num::of(PyObject* x) {
    // An exact int that fits in long long lives in v with no object; anything else, such as 2**70
    // or 1.5, is held in o with v left 0.
    long long v;
    if (zyv::exact_long_long(x, v)) return Num{v, {}};
    return Num{0, zyv::borrow(x)};
}
py::object Num::obj() const { return o ? o : zyv::steal(PyLong_FromLongLong(v)); }

Num add(const Num& a, const Num& b) {
    long long r;
    // Plain C addition only when both sides are small and the sum fits; LLONG_MAX + 1 goes through
    // Python's + and comes back held in o.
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
    // Positions at or past the end add nothing. Index 0 of [a, b] gives the record [msg, None, a,
    // b, cls, code]; a missing neighbour is None.
    Py_ssize_t n = PyList_GET_SIZE(list);
    if (index >= n) return;
    py::object prev = index > 0 ? zyv::list_item(list, index - 1) : py::none();
    py::object item = zyv::list_item(list, index);
    py::object next = index < n - 1 ? zyv::list_item(list, index + 1) : py::none();
    py::object record = zyv::new_list({msg, prev.ptr(), item.ptr(), next.ptr(), cls, code});
    zyv::append(error, record.ptr());
}

}  // namespace chk
