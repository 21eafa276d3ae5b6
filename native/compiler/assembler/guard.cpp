// Whether the built-in classes are still what the module made: the one-pass
// compiler runs only then.  The interpreter gives a class a new version tag
// whenever the class or one of its bases is changed; while the tag recorded
// here still holds, nothing changed.  A class whose tag moved is compared with
// the snapshot of its namespace taken at import (a patch that was undone
// passes again).
#include "asm.hpp"

namespace zasm {
namespace {

struct Snapshot {
    PyObject* dict = nullptr;  // copy of the class namespace
    PyObject* mro = nullptr;   // the MRO tuple
    unsigned int tag = 0;
};
std::vector<Snapshot> snaps;
Snapshot abi_snap;

const char* const config_keys[] = {"abi_map", "comment_tag", "section_tag", "jump_symbol", "header_instructions"};

bool is_config_key(PyObject* key) {
    for (const char* k : config_keys)
        if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, k) == 0) return true;
    return false;
}

unsigned int current_tag(PyTypeObject* t) { return zyv::type_version(t); }

Snapshot take(PyObject* cls) {
    auto* t = reinterpret_cast<PyTypeObject*>(cls);
    Snapshot s;
    s.dict = PyDict_Copy(zyv::type_dict(t).ptr());
    Py_INCREF(t->tp_mro);
    s.mro = t->tp_mro;
    s.tag = current_tag(t);
    return s;
}

// Entries the interpreter adds to a class by itself (copyreg caches the slot
// names of a class that copy or pickle met); they change no behaviour.
bool is_cache_key(PyObject* key) {
    return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "__slotnames__") == 0;
}
Py_ssize_t own_size(PyObject* d) {
    Py_ssize_t n = 0, pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(d, &pos, &key, &value)) n += !is_cache_key(key);
    return n;
}

// Same keys, each bound to the same object (config keys: present, any value).
bool same_namespace(PyObject* snap, PyObject* now, bool allow_config) {
    if (own_size(snap) != own_size(now)) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(snap, &pos, &key, &value)) {
        if (is_cache_key(key)) continue;
        PyObject* cur = PyDict_GetItemWithError(now, key);
        if (!cur) {
            PyErr_Clear();
            return false;
        }
        if (cur != value && !(allow_config && is_config_key(key))) return false;
    }
    return true;
}

bool same_mro(PyObject* snap, PyObject* now) {
    if (!now || PyTuple_GET_SIZE(snap) != PyTuple_GET_SIZE(now)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(snap); ++i)
        if (PyTuple_GET_ITEM(snap, i) != PyTuple_GET_ITEM(now, i)) return false;
    return true;
}

int row_of(PyObject* cls) {
    const auto& classes = refs().classes;
    for (size_t i = 0; i < classes.size(); ++i)
        if (classes[i] == cls) return static_cast<int>(i);
    return -1;
}

}  // namespace

void snapshot_classes() {
    snaps.clear();
    for (PyObject* cls : refs().classes) snaps.push_back(take(cls));
    abi_snap = take(refs().abi);
}

bool class_unchanged(int row) {
    auto* t = reinterpret_cast<PyTypeObject*>(refs().classes[static_cast<size_t>(row)]);
    Snapshot& s = snaps[static_cast<size_t>(row)];
    if (reinterpret_cast<PyObject*>(Py_TYPE(t)) != refs().abi) return false;
    if (s.tag != 0 && zyv::type_version(t) == s.tag) return true;
    if (!same_mro(s.mro, t->tp_mro)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(s.mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(s.mro, i);
        if (base == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) continue;
        int r = row_of(base);
        if (r < 0) return false;
        auto* bt = reinterpret_cast<PyTypeObject*>(base);
        if (!same_namespace(snaps[static_cast<size_t>(r)].dict, bt->tp_dict, false)) return false;
    }
    s.tag = current_tag(t);
    return true;
}

bool abi_unchanged() {
    auto* t = reinterpret_cast<PyTypeObject*>(refs().abi);
    if (Py_TYPE(t) != &PyType_Type) return false;
    if (abi_snap.tag != 0 && zyv::type_version(t) == abi_snap.tag) return true;
    if (!same_mro(abi_snap.mro, t->tp_mro) || !same_namespace(abi_snap.dict, t->tp_dict, true)) return false;
    abi_snap.tag = current_tag(t);
    return true;
}

}  // namespace zasm
