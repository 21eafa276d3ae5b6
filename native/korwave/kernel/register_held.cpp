// The registers that a statement's instructions send or load: the kernel that
// compiles the statement holds %A0 to %A<register_idx - 1>, those its `Reg`
// declarations and register parameters have taken so far (a scope kernel
// starts from its parent's count).  A send (IRNsw, `kv.send`) or an event
// load (IRLoadEvent, `kv.load_event`), of a subclass too, of any other index
// is refused at the statement: a kernel function that hands on `reg + 1`
// would write a register that nothing in the program sets.
#include "kernel.hpp"

namespace kn {

namespace {

// A real subclass test where the class is one (no metaclass __instancecheck__
// runs for each instruction a statement adds).
bool instance_of(PyObject* ir, PyObject* cls) {
    if (PyType_Check(cls)) return PyObject_TypeCheck(ir, reinterpret_cast<PyTypeObject*>(cls));
    return isinstance(ir, cls);
}

// "%A0", "%A0 and %A1", "%A0 to %A3", or "no register".
std::string held_words(Py_ssize_t held) {
    if (held <= 0) return "no register";
    if (held == 1) return "%A0";
    return "%A0" + std::string(held == 2 ? " and " : " to ") + "%A" + std::to_string(held - 1);
}

// The kernel's count of registers, register_idx, as a number.
Py_ssize_t held_count(PyObject* self) {
    py::object idx = zyv::getattr(self, ZYV_NAME("register_idx"));
    py::object whole = zyv::steal(zyv::check(PyNumber_Index(idx.ptr())));
    Py_ssize_t n = PyLong_AsSsize_t(whole.ptr());
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

// Refuses, at `node`, the instruction `ir` of the kind `send` (else an event
// load) unless its register index is one the kernel holds.
void check_one(PyObject* self, PyObject* node, PyObject* ir, bool send) {
    py::object idx = zyv::getattr(ir, send ? ZYV_NAME("idx") : ZYV_NAME("reg_idx"));
    Py_ssize_t held = held_count(self);
    py::object whole;
    if (PyLong_CheckExact(idx.ptr())) whole = idx;
    else if (!PyBool_Check(idx.ptr()) && PyIndex_Check(idx.ptr()))
        whole = zyv::steal(zyv::check(PyNumber_Index(idx.ptr())));
    std::string what;
    if (whole) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow && n >= 0 && n < held) return;
        what = "register %A" + std::string(zyv::utf8(zyv::text(whole.ptr()).ptr()));
    } else {
        py::object shown = zyv::steal(zyv::check(PyObject_Repr(idx.ptr())));
        what = std::string(zyv::utf8(shown.ptr())) + " as a register";
    }
    parse_error(self, node,
                std::string("Function Parse Error, ") + (send ? "kv.send sends " : "kv.load_event loads the events of ") +
                    what + ", which the kernel does not hold (it holds " + held_words(held) + ")");
}

}  // namespace

void check_held_registers(PyObject* self, PyObject* node, std::span<const py::object> irs) {
    if (irs.empty()) return;
    py::object nsw = global(N::IRNsw), load = global(N::IRLoadEvent);
    for (const py::object& ir : irs) {
        if (instance_of(ir.ptr(), nsw.ptr())) check_one(self, node, ir.ptr(), true);
        else if (instance_of(ir.ptr(), load.ptr())) check_one(self, node, ir.ptr(), false);
    }
}

void check_held_registers(PyObject* self, PyObject* node, PyObject* ir) {
    py::object one = zyv::borrow(ir);
    check_held_registers(self, node, {&one, 1});
}

}  // namespace kn
