// The initramfs archive reader: members handed over in order with their
// fields, hard links, several archives back to back, refused archives, and
// mutated archives that must never lead the reader outside its buffer.
#include <asm/timex.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/random.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>
#include <ulvek/fcntl.h>
#include <ulvek/fs.h>
#include <ulvek/stat.h>

#include "init/initramfs.h"

namespace {

// Builds newc archives.
struct archive {
    u8 buf[2048];
    u32 len = 0;
    u32 owner = 0;  // uid and gid of the members added next

    void hex8(u32 v) {
        for (int i = 7; i >= 0; i--) buf[len++] = "0123456789abcdef"[(v >> (4 * i)) & 0xf];
    }
    void pad() {
        while (len & 3) buf[len++] = 0;
    }
    void add(const char* name, u32 ino, u32 mode, u32 nlink, const char* data, u32 rmaj = 0,
             u32 rmin = 0) {
        u32 nsize = strlen(name) + 1, dsize = data ? strlen(data) : 0;
        memcpy(buf + len, "070701", 6);
        len += 6;
        const u32 f[13] = {ino, mode, owner, owner, nlink, 0, dsize, 0, 0, rmaj, rmin, nsize, 0};
        for (u32 v : f) hex8(v);
        memcpy(buf + len, name, nsize);
        len += nsize;
        pad();
        if (dsize) memcpy(buf + len, data, dsize);
        len += dsize;
        pad();
    }
    void trailer() { add("TRAILER!!!", 0, 0, 1, nullptr); }
};

struct recorded {
    char kind;  // d f l s c
    char name[32];
    char extra[32];  // contents, link target
    u32 mode, rdev_major, rdev_minor;
};

struct recorder {
    recorded r[16];
    u32 n = 0;
    const u8* lo = nullptr;  // the archive's bounds
    const u8* hi = nullptr;
    bool outside = false;

    void note(char kind, const cpio_entry* e, const char* extra, u32 extra_len) {
        auto in = [&](const void* p, u32 size) {
            auto* b = static_cast<const u8*>(p);
            return b >= lo && b <= hi && size <= static_cast<u32>(hi - b);
        };
        if (!in(e->name, strlen(e->name) + 1) || !in(e->data, e->size)) outside = true;
        if (n == 16) return;
        recorded& x = r[n++];
        x = {kind, {}, {}, e->mode, e->rdev_major, e->rdev_minor};
        strlcpy(x.name, e->name, sizeof x.name);
        u32 m = extra_len < sizeof x.extra - 1 ? extra_len : sizeof x.extra - 1;
        memcpy(x.extra, extra, m);
        x.extra[m] = 0;
    }
};

int rec_dir(void* c, const cpio_entry* e) {
    static_cast<recorder*>(c)->note('d', e, "", 0);
    return 0;
}
int rec_reg(void* c, const cpio_entry* e) {
    static_cast<recorder*>(c)->note('f', e, reinterpret_cast<const char*>(e->data), e->size);
    return 0;
}
int rec_link(void* c, const cpio_entry* e, const char* target) {
    static_cast<recorder*>(c)->note('l', e, target, strlen(target));
    return 0;
}
int rec_sym(void* c, const cpio_entry* e) {
    static_cast<recorder*>(c)->note('s', e, reinterpret_cast<const char*>(e->data), e->size);
    return 0;
}
int rec_special(void* c, const cpio_entry* e) {
    static_cast<recorder*>(c)->note('c', e, "", 0);
    return 0;
}
constexpr cpio_sink_ops rec_ops = {rec_dir, rec_reg, rec_link, rec_sym, rec_special};

const char* unpack(archive& a, recorder& r) {
    r.lo = a.buf;
    r.hi = a.buf + a.len;
    return unpack_cpio(a.buf, a.len, &rec_ops, &r);
}

void build_tree(archive& a) {
    a.add(".", 1, 0040755, 2, nullptr);
    a.add("bin", 2, 0040755, 2, nullptr);
    a.add("bin/a", 3, 0100755, 2, nullptr);   // hard link pair: data with the second name
    a.add("bin/b", 3, 0100755, 2, "hello");
    a.add("bin/sh", 4, 0120777, 1, "busybox");
    a.add("dev/console", 5, 0020600, 1, nullptr, 5, 1);
    a.trailer();
}

}  // namespace

KTEST_SUITE(cpio_members) {
    static archive a;
    a.len = 0;
    build_tree(a);
    // A second archive after zero padding: an inode number seen in the
    // first names a different file here.
    for (int i = 0; i < 8; i++) a.buf[a.len++] = 0;
    a.add("etc/x", 3, 0100600, 2, "x");
    a.trailer();

    recorder r;
    KT_EXPECT(t, unpack(a, r) == nullptr);
    KT_ASSERT(t, r.n == 8);
    const struct {
        char kind;
        const char* name;
        const char* extra;
    } want[] = {{'d', ".", ""},       {'d', "bin", ""},       {'f', "bin/a", ""},
                {'l', "bin/b", "bin/a"}, {'f', "bin/b", "hello"}, {'s', "bin/sh", "busybox"},
                {'c', "dev/console", ""}, {'f', "etc/x", "x"}};
    for (u32 i = 0; i < 8; i++) {
        KT_EXPECT_EQ(t, r.r[i].kind, want[i].kind);
        KT_EXPECT_STREQ(t, r.r[i].name, want[i].name);
        KT_EXPECT_STREQ(t, r.r[i].extra, want[i].extra);
    }
    KT_EXPECT_EQ(t, r.r[6].rdev_major, 5u);
    KT_EXPECT_EQ(t, r.r[6].rdev_minor, 1u);
    KT_EXPECT_EQ(t, r.r[7].mode, 0100600u);
    KT_EXPECT(t, !r.outside);
}

KTEST_SUITE(cpio_refused) {
    static archive good;
    good.len = 0;
    good.add("bin/b", 3, 0100644, 1, "hello");
    good.trailer();
    // Byte offsets inside the first header: magic 0, filesize field 6+6*8,
    // namesize field 6+11*8, name 110.
    const struct {
        const char* why;
        u32 cut;         // archive length, 0 = whole
        u32 at;          // where to write
        const char* put;
        u32 at2 = 0;     // a second edit
        const char* put2 = nullptr;
    } cases[] = {
        {"truncated header", 60, 0, nullptr},
        {"no cpio magic", 0, 0, "070707"},
        {"bad header field", 0, 6 + 8 * 1, "0010064x"},
        {"bad name size", 0, 6 + 8 * 11, "00000000"},
        {"truncated name", 0, 6 + 8 * 11, "00001000"},
        {"unterminated name", 0, 6 + 8 * 11, "00000003"},
        {"truncated data", 0, 6 + 8 * 6, "00100000"},
        {"truncated data", 119, 0, nullptr},
        {"unknown file type", 0, 6 + 8 * 1, "00000644"},
        {"bad symbolic link", 0, 6 + 8 * 1, "0000a1ff", 6 + 8 * 6, "00000000"},
    };
    for (const auto& c : cases) {
        static archive a;
        a = good;
        if (c.cut) a.len = c.cut;
        if (c.put) memcpy(a.buf + c.at, c.put, strlen(c.put));
        if (c.put2) memcpy(a.buf + c.at2, c.put2, strlen(c.put2));
        recorder r;
        const char* why = unpack(a, r);
        if (!KT_EXPECT(t, why && strcmp(why, c.why) == 0)) printk("  case %s got %s\n", c.why, why ? why : "none");
        KT_EXPECT(t, !r.outside);
    }
}

// Mutated archives: whatever the bytes, the reader stays inside the buffer.
KTEST_SUITE(cpio_mutations) {
    static archive base, a;
    base.len = 0;
    build_tree(base);
    prandom_state rs;
    prandom_seed_state(&rs, 1, 2, 3, 4);
    const char alphabet[] = "0123456789abcdefF\0x7";
    u32 refused = 0;
    for (int round = 0; round < 3000; round++) {
        a = base;
        u32 edits = 1 + prandom_u32_state(&rs) % 4;
        for (u32 e = 0; e < edits; e++) {
            u32 at = prandom_u32_state(&rs) % a.len;
            a.buf[at] = alphabet[prandom_u32_state(&rs) % (sizeof alphabet - 1)];
        }
        if (prandom_u32_state(&rs) % 8 == 0) a.len = prandom_u32_state(&rs) % a.len;
        recorder r;
        if (unpack(a, r)) refused++;
        if (!KT_EXPECT(t, !r.outside)) break;
    }
    KT_EXPECT(t, refused > 0);
}

// Into the root file system: a later archive's member replaces what an
// earlier one left at its name. A file never goes through a symbolic link
// that was there (the test image's own archives lay the box's tools over
// busybox's links to itself), and a hard-linked member still gets its data
// through its last name.
namespace {

bool contents_are(const char* name, const char* want) {
    long fd = sys_open(name, O_RDONLY | O_NOFOLLOW, 0);
    if (fd < 0) return false;
    char buf[16] = {};
    long n = sys_read(static_cast<unsigned>(fd), buf, sizeof buf - 1);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return n == static_cast<long>(strlen(want)) && memcmp(buf, want, n) == 0;
}

}  // namespace

KTEST_SUITE(cpio_later_members_replace_earlier) {
    static archive first, second;
    first.len = second.len = 0;
    first.add("/cpiot", 1, 0040755, 2, nullptr);
    first.add("/cpiot/target", 2, 0100644, 1, "orig");
    first.add("/cpiot/link", 3, 0120777, 1, "target");
    first.add("/cpiot/h1", 4, 0100644, 2, nullptr);
    first.add("/cpiot/h2", 4, 0100644, 2, "pair");
    first.add("/cpiot/fifo", 5, 0010644, 1, nullptr);
    first.add("/cpiot/node", 6, 0100644, 1, "file");
    first.add("/cpiot/x", 7, 0120777, 1, "target");
    first.owner = 1000;
    first.add("/cpiot/owned", 8, 0120777, 1, "target");
    first.owner = ~0u;  // as chown has it: keep what the creation gave
    first.add("/cpiot/kept", 9, 0120777, 1, "target");
    first.trailer();
    second.add("/cpiot/link", 10, 0100644, 1, "new");
    second.add("/cpiot/h1", 11, 0120777, 1, "target");
    second.add("/cpiot/fifo", 12, 0100644, 1, "file");
    second.add("/cpiot/target", 13, 0100644, 1, "again");
    second.add("/cpiot/node", 14, 0010600, 1, nullptr);
    second.add("/cpiot/y", 15, 0100644, 2, nullptr);  // its second name replaces the link
    second.add("/cpiot/x", 15, 0100644, 2, "both");
    second.trailer();
    KT_EXPECT(t, unpack_cpio(first.buf, first.len, &rootfs_cpio_sink, nullptr) == nullptr);
    KT_EXPECT(t, contents_are("/cpiot/h1", "pair"));
    stat_info st;
    KT_EXPECT(t, vfs_fstatat(AT_FDCWD, "/cpiot/owned", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.mode) &&
                     st.uid == 1000 && st.gid == 1000);
    KT_EXPECT(t, vfs_fstatat(AT_FDCWD, "/cpiot/kept", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.mode) &&
                     st.uid == 0 && st.gid == 0);
    KT_EXPECT(t, unpack_cpio(second.buf, second.len, &rootfs_cpio_sink, nullptr) == nullptr);
    KT_EXPECT(t, contents_are("/cpiot/link", "new"));
    KT_EXPECT(t, contents_are("/cpiot/h2", "pair"));
    KT_EXPECT(t, contents_are("/cpiot/fifo", "file"));
    KT_EXPECT(t, contents_are("/cpiot/target", "again"));
    KT_EXPECT(t, !contents_are("/cpiot/h1", "again"));  // a link now, not followed
    KT_EXPECT(t, contents_are("/cpiot/x", "both"));
    KT_EXPECT(t, contents_are("/cpiot/y", "both"));
    KT_EXPECT(t, vfs_fstatat(AT_FDCWD, "/cpiot/node", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISFIFO(st.mode));
    static const char* const made[] = {"/cpiot/target", "/cpiot/link", "/cpiot/h1", "/cpiot/h2", "/cpiot/fifo",
                                       "/cpiot/node",   "/cpiot/x",    "/cpiot/y",  "/cpiot/owned", "/cpiot/kept"};
    for (const char* n : made) KT_EXPECT(t, sys_unlink(n) == 0);
    KT_EXPECT(t, sys_rmdir("/cpiot") == 0);
}

// The image's own archive unpacked once more, into a ramfs of its own, in
// simulator instructions (twice the CP0 Count delta). Nothing here fails on
// speed; the checks only make sure the tree was made. (At boot the zone
// counters fold on every change, so the boot's own unpack costs somewhat
// more than this.)
extern "C" const u8 __initramfs_start[], __initramfs_end[];

KTEST_SUITE(bench_initramfs_unpack) {
    u32 len = static_cast<u32>(__initramfs_end - __initramfs_start);
    if (!len) return;
    KT_ASSERT(t, sys_mkdir("/bench-unpack", 0755) == 0);
    KT_ASSERT(t, sys_mount("none", "/bench-unpack", "ramfs", 0, nullptr) == 0);
    KT_ASSERT(t, sys_chdir("/bench-unpack") == 0);
    u32 start = static_cast<u32>(get_cycles());
    const char* err = unpack_cpio(__initramfs_start, len, &rootfs_cpio_sink, nullptr);
    u32 cost = static_cast<u32>(get_cycles()) - start;
    KT_EXPECT(t, sys_chdir("/") == 0);
    KT_EXPECT(t, err == nullptr);
    stat_info st;
    KT_EXPECT(t, vfs_fstatat(AT_FDCWD, "/bench-unpack/bin/busybox", &st, 0) == 0 && S_ISREG(st.mode) && st.size > 0);
    KT_EXPECT(t, sys_umount("/bench-unpack", 0) == 0);
    KT_EXPECT(t, sys_rmdir("/bench-unpack") == 0);
    printk(KERN_INFO "bench: initramfs unpack (%u KiB)       %u instructions\n", len >> 10, cost * 2);
}
