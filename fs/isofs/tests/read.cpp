// Host-made ISO 9660 images read back through a loop unit: every file of
// the Rock Ridge tree with the host's modes, owners, times, link targets,
// device numbers, sizes and contents (a file of three extents among them);
// the Joliet tree under each character set; plain names under each
// mapping; the mount options, statfs and show options.
#include <ulvek/errno.h>
#include <ulvek/kdev_t.h>
#include <ulvek/string.h>

#include "../../fat/tests/fat_fixture.h"
#include "iso_fixtures.h"
#include "tests/kernel/log-count.h"

namespace {

const iso_fixture_image& image(const char* name) {
    for (const auto& img : iso_fixture_images)
        if (!strcmp(img.name, name)) return img;
    return iso_fixture_images[0];
}

long lstat_at(fat_image& img, const char* rel, user_stat64* st) {
    char p[400];
    kernel_ds_scope ds;
    return sys_lstat64(img.at(rel, p, sizeof(p)), st);
}

// Joliet names stop at 103 characters, and Joliet has no links or devices.
bool in_joliet(const iso_fixture_entry& e) {
    return e.type == 'f' && strlen(e.path) < 100 && strncmp(e.path, "/links", 6) && strncmp(e.path, "/dev", 4);
}

}  // namespace

KTEST_SUITE(rock_ridge_tree) {
    fat_image img(image("rrj").start, image("rrj").end, "iso");
    if (!KT_EXPECT(t, img.ok())) return;
    if (!KT_EXPECT_EQ(t, img.mount("iso9660", ""), 0)) return;
    kernel_ds_scope ds;
    static char p[600];
    for (const auto& e : iso_fixture_tree) {
        img.at(e.path, p, sizeof(p));
        user_stat64 st;
        if (!check_manifest_entry(t, p, e, st)) {
            KT_EXPECT(t, e.type == 'c' ? S_ISCHR(st.st_mode) : S_ISBLK(st.st_mode));
            KT_EXPECT_EQ(t, st.st_rdev, static_cast<u64>(new_encode_dev(e.rdev)));
        }
        if (!KT_EXPECT_EQ(t, sys_lstat64(p, &st), 0)) continue;
        if (!KT_EXPECT_EQ(t, st.st_uid, e.uid) || !KT_EXPECT_EQ(t, st.st_gid, e.gid) ||
            !KT_EXPECT_EQ(t, static_cast<long>(st.st_mtime), e.mtime))
            printk("  path: %s\n", e.path);
    }
    // Each name lists once (the three records of /multi/three.bin too), under
    // the number its inode has.
    static char names[8192];
    KT_EXPECT_EQ(t, fat_list(img.at("/many", p, sizeof(p)), nullptr, 0), 120L);
    KT_EXPECT_EQ(t, fat_list(img.at("/multi", p, sizeof(p)), names, sizeof(names)), 1L);
    KT_EXPECT_EQ(t, strcmp(names, "three.bin"), 0);
    long fd = sys_openat(AT_FDCWD, img.at("/multi", p, sizeof(p)), O_RDONLY | O_DIRECTORY, 0);
    if (KT_EXPECT(t, fd >= 0)) {
        long n = sys_getdents64(fd, names, sizeof(names));
        user_stat64 st;
        KT_EXPECT_EQ(t, lstat_at(img, "/multi/three.bin", &st), 0);
        bool seen = false;
        for (long off = 0; off < n;) {
            u64 ino;
            u16 reclen;
            memcpy(&ino, names + off, 8);
            memcpy(&reclen, names + off + 16, 2);
            if (!strcmp(names + off + 19, "three.bin")) {
                seen = true;
                KT_EXPECT_EQ(t, ino, st.st_ino);
            }
            off += reclen;
        }
        KT_EXPECT(t, seen);
        ignore_result(sys_close(fd));
    }
    // The relocated directory lists where it belongs, once.
    KT_EXPECT_EQ(t, fat_list(img.at("/a/b/c/d/e/f/g", p, sizeof(p)), names, sizeof(names)), 1L);
    user_statfs64 sfs;
    if (KT_EXPECT_EQ(t, sys_statfs64(img.dir(), sizeof(sfs), &sfs), 0)) {
        KT_EXPECT_EQ(t, sfs.f_type, 0x9660u);
        KT_EXPECT_EQ(t, sfs.f_namelen, 255u);
        KT_EXPECT_EQ(t, sfs.f_bsize, 2048u);
        KT_EXPECT_EQ(t, sfs.f_blocks * 2048, img.bytes());
        KT_EXPECT_EQ(t, sfs.f_bfree, 0ULL);
    }
}

// The owner, group and permission options over Rock Ridge and plain ISO
// attributes.
KTEST_SUITE(owner_and_mode_options) {
    struct row {
        const char* image;
        const char* opts;
        const char* path;
        u32 mode, uid, gid;
    };
    static const row rows[] = {
        {"rrj", "uid=1234,gid=55", "/perm/private", S_IFREG | 0600, 1234, 55},
        {"rrj", "mode=0444,dmode=0500", "/perm/private", S_IFREG | 0600, 0, 0},
        {"rrj", "mode=0444,dmode=0500,overriderockperm", "/perm/private", S_IFREG | 0444, 0, 0},
        {"rrj", "mode=0444,dmode=0500,overriderockperm", "/perm", S_IFDIR | 0500, 0, 0},
        {"rrj", "norock", "/perm/owned", S_IFREG | 0555, 0, 0},
        {"rrj", "norock,uid=7,mode=0x124", "/perm/owned", S_IFREG | 0444, 7, 0},
        {"joliet", "dmode=0700", "/Sub Dir", S_IFDIR | 0700, 0, 0},
        {"plain", "", "/readme.txt", S_IFREG | 0555, 0, 0},
    };
    for (const auto& r : rows) {
        fat_image img(image(r.image).start, image(r.image).end, "iso");
        if (!KT_EXPECT(t, img.ok()) || !KT_EXPECT_EQ(t, img.mount("iso9660", r.opts), 0)) continue;
        user_stat64 st;
        if (!KT_EXPECT_EQ(t, lstat_at(img, r.path, &st), 0)) continue;
        if (!KT_EXPECT_EQ(t, st.st_mode, r.mode) || !KT_EXPECT_EQ(t, st.st_uid, r.uid) || !KT_EXPECT_EQ(t, st.st_gid, r.gid))
            printk("  options: %s, path %s\n", r.opts, r.path);
    }
}

// Joliet names, with Rock Ridge turned off or absent, under each character
// set; name matching is case-insensitive and ignores trailing dots.
KTEST_SUITE(joliet_names) {
    struct row {
        const char* image;
        const char* opts;
        const char* present[3];
        const char* absent;
    };
    static const row rows[] = {
        {"rrj", "norock", {"/caf\xc3\xa9.txt", "/\xce\xb1\xce\xb2\xce\xb3.txt", "/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt"}, "/links/abs"},
        {"rrj", "norock,utf8", {"/caf\xc3\xa9.txt", "/README.TXT.", "/mixed case name.TEXT"}, "/README.TXT;1"},
        {"rrj", "norock,iocharset=iso8859-1", {"/caf\xe9.txt", "/???.txt", "/readme.txt"}, "/caf\xc3\xa9.txt"},
        {"rrj", "norock,check=strict", {"/README.TXT", "/README.TXT..", nullptr}, "/readme.txt"},
        {"joliet", "", {"/caf\xc3\xa9.txt", "/Sub Dir/inner file.txt", "/a/b/c/d/e/f/g/h/i/j/deep.txt"}, nullptr},
    };
    for (const auto& r : rows) {
        fat_image img(image(r.image).start, image(r.image).end, "iso");
        if (!KT_EXPECT(t, img.ok()) || !KT_EXPECT_EQ(t, img.mount("iso9660", r.opts), 0)) continue;
        user_stat64 st;
        for (const char* name : r.present)
            if (name && !KT_EXPECT_EQ(t, lstat_at(img, name, &st), 0)) printk("  options: %s, name %s\n", r.opts, name);
        if (r.absent) KT_EXPECT_EQ(t, lstat_at(img, r.absent, &st), static_cast<long>(-ENOENT));
    }
    // Every file Joliet can name reads back whole.
    fat_image img(image("joliet").start, image("joliet").end, "iso");
    if (!KT_EXPECT(t, img.ok()) || !KT_EXPECT_EQ(t, img.mount("iso9660", ""), 0)) return;
    static char p[600];
    for (const auto& e : iso_fixture_tree) {
        if (!in_joliet(e) || !strcmp(e.path, "/multi/three.bin")) continue;
        u32 crc = 0;
        if (!KT_EXPECT_EQ(t, file_crc(img.at(e.path, p, sizeof(p)), &crc), static_cast<long>(e.size)) ||
            !KT_EXPECT_EQ(t, crc, e.crc))
            printk("  file: %s\n", e.path);
    }
}

// Plain ISO 9660 names under each mapping and matching rule.
KTEST_SUITE(plain_name_mapping) {
    struct row {
        const char* opts;
        const char* present;
        const char* absent;
    };
    static const row rows[] = {
        {"", "/readme.txt", "/README.TXT"},
        {"map=normal", "/sub/file.txt", "/readme.txt;1"},
        {"map=off", "/README.TXT;1", "/readme.txt"},
        {"map=o", "/SUB/FILE.TXT;1", "/SUB/FILE.TXT"},
        {"check=relaxed", "/ReadMe.TXT", "/ReadMe.TX"},
        {"map=acorn", "/data.bin", "/DATA.BIN"},
    };
    for (const auto& r : rows) {
        fat_image img(image("plain").start, image("plain").end, "iso");
        if (!KT_EXPECT(t, img.ok()) || !KT_EXPECT_EQ(t, img.mount("iso9660", r.opts), 0)) continue;
        user_stat64 st;
        if (!KT_EXPECT_EQ(t, lstat_at(img, r.present, &st), 0)) printk("  options: %s\n", r.opts);
        KT_EXPECT_EQ(t, lstat_at(img, r.absent, &st), static_cast<long>(-ENOENT));
    }
}

// High Sierra (the plain volume in the older layout: flags a byte earlier,
// no time zone, no Rock Ridge) beside the plain volume itself, and a Rock
// Ridge volume from another maker with a CD-ROM XA block ahead of every
// system-use area: each reads as its tree (names, modes, sizes, contents,
// times).
KTEST_SUITE(older_layouts) {
    struct layout {
        const char* image;
        const iso_fixture_entry* tree;
        size_t n;
    };
    static const layout layouts[] = {
        {"plain", iso_fixture_plain_tree, ARRAY_SIZE(iso_fixture_plain_tree)},
        {"high_sierra", iso_fixture_plain_tree, ARRAY_SIZE(iso_fixture_plain_tree)},
        {"xa", iso_fixture_xa_tree, ARRAY_SIZE(iso_fixture_xa_tree)},
    };
    kernel_ds_scope ds;
    static char p[300];
    for (const auto& l : layouts) {
        fat_image img(image(l.image).start, image(l.image).end, "iso");
        if (!KT_EXPECT(t, img.ok()) || !KT_EXPECT_EQ(t, img.mount("iso9660", ""), 0)) continue;
        for (size_t k = 0; k < l.n; k++) {
            const iso_fixture_entry& e = l.tree[k];
            user_stat64 st;
            check_manifest_entry(t, img.at(e.path, p, sizeof(p)), e, st);
            if (!KT_EXPECT_EQ(t, static_cast<long>(st.st_mtime), e.mtime)) printk("  %s: %s\n", l.image, e.path);
        }
    }
}

// Read-only mounts only; the option table; show options gives the string back.
KTEST_SUITE(mount_rules) {
    fat_image img(image("plain").start, image("plain").end, "iso");
    if (!KT_EXPECT(t, img.ok())) return;
    KT_EXPECT_EQ(t, img.mount("iso9660", "", 0), -EACCES);
    static const char* const bad[] = {"block=4096", "session=100", "bogus", "mode=x", "uid=-1", "map=z"};
    for (const char* opts : bad)
        if (!KT_EXPECT_EQ(t, img.mount("iso9660", opts), -EINVAL)) printk("  options: %s\n", opts);
    fat_image jol(image("joliet").start, image("joliet").end, "isoj", 6);
    KT_EXPECT_EQ(t, jol.mount("iso9660", "iocharset=no-such-set"), -EINVAL);
    static const char* const good[] = {"block=512", "block=2048", "session=99", "conv=text,unhide,showassoc,cruft",
                                       "nojoliet,norock,nocompress,hide,,check=s", "sbsector=0"};
    for (const char* opts : good)
        if (!KT_EXPECT_EQ(t, img.mount("iso9660", opts), 0)) printk("  options: %s\n", opts);
    // A loop unit has no table of contents: a session asked for, 0 too, is
    // reported missing, and the volume read from the start.
    printk(KERN_INFO "isofs: session 0 on a loop unit\n");
    KT_EXPECT_EQ(t, img.mount("iso9660", "session=0"), 0);
    KT_EXPECT_EQ(t, log_count("ISOFS: Invalid session number\n", "isofs: session 0 on a loop unit"), 1);
    KT_EXPECT_EQ(t, img.mount("iso9660", "sbsector=0"), 0);
    // The last mount's options show as given.
    static char mounts[4096];
    scratch_fs proc("isoproc", "proc");
    kernel_ds_scope ds;
    KT_EXPECT(t, read_file("/isoproc/mounts", mounts, sizeof(mounts)) > 0);
    KT_EXPECT(t, strstr(mounts, " iso9660 ro") != nullptr);
    KT_EXPECT(t, strstr(mounts, ",sbsector=0 0 0\n") != nullptr);
    KT_EXPECT_EQ(t, sys_mount(nullptr, img.dir(), nullptr, MS_REMOUNT, nullptr), static_cast<long>(-EROFS));
    KT_EXPECT_EQ(t, sys_mount(nullptr, img.dir(), nullptr, MS_REMOUNT | MS_RDONLY, "nojoliet"), 0L);
}
