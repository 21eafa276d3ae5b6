// The generic initialiser: binds the row's parameters, passes the other
// keywords along type(self).__mro__ to IRBase (running the table's own
// initialisers directly, anything else through a normal call), then sets the
// row's fields in order.
#include "ir.hpp"

#include <zyv/twins.hpp>

namespace ir {
namespace {

std::string quoted_list(const std::vector<const char*>& names) {
    std::string s;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) s += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        s += "'";
        s += names[i];
        s += "'";
    }
    return s;
}

bool same_name(PyObject* a, PyObject* b) {
    if (a == b) return true;
    int eq = PyUnicode_Compare(a, b);
    if (eq == -1 && PyErr_Occurred()) throw py::error_already_set();
    return eq == 0;
}

PyObject* dflt_value(Dflt d) {
    switch (d) {
        case Dflt::none: return Py_None;
        case Dflt::true_: return Py_True;
        case Dflt::false_: return Py_False;
        case Dflt::zero: {
            static PyObject* zero = PyLong_FromLong(0);
            return zero;
        }
        case Dflt::one: {
            static PyObject* one = PyLong_FromLong(1);
            return one;
        }
        default: return nullptr;
    }
}

PyObject* sim_member(PyObject* self, long value) {
    int i = value == 0 ? 0 : value == 1 ? 1 : value == 4 ? 2 : value == 8 ? 3 : 4;
    if (type_lookup(self, ZYV_NAME("SimIRType")) == H.sim_type) return Py_NewRef(H.sim_members[i]);
    static const char* names[5] = {"NORMAL", "WAIT", "LOOP", "JUMP", "IGNORE"};
    py::object st = zyv::getattr(self, ZYV_NAME("SimIRType"));
    return py::getattr(st, names[i]).release().ptr();
}

void run_init(const Row& row, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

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
        if (const Row* r = our_row(f, init_entry)) {
            run_init(*r, self, kwv, 0, kwnames);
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

void run_init(const Row& row, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const int np = static_cast<int>(row.params.size());
    Bound b;
    bind_args(row.init_qualname, row.params.data(), np, row.param_names, args, nargs, kwnames, true, b);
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
        PyTypeObject* want = cv == Conv::list_exact ? &PyList_Type : cv == Conv::str_exact ? &PyUnicode_Type : nullptr;
        if (want && Py_TYPE(b.vals[i]) != want)
            zyv::raise(PyExc_TypeError, std::string("Argument '") + row.params[i].name +
                                            "' has incorrect type (expected " + want->tp_name + ", got " +
                                            Py_TYPE(b.vals[i])->tp_name + ")");
    }

    bool base = row.bases.size() == 2 && std::string_view(row.bases[1]) == "abc.ABC";
    if (!base) {
        init_next(row.cls, self, b.kwv, b.kwnames);
        if (row.resim) {
            // SimulationIR.__init__(self, **kwargs), as the class holds it now.
            PyObject* sim_cls = row_of(H.sim_init)->cls;
            PyObject* f = own_member(reinterpret_cast<PyTypeObject*>(sim_cls), ZYV_NAME("__init__"));
            if (const Row* r = our_row(f, init_entry)) {
                run_init(*r, self, b.kwv, 0, b.kwnames);
            } else {
                py::object fn = zyv::getattr(sim_cls, ZYV_NAME("__init__"));
                std::vector<PyObject*> argv(1 + (b.kwnames ? PyTuple_GET_SIZE(b.kwnames) : 0));
                argv[0] = self;
                for (size_t k = 1; k < argv.size(); ++k) argv[k] = b.kwv[k - 1];
                zyv::vcall(fn.ptr(), argv.data(), 1, b.kwnames);
            }
        }
        if (row.after_base) row.after_base(row, self, b.vals);
    }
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
                v = type_lookup(self, ZYV_NAME("generate_tag")) == H.gen_tag_prop
                        ? zyv::random_tag()
                        : zyv::getattr(self, ZYV_NAME("generate_tag"));
                break;
            case Src::kernel: v = zyv::borrow(kernel_kw(b.kwv, b.kwnames)); break;
            case Src::hook: s.hook(row, self, b.vals); continue;
        }
        zyv::setattr(self, s.name, v.ptr());
    }
}

}  // namespace

PyObject* init_entry(PyObject* data, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        nargs = PyVectorcall_NARGS(nargs);
        const Row& row = *row_of(data);
        if (nargs < 1) zyv::raise(PyExc_TypeError, row.init_qualname + "() missing 1 required positional argument: 'self'");
        run_init(row, args[0], args + 1, nargs - 1, kwnames);
        Py_RETURN_NONE;
    } catch (...) {
        zyv::set_error_from_current_exception();
        return nullptr;
    }
}

void bind_args(const std::string& qualname, const Param* params, int np, PyObject* const* names, PyObject* const* args,
          Py_ssize_t nargs, PyObject* kwnames, bool extra_kw, Bound& out) {
    if (nargs > np) {
        int required = 0;
        for (int i = 0; i < np; ++i) required += params[i].dflt == Dflt::required;
        std::string takes = required == np ? std::to_string(np + 1)
                                           : "from " + std::to_string(required + 1) + " to " + std::to_string(np + 1);
        zyv::raise(PyExc_TypeError, qualname + "() takes " + takes + " positional argument" +
                                        (np == 0 && required == np ? "" : "s") + " but " +
                                        std::to_string(nargs + 1) + (nargs + 1 == 1 ? " was" : " were") + " given");
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out.vals[i] = args[i];
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    PyObject* const* kwv = args + nargs;
    out.kwv = kwv;
    out.kwnames = nkw ? kwnames : nullptr;
    if (nkw && np) {
        std::vector<int> slot(static_cast<size_t>(nkw), -1);
        bool consumed = false;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* name = PyTuple_GET_ITEM(kwnames, k);
            for (int j = 0; j < np; ++j)
                if (names[j] == name) { slot[k] = j; break; }
            if (slot[k] < 0)
                for (int j = 0; j < np; ++j)
                    if (same_name(names[j], name)) { slot[k] = j; break; }
            if (slot[k] >= 0) {
                if (out.vals[slot[k]])
                    zyv::raise(PyExc_TypeError, qualname + "() got multiple values for argument '" +
                                                    params[slot[k]].name + "'");
                out.vals[slot[k]] = kwv[k];
                consumed = true;
            }
        }
        if (consumed) {
            for (Py_ssize_t k = 0; k < nkw; ++k)
                if (slot[k] < 0) {
                    out.rest.push_back(kwv[k]);
                    out.rest_names.push_back(PyTuple_GET_ITEM(kwnames, k));
                }
            out.kwv = out.rest.data();
            if (out.rest.empty()) {
                out.kwnames = nullptr;
            } else {
                out.names_holder = zyv::steal(PyTuple_New(static_cast<Py_ssize_t>(out.rest.size())));
                for (size_t k = 0; k < out.rest.size(); ++k)
                    PyTuple_SET_ITEM(out.names_holder.ptr(), k, Py_NewRef(out.rest_names[k]));
                out.kwnames = out.names_holder.ptr();
            }
        }
    }
    if (!extra_kw && out.kwnames) {
        std::string k(zyv::utf8(PyTuple_GET_ITEM(out.kwnames, 0)));
        zyv::raise(PyExc_TypeError, qualname + "() got an unexpected keyword argument '" + k + "'");
    }
    std::vector<const char*> missing;
    for (int i = 0; i < np; ++i)
        if (!out.vals[i]) {
            out.vals[i] = dflt_value(params[i].dflt);
            if (!out.vals[i]) missing.push_back(params[i].name);
        }
    if (!missing.empty())
        zyv::raise(PyExc_TypeError, qualname + "() missing " + std::to_string(missing.size()) +
                                        " required positional argument" + (missing.size() == 1 ? "" : "s") +
                                        ": " + quoted_list(missing));
}

}  // namespace ir
