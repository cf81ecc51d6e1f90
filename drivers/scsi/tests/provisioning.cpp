// Logical block provisioning of a SCSI disk: the discard method chosen from
// what the unit reports, discards sent as UNMAP with its parameter list, a
// unit refusing WRITE SAME turned off it while zero-out still works, and
// the provisioning_mode and max_write_same_blocks attributes.
#include <ulvek/ktest.h>

#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/genhd.h>

#include "scsi_fixture.h"
#include "tests/kernel/log-count.h"
#include "tests/kernel/sysfs-files.h"

namespace {

scsi_disk* sdkp_of(one_disk_state* f) {
    return static_cast<scsi_disk*>(dev_get_drvdata(&f->sdev()->sdev_gendev));
}

// An attribute of the disk's scsi_disk node, relative to sysfs.
const char* disk_attr(one_disk_state* f, const char* name, char* buf, size_t n) {
    snprintf(buf, n, "class/scsi_disk/%u:0:0:0/%s", f->rh->shost->host_no, name);
    return buf;
}

struct lbp_unit {
    bool lbpme, lbprz, page;
    u8 flags;
    u32 max_unmap;
};

// A disk of 8192 blocks, 64 KiB backed, with the given provisioning.
bool start(one_disk_state* f, const lbp_unit& u) {
    f->lun.lbpme = u.lbpme;
    f->lun.lbprz = u.lbprz;
    f->lun.lbp_page = u.page;
    f->lun.lbp_flags = u.flags;
    f->lun.max_unmap_blocks = u.max_unmap;
    return f->start(8192, 64 * 1024);
}

}  // namespace

KTEST_SUITE(provisioning_mode_from_the_unit) {
    constexpr u8 LBPU = 0x80, LBPWS = 0x40, LBPWS10 = 0x20;
    struct {
        lbp_unit unit;
        u8 mode;       // 0 full, 1 unmap, 2 writesame_16, 3 writesame_10, 5 disabled
        u32 max_sectors;
        bool zeroes;
    } cases[] = {
        {{false, false, false, 0, 0}, 0, 0, false},
        {{true, false, false, 0, 0}, 2, 0x7fffff, false},
        {{true, false, false, 0, 1024}, 1, 1024, false},
        {{true, true, true, LBPU | LBPWS, 1024}, 2, 0x7fffff, true},
        {{true, false, true, LBPU | LBPWS, 1024}, 1, 1024, false},
        {{true, false, true, LBPWS10, 0}, 3, 0xffff, false},
        {{true, false, true, 0, 0}, 5, 0, false},
    };
    for (auto& c : cases) {
        heap_fixture<one_disk_state> f;
        KT_ASSERT(t, f && start(f.p, c.unit));
        scsi_disk* sdkp = sdkp_of(f.p);
        blkdev_queue* q = f->disk->io_queue;
        KT_EXPECT_EQ(t, sdkp->lbpme, c.unit.lbpme ? 1u : 0u);
        KT_EXPECT_EQ(t, sdkp->provisioning_mode, c.mode);
        KT_EXPECT_EQ(t, blk_queue_discard(q), c.max_sectors != 0);
        if (c.mode != 0) KT_EXPECT_EQ(t, q->dev_limits.max_discard_sectors, c.max_sectors);
        if (c.mode != 0) KT_EXPECT_EQ(t, q->dev_limits.discard_zeroes_data, c.zeroes ? 1u : 0u);
    }
}

KTEST_SUITE(discard_as_unmap) {
    heap_fixture<one_disk_state> f;
    KT_ASSERT(t, f && start(f.p, {true, false, false, 0, 4096}));
    KT_ASSERT(t, sdkp_of(f.p)->provisioning_mode == 1);
    memset(f->lun.data, 0x5a, 64 * 1024);
    bdev* b = bdget_disk(f->disk, 0);
    KT_ASSERT(t, b && blkdev_get(b, FMODE_READ | FMODE_WRITE, nullptr) == 0);
    KT_EXPECT_EQ(t, blkdev_issue_discard(b, 16, 16, GFP_KERNEL, 0), 0);
    KT_EXPECT_EQ(t, f->lun.unmaps, 1u);
    KT_EXPECT_EQ(t, f->lun.last_cdb[0], static_cast<u8>(UNMAP));
    KT_EXPECT_EQ(t, f->lun.last_cdb[8], 24);
    KT_EXPECT_EQ(t, f->lun.data[16 * 512], 0);
    KT_EXPECT_EQ(t, f->lun.data[32 * 512 - 1], 0);
    KT_EXPECT_EQ(t, f->lun.data[32 * 512], 0x5a);
    KT_EXPECT_EQ(t, f->lun.data[16 * 512 - 1], 0x5a);
    // Past the backed bytes: the parameter list as the unit saw it.
    KT_EXPECT_EQ(t, blkdev_issue_discard(b, 0x1234, 16, GFP_KERNEL, 0), 0);
    const u8 want[24] = {0, 22, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0, 0, 0, 16, 0, 0, 0, 0};
    KT_EXPECT_EQ(t, memcmp(f->lun.unmap_list, want, sizeof(want)), 0);
    blkdev_put(b, FMODE_READ | FMODE_WRITE);
}

// A unit that does not know WRITE SAME: the first zero-out asks it, is
// refused (quietly), turns WRITE SAME off and zeroes by writing instead.
KTEST_SUITE(write_same_refused_then_zeroout_writes) {
    heap_fixture<one_disk_state> f;
    KT_ASSERT(t, f && start(f.p, {false, false, false, 0, 0}));
    f->lun.write_same = false;
    blkdev_queue* q = f->disk->io_queue;
    KT_EXPECT_EQ(t, q->dev_limits.max_write_same_sectors, 0xffffu);
    memset(f->lun.data, 0x5a, 64 * 1024);
    bdev* b = bdget_disk(f->disk, 0);
    KT_ASSERT(t, b && blkdev_get(b, FMODE_READ | FMODE_WRITE, nullptr) == 0);
    KT_EXPECT_EQ(t, blkdev_issue_zeroout(b, 8, 12, GFP_KERNEL, true), 0);
    KT_EXPECT_EQ(t, f->lun.opcode_seen[WRITE_SAME], 1u);
    KT_EXPECT_EQ(t, f->sdev()->no_write_same, 1u);
    KT_EXPECT_EQ(t, q->dev_limits.max_write_same_sectors, 0u);
    KT_EXPECT_EQ(t, f->lun.data[8 * 512], 0);
    KT_EXPECT_EQ(t, f->lun.data[20 * 512 - 1], 0);
    KT_EXPECT_EQ(t, f->lun.data[20 * 512], 0x5a);
    // A unit that takes it: one WRITE SAME(10) of the whole range.
    f->lun.write_same = true;
    f->sdev()->no_write_same = 0;
    memset(f->lun.data, 0x5a, 64 * 1024);
    sysfs_files sys("/tmp/sdprov");
    KT_ASSERT(t, sys.mounted());
    char ws[96];
    KT_EXPECT_EQ(t, sys.write(disk_attr(f.p, "max_write_same_blocks", ws, sizeof ws), "65535"), 5L);
    KT_EXPECT_EQ(t, blkdev_issue_zeroout(b, 8, 12, GFP_KERNEL, false), 0);
    KT_EXPECT_EQ(t, f->lun.write_sames, 1u);
    KT_EXPECT_EQ(t, f->lun.last_cdb[0], static_cast<u8>(WRITE_SAME));
    KT_EXPECT_EQ(t, get_be16(&f->lun.last_cdb[7]), 12u);
    KT_EXPECT_EQ(t, f->lun.data[19 * 512], 0);
    KT_EXPECT_EQ(t, f->lun.data[7 * 512], 0x5a);
    blkdev_put(b, FMODE_READ | FMODE_WRITE);
}

KTEST_SUITE(provisioning_attributes) {
    heap_fixture<one_disk_state> f;
    KT_ASSERT(t, f && start(f.p, {true, false, false, 0, 1024}));
    sysfs_files sys("/tmp/sdprov");
    KT_ASSERT(t, sys.mounted());
    char pm[96], ws[96];
    disk_attr(f.p, "provisioning_mode", pm, sizeof pm);
    disk_attr(f.p, "max_write_same_blocks", ws, sizeof ws);
    char buf[32];
    KT_EXPECT(t, sys.read(pm, buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "unmap\n");
    scsi_disk* sdkp = sdkp_of(f.p);
    blkdev_queue* q = f->disk->io_queue;
    struct {
        const char* text;
        long result;
        u8 mode;
    } modes[] = {
        {"writesame_10", 12, 3}, {"unmap\n", -EINVAL, 3}, {"full", -EINVAL, 3}, {"bogus", -EINVAL, 3},
        {"disabled", 8, 5},      {"unmap", 5, 1},
    };
    for (auto& m : modes) {
        KT_EXPECT_EQ(t, sys.write(pm, m.text), m.result);
        KT_EXPECT_EQ(t, sdkp->provisioning_mode, m.mode);
    }
    KT_EXPECT_EQ(t, blk_queue_discard(q), true);
    KT_EXPECT_EQ(t, sys.write(ws, "0"), 1L);
    KT_EXPECT_EQ(t, f->sdev()->no_write_same, 1u);
    KT_EXPECT_EQ(t, q->dev_limits.max_write_same_sectors, 0u);
    KT_EXPECT_EQ(t, sys.write(ws, "8388608"), 7L);
    KT_EXPECT_EQ(t, f->sdev()->no_write_same, 1u);
    KT_EXPECT_EQ(t, sys.write(ws, "100"), 3L);
    KT_EXPECT_EQ(t, f->sdev()->no_write_same, 0u);
    KT_EXPECT_EQ(t, q->dev_limits.max_write_same_sectors, 100u);
    KT_EXPECT_EQ(t, sys.write(ws, "x"), static_cast<long>(-EINVAL));
}

// The protection attributes of a disk on a host without protection
// information, the application-tag owner read for a protected one, and
// its request queue's runtime power tied to the unit.
KTEST_SUITE(disk_protection_attributes_and_queue_power) {
    heap_fixture<one_disk_state> f;
    KT_ASSERT(t, f && start(f.p, {false, false, false, 0, 0}));
    KT_EXPECT(t, f->disk->io_queue->pm_device == &f->sdev()->sdev_gendev);
    sysfs_files sys("/tmp/sdprot");
    KT_ASSERT(t, sys.mounted());
    char pt[96], pm[96], ato[96], buf[32];
    disk_attr(f.p, "protection_type", pt, sizeof pt);
    disk_attr(f.p, "protection_mode", pm, sizeof pm);
    disk_attr(f.p, "app_tag_own", ato, sizeof ato);
    KT_EXPECT_EQ(t, sys.write(pt, "2"), 1L);
    KT_EXPECT_EQ(t, sdkp_of(f.p)->protection_type, 2u);
    KT_EXPECT_EQ(t, sys.write(pt, "7"), 1L);
    KT_EXPECT_EQ(t, sdkp_of(f.p)->protection_type, 2u);
    KT_EXPECT(t, sys.read(pm, buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "none\n");
    KT_EXPECT(t, sys.read(ato, buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "0\n");
    // A protected disk asks its control page who owns the application tag.
    f->lun.ato = true;
    ignore_result(revalidate_disk(f->disk));
    KT_EXPECT(t, sys.read(ato, buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "1\n");
    // A header claiming more block descriptors than the answer holds puts
    // the page past the buffer: no page, and nothing read beyond it.
    scsi_disk* sdkp = sdkp_of(f.p);
    f->sdev()->use_10_for_ms = 1;
    f->lun.mode_bd_claim = 600;
    sdkp->ato = 0;
    sdkp->first_scan = 1;
    int failed = log_count("getting Control mode page failed, assume no ATO");
    ignore_result(revalidate_disk(f->disk));
    KT_EXPECT_EQ(t, log_count("getting Control mode page failed, assume no ATO") - failed, 1);
    KT_EXPECT_EQ(t, sdkp->ato, 0u);
    f->lun.mode_bd_claim = 0;
    KT_EXPECT_EQ(t, sys.write(pt, "0"), 1L);
}

// cache_type: a change is sent to the unit's caching page unless it is
// "temporary"; the name needs its line end; a unit whose MODE SENSE header
// claims more block descriptors than its answer holds is refused before
// anything is written past the page.
KTEST_SUITE(cache_type_store) {
    heap_fixture<one_disk_state> f;
    KT_ASSERT(t, f && start(f.p, {false, false, false, 0, 0}));
    sysfs_files sys("/tmp/sdcache");
    KT_ASSERT(t, sys.mounted());
    char ct[96], buf[48];
    disk_attr(f.p, "cache_type", ct, sizeof ct);
    scsi_disk* sdkp = sdkp_of(f.p);
    u32 selects = f->lun.opcode_seen[MODE_SELECT];
    KT_EXPECT_EQ(t, sys.write(ct, "write through\n"), 14L);
    KT_EXPECT_EQ(t, f->lun.opcode_seen[MODE_SELECT] - selects, 1u);
    KT_EXPECT(t, !f->lun.wce && !f->lun.rcd);
    KT_EXPECT_EQ(t, sdkp->wce, 0u);
    KT_EXPECT_EQ(t, sys.write(ct, "write back"), static_cast<long>(-EINVAL));
    KT_EXPECT_EQ(t, sys.write(ct, "write back\n"), 11L);
    KT_EXPECT(t, f->lun.wce && !f->lun.rcd);
    KT_EXPECT_EQ(t, sdkp->wce, 1u);
    selects = f->lun.opcode_seen[MODE_SELECT];
    KT_EXPECT_EQ(t, sys.write(ct, "temporary none\n"), 15L);
    KT_EXPECT_EQ(t, f->lun.opcode_seen[MODE_SELECT], selects);
    KT_EXPECT(t, sys.read(ct, buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "none\n");
    KT_EXPECT(t, f->lun.wce);  // the unit was not told

    f->lun.mode_bd_claim = 200;
    KT_EXPECT_EQ(t, sys.write(ct, "write through\n"), static_cast<long>(-EINVAL));
    KT_EXPECT_EQ(t, f->lun.opcode_seen[MODE_SELECT], selects);
    f->lun.mode_bd_claim = 0;
}
