// UBIFS written through the file system: files created, written,
// appended, truncated, renamed (also over an existing file and across
// directories), linked and removed on a read-write mount survive an
// unmount and read back on a read-only mount and after a second
// read-write cycle, with commits in between and the index self-check on;
// the image's own files read back unchanged. Writing several times the
// volume's size through create-and-delete cycles keeps going, because
// every commit frees what the journal made obsolete.
#include <ulvek/crc32.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "ubifs_mount_fixture.h"

extern "C" long sys_fsync(unsigned int fd);
extern "C" long sys_ftruncate(unsigned int fd, unsigned long length);

namespace {

long nlink_of(const char* path) {
    user_stat64 st;
    long err = sys_lstat64(path, &st);
    return err ? err : static_cast<long>(st.st_nlink);
}

// Every file of the image's tree that the suite leaves alone.
void check_untouched(ktest* t, const ubifs_mount_fixture& m) {
    static char p[1200];
    for (const auto& e : ubifs_fixture_tree) {
        if (e.type != 'f' || !strncmp(e.path, "/many/", 6) || !strncmp(e.path, "/deep/", 6) || !strcmp(e.path, "/files/text_4097") ||
            !strcmp(e.path, "/files/random_70001") || !strcmp(e.path, "/files/big"))
            continue;
        u32 crc = 0;
        if (!KT_EXPECT_EQ(t, ubifs_file_crc(m.at(e.path, p, sizeof(p)), &crc), static_cast<long>(e.size)) ||
            !KT_EXPECT_EQ(t, crc, e.crc))
            printk("  file: %s\n", e.path);
    }
}

// The first round of changes.
void change_tree(ktest* t, ubifs_mount_fixture& m) {
    char p[160], q[160];
    KT_EXPECT_EQ(t, sys_mkdir(m.at("/new", p, sizeof(p)), 0755), 0);
    KT_EXPECT_EQ(t, sys_mkdir(m.at("/new/sub", p, sizeof(p)), 0700), 0);
    KT_EXPECT_EQ(t, write_file(m.at("/new/small", p, sizeof(p)), 1, 100), 100);
    KT_EXPECT_EQ(t, write_file(m.at("/new/big", p, sizeof(p)), 2, 300000), 300000);
    KT_EXPECT_EQ(t, write_file(m.at("/new/text", p, sizeof(p)), 3, 70001), 70001);
    // Appends across a block boundary.
    KT_EXPECT_EQ(t, write_file(m.at("/new/small", p, sizeof(p)), 1, 5000, O_WRONLY | O_APPEND, 100), 5000);
    // A commit in the middle: what follows is replayed on top of it.
    KT_EXPECT_EQ(t, ubifs_run_commit(m.info()), 0);
    // Truncation inside a compressed block, on a block boundary, and
    // growth by truncation (a hole).
    KT_EXPECT_EQ(t, sys_truncate(m.at("/new/text", p, sizeof(p)), 5000), 0);
    KT_EXPECT_EQ(t, sys_truncate(m.at("/files/random_70001", p, sizeof(p)), 8192), 0);
    KT_EXPECT_EQ(t, sys_truncate(m.at("/files/text_4097", p, sizeof(p)), 20000), 0);
    // Renames: within a directory, across directories, over a file.
    KT_EXPECT_EQ(t, sys_renameat2(AT_FDCWD, m.at("/new/big", p, sizeof(p)), AT_FDCWD,
                                  m.at("/new/sub/moved", q, sizeof(q)), 0), 0);
    KT_EXPECT_EQ(t, sys_renameat2(AT_FDCWD, m.at("/new/small", p, sizeof(p)), AT_FDCWD,
                                  m.at("/files/big", q, sizeof(q)), 0), 0);
    KT_EXPECT_EQ(t, sys_renameat2(AT_FDCWD, m.at("/many/entry_000", p, sizeof(p)), AT_FDCWD,
                                  m.at("/many/renamed", q, sizeof(q)), 0), 0);
    // Links, a symbolic link, a FIFO, removals.
    KT_EXPECT_EQ(t, sys_link(m.at("/new/text", p, sizeof(p)), m.at("/new/hard", q, sizeof(q))), 0);
    KT_EXPECT_EQ(t, sys_symlink("sub/moved", m.at("/new/sym", p, sizeof(p))), 0);
    KT_EXPECT_EQ(t, sys_mknod(m.at("/new/pipe", p, sizeof(p)), S_IFIFO | 0600, 0), 0);
    KT_EXPECT_EQ(t, sys_unlink(m.at("/many/entry_001", p, sizeof(p))), 0);
    KT_EXPECT_EQ(t, sys_rmdir(m.at("/deep/a/b/c", p, sizeof(p))), -ENOTEMPTY);
    KT_EXPECT_EQ(t, sys_unlink(m.at("/deep/a/b/c/d/leaf", p, sizeof(p))), 0);
    KT_EXPECT_EQ(t, sys_rmdir(m.at("/deep/a/b/c/d", p, sizeof(p))), 0);
    // An fsync'ed file.
    long fd = sys_openat(AT_FDCWD, m.at("/new/synced", p, sizeof(p)), O_CREAT | O_WRONLY, 0600);
    KT_EXPECT(t, fd >= 0);
    static u8 buf[3000];
    fill(buf, sizeof(buf), 5);
    KT_EXPECT_EQ(t, sys_write(fd, reinterpret_cast<char*>(buf), sizeof(buf)), static_cast<long>(sizeof(buf)));
    KT_EXPECT_EQ(t, sys_fsync(fd), 0);
    ignore_result(sys_close(fd));
}

void check_changed_tree(ktest* t, ubifs_mount_fixture& m) {
    char p[160];
    KT_EXPECT(t, check_file(t, m.at("/files/big", p, sizeof(p)), 1, 5100));
    KT_EXPECT(t, check_file(t, m.at("/new/sub/moved", p, sizeof(p)), 2, 300000));
    KT_EXPECT(t, check_file(t, m.at("/new/text", p, sizeof(p)), 3, 5000));
    KT_EXPECT(t, check_file(t, m.at("/new/hard", p, sizeof(p)), 3, 5000));
    KT_EXPECT_EQ(t, nlink_of(m.at("/new/text", p, sizeof(p))), 2);
    KT_EXPECT(t, check_file(t, m.at("/new/synced", p, sizeof(p)), 5, 3000));
    KT_EXPECT(t, absent(m.at("/new/small", p, sizeof(p))));
    KT_EXPECT(t, absent(m.at("/new/big", p, sizeof(p))));
    KT_EXPECT(t, absent(m.at("/many/entry_000", p, sizeof(p))));
    KT_EXPECT(t, absent(m.at("/many/entry_001", p, sizeof(p))));
    KT_EXPECT(t, absent(m.at("/deep/a/b/c/d", p, sizeof(p))));
    KT_EXPECT_EQ(t, nlink_of(m.at("/new", p, sizeof(p))), 3);
    KT_EXPECT_EQ(t, nlink_of(m.at("/deep/a/b/c", p, sizeof(p))), 2);
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_lstat64(m.at("/new/pipe", p, sizeof(p)), &st), 0);
    KT_EXPECT(t, S_ISFIFO(st.st_mode));
    KT_EXPECT_EQ(t, sys_lstat64(m.at("/new/sub", p, sizeof(p)), &st), 0);
    KT_EXPECT_EQ(t, st.st_mode & 07777, 0700u);
    char target[32] = {};
    KT_EXPECT_EQ(t, sys_readlink(m.at("/new/sym", p, sizeof(p)), target, sizeof(target)), 9);
    KT_EXPECT(t, !strcmp(target, "sub/moved"));
    // Truncated at a block boundary; grown with a hole that reads as zeros.
    u32 crc;
    KT_EXPECT_EQ(t, ubifs_file_crc(m.at("/files/random_70001", p, sizeof(p)), &crc), 8192);
    KT_EXPECT_EQ(t, ubifs_file_crc(m.at("/files/text_4097", p, sizeof(p)), &crc), 20000);
    long fd = sys_openat(AT_FDCWD, m.at("/files/text_4097", p, sizeof(p)), O_RDONLY, 0);
    char tail[100];
    KT_EXPECT_EQ(t, sys_pread64(fd, tail, sizeof(tail), 0, 5000, 0), 100);
    bool zeros = true;
    for (char ch : tail) zeros &= ch == 0;
    KT_EXPECT(t, zeros);
    ignore_result(sys_close(fd));
    check_untouched(t, m);
}

}  // namespace

KTEST_SUITE(write_remount) {
    kernel_ds_scope ds;
    ubifs_checks_scope checks;
    static constexpr const char* images[] = {"lzo", "zlib", "none_testhash", "biglpt"};
    for (const char* image : images) {
        ubifs_mount_fixture m(image, "wr", false);
        if (!KT_EXPECT_EQ(t, m.mount(nullptr, 0), 0)) {
            printk("  image: %s\n", image);
            continue;
        }
        change_tree(t, m);
        m.umount();
        // Read-only: everything is there without anything replayed on top.
        KT_EXPECT_EQ(t, m.mount(), 0);
        check_changed_tree(t, m);
        m.umount();
        // A second read-write cycle changes the committed tree again.
        char p[160], q[160];
        KT_EXPECT_EQ(t, m.mount(nullptr, 0), 0);
        check_changed_tree(t, m);
        KT_EXPECT_EQ(t, sys_unlink(m.at("/new/hard", p, sizeof(p))), 0);
        KT_EXPECT_EQ(t, sys_renameat2(AT_FDCWD, m.at("/new/sub/moved", p, sizeof(p)), AT_FDCWD,
                                      m.at("/moved", q, sizeof(q)), 0), 0);
        KT_EXPECT_EQ(t, sys_rmdir(m.at("/new/sub", p, sizeof(p))), 0);
        m.umount();
        KT_EXPECT_EQ(t, m.mount(), 0);
        KT_EXPECT(t, check_file(t, m.at("/moved", p, sizeof(p)), 2, 300000));
        KT_EXPECT(t, absent(m.at("/new/sub", p, sizeof(p))));
        KT_EXPECT_EQ(t, nlink_of(m.at("/new/text", p, sizeof(p))), 1);
        KT_EXPECT_EQ(t, nlink_of(m.at("/new", p, sizeof(p))), 2);
        check_untouched(t, m);
        m.umount();
    }
}

// A regular file reports the blocks of 512 bytes that its size and its
// extended attributes take in whole 4096-byte blocks; anything else none.
KTEST_SUITE(getattr_blocks) {
    kernel_ds_scope ds;
    ubifs_mount_fixture m("lzo", "gab", false);
    KT_ASSERT(t, m.mount(nullptr, 0) == 0);
    char p[160];
    static constexpr struct {
        long len;
        long blocks;
    } files[] = {{0, 0}, {1, 8}, {4096, 8}, {4097, 16}};
    for (const auto& f : files) {
        snprintf(p, sizeof(p), "%s/len%ld", m.dir(), f.len);
        KT_EXPECT_EQ(t, write_file(p, 3, f.len), f.len);
        user_stat64 st;
        if (KT_EXPECT_EQ(t, sys_stat64(p, &st), 0L) && !KT_EXPECT_EQ(t, static_cast<long>(st.st_blocks), f.blocks))
            printk("  file of %ld bytes\n", f.len);
    }
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_mkdir(m.at("/dir", p, sizeof(p)), 0755), 0L);
    KT_EXPECT_EQ(t, sys_stat64(p, &st), 0L);
    KT_EXPECT_EQ(t, static_cast<long>(st.st_blocks), 0L);
    m.umount();
}

// Create-and-delete cycles writing the volume's size several times over:
// the journal fills, commits run, and the LEBs the deleted files held are
// free again after each commit.
KTEST_SUITE(write_cycles) {
    kernel_ds_scope ds;
    ubifs_mount_fixture m("lzo", "cyc", false);
    if (!KT_EXPECT_EQ(t, m.mount(nullptr, 0), 0)) return;
    char p[160];
    constexpr long SIZE = 1 << 20;
    for (u32 round = 0; round < 12; round++) {
        long w = write_file(m.at("/cycle", p, sizeof(p)), 100 + 2 * round, SIZE);
        if (!KT_EXPECT_EQ(t, w, SIZE)) {
            printk("  round %u\n", round);
            break;
        }
        KT_EXPECT(t, check_file(t, p, 100 + 2 * round, SIZE));
        // Written to flash before it goes.
        long fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
        KT_EXPECT_EQ(t, sys_fsync(fd), 0);
        ignore_result(sys_close(fd));
        KT_EXPECT_EQ(t, sys_unlink(p), 0);
    }
    KT_EXPECT(t, m.info()->cmt_no > 2);
    KT_EXPECT_EQ(t, write_file(m.at("/last", p, sizeof(p)), 7, 200000), 200000);
    m.umount();
    KT_EXPECT_EQ(t, m.mount(), 0);
    KT_EXPECT(t, check_file(t, m.at("/last", p, sizeof(p)), 7, 200000));
    KT_EXPECT(t, absent(m.at("/cycle", p, sizeof(p))));
    ubifs_check_files(t, m);
    m.umount();
}

// Re-mounting: read-only to read-write and back. What was written while
// writable is on flash after the way back; a read-only mount refuses
// writes.
KTEST_SUITE(write_remount_modes) {
    kernel_ds_scope ds;
    ubifs_mount_fixture m("zlib", "rmt", false);
    if (!KT_EXPECT_EQ(t, m.mount(), 0)) return;
    char p[160];
    KT_EXPECT_EQ(t, write_file(m.at("/f", p, sizeof(p)), 9, 100), -EROFS);
    KT_EXPECT_EQ(t, sys_mount(nullptr, m.dir(), nullptr, MS_REMOUNT, nullptr), 0);
    KT_EXPECT_EQ(t, write_file(m.at("/f", p, sizeof(p)), 9, 9000), 9000);
    KT_EXPECT_EQ(t, sys_mount(nullptr, m.dir(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    KT_EXPECT_EQ(t, sys_unlink(m.at("/f", p, sizeof(p))), -EROFS);
    KT_EXPECT(t, !(m.info()->mst_node->flags & UBIFS_MST_DIRTY));
    KT_EXPECT_EQ(t, sys_mount(nullptr, m.dir(), nullptr, MS_REMOUNT, nullptr), 0);
    KT_EXPECT(t, check_file(t, m.at("/f", p, sizeof(p)), 9, 9000));
    KT_EXPECT_EQ(t, write_file(m.at("/g", p, sizeof(p)), 11, 5000), 5000);
    m.umount();
    KT_EXPECT_EQ(t, m.mount(), 0);
    KT_EXPECT(t, check_file(t, m.at("/f", p, sizeof(p)), 9, 9000));
    KT_EXPECT(t, check_file(t, m.at("/g", p, sizeof(p)), 11, 5000));
    ubifs_check_files(t, m);
    // A read-write re-mount that fails (here for want of free space) leaves
    // a working read-only mount, which syncs and is re-mounted later.
    ubifs_info* c = m.info();
    long long free = c->lst.total_free, dirty = c->lst.total_dirty;
    c->lst.total_free = c->lst.total_dirty = 0;
    KT_EXPECT_EQ(t, sys_mount(nullptr, m.dir(), nullptr, MS_REMOUNT, nullptr), static_cast<long>(-ENOSPC));
    c->lst.total_free = free;
    c->lst.total_dirty = dirty;
    KT_EXPECT(t, c->ro_mount && !c->remounting_rw && !c->bgt && !c->write_reserve_buf);
    KT_EXPECT_EQ(t, write_file(m.at("/h", p, sizeof(p)), 12, 100), -EROFS);
    KT_EXPECT(t, check_file(t, m.at("/g", p, sizeof(p)), 11, 5000));
    KT_EXPECT_EQ(t, sys_sync(), 0L);
    KT_EXPECT_EQ(t, sys_mount(nullptr, m.dir(), nullptr, MS_REMOUNT, nullptr), 0L);
    KT_EXPECT_EQ(t, write_file(m.at("/h", p, sizeof(p)), 12, 3000), 3000);
    m.umount();
    KT_EXPECT_EQ(t, m.mount(), 0);
    KT_EXPECT(t, check_file(t, m.at("/h", p, sizeof(p)), 12, 3000));
    m.umount();
}

namespace {

bool inode_in_index(ubifs_info* c, u32 inum) {
    ubifs_key key;
    ino_key_init(&key, inum);
    auto* ino = static_cast<ubifs_ino_node*>(kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_KERNEL));
    int err = ubifs_tnc_locate(c, &key, ino, nullptr, nullptr);
    kfree(ino);
    return err == 0;
}

}  // namespace

// An open file whose last name went is an orphan: it reads back while
// open, and the commit lists it in the orphan area. A stop right after
// that commit leaves the inode in the index, and the next mount deletes
// it; a close on a running system deletes it at once.
KTEST_SUITE(write_orphans) {
    kernel_ds_scope ds;
    ubifs_checks_scope checks;
    ubifs_mount_fixture m("lzo", "orph", false);
    if (!KT_EXPECT_EQ(t, m.mount(nullptr, 0), 0)) return;
    char p[160];
    KT_EXPECT_EQ(t, write_file(m.at("/open", p, sizeof(p)), 13, 40000), 40000);
    long fd = sys_openat(AT_FDCWD, p, O_RDWR, 0);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_fsync(fd), 0);
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_fstat64(fd, &st), 0);
    u32 inum = static_cast<u32>(st.st_ino);
    KT_EXPECT_EQ(t, sys_unlink(p), 0);
    ubifs_info* c = m.info();
    KT_EXPECT_EQ(t, ubifs_run_commit(c), 0);
    KT_EXPECT(t, !c->no_orphs && c->tot_orphans == 1);
    static char buf[100];
    KT_EXPECT_EQ(t, sys_pread64(fd, buf, sizeof(buf), 0, 30000, 0), 100);
    KT_EXPECT(t, inode_in_index(c, inum));

    // A power cut now: the next mount finds the orphan and deletes it.
    ubifs_mount_fixture cut("lzo", "orphcut", false, 0, 0, -1);
    KT_EXPECT(t, copy_volume(m, cut));
    KT_EXPECT_EQ(t, cut.mount(), 0);
    KT_EXPECT(t, cut.info() && !inode_in_index(cut.info(), inum));
    ubifs_check_files(t, cut);
    cut.umount();
    KT_EXPECT_EQ(t, cut.mount(nullptr, 0), 0);
    KT_EXPECT(t, cut.info() && cut.info()->tot_orphans == 0);
    cut.umount();

    // The stop tore a later write to the orphan area: the LEB is
    // recovered and the orphan still deleted.
    {
        ubifs_mount_fixture torn("lzo", "orphtorn", false, 0, 0, -1);
        KT_EXPECT(t, copy_volume(m, torn));
        KT_ASSERT(t, c->ohead_offs + 16 <= c->leb_size);
        memset(torn.volume()->leb(c->ohead_lnum) + c->ohead_offs, 0, 16);
        KT_EXPECT_EQ(t, torn.mount(nullptr, 0), 0);
        KT_EXPECT(t, torn.info() && !inode_in_index(torn.info(), inum));
        torn.umount();
    }

    // Closed on the running system: deleted at once, and gone after a
    // clean remount.
    ignore_result(sys_close(fd));
    KT_EXPECT(t, !inode_in_index(c, inum) && c->tot_orphans == 0);
    m.umount();
    KT_EXPECT_EQ(t, m.mount(), 0);
    KT_EXPECT(t, !inode_in_index(m.info(), inum));
    m.umount();
}

namespace {

struct gc_file {
    u32 seed;
    bool alive;
};

}  // namespace

// Garbage collection: files written until the volume is full, every other
// one deleted (so the LEBs are left partly dirty, which no commit frees),
// and the volume filled again, round after round. Every file left reads
// back after each round, after a read-only mount and after a second
// read-write mount; the rounds write more than one and a half times the
// volume's size.
KTEST_SUITE(write_gc_refill) {
    kernel_ds_scope ds;
    ubifs_checks_scope checks(ubifs_checks::index_and_lprops);
    ubifs_mount_fixture m("lzo", "gc", false);
    if (!KT_EXPECT_EQ(t, m.mount(nullptr, 0), 0)) return;
    constexpr long SIZE = 60000;
    constexpr int ROUNDS = 5;
    static gc_file files[400];
    int nfiles = 0;
    long written = 0;
    char p[160];
    for (int round = 0; round < ROUNDS; round++) {
        int made = 0;
        while (nfiles < static_cast<int>(ARRAY_SIZE(files))) {
            u32 seed = 1000 + 2 * nfiles;  // random contents: LZO cannot shrink them
            snprintf(p, sizeof(p), "%s/f%03d", m.dir(), nfiles);
            long w = write_file(p, seed, SIZE);
            if (w != SIZE) {
                // Full: a short or empty file, or none if the create found
                // no room (asked before the unlink, which makes it absent
                // either way); it goes, on a full volume too.
                KT_EXPECT(t, w == -ENOSPC || (w >= 0 && w < SIZE));
                const bool created = !absent(p);
                KT_EXPECT_EQ(t, sys_unlink(p), created ? 0 : -ENOENT);
                break;
            }
            files[nfiles++] = {seed, true};
            written += SIZE;
            made++;
        }
        // The first round fills what was free; later rounds live on what the
        // collector reclaims from half-dirty LEBs.
        if (!KT_EXPECT(t, made > 4)) printk("  round %d made %d files\n", round, made);
        int kept = 0;
        for (int i = 0; i < nfiles; i++) {
            if (!files[i].alive) continue;
            snprintf(p, sizeof(p), "%s/f%03d", m.dir(), i);
            if (kept++ & 1) {
                KT_EXPECT_EQ(t, sys_unlink(p), 0);
                files[i].alive = false;
            }
        }
        for (int i = 0; i < nfiles; i++) {
            snprintf(p, sizeof(p), "%s/f%03d", m.dir(), i);
            if (files[i].alive) KT_EXPECT(t, check_file(t, p, files[i].seed, SIZE));
            else KT_EXPECT(t, absent(p));
        }
    }
    ubifs_info* c = m.info();
    KT_EXPECT(t, c->gc_seq > 0);
    KT_EXPECT(t, written > 3 * static_cast<long>(c->main_bytes) / 2);
    m.umount();
    for (int pass = 0; pass < 2; pass++) {
        KT_EXPECT_EQ(t, m.mount(nullptr, pass ? 0 : MS_RDONLY), 0);
        for (int i = 0; i < nfiles; i++) {
            snprintf(p, sizeof(p), "%s/f%03d", m.dir(), i);
            if (files[i].alive) KT_EXPECT(t, check_file(t, p, files[i].seed, SIZE));
            else KT_EXPECT(t, absent(p));
        }
        ubifs_check_files(t, m);
        m.umount();
    }
}

namespace {

// A main-area index LEB that is neither taken nor the index head, or -1.
int find_index_leb(ubifs_info* c) {
    int found = -1;
    mutex_lock(&c->lp_mutex);
    for (int lnum = c->main_first; lnum < c->leb_cnt && found < 0; lnum++) {
        const leb_props* lp = ubifs_lpt_lookup(c, lnum);
        if (IS_ERR(lp)) break;
        if ((lp->flags & LEB_INDEX) && !(lp->flags & LEB_TAKEN) && lnum != c->ihead_lnum) found = lnum;
    }
    mutex_unlock(&c->lp_mutex);
    return found;
}

// Every empty LEB taken, as journal heads would take them, so that a
// commit finds none for the index; release() gives them back.
struct empty_lebs_taken {
    int lnums[64];
    int cnt = 0;
    void take(ktest* t, ubifs_info* c) {
        while (cnt < static_cast<int>(ARRAY_SIZE(lnums))) {
            int l = ubifs_find_free_leb_for_idx(c);
            if (l < 0) break;
            KT_EXPECT_EQ(t, ubifs_change_one_lp(c, l, PROPS_UNCHANGED, PROPS_UNCHANGED, 0, LEB_INDEX, 0), 0);
            lnums[cnt++] = l;
        }
    }
    void release(ktest* t, ubifs_info* c) {
        for (int i = 0; i < cnt; i++)
            KT_EXPECT_EQ(t, ubifs_change_one_lp(c, lnums[i], PROPS_UNCHANGED, PROPS_UNCHANGED, 0, LEB_TAKEN, 0), 0);
        cnt = 0;
    }
};

int leb_flags(ubifs_info* c, int lnum, int* free) {
    mutex_lock(&c->lp_mutex);
    const leb_props* lp = ubifs_lpt_lookup(c, lnum);
    int flags = IS_ERR(lp) ? -1 : lp->flags;
    if (!IS_ERR(lp)) *free = lp->free;
    mutex_unlock(&c->lp_mutex);
    return flags;
}

}  // namespace

// An index LEB is collected by marking its live index nodes dirty: it is
// free at once but stays taken and mapped (the committed index still lies
// in it) until the next commit has written the index elsewhere, which
// unmaps it. The LEB-properties check agrees with the records, and finds
// one that is wrong. With every empty LEB taken, a commit lays the index
// out in the gaps of index LEBs, and with the index head's LEB full too it
// can only do so. The files read back after a remount.
KTEST_SUITE(write_gc_index_leb) {
    kernel_ds_scope ds;
    ubifs_checks_scope checks(ubifs_checks::index_and_lprops);
    ubifs_mount_fixture m("lzo", "gcidx", false);
    if (!KT_EXPECT_EQ(t, m.mount(nullptr, 0), 0)) return;
    ubifs_info* c = m.info();
    char p[160];
    // Each commit rewrites most of the index: after three the index head
    // has moved on from an index LEB.
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 500; i++) {
            snprintf(p, sizeof(p), "%s/s%03d", m.dir(), i);
            KT_EXPECT_EQ(t, write_file(p, 3 + round + i, 700), 700);
        }
        KT_EXPECT_EQ(t, ubifs_run_commit(c), 0);
    }
    int lnum = find_index_leb(c);
    KT_ASSERT(t, lnum >= 0);
    int idx_gc_cnt = c->idx_gc_cnt;
    down_read(&c->commit_sem);
    KT_EXPECT_EQ(t, ubifs_change_one_lp(c, lnum, PROPS_UNCHANGED, PROPS_UNCHANGED, LEB_TAKEN, 0, 0), 0);
    leb_props lp = {};
    mutex_lock(&c->lp_mutex);
    lp = *ubifs_lpt_lookup(c, lnum);
    mutex_unlock(&c->lp_mutex);
    ubifs_wbuf* wbuf = &c->jheads[GCHD].wbuf;
    mutex_lock(&wbuf->io_mutex);
    KT_EXPECT_EQ(t, ubifs_garbage_collect_leb(c, &lp), 1);
    mutex_unlock(&wbuf->io_mutex);
    up_read(&c->commit_sem);
    int free = 0;
    KT_EXPECT_EQ(t, leb_flags(c, lnum, &free), static_cast<int>(LEB_TAKEN));
    KT_EXPECT_EQ(t, free, c->leb_size);
    KT_EXPECT_EQ(t, c->idx_gc_cnt, idx_gc_cnt + 1);
    KT_EXPECT_EQ(t, ubifs_is_mapped(c, lnum), 1);
    KT_EXPECT_EQ(t, ubifs_run_commit(c), 0);
    KT_EXPECT_EQ(t, leb_flags(c, lnum, &free) & static_cast<int>(LEB_TAKEN | LEB_INDEX), 0);
    KT_EXPECT_EQ(t, ubifs_is_mapped(c, lnum), 0);
    KT_EXPECT_EQ(t, c->idx_gc_cnt, idx_gc_cnt);
    // The LEB-properties check sees every LEB's space as its nodes show it:
    // eight bytes of dirt too many in one record are found.
    KT_EXPECT_EQ(t, dbg_check_lprops(c), 0);
    int head = c->jheads[DATAHD].wbuf.lnum;
    int dirty = 0;
    mutex_lock(&c->lp_mutex);
    dirty = ubifs_lpt_lookup(c, head)->dirty;
    mutex_unlock(&c->lp_mutex);
    KT_EXPECT_EQ(t, ubifs_change_one_lp(c, head, PROPS_UNCHANGED, dirty + 8, 0, 0, 0), 0);
    KT_EXPECT_EQ(t, dbg_check_lprops(c), -EINVAL);
    KT_EXPECT_EQ(t, ubifs_change_one_lp(c, head, PROPS_UNCHANGED, dirty, 0, 0, 0), 0);
    KT_EXPECT_EQ(t, dbg_check_lprops(c), 0);

    // With no empty LEB left for it, a commit lays the index out behind its
    // head or, once that is full, in the gaps of index LEBs with obsolete
    // space. Each round writes to the journal with the empty LEBs free,
    // then takes them all (as journal heads would) and commits. (Whether a
    // round's commit needs the gaps depends on where background commits
    // left the head; with the index check on, one commit in eight that
    // takes an empty LEB uses the gaps too.)
    u32 seed = 9;
    for (int round = 0; round < 4; round++) {
        seed = 9 + round;
        for (int i = 0; i < 500; i++) {
            snprintf(p, sizeof(p), "%s/s%03d", m.dir(), i);
            KT_EXPECT_EQ(t, write_file(p, seed + i, 700), 700);
            long fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
            KT_EXPECT_EQ(t, sys_fsync(fd), 0);
            ignore_result(sys_close(fd));
        }
        empty_lebs_taken grabbed;
        grabbed.take(t, c);
        KT_EXPECT_EQ(t, ubifs_run_commit(c), 0);
        grabbed.release(t, c);
    }
    KT_EXPECT_EQ(t, dbg_check_lprops(c), 0);

    // A commit that finds no room behind the index head (its LEB taken as
    // full) and no empty LEB at all has only the gaps of index LEBs with
    // obsolete space: one of them is rewritten with new index nodes between
    // the ones still in use.
    {
        for (int i = 0; i < 50; i++) {
            snprintf(p, sizeof(p), "%s/s%03d", m.dir(), i);
            KT_EXPECT_EQ(t, write_file(p, seed + i, 700), 700);
        }
        KT_EXPECT_EQ(t, sys_sync(), 0L);
        for (int i = 0; i < 50; i++) {
            snprintf(p, sizeof(p), "%s/s%03d", m.dir(), i);
            KT_EXPECT_EQ(t, write_file(p, seed + i, 700), 700);
        }
        empty_lebs_taken grabbed;
        grabbed.take(t, c);
        // The index LEBs with obsolete space, and what each holds now.
        static int gappy[64];
        static u32 before[64];
        int ngap = 0;
        u8* buf = static_cast<u8*>(vmalloc(c->leb_size));
        KT_ASSERT(t, buf);
        mutex_lock(&c->lp_mutex);
        for (int l = c->main_first; l < c->leb_cnt && ngap < static_cast<int>(ARRAY_SIZE(gappy)); l++) {
            const leb_props* lp = ubifs_lpt_lookup(c, l);
            if (!IS_ERR(lp) && (lp->flags & LEB_INDEX) && !(lp->flags & LEB_TAKEN) && lp->dirty > 0 &&
                l != c->ihead_lnum)
                gappy[ngap++] = l;
        }
        mutex_unlock(&c->lp_mutex);
        KT_EXPECT(t, ngap > 0);
        for (int k = 0; k < ngap; k++) {
            KT_EXPECT_EQ(t, ubifs_leb_read(c, gappy[k], buf, 0, c->leb_size, 0), 0);
            before[k] = crc32_le(0xFFFFFFFF, buf, c->leb_size);
        }
        down_write(&c->commit_sem);
        const int ihead_lnum = c->ihead_lnum, ihead_offs = c->ihead_offs;
        c->ihead_offs = c->leb_size;
        up_write(&c->commit_sem);
        KT_EXPECT_EQ(t, ubifs_run_commit(c), 0);
        // The head did not move: it gets its room back, on flash too (the
        // next mount checks it against the LEB's free space).
        down_write(&c->commit_sem);
        if (c->ihead_lnum == ihead_lnum && c->ihead_offs == c->leb_size) {
            c->ihead_offs = ihead_offs;
            c->mst_node->ihead_offs = static_cast<u32>(ihead_offs);
            mutex_lock(&c->log_mutex);
            KT_EXPECT_EQ(t, ubifs_write_master(c), 0);
            mutex_unlock(&c->log_mutex);
        }
        up_write(&c->commit_sem);
        int rewritten = 0;
        for (int k = 0; k < ngap; k++) {
            KT_EXPECT_EQ(t, ubifs_leb_read(c, gappy[k], buf, 0, c->leb_size, 0), 0);
            rewritten += crc32_le(0xFFFFFFFF, buf, c->leb_size) != before[k];
        }
        KT_EXPECT(t, rewritten > 0);
        vfree(buf);
        grabbed.release(t, c);
        KT_EXPECT_EQ(t, dbg_check_lprops(c), 0);
    }
    m.umount();
    KT_EXPECT_EQ(t, m.mount(), 0);
    for (int i = 0; i < 500; i++) {
        snprintf(p, sizeof(p), "%s/s%03d", m.dir(), i);
        KT_EXPECT(t, check_file(t, p, seed + i, 700));
    }
    ubifs_check_files(t, m);
    m.umount();
}

namespace {

// A node of an unmounted volume changed in place on flash, its CRC made
// good again: what a damaged image with intact checksums holds.
struct node_place {
    int lnum = -1, offs = 0, len = 0;
    int leb_size = 0, min_io = 0;
};

bool patch_node(ktest* t, ubifs_mount_fixture& m, const node_place& at, void (*change)(u8* node)) {
    ubi_volume_handle* h = ubi_open_volume(m.ubi_num(), m.vol_id(), UBI_MODE_READWRITE);
    if (!KT_EXPECT(t, !IS_ERR(h))) return false;
    auto* leb = static_cast<u8*>(vmalloc(at.leb_size));
    bool patched = false;
    if (KT_EXPECT(t, leb && at.lnum >= 0) &&
        KT_EXPECT_EQ(t, ubi_leb_read(h, at.lnum, reinterpret_cast<char*>(leb), 0, at.leb_size, 0), 0)) {
        u8* node = leb + at.offs;
        change(node);
        reinterpret_cast<ubifs_node_header*>(node)->crc = crc32_le(0xFFFFFFFF, node + 8, at.len - 8);
        // Only the written part goes back: the rest stays erased.
        int used = at.leb_size;
        while (used > 0 && leb[used - 1] == 0xFF) used--;
        used = (used + at.min_io - 1) / at.min_io * at.min_io;
        patched = KT_EXPECT_EQ(t, ubi_leb_change(h, at.lnum, leb, used), 0);
    }
    vfree(leb);
    ubi_close_volume(h);
    return patched;
}

// Where the node of a key lies, and the node itself into buf.
node_place locate(ktest* t, ubifs_info* c, const ubifs_key* key, void* buf) {
    node_place at;
    at.leb_size = c->leb_size;
    at.min_io = c->min_io_size;
    if (KT_EXPECT_EQ(t, ubifs_tnc_locate(c, key, buf, &at.lnum, &at.offs), 0))
        at.len = static_cast<int>(static_cast<ubifs_node_header*>(buf)->len);
    return at;
}

}  // namespace

// A data node whose bytes decompress to fewer than its size field says (a
// damaged image whose CRC is good) is refused by a truncation inside its
// block, as reading refuses it: the cut block is never rebuilt from bytes
// the node does not hold.
KTEST_SUITE(truncate_short_node) {
    kernel_ds_scope ds;
    ubifs_mount_fixture m("lzo", "tsn", false);
    KT_ASSERT(t, m.mount(nullptr, 0) == 0);
    char p[160];
    m.at("/files/text_10000", p, sizeof(p));
    // The file grows past its last node, which keeps its 1808 bytes.
    KT_ASSERT(t, sys_truncate(p, 12000) == 0);
    user_stat64 st;
    KT_ASSERT(t, sys_stat64(p, &st) == 0);
    ubifs_key key;
    data_key_init(&key, static_cast<u32>(st.st_ino), 2);
    auto* dn = static_cast<ubifs_data_node*>(kmalloc(UBIFS_MAX_DATA_NODE_SZ, GFP_KERNEL));
    KT_ASSERT(t, dn);
    node_place at = locate(t, m.info(), &key, dn);
    KT_EXPECT(t, dn->size == 10000 - 8192 && dn->compr_type == UBIFS_COMPR_LZO);
    kfree(dn);
    m.umount();
    KT_ASSERT(t, patch_node(t, m, at, [](u8* n) { reinterpret_cast<ubifs_data_node*>(n)->size = 4000; }));

    KT_ASSERT(t, m.mount(nullptr, 0) == 0);
    KT_EXPECT_EQ(t, sys_truncate(p, 11000), static_cast<long>(-EINVAL));
    // Refused before anything reached the journal: still writable.
    KT_EXPECT(t, !m.info()->ro_error);
    m.umount();
}

// An inode node whose inline data length reaches past the node's end (a
// damaged image whose CRC is good) is refused when the inode is read:
// the bytes after the node are not the link's target.
KTEST_SUITE(inode_data_past_node) {
    kernel_ds_scope ds;
    ubifs_mount_fixture m("lzo", "idp", false);
    KT_ASSERT(t, m.mount() == 0);
    char p[160], target[200];
    m.at("/link", p, sizeof(p));
    KT_ASSERT(t, sys_readlink(p, target, sizeof(target)) == 14);
    user_stat64 st;
    KT_ASSERT(t, sys_lstat64(p, &st) == 0);
    ubifs_key key;
    ino_key_init(&key, static_cast<u32>(st.st_ino));
    auto* ino = static_cast<ubifs_ino_node*>(kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_KERNEL));
    KT_ASSERT(t, ino);
    node_place at = locate(t, m.info(), &key, ino);
    KT_EXPECT(t, ino->data_len == 14 && at.len == UBIFS_INO_NODE_SZ + 14);
    kfree(ino);
    m.umount();
    KT_ASSERT(t, patch_node(t, m, at, [](u8* n) { reinterpret_cast<ubifs_ino_node*>(n)->data_len = 100; }));

    KT_ASSERT(t, m.mount() == 0);
    long r = sys_readlink(p, target, sizeof(target));
    if (!KT_EXPECT_EQ(t, r, static_cast<long>(-EINVAL))) printk("  readlink gave %ld bytes\n", r);
    m.umount();
}
