// astor's text of a node in time linear in its length.  astor.to_source ends
// with pretty_source (astor.source_repr) over the pieces that its generator
// wrote, which wraps each line longer than 79 characters; the wrapping adds up
// the rest of the line again after every break it makes and reverses it twice,
// so a line of n pieces costs about n * n / 79 steps (a literal list of 20,000
// numbers, seconds).  The functions below follow the same rules, function by
// function, with positions and running sums instead, and give the same text;
// to_source gets them as its pretty_source, and they run while astor.source_repr
// holds what it held when the module loaded (astor 0.8.1: the same functions
// with the same code and defaults, the delimiter, statement and operator sets
// with the same items).  pretty_source and split_lines are checked on every
// call; what only wrap_line reaches (the other functions and the sets), at
// the first line that wraps, as astor reads it only there.  Otherwise, where
// astor's rules fail (an assertion, the largest of no groups) or a piece is not
// an exact str, astor's own pretty_source is called instead.
#include "kernel.hpp"

#include <zyv/cpython.hpp>

#include <algorithm>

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

// What astor's pretty_source went through when the module loaded.
struct Originals {
    PyObject* ns = nullptr;  // astor.source_repr's namespace
    struct Function {
        PyObject *name, *func, *code, *defaults;
    };
    std::vector<Function> functions;  // pretty_source, split_lines, then what wrap_line reaches
    std::vector<std::pair<PyObject*, std::vector<const char*>>> sets;  // each set and its items
    PyObject* pretty_source = nullptr;                                 // astor's own
    PyObject* linear = nullptr;                                        // ours
};
Originals& originals() {
    static Originals o;
    return o;
}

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

// Whether astor.source_repr holds the functions [from, to) of the module's
// loading, unchanged.
bool functions_intact(size_t from, size_t to) {
    const Originals& o = originals();
    if (!o.ns) return false;
    for (size_t i = from; i < to; ++i) {
        const auto& f = o.functions[i];
        PyObject* now = PyDict_GetItemWithError(o.ns, f.name);  // str keys
        if (!now && PyErr_Occurred()) throw py::error_already_set();
        if (now != f.func || PyFunction_GET_CODE(now) != f.code || PyFunction_GET_DEFAULTS(now) != f.defaults)
            return false;
    }
    return true;
}

// What every call goes through: pretty_source and split_lines.
bool lines_intact() { return functions_intact(0, 2); }

// What wrap_line goes through: the other functions and the sets.  Only reads
// (the sets are looked up with str items).
bool wrapping_intact() {
    const Originals& o = originals();
    if (!functions_intact(2, o.functions.size())) return false;
    for (const auto& [set, items] : o.sets) {
        if (PySet_GET_SIZE(set) != static_cast<Py_ssize_t>(items.size())) return false;
        for (const char* item : items) {
            int found = PySet_Contains(set, interned(item));
            if (found < 0) throw py::error_already_set();
            if (!found) return false;
        }
    }
    return true;
}

// split_lines: each line of the pieces as it is, or wrapped when longer than
// 79 characters (unless a piece in it holds a line feed).
bool split_lines(PyObject* items, std::vector<Piece>& out) {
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
                if (!wraps && !wrapping_intact()) return false;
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

}  // namespace

// pretty_source(source): ''.join(split_lines(source)).
py::object pretty_source(const Call& c) {
    auto [source] = zyv::bound(c, kPrettySource);
    const Originals& o = originals();
    if (o.linear && PyList_CheckExact(source) && lines_intact()) {
        py::object items = zyv::steal(PyList_AsTuple(source));  // nothing below runs code that could change it
        std::vector<Piece> out;
        if (split_lines(items.ptr(), out)) {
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
    if (!o.pretty_source) zyv::raise(PyExc_RuntimeError, "astor's pretty_source is not the one of astor 0.8.1");
    return zyv::call(o.pretty_source, source);
}

void keep_astor_originals(PyObject* astor) {
    Originals& o = originals();
    py::object version = zyv::lookup_attr(astor, ZYV_NAME("__version__"));
    if (!version || !PyUnicode_Check(version.ptr()) || PyUnicode_CompareWithASCIIString(version.ptr(), "0.8.1") != 0)
        return;
    py::object module = zyv::lookup_attr(astor, ZYV_NAME("source_repr"));
    if (!module || !PyModule_Check(module.ptr())) return;
    PyObject* ns = PyModule_GetDict(module.ptr());
    for (const char* n : {"pretty_source", "split_lines", "wrap_line", "split_group", "delimiter_groups",
                          "add_parens", "get_assign_groups", "count"}) {
        PyObject* name = interned(n);  // made before the function is read: it may allocate
        PyObject* f = PyDict_GetItemWithError(ns, name);
        if (!f && PyErr_Occurred()) throw py::error_already_set();
        if (!f || !PyFunction_Check(f)) return;
        o.functions.push_back({name, Py_NewRef(f), Py_NewRef(PyFunction_GET_CODE(f)),
                               Py_XNewRef(PyFunction_GET_DEFAULTS(f))});
    }
    auto keep_set = [&](const char* n, auto& items) {
        PyObject* set = PyDict_GetItemString(ns, n);
        if (!set || !PySet_CheckExact(set)) return false;
        o.sets.emplace_back(Py_NewRef(set), std::vector<const char*>(std::begin(items), std::end(items)));
        return true;
    };
    if (!keep_set("begin_delim", kBegin) || !keep_set("end_delim", kEnd) || !keep_set("statements", kStatements) ||
        !keep_set("ops", kOps))
        return;
    o.ns = Py_NewRef(ns);
    o.pretty_source = o.functions[0].func;
    if (!lines_intact() || !wrapping_intact()) return;  // sets of other items: another astor
    o.linear = zyv::function(kPrettySource.qualname, zyv::entry<pretty_source>).release().ptr();
}

py::object astor_source(PyObject* to_source, PyObject* node) {
    const Originals& o = originals();
    if (!o.linear) return zyv::call(to_source, node);
    PyObject* args[] = {node, o.linear};
    return zyv::vcall(to_source, args, 1, ZYV_NAMES("pretty_source"));
}

}  // namespace kn
