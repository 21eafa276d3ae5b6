// The definitions that the IR module and the Q-command assembler each hold as
// their own objects: `global_config` with its setter `korw_config`, the
// exception `AssemblyError` and the tag source `GenTagMixin`.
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
    // The pool starts out counted as fully used, so the first call fills it before drawing any
    // tag.
    static unsigned char pool[4096];
    static size_t used = sizeof pool;
    // A forked child must not draw the parent's next tags: it starts a new pool.
    static const bool fork_hook = [] {
        pthread_atfork(nullptr, nullptr, [] { used = sizeof pool; });
        return true;
    }();
    (void)fork_hook;
    // A tag takes 5 bytes, so the pool is refilled once fewer than 5 remain. With 4096 bytes, 819
    // tags use 4095 of them and the last byte is never drawn.
    if (used + 5 > sizeof pool) {
        size_t got = 0;
        while (got < sizeof pool) {
            // getrandom may return fewer bytes than asked, so the loop keeps filling from where it
            // stopped; a signal (EINTR) is simply retried. On any other failure `used` stays past
            // the limit, so the next call tries the whole refill again.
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
        // Each byte gives two digits, high nibble first: byte 167 (0xa7) writes 'a' then '7'.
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
inline PyObject* korw_config(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    try {
        // PyVectorcall_NARGS strips the offset flag from nargs, leaving only the count of
        // positional arguments.
        Call c{args, PyVectorcall_NARGS(nargs), kwnames};
        if (c.nargs > 2)
            raise(PyExc_TypeError, "korw_config() takes 2 positional arguments but " + std::to_string(c.nargs) +
                                       " were given");
        // Positional values fill the two slots first. Keywords then fill the rest, and a keyword
        // that names a slot already filled is refused.
        PyObject* vals[2] = {c.nargs > 0 ? args[0] : nullptr, c.nargs > 1 ? args[1] : nullptr};
        static const char* names[2] = {"name", "value"};
        for (Py_ssize_t i = 0; i < c.nkw(); ++i) {
            std::string_view k = utf8(c.kwname(i));
            int slot = k == "name" ? 0 : k == "value" ? 1 : -1;
            if (slot < 0)
                raise(PyExc_TypeError, "korw_config() got an unexpected keyword argument '" + std::string(k) + "'");
            if (vals[slot])
                raise(PyExc_TypeError,
                      std::string("korw_config() got multiple values for argument '") + names[slot] + "'");
            vals[slot] = c.kwvalue(i);
        }
        // The missing-argument wording follows the interpreter's own for a Python function with
        // two required parameters.
        if (!vals[0] || !vals[1]) {
            std::string missing = !vals[0] && !vals[1] ? "2 required positional arguments: 'name' and 'value'"
                                  : !vals[0]           ? "1 required positional argument: 'name'"
                                                       : "1 required positional argument: 'value'";
            raise(PyExc_TypeError, "korw_config() missing " + missing);
        }
        // The table is read from the module's dict at every call, so rebinding `global_config` in
        // the module takes effect. If the name is absent, a NameError is raised, as a Python
        // lookup would raise.
        PyObject* table = PyDict_GetItemWithError(PyModule_GetDict(module), ZYV_NAME("global_config"));
        if (!table) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'global_config' is not defined");
            throw py::error_already_set();
        }
        if (PyObject_SetItem(table, vals[0], vals[1]) < 0) throw py::error_already_set();
        Py_RETURN_NONE;
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}
}  // namespace detail

// Binds global_config, korw_config, AssemblyError and GenTagMixin in `m`.
// `with_wait_overhead` adds the IR module's tenth key, IRWait_overhead.
inline void install_twins(py::module_ m, bool with_wait_overhead) {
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
    // Only the IR module's table gets this key.
    if (with_wait_overhead) cfg["IRWait_overhead"] = 5;
    m.attr("global_config") = cfg;

    // The method definition is static because the function object keeps a pointer to it for its
    // whole life. The module is passed as the function's self, which is how korw_config receives
    // `module`.
    static PyMethodDef korw_def = {"korw_config",
                                   reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(detail::korw_config)),
                                   METH_FASTCALL | METH_KEYWORDS,
                                   "korw_config($module, name, value)\n--\n\nSet global_config[name] = value."};
    PyObject* modname = PyModule_GetNameObject(m.ptr());
    if (!modname) throw py::error_already_set();
    m.attr("korw_config") = steal(PyCFunction_NewEx(&korw_def, m.ptr(), modname));
    Py_DECREF(modname);

    const char* mod = PyModule_GetName(m.ptr());
    py::dict ens;
    m.attr("AssemblyError") =
        make_class("AssemblyError", py::make_tuple(py::handle(PyExc_RuntimeError)), ens, mod);

    py::dict tns;
    // `generate_tag` is a property with no setter, so every read calls random_tag and draws a new
    // tag.
    def_property(tns, "generate_tag", entry<detail::generate_tag_get>, nullptr,
                 "A fresh random tag of 10 lower-case hexadecimal digits on every read.");
    m.attr("GenTagMixin") = make_class("GenTagMixin", py::make_tuple(), tns, mod);
}

}  // namespace zyv
