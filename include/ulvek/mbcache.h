// The metadata block cache: which blocks of a device hold which content
// (a 32-bit key), so that a file system can find a block with the content
// it needs and share it. Entries are held shared (finds) or exclusively
// (allocation, get); idle ones sit on one LRU for all caches.
#pragma once

#include <asm/atomic.h>
#include <ulvek/compiler.h>
#include <ulvek/gfp.h>
#include <ulvek/list.h>
#include <ulvek/fs.h>

struct bdev;
struct mb_cache;
struct mb_cache_chain;

struct mb_cache_entry {
    list_link e_lru_list;  // on the LRU while idle, else empty
    mb_cache* e_cache;
    unsigned short e_used;    // readers, plus the writer bias while a writer holds it
    unsigned short e_queued;  // tasks waiting for it
    atomic_t e_refcnt;        // finders between the chain lock and the entry lock
    bdev* e_bdev;
    sector_t e_block;
    hash_list_link e_block_list;
    hash_list_link e_index_list;
    u32 e_key;
    mb_cache_chain* e_block_hash_p;
    mb_cache_chain* e_index_hash_p;
};

mb_cache* mb_cache_create(const char* name, int bucket_bits);
void mb_cache_destroy(mb_cache* cache);
// Frees every idle entry of a device, in any cache.
void mb_cache_shrink(bdev* dev);

// An entry held for writing, not yet in the tables, or null.
mb_cache_entry* mb_cache_entry_alloc(mb_cache* cache, gfp_t gfp);
// 0, or -EBUSY when the block is cached already.
__must_check int mb_cache_entry_insert(mb_cache_entry* ce, bdev* dev, sector_t block, u32 key);
void mb_cache_entry_release(mb_cache_entry* ce);
// Out of both tables, then released.
void mb_cache_entry_free(mb_cache_entry* ce);
// The block's entry held for writing (waiting for its users), or null.
mb_cache_entry* mb_cache_entry_get(mb_cache* cache, bdev* dev, sector_t block);
// The first or next entry of dev with key, held for reading; null at the
// end, ERR_PTR(-EAGAIN) when the one found left the cache meanwhile.
// find_next releases prev.
mb_cache_entry* mb_cache_entry_find_first(mb_cache* cache, bdev* dev, u32 key);
mb_cache_entry* mb_cache_entry_find_next(mb_cache_entry* prev, bdev* dev, u32 key);
