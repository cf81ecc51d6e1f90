// The I/O accessors on a RAM stand-in for a register block: widths, byte
// order, repeat counts and port cookies.
#include <asm/io.h>
#include <ulvek/ktest.h>

namespace {
alignas(8) constinit volatile u32 regs[8] = {};
}

KTEST_SUITE(io_accessors) {
    void* r = const_cast<u32*>(&regs[0]);
    regs[0] = 0x1234;
    KT_EXPECT_EQ(t, ioread16be(r), 0x3412u);
    KT_EXPECT_EQ(t, ioread16(r), 0x1234u);
    iowrite32be(0x11223344, r);
    KT_EXPECT_EQ(t, regs[0], 0x44332211u);
    KT_EXPECT_EQ(t, ioread32be(r), 0x11223344u);
    KT_EXPECT_EQ(t, ioread8(r), 0x11u);
    iowrite16be(0xABCD, r);
    iowrite8(0x77, static_cast<u8*>(r) + 3);
    KT_EXPECT_EQ(t, regs[0], 0x7733CDABu);

    // Repeats: one register, consecutive buffer elements; none for count <= 0.
    u16 buf[4] = {1, 2, 3, 4};
    iowrite16_rep(r, buf, 4);
    KT_EXPECT_EQ(t, regs[0] & 0xffff, 4u);
    regs[1] = 0xCAFEF00D;
    u32 out[3] = {0, 0, 0};
    ioread32_rep(const_cast<u32*>(&regs[1]), out, 2);
    KT_EXPECT(t, out[0] == 0xCAFEF00D && out[1] == 0xCAFEF00D && out[2] == 0);
    ioread32_rep(r, out, 0);
    ioread32_rep(r, out, -3);
    KT_EXPECT_EQ(t, out[0], 0xCAFEF00Du);

    const u32 words[4] = {10, 20, 30, 40};
    __iowrite64_copy(const_cast<u32*>(&regs[4]), words, 2);
    KT_EXPECT(t, regs[4] == 10 && regs[5] == 20 && regs[6] == 30 && regs[7] == 40);

    KT_EXPECT(t, ioport_map(0x10000, 1) == nullptr);
    KT_EXPECT(t, ioport_map(0x3F8, 8) == reinterpret_cast<void*>(0x3F7));
}
