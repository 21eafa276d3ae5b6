#include <zyv/pyclass.hpp>

PYBIND11_MODULE(assembler, m) {
    m.doc() = "placeholder";
}
