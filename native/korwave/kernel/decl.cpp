// Declarations, the four symbol tables and the kernel function's header.
#include "kernel.hpp"

#include <algorithm>
#include <utility>

namespace kn {

namespace {

// The sequencer's registers %A0 to %A7.
constexpr long kRegisters = 8;

PyObject* const* tables() {
    static PyObject* const names[4] = {ZYV_NAME("var_symbol"), ZYV_NAME("envelope_symbol"), ZYV_NAME("frame_symbol"),
                                       ZYV_NAME("register_symbol")};
    return names;
}

py::object marker_name(N marker_name) {
    py::object marker = global(marker_name);
    return zyv::getattr(marker.ptr(), ZYV_NAME("__name__"));
}

// Whether type_name is the name of the library's marker n (false when the
// library has no such marker).
bool names_marker(PyObject* type_name, N n) {
    py::object marker = find_global(n);
    if (!marker) return false;
    py::object name = zyv::lookup_attr(marker.ptr(), ZYV_NAME("__name__"));
    return name && equal(type_name, name.ptr());
}
// Whether type_name is one of the host types that compile-time variables are
// declared with.
bool host_type(PyObject* type_name) {
    static const char* const host[] = {"ndarray", "int", "float", "dict", "list", "tuple"};
    for (const char* h : host)
        if (equal(type_name, zyv::interned(h))) return true;
    return false;
}

[[noreturn]] void refuse_without_value(PyObject* self, PyObject* type_name, PyObject* node) {
    parse_error(self, node, "A declaration of type " + std::string(zyv::utf8(zyv::text(type_name).ptr())) +
                                " requires a value");
}
// Frames, envelopes and external-memory waveforms go into the instruction
// list: they need a value, not the flag of a bare declaration.
void require_value(PyObject* self, PyObject* type_name, PyObject* node) {
    for (N n : {N::Frame, N::Envelope, N::ArbWave})
        if (names_marker(type_name, n)) refuse_without_value(self, type_name, node);
}

// A frame that sets an index that another declared frame holds with another
// frequency or phase is refused: the frames are all set before the first
// play, so the plays of the other would run at this one's.
void check_frame_index(PyObject* self, PyObject* ins, PyObject* node, PyObject* sym) {
    if (!PyObject_TypeCheck(ins, reinterpret_cast<PyTypeObject*>(refs().IRFrame))) return;
    py::object table = zyv::getattr(self, ZYV_NAME("frame_symbol"));
    if (!PyDict_Check(table.ptr())) return;
    py::object items = zyv::steal(PyDict_Items(table.ptr()));
    py::object idx = zyv::getattr(ins, ZYV_NAME("idx"));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.ptr(), i);  // the list is held and not changed
        PyObject *name = PyTuple_GET_ITEM(item, 0), *other = PyTuple_GET_ITEM(item, 1);
        if (other == ins || !PyObject_TypeCheck(other, reinterpret_cast<PyTypeObject*>(refs().IRFrame)) ||
            equal(name, sym))
            continue;
        if (!equal(zyv::getattr(other, ZYV_NAME("idx")).ptr(), idx.ptr())) continue;
        if (equal(zyv::getattr(other, ZYV_NAME("freq")).ptr(), zyv::getattr(ins, ZYV_NAME("freq")).ptr()) &&
            equal(zyv::getattr(other, ZYV_NAME("phase")).ptr(), zyv::getattr(ins, ZYV_NAME("phase")).ptr()))
            continue;
        py::object detail = zyv::steal(PyUnicode_FromFormat(
            "frame index %S is held by frame \"%S\" with another frequency or phase", zyv::text(idx.ptr()).ptr(),
            zyv::text(name).ptr()));
        parse_error(self, node, detail.ptr());
    }
}
// The value of a declaration or of a parameter's default: what the kernel's
// visitor gives for a kind it has one for (a constant, a call, arithmetic, a
// subscript...), else the expression evaluated as written (a name, a unary
// minus, a display, a comprehension...), as arithmetic is.
py::object declared_value(PyObject* self, PyObject* node) {
    if (py::object value = visit_by_kind(self, node)) return value;
    return evaluate_as_written(self, node);
}
}  // namespace

// The value of a declaration written without one: a register starts at 0;
// a frame, envelope, waveform, variable or register-held value has none to
// take and is refused; a type the binding does not know keeps the
// statement's flag, for the binding to refuse.
py::object value_without(PyObject* self, PyObject* type_name, PyObject* node) {
    require_value(self, type_name, node);
    if (names_marker(type_name, N::Var) || names_marker(type_name, N::Int))
        refuse_without_value(self, type_name, node);
    if (names_marker(type_name, N::Reg)) return py::int_(0);
    if (host_type(type_name)) refuse_without_value(self, type_name, node);
    return zyv::getattr(node, ZYV_NAME("simple"));
}

bool known_type(PyObject* type_name) {
    for (N n : {N::Frame, N::Envelope, N::ArbWave, N::Var, N::Int, N::Reg})
        if (names_marker(type_name, n)) return true;
    return host_type(type_name);
}

void refuse_type(PyObject* self, PyObject* type_name, PyObject* node) {
    py::object detail = zyv::steal(PyUnicode_FromFormat("Unknown variable type %S", zyv::text(type_name).ptr()));
    parse_error(self, node, detail.ptr());
}

py::object declared_name(PyObject* self, PyObject* node) {
    py::object target = zyv::getattr(node, ZYV_NAME("target"));
    py::object id = name_id(target.ptr());
    if (id) return id;
    py::object src = zyv::call_method(self, ZYV_NAME("_get_line_source"), target.ptr());
    py::object detail =
        zyv::steal(PyUnicode_FromFormat("Unallowed variable declaration xxx %S", zyv::text(src.ptr()).ptr()));
    parse_error(self, node, detail.ptr());
}

py::object is_repeat_symbol(const Call& c) {
    const auto a = zyv::bound(c, kIsRepeatSymbol);
    for (int i = 0; i < 4; ++i) {
        py::object table = zyv::getattr(c.self(), tables()[i]);
        if (contains(table.ptr(), a[0])) return py::bool_(true);
    }
    return py::bool_(false);
}

py::object get_annotation_type(const Call& c) {
    const auto a = zyv::bound(c, kGetAnnotationType);
    PyObject* node = a[0];
    py::object ann = zyv::getattr(node, ZYV_NAME("annotation"));
    if (is_node(ann.ptr(), refs().Attribute)) return zyv::getattr(ann.ptr(), ZYV_NAME("attr"));
    if (is_node(ann.ptr(), refs().Constant)) {
        py::object value = zyv::getattr(ann.ptr(), ZYV_NAME("value"));
        if (PyUnicode_Check(value.ptr())) {
            py::object dot = str(".");
            py::object parts = zyv::steal(PyUnicode_Split(value.ptr(), dot.ptr(), -1));
            return last_item(parts.ptr());
        }
    } else if (is_node(ann.ptr(), refs().Subscript)) {
        py::object base = zyv::getattr(ann.ptr(), ZYV_NAME("value"));
        py::object id = name_id(base.ptr());
        if (id) return id;
    }
    parse_error(c.self(), node, "Unallowed variable declaration");
}

py::object get_value_type(const Call& c) {
    const auto a = zyv::bound(c, kGetValueType);
    py::object value = zyv::getattr(a[0], ZYV_NAME("value"));
    if (is_node(value.ptr(), refs().Call)) {
        py::object func = zyv::getattr(value.ptr(), ZYV_NAME("func"));
        if (is_node(func.ptr(), refs().Attribute)) return zyv::getattr(func.ptr(), ZYV_NAME("attr"));
    }
    parse_error(c.self(), a[0], "Unallowed variable declaration");
}

py::object set_variable_symbol(const Call& c) {
    const auto a = zyv::bound(c, kSetVariableSymbol);
    PyObject *self = c.self(), *type = a[0], *ins = a[1], *node = a[2], *sym = a[3];
    auto put = [&](PyObject* table_name, PyObject* key, PyObject* value) {
        py::object table = zyv::getattr(self, table_name);
        if (PyObject_SetItem(table.ptr(), key, value) < 0) throw py::error_already_set();
    };
    auto add = [&](PyObject* item) {
        py::object list = zyv::getattr(self, ZYV_NAME("instruction_list"));
        append(list.ptr(), item);
    };
    // A frame, envelope or waveform goes into the instruction list only when it
    // is an instruction, as the value of a statement does, and sends or loads
    // only a register that the kernel holds.
    auto add_data = [&](PyObject* item) {
        py::object ir_base = global(N::IRBase);
        if (!isinstance(item, ir_base.ptr())) return;
        check_held_registers(self, node, item);
        add(item);
    };
    if (equal(type, marker_name(N::Frame).ptr())) {
        check_frame_index(self, ins, node, sym);
        put(ZYV_NAME("frame_symbol"), sym, ins);
        add_data(ins);
    } else if (equal(type, marker_name(N::Envelope).ptr())) {
        put(ZYV_NAME("envelope_symbol"), sym, ins);
        add_data(ins);
    } else if (equal(type, marker_name(N::ArbWave).ptr())) {
        add_data(ins);
        put(ZYV_NAME("var_symbol"), sym, ins);
    } else if (equal(type, marker_name(N::Var).ptr())) {
        put(ZYV_NAME("var_symbol"), sym, ins);
    } else if (equal(type, marker_name(N::Int).ptr())) {
        put(ZYV_NAME("register_symbol"), sym, ins);
    } else if (equal(type, marker_name(N::Reg).ptr())) {
        py::object idx = zyv::getattr(self, ZYV_NAME("register_idx"));
        if (zyv::checked(PyObject_RichCompareBool(idx.ptr(), zyv::int_const<kRegisters>(), Py_GE)))
            parse_error(self, node, "a kernel holds at most " + std::to_string(kRegisters) + " registers (%A0 to %A" +
                                        std::to_string(kRegisters - 1) + ")");
        put(ZYV_NAME("register_symbol"), sym, idx.ptr());
        py::object prefix = str("feedbackchnl_");
        py::object key = zyv::steal(PyNumber_Add(prefix.ptr(), sym));
        put(ZYV_NAME("register_symbol"), key.ptr(), idx.ptr());
        py::object mov_cls = global(N::IRMov);
        py::object mov = zyv::call(mov_cls.ptr(), idx.ptr(), ins);
        add(mov.ptr());
        py::object one = py::int_(1);
        py::object next = zyv::steal(PyNumber_Add(idx.ptr(), one.ptr()));
        zyv::setattr(self, ZYV_NAME("register_idx"), next.ptr());
    } else {
        if (!host_type(type)) refuse_type(self, type, node);
        put(ZYV_NAME("var_symbol"), sym, ins);
    }
    return py::none();
}

py::object visit_AnnAssign(const Call& c) {
    const auto a = zyv::bound(c, kVisitAnnAssign);
    PyObject *self = c.self(), *node = a[0];
    py::object id = declared_name(self, node);
    if (truth(zyv::call_method(self, ZYV_NAME("_is_repeat_symbol"), id.ptr()).ptr())) {
        py::object detail = zyv::steal(PyUnicode_FromFormat("Variable \"%S\" has been defined", id.ptr()));
        parse_error(self, node, detail.ptr());
    }
    py::object type = zyv::call_method(self, ZYV_NAME("_get_annotation_type"), node);
    py::object value_node = zyv::getattr(node, ZYV_NAME("value"));
    py::object value;
    if (value_node.ptr() != Py_None) {
        value = declared_value(self, value_node.ptr());
    } else {
        value = value_without(self, type.ptr(), node);
    }
    zyv::call_method(self, ZYV_NAME("_set_variable_symbol"), type.ptr(), value.ptr(), node, id.ptr());
    return py::none();
}

// ------------------------------------------------------------------ header
py::object kernel_def(PyObject* self) {
    py::object top = zyv::getattr(self, ZYV_NAME("top_node"));
    if (!is_node(top.ptr(), refs().Module)) return {};
    py::object body = zyv::getattr(top.ptr(), ZYV_NAME("body"));
    if (!PyList_Check(body.ptr()) || PyList_GET_SIZE(body.ptr()) < 1) return {};
    return zyv::borrow(PyList_GET_ITEM(body.ptr(), 0));
}

namespace {
// Whether `node` ends the statements `stmts` of the kernel function: it is
// their last, or ends a branch of the `if` that is their last.
bool ends(PyObject* stmts, PyObject* node) {
    NativeDepth depth;
    if (!stmts || !PyList_Check(stmts) || PyList_GET_SIZE(stmts) < 1) return false;
    py::object last = zyv::borrow(PyList_GET_ITEM(stmts, PyList_GET_SIZE(stmts) - 1));
    if (last.ptr() == node) return true;
    if (!PyObject_TypeCheck(last.ptr(), reinterpret_cast<PyTypeObject*>(refs().If))) return false;
    return ends(zyv::getattr(last.ptr(), ZYV_NAME("body")).ptr(), node) ||
           ends(zyv::getattr(last.ptr(), ZYV_NAME("orelse")).ptr(), node);
}
}  // namespace

py::object visit_nothing(const Call& c) {
    zyv::bound(c, kVisitNothing);
    return py::none();
}

// A return does nothing where the kernel function ends; anywhere else the
// statements after it would be compiled all the same.
void refuse_early_return(PyObject* self, PyObject* node) {
    py::object def = kernel_def(self);
    if (!def || ends(zyv::lookup_attr(def.ptr(), ZYV_NAME("body")).ptr(), node)) return;
    not_in_language(self, node, "a return before the end of the kernel function");
}

py::object visit_Return(const Call& c) {
    const auto a = zyv::bound(c, kVisitReturn);
    refuse_early_return(c.self(), a[0]);
    return py::none();
}

py::object visit_Module(const Call& c) {
    const auto a = zyv::bound(c, kVisitModule);
    py::object body = zyv::getattr(a[0], ZYV_NAME("body"));
    py::object zero = py::int_(0);
    py::object first = zyv::steal(PyObject_GetItem(body.ptr(), zero.ptr()));
    visit(c.self(), first.ptr());
    return py::none();
}

void refuse_nested_def(PyObject* self, PyObject* node) {
    py::object def = kernel_def(self);
    if (def && def.ptr() != node) not_in_language(self, node, "a nested def");
}

py::object visit_FunctionDef(const Call& c) {
    const auto a = zyv::bound(c, kVisitFunctionDef);
    PyObject *self = c.self(), *node = a[0];
    refuse_nested_def(self, node);
    zyv::setattr(self, ZYV_NAME("name"), zyv::getattr(node, ZYV_NAME("name")).ptr());
    visit(self, zyv::getattr(node, ZYV_NAME("args")).ptr());
    visit_all(self, zyv::getattr(node, ZYV_NAME("body")).ptr());
    return py::none();
}

// Binds the call's values to the parameters, last parameter first: a value
// given by position, else by keyword, else the visited default.
py::object visit_arguments(const Call& c) {
    const auto a = zyv::bound(c, kVisitArguments);
    PyObject *self = c.self(), *node = a[0];
    // The body cannot name a *rest or **keywords parameter: the values it
    // would take are lost.
    for (auto [field, stars] : {std::pair{ZYV_NAME("vararg"), "*"}, std::pair{ZYV_NAME("kwarg"), "**"}}) {
        py::object param = zyv::getattr(node, field);
        if (param.ptr() == Py_None) continue;
        py::object sym = zyv::text(zyv::getattr(param.ptr(), ZYV_NAME("arg")).ptr());
        not_in_language(self, param.ptr(), "the parameter " + (stars + std::string(zyv::utf8(sym.ptr()))));
    }
    auto as_list = [](py::object seq) { return zyv::steal(PySequence_List(seq.ptr())); };
    py::object defaults = as_list(zyv::getattr(node, ZYV_NAME("defaults")));
    zyv::extend(defaults.ptr(), zyv::getattr(node, ZYV_NAME("kw_defaults")).ptr());
    py::object params = as_list(zyv::getattr(node, ZYV_NAME("posonlyargs")));
    zyv::extend(params.ptr(), zyv::getattr(node, ZYV_NAME("args")).ptr());
    zyv::extend(params.ptr(), zyv::getattr(node, ZYV_NAME("kwonlyargs")).ptr());
    py::object func_args = zyv::getattr(self, ZYV_NAME("func_args"));
    py::object values = func_args.ptr() == Py_None ? new_list() : as_list(func_args);
    py::object func_kwargs = zyv::getattr(self, ZYV_NAME("func_kwargs"));
    Py_ssize_t np_ = PyList_GET_SIZE(params.ptr());
    if (PyList_GET_SIZE(values.ptr()) > np_) {
        // In the interpreter's words: every parameter takes a positional value
        // here, those without default before the defaults.
        py::object name = zyv::getattr(self, ZYV_NAME("name"));
        Py_ssize_t given = PyList_GET_SIZE(values.ptr());
        auto length = [&](PyObject* field) {
            Py_ssize_t n = PyObject_Length(zyv::getattr(node, field).ptr());
            if (n < 0) throw py::error_already_set();
            return n;
        };
        Py_ssize_t positional = length(ZYV_NAME("posonlyargs")) + length(ZYV_NAME("args"));
        Py_ssize_t required = std::clamp<Py_ssize_t>(positional - length(ZYV_NAME("defaults")), 0, np_);
        py::object sig = required == np_ ? zyv::steal(PyUnicode_FromFormat("%zd", np_))
                                         : zyv::steal(PyUnicode_FromFormat("from %zd to %zd", required, np_));
        PyErr_Format(PyExc_TypeError, "%S() takes %U positional argument%s but %zd %s given",
                     zyv::text(name.ptr()).ptr(), sig.ptr(), required == np_ && np_ == 1 ? "" : "s", given,
                     given == 1 ? "was" : "were");
        throw py::error_already_set();
    }
    while (PyList_GET_SIZE(values.ptr()) < np_) append(values.ptr(), Py_None);
    // The three lists side by side from their ends; lengths re-read at each
    // step, since visiting a default can run any code.
    for (Py_ssize_t k = 1;; ++k) {
        Py_ssize_t n_params = PyList_GET_SIZE(params.ptr());
        if (k > n_params) break;
        py::object param = zyv::borrow(PyList_GET_ITEM(params.ptr(), n_params - k));
        Py_ssize_t n_defaults = PyList_GET_SIZE(defaults.ptr());
        py::object dflt = zyv::borrow(k <= n_defaults ? PyList_GET_ITEM(defaults.ptr(), n_defaults - k) : Py_None);
        Py_ssize_t n_values = PyList_GET_SIZE(values.ptr());
        py::object value = zyv::borrow(k <= n_values ? PyList_GET_ITEM(values.ptr(), n_values - k) : Py_None);

        py::object type = zyv::call_method(self, ZYV_NAME("_get_annotation_type"), param.ptr());
        py::object sym = zyv::getattr(param.ptr(), ZYV_NAME("arg"));
        if (value.ptr() == Py_None) {
            if (func_kwargs.ptr() != Py_None && contains(func_kwargs.ptr(), sym.ptr()))
                value = zyv::steal(PyObject_GetItem(func_kwargs.ptr(), sym.ptr()));
            if (value.ptr() == Py_None && dflt.ptr() != Py_None) value = declared_value(self, dflt.ptr());
            if (value.ptr() == Py_None) require_value(self, type.ptr(), param.ptr());
        }
        zyv::call_method(self, ZYV_NAME("_set_variable_symbol"), type.ptr(), value.ptr(), param.ptr(),
                sym.ptr());
    }
    return py::none();
}

}  // namespace kn
