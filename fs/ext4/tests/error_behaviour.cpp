// The error behaviour a damaged volume meets: the operation that finds the
// damage fails with EIO, the error is recorded on the disk, and then the
// volume keeps working (errors=continue) or turns read-only
// (errors=remount-ro, also as the superblock's default), with and without
// a journal. Seeded byte flips under each behaviour: every recorded error
// of a remount-ro mount leaves it read-only, a continue mount never turns
// so. errors=panic stops the box (its own boot, error_panic).
#include <ulvek/crc32.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/random.h>
#include <ulvek/string.h>

#include "../../../tests/kernel/log-count.h"
#include "ext4_fixture.h"
#include "tests/kernel/log-count.h"

namespace {

ext4_disk_super* disk_super(ext4_image_fixture& m) { return reinterpret_cast<ext4_disk_super*>(m.disk() + 1024); }

// The byte offset on the disk of a file's inode record, read through a
// read-only mount of the pristine image (left unmounted).
u64 inode_record_at(ktest* t, ext4_image_fixture& m, const char* rel) {
    char p[80];
    if (!KT_EXPECT_EQ(t, m.mount(MS_RDONLY), 0)) return 0;
    inode* i = ext4_inode_of(m.at(rel, p, sizeof(p)));
    u64 at = 0;
    ext4_iloc loc;
    if (KT_EXPECT(t, i != nullptr) && KT_EXPECT_EQ(t, __ext4_get_inode_loc(i, &loc, 0), 0)) {
        at = loc.bh->b_blocknr * i->i_sb->s_blocksize + loc.offset;
        brelse(loc.bh);
    }
    m.umount();
    return at;
}

// Whether a new file can be made at the mount (0) or the error.
long try_create(ext4_image_fixture& m, const char* rel) {
    char p[80];
    long fd = sys_openat(AT_FDCWD, m.at(rel, p, sizeof(p)), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) return fd;
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return 0;
}

bool mount_read_only(ext4_image_fixture& m) {
    ext4_volume_info* sbi = m.info();
    return sbi && (sbi->s_sb->s_flags & MS_RDONLY);
}

struct behaviour_case {
    const char* image;
    const char* opts;
    u16 sb_errors;  // the superblock's default behaviour, 0: as mke2fs left it
    bool read_only_after;
};

constexpr behaviour_case behaviour_cases[] = {
    {"ext4", "errors=continue", 0, false},
    {"ext4", "errors=remount-ro", 0, true},
    // The superblock's default: mke2fs's "continue", and "remount-ro".
    {"ext4", nullptr, 0, false},
    {"ext4", nullptr, 2, true},
    // The journal is aborted with the read-only turn, and left alone on continue.
    {"ext4_journal", "errors=remount-ro", 0, true},
    {"ext4_journal", "errors=continue", 0, false},
};

}  // namespace

KTEST_SUITE(error_behaviour_on_damage) {
    kernel_ds_scope ds;
    for (const auto& c : behaviour_cases) {
        unsigned before = t->failures;
        ext4_image_fixture m(c.image, "ebeh", false);
        KT_ASSERT(t, m.made());
        u64 at = inode_record_at(t, m, "/files/f_300000");
        if (!at || !KT_EXPECT(t, m.reload())) continue;
        // A record whose checksum no longer holds.
        m.disk()[at + __builtin_offsetof(ext4_disk_inode, i_mtime)] ^= 1;
        ext4_disk_super* es = disk_super(m);
        if (c.sb_errors) {
            es->s_errors = c.sb_errors;
            es->s_checksum = __crc32c_le(~0u, reinterpret_cast<u8*>(es), __builtin_offsetof(ext4_disk_super, s_checksum));
        }
        if (!KT_EXPECT_EQ(t, m.mount(0, c.opts), 0)) continue;
        KT_EXPECT_EQ(t, try_create(m, "/before"), 0L);
        // Committed before the error: an aborted journal drops only what came after.
        sys_sync();
        char p[80];
        user_stat64 st;
        KT_EXPECT_EQ(t, sys_lstat64(m.at("/files/f_300000", p, sizeof(p)), &st), static_cast<long>(-EIO));
        KT_EXPECT_EQ(t, mount_read_only(m), c.read_only_after);
        ext4_volume_info* sbi = m.info();
        if (sbi && sbi->s_journal) KT_EXPECT_EQ(t, is_journal_aborted(sbi->s_journal), c.read_only_after);
        KT_EXPECT_EQ(t, try_create(m, "/after"), c.read_only_after ? static_cast<long>(-EROFS) : 0L);
        // Undamaged files still read.
        u32 crc;
        KT_EXPECT_EQ(t, file_crc(m.at("/files/f_4097", p, sizeof(p)), &crc), 4097L);
        m.umount();
        // Recorded on the disk, whatever the behaviour.
        KT_EXPECT(t, es->s_error_count > 0);
        KT_EXPECT(t, es->s_state & STATE_ERROR);
        // The next mount is writable again and finds what came before the error.
        if (KT_EXPECT_EQ(t, m.mount(0), 0)) {
            KT_EXPECT_EQ(t, sys_lstat64(m.at("/before", p, sizeof(p)), &st), 0L);
            KT_EXPECT_EQ(t, sys_lstat64(m.at("/after", p, sizeof(p)), &st),
                         c.read_only_after ? static_cast<long>(-ENOENT) : 0L);
            m.umount();
        }
        if (t->failures != before) printk("  case: %s %s %u\n", c.image, c.opts ? c.opts : "-", c.sb_errors);
    }
}

namespace {

unsigned behaviour_flip_rounds = 12;

int behaviour_flip_rounds_setup(char* s) {
    behaviour_flip_rounds = static_cast<unsigned>(simple_strtoul(s, nullptr, 0));
    return 1;
}

}  // namespace

__setup("ext4_behaviour_flip_rounds=", behaviour_flip_rounds_setup);

// Byte flips in the images' metadata, then a walk and random operations on
// a writable mount under continue and remount-ro: no crash, no hang, and
// the mount is read-only exactly when remount-ro met an error.
KTEST_SUITE(byte_flips_each_behaviour) {
    kernel_ds_scope ds;
    static constexpr const char* images[] = {"ext4", "csum_1k", "ext4_journal", "ext2_1k"};
    prandom_state rnd;
    prandom_seed_state(&rnd, 30, 104, 53, 7);
    unsigned errored[2] = {};
    for (unsigned round = 0; round < behaviour_flip_rounds; round++) {
        for (int ro = 0; ro < 2; ro++) {
            ext4_image_fixture m(images[round % 4], "bflip", false);
            KT_ASSERT(t, m.made());
            prandom_state flips = rnd;
            u32 chunks = m.chunks();
            // The same flips for both behaviours.
            for (int k = 0; k < 8; k++) {
                u32 c = m.chunk_index(prandom_u32_state(&flips) % chunks);
                u32 off = prandom_u32_state(&flips) % 1024;
                m.disk()[static_cast<u64>(c) * 1024 + off] ^= static_cast<u8>(1u << (prandom_u32_state(&flips) % 8));
            }
            if (ro) rnd = flips;
            if (m.mount(0, ro ? "errors=remount-ro" : "errors=continue")) continue;
            ext4_volume_info* sbi = m.info();
            bool ro_at_mount = mount_read_only(m);
            u32 errors_at_mount = sbi->s_es->s_error_count;
            ext4_walk_all(m.dir(), 0);
            ktest scratch = {"flip-writes", 0, 0};
            ext4_random_free(ext4_random_ops(&scratch, m.dir(), round + 1, 60));
            bool error_met = sbi->s_es->s_error_count != errors_at_mount;
            errored[ro] += error_met;
            if (!ro_at_mount && !KT_EXPECT_EQ(t, mount_read_only(m), ro && error_met))
                printk("  round %u (%s), %s: error met %d\n", round, images[round % 4], ro ? "remount-ro" : "continue",
                       error_met);
            m.umount();
        }
    }
    // The flips reach structures the operations meet.
    KT_EXPECT(t, errored[0] > 0 && errored[1] > 0);
    printk(KERN_INFO "byte_flips_each_behaviour: %u rounds, errors met under continue %u, remount-ro %u\n",
           behaviour_flip_rounds, errored[0], errored[1]);
}

extern "C" long sys_fsync(unsigned int fd);

namespace {

// The tree or map block below the inode of a file just written: the
// extent tree's first leaf, or the block map's single-indirect block.
u64 first_map_block(inode* i) {
    const u32* d = EXT4_I(i)->i_data;
    // Slot 12 of a block map: the single-indirect block.
    if (!ext4_test_inode_flag(i, IFL_EXTENTS)) return d[12];
    // Words of the root: magic and entries, maximum and depth, generation;
    // then the first index: block, leaf low, leaf high.
    if (!(d[1] >> 16)) return 0;
    return d[4] | static_cast<u64>(d[5] & 0xFFFF) << 32;
}

}  // namespace

// A truncate that cannot read the file's tree or map block frees what it
// can, records the error on the volume and answers EIO: the blocks below
// that block are still allocated. Extent trees (a leaf below the inode),
// and block maps with and without a journal.
KTEST_SUITE(truncate_read_failure_answered) {
    kernel_ds_scope ds;
    for (const char* image : values<const char*>("ext4_journal", "ind_journal_1k", "ext2_1k")) {
        ext4_image_fixture m(image, "trf", false);
        KT_ASSERT(t, m.mount(0, "errors=continue") == 0);
        unsigned before = t->failures;
        char p[80];
        long fd = sys_openat(AT_FDCWD, m.at("/t", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
        KT_ASSERT(t, fd >= 0);
        const u32 bs = static_cast<u32>(m.info()->s_sb->s_blocksize);
        // Every other block: more runs than the inode holds; on a block
        // map past the direct slots.
        for (u32 k = 0; k < 40; k += 2) KT_EXPECT(t, ext4_pwrite_fill(fd, static_cast<u64>(k) * bs, bs, 'r'));
        KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        u64 blk = first_map_block(ext4_inode_of(p));
        KT_ASSERT(t, blk);
        // Nothing of the file's map stays cached.
        m.umount();
        KT_ASSERT(t, m.mount(0, "errors=continue") == 0);
        const u32 errors = m.info()->s_es->s_error_count;
        ram_disk_fail(m.ram(), 0, blk * bs >> 9, bs >> 9, 1000);
        fd = sys_openat(AT_FDCWD, p, O_RDWR, 0);
        KT_ASSERT(t, fd >= 0);
        KT_EXPECT_EQ(t, sys_ftruncate64(static_cast<unsigned>(fd), 0, 0, 0), static_cast<long>(-EIO));
        KT_EXPECT(t, m.info()->s_es->s_error_count > errors);
        ram_disk_fail(m.ram(), 0, 0, 0, 0);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        m.umount();
        if (t->failures != before) printk("  %s\n", image);
    }
}

// An inode whose table block cannot be read when it is to be written: the
// change fails with EIO, and the reservation reports the failure as an
// error of its own besides the read's.
KTEST_SUITE(inode_reservation_failure_reported) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4", "irf", false);
    u64 at = inode_record_at(t, m, "/files/f_300000");
    KT_ASSERT(t, at);
    KT_ASSERT(t, m.mount(0, "errors=continue") == 0);
    char p[80];
    inode* i = ext4_inode_of(m.at("/files/f_300000", p, sizeof(p)));
    KT_ASSERT(t, i);
    super_block* sb = i->i_sb;
    const u32 bs = static_cast<u32>(sb->s_blocksize);
    invalidate_bdev(sb->s_bdev);
    ram_disk_fail(m.ram(), 0, (at & ~static_cast<u64>(bs - 1)) >> 9, bs >> 9, 1000);
    printk(KERN_INFO "ext4 test: reservation\n");
    handle_t* h = ext4_journal_start(i, EXT4_HT_INODE, 2);
    KT_ASSERT(t, !IS_ERR(h));
    KT_EXPECT_EQ(t, ext4_mark_inode_dirty(h, i), -EIO);
    ignore_result(ext4_journal_stop(h));
    ram_disk_fail(m.ram(), 0, 0, 0, 0);
    KT_EXPECT_EQ(t, log_count("unable to read itable block", "ext4 test: reservation"), 1);
    KT_EXPECT_EQ(t, log_count("in ext4_reserve_inode_write:", "ext4 test: reservation"), 1);
    m.umount();
}

// errors=panic: the first error on a writable mount stops the box with the
// panic line (a run of its own, ktest.fs-ext4.error-panic).
KTEST_LONG_SUITE(error_panic) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4", "epanic", false);
    KT_ASSERT(t, m.made());
    u64 at = inode_record_at(t, m, "/files/f_300000");
    KT_ASSERT(t, at && m.reload());
    m.disk()[at + __builtin_offsetof(ext4_disk_inode, i_mtime)] ^= 1;
    KT_ASSERT(t, m.mount(0, "errors=panic") == 0);
    char p[80];
    user_stat64 st;
    ignore_result(sys_lstat64(m.at("/files/f_300000", p, sizeof(p)), &st));
    KT_EXPECT(t, !"the error did not stop the box");
}

// The texts an operation's error number is logged with; -EROFS says
// whether the journal gave up, whatever the mount's own state.
KTEST_SUITE(decoded_errors) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4_journal", "edec", false);
    KT_ASSERT(t, m.mount(0, "errors=continue") == 0);
    super_block* sb = m.info()->s_sb;
    struct row {
        int err;
        const char* text;
    };
    static const row rows[] = {{-ENOMEM, "Out of memory"}, {-EIO, "IO failure"}, {-EROFS, "Readonly filesystem"},
                               {-ENOSPC, "error 28"}};
    char nbuf[16];
    for (const row& r : rows) KT_EXPECT_STREQ(t, ext4_decode_error(sb, r.err, nbuf), r.text);
    KT_EXPECT_STREQ(t, ext4_decode_error(nullptr, -EROFS, nbuf), "Journal has aborted");
    KT_EXPECT(t, ext4_decode_error(sb, -ENOSPC, nullptr) == nullptr);
    // The journal aborts on its own (a commit that failed): no handler ran.
    jbd2_journal_abort(m.info()->s_journal, -EIO);
    KT_EXPECT_STREQ(t, ext4_decode_error(sb, -EROFS, nbuf), "Journal has aborted");
}

// -EROFS on a read-only volume is no error for a task outside any change,
// but one that met it inside a transaction has its error recorded.
KTEST_SUITE(read_only_operation_error) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4_journal", "erofs", false);
    KT_ASSERT(t, m.mount(0, "errors=continue") == 0);
    super_block* sb = m.info()->s_sb;
    u32 before = m.info()->s_es->s_error_count;
    handle_t* h = ext4_journal_start_sb(sb, EXT4_HT_MISC, 1);
    KT_ASSERT(t, !IS_ERR(h));
    sb->s_flags |= MS_RDONLY;  // as an abort elsewhere leaves it, with this change still open
    ext4_std_error(sb, -EROFS);
    KT_EXPECT_EQ(t, m.info()->s_es->s_error_count, before + 1);
    sb->s_flags &= ~MS_RDONLY;
    KT_EXPECT_EQ(t, ext4_journal_stop(h), 0);
    sb->s_flags |= MS_RDONLY;
    ext4_std_error(sb, -EROFS);
    KT_EXPECT_EQ(t, m.info()->s_es->s_error_count, before + 1);
    sb->s_flags &= ~MS_RDONLY;
}

// The error record and the error rate limit: an error past the burst of
// ten in five seconds is counted but not logged (one "callbacks
// suppressed" line under the errors' own name follows), a function name
// of 32 characters or more is stored cut without a terminator, and only
// the first recorded error arms the daily report.
KTEST_SUITE(error_record_and_rate_limit) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4_journal", "elimit", false);
    KT_ASSERT(t, m.mount(0, "errors=continue") == 0);
    ext4_volume_info* sbi = m.info();
    super_block* sb = sbi->s_sb;
    const ext4_disk_super* es = sbi->s_es;
    KT_ASSERT(t, es->s_error_count == 0 && !timer_pending(&sbi->s_err_report));
    static const char long_name[] = "a_reporting_function_of_38_characters_";
    static_assert(sizeof(long_name) - 1 == 38);
    sbi->s_err_ratelimit_state = RATELIMIT_STATE_INIT(5 * HZ, 10);
    const int logged = log_count("f8_mark");
    __ext4_error(sb, long_name, 7, "f8_mark");
    KT_EXPECT(t, timer_pending(&sbi->s_err_report));
    const unsigned long armed = sbi->s_err_report.expiry;
    KT_EXPECT(t, !memcmp(es->s_first_error_func, long_name, 32));
    KT_EXPECT(t, !memcmp(es->s_last_error_func, long_name, 32));
    KT_EXPECT_EQ(t, es->s_first_error_line, 7u);
    for (int n = 0; n < 10; n++) ext4_error(sb, "f8_mark");
    KT_EXPECT_EQ(t, es->s_error_count, 11u);
    KT_EXPECT_EQ(t, log_count("f8_mark") - logged, 10);
    KT_EXPECT_EQ(t, sbi->s_err_report.expiry, armed);
    KT_EXPECT(t, !memcmp(es->s_first_error_func, long_name, 32));
    KT_EXPECT_EQ(t, es->s_first_error_line, 7u);
    KT_EXPECT(t, !strncmp(reinterpret_cast<const char*>(es->s_last_error_func), __func__, 32));
    // The window over, the next report tells how many were left out.
    const int suppressed = log_count("EXT4-fs error: 1 callbacks suppressed");
    sbi->s_err_ratelimit_state.begin = jiffies - 6 * HZ;
    ext4_error(sb, "f8_mark after");
    KT_EXPECT_EQ(t, log_count("EXT4-fs error: 1 callbacks suppressed") - suppressed, 1);
    KT_EXPECT_EQ(t, es->s_error_count, 12u);
    m.umount();
}
