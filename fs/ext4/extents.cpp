// Extent trees: the node format, the checks every node passes before it is
// trusted, the lookup path from the root in the inode to a leaf, and the
// mapping of logical blocks through it.
#include <ulvek/errno.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "ext4.h"

namespace {

struct ext4_extent_hdr {
    u16 eh_signature;
    u16 eh_entries;
    u16 eh_max;
    u16 eh_depth;
    u32 eh_gen;
};
struct ext4_extent_rec {
    u32 ee_block;
    u16 ee_len;
    u16 ee_pblk_hi;
    u32 ee_pblk_lo;
};
struct ext4_extent_index_rec {
    u32 ei_block;
    u32 ei_child_lo;
    u16 ei_child_hi;
    u16 ei_pad;
};
struct ext4_extent_csum_tail {
    u32 et_sum;
};
static_assert(sizeof(ext4_extent_hdr) == 12 && sizeof(ext4_extent_rec) == 12 && sizeof(ext4_extent_index_rec) == 12);

constexpr u16 EXT4_EXT_MAGIC = 0xF30A;
constexpr u16 EXT_INIT_MAX_LEN = 1u << 15;
constexpr u32 EX_READ_FORCE_CACHE = 0x20000000;

struct ext4_extent_path {
    u64 p_pblk;
    u16 p_lvl;
    u16 p_slots;
    ext4_extent_rec* p_ext;
    ext4_extent_index_rec* p_ix;
    ext4_extent_hdr* p_hdr;
    buffer_head* p_nbh;
};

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

buffer_head* __read_extent_tree_block(const char* function, unsigned line, inode* i, u64 pblk, int depth,
                                      unsigned flags) {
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
    return bh;
}

void ext4_ext_drop_refs(ext4_extent_path* path) {
    if (!path) return;
    int depth = path->p_lvl;
    for (int k = 0; k <= depth; k++) {
        brelse(path[k].p_nbh);
        path[k].p_nbh = nullptr;
    }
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
    while (level) {
        ext4_extent_index_rec* ix = binsearch(EXT_FIRST_INDEX(eh), eh->eh_entries, block,
                                              [](ext4_extent_index_rec* x) { return x->ei_block; });
        path[ppos].p_ix = ix;
        path[ppos].p_pblk = ext4_idx_pblock(ix);
        path[ppos].p_lvl = static_cast<u16>(level);
        path[ppos].p_ext = nullptr;
        buffer_head* bh = __read_extent_tree_block("ext4_find_extent", __LINE__, i, path[ppos].p_pblk, --level, flags);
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
    return path;
}

// The first logical block mapped after the path's position, or
// EXT_LBLK_NONE.
u32 ext4_ext_next_allocated_block(ext4_extent_path* path) {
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

int ext4_ext_check_inode(inode* i) {
    return __ext4_ext_check("ext4_ext_check_inode", __LINE__, i, ext_inode_hdr(i), ext_depth(i), 0);
}

// Maps the run starting at map->m_lblk: the mapped length (> 0), or 0
// for a hole with m_len cut to the hole's extent.
int ext4_ext_map_blocks(void*, inode* i, struct ext4_map_blocks* map, int flags) {
    if (flags) return -EROFS;
    ext4_extent_path* path = ext4_find_extent(i, map->m_lblk, nullptr, 0);
    if (IS_ERR(path)) return static_cast<int>(PTR_ERR(path));
    int depth = ext_depth(i);
    int ret = 0;
    ext4_extent_rec* ex = path[depth].p_ext;
    if (ex) {
        u32 ee_block = ex->ee_block;
        unsigned ee_len = ext4_ext_get_actual_len(ex);
        u64 ee_start = ext4_ext_pblock(ex);
        if (map->m_lblk >= ee_block && map->m_lblk - ee_block < ee_len) {
            unsigned left = ee_len - (map->m_lblk - ee_block);
            if (map->m_len > left) map->m_len = left;
            map->m_pblk = ee_start + (map->m_lblk - ee_block);
            // An unwritten run reads as zeroes, like a hole.
            if (ext4_ext_is_unwritten(ex)) {
                map->m_flags |= EXT4_MAP_UNWRITTEN;
                ret = 0;
            } else {
                map->m_flags |= EXT4_MAP_MAPPED;
                ret = static_cast<int>(map->m_len);
            }
            goto out;
        }
    }
    {
        // A hole up to the next mapped block.
        u32 next = ext4_ext_next_allocated_block(path);
        if (ex && ex->ee_block > map->m_lblk) next = ex->ee_block;
        if (next > map->m_lblk && next - map->m_lblk < map->m_len) map->m_len = next - map->m_lblk;
    }
out:
    ext4_ext_drop_refs(path);
    kfree(path);
    return ret;
}
