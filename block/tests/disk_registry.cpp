// The disk registry: a disk's device in sysfs (its type, /dev name and the
// device it hangs under), walks over its partitions, names looked up for
// the root device, the listing printed when no root is found, and a disk
// that takes its own number from major 259.
#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/genhd.h>
#include <ulvek/delay.h>
#include <ulvek/kthread.h>
#include <ulvek/ram_disk.h>

#include "../../drivers/scsi/tests/scsi_fixture.h"
#include "../../tests/kernel/cpu-pin.h"
#include "../../tests/kernel/log-count.h"
#include "../../tests/kernel/sysfs-files.h"
#include "init/do_mounts.h"

namespace {

void end_all(blkdev_queue*, bio* b) { bio_endio(b, 0); }

constexpr bdev_ops reg_ops = {};

char* reg_devnode(gendisk* d, u16*) { return kasprintf(GFP_KERNEL, "kt/%s", d->name); }

// A disk of RAM-disk numbers that does no I/O of its own.
gendisk* make_disk(const char* name, int minors, int first_minor, sector_t sectors, int flags) {
    gendisk* d = alloc_disk_node(minors, -1);
    if (!d) return nullptr;
    d->major_number = minors ? RAM_DISK_MAJOR : 0;
    d->minor_base = minors ? first_minor : 0;
    d->disk_flags = flags | DISK_NO_PART_SCAN;
    strlcpy(d->name, name, sizeof(d->name));
    d->ops = &reg_ops;
    d->io_queue = blk_alloc_queue(GFP_KERNEL);
    if (!d->io_queue) {
        put_disk(d);
        return nullptr;
    }
    blk_queue_make_request(d->io_queue, end_all);
    set_capacity(d, sectors);
    return d;
}

void drop_disk(gendisk* d) {
    del_gendisk(d);
    blk_cleanup_queue(d->io_queue);
    put_disk(d);
}

// The partition numbers a walk gives, as "0 1 3".
void walk(gendisk* d, unsigned flags, char* out, size_t n) {
    size_t at = 0;
    out[0] = 0;
    disk_part_iter it;
    disk_part_iter_init(&it, d, flags);
    while (disk_part* p = disk_part_iter_next(&it))
        at += scnprintf(out + at, n - at, "%s%d", at ? " " : "", p->part_number);
    disk_part_iter_exit(&it);
}

}  // namespace

KTEST_SUITE(disk_registry_walks_lookups_and_listing) {
    gendisk* d = make_disk("ktreg", 16, 240, 1000, 0);
    KT_ASSERT(t, d);
    d->devnode_hook = reg_devnode;
    KT_ASSERT(t, add_disk(d) == 0);
    part_meta meta = {};
    strlcpy(meta.uuid, "0000abcd-01", sizeof(meta.uuid));
    KT_ASSERT(t, !IS_ERR(add_partition(d, 1, 100, 64, 0, &meta)));
    KT_ASSERT(t, !IS_ERR(add_partition(d, 2, 200, 0, 0, nullptr)));
    KT_ASSERT(t, !IS_ERR(add_partition(d, 3, 300, 32, 0, nullptr)));

    sysfs_files sys("/ktregsys");
    KT_ASSERT(t, sys.mounted());
    static char text[1024];
    KT_EXPECT(t, sys.read("block/ktreg/uevent", text, sizeof(text)) > 0);
    KT_EXPECT(t, strstr(text, "DEVTYPE=disk\n") != nullptr);
    KT_EXPECT(t, strstr(text, "DEVNAME=kt/ktreg\n") != nullptr);
    struct attr_case {
        const char* file;
        const char* text;
    };
    static constexpr attr_case attrs[] = {
        {"range", "16\n"},
        {"ext_range", "16\n"},
        {"removable", "0\n"},
        {"ro", "0\n"},
        {"size", "1000\n"},
        {"alignment_offset", "0\n"},
        {"discard_alignment", "0\n"},
        {"capability", "210\n"},  // up, no partition scan
        {"inflight", "       0        0\n"},
    };
    for (const attr_case& a : attrs) {
        char path[48];
        snprintf(path, sizeof(path), "block/ktreg/%s", a.file);
        KT_EXPECT(t, sys.read(path, text, sizeof(text)) > 0);
        KT_EXPECT_STREQ(t, text, a.text);
    }
    KT_EXPECT(t, sys.read("block/ktreg/stat", text, sizeof(text)) > 0);
    // The "bdi" link leads to the disk's backing device; reclaim must not
    // write to the disk while its device (or one above it) resumes.
    KT_EXPECT(t, sys.read("block/ktreg/bdi/read_ahead_kb", text, sizeof(text)) > 0);
    KT_EXPECT_STREQ(t, text, "128\n");
    KT_EXPECT(t, d->dev && d->dev->power.memalloc_noio);
    KT_EXPECT(t, sys.read("block/ktreg/ktreg3/partition", text, sizeof(text)) > 0);
    KT_EXPECT_STREQ(t, text, "3\n");

    // Partition 2 is empty; the whole disk is empty in the second half.
    struct walk_case {
        sector_t capacity;
        unsigned flags;
        const char* parts;
    };
    static constexpr walk_case walks[] = {
        {1000, 0, "1 3"},
        {1000, ITER_INCL_EMPTY, "1 2 3"},
        {1000, ITER_INCL_WHOLE, "0 1 3"},
        {1000, ITER_REVERSE, "3 1"},
        {1000, ITER_REVERSE | ITER_INCL_EMPTY | ITER_INCL_WHOLE, "3 2 1 0"},
        {0, ITER_INCL_WHOLE, "1 3"},
        {0, ITER_INCL_EMPTY_WHOLE, "0 1 3"},
        {0, ITER_REVERSE | ITER_INCL_EMPTY_WHOLE, "3 1 0"},
    };
    for (const walk_case& w : walks) {
        set_capacity(d, w.capacity);
        char got[32];
        walk(d, w.flags, got, sizeof(got));
        KT_EXPECT_STREQ(t, got, w.parts);
    }
    set_capacity(d, 1000);

    // Reserved minors name partitions that do not exist yet; past them
    // only an existing partition has a number.
    KT_EXPECT_EQ(t, blk_lookup_devt("ktreg", 0), MKDEV(RAM_DISK_MAJOR, 240));
    KT_EXPECT_EQ(t, blk_lookup_devt("ktreg", 5), MKDEV(RAM_DISK_MAJOR, 245));
    KT_EXPECT_EQ(t, blk_lookup_devt("ktreg", 16), 0u);
    KT_EXPECT_EQ(t, blk_lookup_devt("ktnone", 0), 0u);

    // A root named by its partition's UUID: any case, a prefix of it, and
    // partitions some numbers away on the same disk.
    const struct {
        const char* name;
        dev_t dev;
    } uuids[] = {
        {"PARTUUID=0000abcd-01", MKDEV(RAM_DISK_MAJOR, 241)},
        {"PARTUUID=0000ABCD-01", MKDEV(RAM_DISK_MAJOR, 241)},
        {"PARTUUID=0000abcd", MKDEV(RAM_DISK_MAJOR, 241)},
        {"PARTUUID=0000abcd-01/PARTNROFF=2", MKDEV(RAM_DISK_MAJOR, 243)},
        {"PARTUUID=0000abcd-01/PARTNROFF=9", 0},
        {"PARTUUID=0000abcd-02", 0},
    };
    for (const auto& c : uuids)
        if (!KT_EXPECT_EQ(t, name_to_dev_t(c.name), c.dev)) printk("  name: \"%s\"\n", c.name);

    // Read-only reaches every partition, the empty one too.
    set_disk_ro(d, 1);
    for (int p = 1; p <= 3; p++) {
        disk_part* part = disk_get_part(d, p);
        KT_EXPECT(t, part && part->read_only);
        disk_put_part(part);
    }
    set_disk_ro(d, 0);

    // The boot listing: the whole disk, then each non-empty partition with
    // its UUID; a disk without a parent device has no driver to name.
    heap_fixture<one_disk_state> sd;
    KT_ASSERT(t, sd && sd->start(2048, 64));
    char path[64], needle[96];
    snprintf(path, sizeof(path), "block/%s/device/uevent", sd->disk->name);
    KT_EXPECT(t, sys.read(path, text, sizeof(text)) > 0);
    printk("ktreg: listing\n");
    printk_all_partitions();
    KT_EXPECT_EQ(t, log_count("01f0             500 ktreg  (driver?)\n", "ktreg: listing"), 1);
    KT_EXPECT_EQ(t, log_count("  01f1              32 ktreg1 0000abcd-01\n", "ktreg: listing"), 1);
    KT_EXPECT_EQ(t, log_count("  01f3              16 ktreg3 \n", "ktreg: listing"), 1);
    KT_EXPECT_EQ(t, log_count(" ktreg2 ", "ktreg: listing"), 0);
    snprintf(needle, sizeof(needle), "        1024 %s  driver: sd\n", sd->disk->name);
    KT_EXPECT_EQ(t, log_count(needle, "ktreg: listing"), 1);

    // Only an entry covering the whole disk has the (empty) "whole_disk"
    // file; a number without a disk is named by its major and minor.
    KT_ASSERT(t, !IS_ERR(add_partition(d, 4, 0, 1000, PART_FLAG_WHOLEDISK, nullptr)));
    KT_EXPECT_EQ(t, sys.read("block/ktreg/ktreg4/whole_disk", text, sizeof(text)), 0);
    KT_EXPECT_EQ(t, sys.read("block/ktreg/ktreg1/whole_disk", text, sizeof(text)), -ENOENT);
    char name[BDEVNAME_SIZE];
    KT_EXPECT_STREQ(t, __bdevname(MKDEV(4095, 1048575), name), "unknown-block(4095,1048575)");
    drop_disk(d);
}

// A removable disk with no minors of its own takes a number of major 259;
// it has no place in /proc/partitions but its statistics are listed.
KTEST_SUITE(disk_registry_disk_without_minors) {
    gendisk* d = make_disk("ktnomin", 0, 0, 8, DISK_REMOVABLE);
    KT_ASSERT(t, d);
    KT_ASSERT(t, add_disk(d) == 0);
    const dev_t devt = disk_devt(d);
    KT_EXPECT_EQ(t, MAJOR(devt), BLOCK_EXT_MAJOR);
    int partno = -1;
    gendisk* found = get_gendisk_part(devt, &partno);
    KT_EXPECT(t, found == d && partno == 0);
    put_disk(found);
    KT_EXPECT_EQ(t, blk_lookup_devt("ktnomin", 0), devt);

    sysfs_files proc("/ktnominproc", "proc");
    KT_ASSERT(t, proc.mounted());
    static char text[8192];
    KT_EXPECT(t, proc.read("partitions", text, sizeof(text)) >= 0);
    KT_EXPECT(t, strstr(text, " ktnomin\n") == nullptr);
    KT_EXPECT(t, proc.read("diskstats", text, sizeof(text)) > 0);
    char line[48];
    snprintf(line, sizeof(line), " 259 %7u ktnomin 0 0 0 0 ", MINOR(devt));
    KT_EXPECT(t, strstr(text, line) != nullptr);
    drop_disk(d);
}

namespace {
// Two sizes past 2^32 sectors whose halves both differ, so a read that
// mixes them is neither.
constexpr sector_t size_a = 0x1ffffffffULL, size_b = 0x200000000ULL;

struct capacity_reader {
    gendisk* disk;
    volatile bool started, stop;
    unsigned reads, torn;
    sector_t bad;
    completion done;
};

int read_capacity_loop(void* arg) {
    auto* r = static_cast<capacity_reader*>(arg);
    r->started = true;
    while (!r->stop) {
        barrier();  // a fresh load each time round
        sector_t n = get_capacity(r->disk);
        r->reads++;
        if (n != size_a && n != size_b) {
            r->torn++;
            r->bad = n;
        }
    }
    complete(&r->done);
    return 0;
}
}  // namespace

// A disk's size is 64 bits on a 32-bit processor: a reader on the other
// CPU must see the old or the new size while the driver changes it.
KTEST_SUITE(disk_registry_capacity_change_is_not_torn) {
    cpu_pin pin(0);
    KT_ASSERT(t, pin.pinned() && cpu_online(1));
    gendisk* d = alloc_disk_node(1, -1);
    KT_ASSERT(t, d);
    set_capacity(d, size_a);
    static capacity_reader r;
    r = {};
    r.disk = d;
    init_completion(&r.done);
    task_struct* k = kthread_create(read_capacity_loop, &r, "ktest-capacity");
    KT_ASSERT(t, !IS_ERR(k));
    kthread_bind(k, 1);
    wake_up_process(k);
    for (int i = 0; i < 1000 && !r.started; i++) msleep(1);
    KT_ASSERT(t, r.started);
    for (unsigned i = 0; i < 40000; i++) {
        set_capacity(d, i & 1 ? size_a : size_b);
        barrier();  // every store made, not only the last
    }
    r.stop = true;
    KT_EXPECT(t, wait_for_completion_timeout(&r.done, msecs_to_jiffies(1000)) != 0);
    KT_EXPECT(t, r.reads > 1000);
    if (r.torn) pr_info("ktest: %u of %u reads torn, e.g. %llx\n", r.torn, r.reads, static_cast<unsigned long long>(r.bad));
    KT_EXPECT_EQ(t, r.torn, 0u);
    put_disk(d);
}
