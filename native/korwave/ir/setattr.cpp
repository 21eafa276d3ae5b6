// IRBase.__setattr__: an instruction's attribute set as object's own setting
// sets it, with who wrote it kept: a run in progress on this thread, or the
// caller (zyv/written.hpp).
#include "ir.hpp"

#include <zyv/written.hpp>

namespace ir {
namespace {

py::object setattr_body(const Call& c) {
    if (c.nargs == 3 && !c.kwnames && !c.bound) {  // as the interpreter's slot calls it
        zyv::written::attribute_set(c.args[0], c.args[1], c.args[2]);
        return py::none();
    }
    auto [name, value] = zyv::bound(c, kSetattr);
    zyv::written::attribute_set(c.self(), name, value);
    return py::none();
}

}  // namespace

FastFn setattr_fn() { return zyv::entry<setattr_body>; }

}  // namespace ir
