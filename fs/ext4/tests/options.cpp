// Mount options: each one accepted or refused with its message and shown
// in the mount table as it should be, what a remount may change and what a
// refused one leaves alone, and the options that change what the volume
// does: grpid, nouid32, resuid and resgid, max_dir_size_kb, minixdf,
// data_err, journal_ioprio.
#include <ulvek/blkqueue.h>
#include <ulvek/errno.h>
#include <ulvek/ioprio.h>
#include <ulvek/jbd2.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>
#include <ulvek/syslog.h>

#include "ext4_fixture.h"

extern "C" long sys_statfs64(const char* path, size_t sz, user_statfs64* buf);
extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
extern "C" long sys_fsync(unsigned int fd);

namespace {

// Times `needle` occurs in the retained log.
int log_count(const char* needle) {
    constexpr int size = 16384;
    char* text = static_cast<char*>(kmalloc(size + 1, GFP_KERNEL));
    if (!text) return -1;
    int n = do_syslog(SYSLOG_ACTION_READ_ALL, text, size, SYSLOG_FROM_READER);
    int count = 0;
    if (n > 0) {
        text[n] = '\0';
        for (const char* p = text; (p = strstr(p, needle)) != nullptr; p++) count++;
    }
    kfree(text);
    return count;
}

// The mount table's line of the volume mounted at dir, or "" without one.
const char* mounts_line(const char* dir, char* buf, size_t n) {
    static char text[4096];
    buf[0] = '\0';
    if (read_file("/e4oproc/mounts", text, sizeof(text)) <= 0) return buf;
    char key[48];
    snprintf(key, sizeof(key), " %s ext4 ", dir);
    const char* at = strstr(text, key);
    if (!at) return buf;
    while (at > text && at[-1] != '\n') at--;
    const char* end = strchr(at, '\n');
    size_t len = end ? static_cast<size_t>(end - at) : strlen(at);
    if (len >= n) len = n - 1;
    memcpy(buf, at, len);
    buf[len] = '\0';
    return buf;
}

struct option_case {
    const char* opts;
    int err;
    const char* message;  // logged by the mount, or null
    const char* shown;    // in the mount table's line, or null
    const char* hidden;   // not in it, or null
};

// On a journalled 4 KiB volume mounted read-write (the superblock asks
// for errors=continue).
constexpr option_case cases[] = {
    {"minixdf", 0, nullptr, ",minixdf", nullptr},
    {"minixdf,bsddf", 0, nullptr, nullptr, "minixdf"},
    {"bsdgroups", 0, nullptr, ",grpid", nullptr},
    {"grpid,sysvgroups", 0, nullptr, nullptr, "grpid"},
    {"dioread_nolock,dioread_lock", 0, nullptr, nullptr, "dioread"},
    {"dioread_nolock", 0, nullptr, ",dioread_nolock", nullptr},
    {"nojournal_checksum", 0, nullptr, ",nojournal_checksum", nullptr},
    {"journal_async_commit", 0, nullptr, ",journal_async_commit", nullptr},
    {"journal_async_commit,data=ordered", -EINVAL, "can't mount with journal_async_commit in data=ordered mode",
     nullptr, nullptr},
    {"data_err=abort", 0, nullptr, nullptr, "data_err"},
    {"data_err=ignore", 0, nullptr, nullptr, "data_err"},
    {"barrier=0", 0, nullptr, ",nobarrier", nullptr},
    {"nobarrier,barrier", 0, nullptr, nullptr, "barrier"},
    {"auto_da_alloc=0", 0, nullptr, ",noauto_da_alloc", nullptr},
    {"noauto_da_alloc,auto_da_alloc", 0, nullptr, nullptr, "auto_da_alloc"},
    {"commit=0", 0, nullptr, nullptr, "commit="},
    {"commit=10", 0, nullptr, ",commit=10", nullptr},
    {"min_batch_time=100,max_batch_time=30000", 0, nullptr, ",min_batch_time=100,max_batch_time=30000", nullptr},
    {"inode_readahead_blks=3", -EINVAL, "inode_readahead_blks must be 0 or a power of 2 smaller than 2^31", nullptr,
     nullptr},
    {"inode_readahead_blks=2147483648", -EINVAL, nullptr, nullptr, nullptr},
    {"inode_readahead_blks=0", 0, nullptr, ",inode_readahead_blks=0", nullptr},
    {"inode_readahead_blks=1073741824", 0, nullptr, ",inode_readahead_blks=1073741824", nullptr},
    {"inode_readahead_blks=0x800", 0, nullptr, ",inode_readahead_blks=2048", nullptr},
    {"dax", -EINVAL, "dax option not supported", nullptr, nullptr},
    {"stripe=16", 0, nullptr, ",stripe=16", nullptr},
    {"resuid=1000,resgid=100", 0, nullptr, ",resuid=1000,resgid=100", nullptr},
    {"journal_ioprio=8", -EINVAL, "Invalid journal IO priority (must be 0-7)", nullptr, nullptr},
    {"nouser_xattr", 0, "Mount option \"nouser_xattr\" will be removed by 3.5", ",nouser_xattr", nullptr},
    {"acl", 0, "acl option not supported", nullptr, "acl"},
    {"noacl", 0, "Mount option \"noacl\" will be removed by 3.5", nullptr, "acl"},
    {"nouid32", 0, nullptr, ",nouid32", nullptr},
    {"usrquota", 0, "usrquota option not supported", nullptr, "quota"},
    {"grpjquota=aquota.group,jqfmt=vfsv0", 0, "jqfmt=vfsv0 option not supported", nullptr, "quota"},
    {"max_dir_size_kb=64", 0, nullptr, ",max_dir_size_kb=64", nullptr},
    {"nobh", 0, "Ignoring removed nobh option", nullptr, "nobh"},
    {"journal=5,orlov", 0, "Ignoring removed orlov option", nullptr, "journal="},
    {"i_version", 0, nullptr, ",i_version", nullptr},
    {"errors=panic,errors=remount-ro", 0, nullptr, ",errors=remount-ro", "panic"},
    {",,debug,", 0, nullptr, ",debug", nullptr},
    // Hostile values.
    {"commit=-1", -EINVAL, "or missing value", nullptr, nullptr},
    {"resuid=4294967295", -EINVAL, nullptr, nullptr, nullptr},
    {"stripe=", -EINVAL, "Unrecognized mount option \"stripe=\"", nullptr, nullptr},
    {"resgid", -EINVAL, "Unrecognized mount option \"resgid\"", nullptr, nullptr},
    {"max_dir_size_kb=lots", -EINVAL, nullptr, nullptr, nullptr},
    {"barrier=2x", -EINVAL, nullptr, nullptr, nullptr},
    {"minixdf=1", -EINVAL, nullptr, nullptr, nullptr},
};

}  // namespace

KTEST_SUITE(mount_option_table) {
    kernel_ds_scope ds;
    scratch_fs proc{"e4oproc", "proc"};
    KT_ASSERT(t, proc.ok());
    ext4_image_fixture m("ext4_journal", "optt", false);
    KT_ASSERT(t, m.made());
    static char line[512];
    for (const option_case& c : cases) {
        unsigned before = t->failures;
        int logged = c.message ? log_count(c.message) : 0;
        KT_EXPECT_EQ(t, m.mount(0, c.opts), c.err);
        if (c.message) KT_EXPECT_EQ(t, log_count(c.message), logged + 1);
        if (!c.err) {
            mounts_line(m.dir(), line, sizeof(line));
            KT_EXPECT(t, line[0]);
            if (c.shown) KT_EXPECT(t, strstr(line, c.shown));
            if (c.hidden) KT_EXPECT(t, !strstr(line, c.hidden));
            m.umount();
        }
        if (t->failures != before) printk("  case \"%s\": %s\n", c.opts, line);
    }
}

// What each option sets, past what the mount table shows.
KTEST_SUITE(mount_option_settings) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4_journal", "opts2", false);
    KT_ASSERT(t, m.made());
    KT_ASSERT(t, m.mount(0, "errors=panic,errors=continue,journal_ioprio=7,data_err=abort") == 0);
    ext4_volume_info* sbi = m.info();
    KT_EXPECT_EQ(t, sbi->s_mount_opt & MNT_ERRORS_MASK, MNT_ERRORS_CONT);
    KT_EXPECT(t, sbi->s_journal->state_flags & JF_ABORT_ON_DATA_ERR);
    task_struct* th = sbi->s_journal->commit_thread;
    KT_ASSERT(t, th && th->io_ctx);
    KT_EXPECT_EQ(t, th->io_ctx->io_priority, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 7));
    m.umount();
    // minixdf counts the metadata as part of the volume.
    user_statfs64 plain, whole;
    KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
    KT_EXPECT_EQ(t, sys_statfs64(m.dir(), sizeof(plain), &plain), 0L);
    // The id folds the volume's UUID, read as two 64-bit halves, into one.
    u32 w[4];
    memcpy(w, m.info()->s_es->s_uuid, sizeof(w));
    KT_EXPECT_EQ(t, static_cast<u32>(plain.f_fsid[0]), w[0] ^ w[2]);
    KT_EXPECT_EQ(t, static_cast<u32>(plain.f_fsid[1]), w[1] ^ w[3]);
    m.umount();
    KT_ASSERT(t, m.mount(MS_RDONLY, "minixdf,commit=0,barrier=0") == 0);
    KT_EXPECT_EQ(t, sys_statfs64(m.dir(), sizeof(whole), &whole), 0L);
    KT_EXPECT_EQ(t, whole.f_blocks, ext4_blocks_count(m.info()->s_es));
    KT_EXPECT(t, plain.f_blocks < whole.f_blocks);
    KT_EXPECT_EQ(t, m.info()->s_commit_interval, 5UL * HZ);
    KT_EXPECT(t, !(m.info()->s_mount_opt & MNT_BARRIER));
    m.umount();
}

// A remount may change what it names, but not the data mode, the journal
// or the journal's checksums; one refused leaves every setting as it was.
KTEST_SUITE(remount_options) {
    kernel_ds_scope ds;
    scratch_fs proc{"e4oproc", "proc"};
    ext4_image_fixture m("ext4_journal", "optr", false);
    KT_ASSERT(t, proc.ok() && m.made() && m.mount(0, "stripe=4,resuid=7,commit=9") == 0);
    ext4_volume_info* sbi = m.info();
    auto remount = [&](unsigned long flags, const char* opts) {
        return sys_mount(m.dev(), m.dir(), "ext4", MS_REMOUNT | flags, const_cast<char*>(opts));
    };
    static char line[512];
    // Refused part-way: the options before the bad one are undone.
    const char* refused[] = {"resuid=1000,stripe=8,commit=3,max_dir_size_kb=4,min_batch_time=5,dax",
                             "resgid=5,inode_readahead_blks=64,journal_dev=5",
                             "max_batch_time=1,journal_path=/dev/null", "nouid32,data=writeback",
                             "i_version,journal_ioprio=9"};
    for (const char* opts : refused) {
        if (!KT_EXPECT_EQ(t, remount(0, opts), static_cast<long>(-EINVAL))) printk("  remount \"%s\"\n", opts);
        KT_EXPECT_EQ(t, sbi->s_resuid, 7u);
        KT_EXPECT_EQ(t, sbi->s_resgid, 0u);
        KT_EXPECT_EQ(t, sbi->s_stripe, 4u);
        KT_EXPECT_EQ(t, sbi->s_commit_interval, 9UL * HZ);
        KT_EXPECT_EQ(t, sbi->s_max_dir_size_kb, 0u);
        KT_EXPECT_EQ(t, sbi->s_min_batch_time, 0u);
        KT_EXPECT_EQ(t, sbi->s_max_batch_time, 15000u);
        KT_EXPECT_EQ(t, sbi->s_inode_readahead_blks, 32u);
        KT_EXPECT(t, !(sbi->s_mount_opt & MNT_NOUID32));
        KT_EXPECT(t, !(m.info()->s_sb->s_flags & MS_I_VERSION));
    }
    int journal_msgs = log_count("Cannot specify journal on remount");
    KT_EXPECT_EQ(t, remount(0, "journal_dev=0"), static_cast<long>(-EINVAL));
    KT_EXPECT_EQ(t, log_count("Cannot specify journal on remount"), journal_msgs + 1);
    // The journal's checksums stay as mounted, with a message.
    const u32 csum = sbi->s_mount_opt & MNT_JOURNAL_CHECKSUM;
    int csum_msgs = log_count("changing journal_checksum during remount not supported; ignoring");
    KT_EXPECT_EQ(t, remount(0, csum ? "nojournal_checksum" : "journal_checksum"), 0L);
    KT_EXPECT_EQ(t, sbi->s_mount_opt & MNT_JOURNAL_CHECKSUM, csum);
    KT_EXPECT_EQ(t, log_count("changing journal_checksum during remount not supported; ignoring"), csum_msgs + 1);
    // Accepted: every named setting changes, the rest stays.
    int done = log_count("re-mounted. Opts: resuid=1000,max_dir_size_kb=8,grpid");
    KT_EXPECT_EQ(t, remount(0, "resuid=1000,max_dir_size_kb=8,grpid"), 0L);
    KT_EXPECT_EQ(t, log_count("re-mounted. Opts: resuid=1000,max_dir_size_kb=8,grpid"), done + 1);
    mounts_line(m.dir(), line, sizeof(line));
    const char* const wanted[] = {",grpid", ",resuid=1000", ",commit=9", ",stripe=4", ",max_dir_size_kb=8"};
    for (const char* want : wanted)
        if (!KT_EXPECT(t, strstr(line, want))) printk("  no \"%s\" in %s\n", want, line);
    // "abort" stops the volume: read-only (so a remount asking for
    // read-write fails), and it stays so.
    KT_EXPECT_EQ(t, remount(0, "abort"), static_cast<long>(-EROFS));
    KT_EXPECT(t, sbi->s_mount_flags & MF_FS_ABORTED);
    KT_EXPECT(t, sbi->s_sb->s_flags & MS_RDONLY);
    char p[64];
    KT_EXPECT(t, sys_openat(AT_FDCWD, m.at("/after_abort", p, sizeof(p)), O_WRONLY | O_CREAT, 0644) < 0);
    KT_EXPECT_EQ(t, remount(0, nullptr), static_cast<long>(-EROFS));
    m.umount();
}

// grpid: new files and directories take their directory's group (and a
// directory no set-group-id bit from it); without it, the creator's.
KTEST_SUITE(grpid_option) {
    kernel_ds_scope ds;
    struct grp_case {
        const char* opts;
        u32 gid;
    };
    const grp_case grp_cases[] = {{"grpid", 1234}, {"bsdgroups", 1234}, {nullptr, 0}, {"grpid,nogrpid", 0}};
    for (const grp_case& c : grp_cases) {
        unsigned before = t->failures;
        ext4_image_fixture m("ext4", "optg", false);
        KT_ASSERT(t, m.made() && m.mount(0, c.opts) == 0);
        char d[64], f[80];
        KT_EXPECT_EQ(t, sys_mkdir(m.at("/g", d, sizeof(d)), 0755), 0L);
        KT_EXPECT_EQ(t, sys_chown(d, 0, 1234), 0L);
        snprintf(f, sizeof(f), "%s/file", d);
        long fd = sys_openat(AT_FDCWD, f, O_WRONLY | O_CREAT, 0644);
        KT_EXPECT(t, fd >= 0);
        if (fd >= 0) ignore_result(sys_close(static_cast<unsigned>(fd)));
        user_stat64 st;
        KT_EXPECT_EQ(t, sys_lstat64(f, &st), 0L);
        KT_EXPECT_EQ(t, st.st_gid, c.gid);
        snprintf(f, sizeof(f), "%s/sub", d);
        KT_EXPECT_EQ(t, sys_mkdir(f, 0755), 0L);
        KT_EXPECT_EQ(t, sys_lstat64(f, &st), 0L);
        KT_EXPECT_EQ(t, st.st_gid, c.gid);
        KT_EXPECT(t, !(st.st_mode & S_ISGID));
        m.umount();
        if (t->failures != before) printk("  case %s\n", c.opts ? c.opts : "-");
    }
}

// nouid32: an owner above 0xFFFF is stored as the overflow ids
// (fs.overflowuid and fs.overflowgid), never cut to another owner's id.
KTEST_SUITE(nouid32_overflow_ids) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4", "optu", false);
    KT_ASSERT(t, m.made() && m.mount(0, "nouid32") == 0);
    char f[64];
    long fd = sys_openat(AT_FDCWD, m.at("/owned", f, sizeof(f)), O_WRONLY | O_CREAT, 0644);
    KT_EXPECT(t, fd >= 0);
    if (fd >= 0) ignore_result(sys_close(static_cast<unsigned>(fd)));
    KT_EXPECT_EQ(t, sys_chown(f, 70000, 70001), 0L);
    m.umount();
    KT_ASSERT(t, m.mount(0, "nouid32") == 0);
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_lstat64(m.at("/owned", f, sizeof(f)), &st), 0L);
    KT_EXPECT_EQ(t, st.st_uid, 65534u);
    KT_EXPECT_EQ(t, st.st_gid, 65534u);
    m.umount();
}

// resuid and resgid: an unprivileged writer on a volume whose free space
// is down to the reserved blocks may write only when it is the one named.
KTEST_SUITE(reserved_blocks_owner) {
    kernel_ds_scope ds;
    struct res_case {
        const char* opts;
        bool may_write;
    };
    const res_case res_cases[] = {
        {nullptr, false}, {"resuid=1000", true}, {"resgid=1000", true}, {"resuid=1001,resgid=1001", false}};
    for (const res_case& c : res_cases) {
        unsigned before = t->failures;
        ext4_image_fixture m("ext4", "optres", false);
        KT_ASSERT(t, m.made() && m.mount(0, c.opts) == 0);
        char p[64];
        KT_EXPECT_EQ(t, sys_mkdir(m.at("/open", p, sizeof(p)), 0777), 0L);
        KT_EXPECT_EQ(t, sys_chmod(p, 0777), 0L);
        // Root takes everything but the reserved blocks.
        long fd = sys_openat(AT_FDCWD, m.at("/filler", p, sizeof(p)), O_WRONLY | O_CREAT, 0644);
        KT_ASSERT(t, fd >= 0);
        u64 off = 0;
        user_statfs64 sf;
        for (int round = 0; round < 8; round++) {
            sys_sync();
            KT_ASSERT(t, sys_statfs64(m.dir(), sizeof(sf), &sf) == 0);
            if (sf.f_bavail == 0) break;
            u32 n = static_cast<u32>(sf.f_bavail * sf.f_bsize);
            KT_EXPECT(t, ext4_pwrite_fill(fd, off, n, 0x5A));
            off += n;
        }
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        KT_EXPECT_EQ(t, sf.f_bavail, 0ull);
        KT_EXPECT(t, sf.f_bfree > 16);
        {
            as_user u;
            fd = sys_openat(AT_FDCWD, m.at("/open/user", p, sizeof(p)), O_WRONLY | O_CREAT, 0644);
            KT_EXPECT(t, fd >= 0);
            if (fd >= 0) {
                static char buf[16384];
                memset(buf, 'u', sizeof(buf));
                long got = sys_write(static_cast<unsigned>(fd), buf, sizeof(buf));
                KT_EXPECT_EQ(t, got, c.may_write ? static_cast<long>(sizeof(buf)) : static_cast<long>(-ENOSPC));
                ignore_result(sys_close(static_cast<unsigned>(fd)));
            }
        }
        m.umount();
        if (t->failures != before) printk("  case %s\n", c.opts ? c.opts : "-");
    }
}

// max_dir_size_kb: a directory that would grow past the size refuses the
// new name with ENOSPC; without it the names all go in.
KTEST_SUITE(max_dir_size_option) {
    kernel_ds_scope ds;
    const char* const dir_cases[] = {"max_dir_size_kb=2", nullptr};
    for (const char* opts : dir_cases) {
        unsigned before = t->failures;
        ext4_image_fixture m("csum_1k", "optd", false);
        KT_ASSERT(t, m.made() && m.mount(0, opts) == 0);
        char d[64], f[320];
        KT_EXPECT_EQ(t, sys_mkdir(m.at("/d", d, sizeof(d)), 0755), 0L);
        // About four 200-byte names a 1 KiB block.
        long made = 0, err = 0;
        for (int k = 0; k < 24 && !err; k++) {
            snprintf(f, sizeof(f), "%s/%03d_%0196d", d, k, 0);
            long fd = sys_openat(AT_FDCWD, f, O_WRONLY | O_CREAT, 0644);
            if (fd < 0) err = fd;
            else {
                made++;
                ignore_result(sys_close(static_cast<unsigned>(fd)));
            }
        }
        user_stat64 st;
        KT_EXPECT_EQ(t, sys_lstat64(d, &st), 0L);
        if (opts) {
            KT_EXPECT_EQ(t, err, static_cast<long>(-ENOSPC));
            KT_EXPECT(t, made >= 3);
            // Full at the limit itself.
            KT_EXPECT(t, st.st_size == 2048);
        } else {
            KT_EXPECT_EQ(t, made, 24L);
            KT_EXPECT(t, st.st_size >= 4096);
        }
        m.umount();
        if (t->failures != before) printk("  case %s: %ld made, error %ld\n", opts ? opts : "-", made, err);
    }
}

// stripe=: a file written in stripe-sized runs starts on a stripe
// boundary (the device block of its first block, by FIBMAP).
KTEST_SUITE(stripe_option) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4", "opts3", false);
    KT_ASSERT(t, m.made() && m.mount(0, "stripe=64") == 0);
    constexpr unsigned FIBMAP = 0x20000001;
    char p[64];
    // A small file first, so that the next free block is not aligned.
    const char* const names[] = {"/lead", "/s1", "/s2", "/s3"};
    for (const char* name : names) {
        long fd = sys_openat(AT_FDCWD, m.at(name, p, sizeof(p)), O_RDWR | O_CREAT, 0644);
        KT_ASSERT(t, fd >= 0);
        const u32 bytes = strcmp(name, "/lead") ? 64 * 4096 : 3 * 4096;
        KT_EXPECT(t, ext4_pwrite_fill(fd, 0, bytes, 0x33));
        KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
        int block = 0;
        KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(fd), FIBMAP, reinterpret_cast<unsigned long>(&block)), 0L);
        if (strcmp(name, "/lead") && !KT_EXPECT(t, block > 0 && block % 64 == 0)) printk("  %s at %d\n", name, block);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
    }
    m.umount();
}

// The stripe the allocator aligns to when no option names one: what the
// volume's maker recorded, the stripe width before the stride, each only
// when a group (32768 blocks here) can hold it; a stripe of one block is
// none, and an option too large for a group gives way to the record.
KTEST_SUITE(stripe_from_superblock) {
    kernel_ds_scope ds;
    struct {
        u32 width;
        u16 stride;
        const char* opts;
        u32 stripe;
    } const cases[] = {
        {32, 16, nullptr, 32}, {0, 16, nullptr, 16}, {40000, 8, nullptr, 8}, {1, 0, nullptr, 0},
        {0, 0, "stripe=1", 0}, {32, 0, "stripe=100000", 32}, {32, 0, "stripe=64", 64},
    };
    for (const auto& c : cases) {
        ext4_image_fixture m("uninit_bg", "stripe", false);
        KT_ASSERT(t, m.made() && m.disk());
        auto* es = reinterpret_cast<ext4_disk_super*>(m.disk() + 1024);
        es->s_raid_stripe_width = c.width;
        es->s_raid_stride = c.stride;
        char opts[32] = "";
        if (c.opts) strlcpy(opts, c.opts, sizeof(opts));
        if (!KT_EXPECT_EQ(t, m.mount(0, c.opts ? opts : nullptr), 0)) continue;
        if (!KT_EXPECT_EQ(t, m.info()->s_stripe, c.stripe))
            printk("  case width %u stride %u opts %s\n", c.width, unsigned(c.stride), c.opts ? c.opts : "-");
        m.umount();
    }
}
