// The box's NAND through its "kernel" partition, on the simulator's chip
// with its test port (stored bits flipped, one program or erase failed on
// request): page I/O, the controller's ECC outcomes as reads report them,
// erased-page detection, the bad-block table kept on flash, and the
// software Hamming code.
#include <ulvek/completion.h>
#include <ulvek/device.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/freezer.h>
#include <ulvek/init.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/mtd/partitions.h>
#include <ulvek/mtd/rawnand.h>
#include <ulvek/platform_device.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/suspend.h>

#include "tests/kernel/log-count.h"
#include "tests/kernel/sysfs-files.h"

namespace {

constexpr u32 kPage = 2048;
constexpr u32 kBlock = 128 * 1024;
constexpr u64 kKernelPart = 8ull << 20;  // where "kernel" starts in the chip

// The simulator's test port in the NAND controller's block.
void port_write(u32 off, u32 v) { *reinterpret_cast<volatile u32*>(0x90412800u + off) = v; }
void flip(u64 chip_offset, u32 byte, u32 bit) {
    port_write(0x1f0, static_cast<u32>(chip_offset / kPage));
    port_write(0x1f4, byte << 3 | bit);
}
void fail_next_op_in(u32 chip_block) { port_write(0x1f8, chip_block); }

struct kernel_part {
    mtd_device* m;
    u8* buf;
    u8* page;
    kernel_part() : m(get_mtd_device_nm("kernel")) {
        buf = static_cast<u8*>(kmalloc(2 * kPage, GFP_KERNEL));
        page = static_cast<u8*>(kmalloc(kPage, GFP_KERNEL));
    }
    ~kernel_part() {
        if (!IS_ERR(m)) put_mtd_device(m);
        kfree(buf);
        kfree(page);
    }
    bool ok() const { return !IS_ERR(m) && buf && page; }
    int erase(u64 at) {
        erase_request req = {};
        req.device = m;
        req.address = at;
        req.length = kBlock;
        return mtd_erase(m, &req);
    }
    int write(u64 at, const u8* data) {
        size_t ret;
        return mtd_write(m, static_cast<loff_t>(at), kPage, &ret, data);
    }
    int read(u64 at, u8* out, size_t len = kPage) {
        size_t ret;
        return mtd_read(m, static_cast<loff_t>(at), len, &ret, out);
    }
    void fill(u8 seed) {
        for (u32 i = 0; i < kPage; i++) page[i] = static_cast<u8>(i * 13 + seed);
    }
};

}  // namespace

KTEST_SUITE(nand_chip_and_partitions_at_boot) {
    // The box's map on its 256 MiB chip, tables in the last four blocks.
    struct {
        const char* name;
        u64 size;
        u32 bbt_blocks;
    } parts[] = {{"complete", 248ull << 20, 4}, {"kernel", 6ull << 20, 0}, {"rootfs", 242ull << 20, 4}};
    for (auto& p : parts) {
        mtd_device* m = get_mtd_device_nm(p.name);
        KT_ASSERT(t, !IS_ERR(m));
        KT_EXPECT_EQ(t, m->size, p.size);
        KT_EXPECT_EQ(t, m->erasesize, kBlock);
        KT_EXPECT_EQ(t, m->writesize, kPage);
        KT_EXPECT_EQ(t, m->oobsize, 64u);
        KT_EXPECT_EQ(t, m->type, MTD_TYPE_NAND);
        KT_EXPECT_EQ(t, m->ecc_strength, 2u);
        KT_EXPECT_EQ(t, m->bitflip_threshold, 2u);
        KT_EXPECT_EQ(t, m->ecc_stats.bbt_blocks, p.bbt_blocks);
        KT_EXPECT_EQ(t, m->oob_available, 7u);  // BCH-8 on 1 KiB sectors leaves (1,3) and (32,4)
        KT_EXPECT(t, mtd_is_partition(m));
        KT_EXPECT_EQ(t, mtd_get_device_size(m), 256ull << 20);
        put_mtd_device(m);
    }
    sysfs_files proc("/ktnandproc", "proc");
    char text[256];
    KT_EXPECT(t, proc.read("mtd", text, sizeof text) > 0);
    KT_EXPECT_STREQ(t, text,
                    "dev:    size   erasesize  name\n"
                    "mtd0: 0f800000 00020000 \"complete\"\n"
                    "mtd1: 00600000 00020000 \"kernel\"\n"
                    "mtd2: 0f200000 00020000 \"rootfs\"\n");
    sysfs_files sys("/ktnandsys");
    KT_EXPECT(t, sys.read("class/mtd/mtd2/name", text, sizeof text) > 0);
    KT_EXPECT_STREQ(t, text, "rootfs\n");
    KT_EXPECT(t, sys.read("class/mtd/mtd2/bbt_blocks", text, sizeof text) > 0);
    KT_EXPECT_STREQ(t, text, "4\n");

    mtd_device* rootfs = get_mtd_device_nm("rootfs");
    KT_ASSERT(t, !IS_ERR(rootfs));
    // The table blocks are reserved: bad to their users.
    KT_EXPECT_EQ(t, mtd_block_isbad(rootfs, static_cast<loff_t>(rootfs->size - kBlock)), 1);
    KT_EXPECT_EQ(t, mtd_block_isreserved(rootfs, static_cast<loff_t>(rootfs->size - 4 * kBlock)), 1);
    KT_EXPECT_EQ(t, mtd_block_isbad(rootfs, static_cast<loff_t>(rootfs->size - 5 * kBlock)), 0);
    put_mtd_device(rootfs);
}

KTEST_SUITE(nand_page_io_and_spare_areas) {
    kernel_part k;
    KT_ASSERT(t, k.ok());
    KT_ASSERT(t, k.erase(0) == 0);
    KT_EXPECT_EQ(t, k.read(kPage, k.buf), 0);
    for (u32 i = 0; i < kPage; i++) KT_ASSERT(t, k.buf[i] == 0xff);
    k.fill(1);
    KT_ASSERT(t, k.write(0, k.page) == 0);
    KT_EXPECT_EQ(t, k.read(0, k.buf), 0);
    KT_EXPECT(t, memcmp(k.buf, k.page, kPage) == 0);
    // A partial read, and a read over two pages.
    KT_EXPECT_EQ(t, k.read(100, k.buf, 100), 0);
    KT_EXPECT(t, memcmp(k.buf, k.page + 100, 100) == 0);
    KT_EXPECT_EQ(t, k.read(0, k.buf, 2 * kPage), 0);
    KT_EXPECT(t, k.buf[kPage] == 0xff);
    // Writes must be whole pages on this chip.
    size_t ret;
    KT_EXPECT_EQ(t, mtd_write(k.m, 512, 512, &ret, k.page), -EINVAL);

    // Spare bytes in the layout's free areas travel with a page.
    u8 oob[16], back[16];
    for (u32 i = 0; i < 7; i++) oob[i] = static_cast<u8>(0xa0 + i);
    mtd_oob_request req = {OOB_AUTO, kPage, 0, 7, 0, 0, k.page, oob};
    k.fill(2);
    KT_ASSERT(t, mtd_write_oob(k.m, 2 * kPage, &req) == 0);
    mtd_oob_request rreq = {OOB_AUTO, 0, 0, 7, 0, 0, nullptr, back};
    KT_EXPECT_EQ(t, mtd_read_oob(k.m, 2 * kPage, &rreq), 0);
    KT_EXPECT_EQ(t, rreq.oob_returned_length, 7u);
    KT_EXPECT(t, memcmp(back, oob, 7) == 0);
    rreq.oob_offset = 7;  // the per-page limit
    KT_EXPECT_EQ(t, mtd_read_oob(k.m, 2 * kPage, &rreq), -EINVAL);
}

// The controller reports a sector corrected only from its threshold (12
// bits of a 1 KiB sector); the read then reports the bits it really took,
// and the device's statistics count them.
KTEST_SUITE(nand_ecc_outcomes) {
    kernel_part k;
    KT_ASSERT(t, k.ok());
    const u64 at = 4 * kBlock;
    struct {
        int flips_sector0, flips_sector1;
        int want;
        u32 corrected, failed;
    } cases[] = {
        {0, 0, 0, 0, 0},
        {3, 0, 0, 0, 0},                 // below the controller's threshold: silent
        {12, 0, -EUCLEAN, 12, 0},        // reported with its real count
        {0, 14, -EUCLEAN, 14, 0},
        {17, 0, -EBADMSG, 0, 1},         // beyond BCH-16 per 1 KiB
    };
    for (auto& c : cases) {
        KT_ASSERT(t, k.erase(at) == 0);
        k.fill(static_cast<u8>(c.flips_sector0 + c.flips_sector1));
        KT_ASSERT(t, k.write(at, k.page) == 0);
        for (int i = 0; i < c.flips_sector0; i++) flip(kKernelPart + at, static_cast<u32>(i * 50), i % 8);
        for (int i = 0; i < c.flips_sector1; i++) flip(kKernelPart + at, 1024 + static_cast<u32>(i * 50), i % 8);
        mtd_ecc_stats before = k.m->ecc_stats;
        KT_EXPECT_EQ(t, k.read(at, k.buf), c.want);
        KT_EXPECT_EQ(t, k.m->ecc_stats.corrected - before.corrected, c.corrected);
        KT_EXPECT_EQ(t, k.m->ecc_stats.failed - before.failed, c.failed);
        if (c.want != -EBADMSG) KT_EXPECT(t, memcmp(k.buf, k.page, kPage) == 0);
    }

    // A partial read of a page whose first sector was corrected and whose
    // second is beyond repair: the bytes asked for are the corrected ones,
    // not those of the driver's raw re-read.
    KT_ASSERT(t, k.erase(at) == 0);
    k.fill(9);
    KT_ASSERT(t, k.write(at, k.page) == 0);
    for (int i = 0; i < 12; i++) flip(kKernelPart + at, static_cast<u32>(i * 8), 1);
    for (int i = 0; i < 17; i++) flip(kKernelPart + at, 1024 + static_cast<u32>(i * 50), 2);
    KT_EXPECT_EQ(t, k.read(at, k.buf, 100), -EBADMSG);
    KT_EXPECT(t, memcmp(k.buf, k.page, 100) == 0);
}

// Erased pages read as 0xff even with a few flipped bits; a page with data
// but an untouched spare area (written raw, or torn) is not erased.
KTEST_SUITE(nand_erased_page_detection) {
    kernel_part k;
    KT_ASSERT(t, k.ok());
    const u64 at = 5 * kBlock;
    KT_ASSERT(t, k.erase(at) == 0);
    flip(kKernelPart + at, 10, 0);
    flip(kKernelPart + at, 700, 5);
    flip(kKernelPart + at, 1500, 7);
    u32 failed = k.m->ecc_stats.failed;
    KT_EXPECT_EQ(t, k.read(at, k.buf), 0);
    for (u32 i = 0; i < kPage; i++) KT_ASSERT(t, k.buf[i] == 0xff);
    KT_EXPECT_EQ(t, k.m->ecc_stats.failed, failed);
    KT_EXPECT(t, log_count("bitflips in apparent erased page") > 0);

    // Written without ECC: twenty zero bits in the data, none in the spare.
    memset(k.page, 0xff, kPage);
    for (int i = 0; i < 20; i++) k.page[i * 30] = 0xfe;
    mtd_oob_request raw = {OOB_RAW, kPage, 0, 0, 0, 0, k.page, nullptr};
    KT_ASSERT(t, mtd_write_oob(k.m, at + kPage, &raw) == 0);
    KT_EXPECT_EQ(t, k.read(at + kPage, k.buf), -EBADMSG);
    KT_EXPECT_EQ(t, k.m->ecc_stats.failed, failed + 1);
    KT_EXPECT_EQ(t, k.buf[0], 0xfe);  // delivered as stored, never as erased
}

KTEST_SUITE(nand_bad_block_marking_and_table) {
    kernel_part k;
    KT_ASSERT(t, k.ok());
    const u64 at = 40 * kBlock;
    u32 bad = k.m->ecc_stats.bad_blocks;
    KT_EXPECT_EQ(t, mtd_block_isbad(k.m, static_cast<loff_t>(at)), 0);
    KT_EXPECT_EQ(t, mtd_block_markbad(k.m, static_cast<loff_t>(at)), 0);
    KT_EXPECT_EQ(t, mtd_block_isbad(k.m, static_cast<loff_t>(at)), 1);
    KT_EXPECT_EQ(t, k.m->ecc_stats.bad_blocks, bad + 1);
    KT_EXPECT_EQ(t, mtd_block_markbad(k.m, static_cast<loff_t>(at)), 0);  // already bad: nothing more
    KT_EXPECT_EQ(t, k.m->ecc_stats.bad_blocks, bad + 1);
    KT_EXPECT_EQ(t, k.erase(at), -EIO);
    KT_EXPECT(t, log_count("attempt to erase a bad block") > 0);

    // The main table's block fails its erase: marking must say so even
    // though the mirror is written.
    fail_next_op_in(2047);
    int ret = mtd_block_markbad(k.m, static_cast<loff_t>(at + kBlock));
    KT_EXPECT(t, ret < 0);
    KT_EXPECT_EQ(t, mtd_block_isbad(k.m, static_cast<loff_t>(at + kBlock)), 1);
}

KTEST_SUITE(nand_software_hamming) {
    u8 data[512], code[3], calc[3];
    memset(data, 0xff, sizeof data);
    __nand_calculate_ecc(data, 512, code);
    KT_EXPECT(t, code[0] == 0xff && code[1] == 0xff && code[2] == 0xff);
    KT_EXPECT_EQ(t, __nand_correct_data(data, code, code, 512), 0);

    for (u32 i = 0; i < 512; i++) data[i] = static_cast<u8>(i * 31 + 7);
    u8 orig[512];
    memcpy(orig, data, sizeof orig);
    __nand_calculate_ecc(data, 512, code);
    data[0x1a5] ^= 1u << 3;
    __nand_calculate_ecc(data, 512, calc);
    KT_EXPECT_EQ(t, __nand_correct_data(data, code, calc, 512), 1);
    KT_EXPECT(t, memcmp(data, orig, 512) == 0);

    // A flipped bit of the stored code: reported, data untouched.
    u8 bad_code[3] = {code[0], static_cast<u8>(code[1] ^ 0x10), code[2]};
    __nand_calculate_ecc(data, 512, calc);
    KT_EXPECT_EQ(t, __nand_correct_data(data, bad_code, calc, 512), 1);
    KT_EXPECT(t, memcmp(data, orig, 512) == 0);

    data[3] ^= 0x01;
    data[200] ^= 0x40;
    __nand_calculate_ecc(data, 512, calc);
    KT_EXPECT_EQ(t, __nand_correct_data(data, code, calc, 512), -1);

    // 256-byte steps: the last two bits of the third byte stay set.
    for (u32 i = 0; i < 256; i++) data[i] = orig[i];
    __nand_calculate_ecc(data, 256, code);
    KT_EXPECT_EQ(t, code[2] & 3, 3);
    data[77] ^= 1u << 6;
    __nand_calculate_ecc(data, 256, calc);
    KT_EXPECT_EQ(t, __nand_correct_data(data, code, calc, 256), 1);
    KT_EXPECT(t, memcmp(data, orig, 256) == 0);
}

namespace {

// The parameter pages the board's chip serves, as the run's --nand-onfi
// gave them ("nand_onfi=KIND"; none by default).
char onfi_kind[16] = "none";
int onfi_kind_setup(char* s) {
    strlcpy(onfi_kind, s, sizeof(onfi_kind));
    return 1;
}
__setup("nand_onfi=", onfi_kind_setup);

}  // namespace

// What identification made of the chip's parameter pages: the ONFI version
// and the ECC requirement from the page, from the extended page, or none
// when the extended page's CRC is bad (with the warning).
KTEST_SUITE(nand_onfi_parameter_pages) {
    device* dev = bus_find_device_by_name(&platform_bus_type, nullptr, "brcmnand.0");
    KT_ASSERT(t, dev);
    // The controller's record starts with the chip's.
    const auto* chip = static_cast<const nand_device*>(platform_get_drvdata(to_platform_device(dev)));
    KT_ASSERT(t, chip);
    static const struct {
        const char* kind;
        int onfi_version;
        u16 strength, step;
        bool ext_warning;
    } cases[] = {
        {"none", 0, 0, 0, false},
        {"ecc-in-page", 20, 4, 512, false},
        {"extended", 23, 8, 1024, false},
        {"bad-extended", 23, 0, 0, true},
    };
    bool known = false;
    for (const auto& c : cases) {
        if (strcmp(c.kind, onfi_kind)) continue;
        known = true;
        KT_EXPECT_EQ(t, chip->onfi_version, c.onfi_version);
        KT_EXPECT_EQ(t, chip->required_ecc_strength, c.strength);
        KT_EXPECT_EQ(t, chip->required_ecc_step, c.step);
        KT_EXPECT_EQ(t, log_count("nand: Failed to detect ONFI extended param page") > 0, c.ext_warning);
        // The geometry the page gives is the chip's.
        KT_EXPECT_EQ(t, chip->chip_size, 256ull << 20);
        if (c.onfi_version) KT_EXPECT_STREQ(t, reinterpret_cast<const char*>(chip->param_page + 32), "SAMSUNG");
    }
    KT_EXPECT(t, known);
    put_device(dev);

    // The SDR timing modes: faster cycles mode by mode, none past 5.
    u32 last_rc = ~0u;
    for (int mode = 0; mode <= 5; mode++) {
        const nand_sdr_timings* tm = onfi_async_timing_mode_to_sdr_timings(mode);
        KT_ASSERT(t, !IS_ERR(tm));
        KT_EXPECT(t, tm->tRC_min < last_rc);
        last_rc = tm->tRC_min;
    }
    KT_EXPECT_EQ(t, onfi_async_timing_mode_to_sdr_timings(0)->tRC_min, 100000u);
    KT_EXPECT_EQ(t, PTR_ERR(onfi_async_timing_mode_to_sdr_timings(6)), static_cast<long>(-EINVAL));
}

// Deep sleep powers the controller down and resets it: the chip-select
// set-up, timings, threshold and interrupt mask are as before afterwards,
// and pages still read and write. The timing words are set to values of
// the test's own first, which only a save and restore keeps.
KTEST_SUITE(nand_registers_across_deep_sleep) {
    kernel_part k;
    KT_ASSERT(t, k.ok());
    auto reg = [](u32 off) { return *reinterpret_cast<volatile u32*>(0x90412800u + off); };
    const u32 t1 = reg(0x50), t2 = reg(0x54);
    port_write(0x50, 0x6a5a4b3b);
    port_write(0x54, 0x00001c2d);
    static constexpr u32 offs[] = {0x14, 0x18, 0x40, 0x48, 0x50, 0x54, 0x84};
    u32 before[7];
    for (int i = 0; i < 7; i++) before[i] = reg(offs[i]);
    auto intc_mask = [] { return *reinterpret_cast<volatile u32*>(0x90411000u + 0x0c) & 0x01000000u; };
    u32 mask_before = intc_mask();

    u64 at = 20 * kBlock;
    KT_ASSERT(t, k.erase(at) == 0);
    k.fill(5);
    KT_ASSERT(t, k.write(at, k.page) == 0);

    sysfs_files sys("/ktnandpm");
    KT_ASSERT(t, sys.write("devices/platform/brcmstb/standby_timeout", "1") > 0);
    KT_ASSERT(t, sys.write("devices/platform/brcmstb/standby_flags", "0x1") > 0);
    freezer_do_not_count();
    int err = pm_suspend(PM_SUSPEND_MEM);
    freezer_count();
    ignore_result(sys.write("devices/platform/brcmstb/standby_flags", "0"));
    KT_ASSERT(t, err == 0);

    for (int i = 0; i < 7; i++)
        if (!KT_EXPECT_EQ(t, reg(offs[i]), before[i])) printk("  register 0x%x\n", offs[i]);
    KT_EXPECT_EQ(t, intc_mask(), mask_before);
    KT_EXPECT_EQ(t, k.read(at, k.buf), 0);
    KT_EXPECT(t, !memcmp(k.buf, k.page, kPage));
    k.fill(9);
    KT_EXPECT_EQ(t, k.write(at + kPage, k.page), 0);
    KT_EXPECT_EQ(t, k.read(at + kPage, k.buf), 0);
    KT_EXPECT(t, !memcmp(k.buf, k.page, kPage));
    KT_EXPECT_EQ(t, k.erase(at), 0);
    port_write(0x50, t1);
    port_write(0x54, t2);
}

// Every sleep transition holds the chip from its way down to its way up,
// hibernation's too: a read started in between waits for the way up, so
// no operation is in flight when the image is made or the box jumps into
// a restored kernel.
KTEST_SUITE(nand_held_across_sleep_transitions) {
    kernel_part k;
    KT_ASSERT(t, k.ok());
    mtd_device* whole = get_mtd_device_nm("complete");
    KT_ASSERT(t, !IS_ERR(whole));
    const dev_pm_ops* pm = whole->device.class_->pm;
    struct reader_state {
        kernel_part* k;
        completion done;
        int err;
    } r = {&k, {}, 0};
    struct {
        const char* name;
        int (*down)(device*);
        int (*up)(device*);
    } phases[] = {{"suspend", pm->suspend, pm->resume},
                  {"freeze", pm->freeze, pm->thaw},
                  {"poweroff", pm->poweroff, pm->restore}};
    for (auto& ph : phases) {
        if (!KT_EXPECT(t, ph.down && ph.up)) {
            printk("  %s has no hook\n", ph.name);
            continue;
        }
        KT_ASSERT(t, ph.down(&whole->device) == 0);
        init_completion(&r.done);
        task_struct* reader = kthread_run(
            [](void* p) {
                auto* rs = static_cast<reader_state*>(p);
                rs->err = rs->k->read(0, rs->k->buf);
                complete(&rs->done);
                return 0;
            },
            &r, "ktnandrd");
        if (!KT_EXPECT(t, !IS_ERR(reader))) {
            ph.up(&whole->device);
            continue;
        }
        if (!KT_EXPECT_EQ(t, wait_for_completion_timeout(&r.done, msecs_to_jiffies(50)), 0ul))
            printk("  a read ran while %s held the chip\n", ph.name);
        ph.up(&whole->device);
        KT_EXPECT(t, wait_for_completion_timeout(&r.done, msecs_to_jiffies(2000)) != 0);
        KT_EXPECT_EQ(t, r.err, 0);
    }
    put_mtd_device(whole);
}

// A command whose completion interrupt never comes: the wait gives up after
// its time-out and reports the command and the controller's state, the
// chip's status byte among it, and the read goes on with that status.
KTEST_SUITE(nand_command_timeout_report) {
    kernel_part k;
    KT_ASSERT(t, k.ok());
    auto intc = [](u32 off) -> volatile u32& { return *reinterpret_cast<volatile u32*>(0x90411000u + off); };
    const u64 at = 21 * kBlock;
    KT_ASSERT(t, k.erase(at) == 0);
    k.fill(3);
    KT_ASSERT(t, k.write(at, k.page) == 0);

    printk("nand timeout test: start\n");
    intc(0x10) = 0x01000000u;  // mask the controller's completion
    int ret = k.read(at, k.buf);
    intc(0x08) = 0x01000000u;  // drop what came meanwhile, so no wait is woken early
    intc(0x14) = 0x01000000u;
    KT_EXPECT_EQ(t, ret, 0);
    KT_EXPECT(t, !memcmp(k.buf, k.page, kPage));

    char want[64];
    u32 intfc = *reinterpret_cast<volatile u32*>(0x90412800u + 0x6c);
    snprintf(want, sizeof want, "intfc status %08lx\n", static_cast<unsigned long>(intfc));
    KT_EXPECT(t, log_count("timeout waiting for command", "nand timeout test: start") >= 1);
    KT_EXPECT(t, log_count(want, "nand timeout test: start") >= 1);
    KT_EXPECT_EQ(t, k.read(at, k.buf), 0);
}

// The controller driver clears its write-protect override at start, before
// any chip is probed: a boot option setting it changes nothing, and the
// chip's status reaches the core as the chip gives it (not protected).
// Also run with "brcmstb_nand.wp_on=1" on the command line.
KTEST_SUITE(nand_write_protect_override) {
    sysfs_files sys("/ktnandwp");
    char text[16];
    KT_ASSERT(t, sys.read("module/brcmstb_nand/parameters/wp_on", text, sizeof text) > 0);
    KT_EXPECT_STREQ(t, text, "0\n");
    kernel_part k;
    KT_ASSERT(t, k.ok());
    KT_EXPECT_EQ(t, k.erase(0), 0);
    k.fill(5);
    KT_EXPECT_EQ(t, k.write(0, k.page), 0);
}
