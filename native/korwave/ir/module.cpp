// Loading the module: the imported names, the export list, the twin
// definitions, then every class of the table in order.
#include "ir.hpp"

#include <zyv/shared_defs.hpp>

#include <deque>

namespace ir {

Refs refs;

namespace {

const char* const kModule = "zyvdriver.korwave._ir";

const char* const kAll[] = {
    "AssemblyError", "GenTagMixin", "IRBase", "PreIR", "korw_config", "UnfixIR", "IRFrameRst", "IRWaitTrig",
    "FixIR", "OverlapIR", "FakeIR", "ReconstitutionIR", "IRFrame", "IREnvelope", "IRNop", "IRDelay", "IRProt",
    "IRPth", "IRMov", "IRJmov", "IRNsw", "IRNlw", "IRPlaceholder", "IRTimingPlaceholder", "IRPlaycImm",
    "IRJumpImmTiming", "IRPlayImm", "IRCapture", "IRWait", "IRFrameAdd", "IRAdd", "IRPlayDDRImm",
    "IRArbWaveform", "LoadDDRIR", "IRWaitDDR", "IRLoadDDRImm", "SimulationIR", "IRLoadEvent", "IRJumpEvent",
    "IRClearEvent", "IRNativeLoop", "IRJumpImmNormal", "JumpImmIR", "IRWaitPoints"};

// Docstrings live as long as the process (the method tables point into them).
const char* keep(std::string s) {
    static std::deque<std::string> store;
    store.push_back(std::move(s));
    return store.back().c_str();
}
const char* sig_doc(const char* name, const std::string& params) {
    return keep(std::string(name) + "(" + params + ")\n--\n\n");
}

const char* dflt_text(Dflt d) {
    switch (d) {
        case Dflt::none: return "None";
        case Dflt::true_: return "True";
        case Dflt::false_: return "False";
        case Dflt::zero: return "0";
        case Dflt::one: return "1";
        default: return nullptr;
    }
}

std::string init_params(const Row& row) {
    std::string s = "self";
    for (const Param& p : row.params) {
        s += ", ";
        s += p.name;
        if (const char* d = dflt_text(p.dflt)) s += std::string("=") + d;
    }
    return s + ", **kwargs";
}

// ------------------------------------------------------------ abstract members
// A callable that forwards to a builtin function and can carry the
// __isabstractmethod__ mark that abc.abstractmethod sets.
PyObject* g_abstract_cls = nullptr;

py::object abstract_call(const Call& c) {
    py::object fn = zyv::getattr(c.self(), ZYV_NAME("__wrapped__"));
    return zyv::vcall(fn.ptr(), c.args + 1, static_cast<size_t>(c.nargs - 1), c.kwnames);
}

py::object abstract(py::handle fn, py::handle abstractmethod) {
    py::object body = zyv::steal(PyObject_CallNoArgs(g_abstract_cls));
    zyv::setattr(body.ptr(), ZYV_NAME("__wrapped__"), fn.ptr());
    return zyv::call(abstractmethod.ptr(), body.ptr());
}

// ------------------------------------------------------------ class signatures
// IRBase.__signature__: for a class whose initialiser is one of the table's,
// the signature of that initialiser without self, so inspect.signature reads
// like the Python declaration; None otherwise (inspect then looks further).
py::object signature_get(const Call& c) {
    PyObject* owner = c.nargs > 2 ? c.args[2] : Py_None;
    PyObject* instance = c.nargs > 1 ? c.args[1] : Py_None;
    if (instance != Py_None || !PyType_Check(owner)) return py::none();
    PyObject* mro = reinterpret_cast<PyTypeObject*>(owner)->tp_mro;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro); i < n; ++i) {
        auto* t = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        PyObject* f = own_member(t, ZYV_NAME("__init__"));
        if (!f) continue;
        const Row* row = our_row(f, init_entry);
        if (!row) return py::none();
        py::module_ inspect = py::module_::import("inspect");
        py::object P = inspect.attr("Parameter");
        py::list params;
        for (const Param& p : row->params) {
            py::object d;
            switch (p.dflt) {
                case Dflt::required: d = P.attr("empty"); break;
                case Dflt::none: d = py::none(); break;
                case Dflt::true_: d = py::bool_(true); break;
                case Dflt::false_: d = py::bool_(false); break;
                case Dflt::zero: d = py::int_(0); break;
                case Dflt::one: d = py::int_(1); break;
            }
            params.append(P(p.name, P.attr("POSITIONAL_OR_KEYWORD"), py::arg("default") = d));
        }
        params.append(P("kwargs", P.attr("VAR_KEYWORD")));
        return inspect.attr("Signature")(params);
    }
    return py::none();
}

// ------------------------------------------------------------ members
PyObject* const_get(PyObject* data, PyObject* const*, Py_ssize_t, PyObject*) { return Py_NewRef(data); }

py::object member(const Row& row, const char* name, py::handle abstractmethod) {
    std::string n = name;
    bool is_base = std::string_view(row.name) == "IRBase";
    auto prop = [&](const Prop& p) -> py::object {
        py::object getter;
        if (p.get)
            getter = data_function(name, p.get, row.capsule, sig_doc(name, "self"));
        else
            getter = data_function(name, const_get, zyv::steal(PyLong_FromLong(p.value)).ptr(), sig_doc(name, "self"));
        if (is_base) getter = abstract(getter, abstractmethod);
        if (!p.set) return zyv::make_property(getter, py::none());
        py::object setter = data_function(name, p.set, row.capsule, sig_doc(name, "self, value"));
        return zyv::make_property(getter, setter);
    };
    auto meth = [&](FastFn fn, const std::string& params) {
        return data_method(name, fn, row.capsule, sig_doc(name, params));
    };
    if (n == "__init__") return meth(init_entry, init_params(row));
    if (n == "overhead") return prop(row.overhead);
    if (n == "wait_time") return prop(row.wait_time);
    if (n == "duration") return prop(row.duration);
    if (n == "_pack_cmd") {
        py::object f = data_function(name, pack_fn(), row.capsule,
                                     sig_doc(name, row.pack_frames ? "self, frames=None" : "self"));
        if (is_base) f = abstract(f, abstractmethod);
        return zyv::as_method(f);
    }
    if (n == "_check_attr") {
        py::object f = data_function(name, check_fn(row.check), row.capsule, sig_doc(name, "self"));
        if (is_base) f = abstract(f, abstractmethod);
        return zyv::as_method(f);
    }
    // Special methods become method descriptors of the class once it exists
    // (see install_descriptors); None holds their place in the namespace.
    bool envelope = std::string_view(row.name) == "IREnvelope";
    if (n == "__str__" || n == "__format__" || (!envelope && (n == "__repr__" || n == "__len__"))) return py::none();
    if (n == "__repr__") return meth(envelope_repr, "self");
    if (n == "__len__") return meth(envelope_len, "self");
    if (n == "fetch_ir") return meth(fetch_ir, "self, ir");
    if (n == "__copy__") return meth(copy_fn(), "self");
    if (n == "sim_data") {
        if (std::string_view(row.name) == "IRPlayDDRImm") return meth(ddr_sim_data, "self, *args, **kwargs");
        return meth(sim_data, "self, *args, **kwargs");
    }
    if (n == "set_idx") return meth(set_idx, "self, register_idx");
    if (n == "mapping_target") return meth(mapping_target_fn(), "self");
    if (n == "_get_envelope") return meth(get_envelope, "self, envelope_i, envelope_q=None");
    if (n == "__bytes__") return meth(envelope_bytes, "self");
    throw std::logic_error("no member builder for " + n);
}

// Replaces the placeholders of the special methods by method descriptors,
// keeping their place in the class dictionary.
void install_descriptors(const Row& row, PyObject* cls) {
    for (const char* name : row.members) {
        std::string_view n = name;
        FastFn fn = n == "__str__" ? str_fn() : n == "__format__" ? format_fn() : n == "__repr__" ? repr_fn()
                  : n == "__len__" ? len_fn() : nullptr;
        if (!fn) continue;
        PyObject* cur = own_member(reinterpret_cast<PyTypeObject*>(cls), zyv::interned(name));
        if (cur != Py_None) continue;
        const char* doc = n == "__format__" ? "__format__(self, format_spec)\n--\n\n"
                                            : keep(std::string(name) + "(self)\n--\n\n");
        zyv::def_descriptor(cls, name, fn, doc);
    }
}

}  // namespace

// ------------------------------------------------------------ function objects
py::object data_function(const char* name, FastFn fn, PyObject* data, const char* doc) {
    static PyObject* module_name = PyUnicode_InternFromString(kModule);
    return zyv::function(name, fn, doc, data, module_name);
}
py::object data_method(const char* name, FastFn fn, PyObject* data, const char* doc) {
    return zyv::as_method(data_function(name, fn, data, doc));
}
const Row* row_of(PyObject* capsule) {
    return static_cast<const Row*>(PyCapsule_GetPointer(capsule, "zyv.ir.row"));
}
static PyObject* inner_function(PyObject* attr) {
    if (!attr) return nullptr;
    if (Py_TYPE(attr) == &PyMethodDescr_Type) return nullptr;
    attr = zyv::method_function(attr);
    return PyCFunction_Check(attr) ? attr : nullptr;
}
bool is_our(PyObject* attr, FastFn fn) {
    if (attr && Py_TYPE(attr) == &PyMethodDescr_Type)
        return reinterpret_cast<PyMethodDescrObject*>(attr)->d_method->ml_meth ==
               reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(fn));
    PyObject* f = inner_function(attr);
    return f && PyCFunction_GET_FUNCTION(f) == reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(fn));
}
const Row* our_row(PyObject* attr, FastFn fn) {
    PyObject* f = inner_function(attr);
    if (!f || PyCFunction_GET_FUNCTION(f) != reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(fn)))
        return nullptr;
    return row_of(PyCFunction_GET_SELF(f));
}

}  // namespace ir

PYBIND11_MODULE(_ir, m) {
    using namespace ir;
    m.doc() = "IR instruction classes of the kernel road.";
    refs.module = m.ptr();

    py::module_ math = py::module_::import("math");
    py::module_ uuid = py::module_::import("uuid");
    py::module_ abc = py::module_::import("abc");
    py::module_ typing = py::module_::import("typing");
    py::module_ enum_ = py::module_::import("enum");
    py::module_ np = py::module_::import("numpy");
    m.attr("math") = math;
    m.attr("uuid") = uuid;
    m.attr("abc") = abc;
    m.attr("ceil") = math.attr("ceil");
    for (const char* n : {"Union", "List", "Tuple", "Dict", "TYPE_CHECKING"}) m.attr(n) = typing.attr(n);
    m.attr("IntFlag") = enum_.attr("IntFlag");
    m.attr("np") = np;
    py::list all;
    for (const char* n : kAll) all.append(n);
    m.attr("__all__") = all;
    zyv::install_shared_defs(m, true);

    refs.np = np.release().ptr();
    refs.np_zeros = py::getattr(refs.np, "zeros").release().ptr();
    refs.np_maximum = py::getattr(refs.np, "maximum").release().ptr();
    refs.np_concatenate = py::getattr(refs.np, "concatenate").release().ptr();
    refs.np_ndarray = py::getattr(refs.np, "ndarray").release().ptr();
    refs.np_int16 = py::getattr(refs.np, "int16").release().ptr();
    refs.np_float64 = py::getattr(refs.np, "float64").release().ptr();
    refs.ceil = py::object(math.attr("ceil")).release().ptr();
    refs.assembly_error = py::object(m.attr("AssemblyError")).release().ptr();
    py::object gen_tag = m.attr("GenTagMixin");
    // Held: compared by identity for the process, so no other object can take its address.
    refs.gen_tag_prop = Py_XNewRef(own_member(reinterpret_cast<PyTypeObject*>(gen_tag.ptr()), ZYV_NAME("generate_tag")));

    // Helper classes (not bound in the module).
    {
        py::dict ns;
        ns["__isabstractmethod__"] = false;
        zyv::def_method(ns, "__call__", zyv::entry<abstract_call>);
        g_abstract_cls = zyv::make_class("_AbstractMember", py::make_tuple(), ns, kModule).release().ptr();
    }
    py::object signature_desc;
    {
        py::dict ns;
        zyv::def_method(ns, "__get__", zyv::entry<signature_get>);
        py::object cls = zyv::make_class("_InitSignature", py::make_tuple(), ns, kModule);
        signature_desc = cls();
    }

    py::object abcmeta = abc.attr("ABCMeta");
    py::object abstractmethod = abc.attr("abstractmethod");
    for (Row& row : rows()) {
        row.capsule = PyCapsule_New(&row, "zyv.ir.row", nullptr);
        row.init_qualname = std::string(row.name) + ".__init__";
        if (row.params.size() > 8) throw std::logic_error(std::string(row.name) + " has more than 8 parameters");
        size_t required = 0;
        for (size_t i = 0; i < row.params.size(); ++i) {
            row.param_names[i] = PyUnicode_InternFromString(row.params[i].name);
            row.param_cnames[i] = row.params[i].name;
            if (row.params[i].dflt == Dflt::required) {
                if (required != i) throw std::logic_error(std::string(row.name) + ": a required parameter after a default");
                ++required;
            }
        }
        row.init_signature = zyv::Signature{row.init_qualname.c_str(), true, required, row.param_cnames,
                                            row.params.size(), true, row.param_names};
        for (Step& s : row.steps) s.name = PyUnicode_InternFromString(s.field);
        for (RecipePart& p : row.text)
            if (p.fn) p.name = PyUnicode_InternFromString(p.text);

        py::list bases;
        for (const char* b : row.bases)
            bases.append(std::string_view(b) == "abc.ABC" ? abc.attr("ABC") : m.attr(b));
        py::dict ns;
        for (const char* name : row.members) {
            if (std::string_view(name) == "SimIRType") {
                py::list members;
                for (auto [n, v] : {std::pair{"NORMAL", 0}, {"WAIT", 1}, {"BRANCH", 2}, {"LOOP", 4}, {"JUMP", 8},
                                    {"IGNORE", 128}})
                    members.append(py::make_tuple(n, v));
                py::object st = enum_.attr("IntFlag")("SimIRType", members, py::arg("module") = kModule,
                                                      py::arg("qualname") = "SimulationIR.SimIRType");
                ns["SimIRType"] = st;
                refs.sim_type = st.inc_ref().ptr();
                const char* keys[5] = {"NORMAL", "WAIT", "LOOP", "JUMP", "IGNORE"};
                for (int i = 0; i < 5; ++i) refs.sim_members[i] = py::object(st.attr(keys[i])).release().ptr();
                continue;
            }
            ns[name] = member(row, name, abstractmethod);
        }
        if (std::string_view(row.name) == "IRBase") ns["__signature__"] = signature_desc;
        py::object cls = zyv::make_class(abcmeta, row.name, py::tuple(bases), ns, kModule);
        row.cls = cls.ptr();
        install_descriptors(row, row.cls);
        if (row.text.size() == 1 && !row.text[0].fn) row.literal = PyUnicode_InternFromString(row.text[0].text);
        m.attr(row.name) = cls;
        if (std::string_view(row.name) == "SimulationIR") refs.sim_init = row.capsule;
    }
}
