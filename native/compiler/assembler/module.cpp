// Module set-up: the exception, the metaclass `Abi` and every instruction class,
// made row by row from the instruction table through the metaclass (so each
// registers itself in `Abi.abi_map` as a class statement would).
#include "asm.hpp"

namespace zasm {

Refs& refs() {
    static Refs s;
    return s;
}

namespace {

py::dict register_table() {
    py::dict d;
    for (int i = 0; i < 8; ++i) d[py::str("%A" + std::to_string(i))] = i;
    const char* names[] = {"%S0", "%PCD", "%PDL", "%PAL", "%WS", "%WL", "%WP", "%WA"};
    for (int i = 0; i < 8; ++i) d[py::str(names[i])] = 8 + i;
    return d;
}

py::dict event_table() {
    py::dict d;
    for (int i = 0; i < 16; ++i) d[py::str("!E" + std::to_string(i))] = 1 << i;
    d["!DRED"] = 1;
    d["!PLED"] = 2;
    d["!EVTG"] = 4;
    return d;
}

void make_classes(py::module_& m) {
    const char* mod = PyModule_GetName(m.ptr());
    const auto& rows = class_rows();
    refs().raw_owner.assign(raw_defs().size(), nullptr);
    for (size_t r = 0; r < rows.size(); ++r) {
        const ClassRow& row = rows[r];
        py::dict ns;
        if (r == ROW_BASE) {
            py::dict ann;
            ann["mnemonic"] = py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type));
            ns["__annotations__"] = ann;
        }
        if (row.mnemonic) ns["mnemonic"] = row.mnemonic;
        if (row.abi_count >= 0) ns["abi_count"] = row.abi_count;
        if (row.bytes_fmt) ns["bytes_fmt"] = row.bytes_fmt;
        if (row.op_id >= 0) ns["op_id"] = row.op_id;
        if (row.op_code >= 0) ns["op_code"] = row.op_code;
        if (row.loop_reg >= 0) ns["loop_reg"] = row.loop_reg;
        if (row.enable_judg >= 0) ns["enable_judg"] = row.enable_judg;
        if (r == ROW_BASE) {
            add_base_methods(ns);
        } else {
            if (row.init >= 0) ns["_init"] = make_init_function(row.init);
            if (row.raw >= 0) ns["_raw"] = make_raw_function(row.raw);
        }
        py::tuple bases = row.base < 0 ? py::tuple() : py::make_tuple(py::handle(refs().classes[static_cast<size_t>(row.base)]));
        py::object cls = zyv::make_class(py::handle(refs().abi), row.name, bases, ns, mod);
        m.attr(row.name) = cls;
        if (row.raw >= 0) refs().raw_owner[static_cast<size_t>(row.raw)] = cls.ptr();
        refs().classes.push_back(cls.release().ptr());
    }
}

}  // namespace
}  // namespace zasm

PYBIND11_MODULE(assembler, m) {
    using namespace zasm;
    refs().module = m.ptr();
    refs().module_name = PyModule_GetNameObject(m.ptr());
    m.doc() =
        "The sequencer assembler: sequencer assembly text to little-endian 64-bit instruction words.\n\n"
        "Abi.compile(text) returns the words of the three header instructions and of every line;\n"
        "every mnemonic is a class (registered in Abi.abi_map) that can be subclassed.";
    const char* mod = PyModule_GetName(m.ptr());

    py::module_ structmod = py::module_::import("struct");
    refs().struct_pack = py::object(structmod.attr("pack")).release().ptr();
    refs().struct_error = py::object(structmod.attr("error")).release().ptr();

    py::object syntax_error =
        zyv::make_class("AsmSyntaxError", py::make_tuple(py::handle(PyExc_SyntaxError)), py::dict(), mod);
    m.attr("AsmSyntaxError") = syntax_error;
    refs().syntax_error = syntax_error.release().ptr();

    py::dict ns;
    ns["abi_map"] = py::dict();
    ns["comment_tag"] = "#";
    ns["section_tag"] = ".";
    ns["jump_symbol"] = py::dict();
    py::list header;
    header.append("caps 1 %PCD");
    header.append("caps 2 %PDL");
    header.append("caps 4 %PAL");
    ns["header_instructions"] = header;
    add_abi_methods(ns);
    py::object abi = zyv::make_class("Abi", py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyType_Type))),
                                     ns, mod);
    m.attr("Abi") = abi;
    refs().abi = abi.release().ptr();

    refs().reg_template = register_table().release().ptr();
    refs().event_template = event_table().release().ptr();

    make_classes(m);
    snapshot_classes();
    prepare_fast_path();
    m.attr("_object_compile") = private_function("_object_compile");
    m.attr("_fast_compile") = private_function("_fast_compile");
}
