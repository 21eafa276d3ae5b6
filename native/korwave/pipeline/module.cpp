// The pass pipeline: a kernel's IR list runs through the rules, checkers,
// optimisers and translator that the kernel's `pass_params` names.  The module
// holds no stage and imports none: every stage is a class the kernel names,
// built afresh for each run and called by method name, so users' own Python
// classes serve as well as the package's.  Only an envelope whose samples were
// set as a list has the kernel functions' module imported, for the helper
// that takes them (start.cpp, take_listed_samples).
#include "claims.hpp"
#include "fields.hpp"
#include "inserted.hpp"
#include "nested.hpp"
#include "start.hpp"
#include "statement.hpp"
#include "turns.hpp"

#include <zyv/args.hpp>
#include <zyv/handon.hpp>
#include <zyv/lookup.hpp>
#include <zyv/members.hpp>
#include <zyv/numbers.hpp>
#include <zyv/seq.hpp>
#include <zyv/placed.hpp>
#include <zyv/written.hpp>

#include <array>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace {

namespace py = pybind11;
using zyv::Call;

const char* const kModule = "zyvdriver.korwave._pipeline";

// What the module keeps for the process: its namespace, in which `copy` is
// looked up at each use, so a rebinding of the module's name is seen.
struct Refs {
    PyObject* globals = nullptr;
};
Refs& refs() {
    static Refs r;
    return r;
}

// The parameter lists, each shared by its member's row and its body.
constexpr zyv::Params<1> kInit{"Pipeline.__init__", true, 1, {"kernel"}};
constexpr zyv::Params<1> kWithKernel{"Pipeline.with_kernel", true, 1, {"kernel"}, false, "cls"};

// ------------------------------------------------------------ helpers
// stage.<name>(ir_list, **dict(kernel.compile_params), kernel=kernel): the call
// of a rule or translator.  The mapping is read and copied afresh for every call.
py::object call_with_params(PyObject* stage, PyObject* name, PyObject* ir_list, PyObject* kernel) {
    py::object method = zyv::getattr(stage, name);
    py::object source = zyv::getattr(kernel, ZYV_NAME("compile_params"));
    py::object params = zyv::call(reinterpret_cast<PyObject*>(&PyDict_Type), source.ptr());
    zyv::HandOn hand_on = zyv::HandOn::of_dict(std::move(params));
    return hand_on.call(method.ptr(), ir_list, ZYV_NAME("kernel"), kernel, zyv::HandOn::kMarkerLast);
}

// kernel.pass_params, read afresh at each use.
py::object pass_params(PyObject* kernel) { return zyv::getattr(kernel, ZYV_NAME("pass_params")); }

// One new instance of every class of an iterable, in order, all made before
// the first of them runs.
std::vector<py::object> instantiate(PyObject* classes) {
    std::vector<py::object> stages;
    zyv::for_each(classes,
                  [&](const py::object& cls) { stages.push_back(zyv::steal(PyObject_CallNoArgs(cls.ptr()))); });
    return stages;
}

// ------------------------------------------------------------ results
// What a stage returns goes on to the next stage unchecked, save what no stage
// could take: a result that breaks the contract is refused naming the stage
// that returned it, rather than failing in the stage after it.
struct Stage {
    PyObject* obj;       // the stage instance
    const char* method;  // the method that returned

    // Raises type("<Class>.<method>() must return " + parts).
    [[noreturn]] void refuse(PyObject* type, std::initializer_list<zyv::TextPart> parts) const {
        py::object qualname = zyv::steal(PyType_GetQualName(Py_TYPE(obj)));
        py::object head = zyv::join({qualname, ".", method, "() must return "});
        py::object tail = zyv::join(parts);
        zyv::raise_text(type, {head, tail});
    }
};

const char* const kPair = "a pair (IR list, error records), not ";

// A rule's result, the IR list for the next stage: any iterable (every stage
// walks its list).  An optimiser may hand None on too (the base optimiser
// does), for the next stage to refuse or take.
py::object ir_list_of(const Stage& stage, py::object result, bool none_too = false) {
    if (zyv::iterable(result.ptr()) || (none_too && result.is_none())) return result;
    stage.refuse(PyExc_TypeError,
                 {none_too ? "the IR list or None, not " : "the IR list, not ", Py_TYPE(result.ptr())->tp_name});
}

// `ir_list, records = result` of a checker, with the interpreter's unpacking
// errors (TypeError, ValueError) naming the checker; an IR list that is not
// iterable and records that are not are refused too (TypeError).
std::pair<py::object, py::object> checker_result(const Stage& stage, PyObject* result) {
    // The result's class, held: its iteration may give the result another.
    py::object cls = zyv::borrow(reinterpret_cast<PyObject*>(Py_TYPE(result)));
    auto type = [&] { return reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_name; };
    if (!zyv::iterable(result)) stage.refuse(PyExc_TypeError, {kPair, type()});
    auto got = zyv::unpack2(result, [&](PyObject* error, const py::object& words) {
        stage.refuse(error, {kPair, type(), ": ", words});
    });
    if (!zyv::iterable(got.first.ptr()))
        stage.refuse(PyExc_TypeError, {kPair, "one whose IR list is ", Py_TYPE(got.first.ptr())->tp_name});
    if (!zyv::iterable(got.second.ptr()))
        stage.refuse(PyExc_TypeError, {kPair, "one whose error records are ", Py_TYPE(got.second.ptr())->tp_name});
    return got;
}

// ------------------------------------------------------------ runs in progress
// Where the values a run hands on came from, for the refusals of the stages
// that take them (zyv/returned.hpp): the object handed to the current stage
// and the stage that returned it, and, while the kernel's with_error reads the
// error records, the checker that gave each.  Runs nest (a stage may run a
// pipeline itself): each thread keeps its runs in progress, innermost last.
// A run lives on the heap, so its entry stays valid whatever becomes of the C
// stack of a run that is suspended (a greenlet switched away from it).
struct Run {
    py::object handed;      // the object handed to the current stage, once the run has one
    py::object handed_by;   // the class of the stage that returned it; null for the first stage's input
    const char* method = nullptr;
    // Each record a checker gave, with the class of that checker.
    std::vector<std::pair<py::object, py::object>> records;
    bool reporting = false;  // with_error is reading the records

    // The next stage gets `value`, returned by stage.method().  What was
    // held before is released once the run reads as the new state.
    void hand(const py::object& value, PyObject* stage, const char* returned_from) {
        py::object before = std::move(handed), before_by = std::move(handed_by);
        handed = value;
        handed_by = zyv::borrow(reinterpret_cast<PyObject*>(Py_TYPE(stage)));
        method = returned_from;
    }
};

thread_local std::vector<Run*> t_runs;

// One run in progress on this thread, from its start to its end however it ends.
class InProgress {
public:
    InProgress() : run_(std::make_unique<Run>()) { t_runs.push_back(run_.get()); }
    ~InProgress() {
        for (auto it = t_runs.end(); it != t_runs.begin();)
            if (*--it == run_.get()) {
                t_runs.erase(it);
                break;
            }
    }
    InProgress(const InProgress&) = delete;
    InProgress& operator=(const InProgress&) = delete;
    Run& operator*() const { return *run_; }
    Run* operator->() const { return run_.get(); }

private:
    std::unique_ptr<Run> run_;
};

// _returned_by(value): the stage method that returned value, looked for by
// identity in the innermost run first; a run's own first input is answered
// there, by None, whatever an outer run handed.  Reads only what the runs
// hold: no Python code runs until the answer is made.
constexpr zyv::Params<1> kReturnedBy{"_returned_by", false, 1, {"value"}};
py::object returned_by(const Call& c) {
    auto [value] = zyv::bound(c, kReturnedBy);
    for (auto it = t_runs.rbegin(); it != t_runs.rend(); ++it) {
        const Run& run = **it;
        if (run.reporting)
            for (const auto& [record, checker] : run.records)
                if (record.ptr() == value) return pipeline::stage_text(checker.ptr(), "check_ir");
        if (run.handed && run.handed.ptr() == value)
            return run.handed_by ? pipeline::stage_text(run.handed_by.ptr(), run.method) : py::none();
    }
    return py::none();
}

// While the kernel's with_error reads the records: the runs' answers name the
// checkers that gave them.
class Reporting {
public:
    explicit Reporting(Run& run) : run_(run) { run_.reporting = true; }
    ~Reporting() {
        run_.reporting = false;
        std::vector<std::pair<py::object, py::object>> records;
        records.swap(run_.records);  // released once no answer reads them
    }
    Reporting(const Reporting&) = delete;
    Reporting& operator=(const Reporting&) = delete;

private:
    Run& run_;
};


// The stages of a run, in order, over `ir_list` (its copy of the kernel's
// list, given to it): rules, checkers (whose records the kernel reads),
// optimisers, translator; the translator's result.
py::object run_stages(PyObject* k, py::object ir_list, Run& run, pipeline::Inserted& inserted) {
    // Rules ("rules" may be absent).
    {
        py::object params = pass_params(k);
        py::object dflt = zyv::steal(PyList_New(0));
        py::object classes = zyv::call_method(params.ptr(), ZYV_NAME("get"), ZYV_NAME("rules"), dflt.ptr());
        std::vector<py::object> rules = instantiate(classes.ptr());
        for (py::object& rule : rules) {
            ir_list = ir_list_of({rule.ptr(), "order_ins"},
                                 call_with_params(rule.ptr(), ZYV_NAME("order_ins"), ir_list.ptr(), k));
            ir_list = inserted.take(std::move(ir_list), rule.ptr(), ZYV_NAME("order_ins"), true);
            run.hand(ir_list, rule.ptr(), "order_ins");
        }
    }

    inserted.rules_done(ir_list.ptr());

    // Checkers: every record of every checker, in order, reaches the kernel in one list.
    py::object errors = zyv::steal(PyList_New(0));
    {
        py::object params = pass_params(k);
        py::object classes = zyv::steal(PyObject_GetItem(params.ptr(), ZYV_NAME("checkers")));
        std::vector<py::object> checkers = instantiate(classes.ptr());
        for (py::object& checker : checkers) {
            const Stage stage{checker.ptr(), "check_ir"};
            py::object result = zyv::call_method(checker.ptr(), ZYV_NAME("check_ir"), ir_list.ptr());
            auto [next, records] = checker_result(stage, result.ptr());
            ir_list = inserted.take(std::move(next), checker.ptr(), ZYV_NAME("check_ir"), false);
            run.hand(ir_list, checker.ptr(), "check_ir");
            const Py_ssize_t before = PyList_GET_SIZE(errors.ptr());
            zyv::extend(errors.ptr(), records.ptr());
            // The records go on as the checker gave them; the kernel reads them.
            py::object by = zyv::borrow(reinterpret_cast<PyObject*>(Py_TYPE(checker.ptr())));
            for (Py_ssize_t i = before; i < PyList_GET_SIZE(errors.ptr()); ++i)
                run.records.emplace_back(zyv::borrow(PyList_GET_ITEM(errors.ptr(), i)), by);
        }
    }
    {
        Reporting reporting(run);
        zyv::call_method(k, ZYV_NAME("with_error"), errors.ptr());
    }

    // Optimisers.
    {
        py::object params = pass_params(k);
        py::object classes = zyv::steal(PyObject_GetItem(params.ptr(), ZYV_NAME("optimizers")));
        std::vector<py::object> optimizers = instantiate(classes.ptr());
        for (py::object& optimizer : optimizers) {
            ir_list = ir_list_of({optimizer.ptr(), "optimize_ir"},
                                 zyv::call_method(optimizer.ptr(), ZYV_NAME("optimize_ir"), ir_list.ptr()), true);
            ir_list = inserted.take(std::move(ir_list), optimizer.ptr(), ZYV_NAME("optimize_ir"), false);
            run.hand(ir_list, optimizer.ptr(), "optimize_ir");
        }
    }

    // Translator.
    py::object params = pass_params(k);
    py::object cls = zyv::steal(PyObject_GetItem(params.ptr(), ZYV_NAME("translate")));
    py::object translator = zyv::steal(PyObject_CallNoArgs(cls.ptr()));
    return call_with_params(translator.ptr(), ZYV_NAME("translate_ir"), ir_list.ptr(), k);
}

// ------------------------------------------------------------ Pipeline
py::object pipeline_init(const Call& c) {
    auto [kernel] = zyv::bound(c, kInit);
    zyv::setattr(c.self(), ZYV_NAME("kernel"), kernel);
    return py::none();
}

py::object pipeline_with_kernel(const Call& c) {
    auto [kernel] = zyv::bound(c, kWithKernel);
    py::object instance = zyv::call(c.self(), kernel);
    return zyv::call_method(instance.ptr(), ZYV_NAME("run"));
}

py::object pipeline_run(const Call& c) {
    zyv::no_args(c, "Pipeline.run");
    py::object kernel = zyv::getattr(c.self(), ZYV_NAME("kernel"));
    PyObject* k = kernel.ptr();
    // Runs of one kernel take turns (turns.cpp), and runs that are given one
    // instruction on two threads take turns at it (claims.cpp); a run inside
    // a run in progress on this thread (a stage's or a signal handler's run of
    // its own kernel or another) leaves that run's instructions as it found
    // them (nested.cpp).
    const pipeline::Turn turn(k);
    pipeline::Claims claims(turn);
    const InProgress run;

    py::object ir_list;
    {
        py::object copy_module = zyv::global(refs().globals, ZYV_NAME("copy"));
        py::object source = zyv::getattr(k, ZYV_NAME("instruction_list"));
        ir_list = zyv::copy_through(copy_module.ptr(), source.ptr());
    }
    std::optional<pipeline::KeptAround> kept_around;
    if (turn.nested() || zyv::written::given()) kept_around.emplace(ir_list.ptr());
    pipeline::KeptAround* const around = kept_around ? &*kept_around : nullptr;
    // What earlier runs wrote on these instructions is put back first, so the
    // stages see them as they were made (zyv/written.hpp), and a kernel's copy
    // of an instruction takes what the caller changed on the original since
    // (zyv/placed.hpp).
    std::vector<py::object> referred;  // what the list's copies refer to that it may not hold
    pipeline::take_kernel(ir_list.ptr(), k);
    if (PyList_CheckExact(ir_list.ptr())) claims.reserve(static_cast<size_t>(PyList_GET_SIZE(ir_list.ptr())));
    zyv::placed::prepare(
        ir_list.ptr(), [k](PyObject* copy, PyObject* name) { pipeline::refuse_change(k, copy, name); },
        [&claims](PyObject* obj) { claims.hold(obj); }, referred);
    pipeline::take_listed_samples(ir_list.ptr(), k);
    pipeline::take_numbers(ir_list.ptr(), k);
    run->handed = ir_list;  // no stage returned it (a kernel's tuple is its own copy)
    // From here on, what any stage writes on the instructions is the run's.
    const zyv::written::Run writing(ir_list.ptr(), referred);
    pipeline::Inserted inserted(k, claims, around);
    try {
        return run_stages(k, std::move(ir_list), *run, inserted);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        e.restore();
        pipeline::refuse_missing_field(k, inserted);
        throw py::error_already_set();
    }
}

// ------------------------------------------------------------ classes
using zyv::entry;

// The module's private function.
const zyv::Member kFunctions[] = {
    zyv::row::function("_returned_by", entry<returned_by>, kReturnedBy,
                       "The stage method that returned value, as text (\"MyRule.order_ins()\"), while a run in\n"
                       "progress on this thread hands it to a stage or holds it as a checker's error record for\n"
                       "the kernel's with_error; None for any other value."),
};
using zyv::row::classmethod;
using zyv::row::method;

// One instance serves one kernel.
const zyv::Member kPipeline[] = {
    method("__init__", entry<pipeline_init>, kInit, "Keeps kernel (a Kernel) as the instance's kernel."),
    classmethod("with_kernel", entry<pipeline_with_kernel>, kWithKernel,
                "Builds the class on kernel (a Kernel) and returns what its run returns.\n\n"
                "Guide: docs/compiling.md"),
    method("run", entry<pipeline_run>,
           "Runs the kernel's rules, checkers, optimisers and translator over a shallow copy\n"
           "of its instruction list and returns the translator's result."),
};

}  // namespace

PYBIND11_MODULE(_pipeline, m) {
    zyv::Inside inside;  // an import runs inside the package too (zyv/parked.hpp)
    m.doc() =
        "The pass pipeline: runs the rules, checkers, optimisers and translator that a kernel names.\n\n"
        "Guide: docs/compiling.md";
    refs().globals = zyv::keep_namespace(m);
    pipeline::init_turns();
    zyv::numbers_ready();  // the number classes of a play's fields set later
    pipeline::init_claims();

    m.attr("copy") = py::module_::import("copy");
    py::module_ typing = py::module_::import("typing");
    for (const char* n : {"TYPE_CHECKING", "Tuple", "TypeVar"}) m.attr(n) = typing.attr(n);
    m.attr("T") = typing.attr("TypeVar")("T");

    py::object base = zyv::make_class("PipelineBase", py::make_tuple(), py::dict(), kModule);
    m.attr("PipelineBase") = base;

    // The classes carry no docstring or class attribute.
    py::object cls = zyv::install_class("Pipeline", py::make_tuple(base), kPipeline, kModule);
    m.attr("Pipeline") = cls;
    m.attr("pipeline") = cls.attr("with_kernel");
    zyv::install_functions(m, kFunctions);
}
