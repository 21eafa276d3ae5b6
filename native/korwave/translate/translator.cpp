// NormalTranslator and PlayDDRTranslator.  The program text is written into
// one buffer: each instruction's text is its str() (the IR module's own
// rendering, or a user's override), measured and padded here, and only an
// instruction whose class formats or measures itself differently is asked
// through format() and len().
#include "translate.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tr {

namespace {

constexpr std::string_view kComment = "# seq idx tag ";

using zyv::append;
using zyv::new_list;

// The walks over many instructions are bound by memory: the instruction a few
// places ahead is fetched while the current one is worked on (its header and
// the attribute storage that sits just before it).
inline void prefetch(PyObject* obj) {
    const char* p = reinterpret_cast<const char*>(obj);
    __builtin_prefetch(p - 32);
    __builtin_prefetch(p + 32);
}

using zyv::for_each;

// max() over nothing: the interpreter's own ValueError.
[[noreturn]] void raise_empty_max() {
    py::object empty = new_list();
    zyv::call(zyv::builtin(ZYV_NAME("max")).ptr(), empty.ptr());
    throw std::logic_error("max() of nothing returned");
}

// Appends a str as UTF-8 (lone surrogates pass through unchanged); false
// when it is not ASCII.
bool put_utf8(std::string& out, PyObject* s) {
    zyv::append_text(out, s);
    return PyUnicode_IS_ASCII(s);
}

// The program text, built as UTF-8.
struct Program {
    std::string buf;
    bool ascii = true;
    void text(PyObject* s) { ascii &= put_utf8(buf, s); }
    void comment(Py_ssize_t idx) {
        buf += kComment;
        char digits[24];
        auto r = std::to_chars(digits, digits + sizeof digits, static_cast<long long>(idx));
        buf.append(digits, static_cast<size_t>(r.ptr - digits));
    }
    py::object finish() const {
        if (!ascii) return zyv::decode_text(buf.data(), buf.size());
        py::object s = zyv::steal(PyUnicode_New(static_cast<Py_ssize_t>(buf.size()), 127));
        std::memcpy(PyUnicode_DATA(s.ptr()), buf.data(), buf.size());
        return s;
    }
};

// A text kept in a scratch buffer: its bytes and its length in code points
// (-1: not made yet).
struct Span {
    size_t offset = 0, bytes = 0;
    Py_ssize_t length = -1;
};

size_t decimal_digits(size_t v) {
    size_t d = 1;
    while (v >= 10) v /= 10, ++d;
    return d;
}

// The program text of ASCII texts, written into one new str.
py::object write_lines(const std::vector<Span>& spans, const std::string& scratch, Py_ssize_t width) {
    const size_t n = spans.size(), w = static_cast<size_t>(width);
    size_t total = 0;
    for (size_t i = 0; i < n; ++i)
        total += std::max(w, spans[i].bytes) + kComment.size() + decimal_digits(i) + (i + 1 < n);
    py::object out = zyv::steal(PyUnicode_New(static_cast<Py_ssize_t>(total), 127));
    char* d = static_cast<char*>(PyUnicode_DATA(out.ptr()));
    for (size_t i = 0; i < n; ++i) {
        const Span& sp = spans[i];
        std::memcpy(d, scratch.data() + sp.offset, sp.bytes);
        d += sp.bytes;
        if (sp.bytes < w) {
            std::memset(d, ' ', w - sp.bytes);
            d += w - sp.bytes;
        }
        std::memcpy(d, kComment.data(), kComment.size());
        d += kComment.size();
        d = std::to_chars(d, d + 24, static_cast<unsigned long long>(i)).ptr;
        if (i + 1 < n) *d++ = '\n';
    }
    return out;
}

// str(ir).  A __str__ that is a C method of the fast-call kind (the IR
// module's own) is called directly, without the slot's method lookup and
// bound call; anything else goes through str().
py::object text_of(PyObject* ir) {
    PyMethodDef* def = zyv::method_descr_def(zyv::type_lookup(ir, ZYV_NAME("__str__")));
    if (def && def->ml_flags == (METH_FASTCALL | METH_KEYWORDS)) {
        auto fn = reinterpret_cast<zyv::FastFn>(reinterpret_cast<void (*)()>(def->ml_meth));
        py::object t = zyv::steal(fn(ir, nullptr, 0, nullptr));
        if (!PyUnicode_Check(t.ptr()))
            zyv::raise(PyExc_TypeError,
                       std::string("__str__ returned non-string (type ") + Py_TYPE(t.ptr())->tp_name + ")");
        return t;
    }
    return zyv::steal(PyObject_Str(ir));
}

// The kernel a translator must be given, from its keywords.
PyObject* required_kernel(PyObject* kernel) {
    if (!kernel || kernel == Py_None) zyv::raise(PyExc_RuntimeError, "kernel is None");
    return kernel;
}

}  // namespace

// ------------------------------------------------------------------ NormalTranslator
py::object longest_body(const Call& c) {
    auto [ir_list] = zyv::bound(c, kGetLongestLen);
    Py_ssize_t longest = -1;
    for_each(ir_list, [&](py::object ir) {
        Py_ssize_t n = PyObject_Length(ir.ptr());
        if (n < 0) throw py::error_already_set();
        if (n > longest) longest = n;
    });
    if (longest < 0) raise_empty_max();
    return zyv::steal(PyLong_FromSsize_t(longest));
}

namespace {

// gen_program's three steps: the unfolded instructions mapped to their line
// numbers, the column width, the lines.

// Step 1: ir_list copied and unfolded through the module's unfold_ir, read
// once (a list as it is now, anything else through list()); each tag mapped to
// its line number (the later line wins), in every instruction's index_map and
// in kernel.instr_target_map, before any text is made, so that jumps find
// destinations on either side of them.
struct Unfolded {
    py::object list;                 // what unfold_ir returned
    std::vector<py::object> items;   // its instructions, held
};
Unfolded unfold_and_map(PyObject* ir_list, PyObject* kernel) {
    Unfolded u;
    py::object translated = zyv::copy_through(global(ZYV_NAME("copy")).ptr(), ir_list);
    bool own_unfold;
    py::object unfold_fn = refs().unfold.now(refs().globals, own_unfold);
    u.list = own_unfold && PyList_CheckExact(translated.ptr()) ? unfold(translated.ptr())
                                                                : zyv::call(unfold_fn.ptr(), translated.ptr());
    py::object walk = PyList_CheckExact(u.list.ptr()) ? u.list : zyv::steal(PySequence_List(u.list.ptr()));
    const Py_ssize_t count = PyList_GET_SIZE(walk.ptr());
    u.items.reserve(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) u.items.push_back(zyv::borrow(PyList_GET_ITEM(walk.ptr(), i)));
    const size_t n = u.items.size();

    // Every instruction holds the one map being filled (one pass over the
    // instructions instead of two).
    py::object index_map = zyv::presized_dict(static_cast<Py_ssize_t>(n));
    for (size_t i = 0; i < n; ++i) {
        if (i + 8 < n) prefetch(u.items[i + 8].ptr());
        py::object tag = zyv::getattr(u.items[i].ptr(), ZYV_NAME("tag"));
        py::object idx = zyv::steal(PyLong_FromSize_t(i));
        if (PyDict_SetItem(index_map.ptr(), tag.ptr(), idx.ptr()) < 0) throw py::error_already_set();
        zyv::written::store(u.items[i].ptr(), ZYV_NAME("index_map"), index_map.ptr());  // the run's, where given
    }
    py::object targets = zyv::getattr(kernel, ZYV_NAME("instr_target_map"));
    if (PyDict_CheckExact(targets.ptr())) {
        if (PyDict_Update(targets.ptr(), index_map.ptr()) < 0) throw py::error_already_set();
    } else {
        zyv::call_method(targets.ptr(), ZYV_NAME("update"), index_map.ptr());
    }
    return u;
}

// Step 2: the column width, self.get_longest_len(unfolded) + 8 characters.
// With our get_longest_len each text is made once here and written in step 3;
// a class with its own __len__ is measured by len().  Texts made while
// measuring wait in one scratch buffer, so that their str objects are
// released at once.
struct Columns {
    std::vector<Span> spans;  // by line: the text kept in scratch, if made
    std::string scratch;
    bool scratch_ascii = true;
    Py_ssize_t width = -1;    // -1: not a plain width, every line goes through format(ir, spec)
    py::object spec;          // the format spec " <width" when width is -1
};
Columns measure(PyObject* self, const Unfolded& u) {
    const size_t n = u.items.size();
    Columns col;
    col.spans.resize(n);
    py::object longest_fn = zyv::getattr(self, ZYV_NAME("get_longest_len"));
    if (longest_fn.ptr() == refs().longest) {
        if (n == 0) raise_empty_max();
        Py_ssize_t longest = 0;
        for (size_t i = 0; i < n; ++i) {
            if (i + 8 < n) prefetch(u.items[i + 8].ptr());
            PyObject* ir = u.items[i].ptr();
            Py_ssize_t len;
            if ((render_bits(ir) & (kFormatOurs | kLenOurs)) == (kFormatOurs | kLenOurs)) {
                py::object t = text_of(ir);
                len = PyUnicode_GET_LENGTH(t.ptr());
                Span& sp = col.spans[i];
                sp.offset = col.scratch.size();
                col.scratch_ascii &= put_utf8(col.scratch, t.ptr());
                sp.bytes = col.scratch.size() - sp.offset;
                sp.length = len;
            } else {
                len = PyObject_Length(ir);
                if (len < 0) throw py::error_already_set();
            }
            if (len > longest) longest = len;
        }
        col.width = longest + 8;
        return col;
    }
    py::object longest = zyv::call(longest_fn.ptr(), u.list.ptr());
    py::object w = zyv::steal(PyNumber_Add(longest.ptr(), zyv::int_const<8>()));
    if (PyLong_CheckExact(w.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(w.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow && v >= 0) col.width = static_cast<Py_ssize_t>(v);
    }
    if (col.width < 0) {
        py::str digits = zyv::text(w.ptr());
        col.spec = zyv::steal(PyUnicode_FromFormat(" <%U", digits.ptr()));
    }
    return col;
}

// Step 3: one line per instruction, its text left-aligned in the column and
// followed by its index comment.
py::object write_program(const Unfolded& u, Columns& col) {
    const size_t n = u.items.size();
    const Py_ssize_t width = col.width;
    // Every text made in step 2 and ASCII (the usual case): the lines go
    // straight into the str, whose length is known.
    bool all_made = width >= 0 && col.scratch_ascii;
    for (size_t i = 0; all_made && i < n; ++i) all_made = col.spans[i].length >= 0;
    if (all_made) return write_lines(col.spans, col.scratch, width);

    Program p;
    p.ascii = col.scratch_ascii;
    if (width >= 0) p.buf.reserve(n * static_cast<size_t>(width + 20));
    for (size_t i = 0; i < n; ++i) {
        PyObject* ir = u.items[i].ptr();
        const Span& sp = col.spans[i];
        if (width >= 0 && sp.length >= 0) {
            p.buf.append(col.scratch, sp.offset, sp.bytes);
            if (sp.length < width) p.buf.append(static_cast<size_t>(width - sp.length), ' ');
        } else if (width >= 0 && (render_bits(ir) & kFormatOurs)) {
            py::object t = text_of(ir);
            p.text(t.ptr());
            Py_ssize_t len = PyUnicode_GET_LENGTH(t.ptr());
            if (len < width) p.buf.append(static_cast<size_t>(width - len), ' ');
        } else {
            if (!col.spec) col.spec = zyv::steal(PyUnicode_FromFormat(" <%zd", width));
            py::object field = zyv::steal(PyObject_Format(ir, col.spec.ptr()));
            p.text(field.ptr());
        }
        p.comment(static_cast<Py_ssize_t>(i));
        if (i + 1 < n) p.buf += '\n';
    }
    return p.finish();
}

}  // namespace

py::object gen_program_body(const Call& c) {
    auto [ir_list, kernel] = zyv::bound(c, kGenProgram);
    Unfolded u = unfold_and_map(ir_list, kernel);
    Columns col = measure(c.self(), u);
    return write_program(u, col);
}

py::object get_envelope_body(const Call& c) {
    auto [ir_list] = zyv::bound(c, kGetEnvelope);
    Kinds k;
    py::object envelopes = new_list(), with_envelope = new_list(), others = new_list();
    for_each(ir_list, [&](py::object ir) {
        if (k.is(ir.ptr(), kEnvelope)) {
            py::object env = zyv::getattr(ir.ptr(), ZYV_NAME("envelope"));
            append(envelopes.ptr(), env.ptr());
            append(with_envelope.ptr(), ir.ptr());
        } else {
            append(others.ptr(), ir.ptr());
        }
    });
    Py_ssize_t head = PyList_GET_SIZE(with_envelope.ptr());
    if (PyList_SetSlice(with_envelope.ptr(), head, head, others.ptr()) < 0) throw py::error_already_set();

    // bytes() of every array, end to end, read back as 64-bit floats.
    std::vector<py::object> parts;
    size_t total = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(envelopes.ptr()); ++i) {
        py::object env = zyv::borrow(PyList_GET_ITEM(envelopes.ptr(), i));
        parts.push_back(zyv::call(reinterpret_cast<PyObject*>(&PyBytes_Type), env.ptr()));
        total += static_cast<size_t>(PyBytes_GET_SIZE(parts.back().ptr()));
    }
    py::object joined = zyv::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)));
    char* dst = PyBytes_AS_STRING(joined.ptr());
    for (const py::object& b : parts) {
        size_t len = static_cast<size_t>(PyBytes_GET_SIZE(b.ptr()));
        if (len) std::memcpy(dst, PyBytes_AS_STRING(b.ptr()), len);
        dst += len;
    }
    py::object frombuffer = zyv::getattr(global(ZYV_NAME("np")).ptr(), ZYV_NAME("frombuffer"));
    py::object data = zyv::call(frombuffer.ptr(), joined.ptr());
    return zyv::steal(PyTuple_Pack(2, data.ptr(), with_envelope.ptr()));
}

py::object normal_translate_body(const Call& c) {
    auto [ir_list] = zyv::bound(c, kNormalTranslateIr);
    zyv::require_arg_type(ir_list, &PyList_Type, "ir_list");
    PyObject* kernel = required_kernel(c.kwarg(ZYV_NAME("kernel")));
    py::object pair = zyv::call_method(c.self(), ZYV_NAME("get_envelope"), ir_list);
    auto [envelope, ordered] = zyv::unpack2(pair.ptr());
    py::object program = zyv::call_method(c.self(), ZYV_NAME("gen_program"), ordered.ptr(), kernel);
    return zyv::steal(PyTuple_Pack(2, envelope.ptr(), program.ptr()));
}

// ------------------------------------------------------------------ PlayDDRTranslator
py::object get_arb_body(const Call& c) {
    auto [ir_list, b_width] = zyv::bound(c, kGetArb);
    Kinds k;
    py::object names = new_list(), rest = new_list();
    py::object offset = zyv::borrow(zyv::int_const<0>());
    for_each(ir_list, [&](py::object ir) {
        if (!k.is(ir.ptr(), kArbWaveform)) {
            append(rest.ptr(), ir.ptr());
            return;
        }
        zyv::written::set(ir.ptr(), ZYV_NAME("offset"), offset.ptr());
        py::object wave = zyv::getattr(ir.ptr(), ZYV_NAME("waveform"));
        py::object size = zyv::getattr(wave.ptr(), ZYV_NAME("size"));
        py::object bytes = zyv::steal(PyNumber_Multiply(size.ptr(), b_width));
        offset = zyv::steal(PyNumber_InPlaceAdd(offset.ptr(), bytes.ptr()));
        py::object name = zyv::getattr(ir.ptr(), ZYV_NAME("name"));
        append(names.ptr(), name.ptr());
    });
    return zyv::steal(PyTuple_Pack(2, names.ptr(), rest.ptr()));
}

py::object ddr_translate_body(const Call& c) {
    auto [ir_list] = zyv::bound(c, kDDRTranslateIr);
    zyv::require_arg_type(ir_list, &PyList_Type, "ir_list");
    PyObject* kernel = required_kernel(c.kwarg(ZYV_NAME("kernel")));
    PyObject* width = zyv::or_default(c.kwarg(ZYV_NAME("ddr_play_bwidth")), zyv::int_const<2>());
    py::object pair = zyv::call_method(c.self(), ZYV_NAME("get_arb"), ir_list, width);
    auto [names, rest] = zyv::unpack2(pair.ptr());
    py::object program = zyv::call_method(c.self(), ZYV_NAME("gen_program"), rest.ptr(), kernel);
    return zyv::steal(PyTuple_Pack(2, names.ptr(), program.ptr()));
}

}  // namespace tr
