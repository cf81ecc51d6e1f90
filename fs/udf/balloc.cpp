// UDF free space: single blocks allocated near a goal and runs freed,
// through a partition's space bitmap or its space table (an Unallocated
// Space Entry listing the free extents), with the integrity descriptor's
// free count kept in step.
#include <ulvek/errno.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "udf.h"

namespace {

constexpr u32 HEADER_BITS = 192;  // the Space Bitmap Descriptor's 24-byte header

u32* free_count_slot(super_block* sb, u16 part) {
    udf_sb_info* sbi = UDF_SB(sb);
    if (!sbi->integrity_buf) return nullptr;
    u8* lvid = bh_data(sbi->integrity_buf);
    if (part >= le32(lvid + 72) || 80 + 4ULL * (part + 1) > sb->s_blocksize) return nullptr;
    return reinterpret_cast<u32*>(lvid + 80 + 4 * part);
}

// Caller holds s_alloc_mutex.
void add_free_space(super_block* sb, u16 part, s32 delta) {
    u32* slot = free_count_slot(sb, part);
    if (!slot) return;
    u8* p = reinterpret_cast<u8*>(slot);
    u32 v = le32(p);
    if (v == 0xFFFFFFFF) return;  // unknown stays unknown
    put32(p, v + static_cast<u32>(delta));
    udf_mark_integrity_dirty(sb);
}

buffer_head* load_group(super_block* sb, udf_space_bitmap* bm, u32 g) {
    if (g >= bm->group_count) return nullptr;
    if (bm->group_bufs[g]) return bm->group_bufs[g];
    udf_sb_info* sbi = UDF_SB(sb);
    u32 pb = udf_get_pblock(sb, bm->ext_position + g, sbi->fs_part, 0);
    if (pb == UDF_INVALID_BLOCK) return nullptr;
    bm->group_bufs[g] = udf_tread(sb, pb);
    return bm->group_bufs[g];
}

bool test_bit_le(const u8* p, u32 bit) { return (p[bit >> 3] >> (bit & 7)) & 1; }
void set_bit_le(u8* p, u32 bit) { p[bit >> 3] |= static_cast<u8>(1u << (bit & 7)); }
void clear_bit_le(u8* p, u32 bit) { p[bit >> 3] &= static_cast<u8>(~(1u << (bit & 7))); }

void bitmap_free(super_block* sb, udf_space_bitmap* bm, udf_partition* map, u32 start, u32 count) {
    u32 bits_per = static_cast<u32>(sb->s_blocksize) << 3;
    u64 b = static_cast<u64>(start) + HEADER_BITS;
    u64 end = b + count;
    while (b < end) {
        u32 g = static_cast<u32>(b / bits_per), bit = static_cast<u32>(b % bits_per);
        u32 n = static_cast<u32>(min<u64>(end - b, bits_per - bit));
        buffer_head* bh = load_group(sb, bm, g);
        if (!bh) return;
        u32 freed = 0;
        for (u32 k = 0; k < n; k++)
            if (!test_bit_le(bh_data(bh), bit + k)) {
                set_bit_le(bh_data(bh), bit + k);
                freed++;
            }
        add_free_space(sb, UDF_SB(sb)->fs_part, static_cast<s32>(freed));
        mark_buffer_dirty(bh);
        b += n;
    }
    (void)map;
}

// A free bit in [from, to) of a group, or -1.
int find_bit(const u8* p, u32 from, u32 to) {
    for (u32 k = from; k < to; k++)
        if (test_bit_le(p, k)) return static_cast<int>(k);
    return -1;
}

// The first bit of a wholly free byte in [from, to), or -1.
int find_free_byte(const u8* p, u32 from, u32 to) {
    for (u32 k = (from + 7) & ~7u; k + 8 <= to; k += 8)
        if (p[k >> 3] == 0xFF) return static_cast<int>(k);
    return -1;
}

u32 bitmap_new_block(super_block* sb, udf_space_bitmap* bm, udf_partition* map, u16 part, u32 goal, int* err) {
    u32 bits_per = static_cast<u32>(sb->s_blocksize) << 3;
    if (goal >= map->block_count) goal = 0;
    for (int tries = 0; tries < 4; tries++) {
        u64 b = static_cast<u64>(goal) + HEADER_BITS;
        u32 g = static_cast<u32>(b / bits_per);
        int bit = -1;
        bool from_byte = false;
        buffer_head* bh = load_group(sb, bm, g);
        if (!bh) {
            *err = -EIO;
            return 0;
        }
        // The last group holds bits only up to the partition's end.
        auto group_end = [&](u32 gg) {
            u64 last = static_cast<u64>(map->block_count) + HEADER_BITS;
            u64 start = static_cast<u64>(gg) * bits_per;
            return static_cast<u32>(min<u64>(bits_per, last > start ? last - start : 0));
        };
        auto group_start = [](u32 gg) { return gg ? 0u : HEADER_BITS; };
        u32 gb = static_cast<u32>(b % bits_per);
        const u8* p = bh_data(bh);
        u32 gend = group_end(g);
        if (gb < gend && find_free_byte(p, group_start(g), gend) >= 0) {
            if (test_bit_le(p, gb)) bit = static_cast<int>(gb);
            if (bit < 0) bit = find_bit(p, gb, min<u32>((gb + 64) & ~63u, gend));
            if (bit < 0) {
                bit = find_free_byte(p, gb, gend);
                from_byte = bit >= 0;
            }
            if (bit < 0) bit = find_bit(p, gb, gend);
        }
        for (u32 step = 0; bit < 0 && step < 2 * bm->group_count; step++) {
            g = (g + 1) % bm->group_count;
            bh = load_group(sb, bm, g);
            if (!bh) {
                *err = -EIO;
                return 0;
            }
            p = bh_data(bh);
            gend = group_end(g);
            if (step < bm->group_count) {
                bit = find_free_byte(p, group_start(g), gend);
                from_byte = bit >= 0;
            } else {
                bit = find_bit(p, group_start(g), gend);
            }
        }
        if (bit < 0) {
            *err = -ENOSPC;
            return 0;
        }
        if (from_byte)
            for (int back = 0; back < 7 && bit > static_cast<int>(group_start(g)) && test_bit_le(p, bit - 1); back++)
                bit--;
        if (!test_bit_le(bh_data(bh), static_cast<u32>(bit))) continue;
        clear_bit_le(bh_data(bh), static_cast<u32>(bit));
        mark_buffer_dirty(bh);
        add_free_space(sb, part, -1);
        *err = 0;
        return static_cast<u32>(bit) + g * bits_per - HEADER_BITS;
    }
    *err = -ENOSPC;
    return 0;
}

// Takes the free run that starts exactly at `first`, up to count blocks;
// the first used block ends it. Caller holds s_alloc_mutex.
u32 bitmap_prealloc(super_block* sb, udf_space_bitmap* bm, udf_partition* map, u16 part, u32 first, u32 count) {
    if (first >= map->block_count) return 0;
    count = min(count, map->block_count - first);
    u32 bits_per = static_cast<u32>(sb->s_blocksize) << 3;
    u64 b = static_cast<u64>(first) + HEADER_BITS;
    u32 taken = 0;
    bool ended = false;
    while (count && !ended) {
        buffer_head* bh = load_group(sb, bm, static_cast<u32>(b / bits_per));
        if (!bh) break;
        bool changed = false;
        for (u32 bit = static_cast<u32>(b % bits_per); count && bit < bits_per; bit++, b++) {
            if (!test_bit_le(bh_data(bh), bit)) {
                ended = true;
                break;
            }
            clear_bit_le(bh_data(bh), bit);
            changed = true;
            count--;
            taken++;
        }
        if (changed) mark_buffer_dirty(bh);
    }
    if (taken) add_free_space(sb, part, -static_cast<s32>(taken));
    return taken;
}

// ---- space tables ----

// A table's free extents are read whole (the entry's descriptors and the
// extent blocks they continue into), edited in memory and written back.
// Extent blocks come from and go back to the table's own free extents:
// the allocator cannot be asked for them while it is held.
struct table_ext {
    u32 word;  // length word: kind in bits 30-31
    u32 loc;
};

struct table_list {
    table_ext* e = nullptr;
    unsigned n = 0, cap = 0;
    u32* aeds = nullptr;  // the extent blocks in chain order
    unsigned naeds = 0, aed_cap = 0;
    ~table_list() {
        kfree(e);
        kfree(aeds);
    }
    bool push(table_ext x) {
        if (!udf_grow_array(e, cap, n + 1)) return false;
        e[n++] = x;
        return true;
    }
    bool push_aed(u32 b) {
        if (!udf_grow_array(aeds, aed_cap, naeds + 1)) return false;
        aeds[naeds++] = b;
        return true;
    }
    void remove(unsigned k) {
        memmove(e + k, e + k + 1, (n - k - 1) * sizeof(table_ext));
        n--;
    }
};

unsigned table_ad_size(inode* t) { return UDF_I(t)->alloc_kind == AD_SHORT ? 8 : UDF_I(t)->alloc_kind == AD_LONG ? 16 : 0; }

u32 ext_blocks(super_block* sb, const table_ext& x) { return (x.word & EXT_LEN_MASK) >> sb->s_blocksize_bits; }

// -EIO for a chain that loops, leaves the partition or cannot be read.
int table_load(super_block* sb, inode* t, table_list* l) {
    udf_inode* ti = UDF_I(t);
    ad_position pos = {nullptr, 0, ti->icb_loc, 0, UDF_INVALID_BLOCK, false};
    udf_lb_addr loc;
    u32 len;
    int kind, err = 0;
    u32 limit = UDF_SB(sb)->maps[ti->icb_loc.part].block_count;
    while ((kind = udf_current_aext(t, &pos, &loc, &len, true)) != -1) {
        if (kind == static_cast<int>(EXT_NEXT)) {
            if (loc.part != ti->icb_loc.part || loc.block >= limit || ++pos.hops > limit || loc.block == pos.mark) {
                err = -EIO;
                break;
            }
            if (!(pos.hops & (pos.hops - 1))) pos.mark = loc.block;
            udf_release_pos(&pos);
            u32 pb = udf_get_pblock(sb, loc.block, loc.part, 0);
            pos.bh = pb == UDF_INVALID_BLOCK ? nullptr : udf_tread(sb, pb);
            if (!pos.bh) {
                err = -EIO;
                break;
            }
            if (!l->push_aed(loc.block)) {
                err = -ENOMEM;
                break;
            }
            pos.offset = 0;
            continue;
        }
        if (!l->push({len | (static_cast<u32>(kind) << 30), loc.block})) {
            err = -ENOMEM;
            break;
        }
    }
    udf_release_pos(&pos);
    return err;
}

constexpr u32 MAX_FREE_EXT = 0x40000000u;

// Adds the run start..start+count-1 to the list: an extent that ends
// where it starts grows up, one that starts after it grows down (each to
// the largest length a descriptor holds), the rest is appended.
bool list_free(super_block* sb, table_list* l, u32 start, u32 count) {
    unsigned bits = sb->s_blocksize_bits;
    u32 end = start + count - 1;
    for (unsigned k = 0; count && k < l->n; k++) {
        table_ext& x = l->e[k];
        u32 len = x.word & EXT_LEN_MASK;
        u32 room = (0x3FFFFFFF - len) >> bits;
        u32 take = min(room, count);
        if (!take) continue;
        if (x.loc + (len >> bits) == start) {
            x.word += take << bits;
            start += take;
            count -= take;
        } else if (x.loc == end + 1) {
            x.word += take << bits;
            x.loc -= take;
            end -= take;
            count -= take;
        }
    }
    while (count) {
        u32 take = min<u32>(count, (MAX_FREE_EXT - static_cast<u32>(sb->s_blocksize)) >> bits);
        if (!l->push({take << bits, start})) return false;
        start += take;
        count -= take;
    }
    return true;
}

// Extent blocks needed for n descriptors: each but the last gives one
// slot to the continuation.
unsigned aeds_needed(unsigned n, unsigned in_entry, unsigned per_aed) {
    if (n <= in_entry) return 0;
    unsigned rest = n - (in_entry - 1), need = 1;
    while (rest > per_aed) {
        rest -= per_aed - 1;
        need++;
    }
    return need;
}

void put_table_ad(u8* p, unsigned s, u32 word, u32 loc, u16 part) {
    memset(p, 0, s);
    put32(p, word);
    put32(p + 4, loc);
    if (s == 16) put16(p + 8, part);
}

// Writes the list back. Extent blocks the list outgrew come from the
// first block of its last free extent, and ones it no longer needs are
// freed into it; the free count follows both. Caller holds s_alloc_mutex.
int table_store(super_block* sb, inode* t, table_list* l) {
    udf_inode* ti = UDF_I(t);
    u16 fs_part = UDF_SB(sb)->fs_part, part = ti->icb_loc.part;
    unsigned s = table_ad_size(t), bs = static_cast<unsigned>(sb->s_blocksize);
    unsigned in_entry = (bs - USE_FIXED) / s, per_aed = (bs - AED_HEADER) / s;
    s32 delta = 0;  // blocks the chain gave back less those it took
    while (aeds_needed(l->n, in_entry, per_aed) > l->naeds) {
        unsigned k = l->n;
        while (k && !ext_blocks(sb, l->e[k - 1])) k--;
        if (!k) return -ENOSPC;
        table_ext& x = l->e[k - 1];
        if (!l->push_aed(x.loc)) return -ENOMEM;
        x.loc++;
        x.word -= bs;
        if (!ext_blocks(sb, x)) l->remove(k - 1);
        delta--;
    }
    // Surplus blocks go back only while the extent their freeing may add
    // still fits the chain that remains.
    while (l->naeds && aeds_needed(l->n + 1, in_entry, per_aed) < l->naeds) {
        if (!list_free(sb, l, l->aeds[--l->naeds], 1)) return -ENOMEM;
        delta++;
    }
    // Every buffer first: a missing one changes nothing.
    buffer_head* bhs[8] = {};
    buffer_head** aed_bh = l->naeds <= 8 ? bhs : static_cast<buffer_head**>(kzalloc(l->naeds * sizeof(buffer_head*), GFP_NOFS));
    u8* scratch = static_cast<u8*>(kmalloc(bs, GFP_NOFS));
    int err = aed_bh && scratch ? 0 : -ENOMEM;
    for (unsigned k = 0; !err && k < l->naeds; k++) {
        u32 pb = udf_get_pblock(sb, l->aeds[k], part, 0);
        aed_bh[k] = pb == UDF_INVALID_BLOCK ? nullptr : udf_tgetblk(sb, pb);
        if (!aed_bh[k]) err = -EIO;
    }
    if (!err) {
        unsigned idx = 0, used = 0;
        u8* area = ti->ext_area;
        unsigned take = l->naeds ? min(l->n, in_entry - 1) : l->n;
        for (; idx < take; idx++, used += s) put_table_ad(area + used, s, l->e[idx].word, l->e[idx].loc, part);
        if (l->naeds) {
            put_table_ad(area + used, s, (EXT_NEXT << 30) | bs, l->aeds[0], part);
            used += s;
        }
        if (ti->ad_len > used) memset(area + used, 0, ti->ad_len - used);
        ti->ad_len = used;
        udf_dirty(t);
        u32 prev = ti->icb_loc.block;
        for (unsigned k = 0; k < l->naeds; k++) {
            bool last = k + 1 == l->naeds;
            unsigned cnt = min(l->n - idx, last ? per_aed : per_aed - 1);
            memset(scratch, 0, bs);
            unsigned off = AED_HEADER;
            for (unsigned c = 0; c < cnt; c++, idx++, off += s)
                put_table_ad(scratch + off, s, l->e[idx].word, l->e[idx].loc, part);
            if (!last) {
                put_table_ad(scratch + off, s, (EXT_NEXT << 30) | bs, l->aeds[k + 1], part);
                off += s;
            }
            put32(scratch + 16, prev);
            put32(scratch + 20, off - AED_HEADER);
            udf_new_tag(scratch, TAG_AED, udf_tag_version(sb), 1, l->aeds[k], off);
            buffer_head* bh = aed_bh[k];
            lock_buffer(bh);
            bool changed = !buffer_uptodate(bh) || memcmp(bh_data(bh), scratch, bs);
            if (changed) memcpy(bh_data(bh), scratch, bs);
            set_buffer_flag(bh, BUF_UPTODATE);
            unlock_buffer(bh);
            if (changed) mark_buffer_dirty(bh);
            prev = l->aeds[k];
        }
    }
    for (unsigned k = 0; aed_bh && k < l->naeds; k++) brelse(aed_bh[k]);
    if (aed_bh != bhs) kfree(aed_bh);
    kfree(scratch);
    if (!err && delta) add_free_space(sb, fs_part, delta);
    return err;
}

u32 table_new_block(super_block* sb, inode* t, udf_partition* map, u16 part, u32 goal, int* err) {
    *err = -ENOSPC;
    if (!table_ad_size(t)) return 0;
    if (goal >= map->block_count) goal = 0;
    table_list l;
    int lerr = table_load(sb, t, &l);
    if (lerr) {
        *err = lerr;
        return 0;
    }
    int best = -1;
    u64 best_dist = ~0ULL;
    for (unsigned k = 0; k < l.n; k++) {
        u64 loc = l.e[k].loc, n = ext_blocks(sb, l.e[k]);
        if (!n) continue;  // an empty extent hands out nothing
        u64 dist = goal >= loc && goal < loc + n ? 0 : goal >= loc + n ? goal - (loc + n) : loc - goal;
        if (dist < best_dist) {
            best_dist = dist;
            best = static_cast<int>(k);
            if (!dist) break;
        }
    }
    if (best < 0) return 0;
    table_ext& x = l.e[best];
    u32 block = x.loc;
    x.loc++;
    x.word -= static_cast<u32>(sb->s_blocksize);
    if (!ext_blocks(sb, x)) l.remove(static_cast<unsigned>(best));
    lerr = table_store(sb, t, &l);
    if (lerr) {
        *err = lerr;
        return 0;
    }
    add_free_space(sb, part, -1);
    *err = 0;
    return block;
}

// Takes up to count blocks from the free extent that starts exactly at
// `first`. Caller holds s_alloc_mutex.
u32 table_prealloc(super_block* sb, inode* t, udf_partition* map, u16 part, u32 first, u32 count) {
    if (!table_ad_size(t) || first >= map->block_count) return 0;
    table_list l;
    if (table_load(sb, t, &l)) return 0;
    for (unsigned k = 0; k < l.n; k++) {
        table_ext& x = l.e[k];
        u32 n = ext_blocks(sb, x);
        if (x.loc != first || !n) continue;
        u32 taken = min(n, count);
        x.word -= taken << sb->s_blocksize_bits;
        x.loc += taken;
        if (!ext_blocks(sb, x)) l.remove(k);
        if (table_store(sb, t, &l)) return 0;
        add_free_space(sb, part, -static_cast<s32>(taken));
        return taken;
    }
    return 0;
}

// A table that cannot be read or written keeps the run out of its list:
// the blocks stay unlisted rather than a damaged chain be rewritten.
void table_free(super_block* sb, inode* t, u32 start, u32 count) {
    if (!table_ad_size(t)) return;
    table_list l;
    if (table_load(sb, t, &l) || !list_free(sb, &l, start, count) || table_store(sb, t, &l)) return;
    add_free_space(sb, UDF_SB(sb)->fs_part, static_cast<s32>(count));
}

// Runs the bitmap or the table operation on the partition's space map:
// the unallocated space's when it has one, else the freed space's; 0
// without either.
template <typename OnBitmap, typename OnTable>
u32 on_space_map(udf_partition* map, OnBitmap on_bitmap, OnTable on_table) {
    if (map->part_flags & pflag_unalloc_bitmap) return on_bitmap(map->unalloc_space.bitmap);
    if (map->part_flags & pflag_unalloc_table) return on_table(map->unalloc_space.table);
    if (map->part_flags & pflag_freed_bitmap) return on_bitmap(map->freed_space.bitmap);
    if (map->part_flags & pflag_freed_table) return on_table(map->freed_space.table);
    return 0;
}

}  // namespace

u32 udf_new_block(super_block* sb, inode* i, u16 part, u32 goal, int* err) {
    udf_sb_info* sbi = UDF_SB(sb);
    *err = -EIO;
    if (part >= sbi->nr_maps) return 0;
    udf_partition* map = &sbi->maps[part];
    u32 block = 0;
    {
        mutex_guard g(&sbi->s_alloc_mutex);
        block = on_space_map(
            map, [&](udf_space_bitmap* bm) { return bitmap_new_block(sb, bm, map, part, goal, err); },
            [&](inode* t) { return table_new_block(sb, t, map, part, goal, err); });
    }
    if (!*err && i) inode_add_bytes(i, static_cast<loff_t>(sb->s_blocksize));
    return block;
}

u32 udf_prealloc_blocks(super_block* sb, inode* i, u16 part, u32 first, u32 count) {
    udf_sb_info* sbi = UDF_SB(sb);
    if (part >= sbi->nr_maps || !count) return 0;
    udf_partition* map = &sbi->maps[part];
    u32 taken = 0;
    {
        mutex_guard g(&sbi->s_alloc_mutex);
        taken = on_space_map(
            map, [&](udf_space_bitmap* bm) { return bitmap_prealloc(sb, bm, map, part, first, count); },
            [&](inode* t) { return table_prealloc(sb, t, map, part, first, count); });
    }
    if (taken && i) inode_add_bytes(i, static_cast<loff_t>(taken) * sb->s_blocksize);
    return taken;
}

void udf_free_blocks(super_block* sb, inode* i, udf_lb_addr loc, u32 offset, u32 count) {
    udf_sb_info* sbi = UDF_SB(sb);
    if (loc.part >= sbi->nr_maps || !count) return;
    udf_partition* map = &sbi->maps[loc.part];
    u64 start = static_cast<u64>(loc.block) + offset;
    if (start + count > map->block_count) return;
    {
        mutex_guard g(&sbi->s_alloc_mutex);
        u32 s = static_cast<u32>(start);
        on_space_map(
            map,
            [&](udf_space_bitmap* bm) {
                bitmap_free(sb, bm, map, s, count);
                return 0u;
            },
            [&](inode* t) {
                table_free(sb, t, s, count);
                return 0u;
            });
    }
    if (i) inode_sub_bytes(i, static_cast<loff_t>(count) * sb->s_blocksize);
}
