// Category tests of instructions, answered once per type while the module's
// names are the IR classes themselves.
#include "translate.hpp"

namespace tr {

Refs& refs() {
    static Refs r;
    return r;
}

const char* const kKindNames[kKinds] = {
#define TR_KIND_NAME(k, name) #name,
    TR_KINDS(TR_KIND_NAME)
#undef TR_KIND_NAME
};

namespace {

// Answers kept per type, valid for one version of the type (and, for the
// category tests, one generation of abc registrations).
zyv::TypeTable<unsigned> g_kinds, g_render;
unsigned long long g_generation = 1;
long long g_token = -1;

// Registering a class with an ABC changes isinstance answers without touching
// the instance's type: abc counts every registration in its cache token.
void sync_abc_generation() {
    py::object token = zyv::steal(PyObject_CallNoArgs(refs().abc_token));
    long long v = PyLong_AsLongLong(token.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (v != g_token) {
        g_token = v;
        ++g_generation;
    }
}

bool has_body(PyObject* attr, PyCFunction body) {
    PyMethodDef* def = zyv::method_descr_def(attr);
    return body && def && def->ml_meth == body;
}

}  // namespace

// The module globals that name the classes, interned, in Kind order.
static PyObject* const* kind_names() {
    static PyObject* const names[kKinds] = {
#define TR_KIND_KEY(k, name) ZYV_NAME(#name),
        TR_KINDS(TR_KIND_KEY)
#undef TR_KIND_KEY
    };
    return names;
}

Kinds::Kinds() : names_(refs().globals, kind_names()) {
    // Without class versions nothing is kept across calls: the call's own
    // answers serve, as they do for names rebound.
    cached_ = ZYV_CLASS_VERSIONS;
    for (int k = 0; k < kKinds && cached_; ++k) {
        // A name that is gone fails only where a test needs it.
        py::object bound = zyv::find_global(refs().globals, kind_names()[k]);
        cached_ = bound.ptr() == refs().originals[k];
    }
    if (cached_) sync_abc_generation();
}

unsigned Kinds::bits(PyObject* obj) {
    PyTypeObject* t = Py_TYPE(obj);
    if (const unsigned* bits = g_kinds.find(t, g_generation)) return *bits;
    // An instance whose __class__ is not the type's own answers for itself.
    bool plain = zyv::answers_by_type(t);
    unsigned b = 0;
    for (int k = 0; k < kKinds; ++k) {
        if (zyv::isinstance(obj, refs().originals[k])) b |= 1u << k;  // the module's names are these
    }
    if (plain) g_kinds.store(t, g_generation, b);
    return b;
}

unsigned render_bits(PyObject* obj) {
    PyTypeObject* t = Py_TYPE(obj);
    if (const unsigned* bits = g_render.find(t)) return *bits;
    unsigned b = 0;
    if (has_body(zyv::type_lookup(t, ZYV_NAME("__format__")), refs().base_format)) b |= kFormatOurs;
    if (has_body(zyv::type_lookup(t, ZYV_NAME("__len__")), refs().base_len)) b |= kLenOurs;
    g_render.store(t, 0, b);
    return b;
}

}  // namespace tr
