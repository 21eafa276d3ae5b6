// The definitions that the IR module and the Q-command assembler each hold as
// their own objects (each module binds its own copy): `global_config` with its
// setter `korw_config`, the exception `AssemblyError` and the tag source
// `GenTagMixin`.
#pragma once

#include "args.hpp"
#include "pyclass.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <cerrno>

namespace zyv {

// Ten lower-case hexadecimal digits (40 random bits) from the operating
// system's randomness, drawn in blocks to keep the system calls rare.
inline py::object random_tag() {
    static unsigned char pool[4096];
    static size_t used = sizeof pool;
    // A forked child must not draw the parent's next tags: it starts a new pool.
    static const bool fork_hook = [] {
        pthread_atfork(nullptr, nullptr, [] { used = sizeof pool; });
        return true;
    }();
    (void)fork_hook;
    if (used + 5 > sizeof pool) {
        size_t got = 0;
        while (got < sizeof pool) {
            ssize_t n = getrandom(pool + got, sizeof pool - got, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                PyErr_SetFromErrno(PyExc_OSError);
                throw py::error_already_set();
            }
            got += static_cast<size_t>(n);
        }
        used = 0;
    }
    static const char digits[] = "0123456789abcdef";
    char out[10];
    for (int i = 0; i < 5; ++i) {
        unsigned char b = pool[used + static_cast<size_t>(i)];
        out[2 * i] = digits[b >> 4];
        out[2 * i + 1] = digits[b & 15];
    }
    used += 5;
    return steal(PyUnicode_FromStringAndSize(out, 10));
}

namespace detail {
inline py::object generate_tag_get(const Call& c) {
    no_args(c, "GenTagMixin.generate_tag");
    return random_tag();
}

// korw_config(name, value): sets global_config[name] = value, looking the table
// up in the module's namespace at every call.
inline py::object korw_config(PyObject* module, const Call& c) {
    static const Params<2> p{"korw_config", false, 2, {"name", "value"}};
    std::array<PyObject*, 2> a;
    bind(c, p, a);
    py::object table = global(PyModule_GetDict(module), ZYV_NAME("global_config"));
    if (PyObject_SetItem(table.ptr(), a[0], a[1]) < 0) throw py::error_already_set();
    return py::none();
}
inline PyObject* korw_config_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) noexcept {
    try {
        return korw_config(module, Call{args, PyVectorcall_NARGS(nargs), kwnames}).release().ptr();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}
}  // namespace detail

// Binds global_config, korw_config, AssemblyError and GenTagMixin in `m`.
// `with_wait_overhead` adds the IR module's tenth key, IRWait_overhead.
inline void install_shared_defs(py::module_ m, bool with_wait_overhead) {
    py::module_ np = py::module_::import("numpy");
    py::dict cfg;
    cfg["play_zero_step"] = 32;
    cfg["OUTSrate"] = 8e9;
    cfg["capture_step"] = 16e-9;
    cfg["max_capture_width"] = 2.048e-6;
    cfg["envelope_dtype"] = np.attr("int16");
    cfg["envelope_step"] = 64;
    cfg["envelope_quant"] = 16383;
    cfg["envelope_cache"] = 204800;
    py::object head = np.attr("zeros")(16, np.attr("int16"));
    head[py::int_(0)] = 2;
    head[py::int_(3)] = 4096;
    cfg["envelope_head"] = head;
    if (with_wait_overhead) cfg["IRWait_overhead"] = 5;
    m.attr("global_config") = cfg;

    def_function(m, "korw_config", detail::korw_config_entry,
                 "korw_config($module, name, value)\n--\n\nSet global_config[name] = value.");

    const char* mod = PyModule_GetName(m.ptr());
    py::dict ens;
    m.attr("AssemblyError") =
        make_class("AssemblyError", py::make_tuple(py::handle(PyExc_RuntimeError)), ens, mod);

    py::dict tns;
    def_property(tns, "generate_tag", entry<detail::generate_tag_get>, nullptr,
                 "A fresh random tag of 10 lower-case hexadecimal digits on every read.");
    m.attr("GenTagMixin") = make_class("GenTagMixin", py::make_tuple(), tns, mod);
}

}  // namespace zyv
