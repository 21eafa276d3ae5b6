#include <zyv/pyclass.hpp>

PYBIND11_MODULE(qcmd_asm, m) {
    m.doc() = "placeholder";
}
