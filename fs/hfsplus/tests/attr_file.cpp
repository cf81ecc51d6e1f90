// The attributes file as a special file that grows: on the volume with
// 512-byte blocks and extents nodes, whose free space starts in one-block
// holes, the first attribute makes a file of some hundred extents, so its
// overflow records go in before every key of a full extents tree (splits,
// first keys rewritten up to the root); the tree's shape is checked node
// by node, the records must cover the file, other files' records must
// still read, and all of it again after growing and remounting. A tree
// that would need map nodes from birth is refused before it takes a block.
#include <ulvek/errno.h>
#include <ulvek/err.h>
#include <ulvek/namei.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>

#include "../hfsplus.h"
#include "btree_shape.h"
#include "hfs_fixture.h"

extern "C" {
long sys_setxattr(const char* path, const char* name, const void* value, size_t size, int flags);
long sys_getxattr(const char* path, const char* name, void* value, size_t size);
}

namespace {

// The extents tree's shape, and the data-fork records of one file
// counted, each starting where the one before ended.
struct extents_records {
    u32 cnid;
    u32 next_start;  // the fork block the file's next record must start at
    u32 records = 0;

    static void on_leaf(btree_shape& s, hfsplus_bnode* node, const hfsplus_btree_key& k, u16 data, u16 len) {
        auto* self = static_cast<extents_records*>(s.ctx);
        if (be32_at(k.ext.cnid) != self->cnid || k.ext.fork_type != HFSPLUS_TYPE_DATA) return;
        if (len != sizeof(hfsplus_extent_rec) || be32_at(k.ext.start_block) != self->next_start)
            return s.fail("the file's record does not follow the one before", node->this_);
        hfsplus_extent_rec ext;
        hfsplus_bnode_read(node, ext, data, sizeof(ext));
        for (const auto& e : ext) self->next_start += be32_at(e.block_count);
        self->records++;
    }
};

hfsplus_mount_info* mount_info(const char* dir, path* pt) {
    if (kern_path(dir, WALK_FOLLOW, pt)) return nullptr;
    return HFSPLUS_SB(pt->dentry->d_sb);
}

// The attributes file's overflow records against its fork, the extents
// tree's shape, and a fragmented file whose own records share the tree.
void check_volume(ktest* t, fat_image& img, u32 min_records) {
    path pt;
    hfsplus_mount_info* sbi = mount_info(img.dir(), &pt);
    if (!KT_EXPECT(t, sbi && sbi->attr_tree)) {
        if (sbi) path_put(&pt);
        return;
    }
    // The record being filled goes to the tree as writeback would send it.
    KT_EXPECT_EQ(t, hfsplus_ext_write_extent(sbi->attr_tree->tree_inode), 0);
    hfsplus_inode_state* hip = HFSPLUS_I(sbi->attr_tree->tree_inode);
    extents_records file{HFSPLUS_ATTR_CNID, hip->first_blocks};
    btree_shape shape(sbi->ext_tree, "extents tree");
    shape.leaf = extents_records::on_leaf;
    shape.ctx = &file;
    KT_EXPECT(t, shape.check());
    if (!KT_EXPECT(t, file.records >= min_records) || !KT_EXPECT_EQ(t, file.next_start, hip->alloc_blocks))
        printk("  %u records cover %u of %u blocks\n", file.records, file.next_start, hip->alloc_blocks);
    path_put(&pt);
    char p[96];
    for (const auto& e : hfsplus_fixture_tree) {
        user_stat64 st;
        if (!strcmp(e.path, "/frag.bin")) ignore_result(check_manifest_entry(t, img.at(e.path, p, sizeof p), e, st));
    }
}

constexpr int ATTRS = 64;
constexpr size_t VALUE = 2000;  // 64 records of ~2 KiB: past the file's first clump of 8 nodes

const char* value_of(char* buf, int a) {
    for (size_t k = 0; k < VALUE; k++) buf[k] = static_cast<char>(a * 13 + k * 5);
    return buf;
}

// The attributes set so far read back.
void check_values(ktest* t, const char* file, int count) {
    static char want[VALUE], got[VALUE];
    char name[32];
    for (int a = 0; a < count; a++) {
        snprintf(name, sizeof name, "user.v%03d", a);
        long n = sys_getxattr(file, name, got, sizeof got);
        if (!KT_EXPECT(t, n == static_cast<long>(VALUE) && !memcmp(got, value_of(want, a), VALUE)))
            printk("  %s: %ld\n", name, n);
    }
}

// An empty file "tagged" at the volume's top; its path in file.
bool make_tagged(fat_image& img, char (&file)[96]) {
    kernel_ds_scope ds;
    snprintf(file, sizeof file, "%s/tagged", img.dir());
    long fd = sys_open(file, O_WRONLY | O_CREAT, 0644);
    if (fd < 0) return false;
    sys_close(static_cast<unsigned>(fd));
    return true;
}

}  // namespace

KTEST_SUITE(attributes_file_in_overflow_extents) {
    const hfsplus_fixture_image& made = hfsplus_image("small");
    fat_image img(made.start, made.end, "hfsovf");
    KT_ASSERT(t, img.ok());
    static char v[VALUE];
    char file[96];
    // A fresh mount: nothing has searched the extents tree, so no cached
    // node knows its parent yet.
    KT_ASSERT(t, img.mount("hfsplus", "", 0) == 0);
    {
        kernel_ds_scope ds;
        KT_ASSERT(t, make_tagged(img, file));
        KT_ASSERT(t, sys_setxattr(file, "user.v000", value_of(v, 0), VALUE, 0) == 0);
        check_volume(t, img, 8);  // some hundred one-block extents
        check_values(t, file, 1);
    }
    img.umount();
    // Grown past its first clump on a remount, then read after another.
    KT_ASSERT(t, img.mount("hfsplus", "", 0) == 0);
    {
        kernel_ds_scope ds;
        check_values(t, file, 1);
        char name[32];
        for (int a = 1; a < ATTRS; a++) {
            snprintf(name, sizeof name, "user.v%03d", a);
            KT_EXPECT_EQ(t, sys_setxattr(file, name, value_of(v, a), VALUE, 0), 0L);
        }
        check_volume(t, img, 8);
    }
    img.umount();
    KT_ASSERT(t, img.mount("hfsplus", "", 0) == 0);
    {
        kernel_ds_scope ds;
        check_volume(t, img, 8);
        check_values(t, file, ATTRS);
    }
    img.umount();
}

// The volume is made to claim more sectors than it has, so the attributes
// file's clump comes from the large rows of the table: 446 MiB (volumes
// from 8 TiB) still fits the header's map and fails here for want of
// space; 512 MiB (from 16 TiB) would need map nodes and is too big.
// Neither takes a block; the refused one stays refused until the next
// mount.
KTEST_SUITE(attributes_file_too_large) {
    const hfsplus_fixture_image& made = hfsplus_image("small");
    fat_image img(made.start, made.end, "hfsbig");
    KT_ASSERT(t, img.ok());
    KT_ASSERT(t, img.mount("hfsplus", "", 0) == 0);
    kernel_ds_scope ds;
    char file[96];
    KT_ASSERT(t, make_tagged(img, file));
    path pt;
    hfsplus_mount_info* sbi = mount_info(img.dir(), &pt);
    KT_ASSERT(t, sbi != nullptr);
    const sector_t real = sbi->sect_count;
    const u32 free_before = sbi->free_blocks;
    struct row {
        sector_t sectors;
        u32 clump_mib;
        long want;
    } rows[] = {
        {sector_t(1) << 34, 446, -ENOSPC},
        {sector_t(1) << 35, 512, -EFBIG},
        {sector_t(1) << 35, 512, -EOPNOTSUPP},  // the failed creation is not tried again
    };
    for (const row& r : rows) {
        KT_EXPECT_EQ(t, hfsplus_calc_btree_clump_size(512, 8192, r.sectors, HFSPLUS_ATTR_CNID), r.clump_mib << 20);
        sbi->sect_count = r.sectors;
        KT_EXPECT_EQ(t, sys_setxattr(file, "user.big", "v", 1, 0), r.want);
        sbi->sect_count = real;
        KT_EXPECT_EQ(t, sbi->free_blocks, free_before);
        KT_EXPECT(t, !sbi->attr_tree);
    }
    path_put(&pt);
    img.umount();
    KT_ASSERT(t, img.mount("hfsplus", "", 0) == 0);
    KT_EXPECT_EQ(t, sys_setxattr(file, "user.big", "v", 1, 0), 0L);
    img.umount();
}
