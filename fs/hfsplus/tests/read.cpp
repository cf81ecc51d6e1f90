// HFS+ volumes read back through a loop unit: the whole tree on each
// geometry (4 KiB blocks with 8 KiB catalog nodes, 512-byte blocks with
// small nodes and a catalog of several levels, a volume inside an Apple
// partition map), with owners, modes, device numbers, hard links and
// symbolic links; names in decomposed form found by their precomposed and
// decomposed spellings and in any case; a case-sensitive HFSX volume; the
// mount options, statfs and the option display.
#include <ulvek/errno.h>
#include <ulvek/kdev_t.h>
#include <ulvek/namei.h>
#include <ulvek/seq_file.h>
#include <ulvek/string.h>

#include "hfs_fixture.h"

namespace {

long stat_at(fat_image& img, const char* rel, user_stat64* st) {
    char p[600];
    kernel_ds_scope ds;
    return sys_lstat64(img.at(rel, p, sizeof(p)), st);
}

void check_tree(ktest* t, fat_image& img) {
    kernel_ds_scope ds;
    static char p[600];
    for (const auto& e : hfsplus_fixture_tree) {
        img.at(e.path, p, sizeof(p));
        user_stat64 st;
        if (!check_manifest_entry(t, p, e, st)) {
            KT_EXPECT(t, S_ISCHR(st.st_mode));
            KT_EXPECT_EQ(t, st.st_rdev, static_cast<u64>(new_encode_dev(e.rdev)));
        }
        if (sys_lstat64(p, &st)) continue;
        if (!KT_EXPECT_EQ(t, st.st_uid, e.uid) || !KT_EXPECT_EQ(t, st.st_gid, e.gid) ||
            !KT_EXPECT_EQ(t, static_cast<long>(st.st_mtime), HFSPLUS_FIXTURE_TIME))
            printk("  path: %s\n", e.path);
    }
    // Three names reach one file, which counts them; the private directory
    // holding it is never listed.
    user_stat64 a, b;
    KT_EXPECT_EQ(t, stat_at(img, "/links/h1", &a), 0);
    KT_EXPECT_EQ(t, stat_at(img, "/hello-link", &b), 0);
    KT_EXPECT_EQ(t, a.st_ino, b.st_ino);
    KT_EXPECT_EQ(t, a.st_nlink, 3u);
    static char names[16384];
    KT_EXPECT_EQ(t, fat_list(img.at("/many", p, sizeof(p)), nullptr, 0), static_cast<long>(HFSPLUS_FIXTURE_MANY));
    long n = fat_list(img.at("", p, sizeof(p)), names, sizeof(names));
    KT_EXPECT(t, n > 10);
    KT_EXPECT(t, !strstr(names, "Private"));
    // Listed precomposed and with ":" for the stored "/".
    KT_EXPECT(t, strstr(names, "caf\xc3\xa9.txt") != nullptr);
    KT_EXPECT(t, strstr(names, "a:b.txt") != nullptr);
    // Catalog order is case-folded: hello before README (not by code).
    const char* readme = strstr(names, "README.txt");
    const char* hello = strstr(names, "hello.txt");
    KT_EXPECT(t, readme && hello && hello < readme);
}

}  // namespace

KTEST_SUITE(tree_on_each_geometry) {
    static constexpr const char* images[] = {"plain", "small", "apm"};
    for (const char* name : images) {
        fat_image img(hfsplus_image(name).start, hfsplus_image(name).end, "hfsplus");
        if (!KT_EXPECT(t, img.ok())) continue;
        if (!KT_EXPECT_EQ(t, img.mount("hfsplus", "uid=0,gid=0,umask=022"), 0)) {
            printk("  image: %s\n", name);
            continue;
        }
        check_tree(t, img);
    }
}

KTEST_SUITE(names_case_and_composition) {
    kernel_ds_scope ds;
    fat_image img(hfsplus_image("plain").start, hfsplus_image("plain").end, "hfsplus");
    KT_ASSERT(t, img.ok());
    KT_ASSERT(t, img.mount("hfsplus", "") == 0);
    user_stat64 st, other;
    KT_ASSERT(t, stat_at(img, "/hello.txt", &st) == 0);
    struct {
        const char* name;
        long result;
    } cases[] = {
        {"/HELLO.TXT", 0},
        {"/Hello.Txt", 0},
        {"/hello.txt\xe2\x80\x8d", 0},  // an ignorable joiner folds away
        {"/hello.tx", -ENOENT},
        {"/cafe\xcc\x81.txt", 0},      // the stored, decomposed spelling
        {"/CAF\xc3\x89.TXT", 0},       // precomposed capital
        {"/\xce\x91\xce\x92\xce\x93.TXT", 0},  // Greek capitals fold
    };
    for (const auto& c : cases) {
        long r = stat_at(img, c.name, &other);
        if (!KT_EXPECT_EQ(t, r, c.result)) printk("  name: %s\n", c.name);
        if (!r && !strncmp(c.name, "/h", 2)) KT_EXPECT_EQ(t, other.st_ino, st.st_ino);
    }
    img.umount();
    // Without decomposition the precomposed name is a different key.
    KT_ASSERT(t, img.mount("hfsplus", "nodecompose") == 0);
    KT_EXPECT_EQ(t, stat_at(img, "/caf\xc3\xa9.txt", &other), static_cast<long>(-ENOENT));
    KT_EXPECT_EQ(t, stat_at(img, "/cafe\xcc\x81.txt", &other), 0L);
    img.umount();

    fat_image x(hfsplus_image("hfsx").start, hfsplus_image("hfsx").end, "hfsx", 6);
    KT_ASSERT(t, x.ok());
    KT_ASSERT(t, x.mount("hfsplus", "") == 0);
    char p[80], buf[16];
    KT_EXPECT_EQ(t, read_file(x.at("/Case.txt", p, sizeof(p)), buf, sizeof(buf)), 6L);
    KT_EXPECT_EQ(t, strcmp(buf, "upper\n"), 0);
    KT_EXPECT_EQ(t, read_file(x.at("/case.txt", p, sizeof(p)), buf, sizeof(buf)), 6L);
    KT_EXPECT_EQ(t, strcmp(buf, "lower\n"), 0);
    KT_EXPECT_EQ(t, stat_at(x, "/CASE.TXT", &other), static_cast<long>(-ENOENT));
}

// Characters whose decomposition is longer than a stored decomposition
// may be (Greek with breathing, accent and iota subscript) are stored as
// they are: the name keeps them and stays apart from the name without.
KTEST_SUITE(long_decompositions_keep_the_character) {
    kernel_ds_scope ds;
    fat_image img(hfsplus_image("plain").start, hfsplus_image("plain").end, "hfsgrk");
    KT_ASSERT(t, img.ok());
    KT_ASSERT(t, img.mount("hfsplus", "", 0) == 0);
    char p[100];
    user_stat64 st;
    KT_EXPECT_EQ(t, write_file(img.at("/x\xe1\xbe\x82.txt", p, sizeof(p)), "alpha"), 5L);  // U+1F82
    KT_EXPECT_EQ(t, stat_at(img, "/x.txt", &st), static_cast<long>(-ENOENT));
    img.umount();
    KT_ASSERT(t, img.mount("hfsplus", "") == 0);
    KT_EXPECT_EQ(t, stat_at(img, "/x\xe1\xbe\x82.txt", &st), 0L);
    KT_EXPECT_EQ(t, st.st_size, 5LL);
    KT_EXPECT_EQ(t, stat_at(img, "/x.txt", &st), static_cast<long>(-ENOENT));
    img.umount();
}

KTEST_SUITE(options_statfs_and_display) {
    kernel_ds_scope ds;
    fat_image img(hfsplus_image("plain").start, hfsplus_image("plain").end, "hfsplus");
    KT_ASSERT(t, img.ok());
    static constexpr const char* bad_options[] = {"creator=abc", "type=TOOLONG", "umask=zz", "uid",
                                                  "nls=nosuchset", "bogus", "nls=utf8,nls=cp437"};
    for (const char* bad : bad_options)
        if (!KT_EXPECT_EQ(t, img.mount("hfsplus", bad), static_cast<long>(-EINVAL))) printk("  options: %s\n", bad);
    KT_ASSERT(t, img.mount("hfsplus", "creator=ABCD,uid=7,gid=8,umask=027,nodecompose") == 0);
    user_statfs64 sfs;
    char p[80];
    KT_ASSERT(t, sys_statfs64(img.at("", p, sizeof(p)), sizeof(sfs), &sfs) == 0);
    KT_EXPECT_EQ(t, sfs.f_type, 0x482Bu);
    KT_EXPECT_EQ(t, sfs.f_bsize, 4096u);
    KT_EXPECT_EQ(t, sfs.f_blocks, 4096ULL);
    KT_EXPECT(t, sfs.f_bfree > 0 && sfs.f_bfree < sfs.f_blocks);
    KT_EXPECT_EQ(t, sfs.f_files, 0xFFFFFFFFULL);
    u32 next_cnid;
    u8 b[4];
    KT_ASSERT(t, img.peek(1024 + 64, b, 4));
    next_cnid = hfs_be32(b);
    KT_EXPECT_EQ(t, sfs.f_ffree, 0xFFFFFFFFULL - next_cnid);
    KT_EXPECT_EQ(t, sfs.f_namelen, 255u);
    // The file without owner or mode takes the mount's.
    user_stat64 st;
    KT_ASSERT(t, stat_at(img, "/nomode", &st) == 0);
    KT_EXPECT_EQ(t, st.st_uid, 7u);
    KT_EXPECT_EQ(t, st.st_gid, 8u);
    KT_EXPECT_EQ(t, st.st_mode & 07777, 0640u);
    path pt;
    KT_ASSERT(t, kern_path(img.dir(), WALK_FOLLOW, &pt) == 0);
    char text[128];
    seq_file m;
    seq_init(&m, text, sizeof(text));
    KT_EXPECT_EQ(t, pt.dentry->d_sb->s_op->show_options(&m, pt.dentry), 0);
    text[m.count] = 0;
    KT_EXPECT_EQ(t, strcmp(text, ",creator=ABCD,umask=27,uid=7,gid=8,nls=utf8,nodecompose"), 0);
    path_put(&pt);
}
