// BPF programs: their page-granular records, deferred release, and the
// interpreter of the internal instruction set (the only way programs run
// here: there is no compiler to machine code).
#include <asm/pgtable.h>
#include <ulvek/atomic64.h>
#include <ulvek/bug.h>
#include <ulvek/export.h>
#include <ulvek/filter.h>
#include <ulvek/math64.h>
#include <ulvek/printk.h>
#include <ulvek/skbuff.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

namespace {

// Allocates BPF program records in whole zeroed pages, runs their instructions in an interpreter
// and releases them later from a worker. A program comes from bpf_prog_alloc, may grow through
// bpf_prog_realloc, gets its entry point from bpf_prog_select_runtime and ends in bpf_prog_free.
// Its separately allocated aux record moves with it and carries the work item for the release. One
// opcode list produces the handler numbers, the opcode map and the label table, through which
// __bpf_prog_run jumps from handler to handler.
constexpr unsigned pages_for(unsigned size) {
    unsigned bytes = size < sizeof(bpf_prog) ? sizeof(bpf_prog) : size;
    return (bytes + PAGE_SIZE - 1) / PAGE_SIZE;
}

void* prog_pages(unsigned pages, gfp_t extra_gfp) {
    return __vmalloc(pages * PAGE_SIZE, gfp_kernel | gfp_zone_high | gfp_zero | extra_gfp, PAGE_KERNEL());
}

// The work item is embedded in aux, so container_of leads back to it. The call below frees aux and
// with it the running work item, so neither may be touched afterwards.
void bpf_prog_free_deferred(work_item* work) {
    bpf_prog_aux* aux = container_of(work, bpf_prog_aux, work);
    __bpf_prog_free(aux->prog);
}

}  // namespace

// A program is two allocations, the pages and the aux record. The caller gets both or null: if the
// second fails, the first is given back.
bpf_prog* bpf_prog_alloc(unsigned size, gfp_t extra_gfp) {
    unsigned pages = pages_for(size);
    auto* prog = static_cast<bpf_prog*>(prog_pages(pages, extra_gfp));
    if (!prog) return nullptr;
    auto* aux = static_cast<bpf_prog_aux*>(kzalloc(sizeof(bpf_prog_aux), GFP_KERNEL | extra_gfp));
    if (!aux) {
        vfree(prog);
        return nullptr;
    }
    // The capacity in pages, not the requested size: bpf_prog_realloc compares against it and
    // takes its copy length from it.
    prog->pages = static_cast<u16>(pages);
    prog->aux = aux;
    return prog;
}
EXPORT_SYMBOL(bpf_prog_alloc);

// On success the old pointer must be dropped unless it is the one returned. On null the old
// program is untouched and still belongs to the caller.
bpf_prog* bpf_prog_realloc(bpf_prog* old, unsigned size, gfp_t extra_gfp) {
    BUG_ON(!old);
    unsigned pages = pages_for(size);
    // The rounding up to pages may already leave room: with 4096-byte pages, growing from 5000 to
    // 8000 bytes stays at two pages and returns the same program.
    if (pages <= old->pages) return old;
    auto* prog = static_cast<bpf_prog*>(prog_pages(pages, extra_gfp));
    if (!prog) return nullptr;
    memcpy(prog, old, old->pages * PAGE_SIZE);
    // Must follow the copy, which has just brought over the old, smaller page count.
    prog->pages = static_cast<u16>(pages);
    // The copy now owns aux, so only the old pages are freed here; __bpf_prog_free on the old
    // program would release the aux still in use.
    old->aux = nullptr;
    vfree(old);
    return prog;
}
EXPORT_SYMBOL(bpf_prog_realloc);

void __bpf_prog_free(bpf_prog* prog) {
    kfree(prog->aux);
    vfree(prog);
}
EXPORT_SYMBOL(__bpf_prog_free);

// Callers may hold locks or run where virtually contiguous memory must not
// be freed: the release runs on the system work queue.
void bpf_prog_free(bpf_prog* prog) {
    bpf_prog_aux* aux = prog->aux;
    INIT_WORK(&aux->work, bpf_prog_free_deferred);
    // Set at release time because bpf_prog_realloc may have moved the program since aux was
    // allocated.
    aux->prog = prog;
    schedule_work(&aux->work);
}
EXPORT_SYMBOL(bpf_prog_free);

void bpf_int_jit_compile(bpf_prog*) {}

void bpf_prog_select_runtime(bpf_prog* prog) {
    // The interpreter is installed first, and the empty compile step after it leaves that choice
    // in place.
    prog->bpf_func = __bpf_prog_run;
    bpf_int_jit_compile(prog);
}
EXPORT_SYMBOL(bpf_prog_select_runtime);

// Serves as the origin for helper addresses: a call instruction holds the helper's distance from
// this function, so a helper 0x400 bytes above it is encoded as 0x400.
u64 __bpf_call_base(u64, u64, u64, u64, u64) { return 0; }
EXPORT_SYMBOL(__bpf_call_base);

// Negative load offsets address the network header (from -0x100000) or
// the link-layer header (from -0x200000); the bytes must lie inside the
// buffer.
void* bpf_internal_load_pointer_neg_helper(const skbuff* skb, int k, unsigned size) {
    // Stays null for offsets below -0x200000, which the final test then rejects. As an example,
    // -0x0ffff4 gives the network header plus 12, and -0x1ffff4 the link-layer header plus 12.
    u8* ptr = nullptr;
    if (k >= -0x100000)
        ptr = skb_network_header(skb) + k + 0x100000;
    else if (k >= -0x200000)
        ptr = skb_mac_header(skb) + k + 0x200000;
    // The lower bound is head rather than data, because headers already pulled off the packet lie
    // before data.
    if (ptr && ptr >= skb->head && ptr + size <= skb->tail) return ptr;
    return nullptr;
}
EXPORT_SYMBOL(bpf_internal_load_pointer_neg_helper);

namespace {

// Every accepted opcode and the name of its handler: one list for the
// dispatch table and the handlers' labels.
#define BPF_OPCODES(X)                                                                                               \
    X(ALU_ADD_X, 0x0c) X(ALU_ADD_K, 0x04) X(ALU_SUB_X, 0x1c) X(ALU_SUB_K, 0x14) X(ALU_MUL_X, 0x2c)                   \
    X(ALU_MUL_K, 0x24) X(ALU_DIV_X, 0x3c) X(ALU_DIV_K, 0x34) X(ALU_OR_X, 0x4c) X(ALU_OR_K, 0x44)                      \
    X(ALU_AND_X, 0x5c) X(ALU_AND_K, 0x54) X(ALU_LSH_X, 0x6c) X(ALU_LSH_K, 0x64) X(ALU_RSH_X, 0x7c)                    \
    X(ALU_RSH_K, 0x74) X(ALU_MOD_X, 0x9c) X(ALU_MOD_K, 0x94) X(ALU_XOR_X, 0xac) X(ALU_XOR_K, 0xa4)                    \
    X(ALU_MOV_X, 0xbc) X(ALU_MOV_K, 0xb4) X(ALU_NEG, 0x84) X(ALU_END_TO_BE, 0xdc) X(ALU_END_TO_LE, 0xd4)              \
    X(ALU64_ADD_X, 0x0f) X(ALU64_ADD_K, 0x07) X(ALU64_SUB_X, 0x1f) X(ALU64_SUB_K, 0x17) X(ALU64_MUL_X, 0x2f)          \
    X(ALU64_MUL_K, 0x27) X(ALU64_DIV_X, 0x3f) X(ALU64_DIV_K, 0x37) X(ALU64_OR_X, 0x4f) X(ALU64_OR_K, 0x47)            \
    X(ALU64_AND_X, 0x5f) X(ALU64_AND_K, 0x57) X(ALU64_LSH_X, 0x6f) X(ALU64_LSH_K, 0x67) X(ALU64_RSH_X, 0x7f)          \
    X(ALU64_RSH_K, 0x77) X(ALU64_MOD_X, 0x9f) X(ALU64_MOD_K, 0x97) X(ALU64_XOR_X, 0xaf) X(ALU64_XOR_K, 0xa7)          \
    X(ALU64_MOV_X, 0xbf) X(ALU64_MOV_K, 0xb7) X(ALU64_ARSH_X, 0xcf) X(ALU64_ARSH_K, 0xc7) X(ALU64_NEG, 0x87)          \
    X(JMP_JA, 0x05) X(JMP_JEQ_X, 0x1d) X(JMP_JEQ_K, 0x15) X(JMP_JGT_X, 0x2d) X(JMP_JGT_K, 0x25) X(JMP_JGE_X, 0x3d)    \
    X(JMP_JGE_K, 0x35) X(JMP_JSET_X, 0x4d) X(JMP_JSET_K, 0x45) X(JMP_JNE_X, 0x5d) X(JMP_JNE_K, 0x55)                  \
    X(JMP_JSGT_X, 0x6d) X(JMP_JSGT_K, 0x65) X(JMP_JSGE_X, 0x7d) X(JMP_JSGE_K, 0x75) X(JMP_CALL, 0x85)                 \
    X(JMP_EXIT, 0x95) X(STX_MEM_B, 0x73) X(STX_MEM_H, 0x6b) X(STX_MEM_W, 0x63) X(STX_MEM_DW, 0x7b)                   \
    X(STX_XADD_W, 0xc3) X(STX_XADD_DW, 0xdb) X(ST_MEM_B, 0x72) X(ST_MEM_H, 0x6a) X(ST_MEM_W, 0x62)                   \
    X(ST_MEM_DW, 0x7a) X(LDX_MEM_B, 0x71) X(LDX_MEM_H, 0x69) X(LDX_MEM_W, 0x61) X(LDX_MEM_DW, 0x79)                  \
    X(LD_ABS_B, 0x30) X(LD_ABS_H, 0x28) X(LD_ABS_W, 0x20) X(LD_IND_B, 0x50) X(LD_IND_H, 0x48) X(LD_IND_W, 0x40)      \
    X(LD_IMM_DW, 0x18)

// UNKNOWN must stay first: its value 0 is what unlisted bytes hold in the zero-initialised opcode
// map. The other values follow the list's order, which the label table shares.
enum handler : u8 {
    UNKNOWN,
#define BPF_HANDLER_NAME(name, code) name,
    BPF_OPCODES(BPF_HANDLER_NAME)
#undef BPF_HANDLER_NAME
        HANDLERS
};
// The 88 listed opcodes plus UNKNOWN. A new opcode needs a list entry, a label in __bpf_prog_run
// and a new count here.
static_assert(HANDLERS == 89);

struct opcode_map {
    u8 slot[256];
};
// Runs at compile time. Each listed opcode byte gets its handler number, for example slot 0x95
// gets JMP_EXIT, and the remaining slots keep UNKNOWN.
constexpr opcode_map make_opcode_map() {
    opcode_map m{};
#define BPF_HANDLER_SLOT(name, code) m.slot[code] = name;
    BPF_OPCODES(BPF_HANDLER_SLOT)
#undef BPF_HANDLER_SLOT
    return m;
}
constexpr opcode_map opcodes = make_opcode_map();

// Reading byte by byte works at any alignment and on any host byte order: 0x12 0x34 gives 0x1234.
u16 load_be16(const void* p) {
    auto* b = static_cast<const u8*>(p);
    return static_cast<u16>(b[0] << 8 | b[1]);
}
u32 load_be32(const void* p) {
    auto* b = static_cast<const u8*>(p);
    // The top byte is widened to u32 first; as a promoted int, a value from 0x80 up would be
    // shifted into the sign bit.
    return static_cast<u32>(b[0]) << 24 | static_cast<u32>(b[1]) << 16 | static_cast<u32>(b[2]) << 8 | b[3];
}

// The bytes a packet load reads, in place or copied into buf; null ends
// the program.
const void* packet_bytes(const skbuff* skb, int k, unsigned size, void* buf) {
    if (k >= 0) {
        // k is not negative here, so the unsigned sum cannot wrap. Bytes wholly inside the linear
        // part are used in place.
        if (static_cast<u32>(k) + size <= skb_headlen(skb)) return skb->data + k;
        // The range reaches past the linear part, so the bytes are gathered into buf, which must
        // hold size bytes. A nonzero result means the packet is too short.
        return skb_copy_bits(skb, k, buf, static_cast<int>(size)) ? nullptr : buf;
    }
    return bpf_internal_load_pointer_neg_helper(skb, k, size);
}

u64 swab64(u64 v) { return __builtin_bswap64(v); }

}  // namespace

// Runs from insn until an exit, a zero divisor in a register, a failed packet load or an unknown
// opcode; all but the exit return 0. Jump targets and memory addresses are used as given, so the
// program must already be known to be well formed.
unsigned __bpf_prog_run(const void* ctx, const ebpf_insn* insn) {
    alignas(8) u8 stack[ebpf::STACK_SIZE];
    u64 regs[11];
    // R10 points one past the end of the stack, so programs reach their slots with negative
    // offsets: -8 is the topmost eight bytes.
    regs[ebpf::R10] = reinterpret_cast<unsigned long>(stack + sizeof(stack));
    regs[ebpf::R1] = reinterpret_cast<unsigned long>(ctx);
    // R0 starts at zero, so a program that exits without setting it returns 0. Registers not set
    // here hold no defined value until the program writes them.
    regs[ebpf::R0] = 0;
    regs[ebpf::R7] = 0;

    // Indexed by handler number, so its order must match the enum; both are expanded from the same
    // list.
    static const void* const labels[HANDLERS] = {
        &&UNKNOWN,
#define BPF_HANDLER_LABEL(name, code) &&name,
        BPF_OPCODES(BPF_HANDLER_LABEL)
#undef BPF_HANDLER_LABEL
    };

#define DST regs[insn->dst_reg]
#define SRC regs[insn->src_reg]
#define IMM insn->imm
#define DST32 static_cast<u32>(DST)
#define SRC32 static_cast<u32>(SRC)
// Steps to the next instruction and jumps straight to its handler. DST, SRC and IMM read through
// insn, so a handler must finish with them before this point.
#define NEXT                              \
    do {                                  \
        insn++;                           \
        goto* labels[opcodes.slot[insn->code]]; \
    } while (0)
// The cast drops any carry and the store clears the upper half of the register: 0xffffffff plus 1
// leaves 0. Shift counts are masked in the uses below, since C++ leaves a shift by the full width
// or more undefined; a count of 33 shifts by 1.
#define ALU32(name, expr) \
    name:                 \
    DST = static_cast<u32>(expr); \
    NEXT;
#define ALU64(name, expr) \
    name:                 \
    DST = (expr);         \
    NEXT;
// The offset counts from the following instruction because NEXT still adds one: 0 falls through, 2
// skips two instructions and -1 repeats the jump itself.
#define JMP(name, cond)       \
    name:                     \
    if (cond) insn += insn->off; \
    NEXT;

    // NEXT cannot start the program, as it would step over the first instruction.
    goto* labels[opcodes.slot[insn->code]];

    ALU32(ALU_ADD_X, DST32 + SRC32)
    ALU32(ALU_ADD_K, DST32 + static_cast<u32>(IMM))
    ALU32(ALU_SUB_X, DST32 - SRC32)
    ALU32(ALU_SUB_K, DST32 - static_cast<u32>(IMM))
    ALU32(ALU_MUL_X, DST32 * SRC32)
    ALU32(ALU_MUL_K, DST32 * static_cast<u32>(IMM))
    ALU32(ALU_OR_X, DST32 | SRC32)
    ALU32(ALU_OR_K, DST32 | static_cast<u32>(IMM))
    ALU32(ALU_AND_X, DST32 & SRC32)
    ALU32(ALU_AND_K, DST32 & static_cast<u32>(IMM))
    ALU32(ALU_LSH_X, DST32 << (SRC32 & 31))
    ALU32(ALU_LSH_K, DST32 << (IMM & 31))
    ALU32(ALU_RSH_X, DST32 >> (SRC32 & 31))
    ALU32(ALU_RSH_K, DST32 >> (IMM & 31))
    ALU32(ALU_XOR_X, DST32 ^ SRC32)
    ALU32(ALU_XOR_K, DST32 ^ static_cast<u32>(IMM))
    ALU32(ALU_MOV_X, SRC32)
    ALU32(ALU_MOV_K, static_cast<u32>(IMM))
    ALU32(ALU_NEG, -DST32)
    ALU32(ALU_DIV_K, DST32 / static_cast<u32>(IMM))
    ALU32(ALU_MOD_K, DST32 % static_cast<u32>(IMM))
ALU_DIV_X:
    if (SRC == 0) return 0;
    DST = DST32 / SRC32;
    NEXT;
ALU_MOD_X:
    if (SRC == 0) return 0;
    DST = DST32 % SRC32;
    NEXT;
ALU_END_TO_BE:
    // The 16 and 32 bit forms also clear the bits above their width: 0x11223344 with width 16
    // becomes 0x4433.
    switch (IMM) {
    case 16: DST = __builtin_bswap16(static_cast<u16>(DST)); break;
    case 32: DST = __builtin_bswap32(DST32); break;
    case 64: DST = swab64(DST); break;
    }
    NEXT;
ALU_END_TO_LE:
    // The value is already in this order, so narrowing is all that is left: 0x11223344 with width
    // 16 becomes 0x3344, and width 64 changes nothing.
    switch (IMM) {
    case 16: DST = static_cast<u16>(DST); break;
    case 32: DST = DST32; break;
    }
    NEXT;

    // Immediates are sign-extended to 64 bits in this group, so adding an immediate of -1
    // subtracts one.
    ALU64(ALU64_ADD_X, DST + SRC)
    ALU64(ALU64_ADD_K, DST + static_cast<s64>(IMM))
    ALU64(ALU64_SUB_X, DST - SRC)
    ALU64(ALU64_SUB_K, DST - static_cast<s64>(IMM))
    ALU64(ALU64_MUL_X, DST * SRC)
    ALU64(ALU64_MUL_K, DST * static_cast<s64>(IMM))
    ALU64(ALU64_OR_X, DST | SRC)
    ALU64(ALU64_OR_K, DST | static_cast<s64>(IMM))
    ALU64(ALU64_AND_X, DST & SRC)
    ALU64(ALU64_AND_K, DST & static_cast<s64>(IMM))
    ALU64(ALU64_LSH_X, DST << (SRC & 63))
    ALU64(ALU64_LSH_K, DST << (IMM & 63))
    ALU64(ALU64_RSH_X, DST >> (SRC & 63))
    ALU64(ALU64_RSH_K, DST >> (IMM & 63))
    ALU64(ALU64_XOR_X, DST ^ SRC)
    ALU64(ALU64_XOR_K, DST ^ static_cast<s64>(IMM))
    ALU64(ALU64_MOV_X, SRC)
    ALU64(ALU64_MOV_K, static_cast<u64>(static_cast<s64>(IMM)))
    ALU64(ALU64_ARSH_X, static_cast<u64>(static_cast<s64>(DST) >> (SRC & 63)))
    ALU64(ALU64_ARSH_K, static_cast<u64>(static_cast<s64>(DST) >> (IMM & 63)))
    ALU64(ALU64_NEG, -DST)
ALU64_DIV_X:
    if (SRC == 0) return 0;
    DST = div_u64(DST, SRC32);
    NEXT;
ALU64_MOD_X:
    if (SRC == 0) return 0;
    {
        u32 rem;
        div_u64_rem(DST, SRC32, &rem);
        DST = rem;
    }
    NEXT;
ALU64_DIV_K:
    DST = div_u64(DST, static_cast<u32>(IMM));
    NEXT;
// The quotient is dropped. The remainder is smaller than the 32-bit divisor, so u32 holds it.
ALU64_MOD_K: {
    u32 rem;
    div_u64_rem(DST, static_cast<u32>(IMM), &rem);
    DST = rem;
}
    NEXT;

JMP_JA:
    insn += insn->off;
    NEXT;
    // Immediates are sign-extended even for unsigned comparisons: JGT_K with -1 compares against
    // the largest 64-bit value and is never taken, while JSGT_K with -1 is taken for 0 and above.
    JMP(JMP_JEQ_X, DST == SRC)
    JMP(JMP_JEQ_K, DST == static_cast<u64>(static_cast<s64>(IMM)))
    JMP(JMP_JNE_X, DST != SRC)
    JMP(JMP_JNE_K, DST != static_cast<u64>(static_cast<s64>(IMM)))
    JMP(JMP_JGT_X, DST > SRC)
    JMP(JMP_JGT_K, DST > static_cast<u64>(static_cast<s64>(IMM)))
    JMP(JMP_JGE_X, DST >= SRC)
    JMP(JMP_JGE_K, DST >= static_cast<u64>(static_cast<s64>(IMM)))
    JMP(JMP_JSGT_X, static_cast<s64>(DST) > static_cast<s64>(SRC))
    JMP(JMP_JSGT_K, static_cast<s64>(DST) > static_cast<s64>(IMM))
    JMP(JMP_JSGE_X, static_cast<s64>(DST) >= static_cast<s64>(SRC))
    JMP(JMP_JSGE_K, static_cast<s64>(DST) >= static_cast<s64>(IMM))
    JMP(JMP_JSET_X, DST & SRC)
    JMP(JMP_JSET_K, DST & static_cast<u64>(static_cast<s64>(IMM)))
JMP_CALL: {
    // The immediate is a signed distance; added as unsigned long it wraps, so helpers below the
    // base are reached too.
    auto* fn = reinterpret_cast<u64 (*)(u64, u64, u64, u64, u64)>(reinterpret_cast<unsigned long>(__bpf_call_base) +
                                                                   static_cast<unsigned long>(IMM));
    regs[ebpf::R0] = fn(regs[1], regs[2], regs[3], regs[4], regs[5]);
}
    NEXT;
JMP_EXIT:
    // Only the low half of R0 is returned: 0x100000002 comes back as 2.
    return static_cast<u32>(regs[ebpf::R0]);

// The value is cut to the stored width. The immediate form for eight bytes sign-extends first, so
// -1 fills all eight.
#define STORE(name, type, value)                                                        \
    name:                                                                               \
    *reinterpret_cast<type*>(static_cast<unsigned long>(DST) + insn->off) = static_cast<type>(value); \
    NEXT;
    STORE(STX_MEM_B, u8, SRC)
    STORE(STX_MEM_H, u16, SRC)
    STORE(STX_MEM_W, u32, SRC)
    STORE(STX_MEM_DW, u64, SRC)
    STORE(ST_MEM_B, u8, IMM)
    STORE(ST_MEM_H, u16, IMM)
    STORE(ST_MEM_W, u32, IMM)
    STORE(ST_MEM_DW, u64, static_cast<s64>(IMM))
#undef STORE
STX_XADD_W:
    // Atomic, so concurrent additions by other processors to the same word are not lost. The old
    // value is discarded and no register changes.
    __atomic_fetch_add(reinterpret_cast<u32*>(static_cast<unsigned long>(DST) + insn->off), SRC32, __ATOMIC_SEQ_CST);
    NEXT;
STX_XADD_DW:
    atomic64_add(static_cast<s64>(SRC), reinterpret_cast<atomic64_t*>(static_cast<unsigned long>(DST) + insn->off));
    NEXT;

// Narrow loads go through unsigned types, so the upper bits of the register become zero.
#define LOAD(name, type)                                                                  \
    name:                                                                                 \
    DST = *reinterpret_cast<const type*>(static_cast<unsigned long>(SRC) + insn->off);    \
    NEXT;
    LOAD(LDX_MEM_B, u8)
    LOAD(LDX_MEM_H, u16)
    LOAD(LDX_MEM_W, u32)
    LOAD(LDX_MEM_DW, u64)
#undef LOAD

    {
        // Declared without initialisers because the dispatch jumps to labels inside this block,
        // and C++ forbids jumping past an initialisation.
        int k;
        unsigned size;
        u32 buf;
        const void* p;
        const skbuff* skb;
    LD_ABS_W:
        k = IMM;
        size = 4;
        goto load_packet;
    LD_ABS_H:
        k = IMM;
        size = 2;
        goto load_packet;
    LD_ABS_B:
        k = IMM;
        size = 1;
        goto load_packet;
    LD_IND_W:
        // The register is taken as signed, so it can move the offset either way: immediate 14 with
        // register 20 reads at 34, with -4 at 10.
        k = IMM + static_cast<s32>(SRC32);
        size = 4;
        goto load_packet;
    LD_IND_H:
        k = IMM + static_cast<s32>(SRC32);
        size = 2;
        goto load_packet;
    LD_IND_B:
        k = IMM + static_cast<s32>(SRC32);
        size = 1;
    load_packet:
        // Packet loads take the buffer from R6 implicitly, so the program must have put it there
        // beforehand.
        skb = reinterpret_cast<const skbuff*>(static_cast<unsigned long>(regs[ebpf::R6]));
        p = packet_bytes(skb, k, size, &buf);
        if (!p) return 0;
        // Packet fields are big-endian; R0 receives the value in host order, zero-extended.
        regs[ebpf::R0] = size == 4 ? load_be32(p) : size == 2 ? load_be16(p) : *static_cast<const u8*>(p);
        NEXT;
    }

LD_IMM_DW:
    // The constant spans two instructions, low half first. Without the u32 cast a low half with
    // its top bit set would sign-extend over the high half; 0x80000000 followed by 1 gives
    // 0x180000000.
    DST = static_cast<u64>(static_cast<u32>(insn[1].imm)) << 32 | static_cast<u32>(IMM);
    // Steps over the second half, which is data and must not be dispatched as an opcode.
    insn++;
    NEXT;

UNKNOWN:
    // Rate-limited, since a program may run once for every packet.
    if (__printk_ratelimit(__func__)) pr_warn("unknown opcode %02x\n", insn->code);
    return 0;

#undef DST
#undef SRC
#undef IMM
#undef DST32
#undef SRC32
#undef NEXT
#undef ALU32
#undef ALU64
#undef JMP
}
