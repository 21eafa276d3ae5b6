// The instruction table: one row per class, in creation (= registration)
// order.  A row is the whole declaration of its instruction: class name, base,
// mnemonic, class attributes, the operands its `_init` stores, and the
// operands, fields and word layout of its `_raw`.  The generic functions of
// encoders.cpp and fastpath.cpp read these rows; nothing is hand-written per
// class.
#include "asm.hpp"

namespace zasm {
namespace {

// A term that reads operand `i` of `_raw`, by its position in the row's `word` operand list, not
// by its place in `_init`.
Term op(int i) { Term t; t.src = static_cast<int8_t>(i); return t; }
// A field that is the constant `k` alone.
Field K(int64_t k) { Field f; f.k = k; return f; }
Field F(Term t) { Field f; f.terms = {t}; return f; }
// A field combining the constant `k` with terms; `F(terms)` uses constant 0.
Field F(int64_t k, std::vector<Term> terms) { Field f; f.k = k; f.terms = std::move(terms); return f; }
Field F(std::vector<Term> terms) { return F(0, std::move(terms)); }

// Each kind selects one resolver method by name in `resolver_pyname`.
constexpr Kind R = Kind::Reg, V = Kind::Value, C = Kind::Cache, E = Kind::Event, A = Kind::Addr;

// One row under construction; every call fills one part of it.
struct Row {
    // Refers into `Table::rows`, so it stays valid only because that vector never reallocates
    // while rows are built.
    ClassRow& r;
    // The `_init` parameters, in order: "name" stores the text under its own
    // name, "name^" stores text.upper(), "name>attr" stores it as `attr`.
    Row& init(std::vector<const char*> params, InitDef::Mode mode = InitDef::Store) {
        InitDef d;
        d.mode = mode;
        for (const char* p : params) {
            std::string_view v(p);
            bool up = !v.empty() && v.back() == '^';
            if (up) v.remove_suffix(1);
            size_t arrow = v.find('>');
            d.names.emplace_back(v.substr(0, arrow));
            d.attr_names.emplace_back(arrow == std::string_view::npos ? v : v.substr(arrow + 1));
            d.upper.push_back(up);
        }
        r.init = std::move(d);
        return *this;
    }
    // Same parameters as `init`, but in `Refuse` mode, so the class is not built.
    Row& refuse(std::vector<const char*> params) { return init(std::move(params), InitDef::Refuse); }
    Row& section() { return init({}, InitDef::Section); }
    // Writes through `r.init`, so it must follow `init` in the chain; `order` has the same
    // requirement.
    Row& fixed(std::vector<std::pair<const char*, const char*>> texts) { r.init->fixed = std::move(texts); return *this; }
    Row& order(std::vector<int> o) { r.init->order = std::move(o); return *this; }
    // The `_raw`: operands in resolution order (attribute, kind) and the fields of every word.
    Row& word(std::vector<Operand> ops, std::vector<Field> fields) {
        RawDef d;
        d.ops = std::move(ops);
        d.fields = std::move(fields);
        r.raw = std::move(d);
        return *this;
    }
    // Five fields in the layout of BaseAbi's "iBBBB": the immediate first and the opcode last.
    Row& fixed_word(int64_t imm, int64_t opcode) { return word({}, {K(imm), K(0), K(0), K(0), K(opcode)}); }
    // The multi-word forms: the base's word followed by zero words.
    Row& extend(int words) {
        RawDef d;
        d.extend = true;
        r.raw = std::move(d);
        // JrAbi with `extend(3)` is JalAbi's one word followed by two zero words, 3 words in all.
        return count(words);
    }
    Row& count(int n) { r.abi_count = n; return *this; }
    Row& fmt(const char* f) { r.bytes_fmt = f; return *this; }
    Row& id(int v) { r.op_id = v; return *this; }
    Row& code(int v) { r.op_code = v; return *this; }
    Row& loop(int v) { r.loop_reg = v; return *this; }
    Row& judg(int v) { r.enable_judg = v; return *this; }
    int index;
    // Lets `const int nop = b.add(...)...` keep the row index, which is used later as a base.
    operator int() const { return index; }
};

struct Table {
    static constexpr size_t kMaxRows = 128;  // the one-pass compiler keeps a state per row in 128 entries
    std::vector<ClassRow> rows;
    Row add(const char* name, int base, const char* mnemonic) {
        ClassRow r;
        r.name = name;
        r.base = base;
        r.mnemonic = mnemonic;
        // rows are filled in place: no reallocation while building
        if (rows.empty()) rows.reserve(kMaxRows);
        // A 129th row throws instead of reallocating.
        if (rows.size() == kMaxRows) throw std::logic_error("more than 128 instruction classes");
        rows.push_back(std::move(r));
        return Row{rows.back(), static_cast<int>(rows.size()) - 1};
    }
};

std::vector<ClassRow> build_rows() {
    const Term op_id = op(SRC_OP_ID), op_code = op(SRC_OP_CODE), loop_reg = op(SRC_LOOP_REG);
    Table b;
    // BaseAbi has an empty `_init` and `_raw`, 0 words and format "iBBBB"; every row that sets no
    // format inherits it.
    b.add("BaseAbi", -1, "none").init({}).word({}, {}).count(0).fmt("iBBBB");
    b.add("CommentFlag", ROW_BASE, nullptr);
    b.add("SectionFlag", ROW_BASE, nullptr).section();
    // Most rows derive from NopAbi and inherit its count of 1 word.
    const int nop = b.add("NopAbi", ROW_BASE, "nop").fixed_word(0, 0).count(1);

    b.add("StopAbi", nop, "stop").fixed_word(0, 255);
    b.add("MovAbi", nop, "mov").init({"target^", "src^"})
        .word({{"target", R}, {"src", R}}, {K(0), F(op(0)), K(0), F(op(1).sh(4)), K(2)});
    b.add("MoviAbi", nop, "movi").init({"target^", "src"})
        .word({{"target", R}, {"src", V}}, {F(op(1)), F(op(0)), K(0), K(0), K(1)});
    b.add("DbgAbi", nop, "dbg").init({"target^"}).word({{"target", R}}, {K(0), K(0), K(0), F(op(0).sh(4)), K(3)});
    // cache-memory words
    b.add("SwiAbi", nop, "swi").init({"value", "offset"})
        .word({{"offset", C}, {"value", V}}, {F(op(1)), F(op(0)), K(0), K(0), K(4)});
    b.add("SwAbi", nop, "sw").init({"target", "offset"})
        .word({{"target", R}, {"offset", C}}, {K(0), F(op(1)), K(0), F(op(0).sh(4)), K(5)});
    b.add("LwAbi", nop, "lw").init({"target", "offset"})
        .word({{"target", R}, {"offset", C}}, {F(op(1)), F(op(0)), K(0), K(0), K(6)});

    // register and immediate ALU forms, pairwise: the first pair carries the
    // words, the others derive from it with their own op_id and op_code
    struct Alu { const char *reg, *reg_mn; int reg_id; const char *imm, *imm_mn; int imm_id; int code; };
    const Alu alu[] = {
        {"AddAbi", "add", 9, "AddiAbi", "addi", 8, 170},   {"SubAbi", "sub", 9, "SubiAbi", "subi", 8, 85},
        {"MulAbi", "mul", 11, "MuliAbi", "muli", 10, 0},   {"SllAbi", "sll", 13, "SlliAbi", "slli", 12, 170},
        {"SrlAbi", "srl", 13, "SrliAbi", "srli", 12, 85},  {"AndAbi", "and", 16, "AndiAbi", "andi", 15, 170},
        {"OrAbi", "or", 16, "OriAbi", "ori", 15, 85},      {"XorAbi", "xor", 16, "XoriAbi", "xori", 15, 165},
        {"EqAbi", "eq", 18, "EqiAbi", "eqi", 17, 0},       {"SltuAbi", "sltu", 20, "SltiuAbi", "sltiu", 19, 0},
    };
    // The op code and op id are fields that read class attributes, not constants. So SubAbi, which
    // only sets `op_id` 9 and `op_code` 85, reuses this `_init` and `_raw`.
    const int add = b.add(alu[0].reg, nop, alu[0].reg_mn).id(alu[0].reg_id).code(alu[0].code)
        .init({"target", "src_a", "src_b"})
        .word({{"src_a", R}, {"src_b", R}, {"target", R}},
              {K(0), F(op(2)), F(op_code), F({op(0).sh(4), op(1)}), F(op_id)});
    const int addi = b.add(alu[0].imm, nop, alu[0].imm_mn).id(alu[0].imm_id).code(alu[0].code)
        .init({"target", "src", "value"})
        .word({{"src", R}, {"target", R}, {"value", V}}, {F(op(2)), F(op(1)), F(op_code), F(op(0).sh(4)), F(op_id)});
    // The first pair is skipped, because it was added above with the words.
    for (const Alu& a : std::span(alu).subspan(1)) {
        // NotAbi is added just before AndAbi, so it takes that place in creation and registration
        // order.
        if (std::string_view(a.reg_mn) == "and")
            b.add("NotAbi", nop, "not").init({"target", "src"})
                .word({{"target", R}, {"src", R}}, {K(0), F(op(0)), K(170), F(op(1)), K(14)});
        b.add(a.reg, add, a.reg_mn).id(a.reg_id).code(a.code);
        b.add(a.imm, addi, a.imm_mn).id(a.imm_id).code(a.code);
    }

    // jump, branch, compare and loop words
    const int jal = b.add("JalAbi", nop, "jal").init({"reg"})
        .word({{"reg", R}}, {K(0), F(op(0)), K(0), K(0), K(33)});
    // Format "IHBB" has four letters, so the word has four fields.
    const int jali = b.add("JaliAbi", nop, "jali").init({"addr"}).fmt("IHBB")
        .word({{"addr", A}}, {K(0), F(op(0)), K(0), K(32)});
    b.add("JrAbi", jal, "jr").extend(3);
    b.add("JAbi", jali, "j").extend(3);
    // The `_init` parameters `reg_a`, `reg_b` and `reg_c` are stored as `a`, `b` and `c`, the
    // names `_raw` resolves.
    const int blt = b.add("BltAbi", nop, "blt").id(36).init({"reg_a>a", "reg_b>b", "reg_c>c"})
        .word({{"a", R}, {"b", R}, {"c", R}}, {K(0), F(op(2)), K(0), F({op(0).sh(4), op(1)}), F(op_id)});
    const int blti = b.add("BltiAbi", nop, "blti").id(34).fmt("IHBB").init({"reg_a", "imm", "addr"})
        .word({{"reg_a", R}, {"imm", V}, {"addr", A}}, {F(op(1)), F(op(2)), F(op(0).sh(4)), F(op_id)});
    // BeqAbi differs from BltAbi only in `op_id`; it inherits BltAbi's `_init` and `_raw`.
    b.add("BeqAbi", blt, "beq").id(37);
    b.add("BeqiAbi", blti, "beqi").id(43);
    b.add("BnqiAbi", blti, "bnqi").id(35);
    const int jeq = b.add("JeqAbi", nop, "jeq").init({"reg", "addr_reg"})
        .word({{"reg", R}, {"addr_reg", R}}, {K(0), F(op(1)), K(0), F(op(0).sh(4)), K(38)});
    b.add("JeqiAbi", nop, "jeqi").fmt("IHBB").init({"value", "addr"})
        .word({{"value", V}, {"addr", A}}, {F(op(0)), F(op(1)), K(0), K(39)});
    b.add("JjAbi", jeq, "jj").extend(3);
    b.add("JjiAbi", jali, "jji").extend(3);
    b.add("CseAbi", nop, "cse").refuse({"reg"});
    b.add("CseiAbi", nop, "csei").fmt("IHBB").init({"value", "addr"})
        .word({{"value", V}, {"addr", A}}, {F(op(1)), F(op(0)), K(0), K(40)});
    b.add("JswAbi", nop, "jsw").init({"reg"})
        .word({{"reg", R}}, {K(0), F(op(0).sh(4)), K(0), F(op(0).sh(4)), K(42)});
    // wait words
    b.add("WtgAbi", nop, "wtg").init({}).fixed_word(0, 48);
    b.add("WitAbi", nop, "wit").init({}).fixed_word(1, 49);
    b.add("WitiAbi", nop, "witi").init({"num"}).word({{"num", V}}, {F(op(0)), K(0), K(0), K(0), K(49)});
    b.add("WntAbi", nop, "wnt").init({}).fixed_word(0, 50);
    // The loop register is a class attribute: LopiAbi's word reads it through `loop_reg`, so each
    // variant below only sets its own value, from 1 to 3.
    const int lop = b.add("LopAbi", nop, "lop").loop(0).init({"threshold", "addr"})
        .word({{"threshold", R}, {"addr", R}}, {K(0), F(op(1)), K(0), F(op(0)), K(52)});
    const int lopi = b.add("LopiAbi", nop, "lopi").loop(0).fmt("IHBB").init({"value", "addr"})
        .word({{"addr", A}, {"value", V}}, {F(op(1)), F(op(0)), F(loop_reg.sh(4)), K(51)});
    const char* loops[][4] = {{"LopdAbi", "lopd", "LopidAbi", "lopid"}, {"LoptAbi", "lopt", "LopitAbi", "lopit"},
                              {"LopqAbi", "lopq", "LopiqAbi", "lopiq"}};
    for (int k = 0; k < 3; ++k) {
        b.add(loops[k][0], lop, loops[k][1]).loop(k + 1);
        b.add(loops[k][2], lopi, loops[k][3]).loop(k + 1);
    }
    // register-transfer and event words
    b.add("JmovAbi", nop, "jmov").init({"target"}).word({{"target", R}}, {K(0), F(op(0)), K(0), K(0), K(53)});
    b.add("ElwAbi", nop, "elw").init({"target"}).word({{"target", R}}, {K(0), F(op(0)), K(0), K(0), K(59)});
    b.add("EclrAbi", nop, "eclr").init({"mask"}).word({{"mask", E}}, {F(op(0)), K(0), K(0), K(0), K(58)});
    b.add("NlwAbi", nop, "nlw").init({"target"}).word({{"target", R}}, {K(0), F(op(0)), K(0), K(0), K(54)});
    b.add("NswAbi", nop, "nsw").init({"src"}).word({{"src", R}}, {K(0), K(0), K(0), F(op(0).sh(4)), K(55)});
    b.add("WjrAbi", nop, "wjr").fixed_word(0, 57);
    // capture and readout words
    b.add("CapSetAbi", nop, "caps").count(1).fmt("iHBB").judg(0).init({"mode", "reg"})
        .word({{"mode", V}, {"reg", R}}, {K(0), F(op(0)), F(op(1)), K(128)});
    // `judg` is 0 here and 1 in CapjAbi and CapijAbi, which inherit everything else.
    const int cap = b.add("CapAbi", nop, "cap").count(1).judg(0).init({"chnl", "mode"})
        .word({{"chnl", V}, {"mode", V}}, {K(0), K(0), K(0), F(op(0)), F(0x90, {op(1).and_pre(0xF)})});
    const std::vector<Operand> capi_ops = {{"chnl", V}, {"delay", V}, {"cap_len", V}, {"ply_len", V}, {"mode", V}};
    const int capi = b.add("CapiAbi", nop, "capi").fmt("HHHBB").judg(0)
        .init({"chnl", "delay", "cap_len", "ply_len", "mode"})
        .word(capi_ops, {F(op(3)), F(op(2)), F(op(1)), F(op(0)), F(0xB0, {op(4).and_pre(0xF)})});
    // Seven fields, one per letter of "BBBBBHB".
    b.add("Capi16Abi", nop, "capi16").fmt("BBBBBHB").judg(0).init({"chnl", "delay", "cap_len", "ply_len", "mode"})
        .word(capi_ops, {F(op(3).and_pre(0xFF)),
                         F({op(3).and_pre(0x3FF).sh(-8).and_post(3), op(2).and_pre(0x3F).sh(2)}),
                         F({op(2).and_pre(0x3FF).sh(-6).and_post(0xF), op(1).and_pre(0xF).sh(4)}),
                         F(op(1).and_pre(0x3FF).sh(-4).and_post(0x3F)), K(0), F(op(0).and_pre(0xFFFF)),
                         F(0xB0, {op(4).and_pre(0xF)})});
    b.add("CapjAbi", cap, "capj").judg(1);
    b.add("CapijAbi", capi, "capij").judg(1);
    // The `threshold` value is split in two: its high 32 bits go in the first word and its low 32
    // bits in the second.
    b.add("PthAbi", nop, "pth").count(2).fmt("IHBB").init({"chnl", "threshold"})
        .word({{"chnl", V}, {"threshold", V}},
              {F(op(1).and_pre(0xFFFFFFFF00000000ull).sh(-32)), K(0), F(op(0)), K(0x83),
               F(op(1).and_pre(0xFFFFFFFFull)), K(0), K(0), K(0xC0)});
    b.add("ProtAbi", nop, "prot").count(2).fmt("iHBB").init({"chnl", "rot_i", "rot_q"})
        .word({{"chnl", V}, {"rot_i", V}, {"rot_q", V}},
              {F(op(1)), K(0), F(op(0)), K(0x84), F(op(2)), K(0), K(0), K(0xC0)});
    // frame and play words
    const int fms = b.add("FmsAbi", nop, "fms").id(65).refuse({"dds_id"});
    // Two words of "IHBB", so 8 fields; the operands are resolved in the order freq, phase,
    // dds_id.
    const int fmsi = b.add("FmsiAbi", nop, "fmsi").id(64).count(2).fmt("IHBB").init({"dds_id", "freq", "phase"})
        .order({1, 2, 0})
        .word({{"freq", V}, {"phase", V}, {"dds_id", V}},
              {F(op(0)), F(op(2).and_pre(0xFFFF0000u).sh(-16)), K(0), F(op_id),
               F(op(1)), F(op(2).and_pre(0xFFFF)), K(0), K(192)});
    b.add("FmaAbi", fms, "fma").id(67);
    b.add("FmaiAbi", fmsi, "fmai").id(66);
    b.add("PlyAbi", nop, "ply").refuse({});
    // Seven operands and two words of "IBBBB", so 10 fields.
    const int plyi = b.add("PlyiAbi", nop, "plyi").id(69).count(2).fmt("IBBBB")
        .init({"frame", "addr", "length", "amp", "bias", "freq", "phase"})
        .word({{"frame", V}, {"addr", V}, {"length", V}, {"amp", V}, {"bias", V}, {"freq", V}, {"phase", V}},
              {F(op(5)), F(op(1).and_pre(0xFF)), F(op(1).sh(-8)), F(op(0)), F(op_id),
               F({op(2).sh(16), op(6)}), F(op(4)), F(op(3).and_pre(0xFF)), F(op(3).sh(-8)), K(192)});
    b.add("PlyicAbi", plyi, "plyic").id(70);
    // `is_load` is not a parameter; it gets the text "0" through `fixed`. Eight operands is the
    // most a `_raw` may have.
    const int ddr = b.add("PlyiDDRAbi", nop, "plyiddr").id(74).count(2).fmt("IHBB")
        .init({"addr", "last_page", "times", "delay", "mode", "fifo", "has_load"}).fixed({{"is_load", "0"}})
        .word({{"addr", V}, {"last_page", V}, {"times", V}, {"delay", V},
               {"has_load", V}, {"is_load", V}, {"mode", V}, {"fifo", V}},
              {F(op(0)),
               F({op(4).sh(15).and_post(0x8000), op(5).sh(14).and_post(0x4000),
                  op(6).sh(2).and_post(0xC), op(7).and_pre(3)}),
               F(op(2).and_pre(0xFF00).sh(-8)), F(op_id),
               F(op(3)), F(op(1)), F(op(2).and_pre(0xFF)), K(240)});
    // Has its own four-parameter `_init` and fixed texts for the other operands. It has no `_raw`
    // of its own, so its words come from PlyiDDRAbi's.
    b.add("LodiDDRAbi", ddr, "lodiddr").id(74).count(2).fmt("IHBB").init({"addr", "last_page", "times", "fifo"})
        .fixed({{"delay", "0"}, {"mode", "0b0"}, {"is_load", "0b1"}, {"has_load", "0"}});
    b.add("FrstAbi", nop, "frst").fixed_word(0, 72);
    // Format "IBBBB" packs the immediate as the unsigned "I" instead of BaseAbi's signed "i".
    b.add("DrstAbi", nop, "drst").fmt("IBBBB").fixed_word(4294967295LL, 73);
    return std::move(b.rows);
}

}  // namespace

const std::vector<ClassRow>& class_rows() {
    // Built once, on the first call; the checks below throw `logic_error` if a row has more than 8
    // parameters or operands.
    static const std::vector<ClassRow> rows = [] {
        std::vector<ClassRow> v = build_rows();
        for (ClassRow& r : v) {
            if (r.init) {  // the generic _init binds into an array of 8
                InitDef& d = *r.init;
                if (d.names.size() > 8) throw std::logic_error(std::string(r.name) + "._init has more than 8 parameters");
                d.qualname = std::string(r.name) + "._init";
                // These pointers point into `d.names`, so the names must not change after this
                // point; the rows are const from here on.
                for (const std::string& n : d.names) d.params.push_back(n.c_str());
                const size_t n = d.params.size();
                // The signature is built from the qualified name and the parameter array stored in
                // the row itself.
                d.signature = zyv::Signature{d.qualname.c_str(), true, n, d.params.data(), n, true, nullptr, true};
            }
            if (r.raw) {  // the generic _raw resolves into an array of 8
                if (r.raw->ops.size() > 8) throw std::logic_error(std::string(r.name) + "._raw has more than 8 operands");
                r.raw->qualname = std::string(r.name) + "._raw";
            }
        }
        return v;
    }();
    return rows;
}

// Walks the base chain to the nearest row with an `_init`. The walk always ends, because BaseAbi
// has one. For FmaAbi it returns FmsAbi's refused `_init`.
const InitDef& init_of(int row) {
    const auto& rows = class_rows();
    while (!rows[static_cast<size_t>(row)].init) row = rows[static_cast<size_t>(row)].base;
    return *rows[static_cast<size_t>(row)].init;
}
// Returns the nearest row with a `_raw`. SubAbi gives AddAbi, JrAbi gives itself (`extend` sets a
// `_raw`), and CommentFlag gives BaseAbi.
int raw_owner(int row) {
    const auto& rows = class_rows();
    while (!rows[static_cast<size_t>(row)].raw) row = rows[static_cast<size_t>(row)].base;
    return row;
}

// The name of BaseAbi's resolver method for each operand kind.
PyObject* resolver_pyname(Kind k) {
    switch (k) {
        case Kind::Reg: return ZYV_NAME("get_reg_id");
        case Kind::Value: return ZYV_NAME("get_real_value");
        case Kind::Cache: return ZYV_NAME("get_cache_addr");
        case Kind::Event: return ZYV_NAME("get_event_id");
        case Kind::Addr: return ZYV_NAME("get_abi_addr");
    }
    // Reached only for a value outside the five kinds.
    return nullptr;
}

}  // namespace zasm
