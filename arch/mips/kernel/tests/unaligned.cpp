// Misaligned kernel loads and stores completed by the address-error
// handler, in every delay-slot position, and the policy that refuses them.
#include <asm/traps.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/signal.h>
#include <ulvek/string.h>

#include "trap-harness.h"

extern "C" {
extern u32 unaligned_instructions;
extern u32 unaligned_action;
// Each returns two words in one u64: the value in the low half, and in the high half 1 if the
// fall-through path ran, else 0.
#define UA_DECL(n) u64 ua_##n##_plain(u32, u32), ua_##n##_taken(u32, u32), ua_##n##_fallthrough(u32, u32);
UA_DECL(lh)
UA_DECL(lhu)
UA_DECL(lw)
UA_DECL(sh)
UA_DECL(sw)
#undef UA_DECL
}

using namespace trap_harness;

namespace {

char log[kLogSize];
// Aligned so that buf + 1 is misaligned for halfwords and words alike.
alignas(8) u8 buf[16];

enum class kind { load, store };
// The values index ua_case::fn, so the order must match its initialisers.
enum position { plain, taken, fallthrough };

struct ua_case {
    const char* name;
    u64 (*fn[3])(u32, u32);
    kind k;
    u32 width;
    u32 expect;  // loads: the value at buf + 1; stores: the value written
};

}  // namespace

KTEST_SUITE(unaligned_kernel_fixup) {
    // The loads read little-endian from a1 82 83 84: lh gives 0x82a1 sign-extended to 0xffff82a1,
    // lhu the same zero-extended, lw 0x848382a1.
    static const ua_case cases[] = {
        {"lh", {ua_lh_plain, ua_lh_taken, ua_lh_fallthrough}, kind::load, 2, 0xffff82a1},
        {"lhu", {ua_lhu_plain, ua_lhu_taken, ua_lhu_fallthrough}, kind::load, 2, 0x000082a1},
        {"lw", {ua_lw_plain, ua_lw_taken, ua_lw_fallthrough}, kind::load, 4, 0x848382a1},
        {"sh", {ua_sh_plain, ua_sh_taken, ua_sh_fallthrough}, kind::store, 2, 0x5a6b},
        {"sw", {ua_sw_plain, ua_sw_taken, ua_sw_fallthrough}, kind::store, 4, 0x1a2b3c4d},
    };
    for (const ua_case& c : cases) {
        for (int pos = plain; pos <= fallthrough; pos++) {
            static const u8 pattern[16] = {0x10, 0xa1, 0x82, 0x83, 0x84, 0x15, 0x16, 0x17};
            // Refilled for each call, because a store case leaves its value in buf.
            memcpy(buf, pattern, sizeof(buf));
            u32 before = unaligned_instructions;
            u64 r = c.fn[pos](reinterpret_cast<u32>(buf + 1), c.expect);
            u32 value = static_cast<u32>(r);
            u32 fell_through = static_cast<u32>(r >> 32);
            // Exactly one fix-up per call: 0 would mean the access never trapped, 2 that it was
            // emulated twice.
            KT_EXPECT_EQ(t, unaligned_instructions - before, 1u);
            KT_EXPECT_EQ(t, fell_through, pos == fallthrough ? 1u : 0u);
            if (c.k == kind::load) {
                KT_EXPECT_EQ(t, value, c.expect);
            } else {
                // Cleared first because sh fills only the low two bytes, and the compare is on the
                // whole word.
                u32 got = 0;
                memcpy(&got, buf + 1, c.width);
                KT_EXPECT_EQ(t, got, c.expect);
                KT_EXPECT_EQ(t, buf[0], 0x10u);  // neighbours untouched
                // The byte just past the store: buf[3] for sh, buf[5] for sw.
                KT_EXPECT_EQ(t, buf[1 + c.width], pattern[1 + c.width]);
            }
            if (t->failures) pr_err("ktest: unaligned %s position %d\n", c.name, pos);
        }
    }
}

KTEST_SUITE(unaligned_kernel_refused) {
    // Policy 1 signals instead of emulating: in kernel mode that is an oops.
    unaligned_action = 1;
    // run_kernel takes a function returning u32, so this captureless lambda drops the high word.
    auto load = [](u32 a, u32 b) { return static_cast<u32>(ua_lw_plain(a, b)); };
    outcome o = run_kernel(load, reinterpret_cast<u32>(buf + 1), 0, log, sizeof(log));
    // The policy is global, so it goes back to 0 before any check; run_kernel returns here even
    // after a die().
    unaligned_action = 0;
    KT_EXPECT(t, o.died);
    char line[120];
    KT_EXPECT(t, find_line(log, "Kernel unaligned instruction access[#", line, sizeof(line)));
}
