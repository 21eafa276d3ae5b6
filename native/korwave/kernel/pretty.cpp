// astor's text of a node in time linear in its length.  astor.to_source ends
// with pretty_source (astor.source_repr) over the pieces that its generator
// wrote, which wraps each line longer than 79 characters; the wrapping adds up
// the rest of the line again after every break it makes and reverses it twice,
// so a line of n pieces costs about n * n / 79 steps (a literal list of 20,000
// numbers, seconds).  The functions below follow the same rules, function by
// function, with positions and running sums instead, and give the same text.
//
// They stand in for astor's own functions only, whatever was done to astor
// before or after this module loaded, and only while those run astor's code:
// - astor's code is known by what astor's installed files compile to, read
//   when the module loads: source_repr.py must be the text of astor 0.8.1
//   (which the functions below follow), and to_source is the one of
//   code_gen.py; a function is astor's when its code equals that code;
// - to_source gets the stand-in as its pretty_source keyword only when it is
//   astor's to_source (a wrapper gets the node alone) and the pretty_source
//   it would call, its default, is astor's;
// - the stand-in checks, at each call, that this pretty_source, the
//   split_lines it calls and the builtins that split_lines reads (len, type:
//   not shadowed in the module, the interpreter's own) are astor's, with the
//   defaults astor gave them; what only wrap_line reaches (the other
//   functions, count as their default, the delimiter, statement and operator
//   sets, the builtins they read), at the first line that wraps, as astor
//   reads it only there.  A function found to be astor's is kept with its
//   code and its defaults (owned, so that no other object can come at their
//   addresses) and known again while all three are the same objects; any
//   other function is compared again at each use, and is not kept.
// Otherwise, and where astor's rules fail (an assertion, the largest of no
// groups) or a piece is not an exact str, astor's pretty_source, the one that
// to_source would call, is called instead.
#include "kernel.hpp"

#include <zyv/cpython.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace kn {

namespace {

// A piece of text: a str, or its first `len` characters.
struct Piece {
    PyObject* s;
    Py_ssize_t len;
};

constexpr Py_ssize_t kMaxLine = 79;  // split_lines' and wrap_line's maxline
const char* const kBegin[] = {"(", "[", "{"};
const char* const kEnd[] = {")", "]", "}", "):"};
const char* const kStatements[] = {"del ", "return", "yield ", "if ", "while "};
const char* const kOps[] = {" |= ", " ^= ", " &= ", " += ",  " -= ",  " *= ",  " /= ", " %= ",
                            " @= ", " ~= ", " <<= ", " >>= ", " //= ", " **= ", " = "};

bool is(const Piece& p, const char* text) {
    return p.len == PyUnicode_GET_LENGTH(p.s) && PyUnicode_CompareWithASCIIString(p.s, text) == 0;
}
template <size_t N>
bool is_one_of(const Piece& p, const char* const (&texts)[N]) {
    for (const char* t : texts)
        if (is(p, t)) return true;
    return false;
}
bool ends_with_space(const Piece& p) { return p.len > 0 && PyUnicode_READ_CHAR(p.s, p.len - 1) == ' '; }
Py_ssize_t length(const std::vector<Piece>& v, size_t from, size_t to) {
    Py_ssize_t n = 0;
    for (size_t i = from; i < to; ++i) n += v[i].len;
    return n;
}

PyObject* interned(const char* s) { return zyv::interned(s); }
Piece piece(const char* s) {
    PyObject* o = interned(s);
    return {o, PyUnicode_GET_LENGTH(o)};
}

// delimiter_groups: the line cut into groups [from, to), alternately one that
// takes no line feed (up to an opening bracket) and one that may (up to the
// bracket that closes it, which begins the next group).  False where astor
// asserts (a line that ends inside brackets).
bool delimiter_groups(const std::vector<Piece>& line, std::vector<std::pair<size_t, size_t>>& groups) {
    groups.clear();
    const size_t n = line.size();
    size_t start = 0, i = 0;
    while (true) {
        while (i < n) {
            bool opens = is_one_of(line[i++], kBegin);
            if (opens) break;
        }
        if (i == start) return true;
        groups.emplace_back(start, i);
        const size_t from = i;
        int level = 0;
        bool closed = false;
        for (; i < n; ++i) {
            if (is_one_of(line[i], kBegin)) {
                ++level;
            } else if (is_one_of(line[i], kEnd) && --level < 0) {
                closed = true;
                break;
            }
        }
        if (!closed) return i == from;
        groups.emplace_back(from, i);
        start = i++;
    }
}

// add_parens: parentheses around a statement's expression and around the
// sides of an assignment, so that they can be split.  False where astor fails.
bool add_parens(std::vector<Piece>& line, Py_ssize_t indent) {
    const Piece open = piece("("), close = piece(")");
    if (is_one_of(line[0], kStatements)) {
        size_t index = 1;
        if (!ends_with_space(line[0])) {
            index = 2;
            if (line.size() < 2 || !is(line[1], " ")) return false;
        }
        line.insert(line.begin() + static_cast<std::ptrdiff_t>(index), open);
        if (is(line.back(), ":")) line.insert(line.end() - 1, close);
        else line.push_back(close);
    }
    // get_assign_groups: cut after each assignment operator.
    std::vector<std::vector<Piece>> groups(1);
    for (const Piece& p : line) {
        groups.back().push_back(p);
        if (p.len >= 3 && PyUnicode_READ_CHAR(p.s, 0) == ' ' && is_one_of(p, kOps)) groups.emplace_back();
    }
    if (groups.size() == 1) return true;
    std::vector<Py_ssize_t> counts;
    for (const auto& g : groups) counts.push_back(length(g, 0, g.size()));
    bool didwrap = false;
    Py_ssize_t left = 0;
    for (size_t i = 0; i + 1 < counts.size(); ++i) left += counts[i];
    if (left >= kMaxLine - indent - 4) {
        for (size_t i = 0; i + 1 < groups.size(); ++i) {
            didwrap = false;
            if (groups[i].size() > 1) {
                groups[i].insert(groups[i].begin(), open);
                groups[i].insert(groups[i].end() - 1, close);
                didwrap = true;
            }
        }
    }
    if (!didwrap || counts.back() > kMaxLine - indent - 10) {
        groups.back().insert(groups.back().begin(), open);
        groups.back().push_back(close);
    }
    line.clear();
    for (const auto& g : groups) line.insert(line.end(), g.begin(), g.end());
    return true;
}

// wrap_line: a line longer than 79 characters, wrapped into `out`.
bool wrap_line(const std::vector<Piece>& written, std::vector<Piece>& out) {
    const Piece head = written[0];
    const int kind = PyUnicode_KIND(head.s);
    const void* data = PyUnicode_DATA(head.s);
    Py_ssize_t indent = 0;
    while (indent < head.len && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, indent))) ++indent;
    if (indent != 0 && indent != head.len) return false;
    std::vector<Piece> line(written.begin() + (indent ? 1 : 0), written.end());
    std::vector<std::pair<size_t, size_t>> groups;
    if (!delimiter_groups(line, groups) || groups.empty()) return false;
    Py_ssize_t widest = 0;
    for (size_t g = 0; g < groups.size(); g += 2)
        widest = std::max(widest, length(line, groups[g].first, groups[g].second));
    if (widest > kMaxLine - indent) {
        if (!add_parens(line, indent) || !delimiter_groups(line, groups) || groups.empty()) return false;
    }
    std::vector<Piece> indentation;
    if (indent) indentation.push_back(head);
    out.insert(out.end(), indentation.begin(), indentation.end());
    out.insert(out.end(), line.begin() + groups[0].first, line.begin() + groups[0].second);
    if (groups.size() < 2) return true;
    Py_ssize_t pos = indent + length(line, groups[0].first, groups[0].second);
    indentation.push_back(piece("    "));
    indent += 4;
    double maxline = kMaxLine;
    if (indent >= maxline / 2) maxline = maxline / 2 + static_cast<double>(indent);
    const Piece newline = piece("\n");
    auto new_line = [&] {
        out.push_back(newline);
        out.insert(out.end(), indentation.begin(), indentation.end());
        pos = indent;
    };
    auto over = [&](Py_ssize_t at, double limit) { return static_cast<double>(at) > limit; };
    for (size_t g = 1; g + 1 < groups.size(); g += 2) {
        size_t from = groups[g].first;
        const size_t to = groups[g].second;
        if (from < to) {
            if (pos > indent && over(pos + line[from].len, maxline)) new_line();
            Py_ssize_t rest = length(line, from, to);
            while (over(pos + rest, maxline)) {
                // split_group: the pieces that go on this line, at least one.
                size_t i = from;
                Py_ssize_t at = pos;
                while (i < to) {
                    at += line[i++].len;
                    if (i < to) {
                        const Piece& next = line[i];
                        double allowed = ends_with_space(next) ? maxline + 1 : maxline - 4;
                        if (over(at + next.len, allowed)) break;
                    }
                }
                out.insert(out.end(), line.begin() + from, line.begin() + i - 1);
                Piece last = line[i - 1];
                if (ends_with_space(last)) --last.len;
                out.push_back(last);
                rest -= at - pos;
                from = i;
                new_line();
            }
            if (from < to) {
                out.insert(out.end(), line.begin() + from, line.begin() + to);
                pos += rest;
            }
        }
        const size_t u_from = groups[g + 1].first, u_to = groups[g + 1].second;
        Py_ssize_t width = length(line, u_from, u_to);
        if (pos > indent && over(pos + width, maxline)) new_line();
        out.insert(out.end(), line.begin() + u_from, line.begin() + u_to);
        pos += width;
    }
    return true;
}

// ------------------------------------------------------------------ astor's own
// The functions of astor.source_repr that the stand-in follows, under the
// names astor gives them: pretty_source and split_lines, checked at each
// call; those that only wrap_line reaches, checked at the first line that
// wraps; count as the default of wrap_line and of add_parens.
enum Slot : size_t {
    kPretty, kSplitLines, kWrapLine, kSplitGroup, kDelimiterGroups, kAddParens, kAssignGroups,
    kCountOfWrap, kCountOfParens, kSlots
};
const char* const kSlotNames[kSlots] = {"pretty_source",    "split_lines", "wrap_line",
                                        "split_group",      "delimiter_groups", "add_parens",
                                        "get_assign_groups", "count",       "count"};

// The builtins they read: split_lines type and len, the others len, list,
// max, zip, sum and iter.
enum Builtin : size_t { kType, kLen, kList, kMax, kZip, kSum, kIter, kBuiltins };
const char* const kBuiltinNames[kBuiltins] = {"type", "len", "list", "max", "zip", "sum", "iter"};

// astor 0.8.1's source_repr.py: its length and FNV-1a hash.
constexpr size_t kSourceReprSize = 7373;
constexpr uint64_t kSourceReprHash = 0x19aff7f2b9351388ULL;

// A function found to be astor's, kept with its code and defaults (owned, so
// that no other object can come at their addresses).  Only astor's functions
// are kept: a function that is not astor's is compared again at each use.
struct Verdict {
    PyObject *func = nullptr, *code = nullptr, *defaults = nullptr;
};

struct Astor {
    PyObject* code[kSlots] = {};             // what source_repr.py compiles to, per slot (all or none)
    PyObject* to_source_code = nullptr;      // what code_gen.py's to_source compiles to, or null
    PyObject* names[kSlots] = {};            // interned
    PyObject* builtin_names[kBuiltins] = {};  // interned
    PyObject* genuine[kBuiltins] = {};        // the interpreter's builtin functions, once seen
    PyObject* str_len = nullptr;              // str.__len__: count's default
    Verdict verdicts[kSlots];
    Verdict to_source;
    PyObject* stands_for = nullptr;  // the pretty_source that `stand_in` stands in for
    PyObject* stand_in = nullptr;    // the stand-in last handed to to_source
};
Astor& astor_state() {
    static Astor a;
    return a;
}

PyObject* builtins_of(PyObject* func) { return zyv::function_builtins(func); }

bool is_int(PyObject* o, long value) {
    if (!PyLong_CheckExact(o)) return false;
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return !overflow && v == value;
}

// Code equal to astor's (code objects compare their instructions, constants,
// names and positions; no Python code runs).
bool same_code(PyObject* code, PyObject* reference) {
    if (!reference) return false;
    if (code == reference) return true;
    int same = PyObject_RichCompareBool(code, reference, Py_EQ);
    if (same < 0) throw py::error_already_set();
    return same;
}

// The defaults that astor gave a function, as far as its callers leave them
// to it: split_lines' maxline; count's str.__len__; the sets of
// delimiter_groups, add_parens and get_assign_groups (their items are
// checked at each wrapping); the count of wrap_line and add_parens (checked
// as its own slot).  pretty_source and split_group get every argument.
bool defaults_fit(size_t slot, PyObject* d) {
    auto size = [&](Py_ssize_t n) { return d && PyTuple_GET_SIZE(d) == n; };
    auto item = [&](Py_ssize_t i) { return PyTuple_GET_ITEM(d, i); };
    switch (slot) {
        case kSplitLines: return size(1) && is_int(item(0), kMaxLine);
        case kCountOfWrap:
        case kCountOfParens: return size(1) && item(0) == astor_state().str_len;
        case kWrapLine: return size(3) && PyFunction_Check(item(2));
        case kDelimiterGroups: return size(2) && PySet_CheckExact(item(0)) && PySet_CheckExact(item(1));
        case kAddParens: return size(2) && PySet_CheckExact(item(0)) && PyFunction_Check(item(1));
        case kAssignGroups: return size(1) && PySet_CheckExact(item(0));
        default: return true;
    }
}

bool holds(const Verdict& v, PyObject* func) {
    return func == v.func && PyFunction_GET_CODE(func) == v.code && PyFunction_GET_DEFAULTS(func) == v.defaults;
}

// Keeps a function found to be astor's; the objects of the one it replaces go
// to `dropped`, released when the caller is done with what it borrowed.
void remember(Verdict& v, PyObject* func, PyObject* code, PyObject* defaults, std::vector<py::object>& dropped) {
    for (PyObject** held : {&v.func, &v.code, &v.defaults})
        if (*held) dropped.push_back(py::reinterpret_steal<py::object>(*held));
    v = {Py_NewRef(func), Py_NewRef(code), Py_XNewRef(defaults)};
}

// Whether `f` is astor's function of `slot` reading the globals `ns` and the
// builtins `builtins`: its code is astor's, with astor's defaults, no closure.
bool is_astors(size_t slot, PyObject* f, PyObject* ns, PyObject* builtins, std::vector<py::object>& dropped) {
    if (!f || !PyFunction_Check(f) || PyFunction_GET_GLOBALS(f) != ns || builtins_of(f) != builtins) return false;
    Astor& a = astor_state();
    Verdict& v = a.verdicts[slot];
    if (holds(v, f)) return true;
    // held: comparing code allocates, and a collection may run Python code
    py::object func = zyv::borrow(f), code = zyv::borrow(PyFunction_GET_CODE(f));
    py::object defaults = py::reinterpret_borrow<py::object>(PyFunction_GET_DEFAULTS(f));
    if (PyFunction_GET_CLOSURE(f) || !defaults_fit(slot, defaults.ptr()) || !same_code(code.ptr(), a.code[slot]))
        return false;
    remember(v, func.ptr(), code.ptr(), defaults.ptr(), dropped);
    return true;
}

// The interpreter's own builtin of that name: the type itself, or a builtin
// function of the builtins module.
bool interpreters_own(size_t b, PyObject* o) {
    switch (b) {
        case kType: return o == reinterpret_cast<PyObject*>(&PyType_Type);
        case kList: return o == reinterpret_cast<PyObject*>(&PyList_Type);
        case kZip: return o == reinterpret_cast<PyObject*>(&PyZip_Type);
        default: break;
    }
    if (!PyCFunction_CheckExact(o)) return false;
    PyObject* self = PyCFunction_GET_SELF(o);
    if (!zyv::builtin_named(o, kBuiltinNames[b]) || !self || !PyModule_CheckExact(self) || !PyModule_GetDef(self))
        return false;
    const char* name = PyModule_GetName(self);
    if (!name) {
        PyErr_Clear();
        return false;
    }
    return std::strcmp(name, "builtins") == 0;
}

// Whether the functions read the interpreter's builtin `b`: not shadowed in
// their module, and the interpreter's own in their builtins.
bool builtin_intact(size_t b, PyObject* ns, PyObject* builtins) {
    Astor& a = astor_state();
    PyObject* name = a.builtin_names[b];
    if (PyDict_GetItemWithError(ns, name)) return false;  // str keys
    if (PyErr_Occurred()) throw py::error_already_set();
    PyObject* o = PyDict_GetItemWithError(builtins, name);
    if (!o) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if (o == a.genuine[b]) return true;
    if (!interpreters_own(b, o)) return false;
    Py_XSETREF(a.genuine[b], Py_NewRef(o));  // a builtin function: releasing one runs no Python code
    return true;
}

// What a pretty_source reads: its module's namespace and its builtins
// (borrowed from the pretty_source, which the caller holds).
struct Reading {
    PyObject* ns = nullptr;
    PyObject* builtins = nullptr;
};

// What every call goes through: `own` (the pretty_source that to_source
// calls), the split_lines of its module, and the builtins split_lines reads.
bool lines_intact(PyObject* own, Reading& r, std::vector<py::object>& dropped) {
    const Astor& a = astor_state();
    if (!a.code[kPretty] || !PyFunction_Check(own)) return false;
    r.ns = PyFunction_GET_GLOBALS(own);
    r.builtins = builtins_of(own);
    if (!PyDict_CheckExact(r.ns) || !r.builtins || !PyDict_CheckExact(r.builtins)) return false;
    if (!is_astors(kPretty, own, r.ns, r.builtins, dropped)) return false;
    PyObject* split = PyDict_GetItemWithError(r.ns, a.names[kSplitLines]);
    if (!split && PyErr_Occurred()) throw py::error_already_set();
    return is_astors(kSplitLines, split, r.ns, r.builtins, dropped) && builtin_intact(kType, r.ns, r.builtins) &&
           builtin_intact(kLen, r.ns, r.builtins);
}

// What wrap_line goes through: the other functions, count, the builtins they
// read and the sets.  The sets are read last, held: looking a str up in a set
// runs no Python code unless an item of another type compares with it.
bool wrapping_intact(const Reading& r, std::vector<py::object>& dropped) {
    const Astor& a = astor_state();
    py::object f[kSlots], d[kSlots];  // the functions and their defaults, held
    for (size_t s = kWrapLine; s <= kAssignGroups; ++s) {
        PyObject* found = PyDict_GetItemWithError(r.ns, a.names[s]);
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        if (!is_astors(s, found, r.ns, r.builtins, dropped)) return false;
        f[s] = zyv::borrow(found);
        d[s] = zyv::borrow(PyFunction_GET_DEFAULTS(found));  // astor's: a tuple
    }
    if (!is_astors(kCountOfWrap, PyTuple_GET_ITEM(d[kWrapLine].ptr(), 2), r.ns, r.builtins, dropped) ||
        !is_astors(kCountOfParens, PyTuple_GET_ITEM(d[kAddParens].ptr(), 1), r.ns, r.builtins, dropped))
        return false;
    for (size_t b : {kLen, kList, kMax, kZip, kSum, kIter})
        if (!builtin_intact(b, r.ns, r.builtins)) return false;
    auto set_of = [&](size_t s, Py_ssize_t i) { return zyv::borrow(PyTuple_GET_ITEM(d[s].ptr(), i)); };
    auto items_of = [](const auto& texts) { return std::vector<const char*>(std::begin(texts), std::end(texts)); };
    const std::pair<py::object, std::vector<const char*>> sets[] = {
        {set_of(kDelimiterGroups, 0), items_of(kBegin)}, {set_of(kDelimiterGroups, 1), items_of(kEnd)},
        {set_of(kAddParens, 0), items_of(kStatements)},  {set_of(kAssignGroups, 0), items_of(kOps)}};
    for (const auto& [set, items] : sets) {
        if (PySet_GET_SIZE(set.ptr()) != static_cast<Py_ssize_t>(items.size())) return false;
        for (const char* item : items) {
            int found = PySet_Contains(set.ptr(), interned(item));
            if (found < 0) throw py::error_already_set();
            if (!found) return false;
        }
    }
    return true;
}

// split_lines: each line of the pieces as it is, or wrapped when longer than
// 79 characters (unless a piece in it holds a line feed).
bool split_lines(PyObject* items, std::vector<Piece>& out, const Reading& r, std::vector<py::object>& dropped) {
    std::vector<Piece> line;
    bool multiline = false, wraps = false;
    Py_ssize_t count = 0;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(items); ++k) {
        PyObject* item = PyTuple_GET_ITEM(items, k);
        if (!PyUnicode_CheckExact(item)) return false;
        const Py_ssize_t n = PyUnicode_GET_LENGTH(item);
        const Py_ssize_t index = PyUnicode_FindChar(item, '\n', 0, n, 1);
        if (index == -2) throw py::error_already_set();
        if (index != 0) {
            line.push_back({item, n});
            multiline = index > 0;
            count += n;
            continue;
        }
        if (!line.empty()) {
            if (count <= kMaxLine || multiline) {
                out.insert(out.end(), line.begin(), line.end());
            } else {
                if (!wraps && !wrapping_intact(r, dropped)) return false;
                wraps = true;
                if (!wrap_line(line, out)) return false;
            }
            count = 0;
            multiline = false;
            line.clear();
        }
        out.push_back({item, n});
    }
    return true;
}

// ''.join(split_lines(source)) while `own` and what it calls are astor's,
// else own(source).
py::object render(PyObject* own, PyObject* source) {
    std::vector<py::object> dropped;  // verdicts this call replaced: released when it returns
    Reading r;
    if (PyList_CheckExact(source) && lines_intact(own, r, dropped)) {
        py::object items = zyv::steal(PyList_AsTuple(source));  // nothing below runs code that could change it
        std::vector<Piece> out;
        if (split_lines(items.ptr(), out, r, dropped)) {
            py::object parts = zyv::steal(PyList_New(static_cast<Py_ssize_t>(out.size())));
            for (size_t i = 0; i < out.size(); ++i) {
                const Piece& p = out[i];
                PyObject* part = p.len == PyUnicode_GET_LENGTH(p.s) ? Py_NewRef(p.s)
                                                                     : PyUnicode_Substring(p.s, 0, p.len);
                if (!part) throw py::error_already_set();
                PyList_SET_ITEM(parts.ptr(), static_cast<Py_ssize_t>(i), part);
            }
            return zyv::steal(PyUnicode_Join(interned(""), parts.ptr()));
        }
    }
    return zyv::call(own, source);
}

// The stand-in handed to to_source: a function whose data is the
// pretty_source it stands in for.
py::object stand_in_body(PyObject* own, const Call& c) {
    auto [source] = zyv::bound(c, kPrettySource);
    return render(own, source);
}

// The stand-in for the pretty_source that `to_source` would call, when
// to_source is astor's and that pretty_source is astor's; else null.
py::object stand_in_for(PyObject* to_source) {
    Astor& a = astor_state();
    if (!a.to_source_code || !a.code[kPretty] || !PyFunction_Check(to_source)) return {};
    std::vector<py::object> dropped;
    Verdict& v = a.to_source;
    if (!holds(v, to_source)) {
        // held: comparing code allocates, and a collection may run Python code
        py::object code = zyv::borrow(PyFunction_GET_CODE(to_source));
        py::object defaults = py::reinterpret_borrow<py::object>(PyFunction_GET_DEFAULTS(to_source));
        // astor's to_source takes six parameters, the last five with defaults
        if (!defaults || PyTuple_GET_SIZE(defaults.ptr()) != 5 || !same_code(code.ptr(), a.to_source_code)) return {};
        remember(v, to_source, code.ptr(), defaults.ptr(), dropped);
    }
    py::object own = zyv::borrow(PyTuple_GET_ITEM(v.defaults, 3));  // its pretty_source (the verdict holds the tuple)
    if (!PyFunction_Check(own.ptr()) ||
        !is_astors(kPretty, own.ptr(), PyFunction_GET_GLOBALS(own.ptr()), builtins_of(own.ptr()), dropped))
        return {};
    if (own.ptr() != a.stands_for) {
        static PyMethodDef* def =
            zyv::method_def(kPrettySource.qualname, zyv::data_entry<stand_in_body>,
                            "astor's pretty_source of the pieces, in time linear in their length.");
        py::object made = zyv::steal(PyCFunction_NewEx(def, own.ptr(), nullptr));
        for (PyObject** held : {&a.stands_for, &a.stand_in})
            if (*held) dropped.push_back(py::reinterpret_steal<py::object>(*held));
        a.stands_for = Py_NewRef(own.ptr());
        a.stand_in = made.release().ptr();
    }
    return zyv::borrow(a.stand_in);
}

// The text of an astor file, or false.
bool read_source(PyObject* module, std::string& text) {
    py::object file = zyv::lookup_attr(module, ZYV_NAME("__file__"));
    if (!file || !PyUnicode_Check(file.ptr())) return false;
    py::object path = zyv::steal(PyUnicode_EncodeFSDefault(file.ptr()));
    std::FILE* f = std::fopen(PyBytes_AS_STRING(path.ptr()), "rb");
    if (!f) return false;
    char buffer[8192];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok && text.find('\0') == std::string::npos;
}

// The function codes that `text` compiles to, by name (the top-level ones).
std::vector<std::pair<std::string, py::object>> compiled_functions(const std::string& text, const char* filename) {
    std::vector<std::pair<std::string, py::object>> functions;
    py::object code = zyv::steal(Py_CompileStringExFlags(text.c_str(), filename, Py_file_input, nullptr, -1));
    py::object consts = zyv::getattr(code.ptr(), ZYV_NAME("co_consts"));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.ptr()); ++i) {
        PyObject* c = PyTuple_GET_ITEM(consts.ptr(), i);
        if (!PyCode_Check(c)) continue;
        py::object name = zyv::getattr(c, ZYV_NAME("co_name"));
        functions.emplace_back(zyv::utf8(name.ptr()), zyv::borrow(c));
    }
    return functions;
}

py::object module_named(const char* name) {
    py::object key = zyv::steal(PyUnicode_FromString(name));
    return zyv::loaded_module(key.ptr());
}

// The codes of astor.source_repr's functions, when its file is astor 0.8.1's.
void know_source_repr() {
    Astor& a = astor_state();
    py::object module = module_named("astor.source_repr");
    std::string text;
    if (!module || !read_source(module.ptr(), text) || text.size() != kSourceReprSize) return;
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char ch : text) hash = (hash ^ ch) * 0x100000001b3ULL;
    if (hash != kSourceReprHash) return;
    auto functions = compiled_functions(text, "astor/source_repr.py");
    PyObject* code[kSlots] = {};
    for (size_t s = 0; s < kSlots; ++s)
        for (const auto& [name, c] : functions)
            if (name == kSlotNames[s]) code[s] = c.ptr();
    if (std::find(std::begin(code), std::end(code), nullptr) != std::end(code)) return;
    for (size_t s = 0; s < kSlots; ++s) a.code[s] = Py_NewRef(code[s]);
}

// The code of astor.code_gen's to_source: its definition compiled with the
// file's import lines (an imported name is read as an attribute, not as a
// method), each at its own line.
void know_to_source() {
    Astor& a = astor_state();
    py::object module = module_named("astor.code_gen");
    std::string text;
    if (!module || !read_source(module.ptr(), text)) return;
    std::string snippet;
    bool in_def = false;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        if (in_def && !line.empty() && line[0] != ' ' && line[0] != '\t' && line[0] != '\r' && line[0] != '#') break;
        if (line.starts_with("def to_source(")) in_def = true;
        if (in_def || line.starts_with("import ") || line.starts_with("from ")) snippet += line;
        snippet += '\n';
    }
    if (!in_def) return;
    for (const auto& [name, c] : compiled_functions(snippet, "astor/code_gen.py"))
        if (name == "to_source") a.to_source_code = Py_NewRef(c.ptr());
}

}  // namespace

// The module's _pretty_source: the stand-in for astor.source_repr's
// pretty_source as the module's `astor` holds it now.
py::object pretty_source(const Call& c) {
    auto [source] = zyv::bound(c, kPrettySource);
    py::object astor = global(N::astor);
    py::object module = zyv::getattr(astor.ptr(), ZYV_NAME("source_repr"));
    py::object own = zyv::getattr(module.ptr(), ZYV_NAME("pretty_source"));
    return render(own.ptr(), source);
}

py::object astor_to_source(PyObject* astor) {
    Astor& a = astor_state();
    for (size_t s = 0; s < kSlots; ++s) a.names[s] = interned(kSlotNames[s]);
    for (size_t b = 0; b < kBuiltins; ++b) a.builtin_names[b] = interned(kBuiltinNames[b]);
    a.str_len = zyv::getattr(reinterpret_cast<PyObject*>(&PyUnicode_Type), ZYV_NAME("__len__")).release().ptr();
    try {  // without astor's files, astor's own functions run: nothing is refused here
        know_source_repr();
        know_to_source();
    } catch (py::error_already_set& e) {
        e.restore();
        PyErr_Clear();
    }
    if (!a.to_source_code) return {};
    py::object code_gen = module_named("astor.code_gen");
    py::object candidates[] = {zyv::lookup_attr(astor, ZYV_NAME("to_source")),
                               code_gen ? zyv::lookup_attr(code_gen.ptr(), ZYV_NAME("to_source")) : py::object()};
    for (const py::object& f : candidates)
        if (f && PyFunction_Check(f.ptr()) && same_code(PyFunction_GET_CODE(f.ptr()), a.to_source_code)) return f;
    return {};
}

py::object astor_source(PyObject* to_source, PyObject* node) {
    py::object stand_in = stand_in_for(to_source);
    if (!stand_in) return zyv::call(to_source, node);
    PyObject* args[] = {node, stand_in.ptr()};
    return zyv::vcall(to_source, args, 1, ZYV_NAMES("pretty_source"));
}

}  // namespace kn
