// Packing of the linked programs: per probe channel, the drive programs of its
// drive channels (fixed 81920-word rows), copies of their envelope memory
// images and the probe program.  Commands of our own classes with plain
// values are packed straight into the output buffers; every other object goes
// through its bytes conversion, and any refusal is left to that conversion so
// that both roads raise the same error.  A field that a word cannot hold, or
// of no kind it takes, is reported as an AssemblyError naming the command and
// its channel; a drive program longer than its row as a ValueError naming the
// channel, the commands it needs and what the row holds.
#include "assembler.hpp"

#include <zyv/handling.hpp>

#include <cstring>

namespace qa {

namespace {

constexpr Py_ssize_t ROW_WORDS = 81920;
constexpr size_t ROW_BYTES = static_cast<size_t>(ROW_WORDS) * 4;
constexpr size_t COMMAND_BYTES = 32;  // one drive command
constexpr Py_ssize_t ROW_COMMANDS = static_cast<Py_ssize_t>(ROW_BYTES / COMMAND_BYTES);  // 10240

using zyv::BufferView;

// Calls fn(item) for each item of `seq`.  For a list, the objects a few items
// ahead and their attribute dicts are fetched into cache while the current one
// is packed: the commands of a linked program lie scattered in memory.
template <class F>
void for_each_item(PyObject* seq, F&& fn) {
    if (!PyList_CheckExact(seq)) {
        py::object it = zyv::steal(PyObject_GetIter(seq));
        while (PyObject* raw = PyIter_Next(it.ptr())) fn(zyv::steal(raw));
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
#if ZYV_PRIVATE_API
    // The records ahead are fetched into the cache: their dicts, then the
    // dicts' values (the dict's layout is the interpreter's own).
    auto dict_of = [](PyObject* o) -> PyDictObject* {
        if (exact_row(o) < 0) return nullptr;
        return reinterpret_cast<PyDictObject*>(zyv::peek_instance_dict(o));
    };
#endif
    // The size is read afresh at every step: packing may run Python code.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i) {
        if (i + 12 < PyList_GET_SIZE(seq)) __builtin_prefetch(PyList_GET_ITEM(seq, i + 12));
#if ZYV_PRIVATE_API
        if (i + 8 < PyList_GET_SIZE(seq))
            if (PyDictObject* d = dict_of(PyList_GET_ITEM(seq, i + 8))) __builtin_prefetch(d);
        if (i + 4 < PyList_GET_SIZE(seq))
            if (PyDictObject* d = dict_of(PyList_GET_ITEM(seq, i + 4)))
                __builtin_prefetch(d->ma_values ? static_cast<const void*>(d->ma_values) : d->ma_keys);
#endif
        if (i >= PyList_GET_SIZE(seq)) break;
        fn(zyv::borrow(PyList_GET_ITEM(seq, i)));
    }
}

// Runs pack() for one command.  A value that its word cannot hold
// (struct.error, OverflowError or ValueError from packing a field) or that is
// of no kind its field takes (TypeError: a QNumber holding None) becomes
// AssemblyError "Cannot pack <command> of <side> channel <ch>: <reason>",
// raised from the original error; any other error passes unchanged.
template <class F>
void packing(PyObject* cmd, const char* side, PyObject* ch, F&& pack) {
    try {
        pack();
        return;
    } catch (py::error_already_set& e) {
        if (!e.matches(refs().struct_error) && !e.matches(PyExc_OverflowError) && !e.matches(PyExc_ValueError) &&
            !e.matches(PyExc_TypeError))
            throw;
        e.restore();
    }
    zyv::Handling h;
    py::object command = zyv::steal(PyObject_Repr(cmd));
    py::object reason = zyv::steal(PyObject_Str(h.value()));
    py::object message = zyv::join({"Cannot pack ", command, " of ", side, " channel ", zyv::text(ch), ": ", reason});
    h.raise_from(refs().AssemblyError, message.ptr());
}

py::object bytes_of(PyObject* cmd) {
    return zyv::call(reinterpret_cast<PyObject*>(&PyBytes_Type), cmd);
}

bool is_drive_row(int row) { return row >= 0 && row != R_Envelop && row != R_Capture && row != R_ProbeCommand && row < R_PTrigDelay; }
bool is_probe_row(int row) { return row == R_Capture || row == R_ProbeCommand || row >= R_PTrigDelay; }

// The joined words of one drive program; `count` gets the number of commands
// joined.
std::string drive_program(PyObject* cmds, PyObject* ch, const Conf& conf, Py_ssize_t& count) {
    std::string out;
    uint8_t w[32];
    count = 0;
    for_each_item(cmds, [&](py::object cmd) {
        ++count;
        int r = exact_row(cmd.ptr());
        if (is_drive_row(r) && fast_drive_word(cmd.ptr(), r, conf, w)) {
            out.append(reinterpret_cast<const char*>(w), 32);
            return;
        }
        packing(cmd.ptr(), "drive", ch, [&] {
            py::object b = bytes_of(cmd.ptr());
            out.append(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
        });
    });
    return out;
}

// Refuses (ValueError) a drive program of `count` commands whose words
// (`nbytes` bytes) do not fit the drive memory's row.
void refuse_too_long(PyObject* ch, Py_ssize_t count, size_t nbytes) {
    if (nbytes <= ROW_BYTES) return;
    py::object words = py_int(static_cast<Py_ssize_t>((nbytes + 3) / 4));
    zyv::raise_text(PyExc_ValueError, {"The drive program of drive channel ", zyv::text(ch), " needs ",
                                       zyv::text(py_int(count).ptr()), " commands (", zyv::text(words.ptr()),
                                       " words) of drive memory, which holds ", zyv::text(py_int(ROW_COMMANDS).ptr()),
                                       " commands (", zyv::text(py_int(ROW_WORDS).ptr()), " words)"});
}

// A view of `obj` when it is what the caller made it to be: a writable,
// C-contiguous array of `rows` x `cols` items of `itemsize` bytes whose format
// is one of `formats` (any byte-order mark of native order allowed).
bool fits(BufferView& b, Py_ssize_t rows, Py_ssize_t cols, Py_ssize_t itemsize, std::string_view formats) {
    if (!b.ok || b.view.ndim != 2 || b.view.shape[0] != rows || b.view.shape[1] != cols ||
        b.view.itemsize != itemsize || !b.view.format || !b.view.buf)
        return false;
    std::string_view f = b.view.format;
    if (!f.empty() && (f[0] == '=' || f[0] == '@' || f[0] == '<')) f.remove_prefix(1);
    return f.size() == 1 && formats.find(f[0]) != std::string_view::npos;
}

// row i of `mat` = the words of `data`, zero-padded.  The matrix comes from
// the array library's constructor as looked up at call time, so its shape,
// type and writability are checked before it is written directly (and the
// data's size, which refuse_too_long bounds before); anything else (a ragged
// program, an array that is not the expected one) is left to the array
// library's reading and assignment.
void write_row(PyObject* mat, Py_ssize_t i, Py_ssize_t nrows, const std::string& data) {
    if (data.size() <= ROW_BYTES && data.size() % 4 == 0) {
        BufferView mb(mat, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
        if (fits(mb, nrows, ROW_WORDS, 4, "IiLl")) {
            auto* row = static_cast<uint8_t*>(mb.view.buf) + static_cast<size_t>(i) * ROW_BYTES;
            std::memcpy(row, data.data(), data.size());
            std::memset(row + data.size(), 0, ROW_BYTES - data.size());
            return;
        }
    }
    py::object bytes = zyv::steal(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
    py::object words = zyv::call(refs().np_frombuffer, bytes.ptr(), refs().np_int32);
    py::object line = zyv::steal(PySequence_GetItem(mat, i));
    Py_ssize_t n = PyObject_Size(words.ptr());
    if (n < 0) throw py::error_already_set();
    py::object sl = zyv::steal(PySlice_New(Py_None, py_int(n).ptr(), Py_None));
    if (PyObject_SetItem(line.ptr(), sl.ptr(), words.ptr()) < 0) throw py::error_already_set();
}

py::object stack_images(const std::vector<py::object>& images) {
    py::object np = zyv::borrow(refs().np);
    if (images.empty()) {
        py::object size = zyv::steal(PyNumber_FloorDivide(cfg(ZYV_NAME("envelope_cache")).ptr(), py_int(2).ptr()));
        return np.attr("zeros")(py::make_tuple(0, size), py::handle(refs().np_int16));
    }
    // Exact arrays only: viewing them runs no user code, so the checks below
    // still hold when they are copied.
    auto image_len = [](PyObject* im) -> Py_ssize_t {
        if (Py_TYPE(im) != reinterpret_cast<PyTypeObject*>(refs().ndarray)) return -1;
        BufferView b(im, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
        if (!b.ok || b.view.ndim != 1 || !b.view.format || std::string_view(b.view.format) != "h") return -1;
        return b.view.len;
    };
    Py_ssize_t len = image_len(images[0].ptr());
    bool plain = len >= 0;
    for (size_t i = 1; i < images.size() && plain; ++i) plain = image_len(images[i].ptr()) == len;
    py::object out;
    if (plain) {
        out = np.attr("empty")(py::make_tuple(images.size(), len / 2), py::handle(refs().np_int16));
        // The constructor found at call time ran user code: the result and the
        // images are checked again before anything is copied.
        BufferView ob(out.ptr(), PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
        plain = ob.ok && ob.view.ndim == 2 && ob.view.shape[0] == static_cast<Py_ssize_t>(images.size()) &&
                ob.view.shape[1] * 2 == len && ob.view.itemsize == 2 && ob.view.format &&
                std::string_view(ob.view.format) == "h";
        for (size_t i = 0; i < images.size() && plain; ++i) plain = image_len(images[i].ptr()) == len;
        if (plain) {
            char* p = static_cast<char*>(ob.view.buf);
            for (auto& im : images) {
                BufferView b(im.ptr(), PyBUF_C_CONTIGUOUS);
                std::memcpy(p, b.view.buf, static_cast<size_t>(len));
                p += len;
            }
            return out;
        }
    }
    py::list l;
    for (auto& im : images) l.append(im);
    return np.attr("stack")(l);
}

py::object probe_program(PyObject* queue, PyObject* ch, const Conf& conf) {
    std::string buf;
    for_each_item(queue, [&](py::object cmd) {
        int r = exact_row(cmd.ptr());
        if (is_probe_row(r) && fast_probe_words(cmd.ptr(), r, conf, buf)) return;
        packing(cmd.ptr(), "probe", ch, [&] {
            py::object b = bytes_of(cmd.ptr());
            buf.append(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
        });
    });
    py::object data = zyv::steal(PyBytes_FromStringAndSize(buf.data(), static_cast<Py_ssize_t>(buf.size())));
    return zyv::call(refs().np_frombuffer, data.ptr(), refs().np_int32);
}

}  // namespace

py::object asm_assemble(const Call& c) {
    zyv::no_args(c, "Assembler.assemble");
    PyObject* self = c.self();
    Conf conf = snapshot_conf();
    py::dict envs, drives, probes;
    py::object ch_map = zyv::getattr(self, ZYV_NAME("ch_map"));
    py::object drive_cmdq = zyv::getattr(self, ZYV_NAME("drive_cmdq"));
    py::object items = zyv::call_method(ch_map.ptr(), ZYV_NAME("items"));
    py::object np = zyv::borrow(refs().np);
    for (py::handle kv : items) {
        py::object pch = kv[py::int_(0)], chs = kv[py::int_(1)];
        std::vector<py::object> list;
        for (py::handle ch : chs) list.push_back(py::reinterpret_borrow<py::object>(ch));
        py::object mat = np.attr("zeros")(py::make_tuple(list.size(), ROW_WORDS), py::handle(refs().np_uint32));
        for (size_t i = 0; i < list.size(); ++i) {
            py::object cmds = get_item(drive_cmdq.ptr(), list[i].ptr());
            Py_ssize_t count;
            std::string data = drive_program(cmds.ptr(), list[i].ptr(), conf, count);
            refuse_too_long(list[i].ptr(), count, data.size());
            write_row(mat.ptr(), static_cast<Py_ssize_t>(i), static_cast<Py_ssize_t>(list.size()), data);
        }
        drives[pch] = mat;
        py::object cache = zyv::getattr(self, ZYV_NAME("envelop_cache"));
        std::vector<py::object> images;
        for (auto& ch : list) images.push_back(get_item(cache.ptr(), ch.ptr()));
        envs[pch] = stack_images(images);
    }
    py::object probe_cmdq = zyv::getattr(self, ZYV_NAME("probe_cmdq"));
    py::object pitems = zyv::call_method(probe_cmdq.ptr(), ZYV_NAME("items"));
    for (py::handle kv : pitems) {
        py::object pch = kv[py::int_(0)], q = kv[py::int_(1)];
        probes[pch] = probe_program(q.ptr(), pch.ptr(), conf);
    }
    return py::make_tuple(envs, drives, probes);
}

}  // namespace qa
