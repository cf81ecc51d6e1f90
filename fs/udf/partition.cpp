// UDF partitions: the map table from the Logical Volume Descriptor, each
// entry completed from its Partition Descriptor, and the translation of
// (partition, block) to a device block through plain, virtual (VAT),
// sparable and metadata partitions.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/pagemap.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "../internal.h"
#include "udf.h"

namespace {

// The map table's bound: an entry is never indexed by a reference from the
// medium before this check.
udf_partition* map_of(super_block* sb, u16 part) {
    udf_sb_info* sbi = UDF_SB(sb);
    // A null result covers both an unmounted table (nr_maps is 0) and a number past its end, so
    // callers need just one test before they use the entry.
    return part < sbi->nr_maps ? &sbi->maps[part] : nullptr;
}

// Reads the little-endian word at byte off of a file's data (in-entry or
// the block that holds it).
bool file_word(super_block* sb, inode* f, u64 off, u32* out) {
    udf_inode* ui = UDF_I(f);
    // The whole word must lie inside the file: with a size of 100 the last readable offset is 96.
    if (off + 4 > static_cast<u64>(i_size_read(f))) return false;
    if (ui->alloc_kind == AD_IN_ICB) {
        // In-entry data starts ea_len bytes into ext_area and runs for ad_len bytes, so the word
        // is checked against that length as well as against i_size before it is read.
        if (off + 4 > ui->ad_len) return false;
        *out = le32(ui->ext_area + ui->ea_len + off);
        return true;
    }
    // The mapped block is already the device's: read it as it stands.
    buffer_head* bh = udf_bread(f, off >> sb->s_blocksize_bits);
    // A block that cannot be read gives false and leaves *out untouched, so callers must test the
    // result before using the word.
    if (!bh) return false;
    *out = le32(bh_data(bh) + (off & (sb->s_blocksize - 1)));
    brelse(bh);
    return true;
}

// Looks the block up as an index into the VAT and passes the location found there to
// udf_get_pblock, in the partition that holds the VAT itself. With vat_start 0, block 5 is the
// word at bytes 20 to 23. The offset is added after the lookup, not to the index.
u32 get_pblock_virt(super_block* sb, u32 block, u16 part, u32 offset) {
    udf_sb_info* sbi = UDF_SB(sb);
    udf_partition* map = &sbi->maps[part];
    // vat_entries stays 0 until load_vat has run, so lookups made before that fail here and never
    // touch sbi->vat.
    if (block >= map->vat_entries || !sbi->vat) return UDF_INVALID_BLOCK;
    u32 loc;
    if (!file_word(sb, sbi->vat, map->vat_start + 4ULL * block, &loc)) return UDF_INVALID_BLOCK;
    u16 vat_part = UDF_I(sbi->vat)->icb_loc.part;
    // A VAT that claims to live in the virtual partition would make udf_get_pblock call back into
    // this function without end.
    if (vat_part == part) return UDF_INVALID_BLOCK;
    return udf_get_pblock(sb, loc, vat_part, offset);
}

// Replaces the address when the block's packet has an entry in the sparing table, and otherwise
// computes it as for a plain partition. The table is keyed by the packet's first block relative to
// the partition. With a packet length of 32, block 70 and offset 3 give b = 73, packet 64 and a
// remainder of 9.
u32 get_pblock_spar(super_block* sb, u32 block, u16 part, u32 offset) {
    udf_partition* map = &UDF_SB(sb)->maps[part];
    u32 b = block + offset;
    u32 packet = b & ~static_cast<u32>(map->packet_len - 1);
    for (buffer_head* bh : map->sparing_bufs) {
        if (!bh) continue;
        const u8* st = bh_data(bh);
        // load_sparable_map kept this buffer only after checking that all n entries fit in the
        // block, so the loop needs no further bound.
        unsigned n = le16(st + 48);
        for (unsigned k = 0; k < n; k++) {
            const u8* e = st + 56 + 8 * k;
            u32 orig = le32(e);
            // Entries are sorted by original packet, so the first larger one ends the search, and
            // so does any value from 0xFFFFFFF0 up.
            if (orig >= 0xFFFFFFF0 || orig > packet) break;
            // The second word of an entry is a device block already, so start_block is not added
            // to it.
            if (orig == packet) return le32(e + 4) + (b & (map->packet_len - 1));
        }
        // The first loaded copy decides, whether or not it had an entry; the remaining copies are
        // not searched.
        break;
    }
    return map->start_block + block + offset;
}

// Opens a metadata, or mirror, file and accepts it only if it uses short allocation descriptors.
// The result is an inode reference the caller must keep or drop, or an ERR_PTR, never null for the
// rejected kind, so test it with IS_ERR.
inode* find_metadata_inode(super_block* sb, u32 block, u16 part) {
    inode* i = __udf_iget(sb, {block, part}, true);
    if (IS_ERR(i)) {
        udf_warn(sb, "metadata inode efe not found\n");
        return i;
    }
    if (UDF_I(i)->alloc_kind != AD_SHORT) {
        udf_warn(sb, "metadata inode efe does not have short allocation descriptors!\n");
        iput(i);
        return static_cast<inode*>(ERR_PTR(-EIO));
    }
    return i;
}

// Translates a block of the metadata partition by treating it as a block number within file f:
// inode_bmap finds the extent, and the block there goes through udf_get_pblock once more.
u32 meta_map(super_block* sb, inode* f, u32 block, u16 part, u32 offset) {
    ad_position pos;
    udf_lb_addr loc;
    u32 len, boff;
    int kind = inode_bmap(f, block, &pos, &loc, &len, &boff);
    // The position is needed just for the lookup, so it is released before the result is tested
    // and no return path can leak it.
    udf_release_pos(&pos);
    if (kind != EXT_RECORDED) return UDF_INVALID_BLOCK;
    return udf_get_pblock(sb, loc.block, UDF_SB(sb)->maps[part].part_number, boff + offset);
}

// Tries the main metadata file first and falls back to the mirror when that gives no block. If the
// mirror is already the only file, its failure is final.
u32 get_pblock_meta(super_block* sb, u32 block, u16 part, u32 offset) {
    udf_partition* map = &UDF_SB(sb)->maps[part];
    inode* f = map->meta_inode ? map->meta_inode : map->mirror_inode;
    if (!f) return UDF_INVALID_BLOCK;
    u32 r = meta_map(sb, f, block, part, offset);
    if (r != UDF_INVALID_BLOCK || !map->meta_inode) return r;
    udf_warn(sb, "error reading from METADATA, trying to read from MIRROR\n");
    if (!(map->meta_flags & META_MIRROR_LOADED)) {
        // The flag is set before the attempt, so a mirror that fails to open is tried once and not
        // again on each later failed lookup.
        map->meta_flags |= META_MIRROR_LOADED;
        inode* m = find_metadata_inode(sb, map->mirror_file_loc, map->part_number);
        map->mirror_inode = IS_ERR(m) ? nullptr : m;
    }
    if (!map->mirror_inode) return UDF_INVALID_BLOCK;
    return meta_map(sb, map->mirror_inode, block, part, offset);
}

}  // namespace

// The entry point for all translation. Virtual and metadata handlers call back into it with
// another partition, while a map without a handler is a plain offset: start_block 257, block 10
// and offset 2 give 269.
u32 udf_get_pblock(super_block* sb, u32 block, u16 part, u32 offset) {
    udf_partition* map = map_of(sb, part);
    if (!map) return UDF_INVALID_BLOCK;
    if (map->translate) return map->translate(sb, block, part, offset);
    return map->start_block + block + offset;
}

buffer_head* udf_read_ptagged(super_block* sb, udf_lb_addr loc, u32 offset, u16* ident) {
    // Two different addresses are passed: the device block to read, and the partition-relative
    // block that the descriptor's tag is expected to carry.
    return udf_read_tagged(sb, udf_get_pblock(sb, loc.block, loc.part, offset), loc.block + offset, ident);
}

u32 udf_compute_nr_groups(super_block* sb, u16 part) {
    // The sum is done in 64 bits because block_count may be close to the 32-bit limit. With
    // 2048-byte blocks a group holds 16384 bits, so 16192 blocks plus 192 still fit one group and
    // 16193 need two.
    u64 bits = static_cast<u64>(UDF_SB(sb)->maps[part].block_count) + 192;
    u64 per = 8ULL * sb->s_blocksize;
    return static_cast<u32>((bits + per - 1) / per);
}

// ---- building the table ----

namespace {

// Compares from byte 1 of the entity and only over the length of text, so this is a prefix match;
// trailing bytes in the identifier are ignored.
bool ident_is(const u8* entity, const char* text) { return !strncmp(reinterpret_cast<const char*>(entity + 1), text, strlen(text)); }

int load_sparable_map(super_block* sb, udf_partition* map, const u8* m) {
    map->map_type = PT_SPARABLE;
    map->packet_len = le16(m + 40);
    // The packet length must be a non-zero power of two, since lookups and relocation use
    // packet_len - 1 as a bit mask.
    if (!map->packet_len || (map->packet_len & (map->packet_len - 1))) {
        udf_err(sb, "error loading logical volume descriptor: Invalid packet length %u\n", map->packet_len);
        return -EIO;
    }
    unsigned n = m[42];
    // n also bounds the index into sparing_bufs below.
    if (n > 4) {
        udf_err(sb, "error loading logical volume descriptor: Too many sparing tables (%d)\n", n);
        return -EIO;
    }
    for (unsigned j = 0; j < n; j++) {
        u32 loc = le32(m + 48 + 4 * j);
        u16 ident;
        buffer_head* bh = udf_read_tagged(sb, loc, loc, &ident);
        // An unreadable or rejected copy just leaves its slot null. Even with no copy at all the
        // map loads, and get_pblock_spar then returns plain addresses.
        if (!bh) continue;
        const u8* st = bh_data(bh);
        // The length test is what lets later code walk the entries unchecked: a 2048-byte block
        // has room for (2048 - 56) / 8 = 249 of them.
        if (ident != TAG_SPARING_TABLE || !ident_is(st + 16, "*UDF Sparing Table") ||
            56 + 8UL * le16(st + 48) > sb->s_blocksize) {
            brelse(bh);
            continue;
        }
        // The buffer's reference now belongs to the map and is held until udf_sb_free_partitions
        // drops it.
        map->sparing_bufs[j] = bh;
    }
    map->translate = get_pblock_spar;
    return 0;
}

}  // namespace

// Builds sbi->maps from the descriptor's map table. It fills in only what the table itself holds;
// start, size and space structures come later from udf_load_partdesc, which finds its maps by
// part_number.
int udf_load_logicalvol(super_block* sb, const u8* lvd) {
    udf_sb_info* sbi = UDF_SB(sb);
    u32 table_len = le32(lvd + 264), count = le32(lvd + 268);
    if (table_len > sb->s_blocksize - 440) {
        udf_err(sb, "error loading logical volume descriptor: Partition table too long (%u > %lu)\n", table_len,
                static_cast<unsigned long>(sb->s_blocksize - 440));
        return -EIO;
    }
    if (!count) {
        sbi->nr_maps = 0;
        return 0;
    }
    // nr_maps is 16 bits wide; a larger count is a damaged descriptor.
    if (count > 0xFFFF) {
        udf_err(sb, "Unable to allocate space for %d partition maps\n", static_cast<int>(count));
        sbi->nr_maps = 0;
        return -ENOMEM;
    }
    // Zeroed memory matters: an entry the loop skips or does not recognise keeps a null translate,
    // no flags and no inodes, which both translation and freeing can handle.
    sbi->maps = static_cast<udf_partition*>(kcalloc(count, sizeof(udf_partition), GFP_KERNEL));
    if (!sbi->maps) {
        udf_err(sb, "Unable to allocate space for %d partition maps\n", static_cast<int>(count));
        sbi->nr_maps = 0;
        return -ENOMEM;
    }
    sbi->nr_maps = static_cast<u16>(count);
    const u8* base = lvd + 440;
    for (u32 off = 0, k = 0; off < table_len && k < count; k++) {
        const u8* m = base + off;
        u8 type = m[0], len = m[1];
        // A zero length would leave off where it is and fill every remaining entry from the same
        // bytes.
        if (off + 2 > table_len || !len) break;
        udf_partition* map = &sbi->maps[k];
        // A map's fields must lie inside the table it claims to belong to.
        if (type == 1 && len >= 6 && off + 6 <= table_len) {
            map->map_type = PT_PHYSICAL;
            map->vol_seq = le16(m + 2);
            map->part_number = le16(m + 4);
        } else if (type == 2 && len >= 64 && off + 64 <= table_len) {
            if (ident_is(m + 4, "*UDF Virtual Partition")) {
                // The two kinds differ in where the VAT keeps its entries, which load_vat sorts
                // out.
                map->map_type = le16(m + 28) < 0x0200 ? PT_VIRTUAL15 : PT_VIRTUAL20;
                map->translate = get_pblock_virt;
            } else if (ident_is(m + 4, "*UDF Sparable Partition")) {
                int err = load_sparable_map(sb, map, m);
                // On failure the table stays attached to sbi, together with sparing buffers
                // already stored, so udf_sb_free_partitions can release them.
                if (err) return err;
            } else if (ident_is(m + 4, "*UDF Metadata Partition")) {
                map->map_type = PT_METADATA;
                map->translate = get_pblock_meta;
                map->meta_file_loc = le32(m + 40);
                map->mirror_file_loc = le32(m + 44);
                map->bitmap_file_loc = le32(m + 48);
                map->alloc_unit = le32(m + 52);
                map->align_unit = le16(m + 56);
                if (m[58] & 1) map->meta_flags |= META_DUPLICATE;
            }
            map->vol_seq = le16(m + 36);
            map->part_number = le16(m + 38);
        }
        // k advances for unrecognised maps too, because partition references on the medium are
        // indexes into this table and must keep their positions.
        off += len;
    }
    return 0;
}

namespace {

// Finds the VAT inode near the end of the recorded area and works out where its entries start and
// how many there are. The physical map must already have its start_block, since the search uses it
// to turn device blocks into partition blocks.
int load_vat(super_block* sb, u16 index, u16 type1_index) {
    udf_sb_info* sbi = UDF_SB(sb);
    udf_partition* map = &sbi->maps[index];
    udf_partition* phys = &sbi->maps[type1_index];
    u32 last = static_cast<u32>((i_size_read(sb->s_bdev->bd_inode) >> sb->s_blocksize_bits) - 1);
    u32 starts[2] = {sbi->final_block, last};
    for (int round = 0; round < 2 && !sbi->vat; round++) {
        if (round == 1) {
            if (sbi->final_block == last) break;
            printk(KERN_NOTICE
                   "UDF-fs: Failed to read VAT inode from the last recorded block (%lu), retrying with the last block of "
                   "the device (%lu).\n",
                   static_cast<unsigned long>(sbi->final_block), static_cast<unsigned long>(last));
        }
        u32 start = starts[round];
        // Tries the start block and up to three before it, so a start of 1000 covers 1000 down to
        // 997, and never goes below the partition's first block.
        for (u32 b = start; b + 3 >= start && b >= phys->start_block && b != UDF_INVALID_BLOCK; b--) {
            inode* i = __udf_iget(sb, {b - phys->start_block, type1_index}, true);
            if (!IS_ERR(i)) {
                sbi->vat = i;
                break;
            }
            // Decrementing an unsigned 0 would wrap to the highest block number.
            if (!b) break;
        }
    }
    if (!sbi->vat) return -EIO;
    loff_t size = i_size_read(sbi->vat);
    if (map->map_type == PT_VIRTUAL15) {
        map->vat_start = 0;
        // Here the entries come first and the last 36 bytes of the file are not entries: a size of
        // 436 gives 100. A file of 36 bytes or fewer gives an empty table.
        map->vat_entries = size > 36 ? static_cast<u32>((size - 36) / 4) : 0;
    } else {
        u32 w;
        if (!file_word(sb, sbi->vat, 0, &w)) return -EIO;
        // In this layout the low 16 bits of the first word give the offset of the first entry. An
        // offset of 152 in a file of 552 bytes leaves (552 - 152) / 4 = 100 entries.
        map->vat_start = static_cast<u16>(w);
        map->vat_entries = size > map->vat_start ? static_cast<u32>((size - map->vat_start) / 4) : 0;
    }
    return 0;
}

// Opens the main metadata file, or the mirror if that fails; with the main file present the mirror
// is left for get_pblock_meta to open on demand. Inodes stored before an error stay in the map for
// udf_sb_free_partitions.
int load_metadata_files(super_block* sb, u16 index) {
    udf_partition* map = &UDF_SB(sb)->maps[index];
    inode* i = find_metadata_inode(sb, map->meta_file_loc, map->part_number);
    if (IS_ERR(i)) {
        i = find_metadata_inode(sb, map->mirror_file_loc, map->part_number);
        if (IS_ERR(i)) {
            udf_err(sb, "Both metadata and mirror metadata inode efe can not found\n");
            return static_cast<int>(PTR_ERR(i));
        }
        map->mirror_inode = i;
    } else {
        map->meta_inode = i;
    }
    if (map->bitmap_file_loc != UDF_INVALID_BLOCK) {
        i = __udf_iget(sb, {map->bitmap_file_loc, map->part_number}, true);
        if (IS_ERR(i)) {
            // The bitmap file is required only for a writable mount, so a read-only one continues
            // with a null bitmap_inode.
            if (!(sb->s_flags & MS_RDONLY)) {
                udf_err(sb, "bitmap inode efe not found and attempted read-write mount\n");
                return static_cast<int>(PTR_ERR(i));
            }
            udf_warn(sb, "bitmap inode efe not found but it's ok since the disc is mounted read-only\n");
        } else {
            map->bitmap_inode = i;
        }
    }
    return 0;
}

// Allocates one buffer slot per bitmap group, all null at first. block_count must be set
// beforehand, as the number of groups is computed from it.
udf_space_bitmap* alloc_bitmap(super_block* sb, u16 index) {
    u32 groups = udf_compute_nr_groups(sb, index);
    size_t size = sizeof(udf_space_bitmap) + groups * sizeof(buffer_head*);
    auto* b = static_cast<udf_space_bitmap*>(size <= PAGE_SIZE ? kzalloc(size, GFP_KERNEL) : vzalloc(size));
    if (b) b->group_count = groups;
    return b;
}

void free_bitmap(udf_space_bitmap* b) {
    if (!b) return;
    for (u32 k = 0; k < b->group_count; k++) brelse(b->group_bufs[k]);
    // This must repeat the size test of alloc_bitmap exactly, as it decides which allocator the
    // memory goes back to.
    if (sizeof(udf_space_bitmap) + b->group_count * sizeof(buffer_head*) <= PAGE_SIZE) kfree(b);
    else vfree(b);
}

// Copies the partition's place, size and access type into one map and attaches its free-space
// structures. Place and size are set first because alloc_bitmap and the inode lookup below depend
// on them.
int fill_partdesc_info(super_block* sb, const u8* pd, u16 index) {
    udf_partition* map = &UDF_SB(sb)->maps[index];
    map->block_count = le32(pd + 192);
    map->start_block = le32(pd + 188);
    static constexpr u16 access[] = {0, pflag_read_only, pflag_write_once, pflag_rewritable, pflag_overwritable};
    u32 at = le32(pd + 184);
    // Values outside 1 to 4 add no access flag and are not treated as an error.
    if (at >= 1 && at <= 4) map->part_flags |= access[at];
    const char* id = reinterpret_cast<const char*>(pd + 25);
    // With any other contents identifier the partition keeps its range but gets no space
    // structures, and that counts as success.
    if (strncmp(id, "+NSR02", 7) && strncmp(id, "+NSR03", 7)) return 0;
    // A space recorded both as a table and as a bitmap is kept as the
    // bitmap alone: one structure per space.
    const unsigned where[2][2] = {{56, 64}, {80, 88}};
    for (int s = 0; s < 2; s++) {
        auto& slot = s ? map->freed_space : map->unalloc_space;
        u16 tflag = s ? pflag_freed_table : pflag_unalloc_table, bflag = s ? pflag_freed_bitmap : pflag_unalloc_bitmap;
        // Each offset leads to a length followed by a position; a zero length means the structure
        // is absent.
        if (le32(pd + where[s][1])) {
            udf_space_bitmap* b = alloc_bitmap(sb, index);
            if (!b) return -ENOMEM;
            b->ext_position = le32(pd + where[s][1] + 4);
            slot.bitmap = b;
            map->part_flags |= bflag;
        } else if (le32(pd + where[s][0])) {
            inode* i = __udf_iget(sb, {le32(pd + where[s][0] + 4), index}, true);
            if (IS_ERR(i)) return static_cast<int>(PTR_ERR(i));
            slot.table = i;
            // The flag tells later code which member of slot is in use. It is set only after the
            // pointer is stored, so a failure above leaves nothing for udf_sb_free_partitions to
            // release by mistake.
            map->part_flags |= tflag;
        }
    }
    return 0;
}

}  // namespace

// Applies one Partition Descriptor to the maps that carry its number: a physical or sparable one,
// and possibly a virtual or metadata one layered on it. An unreadable block gives -EAGAIN, while a
// different descriptor or an unmatched number is ignored with 0.
int udf_load_partdesc(super_block* sb, u32 block) {
    udf_sb_info* sbi = UDF_SB(sb);
    u16 ident;
    buffer_head* bh = udf_read_tagged(sb, block, block, &ident);
    if (!bh) return -EAGAIN;
    int err = 0;
    const u8* pd = bh_data(bh);
    u16 number = le16(pd + 22);
    int phys = -1, other = -1;
    if (ident != TAG_PD) goto out;
    for (u16 k = 0; k < sbi->nr_maps; k++) {
        udf_partition* m = &sbi->maps[k];
        if (m->part_number != number) continue;
        if (phys < 0 && (m->map_type == PT_PHYSICAL || m->map_type == PT_SPARABLE)) phys = k;
        if (other < 0 && (m->map_type == PT_VIRTUAL15 || m->map_type == PT_VIRTUAL20 || m->map_type == PT_METADATA))
            other = k;
    }
    if (phys < 0) goto out;
    // The underlying map is completed first, because opening the VAT or the metadata files reads
    // through it.
    err = fill_partdesc_info(sb, pd, static_cast<u16>(phys));
    if (err || other < 0) goto out;
    err = fill_partdesc_info(sb, pd, static_cast<u16>(other));
    if (err) goto out;
    if (sbi->maps[other].map_type == PT_METADATA) {
        err = load_metadata_files(sb, static_cast<u16>(other));
        if (err) _udf_err(sb, "udf_load_partdesc", "error loading MetaData partition map %d\n", other);
    } else if (!(sb->s_flags & MS_RDONLY)) {
        // A virtual partition is supported for reading only, so a writable mount is refused before
        // the VAT is searched for.
        err = -EACCES;
    } else {
        err = load_vat(sb, static_cast<u16>(other), static_cast<u16>(phys));
    }
out:
    brelse(bh);
    return err;
}

// Releases everything the maps own, including the remains of a load that failed halfway. maps is
// cleared at the end, so a second call returns at once.
void udf_sb_free_partitions(super_block* sb) {
    udf_sb_info* sbi = UDF_SB(sb);
    if (!sbi->maps) return;
    for (u16 k = 0; k < sbi->nr_maps; k++) {
        udf_partition* m = &sbi->maps[k];
        // The flags must be consulted here, since a non-null slot alone does not say whether it
        // holds a table inode or a bitmap.
        if (m->part_flags & pflag_unalloc_table) iput(m->unalloc_space.table);
        if (m->part_flags & pflag_freed_table) iput(m->freed_space.table);
        if (m->part_flags & pflag_unalloc_bitmap) free_bitmap(m->unalloc_space.bitmap);
        if (m->part_flags & pflag_freed_bitmap) free_bitmap(m->freed_space.bitmap);
        for (buffer_head*& bh : m->sparing_bufs) {
            brelse(bh);
            bh = nullptr;
        }
        if (m->meta_inode) iput(m->meta_inode);
        if (m->mirror_inode) iput(m->mirror_inode);
        if (m->bitmap_inode) iput(m->bitmap_inode);
        m->meta_inode = m->mirror_inode = m->bitmap_inode = nullptr;
    }
    kfree(sbi->maps);
    sbi->maps = nullptr;
    sbi->nr_maps = 0;
}

namespace {

// Subtracting after the lower bound is known to hold avoids the overflow that first + count could
// cause near the top of the 32-bit range.
bool in_run(u64 block, u32 first, u32 count) { return block >= first && block - first < count; }

// The device side of a packet's move, under s_alloc_mutex: each block's
// current contents (the cached buffer, else what the old packet holds)
// go to the spare, the old buffers are forgotten so that nothing still
// queued for them reaches the damaged packet, and bitmap blocks the
// mount keeps are swapped for their new buffers.
void move_packet_blocks(super_block* sb, u32 old_first, u32 new_first, u32 count) {
    udf_sb_info* sbi = UDF_SB(sb);
    unsigned bs = static_cast<unsigned>(sb->s_blocksize);
    for (u32 k = 0; k < count; k++) {
        buffer_head* old_bh = __find_get_block(sb->s_bdev, old_first + k, bs);
        // A cached buffer that is not up to date holds no usable contents, so it is dropped and
        // the block is read from the old packet instead.
        if (old_bh && !buffer_uptodate(old_bh)) {
            brelse(old_bh);
            old_bh = nullptr;
        }
        if (!old_bh) old_bh = __bread(sb->s_bdev, old_first + k, bs);
        buffer_head* new_bh = udf_tgetblk(sb, new_first + k);
        if (!new_bh) {
            brelse(old_bh);
            continue;
        }
        lock_buffer(new_bh);
        if (old_bh) {
            lock_buffer(old_bh);
            memcpy(bh_data(new_bh), bh_data(old_bh), bs);
            unlock_buffer(old_bh);
        } else {
            // Unreadable where it was: the spare holds zeroes, not another
            // packet's leftovers.
            udf_warn(sb, "block %u unreadable while relocating\n", old_first + k);
            memset(bh_data(new_bh), 0, bs);
        }
        // The buffer was filled completely in memory, so it is marked valid without reading the
        // spare from the device.
        set_buffer_flag(new_bh, BUF_UPTODATE);
        unlock_buffer(new_bh);
        mark_buffer_dirty(new_bh);
        for (u16 m = 0; m < sbi->nr_maps; m++) {
            udf_partition* map = &sbi->maps[m];
            udf_space_bitmap* bms[2] = {map->part_flags & pflag_unalloc_bitmap ? map->unalloc_space.bitmap : nullptr,
                                        map->part_flags & pflag_freed_bitmap ? map->freed_space.bitmap : nullptr};
            for (udf_space_bitmap* bm : bms)
                for (u32 gi = 0; bm && gi < bm->group_count; gi++)
                    if (bm->group_bufs[gi] && bm->group_bufs[gi]->b_blocknr == old_first + k) {
                        // The bitmap slot owns a reference of its own, so one is taken for the new
                        // buffer before the slot's reference to the old one is dropped.
                        get_bh(new_bh);
                        brelse(bm->group_bufs[gi]);
                        bm->group_bufs[gi] = new_bh;
                    }
        }
        brelse(new_bh);
        if (old_bh) __bforget(old_bh);
    }
}

// The file side, outside s_alloc_mutex (page locks come first): buffers
// of cached file pages that were mapped into the old packet point at the
// spare, and those holding data are written there; extent caches are
// dropped.
void remap_file_buffers(super_block* sb, u32 old_first, u32 new_first, u32 count) {
    inode* toput = nullptr;
    spin_lock(&inode_sb_list_lock);
    inode* i;
    list_for_each_entry(i, &sb->s_inodes, i_sb_list) {
        spin_lock(&i->i_lock);
        // Inodes still being set up or already being torn down cannot be pinned, so they are
        // passed over.
        if (i->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
            spin_unlock(&i->i_lock);
            continue;
        }
        // The reference keeps this inode on the list while the list lock is dropped for the
        // sleeping work below, so the walk can continue from it.
        ihold_nocheck(i);
        spin_unlock(&i->i_lock);
        spin_unlock(&inode_sb_list_lock);
        if (UDF_I(i)->ext_area) udf_clear_extent_cache(i);
        page* pages[16];
        unsigned long index = 0;
        unsigned n;
        while ((n = find_get_pages(i->i_mapping, index, 16, pages))) {
            for (unsigned k = 0; k < n; k++) {
                page* p = pages[k];
                index = p->index + 1;
                lock_page(p);
                // Writeback already under way may still be using the old block number, so it has
                // to finish before the number changes.
                wait_on_page_writeback(p);
                // The page was found without its lock and may have left the file in the meantime,
                // so its mapping is checked again once it is locked.
                if (p->mapping == i->i_mapping && page_has_buffers(p)) {
                    buffer_head* head = page_buffers(p);
                    buffer_head* bh = head;
                    do {
                        if (buffer_mapped(bh) && bh->b_dev == sb->s_bdev && in_run(bh->b_blocknr, old_first, count)) {
                            lock_buffer(bh);
                            // The position inside the packet is kept: with old_first 320 and
                            // new_first 896, block 325 becomes 901.
                            bh->b_blocknr = bh->b_blocknr - old_first + new_first;
                            unlock_buffer(bh);
                            // The page's copy is the newer one: the device
                            // cache's copy of the block must not overwrite it.
                            if (buffer_uptodate(bh)) {
                                mark_buffer_dirty(bh);
                                unmap_underlying_metadata(sb->s_bdev, bh->b_blocknr);
                            }
                        }
                        bh = bh->b_page_next;
                    } while (bh != head);
                }
                unlock_page(p);
                put_page(p);
            }
        }
        // The previous inode is released only now, with no spinlock held, because iput may sleep.
        // The current one stays pinned until the walk has moved past it.
        if (toput) iput(toput);
        toput = i;
        spin_lock(&inode_sb_list_lock);
    }
    spin_unlock(&inode_sb_list_lock);
    if (toput) iput(toput);
}

int relocate_in_table(super_block* sb, u32 old_block, u32* new_block, u32* moved_from, u32* moved_count);

}  // namespace

// Moves a damaged packet of a sparable partition to a spare packet. What
// the packet held, cached or recorded, moves with it: buffers still
// mapped to the old place would otherwise send later writes to the
// damaged packet while reads find the spare's old contents. 0 with
// *new_block, or 1 when nothing can move.
int udf_relocate_blocks(super_block* sb, u32 old_block, u32* new_block) {
    u32 from = 0, count = 0;
    int ret = relocate_in_table(sb, old_block, new_block, &from, &count);
    // Subtracting the position within the packet gives the spare's first block: 901 - (325 - 320)
    // = 896. count remains 0 if the packet had been mapped earlier, and then no buffers need to
    // change.
    if (!ret && count) remap_file_buffers(sb, from, *new_block - (old_block - from), count);
    return ret;
}

namespace {

// The table's change. The tables stay sorted by original location and
// every loaded copy gets the same change; a copy whose length differs
// from the first's would take an entry index it does not have, so it is
// left alone (and reported) rather than written past its end. A packet
// newly mapped has its blocks moved and *moved_count set.
int relocate_in_table(super_block* sb, u32 old_block, u32* new_block, u32* moved_from, u32* moved_count) {
    udf_sb_info* sbi = UDF_SB(sb);
    // The guard ends with this function, so the mutex is free again before udf_relocate_blocks
    // starts taking page locks.
    mutex_guard g(&sbi->s_alloc_mutex);
    udf_partition* map = nullptr;
    for (u16 k = 0; k < sbi->nr_maps; k++) {
        udf_partition* m = &sbi->maps[k];
        if (old_block > m->start_block && old_block - m->start_block < m->block_count) {
            map = m;
            break;
        }
    }
    if (!map || map->map_type != PT_SPARABLE) return 1;
    u32 rel = old_block - map->start_block;
    // With start_block 256 and packets of 32, device block 325 gives rel 69, packet 64 and within
    // 5.
    u32 packet = rel & ~static_cast<u32>(map->packet_len - 1), within = rel & (map->packet_len - 1);
    buffer_head* first = nullptr;
    for (buffer_head* bh : map->sparing_bufs)
        if (bh) {
            first = bh;
            break;
        }
    if (!first) return 1;
    u8* st = bh_data(first);
    unsigned n = le16(st + 48);
    if (!n) return 1;
    auto entry = [](buffer_head* bh, unsigned k) { return bh_data(bh) + 56 + 8 * k; };
    // Applies one change to every copy of the table and reseals each.
    auto each_copy = [&](auto change) {
        for (buffer_head* bh : map->sparing_bufs) {
            if (!bh) continue;
            if (le16(bh_data(bh) + 48) != n) {
                udf_warn(sb, "sparing table copies differ in length; one copy left unchanged\n");
                continue;
            }
            change(bh);
            // The tag is renewed after the change, since it has to match the entries as they now
            // stand.
            udf_update_tag(bh_data(bh), 56 + 8 * n);
            mark_buffer_dirty(bh);
        }
    };
    auto moved = [&](u32 spare) {
        *moved_from = map->start_block + packet;
        *moved_count = map->packet_len;
        move_packet_blocks(sb, *moved_from, spare, map->packet_len);
    };
    unsigned k = 0;
    for (; k < n; k++) {
        u32 orig = le32(entry(first, k));
        // All entries before this free one are smaller than packet, so filling it in place keeps
        // the table sorted.
        if (orig == 0xFFFFFFFF) {
            each_copy([&](buffer_head* bh) { put32(entry(bh, k), packet); });
            *new_block = le32(entry(first, k) + 4) + within;
            moved(le32(entry(first, k) + 4));
            return 0;
        }
        // The packet already has a spare, so its address is returned and neither the table nor any
        // data is touched.
        if (orig == packet) {
            *new_block = le32(entry(first, k) + 4) + within;
            return 0;
        }
        if (orig > packet) break;
    }
    // The new entry belongs at k, which is occupied, so the next free entry is sought to supply
    // the spare. If none is left, nothing has been changed yet and 1 is returned.
    unsigned l = k;
    while (l < n && le32(entry(first, l)) != 0xFFFFFFFF) l++;
    if (l >= n) return 1;
    each_copy([&](buffer_head* bh) {
        u8 taken[8];
        memcpy(taken, entry(bh, l), 8);
        put32(taken, packet);
        // Entries k to l - 1 move up one place, spare addresses included, and the free entry lands
        // at k with its own spare. For originals 32, 128, free and packet 64, k is 1 and l is 2,
        // giving 32, 64, 128. The ranges overlap, hence memmove.
        memmove(entry(bh, k + 1), entry(bh, k), 8 * (l - k));
        memcpy(entry(bh, k), taken, 8);
    });
    *new_block = le32(entry(first, k) + 4) + within;
    moved(le32(entry(first, k) + 4));
    return 0;
}

}  // namespace
