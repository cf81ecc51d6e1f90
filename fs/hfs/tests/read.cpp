// HFS volumes made by hfsutils read back through a loop unit: the whole
// tree (names, sizes, CRCs, resource forks through "name/rsrc") on a
// plain volume and on one inside an Apple partition map; names in another
// case, cut at 31 bytes and through the character-set options; the option
// table and its display; statfs; the Finder type and creator.
#include <ulvek/errno.h>
#include <ulvek/seq_file.h>
#include <ulvek/string.h>
#include <ulvek/xattr.h>

#include "hfs_fixture.h"

extern "C" {
long sys_lgetxattr(const char* path, const char* name, void* value, size_t size);
long sys_llistxattr(const char* path, char* list, size_t size);
long sys_lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags);
}

namespace {

void check_tree(ktest* t, fat_image& img, bool small_only) {
    kernel_ds_scope ds;
    static char p[300];
    for (const auto& e : hfs_fixture_tree) {
        if (small_only && !e.small) continue;
        img.at(e.path, p, sizeof(p));
        user_stat64 st;
        if (!KT_EXPECT_EQ(t, sys_lstat64(p, &st), 0)) {
            printk("  path: %s\n", e.path);
            continue;
        }
        if (e.type == 'd') {
            KT_EXPECT(t, S_ISDIR(st.st_mode));
            KT_EXPECT_EQ(t, st.st_mode & 0777, 0755u);
            continue;
        }
        KT_EXPECT_EQ(t, st.st_mode & 0777, 0644u);
        KT_EXPECT_EQ(t, st.st_size, static_cast<s64>(e.size));
        u32 crc = 0;
        if (!KT_EXPECT_EQ(t, file_crc(p, &crc), static_cast<long>(e.size)) || !KT_EXPECT_EQ(t, crc, e.crc))
            printk("  file: %s\n", e.path);
        // Every file has a resource fork, most of them empty.
        char r[320];
        snprintf(r, sizeof(r), "%s/rsrc", p);
        if (!KT_EXPECT_EQ(t, file_crc(r, &crc), static_cast<long>(e.rsrc_size)) || !KT_EXPECT_EQ(t, crc, e.rsrc_crc))
            printk("  resource fork: %s\n", e.path);
    }
    KT_EXPECT_EQ(t, fat_list(img.at("/many", p, sizeof(p)), nullptr, 0),
                 small_only ? static_cast<long>(-ENOENT) : static_cast<long>(HFS_FIXTURE_MANY));
}

}  // namespace

KTEST_SUITE(tree_plain_and_partitioned) {
    static constexpr const char* images[] = {"plain", "apm"};
    for (const char* name : images) {
        fat_image img(hfs_image(name).start, hfs_image(name).end, "hfs");
        if (!KT_EXPECT(t, img.ok())) continue;
        if (!KT_EXPECT_EQ(t, img.mount("hfs", ""), 0)) {
            printk("  image: %s\n", name);
            continue;
        }
        check_tree(t, img, !strcmp(name, "apm"));
        img.umount();
    }
    // The map's HFS entry has index 2: part=2 finds it, part=1 (the free
    // entry) finds nothing.
    fat_image img(hfs_image("apm").start, hfs_image("apm").end, "hfs");
    KT_ASSERT(t, img.ok());
    KT_EXPECT_EQ(t, img.mount("hfs", "part=2"), 0);
    img.umount();
    KT_EXPECT_EQ(t, img.mount("hfs", "part=1"), -EINVAL);
}

KTEST_SUITE(names_and_forks) {
    kernel_ds_scope ds;
    fat_image img(hfs_image("plain").start, hfs_image("plain").end, "hfs");
    KT_ASSERT(t, img.ok());
    KT_ASSERT(t, img.mount("hfs", "") == 0);
    char p[300];
    user_stat64 a, b;
    // Case does not matter, and both spellings reach one file.
    KT_EXPECT_EQ(t, sys_lstat64(img.at("/HELLO.TXT", p, sizeof(p)), &a), 0);
    KT_EXPECT_EQ(t, sys_lstat64(img.at("/hello.txt", p, sizeof(p)), &b), 0);
    KT_EXPECT_EQ(t, a.st_ino, b.st_ino);
    // "rsrc" is exact; nothing lies under a resource fork or a folder's.
    KT_EXPECT_EQ(t, sys_lstat64(img.at("/forks/rsrc", p, sizeof(p)), &a), 0);
    KT_EXPECT_EQ(t, a.st_size, 7000);
    KT_EXPECT_EQ(t, sys_lstat64(img.at("/forks/RSRC", p, sizeof(p)), &a), static_cast<long>(-ENOENT));
    KT_EXPECT_EQ(t, sys_lstat64(img.at("/forks/rsrc/rsrc", p, sizeof(p)), &a), static_cast<long>(-ENOENT));
    KT_EXPECT_EQ(t, sys_lstat64(img.at("/Docs/rsrc", p, sizeof(p)), &a), static_cast<long>(-ENOENT));
    // A name of more than 31 bytes is cut: any name sharing them finds it.
    KT_EXPECT_EQ(t, sys_lstat64(img.at("/many/entry-000.txtxxxxxxxxxxxxxxxxxxxxxxx", p, sizeof(p)), &a),
                 static_cast<long>(-ENOENT));
    // Listing: catalog order, "/" on disk shown as ":".
    static char names[4096];
    KT_EXPECT(t, fat_list(img.at("", p, sizeof(p)), names, sizeof(names)) > 5);
    KT_EXPECT(t, strstr(names, "a:b.txt") != nullptr);
    const char* docs = strstr(names, "Docs");
    const char* empty = strstr(names, "empty");
    KT_EXPECT(t, docs && empty && docs < empty);
    KT_EXPECT(t, strstr(names, "caf\xe9.txt") != nullptr);
    // The Finder type and creator hcopy gave the forked file.
    char v[8] = {};
    KT_EXPECT_EQ(t, sys_lgetxattr(img.at("/forks", p, sizeof(p)), "hfs.type", v, sizeof(v)), 4L);
    KT_EXPECT(t, !memcmp(v, "TEXT", 4));
    KT_EXPECT_EQ(t, sys_lgetxattr(p, "hfs.creator", v, 2), static_cast<long>(-ERANGE));
    KT_EXPECT_EQ(t, sys_lgetxattr(p, "hfs.creator", nullptr, 0), 4L);
    KT_EXPECT_EQ(t, sys_lgetxattr(p, "user.x", v, sizeof(v)), static_cast<long>(-ENODATA));
    KT_EXPECT_EQ(t, sys_llistxattr(p, v, sizeof(v)), static_cast<long>(-ERANGE));
    KT_EXPECT_EQ(t, sys_llistxattr(p, nullptr, 0), 21L);
    img.umount();

    // Through iocharset=utf8 the byte 0xE9 is U+00E9, and back.
    KT_ASSERT(t, img.mount("hfs", "iocharset=utf8") == 0);
    KT_EXPECT(t, fat_list(img.at("", p, sizeof(p)), names, sizeof(names)) > 5);
    KT_EXPECT(t, strstr(names, "caf\xc3\xa9.txt") != nullptr);
    u32 crc;
    KT_EXPECT_EQ(t, file_crc(img.at("/caf\xc3\xa9.txt", p, sizeof(p)), &crc), 40L);
    img.umount();
}

KTEST_SUITE(options_statfs_and_display) {
    kernel_ds_scope ds;
    fat_image img(hfs_image("plain").start, hfs_image("plain").end, "hfs");
    KT_ASSERT(t, img.ok());
    struct row {
        const char* opts;
        int result;
        const char* shown;  // in /proc/mounts' options, or null
    };
    static constexpr row rows[] = {
        {"uid=5,gid=6", 0, ",uid=5,gid=6"},
        {"umask=077", 0, ",file_umask=77,dir_umask=77"},
        {"file_umask=0,dir_umask=0", 0, ",file_umask=0,dir_umask=0"},
        {"type=ABCD,creator=WXYZ", 0, ",creator=WXYZ,type=ABCD"},
        {"type=ABC", -EINVAL, nullptr},
        {"creator=ABCDE", -EINVAL, nullptr},
        {"codepage=cp437", 0, ",codepage=cp437,iocharset=utf8"},
        {"iocharset=utf8,iocharset=utf8", -EINVAL, nullptr},
        {"codepage=nosuch", -EINVAL, nullptr},
        {"uid=-1", -EINVAL, nullptr},
        {"quiet", 0, ",quiet"},
        {"bogus", -EINVAL, nullptr},
    };
    static char mounts[4096];
    scratch_fs proc("hfsproc", "proc");
    for (const auto& r : rows) {
        int res = img.mount("hfs", r.opts);
        if (!KT_EXPECT_EQ(t, res, r.result)) printk("  options: %s\n", r.opts);
        if (res) continue;
        KT_EXPECT(t, read_file("/hfsproc/mounts", mounts, sizeof(mounts)) > 0);
        if (!KT_EXPECT(t, strstr(mounts, r.shown) != nullptr)) printk("  options: %s\n", r.opts);
        img.umount();
    }
    KT_ASSERT(t, img.mount("hfs", "uid=5,file_umask=0133,dir_umask=027") == 0);
    char p[300];
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_lstat64(img.at("/README", p, sizeof(p)), &st), 0);
    KT_EXPECT_EQ(t, st.st_mode & 07777, 0644u);
    KT_EXPECT_EQ(t, st.st_uid, 5u);
    KT_EXPECT_EQ(t, sys_lstat64(img.at("/Docs", p, sizeof(p)), &st), 0);
    KT_EXPECT_EQ(t, st.st_mode & 07777, 0750u);
    user_statfs64 sf;
    KT_EXPECT_EQ(t, sys_statfs64(img.dir(), sizeof(sf), &sf), 0L);
    KT_EXPECT_EQ(t, sf.f_type, 0x4244u);
    KT_EXPECT_EQ(t, sf.f_namelen, 31u);
    KT_EXPECT(t, sf.f_bfree < sf.f_blocks && sf.f_blocks * sf.f_bsize <= 4u << 20);
    img.umount();
}
