// The definitions that the IR module and the Q-command assembler each hold as
// their own objects (each module binds its own copy): `global_config` with its
// setter `korw_config`, the exception `AssemblyError` and the tag source
// `GenTagMixin`.
#pragma once

#include "road.hpp"
#include "args.hpp"
#include "members.hpp"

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
    // An ASCII str written in place (no decoding of a C string).
    py::object tag = steal(PyUnicode_New(10, 127));
    Py_UCS1* out = PyUnicode_1BYTE_DATA(tag.ptr());
    for (int i = 0; i < 5; ++i) {
        unsigned char b = pool[used + static_cast<size_t>(i)];
        out[2 * i] = static_cast<Py_UCS1>(digits[b >> 4]);
        out[2 * i + 1] = static_cast<Py_UCS1>(digits[b & 15]);
    }
    used += 5;
    return tag;
}

namespace detail {
inline py::object generate_tag_get(const Call& c) {
    no_args(c, "GenTagMixin.generate_tag");
    return random_tag();
}

constexpr Params<2> kKorwConfig{"korw_config", false, 2, {"name", "value"}};

// korw_config(name, value): sets global_config[name] = value, looking the table
// up in the module's namespace at every call (the module is the function's
// __self__, which data_entry passes first).
inline py::object korw_config(PyObject* module, const Call& c) {
    auto [name, value] = bound(c, kKorwConfig);
    py::object table = global(PyModule_GetDict(module), ZYV_NAME("global_config"));
    if (PyObject_SetItem(table.ptr(), name, value) < 0) throw py::error_already_set();
    return py::none();
}

// The functions and class members that each module binds its own copy of.
inline const Member kFunctions[] = {
    row::function("korw_config", data_entry<korw_config>, kKorwConfig,
                  "Sets global_config[name] = value: name a key of the table (str), value in the key's unit."),
};
inline const Member kGenTagMixin[] = {
    row::property("generate_tag", entry<generate_tag_get>, nullptr,
                  "A fresh random tag of 10 lower-case hexadecimal digits on every read."),
};
}  // namespace detail

// Binds global_config, korw_config, AssemblyError and GenTagMixin in `m`.
// `with_wait_overhead` adds the IR module's tenth key, IRWait_overhead.
inline void install_shared_defs(py::module_ m, bool with_wait_overhead) {
    py::module_ np = py::module_::import("numpy");
    py::dict cfg;
    cfg["play_zero_step"] = 32;
    cfg["OUTSrate"] = zyv::road::kDefaultRate;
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
    if (with_wait_overhead) cfg["IRWait_overhead"] = zyv::road::kDelayOverhead;
    m.attr("global_config") = cfg;

    install_functions(m, detail::kFunctions);

    const char* mod = PyModule_GetName(m.ptr());
    py::dict ens;
    ens["__doc__"] = "Raised when a command list cannot be assembled.";
    m.attr("AssemblyError") =
        make_class("AssemblyError", py::make_tuple(py::handle(PyExc_RuntimeError)), ens, mod);

    py::dict tns;
    tns["__doc__"] = "Mixin giving its subclasses a generate_tag property: a fresh random tag on every read.";
    m.attr("GenTagMixin") = install_class("GenTagMixin", py::make_tuple(), detail::kGenTagMixin, mod, tns);
}

}  // namespace zyv
