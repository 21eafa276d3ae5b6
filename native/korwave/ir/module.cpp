#include <zyv/pyclass.hpp>

PYBIND11_MODULE(_ir, m) {
    m.doc() = "placeholder";
}
