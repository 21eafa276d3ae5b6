// The metaclass `Abi`: registration of every instruction class under its
// lower-case mnemonic, and the classmethods that parse one line and compile a
// whole program (one object per line; the one-pass compiler of fastpath.cpp
// takes over whenever it gives the same result).
#include "pyutil.hpp"

namespace zasm {
namespace {

bool token_startswith(PyObject* token, PyObject* tag);
py::object tokens_of(PyObject* line);
void clear_table(PyObject* table);

}  // namespace

// Abi.__new__(cls, name, bases, namespace)
py::object abi_new(const Call& c) {
    // Binds the four metaclass arguments (cls, name, bases, namespace) by position or keyword
    // through the kAbiNew parameter list.
    auto [cls, name, bases, ns] = zyv::bound(c, kAbiNew);
    // super().__new__(cls, name, bases, namespace)
    py::object sup = zyv::call(reinterpret_cast<PyObject*>(&PySuper_Type), refs().abi, cls);
    // The class is created first through super(Abi, cls).__new__, so it exists before the mnemonic
    // check; a duplicate raises afterwards and the new class object is dropped.
    py::object new_fn = zyv::getattr(sup.ptr(), ZYV_NAME("__new__"));
    py::object klass = zyv::call(new_fn.ptr(), cls, name, bases, ns);
    // The mnemonic is looked for only in the class body's own namespace; a class that does not set
    // one is registered under its class name instead, even when a base sets a mnemonic.
    int has = PySequence_Contains(ns, ZYV_NAME("mnemonic"));
    if (has < 0) throw py::error_already_set();
    py::object mn = has ? steal(PyObject_GetItem(ns, ZYV_NAME("mnemonic"))) : borrow(name);
    // Keys are lower-cased: a class named "Nop" without its own mnemonic is registered as "nop",
    // and parse lower-cases the first token the same way before looking it up.
    py::object key = zyv::call_method(mn.ptr(), ZYV_NAME("lower"));
    // abi_map is read through cls, so every class made by this metaclass registers into the one
    // table the metaclass reaches by attribute lookup.
    py::object table = zyv::getattr(cls, ZYV_NAME("abi_map"));
    int dup = PySequence_Contains(table.ptr(), key.ptr());
    if (dup < 0) throw py::error_already_set();
    // A second class whose lower-cased key is already taken raises RuntimeError with the key
    // appended to the message, and the existing entry stays as it was.
    if (dup) {
        py::object msg = steal(PyNumber_Add(str("重复定义的abi: ").ptr(), key.ptr()));
        PyErr_SetObject(PyExc_RuntimeError, msg.ptr());
        throw py::error_already_set();
    }
    if (PyObject_SetItem(table.ptr(), key.ptr(), klass.ptr()) < 0) throw py::error_already_set();
    return klass;
}

// "\n".join(header_instructions) + "\n" + program
py::object abi_add_header(const Call& c) {
    // The result is "\n".join(header_instructions) + "\n" + program: header ["a", "b"] and program
    // "c" give "a\nb\nc", while an empty header gives "\n" + program, whose leading empty line
    // parses as a comment.
    auto [program] = zyv::bound(c, kAddHeader);
    py::object header = zyv::getattr(c.self(), ZYV_NAME("header_instructions"));
    py::object nl = str("\n");
    py::object joined = steal(PyUnicode_Join(nl.ptr(), header.ptr()));
    py::object head = steal(PyNumber_Add(joined.ptr(), nl.ptr()));
    return steal(PyNumber_Add(head.ptr(), program));
}

namespace {

// A str tag is tested with PyUnicode_Tailmatch in prefix direction (-1); any other tag, such as a
// tuple of prefixes, goes through token.startswith, so its rules apply.
bool token_startswith(PyObject* token, PyObject* tag) {
    if (PyUnicode_Check(tag)) {
        Py_ssize_t r = PyUnicode_Tailmatch(token, tag, 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    return zyv::truth(zyv::call_method(token, ZYV_NAME("startswith"), tag).ptr());
}

// The tokens of a line: commas are blanks, runs of blanks separate.
py::object tokens_of(PyObject* line) {
    // Only the blank and the comma separate: "mov %A0,,5" becomes "mov %A0  5", splits to ["mov",
    // "%A0", "", "5"], and the empty pieces are dropped, leaving ["mov", "%A0", "5"]; tabs stay
    // inside tokens.
    PyObject* comma = ZYV_NAME(",");
    PyObject* blank = ZYV_NAME(" ");
    py::object spaced, parts;
    if (PyUnicode_CheckExact(line)) {
        spaced = steal(PyUnicode_Replace(line, comma, blank, -1));
        parts = steal(PyUnicode_Split(spaced.ptr(), blank, -1));
    } else {
        spaced = zyv::call_method(line, ZYV_NAME("replace"), comma, blank);
        parts = zyv::call_method(spaced.ptr(), ZYV_NAME("split"), blank);
    }
    py::object it = steal(PyObject_GetIter(parts.ptr()));
    py::list out;
    while (PyObject* p = PyIter_Next(it.ptr())) {
        py::object t = steal(p);
        if (zyv::truth(t.ptr())) out.append(t);
    }
    // PyIter_Next returns null both at the end and on an error, so the error state decides which
    // one ended the loop.
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

}  // namespace

// Abi.parse(raw_line, line_num=0)
py::object abi_parse(const Call& c) {
    PyObject* cls = c.self();
    auto [raw_line, line_num] = zyv::bound(c, kParse);
    // When line_num is not passed, the bound slot is null and the default 0 is used.
    py::object ln = line_num ? borrow(line_num) : steal(PyLong_FromLong(0));
    py::object tokens = tokens_of(raw_line);
    Py_ssize_t n = PyList_GET_SIZE(tokens.ptr());
    // A blank line and a line whose first token starts with comment_tag both give a Comment
    // instance made with no arguments.
    if (n == 0) return zyv::call(refs().classes[ROW_COMMENT]);
    PyObject* first = PyList_GET_ITEM(tokens.ptr(), 0);
    py::object comment_tag = zyv::getattr(cls, ZYV_NAME("comment_tag"));
    if (token_startswith(first, comment_tag.ptr())) return zyv::call(refs().classes[ROW_COMMENT]);
    py::object section_tag = zyv::getattr(cls, ZYV_NAME("section_tag"));
    // A line starting with section_tag becomes a Section made from that first token only; the rest
    // of the line is ignored.
    if (token_startswith(first, section_tag.ptr())) return zyv::call(refs().classes[ROW_SECTION], first);
    py::object key = zyv::call_method(first, ZYV_NAME("lower"));
    py::object table = zyv::getattr(cls, ZYV_NAME("abi_map"));
    int has = PySequence_Contains(table.ptr(), key.ptr());
    if (has < 0) throw py::error_already_set();
    if (!has) {
        py::object msg = join({"in line ", zyv::text(ln.ptr()), ": ", zyv::text(raw_line), " \n", zyv::text(first),
                               " con`t be found"});
        raise_syntax(msg.ptr());
    }
    py::object klass = steal(PyObject_GetItem(table.ptr(), key.ptr()));
    // klass(*tokens[1:], line_num=line_num)
    std::vector<PyObject*> argv(static_cast<size_t>(n) + 1);
    for (Py_ssize_t i = 1; i < n; ++i) argv[static_cast<size_t>(i)] = PyList_GET_ITEM(tokens.ptr(), i);
    argv[static_cast<size_t>(n)] = ln.ptr();
    PyObject* kw = ZYV_NAMES("line_num");
    py::object obj = zyv::vcall(klass.ptr(), argv.data() + 1,
                                static_cast<size_t>(n - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kw);
    // line_num is set again after construction, so the instance carries the line number whatever
    // the class's __init__ did with it.
    zyv::setattr(obj.ptr(), ZYV_NAME("line_num"), ln.ptr());
    return obj;
}

namespace {
void clear_table(PyObject* table) {
    if (PyDict_CheckExact(table))
        PyDict_Clear(table);
    else
        zyv::call_method(table, ZYV_NAME("clear"));
}

}  // namespace

// jump_symbol is cleared before either path, so no label or "$k" entry from an earlier compile
// survives. fast_compile returns nullptr with no error set when it does not apply, and the object
// path then compiles the same text; a set error propagates instead.
py::object abi_compile(const Call& c) {
    auto [program] = zyv::bound(c, kCompile);
    PyObject* cls = c.self();
    py::object table = zyv::getattr(cls, ZYV_NAME("jump_symbol"));
    clear_table(table.ptr());
    if (PyObject* words = fast_compile(cls, program)) return steal(words);
    if (PyErr_Occurred()) throw py::error_already_set();
    return object_compile(cls, program);
}

// Private entry points of the two paths, for tests and benchmarks.
py::object compile_objects(const Call& c) {
    auto [program] = zyv::bound(c, kObjectCompile);
    // Both private entry points always use the metaclass itself rather than a calling class.
    PyObject* cls = refs().abi;
    py::object table = zyv::getattr(cls, ZYV_NAME("jump_symbol"));
    clear_table(table.ptr());
    return object_compile(cls, program);
}
py::object compile_fast(const Call& c) {
    auto [program] = zyv::bound(c, kFastCompile);
    PyObject* cls = refs().abi;
    py::object table = zyv::getattr(cls, ZYV_NAME("jump_symbol"));
    clear_table(table.ptr());
    if (PyObject* words = fast_compile(cls, program)) return steal(words);
    if (PyErr_Occurred()) throw py::error_already_set();
    // None means the one-pass compiler declined this text.
    return py::none();
}

// Abi.__signature__: read from a class (Abi or a metaclass derived from it),
// the signature of its __new__ without the metaclass itself, as inspect gives
// for a metaclass written in Python; None read from a class Abi made, so that
// inspect looks at that class's own __init__.
py::object abi_signature_get(const Call& c) {
    auto [instance, owner] = zyv::bound(c, kSignatureGet);
    if (!owner) owner = Py_None;
    // Read from an instance, or with an owner that is not a type, the descriptor yields None.
    if (instance != Py_None || !PyType_Check(owner)) return py::none();
    py::object new_fn = zyv::getattr(owner, ZYV_NAME("__new__"));
    return zyv::signature_without_first(new_fn.ptr());
}

// One object per line: parse every line, record instruction numbers and labels,
// then pack every instruction.
py::object object_compile(PyObject* cls, PyObject* program) {
    py::object text = zyv::call_method(cls, ZYV_NAME("add_header"), program);
    py::object cr = str("\r"), empty = str(""), nl = str("\n");
    // Carriage returns are removed, so CRLF text splits into the same lines as LF text.
    text = zyv::call_method(text.ptr(), ZYV_NAME("replace"), cr.ptr(), empty.ptr());
    py::object lines = zyv::call_method(text.ptr(), ZYV_NAME("split"), nl.ptr());
    py::object table = zyv::getattr(cls, ZYV_NAME("jump_symbol"));
    // inc is the running word address: each parsed object adds its abi_count to it.
    py::object inc = steal(PyLong_FromLong(0));
    py::list objs;
    py::object it = steal(PyObject_GetIter(lines.ptr()));
    Py_ssize_t index = 0;
    while (PyObject* raw_line = PyIter_Next(it.ptr())) {
        py::object line = steal(raw_line);
        // Line numbers count from 0 over the header lines followed by the program lines, so
        // messages for program lines are offset by the header length.
        py::object num = steal(PyLong_FromSsize_t(index++));
        py::object obj = zyv::call_method(cls, ZYV_NAME("parse"), line.ptr(), num.ptr());
        // Comments take no key and no address.
        if (zyv::isinstance(obj.ptr(), refs().classes[ROW_COMMENT])) continue;
        // k is the number of instructions kept so far. A section line writes "$k" and is not kept,
        // so the next instruction writes the same "$k" again; "$k" thus ends up as the address of
        // the k-th instruction.
        std::string key = "$" + std::to_string(PyList_GET_SIZE(objs.ptr()));
        py::object k = steal(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
        if (PyObject_SetItem(table.ptr(), k.ptr(), inc.ptr()) < 0) throw py::error_already_set();
        py::object count = zyv::getattr(obj.ptr(), ZYV_NAME("abi_count"));
        inc = steal(PyNumber_Add(inc.ptr(), count.ptr()));
        if (zyv::isinstance(obj.ptr(), refs().classes[ROW_SECTION])) {
            py::object flag = zyv::getattr(obj.ptr(), ZYV_NAME("flag"));
            // A label maps its lower-cased flag to the address after the section's own abi_count
            // has been added.
            py::object label = zyv::call_method(flag.ptr(), ZYV_NAME("lower"));
            if (PyObject_SetItem(table.ptr(), label.ptr(), inc.ptr()) < 0) throw py::error_already_set();
        } else {
            objs.append(obj);
        }
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    std::string out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(objs.ptr()); ++i) {
        // Each instruction is packed by bytes(obj), and the pieces are concatenated in program
        // order.
        py::object b = steal(PyObject_Bytes(PyList_GET_ITEM(objs.ptr(), i)));
        out.append(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
    }
    return steal(PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
}

}  // namespace zasm
