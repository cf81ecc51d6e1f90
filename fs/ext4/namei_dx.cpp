// The hashed directory index: the walk from the root to the leaf of a
// hash, stepping to the next leaf, lookup through the index and the
// filling of the hash-ordered reading tree.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/string.h>

#include "inline.h"
#include "namei_dx.h"

namespace {

// Also the length of the callers' frame arrays. dx_probe refuses an indirect_levels of 2 or more,
// which keeps its frame++ inside them.
constexpr int EXT4_HTREE_LEVEL = 2;  // the root and at most one level of nodes

// The low 24 bits carry the block number and the top byte is dropped: 0x01000005 gives block 5.
unsigned dx_get_block(const dx_entry* e) { return e->block & 0x00FFFFFF; }
// The count and limit are stored over the first entry, in the place of its hash. Entry 0 therefore
// has no hash to compare and stands for everything below entry 1's hash. The count includes entry
// 0.
unsigned dx_get_count(dx_entry* entries) { return reinterpret_cast<dx_countlimit*>(entries)->count; }
unsigned dx_get_limit(dx_entry* entries) { return reinterpret_cast<dx_countlimit*>(entries)->limit; }

// How many entries fit in block 0 after the 24 bytes of "." and "..", the info header and, with
// metadata checksums, the tail. With a 4096-byte block, infosize 8, 8-byte entries and no tail:
// (4096 - 24 - 8) / 8 = 508.
unsigned dx_root_limit(inode* dir, unsigned infosize) {
    unsigned entry_space = static_cast<unsigned>(dir->i_sb->s_blocksize) - 24 - infosize;
    if (ext4_has_metadata_csum(dir->i_sb)) entry_space -= sizeof(dx_tail);
    return entry_space / sizeof(dx_entry);
}

// A lower node loses just the 8-byte header of its covering empty entry, so it holds more than the
// root: 4088 / 8 = 511 for a 4096-byte block with 8-byte entries and no tail.
unsigned dx_node_limit(inode* dir) {
    unsigned entry_space = static_cast<unsigned>(dir->i_sb->s_blocksize) - 8;
    if (ext4_has_metadata_csum(dir->i_sb)) entry_space -= sizeof(dx_tail);
    return entry_space / sizeof(dx_entry);
}

void dx_release(dx_frame* frames) {
    // An empty root frame means that the walk holds no buffers.
    if (!frames[0].bh) return;
    auto* info = reinterpret_cast<dx_root_info*>(frames[0].bh->b_addr + 24);
    for (unsigned i = 0; i <= info->indirect_levels && i < EXT4_HTREE_LEVEL; i++) {
        brelse(frames[i].bh);
        // Cleared so that a repeated call finds no root buffer and returns at once.
        frames[i].bh = nullptr;
    }
}

#define dx_probe_warn(dir, fmt, ...) __ext4_warning((dir)->i_sb, "dx_probe", __LINE__, fmt, ##__VA_ARGS__)

// The deepest frame chosen for the hash, or an error pointer.
dx_frame* dx_probe(const qstr* d_name, inode* dir, ext4_hash_request* hinfo, dx_frame* frame_in) {
    // Walks one index block per level, from block 0 down, and records in each frame the buffer,
    // its entry array and the chosen entry. On success the caller owns the buffers and gives them
    // back with dx_release; on an error they have been released here and the frames used are null
    // again.
    dx_frame* frame = frame_in;
    // The default result for a malformed index. A failed read of a lower node replaces it with the
    // read's own error.
    dx_frame* ret_err = ERR_PTR<dx_frame>(BAD_INDEX_ERR);
    frame->bh = ext4_read_dirblock(dir, 0, DIRBLOCK_INDEX);
    if (IS_ERR(frame->bh)) {
        auto* e = ERR_PTR<dx_frame>(PTR_ERR(frame->bh));
        // The frame must hold a buffer or null, since dx_release would take an error pointer for a
        // buffer.
        frame->bh = nullptr;
        return e;
    }
    auto* info = reinterpret_cast<dx_root_info*>(frame->bh->b_addr + 24);
    ext4_volume_info* sbi = EXT4_SB(dir->i_sb);
    unsigned indirect, count;
    dx_entry *entries, *p, *q, *m, *at;
    u32 hash;
    // Tested on the stored value, before the adjustment for unsigned characters below can raise it
    // past HASH_TEA.
    if (info->hash_version > HASH_TEA) {
        dx_probe_warn(dir, "Unrecognised inode hash code %d", info->hash_version);
        goto fail;
    }
    hinfo->hash_version = info->hash_version;
    // The block stores the hash family; s_hash_unsigned shifts it to the variant that this volume
    // uses. Names hashed with the wrong variant would be looked for in the wrong leaf.
    if (hinfo->hash_version <= HASH_TEA) hinfo->hash_version += sbi->s_hash_unsigned;
    hinfo->seed = sbi->s_hash_seed;
    // Without a name the hash that the caller put in hinfo is kept, which is how
    // ext4_htree_fill_tree starts a walk at a given hash.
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
    // info_length comes from the block and decides where the entries begin, so it is bounded
    // before use: the 24 bytes, the header and at least 8 bytes for the first entry must fit in
    // the block.
    if (info->info_length < sizeof(dx_root_info) || 24u + info->info_length + 8 > dir->i_sb->s_blocksize) {
        dx_probe_warn(dir, "dx entry: limit != root limit");
        goto fail;
    }
    entries = reinterpret_cast<dx_entry*>(reinterpret_cast<char*>(info) + info->info_length);
    // The stored limit must equal the computed one. The later test of count against limit then
    // also keeps the entries inside the block.
    if (dx_get_limit(entries) != dx_root_limit(dir, info->info_length)) {
        dx_probe_warn(dir, "dx entry: limit != root limit");
        goto fail;
    }
    for (;;) {
        count = dx_get_count(entries);
        // A count of 0 is invalid because entry 0 is itself counted; the search below would
        // otherwise settle on an entry that does not exist.
        if (!count || count > dx_get_limit(entries)) {
            dx_probe_warn(dir, "dx entry: no count or count > limit");
            goto fail;
        }
        p = entries + 1;
        q = entries + count - 1;
        // Binary search for the first entry with a hash above the target, leaving out entry 0. The
        // entry before it covers the target. With hashes 10, 20, 30 in entries 1 to 3, target 20
        // ends with p at entry 3 and so picks entry 2; target 5 picks entry 0.
        while (p <= q) {
            m = p + (q - p) / 2;
            if (m->hash > hash) q = m - 1;
            else p = m + 1;
        }
        at = p - 1;
        frame->entries = entries;
        frame->at = at;
        // Counts the levels still below. With indirect_levels 0 the root's frame is returned; with
        // 1 the loop goes down once and returns the node's frame.
        if (!indirect--) return frame;
        frame++;
        frame->bh = ext4_read_dirblock(dir, dx_get_block(at), DIRBLOCK_INDEX);
        if (IS_ERR(frame->bh)) {
            ret_err = ERR_PTR<dx_frame>(PTR_ERR(frame->bh));
            // Nulled before the cleanup loop, which hands the bh of this frame to brelse.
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
    // Unwinds from the deepest frame reached back to the root, so a failure at either level leaves
    // no buffer held.
    while (frame >= frame_in) {
        brelse(frame->bh);
        frame->bh = nullptr;
        frame--;
    }
    // A read error keeps its own code and does not get the corruption message.
    if (ret_err == ERR_PTR<dx_frame>(BAD_INDEX_ERR))
        dx_probe_warn(dir, "Corrupt dir inode %lu, running e2fsck is recommended.", dir->i_ino);
    return ret_err;
}

}  // namespace

// Moves the walk to the next leaf: 1 when that leaf is worth reading, 0
// when not, or an error.
int ext4_htree_next_block(inode* dir, u32 hash, dx_frame* frame, dx_frame* frames, u32* start_hash) {
    // Works like an odometer: advance the lowest index block, climb to the parent when it is used
    // up, then read fresh nodes on the way back down. The entry pointers move even when the result
    // is 0, so after that frame->at must not be used to read a leaf.
    dx_frame* p = frame;
    int num_frames = 0;
    for (;;) {
        // If the node has 3 entries and at was on entry 2, it becomes 3, which is past the end, so
        // the root's entry is advanced instead and one node has to be read again.
        if (++(p->at) < p->entries + dx_get_count(p->entries)) break;
        if (p == frames) return 0;
        num_frames++;
        p--;
    }
    u32 bhash = p->at->hash;
    // Left untouched when the root itself runs out, so the caller's initial value then stands for
    // the end of the directory.
    if (start_hash) *start_hash = bhash;
    // The low bit of an index hash marks a leaf that continues the hash of the leaf before it, as
    // do_split sets it. For target 0x20, a next entry of 0x21 is worth reading and 0x30 is not. A
    // caller passing an odd hash skips this test and gets each following leaf in turn.
    if ((hash & 1) == 0 && (bhash & ~1u) != hash) return 0;
    while (num_frames--) {
        // The new node is read before the old one is released. If the read fails, the frame still
        // owns its old buffer and dx_release can drop it as usual.
        buffer_head* bh = ext4_read_dirblock(dir, dx_get_block(p->at), DIRBLOCK_INDEX);
        if (IS_ERR(bh)) return static_cast<int>(PTR_ERR(bh));
        p++;
        brelse(p->bh);
        p->bh = bh;
        // The walk enters a new node at its entry 0, the lowest hashes in it.
        p->at = p->entries = reinterpret_cast<dx_entry*>(bh->b_addr + 8);
        if (dx_get_limit(p->entries) != dx_node_limit(dir) || !dx_get_count(p->entries)) {
            __ext4_warning(dir->i_sb, "ext4_htree_next_block", __LINE__, "dx entry: bad node in directory #%lu",
                           dir->i_ino);
            return BAD_INDEX_ERR;
        }
    }
    return 1;
}

// Returns the leaf holding the name, with a reference the caller must release and *res_dir set by
// search_dir; null when the name is absent; or an error pointer. The index buffers are released on
// each path after a successful probe.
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
        // Leaves with the leaf's reference still held, because *res_dir points into that buffer.
        if (retval == 1) goto success;
        brelse(bh);
        // -1 from search_dir is reported as a bad index and not as a missing name.
        if (retval == -1) {
            bh = ERR_PTR<buffer_head>(BAD_INDEX_ERR);
            goto errout;
        }
        // Names with equal hashes may spill over into the next leaf, so a miss in one leaf is
        // final when the next one does not continue this hash.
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

// Stores the live entries of one leaf at or after the start position and returns how many, or a
// negative error. The caller must have set the hash version and seed in hinfo; its hash fields are
// overwritten for each entry.
int htree_dirblock_to_tree(file* dir_file, inode* dir, u32 block, ext4_hash_request* hinfo, u32 start_hash,
                           u32 start_minor_hash) {
    buffer_head* bh = ext4_read_dirblock(dir, block, DIRBLOCK_LEAF);
    if (IS_ERR(bh)) return static_cast<int>(PTR_ERR(bh));
    unsigned bs = static_cast<unsigned>(dir->i_sb->s_blocksize);
    auto* de = reinterpret_cast<ext4_dirent*>(bh->b_addr);
    // Stops the loop where not even the smallest record would fit, so no entry header is read
    // across the end of the block.
    char* top = bh->b_addr + bs - ext4_dir_rec_len(0);
    int count = 0;
    for (; reinterpret_cast<char*>(de) < top; de = ext4_next_entry(de, bs)) {
        // A bad entry ends the block without an error: the names stored before it are kept and
        // counted.
        if (__ext4_check_dir_entry("htree_dirblock_to_tree", __LINE__, dir, nullptr, de, bh, bh->b_addr,
                                   static_cast<int>(bs),
                                   (block << dir->i_sb->s_blocksize_bits) +
                                       static_cast<unsigned>(reinterpret_cast<char*>(de) - bh->b_addr)))
            break;  // the rest of a damaged block is not trusted
        ext4fs_dirhash(de->name, de->name_len, hinfo);
        // Positions are ordered by hash, then minor hash. Starting from (0x40, 5), an entry at
        // (0x40, 3) is skipped as already read, while (0x40, 5) and (0x42, 0) are kept.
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

// Fills the tree with one batch of names from the start position on and returns how many were
// stored, or a negative error. *next_hash tells where the next batch begins, ~0u meaning that
// nothing follows.
int ext4_htree_fill_tree(file* dir_file, u32 start_hash, u32 start_minor_hash, u32* next_hash) {
    inode* dir = file_inode(dir_file);
    ext4_volume_info* sbi = EXT4_SB(dir->i_sb);
    ext4_hash_request hinfo = {};
    // dx_probe is called without a name below and searches for this hash as it stands.
    hinfo.hash = start_hash;
    // Without an index, the inline data or block 0 is hashed and stored in a single batch. The
    // hash version comes from the volume's default, as there is no root to read it from.
    if (!ext4_test_inode_flag(dir, IFL_HASH_INDEXED)) {
        hinfo.hash_version = sbi->s_def_hash_version;
        if (hinfo.hash_version <= HASH_TEA) hinfo.hash_version += sbi->s_hash_unsigned;
        hinfo.seed = sbi->s_hash_seed;
        *next_hash = ~0u;
        if (ext4_has_inline_data(dir)) {
            int has_inline = 1;
            int count = htree_inlinedir_to_tree(dir_file, dir, &hinfo, start_hash, start_minor_hash, &has_inline);
            // If the call clears has_inline, its count is not used and block 0 is read instead.
            if (has_inline) return count;
        }
        return htree_dirblock_to_tree(dir_file, dir, 0, &hinfo, start_hash, start_minor_hash);
    }
    dx_frame frames[EXT4_HTREE_LEVEL] = {};
    dx_frame* frame = dx_probe(nullptr, dir, &hinfo, frames);
    if (IS_ERR(frame)) return static_cast<int>(PTR_ERR(frame));
    int count = 0, ret;
    // "." and ".." of the root block are not in any leaf.
    if (!start_hash && !start_minor_hash) {
        // "." takes the fixed position (0, 0), so it is stored when reading starts at the very
        // beginning.
        auto* de = reinterpret_cast<ext4_dirent*>(frames[0].bh->b_addr);
        ret = ext4_htree_store_dirent(dir_file, 0, 0, de);
        if (ret) goto errout;
        count++;
    }
    // ".." takes position (2, 0) and is stored for any start at or before it. A start of (2, 1) is
    // past it.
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
        // Stays ~0u if ext4_htree_next_block finds the root used up.
        u32 hashval = ~0u;
        // The hash 1 has its low bit set, which turns off the equal-hash test and makes this a
        // plain step to the next leaf.
        ret = ext4_htree_next_block(dir, 1, frame, frames, &hashval);
        *next_hash = hashval;
        if (ret < 0) goto errout;
        // A batch ends once it has names and the next leaf begins a new hash. With hashval 0x41
        // the names of hash 0x40 go on in the next leaf, so that leaf is read too and names of
        // equal hash stay in one batch. A leaf that gave no names also leads on to the next.
        if (ret == 0 || (count && (hashval & 1) == 0)) break;
    }
    dx_release(frames);
    return count;
errout:
    dx_release(frames);
    return ret;
}

// ---- adding names through the index ----

namespace {

// One live entry of a leaf being split: its hash and where its record is, so that sorting moves
// these small items and not the records.
struct dx_map_entry {
    u32 hash;
    // In units of 4 bytes, as records are 4-byte aligned: offset 4092 is kept as 1023.
    u16 offs;
    u16 size;
};

void dx_set_count(dx_entry* entries, unsigned v) { reinterpret_cast<dx_countlimit*>(entries)->count = static_cast<u16>(v); }
void dx_set_limit(dx_entry* entries, unsigned v) { reinterpret_cast<dx_countlimit*>(entries)->limit = static_cast<u16>(v); }
void dx_set_block(dx_entry* e, u32 v) { e->block = v; }

// Puts a new entry directly after frame->at, which keeps the array in hash order when the new hash
// lies between at and its successor. The caller must have made room and obtained write access.
// frame->at stays on the old entry.
void dx_insert_block(dx_frame* frame, u32 hash, u32 block) {
    dx_entry* entries = frame->entries;
    dx_entry* old = frame->at;
    dx_entry* nw = old + 1;
    unsigned count = dx_get_count(entries);
    BUG_ON(count >= dx_get_limit(entries) || old >= entries + count);
    // With 5 entries and at on entry 2, the new one becomes entry 3 and old entries 3 and 4 move
    // up by one.
    memmove(nw + 1, nw, (entries + count - nw) * sizeof(dx_entry));
    nw->hash = hash;
    dx_set_block(nw, block);
    dx_set_count(entries, count + 1);
}

// Comb sort, then bubble passes, by hash.
void dx_sort_map(dx_map_entry* map, unsigned count) {
    // The wide-gap passes bring far-off items near their place cheaply; the bubble passes then
    // finish the order.
    dx_map_entry *p, *q, *top = map + count - 1;
    unsigned gap = count;
    while (gap > 2) {
        gap = gap * 10 / 13;
        // The unsigned subtraction makes this true for 9 and 10 alone, since smaller gaps wrap to
        // huge values. From 14 the gaps run 11, 8, 6, 4, 3, 2.
        if (gap - 9 < 2) gap = 11;
        for (p = top, q = p - gap; q >= map; p--, q--)
            if (p->hash < q->hash) {
                dx_map_entry t = *p;
                *p = *q;
                *q = t;
            }
    }
    bool more;
    do {
        more = false;
        q = top;
        while (q-- > map) {
            // Equal hashes are not swapped; swapping them would keep setting more and the loop
            // would not end.
            if (q[1].hash >= q[0].hash) continue;
            dx_map_entry t = q[1];
            q[1] = q[0];
            q[0] = t;
            more = true;
        }
    } while (more);
}

// Fills the map downwards from map_tail, so the caller must subtract the returned count to find
// its start. Free records and nameless ones are left out.
unsigned dx_make_map(inode* dir, ext4_dirent* de, unsigned blocksize, ext4_hash_request* hinfo, dx_map_entry* map_tail) {
    int count = 0;
    char* base = reinterpret_cast<char*>(de);
    // Hashes into a copy, because do_split still needs the new name's hash in *hinfo.
    ext4_hash_request h = *hinfo;
    while (reinterpret_cast<char*>(de) < base + blocksize) {
        if (de->name_len && de->inode) {
            ext4fs_dirhash(de->name, de->name_len, &h);
            map_tail--;
            map_tail->hash = h.hash;
            map_tail->offs = static_cast<u16>((reinterpret_cast<char*>(de) - base) >> 2);
            map_tail->size = de->rec_len;
            count++;
        }
        // A record this short could keep the walk from advancing.
        if (de->rec_len < 12) break;
        de = ext4_next_entry(de, blocksize);
    }
    (void)dir;
    return static_cast<unsigned>(count);
}

// Copies the mapped records to the other block in map order, each trimmed to the length its name
// needs, and returns the last one written so that the caller can stretch it.
ext4_dirent* dx_move_dirents(char* from, char* to, dx_map_entry* map, unsigned count, unsigned blocksize) {
    unsigned rec_len = 0;
    while (count--) {
        auto* de = reinterpret_cast<ext4_dirent*>(from + (map->offs << 2));
        rec_len = ext4_dir_rec_len(de->name_len);
        memcpy(to, de, rec_len);
        reinterpret_cast<ext4_dirent*>(to)->rec_len = static_cast<u16>(rec_len);
        // Marks the old record free, which is what makes dx_pack_dirents drop it.
        de->inode = 0;
        map++;
        to += rec_len;
    }
    (void)blocksize;
    return reinterpret_cast<ext4_dirent*>(to - rec_len);
}

// Closes the gaps left by moved or deleted records by sliding the live ones down, and returns the
// last live one.
ext4_dirent* dx_pack_dirents(char* base, unsigned blocksize) {
    auto* de = reinterpret_cast<ext4_dirent*>(base);
    auto* to = de;
    ext4_dirent* prev = to;
    while (reinterpret_cast<char*>(de) < base + blocksize) {
        // Found before the move, which may write over this record's own length.
        ext4_dirent* next = ext4_next_entry(de, blocksize);
        if (de->inode && de->name_len) {
            unsigned rec_len = ext4_dir_rec_len(de->name_len);
            if (de > to) memmove(to, de, rec_len);
            to->rec_len = static_cast<u16>(rec_len);
            prev = to;
            to = reinterpret_cast<ext4_dirent*>(reinterpret_cast<char*>(to) + rec_len);
        }
        if (de->rec_len < 12) break;
        de = next;
    }
    return prev;
}

// Splits the full leaf *bhp in two; the name goes after the returned entry
// of the returned *bhp.
ext4_dirent* do_split(handle_t* handle, inode* dir, buffer_head** bhp, dx_frame* frame, ext4_hash_request* hinfo) {
    // Moves the upper half of the hashes to a new block and links it behind frame->at. The index
    // block in frame must have a free entry, and hinfo must hold the new name's hash. On an error
    // *bhp has been released and set to null, so the caller does not drop it twice.
    unsigned blocksize = static_cast<unsigned>(dir->i_sb->s_blocksize);
    unsigned csum_size = ext4_leaf_tail_size(dir);
    u32 newblock;
    buffer_head* bh2 = ext4_append(handle, dir, &newblock);
    if (IS_ERR(bh2)) {
        brelse(*bhp);
        *bhp = nullptr;
        return ERR_PTR<ext4_dirent>(PTR_ERR(bh2));
    }
    buffer_head* bh = *bhp;
    int err = ext4_journal_get_write_access(handle, bh);
    if (!err) err = ext4_journal_get_write_access(handle, frame->bh);
    if (err) {
        brelse(bh2);
        brelse(bh);
        *bhp = nullptr;
        return ERR_PTR<ext4_dirent>(err);
    }
    ext4_dirent* de;
    {
        // Both leaves and the index node change together.
        super_block* sb = dir->i_sb;
        ext4_meta_change change1(sb, bh), change2(sb, bh2), index_change(sb, frame->bh);
        char* data1 = bh->b_addr;
        char* data2 = bh2->b_addr;
        // The map is built at the far end of the new block, which serves as scratch space until
        // the records are moved in.
        auto* map = reinterpret_cast<dx_map_entry*>(data2 + blocksize);
        unsigned count = dx_make_map(dir, reinterpret_cast<ext4_dirent*>(data1), blocksize, hinfo, map);
        map -= count;
        dx_sort_map(map, count);
        unsigned size = 0, move = 0;
        // Takes records from the highest hash down while the middle of the next one is still
        // within half a block. For 4096 bytes: at size 2000 a record of 80 is taken (2040 <=
        // 2048), giving 2080; a further one of 12 is refused (2086 > 2048).
        for (int k = static_cast<int>(count) - 1; k >= 0; k--) {
            if (size + map[k].size / 2 > blocksize / 2) break;
            size += map[k].size;
            move++;
        }
        unsigned split = count - move;
        // This and the continued flag are read out of the map now, since the records moved in next
        // may overwrite it.
        u32 hash2 = map[split].hash;
        // Set when names of one hash end up on both sides of the split. The index entry then gets
        // an odd hash, which tells ext4_htree_next_block to carry on from the old leaf into the
        // new one.
        u32 continued = split > 0 && hash2 == map[split - 1].hash ? 1 : 0;
        ext4_dirent* de2 = dx_move_dirents(data1, data2, map + split, move, blocksize);
        de = dx_pack_dirents(data1, blocksize);
        // The last record is stretched to the end of the block, less any checksum tail, so the
        // records again cover the whole space and the slack can be reused.
        de->rec_len = static_cast<u16>(data1 + (blocksize - csum_size) - reinterpret_cast<char*>(de));
        de2->rec_len = static_cast<u16>(data2 + (blocksize - csum_size) - reinterpret_cast<char*>(de2));
        if (csum_size) {
            ext4_initialize_dirent_tail(bh, blocksize);
            ext4_initialize_dirent_tail(bh2, blocksize);
        }
        // From here bh is the leaf for the new name and bh2 the other one. A hash equal to hash2
        // goes to the new block.
        if (hinfo->hash >= hash2) {
            buffer_head* t = bh;
            bh = bh2;
            bh2 = t;
            de = de2;
        }
        // The new block holds the upper half whichever leaf was chosen above, so it is newblock
        // that is linked.
        dx_insert_block(frame, hash2 + continued, newblock);
        // The leaf the name goes to is dirtied when it has the name.
        ext4_dirent_node_changed(dir, bh);
        ext4_dirent_node_changed(dir, bh2);
        ext4_dx_csum_set(dir, reinterpret_cast<ext4_dirent*>(frame->bh->b_addr));
    }
    err = ext4_handle_dirty_metadata(handle, dir, bh2);
    if (!err) err = ext4_handle_dirty_metadata(handle, dir, frame->bh);
    brelse(bh2);
    if (err) {
        brelse(bh);
        *bhp = nullptr;
        ext4_std_error(dir->i_sb, err);
        return ERR_PTR<ext4_dirent>(err);
    }
    *bhp = bh;
    return de;
}

// A new index node: an empty entry spanning the block, hiding the index
// from a linear reader.
void init_index_node(inode* dir, buffer_head* bh) {
    auto* node = reinterpret_cast<ext4_dirent*>(bh->b_addr);
    // The 8 bytes are the entry header in front of the index entries; inode 0 marks the record as
    // unused.
    memset(node, 0, 8);
    node->rec_len = static_cast<u16>(dir->i_sb->s_blocksize);
}

}  // namespace

// Tries the leaf first. If that is full, it makes room in the index where needed, splits the leaf
// and adds the name to the chosen half. The index must have a free entry before do_split, because
// dx_insert_block asserts it.
int ext4_dx_add_entry(handle_t* handle, const qstr* name, inode* dir, inode* i) {
    super_block* sb = dir->i_sb;
    dx_frame frames[EXT4_HTREE_LEVEL] = {};
    ext4_hash_request hinfo = {};
    dx_frame* frame = dx_probe(name, dir, &hinfo, frames);
    if (IS_ERR(frame)) return static_cast<int>(PTR_ERR(frame));
    dx_entry* entries = frame->entries;
    dx_entry* at = frame->at;
    int err;
    ext4_dirent* de;
    buffer_head* bh = ext4_read_dirblock(dir, dx_get_block(at), DIRBLOCK_LEAF);
    if (IS_ERR(bh)) {
        err = static_cast<int>(PTR_ERR(bh));
        bh = nullptr;
        goto cleanup;
    }
    err = ext4_journal_get_write_access(handle, bh);
    if (err) goto journal_error;
    err = add_dirent_to_buf(handle, name, dir, i, nullptr, bh);
    // Success and every error other than a full leaf end here.
    if (err != -ENOSPC) goto cleanup;
    if (dx_get_count(entries) == dx_get_limit(entries)) {
        int levels = static_cast<int>(frame - frames);
        // With a full node under a full root there is no place for another entry, as the tree may
        // not get a third level.
        if (levels && dx_get_count(frames[0].entries) == dx_get_limit(frames[0].entries)) {
            ext4_warning(sb, "Directory index full!");
            err = -ENOSPC;
            goto cleanup;
        }
        u32 newblock;
        buffer_head* bh2 = ext4_append(handle, dir, &newblock);
        if (IS_ERR(bh2)) {
            err = static_cast<int>(PTR_ERR(bh2));
            goto cleanup;
        }
        auto* entries2 = reinterpret_cast<dx_entry*>(bh2->b_addr + 8);
        err = ext4_journal_get_write_access(handle, frame->bh);
        if (err) {
            brelse(bh2);
            goto journal_error;
        }
        if (levels) {
            unsigned icount = dx_get_count(entries);
            unsigned icount1 = icount / 2, icount2 = icount - icount1;
            // Saved before the copy, because in the new node this entry becomes entry 0 and its
            // hash is overwritten by the count and limit. The value lives on in the root.
            u32 hash2 = entries[icount1].hash;
            err = ext4_journal_get_write_access(handle, frames[0].bh);
            if (err) {
                brelse(bh2);
                goto journal_error;
            }
            buffer_head* other;
            {
                // The full node's upper half moves to the new one.
                ext4_meta_change old_change(sb, frame->bh), new_change(sb, bh2), root_change(sb, frames[0].bh);
                init_index_node(dir, bh2);
                memcpy(entries2, entries + icount1, icount2 * sizeof(dx_entry));
                dx_set_count(entries, icount1);
                dx_set_count(entries2, icount2);
                dx_set_limit(entries2, dx_node_limit(dir));
                // The walk follows its entry. With icount1 255, an at on entry 300 becomes entry
                // 45 of the new node; an at on entry 100 stays where it is.
                if (at - entries >= static_cast<long>(icount1)) {
                    frame->at = at = at - entries - icount1 + entries2;
                    frame->entries = entries = entries2;
                    other = frame->bh;
                    frame->bh = bh2;
                } else {
                    other = bh2;
                }
                dx_insert_block(&frames[0], hash2, newblock);
                ext4_dx_csum_set(dir, reinterpret_cast<ext4_dirent*>(other->b_addr));
                ext4_dx_csum_set(dir, reinterpret_cast<ext4_dirent*>(frames[0].bh->b_addr));
            }
            // The half off the path is written and released here. The half on the path stays in
            // frame, and do_split updates and dirties it.
            err = ext4_handle_dirty_metadata(handle, dir, other);
            brelse(other);
            if (err) goto journal_error;
        } else {
            // The root is full: its entries move into the new node.
            {
                ext4_meta_change root_change(sb, frames[0].bh), new_change(sb, bh2);
                init_index_node(dir, bh2);
                memcpy(entries2, entries, dx_get_count(entries) * sizeof(dx_entry));
                // The copy brought the root's count, which is right, and its limit, which is too
                // small for a node and is replaced.
                dx_set_limit(entries2, dx_node_limit(dir));
                // The one remaining entry is entry 0, so every hash now leads through the new
                // node.
                dx_set_count(entries, 1);
                dx_set_block(entries + 0, newblock);
                auto* info = reinterpret_cast<dx_root_info*>(frames[0].bh->b_addr + 24);
                // The depth stored here also makes dx_release drop the second frame, filled in
                // just below.
                info->indirect_levels = 1;
                ext4_dx_csum_set(dir, reinterpret_cast<ext4_dirent*>(frames[0].bh->b_addr));
            }
            frame = frames + 1;
            frame->at = at = at - entries + entries2;
            frame->entries = entries = entries2;
            frame->bh = bh2;
            err = ext4_journal_get_write_access(handle, frame->bh);
            if (err) goto journal_error;
        }
        err = ext4_handle_dirty_metadata(handle, dir, frames[0].bh);
        if (err) goto journal_error;
    }
    de = do_split(handle, dir, &bh, frame, &hinfo);
    if (IS_ERR(de)) {
        err = static_cast<int>(PTR_ERR(de));
        goto cleanup;
    }
    err = add_dirent_to_buf(handle, name, dir, i, de, bh);
    goto cleanup;
journal_error:
    ext4_std_error(sb, err);
cleanup:
    brelse(bh);
    dx_release(frames);
    return err;
}

// Turns a full one-block directory into a root and a leaf, then splits the leaf and adds the name.
// It takes over the reference to bh and releases it on every path.
int make_indexed_dir(handle_t* handle, const qstr* name, inode* dir, inode* i, buffer_head* bh) {
    unsigned blocksize = static_cast<unsigned>(dir->i_sb->s_blocksize);
    unsigned csum_size = ext4_leaf_tail_size(dir);
    int err = ext4_journal_get_write_access(handle, bh);
    if (err) {
        ext4_std_error(dir->i_sb, err);
        brelse(bh);
        return err;
    }
    auto* root = bh->b_addr;
    auto* fde = reinterpret_cast<ext4_dirent*>(root);
    auto* dotdot = ext4_next_entry(fde, blocksize);
    char* after_dotdot = reinterpret_cast<char*>(dotdot) + dotdot->rec_len;
    // The record of ".." has to end before the block does, as the entries to move start right
    // behind it.
    if (dotdot->rec_len < 12 || after_dotdot >= root + blocksize) {
        EXT4_ERROR_INODE(dir, "invalid rec_len for '..'");
        brelse(bh);
        return -EFSCORRUPTED;
    }
    unsigned len = static_cast<unsigned>(root + blocksize - csum_size - after_dotdot);
    // The entries to move are walked below to find the last: each must be
    // sound first (a record length of 0 there would never end the walk).
    for (unsigned off = static_cast<unsigned>(after_dotdot - root); off < blocksize - csum_size;) {
        auto* de = reinterpret_cast<ext4_dirent*>(root + off);
        if (ext4_check_dir_entry(dir, nullptr, de, bh, root, static_cast<int>(blocksize - csum_size), off)) {
            brelse(bh);
            return -EFSCORRUPTED;
        }
        off += de->rec_len;
    }
    u32 block;
    buffer_head* bh2 = ext4_append(handle, dir, &block);
    if (IS_ERR(bh2)) {
        brelse(bh);
        return static_cast<int>(PTR_ERR(bh2));
    }
    // Set after the checks on the old block and the append, so a directory refused by them stays
    // unindexed.
    ext4_set_inode_flag(dir, IFL_HASH_INDEXED);
    dx_entry* entries;
    u8 hash_version;
    {
        // The entries after ".." move to the new leaf; block 0 becomes the root.
        ext4_meta_change root_change(dir->i_sb, bh), leaf_change(dir->i_sb, bh2);
        char* data1 = bh2->b_addr;
        memcpy(data1, after_dotdot, len);
        auto* de = reinterpret_cast<ext4_dirent*>(data1);
        char* top = data1 + len;
        while (reinterpret_cast<char*>(ext4_next_entry(de, blocksize)) < top) de = ext4_next_entry(de, blocksize);
        // The last copied record takes over the space freed by the absence of "." and "..".
        de->rec_len = static_cast<u16>(data1 + (blocksize - csum_size) - reinterpret_cast<char*>(de));
        if (csum_size) ext4_initialize_dirent_tail(bh2, blocksize);
        // ".." now spans the rest of the block (4084 of 4096 bytes), so a linear reader steps over
        // the index stored inside it.
        dotdot->rec_len = static_cast<u16>(blocksize - 12);
        auto* info = reinterpret_cast<dx_root_info*>(root + 24);
        memset(info, 0, sizeof(*info));
        info->info_length = sizeof(*info);
        info->hash_version = static_cast<u8>(EXT4_SB(dir->i_sb)->s_def_hash_version);
        entries = reinterpret_cast<dx_entry*>(reinterpret_cast<char*>(info) + info->info_length);
        // Block 1 is the appended leaf, which holds for a directory that had just block 0.
        dx_set_block(entries, 1);
        dx_set_count(entries, 1);
        dx_set_limit(entries, dx_root_limit(dir, sizeof(*info)));
        hash_version = info->hash_version;
        ext4_dx_csum_set(dir, reinterpret_cast<ext4_dirent*>(root));
        ext4_dirent_node_changed(dir, bh2);
    }
    ext4_hash_request hinfo = {};
    // Prepared by hand the way dx_probe does it, since no probe is made for the root just built.
    hinfo.hash_version = hash_version;
    if (hinfo.hash_version <= HASH_TEA) hinfo.hash_version += EXT4_SB(dir->i_sb)->s_hash_unsigned;
    hinfo.seed = EXT4_SB(dir->i_sb)->s_hash_seed;
    ext4fs_dirhash(reinterpret_cast<const char*>(name->name), static_cast<int>(name->len), &hinfo);
    // A one-level walk standing on entry 0 is what do_split expects. The frame now owns bh, so
    // dx_release drops it.
    dx_frame frames[EXT4_HTREE_LEVEL] = {};
    dx_frame* frame = frames;
    frame->entries = entries;
    frame->at = entries;
    frame->bh = bh;
    err = ext4_handle_dirty_metadata(handle, dir, bh);
    if (!err) err = ext4_handle_dirty_metadata(handle, dir, bh2);
    ext4_dirent* at = nullptr;
    if (!err) {
        // The leaf received nearly everything from the full block, so it is split before the name
        // is added.
        at = do_split(handle, dir, &bh2, frame, &hinfo);
        if (IS_ERR(at)) err = static_cast<int>(PTR_ERR(at));
    }
    if (err) {
        // The index flag was already changed in the inode, so the inode is marked dirty even
        // though the operation fails. The first error is the one returned.
        ignore_result(ext4_mark_inode_dirty(handle, dir));
        brelse(bh2);
        dx_release(frames);
        return err;
    }
    // The index is finished with; adding the name needs just the leaf in bh2.
    dx_release(frames);
    err = add_dirent_to_buf(handle, name, dir, i, at, bh2);
    brelse(bh2);
    return err;
}
