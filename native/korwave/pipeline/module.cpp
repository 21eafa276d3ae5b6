// The pass pipeline: a kernel's IR list runs through the rules, checkers,
// optimisers and translator that the kernel's `pass_params` names.  The module
// holds no stage and imports none: every stage is a class the kernel names,
// built afresh for each run and called by method name, so users' own Python
// classes serve as well as the package's.
#include <zyv/args.hpp>
#include <zyv/pyclass.hpp>

#include <string>
#include <vector>

namespace {

namespace py = pybind11;
using zyv::Call;

const char* const kModule = "zyvdriver.korwave._pipeline";

// The module namespace, kept for the process: `copy` is looked up in it at
// each use, so a rebinding of the module's name is seen.
PyObject* g_globals = nullptr;

// ------------------------------------------------------------ helpers
// The text the interpreter uses for a callable in its call errors:
// "module.qualname()", or "qualname()" for builtins, or str(fn).
py::object function_str(PyObject* fn) {
    py::object qualname = zyv::lookup_attr(fn, ZYV_NAME("__qualname__"));
    if (!qualname) return zyv::steal(PyObject_Str(fn));
    py::object module = zyv::lookup_attr(fn, ZYV_NAME("__module__"));
    if (module && module.ptr() != Py_None) {
        int ne = PyObject_RichCompareBool(module.ptr(), ZYV_NAME("builtins"), Py_NE);
        if (ne < 0) throw py::error_already_set();
        if (ne) return zyv::steal(PyUnicode_FromFormat("%S.%S()", module.ptr(), qualname.ptr()));
    }
    return zyv::steal(PyUnicode_FromFormat("%S()", qualname.ptr()));
}

// stage.<name>(ir_list, **dict(kernel.compile_params), kernel=kernel): the call
// of a rule or translator.  The mapping is read and copied afresh for every call.
py::object call_with_params(PyObject* stage, PyObject* name, PyObject* ir_list, PyObject* kernel) {
    py::object method = zyv::getattr(stage, name);
    py::object source = zyv::getattr(kernel, ZYV_NAME("compile_params"));
    py::object params = zyv::call(reinterpret_cast<PyObject*>(&PyDict_Type), source.ptr());
    int dup = PyDict_Contains(params.ptr(), ZYV_NAME("kernel"));
    if (dup < 0) throw py::error_already_set();
    if (dup) {
        py::object where = function_str(method.ptr());
        PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument 'kernel'", where.ptr());
        throw py::error_already_set();
    }
    Py_ssize_t n = PyDict_GET_SIZE(params.ptr());
    py::object kwnames = zyv::steal(PyTuple_New(n + 1));
    // argv[0] is scratch space for the callee (PY_VECTORCALL_ARGUMENTS_OFFSET).
    std::vector<PyObject*> argv(static_cast<size_t>(n) + 3);
    argv[1] = ir_list;
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    // The dict is ours and no Python code runs in this loop: borrowed items stay
    // valid, and `params` keeps the values alive for the call.
    while (PyDict_Next(params.ptr(), &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) zyv::raise(PyExc_TypeError, "keywords must be strings");
        PyTuple_SET_ITEM(kwnames.ptr(), i, Py_NewRef(key));
        argv[static_cast<size_t>(i) + 2] = value;
        ++i;
    }
    PyTuple_SET_ITEM(kwnames.ptr(), n, Py_NewRef(ZYV_NAME("kernel")));
    argv[static_cast<size_t>(n) + 2] = kernel;
    return zyv::vcall(method.ptr(), argv.data() + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr());
}

// kernel.pass_params, read afresh at each use.
py::object pass_params(PyObject* kernel) { return zyv::getattr(kernel, ZYV_NAME("pass_params")); }

// One new instance of every class of an iterable, in order, all made before
// the first of them runs.
std::vector<py::object> instantiate(PyObject* classes) {
    std::vector<py::object> stages;
    py::object it = zyv::steal(PyObject_GetIter(classes));
    while (PyObject* cls = PyIter_Next(it.ptr())) {
        py::object keep = zyv::steal(cls);
        stages.push_back(zyv::steal(PyObject_CallNoArgs(cls)));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return stages;
}

// `a, b = value`: the interpreter's unpacking of exactly two items, with its
// messages.
void unpack_pair(PyObject* value, py::object& first, py::object& second) {
    if (PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) == 2) {
        first = zyv::borrow(PyTuple_GET_ITEM(value, 0));
        second = zyv::borrow(PyTuple_GET_ITEM(value, 1));
        return;
    }
    if (PyList_CheckExact(value) && PyList_GET_SIZE(value) == 2) {
        first = zyv::borrow(PyList_GET_ITEM(value, 0));
        second = zyv::borrow(PyList_GET_ITEM(value, 1));
        return;
    }
    if (!Py_TYPE(value)->tp_iter && !PySequence_Check(value)) {
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value)->tp_name);
        throw py::error_already_set();
    }
    py::object it = zyv::steal(PyObject_GetIter(value));
    py::object* slots[2] = {&first, &second};
    for (int got = 0; got < 2; ++got) {
        PyObject* item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", got);
            throw py::error_already_set();
        }
        *slots[got] = zyv::steal(item);
    }
    if (PyObject* extra = PyIter_Next(it.ptr())) {
        Py_DECREF(extra);
        zyv::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

// errors.extend(records)
void extend(PyObject* errors, PyObject* records) {
    py::object it = zyv::steal(PyObject_GetIter(records));
    while (PyObject* rec = PyIter_Next(it.ptr())) {
        py::object keep = zyv::steal(rec);
        if (PyList_Append(errors, rec) < 0) throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

// ------------------------------------------------------------ Pipeline
py::object pipeline_init(const Call& c) {
    static const zyv::Params<1> p{"Pipeline.__init__", true, 1, {"kernel"}};
    std::array<PyObject*, 1> a;
    zyv::bind(c, p, a);
    zyv::setattr(c.self(), ZYV_NAME("kernel"), a[0]);
    return py::none();
}

py::object pipeline_with_kernel(const Call& c) {
    static const zyv::Params<1> p{"Pipeline.with_kernel", true, 1, {"kernel"}};
    std::array<PyObject*, 1> a;
    zyv::bind(c, p, a);
    py::object instance = zyv::call(c.self(), a[0]);
    return zyv::call_method(instance.ptr(), ZYV_NAME("run"));
}

py::object pipeline_run(const Call& c) {
    zyv::no_args(c, "Pipeline.run");
    py::object kernel = zyv::getattr(c.self(), ZYV_NAME("kernel"));
    PyObject* k = kernel.ptr();

    py::object ir_list;
    {
        PyObject* found = PyDict_GetItemWithError(g_globals, ZYV_NAME("copy"));
        if (!found) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'copy' is not defined");
            throw py::error_already_set();
        }
        py::object copy_module = zyv::borrow(found);
        py::object source = zyv::getattr(k, ZYV_NAME("instruction_list"));
        ir_list = zyv::call_method(copy_module.ptr(), ZYV_NAME("copy"), source.ptr());
    }

    // Rules ("rules" may be absent).
    {
        py::object params = pass_params(k);
        py::object dflt = zyv::steal(PyList_New(0));
        py::object classes = zyv::call_method(params.ptr(), ZYV_NAME("get"), ZYV_NAME("rules"), dflt.ptr());
        std::vector<py::object> rules = instantiate(classes.ptr());
        for (py::object& rule : rules)
            ir_list = call_with_params(rule.ptr(), ZYV_NAME("order_ins"), ir_list.ptr(), k);
    }

    // Checkers: every record of every checker, in order, reaches the kernel in one list.
    py::object errors = zyv::steal(PyList_New(0));
    {
        py::object params = pass_params(k);
        py::object classes = zyv::steal(PyObject_GetItem(params.ptr(), ZYV_NAME("checkers")));
        std::vector<py::object> checkers = instantiate(classes.ptr());
        for (py::object& checker : checkers) {
            py::object result = zyv::call_method(checker.ptr(), ZYV_NAME("check_ir"), ir_list.ptr());
            py::object next, records;
            unpack_pair(result.ptr(), next, records);
            ir_list = std::move(next);
            extend(errors.ptr(), records.ptr());
        }
    }
    zyv::call_method(k, ZYV_NAME("with_error"), errors.ptr());

    // Optimisers.
    {
        py::object params = pass_params(k);
        py::object classes = zyv::steal(PyObject_GetItem(params.ptr(), ZYV_NAME("optimizers")));
        std::vector<py::object> optimizers = instantiate(classes.ptr());
        for (py::object& optimizer : optimizers)
            ir_list = zyv::call_method(optimizer.ptr(), ZYV_NAME("optimize_ir"), ir_list.ptr());
    }

    // Translator.
    py::object params = pass_params(k);
    py::object cls = zyv::steal(PyObject_GetItem(params.ptr(), ZYV_NAME("translate")));
    py::object translator = zyv::steal(PyObject_CallNoArgs(cls.ptr()));
    return call_with_params(translator.ptr(), ZYV_NAME("translate_ir"), ir_list.ptr(), k);
}

}  // namespace

PYBIND11_MODULE(_pipeline, m) {
    m.doc() = "The pass pipeline: runs the rules, checkers, optimisers and translator that a kernel names.";
    g_globals = PyModule_GetDict(m.ptr());
    Py_INCREF(g_globals);  // kept for the process

    m.attr("copy") = py::module_::import("copy");
    py::module_ typing = py::module_::import("typing");
    for (const char* n : {"TYPE_CHECKING", "Tuple", "TypeVar"}) m.attr(n) = typing.attr(n);
    m.attr("T") = typing.attr("TypeVar")("T");

    py::object base = zyv::make_class("PipelineBase", py::make_tuple(), py::dict(), kModule);
    m.attr("PipelineBase") = base;

    py::dict ns;
    // One instance serves one kernel; the classes carry no docstring or class attribute.
    ns["__init__"] = zyv::method("__init__", zyv::entry<pipeline_init>, "__init__($self, kernel)\n--\n\n");
    ns["with_kernel"] = zyv::classmethod("with_kernel", zyv::entry<pipeline_with_kernel>,
                                         "with_kernel($cls, kernel)\n--\n\n"
                                         "Builds the class on `kernel` and returns what its run returns.");
    ns["run"] = zyv::method("run", zyv::entry<pipeline_run>,
                            "run($self)\n--\n\n"
                            "Runs the kernel's rules, checkers, optimisers and translator over a shallow copy\n"
                            "of its instruction list and returns the translator's result.");
    py::object cls = zyv::make_class("Pipeline", py::make_tuple(base), ns, kModule);
    m.attr("Pipeline") = cls;
    m.attr("pipeline") = cls.attr("with_kernel");
}
