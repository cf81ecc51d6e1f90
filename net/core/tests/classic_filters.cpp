// Classic socket filter programs: the checker's scratch-word rule at a
// join behind a return, the ancillary offsets it takes, what the
// translation makes of conditional jumps and refuses when a program was
// never checked, and a program built from kernel memory run on a packet.
#include <ulvek/errno.h>
#include <ulvek/filter.h>
#include <ulvek/ktest.h>
#include <ulvek/skbuff.h>

namespace {

using namespace cbpf;

constexpr u32 kAncillary = 0xfffff000;

constexpr cbpf_insn I(u16 code, u8 jt, u8 jf, u32 k) { return {code, jt, jf, k}; }

// Internal instructions a classic program translates to (0: refused).
unsigned translated(const cbpf_insn* p, unsigned n) {
    unsigned len = 0;
    return bpf_convert_filter(p, n, nullptr, &len) ? 0 : len;
}

}  // namespace

KTEST_SUITE(classic_filters) {
    // M[0] is stored on the path that jumps to the load, but not on the
    // path that ends in the return just before it: refused at the join.
    const cbpf_insn join[] = {
        I(JMP | 0x10 | K, 0, 2, 1),  // jeq #1: on to the store, else to the return
        I(ST, 0, 0, 0),
        I(JMP | 0x00, 0, 0, 1),  // ja to the load
        I(RET | K, 0, 0, 0),
        I(LD | W | MEM, 0, 0, 0),
        I(RET | A, 0, 0, 0),
    };
    KT_EXPECT_EQ(t, bpf_check_classic(join, 6), -EINVAL);
    // Stored before the branch: every path has it.
    const cbpf_insn stored[] = {
        I(ST, 0, 0, 0),           I(JMP | 0x10 | K, 0, 1, 1), I(RET | K, 0, 0, 0),
        I(LD | W | MEM, 0, 0, 0), I(RET | A, 0, 0, 0),
    };
    KT_EXPECT_EQ(t, bpf_check_classic(stored, 5), 0);

    struct row {
        u32 offset;
        int want;
    };
    const row ancillary[] = {{0, 0}, {56, 0}, {60, -EINVAL}, {2, -EINVAL}};
    for (const row& r : ancillary) {
        const cbpf_insn p[] = {I(LD | W | ABS, 0, 0, kAncillary + r.offset), I(RET | A, 0, 0, 0)};
        KT_EXPECT_EQ(t, bpf_check_classic(p, 2), r.want);
    }

    // jt 0 on equality: one not-equal jump; both set: a jump and a ja.
    const cbpf_insn one[] = {I(JMP | 0x10 | K, 0, 1, 7), I(RET | K, 0, 0, 1), I(RET | K, 0, 0, 0)};
    const cbpf_insn two[] = {I(JMP | 0x10 | K, 1, 2, 7), I(RET | K, 0, 0, 1), I(RET | K, 0, 0, 2),
                             I(RET | K, 0, 0, 0)};
    KT_EXPECT_EQ(t, translated(one, 3), 1u + 1 + 2 + 2);
    KT_EXPECT_EQ(t, translated(two, 4), 1u + 2 + 2 + 2 + 2);
    // Never checked: an unknown code, or a jump past the end.
    const cbpf_insn unknown[] = {I(JMP | 0x00 | X, 0, 0, 0), I(RET | K, 0, 0, 0)};
    const cbpf_insn outside[] = {I(JMP | 0x00, 0, 0, 5), I(RET | K, 0, 0, 0)};
    KT_EXPECT_EQ(t, translated(unknown, 2), 0u);
    KT_EXPECT_EQ(t, translated(outside, 2), 0u);

    // From kernel memory, no classic copy kept: a program that keeps the
    // whole packet.
    const cbpf_insn keep_len[] = {I(LD | W | LEN, 0, 0, 0), I(RET | A, 0, 0, 0)};
    bpf_prog* prog = nullptr;
    KT_EXPECT_EQ(t, bpf_prog_create(&prog, nullptr, 2), -EINVAL);
    KT_EXPECT_EQ(t, bpf_prog_create(&prog, join, 6), -EINVAL);
    KT_ASSERT(t, bpf_prog_create(&prog, keep_len, 2) == 0 && prog);
    KT_EXPECT(t, prog->orig_prog == nullptr);
    skbuff* skb = alloc_skb(64, GFP_KERNEL);
    KT_ASSERT(t, skb);
    skb_put(skb, 42);
    KT_EXPECT_EQ(t, bpf_prog_run(prog, skb), 42u);
    kfree_skb(skb);
    bpf_prog_destroy(prog);
}
