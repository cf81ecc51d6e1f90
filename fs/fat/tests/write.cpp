// Writing FAT volumes of each width: files created, written, appended,
// truncated, renamed across directories and removed, long and short names,
// a full volume, and a seeded run of random operations against a model of
// the tree, checked again after a remount.
#include <ulvek/blkdev.h>
#include <ulvek/errno.h>
#include <ulvek/genhd.h>
#include <ulvek/kdev_t.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "fat_fixture.h"
#include "../../../block/tests/ram_disk_fixture.h"
#include "../../../tests/kernel/host-volume.h"

extern "C" long sys_fsync(unsigned int fd);

namespace {

constexpr const char* WRITE_OPTS = "umask=022,utf8,tz=UTC";

// The byte at offset k of content seeded s.
u8 content_byte(u32 s, u32 k) { return static_cast<u8>((k * 131 + s * 7 + (k >> 9) * s) ^ (s >> 3)); }

u32 content_crc(u32 s, u32 from, u32 n, u32 crc) {
    static u8 buf[512];
    while (n) {
        u32 m = min(n, static_cast<u32>(sizeof(buf)));
        for (u32 k = 0; k < m; k++) buf[k] = content_byte(s, from + k);
        crc = crc32_le(crc, buf, m);
        from += m;
        n -= m;
    }
    return crc;
}

// Writes n bytes of content s at offset off; the count written or an error.
long write_content(const char* path, u32 s, u32 off, u32 n, int flags = O_WRONLY | O_CREAT) {
    kernel_ds_scope ds;
    long fd = sys_openat(AT_FDCWD, path, flags, 0644);
    if (fd < 0) return fd;
    static char buf[2048];
    long done = 0;
    while (static_cast<u32>(done) < n) {
        u32 m = min(n - static_cast<u32>(done), static_cast<u32>(sizeof(buf)));
        for (u32 k = 0; k < m; k++) buf[k] = static_cast<char>(content_byte(s, off + done + k));
        long w = sys_pwrite64(static_cast<unsigned>(fd), buf, m, 0, off + static_cast<u32>(done), 0);
        if (w <= 0) {
            done = done ? done : w;
            break;
        }
        done += w;
    }
    ignore_result(sys_close(fd));
    return done;
}

long truncate_to(const char* path, long size) {
    kernel_ds_scope ds;
    return sys_truncate(path, size);
}

long rename_path(const char* a, const char* b) {
    kernel_ds_scope ds;
    return sys_renameat2(AT_FDCWD, a, AT_FDCWD, b, 0);
}

// One file of the model: its path and its content as runs of seeds.
struct model_file {
    char path[96];
    bool used;
    u32 size;
    // Content: bytes [0, split) from seed a at their own offsets, then zeros
    // up to zero_end, then seed b from zero_end on; enough for the ops below.
    u32 seed_a, split, zero_end, seed_b;
};

u32 model_crc(const model_file& f) {
    u32 crc = 0xFFFFFFFF;
    u32 a = min(f.split, f.size);
    crc = content_crc(f.seed_a, 0, a, crc);
    u32 z = min(f.zero_end, f.size);
    static const u8 zeros[256] = {};
    for (u32 k = a; k < z;) {
        u32 m = min(z - k, 256u);
        crc = crc32_le(crc, zeros, m);
        k += m;
    }
    if (f.size > z) crc = content_crc(f.seed_b, z, f.size - z, crc);
    return crc;
}

bool check_model(ktest* t, const char* root, model_file* files, int n) {
    bool ok = true;
    char p[200];
    for (int k = 0; k < n; k++) {
        if (!files[k].used) continue;
        u32 crc = 0;
        snprintf(p, sizeof(p), "%s%s", root, files[k].path);
        long got = file_crc(p, &crc);
        if (!KT_EXPECT_EQ(t, got, static_cast<long>(files[k].size)) || !KT_EXPECT_EQ(t, crc, model_crc(files[k]))) {
            printk("  model file %s\n", files[k].path);
            ok = false;
        }
    }
    return ok;
}

constexpr const char* dirs[] = {"", "/Dir One", "/Dir One/sub", "/d2"};
constexpr const char* names[] = {"a.txt", "B.TXT", "long file name number one.data", "x", "Mixed.Case",
                                 "caf\xc3\xa9 \xce\xb1\xce\xb2", "n12345678.abc", "zz"};

u32 rnd(u32* state) {
    *state = *state * 1103515245 + 12345;
    return (*state >> 8) & 0xFFFFFF;
}

// Whether a listing holds "lo" + four hexadecimal digits + "~" + a digit + ".txt".
bool has_hex_alias(const char* list) {
    for (const char* s = list; s && *s;) {
        const char* nl = strchr(s, '\n');
        size_t len = nl ? static_cast<size_t>(nl - s) : strlen(s);
        bool hex = len == 12 && !memcmp(s, "lo", 2) && s[6] == '~' && s[7] >= '1' && s[7] <= '8' && !memcmp(s + 8, ".txt", 4);
        for (int k = 2; hex && k < 6; k++) hex = (s[k] >= '0' && s[k] <= '9') || (s[k] >= 'a' && s[k] <= 'f');
        if (hex) return true;
        s = nl ? nl + 1 : nullptr;
    }
    return false;
}

}  // namespace

// A long name and its short alias name one file: looked up by both and
// removed by one, it is gone by the other too.
KTEST_SUITE(long_and_short_names_share_one_dentry) {
    fat_image img(fat_fixture_images[0].name, "cs");
    if (!KT_EXPECT(t, img.ok()) || !KT_EXPECT_EQ(t, img.mount("vfat", WRITE_OPTS, 0), 0)) return;
    kernel_ds_scope ds;
    char p[200], q[200];
    user_stat64 st;
    img.at("/spelled out name.txt", p, sizeof(p));
    img.at("/SPELLE~1.TXT", q, sizeof(q));
    KT_EXPECT_EQ(t, write_content(p, 3, 0, 100), 100L);
    KT_EXPECT_EQ(t, sys_lstat64(q, &st), 0L);
    KT_EXPECT_EQ(t, sys_lstat64(p, &st), 0L);
    KT_EXPECT_EQ(t, sys_unlink(p), 0L);
    KT_EXPECT_EQ(t, sys_lstat64(q, &st), static_cast<long>(-ENOENT));
    KT_EXPECT_EQ(t, sys_lstat64(p, &st), static_cast<long>(-ENOENT));
    img.umount();
}

KTEST_SUITE(write_basics) {
    for (const auto& fx : fat_fixture_images) {
        fat_image img(fx.name, "wr");
        if (!KT_EXPECT(t, img.ok()) || !KT_EXPECT_EQ(t, img.mount("vfat", WRITE_OPTS, 0), 0)) continue;
        kernel_ds_scope ds;
        char p[200], q[200];
        u32 crc = 0;
        const char* f = img.at("/new file with a long name.txt", p, sizeof(p));
        KT_EXPECT_EQ(t, write_content(f, 1, 0, 10000), 10000L);
        KT_EXPECT_EQ(t, write_content(f, 1, 10000, 5000), 5000L);
        KT_EXPECT_EQ(t, file_crc(f, &crc), 15000L);
        KT_EXPECT_EQ(t, crc, content_crc(1, 0, 15000, 0xFFFFFFFF));
        // Shrink, then grow: the gap reads as zeros.
        KT_EXPECT_EQ(t, truncate_to(f, 3000), 0L);
        KT_EXPECT_EQ(t, truncate_to(f, 9000), 0L);
        model_file m = {"", true, 9000, 1, 3000, 9000, 0};
        KT_EXPECT_EQ(t, file_crc(f, &crc), 9000L);
        KT_EXPECT_EQ(t, crc, model_crc(m));
        // Directories, and moves between them.
        KT_EXPECT_EQ(t, sys_mkdir(img.at("/New Dir", q, sizeof(q)), 0755), 0L);
        KT_EXPECT_EQ(t, write_content(img.at("/New Dir/a.txt", q, sizeof(q)), 2, 0, 700), 700L);
        KT_EXPECT_EQ(t, rename_path(f, img.at("/New Dir/moved.txt", q, sizeof(q))), 0L);
        KT_EXPECT_EQ(t, rename_path(img.at("/New Dir", p, sizeof(p)), img.at("/deep/level1/Renamed Dir", q, sizeof(q))), 0L);
        KT_EXPECT_EQ(t, sys_rmdir(img.at("/deep", p, sizeof(p))), -ENOTEMPTY);
        // Short names alone, and lower-case ones.
        KT_EXPECT_EQ(t, write_content(img.at("/UPPER.TXT", p, sizeof(p)), 3, 0, 10), 10L);
        KT_EXPECT_EQ(t, write_content(img.at("/lower.x", p, sizeof(p)), 4, 0, 11), 11L);
        for (int k = 1; k <= 10; k++) {
            snprintf(q, sizeof(q), "/longfilename%d.txt", k);
            KT_EXPECT_EQ(t, write_content(img.at(q, p, sizeof(p)), 10 + k, 0, 20), 20L);
        }
        // Names refused.
        KT_EXPECT_EQ(t, write_content(img.at("/bad*name", p, sizeof(p)), 5, 0, 1), -EINVAL);
        KT_EXPECT_EQ(t, write_content(img.at("/space at end ", p, sizeof(p)), 5, 0, 1), -EINVAL);
        KT_EXPECT_EQ(t, write_content(img.at("/...", p, sizeof(p)), 5, 0, 1), -ENOENT);
        static char longname[300];
        static char lp[400];
        memset(longname, 'n', 256);
        longname[0] = '/';
        longname[257] = 0;
        memset(longname + 1, 'n', 256);
        KT_EXPECT_EQ(t, write_content(img.at(longname, lp, sizeof(lp)), 5, 0, 1), -ENAMETOOLONG);
        longname[256] = 0;  // 255 characters
        KT_EXPECT_EQ(t, write_content(img.at(longname, lp, sizeof(lp)), 5, 0, 1), 1L);
        KT_EXPECT_EQ(t, sys_unlink(img.at("/README.TXT", p, sizeof(p))), 0L);
        KT_EXPECT_EQ(t, sys_rmdir(img.at("/emptydir", p, sizeof(p))), 0L);
        img.umount();

        // A fresh mount sees it all.
        if (!KT_EXPECT_EQ(t, img.mount("vfat", WRITE_OPTS, 0), 0)) continue;
        KT_EXPECT_EQ(t, file_crc(img.at("/deep/level1/Renamed Dir/moved.txt", p, sizeof(p)), &crc), 9000L);
        KT_EXPECT_EQ(t, crc, model_crc(m));
        KT_EXPECT_EQ(t, file_crc(img.at("/deep/level1/Renamed Dir/a.txt", p, sizeof(p)), &crc), 700L);
        KT_EXPECT_EQ(t, crc, content_crc(2, 0, 700, 0xFFFFFFFF));
        KT_EXPECT_EQ(t, file_crc(img.at("/deep/level1/Renamed Dir/../../leaf.txt", p, sizeof(p)), &crc), -ENOENT);
        KT_EXPECT_EQ(t, file_crc(img.at("/deep/level1/level2/level3/level4/leaf.txt", p, sizeof(p)), &crc), 5L);
        user_stat64 st;
        KT_EXPECT_EQ(t, sys_lstat64(img.at("/README.TXT", p, sizeof(p)), &st), -ENOENT);
        KT_EXPECT_EQ(t, sys_lstat64(img.at("/emptydir", p, sizeof(p)), &st), -ENOENT);
        KT_EXPECT_EQ(t, sys_lstat64(img.at(longname, lp, sizeof(lp)), &st), 0L);
        img.umount();
        // The aliases vfat made, as msdos lists them.
        if (KT_EXPECT_EQ(t, img.mount("msdos", "umask=022"), 0)) {
            static char list[8192];
            KT_EXPECT(t, fat_list(img.dir(), list, sizeof(list)) > 0);
            KT_EXPECT(t, strstr(list, "upper.txt") != nullptr);
            KT_EXPECT(t, strstr(list, "longfi~1.txt") != nullptr);
            KT_EXPECT(t, strstr(list, "longfi~9.txt") != nullptr);
            KT_EXPECT(t, has_hex_alias(list));  // the tenth: two bytes, four digits, ~ and one
            img.umount();
        }
    }
}

// Filling the volume: writes stop with ENOSPC, and the space comes back.
KTEST_SUITE(full_volume) {
    fat_image img("fat12", "full");
    if (!KT_EXPECT(t, img.ok()) || !KT_EXPECT_EQ(t, img.mount("vfat", WRITE_OPTS, 0), 0)) return;
    kernel_ds_scope ds;
    user_statfs64 before, after;
    KT_EXPECT_EQ(t, sys_statfs64(img.dir(), sizeof(before), &before), 0L);
    char p[120];
    long total = 0;
    long w = 0;
    for (int k = 0; k < 20 && w >= 0; k++) {
        snprintf(p, sizeof(p), "%s/filler%d", img.dir(), k);
        w = write_content(p, 30 + k, 0, 200000);
        if (w > 0) total += w;
        if (w >= 0 && w < 200000) break;
    }
    KT_EXPECT(t, total > 1000000 && total <= static_cast<long>(before.f_bfree * before.f_bsize));
    // What a failed page write had allocated went back: less than a page is left.
    user_statfs64 full;
    KT_EXPECT_EQ(t, sys_statfs64(img.dir(), sizeof(full), &full), 0L);
    KT_EXPECT(t, full.f_bfree * full.f_bsize < 4096);
    snprintf(p, sizeof(p), "%s/one more", img.dir());
    long more = write_content(p, 1, 0, 100000);
    KT_EXPECT(t, more == -ENOSPC || (more >= 0 && more < 4096));
    for (int k = 0; k < 20; k++) {
        snprintf(p, sizeof(p), "%s/filler%d", img.dir(), k);
        ignore_result(sys_unlink(p));
    }
    snprintf(p, sizeof(p), "%s/one more", img.dir());
    ignore_result(sys_unlink(p));
    KT_EXPECT_EQ(t, sys_statfs64(img.dir(), sizeof(after), &after), 0L);
    KT_EXPECT_EQ(t, after.f_bfree, before.f_bfree);
}

namespace {

constexpr int NFILES = 32;

// Seeded random operations under root against the model in files (NFILES
// entries); the model is checked as it goes. The number of operations that
// failed.
int random_run(ktest* t, const char* root, u32 seed, int ops, model_file* files) {
    kernel_ds_scope ds;
    char p[200], q[200];
    auto at = [root](const char* rel, char* buf, size_t n) {
        snprintf(buf, n, "%s%s", root, rel);
        return buf;
    };
    for (const char* d : dirs)
        if (*d) KT_EXPECT_EQ(t, sys_mkdir(at(d, p, sizeof(p)), 0755), 0L);
    memset(files, 0, sizeof(model_file) * NFILES);
    u32 state = seed;
    int failures = 0;
    for (int op = 0; op < ops && failures < 5; op++) {
        int k = static_cast<int>(rnd(&state) % NFILES);
        model_file& f = files[k];
        u32 what = rnd(&state) % 6;
        if (!f.used) {
            // Create under a free path.
            u32 size = rnd(&state) % 20000;
            f = {"", true, size, rnd(&state) | 1, size, size, 0};
            snprintf(f.path, sizeof(f.path), "%s/%d %s", dirs[op % 4], k, names[(op + k) % 8]);
            if (write_content(at(f.path, p, sizeof(p)), f.seed_a, 0, size, O_WRONLY | O_CREAT | O_EXCL) !=
                static_cast<long>(size))
                failures++;
            continue;
        }
        switch (what) {
        case 0: {  // append seed a's content
            if (f.zero_end > f.split) break;
            u32 n = rnd(&state) % 9000;
            if (write_content(at(f.path, p, sizeof(p)), f.seed_a, f.size, n, O_WRONLY) != static_cast<long>(n)) failures++;
            f.size += n;
            f.split = f.zero_end = f.size;
            break;
        }
        case 1: {  // shrink
            u32 n = f.size ? rnd(&state) % f.size : 0;
            if (truncate_to(at(f.path, p, sizeof(p)), n)) failures++;
            f.size = n;
            f.split = min(f.split, n);
            f.zero_end = min(f.zero_end, n);
            break;
        }
        case 2: {  // grow with zeros
            if (f.zero_end < f.size && f.size > f.split) break;
            u32 n = f.size + rnd(&state) % 6000;
            if (truncate_to(at(f.path, p, sizeof(p)), n)) failures++;
            f.split = min(f.split, f.size);
            f.size = f.zero_end = n;
            break;
        }
        case 3: {  // move to another directory under another name
            char to[96];
            snprintf(to, sizeof(to), "%s/%d r%u %s", dirs[rnd(&state) % 4], k, op, names[rnd(&state) % 8]);
            if (rename_path(at(f.path, p, sizeof(p)), at(to, q, sizeof(q)))) failures++;
            memcpy(f.path, to, sizeof(to));
            break;
        }
        case 4:  // delete
            if (sys_unlink(at(f.path, p, sizeof(p)))) failures++;
            f.used = false;
            break;
        default:  // check this one
            check_model(t, root, &f, 1);
            break;
        }
    }
    KT_EXPECT_EQ(t, failures, 0);
    check_model(t, root, files, NFILES);
    return failures;
}

}  // namespace

// Seeded random operations against a model, on each width; the model is
// checked as it goes and again after a remount.
KTEST_SUITE(random_operations) {
    static model_file files[NFILES];
    for (const auto& fx : fat_fixture_images) {
        fat_image img(fx.name, "rnd");
        if (!KT_EXPECT(t, img.ok()) || !KT_EXPECT_EQ(t, img.mount("vfat", WRITE_OPTS, 0), 0)) continue;
        random_run(t, img.dir(), 0x5eed0000 + static_cast<u32>(fx.name[3]), 150, files);
        img.umount();
        if (KT_EXPECT_EQ(t, img.mount("vfat", WRITE_OPTS, 0), 0)) {
            check_model(t, img.dir(), files, NFILES);
            fat_check_tree(t, img);  // what the run did not touch
        }
    }
}

// Appending to a file whose part of the FAT is not cached (memory gave
// it back), and removing it, on a RAM disk that counts the requests it
// takes: the table is read ahead in large reads, not 512-byte block by
// block, each of which a writer would wait for under fat_lock (behind
// another reader of the same stick).
KTEST_SUITE(append_reads_fat_ahead) {
    fat_image img("fat16", "fatra");
    KT_ASSERT(t, img.ok() && img.sector_size() == 512);
    ram_disk_node d("fatra", 180, img.bytes() / 512);
    KT_ASSERT(t, d.ok() && img.peek(0, d.data(), img.bytes()));
    kernel_ds_scope ds;
    ignore_result(sys_mkdir("/fat_ra", 0755));
    KT_ASSERT(t, sys_mount(d.path(), "/fat_ra", "vfat", 0, WRITE_OPTS) == 0);
    file* f = filp_open("/fat_ra", O_RDONLY, 0);
    if (KT_EXPECT(t, !IS_ERR(f))) {
        bdev* b = file_inode(f)->i_sb->s_bdev;
        KT_EXPECT_EQ(t, sync_blockdev(b), 0);
        invalidate_bdev(b);
        // The file made first: its directory's blocks are read then.
        KT_EXPECT_EQ(t, write_content("/fat_ra/rec.ts", 9, 0, 0), 0L);
        // 2 MiB in 512-byte clusters: 4,096 FAT entries, 16 blocks of the table.
        constexpr u32 BYTES = 2 << 20;
        const unsigned long before = d.rd()->requests;
        KT_EXPECT_EQ(t, write_content("/fat_ra/rec.ts", 9, 0, BYTES), static_cast<long>(BYTES));
        const unsigned long reads = d.rd()->requests - before;  // after merging
        if (!KT_EXPECT(t, reads <= 2)) printk(KERN_ERR "append_reads_fat_ahead: %lu requests for 16 FAT blocks\n", reads);
        u32 crc = 0;
        KT_EXPECT_EQ(t, file_crc("/fat_ra/rec.ts", &crc), static_cast<long>(BYTES));
        KT_EXPECT_EQ(t, crc, content_crc(9, 0, BYTES, 0xFFFFFFFF));
        // Removing it walks its chain under fat_lock: read ahead the same way.
        KT_EXPECT_EQ(t, sys_sync(), 0L);
        invalidate_bdev(b);
        user_stat64 st;
        KT_EXPECT_EQ(t, sys_lstat64("/fat_ra/rec.ts", &st), 0L);
        const unsigned long before_unlink = d.rd()->requests;
        KT_EXPECT_EQ(t, sys_unlink("/fat_ra/rec.ts"), 0L);
        const unsigned long unlink_reads = d.rd()->requests - before_unlink;
        if (!KT_EXPECT(t, unlink_reads <= 4))  // the directory's blocks and the table's
            printk(KERN_ERR "append_reads_fat_ahead: %lu requests to free 16 FAT blocks\n", unlink_reads);
        ignore_result(filp_close(f, nullptr));
    }
    KT_EXPECT_EQ(t, sys_umount("/fat_ra", 0), 0L);
    ignore_result(sys_rmdir("/fat_ra"));
}

// A create on a dirsync mount whose long name spans two directory
// blocks, the second of which cannot be written: the create fails, and
// the slot already written into the first block is taken back there too
// (left, it is a long-name slot with no entry that the checker reports).
KTEST_SUITE(dirsync_failed_create_takes_back_its_slots) {
    fat_image img("fat16", "fatds");
    KT_ASSERT(t, img.ok() && img.sector_size() == 512 && img.fat_bits() == 16);
    ram_disk_node d("fatds", 181, img.bytes() / 512);
    KT_ASSERT(t, d.ok() && img.peek(0, d.data(), img.bytes()));
    kernel_ds_scope ds;
    ignore_result(sys_mkdir("/fat_ds", 0755));
    KT_ASSERT(t, sys_mount(d.path(), "/fat_ds", "vfat", MS_DIRSYNC, WRITE_OPTS) == 0);
    const u8* root = reinterpret_cast<const u8*>(d.data()) + img.root_offset();
    auto first_free = [&] {
        u32 k = 0;
        while (k < 512 && root[k * 32] && root[k * 32] != 0xE5) k++;
        return k;
    };
    // Short names (one entry each) until the next free entry is the last
    // of its 512-byte block.
    char p[64];
    for (int n = 0; first_free() % 16 != 15 && n < 16; n++) {
        snprintf(p, sizeof(p), "/fat_ds/PAD%02d.TXT", n);
        KT_EXPECT_EQ(t, write_content(p, 1, 0, 0), 0L);
    }
    const u32 slot = first_free();
    KT_ASSERT(t, slot % 16 == 15);
    const sector_t second = img.root_offset() / 512 + slot / 16 + 1;
    ram_disk_fail(d.rd(), OP_WRITE, second, 1, 1000);
    // Fifteen characters: two slots and the short entry.
    KT_EXPECT_EQ(t, write_content("/fat_ds/A long name.txt", 1, 0, 0), static_cast<long>(-EIO));
    ram_disk_fail(d.rd(), OP_WRITE, 0, 0, 0);
    KT_EXPECT_EQ(t, root[slot * 32], 0xE5);
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_lstat64("/fat_ds/A long name.txt", &st), static_cast<long>(-ENOENT));
    KT_EXPECT_EQ(t, sys_umount("/fat_ds", 0), 0L);
    KT_EXPECT_EQ(t, root[slot * 32], 0xE5);
    ignore_result(sys_rmdir("/fat_ds"));
}

// A host-made volume (the SATA disk or the flash's "rootfs" partition):
// random operations, then the model as "fat-model:" lines for the host to compare with what
// its own tools read (fsck-after-write.sh).
KTEST_LONG_SUITE(flash_volume) {
    static model_file files[NFILES];
    kernel_ds_scope ds;
    dev_t volume = ktest_host_volume();
    if (!KT_EXPECT(t, volume != 0)) return;
    ignore_result(sys_mkdir("/fat_flash", 0755));
    KT_ASSERT(t, sys_mknod("/fat_flash_dev", S_IFBLK | 0600, new_encode_dev(volume)) == 0);
    if (!KT_EXPECT_EQ(t, sys_mount("/fat_flash_dev", "/fat_flash", "vfat", 0, WRITE_OPTS), 0L)) return;
    KT_EXPECT_EQ(t, sys_mkdir("/fat_flash/run", 0755), 0L);
    random_run(t, "/fat_flash/run", 0x5eed1234, 400, files);
    KT_EXPECT_EQ(t, sys_umount("/fat_flash", 0), 0L);
    KT_EXPECT_EQ(t, sys_mount("/fat_flash_dev", "/fat_flash", "vfat", MS_RDONLY, WRITE_OPTS), 0L);
    check_model(t, "/fat_flash/run", files, NFILES);
    for (const model_file& f : files)
        if (f.used) printk(KERN_INFO "fat-model: %08x %u /run%s\n", model_crc(f), f.size, f.path);
    KT_EXPECT_EQ(t, sys_umount("/fat_flash", 0), 0L);
    ignore_result(sys_unlink("/fat_flash_dev"));
    printk(KERN_INFO "fat flash volume: done\n");
}

namespace {

alignas(4096) char dio_buf[8192];

// Whether [p, p + n) holds only c.
bool only(const char* p, size_t n, char c) {
    for (size_t k = 0; k < n; k++)
        if (p[k] != c) return false;
    return true;
}

}  // namespace

// O_DIRECT: a write past the allocated clusters goes through the page
// cache (the clusters are zero-filled first), one inside them goes
// straight to the device, and reads see both.
KTEST_SUITE(direct_io) {
    kernel_ds_scope ds;
    fat_image img("fat16", "dio");
    if (!KT_EXPECT(t, img.ok()) || !KT_EXPECT_EQ(t, img.mount("vfat", WRITE_OPTS, 0), 0)) return;
    char p[100];
    long fd = sys_openat(AT_FDCWD, img.at("/dio.bin", p, sizeof(p)), O_RDWR | O_CREAT | O_DIRECT, 0644);
    KT_ASSERT(t, fd >= 0);
    memset(dio_buf, 'a', sizeof(dio_buf));
    KT_EXPECT_EQ(t, sys_pwrite64(static_cast<unsigned>(fd), dio_buf, 8192, 0, 0, 0), 8192L);
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    memset(dio_buf, 'b', 4096);
    KT_EXPECT_EQ(t, sys_pwrite64(static_cast<unsigned>(fd), dio_buf, 4096, 0, 4096, 0), 4096L);
    // Not through the page cache: the device holds it already.
    u32 cluster = img.root_entry("DIO     BIN", nullptr);
    static char disk[4096];
    KT_EXPECT(t, cluster >= 2 && img.peek(img.cluster_offset(cluster) + 4096, disk, sizeof(disk)) && only(disk, 4096, 'b'));
    memset(dio_buf, 0, sizeof(dio_buf));
    KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), dio_buf, 8192, 0, 0, 0), 8192L);
    KT_EXPECT(t, only(dio_buf, 4096, 'a') && only(dio_buf + 4096, 4096, 'b'));
    // A direct read goes past a cached copy to what the device holds.
    long cached = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
    static char via_cache[16];
    KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(cached), via_cache, sizeof(via_cache), 0, 0, 0), 16L);
    memset(disk, 'c', 512);
    KT_EXPECT(t, cluster >= 2 && img.patch(img.cluster_offset(cluster), disk, 512));
    KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), dio_buf, 512, 0, 0, 0), 512L);
    KT_EXPECT(t, only(dio_buf, 512, 'c'));
    KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(cached), via_cache, sizeof(via_cache), 0, 0, 0), 16L);
    KT_EXPECT(t, only(via_cache, sizeof(via_cache), 'a'));
    ignore_result(sys_close(static_cast<unsigned>(cached)));
    KT_EXPECT_EQ(t, sys_pwrite64(static_cast<unsigned>(fd), dio_buf + 1, 100, 0, 1, 0), static_cast<long>(-EINVAL));
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_fstat64(static_cast<unsigned long>(fd), &st), 0L);
    KT_EXPECT_EQ(t, st.st_size, 8192LL);
    ignore_result(sys_close(fd));
}

// truncate(2) growing a file: its times move on, and on a synchronous
// mount the entry holds the new size when the call returns.
KTEST_SUITE(truncate_grows) {
    kernel_ds_scope ds;
    fat_image img("fat16", "grow");
    if (!KT_EXPECT(t, img.ok()) || !KT_EXPECT_EQ(t, img.mount("vfat", WRITE_OPTS, MS_SYNCHRONOUS), 0)) return;
    char p[100];
    KT_ASSERT(t, write_file(img.at("/grow.txt", p, sizeof(p)), "grow") == 4);
    timespec old[2] = {{400000000, 0}, {400000000, 0}};  // 1982
    KT_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, p, old, 0), 0L);
    KT_EXPECT_EQ(t, sys_truncate(p, 100000), 0L);
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_lstat64(p, &st), 0L);
    KT_EXPECT_EQ(t, st.st_size, 100000LL);
    KT_EXPECT(t, st.st_mtime != 400000000L);  // now, whatever the box clock says
    u64 entry = 0;
    KT_EXPECT(t, img.root_entry("GROW    TXT", &entry) >= 2);
    u32 size = 0;
    KT_EXPECT(t, entry && img.peek(entry + 28, &size, 4));
    KT_EXPECT_EQ(t, size, 100000u);
}
