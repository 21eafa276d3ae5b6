// Real waits: the overlap runs of a list and their ordering by descending
// wait, and the cycles each instruction leaves to be filled once the
// instruction behind it has taken its share.
#include "rules.hpp"

#include <utility>

namespace rules {

py::object successor_charge(Ctx& ctx, PyObject* follower) {
    return zyv::getattr_property(follower, ctx.is(follower, K_OVERLAP) ? ZYV_NAME("wait_time") : ZYV_NAME("overhead"));
}

namespace {
[[noreturn]] void index_error() { zyv::raise(PyExc_IndexError, "list index out of range"); }
py::object at(PyObject* list, Py_ssize_t i) { return zyv::list_item(list, i); }
}  // namespace

void real_wait(Ctx& ctx, PyObject* ir_list, Py_ssize_t index) {
    // Read in the order of `prev.wait_time - follower.<charge>`, indexing anew
    // for each read as the expression does.
    bool overlap = ctx.is(at(ir_list, index).ptr(), K_OVERLAP);
    py::object wait = zyv::getattr_property(at(ir_list, index - 1).ptr(), ZYV_NAME("wait_time"));
    py::object charge =
        zyv::getattr_property(at(ir_list, index).ptr(), overlap ? ZYV_NAME("wait_time") : ZYV_NAME("overhead"));
    py::object value = subtract(wait.ptr(), charge.ptr());
    zyv::written::set(at(ir_list, index - 1).ptr(), ZYV_NAME("real_wait_time"), value.ptr());
}

py::object overlap_runs(Ctx& ctx, PyObject* ir_list) {
    py::object runs = new_list();
    std::vector<Py_ssize_t> run;
    for (Py_ssize_t i = 0;; ++i) {
        py::object ir = zyv::list_item_or_null(ir_list, i);
        if (!ir) break;
        if (ctx.is(ir.ptr(), K_OVERLAP)) {
            run.push_back(i);
            continue;
        }
        if (run.size() > 1) {
            py::object positions = zyv::steal(PyList_New(static_cast<Py_ssize_t>(run.size())));
            for (size_t k = 0; k < run.size(); ++k)
                PyList_SET_ITEM(positions.ptr(), static_cast<Py_ssize_t>(k), int_obj(run[k]).release().ptr());
            append(runs.ptr(), positions.ptr());
        }
        run.clear();
    }
    return runs;
}

void time_list(Ctx& ctx, PyObject* ir_list) {
    int own = -1;  // the global calculate_real_wait_time is ours (read when first needed)
    auto charge_prev = [&](Py_ssize_t idx) {
        if (own < 0) own = is_own_function(ctx, N_calculate_real_wait_time);
        if (own) {
            real_wait(ctx, ir_list, idx);
        } else {
            py::object index = int_obj(idx);
            zyv::call(ctx.get(N_calculate_real_wait_time), index.ptr(), ir_list);
        }
    };
    Py_ssize_t n = PyList_GET_SIZE(ir_list);
    for (Py_ssize_t idx = 0; idx < n; ++idx) {
        py::object ir = at(ir_list, idx);
        if (ctx.is(ir.ptr(), K_UNFIX) || ctx.is(ir.ptr(), K_PRE) || idx == 0) continue;
        if (idx == n - 1)
            zyv::written::set(ir.ptr(), ZYV_NAME("real_wait_time"),
                              zyv::getattr_property(ir.ptr(), ZYV_NAME("wait_time")).ptr());
        charge_prev(idx);
    }
    if (n == 1) {
        py::object only = at(ir_list, 0);
        zyv::written::set(only.ptr(), ZYV_NAME("real_wait_time"),
                          zyv::getattr_property(only.ptr(), ZYV_NAME("wait_time")).ptr());
    }
}

py::object call_order_process(Ctx& ctx, PyObject* ir_list) {
    if (!is_own_function(ctx, N_order_process)) return zyv::call(ctx.get(N_order_process), ir_list);
    require_list(ir_list, "order_process", "ir_list");
    time_list(ctx, ir_list);
    return zyv::borrow(ir_list);
}

py::object call_acq_olp_index(Ctx& ctx, PyObject* ir_list) {
    if (!is_own_function(ctx, N_acq_olp_index)) return zyv::call(ctx.get(N_acq_olp_index), ir_list);
    require_list(ir_list, "acq_olp_index", "ir_list");
    return overlap_runs(ctx, ir_list);
}

// ---------------------------------------------------------------- sorting runs
namespace {

// The selection sort of a run, as written: for each i the last of the largest
// waits from i on is exchanged with position i.  Works on any objects.
void sort_run_generic(PyObject* sub, PyObject* run) {
    Py_ssize_t n = PyObject_Size(run);
    if (n < 0) throw py::error_already_set();
    auto pos = [&](Py_ssize_t k) { return zyv::steal(PySequence_GetItem(run, k)); };
    auto wait_at = [&](Py_ssize_t k) {
        py::object ir = zyv::steal(PyObject_GetItem(sub, pos(k).ptr()));
        return zyv::getattr_property(ir.ptr(), ZYV_NAME("wait_time"));
    };
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_ssize_t max_idx = i;
        for (Py_ssize_t j = i + 1; j < n; ++j) {
            py::object wj = wait_at(j), wm = wait_at(max_idx);
            int ge = PyObject_RichCompareBool(wj.ptr(), wm.ptr(), Py_GE);
            if (ge < 0) throw py::error_already_set();
            if (ge) max_idx = j;
        }
        py::object pi = pos(i), pm = pos(max_idx);
        py::object a = zyv::steal(PyObject_GetItem(sub, pm.ptr()));
        py::object b = zyv::steal(PyObject_GetItem(sub, pi.ptr()));
        if (PyObject_SetItem(sub, pi.ptr(), a.ptr()) < 0 || PyObject_SetItem(sub, pm.ptr(), b.ptr()) < 0)
            throw py::error_already_set();
    }
}

// The same exchanges on integer waits in O(n log n): a tree over the run
// answers "the last position of the largest wait from i on".
void selection_order(std::vector<long long>& waits, std::vector<py::object>& objs) {
    size_t n = waits.size(), size = 1;
    while (size < n) size <<= 1;
    std::vector<long> tree(2 * size, -1);  // index of the winner of each node, -1 for none
    auto better = [&](long a, long b) {    // the winner of a (left) and b (right)
        if (a < 0) return b;
        if (b < 0) return a;
        return waits[static_cast<size_t>(b)] >= waits[static_cast<size_t>(a)] ? b : a;
    };
    auto update = [&](size_t i) {
        size_t node = size + i;
        tree[node] = static_cast<long>(i);
        for (node >>= 1; node; node >>= 1) tree[node] = better(tree[2 * node], tree[2 * node + 1]);
    };
    for (size_t i = 0; i < n; ++i) tree[size + i] = static_cast<long>(i);
    for (size_t node = size - 1; node; --node) tree[node] = better(tree[2 * node], tree[2 * node + 1]);
    for (size_t i = 0; i < n; ++i) {
        // winner of [i, n): combine left-to-right so that ties go to the later position
        long left = -1, right = -1;
        for (size_t lo = i + size, hi = n + size; lo < hi; lo >>= 1, hi >>= 1) {
            if (lo & 1) left = better(left, tree[lo++]);
            if (hi & 1) right = better(tree[--hi], right);
        }
        size_t m = static_cast<size_t>(better(left, right));
        if (m != i) {
            std::swap(waits[i], waits[m]);
            std::swap(objs[i], objs[m]);
            update(i);
            update(m);
        }
    }
}

// Sorts one run of `sub` in place.  Exact lists with int waits take the fast
// path; anything else runs the selection sort on the objects as they are.
void sort_run(PyObject* sub, PyObject* run) {
    if (!PyList_CheckExact(sub) || !PyList_CheckExact(run)) return sort_run_generic(sub, run);
    Py_ssize_t n = PyList_GET_SIZE(run);
    std::vector<Py_ssize_t> pos(static_cast<size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        long long p;
        if (!exact_long_long(PyList_GET_ITEM(run, k), p) || p < 0 || p >= PyList_GET_SIZE(sub) ||
            (k && p <= pos[static_cast<size_t>(k - 1)]))
            return sort_run_generic(sub, run);
        pos[static_cast<size_t>(k)] = static_cast<Py_ssize_t>(p);
    }
    std::vector<py::object> objs(static_cast<size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        py::object ir = zyv::list_item_or_null(sub, pos[static_cast<size_t>(k)]);
        if (!ir) return sort_run_generic(sub, run);
        objs[static_cast<size_t>(k)] = ir;
    }
    std::vector<long long> waits(static_cast<size_t>(n));
    for (size_t k = 0; k < objs.size(); ++k) {
        py::object w = zyv::getattr_property(objs[k].ptr(), ZYV_NAME("wait_time"));
        if (!exact_long_long(w.ptr(), waits[k])) return sort_run_generic(sub, run);
    }
    std::vector<py::object> before = objs;
    selection_order(waits, objs);
    for (size_t k = 0; k < objs.size(); ++k) {
        if (objs[k].ptr() == before[k].ptr()) continue;
        if (pos[k] >= PyList_GET_SIZE(sub)) index_error();  // the list shrank under user code
        // The replaced item is held by `before`, so no finaliser runs here.
        PyList_SetItem(sub, pos[k], Py_NewRef(objs[k].ptr()));
    }
}

}  // namespace

void order_overlap(Ctx& ctx, PyObject* ir_list) {
    Walk walk(ir_list);
    while (py::object ir = walk.next()) {
        if (!ctx.is(ir.ptr(), K_UNFIX)) continue;
        py::object sub = zyv::getattr(ir.ptr(), ZYV_NAME("ir_sub"));
        py::object runs = call_acq_olp_index(ctx, sub.ptr());
        if (!PyList_CheckExact(runs.ptr()) || PyList_GET_SIZE(runs.ptr()) > 0)
            zyv::written::changing_list(ir.ptr(), ZYV_NAME("ir_sub"), sub.ptr());  // sorted in place
        Walk each(runs.ptr());
        while (py::object run = each.next()) sort_run(sub.ptr(), run.ptr());
    }
}

// ---------------------------------------------------------------- module functions
py::object acq_olp_index_body(const Call& c) {
    const auto& p = kAcqOlpIndex;
    auto [ir_list] = zyv::bound(c, p);
    require_list(ir_list, p.qualname, "ir_list");
    Ctx ctx;
    return overlap_runs(ctx, ir_list);
}

py::object calculate_real_wait_time_body(const Call& c) {
    const auto& p = kCalculateRealWaitTime;
    auto [index, ir_list] = zyv::bound(c, p);
    require_int(index, p.qualname, "index");
    require_list(ir_list, p.qualname, "ir_list");
    Ctx ctx;
    // The interpreter's indexing (negative positions count from the end), in
    // the order of `ir_list[index - 1].wait_time - ir_list[index].<charge>`.
    py::object one = int_obj(1);
    py::object before = zyv::steal(PyNumber_Subtract(index, one.ptr()));
    auto get = [&](PyObject* i) { return zyv::steal(PyObject_GetItem(ir_list, i)); };
    bool overlap = ctx.is(get(index).ptr(), K_OVERLAP);
    py::object wait = zyv::getattr_property(get(before.ptr()).ptr(), ZYV_NAME("wait_time"));
    py::object charge = zyv::getattr_property(get(index).ptr(), overlap ? ZYV_NAME("wait_time") : ZYV_NAME("overhead"));
    py::object value = subtract(wait.ptr(), charge.ptr());
    zyv::written::set(get(before.ptr()).ptr(), ZYV_NAME("real_wait_time"), value.ptr());
    return zyv::borrow(ir_list);
}

py::object order_process_body(const Call& c) {
    const auto& p = kOrderProcess;
    auto [ir_list] = zyv::bound(c, p);
    require_list(ir_list, p.qualname, "ir_list");
    Ctx ctx;
    time_list(ctx, ir_list);
    return zyv::borrow(ir_list);
}

py::object order_unfxir_body(const Call& c) {
    const auto& p = kOrderUnfxir;
    auto [index, ir_list] = zyv::bound(c, p);
    require_int(index, p.qualname, "index");
    require_list(ir_list, p.qualname, "ir_list");
    Ctx ctx;
    py::object ir = zyv::steal(PyObject_GetItem(ir_list, index));
    py::object sub = zyv::getattr(ir.ptr(), ZYV_NAME("ir_sub"));
    py::object copy = ctx.copy(sub.ptr());
    call_order_process(ctx, copy.ptr());
    return checked_result(copy, p.qualname);
}

}  // namespace rules
