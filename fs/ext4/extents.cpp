// Extent trees: the node format, the checks every node passes before it is
// trusted, the lookup path from the root in the inode to a leaf, and the
// mapping of logical blocks through it.
#include <ulvek/blkdev.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/fiemap.h>
#include <ulvek/pagemap.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "extents.h"

namespace {

struct ext4_extent_csum_tail {
    u32 et_sum;
};

constexpr u16 EXT4_EXT_MAGIC = 0xF30A;
constexpr u16 EXT_INIT_MAX_LEN = 1u << 15;
constexpr u32 EX_READ_FORCE_CACHE = 0x20000000;

ext4_extent_hdr* ext_inode_hdr(inode* i) { return reinterpret_cast<ext4_extent_hdr*>(EXT4_I(i)->i_data); }
ext4_extent_hdr* ext_block_hdr(buffer_head* bh) { return reinterpret_cast<ext4_extent_hdr*>(bh->b_addr); }
u16 ext_depth(inode* i) { return ext_inode_hdr(i)->eh_depth; }
ext4_extent_rec* EXT_FIRST_EXTENT(ext4_extent_hdr* h) { return reinterpret_cast<ext4_extent_rec*>(h + 1); }
ext4_extent_index_rec* EXT_FIRST_INDEX(ext4_extent_hdr* h) { return reinterpret_cast<ext4_extent_index_rec*>(h + 1); }
ext4_extent_rec* EXT_LAST_EXTENT(ext4_extent_hdr* h) { return EXT_FIRST_EXTENT(h) + h->eh_entries - 1; }
ext4_extent_index_rec* EXT_LAST_INDEX(ext4_extent_hdr* h) { return EXT_FIRST_INDEX(h) + h->eh_entries - 1; }

unsigned ext4_ext_get_actual_len(const ext4_extent_rec* ex) {
    return ex->ee_len <= EXT_INIT_MAX_LEN ? ex->ee_len : ex->ee_len - EXT_INIT_MAX_LEN;
}
bool ext4_ext_is_unwritten(const ext4_extent_rec* ex) { return ex->ee_len > EXT_INIT_MAX_LEN; }
u64 ext4_ext_pblock(const ext4_extent_rec* ex) { return ex->ee_pblk_lo | static_cast<u64>(ex->ee_pblk_hi) << 32; }
u64 ext4_idx_pblock(const ext4_extent_index_rec* ix) {
    return ix->ei_child_lo | static_cast<u64>(ix->ei_child_hi) << 32;
}

unsigned ext4_ext_space_block(inode* i) {
    return static_cast<unsigned>((i->i_sb->s_blocksize - sizeof(ext4_extent_hdr)) / sizeof(ext4_extent_rec));
}

u32 ext4_extent_block_csum(inode* i, ext4_extent_hdr* eh) {
    return ext4_chksum(EXT4_SB(i->i_sb), EXT4_I(i)->i_csum_seed, eh, 12 + 12 * static_cast<unsigned>(eh->eh_max));
}

bool ext4_valid_extent_entries(inode* i, ext4_extent_hdr* eh, int depth) {
    ext4_volume_info* sbi = EXT4_SB(i->i_sb);
    unsigned entries = eh->eh_entries;
    if (entries == 0) return true;
    if (depth == 0) {
        ext4_extent_rec* ext = EXT_FIRST_EXTENT(eh);
        u32 prev = 0;
        while (entries--) {
            u32 lblock = ext->ee_block;
            unsigned len = ext4_ext_get_actual_len(ext);
            u32 last = lblock + len - 1;
            if (len == 0 || last < lblock) return false;
            if (!ext4_data_block_valid(sbi, ext4_ext_pblock(ext), len)) return false;
            if (prev && lblock <= prev) return false;
            prev = last;
            ext++;
        }
    } else {
        ext4_extent_index_rec* ix = EXT_FIRST_INDEX(eh);
        while (entries--) {
            if (!ext4_data_block_valid(sbi, ext4_idx_pblock(ix), 1)) return false;
            ix++;
        }
    }
    return true;
}

int __ext4_ext_check(const char* function, unsigned line, inode* i, ext4_extent_hdr* eh, int depth, u64 pblk) {
    const char* error_msg;
    unsigned max = 0;
    if (eh->eh_signature != EXT4_EXT_MAGIC) {
        error_msg = "invalid magic";
        goto corrupted;
    }
    if (eh->eh_depth != depth) {
        error_msg = "unexpected eh_depth";
        goto corrupted;
    }
    if (eh->eh_max == 0) {
        error_msg = "invalid eh_max";
        goto corrupted;
    }
    max = depth == ext_depth(i) ? 4 : ext4_ext_space_block(i);
    if (eh->eh_max > max) {
        error_msg = "too large eh_max";
        goto corrupted;
    }
    if (eh->eh_entries > eh->eh_max) {
        error_msg = "invalid eh_entries";
        goto corrupted;
    }
    if (!ext4_valid_extent_entries(i, eh, depth)) {
        error_msg = "invalid extent entries";
        goto corrupted;
    }
    if (depth != ext_depth(i) && ext4_has_metadata_csum(i->i_sb)) {
        auto* tail = reinterpret_cast<ext4_extent_csum_tail*>(reinterpret_cast<u8*>(eh) + 12 + 12 * eh->eh_max);
        if (tail->et_sum != ext4_extent_block_csum(i, eh)) {
            error_msg = "extent tree corrupted";
            goto corrupted;
        }
    }
    return 0;
corrupted:
    ext4_error_inode(i, function, line, 0,
                     "pblk %llu bad header/extent: %s - magic %x, entries %u, max %u(%u), depth %u(%u)", pblk,
                     error_msg, eh->eh_signature, eh->eh_entries, eh->eh_max, max, eh->eh_depth, depth);
    return -EIO;
}


// The first of the tree blocks on the path to a run that the run's own
// blocks start..start+len-1 hold, or 0. Mapped as data, such a block would
// let the file's writer rewrite its own map.
u64 run_holds_tree_block(const ext4_extent_path* path, int depth, u64 start, u64 len) {
    for (int k = 1; k <= depth; k++)
        if (path[k].p_nbh && path[k].p_nbh->b_blocknr >= start && path[k].p_nbh->b_blocknr - start < len)
            return path[k].p_nbh->b_blocknr;
    return 0;
}

// A checked leaf's runs into the status cache, with the holes between
// them; ranges the cache already knows (delayed blocks among them) stay.
// A run holding one of the tree's blocks on the path (path[1 .. depth],
// the leaf last) stays out: its lookups walk the tree, which refuses it.
void cache_leaf(inode* i, const ext4_extent_path* path, int depth) {
    ext4_extent_hdr* eh = path[depth].p_hdr;
    ext4_extent_rec* ex = EXT_FIRST_EXTENT(eh);
    u32 next = 0;
    for (unsigned k = 0; k < eh->eh_entries; k++, ex++) {
        unsigned len = ext4_ext_get_actual_len(ex);
        if (k && ex->ee_block > next) ext4_es_cache_extent(i, next, ex->ee_block - next, 0, EXTENT_STATUS_HOLE);
        if (!run_holds_tree_block(path, depth, ext4_ext_pblock(ex), len))
            ext4_es_cache_extent(i, ex->ee_block, len, ext4_ext_pblock(ex),
                                 ext4_ext_is_unwritten(ex) ? EXTENT_STATUS_UNWRITTEN : EXTENT_STATUS_WRITTEN);
        next = ex->ee_block + len;
    }
}

// As __read_extent_tree_block; *checked tells whether the block was
// checked by this read (its first since it came from the disk, or a
// forced one), which is when a leaf's runs go into the status cache.
buffer_head* read_tree_block(const char* function, unsigned line, inode* i, u64 pblk, int depth, unsigned flags,
                             bool* checked) {
    *checked = false;
    if (!ext4_data_block_valid(EXT4_SB(i->i_sb), pblk, 1)) {
        ext4_error_inode(i, function, line, pblk, "bad extent tree block");
        return ERR_PTR<buffer_head>(-EIO);
    }
    buffer_head* bh = __getblk(i->i_sb->s_bdev, pblk, static_cast<unsigned>(i->i_sb->s_blocksize));
    if (!bh) return ERR_PTR<buffer_head>(-ENOMEM);
    if (!buffer_uptodate(bh)) {
        ll_rw_block((OP_META | OP_PRIO), 1, &bh);
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh)) {
            brelse(bh);
            return ERR_PTR<buffer_head>(-EIO);
        }
    }
    if (buffer_flag(bh, BUF_VERIFIED) && !(flags & EX_READ_FORCE_CACHE)) return bh;
    ext4_extent_hdr* eh = ext_block_hdr(bh);
    if (__ext4_ext_check(function, line, i, eh, depth, pblk)) {
        brelse(bh);
        return ERR_PTR<buffer_head>(-EIO);
    }
    set_buffer_flag(bh, BUF_VERIFIED);
    *checked = true;
    return bh;
}

buffer_head* __read_extent_tree_block(const char* function, unsigned line, inode* i, u64 pblk, int depth,
                                      unsigned flags) {
    bool checked;
    return read_tree_block(function, line, i, pblk, depth, flags, &checked);
}

// The last entry whose start is at or before block, else the first.
template <typename Rec, typename Key>
Rec* binsearch(Rec* first, unsigned entries, u32 block, Key key) {
    Rec* l = first + 1;
    Rec* r = first + entries - 1;
    while (l <= r) {
        Rec* m = l + (r - l) / 2;
        if (block < key(m)) r = m - 1;
        else l = m + 1;
    }
    return l - 1;
}

}  // namespace

void ext4_ext_drop_refs(ext4_extent_path* path) {
    if (!path) return;
    int depth = path->p_lvl;
    for (int k = 0; k <= depth; k++) {
        brelse(path[k].p_nbh);
        path[k].p_nbh = nullptr;
    }
}

ext4_extent_path* ext4_find_extent(inode* i, u32 block, ext4_extent_path** orig_path, unsigned flags) {
    ext4_extent_hdr* eh = ext_inode_hdr(i);
    int depth = ext_depth(i);
    ext4_extent_path* path = orig_path ? *orig_path : nullptr;
    if (path) {
        ext4_ext_drop_refs(path);
        if (depth > path[0].p_slots) {
            kfree(path);
            *orig_path = path = nullptr;
        }
    }
    if (!path) {
        path = static_cast<ext4_extent_path*>(kzalloc(sizeof(ext4_extent_path) * (depth + 2), GFP_NOFS));
        if (!path) return ERR_PTR<ext4_extent_path>(-ENOMEM);
        path[0].p_slots = static_cast<u16>(depth + 1);
    }
    path[0].p_hdr = eh;
    path[0].p_nbh = nullptr;
    int level = depth, ppos = 0;
    bool leaf_checked = false;
    while (level) {
        ext4_extent_index_rec* ix = binsearch(EXT_FIRST_INDEX(eh), eh->eh_entries, block,
                                              [](ext4_extent_index_rec* x) { return x->ei_block; });
        path[ppos].p_ix = ix;
        path[ppos].p_pblk = ext4_idx_pblock(ix);
        path[ppos].p_lvl = static_cast<u16>(level);
        path[ppos].p_ext = nullptr;
        buffer_head* bh =
            read_tree_block("ext4_find_extent", __LINE__, i, path[ppos].p_pblk, --level, flags, &leaf_checked);
        if (IS_ERR(bh)) {
            int err = static_cast<int>(PTR_ERR(bh));
            path[0].p_lvl = static_cast<u16>(ppos);
            ext4_ext_drop_refs(path);
            kfree(path);
            if (orig_path) *orig_path = nullptr;
            return ERR_PTR<ext4_extent_path>(err);
        }
        eh = ext_block_hdr(bh);
        ppos++;
        path[ppos].p_nbh = bh;
        path[ppos].p_hdr = eh;
    }
    path[ppos].p_lvl = 0;
    path[ppos].p_ix = nullptr;
    path[ppos].p_ext = nullptr;
    if (eh->eh_entries) {
        path[ppos].p_ext = binsearch(EXT_FIRST_EXTENT(eh), eh->eh_entries, block,
                                     [](ext4_extent_rec* x) { return x->ee_block; });
        path[ppos].p_pblk = ext4_ext_pblock(path[ppos].p_ext);
    }
    path[0].p_lvl = static_cast<u16>(depth);
    // A leaf just read and checked tells the cache all its runs and the
    // holes between them: later lookups there need no walk.
    if (leaf_checked && !(flags & EX_READ_NOCACHE)) cache_leaf(i, path, depth);
    return path;
}

namespace {

// The first logical block mapped after the path's position, or
// EXT_LBLK_NONE.
u32 ext4_ext_next_allocated_block(ext4_extent_path* path) {
    BUG_ON(!path);
    int depth = path->p_lvl;
    if (depth == 0 && path->p_ext == nullptr) return EXT_LBLK_NONE;
    while (depth >= 0) {
        ext4_extent_path* p = &path[depth];
        if (depth == path->p_lvl) {
            if (p->p_ext && p->p_ext != EXT_LAST_EXTENT(p->p_hdr)) return p->p_ext[1].ee_block;
        } else if (p->p_ix != EXT_LAST_INDEX(p->p_hdr)) {
            return p->p_ix[1].ei_block;
        }
        depth--;
    }
    return EXT_LBLK_NONE;
}

}  // namespace

// A block before the leaf's chosen run is only possible when that run is
// the leaf's first and every level above chose its first entry: anything
// else is a tree whose keys do not match its nodes.
int ext4_ext_search_left(inode* i, ext4_extent_path* path, u32* logical, u64* phys) {
    *phys = 0;
    int depth = path->p_lvl;
    ext4_extent_rec* ex = path[depth].p_ext;
    // An empty leaf (the root of an empty file) has no neighbours.
    if (!ex) return 0;
    unsigned ee_len = ext4_ext_get_actual_len(ex);
    if (*logical < ex->ee_block) {
        if (unlikely(EXT_FIRST_EXTENT(path[depth].p_hdr) != ex)) {
            EXT4_ERROR_INODE(i, "EXT_FIRST_EXTENT != ex *logical %d ee_block %d!", *logical, ex->ee_block);
            return -EIO;
        }
        while (--depth >= 0) {
            ext4_extent_index_rec* ix = path[depth].p_ix;
            if (unlikely(ix != EXT_FIRST_INDEX(path[depth].p_hdr))) {
                EXT4_ERROR_INODE(i, "ix (%d) != EXT_FIRST_INDEX (%d) (depth %d)!", ix->ei_block,
                                 EXT_FIRST_INDEX(path[depth].p_hdr)->ei_block, depth);
                return -EIO;
            }
        }
        return 0;
    }
    if (unlikely(*logical < ex->ee_block + ee_len)) {
        EXT4_ERROR_INODE(i, "logical %d < ee_block %d + ee_len %d!", *logical, ex->ee_block, ee_len);
        return -EIO;
    }
    *logical = ex->ee_block + ee_len - 1;
    *phys = ext4_ext_pblock(ex) + ee_len - 1;
    return 0;
}

// The run after the hole may open the next leaf: climb to the first level
// whose chosen entry has one after it, then down its first entries.
int ext4_ext_search_right(inode* i, ext4_extent_path* path, u32* logical, u64* phys, ext4_extent_rec* ret) {
    if (unlikely(!path)) {
        EXT4_ERROR_INODE(i, "path == NULL *logical %d!", *logical);
        return -EIO;
    }
    *phys = 0;
    *ret = {};
    auto found = [&](const ext4_extent_rec* r) {
        *logical = r->ee_block;
        *phys = ext4_ext_pblock(r);
        *ret = *r;
    };
    const int depth = path->p_lvl;
    int level = depth;
    ext4_extent_rec* ex = path[depth].p_ext;
    if (!ex) return 0;
    unsigned ee_len = ext4_ext_get_actual_len(ex);
    if (*logical < ex->ee_block) {
        if (unlikely(EXT_FIRST_EXTENT(path[depth].p_hdr) != ex)) {
            EXT4_ERROR_INODE(i, "first_extent(path[%d].p_hdr) != ex", depth);
            return -EIO;
        }
        while (--level >= 0) {
            if (unlikely(path[level].p_ix != EXT_FIRST_INDEX(path[level].p_hdr))) {
                EXT4_ERROR_INODE(i, "ix != EXT_FIRST_INDEX *logical %d!", *logical);
                return -EIO;
            }
        }
    } else {
        if (unlikely(*logical < ex->ee_block + ee_len)) {
            EXT4_ERROR_INODE(i, "logical %d < ee_block %d + ee_len %d!", *logical, ex->ee_block, ee_len);
            return -EIO;
        }
        if (ex != EXT_LAST_EXTENT(path[depth].p_hdr)) {
            ex++;
        } else {
            do level--;
            while (level >= 0 && path[level].p_ix == EXT_LAST_INDEX(path[level].p_hdr));
            if (level < 0) return 0;
            u64 block = ext4_idx_pblock(path[level].p_ix + 1);
            buffer_head* bh = nullptr;
            for (;;) {
                level++;
                bh = __read_extent_tree_block("ext4_ext_search_right", __LINE__, i, block, depth - level, 0);
                if (IS_ERR(bh)) return static_cast<int>(PTR_ERR(bh));
                ext4_extent_hdr* eh = ext_block_hdr(bh);
                if (level == depth) {
                    ex = EXT_FIRST_EXTENT(eh);
                    break;
                }
                block = ext4_idx_pblock(EXT_FIRST_INDEX(eh));
                brelse(bh);
            }
            found(ex);
            brelse(bh);
            return 0;
        }
    }
    found(ex);
    return 0;
}

namespace {

// ---- changing the tree ----

u16 ext4_ext_space_root(inode*, bool) { return 4; }
// Room for the checksum tail when checksums are on.
u16 ext4_ext_max_entries_block(inode* i) {
    unsigned space = static_cast<unsigned>(i->i_sb->s_blocksize) - sizeof(ext4_extent_hdr);
    if (ext4_has_metadata_csum(i->i_sb)) space -= sizeof(ext4_extent_csum_tail);
    return static_cast<u16>(space / 12);
}

void ext4_extent_block_csum_set(inode* i, ext4_extent_hdr* eh) {
    if (!ext4_has_metadata_csum(i->i_sb)) return;
    auto* tail = reinterpret_cast<ext4_extent_csum_tail*>(reinterpret_cast<u8*>(eh) + 12 + 12 * eh->eh_max);
    tail->et_sum = ext4_extent_block_csum(i, eh);
}

void ext4_ext_store_pblock(ext4_extent_rec* ex, u64 pb) {
    ex->ee_pblk_lo = static_cast<u32>(pb);
    ex->ee_pblk_hi = static_cast<u16>(pb >> 32);
}
void ext4_idx_store_pblock(ext4_extent_index_rec* ix, u64 pb) {
    ix->ei_child_lo = static_cast<u32>(pb);
    ix->ei_child_hi = static_cast<u16>(pb >> 32);
    ix->ei_pad = 0;
}
void ext4_ext_set_len(ext4_extent_rec* ex, unsigned len, bool unwritten) {
    ex->ee_len = static_cast<u16>(unwritten ? len + EXT_INIT_MAX_LEN : len);
}

// One edit of a tree block's bytes, from its first change to its
// checksum. Without a journal the block's lock is held for it, so a write
// of the block already on its way to the disk is waited out instead of
// sending a node whose checksum is over other bytes (a journal keeps its
// own copy). Only one tree block is locked at a time: write-back locks a
// page's buffers in order, and two held in another order in one page
// would cross it. Nothing in the edit may take another buffer's or a
// page's lock, and the block is dirtied after it (a synchronous inode's
// write takes the lock).
class tree_block_change {
  public:
    tree_block_change(inode* i, buffer_head* bh) : i_(i), bh_(bh), change_(i->i_sb, bh) {}
    tree_block_change(inode* i, ext4_extent_path* p) : tree_block_change(i, p->p_nbh) {}
    ~tree_block_change() {
        if (!bh_) return;
        ext4_extent_block_csum_set(i_, ext_block_hdr(bh_));
        set_buffer_flag(bh_, BUF_VERIFIED);
    }
    tree_block_change(const tree_block_change&) = delete;
    tree_block_change& operator=(const tree_block_change&) = delete;

  private:
    inode* i_;
    buffer_head* bh_;
    ext4_meta_change change_;  // unlocks after the checksum is set
};

// Writes back one level of the path, changed under a tree_block_change:
// the inode for the root, else the block. The tree changes only under the
// inode's i_data_sem.
int __ext4_ext_dirty(const char* where, unsigned line, handle_t* handle, inode* i, ext4_extent_path* p) {
    WARN_ON_ONCE(!rwsem_is_locked(&EXT4_I(i)->i_data_sem));
    if (p->p_nbh) return __ext4_handle_dirty_metadata(where, line, handle, i, p->p_nbh);
    return ext4_mark_inode_dirty(handle, i);
}
#define ext4_ext_dirty(handle, i, p) __ext4_ext_dirty(__func__, __LINE__, handle, i, p)

// Write access to one level of the path, taken before the level changes so
// that an abort in between never leaves a half-changed node outside the
// journal (the root lives in the inode, whose record ext4_ext_dirty writes).
int ext4_ext_get_access(handle_t* handle, ext4_extent_path* p) {
    return p->p_nbh ? ext4_journal_get_write_access(handle, p->p_nbh) : 0;
}

void free_path(ext4_extent_path* path) {
    ext4_ext_drop_refs(path);
    kfree(path);
}

// After the first entry of a node changed, its key goes up the path.
int ext4_ext_correct_indexes(handle_t* handle, inode* i, ext4_extent_path* path) {
    int depth = ext_depth(i);
    ext4_extent_hdr* eh = path[depth].p_hdr;
    ext4_extent_rec* ex = path[depth].p_ext;
    if (!ex || !eh) {
        EXT4_ERROR_INODE(i, "ex %p == NULL or eh %p == NULL", ex, eh);
        return -EIO;
    }
    if (depth == 0) return 0;
    u32 border = EXT_FIRST_EXTENT(eh)->ee_block;
    for (int k = depth - 1; k >= 0; k--) {
        if (k < depth - 1 && path[k + 1].p_ix != EXT_FIRST_INDEX(path[k + 1].p_hdr)) break;
        if (k == depth - 1 && path[depth].p_ext != EXT_FIRST_EXTENT(path[depth].p_hdr)) break;
        if (path[k].p_ix->ei_block == border) break;
        int err = ext4_ext_get_access(handle, &path[k]);
        if (err) return err;
        {
            tree_block_change change(i, &path[k]);
            path[k].p_ix->ei_block = border;
        }
        err = ext4_ext_dirty(handle, i, &path[k]);
        if (err) return err;
    }
    return 0;
}

u64 ext4_ext_find_goal(inode* i, ext4_extent_path* path, u32 block) {
    if (path) {
        int depth = path->p_lvl;
        ext4_extent_rec* ex = path[depth].p_ext;
        if (ex) {
            u64 ext_pblk = ext4_ext_pblock(ex);
            u32 ext_block = ex->ee_block;
            if (block > ext_block) return ext_pblk + (block - ext_block);
            return ext_pblk > (ext_block - block) ? ext_pblk - (ext_block - block) : ext_pblk;
        }
        if (path[depth].p_nbh) return path[depth].p_nbh->b_blocknr;
    }
    return ext4_inode_to_goal_block(i);
}

u64 ext4_ext_new_meta_block(handle_t* handle, inode* i, ext4_extent_path* path, u32 lblk, int* err) {
    u64 goal = ext4_ext_find_goal(i, path, lblk);
    // A tree block may come from the reserved pool: a split that cannot
    // get one would fail a write to space already allocated.
    return ext4_new_meta_blocks(handle, i, goal, ALLOC_HINT_METADATA | ALLOC_USE_RESERVED, nullptr, err);
}

// A fresh, empty tree block, returned locked (a write of the block's
// former use may still be on its way) for the caller to fill before
// finish_tree_block. Got before any other tree block is locked: getting a
// block may lock the device's page.
buffer_head* new_tree_block(handle_t* handle, inode* i, u64 blk, u16 depth) {
    buffer_head* bh = __getblk(i->i_sb->s_bdev, blk, static_cast<unsigned>(i->i_sb->s_blocksize));
    if (!bh) return nullptr;
    lock_buffer(bh);
    if (ext4_journal_get_create_access(handle, bh)) {
        unlock_buffer(bh);
        brelse(bh);
        return nullptr;
    }
    memset(bh->b_addr, 0, i->i_sb->s_blocksize);
    ext4_extent_hdr* eh = ext_block_hdr(bh);
    eh->eh_signature = EXT4_EXT_MAGIC;
    eh->eh_depth = depth;
    eh->eh_max = ext4_ext_max_entries_block(i);
    eh->eh_entries = 0;
    set_buffer_flag(bh, BUF_UPTODATE);
    return bh;
}

// A filled new tree block: checksummed, unlocked, dirtied and let go.
int finish_tree_block(handle_t* handle, inode* i, buffer_head* bh) {
    ext4_extent_block_csum_set(i, ext_block_hdr(bh));
    set_buffer_flag(bh, BUF_VERIFIED);
    unlock_buffer(bh);
    int err = ext4_handle_dirty_metadata(handle, i, bh);
    brelse(bh);
    return err;
}

// The root is full at every level: move it into a new block and let the
// root point to that block, one level deeper.
int ext4_ext_grow_indepth(handle_t* handle, inode* i) {
    int err = 0;
    u64 goal = ext4_inode_to_goal_block(i);
    unsigned flags = ALLOC_HINT_METADATA | ALLOC_USE_RESERVED;
    ext4_extent_hdr* root = ext_inode_hdr(i);
    // Just below the first child, where the tree's blocks began.
    if (root->eh_depth && root->eh_entries) {
        u64 first = ext4_idx_pblock(EXT_FIRST_INDEX(root));
        if (first > EXT4_SB(i->i_sb)->s_es->s_first_data_block) {
            goal = first - 1;
            flags |= ALLOC_HINT_TRY_GOAL;
        }
    }
    u64 blk = ext4_new_meta_blocks(handle, i, goal, flags, nullptr, &err);
    if (!blk) return err;
    buffer_head* bh = new_tree_block(handle, i, blk, root->eh_depth);
    if (!bh) {
        ext4_free_blocks(handle, i, nullptr, blk, 1, FREE_BLOCKS_METADATA);
        return -ENOMEM;
    }
    ext4_extent_hdr* neh = ext_block_hdr(bh);
    memcpy(neh + 1, root + 1, 12 * root->eh_entries);
    neh->eh_entries = root->eh_entries;
    u32 first_key = neh->eh_entries ? EXT_FIRST_EXTENT(neh)->ee_block : 0;
    err = finish_tree_block(handle, i, bh);
    if (err) return err;
    root->eh_depth++;
    root->eh_entries = 1;
    root->eh_max = ext4_ext_space_root(i, false);
    ext4_extent_index_rec* ix = EXT_FIRST_INDEX(root);
    ix->ei_block = first_key;
    ext4_idx_store_pblock(ix, blk);
    return ext4_mark_inode_dirty(handle, i);
}

// Adds an index entry for the child block at key `logical` beside the
// chosen entry of the path's level curp.
int ext4_ext_insert_index(handle_t* handle, inode* i, ext4_extent_path* curp, u32 logical, u64 ptr) {
    int err = ext4_ext_get_access(handle, curp);
    if (err) return err;
    ext4_extent_hdr* eh = curp->p_hdr;
    if (logical == curp->p_ix->ei_block) {
        EXT4_ERROR_INODE(i, "logical %d == ei_block %d!", logical, curp->p_ix->ei_block);
        return -EIO;
    }
    if (eh->eh_entries >= eh->eh_max) {
        EXT4_ERROR_INODE(i, "eh_entries %d >= eh_max %d!", eh->eh_entries, eh->eh_max);
        return -EIO;
    }
    ext4_extent_index_rec* ix = logical > curp->p_ix->ei_block ? curp->p_ix + 1 : curp->p_ix;
    if (ix > EXT_FIRST_INDEX(eh) + eh->eh_max - 1) {
        EXT4_ERROR_INODE(i, "ix > EXT_MAX_INDEX!");
        return -EIO;
    }
    {
        tree_block_change change(i, curp);
        unsigned after = static_cast<unsigned>(EXT_LAST_INDEX(eh) + 1 - ix);
        memmove(ix + 1, ix, 12 * after);
        ix->ei_block = logical;
        ext4_idx_store_pblock(ix, ptr);
        eh->eh_entries++;
    }
    if (ix > EXT_LAST_INDEX(eh)) {
        EXT4_ERROR_INODE(i, "ix > EXT_LAST_INDEX!");
        return -EIO;
    }
    err = ext4_ext_dirty(handle, i, curp);
    if (err) ext4_std_error(i->i_sb, err);
    return err;
}

// Splits the nodes below level `at` (which has a free index slot) along
// the path: records after the path's position move into new blocks, and
// level `at` gains an index to them.
int ext4_ext_split(handle_t* handle, inode* i, ext4_extent_path* path, ext4_extent_rec* newext, int at) {
    int depth = ext_depth(i);
    u32 border;
    ext4_extent_path* leaf = &path[depth];
    if (leaf->p_ext > EXT_FIRST_EXTENT(leaf->p_hdr) + leaf->p_hdr->eh_max - 1) {
        EXT4_ERROR_INODE(i, "p_ext > EXT_MAX_EXTENT!");
        return -EIO;
    }
    if (leaf->p_ext && leaf->p_ext != EXT_LAST_EXTENT(leaf->p_hdr)) border = leaf->p_ext[1].ee_block;
    else border = newext->ee_block;
    int nblocks = depth - at;
    u64 ablocks[8] = {};
    int err = 0;
    for (int k = 0; k < nblocks; k++) {
        ablocks[k] = ext4_ext_new_meta_block(handle, i, path, newext->ee_block, &err);
        if (!ablocks[k]) goto cleanup;
    }
    {
        // The new leaf.
        u64 newblock = ablocks[--nblocks];
        buffer_head* bh = new_tree_block(handle, i, newblock, 0);
        if (!bh) {
            err = -ENOMEM;
            goto cleanup;
        }
        ext4_extent_hdr* neh = ext_block_hdr(bh);
        unsigned m = 0;
        if (leaf->p_hdr->eh_entries != leaf->p_hdr->eh_max) {
            EXT4_ERROR_INODE(i, "eh_entries %d != eh_max %d!", leaf->p_hdr->eh_entries, leaf->p_hdr->eh_max);
            unlock_buffer(bh);
            brelse(bh);
            err = -EIO;
            goto cleanup;
        }
        if (leaf->p_ext) {
            ext4_extent_rec* from = leaf->p_ext + 1;
            m = static_cast<unsigned>(EXT_LAST_EXTENT(leaf->p_hdr) - leaf->p_ext);
            memmove(EXT_FIRST_EXTENT(neh), from, 12 * m);
            neh->eh_entries = static_cast<u16>(m);
        }
        err = finish_tree_block(handle, i, bh);
        if (err) goto cleanup_all;
        if (m) {
            err = ext4_ext_get_access(handle, leaf);
            if (err) goto cleanup_all;
            {
                tree_block_change change(i, leaf);
                leaf->p_hdr->eh_entries = static_cast<u16>(leaf->p_hdr->eh_entries - m);
            }
            err = ext4_ext_dirty(handle, i, leaf);
            if (err) goto cleanup_all;
        }
        // Index blocks between `at` and the leaf.
        int k = depth - 1;
        u64 child = newblock;
        while (k > at) {
            u64 nb = ablocks[--nblocks];
            buffer_head* ibh = new_tree_block(handle, i, nb, static_cast<u16>(depth - k));
            if (!ibh) {
                err = -ENOMEM;
                goto cleanup_all;
            }
            ext4_extent_hdr* ieh = ext_block_hdr(ibh);
            if (EXT_LAST_INDEX(path[k].p_hdr) != EXT_FIRST_INDEX(path[k].p_hdr) + path[k].p_hdr->eh_max - 1) {
                EXT4_ERROR_INODE(i, "EXT_MAX_INDEX != EXT_LAST_INDEX ee_block %d!", path[k].p_ix->ei_block);
                unlock_buffer(ibh);
                brelse(ibh);
                err = -EIO;
                goto cleanup_all;
            }
            ext4_extent_index_rec* fidx = EXT_FIRST_INDEX(ieh);
            fidx->ei_block = border;
            ext4_idx_store_pblock(fidx, child);
            ieh->eh_entries = 1;
            unsigned mi = static_cast<unsigned>(EXT_LAST_INDEX(path[k].p_hdr) - path[k].p_ix);
            if (mi) {
                memmove(fidx + 1, path[k].p_ix + 1, 12 * mi);
                ieh->eh_entries = static_cast<u16>(1 + mi);
            }
            // The new block is let go before the old one is locked.
            err = finish_tree_block(handle, i, ibh);
            if (!err && mi) err = ext4_ext_get_access(handle, &path[k]);
            if (!err && mi) {
                {
                    tree_block_change change(i, &path[k]);
                    path[k].p_hdr->eh_entries = static_cast<u16>(path[k].p_hdr->eh_entries - mi);
                }
                err = ext4_ext_dirty(handle, i, &path[k]);
            }
            if (err) goto cleanup_all;
            child = nb;
            k--;
        }
        err = ext4_ext_insert_index(handle, i, &path[at], border, child);
        if (err) goto cleanup_all;
        return 0;
    }
cleanup_all:
    // Blocks already written stay allocated to nothing; give them back.
    for (int k = 0; k < depth - at; k++)
        if (ablocks[k]) ext4_free_blocks(handle, i, nullptr, ablocks[k], 1, FREE_BLOCKS_METADATA | FREE_BLOCKS_FORGET);
    return err;
cleanup:
    for (int k = 0; k < depth - at; k++)
        if (ablocks[k]) ext4_free_blocks(handle, i, nullptr, ablocks[k], 1, FREE_BLOCKS_METADATA);
    return err;
}

// Whether right continues left, on the disk too, and the two fit in one
// entry. Unwritten runs stay apart while conversions of the inode's
// unwritten blocks are pending: those were cut for them.
bool ext4_can_extents_be_merged(inode* i, const ext4_extent_rec* left, const ext4_extent_rec* right) {
    const bool unwritten = ext4_ext_is_unwritten(left);
    if (unwritten != ext4_ext_is_unwritten(right)) return false;
    unsigned len1 = ext4_ext_get_actual_len(left), len2 = ext4_ext_get_actual_len(right);
    if (left->ee_block + len1 != right->ee_block) return false;
    if (len1 + len2 > EXT_INIT_MAX_LEN) return false;
    if (unwritten && (ext4_test_inode_state(i, IST_DIO_UNWRITTEN) || atomic_read(&EXT4_I(i)->i_unwritten) ||
                      len1 + len2 > EXT_INIT_MAX_LEN - 1))
        return false;
    return ext4_ext_pblock(left) + len1 == ext4_ext_pblock(right);
}

// Merges ex with the entries after it in the path's leaf while they
// continue it. Inside the leaf's change.
bool ext4_ext_try_to_merge_right(inode* i, ext4_extent_path* path, ext4_extent_rec* ex) {
    ext4_extent_hdr* eh = path[path->p_lvl].p_hdr;
    bool merged = false;
    while (ex < EXT_LAST_EXTENT(eh) && ext4_can_extents_be_merged(i, ex, ex + 1)) {
        ext4_ext_set_len(ex, ext4_ext_get_actual_len(ex) + ext4_ext_get_actual_len(ex + 1), ext4_ext_is_unwritten(ex));
        memmove(ex + 1, ex + 2, 12 * static_cast<unsigned>(EXT_LAST_EXTENT(eh) - (ex + 1)));
        eh->eh_entries--;
        if (!eh->eh_entries) EXT4_ERROR_INODE(i, "eh->eh_entries = 0!");
        merged = true;
    }
    return merged;
}

// Merges ex with its neighbours in the path's leaf (inside the leaf's
// change); the path then points at the entry that holds ex's blocks.
void ext4_ext_merge_neighbours(inode* i, ext4_extent_path* path, ext4_extent_rec* ex) {
    ext4_extent_path* leaf = &path[path->p_lvl];
    if (ex > EXT_FIRST_EXTENT(leaf->p_hdr) && ext4_ext_try_to_merge_right(i, path, ex - 1)) {
        if (leaf->p_ext == ex) leaf->p_ext = ex - 1;
        return;
    }
    ext4_ext_try_to_merge_right(i, path, ex);
}

// A tree of one leaf that the root could hold goes back into the inode and
// the leaf block is freed; left as it is when the handle cannot take the
// change. Called with the leaf written back.
int ext4_ext_try_to_merge_up(handle_t* handle, inode* i, ext4_extent_path* path) {
    const unsigned root_max = ext4_ext_space_root(i, false);
    if (ext_depth(i) != 1 || path[0].p_hdr->eh_entries != 1 || path[1].p_hdr->eh_entries > root_max) return 0;
    if (ext4_handle_valid(handle) && jbd2_journal_extend(handle, 2)) return 0;
    ext4_extent_hdr* root = path[0].p_hdr;
    ext4_extent_hdr* leaf = path[1].p_hdr;
    const u64 blk = path[0].p_pblk;
    const long pos = path[1].p_ext ? path[1].p_ext - EXT_FIRST_EXTENT(leaf) : -1;
    memcpy(root, leaf, sizeof(ext4_extent_hdr) + 12 * leaf->eh_entries);
    root->eh_max = static_cast<u16>(root_max);
    path[0].p_lvl = 0;
    path[0].p_ix = nullptr;
    path[0].p_ext = pos < 0 ? nullptr : EXT_FIRST_EXTENT(root) + pos;
    path[0].p_pblk = path[1].p_pblk;
    buffer_head* bh = path[1].p_nbh;
    path[1].p_nbh = nullptr;
    ext4_free_blocks(handle, i, bh, blk, 1, FREE_BLOCKS_METADATA | FREE_BLOCKS_FORGET);
    brelse(bh);
    return ext4_mark_inode_dirty(handle, i);
}

// Merges ex around in its leaf and writes the leaf back, then lets a tree
// that shrank to one small leaf go back into the inode.
int ext4_ext_try_to_merge(handle_t* handle, inode* i, ext4_extent_path* path, ext4_extent_rec* ex) {
    ext4_extent_path* leaf = &path[path->p_lvl];
    {
        tree_block_change change(i, leaf);
        ext4_ext_merge_neighbours(i, path, ex);
    }
    int err = ext4_ext_dirty(handle, i, leaf);
    return err ? err : ext4_ext_try_to_merge_up(handle, i, path);
}

// The first key of the leaf after the path's, or EXT_LBLK_NONE.
u32 ext4_ext_next_leaf_block(ext4_extent_path* path) {
    for (int k = path->p_lvl - 1; k >= 0; k--)
        if (path[k].p_ix != EXT_LAST_INDEX(path[k].p_hdr)) return path[k].p_ix[1].ei_block;
    return EXT_LBLK_NONE;
}

// Grows the leaf's entry ex by newext when one continues the other:
// false when neither does. The path then points at ex.
bool ext4_ext_try_to_grow(handle_t* handle, inode* i, ext4_extent_path* path, ext4_extent_rec* newext, int* err) {
    ext4_extent_path* leaf = &path[path->p_lvl];
    ext4_extent_hdr* eh = leaf->p_hdr;
    ext4_extent_rec* ex = leaf->p_ext;
    const unsigned nlen = ext4_ext_get_actual_len(newext);
    bool append = true;
    if (ex != EXT_LAST_EXTENT(eh) && ex->ee_block + ext4_ext_get_actual_len(ex) < newext->ee_block) {
        ex++;
        append = false;
    } else if (ex != EXT_FIRST_EXTENT(eh) && newext->ee_block + nlen < ex->ee_block) {
        ex--;
    }
    if (append && ext4_can_extents_be_merged(i, ex, newext)) {
        if ((*err = ext4_ext_get_access(handle, leaf))) return true;
        tree_block_change change(i, leaf);
        ext4_ext_set_len(ex, ext4_ext_get_actual_len(ex) + nlen, ext4_ext_is_unwritten(ex));
    } else if (ext4_can_extents_be_merged(i, newext, ex)) {
        if ((*err = ext4_ext_get_access(handle, leaf))) return true;
        tree_block_change change(i, leaf);
        ex->ee_block = newext->ee_block;
        ext4_ext_store_pblock(ex, ext4_ext_pblock(newext));
        ext4_ext_set_len(ex, ext4_ext_get_actual_len(ex) + nlen, ext4_ext_is_unwritten(ex));
    } else {
        return false;
    }
    leaf->p_ext = ex;
    return true;
}

// Inserts newext (which must not overlap the tree), merging it with its
// neighbours when the runs continue each other unless `merge` is off (a
// piece cut from a run stays apart from it, for its conversion).
int ext4_ext_insert_extent(handle_t* handle, inode* i, ext4_extent_rec* newext, bool merge = true, unsigned flags = 0) {
    if (!ext4_ext_get_actual_len(newext)) {
        EXT4_ERROR_INODE(i, "ext4_ext_get_actual_len(newext) == 0");
        return -EIO;
    }
    for (int round = 0; round < 16; round++) {
        ext4_extent_path* path = ext4_find_extent(i, newext->ee_block, nullptr, flags);
        if (IS_ERR(path)) return static_cast<int>(PTR_ERR(path));
        const int depth = ext_depth(i);
        ext4_extent_path* leaf = &path[depth];
        if (!leaf->p_hdr) {
            EXT4_ERROR_INODE(i, "path[%d].p_hdr == NULL", depth);
            free_path(path);
            return -EIO;
        }
        int err = 0;
        ext4_extent_path* ipath = path;   // the path whose leaf takes the change
        ext4_extent_path* npath = nullptr;  // the next leaf's, when it has the room
        ext4_extent_rec* ex = leaf->p_ext;
        if (!(merge && ex && ext4_ext_try_to_grow(handle, i, path, newext, &err))) {
            ext4_extent_hdr* eh = leaf->p_hdr;
            if (eh->eh_entries >= eh->eh_max) {
                // A run after the full leaf's last one may open the next leaf.
                u32 next = ex && ex == EXT_LAST_EXTENT(eh) && newext->ee_block > ex->ee_block
                               ? ext4_ext_next_leaf_block(path)
                               : EXT_LBLK_NONE;
                if (next != EXT_LBLK_NONE) {
                    npath = ext4_find_extent(i, next, nullptr, flags);
                    if (IS_ERR(npath)) {
                        free_path(path);
                        return static_cast<int>(PTR_ERR(npath));
                    }
                    if (npath[depth].p_hdr->eh_entries < npath[depth].p_hdr->eh_max) {
                        ipath = npath;
                    } else {
                        free_path(npath);
                        npath = nullptr;
                    }
                }
            }
            if (ipath == path && eh->eh_entries >= eh->eh_max) {
                // No room: split below the deepest level with a free index
                // slot, or grow the tree, and look again.
                int at = depth - 1;
                while (at >= 0 && path[at].p_hdr->eh_entries >= path[at].p_hdr->eh_max) at--;
                if (at >= 0 && depth < 5) err = ext4_ext_split(handle, i, path, newext, at);
                else err = ext4_ext_grow_indepth(handle, i);
                free_path(path);
                if (err) return err;
                continue;
            }
            leaf = &ipath[depth];
            eh = leaf->p_hdr;
            ex = leaf->p_ext;
            err = ext4_ext_get_access(handle, leaf);
            if (!err) {
                ext4_extent_rec* nearex;
                if (!eh->eh_entries) nearex = EXT_FIRST_EXTENT(eh);
                else if (newext->ee_block > ex->ee_block) nearex = ex + 1;
                else nearex = ex;
                BUG_ON(eh->eh_entries && newext->ee_block == ex->ee_block);
                unsigned after = eh->eh_entries ? static_cast<unsigned>(EXT_LAST_EXTENT(eh) - nearex + 1) : 0;
                {
                    tree_block_change change(i, leaf);
                    memmove(nearex + 1, nearex, 12 * after);
                    *nearex = *newext;
                    eh->eh_entries++;
                }
                leaf->p_ext = nearex;
            }
        }
        if (!err) {
            leaf = &ipath[depth];
            err = merge ? ext4_ext_try_to_merge(handle, i, ipath, leaf->p_ext) : ext4_ext_dirty(handle, i, leaf);
        }
        if (!err) err = ext4_ext_correct_indexes(handle, i, ipath);
        if (npath) free_path(npath);
        free_path(path);
        return err;
    }
    EXT4_ERROR_INODE(i, "extent tree does not take the insertion");
    return -EFSCORRUPTED;
}

// Removes the index entry at level - 1 that points to the emptied node at
// level, frees that node, and carries a changed first key up the path.
int ext4_ext_rm_idx(handle_t* handle, inode* i, ext4_extent_path* path, int level) {
    ext4_extent_path* up = &path[level - 1];
    if (!up->p_hdr->eh_entries) {
        EXT4_ERROR_INODE(i, "path->p_hdr->eh_entries == 0");
        return -EIO;
    }
    const u64 blk = up->p_pblk;
    ext4_extent_index_rec* ix = up->p_ix;
    int err = ext4_ext_get_access(handle, up);
    if (err) return err;
    {
        tree_block_change change(i, up);
        memmove(ix, ix + 1, 12 * static_cast<unsigned>(EXT_LAST_INDEX(up->p_hdr) - ix));
        up->p_hdr->eh_entries--;
    }
    err = ext4_ext_dirty(handle, i, up);
    buffer_head* bh = path[level].p_nbh;
    path[level].p_nbh = nullptr;
    ext4_free_blocks(handle, i, bh, blk, 1, FREE_BLOCKS_METADATA | FREE_BLOCKS_FORGET);
    brelse(bh);
    for (int k = level - 1; !err && k > 0 && up->p_hdr->eh_entries && path[k].p_ix == EXT_FIRST_INDEX(path[k].p_hdr);
         k--) {
        err = ext4_ext_get_access(handle, &path[k - 1]);
        if (err) break;
        {
            tree_block_change change(i, &path[k - 1]);
            path[k - 1].p_ix->ei_block = EXT_FIRST_INDEX(path[k].p_hdr)->ei_block;
        }
        err = ext4_ext_dirty(handle, i, &path[k - 1]);
    }
    return err;
}

// Takes a node that has become empty out of the tree, and each node above
// it that this empties, up to the root.
int ext4_ext_rm_empty(handle_t* handle, inode* i, ext4_extent_path* path, int level) {
    while (level > 0 && path[level].p_hdr->eh_entries == 0) {
        if (int err = ext4_ext_rm_idx(handle, i, path, level)) return err;
        level--;
    }
    if (level == 0 && path[0].p_hdr->eh_entries == 0 && path[0].p_hdr->eh_depth) {
        // The whole tree went: the root is an empty leaf again.
        ext4_extent_hdr* root = ext_inode_hdr(i);
        root->eh_depth = 0;
        root->eh_max = ext4_ext_space_root(i, false);
        return ext4_mark_inode_dirty(handle, i);
    }
    return 0;
}

}  // namespace

int ext4_ext_check_inode(inode* i) {
    return __ext4_ext_check("ext4_ext_check_inode", __LINE__, i, ext_inode_hdr(i), ext_depth(i), 0);
}

int ext4_ext_index_trans_blocks(inode* i, int runs) {
    if (ext4_has_inline_data(i)) return 1;
    int depth = ext_depth(i);
    // Runs that are not contiguous may touch a leaf and its parents twice.
    return runs <= 1 ? 2 * depth : 3 * depth;
}

int ext4_ext_root_single_run(inode* i, u32* lblk, u64* pblk, u32* len) {
    ext4_extent_hdr* eh = ext_inode_hdr(i);
    *lblk = *len = 0;
    *pblk = 0;
    if (eh->eh_depth > 0 || eh->eh_entries > 1) return -EOPNOTSUPP;
    if (!eh->eh_entries) return 0;
    ext4_extent_rec* ex = EXT_FIRST_EXTENT(eh);
    // The raw length: an unwritten run never qualifies.
    if (ex->ee_len > 12) return -EOPNOTSUPP;
    *lblk = ex->ee_block;
    *pblk = ext4_ext_pblock(ex);
    *len = ex->ee_len;
    return 0;
}

namespace {

// Stamps the tree blocks below eh (depth levels of them) with i's checksum.
int restamp(handle_t* handle, inode* i, ext4_extent_hdr* eh, int depth) {
    if (!depth) return 0;
    ext4_extent_index_rec* ix = EXT_FIRST_INDEX(eh);
    for (unsigned k = 0; k < eh->eh_entries; k++, ix++) {
        buffer_head* bh = __bread(i->i_sb->s_bdev, ext4_idx_pblock(ix), static_cast<unsigned>(i->i_sb->s_blocksize));
        if (!bh) return -EIO;
        ext4_extent_hdr* child = ext_block_hdr(bh);
        int err = ext4_journal_get_write_access(handle, bh);
        if (!err) err = restamp(handle, i, child, depth - 1);
        if (!err) {
            { tree_block_change checksum_only(i, bh); }
            err = ext4_handle_dirty_metadata(handle, i, bh);
        }
        brelse(bh);
        if (err) return err;
    }
    return 0;
}

}  // namespace

int ext4_ext_precache(inode* i) {
    if (!ext4_test_inode_flag(i, IFL_EXTENTS)) return 0;
    ext4_incore_inode* ei = EXT4_I(i);
    down_read(&ei->i_data_sem);
    const int depth = ext_depth(i);
    if (!depth) {
        up_read(&ei->i_data_sem);
        return 0;
    }
    // The root first: its depth sizes the path.
    if (__ext4_ext_check("ext4_ext_precache", __LINE__, i, ext_inode_hdr(i), depth, 0)) {
        up_read(&ei->i_data_sem);
        return -EIO;
    }
    auto* path = static_cast<ext4_extent_path*>(kzalloc(sizeof(ext4_extent_path) * (depth + 1), GFP_NOFS));
    int err = 0;
    if (!path) {
        up_read(&ei->i_data_sem);
        return -ENOMEM;
    }
    // Depth first: p_ix is the next child to read at each index level.
    path[0].p_hdr = ext_inode_hdr(i);
    path[0].p_ix = EXT_FIRST_INDEX(path[0].p_hdr);
    int level = 0;
    while (level >= 0) {
        ext4_extent_path* p = &path[level];
        if (level == depth || p->p_ix > EXT_LAST_INDEX(p->p_hdr)) {
            brelse(p->p_nbh);
            p->p_nbh = nullptr;
            level--;
            continue;
        }
        buffer_head* bh = __read_extent_tree_block("ext4_ext_precache", __LINE__, i, ext4_idx_pblock(p->p_ix++),
                                                   depth - level - 1, EX_READ_FORCE_CACHE);
        if (IS_ERR(bh)) {
            err = static_cast<int>(PTR_ERR(bh));
            break;
        }
        level++;
        path[level].p_nbh = bh;
        path[level].p_hdr = ext_block_hdr(bh);
        path[level].p_ix = EXT_FIRST_INDEX(path[level].p_hdr);
        if (level == depth) cache_leaf(i, path, depth);
    }
    // Also after a failed read: what was read is in the cache.
    ext4_set_inode_state(i, IST_EXT_PRECACHED);
    up_read(&ei->i_data_sem);
    for (int k = 0; k <= depth; k++) brelse(path[k].p_nbh);
    kfree(path);
    return err;
}

int ext4_ext_restamp_tree(handle_t* handle, inode* i) {
    if (!ext4_has_metadata_csum(i->i_sb)) return 0;
    return restamp(handle, i, ext_inode_hdr(i), ext_depth(i));
}

int ext4_ext_tree_init(handle_t* handle, inode* i) {
    ext4_extent_hdr* eh = ext_inode_hdr(i);
    eh->eh_depth = 0;
    eh->eh_entries = 0;
    eh->eh_signature = EXT4_EXT_MAGIC;
    eh->eh_max = ext4_ext_space_root(i, false);
    return ext4_mark_inode_dirty(handle, i);
}

// Removes the mapping of blocks start..end (inclusive), giving the blocks
// back. An extent reaching past both ends is cut in two.
namespace {

// Whether any of blocks first..last is mapped: 1 or 0, or the lookup's
// error.
int range_mapped(inode* i, u32 first, u32 last, unsigned flags = 0) {
    ext4_extent_path* path = ext4_find_extent(i, first, nullptr, flags);
    if (IS_ERR(path)) return static_cast<int>(PTR_ERR(path));
    const ext4_extent_rec* ex = path[ext_depth(i)].p_ext;
    bool mapped;
    if (ex && ex->ee_block <= last && ex->ee_block + ext4_ext_get_actual_len(ex) - 1 >= first)
        mapped = true;
    else if (ex && ex->ee_block > first)
        mapped = false;  // the first run of the file starts after last
    else
        mapped = ext4_ext_next_allocated_block(path) <= last;
    free_path(path);
    return mapped;
}

// Whether any of blocks first..last is still mapped. A failed lookup
// answers yes: a cluster kept by mistake is lost space, one freed by
// mistake is another file's data.
bool blocks_mapped(inode* i, u32 first, u32 last, unsigned flags) { return range_mapped(i, first, last, flags) != 0; }

// The freeing flags that keep the partial clusters at either end of
// the removed blocks a..b when blocks of the file remain in them.
int keep_partial_clusters(inode* i, u32 a, u32 b, unsigned lookup) {
    const u32 mask = EXT4_SB(i->i_sb)->s_cluster_ratio - 1;
    if (!mask) return 0;
    int flags = 0;
    if ((a & mask) && blocks_mapped(i, a & ~mask, a - 1, lookup)) flags |= FREE_BLOCKS_NOFREE_FIRST_CLUSTER;
    if (((b + 1) & mask) && blocks_mapped(i, b + 1, b | mask, lookup)) flags |= FREE_BLOCKS_NOFREE_LAST_CLUSTER;
    return flags;
}

// Groups whose blocks one step of a removal frees at most.
constexpr u32 REMOVE_GROUPS_AT_ONCE = 16;

// Room in the handle for freeing blocks a..b of the path's run: 0 when
// there is (the handle extended if need be), 1 when the removal went on
// in a new transaction (the path is stale), or an error.
int removal_credits(handle_t* handle, inode* i, ext4_extent_path* path, u32 a, u32 b) {
    if (!ext4_handle_valid(handle)) return 0;
    int depth = ext_depth(i);
    const ext4_extent_path* leaf = &path[depth];
    const ext4_extent_rec* ex = leaf->p_ext;
    u32 ee_last = ex->ee_block + ext4_ext_get_actual_len(ex) - 1;
    int needed = 7 + 2 * static_cast<int>((b - a + 1) / EXT4_SB(i->i_sb)->s_blocks_per_group);
    // The first run's keys go up the tree; a split inserts a run.
    if (ex == EXT_FIRST_EXTENT(leaf->p_hdr)) needed += depth + 1;
    if (a > ex->ee_block && b < ee_last) needed += 2 * (depth + 1) + 1;
    if (handle->credits > needed) return 0;
    int ret = jbd2_journal_extend(handle, needed);
    if (ret <= 0) return ret;
    ret = ext4_truncate_restart_trans(handle, i, needed + ext4_blocks_for_truncate(i));
    return ret ? ret : 1;
}

int ext4_split_extent_at(handle_t* handle, inode* i, u32 split, unsigned flags = 0);

int remove_range(handle_t* handle, inode* i, u32 start, u32 end, bool free_data) {
    // Preallocated space maps logical blocks to physical ones: once blocks
    // go, it could hand a freed block out again for its old place.
    if (free_data) ext4_discard_preallocations(i);
    // The cache forgets the range first: a lookup meanwhile walks the map.
    int err = ext4_es_remove_extent(i, start, end - start + 1);
    if (err) return err;
    u32 lblk = start;
    while (lblk <= end) {
        ext4_extent_path* path = ext4_find_extent(i, lblk, nullptr, EX_READ_NOCACHE);
        if (IS_ERR(path)) {
            err = static_cast<int>(PTR_ERR(path));
            break;
        }
        int depth = ext_depth(i);
        ext4_extent_path* leaf = &path[depth];
        ext4_extent_hdr* eh = leaf->p_hdr;
        ext4_extent_rec* ex = leaf->p_ext;
        if (ex && ex->ee_block + ext4_ext_get_actual_len(ex) - 1 < lblk) {
            ex = ex != EXT_LAST_EXTENT(eh) ? ex + 1 : nullptr;
        }
        if (!ex) {
            u32 next = ext4_ext_next_allocated_block(path);
            free_path(path);
            if (next == EXT_LBLK_NONE || next > end || next <= lblk) break;
            lblk = next;
            continue;
        }
        leaf->p_ext = ex;
        u32 ee_block = ex->ee_block;
        unsigned ee_len = ext4_ext_get_actual_len(ex);
        u32 ee_last = ee_block + ee_len - 1;
        if (ee_block > end) {
            free_path(path);
            break;
        }
        bool unwritten = ext4_ext_is_unwritten(ex);
        u64 pblk = ext4_ext_pblock(ex);
        u32 a = ee_block > lblk ? ee_block : lblk;
        u32 b = ee_last < end ? ee_last : end;
        bool again = false;
        if (free_data) {
            // A transaction holds a bounded number of bitmaps and
            // descriptors: a run across many groups goes in pieces, its
            // tail first when its head stays.
            u32 piece = EXT4_SB(i->i_sb)->s_blocks_per_group * REMOVE_GROUPS_AT_ONCE;
            if (b - a >= piece) {
                again = b == ee_last && a > ee_block;
                if (again) a = b - piece + 1;
                else b = a + piece - 1;
            }
            int ret = removal_credits(handle, i, path, a, b);
            if (ret) {
                free_path(path);
                if (ret < 0) {
                    err = ret;
                    break;
                }
                // Another transaction: the map was open to lookups meanwhile.
                err = ext4_es_remove_extent(i, lblk, end - lblk + 1);
                if (err) break;
                continue;
            }
        }
        u64 free_start = pblk + (a - ee_block);
        unsigned free_len = b - a + 1;
        // The tree's own block goes with its node, not as the run's data.
        bool free_run = free_data;
        if (u64 own = free_data ? run_holds_tree_block(path, depth, free_start, free_len) : 0) {
            EXT4_ERROR_INODE_BLOCK(i, own, "extent maps the tree block %llu", static_cast<unsigned long long>(own));
            free_run = false;
        }
        err = ext4_ext_get_access(handle, leaf);
        if (err) {
            free_path(path);
            break;
        }
        if (a == ee_block && b == ee_last) {
            {
                tree_block_change change(i, leaf);
                unsigned after = static_cast<unsigned>(EXT_LAST_EXTENT(eh) - ex);
                memmove(ex, ex + 1, 12 * after);
                eh->eh_entries--;
            }
            err = ext4_ext_dirty(handle, i, leaf);
            if (!err && eh->eh_entries == 0) err = ext4_ext_rm_empty(handle, i, path, depth);
            else if (!err && ex == EXT_FIRST_EXTENT(eh)) err = ext4_ext_correct_indexes(handle, i, path);
        } else if (a == ee_block) {
            {
                tree_block_change change(i, leaf);
                ex->ee_block = b + 1;
                ext4_ext_store_pblock(ex, pblk + (b + 1 - ee_block));
                ext4_ext_set_len(ex, ee_last - b, unwritten);
            }
            err = ext4_ext_dirty(handle, i, leaf);
            if (!err) err = ext4_ext_correct_indexes(handle, i, path);
        } else if (b == ee_last) {
            {
                tree_block_change change(i, leaf);
                ext4_ext_set_len(ex, a - ee_block, unwritten);
            }
            err = ext4_ext_dirty(handle, i, leaf);
        } else {
            // A hole inside the run: the blocks after it become a run of
            // their own first (the cut gives the run back whole when the
            // tree cannot take it), then the head's tail goes as above.
            free_path(path);
            err = ext4_split_extent_at(handle, i, b + 1, EX_READ_NOCACHE);
            if (err) break;
            continue;
        }
        free_path(path);
        if (err) break;
        if (free_run)
            ext4_free_blocks(handle, i, nullptr, free_start, free_len,
                             ext4_data_free_flags(i) | keep_partial_clusters(i, a, b, EX_READ_NOCACHE));
        if (again) continue;
        if (b == EXT_MAX_BLOCKS - 1) break;
        lblk = b + 1;
    }
    return err;
}

}  // namespace

int ext4_ext_insert_run(handle_t* handle, inode* i, u32 lblk, u64 pblk, unsigned len, bool unwritten) {
    ext4_extent_rec nex;
    nex.ee_block = lblk;
    ext4_ext_store_pblock(&nex, pblk);
    ext4_ext_set_len(&nex, len, unwritten);
    return ext4_ext_insert_extent(handle, i, &nex);
}

// Forgets the mapping of start..end (inclusive) and keeps the blocks.
int ext4_ext_remove_mapping(handle_t* handle, inode* i, u32 start, u32 end) {
    return remove_range(handle, i, start, end, false);
}

int ext4_ext_collapse(handle_t* handle, inode* i, u32 first, u32 kept) {
    int err = ext4_es_remove_extent(i, first, EXT_MAX_BLOCKS - first);
    if (!err) err = remove_range(handle, i, first, kept - 1, true);
    if (!err) err = ext4_ext_shift_extents(handle, i, kept, kept - first);
    // The moved runs are found in the tree again.
    int err2 = ext4_es_remove_extent(i, first, EXT_MAX_BLOCKS - first);
    return err ? err : err2;
}

int ext4_ext_remove_space(inode* i, u32 start, u32 end) {
    handle_t* handle = ext4_journal_start(i, EXT4_HT_TRUNCATE, 8);
    if (IS_ERR(handle)) return static_cast<int>(PTR_ERR(handle));
    down_write(&EXT4_I(i)->i_data_sem);
    int err = remove_range(handle, i, start, end, true);
    up_write(&EXT4_I(i)->i_data_sem);
    ext4_handle_sync_for(handle, i);
    // The block count changed.
    int err1 = ext4_mark_inode_dirty(handle, i);
    if (!err) err = err1;
    int err2 = ext4_journal_stop(handle);
    return err ? err : err2;
}

namespace {

// Room in the handle before a tree node changes, and write access to the
// node (the root lives in the inode, which ext4_ext_dirty writes). A
// handle that cannot grow goes on in a fresh transaction: the tree is
// whole between nodes.
int shift_node_access(handle_t* handle, ext4_extent_path* p) {
    if (ext4_handle_valid(handle) && handle->credits < 7) {
        int ret = jbd2_journal_extend(handle, 64);
        if (ret > 0) ret = jbd2_journal_restart(handle, 64);
        if (ret) return ret;
    }
    return ext4_ext_get_access(handle, p);
}

// Moves the runs of the path's leaf, from its chosen one to its last, down
// by `shift` blocks, merging each with the one before where they now
// continue each other; the keys above follow when the leaf's first run
// moved. *next: where the leaf's runs ended before the move.
int shift_leaf(handle_t* handle, inode* i, ext4_extent_path* path, u32 shift, u32* next) {
    int depth = ext_depth(i);
    ext4_extent_path* leaf = &path[depth];
    ext4_extent_hdr* eh = leaf->p_hdr;
    ext4_extent_rec* ex = leaf->p_ext;
    if (!ex) return -EIO;
    int err = shift_node_access(handle, leaf);
    if (err) return err;
    bool first_moved = ex == EXT_FIRST_EXTENT(eh);
    const ext4_extent_rec* last = EXT_LAST_EXTENT(eh);
    *next = last->ee_block + ext4_ext_get_actual_len(last);
    {
        tree_block_change change(i, leaf);
        // A merge takes ex into the entry before and moves the rest down.
        while (ex <= EXT_LAST_EXTENT(eh)) {
            ex->ee_block -= shift;
            if (ex == EXT_FIRST_EXTENT(eh) || !ext4_ext_try_to_merge_right(i, path, ex - 1)) ex++;
        }
    }
    err = ext4_ext_dirty(handle, i, leaf);
    if (err || !first_moved) return err;
    u32 border = EXT_FIRST_EXTENT(eh)->ee_block;
    for (int k = depth - 1; k >= 0; k--) {
        err = shift_node_access(handle, &path[k]);
        if (err) return err;
        {
            tree_block_change change(i, &path[k]);
            path[k].p_ix->ei_block = border;
        }
        err = ext4_ext_dirty(handle, i, &path[k]);
        if (err || path[k].p_ix != EXT_FIRST_INDEX(path[k].p_hdr)) return err;
    }
    return 0;
}

}  // namespace

int ext4_ext_shift_extents(handle_t* handle, inode* i, u32 start, u32 shift) {
    // Preallocated windows would map the moved blocks' old places.
    ext4_discard_preallocations(i);
    // The end of the last run: nothing to move when the hole ended the file.
    ext4_extent_path* path = ext4_find_extent(i, EXT_MAX_BLOCKS - 1, nullptr, EX_READ_NOCACHE);
    if (IS_ERR(path)) return static_cast<int>(PTR_ERR(path));
    ext4_extent_rec* ex = path[ext_depth(i)].p_ext;
    u32 stop = ex ? ex->ee_block + ext4_ext_get_actual_len(ex) : 0;
    free_path(path);
    if (!ex || start >= stop) return 0;
    // The run before the moved ones must end where they will begin.
    path = ext4_find_extent(i, start - 1, nullptr, EX_READ_NOCACHE);
    if (IS_ERR(path)) return static_cast<int>(PTR_ERR(path));
    ex = path[ext_depth(i)].p_ext;
    u32 a = ex ? ex->ee_block : 0, b = ex ? ex->ee_block + ext4_ext_get_actual_len(ex) : 0;
    free_path(path);
    if ((start == a && shift > a) || shift > start - b) return -EINVAL;
    int err = 0;
    while (!err && start < stop) {
        path = ext4_find_extent(i, start, nullptr, EX_READ_NOCACHE);
        if (IS_ERR(path)) return static_cast<int>(PTR_ERR(path));
        ext4_extent_path* leaf = &path[ext_depth(i)];
        ex = leaf->p_ext;
        if (!ex) {
            free_path(path);
            EXT4_ERROR_INODE(i, "unexpected hole at %lu", static_cast<unsigned long>(start));
            return -EIO;
        }
        if (start > ex->ee_block) {
            // In a hole after this run: the leaf's next run, or the next leaf.
            if (ex != EXT_LAST_EXTENT(leaf->p_hdr)) {
                leaf->p_ext = ex + 1;
            } else {
                u32 next = ext4_ext_next_allocated_block(path);
                free_path(path);
                if (next == EXT_LBLK_NONE || next <= start) break;
                start = next;
                continue;
            }
        }
        err = shift_leaf(handle, i, path, shift, &start);
        free_path(path);
    }
    return err;
}

namespace {

// The mapped runs on each side of a hole at lblk, for the allocator to
// place the new blocks next to them.
int hole_neighbours(inode* i, ext4_extent_path* path, u32 lblk, ext4_alloc_request* ar) {
    ar->lleft = lblk;
    int err = ext4_ext_search_left(i, path, &ar->lleft, &ar->pleft);
    if (err) return err;
    ar->lright = lblk;
    ext4_extent_rec right;
    return ext4_ext_search_right(i, path, &ar->lright, &ar->pright, &right);
}

// A block of a cluster the file already has goes to that cluster, at
// its own offset in it: the physical block for lblk when the neighbour
// run (lblk_n, pblk_n) has a block in lblk's cluster, else 0.
u64 implied_cluster_block(const ext4_volume_info* sbi, u32 lblk, u32 lblk_n, u64 pblk_n) {
    if (lblk_n >> sbi->s_cluster_bits != lblk >> sbi->s_cluster_bits) return 0;
    const u32 mask = sbi->s_cluster_ratio - 1;
    return (pblk_n & ~static_cast<u64>(mask)) + (lblk & mask);
}

// Clusters of [start, start + len) whose last delayed blocks these are:
// each holds one reservation. A partial cluster at either end that keeps
// delayed blocks outside the range keeps its reservation for them.
int reserved_clusters(inode* i, u32 start, u32 len) {
    const ext4_volume_info* sbi = EXT4_SB(i->i_sb);
    const int cbits = sbi->s_cluster_bits;
    const u32 mask = sbi->s_cluster_ratio - 1;
    const u32 end = start + len;  // one past the range
    int n = static_cast<int>(((end - 1) >> cbits) - (start >> cbits) + 1);
    if ((start & mask) && ext4_find_delalloc_range(i, start & ~mask, start - 1)) n--;
    if (n && (end & mask) && ext4_find_delalloc_range(i, end, end | mask)) n--;
    return n;
}

// Gives the hole at map->m_lblk blocks: from a cluster the file already
// has, else from the allocator. ar holds the neighbours.
int allocate_hole(handle_t* handle, inode* i, ext4_extent_path* path, struct ext4_map_blocks* map, int flags,
                  u32 hole_end, ext4_alloc_request* ar) {
    ext4_volume_info* sbi = EXT4_SB(i->i_sb);
    const u32 lblk = map->m_lblk, mask = sbi->s_cluster_ratio - 1, offset = lblk & mask;
    const bool delalloc = flags & GET_BLOCKS_DELALLOC_RESERVE;
    // Preallocated blocks go in as an unwritten run, which reads as
    // zeroes whatever the blocks held before; one run holds one block
    // less than a written one.
    bool unwritten = flags & GET_BLOCKS_UNWRIT_EXT;
    unsigned max_len = unwritten ? EXT_INIT_MAX_LEN - 1 : EXT_INIT_MAX_LEN;
    unsigned len = map->m_len;
    if (len > max_len) len = max_len;
    if (static_cast<u64>(lblk) + len > EXT_MAX_BLOCKS) len = EXT_MAX_BLOCKS - lblk;
    u64 pblk = 0;
    if (mask) {
        // The cluster of lblk may hold the end of the run before it or the
        // start of the run after it: then lblk's block is already there.
        if (ar->pleft) pblk = implied_cluster_block(sbi, lblk, ar->lleft, ar->pleft);
        if (!pblk && ar->pright) {
            pblk = implied_cluster_block(sbi, lblk, ar->lright, ar->pright);
            if (pblk && ar->lright - lblk < len) len = ar->lright - lblk;
        }
        if (pblk) {
            if (len > mask + 1 - offset) len = mask + 1 - offset;
        } else if (hole_end != EXT_LBLK_NONE) {
            // New clusters stop short of the next run's cluster.
            u32 next_cluster = hole_end & ~mask;
            if (next_cluster > lblk && next_cluster - lblk < len) len = next_cluster - lblk;
        }
    }
    u32 clusters = 0;
    if (!pblk) {
        ar->owner = i;
        ar->logical = lblk;
        ar->len = offset + len;
        ar->goal = ext4_ext_find_goal(i, path, lblk) - offset;
        ar->flags = ALLOC_HINT_DATA | (delalloc ? ALLOC_DELALLOC_RESERVED : 0);
        int err;
        u64 newblock = ext4_mb_new_blocks(handle, ar, &err);
        if (!newblock) return err;
        clusters = (ar->len + mask) >> sbi->s_cluster_bits;
        pblk = newblock + offset;
        len = ar->len - offset;
    }
    ext4_extent_rec nex;
    nex.ee_block = lblk;
    ext4_ext_store_pblock(&nex, pblk);
    ext4_ext_set_len(&nex, len, unwritten);
    int err = ext4_ext_insert_extent(handle, i, &nex);
    if (err) {
        if (clusters) {
            ext4_discard_preallocations(i);
            ext4_free_blocks(handle, i, nullptr, pblk - offset, ar->len, 0);
            // The allocator spent the run's reservations on blocks it no
            // longer has: the run is still delayed and needs them back.
            if (delalloc) ext4_da_restore_reserve_space(i, static_cast<int>(clusters));
        }
        return err;
    }
    if (delalloc && mask) {
        int reserved = reserved_clusters(i, lblk, len);
        if (!clusters) {
            // The cluster was counted when the file got it.
            ext4_da_update_reserve_space(i, reserved);
        } else if (static_cast<u32>(reserved) < clusters) {
            // The allocator took one reservation a cluster; one whose other
            // delayed blocks lie beyond this run keeps its reservation
            // until they map to it.
            ext4_da_restore_reserve_space(i, static_cast<int>(clusters) - reserved);
        }
    }
    map->m_pblk = pblk;
    map->m_len = len;
    map->m_flags |= (unwritten ? EXT4_MAP_UNWRITTEN : EXT4_MAP_MAPPED) | EXT4_MAP_NEW;
    return static_cast<int>(len);
}

// ---- unwritten runs turning written ----

// Writes zeros over len blocks from pblk; the device may discard them
// instead where it guarantees zeroed data.
int ext4_ext_zeroout(inode* i, u64 pblk, u32 len) {
    const unsigned shift = i->i_blkbits - 9;
    int err = blkdev_issue_zeroout(i->i_sb->s_bdev, pblk << shift, static_cast<u64>(len) << shift, GFP_NOFS, true);
    return err > 0 ? 0 : err;
}

// Pages held at once while their blocks are zeroed.
constexpr unsigned ZERO_PAGES = 16;

// Zeroes unwritten blocks [lblk, lblk + len) (from pblk on) before their
// run turns written, while no data can be on its way to them: the zeros
// would land over it. The caller holds i_data_sem for writing, which
// every new mapping of the blocks now waits for (the status cache forgets
// them first, and direct writes map unwritten blocks under it; none may
// be in flight). Data already mapped lies in cached pages: each is held
// locked while its blocks are zeroed and must not be under writeback,
// which lasts until a write's conversion. Returns 0, 1 when something was
// busy (nothing more is zeroed), or the zeroing's error. Pages are only
// tried, never waited for: their holders may wait for i_data_sem.
int zero_idle_blocks(inode* i, u32 lblk, u64 pblk, u32 len) {
    if (atomic_read(&i->i_dio_count) || ext4_es_remove_extent(i, lblk, len)) return 1;
    const unsigned shift = PAGE_CACHE_SHIFT - i->i_blkbits;
    const u64 end = static_cast<u64>(lblk) + len;
    u64 blk = lblk;
    while (blk < end) {
        const unsigned long first = static_cast<unsigned long>(blk >> shift);
        u64 stop = static_cast<u64>(first + ZERO_PAGES) << shift;
        if (stop > end) stop = end;
        page* held[ZERO_PAGES];
        unsigned n = 0;
        int err = 0;
        for (unsigned long idx = first; idx <= (stop - 1) >> shift; idx++) {
            page* pg = find_get_page(i->i_mapping, idx);
            if (!pg) continue;
            if (!trylock_page(pg)) {
                put_page(pg);
                err = 1;
                break;
            }
            held[n++] = pg;
            if (PageFlag(pg, PG_writeback)) {
                err = 1;
                break;
            }
        }
        if (!err) err = ext4_ext_zeroout(i, pblk + (blk - lblk), static_cast<u32>(stop - blk));
        for (unsigned k = 0; k < n; k++) {
            unlock_page(held[k]);
            put_page(held[k]);
        }
        if (err) return err;
        blk = stop;
    }
    return 0;
}

// The same for the parts of the run (start s, physical p) from a to m
// and from e to b: all or nothing is zeroed as far as the tree goes
// (blocks zeroed before a busy page stay unwritten).
int zero_idle_parts(inode* i, u32 s, u64 p, u32 a, u32 m, u32 e, u32 b) {
    int err = a < m ? zero_idle_blocks(i, a, p + (a - s), m - a) : 0;
    if (!err && e < b) err = zero_idle_blocks(i, e, p + (e - s), b - e);
    return err;
}

// The run of the tree that starts exactly at lblk, or an inode error.
ext4_extent_path* find_run(inode* i, u32 lblk, const char* op, unsigned flags = 0) {
    ext4_extent_path* path = ext4_find_extent(i, lblk, nullptr, flags);
    if (IS_ERR(path)) return path;
    ext4_extent_rec* ex = path[ext_depth(i)].p_ext;
    if (ex && ex->ee_block <= lblk && lblk - ex->ee_block < ext4_ext_get_actual_len(ex)) return path;
    free_path(path);
    __ext4_error_inode(i, op, __LINE__, 0, "unexpected hole at %lu", static_cast<unsigned long>(lblk));
    return ERR_PTR<ext4_extent_path>(-EIO);
}

// Gives the run that starts at lblk the written state asked for and
// merges it with its neighbours.
int set_run_state(handle_t* handle, inode* i, u32 lblk, bool unwritten) {
    ext4_extent_path* path = find_run(i, lblk, __func__);
    if (IS_ERR(path)) return static_cast<int>(PTR_ERR(path));
    ext4_extent_path* leaf = &path[ext_depth(i)];
    int err = ext4_ext_get_access(handle, leaf);
    if (!err) {
        {
            tree_block_change change(i, leaf);
            ext4_ext_set_len(leaf->p_ext, ext4_ext_get_actual_len(leaf->p_ext), unwritten);
            ext4_ext_merge_neighbours(i, path, leaf->p_ext);
        }
        err = ext4_ext_dirty(handle, i, leaf);
        if (!err) err = ext4_ext_try_to_merge_up(handle, i, path);
    }
    free_path(path);
    return err;
}

// Cuts the run holding `split` in two there, both parts keeping its
// state and the second kept apart from the first. A second part that
// cannot be inserted (no block for the tree) gives the run back its
// length, so that no block leaves the file.
int ext4_split_extent_at(handle_t* handle, inode* i, u32 split, unsigned flags) {
    ext4_extent_path* path = find_run(i, split, __func__, flags);
    if (IS_ERR(path)) return static_cast<int>(PTR_ERR(path));
    ext4_extent_path* leaf = &path[ext_depth(i)];
    ext4_extent_rec* ex = leaf->p_ext;
    const u32 s = ex->ee_block;
    const u16 orig_len = ex->ee_len;
    const unsigned len = ext4_ext_get_actual_len(ex);
    const bool unwritten = ext4_ext_is_unwritten(ex);
    if (split == s) {
        free_path(path);
        return 0;
    }
    ext4_extent_rec second;
    second.ee_block = split;
    ext4_ext_store_pblock(&second, ext4_ext_pblock(ex) + (split - s));
    ext4_ext_set_len(&second, len - (split - s), unwritten);
    int err = ext4_ext_get_access(handle, leaf);
    if (!err) {
        {
            tree_block_change change(i, leaf);
            ext4_ext_set_len(ex, split - s, unwritten);
        }
        err = ext4_ext_dirty(handle, i, leaf);
    }
    free_path(path);
    if (err) return err;
    err = ext4_ext_insert_extent(handle, i, &second, false, flags);
    if (!err) return 0;
    path = find_run(i, s, __func__, flags);
    if (IS_ERR(path)) return err;
    leaf = &path[ext_depth(i)];
    if (!ext4_ext_get_access(handle, leaf)) {
        {
            tree_block_change change(i, leaf);
            leaf->p_ext->ee_len = orig_len;
        }
        ignore_result(ext4_ext_dirty(handle, i, leaf));
    }
    free_path(path);
    return err;
}

// Cuts the run [s, s + len) so that [a, b) inside it is a run of its own.
int ext4_split_extent(handle_t* handle, inode* i, u32 s, unsigned len, u32 a, u32 b) {
    int err = b < s + len ? ext4_split_extent_at(handle, i, b) : 0;
    if (!err && a > s) err = ext4_split_extent_at(handle, i, a);
    return err;
}

// Moves n written blocks at an end of the unwritten run ex into the
// written run beside it when they continue it on the disk, instead of
// cutting ex: true if done (the leaf is written back).
bool transfer_to_neighbour(handle_t* handle, inode* i, ext4_extent_path* leaf, u32 m, unsigned n, int* err) {
    ext4_extent_hdr* eh = leaf->p_hdr;
    ext4_extent_rec* ex = leaf->p_ext;
    const u32 s = ex->ee_block;
    const unsigned len = ext4_ext_get_actual_len(ex);
    const u64 p = ext4_ext_pblock(ex);
    if (n >= len) return false;
    ext4_extent_rec* left = m == s && ex > EXT_FIRST_EXTENT(eh) ? ex - 1 : nullptr;
    ext4_extent_rec* right = m + n == s + len && ex < EXT_LAST_EXTENT(eh) ? ex + 1 : nullptr;
    if (left && (ext4_ext_is_unwritten(left) || left->ee_block + ext4_ext_get_actual_len(left) != s ||
                 ext4_ext_pblock(left) + ext4_ext_get_actual_len(left) != p ||
                 ext4_ext_get_actual_len(left) + n >= EXT_INIT_MAX_LEN))
        left = nullptr;
    if (right && (ext4_ext_is_unwritten(right) || right->ee_block != s + len ||
                  ext4_ext_pblock(right) != p + len || ext4_ext_get_actual_len(right) + n >= EXT_INIT_MAX_LEN))
        right = nullptr;
    if (!left && !right) return false;
    *err = ext4_ext_get_access(handle, leaf);
    if (*err) return true;
    {
        tree_block_change change(i, leaf);
        if (left) {
            ext4_ext_set_len(left, ext4_ext_get_actual_len(left) + n, false);
            ex->ee_block = s + n;
            ext4_ext_store_pblock(ex, p + n);
        } else {
            right->ee_block -= n;
            ext4_ext_store_pblock(right, ext4_ext_pblock(right) - n);
            ext4_ext_set_len(right, ext4_ext_get_actual_len(right) + n, false);
        }
        ext4_ext_set_len(ex, len - n, true);
    }
    *err = ext4_ext_dirty(handle, i, leaf);
    return true;
}

// Cuts the run at the path's leaf (start s, length len) so that [a, b)
// is a run of its own with the state asked for, merged with its
// neighbours; the pieces beside it keep the run's state. In place when the
// leaf has room for them, else through the cuts, which may grow the tree.
// Frees the path.
int convert_range(handle_t* handle, inode* i, ext4_extent_path* path, u32 a, u32 b, bool unwritten) {
    ext4_extent_path* leaf = &path[ext_depth(i)];
    ext4_extent_hdr* eh = leaf->p_hdr;
    ext4_extent_rec* ex = leaf->p_ext;
    const u32 s = ex->ee_block;
    const unsigned len = ext4_ext_get_actual_len(ex);
    const unsigned pieces = (a > s) + (b < s + len);
    if (eh->eh_entries + pieces > eh->eh_max) {
        free_path(path);
        int err = ext4_split_extent(handle, i, s, len, a, b);
        return err ? err : set_run_state(handle, i, a, unwritten);
    }
    int err = ext4_ext_get_access(handle, leaf);
    if (!err) {
        {
            tree_block_change change(i, leaf);
            const ext4_extent_rec orig = *ex;
            const bool was_unwritten = ext4_ext_is_unwritten(&orig);
            const u64 p = ext4_ext_pblock(&orig);
            memmove(ex + 1 + pieces, ex + 1, 12 * static_cast<unsigned>(EXT_LAST_EXTENT(eh) - ex));
            eh->eh_entries = static_cast<u16>(eh->eh_entries + pieces);
            ext4_extent_rec* mid = ex;
            if (a > s) {
                ext4_ext_set_len(ex, a - s, was_unwritten);
                mid = ex + 1;
            }
            mid->ee_block = a;
            ext4_ext_store_pblock(mid, p + (a - s));
            ext4_ext_set_len(mid, b - a, unwritten);
            if (b < s + len) {
                mid[1].ee_block = b;
                ext4_ext_store_pblock(&mid[1], p + (b - s));
                ext4_ext_set_len(&mid[1], s + len - b, was_unwritten);
            }
            ext4_ext_merge_neighbours(i, path, mid);
        }
        err = ext4_ext_dirty(handle, i, leaf);
        if (!err) err = ext4_ext_try_to_merge_up(handle, i, path);
    }
    free_path(path);
    return err;
}

// Blocks [m, m + n) of the unwritten run at the path's leaf turn written:
// at the write (its data journalled with the change) or, with
// GET_BLOCKS_CONVERT, once the data is on the disk. Parts of the run left
// unwritten that are small (within extent_max_zeroout_kb, and inside the
// file) are zeroed on the disk and turn written with them, which keeps the
// trees of preallocated files small; the whole run is, when the tree has
// no block for the cut. Zeroing never touches [m, m + n). Returns n, or
// an error with the tree unchanged but for cuts that left it whole.
int convert_unwritten(handle_t* handle, inode* i, ext4_extent_path* path, u32 m, unsigned n) {
    ext4_extent_path* leaf = &path[ext_depth(i)];
    const ext4_extent_rec* ex = leaf->p_ext;
    const u32 s = ex->ee_block;
    const unsigned len = ext4_ext_get_actual_len(ex);
    const u64 p = ext4_ext_pblock(ex);
    int err = 0;
    if (transfer_to_neighbour(handle, i, leaf, m, n, &err)) {
        free_path(path);
        return err ? err : static_cast<int>(n);
    }
    // Zeroing beyond the end of the file would leave written blocks past
    // it that no size covers.
    const unsigned bits = i->i_blkbits;
    u64 eof = (static_cast<u64>(i_size_read(i)) + (1u << bits) - 1) >> bits;
    if (eof < static_cast<u64>(m) + n) eof = static_cast<u64>(m) + n;
    const bool may_zero = static_cast<u64>(s) + len <= eof;
    const u32 max_zero = may_zero ? EXT4_SB(i->i_sb)->s_extent_max_zeroout_kb >> (bits - 10) : 0;
    u32 a = m, b = m + n;
    const u32 after = len - (m - s);
    if (max_zero && len <= max_zero) {
        a = s;
        b = s + len;
    } else if (max_zero && after > n) {
        if (after <= max_zero) b = s + len;
        else if ((m - s) + n < max_zero) a = s;
    }
    if (a != m || b != m + n) {
        err = zero_idle_parts(i, s, p, a, m, m + n, b);
        if (err < 0) {
            free_path(path);
            return err;
        }
        if (err) {
            a = m;
            b = m + n;
        }
    }
    err = convert_range(handle, i, path, a, b, false);
    if (err == -ENOSPC && may_zero) {
        // No block for the tree: the run the cuts left around m turns
        // written whole, the parts beside the data zeroed.
        path = find_run(i, m, __func__);
        if (IS_ERR(path)) return static_cast<int>(PTR_ERR(path));
        ex = path[ext_depth(i)].p_ext;
        a = ex->ee_block;
        b = a + ext4_ext_get_actual_len(ex);
        const bool unwritten = ext4_ext_is_unwritten(ex);
        free_path(path);
        int zerr = unwritten ? zero_idle_parts(i, s, p, a, m, m + n, b) : 1;
        if (zerr < 0) return zerr;
        if (!zerr) err = set_run_state(handle, i, a, false);
    }
    if (err) return err;
    // The zeroed parts read as written from the cache too.
    if (a < m) ignore_result(ext4_es_insert_extent(i, a, m - a, p + (a - s), EXTENT_STATUS_WRITTEN));
    if (m + n < b) ignore_result(ext4_es_insert_extent(i, m + n, b - (m + n), p + (m + n - s), EXTENT_STATUS_WRITTEN));
    return static_cast<int>(n);
}

// Blocks [m, m + n) of the written run at the path's leaf turn unwritten
// (zeroing a range: the blocks stay and read as zeroes).
int convert_initialized(handle_t* handle, inode* i, ext4_extent_path* path, u32 m, unsigned n) {
    int err = convert_range(handle, i, path, m, m + n, true);
    return err ? err : static_cast<int>(n);
}

// Blocks past the end of the file stay allocated (fallocate with its size
// kept) until a write reaches the end of the file's last run: then none
// lie past it that the size does not cover, and the mark goes.
int check_eofblocks_fl(handle_t* handle, inode* i, u32 block, unsigned count) {
    if (!ext4_test_inode_flag(i, IFL_EOFBLOCKS)) return 0;
    ext4_extent_path* path = ext4_find_extent(i, EXT_MAX_BLOCKS - 1, nullptr, 0);
    if (IS_ERR(path)) return static_cast<int>(PTR_ERR(path));
    const ext4_extent_rec* last = path[ext_depth(i)].p_ext;
    const bool reached = !last || static_cast<u64>(block) + count >= static_cast<u64>(last->ee_block) + ext4_ext_get_actual_len(last);
    free_path(path);
    if (!reached) return 0;
    ext4_clear_inode_flag(i, IFL_EOFBLOCKS);
    return ext4_mark_inode_dirty(handle, i);
}

}  // namespace

// Maps the run starting at map->m_lblk: the mapped length (> 0), or 0
// for a hole with m_len cut to the hole's extent. With GET_BLOCKS_CREATE
// a hole (or an unwritten run) gets written blocks.
namespace {

// Caches a hole of the map unless delayed data lies in it: from its start,
// nothing is cached; further on, the hole stops short of it.
void ext4_ext_put_gap_in_cache(inode* i, u32 start, u32 len) {
    if (!len) return;
    ext4_extent_status es;
    ext4_es_find_delayed_extent_range(i, start, start + (len - 1), &es);
    if (es.es_len) {
        if (es.es_lblk <= start) return;
        len = es.es_lblk - start;
    }
    ext4_es_cache_extent(i, start, len, ~0ULL, EXTENT_STATUS_HOLE);
}

}  // namespace

int ext4_ext_map_blocks(handle_t* handle, inode* i, struct ext4_map_blocks* map, int flags) {
    ext4_extent_path* path = ext4_find_extent(i, map->m_lblk, nullptr, flags & EX_READ_NOCACHE);
    if (IS_ERR(path)) return static_cast<int>(PTR_ERR(path));
    int depth = ext_depth(i);
    int ret = 0;
    ext4_extent_rec* ex = path[depth].p_ext;
    u32 hole_end;
    if (!ex && depth) {
        EXT4_ERROR_INODE(i, "bad extent address lblock: %lu, depth: %d pblock %lld",
                         static_cast<unsigned long>(map->m_lblk), depth,
                         static_cast<long long>(path[depth].p_nbh ? path[depth].p_nbh->b_blocknr : 0));
        ret = -EIO;
        goto out;
    }
    if (ex) {
        u32 ee_block = ex->ee_block;
        unsigned ee_len = ext4_ext_get_actual_len(ex);
        u64 ee_start = ext4_ext_pblock(ex);
        if (map->m_lblk >= ee_block && map->m_lblk - ee_block < ee_len) {
            if (u64 own = run_holds_tree_block(path, depth, ee_start, ee_len)) {
                EXT4_ERROR_INODE_BLOCK(i, own, "extent maps the tree block %llu", static_cast<unsigned long long>(own));
                ret = -EFSCORRUPTED;
                goto out;
            }
            unsigned left = ee_len - (map->m_lblk - ee_block);
            if (map->m_len > left) map->m_len = left;
            map->m_pblk = ee_start + (map->m_lblk - ee_block);
            if (!ext4_ext_is_unwritten(ex) && (flags & GET_BLOCKS_CONVERT_UNWRITTEN) && (flags & GET_BLOCKS_CREATE)) {
                // Zeroing a range: its blocks stay, and read as zeroes. A
                // long range goes in pieces of half an unwritten run.
                if (map->m_len >= EXT_INIT_MAX_LEN) map->m_len = EXT_INIT_MAX_LEN / 2 - 1;
                ret = convert_initialized(handle, i, path, map->m_lblk, map->m_len);
                if (ret > 0) map->m_flags |= EXT4_MAP_UNWRITTEN;
                return ret;
            }
            if (!ext4_ext_is_unwritten(ex)) {
                map->m_flags |= EXT4_MAP_MAPPED;
                ret = static_cast<int>(map->m_len);
                goto out;
            }
            // An unwritten run reads as zeroes, like a hole.
            if (!(flags & GET_BLOCKS_CREATE)) {
                map->m_flags |= EXT4_MAP_UNWRITTEN;
                goto out;
            }
            // Data on its way to the run's blocks: the run stays unwritten
            // until the I/O is done, then the conversion below makes it
            // written (a failed or torn write leaves it reading as zeroes).
            if (flags & GET_BLOCKS_PRE_IO) {
                map->m_flags |= EXT4_MAP_UNWRITTEN | EXT4_MAP_MAPPED;
                ret = static_cast<int>(map->m_len);
                goto out;
            }
            // Preallocating over it: the run is already what was asked for.
            if ((flags & GET_BLOCKS_UNWRIT_EXT) && !(flags & GET_BLOCKS_CONVERT)) {
                map->m_flags |= EXT4_MAP_UNWRITTEN;
                ret = static_cast<int>(map->m_len);
                goto out;
            }
            // Writing into it, or its data reached the disk: that range
            // becomes written over the same blocks.
            const u32 lblk = map->m_lblk;
            ret = convert_unwritten(handle, i, path, lblk, map->m_len);
            // After I/O the blocks hold the data already: nothing new.
            if (ret > 0) {
                map->m_flags |= EXT4_MAP_MAPPED | (flags & GET_BLOCKS_CONVERT ? 0 : EXT4_MAP_NEW);
                if (!(flags & GET_BLOCKS_KEEP_SIZE))
                    if (int err = check_eofblocks_fl(handle, i, lblk, static_cast<unsigned>(ret))) return err;
            }
            return ret;
        }
    }
    hole_end = ext4_ext_next_allocated_block(path);
    if (ex && ex->ee_block > map->m_lblk) hole_end = ex->ee_block;
    if (hole_end > map->m_lblk && hole_end - map->m_lblk < map->m_len) map->m_len = hole_end - map->m_lblk;
    if (!(flags & GET_BLOCKS_CREATE)) {
        // The whole hole goes into the status cache, from the run before
        // (or the start of the file) to the next run.
        u32 hole_start = !ex || ex->ee_block > map->m_lblk ? (ex ? map->m_lblk : 0)
                                                           : ex->ee_block + ext4_ext_get_actual_len(ex);
        ext4_ext_put_gap_in_cache(i, hole_start, hole_end - hole_start);
        goto out;
    }
    // A conversion after I/O never allocates: a hole there was punched
    // since, and its blocks are gone with it.
    if ((flags & GET_BLOCKS_CREATE) && !(flags & GET_BLOCKS_CONVERT)) {
        ext4_alloc_request ar = {};
        int err = hole_neighbours(i, path, map->m_lblk, &ar);
        if (!err) err = allocate_hole(handle, i, path, map, flags, hole_end, &ar);
        free_path(path);
        if (err > 0 && !(flags & GET_BLOCKS_KEEP_SIZE))
            if (int eerr = check_eofblocks_fl(handle, i, map->m_lblk, static_cast<unsigned>(err))) return eerr;
        return err;
    }
out:
    free_path(path);
    return ret;
}

int ext4_find_delalloc_range(inode* i, u32 first, u32 last) {
    ext4_extent_status es;
    ext4_es_find_delayed_extent_range(i, first, last, &es);
    return es.es_len && es.es_lblk <= last && es.es_lblk + es.es_len - 1 >= first;
}

int ext4_find_delalloc_cluster(inode* i, u32 lblk) {
    const u32 mask = EXT4_SB(i->i_sb)->s_cluster_ratio - 1;
    return ext4_find_delalloc_range(i, lblk & ~mask, lblk | mask);
}

int ext4_clu_mapped(inode* i, u32 lblk) {
    const u32 mask = EXT4_SB(i->i_sb)->s_cluster_ratio - 1;
    return range_mapped(i, lblk & ~mask, lblk | mask);
}

int ext4_ext_truncate(handle_t*, inode* i) {
    u32 last = static_cast<u32>((i->i_size + i->i_sb->s_blocksize - 1) >> i->i_blkbits);
    if (static_cast<u64>(i->i_size + i->i_sb->s_blocksize - 1) >> i->i_blkbits > EXT_MAX_BLOCKS - 1) return 0;
    int err = ext4_ext_remove_space(i, last, EXT_MAX_BLOCKS - 1);
    if (err) __ext4_std_error(i->i_sb, "ext4_ext_truncate", __LINE__, err);
    return err;
}

namespace {
// One step of a conversion: the extent-tree path and the inode.
constexpr int CONVERT_CREDITS = 8;
}  // namespace

int ext4_convert_unwritten_extents(handle_t* handle, inode* i, loff_t offset, ssize_t len) {
    if (len <= 0) return 0;
    const unsigned bits = i->i_blkbits;
    const u32 first = static_cast<u32>(offset >> bits);
    const u32 count = static_cast<u32>(((offset + len - 1) >> bits) - (offset >> bits) + 1);
    // A caller's reserved handle covers the whole range; without one each
    // step runs in a handle of its own.
    if (handle) {
        int err = ext4_journal_start_reserved(handle, EXT4_HT_EXT_CONVERT);
        if (err) return err;
    }
    int ret = 0, stop_err = 0;
    u32 done = 0;
    while (done < count) {
        handle_t* h = handle;
        if (!h) {
            h = ext4_journal_start(i, EXT4_HT_MAP_BLOCKS, CONVERT_CREDITS);
            if (IS_ERR(h)) {
                ret = static_cast<int>(PTR_ERR(h));
                break;
            }
        }
        struct ext4_map_blocks map;
        map.m_lblk = first + done;
        map.m_len = count - done;
        ret = ext4_map_blocks(h, i, &map, GET_BLOCKS_CREATE_UNWRIT_EXT | GET_BLOCKS_CONVERT);
        if (ret < 0)
            ext4_warning(i->i_sb, "inode #%lu: block %u: len %u: ext4_ext_map_blocks returned %d", i->i_ino,
                         map.m_lblk, map.m_len, ret);
        // A hole (punched while the data was on its way) has nothing to
        // convert: step over it.
        else if (ret == 0)
            ret = static_cast<int>(map.m_len);
        int merr = ext4_mark_inode_dirty(h, i);
        if (!handle) stop_err = ext4_journal_stop(h);
        if (ret > 0 && merr) ret = merr;
        if (ret <= 0 || stop_err) break;
        done += static_cast<u32>(ret);
    }
    if (handle) stop_err = ext4_journal_stop(handle);
    if (ret < 0) return ret;
    return stop_err;
}

// The runs of an extent-mapped file in blocks [block, end): each run of
// the tree whole (from its own start), and the ranges waiting for delayed
// allocation (no physical block yet); holes are left out. The last report
// is marked when nothing is mapped or delayed after it. Each piece is read
// under i_data_sem; the tree may change between pieces.
int ext4_fill_fiemap_extents(inode* i, fiemap_info* info, u32 block, u64 end) {
    const unsigned bits = i->i_blkbits;
    ext4_extent_path* path = nullptr;
    int err = 0;
    while (block < end && block != EXT_MAX_BLOCKS) {
        down_read(&EXT4_I(i)->i_data_sem);
        ext4_extent_path* found = ext4_find_extent(i, block, &path, 0);
        if (IS_ERR(found)) {
            up_read(&EXT4_I(i)->i_data_sem);
            err = static_cast<int>(PTR_ERR(found));
            path = nullptr;
            break;
        }
        path = found;
        const int depth = ext_depth(i);
        if (!path[depth].p_hdr) {
            up_read(&EXT4_I(i)->i_data_sem);
            EXT4_ERROR_INODE(i, "path[%d].p_hdr == NULL", depth);
            err = -EIO;
            break;
        }
        const ext4_extent_rec* ex = path[depth].p_ext;
        const u32 next = ext4_ext_next_allocated_block(path);
        u32 start = block;
        u64 len;
        u64 pblk = 0;
        u32 flags = 0;
        bool exists = false;
        if (!ex) {
            len = end - block;
        } else if (ex->ee_block > block) {
            len = min<u64>(ex->ee_block, end) - block;
        } else if (block >= static_cast<u64>(ex->ee_block) + ext4_ext_get_actual_len(ex)) {
            len = min<u64>(end, next) - block;
        } else {
            start = ex->ee_block;
            len = ext4_ext_get_actual_len(ex);
            pblk = ext4_ext_pblock(ex);
            if (ext4_ext_is_unwritten(ex)) flags = FIEMAP_EXTENT_UNWRITTEN;
            exists = true;
        }
        // Delayed data in a gap of the tree is reported as such; the next
        // delayed range after the piece decides whether it is the last.
        u32 delayed_next = EXT_MAX_BLOCKS;
        bool hole = false;
        if (!exists) {
            ext4_extent_status es;
            ext4_es_find_delayed_extent_range(i, start, static_cast<u32>(start + len - 1), &es);
            if (!es.es_len) {
                hole = true;
            } else if (es.es_lblk > start) {
                len = es.es_lblk - start;
                hole = true;
            } else {
                len = static_cast<u64>(es.es_lblk) + es.es_len - start;
            }
        }
        if (!hole) {
            ext4_extent_status es;
            if (start + len < EXT_MAX_BLOCKS)
                ext4_es_find_delayed_extent_range(i, static_cast<u32>(start + len), EXT_MAX_BLOCKS, &es);
            else
                es.es_len = 0;
            if (es.es_len) delayed_next = es.es_lblk;
            if (!exists) {
                flags = FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN;
                exists = true;
            }
        }
        up_read(&EXT4_I(i)->i_data_sem);
        if (!len) {
            EXT4_ERROR_INODE(i, "es.es_len == 0");
            err = -EIO;
            break;
        }
        if (exists && next == EXT_LBLK_NONE && delayed_next == EXT_MAX_BLOCKS) flags |= FIEMAP_EXTENT_LAST;
        if (exists) {
            err = fiemap_fill_next_extent(info, static_cast<u64>(start) << bits, pblk << bits, len << bits, flags);
            if (err) {
                if (err == 1) err = 0;
                break;
            }
        }
        if (static_cast<u64>(start) + len >= EXT_MAX_BLOCKS) break;
        block = static_cast<u32>(start + len);
    }
    ext4_ext_drop_refs(path);
    kfree(path);
    return err;
}

namespace {

// Cuts the run holding block `split` there, when it starts before it.
int split_if_inside(handle_t* handle, inode* i, u32 split) {
    ext4_extent_path* path = ext4_find_extent(i, split, nullptr, EX_READ_NOCACHE);
    if (IS_ERR(path)) return static_cast<int>(PTR_ERR(path));
    const ext4_extent_rec* ex = path[ext_depth(i)].p_ext;
    const bool inside = ex && ex->ee_block < split && split - ex->ee_block < ext4_ext_get_actual_len(ex);
    free_path(path);
    return inside ? ext4_split_extent_at(handle, i, split, EX_READ_NOCACHE) : 0;
}

}  // namespace

int ext4_ext_swap_runs(handle_t* handle, inode* i1, inode* i2, u32 b1, u32 b2, u32 len, bool mark_unwritten) {
    // Each range becomes a run of its own first (a cut the tree cannot take
    // gives its run back whole); the exchange itself then allocates nothing
    // and cannot leave a block in neither file.
    int err = split_if_inside(handle, i1, b1);
    if (!err) err = split_if_inside(handle, i1, b1 + len);
    if (!err) err = split_if_inside(handle, i2, b2);
    if (!err) err = split_if_inside(handle, i2, b2 + len);
    if (err) return err;
    ext4_extent_path* p1 = find_run(i1, b1, "ext4_swap_extents", EX_READ_NOCACHE);
    if (IS_ERR(p1)) return static_cast<int>(PTR_ERR(p1));
    ext4_extent_path* p2 = find_run(i2, b2, "ext4_swap_extents", EX_READ_NOCACHE);
    if (IS_ERR(p2)) {
        free_path(p1);
        return static_cast<int>(PTR_ERR(p2));
    }
    ext4_extent_path* l1 = &p1[ext_depth(i1)];
    ext4_extent_path* l2 = &p2[ext_depth(i2)];
    ext4_extent_rec* x1 = l1->p_ext;
    ext4_extent_rec* x2 = l2->p_ext;
    if (x1->ee_block != b1 || x2->ee_block != b2 || ext4_ext_get_actual_len(x1) != len ||
        ext4_ext_get_actual_len(x2) != len) {
        EXT4_ERROR_INODE(i1, "extent exchange with inode %lu at %u failed: %d", i2->i_ino, b1, -EIO);
        err = -EIO;
    }
    if (!err) err = ext4_ext_get_access(handle, l1);
    if (!err) err = ext4_ext_get_access(handle, l2);
    if (!err) {
        // Both sides change even when the first write-back fails: a block
        // must never end up in both files.
        const u64 pb1 = ext4_ext_pblock(x1), pb2 = ext4_ext_pblock(x2);
        const bool unwritten1 = ext4_ext_is_unwritten(x1);
        {
            tree_block_change change(i2, l2);
            ext4_ext_store_pblock(x2, pb1);
            ext4_ext_set_len(x2, len, mark_unwritten);
        }
        err = ext4_ext_try_to_merge(handle, i2, p2, x2);
        {
            tree_block_change change(i1, l1);
            ext4_ext_store_pblock(x1, pb2);
            ext4_ext_set_len(x1, len, unwritten1);
        }
        int err1 = ext4_ext_try_to_merge(handle, i1, p1, x1);
        if (!err) err = err1;
    }
    free_path(p1);
    free_path(p2);
    return err;
}
