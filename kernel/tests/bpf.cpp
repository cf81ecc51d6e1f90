// The BPF interpreter on hand-made internal programs (widths, shifts,
// byte order, division by a zero register, unknown opcodes, packet loads
// at negative offsets), and classic programs converted and run on a packet.
#include <ulvek/filter.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/skbuff.h>
#include <ulvek/string.h>

namespace {

using namespace ebpf;

constexpr ebpf_insn I(u8 code, u8 dst, u8 src, s16 off, s32 imm) { return {code, dst, src, off, imm}; }
constexpr ebpf_insn EXIT_I = I(JMP | EXIT, 0, 0, 0, 0);
// R0 = R0 >> 32 (to see the upper half), then exit.
constexpr ebpf_insn HIGH = I(ALU64 | RSH | K, R0, 0, 0, 32);

struct interp_case {
    const char* name;
    ebpf_insn insns[5];
    u32 expect;
};

constexpr interp_case interp_cases[] = {
    {"mov64 7", {I(ALU64 | MOV | K, R0, 0, 0, 7), EXIT_I}, 7},
    {"add32 wraps, upper half cleared",
     {I(ALU64 | MOV | K, R0, 0, 0, -1), I(ALU | ADD | K, R0, 0, 0, 1), HIGH, EXIT_I},
     0},
    {"add64 carries",
     {I(ALU | MOV | K, R0, 0, 0, -1), I(ALU64 | ADD | K, R0, 0, 0, 1), HIGH, EXIT_I},
     1},
    {"mov64 -1 is all ones", {I(ALU64 | MOV | K, R0, 0, 0, -1), HIGH, EXIT_I}, 0xffffffff},
    {"mov32 -1 zero-extends", {I(ALU | MOV | K, R0, 0, 0, -1), HIGH, EXIT_I}, 0},
    {"lsh32 by 33 shifts by 1", {I(ALU64 | MOV | K, R0, 0, 0, 1), I(ALU | LSH | K, R0, 0, 0, 33), EXIT_I}, 2},
    {"lsh64 by 33", {I(ALU64 | MOV | K, R0, 0, 0, 1), I(ALU64 | LSH | K, R0, 0, 0, 33), HIGH, EXIT_I}, 2},
    {"arsh64 keeps the sign", {I(ALU64 | MOV | K, R0, 0, 0, -8), I(ALU64 | ARSH | K, R0, 0, 0, 1), EXIT_I}, 0xfffffffc},
    {"div by a zero register ends the program",
     {I(ALU64 | MOV | K, R0, 0, 0, 9), I(ALU64 | MOV | K, R2, 0, 0, 0), I(ALU | DIV | X, R0, R2, 0, 0),
      I(ALU64 | MOV | K, R0, 0, 0, 5), EXIT_I},
     0},
    {"mod64 by a constant",
     {I(ALU64 | MOV | K, R0, 0, 0, 1), I(ALU64 | LSH | K, R0, 0, 0, 40), I(ALU64 | MOD | K, R0, 0, 0, 7), EXIT_I},
     static_cast<u32>((1ull << 40) % 7)},
    {"to big-endian 16", {I(ALU64 | MOV | K, R0, 0, 0, 0x12345678), I(ALU | END | X, R0, 0, 0, 16), EXIT_I}, 0x7856},
    {"to big-endian 32",
     {I(ALU64 | MOV | K, R0, 0, 0, 0x12345678), I(ALU | END | X, R0, 0, 0, 32), EXIT_I},
     0x78563412},
    {"jsgt compares signed",
     {I(ALU64 | MOV | K, R0, 0, 0, -1), I(JMP | JSGT | K, R0, 0, 1, 0), I(ALU64 | MOV | K, R0, 0, 0, 3), EXIT_I},
     3},
    {"stack store and load",
     {I(ST | MEM | DW, R10, 0, -8, 0x1234), I(LDX | MEM | H, R0, R10, -8, 0), EXIT_I},
     0x1234},
    {"64-bit immediate",
     {I(LD | IMM | DW, R0, 0, 0, 5), I(0, 0, 0, 0, 1), HIGH, EXIT_I},
     1},
    {"classic return code is unknown here", {I(0x06, 0, 0, 0, 7), EXIT_I}, 0},
};

// A packet with an Ethernet-sized link header, a network header of
// "NETH" and the payload "data".
skbuff* test_packet() {
    skbuff* skb = alloc_skb(64, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve(skb, 16);
    memcpy(skb_put(skb, 14), "LINKLINKLINKLL", 14);
    skb_reset_mac_header(skb);
    skb_pull(skb, 14);
    skb_reset_network_header(skb);
    memcpy(skb_put(skb, 8), "NETHdata", 8);
    return skb;
}

u32 run_classic(const cbpf_insn* insns, unsigned len, const void* ctx) {
    if (bpf_check_classic(insns, len)) return 0xdead;
    bpf_prog* prog;
    if (bpf_prog_convert(insns, len, 0, &prog)) return 0xbeef;
    u32 r = bpf_prog_run(prog, ctx);
    __bpf_prog_free(prog);
    return r;
}

}  // namespace

KTEST_SUITE(bpf_interpreter) {
    for (const interp_case& c : interp_cases) {
        u32 r = __bpf_prog_run(nullptr, c.insns);
        if (!KT_EXPECT_EQ(t, r, c.expect)) pr_info("bpf case \"%s\"\n", c.name);
    }
}

KTEST_SUITE(bpf_packet_loads) {
    skbuff* skb = test_packet();
    KT_ASSERT(t, skb);
    auto load = [&](u16 code, s32 k) {
        const ebpf_insn p[] = {I(ALU64 | MOV | ebpf::X, R6, R1, 0, 0), I(static_cast<u8>(code), 0, 0, 0, k), EXIT_I};
        return __bpf_prog_run(skb, p);
    };
    KT_EXPECT_EQ(t, load(ebpf::LD | ebpf::W | ebpf::ABS, -0x100000), 0x4e455448u);  // "NETH", network order
    KT_EXPECT_EQ(t, load(ebpf::LD | ebpf::H | ebpf::ABS, -0x200000), 0x4c49u);      // "LI"
    KT_EXPECT_EQ(t, load(ebpf::LD | ebpf::B | ebpf::ABS, 4), static_cast<u32>('d'));
    KT_EXPECT_EQ(t, load(ebpf::LD | ebpf::W | ebpf::ABS, 6), 0u);  // past the end
    KT_EXPECT_EQ(t, load(ebpf::LD | ebpf::W | ebpf::ABS, -0x300000), 0u);
    KT_EXPECT_EQ(t, load(ebpf::LD | ebpf::W | ebpf::ABS, -0x100000 - 31), 0u);  // before the head

    // Classic: both branch targets, scratch memory, X and the length.
    const cbpf_insn classic[] = {
        {cbpf::LD | cbpf::W | cbpf::LEN, 0, 0, 0},         // A = 8
        {cbpf::ST, 0, 0, 5},                   // M[5] = 8
        {cbpf::LD | cbpf::B | cbpf::ABS, 0, 0, 4},         // A = P[4]
        {cbpf::JMP | 0x10 | cbpf::K, 1, 0, 'd'},     // JEQ 'd' -> 5
        {cbpf::RET | cbpf::K, 0, 0, 1},
        {cbpf::LDX | cbpf::W | cbpf::MEM, 0, 0, 5},        // X = 8
        {cbpf::ALU | 0x20 | cbpf::X, 0, 0, 0},       // A *= X
        {cbpf::ALU | 0x80, 0, 0, 0},           // A = -A
        // Unsigned 32-bit against a constant with its top bit set.
        {cbpf::JMP | 0x20 | cbpf::K, 1, 2, 0x80000000},  // JGT -> 10, else 11
        {cbpf::RET | cbpf::K, 0, 0, 3},
        {cbpf::RET | cbpf::A, 0, 0, 0},
        {cbpf::RET | cbpf::K, 0, 0, 2},
    };
    KT_EXPECT_EQ(t, run_classic(classic, sizeof(classic) / sizeof(classic[0]), skb), 0u - 'd' * 8u);
    kfree_skb(skb);
}
