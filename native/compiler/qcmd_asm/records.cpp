// The command record classes as one table: name, base, fields with their
// declared types and defaults, and the attributes set after construction.  A
// few generic bodies (constructor, text form, equality, post-construction)
// serve every row; the classes are ordinary dataclasses of the interpreter.
#include "qcmd.hpp"

namespace qa {

namespace {

// NONE marks a required field: it adds to the signature's required count and gets no default in
// the class namespace.
enum Default { NONE, EMPTY_STR, EQ_STR, INT0 };
struct FieldDef {
    const char* name;
    const char* annotation;
    Default def;
};
// Attributes created after the fields (not fields themselves).
enum Extra { X_FRAME_IDX, X_SLICE, X_RESET_HEAD, X_MOV_HEAD, X_CH_FLAG, X_INS_IDX };

// A record class's row (its name is ROW_NAMES[row]).
struct RowDef {
    // The base must be an earlier row, because install_records copies its FIELDS and takes its
    // class from refs().cls.
    int base;  // row of the base class, or -1
    std::vector<FieldDef> own;
    std::vector<Extra> extras;
};

// Indexed by Row, in the order of QA_RECORDS; the ROW_NAMES comments beside each entry follow it.
const RowDef ROWS[N_ROWS] = {
    // ZYVCommand
    {-1, {{"tag", "str", NONE}}, {}},
    // _ProbeCommand
    {-1, {{"tag", "str", NONE}}, {}},
    // QInsEnvelop
    {R_ZYVCommand, {{"envelop", "Union[np.ndarray, wf.Waveform]", NONE}}, {X_SLICE}},
    // QInsFrame
    {R_ZYVCommand, {{"freq", "float", NONE}}, {X_FRAME_IDX}},
    // QInsResetF
    {R_ZYVCommand, {{"type", "str", NONE}, {"frame", "str", EMPTY_STR}}, {X_FRAME_IDX, X_RESET_HEAD}},
    // QInsMov
    {R_ZYVCommand, {{"reg", "int", NONE}, {"value", "int", NONE}, {"type", "str", EQ_STR}}, {X_MOV_HEAD}},
    // QInsWaitTrig
    {R_ZYVCommand, {}, {}},
    // QInsIncPhase
    {R_ZYVCommand, {{"phase", "float", NONE}, {"frame", "str", NONE}}, {X_FRAME_IDX}},
    // QInsPlayZero
    {R_ZYVCommand, {{"width", "Union[float, QNumber]", NONE}}, {}},
    // QInsPlayWave
    {R_ZYVCommand,
     {{"frame", "str", NONE},
      {"envelop", "str", NONE},
      {"amp", "float", NONE},
      {"attach_freq", "float", NONE},
      {"attach_phase", "float", NONE}},
     {X_FRAME_IDX, X_SLICE}},
    // QInsWait
    {R_ZYVCommand, {}, {}},
    // QInsJump
    {R_ZYVCommand, {{"target", "str", NONE}}, {X_INS_IDX}},
    // QInsJumpWithReg
    {R_ZYVCommand, {{"reg", "int", NONE}, {"value", "int", NONE}, {"target", "str", NONE}},
     {X_INS_IDX}},
    // QInsJumpWithJudge
    {R_ZYVCommand, {{"value", "int", NONE}, {"mask", "int", NONE}, {"target", "str", NONE}},
     {X_INS_IDX}},
    // QInsEnd
    {R_ZYVCommand, {}, {}},
    // QInsCapture
    {R_ZYVCommand, {{"width", "float", NONE}, {"probe_delay", "float", INT0}}, {X_CH_FLAG}},
    // _QInsPTrigDelay
    {R_ProbeCommand, {{"delay", "Union[float, QNumber]", NONE}}, {X_CH_FLAG}},
    // _QInsPWaitTrig
    {R_ProbeCommand, {}, {}},
    // _QInsPJump
    {R_ProbeCommand, {{"target", "str", NONE}}, {X_INS_IDX}},
};

// What each row's command is, what its fields hold and in which unit, and the
// attributes the Assembler fills in: the class's docstring (after the field
// list) and its initialiser's.
const char* const ROW_DOCS[N_ROWS] = {
    /* ZYVCommand */
    "Base of the drive commands: bytes(cmd) is one 32-byte drive word.\n"
    "tag: the command's label (str, ten hexadecimal digits from generate_tag); frames, envelopes and\n"
    "    jump targets are named by it.",
    /* _ProbeCommand */
    "Base of the probe commands that the Assembler makes: bytes(cmd) is one 16-byte probe word.\n"
    "tag: the command's label (str).",
    /* QInsEnvelop */
    "Envelope definition: its samples go into the drive channel's envelope memory (102400 16-bit\n"
    "samples, 16 of them the header), not into a drive word.\n"
    "tag: the label that plays name it by (str).\n"
    "envelop: the samples, full scale -1 to 1, each multiplied by envelope_quant (16383) and truncated\n"
    "    toward zero into int16 (0.5 gives 8191, -0.5 gives -8191): a numpy array, or a\n"
    "    waveforms.Waveform sampled at OUTSrate (8e9 samples per second).\n"
    "Set by the Assembler: envelop_slice, its place in envelope memory in bytes after the header,\n"
    "    slice(start, start + length rounded up to 64, length); slice(0, None, 1) before.",
    /* QInsFrame */
    "Frame definition: a carrier of the drive channel.\n"
    "tag: the label that commands name the frame by (str).\n"
    "freq: the frequency, in hertz, 0 up to OUTSrate (8e9); packed as freq / OUTSrate * 2**32.\n"
    "Set by the Assembler: frame_idx, its position among the list's frame definitions (0 to 63).",
    /* QInsResetF */
    "Frame reset.\n"
    "tag: the command's label (str).\n"
    "type: what is reset, 'all', 'single' or 'phase' in any letter case (str).\n"
    "frame: the tag of the frame definition (str, default '').\n"
    "Set by the Assembler: frame_idx, that of the frame.",
    /* QInsMov */
    "Register move.\n"
    "tag: the command's label (str).\n"
    "reg: the register number, 0 to 255 (the builder gives variables 0 to 15).\n"
    "value: an int, 0 to 4294967295.\n"
    "type: '=' sets the register to value, '+' adds value to it (str, default '=').",
    /* QInsWaitTrig */
    "Wait for the trigger.\n"
    "tag: the command's label (str).",
    /* QInsIncPhase */
    "Phase step of a frame.\n"
    "tag: the command's label (str).\n"
    "phase: the step, in radians; packed as a fraction of a turn * 2**32.\n"
    "frame: the tag of the frame definition (str).\n"
    "Set by the Assembler: frame_idx, that of the frame.",
    /* QInsPlayZero */
    "Idle play: zero output for a time.\n"
    "tag: the command's label (str).\n"
    "width: the time, in seconds, at least 0 (a number, or a QNumber whose value is read when packed);\n"
    "    packed as round(width / step) steps of play_zero_step / OUTSrate seconds (4 ns), at most\n"
    "    4294967295 steps (about 17.18 s).",
    /* QInsPlayWave */
    "Play of an envelope on a frame.\n"
    "tag: the command's label (str).\n"
    "frame: the tag of the frame definition (str).\n"
    "envelop: the tag of the envelope definition (str).\n"
    "amp: the amplitude, a fraction of full scale; packed as amp * 32768 in 16 bits, so 0 <= amp < 2\n"
    "    (play_wave takes 0 to 1).\n"
    "attach_freq: a frequency added to the frame's, in hertz, 0 up to OUTSrate (8e9).\n"
    "attach_phase: a phase added to the frame's, in radians.\n"
    "Set by the Assembler: frame_idx and envelop_slice, those of the frame and the envelope.",
    /* QInsWait */
    "A step that does nothing (a word of zeros).\n"
    "tag: the command's label (str).",
    /* QInsJump */
    "Jump.\n"
    "tag: the command's label (str).\n"
    "target: the tag of the drive command jumped to (str).\n"
    "Set by the Assembler: ins_idx, the position of that command.",
    /* QInsJumpWithReg */
    "Jump taken when a register holds a value.\n"
    "tag: the command's label (str).\n"
    "reg: the register number, 0 to 255.\n"
    "value: an int, 0 to 4294967295.\n"
    "target: the tag of the drive command jumped to (str).\n"
    "Set by the Assembler: ins_idx, the position of that command.",
    /* QInsJumpWithJudge */
    "Jump taken when the readout judge bits selected by mask equal value.\n"
    "tag: the command's label (str).\n"
    "value: the judge bits wanted (int).\n"
    "mask: the judge bits compared (int); packed as mask << 16 | value in 32 bits.\n"
    "target: the tag of the drive command jumped to (str).\n"
    "Set by the Assembler: ins_idx, the position of that command.",
    /* QInsEnd */
    "End of the drive program.\n"
    "tag: the command's label (str).",
    /* QInsCapture */
    "Capture: the Assembler moves it to the probe program, where it is one or three 16-byte probe\n"
    "words, and leaves an idle play of its length in the drive program.\n"
    "tag: the command's label (str).\n"
    "width: the capture window, in seconds, 0 to max_capture_width (2.048e-6); counted in whole steps\n"
    "    of capture_step (16 ns), rounded to the nearest, ties to even (1e-6 is 62 steps, 992 ns).\n"
    "probe_delay: the delay of the acquisition side, in seconds, at most width (default 0; 0 or less\n"
    "    is no delay).",
    /* _QInsPTrigDelay */
    "Delay command of a probe program.\n"
    "tag: the command's label (str).\n"
    "delay: the delay, in seconds (a number, or a QNumber whose value is read when packed); packed in\n"
    "    16 ns steps, at most 65535.",
    /* _QInsPWaitTrig */
    "The probe channel's trigger wait.\n"
    "tag: the command's label (str).",
    /* _QInsPJump */
    "The probe channel's jump.\n"
    "tag: the command's label (str).\n"
    "target: the tag of the probe command jumped to (str).\n"
    "Set by the Assembler: ins_idx, the position of that command.",
};
// Kept as strings for the process, because a member row holds only the c_str() pointer.
std::string INIT_DOC[N_ROWS];

struct Field {
    // Interned once at install and used as the attribute name for setattr, getattr and the
    // signature.
    PyObject* name;  // interned
    // Points into ROWS, which lives for the process.
    const FieldDef* def;
};
// A row's fields are its base's first, then its own. install_records refuses more than eight,
// which the fixed arrays of eight in rec_init and rec_eq rely on.
std::vector<Field> FIELDS[N_ROWS];  // every field of the row, base fields first

// Makes a fresh object on each call. NONE gives None, but a required field is filled by the binder
// rather than from here.
py::object default_value(Default d) {
    switch (d) {
        case EMPTY_STR: return py::str("");
        case EQ_STR: return py::str("=");
        case INT0: return py_int(0);
        default: return py::none();
    }
}

// The default of a field as Python writes it, for the text signature.
const char* default_text(Default d) {
    switch (d) {
        case EMPTY_STR: return "''";
        case EQ_STR: return "'='";
        case INT0: return "0";
        default: return nullptr;
    }
}

// Per row: the initialiser's signature for the package's binder and the
// text signature (the field declarations in order, "frame=''" for one with a
// default, how many have no default), the qualified names of its own methods
// and the signature of __eq__.
std::vector<std::string> DECLS[N_ROWS];
// Pointers into the DECLS strings. DECLS is not changed after they are taken, so the pointers stay
// valid.
std::vector<const char*> NAMES[N_ROWS];
std::vector<PyObject*> INTERNED[N_ROWS];
std::string QUALNAME[N_ROWS][N_RM];
zyv::Signature SIGNATURE[N_ROWS];
const char* const EQ_NAMES[] = {"other"};
zyv::Signature EQ_SIGNATURE[N_ROWS];

// Binds the arguments into vals, one slot per field, null where none was given. Each field is then
// set through setattr in field order, so a subclass's __setattr__ runs.
py::object rec_init(int row, const Call& c) {
    const auto& F = FIELDS[row];
    const Py_ssize_t n = static_cast<Py_ssize_t>(F.size());
    PyObject* vals[8] = {};
    zyv::bind(c, SIGNATURE[row], vals);
    PyObject* self = c.self();
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (vals[i]) {
            zyv::setattr(self, F[static_cast<size_t>(i)].name, vals[i]);
        } else {
            py::object d = default_value(F[static_cast<size_t>(i)].def->def);
            zyv::setattr(self, F[static_cast<size_t>(i)].name, d.ptr());
        }
    }
    // Rows with derived attributes then build them. An exact class calls post_init_row directly; a
    // subclass calls __post_init__ by name so its override runs.
    if (!ROWS[row].extras.empty()) {
        if (Py_TYPE(self) == refs().cls[row])
            post_init_row(row, self);
        else
            zyv::call_method(self, ZYV_NAME("__post_init__"));
    }
    return py::none();
}

py::object rec_post_init(int row, const Call& c) {
    zyv::no_args(c, row_qualname(row, RM_post_init));
    return post_init_row(row, c.self());
}

// Pairs each Py_ReprEnter with Py_ReprLeave, even when a field's repr raises.
struct ReprGuard {
    PyObject* obj;
    ~ReprGuard() { Py_ReprLeave(obj); }
};

// "tag=", ", freq=", ... per row, made once (kept for the process's life).
std::vector<PyObject*> PREFIX[N_ROWS];

// A record already being shown further up the stack (one reachable from its own fields) shows as
// "...".
py::object rec_repr_body(int row, PyObject* self) {
    int rec = Py_ReprEnter(self);
    if (rec < 0) throw py::error_already_set();
    if (rec > 0) return py::str("...");
    ReprGuard guard{self};
    static PyObject* open = PyUnicode_InternFromString("(");
    static PyObject* close = PyUnicode_InternFromString(")");
    static PyObject* empty = PyUnicode_InternFromString("");
    const auto& F = FIELDS[row];
    const Py_ssize_t n = static_cast<Py_ssize_t>(F.size());
    // The parts are qualname, "(", then a prefix and a repr per field, then ")". For
    // QInsFrame(tag='a', freq=1.0), n = 2 gives seven parts joined into "QInsFrame(tag='a',
    // freq=1.0)".
    py::object parts = zyv::steal(PyTuple_New(2 * n + 3));
    auto set = [&](Py_ssize_t i, PyObject* v) { PyTuple_SET_ITEM(parts.ptr(), i, v); };
    // The type's __qualname__ is read at call time, so a subclass shows its own name.
    PyObject* tp = reinterpret_cast<PyObject*>(Py_TYPE(self));
    set(0, zyv::getattr(tp, ZYV_NAME("__qualname__")).release().ptr());
    Py_INCREF(open);
    set(1, open);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pre = PREFIX[row][static_cast<size_t>(i)];
        Py_INCREF(pre);
        set(2 + 2 * i, pre);
        py::object v = zyv::getattr(self, F[static_cast<size_t>(i)].name);
        set(3 + 2 * i, zyv::check(PyObject_Repr(v.ptr())));
    }
    Py_INCREF(close);
    set(2 * n + 2, close);
    return zyv::steal(PyUnicode_Join(empty, parts.ptr()));
}
py::object rec_repr(int row, const Call& c) {
    zyv::no_args(c, row_qualname(row, RM_repr));
    return rec_repr_body(row, c.self());
}

// A single positional argument is taken directly. Keywords or a wrong count go through the binder,
// which words the error.
py::object rec_eq(int row, const Call& c) {
    PyObject* other;
    if (c.nargs == c.self_slots(true) + 1 && !c.kwnames) {
        other = c.args[c.nargs - 1];
    } else {
        zyv::bind(c, EQ_SIGNATURE[row], &other);
    }
    PyObject* self = c.self();
    // Only identical types compare. A subclass instance against a base one gives NotImplemented,
    // leaving the choice to the interpreter.
    if (Py_TYPE(other) != Py_TYPE(self)) return zyv::borrow(Py_NotImplemented);
    const auto& F = FIELDS[row];
    // Our own classes read their fields straight from the instance (no
    // __getattribute__ of their own); a subclass's through getattr.
    bool plain = exact_row(self) >= 0;
    auto get = [plain](PyObject* o, PyObject* name) {
        return zyv::steal(plain ? PyObject_GenericGetAttr(o, name) : PyObject_GetAttr(o, name));
    };
    py::object a[8], b[8];
    // All fields of both objects are read before any comparison, so an attribute error surfaces
    // first.
    for (size_t i = 0; i < F.size(); ++i) a[i] = get(self, F[i].name);
    for (size_t i = 0; i < F.size(); ++i) b[i] = get(other, F[i].name);
    for (size_t i = 0; i < F.size(); ++i) {
        // Identical objects count as equal without calling __eq__, so a field holding a NaN
        // compares equal to itself.
        if (a[i].ptr() == b[i].ptr()) continue;
        int r = PyObject_RichCompareBool(a[i].ptr(), b[i].ptr(), Py_EQ);
        if (r < 0) throw py::error_already_set();
        if (!r) return zyv::borrow(Py_False);
    }
    return zyv::borrow(Py_True);
}

// The type slots of our own classes call the bodies directly (their dict
// keeps the methods for lookup and super(); a subclass that defines its own
// gets the interpreter's generic slot, which reaches these methods by name).
template <int ROW>
int init_slot(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
    zyv::Inside inside;
    try {
        Py_ssize_t npos = PyTuple_GET_SIZE(args);
        Py_ssize_t nkw = kwds ? PyDict_GET_SIZE(kwds) : 0;
        PyObject* argv[16];
        // Sixteen covers two times the eight-field cap. Beyond that the Python-level __init__ is
        // called so that it raises its own arguments error.
        if (npos + nkw > 16) {
            // More arguments than any record has: let the method body word the error.
            py::object m = zyv::getattr(self, ZYV_NAME("__init__"));
            py::object r = zyv::steal(PyObject_Call(m.ptr(), args, kwds));
            return 0;
        }
        // The instance goes apart from the arguments, as a method descriptor's does.
        for (Py_ssize_t i = 0; i < npos; ++i) argv[i] = PyTuple_GET_ITEM(args, i);
        // The keyword values are held: the dict may be the caller's own
        // (Cls(**d)), which an overridden __setattr__ can empty meanwhile.
        py::object kwnames, kwvalues;
        if (nkw) {
            kwnames = zyv::steal(PyTuple_New(nkw));
            kwvalues = zyv::steal(PyTuple_New(nkw));
            Py_ssize_t pos = 0, i = 0;
            PyObject *k, *v;
            while (i < nkw && PyDict_Next(kwds, &pos, &k, &v)) {
                PyTuple_SET_ITEM(kwnames.ptr(), i, Py_NewRef(k));
                PyTuple_SET_ITEM(kwvalues.ptr(), i, Py_NewRef(v));
                argv[npos + i] = v;
                ++i;
            }
        }
        // self is passed apart from argv, as a method descriptor call would receive it.
        rec_init(ROW, Call{argv, npos, nkw ? kwnames.ptr() : nullptr, self});
        return 0;
    } catch (...) {
        zyv::set_error_from_current_exception();
        return -1;
    }
}
// Answers only == and !=, returning NotImplemented for the orderings.
template <int ROW>
PyObject* richcompare_slot(PyObject* self, PyObject* other, int op) noexcept {
    zyv::Inside inside;
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    try {
        PyObject* argv[2] = {self, other};
        py::object r = rec_eq(ROW, Call{argv, 2, nullptr});
        // != inverts True and False but passes NotImplemented through unchanged.
        if (op == Py_NE && r.ptr() != Py_NotImplemented) return zyv::borrow(r.ptr() == Py_True ? Py_False : Py_True).release().ptr();
        return r.release().ptr();
    } catch (...) {
        zyv::set_error_from_current_exception();
        return nullptr;
    }
}
// One slot instantiation per row, selected by row, so each slot knows its row at compile time.
template <size_t... I>
void set_slots(PyTypeObject* tp, int row, std::index_sequence<I...>) {
    static constexpr initproc inits[] = {&init_slot<static_cast<int>(I)>...};
    static constexpr richcmpfunc cmps[] = {&richcompare_slot<static_cast<int>(I)>...};
    tp->tp_init = inits[row];
    tp->tp_richcompare = cmps[row];
}

// Builds a new dict on each call, so each instance gets its own table.
py::object head_table(std::initializer_list<std::pair<const char*, int>> items) {
    py::dict d;
    for (auto& [k, v] : items) d[py::str(k)] = py_int(v);
    return d;
}

}  // namespace

// The pointer is valid once install_records has filled QUALNAME for the row.
const char* row_qualname(int row, RowMethod m) { return QUALNAME[row][m].c_str(); }

// Sets the derived attributes in the order ROWS lists them. The indexes start at 0 and
// envelop_slice at slice(0, None, 1).
py::object post_init_row(int row, PyObject* self) {
    for (Extra x : ROWS[row].extras) {
        switch (x) {
            case X_FRAME_IDX: zyv::setattr(self, ZYV_NAME("frame_idx"), py_int(0).ptr()); break;
            case X_INS_IDX: zyv::setattr(self, ZYV_NAME("ins_idx"), py_int(0).ptr()); break;
            case X_SLICE: {
                py::object s = zyv::steal(PySlice_New(py_int(0).ptr(), Py_None, py_int(1).ptr()));
                zyv::setattr(self, ZYV_NAME("envelop_slice"), s.ptr());
                break;
            }
            case X_RESET_HEAD:
                zyv::setattr(self, ZYV_NAME("type2head"),
                             head_table({{"all", 81}, {"single", 65}, {"phase", 49}}).ptr());
                break;
            case X_MOV_HEAD: zyv::setattr(self, ZYV_NAME("type2head"), head_table({{"=", 56}, {"+", 72}}).ptr()); break;
            // The probe layouts of probe_words.cpp read the keys "all", "ad" and "da" from this
            // table.
            case X_CH_FLAG:
                zyv::setattr(self, ZYV_NAME("ch_flag"), head_table({{"all", 3}, {"ad", 2}, {"da", 1}}).ptr());
                break;
        }
    }
    return py::none();
}

// Makes an instance without running __init__. field_values are assigned to the row's fields by
// position; fewer values than fields leave the later fields unset.
py::object new_record(int row, std::initializer_list<PyObject*> field_values) {
    PyTypeObject* t = refs().cls[row];
    py::object obj = zyv::steal(t->tp_new(t, refs().empty_tuple, nullptr));
    size_t i = 0;
    for (PyObject* v : field_values) zyv::setattr(obj.ptr(), FIELDS[row][i++].name, v);
    if (!ROWS[row].extras.empty()) post_init_row(row, obj.ptr());
    return obj;
}

py::object copy_record(PyObject* obj) { return zyv::copy_state(obj); }

py::object shallow_copy(PyObject* obj) {
    // Exact record types are copied by zyv::copy_state; other objects go to zyv::shallow_copy.
    if (exact_row(obj) >= 0) return copy_record(obj);
    return zyv::shallow_copy(obj);
}

// Builds the classes in row order, so each base class exists before its subclasses. A row's class
// must be installed before a later row names it as base.
void install_records(py::module_& m) {
    const char* mod = PyModule_GetName(m.ptr());
    py::object dataclass = py::module_::import("dataclasses").attr("dataclass");
    for (int row = 0; row < N_ROWS; ++row) {
        const RowDef& def = ROWS[row];
        if (def.base >= 0) FIELDS[row] = FIELDS[def.base];
        for (const auto& f : def.own) FIELDS[row].push_back(Field{PyUnicode_InternFromString(f.name), &f});
        if (FIELDS[row].size() > 8) throw std::logic_error("a record has more than 8 fields");
        size_t required = 0;
        for (const auto& f : FIELDS[row]) {
            const char* dflt = default_text(f.def->def);
            // For QInsResetF the declarations are "tag", "type", "frame=''"; NAMES points into
            // these strings.
            DECLS[row].push_back(dflt ? std::string(f.def->name) + "=" + dflt : std::string(f.def->name));
            INTERNED[row].push_back(f.name);
            // Counts the fields with no default for the signature.
            required += f.def->def == NONE;
        }
        for (const std::string& d : DECLS[row]) NAMES[row].push_back(d.c_str());
        static const char* const method_names[N_RM] = {"__init__", "__repr__", "__eq__", "__post_init__",
                                                       "_pack_cmd"};
        for (int k = 0; k < N_RM; ++k) QUALNAME[row][k] = std::string(ROW_NAMES[row]) + "." + method_names[k];
        SIGNATURE[row] = zyv::Signature{QUALNAME[row][RM_init].c_str(), true, required, NAMES[row].data(),
                                        NAMES[row].size(), false, INTERNED[row].data()};
        EQ_SIGNATURE[row] = zyv::Signature{QUALNAME[row][RM_eq].c_str(), true, 1, EQ_NAMES, 1};
        // The first prefix has no comma, e.g. "tag=" then ", freq=".
        for (size_t i = 0; i < FIELDS[row].size(); ++i)
            PREFIX[row].push_back(
                PyUnicode_InternFromString((std::string(i ? ", " : "") + FIELDS[row][i].def->name + "=").c_str()));

        py::dict ns;
        py::dict ann;
        // Only the row's own fields go in the namespace. dataclass collects the base's fields from
        // the base class itself.
        for (const auto& f : def.own) {
            ann[py::str(f.name)] = py::str(f.annotation);
            if (f.def != NONE) ns[py::str(f.name)] = default_value(f.def);
        }
        ns["__annotations__"] = ann;
        std::string doc = std::string(ROW_NAMES[row]) + "(";
        for (size_t i = 0; i < FIELDS[row].size(); ++i) {
            const FieldDef* f = FIELDS[row][i].def;
            doc += std::string(i ? ", " : "") + f->name + ": " + f->annotation;
            if (f->def == EMPTY_STR) doc += " = ''";
            if (f->def == EQ_STR) doc += " = '='";
            if (f->def == INT0) doc += " = 0";
        }
        // The docstring opens with the full field list, e.g. "QInsMov(tag: str, reg: int, value:
        // int, type: str = '=')", then a blank line and the row's text.
        ns["__doc__"] = doc + ")\n\n" + ROW_DOCS[row];
        INIT_DOC[row] = std::string("Sets the fields from the arguments, by position or name (those not given to their "
                                    "default).\n\n") + ROW_DOCS[row];
        // The rows of the class: the generic methods, then those of its family.
        using zyv::Kind;
        std::vector<zyv::Member> rows = {
            {"__init__", Kind::descriptor, row_fn<rec_init>(row), SIGNATURE[row], INIT_DOC[row].c_str()},
            {"__repr__", Kind::descriptor, row_fn<rec_repr>(row), {},
             "The class name and every field as name=repr(value), in field order."},
            {"__eq__", Kind::descriptor, row_fn<rec_eq>(row), EQ_SIGNATURE[row],
             "Whether other is of exactly this class with equal fields (NotImplemented for another class)."},
        };
        if (!def.extras.empty())
            rows.push_back({"__post_init__", Kind::descriptor, row_fn<rec_post_init>(row), {},
                            "Sets the attributes derived after the fields (frame and instruction index, tables)."});
        // A probe row is _ProbeCommand or a class based directly on it. Every other row is given
        // the drive members.
        if (row == R_ProbeCommand || def.base == R_ProbeCommand)
            add_probe_members(row, rows);
        else
            add_drive_members(row, rows);

        py::tuple bases = def.base >= 0 ? py::tuple(py::make_tuple(py::handle(reinterpret_cast<PyObject*>(refs().cls[def.base]))))
                                        : py::tuple();
        py::object cls = zyv::install_class(ROW_NAMES[row], bases, rows, mod, ns);
        // dataclass() runs on the installed class, and the native slots are assigned only after it
        // has returned.
        cls = dataclass(cls);
        set_slots(reinterpret_cast<PyTypeObject*>(cls.ptr()), row, std::make_index_sequence<N_ROWS>{});
        // refs() keeps a strong reference for the interpreter's life. exact_row, is_instance and
        // later rows' bases read it.
        refs().cls[row] = reinterpret_cast<PyTypeObject*>(cls.inc_ref().ptr());
        m.attr(ROW_NAMES[row]) = cls;
    }
}

}  // namespace qa
