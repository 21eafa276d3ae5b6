// Category tests of instructions, answered once per type while the module's
// names are the IR classes themselves, and the small list helpers.
#include "translate.hpp"

namespace tr {

State S;

const char* const kKindNames[kKinds] = {
    "IRNop", "FixIR", "IRDelay", "PreIR", "UnfixIR", "OverlapIR", "IRWait", "IRArbWaveform", "IRTimingPlaceholder",
    "FakeIR", "IREnvelope", "IRWaitPoints"};

py::object global(PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(S.globals, name);
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        throw py::error_already_set();
    }
    return zyv::borrow(v);
}

namespace {

PyObject* kind_name(int k) {
    static PyObject* names[kKinds] = {};
    if (!names[k]) names[k] = PyUnicode_InternFromString(kKindNames[k]);
    return names[k];
}

// Answers kept per type, valid for one version of the type (and, for the
// category tests, one generation of abc registrations).  A type probes a few
// slots from its hash, so two types never keep evicting each other.
struct Entry {
    PyTypeObject* type = nullptr;
    unsigned version = 0;
    unsigned long long generation = 0;
    unsigned bits = 0;
};
constexpr size_t kSlots = 256, kProbe = 8;

struct TypeCache {
    Entry slots[kSlots];
    size_t next_victim = 0;

    static size_t home(PyTypeObject* t) {
        return static_cast<size_t>((reinterpret_cast<uintptr_t>(t) >> 4) * 0x9E3779B97F4A7C15ull >> 56);
    }
    const Entry* find(PyTypeObject* t, unsigned long long generation) const {
        size_t h = home(t);
        for (size_t i = 0; i < kProbe; ++i) {
            const Entry& e = slots[(h + i) % kSlots];
            if (e.type == t)
                return e.version && e.version == t->tp_version_tag && e.generation == generation ? &e : nullptr;
        }
        return nullptr;
    }
    void store(PyTypeObject* t, unsigned long long generation, unsigned bits) {
        size_t h = home(t);
        Entry* slot = nullptr;
        for (size_t i = 0; i < kProbe && !slot; ++i) {
            Entry& e = slots[(h + i) % kSlots];
            if (e.type == t || !e.type) slot = &e;
        }
        if (!slot) slot = &slots[(h + next_victim++ % kProbe) % kSlots];
        *slot = Entry{t, t->tp_version_tag, generation, bits};
    }
};
TypeCache g_kinds, g_render;
unsigned long long g_generation = 1;
long long g_token = -1;

// Registering a class with an ABC changes isinstance answers without touching
// the instance's type: abc counts every registration in its cache token.
void sync_abc_generation() {
    py::object token = zyv::steal(PyObject_CallNoArgs(S.abc_token));
    long long v = PyLong_AsLongLong(token.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (v != g_token) {
        g_token = v;
        ++g_generation;
    }
}

bool has_body(PyObject* attr, PyCFunction body) {
    return body && attr && Py_TYPE(attr) == &PyMethodDescr_Type &&
           reinterpret_cast<PyMethodDescrObject*>(attr)->d_method->ml_meth == body;
}

}  // namespace

Kinds::Kinds() {
    cached_ = true;
    for (int k = 0; k < kKinds; ++k) {
        // A name that is gone fails only where a test needs it.
        PyObject* v = PyDict_GetItemWithError(S.globals, kind_name(k));
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        if (v) cls_[k] = zyv::borrow(v);
        if (v != S.originals[k]) cached_ = false;
    }
    if (cached_) sync_abc_generation();
}

unsigned Kinds::bits(PyObject* obj) {
    PyTypeObject* t = Py_TYPE(obj);
    if (const Entry* e = g_kinds.find(t, g_generation)) return e->bits;
    // An instance whose __class__ is not the type's own answers for itself.
    bool plain = _PyType_Lookup(t, ZYV_NAME("__class__")) == S.object_class;
    unsigned b = 0;
    for (int k = 0; k < kKinds; ++k) {
        int r = PyObject_IsInstance(obj, cls_[k].ptr());
        if (r < 0) throw py::error_already_set();
        if (r) b |= 1u << k;
    }
    if (plain && t->tp_version_tag) g_kinds.store(t, g_generation, b);
    return b;
}

PyObject* Kinds::cls(Kind k) {
    if (!cls_[k]) global(kind_name(k));  // raises NameError
    return cls_[k].ptr();
}

bool Kinds::is(PyObject* obj, Kind k) {
    if (cached_) return (bits(obj) >> k) & 1u;
    int r = PyObject_IsInstance(obj, cls(k));
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

unsigned render_bits(PyObject* obj) {
    PyTypeObject* t = Py_TYPE(obj);
    if (const Entry* e = g_render.find(t, 0)) return e->bits;
    unsigned b = 0;
    if (has_body(_PyType_Lookup(t, ZYV_NAME("__format__")), S.base_format)) b |= kFormatOurs;
    if (has_body(_PyType_Lookup(t, ZYV_NAME("__len__")), S.base_len)) b |= kLenOurs;
    if (t->tp_version_tag) g_render.store(t, 0, b);
    return b;
}

py::object item(PyObject* list, Py_ssize_t i) {
    Py_ssize_t n = PyList_GET_SIZE(list);
    if (i < 0) i += n;
    if (i < 0 || i >= n) zyv::raise(PyExc_IndexError, "list index out of range");
    return zyv::borrow(PyList_GET_ITEM(list, i));
}

void require_type(PyObject* value, PyTypeObject* type, const char* name) {
    if (Py_TYPE(value) != type)
        zyv::raise(PyExc_TypeError, std::string("Argument '") + name + "' has incorrect type (expected " +
                                        type->tp_name + ", got " + Py_TYPE(value)->tp_name + ")");
}

std::pair<py::object, py::object> unpack2(PyObject* value) {
    if ((PyTuple_CheckExact(value) || PyList_CheckExact(value)) && PySequence_Fast_GET_SIZE(value) == 2) {
        PyObject** items = PySequence_Fast_ITEMS(value);
        return {zyv::borrow(items[0]), zyv::borrow(items[1])};
    }
    PyObject* it = PyObject_GetIter(value);
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value)->tp_iter && !PySequence_Check(value)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value)->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = zyv::steal(it);
    py::object got[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* v = PyIter_Next(iter.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
        got[i] = zyv::steal(v);
    }
    PyObject* extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        zyv::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {std::move(got[0]), std::move(got[1])};
}

py::object as_list(PyObject* value) {
    if (PyList_CheckExact(value)) return zyv::borrow(value);
    return zyv::steal(PySequence_List(value));
}

}  // namespace tr
