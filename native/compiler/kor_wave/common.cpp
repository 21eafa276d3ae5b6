// Module state, cooperative initialisation and record construction.
#include "kw.hpp"

#include <cstdint>
#include <vector>

namespace kw {

// One Refs object for the whole process, made on first call; init_refs fills it, and later readers
// see the same instance.
Refs& refs() {
    static Refs r;
    return r;
}

void init_refs(PyObject* module_dict) {
    Refs& r = refs();
    r.globals = Py_NewRef(module_dict);
    // Each slot of r.names gets the interned string at the same index of kGlobalNames, so the two
    // must stay in the same order.
    for (std::size_t i = 0; i < r.names.size(); ++i) r.names[i] = zyv::interned(kGlobalNames[i]);
}

void init_next(PyObject* cls, PyObject* self, std::initializer_list<PyObject*> args) {
    PyObject* argv[4];
    // argv has room for four arguments, so this check has to run before the copy loop.
    if (args.size() > 4) throw std::logic_error("init_next: more than 4 arguments");
    Py_ssize_t n = 0;
    for (PyObject* a : args) argv[n++] = a;
    zyv::call_next(cls, self, ZYV_NAME("__init__"), argv, n, nullptr);
}

namespace {
// The record classes as the module found them at import, with their field
// names in declaration order.
std::vector<RecordClass>& originals() {
    static std::vector<RecordClass> v;
    return v;
}
// Remembers, for one class and one keyword tuple, whether build may call the class positionally;
// the pair is matched by pointer identity.
struct Verdict {
    PyObject* cls;
    PyObject* kwnames;
    bool positional;
};
std::vector<Verdict>& verdicts() {
    static std::vector<Verdict> v;
    return v;
}
// Whether cls(**dict(zip(kwnames, values))) is cls(*values): one of the
// module's own record classes, keywords given in field order.
bool positional(PyObject* cls, PyObject* kwnames) {
    for (const Verdict& v : verdicts())
        if (v.cls == cls && v.kwnames == kwnames) return v.positional;
    bool ok = false;
    for (const RecordClass& r : originals())
        if (r.cls == cls) ok = zyv::equal(r.fields, kwnames);
    // A false verdict is kept as well, so an unregistered class is scanned only once per keyword
    // tuple.
    verdicts().push_back(Verdict{cls, kwnames, ok});
    return ok;
}
}  // namespace

void register_record_class(PyObject* cls) {
    py::object fields = zyv::getattr(cls, ZYV_NAME("__dataclass_fields__"));
    py::object names = zyv::steal(PySequence_Tuple(fields.ptr()));
    PyObject* repr = zyv::type_lookup(reinterpret_cast<PyTypeObject*>(cls), ZYV_NAME("__repr__"));
    // The __repr__ lookup may find nothing; the record then holds null, and otherwise its own
    // reference.
    Py_XINCREF(repr);
    originals().push_back(RecordClass{py::object(zyv::borrow(cls)).release().ptr(), names.release().ptr(), repr});
}

const RecordClass* record_class(PyTypeObject* type) {
    for (const RecordClass& r : originals())
        if (r.cls == reinterpret_cast<PyObject*>(type)) return &r;
    return nullptr;
}

bool kept_isinstance(IsinstanceTable& table, PyObject* obj, PyObject* cls) {
    PyTypeObject* t = Py_TYPE(obj);
    if (reinterpret_cast<PyObject*>(t) == cls) return true;
    if (!Py_IS_TYPE(cls, &PyType_Type)) return zyv::isinstance(obj, cls);
    auto* cls_type = reinterpret_cast<PyTypeObject*>(cls);
    const auto generation = static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(cls));
    const unsigned int cls_version = zyv::type_version(cls_type);
    signed char answer;
    // A kept answer counts only while the class's version tag is nonzero and unchanged; a zero tag
    // is never stored, so every call recomputes.
    if (const KeptAnswer* kept = table.find(t, generation); kept && cls_version && kept->cls_version == cls_version) {
        answer = kept->answer;
    } else {
        static PyObject* const object_class = zyv::type_lookup(&PyBaseObject_Type, ZYV_NAME("__class__"));
        // 1 means a subtype; 0 means not, because the object's __class__ comes from object itself
        // and cannot claim another class; -1 sends the question to the full isinstance.
        if (PyType_IsSubtype(t, cls_type))
            answer = 1;
        else if (t->tp_getattro == PyObject_GenericGetAttr && zyv::type_lookup(t, ZYV_NAME("__class__")) == object_class)
            answer = 0;
        else
            answer = -1;
        if (cls_version) table.store(t, generation, KeptAnswer{cls_version, answer});
    }
    return answer >= 0 ? answer == 1 : zyv::isinstance(obj, cls);
}

py::object build(PyObject* cls, PyObject* kwnames, std::initializer_list<PyObject*> values) {
    // Slot 0 stays free for PY_VECTORCALL_ARGUMENTS_OFFSET, which leaves seven slots for values.
    // With two fields, the values go to argv[1] and argv[2], and nargsf is 2 | offset.
    PyObject* argv[8];
    if (values.size() > 7) throw std::logic_error("build: a record of more than 7 fields");
    size_t n = 0;
    for (PyObject* v : values) argv[1 + n++] = v;
    if (positional(cls, kwnames))
        return zyv::steal(PyObject_Vectorcall(cls, argv + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    // Here every value is passed by keyword, so the positional count is 0 and kwnames names all n
    // values in order.
    return zyv::steal(PyObject_Vectorcall(cls, argv + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

}  // namespace kw
