// Writing HFS+ volumes: a seeded run of random operations (create, write,
// append, truncate both ways, rename across directories and onto other
// names, unlink, hard links, symbolic links, mkdir and rmdir) against a
// model of the tree, checked as it goes, after a remount, and (through the
// flash volume suite) by the Sleuth Kit on the host after unmount.
#include <ulvek/errno.h>
#include <ulvek/kdev_t.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/string.h>

#include "../hfsplus.h"
#include "hfs_fixture.h"

namespace {

constexpr int NFILES = 24;
constexpr u32 MAX_SIZE = 70000;

// A file of the model: content is seed bytes up to `seeded`, zeros after.
struct model_entry {
    char path[80];
    bool used;
    u32 size, seed, seeded;
    int links;         // extra names (hard links), kept at path + "-L<n>"
    mutable seeded_crc_memo crc;
};

u32 model_crc(const model_entry& f) { return f.crc.of(f.seed, f.seeded, f.size); }

constexpr const char* dirs[] = {"", "/Dir One", "/Dir One/Sub", "/d\xc3\xa9j\xc3\xa0"};
constexpr const char* names[] = {"a.txt", "Bee", "caf\xc3\xa9 \xce\xb1\xce\xb2.txt", "with:colon", "x",
                                 "Long name with spaces and more words.data"};

bool check(ktest* t, const char* root, const model_entry* files) {
    bool ok = true;
    char p[160];
    for (int k = 0; k < NFILES; k++) {
        const model_entry& f = files[k];
        if (!f.used) continue;
        for (int l = -1; l < f.links; l++) {
            if (l < 0) snprintf(p, sizeof(p), "%s%s", root, f.path);
            else snprintf(p, sizeof(p), "%s%s-L%d", root, f.path, l);
            u32 crc = 0;
            long n = file_crc(p, &crc);
            if (!KT_EXPECT_EQ(t, n, static_cast<long>(f.size)) || !KT_EXPECT_EQ(t, crc, model_crc(f))) {
                printk("  model file %s\n", p);
                ok = false;
            }
        }
    }
    return ok;
}

int random_run(ktest* t, const char* root, u32 seed, int ops, model_entry* files) {
    kernel_ds_scope ds;
    char p[160], q[160];
    for (const char* d : dirs)
        if (*d) {
            snprintf(p, sizeof(p), "%s%s", root, d);
            KT_EXPECT_EQ(t, sys_mkdir(p, 0755), 0L);
        }
    memset(files, 0, sizeof(model_entry) * NFILES);
    int failures = 0;
    u32 s = seed;
    for (int op = 0; op < ops && failures < 5; op++) {
        int k = static_cast<int>(lcg_next(&s) % NFILES);
        model_entry& f = files[k];
        snprintf(p, sizeof(p), "%s%s", root, f.path);
        if (!f.used) {
            u32 size = lcg_next(&s) % MAX_SIZE;
            f = {"", true, size, lcg_next(&s) | 1, size, 0};
            snprintf(f.path, sizeof(f.path), "%s/%d %s", dirs[lcg_next(&s) % 4], k, names[lcg_next(&s) % 6]);
            snprintf(p, sizeof(p), "%s%s", root, f.path);
            if (put_seeded(p, f.seed, 0, size, O_WRONLY | O_CREAT | O_EXCL)) failures++;
            continue;
        }
        switch (lcg_next(&s) % 8) {
        case 0:  // append, over any zeros
            if (f.seeded == f.size) {
                u32 n = lcg_next(&s) % 20000;
                if (f.size + n > MAX_SIZE) break;
                if (put_seeded(p, f.seed, f.size, f.size + n, O_WRONLY)) failures++;
                f.size = f.seeded = f.size + n;
            }
            break;
        case 1: {  // shrink
            u32 n = f.size ? lcg_next(&s) % f.size : 0;
            if (sys_truncate(p, n)) failures++;
            f.size = n;
            f.seeded = min(f.seeded, n);
            break;
        }
        case 2: {  // grow with zeros
            u32 n = f.size + lcg_next(&s) % 9000;
            if (sys_truncate(p, n)) failures++;
            f.seeded = min(f.seeded, f.size);
            f.size = n;
            break;
        }
        case 3: {  // rename, links too
            if (f.links) break;
            char to[80];
            snprintf(to, sizeof(to), "%s/%d r%d %s", dirs[lcg_next(&s) % 4], k, op, names[lcg_next(&s) % 6]);
            snprintf(q, sizeof(q), "%s%s", root, to);
            if (sys_renameat2(AT_FDCWD, p, AT_FDCWD, q, 0)) failures++;
            memcpy(f.path, to, sizeof(to));
            break;
        }
        case 4:  // unlink every name
            for (int l = 0; l < f.links; l++) {
                snprintf(q, sizeof(q), "%s-L%d", p, l);
                if (sys_unlink(q)) failures++;
            }
            if (sys_unlink(p)) failures++;
            f.used = false;
            break;
        case 5:  // another name
            if (f.links >= 2) break;
            snprintf(q, sizeof(q), "%s-L%d", p, f.links);
            if (sys_link(p, q)) failures++;
            f.links++;
            break;
        case 6: {  // a directory made and removed, a symbolic link made and removed
            snprintf(q, sizeof(q), "%s/tmpdir%d", root, op);
            if (sys_mkdir(q, 0700) || sys_rmdir(q)) failures++;
            snprintf(q, sizeof(q), "%s/sym%d", root, op);
            char target[160];
            if (sys_symlink(f.path, q) || sys_readlink(q, target, sizeof(target)) != static_cast<long>(strlen(f.path)) ||
                sys_unlink(q))
                failures++;
            break;
        }
        default:
            check(t, root, files);
            break;
        }
        if (failures) printk("  op %d on %s failed\n", op, f.path);
    }
    KT_EXPECT_EQ(t, failures, 0);
    check(t, root, files);
    return failures;
}

}  // namespace

// Random operations on the host-made tree; the model and the untouched
// tree checked after a remount.
KTEST_SUITE(random_operations) {
    static model_entry files[NFILES];
    static constexpr const char* images[] = {"plain", "small"};
    for (const char* name : images) {
        fat_image img(hfsplus_image(name).start, hfsplus_image(name).end, "hfsrw");
        if (!KT_EXPECT(t, img.ok())) continue;
        if (!KT_EXPECT_EQ(t, img.mount("hfsplus", "", 0), 0)) continue;
        char root[64];
        snprintf(root, sizeof(root), "%s/run", img.dir());
        {
            kernel_ds_scope ds;
            KT_EXPECT_EQ(t, sys_mkdir(root, 0755), 0L);
        }
        random_run(t, root, 0x5eed0000 + static_cast<u32>(name[0]), 160, files);
        img.umount();
        if (!KT_EXPECT_EQ(t, img.mount("hfsplus", "", 0), 0)) continue;
        check(t, root, files);
        for (const auto& e : hfsplus_fixture_tree) {
            char p[600];
            user_stat64 st;
            kernel_ds_scope ds;
            if (e.type == 'f') check_manifest_entry(t, img.at(e.path, p, sizeof(p)), e, st);
        }
        img.umount();
    }
}

// Going read-only by a remount writes out what is dirty first: once the
// volume is read-only nothing reaches the device any more.
KTEST_SUITE(remount_read_only_keeps_data) {
    kernel_ds_scope ds;
    fat_image img(hfsplus_image("plain").start, hfsplus_image("plain").end, "hfsrro");
    KT_ASSERT(t, img.ok());
    KT_ASSERT(t, img.mount("hfsplus", "", 0) == 0);
    char p[100], buf[16] = {};
    KT_EXPECT_EQ(t, write_file(img.at("/rro.txt", p, sizeof(p)), "remounted"), 9L);
    KT_EXPECT_EQ(t, sys_mount(img.dev(), img.dir(), "hfsplus", MS_REMOUNT | MS_RDONLY, nullptr), 0L);
    img.umount();
    KT_ASSERT(t, img.mount("hfsplus", "") == 0);
    KT_EXPECT_EQ(t, read_file(img.at("/rro.txt", p, sizeof(p)), buf, sizeof(buf)), 9L);
    KT_EXPECT_EQ(t, strcmp(buf, "remounted"), 0);
    img.umount();
}

// A listing that stopped part-way resumes where it stood although entries
// were added and removed before it.
KTEST_SUITE(listing_resumes_across_changes) {
    fat_image img(hfsplus_image("plain").start, hfsplus_image("plain").end, "hfsls");
    KT_ASSERT(t, img.ok());
    KT_ASSERT(t, img.mount("hfsplus", "", 0) == 0);
    check_listing_resumes(t, img);
    img.umount();
}

// O_DIRECT: a file written and read past the page cache, a write that
// starts past the fork's blocks done buffered, the gap reading as zeroes.
KTEST_SUITE(direct_io) {
    fat_image img(hfsplus_image("plain").start, hfsplus_image("plain").end, "hfsdio");
    KT_ASSERT(t, img.ok());
    KT_ASSERT(t, img.mount("hfsplus", "", 0) == 0);
    check_direct_io_gap(t, img, "hfsplus", 4096);
    img.umount();
}

// A host-made volume (the SATA disk or the flash's "rootfs" partition):
// random operations, then the model as "hfs-model:" lines for the host to compare with what
// the Sleuth Kit reads (check-after-write.sh).
KTEST_LONG_SUITE(flash_volume) {
    static model_entry files[NFILES];
    kernel_ds_scope ds;
    if (!KT_EXPECT_EQ(t, mount_rootfs_partition("hfsplus", "/hfs_flash", "/hfs_flash_dev"), 0L)) return;
    KT_EXPECT_EQ(t, sys_mkdir("/hfs_flash/run", 0755), 0L);
    random_run(t, "/hfs_flash/run", 0x5eed4321, 300, files);
    KT_EXPECT_EQ(t, sys_umount("/hfs_flash", 0), 0L);
    KT_EXPECT_EQ(t, sys_mount("/hfs_flash_dev", "/hfs_flash", "hfsplus", MS_RDONLY, nullptr), 0L);
    check(t, "/hfs_flash/run", files);
    for (const model_entry& f : files) {
        if (!f.used) continue;
        printk(KERN_INFO "hfs-model: %08x %u /run%s\n", model_crc(f), f.size, f.path);
        for (int l = 0; l < f.links; l++)
            printk(KERN_INFO "hfs-model: %08x %u /run%s-L%d\n", model_crc(f), f.size, f.path, l);
    }
    KT_EXPECT_EQ(t, sys_umount("/hfs_flash", 0), 0L);
    ignore_result(sys_unlink("/hfs_flash_dev"));
    printk(KERN_INFO "hfs flash volume: done\n");
}

namespace {

// The catalog record of an item, read through its thread; its length or an
// error.
int read_cat_record(super_block* sb, u32 cnid, u8* rec) {
    hfsplus_find_cursor fd;
    int err = hfsplus_find_init(HFSPLUS_SB(sb)->cat_tree, &fd);
    if (err) return err;
    err = hfsplus_find_cat(sb, cnid, &fd);
    if (!err && (fd.entrylength < 2 || fd.entrylength > static_cast<int>(HFSPLUS_MAX_CAT_REC))) err = -EIO;
    if (!err) {
        hfsplus_bnode_read(fd.bnode, rec, fd.entryoffset, fd.entrylength);
        err = fd.entrylength;
    }
    hfsplus_find_exit(&fd);
    return err;
}

}  // namespace

// New catalog records: a folder carries the sub-folder-count flag and
// counts in its parent on HFSX only; a file takes the mount's type code;
// a name that exists is refused and leaves no thread record behind.
KTEST_SUITE(catalog_records) {
    kernel_ds_scope ds;
    static const char* const images[] = {"plain", "hfsx"};
    for (const char* name : images) {
        unsigned before = t->failures;
        fat_image img(hfsplus_image(name).start, hfsplus_image(name).end, "hfscat");
        KT_ASSERT(t, img.ok() && img.mount("hfsplus", "type=TEXT", 0) == 0);
        char p[100];
        inode* root = inode_at(img.dir());
        KT_ASSERT(t, root);
        super_block* sb = root->i_sb;
        const bool hfsx = test_bit(HFSPLUS_SB_HFSX, &HFSPLUS_SB(sb)->flags);
        KT_EXPECT_EQ(t, hfsx, !strcmp(name, "hfsx"));
        const u32 subfolders = HFSPLUS_I(root)->subfolders;
        static u8 rec[HFSPLUS_MAX_CAT_REC];
        KT_EXPECT_EQ(t, sys_mkdir(img.at("/catdir", p, sizeof(p)), 0755), 0L);
        inode* dir = inode_at(p);
        if (KT_EXPECT(t, dir) && KT_EXPECT_EQ(t, read_cat_record(sb, static_cast<u32>(dir->i_ino), rec), 88)) {
            KT_EXPECT_EQ(t, hfs_be16(rec), HFSPLUS_FOLDER);
            KT_EXPECT_EQ(t, hfs_be16(rec + 2), hfsx ? 0x0010 : 0);
        }
        KT_EXPECT_EQ(t, HFSPLUS_I(root)->subfolders, subfolders + (hfsx ? 1 : 0));
        KT_EXPECT_EQ(t, write_file(img.at("/cat.txt", p, sizeof(p)), "text"), 4L);
        inode* file = inode_at(p);
        if (KT_EXPECT(t, file) && KT_EXPECT_EQ(t, read_cat_record(sb, static_cast<u32>(file->i_ino), rec), 248)) {
            KT_EXPECT_EQ(t, hfs_be16(rec + 2), 0x0002);
            KT_EXPECT_EQ(t, memcmp(rec + 48, "TEXT", 4), 0);
            KT_EXPECT_EQ(t, memcmp(rec + 52, "????", 4), 0);
        }
        if (file) {
            mutex_lock(&HFSPLUS_SB(sb)->vh_mutex);
            const u32 unused = HFSPLUS_SB(sb)->next_cnid;
            const qstr taken = {reinterpret_cast<const unsigned char*>("cat.txt"), 0, 7};
            KT_EXPECT_EQ(t, hfsplus_create_cat(unused, root, &taken, file), -EEXIST);
            KT_EXPECT_EQ(t, read_cat_record(sb, unused, rec), -ENOENT);
            mutex_unlock(&HFSPLUS_SB(sb)->vh_mutex);
        }
        img.umount();
        if (t->failures != before) printk("  image %s\n", name);
    }
}
