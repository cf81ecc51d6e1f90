// UBI figures, in virtual time on a RAM flash (so what is measured is UBI's
// own work, not the flash's): attach time and memory against the number of
// eraseblocks, by full scan and by fastmap, and LEB read and write
// throughput. Run on their own: "ktest=drivers-mtd-ubi.bench_attach" and
// "ktest=drivers-mtd-ubi.bench_throughput"; the box's own image with
// "--nand build/mips/flash.img,snapshot" and
// "ktest=drivers-mtd-ubi.bench_attach_nand".
#include <asm/timex.h>
#include <ulvek/mmzone.h>
#include <ulvek/timekeeping.h>
#include <ulvek/vmstat.h>

#include "fixture.h"

using namespace ubi_test;

namespace {

struct attach_cost {
    u64 ns;
    long pages;
    u64 instructions;  // twice CP0 Count's delta: time, waits for the flash included
};

template <typename F>
attach_cost timed(F attach) {
    long free0 = global_page_state(NR_FREE_PAGES);
    u64 t0 = ktime_get_mono_fast_ns();
    u32 c0 = get_cycles();
    int err = attach();
    u32 c1 = get_cycles();
    u64 t1 = ktime_get_mono_fast_ns();
    long free1 = global_page_state(NR_FREE_PAGES);
    if (err < 0) return {0, -1, 0};
    return {t1 - t0, free0 - free1, 2ull * (c1 - c0)};
}

attach_cost timed_attach(ubi_fixture& fx) {
    return timed([&] { return fx.attach(); });
}

}  // namespace

KTEST_LONG_SUITE(bench_attach) {
    const unsigned sizes[] = {128, 512, 2048};
    for (unsigned pebs : sizes) {
        ubi_fixture fx(pebs);
        KT_ASSERT(t, fx.ok());
        fx.load_volumes();
        // First attach formats the flash and writes the first fastmap at detach.
        KT_ASSERT(t, fx.attach() == 0);
        KT_ASSERT(t, fx.detach() == 0);

        attach_cost by_fm = timed_attach(fx);
        KT_EXPECT(t, fx.ubi && fx.ubi->fm);
        fx.ubi->fm_disabled = 1;  // the next attach must scan
        KT_ASSERT(t, fx.detach() == 0);
        // Spoil the fastmap's anchor so the next attach falls back to a scan.
        for (unsigned p = 0; p < FM_ANCHOR_LIMIT * PAGES_PER_PEB && p < pebs * PAGES_PER_PEB; p += PAGES_PER_PEB) {
            auto* vh = reinterpret_cast<ubi_vid_hdr*>(fx.f.page_data(p + 1));
            if (vh->magic.get() == VID_HEADER_MAGIC && static_cast<int>(vh->vol_id.get()) == FM_SUPER_VOLUME_ID)
                memset(fx.f.page_data(p + 1), 0, 64);
        }
        attach_cost by_scan = timed_attach(fx);
        KT_EXPECT(t, fx.ubi && !fx.ubi->fm);
        printk(KERN_INFO "bench: attach %4u PEBs: scan %7llu us %5ld pages, fastmap %7llu us %5ld pages\n", pebs,
               by_scan.ns / 1000, by_scan.pages, by_fm.ns / 1000, by_fm.pages);
    }
}

KTEST_LONG_SUITE(bench_throughput) {
    ubi_fixture fx(512);
    KT_ASSERT(t, fx.ok());
    fx.load_volumes();
    KT_ASSERT(t, fx.attach() == 0);
    ubi_volume_handle* h = fx.open(0);
    KT_ASSERT(t, !IS_ERR(h));
    u8* buf = static_cast<u8*>(vmalloc(LEB));
    KT_ASSERT(t, buf);
    fill_pattern(buf, 5, 0, LEB);
    const int lebs = 16, rounds = 8;

    u64 t0 = ktime_get_mono_fast_ns();
    for (int r = 0; r < rounds; r++)
        for (int l = 0; l < lebs; l++) {
            KT_EXPECT_EQ(t, ubi_leb_unmap(h, 4 + l), 0);
            KT_EXPECT_EQ(t, ubi_leb_write(h, 4 + l, buf, 0, LEB), 0);
        }
    KT_EXPECT_EQ(t, ubi_wl_flush(fx.ubi, -1, -1), 0);
    u64 t1 = ktime_get_mono_fast_ns();
    for (int r = 0; r < rounds; r++)
        for (int l = 0; l < lebs; l++)
            KT_EXPECT_EQ(t, ubi_leb_read(h, 4 + l, reinterpret_cast<char*>(buf), 0, LEB, 0), 0);
    u64 t2 = ktime_get_mono_fast_ns();
    u64 bytes = static_cast<u64>(lebs) * rounds * LEB;
    printk(KERN_INFO "bench: LEB write (unmap, write, erase) %llu KiB/s, LEB read %llu KiB/s (virtual time)\n",
           bytes * 1000000 / 1024 / ((t1 - t0) / 1000 + 1), bytes * 1000000 / 1024 / ((t2 - t1) / 1000 + 1));
    vfree(buf);
    ubi_close_volume(h);
}

// The box's own flash image on the simulated NAND, as start-up attached it
// (device 0, by a full scan of the freshly flashed image): once its first
// fastmap is written, attaching "rootfs" by that fastmap and, with the
// anchor erased, by a full scan.
KTEST_LONG_SUITE(bench_attach_nand) {
    ubi_device* ubi = ubi_get_device(0);
    KT_ASSERT(t, ubi && !strcmp(ubi->mtd->name, "rootfs"));
    mtd_device* mtd = ubi->mtd;
    for (int round = 0; round < 8 && !ubi->fm; round++) {
        KT_EXPECT_EQ(t, ubi_wl_flush(ubi, -1, -1), 0);
        flush_work(&ubi->fm_work);
    }
    KT_EXPECT(t, ubi->fm != nullptr);
    int pebs = ubi->peb_count;
    ubi_put_device(ubi);

    mutex_lock(&ubi_devices_mutex);
    KT_EXPECT_EQ(t, ubi_detach_mtd_dev(0, 0), 0);  // writes a fastmap
    auto attach = [&] {
        mtd_device* m = get_mtd_device(mtd, -1);
        if (IS_ERR(m)) return static_cast<int>(PTR_ERR(m));
        int r = ubi_attach_mtd_dev(mtd, 0, 0, 0);
        if (r < 0) put_mtd_device(m);
        return r;
    };
    attach_cost by_fm = timed(attach);
    ubi = by_fm.pages >= 0 ? ubi_get_device(0) : nullptr;
    KT_EXPECT(t, ubi && ubi->fm);
    attach_cost by_scan{0, -1, 0};
    if (ubi && ubi->fm) {
        // No new fastmap at the detach, and the anchor gone: the next
        // attach finds none and scans every PEB.
        ubi->fm_disabled = 1;
        ubi->tst_disable_bgt = 1;
        KT_EXPECT(t, ubi_io_sync_erase(ubi, ubi->fm->e[0]->pnum, 0) > 0);
        ubi_put_device(ubi);
        KT_EXPECT_EQ(t, ubi_detach_mtd_dev(0, 0), 0);
        by_scan = timed(attach);
        ubi = by_scan.pages >= 0 ? ubi_get_device(0) : nullptr;
        KT_EXPECT(t, ubi && !ubi->fm);
    }
    if (ubi) ubi_put_device(ubi);
    mutex_unlock(&ubi_devices_mutex);
    printk(KERN_INFO "figure: ubi attach of the flash image's rootfs, %d PEBs: scan %llu guest instructions "
                     "(%llu us, %ld pages), fastmap %llu guest instructions (%llu us, %ld pages)\n",
           pebs, by_scan.instructions, by_scan.ns / 1000, by_scan.pages, by_fm.instructions, by_fm.ns / 1000,
           by_fm.pages);
}
