// Cycle timings of the parallel-ATA transfer modes, and their conversion
// to clock counts of a controller, for host drivers that program them.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/libata.h>
#include <ulvek/printk.h>

// Nanoseconds, ascending by mode code; the 0xff row ends the table.
constexpr ata_timing_entry ata_timing[] = {
    {XFER_PIO_0, 70, 290, 240, 600, 165, 150, 0, 600, 0},
    {XFER_PIO_0 + 1, 50, 290, 93, 383, 125, 100, 0, 383, 0},
    {XFER_PIO_0 + 2, 30, 290, 40, 330, 100, 90, 0, 240, 0},
    {XFER_PIO_0 + 3, 30, 80, 70, 180, 80, 70, 0, 180, 0},
    {XFER_PIO_0 + 4, 25, 70, 25, 120, 70, 25, 0, 120, 0},
    {XFER_PIO_0 + 5, 15, 65, 25, 100, 65, 25, 0, 100, 0},
    {XFER_PIO_0 + 6, 10, 55, 20, 80, 55, 20, 0, 80, 0},
    {XFER_SW_DMA_0, 120, 0, 0, 0, 480, 480, 50, 960, 0},
    {XFER_SW_DMA_0 + 1, 90, 0, 0, 0, 240, 240, 30, 480, 0},
    {XFER_SW_DMA_0 + 2, 60, 0, 0, 0, 120, 120, 20, 240, 0},
    {XFER_MW_DMA_0, 60, 0, 0, 0, 215, 215, 20, 480, 0},
    {XFER_MW_DMA_0 + 1, 45, 0, 0, 0, 80, 50, 5, 150, 0},
    {XFER_MW_DMA_0 + 2, 25, 0, 0, 0, 70, 25, 5, 120, 0},
    {XFER_MW_DMA_0 + 3, 25, 0, 0, 0, 65, 25, 5, 100, 0},
    {XFER_MW_DMA_0 + 4, 25, 0, 0, 0, 55, 20, 5, 80, 0},
    {XFER_UDMA_0, 0, 0, 0, 0, 0, 0, 0, 0, 120},
    {XFER_UDMA_0 + 1, 0, 0, 0, 0, 0, 0, 0, 0, 80},
    {XFER_UDMA_0 + 2, 0, 0, 0, 0, 0, 0, 0, 0, 60},
    {XFER_UDMA_0 + 3, 0, 0, 0, 0, 0, 0, 0, 0, 45},
    {XFER_UDMA_0 + 4, 0, 0, 0, 0, 0, 0, 0, 0, 30},
    {XFER_UDMA_0 + 5, 0, 0, 0, 0, 0, 0, 0, 0, 20},
    {XFER_UDMA_0 + 6, 0, 0, 0, 0, 0, 0, 0, 0, 15},
    {0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

namespace {

// ⌈ns / period⌉ with the period in picoseconds; zero stays zero. False
// when a time would be divided by a zero period.
bool quantize(u16& v, unsigned period_ps) {
    // Zero stands for a time the mode does not have and passes with any period, so UT may be 0 for
    // a mode without a udma time.
    if (!v) return true;
    if (!period_ps) return false;
    // Adding period_ps - 1 first rounds up, because a minimum time must not be cut short: 70 ns at
    // 30000 ps gives 99999 / 30000 = 3 clocks, not 2. The result fits a u16 for periods of 1000 ps
    // and more.
    v = u16((u32(v) * 1000 + period_ps - 1) / period_ps);
    return true;
}

// The position in this list is the bit number in the `what` mask of ata_timing_merge: bit 0
// selects setup, bit 7 cycle, bit 8 udma. Reordering the entries would make the masks select other
// fields.
u16 ata_timing_entry::* const fields[] = {
    &ata_timing_entry::setup,  &ata_timing_entry::act8b,   &ata_timing_entry::rec8b,
    &ata_timing_entry::cyc8b,  &ata_timing_entry::active,  &ata_timing_entry::recover,
    &ata_timing_entry::dmack_hold, &ata_timing_entry::cycle, &ata_timing_entry::udma,
};
static_assert(ARRAY_SIZE(fields) == 9);

}  // namespace

// Returns a pointer into the constant table, so callers copy the row before changing it. The match
// is tested before the end marker, hence 0xff itself yields the all-zero last row without a
// warning.
const ata_timing_entry* ata_timing_find_mode(u8 xfer_mode) {
    for (const ata_timing_entry& t : ata_timing) {
        if (t.mode == xfer_mode) return &t;
        if (t.mode == 0xff) break;
    }
    WARN_ONCE(1, "%s: unable to find timing for xfer_mode 0x%x\n", "ata_timing_find_mode", xfer_mode);
    return nullptr;
}

// Takes the larger, that is slower, value of each selected field and leaves the others in `m`
// alone. `m` may be the same object as `a` or `b`, since a field is read from both before it is
// written.
void ata_timing_merge(const ata_timing_entry* a, const ata_timing_entry* b, ata_timing_entry* m, unsigned what) {
    for (unsigned i = 0; i < ARRAY_SIZE(fields); i++)
        if (what & (1u << i)) m->*fields[i] = max(a->*fields[i], b->*fields[i]);
}

int ata_timing_compute(ata_device* adev, u8 speed, ata_timing_entry* t, unsigned T, unsigned UT) {
    const u16* id = adev->id;
    const ata_timing_entry* s = ata_timing_find_mode(speed);
    if (!s) return -EINVAL;
    *t = *s;
    // The device may ask for slower cycles than its mode's.
    if (id[53] & 0x0002) {
        // The words of the identity are in nanoseconds like the table, so they have to be applied
        // before quantizing. With max() a word that is zero or below the table's time changes
        // nothing. PIO 5 of a CFA device, PIO 6 and multiword DMA 3 and 4 keep the table's cycle.
        if (speed >= XFER_PIO_0 && speed <= XFER_PIO_0 + 2) {
            t->cycle = max(t->cycle, id[67]);
            t->cyc8b = max(t->cyc8b, id[67]);
        } else if ((speed >= XFER_PIO_0 + 3 && speed <= XFER_PIO_0 + 4) ||
                   (speed == XFER_PIO_0 + 5 && !ata_id_is_cfa(id))) {
            t->cycle = max(t->cycle, id[68]);
            t->cyc8b = max(t->cyc8b, id[68]);
        } else if (speed >= XFER_MW_DMA_0 && speed <= XFER_MW_DMA_0 + 2) {
            t->cycle = max(t->cycle, id[65]);
        }
    }
    // From here on the fields count clocks: udma in units of UT, the rest in units of T.
    for (unsigned i = 0; i < ARRAY_SIZE(fields); i++)
        if (!quantize(t->*fields[i], fields[i] == &ata_timing_entry::udma ? UT : T)) return -EINVAL;
    // DMA shares the cable with the device's PIO: no faster than that.
    if (speed > XFER_PIO_0 + 6) {
        ata_timing_entry p;
        // The PIO mode is computed by the same function, with its own device limits and rounding.
        // The recursion ends after one level provided that adev->pio_mode holds a PIO code; a code
        // the table lacks makes the whole call fail.
        int rc = ata_timing_compute(adev, adev->pio_mode, &p, T, UT);
        if (rc) return rc;
        // UDMA rows have only a udma time, so their other fields all come from the PIO mode here.
        ata_timing_merge(&p, t, t, ATA_TIMING_ALL);
    }
    // Lengthen active and recovery evenly to fill the cycle.
    if (t->act8b + t->rec8b < t->cyc8b) {
        // PIO 0 at T = 30000 has 10 + 8 clocks in a cycle of 20, which become 11 + 9. Recovery is
        // set from the new active time, so it takes the odd clock and the sum is exact.
        t->act8b = u16(t->act8b + (t->cyc8b - (t->act8b + t->rec8b)) / 2);
        t->rec8b = u16(t->cyc8b - t->act8b);
    }
    if (t->active + t->recover < t->cycle) {
        t->active = u16(t->active + (t->cycle - (t->active + t->recover)) / 2);
        t->recover = u16(t->cycle - t->active);
    }
    // Rounding each part up can exceed the rounded cycle: PIO 5 at T = 20000 gives 4 + 2 clocks
    // against 5, so the cycle becomes 6.
    if (t->active + t->recover > t->cycle) t->cycle = u16(t->active + t->recover);
    return 0;
}

// Finds the fastest mode of the class whose nanosecond cycle is not shorter than `cycle`. For PIO,
// 200 gives PIO 2 (240 ns), as PIO 3 needs only 180. A cycle longer than the slowest mode's, or
// another shift, gives 0xff.
u8 ata_timing_cycle2mode(unsigned xfer_shift, int cycle) {
    u8 base, last;
    switch (xfer_shift) {
    case ATA_SHIFT_PIO: base = XFER_PIO_0, last = XFER_PIO_0 + 6; break;
    case ATA_SHIFT_MWDMA: base = XFER_MW_DMA_0, last = XFER_MW_DMA_0 + 4; break;
    case ATA_SHIFT_UDMA: base = XFER_UDMA_0, last = XFER_UDMA_0 + 6; break;
    default: return 0xff;
    }
    u8 found = 0xff;
    for (const ata_timing_entry& t : ata_timing) {
        if (t.mode < base || t.mode > last) continue;
        // UDMA rows carry a zero cycle, so the comparison has to use their udma time.
        int this_cycle = xfer_shift == ATA_SHIFT_UDMA ? t.udma : t.cycle;
        if (this_cycle >= cycle) found = u8(t.mode);  // later rows are faster
    }
    return found;
}
