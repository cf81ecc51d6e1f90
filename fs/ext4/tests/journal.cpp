// The journal at mount: images the host's debugfs left with committed
// transactions in the journal are replayed (a revoked block, an escaped
// block, a block revoked and logged again, an uncommitted transaction
// left out, a torn last descriptor or commit block ending the log), and
// damaged journal superblocks and log blocks refuse the mount cleanly.
#include <asm/timex.h>
#include <ulvek/byteorder.h>
#include <ulvek/crc32.h>
#include <ulvek/crypto.h>
#include <ulvek/dcache.h>
#include <ulvek/delay.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/freezer.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/namei.h>
#include <ulvek/pagemap.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include <uapi/ulvek/falloc.h>

#include "ext4_fixture.h"

namespace {

struct replay_image {
    const char* name;
    u32 block_size;
    u32 jsb;  // the journal superblock's block
    u32 crc_300000, crc_50000;
    bool csum_v3;
};

constexpr replay_image replay_images[] = {
    {"journal_replay", 4096, EXT4_FIXTURE_JOURNAL_REPLAY_JSB, EXT4_FIXTURE_JOURNAL_REPLAY_CRC_300000,
     EXT4_FIXTURE_JOURNAL_REPLAY_CRC_50000, true},
    {"journal_rep_1k", 1024, EXT4_FIXTURE_JOURNAL_REP_1K_JSB, EXT4_FIXTURE_JOURNAL_REP_1K_CRC_300000,
     EXT4_FIXTURE_JOURNAL_REP_1K_CRC_50000, false},
};

u32 be32_at(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
    return be32_to_cpu(v);
}
void set_be32_at(u8* p, u32 v) {
    v = cpu_to_be32(v);
    memcpy(p, &v, 4);
}

// The journal superblock on the disk, and its checksum made right again
// after a change (checksum v3 images).
u8* jsb(ext4_image_fixture& m, const replay_image& r) { return m.disk() + static_cast<u64>(r.jsb) * r.block_size; }
void fix_jsb_csum(u8* sb) {
    set_be32_at(sb + 252, 0);
    set_be32_at(sb + 252, __crc32c_le(~0u, sb, 1024));
}

u32 incompat_of(ext4_image_fixture& m) {
    u32 v;
    memcpy(&v, m.disk() + 1024 + 0x60, 4);
    return v;
}

void expect_replayed(ktest* t, ext4_image_fixture& m, const replay_image& r) {
    char p[96];
    u32 crc = 0;
    KT_EXPECT_EQ(t, file_crc(m.at("/files/f_300000", p, sizeof(p)), &crc), 300000L);
    KT_EXPECT_EQ(t, crc, r.crc_300000);
    KT_EXPECT_EQ(t, file_crc(m.at("/files/f_50000", p, sizeof(p)), &crc), 50000L);
    KT_EXPECT_EQ(t, crc, r.crc_50000);
    // Files the journal did not touch read as the host wrote them.
    for (const auto& e : ext4_fixture_tree) {
        if (strcmp(e.path, "/files/f_4097") && strcmp(e.path, "/small/s3")) continue;
        KT_EXPECT_EQ(t, file_crc(m.at(e.path, p, sizeof(p)), &crc), static_cast<long>(e.size));
        KT_EXPECT_EQ(t, crc, e.crc);
    }
}

}  // namespace

KTEST_SUITE(journal_replay) {
    kernel_ds_scope ds;
    for (const auto& r : replay_images) {
        unsigned before = t->failures;
        ext4_image_fixture m(r.name, "jr", false);
        KT_ASSERT(t, m.made());
        KT_EXPECT(t, incompat_of(m) & INCOMPAT_RECOVERY_PENDING);
        KT_EXPECT(t, be32_at(jsb(m, r) + 28) != 0);
        // "norecovery" reads the volume as it lies, replaying nothing.
        KT_EXPECT(t, m.mount(0, "norecovery") != 0);
        KT_EXPECT_EQ(t, m.mount(MS_RDONLY, "norecovery"), 0);
        char p[96];
        u32 crc = 0;
        KT_EXPECT_EQ(t, file_crc(m.at("/files/f_300000", p, sizeof(p)), &crc), 300000L);
        for (const auto& e : ext4_fixture_tree)
            if (!strcmp(e.path, "/files/f_300000")) KT_EXPECT_EQ(t, crc, e.crc);
        m.umount();
        KT_EXPECT(t, incompat_of(m) & INCOMPAT_RECOVERY_PENDING);
        // Replay needs the volume written even on a read-only mount.
        KT_EXPECT_EQ(t, m.mount(MS_RDONLY), 0);
        expect_replayed(t, m, r);
        KT_EXPECT(t, !(incompat_of(m) & INCOMPAT_RECOVERY_PENDING));
        // The journal's statistics: nothing committed yet, transactions up
        // to a quarter of the journal.
        char info[96];
        ext4_volume_info* sbi = m.info();
        KT_ASSERT(t, sbi && sbi->s_journal);
        ignore_result(sys_mkdir("/ext4_proc", 0755));
        KT_EXPECT_EQ(t, sys_mount("proc", "/ext4_proc", "proc", 0, nullptr), 0L);
        snprintf(p, sizeof(p), "/ext4_proc/fs/jbd2/%s/info", sbi->s_journal->dev_label);
        long fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
        KT_EXPECT(t, fd >= 0);
        if (fd >= 0) {
            long n = sys_read(static_cast<unsigned>(fd), info, sizeof(info) - 1);
            info[n > 0 ? n : 0] = 0;
            ignore_result(sys_close(static_cast<unsigned>(fd)));
            // Both journals hold 1024 blocks.
            KT_EXPECT_STREQ(t, info, "0 transactions (0 requested), each up to 256 blocks\n");
        }
        ignore_result(sys_umount("/ext4_proc", 0));
        ignore_result(sys_rmdir("/ext4_proc"));
        m.umount();
        // Unmounting left the log empty; the next mount replays nothing
        // and reads the same.
        KT_EXPECT_EQ(t, be32_at(jsb(m, r) + 28), 0u);
        KT_EXPECT_EQ(t, m.mount(MS_RDONLY), 0);
        expect_replayed(t, m, r);
        m.umount();
        if (t->failures != before) printk("  image %s\n", r.name);
    }
}

namespace {

struct sb_damage {
    const char* what;
    u32 offset;
    u32 value;
    bool keep_bad_csum;
};

// Each damage to the journal superblock of the checksummed image; the
// superblock's checksum is set right again unless the damage is to it.
constexpr sb_damage sb_damages[] = {
    {"magic", 0, 0x12345678, false},
    {"block size", 12, 1024, false},
    {"format", 4, 9, false},
    {"longer than its file", 16, 1025, false},
    {"first log block 0", 20, 0, false},
    {"first log block at the end", 20, 1024, false},
    {"v2 and v3 checksums", 40, 0x1F, false},
    {"v1 and v3 checksums", 36, 1, false},
    {"unknown incompatible feature", 40, 0x113, false},
    {"read-only feature", 44, 1, false},
    {"start past the log", 28, 0x7FFFFFFF, false},
    {"too short for a log", 16, 900, false},
    {"checksum", 252, 0xDEADBEEF, true},
};

}  // namespace

KTEST_SUITE(journal_superblock_damage) {
    kernel_ds_scope ds;
    const replay_image& r = replay_images[0];
    ext4_image_fixture m(r.name, "jd", false);
    KT_ASSERT(t, m.made());
    for (const auto& d : sb_damages) {
        KT_ASSERT(t, m.reload());
        u8* sb = jsb(m, r);
        set_be32_at(sb + d.offset, d.value);
        if (!d.keep_bad_csum) fix_jsb_csum(sb);
        int err = m.mount(MS_RDONLY);
        if (!KT_EXPECT(t, err != 0)) {
            printk("  damage %s mounted\n", d.what);
            m.umount();
        }
    }
    // The checksum type byte.
    KT_ASSERT(t, m.reload());
    jsb(m, r)[80] = 1;
    fix_jsb_csum(jsb(m, r));
    KT_EXPECT(t, m.mount(MS_RDONLY) != 0);
}

namespace {

struct log_damage {
    const char* what;
    u32 log_block;  // journal block, 1 is the first descriptor
    u32 offset;
};

// The checksummed log: descriptor at 1, its two blocks at 2 and 3, the
// commit at 4, a revoke block at 5.
constexpr log_damage log_damages[] = {
    {"descriptor", 1, 20},
    {"logged block", 2, 100},
    {"commit block", 4, 60},
    {"revoke block", 5, 16},
};

// The journal block of the checksummed image that starts transaction
// `seq` with a block of `type`, or none.
u8* log_block_of(ext4_image_fixture& m, const replay_image& r, u32 type, u32 seq) {
    u8* b = m.disk() + static_cast<u64>(r.jsb) * r.block_size;
    for (int k = 0; k < 40; k++, b += r.block_size)
        if (be32_at(b) == 0xC03B3998u && be32_at(b + 4) == type && be32_at(b + 8) == seq) return b;
    return nullptr;
}

}  // namespace

KTEST_SUITE(journal_log_damage) {
    kernel_ds_scope ds;
    const replay_image& r = replay_images[0];
    ext4_image_fixture m(r.name, "jl", false);
    KT_ASSERT(t, m.made());
    for (const auto& d : log_damages) {
        KT_ASSERT(t, m.reload());
        u8* blk = m.disk() + static_cast<u64>(r.jsb + d.log_block) * r.block_size;
        blk[d.offset] ^= 0x5A;
        if (!KT_EXPECT(t, m.mount(MS_RDONLY) != 0)) {
            printk("  damage to the %s mounted\n", d.what);
            m.umount();
        }
    }
    // The power failed while the descriptor of the last transaction, never
    // committed, was written (transaction 6, right after transaction 5's
    // commit block, with one logged block): its first sector is new, the
    // rest older bytes. The log ends there and the committed transactions
    // replay; a commit of that transaction after it would mean real damage.
    for (bool committed : values<bool>(false, true)) {
        KT_ASSERT(t, m.reload());
        u8* torn = log_block_of(m, r, 1, 6);
        KT_ASSERT(t, torn);
        memset(torn + 512, 0xA5, r.block_size - 512);
        if (committed) {
            u8* commit = torn + 2 * r.block_size;
            memcpy(commit, torn - r.block_size, r.block_size);
            set_be32_at(commit + 8, 6);
            KT_EXPECT(t, m.mount(MS_RDONLY) != 0);
            continue;
        }
        KT_EXPECT_EQ(t, m.mount(MS_RDONLY), 0);
        expect_replayed(t, m, r);
        m.umount();
    }
    // The power failed while transaction 5's commit block was written, the
    // log's last write: that transaction did not commit, the four before it
    // replay (the escaped block of transaction 3, not the blocks of 5).
    KT_ASSERT(t, m.reload());
    u8* next = log_block_of(m, r, 1, 6);
    KT_ASSERT(t, next);
    u8* commit = next - r.block_size;
    KT_ASSERT(t, be32_at(commit + 4) == 2 && be32_at(commit + 8) == 5);
    memset(next, 0, r.block_size);
    memset(commit + 512, 0xA5, r.block_size - 512);
    KT_EXPECT_EQ(t, m.mount(MS_RDONLY), 0);
    char p[96];
    u32 crc = 0;
    KT_EXPECT_EQ(t, file_crc(m.at("/files/f_300000", p, sizeof(p)), &crc), 300000L);
    KT_EXPECT_EQ(t, crc, r.crc_300000);
    static u8 head[8192];
    long fd = sys_openat(AT_FDCWD, m.at("/files/f_50000", p, sizeof(p)), O_RDONLY, 0);
    KT_EXPECT(t, fd >= 0);
    if (fd >= 0) {
        KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(fd), reinterpret_cast<char*>(head), sizeof(head)), 8192L);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        KT_EXPECT_EQ(t, be32_at(head), 0xC03B3998u);
        KT_EXPECT(t, head[4096] != 0x44);
    }
    m.umount();
    // Without checksums: a revoke block whose count runs past the block,
    // and a tag sending a copy past the end of the volume.
    const replay_image& r1 = replay_images[1];
    ext4_image_fixture n(r1.name, "jl1", false, 201);
    KT_ASSERT(t, n.made());
    u8* revoke = n.disk() + static_cast<u64>(r1.jsb + 5) * r1.block_size;
    KT_EXPECT_EQ(t, be32_at(revoke + 4), 5u);
    set_be32_at(revoke + 12, 0xFFFF);
    KT_EXPECT(t, n.mount(MS_RDONLY) != 0);
    KT_ASSERT(t, n.reload());
    u8* desc = n.disk() + static_cast<u64>(r1.jsb + 1) * r1.block_size;
    KT_EXPECT_EQ(t, be32_at(desc + 4), 1u);
    set_be32_at(desc + 12, 0x7FFFFFF0);
    KT_EXPECT(t, n.mount(MS_RDONLY) != 0);
}

namespace {

// Where inode ino of the 1 KiB image lies on its disk (group 0's table).
u8* raw_inode(ext4_image_fixture& m, u32 ino) {
    const auto* es = reinterpret_cast<const ext4_disk_super*>(m.disk() + 1024);
    const auto* gd = reinterpret_cast<const ext4_group_desc*>(m.disk() + (es->s_first_data_block + 1) * 1024);
    return m.disk() + gd->bg_inode_table_lo * 1024ULL + (ino - 1) * es->s_inode_size;
}

}  // namespace

// The journal's inode damaged on the image without checksums (the volume
// left with transactions to replay): the superblock naming no inode, one
// past the last, a directory, a deleted inode, and a log whose blocks from
// the third on are a hole. Each refuses the mount; nothing is replayed.
KTEST_SUITE(journal_inode_damage) {
    kernel_ds_scope ds;
    const replay_image& r = replay_images[1];
    ext4_image_fixture m(r.name, "ji", false, 202);
    KT_ASSERT(t, m.made());
    struct damage {
        const char* what;
        void (*apply)(ext4_image_fixture& m);
    };
    static const damage damages[] = {
        {"inode 0", [](ext4_image_fixture& m) { reinterpret_cast<ext4_disk_super*>(m.disk() + 1024)->s_journal_inum = 0; }},
        {"past the last inode",
         [](ext4_image_fixture& m) {
             auto* es = reinterpret_cast<ext4_disk_super*>(m.disk() + 1024);
             es->s_journal_inum = es->s_inodes_count + 1;
         }},
        {"a directory",
         [](ext4_image_fixture& m) { reinterpret_cast<ext4_disk_super*>(m.disk() + 1024)->s_journal_inum = 2; }},
        {"deleted", [](ext4_image_fixture& m) { reinterpret_cast<ext4_disk_inode*>(raw_inode(m, 8))->i_links_count = 0; }},
        // The first extent of the journal's tree (i_block: a 12-byte header,
        // then the extent, its length at byte 4) cut to three blocks.
        {"a hole in the log",
         [](ext4_image_fixture& m) {
             u8* blocks = reinterpret_cast<u8*>(reinterpret_cast<ext4_disk_inode*>(raw_inode(m, 8))->i_block);
             u16 three = 3;
             memcpy(blocks + 12 + 4, &three, 2);
         }},
    };
    for (const damage& d : damages) {
        KT_ASSERT(t, m.reload());
        auto* ji = reinterpret_cast<ext4_disk_inode*>(raw_inode(m, 8));
        KT_ASSERT(t, S_ISREG(ji->i_mode) && ji->i_links_count == 1);
        u16 magic;
        memcpy(&magic, ji->i_block, 2);
        KT_ASSERT(t, magic == 0xF30A);
        d.apply(m);
        for (unsigned long flags : values<unsigned long>(MS_RDONLY, 0)) {
            if (!KT_EXPECT(t, m.mount(flags) != 0)) {
                printk("  damage %s mounted\n", d.what);
                m.umount();
            }
        }
        KT_EXPECT(t, incompat_of(m) & INCOMPAT_RECOVERY_PENDING);
    }
}

// A volume the host left with a journal to replay, as the SATA disk (see
// journal-replay-compare.py): mounted read-only (which
// replays it) and unmounted, for the host to compare with its own replay.
KTEST_LONG_SUITE(flash_replay) {
    kernel_ds_scope ds;
    KT_ASSERT(t, ext4_flash_node());
    // The mount's cost, replay included, for bench-recovery.py: simulator
    // instructions are twice the Count delta.
    u32 start = static_cast<u32>(get_cycles());
    KT_EXPECT_EQ(t, sys_mount("/ext4_flash_dev", "/ext4_flash", "ext4", MS_RDONLY, nullptr), 0L);
    u32 cycles = static_cast<u32>(get_cycles()) - start;
    printk(KERN_INFO "bench: ext4 mount with journal replay %llu instructions\n", cycles * 2ULL);
    KT_EXPECT_EQ(t, sys_umount("/ext4_flash", 0), 0L);
    ignore_result(sys_unlink("/ext4_flash_dev"));
}

extern "C" long sys_fsync(unsigned int fd);

namespace {

void put_file(ktest* t, const char* path, u32 size, u8 seed, bool sync) {
    static u8 buf[20000];
    for (u32 k = 0; k < size; k++) buf[k] = static_cast<u8>(k * 7 + seed);
    long fd = sys_openat(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!KT_EXPECT(t, fd >= 0)) return;
    KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(fd), reinterpret_cast<char*>(buf), size), static_cast<long>(size));
    if (sync) KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
}

void expect_file(ktest* t, const char* path, u32 size, u8 seed) {
    static u8 want[20000];
    for (u32 k = 0; k < size; k++) want[k] = static_cast<u8>(k * 7 + seed);
    u32 crc = 0;
    KT_EXPECT_EQ(t, file_crc(path, &crc), static_cast<long>(size));
    KT_EXPECT_EQ(t, crc, crc32_le(~0u, want, size));
}

// The disk as it stands put on a fresh disk, as a crash leaves it:
// whatever the journal's thread had not committed is lost.
bool crash(ext4_image_fixture& m) {
    m.cut_power();
    m.umount();
    return m.replug();
}

}  // namespace

// Writes on a journalled volume, the disk taken as it stands (a crash:
// whatever the journal's thread had not committed is lost with it), then
// a mount of that disk: the journal replays, and every file fsynced
// before the crash holds its data; the volume mounts read-write again.
KTEST_SUITE(journal_fsync_then_crash) {
    kernel_ds_scope ds;
    for (const char* name : values<const char*>("ext4_journal")) {
        unsigned before = t->failures;
        ext4_image_fixture m(name, "jc", false);
        KT_ASSERT(t, m.made());
        KT_ASSERT(t, m.mount(0) == 0);
        char p[96], q[96];
        put_file(t, m.at("/fsynced", p, sizeof(p)), 20000, 3, true);
        KT_EXPECT_EQ(t, sys_mkdir(m.at("/newdir", q, sizeof(q)), 0755), 0L);
        put_file(t, m.at("/newdir/small", q, sizeof(q)), 5000, 9, true);
        put_file(t, m.at("/files/f_4096", q, sizeof(q)), 4096, 5, true);
        put_file(t, m.at("/unsynced", q, sizeof(q)), 3000, 1, false);
        KT_ASSERT(t, crash(m));
        KT_EXPECT(t, incompat_of(m) & INCOMPAT_RECOVERY_PENDING);
        KT_EXPECT_EQ(t, m.mount(MS_RDONLY), 0);
        expect_file(t, m.at("/fsynced", p, sizeof(p)), 20000, 3);
        expect_file(t, m.at("/newdir/small", p, sizeof(p)), 5000, 9);
        expect_file(t, m.at("/files/f_4096", p, sizeof(p)), 4096, 5);
        m.umount();
        KT_EXPECT(t, !(incompat_of(m) & INCOMPAT_RECOVERY_PENDING));
        KT_EXPECT_EQ(t, m.mount(0), 0);
        expect_file(t, m.at("/fsynced", p, sizeof(p)), 20000, 3);
        m.umount();
        if (t->failures != before) printk("  image %s\n", name);
    }
}

extern "C" long sys_fdatasync(unsigned int fd);

namespace {

tid_t last_committed(jbd2_journal* j) {
    read_lock(&j->state_rwlock);
    tid_t tid = j->done_tid;
    read_unlock(&j->state_rwlock);
    return tid;
}

}  // namespace

// A data-only sync waits for the transaction of the file's last change of
// size or blocks, not for one that only carried new times; a full sync
// waits for that too. Counted in commits, one change after another on a
// file whose earlier changes were all synced.
KTEST_SUITE(fdatasync_skips_times_only) {
    kernel_ds_scope ds;
    for (const char* opts : values<const char*>(nullptr, "nodelalloc")) {
        unsigned before = t->failures;
        ext4_image_fixture m("ext4_journal", "fdsync", false);
        KT_ASSERT(t, m.mount(0, opts) == 0);
        jbd2_journal* j = m.info()->s_journal;
        KT_ASSERT(t, j);
        char p[80];
        long fd = sys_openat(AT_FDCWD, m.at("/d", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
        KT_ASSERT(t, fd >= 0);
        const unsigned ufd = static_cast<unsigned>(fd);
        KT_EXPECT(t, ext4_pwrite_fill(fd, 0, 8192, 'a'));
        KT_EXPECT_EQ(t, sys_fsync(ufd), 0L);
        enum op { OVERWRITE, TRUNCATE_UP, FILL_HOLE, PREALLOCATE, FILL_PREALLOCATED, CREATE };
        struct row {
            const char* what;
            op change;
            bool data_commit;  // fdatasync must commit
        };
        for (const row& r : values<row>(row{"overwrite in place", OVERWRITE, false},
                                        row{"size raised", TRUNCATE_UP, true},
                                        row{"hole filled", FILL_HOLE, true},
                                        row{"preallocated inside the size", PREALLOCATE, false},
                                        row{"preallocated space written", FILL_PREALLOCATED, true},
                                        row{"new file", CREATE, true})) {
            long f = fd;
            switch (r.change) {
            case OVERWRITE: KT_EXPECT(t, ext4_pwrite_fill(fd, 0, 4096, 'b')); break;
            case TRUNCATE_UP: KT_EXPECT_EQ(t, sys_ftruncate64(ufd, 0, 128 * 1024, 0), 0L); break;
            case FILL_HOLE: KT_EXPECT(t, ext4_pwrite_fill(fd, 32768, 4096, 'c')); break;
            case PREALLOCATE: KT_EXPECT_EQ(t, ext4_falloc(fd, FALLOC_FL_KEEP_SIZE, 65536, 32768), 0L); break;
            case FILL_PREALLOCATED: KT_EXPECT(t, ext4_pwrite_fill(fd, 65536, 4096, 'd')); break;
            case CREATE:
                f = sys_openat(AT_FDCWD, m.at("/e", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
                KT_ASSERT(t, f >= 0);
                break;
            }
            tid_t done = last_committed(j);
            KT_EXPECT_EQ(t, sys_fdatasync(static_cast<unsigned>(f)), 0L);
            if (!KT_EXPECT_EQ(t, last_committed(j) != done, r.data_commit)) printk("  %s\n", r.what);
            // What is left commits now.
            done = last_committed(j);
            KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(f)), 0L);
            if (!KT_EXPECT(t, last_committed(j) != done || r.data_commit)) printk("  %s: no commit left\n", r.what);
            if (f != fd) ignore_result(sys_close(static_cast<unsigned>(f)));
        }
        ignore_result(sys_close(ufd));
        m.umount();
        if (t->failures != before) printk("  options %s\n", opts ? opts : "(none)");
    }
}

// An inode changed in a transaction not yet committed, then dropped from
// memory and read again: its fsync still waits for that transaction.
KTEST_SUITE(fsync_after_reload_waits) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4_journal", "fsreload", false);
    KT_ASSERT(t, m.mount(0) == 0);
    jbd2_journal* j = m.info()->s_journal;
    super_block* sb = m.info()->s_sb;
    char p[80];
    long fd = sys_openat(AT_FDCWD, m.at("/f", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT(t, ext4_pwrite_fill(fd, 0, 4096, 'r'));
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    inode* i = ext4_inode_of(p);
    KT_ASSERT(t, i);
    unsigned long ino = i->i_ino;
    KT_EXPECT_EQ(t, sys_chmod(p, 0600), 0L);
    shrink_dcache_sb(sb);
    evict_inodes(sb);
    inode* again = ilookup(sb, ino);
    KT_EXPECT(t, !again);
    if (again) iput(again);
    fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    tid_t done = last_committed(j);
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    KT_EXPECT(t, last_committed(j) != done);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();
}

extern "C" long sys_sync_file_range(int fd, long, u32 off_lo, u32 off_hi, u32 len_lo, u32 len_hi, unsigned flags);

// Blocks a transaction frees stay unallocated until it commits: a synced
// file is unlinked and another file written, whose data reaches the disk
// (as ordered data or writeback may send it) before the unlink commits.
// A crash then must find the first file whole: its blocks were not handed
// to the second.
KTEST_SUITE(journal_freed_blocks_wait_for_commit) {
    kernel_ds_scope ds;
    for (const char* name : values<const char*>("journal_1k", "ext4_journal")) {
        unsigned before = t->failures;
        ext4_image_fixture m(name, "jf", false);
        KT_ASSERT(t, m.made());
        // No periodic commit during the test: only fsync commits.
        KT_ASSERT(t, m.mount(0, "commit=300") == 0);
        char a[96], b[96];
        put_file(t, m.at("/first", a, sizeof(a)), 20000, 3, true);
        KT_EXPECT_EQ(t, sys_unlink(a), 0L);
        put_file(t, m.at("/second", b, sizeof(b)), 20000, 7, false);
        long fd = sys_openat(AT_FDCWD, b, O_WRONLY, 0);
        KT_ASSERT(t, fd >= 0);
        // SYNC_FILE_RANGE_WAIT_BEFORE | WRITE | WAIT_AFTER: the data only.
        KT_EXPECT_EQ(t, sys_sync_file_range(static_cast<int>(fd), 0, 0, 0, 0, 0, 7), 0L);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        KT_ASSERT(t, crash(m));
        KT_EXPECT_EQ(t, m.mount(MS_RDONLY), 0);
        expect_file(t, a, 20000, 3);
        m.umount();
        if (t->failures != before) printk("  image %s\n", name);
    }
}

extern "C" long sys_statfs64(const char* path, size_t sz, user_statfs64* buf);

// A volume filled, its largest file unlinked and the space written again
// at once: the freed blocks wait for the unlink's commit, which the write
// forces rather than fail for want of space. What was written reads back
// after the unmount (a run the allocator could map only in part keeps the
// part it got).
KTEST_SUITE(journal_space_freed_then_reused) {
    kernel_ds_scope ds;
    ext4_image_fixture m("journal_1k", "jn", false);
    KT_ASSERT(t, m.made());
    KT_ASSERT(t, m.mount(0, "commit=300") == 0);
    user_statfs64 sf;
    KT_ASSERT(t, sys_statfs64(m.dir(), sizeof(sf), &sf) == 0);
    // All but 256 KiB of the free space, in 64 KiB writes.
    static char buf[65536];
    memset(buf, 0x6B, sizeof(buf));
    u64 chunks = (sf.f_bavail * sf.f_bsize - (256 << 10)) / sizeof(buf);
    char p[96];
    for (const char* name : values<const char*>("/big", "/again")) {
        long fd = sys_openat(AT_FDCWD, m.at(name, p, sizeof(p)), O_WRONLY | O_CREAT, 0644);
        KT_ASSERT(t, fd >= 0);
        u64 ok = 0;
        for (u64 k = 0; k < chunks; k++) ok += sys_write(fd, buf, sizeof(buf)) == static_cast<long>(sizeof(buf));
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        KT_EXPECT_EQ(t, ok, chunks);
        if (!strcmp(name, "/big")) KT_EXPECT_EQ(t, sys_unlink(p), 0L);
    }
    m.umount();
    KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
    long fd = sys_openat(AT_FDCWD, m.at("/again", p, sizeof(p)), O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    static char back[65536];
    u64 good = 0;
    for (u64 k = 0; k < chunks; k++)
        good += sys_read(static_cast<unsigned>(fd), back, sizeof(back)) == static_cast<long>(sizeof(back)) &&
                !memcmp(back, buf, sizeof(back));
    KT_EXPECT_EQ(t, good, chunks);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();
}

extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);

namespace {

constexpr unsigned FLAGS_GET = 0x40046601, FLAGS_SET = 0x80046602;

// Overwrites a file's first size bytes in place (no truncation, so the
// blocks stay where they are) and syncs it.
void overwrite(ktest* t, const char* path, u32 size, u8 seed) {
    static u8 buf[8192];
    for (u32 k = 0; k < size; k++) buf[k] = static_cast<u8>(k * 7 + seed);
    long fd = sys_openat(AT_FDCWD, path, O_WRONLY, 0);
    if (!KT_EXPECT(t, fd >= 0)) return;
    KT_EXPECT_EQ(t, sys_pwrite64(static_cast<unsigned>(fd), reinterpret_cast<char*>(buf), size, 0, 0, 0),
                 static_cast<long>(size));
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
}

// Sets or clears the file's data-journalling flag; the request's result.
long set_journal_flag(const char* path, bool on) {
    long fd = sys_openat(AT_FDCWD, path, O_RDONLY, 0);
    if (fd < 0) return fd;
    int flags = 0;
    long ret = sys_ioctl(static_cast<unsigned>(fd), FLAGS_GET, reinterpret_cast<unsigned long>(&flags));
    flags = on ? flags | 0x4000 : flags & ~0x4000;
    if (!ret) ret = sys_ioctl(static_cast<unsigned>(fd), FLAGS_SET, reinterpret_cast<unsigned long>(&flags));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return ret;
}

u32 manifest_crc(const char* path) {
    for (const auto& e : ext4_fixture_tree)
        if (!strcmp(e.path, path)) return e.crc;
    return 0;
}

// 20000 bytes of pattern 3 with [5000, 9000) punched out.
u32 punched_crc(u32 size) {
    static u8 want[20000];
    for (u32 k = 0; k < size; k++) want[k] = k >= 5000 && k < 9000 ? 0 : static_cast<u8>(k * 7 + 3);
    return crc32_le(~0u, want, size);
}

}  // namespace

// File data journalled, under data=journal and for one flagged file on an
// ordered mount: after a crash the blocks in place still hold the old data
// ("norecovery" reads the disk as it lies), and replay brings the synced
// data back, a punched hole included; the flagged file's neighbour was
// written in place before its commit. Truncating, appending and unlinking
// journalled files then leave what was written.
KTEST_SUITE(journalled_data) {
    kernel_ds_scope ds;
    for (const char* name : values<const char*>("ext4_journal", "journal_1k")) {
        for (bool per_file : values<bool>(false, true)) {
            unsigned before = t->failures;
            const char* opts = per_file ? "nodelalloc,commit=300" : "data=journal,commit=300";
            ext4_image_fixture m(name, "jd", false);
            KT_ASSERT(t, m.made());
            KT_ASSERT(t, m.mount(0, opts) == 0);
            char a[96], b[96], c[96];
            m.at("/files/f_4096", a, sizeof(a));
            m.at("/files/f_4097", b, sizeof(b));
            m.at("/jd", c, sizeof(c));
            if (per_file) {
                KT_EXPECT_EQ(t, set_journal_flag(a, true), 0L);
                ignore_result(sys_close(static_cast<unsigned>(sys_openat(AT_FDCWD, c, O_WRONLY | O_CREAT, 0644))));
                KT_EXPECT_EQ(t, set_journal_flag(c, true), 0L);
                overwrite(t, b, 4097, 11);
            }
            put_file(t, c, 20000, 3, false);
            long fd = sys_openat(AT_FDCWD, c, O_WRONLY, 0);
            KT_ASSERT(t, fd >= 0);
            // FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE: the partial blocks
            // are zeroed in the page cache and journalled at the sync.
            KT_EXPECT_EQ(t, sys_fallocate(static_cast<int>(fd), 3, 5000, 0, 4000, 0), 0L);
            KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
            ignore_result(sys_close(static_cast<unsigned>(fd)));
            // After the hole: dropping journalled pages sends the log home.
            overwrite(t, a, 4096, 5);
            KT_ASSERT(t, crash(m));

            KT_EXPECT_EQ(t, m.mount(MS_RDONLY, "norecovery"), 0);
            u32 crc = 0;
            KT_EXPECT_EQ(t, file_crc(a, &crc), 4096L);
            KT_EXPECT_EQ(t, crc, manifest_crc("/files/f_4096"));
            if (per_file) expect_file(t, b, 4097, 11);
            m.umount();

            KT_EXPECT_EQ(t, m.mount(MS_RDONLY), 0);
            expect_file(t, a, 4096, 5);
            KT_EXPECT_EQ(t, file_crc(c, &crc), 20000L);
            KT_EXPECT_EQ(t, crc, punched_crc(20000));
            m.umount();

            KT_EXPECT_EQ(t, m.mount(0, opts), 0);
            fd = sys_openat(AT_FDCWD, c, O_WRONLY, 0);
            KT_ASSERT(t, fd >= 0);
            KT_EXPECT_EQ(t, sys_ftruncate64(static_cast<unsigned>(fd), 0, 3000, 0), 0L);
            KT_EXPECT_EQ(t, sys_ftruncate64(static_cast<unsigned>(fd), 0, 20000, 0), 0L);
            ignore_result(sys_close(static_cast<unsigned>(fd)));
            KT_EXPECT_EQ(t, sys_unlink(a), 0L);
            if (per_file) KT_EXPECT_EQ(t, set_journal_flag(c, false), 0L);
            m.umount();
            KT_EXPECT_EQ(t, m.mount(MS_RDONLY), 0);
            // The first 3000 bytes as before, zeros after.
            static u8 want[20000];
            for (u32 k = 0; k < 20000; k++) want[k] = k < 3000 ? static_cast<u8>(k * 7 + 3) : 0;
            KT_EXPECT_EQ(t, file_crc(c, &crc), 20000L);
            KT_EXPECT_EQ(t, crc, crc32_le(~0u, want, 20000));
            m.umount();
            if (t->failures != before) printk("  image %s%s\n", name, per_file ? " (flagged file)" : "");
        }
    }
}

// A page of a journalled-data file dirtied through a mapping keeps its
// buffers when the VM asks to release them: its data has yet to pass
// through the journal, and dropping the buffers would make the page clean.
KTEST_SUITE(journalled_mapped_page_kept) {
    kernel_ds_scope ds;
    ext4_image_fixture m("journal_1k", "jmap", false);
    KT_ASSERT(t, m.made());
    KT_ASSERT(t, m.mount(0, "data=journal") == 0);
    char p[80];
    static char buf[4096];
    memset(buf, 0x4d, sizeof(buf));
    long fd = sys_openat(AT_FDCWD, m.at("/f", p, sizeof(p)), O_RDWR | O_CREAT, 0600);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(fd), buf, sizeof(buf)), 4096L);
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    // The log written home: the page's buffers are clean and nothing of
    // the journal holds them any more.
    jbd2_journal* j = m.info()->s_journal;
    jbd2_journal_lock_updates(j);
    KT_EXPECT_EQ(t, jbd2_journal_flush(j), 0);
    jbd2_journal_unlock_updates(j);
    path pt;
    KT_ASSERT(t, kern_path(p, 0, &pt) == 0);
    address_space* mapping = pt.dentry->d_inode->i_mapping;
    page* pg = find_lock_page(mapping, 0);
    KT_ASSERT(t, pg);
    KT_EXPECT(t, page_has_buffers(pg));
    // What a write fault on a shared mapping does to it.
    mapping->a_ops->set_page_dirty(pg);
    int released = try_to_release_page(pg, 0);
    bool dirty = PageFlag(pg, PG_dirty) && page_has_buffers(pg);
    unlock_page(pg);
    put_page(pg);
    KT_EXPECT(t, !released && dirty);
    path_put(&pt);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();
}

namespace {

// Rewrites page `index` of the open file with `byte`: its first buffer,
// held (and the page), or none.
buffer_head* rewrite_page(ktest* t, long fd, inode* i, unsigned long index, u8 byte, page** out) {
    static char buf[4096];
    memset(buf, byte, sizeof(buf));
    if (!KT_EXPECT_EQ(t, sys_pwrite64(static_cast<unsigned>(fd), buf, 4096, 0, static_cast<u32>(index * 4096), 0), 4096L))
        return nullptr;
    page* p = find_get_page(i->i_mapping, index);
    if (!KT_EXPECT(t, p && page_has_buffers(p))) return nullptr;
    *out = p;
    buffer_head* bh = page_buffers(p);
    get_bh(bh);
    return bh;
}

}  // namespace

// A journalled file cut while its pages belong to the committing and to
// the running transaction (a truncate inside a handle, where the log is not
// first sent home): the running transaction lets its buffers go at once;
// the committing one still logs its own but never writes them home. After
// a crash the file is empty, another file written since reads back, the
// free count is what the two leave, and (with the file alone journalled)
// the replay left a freed block as its next owner wrote it.
KTEST_SUITE(journalled_cut_in_flight) {
    kernel_ds_scope ds;
    for (bool per_file : values<bool>(false, true)) {
        unsigned failures = t->failures;
        const char* opts = per_file ? "nodelalloc,commit=300" : "data=journal,commit=300";
        ext4_image_fixture m("journal_1k", "jcut", false);
        KT_ASSERT(t, m.made());
        KT_ASSERT(t, m.mount(0, opts) == 0);
        char f[80], g[80];
        m.at("/f", f, sizeof(f));
        m.at("/g", g, sizeof(g));
        put_file(t, f, 4096, 1, !per_file);
        if (per_file) KT_EXPECT_EQ(t, set_journal_flag(f, true), 0L);
        sys_sync();
        user_statfs64 before, after;
        KT_ASSERT(t, sys_statfs64(m.dir(), sizeof(before), &before) == 0);
        jbd2_journal* j = m.info()->s_journal;
        inode* fi = ext4_inode_of(f);
        KT_ASSERT(t, fi);
        long fd = sys_openat(AT_FDCWD, f, O_WRONLY, 0);
        KT_ASSERT(t, fd >= 0);
        // Page 0 rewritten, then committing on a slow disk.
        page* p0;
        buffer_head* b0 = rewrite_page(t, fd, fi, 0, 0x61, &p0);
        KT_ASSERT(t, b0);
        m.ram()->complete_delay = HZ / 4;
        tid_t tid = j->j_running_transaction->seq;
        KT_EXPECT_EQ(t, jbd2_log_start_commit(j, tid), 1);
        for (int k = 0; k < 2000 && !(j->committing_tx && j->committing_tx->seq == tid); k++) msleep(1);
        KT_EXPECT(t, j->committing_tx && j->committing_tx->seq == tid);
        // Page 1 in the running transaction.
        page* p1;
        buffer_head* b1 = rewrite_page(t, fd, fi, 1, 0x62, &p1);
        KT_ASSERT(t, b1);
        handle_t* h = ext4_journal_start(fi, EXT4_HT_MISC, 64);
        KT_ASSERT(t, !IS_ERR(h));
        KT_EXPECT_EQ(t, sys_ftruncate64(static_cast<unsigned>(fd), 0, 0, 0), 0L);
        KT_EXPECT_EQ(t, ext4_journal_stop(h), 0);
        // The running transaction's buffer has left the journal, unmapped.
        KT_EXPECT(t, !buffer_jbd(b1));
        KT_EXPECT(t, !buffer_mapped(b1) && !buffer_dirty(b1));
        m.ram()->complete_delay = 0;
        KT_EXPECT_EQ(t, jbd2_log_wait_commit(j, tid), 0);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        // The cut committed, the freed blocks are taken again.
        sys_sync();
        // With the file alone journalled, the next owner of a freed block
        // may write it directly: as if one had, no replay may bring the
        // logged copy back over it.
        const u64 freed = b0->b_blocknr * 1024;
        if (per_file) memset(m.disk() + freed, 0, 1024);
        put_file(t, g, 8192, 5, true);
        // The committing transaction's buffer has nothing left to write
        // home.
        KT_EXPECT(t, !buffer_dirty(b0) && !buffer_jbit(b0, BUF_JOURNAL_DIRTY));
        KT_EXPECT(t, !buffer_jbd(b0) || !bh2jh(b0)->cp_tx);
        brelse(b0);
        brelse(b1);
        put_page(p0);
        put_page(p1);
        KT_ASSERT(t, crash(m));
        KT_ASSERT(t, m.mount(0, opts) == 0);
        user_stat64 st;
        KT_EXPECT_EQ(t, sys_lstat64(f, &st), 0L);
        KT_EXPECT_EQ(t, st.st_size, 0LL);
        expect_file(t, g, 8192, 5);
        if (per_file) KT_EXPECT(t, !memchr_inv(m.disk() + freed, 0, 1024));
        KT_EXPECT_EQ(t, m.info()->s_es->s_last_orphan, 0u);
        KT_EXPECT_EQ(t, sys_statfs64(m.dir(), sizeof(after), &after), 0L);
        KT_EXPECT_EQ(t, after.f_bfree, before.f_bfree + 4 - 8);
        m.umount();
        if (t->failures != failures) printk("  %s\n", per_file ? "file flagged" : "data=journal");
    }
}

// A block the journal committed and that then went home, still on its
// transaction's checkpoint: reclaim may have its page (the journal lets go
// of the clean buffer); not yet home, it stays.
KTEST_SUITE(journal_checkpointed_page_released) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4_journal", "jrel", false);
    KT_ASSERT(t, m.made());
    KT_ASSERT(t, m.mount(0, "commit=300") == 0);
    char f[80];
    put_file(t, m.at("/f", f, sizeof(f)), 100, 1, true);
    inode* fi = ext4_inode_of(f);
    KT_ASSERT(t, fi);
    ext4_iloc iloc;
    KT_ASSERT(t, __ext4_get_inode_loc(fi, &iloc, 0) == 0);
    buffer_head* bh = iloc.bh;
    KT_ASSERT(t, buffer_jbd(bh) && bh2jh(bh)->cp_tx && !bh2jh(bh)->b_transaction);
    page* p = bh->b_owner_page;
    get_page(p);
    brelse(bh);
    // Committed but not home yet: kept.
    lock_page(p);
    KT_EXPECT_EQ(t, try_to_release_page(p, GFP_NOFS), 0);
    unlock_page(p);
    get_bh(bh);
    KT_EXPECT_EQ(t, sync_dirty_buffer(bh), 0);
    brelse(bh);
    // Home now; the lookup caches' references go too.
    invalidate_bh_lrus();
    lock_page(p);
    KT_EXPECT(t, try_to_release_page(p, GFP_NOFS) != 0);
    KT_EXPECT(t, !page_has_buffers(p));
    unlock_page(p);
    put_page(p);
    // The volume as the journal left it.
    m.umount();
    KT_EXPECT_EQ(t, m.mount(MS_RDONLY), 0);
    expect_file(t, f, 100, 1);
    m.umount();
}

// The data mode's mount rules, and who may flag a file.
KTEST_SUITE(journalled_data_rules) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4_journal", "jr", false);
    KT_ASSERT(t, m.made());
    KT_EXPECT_EQ(t, m.mount(0, "data=journal,delalloc"), -EINVAL);
    KT_ASSERT(t, m.mount(0, "data=journal") == 0);
    // The mode stays what the mount chose.
    KT_EXPECT_EQ(t, sys_mount(m.dev(), m.dir(), "ext4", MS_REMOUNT, const_cast<char*>("data=ordered")), -EINVAL);
    KT_EXPECT_EQ(t, sys_mount(m.dev(), m.dir(), "ext4", MS_REMOUNT, const_cast<char*>("data=journal")), 0L);
    m.umount();
    KT_ASSERT(t, m.mount(0, "nodelalloc") == 0);
    char a[96], b[96];
    m.at("/files/f_4096", a, sizeof(a));
    m.at("/mine", b, sizeof(b));
    KT_EXPECT_EQ(t, sys_mkdir(b, 0777), 0L);
    KT_EXPECT_EQ(t, sys_chmod(m.dir(), 0777), 0L);
    {
        as_user u;
        char own[96];
        m.at("/own", own, sizeof(own));
        put_file(t, own, 100, 1, false);
        // Another's file: not the owner. Its own: the flag needs the
        // resource capability.
        KT_EXPECT_EQ(t, set_journal_flag(a, true), static_cast<long>(-EACCES));
        KT_EXPECT_EQ(t, set_journal_flag(own, true), static_cast<long>(-EPERM));
        long fd = sys_openat(AT_FDCWD, own, O_RDONLY, 0);
        KT_ASSERT(t, fd >= 0);
        KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(fd), FLAGS_SET, 0x10), static_cast<long>(-EFAULT));
        ignore_result(sys_close(static_cast<unsigned>(fd)));
    }
    m.umount();
    // A journal-less volume ignores a data mode given at remount.
    ext4_image_fixture n("ext4", "jn", false, 201);
    KT_ASSERT(t, n.made());
    KT_ASSERT(t, n.mount(0) == 0);
    KT_EXPECT_EQ(t, sys_mount(n.dev(), n.dir(), "ext4", MS_REMOUNT, const_cast<char*>("data=journal")), 0L);
    n.umount();
}

namespace {

// One CPU's share of the race: its own file, its own buffers.
struct jdata_racer {
    const char* path;
    bool shrinker;  // rewrites, truncates and punches; else writes pages in place
    u8 buf[4096];
    u8 model[20480];
    int errors;
};

void fill(u8* b, u32 n, u8 seed) {
    for (u32 k = 0; k < n; k++) b[k] = static_cast<u8>(k * 13 + seed);
}

int race_rounds(void* arg) {
    auto* r = static_cast<jdata_racer*>(arg);
    kernel_ds_scope ds;
    for (u8 round = 1; round <= 24; round++) {
        long fd = sys_openat(AT_FDCWD, r->path, O_RDWR | O_CREAT | (r->shrinker ? O_TRUNC : 0), 0644);
        if (fd < 0) {
            r->errors++;
            continue;
        }
        auto f = static_cast<unsigned>(fd);
        if (r->shrinker) {
            // Written, punched, zeroed, cut short and synced: every step
            // drops journalled pages while the other CPU journals its own.
            fill(r->model, 9000, round);
            r->errors += sys_write(f, reinterpret_cast<char*>(r->model), 9000) != 9000;
            r->errors += sys_fallocate(static_cast<int>(fd), 3, 1000, 0, 4000, 0) != 0;
            memset(r->model + 1000, 0, 4000);
            r->errors += sys_fallocate(static_cast<int>(fd), 0x10, 5100, 0, 3100, 0) != 0;
            memset(r->model + 5100, 0, 3100);
            r->errors += sys_ftruncate64(f, 0, 7000, 0) != 0;
        } else {
            u32 off = (round % 5) * 4096;
            fill(r->buf, 4096, round);
            memcpy(r->model + off, r->buf, 4096);
            r->errors += sys_pwrite64(f, reinterpret_cast<char*>(r->buf), 4096, 0, off, 0) != 4096;
        }
        r->errors += sys_fsync(f) != 0;
        ignore_result(sys_close(f));
    }
    return 0;
}

bool holds(const char* path, const u8* want, u32 size) {
    u32 crc = 0;
    return file_crc(path, &crc) == static_cast<long>(size) && crc == crc32_le(~0u, want, size);
}

}  // namespace

// Journalled data on both CPUs: one writes pages of its file in place and
// syncs, the other rewrites, punches, zeroes and truncates its own (each dropping
// journalled pages and sending the log home) at the same time; both files
// hold what was written, before and after a remount.
KTEST_SUITE(journalled_data_race) {
    kernel_ds_scope ds;
    if (num_online_cpus() < 2) return;
    ext4_image_fixture m("journal_1k", "jx", false);
    KT_ASSERT(t, m.mount(0, "data=journal") == 0);
    char a[80], b[80];
    static jdata_racer ra, rb;
    ra = {m.at("/a", a, sizeof(a)), false, {}, {}, 0};
    rb = {m.at("/b", b, sizeof(b)), true, {}, {}, 0};
    KT_ASSERT(t, ext4_on_both_cpus(race_rounds, &ra, &rb));
    KT_EXPECT_EQ(t, ra.errors, 0);
    KT_EXPECT_EQ(t, rb.errors, 0);
    // As they stand, after a crash (everything was synced) and after an
    // unmount.
    for (int pass = 0; pass < 3; pass++) {
        KT_EXPECT(t, holds(a, ra.model, 20480));
        KT_EXPECT(t, holds(b, rb.model, 7000));
        if (pass == 0) {
            KT_ASSERT(t, crash(m));
            KT_ASSERT(t, m.mount(0, "data=journal") == 0);
        } else {
            m.umount();
            KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
        }
    }
    m.umount();
}

namespace {

// A synced one-block file cut inside its block by one of three requests.
struct tail_cut {
    const char* path;
    int mode;  // fallocate mode, or -1 for a truncate
    u32 from, to;  // the bytes that must read as zeros afterwards
};

long cut(const char* path, const tail_cut& c) {
    long fd = sys_openat(AT_FDCWD, path, O_WRONLY, 0);
    if (fd < 0) return fd;
    long ret = c.mode < 0 ? sys_ftruncate64(static_cast<unsigned>(fd), 0, c.from, 0)
                          : sys_fallocate(static_cast<int>(fd), c.mode, c.from, 0, c.to - c.from, 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return ret;
}

}  // namespace

// The bytes a truncate, a punched hole or a zeroed range clears inside a
// block reach the disk with the transaction that made the cut: a crash
// after that commit (another file's fsync) and before any writeback, then
// replay, and the truncated file grown again reads zeros past its old end,
// the punched and zeroed files zeros in their ranges. Ordered data must
// be written before the commit; journalled data must pass through the log
// (the older logged copy of the block would otherwise replay over it).
KTEST_SUITE(journal_partial_block_zeroing_after_crash) {
    kernel_ds_scope ds;
    static const tail_cut cuts[] = {
        {"/cut_truncate", -1, 1000, 4096},
        {"/cut_punch", 3, 1000, 2000},   // PUNCH_HOLE | KEEP_SIZE
        {"/cut_zero", 0x11, 1500, 2500},  // ZERO_RANGE | KEEP_SIZE
    };
    for (const char* opts : values<const char*>("commit=300", "data=journal,commit=300")) {
        unsigned before = t->failures;
        ext4_image_fixture m("ext4_journal", "jz", false);
        KT_ASSERT(t, m.made());
        KT_ASSERT(t, m.mount(0, opts) == 0);
        char p[96];
        for (const tail_cut& c : cuts) put_file(t, m.at(c.path, p, sizeof(p)), 4096, 5, true);
        for (const tail_cut& c : cuts) KT_EXPECT_EQ(t, cut(m.at(c.path, p, sizeof(p)), c), 0L);
        put_file(t, m.at("/commit", p, sizeof(p)), 100, 1, true);
        KT_ASSERT(t, crash(m));
        KT_EXPECT_EQ(t, m.mount(0, opts), 0);
        static u8 want[4096];
        for (const tail_cut& c : cuts) {
            m.at(c.path, p, sizeof(p));
            if (c.mode < 0) {
                long fd = sys_openat(AT_FDCWD, p, O_WRONLY, 0);
                KT_EXPECT(t, fd >= 0);
                if (fd >= 0) {
                    KT_EXPECT_EQ(t, sys_ftruncate64(static_cast<unsigned>(fd), 0, 4096, 0), 0L);
                    ignore_result(sys_close(static_cast<unsigned>(fd)));
                }
            }
            for (u32 k = 0; k < 4096; k++) want[k] = k >= c.from && k < c.to ? 0 : static_cast<u8>(k * 7 + 5);
            u32 crc = 0;
            KT_EXPECT_EQ(t, file_crc(p, &crc), 4096L);
            if (!KT_EXPECT_EQ(t, crc, crc32_le(~0u, want, 4096))) printk("  %s\n", c.path);
        }
        m.umount();
        if (t->failures != before) printk("  mount options %s\n", opts);
    }
}

namespace {

// Two sides of a write that needs a block while the journal is held: the
// holder (CPU 1) locks out new handles, as a journal flush does, and then
// needs the page to write the file's data back, as the commit of ordered
// data does; the writer (CPU 0) fills the page's second, unmapped block.
struct held_write {
    address_space* mapping;
    jbd2_journal* journal;  // the holder's; null for the writer
    held_write* holder;     // the writer's
    long fd;
    int held;               // the holder has locked out new handles
    int page_was_free;      // the holder found the page unlocked while the writer waited
    long written;
};

int hold_or_write(void* arg) {
    auto* h = static_cast<held_write*>(arg);
    kernel_ds_scope ds;
    if (!h->journal) {
        while (!read_once(h->holder->held)) schedule();
        static char data[1024];
        memset(data, 'w', sizeof(data));
        h->written = sys_pwrite64(static_cast<unsigned>(h->fd), data, sizeof(data), 0, 1024, 0);
        return 0;
    }
    jbd2_journal_lock_updates(h->journal);
    write_once(h->held, 1);
    msleep(50);  // the writer reaches its handle meanwhile
    page* p = find_get_page(h->mapping, 0);
    for (int k = 0; p && k < 200 && !h->page_was_free; k++) {
        if (trylock_page(p)) {
            unlock_page(p);
            h->page_was_free = 1;
        } else {
            msleep(10);
        }
    }
    if (p) put_page(p);
    if (h->page_was_free) ignore_result(filemap_write_and_wait(h->mapping));
    jbd2_journal_unlock_updates(h->journal);
    return 0;
}

}  // namespace

// A buffered write that allocates waits for the journal without holding
// its page locked: the journal's holder can still write the page back.
// (With the page held, a journal flush waiting on the commit and the
// commit waiting on the page stopped the volume.)
KTEST_SUITE(write_waits_for_journal_with_page_unlocked) {
    kernel_ds_scope ds;
    if (num_online_cpus() < 2) return;
    ext4_image_fixture m("journal_1k", "jw", false);
    // Blocks taken as the data is written (delayed blocks would be taken
    // by the holder's write-back, which needs a handle of its own).
    KT_ASSERT(t, m.mount(0, "nodelalloc") == 0);
    char path[80];
    long fd = sys_openat(AT_FDCWD, m.at("/held", path, sizeof(path)), O_RDWR | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    static char first[1024];
    memset(first, 'f', sizeof(first));
    KT_ASSERT(t, sys_pwrite64(static_cast<unsigned>(fd), first, sizeof(first), 0, 0, 0) == 1024);
    file* f = fget(static_cast<unsigned>(fd));
    static held_write writer, holder;
    holder = {f->f_mapping, m.info()->s_journal, nullptr, fd, 0, 0, 0};
    writer = {f->f_mapping, nullptr, &holder, fd, 0, 0, 0};
    KT_ASSERT(t, ext4_on_both_cpus(hold_or_write, &writer, &holder));
    fput(f);
    KT_EXPECT(t, holder.page_was_free);
    KT_EXPECT_EQ(t, writer.written, 1024);
    static char back[2048];
    KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), back, sizeof(back), 0, 0, 0), 2048);
    KT_EXPECT(t, memcmp(back, first, 1024) == 0 && back[1024] == 'w' && back[2047] == 'w');
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();
}

// Log checksums over blocks with zero tails of every length around the
// point where the shift takes over, at each alignment, against the plain
// byte-wise sum: a zero tail cut one byte too far or too short shows here.
KTEST_SUITE(journal_checksum_zero_tail) {
    auto* j = static_cast<jbd2_journal*>(kzalloc(sizeof(jbd2_journal), GFP_KERNEL));
    KT_ASSERT(t, j);
    j->crc32c_tfm = crypto_alloc_shash("crc32c", 0, 0);
    if (IS_ERR(j->crc32c_tfm)) kfree(j);
    KT_ASSERT(t, !IS_ERR(j->crc32c_tfm));
    static u8 buf[4096 + 4];
    const size_t used[] = {0, 1, 3, 4, 5, 20, 1023, 3072, 3583, 3584, 3585, 4095};
    unsigned wrong = 0, runs = 0;
    for (size_t len : values<size_t>(1024, 4096))
        for (size_t off = 0; off < 4; off++)
            for (size_t n : used) {
                if (n > len) continue;
                memset(buf, 0, sizeof(buf));
                for (size_t k = 0; k < n; k++) buf[off + k] = static_cast<u8>(k * 7 + 1);
                if (n) buf[off + n - 1] = 0x80;  // the last byte not zero, its low bits clear
                u32 seed = 0x12345678u + static_cast<u32>(n);
                runs++;
                wrong += jbd2_chksum(j, seed, buf + off, len) != __crc32c_le(seed, buf + off, len);
            }
    KT_EXPECT_EQ(t, wrong, 0u);
    KT_EXPECT_EQ(t, runs, 76u);  // every row ran
    crypto_free_shash(j->crc32c_tfm);
    kfree(j);
}

// A suspend freezes the commit thread with the other freezable kernel
// threads, so no commit writes to a disk that is about to power down; after
// the thaw it commits again.
KTEST_SUITE(journal_commit_thread_freezes) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4_journal", "jfreeze", false);
    KT_ASSERT(t, m.mount(0) == 0);
    jbd2_journal* j = m.info()->s_journal;
    KT_ASSERT(t, j && j->commit_thread);
    KT_ASSERT(t, freeze_processes() == 0);
    int frz = freeze_kernel_threads();
    KT_EXPECT_EQ(t, frz, 0);
    KT_EXPECT(t, frozen(j->commit_thread));
    thaw_kernel_threads();
    thaw_processes();
    char p[80];
    put_file(t, m.at("/after", p, sizeof(p)), 4096, 3, true);
    KT_EXPECT(t, !frozen(j->commit_thread));
    m.umount();
}

// Handle credits on a mounted journal: more than half a transaction is
// refused; a start inside a handle nests; a restart of a handle with a
// reservation keeps the journal's reserved count, so the stop that frees
// the reservation brings it back to where it was.
KTEST_SUITE(journal_handle_credits) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4_journal", "jcredits", false);
    KT_ASSERT(t, m.mount(0) == 0);
    jbd2_journal* j = m.info()->s_journal;
    KT_ASSERT(t, j);
    const int half = j->tx_max_blocks / 2;
    jbd2_journal_handle* h = jbd2_journal_start(j, half + 1);
    KT_EXPECT_EQ(t, PTR_ERR(h), static_cast<long>(-ENOSPC));
    h = jbd2_journal_start(j, half);
    KT_ASSERT(t, !IS_ERR(h));
    KT_EXPECT(t, jbd2_journal_start(j, 1) == h && h->nesting == 2);
    KT_EXPECT_EQ(t, jbd2_journal_stop(h), 0);
    KT_EXPECT_EQ(t, static_cast<void*>(current->journal_info), static_cast<void*>(h));
    KT_EXPECT_EQ(t, jbd2_journal_stop(h), 0);
    KT_EXPECT(t, !current->journal_info);

    const int reserved = atomic_read(&j->reserved_total);
    h = jbd2__journal_start(j, 4, 2, GFP_NOFS, 0, 0);
    KT_ASSERT(t, !IS_ERR(h));
    KT_EXPECT_EQ(t, atomic_read(&j->reserved_total), reserved + 2);
    KT_EXPECT_EQ(t, jbd2_journal_restart(h, 4), 0);
    KT_EXPECT_EQ(t, atomic_read(&j->reserved_total), reserved + 2);
    KT_EXPECT_EQ(t, jbd2_journal_stop(h), 0);
    KT_EXPECT_EQ(t, atomic_read(&j->reserved_total), reserved);
    m.umount();
}

// On a synchronous mount, blocks freed by a truncate or a punched hole
// are committed before the call returns: a crash right after cannot
// bring them back.
KTEST_SUITE(sync_mount_commits_freed_blocks) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4_journal", "syncfree", false);
    KT_ASSERT(t, m.made() && m.mount(MS_SYNCHRONOUS) == 0);
    jbd2_journal* j = m.info()->s_journal;
    KT_ASSERT(t, j);
    char p[64];
    long fd = sys_openat(AT_FDCWD, m.at("/f", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT(t, ext4_pwrite_fill(fd, 0, 64 * 4096, 0x5a));
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    tid_t before = j->done_tid;
    KT_EXPECT_EQ(t, sys_fallocate(static_cast<int>(fd), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 8 * 4096, 0,
                                  16 * 4096, 0),
                 0L);
    KT_EXPECT(t, tid_gt(j->done_tid, before));
    before = j->done_tid;
    KT_EXPECT_EQ(t, sys_ftruncate(static_cast<unsigned>(fd), 4096), 0L);
    KT_EXPECT(t, tid_gt(j->done_tid, before));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();
}
