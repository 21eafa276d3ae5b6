// Rendering: _pack_cmd from a row's text recipe, and the str/format/len/repr
// of every instruction.  Each reaches _check_attr and _pack_cmd by name, so a
// subclass's override is seen; the table's own functions are run directly.
#include "ir.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace ir {

void put_i64(std::string& out, long long v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// repr(x) of a float (which format(x, "") is): the shortest digits that read
// back as x, in positional notation for decimal exponents from -4 to 15 and
// as d.ddde+XX otherwise, with ".0" after a whole number.
void put_float(std::string& out, double x) {
    if (!std::isfinite(x)) {
        out += std::isnan(x) ? "nan" : (x < 0 ? "-inf" : "inf");
        return;
    }
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    const char* p = buf;
    const char* end = r.ptr;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[24];
    int nd = 0;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') digits[nd++] = *p;
    int exp10 = 0;
    std::from_chars(p + 1 + (p[1] == '+'), end, exp10);
    int decpt = exp10 + 1;
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            out += "0.";
            out.append(static_cast<size_t>(-decpt), '0');
            out.append(digits, static_cast<size_t>(nd));
        } else if (decpt >= nd) {
            out.append(digits, static_cast<size_t>(nd));
            out.append(static_cast<size_t>(decpt - nd), '0');
            out += ".0";
        } else {
            out.append(digits, static_cast<size_t>(decpt));
            out += '.';
            out.append(digits + decpt, static_cast<size_t>(nd - decpt));
        }
        return;
    }
    out += digits[0];
    if (nd > 1) {
        out += '.';
        out.append(digits + 1, static_cast<size_t>(nd - 1));
    }
    int e = decpt - 1;
    out += e < 0 ? "e-" : "e+";
    if (e < 0) e = -e;
    if (e < 10) out += '0';
    put_i64(out, e);
}

// format(v, "") appended to out.
void put_value(std::string& out, PyObject* v) {
    if (PyLong_CheckExact(v)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (!overflow) {
            if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
            put_i64(out, x);
            return;
        }
    } else if (PyFloat_CheckExact(v)) {
        put_float(out, PyFloat_AS_DOUBLE(v));
        return;
    } else if (PyUnicode_CheckExact(v)) {
        zyv::append_text(out, v);
        return;
    } else if (v == Py_None) {
        out += "None";
        return;
    } else if (v == Py_True || v == Py_False) {
        out += v == Py_True ? "True" : "False";
        return;
    }
    py::str t = zyv::text(v);
    zyv::append_text(out, t.ptr());
}

void piece_attr(std::string& out, PyObject* self, PyObject* attr) {
    py::object v = zyv::getattr(self, attr);
    put_value(out, v.ptr());
}

py::object make_str(const std::string& s) {
    return zyv::decode_text(s.data(), s.size());
}

// Text buffers are reused (rendering may re-enter through user code, so each
// rendering takes its own buffer from the pool and gives it back).
namespace {
std::vector<std::string>& pool() {
    static std::vector<std::string> p;
    return p;
}
}  // namespace
TextBuffer::TextBuffer() {
    auto& p = pool();
    if (!p.empty()) {
        s = std::move(p.back());
        p.pop_back();
        s.clear();
    } else {
        s.reserve(128);
    }
}
TextBuffer::~TextBuffer() {
    if (s.capacity() <= 4096) pool().push_back(std::move(s));
}

void pack_into(const Row& row, PyObject* self, std::string& out) {
    for (const RecipePart& p : row.text) {
        if (p.fn)
            p.fn(out, self, p.name);
        else
            out += p.text;
    }
}

py::object pack_row(const Row& row, PyObject* self) {
    if (row.text.empty()) return zyv::steal(PyUnicode_New(0, 0));
    if (row.literal) return zyv::borrow(row.literal);
    TextBuffer b;
    pack_into(row, self, b.s);
    return make_str(b.s);
}

namespace {

// _pack_cmd of a class row: the row's text recipe (row data: the class row).
py::object pack_body(PyObject* data, const Call& c) {
    const Row& row = *row_of(data);
    if (c.nargs != 1 || c.nkw()) {
        PyObject* frames[1];
        zyv::bind(c, row.pack_signature, frames);
    }
    return pack_row(row, c.self());
}

// A constant property's getter: its value is the row data (the arguments
// are not looked at).
py::object const_body(PyObject* data, const Call&) { return zyv::borrow(data); }

// The special methods are method descriptors (zyv::descriptor_entry): the
// instance is c.self() and the arguments after it are c's.
py::object str_body(const Call& c) {
    no_args(c, "IRBase.__str__");
    return render(c.self());
}

py::object len_body(const Call& c) {
    no_args(c, "IRBase.__len__");
    PyObject* self = c.self();
    TextBuffer b;
    py::object t;
    Py_ssize_t n = 0;
    if (text_into(self, b.s, t)) {
        for (unsigned char ch : b.s) n += (ch & 0xC0) != 0x80;  // code points of the UTF-8 text
    } else {
        n = PyUnicode_GET_LENGTH(t.ptr());
    }
    return zyv::steal(PyLong_FromSsize_t(n));
}

bool is_ascii(std::string_view s) {
    for (unsigned char ch : s)
        if (ch & 0x80) return false;
    return true;
}

// format(text, spec) for the specifications "[[fill]align]width" of ASCII
// texts, written directly into one new str; null for anything else (which
// str.__format__ then handles).
py::object align(std::string_view text, PyObject* spec) {
    if (!PyUnicode_IS_ASCII(spec) || !is_ascii(text)) return py::object();
    const char* p = reinterpret_cast<const char*>(PyUnicode_DATA(spec));
    Py_ssize_t n = PyUnicode_GET_LENGTH(spec), i = 0;
    char fill = ' ', how = '<';
    auto is_align = [](char ch) { return ch == '<' || ch == '>' || ch == '^'; };
    if (n >= 2 && is_align(p[1])) {
        fill = p[0];
        how = p[1];
        i = 2;
    } else if (n >= 1 && is_align(p[0])) {
        how = p[0];
        i = 1;
    }
    if (i == n || p[i] == '0' || n - i > 9) return py::object();
    Py_ssize_t width = 0;
    for (; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return py::object();
        width = width * 10 + (p[i] - '0');
    }
    Py_ssize_t len = static_cast<Py_ssize_t>(text.size());
    if (len > width) width = len;
    Py_ssize_t pad = width - len;
    Py_ssize_t left = how == '<' ? 0 : how == '>' ? pad : pad / 2;
    py::object out = zyv::steal(PyUnicode_New(width, 127));
    char* d = reinterpret_cast<char*>(PyUnicode_DATA(out.ptr()));
    std::memset(d, fill, static_cast<size_t>(left));
    std::memcpy(d + left, text.data(), static_cast<size_t>(len));
    std::memset(d + left + len, fill, static_cast<size_t>(pad - left));
    return out;
}

py::object format_body(const Call& c) {
    PyObject* self = c.self();
    PyObject* spec = c.nargs == 1 && !c.kwnames ? c.args[0] : zyv::bound(c, kFormat)[0];
    TextBuffer buf;
    py::object t;
    if (text_into(self, buf.s, t)) {
        if (PyUnicode_CheckExact(spec)) {
            py::object r = align(buf.s, spec);
            if (r) return r;
        }
        t = make_str(buf.s);
    } else if (PyUnicode_CheckExact(spec) && PyUnicode_CheckExact(t.ptr()) && PyUnicode_IS_ASCII(t.ptr())) {
        if (PyUnicode_GET_LENGTH(spec) == 0) return t;
        std::string_view v(reinterpret_cast<const char*>(PyUnicode_DATA(t.ptr())),
                           static_cast<size_t>(PyUnicode_GET_LENGTH(t.ptr())));
        py::object r = align(v, spec);
        if (r) return r;
    }
    return zyv::steal(PyObject_Format(t.ptr(), spec));
}

py::object repr_body(const Call& c) {
    no_args(c, "IRBase.__repr__");
    PyObject* self = c.self();
    std::string out = "<";
    py::object cls = zyv::getattr(self, ZYV_NAME("__class__"));
    py::object name = zyv::getattr(cls.ptr(), ZYV_NAME("__name__"));
    put_value(out, name.ptr());
    out += ": ";
    py::object tag = zyv::getattr(self, ZYV_NAME("tag"));
    put_value(out, tag.ptr());
    out += ">: ";
    // f"{self}": format(self, "") through the instance's __format__.
    py::object t;
    if (is_our(type_lookup(self, ZYV_NAME("__format__")), format_fn()))
        t = text_of(self);
    else
        t = zyv::steal(PyObject_Format(self, nullptr));
    zyv::append_text(out, t.ptr());
    return make_str(out);
}

}  // namespace

FastFn pack_fn() { return zyv::data_entry<pack_body>; }
FastFn const_fn() { return zyv::data_entry<const_body>; }
FastFn str_fn() { return zyv::descriptor_entry<str_body>; }
FastFn len_fn() { return zyv::descriptor_entry<len_body>; }
FastFn format_fn() { return zyv::descriptor_entry<format_body>; }
FastFn repr_fn() { return zyv::descriptor_entry<repr_body>; }

py::object render(PyObject* self) {
    run_check(self);
    if (const Row* row = dispatch(self).pack) return pack_row(*row, self);
    return zyv::call_method(self, ZYV_NAME("_pack_cmd"));
}

bool text_into(PyObject* self, std::string& out, py::object& text) {
    if (!dispatch(self).str_ours) {
        text = zyv::steal(PyObject_Str(self));
        return false;
    }
    run_check(self);
    const Row* row = dispatch(self).pack;
    if (row && !row->literal && !row->text.empty()) {
        pack_into(*row, self, out);
        return true;
    }
    text = row ? pack_row(*row, self) : zyv::call_method(self, ZYV_NAME("_pack_cmd"));
    if (!PyUnicode_Check(text.ptr()))
        zyv::raise(PyExc_TypeError, std::string("__str__ returned non-string (type ") + Py_TYPE(text.ptr())->tp_name +
                                        ")");
    return false;
}

py::object text_of(PyObject* self) {
    if (dispatch(self).str_ours) {
        py::object t = render(self);
        if (!PyUnicode_Check(t.ptr()))
            zyv::raise(PyExc_TypeError, std::string("__str__ returned non-string (type ") +
                                            Py_TYPE(t.ptr())->tp_name + ")");
        return t;
    }
    return zyv::steal(PyObject_Str(self));
}

}  // namespace ir
