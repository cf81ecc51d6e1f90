// A mounted volume's files: its attributes under /sys/fs/ext4/<device>
// (read, written, refused), /proc/fs/ext4/<device>/options through
// remounts, mb_groups against the host's dumpe2fs, both kinds of file held
// open across an unmount, and the superblock left alone while it is being
// written.
#include <ulvek/errno.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>

#include "ext4_fixture.h"

extern "C" long sys_fsync(unsigned int fd);
extern "C" long sys_statfs64(const char* path, size_t sz, user_statfs64* buf);
extern "C" long sys_setxattr(const char* path, const char* name, const void* value, size_t size, int flags);

namespace {

// /sys and /proc of the suites' own, and the paths of one volume's files.
struct volume_files {
    scratch_fs sys{"e4sys", "sysfs"};
    scratch_fs proc{"e4proc", "proc"};
    char id[40];
    explicit volume_files(ext4_image_fixture& m) { snprintf(id, sizeof(id), "%s", m.info()->s_sb->s_id); }
    const char* attr(const char* name, char* buf, size_t n) const {
        snprintf(buf, n, "/e4sys/fs/ext4/%s/%s", id, name);
        return buf;
    }
    const char* procfile(const char* name, char* buf, size_t n) const {
        snprintf(buf, n, "/e4proc/fs/ext4/%s/%s", id, name);
        return buf;
    }
};

long write_attr(const volume_files& v, const char* name, const char* text) {
    char p[96];
    return write_file(v.attr(name, p, sizeof(p)), text, O_WRONLY);
}

long read_attr(const volume_files& v, const char* name, char* buf, size_t n) {
    char p[96];
    return read_file(v.attr(name, p, sizeof(p)), buf, n);
}

KTEST_SUITE(volume_attributes) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4", "attrs", false);
    KT_ASSERT(t, m.made() && m.mount(0) == 0);
    volume_files v(m);
    KT_ASSERT(t, v.sys.ok() && v.proc.ok());
    ext4_volume_info* sbi = m.info();
    const u64 clusters = ext4_blocks_count(sbi->s_es) >> sbi->s_cluster_bits;
    char count_s[24], below_s[24];
    snprintf(count_s, sizeof(count_s), "%llu", clusters);
    snprintf(below_s, sizeof(below_s), "%llu\n", clusters - 1);
    // The pool held back at mount: 2 % of the clusters (at most 4096), not
    // available to an ordinary writer.
    const u64 pool = min<u64>(clusters / 50, 4096);
    char pool_s[24];
    snprintf(pool_s, sizeof(pool_s), "%llu\n", pool);
    user_statfs64 sf;
    KT_ASSERT(t, sys_statfs64(m.dir(), sizeof(sf), &sf) == 0);
    KT_EXPECT(t, pool > 0);
    KT_EXPECT_EQ(t, sf.f_bavail, sf.f_bfree - ext4_r_blocks_count(sbi->s_es) - (pool << sbi->s_cluster_bits));

    // Each write, what it returns, and what the file reads afterwards.
    struct row {
        const char* name;
        const char* text;
        long result;  // 0: the whole text is taken
        const char* after;
    };
    const row rows[] = {
        {"reserved_clusters", nullptr, 0, pool_s},
        {"inode_readahead_blks", "0", 0, "0\n"},
        {"inode_readahead_blks", "3", -EINVAL, "0\n"},
        {"inode_readahead_blks", "  0x40\n", 0, "64\n"},
        {"inode_readahead_blks", "2147483648", -EINVAL, "64\n"},
        {"inode_readahead_blks", "12abc", -EINVAL, "64\n"},
        {"reserved_clusters", count_s, -EINVAL, nullptr},
        {"reserved_clusters", below_s, 0, below_s},
        {"reserved_clusters", "-1", -EINVAL, below_s},
        {"reserved_clusters", "0", 0, "0\n"},
        {"mb_max_to_scan", "017", 0, "15\n"},
        {"mb_max_to_scan", "x", -EINVAL, "15\n"},
        {"mb_max_to_scan", "4294967296", -ERANGE, "15\n"},
        {"err_ratelimit_burst", "3\n", 0, "3\n"},
        {"msg_ratelimit_interval_ms", "2000", 0, "2000\n"},
        {"max_writeback_mb_bump", "1", -EACCES, "128\n"},
        {"errors_count", "5", -EACCES, "0\n"},
        {"delayed_allocation_blocks", nullptr, 0, "0\n"},
    };
    for (const row& r : rows) {
        char buf[64];
        if (r.text) {
            long want = r.result ? r.result : static_cast<long>(strlen(r.text));
            if (!KT_EXPECT_EQ(t, write_attr(v, r.name, r.text), want)) printk("  %s <- \"%s\"\n", r.name, r.text);
        }
        if (!r.after) continue;
        KT_EXPECT(t, read_attr(v, r.name, buf, sizeof(buf)) > 0);
        if (!KT_EXPECT_STREQ(t, buf, r.after)) printk("  %s after \"%s\"\n", r.name, r.text ? r.text : "");
    }
    KT_EXPECT_EQ(t, sbi->s_inode_readahead_blks, 64u);
    KT_EXPECT_EQ(t, sbi->s_err_ratelimit_state.burst, 3);

    // The test error: a lone newline records nothing; text is an error of
    // the volume (errors=continue: it stays writable).
    KT_EXPECT_EQ(t, write_attr(v, "trigger_fs_error", "\n"), 1L);
    KT_EXPECT_EQ(t, sbi->s_es->s_error_count, 0u);
    KT_EXPECT_EQ(t, write_attr(v, "trigger_fs_error", "on purpose\n"), 11L);
    char buf[64];
    KT_EXPECT(t, read_attr(v, "errors_count", buf, sizeof(buf)) > 0);
    KT_EXPECT_STREQ(t, buf, "1\n");
    char want[16];
    snprintf(want, sizeof(want), "%u\n", sbi->s_es->s_last_error_time);
    KT_EXPECT(t, read_attr(v, "last_error_time", buf, sizeof(buf)) > 0);
    KT_EXPECT_STREQ(t, buf, want);
    KT_EXPECT_EQ(t, strcmp(reinterpret_cast<const char*>(sbi->s_es->s_last_error_func), "trigger_test_error"), 0);

    // The tunables reach what they steer: the next inode is the goal, and
    // the allocator counts its requests while mb_stats is on.
    KT_EXPECT_EQ(t, write_attr(v, "inode_goal", "1000"), 4L);
    KT_EXPECT_EQ(t, write_attr(v, "mb_stats", "1"), 1L);
    char p[64];
    long fd = sys_openat(AT_FDCWD, m.at("/goal", p, sizeof(p)), O_WRONLY | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_fallocate(static_cast<int>(fd), 0, 0, 0, 64 << 10, 0), 0L);
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    ignore_result(sys_close(fd));
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_lstat64(m.at("/goal", p, sizeof(p)), &st), 0);
    KT_EXPECT_EQ(t, st.st_ino, 1000ULL);
    KT_EXPECT(t, atomic_read(&sbi->s_bal_reqs) > 0 && atomic_read(&sbi->s_bal_success) > 0);
    KT_EXPECT(t, atomic_read(&sbi->s_bal_allocated) >= 16);

    // Written kilobytes: the lifetime count is what the volume recorded
    // (mke2fs wrote some) and this session's, and goes back to the
    // superblock.
    const u64 recorded = sbi->s_kbytes_written;
    KT_EXPECT(t, recorded > 0);
    KT_EXPECT(t, read_attr(v, "session_write_kbytes", buf, sizeof(buf)) > 0);
    u64 session = simple_strtoull(buf, nullptr, 10);
    KT_EXPECT(t, read_attr(v, "lifetime_write_kbytes", buf, sizeof(buf)) > 0);
    KT_EXPECT_EQ(t, simple_strtoull(buf, nullptr, 10), recorded + session);
    m.umount();
    KT_EXPECT(t, reinterpret_cast<ext4_disk_super*>(m.disk() + 1024)->s_kbytes_written >= recorded + session);

    // An unprivileged user may read the tunables but change none.
    KT_ASSERT(t, m.mount(0) == 0);
    volume_files v2(m);
    {
        as_user u;
        static const char* const names[] = {"mb_stats", "inode_readahead_blks", "reserved_clusters",
                                            "trigger_fs_error"};
        for (const char* name : names)
            if (!KT_EXPECT_EQ(t, write_attr(v2, name, "1"), static_cast<long>(-EACCES))) printk("  %s\n", name);
        KT_EXPECT(t, read_attr(v2, "mb_stats", buf, sizeof(buf)) > 0);
        KT_EXPECT_STREQ(t, buf, "0\n");
    }
    KT_EXPECT_EQ(t, m.info()->s_es->s_error_count, 1u);
    m.umount();
}

// The options file follows the mount through remounts; the mount table
// shows what differs from the volume's defaults.
KTEST_SUITE(options_file) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4", "optf", false);
    KT_ASSERT(t, m.made() && m.mount(MS_RDONLY, "errors=continue,debug") == 0);
    volume_files v(m);
    KT_ASSERT(t, v.proc.ok());
    char p[96];
    static char text[1024], mounts[4096];
    struct step {
        unsigned long flags;
        const char* opts;  // a remount's, or null for the mount above
        const char* present[4];
        const char* absent[3];
        const char* in_mounts;  // in the mount table's line, or null
    };
    const step steps[] = {
        {MS_RDONLY, nullptr, {"ro\n", "\nerrors=continue\n", "\ndebug\n", "\ninit_itable=10\n"}, {"\nrw"}, ",debug"},
        {0, "nodelalloc,init_itable=3", {"rw\n", "\ninit_itable=3\n", "\nblock_validity\n"}, {"\ndelalloc"},
         ",nodelalloc"},
        {0, "noinit_itable,noblock_validity", {"rw\n"}, {"init_itable", "\nblock_validity"}, ",noinit_itable"},
        {MS_RDONLY, "init_itable", {"ro\n", "\ninit_itable=10\n"}, {"noinit_itable"}, nullptr},
    };
    for (const step& s : steps) {
        if (s.opts && !KT_EXPECT_EQ(t, sys_mount(m.dev(), m.dir(), "ext4", MS_REMOUNT | s.flags, s.opts), 0))
            continue;
        KT_EXPECT(t, read_file(v.procfile("options", p, sizeof(p)), text, sizeof(text)) > 0);
        KT_EXPECT(t, strlen(text) > 0 && text[strlen(text) - 1] == '\n');
        // The state first, then the options each on a line.
        if (!KT_EXPECT(t, !strncmp(text, s.present[0], 3))) printk("  starts: %.3s\n", text);
        for (const char* want : s.present)
            if (want && !KT_EXPECT(t, strstr(text, want))) printk("  missing \"%s\" in:\n%s", want, text);
        for (const char* not_there : s.absent)
            if (not_there && !KT_EXPECT(t, !strstr(text, not_there))) printk("  unexpected \"%s\"\n", not_there);
        if (s.in_mounts) {
            KT_EXPECT(t, read_file("/e4proc/mounts", mounts, sizeof(mounts)) > 0);
            if (!KT_EXPECT(t, strstr(mounts, s.in_mounts))) printk("  no \"%s\" in the mount table\n", s.in_mounts);
        }
    }
    // A refused remount changes nothing.
    KT_EXPECT_EQ(t, sys_mount(m.dev(), m.dir(), "ext4", MS_REMOUNT | MS_RDONLY, "init_itable=x"), -EINVAL);
    KT_EXPECT(t, read_file(v.procfile("options", p, sizeof(p)), text, sizeof(text)) > 0);
    KT_EXPECT(t, strstr(text, "\ninit_itable=10\n"));
    m.umount();
}

// mb_groups of host-made volumes, mounted read-only, is the text the
// host's dumpe2fs gives for their free space.
KTEST_SUITE(mb_groups_against_host) {
    kernel_ds_scope ds;
    scratch_fs proc("e4mbg", "proc");
    KT_ASSERT(t, proc.ok());
    static char text[4096];
    for (const auto& want : ext4_fixture_mb_groups) {
        ext4_image_fixture m(want.name, "mbg", false);
        if (!KT_EXPECT(t, m.made() && m.mount(MS_RDONLY) == 0)) continue;
        char p[96];
        snprintf(p, sizeof(p), "/e4mbg/fs/ext4/%s/mb_groups", m.info()->s_sb->s_id);
        // Small reads: every line is a record the file resumes from.
        long fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
        KT_ASSERT(t, fd >= 0);
        long len = 0, n;
        while ((n = sys_read(fd, text + len, min<size_t>(37, sizeof(text) - 1 - len))) > 0) len += n;
        ignore_result(sys_close(fd));
        text[len > 0 ? len : 0] = 0;
        if (!KT_EXPECT_STREQ(t, text, want.text)) printk("  image %s\n", want.name);
        m.umount();
    }
}

// Readers of a volume's /proc and sysfs files on one CPU while the other
// unmounts it: each read ends in data or an error, never in freed memory.
struct unmount_race {
    ext4_image_fixture* m;
    const char* paths[4];
    atomic_t reads;
    bool stop;
};

int race_reader(void* arg) {
    auto* r = static_cast<unmount_race*>(arg);
    kernel_ds_scope ds;
    char buf[512];
    long fds[4];
    for (int k = 0; k < 4; k++) fds[k] = sys_openat(AT_FDCWD, r->paths[k], O_RDONLY, 0);
    while (!read_once(r->stop)) {
        for (int k = 0; k < 4; k++) {
            if (fds[k] < 0) continue;
            ignore_result(sys_lseek(static_cast<unsigned>(fds[k]), 0, 0));
            if (sys_read(fds[k], buf, sizeof(buf)) > 0) atomic_inc(&r->reads);
        }
        cond_resched();
    }
    for (long fd : fds)
        if (fd >= 0) ignore_result(sys_close(fd));
    return 0;
}

int race_unmounter(unmount_race* r) {
    for (int n = 0; n < 100000 && atomic_read(&r->reads) < 8; n++) schedule();
    r->m->umount();
    // Reads of the files left open fail from here on.
    for (int k = 0; k < 20; k++) schedule();
    write_once(r->stop, true);
    return 0;
}

// One side of the race: the unmounter with its record, the reader with
// the record's address plus one.
int race_side(void* arg) {
    auto v = reinterpret_cast<unsigned long>(arg);
    return v & 1 ? race_reader(reinterpret_cast<void*>(v - 1)) : race_unmounter(static_cast<unmount_race*>(arg));
}

KTEST_SUITE(files_open_across_unmount) {
    kernel_ds_scope ds;
    ext4_image_fixture m("lazy_itable", "race", false);
    KT_ASSERT(t, m.made() && m.mount(0) == 0);
    volume_files v(m);
    KT_ASSERT(t, v.sys.ok() && v.proc.ok());
    static char paths[4][96];
    unmount_race r = {&m,
                      {v.procfile("options", paths[0], 96), v.procfile("mb_groups", paths[1], 96),
                       v.attr("errors_count", paths[2], 96), v.attr("lifetime_write_kbytes", paths[3], 96)},
                      ATOMIC_INIT(0), false};
    // One file held open by this thread as well: read after the unmount.
    long held = sys_openat(AT_FDCWD, paths[1], O_RDONLY, 0);
    KT_ASSERT(t, held >= 0);
    char buf[64];
    KT_EXPECT_EQ(t, sys_read(held, buf, sizeof(buf)), static_cast<long>(sizeof(buf)));
    if (!ext4_on_both_cpus(race_side, &r, reinterpret_cast<char*>(&r) + 1)) {
        atomic_set(&r.reads, 8);
        race_unmounter(&r);
    }
    KT_EXPECT(t, atomic_read(&r.reads) >= 8);
    KT_EXPECT(t, !m.ok());
    KT_EXPECT(t, sys_read(held, buf, sizeof(buf)) < 0);
    ignore_result(sys_close(held));
    user_stat64 st;
    KT_EXPECT(t, sys_lstat64(paths[0], &st) < 0);
    KT_EXPECT(t, sys_lstat64(paths[2], &st) < 0);
    // The same device mounts again with fresh files.
    KT_EXPECT_EQ(t, m.mount(MS_RDONLY), 0);
    KT_EXPECT(t, read_file(paths[2], buf, sizeof(buf)) > 0);
    m.umount();
}

// The superblock buffer locked, as a write of it holds it: the error
// record, the orphan chain, the mount count and the feature bits a file
// past 2 GiB and the first attribute set must wait to change.
struct sb_change {
    ext4_image_fixture* m;
    int what;
    bool changed;  // the change is made (the orphan's file still open)
    bool release;  // the file may close
    bool done;
};

int change_superblock(void* arg) {
    auto* c = static_cast<sb_change*>(arg);
    kernel_ds_scope ds;
    char p[64];
    switch (c->what) {
    case 0: ext4_error(c->m->info()->s_sb, "a test error"); break;
    case 1: {
        // Unlinked while open: the inode goes on the orphan chain.
        long fd = sys_openat(AT_FDCWD, c->m->at("/orphan", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
        ignore_result(sys_unlink(c->m->at("/orphan", p, sizeof(p))));
        // Closed, the inode leaves the chain again.
        write_once(c->changed, true);
        while (!read_once(c->release)) schedule_timeout_uninterruptible(1);
        if (fd >= 0) ignore_result(sys_close(fd));
        break;
    }
    case 2: ignore_result(sys_mount(c->m->dev(), c->m->dir(), "ext4", MS_REMOUNT, nullptr)); break;
    case 3: {
        long fd = sys_openat(AT_FDCWD, c->m->at("/large", p, sizeof(p)), O_RDWR | O_CREAT | O_LARGEFILE, 0644);
        ignore_result(sys_pwrite64(static_cast<unsigned>(fd), "L", 1, 0, 0x80000000u, 0));
        ignore_result(sys_fsync(static_cast<unsigned>(fd)));
        if (fd >= 0) ignore_result(sys_close(fd));
        break;
    }
    case 4: {
        long fd = sys_openat(AT_FDCWD, c->m->at("/attr", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
        if (fd >= 0) ignore_result(sys_close(fd));
        ignore_result(sys_setxattr(p, "user.first", "1", 1, 0));
        break;
    }
    }
    write_once(c->changed, true);
    write_once(c->done, true);
    return 0;
}

KTEST_SUITE(superblock_changes_wait_for_its_write) {
    kernel_ds_scope ds;
    const char* what[] = {"error record", "orphan chain", "mount count", "large-file feature", "attribute feature"};
    // The feature each change sets, taken away first.
    const u32 ro_compat[] = {0, 0, 0, RO_COMPAT_LARGE_FILES, 0}, compat[] = {0, 0, 0, 0, COMPAT_XATTR_BLOCKS};
    for (int k = 0; k < 5; k++) {
        ext4_image_fixture m("csum_1k", "sbw", false);
        KT_ASSERT(t, m.made() && m.mount(k == 2 ? MS_RDONLY : 0, "errors=continue") == 0);
        ext4_volume_info* sbi = m.info();
        static u8 before[1024];
        lock_buffer(sbi->s_sbh);
        sbi->s_es->s_feature_ro_compat &= ~ro_compat[k];
        sbi->s_es->s_feature_compat &= ~compat[k];
        ext4_superblock_csum_set(sbi->s_sb);
        unlock_buffer(sbi->s_sbh);
        lock_buffer(sbi->s_sbh);
        memcpy(before, sbi->s_es, sizeof(before));
        sb_change c = {&m, k, false, false, false};
        task_struct* th = kthread_run(change_superblock, &c, "ext4-sbw");
        KT_ASSERT(t, !IS_ERR(th));
        // Long enough for the change to be made were it not held off.
        for (int n = 0; n < 50 && !read_once(c.changed); n++) schedule_timeout_uninterruptible(1);
        bool same = !memcmp(before, sbi->s_es, sizeof(before));
        unlock_buffer(sbi->s_sbh);
        if (!KT_EXPECT(t, same)) printk("  the %s changed under the write\n", what[k]);
        while (!read_once(c.changed)) schedule_timeout_uninterruptible(1);
        if (!KT_EXPECT(t, memcmp(before, sbi->s_es, sizeof(before)))) printk("  the %s did not change\n", what[k]);
        KT_EXPECT(t, ext4_superblock_csum_verify(sbi->s_sb, sbi->s_es));
        KT_EXPECT(t, (sbi->s_es->s_feature_ro_compat & ro_compat[k]) == ro_compat[k] &&
                         (sbi->s_es->s_feature_compat & compat[k]) == compat[k]);
        write_once(c.release, true);
        while (!read_once(c.done)) schedule_timeout_uninterruptible(1);
        m.umount();
    }
}

}  // namespace
