// Frames, envelopes and the signals that their products make.
#include "kw.hpp"

namespace kw {

namespace {

// ---------------------------------------------------------------- Wave
py::object wave_init(const Call& c) {
    static const Params<2> p{"Wave.__init__", true, 2, {"ins_obj", "ins_id"}};
    std::array<PyObject*, 2> a;
    bind(c, p, a);
    zyv::require_exact(a[1], &PyDict_Type, "ins_id");
    set(c.self(), ZYV_NAME("instruction"), a[0]);
    return py::none();
}

py::object wave_repr(const Call& c) {
    static const Params<0> p{"Wave.__repr__", true, 0, {}};
    std::array<PyObject*, 0> a;
    bind(c, p, a);
    PyObject* self = c.self();
    py::object ins = attr(self, ZYV_NAME("instruction"));
    return zyv::join({"<", text_of_type(self), "::", text(ins.ptr()), ">"});
}

// "<class A>不能与<class B>做乘法运算"
[[noreturn]] void raise_kind(PyObject* self, PyObject* other) {
    raise_text(PyExc_ValueError, {text_of_type(self), "不能与", text_of_type(other), "做乘法运算"});
}

py::object new_signal(PyObject* instruction) {
    py::dict ids;
    return zyv::call(KW_GLOBAL("Signal").ptr(), instruction, ids.ptr());
}

// ---------------------------------------------------------------- Frame
py::object frame_init(const Call& c) {
    static const Params<3> p{"Frame.__init__", true, 3, {"ins_obj", "ins_id", "freq"}};
    std::array<PyObject*, 3> a;
    bind(c, p, a);
    PyObject* self = c.self();
    // The number protocol's float conversion (__float__, __index__): a str is
    // refused with a TypeError like any other non-number.
    double value = PyFloat_AsDouble(a[2]);
    if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    py::object freq = zyv::steal(PyFloat_FromDouble(value));
    zyv::require_exact(a[1], &PyLong_Type, "ins_id");
    py::dict ids;
    init_next(classes().Frame, self, {a[0], ids.ptr()});
    py::object tag = fresh_tag(self);
    set(self, ZYV_NAME("tag"), tag.ptr());
    set(self, ZYV_NAME("freq"), freq.ptr());
    return py::none();
}

py::object frame_freq_get(const Call& c) {
    need_args(c, 1, "freq");
    return attr(c.self(), ZYV_NAME("_freq")); }

py::object frame_freq_set(const Call& c) {
    need_args(c, 2, "freq");
    PyObject* self = c.self();
    PyObject* value = c.args[1];
    set(self, ZYV_NAME("_freq"), value);
    py::object cls = KW_GLOBAL("QInsFrame");
    py::object tag = attr(self, ZYV_NAME("tag"));
    py::object ins = build(cls.ptr(), KW_NAMES("tag", "freq"), {tag.ptr(), value});
    set(self, ZYV_NAME("_ins"), ins.ptr());
    return py::none();
}

py::object wave_format(const Call& c) {
    static const Params<0> p{"format", true, 0, {}};
    std::array<PyObject*, 0> a;
    bind(c, p, a);
    return attr(c.self(), ZYV_NAME("_ins"));
}

py::object frame_mul(const Call& c) {
    static const Params<1> p{"Frame.__mul__", true, 1, {"other"}};
    std::array<PyObject*, 1> a;
    bind(c, p, a);
    PyObject *self = c.self(), *other = a[0];
    py::object signal_cls = KW_GLOBAL("Signal");
    if (!isinstance(other, KW_GLOBAL("Envelope").ptr()) && !isinstance(other, signal_cls.ptr())) raise_kind(self, other);
    py::object mine = attr(self, ZYV_NAME("instruction"));
    py::object theirs = attr(other, ZYV_NAME("instruction"));
    if (mine.ptr() != theirs.ptr()) zyv::raise(PyExc_ValueError, "隶属于的instruction不同，不能直接相乘");
    py::object signal = new_signal(mine.ptr());
    set(signal.ptr(), ZYV_NAME("frame"), self);
    py::object envelope =
        isinstance(other, signal_cls.ptr()) ? attr(other, ZYV_NAME("envelope")) : zyv::borrow(other);
    set(signal.ptr(), ZYV_NAME("envelope"), envelope.ptr());
    return signal;
}

// ---------------------------------------------------------------- Envelope
py::object envelope_init(const Call& c) {
    static const Params<3> p{"Envelope.__init__", true, 3, {"ins_obj", "ins_id", "content"}};
    std::array<PyObject*, 3> a;
    bind(c, p, a);
    PyObject* self = c.self();
    zyv::require_exact(a[1], &PyLong_Type, "ins_id");
    py::dict ids;
    init_next(classes().Envelope, self, {a[0], ids.ptr()});
    py::object tag = fresh_tag(self);
    set(self, ZYV_NAME("tag"), tag.ptr());
    set(self, ZYV_NAME("content"), a[2]);
    return py::none();
}

py::object envelope_content_get(const Call& c) {
    need_args(c, 1, "content");
    return attr(c.self(), ZYV_NAME("_content")); }

py::object envelope_content_set(const Call& c) {
    need_args(c, 2, "content");
    PyObject* self = c.self();
    PyObject* value = c.args[1];
    set(self, ZYV_NAME("_content"), value);
    py::object cls = KW_GLOBAL("QInsEnvelop");
    py::object tag = attr(self, ZYV_NAME("tag"));
    py::object ins = build(cls.ptr(), KW_NAMES("tag", "envelop"), {tag.ptr(), value});
    set(self, ZYV_NAME("_ins"), ins.ptr());
    return py::none();
}

py::object envelope_mul(const Call& c) {
    static const Params<1> p{"Envelope.__mul__", true, 1, {"other"}};
    std::array<PyObject*, 1> a;
    bind(c, p, a);
    PyObject *self = c.self(), *other = a[0];
    py::object signal_cls = KW_GLOBAL("Signal");
    if (!isinstance(other, KW_GLOBAL("Frame").ptr()) && !isinstance(other, signal_cls.ptr())) raise_kind(self, other);
    py::object mine = attr(self, ZYV_NAME("instruction"));
    py::object theirs = attr(other, ZYV_NAME("instruction"));
    if (mine.ptr() != theirs.ptr())
        zyv::raise(PyExc_ValueError, "They belong to different instructions and cannot be directly multiplied");
    py::object signal = new_signal(mine.ptr());
    py::object frame = isinstance(other, signal_cls.ptr()) ? attr(other, ZYV_NAME("frame")) : zyv::borrow(other);
    set(signal.ptr(), ZYV_NAME("frame"), frame.ptr());
    set(signal.ptr(), ZYV_NAME("envelope"), self);
    return signal;
}

// ---------------------------------------------------------------- Signal
py::object signal_init(const Call& c) {
    static const Params<2> p{"Signal.__init__", true, 2, {"ins_obj", "ins_id"}};
    std::array<PyObject*, 2> a;
    bind(c, p, a);
    PyObject* self = c.self();
    zyv::require_exact(a[1], &PyDict_Type, "ins_id");
    init_next(classes().Signal, self, {a[0], a[1]});
    set(self, ZYV_NAME("frame"), Py_None);
    set(self, ZYV_NAME("envelope"), Py_None);
    return py::none();
}

}  // namespace

py::dict wave_ns() {
    py::dict ns;
    zyv::def_method(ns, "__init__", zyv::entry<wave_init>);
    py::module_ enum_mod = py::module_::import("enum");
    py::list members;
    const char* names[] = {"none", "frame", "envelope", "signal"};
    for (int i = 0; i < 4; ++i) members.append(py::make_tuple(names[i], i));
    ns["Tag"] = enum_mod.attr("IntEnum")("Tag", members, py::arg("module") = kModule, py::arg("qualname") = "Wave.Tag");
    zyv::def_method(ns, "__repr__", zyv::entry<wave_repr>);
    return ns;
}

py::dict frame_ns() {
    py::dict ns;
    zyv::def_method(ns, "__init__", zyv::entry<frame_init>);
    zyv::def_property(ns, "freq", zyv::entry<frame_freq_get>, zyv::entry<frame_freq_set>);
    zyv::def_method(ns, "format", zyv::entry<wave_format>);
    zyv::def_method(ns, "__mul__", zyv::entry<frame_mul>);
    return ns;
}

py::dict envelope_ns() {
    py::dict ns;
    zyv::def_method(ns, "__init__", zyv::entry<envelope_init>);
    zyv::def_property(ns, "content", zyv::entry<envelope_content_get>, zyv::entry<envelope_content_set>);
    zyv::def_method(ns, "format", zyv::entry<wave_format>);
    zyv::def_method(ns, "__mul__", zyv::entry<envelope_mul>);
    return ns;
}

py::dict signal_ns() {
    py::dict ns;
    zyv::def_method(ns, "__init__", zyv::entry<signal_init>);
    return ns;
}

}  // namespace kw
