// Partition tables made by the host's sfdisk, sgdisk and parted (and damaged
// copies) read on a RAM disk: the partitions, their lines in
// /proc/partitions and their sysfs attributes; I/O through a partition
// node; re-reading with a partition open; and the partition ioctls with
// hostile ranges.
#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/delay.h>
#include <ulvek/genhd.h>
#include <ulvek/init.h>
#include <ulvek/kdev_t.h>
#include <ulvek/kobject.h>
#include <ulvek/ram_disk.h>
#include <ulvek/mm.h>
#include <ulvek/mutex.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/vmalloc.h>

#include "part_opener.h"
#include "ram_disk_fixture.h"
#include "../../tests/kernel/sysfs-files.h"

extern "C" {
long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_wait4(int upid, int* stat_addr, int options, struct rusage* ru);
int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags);
}

#define PART_IMAGE(name) extern "C" const u8 part_img_##name[], part_exp_##name[];
PART_IMAGE(msdos)
PART_IMAGE(gpt)
PART_IMAGE(mac)
PART_IMAGE(gpt_badprimary)
PART_IMAGE(gpt_wrap)
PART_IMAGE(mac_cross)
PART_IMAGE(mac_wrap)
PART_IMAGE(msdos_loop)
PART_IMAGE(gpt_many)

namespace {

constexpr unsigned BLKRRPART = 0x2000125F, BLKPG = 0x20001269, BLKGETSIZE64 = 0x40041272,
                   BLKDISCARD = 0x20001277;
constexpr int MINORS = 16;

u32 word(const u8* p, unsigned k) {
    u32 v;
    memcpy(&v, p + 4 * k, 4);
    return v;
}

// The partitions a disk has now.
int slots_taken(gendisk* disk) {
    int n = 0;
    for (int p = 1; p < disk->partition_slots->len; p++) n += disk->partition_slots->part[p] != nullptr;
    return n;
}

// A partitioned RAM disk with nodes for the disk and its first partitions.
struct parted_disk {
    scratch_fs fs;
    ram_disk* rd = nullptr;
    char disk_path[48];
    int first_minor;
    parted_disk(const char* name, int minor, const u8* image) : fs(name), first_minor(minor) {
        u32 total = word(image, 0), recs = word(image, 1);
        rd = ram_disk_create_parted(name, minor, total, 512, MINORS);
        if (!rd) return;
        const u8* r = image + 8;
        for (u32 k = 0; k < recs; k++, r += 516) memcpy(rd->data + word(r, 0) * 512, r + 4, 512);
        fs.at("disk", disk_path, sizeof(disk_path));
        for (int p = 0; p < 8; p++) {
            char path[48];
            node(p, path);
            ignore_result(sys_mknod(path, S_IFBLK | 0600, new_encode_dev(MKDEV(RAM_DISK_MAJOR, minor + p))));
        }
    }
    ~parted_disk() {
        if (rd) ram_disk_destroy(rd);
    }
    const char* node(int p, char* path) {
        char rel[8];
        snprintf(rel, sizeof(rel), "p%d", p);
        return fs.at(rel, path, 48);
    }
    long open(int p, int flags = O_RDWR) {
        char path[48];
        return sys_openat(AT_FDCWD, node(p, path), flags, 0);
    }
    long reread() {
        long fd = open(0);
        if (fd < 0) return fd;
        long r = sys_ioctl(static_cast<unsigned>(fd), BLKRRPART, 0);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        return r;
    }
    disk_part* part(int p) { return p < rd->disk->partition_slots->len ? rd->disk->partition_slots->part[p] : nullptr; }
    int count() { return slots_taken(rd->disk); }
};

struct blkpg_part {
    s64 start, length;
    s32 pno;
    char devname[64], volname[64];
    u32 pad;
};
struct blkpg_arg {
    s32 op, flags, datalen;
    u32 data;
};

long blkpg(long fd, int op, int pno, s64 start, s64 len) {
    blkpg_part p = {};
    p.start = start;
    p.length = len;
    p.pno = pno;
    blkpg_arg a = {op, 0, sizeof(p), static_cast<u32>(reinterpret_cast<unsigned long>(&p))};
    return sys_ioctl(static_cast<unsigned>(fd), BLKPG, reinterpret_cast<unsigned long>(&a));
}

// "add" uevents of partitions, and those sent before the partition could
// be looked up in its disk's slots or had its "holders" directory.
int part_adds, part_adds_early;
void watch_part_adds(kobject* kobj, kobject_action action, kobj_uevent_env*) {
    device* dev = container_of(kobj, device, kobj);
    if (action != KOBJ_ADD || !dev->type || strcmp(dev->type->name, "partition")) return;
    disk_part* p = container_of(dev, disk_part, dev);
    part_slots* slots = p->disk->partition_slots;
    part_adds++;
    if (!p->holders_dir || p->part_number >= slots->len || slots->part[p->part_number] != p) part_adds_early++;
}

}  // namespace

KTEST_SUITE(partition_tables_from_host_tools) {
    kernel_ds_scope ds;
    struct {
        const char* name;
        const u8* image;
        const u8* expect;
    } const cases[] = {
        {"ptdos", part_img_msdos, part_exp_msdos},
        {"ptgpt", part_img_gpt, part_exp_gpt},
        {"ptmac", part_img_mac, part_exp_mac},
        {"ptgbad", part_img_gpt_badprimary, part_exp_gpt_badprimary},
        {"ptgwrap", part_img_gpt_wrap, part_exp_gpt_wrap},
        {"ptmcross", part_img_mac_cross, part_exp_mac_cross},
        {"ptmwrap", part_img_mac_wrap, part_exp_mac_wrap},
        {"ptloop", part_img_msdos_loop, part_exp_msdos_loop},
    };
    sysfs_files sys("/ptsys");
    sysfs_files proc("/ptproc", "proc");
    KT_ASSERT(t, sys.mounted() && proc.mounted());
    int minor = 160;
    for (const auto& c : cases) {
        parted_disk d(c.name, minor, c.image);
        minor += MINORS;
        if (!KT_EXPECT(t, d.rd != nullptr)) continue;
        KT_EXPECT_EQ(t, d.reread(), 0);
        u32 n = word(c.expect, 0);
        KT_EXPECT_EQ(t, d.count(), static_cast<int>(n));
        static char text[4096], line[96], path[96], val[32];
        KT_ASSERT(t, proc.read("partitions", text, sizeof(text)) > 0);
        for (u32 k = 0; k < n; k++) {
            int pno = static_cast<int>(word(c.expect, 1 + 3 * k));
            u32 start = word(c.expect, 2 + 3 * k), size = word(c.expect, 3 + 3 * k);
            disk_part* p = d.part(pno);
            if (!KT_EXPECT(t, p != nullptr)) continue;
            KT_EXPECT_EQ(t, p->start_sector, static_cast<u64>(start));
            KT_EXPECT_EQ(t, part_nr_sects_read(p), static_cast<u64>(size));
            snprintf(line, sizeof(line), "   1  %7d %10u %s%d\n", d.first_minor + pno, size / 2, c.name, pno);
            KT_EXPECT(t, strstr(text, line) != nullptr);
            snprintf(path, sizeof(path), "block/%s/%s%d/start", c.name, c.name, pno);
            snprintf(line, sizeof(line), "%u\n", start);
            KT_EXPECT(t, sys.read(path, val, sizeof(val)) > 0 && !strcmp(val, line));
            snprintf(path, sizeof(path), "block/%s/%s%d/size", c.name, c.name, pno);
            snprintf(line, sizeof(line), "%u\n", size);
            KT_EXPECT(t, sys.read(path, val, sizeof(val)) > 0 && !strcmp(val, line));
        }
    }
    // GPT entries carry their GUID and name; MS-DOS ones the disk signature.
    parted_disk g("ptmeta", minor, part_img_gpt);
    minor += MINORS;
    KT_ASSERT(t, g.rd && g.reread() == 0 && g.part(1) && g.part(1)->meta_info);
    KT_EXPECT_STREQ(t, g.part(1)->meta_info->uuid, "11111111-2222-3333-4444-555555555555");
    KT_EXPECT_STREQ(t, reinterpret_cast<const char*>(g.part(1)->meta_info->volname), "alpha");
    // A Latin-1 letter in a name is printable and kept.
    KT_ASSERT(t, g.part(2) && g.part(2)->meta_info);
    const char* beta = reinterpret_cast<const char*>(g.part(2)->meta_info->volname);
    KT_EXPECT(t, strlen(beta) >= 4 && beta[0] == 'b' && !strchr(beta, '!'));
    parted_disk m("ptsig", minor, part_img_msdos);
    KT_ASSERT(t, m.rd && m.reread() == 0 && m.part(5) && m.part(5)->meta_info);
    KT_EXPECT_STREQ(t, m.part(5)->meta_info->uuid, "12345678-05");
}

KTEST_SUITE(partition_io_reread_and_blkpg) {
    kernel_ds_scope ds;
    parted_disk d("ptio", 160 + 10 * MINORS, part_img_msdos);
    part_adds = part_adds_early = 0;
    uevent_observer = watch_part_adds;
    long reread = d.rd ? d.reread() : -1;
    uevent_observer = nullptr;
    KT_ASSERT(t, reread == 0 && d.count() == 5);
    // User space hears of each partition once it can be opened.
    KT_EXPECT_EQ(t, part_adds, 5);
    KT_EXPECT_EQ(t, part_adds_early, 0);
    // I/O through a partition lands at its start on the disk.
    long p2 = d.open(2);
    KT_ASSERT(t, p2 >= 0);
    static char buf[4096];
    memset(buf, 0x6a, sizeof(buf));
    KT_EXPECT_EQ(t, pwrite_at(p2, buf, 4096, 4096), 4096);
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(p2)), 0);
    KT_EXPECT(t, !memchr_inv(d.rd->data + (3072 + 8) * 512, 0x6a, 4096));
    u64 size = 0;
    KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(p2), BLKGETSIZE64, reinterpret_cast<unsigned long>(&size)), 0);
    KT_EXPECT_EQ(t, size, 512ull * 512);
    // Past the partition's end there is nothing, even though the disk goes on.
    KT_EXPECT_EQ(t, pread_at(p2, buf, 512, 512 * 512), 0);
    // Discard ranges are checked against the partition.
    u64 range[2] = {256, 512};
    KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(p2), BLKDISCARD, reinterpret_cast<unsigned long>(range)), -EINVAL);
    range[0] = 511 * 512;
    range[1] = 1024;
    KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(p2), BLKDISCARD, reinterpret_cast<unsigned long>(range)), -EINVAL);
    // Re-reading while a partition is open changes nothing.
    KT_EXPECT_EQ(t, d.reread(), -EBUSY);
    KT_EXPECT_EQ(t, d.count(), 5);
    // Re-reading a partition node is refused.
    KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(p2), BLKRRPART, 0), -EINVAL);

    long fd = d.open(0);
    KT_ASSERT(t, fd >= 0);
    constexpr int ADD = 1, DEL = 2, RESIZE = 3;
    struct {
        int op, pno;
        s64 start, len;  // bytes
        long result;
    } const cases[] = {
        {ADD, 0, 6400 * 512, 64 * 512, -EINVAL},             // no partition 0
        {ADD, 7, -512, 64 * 512, -EINVAL},                    // negative start
        {ADD, 7, 6400 * 512, -4096, -EINVAL},                 // negative length
        {ADD, 7, 8192ll * 512, 512, -EINVAL},                 // starts past the disk
        {ADD, 7, 8000ll * 512, 1024 * 512, -EINVAL},          // runs past the disk
        {ADD, 7, 0x7fffffffffffff00ll, 0x7fffffffffffff00ll, -EINVAL},  // wraps
        {ADD, 7, 2500 * 512, 64 * 512, -EBUSY},               // inside partition 1
        {ADD, 7, 3584 * 512, 512 * 512, 0},                   // touches 2's end, 3 (the container) stops at 4098
        {ADD, 7, 7000 * 512, 64 * 512, -EBUSY},               // slot taken
        {RESIZE, 7, 3584 * 512, 1024 * 512, -EBUSY},          // into the container
        {RESIZE, 7, 3585 * 512, 256 * 512, -EINVAL},          // a new start
        {RESIZE, 7, 3584 * 512, 256 * 512, 0},
        {DEL, 2, 0, 0, -EBUSY},                               // open
        {DEL, 9, 0, 0, -ENXIO},
        {DEL, 7, 0, 0, 0},
        {7, 7, 0, 0, -EINVAL},                                // no such operation
    };
    for (const auto& c : cases) KT_EXPECT_EQ(t, blkpg(fd, c.op, c.pno, c.start, c.len), c.result);
    KT_EXPECT(t, d.part(2) != nullptr);
    KT_EXPECT(t, d.part(7) == nullptr);
    ignore_result(sys_close(static_cast<unsigned>(p2)));
    KT_EXPECT_EQ(t, blkpg(fd, DEL, 2, 0, 0), 0);
    KT_EXPECT(t, d.part(2) == nullptr);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    KT_EXPECT_EQ(t, d.reread(), 0);
    KT_EXPECT_EQ(t, d.count(), 5);
}

// A disk with extended numbers takes partitions past its reserved minors:
// they get numbers of major 259, open and do I/O by them, show them in
// /proc/partitions, and give them back when they go.
KTEST_SUITE(partitions_past_the_reserved_minors) {
    kernel_ds_scope ds;
    parted_disk d("ptext", 160 + 20 * MINORS, part_img_msdos);
    KT_ASSERT(t, d.rd);
    d.rd->disk->disk_flags |= DISK_EXT_NUMBERS;
    long fd = d.open(0);
    KT_ASSERT(t, fd >= 0);
    constexpr int ADD = 1, DEL = 2;
    KT_EXPECT_EQ(t, blkpg(fd, ADD, MINORS + 2, 6400 * 512, 64 * 512), 0);
    KT_EXPECT_EQ(t, blkpg(fd, ADD, DISK_MAX_PARTS, 6600 * 512, 64 * 512), -EINVAL);
    disk_part* p = d.part(MINORS + 2);
    KT_ASSERT(t, p != nullptr);
    const dev_t devt = p->dev.devt;
    KT_EXPECT_EQ(t, MAJOR(devt), BLOCK_EXT_MAJOR);
    int partno = -1;
    gendisk* found = get_gendisk_part(devt, &partno);
    KT_EXPECT(t, found == d.rd->disk && partno == MINORS + 2);
    put_disk(found);

    char path[48], line[64];
    d.fs.at("ext", path, sizeof(path));
    KT_ASSERT(t, sys_mknod(path, S_IFBLK | 0600, new_encode_dev(devt)) == 0);
    long pf = sys_openat(AT_FDCWD, path, O_RDWR, 0);
    KT_ASSERT(t, pf >= 0);
    static char buf[4096];
    memset(buf, 0x5c, sizeof(buf));
    KT_EXPECT_EQ(t, pwrite_at(pf, buf, 4096, 1024), 4096);
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(pf)), 0);
    KT_EXPECT(t, !memchr_inv(d.rd->data + 6400 * 512 + 1024, 0x5c, 4096));
    ignore_result(sys_close(static_cast<unsigned>(pf)));

    sysfs_files proc("/ktptextproc", "proc");
    KT_ASSERT(t, proc.mounted());
    static char text[8192];
    KT_EXPECT(t, proc.read("partitions", text, sizeof(text)) > 0);
    snprintf(line, sizeof(line), " 259  %7u         32 ptext%d\n", MINOR(devt), MINORS + 2);
    KT_EXPECT(t, strstr(text, line) != nullptr);

    KT_EXPECT_EQ(t, blkpg(fd, DEL, MINORS + 2, 0, 0), 0);
    KT_EXPECT(t, get_gendisk_part(devt, &partno) == nullptr);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
}

// Exclusive claims of a disk and of its partitions see each other: a
// partition cannot be claimed while the whole disk is held, nor
// the disk while a partition is claimed; partitions may be claimed by
// different holders; and the disk's claim by the partitions goes with the
// last of them.
KTEST_SUITE(claims_of_a_disk_and_its_partitions) {
    kernel_ds_scope ds;
    parted_disk d("ptcl", 160 + 50 * MINORS, part_img_msdos);
    KT_ASSERT(t, d.rd && d.reread() == 0 && d.count() == 5);
    int a, b;
    const u32 excl = FMODE_READ | FMODE_EXCL;
    char p0[48], p1[48], p2[48];
    d.node(0, p0);
    d.node(1, p1);
    d.node(2, p2);
    bdev* whole = blkdev_get_by_path(p0, excl, &a);
    KT_ASSERT(t, !IS_ERR(whole));
    KT_EXPECT_EQ(t, PTR_ERR(blkdev_get_by_path(p1, excl, &b)), -EBUSY);
    KT_EXPECT_EQ(t, PTR_ERR(blkdev_get_by_path(p1, excl, &a)), -EBUSY);  // even the disk's own holder
    blkdev_put(whole, excl);
    bdev* x = blkdev_get_by_path(p1, excl, &a);
    KT_ASSERT(t, !IS_ERR(x));
    bdev* y = blkdev_get_by_path(p2, excl, &b);
    KT_EXPECT(t, !IS_ERR(y));
    KT_EXPECT_EQ(t, PTR_ERR(blkdev_get_by_path(p0, excl, &b)), -EBUSY);
    KT_EXPECT_EQ(t, PTR_ERR(blkdev_get_by_path(p0, excl, &a)), -EBUSY);
    blkdev_put(x, excl);
    KT_EXPECT_EQ(t, PTR_ERR(blkdev_get_by_path(p0, excl, &a)), -EBUSY);  // 2 is still claimed
    if (!IS_ERR(y)) blkdev_put(y, excl);
    whole = blkdev_get_by_path(p0, excl, &b);
    KT_EXPECT(t, !IS_ERR(whole));
    if (!IS_ERR(whole)) blkdev_put(whole, excl);
}

namespace {

// A driver that reads pages and maps its memory by disk sector, noting the
// sector it was asked for.
constinit sector_t direct_sector;
int note_rw_page(bdev*, sector_t sector, page*, int) {
    direct_sector = sector;
    return -EIO;
}
long note_direct_access(bdev* b, sector_t sector, void** addr, unsigned long* pfn, long) {
    direct_sector = sector;
    char* at = static_cast<ram_disk*>(b->bd_disk->owner_data)->data + (sector << 9);
    *addr = at;
    *pfn = vmalloc_to_pfn(at);
    return PAGE_SIZE;
}

}  // namespace

// The page and direct-memory paths of a partition address the disk at the
// partition's start.
KTEST_SUITE(partition_direct_paths_add_the_start) {
    kernel_ds_scope ds;
    parted_disk d("ptdp", 160 + 51 * MINORS, part_img_msdos);
    KT_ASSERT(t, d.rd && d.reread() == 0 && d.count() == 5);
    char p2[48];
    bdev* b = blkdev_get_by_path(d.node(2, p2), FMODE_READ, nullptr);
    KT_ASSERT(t, !IS_ERR(b));
    u64 start = b->bd_part->start_sector;
    KT_EXPECT_EQ(t, start, 3072u);
    const bdev_ops* saved = d.rd->disk->ops;
    bdev_ops ops = saved ? *saved : bdev_ops{};
    ops.rw_page = note_rw_page;
    ops.direct_access = note_direct_access;
    d.rd->disk->ops = &ops;
    page* pg = alloc_page(GFP_KERNEL);
    KT_ASSERT(t, pg);
    direct_sector = 0;
    KT_EXPECT_EQ(t, bdev_read_page(b, 8, pg), -EIO);
    KT_EXPECT_EQ(t, direct_sector, start + 8);
    void* addr = nullptr;
    unsigned long pfn;
    direct_sector = 0;
    KT_EXPECT_EQ(t, bdev_direct_access(b, 16, &addr, &pfn, PAGE_SIZE), static_cast<long>(PAGE_SIZE));
    KT_EXPECT_EQ(t, direct_sector, start + 16);
    KT_EXPECT(t, addr == d.rd->data + (start + 16) * 512);
    KT_EXPECT_EQ(t, bdev_direct_access(b, 4, &addr, &pfn, PAGE_SIZE), -EINVAL);
    d.rd->disk->ops = saved;
    __free_page(pg);
    blkdev_put(b, FMODE_READ);
}

namespace {

int remove_disk(void* arg) {
    ram_disk_destroy(static_cast<ram_disk*>(arg));
    do_exit(0);
}

}  // namespace

// A disk removed (a stick pulled) while an open re-reads its table: the
// removal waits for the re-read, which holds the whole disk's mutex, before
// it deletes the partitions; afterwards the disk, still held open, gets no
// partitions again and no further open.
KTEST_SUITE(removal_waits_for_a_reread) {
    kernel_ds_scope ds;
    parted_disk d("ptrm", 160 + 40 * MINORS, part_img_msdos);
    KT_ASSERT(t, d.rd && d.reread() == 0 && d.count() == 5);
    long fd = d.open(0);
    KT_ASSERT(t, fd >= 0);
    gendisk* disk = d.rd->disk;
    bdev* whole = bdget(disk_devt(disk));
    KT_ASSERT(t, whole);
    mutex_lock(&whole->bd_mutex);
    int pid = kernel_thread(remove_disk, d.rd, SIGCHLD);
    KT_ASSERT(t, pid > 0);
    d.rd = nullptr;  // the thread frees it
    msleep(50);
    KT_EXPECT_EQ(t, slots_taken(disk), 5);
    mutex_unlock(&whole->bd_mutex);
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), pid);
    KT_EXPECT_EQ(t, slots_taken(disk), 0);
    KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(fd), BLKRRPART, 0), -ENXIO);
    KT_EXPECT_EQ(t, slots_taken(disk), 0);
    KT_EXPECT_EQ(t, d.open(0), -ENXIO);
    bdput(whole);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
}

namespace {

unsigned reread_rounds = 40;  // "reread_rounds=" runs more
int reread_rounds_setup(char* s) {
    reread_rounds = static_cast<unsigned>(simple_strtoul(s, nullptr, 0));
    return 1;
}

}  // namespace

__setup("reread_rounds=", reread_rounds_setup);

// A table of 60 partitions re-read over and over while another thread opens
// one of them by its extended number: the numbers of the partitions each
// re-read drops are given back from RCU's callbacks, in a soft interrupt
// that may come while this CPU holds the numbers' lock for a re-read or an
// open. A run of its own, under random interleaving.
KTEST_LONG_SUITE(rereads_against_opens) {
    kernel_ds_scope ds;
    parted_disk d("ptrr", 160 + 30 * MINORS, part_img_gpt_many);
    KT_ASSERT(t, d.rd);
    d.rd->disk->disk_flags |= DISK_EXT_NUMBERS;
    KT_ASSERT(t, d.reread() == 0);
    KT_ASSERT(t, d.count() == 60);
    static part_opener_state s;
    s = {};
    d.fs.at("ext", s.path, sizeof(s.path));
    KT_ASSERT(t, sys_mknod(s.path, S_IFBLK | 0600, new_encode_dev(d.part(40)->dev.devt)) == 0);
    // Each open looks the extended number up under the numbers' lock.
    int pid = kernel_thread(part_opener, &s, SIGCHLD);
    KT_ASSERT(t, pid > 0);
    unsigned done = 0, busy = 0, other = 0;
    for (unsigned round = 0; round < reread_rounds; round++) {
        long r = d.reread();
        if (!r)
            done++;
        else if (r == -EBUSY) {
            // The opener had a partition open just then; a refusal is
            // quick, so without a pause the rest of the rounds could all
            // pass before the opener (on this CPU) runs again to close it.
            busy++;
            msleep(1);
        } else
            other++;
    }
    write_once(s.stop, 1);
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), pid);
    KT_EXPECT_EQ(t, other, 0u);
    KT_EXPECT(t, done > reread_rounds / 2);
    KT_EXPECT(t, s.opens > 0);
    rcu_barrier_sched();
    KT_EXPECT_EQ(t, d.count(), 60);
    printk("rereads: %u done, %u busy, %lu opens\n", done, busy, s.opens);
}
