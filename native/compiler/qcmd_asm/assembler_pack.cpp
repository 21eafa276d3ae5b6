// Packing of the linked programs: per probe channel, the drive programs of its
// drive channels (fixed 81920-word rows), copies of their envelope memory
// images and the probe program.  Commands of our own classes with plain
// values are packed straight into the output buffers; every other object goes
// through its bytes conversion, and any refusal is left to that conversion so
// that both roads raise the same error.
#include "assembler.hpp"

#include <cstring>

namespace qa {

namespace {

constexpr Py_ssize_t ROW_WORDS = 81920;
constexpr size_t ROW_BYTES = static_cast<size_t>(ROW_WORDS) * 4;

using zyv::Buffer;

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
    auto dict_of = [](PyObject* o) -> PyDictObject* {
        if (exact_row(o) < 0) return nullptr;
        PyObject** dp = _PyObject_GetDictPtr(o);
        if (!dp) {
            PyErr_Clear();
            return nullptr;
        }
        return reinterpret_cast<PyDictObject*>(*dp);
    };
    // The size is read afresh at every step: packing may run Python code.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i) {
        if (i + 12 < PyList_GET_SIZE(seq)) __builtin_prefetch(PyList_GET_ITEM(seq, i + 12));
        if (i + 8 < PyList_GET_SIZE(seq))
            if (PyDictObject* d = dict_of(PyList_GET_ITEM(seq, i + 8))) __builtin_prefetch(d);
        if (i + 4 < PyList_GET_SIZE(seq))
            if (PyDictObject* d = dict_of(PyList_GET_ITEM(seq, i + 4)))
                __builtin_prefetch(d->ma_values ? static_cast<const void*>(d->ma_values) : d->ma_keys);
        if (i >= PyList_GET_SIZE(seq)) break;
        fn(zyv::borrow(PyList_GET_ITEM(seq, i)));
    }
}

py::object bytes_of(PyObject* cmd) {
    return zyv::call(reinterpret_cast<PyObject*>(&PyBytes_Type), cmd);
}

bool is_drive_row(int row) { return row >= 0 && row != R_Envelop && row != R_Capture && row != R_ProbeCommand && row < R_PTrigDelay; }
bool is_probe_row(int row) { return row == R_Capture || row == R_ProbeCommand || row >= R_PTrigDelay; }

// Writes the joined words of one drive program into `row` (ROW_BYTES long).
void pack_drive_row(PyObject* cmds, const Conf& conf, uint8_t* row, PyObject* mat, Py_ssize_t i) {
    size_t off = 0;
    std::string spill;  // used once the words no longer fit the row (or are ragged)
    bool spilled = false;
    auto put = [&](const char* p, size_t n) {
        if (!spilled && off + n <= ROW_BYTES) {
            std::memcpy(row + off, p, n);
            off += n;
            return;
        }
        if (!spilled) {
            spill.assign(reinterpret_cast<const char*>(row), off);
            spilled = true;
        }
        spill.append(p, n);
    };
    uint8_t w[32];
    for_each_item(cmds, [&](py::object cmd) {
        int r = exact_row(cmd.ptr());
        if (is_drive_row(r) && fast_drive_word(cmd.ptr(), r, conf, w)) {
            put(reinterpret_cast<const char*>(w), 32);
            return;
        }
        py::object b = bytes_of(cmd.ptr());
        put(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
    });
    if (!spilled && off % 4 == 0) return;
    // Ragged or too long: the array library's reading and assignment decide.
    if (!spilled) spill.assign(reinterpret_cast<const char*>(row), off);
    std::memset(row, 0, ROW_BYTES);
    py::object data = zyv::steal(PyBytes_FromStringAndSize(spill.data(), static_cast<Py_ssize_t>(spill.size())));
    py::object words = zyv::call(S.np_frombuffer, data.ptr(), S.np_int32);
    py::object line = zyv::steal(PySequence_GetItem(mat, i));
    Py_ssize_t n = PyObject_Size(words.ptr());
    py::object sl = zyv::steal(PySlice_New(Py_None, py_int(n).ptr(), Py_None));
    if (PyObject_SetItem(line.ptr(), sl.ptr(), words.ptr()) < 0) throw py::error_already_set();
}

py::object stack_images(const std::vector<py::object>& images) {
    py::object np = zyv::borrow(S.np);
    if (images.empty()) {
        py::object size = zyv::steal(PyNumber_FloorDivide(cfg("envelope_cache").ptr(), py_int(2).ptr()));
        return np.attr("zeros")(py::make_tuple(0, size), py::handle(S.np_int16));
    }
    Py_ssize_t len = -1;
    bool plain = true;
    for (auto& im : images) {
        if (!PyObject_TypeCheck(im.ptr(), reinterpret_cast<PyTypeObject*>(S.ndarray))) {
            plain = false;
            break;
        }
        Buffer b(im.ptr(), PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
        if (!b.ok || b.view.ndim != 1 || !b.view.format || std::string_view(b.view.format) != "h" ||
            (len >= 0 && b.view.len != len)) {
            plain = false;
            break;
        }
        len = b.view.len;
    }
    if (!plain) {
        py::list l;
        for (auto& im : images) l.append(im);
        return np.attr("stack")(l);
    }
    py::object out = np.attr("empty")(py::make_tuple(images.size(), len / 2), py::handle(S.np_int16));
    Buffer ob(out.ptr(), PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
    if (!ob.ok) throw py::error_already_set();
    char* p = static_cast<char*>(ob.view.buf);
    for (auto& im : images) {
        Buffer b(im.ptr(), PyBUF_C_CONTIGUOUS);
        std::memcpy(p, b.view.buf, static_cast<size_t>(len));
        p += len;
    }
    return out;
}

py::object probe_program(PyObject* queue, const Conf& conf) {
    std::string buf;
    for_each_item(queue, [&](py::object cmd) {
        int r = exact_row(cmd.ptr());
        if (is_probe_row(r) && fast_probe_words(cmd.ptr(), r, conf, buf)) return;
        py::object b = bytes_of(cmd.ptr());
        buf.append(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
    });
    py::object data = zyv::steal(PyBytes_FromStringAndSize(buf.data(), static_cast<Py_ssize_t>(buf.size())));
    return zyv::call(S.np_frombuffer, data.ptr(), S.np_int32);
}

}  // namespace

py::object asm_assemble(const Call& c) {
    PyObject* self = c.self();
    Conf conf = snapshot_conf();
    py::dict envs, drives, probes;
    py::object ch_map = zyv::getattr(self, ZYV_NAME("ch_map"));
    py::object drive_cmdq = zyv::getattr(self, ZYV_NAME("drive_cmdq"));
    py::object items = zyv::call_method(ch_map.ptr(), ZYV_NAME("items"));
    py::object np = zyv::borrow(S.np);
    for (py::handle kv : items) {
        py::object pch = kv[py::int_(0)], chs = kv[py::int_(1)];
        std::vector<py::object> list;
        for (py::handle ch : chs) list.push_back(py::reinterpret_borrow<py::object>(ch));
        py::object mat = np.attr("zeros")(py::make_tuple(list.size(), ROW_WORDS), py::handle(S.np_uint32));
        Buffer mb(mat.ptr(), PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
        if (!mb.ok) throw py::error_already_set();
        for (size_t i = 0; i < list.size(); ++i) {
            py::object cmds = get_item(drive_cmdq.ptr(), list[i].ptr());
            pack_drive_row(cmds.ptr(), conf, static_cast<uint8_t*>(mb.view.buf) + i * ROW_BYTES, mat.ptr(),
                           static_cast<Py_ssize_t>(i));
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
        probes[pch] = probe_program(q.ptr(), conf);
    }
    return py::make_tuple(envs, drives, probes);
}

}  // namespace qa
