// Parallel-ATA cycle timings: the table, clock counts for a controller's
// clock (the device's own minimum cycles, the merge with its PIO timing
// for DMA, the spreading of active and recovery over the cycle), the
// fastest mode for a cycle, and the refusals.
#include <ulvek/ktest.h>
#include <ulvek/libata.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "bare-port.h"

KTEST_SUITE(pata_timing) {
    int rows = 0;
    for (const ata_timing_entry* e = ata_timing; e->mode != 0xff; e++) rows++;
    KT_EXPECT_EQ(t, rows, 22);
    const ata_timing_entry* swdma0 = ata_timing_find_mode(XFER_SW_DMA_0);
    KT_EXPECT(t, swdma0 && swdma0->setup == 120 && swdma0->cycle == 960);

    // Clock counts: setup, 8-bit active, recovery and cycle, active,
    // recovery, DMACK hold, cycle, UDMA cycle.
    struct {
        u8 mode, pio_mode;
        u16 w0, w53, w67, w68;
        unsigned T, UT;
        u16 want[9];
    } const cases[] = {
        // MWDMA2 at 33 MHz: its own counts, no slower than PIO4's.
        {XFER_MW_DMA_0 + 2, XFER_PIO_0 + 4, 0x0040, 0, 0, 0, 30000, 30000, {1, 3, 1, 4, 3, 1, 1, 4, 0}},
        // PIO0: active and recovery stretched evenly to the cycle.
        {XFER_PIO_0, XFER_PIO_0, 0x0040, 0, 0, 0, 30000, 30000, {3, 11, 9, 20, 10, 10, 0, 20, 0}},
        // PIO2 on a device that wants 400 ns cycles (word 67).
        {XFER_PIO_0 + 2, XFER_PIO_0 + 2, 0x0040, 2, 400, 0, 30000, 30000, {1, 11, 3, 14, 7, 7, 0, 14, 0}},
        // UDMA5 with a faster UDMA clock, merged with PIO4.
        {XFER_UDMA_0 + 5, XFER_PIO_0 + 4, 0x0040, 0, 0, 0, 30000, 15000, {1, 3, 1, 4, 3, 1, 0, 4, 2}},
        // PIO5: a disk's minimum cycle (word 68) counts, a CompactFlash
        // card's does not; a cycle shorter than active plus recovery grows.
        {XFER_PIO_0 + 5, XFER_PIO_0 + 5, 0x0040, 2, 0, 200, 20000, 20000, {1, 6, 4, 10, 6, 4, 0, 10, 0}},
        {XFER_PIO_0 + 5, XFER_PIO_0 + 5, 0x848a, 2, 0, 200, 20000, 20000, {1, 4, 2, 5, 4, 2, 0, 6, 0}},
    };
    ata_port* ap = bare_port_new();
    KT_ASSERT(t, ap);
    ata_device* dev = &ap->link.device[0];
    for (const auto& c : cases) {
        memset(dev->id, 0, sizeof(dev->id));
        dev->id[0] = c.w0;
        dev->id[53] = c.w53;
        dev->id[67] = c.w67;
        dev->id[68] = c.w68;
        dev->pio_mode = c.pio_mode;
        ata_timing_entry got;
        KT_EXPECT_EQ(t, ata_timing_compute(dev, c.mode, &got, c.T, c.UT), 0);
        const u16 have[9] = {got.setup, got.act8b, got.rec8b, got.cyc8b, got.active,
                             got.recover, got.dmack_hold, got.cycle, got.udma};
        if (memcmp(have, c.want, sizeof(have))) {
            printk(KERN_ERR "pata_timing: mode 0x%x: %u %u %u %u %u %u %u %u %u\n", c.mode, have[0], have[1],
                   have[2], have[3], have[4], have[5], have[6], have[7], have[8]);
            KT_EXPECT(t, false);
        }
    }
    // Unknown modes (UDMA7 has no row) and a zero clock are refused.
    ata_timing_entry got;
    KT_EXPECT_EQ(t, ata_timing_compute(dev, XFER_UDMA_0 + 7, &got, 30000, 30000), -EINVAL);
    KT_EXPECT(t, !ata_timing_find_mode(0x30));
    KT_EXPECT_EQ(t, ata_timing_compute(dev, XFER_PIO_0, &got, 0, 30000), -EINVAL);

    // The merge takes the larger of the fields asked for and no other.
    ata_timing_entry a = *ata_timing_find_mode(XFER_PIO_0), b = *ata_timing_find_mode(XFER_MW_DMA_0), m = {};
    ata_timing_merge(&a, &b, &m, ATA_TIMING_SETUP | ATA_TIMING_ACTIVE | ATA_TIMING_DMACK_HOLD);
    KT_EXPECT(t, m.setup == 70 && m.active == 215 && m.dmack_hold == 20 && m.cycle == 0 && m.act8b == 0);

    struct {
        unsigned shift;
        int cycle;
        u8 want;
    } const modes[] = {
        {ATA_SHIFT_PIO, 200, XFER_PIO_0 + 2}, {ATA_SHIFT_UDMA, 25, XFER_UDMA_0 + 4},
        {ATA_SHIFT_MWDMA, 100, XFER_MW_DMA_0 + 3}, {ATA_SHIFT_PIO, 0, XFER_PIO_0 + 6},
        {ATA_SHIFT_PIO, 601, 0xff}, {ATA_SHIFT_UDMA, 121, 0xff}, {3, 100, 0xff},
    };
    for (const auto& c : modes) KT_EXPECT_EQ(t, ata_timing_cycle2mode(c.shift, c.cycle), c.want);
    kfree(ap);
}
