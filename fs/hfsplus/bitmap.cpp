// HFS+ allocation bitmap: one bit per allocation block (set when in use,
// most significant bit first) in the data of the allocation file, read and
// changed through its page cache.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/pagemap.h>
#include <ulvek/printk.h>
#include <ulvek/writeback.h>

#include "hfsplus.h"

namespace {

constexpr u32 BITS_PER_PAGE = PAGE_CACHE_SIZE * 8;

u8* bitmap_page(super_block* sb, u32 index, page** out) {
    page* p = read_mapping_page(HFSPLUS_SB(sb)->alloc_file->i_mapping, index, nullptr);
    if (IS_ERR(p)) return nullptr;
    *out = p;
    return static_cast<u8*>(page_address(p));
}

bool test_block(const u8* map, u32 bit) { return map[bit / 8] & (0x80 >> (bit % 8)); }

}  // namespace

// The first block of a run of up to *max clear blocks between offset and
// size (the run is marked used and *max set to its length), or size when
// every block there is in use.
u32 hfsplus_block_allocate(super_block* sb, u32 size, u32 offset, u32* max) {
    hfsplus_mount_info* sbi = HFSPLUS_SB(sb);
    if (!*max) return size;
    // The bitmap holds no more bits than the allocation file has bytes.
    u64 bits = static_cast<u64>(i_size_read(sbi->alloc_file)) * 8;
    if (size > bits) size = static_cast<u32>(bits);
    mutex_lock(&sbi->alloc_mutex);
    u32 start = size;
    u32 count = 0;
    page* p = nullptr;
    u8* map = nullptr;
    u32 page_index = ~0u;
    for (u32 bit = offset; bit < size; bit++) {
        if (bit / BITS_PER_PAGE != page_index) {
            if (p) put_page(p);
            p = nullptr;
            page_index = bit / BITS_PER_PAGE;
            map = bitmap_page(sb, page_index, &p);
            if (!map) break;
        }
        u32 in_page = bit % BITS_PER_PAGE;
        // Whole used bytes are skipped at once.
        if (!(in_page & 7) && map[in_page / 8] == 0xFF && start == size) {
            bit += 7;
            continue;
        }
        if (start == size) {
            if (test_block(map, in_page)) continue;
            start = bit;
        } else if (test_block(map, in_page) || count == *max) {
            break;
        }
        map[in_page / 8] |= static_cast<u8>(0x80 >> (in_page % 8));
        ignore_result(set_page_dirty(p));
        count++;
        if (count == *max) break;
    }
    if (p) put_page(p);
    *max = count;
    if (count) {
        sbi->free_blocks -= count;
        hfsplus_mark_mdb_dirty(sb);
    } else {
        start = size;
    }
    mutex_unlock(&sbi->alloc_mutex);
    return start;
}

int hfsplus_block_free(super_block* sb, u32 offset, u32 count) {
    hfsplus_mount_info* sbi = HFSPLUS_SB(sb);
    if (!count) return 0;
    if (static_cast<u64>(offset) + count > sbi->total_blocks) return -ENOENT;
    mutex_lock(&sbi->alloc_mutex);
    page* p = nullptr;
    u8* map = nullptr;
    u32 page_index = ~0u;
    int err = 0;
    for (u32 bit = offset; bit < offset + count; bit++) {
        if (bit / BITS_PER_PAGE != page_index) {
            if (p) put_page(p);
            p = nullptr;
            page_index = bit / BITS_PER_PAGE;
            map = bitmap_page(sb, page_index, &p);
            if (!map) {
                printk(KERN_CRIT "hfsplus: unable to mark blocks free: error %ld\n", static_cast<long>(-EIO));
                err = -EIO;
                break;
            }
        }
        u32 in_page = bit % BITS_PER_PAGE;
        map[in_page / 8] &= static_cast<u8>(~(0x80 >> (in_page % 8)));
        ignore_result(set_page_dirty(p));
    }
    if (p) put_page(p);
    if (!err) {
        sbi->free_blocks += count;
        hfsplus_mark_mdb_dirty(sb);
    }
    mutex_unlock(&sbi->alloc_mutex);
    return err;
}
