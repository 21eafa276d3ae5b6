// The generic initialiser: binds the row's parameters, passes the other
// keywords along type(self).__mro__ to IRBase (running the table's own
// initialisers directly, anything else through a normal call), then sets the
// row's fields in order.
#include "ir.hpp"

#include <zyv/written.hpp>

#include <zyv/seq.hpp>
#include <zyv/shared_defs.hpp>

namespace ir {
namespace {

bool same_name(PyObject* a, PyObject* b) {
    if (a == b) return true;
    int eq = PyUnicode_Compare(a, b);
    if (eq == -1 && PyErr_Occurred()) throw py::error_already_set();
    return eq == 0;
}

PyObject* sim_member(PyObject* self, long value) {
    int i = value == 0 ? 0 : value == 1 ? 1 : value == 4 ? 2 : value == 8 ? 3 : 4;
    if (type_lookup(self, ZYV_NAME("SimIRType")) == refs().sim_type) return Py_NewRef(refs().sim_members[i]);
    static const char* names[5] = {"NORMAL", "WAIT", "LOOP", "JUMP", "IGNORE"};
    py::object st = zyv::getattr(self, ZYV_NAME("SimIRType"));
    return zyv::getattr(st.ptr(), zyv::interned(names[i])).release().ptr();
}

// Runs a class row's initialiser.  The chain passes on only keywords, in a
// call whose instance comes apart from its arguments (Call::bound).
void run_init(const Row& row, const Call& c);

// fn(self, **kw): fn as a method of self, called with the keywords only.
void call_bound(PyObject* fn, PyObject* self, PyObject* const* kwv, PyObject* kwnames) {
    py::object bound = zyv::steal(PyMethod_New(fn, self));
    zyv::vcall(bound.ptr(), kwv, 0, kwnames);
}

// Calls the initialiser that follows `cls` in type(self).__mro__ with the
// keywords only.
void init_next(PyObject* cls, PyObject* self, PyObject* const* kwv, PyObject* kwnames) {
    PyObject* mro = Py_TYPE(self)->tp_mro;
    Py_ssize_t n = PyTuple_GET_SIZE(mro), i = 0;
    while (i < n && PyTuple_GET_ITEM(mro, i) != cls) ++i;
    if (i == n)
        zyv::raise(PyExc_TypeError, std::string("super(type, obj): obj must be an instance or subtype of type"));
    for (++i; i < n; ++i) {
        auto* t = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        PyObject* f = own_member(t, ZYV_NAME("__init__"));
        if (!f) continue;
        if (const Row* r = our_row(f, init_fn())) {
            run_init(*r, Call{kwv, 0, kwnames, self});
            return;
        }
        // Any other initialiser: a normal call, bound as super() would bind it.
        py::object bound;
        descrgetfunc get = Py_TYPE(f)->tp_descr_get;
        if (get)
            bound = zyv::steal(get(f, self, reinterpret_cast<PyObject*>(Py_TYPE(self))));
        else
            bound = zyv::borrow(f);
        zyv::vcall(bound.ptr(), kwv, 0, kwnames);
        return;
    }
}

PyObject* kernel_kw(PyObject* const* kwv, PyObject* kwnames) {
    if (!kwnames) return Py_None;
    Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyTuple_GET_ITEM(kwnames, i) == ZYV_NAME("kernel")) return kwv[i];
    for (Py_ssize_t i = 0; i < n; ++i)
        if (same_name(PyTuple_GET_ITEM(kwnames, i), ZYV_NAME("kernel"))) return kwv[i];
    return Py_None;
}

void run_init(const Row& row, const Call& c) {
    const int np = static_cast<int>(row.params.size());
    struct {
        PyObject* vals[8];
        zyv::KwTail tail;
    } b;
    zyv::bind(c, row.init_signature, b.vals, nullptr, &b.tail);
    PyObject* self = c.self();
    for (int i = 0; i < np; ++i)
        if (!b.vals[i]) b.vals[i] = row.defaults[i];
    PyObject* const* kwv = b.tail.values;
    PyObject* kwnames = b.tail.names;
    // Declared float parameters are converted first, then exact-type checks.
    py::object converted[8];
    for (int i = 0; i < np; ++i)
        if (row.params[i].conv == Conv::real && !PyFloat_CheckExact(b.vals[i])) {
            double d = PyFloat_AsDouble(b.vals[i]);
            if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            converted[i] = zyv::steal(PyFloat_FromDouble(d));
            b.vals[i] = converted[i].ptr();
        }
    for (int i = 0; i < np; ++i) {
        Conv cv = row.params[i].conv;
        PyTypeObject* want = cv == Conv::list_exact || cv == Conv::frame_list ? &PyList_Type
                             : cv == Conv::str_exact                         ? &PyUnicode_Type
                                                                             : nullptr;
        if (want && Py_TYPE(b.vals[i]) != want)
            zyv::require_arg_type(b.vals[i], want, std::string(zyv::param_name(row.params[i].decl)).c_str());
    }
    for (int i = 0; i < np; ++i) {
        if (row.params[i].conv == Conv::frame) check_frame_index(b.vals[i]);
        if (row.params[i].conv == Conv::frame_list)
            zyv::for_each(b.vals[i], [](const py::object& idx) { check_frame_index(idx.ptr()); });
    }

    bool base = row.bases.size() == 2 && std::string_view(row.bases[1]) == "abc.ABC";
    if (!base) {
        init_next(row.cls, self, kwv, kwnames);
        if (row.resim) {
            // SimulationIR.__init__(self, **kwargs), as the class holds it now.
            PyObject* sim_cls = refs().sim_cls;
            PyObject* f = own_member(reinterpret_cast<PyTypeObject*>(sim_cls), ZYV_NAME("__init__"));
            if (const Row* r = our_row(f, init_fn())) {
                run_init(*r, Call{kwv, 0, kwnames, self});
            } else {
                py::object fn = zyv::getattr(sim_cls, ZYV_NAME("__init__"));
                call_bound(fn.ptr(), self, kwv, kwnames);
            }
        }
        if (row.after_base) row.after_base(row, self, b.vals);
    }
    // An instance held by its maker alone (the class's call) holds no record yet.
    auto setting = Py_REFCNT(self) == 1 ? zyv::written::setting_made(self) : zyv::written::setting_for(self);
    for (const Step& s : row.steps) {
        py::object v;
        switch (s.src) {
            case Src::param: v = zyv::borrow(b.vals[s.arg]); break;
            case Src::integer: v = zyv::steal(PyLong_FromLong(s.arg)); break;
            case Src::none: v = py::none(); break;
            case Src::false_: v = zyv::borrow(Py_False); break;
            case Src::true_: v = zyv::borrow(Py_True); break;
            case Src::new_list: v = zyv::steal(PyList_New(0)); break;
            case Src::new_dict: v = zyv::steal(PyDict_New()); break;
            case Src::sim_type: v = zyv::steal(sim_member(self, s.arg)); break;
            case Src::tag:
                v = type_lookup(self, ZYV_NAME("generate_tag")) == refs().gen_tag_prop
                        ? zyv::random_tag()
                        : zyv::getattr(self, ZYV_NAME("generate_tag"));
                break;
            case Src::kernel: v = zyv::borrow(kernel_kw(kwv, kwnames)); break;
            case Src::hook:
                s.hook(row, self, b.vals);
                setting = zyv::written::setting_for(self);  // the hook may run the user's code
                continue;
        }
        zyv::written::store(self, s.name, v.ptr(), setting);
    }
}

// The C entry of every class row's __init__: the class row is the row data.
py::object init_body(PyObject* data, const Call& c) {
    run_init(*row_of(data), c);
    return py::none();
}

}  // namespace

PyObject* default_value(std::string_view text) {
    if (text == "None") return Py_None;
    if (text == "True") return Py_True;
    if (text == "False") return Py_False;
    if (text == "0") return zyv::int_const<0>();
    if (text == "1") return zyv::int_const<1>();
    throw std::logic_error("no value for the default text '" + std::string(text) + "'");
}

FastFn init_fn() { return zyv::data_entry<init_body>; }

// What the interpreter's tp_init slot does for a class whose __init__ is a
// class attribute (look it up on type(self), call it with self first, refuse a
// result other than None), with our own initialiser run directly when the
// call has no keywords: no bound call, no argument tuple with self prepended.
int init_slot(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
    zyv::Inside inside;
    try {
        PyObject* f = type_lookup(self, ZYV_NAME("__init__"));
        if (!f) zyv::raise(PyExc_AttributeError, std::string("__init__"));
        const Row* r = our_row(f, init_fn());
        if (r && (!kwds || PyDict_GET_SIZE(kwds) == 0)) {
            PyObject* const* argv = &PyTuple_GET_ITEM(args, 0);
            run_init(*r, Call{argv, PyTuple_GET_SIZE(args), nullptr, self});
            return 0;
        }
        py::object held = zyv::borrow(f);
        descrgetfunc get = Py_TYPE(f)->tp_descr_get;
        py::object bound = get ? zyv::steal(get(f, self, reinterpret_cast<PyObject*>(Py_TYPE(self)))) : held;
        py::object result = zyv::steal(PyObject_Call(bound.ptr(), args, kwds));
        if (result.ptr() != Py_None) {
            PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(result.ptr())->tp_name);
            return -1;
        }
        return 0;
    } catch (...) {
        zyv::set_error_from_current_exception();
        return -1;
    }
}

}  // namespace ir
