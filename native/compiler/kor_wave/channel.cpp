// InsChannel: the frame and envelope tables and the methods that open blocks.
#include "kw.hpp"

#include <zyv/lookup.hpp>

namespace kw {

py::object channel_init(const Call& c) {
    auto a = zyv::bound(c, kChannelInit);
    PyObject* self = c.self();
    init_next(refs().InsChannel, self, {or_default(a[0], Py_None), or_default(a[1], Py_None)});
    zyv::setattr(self, ZYV_NAME("if_stack"), py::list().ptr());
    zyv::setattr(self, ZYV_NAME("looping"), Py_False);
    return py::none();
}

py::object channel_clear(const Call& c) {
    zyv::bound(c, kChannelClear);
    PyObject* self = c.self();
    zyv::call_next(refs().InsChannel, self, ZYV_NAME("clear"), nullptr, 0, nullptr);
    zyv::setattr(self, ZYV_NAME("looping"), Py_False);
    return py::none();
}

bool is_block(PyObject* obj) {
    const Refs& r = refs();
    auto is_a = [obj](PyObject* cls) { return PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(cls)); };
    if (Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(r.InsChannel)) return false;  // the common cases first
    if (is_a(r.InsIF) || is_a(r.InsElse) || is_a(r.InsLoop)) return true;
    // A class that user code bound under one of the names instead.
    auto rebound = [obj](G name, PyObject* own) {
        py::object cls = global(name);
        return cls.ptr() != own && isinstance(obj, cls.ptr());
    };
    return rebound(G::InsIF, r.InsIF) || rebound(G::InsElse, r.InsElse) || rebound(G::InsLoop, r.InsLoop);
}

namespace {

// The samples of an envelope as the channel files them.  The envelope memory
// holds real samples: a complex array whose imaginary part is all zero stands
// for its real part (a new array), any other complex array is refused
// (ValueError "samples must be real ...", naming the first sample that is
// not).  A list or a tuple becomes a float array (numpy.asarray), as the
// kernel road takes samples, after the same test.  Anything else (a real
// array, a waveform) is kept as given.
py::object envelope_samples(PyObject* content) {
    py::object np = global(G::np);
    bool sequence = PyList_Check(content) || PyTuple_Check(content);
    py::object ndarray = zyv::getattr(np.ptr(), ZYV_NAME("ndarray"));
    if (!sequence && !zyv::isinstance(content, ndarray.ptr())) return zyv::borrow(content);
    py::object array = sequence ? zyv::call(zyv::getattr(np.ptr(), ZYV_NAME("asarray")).ptr(), content)
                                : zyv::borrow(content);
    py::object dtype = zyv::getattr(array.ptr(), ZYV_NAME("dtype"));
    py::object kind = zyv::getattr(dtype.ptr(), ZYV_NAME("kind"));
    static PyObject* complex_kind = PyUnicode_InternFromString("c");
    if (zyv::equal(kind.ptr(), complex_kind)) {
        py::object imag = zyv::getattr(array.ptr(), ZYV_NAME("imag"));
        py::object nonzero = zyv::call(zyv::getattr(np.ptr(), ZYV_NAME("flatnonzero")).ptr(), imag.ptr());
        Py_ssize_t n = PyObject_Size(nonzero.ptr());
        if (n < 0) throw py::error_already_set();
        if (n > 0) {
            py::object i = zyv::steal(PySequence_GetItem(nonzero.ptr(), 0));
            py::object flat = zyv::getattr(array.ptr(), ZYV_NAME("flat"));
            py::object sample = zyv::steal(PyObject_GetItem(flat.ptr(), i.ptr()));
            raise_text(PyExc_ValueError,
                       {"samples must be real, not complex: sample ", text(i.ptr()), " is ", text(sample.ptr())});
        }
        array = zyv::call_method(zyv::getattr(array.ptr(), ZYV_NAME("real")).ptr(), ZYV_NAME("copy"));
    }
    if (!sequence) return array;
    return zyv::call_method(np.ptr(), ZYV_NAME("asarray"), array.ptr(), reinterpret_cast<PyObject*>(&PyFloat_Type));
}

// Files a new frame or envelope under `idx` (default: the largest key plus 1);
// `convert`, when given, makes the content that the new object holds.
py::object file_wave(PyObject* self, PyObject* table_name, PyObject* cls, PyObject* content, PyObject* idx,
                     const char* refusal, const char* in_block, py::object (*convert)(PyObject*) = nullptr) {
    // A block's own tables never reach a compiled list: refuse, as the plain queue does.
    if (is_block(self)) zyv::raise(PyExc_RuntimeError, in_block);
    py::object index = zyv::borrow(idx ? idx : Py_None);
    if (index.is_none()) {
        py::object table = zyv::getattr(self, table_name);
        if (zyv::truth(table.ptr())) {
            PyObject* one = zyv::int_const<1>();
            py::object max_fn = zyv::builtin(ZYV_NAME("max"));
            py::object largest = zyv::call(max_fn.ptr(), table.ptr());
            index = zyv::steal(PyNumber_Add(largest.ptr(), one));
        } else {
            index = zyv::steal(PyLong_FromLong(0));
        }
    }
    if (!PyLong_Check(index.ptr())) raise_text(PyExc_ValueError, {refusal, text(index.ptr())});
    py::object held = convert ? convert(content) : zyv::borrow(content);
    py::object wave = zyv::call(cls, self, index.ptr(), held.ptr());
    py::object table = zyv::getattr(self, table_name);
    if (PyObject_SetItem(table.ptr(), index.ptr(), wave.ptr()) < 0) throw py::error_already_set();
    return wave;
}

}  // namespace

py::object channel_ins_frame(const Call& c) {
    auto a = zyv::bound(c, kChannelInsFrame);
    double freq;
    if (!is_block(c.self()) && number_param(c, kChannelInsFrame.qualname, "freq", a[0], freq))
        refuse_without_float(a[0], freq, "ins_frame frequency");
    return file_wave(c.self(), ZYV_NAME("f_set"), global(G::Frame).ptr(), a[0], a[1], "frame的idx应为整数，而不是",
                     "Cannot create a new frame in the branch");
}

py::object channel_ins_envelope(const Call& c) {
    auto a = zyv::bound(c, kChannelInsEnvelope);
    return file_wave(c.self(), ZYV_NAME("e_set"), global(G::Envelope).ptr(), a[0], a[1], "envelop的idx应为整数，而不是",
                     "Cannot create a new envelope in the branch", envelope_samples);
}

py::object channel_ins_if(const Call& c) {
    auto a = zyv::bound(c, kChannelInsIf);
    PyObject* self = c.self();
    refuse_closed(self, "ins_if");
    py::object channel = channel_of(self);
    py::object block = zyv::call_method(global(G::InsIF).ptr(), ZYV_NAME("from_channel"), channel.ptr());
    zyv::setattr(block.ptr(), ZYV_NAME("formula"), a[0]);
    zyv::call_method(self, ZYV_NAME("_append_ins"), block.ptr());
    zyv::call_method(zyv::getattr(self, ZYV_NAME("if_stack")).ptr(), ZYV_NAME("append"), block.ptr());
    return block;
}

py::object channel_ins_else(const Call& c) {
    zyv::bound(c, kChannelInsElse);
    PyObject* self = c.self();
    refuse_closed(self, "ins_else");
    py::object last = zyv::getattr(self, ZYV_NAME("last_ins"));
    if (!isinstance(last.ptr(), G::InsIF))
        raise_text(PyExc_RuntimeError, {"The last call of ins_else must be ins_if, not ", text_of_type(last.ptr())});
    py::object stack = zyv::getattr(self, ZYV_NAME("if_stack"));
    if (!zyv::truth(stack.ptr())) zyv::raise(PyExc_RuntimeError, "Please call if before calling else");
    // clear() keeps the if blocks still waiting for their else; one it dropped
    // takes none, since its else would go nowhere.
    {
        py::object pending = zyv::steal(PySequence_GetItem(stack.ptr(), -1));
        if (is_block(pending.ptr())) refuse_closed_block(pending.ptr(), "ins_else");
    }
    py::object channel = channel_of(self);
    py::object if_block = zyv::call_method(stack.ptr(), ZYV_NAME("pop"));
    py::object else_block = zyv::call_method(global(G::InsElse).ptr(), ZYV_NAME("from_channel"), channel.ptr());
    zyv::setattr(else_block.ptr(), ZYV_NAME("_if"), if_block.ptr());
    bind_else(if_block.ptr(), else_block.ptr());
    return else_block;
}

py::object channel_ins_loop(const Call& c) {
    auto a = zyv::bound(c, kChannelInsLoop);
    PyObject* self = c.self();
    refuse_closed(self, "ins_loop");
    if (zyv::truth(zyv::getattr(self, ZYV_NAME("looping")).ptr()))
        zyv::raise(PyExc_RuntimeError, "The current object is already in the loop");
    py::object times = loop_count(a[0]);
    py::object channel = channel_of(self);
    refuse_17th_register(channel.ptr(), nullptr);
    py::object block = zyv::call_method(global(G::InsLoop).ptr(), ZYV_NAME("from_channel"), channel.ptr());
    zyv::setattr(block.ptr(), ZYV_NAME("times"), times.ptr());
    zyv::call_method(self, ZYV_NAME("_append_ins"), block.ptr());
    note_added(self, block.ptr());  // also where _append_ins is the user's own
    return block;
}

namespace {

// The largest count the loop's exit test holds: the value field of its drive
// word is 32 bits wide.
constexpr long long kLargestCount = 0xFFFFFFFFLL;

// The count as the refusals show it: a number as it prints, anything else
// (a str, an array) as its repr.
py::object shown(PyObject* times) {
    if (PyUnicode_Check(times) || PyObject_TypeCheck(times, reinterpret_cast<PyTypeObject*>(refs().ndarray)))
        return zyv::steal(PyObject_Repr(times));
    return text(times);
}

[[noreturn]] void refuse_below_one(PyObject* times) {
    raise_text(PyExc_ValueError, {"The loop count should be at least 1, not ", shown(times)});
}

[[noreturn]] void refuse_above_largest(PyObject* times) {
    static_assert(kLargestCount == 4294967295LL, "the message names the largest count");
    raise_text(PyExc_ValueError, {"The loop count should be at most 4294967295, not ", shown(times)});
}

[[noreturn]] void refuse_not_whole(PyObject* times) {
    raise_text(PyExc_ValueError, {"The loop count should be a whole number, not ", shown(times)});
}

// Refuses the int n (the value of `times`) when the exit test cannot take it.
void refuse_out_of_range(PyObject* n, PyObject* times) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(n, &overflow);
    if (x == -1 && !overflow && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0 || (!overflow && x < 1)) refuse_below_one(times);
    if (overflow > 0 || x > kLargestCount) refuse_above_largest(times);
}

// decimal.Decimal, or nullptr while the decimal module is not loaded (no
// Decimal exists then).
PyObject* decimal_class() {
    static PyObject* cls = nullptr;
    if (cls) return cls;
    py::object found = zyv::loaded_type(ZYV_NAME("decimal"), ZYV_NAME("Decimal"));
    if (!found) return nullptr;
    cls = found.release().ptr();  // kept for the process
    return cls;
}

// Whether times < 1, for a number that has no int (nan, the infinities): a
// comparison that fails (a Decimal nan's) counts as not below.
bool below_one_or_unordered(PyObject* times) {
    int below = PyObject_RichCompareBool(times, zyv::int_const<1>(), Py_LT);
    if (below < 0) {
        if (!PyErr_ExceptionMatches(PyExc_ArithmeticError) && !PyErr_ExceptionMatches(PyExc_TypeError))
            throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    return below;
}

// A real number that is not of an integer kind (a float, a numpy float, a
// Fraction, a Decimal): a whole value in range as the int of the value.
py::object whole_count(PyObject* times) {
    PyObject* whole = PyNumber_Long(times);
    if (!whole) {
        // nan and the infinities have no int
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_OverflowError))
            throw py::error_already_set();
        PyErr_Clear();
        if (below_one_or_unordered(times)) refuse_below_one(times);
        refuse_not_whole(times);
    }
    py::object n = zyv::steal(whole);
    int below = PyObject_RichCompareBool(times, zyv::int_const<1>(), Py_LT);
    if (below < 0) throw py::error_already_set();
    if (below) refuse_below_one(times);
    // n is times (at least 1 here) truncated toward zero: above the largest
    // exactly when times is.
    refuse_out_of_range(n.ptr(), times);
    if (!zyv::equal(n.ptr(), times)) refuse_not_whole(times);
    return n;
}

// A value of an integer kind (an int subclass, a numpy integer, anything with
// __index__): as given, when its integer is in range.  One whose __index__
// refuses it (an array of more than one dimension's worth) is no whole number.
py::object index_count(PyObject* times) {
    PyObject* index = PyNumber_Index(times);
    if (!index) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        refuse_not_whole(times);
    }
    py::object n = zyv::steal(index);
    refuse_out_of_range(n.ptr(), times);
    return zyv::borrow(times);
}

bool is_bool(PyObject* times) {
    return PyBool_Check(times) || PyObject_TypeCheck(times, reinterpret_cast<PyTypeObject*>(refs().np_bool));
}

}  // namespace

py::object loop_count(PyObject* times) {
    if (PyLong_CheckExact(times)) {  // the common case
        refuse_out_of_range(times, times);
        return zyv::borrow(times);
    }
    if (is_bool(times) || PyUnicode_Check(times)) refuse_not_whole(times);
    py::object value = zyv::borrow(times);
    // A numpy array counts by its value (the Python number of its item) when
    // it has no dimension; with one or more it is no count.
    if (PyObject_TypeCheck(times, reinterpret_cast<PyTypeObject*>(refs().ndarray))) {
        py::object ndim = zyv::getattr(times, ZYV_NAME("ndim"));
        if (!PyLong_CheckExact(ndim.ptr()) || !zyv::equal(ndim.ptr(), zyv::int_const<0>())) refuse_not_whole(times);
        value = zyv::call_method(times, ZYV_NAME("item"));
        if (is_bool(value.ptr()) || PyUnicode_Check(value.ptr())) refuse_not_whole(value.ptr());
        if (PyLong_CheckExact(value.ptr())) {
            refuse_out_of_range(value.ptr(), value.ptr());
            return value;
        }
    }
    PyObject* v = value.ptr();
    if (PyLong_Check(v) || PyIndex_Check(v)) return index_count(v);
    PyObject* decimal = decimal_class();
    if (PyFloat_Check(v) || zyv::isinstance(v, refs().Real) ||
        (decimal && PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(decimal))))
        return whole_count(v);
    // None, bytes, a complex number, ...: nothing the exit test could hold.
    refuse_not_whole(v);
}

py::object channel_of(PyObject* receiver) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(receiver));
    if (type == global(G::InsChannel).ptr()) return zyv::borrow(receiver);
    if (is_block(receiver)) return zyv::getattr(receiver, ZYV_NAME("channel"));
    // A channel class of the user's own (not a block) is a channel too.
    return zyv::borrow(receiver);
}

}  // namespace kw
