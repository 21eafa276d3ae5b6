// Assembler state: construction of the per-channel tables, delays, capture
// statistics, the hand-over of a drive channel's list, and the envelope and
// frame layout with which every hand-over begins.
#include "assembler.hpp"

#include <algorithm>
#include <cstring>

namespace qa {

// Builds and keeps the per-channel state of an assembler. asm_init turns a mapping of probe
// channels to drive channels into dictionaries keyed by probe or by drive channel: delays, capture
// counts and widths, command queues, envelope images and symbol tables, plus a drive2probe reverse
// map. The statistics read one probe channel's capture_count and capture_points, and the delay
// setters write into the QNumber holders made at init. asm_set_chnl_cmdq is the hand-over: it
// checks a drive channel's list, resets that channel's probe capture state, then runs
// extract_envelop, extract_frame and divide_cmd in that order and stores what they return. new_tag
// uses a built-in tag source for an exact Assembler and the instance's generate_tag attribute for
// a subclass.
py::object new_tag(PyObject* self) {
    if (Py_TYPE(self) == reinterpret_cast<PyTypeObject*>(refs().Assembler)) return zyv::random_tag();
    return zyv::getattr(self, ZYV_NAME("generate_tag"));
}
// Goes through the mapping protocol, so any mapping type works for the per-channel tables, not
// only a dict.
py::object get_item(PyObject* mapping, PyObject* key) { return zyv::steal(PyObject_GetItem(mapping, key)); }

namespace {

// Calls the object's own items() method, so a Mapping that is not a dict is read through its own
// code.
py::object items_of(PyObject* mapping) { return zyv::call_method(mapping, ZYV_NAME("items")); }

// Every capture width of a probe channel, segment after segment.
py::list widths(const Call& c, const zyv::Params<1>& params) {
    // p is the probe channel, and its capture_points entry is a list of segments, each an iterable
    // of widths.
    auto [p] = zyv::bound(c, params);
    py::object points = get_item(zyv::getattr(c.self(), ZYV_NAME("capture_points")).ptr(), p);
    py::list flat;
    // Flattens one level. For example, segments [[10, 0], [5]] give [10, 0, 5].
    for (py::handle seg : points)
        for (py::handle w : seg) flat.append(w);
    return flat;
}

// A layout of the caller's is a mapping of probe channels to lists (or
// tuples) of drive channels, each drive channel named once in a probe
// channel's list (one row each; a drive channel may serve two probe channels).
void check_mapping(PyObject* ch_map) {
    // The exact-dict check avoids importing collections.abc in the common case. The fallback
    // accepts any registered Mapping.
    bool mapping = PyDict_Check(ch_map);
    if (!mapping) {
        py::object abc = zyv::steal(PyImport_ImportModule("collections.abc"));
        mapping = zyv::isinstance(ch_map, zyv::getattr(abc.ptr(), ZYV_NAME("Mapping")).ptr());
    }
    if (!mapping)
        zyv::raise_text(PyExc_TypeError, {"ch_map must be a dict of probe channels to lists of drive channels, not ",
                                          zyv::type_name(ch_map).c_str()});
}
// Checks only within one probe channel's list. The same drive channel under two probe channels
// passes here.
void check_drives(PyObject* probe, PyObject* drives) {
    if (!PyList_Check(drives) && !PyTuple_Check(drives))
        zyv::raise_text(PyExc_TypeError, {"ch_map must map probe channel ", zyv::text(probe),
                                          " to a list of drive channels, not ", zyv::type_name(drives).c_str()});
    // The dict serves as a set, so duplicates are judged by key equality and hash. For example, 3
    // and 3.0 count as the same channel.
    py::dict seen;
    for (py::handle d : py::handle(drives)) {
        if (zyv::contains(seen.ptr(), d.ptr()))
            zyv::raise_text(PyExc_ValueError, {"ch_map must name each drive channel once in a list; drive channel ",
                                               zyv::text(d.ptr()), " is named more than once for probe channel ",
                                               zyv::text(probe)});
        seen[d] = py::none();
    }
}

}  // namespace

py::object asm_init(const Call& c) {
    PyObject* self = c.self();
    auto [arg] = zyv::bound(c, kAsmInit);
    py::object ch_map;
    // With no argument or None, the default layout is probe 1 over drives 3 to 8 and probe 2 over
    // drives 11 to 16.
    if (!arg || arg == Py_None) {
        py::dict d;
        d[py_int(1)] = py::list(py::make_tuple(3, 4, 5, 6, 7, 8));
        d[py_int(2)] = py::list(py::make_tuple(11, 12, 13, 14, 15, 16));
        ch_map = d;
    } else {
        check_mapping(arg);
        // The caller's mapping object itself is stored as ch_map. The tables below are built from
        // its contents at this moment.
        ch_map = zyv::borrow(arg);
    }
    zyv::setattr(self, ZYV_NAME("ch_map"), ch_map.ptr());

    std::vector<py::object> probes, drives;
    // This items result is walked twice, once here for checking and once below to build
    // drive2probe.
    py::object items = items_of(ch_map.ptr());
    for (py::handle kv : items) {
        py::object key = kv[py::int_(0)], val = kv[py::int_(1)];
        // A bad drive list raises here. By then ch_map is already set on self, but none of the
        // tables exist yet.
        check_drives(key.ptr(), val.ptr());
        probes.push_back(key);
        for (py::handle d : val) drives.push_back(py::reinterpret_borrow<py::object>(d));
    }
    // make() runs once per key, so every channel gets its own fresh object rather than one shared
    // list or dict.
    auto per_probe = [&](auto make) {
        py::dict t;
        for (auto& p : probes) t[p] = make();
        return t;
    };
    auto per_drive = [&](auto make) {
        py::dict t;
        for (auto& d : drives) t[d] = make();
        return t;
    };
    // Each delay starts as a QNumber built with no arguments. set_drive_delay and set_probe_delay
    // later change its value in place.
    py::handle qn(refs().QNumber);
    zyv::setattr(self, ZYV_NAME("ad_delay"), per_probe([&] { return qn(); }).ptr());
    zyv::setattr(self, ZYV_NAME("da_delay"), per_drive([&] { return qn(); }).ptr());
    zyv::setattr(self, ZYV_NAME("capture_count"), per_probe([] { return py::list(); }).ptr());
    zyv::setattr(self, ZYV_NAME("capture_points"), per_probe([] { return py::list(); }).ptr());
    py::dict d2p;
    for (py::handle kv : items) {
        py::object key = kv[py::int_(0)], val = kv[py::int_(1)];
        // When a drive channel is listed under two probe channels, the later entry in items order
        // wins here.
        for (py::handle d : val) d2p[d] = key;
    }
    zyv::setattr(self, ZYV_NAME("drive2probe"), d2p.ptr());
    zyv::setattr(self, ZYV_NAME("raw_cmdq"), per_drive([] { return py::list(); }).ptr());
    zyv::setattr(self, ZYV_NAME("probe_cmdq"), per_probe([] { return py::list(); }).ptr());
    zyv::setattr(self, ZYV_NAME("drive_cmdq"), per_drive([] { return py::list(); }).ptr());
    // The envelope_cache setting is floor-divided by 2 to size an int16 array. For example, 65536
    // gives 32768 zeroed samples per drive channel.
    py::object size = zyv::steal(PyNumber_FloorDivide(cfg(ZYV_NAME("envelope_cache")).ptr(), py_int(2).ptr()));
    zyv::setattr(self, ZYV_NAME("envelop_cache"),
                 per_drive([&] { return zyv::call(refs().np_zeros, size.ptr(), refs().np_int16); }).ptr());
    // The symbol tables start empty and are filled by asm_set_chnl_cmdq for each channel handed
    // over.
    zyv::setattr(self, ZYV_NAME("frame_symbol"), per_drive([] { return py::dict(); }).ptr());
    zyv::setattr(self, ZYV_NAME("envelop_symbol"), per_drive([] { return py::dict(); }).ptr());
    zyv::setattr(self, ZYV_NAME("drive_symbol"), per_drive([] { return py::dict(); }).ptr());
    zyv::setattr(self, ZYV_NAME("probe_symbol"), per_probe([] { return py::dict(); }).ptr());
    return py::none();
}

// ---------------------------------------------------------------- statistics
py::object asm_probe_points(const Call& c) {
    // Python's sum over every width of the probe channel. An empty list gives 0.
    py::list flat = widths(c, kProbePoints);
    return zyv::call(zyv::builtin(ZYV_NAME("sum")).ptr(), flat.ptr());
}
py::object asm_longest_points(const Call& c) {
    py::list flat = widths(c, kLongestPoints);
    // max() of an empty list raises, so a probe channel with no captures answers 0 instead.
    if (PyList_GET_SIZE(flat.ptr()) == 0) return py_int(0);
    return zyv::call(zyv::builtin(ZYV_NAME("max")).ptr(), flat.ptr());
}
py::object asm_probe_count(const Call& c) {
    auto [p] = zyv::bound(c, kProbeCount);
    py::object counts = get_item(zyv::getattr(c.self(), ZYV_NAME("capture_count")).ptr(), p);
    // Sums the probe channel's capture_count list with Python's sum.
    return zyv::call(zyv::builtin(ZYV_NAME("sum")).ptr(), counts.ptr());
}
py::object asm_probe_list(const Call& c) {
    py::list flat = widths(c, kProbeList);
    py::list out;
    for (py::handle w : flat) {
        // Keeps widths that compare unequal to 0 under Python !=. For example, [10, 0, 5] gives
        // [10, 5]. A comparison error (-1) is raised.
        int eq = PyObject_RichCompareBool(w.ptr(), py_int(0).ptr(), Py_NE);
        if (eq < 0) throw py::error_already_set();
        if (eq) out.append(w);
    }
    return out;
}
py::object asm_trigger_count(const Call& c) {
    auto [p] = zyv::bound(c, kTriggerCount);
    py::object counts = get_item(zyv::getattr(c.self(), ZYV_NAME("capture_count")).ptr(), p);
    Py_ssize_t n = PyObject_Size(counts.ptr());
    if (n < 0) throw py::error_already_set();
    // Answers one less than the length of capture_count, so an empty list gives -1.
    return py_int(static_cast<long long>(n) - 1);
}

// ---------------------------------------------------------------- delays
static py::object set_delay(const Call& c, PyObject* table, const zyv::Params<2>& params) {
    // Looks up the channel's holder in the named table and sets its value attribute. Anything
    // holding that QNumber sees the change, and an unknown channel raises from the lookup.
    auto [ch, delay] = zyv::bound(c, params);
    py::object holder = get_item(zyv::getattr(c.self(), table).ptr(), ch);
    zyv::setattr(holder.ptr(), ZYV_NAME("value"), delay);
    return py::none();
}
py::object asm_set_drive_delay(const Call& c) { return set_delay(c, ZYV_NAME("da_delay"), kSetDriveDelay); }
py::object asm_set_probe_delay(const Call& c) { return set_delay(c, ZYV_NAME("ad_delay"), kSetProbeDelay); }

py::object asm_clear_drive_cache(const Call& c) {
    auto [ch] = zyv::bound(c, kClearDriveCache);
    // A drive channel's capture state lives under its probe channel. Clearing one drive channel
    // therefore resets the lists that every drive channel of that probe shares.
    py::object p = get_item(zyv::getattr(c.self(), ZYV_NAME("drive2probe")).ptr(), ch);
    py::object counts = zyv::getattr(c.self(), ZYV_NAME("capture_count"));
    // The entry is replaced with a new empty list rather than emptied. A reference to the old list
    // taken earlier keeps its contents.
    if (PyObject_SetItem(counts.ptr(), p.ptr(), py::list().ptr()) < 0) throw py::error_already_set();
    py::object points = zyv::getattr(c.self(), ZYV_NAME("capture_points"));
    if (PyObject_SetItem(points.ptr(), p.ptr(), py::list().ptr()) < 0) throw py::error_already_set();
    return py::none();
}

// ---------------------------------------------------------------- hand-over
namespace {

// The queue builder marks the exits of an expanded block with placeholders,
// which its channel's compile() resolves and removes; a list that still holds
// one is a block's view, whose exits lead nowhere in a program of its own.
// The marker class is the builder's QInsPlaceholder as its module names it
// now, looked up once per hand-over and only for an item that is none of our
// own records (none exists while the builder is not loaded).
class MarkerTest {
public:
    // The lookup runs at most once per MarkerTest, even when it finds nothing. A missing class
    // leaves cls empty, and then no item counts as a marker.
    bool is_marker(PyObject* item) {
        if (!looked) {
            looked = true;
            cls = zyv::loaded_type(refs().builder_name, ZYV_NAME("QInsPlaceholder"));
        }
        return cls && zyv::isinstance(item, cls.ptr());
    }

private:
    bool looked = false;
    py::object cls;
};

// Reports the index of the offending item so the caller can find it in the list.
[[noreturn]] void refuse_marker(Py_ssize_t i) {
    zyv::raise_text(PyExc_ValueError,
                    {"Assembler.set_chnl_cmdq() argument 'cmdq' holds a QInsPlaceholder at item ",
                     std::to_string(i).c_str(),
                     ": a placeholder marks an if block's exit, which the channel's compile() resolves and drops, "
                     "so a list that holds one (an if block's view) is no program; the channel's compile() gives "
                     "the list to hand over"});
}

}  // namespace

py::object asm_set_chnl_cmdq(const Call& c) {
    PyObject* self = c.self();
    auto [ch, cmdq] = zyv::bound(c, kSetChnlCmdq);
    py::object d2p = zyv::getattr(self, ZYV_NAME("drive2probe"));
    // Containment on the drive2probe dict tests its keys, so only drive channels named in ch_map
    // are accepted.
    int has = PySequence_Contains(d2p.ptr(), ch);
    if (has < 0) throw py::error_already_set();
    // An unknown channel is refused before any table changes.
    if (!has) assembly_error("OUT channel " + std::string(zyv::utf8(zyv::text(ch).ptr())) + " does not exist");
    // A list, and every item of it a Q-command, before anything changes: a
    // ZYVCommand, or an object of the user's with what linking reads of one,
    // its tag and overhead.
    zyv::require_list(cmdq, "Assembler.set_chnl_cmdq", "cmdq");
    {
        // One MarkerTest per hand-over, so the placeholder class is looked up at most once per
        // call.
        MarkerTest marker;
        zyv::enumerate(cmdq, [&marker](Py_ssize_t i, PyObject* item) {
            // exact_row answers 0 or more for our own exact record classes. These skip every other
            // test.
            if (exact_row(item) >= 0) return;  // the common case: one of our own records
            // The marker test comes before the duck-type test, so a placeholder is refused with
            // its own message even if it carries a tag and an overhead.
            if (marker.is_marker(item)) refuse_marker(i);
            // A ZYVCommand instance passes, and so does any object that has both a tag and an
            // overhead attribute.
            if (is_instance(item, R_ZYVCommand) ||
                (zyv::lookup_attr(item, ZYV_NAME("tag")) && zyv::lookup_attr(item, ZYV_NAME("overhead"))))
                return;
            py::object repr = zyv::steal(PyObject_Repr(item));
            zyv::raise_text(PyExc_TypeError,
                            {"Assembler.set_chnl_cmdq() argument 'cmdq' must hold Q-commands (ZYVCommand, or objects "
                             "with a tag and an overhead); item ",
                             std::to_string(i).c_str(), " is ", repr, ", of type ", zyv::type_name(item).c_str()});
        });
    }
    // Called as a method so a subclass's override runs. It resets the probe channel's capture
    // lists before the new list is stored.
    zyv::call_method(self, ZYV_NAME("_clear_drive_cache"), ch);
    // raw_cmdq keeps the very list object handed in.
    if (PyObject_SetItem(zyv::getattr(self, ZYV_NAME("raw_cmdq")).ptr(), ch, cmdq) < 0) throw py::error_already_set();

    // extract_envelop answers (table, rest). The envelope table is keyed by tag, and rest holds
    // shallow copies of the other commands, which the later steps work on.
    py::object ext = zyv::call_method(self, ZYV_NAME("extract_envelop"), ch, cmdq);
    py::object env_table = ext[py::int_(0)], rest = ext[py::int_(1)];
    if (PyObject_SetItem(zyv::getattr(self, ZYV_NAME("envelop_symbol")).ptr(), ch, env_table.ptr()) < 0)
        throw py::error_already_set();
    // Frame numbering runs on rest, so frame_idx is set on the copies, not on the caller's
    // objects.
    py::object frames = zyv::call_method(self, ZYV_NAME("extract_frame"), rest.ptr());
    if (PyObject_SetItem(zyv::getattr(self, ZYV_NAME("frame_symbol")).ptr(), ch, frames.ptr()) < 0)
        throw py::error_already_set();

    // divide_cmd must answer exactly four values: the drive queue, the probe queue, the drive
    // symbols and the probe symbols, in the order of stores below.
    py::object res = zyv::call_method(self, ZYV_NAME("divide_cmd"), ch, rest.ptr());
    // Turns any iterable into a list or tuple, so a generator answer also unpacks.
    py::object seq = zyv::steal(PySequence_Fast(res.ptr(), "cannot unpack non-iterable object"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    // The messages follow Python's own unpacking errors. For example, five values give "too many",
    // and three give "not enough ... got 3".
    if (n != 4)
        zyv::raise(PyExc_ValueError, n > 4 ? "too many values to unpack (expected 4)"
                                           : "not enough values to unpack (expected 4, got " + std::to_string(n) + ")");
    // Held: storing runs the tables' own code, which may change `res`.
    py::object v[4];
    // Each item gets its own reference, so it stays alive after seq is dropped and while the
    // stores run table code.
    for (int i = 0; i < 4; ++i) v[i] = zyv::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i));
    seq = py::object();
    // The probe-side results are stored under the drive channel's probe. When several drive
    // channels share a probe, the last hand-over's probe queue and symbols remain.
    py::object p = get_item(d2p.ptr(), ch);
    struct {
        PyObject* table;
        PyObject* key;
    } stores[4] = {{ZYV_NAME("drive_cmdq"), ch},
                   {ZYV_NAME("probe_cmdq"), p.ptr()},
                   {ZYV_NAME("drive_symbol"), ch},
                   {ZYV_NAME("probe_symbol"), p.ptr()}};
    // Stores run in order. If a later store fails, the earlier ones stay in place.
    for (int i = 0; i < 4; ++i)
        if (PyObject_SetItem(zyv::getattr(self, stores[i].table).ptr(), stores[i].key, v[i].ptr()) < 0)
            throw py::error_already_set();
    return py::none();
}

namespace {

// ((n + step - 1) // step) * step with the interpreter's integer arithmetic.
py::object align(PyObject* nbytes) {
    // With integer arguments, n = 100 and step = 64 give (100 + 63) // 64 * 64 = 128, and n = 0
    // gives 0.
    py::object step = cfg(ZYV_NAME("envelope_step"));
    int64_t n, s;
    // The C++ path is taken only when both values are plain ints in range. Otherwise the
    // interpreter's arithmetic runs, so a float step also works, and int() converts the result.
    if (plain_int(nbytes, 0, 1LL << 40, n) && plain_int(step.ptr(), 1, 1LL << 20, s))
        return py_int(((n + s - 1) / s) * s);
    py::object one = py_int(1);
    py::object a = zyv::steal(PyNumber_Add(nbytes, step.ptr()));
    py::object b = zyv::steal(PyNumber_Subtract(a.ptr(), one.ptr()));
    py::object q = zyv::steal(PyNumber_FloorDivide(b.ptr(), step.ptr()));
    py::object r = zyv::steal(PyNumber_Multiply(q.ptr(), step.ptr()));
    return zyv::steal(PyNumber_Long(r.ptr()));
}

using zyv::BufferView;

// image[a:b] = np.frombuffer(data, dtype): the array library's own assignment.
void write_slice(PyObject* image, Py_ssize_t a, Py_ssize_t b, PyObject* data, PyObject* dtype) {
    // numpy converts the bytes with the configured dtype. A slice length that does not match the
    // array raises from numpy's assignment.
    py::object arr = zyv::call(refs().np_frombuffer, data, dtype);
    py::object sl = zyv::steal(PySlice_New(py_int(a).ptr(), py_int(b).ptr(), Py_None));
    if (PyObject_SetItem(image, sl.ptr(), arr.ptr()) < 0) throw py::error_already_set();
}

}  // namespace

py::object align_envelope_step(const Call& c) {
    // Exposes align with its own argument parsing.
    auto [n] = zyv::bound(c, kAlignEnvelopeStep);
    return align(n);
}

py::object asm_extract_envelop(const Call& c) {
    PyObject* self = c.self();
    auto [ch, cmdq] = zyv::bound(c, kExtractEnvelop);
    // cmdq must be a list, since the direct list macros below rely on it.
    zyv::require_list(cmdq, "extract_envelop", "cmdq");

    // The snapshot keeps every item alive. envs holds borrowed pointers that depend on it for the
    // whole function, and later changes to cmdq do not disturb the walk.
    py::object snapshot = zyv::steal(PyList_GetSlice(cmdq, 0, PyList_GET_SIZE(cmdq)));
    std::vector<PyObject*> envs;
    py::list rest;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(snapshot.ptr()); i < n; ++i) {
        PyObject* cmd = PyList_GET_ITEM(snapshot.ptr(), i);
        // Envelope records are laid out and annotated in place. Every other command is
        // shallow-copied into rest.
        if (is_instance(cmd, R_Envelop))
            envs.push_back(cmd);
        else
            rest.append(shallow_copy(cmd));
    }

    py::object image = get_item(zyv::getattr(self, ZYV_NAME("envelop_cache")).ptr(), ch);
    py::object head = cfg(ZYV_NAME("envelope_head"));
    // The first 16 samples take envelope_head.
    py::object h = zyv::steal(PySlice_New(Py_None, py_int(16).ptr(), Py_None));
    if (PyObject_SetItem(image.ptr(), h.ptr(), head.ptr()) < 0) throw py::error_already_set();
    py::object t = zyv::steal(PySlice_New(py_int(16).ptr(), Py_None, Py_None));
    // All samples after the header are zeroed, so envelopes from an earlier hand-over of this
    // channel do not remain in the image.
    if (PyObject_SetItem(image.ptr(), t.ptr(), py_int(0).ptr()) < 0) throw py::error_already_set();

    py::object dtype = cfg(ZYV_NAME("envelope_dtype"));
    // The raw copy is allowed only when the configured dtype is numpy int16 and the image is an
    // ndarray.
    bool direct = dtype.ptr() == refs().np_int16 && PyObject_TypeCheck(image.ptr(), reinterpret_cast<PyTypeObject*>(refs().ndarray));

    py::dict table;
    // offset counts bytes, and a sample index is 16 plus half the offset. For example, with step
    // 64, a first envelope of 100 bytes goes to samples 16 to 66 and ends at byte 128. The next
    // envelope then starts at sample 80.
    py::object offset = py_int(0);
    // Past an envelope that does not fit the image of `held` samples, the
    // later ones are only measured (each converted once, as a layout would):
    // `need` samples for them all.
    int64_t need = 0;
    Py_ssize_t held = 0;
    for (PyObject* env : envs) {
        // bytes(env) runs the envelope's __bytes__, which can be user code.
        py::object data = zyv::call(reinterpret_cast<PyObject*>(&PyBytes_Type), env);
        Py_ssize_t L = PyBytes_GET_SIZE(data.ptr());
        py::object Lo = py_int(L);
        py::object end = zyv::steal(PyNumber_Add(offset.ptr(), align(Lo.ptr()).ptr()));
        int64_t off;
        // The offset must be a plain int in the range 0 to 2**50 before it is turned into sample
        // indices.
        if (!plain_int(offset.ptr(), 0, 1LL << 50, off)) zyv::raise(PyExc_ValueError, "envelope offset out of range");
        Py_ssize_t a = 16 + static_cast<Py_ssize_t>(off / 2), b = 16 + static_cast<Py_ssize_t>((off + L) / 2);
        // The image size is read only until the first envelope that does not fit. After that, held
        // stays at the size that was exceeded.
        if (L > 0 && !need) {
            held = PyObject_Size(image.ptr());
            if (held < 0) throw py::error_already_set();
            if (b > held) need = b;
        }
        if (need) {
            // Once an envelope has overflowed, the later ones are only measured: need grows to
            // their end, while a zero-length one leaves it. They are not written, not sliced and
            // not entered in the table.
            if (L > 0) need = std::max<int64_t>(need, b);
            offset = end;
            continue;
        }
        // The image is viewed afresh for every envelope: the bytes conversion
        // above runs user code, which may have resized or replaced it.
        bool copied = false;
        // An odd byte length cannot be viewed as whole 16-bit samples, so it goes through numpy's
        // assignment instead.
        if (direct && L % 2 == 0) {
            // The copy needs a writable C-contiguous 1-D view of 'h' items. b must lie within the
            // view, whose len is in bytes, hence the division by 2.
            BufferView img(image.ptr(), PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
            if (img.ok && img.view.ndim == 1 && img.view.itemsize == 2 && img.view.format &&
                std::string_view(img.view.format) == "h" && b <= img.view.len / 2) {
                // Copies the bytes to byte offset 2*a, which is sample a. An empty envelope copies
                // nothing.
                if (L) std::memcpy(static_cast<char*>(img.view.buf) + 2 * a, PyBytes_AS_STRING(data.ptr()), static_cast<size_t>(L));
                copied = true;
            }
        }
        if (!copied) write_slice(image.ptr(), a, b, data.ptr(), dtype.ptr());
        // start is the byte offset, stop is the aligned end, and the slice's step holds the
        // unaligned length L. For example, slice(0, 128, 100).
        py::object sl = zyv::steal(PySlice_New(offset.ptr(), end.ptr(), Lo.ptr()));
        zyv::setattr(env, ZYV_NAME("envelop_slice"), sl.ptr());
        offset = end;
        py::object tag = zyv::getattr(env, ZYV_NAME("tag"));
        // An envelope that shares an earlier one's tag replaces it in the table, though both are
        // written to the image.
        table[tag] = py::handle(env);
    }
    // Raised after the loop, so the message gives the samples needed by all the envelopes, not
    // only the first that overflowed.
    if (need)
        zyv::raise_text(refs().AssemblyError, {"The envelopes of drive channel ", zyv::text(ch), " need ",
                                               zyv::text(py_int(need).ptr()), " samples of envelope memory, which holds ",
                                               zyv::text(py_int(held).ptr())});
    return py::make_tuple(table, rest);
}

py::object asm_extract_frame(const Call& c) {
    auto [cmdq] = zyv::bound(c, kExtractFrame);
    zyv::require_list(cmdq, "extract_frame", "cmdq");
    // The list is snapshotted as in extract_envelop, so the Frame pointers stay alive and list
    // changes during attribute writes do not disturb the walk.
    py::object snapshot = zyv::steal(PyList_GetSlice(cmdq, 0, PyList_GET_SIZE(cmdq)));
    std::vector<PyObject*> frames;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(snapshot.ptr()); i < n; ++i) {
        PyObject* cmd = PyList_GET_ITEM(snapshot.ptr(), i);
        if (is_instance(cmd, R_Frame)) frames.push_back(cmd);
    }
    py::dict table;
    long idx = 0;
    for (PyObject* f : frames) {
        // Frames are numbered 0, 1, 2 and so on in list order.
        zyv::setattr(f, ZYV_NAME("frame_idx"), py_int(idx++).ptr());
        py::object tag = zyv::getattr(f, ZYV_NAME("tag"));
        // A frame that repeats an earlier tag replaces it in the table, but it still keeps its own
        // frame_idx.
        table[tag] = py::handle(f);
    }
    return table;
}

}  // namespace qa
