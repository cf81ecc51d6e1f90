// Instructions per byte of the copy and fill routines on large buffers.
// Prints figures only: nothing here fails on speed. The simulator retires
// one instruction per cycle and Count runs at half that rate, so with one
// thread running an instruction count is twice the Count delta.
#include <asm/mipsregs.h>
#include <asm/uaccess.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

namespace {

constexpr u32 LEN = 16384;
alignas(64) constinit u8 bench_src[LEN + 64] = {};
alignas(64) constinit u8 bench_dst[LEN + 64] = {};

template <typename F>
void measure(const char* what, F op) {
    u32 best = ~0u;
    for (int run = 0; run < 3; run++) {
        u32 c0 = read_c0_count();
        op();
        u32 c1 = read_c0_count();
        if (c1 - c0 < best) best = c1 - c0;
    }
    u32 hundredths = static_cast<u32>(static_cast<u64>(best) * 2 * 100 / LEN);
    printk(KERN_INFO "bench: %-34s %u.%02u instructions/byte\n", what, hundredths / 100, hundredths % 100);
}

}  // namespace

KTEST_SUITE(copy_fill_bench) {
    measure("memcpy aligned", [] { memcpy(bench_dst, bench_src, LEN); });
    measure("memcpy source unaligned", [] { memcpy(bench_dst, bench_src + 1, LEN); });
    measure("memcpy destination unaligned", [] { memcpy(bench_dst + 3, bench_src, LEN); });
    measure("memcpy both unaligned (same offset)", [] { memcpy(bench_dst + 2, bench_src + 2, LEN); });
    measure("memset aligned", [] { memset(bench_dst, 0x5a, LEN); });
    measure("memset unaligned", [] { memset(bench_dst + 1, 0, LEN); });
    measure("__copy_user aligned", [] { __copy_from_user(bench_dst, bench_src, LEN); });
    measure("__copy_user source unaligned", [] { __copy_from_user(bench_dst, bench_src + 1, LEN); });
    measure("__bzero aligned", [] { __clear_user(bench_dst, LEN); });
    KT_EXPECT_EQ(t, bench_dst[0], 0);
}
