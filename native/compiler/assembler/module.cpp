// Module set-up: the exception, the metaclass `Abi` and every instruction class,
// made row by row from the instruction table through the metaclass (so each
// registers itself in `Abi.abi_map` as a class statement would).
#include "asm.hpp"

namespace zasm {

// Returns the one `Refs` of the process, created on first call; every file reaches the module's
// shared objects through it, such as `abi`, the instruction classes, `syntax_error`, `struct_pack`
// and the symbol templates.
Refs& refs() {
    static Refs s;
    return s;
}

namespace {

// Given as `__module__` to the exception, `Abi`, `_AbiSignature` and every instruction class made
// below.
const char* const kModule = "zyvdriver.compiler.assembler";

// ------------------------------------------------------------------ members
const zyv::Member kAbi[] = {
    zyv::row::staticmethod("__new__", zyv::entry<abi_new>, kAbiNew,
                           "Makes an instruction class and registers it in abi_map under its lower-case mnemonic "
                           "(its class name when it sets none); a mnemonic taken twice raises RuntimeError."),
    zyv::row::classmethod("add_header", zyv::entry<abi_add_header>, kAddHeader,
                          "The header instructions, one a line, followed by the program text."),
    zyv::row::classmethod("compile", zyv::entry<abi_compile>, kCompile,
                          "The little-endian 64-bit words of the header instructions and of every instruction of "
                          "the program text; jump_symbol is filled anew."),
    zyv::row::classmethod("parse", zyv::entry<abi_parse>, kParse,
                          "The instruction object of one line of text; line_num is the line's number in messages."),
};

// The descriptor of Abi.__signature__.
const zyv::Member kAbiSignature[] = {
    zyv::row::method("__get__", zyv::entry<abi_signature_get>, kSignatureGet,
                     "The signature of a metaclass read from it; None read from one of its classes."),
};

// BaseAbi's own members; every instruction class adds its `_init` and `_raw`
// rows from the instruction table.
const zyv::Member kBaseAbi[] = {
    zyv::row::method("__init__", zyv::entry<base_init>, kBaseInit,
                     "The instruction of the operand texts args; the keyword line_num is the "
                     "line's number in messages."),
    zyv::row::method("_init", nullptr),  // from the table
    zyv::row::method("__iter__", zyv::entry<base_iter>, "The field values of raw, one by one."),
    zyv::row::method("__bytes__", zyv::entry<base_bytes>,
                     "The instruction's words, packed little-endian by bytes_fmt."),
    zyv::row::method("__len__", zyv::entry<base_len>, "The number of words (abi_count)."),
    zyv::row::method("get_reg_id", zyv::entry<get_reg_id>, kGetRegId,
                     "The number of the register named reg_tag (\"%A0\" ... \"%WA\")."),
    zyv::row::method("get_real_value", zyv::entry<get_real_value>, kGetRealValue,
                     "The integer of value_tag: decimal, 0b, 0x or 0o, or an event list."),
    zyv::row::method("get_cache_addr", zyv::entry<get_cache_addr>, kGetCacheAddr,
                     "The cache address of addr_tag (\"&\" and an integer)."),
    zyv::row::method("get_abi_addr", zyv::entry<get_abi_addr>, kGetAbiAddr,
                     "The word address of a jump target: \"$k\" (instruction k) or a "
                     "\".label\"."),
    zyv::row::method("get_event_id", zyv::entry<get_event_id>, kGetEventId,
                     "The event mask of event_syx, event names joined by \"|\"."),
    zyv::row::property("raw", zyv::entry<raw_get>, nullptr, "The field values of all words, computed anew."),
    zyv::row::method("_raw", nullptr),  // from the table
};

// Module-level functions; the init function installs them last, after the classes exist and
// `prepare_fast_path` has run.
const zyv::Member kFunctions[] = {
    zyv::row::function("_object_compile", zyv::entry<compile_objects>, kObjectCompile,
                       "Compiles the program text one object per line."),
    zyv::row::function("_fast_compile", zyv::entry<compile_fast>, kFastCompile,
                       "The one-pass compiler alone; None where it does not apply."),
};

// ------------------------------------------------------------------ symbols
py::dict symbol_dict(std::span<const Symbol> table) {
    // Makes a fresh dict from a symbol table; it is stored once as a template, and `base_init`
    // copies it into each instance.
    py::dict d;
    // Each name maps to its value, so a name listed twice keeps the later value.
    for (const Symbol& s : table) d[py::str(s.name)] = s.value;
    return d;
}

// The members of one class row: BaseAbi's own, or its `_init` and `_raw`.
std::vector<zyv::Member> class_members(const ClassRow& row, bool base) {
    // BaseAbi gets every row of `kBaseAbi` in order. Its placeholder rows with no function
    // (`_init`, `_raw`) are swapped for the members built from its table row. Any other class gets
    // only the parts its row declares. A row with neither part, such as `CommentFlag`, gets no
    // members and inherits BaseAbi's.
    std::vector<zyv::Member> out;
    auto table_row = [&](const char* name) {
        // Only the two placeholder names reach this lambda; any name other than `_init` is taken
        // as `_raw`.
        return std::string_view(name) == "_init" ? init_member(row) : raw_member(row);
    };
    if (base) {
        for (const zyv::Member& m : kBaseAbi) out.push_back(m.fn ? m : table_row(m.name));
        return out;
    }
    if (row.init) out.push_back(init_member(row));
    if (row.raw) out.push_back(raw_member(row));
    return out;
}

// The docstring of a class of the table, from its row.
std::string class_doc(int r) {
    // `rows` is indexed by `r` before the special rows are checked, so `r` must be a valid row
    // index.
    const auto& rows = class_rows();
    const ClassRow& row = rows[static_cast<size_t>(r)];
    // These three rows are answered before `init_of`. `CommentFlag` has no `_init` of its own, and
    // `init_of` would return BaseAbi's empty one.
    if (r == ROW_BASE)
        return "An instruction: the operand texts of one line and its words (abi_count words, each packed by "
               "bytes_fmt); every mnemonic is a subclass.";
    if (r == ROW_COMMENT) return "A comment or empty line: no words.";
    if (r == ROW_SECTION) return "A label line: its name marks the word address of the next instruction.";
    const InitDef& init = init_of(r);
    const std::string mn = row.mnemonic;
    // Refused rows, and rows that inherit a refused `_init` (FmaAbi inherits FmsAbi's), get a doc
    // with no word count.
    if (init.mode == InitDef::Refuse) return "The `" + mn + "` instruction, which the assembler does not build.";
    std::string doc = "The `" + mn;
    // The parameter names have the `^` and `>attr` marks already stripped. For MovAbi ("target^",
    // "src") this gives "The `mov target, src".
    for (size_t i = 0; i < init.params.size(); ++i) doc += std::string(i ? ", " : " ") + init.params[i];
    // The word count is found through `inherited` from each row's `abi_count`. MovAbi sets no
    // count of its own and shows NopAbi's 1, giving "... instruction: 1 word.".
    const int words = inherited(r, [](const ClassRow& c) { return c.abi_count; });
    return doc + "` instruction: " + std::to_string(words) + (words == 1 ? " word." : " words.");
}

// Rows are created in table order. A row's base always has a smaller index, because `Table::add`
// can only name rows that already exist. So `refs().classes[row.base]` already holds the base when
// a subclass is made.
void make_classes(py::module_& m) {
    const auto& rows = class_rows();
    for (size_t r = 0; r < rows.size(); ++r) {
        const ClassRow& row = rows[r];
        py::dict ns;
        ns["__doc__"] = class_doc(static_cast<int>(r));
        if (r == ROW_BASE) {
            py::dict ann;
            // Only BaseAbi declares the annotation `mnemonic: str`.
            ann["mnemonic"] = py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type));
            ns["__annotations__"] = ann;
        }
        // Each attribute is written only when the row sets it: a null string or a negative number
        // means unset. Unset attributes are inherited, so SubAbi carries only `op_id` 9 and
        // `op_code` 85 and reads everything else from AddAbi.
        if (row.mnemonic) ns["mnemonic"] = row.mnemonic;
        if (row.abi_count >= 0) ns["abi_count"] = row.abi_count;
        if (row.bytes_fmt) ns["bytes_fmt"] = row.bytes_fmt;
        if (row.op_id >= 0) ns["op_id"] = row.op_id;
        if (row.op_code >= 0) ns["op_code"] = row.op_code;
        if (row.loop_reg >= 0) ns["loop_reg"] = row.loop_reg;
        if (row.enable_judg >= 0) ns["enable_judg"] = row.enable_judg;
        // BaseAbi has base -1 and gets an empty bases tuple.
        py::tuple bases = row.base < 0 ? py::tuple() : py::make_tuple(py::handle(refs().classes[static_cast<size_t>(row.base)]));
        // The class is made by calling the `Abi` metaclass, so `Abi.__new__` runs and registers it
        // in `abi_map`, as a class statement would. For this reason `refs().abi` must be set
        // before `make_classes` runs.
        py::object cls = zyv::install_class(py::handle(refs().abi), row.name, bases, class_members(row, r == ROW_BASE),
                                            kModule, ns);
        m.attr(row.name) = cls;
        // The strong reference is kept for the life of the process. Its position in `classes`
        // equals the row index, which the bases lookup above depends on.
        refs().classes.push_back(cls.release().ptr());
    }
}

}  // namespace
}  // namespace zasm

PYBIND11_MODULE(assembler, m) {
    zyv::Inside inside;  // an import runs inside the package too (zyv/parked.hpp)
    using namespace zasm;
    // Used as `__name__` of the globals of the generator in objects.cpp, so that function reports
    // this module.
    refs().module_name = PyModule_GetNameObject(m.ptr());
    m.doc() =
        "The sequencer assembler: sequencer assembly text to little-endian 64-bit instruction words.\n\n"
        "Abi.compile(text) returns the words of the three header instructions and of every line;\n"
        "every mnemonic is a class (registered in Abi.abi_map) that can be subclassed.\n\n"
        "Guide: docs/instruction-set.md";

    py::module_ structmod = py::module_::import("struct");
    // `base_bytes` falls back to `struct.pack` when its own packing does not apply. It turns
    // `struct.error` into `AsmSyntaxError` and lets other errors through.
    refs().struct_pack = py::object(structmod.attr("pack")).release().ptr();
    refs().struct_error = py::object(structmod.attr("error")).release().ptr();

    py::dict error_ns;
    error_ns["__doc__"] = "An error in the assembly text; the message names the line, its instruction and the operand.";
    // `AsmSyntaxError` derives from the built-in `SyntaxError`, so callers catching `SyntaxError`
    // also catch it.
    py::object syntax_error =
        zyv::make_class("AsmSyntaxError", py::make_tuple(py::handle(PyExc_SyntaxError)), error_ns, kModule);
    m.attr("AsmSyntaxError") = syntax_error;
    // Stored before any class is made; the resolvers and `base_init` raise it through `refs()`.
    refs().syntax_error = syntax_error.release().ptr();

    py::dict ns;
    ns["__doc__"] = "The metaclass of the instruction classes: registers each under its mnemonic and compiles "
                    "programs.\n\nGuide: docs/instruction-set.md";
    // Filled as each instruction class is created through the metaclass.
    ns["abi_map"] = py::dict();
    ns["comment_tag"] = "#";
    ns["section_tag"] = ".";
    // Refilled by `compile`. `get_abi_addr` reads it from the instance's class, which reaches this
    // value through its metaclass unless the class sets its own.
    ns["jump_symbol"] = py::dict();
    py::list header;
    header.append("caps 1 %PCD");
    header.append("caps 2 %PDL");
    header.append("caps 4 %PAL");
    // `get_abi_addr` counts these lines to turn "$k" into a key: with three lines, "$5" looks up
    // "$8".
    ns["header_instructions"] = header;
    // `Abi` derives from `type`, so it is a metaclass, and its classmethods act on the instruction
    // classes.
    py::object abi = zyv::install_class("Abi", py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyType_Type))),
                                        kAbi, kModule, ns);
    // The descriptor class is instantiated with `()`. Its instance is set as `Abi.__signature__`,
    // so the signature depends on whether it is read from a metaclass or from an instruction
    // class.
    py::object signature_desc = zyv::install_class("_AbiSignature", py::make_tuple(), kAbiSignature, kModule)();
    zyv::setattr(abi.ptr(), ZYV_NAME("__signature__"), signature_desc.ptr());
    m.attr("Abi") = abi;
    refs().abi = abi.release().ptr();

    // The templates are built before any instance can exist; `base_init` copies them into each
    // instance's `reg_symbol` and `event_symbol`.
    refs().reg_template = symbol_dict(kRegisters).release().ptr();
    refs().event_template = symbol_dict(kEvents).release().ptr();

    // The order matters: `snapshot_classes` and `prepare_fast_path` run only after every
    // instruction class exists, and the functions are installed last.
    make_classes(m);
    snapshot_classes();
    prepare_fast_path();
    zyv::install_functions(m, kFunctions);
}
