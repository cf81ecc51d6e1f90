// Swap areas in regular files: the file's block map becomes the area's
// extents (runs that are not page-aligned skipped, holes refused), pages
// go to the device blocks the map names, and a file in use is guarded.
#include <ulvek/blkdev.h>
#include <ulvek/buffer_head.h>
#include <ulvek/dcache.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/memcontrol.h>
#include <ulvek/string.h>
#include <ulvek/swap.h>

#include "../../block/tests/ram_disk_fixture.h"
#include "../../fs/libfs.h"
#include "../swap_internal.h"
#include "memcg_fixture.h"
#include "vm_fixture.h"

extern "C" long sys_fallocate(int fd, int mode, u32 off_lo, u32 off_hi, u32 len_lo, u32 len_hi);

using namespace vm_test;

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned BLOCK = 1024;  // the file system's block: four to a page
constexpr unsigned FILE_BLOCKS = 40;
constexpr int SWAPFILE_MINOR = 60;

// The one file of the test file system, block by block: a device block in
// BLOCK units, 0 for a hole. Set before each mount.
constinit u32 block_map[FILE_BLOCKS] = {};

int map_block(inode* i, sector_t block, buffer_head* bh, int) {
    if (block >= FILE_BLOCKS || !block_map[block]) return 0;
    bh->b_blocknr = block_map[block];
    bh->b_dev = i->i_sb->s_bdev;
    set_buffer_flag(bh, BUF_MAPPED);
    return 0;
}

int blockmap_readpage(file*, page* p) { return block_read_full_page(p, map_block); }
sector_t blockmap_bmap(address_space*, sector_t block) { return block < FILE_BLOCKS ? block_map[block] : 0; }

constexpr address_space_ops blockmap_aops = {.readpage = blockmap_readpage, .bmap = blockmap_bmap};
constexpr file_operations blockmap_fops = {};
// Names can go and move, so that an active swap file's refusals show.
constexpr inode_operations blockmap_dir_iops = {
    .lookup = simple_lookup, .unlink = simple_unlink, .rename2 = simple_rename};

int blockmap_fill(super_block* sb, void*, int) {
    int err = simple_fill_super(sb, 0x4b53, nullptr);
    if (err) return err;
    sb->s_root->d_inode->i_op = &blockmap_dir_iops;
    sb->s_bdev = blkdev_get_by_dev(MKDEV(RAM_DISK_MAJOR, SWAPFILE_MINOR), FMODE_READ | FMODE_WRITE, nullptr);
    if (IS_ERR(sb->s_bdev)) {
        sb->s_bdev = nullptr;
        return -ENXIO;
    }
    inode* i = new_inode(sb);
    dentry* d = i ? d_alloc_name(sb->s_root, "swapfile") : nullptr;
    if (!d) return -ENOMEM;
    i->i_ino = 2;
    i->i_mode = S_IFREG | 0600;
    i->i_fop = &blockmap_fops;
    i->i_blkbits = 10;
    i->i_size = FILE_BLOCKS * BLOCK;
    i->i_mapping->a_ops = &blockmap_aops;
    d_add(d, i);
    return 0;
}

void blockmap_kill(super_block* sb) {
    bdev* b = sb->s_bdev;
    sb->s_bdev = nullptr;
    kill_litter_super(sb);
    if (b) blkdev_put(b, FMODE_READ | FMODE_WRITE);
}

dentry* blockmap_mount(fs_type* type, int flags, const char*, void* data) {
    return mount_nodev(type, flags, data, blockmap_fill);
}

fs_type blockmap_fs = {.name = "ktblockmap", .mount = blockmap_mount, .kill_sb = blockmap_kill};

bool registered() {
    static bool done;
    if (!done) done = register_filesystem(&blockmap_fs) == 0;
    return done;
}

// The test file system mounted over a RAM disk, its file's blocks placed
// as block_map says.
struct swapfile_mount {
    ram_disk_node disk{"swapfiledisk", SWAPFILE_MINOR, 128 * (BLOCK >> 9)};
    bool ok = false;
    swapfile_mount() {
        kernel_ds_scope ds;
        ignore_result(sys_mkdir("/swf", 0755));
        ok = disk.ok() && registered() && sys_mount("none", "/swf", "ktblockmap", 0, nullptr) == 0;
    }
    ~swapfile_mount() {
        kernel_ds_scope ds;
        if (ok) ignore_result(sys_umount("/swf", 0));
        ignore_result(sys_rmdir("/swf"));
    }
    char* block(u32 b) { return disk.data() + b * BLOCK; }
    // Writes a header naming `pages` pages into the file's first page.
    void header(u32 pages) {
        char* h = block(block_map[0]);
        memset(h, 0, P);
        reinterpret_cast<u32*>(h)[1024 / 4] = 1;
        reinterpret_cast<u32*>(h)[1028 / 4] = pages - 1;
        memcpy(h + 4086, "SWAPSPACE2", 10);
    }
};

long swapon_file(int flags = 0) {
    kernel_ds_scope ds;
    return sys_swapon("/swf/swapfile", flags);
}
long swapoff_file() {
    kernel_ds_scope ds;
    return sys_swapoff("/swf/swapfile");
}

swap_device* file_area() {
    for (unsigned k = 0; k < nr_swapfiles; k++)
        if ((swap_info[k]->flags & SWP_WRITEOK) && !(swap_info[k]->flags & SWP_BDEV_AREA)) return swap_info[k];
    return nullptr;
}

}  // namespace

// Blocks 0-3 hold the header page; 4-6 start a run one block off the page
// grid, so the walk slides to block 7, from where 7-38 are eight aligned
// pages in a row; block 39 is left over. Nine slots, eight usable.
KTEST_SUITE(swap_file_extents_and_io) {
    for (u32 b = 0; b < 4; b++) block_map[b] = 8 + b;
    for (u32 b = 4; b < FILE_BLOCKS; b++) block_map[b] = 17 + b;  // 21, 22, ...: block 7 sits at 24
    swapfile_mount m;
    KT_ASSERT(t, m.ok);
    m.header(FILE_BLOCKS / 4);
    KT_ASSERT(t, swapon_file() == 0);
    swap_device* si = file_area();
    KT_ASSERT(t, si);
    KT_EXPECT_EQ(t, si->slot_count, 9UL);
    KT_EXPECT_EQ(t, si->usable_slots, 8UL);
    KT_EXPECT_EQ(t, si->nr_extents, 2);
    bdev* dev;
    KT_EXPECT_EQ(t, map_swap_entry(swp_entry(si->type, 0), &dev), 2ULL);
    KT_EXPECT_EQ(t, map_swap_entry(swp_entry(si->type, 1), &dev), 6ULL);
    KT_EXPECT_EQ(t, map_swap_entry(swp_entry(si->type, 8), &dev), 13ULL);
    KT_EXPECT(t, dev->bd_disk == m.disk.rd()->disk);
    {
        kernel_ds_scope ds;
        // The path padded to 40 columns, the kind, 32 KiB usable, none used, priority -1.
        char text[256] = "", path[32];
        scratch_fs proc("swapproc", "proc");
        KT_EXPECT(t, read_file(proc.at("swaps", path, sizeof(path)), text, sizeof(text) - 1) > 0);
        KT_EXPECT(t, strstr(text, "/swf/swapfile                           file\t\t32\t0\t-1\n"));
        long fd = sys_openat(AT_FDCWD, "/swf/swapfile", O_RDWR, 0);
        KT_EXPECT_EQ(t, sys_fallocate(static_cast<int>(fd), 0, 0, 0, 4096, 0), static_cast<long>(-ETXTBSY));
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        KT_EXPECT_EQ(t, sys_swapon("/swf/swapfile", 0), static_cast<long>(-EBUSY));
        // The area's blocks stay where they are and the file stays named.
        KT_EXPECT_EQ(t, sys_truncate("/swf/swapfile", 0), static_cast<long>(-ETXTBSY));
        KT_EXPECT_EQ(t, sys_truncate("/swf/swapfile", FILE_BLOCKS * BLOCK), static_cast<long>(-ETXTBSY));
        KT_EXPECT_EQ(t, sys_unlink("/swf/swapfile"), static_cast<long>(-EPERM));
        KT_EXPECT_EQ(t, sys_renameat2(AT_FDCWD, "/swf/swapfile", AT_FDCWD, "/swf/moved", 0),
                     static_cast<long>(-EPERM));
    }
    {
        // The pages are charged to a group of their own, whose reclaim
        // takes only them, however much else the board holds.
        kernel_ds_scope ds;
        group_a g;
        KT_ASSERT(t, g.ok);
        user_space us;
        KT_ASSERT(t, us.mm);
        constexpr unsigned N = 8;
        unsigned long a = map_anon(N * P);
        KT_ASSERT(t, !IS_ERR_VALUE(a));
        for (unsigned k = 0; k < N; k++) KT_EXPECT(t, put_u32(a + k * P, 0x5f000000 | k));
        lru_add_drain_all();
        mem_cgroup* grp = mem_cgroup_from_task(current);
        for (int k = 0; k < 16 && rss(us.mm, RSS_ANON) && si->used_slots < si->usable_slots; k++) reclaim_group(grp);
        // kswapd on a small board may have put other tasks' pages into
        // this small area first; the area is always switched off below.
        KT_EXPECT(t, rss(us.mm, RSS_SWAP) == N || si->used_slots == si->usable_slots);
        // Each page that went out went to the device block its slot maps to.
        for (unsigned k = 0; k < N; k++) {
            pte_t pte = pte_of(us.mm, a + k * P);
            if (!pte_is_swap(pte)) continue;
            u64 b = map_swap_entry(pte_to_swp_entry(pte), &dev);
            KT_EXPECT_EQ(t, *reinterpret_cast<u32*>(m.disk.data() + b * P), 0x5f000000 | k);
        }
        KT_EXPECT_EQ(t, swapoff_file(), 0L);
        for (unsigned k = 0; k < N; k++) {
            u32 v = 0;
            KT_EXPECT(t, get_u32(a + k * P, &v) && v == (0x5f000000 | k));
        }
    }
    kernel_ds_scope ds;
    long fd = sys_openat(AT_FDCWD, "/swf/swapfile", O_RDWR, 0);
    KT_EXPECT_EQ(t, sys_fallocate(static_cast<int>(fd), 0, 0, 0, 4096, 0), static_cast<long>(-EOPNOTSUPP));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    // Switched off, it is an ordinary file again.
    KT_EXPECT_EQ(t, sys_unlink("/swf/swapfile"), 0L);
}

// A hole anywhere in the file, a header naming more pages than the file
// holds, and files on a file system that cannot map blocks are refused.
KTEST_SUITE(swap_file_refusals) {
    struct {
        const char* what;
        u32 header_pages;
        int hole;  // file block without a device block, or -1
        long want;
    } const cases[] = {
        {"whole and mapped", FILE_BLOCKS / 4, -1, 0},
        {"header beyond the file", FILE_BLOCKS / 4 + 1, -1, -EINVAL},
        {"hole", FILE_BLOCKS / 4, 21, -EINVAL},
    };
    for (const auto& c : cases) {
        for (u32 b = 0; b < FILE_BLOCKS; b++) block_map[b] = 8 + b;
        if (c.hole >= 0) block_map[c.hole] = 0;
        swapfile_mount m;  // a fresh inode, so no header page cached from the last case
        KT_ASSERT(t, m.ok);
        m.header(c.header_pages);
        KT_EXPECT_EQ(t, swapon_file(), c.want);
        if (!c.want) KT_EXPECT_EQ(t, swapoff_file(), 0L);
    }
    scratch_fs tmp("swaptmp", "tmpfs");
    KT_ASSERT(t, tmp.ok());
    char path[48];
    tmp.at("f", path, sizeof(path));
    kernel_ds_scope ds;
    KT_ASSERT(t, write_file(path, "SWAPSPACE2") > 0);
    KT_EXPECT_EQ(t, sys_swapon(path, 0), static_cast<long>(-EINVAL));
    KT_EXPECT_EQ(t, sys_swapoff(path), static_cast<long>(-EINVAL));
    ignore_result(sys_unlink(path));
    KT_EXPECT_EQ(t, total_swap_pages, 0L);
}
