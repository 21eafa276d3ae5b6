// Linking of one drive channel's list: the drive queue and the derived probe
// queue with their tag tables, the merging of probe delays and the resolution
// of jump targets.
#include "assembler.hpp"

#include <cmath>

namespace qa {

namespace {

// d[key], or nullptr when the mapping has no such key (other errors raise);
// `hold` keeps the value alive while the caller runs code that may drop it
// from the mapping.
PyObject* find(PyObject* mapping, PyObject* key, py::object& hold) {
    // On an exact dict, the value is borrowed and a missing key yields nullptr without an error.
    // On other mappings, only KeyError is swallowed; any other error propagates.
    if (PyDict_CheckExact(mapping)) {
        PyObject* v = PyDict_GetItemWithError(mapping, key);
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        hold = zyv::borrow(v);
        return v;
    }
    PyObject* v = PyObject_GetItem(mapping, key);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
        return nullptr;
    }
    hold = zyv::steal(v);
    return v;
}

// The frame table first, then the envelope table.
PyObject* symbol(PyObject* frames, PyObject* envs, PyObject* key, py::object& hold) {
    // Frames are searched first, so a tag defined in both tables resolves to its frame definition.
    PyObject* v = find(frames, key, hold);
    return v ? v : find(envs, key, hold);
}

// The position is stored as a Python int. Exact dicts skip the generic item protocol.
void set_item(PyObject* table, PyObject* key, Py_ssize_t pos) {
    py::object p = zyv::steal(PyLong_FromSsize_t(pos));
    if (PyDict_CheckExact(table)) {
        if (PyDict_SetItem(table, key, p.ptr()) < 0) throw py::error_already_set();
    } else if (PyObject_SetItem(table, key, p.ptr()) < 0) {
        throw py::error_already_set();
    }
}
// This maps the tag of the queue's last element to its index. The queue must be a non-empty list,
// because an empty one would give index -1.
void enter_last(PyObject* queue, PyObject* table) {
    Py_ssize_t n = PyList_GET_SIZE(queue);
    py::object tag = zyv::getattr(PyList_GET_ITEM(queue, n - 1), ZYV_NAME("tag"));
    set_item(table, tag.ptr(), n - 1);
}
using zyv::append;

std::string text_of(PyObject* v) { return std::string(zyv::utf8(zyv::text(v).ptr())); }

// sum(values, 0) over floats, as the builtin adds them.
py::object float_sum(const std::vector<double>& v) {
    if (v.empty()) return py_int(0);
    double s = 0.0 + v[0];
#if PY_VERSION_HEX >= 0x030C0000
    // From 3.12, compensated summation follows the builtin. For [1e16, 1.0, -1e16], the plain loop
    // gives 0.0, but here c collects 1.0 and the result is 1.0.
    double c = 0.0;
    for (size_t i = 1; i < v.size(); ++i) {
        double x = v[i], t = s + x;
        if (std::fabs(s) >= std::fabs(x))
            c += (s - t) + x;
        else
            c += (x - t) + s;
        s = t;
    }
    // The correction is skipped when it is zero or not finite, so inf and nan sums keep the plain
    // result.
    if (c != 0.0 && std::isfinite(c)) s += c;
#else
    for (size_t i = 1; i < v.size(); ++i) s += v[i];
#endif
    return zyv::steal(PyFloat_FromDouble(s));
}

}  // namespace

namespace {

// The probe side of linking.  Unmerged, every drive command adds a delay
// command (as _link_wave returns it); merged, runs of delays are summed at the
// next other command as _optimize_probe_q does, without making the
// intermediate delay commands (used when nothing of the chain is overridden).
struct ProbeSink {
    PyObject* self;
    bool merge;
    py::list queue;
    py::dict table;
    // These are the delay values held back in merged mode until the next non-delay command.
    std::vector<py::object> pending;

    // In unmerged mode, every delay becomes its own PTrigDelay with a fresh tag and gets its table
    // entry from step_done.
    void delay(PyObject* value) {
        if (merge)
            pending.push_back(zyv::borrow(value));
        else
            append(queue.ptr(), new_record(R_PTrigDelay, {new_tag(self).ptr(), value}).ptr());
    }
    // Pending delays are flushed first, so their sum lands before the command. In merged mode, the
    // table entry is made here, because step_done does nothing then.
    void other(PyObject* cmd) {
        if (merge) flush();
        append(queue.ptr(), cmd);
        if (merge) enter_last(queue.ptr(), table.ptr());
    }
    // A delay that does not convert to a float fails only once the whole list
    // is linked (as the separate merging step would), so that an error of the
    // linking itself, further down the list, comes first.
    PyObject *err_type = nullptr, *err_value = nullptr, *err_tb = nullptr;
    bool failed = false;

    void flush() {
        // After a conversion failure, later runs are dropped unconverted, so only the first error
        // is kept.
        if (failed) {
            pending.clear();
            return;
        }
        std::vector<double> values;
        values.reserve(pending.size());
        for (auto& d : pending) {
            if (PyFloat_CheckExact(d.ptr())) {
                values.push_back(PyFloat_AS_DOUBLE(d.ptr()));
                continue;
            }
            PyObject* f = PyNumber_Float(d.ptr());
            if (!f) {
                // PyErr_Fetch hands the three references to this sink; the destructor drops them
                // if they are never raised.
                PyErr_Fetch(&err_type, &err_value, &err_tb);
                failed = true;
                pending.clear();
                return;
            }
            values.push_back(PyFloat_AS_DOUBLE(f));
            Py_DECREF(f);
        }
        pending.clear();
        py::object total = float_sum(values);
        // A zero sum adds nothing: pending [0.5, -0.5] sums to 0.0, which is falsy, so no command
        // or tag is made.
        if (!zyv::truth(total.ptr())) return;
        append(queue.ptr(), new_record(R_PTrigDelay, {new_tag(self).ptr(), total.ptr()}).ptr());
        enter_last(queue.ptr(), table.ptr());
    }
    // After each command of the list (unmerged): the last element's tag.
    void step_done() {
        if (!merge) enter_last(queue.ptr(), table.ptr());
    }
    void raise_deferred() {
        if (!failed) return;
        failed = false;
        // PyErr_Restore takes the references back, so the fields are cleared before throwing to
        // keep the destructor from releasing them twice.
        PyErr_Restore(err_type, err_value, err_tb);
        err_type = err_value = err_tb = nullptr;
        throw py::error_already_set();
    }
    ~ProbeSink() {
        Py_XDECREF(err_type);
        Py_XDECREF(err_value);
        Py_XDECREF(err_tb);
    }
};

// These are link_list's outputs: the drive queue, its tag-to-index table, and the probe sink
// holding the probe queue and its table.
struct Linked {
    py::list drive;
    py::dict dsym;
    ProbeSink probe;
};

// This walks cmdq once, filling the drive queue and, through the sink, the probe queue in
// parallel. It also appends to the probe channel's capture_count and capture_points lists in
// place.
void link_list(PyObject* self, PyObject* ch, PyObject* cmdq, Linked& L) {
    ProbeSink& P = L.probe;
    py::object frames = get_item(zyv::getattr(self, ZYV_NAME("frame_symbol")).ptr(), ch);
    py::object envs = get_item(zyv::getattr(self, ZYV_NAME("envelop_symbol")).ptr(), ch);
    PyObject* drive = L.drive.ptr();
    PyObject* dsym = L.dsym.ptr();

    py::object first = new_record(R_PWaitTrig, {new_tag(self).ptr()});
    P.other(first.ptr());
    // other() makes no table entry in unmerged mode, so the opening PWaitTrig is entered here by
    // hand.
    if (!P.merge) enter_last(P.queue.ptr(), P.table.ptr());

    // da_delay is keyed by the drive channel; ad_delay and the capture tables are keyed by its
    // probe channel from drive2probe.
    py::object p = get_item(zyv::getattr(self, ZYV_NAME("drive2probe")).ptr(), ch);
    py::object dd = get_item(zyv::getattr(self, ZYV_NAME("da_delay")).ptr(), ch);
    py::object ad = get_item(zyv::getattr(self, ZYV_NAME("ad_delay")).ptr(), p.ptr());
    py::object counts = get_item(zyv::getattr(self, ZYV_NAME("capture_count")).ptr(), p.ptr());
    py::object points = get_item(zyv::getattr(self, ZYV_NAME("capture_points")).ptr(), p.ptr());
    // This opens a new segment: a count of 0 and an empty list of widths. One is opened at the
    // start and one at every WaitTrig, so counts[-1] is never missing.
    auto open_segment = [&] {
        zyv::call_method(counts.ptr(), ZYV_NAME("append"), py_int(0).ptr());
        zyv::call_method(points.ptr(), ZYV_NAME("append"), py::list().ptr());
    };
    open_segment();
    py::object cstep;  // capture_step, read at the first capture
    // One configuration snapshot serves every overhead_of call in the loop.
    const Conf conf = snapshot_conf();

    py::object it = zyv::steal(PyObject_GetIter(cmdq));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object cmd = zyv::steal(raw);
        PyObject* cp = cmd.ptr();
        // This keeps a looked-up definition alive while its attribute is read and copied onto the
        // command.
        py::object hold;
        // Frame and envelope tags.
        if (py::object fi = zyv::lookup_attr(cp, ZYV_NAME("frame_idx"))) {
            if (py::object fr = zyv::lookup_attr(cp, ZYV_NAME("frame"))) {
                PyObject* def = symbol(frames.ptr(), envs.ptr(), fr.ptr(), hold);
                if (!def)
                    assembly_error("The frame tag required by instruction " + text_of(cp) +
                                   " does not exist in the instruction queue of channel " + text_of(ch));
                py::object idx = zyv::getattr(def, ZYV_NAME("frame_idx"));
                zyv::setattr(cp, ZYV_NAME("frame_idx"), idx.ptr());
            }
        }
        if (py::object es = zyv::lookup_attr(cp, ZYV_NAME("envelop_slice"))) {
            if (py::object ev = zyv::lookup_attr(cp, ZYV_NAME("envelop"))) {
                PyObject* def = symbol(frames.ptr(), envs.ptr(), ev.ptr(), hold);
                if (!def)
                    assembly_error("The envelop tag required by instruction " + text_of(cp) +
                                   " does not exist in the instruction queue of channel " + text_of(ch));
                py::object sl = zyv::getattr(def, ZYV_NAME("envelop_slice"));
                zyv::setattr(cp, ZYV_NAME("envelop_slice"), sl.ptr());
            }
        }
        // The drive side keeps a silent PlayZero under the capture's own tag. For example, 100
        // points with a capture_step of 4 give a width of 400. The capture itself moves to the
        // probe queue under a fresh tag.
        if (is_instance(cp, R_Capture)) {
            if (!cstep) cstep = cfg(ZYV_NAME("capture_step"));
            py::object n = capture_len(cp);
            py::object width = zyv::steal(PyNumber_Multiply(n.ptr(), cstep.ptr()));
            py::object tag = zyv::getattr(cp, ZYV_NAME("tag"));
            py::object idle = new_record(R_PlayZero, {tag.ptr(), width.ptr()});
            zyv::setattr(cp, ZYV_NAME("tag"), new_tag(self).ptr());
            append(drive, idle.ptr());
            P.other(cp);
            // counts[-1] += 1; points[-1].append(width)
            Py_ssize_t last = PyObject_Size(counts.ptr());
            if (last < 0) throw py::error_already_set();
            py::object key = py_int(last - 1);
            py::object old = get_item(counts.ptr(), key.ptr());
            py::object inc = zyv::steal(PyNumber_InPlaceAdd(old.ptr(), py_int(1).ptr()));
            if (PyObject_SetItem(counts.ptr(), key.ptr(), inc.ptr()) < 0) throw py::error_already_set();
            py::object seg = get_item(points.ptr(), py_int(-1).ptr());
            zyv::call_method(seg.ptr(), ZYV_NAME("append"), width.ptr());
        } else if (is_instance(cp, R_WaitTrig)) {
            open_segment();
            append(drive, cp);
            py::object pw = new_record(R_PWaitTrig, {new_tag(self).ptr()});
            P.other(pw.ptr());
            enter_last(drive, dsym);
            P.step_done();
            // Nonzero converter delays follow the trigger: a PlayZero on the drive side, and a
            // probe delay on the probe side.
            if (zyv::truth(dd.ptr())) append(drive, new_record(R_PlayZero, {new_tag(self).ptr(), dd.ptr()}).ptr());
            if (zyv::truth(ad.ptr())) P.delay(ad.ptr());
        } else {
            py::object oh = overhead_of(cp, conf);
            append(drive, cp);
            // Each other drive command adds its overhead as a probe delay, keeping the probe
            // timeline in step with the drive.
            P.delay(oh.ptr());
        }
        // For a trigger followed by a PlayZero, this entry adds the PlayZero's tag too. For a
        // capture, it records the original capture tag at the PlayZero's index.
        enter_last(drive, dsym);
        P.step_done();
    }
    // PyIter_Next returns null both at the end and on error, so this check tells the two apart.
    if (PyErr_Occurred()) throw py::error_already_set();

    // The closing PJump targets the tag of the probe queue's first command, the opening PWaitTrig.
    py::object first_tag = zyv::getattr(PyList_GET_ITEM(P.queue.ptr(), 0), ZYV_NAME("tag"));
    py::object jump = new_record(R_PJump, {new_tag(self).ptr(), first_tag.ptr()});
    P.other(jump.ptr());
    P.step_done();
    // A deferred delay conversion error surfaces only here, after the whole list, jump included,
    // has been linked.
    P.raise_deferred();
}

void link_targets(PyObject* queue, PyObject* table);

}  // namespace

py::object asm_link_wave(const Call& c) {
    PyObject* self = c.self();
    auto [ch, cmdq] = zyv::bound(c, kLinkWave);
    // Unmerged: every delay stays a separate PTrigDelay, leaving merging to _optimize_probe_q.
    Linked L{py::list(), py::dict(), ProbeSink{self, false, py::list(), py::dict(), {}}};
    link_list(self, ch, cmdq, L);
    return py::make_tuple(L.drive, L.probe.queue, L.dsym, L.probe.table);
}

py::object asm_optimize_probe_q(const Call& c) {
    PyObject* self = c.self();
    auto [queue] = zyv::bound(c, kOptimizeProbeQ);
    // For a subclass, a delay record, and so a call to its tag generator, is made for every
    // non-delay command, even when the sum is zero.
    bool own_tags = Py_TYPE(self) == reinterpret_cast<PyTypeObject*>(refs().Assembler);
    py::dict symbol;
    py::list res;
    Py_ssize_t idx = 0;
    // Raw pointers are used here because held owns the references and is reset along with the
    // cache.
    std::vector<PyObject*> cache;  // borrowed from `held`
    py::list held;
    py::object it = zyv::steal(PyObject_GetIter(queue));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object cmd = zyv::steal(raw);
        if (is_instance(cmd.ptr(), R_PTrigDelay)) {
            held.append(cmd);
            cache.push_back(cmd.ptr());
            continue;
        }
        std::vector<double> values;
        values.reserve(cache.size());
        for (PyObject* d : cache) {
            py::object delay = zyv::getattr(d, ZYV_NAME("delay"));
            double v;
            if (PyFloat_CheckExact(delay.ptr())) {
                v = PyFloat_AS_DOUBLE(delay.ptr());
            } else {
                py::object f = zyv::steal(PyNumber_Float(delay.ptr()));
                v = PyFloat_AS_DOUBLE(f.ptr());
            }
            values.push_back(v);
        }
        // For example, delays 0.2 and 0.3 followed by X give [PTrigDelay(0.5), X] with indexes 0
        // and 1. Delays after the last non-delay command are never emitted.
        py::object total = float_sum(values);
        bool nonzero = zyv::truth(total.ptr());
        if (nonzero || !own_tags) {
            // A delay command is made for every other command; only a
            // non-zero one is kept.
            py::object nd = new_record(R_PTrigDelay, {new_tag(self).ptr(), total.ptr()});
            if (nonzero) {
                append(res.ptr(), nd.ptr());
                set_item(symbol.ptr(), zyv::getattr(nd.ptr(), ZYV_NAME("tag")).ptr(), idx++);
            }
        }
        append(res.ptr(), cmd.ptr());
        set_item(symbol.ptr(), zyv::getattr(cmd.ptr(), ZYV_NAME("tag")).ptr(), idx++);
        cache.clear();
        held = py::list();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::make_tuple(res, symbol);
}

// The drive queue and table are returned unchanged.
py::object asm_optimize_drive_q(const Call& c) {
    auto [q, s] = zyv::bound(c, kOptimizeDriveQ);
    return py::make_tuple(py::handle(q), py::handle(s));
}

namespace {
// Every command with both ins_idx and target gets ins_idx set to the target's position in the
// table. Commands lacking either attribute are skipped.
void link_targets(PyObject* queue, PyObject* table) {
    py::object it = zyv::steal(PyObject_GetIter(queue));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object cmd = zyv::steal(raw);
        py::object idx = zyv::lookup_attr(cmd.ptr(), ZYV_NAME("ins_idx"));
        if (!idx) continue;
        py::object target = zyv::lookup_attr(cmd.ptr(), ZYV_NAME("target"));
        if (!target) continue;
        py::object pos = get_item(table, target.ptr());
        zyv::setattr(cmd.ptr(), ZYV_NAME("ins_idx"), pos.ptr());
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}
}  // namespace

py::object asm_link_jump(const Call& c) {
    auto [dq, pq, ds, ps] = zyv::bound(c, kLinkJump);
    // Only the drive queue is required to be a list; the probe queue only needs to be iterable.
    zyv::require_list(dq, "_link_jump", "drive_queue");
    link_targets(dq, ds);
    link_targets(pq, ps);
    return py::make_tuple(py::handle(dq), py::handle(pq));
}

py::object asm_divide_cmd(const Call& c) {
    PyObject* self = c.self();
    auto [ch, cmdq] = zyv::bound(c, kDivideCmd);
    // This mirrors Python's tuple-unpacking errors, so a subclass returning a wrong-sized result
    // fails as in plain Python.
    auto unpack = [](py::object r, Py_ssize_t n) {
        py::object seq = zyv::steal(PySequence_Fast(r.ptr(), "cannot unpack non-iterable object"));
        Py_ssize_t got = PySequence_Fast_GET_SIZE(seq.ptr());
        if (got > n) zyv::raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
        if (got < n)
            zyv::raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                             std::to_string(got) + ")");
        std::vector<py::object> out;
        for (Py_ssize_t i = 0; i < n; ++i) out.push_back(zyv::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
        return out;
    };
    if (Py_TYPE(self) == reinterpret_cast<PyTypeObject*>(refs().Assembler)) {
        // Nothing of the chain is overridden: link with the probe delays merged
        // on the way, then resolve the jumps.
        Linked L{py::list(), py::dict(), ProbeSink{self, true, py::list(), py::dict(), {}}};
        link_list(self, ch, cmdq, L);
        // In the merged pass, the targets are resolved directly, with no drive or probe
        // optimisation step.
        link_targets(L.drive.ptr(), L.dsym.ptr());
        link_targets(L.probe.queue.ptr(), L.probe.table.ptr());
        return py::make_tuple(L.drive, L.probe.queue, L.dsym, L.probe.table);
    }
    auto w = unpack(zyv::call_method(self, ZYV_NAME("_link_wave"), ch, cmdq), 4);
    // The probe table from _link_wave is not used, because _optimize_probe_q rebuilds the probe
    // table.
    py::object dq = w[0], pq = w[1], ds = w[2];
    auto o = unpack(zyv::call_method(self, ZYV_NAME("_optimize_drive_q"), dq.ptr(), ds.ptr()), 2);
    dq = o[0], ds = o[1];
    auto pr = unpack(zyv::call_method(self, ZYV_NAME("_optimize_probe_q"), pq.ptr()), 2);
    pq = pr[0];
    py::object ps = pr[1];
    auto j = unpack(zyv::call_method(self, ZYV_NAME("_link_jump"), dq.ptr(), pq.ptr(), ds.ptr(), ps.ptr()), 2);
    return py::make_tuple(j[0], j[1], ds, ps);
}

}  // namespace qa
