// Error reporting: the kernel message (name, line, exact source text, detail)
// and the checker findings that the pipeline hands back.
#include "kernel.hpp"

#include <zyv/placed.hpp>


namespace kn {

py::object get_line_source(const Call& c) {
    const auto a = zyv::bound(c, kGetLineSource);
    py::object src = zyv::getattr(c.self(), ZYV_NAME("top_src"));
    py::object ast = global(N::ast);
    return zyv::call_method(ast.ptr(), ZYV_NAME("get_source_segment"), src.ptr(), a[0]);
}

py::object raise_error(const Call& c) {
    const auto a = zyv::bound(c, kRaiseError);
    PyObject* self = c.self();
    py::object src = zyv::call_method(self, ZYV_NAME("_get_line_source"), a[1]);
    py::object name = zyv::getattr(self, ZYV_NAME("name"));
    py::object lineno = zyv::getattr(a[1], ZYV_NAME("lineno"));
    // Formatted in the order of the text (a braced list is evaluated in order).
    py::object message = zyv::join({"in kernel ", zyv::text(name.ptr()), ", line ", zyv::text(lineno.ptr()), ", \"",
                                     zyv::text(src.ptr()), "\":\n", zyv::text(a[2])});
    py::object exc = zyv::call(a[0], message.ptr());
    if (!PyExceptionInstance_Check(exc.ptr())) zyv::raise(PyExc_TypeError, "exceptions must derive from BaseException");
    zyv::raise_obj(exc);
}

namespace {
// The fields of a syntax node that hold statements (or the except clauses and
// match cases whose bodies do), in the order their text comes in.
constexpr const char* kStatementFields[] = {"body", "handlers", "orelse", "finalbody", "cases"};
}  // namespace

// The first statement of the kernel function, at any depth and in source
// order, that begins on the instruction's line, else the function definition.
// The walk keeps its lists on a stack of its own, so a deep tree takes no C
// stack: each statement is looked at before the statements it holds, and
// those before the statements after it.
py::object node_line(const Call& c) {
    const auto a = zyv::bound(c, kNodeLine);
    py::object line = zyv::getattr(a[0], ZYV_NAME("line"));
    py::object top = zyv::getattr(c.self(), ZYV_NAME("top_node"));
    py::object body = zyv::getattr(top.ptr(), ZYV_NAME("body"));
    py::object zero = py::int_(0);
    py::object fdef = zyv::steal(PyObject_GetItem(body.ptr(), zero.ptr()));
    py::object stmts = zyv::getattr(fdef.ptr(), ZYV_NAME("body"));
    std::vector<zyv::Walk> lists;
    lists.emplace_back(stmts.ptr());
    while (!lists.empty()) {
        py::object node = lists.back().next();
        if (!node) {
            lists.pop_back();
            continue;
        }
        // A statement, or an object of another kind standing in a body:
        // compared by its line.  An except clause or a match case is no
        // statement, but holds some.
        const bool syntax = is_node(node.ptr(), refs().AST);
        if (!syntax || is_node(node.ptr(), refs().stmt)) {
            py::object lineno = zyv::getattr(node.ptr(), ZYV_NAME("lineno"));
            if (equal(lineno.ptr(), line.ptr())) return node;
        }
        if (!syntax) continue;
        std::array<py::object, std::size(kStatementFields)> held;
        size_t n = 0;
        for (const char* field : kStatementFields) {
            py::object value = zyv::lookup_attr(node.ptr(), zyv::interned(field));
            if (value && PyList_Check(value.ptr())) held[n++] = std::move(value);
        }
        while (n > 0) lists.emplace_back(held[--n].ptr());
    }
    return fdef;
}

namespace {
// What a record holds where an item goes: "None", "the str 'PlayError'", "the
// class int", "a PlayError instance", "an int".
py::object described(PyObject* value) {
    if (value == Py_None) return zyv::join({"None"});
    const char* name = Py_TYPE(value)->tp_name;
    if (PyUnicode_Check(value)) return zyv::join({"the ", name, " ", zyv::shown(value)});
    if (PyType_Check(value)) return zyv::join({"the class ", reinterpret_cast<PyTypeObject*>(value)->tp_name});
    return zyv::join({article(name).c_str(), name, PyExceptionInstance_Check(value) ? " instance" : ""});
}

// Refuses a record that with_error cannot read, naming the checker that gave
// it when a pipeline run knows it (zyv/returned.hpp).
[[noreturn]] void unreadable(PyObject* record, const py::object& what) {
    py::object by = zyv::returned_by(record);
    py::object head = by ? zyv::join({"the error record of ", by, " "}) : zyv::join({"the error record "});
    zyv::raise_text(PyExc_TypeError, {head, what,
                                      ": a record is [message, previous instruction, IR instruction, next "
                                      "instruction, exception class, code]"});
}

// Whether the finding is the play checker's short play (`text`) on a play
// whose envelope this kernel's list does not hold: an envelope that no rule
// laid in envelope memory keeps its first place, two samples long, whatever
// its samples.
bool short_for_want_of_its_envelope(PyObject* self, PyObject* text, PyObject* ins) {
    static PyObject* short_play = zyv::interned("The play-wave length is less than 2");
    if (!PyUnicode_Check(text) || PyUnicode_Compare(text, short_play) != 0) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    py::object envelope = zyv::lookup_attr(ins, ZYV_NAME("envelope"));
    if (!envelope || !isinstance(envelope.ptr(), global(N::IRBase).ptr())) return false;
    py::object list = zyv::lookup_attr(self, ZYV_NAME("instruction_list"));
    if (!list || !zyv::iterable(list.ptr())) return false;
    zyv::Walk walk(list.ptr());
    while (py::object item = walk.next())
        if (item.ptr() == envelope.ptr()) return false;
    return true;
}
}  // namespace

// Raises the first finding with its own error class; nothing for none.  The
// first record is read, as a list or tuple of at least six items, before
// anything is done with it: item 0 the message, item 2 the IR instruction,
// item 4 the exception class, item 5 the code.
py::object with_error(const Call& c) {
    const auto a = zyv::bound(c, kWithError);
    PyObject* self = c.self();
    py::object record = zyv::Walk(a[0]).next();
    if (!record) return py::none();
    PyObject* r = record.ptr();
    if (!PyList_Check(r) && !PyTuple_Check(r)) unreadable(r, zyv::join({"is ", described(r), ", not a list or tuple"}));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(r);
    if (n < 6)
        unreadable(r, zyv::steal(PyUnicode_FromFormat("holds %zd item%s", n, n == 1 ? "" : "s")));
    auto at = [&](long i) {
        py::object idx = zyv::steal(PyLong_FromLong(i));
        return zyv::steal(PyObject_GetItem(r, idx.ptr()));
    };
    py::object code = at(5), cls = at(4), text = at(0), ins = at(2);
    if (!PyExceptionClass_Check(cls.ptr()))
        unreadable(r, zyv::join({"holds ", described(cls.ptr()), " where the exception class goes"}));
    if (!isinstance(ins.ptr(), global(N::IRBase).ptr()))
        unreadable(r, zyv::join({"holds ", described(ins.ptr()), " where the IR instruction goes"}));
    py::object node = zyv::call_method(self, ZYV_NAME("node_line"), ins.ptr());
    py::object cls_name = zyv::getattr(cls.ptr(), ZYV_NAME("__name__"));
    py::object detail = zyv::join({"[error ", zyv::text(code.ptr()), "]-", zyv::text(cls_name.ptr()), " ",
                                   zyv::text(text.ptr())});
    if (short_for_want_of_its_envelope(self, text.ptr(), ins.ptr()))
        detail = zyv::join({detail, "; ", zyv::placed::kEnvelopeNotPlaced});
    raise_at(self, cls.ptr(), node.ptr(), detail.ptr());
}

}  // namespace kn
