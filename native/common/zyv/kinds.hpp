// isinstance against a few module-global classes over one pass of an IR list,
// asked once per type of object.
//
//   static PyObject* const names[] = {ZYV_NAME("IRNop"), ZYV_NAME("UnfixIR")};
//   zyv::Kinds<2> kinds(module_dict, names);     // one pass
//   if (kinds.is(ir, 0)) ...                      // isinstance(ir, IRNop)
#pragma once

#include "cpython.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace zyv {

// Whether isinstance(obj, C) for an instance of t depends on t alone, for a
// class C whose metaclass answers by type: isinstance reads obj.__class__
// when type(obj) is not a subclass, and only object's own __class__, reached
// by default attribute access, answers type(obj) (a __getattr__ hook is not
// consulted for it).
inline bool answers_by_type(PyTypeObject* t) {
    static PyObject* object_class = type_lookup(&PyBaseObject_Type, ZYV_NAME("__class__"));
    static PyObject* object_getattribute = type_lookup(&PyBaseObject_Type, ZYV_NAME("__getattribute__"));
    if (type_lookup(t, ZYV_NAME("__class__")) != object_class) return false;
    return t->tp_getattro == PyObject_GenericGetAttr ||
           type_lookup(t, ZYV_NAME("__getattribute__")) == object_getattribute;
}
// Whether isinstance(x, cls) is decided by type(x) (and the class's own
// state): cls's metaclass checks instances as `type` or `abc.ABCMeta` do.
inline bool checks_by_type(PyObject* cls) {
    static PyObject* type_check = type_lookup(&PyType_Type, ZYV_NAME("__instancecheck__"));
    static PyObject* abc_check = [] {
        py::object abc = steal(PyImport_ImportModule("abc"));
        py::object meta = getattr(abc.ptr(), ZYV_NAME("ABCMeta"));
        return Py_NewRef(type_lookup(reinterpret_cast<PyTypeObject*>(meta.ptr()), ZYV_NAME("__instancecheck__")));
    }();  // kept for the process
    if (!PyType_Check(cls)) return false;
    PyObject* check = type_lookup(Py_TYPE(cls), ZYV_NAME("__instancecheck__"));
    return check == type_check || check == abc_check;
}

// The module-global names one pass reads (classes, functions, modules), each
// looked up when first needed and held for the pass (NameError then, as a
// Python body raises it where it reads the name), with isinstance answers kept
// per type of object while both the class and the object's type answer by
// type.  `forget` drops names and answers after foreign code ran, which could
// have rebound names or registered classes.
template <size_t N>
class Kinds {
    static_assert(N <= 32, "one bit per name");

public:
    // `names`: interned str kept for the process (N of them).
    Kinds(PyObject* module_dict, PyObject* const* names) : dict_(module_dict), names_(names) {}
    Kinds(const Kinds&) = delete;
    Kinds& operator=(const Kinds&) = delete;

    // The global names[k] for this pass (borrowed: held by the pass).
    PyObject* get(size_t k) {
        if (!held_[k]) {
            held_[k] = global(dict_, names_[k]);
            if (checks_by_type(held_[k].ptr())) by_type_ |= 1u << k;
        }
        return held_[k].ptr();
    }
    // isinstance(obj, get(k)).
    bool is(PyObject* obj, size_t k) {
        PyTypeObject* t = Py_TYPE(obj);
        Entry* e = last_ && last_->type == t ? last_ : peek(t);
        if (e && (e->known & (1u << k))) {  // asked before in this pass
            last_ = e;
            return (e->value & (1u << k)) != 0;
        }
        return ask_kind(obj, k);
    }
    void forget() {
        for (auto& h : held_) h = py::object();
        by_type_ = 0;
        slots_.clear();
        types_.clear();
        count_ = 0;
        last_ = nullptr;
    }

private:
    struct Entry {
        PyTypeObject* type = nullptr;
        bool plain = false;  // answers_by_type(type)
        uint32_t known = 0, value = 0;
    };
    PyObject* dict_;
    PyObject* const* names_;
    std::array<py::object, N> held_;
    uint32_t by_type_ = 0;
    // Open addressing over the types met in the pass, which are held: no entry
    // is ever evicted.
    std::vector<Entry> slots_;
    std::vector<py::object> types_;
    size_t count_ = 0;
    Entry* last_ = nullptr;

    // The answer not kept yet: asked, and kept when it depends on the type alone.
    [[gnu::noinline]] bool ask_kind(PyObject* obj, size_t k) {
        PyObject* cls = get(k);
        PyTypeObject* t = Py_TYPE(obj);
        const bool exact = reinterpret_cast<PyObject*>(t) == cls;  // isinstance's own first test
        const uint32_t bit = 1u << k;
        if (!(by_type_ & bit)) return exact || ask(obj, cls);
        Entry* e = find(t);
        if (e->known & bit) return (e->value & bit) != 0;
        if (!e->plain) return exact || ask(obj, cls);
        bool r = exact || ask(obj, cls);
        // isinstance may have run Python code (a subclass hook) that used this
        // pass: look the entry up again.
        if (!exact) e = find(t);
        if (held_[k].ptr() == cls && (by_type_ & bit)) {
            e->known |= bit;
            if (r) e->value |= bit;
        }
        return r;
    }
    static bool ask(PyObject* obj, PyObject* cls) { return isinstance(obj, cls); }
    static size_t hash(PyTypeObject* t) {
        return static_cast<size_t>((reinterpret_cast<uintptr_t>(t) >> 4) * 0x9E3779B97F4A7C15ull >> 40);
    }
    // The entry of a type met before in the pass, or null.
    Entry* peek(PyTypeObject* t) {
        if (slots_.empty()) return nullptr;
        size_t mask = slots_.size() - 1;
        for (size_t i = hash(t) & mask;; i = (i + 1) & mask) {
            if (slots_[i].type == t) return &slots_[i];
            if (!slots_[i].type) return nullptr;
        }
    }
    Entry* slot_of(PyTypeObject* t) {
        size_t mask = slots_.size() - 1;
        for (size_t i = hash(t) & mask;; i = (i + 1) & mask)
            if (slots_[i].type == t || !slots_[i].type) return &slots_[i];
    }
    Entry* find(PyTypeObject* t) {
        if (last_ && last_->type == t) return last_;
        if ((count_ + 1) * 2 > slots_.size()) grow();
        Entry* e = slot_of(t);
        if (!e->type) {
            types_.push_back(borrow(reinterpret_cast<PyObject*>(t)));
            *e = Entry{t, answers_by_type(t)};
            ++count_;
        }
        return last_ = e;
    }
    void grow() {
        std::vector<Entry> old(slots_.size() ? slots_.size() * 2 : 16);
        old.swap(slots_);
        for (const Entry& e : old)
            if (e.type) *slot_of(e.type) = e;
        last_ = nullptr;
    }
};

}  // namespace zyv
