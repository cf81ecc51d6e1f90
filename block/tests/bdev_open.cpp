// Block-device records reached by path: lookups through device nodes,
// exclusive claims, read-only refusal, what a media change or a resize of
// the disk does to the device's cache, and the sysfs links of stacked disks.
#include <ulvek/backing-dev.h>
#include <ulvek/delay.h>
#include <ulvek/pagemap.h>
#include <ulvek/slab.h>
#include <ulvek/vmalloc.h>

#include "../../kernel/sched/tests/kthread_fixture.h"
#include "../../tests/kernel/cpu-pin.h"
#include "../../tests/kernel/log-count.h"
#include "../../tests/kernel/sysfs-files.h"
#include "bio_batch.h"
#include "ram_disk_fixture.h"

namespace {

constexpr int DISK_MINOR = 40;

int holder_a, holder_b;  // their addresses are the holders

// A disk whose driver reports media events on demand.
unsigned pending_events;
int revalidations;

unsigned test_check_events(gendisk*, unsigned clearing) {
    unsigned e = pending_events & clearing;
    pending_events &= ~clearing;
    return e;
}

int test_revalidate(gendisk*) {
    revalidations++;
    return 0;
}

int opens, releases;
int test_open(bdev*, u32) {
    opens++;
    return 0;
}
void test_release(gendisk*, u32) { releases++; }

// A driver that lets the disk's memory be addressed directly, a page at a
// time (the memory is virtually, not physically, contiguous).
long test_direct_access(bdev* b, sector_t sector, void** addr, unsigned long* pfn, long) {
    char* at = static_cast<ram_disk*>(b->bd_disk->owner_data)->data + (sector << 9);
    *addr = at;
    *pfn = vmalloc_to_pfn(at);
    return PAGE_SIZE;
}

constexpr bdev_ops dax_ops = {.direct_access = test_direct_access};

constexpr bdev_ops media_ops = {
    .open = test_open,
    .release = test_release,
    .revalidate_disk = test_revalidate,
    .check_events = test_check_events,
};

}  // namespace

KTEST_SUITE(bdev_lookup_by_path_and_claims) {
    kernel_ds_scope ds;
    ram_disk_node d("pcpath", DISK_MINOR, 64);
    KT_ASSERT(t, d.ok());
    char other[48], plain[48];
    snprintf(other, sizeof(other), "%s2", d.path());
    snprintf(plain, sizeof(plain), "%sf", d.path());
    KT_ASSERT(t, sys_mknod(other, S_IFBLK | 0600, new_encode_dev(MKDEV(RAM_DISK_MAJOR, DISK_MINOR))) == 0);
    KT_ASSERT(t, write_file(plain, "x") == 1);

    struct {
        const char* path;
        long err;
    } const bad[] = {{"", -EINVAL}, {plain, -ENOTBLK}, {"/pcpath/none", -ENOENT}};
    for (const auto& c : bad) KT_EXPECT_EQ(t, PTR_ERR(lookup_bdev(c.path)), c.err);

    // Two nodes of one device share the record and its page cache.
    bdev* b1 = lookup_bdev(d.path());
    bdev* b2 = lookup_bdev(other);
    KT_ASSERT(t, !IS_ERR(b1) && !IS_ERR(b2));
    KT_EXPECT(t, b1 == b2);
    KT_EXPECT_EQ(t, b1->bd_dev, MKDEV(RAM_DISK_MAJOR, DISK_MINOR));
    bdput(b1);
    bdput(b2);
    long f1 = sys_openat(AT_FDCWD, d.path(), O_RDWR, 0), f2 = sys_openat(AT_FDCWD, other, O_RDONLY, 0);
    KT_ASSERT(t, f1 >= 0 && f2 >= 0);
    char buf[16] = {};
    KT_EXPECT_EQ(t, pwrite_at(f1, "shared", 6, 700), 6);
    KT_EXPECT_EQ(t, pread_at(f2, buf, 6, 700), 6);
    KT_EXPECT_STREQ(t, buf, "shared");
    ignore_result(sys_close(f2));

    // Exclusive claims: the same holder nests, another is refused until
    // the last claim goes; an O_EXCL open claims for its file.
    const u32 excl = FMODE_READ | FMODE_EXCL;
    bdev* a = blkdev_get_by_path(d.path(), excl, &holder_a);
    KT_ASSERT(t, !IS_ERR(a));
    bdev* a2 = blkdev_get_by_path(other, excl, &holder_a);
    KT_EXPECT(t, a2 == a);
    KT_EXPECT_EQ(t, PTR_ERR(blkdev_get_by_path(d.path(), excl, &holder_b)), -EBUSY);
    KT_EXPECT_EQ(t, sys_openat(AT_FDCWD, d.path(), O_RDONLY | O_EXCL, 0), -EBUSY);
    blkdev_put(a2, excl);
    KT_EXPECT_EQ(t, PTR_ERR(blkdev_get_by_path(d.path(), excl, &holder_b)), -EBUSY);
    blkdev_put(a, excl);
    bdev* bb = blkdev_get_by_path(d.path(), excl, &holder_b);
    KT_EXPECT(t, !IS_ERR(bb));
    if (!IS_ERR(bb)) blkdev_put(bb, excl);
    long x = sys_openat(AT_FDCWD, d.path(), O_RDONLY | O_EXCL, 0);
    KT_EXPECT(t, x >= 0);
    KT_EXPECT_EQ(t, sys_openat(AT_FDCWD, other, O_RDONLY | O_EXCL, 0), -EBUSY);
    if (x >= 0) ignore_result(sys_close(x));

    // A read-only disk is not opened for writing by path.
    d.rd()->disk->whole_part.read_only = 1;
    KT_EXPECT_EQ(t, PTR_ERR(blkdev_get_by_path(d.path(), FMODE_READ | FMODE_WRITE, nullptr)), -EACCES);
    d.rd()->disk->whole_part.read_only = 0;
    ignore_result(sys_close(f1));

    // Device nodes on a mount without devices are refused.
    char nodev_dir[48], nodev_node[56];
    snprintf(nodev_dir, sizeof(nodev_dir), "%sd", d.path());
    snprintf(nodev_node, sizeof(nodev_node), "%s/n", nodev_dir);
    KT_ASSERT(t, sys_mkdir(nodev_dir, 0755) == 0);
    KT_ASSERT(t, sys_mount("none", nodev_dir, "ramfs", MS_NODEV, nullptr) == 0);
    KT_ASSERT(t, sys_mknod(nodev_node, S_IFBLK | 0600, new_encode_dev(MKDEV(RAM_DISK_MAJOR, DISK_MINOR))) == 0);
    KT_EXPECT_EQ(t, PTR_ERR(lookup_bdev(nodev_node)), -EACCES);
    ignore_result(sys_umount(nodev_dir, MNT_DETACH));
    ignore_result(sys_rmdir(nodev_dir));
    ignore_result(sys_unlink(other));
    ignore_result(sys_unlink(plain));
}

KTEST_SUITE(bdev_media_change_and_resize) {
    kernel_ds_scope ds;
    ram_disk_node d("pcmedia", DISK_MINOR + 1, 64);
    KT_ASSERT(t, d.ok());
    d.rd()->disk->ops = &media_ops;
    long fd = d.open();
    KT_ASSERT(t, fd >= 0);
    // The driver sees every open and close of the disk, not just the first.
    long fd2 = d.open(O_RDONLY);
    KT_EXPECT(t, fd2 >= 0);
    ignore_result(sys_close(fd2));
    KT_EXPECT_EQ(t, opens, 2);
    KT_EXPECT_EQ(t, releases, 1);
    bdev* b = lookup_bdev(d.path());
    KT_ASSERT(t, !IS_ERR(b));
    address_space* mapping = b->bd_inode->i_mapping;
    static char buf[4096];
    KT_EXPECT_EQ(t, pread_at(fd, buf, sizeof(buf), 0), 4096);
    KT_EXPECT(t, mapping->nrpages > 0);

    // Only a media change counts; it drops the cached blocks and asks the
    // driver to look at the disk again, once per change.
    pending_events = DISK_EVENT_EJECT_REQUEST;
    revalidations = 0;
    KT_EXPECT_EQ(t, check_disk_change(b), 0);
    KT_EXPECT(t, mapping->nrpages > 0);
    pending_events = DISK_EVENT_MEDIA_CHANGE;
    memset(d.data(), 0x6b, 4096);
    KT_EXPECT_EQ(t, check_disk_change(b), 1);
    KT_EXPECT_EQ(t, mapping->nrpages, 0ul);
    KT_EXPECT_EQ(t, revalidations, 1);
    KT_EXPECT_EQ(t, check_disk_change(b), 0);
    KT_EXPECT_EQ(t, pread_at(fd, buf, 16, 0), 16);
    KT_EXPECT_EQ(t, buf[0], 0x6b);
    // A disk that may hold partitions has them re-read at the next open.
    KT_EXPECT_EQ(t, b->bd_invalidated, 0);
    d.rd()->disk->minor_count = 16;
    pending_events = DISK_EVENT_MEDIA_CHANGE;
    KT_EXPECT_EQ(t, check_disk_change(b), 1);
    KT_EXPECT_EQ(t, b->bd_invalidated, 1);
    d.rd()->disk->minor_count = 0;

    // A smaller disk: the device's size follows at revalidation.
    set_capacity(d.rd()->disk, 32);
    KT_EXPECT_EQ(t, revalidate_disk(d.rd()->disk), 0);
    KT_EXPECT_EQ(t, i_size_read(b->bd_inode), 32 * 512);
    KT_EXPECT_EQ(t, b->bd_invalidated, 0);
    KT_EXPECT_EQ(t, pread_at(fd, buf, 512, 32 * 512), 0);
    set_capacity(d.rd()->disk, 64);
    KT_EXPECT_EQ(t, revalidate_disk(d.rd()->disk), 0);
    KT_EXPECT_EQ(t, i_size_read(b->bd_inode), 64 * 512);
    bdput(b);
    ignore_result(sys_close(fd));
    d.rd()->disk->ops = nullptr;
}

KTEST_SUITE(bdev_direct_access_to_disk_memory) {
    kernel_ds_scope ds;
    ram_disk_node d("pcdax", DISK_MINOR + 4, 64);
    KT_ASSERT(t, d.ok());
    d.rd()->disk->ops = &dax_ops;
    bdev* b = blkdev_get_by_path(d.path(), FMODE_READ, nullptr);
    KT_ASSERT(t, !IS_ERR(b));
    void* addr = nullptr;
    unsigned long pfn = 0;
    KT_EXPECT_EQ(t, bdev_direct_access(b, 8, &addr, &pfn, 4096), 4096);
    KT_EXPECT(t, addr == d.data() + 8 * 512);
    KT_EXPECT_EQ(t, pfn, vmalloc_to_pfn(d.data() + 8 * 512));
    struct {
        sector_t sector;
        long size, result;
    } const cases[] = {
        {8, 100, 100},       // at most what was asked
        {1, 512, -EINVAL},   // not on a page
        {64, 512, -ERANGE},  // past the end
        {56, 8192, -ERANGE},
        {0, -5, -5},
    };
    for (const auto& c : cases) KT_EXPECT_EQ(t, bdev_direct_access(b, c.sector, &addr, &pfn, c.size), c.result);
    d.rd()->disk->ops = nullptr;
    KT_EXPECT_EQ(t, bdev_direct_access(b, 8, &addr, &pfn, 4096), -EOPNOTSUPP);
    blkdev_put(b, FMODE_READ);
}

KTEST_SUITE(bdev_holder_links_in_sysfs) {
    kernel_ds_scope ds;
    sysfs_files sys("/pcsys");
    KT_ASSERT(t, sys.mounted());
    char buf[64];
    {
        ram_disk_node lower("pchlo", DISK_MINOR + 2, 64), upper("pchup", DISK_MINOR + 3, 64);
        KT_ASSERT(t, lower.ok() && upper.ok());
        gendisk* up = upper.rd()->disk;
        bdev* b = blkdev_get_by_path(lower.path(), FMODE_READ | FMODE_EXCL, up);
        KT_ASSERT(t, !IS_ERR(b));
        KT_EXPECT(t, sys_readlink("/pcsys/block/pchlo", buf, sizeof(buf)) > 0);
        // Linking twice counts; the links go with the last unlink.
        KT_EXPECT_EQ(t, bd_link_disk_holder(b, up), 0);
        KT_EXPECT_EQ(t, bd_link_disk_holder(b, up), 0);
        KT_EXPECT(t, sys_readlink("/pcsys/block/pchlo/holders/pchup", buf, sizeof(buf)) > 0);
        KT_EXPECT(t, sys_readlink("/pcsys/block/pchup/slaves/pchlo", buf, sizeof(buf)) > 0);
        bd_unlink_disk_holder(b, up);
        KT_EXPECT(t, sys_readlink("/pcsys/block/pchlo/holders/pchup", buf, sizeof(buf)) > 0);
        bd_unlink_disk_holder(b, up);
        KT_EXPECT_EQ(t, sys_readlink("/pcsys/block/pchlo/holders/pchup", buf, sizeof(buf)), -ENOENT);
        KT_EXPECT_EQ(t, sys_readlink("/pcsys/block/pchup/slaves/pchlo", buf, sizeof(buf)), -ENOENT);
        blkdev_put(b, FMODE_READ | FMODE_EXCL);
    }
    // A deleted disk leaves sysfs.
    KT_EXPECT_EQ(t, sys_readlink("/pcsys/block/pchlo", buf, sizeof(buf)), -ENOENT);
}

// A partition sits in its disk's directory; its disk is no hardware
// device, so it has no "device" link (the disk is reached as its parent).
KTEST_SUITE(partition_class_links) {
    kernel_ds_scope ds;
    sysfs_files sys("/pcsys");
    KT_ASSERT(t, sys.mounted());
    ram_disk* rd = ram_disk_create_parted("pcpl", 100, 2048, 512, 4);
    KT_ASSERT(t, rd);
    KT_ASSERT(t, !IS_ERR(add_partition(rd->disk, 1, 1024, 1024, 0, nullptr)));
    char buf[96];
    KT_EXPECT(t, sys_readlink("/pcsys/class/block/pcpl1", buf, sizeof(buf)) > 0);
    KT_EXPECT(t, sys_readlink("/pcsys/class/block/pcpl1/subsystem", buf, sizeof(buf)) > 0);
    KT_EXPECT_EQ(t, sys_readlink("/pcsys/class/block/pcpl1/device", buf, sizeof(buf)), -ENOENT);
    ram_disk_destroy(rd);
}

// ---- disks removed while open ----

namespace {

constexpr int GONE_MINOR = 36;  // with its partitions, 36-39
constexpr int GONE_PARTS = 4;

// Blocks the size of a disk record filled with a pattern, taken just after
// a disk went: had its memory been freed while open, the allocator hands
// it out here and the next use of the disk reads the pattern as pointers.
struct disk_spray {
    static constexpr int N = 32;
    void* blocks[N] = {};
    disk_spray() {
        for (auto& b : blocks)
            if ((b = kmalloc(sizeof(gendisk), GFP_KERNEL))) memset(b, 0x6b, sizeof(gendisk));
    }
    ~disk_spray() {
        for (void* b : blocks) kfree(b);
    }
};

ram_disk* make_gone_disk(bool mq) {
    return mq ? ram_disk_create_mq("pcgone", GONE_MINOR, 2048, 1, 8)
              : ram_disk_create_parted("pcgone", GONE_MINOR, 2048, 512, GONE_PARTS);
}

}  // namespace

// A disk removed while its device and a partition are open (a stick pulled
// while mounted) stays until the last close: new opens fail with ENXIO,
// reads and writes through the opens held fail with EIO, and the last
// close frees it. Another disk may take the number meanwhile; opening it
// waits for the old users to go. Both queue kinds.
KTEST_SUITE(bdev_disk_removed_while_open) {
    kernel_ds_scope ds;
    cpu_pin pin(0);
    scratch_fs fs("pcgone");
    char whole[48], part[48];
    fs.at("disk", whole, sizeof(whole));
    fs.at("part", part, sizeof(part));
    KT_ASSERT(t, fs.ok());
    KT_ASSERT(t, sys_mknod(whole, S_IFBLK | 0600, new_encode_dev(MKDEV(RAM_DISK_MAJOR, GONE_MINOR))) == 0);
    KT_ASSERT(t, sys_mknod(part, S_IFBLK | 0600, new_encode_dev(MKDEV(RAM_DISK_MAJOR, GONE_MINOR + 1))) == 0);
    static char buf[4096];
    const bool kinds[] = {false, true};  // request-based, multi-queue
    for (bool mq : kinds) {
        ram_disk* rd = make_gone_disk(mq);
        KT_ASSERT(t, rd);
        if (!mq) KT_ASSERT(t, !IS_ERR(add_partition(rd->disk, 1, 1024, 1024, 0, nullptr)));
        long fw = sys_openat(AT_FDCWD, whole, O_RDWR, 0);
        long fp = mq ? -1 : sys_openat(AT_FDCWD, part, O_RDWR, 0);
        KT_ASSERT(t, fw >= 0 && (mq || fp >= 0));
        memset(buf, 0x5a, sizeof(buf));
        KT_EXPECT_EQ(t, pwrite_at(fw, buf, 4096, 0), 4096);
        KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fw)), 0);
        KT_EXPECT(t, !memchr_inv(rd->data, 0x5a, 4096));
        if (!mq) KT_EXPECT_EQ(t, pread_at(fp, buf, 4096, 0), 4096);

        ram_disk_destroy(rd);
        {
            disk_spray spray;
            KT_EXPECT_EQ(t, sys_openat(AT_FDCWD, whole, O_RDONLY, 0), -ENXIO);
            KT_EXPECT_EQ(t, sys_openat(AT_FDCWD, part, O_RDONLY, 0), -ENXIO);
            KT_EXPECT_EQ(t, pread_at(fw, buf, 4096, 65536), -EIO);
            KT_EXPECT_EQ(t, pwrite_at(fw, buf, 4096, 8192), 4096);
            KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fw)), -EIO);
            if (!mq) KT_EXPECT_EQ(t, pread_at(fp, buf, 4096, 65536), -EIO);

            ram_disk* again = make_gone_disk(mq);
            KT_ASSERT(t, again);
            KT_EXPECT_EQ(t, sys_openat(AT_FDCWD, whole, O_RDONLY, 0), -EBUSY);
            if (!mq) ignore_result(sys_close(static_cast<unsigned>(fp)));
            ignore_result(sys_close(static_cast<unsigned>(fw)));
            long f2 = sys_openat(AT_FDCWD, whole, O_RDWR, 0);
            KT_EXPECT(t, f2 >= 0);
            memset(buf, 0x3c, sizeof(buf));
            KT_EXPECT_EQ(t, pwrite_at(f2, buf, 4096, 4096), 4096);
            KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(f2)), 0);
            KT_EXPECT(t, !memchr_inv(again->data + 4096, 0x3c, 4096));
            ignore_result(sys_close(static_cast<unsigned>(f2)));
            ram_disk_destroy(again);
        }
    }
}

namespace {

struct gone_racer {
    dev_t dev;
    const bool* stop;
    unsigned opened, refused, failed_io;
};

// Opens the disk, reads a block and closes it, over and over.
int gone_race_worker(void* arg) {
    auto* r = static_cast<gone_racer*>(arg);
    page* p = alloc_page(GFP_KERNEL);
    while (p && !read_once(*r->stop)) {
        bdev* b = blkdev_get_by_dev(r->dev, FMODE_READ | FMODE_WRITE, nullptr);
        if (IS_ERR(b)) {
            r->refused++;
        } else {
            r->opened++;
            if (one_bio(b, 0, 0, p, PAGE_SIZE)) r->failed_io++;
            blkdev_put(b, FMODE_READ | FMODE_WRITE);
        }
        // Kernel code is not pre-empted: let the other tasks of this CPU run.
        msleep(1);
    }
    if (p) __free_page(p);
    return 0;
}

}  // namespace

// Disks come and go while a thread on each CPU opens, reads and closes
// them: every open either fails or holds a disk that lives to its close.
KTEST_SUITE(bdev_disk_removed_under_opens_on_both_cpus) {
    bool stop = false;
    gone_racer racers[2] = {};
    for (auto& r : racers) {
        r.dev = MKDEV(RAM_DISK_MAJOR, GONE_MINOR);
        r.stop = &stop;
    }
    task_struct* k0 = ktest_threads::start(gone_race_worker, &racers[0], "pcgone0", 0);
    task_struct* k1 = ktest_threads::start(gone_race_worker, &racers[1], "pcgone1", 1);
    KT_ASSERT(t, k0 && k1);
    for (int round = 0; round < 8; round++) {
        ram_disk* rd = make_gone_disk(round & 1);
        KT_ASSERT(t, rd);
        unsigned seen = racers[0].opened + racers[1].opened;
        for (int i = 0; i < 200 && racers[0].opened + racers[1].opened < seen + 4; i++) msleep(1);
        ram_disk_destroy(rd);
    }
    write_once(stop, true);
    ktest_threads::finish(k0);
    ktest_threads::finish(k1);
    for (const auto& r : racers) {
        KT_EXPECT(t, r.opened > 0);
        KT_EXPECT(t, r.refused > 0);
    }
}

// A backing device destroyed with an inode still on its writeback lists
// says so and cuts the inode's links, which would otherwise point into the
// freed record.
KTEST_SUITE(bdi_destroyed_with_listed_inode) {
    static backing_dev_info bdi;
    static inode listed;
    bdi.name = "kt-listed";
    KT_ASSERT(t, bdi_init(&bdi) == 0);
    INIT_LIST_HEAD(&listed.i_wb_list);
    list_add(&listed.i_wb_list, &bdi.wb.b_more_io);
    int warned = log_count("kt-listed destroyed with inodes on its writeback lists");
    bdi_destroy(&bdi);
    KT_EXPECT(t, list_empty(&listed.i_wb_list));
    KT_EXPECT(t, list_empty(&bdi.wb.b_more_io));
    KT_EXPECT_EQ(t, log_count("kt-listed destroyed with inodes on its writeback lists"), warned + 1);
}
