// The BPF interpreter on hand-made internal programs (widths, shifts,
// byte order, division by a zero register, unknown opcodes, packet loads
// at negative offsets), and classic programs converted and run on a packet,
// with the ancillary loads of what is known about it.
#include <net/flow_keys.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <ulvek/byteorder.h>
#include <ulvek/filter.h>
#include <ulvek/ktest.h>
#include <ulvek/netdevice.h>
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

namespace {

// An IPv4 packet in a VLAN tag carrying TCP with 12 bytes of options, then
// "payload"; the network header starts after the 4-byte tag.
skbuff* vlan_tcp_packet() {
    static const u8 frame[] = {0x00, 0x2a, 0x08, 0x00,  // tag: VLAN 42, then 0x0800
                               0x45, 0,    0,    59,   0,   1,   0x40, 0, 64, 6, 0, 0,
                               192,  0,    2,    1,    192, 0,   2,    2,  // IPv4, DF, TCP
                               0x12, 0x34, 0x00, 0x50, 0,   0,   0,    1, 0,  0, 0, 0,
                               0x80, 0x18, 0xff, 0xff, 0,   0,   0,    0,  // TCP, offset 8
                               1,    1,    8,    10,   0,   0,   0,    1, 0,  0, 0, 0,  // options
                               'p',  'a',  'y',  'l',  'o', 'a', 'd'};
    skbuff* skb = alloc_skb(128, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve(skb, 16);
    memcpy(skb_put(skb, sizeof(frame)), frame, sizeof(frame));
    skb_reset_network_header(skb);
    skb->l3_proto = htons(0x8100);
    return skb;
}

constexpr u32 AD = 0xfffff000;

u32 load_ancillary(skbuff* skb, u32 offset, u32 a = 0, u32 x = 0) {
    const cbpf_insn p[] = {
        {cbpf::LD | cbpf::IMM, 0, 0, a},
        {cbpf::LDX | cbpf::IMM, 0, 0, x},
        {cbpf::LD | cbpf::W | cbpf::ABS, 0, 0, AD + offset},
        {cbpf::RET | cbpf::A, 0, 0, 0},
    };
    return run_classic(p, 4, skb);
}

}  // namespace

KTEST_SUITE(bpf_ancillary_loads) {
    skbuff* skb = vlan_tcp_packet();
    KT_ASSERT(t, skb);
    skb->rx_kind = 3;
    skb->fwmark = 0xcafe;
    skb->tx_queue = 2;
    skb->flow_hash = 0x9abc;
    skb->vlan_tag = 0x1000 | 42;
    // Without a device the load ends the program with A as it was.
    KT_EXPECT_EQ(t, load_ancillary(skb, 8, 77), 77u);
    KT_EXPECT_EQ(t, load_ancillary(skb, 28, 78), 78u);
    net_device* lo = dev_get_by_name(&init_net, "lo");
    KT_ASSERT(t, lo);
    skb->dev = lo;
    const struct {
        u32 offset, a, x, want;
    } cases[] = {
        {0, 0, 0, 0x8100},  // the ethertype, host order
        {4, 0, 0, 3},
        {8, 0, 0, static_cast<u32>(lo->ifindex)},
        {20, 0, 0, 0xcafe},
        {24, 0, 0, 2},
        {28, 0, 0, lo->type},
        {32, 0, 0, 0x9abc},
        {40, 0xf0f0, 0xff00, 0x0ff0},
        {44, 0, 0, 42},
        {48, 0, 0, 1},
        {36, 0, 0, smp_processor_id()},
        {52, 0, 0, 4 + 20 + 32},  // past the tag, IPv4 and TCP with options
    };
    for (const auto& c : cases)
        if (!KT_EXPECT_EQ(t, load_ancillary(skb, c.offset, c.a, c.x), c.want))
            pr_info("ancillary %u\n", c.offset);
    // Two random loads differing shows the source is read each time.
    KT_EXPECT(t, load_ancillary(skb, 56) != load_ancillary(skb, 56) ||
                     load_ancillary(skb, 56) != load_ancillary(skb, 56));
    skb->vlan_tag = 42;
    KT_EXPECT_EQ(t, load_ancillary(skb, 48), 0u);
    skb->dev = nullptr;
    dev_put(lo);
    kfree_skb(skb);

    // Netlink attributes: type 2 at offset 16, and inside the nest at 4 type
    // 7 at 8; searches from past the end or over it find nothing.
    static const u8 attrs[] = {4, 0, 1, 0, 12, 0, 3, 0, 8, 0, 7, 0,
                               1, 2, 3, 4, 6,  0, 2, 0, 9, 9, 0, 0};
    skbuff* nl = alloc_skb(64, GFP_KERNEL);
    KT_ASSERT(t, nl);
    memcpy(skb_put(nl, sizeof(attrs)), attrs, sizeof(attrs));
    KT_EXPECT_EQ(t, load_ancillary(nl, 12, 0, 2), 16u);
    KT_EXPECT_EQ(t, load_ancillary(nl, 12, 0, 9), 0u);
    KT_EXPECT_EQ(t, load_ancillary(nl, 16, 4, 7), 8u);
    KT_EXPECT_EQ(t, load_ancillary(nl, 16, 4, 2), 0u);    // outside the nest
    KT_EXPECT_EQ(t, load_ancillary(nl, 12, 100, 2), 0u);  // a start past the end
    KT_EXPECT_EQ(t, load_ancillary(nl, 16, 22, 2), 0u);   // a nest running past the end
    kfree_skb(nl);

    // Offsets between or past the fifteen are refused; so is seccomp's use.
    static constexpr u32 bad_offsets[] = {2, 60, 64, 0xffc};
    for (u32 bad : bad_offsets) {
        const cbpf_insn p[] = {{cbpf::LD | cbpf::B | cbpf::ABS, 0, 0, AD + bad},
                               {cbpf::RET | cbpf::A, 0, 0, 0}};
        KT_EXPECT_EQ(t, bpf_check_classic(p, 2), -EINVAL);
    }
}

// The header walk on its own: a fragment has no ports, an IPv4 header
// length below 5 stops it, a short packet stops it.
KTEST_SUITE(flow_dissector) {
    skbuff* skb = vlan_tcp_packet();
    KT_ASSERT(t, skb);
    flow_keys keys;
    KT_EXPECT(t, __skb_flow_dissect(skb, &keys, nullptr, 0, 0, 0));
    KT_EXPECT_EQ(t, keys.ip_proto, 6u);
    KT_EXPECT_EQ(t, keys.thoff, 24u);
    KT_EXPECT_EQ(t, keys.n_proto, htons(0x0800));
    KT_EXPECT_EQ(t, ntohs(keys.port16[0]), 0x1234u);
    KT_EXPECT_EQ(t, ntohs(keys.port16[1]), 80u);
    skb->data[4 + 6] |= 0x20;  // more fragments
    KT_EXPECT(t, __skb_flow_dissect(skb, &keys, nullptr, 0, 0, 0));
    KT_EXPECT_EQ(t, keys.ip_proto, 0u);
    KT_EXPECT_EQ(t, keys.ports, 0u);
    KT_EXPECT_EQ(t, skb_get_poff(skb), 24u);
    skb->data[4] = 0x44;
    KT_EXPECT(t, !__skb_flow_dissect(skb, &keys, nullptr, 0, 0, 0));
    KT_EXPECT_EQ(t, skb_get_poff(skb), 0u);
    skb->data[4] = 0x45;
    skb_trim(skb, 20);
    KT_EXPECT(t, !__skb_flow_dissect(skb, &keys, nullptr, 0, 0, 0));
    kfree_skb(skb);
}
