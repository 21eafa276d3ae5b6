// Error reporting: the kernel message (name, line, exact source text, detail)
// and the checker findings that the pipeline hands back.
#include "kernel.hpp"

namespace kn {

namespace {
using P1 = zyv::Params<1>;
using P3 = zyv::Params<3>;
}  // namespace

py::object get_line_source(const Call& c) {
    static const P1 p{"Kernel._get_line_source", true, 1, {"node"}};
    std::array<PyObject*, 1> a;
    zyv::bind(c, p, a);
    py::object src = A(c.self(), "top_src");
    py::object ast = G("ast");
    return zyv::call_method(ast.ptr(), ZYV_NAME("get_source_segment"), src.ptr(), a[0]);
}

py::object raise_error(const Call& c) {
    static const P3 p{"Kernel._raise_error", true, 3, {"error_type", "node", "msg"}};
    std::array<PyObject*, 3> a;
    zyv::bind(c, p, a);
    PyObject* self = c.self();
    py::object src = CALL(self, "_get_line_source", a[1]);
    py::object name = A(self, "name");
    py::object lineno = A(a[1], "lineno");
    py::object message = zyv::steal(PyUnicode_FromFormat(
        "in kernel %S, line %S, \"%S\":\n%S", zyv::text(name.ptr()).ptr(), zyv::text(lineno.ptr()).ptr(),
        zyv::text(src.ptr()).ptr(), zyv::text(a[2]).ptr()));
    py::object exc = zyv::call(a[0], message.ptr());
    if (!PyExceptionInstance_Check(exc.ptr())) zyv::raise(PyExc_TypeError, "exceptions must derive from BaseException");
    zyv::raise_obj(exc);
}

// The top-level statement of the kernel function that begins on the
// instruction's line, else the function definition.
py::object node_line(const Call& c) {
    static const P1 p{"Kernel.node_line", true, 1, {"error_ir"}};
    std::array<PyObject*, 1> a;
    zyv::bind(c, p, a);
    py::object line = A(a[0], "line");
    py::object top = A(c.self(), "top_node");
    py::object body = A(top.ptr(), "body");
    py::object zero = py::int_(0);
    py::object fdef = zyv::steal(PyObject_GetItem(body.ptr(), zero.ptr()));
    py::object stmts = A(fdef.ptr(), "body");
    zyv::Walk walk(stmts.ptr());
    while (py::object stmt = walk.next()) {
        py::object lineno = A(stmt.ptr(), "lineno");
        if (equal(lineno.ptr(), line.ptr())) return stmt;
    }
    return fdef;
}

// Raises the first finding with its own error class; nothing for none.
py::object with_error(const Call& c) {
    static const P1 p{"Kernel.with_error", true, 1, {"error"}};
    std::array<PyObject*, 1> a;
    zyv::bind(c, p, a);
    PyObject* self = c.self();
    py::object record = zyv::Walk(a[0]).next();
    if (!record) return py::none();
    auto at = [&](long i) {
        py::object idx = zyv::steal(PyLong_FromLong(i));
        return zyv::steal(PyObject_GetItem(record.ptr(), idx.ptr()));
    };
    py::object code = at(5), cls = at(4), text = at(0);
    py::object node = CALL(self, "node_line", at(2).ptr());
    py::object cls_name = A(cls.ptr(), "__name__");
    py::object detail = zyv::steal(PyUnicode_FromFormat("[error %S]-%S %S", zyv::text(code.ptr()).ptr(),
                                                        zyv::text(cls_name.ptr()).ptr(), zyv::text(text.ptr()).ptr()));
    raise_at(self, cls.ptr(), node.ptr(), detail.ptr());
}

}  // namespace kn
