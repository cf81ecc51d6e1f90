// Writing HFS volumes: the namespace rules (names equal in any case, a
// non-empty folder, renaming over a name, the locked flag), freeing the
// blocks of an unlinked open file at once, and a seeded run of random
// operations (create, write, append, truncate both ways, resource forks,
// rename across folders, unlink, mkdir and rmdir) against a model, checked
// after a remount and (through the flash volume suite) by hfsutils on the
// host after unmount.
#include <ulvek/errno.h>
#include <ulvek/kdev_t.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/namei.h>
#include <ulvek/string.h>

#include "hfs_fixture.h"

extern "C" long sys_chmod(const char* filename, u16 mode);

namespace {

constexpr int NFILES = 16;
constexpr u32 MAX_SIZE = 60000;

// One fork of a model file: seed bytes up to `seeded`, zeros after.
struct model_fork {
    u32 size, seed, seeded;
    mutable seeded_crc_memo crc;
};

struct model_entry {
    char path[64];
    bool used;
    model_fork fork[2];  // data, resource
};

u32 fork_crc(const model_fork& f) { return f.crc.of(f.seed, f.seeded, f.size); }

constexpr const char* dirs[] = {"", "/Dir One", "/Dir One/Sub", "/d\xe9j\xe0"};
constexpr const char* names[] = {"a.txt", "Bee", "with:colon", "x", "Name of thirty-one bytes here!!"};

void fork_path(char* p, size_t n, const char* root, const model_entry& f, int fork) {
    snprintf(p, n, "%s%s%s", root, f.path, fork ? "/rsrc" : "");
}

bool check(ktest* t, const char* root, const model_entry* files) {
    bool ok = true;
    char p[160];
    for (int k = 0; k < NFILES; k++) {
        const model_entry& f = files[k];
        if (!f.used) continue;
        for (int fork = 0; fork < 2; fork++) {
            fork_path(p, sizeof(p), root, f, fork);
            u32 crc = 0;
            long n = file_crc(p, &crc);
            if (!KT_EXPECT_EQ(t, n, static_cast<long>(f.fork[fork].size)) ||
                !KT_EXPECT_EQ(t, crc, fork_crc(f.fork[fork]))) {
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
        if (!f.used) {
            u32 size = lcg_next(&s) % MAX_SIZE;
            f = {"", true, {{size, lcg_next(&s) | 1, size}, {0, 0, 0}}};
            snprintf(f.path, sizeof(f.path), "%s/%d %s", dirs[lcg_next(&s) % 4], k, names[lcg_next(&s) % 5]);
            // Names are cut at 31 bytes on disk: the model keeps the cut name.
            char* leaf = strrchr(f.path, '/') + 1;
            if (strlen(leaf) > 31) leaf[31] = 0;
            snprintf(p, sizeof(p), "%s%s", root, f.path);
            if (put_seeded(p, f.fork[0].seed, 0, size, O_WRONLY | O_CREAT | O_EXCL)) failures++;
            continue;
        }
        int fork = static_cast<int>(lcg_next(&s) % 2);
        model_fork& m = f.fork[fork];
        fork_path(p, sizeof(p), root, f, fork);
        switch (lcg_next(&s) % 7) {
        case 0:  // append (a fresh seed on an empty fork), over any zeros
            if (m.seeded == m.size) {
                u32 n = lcg_next(&s) % 20000;
                if (m.size + n > MAX_SIZE) break;
                if (!m.size) m.seed = lcg_next(&s) | 1;
                if (put_seeded(p, m.seed, m.size, m.size + n, O_WRONLY)) failures++;
                m.size = m.seeded = m.size + n;
            }
            break;
        case 1: {  // shrink
            u32 n = m.size ? lcg_next(&s) % m.size : 0;
            if (sys_truncate(p, n)) failures++;
            m.size = n;
            m.seeded = min(m.seeded, n);
            break;
        }
        case 2: {  // grow with zeros
            u32 n = m.size + lcg_next(&s) % 9000;
            if (sys_truncate(p, n)) failures++;
            m.seeded = min(m.seeded, m.size);
            m.size = n;
            break;
        }
        case 3: {  // rename, over another model file's name at times
            char to[64];
            int other = static_cast<int>(lcg_next(&s) % NFILES);
            if (other != k && files[other].used && lcg_next(&s) % 2) {
                memcpy(to, files[other].path, sizeof(to));
                files[other].used = false;
            } else {
                snprintf(to, sizeof(to), "%s/%d r%d", dirs[lcg_next(&s) % 4], k, op);
            }
            snprintf(p, sizeof(p), "%s%s", root, f.path);
            snprintf(q, sizeof(q), "%s%s", root, to);
            if (sys_renameat2(AT_FDCWD, p, AT_FDCWD, q, 0)) failures++;
            memcpy(f.path, to, sizeof(to));
            break;
        }
        case 4:  // unlink
            snprintf(p, sizeof(p), "%s%s", root, f.path);
            if (sys_unlink(p)) failures++;
            f.used = false;
            break;
        case 5:  // a folder made, filled, refused while full, emptied and removed
            snprintf(q, sizeof(q), "%s/tmpdir%d", root, op);
            snprintf(p, sizeof(p), "%s/tmpdir%d/in", root, op);
            if (sys_mkdir(q, 0700) || put_seeded(p, 1, 0, 10, O_WRONLY | O_CREAT) || sys_rmdir(q) != -ENOTEMPTY ||
                sys_unlink(p) || sys_rmdir(q))
                failures++;
            break;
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

u64 free_blocks(fat_image& img) {
    user_statfs64 sf;
    return sys_statfs64(img.dir(), sizeof(sf), &sf) ? 0 : sf.f_bfree;
}

}  // namespace

KTEST_SUITE(namespace_rules) {
    fat_image img(hfs_image("plain").start, hfs_image("plain").end, "hfsns");
    KT_ASSERT(t, img.ok());
    KT_ASSERT(t, img.mount("hfs", "", 0) == 0);
    kernel_ds_scope ds;
    char p[160], q[160];
    KT_EXPECT_EQ(t, put_seeded(img.at("/Readme", p, sizeof(p)), 1, 0, 10, O_WRONLY | O_CREAT | O_EXCL),
                 static_cast<long>(-EEXIST));
    KT_EXPECT_EQ(t, sys_rmdir(img.at("/Docs", p, sizeof(p))), static_cast<long>(-ENOTEMPTY));
    // Renaming over a name removes the file that had it.
    KT_EXPECT_EQ(t, sys_renameat2(AT_FDCWD, img.at("/hello.txt", p, sizeof(p)), AT_FDCWD,
                                  img.at("/Docs/big.bin", q, sizeof(q)), 0), 0L);
    u32 crc;
    KT_EXPECT_EQ(t, file_crc(q, &crc), 12L);
    // Clearing the write bits locks the file (mode 0444 after remount);
    // owner changes to another user are kept out without an error.
    KT_EXPECT_EQ(t, sys_chmod(img.at("/README", p, sizeof(p)), 0444), 0L);
    user_stat64 st;
    // An unlinked open file gives its blocks back at once.
    u64 before = free_blocks(img);
    long fd = sys_openat(AT_FDCWD, img.at("/Docs/Deep/Deeper/leaf.txt", p, sizeof(p)), O_RDONLY, 0);
    KT_EXPECT(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_unlink(p), 0L);
    KT_EXPECT(t, free_blocks(img) > before);
    ignore_result(sys_close(fd));
    // A folder holds at most 32764 items (its size counts two more): the
    // count is the folder record's, so it is set rather than made here.
    {
        path dp;
        KT_ASSERT(t, kern_path(img.at("/Docs/Deep", p, sizeof(p)), 0, &dp) == 0);
        inode* dir = dp.dentry->d_inode;
        const loff_t size = dir->i_size;
        dir->i_size = 32767;
        KT_EXPECT_EQ(t, sys_mkdir(img.at("/Docs/Deep/full", q, sizeof(q)), 0755), static_cast<long>(-ENOSPC));
        KT_EXPECT_EQ(t, put_seeded(q, 1, 0, 10, O_WRONLY | O_CREAT | O_EXCL), static_cast<long>(-ENOSPC));
        dir->i_size = 32766;
        KT_EXPECT_EQ(t, sys_mkdir(q, 0755), 0L);
        KT_EXPECT_EQ(t, dir->i_size, 32767);
        KT_EXPECT_EQ(t, sys_rmdir(q), 0L);
        dir->i_size = size;
        path_put(&dp);
    }
    img.umount();
    KT_ASSERT(t, img.mount("hfs", "", 0) == 0);
    KT_EXPECT_EQ(t, sys_lstat64(img.at("/README", p, sizeof(p)), &st), 0);
    KT_EXPECT_EQ(t, st.st_mode & 0777, 0444u);
    KT_EXPECT_EQ(t, sys_lstat64(img.at("/hello.txt", p, sizeof(p)), &st), static_cast<long>(-ENOENT));
    KT_EXPECT_EQ(t, sys_lstat64(img.at("/Docs/Deep/Deeper/leaf.txt", p, sizeof(p)), &st), static_cast<long>(-ENOENT));
    img.umount();
}

// Random operations on the host-made tree; the model and the untouched
// tree checked after a remount.
KTEST_SUITE(random_operations) {
    static model_entry files[NFILES];
    fat_image img(hfs_image("plain").start, hfs_image("plain").end, "hfsrw");
    KT_ASSERT(t, img.ok());
    KT_ASSERT(t, img.mount("hfs", "", 0) == 0);
    char root[64];
    snprintf(root, sizeof(root), "%s/run", img.dir());
    {
        kernel_ds_scope ds;
        // The filler leaves little room: the run meets a full volume too.
        char p[80];
        KT_EXPECT_EQ(t, sys_unlink(img.at("/filler", p, sizeof(p))), 0L);
        KT_EXPECT_EQ(t, sys_mkdir(root, 0755), 0L);
    }
    random_run(t, root, 0x5eed0001, 150, files);
    img.umount();
    KT_ASSERT(t, img.mount("hfs", "", 0) == 0);
    check(t, root, files);
    for (const auto& e : hfs_fixture_tree) {
        char p[300];
        user_stat64 st;
        kernel_ds_scope ds;
        if (e.type != 'f' || !strcmp(e.path, "/filler")) continue;
        u32 crc = 0;
        if (!KT_EXPECT_EQ(t, file_crc(img.at(e.path, p, sizeof(p)), &crc), static_cast<long>(e.size)) ||
            !KT_EXPECT_EQ(t, crc, e.crc) || !KT_EXPECT_EQ(t, sys_lstat64(p, &st), 0))
            printk("  path: %s\n", e.path);
    }
    img.umount();
}

// A host-made volume, the SATA disk or the flash's "rootfs" partition (no
// backup MDB there: the device may run past the volume): random operations, then the
// model as "hfs-model:" lines for the host to compare with what hfsutils
// reads (check-after-write.sh).
KTEST_LONG_SUITE(flash_volume) {
    static model_entry files[NFILES];
    kernel_ds_scope ds;
    if (!KT_EXPECT_EQ(t, mount_rootfs_partition("hfs", "/hfs_flash", "/hfs_flash_dev"), 0L)) return;
    KT_EXPECT_EQ(t, sys_mkdir("/hfs_flash/run", 0755), 0L);
    random_run(t, "/hfs_flash/run", 0x5eed4321, 150, files);
    KT_EXPECT_EQ(t, sys_umount("/hfs_flash", 0), 0L);
    KT_EXPECT_EQ(t, sys_mount("/hfs_flash_dev", "/hfs_flash", "hfs", MS_RDONLY, nullptr), 0L);
    check(t, "/hfs_flash/run", files);
    for (const model_entry& f : files) {
        if (!f.used) continue;
        printk(KERN_INFO "hfs-model: %08x %u %08x %u /run%s\n", fork_crc(f.fork[0]), f.fork[0].size,
               fork_crc(f.fork[1]), f.fork[1].size, f.path);
    }
    KT_EXPECT_EQ(t, sys_umount("/hfs_flash", 0), 0L);
    ignore_result(sys_unlink("/hfs_flash_dev"));
    printk(KERN_INFO "hfs flash volume: done\n");
}

// O_DIRECT: a file written and read past the page cache, a write that
// starts past the fork's blocks done buffered, the gap reading as zeroes.
KTEST_SUITE(direct_io) {
    fat_image img(hfs_image("plain").start, hfs_image("plain").end, "hfsdio");
    KT_ASSERT(t, img.ok());
    KT_ASSERT(t, img.mount("hfs", "", 0) == 0);
    check_direct_io_gap(t, img, "hfs", 512);
    img.umount();
}

// A listing that stopped part-way resumes where it stood although entries
// were added and removed before it.
KTEST_SUITE(listing_resumes_across_changes) {
    fat_image img(hfs_image("plain").start, hfs_image("plain").end, "hfsls");
    KT_ASSERT(t, img.ok());
    KT_ASSERT(t, img.mount("hfs", "", 0) == 0);
    check_listing_resumes(t, img);
    img.umount();
}

// Cutting a file with overflow extents to nothing gives back every block
// it had; written again after a remount, no stale record maps its blocks.
KTEST_SUITE(truncation_frees_overflow_extents) {
    fat_image img(hfs_image("plain").start, hfs_image("plain").end, "hfstr");
    KT_ASSERT(t, img.ok());
    KT_ASSERT(t, img.mount("hfs", "", 0) == 0);
    kernel_ds_scope ds;
    char p[160];
    user_stat64 st;
    user_statfs64 sf;
    KT_ASSERT(t, sys_lstat64(img.at("/frag.bin", p, sizeof(p)), &st) == 0);
    KT_ASSERT(t, sys_statfs64(img.dir(), sizeof(sf), &sf) == 0L);
    const u64 before = sf.f_bfree;
    KT_EXPECT_EQ(t, sys_truncate(p, 0), 0L);
    KT_EXPECT_EQ(t, free_blocks(img), before + st.st_blocks * 512 / sf.f_bsize);
    img.umount();
    KT_ASSERT(t, img.mount("hfs", "", 0) == 0);
    KT_EXPECT_EQ(t, free_blocks(img), before + st.st_blocks * 512 / sf.f_bsize);
    KT_EXPECT_EQ(t, put_seeded(p, 9, 0, 45000, O_WRONLY), 0L);
    img.umount();
    KT_ASSERT(t, img.mount("hfs", "", 0) == 0);
    u32 crc = 0;
    KT_EXPECT_EQ(t, file_crc(p, &crc), 45000L);
    KT_EXPECT_EQ(t, crc, seeded_crc(9, 45000, 45000));
    // The other files keep their contents.
    for (const auto& e : hfs_fixture_tree) {
        if (e.type == 'd' || !strcmp(e.path, "/frag.bin")) continue;
        if (!KT_EXPECT_EQ(t, file_crc(img.at(e.path, p, sizeof(p)), &crc), static_cast<long>(e.size)) ||
            !KT_EXPECT_EQ(t, crc, e.crc))
            printk("  file: %s\n", e.path);
    }
    img.umount();
}
