// Formatting into newly allocated strings.
#include <ulvek/gfp.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

KTEST_SUITE(kasprintf_exact_size) {
    char* s = kasprintf(GFP_KERNEL, "%s-%d", "eth", 0);
    KT_ASSERT(t, s != nullptr);
    KT_EXPECT_STREQ(t, s, "eth-0");
    KT_EXPECT(t, ksize(s) >= 6);
    kfree(s);
    // Conversions that print buffers are measured like the rest.
    static const u8 bytes[] = {0xde, 0xad, 0xbe, 0xef};
    s = kasprintf(GFP_KERNEL, "%*phN/%*pE", 4, bytes, 2, "\n\t");
    KT_ASSERT(t, s != nullptr);
    KT_EXPECT_STREQ(t, s, "deadbeef/\\n\\t");
    kfree(s);
    // Text longer than the largest allocation (4 MiB): 136 fields of 32767.
    static char fmt[136 * 7 + 1];
    for (int i = 0; i < 136; ++i) memcpy(fmt + 7 * i, "%32767s", 7);
#define E8 "", "", "", "", "", "", "", ""
#define E32 E8, E8, E8, E8
    KT_EXPECT_EQ(t, snprintf(nullptr, 0, fmt, E32, E32, E32, E32, E8), 136 * 32767);
    s = kasprintf(GFP_KERNEL | __GFP_NOWARN, fmt, E32, E32, E32, E32, E8);
#undef E32
#undef E8
    KT_EXPECT(t, s == nullptr);
    if (s) kfree(s);
}
