// Frames, envelopes and the signals that their products make.
#include "kw.hpp"

namespace kw {

// ---------------------------------------------------------------- Wave
py::object wave_init(const Call& c) {
    // The second argument must be exactly a dict, with subclasses refused; only the first argument
    // is stored, as instruction.
    auto a = zyv::bound(c, kWaveInit);
    zyv::require_exact(a[1], &PyDict_Type, "ins_id");
    zyv::setattr(c.self(), ZYV_NAME("instruction"), a[0]);
    return py::none();
}

py::object wave_repr(const Call& c) {
    zyv::bound(c, kWaveRepr);
    PyObject* self = c.self();
    py::object ins = zyv::getattr(self, ZYV_NAME("instruction"));
    // Renders as <type text::instruction text>.
    return zyv::join({"<", text_of_type(self), "::", text(ins.ptr()), ">"});
}

namespace {

// "<class A>不能与<class B>做乘法运算"
[[noreturn]] void raise_kind(PyObject* self, PyObject* other) {
    // Used by both frame_mul and envelope_mul for an operand of the wrong kind.
    raise_text(PyExc_ValueError, {text_of_type(self), "不能与", text_of_type(other), "做乘法运算"});
}

py::object new_signal(PyObject* instruction) {
    // Each signal gets its own new empty dict beside the instruction it shares with its operands.
    py::dict ids;
    return zyv::call(global(G::Signal).ptr(), instruction, ids.ptr());
}

}  // namespace

// ---------------------------------------------------------------- Frame
py::object frame_init(const Call& c) {
    auto a = zyv::bound(c, kFrameInit);
    PyObject* self = c.self();
    // The number's float (its __float__, __index__), as every number
    // parameter reads it; a QNumber's value is read now.  A str, or any other
    // value that is no number, is refused naming the parameter.
    double value;
    if (!number_param(c, kFrameInit.qualname, "freq", a[2], value)) {
        value = PyFloat_AsDouble(a[2]);
        if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    }
    refuse_without_float(a[2], value, "ins_frame frequency");
    // The frequency is kept as a Python float, so an int 5 is stored as 5.0.
    py::object freq = zyv::steal(PyFloat_FromDouble(value));
    // Here ins_id must be exactly an int, not the dict Wave takes; init_next gets a fresh empty
    // dict in its place.
    zyv::require_exact(a[1], &PyLong_Type, "ins_id");
    py::dict ids;
    init_next(refs().Frame, self, {a[0], ids.ptr()});
    py::object tag = fresh_tag(self);
    // tag goes before freq because frame_freq_set reads tag to build _ins.
    zyv::setattr(self, ZYV_NAME("tag"), tag.ptr());
    zyv::setattr(self, ZYV_NAME("freq"), freq.ptr());
    return py::none();
}

py::object frame_freq_get(const Call& c) {
    zyv::need_args(c, 1, "freq");
    // Returns _freq as frame_freq_set stored it, not a converted float.
    return zyv::getattr(c.self(), ZYV_NAME("_freq"));
}

py::object frame_freq_set(const Call& c) {
    zyv::need_args(c, 2, "freq");
    PyObject* self = c.self();
    PyObject* value = c.args[1];
    double x;
    NumberRead r = read_number(value, x);
    // A refused value raises naming Frame.freq, a number is checked for its float, and any other
    // outcome of read_number passes unchecked; the value is then stored as given, unlike
    // frame_init, which stores a float.
    if (r == NumberRead::refused) refuse_not_real("Frame.freq", value);
    if (r == NumberRead::number) refuse_without_float(value, x, "Frame.freq");
    zyv::setattr(self, ZYV_NAME("_freq"), value);
    py::object cls = global(G::QInsFrame);
    py::object tag = zyv::getattr(self, ZYV_NAME("tag"));
    // _ins is rebuilt from tag and the new freq on every set, so it always follows the latest
    // frequency.
    py::object ins = build(cls.ptr(), ZYV_NAMES("tag", "freq"), {tag.ptr(), value});
    zyv::setattr(self, ZYV_NAME("_ins"), ins.ptr());
    return py::none();
}

py::object wave_format(const Call& c) {
    zyv::bound(c, kWaveFormat);
    // Returns the instruction built by the last freq or content set.
    return zyv::getattr(c.self(), ZYV_NAME("_ins"));
}

py::object frame_mul(const Call& c) {
    auto a = zyv::bound(c, kFrameMul);
    PyObject *self = c.self(), *other = a[0];
    py::object signal_cls = global(G::Signal);
    // A Frame multiplies only with an Envelope or a Signal.
    if (!isinstance(other, G::Envelope) && !isinstance(other, signal_cls.ptr())) raise_kind(self, other);
    py::object mine = zyv::getattr(self, ZYV_NAME("instruction"));
    py::object theirs = zyv::getattr(other, ZYV_NAME("instruction"));
    // Compared by identity: two equal but distinct instruction objects are refused.
    if (mine.ptr() != theirs.ptr()) zyv::raise(PyExc_ValueError, "隶属于的instruction不同，不能直接相乘");
    py::object signal = new_signal(mine.ptr());
    zyv::setattr(signal.ptr(), ZYV_NAME("frame"), self);
    py::object envelope =
        isinstance(other, signal_cls.ptr()) ? zyv::getattr(other, ZYV_NAME("envelope")) : zyv::borrow(other);
    zyv::setattr(signal.ptr(), ZYV_NAME("envelope"), envelope.ptr());
    return signal;
}

// ---------------------------------------------------------------- Envelope
py::object envelope_init(const Call& c) {
    auto a = zyv::bound(c, kEnvelopeInit);
    PyObject* self = c.self();
    zyv::require_exact(a[1], &PyLong_Type, "ins_id");
    py::dict ids;
    init_next(refs().Envelope, self, {a[0], ids.ptr()});
    py::object tag = fresh_tag(self);
    zyv::setattr(self, ZYV_NAME("tag"), tag.ptr());
    // content is set after tag because envelope_content_set reads tag.
    zyv::setattr(self, ZYV_NAME("content"), a[2]);
    return py::none();
}

py::object envelope_content_get(const Call& c) {
    zyv::need_args(c, 1, "content");
    // Returns the stored _content, which envelope_content_set writes.
    return zyv::getattr(c.self(), ZYV_NAME("_content"));
}

py::object envelope_content_set(const Call& c) {
    zyv::need_args(c, 2, "content");
    PyObject* self = c.self();
    PyObject* value = c.args[1];
    zyv::setattr(self, ZYV_NAME("_content"), value);
    py::object cls = global(G::QInsEnvelop);
    py::object tag = zyv::getattr(self, ZYV_NAME("tag"));
    // The content is stored as given and filed under the keyword envelop.
    py::object ins = build(cls.ptr(), ZYV_NAMES("tag", "envelop"), {tag.ptr(), value});
    zyv::setattr(self, ZYV_NAME("_ins"), ins.ptr());
    return py::none();
}

py::object envelope_mul(const Call& c) {
    auto a = zyv::bound(c, kEnvelopeMul);
    PyObject *self = c.self(), *other = a[0];
    py::object signal_cls = global(G::Signal);
    if (!isinstance(other, G::Frame) && !isinstance(other, signal_cls.ptr())) raise_kind(self, other);
    py::object mine = zyv::getattr(self, ZYV_NAME("instruction"));
    py::object theirs = zyv::getattr(other, ZYV_NAME("instruction"));
    // The same identity check as in frame_mul.
    if (mine.ptr() != theirs.ptr())
        zyv::raise(PyExc_ValueError, "They belong to different instructions and cannot be directly multiplied");
    py::object signal = new_signal(mine.ptr());
    // Mirrors frame_mul: from a Signal its frame is kept and its envelope is replaced by this one.
    py::object frame = isinstance(other, signal_cls.ptr()) ? zyv::getattr(other, ZYV_NAME("frame")) : zyv::borrow(other);
    zyv::setattr(signal.ptr(), ZYV_NAME("frame"), frame.ptr());
    zyv::setattr(signal.ptr(), ZYV_NAME("envelope"), self);
    return signal;
}

// ---------------------------------------------------------------- Signal
py::object signal_init(const Call& c) {
    auto a = zyv::bound(c, kSignalInit);
    PyObject* self = c.self();
    zyv::require_exact(a[1], &PyDict_Type, "ins_id");
    // Unlike Frame and Envelope, a Signal passes its own ids dict on to init_next.
    init_next(refs().Signal, self, {a[0], a[1]});
    // frame and envelope stay None until a product fills them in.
    zyv::setattr(self, ZYV_NAME("frame"), Py_None);
    zyv::setattr(self, ZYV_NAME("envelope"), Py_None);
    return py::none();
}

py::object wave_tag_enum() {
    py::list members;
    const char* names[] = {"none", "frame", "envelope", "signal"};
    // The values 0 to 3 follow the order of names.
    for (int i = 0; i < 4; ++i) members.append(py::make_tuple(names[i], i));
    py::object int_enum = py::module_::import("enum").attr("IntEnum");
    // module and qualname make Tag present itself as nested in Wave.
    return int_enum("Tag", members, py::arg("module") = kModule, py::arg("qualname") = "Wave.Tag");
}

}  // namespace kw
