// ext4 extended attributes on mke2fs images: where values land (the
// inode's area or the shared block), sharing and copy on write, freeing,
// the set flags and list sizes, hostile names and sizes from an
// unprivileged user, damaged attribute blocks, and both CPUs changing the
// attributes of inodes that share one block.
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/namei.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>
#include <ulvek/xattr.h>

#include "../xattr.h"
#include "ext4_fixture.h"

extern "C" {
long sys_setxattr(const char* path, const char* name, const void* value, size_t size, int flags);
long sys_lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags);
long sys_getxattr(const char* path, const char* name, void* value, size_t size);
long sys_listxattr(const char* path, char* list, size_t size);
long sys_removexattr(const char* path, const char* name);
long sys_statfs64(const char* path, size_t sz, user_statfs64* buf);
}

namespace {

// The attribute block of the file at path (0 for none), read from its inode.
u64 acl_block(const char* p) {
    path pt;
    if (kern_path(p, 0, &pt)) return ~0ULL;
    u64 b = EXT4_I(pt.dentry->d_inode)->i_file_acl;
    path_put(&pt);
    return b;
}

// Block b of the image's disk (its bytes: through the cache only after a
// sync, and mounted or not).
attr_block_header* block_at(ext4_image_fixture& m, u64 b) {
    auto* es = reinterpret_cast<ext4_disk_super*>(m.disk() + 1024);
    return reinterpret_cast<attr_block_header*>(m.disk() + b * (1024ULL << es->s_log_block_size));
}

u64 free_blocks(const char* dir) {
    user_statfs64 st;
    return sys_statfs64(dir, sizeof(st), &st) ? 0 : st.f_bfree;
}

// A value of n bytes, each from seed and its offset.
const char* pattern(char* buf, size_t n, u8 seed) {
    for (size_t k = 0; k < n; k++) buf[k] = static_cast<char>(seed + k * 7);
    return buf;
}

bool value_is(const char* p, const char* name, const char* want, size_t n) {
    static char got[4096];
    return sys_getxattr(p, name, got, sizeof(got)) == static_cast<long>(n) && !memcmp(got, want, n);
}

// A pristine copy of the image mounted writable, with a one-byte file /a
// whose path goes to a.
bool fresh_volume_with_file(ext4_image_fixture& m, char* a, size_t n) {
    if (!m.reload() || m.mount(0)) return false;
    m.at("/a", a, n);
    return write_file(a, "x") == 1;
}

}  // namespace

// Small values go into the inode, large ones into a block; an identical
// set on another inode shares that block; a change to one copies it; the
// last one out frees it.
KTEST_SUITE(xattr_storage_and_sharing) {
    kernel_ds_scope ds;
    // 256-byte inodes with an area of their own; 128-byte ones without.
    for (const char* name : values<const char*>("ext4_journal", "small_inodes_2k")) {
        ext4_image_fixture m(name, "xa", false);
        KT_ASSERT(t, m.mount(0) == 0);
        bool has_area = m.info()->s_inode_size > 128;
        char a[80], b[80], c[80];
        m.at("/a", a, sizeof(a));
        m.at("/b", b, sizeof(b));
        m.at("/c", c, sizeof(c));
        for (const char* p : values<const char*>(a, b, c)) KT_ASSERT(t, write_file(p, "x") == 1);
        u64 before = free_blocks(m.dir());

        static char big[1000], other[1000];
        pattern(big, sizeof(big), 1);
        pattern(other, sizeof(other), 2);
        KT_EXPECT_EQ(t, sys_setxattr(a, "user.big", big, sizeof(big), 0), 0L);
        KT_EXPECT_EQ(t, sys_setxattr(b, "user.big", big, sizeof(big), 0), 0L);
        u64 blk = acl_block(a);
        KT_EXPECT(t, blk != 0 && blk != ~0ULL);
        KT_EXPECT_EQ(t, acl_block(b), blk);
        sys_sync();
        KT_EXPECT_EQ(t, block_at(m, blk)->h_refcount, 2u);
        KT_EXPECT_EQ(t, free_blocks(m.dir()), before - 1);

        // Copy on write: b gets its own block, a keeps the old one alone,
        // and a third inode with a's set joins a.
        KT_EXPECT_EQ(t, sys_setxattr(b, "user.big", other, sizeof(other), XATTR_REPLACE), 0L);
        u64 blk_b = acl_block(b);
        KT_EXPECT(t, blk_b != 0 && blk_b != blk);
        KT_EXPECT(t, value_is(a, "user.big", big, sizeof(big)));
        KT_EXPECT(t, value_is(b, "user.big", other, sizeof(other)));
        KT_EXPECT_EQ(t, sys_setxattr(c, "user.big", big, sizeof(big), 0), 0L);
        KT_EXPECT_EQ(t, acl_block(c), blk);
        sys_sync();
        KT_EXPECT_EQ(t, block_at(m, blk)->h_refcount, 2u);
        KT_EXPECT_EQ(t, block_at(m, blk_b)->h_refcount, 1u);
        KT_EXPECT_EQ(t, free_blocks(m.dir()), before - 2);

        // A small value stays in the inode when it has room; else a's
        // share is copied.
        KT_EXPECT_EQ(t, sys_setxattr(a, "user.small", "tiny", 4, 0), 0L);
        KT_EXPECT(t, value_is(a, "user.small", "tiny", 4));
        KT_EXPECT_EQ(t, acl_block(a) == blk, has_area);

        // The flags and removal.
        KT_EXPECT_EQ(t, sys_setxattr(a, "user.big", "y", 1, XATTR_CREATE), -EEXIST);
        KT_EXPECT_EQ(t, sys_setxattr(a, "user.none", "y", 1, XATTR_REPLACE), -ENODATA);
        KT_EXPECT_EQ(t, sys_removexattr(a, "user.none"), -ENODATA);
        // A zero-length value is a value.
        KT_EXPECT_EQ(t, sys_setxattr(a, "user.empty", "", 0, 0), 0L);
        KT_EXPECT_EQ(t, sys_getxattr(a, "user.empty", nullptr, 0), 0L);
        KT_EXPECT_EQ(t, sys_getxattr(a, "user.big", big, 10), -ERANGE);

        // Listing: exact size, one byte short, size only.
        static char list[256];
        long need = sys_listxattr(a, nullptr, 0);
        KT_EXPECT_EQ(t, need, static_cast<long>(sizeof("user.small") + sizeof("user.big") + sizeof("user.empty")));
        KT_EXPECT_EQ(t, sys_listxattr(a, list, need - 1), -ERANGE);
        KT_EXPECT_EQ(t, sys_listxattr(a, list, sizeof(list)), need);

        // Values stay with their entries across a remount.
        m.umount();
        KT_ASSERT(t, m.mount(0) == 0);
        KT_EXPECT(t, value_is(a, "user.big", big, sizeof(big)));
        KT_EXPECT(t, value_is(a, "user.small", "tiny", 4));
        KT_EXPECT(t, value_is(b, "user.big", other, sizeof(other)));
        KT_EXPECT(t, value_is(c, "user.big", big, sizeof(big)));

        // Removing the last block attribute of a private block frees it;
        // deleting the sharers frees theirs with the last of them.
        KT_EXPECT_EQ(t, sys_removexattr(b, "user.big"), 0L);
        KT_EXPECT_EQ(t, acl_block(b), 0ULL);
        KT_EXPECT_EQ(t, sys_getxattr(b, "user.big", nullptr, 0), -ENODATA);
        KT_EXPECT_EQ(t, sys_unlink(c), 0L);
        KT_EXPECT_EQ(t, sys_unlink(b), 0L);
        KT_EXPECT_EQ(t, sys_unlink(a), 0L);
        KT_EXPECT_EQ(t, free_blocks(m.dir()), before + 3);  // the data blocks too
        m.umount();
    }
}

// Sizes at the edges of a block's room, and the block's order.
KTEST_SUITE(xattr_limits_and_order) {
    kernel_ds_scope ds;
    ext4_image_fixture m("csum_1k", "xl", false);
    KT_ASSERT(t, m.mount(0) == 0);
    char a[80];
    m.at("/a", a, sizeof(a));
    KT_ASSERT(t, write_file(a, "x") == 1);
    // A 1 KiB block holds 1024 - 32 (header) - 20 (entry "v") - 4 (end);
    // the new inode's own area holds under 100 bytes.
    static char v[1100];
    pattern(v, sizeof(v), 3);
    KT_EXPECT_EQ(t, sys_setxattr(a, "user.v", v, 969, 0), -ENOSPC);
    KT_EXPECT_EQ(t, sys_setxattr(a, "user.v", v, 968, 0), 0L);
    KT_EXPECT(t, value_is(a, "user.v", v, 968));
    KT_EXPECT_EQ(t, sys_setxattr(a, "user.w", v, 100, 0), -ENOSPC);
    KT_EXPECT_EQ(t, sys_setxattr(a, "user.v", v, 1025, 0), -ENOSPC);
    KT_EXPECT_EQ(t, sys_setxattr(a, "user.v", v, 70000, 0), -E2BIG);
    KT_EXPECT(t, value_is(a, "user.v", v, 968));
    KT_EXPECT_EQ(t, sys_removexattr(a, "user.v"), 0L);
    KT_EXPECT_EQ(t, acl_block(a), 0ULL);

    // Block entries sort by index, then name length, then bytes; a value
    // of 97 bytes takes the 100 of the one before it, its padding zero.
    for (const char* n : values<const char*>("user.bb", "user.zz", "trusted.a", "user.c", "user.aa"))
        KT_EXPECT_EQ(t, sys_setxattr(a, n, v, 100, 0), 0L);
    static char w[100];
    pattern(w, sizeof(w), 9);
    KT_EXPECT_EQ(t, sys_setxattr(a, "user.c", w, 97, 0), 0L);
    u64 blk = acl_block(a);
    KT_ASSERT(t, blk != 0 && blk != ~0ULL);
    m.umount();
    const char* const order[] = {"c", "aa", "bb", "zz", "a"};
    const u8 index[] = {1, 1, 1, 1, 4};
    u8* start = reinterpret_cast<u8*>(block_at(m, blk));
    u8* p = start + 32;
    for (unsigned k = 0; k < 5; k++) {
        auto* e = reinterpret_cast<attr_entry*>(p);
        KT_EXPECT_EQ(t, e->e_name_index, index[k]);
        KT_EXPECT(t, e->e_name_len == strlen(order[k]) && !memcmp(e->e_name, order[k], e->e_name_len));
        if (k == 0) {
            KT_EXPECT_EQ(t, e->e_value_size, 97u);
            KT_EXPECT(t, !memcmp(start + e->e_value_offs, w, 97) && !memcmp(start + e->e_value_offs + 97, "\0\0\0", 3));
        }
        p += ext4_xattr_entry_size(e->e_name_len);
    }
    KT_EXPECT_EQ(t, *reinterpret_cast<u32*>(p), 0u);
}

// Damaged attribute blocks give EIO and are never walked past their end:
// a checksum that fails, an entry whose step leaves the block, a value
// outside it, a wrong magic; deleting such a file leaves its block alone.
KTEST_SUITE(xattr_damaged_blocks) {
    kernel_ds_scope ds;
    ext4_image_fixture m("journal_2k", "xd", false);  // no metadata checksums
    const unsigned bs = 2048;
    struct fault {
        const char* what;
        void (*apply)(u8* blk);
    };
    const fault faults[] = {
        {"magic", [](u8* blk) { blk[0] ^= 1; }},
        {"blocks", [](u8* blk) { blk[8] = 2; }},
        {"value past the end", [](u8* blk) { reinterpret_cast<attr_entry*>(blk + 32)->e_value_offs = bs - 4; }},
        {"value size", [](u8* blk) { reinterpret_cast<attr_entry*>(blk + 32)->e_value_size = 0xFFFFFFFFu; }},
        {"value over the table", [](u8* blk) { reinterpret_cast<attr_entry*>(blk + 32)->e_value_offs = 32; }},
        {"no end word", [](u8* blk) { memset(blk + 32, 0x11, bs - 32); }},
    };
    static char v[600];
    pattern(v, sizeof(v), 4);
    for (const fault& f : faults) {
        char a[80];
        KT_ASSERT(t, fresh_volume_with_file(m, a, sizeof(a)));
        KT_EXPECT_EQ(t, sys_setxattr(a, "user.first", v, sizeof(v), 0), 0L);
        KT_EXPECT_EQ(t, sys_setxattr(a, "user.second", v, 100, 0), 0L);
        u64 blk = acl_block(a);
        m.umount();
        f.apply(reinterpret_cast<u8*>(block_at(m, blk)));
        KT_ASSERT(t, m.mount(0) == 0);
        unsigned before = t->failures;
        static char buf[700];
        KT_EXPECT_EQ(t, sys_getxattr(a, "user.first", buf, sizeof(buf)), -EIO);
        KT_EXPECT_EQ(t, sys_listxattr(a, buf, sizeof(buf)), -EIO);
        KT_EXPECT_EQ(t, sys_setxattr(a, "user.third", v, 10, 0), -EIO);
        KT_EXPECT_EQ(t, sys_removexattr(a, "user.second"), -EIO);
        u64 free = free_blocks(m.dir());
        KT_EXPECT_EQ(t, sys_unlink(a), 0L);
        sys_sync();
        // The data block goes; the damaged block stays where it was.
        u64 freed = free_blocks(m.dir()) - free;
        if (f.apply == faults[0].apply || f.apply == faults[1].apply) KT_EXPECT_EQ(t, freed, 1ULL);
        m.umount();
        if (t->failures != before) printk("  fault: %s\n", f.what);
    }
}

// The same for the inode's own area: its bytes as the disk holds them
// (the magic word first), found through the mounted inode.
KTEST_SUITE(xattr_damaged_inode_area) {
    kernel_ds_scope ds;
    ext4_image_fixture m("journal_2k", "xi", false);  // no metadata checksums
    struct fault {
        const char* what;
        void (*apply)(u8* area, unsigned len);
        bool whole_table;  // every call fails, not only reading that entry
    };
    const fault faults[] = {
        {"value past the end", [](u8* a, unsigned len) { reinterpret_cast<attr_entry*>(a + 4)->e_value_offs = len; },
         true},
        {"value size", [](u8* a, unsigned) { reinterpret_cast<attr_entry*>(a + 4)->e_value_size = 0xFFFFFFFFu; },
         true},
        {"no end word", [](u8* a, unsigned len) { memset(a + 4, 0x11, len - 4); }, true},
        {"value in another inode", [](u8* a, unsigned) { reinterpret_cast<attr_entry*>(a + 4)->e_value_inum = 7; },
         false},
    };
    for (const fault& f : faults) {
        char a[80];
        KT_ASSERT(t, fresh_volume_with_file(m, a, sizeof(a)));
        KT_EXPECT_EQ(t, sys_setxattr(a, "user.in", "inode", 5, 0), 0L);
        path pt;
        KT_ASSERT(t, kern_path(a, 0, &pt) == 0);
        inode* i = pt.dentry->d_inode;
        ext4_iloc iloc;
        KT_ASSERT(t, __ext4_get_inode_loc(i, &iloc, 0) == 0);
        u64 at = iloc.bh->b_blocknr * 2048 + iloc.offset + EXT4_GOOD_OLD_INODE_SIZE + EXT4_I(i)->i_extra_isize;
        unsigned len = static_cast<unsigned>(EXT4_SB(i->i_sb)->s_inode_size - EXT4_GOOD_OLD_INODE_SIZE -
                                             EXT4_I(i)->i_extra_isize);
        brelse(iloc.bh);
        path_put(&pt);
        m.umount();
        KT_EXPECT_EQ(t, *reinterpret_cast<u32*>(m.disk() + at), EXT4_XATTR_MAGIC);
        f.apply(m.disk() + at, len);
        KT_ASSERT(t, m.mount(0) == 0);
        unsigned before = t->failures;
        static char buf[64];
        KT_EXPECT_EQ(t, sys_getxattr(a, "user.in", buf, sizeof(buf)), -EIO);
        if (f.whole_table) {
            KT_EXPECT_EQ(t, sys_listxattr(a, buf, sizeof(buf)), -EIO);
            KT_EXPECT_EQ(t, sys_setxattr(a, "user.more", "1", 1, 0), -EIO);
        }
        KT_EXPECT_EQ(t, sys_unlink(a), 0L);
        m.umount();
        if (t->failures != before) printk("  fault: %s\n", f.what);
    }
}

// What an unprivileged user may not do, and names and sizes no call
// accepts.
KTEST_SUITE(xattr_hostile_user) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4_journal", "xh", false);
    KT_ASSERT(t, m.mount(0) == 0);
    char mine[80], root_file[80], link[80], dev[80];
    m.at("/mine", mine, sizeof(mine));
    m.at("/root_file", root_file, sizeof(root_file));
    m.at("/link", link, sizeof(link));
    m.at("/fifo", dev, sizeof(dev));
    KT_ASSERT(t, write_file(root_file, "r") == 1);
    KT_EXPECT_EQ(t, sys_setxattr(root_file, "trusted.secret", "s", 1, 0), 0L);
    KT_EXPECT_EQ(t, sys_setxattr(root_file, "user.open", "o", 1, 0), 0L);
    KT_EXPECT_EQ(t, sys_fchmodat(AT_FDCWD, root_file, 0644), 0L);
    KT_EXPECT_EQ(t, sys_fchmodat(AT_FDCWD, m.dir(), 0777), 0L);
    KT_EXPECT_EQ(t, sys_mknod(dev, S_IFIFO | 0666, 0), 0L);
    static char name[300], big[4096], buf[64];
    memset(name, 'n', sizeof(name));
    memcpy(name, "user.", 5);
    name[255] = 0;  // 255 with the prefix: the longest allowed
    {
        as_user u;
        KT_ASSERT(t, write_file(mine, "m") == 1);
        KT_EXPECT_EQ(t, sys_symlink("mine", link), 0L);
        KT_EXPECT_EQ(t, sys_setxattr(mine, "user.ok", "1", 1, 0), 0L);
        KT_EXPECT_EQ(t, sys_setxattr(mine, "trusted.x", "1", 1, 0), -EPERM);
        KT_EXPECT_EQ(t, sys_getxattr(root_file, "trusted.secret", buf, sizeof(buf)), -ENODATA);
        KT_EXPECT_EQ(t, sys_setxattr(root_file, "user.open", "2", 1, 0), -EACCES);
        KT_EXPECT_EQ(t, sys_removexattr(root_file, "user.open"), -EACCES);
        KT_EXPECT_EQ(t, sys_getxattr(root_file, "user.open", buf, sizeof(buf)), 1L);
        // trusted names stay out of an unprivileged listing.
        KT_EXPECT_EQ(t, sys_listxattr(root_file, buf, sizeof(buf)), static_cast<long>(sizeof("user.open")));
        KT_EXPECT_EQ(t, sys_lsetxattr(link, "user.x", "1", 1, 0), -EPERM);
        KT_EXPECT_EQ(t, sys_setxattr(dev, "user.x", "1", 1, 0), -EPERM);
        KT_EXPECT_EQ(t, sys_setxattr(mine, "user.", "1", 1, 0), -EINVAL);
        KT_EXPECT_EQ(t, sys_setxattr(mine, name, "1", 1, 0), 0L);
        KT_EXPECT_EQ(t, sys_getxattr(mine, name, buf, sizeof(buf)), 1L);
        KT_EXPECT_EQ(t, sys_removexattr(mine, name), 0L);
        name[255] = 'n';
        name[256] = 0;
        KT_EXPECT_EQ(t, sys_setxattr(mine, name, "1", 1, 0), -ERANGE);
        KT_EXPECT_EQ(t, sys_setxattr(mine, "user.big", big, 4000, 0), 0L);
        KT_EXPECT_EQ(t, sys_setxattr(mine, "user.big", big, 4096, 0), -ENOSPC);
        KT_EXPECT_EQ(t, sys_setxattr(mine, "user.big", big, 100000, 0), -E2BIG);
        KT_EXPECT_EQ(t, sys_setxattr(mine, "user.f", big, 1, 0x7), -EINVAL);
        KT_EXPECT_EQ(t, sys_getxattr(mine, "user.big", buf, sizeof(buf)), -ERANGE);
    }
    KT_EXPECT_EQ(t, sys_getxattr(root_file, "trusted.secret", buf, sizeof(buf)), 1L);
    // No handler for other name spaces.
    KT_EXPECT_EQ(t, sys_setxattr(root_file, "security.x", "1", 1, 0), -EOPNOTSUPP);
    KT_EXPECT_EQ(t, sys_getxattr(root_file, "system.x", buf, sizeof(buf)), -EOPNOTSUPP);
    m.umount();
}

// Both CPUs change attributes of inodes that share one block: every
// change lands whole, the counts stay right and nothing leaks.
namespace {

struct share_race {
    const char* files[2];
    const char* value;
    size_t len;
    int errors;
    volatile bool done;
};

void race_on(share_race* r, int who, unsigned rounds) {
    static char other[2][600];
    pattern(other[who], sizeof(other[who]), static_cast<u8>(10 + who));
    for (unsigned k = 0; k < rounds; k++) {
        const char* f = r->files[k & 1];
        // Away from the shared set and back, then a name of its own.
        if (sys_setxattr(f, "user.shared", other[who], sizeof(other[who]), 0)) r->errors++;
        if (sys_setxattr(f, "user.shared", r->value, r->len, 0)) r->errors++;
        const char* own = who ? "user.cpu1" : "user.cpu0";
        if (sys_setxattr(f, own, "x", 1, 0)) r->errors++;
        long got = sys_removexattr(f, own);
        if (got && got != -ENODATA) r->errors++;
    }
}

int racer(void* arg) {
    kernel_ds_scope ds;
    auto* r = static_cast<share_race*>(arg);
    race_on(r, 1, 40);
    r->done = true;
    return 0;
}

}  // namespace

KTEST_SUITE(xattr_shared_block_race) {
    kernel_ds_scope ds;
    if (num_online_cpus() < 2) return;
    ext4_image_fixture m("ext4_journal", "xr", false);
    KT_ASSERT(t, m.mount(0) == 0);
    char a[80], b[80];
    m.at("/a", a, sizeof(a));
    m.at("/b", b, sizeof(b));
    KT_ASSERT(t, write_file(a, "x") == 1);
    KT_ASSERT(t, write_file(b, "x") == 1);
    u64 before = free_blocks(m.dir());
    static char v[600];
    pattern(v, sizeof(v), 5);
    share_race r = {{a, b}, v, sizeof(v), 0, false};
    cpumask saved = current->cpus_allowed, cpu0;
    cpumask_clear(&cpu0);
    cpumask_set_cpu(0, &cpu0);
    KT_ASSERT(t, set_cpus_allowed_ptr(current, &cpu0) == 0);
    task_struct* k = kthread_create(racer, &r, "xattr-race");
    KT_ASSERT(t, !IS_ERR(k));
    kthread_bind(k, 1);
    wake_up_process(k);
    race_on(&r, 0, 40);
    while (!read_once(r.done)) schedule();
    WARN_ON(set_cpus_allowed_ptr(current, &saved));
    KT_EXPECT_EQ(t, r.errors, 0);
    // Both end on the shared value: in one block counted twice, or (when
    // one change met the other's block out of the cache) in two alike.
    KT_EXPECT(t, value_is(a, "user.shared", v, sizeof(v)));
    KT_EXPECT(t, value_is(b, "user.shared", v, sizeof(v)));
    u64 ba = acl_block(a), bb = acl_block(b);
    sys_sync();
    if (ba == bb) {
        KT_EXPECT_EQ(t, block_at(m, ba)->h_refcount, 2u);
        KT_EXPECT_EQ(t, free_blocks(m.dir()), before - 1);
    } else {
        KT_EXPECT_EQ(t, block_at(m, ba)->h_refcount, 1u);
        KT_EXPECT_EQ(t, block_at(m, bb)->h_refcount, 1u);
        KT_EXPECT_EQ(t, free_blocks(m.dir()), before - 2);
    }
    KT_EXPECT_EQ(t, sys_removexattr(a, "user.shared"), 0L);
    KT_EXPECT_EQ(t, sys_removexattr(b, "user.shared"), 0L);
    KT_EXPECT_EQ(t, free_blocks(m.dir()), before);
    m.umount();
}

namespace {

constexpr int GROW_FILES = 6;

struct grow_race {
    char paths[GROW_FILES][80];
};

bool attrs_intact(const char* p) {
    char name[16], want[16];
    for (int k = 0; k < 3; k++) {
        snprintf(name, sizeof(name), "user.a%d", k);
        snprintf(want, sizeof(want), "val%d%s", k, "four");
        if (!value_is(p, name, want, 8)) return false;
    }
    char list[128];
    return sys_listxattr(p, list, sizeof(list)) == 3 * 8;
}

struct grow_side {
    grow_race* r;
    bool grows;
    int errors;
};

// CPU 0: changes that grow the records (and set and remove an attribute
// meanwhile); CPU 1: reads every attribute and lists them.
int grow_race_side(void* arg) {
    auto* side = static_cast<grow_side*>(arg);
    for (int round = 0; round < (side->grows ? 6 : 12); round++)
        for (auto& p : side->r->paths) {
            if (!side->grows) {
                side->errors += !attrs_intact(p);
                continue;
            }
            if (sys_chmod(p, round & 1 ? 0644 : 0640)) side->errors++;
            if (sys_setxattr(p, "user.n", "nv", 2, 0) || sys_removexattr(p, "user.n")) side->errors++;
        }
    return 0;
}

}  // namespace

// Records growing on one CPU while the other reads their attributes: no
// reader ever sees a moved table half-way, every record reaches the wanted
// size (three in-inode attributes of 28 bytes: two go to the block), and
// all of it survives a remount.
KTEST_SUITE(xattr_record_growth_race) {
    kernel_ds_scope ds;
    if (num_online_cpus() < 2) return;
    ext4_image_fixture m("ext4_journal", "xg", false);
    KT_ASSERT(t, m.mount(0) == 0);
    static grow_race r;
    for (int f = 0; f < GROW_FILES; f++) {
        snprintf(r.paths[f], sizeof(r.paths[f]), "%s/g%d", m.dir(), f);
        KT_ASSERT(t, write_file(r.paths[f], "x") == 1);
        for (int k = 0; k < 3; k++) {
            char name[16], val[16];
            snprintf(name, sizeof(name), "user.a%d", k);
            snprintf(val, sizeof(val), "val%d%s", k, "four");
            KT_EXPECT_EQ(t, sys_setxattr(r.paths[f], name, val, 8, 0), 0L);
        }
        KT_EXPECT_EQ(t, acl_block(r.paths[f]), 0ULL);
    }
    // The volume wants more than mke2fs gave (as a superblock asking for it
    // would make the mount want).
    m.info()->s_want_extra_isize = 64;
    grow_side grower = {&r, true, 0}, reader = {&r, false, 0};
    KT_ASSERT(t, ext4_on_both_cpus(grow_race_side, &grower, &reader));
    KT_EXPECT_EQ(t, grower.errors, 0);
    KT_EXPECT_EQ(t, reader.errors, 0);
    for (auto& p : r.paths) {
        KT_EXPECT_EQ(t, sys_chmod(p, 0600), 0L);
        path pt;
        KT_ASSERT(t, kern_path(p, 0, &pt) == 0);
        KT_EXPECT_EQ(t, static_cast<long>(EXT4_I(pt.dentry->d_inode)->i_extra_isize), 64L);
        path_put(&pt);
        KT_EXPECT(t, acl_block(p) != 0 && attrs_intact(p));
    }
    m.umount();
    KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
    for (auto& p : r.paths) KT_EXPECT(t, attrs_intact(p));
    m.umount();
}

// The attributes the host's debugfs set on a flash volume (under /xa):
// read back, then changed; the host reads the result with its own tools.
void ext4_xattr_host_volume(ktest* t, const char* root) {
    char xa[64], f1[80], f2[80], n1[80], n2[80], gone[80], dir[80];
    snprintf(xa, sizeof(xa), "%s/xa", root);
    user_stat64 st;
    if (sys_stat64(xa, &st)) return;  // a volume without them
    snprintf(f1, sizeof(f1), "%s/f1", xa);
    snprintf(f2, sizeof(f2), "%s/f2", xa);
    snprintf(n1, sizeof(n1), "%s/new1", xa);
    snprintf(n2, sizeof(n2), "%s/new2", xa);
    snprintf(gone, sizeof(gone), "%s/gone", xa);
    snprintf(dir, sizeof(dir), "%s/dir", xa);
    static char v[600];
    pattern(v, 500, 1);
    KT_EXPECT(t, value_is(f1, "user.host_small", "hello", 5));
    KT_EXPECT(t, value_is(f1, "user.host_big", v, 500));
    KT_EXPECT(t, value_is(f2, "user.host_big", v, 500));
    KT_EXPECT(t, value_is(f1, "trusted.t", "tv", 2));
    KT_EXPECT_EQ(t, sys_setxattr(f1, "user.box", "box", 3, XATTR_CREATE), 0L);
    KT_EXPECT_EQ(t, sys_setxattr(f1, "user.host_small", "world!", 6, XATTR_REPLACE), 0L);
    KT_EXPECT_EQ(t, sys_removexattr(f1, "trusted.t"), 0L);
    KT_EXPECT_EQ(t, sys_removexattr(f2, "user.host_big"), 0L);
    pattern(v, 600, 2);
    for (const char* p : values<const char*>(n1, n2, gone)) {
        KT_EXPECT_EQ(t, write_file(p, "n"), 1L);
        KT_EXPECT_EQ(t, sys_setxattr(p, "user.shared", v, 600, 0), 0L);
    }
    KT_EXPECT_EQ(t, sys_unlink(gone), 0L);
    KT_EXPECT_EQ(t, sys_mkdir(dir, 0755), 0L);
    KT_EXPECT_EQ(t, sys_setxattr(dir, "user.d", "dv", 2, 0), 0L);
    // The host's "security." entries (no handler here) are neither listed
    // nor reachable, and a value added beside one in the block keeps it.
    static char list[128];
    KT_EXPECT_EQ(t, sys_listxattr(f1, list, sizeof(list)),
                 static_cast<long>(sizeof("user.host_small") + sizeof("user.box") + sizeof("user.host_big")));
    snprintf(f2, sizeof(f2), "%s/f3", xa);
    KT_EXPECT_EQ(t, sys_getxattr(f2, "security.blk", v, sizeof(v)), -EOPNOTSUPP);
    pattern(v, 300, 3);
    KT_EXPECT_EQ(t, sys_setxattr(f2, "user.more", v, 300, XATTR_CREATE), 0L);
    static const char want[] = "user.u\0user.more";
    KT_EXPECT_EQ(t, sys_listxattr(f2, list, sizeof(list)), static_cast<long>(sizeof(want)));
    KT_EXPECT(t, !memcmp(list, want, sizeof(want)));
    ext4_grown_records_host_volume(t, xa);
}

namespace {

struct grown_record {
    const char* name;
    u16 extra;       // the extra part after the change
    bool no_expand;  // left as it was, not to be tried again
};

// The extra part of the file at p, and whether it is kept from growing.
bool record_state(const char* p, u16* extra, bool* no_expand) {
    path pt;
    if (kern_path(p, 0, &pt)) return false;
    *extra = EXT4_I(pt.dentry->d_inode)->i_extra_isize;
    *no_expand = ext4_test_inode_state(pt.dentry->d_inode, IST_NO_EXPAND);
    path_put(&pt);
    return true;
}

}  // namespace

// Records of 32 extra bytes on a volume that wants 64 (at least 48), made
// by the host's debugfs, grow when they change: attributes move out to the
// block where the inode's area lacks the room, inline content stays; a
// record whose attributes cannot move keeps its size. Every attribute and
// every byte of content reads back as the host wrote it.
void ext4_grown_records_host_volume(ktest* t, const char* xa) {
    char g[80], p[96];
    snprintf(g, sizeof(g), "%s/g", xa);
    user_stat64 st;
    if (sys_stat64(g, &st)) return;
    static const grown_record records[] = {
        // Three in-inode attributes of 28 bytes each: two move (the last
        // one below the growth, then the first of the smallest covering the rest).
        {"crowd", 64, false},
        // Inline content and one attribute: the attribute moves; the
        // content's entry stays, so the record grows by what that freed
        // (the minimum is met).
        {"inl", 56, false},
        // Content filling the area: nothing can move.
        {"stuck", 32, true},
        // A full attribute block: nothing can go there.
        {"fullblk", 32, true},
    };
    static char host_block[4040];
    for (const grown_record& r : records) {
        snprintf(p, sizeof(p), "%s/%s", g, r.name);
        u16 extra = 0;
        bool no_expand = true;
        KT_EXPECT(t, record_state(p, &extra, &no_expand) && extra == 32 && !no_expand);
        KT_EXPECT_EQ(t, sys_chmod(p, 0640), 0L);
        KT_EXPECT(t, record_state(p, &extra, &no_expand));
        KT_EXPECT_EQ(t, static_cast<long>(extra), static_cast<long>(r.extra));
        KT_EXPECT_EQ(t, no_expand, r.no_expand);
    }
    snprintf(p, sizeof(p), "%s/crowd", g);
    for (int k = 0; k < 4; k++) {
        char name[16], want[16];
        snprintf(name, sizeof(name), "user.c%d", k);
        snprintf(want, sizeof(want), "v%dv%dv%dv%d", k, k, k, k);
        KT_EXPECT(t, value_is(p, name, want, 8));
    }
    snprintf(p, sizeof(p), "%s/inl", g);
    KT_EXPECT(t, value_is(p, "user.i", "iv", 2));
    snprintf(p, sizeof(p), "%s/fullblk", g);
    KT_EXPECT(t, value_is(p, "user.f", "fv", 2));
    KT_EXPECT_EQ(t, sys_getxattr(p, "user.big", host_block, sizeof(host_block)), 4040L);
    // A new file gets the wanted size at once.
    snprintf(p, sizeof(p), "%s/new", g);
    KT_EXPECT_EQ(t, write_file(p, "n"), 1L);
    u16 extra = 0;
    bool no_expand = true;
    KT_EXPECT(t, record_state(p, &extra, &no_expand) && extra == 64);
}
