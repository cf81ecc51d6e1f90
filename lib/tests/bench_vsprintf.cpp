// Cost of the formatter's number conversion, in simulator instructions.
// Prints figures; never fails on speed.
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>

#include "tests/kernel/instruction-count.h"

namespace {

// Shared by each measurement; the longest text written is 20 digits and a terminator.
char out[32];

}  // namespace

KTEST_SUITE(bench_vsprintf_numbers) {
    // Volatile forces a fresh load in each measured call, so the compiler can't work out the text
    // in advance.
    volatile int small = 12345;
    volatile unsigned long long big = 18446744073709551615ULL;
    // The cost of measuring an empty body, subtracted from each figure below so that only the call
    // and its arguments remain.
    unsigned empty = instructions([] {});
    unsigned d = instructions([&] { snprintf(out, sizeof(out), "%d", small); }) - empty;
    unsigned llu = instructions([&] { snprintf(out, sizeof(out), "%llu", big); }) - empty;
    // Goes through the same %llu path as big with 8 digits instead of 20, to show how cost grows
    // with length.
    unsigned llu_small = instructions([&] { snprintf(out, sizeof(out), "%llu", 99999999ULL); }) - empty;
    unsigned x = instructions([&] { snprintf(out, sizeof(out), "%llx", big); }) - empty;
    // The decimal conversion alone, without the format walk and padding.
    unsigned conv_small = instructions([&] { num_to_str(out, sizeof(out), small); }) - empty;
    unsigned conv_big = instructions([&] { num_to_str(out, sizeof(out), big); }) - empty;
    pr_info("bench: snprintf \"%%d\" of 12345: %u instructions\n", d);
    pr_info("bench: snprintf \"%%llu\" of 18446744073709551615: %u instructions\n", llu);
    pr_info("bench: snprintf \"%%llu\" of 99999999: %u instructions\n", llu_small);
    pr_info("bench: snprintf \"%%llx\" of ffffffffffffffff: %u instructions\n", x);
    pr_info("bench: num_to_str of 12345: %u, of 18446744073709551615: %u instructions\n", conv_small,
            conv_big);
    KT_EXPECT(t, d > 0 && llu > 0);
}
