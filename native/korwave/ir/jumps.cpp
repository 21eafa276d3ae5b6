// _check_attr of every class: nothing, a jump's destination by target object
// (JumpImmIR), or by the instruction's own tag (conditional and inside jumps).
#include "ir.hpp"

#include <zyv/written.hpp>

namespace ir {
namespace {

// self.cmd_idx = 0 without a kernel, else
// self.kernel.instr_target_map.get(self.target.tag, -1)
void resolve_target(PyObject* self) {
    // Reads kernel first, so a jump with no kernel gets cmd_idx 0 and its target is never read,
    // even if target is unset.
    py::object kernel = zyv::getattr(self, ZYV_NAME("kernel"));
    if (kernel.ptr() == Py_None) {
        PyObject* zero = zyv::int_const<0>();
        zyv::written::store(self, ZYV_NAME("cmd_idx"), zero);
        return;
    }
    PyObject* minus_one = zyv::int_const<-1>();
    py::object map = zyv::getattr(kernel.ptr(), ZYV_NAME("instr_target_map"));
    py::object target = zyv::getattr(self, ZYV_NAME("target"));
    py::object tag = zyv::getattr(target.ptr(), ZYV_NAME("tag"));
    py::object idx;
    // An exact dict is looked up directly, and a tag that is absent gives -1 without calling get.
    // A dict subclass or other mapping goes through its own get, so any override of get is
    // honoured. A lookup error, such as an unhashable tag, propagates instead of becoming -1.
    if (PyDict_CheckExact(map.ptr())) {
        PyObject* v = PyDict_GetItemWithError(map.ptr(), tag.ptr());
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        idx = zyv::borrow(v ? v : minus_one);
    } else {
        idx = zyv::call_method(map.ptr(), ZYV_NAME("get"), tag.ptr(), minus_one);
    }
    zyv::written::store(self, ZYV_NAME("cmd_idx"), idx.ptr());
}

// self.jumpaddr = self.index_map.get(self.tag)
void resolve_shared(PyObject* self) {
    py::object map = zyv::getattr(self, ZYV_NAME("index_map"));
    py::object tag = zyv::getattr(self, ZYV_NAME("tag"));
    py::object idx;
    // Same split as in resolve_target, but an absent tag gives None. A non-dict mapping's get is
    // called with the tag alone, so that mapping's own default applies.
    if (PyDict_CheckExact(map.ptr())) {
        PyObject* v = PyDict_GetItemWithError(map.ptr(), tag.ptr());
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        idx = zyv::borrow(v ? v : Py_None);
    } else {
        idx = zyv::call_method(map.ptr(), ZYV_NAME("get"), tag.ptr());
    }
    zyv::written::store(self, ZYV_NAME("jumpaddr"), idx.ptr());
}

py::object mapping_target_body(const Call& c) {
    no_args(c, "JumpImmIR.mapping_target");
    resolve_target(c.self());
    return py::none();
}

// JumpImmIR._check_attr: self.mapping_target()
void check_jump(PyObject* self) {
    // When the class's mapping_target is the table's own entry, the resolution runs inline. An
    // override is called through Python instead, so a subclass can change how its target is found.
    if (is_our(type_lookup(self, ZYV_NAME("mapping_target")), mapping_target_fn()))
        resolve_target(self);
    else
        zyv::call_method(self, ZYV_NAME("mapping_target"));
}

// Each body below rejects every argument and returns None; its work is done on self's attributes.
py::object check_nothing_body(const Call& c) {
    no_args(c, "IRBase._check_attr");
    return py::none();
}
py::object check_jump_body(const Call& c) {
    no_args(c, "JumpImmIR._check_attr");
    check_jump(c.self());
    return py::none();
}
py::object check_shared_body(const Call& c) {
    no_args(c, "_check_attr");
    resolve_shared(c.self());
    return py::none();
}

// The hexadecimal digits of hex(v) after "0x" (hex(v)[2:]), zero-filled on
// the left to `width`.
void hex_field(std::string& out, PyObject* self, PyObject* attr, size_t width) {
    py::object v = zyv::getattr(self, attr);
    py::object h = zyv::steal(PyNumber_ToBase(v.ptr(), 16));
    std::string_view s = zyv::utf8(h.ptr());
    // For v = 10, PyNumber_ToBase gives "0xa" and the slice leaves "a", which width 2 pads to
    // "0a". A result longer than width is written whole, not cut.
    s = s.size() > 2 ? s.substr(2) : std::string_view();
    if (s.size() < width) out.append(width - s.size(), '0');
    out += s;
}

}  // namespace

FastFn mapping_target_fn() { return zyv::entry<mapping_target_body>; }

// Picks the _check_attr entry for a row; every kind other than jump_target and shared_tag gets the
// no-op body.
FastFn check_fn(Check kind) {
    switch (kind) {
        case Check::jump_target: return zyv::entry<check_jump_body>;
        case Check::shared_tag: return zyv::entry<check_shared_body>;
        default: return zyv::entry<check_nothing_body>;
    }
}

Dispatch dispatch(PyObject* self) {
    // Results are kept per type in the TypeTable, so the lookups in the lambda run on a type's
    // first dispatch; self is used only to read that type's attributes.
    static zyv::TypeTable<Dispatch> cache;
    return cache.get(Py_TYPE(self), [self](PyTypeObject*) {
        Dispatch fresh;
        fresh.str_ours = is_our(type_lookup(self, ZYV_NAME("__str__")), str_fn());
        PyObject* f = type_lookup(self, ZYV_NAME("_check_attr"));
        // Mirrors check_fn and check_jump. The no-op entry gives nothing. The jump entry gives
        // target only when mapping_target is also the table's own, otherwise call_mapping. The
        // shared entry gives shared, and any other _check_attr is called through Python.
        fresh.check = is_our(f, zyv::entry<check_nothing_body>) ? Dispatch::nothing
                      : is_our(f, zyv::entry<check_jump_body>)
                          ? (is_our(type_lookup(self, ZYV_NAME("mapping_target")), mapping_target_fn())
                                 ? Dispatch::target
                                 : Dispatch::call_mapping)
                      : is_our(f, zyv::entry<check_shared_body>) ? Dispatch::shared
                                                                 : Dispatch::call;
        // pack holds the Row behind _pack_cmd when that member is the table's pack entry, and null
        // otherwise.
        fresh.pack = our_row(type_lookup(self, ZYV_NAME("_pack_cmd")), pack_fn());
        return fresh;
    });
}

void run_check(PyObject* self) {
    // Has the same effect as calling self._check_attr(), but skips the Python call whenever the
    // class's member is one of this file's entries.
    switch (dispatch(self).check) {
        case Dispatch::nothing: return;
        case Dispatch::target: return resolve_target(self);
        case Dispatch::call_mapping: zyv::call_method(self, ZYV_NAME("mapping_target")); return;
        case Dispatch::shared: return resolve_shared(self);
        case Dispatch::call: zyv::call_method(self, ZYV_NAME("_check_attr")); return;
    }
}

// Two- and four-digit hex pieces for instruction texts; a value needing more digits is written in
// full.
void piece_hex2(std::string& out, PyObject* self, PyObject* attr) { hex_field(out, self, attr, 2); }
void piece_hex4(std::string& out, PyObject* self, PyObject* attr) { hex_field(out, self, attr, 4); }

}  // namespace ir
