// The instruction-queue builder: user code programs one drive channel through
// frames, envelopes, signals, commands and if/else and loop blocks, and compiles
// it into the Q-command list of the Q-command assembler (zyvdriver.compiler.qcmd_asm,
// whose exported names this module takes over).
#include "kw.hpp"

namespace py = pybind11;

namespace {

// `from <package>.qcmd_asm import *`
void star_import(py::module_ m, const std::string& module_name) {
    py::module_ src = py::module_::import(module_name.c_str());
    py::object names;
    if (py::hasattr(src, "__all__")) {
        names = src.attr("__all__");
    } else {
        py::list pub;
        for (auto item : src.attr("__dict__").cast<py::dict>()) {
            if (!py::str(item.first).cast<std::string>().starts_with("_")) pub.append(item.first);
        }
        names = pub;
    }
    for (py::handle n : names) m.attr(n) = src.attr(n);
}

py::object make(py::module_ m, const char* name, py::handle base, py::dict ns) {
    py::handle meta(reinterpret_cast<PyObject*>(Py_TYPE(base.ptr())));
    py::object cls = zyv::make_class(meta, name, py::make_tuple(base), ns, kw::kModule);
    m.attr(name) = cls;
    return cls;
}

}  // namespace

PYBIND11_MODULE(kor_wave, m) {
    m.doc() =
        "The instruction-queue builder: channels, frames, envelopes, signals, if/else and loop blocks, "
        "compiled into Q-command lists.";
    kw::set_globals(PyModule_GetDict(m.ptr()));

    m.attr("copy") = py::module_::import("copy");
    py::module_ typing = py::module_::import("typing");
    for (const char* n : {"Union", "List", "Dict"}) m.attr(n) = typing.attr(n);
    m.attr("IntEnum") = py::module_::import("enum").attr("IntEnum");
    m.attr("namedtuple") = py::module_::import("collections").attr("namedtuple");
    m.attr("np") = py::module_::import("numpy");

    zyv::import_optional(m, "waveforms", "wf", "HAS_WAVEFORM");

    std::string name = py::str(m.attr("__name__"));
    std::string package = name.substr(0, name.rfind('.') == std::string::npos ? 0 : name.rfind('.'));
    star_import(m, package.empty() ? "qcmd_asm" : package + ".qcmd_asm");

    kw::Classes& c = kw::classes();
    py::object command = m.attr("ZYVCommand");
    py::object tags = m.attr("GenTagMixin");
    c.Placeholder = make(m, "QInsPlaceholder", command, py::dict()).release().ptr();
    for (py::handle n : py::module_::import((package.empty() ? "qcmd_asm" : package + ".qcmd_asm").c_str()).attr("__all__")) {
        py::object obj = m.attr(n);
        if (PyType_Check(obj.ptr()) && PyObject_IsSubclass(obj.ptr(), command.ptr()) == 1 &&
            py::hasattr(obj, "__dataclass_fields__"))
            kw::register_record_class(obj.ptr());
    }
    kw::register_record_class(c.Placeholder);
    c.Wave = make(m, "Wave", tags, kw::wave_ns()).release().ptr();
    c.Frame = make(m, "Frame", c.Wave, kw::frame_ns()).release().ptr();
    c.Envelope = make(m, "Envelope", c.Wave, kw::envelope_ns()).release().ptr();
    c.Signal = make(m, "Signal", c.Wave, kw::signal_ns()).release().ptr();
    c.InstructionQ = make(m, "InstructionQ", tags, kw::queue_ns()).release().ptr();
    c.InsChannel = make(m, "InsChannel", c.InstructionQ, kw::channel_ns()).release().ptr();
    c.InsIF = make(m, "InsIF", c.InsChannel, kw::if_ns()).release().ptr();
    c.InsElse = make(m, "InsElse", c.InsChannel, kw::else_ns()).release().ptr();
    c.InsLoop = make(m, "InsLoop", c.InsChannel, kw::loop_ns()).release().ptr();
}
