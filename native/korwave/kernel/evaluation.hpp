// What the files of the evaluation of kernel expressions share: the code of
// an expression (code.cpp), the local names of an evaluation (locals.cpp),
// the parameters of a kernel function that take a register (the marker,
// register_marker.cpp; the reading, register_params.cpp; the cache,
// register_cache.cpp), the register reads of an evaluation
// (register_reads.cpp) and the refusals of what a call hands to a function
// (register_args.cpp).  The evaluation itself is evaluate.cpp.
#pragma once

#include "kernel.hpp"

#include <memory>
#include <vector>

namespace kn {

// Names, compared as str without user code (a name of another type is the
// same only as the same object).
using Names = std::vector<py::object>;
inline bool same_name(PyObject* a, PyObject* b) {
    return a == b || (PyUnicode_Check(a) && PyUnicode_Check(b) && PyUnicode_Compare(a, b) == 0);
}
inline bool among(const Names& names, PyObject* name) {
    for (const py::object& n : names)
        if (same_name(n.ptr(), name)) return true;
    return false;
}

// ------------------------------------------------------------------ code (code.cpp)
// The code of astor's text of `node`, through the caches (`key`: the node that
// stands for `node` in the cache of one parse, or null); astor's result itself
// when it is not a str (`compiled` false).
py::object code_of(PyObject* node, PyObject* key, bool& compiled);

// ------------------------------------------------------------------ local names (locals.cpp)
// Whether `code` (or a code object nested in it) reads its local names as a
// whole: the first of locals, vars, dir, eval, exec that it names, else null.
const char* reads_all_names(PyObject* code);
// The local names of an evaluation of `code` (see locals.cpp).
py::object make_locals(PyObject* self, PyObject* node, PyObject* locals_list, PyObject* code, bool whole,
                       const Names& hidden);

// ------------------------------------------------------------------ the marker (register_marker.cpp)
// The library's Reg, as its module holds it when first asked for.
PyObject* reg_class();
// Whether an annotation marks a parameter that takes a register: the
// library's Reg itself or its text ("Reg", "kv.Reg", "korwave.Reg"), or
// typing's Optional, Union with None, | None or Annotated of one (as objects,
// or written as text); a class of another module that is also named Reg is
// no marker.  Runs no code of the user's.
bool reg_marker(PyObject* annotation);

// ------------------------------------------------------------------ register parameters (register_params.cpp)
// A parameter that takes a register, other than a *args one: its name, its
// default (`given`: none, None, or another value, which `fallback` holds
// when the parameters were read afresh; the cache keeps no value) and its
// position (-1: keyword-only).
struct RegisterParam {
    enum Given : char { absent, none, value };
    py::object name, fallback;
    Given given;
    Py_ssize_t position;
};
// The parameters of a callable that take a register: those annotated with
// the marker Reg (reg_marker).
struct RegisterParams {
    std::vector<char> at;        // by position, the positional parameters
    bool rest = false;           // a *args parameter that takes registers
    py::object rest_name;        // its name, when it does
    Names names;                 // the names of those a keyword can give
    std::vector<RegisterParam> regs;  // every one but *args, in order
    // A parameter that takes a register to which a functools.partial on the
    // way to the signature binds a value, and the value (null: none, or read
    // from the cache, which keeps no value).
    py::object bound_name, bound_value;
    bool any() const { return rest || !regs.empty() || bound_name; }
    bool takes(Py_ssize_t position) const {
        return position < static_cast<Py_ssize_t>(at.size()) ? at[static_cast<size_t>(position)] != 0 : rest;
    }
};
// Whether `fn` is a plain function whose signature is its code's: no
// __wrapped__ or __signature__ for inspect.signature to follow instead.
bool plain_function(PyObject* fn);
// Whether the plain function `fn` has no annotations (so no register parameter).
bool unannotated(PyObject* fn);
// functools.partial.
PyTypeObject* partial_type();
using SharedParams = std::shared_ptr<const RegisterParams>;
// The register parameters of a plain function (`fn`, with annotations),
// read from its code, defaults and annotations.
RegisterParams function_register_params(PyObject* fn);
// The register parameters of `fn` as inspect.signature reports them, what
// it reads on the way read through the cache, or afresh (`fresh`).
RegisterParams signature_register_params(PyObject* fn, bool fresh);
// The parameters of `fn` that take a register, through the cache
// (register_cache.cpp), or afresh.
SharedParams register_params(PyObject* fn);
SharedParams fresh_register_params(PyObject* fn);
// The parameters of `fn` that take a register, for the call `node` (shared
// with the cache that keeps them).
SharedParams register_params_of(PyObject* node, PyObject* fn);
// No parameter that takes a register.
const SharedParams& no_register_params();

// ------------------------------------------------------------------ register reads (register_reads.cpp)
// Whether the table (a symbol table, or any mapping of a user's) holds `name`.
bool table_holds(PyObject* table, PyObject* name);
// Whether one of the tables (a list), from the one at `from` on, holds `name`.
bool held_by(PyObject* tables, PyObject* name, Py_ssize_t from = 0);
// Whether `name` is a register of the table `registers`.
bool is_register(PyObject* registers, PyObject* name);
// The interpreter's node classes that bind names of their own in an
// expression: a lambda its parameters, a comprehension its targets; and
// the starred argument.
struct Binders {
    PyObject *Lambda, *ListComp, *SetComp, *GeneratorExp, *DictComp, *Starred;
};
const Binders& binders();
// What an evaluation refuses before it runs: the first register read (its
// name), or the first argument that a parameter taking a register gets and
// that is no register of the kernel named whole (the argument's node), or a
// parameter that takes a register (`param`) that the call does not give one:
// `why` tells how, `value` is what it gets instead (a starred argument's
// node, a default other than None, a value bound by a functools.partial;
// null for the last two when the parameters came from the cache:
// refused_value reads it).  With a read,
// `unmarked` tells that the register stands whole where the function's
// parameter takes none: the argument at `position`, or the keyword `param`.
struct Refused {
    enum Why { none, unmarked, starred, defaulted, bound };
    py::object read, arg, param, value;
    Why why = none;
    Py_ssize_t position = -1;
    explicit operator bool() const { return read || arg || why != none; }
};
// The register reads of an evaluation, and what it refuses (see
// register_reads.cpp).
Refused register_reads(PyObject* node, PyObject* code, bool all, PyObject* tables, Py_ssize_t at,
                       const RegisterParams& params, Names& hidden, Names& handed);
// The position of the kernel's register table among the tables of an
// evaluation (the last one that is it), else -1.
Py_ssize_t register_table_at(PyObject* self, PyObject* tables);

// ------------------------------------------------------------------ refusals (register_args.cpp)
[[noreturn]] void refuse_register_read(PyObject* self, PyObject* node, PyObject* name);
[[noreturn]] void refuse_whole_names_beside(PyObject* self, PyObject* node, PyObject* name, const char* reader);
void refuse_arity(PyObject* self, PyObject* node, PyObject* fn);
// A register read where the called function `fn` (may be null) has a
// parameter that takes no register, in the call `node` (of kv.<name>(...) as
// `written`, when it is one); as refuse_register_read when that parameter
// cannot be named.
[[noreturn]] void refuse_unmarked(PyObject* self, PyObject* node, PyObject* written, PyObject* fn,
                                  const Refused& refused);
// The value that a refused parameter gets (Refused::defaulted, bound), read
// afresh from `fn` for the call `node`.
py::object refused_value(PyObject* node, PyObject* fn, const Refused& refused);
// A parameter that takes a register that the call does not give one
// (Refused::starred, defaulted, bound).
[[noreturn]] void refuse_register_param(PyObject* self, PyObject* node, PyObject* written, const Refused& refused);
// An argument for a parameter that takes a register (named `param`, when
// known) that is no register of the kernel named whole.
[[noreturn]] void refuse_register_argument(PyObject* self, PyObject* node, PyObject* written, PyObject* arg,
                                           PyObject* param, bool tables);

// ------------------------------------------------------------------ evaluation (evaluate.cpp)
// self._kernel_eval(node, tables), straight to the evaluator when the kernel
// keeps its own; `key` is the node that stands for `node` in the code cache,
// `registers` the position of the register table among the tables (or -1).
// `written`: the call kv.<name>(...) as written, when `node` is its copy.
py::object evaluate(PyObject* self, PyObject* node, PyObject* tables, PyObject* key, Py_ssize_t registers = -1,
                    PyObject* written = nullptr);

}  // namespace kn
