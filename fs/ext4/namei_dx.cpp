// The hashed directory index: the walk from the root to the leaf of a
// hash, stepping to the next leaf, lookup through the index and the
// filling of the hash-ordered reading tree.
#include <ulvek/errno.h>
#include <ulvek/string.h>

#include "namei_dx.h"

namespace {

constexpr int EXT4_HTREE_LEVEL = 2;  // the root and at most one level of nodes

unsigned dx_get_block(const dx_entry* e) { return e->block & 0x00FFFFFF; }
unsigned dx_get_count(dx_entry* entries) { return reinterpret_cast<dx_countlimit*>(entries)->count; }
unsigned dx_get_limit(dx_entry* entries) { return reinterpret_cast<dx_countlimit*>(entries)->limit; }

unsigned dx_root_limit(inode* dir, unsigned infosize) {
    unsigned entry_space = static_cast<unsigned>(dir->i_sb->s_blocksize) - 24 - infosize;
    if (ext4_has_metadata_csum(dir->i_sb)) entry_space -= sizeof(dx_tail);
    return entry_space / sizeof(dx_entry);
}

unsigned dx_node_limit(inode* dir) {
    unsigned entry_space = static_cast<unsigned>(dir->i_sb->s_blocksize) - 8;
    if (ext4_has_metadata_csum(dir->i_sb)) entry_space -= sizeof(dx_tail);
    return entry_space / sizeof(dx_entry);
}

void dx_release(dx_frame* frames) {
    if (!frames[0].bh) return;
    auto* info = reinterpret_cast<dx_root_info*>(frames[0].bh->b_addr + 24);
    for (unsigned i = 0; i <= info->indirect_levels && i < EXT4_HTREE_LEVEL; i++) {
        brelse(frames[i].bh);
        frames[i].bh = nullptr;
    }
}

#define dx_probe_warn(dir, fmt, ...) __ext4_warning((dir)->i_sb, "dx_probe", __LINE__, fmt, ##__VA_ARGS__)

// The deepest frame chosen for the hash, or an error pointer.
dx_frame* dx_probe(const qstr* d_name, inode* dir, ext4_hash_request* hinfo, dx_frame* frame_in) {
    dx_frame* frame = frame_in;
    dx_frame* ret_err = ERR_PTR<dx_frame>(BAD_INDEX_ERR);
    frame->bh = ext4_read_dirblock(dir, 0, DIRBLOCK_INDEX);
    if (IS_ERR(frame->bh)) {
        auto* e = ERR_PTR<dx_frame>(PTR_ERR(frame->bh));
        frame->bh = nullptr;
        return e;
    }
    auto* info = reinterpret_cast<dx_root_info*>(frame->bh->b_addr + 24);
    ext4_volume_info* sbi = EXT4_SB(dir->i_sb);
    unsigned indirect, count;
    dx_entry *entries, *p, *q, *m, *at;
    u32 hash;
    if (info->hash_version > HASH_TEA) {
        dx_probe_warn(dir, "Unrecognised inode hash code %u", info->hash_version);
        goto fail;
    }
    hinfo->hash_version = info->hash_version;
    if (hinfo->hash_version <= HASH_TEA) hinfo->hash_version += sbi->s_hash_unsigned;
    hinfo->seed = sbi->s_hash_seed;
    if (d_name) ext4fs_dirhash(reinterpret_cast<const char*>(d_name->name), static_cast<int>(d_name->len), hinfo);
    hash = hinfo->hash;
    if (info->unused_flags & 1) {
        dx_probe_warn(dir, "Unimplemented inode hash flags: %#06x", info->unused_flags);
        goto fail;
    }
    indirect = info->indirect_levels;
    if (indirect >= EXT4_HTREE_LEVEL) {
        dx_probe_warn(dir, "Unimplemented inode hash depth: %#06x", info->indirect_levels);
        goto fail;
    }
    if (info->info_length < sizeof(dx_root_info) || 24u + info->info_length + 8 > dir->i_sb->s_blocksize) {
        dx_probe_warn(dir, "dx entry: limit != root limit");
        goto fail;
    }
    entries = reinterpret_cast<dx_entry*>(reinterpret_cast<char*>(info) + info->info_length);
    if (dx_get_limit(entries) != dx_root_limit(dir, info->info_length)) {
        dx_probe_warn(dir, "dx entry: limit != root limit");
        goto fail;
    }
    for (;;) {
        count = dx_get_count(entries);
        if (!count || count > dx_get_limit(entries)) {
            dx_probe_warn(dir, "dx entry: no count or count > limit");
            goto fail;
        }
        p = entries + 1;
        q = entries + count - 1;
        while (p <= q) {
            m = p + (q - p) / 2;
            if (m->hash > hash) q = m - 1;
            else p = m + 1;
        }
        at = p - 1;
        frame->entries = entries;
        frame->at = at;
        if (!indirect--) return frame;
        frame++;
        frame->bh = ext4_read_dirblock(dir, dx_get_block(at), DIRBLOCK_INDEX);
        if (IS_ERR(frame->bh)) {
            ret_err = ERR_PTR<dx_frame>(PTR_ERR(frame->bh));
            frame->bh = nullptr;
            goto fail;
        }
        entries = reinterpret_cast<dx_entry*>(frame->bh->b_addr + 8);
        if (dx_get_limit(entries) != dx_node_limit(dir)) {
            dx_probe_warn(dir, "dx entry: limit != node limit");
            goto fail;
        }
    }
fail:
    while (frame >= frame_in) {
        brelse(frame->bh);
        frame->bh = nullptr;
        frame--;
    }
    if (ret_err == ERR_PTR<dx_frame>(BAD_INDEX_ERR))
        dx_probe_warn(dir, "Corrupt dir inode %lu, running e2fsck is recommended.", dir->i_ino);
    return ret_err;
}

}  // namespace

// Moves the walk to the next leaf: 1 when that leaf is worth reading, 0
// when not, or an error.
int ext4_htree_next_block(inode* dir, u32 hash, dx_frame* frame, dx_frame* frames, u32* start_hash) {
    dx_frame* p = frame;
    int num_frames = 0;
    for (;;) {
        if (++(p->at) < p->entries + dx_get_count(p->entries)) break;
        if (p == frames) return 0;
        num_frames++;
        p--;
    }
    u32 bhash = p->at->hash;
    if (start_hash) *start_hash = bhash;
    if ((hash & 1) == 0 && (bhash & ~1u) != hash) return 0;
    while (num_frames--) {
        buffer_head* bh = ext4_read_dirblock(dir, dx_get_block(p->at), DIRBLOCK_INDEX);
        if (IS_ERR(bh)) return static_cast<int>(PTR_ERR(bh));
        p++;
        brelse(p->bh);
        p->bh = bh;
        p->at = p->entries = reinterpret_cast<dx_entry*>(bh->b_addr + 8);
        if (dx_get_limit(p->entries) != dx_node_limit(dir) || !dx_get_count(p->entries)) {
            __ext4_warning(dir->i_sb, "ext4_htree_next_block", __LINE__, "dx entry: bad node in directory #%lu",
                           dir->i_ino);
            return BAD_INDEX_ERR;
        }
    }
    return 1;
}

buffer_head* ext4_dx_find_entry(inode* dir, const qstr* d_name, ext4_dirent** res_dir) {
    super_block* sb = dir->i_sb;
    dx_frame frames[EXT4_HTREE_LEVEL] = {};
    ext4_hash_request hinfo = {};
    dx_frame* frame = dx_probe(d_name, dir, &hinfo, frames);
    if (IS_ERR(frame)) return ERR_PTR<buffer_head>(PTR_ERR(frame));
    buffer_head* bh;
    int retval;
    do {
        u32 block = dx_get_block(frame->at);
        bh = ext4_read_dirblock(dir, block, DIRBLOCK_LEAF);
        if (IS_ERR(bh)) goto errout;
        retval = search_dir(bh, bh->b_addr, static_cast<int>(sb->s_blocksize), dir, d_name,
                            block << sb->s_blocksize_bits, res_dir);
        if (retval == 1) goto success;
        brelse(bh);
        if (retval == -1) {
            bh = ERR_PTR<buffer_head>(BAD_INDEX_ERR);
            goto errout;
        }
        retval = ext4_htree_next_block(dir, hinfo.hash, frame, frames, nullptr);
        if (retval < 0) {
            __ext4_warning(sb, "ext4_dx_find_entry", __LINE__, "error %d reading index page in directory #%lu",
                           retval, dir->i_ino);
            bh = ERR_PTR<buffer_head>(retval);
            goto errout;
        }
    } while (retval == 1);
    bh = nullptr;
errout:
success:
    dx_release(frames);
    return bh;
}

namespace {

int htree_dirblock_to_tree(file* dir_file, inode* dir, u32 block, ext4_hash_request* hinfo, u32 start_hash,
                           u32 start_minor_hash) {
    buffer_head* bh = ext4_read_dirblock(dir, block, DIRBLOCK_LEAF);
    if (IS_ERR(bh)) return static_cast<int>(PTR_ERR(bh));
    unsigned bs = static_cast<unsigned>(dir->i_sb->s_blocksize);
    auto* de = reinterpret_cast<ext4_dirent*>(bh->b_addr);
    char* top = bh->b_addr + bs - ext4_dir_rec_len(0);
    int count = 0;
    for (; reinterpret_cast<char*>(de) < top; de = ext4_next_entry(de, bs)) {
        if (__ext4_check_dir_entry("htree_dirblock_to_tree", __LINE__, dir, nullptr, de, bh, bh->b_addr,
                                   static_cast<int>(bs),
                                   (block << dir->i_sb->s_blocksize_bits) +
                                       static_cast<unsigned>(reinterpret_cast<char*>(de) - bh->b_addr)))
            break;  // the rest of a damaged block is not trusted
        ext4fs_dirhash(de->name, de->name_len, hinfo);
        if (hinfo->hash < start_hash || (hinfo->hash == start_hash && hinfo->minor_hash < start_minor_hash)) continue;
        if (de->inode == 0) continue;
        int err = ext4_htree_store_dirent(dir_file, hinfo->hash, hinfo->minor_hash, de);
        if (err) {
            brelse(bh);
            return err;
        }
        count++;
    }
    brelse(bh);
    return count;
}

}  // namespace

int ext4_htree_fill_tree(file* dir_file, u32 start_hash, u32 start_minor_hash, u32* next_hash) {
    inode* dir = file_inode(dir_file);
    ext4_volume_info* sbi = EXT4_SB(dir->i_sb);
    ext4_hash_request hinfo = {};
    hinfo.hash = start_hash;
    if (!ext4_test_inode_flag(dir, IFL_HASH_INDEXED)) {
        hinfo.hash_version = sbi->s_def_hash_version;
        if (hinfo.hash_version <= HASH_TEA) hinfo.hash_version += sbi->s_hash_unsigned;
        hinfo.seed = sbi->s_hash_seed;
        int count = htree_dirblock_to_tree(dir_file, dir, 0, &hinfo, start_hash, start_minor_hash);
        *next_hash = ~0u;
        return count;
    }
    dx_frame frames[EXT4_HTREE_LEVEL] = {};
    dx_frame* frame = dx_probe(nullptr, dir, &hinfo, frames);
    if (IS_ERR(frame)) return static_cast<int>(PTR_ERR(frame));
    int count = 0, ret;
    // "." and ".." of the root block are not in any leaf.
    if (!start_hash && !start_minor_hash) {
        auto* de = reinterpret_cast<ext4_dirent*>(frames[0].bh->b_addr);
        ret = ext4_htree_store_dirent(dir_file, 0, 0, de);
        if (ret) goto errout;
        count++;
    }
    if (start_hash < 2 || (start_hash == 2 && start_minor_hash == 0)) {
        auto* de = reinterpret_cast<ext4_dirent*>(frames[0].bh->b_addr);
        de = ext4_next_entry(de, static_cast<unsigned>(dir->i_sb->s_blocksize));
        ret = ext4_htree_store_dirent(dir_file, 2, 0, de);
        if (ret) goto errout;
        count++;
    }
    for (;;) {
        u32 block = dx_get_block(frame->at);
        ret = htree_dirblock_to_tree(dir_file, dir, block, &hinfo, start_hash, start_minor_hash);
        if (ret < 0) goto errout;
        count += ret;
        u32 hashval = ~0u;
        ret = ext4_htree_next_block(dir, 1, frame, frames, &hashval);
        *next_hash = hashval;
        if (ret < 0) goto errout;
        if (ret == 0 || (count && (hashval & 1) == 0)) break;
    }
    dx_release(frames);
    return count;
errout:
    dx_release(frames);
    return ret;
}
