// ext4 writing on mke2fs images of every writable feature set: the fixed
// workload, its result before and after a remount, and the untouched part
// of each image as the host made it.
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <uapi/ulvek/falloc.h>
#include <uapi/ulvek/fiemap.h>
#include <ulvek/init.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/namei.h>
#include <ulvek/pagemap.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>
#include <ulvek/vmalloc.h>

#include "arch/mips/kernel/tests/trap-harness.h"
#include "../../../tests/kernel/log-count.h"
#include "ext4_fixture.h"

extern "C" long sys_statfs64(const char* path, size_t sz, user_statfs64* buf);
extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
extern "C" long sys_fsync(unsigned int fd);

namespace {

// The protection block's own suite writes the mmp volume.
bool writable(const char* name) { return strcmp(name, "mmp"); }

}  // namespace

KTEST_LONG_SUITE(workload_and_remount) {
    kernel_ds_scope ds;
    for (const auto& img : ext4_fixture_images) {
        if (!writable(img.name)) continue;
        ext4_image_fixture m(img.name, "wr", false);
        if (!KT_EXPECT_EQ(t, m.mount(0), 0)) {
            printk("  image %s\n", img.name);
            continue;
        }
        unsigned before = t->failures;
        ext4_rw_workload(t, m.dir(), true);
        ext4_rw_check(t, m.dir(), true, img.many);
        m.umount();
        KT_EXPECT_EQ(t, m.mount(MS_RDONLY), 0);
        ext4_rw_check(t, m.dir(), true, img.many);
        char p[80];
        u32 crc;
        KT_EXPECT_EQ(t, file_crc(m.at("/files/f_50000", p, sizeof(p)), &crc), 50000L);
        m.umount();
        if (t->failures != before) printk("  image %s\n", img.name);
    }
}

// Seeded random operations on a few feature sets ("ext4_random_seeds=N"
// runs N seeds per image instead of 2; "ext4_random_images=A,B" runs only
// those images).
namespace {

unsigned random_seeds = 2;
char random_images[96];

bool random_image_wanted(const char* name) {
    if (!random_images[0]) return true;
    size_t n = strlen(name);
    for (const char* p = random_images; *p;) {
        const char* end = strchr(p, ',');
        size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        if (len == n && !strncmp(p, name, n)) return true;
        p += len + (end ? 1 : 0);
    }
    return false;
}

int random_seeds_setup(char* s) {
    random_seeds = static_cast<unsigned>(simple_strtoul(s, nullptr, 0));
    return 1;
}

int random_images_setup(char* s) {
    strlcpy(random_images, s, sizeof(random_images));
    return 1;
}

// The host-checked volume's mount options ("ext4_flash_opts=data=journal"),
// so that the host's e2fsck sees each data mode's result.
char flash_opts[48];

int flash_opts_setup(char* s) {
    strlcpy(flash_opts, s, sizeof(flash_opts));
    return 1;
}

// The data mode the mounted volume at dir runs in, as its option names it.
const char* data_mode(const char* dir) {
    path pt;
    if (kern_path(dir, 0, &pt)) return "none";
    u32 mode = EXT4_SB(pt.dentry->d_sb)->s_mount_opt & MNT_DATA_FLAGS;
    path_put(&pt);
    return mode == MNT_JOURNAL_DATA ? "journal" : mode == MNT_WRITEBACK_DATA ? "writeback" : "ordered";
}

}  // namespace

__setup("ext4_random_seeds=", random_seeds_setup);
__setup("ext4_random_images=", random_images_setup);
__setup("ext4_flash_opts=", flash_opts_setup);

KTEST_LONG_SUITE(random_operations) {
    kernel_ds_scope ds;
    for (const char* name : values<const char*>("ext4", "csum_1k", "ext2", "ext2_1k", "small_inodes_2k", "ext4_journal",
                                                "journal_1k", "journal_2k", "inline", "bigalloc", "bigalloc_1k")) {
        if (!random_image_wanted(name)) continue;
        // Seeds 1 to N, and 16 (whose run on 1 KiB ext2 once read a block
        // run into the indirect block behind the twelfth data block).
        for (u32 k = 1; k <= random_seeds + (random_seeds < 16); k++) {
            u32 seed = k <= random_seeds ? k : 16;
            ext4_image_fixture m(name, "rnd", false);
            if (!KT_EXPECT_EQ(t, m.mount(0), 0)) continue;
            unsigned before = t->failures;
            void* model = ext4_random_ops(t, m.dir(), seed, 400);
            m.umount();
            KT_EXPECT_EQ(t, m.mount(MS_RDONLY), 0);
            ext4_random_check(t, model);
            m.umount();
            // Writable again: nothing was left on the orphan list.
            KT_EXPECT_EQ(t, m.mount(0), 0);
            KT_EXPECT_EQ(t, m.info()->s_es->s_last_orphan, 0u);
            m.umount();
            ext4_random_free(model);
            if (t->failures != before) printk("  image %s seed %u\n", name, seed);
        }
    }
}

namespace {

// One console line per extent: "fiemap PATH LOGICAL PHYSICAL LENGTH" in
// blocks of the volume.
void print_fiemap(ktest* t, const char* root, const char* rel) {
    char p[96];
    snprintf(p, sizeof(p), "%s%s", root, rel);
    long fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
    user_stat64 st;
    if (!KT_EXPECT(t, fd >= 0) || !KT_EXPECT_EQ(t, sys_lstat64(p, &st), 0L)) {
        if (fd >= 0) ignore_result(sys_close(static_cast<unsigned>(fd)));
        return;
    }
    constexpr unsigned kSlots = 64;
    static u8 req[sizeof(fiemap) + kSlots * sizeof(fiemap_extent)];
    auto* fm = reinterpret_cast<fiemap*>(req);
    memset(req, 0, sizeof(req));
    fm->fm_length = ~0ULL;
    fm->fm_flags = FIEMAP_FLAG_SYNC;
    fm->fm_extent_count = kSlots;
    KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(fd), FS_IOC_FIEMAP, reinterpret_cast<unsigned long>(fm)), 0L);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    u32 bs = st.st_blksize;
    for (u32 k = 0; k < fm->fm_mapped_extents && k < kSlots; k++) {
        const fiemap_extent& e = fm->fm_extents[k];
        printk(KERN_INFO "fiemap %s %llu %llu %llu\n", rel, e.fe_logical / bs, e.fe_physical / bs,
               (e.fe_length + bs - 1) / bs);
    }
}

}  // namespace

// The workload on a volume the host made and checks afterwards: the image
// is the SATA disk or lies in the flash's "rootfs" partition, reached as its
// mtdblock disk (see e2fsck-after-write.sh). The host's tree holds /many with 600 names.
// Then seeded random operations ("ext4_random_seeds=N": N seeds, at most 16).
KTEST_LONG_SUITE(flash_volume) {
    kernel_ds_scope ds;
    KT_ASSERT(t, ext4_flash_node());
    if (!KT_EXPECT_EQ(t, sys_mount("/ext4_flash_dev", "/ext4_flash", "ext4", 0, flash_opts[0] ? flash_opts : nullptr),
                      0L))
        return;
    // For the host: the mode the workload ran in.
    printk(KERN_INFO "ext4 flash volume: data=%s\n", data_mode("/ext4_flash"));
    ext4_rw_workload(t, "/ext4_flash", true);
    ext4_rw_check(t, "/ext4_flash", true, 600);
    ext4_prealloc_host_volume(t, "/ext4_flash");
    ext4_buddy_two_cpus_volume(t, "/ext4_flash");
    ext4_moved_host_volume(t, "/ext4_flash");
    ext4_migrated_host_volume(t, "/ext4_flash");
    ext4_dio_host_volume(t, "/ext4_flash");
    ext4_swapped_boot_host_volume(t, "/ext4_flash");
    ext4_full_cluster_host_volume(t, "/ext4_flash");
    ext4_zeroout_host_volume(t, "/ext4_flash");
    ext4_removal_host_volume(t, "/ext4_flash");
    // Random operations, one directory per seed.
    static void* models[16];
    static char roots[16][32];
    unsigned seeds = random_seeds < 16 ? random_seeds : 16;
    for (unsigned s = 0; s < seeds; s++) {
        snprintf(roots[s], sizeof(roots[s]), "/ext4_flash/rand%u", s + 1);
        KT_EXPECT_EQ(t, sys_mkdir(roots[s], 0755), 0L);
        models[s] = ext4_random_ops(t, roots[s], s + 1, 500);
    }
    ext4_xattr_host_volume(t, "/ext4_flash");
    ext4_inline_host_volume(t, "/ext4_flash");
    KT_EXPECT_EQ(t, sys_umount("/ext4_flash", 0), 0L);
    KT_EXPECT_EQ(t, sys_mount("/ext4_flash_dev", "/ext4_flash", "ext4", MS_RDONLY, nullptr), 0L);
    ext4_rw_check(t, "/ext4_flash", true, 600);
    ext4_inline_host_check(t, "/ext4_flash");
    for (unsigned s = 0; s < seeds; s++) {
        ext4_random_check(t, models[s]);
        ext4_random_print(models[s], strlen("/ext4_flash"));
        ext4_random_free(models[s]);
    }
    // The extents of some files as FIEMAP reports them, for the host to
    // compare with its own reading of the volume.
    for (const char* f : values<const char*>("/w/big", "/w/sparse", "/w/small", "/w/deep2/moved", "/files/f_50000", "/moved", "/mig_ext"))
        print_fiemap(t, "/ext4_flash", f);
    KT_EXPECT_EQ(t, sys_umount("/ext4_flash", 0), 0L);
    ignore_result(sys_unlink("/ext4_flash_dev"));
    // What reaches the flash is written when the disk closes.
    printk(KERN_INFO "ext4 flash volume: done\n");
}


// A file unlinked while open is on the orphan chain on the disk; a volume
// left that way (the power cut while the file was open) has the file
// deleted by the next read-write mount, and its space comes back.
KTEST_SUITE(orphan_after_remount) {
    kernel_ds_scope ds;
    ext4_image_fixture m("csum_1k", "orph", false);
    KT_ASSERT(t, m.made());
    KT_ASSERT(t, m.mount(0) == 0);
    char p[80];
    user_statfs64 before, after;
    KT_EXPECT_EQ(t, sys_statfs64(m.dir(), sizeof(before), &before), 0L);
    long fd = sys_openat(AT_FDCWD, m.at("/orphan", p, sizeof(p)), O_RDWR | O_CREAT, 0600);
    KT_ASSERT(t, fd >= 0);
    static char buf[8192];
    memset(buf, 0x33, sizeof(buf));
    for (int k = 0; k < 25; k++) KT_EXPECT_EQ(t, sys_write(fd, buf, sizeof(buf)), static_cast<long>(sizeof(buf)));
    KT_EXPECT_EQ(t, sys_unlink(p), 0L);
    sys_sync();
    KT_EXPECT(t, m.info()->s_es->s_last_orphan != 0);
    m.cut_power();
    ignore_result(sys_close(fd));
    m.umount();
    KT_ASSERT(t, m.replug());
    KT_ASSERT(t, m.mount(0) == 0);
    KT_EXPECT_EQ(t, m.info()->s_es->s_last_orphan, 0u);
    KT_EXPECT_EQ(t, sys_statfs64(m.dir(), sizeof(after), &after), 0L);
    KT_EXPECT_EQ(t, after.f_bfree, before.f_bfree);
    KT_EXPECT_EQ(t, after.f_ffree, before.f_ffree);
    user_stat64 st;
    KT_EXPECT(t, sys_lstat64(p, &st) < 0);
    m.umount();
}

namespace {

// Leaves m's disk as a crash would with two inodes on the orphan chain:
// /gone, unlinked while open (to be deleted), and /cut, of size 0 with
// 64 KiB preallocated past its end and caught mid-truncate (to lose those
// blocks). before: the free counts with both done. The volume is unmounted.
bool crash_with_orphans(ktest* t, ext4_image_fixture& m, user_statfs64* before) {
    char p[80];
    if (!KT_EXPECT_EQ(t, m.mount(0), 0)) return false;
    long cut = sys_openat(AT_FDCWD, m.at("/cut", p, sizeof(p)), O_RDWR | O_CREAT, 0600);
    if (!KT_EXPECT(t, cut >= 0)) return false;
    KT_EXPECT_EQ(t, sys_statfs64(m.dir(), sizeof(*before), before), 0L);
    KT_EXPECT_EQ(t, sys_fallocate(static_cast<int>(cut), FALLOC_FL_KEEP_SIZE, 0, 0, 64 * 1024, 0), 0L);
    long gone = sys_openat(AT_FDCWD, m.at("/gone", p, sizeof(p)), O_RDWR | O_CREAT, 0600);
    if (!KT_EXPECT(t, gone >= 0)) return false;
    static char buf[8192];
    memset(buf, 0x5a, sizeof(buf));
    for (int k = 0; k < 25; k++) KT_EXPECT_EQ(t, sys_write(gone, buf, sizeof(buf)), static_cast<long>(sizeof(buf)));
    KT_EXPECT_EQ(t, sys_unlink(p), 0L);
    path pt;
    if (!KT_EXPECT_EQ(t, kern_path(m.at("/cut", p, sizeof(p)), 0, &pt), 0)) return false;
    inode* i = pt.dentry->d_inode;
    handle_t* h = ext4_journal_start(i, EXT4_HT_TRUNCATE, 3);
    KT_EXPECT_EQ(t, ext4_orphan_add(h, i), 0);
    KT_EXPECT_EQ(t, ext4_journal_stop(h), 0);
    sys_sync();
    m.cut_power();
    h = ext4_journal_start(i, EXT4_HT_TRUNCATE, 3);
    KT_EXPECT_EQ(t, ext4_orphan_del(h, i), 0);
    KT_EXPECT_EQ(t, ext4_journal_stop(h), 0);
    path_put(&pt);
    ignore_result(sys_close(gone));
    ignore_result(sys_close(cut));
    m.umount();
    return KT_EXPECT(t, m.replug());
}

}  // namespace

// A read-only mount still finishes the orphans a crash left (through the
// journal's replay first when there is one) and stays read-only; the work
// is on the disk for the next mount. A disk that refuses writes keeps its
// orphans and is not written.
KTEST_SUITE(orphan_at_readonly_mount) {
    kernel_ds_scope ds;
    for (const char* name : values<const char*>("csum_1k", "journal_1k")) {
        ext4_image_fixture m(name, "orro", false);
        KT_ASSERT(t, m.made());
        user_statfs64 before, after;
        if (!crash_with_orphans(t, m, &before)) continue;
        // Each orphan is named only when the volume is mounted with "debug".
        const bool debug = !strcmp(name, "journal_1k");
        static char text[8192];
        {
            trap_harness::console_capture keep(text, sizeof text);
            console_level = 8;  // debug lines too; the capture restores it
            KT_ASSERT(t, m.mount(MS_RDONLY, debug ? "debug" : nullptr) == 0);
        }
        KT_EXPECT_EQ(t, strstr(text, "truncating inode") != nullptr, debug);
        KT_EXPECT_EQ(t, strstr(text, "deleting unreferenced inode") != nullptr, debug);
        if (debug) KT_EXPECT(t, strstr(text, "ext4_orphan_cleanup: deleting unreferenced inode "));
        KT_EXPECT_EQ(t, m.info()->s_es->s_last_orphan, 0u);
        KT_EXPECT(t, m.info()->s_sb->s_flags & MS_RDONLY);
        char p[80];
        user_stat64 st;
        KT_EXPECT(t, sys_lstat64(m.at("/gone", p, sizeof(p)), &st) < 0);
        KT_EXPECT_EQ(t, sys_lstat64(m.at("/cut", p, sizeof(p)), &st), 0L);
        KT_EXPECT_EQ(t, st.st_blocks, 0ll);
        KT_EXPECT_EQ(t, sys_statfs64(m.dir(), sizeof(after), &after), 0L);
        KT_EXPECT_EQ(t, after.f_bfree, before.f_bfree);
        KT_EXPECT_EQ(t, after.f_ffree, before.f_ffree);
        KT_EXPECT_EQ(t, sys_openat(AT_FDCWD, m.at("/new", p, sizeof(p)), O_RDWR | O_CREAT, 0600), -EROFS);
        KT_EXPECT_EQ(t, sys_mkdir(m.at("/newdir", p, sizeof(p)), 0755), -EROFS);
        m.umount();
        // What the clean-up did reached the disk.
        KT_ASSERT(t, m.mount(0) == 0);
        KT_EXPECT_EQ(t, m.info()->s_es->s_last_orphan, 0u);
        KT_EXPECT_EQ(t, sys_statfs64(m.dir(), sizeof(after), &after), 0L);
        KT_EXPECT_EQ(t, after.f_bfree, before.f_bfree);
        KT_EXPECT_EQ(t, after.f_ffree, before.f_ffree);
        m.umount();
        if (t->failures) printk("  image %s\n", name);
    }
    ext4_image_fixture m("csum_1k", "orrd", false);
    KT_ASSERT(t, m.made());
    user_statfs64 before;
    if (!crash_with_orphans(t, m, &before)) return;
    set_disk_ro(m.ram()->disk, 1);
    unsigned long writes = m.ram()->writes;
    KT_EXPECT_EQ(t, m.mount(MS_RDONLY), 0);
    if (m.ok()) {
        KT_EXPECT(t, m.info()->s_es->s_last_orphan != 0);
        m.umount();
    }
    KT_EXPECT_EQ(t, m.ram()->writes, writes);
    set_disk_ro(m.ram()->disk, 0);
}

namespace {

// The disk offset of a mounted inode's record.
u64 record_at(ktest* t, ext4_image_fixture& m, const char* rel, unsigned long* ino) {
    char p[80];
    path pt;
    if (!KT_EXPECT_EQ(t, kern_path(m.at(rel, p, sizeof(p)), 0, &pt), 0)) return 0;
    inode* i = pt.dentry->d_inode;
    *ino = i->i_ino;
    ext4_iloc iloc;
    u64 at = 0;
    if (KT_EXPECT_EQ(t, __ext4_get_inode_loc(i, &iloc, 0), 0)) {
        at = iloc.bh->b_blocknr * m.info()->s_sb->s_blocksize + iloc.offset;
        brelse(iloc.bh);
    }
    path_put(&pt);
    return at;
}

}  // namespace

// A damaged orphan chain naming a free inode whose record still describes
// another file's blocks: the mount's clean-up must leave that inode alone
// (its bitmap bit is clear), or it frees the live file's blocks for reuse.
namespace {

// One orphan-list change in a handle of its own: the first error, or 0.
int orphan_change(inode* i, int (*op)(handle_t*, inode*)) {
    handle_t* h = ext4_journal_start(i, EXT4_HT_TRUNCATE, 3);
    if (IS_ERR(h)) return static_cast<int>(PTR_ERR(h));
    int err = op(h, i);
    int stop = ext4_journal_stop(h);
    return err ? err : stop;
}

}  // namespace

// An inode whose removal from the orphan lists could only drop it from
// memory (no handle to write with) is still on the disk's chain: adding it
// again links it in memory only, and never makes the chain name it twice.
KTEST_SUITE(orphan_readded_after_memory_only_removal) {
    kernel_ds_scope ds;
    ext4_image_fixture m("journal_1k", "orre", false);
    KT_ASSERT(t, m.made());
    KT_ASSERT(t, m.mount(0) == 0);
    char p[80];
    long fd = sys_openat(AT_FDCWD, m.at("/f", p, sizeof(p)), O_RDWR | O_CREAT, 0600);
    KT_ASSERT(t, fd >= 0);
    path pt;
    KT_ASSERT(t, kern_path(p, 0, &pt) == 0);
    inode* i = pt.dentry->d_inode;
    ext4_volume_info* sbi = m.info();
    ext4_incore_inode* ei = EXT4_I(i);
    u32 head_before = sbi->s_es->s_last_orphan;
    KT_EXPECT_EQ(t, orphan_change(i, ext4_orphan_add), 0);
    KT_EXPECT_EQ(t, sbi->s_es->s_last_orphan, static_cast<u32>(i->i_ino));
    u32 next = ei->i_dtime;
    // What a removal that could start no handle leaves: off the list in
    // memory only, the disk's chain unchanged.
    mutex_lock(&sbi->s_orphan_lock);
    list_del_init(&ei->i_orphan);
    mutex_unlock(&sbi->s_orphan_lock);
    KT_EXPECT_EQ(t, orphan_change(i, ext4_orphan_add), 0);
    // Still chained once: its link is what it was, never itself.
    KT_EXPECT(t, ei->i_dtime == next && ei->i_dtime != i->i_ino);
    KT_EXPECT_EQ(t, sbi->s_es->s_last_orphan, static_cast<u32>(i->i_ino));
    KT_EXPECT(t, !list_empty(&ei->i_orphan));
    KT_EXPECT_EQ(t, orphan_change(i, ext4_orphan_del), 0);
    KT_EXPECT_EQ(t, sbi->s_es->s_last_orphan, head_before);
    path_put(&pt);
    ignore_result(sys_close(fd));
    m.umount();
}

KTEST_SUITE(orphan_chain_names_free_inode) {
    kernel_ds_scope ds;
    ext4_image_fixture m("journal_2k", "orfree", false);
    KT_ASSERT(t, m.made());
    KT_ASSERT(t, m.mount(0) == 0);
    char p[80];
    static char buf[16384], back[16384];
    memset(buf, 0x33, sizeof(buf));
    long fd = sys_openat(AT_FDCWD, m.at("/keep", p, sizeof(p)), O_RDWR | O_CREAT, 0600);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_write(fd, buf, sizeof(buf)), static_cast<long>(sizeof(buf)));
    ignore_result(sys_close(fd));
    fd = sys_openat(AT_FDCWD, m.at("/freed", p, sizeof(p)), O_RDWR | O_CREAT, 0600);
    KT_ASSERT(t, fd >= 0);
    ignore_result(sys_close(fd));
    sys_sync();
    unsigned long keep_ino, freed_ino;
    u64 keep_at = record_at(t, m, "/keep", &keep_ino), freed_at = record_at(t, m, "/freed", &freed_ino);
    KT_EXPECT_EQ(t, sys_unlink(m.at("/freed", p, sizeof(p))), 0L);
    unsigned isize = m.info()->s_inode_size;
    sys_sync();
    user_statfs64 before, after;
    KT_EXPECT_EQ(t, sys_statfs64(m.dir(), sizeof(before), &before), 0L);
    m.umount();
    KT_ASSERT(t, keep_at && freed_at);
    // The freed slot gets /keep's record, unlinked, at the chain's end.
    u8* d = m.disk();
    memcpy(d + freed_at, d + keep_at, isize);
    u16 links = 0;
    u32 next = 0, head = static_cast<u32>(freed_ino);
    memcpy(d + freed_at + 26, &links, 2);
    memcpy(d + freed_at + 20, &next, 4);
    memcpy(d + 1024 + 0xE8, &head, 4);
    KT_ASSERT(t, m.mount(0) == 0);
    KT_EXPECT_EQ(t, m.info()->s_es->s_last_orphan, 0u);
    KT_EXPECT_EQ(t, sys_statfs64(m.dir(), sizeof(after), &after), 0L);
    KT_EXPECT_EQ(t, after.f_bfree, before.f_bfree);
    KT_EXPECT_EQ(t, after.f_ffree, before.f_ffree);
    // New data goes elsewhere: /keep still reads back after it.
    fd = sys_openat(AT_FDCWD, m.at("/fresh", p, sizeof(p)), O_RDWR | O_CREAT, 0600);
    KT_ASSERT(t, fd >= 0);
    memset(back, 0x77, sizeof(back));
    for (int k = 0; k < 16; k++) KT_EXPECT_EQ(t, sys_write(fd, back, sizeof(back)), static_cast<long>(sizeof(back)));
    ignore_result(sys_close(fd));
    sys_sync();
    m.umount();
    KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
    fd = sys_openat(AT_FDCWD, m.at("/keep", p, sizeof(p)), O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(fd), back, sizeof(back)), static_cast<long>(sizeof(back)));
    KT_EXPECT(t, !memcmp(back, buf, sizeof(buf)));
    ignore_result(sys_close(fd));
    m.umount();
}

// The host's orphans (left by debugfs) on its volume, cleaned up by
// a read-only mount: /cut was cut to 1000 bytes and keeps one block. The
// host's e2fsck then checks what the box left.
KTEST_LONG_SUITE(flash_orphan_readonly) {
    kernel_ds_scope ds;
    KT_ASSERT(t, ext4_flash_node());
    // The box's clock as a set one would be: a deletion time near 1970
    // reads to the host's fsck as a link of the orphan chain.
    timespec64 now = {1700000000, 0};
    KT_ASSERT(t, do_settimeofday64(&now) == 0);
    KT_ASSERT(t, sys_mount("/ext4_flash_dev", "/ext4_flash", "ext4", MS_RDONLY, nullptr) == 0);
    path pt;
    if (KT_EXPECT_EQ(t, kern_path("/ext4_flash", WALK_FOLLOW, &pt), 0)) {
        KT_EXPECT_EQ(t, EXT4_SB(pt.mnt->mnt_sb)->s_es->s_last_orphan, 0u);
        KT_EXPECT(t, pt.mnt->mnt_sb->s_flags & MS_RDONLY);
        path_put(&pt);
    }
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_lstat64("/ext4_flash/cut", &st), 0L);
    KT_EXPECT_EQ(t, st.st_size, 1000ll);
    KT_EXPECT(t, st.st_blocks > 0 && st.st_blocks <= 8);
    KT_EXPECT_EQ(t, sys_openat(AT_FDCWD, "/ext4_flash/new", O_RDWR | O_CREAT, 0600), -EROFS);
    KT_EXPECT_EQ(t, sys_umount("/ext4_flash", 0), 0L);
}

// Trim: refused on a disk that cannot discard (an ordinary user learns
// only that it is not allowed). On one that can, the free space of the
// volume is discarded and nothing else (every file reads back, the disk
// zeroes what it discards); a second trim finds nothing new until
// something is freed; bad ranges are refused; a minimum beyond 32 bits
// keeps only its low bits.
KTEST_SUITE(trim) {
    kernel_ds_scope ds;
    ext4_image_fixture m("csum_1k", "trim", false);
    KT_ASSERT(t, m.made());
    KT_ASSERT(t, m.mount(0) == 0);
    {
        long dfd = sys_openat(AT_FDCWD, m.dir(), O_RDONLY | O_DIRECTORY, 0);
        KT_ASSERT(t, dfd >= 0);
        fstrim_range r = {0, ~0ULL, 0};
        KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(dfd), 0xC0185879, reinterpret_cast<unsigned long>(&r)),
                     static_cast<long>(-EOPNOTSUPP));
        {
            as_user u;
            KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(dfd), 0xC0185879, reinterpret_cast<unsigned long>(&r)),
                         static_cast<long>(-EPERM));
        }
        KT_EXPECT_EQ(t, r.len, ~0ULL);
        KT_EXPECT_EQ(t, m.ram()->discards, 0ul);
        ignore_result(sys_close(static_cast<unsigned>(dfd)));
    }
    ram_disk_set_caps(m.ram(), RAM_DISK_DISCARD);
    ext4_rw_workload(t, m.dir(), true);
    // Delayed blocks get theirs first: space only promised is still free
    // on the disk, and statfs no longer counts it.
    sys_sync();
    char p[80];
    long fd = sys_openat(AT_FDCWD, m.dir(), O_RDONLY | O_DIRECTORY, 0);
    KT_ASSERT(t, fd >= 0);
    user_statfs64 sf;
    KT_EXPECT_EQ(t, sys_statfs64(m.dir(), sizeof(sf), &sf), 0L);
    fstrim_range r = {0, ~0ULL, 0};
    KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(fd), 0xC0185879, reinterpret_cast<unsigned long>(&r)), 0L);
    KT_EXPECT_EQ(t, r.len, sf.f_bfree * 1024);
    KT_EXPECT_EQ(t, m.ram()->discard_sectors, static_cast<unsigned long>(sf.f_bfree * 2));
    r = {0, ~0ULL, 0};
    KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(fd), 0xC0185879, reinterpret_cast<unsigned long>(&r)), 0L);
    KT_EXPECT_EQ(t, r.len, 0ULL);
    // Freed space is trimmed again.
    {
        long f2 = sys_openat(AT_FDCWD, m.at("/extra", p, sizeof(p)), O_WRONLY | O_CREAT, 0644);
        static char buf[12288];
        KT_EXPECT_EQ(t, sys_write(f2, buf, sizeof(buf)), static_cast<long>(sizeof(buf)));
        sys_sync();
        ignore_result(sys_close(static_cast<unsigned>(f2)));
        KT_EXPECT_EQ(t, sys_unlink(p), 0L);
    }
    r = {0, ~0ULL, 0};
    KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(fd), 0xC0185879, reinterpret_cast<unsigned long>(&r)), 0L);
    KT_EXPECT(t, r.len >= 3 * 1024);
    // Shorter than a block, a minimum above a group, a start past the end.
    static const fstrim_range bads[] = {{0, 512, 0}, {0, ~0ULL, 0xFFFF0000ULL}, {1ULL << 40, 4096, 0}};
    for (const fstrim_range& bad : bads) {
        r = bad;
        KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(fd), 0xC0185879, reinterpret_cast<unsigned long>(&r)),
                     static_cast<long>(-EINVAL));
    }
    r = {0, ~0ULL, (1ULL << 32) + 1};
    KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(fd), 0xC0185879, reinterpret_cast<unsigned long>(&r)), 0L);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    // What the files hold survived the discards.
    m.umount();
    KT_EXPECT_EQ(t, m.mount(MS_RDONLY), 0);
    long many = 0;
    for (const auto& img : ext4_fixture_images)
        if (!strcmp(img.name, "csum_1k")) many = img.many;
    ext4_rw_check(t, m.dir(), true, many);
    m.umount();
}

// The generation requests: set as root and kept across a remount, read
// under both letters; refused to other users and, with metadata
// checksums (which the generation seeds), to everyone.
KTEST_SUITE(generation_requests) {
    kernel_ds_scope ds;
    constexpr unsigned GET = 0x40046603, GET_V = 0x40047601, SET = 0x80046604, SET_V = 0x80047602;
    for (const char* name : values<const char*>("journal_2k", "csum_1k")) {
        ext4_image_fixture m(name, "gen", false);
        KT_ASSERT(t, m.mount(0) == 0);
        bool csum = ext4_has_metadata_csum(m.info()->s_sb);
        char p[80];
        long fd = sys_openat(AT_FDCWD, m.at("/g", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
        KT_ASSERT(t, fd >= 0);
        unsigned ufd = static_cast<unsigned>(fd);
        u32 gen = 0, want = 0x5eed1234, was = 0;
        KT_EXPECT_EQ(t, sys_ioctl(ufd, GET, reinterpret_cast<unsigned long>(&was)), 0L);
        {
            as_user u;
            KT_EXPECT_EQ(t, sys_ioctl(ufd, SET, reinterpret_cast<unsigned long>(&want)), static_cast<long>(-EPERM));
        }
        KT_EXPECT_EQ(t, sys_ioctl(ufd, csum ? SET : SET_V, reinterpret_cast<unsigned long>(&want)),
                     csum ? static_cast<long>(-ENOTTY) : 0L);
        // A known number with another argument size is not that request.
        KT_EXPECT_EQ(t, sys_ioctl(ufd, GET + 0x40000, reinterpret_cast<unsigned long>(&gen)), static_cast<long>(-ENOTTY));
        ignore_result(sys_close(ufd));
        m.umount();
        KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
        fd = sys_openat(AT_FDCWD, m.at("/g", p, sizeof(p)), O_RDONLY, 0);
        KT_ASSERT(t, fd >= 0);
        KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(fd), GET_V, reinterpret_cast<unsigned long>(&gen)), 0L);
        KT_EXPECT_EQ(t, gen, csum ? was : want);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        m.umount();
        if (t->failures) printk("  image %s\n", name);
    }
}

// An inode bitmap that calls a cached, in-use inode free: allocation that
// picks its number must fail rather than write a new record over the
// live file's.
KTEST_SUITE(bitmap_hands_out_cached_inode) {
    kernel_ds_scope ds;
    ext4_image_fixture m("journal_2k", "dbl", false);
    KT_ASSERT(t, m.mount(0) == 0);
    char p[80];
    static char buf[4096];
    memset(buf, 'L', sizeof(buf));
    long fd = sys_openat(AT_FDCWD, m.at("/live", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_write(fd, buf, sizeof(buf)), static_cast<long>(sizeof(buf)));
    sys_sync();
    ext4_volume_info* sbi = m.info();
    path pt;
    KT_ASSERT(t, kern_path(p, 0, &pt) == 0);
    unsigned long ino = pt.dentry->d_inode->i_ino;
    path_put(&pt);
    u32 group = static_cast<u32>((ino - 1) / sbi->s_inodes_per_group);
    buffer_head* bh = ext4_read_inode_bitmap(sbi->s_sb, group);
    KT_ASSERT(t, bh);
    clear_bit((ino - 1) % sbi->s_inodes_per_group, reinterpret_cast<unsigned long*>(bh->b_addr));
    brelse(bh);
    sbi->s_inode_goal = static_cast<u32>(ino);
    KT_EXPECT_EQ(t, sys_openat(AT_FDCWD, m.at("/new", p, sizeof(p)), O_RDWR | O_CREAT, 0644), static_cast<long>(-EIO));
    sbi->s_inode_goal = 0;
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();
    KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_lstat64(m.at("/live", p, sizeof(p)), &st), 0L);
    KT_EXPECT_EQ(t, st.st_size, 4096ll);
    KT_EXPECT_EQ(t, st.st_ino, static_cast<unsigned long long>(ino));
    KT_EXPECT(t, sys_lstat64(m.at("/new", p, sizeof(p)), &st) < 0);
    fd = sys_openat(AT_FDCWD, m.at("/live", p, sizeof(p)), O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    static char back[4096];
    KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(fd), back, sizeof(back)), static_cast<long>(sizeof(back)));
    KT_EXPECT(t, !memcmp(back, buf, sizeof(buf)));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();
}

// Without a journal, fsync of a file whose name needed a new directory
// block writes that block and the directory's record as well: the file
// must not lose its name in a crash after fsync returned.
KTEST_SUITE(fsync_writes_grown_directory) {
    kernel_ds_scope ds;
    ext4_image_fixture m("rev0", "fsdir", false);
    KT_ASSERT(t, m.mount(0) == 0);
    char p[80];
    KT_ASSERT(t, sys_mkdir(m.at("/d", p, sizeof(p)), 0755) == 0);
    path pt;
    KT_ASSERT(t, kern_path(p, 0, &pt) == 0);
    inode* dir = pt.dentry->d_inode;
    bool grew = false;
    for (int k = 0; k < 200 && !grew; k++) {
        loff_t before = dir->i_size;
        snprintf(p, sizeof(p), "%s/d/name_%03d", m.dir(), k);
        long fd = sys_openat(AT_FDCWD, p, O_RDWR | O_CREAT, 0644);
        if (!KT_EXPECT(t, fd >= 0)) break;
        if (dir->i_size > before) {
            grew = true;
            KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
            u32 last = static_cast<u32>((dir->i_size - 1) >> dir->i_blkbits);
            buffer_head* bh = ext4_bread(nullptr, dir, last, 0);
            if (KT_EXPECT(t, !IS_ERR_OR_NULL(bh))) {
                KT_EXPECT(t, !buffer_dirty(bh));
                brelse(bh);
            }
            // The directory's record (its new size) went with it.
            ext4_iloc iloc;
            if (KT_EXPECT_EQ(t, __ext4_get_inode_loc(dir, &iloc, 0), 0)) {
                KT_EXPECT(t, !buffer_dirty(iloc.bh));
                brelse(iloc.bh);
            }
        }
        ignore_result(sys_close(static_cast<unsigned>(fd)));
    }
    if (!KT_EXPECT(t, grew)) printk("  dir size %lld ino %lu\n", dir->i_size, dir->i_ino);
    path_put(&pt);
    m.umount();
}

// The first open of a file after a read-write mount records the mount
// point in the superblock (on the disk after the unmount); later opens
// and read-only mounts leave the field alone.
KTEST_SUITE(last_mounted_recorded) {
    kernel_ds_scope ds;
    for (const char* name : values<const char*>("csum_1k", "journal_2k")) {
        ext4_image_fixture m(name, "lastm", false);
        KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
        char was[64], p[80];
        memcpy(was, m.info()->s_es->s_last_mounted, sizeof(was));
        long fd = sys_openat(AT_FDCWD, m.at("/files/f_50000", p, sizeof(p)), O_RDONLY, 0);
        KT_EXPECT(t, fd >= 0);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        KT_EXPECT(t, !memcmp(was, m.info()->s_es->s_last_mounted, sizeof(was)));
        m.umount();
        KT_ASSERT(t, m.mount(0) == 0);
        fd = sys_openat(AT_FDCWD, m.at("/files/f_50000", p, sizeof(p)), O_RDONLY, 0);
        KT_EXPECT(t, fd >= 0);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        KT_EXPECT(t, !strcmp(m.info()->s_es->s_last_mounted, m.dir()));
        // Once per mount.
        strlcpy(m.info()->s_es->s_last_mounted, "/elsewhere", 64);
        fd = sys_openat(AT_FDCWD, m.at("/files/f_50000", p, sizeof(p)), O_RDONLY, 0);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        KT_EXPECT(t, !strcmp(m.info()->s_es->s_last_mounted, "/elsewhere"));
        strlcpy(m.info()->s_es->s_last_mounted, m.dir(), 64);
        m.umount();
        KT_EXPECT(t, !strcmp(reinterpret_cast<const char*>(m.disk()) + 1024 + 0x88, m.dir()));
        if (t->failures) printk("  image %s\n", name);
    }
}

namespace {

// Sets the deletion time a free inode's record holds in the cached table
// block (as if it had been deleted then), sparing the test the wait.
void set_deleted_at(super_block* sb, unsigned long ino, u32 when) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    const u32 group = static_cast<u32>((ino - 1) / sbi->s_inodes_per_group);
    const u32 index = static_cast<u32>((ino - 1) % sbi->s_inodes_per_group);
    const unsigned size = static_cast<unsigned>(sbi->s_inode_size), per_block = static_cast<unsigned>(sb->s_blocksize) / size;
    buffer_head* bh = __find_get_block(sb->s_bdev, ext4_inode_table(sb, ext4_get_group_desc(sb, group, nullptr)) + index / per_block,
                                       static_cast<unsigned>(sb->s_blocksize));
    if (!bh) return;
    reinterpret_cast<ext4_disk_inode*>(bh->b_addr + (index % per_block) * size)->i_dtime = when;
    brelse(bh);
}

}  // namespace

// Without a journal a number just freed is not handed out again at once
// (a crash could leave its old record): a create steered at it gets
// another while the deletion is less than RECENT_MIN seconds old (the
// table block written); older, the number is reused. With a journal it is
// reused straight away.
KTEST_SUITE(deleted_inode_not_reused_at_once) {
    kernel_ds_scope ds;
    for (const char* image : values<const char*>("csum_1k", "journal_2k")) {
        ext4_image_fixture m(image, "rcnt", false);
        KT_ASSERT(t, m.mount(0) == 0);
        ext4_volume_info* sbi = m.info();
        const bool journal = sbi->s_journal;
        if (get_seconds() < 10) msleep(static_cast<unsigned>(10 - get_seconds()) * 1000);
        char p[80];
        long fd = sys_openat(AT_FDCWD, m.at("/gone", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
        KT_ASSERT(t, fd >= 0);
        path pt;
        KT_ASSERT(t, kern_path(p, 0, &pt) == 0);
        const unsigned long ino = pt.dentry->d_inode->i_ino;
        path_put(&pt);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        KT_EXPECT_EQ(t, sys_unlink(p), 0L);
        unsigned long got[2] = {};
        for (int round = 0; round < 2; round++) {
            // The table block written, the wait is the shorter one.
            sys_sync();
            const u32 now = static_cast<u32>(get_seconds());
            // (With a journal the number is in use again after the first.)
            if (round == 0 || !journal) set_deleted_at(sbi->s_sb, ino, round == 0 ? now - 1 : now - 6);
            sbi->s_inode_goal = static_cast<u32>(ino);
            char q[80], rel[16];
            snprintf(rel, sizeof(rel), "/new%d", round);
            fd = sys_openat(AT_FDCWD, m.at(rel, q, sizeof(q)), O_RDWR | O_CREAT, 0644);
            sbi->s_inode_goal = 0;
            KT_ASSERT(t, fd >= 0);
            KT_ASSERT(t, kern_path(q, 0, &pt) == 0);
            got[round] = pt.dentry->d_inode->i_ino;
            path_put(&pt);
            ignore_result(sys_close(static_cast<unsigned>(fd)));
        }
        KT_EXPECT_EQ(t, got[0] == ino, journal);
        KT_EXPECT_EQ(t, got[1] == ino, !journal);
        m.umount();
        if (t->failures) printk("  image %s\n", image);
    }
}

// A file of 2 GiB or more opens only for a caller that says it can handle
// the size: open adds nothing on its own.
KTEST_SUITE(open_large_file_needs_flag) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4", "lfo", false);
    KT_ASSERT(t, m.mount(0) == 0);
    char name[64];
    m.at("/big", name, sizeof name);
    // 0 when it opens (closed again at once), else the error.
    auto opens = [&](int flags, bool through_open = false) -> long {
        long fd = through_open ? sys_open(name, flags, 0) : sys_openat(AT_FDCWD, name, flags, 0);
        if (fd < 0) return fd;
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        return 0;
    };
    auto size_to = [&](u32 size) {
        long fd = sys_openat(AT_FDCWD, name, O_RDWR | O_CREAT | O_LARGEFILE, 0600);
        if (fd < 0) return fd;
        long err = sys_ftruncate64(static_cast<unsigned>(fd), 0, size, 0);  // sparse
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        return err;
    };
    KT_ASSERT(t, size_to(0x80000000u) == 0);
    KT_EXPECT_EQ(t, opens(O_RDONLY), -EOVERFLOW);
    KT_EXPECT_EQ(t, opens(O_RDONLY, true), -EOVERFLOW);
    KT_EXPECT_EQ(t, opens(O_RDONLY | O_LARGEFILE), 0L);
    // One byte short of the limit opens either way.
    KT_ASSERT(t, size_to(0x7fffffffu) == 0);
    KT_EXPECT_EQ(t, opens(O_RDONLY), 0L);
}

// What a copy of an inode into its record follows: with "i_version" each
// copy raises the inode's version, and the record of a deleted inode (its
// deletion time set) keeps 0 in the high halves of its owner and group.
KTEST_SUITE(inode_record_copy_rules) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4", "irec", false);
    KT_ASSERT(t, m.made() && m.mount(0, "i_version") == 0);
    char f[64];
    long fd = sys_openat(AT_FDCWD, m.at("/owned", f, sizeof(f)), O_WRONLY | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    KT_EXPECT_EQ(t, sys_chown(f, 70000, 70001), 0L);
    inode* i = ext4_inode_of(f);
    KT_ASSERT(t, i);
    const u64 version = i->i_version;
    KT_EXPECT_EQ(t, sys_chmod(f, 0600), 0L);
    KT_EXPECT(t, i->i_version > version);
    ext4_iloc iloc;
    KT_ASSERT(t, __ext4_get_inode_loc(i, &iloc, 0) == 0);
    const ext4_disk_inode* raw = ext4_raw_inode(&iloc);
    KT_EXPECT_EQ(t, raw->i_uid_high, 70000u >> 16);
    KT_EXPECT_EQ(t, sys_unlink(f), 0L);
    sys_sync();
    KT_EXPECT(t, raw->i_dtime != 0);
    KT_EXPECT_EQ(t, raw->i_uid, 70000u & 0xFFFF);
    KT_EXPECT_EQ(t, raw->i_gid, 70001u & 0xFFFF);
    KT_EXPECT_EQ(t, raw->i_uid_high, 0u);
    KT_EXPECT_EQ(t, raw->i_gid_high, 0u);
    brelse(iloc.bh);
    m.umount();
}

// A table block none of whose other inodes is in use is not read for a new
// inode: what the disk holds there (garbage here) never reaches its buffer.
KTEST_SUITE(inode_table_block_not_read_when_unused) {
    kernel_ds_scope ds;
    ext4_image_fixture m("csum_1k", "itnr", false);
    KT_ASSERT(t, m.made() && m.mount(0, "inode_readahead_blks=0,init_itable=0,noinit_itable") == 0);
    super_block* sb = m.info()->s_sb;
    ext4_volume_info* sbi = m.info();
    const u32 ipb = sbi->s_inodes_per_block, size = static_cast<u32>(sbi->s_inode_size);
    ext4_group_desc* gdp = ext4_get_group_desc(sb, 0, nullptr);
    KT_ASSERT(t, gdp);
    buffer_head* bitmap = ext4_read_inode_bitmap(sb, 0);
    KT_ASSERT(t, bitmap);
    auto next_free = [&] {
        return static_cast<u32>(find_next_zero_bit(reinterpret_cast<const unsigned long*>(bitmap->b_addr),
                                                   sbi->s_inodes_per_group, 0));
    };
    char p[80];
    // Files in the root (group 0) until the next one starts a table block.
    for (int n = 0; n < 64 && next_free() % ipb; n++) {
        snprintf(p, sizeof(p), "%s/pad%d", m.dir(), n);
        long fd = sys_openat(AT_FDCWD, p, O_WRONLY | O_CREAT, 0644);
        KT_ASSERT(t, fd >= 0);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
    }
    const u32 index = next_free();
    KT_ASSERT(t, index % ipb == 0);
    const u64 block = ext4_inode_table(sb, gdp) + index / ipb;
    KT_ASSERT(t, !__find_get_block(sb->s_bdev, block, static_cast<unsigned>(sb->s_blocksize)));
    memset(m.disk() + block * sb->s_blocksize, 0xA5, sb->s_blocksize);
    long fd = sys_openat(AT_FDCWD, m.at("/fresh", p, sizeof(p)), O_WRONLY | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    KT_EXPECT_EQ(t, ext4_inode_of(p)->i_ino, static_cast<unsigned long>(index + 1));
    buffer_head* bh = __find_get_block(sb->s_bdev, block, static_cast<unsigned>(sb->s_blocksize));
    KT_ASSERT(t, bh);
    KT_EXPECT(t, !memchr_inv(bh->b_addr + size, 0, size * (ipb - 1)));
    brelse(bh);
    brelse(bitmap);
    m.umount();
}

// A short copy into a hole of a journalled-data file: the new buffers the
// copy did not reach are zeroed and go through the journal with the rest,
// none of them left dirty for a write of its own at home.
KTEST_SUITE(journalled_short_copy_journals_zeroed_buffers) {
    kernel_ds_scope ds;
    ext4_image_fixture m("journal_1k", "jsc", false);
    KT_ASSERT(t, m.mount(0, "data=journal") == 0);
    char p[80];
    long fd = sys_openat(AT_FDCWD, m.at("/h", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_ftruncate64(static_cast<unsigned>(fd), 0, 3 * PAGE_CACHE_SIZE, 0), 0L);
    inode* i = ext4_inode_of(p);
    KT_ASSERT(t, i);
    address_space* mapping = i->i_mapping;
    mutex_lock(&i->i_mutex);
    page* pg = nullptr;
    void* fsdata = nullptr;
    KT_ASSERT(t, mapping->a_ops->write_begin(nullptr, mapping, PAGE_CACHE_SIZE, PAGE_CACHE_SIZE, 0, &pg, &fsdata) == 0);
    buffer_head* head = page_buffers(pg);
    get_page(pg);
    printk(KERN_INFO "ext4 test: short copy\n");
    // Part of one block copied: the page is not up to date, so none of it
    // is taken and the whole range is zeroed.
    memset(page_address(pg), 'z', 100);
    KT_EXPECT_EQ(t, mapping->a_ops->write_end(nullptr, mapping, PAGE_CACHE_SIZE, PAGE_CACHE_SIZE, 100, pg, fsdata), 0);
    mutex_unlock(&i->i_mutex);
    KT_EXPECT_EQ(t, log_count("Spotted dirty metadata buffer", "ext4 test: short copy"), 0);
    int buffers = 0, journalled = 0, plain_dirty = 0;
    buffer_head* bh = head;
    do {
        buffers++;
        if (buffer_jbd(bh) && buffer_jbit(bh, BUF_JOURNAL_DIRTY)) journalled++;
        if (buffer_dirty(bh)) plain_dirty++;
        bh = bh->b_page_next;
    } while (bh != head);
    put_page(pg);
    KT_EXPECT_EQ(t, buffers, static_cast<int>(PAGE_CACHE_SIZE / m.info()->s_sb->s_blocksize));
    KT_EXPECT_EQ(t, journalled, buffers);
    KT_EXPECT_EQ(t, plain_dirty, 0);
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();
}

// Writeback on a stopped volume writes nothing and says so, whichever
// table the file has; its pages stay dirty.
KTEST_SUITE(writeback_refused_on_aborted_volume) {
    kernel_ds_scope ds;
    const char* const opts[] = {nullptr, "nodelalloc"};
    for (const char* o : opts) {
        ext4_image_fixture m("ext4", "wabt", false);
        KT_ASSERT(t, m.mount(0, o) == 0);
        char p[80];
        long fd = sys_openat(AT_FDCWD, m.at("/a", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
        KT_ASSERT(t, fd >= 0);
        static char buf[2 * PAGE_CACHE_SIZE];
        memset(buf, 0x5a, sizeof(buf));
        KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(fd), buf, sizeof(buf)), static_cast<long>(sizeof(buf)));
        inode* i = ext4_inode_of(p);
        KT_ASSERT(t, i);
        ext4_volume_info* sbi = m.info();
        sbi->s_mount_flags |= MF_FS_ABORTED;
        if (!KT_EXPECT_EQ(t, filemap_fdatawrite(i->i_mapping), -EROFS)) printk("  with %s\n", o ? o : "delalloc");
        KT_EXPECT(t, mapping_tagged(i->i_mapping, PCTAG_DIRTY));
        sbi->s_mount_flags &= ~MF_FS_ABORTED;
        KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        m.umount();
    }
}
