// Seeded random operations on a mounted ext4 volume against a model of the
// expected tree: files created, written at random places, truncated both
// ways, punched, renamed over each other and between directories, unlinked;
// directories made and removed. Every file is compared with the model as
// it goes, after the run, and after a remount read-only.
#include <ulvek/crc32.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/random.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>
#include <uapi/ulvek/falloc.h>

#include "ext4_fixture.h"

namespace {

// Runs pseudo-random file operations on a mounted tree and mirrors each in an in-memory model that
// the checks compare with the disk. ext4_random_ops builds the model, calls one_op until the count
// is reached or a check fails, then returns the model as an opaque pointer. That pointer goes to
// ext4_random_check and ext4_random_print, and last to ext4_random_free. The helpers share the
// model's path and data buffers, so a formatted path lasts only until the next one is built there.
constexpr unsigned kFiles = 24, kDirs = 6;
constexpr u32 kMaxSize = 192 * 1024;

// Slot f stands for the name "file<f>" in one directory at a time. Bytes of data past size may be
// stale, so whatever grows the file must zero the gap first.
struct model_file {
    bool exists;
    unsigned dir;
    u32 size;
    u8* data;  // kMaxSize bytes
};

struct model {
    model_file files[kFiles];
    bool dir_exists[kDirs];
    const char* root;
    prandom_state rnd;
    char a[128], b[128];
    u8 buf[kMaxSize];

    u32 r(u32 n) { return n ? prandom_u32_state(&rnd) % n : 0; }
    const char* dir_path(char* out, unsigned d) {
        snprintf(out, 128, "%s/r%u", root, d);
        return out;
    }
    const char* file_path(char* out, unsigned f) {
        snprintf(out, 128, "%s/r%u/file%u", root, files[f].dir, f);
        return out;
    }
    // Tests exists as well as dir because dir keeps its old value after an unlink or rename.
    unsigned files_in(unsigned d) {
        unsigned n = 0;
        for (auto& f : files) n += f.exists && f.dir == d;
        return n;
    }
};

bool check_file(ktest* t, model& m, unsigned f) {
    long fd = sys_openat(AT_FDCWD, m.file_path(m.a, f), O_RDONLY, 0);
    if (!KT_EXPECT(t, fd >= 0)) {
        printk("  %s: open %ld\n", m.a, fd);
        return false;
    }
    // Asks for the full kMaxSize, not the model's size, so a file longer than expected shows up in
    // the count.
    long n = sys_pread64(static_cast<unsigned>(fd), reinterpret_cast<char*>(m.buf), kMaxSize, 0, 0, 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    bool ok = KT_EXPECT_EQ(t, n, static_cast<long>(m.files[f].size)) &&
              KT_EXPECT(t, !memcmp(m.buf, m.files[f].data, m.files[f].size));
    if (!ok) {
        // Reports only the first differing run, with e exclusive: if bytes 100 to 103 alone
        // differ, it prints 100-104.
        u32 k = 0;
        while (k < m.files[f].size && m.buf[k] == m.files[f].data[k]) k++;
        u32 e = k;
        while (e < m.files[f].size && m.buf[e] != m.files[f].data[e]) e++;
        printk("  %s differs from the model at bytes %u-%u of %u (%02x, want %02x)\n", m.a, k, e, m.files[f].size,
               m.buf[k], m.files[f].data[k]);
    }
    return ok;
}

void check_all(ktest* t, model& m) {
    user_stat64 st;
    for (unsigned f = 0; f < kFiles; f++) {
        if (m.files[f].exists) {
            check_file(t, m, f);
        } else {
            // The slot's dir may be stale, so the name must be missing from every directory; a
            // missing directory passes too.
            for (unsigned d = 0; d < kDirs; d++) {
                snprintf(m.a, sizeof(m.a), "%s/r%u/file%u", m.root, d, f);
                KT_EXPECT(t, sys_lstat64(m.a, &st) < 0);
            }
        }
    }
    for (unsigned d = 0; d < kDirs; d++) {
        bool there = sys_lstat64(m.dir_path(m.a, d), &st) == 0;
        KT_EXPECT_EQ(t, there, m.dir_exists[d]);
        if (there) {
            bool dup;
            KT_EXPECT_EQ(t, ext4_count_entries(m.a, 4096, &dup), static_cast<long>(m.files_in(d)));
        }
    }
}

void one_op(ktest* t, model& m) {
    // Every choice comes from the seeded generator, so adding or reordering draws changes what a
    // given seed does.
    unsigned f = m.r(kFiles);
    model_file& mf = m.files[f];
    // Of ten values, four write, one each truncates, punches, renames and unlinks, and two just
    // check the file.
    unsigned op = m.r(10);
    if (!mf.exists) {
        // Create it in an existing directory, or make one.
        unsigned d = m.r(kDirs);
        if (!m.dir_exists[d]) {
            KT_EXPECT_EQ(t, sys_mkdir(m.dir_path(m.a, d), 0755), 0L);
            m.dir_exists[d] = true;
        }
        mf.dir = d;
        // O_EXCL makes the create fail if an earlier unlink or rename left the name behind.
        long fd = sys_openat(AT_FDCWD, m.file_path(m.a, f), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (!KT_EXPECT(t, fd >= 0)) return;
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        mf.exists = true;
        mf.size = 0;
        return;
    }
    long fd;
    switch (op) {
    case 0: case 1: case 2: case 3: {  // write
        u32 off = m.r(kMaxSize - 1);
        // Keeps off + len within kMaxSize: at the largest off, 196606, two bytes remain, so len is
        // 1 or 2.
        u32 len = 1 + m.r(kMaxSize - off < 24000 ? kMaxSize - off : 24000);
        for (u32 k = 0; k < len; k++) m.buf[k] = static_cast<u8>(prandom_u32_state(&m.rnd));
        fd = sys_openat(AT_FDCWD, m.file_path(m.a, f), O_WRONLY, 0);
        if (!KT_EXPECT(t, fd >= 0)) return;
        KT_EXPECT_EQ(t, sys_pwrite64(static_cast<unsigned>(fd), reinterpret_cast<char*>(m.buf), len, 0, off, 0),
                     static_cast<long>(len));
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        // A write past the end leaves a gap that must read as zeros: with size 1000 and off 5000,
        // bytes 1000 to 4999 are cleared.
        if (off > mf.size) memset(mf.data + mf.size, 0, off - mf.size);
        memcpy(mf.data + off, m.buf, len);
        if (off + len > mf.size) mf.size = off + len;
        break;
    }
    case 4: {  // truncate either way
        // The + 1 makes kMaxSize itself reachable.
        u32 size = m.r(kMaxSize + 1);
        fd = sys_openat(AT_FDCWD, m.file_path(m.a, f), O_WRONLY, 0);
        if (!KT_EXPECT(t, fd >= 0)) return;
        KT_EXPECT_EQ(t, sys_ftruncate64(static_cast<unsigned>(fd), 0, size, 0), 0L);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        if (size > mf.size) memset(mf.data + mf.size, 0, size - mf.size);
        mf.size = size;
        break;
    }
    case 5: {  // punch
        if (!mf.size) break;
        // The hole starts inside the file but may run up to 8192 bytes past its end.
        u32 off = m.r(mf.size), len = 1 + m.r(mf.size - off + 8192);
        fd = sys_openat(AT_FDCWD, m.file_path(m.a, f), O_WRONLY, 0);
        if (!KT_EXPECT(t, fd >= 0)) return;
        KT_EXPECT_EQ(t, sys_fallocate(static_cast<int>(fd), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off, 0, len, 0),
                     0L);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        // Clipped to the size, since the punch keeps the file's length and the range could
        // otherwise run past the model's buffer.
        u32 end = off + len < mf.size ? off + len : mf.size;
        memset(mf.data + off, 0, end - off);
        break;
    }
    case 6: {  // rename, maybe over another file, maybe to another directory
        unsigned g = m.r(kFiles);
        unsigned d = m.r(kDirs);
        if (g == f || !m.dir_exists[d]) break;
        m.file_path(m.a, f);
        // Formatted by hand because file_path would use g's recorded directory, not the target d.
        snprintf(m.b, sizeof(m.b), "%s/r%u/file%u", m.root, d, g);
        if (m.files[g].exists && m.files[g].dir != d) break;  // the name would not replace it
        KT_EXPECT_EQ(t, sys_rename(m.a, m.b), 0L);
        // File g's name now holds f's data.
        model_file& mg = m.files[g];
        mg.exists = true;
        mg.dir = d;
        mg.size = mf.size;
        memcpy(mg.data, mf.data, mf.size);
        mf.exists = false;
        break;
    }
    case 7: {  // unlink, and the directory when it empties (sometimes)
        KT_EXPECT_EQ(t, sys_unlink(m.file_path(m.a, f)), 0L);
        mf.exists = false;
        // exists must be cleared first, or files_in would still count this file.
        if (!m.files_in(mf.dir) && m.r(2)) {
            KT_EXPECT_EQ(t, sys_rmdir(m.dir_path(m.a, mf.dir)), 0L);
            m.dir_exists[mf.dir] = false;
        }
        break;
    }
    default:
        check_file(t, m, f);
        break;
    }
}

}  // namespace

// Runs ops random operations from seed under root, checking as it goes;
// the model is left for ext4_random_check.
void* ext4_random_ops(ktest* t, const char* root, u32 seed, unsigned ops) {
    kernel_ds_scope ds;
    // Zeroed memory means no file or directory exists yet and every data pointer starts null.
    auto* m = static_cast<model*>(vzalloc(sizeof(model)));
    if (!KT_EXPECT(t, m != nullptr)) return nullptr;
    m->root = root;
    prandom_seed_state(&m->rnd, seed, seed ^ 0x9E3779B9u, seed + 17, seed * 31 + 5);
    for (auto& f : m->files) {
        f.data = static_cast<u8*>(vzalloc(kMaxSize));
        // Returns the partly built model, not null, so the caller can still free it.
        if (!KT_EXPECT(t, f.data != nullptr)) return m;
    }
    // Failures from before this run don't count; the loop stops at the first new one, as model and
    // volume may then disagree.
    unsigned before = t->failures;
    for (unsigned k = 0; k < ops && t->failures == before; k++) one_op(t, *m);
    check_all(t, *m);
    return m;
}

void ext4_random_check(ktest* t, void* state) {
    kernel_ds_scope ds;
    if (state) check_all(t, *static_cast<model*>(state));
}

// skip drops that many leading characters from each printed path, so it must not exceed the path's
// length.
void ext4_random_print(void* state, size_t skip) {
    auto* m = static_cast<model*>(state);
    if (!m) return;
    for (unsigned f = 0; f < kFiles; f++) {
        if (!m->files[f].exists) continue;
        m->file_path(m->a, f);
        printk(KERN_INFO "random model file %s %u %08x\n", m->a + skip, m->files[f].size,
               crc32_le(~0u, m->files[f].data, m->files[f].size));
    }
    for (unsigned d = 0; d < kDirs; d++)
        if (m->dir_exists[d]) printk(KERN_INFO "random model dir %s %u\n", m->dir_path(m->a, d) + skip, m->files_in(d));
}

void ext4_random_free(void* state) {
    auto* m = static_cast<model*>(state);
    if (!m) return;
    // Slots never allocated hold null, which vfree ignores.
    for (auto& f : m->files) vfree(f.data);
    vfree(m);
}
