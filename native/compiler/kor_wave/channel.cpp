// InsChannel: the frame and envelope tables and the methods that open blocks.
#include "kw.hpp"

namespace kw {

namespace {

py::object channel_init(const Call& c) {
    static const Params<2> p{"InsChannel.__init__", true, 0, {"freqs", "envelopes"}};
    std::array<PyObject*, 2> a;
    bind(c, p, a);
    PyObject* self = c.self();
    init_next(classes().InsChannel, self, {or_default(a[0], Py_None), or_default(a[1], Py_None)});
    set(self, ZYV_NAME("if_stack"), py::list().ptr());
    set(self, ZYV_NAME("looping"), Py_False);
    return py::none();
}

py::object channel_clear(const Call& c) {
    static const Params<0> p{"InsChannel.clear", true, 0, {}};
    std::array<PyObject*, 0> a;
    bind(c, p, a);
    PyObject* self = c.self();
    zyv::call_next(classes().InsChannel, self, ZYV_NAME("clear"), nullptr, 0, nullptr);
    set(self, ZYV_NAME("looping"), Py_False);
    return py::none();
}

// Files a new frame or envelope under `idx` (default: the largest key plus 1).
bool is_block(PyObject* obj) {
    return isinstance(obj, KW_GLOBAL("InsIF").ptr()) || isinstance(obj, KW_GLOBAL("InsElse").ptr()) || isinstance(obj, KW_GLOBAL("InsLoop").ptr());
}

py::object file_wave(PyObject* self, PyObject* table_name, PyObject* cls, PyObject* content, PyObject* idx,
                     const char* refusal, const char* in_block) {
    // A block's own tables never reach a compiled list: refuse, as the plain queue does.
    if (is_block(self)) zyv::raise(PyExc_RuntimeError, in_block);
    py::object index = zyv::borrow(idx ? idx : Py_None);
    if (index.is_none()) {
        py::object table = attr(self, table_name);
        if (truth(table.ptr())) {
            PyObject* one = zyv::int_const<1>();
            py::object max_fn = zyv::borrow(PyDict_GetItemWithError(PyEval_GetBuiltins(), ZYV_NAME("max")));
            if (!max_fn) {
                if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'max' is not defined");
                throw py::error_already_set();
            }
            py::object largest = zyv::call(max_fn.ptr(), table.ptr());
            index = zyv::steal(PyNumber_Add(largest.ptr(), one));
        } else {
            index = zyv::steal(PyLong_FromLong(0));
        }
    }
    if (!PyLong_Check(index.ptr())) raise_text(PyExc_ValueError, {refusal, text(index.ptr())});
    py::object wave = zyv::call(cls, self, index.ptr(), content);
    py::object table = attr(self, table_name);
    if (PyObject_SetItem(table.ptr(), index.ptr(), wave.ptr()) < 0) throw py::error_already_set();
    return wave;
}

py::object channel_ins_frame(const Call& c) {
    static const Params<2> p{"InsChannel.ins_frame", true, 1, {"freq", "idx"}};
    std::array<PyObject*, 2> a;
    bind(c, p, a);
    return file_wave(c.self(), ZYV_NAME("f_set"), KW_GLOBAL("Frame").ptr(), a[0], a[1], "frame的idx应为整数，而不是",
                     "Cannot create a new frame in the branch");
}

py::object channel_ins_envelope(const Call& c) {
    static const Params<2> p{"InsChannel.ins_envelope", true, 1, {"envelope", "idx"}};
    std::array<PyObject*, 2> a;
    bind(c, p, a);
    return file_wave(c.self(), ZYV_NAME("e_set"), KW_GLOBAL("Envelope").ptr(), a[0], a[1], "envelop的idx应为整数，而不是",
                     "Cannot create a new envelope in the branch");
}

py::object channel_ins_if(const Call& c) {
    static const Params<1> p{"InsChannel.ins_if", true, 1, {"formula"}};
    std::array<PyObject*, 1> a;
    bind(c, p, a);
    PyObject* self = c.self();
    py::object channel = channel_of(self);
    py::object block = method(KW_GLOBAL("InsIF").ptr(), ZYV_NAME("from_channel"), channel.ptr());
    set(block.ptr(), ZYV_NAME("formula"), a[0]);
    method(self, ZYV_NAME("_append_ins"), block.ptr());
    method(attr(self, ZYV_NAME("if_stack")).ptr(), ZYV_NAME("append"), block.ptr());
    return block;
}

py::object channel_ins_else(const Call& c) {
    static const Params<0> p{"InsChannel.ins_else", true, 0, {}};
    std::array<PyObject*, 0> a;
    bind(c, p, a);
    PyObject* self = c.self();
    py::object last = attr(self, ZYV_NAME("last_ins"));
    if (!isinstance(last.ptr(), KW_GLOBAL("InsIF").ptr()))
        raise_text(PyExc_RuntimeError, {"The last call of ins_else must be ins_if, not ", text_of_type(last.ptr())});
    py::object stack = attr(self, ZYV_NAME("if_stack"));
    if (!truth(stack.ptr())) zyv::raise(PyExc_RuntimeError, "Please call if before calling else");
    py::object channel = channel_of(self);
    py::object if_block = method(stack.ptr(), ZYV_NAME("pop"));
    py::object else_block = method(KW_GLOBAL("InsElse").ptr(), ZYV_NAME("from_channel"), channel.ptr());
    set(else_block.ptr(), ZYV_NAME("_if"), if_block.ptr());
    set(if_block.ptr(), ZYV_NAME("ins_else"), else_block.ptr());
    return else_block;
}

py::object channel_ins_loop(const Call& c) {
    static const Params<1> p{"InsChannel.ins_loop", true, 1, {"times"}};
    std::array<PyObject*, 1> a;
    bind(c, p, a);
    PyObject* self = c.self();
    if (truth(attr(self, ZYV_NAME("looping")).ptr()))
        zyv::raise(PyExc_RuntimeError, "The current object is already in the loop");
    check_times(a[0]);
    py::object channel = channel_of(self);
    py::object block = method(KW_GLOBAL("InsLoop").ptr(), ZYV_NAME("from_channel"), channel.ptr());
    set(block.ptr(), ZYV_NAME("times"), a[0]);
    method(self, ZYV_NAME("_append_ins"), block.ptr());
    return block;
}

}  // namespace

void check_times(PyObject* times) {
    PyObject* one = zyv::int_const<1>();
    int below = PyObject_RichCompareBool(times, one, Py_LT);
    if (below < 0) {
        // Only numbers are checked here; anything else fails when packed.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return;
    }
    if (below) raise_text(PyExc_ValueError, {"The loop count should be at least 1, not ", text(times)});
}

py::object channel_of(PyObject* receiver) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(receiver));
    if (type == KW_GLOBAL("InsChannel").ptr()) return zyv::borrow(receiver);
    if (is_block(receiver)) return attr(receiver, ZYV_NAME("channel"));
    // A channel class of the user's own (not a block) is a channel too.
    return zyv::borrow(receiver);
}

py::dict channel_ns() {
    py::dict ns;
    zyv::def_method(ns, "__init__", zyv::entry<channel_init>);
    zyv::def_method(ns, "clear", zyv::entry<channel_clear>);
    zyv::def_method(ns, "ins_frame", zyv::entry<channel_ins_frame>);
    zyv::def_method(ns, "ins_envelope", zyv::entry<channel_ins_envelope>);
    zyv::def_method(ns, "ins_if", zyv::entry<channel_ins_if>);
    zyv::def_method(ns, "ins_else", zyv::entry<channel_ins_else>);
    zyv::def_method(ns, "ins_loop", zyv::entry<channel_ins_loop>);
    return ns;
}

}  // namespace kw
