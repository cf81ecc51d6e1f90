// ext4 extended attributes: entries in the inode's own area behind the
// fixed fields, and in one attribute block that inodes with identical
// attribute sets share (found by content hash in a per-mount cache and
// copied before a change while shared). Every table read from the disk is
// bounds-checked once before it is walked; a damaged one gives EIO.
#include <ulvek/capability.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/mbcache.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "inline.h"
#include "xattr.h"

const u8 ext4_zero_xattr_value[4] = {};

namespace {

// An attribute block whose table passed its checks (our own bit: a block
// of another kind checked as such proves nothing about this layout).
constexpr buf_state BUF_XATTR_VERIFIED = static_cast<buf_state>(BUF_JOURNAL_END + 2);
static_assert(BUF_JOURNAL_END + 2 < 32);

u8* bdata(buffer_head* bh) { return reinterpret_cast<u8*>(bh->b_addr); }
attr_block_header* header_of(void* block) { return static_cast<attr_block_header*>(block); }
attr_block_header* bh_header(buffer_head* bh) { return header_of(bdata(bh)); }
attr_entry* block_first(void* block) { return reinterpret_cast<attr_entry*>(static_cast<u8*>(block) + 32); }

bool is_last(const attr_entry* e) {
    u32 w;
    memcpy(&w, e, 4);
    return w == 0;
}
attr_entry* next_entry(attr_entry* e) {
    return reinterpret_cast<attr_entry*>(reinterpret_cast<u8*>(e) + ext4_xattr_entry_size(e->e_name_len));
}

bool zero_value(const void* v) { return v == ext4_zero_xattr_value; }

// Every entry's next position (with its 32-bit word) lies inside the
// area, and every value lies behind the table and, padded, inside the
// area.
int ext4_xattr_check_names(attr_entry* entry, u8* end, u8* value_start) {
    attr_entry* e = entry;
    if (reinterpret_cast<u8*>(e) + 4 > end) return -EIO;
    while (!is_last(e)) {
        attr_entry* n = next_entry(e);
        if (reinterpret_cast<u8*>(n) + 4 > end) return -EIO;
        e = n;
    }
    u8* past_table = reinterpret_cast<u8*>(e) + 4;
    u64 room = static_cast<u64>(end - value_start);
    for (e = entry; !is_last(e); e = next_entry(e)) {
        if (!e->e_value_size) continue;
        if (value_start + e->e_value_offs < past_table) return -EIO;
        // Padded as the edits move it, in 64 bits: a size near 2^32 wraps.
        if (e->e_value_offs + ((static_cast<u64>(e->e_value_size) + 3) & ~3ULL) > room) return -EIO;
    }
    return 0;
}

// CRC-32C over the block number and the block, its checksum field as zero.
u32 ext4_xattr_block_csum(super_block* sb, u64 blocknr, const u8* block) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    const u32 zero = 0;
    const unsigned off = __builtin_offsetof(attr_block_header, h_checksum);
    u32 c = ext4_chksum(sbi, sbi->s_csum_seed, &blocknr, 8);
    c = ext4_chksum(sbi, c, block, off);
    c = ext4_chksum(sbi, c, &zero, 4);
    return ext4_chksum(sbi, c, block + off + 4, static_cast<unsigned>(sb->s_blocksize) - off - 4);
}

void ext4_xattr_block_csum_set(inode* i, buffer_head* bh) {
    if (!ext4_has_metadata_csum(i->i_sb)) return;
    bh_header(bh)->h_checksum = ext4_xattr_block_csum(i->i_sb, bh->b_blocknr, bdata(bh));
}

bool ext4_xattr_block_csum_verify(inode* i, buffer_head* bh) {
    return !ext4_has_metadata_csum(i->i_sb) ||
           bh_header(bh)->h_checksum == ext4_xattr_block_csum(i->i_sb, bh->b_blocknr, bdata(bh));
}

// 0, or EIO after reporting the block under the operation's name.
int check_block(inode* i, buffer_head* bh, const char* func, unsigned line) {
    if (buffer_flag(bh, BUF_XATTR_VERIFIED)) return 0;
    attr_block_header* h = bh_header(bh);
    u8* start = bdata(bh);
    bool ok = h->h_magic == EXT4_XATTR_MAGIC && h->h_blocks == 1 && ext4_xattr_block_csum_verify(i, bh) &&
              !ext4_xattr_check_names(block_first(start), start + i->i_sb->s_blocksize, start);
    if (!ok) {
        __ext4_error_inode(i, func, line, 0, "bad block %llu", static_cast<unsigned long long>(bh->b_blocknr));
        return -EIO;
    }
    set_buffer_flag(bh, BUF_XATTR_VERIFIED);
    return 0;
}

// Order of a table: name index, then name length, then the name's bytes.
// A sorted table (the block) stops at the first larger key; an unsorted
// one (the inode's) is walked to its end. here ends on the entry, or
// where a new one goes.
int ext4_xattr_find_entry(attr_entry** here, int name_index, const char* name, size_t area, bool sorted) {
    if (!name) return -EINVAL;
    size_t name_len = strlen(name);
    attr_entry* e = *here;
    int cmp = 1;
    for (; !is_last(e); e = next_entry(e)) {
        cmp = name_index - e->e_name_index;
        if (!cmp) cmp = static_cast<int>(name_len) - e->e_name_len;
        if (!cmp) cmp = memcmp(name, e->e_name, name_len);
        if (cmp <= 0 && (sorted || cmp == 0)) break;
    }
    *here = e;
    if (cmp || is_last(e)) return -ENODATA;
    if (e->e_value_inum || e->e_value_size > area || e->e_value_offs + static_cast<u64>(e->e_value_size) > area)
        return -EIO;
    return 0;
}

u32 rotl(u32 x, unsigned n) { return x << n | x >> (32 - n); }

void ext4_xattr_hash_entry(attr_entry* e, const u8* value_base) {
    u32 hash = 0;
    for (unsigned n = 0; n < e->e_name_len; n++)
        hash = rotl(hash, 5) ^ static_cast<u32>(static_cast<s32>(static_cast<s8>(e->e_name[n])));
    if (!e->e_value_inum && e->e_value_size) {
        const u8* v = value_base + e->e_value_offs;
        for (u32 n = 0; n < ext4_xattr_value_pad(e->e_value_size); n += 4) {
            u32 w;
            memcpy(&w, v + n, 4);
            hash = rotl(hash, 16) ^ w;
        }
    }
    e->e_hash = hash;
}

// After a change to a block's table: the changed entry's hash (none for
// a removal), then the block hash from its entries' hashes; 0 (never
// shared) when one is 0.
void ext4_xattr_rehash(u8* block, attr_entry* changed) {
    if (changed) ext4_xattr_hash_entry(changed, block);
    u32 hash = 0;
    for (attr_entry* e = block_first(block); !is_last(e); e = next_entry(e)) {
        if (!e->e_hash) {
            hash = 0;
            break;
        }
        hash = rotl(hash, 16) ^ e->e_hash;
    }
    header_of(block)->h_hash = hash;
}

void put_value(u8* slot, const attr_request* req) {
    u32 size = ext4_xattr_value_pad(static_cast<u32>(req->value_len));
    if (zero_value(req->value)) {
        memset(slot, 0, size);
    } else {
        memset(slot + size - 4, 0, 4);
        memcpy(slot, req->value, req->value_len);
    }
}

// Edits the table at s (find has run): adds, changes or removes the
// entry; ENOSPC leaves it unchanged.
// The free bytes of a table between its end word and its lowest value;
// the end word and the lowest value offset go out too.
long table_free(attr_entry* first, u8* base, u8* end, attr_entry** last_out, size_t* min_offs_out) {
    size_t min_offs = static_cast<size_t>(end - base);
    attr_entry* last = first;
    for (; !is_last(last); last = next_entry(last))
        if (last->e_value_size && last->e_value_offs < min_offs) min_offs = last->e_value_offs;
    *last_out = last;
    *min_offs_out = min_offs;
    return static_cast<long>(min_offs) - (reinterpret_cast<u8*>(last) - base) - 4;
}

int ext4_xattr_set_entry(const attr_request* req, attr_search* s) {
    size_t name_len = strlen(req->name);
    size_t min_offs;
    attr_entry* last;
    long free = table_free(s->first, s->base, s->end, &last, &min_offs);
    if (!s->not_found) {
        if (s->here->e_value_size) free += ext4_xattr_value_pad(s->here->e_value_size);
        free += ext4_xattr_entry_size(static_cast<unsigned>(name_len));
    }
    if (req->value) {
        long need = ext4_xattr_value_pad(static_cast<u32>(req->value_len));
        if (free < need || free < static_cast<long>(ext4_xattr_entry_size(static_cast<unsigned>(name_len))) + need)
            return -ENOSPC;
    }
    if (req->value && s->not_found) {
        // A gap for the new entry at here.
        u32 size = ext4_xattr_entry_size(static_cast<unsigned>(name_len));
        size_t rest = reinterpret_cast<u8*>(last) - reinterpret_cast<u8*>(s->here) + 4;
        memmove(reinterpret_cast<u8*>(s->here) + size, s->here, rest);
        memset(s->here, 0, size);
        s->here->e_name_index = static_cast<u8>(req->name_index);
        s->here->e_name_len = static_cast<u8>(name_len);
        memcpy(s->here->e_name, req->name, name_len);
    } else if (s->here->e_value_size) {
        u8* first_val = s->base + min_offs;
        size_t offs = s->here->e_value_offs;
        u8* val = s->base + offs;
        u32 size = ext4_xattr_value_pad(s->here->e_value_size);
        if (req->value && size == ext4_xattr_value_pad(static_cast<u32>(req->value_len))) {
            // Same room: in place, nothing else moves.
            s->here->e_value_size = static_cast<u32>(req->value_len);
            put_value(val, req);
            return 0;
        }
        // Take the old value out: the values below it move up.
        memmove(first_val + size, first_val, val - first_val);
        memset(first_val, 0, size);
        s->here->e_value_size = 0;
        s->here->e_value_offs = 0;
        min_offs += size;
        for (attr_entry* e = s->first; !is_last(e); e = next_entry(e))
            if (e->e_value_size && e->e_value_offs < offs) e->e_value_offs = static_cast<u16>(e->e_value_offs + size);
    }
    if (!req->value) {
        // Remove the entry: the rest of the table and its end move down.
        u32 size = ext4_xattr_entry_size(static_cast<unsigned>(name_len));
        u8* here = reinterpret_cast<u8*>(s->here);
        u8* end_word = reinterpret_cast<u8*>(last);
        memmove(here, here + size, end_word + 4 - (here + size));
        memset(end_word + 4 - size, 0, size);
        return 0;
    }
    s->here->e_value_size = static_cast<u32>(req->value_len);
    s->here->e_value_offs = 0;
    if (req->value_len) {
        u32 size = ext4_xattr_value_pad(static_cast<u32>(req->value_len));
        s->here->e_value_offs = static_cast<u16>(min_offs - size);
        put_value(s->base + min_offs - size, req);
    }
    return 0;
}

// The value of entry e of an area whose offsets count from base: its size,
// copied when a buffer is given.
int copy_value(attr_entry* e, const u8* base, void* buffer, size_t size) {
    size_t n = e->e_value_size;
    if (buffer) {
        if (n > size) return -ERANGE;
        memcpy(buffer, base + e->e_value_offs, n);
    }
    return static_cast<int>(n);
}

struct ibody_area {
    u8* header;  // the magic word
    attr_entry* first;
    u8* end;
};

// The inode's area, or false when its record has none.
bool ibody_area_of(inode* i, const ext4_iloc* iloc, ibody_area* a) {
    unsigned extra = EXT4_I(i)->i_extra_isize;
    unsigned isize = static_cast<unsigned>(EXT4_SB(i->i_sb)->s_inode_size);
    if (!extra || EXT4_GOOD_OLD_INODE_SIZE + extra + 4 > isize) return false;
    u8* raw = reinterpret_cast<u8*>(ext4_raw_inode(iloc));
    a->header = raw + EXT4_GOOD_OLD_INODE_SIZE + extra;
    a->first = reinterpret_cast<attr_entry*>(a->header + 4);
    a->end = raw + isize;
    return true;
}

int ext4_xattr_ibody_get(inode* i, int name_index, const char* name, void* buffer, size_t size) {
    if (!ext4_test_inode_state(i, IST_XATTR)) return -ENODATA;
    ext4_iloc iloc;
    int err = __ext4_get_inode_loc(i, &iloc, 0);
    if (err) return err;
    ibody_area a;
    if (!ibody_area_of(i, &iloc, &a)) {
        err = -ENODATA;
    } else {
        u8* base = reinterpret_cast<u8*>(a.first);
        err = ext4_xattr_check_names(a.first, a.end, base);
        attr_entry* e = a.first;
        if (!err) err = ext4_xattr_find_entry(&e, name_index, name, static_cast<size_t>(a.end - base), false);
        if (!err) err = copy_value(e, base, buffer, size);
    }
    brelse(iloc.bh);
    return err;
}

void ext4_xattr_cache_insert(mb_cache* cache, buffer_head* bh) {
    mb_cache_entry* ce = mb_cache_entry_alloc(cache, GFP_NOFS);
    if (!ce) return;
    if (mb_cache_entry_insert(ce, bh->b_dev, bh->b_blocknr, bh_header(bh)->h_hash)) {
        mb_cache_entry_free(ce);  // cached already
        return;
    }
    mb_cache_entry_release(ce);
}

mb_cache* cache_of(inode* i) { return EXT4_SB(i->i_sb)->s_mb_cache; }

buffer_head* read_block(inode* i, u64 block) {
    return __bread(i->i_sb->s_bdev, block, static_cast<unsigned>(i->i_sb->s_blocksize));
}

int ext4_xattr_block_get(inode* i, int name_index, const char* name, void* buffer, size_t size) {
    ext4_incore_inode* ei = EXT4_I(i);
    if (!ei->i_file_acl) return -ENODATA;
    buffer_head* bh = read_block(i, ei->i_file_acl);
    if (!bh) return -ENODATA;
    int err = check_block(i, bh, "ext4_xattr_block_get", __LINE__);
    if (!err) {
        ext4_xattr_cache_insert(cache_of(i), bh);
        attr_entry* e = block_first(bdata(bh));
        err = ext4_xattr_find_entry(&e, name_index, name, i->i_sb->s_blocksize, true);
        if (err == -EIO)
            __ext4_error_inode(i, "ext4_xattr_block_get", __LINE__, 0, "bad block %llu",
                               static_cast<unsigned long long>(ei->i_file_acl));
        if (!err) err = copy_value(e, bdata(bh), buffer, size);
    }
    brelse(bh);
    return err;
}

extern const xattr_handler* const ext4_xattr_handler_map[5];

// The names of a table through the handlers of their prefixes.
ssize_t ext4_xattr_list_entries(dentry* d, attr_entry* e, char* buffer, size_t size) {
    size_t total = 0;
    for (; !is_last(e); e = next_entry(e)) {
        // Indexes 1 to 4 have handler slots; only "user." and "trusted."
        // are filled, the ACL indexes 2 and 3 and any other stay unlisted.
        const xattr_handler* h = e->e_name_index <= 4 ? ext4_xattr_handler_map[e->e_name_index] : nullptr;
        if (!h) continue;
        size_t n = h->list(d, buffer ? buffer + total : nullptr, buffer ? size - total : 0, e->e_name,
                           e->e_name_len, h->flags);
        if (buffer && n > size - total) return -ERANGE;
        total += n;
    }
    return static_cast<ssize_t>(total);
}

struct attr_block_find {
    attr_search s;
    buffer_head* bh;
};

int ext4_xattr_block_find(inode* i, attr_request* req, attr_block_find* bs) {
    ext4_incore_inode* ei = EXT4_I(i);
    if (!ei->i_file_acl) return 0;
    bs->bh = read_block(i, ei->i_file_acl);
    if (!bs->bh) return -EIO;
    int err = check_block(i, bs->bh, "ext4_xattr_block_find", __LINE__);
    if (err) return err;
    bs->s.base = bdata(bs->bh);
    bs->s.first = bs->s.here = block_first(bs->s.base);
    bs->s.end = bs->s.base + i->i_sb->s_blocksize;
    err = ext4_xattr_find_entry(&bs->s.here, req->name_index, req->name, i->i_sb->s_blocksize, true);
    if (err && err != -ENODATA) return err;
    bs->s.not_found = err;
    return 0;
}

int dirty_block(handle_t* handle, inode* i, buffer_head* bh) {
    ext4_xattr_block_csum_set(i, bh);
    return __ext4_handle_dirty_metadata("ext4_handle_dirty_xattr_block", __LINE__, handle, i, bh);
}

void handle_sync_if(handle_t* handle, inode* i) {
    if (ext4_handle_valid(handle) && IS_SYNC(i)) handle->wants_sync = 1;
}

loff_t cluster_bytes(super_block* sb) { return static_cast<loff_t>(EXT4_SB(sb)->s_cluster_ratio) << sb->s_blocksize_bits; }

// Two tables with the same entries in the same order and equal values.
bool same_tables(u8* b1, u8* b2) {
    attr_entry* e1 = block_first(b1);
    attr_entry* e2 = block_first(b2);
    for (; !is_last(e1); e1 = next_entry(e1), e2 = next_entry(e2)) {
        if (is_last(e2)) return false;
        if (e1->e_hash != e2->e_hash || e1->e_name_index != e2->e_name_index ||
            e1->e_name_len != e2->e_name_len || e1->e_value_size != e2->e_value_size || e1->e_value_inum ||
            e2->e_value_inum || memcmp(e1->e_name, e2->e_name, e1->e_name_len))
            return false;
        if (memcmp(b1 + e1->e_value_offs, b2 + e2->e_value_offs, e1->e_value_size)) return false;
    }
    return is_last(e2);
}

// A cached block with the same table as block (and room for one more
// inode), held shared through *pce; or null.
buffer_head* ext4_xattr_cache_find(inode* i, u8* block, mb_cache_entry** pce) {
    u32 hash = header_of(block)->h_hash;
    if (!hash) return nullptr;
    mb_cache* cache = cache_of(i);
    bdev* dev = i->i_sb->s_bdev;
    mb_cache_entry* ce = mb_cache_entry_find_first(cache, dev, hash);
    while (ce) {
        if (IS_ERR(ce)) {
            if (PTR_ERR(ce) != -EAGAIN) break;
            ce = mb_cache_entry_find_first(cache, dev, hash);
            continue;
        }
        buffer_head* bh = read_block(i, ce->e_block);
        if (!bh) {
            __ext4_error_inode(i, "ext4_xattr_cache_find", __LINE__, 0, "block %lu read error",
                               static_cast<unsigned long>(ce->e_block));
        } else if (!check_block(i, bh, "ext4_xattr_cache_find", __LINE__) &&
                   bh_header(bh)->h_refcount < EXT4_XATTR_REFCOUNT_MAX && same_tables(block, bdata(bh))) {
            *pce = ce;
            return bh;
        }
        brelse(bh);
        ce = mb_cache_entry_find_next(ce, dev, hash);
    }
    return nullptr;
}

// One inode lets go of block bh: the last frees it, others lower its count.
void ext4_xattr_release_block(handle_t* handle, inode* i, buffer_head* bh) {
    super_block* sb = i->i_sb;
    mb_cache_entry* ce = mb_cache_entry_get(cache_of(i), sb->s_bdev, bh->b_blocknr);
    int err = ext4_journal_get_write_access(handle, bh);
    if (err) {
        if (ce) mb_cache_entry_release(ce);
        ext4_std_error(sb, err);
        return;
    }
    lock_buffer(bh);
    if (bh_header(bh)->h_refcount == 1) {
        if (ce) mb_cache_entry_free(ce);
        clear_buffer_flag(bh, BUF_XATTR_VERIFIED);
        unlock_buffer(bh);
        ext4_free_blocks(handle, i, bh, 0, 1, FREE_BLOCKS_METADATA | FREE_BLOCKS_FORGET);
        return;
    }
    bh_header(bh)->h_refcount--;
    if (ce) mb_cache_entry_release(ce);
    ext4_xattr_block_csum_set(i, bh);
    unlock_buffer(bh);
    // Dirtied outside the buffer lock: declaring it to the journal may
    // need the lock.
    err = __ext4_handle_dirty_metadata("ext4_handle_dirty_xattr_block", __LINE__, handle, i, bh);
    handle_sync_if(handle, i);
    inode_sub_bytes(i, cluster_bytes(sb));
    if (err) ext4_std_error(sb, err);
}

// Applies req to the inode's attribute block (bs from ext4_xattr_block_find): edits
// a private block in place, copies a shared one, then keeps, shares or
// allocates the block that holds the result.
int ext4_xattr_block_set(handle_t* handle, inode* i, attr_request* req, attr_block_find* bs) {
    super_block* sb = i->i_sb;
    ext4_incore_inode* ei = EXT4_I(i);
    unsigned bsize = static_cast<unsigned>(sb->s_blocksize);
    attr_search* s = &bs->s;
    mb_cache* cache = cache_of(i);
    mb_cache_entry* ce = nullptr;
    buffer_head* new_bh = nullptr;
    u8* copy = nullptr;  // the table being built when not edited in place
    int err = 0;
    bool counted = false;

    if (req->value && req->value_len > bsize) return -ENOSPC;
    if (s->base) {
        ce = mb_cache_entry_get(cache, sb->s_bdev, bs->bh->b_blocknr);
        err = ext4_journal_get_write_access(handle, bs->bh);
        if (err) goto cleanup;
        lock_buffer(bs->bh);
        if (bh_header(bs->bh)->h_refcount == 1) {
            // Private: edit in place, out of the cache while its hash changes.
            if (ce) {
                mb_cache_entry_free(ce);
                ce = nullptr;
            }
            err = ext4_xattr_set_entry(req, s);
            if (!err) {
                ext4_xattr_rehash(s->base, req->value ? s->here : nullptr);
                if (!is_last(s->first)) ext4_xattr_cache_insert(cache, bs->bh);
            }
            unlock_buffer(bs->bh);
            if (err == -EIO) goto bad_block;
            if (!err) err = dirty_block(handle, i, bs->bh);
            if (err) goto cleanup;
            goto placed;
        }
        unlock_buffer(bs->bh);
        if (ce) {
            mb_cache_entry_release(ce);
            ce = nullptr;
        }
        // Shared: the change goes into a copy.
        copy = static_cast<u8*>(kmalloc(bsize, GFP_NOFS));
        if (!copy) {
            err = -ENOMEM;
            goto cleanup;
        }
        memcpy(copy, bdata(bs->bh), bsize);
        header_of(copy)->h_refcount = 1;
        s->first = reinterpret_cast<attr_entry*>(copy + (reinterpret_cast<u8*>(s->first) - s->base));
        s->here = reinterpret_cast<attr_entry*>(copy + (reinterpret_cast<u8*>(s->here) - s->base));
        s->end = copy + bsize;
        s->base = copy;
    } else {
        copy = static_cast<u8*>(kzalloc(bsize, GFP_NOFS));
        if (!copy) {
            err = -ENOMEM;
            goto cleanup;
        }
        header_of(copy)->h_magic = EXT4_XATTR_MAGIC;
        header_of(copy)->h_blocks = 1;
        header_of(copy)->h_refcount = 1;
        s->base = copy;
        s->first = s->here = block_first(copy);
        s->end = copy + bsize;
        s->not_found = -ENODATA;
    }
    err = ext4_xattr_set_entry(req, s);
    if (err == -EIO) goto bad_block;
    if (err) goto cleanup;
    ext4_xattr_rehash(s->base, req->value ? s->here : nullptr);

placed:
    if (!is_last(s->first)) {
        new_bh = ext4_xattr_cache_find(i, s->base, &ce);
        if (new_bh && new_bh == bs->bh) {
            // Our own block already holds this table.
        } else if (new_bh) {
            // Share an identical block.
            inode_add_bytes(i, cluster_bytes(sb));
            counted = true;
            err = ext4_journal_get_write_access(handle, new_bh);
            if (err) goto cleanup;
            lock_buffer(new_bh);
            bh_header(new_bh)->h_refcount++;
            ext4_xattr_block_csum_set(i, new_bh);
            unlock_buffer(new_bh);
            err = __ext4_handle_dirty_metadata("ext4_handle_dirty_xattr_block", __LINE__, handle, i, new_bh);
            if (err) goto cleanup;
            counted = false;
        } else if (bs->bh && s->base == bdata(bs->bh)) {
            // Edited in place and unlike any other: keep it.
            new_bh = bs->bh;
            get_bh(new_bh);
        } else {
            // A new block near the inode.
            u64 goal = ext4_group_first_block_no(sb, ei->i_block_group);
            bool extents = ext4_test_inode_flag(i, IFL_EXTENTS);
            if (!extents) goal &= 0xFFFFFFFFULL;
            u64 block = ext4_new_meta_blocks(handle, i, goal, 0, nullptr, &err);
            if (err) goto cleanup;
            if (!extents && block > 0xFFFFFFFFULL) {
                // A block-mapped inode holds only 32-bit numbers.
                ext4_free_blocks(handle, i, nullptr, block, 1, FREE_BLOCKS_METADATA);
                err = -ENOSPC;
                goto cleanup;
            }
            new_bh = __getblk(sb->s_bdev, block, bsize);
            if (!new_bh) {
                err = -ENOMEM;
                ext4_free_blocks(handle, i, nullptr, block, 1, FREE_BLOCKS_METADATA);
                goto cleanup;
            }
            lock_buffer(new_bh);
            if (ext4_journal_get_create_access(handle, new_bh)) {
                unlock_buffer(new_bh);
                brelse(new_bh);
                new_bh = nullptr;
                err = -EIO;
                ext4_free_blocks(handle, i, nullptr, block, 1, FREE_BLOCKS_METADATA);
                goto cleanup;
            }
            memcpy(bdata(new_bh), s->base, bsize);
            set_buffer_flag(new_bh, BUF_UPTODATE);
            set_buffer_flag(new_bh, BUF_XATTR_VERIFIED);
            unlock_buffer(new_bh);
            ext4_xattr_cache_insert(cache, new_bh);
            err = dirty_block(handle, i, new_bh);
            if (err) goto cleanup;
        }
    }
    if (bs->bh && bs->bh != new_bh) ext4_xattr_release_block(handle, i, bs->bh);
    ei->i_file_acl = new_bh ? new_bh->b_blocknr : 0;
    err = 0;
    goto cleanup;

bad_block:
    __ext4_error_inode(i, "ext4_xattr_block_set", __LINE__, 0, "bad block %llu",
                       static_cast<unsigned long long>(ei->i_file_acl));
    err = -EIO;
cleanup:
    if (counted) inode_sub_bytes(i, cluster_bytes(sb));
    if (ce) mb_cache_entry_release(ce);
    brelse(new_bh);
    kfree(copy);
    return err;
}

}  // namespace

// ---- the inode's own area ----

int ext4_xattr_ibody_find(inode* i, attr_request* req, attr_ibody_find* is) {
    is->s.not_found = -ENODATA;
    ibody_area a;
    if (!ibody_area_of(i, &is->iloc, &a)) return 0;
    is->s.base = reinterpret_cast<u8*>(a.first);
    is->s.first = is->s.here = a.first;
    is->s.end = a.end;
    if (ext4_test_inode_state(i, IST_XATTR)) {
        int err = ext4_xattr_check_names(a.first, a.end, is->s.base);
        if (err) return err;
        err = ext4_xattr_find_entry(&is->s.here, req->name_index, req->name, static_cast<size_t>(a.end - is->s.base), false);
        if (err && err != -ENODATA) return err;
        is->s.not_found = err;
    }
    return 0;
}

int ext4_xattr_ibody_set(handle_t*, inode* i, attr_request* req, attr_ibody_find* is) {
    ibody_area a;
    if (!is->s.first || !ibody_area_of(i, &is->iloc, &a)) return -ENOSPC;
    // Without the magic the area holds no entries, whatever its bytes.
    if (!ext4_test_inode_state(i, IST_XATTR)) memset(a.header, 0, static_cast<size_t>(a.end - a.header));
    int err = ext4_xattr_set_entry(req, &is->s);
    if (err) return err;
    if (req->value) ext4_xattr_hash_entry(is->s.here, is->s.base);
    u32 magic = is_last(a.first) ? 0 : EXT4_XATTR_MAGIC;
    memcpy(a.header, &magic, 4);
    if (magic) ext4_set_inode_state(i, IST_XATTR);
    else ext4_clear_inode_state(i, IST_XATTR);
    return 0;
}

// ---- the operations ----

namespace {

// The area edited under its record's change (the attribute block's
// allocation dirties the inode, so never under the same change).
int ibody_change(handle_t* handle, inode* i, attr_request* req, attr_ibody_find* is) {
    ext4_record_change change(i, &is->iloc);
    return ext4_xattr_ibody_set(handle, i, req, is);
}

}  // namespace

int ext4_xattr_get(inode* i, int name_index, const char* name, void* buffer, size_t size) {
    if (strlen(name) > 255) return -ERANGE;
    down_read(&EXT4_I(i)->xattr_sem);
    int err = ext4_xattr_ibody_get(i, name_index, name, buffer, size);
    if (err == -ENODATA) err = ext4_xattr_block_get(i, name_index, name, buffer, size);
    up_read(&EXT4_I(i)->xattr_sem);
    return err;
}

ssize_t ext4_listxattr(dentry* d, char* buffer, size_t size) {
    inode* i = d->d_inode;
    ext4_incore_inode* ei = EXT4_I(i);
    ssize_t total = 0;
    down_read(&ei->xattr_sem);
    if (ext4_test_inode_state(i, IST_XATTR)) {
        ext4_iloc iloc;
        int err = __ext4_get_inode_loc(i, &iloc, 0);
        if (err) {
            total = err;
            goto out;
        }
        ibody_area a;
        if (ibody_area_of(i, &iloc, &a)) {
            err = ext4_xattr_check_names(a.first, a.end, reinterpret_cast<u8*>(a.first));
            total = err ? err : ext4_xattr_list_entries(d, a.first, buffer, size);
        }
        brelse(iloc.bh);
        if (total < 0) goto out;
        if (buffer) {
            buffer += total;
            size -= static_cast<size_t>(total);
        }
    }
    if (ei->i_file_acl) {
        buffer_head* bh = read_block(i, ei->i_file_acl);
        ssize_t n = -EIO;
        if (bh && !check_block(i, bh, "ext4_xattr_block_list", __LINE__)) {
            ext4_xattr_cache_insert(cache_of(i), bh);
            n = ext4_xattr_list_entries(d, block_first(bdata(bh)), buffer, size);
        }
        brelse(bh);
        total = n < 0 ? n : total + n;
    }
out:
    up_read(&ei->xattr_sem);
    return total;
}

int ext4_xattr_set_handle(handle_t* handle, inode* i, int name_index, const char* name, const void* value,
                          size_t len, int flags) {
    if (!name) return -EINVAL;
    if (strlen(name) > 255) return -ERANGE;
    ext4_incore_inode* ei = EXT4_I(i);
    attr_request req = {name_index, name, value, len};
    attr_ibody_find is = {};
    attr_block_find bs = {};
    is.s.not_found = bs.s.not_found = -ENODATA;
    down_write(&ei->xattr_sem);
    // Growing the record's extra part meanwhile would move the area.
    bool no_expand = ext4_test_inode_state(i, IST_NO_EXPAND);
    ext4_set_inode_state(i, IST_NO_EXPAND);
    int err = ext4_reserve_inode_write(handle, i, &is.iloc);
    if (err) goto cleanup;
    if (ext4_test_inode_state(i, IST_NEW)) {
        ext4_record_change change(i, &is.iloc);
        memset(ext4_raw_inode(&is.iloc), 0, EXT4_SB(i->i_sb)->s_inode_size);
        ext4_clear_inode_state(i, IST_NEW);
    }
    err = ext4_xattr_ibody_find(i, &req, &is);
    if (err) goto cleanup;
    if (is.s.not_found) err = ext4_xattr_block_find(i, &req, &bs);
    if (err) goto cleanup;
    if (is.s.not_found && bs.s.not_found) {
        if (flags & XATTR_REPLACE) err = -ENODATA;
        if (err || !value) goto cleanup;
    } else if (flags & XATTR_CREATE) {
        err = -EEXIST;
        goto cleanup;
    }
    if (!value) {
        err = !is.s.not_found ? ibody_change(handle, i, &req, &is) : ext4_xattr_block_set(handle, i, &req, &bs);
    } else {
        err = ibody_change(handle, i, &req, &is);
        if (!err && !bs.s.not_found) {
            req.value = nullptr;
            err = ext4_xattr_block_set(handle, i, &req, &bs);
        } else if (err == -ENOSPC) {
            if (ei->i_file_acl && !bs.s.base) {
                err = ext4_xattr_block_find(i, &req, &bs);
                if (err) goto cleanup;
            }
            err = ext4_xattr_block_set(handle, i, &req, &bs);
            if (!err && !is.s.not_found) {
                req.value = nullptr;
                err = ibody_change(handle, i, &req, &is);
            }
        }
    }
    if (!err) {
        super_block* sb = i->i_sb;
        if (!ext4_has_compat(sb, COMPAT_XATTR_BLOCKS)) {
            if (!__ext4_journal_get_write_access("ext4_xattr_update_super_block", __LINE__, handle,
                                                 EXT4_SB(sb)->s_sbh)) {
                ext4_set_compat(sb, COMPAT_XATTR_BLOCKS);
                ignore_result(__ext4_handle_dirty_super("ext4_xattr_update_super_block", __LINE__, handle, sb));
            }
        }
        i->i_ctime = ext4_current_time(i);
        if (!value) ext4_clear_inode_state(i, IST_NO_EXPAND);
        ext4_inline_data_moved(i, &is.iloc);
        err = ext4_mark_iloc_dirty(handle, i, &is.iloc);
        is.iloc.bh = nullptr;
        handle_sync_if(handle, i);
    }
cleanup:
    brelse(is.iloc.bh);
    brelse(bs.bh);
    if (!no_expand) ext4_clear_inode_state(i, IST_NO_EXPAND);
    up_write(&ei->xattr_sem);
    return err;
}

int ext4_xattr_set(inode* i, int name_index, const char* name, const void* value, size_t len, int flags) {
    super_block* sb = i->i_sb;
    int credits = ext4_has_incompat(sb, INCOMPAT_EXTENTS) ? 24 : 12;
    int retries = 0;
    bool evicted = false;
    for (;;) {
        handle_t* handle = ext4_journal_start(i, EXT4_HT_XATTR, credits);
        if (IS_ERR(handle)) return static_cast<int>(PTR_ERR(handle));
        int err = ext4_xattr_set_handle(handle, i, name_index, name, value, len, flags);
        int err2 = ext4_journal_stop(handle);
        // Neither the inode's area nor the block has room: an inline file's
        // content may give the area what it takes, once.
        if (err == -ENOSPC && value && !evicted && len < static_cast<size_t>(EXT4_SB(sb)->s_inode_size) &&
            ext4_has_inline_data(i)) {
            evicted = true;
            unsigned needed = ext4_xattr_entry_size(static_cast<unsigned>(strlen(name))) +
                              ext4_xattr_value_pad(static_cast<u32>(len));
            int e = ext4_try_to_evict_inline_data(i, needed);
            if (!e) continue;
            if (e != -ENOSPC) return e;
        }
        if (err == -ENOSPC && ext4_should_retry_alloc(sb, &retries)) continue;
        return err ? err : err2;
    }
}

// ---- growing the record's extra part ----

namespace {

u32 entry_total(const attr_entry* e) {
    return ext4_xattr_entry_size(e->e_name_len) + ext4_xattr_value_pad(e->e_value_size);
}

// The inline content's entry stays in the record: its readers find it
// there, never in the block.
bool is_inline_data_entry(const attr_entry* e) {
    return e->e_name_index == EXT4_XATTR_INDEX_SYSTEM && e->e_name_len == 4 && !memcmp(e->e_name, "data", 4);
}

// Free bytes of the inode's attribute block (a whole block when it has
// none), or EIO.
long block_room(inode* i) {
    ext4_incore_inode* ei = EXT4_I(i);
    unsigned bsize = static_cast<unsigned>(i->i_sb->s_blocksize);
    if (!ei->i_file_acl) return bsize;
    buffer_head* bh = read_block(i, ei->i_file_acl);
    if (!bh) return -EIO;
    long room = -EIO;
    if (!check_block(i, bh, "ext4_expand_extra_isize_ea", __LINE__)) {
        attr_entry* last;
        size_t min_offs;
        room = table_free(block_first(bdata(bh)), bdata(bh), bdata(bh) + bsize, &last, &min_offs);
    }
    brelse(bh);
    return room;
}

// The record's extra part made want bytes, in memory and in the record
// (its checksum covers the part's fields by that size).
void set_extra_isize(inode* i, u8* raw, unsigned want) {
    EXT4_I(i)->i_extra_isize = static_cast<u16>(want);
    reinterpret_cast<ext4_disk_inode*>(raw)->i_extra_isize = static_cast<u16>(want);
}

// Moves the magic word, the entry table and its end word of the record's
// area up by d bytes (the table has that much room); the values stay, so
// their offsets from the first entry shrink by d. The bytes left behind
// become extra fields, zeroed.
void ext4_xattr_shift_entries(inode* i, u8* raw, unsigned d) {
    ext4_incore_inode* ei = EXT4_I(i);
    u8* header = raw + EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize;
    auto* first = reinterpret_cast<attr_entry*>(header + 4);
    attr_entry* e = first;
    for (; !is_last(e); e = next_entry(e))
        if (e->e_value_size) e->e_value_offs = static_cast<u16>(e->e_value_offs - d);
    memmove(header + d, header, static_cast<size_t>(reinterpret_cast<u8*>(e) + 4 - header));
    memset(header, 0, d);
    set_extra_isize(i, raw, ei->i_extra_isize + d);
}

int expand_locked(handle_t* handle, inode* i, unsigned want, ext4_iloc* iloc) {
    ext4_incore_inode* ei = EXT4_I(i);
    u8* raw = reinterpret_cast<u8*>(ext4_raw_inode(iloc));
    unsigned isize = static_cast<unsigned>(EXT4_SB(i->i_sb)->s_inode_size);
    unsigned min_extra = EXT4_SB(i->i_sb)->s_es->s_min_extra_isize;
    bool tried_min = false;
retry:
    if (ei->i_extra_isize >= want) return 0;
    u8* header = raw + EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize;
    u32 magic;
    memcpy(&magic, header, 4);
    if (!ext4_test_inode_state(i, IST_XATTR) || magic != EXT4_XATTR_MAGIC) {
        // No attributes to move: the new bytes are extra fields.
        ext4_record_change change(i, iloc);
        memset(header, 0, want - ei->i_extra_isize);
        set_extra_isize(i, raw, want);
        return 0;
    }
    auto* first = reinterpret_cast<attr_entry*>(header + 4);
    if (ext4_xattr_check_names(first, raw + isize, reinterpret_cast<u8*>(first))) return -EIO;
    attr_entry* last;
    size_t min_offs;
    if (table_free(first, reinterpret_cast<u8*>(first), raw + isize, &last, &min_offs) >= static_cast<long>(want)) {
        ext4_record_change change(i, iloc);
        ext4_xattr_shift_entries(i, raw, want - ei->i_extra_isize);
        return 0;
    }
    long room = block_room(i);
    if (room < 0) return static_cast<int>(room);
    if (room < static_cast<long>(want)) {
        if (min_extra && !tried_min) {
            tried_min = true;
            want = min_extra;
            goto retry;
        }
        return -EPERM;
    }
    char name[256];
    while (ei->i_extra_isize < want) {
        unsigned growth = want - ei->i_extra_isize;
        first = reinterpret_cast<attr_entry*>(raw + EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize + 4);
        room = block_room(i);
        if (room < 0) return static_cast<int>(room);
        // The smallest entry that frees the growth still needed, else the
        // last smaller one; only entries that fit the block.
        attr_entry* pick = nullptr;
        attr_entry* smaller = nullptr;
        for (attr_entry* e = first; !is_last(e); e = next_entry(e)) {
            u32 total = entry_total(e);
            // A name with a zero byte could not be found again by name.
            if (is_inline_data_entry(e) || static_cast<long>(total) > room || memchr(e->e_name, 0, e->e_name_len))
                continue;
            if (total >= growth) {
                if (!pick || total < entry_total(pick)) pick = e;
            } else {
                smaller = e;
            }
        }
        if (!pick) pick = smaller;
        if (!pick) {
            if (min_extra && !tried_min) {
                tried_min = true;
                want = min_extra;
                if (ei->i_extra_isize >= want) return 0;
                continue;
            }
            return -EPERM;
        }
        u32 total = entry_total(pick);
        memcpy(name, pick->e_name, pick->e_name_len);
        name[pick->e_name_len] = 0;
        attr_request req = {pick->e_name_index, name, nullptr, pick->e_value_size};
        void* value = kmalloc(pick->e_value_size ? pick->e_value_size : 1, GFP_NOFS);
        if (!value) return -ENOMEM;
        memcpy(value, reinterpret_cast<u8*>(first) + pick->e_value_offs, pick->e_value_size);
        // Into the block first: a failure there leaves the attribute where
        // it was.
        req.value = value;
        attr_block_find bs = {};
        bs.s.not_found = -ENODATA;
        int err = ext4_xattr_block_find(i, &req, &bs);
        if (!err) err = ext4_xattr_block_set(handle, i, &req, &bs);
        brelse(bs.bh);
        kfree(value);
        if (err) return err;
        attr_ibody_find is = {};
        is.iloc = *iloc;
        req.value = nullptr;
        err = ext4_xattr_ibody_find(i, &req, &is);
        if (!err && is.s.not_found) err = -ENOSPC;
        if (err) return err;
        ext4_record_change change(i, iloc);
        err = ext4_xattr_ibody_set(handle, i, &req, &is);
        if (err) return err;
        ext4_xattr_shift_entries(i, raw, total < growth ? total : growth);
    }
    return 0;
}

}  // namespace

int ext4_expand_extra_isize_ea(inode* i, unsigned new_extra, ext4_iloc* iloc, handle_t* handle) {
    ext4_incore_inode* ei = EXT4_I(i);
    // A caller that holds the semaphore (or a reader of the area) makes
    // this a later try: the area must not move under them.
    if (!down_write_trylock(&ei->xattr_sem)) return 1;
    // Allocating the attribute block marks the inode dirty again.
    ext4_set_inode_state(i, IST_NO_EXPAND);
    int err = expand_locked(handle, i, new_extra, iloc);
    ext4_inline_data_moved(i, iloc);
    ext4_clear_inode_state(i, IST_NO_EXPAND);
    up_write(&ei->xattr_sem);
    return err;
}

void ext4_xattr_delete_inode(handle_t* handle, inode* i) {
    ext4_incore_inode* ei = EXT4_I(i);
    if (!ei->i_file_acl) return;
    buffer_head* bh = read_block(i, ei->i_file_acl);
    if (!bh) {
        __ext4_error_inode(i, __func__, __LINE__, 0, "block %llu read error",
                           static_cast<unsigned long long>(ei->i_file_acl));
        return;
    }
    if (bh_header(bh)->h_magic != EXT4_XATTR_MAGIC || bh_header(bh)->h_blocks != 1) {
        __ext4_error_inode(i, __func__, __LINE__, 0, "bad block %llu", static_cast<unsigned long long>(ei->i_file_acl));
        brelse(bh);
        return;
    }
    ext4_xattr_release_block(handle, i, bh);
    brelse(bh);
    ei->i_file_acl = 0;
}

// ---- the handlers ----

namespace {

size_t list_name(char* list, size_t room, const char* prefix, size_t prefix_len, const char* name, size_t len) {
    size_t total = prefix_len + len + 1;
    if (list && total <= room) {
        memcpy(list, prefix, prefix_len);
        memcpy(list + prefix_len, name, len);
        list[total - 1] = 0;
    }
    return total;
}

size_t ext4_xattr_user_list(dentry* d, char* list, size_t room, const char* name, size_t len, int) {
    if (!test_opt(d->d_sb, MNT_USER_XATTR)) return 0;
    return list_name(list, room, XATTR_USER_PREFIX, XATTR_USER_PREFIX_LEN, name, len);
}

int ext4_xattr_user_get(dentry* d, const char* name, void* buffer, size_t size, int) {
    if (!*name) return -EINVAL;
    if (!test_opt(d->d_sb, MNT_USER_XATTR)) return -EOPNOTSUPP;
    return ext4_xattr_get(d->d_inode, EXT4_XATTR_INDEX_USER, name, buffer, size);
}

int ext4_xattr_user_set(dentry* d, const char* name, const void* value, size_t size, int flags, int) {
    if (!*name) return -EINVAL;
    if (!test_opt(d->d_sb, MNT_USER_XATTR)) return -EOPNOTSUPP;
    return ext4_xattr_set(d->d_inode, EXT4_XATTR_INDEX_USER, name, value, size, flags);
}

size_t ext4_xattr_trusted_list(dentry*, char* list, size_t room, const char* name, size_t len, int) {
    if (!capable(CAP_SYS_ADMIN)) return 0;
    return list_name(list, room, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN, name, len);
}

int ext4_xattr_trusted_get(dentry* d, const char* name, void* buffer, size_t size, int) {
    if (!*name) return -EINVAL;
    return ext4_xattr_get(d->d_inode, EXT4_XATTR_INDEX_TRUSTED, name, buffer, size);
}

int ext4_xattr_trusted_set(dentry* d, const char* name, const void* value, size_t size, int flags, int) {
    if (!*name) return -EINVAL;
    return ext4_xattr_set(d->d_inode, EXT4_XATTR_INDEX_TRUSTED, name, value, size, flags);
}

constinit const xattr_handler ext4_xattr_user_handler = {XATTR_USER_PREFIX, 0, ext4_xattr_user_list, ext4_xattr_user_get, ext4_xattr_user_set};
constinit const xattr_handler ext4_xattr_trusted_handler = {XATTR_TRUSTED_PREFIX, 0, ext4_xattr_trusted_list, ext4_xattr_trusted_get,
                                                            ext4_xattr_trusted_set};

constinit const xattr_handler* const ext4_xattr_handler_map[5] = {nullptr, &ext4_xattr_user_handler, nullptr, nullptr,
                                                                  &ext4_xattr_trusted_handler};

}  // namespace

constinit const xattr_handler* const ext4_xattr_handlers[] = {&ext4_xattr_user_handler, &ext4_xattr_trusted_handler,
                                                              nullptr};

// ---- the block cache ----

mb_cache* ext4_xattr_create_cache() { return mb_cache_create("ext4_xattr", 10); }

void ext4_xattr_destroy_cache(mb_cache* cache) {
    if (cache) mb_cache_destroy(cache);
}

void ext4_xattr_put_super(super_block* sb) { mb_cache_shrink(sb->s_bdev); }
