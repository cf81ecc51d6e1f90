// Removing blocks from extent-mapped files: holes punched inside a run and
// across runs, truncation inside a run, partly punched clusters of several
// blocks, and a hole across the leaves of a tree of depth 1. Each file is
// checked against a model of its mapped blocks: the bytes read back, the
// runs FIEMAP reports and the free space given back (whole clusters only:
// a cluster still holding a block of the file stays). On the host's volumes
// (the flash_volume workload) e2fsck then checks what was left.
#include <uapi/ulvek/falloc.h>
#include <uapi/ulvek/fiemap.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/namei.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "ext4_fixture.h"

extern "C" long sys_fsync(unsigned int fd);

namespace {

constexpr u32 kMaxBlocks = 800;

// The extent tree's root header at the start of the inode's block map.
struct root_header {
    u16 magic, entries, max, depth;
};

char fill_of(u32 blk) { return static_cast<char>('A' + blk % 29); }

// One file and what it should hold: which of its blocks are mapped.
struct model_file {
    ktest* t;
    const char* root;
    char path[96];
    long fd = -1;
    u32 bs = 0, R = 1, nblocks = 0;
    u64 size = 0;
    bool mapped[kMaxBlocks] = {};

    // Blocks [first, first + n) written with their fill and synced.
    bool write(u32 first, u32 n, u32 step = 1) {
        static char buf[4096];
        for (u32 b = first; b < first + n; b += step) {
            memset(buf, fill_of(b), bs);
            if (sys_pwrite64(static_cast<unsigned>(fd), buf, bs, 0, b * bs, 0) != static_cast<long>(bs)) return false;
            mapped[b] = true;
            if (static_cast<u64>(b + 1) * bs > size) size = static_cast<u64>(b + 1) * bs;
            if (b + 1 > nblocks) nblocks = b + 1;
        }
        return sys_fsync(static_cast<unsigned>(fd)) == 0;
    }
    u32 clusters_used() const {
        u32 n = 0;
        for (u32 c = 0; c * R < nblocks; c++) {
            bool any = false;
            for (u32 b = c * R; b < (c + 1) * R && b < nblocks; b++) any |= mapped[b];
            n += any;
        }
        return n;
    }
    // The file as the model says: every byte, and with `runs` the blocks
    // FIEMAP maps are exactly the mapped ones.
    void check(const char* what, bool runs) {
        unsigned before = t->failures;
        user_stat64 st;
        KT_EXPECT_EQ(t, sys_fstat64(static_cast<unsigned>(fd), &st), 0L);
        KT_EXPECT_EQ(t, static_cast<u64>(st.st_size), size);
        static char buf[4096];
        for (u32 b = 0; b * static_cast<u64>(bs) < size; b++) {
            u32 n = size - static_cast<u64>(b) * bs < bs ? static_cast<u32>(size - static_cast<u64>(b) * bs) : bs;
            if (!KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), buf, n, 0, b * bs, 0), static_cast<long>(n)))
                break;
            const char want = mapped[b] ? fill_of(b) : 0;
            bool ok = true;
            for (u32 k = 0; k < n && ok; k++) ok = buf[k] == want;
            if (!KT_EXPECT(t, ok)) {
                printk("  block %u reads wrong\n", b);
                break;
            }
        }
        for (u32 b = 0; runs && b < nblocks; b++) {
            fiemap_extent e;
            if (!KT_EXPECT(t, (ext4_extent_at(fd, static_cast<u64>(b) * bs, &e) == 1) == mapped[b])) {
                printk("  block %u mapped wrong\n", b);
                break;
            }
        }
        if (t->failures != before) printk("  after %s\n", what);
    }
    // Removes [first, first + n) by punching (or, with n 0, truncates to
    // `new_size` bytes); the volume's free blocks grow by the clusters the
    // file no longer holds.
    void remove(const char* what, u32 first, u32 n, u64 new_size, bool runs) {
        const u32 used = clusters_used();
        const u64 free0 = ext4_free_blocks_at(root);
        if (n) {
            KT_EXPECT_EQ(t, ext4_falloc(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<s64>(first) * bs,
                                        static_cast<s64>(n) * bs),
                         0L);
            for (u32 b = first; b < first + n; b++) mapped[b] = false;
        } else {
            KT_EXPECT_EQ(t, sys_ftruncate64(static_cast<unsigned>(fd), 0, static_cast<u32>(new_size), 0), 0L);
            for (u32 b = static_cast<u32>((new_size + bs - 1) / bs); b < nblocks; b++) mapped[b] = false;
            size = new_size;
        }
        if (runs)
            KT_EXPECT_EQ(t, ext4_free_blocks_at(root) - free0, static_cast<u64>(used - clusters_used()) * R);
        check(what, runs);
    }
};

model_file* open_model(ktest* t, const char* root, const char* name) {
    path pt;
    if (kern_path(root, 0, &pt)) return nullptr;
    ext4_volume_info* sbi = EXT4_SB(pt.dentry->d_inode->i_sb);
    path_put(&pt);
    auto* f = static_cast<model_file*>(vzalloc(sizeof(model_file)));
    if (!f) return nullptr;
    f->t = t;
    f->root = root;
    f->bs = static_cast<u32>(sbi->s_sb->s_blocksize);
    f->R = sbi->s_cluster_ratio;
    snprintf(f->path, sizeof(f->path), "%s/%s", root, name);
    f->fd = sys_openat(AT_FDCWD, f->path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (f->fd < 0) {
        vfree(f);
        return nullptr;
    }
    return f;
}

void close_model(model_file* f) {
    ignore_result(sys_close(static_cast<unsigned>(f->fd)));
    vfree(f);
}

}  // namespace

void ext4_removal_host_volume(ktest* t, const char* root) {
    // Extent-mapped files only.
    path pt;
    if (kern_path(root, 0, &pt)) return;
    const bool extents = ext4_has_incompat(pt.dentry->d_inode->i_sb, INCOMPAT_EXTENTS);
    path_put(&pt);
    if (!extents) return;
    char dir[96];
    snprintf(dir, sizeof(dir), "%s/removal", root);
    KT_EXPECT_EQ(t, sys_mkdir(dir, 0755), 0L);
    // A hole inside one run: the run splits in two.
    if (model_file* f = open_model(t, dir, "punch_inside")) {
        KT_EXPECT(t, f->write(0, 100));
        f->check("write 0-99", true);
        f->remove("punch 10-19", 10, 10, 0, true);
        close_model(f);
    }
    // Clusters partly punched keep their blocks; truncating inside the
    // first cluster frees the one behind it.
    if (model_file* f = open_model(t, dir, "cluster_edges")) {
        KT_EXPECT(t, f->write(0, 32));
        f->remove("punch 5-20", 5, 16, 0, true);
        f->remove("truncate at block 5", 0, 0, static_cast<u64>(5) * f->bs, true);
        close_model(f);
    }
    // Truncation inside a run and inside a block: the kept part of the
    // last block reads back, and zeros when the file grows again.
    if (model_file* f = open_model(t, dir, "truncate_inside")) {
        KT_EXPECT(t, f->write(0, 64));
        f->remove("truncate inside block 37", 0, 0, static_cast<u64>(37) * f->bs + f->bs / 2, true);
        static char buf[4096];
        KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(f->fd), buf, f->bs, 0, 37 * f->bs, 0), static_cast<long>(f->bs / 2));
        KT_EXPECT_EQ(t, sys_ftruncate64(static_cast<unsigned>(f->fd), 0, 64 * f->bs, 0), 0L);
        KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(f->fd), buf, f->bs, 0, 37 * f->bs, 0), static_cast<long>(f->bs));
        bool ok = buf[0] == fill_of(37) && buf[f->bs / 2 - 1] == fill_of(37) && !memchr_inv(buf + f->bs / 2, 0, f->bs / 2);
        KT_EXPECT(t, ok);
        close_model(f);
    }
    // Runs of one block each, more than a leaf holds: a hole across the
    // leaves, a truncation across them, then nothing left but an empty
    // root.
    if (model_file* f = open_model(t, dir, "across_leaves")) {
        KT_EXPECT(t, f->write(0, kMaxBlocks, 2));
        inode* i = ext4_inode_of(f->path);
        KT_ASSERT(t, i);
        const auto* eh = reinterpret_cast<const root_header*>(EXT4_I(i)->i_data);
        KT_EXPECT(t, eh->depth >= 1);
        f->check("every other block of 800", true);
        f->remove("punch 200-599", 200, 400, 0, false);
        f->remove("truncate inside block 100", 0, 0, static_cast<u64>(100) * f->bs + 10, false);
        f->remove("truncate to 0", 0, 0, 0, false);
        KT_EXPECT_EQ(t, eh->depth, 0);
        KT_EXPECT_EQ(t, eh->max, 4);
        KT_EXPECT_EQ(t, eh->entries, 0);
        user_stat64 st;
        KT_EXPECT_EQ(t, sys_fstat64(static_cast<unsigned>(f->fd), &st), 0L);
        KT_EXPECT_EQ(t, st.st_blocks, 0LL);
        close_model(f);
    }
}

// The same on volumes made by the host in this image: 4 KiB and 1 KiB
// blocks, with a journal, and clusters of 4 and 16 blocks.
KTEST_SUITE(extent_removal_cases) {
    kernel_ds_scope ds;
    for (const char* name : values<const char*>("ext4", "journal_1k", "bigalloc", "bigalloc_1k")) {
        unsigned before = t->failures;
        ext4_image_fixture m(name, "rm", false);
        if (!KT_EXPECT_EQ(t, m.mount(0), 0)) continue;
        ext4_removal_host_volume(t, m.dir());
        m.umount();
        if (t->failures != before) printk("  image %s\n", name);
    }
}
