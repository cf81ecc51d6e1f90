// Damaged ext4 images: a table of hand-made faults per structure (the
// superblock, descriptors, inodes, extent trees, directory blocks and the
// hashed index), each refused at mount or failing the operation that
// meets it with the volume's error recorded; and a seeded sample of byte
// flips anywhere in the image, after which a whole walk of the tree must
// end without a crash or a hang ("ext4_flip_rounds=" runs more). The
// neighbours of holes in an extent tree, and a tree whose keys do not
// match its nodes.
#include <uapi/ulvek/falloc.h>
#include <ulvek/crc32.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/ktest.h>
#include <ulvek/random.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "../extents.h"
#include "../namei_dx.h"
#include "ext4_fixture.h"
#include "tests/kernel/log-count.h"

namespace {

unsigned flip_rounds = 24;

int flip_rounds_setup(char* s) {
    flip_rounds = static_cast<unsigned>(simple_strtoul(s, nullptr, 0));
    return 1;
}

// Where the structures of a pristine image lie, read from its bytes.
struct layout {
    u8* disk;
    ext4_disk_super* es;
    u32 bs, desc_size, inode_size, ipg;
    u32 seed;
    u8* sb() { return disk + 1024; }
    u8* desc(u32 g) { return disk + static_cast<u64>(es->s_first_data_block + 1) * bs + g * desc_size; }
    u8* block(u64 b) { return disk + b * bs; }
    ext4_disk_inode* inode(u32 ino) {
        auto* gd = reinterpret_cast<ext4_group_desc*>(desc((ino - 1) / ipg));
        u64 table = gd->bg_inode_table_lo | (desc_size >= 64 ? static_cast<u64>(gd->bg_inode_table_hi) << 32 : 0);
        return reinterpret_cast<ext4_disk_inode*>(block(table) + ((ino - 1) % ipg) * inode_size);
    }
    // The first run of an extent-mapped inode whose tree is one leaf.
    u64 first_extent_block(u32 ino) {
        ext4_disk_inode* raw = inode(ino);
        return raw->i_block[5] | static_cast<u64>(raw->i_block[4] >> 16) << 32;
    }
    void fix_sb() {
        es->s_checksum = __crc32c_le(~0u, sb(), __builtin_offsetof(ext4_disk_super, s_checksum));
    }
    void fix_desc(u32 g) {
        auto* gd = reinterpret_cast<ext4_group_desc*>(desc(g));
        gd->bg_checksum = 0;
        u32 c = __crc32c_le(seed, reinterpret_cast<u8*>(&g), 4);
        gd->bg_checksum = static_cast<u16>(__crc32c_le(c, desc(g), desc_size));
    }
    u32 dir_seed(u32 ino) {
        u32 c = __crc32c_le(seed, reinterpret_cast<u8*>(&ino), 4);
        u32 gen = inode(ino)->i_generation;
        return __crc32c_le(c, reinterpret_cast<u8*>(&gen), 4);
    }
    // The index checksum of a directory's root block after a change.
    void fix_dx_root(u32 ino) {
        u8* root = block(first_extent_block(ino));
        auto* cl = reinterpret_cast<dx_countlimit*>(root + 32);
        auto* tail = reinterpret_cast<dx_tail*>(root + 32 + 8 * cl->limit);
        tail->dt_checksum = 0;
        u32 c = __crc32c_le(dir_seed(ino), root, 32 + 8 * cl->count);
        tail->dt_checksum = __crc32c_le(c, reinterpret_cast<u8*>(tail), 8);
    }
    void fix_inode(u32 ino) {
        ext4_disk_inode* raw = inode(ino);
        raw->i_checksum_lo = 0;
        raw->i_checksum_hi = 0;
        u32 c = dir_seed(ino);
        c = __crc32c_le(c, reinterpret_cast<u8*>(raw), inode_size);
        raw->i_checksum_lo = static_cast<u16>(c);
        raw->i_checksum_hi = static_cast<u16>(c >> 16);
    }
};

layout read_layout(u8* disk) {
    layout l;
    l.disk = disk;
    l.es = reinterpret_cast<ext4_disk_super*>(disk + 1024);
    l.bs = 1024u << l.es->s_log_block_size;
    l.desc_size = (l.es->s_feature_incompat & INCOMPAT_64BIT) ? l.es->s_desc_size : 32;
    l.inode_size = l.es->s_inode_size;
    l.ipg = l.es->s_inodes_per_group;
    l.seed = __crc32c_le(~0u, l.es->s_uuid, 16);
    return l;
}

// Inode numbers of the names the cases damage, from a pristine mount.
struct targets {
    u32 file, many, small;
};

u32 ino_of(ext4_image_fixture& m, const char* rel) {
    char p[80];
    user_stat64 st;
    return sys_lstat64(m.at(rel, p, sizeof(p)), &st) == 0 ? static_cast<u32>(st.st_ino) : 0;
}

struct damage_case {
    const char* name;
    void (*damage)(layout& l, const targets& tg);
    int mount_result;
    const char* probe;   // a path looked at after a successful mount
    int probe_result;    // what lstat (and, for files, reading) gives
};

constexpr damage_case cases[] = {
    {"superblock magic", [](layout& l, const targets&) { l.es->s_magic = 0x1234; }, -EINVAL, nullptr, 0},
    {"superblock checksum", [](layout& l, const targets&) { l.es->s_volume_name[0] ^= 1; }, -EINVAL, nullptr, 0},
    {"unknown incompatible feature",
     [](layout& l, const targets&) {
         l.es->s_feature_incompat |= 0x1000;
         l.fix_sb();
     },
     -EINVAL, nullptr, 0},
    {"block size",
     [](layout& l, const targets&) {
         l.es->s_log_block_size = 20;
         l.fix_sb();
     },
     -EINVAL, nullptr, 0},
    {"inodes per group 0",
     [](layout& l, const targets&) {
         l.es->s_inodes_per_group = 0;
         l.fix_sb();
     },
     -EINVAL, nullptr, 0},
    {"block count beyond the device",
     [](layout& l, const targets&) {
         l.es->s_blocks_count_lo *= 4;
         l.fix_sb();
     },
     -EINVAL, nullptr, 0},
    {"descriptor size",
     [](layout& l, const targets&) {
         l.es->s_desc_size = 48;
         l.fix_sb();
     },
     -EINVAL, nullptr, 0},
    {"inode table outside the volume",
     [](layout& l, const targets&) {
         reinterpret_cast<ext4_group_desc*>(l.desc(0))->bg_inode_table_lo = 0xFFFFFF;
         l.fix_desc(0);
     },
     -EINVAL, nullptr, 0},
    // A bad descriptor checksum is fatal only for a read-write mount.
    {"descriptor checksum", [](layout& l, const targets&) { reinterpret_cast<ext4_group_desc*>(l.desc(0))->bg_flags ^= 8; },
     0, "/files/f_4097", 0},
    {"root inode checksum", [](layout& l, const targets&) { l.inode(2)->i_mtime ^= 1; }, -EIO, nullptr, 0},
    {"root inode not a directory",
     [](layout& l, const targets&) {
         l.inode(2)->i_mode = 0x81A4;
         l.fix_inode(2);
     },
     -EINVAL, nullptr, 0},
    {"file inode checksum", [](layout& l, const targets& tg) { l.inode(tg.file)->i_mtime ^= 1; }, 0, "/files/f_300000",
     -EIO},
    {"extent root magic",
     [](layout& l, const targets& tg) {
         l.inode(tg.file)->i_block[0] ^= 0xFF;
         l.fix_inode(tg.file);
     },
     0, "/files/f_300000", -EIO},
    {"extent root too large eh_max",
     [](layout& l, const targets& tg) {
         l.inode(tg.file)->i_block[1] = (l.inode(tg.file)->i_block[1] & 0xFFFF0000) | 5;
         l.fix_inode(tg.file);
     },
     0, "/files/f_300000", -EIO},
    {"extent beyond the volume",
     [](layout& l, const targets& tg) {
         l.inode(tg.file)->i_block[5] = 0x7FFFFFF0;
         l.fix_inode(tg.file);
     },
     0, "/files/f_300000", -EIO},
    // Inside the volume but on its own metadata: the system zones refuse it.
    {"extent into the inode table",
     [](layout& l, const targets& tg) {
         l.inode(tg.file)->i_block[5] = reinterpret_cast<ext4_group_desc*>(l.desc(0))->bg_inode_table_lo;
         l.fix_inode(tg.file);
     },
     0, "/files/f_300000", -EIO},
    {"extent of length 0",
     [](layout& l, const targets& tg) {
         l.inode(tg.file)->i_block[4] &= 0xFFFF0000;
         l.fix_inode(tg.file);
     },
     0, "/files/f_300000", -EIO},
    {"inode mode",
     [](layout& l, const targets& tg) {
         l.inode(tg.file)->i_mode = 0xF1A4;
         l.fix_inode(tg.file);
     },
     0, "/files/f_300000", -EIO},
    {"extra inode size",
     [](layout& l, const targets& tg) {
         l.inode(tg.file)->i_extra_isize = 200;
         l.fix_inode(tg.file);
     },
     0, "/files/f_300000", -EIO},
    // A leaf whose checksum fails is skipped: its names are not found.
    {"directory leaf checksum",
     [](layout& l, const targets& tg) { l.block(l.first_extent_block(tg.small))[30] ^= 1; }, 0, "/small/s0", -ENOENT},
    {"directory entry record length 0",
     [](layout& l, const targets& tg) {
         u8* b = l.block(l.first_extent_block(tg.small));
         auto* de = reinterpret_cast<ext4_dirent*>(b);
         de = ext4_next_entry(de, l.bs);
         de->rec_len = 0;
         auto* tail = reinterpret_cast<ext4_dirent_csum_tail*>(b + l.bs - 12);
         tail->det_checksum = __crc32c_le(l.dir_seed(tg.small), b, l.bs - 12);
     },
     0, "/small/s4", -ENOENT},
    // An unusable index falls back to the linear search: names still resolve.
    {"index root limit",
     [](layout& l, const targets& tg) {
         u8* root = l.block(l.first_extent_block(tg.many));
         reinterpret_cast<dx_countlimit*>(root + 32)->limit = 7;
     },
     0, "/many/entry_004321", 0},
    {"index count above limit",
     [](layout& l, const targets& tg) {
         u8* root = l.block(l.first_extent_block(tg.many));
         reinterpret_cast<dx_countlimit*>(root + 32)->count = 0xFFF;
     },
     0, "/many/entry_000001", 0},
    {"index hash version",
     [](layout& l, const targets& tg) {
         l.block(l.first_extent_block(tg.many))[28] = 9;
         l.fix_dx_root(tg.many);
     },
     0, "/many/entry_005999", 0},
    // With a sound checksum over a damaged root the index is still checked.
    {"index levels",
     [](layout& l, const targets& tg) {
         l.block(l.first_extent_block(tg.many))[30] = 3;
         l.fix_dx_root(tg.many);
     },
     0, "/many/entry_003000", 0},
};

KTEST_SUITE(damaged_structures) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4", "dmg");
    KT_ASSERT(t, m.ok());
    targets tg = {ino_of(m, "/files/f_300000"), ino_of(m, "/many"), ino_of(m, "/small")};
    KT_ASSERT(t, tg.file && tg.many && tg.small);
    m.umount();
    for (const auto& c : cases) {
        KT_ASSERT(t, m.reload());
        layout l = read_layout(m.disk());
        c.damage(l, tg);
        u32 errors_before = l.es->s_error_count;
        int r = m.mount();
        if (!KT_EXPECT_EQ(t, r, c.mount_result)) printk("  case: %s\n", c.name);
        if (r) continue;
        char p[80];
        user_stat64 st;
        long got = sys_lstat64(m.at(c.probe, p, sizeof(p)), &st);
        if (!got && S_ISREG(st.st_mode)) {
            u32 crc;
            long n = file_crc(p, &crc);
            got = n < 0 ? n : 0;
        }
        if (!KT_EXPECT_EQ(t, got, static_cast<long>(c.probe_result))) printk("  case: %s\n", c.name);
        // The whole tree can still be walked.
        KT_EXPECT(t, ext4_walk_all(m.dir(), 0) > 10);
        m.umount();
        // A fault met in a structure is recorded in the superblock on disk.
        if (c.probe_result == -EIO) {
            if (!KT_EXPECT(t, l.es->s_error_count > errors_before)) printk("  case: %s\n", c.name);
            KT_EXPECT(t, l.es->s_state & STATE_ERROR);
            KT_EXPECT(t, l.es->s_first_error_time != 0);
        }
    }
}

// A group whose bitmaps were never written, with a descriptor that no
// longer matches its checksum: building either bitmap fails and both of
// the group's bitmaps are fenced off, their free counts leaving the totals
// once.
KTEST_SUITE(uninit_group_bad_descriptor) {
    kernel_ds_scope ds;
    static constexpr struct {
        const char* name;
        buffer_head* (*read)(super_block*, u32);
    } readers[] = {{"block bitmap", ext4_read_block_bitmap}, {"inode bitmap", ext4_read_inode_bitmap}};
    for (const auto& r : readers) {
        unsigned before = t->failures;
        // Writable: the allocator's group records exist only then.
        ext4_image_fixture m("lazy_itable", "uninit", false);
        KT_ASSERT(t, m.mount(0) == 0);
        ext4_volume_info* sbi = m.info();
        KT_ASSERT(t, sbi->s_group_info);
        super_block* sb = sbi->s_sb;
        u32 group = 0;
        ext4_group_desc* gdp = nullptr;
        for (u32 g = 1; g < sbi->s_groups_count && !gdp; g++) {
            ext4_group_desc* d = ext4_get_group_desc(sb, g, nullptr);
            if (d && (d->bg_flags & BG_BLOCK_UNINIT) && (d->bg_flags & BG_INODE_UNINIT)) gdp = d, group = g;
        }
        KT_ASSERT(t, gdp);
        const s64 inodes0 = percpu_counter_sum(&sbi->s_freeinodes_counter);
        const s64 free_inodes = ext4_free_inodes_count(sb, gdp);
        KT_ASSERT(t, free_inodes > 0);
        gdp->bg_checksum ^= 0x5a5a;
        buffer_head* bh = r.read(sb, group);
        gdp->bg_checksum ^= 0x5a5a;
        KT_EXPECT(t, bh == nullptr);
        if (bh) brelse(bh);
        const unsigned long state = ext4_get_group_info(sb, group)->bb_state;
        KT_EXPECT(t, test_bit(GROUPINFO_BBITMAP_CORRUPT, &state));
        KT_EXPECT(t, test_bit(GROUPINFO_IBITMAP_CORRUPT, &state));
        KT_EXPECT_EQ(t, percpu_counter_sum(&sbi->s_freeinodes_counter), inodes0 - free_inodes);
        if (t->failures != before) printk("  reader: %s\n", r.name);
    }
}

// rmdir of a directory whose first block lacks a proper "." entry is
// refused (its other blocks were never examined), with a warning.
KTEST_SUITE(empty_dir_without_dot) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4", "nodot", false);
    KT_ASSERT(t, m.mount(0) == 0);
    char p[80];
    KT_ASSERT(t, sys_mkdir(m.at("/nodot", p, sizeof p), 0755) == 0);
    inode* dir = ext4_inode_of(p);
    KT_ASSERT(t, dir);
    buffer_head* bh = ext4_read_dirblock(dir, 0, DIRBLOCK_EITHER);
    KT_ASSERT(t, !IS_ERR(bh));
    auto* dot = reinterpret_cast<ext4_dirent*>(bh->b_addr);
    printk(KERN_INFO "empty_dir_without_dot: start\n");
    dot->name[0] = 'x';
    KT_EXPECT_EQ(t, sys_rmdir(p), static_cast<long>(-ENOTEMPTY));
    KT_EXPECT_EQ(t, log_count("bad directory (dir #", "empty_dir_without_dot: start"), 1);
    dot->name[0] = '.';
    brelse(bh);
    KT_EXPECT_EQ(t, sys_rmdir(p), 0L);
}

// An inode error on a read-only mount records the error even with
// errors=panic: the error behaviour applies only to writable volumes.
KTEST_SUITE(error_record) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4", "erec");
    KT_ASSERT(t, m.ok());
    u32 ino = ino_of(m, "/files/f_4097");
    m.umount();
    KT_ASSERT(t, m.reload());
    layout l = read_layout(m.disk());
    l.inode(ino)->i_mtime ^= 1;
    KT_ASSERT(t, m.mount(MS_RDONLY, "errors=panic") == 0);
    char p[64];
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_lstat64(m.at("/files/f_4097", p, sizeof(p)), &st), -EIO);
    KT_EXPECT_EQ(t, sys_lstat64(m.at("/files/f_4097", p, sizeof(p)), &st), -EIO);
    m.umount();
    // Closed for good, the device's inode has left the writeback lists of
    // the disk's queue: the queue goes with the disk while a device node
    // keeps the inode, whose later eviction would write into freed memory.
    bdev* b = lookup_bdev(m.dev());
    KT_ASSERT(t, !IS_ERR(b));
    KT_EXPECT(t, list_empty(&b->bd_inode->i_wb_list));
    bdput(b);
    KT_EXPECT_EQ(t, l.es->s_error_count, 2u);
    KT_EXPECT_EQ(t, l.es->s_last_error_ino, ino);
    KT_EXPECT_EQ(t, l.es->s_first_error_ino, ino);
    KT_EXPECT(t, !strncmp(reinterpret_cast<char*>(l.es->s_first_error_func), "ext4_iget", 32));
    // The superblock written with the record still passes its checksum.
    KT_EXPECT_EQ(t, l.es->s_checksum, __crc32c_le(~0u, l.sb(), __builtin_offsetof(ext4_disk_super, s_checksum)));
    KT_EXPECT_EQ(t, m.mount(), 0);
    m.umount();
}

// Random bytes of the image's non-zero chunks (nearly all metadata on
// these small images) are flipped; mount and a whole walk must end, and so
// must random operations on a read-write mount.
KTEST_SUITE(random_byte_flips) {
    kernel_ds_scope ds;
    static constexpr const char* images[] = {"ext4", "csum_1k", "ext2_1k", "small_inodes_2k"};
    prandom_state rnd;
    prandom_seed_state(&rnd, 53, 54, 55, 56);
    unsigned mounted = 0;
    for (unsigned round = 0; round < flip_rounds; round++) {
        ext4_image_fixture m(images[round % 4], "flip", false);
        KT_ASSERT(t, m.made());
        u32 chunks = m.chunks();
        for (int k = 0; k < 8; k++) {
            u32 c = m.chunk_index(prandom_u32_state(&rnd) % chunks);
            u32 off = prandom_u32_state(&rnd) % 1024;
            m.disk()[static_cast<u64>(c) * 1024 + off] ^= static_cast<u8>(1u << (prandom_u32_state(&rnd) % 8));
        }
        if (m.mount() == 0) {
            mounted++;
            ext4_walk_all(m.dir(), 0);
            m.umount();
        }
        // Writing to the damaged volume: errors, never a crash or a hang
        // (the operations' own checks do not count here).
        if (m.mount(0, "errors=continue") == 0) {
            ktest scratch = {"flip-writes", 0, 0};
            ext4_random_free(ext4_random_ops(&scratch, m.dir(), round + 1, 60));
            m.umount();
        }
    }
    // Most flips miss the few structures mount itself checks.
    KT_EXPECT(t, mounted > flip_rounds / 2);
}

extern "C" long sys_fsync(unsigned int fd);

// Makes one-block runs at every other block of path, written (fsync after
// each 32) or preallocated, until the tree's root has reached depth and
// holds at least entries entries; the run count, 0 on a failure.
u32 grow_runs(const char* path, u16 depth, u16 entries, bool prealloc) {
    long fd = sys_openat(AT_FDCWD, path, O_RDWR | O_CREAT, 0644);
    if (fd < 0) return 0;
    static char blk[1024];
    memset(blk, 0x5a, sizeof blk);
    inode* ino = nullptr;
    u32 k = 0, runs = 0;
    for (; k < 8192 && !runs; k++) {
        if (prealloc) {
            if (ext4_falloc(fd, 0, static_cast<s64>(2 * k) * 1024, 1024)) break;
        } else if (sys_pwrite64(static_cast<unsigned>(fd), blk, 1024, 0, 2 * k * 1024, 0) != 1024) {
            break;
        }
        if (k % 32 != 31) continue;
        if (!prealloc && sys_fsync(static_cast<unsigned>(fd))) break;
        if (!ino && !(ino = ext4_inode_of(path))) break;
        auto* root = reinterpret_cast<ext4_extent_hdr*>(EXT4_I(ino)->i_data);
        if (root->eh_depth == depth && root->eh_entries >= entries) runs = k + 1;
    }
    if (!runs && ino) {
        auto* root = reinterpret_cast<ext4_extent_hdr*>(EXT4_I(ino)->i_data);
        printk("  %s: %u runs, depth %u, %u entries\n", path, k, root->eh_depth, root->eh_entries);
    }
    sys_close(static_cast<unsigned>(fd));
    return runs;
}

// The runs on either side of the hole at h as the searches give them
// (one-block runs, written or not): 0, or the failed step.
int neighbours_of(inode* ino, u32 h, u64 want_left, u64 want_right) {
    ext4_extent_path* path = ext4_find_extent(ino, h, nullptr, 0);
    if (IS_ERR(path)) return 1;
    u32 ll = h, lr = h;
    u64 pl = 1, pr = 1;
    ext4_extent_rec rec;
    int el = ext4_ext_search_left(ino, path, &ll, &pl);
    int er = ext4_ext_search_right(ino, path, &lr, &pr, &rec);
    ext4_ext_drop_refs(path);
    kfree(path);
    if (el || er) return 2;
    if (pl != want_left || (pl && ll != h - 1)) return 3;
    if (pr != want_right || (pr && (lr != h + 1 || rec.ee_block != h + 1 || (rec.ee_len & 0x7FFF) != 1))) return 4;
    return 0;
}

// A file of one-block runs a block apart, two index levels deep with two
// index blocks: the neighbours of every hole, across leaves, across index
// blocks and at the ends of the file, are the runs FIEMAP shows on either
// side. Then a file one level deep whose
// root key for its second leaf lies below that leaf's first run: a write
// into the hole between them is refused as a damaged tree, and the volume
// records the error.
KTEST_SUITE(hole_neighbours) {
    kernel_ds_scope ds;
    ext4_image_fixture m("csum_1k", "nbr", false);
    KT_ASSERT(t, m.mount(0) == 0);
    char deep[80], bad[80];
    m.at("/runs_deep", deep, sizeof deep);
    m.at("/runs_bad", bad, sizeof bad);
    const u32 runs = grow_runs(deep, 2, 2, true);
    KT_ASSERT(t, runs);
    long fd = sys_openat(AT_FDCWD, deep, O_RDWR, 0);
    KT_ASSERT(t, fd >= 0);
    // The hole before every run, at block 1 then.
    KT_ASSERT(t, ext4_falloc(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 1024) == 0);
    // Where each run lies, from FIEMAP (0 for the hole at block 0).
    auto* phys = static_cast<u64*>(vmalloc(sizeof(u64) * (runs + 1)));
    KT_ASSERT(t, phys);
    for (u32 k = 0; k <= runs; k++) phys[k] = ext4_disk_byte_of(fd, static_cast<u64>(2 * k) * 1024) / 1024;
    inode* ino = ext4_inode_of(deep);
    KT_ASSERT(t, ino);
    unsigned wrong = 0;
    down_read(&EXT4_I(ino)->i_data_sem);
    for (u32 k = 0; k < runs; k++) {
        const u32 h = 2 * k + 1;
        int step = neighbours_of(ino, h, phys[k], phys[k + 1]);
        if (step && wrong++ < 4) printk("  hole %u: step %d\n", h, step);
    }
    up_read(&EXT4_I(ino)->i_data_sem);
    vfree(phys);
    KT_EXPECT_EQ(t, wrong, 0u);
    sys_close(static_cast<unsigned>(fd));

    // The second leaf's key moved below its first run, into the hole
    // before it: the lookup there takes that leaf, whose first run is
    // after the block, from the root's second entry.
    const u32 bad_runs = grow_runs(bad, 1, 2, false);
    KT_ASSERT(t, bad_runs);
    ino = ext4_inode_of(bad);
    KT_ASSERT(t, ino);
    const u32 ino_nr = static_cast<u32>(ino->i_ino);
    const u32 key = reinterpret_cast<ext4_extent_index_rec*>(EXT4_I(ino)->i_data + 3)[1].ei_block;
    KT_ASSERT(t, key >= 4 && key % 2 == 0);
    m.umount();
    KT_ASSERT(t, m.replug());
    layout l = read_layout(m.disk());
    u32 errors = l.es->s_error_count;
    l.inode(ino_nr)->i_block[6] = key - 3;
    l.fix_inode(ino_nr);
    KT_ASSERT(t, m.mount(0, "errors=continue") == 0);
    fd = sys_openat(AT_FDCWD, bad, O_RDWR, 0);
    KT_ASSERT(t, fd >= 0);
    printk(KERN_INFO "hole_neighbours: damaged\n");
    KT_EXPECT_EQ(t, ext4_falloc(fd, 0, static_cast<s64>(key - 1) * 1024, 1024), static_cast<long>(-EIO));
    KT_EXPECT_EQ(t, log_count("ext4_ext_search_left", "hole_neighbours: damaged"), 1);
    char text[64];
    snprintf(text, sizeof text, "ix (%u) != EXT_FIRST_INDEX (0) (depth 0)!", key - 3);
    KT_EXPECT_EQ(t, log_count(text, "hole_neighbours: damaged"), 1);
    // The runs on both sides are still read.
    KT_EXPECT(t, ext4_reads_as(fd, static_cast<u64>(key - 4) * 1024, 1024, 0x5a));
    KT_EXPECT(t, ext4_reads_as(fd, static_cast<u64>(key) * 1024, 1024, 0x5a));
    sys_close(static_cast<unsigned>(fd));
    m.umount();
    KT_EXPECT(t, l.es->s_error_count > errors);
}

}  // namespace

__setup("ext4_flip_rounds=", flip_rounds_setup);
