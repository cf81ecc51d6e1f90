// Writing mkudffs volumes: a seeded run of random operations (create,
// write at random offsets, append, truncate both ways, rename across
// directories, link, unlink, mkdir, rmdir, symlink) against an in-memory
// shadow of every file, checked as it goes and after a remount, with the
// integrity descriptor's file and directory counts and free blocks in
// step; the same on each layout a writable mount allows (short and long
// descriptors, data in the entry or not, a space table, link blocks after
// every packet, 512- to 2048-byte blocks); a full volume, and an append
// it refuses for want of an extent block; the volumes a writable mount
// must refuse; and the blocks an appending write reserves ahead, used
// and given back, also by a write inside them whose descriptors need an
// extent block; an append to a file of many extents costs what one to a
// file of one extent does, and its edits in place are those a rewrite of
// the whole list makes (also past an extent block claiming too much).
#include <asm/timex.h>
#include <ulvek/errno.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "../../fat/tests/fat_fixture.h"
#include "../udf.h"
#include "../../../block/tests/ram_disk_fixture.h"
#include "tests/kernel/cpu-pin.h"
#include "tests/kernel/log-count.h"
#include "udf_fixtures.h"

extern "C" long sys_fsync(unsigned int fd);
extern "C" long sys_sync();

namespace {

const udf_fixture_image& image(const char* name) {
    for (const auto& img : udf_fixture_images)
        if (!strcmp(img.name, name)) return img;
    return udf_fixture_images[0];
}

constexpr int NFILES = 16;
constexpr u32 MAX_SIZE = 24 * 1024;
constexpr int NDIRS = 4;
constexpr const char* dir_names[NDIRS] = {"", "/d1", "/d1/deeper", "/\xce\xb4 dir"};
constexpr const char* leaf_names[] = {"f", "File.TXT", "caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "n a m e", "x.y.z"};

struct shadow {
    bool used;
    char path[120];
    u32 size;
    u8* data;  // MAX_SIZE bytes
};

struct run_state {
    shadow f[NFILES];
    bool dir_made[NDIRS];
    u32 rng;
    int failures;
    char root[48];
    u32 next() {
        rng = rng * 1664525 + 1013904223;
        return rng >> 8;
    }
    const char* at(const char* rel, char* buf, size_t n) const {
        snprintf(buf, n, "%s%s", root, rel);
        return buf;
    }
};

long put_bytes(const char* path, const u8* data, u32 off, u32 n, int flags) {
    long fd = sys_openat(AT_FDCWD, path, flags, 0640);
    if (fd < 0) return fd;
    long w = n ? sys_pwrite64(fd, reinterpret_cast<const char*>(data), n, 0, off, 0) : 0;
    ignore_result(sys_close(fd));
    return w;
}

// A writable mount of a fixture, and the path of a name on it in p.
bool writable_at(ktest* t, fat_image& img, const char* opts, const char* name, char* p, size_t n) {
    if (!KT_EXPECT(t, img.ok()) || !KT_EXPECT_EQ(t, img.mount("udf", opts, 0), 0)) return false;
    img.at(name, p, n);
    return true;
}

bool same_as_shadow(ktest* t, run_state& s, const shadow& f) {
    char p[200];
    static u8 buf[MAX_SIZE + 16];
    long fd = sys_openat(AT_FDCWD, s.at(f.path, p, sizeof(p)), O_RDONLY, 0);
    if (!KT_EXPECT(t, fd >= 0)) {
        printk("  open %s: %ld\n", f.path, fd);
        return false;
    }
    long n = sys_read(fd, reinterpret_cast<char*>(buf), sizeof(buf));
    ignore_result(sys_close(fd));
    if (!KT_EXPECT_EQ(t, n, static_cast<long>(f.size)) || !KT_EXPECT(t, !memcmp(buf, f.data, f.size))) {
        u32 at = 0;
        while (at < f.size && at < static_cast<u32>(n) && buf[at] == f.data[at]) at++;
        printk("  file %s: %ld bytes, %u expected, first difference at %u\n", f.path, n, f.size, at);
        return false;
    }
    return true;
}

void check_all(ktest* t, run_state& s) {
    for (const shadow& f : s.f)
        if (f.used) same_as_shadow(t, s, f);
}

void fill(run_state& s, u8* p, u32 n) {
    u32 seed = s.next();
    for (u32 k = 0; k < n; k++) p[k] = static_cast<u8>((seed >> (k & 7)) + k * 37);
}

// One random operation; a failure is counted, never fatal.
void step(ktest* t, run_state& s, int op) {
    char p[200], q[200];
    int k = static_cast<int>(s.next() % NFILES);
    shadow& f = s.f[k];
    int d = static_cast<int>(s.next() % NDIRS);
    if (!s.dir_made[d]) {
        // Parents first.
        for (int j = 1; j <= d; j++)
            if (!s.dir_made[j] && !(j == 2 && !s.dir_made[1])) {
                if (sys_mkdir(s.at(dir_names[j], p, sizeof(p)), 0755)) s.failures++;
                s.dir_made[j] = true;
            }
    }
    if (!f.used) {
        if (!s.dir_made[d]) d = 0;
        f.used = true;
        f.size = s.next() % MAX_SIZE;
        if (s.next() % 3 == 0) f.size %= 300;  // small enough to stay in the entry
        fill(s, f.data, f.size);
        snprintf(f.path, sizeof(f.path), "%s/%d %s", dir_names[d], k, leaf_names[(op + k) % 6]);
        if (put_bytes(s.at(f.path, p, sizeof(p)), f.data, 0, f.size, O_WRONLY | O_CREAT | O_EXCL) !=
            static_cast<long>(f.size))
            s.failures++;
        return;
    }
    switch (s.next() % 7) {
    case 0: {  // overwrite somewhere, possibly growing
        u32 off = s.next() % (f.size + 1), n = s.next() % 5000;
        if (off + n > MAX_SIZE) n = MAX_SIZE - off;
        if (off > f.size) break;
        fill(s, f.data + off, n);
        if (put_bytes(s.at(f.path, p, sizeof(p)), f.data + off, off, n, O_WRONLY) != static_cast<long>(n)) s.failures++;
        f.size = max(f.size, off + n);
        break;
    }
    case 1: {  // truncate, either way
        u32 n = s.next() % MAX_SIZE;
        if (n > f.size) memset(f.data + f.size, 0, n - f.size);
        if (sys_truncate(s.at(f.path, p, sizeof(p)), n)) s.failures++;
        f.size = n;
        break;
    }
    case 2: {  // rename into another directory
        if (!s.dir_made[d]) break;
        char to[120];
        snprintf(to, sizeof(to), "%s/%d r%d", dir_names[d], k, op);
        if (sys_renameat2(AT_FDCWD, s.at(f.path, p, sizeof(p)), AT_FDCWD, s.at(to, q, sizeof(q)), 0)) s.failures++;
        memcpy(f.path, to, sizeof(to));
        break;
    }
    case 3:  // remove
        if (sys_unlink(s.at(f.path, p, sizeof(p)))) s.failures++;
        f.used = false;
        break;
    case 4: {  // a second name, then the first removed
        char to[120];
        snprintf(to, sizeof(to), "/%d l%d", k, op);
        if (sys_link(s.at(f.path, p, sizeof(p)), s.at(to, q, sizeof(q)))) s.failures++;
        if (sys_unlink(p)) s.failures++;
        memcpy(f.path, to, sizeof(to));
        break;
    }
    case 5: {  // a symbolic link made and read back, then removed
        char target[80], back[100];
        snprintf(target, sizeof(target), "../x/%d/\xc3\xa9t\xc3\xa9", op);
        s.at("/link", p, sizeof(p));
        if (sys_symlink(target, p)) {
            s.failures++;
            break;
        }
        long n = sys_readlink(p, back, sizeof(back));
        if (!KT_EXPECT_EQ(t, n, static_cast<long>(strlen(target))) || memcmp(back, target, strlen(target)))
            s.failures++;
        if (sys_unlink(p)) s.failures++;
        break;
    }
    default:
        same_as_shadow(t, s, f);
        break;
    }
}

// The integrity descriptor's counts (through statfs: files and
// directories plus free blocks) match the tree.
void check_counts(ktest* t, run_state& s, u64 dirs_before) {
    user_statfs64 sfs;
    if (!KT_EXPECT_EQ(t, sys_statfs64(s.root, sizeof(sfs), &sfs), 0)) return;
    u64 files = 0, dirs = dirs_before;
    for (const shadow& f : s.f) files += f.used;
    for (int j = 1; j < NDIRS; j++) dirs += s.dir_made[j];
    if (!KT_EXPECT_EQ(t, sfs.f_files - sfs.f_ffree, files + dirs)) printk("  %llu files, %llu directories\n", files, dirs);
}

u64 root_blocks(const char* root, u64 bsize) {
    user_stat64 st;
    if (sys_lstat64(root, &st)) return 0;
    return st.st_blocks * 512 / bsize;
}

void random_run(ktest* t, fat_image& img, u32 seed, int ops, const char* opts) {
    static run_state s;
    for (shadow& f : s.f) {
        u8* keep = f.data;
        f = {};
        f.data = keep ? keep : static_cast<u8*>(kmalloc(MAX_SIZE, GFP_KERNEL));
    }
    memset(s.dir_made, 0, sizeof(s.dir_made));
    s.dir_made[0] = true;
    s.rng = seed;
    s.failures = 0;
    snprintf(s.root, sizeof(s.root), "%s", img.dir());
    for (const shadow& f : s.f)
        if (!KT_EXPECT(t, f.data)) return;
    kernel_ds_scope ds;
    user_statfs64 before;
    KT_EXPECT_EQ(t, sys_statfs64(s.root, sizeof(before), &before), 0);
    u64 root_before = root_blocks(s.root, before.f_bsize);
    u64 dirs_before = before.f_files - before.f_ffree;
    for (int op = 0; op < ops && s.failures < 5; op++) step(t, s, op);
    KT_EXPECT_EQ(t, s.failures, 0);
    check_all(t, s);
    check_counts(t, s, dirs_before);
    img.umount();
    if (!KT_EXPECT_EQ(t, img.mount("udf", opts, 0), 0)) return;
    check_all(t, s);
    check_counts(t, s, dirs_before);
    // Everything removed gives every block back.
    for (shadow& f : s.f)
        if (f.used) {
            char p[200];
            KT_EXPECT_EQ(t, sys_unlink(s.at(f.path, p, sizeof(p))), 0);
            f.used = false;
        }
    for (int j = NDIRS - 1; j > 0; j--) {
        char p[200];
        if (s.dir_made[j]) KT_EXPECT_EQ(t, sys_rmdir(s.at(dir_names[j], p, sizeof(p))), 0);
        s.dir_made[j] = false;
    }
    img.umount();
    if (!KT_EXPECT_EQ(t, img.mount("udf", opts, 0), 0)) return;
    user_statfs64 after;
    KT_EXPECT_EQ(t, sys_statfs64(s.root, sizeof(after), &after), 0);
    // The root directory keeps what its stream grew to.
    u64 grown = root_blocks(s.root, after.f_bsize) - root_before;
    KT_EXPECT_EQ(t, after.f_bfree + grown, before.f_bfree);
    KT_EXPECT_EQ(t, after.f_files - after.f_ffree, before.f_files - before.f_ffree);
}

}  // namespace

KTEST_SUITE(random_operations) {
    struct row {
        const char* image;
        const char* opts;
    };
    static const row rows[] = {
        {"r201", ""},                  // extended entries, data in the entry, 512-byte blocks
        {"r150", "noadinicb,shortad"}, // file entries, short descriptors
        {"r201k", "noadinicb"},        // 2048-byte blocks, long descriptors
        {"r102", "bs=1024"},           // UDF 1.02, 1024-byte blocks
        {"table", ""},                 // a space table
        {"spar", ""},                  // a sparable partition
        {"gaps", "noadinicb"},         // link blocks after every 32 blocks
    };
    for (const auto& r : rows) {
        fat_image img(image(r.image).start, image(r.image).end, "udfw");
        if (!KT_EXPECT(t, img.ok())) continue;
        if (!KT_EXPECT_EQ(t, img.mount("udf", r.opts, 0), 0)) {
            printk("  image %s\n", r.image);
            continue;
        }
        unsigned before = t->failures;
        random_run(t, img, 0x5eed0000u + static_cast<u32>(r.image[1]), 200, r.opts);
        if (t->failures != before) printk("  image %s\n", r.image);
    }
}

// O_DIRECT on block-mapped files and on one that starts with its data in
// the entry and leaves it as it grows: written and read past the page
// cache, a gap left by a write past the end reading as zeroes.
KTEST_SUITE(direct_io) {
    struct row {
        const char* image;
        const char* opts;
        u32 unit;
    };
    static const row rows[] = {{"r150", "noadinicb", 2048}, {"r201", "", 512}};
    for (const row& r : rows) {
        fat_image img(image(r.image).start, image(r.image).end, "udfdio");
        if (!KT_EXPECT(t, img.ok()) || !KT_EXPECT_EQ(t, img.mount("udf", r.opts, 0), 0)) continue;
        unsigned before = t->failures;
        check_direct_io_gap(t, img, "udf", r.unit);
        if (t->failures != before) printk("  image %s\n", r.image);
        img.umount();
    }
}

// Writable mounts where the volume allows none.
KTEST_SUITE(refused_writable_mounts) {
    static const char* const ro_images[] = {"vat15", "vat20", "bdr250", "g102"};
    for (const char* name : ro_images) {
        fat_image img(image(name).start, image(name).end, "udfro");
        if (!KT_EXPECT(t, img.ok())) continue;
        if (!KT_EXPECT_EQ(t, img.mount("udf", "", 0), -EACCES)) printk("  image %s\n", name);
        KT_EXPECT_EQ(t, img.mount("udf", ""), 0);
    }
}

// Writes stop with ENOSPC when the volume is full, and every block comes
// back when the files go.
KTEST_SUITE(full_volume) {
    fat_image img(image("r150").start, image("r150").end, "udffull");
    if (!KT_EXPECT(t, img.ok()) || !KT_EXPECT_EQ(t, img.mount("udf", "", 0), 0)) return;
    kernel_ds_scope ds;
    user_statfs64 before, after;
    KT_EXPECT_EQ(t, sys_statfs64(img.dir(), sizeof(before), &before), 0);
    static u8 chunk[8192];
    memset(chunk, 0x5A, sizeof(chunk));
    char p[80];
    long total = 0, w = 0;
    for (int k = 0; k < 8 && w >= 0; k++) {
        snprintf(p, sizeof(p), "%s/fill%d", img.dir(), k);
        long fd = sys_openat(AT_FDCWD, p, O_WRONLY | O_CREAT, 0644);
        if (!KT_EXPECT(t, fd >= 0)) break;
        for (int j = 0; j < 100; j++) {
            w = sys_write(fd, reinterpret_cast<char*>(chunk), sizeof(chunk));
            if (w <= 0) break;
            total += w;
        }
        ignore_result(sys_close(fd));
        if (w <= 0) break;
    }
    KT_EXPECT_EQ(t, w, static_cast<long>(-ENOSPC));
    KT_EXPECT(t, total > static_cast<long>((before.f_bfree - 64) * before.f_bsize));
    for (int k = 0; k < 8; k++) {
        snprintf(p, sizeof(p), "%s/fill%d", img.dir(), k);
        ignore_result(sys_unlink(p));
    }
    KT_EXPECT_EQ(t, sys_statfs64(img.dir(), sizeof(after), &after), 0);
    KT_EXPECT_EQ(t, after.f_bfree, before.f_bfree);
}

// An appending write reserves the next blocks of the partition (bitmap
// and space table alike); later appends use them without allocating, and
// the last close, or a truncation, gives back what was not written.
KTEST_SUITE(preallocation) {
    static const char* const images[] = {"r150", "table"};
    for (const char* name : images) {
        fat_image img(image(name).start, image(name).end, "udfpre");
        if (!KT_EXPECT(t, img.ok()) || !KT_EXPECT_EQ(t, img.mount("udf", "", 0), 0)) continue;
        kernel_ds_scope ds;
        user_statfs64 sf;
        KT_EXPECT_EQ(t, sys_statfs64(img.dir(), sizeof(sf), &sf), 0);
        const u64 before = sf.f_bfree;
        const u32 bs = static_cast<u32>(sf.f_bsize);
        auto used = [&]() {
            user_statfs64 now;
            return sys_statfs64(img.dir(), sizeof(now), &now) ? ~0ULL : before - now.f_bfree;
        };
        char p[80];
        img.at("/pre", p, sizeof(p));
        auto file_blocks = [&]() {
            user_stat64 st;
            return sys_lstat64(p, &st) ? -1LL : static_cast<long long>(st.st_blocks * 512 / bs);
        };
        static u8 block[2048];
        memset(block, 0x3C, sizeof(block));
        long fd = sys_openat(AT_FDCWD, p, O_WRONLY | O_CREAT, 0644);
        if (!KT_EXPECT(t, fd >= 0)) continue;
        // One block written: it and eight reserved after it, plus the entry.
        KT_EXPECT_EQ(t, sys_write(fd, reinterpret_cast<char*>(block), bs), static_cast<long>(bs));
        KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
        KT_EXPECT_EQ(t, file_blocks(), 9LL);
        KT_EXPECT_EQ(t, used(), 10ULL);
        // Seven more come out of the reservation.
        for (int k = 0; k < 7; k++) KT_EXPECT_EQ(t, sys_write(fd, reinterpret_cast<char*>(block), bs), static_cast<long>(bs));
        KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
        KT_EXPECT_EQ(t, file_blocks(), 9LL);
        KT_EXPECT_EQ(t, used(), 10ULL);
        ignore_result(sys_close(fd));
        KT_EXPECT_EQ(t, file_blocks(), 8LL);
        KT_EXPECT_EQ(t, used(), 9ULL);
        // Reserved again by an append, then cut away by truncation.
        fd = sys_openat(AT_FDCWD, p, O_WRONLY | O_APPEND, 0);
        if (!KT_EXPECT(t, fd >= 0)) continue;
        KT_EXPECT_EQ(t, sys_write(fd, reinterpret_cast<char*>(block), bs), static_cast<long>(bs));
        KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
        KT_EXPECT(t, file_blocks() > 9LL);
        KT_EXPECT_EQ(t, sys_ftruncate(static_cast<unsigned>(fd), 2 * bs), 0L);
        KT_EXPECT_EQ(t, file_blocks(), 2LL);
        ignore_result(sys_close(fd));
        KT_EXPECT_EQ(t, used(), 3ULL);
        // A write far past the end takes its block from what the append
        // before it reserved: nothing stays reserved inside the file.
        fd = sys_openat(AT_FDCWD, p, O_WRONLY, 0);
        if (!KT_EXPECT(t, fd >= 0)) continue;
        static const u32 far[] = {2, 40};
        for (u32 at : far) {
            KT_EXPECT_EQ(t, sys_pwrite64(static_cast<unsigned>(fd), reinterpret_cast<char*>(block), bs, 0, at * bs, 0),
                         static_cast<long>(bs));
            KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
        }
        ignore_result(sys_close(fd));
        KT_EXPECT_EQ(t, file_blocks(), 4LL);
        KT_EXPECT_EQ(t, used(), 5ULL);
        // The integrity descriptor's count agrees after a remount.
        KT_EXPECT_EQ(t, img.mount("udf", "", 0), 0);
        KT_EXPECT_EQ(t, used(), 5ULL);
        if (t->failures) printk("  image %s\n", name);
    }
}

// A file that grows inside its last block ends its last extent at the
// new size on the last close, as it did at the old one.
KTEST_SUITE(append_inside_the_last_block) {
    fat_image img(image("r150").start, image("r150").end, "udftail");
    char p[80];
    if (!writable_at(t, img, "noadinicb,shortad", "/tail", p, sizeof(p))) return;
    kernel_ds_scope ds;
    static u8 data[300];
    memset(data, 0x5A, sizeof(data));
    KT_EXPECT_EQ(t, put_bytes(p, data, 0, 115, O_WRONLY | O_CREAT), 115L);
    KT_EXPECT_EQ(t, put_bytes(p, data, 115, 185, O_WRONLY), 185L);
    path pt;
    if (!KT_EXPECT(t, kern_path(p, 0, &pt) == 0)) return;
    udf_inode* ui = UDF_I(pt.dentry->d_inode);
    KT_EXPECT_EQ(t, static_cast<long long>(pt.dentry->d_inode->i_size), 300LL);
    KT_EXPECT_EQ(t, ui->alloc_kind, AD_SHORT);
    KT_EXPECT_EQ(t, le32(ui->ext_area + ui->ea_len) & 0x3FFFFFFFu, 300u);
    KT_EXPECT_EQ(t, ui->extents_len, 300ULL);
    path_put(&pt);
}

// A write past the end that needs one more extent block than the volume
// has left fails with ENOSPC and keeps no block: neither the one it was
// to write nor those it reserved after it.
KTEST_SUITE(append_refused_for_want_of_an_extent_block) {
    fat_image img(image("r150").start, image("r150").end, "udfappend");
    char p[80], fill[80], gap[80];
    if (!writable_at(t, img, "noadinicb,shortad", "/append", p, sizeof(p))) return;
    img.at("/fill", fill, sizeof(fill));
    img.at("/gap", gap, sizeof(gap));
    kernel_ds_scope ds;
    static u8 block[512];
    memset(block, 0x6B, sizeof(block));
    if (!KT_EXPECT_EQ(t, put_bytes(p, block, 512, 512, O_WRONLY | O_CREAT), 512L)) return;
    path pt;
    if (!KT_EXPECT(t, kern_path(p, 0, &pt) == 0)) return;
    udf_inode* ui = UDF_I(pt.dentry->d_inode);
    const u32 slots = (512 - udf_data_start(ui)) / 8;
    auto bfree = [&]() {
        user_statfs64 sf;
        return sys_statfs64(img.dir(), sizeof(sf), &sf) ? ~0ULL : sf.f_bfree;
    };
    // Every other block, each write closed so that nothing stays reserved,
    // until the entry has room for a hole and the block but not for the
    // blocks a write past the end reserves after them.
    u32 b = 3;
    for (; ui->ad_len / 8 + 3 <= slots; b += 2)
        if (!KT_EXPECT_EQ(t, put_bytes(p, block, b * 512, 512, O_WRONLY), 512L)) break;
    KT_EXPECT_EQ(t, ui->ad_len / 8 + 2, slots);
    path_put(&pt);
    // A one-block file, whose entry and block are freed together later:
    // two free blocks in a row once the volume is full.
    KT_EXPECT_EQ(t, put_bytes(gap, block, 0, 512, O_WRONLY | O_CREAT), 512L);
    long ffd = sys_openat(AT_FDCWD, fill, O_WRONLY | O_CREAT, 0644);
    KT_EXPECT(t, ffd >= 0);
    static u8 chunk[8192];
    while (ffd >= 0 && sys_write(ffd, reinterpret_cast<char*>(chunk), sizeof(chunk)) > 0) {
    }
    while (ffd >= 0 && sys_write(ffd, reinterpret_cast<char*>(block), 512) == 512) {
    }
    ignore_result(sys_close(ffd));
    // Two blocks left: one to write and one to reserve, none for the
    // extent block.
    KT_EXPECT_EQ(t, sys_unlink(gap), 0L);
    const u64 before = bfree();
    KT_EXPECT_EQ(t, before, 2ULL);
    KT_EXPECT_EQ(t, put_bytes(p, block, b * 512, 512, O_WRONLY), static_cast<long>(-ENOSPC));
    KT_EXPECT_EQ(t, bfree(), before);
    // With room again the same write goes through, and the file reads back.
    ignore_result(sys_unlink(fill));
    KT_EXPECT_EQ(t, put_bytes(p, block, b * 512, 512, O_WRONLY), 512L);
    static u8 back[512];
    long fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
    if (!KT_EXPECT(t, fd >= 0)) return;
    for (u32 k = 0; k <= b; k++) {
        KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), reinterpret_cast<char*>(back), 512, 0, k * 512, 0), 512L);
        u8 want = k % 2 ? 0x6B : 0;
        if (!KT_EXPECT_EQ(t, back[0], want) || !KT_EXPECT_EQ(t, back[511], want)) break;
    }
    ignore_result(sys_close(fd));
}

// The write path moves an in-entry file's data out to a block before a
// write past the entry: a page-0 write beyond the page is a caller's
// fault, refused with a warning.
KTEST_SUITE(in_entry_page_past_the_entry) {
    fat_image img(image("r150").start, image("r150").end, "udfie");
    char p[80];
    if (!writable_at(t, img, "", "/small", p, sizeof(p))) return;
    kernel_ds_scope ds;
    long fd = sys_openat(AT_FDCWD, p, O_WRONLY | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_write(fd, "abc", 3), 3L);
    ignore_result(sys_close(fd));
    path pt;
    KT_ASSERT(t, kern_path(p, 0, &pt) == 0);
    address_space* mapping = pt.dentry->d_inode->i_mapping;
    if (KT_EXPECT(t, mapping->a_ops == &udf_adinicb_aops)) {
        pr_info("udf: page past the entry\n");
        page* pg = nullptr;
        void* fsdata = nullptr;
        KT_EXPECT_EQ(t, mapping->a_ops->write_begin(nullptr, mapping, PAGE_SIZE, 1, 0, &pg, &fsdata), -EIO);
        KT_EXPECT_EQ(t, log_count("at fs/udf/file:91 ", "udf: page past the entry"), 1);
    }
    path_put(&pt);
}

// A free-space map that calls a cached file's entry block free (damage)
// must not let a new file take it: the create fails and the first file
// keeps its entry.
KTEST_SUITE(new_entry_on_a_block_in_use) {
    fat_image img(image("r150").start, image("r150").end, "udfdup");
    if (!KT_EXPECT(t, img.ok()) || !KT_EXPECT_EQ(t, img.mount("udf", "", 0), 0)) return;
    kernel_ds_scope ds;
    char p[80], q[80];
    img.at("/first", p, sizeof(p));
    img.at("/second", q, sizeof(q));
    long fd = sys_openat(AT_FDCWD, p, O_WRONLY | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_write(fd, "abc", 3), 3L);
    path pt;
    if (KT_EXPECT(t, kern_path(p, 0, &pt) == 0)) {
        inode* first = pt.dentry->d_inode;
        // The block the next entry is taken from: the first free after the
        // directory's entry, which the first file's entry is once "freed".
        udf_free_blocks(first->i_sb, nullptr, UDF_I(first)->icb_loc, 0, 1);
        long fd2 = sys_openat(AT_FDCWD, q, O_WRONLY | O_CREAT, 0644);
        KT_EXPECT_EQ(t, fd2, static_cast<long>(-EIO));
        if (fd2 >= 0) ignore_result(sys_close(fd2));
        path_put(&pt);
    }
    ignore_result(sys_close(fd));
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_lstat64(p, &st), 0L);
    KT_EXPECT_EQ(t, static_cast<long long>(st.st_size), 3LL);
}

// A listing resumed in a block that can no longer be read fails with EIO,
// as one that starts there does; it does not end as if the directory had.
KTEST_SUITE(resumed_listing_read_error) {
    fat_image img(image("r150").start, image("r150").end, "udfrd");
    KT_ASSERT(t, img.ok());
    ram_disk_node d("udfrd", 182, img.bytes() / 512);
    KT_ASSERT(t, d.ok() && img.peek(0, d.data(), img.bytes()));
    kernel_ds_scope ds;
    ignore_result(sys_mkdir("/udf_rd", 0755));
    KT_ASSERT(t, sys_mount(d.path(), "/udf_rd", "udf", 0, "") == 0);
    KT_EXPECT_EQ(t, sys_mkdir("/udf_rd/d", 0755), 0L);
    char p[80];
    for (int k = 0; k < 24; k++) {
        snprintf(p, sizeof(p), "/udf_rd/d/entry-number-%02d", k);
        KT_EXPECT_EQ(t, put_bytes(p, reinterpret_cast<const u8*>("x"), 0, 1, O_WRONLY | O_CREAT), 1L);
    }
    KT_EXPECT_EQ(t, sys_sync(), 0L);
    long fd = sys_openat(AT_FDCWD, "/udf_rd/d", O_RDONLY | O_DIRECTORY, 0);
    KT_ASSERT(t, fd >= 0);
    path pt;
    if (KT_EXPECT(t, kern_path("/udf_rd/d", 0, &pt) == 0)) {
        inode* dir = pt.dentry->d_inode;
        const u32 first = udf_block_map(dir, 0);
        KT_EXPECT(t, first != 0);  // the directory is in a block, not in its entry
        // A few entries of the first block, then its buffer dropped and the
        // block made unreadable.
        static char buf[96];
        KT_EXPECT(t, sys_getdents64(static_cast<unsigned>(fd), buf, sizeof(buf)) > 0);
        invalidate_bdev(dir->i_sb->s_bdev);
        const sector_t per = dir->i_sb->s_blocksize >> 9;
        ram_disk_fail(d.rd(), 0, first * per, per, 1000);
        KT_EXPECT_EQ(t, sys_getdents64(static_cast<unsigned>(fd), buf, sizeof(buf)), static_cast<long>(-EIO));
        ram_disk_fail(d.rd(), 0, 0, 0, 0);
        path_put(&pt);
    }
    ignore_result(sys_close(fd));
    KT_EXPECT_EQ(t, sys_umount("/udf_rd", 0), 0L);
    ignore_result(sys_rmdir("/udf_rd"));
}

// A file entry counts its links in 16 bits: the link that would make
// 65536 is refused, and the count stays as it was.
KTEST_SUITE(link_count_limit) {
    fat_image img(image("r150").start, image("r150").end, "udflnk");
    if (!KT_EXPECT(t, img.ok()) || !KT_EXPECT_EQ(t, img.mount("udf", "", 0), 0)) return;
    kernel_ds_scope ds;
    char p[80], q[80];
    img.at("/many", p, sizeof(p));
    long fd = sys_openat(AT_FDCWD, p, O_WRONLY | O_CREAT, 0644);
    if (!KT_EXPECT(t, fd >= 0)) return;
    file* f = fget(static_cast<unsigned>(fd));
    KT_ASSERT(t, f);
    inode* i = file_inode(f);
    // Stands for 65533 links made before.
    set_nlink(i, 0xFFFE);
    fput(f);
    KT_EXPECT_EQ(t, sys_link(p, img.at("/one-more", q, sizeof(q))), 0L);
    KT_EXPECT_EQ(t, sys_link(p, img.at("/too-many", q, sizeof(q))), static_cast<long>(-EMLINK));
    KT_EXPECT_EQ(t, i->i_nlink, 0xFFFFu);
    KT_EXPECT_EQ(t, sys_unlink(img.at("/one-more", q, sizeof(q))), 0L);
    set_nlink(i, 1);
    ignore_result(sys_close(fd));
}

// What an entry carries when written back: no owner with "uid=forget" and
// "gid=forget", a directory's count without its own "." link, and a
// creation time never later than the other times.
KTEST_SUITE(entry_write_back) {
    fat_image img(image("r201").start, image("r201").end, "udfwb");
    KT_ASSERT(t, img.ok());
    KT_ASSERT(t, img.mount("udf", "uid=forget,gid=forget", 0) == 0);
    kernel_ds_scope ds;
    char p[100];
    KT_ASSERT(t, sys_mkdir(img.at("/d", p, sizeof(p)), 0755) == 0L);
    // The box's clock starts at 1970: the epoch is before the creation.
    timespec old[2] = {{0, 0}, {0, 0}};
    KT_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, p, old, 0), 0L);
    user_stat64 st;
    KT_ASSERT(t, sys_lstat64(p, &st) == 0L);
    KT_EXPECT_EQ(t, st.st_nlink, 2u);
    img.umount();
    u8 e[128];
    KT_ASSERT(t, img.peek(st.st_ino * 512, e, sizeof(e)));  // the entry's device block (512-byte blocks)
    KT_EXPECT_EQ(t, le16(e + TAG_IDENT), static_cast<u16>(TAG_EFE));
    KT_EXPECT_EQ(t, le32(e + 36), 0xFFFFFFFFu);
    KT_EXPECT_EQ(t, le32(e + 40), 0xFFFFFFFFu);
    KT_EXPECT_EQ(t, le16(e + 48), 1u);
    KT_EXPECT(t, !memcmp(e + 104, e + 92, 12));  // creation = modification, the earliest
    KT_ASSERT(t, img.mount("udf", "", 0) == 0);
    KT_EXPECT_EQ(t, sys_lstat64(p, &st), 0L);
    KT_EXPECT_EQ(t, st.st_nlink, 2u);
    KT_EXPECT_EQ(t, static_cast<long>(st.st_mtime), 0L);
    img.umount();
}

namespace {

// Whether the free-space bitmap calls a partition block in use.
bool block_in_use(super_block* sb, u32 block) {
    udf_sb_info* sbi = UDF_SB(sb);
    udf_space_bitmap* bm = sbi->maps[sbi->fs_part].unalloc_space.bitmap;
    const u32 per = static_cast<u32>(sb->s_blocksize) << 3, bit = block + 192;
    buffer_head* bh = udf_tread(sb, udf_get_pblock(sb, bm->ext_position + bit / per, sbi->fs_part, 0));
    if (!bh) return false;
    bool used = !((bh_data(bh)[(bit % per) >> 3] >> (bit & 7)) & 1);
    brelse(bh);
    return used;
}

}  // namespace

// A write inside the blocks an append reserved takes its block from them
// and turns those before it into a hole; with the entry full, the new
// descriptors need an extent block. The blocks stay the file's until the
// descriptors that no longer name them are written, and the write-back
// takes its extent block from them: so the write goes through on a full
// volume, and on one whose space bitmap near the entry cannot be read.
// Every block the descriptors name stays in use, and the last close gives
// back the rest.
KTEST_SUITE(write_inside_a_reservation_needing_an_extent_block) {
    struct row {
        const char* what;
        bool full;  // else the bitmap block of the entry's group is unreadable
    };
    static const row rows[] = {{"full volume", true}, {"unreadable bitmap", false}};
    fat_image img(image("r150").start, image("r150").end, "udfspl");
    KT_ASSERT(t, img.ok());
    kernel_ds_scope ds;
    static u8 block[512], back[512];
    for (const row& r : rows) {
        ram_disk_node d("udfsplit", 183, img.bytes() / 512);
        if (!KT_EXPECT(t, d.ok() && img.peek(0, d.data(), img.bytes()))) continue;
        const unsigned before = t->failures;
        ignore_result(sys_mkdir("/udf_sp", 0755));
        auto mount = [&]() { return sys_mount(d.path(), "/udf_sp", "udf", 0, "noadinicb,shortad"); };
        if (!KT_EXPECT_EQ(t, mount(), 0L)) continue;
        auto bfree = [&]() {
            user_statfs64 sf;
            return sys_statfs64("/udf_sp", sizeof(sf), &sf) ? ~0ULL : sf.f_bfree;
        };
        const u64 fresh = bfree();
        const char* p = "/udf_sp/split";
        KT_EXPECT_EQ(t, put_bytes(p, block, 0, 0, O_WRONLY | O_CREAT), 0L);
        // 2 MiB after the entry: the file's data goes to the next bitmap
        // group, away from its entry's.
        long fd = sys_openat(AT_FDCWD, "/udf_sp/big", O_WRONLY | O_CREAT, 0644);
        static u8 chunk[8192];
        for (int k = 0; fd >= 0 && k < 256; k++) KT_EXPECT_EQ(t, sys_write(fd, reinterpret_cast<char*>(chunk), sizeof(chunk)), 8192L);
        ignore_result(sys_close(fd));
        // Every other block, each write closed, until the entry has room
        // for one descriptor more but not for three.
        memset(block, 0x6B, sizeof(block));
        path pt;
        if (!KT_EXPECT(t, kern_path(p, 0, &pt) == 0)) continue;
        udf_inode* ui = UDF_I(pt.dentry->d_inode);
        const u32 slots = (512 - udf_data_start(ui)) / 8;
        u32 b = 1;
        for (; ui->ad_len / 8 + 3 <= slots; b += 2)
            if (!KT_EXPECT_EQ(t, put_bytes(p, block, b * 512, 512, O_WRONLY), 512L)) break;
        path_put(&pt);
        if (!r.full) {
            // A fresh mount has read no bitmap block yet.
            ignore_result(sys_umount("/udf_sp", 0));
            if (!KT_EXPECT_EQ(t, mount(), 0L)) continue;
        }
        // An append right after the last block: it grows that extent and
        // reserves 8 blocks after it.
        const u32 end = b - 1;
        fd = sys_openat(AT_FDCWD, p, O_WRONLY, 0);
        if (!KT_EXPECT(t, fd >= 0) || !KT_EXPECT(t, kern_path(p, 0, &pt) == 0)) continue;
        inode* i = pt.dentry->d_inode;
        ui = UDF_I(i);
        super_block* sb = i->i_sb;
        const u32 n = ui->ad_len / 8;
        KT_EXPECT_EQ(t, sys_pwrite64(static_cast<unsigned>(fd), reinterpret_cast<char*>(block), 512, 0, end * 512, 0), 512L);
        KT_EXPECT_EQ(t, ui->ad_len / 8, n + 1);
        KT_EXPECT_EQ(t, le32(ui->ext_area + ui->ea_len + n * 8) >> 30, static_cast<u32>(EXT_NOT_RECORDED));
        if (r.full) {
            long ffd = sys_openat(AT_FDCWD, "/udf_sp/fill", O_WRONLY | O_CREAT, 0644);
            while (ffd >= 0 && sys_write(ffd, reinterpret_cast<char*>(chunk), sizeof(chunk)) > 0) {
            }
            while (ffd >= 0 && sys_write(ffd, reinterpret_cast<char*>(block), 512) == 512) {
            }
            ignore_result(sys_close(ffd));
            KT_EXPECT_EQ(t, bfree(), 0ULL);
        } else {
            udf_sb_info* sbi = UDF_SB(sb);
            udf_space_bitmap* bm = sbi->maps[sbi->fs_part].unalloc_space.bitmap;
            const u32 group = (ui->icb_loc.block + 192) / (512 * 8);
            KT_EXPECT(t, group != (ui->last_alloc_goal + 192) / (512 * 8));
            KT_EXPECT(t, !bm->group_bufs[group]);
            invalidate_bdev(sb->s_bdev);
            ram_disk_fail(d.rd(), 0, udf_device_block(sb, udf_get_pblock(sb, bm->ext_position + group, sbi->fs_part, 0)), 1, 1000);
        }
        // Into the fourth reserved block: three before it go.
        const u64 free_before = bfree();
        const u32 o = 3, at = end + 1 + o;
        memset(back, 0x5C, sizeof(back));
        KT_EXPECT_EQ(t, sys_pwrite64(static_cast<unsigned>(fd), reinterpret_cast<char*>(back), 512, 0, at * 512, 0), 512L);
        ram_disk_fail(d.rd(), 0, 0, 0, 0);
        // One of the three is the extent block; the others are free.
        KT_EXPECT_EQ(t, bfree(), free_before + o - 1);
        u32 named = 0;
        for (u32 k = 0; k < at + 8; k++) {
            ad_position pos;
            udf_lb_addr loc;
            u32 len, off;
            int kind = inode_bmap(i, k, &pos, &loc, &len, &off);
            if (kind == static_cast<int>(EXT_RECORDED) || kind == static_cast<int>(EXT_NOT_RECORDED)) {
                named++;
                if (!KT_EXPECT(t, block_in_use(sb, loc.block + off))) printk("  file block %u, kind %d\n", k, kind);
            }
            if (pos.bh && !KT_EXPECT(t, block_in_use(sb, pos.block.block))) printk("  extent block %u\n", pos.block.block);
            udf_release_pos(&pos);
        }
        KT_EXPECT_EQ(t, named, end / 2 + 2 + (8 - o - 1));
        path_put(&pt);
        ignore_result(sys_close(fd));
        // The rest of the reservation, and the extent block once the
        // descriptors without it fit the entry again.
        KT_EXPECT_EQ(t, bfree(), free_before + o - 1 + (8 - o - 1) + (n + 2 <= slots));
        // The file is charged for its data blocks alone.
        user_stat64 st;
        KT_EXPECT_EQ(t, sys_lstat64(p, &st), 0L);
        KT_EXPECT_EQ(t, static_cast<long long>(st.st_blocks), static_cast<long long>(end / 2 + 2));  // 512-byte blocks
        ignore_result(sys_umount("/udf_sp", 0));
        if (!KT_EXPECT_EQ(t, mount(), 0L)) continue;
        fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
        for (u32 k = 0; fd >= 0 && k <= at; k++) {
            u8 want = k == at ? 0x5C : (k % 2 && k < end) || k == end ? 0x6B : 0;
            KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), reinterpret_cast<char*>(block), 512, 0, k * 512, 0), 512L);
            if (!KT_EXPECT_EQ(t, block[0], want) || !KT_EXPECT_EQ(t, block[511], want)) break;
        }
        ignore_result(sys_close(fd));
        // Everything removed gives every block back.
        static const char* const names[] = {"/udf_sp/split", "/udf_sp/big", "/udf_sp/fill"};
        for (const char* name : names) ignore_result(sys_unlink(name));
        ignore_result(sys_umount("/udf_sp", 0));
        if (KT_EXPECT_EQ(t, mount(), 0L)) KT_EXPECT_EQ(t, bfree(), fresh);
        ignore_result(sys_umount("/udf_sp", 0));
        if (t->failures != before) printk("  case: %s\n", r.what);
    }
    ignore_result(sys_rmdir("/udf_sp"));
}

namespace {

// A file's descriptors as they lie: the entry's area and each extent block
// of the chain (its address and bytes).
struct ad_snapshot {
    u32 ad_len = 0;
    u8 entry[2048];
    u32 aed_at[24];
    u8* aed[24] = {};
    unsigned naeds = 0;
    unsigned joinable = 0;  // neighbouring extents left unmerged
    bool ok = true;
    ~ad_snapshot() {
        for (unsigned k = 0; k < naeds; k++) kfree(aed[k]);
    }
    void take(inode* i) {
        super_block* sb = i->i_sb;
        udf_inode* ui = UDF_I(i);
        const unsigned bs = static_cast<unsigned>(sb->s_blocksize);
        ad_len = ui->ad_len;
        memcpy(entry, ui->ext_area, bs - udf_fixed(ui));
        ad_position pos = {nullptr, 0, ui->icb_loc, 0, UDF_INVALID_BLOCK, false};
        udf_lb_addr loc;
        u32 len;
        int kind;
        int last_kind = -1;
        udf_lb_addr last_loc = {};
        u32 last_len = 0;
        while ((kind = udf_current_aext(i, &pos, &loc, &len, true)) != -1) {
            if (kind != static_cast<int>(EXT_NEXT)) {
                // Neighbours one descriptor could hold.
                u32 rounded = (last_len + bs - 1) & ~(bs - 1);
                bool next = kind == static_cast<int>(EXT_HOLE) ||
                            (loc.part == last_loc.part && last_loc.block + rounded / bs == loc.block);
                if (kind == last_kind && next && static_cast<u64>(rounded) + len <= 0x40000000u - bs) joinable++;
                last_kind = kind;
                last_loc = loc;
                last_len = len;
                continue;
            }
            udf_release_pos(&pos);
            pos.bh = udf_tread(sb, udf_get_pblock(sb, loc.block, loc.part, 0));
            if (!pos.bh || naeds == 24 || !(aed[naeds] = static_cast<u8*>(kmalloc(bs, GFP_KERNEL)))) {
                ok = false;
                break;
            }
            aed_at[naeds] = loc.block;
            memcpy(aed[naeds++], bh_data(pos.bh), bs);
            pos.offset = 0;
        }
        udf_release_pos(&pos);
    }
};

// Whether a file's descriptors are merged, and a rewrite of its whole
// descriptor list leaves every byte of its entry's area and of its extent
// blocks as it found them: the number of extent blocks, or -1.
int same_as_rewrite(ktest* t, const char* p) {
    path pt;
    if (!KT_EXPECT(t, kern_path(p, 0, &pt) == 0)) return -1;
    inode* i = pt.dentry->d_inode;
    udf_inode* ui = UDF_I(i);
    const unsigned bs = static_cast<unsigned>(i->i_sb->s_blocksize);
    down_write(&ui->i_data_sem);
    ad_snapshot before, after;
    before.take(i);
    udf_clear_extent_cache(i);
    int err = udf_extents_to_size(i, ui->extents_len);
    after.take(i);
    up_write(&ui->i_data_sem);
    bool same = KT_EXPECT_EQ(t, err, 0) && KT_EXPECT(t, before.ok && after.ok) && KT_EXPECT_EQ(t, before.joinable, 0u) &&
                KT_EXPECT_EQ(t, after.ad_len, before.ad_len) &&
                KT_EXPECT(t, !memcmp(after.entry, before.entry, bs - udf_fixed(ui))) &&
                KT_EXPECT_EQ(t, after.naeds, before.naeds);
    for (unsigned k = 0; same && k < before.naeds; k++)
        same = KT_EXPECT_EQ(t, after.aed_at[k], before.aed_at[k]) && KT_EXPECT(t, !memcmp(after.aed[k], before.aed[k], bs));
    if (!same) printk("  %s: %u descriptor bytes in the entry, %u extent blocks\n", p, before.ad_len, before.naeds);
    path_put(&pt);
    return same ? static_cast<int>(before.naeds) : -1;
}

}  // namespace

// Two files appended in turn, 4 KiB at a time, both open, in a seeded
// order: each append takes blocks reserved after the last, grows the
// recorded extent before them, or starts an extent after the other file's
// blocks with a new reservation; the entry fills and extent blocks follow.
// The edits made in place leave exactly what a rewrite of the whole list
// writes (short descriptors with the tag over the header alone, long ones
// with it over the descriptors too), and the files read back after a
// remount.
KTEST_SUITE(appends_edit_in_place_as_a_rewrite_would) {
    struct row {
        const char* image;
        const char* opts;
    };
    static const row rows[] = {{"r150", "noadinicb,shortad"}, {"r201", "noadinicb,longad,nostrict"}};
    kernel_ds_scope ds;
    static u8 chunk[4096], back[4096];
    constexpr int kRounds = 240;
    static u8 order[kRounds];
    for (const row& r : rows) {
        fat_image img(image(r.image).start, image(r.image).end, "udfinplace");
        char names[2][80];
        if (!writable_at(t, img, r.opts, "/a", names[0], sizeof(names[0]))) continue;
        img.at("/b", names[1], sizeof(names[1]));
        const unsigned before = t->failures;
        long fd[2] = {sys_openat(AT_FDCWD, names[0], O_WRONLY | O_CREAT, 0644),
                      sys_openat(AT_FDCWD, names[1], O_WRONLY | O_CREAT, 0644)};
        if (!KT_EXPECT(t, fd[0] >= 0 && fd[1] >= 0)) continue;
        u32 rng = 7, chunks[2] = {};
        for (int k = 0; k < kRounds && t->failures == before; k++) {
            rng = rng * 1664525 + 1013904223;
            const int f = (rng >> 16) % 3 == 0;  // a: two appends in three
            order[k] = static_cast<u8>(f);
            memset(chunk, 1 + k, sizeof(chunk));
            KT_EXPECT_EQ(t, sys_write(fd[f], reinterpret_cast<char*>(chunk), sizeof(chunk)), 4096L);
            chunks[f]++;
            if (k % 10 == 9)
                for (const char* n : names) same_as_rewrite(t, n);
        }
        for (const char* n : names) KT_EXPECT(t, same_as_rewrite(t, n) >= 1);
        for (long f : fd) ignore_result(sys_close(f));
        if (!KT_EXPECT_EQ(t, img.mount("udf", r.opts, 0), 0)) continue;
        for (int f = 0; f < 2; f++) {
            long rd = sys_openat(AT_FDCWD, names[f], O_RDONLY, 0);
            for (int k = 0; rd >= 0 && k < kRounds; k++) {
                if (order[k] != f) continue;
                KT_EXPECT_EQ(t, sys_read(rd, reinterpret_cast<char*>(back), sizeof(back)), 4096L);
                memset(chunk, 1 + k, sizeof(chunk));
                if (!KT_EXPECT(t, !memcmp(back, chunk, sizeof(chunk)))) break;
            }
            ignore_result(sys_close(rd));
        }
        if (t->failures != before) printk("  image %s, %s\n", r.image, r.opts);
    }
}

// Appending to a file of many extents costs what appending to a file of
// one extent does: the write mapping edits the descriptors at the file's
// end in place, where reading and rewriting the whole list made each
// block of a long recording dearer than the one before. The descriptors
// it leaves are laid out as a rewrite lays them out (every area but the
// last full, ending in its continuation), each extent block with a valid
// tag, and the data reads back after a remount.
KTEST_SUITE(append_cost_independent_of_extent_count) {
    fat_image img(image("r150").start, image("r150").end, "udfcost");
    char many[80], one[80];
    if (!writable_at(t, img, "noadinicb,shortad", "/many", many, sizeof(many))) return;
    img.at("/one", one, sizeof(one));
    kernel_ds_scope ds;
    cpu_pin pin(0);
    static u8 block[512], run[64 * 512];
    memset(block, 0x4D, sizeof(block));
    memset(run, 0x52, sizeof(run));
    // Every other block, each write closed: a recorded extent and a hole
    // for each, some 800 descriptors in a dozen extent blocks.
    constexpr u32 kSparse = 400, kEnd = 2 * kSparse - 1, kRun = sizeof(run) / 512;
    for (u32 b = 0; b < kEnd; b += 2)
        if (!KT_EXPECT_EQ(t, put_bytes(many, block, b * 512, 512, O_WRONLY | O_CREAT), 512L)) return;
    KT_EXPECT_EQ(t, put_bytes(one, block, 0, 512, O_WRONLY | O_CREAT), 512L);
    ignore_result(sys_sync());
    // Before the last close gives back what the appends reserved, the
    // descriptors are as a rewrite leaves them.
    auto append = [&](const char* p, u32 at) {
        long fd = sys_openat(AT_FDCWD, p, O_WRONLY, 0);
        if (fd < 0) return ~0u;
        u32 start = static_cast<u32>(get_cycles());
        long w = sys_pwrite64(static_cast<unsigned>(fd), reinterpret_cast<char*>(run), sizeof(run), 0, at * 512, 0);
        long s = sys_fsync(static_cast<unsigned>(fd));
        u32 spent = static_cast<u32>(get_cycles()) - start;
        KT_EXPECT(t, same_as_rewrite(t, p) >= 0);
        ignore_result(sys_close(fd));
        return w == static_cast<long>(sizeof(run)) && !s ? spent : ~0u;
    };
    const u32 c_one = append(one, 1), c_many = append(many, kEnd);
    printk(KERN_INFO "udf: %u blocks appended: %u cycles to a file of one extent, %u to one of %u\n", kRun, c_one, c_many,
           2 * kSparse - 1);
    KT_EXPECT(t, c_one != ~0u && c_many != ~0u);
    KT_EXPECT(t, c_many / 2 < c_one);
    if (!KT_EXPECT_EQ(t, img.mount("udf", "noadinicb,shortad", 0), 0)) return;
    path pt;
    if (!KT_EXPECT(t, kern_path(many, 0, &pt) == 0)) return;
    inode* i = pt.dentry->d_inode;
    super_block* sb = i->i_sb;
    udf_inode* ui = UDF_I(i);
    const u32 in_entry = (512 - udf_data_start(ui)) / 8, per_aed = (512 - AED_HEADER) / 8;
    const bool header_only = udf_flag(sb, uflag_strict) && UDF_SB(sb)->write_rev < 0x0201;
    ad_position pos = {nullptr, 0, ui->icb_loc, 0, UDF_INVALID_BLOCK, false};
    udf_lb_addr loc;
    u32 len, area = 0, extents = 0, aeds = 0;
    u64 total = 0;
    int kind;
    while ((kind = udf_current_aext(i, &pos, &loc, &len, true)) != -1) {
        area++;
        if (kind != static_cast<int>(EXT_NEXT)) {
            extents++;
            total += len;
            continue;
        }
        if (!KT_EXPECT_EQ(t, area, aeds ? per_aed : in_entry)) break;
        udf_release_pos(&pos);
        u16 ident = 0;
        pos.bh = udf_read_tagged(sb, udf_get_pblock(sb, loc.block, loc.part, 0), loc.block, &ident);
        if (!KT_EXPECT(t, pos.bh) || !KT_EXPECT_EQ(t, ident, static_cast<u16>(TAG_AED))) break;
        const u32 covered = header_only ? AED_HEADER : AED_HEADER + le32(bh_data(pos.bh) + 20);
        KT_EXPECT_EQ(t, le16(bh_data(pos.bh) + TAG_CRC_LEN), covered - UDF_TAG_SIZE);
        pos.offset = 0;
        area = 0;
        aeds++;
    }
    udf_release_pos(&pos);
    path_put(&pt);
    KT_EXPECT(t, aeds >= 10);
    KT_EXPECT_EQ(t, extents, 2 * kSparse);
    KT_EXPECT_EQ(t, total, static_cast<u64>(kEnd + kRun) * 512);
    long fd = sys_openat(AT_FDCWD, many, O_RDONLY, 0);
    for (u32 k = kEnd - 2; fd >= 0 && k < kEnd + kRun; k++) {
        u8 want = k >= kEnd ? 0x52 : k % 2 ? 0 : 0x4D;
        KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), reinterpret_cast<char*>(block), 512, 0, k * 512, 0), 512L);
        if (!KT_EXPECT_EQ(t, block[0], want) || !KT_EXPECT_EQ(t, block[511], want)) break;
    }
    ignore_result(sys_close(fd));
}

// An extent block that claims more descriptors than its block holds is
// not edited where it lies (its tag would be made over what follows the
// block): the append rewrites the list, with the block's true length.
KTEST_SUITE(append_after_an_extent_block_claiming_too_much) {
    fat_image img(image("r150").start, image("r150").end, "udfclaim");
    char p[80];
    if (!writable_at(t, img, "noadinicb,shortad", "/claim", p, sizeof(p))) return;
    kernel_ds_scope ds;
    static u8 block[512];
    memset(block, 0x71, sizeof(block));
    // Every other block until the descriptors continue in an extent block.
    u32 b = 0;
    path pt;
    for (; b < 200; b += 2) {
        if (!KT_EXPECT_EQ(t, put_bytes(p, block, b * 512, 512, O_WRONLY | O_CREAT), 512L)) return;
        if (!KT_EXPECT(t, kern_path(p, 0, &pt) == 0)) return;
        udf_inode* ui = UDF_I(pt.dentry->d_inode);
        bool continued = le32(ui->ext_area + ui->ea_len + ui->ad_len - 8) >> 30 == EXT_NEXT;
        path_put(&pt);
        if (continued) break;
    }
    long fd = sys_openat(AT_FDCWD, p, O_WRONLY, 0);
    if (!KT_EXPECT(t, fd >= 0) || !KT_EXPECT(t, kern_path(p, 0, &pt) == 0)) return;
    inode* i = pt.dentry->d_inode;
    super_block* sb = i->i_sb;
    udf_inode* ui = UDF_I(i);
    // An append right after the end reserves blocks after it; the extent
    // block then claims 4096 bytes of descriptors.
    const u32 end = b + 1;
    KT_EXPECT_EQ(t, sys_pwrite64(static_cast<unsigned>(fd), reinterpret_cast<char*>(block), 512, 0, end * 512, 0), 512L);
    const u32 aed = le32(ui->ext_area + ui->ea_len + ui->ad_len - 4);
    buffer_head* bh = udf_tread(sb, udf_get_pblock(sb, aed, ui->icb_loc.part, 0));
    if (!KT_EXPECT(t, bh)) return;
    put32(bh_data(bh) + 20, 4096);
    KT_EXPECT_EQ(t, sys_pwrite64(static_cast<unsigned>(fd), reinterpret_cast<char*>(block), 512, 0, (end + 1) * 512, 0), 512L);
    KT_EXPECT(t, le32(bh_data(bh) + 20) <= 512 - AED_HEADER);
    brelse(bh);
    path_put(&pt);
    ignore_result(sys_close(fd));
    if (!KT_EXPECT_EQ(t, img.mount("udf", "noadinicb,shortad", 0), 0)) return;
    fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
    for (u32 k = 0; fd >= 0 && k <= end + 1; k++) {
        u8 want = k % 2 && k < end ? 0 : 0x71;
        KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), reinterpret_cast<char*>(block), 512, 0, k * 512, 0), 512L);
        if (!KT_EXPECT_EQ(t, block[0], want)) break;
    }
    ignore_result(sys_close(fd));
}
