#include <zyv/pyclass.hpp>

PYBIND11_MODULE(kor_wave, m) {
    m.doc() = "placeholder";
}
