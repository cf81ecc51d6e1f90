// BPF programs: the classic instructions user space supplies, the internal
// instructions the interpreter runs, the program record, and the socket
// filters built on them.
#pragma once

#include <asm/atomic.h>
#include <ulvek/gfp.h>
#include <ulvek/rcupdate.h>
#include <ulvek/types.h>
#include <ulvek/workqueue.h>

struct sock;
struct skbuff;

// Classic instruction (the user's form, 8 bytes).
struct cbpf_insn {
    u16 code;
    u8 jt;
    u8 jf;
    u32 k;
};
static_assert(sizeof(cbpf_insn) == 8);

// Internal instruction: opcode, destination and source registers, offset,
// immediate (8 bytes, little-endian as stored).
struct ebpf_insn {
    u8 code;
    u8 dst_reg : 4;
    u8 src_reg : 4;
    s16 off;
    s32 imm;
};
static_assert(sizeof(ebpf_insn) == 8);

// The user's program descriptor: instruction count and pointer.
struct cbpf_fprog {
    u16 len;
    u16 pad;
    u32 filter;  // user address of len classic instructions
};
static_assert(sizeof(cbpf_fprog) == 8);

// Classic encodings.
namespace cbpf {
constexpr u16 LD = 0x00, LDX = 0x01, ST = 0x02, STX = 0x03, ALU = 0x04, JMP = 0x05, RET = 0x06, MISC = 0x07;
constexpr u16 W = 0x00, H = 0x08, B = 0x10;
constexpr u16 IMM = 0x00, ABS = 0x20, IND = 0x40, MEM = 0x60, LEN = 0x80, MSH = 0xa0;
constexpr u16 K = 0x00, X = 0x08, A = 0x10;
constexpr u16 TAX = 0x00, TXA = 0x80;
constexpr unsigned MAXINSNS = 4096;
constexpr unsigned MEMWORDS = 16;
constexpr u16 cls(u16 code) { return code & 0x07; }
constexpr u16 size(u16 code) { return code & 0x18; }
constexpr u16 mode(u16 code) { return code & 0xe0; }
constexpr u16 op(u16 code) { return code & 0xf0; }
constexpr u16 src(u16 code) { return code & 0x08; }
}  // namespace cbpf

// Internal encodings.
namespace ebpf {
constexpr u8 LD = 0x00, LDX = 0x01, ST = 0x02, STX = 0x03, ALU = 0x04, JMP = 0x05, ALU64 = 0x07;
constexpr u8 ADD = 0x00, SUB = 0x10, MUL = 0x20, DIV = 0x30, OR = 0x40, AND = 0x50, LSH = 0x60, RSH = 0x70,
             NEG = 0x80, MOD = 0x90, XOR = 0xa0, MOV = 0xb0, ARSH = 0xc0, END = 0xd0;
constexpr u8 JA = 0x00, JEQ = 0x10, JGT = 0x20, JGE = 0x30, JSET = 0x40, JNE = 0x50, JSGT = 0x60, JSGE = 0x70,
             CALL = 0x80, EXIT = 0x90;
constexpr u8 K = 0x00, X = 0x08;
constexpr u8 W = 0x00, H = 0x08, B = 0x10, DW = 0x18;
constexpr u8 IMM = 0x00, ABS = 0x20, IND = 0x40, MEM = 0x60, XADD = 0xc0;
// Registers: R0 result, R1-R5 arguments, R6-R9 kept across calls, R10 frame.
constexpr u8 R0 = 0, R1 = 1, R2 = 2, R6 = 6, R7 = 7, R8 = 8, R10 = 10;
constexpr unsigned STACK_SIZE = 512;
}  // namespace ebpf

struct bpf_prog;

// What a program keeps beside its instructions: the deferred release.
struct bpf_prog_aux {
    work_item work;
    bpf_prog* prog;
};

// A program, its instructions in place after the header, in whole pages.
struct bpf_prog {
    u16 pages;
    bool jited;
    u32 len;
    cbpf_insn* orig_prog;  // the user's classic form, kept by socket filters
    bpf_prog_aux* aux;
    unsigned (*bpf_func)(const void* ctx, const ebpf_insn* insn);
    union {
        cbpf_insn insns[0];
        ebpf_insn insnsi[0];
    };
};

constexpr unsigned bpf_prog_size(unsigned len) { return sizeof(bpf_prog) + len * sizeof(ebpf_insn); }

static inline unsigned bpf_prog_run(const bpf_prog* prog, const void* ctx) { return prog->bpf_func(ctx, prog->insnsi); }

extern "C" {
bpf_prog* bpf_prog_alloc(unsigned size, gfp_t extra_gfp);
bpf_prog* bpf_prog_realloc(bpf_prog* old, unsigned size, gfp_t extra_gfp);
void __bpf_prog_free(bpf_prog* prog);
void bpf_prog_free(bpf_prog* prog);
void bpf_prog_select_runtime(bpf_prog* prog);
void bpf_int_jit_compile(bpf_prog* prog);
u64 __bpf_call_base(u64, u64, u64, u64, u64);
void* bpf_internal_load_pointer_neg_helper(const skbuff* skb, int k, unsigned size);
unsigned __bpf_prog_run(const void* ctx, const ebpf_insn* insn);

// The classic program's checks: known codes, jumps inside it, no constant
// zero divisor, scratch words in range and written before read, a return
// at the end. 0 or -EINVAL.
[[nodiscard]] int bpf_check_classic(const cbpf_insn* filter, unsigned flen);
// Converts a checked classic program; with new_prog null only the length
// is computed.
[[nodiscard]] int bpf_convert_filter(const cbpf_insn* prog, unsigned len, ebpf_insn* new_prog, unsigned* new_len);
// A new program converted from a checked classic one, ready to run.
[[nodiscard]] int bpf_prog_convert(const cbpf_insn* classic, unsigned len, gfp_t extra_gfp, bpf_prog** out);
// Checks the classic program held in prog (insns, len) and turns it into
// the internal form in place: the ready program (it may have moved), or an
// error pointer after releasing it.
[[nodiscard]] bpf_prog* bpf_prepare_filter(bpf_prog* prog);
// A ready program from a classic one in kernel memory (no copy of the
// classic form is kept): 0, -EINVAL, -ENOMEM or the check's error.
[[nodiscard]] int bpf_prog_create(bpf_prog** out, const cbpf_insn* insns, unsigned len);
// Releases a program with its classic copy; its memory goes from a work item.
void bpf_prog_destroy(bpf_prog* prog);
}

// A socket's filter: the program (with the classic form to read back),
// run by packet receive under RCU and freed after a grace period.
struct sock_filter_ref {
    atomic_t refcnt;  // the sockets it is attached to (an accepted one shares its listener's)
    rcu_callback rcu;
    bpf_prog* prog;
    unsigned classic_len;
};

[[nodiscard]] int sk_attach_filter(const cbpf_fprog* fprog, struct sock* sk);
// An attached filter is charged to the socket's option memory (within
// net.core.optmem_max), holding a reference on it; false when it does
// not fit.
bool sk_filter_charge(struct sock* sk, struct sock_filter_ref* fp);
void sk_filter_uncharge(struct sock* sk, struct sock_filter_ref* fp);
[[nodiscard]] int sk_attach_bpf(u32 ufd, struct sock* sk);
[[nodiscard]] int sk_detach_filter(struct sock* sk);
[[nodiscard]] int sk_get_filter(struct sock* sk, cbpf_insn* filter, unsigned len);
// The attached filter's verdict on a packet: 0 to keep it (trimmed to the
// length the program returned), or -EPERM to drop it.
[[nodiscard]] int sk_filter(struct sock* sk, skbuff* skb);
void sk_filter_release_on_free(struct sock* sk);
