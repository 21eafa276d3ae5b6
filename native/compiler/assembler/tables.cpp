// The instruction table: one row per class (name, base, mnemonic, class
// attributes, own `_init` and `_raw`), the operand lists of every `_init` and
// the field recipes of every `_raw`.  The generic functions of objects.cpp and
// fastpath.cpp read these rows; nothing here is hand-written per class.
#include "asm.hpp"

namespace zasm {
namespace {

enum InitId : int {
    I_BASE, I_SECTION, I_WTG, I_WIT, I_WNT, I_WITI, I_MOV, I_MOVI, I_DBG, I_JMOV, I_NLW, I_NSW, I_ECLR, I_ELW,
    I_CAPS, I_JAL, I_JALI, I_BLT, I_BLTI, I_JEQ, I_JEQI, I_CSE, I_CSEI, I_JSW, I_LOP, I_LOPI, I_FMS, I_PLY,
    I_FMSI, I_PLYI, I_PLYIDDR, I_LODIDDR, I_CAP, I_CAPI, I_CAPI16, I_PTH, I_PROT, I_SWI, I_SW, I_LW, I_ADD,
    I_ADDI, I_NOT,
};
enum RawId : int {
    R_BASE, R_NOP, R_STOP, R_FRST, R_DRST, R_WTG, R_WIT, R_WNT, R_WJR, R_WITI, R_MOV, R_MOVI, R_DBG, R_JMOV,
    R_NLW, R_NSW, R_ECLR, R_ELW, R_CAPS, R_JAL, R_JALI, R_JR, R_J, R_JJ, R_JJI, R_BLT, R_BLTI, R_JEQ, R_JEQI,
    R_CSEI, R_JSW, R_LOP, R_LOPI, R_FMSI, R_PLYI, R_PLYIDDR, R_CAP, R_CAPI, R_CAPI16, R_PTH, R_PROT, R_SWI,
    R_SW, R_LW, R_ADD, R_ADDI, R_NOT,
};

InitDef store(const char* owner, std::vector<const char*> params, std::vector<bool> upper = {}) {
    InitDef s;
    s.owner = owner;
    s.params = params;
    s.attrs = params;
    upper.resize(params.size(), false);
    s.upper = upper;
    return s;
}
InitDef refuse(const char* owner, std::vector<const char*> params) {
    InitDef s = store(owner, params);
    s.mode = InitDef::Refuse;
    return s;
}

Term op(int i) { Term t; t.src = static_cast<int8_t>(i); return t; }
Field K(int64_t k) { Field f; f.k = k; return f; }
Field F(Term t) { Field f; f.terms = {t}; return f; }
Field F(int64_t k, std::vector<Term> terms) { Field f; f.k = k; f.terms = std::move(terms); return f; }
Field F(std::vector<Term> terms) { return F(0, std::move(terms)); }

RawDef word(const char* owner, std::vector<Operand> ops, std::vector<Field> fields) {
    RawDef r;
    r.owner = owner;
    r.ops = std::move(ops);
    r.fields = std::move(fields);
    return r;
}
RawDef fixed_word(const char* owner, int64_t imm, int64_t opcode) {
    return word(owner, {}, {K(imm), K(0), K(0), K(0), K(opcode)});
}
RawDef extend(const char* owner) {
    RawDef r;
    r.owner = owner;
    r.extend = true;
    return r;
}

constexpr Kind R = Kind::Reg, V = Kind::Value, C = Kind::Cache, E = Kind::Event, A = Kind::Addr;

std::vector<InitDef> build_inits() {
    std::vector<InitDef> v(I_NOT + 1);
    v[I_BASE] = store("BaseAbi", {});
    v[I_SECTION] = store("SectionFlag", {});
    v[I_SECTION].mode = InitDef::Section;
    v[I_WTG] = store("WtgAbi", {});
    v[I_WIT] = store("WitAbi", {});
    v[I_WNT] = store("WntAbi", {});
    v[I_WITI] = store("WitiAbi", {"num"});
    v[I_MOV] = store("MovAbi", {"target", "src"}, {true, true});
    v[I_MOVI] = store("MoviAbi", {"target", "src"}, {true, false});
    v[I_DBG] = store("DbgAbi", {"target"}, {true});
    v[I_JMOV] = store("JmovAbi", {"target"});
    v[I_NLW] = store("NlwAbi", {"target"});
    v[I_NSW] = store("NswAbi", {"src"});
    v[I_ECLR] = store("EclrAbi", {"mask"});
    v[I_ELW] = store("ElwAbi", {"target"});
    v[I_CAPS] = store("CapSetAbi", {"mode", "reg"});
    v[I_JAL] = store("JalAbi", {"reg"});
    v[I_JALI] = store("JaliAbi", {"addr"});
    v[I_BLT] = store("BltAbi", {"reg_a", "reg_b", "reg_c"});
    v[I_BLT].attrs = {"a", "b", "c"};
    v[I_BLTI] = store("BltiAbi", {"reg_a", "imm", "addr"});
    v[I_JEQ] = store("JeqAbi", {"reg", "addr_reg"});
    v[I_JEQI] = store("JeqiAbi", {"value", "addr"});
    v[I_CSE] = refuse("CseAbi", {"reg"});
    v[I_CSEI] = store("CseiAbi", {"value", "addr"});
    v[I_JSW] = store("JswAbi", {"reg"});
    v[I_LOP] = store("LopAbi", {"threshold", "addr"});
    v[I_LOPI] = store("LopiAbi", {"value", "addr"});
    v[I_FMS] = refuse("FmsAbi", {"dds_id"});
    v[I_PLY] = refuse("PlyAbi", {});
    v[I_FMSI] = store("FmsiAbi", {"dds_id", "freq", "phase"});
    v[I_FMSI].order = {1, 2, 0};
    v[I_PLYI] = store("PlyiAbi", {"frame", "addr", "length", "amp", "bias", "freq", "phase"});
    v[I_PLYIDDR] = store("PlyiDDRAbi", {"addr", "last_page", "times", "delay", "mode", "fifo", "has_load"});
    v[I_PLYIDDR].fixed = {{"is_load", "0"}};
    v[I_LODIDDR] = store("LodiDDRAbi", {"addr", "last_page", "times", "fifo"});
    v[I_LODIDDR].fixed = {{"delay", "0"}, {"mode", "0b0"}, {"is_load", "0b1"}, {"has_load", "0"}};
    v[I_CAP] = store("CapAbi", {"chnl", "mode"});
    v[I_CAPI] = store("CapiAbi", {"chnl", "delay", "cap_len", "ply_len", "mode"});
    v[I_CAPI16] = store("Capi16Abi", {"chnl", "delay", "cap_len", "ply_len", "mode"});
    v[I_PTH] = store("PthAbi", {"chnl", "threshold"});
    v[I_PROT] = store("ProtAbi", {"chnl", "rot_i", "rot_q"});
    v[I_SWI] = store("SwiAbi", {"value", "offset"});
    v[I_SW] = store("SwAbi", {"target", "offset"});
    v[I_LW] = store("LwAbi", {"target", "offset"});
    v[I_ADD] = store("AddAbi", {"target", "src_a", "src_b"});
    v[I_ADDI] = store("AddiAbi", {"target", "src", "value"});
    v[I_NOT] = store("NotAbi", {"target", "src"});
    return v;
}

std::vector<RawDef> build_raws() {
    const Term op_id = op(SRC_OP_ID), op_code = op(SRC_OP_CODE), loop_reg = op(SRC_LOOP_REG);
    std::vector<RawDef> v(R_NOT + 1);
    v[R_BASE] = word("BaseAbi", {}, {});
    v[R_NOP] = fixed_word("NopAbi", 0, 0);
    v[R_STOP] = fixed_word("StopAbi", 0, 255);
    v[R_FRST] = fixed_word("FrstAbi", 0, 72);
    v[R_DRST] = fixed_word("DrstAbi", 4294967295LL, 73);
    v[R_WTG] = fixed_word("WtgAbi", 0, 48);
    v[R_WIT] = fixed_word("WitAbi", 1, 49);
    v[R_WNT] = fixed_word("WntAbi", 0, 50);
    v[R_WJR] = fixed_word("WjrAbi", 0, 57);
    // fixed, wait, register-transfer and event words
    v[R_WITI] = word("WitiAbi", {{"num", V}}, {F(op(0)), K(0), K(0), K(0), K(49)});
    v[R_MOV] = word("MovAbi", {{"target", R}, {"src", R}}, {K(0), F(op(0)), K(0), F(op(1).sh(4)), K(2)});
    v[R_MOVI] = word("MoviAbi", {{"target", R}, {"src", V}}, {F(op(1)), F(op(0)), K(0), K(0), K(1)});
    v[R_DBG] = word("DbgAbi", {{"target", R}}, {K(0), K(0), K(0), F(op(0).sh(4)), K(3)});
    v[R_JMOV] = word("JmovAbi", {{"target", R}}, {K(0), F(op(0)), K(0), K(0), K(53)});
    v[R_NLW] = word("NlwAbi", {{"target", R}}, {K(0), F(op(0)), K(0), K(0), K(54)});
    v[R_NSW] = word("NswAbi", {{"src", R}}, {K(0), K(0), K(0), F(op(0).sh(4)), K(55)});
    v[R_ECLR] = word("EclrAbi", {{"mask", E}}, {F(op(0)), K(0), K(0), K(0), K(58)});
    v[R_ELW] = word("ElwAbi", {{"target", R}}, {K(0), F(op(0)), K(0), K(0), K(59)});
    v[R_CAPS] = word("CapSetAbi", {{"mode", V}, {"reg", R}}, {K(0), F(op(0)), F(op(1)), K(128)});
    // jump, branch, compare and loop words
    v[R_JAL] = word("JalAbi", {{"reg", R}}, {K(0), F(op(0)), K(0), K(0), K(33)});
    v[R_JALI] = word("JaliAbi", {{"addr", A}}, {K(0), F(op(0)), K(0), K(32)});
    v[R_JR] = extend("JrAbi");
    v[R_J] = extend("JAbi");
    v[R_JJ] = extend("JjAbi");
    v[R_JJI] = extend("JjiAbi");
    v[R_BLT] = word("BltAbi", {{"a", R}, {"b", R}, {"c", R}},
                    {K(0), F(op(2)), K(0), F({op(0).sh(4), op(1)}), F(op_id)});
    v[R_BLTI] = word("BltiAbi", {{"reg_a", R}, {"imm", V}, {"addr", A}},
                     {F(op(1)), F(op(2)), F(op(0).sh(4)), F(op_id)});
    v[R_JEQ] = word("JeqAbi", {{"reg", R}, {"addr_reg", R}}, {K(0), F(op(1)), K(0), F(op(0).sh(4)), K(38)});
    v[R_JEQI] = word("JeqiAbi", {{"value", V}, {"addr", A}}, {F(op(0)), F(op(1)), K(0), K(39)});
    v[R_CSEI] = word("CseiAbi", {{"value", V}, {"addr", A}}, {F(op(1)), F(op(0)), K(0), K(40)});
    v[R_JSW] = word("JswAbi", {{"reg", R}}, {K(0), F(op(0).sh(4)), K(0), F(op(0).sh(4)), K(42)});
    v[R_LOP] = word("LopAbi", {{"threshold", R}, {"addr", R}}, {K(0), F(op(1)), K(0), F(op(0)), K(52)});
    v[R_LOPI] = word("LopiAbi", {{"addr", A}, {"value", V}}, {F(op(1)), F(op(0)), F(loop_reg.sh(4)), K(51)});
    // frame and play words
    v[R_FMSI] = word("FmsiAbi", {{"freq", V}, {"phase", V}, {"dds_id", V}},
                     {F(op(0)), F(op(2).and_pre(0xFFFF0000u).sh(-16)), K(0), F(op_id),
                      F(op(1)), F(op(2).and_pre(0xFFFF)), K(0), K(192)});
    v[R_PLYI] = word("PlyiAbi",
                     {{"frame", V}, {"addr", V}, {"length", V}, {"amp", V}, {"bias", V}, {"freq", V}, {"phase", V}},
                     {F(op(5)), F(op(1).and_pre(0xFF)), F(op(1).sh(-8)), F(op(0)), F(op_id),
                      F({op(2).sh(16), op(6)}), F(op(4)), F(op(3).and_pre(0xFF)), F(op(3).sh(-8)), K(192)});
    v[R_PLYIDDR] = word("PlyiDDRAbi",
                        {{"addr", V}, {"last_page", V}, {"times", V}, {"delay", V},
                         {"has_load", V}, {"is_load", V}, {"mode", V}, {"fifo", V}},
                        {F(op(0)),
                         F({op(4).sh(15).and_post(0x8000), op(5).sh(14).and_post(0x4000),
                            op(6).sh(2).and_post(0xC), op(7).and_pre(3)}),
                         F(op(2).and_pre(0xFF00).sh(-8)), F(op_id),
                         F(op(3)), F(op(1)), F(op(2).and_pre(0xFF)), K(240)});
    // capture and readout words
    std::vector<Operand> capi_ops = {{"chnl", V}, {"delay", V}, {"cap_len", V}, {"ply_len", V}, {"mode", V}};
    v[R_CAP] = word("CapAbi", {{"chnl", V}, {"mode", V}},
                    {K(0), K(0), K(0), F(op(0)), F(0x90, {op(1).and_pre(0xF)})});
    v[R_CAPI] = word("CapiAbi", capi_ops, {F(op(3)), F(op(2)), F(op(1)), F(op(0)), F(0xB0, {op(4).and_pre(0xF)})});
    v[R_CAPI16] = word("Capi16Abi", capi_ops,
                       {F(op(3).and_pre(0xFF)),
                        F({op(3).and_pre(0x3FF).sh(-8).and_post(3), op(2).and_pre(0x3F).sh(2)}),
                        F({op(2).and_pre(0x3FF).sh(-6).and_post(0xF), op(1).and_pre(0xF).sh(4)}),
                        F(op(1).and_pre(0x3FF).sh(-4).and_post(0x3F)), K(0), F(op(0).and_pre(0xFFFF)),
                        F(0xB0, {op(4).and_pre(0xF)})});
    v[R_PTH] = word("PthAbi", {{"chnl", V}, {"threshold", V}},
                    {F(op(1).and_pre(0xFFFFFFFF00000000ull).sh(-32)), K(0), F(op(0)), K(0x83),
                     F(op(1).and_pre(0xFFFFFFFFull)), K(0), K(0), K(0xC0)});
    v[R_PROT] = word("ProtAbi", {{"chnl", V}, {"rot_i", V}, {"rot_q", V}},
                     {F(op(1)), K(0), F(op(0)), K(0x84), F(op(2)), K(0), K(0), K(0xC0)});
    // cache-memory and arithmetic words
    v[R_SWI] = word("SwiAbi", {{"offset", C}, {"value", V}}, {F(op(1)), F(op(0)), K(0), K(0), K(4)});
    v[R_SW] = word("SwAbi", {{"target", R}, {"offset", C}}, {K(0), F(op(1)), K(0), F(op(0).sh(4)), K(5)});
    v[R_LW] = word("LwAbi", {{"target", R}, {"offset", C}}, {F(op(1)), F(op(0)), K(0), K(0), K(6)});
    v[R_ADD] = word("AddAbi", {{"src_a", R}, {"src_b", R}, {"target", R}},
                    {K(0), F(op(2)), F(op_code), F({op(0).sh(4), op(1)}), F(op_id)});
    v[R_ADDI] = word("AddiAbi", {{"src", R}, {"target", R}, {"value", V}},
                     {F(op(2)), F(op(1)), F(op_code), F(op(0).sh(4)), F(op_id)});
    v[R_NOT] = word("NotAbi", {{"target", R}, {"src", R}}, {K(0), F(op(0)), K(170), F(op(1)), K(14)});
    return v;
}

struct RowBuilder {
    std::vector<ClassRow> rows;
    int add(const char* name, int base, const char* mnemonic, int init = -1, int raw = -1) {
        ClassRow r;
        r.name = name;
        r.base = base;
        r.mnemonic = mnemonic;
        r.init = init;
        r.raw = raw;
        rows.push_back(r);
        return static_cast<int>(rows.size()) - 1;
    }
    ClassRow& last() { return rows.back(); }
};

std::vector<ClassRow> build_rows() {
    RowBuilder b;
    b.add("BaseAbi", -1, "none", I_BASE, R_BASE);
    b.last().abi_count = 0;
    b.last().bytes_fmt = "iBBBB";
    b.add("CommentFlag", ROW_BASE, nullptr);
    b.add("SectionFlag", ROW_BASE, nullptr, I_SECTION);
    const int nop = b.add("NopAbi", ROW_BASE, "nop", -1, R_NOP);
    b.last().abi_count = 1;

    b.add("StopAbi", nop, "stop", -1, R_STOP);
    b.add("MovAbi", nop, "mov", I_MOV, R_MOV);
    b.add("MoviAbi", nop, "movi", I_MOVI, R_MOVI);
    b.add("DbgAbi", nop, "dbg", I_DBG, R_DBG);
    b.add("SwiAbi", nop, "swi", I_SWI, R_SWI);
    b.add("SwAbi", nop, "sw", I_SW, R_SW);
    b.add("LwAbi", nop, "lw", I_LW, R_LW);

    // register and immediate ALU forms, pairwise: (name, mnemonic, op_id, op_code)
    struct Alu { const char *reg, *reg_mn; int reg_id; const char *imm, *imm_mn; int imm_id; int code; };
    const Alu alu[] = {
        {"AddAbi", "add", 9, "AddiAbi", "addi", 8, 170},   {"SubAbi", "sub", 9, "SubiAbi", "subi", 8, 85},
        {"MulAbi", "mul", 11, "MuliAbi", "muli", 10, 0},   {"SllAbi", "sll", 13, "SlliAbi", "slli", 12, 170},
        {"SrlAbi", "srl", 13, "SrliAbi", "srli", 12, 85},  {"AndAbi", "and", 16, "AndiAbi", "andi", 15, 170},
        {"OrAbi", "or", 16, "OriAbi", "ori", 15, 85},      {"XorAbi", "xor", 16, "XoriAbi", "xori", 15, 165},
        {"EqAbi", "eq", 18, "EqiAbi", "eqi", 17, 0},       {"SltuAbi", "sltu", 20, "SltiuAbi", "sltiu", 19, 0},
    };
    int add_row = -1, addi_row = -1;
    for (const Alu& a : alu) {
        if (add_row < 0) {
            add_row = b.add(a.reg, nop, a.reg_mn, I_ADD, R_ADD);
            b.last().op_id = a.reg_id, b.last().op_code = a.code;
            addi_row = b.add(a.imm, nop, a.imm_mn, I_ADDI, R_ADDI);
            b.last().op_id = a.imm_id, b.last().op_code = a.code;
            continue;
        }
        if (std::string_view(a.reg_mn) == "and") b.add("NotAbi", nop, "not", I_NOT, R_NOT);
        b.add(a.reg, add_row, a.reg_mn);
        b.last().op_id = a.reg_id, b.last().op_code = a.code;
        b.add(a.imm, addi_row, a.imm_mn);
        b.last().op_id = a.imm_id, b.last().op_code = a.code;
    }

    const int jal = b.add("JalAbi", nop, "jal", I_JAL, R_JAL);
    const int jali = b.add("JaliAbi", nop, "jali", I_JALI, R_JALI);
    b.last().bytes_fmt = "IHBB";
    b.add("JrAbi", jal, "jr", -1, R_JR);
    b.last().abi_count = 3;
    b.add("JAbi", jali, "j", -1, R_J);
    b.last().abi_count = 3;
    const int blt = b.add("BltAbi", nop, "blt", I_BLT, R_BLT);
    b.last().op_id = 36;
    const int blti = b.add("BltiAbi", nop, "blti", I_BLTI, R_BLTI);
    b.last().op_id = 34, b.last().bytes_fmt = "IHBB";
    b.add("BeqAbi", blt, "beq");
    b.last().op_id = 37;
    b.add("BeqiAbi", blti, "beqi");
    b.last().op_id = 43;
    b.add("BnqiAbi", blti, "bnqi");
    b.last().op_id = 35;
    const int jeq = b.add("JeqAbi", nop, "jeq", I_JEQ, R_JEQ);
    b.add("JeqiAbi", nop, "jeqi", I_JEQI, R_JEQI);
    b.last().bytes_fmt = "IHBB";
    b.add("JjAbi", jeq, "jj", -1, R_JJ);
    b.last().abi_count = 3;
    b.add("JjiAbi", jali, "jji", -1, R_JJI);
    b.last().abi_count = 3;
    b.add("CseAbi", nop, "cse", I_CSE);
    b.add("CseiAbi", nop, "csei", I_CSEI, R_CSEI);
    b.last().bytes_fmt = "IHBB";
    b.add("JswAbi", nop, "jsw", I_JSW, R_JSW);
    b.add("WtgAbi", nop, "wtg", I_WTG, R_WTG);
    b.add("WitAbi", nop, "wit", I_WIT, R_WIT);
    b.add("WitiAbi", nop, "witi", I_WITI, R_WITI);
    b.add("WntAbi", nop, "wnt", I_WNT, R_WNT);
    const int lop = b.add("LopAbi", nop, "lop", I_LOP, R_LOP);
    b.last().loop_reg = 0;
    const int lopi = b.add("LopiAbi", nop, "lopi", I_LOPI, R_LOPI);
    b.last().loop_reg = 0, b.last().bytes_fmt = "IHBB";
    const char* loops[][3] = {{"LopdAbi", "lopd", "LopidAbi"}, {"LoptAbi", "lopt", "LopitAbi"},
                              {"LopqAbi", "lopq", "LopiqAbi"}};
    const char* iloops[] = {"lopid", "lopit", "lopiq"};
    for (int k = 0; k < 3; ++k) {
        b.add(loops[k][0], lop, loops[k][1]);
        b.last().loop_reg = k + 1;
        b.add(loops[k][2], lopi, iloops[k]);
        b.last().loop_reg = k + 1;
    }
    b.add("JmovAbi", nop, "jmov", I_JMOV, R_JMOV);
    b.add("ElwAbi", nop, "elw", I_ELW, R_ELW);
    b.add("EclrAbi", nop, "eclr", I_ECLR, R_ECLR);
    b.add("NlwAbi", nop, "nlw", I_NLW, R_NLW);
    b.add("NswAbi", nop, "nsw", I_NSW, R_NSW);
    b.add("WjrAbi", nop, "wjr", -1, R_WJR);
    b.add("CapSetAbi", nop, "caps", I_CAPS, R_CAPS);
    b.last().abi_count = 1, b.last().bytes_fmt = "iHBB", b.last().enable_judg = 0;
    const int cap = b.add("CapAbi", nop, "cap", I_CAP, R_CAP);
    b.last().abi_count = 1, b.last().enable_judg = 0;
    const int capi = b.add("CapiAbi", nop, "capi", I_CAPI, R_CAPI);
    b.last().bytes_fmt = "HHHBB", b.last().enable_judg = 0;
    b.add("Capi16Abi", nop, "capi16", I_CAPI16, R_CAPI16);
    b.last().bytes_fmt = "BBBBBHB", b.last().enable_judg = 0;
    b.add("CapjAbi", cap, "capj");
    b.last().enable_judg = 1;
    b.add("CapijAbi", capi, "capij");
    b.last().enable_judg = 1;
    b.add("PthAbi", nop, "pth", I_PTH, R_PTH);
    b.last().abi_count = 2, b.last().bytes_fmt = "IHBB";
    b.add("ProtAbi", nop, "prot", I_PROT, R_PROT);
    b.last().abi_count = 2, b.last().bytes_fmt = "iHBB";
    const int fms = b.add("FmsAbi", nop, "fms", I_FMS);
    b.last().op_id = 65;
    const int fmsi = b.add("FmsiAbi", nop, "fmsi", I_FMSI, R_FMSI);
    b.last().op_id = 64, b.last().abi_count = 2, b.last().bytes_fmt = "IHBB";
    b.add("FmaAbi", fms, "fma");
    b.last().op_id = 67;
    b.add("FmaiAbi", fmsi, "fmai");
    b.last().op_id = 66;
    b.add("PlyAbi", nop, "ply", I_PLY);
    const int plyi = b.add("PlyiAbi", nop, "plyi", I_PLYI, R_PLYI);
    b.last().op_id = 69, b.last().abi_count = 2, b.last().bytes_fmt = "IBBBB";
    b.add("PlyicAbi", plyi, "plyic");
    b.last().op_id = 70;
    const int ddr = b.add("PlyiDDRAbi", nop, "plyiddr", I_PLYIDDR, R_PLYIDDR);
    b.last().op_id = 74, b.last().abi_count = 2, b.last().bytes_fmt = "IHBB";
    b.add("LodiDDRAbi", ddr, "lodiddr", I_LODIDDR);
    b.last().op_id = 74, b.last().abi_count = 2, b.last().bytes_fmt = "IHBB";
    b.add("FrstAbi", nop, "frst", -1, R_FRST);
    b.add("DrstAbi", nop, "drst", -1, R_DRST);
    b.last().bytes_fmt = "IBBBB";
    return b.rows;
}

}  // namespace

const std::vector<ClassRow>& class_rows() {
    static const std::vector<ClassRow> rows = build_rows();
    return rows;
}
const std::vector<InitDef>& init_defs() {
    static const std::vector<InitDef> v = [] {
        std::vector<InitDef> d = build_inits();
        for (InitDef& r : d) {  // the generic _init binds into an array of 8
            if (r.params.size() > 8) throw std::logic_error(std::string(r.owner) + "._init has more than 8 parameters");
            r.qualname = std::string(r.owner) + "._init";
            const size_t n = r.params.size();
            r.signature = zyv::Signature{r.qualname.c_str(), true, n, r.params.data(), n, true, nullptr, true};
        }
        return d;
    }();
    return v;
}
const std::vector<RawDef>& raw_defs() {
    static const std::vector<RawDef> v = [] {
        std::vector<RawDef> d = build_raws();
        for (RawDef& r : d) {  // the generic _raw resolves into an array of 8
            if (r.ops.size() > 8) throw std::logic_error(std::string(r.owner) + "._raw has more than 8 operands");
            r.qualname = std::string(r.owner) + "._raw";
        }
        return d;
    }();
    return v;
}

const char* resolver_name(Kind k) {
    switch (k) {
        case Kind::Reg: return "get_reg_id";
        case Kind::Value: return "get_real_value";
        case Kind::Cache: return "get_cache_addr";
        case Kind::Event: return "get_event_id";
        case Kind::Addr: return "get_abi_addr";
    }
    return "";
}
PyObject* resolver_pyname(Kind k) {
    switch (k) {
        case Kind::Reg: return ZYV_NAME("get_reg_id");
        case Kind::Value: return ZYV_NAME("get_real_value");
        case Kind::Cache: return ZYV_NAME("get_cache_addr");
        case Kind::Event: return ZYV_NAME("get_event_id");
        case Kind::Addr: return ZYV_NAME("get_abi_addr");
    }
    return nullptr;
}

}  // namespace zasm
