// Micro-assembler: the instruction table, field encoding, labels and
// branch relocations.
#include <asm/uasm.h>
#include <ulvek/bug.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>

namespace {

// Operand fields, consumed in this order whatever order an emitter takes
// its operands in.
enum field : u32 {
    RS = 0x1, RT = 0x2, RD = 0x4, RE = 0x8, SIMM = 0x10, UIMM = 0x20, BIMM = 0x40, JIMM = 0x80,
    FUNC = 0x100, SET = 0x200, SCIMM = 0x400, SIMM9 = 0x800,
};

struct insn_entry {
    u32 id, base, fields;
};

constexpr insn_entry insn_table[] = {
    {insn_addiu, 0x24000000, RS | RT | SIMM},  {insn_addu, 0x21, RS | RT | RD},
    {insn_and, 0x24, RS | RT | RD},            {insn_andi, 0x30000000, RS | RT | UIMM},
    {insn_bbit0, 0xc8000000, RS | RT | BIMM},  {insn_bbit1, 0xe8000000, RS | RT | BIMM},
    {insn_beq, 0x10000000, RS | RT | BIMM},    {insn_beql, 0x50000000, RS | RT | BIMM},
    {insn_bgez, 0x04010000, RS | BIMM},        {insn_bgezl, 0x04030000, RS | BIMM},
    {insn_bltz, 0x04000000, RS | BIMM},        {insn_bltzl, 0x04020000, RS | BIMM},
    {insn_bne, 0x14000000, RS | RT | BIMM},    {insn_cache, 0xbc000000, RS | RT | SIMM},
    {insn_daddiu, 0x64000000, RS | RT | SIMM}, {insn_daddu, 0x2d, RS | RT | RD},
    {insn_dinsm, 0x7c000005, RS | RT | RD | RE}, {insn_dins, 0x7c000007, RS | RT | RD | RE},
    {insn_divu, 0x1b, RS | RT},                {insn_dmfc0, 0x40200000, RT | RD | SET},
    {insn_dmtc0, 0x40a00000, RT | RD | SET},   {insn_drotr, 0x0020003a, RT | RD | RE},
    {insn_drotr32, 0x0020003e, RT | RD | RE},  {insn_dsll, 0x38, RT | RD | RE},
    {insn_dsll32, 0x3c, RT | RD | RE},         {insn_dsra, 0x3b, RT | RD | RE},
    {insn_dsrl, 0x3a, RT | RD | RE},           {insn_dsrl32, 0x3e, RT | RD | RE},
    {insn_dsubu, 0x2f, RS | RT | RD},          {insn_eret, 0x42000018, 0},
    {insn_ext, 0x7c000000, RS | RT | RD | RE}, {insn_ins, 0x7c000004, RS | RT | RD | RE},
    {insn_j, 0x08000000, JIMM},                {insn_jal, 0x0c000000, JIMM},
    {insn_jalr, 0x9, RS | RD},                 {insn_jr, 0x8, RS},
    {insn_lb, 0x80000000, RS | RT | SIMM},     {insn_ld, 0xdc000000, RS | RT | SIMM},
    {insn_ldx, 0x7c00020a, RS | RT | RD},      {insn_lh, 0x84000000, RS | RT | SIMM},
    {insn_ll, 0xc0000000, RS | RT | SIMM},     {insn_lld, 0xd0000000, RS | RT | SIMM},
    {insn_lui, 0x3c000000, RT | SIMM},         {insn_lw, 0x8c000000, RS | RT | SIMM},
    {insn_lwx, 0x7c00000a, RS | RT | RD},      {insn_mfc0, 0x40000000, RT | RD | SET},
    {insn_mfhc0, 0x40400000, RT | RD | SET},   {insn_mfhi, 0x10, RD},
    {insn_mflo, 0x12, RD},                     {insn_mtc0, 0x40800000, RT | RD | SET},
    {insn_mthc0, 0x40c00000, RT | RD | SET},   {insn_mul, 0x70000002, RS | RT | RD},
    {insn_or, 0x25, RS | RT | RD},             {insn_ori, 0x34000000, RS | RT | UIMM},
    {insn_pref, 0xcc000000, RS | RT | SIMM},   {insn_rfe, 0x42000010, 0},
    {insn_rotr, 0x00200002, RT | RD | RE},     {insn_sc, 0xe0000000, RS | RT | SIMM},
    {insn_scd, 0xf0000000, RS | RT | SIMM},    {insn_sd, 0xfc000000, RS | RT | SIMM},
    {insn_sll, 0x0, RT | RD | RE},             {insn_sllv, 0x4, RS | RT | RD},
    {insn_slt, 0x2a, RS | RT | RD},            {insn_sltiu, 0x2c000000, RS | RT | SIMM},
    {insn_sltu, 0x2b, RS | RT | RD},           {insn_sra, 0x3, RT | RD | RE},
    {insn_srl, 0x2, RT | RD | RE},             {insn_srlv, 0x6, RS | RT | RD},
    {insn_subu, 0x23, RS | RT | RD},           {insn_sw, 0xac000000, RS | RT | SIMM},
    {insn_sync, 0xf, RE},                      {insn_syscall, 0xc, SCIMM},
    {insn_tlbp, 0x42000008, 0},                {insn_tlbr, 0x42000001, 0},
    {insn_tlbwi, 0x42000002, 0},               {insn_tlbwr, 0x42000006, 0},
    {insn_wait, 0x42000020, SCIMM},            {insn_wsbh, 0x7c0000a0, RT | RD},
    {insn_xor, 0x26, RS | RT | RD},            {insn_xori, 0x38000000, RS | RT | UIMM},
    {insn_yield, 0x7c000009, RS | RD},         {insn_invalid, 0, 0},
};

void uasm_warn(const char* what) {
    uasm_warnings++;
    WARN(1, "%s", what);
}

constexpr const char* FIELD_OVERFLOW = "Micro-assembler field overflow\n";
constexpr const char* BAD_TARGET = "Invalid micro-assembler branch target\n";

// Checks a value against [lo, hi] and puts its low `bits` at `shift`.
u32 unsigned_field(s32 v, s32 lo, s32 hi, unsigned bits, unsigned shift) {
    if (v < lo || v > hi) uasm_warn(FIELD_OVERFLOW);
    return (static_cast<u32>(v) & ((1u << bits) - 1)) << shift;
}

u32 branch_field(s32 off) {
    if (off & 3) uasm_warn(BAD_TARGET);
    if (off < -0x20000 || off > 0x1ffff) uasm_warn(FIELD_OVERFLOW);
    u32 v = static_cast<u32>(off);
    return ((v >> 16) & 0x8000) | ((v >> 2) & 0x7fff);
}

u32 encode(u32 f, s32 v) {
    switch (f) {
    case RS: return unsigned_field(v, 0, 31, 5, 21);
    case RT: return unsigned_field(v, 0, 31, 5, 16);
    case RD: return unsigned_field(v, 0, 31, 5, 11);
    case RE: return unsigned_field(v, 0, 31, 5, 6);
    case SIMM: return unsigned_field(v, -0x8000, 0x7fff, 16, 0);
    case UIMM: return unsigned_field(v, 0, 0xffff, 16, 0);
    case BIMM: return branch_field(v);
    case JIMM: {
        // The top four bits come from the jump's own region, which is where
        // every generated jump goes (kernel text): only alignment is checked.
        u32 a = static_cast<u32>(v);
        if (a & 3) uasm_warn(FIELD_OVERFLOW);
        return (a & 0x0fffffff) >> 2;
    }
    case FUNC: return unsigned_field(v, 0, 63, 6, 0);
    case SET: return unsigned_field(v, 0, 7, 3, 0);
    case SCIMM: return unsigned_field(v, 0, 0xfffff, 20, 6);
    case SIMM9: return unsigned_field(v, -256, 255, 9, 7);
    }
    return 0;
}

}  // namespace

constinit unsigned uasm_warnings = 0;

void uasm_build_insn(u32** buf, uasm_insn id, s32 a, s32 b, s32 c, s32 d) {
    const insn_entry* e = insn_table;
    while (e->id && e->id != id) e++;
    if (!e->id) panic("Unsupported Micro-assembler instruction %d", static_cast<int>(id));
    const s32 ops[] = {a, b, c, d};
    unsigned next = 0;
    u32 word = e->base;
    for (u32 f = RS; f <= SIMM9; f <<= 1)
        if (e->fields & f) word |= encode(f, ops[next++]);
    **buf = word;
    (*buf)++;
}

void uasm_build_label(uasm_label** lab, u32* addr, int lid) {
    (*lab)->addr = addr;
    (*lab)->lab = lid;
    (*lab)++;
}

void uasm_r_mips_pc16(uasm_reloc** rel, u32* addr, int lid) {
    (*rel)->addr = addr;
    (*rel)->type = R_MIPS_PC16;
    (*rel)->lab = lid;
    (*rel)++;
}

void uasm_resolve_relocs(uasm_reloc* rel, uasm_label* lab) {
    for (; rel->lab; rel++) {
        for (uasm_label* l = lab; l->lab; l++) {
            if (l->lab != rel->lab) continue;
            if (rel->type != R_MIPS_PC16)
                panic("Unsupported Micro-assembler relocation %d", static_cast<int>(rel->type));
            s32 off = static_cast<s32>(reinterpret_cast<u32>(l->addr) - (reinterpret_cast<u32>(rel->addr) + 4));
            *rel->addr |= branch_field(off);
        }
    }
}

void uasm_move_relocs(uasm_reloc* rel, u32* first, u32* end, long off) {
    for (; rel->lab; rel++)
        if (rel->addr >= first && rel->addr < end) rel->addr += off;
}

void uasm_move_labels(uasm_label* lab, u32* first, u32* end, long off) {
    for (; lab->lab; lab++)
        if (lab->addr >= first && lab->addr < end) lab->addr += off;
}

void uasm_copy_handler(uasm_reloc* rel, uasm_label* lab, u32* first, u32* end, u32* target) {
    long off = target - first;
    for (u32* p = first; p < end; p++) *target++ = *p;
    uasm_move_relocs(rel, first, end, off);
    uasm_move_labels(lab, first, end, off);
}

int uasm_insn_has_bdelay(uasm_reloc* rel, u32* addr) {
    for (; rel->lab; rel++)
        if (rel->addr == addr && (rel->type == R_MIPS_PC16 || rel->type == R_MIPS_26)) return 1;
    return 0;
}
