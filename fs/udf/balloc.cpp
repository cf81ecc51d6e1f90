// UDF free space: single blocks allocated near a goal and runs freed,
// through a partition's space bitmap or its space table (an Unallocated
// Space Entry listing the free extents), with the integrity descriptor's
// free count kept in step.
#include <ulvek/errno.h>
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

// The table's descriptors are rewritten whole: it lives in one entry
// (tables that continue in extent blocks are not changed here).
struct table_ext {
    u32 len;  // length word
    u32 loc;
};

unsigned table_ad_size(inode* t) { return UDF_I(t)->alloc_kind == AD_SHORT ? 8 : UDF_I(t)->alloc_kind == AD_LONG ? 16 : 0; }

u8* table_area(inode* t) { return UDF_I(t)->ext_area; }

u32 table_new_block(super_block* sb, inode* t, udf_partition* map, u16 part, u32 goal, int* err) {
    udf_inode_info* ti = UDF_I(t);
    unsigned s = table_ad_size(t);
    *err = -ENOSPC;
    if (!s) return 0;
    if (goal >= map->block_count) goal = 0;
    unsigned bits = sb->s_blocksize_bits;
    u8* area = table_area(t);
    int best = -1;
    u64 best_dist = ~0ULL;
    for (unsigned off = 0; off + s <= ti->ad_len; off += s) {
        u32 word = le32(area + off);
        if (!word) break;
        if ((word >> 30) == EXT_NEXT) break;
        u32 loc = le32(area + off + 4), n = (word & EXT_LEN_MASK) >> bits;
        if (!n) continue;  // an empty extent hands out nothing
        u64 dist = goal >= loc && goal < static_cast<u64>(loc) + n ? 0
                   : goal >= static_cast<u64>(loc) + n          ? goal - (static_cast<u64>(loc) + n)
                                                                 : loc - goal;
        if (dist < best_dist) {
            best_dist = dist;
            best = static_cast<int>(off);
            if (!dist) break;
        }
    }
    if (best < 0) return 0;
    u8* ad = area + best;
    u32 word = le32(ad), loc = le32(ad + 4);
    if ((word & EXT_LEN_MASK) == sb->s_blocksize) {
        memmove(ad, ad + s, ti->ad_len - best - s);
        memset(area + ti->ad_len - s, 0, s);
        ti->ad_len -= s;
    } else {
        put32(ad, word - static_cast<u32>(sb->s_blocksize));
        put32(ad + 4, loc + 1);
    }
    udf_dirty(t);
    add_free_space(sb, part, -1);
    *err = 0;
    return loc;
}

// Takes up to count blocks from the free extent that starts exactly at
// `first`. Caller holds s_alloc_mutex.
u32 table_prealloc(super_block* sb, inode* t, udf_partition* map, u16 part, u32 first, u32 count) {
    udf_inode_info* ti = UDF_I(t);
    unsigned s = table_ad_size(t);
    if (!s || first >= map->block_count) return 0;
    unsigned bits = sb->s_blocksize_bits;
    u8* area = table_area(t);
    for (unsigned off = 0; off + s <= ti->ad_len; off += s) {
        u32 word = le32(area + off);
        if (!word || (word >> 30) == EXT_NEXT) break;
        if (le32(area + off + 4) != first) continue;
        u32 n = (word & EXT_LEN_MASK) >> bits, taken;
        if (!n) return 0;
        if (n > count) {
            taken = count;
            put32(area + off, word - (count << bits));
            put32(area + off + 4, first + count);
        } else {
            taken = n;
            memmove(area + off, area + off + s, ti->ad_len - off - s);
            memset(area + ti->ad_len - s, 0, s);
            ti->ad_len -= s;
        }
        udf_dirty(t);
        add_free_space(sb, part, -static_cast<s32>(taken));
        return taken;
    }
    return 0;
}

void table_free(super_block* sb, inode* t, u32 start, u32 count) {
    udf_inode_info* ti = UDF_I(t);
    unsigned s = table_ad_size(t);
    if (!s) return;
    unsigned bits = sb->s_blocksize_bits;
    u8* area = table_area(t);
    u32 end = start + count - 1;
    add_free_space(sb, UDF_SB(sb)->fs_part, static_cast<s32>(count));
    for (unsigned off = 0; count && off + s <= ti->ad_len; off += s) {
        u32 word = le32(area + off);
        if (!word || (word >> 30) == EXT_NEXT) break;
        u32 loc = le32(area + off + 4), len = word & EXT_LEN_MASK;
        u32 room = (0x3FFFFFFF - len) >> bits;
        if (loc + (len >> bits) == start) {
            u32 take = min(room, count);
            put32(area + off, word + (take << bits));
            start += take;
            count -= take;
        } else if (loc == end + 1) {
            u32 take = min(room, count);
            put32(area + off, word + (take << bits));
            put32(area + off + 4, loc - take);
            end -= take;
            count -= take;
        }
    }
    while (count) {
        // A table whose entry is full keeps the run out of its list: the
        // blocks stay unlisted rather than the entry overflow its block.
        if (udf_data_start(ti) + ti->ad_len + s > sb->s_blocksize) break;
        u32 take = min<u32>(count, (0x40000000u - static_cast<u32>(sb->s_blocksize)) >> bits);
        u8* ad = area + ti->ad_len;
        memset(ad, 0, s);
        put32(ad, take << bits);
        put32(ad + 4, start);
        if (s == 16) put16(ad + 8, ti->icb_loc.part);
        ti->ad_len += s;
        start += take;
        count -= take;
    }
    udf_dirty(t);
}

// Runs the bitmap or the table operation on the partition's space map:
// the unallocated space's when it has one, else the freed space's; 0
// without either.
template <typename OnBitmap, typename OnTable>
u32 on_space_map(udf_partition* map, OnBitmap on_bitmap, OnTable on_table) {
    if (map->part_flags & PF_UNALLOC_BITMAP) return on_bitmap(map->unalloc_space.bitmap);
    if (map->part_flags & PF_UNALLOC_TABLE) return on_table(map->unalloc_space.table);
    if (map->part_flags & PF_FREED_BITMAP) return on_bitmap(map->freed_space.bitmap);
    if (map->part_flags & PF_FREED_TABLE) return on_table(map->freed_space.table);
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
