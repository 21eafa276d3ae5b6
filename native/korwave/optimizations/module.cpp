// The optimiser stages, run by the pipeline after the checkers: the shallow
// copy (JumpImmOptimizer), the rounding of immediate-play amplitudes
// (PlyiAmpOptimizer) and the flattening of external-memory programs
// (PlayDDROptimizer).  Each walks the list once in C++, asking isinstance once
// per type of instruction.
#include <zyv/args.hpp>
#include <zyv/kinds.hpp>
#include <zyv/lookup.hpp>
#include <zyv/members.hpp>
#include <zyv/seq.hpp>
#include <zyv/written.hpp>

#include <array>
#include <vector>

namespace opt {
namespace {

namespace py = pybind11;
using zyv::Call;

const char* const kModule = "zyvdriver.korwave._optimizations";

// What the module keeps for the process: its namespace, and the classes as
// created here, for the cooperative initialisers.
struct Refs {
    PyObject* globals = nullptr;
    PyObject* jump_imm = nullptr;
    PyObject* plyi_amp = nullptr;
    PyObject* play_ddr = nullptr;
};
Refs& refs() {
    static Refs r;
    return r;
}

// The parameter lists, each shared by its method's row and its body.
constexpr zyv::Params<1> kBaseOptimizeIr{"BaseOptimizer.optimize_ir", true, 1, {"ir_list"}};
constexpr zyv::Params<1> kJumpImmOptimizeIr{"JumpImmOptimizer.optimize_ir", true, 1, {"ir_list"}};
constexpr zyv::Params<1> kPlyiAmpOptimizeIr{"PlyiAmpOptimizer.optimize_ir", true, 1, {"ir_list"}};
// Other keywords are accepted and ignored.
constexpr zyv::Params<1> kPlayDDROptimizeIr{"PlayDDROptimizer.optimize_ir", true, 1, {"ir_list"}, true};
constexpr zyv::Params<1> kUselessNop{"PlayDDROptimizer._optimize_useless_nop", true, 1, {"ir_list"}};

// ------------------------------------------------------------ helpers
// A result declared `list` is a list or None.
py::object list_result(py::object value) {
    if (value.ptr() != Py_None && !PyList_CheckExact(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected list, got %s", Py_TYPE(value.ptr())->tp_name);
        throw py::error_already_set();
    }
    return value;
}
PyObject* bind_list(const Call& c, const zyv::Params<1>& p) {
    auto [ir_list] = zyv::bound(c, p);
    zyv::require_arg_type(ir_list, &PyList_Type, "ir_list");
    return ir_list;
}
// super().__init__() from the class `cls`.
void init_next(PyObject* cls, PyObject* self) {
    zyv::call_next(cls, self, ZYV_NAME("__init__"), nullptr, 0, nullptr);
}

// amp = round(amp): ties go to the even integer.
void round_amp(PyObject* play) {
    py::object amp = zyv::getattr(play, ZYV_NAME("amp"));
    py::object rounded =
        PyFloat_CheckExact(amp.ptr()) ? zyv::round_float(PyFloat_AS_DOUBLE(amp.ptr())) : zyv::py_round(amp.ptr());
    zyv::written::set(play, ZYV_NAME("amp"), rounded.ptr());
}

// ------------------------------------------------------------ BaseOptimizer
py::object base_init(const Call& c) {
    zyv::no_args(c, "BaseOptimizer.__init__");
    return py::none();
}
py::object base_optimize_ir(const Call& c) {
    bind_list(c, kBaseOptimizeIr);
    return py::none();
}

// ------------------------------------------------------------ JumpImmOptimizer
py::object jump_imm_init(const Call& c) {
    zyv::no_args(c, "JumpImmOptimizer.__init__");
    init_next(refs().jump_imm, c.self());
    return py::none();
}
py::object jump_imm_optimize_ir(const Call& c) {
    PyObject* ir_list = bind_list(c, kJumpImmOptimizeIr);
    return zyv::list_copy(ir_list);
}

// ------------------------------------------------------------ PlyiAmpOptimizer
py::object plyi_amp_init(const Call& c) {
    zyv::no_args(c, "PlyiAmpOptimizer.__init__");
    init_next(refs().plyi_amp, c.self());
    return py::none();
}
// Rounds the amplitude of every IRPlayImm of the list and of the bodies of its
// instructions of unfixed duration (one level down), in place.
py::object plyi_amp_optimize_ir(const Call& c) {
    PyObject* ir_list = bind_list(c, kPlyiAmpOptimizeIr);
    enum { play, unfix };
    static PyObject* const names[] = {ZYV_NAME("IRPlayImm"), ZYV_NAME("UnfixIR")};
    zyv::Kinds<2> kinds(refs().globals, names);
    zyv::for_each(ir_list, [&](const py::object& ir) {
        if (kinds.is(ir.ptr(), play)) {
            round_amp(ir.ptr());
        } else if (kinds.is(ir.ptr(), unfix)) {
            py::object sub = zyv::getattr(ir.ptr(), ZYV_NAME("ir_sub"));
            zyv::for_each(sub.ptr(), [&](const py::object& member) {
                if (kinds.is(member.ptr(), play)) round_amp(member.ptr());
            });
        }
    });
    return zyv::borrow(ir_list);
}

// ------------------------------------------------------------ PlayDDROptimizer
py::object play_ddr_init(const Call& c) {
    zyv::no_args(c, "PlayDDROptimizer.__init__");
    init_next(refs().play_ddr, c.self());
    zyv::setattr(c.self(), ZYV_NAME("enable"), Py_False);
    return py::none();
}

py::object play_ddr_optimize_ir(const Call& c) {
    auto [ir_list] = zyv::bound(c, kPlayDDROptimizeIr);
    PyObject* self = c.self();
    enum { wait_trig, wait, delay, ddr };
    static PyObject* const names[] = {ZYV_NAME("IRWaitTrig"), ZYV_NAME("IRWait"), ZYV_NAME("IRDelay"),
                                      ZYV_NAME("LoadDDRIR")};
    zyv::Kinds<4> kinds(refs().globals, names);

    // First pass: every trigger wait gives way to its body.
    py::object unfold = zyv::new_list();
    {
        zyv::for_each(ir_list, [&](const py::object& ir) {
            if (!kinds.is(ir.ptr(), wait_trig)) {
                zyv::append(unfold.ptr(), ir.ptr());
                return;
            }
            py::object sub = zyv::getattr(ir.ptr(), ZYV_NAME("ir_sub"));
            zyv::for_each(sub.ptr(), [&](const py::object& member) { zyv::append(unfold.ptr(), member.ptr()); });
        });
    }

    // The list is ours alone: its items stay alive and in place while Python
    // code runs.  next_play[i]: the first external-memory play at i or after.
    const Py_ssize_t n = PyList_GET_SIZE(unfold.ptr());
    PyObject* const* items = PySequence_Fast_ITEMS(unfold.ptr());
    std::vector<Py_ssize_t> next_play(static_cast<size_t>(n) + 1, n);
    for (Py_ssize_t i = n - 1; i >= 0; --i)
        next_play[static_cast<size_t>(i)] = kinds.is(items[i], ddr) ? i : next_play[static_cast<size_t>(i) + 1];

    // Second pass: waits move into the next play, waits and delays go.
    py::object res = zyv::new_list();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* ir = items[i];
        if (kinds.is(ir, wait)) {
            Py_ssize_t j = next_play[static_cast<size_t>(i)];
            if (j < n) {
                PyObject* play = items[j];
                py::object width = zyv::getattr(ir, ZYV_NAME("width"));
                zyv::written::set(play, ZYV_NAME("wave_delay"), width.ptr());
                py::object mode = zyv::getattr(play, ZYV_NAME("mode"));
                py::object flagged = zyv::steal(PyNumber_Or(mode.ptr(), zyv::int_const<2>()));
                zyv::written::set(play, ZYV_NAME("mode"), flagged.ptr());
            }
        } else if (kinds.is(ir, delay)) {
            continue;
        } else {
            if (kinds.is(ir, ddr)) zyv::setattr(self, ZYV_NAME("enable"), Py_True);
            zyv::append(res.ptr(), ir);
        }
    }

    py::object enable = zyv::getattr(self, ZYV_NAME("enable"));
    if (zyv::truth(enable.ptr())) return list_result(zyv::call_method(self, ZYV_NAME("_optimize_useless_nop"), res.ptr()));
    return list_result(zyv::borrow(ir_list));
}

// Keeps the first three no-ops of every run; a placeholder lets one more through.
py::object play_ddr_useless_nop(const Call& c) {
    PyObject* ir_list = bind_list(c, kUselessNop);
    enum { nop, placeholder };
    static PyObject* const names[] = {ZYV_NAME("IRNop"), ZYV_NAME("IRPlaceholder")};
    zyv::Kinds<2> kinds(refs().globals, names);
    py::object res = zyv::new_list();
    long nop_count = 0;
    zyv::for_each(ir_list, [&](const py::object& ir) {
        if (kinds.is(ir.ptr(), nop)) {
            if (++nop_count <= 3) zyv::append(res.ptr(), ir.ptr());
        } else if (kinds.is(ir.ptr(), placeholder)) {
            zyv::append(res.ptr(), ir.ptr());
            --nop_count;
        } else {
            nop_count = 0;
            zyv::append(res.ptr(), ir.ptr());
        }
    });
    return res;
}

// ------------------------------------------------------------ classes
using zyv::entry;
using zyv::row::method;

const zyv::Member kBaseOptimizer[] = {
    method("__init__", entry<base_init>),
    method("optimize_ir", entry<base_optimize_ir>, kBaseOptimizeIr,
           "Checks that ir_list is a list and returns None: the protocol that optimisers override.\n"
           "An override returns the list for the next stage; a BaseOptimizer itself in the optimiser\n"
           "list hands None on, which the next stage refuses."),
};
const zyv::Member kJumpImmOptimizer[] = {
    method("__init__", entry<jump_imm_init>),
    method("optimize_ir", entry<jump_imm_optimize_ir>, kJumpImmOptimizeIr, "A shallow copy of ir_list."),
};
const zyv::Member kPlyiAmpOptimizer[] = {
    method("__init__", entry<plyi_amp_init>),
    method("optimize_ir", entry<plyi_amp_optimize_ir>, kPlyiAmpOptimizeIr,
           "Rounds the amplitude of every immediate play, nested ones included, in place; returns ir_list."),
};
const zyv::Member kPlayDDROptimizer[] = {
    method("__init__", entry<play_ddr_init>),
    method("optimize_ir", entry<play_ddr_optimize_ir>, kPlayDDROptimizeIr,
           "Flattens trigger waits, moves each wait into the next external-memory play (as its wave_delay) and\n"
           "drops waits and delays, when the list holds an external-memory play; else returns ir_list."),
    method("_optimize_useless_nop", entry<play_ddr_useless_nop>, kUselessNop,
           "ir_list with at most three no-ops in a row (a placeholder lets one more through)."),
};

py::object make(py::module_& m, const char* name, py::tuple bases, std::span<const zyv::Member> rows) {
    // The classes carry no docstring or class attribute.
    py::object cls = zyv::install_class(name, bases, rows, kModule);
    m.attr(name) = cls;
    return cls;
}

}  // namespace
}  // namespace opt

PYBIND11_MODULE(_optimizations, m) {
    zyv::Inside inside;  // an import runs inside the package too (zyv/parked.hpp)
    using namespace opt;
    m.doc() = "Optimiser stages of the pass pipeline.\n\nGuide: docs/compiling.md";
    Refs& r = refs();
    r.globals = zyv::keep_namespace(m);

    m.attr("copy") = py::module_::import("copy");
    zyv::star_import(m, zyv::sibling(m, "_ir"));
    zyv::set_all(m, {"BaseOptimizer", "JumpImmOptimizer", "PlyiAmpOptimizer", "PlayDDROptimizer"});

    py::object base = make(m, "BaseOptimizer", py::make_tuple(), kBaseOptimizer);
    r.jump_imm = make(m, "JumpImmOptimizer", py::make_tuple(base), kJumpImmOptimizer).release().ptr();
    r.plyi_amp = make(m, "PlyiAmpOptimizer", py::make_tuple(base), kPlyiAmpOptimizer).release().ptr();
    r.play_ddr = make(m, "PlayDDROptimizer", py::make_tuple(base), kPlayDDROptimizer).release().ptr();
}
