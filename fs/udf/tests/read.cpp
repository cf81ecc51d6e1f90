// Host-made UDF volumes read back through a loop unit: every file of the
// genisoimage tree with the host's sizes and contents under its 8-bit and
// 16-bit CS0 names; each mkudffs revision and partition layout (plain,
// virtual of both table versions, sparable, metadata, space bitmap and
// table, short and long descriptors, 512- to 2048-byte blocks) mounts with
// the free count the host's udfinfo reports; the mount options.
#include <ulvek/errno.h>
#include <ulvek/string.h>

#include "../../fat/tests/fat_fixture.h"
#include "udf_fixtures.h"

namespace {

const udf_fixture_image& image(const char* name) {
    for (const auto& img : udf_fixture_images)
        if (!strcmp(img.name, name)) return img;
    return udf_fixture_images[0];
}

long lstat_at(fat_image& img, const char* rel, user_stat64* st) {
    char p[400];
    kernel_ds_scope ds;
    return sys_lstat64(img.at(rel, p, sizeof(p)), st);
}

constexpr u32 UDF_MAGIC = 0x15013346;

}  // namespace

KTEST_SUITE(genisoimage_tree) {
    fat_image img(image("g102").start, image("g102").end, "udf");
    if (!KT_EXPECT(t, img.ok())) return;
    if (!KT_EXPECT_EQ(t, img.mount("udf", ""), 0)) return;
    kernel_ds_scope ds;
    static char p[600];
    for (const auto& e : udf_fixture_tree) {
        img.at(e.path, p, sizeof(p));
        user_stat64 st;
        if (!KT_EXPECT_EQ(t, sys_lstat64(p, &st), 0)) {
            printk("  path: %s\n", e.path);
            continue;
        }
        if (e.type == 'd') {
            KT_EXPECT(t, S_ISDIR(st.st_mode));
            continue;
        }
        KT_EXPECT(t, S_ISREG(st.st_mode));
        KT_EXPECT_EQ(t, st.st_size, static_cast<s64>(e.size));
        u32 crc = 0;
        if (!KT_EXPECT_EQ(t, file_crc(p, &crc), static_cast<long>(e.size)) || !KT_EXPECT_EQ(t, crc, e.crc))
            printk("  file: %s\n", e.path);
    }
    KT_EXPECT_EQ(t, fat_list(img.at("/many", p, sizeof(p)), nullptr, 0), 120L);
    KT_EXPECT_EQ(t, fat_list(img.at("/emptydir", p, sizeof(p)), nullptr, 0), 0L);
    // Names differing only in case are different names.
    user_stat64 st;
    KT_EXPECT_EQ(t, lstat_at(img, "/readme.txt", &st), static_cast<long>(-ENOENT));
    KT_EXPECT_EQ(t, lstat_at(img, "/README.TXT/x", &st), static_cast<long>(-ENOTDIR));
    // The listing gives each name under the number its inode has.
    long fd = sys_openat(AT_FDCWD, img.dir(), O_RDONLY | O_DIRECTORY, 0);
    if (KT_EXPECT(t, fd >= 0)) {
        static char ents[8192];
        long n = sys_getdents64(fd, ents, sizeof(ents));
        KT_EXPECT_EQ(t, lstat_at(img, "/big.bin", &st), 0L);
        bool seen = false;
        for (long off = 0; off < n;) {
            u64 ino;
            u16 reclen;
            memcpy(&ino, ents + off, 8);
            memcpy(&reclen, ents + off + 16, 2);
            if (!strcmp(ents + off + 19, "big.bin")) {
                seen = true;
                KT_EXPECT_EQ(t, ino, st.st_ino);
            }
            off += reclen;
        }
        KT_EXPECT(t, seen);
        ignore_result(sys_close(fd));
    }
    user_statfs64 sfs;
    if (KT_EXPECT_EQ(t, sys_statfs64(img.dir(), sizeof(sfs), &sfs), 0)) {
        KT_EXPECT_EQ(t, sfs.f_type, UDF_MAGIC);
        KT_EXPECT_EQ(t, sfs.f_namelen, 254u);
        KT_EXPECT_EQ(t, sfs.f_bsize, 2048u);
    }
    // The partition is recorded read-only: no writable mount.
    img.umount();
    KT_EXPECT_EQ(t, img.mount("udf", "", 0), -EACCES);
}

// Each layout mounts read-only, shows an empty root and counts the free
// blocks the host counts.
KTEST_SUITE(revisions_and_layouts) {
    struct row {
        const char* image;
        const char* opts;  // the mount tries the device's block size and 2048 only
        u32 bsize;
        bool free_known;  // a virtual partition has no space map of its own
    };
    static const row rows[] = {
        {"r102", "bs=1024", 1024, true}, {"r150", "", 512, true},     {"r201", "", 512, true},
        {"r201k", "", 2048, true},       {"table", "", 512, true},    {"vat15", "", 2048, false},
        {"vat20", "", 2048, false},      {"spar", "", 2048, true},    {"bdr250", "", 2048, false},
    };
    for (const auto& r : rows) {
        const udf_fixture_image& im = image(r.image);
        fat_image img(im.start, im.end, "udf");
        if (!KT_EXPECT(t, img.ok())) continue;
        if (!KT_EXPECT_EQ(t, img.mount("udf", r.opts), 0)) {
            printk("  image: %s\n", r.image);
            continue;
        }
        char p[80];
        if (!KT_EXPECT_EQ(t, fat_list(img.at("/", p, sizeof(p)), nullptr, 0), 0L)) printk("  image: %s\n", r.image);
        user_stat64 st;
        KT_EXPECT_EQ(t, lstat_at(img, "/", &st), 0L);
        KT_EXPECT_EQ(t, st.st_mode, static_cast<u32>(S_IFDIR | 0755));
        KT_EXPECT_EQ(t, st.st_nlink, 2u);
        user_statfs64 sfs;
        if (KT_EXPECT_EQ(t, sys_statfs64(img.dir(), sizeof(sfs), &sfs), 0)) {
            KT_EXPECT_EQ(t, sfs.f_bsize, r.bsize);
            if (r.free_known && !KT_EXPECT_EQ(t, sfs.f_bfree, static_cast<u64>(im.free)))
                printk("  image: %s\n", r.image);
        }
    }
}

// The owner, group and permission options, and the character sets.
KTEST_SUITE(owner_mode_and_names) {
    struct row {
        const char* opts;
        const char* path;
        u32 mode, uid, gid;
    };
    // genisoimage records no owner: without "uid=" the files have none (-1).
    constexpr u32 NONE = 0xFFFFFFFF;
    static const row rows[] = {
        {"uid=1234,gid=55", "/README.TXT", 0, 1234, 55},
        {"mode=0444,dmode=0500", "/README.TXT", S_IFREG | 0444, NONE, NONE},
        {"mode=0444,dmode=0500", "/Sub Dir", S_IFDIR | 0500, NONE, NONE},
        {"mode=0777,umask=022,uid=0", "/README.TXT", S_IFREG | 0755, 0, NONE},
    };
    fat_image img(image("g102").start, image("g102").end, "udf");
    if (!KT_EXPECT(t, img.ok())) return;
    for (const auto& r : rows) {
        if (!KT_EXPECT_EQ(t, img.mount("udf", r.opts), 0)) continue;
        user_stat64 st;
        if (!KT_EXPECT_EQ(t, lstat_at(img, r.path, &st), 0)) continue;
        if ((r.mode && !KT_EXPECT_EQ(t, st.st_mode, r.mode)) || (r.uid != NONE && !KT_EXPECT_EQ(t, st.st_uid, r.uid)) ||
            (r.gid != NONE && !KT_EXPECT_EQ(t, st.st_gid, r.gid)))
            printk("  options: %s, path %s\n", r.opts, r.path);
    }
    struct name_row {
        const char* opts;
        const char* present;
        const char* absent;
    };
    static const name_row names[] = {
        {"utf8", "/caf\xc3\xa9.txt", "/caf\xe9.txt"},
        {"", "/\xce\xb1\xce\xb2\xce\xb3.txt", nullptr},
        {"", "/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt", nullptr},
        {"iocharset=iso8859-1", "/caf\xe9.txt", "/caf\xc3\xa9.txt"},
        {"iocharset=iso8859-1", "/???.txt", nullptr},
    };
    for (const auto& r : names) {
        if (!KT_EXPECT_EQ(t, img.mount("udf", r.opts), 0)) continue;
        user_stat64 st;
        if (!KT_EXPECT_EQ(t, lstat_at(img, r.present, &st), 0)) printk("  options: %s, name %s\n", r.opts, r.present);
        if (r.absent && !KT_EXPECT_EQ(t, lstat_at(img, r.absent, &st), static_cast<long>(-ENOENT)))
            printk("  options: %s, name %s\n", r.opts, r.absent);
    }
    static const char* const bad[] = {"bs=3000", "uid=-1", "gid=-1", "bogus", "umask=9", "utf8,iocharset=iso8859-1"};
    for (const char* opts : bad)
        if (!KT_EXPECT_EQ(t, img.mount("udf", opts), -EINVAL)) printk("  options: %s\n", opts);
    // A block size the volume was not made with finds no anchor.
    KT_EXPECT_EQ(t, img.mount("udf", "bs=512"), -EINVAL);
    static const char* const good[] = {"bs=2048", "novrs", "unhide,undelete,nostrict", "session=0,lastblock=474",
                                       "anchor=256,volume=1,partition=0,fileset=0,rootdir=0"};
    for (const char* opts : good)
        if (!KT_EXPECT_EQ(t, img.mount("udf", opts), 0)) printk("  options: %s\n", opts);
    static char mounts[4096];
    scratch_fs proc("udfproc", "proc");
    kernel_ds_scope ds;
    KT_EXPECT(t, read_file("/udfproc/mounts", mounts, sizeof(mounts)) > 0);
    if (!KT_EXPECT(t, strstr(mounts, ",anchor=256,utf8 0 0\n") != nullptr)) printk("%s", mounts);
}
