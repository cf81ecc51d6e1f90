// Inode tables zeroed in the background: a volume mke2fs made without
// zeroing them gets them zeroed by the shared thread once mounted
// read-write (not read-only, not with noinit_itable, not after a remount
// read-only), each group marked; and the figures: the zeroing rate and
// what it costs a writer on the other CPU.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/mount.h>
#include <ulvek/namei.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>

#include "ext4_fixture.h"

extern "C" long sys_fsync(unsigned int fd);

namespace {

constexpr u32 kGroups = 4;  // the lazy_itable image: groups of 4 MiB, 1 KiB blocks

// The descriptors as they lie on the disk (after the superblock, block 2).
ext4_group_desc* disk_desc(ext4_image_fixture& m, u32 g) {
    auto* es = reinterpret_cast<ext4_disk_super*>(m.disk() + 1024);
    return reinterpret_cast<ext4_group_desc*>(m.disk() + 2048 + g * es->s_desc_size);
}

// The last block of each group's inode table (unused in every group),
// filled with a pattern the zeroing must remove.
u8* last_table_block(ext4_image_fixture& m, u32 g) {
    auto* es = reinterpret_cast<ext4_disk_super*>(m.disk() + 1024);
    u32 itb = es->s_inodes_per_group * es->s_inode_size / 1024;
    return m.disk() + (static_cast<u64>(disk_desc(m, g)->bg_inode_table_lo) + itb - 1) * 1024;
}

bool all_zeroed(ext4_image_fixture& m) {
    for (u32 g = 0; g < kGroups; g++)
        if (!(ext4_get_group_desc(m.info()->s_sb, g, nullptr)->bg_flags & BG_INODE_ZEROED)) return false;
    return true;
}

bool has_request(ext4_image_fixture& m) { return read_once(m.info()->s_li_request) != nullptr; }

KTEST_SUITE(lazy_itable_init) {
    kernel_ds_scope ds;
    ext4_image_fixture m("lazy_itable", "lazy", false);
    KT_ASSERT(t, m.made());
    for (u32 g = 0; g < kGroups; g++) {
        KT_ASSERT(t, !(disk_desc(m, g)->bg_flags & BG_INODE_ZEROED));
        memset(last_table_block(m, g), 0xA5, 1024);
    }
    // Nothing to do read-only or with noinit_itable.
    KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
    KT_EXPECT(t, !has_request(m));
    KT_EXPECT_EQ(t, sys_mount(m.dev(), m.dir(), "ext4", MS_REMOUNT, "noinit_itable"), 0);
    KT_EXPECT(t, !has_request(m));
    // Read-write with init_itable: a request, withdrawn by a remount
    // read-only and made again (from the first group still to zero) by
    // one read-write.
    KT_EXPECT_EQ(t, sys_mount(m.dev(), m.dir(), "ext4", MS_REMOUNT, "init_itable"), 0);
    KT_EXPECT(t, has_request(m));
    KT_EXPECT_EQ(t, sys_mount(m.dev(), m.dir(), "ext4", MS_REMOUNT | MS_RDONLY, nullptr), 0);
    KT_EXPECT(t, !has_request(m));
    // No pause between groups: the tables are zeroed within the start-up
    // delay (at most 5 s) and a little more.
    KT_EXPECT_EQ(t, sys_mount(m.dev(), m.dir(), "ext4", MS_REMOUNT, "init_itable=0"), 0);
    KT_EXPECT(t, has_request(m));
    // A writer meanwhile: allocation and zeroing of one group exclude each other.
    char p[64];
    for (int n = 0; n < 100 && !all_zeroed(m); n++) {
        snprintf(p, sizeof(p), "%s/n%03d", m.dir(), n);
        KT_EXPECT_EQ(t, write_file(p, "x"), 1L);
        schedule_timeout_uninterruptible(HZ / 10);
    }
    KT_EXPECT(t, all_zeroed(m));
    for (int n = 0; n < 10 && has_request(m); n++) schedule_timeout_uninterruptible(HZ / 10);
    KT_EXPECT(t, !has_request(m));
    for (u32 g = 0; g < kGroups; g++) {
        u8* b = last_table_block(m, g);
        KT_EXPECT(t, b[0] == 0 && !memcmp(b, b + 1, 1023));
        KT_EXPECT(t, ext4_group_desc_csum_verify(m.info()->s_sb, g, ext4_get_group_desc(m.info()->s_sb, g, nullptr)));
    }
    // The files made meanwhile kept their records.
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_lstat64(m.at("/n000", p, sizeof(p)), &st), 0);
    m.umount();
    for (u32 g = 0; g < kGroups; g++) KT_EXPECT(t, disk_desc(m, g)->bg_flags & BG_INODE_ZEROED);
    // Every table zeroed: a mount registers nothing.
    KT_ASSERT(t, m.mount(0) == 0);
    KT_EXPECT(t, !has_request(m));
    KT_EXPECT_EQ(t, sys_lstat64(m.at("/n000", p, sizeof(p)), &st), 0);
    m.umount();
}

// ---- figures ----

struct zero_job {
    super_block* sb;
    u64 ns;
    int err;
};

int zero_all(void* arg) {
    auto* j = static_cast<zero_job*>(arg);
    u64 start = ktime_get_mono_fast_ns();
    for (u32 g = 0; g < kGroups && !j->err; g++) j->err = ext4_init_inode_table(j->sb, g, g == 0);
    j->ns = ktime_get_mono_fast_ns() - start;
    return 0;
}

struct write_job {
    ext4_image_fixture* m;
    u64 ns;
    long err;
};

int write_4m(void* arg) {
    auto* j = static_cast<write_job*>(arg);
    kernel_ds_scope ds;
    static char buf[64 << 10];
    memset(buf, 0x3C, sizeof(buf));
    char p[64];
    u64 start = ktime_get_mono_fast_ns();
    long fd = sys_openat(AT_FDCWD, j->m->at("/w4m", p, sizeof(p)), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    j->err = fd < 0 ? fd : 0;
    for (int k = 0; k < 64 && !j->err; k++)
        if (sys_write(static_cast<unsigned>(fd), buf, sizeof(buf)) != static_cast<long>(sizeof(buf))) j->err = -EIO;
    if (fd >= 0) {
        if (sys_fsync(static_cast<unsigned>(fd))) j->err = -EIO;
        ignore_result(sys_close(static_cast<unsigned>(fd)));
    }
    j->ns = ktime_get_mono_fast_ns() - start;
    return 0;
}

// Both at once: the writer on this CPU, the zeroing on the other.
struct both_jobs {
    write_job w;
    zero_job z;
};
both_jobs* running;

int one_side(void* arg) { return arg == &running->w ? write_4m(arg) : zero_all(arg); }

// The zeroing rate alone, and a 4 MiB write + fsync alone and with the
// four tables (4 MiB) being zeroed on the other CPU.
KTEST_LONG_SUITE(bench_lazyinit) {
    kernel_ds_scope ds;
    const u64 table_bytes = static_cast<u64>(kGroups) << 20;
    u64 zero_ns = 0, write_alone = 0, write_shared = 0;
    for (int round = 0; round < 3; round++) {
        ext4_image_fixture m("lazy_itable", "lzb", false);
        KT_ASSERT(t, m.made() && m.mount(0, "noinit_itable") == 0);
        static both_jobs jobs;
        jobs = {{&m, 0, 0}, {m.info()->s_sb, 0, 0}};
        running = &jobs;
        if (round == 0) {
            zero_all(&jobs.z);
            zero_ns = jobs.z.ns;
        } else if (round == 1) {
            write_4m(&jobs.w);
            write_alone = jobs.w.ns;
        } else {
            KT_EXPECT(t, ext4_on_both_cpus(one_side, &jobs.w, &jobs.z));
            write_shared = jobs.w.ns;
        }
        KT_EXPECT_EQ(t, jobs.z.err, 0);
        KT_EXPECT_EQ(t, jobs.w.err, 0L);
        m.umount();
    }
    printk(KERN_INFO "bench: ext4 lazy inode-table zeroing %llu KiB/virtual s (%llu KiB in %llu us)\n",
           zero_ns ? table_bytes * 1000000000ULL / 1024 / zero_ns : 0, table_bytes >> 10, zero_ns / 1000);
    printk(KERN_INFO "bench: ext4 4 MiB write + fsync: %llu us virtual alone, %llu us with the zeroing beside it\n",
           write_alone / 1000, write_shared / 1000);
}

}  // namespace

namespace {

// The host's volume (made by its mke2fs without zeroed inode
// tables, lazyinit-e2fsck.sh): mounted read-write with no pause between
// groups, written to while its tables are zeroed, and unmounted once every
// group is marked, for the host's e2fsck.
KTEST_LONG_SUITE(flash_lazy_init) {
    kernel_ds_scope ds;
    KT_ASSERT(t, ext4_flash_node());
    KT_ASSERT(t, sys_mount("/ext4_flash_dev", "/ext4_flash", "ext4", 0, "init_itable=0") == 0);
    super_block* sb = nullptr;
    {
        path pt;
        KT_ASSERT(t, kern_path("/ext4_flash", WALK_FOLLOW, &pt) == 0);
        sb = pt.mnt->mnt_sb;
        path_put(&pt);
    }
    auto zeroed = [&] {
        for (u32 g = 0; g < EXT4_SB(sb)->s_groups_count; g++)
            if (!(ext4_get_group_desc(sb, g, nullptr)->bg_flags & BG_INODE_ZEROED)) return false;
        return true;
    };
    char p[64];
    int n = 0;
    for (; n < 200 && !zeroed(); n++) {
        snprintf(p, sizeof(p), "/ext4_flash/d%03d", n);
        KT_EXPECT_EQ(t, sys_mkdir(p, 0755), 0L);
        snprintf(p, sizeof(p), "/ext4_flash/d%03d/f", n);
        KT_EXPECT_EQ(t, write_file(p, "lazy\n"), 5L);
        schedule_timeout_uninterruptible(HZ / 20);
    }
    KT_EXPECT(t, zeroed());
    printk(KERN_INFO "lazy: %d directories made while the tables were zeroed\n", n);
    KT_EXPECT_EQ(t, sys_umount("/ext4_flash", 0), 0L);
}

}  // namespace
