// InstructionQ: the item list, the variable registers and the command methods.
#include "kw.hpp"

#include <zyv/lookup.hpp>

namespace kw {

namespace {

// ---------------------------------------------------------------- state
py::object queue_init(const Call& c) {
    static const Params<2> p{"InstructionQ.__init__", true, 0, {"freqs", "envelopes"}};
    std::array<PyObject*, 2> a;
    bind(c, p, a);
    PyObject* self = c.self();
    set(self, ZYV_NAME("i_set"), py::list().ptr());
    set(self, ZYV_NAME("f_set"), py::dict().ptr());
    set(self, ZYV_NAME("e_set"), py::dict().ptr());
    set(self, ZYV_NAME("symbol_set"), py::dict().ptr());
    PyObject* minus_one = zyv::int_const<-1>();
    set(self, ZYV_NAME("symbol_idx"), minus_one);
    set(self, ZYV_NAME("is_first_trig"), Py_True);
    set(self, ZYV_NAME("last_ins"), Py_None);
    PyObject* freqs = or_default(a[0], Py_None);
    PyObject* envelopes = or_default(a[1], Py_None);
    if (freqs != Py_None) {
        for (py::handle f : py::reinterpret_borrow<py::iterable>(freqs)) method(self, ZYV_NAME("ins_frame"), f.ptr());
    }
    if (envelopes != Py_None) {
        for (py::handle e : py::reinterpret_borrow<py::iterable>(envelopes))
            method(self, ZYV_NAME("ins_envelope"), e.ptr());
    }
    return py::none();
}

py::object queue_enter(const Call& c) {
    static const Params<0> p{"InstructionQ.__enter__", true, 0, {}};
    std::array<PyObject*, 0> a;
    bind(c, p, a);
    return zyv::borrow(c.self());
}

py::object queue_exit(const Call& c) {
    static const Params<3> p{"InstructionQ.__exit__", true, 3, {"exc_type", "exc_val", "exc_tb"}};
    std::array<PyObject*, 3> a;
    bind(c, p, a);
    return py::none();
}

void clear_list(PyObject* list) {
    if (PyList_CheckExact(list)) {
        if (PyList_SetSlice(list, 0, PyList_GET_SIZE(list), nullptr) < 0) throw py::error_already_set();
    } else {
        method(list, ZYV_NAME("clear"));
    }
}

py::object queue_clear(const Call& c) {
    static const Params<0> p{"InstructionQ.clear", true, 0, {}};
    std::array<PyObject*, 0> a;
    bind(c, p, a);
    PyObject* self = c.self();
    clear_list(attr(self, ZYV_NAME("i_set")).ptr());
    set(self, ZYV_NAME("symbol_set"), py::dict().ptr());
    PyObject* minus_one = zyv::int_const<-1>();
    set(self, ZYV_NAME("symbol_idx"), minus_one);
    set(self, ZYV_NAME("is_first_trig"), Py_True);
    return py::none();
}

py::object queue_length(const Call& c) {
    need_args(c, 1, "length");
    py::object items = attr(c.self(), ZYV_NAME("i_set"));
    Py_ssize_t n = PyObject_Size(items.ptr());
    if (n < 0) throw py::error_already_set();
    return zyv::steal(PyLong_FromSsize_t(n));
}

py::object queue_ins_frame(const Call& c) {
    static const Params<2> p{"InstructionQ.ins_frame", true, 1, {"freq", "idx"}};
    std::array<PyObject*, 2> a;
    bind(c, p, a);
    zyv::raise(PyExc_RuntimeError, "Cannot create a new frame in the branch");
}

py::object queue_ins_envelope(const Call& c) {
    static const Params<2> p{"InstructionQ.ins_envelope", true, 1, {"envelope", "idx"}};
    std::array<PyObject*, 2> a;
    bind(c, p, a);
    zyv::raise(PyExc_RuntimeError, "Cannot create a new envelope in the branch");
}

void append_ins(PyObject* self, PyObject* cmd) {
    set(self, ZYV_NAME("last_ins"), cmd);
    py::object items = attr(self, ZYV_NAME("i_set"));
    if (PyList_CheckExact(items.ptr())) {
        if (PyList_Append(items.ptr(), cmd) < 0) throw py::error_already_set();
    } else {
        method(items.ptr(), ZYV_NAME("append"), cmd);
    }
}

py::object queue_append_ins(const Call& c) {
    static const Params<1> p{"InstructionQ._append_ins", true, 1, {"cmd"}};
    std::array<PyObject*, 1> a;
    bind(c, p, a);
    append_ins(c.self(), a[0]);
    return py::none();
}

py::object queue_map_var(const Call& c) {
    static const Params<1> p{"InstructionQ._map_var", true, 1, {"var"}};
    std::array<PyObject*, 1> a;
    bind(c, p, a);
    PyObject *self = c.self(), *var = a[0];
    py::object table = attr(self, ZYV_NAME("symbol_set"));
    int has = PySequence_Contains(table.ptr(), var);
    if (has < 0) throw py::error_already_set();
    if (has) return zyv::steal(PyObject_GetItem(table.ptr(), var));
    PyObject* one = zyv::int_const<1>();
    PyObject* limit = zyv::int_const<16>();
    py::object idx = attr(self, ZYV_NAME("symbol_idx"));
    idx = zyv::steal(PyNumber_Add(idx.ptr(), one));
    set(self, ZYV_NAME("symbol_idx"), idx.ptr());
    idx = attr(self, ZYV_NAME("symbol_idx"));
    int full = PyObject_RichCompareBool(idx.ptr(), limit, Py_GE);
    if (full < 0) throw py::error_already_set();
    if (full) zyv::raise(PyExc_RuntimeError, "Up to 16 variables can be configured");
    if (PyObject_SetItem(table.ptr(), var, idx.ptr()) < 0) throw py::error_already_set();
    return idx;
}

// ---------------------------------------------------------------- commands
// Appends `cmd` through the queue's own _append_ins and returns it (the body
// runs in place when the queue has the method of this class).
py::object append(PyObject* self, py::object cmd) {
    if (zyv::finds_own_member(self, ZYV_NAME("_append_ins"), own_append_ins()))
        append_ins(self, cmd.ptr());
    else
        method(self, ZYV_NAME("_append_ins"), cmd.ptr());
    return cmd;
}

py::object queue_wait(const Call& c) {
    static const Params<0> p{"InstructionQ.wait", true, 0, {}};
    std::array<PyObject*, 0> a;
    bind(c, p, a);
    PyObject* self = c.self();
    py::object cls = KW_GLOBAL("QInsWait");
    py::object tag = fresh_tag(self);
    return append(self, build(cls.ptr(), KW_NAMES("tag"), {tag.ptr()}));
}

py::object queue_wait_for_trigger(const Call& c) {
    static const Params<0> p{"InstructionQ.wait_for_trigger", true, 0, {}};
    std::array<PyObject*, 0> a;
    bind(c, p, a);
    PyObject* self = c.self();
    if (!truth(attr(self, ZYV_NAME("is_first_trig")).ptr())) method(self, ZYV_NAME("wait"));
    py::object cls = KW_GLOBAL("QInsWaitTrig");
    py::object tag = fresh_tag(self);
    return append(self, build(cls.ptr(), KW_NAMES("tag"), {tag.ptr()}));
}

py::object mov(const Call& c, const Params<2>& p, PyObject* type) {
    std::array<PyObject*, 2> a;
    bind(c, p, a);
    PyObject* self = c.self();
    zyv::require_exact(a[0], &PyUnicode_Type, "reg");
    zyv::require_exact(a[1], &PyLong_Type, "value");
    py::object cls = KW_GLOBAL("QInsMov");
    py::object reg = method(self, ZYV_NAME("_map_var"), a[0]);
    py::object tag = fresh_tag(self);
    return append(self, build(cls.ptr(), KW_NAMES("tag", "reg", "value", "type"), {tag.ptr(), reg.ptr(), a[1], type}));
}

py::object queue_ins_variable(const Call& c) {
    static const Params<2> p{"InstructionQ.ins_variable", true, 2, {"reg", "value"}};
    static PyObject* type = PyUnicode_InternFromString("=");
    return mov(c, p, type);
}

py::object queue_ins_add(const Call& c) {
    static const Params<2> p{"InstructionQ.ins_add", true, 2, {"reg", "value"}};
    static PyObject* type = PyUnicode_InternFromString("+");
    return mov(c, p, type);
}

py::object queue_ins_reset_frame(const Call& c) {
    static const Params<2> p{"InstructionQ.ins_reset_frame", true, 2, {"flag", "frame"}};
    std::array<PyObject*, 2> a;
    bind(c, p, a);
    PyObject* self = c.self();
    py::object cls = KW_GLOBAL("QInsResetF");
    py::object frame = attr(a[1], ZYV_NAME("tag"));
    py::object tag = fresh_tag(self);
    return append(self, build(cls.ptr(), KW_NAMES("tag", "type", "frame"), {tag.ptr(), a[0], frame.ptr()}));
}

py::object queue_inc_phase(const Call& c) {
    static const Params<2> p{"InstructionQ.inc_phase", true, 2, {"frame", "phase"}};
    std::array<PyObject*, 2> a;
    bind(c, p, a);
    PyObject* self = c.self();
    py::object cls = KW_GLOBAL("QInsIncPhase");
    py::object frame = attr(a[0], ZYV_NAME("tag"));
    py::object tag = fresh_tag(self);
    return append(self, build(cls.ptr(), KW_NAMES("tag", "phase", "frame"), {tag.ptr(), a[1], frame.ptr()}));
}

py::object queue_play_wave(const Call& c) {
    static const Params<4> p{"InstructionQ.play_wave", true, 1, {"wave", "amp", "freq", "phase"}};
    std::array<PyObject*, 4> a;
    bind(c, p, a);
    PyObject* self = c.self();
    PyObject* wave = a[0];
    if (!isinstance(wave, KW_GLOBAL("Signal").ptr()))
        raise_text(PyExc_RuntimeError, {"The parameter wave should be Signal, not ", text_of_type(wave)});
    PyObject* one = zyv::int_const<1>();
    PyObject* zero = zyv::int_const<0>();
    py::object cls = KW_GLOBAL("QInsPlayWave");
    py::object frame = attr(attr(wave, ZYV_NAME("frame")).ptr(), ZYV_NAME("tag"));
    py::object envelop = attr(attr(wave, ZYV_NAME("envelope")).ptr(), ZYV_NAME("tag"));
    py::object tag = fresh_tag(self);
    return append(self, build(cls.ptr(), KW_NAMES("tag", "frame", "envelop", "amp", "attach_freq", "attach_phase"),
                              {tag.ptr(), frame.ptr(), envelop.ptr(), or_default(a[1], one), or_default(a[2], zero), or_default(a[3], zero)}));
}

py::object queue_play_zero(const Call& c) {
    static const Params<1> p{"InstructionQ.play_zero", true, 1, {"width"}};
    std::array<PyObject*, 1> a;
    bind(c, p, a);
    PyObject* self = c.self();
    py::object cls = KW_GLOBAL("QInsPlayZero");
    py::object tag = fresh_tag(self);
    return append(self, build(cls.ptr(), KW_NAMES("tag", "width"), {tag.ptr(), a[0]}));
}

py::object queue_end(const Call& c) {
    static const Params<0> p{"InstructionQ.end", true, 0, {}};
    std::array<PyObject*, 0> a;
    bind(c, p, a);
    PyObject* self = c.self();
    py::object last = attr(self, ZYV_NAME("last_ins"));
    if (!isinstance(last.ptr(), KW_GLOBAL("QInsWait").ptr())) method(self, ZYV_NAME("wait"));
    py::object cls = KW_GLOBAL("QInsEnd");
    py::object tag = fresh_tag(self);
    return append(self, build(cls.ptr(), KW_NAMES("tag"), {tag.ptr()}));
}

py::object queue_capture(const Call& c) {
    static const Params<2> p{"InstructionQ.capture", true, 1, {"width", "delay"}};
    std::array<PyObject*, 2> a;
    bind(c, p, a);
    PyObject* self = c.self();
    PyObject* zero = zyv::int_const<0>();
    py::object cls = KW_GLOBAL("QInsCapture");
    py::object tag = fresh_tag(self);
    return append(self, build(cls.ptr(), KW_NAMES("tag", "width", "probe_delay"), {tag.ptr(), a[0], or_default(a[1], zero)}));
}

}  // namespace

PyObject*& own_append_ins() {
    static PyObject* fn = nullptr;
    return fn;
}

py::dict queue_ns() {
    py::dict ns;
    zyv::def_method(ns, "__init__", zyv::entry<queue_init>);
    zyv::def_method(ns, "__enter__", zyv::entry<queue_enter>);
    zyv::def_method(ns, "__exit__", zyv::entry<queue_exit>);
    zyv::def_method(ns, "clear", zyv::entry<queue_clear>);
    zyv::def_property(ns, "length", zyv::entry<queue_length>);
    zyv::def_method(ns, "ins_frame", zyv::entry<queue_ins_frame>);
    zyv::def_method(ns, "ins_envelope", zyv::entry<queue_ins_envelope>);
    add_shape_methods(ns);
    zyv::def_method(ns, "_append_ins", zyv::entry<queue_append_ins>);
    own_append_ins() = py::object(ns["_append_ins"]).release().ptr();
    zyv::def_method(ns, "_map_var", zyv::entry<queue_map_var>);
    zyv::def_method(ns, "wait_for_trigger", zyv::entry<queue_wait_for_trigger>);
    zyv::def_method(ns, "ins_variable", zyv::entry<queue_ins_variable>);
    zyv::def_method(ns, "ins_add", zyv::entry<queue_ins_add>);
    zyv::def_method(ns, "ins_reset_frame", zyv::entry<queue_ins_reset_frame>);
    zyv::def_method(ns, "inc_phase", zyv::entry<queue_inc_phase>);
    zyv::def_method(ns, "play_wave", zyv::entry<queue_play_wave>);
    zyv::def_method(ns, "play_zero", zyv::entry<queue_play_zero>);
    zyv::def_method(ns, "wait", zyv::entry<queue_wait>);
    zyv::def_method(ns, "end", zyv::entry<queue_end>);
    zyv::def_method(ns, "capture", zyv::entry<queue_capture>);
    add_compile_methods(ns);
    return ns;
}

}  // namespace kw
