// HFS+ extended attributes, file flags and bless on a host-made volume
// without an attributes file: the first attribute makes the tree; names of
// each space stored, listed and read back before and after a remount,
// enough of them to split the tree's nodes; the Finder bytes as an
// attribute; the set flags and the size limits; damaged attribute records
// read back as errors; and the flag and bless requests from uid 1000.
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>
#include <ulvek/xattr.h>

#include <uapi/ulvek/inode-flags.h>

#include "../../ext4/tests/ext4_fixture.h"  // as_user
#include "hfs_fixture.h"

extern "C" {
long sys_setxattr(const char* path, const char* name, const void* value, size_t size, int flags);
long sys_getxattr(const char* path, const char* name, void* value, size_t size);
long sys_listxattr(const char* path, char* list, size_t size);
long sys_removexattr(const char* path, const char* name);
}

namespace {

constexpr int FILES = 3, ATTRS = 14;
constexpr size_t VALUE = 300;  // 14 x 3 x ~350 bytes: more than one 8192-byte node

const char* pattern(char* buf, size_t n, unsigned seed) {
    for (size_t k = 0; k < n; k++) buf[k] = static_cast<char>(seed * 31 + k * 7);
    return buf;
}

bool value_is(const char* p, const char* name, const void* want, size_t n) {
    static char got[4096];
    return sys_getxattr(p, name, got, sizeof(got)) == static_cast<long>(n) && !memcmp(got, want, n);
}

// Whether the NUL-separated list holds name.
bool listed(const char* list, long len, const char* name) {
    for (long at = 0; at < len; at += static_cast<long>(strlen(list + at)) + 1)
        if (!strcmp(list + at, name)) return true;
    return false;
}

void file_path(char* buf, size_t n, const char* dir, int f) { snprintf(buf, n, "%s/attrs-%d", dir, f); }

// The attributes written by fill(), read back and listed.
void check_many(ktest* t, const char* dir) {
    char p[96], name[32], v[VALUE];
    static char list[4096];
    for (int f = 0; f < FILES; f++) {
        file_path(p, sizeof p, dir, f);
        long len = sys_listxattr(p, list, sizeof list);
        KT_EXPECT(t, len > 0);
        for (int a = 0; a < ATTRS; a++) {
            snprintf(name, sizeof name, "user.a%02d", a);
            if (!KT_EXPECT(t, value_is(p, name, pattern(v, VALUE - a, f * ATTRS + a), VALUE - a) &&
                                  listed(list, len, name)))
                printk("  %s %s\n", p, name);
        }
    }
}

void fill(ktest* t, const char* dir) {
    char p[96], name[32], v[VALUE];
    for (int f = 0; f < FILES; f++) {
        file_path(p, sizeof p, dir, f);
        long fd = sys_open(p, O_WRONLY | O_CREAT, 0644);
        KT_EXPECT(t, fd >= 0);
        if (fd >= 0) sys_close(static_cast<unsigned>(fd));
    }
    // Interleaved so that the files' records share nodes.
    for (int a = 0; a < ATTRS; a++)
        for (int f = 0; f < FILES; f++) {
            file_path(p, sizeof p, dir, f);
            snprintf(name, sizeof name, "user.a%02d", a);
            KT_EXPECT_EQ(t, sys_setxattr(p, name, pattern(v, VALUE - a, f * ATTRS + a), VALUE - a, 0), 0L);
        }
}

void name_spaces_and_limits(ktest* t, const char* dir) {
    char p[96], d[96];
    static char list[512], big[3803];
    snprintf(p, sizeof p, "%s/one", dir);
    snprintf(d, sizeof d, "%s/folder", dir);
    KT_EXPECT_EQ(t, sys_mkdir(d, 0755), 0L);
    long fd = sys_open(p, O_WRONLY | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    sys_close(static_cast<unsigned>(fd));

    // No attributes file yet: nothing to list, nothing to read.
    KT_EXPECT_EQ(t, sys_listxattr(d, list, sizeof list), static_cast<long>(-EOPNOTSUPP));
    KT_EXPECT_EQ(t, sys_getxattr(p, "user.none", list, sizeof list), static_cast<long>(-EOPNOTSUPP));
    KT_EXPECT_EQ(t, sys_setxattr(p, "user.color", "blue", 4, 0), 0L);
    KT_EXPECT_EQ(t, sys_listxattr(d, list, sizeof list), static_cast<long>(-ENODATA));
    KT_EXPECT_EQ(t, sys_getxattr(p, "user.color", nullptr, 0), 4L);
    KT_EXPECT_EQ(t, sys_getxattr(p, "user.color", list, 2), static_cast<long>(-ERANGE));
    KT_EXPECT(t, value_is(p, "user.color", "blue", 4));
    KT_EXPECT_EQ(t, sys_getxattr(p, "user.other", list, sizeof list), static_cast<long>(-ENODATA));

    struct set_case {
        const char* name;
        size_t size;
        int flags;
        long want;
    } cases[] = {
        {"user.color", 3, XATTR_CREATE, -EOPNOTSUPP},  // exists
        {"user.new", 3, XATTR_REPLACE, -EOPNOTSUPP},   // does not
        {"user.color", 3, XATTR_REPLACE, 0},
        {"user.max", 3802, 0, 0},
        {"user.over", 3803, 0, -EINVAL},
        {"osx.user.x", 3, 0, -EOPNOTSUPP},             // a space of its own handler
        {"osx.trusted.x", 3, 0, -EOPNOTSUPP},
        {"osx.foo", 3, 0, 0},                          // stored as "foo"
        {"trusted.t", 3, 0, 0},
        {"security.s", 3, 0, 0},
        {"osx.com.apple.FinderInfo", 31, 0, -ERANGE},
        {"osx.com.apple.FinderInfo", 32, XATTR_CREATE, -EOPNOTSUPP},
        {"osx.com.apple.FinderInfo", 32, 0, 0},
        {"user.", 3, 0, -EINVAL},
    };
    for (const auto& c : cases)
        if (!KT_EXPECT_EQ(t, sys_setxattr(p, c.name, pattern(big, c.size, 5), c.size, c.flags), c.want))
            printk("  set %s (%u bytes, flags %d)\n", c.name, static_cast<unsigned>(c.size), c.flags);
    KT_EXPECT(t, value_is(p, "user.color", pattern(big, 3, 5), 3));
    KT_EXPECT(t, value_is(p, "user.max", pattern(big, 3802, 5), 3802));
    KT_EXPECT(t, value_is(p, "osx.com.apple.FinderInfo", pattern(big, 32, 5), 32));
    KT_EXPECT_EQ(t, sys_getxattr(p, "osx.com.apple.FinderInfo", list, 31), static_cast<long>(-ERANGE));
    long len = sys_listxattr(p, list, sizeof list);
    static constexpr const char* want[] = {"osx.com.apple.FinderInfo", "user.color", "user.max", "osx.foo",
                                           "trusted.t", "security.s"};
    for (const char* w : want)
        if (!KT_EXPECT(t, listed(list, len, w))) printk("  %s not listed\n", w);
    KT_EXPECT_EQ(t, sys_listxattr(p, list, 10), static_cast<long>(-ERANGE));
    KT_EXPECT_EQ(t, sys_listxattr(p, nullptr, 0), len);
    {
        as_user user;
        // Trusted names are hidden, and neither readable nor writable.
        KT_EXPECT_EQ(t, sys_listxattr(p, list, sizeof list), len - 10);
        KT_EXPECT(t, !listed(list, len - 10, "trusted.t"));
        KT_EXPECT_EQ(t, sys_getxattr(p, "trusted.t", list, sizeof list), static_cast<long>(-ENODATA));
        KT_EXPECT_EQ(t, sys_setxattr(p, "user.color", "x", 1, 0), static_cast<long>(-EACCES));
    }
    KT_EXPECT_EQ(t, sys_removexattr(p, "osx.foo"), 0L);
    KT_EXPECT_EQ(t, sys_removexattr(p, "osx.foo"), static_cast<long>(-ENOENT));
    KT_EXPECT_EQ(t, sys_removexattr(p, "osx.com.apple.FinderInfo"), static_cast<long>(-EOPNOTSUPP));
    KT_EXPECT_EQ(t, sys_getxattr(p, "osx.foo", list, sizeof list), static_cast<long>(-ENODATA));
    KT_EXPECT_EQ(t, sys_removexattr(p, "user.max"), 0L);
}

// The volume header's attributes fork: where its bytes lie in the image
// (through its eight extents), its node size.
struct attr_tree_at {
    u32 block = 0, node = 0;
    u32 ext[8][2] = {};
    bool load(fat_image& img) {
        u8 vh[512], h[64];
        if (!img.peek(1024, vh, sizeof vh) || !hfs_be32(vh + 364)) return false;
        block = hfs_be32(vh + 40);
        for (int k = 0; k < 8; k++) {
            ext[k][0] = hfs_be32(vh + 368 + 8 * k);
            ext[k][1] = hfs_be32(vh + 372 + 8 * k);
        }
        if (!img.peek(at(0), h, sizeof h)) return false;
        node = hfs_be16(h + 32);
        return node == 8192;
    }
    u64 at(u64 off) const {
        u64 b = off / block;
        for (const auto& e : ext) {
            if (b < e[1]) return (static_cast<u64>(e[0]) + b) * block + off % block;
            b -= e[1];
        }
        return 0;
    }
    // The first leaf's node offset in the file.
    u64 leaf(fat_image& img) const {
        u8 h[64];
        return img.peek(at(0), h, sizeof h) ? static_cast<u64>(hfs_be32(h + 24)) * node : 0;
    }
};

// Writes through the loop device, whose cache the next mount reads.
bool patch_device(fat_image& img, u64 offset, const u8 (&v)[2]) {
    kernel_ds_scope ds;
    long fd = sys_open(img.dev(), O_RDWR, 0);
    if (fd < 0) return false;
    long w = sys_pwrite64(static_cast<unsigned>(fd), reinterpret_cast<const char*>(v), 2, 0, static_cast<u32>(offset),
                          static_cast<u32>(offset >> 32));
    sys_close(static_cast<unsigned>(fd));
    return w == 2;
}

// Damage to the first leaf's first record: its key's name length, the
// record's data length, its offset. Each read answers an error; the tree
// is walked, listed and read without a crash.
void damaged_records(ktest* t, const hfsplus_fixture_image& made) {
    struct damage {
        const char* what;
        int where;  // 0 name length, 1 data length, 2 record offset
        u16 value;
    } table[] = {
        {"name length beyond its key", 0, 200},
        {"data length 0xFFFF", 1, 0xFFFF},
        {"data length past the record", 1, 3000},
        {"record offset past the node", 2, 0x7FF0},
    };
    for (const auto& d : table) {
        fat_image img(made.start, made.end, "hfsxbad", 6);  // beside the suite's own unit
        if (!KT_EXPECT(t, img.ok())) continue;
        if (!KT_EXPECT_EQ(t, img.mount("hfsplus", "", 0), 0)) continue;
        char p[96];
        {
            kernel_ds_scope ds;
            snprintf(p, sizeof p, "%s/victim", img.dir());
            long fd = sys_open(p, O_WRONLY | O_CREAT, 0644);
            if (fd >= 0) sys_close(static_cast<unsigned>(fd));
            KT_EXPECT_EQ(t, sys_setxattr(p, "user.v", "value", 5, 0), 0L);
        }
        img.umount();
        attr_tree_at at;
        if (!KT_EXPECT(t, at.load(img))) continue;
        u64 leaf = at.leaf(img);
        u8 off[2];
        KT_EXPECT(t, img.peek(at.at(leaf + at.node - 2), off, 2));
        u64 rec = leaf + hfs_be16(off);
        u8 v[2] = {static_cast<u8>(d.value >> 8), static_cast<u8>(d.value)};
        u64 target = d.where == 0 ? rec + 12 : d.where == 1 ? rec + 2 + 12 + 2 * 6 + 14 : leaf + at.node - 2;
        KT_EXPECT(t, patch_device(img, at.at(target), v));
        if (!KT_EXPECT_EQ(t, img.mount("hfsplus", "", 0), 0)) continue;
        kernel_ds_scope ds;
        static char buf[256];
        long got = sys_getxattr(p, "user.v", buf, sizeof buf);
        long listed_len = sys_listxattr(p, buf, sizeof buf);
        if (!KT_EXPECT(t, got < 0 || listed_len < 0)) printk("  %s: read %ld, listed %ld\n", d.what, got, listed_len);
        KT_EXPECT(t, got != 5);
        // Setting and removing on the damaged tree fail cleanly or work.
        ignore_result(sys_setxattr(p, "user.w", "x", 1, 0));
        ignore_result(sys_removexattr(p, "user.v"));
        ignore_result(hfs_walk_errors(img.dir(), 0));
        img.umount();
    }
}

}  // namespace

KTEST_SUITE(extended_attributes) {
    const hfsplus_fixture_image& made = hfsplus_image("plain");
    fat_image img(made.start, made.end, "hfsx");
    KT_ASSERT(t, img.ok());
    KT_ASSERT(t, img.mount("hfsplus", "", 0) == 0);
    {
        kernel_ds_scope ds;
        name_spaces_and_limits(t, img.dir());
        fill(t, img.dir());
        check_many(t, img.dir());
        // Inline records come from their own cache of the largest record.
        static char slabs[16384];
        size_t n = slabinfo_show(slabs, sizeof slabs - 1);
        slabs[min(n, sizeof slabs - 1)] = 0;
        const char* line = strstr(slabs, "hfsplus_attr_cache");
        unsigned long active = 0, total = 0, objsize = 0;
        KT_EXPECT(t, line && sscanf(line + 18, "%lu %lu %lu", &active, &total, &objsize) == 3);
        KT_EXPECT(t, objsize >= 3818 && objsize < 3818 + 8);  // rounded to the cache's alignment
        // A host-made file's Finder bytes (type and creator) are listed.
        static char list[256];
        char p[600];
        long len = sys_listxattr(img.at(hfsplus_fixture_tree[0].path, p, sizeof p), list, sizeof list);
        KT_EXPECT(t, listed(list, len, "osx.com.apple.FinderInfo"));
        char q[96];
        file_path(q, sizeof q, img.dir(), 0);
        KT_EXPECT_EQ(t, sys_unlink(q), 0L);
        KT_EXPECT_EQ(t, sys_removexattr(img.at("/one", p, sizeof p), "user.color"), 0L);
    }
    img.umount();
    attr_tree_at at;
    KT_EXPECT(t, at.load(img));
    // What is left: two files' attributes and trusted.t and security.s
    // (the removed file's went with it).
    u8 records[4] = {};
    KT_EXPECT(t, img.peek(at.at(14 + 6), records, 4));
    KT_EXPECT_EQ(t, hfs_be32(records), static_cast<u32>((FILES - 1) * ATTRS + 2));
    KT_ASSERT(t, img.mount("hfsplus", "", 0) == 0);
    {
        kernel_ds_scope ds;
        char p[96];
        static char list[256];
        snprintf(p, sizeof p, "%s/one", img.dir());
        KT_EXPECT(t, value_is(p, "trusted.t", pattern(list, 3, 5), 3));
        KT_EXPECT(t, value_is(p, "osx.com.apple.FinderInfo", pattern(list, 32, 5), 32));
        KT_EXPECT_EQ(t, sys_getxattr(p, "user.color", list, sizeof list), static_cast<long>(-ENODATA));
        file_path(p, sizeof p, img.dir(), 1);
        KT_EXPECT(t, value_is(p, "user.a13", pattern(list, VALUE - 13, 1 * ATTRS + 13), VALUE - 13));
    }
    img.umount();
    damaged_records(t, made);
}

// The flag requests: no-dump for the owner; immutable and append-only for
// the capable only; bits the volume cannot keep refused; the flags kept
// across a remount. Bless for the administrator only, into both headers.
KTEST_SUITE(flags_and_bless) {
    const hfsplus_fixture_image& made = hfsplus_image("plain");
    fat_image img(made.start, made.end, "hfsfl");
    KT_ASSERT(t, img.ok());
    KT_ASSERT(t, img.mount("hfsplus", "", 0) == 0);
    char mine[96], roots[96], dir[96];
    snprintf(dir, sizeof dir, "%s/boot", img.dir());
    snprintf(mine, sizeof mine, "%s/boot/mine", img.dir());
    snprintf(roots, sizeof roots, "%s/boot/roots", img.dir());
    kernel_ds_scope ds;
    KT_EXPECT_EQ(t, sys_mkdir(dir, 0777), 0L);
    const char* const made_files[] = {mine, roots};
    for (const char* p : made_files) {
        long fd = sys_open(p, O_WRONLY | O_CREAT, 0666);
        if (KT_EXPECT(t, fd >= 0)) sys_close(static_cast<unsigned>(fd));
    }
    KT_EXPECT_EQ(t, sys_chown(mine, 1000, 1000), 0L);
    auto request = [](const char* p, unsigned cmd, int* word) -> long {
        long fd = sys_open(p, O_RDONLY, 0);
        if (fd < 0) return fd;
        long r = sys_ioctl(static_cast<unsigned>(fd), cmd, reinterpret_cast<unsigned long>(word));
        sys_close(static_cast<unsigned>(fd));
        return r;
    };
    constexpr unsigned BLESS = 0x20006880;
    {
        as_user user;
        struct {
            const char* path;
            int flags;
            long want;
        } cases[] = {
            {roots, 0x40, -EACCES},       // not the owner
            {mine, 0x10, -EPERM},         // immutable needs the capability
            {mine, 0x20, -EPERM},
            {mine, 0x80, -EOPNOTSUPP},    // not kept by the volume
            {mine, 0x40, 0},
        };
        for (auto& c : cases) {
            int w = c.flags;
            if (!KT_EXPECT_EQ(t, request(c.path, FSFLAGS_IOC_SET, &w), c.want)) printk("  flags %#x\n", c.flags);
        }
        int w = 0;
        KT_EXPECT_EQ(t, request(mine, FSFLAGS_IOC_GET, &w), 0L);
        KT_EXPECT_EQ(t, w, 0x40);
        KT_EXPECT_EQ(t, request(mine, BLESS, nullptr), static_cast<long>(-EPERM));
        KT_EXPECT_EQ(t, request(mine, FSFLAGS_IOC_SET, reinterpret_cast<int*>(16)), static_cast<long>(-EFAULT));
    }
    int w = 0x10 | 0x40;
    KT_EXPECT_EQ(t, request(roots, FSFLAGS_IOC_SET, &w), 0L);
    KT_EXPECT_EQ(t, sys_open(roots, O_WRONLY, 0), static_cast<long>(-EACCES));
    w = 0x20 | 0x40;
    KT_EXPECT_EQ(t, request(mine, FSFLAGS_IOC_SET, &w), 0L);
    {
        as_user user;
        w = 0x40;  // the owner may not lift what the capable set
        KT_EXPECT_EQ(t, request(mine, FSFLAGS_IOC_SET, &w), static_cast<long>(-EPERM));
    }
    w = 0x40;
    KT_EXPECT_EQ(t, request(mine, FSFLAGS_IOC_SET, &w), 0L);
    KT_EXPECT_EQ(t, request(roots, BLESS, nullptr), 0L);
    KT_EXPECT_EQ(t, request(roots, 0x20006899, nullptr), static_cast<long>(-ENOTTY));
    user_stat64 st_dir, st_file;
    KT_EXPECT_EQ(t, sys_lstat64(dir, &st_dir), 0L);
    KT_EXPECT_EQ(t, sys_lstat64(roots, &st_file), 0L);
    img.umount();
    u8 finder[2][24], vh[48];
    KT_EXPECT(t, img.peek(1024, vh, sizeof vh));
    u64 backup = static_cast<u64>(hfs_be32(vh + 44)) * hfs_be32(vh + 40) - 1024;
    KT_EXPECT(t, img.peek(1024 + 80, finder[0], 24));
    KT_EXPECT(t, img.peek(backup + 80, finder[1], 24));
    for (auto& f : finder) {
        KT_EXPECT_EQ(t, hfs_be32(f), static_cast<u32>(st_dir.st_ino));
        KT_EXPECT_EQ(t, hfs_be32(f + 4), static_cast<u32>(st_file.st_ino));
        KT_EXPECT_EQ(t, hfs_be32(f + 20), static_cast<u32>(st_dir.st_ino));
    }
    KT_ASSERT(t, img.mount("hfsplus", "", 0) == 0);
    w = 0;
    KT_EXPECT_EQ(t, request(roots, FSFLAGS_IOC_GET, &w), 0L);
    KT_EXPECT_EQ(t, w, 0x50);
    w = 0;
    KT_EXPECT_EQ(t, request(roots, FSFLAGS_IOC_SET, &w), 0L);
    KT_EXPECT_EQ(t, request(mine, FSFLAGS_IOC_GET, &w), 0L);
    KT_EXPECT_EQ(t, w, 0x40);
    img.umount();
}
