// The register reads of an evaluation.

#include "evaluation.hpp"

#include <zyv/cpython.hpp>

#include <vector>

namespace kn {

namespace {

// A register's table entry is its index, which is no value while the kernel
// compiles.  Every read of a register in an evaluated expression is refused,
// but where the register stands whole as an argument of the call that the
// called function's parameter takes as a register.  The entries of the
// registers that the expression does not hand on whole in that way are left
// out of the evaluation's local names, so that no route to the names (eval,
// locals(), vars(), a frame's f_locals) finds an index in their place.

// Whether `name` (a str) is a register of the table at `at` of the tables, no
// later table holding it.
bool register_at(PyObject* tables, Py_ssize_t at, PyObject* name) {
    py::object registers = zyv::borrow(PyList_GET_ITEM(tables, at));  // held: its lookups may run code
    return table_holds(registers.ptr(), name) && !held_by(tables, name, at + 1) &&
           is_register(registers.ptr(), name);
}

// The registers among the names that code (or code nested in it) names.
// Attribute names are among a code's names too: the syntax tree tells a read
// from them.
void registers_named(PyObject* code, PyObject* tables, Py_ssize_t at, Names& out) {
    PyObject* names = zyv::code_names(code);  // held by code, as its constants are
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
        PyObject* name = PyTuple_GET_ITEM(names, i);
        if (!among(out, name) && register_at(tables, at, name)) out.push_back(zyv::borrow(name));
    }
    PyObject* consts = zyv::code_consts(code);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i)
        if (PyCode_Check(PyTuple_GET_ITEM(consts, i))) registers_named(PyTuple_GET_ITEM(consts, i), tables, at, out);
}

// Every register of the table at `at` (its str keys that are registers).
void all_registers(PyObject* tables, Py_ssize_t at, Names& out) {
    py::object registers = zyv::borrow(PyList_GET_ITEM(tables, at));
    py::object keys = zyv::steal(PyDict_CheckExact(registers.ptr()) ? PyDict_Keys(registers.ptr())
                                                                      : PyMapping_Keys(registers.ptr()));
    if (!keys) throw py::error_already_set();
    zyv::for_each(keys.ptr(), [&](const py::object& key) {
        if (PyUnicode_Check(key.ptr()) && !among(out, key.ptr()) && register_at(tables, at, key.ptr()))
            out.push_back(key);
    });
}

// The names an expression binds in its own scopes.  Scope 0 is the
// expression's; a lambda or a comprehension opens one inside the scope it
// stands in.
class Scopes {
public:
    int open(int outer) {
        parent_.push_back(outer);
        return static_cast<int>(parent_.size()) - 1;
    }
    void bind(int scope, py::object name) { bound_.emplace_back(scope, std::move(name)); }
    bool binds(int scope, PyObject* name) const {
        for (; scope > 0; scope = parent_[static_cast<size_t>(scope)])
            for (const auto& [s, n] : bound_)
                if (s == scope && same_name(n.ptr(), name)) return true;
        return false;
    }

private:
    std::vector<int> parent_{0};
    std::vector<std::pair<int, py::object>> bound_;
};

// A node's field (null when it has none).
py::object field(PyObject* node, const char* name) {
    return zyv::instance_value(node, zyv::interned(name));
}

// The walk over an expression that finds the first read of a register, in
// source order: a name (in a load context) among `registers` that no lambda or
// comprehension around it binds.  Without recursion; a walk of more nodes than
// any expression the interpreter compiles holds stops (`complete` false).
class ReadFinder {
public:
    explicit ReadFinder(const Names& registers) : registers_(registers) {}

    // The first register read in `expr` (scope 0), else null.
    py::object first_read(PyObject* expr) {
        stack_.clear();
        stack_.push_back({zyv::borrow(expr), 0});
        while (!stack_.empty()) {
            Item item = std::move(stack_.back());
            stack_.pop_back();
            if (++visited_ > kMostNodes) {
                complete = false;
                return {};
            }
            if (py::object read = step(item)) return read;
        }
        return {};
    }
    // The register that `expr` names as a whole (a plain name in a load
    // context), else null.
    py::object whole(PyObject* expr) const {
        py::object id = name_id(expr);
        if (!id || !among(registers_, id.ptr())) return {};
        py::object ctx = field(expr, "ctx");
        return ctx && is_node(ctx.ptr(), refs().Load) ? id : py::object();
    }
    bool complete = true;

private:
    static constexpr size_t kMostNodes = 1'000'000;
    struct Item {
        py::object node;
        int scope;
    };

    void push(py::object value, int scope) {
        if (value && value.ptr() != Py_None) stack_.push_back({std::move(value), scope});
    }
    // The fields of a node, pushed so that the first is walked first.
    void push_fields(PyObject* node, int scope) {
        PyTypeObject* type = Py_TYPE(node);
        PyObject* found = zyv::type_lookup(type, ZYV_NAME("_fields"));
        py::object fields = found && PyTuple_CheckExact(found)
                                ? zyv::borrow(found)
                                : zyv::lookup_attr(reinterpret_cast<PyObject*>(type), ZYV_NAME("_fields"));
        if (!fields || !PyTuple_Check(fields.ptr())) return;
        for (Py_ssize_t i = PyTuple_GET_SIZE(fields.ptr()) - 1; i >= 0; --i) {
            PyObject* name = PyTuple_GET_ITEM(fields.ptr(), i);
            if (PyUnicode_Check(name)) push(zyv::instance_value(node, name), scope);
        }
    }
    // Binds in `scope` every plain name that the target assigns.
    void bind_targets(PyObject* target, int scope) {
        std::vector<py::object> todo{zyv::borrow(target)};
        while (!todo.empty() && ++visited_ <= kMostNodes) {
            py::object t = std::move(todo.back());
            todo.pop_back();
            if (py::object id = name_id(t.ptr())) {
                scopes_.bind(scope, id);
            } else if (PyList_Check(t.ptr()) || PyTuple_Check(t.ptr())) {
                zyv::for_each(t.ptr(), [&](const py::object& e) { todo.push_back(e); });
            } else if (is_node(t.ptr(), binders().Starred)) {
                if (py::object v = field(t.ptr(), "value")) todo.push_back(v);
            } else if (is_node(t.ptr(), refs().AST)) {
                if (py::object elts = field(t.ptr(), "elts")) todo.push_back(elts);
            }
        }
    }
    py::object step(const Item& item) {
        PyObject* node = item.node.ptr();
        if (PyList_Check(node)) {
            py::object items = zyv::steal(zyv::check(PySequence_Tuple(node)));
            for (Py_ssize_t i = PyTuple_GET_SIZE(items.ptr()) - 1; i >= 0; --i)
                push(zyv::borrow(PyTuple_GET_ITEM(items.ptr(), i)), item.scope);
            return {};
        }
        if (!is_node(node, refs().AST)) return {};
        PyTypeObject* type = Py_TYPE(node);
        const Binders& b = binders();
        if (is_node(node, refs().Name)) {
            py::object id = whole(node);
            return id && !scopes_.binds(item.scope, id.ptr()) ? id : py::object();
        }
        if (type == reinterpret_cast<PyTypeObject*>(b.Lambda)) {
            int inner = scopes_.open(item.scope);
            py::object args = field(node, "args");
            if (args) {
                for (const char* f : {"posonlyargs", "args", "kwonlyargs", "vararg", "kwarg"}) {
                    py::object v = field(args.ptr(), f);
                    if (!v || v.ptr() == Py_None) continue;
                    auto bind_arg = [&](const py::object& a) {
                        py::object name = field(a.ptr(), "arg");
                        if (name) scopes_.bind(inner, name);
                    };
                    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) zyv::for_each(v.ptr(), bind_arg);
                    else bind_arg(v);
                }
            }
            push(field(node, "body"), inner);  // the defaults are evaluated first, outside
            if (args) {
                push(field(args.ptr(), "kw_defaults"), item.scope);
                push(field(args.ptr(), "defaults"), item.scope);
            }
            return {};
        }
        if (type == reinterpret_cast<PyTypeObject*>(b.ListComp) ||
            type == reinterpret_cast<PyTypeObject*>(b.SetComp) ||
            type == reinterpret_cast<PyTypeObject*>(b.GeneratorExp) ||
            type == reinterpret_cast<PyTypeObject*>(b.DictComp)) {
            int inner = scopes_.open(item.scope);
            py::object generators = field(node, "generators");
            py::object gens = generators && (PyList_Check(generators.ptr()) || PyTuple_Check(generators.ptr()))
                                  ? zyv::steal(zyv::check(PySequence_Tuple(generators.ptr())))
                                  : zyv::steal(PyTuple_New(0));
            Py_ssize_t n = PyTuple_GET_SIZE(gens.ptr());
            for (Py_ssize_t i = 0; i < n; ++i)
                if (py::object target = field(PyTuple_GET_ITEM(gens.ptr(), i), "target"))
                    bind_targets(target.ptr(), inner);
            // The first iterable is evaluated outside the comprehension.
            for (Py_ssize_t i = n - 1; i >= 0; --i) {
                py::object gen = zyv::borrow(PyTuple_GET_ITEM(gens.ptr(), i));
                push(field(gen.ptr(), "ifs"), inner);
                push(field(gen.ptr(), "iter"), i == 0 ? item.scope : inner);
                push(field(gen.ptr(), "target"), inner);
            }
            for (const char* f : {"value", "key", "elt"}) push(field(node, f), inner);
            return {};
        }
        push_fields(node, item.scope);
        return {};
    }

    const Names& registers_;
    Scopes scopes_;
    std::vector<Item> stack_;
    size_t visited_ = 0;
};

}  // namespace

// Whether the table (a symbol table, or any mapping of a user's) holds `name`.
bool table_holds(PyObject* table, PyObject* name) {
    if (PyDict_CheckExact(table)) {
        int found = PyDict_Contains(table, name);
        if (found < 0) throw py::error_already_set();
        return found;
    }
    return contains(table, name);
}

// Whether one of the tables (a list), from the one at `from` on, holds `name`.
bool held_by(PyObject* tables, PyObject* name, Py_ssize_t from) {
    for (Py_ssize_t i = from; i < PyList_GET_SIZE(tables); ++i) {
        py::object table = zyv::borrow(PyList_GET_ITEM(tables, i));  // held: its lookup may run code
        if (table_holds(table.ptr(), name)) return true;
    }
    return false;
}

// Whether `name` is a register of the table `registers`: a Reg declaration
// gives its name a feedback channel entry as well.
bool is_register(PyObject* registers, PyObject* name) {
    py::object key = zyv::steal(PyUnicode_FromFormat("feedbackchnl_%U", name));
    return table_holds(registers, key.ptr());
}

const Binders& binders() {
    static const Binders b = [] {
        py::object ast = py::module_::import("_ast");
        auto cls = [&](const char* n) { return py::object(ast.attr(n)).release().ptr(); };
        return Binders{cls("Lambda"), cls("ListComp"), cls("SetComp"), cls("GeneratorExp"), cls("DictComp"),
                       cls("Starred")};
    }();
    return b;
}

// The register reads of an evaluation of `node` with `code`, the register
// table at `at` of the tables (-1: none), and the arguments of a call that
// the called function's parameters (`params`) take as registers, each a
// register named whole: what is refused first, in the order of the
// arguments; `hidden` gets the registers whose entries the evaluation leaves
// out.  A register that stands whole as an argument of the call (before any
// starred argument, or as a keyword) that the called function takes as a
// register is no read; one that stands whole where the function's parameter
// takes no register is a read of that parameter (Refused::unmarked).  A
// parameter that takes a register gets a register of the kernel from the
// call itself: a value that a functools.partial binds to it, a starred
// argument that may fill it and its default are refused, but a default of
// None, which the call may leave the function to test (or give as written).  With `all` (no
// code object, or code that reads its names as a whole: eval, exec, locals,
// vars, dir) every register of the table is looked at, and none is left in
// the names: such code could read a register handed on whole under its name
// as well (`handed` gets those handed on whole).
namespace {

// Whether the parameter named `name` that takes a register has the default
// None, which the call may also give as written.
bool defaults_to_none(const RegisterParams& params, PyObject* name) {
    for (const RegisterParam& p : params.regs)
        if (same_name(p.name.ptr(), name)) return p.given == RegisterParam::none;
    return false;
}

}  // namespace

Refused register_reads(PyObject* node, PyObject* code, bool all, PyObject* tables, Py_ssize_t at,
                       const RegisterParams& params, Names& hidden, Names& handed) {
    Names registers;
    if (at >= 0) {
        if (all) all_registers(tables, at, registers);
        else registers_named(code, tables, at, registers);
    }
    if (registers.empty() && !params.any()) return {};
    ReadFinder finder(registers);
    Names whole;  // the registers handed on whole
    Refused refused;
    auto read = [&](PyObject* expr) {
        if (!registers.empty()) refused.read = finder.first_read(expr);
    };
    // An argument for a parameter that takes a register: a register named
    // whole.
    auto hand = [&](PyObject* arg, py::object param) {
        if (py::object id = finder.whole(arg)) {
            if (!among(whole, id.ptr())) whole.push_back(id);
            return;
        }
        if (none_constant(arg) && defaults_to_none(params, param.ptr())) return;  // None, as its default
        refused.arg = zyv::borrow(arg);
        refused.param = std::move(param);
    };
    // The name of the parameter that takes a register at `position`.
    auto param_at = [&](Py_ssize_t position) -> py::object {
        for (const RegisterParam& p : params.regs)
            if (p.position == position) return p.name;
        return params.rest_name;
    };
    // A register read where the function's parameter (at `position`, or
    // named `name`) takes none: of the register named whole there.
    auto read_unmarked = [&](PyObject* arg, Py_ssize_t position, PyObject* name) {
        read(arg);
        if (!refused.read || !finder.whole(arg)) return;
        refused.why = Refused::unmarked;
        refused.position = position;
        if (name) refused.param = zyv::borrow(name);
    };
    // The first parameter that takes a register that a starred argument at
    // `position` may fill, else null.
    auto filled_from = [&](Py_ssize_t position) -> py::object {
        for (const RegisterParam& p : params.regs)
            if (p.position >= position) return p.name;
        return params.rest ? params.rest_name : py::object();
    };
    if (params.bound_name) {
        refused.why = Refused::bound;
        refused.param = params.bound_name;
        refused.value = params.bound_value;
        return refused;
    }
    if (!is_node(node, refs().Call)) {
        read(node);
    } else {
        py::object args = zyv::steal(zyv::check(PySequence_List(zyv::getattr(node, ZYV_NAME("args")).ptr())));
        bool positions = true;  // the arguments so far stand at their own positions
        Py_ssize_t given = 0;   // the arguments that do
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(args.ptr()) && !refused; ++i) {
            py::object arg = zyv::borrow(PyList_GET_ITEM(args.ptr(), i));
            if (is_node(arg.ptr(), binders().Starred)) {
                // one that may fill a parameter that takes a register is
                // refused as such, whatever it reads
                py::object filled = positions ? filled_from(i) : py::object();
                if (filled) {
                    refused.why = Refused::starred;
                    refused.param = filled;
                    refused.value = arg;
                } else {
                    read(arg.ptr());
                }
                positions = false;
            } else if (positions && params.takes(i)) {
                hand(arg.ptr(), param_at(i));
            } else {
                read_unmarked(arg.ptr(), positions ? i : -1, nullptr);
            }
            if (positions) given = i + 1;
        }
        py::object keywords = zyv::steal(zyv::check(PySequence_List(zyv::getattr(node, ZYV_NAME("keywords")).ptr())));
        Names named;  // the parameters given by keyword
        py::object spread;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keywords.ptr()) && !refused; ++i) {
            py::object kw = zyv::borrow(PyList_GET_ITEM(keywords.ptr(), i));
            py::object name = zyv::getattr(kw.ptr(), ZYV_NAME("arg"));
            py::object value = zyv::getattr(kw.ptr(), ZYV_NAME("value"));
            if (!PyUnicode_Check(name.ptr())) {
                read(value.ptr());
                if (!spread) spread = kw;
                continue;
            }
            named.push_back(name);
            if (among(params.names, name.ptr())) hand(value.ptr(), name);
            else read_unmarked(value.ptr(), -1, name.ptr());
        }
        py::object func = zyv::getattr(node, ZYV_NAME("func"));
        if (!refused && !is_node(func.ptr(), refs().Name)) read(func.ptr());
        // the parameters that take a register and that the call does not give
        // (after a starred argument, those it may fill are refused already)
        for (const RegisterParam& p : params.regs) {
            if (refused) break;
            if ((p.position >= 0 && (p.position < given || !positions)) || among(named, p.name.ptr())) continue;
            if (spread) {
                refused.why = Refused::starred;
                refused.value = spread;
            } else if (p.given == RegisterParam::value) {
                refused.why = Refused::defaulted;
                refused.value = p.fallback;
            } else {
                continue;  // a missing argument, whose call's own words say so, or a default of None
            }
            refused.param = p.name;
        }
    }
    if (refused) return refused;
    for (py::object& r : registers) {
        bool whole_here = among(whole, r.ptr());
        if (all || !finder.complete || !whole_here) hidden.push_back(r);
        if (all && whole_here) handed.push_back(r);
    }
    return {};
}
// The position of the kernel's register table among the tables of an
// evaluation (the last one that is it), else -1.
Py_ssize_t register_table_at(PyObject* self, PyObject* tables) {
    if (!PyList_CheckExact(tables)) return -1;
    py::object registers = zyv::getattr(self, ZYV_NAME("register_symbol"));
    for (Py_ssize_t i = PyList_GET_SIZE(tables) - 1; i >= 0; --i)
        if (PyList_GET_ITEM(tables, i) == registers.ptr()) return i;
    return -1;
}

}  // namespace kn
