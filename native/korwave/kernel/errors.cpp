// Error reporting: the kernel message (name, line, exact source text, detail)
// and the checker findings that the pipeline hands back.
#include "kernel.hpp"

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

// Raises the first finding with its own error class; nothing for none.
py::object with_error(const Call& c) {
    const auto a = zyv::bound(c, kWithError);
    PyObject* self = c.self();
    py::object record = zyv::Walk(a[0]).next();
    if (!record) return py::none();
    auto at = [&](long i) {
        py::object idx = zyv::steal(PyLong_FromLong(i));
        return zyv::steal(PyObject_GetItem(record.ptr(), idx.ptr()));
    };
    py::object code = at(5), cls = at(4), text = at(0);
    py::object node = zyv::call_method(self, ZYV_NAME("node_line"), at(2).ptr());
    py::object cls_name = zyv::getattr(cls.ptr(), ZYV_NAME("__name__"));
    py::object detail = zyv::join({"[error ", zyv::text(code.ptr()), "]-", zyv::text(cls_name.ptr()), " ",
                                   zyv::text(text.ptr())});
    raise_at(self, cls.ptr(), node.ptr(), detail.ptr());
}

}  // namespace kn
