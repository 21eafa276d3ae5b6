// Loading the module: the imported names, the export list, the twin
// definitions, then every class of the table in order.
#include "ir.hpp"

#include <zyv/shared_defs.hpp>


namespace ir {

// A function-local static, so the shared references exist before module loading fills them in;
// each is set while the module loads.
Refs& refs() {
    static Refs r;
    return r;
}

namespace {

// Module name given to every helper function, helper class and the SimIRType enum, so their
// __module__ names this module.
const char* const kModule = "zyvdriver.korwave._ir";

// Becomes __all__ in this order, which is not the order in which the classes are created.
const char* const kAll[] = {
    "AssemblyError", "GenTagMixin", "IRBase", "PreIR", "korw_config", "UnfixIR", "IRFrameRst", "IRWaitTrig",
    "FixIR", "OverlapIR", "FakeIR", "ReconstitutionIR", "IRFrame", "IREnvelope", "IRNop", "IRDelay", "IRProt",
    "IRPth", "IRMov", "IRJmov", "IRNsw", "IRNlw", "IRPlaceholder", "IRTimingPlaceholder", "IRPlaycImm",
    "IRJumpImmTiming", "IRPlayImm", "IRCapture", "IRWait", "IRFrameAdd", "IRAdd", "IRPlayDDRImm",
    "IRArbWaveform", "LoadDDRIR", "IRWaitDDR", "IRLoadDDRImm", "SimulationIR", "IRLoadEvent", "IRJumpEvent",
    "IRClearEvent", "IRNativeLoop", "IRJumpImmNormal", "JumpImmIR", "IRWaitPoints"};

// ------------------------------------------------------------ abstract members
// A callable that forwards to a builtin function and can carry the
// __isabstractmethod__ mark that abc.abstractmethod sets (refs().abstract_cls).
constexpr zyv::Params<0> kAbstractCall{"_AbstractMember.__call__", true, 0, {}, true, "self", true};
// c.args[0] is the _AbstractMember instance itself, so the wrapped function gets the remaining
// positional arguments and the same keyword names.
py::object abstract_call(const Call& c) {
    py::object fn = zyv::getattr(c.self(), ZYV_NAME("__wrapped__"));
    return zyv::vcall(fn.ptr(), c.args + 1, static_cast<size_t>(c.nargs - 1), c.kwnames);
}

// Wraps fn in a new _AbstractMember, copies fn's __doc__ onto it, and passes it through
// abc.abstractmethod. That call sets __isabstractmethod__ on this instance, overriding the class
// default of False, so ABCMeta counts the member as abstract.
py::object abstract(py::handle fn, py::handle abstractmethod) {
    py::object body = zyv::steal(PyObject_CallNoArgs(refs().abstract_cls));
    zyv::setattr(body.ptr(), ZYV_NAME("__wrapped__"), fn.ptr());
    py::object doc = zyv::getattr(fn.ptr(), ZYV_NAME("__doc__"));
    zyv::setattr(body.ptr(), ZYV_NAME("__doc__"), doc.ptr());
    return zyv::call(abstractmethod.ptr(), body.ptr());
}

// ------------------------------------------------------------ class signatures
// IRBase.__signature__: for a class whose initialiser is one of the table's,
// that initialiser's signature (from its parameter declarations) without
// self, so inspect.signature reads like the Python declaration; None
// otherwise (inspect then looks further).
constexpr zyv::Params<2> kSignatureGet{"_InitSignature.__get__", true, 1, {"instance", "owner=None"}};
// Only access on the class (instance None, owner a type) gives a signature. The MRO is walked to
// the first class that defines __init__ itself. If that __init__ is the table's initialiser, its
// signature without the first parameter is returned; any other __init__, such as one written in
// Python, gives None.
py::object signature_get(const Call& c) {
    auto [instance, owner] = zyv::bound(c, kSignatureGet);
    if (instance != Py_None || !owner || !PyType_Check(owner)) return py::none();
    PyObject* mro = reinterpret_cast<PyTypeObject*>(owner)->tp_mro;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro); i < n; ++i) {
        auto* t = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        PyObject* f = own_member(t, ZYV_NAME("__init__"));
        if (!f) continue;
        if (!our_row(f, init_fn())) return py::none();
        return zyv::signature_without_first(f);
    }
    return py::none();
}

// ------------------------------------------------------------ members
// The function object of a member row: its text signature shows the instance
// as a plain "self", and `data` is the row's own or the class row.
py::object function_of(const zyv::Member& m, PyObject* data, const char* extra = nullptr) {
    // Interned once and kept for the process; every member function gets it as its module name.
    static PyObject* module_name = PyUnicode_InternFromString(kModule);
    return zyv::function(m.name, m.fn, zyv::member_doc(zyv::row::with_self(m), extra), data, module_name);
}

// Puts the class row's members into `ns`, in order; the special methods get
// their place (None) now and become method descriptors once the class exists
// (install_descriptors).
void install_members(const Row& row, py::dict& ns, py::handle abstractmethod) {
    // m is a copy, so replacing params for __init__ and _pack_cmd with the row's built signatures
    // leaves the member table untouched; make_signatures must have run for this row first.
    for (zyv::Member m : row.members) {
        if (m.fn == init_fn()) m.params = row.init_signature;
        if (m.fn == pack_fn()) m.params = row.pack_signature;
        bool is_abstract = false;
        // A linear scan over the row's abstract names; a listed name marks the member whether it
        // is a method or a property getter.
        for (const char* a : row.abstract) is_abstract |= std::string_view(a) == m.name;
        PyObject* data = m.data ? m.data : row.capsule;
        switch (m.kind) {
            case zyv::Kind::method: {
                py::object f = function_of(m, data);
                if (is_abstract) f = abstract(f, abstractmethod);
                ns[m.name] = zyv::as_method(f);
                break;
            }
            case zyv::Kind::property: {
                py::object get = function_of(m, data);
                // An abstract getter keeps its __isabstractmethod__ mark, so property reports the
                // property as abstract to ABCMeta.
                get = is_abstract ? abstract(get, abstractmethod) : zyv::as_method(get);
                py::object set = py::none();
                if (m.setter) {
                    zyv::Member s = m;
                    s.fn = m.setter;
                    s.doc = nullptr;
                    // The setter shares the getter's name and data, drops the doc, and shows an
                    // extra parameter named value in its text signature.
                    set = zyv::as_method(function_of(s, data, "value"));
                }
                static PyObject* prop = reinterpret_cast<PyObject*>(&PyProperty_Type);
                // property(get, set, None, doc) has no deleter, so del on the attribute raises
                // AttributeError.
                ns[m.name] = zyv::call(prop, get.ptr(), set.ptr(), Py_None, py::str(m.doc).ptr());
                break;
            }
            // A placeholder keeps the member's place in the namespace; the descriptor needs the
            // class object, so install_descriptors replaces it after make_class.
            case zyv::Kind::descriptor: ns[m.name] = py::none(); break;
            // Any other kind is a table error and stops module loading.
            default: throw std::logic_error(std::string(row.name) + "." + m.name + ": not a kind of IR member");
        }
    }
}
void install_descriptors(const Row& row) {
    for (const zyv::Member& m : row.members)
        if (m.kind == zyv::Kind::descriptor) zyv::def_descriptor(row.cls, m.name, m.fn, zyv::member_doc(zyv::row::with_self(m)));
}

// The parameter lists of the class row's __init__ and _pack_cmd.
void make_signatures(Row& row) {
    // Static, so the pointer stored in pack_signature stays valid for the process.
    static const char* const frames[1] = {"frames=None"};
    row.init_qualname = std::string(row.name) + ".__init__";
    row.pack_qualname = std::string(row.name) + "._pack_cmd";
    if (row.params.size() > 8) throw std::logic_error(std::string(row.name) + " has more than 8 parameters");
    size_t required = 0;
    for (size_t i = 0; i < row.params.size(); ++i) {
        std::string_view decl = row.params[i].decl;
        // Each decl is either "name" or "name=default". For example, "frames=None" gives the name
        // "frames" and the default text "None". With no '=', substr(0, npos) keeps the whole text
        // as the name.
        size_t eq = decl.find('=');
        row.param_cnames[i] = row.params[i].decl;
        row.param_names[i] = zyv::check(PyUnicode_InternFromString(std::string(decl.substr(0, eq)).c_str()));
        // required counts the leading parameters that have no default. It equals i only while no
        // default has been seen, so ("a", "b=1", "c") fails at c, as a Python def would.
        if (eq == std::string_view::npos) {
            if (required != i) throw std::logic_error(std::string(row.name) + ": a required parameter after a default");
            ++required;
        } else {
            // Only defaulted slots of defaults are filled, from the text after the '='.
            row.defaults[i] = default_value(decl.substr(eq + 1));
        }
    }
    // The qualname strings are stored in the row, so these c_str() pointers point into the row's
    // own strings.
    row.init_signature = zyv::Signature{row.init_qualname.c_str(), true, required, row.param_cnames,
                                        row.params.size(), true, row.param_names};
    // _pack_cmd has no required parameters. Only rows with pack_frames get one optional parameter,
    // frames=None.
    row.pack_signature = zyv::Signature{row.pack_qualname.c_str(), true, 0, row.pack_frames ? frames : nullptr,
                                        row.pack_frames ? 1u : 0u};
}

}  // namespace

// ------------------------------------------------------------ class rows
const Row* row_of(PyObject* capsule) {
    // PyCapsule_GetPointer returns null and sets a Python error when the capsule's name is not
    // "zyv.ir.row".
    return static_cast<const Row*>(PyCapsule_GetPointer(capsule, "zyv.ir.row"));
}
static PyObject* inner_function(PyObject* attr) {
    if (!attr) return nullptr;
    // A method descriptor has no bound self to carry a row, so it gives null here; is_our handles
    // that case separately.
    if (Py_TYPE(attr) == &PyMethodDescr_Type) return nullptr;
    attr = zyv::method_function(attr);
    return PyCFunction_Check(attr) ? attr : nullptr;
}
bool is_our(PyObject* attr, FastFn fn) {
    // Matches by C function pointer: a method descriptor through its PyMethodDef, anything else
    // after method_function unwraps it to a builtin. A null attribute is never a match.
    if (attr && Py_TYPE(attr) == &PyMethodDescr_Type) {
        PyMethodDef* def = zyv::method_descr_def(attr);
        return def && def->ml_meth == reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(fn));
    }
    PyObject* f = inner_function(attr);
    return f && PyCFunction_GET_FUNCTION(f) == reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(fn));
}
const Row* our_row(PyObject* attr, FastFn fn) {
    PyObject* f = inner_function(attr);
    // Only a builtin whose C function is fn yields a row, read from the capsule it was given as
    // self. A descriptor or a Python function gives null.
    if (!f || PyCFunction_GET_FUNCTION(f) != reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(fn)))
        return nullptr;
    return row_of(PyCFunction_GET_SELF(f));
}

}  // namespace ir

PYBIND11_MODULE(_ir, m) {
    zyv::Inside inside;  // an import runs inside the package too (zyv/parked.hpp)
    using namespace ir;
    m.doc() = "IR instruction classes of the kernel road.\n\nGuide: docs/compiling.md, docs/pulse-libraries.md";
    refs().module = m.ptr();

    // Each import is also bound in the module namespace below, along with ceil and the typing
    // names.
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
    // AssemblyError and GenTagMixin are read from the module after this call, so the shared
    // definitions must be installed first.
    zyv::install_shared_defs(m, true);

    // Each reference is released into an owned raw pointer held for the process, so C++ code can
    // use it later without looking up attributes.
    refs().np = np.release().ptr();
    refs().np_zeros = py::getattr(refs().np, "zeros").release().ptr();
    refs().np_maximum = py::getattr(refs().np, "maximum").release().ptr();
    refs().np_concatenate = py::getattr(refs().np, "concatenate").release().ptr();
    refs().np_ndarray = py::getattr(refs().np, "ndarray").release().ptr();
    refs().np_int16 = py::getattr(refs().np, "int16").release().ptr();
    refs().np_float64 = py::getattr(refs().np, "float64").release().ptr();
    refs().ceil = py::object(math.attr("ceil")).release().ptr();
    refs().namespace_cls = py::object(py::module_::import("types").attr("SimpleNamespace")).release().ptr();
    refs().assembly_error = py::object(m.attr("AssemblyError")).release().ptr();
    py::object gen_tag = m.attr("GenTagMixin");
    // Held: compared by identity for the process, so no other object can take its address.
    refs().gen_tag_prop =
        Py_XNewRef(own_member(reinterpret_cast<PyTypeObject*>(gen_tag.ptr()), ZYV_NAME("generate_tag")));

    // Helper classes (not bound in the module).
    {
        py::dict ns;
        // Class-level default: an _AbstractMember instance is not abstract until
        // abc.abstractmethod sets the mark on that instance.
        ns["__isabstractmethod__"] = false;
        const zyv::Member rows[] = {zyv::row::method("__call__", zyv::entry<abstract_call>, kAbstractCall,
                                                     "Calls the wrapped member with the same arguments.")};
        refs().abstract_cls =
            zyv::install_class("_AbstractMember", py::make_tuple(), rows, kModule, ns).release().ptr();
    }
    py::object signature_desc;
    {
        const zyv::Member rows[] = {zyv::row::method("__get__", zyv::entry<signature_get>, kSignatureGet,
                                                     "The signature of the class owner's initialiser without self.")};
        py::object cls = zyv::install_class("_InitSignature", py::make_tuple(), rows, kModule);
        // One instance serves as IRBase's __signature__. Because it has __get__, it runs on each
        // access with the accessing class as owner, so a subclass gets its own initialiser's
        // signature.
        signature_desc = cls();
    }

    py::object abcmeta = abc.attr("ABCMeta");
    py::object abstractmethod = abc.attr("abstractmethod");
    // Rows are processed in table order, so each base a row names must already be a module
    // attribute (set by an earlier row or a shared definition) or be "abc.ABC".
    for (Row& row : rows()) {
        // The capsule points at the row and has no destructor, so the row must outlive every
        // function that holds the capsule as data.
        row.capsule = PyCapsule_New(&row, "zyv.ir.row", nullptr);
        make_signatures(row);
        // Names are interned once here; only text parts with a function get one.
        for (Step& s : row.steps) s.name = PyUnicode_InternFromString(s.field);
        for (RecipePart& p : row.text)
            if (p.fn) p.name = PyUnicode_InternFromString(p.text);

        py::list bases;
        for (const char* b : row.bases)
            bases.append(std::string_view(b) == "abc.ABC" ? abc.attr("ABC") : m.attr(b));
        py::dict ns;
        ns["__doc__"] = row.doc;
        // Only a row flagged sim_type gets the nested SimIRType IntFlag. Its nonzero values are
        // distinct powers of two, so members combine with |.
        if (row.sim_type) {
            py::list members;
            for (auto [n, v] : {std::pair{"NORMAL", 0}, {"WAIT", 1}, {"BRANCH", 2}, {"LOOP", 4}, {"JUMP", 8},
                                {"IGNORE", 128}})
                members.append(py::make_tuple(n, v));
            py::object st = enum_.attr("IntFlag")("SimIRType", members, py::arg("module") = kModule,
                                                  py::arg("qualname") = "SimulationIR.SimIRType");
            ns["SimIRType"] = st;
            // inc_ref gives refs() its own reference while st also stays in the class namespace.
            refs().sim_type = st.inc_ref().ptr();
            // sim_members holds five of the six members, without BRANCH, so indices 0 to 4 are
            // NORMAL, WAIT, LOOP, JUMP and IGNORE.
            const char* keys[5] = {"NORMAL", "WAIT", "LOOP", "JUMP", "IGNORE"};
            for (int i = 0; i < 5; ++i) refs().sim_members[i] = py::object(st.attr(keys[i])).release().ptr();
        }
        install_members(row, ns, abstractmethod);
        // Only IRBase gets the descriptor; subclasses reach it through normal attribute lookup.
        if (std::string_view(row.name) == "IRBase") ns["__signature__"] = signature_desc;
        // ABCMeta is the metaclass, so a class that still has abstract members cannot be
        // instantiated.
        py::object cls = zyv::make_class(abcmeta, row.name, py::tuple(bases), ns, kModule);
        row.cls = cls.ptr();
        install_descriptors(row);
        // The class runs its initialiser through init_slot; assigning __init__
        // on it gives it the interpreter's own slot back.
        reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_init = init_slot;
        zyv::written::reserve_record(cls.ptr());
        // A text of exactly one part with no function is interned once as row.literal.
        if (row.text.size() == 1 && !row.text[0].fn) row.literal = PyUnicode_InternFromString(row.text[0].text);
        m.attr(row.name) = cls;
        if (std::string_view(row.name) == "SimulationIR") refs().sim_cls = row.cls;
    }
}
