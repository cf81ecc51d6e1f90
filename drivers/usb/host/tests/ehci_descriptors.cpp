// qTD buffer filling at page boundaries and register handshakes.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "drivers/usb/host/ehci.h"

KTEST_SUITE(qtd_fill_pages) {
    static ehci_qtd qtd;
    struct {
        dma_addr_t buf;
        size_t len;
        int maxpacket;
        int filled;
        int pages;
    } const cases[] = {
        {0x100000, 20480, 512, 20480, 5},  // page-aligned 20 KiB: one qTD of five pages
        {0x100001, 20480, 512, 19968, 5},  // one byte in: cut to whole packets
        {0x100001, 20479, 512, 20479, 5},  // exactly what five pages from there hold
        {0x100F00, 100, 64, 100, 1},
        {0x100F00, 512, 64, 512, 2},       // crosses into a second page
        {0x100000, 0, 512, 0, 1},          // a zero-length packet
        {0x1007F0, 32768, 64, 18432, 5},   // 2064 + 4 x 4096 bytes, cut to 64s
    };
    for (auto& c : cases) {
        memset(&qtd, 0, sizeof qtd);
        int n = qtd_fill(&qtd, c.buf, c.len, QTD_STS_ACTIVE | PID_CODE_IN << 8, c.maxpacket);
        KT_EXPECT_EQ(t, n, c.filled);
        KT_EXPECT_EQ(t, QTD_LENGTH(qtd.hw_token), u32(c.filled));
        KT_EXPECT_EQ(t, qtd.hw_token & 0xFFFF, QTD_STS_ACTIVE | PID_CODE_IN << 8);
        KT_EXPECT_EQ(t, qtd.hw_buf[0], c.buf);
        for (int p = 1; p < 5; ++p)
            KT_EXPECT_EQ(t, qtd.hw_buf[p], p < c.pages ? (c.buf & ~0xFFFu) + 0x1000u * p : 0u);
        KT_EXPECT_EQ(t, qtd.length, size_t(c.filled));
    }
}

KTEST_SUITE(handshake) {
    static volatile u32 reg;
    reg = STS_HALT | STS_INT;
    KT_EXPECT_EQ(t, ehci_handshake(&reg, STS_HALT, STS_HALT, 10), 0);
    KT_EXPECT_EQ(t, ehci_handshake(&reg, STS_ASS | STS_PSS, 0, 10), 0);
    KT_EXPECT_EQ(t, ehci_handshake(&reg, STS_ASS, STS_ASS, 50), -ETIMEDOUT);
    reg = ~0u;  // a vanished controller reads all ones
    KT_EXPECT_EQ(t, ehci_handshake(&reg, STS_HALT, STS_HALT, 1000), -ENODEV);
}
