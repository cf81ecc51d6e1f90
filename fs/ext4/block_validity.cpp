// System zones: the volume's own metadata (superblock copies with their
// descriptor blocks, bitmaps and inode tables) as a sorted set of block
// ranges that no block reference of an inode may point into, checked with
// the block-validity mount option; without it only the bounds are checked.
#include <ulvek/errno.h>
#include <ulvek/rcupdate.h>
#include <ulvek/slab.h>

#include "ext4.h"

namespace {

struct ext4_system_zone {
    rbtree_node node;
    u64 start_blk;
    u32 count;
};

constinit kmem_cache* ext4_system_zone_cachep;

ext4_system_zone* zone_of(rbtree_node* n) { return container_of(n, ext4_system_zone, node); }

void drop_zone(rbtree_root* root, ext4_system_zone* z) {
    rb_erase(&z->node, root);
    kmem_cache_free(ext4_system_zone_cachep, z);
}

void drop_tree(rbtree_root* root) {
    while (rbtree_node* n = rb_first(root)) drop_zone(root, zone_of(n));
}

// Adds [start, start + count): a range starting inside a zone extends it,
// and zones that then touch merge.
int add_system_zone(rbtree_root* root, u64 start, u32 count) {
    rbtree_node** link = &root->top_node;
    rbtree_node* parent = nullptr;
    ext4_system_zone* z = nullptr;
    while (*link) {
        parent = *link;
        ext4_system_zone* e = zone_of(parent);
        if (start < e->start_blk) {
            link = &parent->left;
        } else if (start >= e->start_blk + e->count) {
            link = &parent->right;
        } else {
            if (start + count > e->start_blk + e->count) e->count = static_cast<u32>(start + count - e->start_blk);
            z = e;
            break;
        }
    }
    if (!z) {
        z = static_cast<ext4_system_zone*>(kmem_cache_alloc(ext4_system_zone_cachep, GFP_KERNEL));
        if (!z) return -ENOMEM;
        z->start_blk = start;
        z->count = count;
        rb_link_node(&z->node, parent, link);
        rb_insert_color(&z->node, root);
    }
    if (rbtree_node* p = rb_prev(&z->node)) {
        ext4_system_zone* prev = zone_of(p);
        if (prev->start_blk + prev->count == z->start_blk) {
            z->start_blk = prev->start_blk;
            z->count += prev->count;
            drop_zone(root, prev);
        }
    }
    if (rbtree_node* n = rb_next(&z->node)) {
        ext4_system_zone* next = zone_of(n);
        if (z->start_blk + z->count == next->start_blk) {
            z->count += next->count;
            drop_zone(root, next);
        }
    }
    return 0;
}

void debug_print_tree(ext4_volume_info* sbi) {
    printk(KERN_INFO "System zones: ");
    const char* sep = "";
    for (rbtree_node* n = rb_first(&sbi->s_system_blks); n; n = rb_next(n)) {
        ext4_system_zone* z = zone_of(n);
        printk(KERN_CONT "%s%llu-%llu", sep, z->start_blk, z->start_blk + z->count - 1);
        sep = ", ";
    }
    printk(KERN_CONT "\n");
}

}  // namespace

int ext4_init_system_zone() {
    ext4_system_zone_cachep = kmem_cache_create("ext4_system_zone", sizeof(ext4_system_zone), 0, 0, nullptr);
    return ext4_system_zone_cachep ? 0 : -ENOMEM;
}

void ext4_exit_system_zone() {
    if (ext4_system_zone_cachep) kmem_cache_destroy(ext4_system_zone_cachep);
    ext4_system_zone_cachep = nullptr;
}

// Lookups walk the tree without a lock: a remount that builds or drops
// it swaps whole trees, and frees an old one only after every walk that
// may have started in it has ended.
void ext4_release_system_zone(super_block* sb) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    rbtree_root old = {read_once(sbi->s_system_blks.top_node)};
    if (!old.top_node) return;
    write_once(sbi->s_system_blks.top_node, static_cast<rbtree_node*>(nullptr));
    synchronize_rcu();
    drop_tree(&old);
}

int ext4_setup_system_zone(super_block* sb) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    if (!test_opt(sb, MNT_BLOCK_VALIDITY)) {
        ext4_release_system_zone(sb);
        return 0;
    }
    if (!RB_EMPTY_ROOT(&sbi->s_system_blks)) return 0;
    rbtree_root tree = {nullptr};
    // Set up before the mount has taken the flexible-group size in.
    u32 log_flex = sbi->s_es->s_log_groups_per_flex;
    u32 flex_size = log_flex <= 31 ? 1u << log_flex : 1;
    for (u32 g = 0; g < sbi->s_groups_count; g++) {
        ext4_group_desc* gdp = ext4_get_group_desc(sb, g, nullptr);
        int err = gdp ? 0 : -EIO;
        if (!err && ext4_bg_has_super(sb, g) && (g < 5 || !(g % flex_size)))
            err = add_system_zone(&tree, ext4_group_first_block_no(sb, g), ext4_bg_num_gdb(sb, g) + 1);
        if (!err) err = add_system_zone(&tree, ext4_block_bitmap(sb, gdp), 1);
        if (!err) err = add_system_zone(&tree, ext4_inode_bitmap(sb, gdp), 1);
        if (!err) err = add_system_zone(&tree, ext4_inode_table(sb, gdp), sbi->s_itb_per_group);
        if (err) {
            drop_tree(&tree);
            return err;
        }
    }
    rcu_assign_pointer(sbi->s_system_blks.top_node, tree.top_node);
    if (test_opt(sb, MNT_DEBUG)) debug_print_tree(sbi);
    return 0;
}

bool ext4_block_in_volume(const ext4_volume_info* sbi, u64 start, u32 count) {
    const ext4_disk_super* es = sbi->s_es;
    return start > es->s_first_data_block && start + count >= start && start + count <= ext4_blocks_count(es);
}

bool ext4_data_block_valid(ext4_volume_info* sbi, u64 start, u32 count) {
    bool valid = ext4_block_in_volume(sbi, start, count);
    // A published tree does not change; a remount swaps it whole.
    rcu_read_lock();
    for (rbtree_node* n = rcu_dereference(sbi->s_system_blks.top_node); valid && n;) {
        ext4_system_zone* z = zone_of(n);
        if (start + count - 1 < z->start_blk) n = n->left;
        else if (start >= z->start_blk + z->count) n = n->right;
        else valid = false;
    }
    rcu_read_unlock();
    if (!valid) sbi->s_es->s_last_error_block = start;
    return valid;
}

int __ext4_check_blockref(const char* function, unsigned line, inode* i, const u32* p, unsigned n) {
    ext4_volume_info* sbi = EXT4_SB(i->i_sb);
    for (unsigned k = 0; k < n; k++) {
        u32 blk = p[k];
        if (blk && !ext4_data_block_valid(sbi, blk, 1)) {
            __ext4_error_inode(i, function, line, blk, "invalid block");
            return -EIO;
        }
    }
    return 0;
}
