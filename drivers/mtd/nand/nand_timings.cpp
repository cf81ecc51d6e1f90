// The ONFI asynchronous SDR timing modes 0-5, in picoseconds.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/mtd/rawnand.h>

namespace {

// Plain u32 arithmetic holds up to 4294967 ns; the largest value passed here is 1000 ns, giving
// 1000000 ps.
constexpr u32 ns(u32 n) { return n * 1000; }

// Rows in the record's field order: the mode's timings in nanoseconds,
// tRST in microseconds.
struct mode_row {
    u32 alh, adl, als, ar, cea, ceh, ch, chz, clh, clr, cls, coh, cs, dh, ds, feat, ir, itc, rc, rea, reh, rhoh,
        rhw, rhz, rloh, rp, rr;
    u32 rst_us;
    u32 wb, wc, wh, whr, wp, ww;
};

// The index of a row is its mode number, and values are matched to fields by position alone, so a
// swapped pair would still compile.
constexpr mode_row rows[] = {
    {20, 200, 50, 25, 100, 20, 20, 100, 20, 20, 50, 0, 70, 20, 40, 1000, 10, 1000, 100, 40, 30, 0, 200, 200, 0, 50,
     40, 250000, 200, 100, 30, 120, 50, 100},
    {10, 100, 25, 10, 45, 20, 10, 50, 10, 10, 25, 15, 35, 10, 20, 1000, 0, 1000, 50, 30, 15, 15, 100, 100, 0, 25, 20,
     500, 100, 45, 15, 80, 25, 100},
    {10, 100, 15, 10, 30, 20, 10, 50, 10, 10, 15, 15, 25, 5, 15, 1000, 0, 1000, 35, 25, 15, 15, 100, 100, 0, 17, 20,
     500, 100, 35, 15, 80, 17, 100},
    {5, 100, 10, 10, 25, 20, 5, 50, 5, 10, 10, 15, 25, 5, 10, 1000, 0, 1000, 30, 20, 10, 15, 100, 100, 0, 15, 20, 500,
     100, 30, 10, 60, 15, 100},
    {5, 70, 10, 10, 25, 20, 5, 30, 5, 10, 10, 15, 20, 5, 10, 1000, 0, 1000, 25, 20, 10, 15, 100, 100, 5, 12, 20, 500,
     100, 25, 10, 60, 12, 100},
    {5, 70, 10, 10, 25, 20, 5, 30, 5, 10, 10, 15, 15, 5, 7, 1000, 0, 1000, 20, 16, 7, 15, 100, 100, 5, 10, 20, 500,
     100, 20, 7, 60, 10, 100},
};

// tRST is widened to u64 before the multiplication because mode 0 needs it: 250000 us becomes
// 250000000000 ps, far past 32 bits.
constexpr nand_sdr_timings to_ps(const mode_row& r) {
    return {ns(r.alh), ns(r.adl), ns(r.als), ns(r.ar), ns(r.cea), ns(r.ceh), ns(r.ch), ns(r.chz), ns(r.clh),
            ns(r.clr), ns(r.cls), ns(r.coh), ns(r.cs), ns(r.dh), ns(r.ds), ns(r.feat), ns(r.ir), ns(r.itc),
            ns(r.rc), ns(r.rea), ns(r.reh), ns(r.rhoh), ns(r.rhw), ns(r.rhz), ns(r.rloh), ns(r.rp), ns(r.rr),
            static_cast<u64>(r.rst_us) * 1000000, ns(r.wb), ns(r.wc), ns(r.wh), ns(r.whr), ns(r.wp), ns(r.ww)};
}

// Converted at compile time. A row added above stays unreachable until it is listed here too,
// since the lookup takes its bound from this array.
constexpr nand_sdr_timings onfi_sdr_timings[] = {to_ps(rows[0]), to_ps(rows[1]), to_ps(rows[2]),
                                                 to_ps(rows[3]), to_ps(rows[4]), to_ps(rows[5])};

}  // namespace

// A mode outside the table, such as -1 or 6, yields an encoded -EINVAL and not null, so callers
// must test the result with IS_ERR.
extern "C" const nand_sdr_timings* onfi_async_timing_mode_to_sdr_timings(int mode) {
    if (mode < 0 || mode >= static_cast<int>(sizeof(onfi_sdr_timings) / sizeof(onfi_sdr_timings[0])))
        return static_cast<const nand_sdr_timings*>(ERR_PTR(-EINVAL));
    // Points into the constant static table: it stays valid and must not be freed.
    return &onfi_sdr_timings[mode];
}
