// Buffer heads: the records and their accounting, the ring of buffers of a
// page, the per-CPU cache of recent device buffers, the lookup and
// creation of device blocks, and buffer I/O with its completions.
#include <ulvek/backing-dev.h>
#include <ulvek/bio.h>
#include <ulvek/blkdev.h>
#include <ulvek/buffer_head.h>
#include <ulvek/bug.h>
#include <ulvek/cpu.h>
#include <ulvek/cpumask.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/log2.h>
#include <ulvek/panic.h>
#include <ulvek/vmstat.h>
#include <ulvek/mm.h>
#include <ulvek/notifier.h>
#include <ulvek/pagemap.h>
#include <ulvek/percpu.h>
#include <ulvek/printk.h>
#include <ulvek/ratelimit.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/smp.h>
#include <ulvek/string.h>
#include <ulvek/swap.h>
#include <ulvek/wait.h>

#include "internal.h"

// Keeps one buffer_head per block of a page, linked in a ring hung from the page, and moves those
// blocks to and from a block device. A lookup tries the per-CPU cache, then the device's page
// cache; __getblk_slow creates the buffers when both miss. The synchronous paths lock a buffer,
// set b_done and take a reference, and the completion unlocks it and drops that reference. The
// page lock and the mapping's assoc_lock guard the ring, and one referenced, dirty or locked
// buffer keeps the whole ring from being freed.
int buffer_heads_over_limit;  // read by reclaim

namespace {

constexpr unsigned BH_LRU_SIZE = 16;
constexpr int RECALC_INTERVAL = 4096;

kmem_cache* bh_cachep;
unsigned long max_buffer_heads;

// Each filled slot owns one reference to its buffer, so a cached buffer also keeps its page's ring
// from being freed until the slot is emptied or reused.
struct bh_lru {
    buffer_head* bhs[BH_LRU_SIZE];
};
DEFINE_PER_CPU(bh_lru, bh_lrus);

struct bh_accounting {
    // A buffer may be freed on another CPU than the one that allocated it, so a single count can
    // be negative; only the sum has a meaning.
    int nr;     // allocated minus freed on this CPU
    int ratelimit;
};
DEFINE_PER_CPU(bh_accounting, bh_accounting);

// Summing over the CPUs is costly, so it is done rarely: from a counter of 0, 4096 calls return
// early and the next one sums and starts again. Callers have interrupts off.
void recalc_bh_state() {
    if (this_cpu(bh_accounting).ratelimit++ < RECALC_INTERVAL) return;
    this_cpu(bh_accounting).ratelimit = 0;
    long total = 0;
    unsigned cpu;
    for_each_online_cpu(cpu) total += per_cpu(bh_accounting, cpu).nr;
    buffer_heads_over_limit = total > static_cast<long>(max_buffer_heads);
}

}  // namespace

// ---- records ----

buffer_head* alloc_buffer_head(gfp_t gfp) {
    auto* bh = static_cast<buffer_head*>(kmem_cache_alloc(bh_cachep, gfp | __GFP_ZERO));
    if (bh) {
        // free_buffer_head tests this link with list_empty, and a link that is merely zeroed would
        // not count as empty.
        INIT_LIST_HEAD(&bh->b_assoc_link);
        unsigned long flags;
        // An interrupt on this CPU that allocates or frees a buffer would otherwise change the
        // counters in the middle of an update.
        local_irq_save(flags);
        this_cpu(bh_accounting).nr++;
        recalc_bh_state();
        local_irq_restore(flags);
    }
    return bh;
}
EXPORT_SYMBOL(alloc_buffer_head);

void free_buffer_head(buffer_head* bh) {
    // A buffer still on an inode's list would leave that list pointing into freed memory, so it
    // must be unlinked first.
    BUG_ON(!list_empty(&bh->b_assoc_link));
    kmem_cache_free(bh_cachep, bh);
    unsigned long flags;
    local_irq_save(flags);
    this_cpu(bh_accounting).nr--;
    recalc_bh_state();
    local_irq_restore(flags);
}
EXPORT_SYMBOL(free_buffer_head);

void set_bh_page(buffer_head* bh, page* p, unsigned long offset) {
    BUG_ON(offset >= PAGE_SIZE);
    bh->b_owner_page = p;
    // _submit_bh takes the low bits of this address as the offset of the data within the page.
    bh->b_addr = static_cast<char*>(page_address(p)) + offset;
}
EXPORT_SYMBOL(set_bh_page);

void init_buffer(buffer_head* bh, bh_end_io_t done, void* fs_data) {
    bh->b_done = done;
    bh->b_fs_data = fs_data;
}
EXPORT_SYMBOL(init_buffer);

// A buffer used again keeps its page among the active ones.
void touch_buffer(buffer_head* bh) { mark_page_accessed(bh->b_owner_page); }
EXPORT_SYMBOL(touch_buffer);

namespace {

// Wakes the flushers and reclaims before an allocation is tried again.
void free_more_memory() {
    wakeup_flusher_threads(1024, WBR_FREE_MORE_MEM);
    yield();
    zonelist* zl = &contig_page_data.node_zonelists[0];
    try_to_free_pages(zl, 0, gfp_nofs, nullptr);
}

// The ring holds one reference to its page, so the page outlives its buffers; detach_page_buffers
// gives it back.
void attach_page_buffers(page* p, buffer_head* head) {
    get_page(p);
    SetPageFlag(p, PG_private);
    p->private_ = reinterpret_cast<unsigned long>(head);
}

void detach_page_buffers(page* p) {
    ClearPageFlag(p, PG_private);
    p->private_ = 0;
    put_page(p);
}

}  // namespace

// Returns a null-terminated list in order of rising offset, which the caller closes into a ring.
// With retry set it loops until memory is found, so null then means only that size exceeds
// PAGE_SIZE.
buffer_head* alloc_page_buffers(page* p, unsigned long size, int retry) {
    if (size > PAGE_SIZE) return nullptr;
    for (;;) {
        buffer_head* head = nullptr;
        bool failed = false;
        // Goes from the last block down and puts each buffer in front. For a 4096-byte page and
        // 1024-byte blocks the offsets are 3072, 2048, 1024 and 0; the signed offset then becomes
        // -1024 and ends the loop.
        for (long offset = PAGE_SIZE - size; offset >= 0; offset -= size) {
            buffer_head* bh = alloc_buffer_head(gfp_nofs);
            if (!bh) {
                failed = true;
                break;
            }
            bh->b_page_next = head;
            bh->b_blocknr = BLOCK_UNASSIGNED;
            head = bh;
            bh->b_size = size;
            set_bh_page(bh, p, offset);
        }
        if (!failed) return head;
        // Frees the part already built, so a retry starts from nothing and a final failure leaves
        // no records behind.
        while (head) {
            buffer_head* next = head->b_page_next;
            free_buffer_head(head);
            head = next;
        }
        if (!retry) return nullptr;
        free_more_memory();
    }
}
EXPORT_SYMBOL(alloc_page_buffers);

// blocksize must not exceed PAGE_SIZE, because the loops take a non-empty list for granted.
void create_empty_buffers(page* p, unsigned long blocksize, unsigned long state_bits) {
    buffer_head* head = alloc_page_buffers(p, blocksize, 1);
    buffer_head* bh = head;
    buffer_head* tail = nullptr;
    do {
        bh->b_state |= state_bits;
        tail = bh;
        bh = bh->b_page_next;
    } while (bh);
    tail->b_page_next = head;
    auto* mapping = static_cast<address_space*>(p->mapping);
    spinlock* lock = mapping ? &mapping->assoc_lock : nullptr;
    if (lock) spin_lock(lock);
    // The buffers take over the page's state before they are attached. Clean buffers on a dirty
    // page would let try_to_free_buffers clear PG_dirty, and the page's changes would miss
    // writeback.
    if (PageFlag(p, PG_uptodate) || PageFlag(p, PG_dirty)) {
        bh = head;
        do {
            if (PageFlag(p, PG_dirty)) set_buffer_flag(bh, BUF_DIRTY);
            if (PageFlag(p, PG_uptodate)) set_buffer_flag(bh, BUF_UPTODATE);
            bh = bh->b_page_next;
        } while (bh != head);
    }
    attach_page_buffers(p, head);
    if (lock) spin_unlock(lock);
}
EXPORT_SYMBOL(create_empty_buffers);

void buffer_check_dirty_writeback(page* p, bool* dirty, bool* writeback) {
    *dirty = false;
    *writeback = false;
    // try_to_free_buffers needs the page lock too, so holding it keeps the ring in place during
    // the walk.
    BUG_ON(!PageFlag(p, PG_locked));
    if (!page_has_buffers(p)) return;
    if (PageFlag(p, PG_writeback)) *writeback = true;
    buffer_head* head = page_buffers(p);
    buffer_head* bh = head;
    do {
        if (buffer_locked(bh)) *writeback = true;
        if (buffer_dirty(bh)) *dirty = true;
        bh = bh->b_page_next;
    } while (bh != head);
}
EXPORT_SYMBOL(buffer_check_dirty_writeback);

namespace {

// The caller holds the assoc_lock that guards the list. A failed write is noted on the owning
// mapping now, because the buffer forgets its owner at the end.
void __remove_assoc_queue_locked(buffer_head* bh) {
    list_del_init(&bh->b_assoc_link);
    WARN_ON_AT(!bh->b_assoc_owner, "fs/buffer", 482);
    if (buffer_flag(bh, BUF_WRITE_ERROR) && bh->b_assoc_owner) set_bit(MAPPING_EIO, &bh->b_assoc_owner->flags);
    bh->b_assoc_owner = nullptr;
}

}  // namespace

void __remove_assoc_queue(buffer_head* bh) { __remove_assoc_queue_locked(bh); }

// Returns 1 when the page has no buffers left and 0 when it must keep them. The first pass only
// checks, so a refusal leaves the ring whole; the second unlinks the buffers from inode lists.
int try_to_free_buffers(page* p) {
    BUG_ON(!PageFlag(p, PG_locked));
    if (PageFlag(p, PG_writeback)) return 0;
    if (!page_has_buffers(p)) return 1;
    auto* mapping = static_cast<address_space*>(p->mapping);
    if (mapping) spin_lock(&mapping->assoc_lock);
    buffer_head* head = page_buffers(p);
    buffer_head* bh = head;
    do {
        // The error flag would vanish with the buffer, so it is copied to the mapping, even if a
        // later buffer in the ring turns out to be busy.
        if (buffer_flag(bh, BUF_WRITE_ERROR) && mapping) set_bit(MAPPING_EIO, &mapping->flags);
        // A lookup through the page takes its reference under assoc_lock, so it cannot raise a
        // count of zero between this test and the detaching.
        if (atomic_read(&bh->b_refs) || buffer_dirty(bh) || buffer_locked(bh)) {
            if (mapping) spin_unlock(&mapping->assoc_lock);
            return 0;
        }
        bh = bh->b_page_next;
    } while (bh != head);
    do {
        if (bh->b_assoc_owner) __remove_assoc_queue_locked(bh);
        bh = bh->b_page_next;
    } while (bh != head);
    detach_page_buffers(p);
    if (mapping) {
        // Clean buffers on a dirty page: the page has nothing left to write.
        if (test_and_clear_bit(PG_dirty, &p->flags) && mapping_cap_account_dirty(mapping)) {
            mod_zone_page_state(page_zone(p), NR_FILE_DIRTY, -1);
            dec_bdi_stat(inode_to_bdi(mapping->host), BDI_RECLAIMABLE);
        }
        spin_unlock(&mapping->assoc_lock);
    }
    // The ring is detached and unreferenced by now, so it is freed without the lock; next is read
    // before its record goes.
    do {
        buffer_head* next = bh->b_page_next;
        free_buffer_head(bh);
        bh = next;
    } while (bh != head);
    return 1;
}
EXPORT_SYMBOL(try_to_free_buffers);

// ---- the per-CPU cache ----

namespace {

buffer_head* lookup_bh_lru(bdev* b, sector_t block, unsigned size) {
    buffer_head* ret = nullptr;
    unsigned long flags;
    local_irq_save(flags);
    bh_lru& lru = this_cpu(bh_lrus);
    for (unsigned i = 0; i < BH_LRU_SIZE; i++) {
        buffer_head* bh = lru.bhs[i];
        if (bh && bh->b_blocknr == block && bh->b_dev == b && bh->b_size == size) {
            // A hit in slot 3 shifts slots 0 to 2 into 1 to 3 and then fills slot 0, so the others
            // keep their order. The caller gets a new reference and the slot keeps its own.
            for (; i; i--) lru.bhs[i] = lru.bhs[i - 1];
            lru.bhs[0] = bh;
            get_bh(bh);
            ret = bh;
            break;
        }
    }
    local_irq_restore(flags);
    return ret;
}

// Rebuilds the slots in a local array with bh first. With all 16 slots full and bh new, old slots
// 0 to 14 become 1 to 15 and old slot 15 is evicted; if bh already had a slot, nothing falls out.
void bh_lru_install(buffer_head* bh) {
    buffer_head* evictee = nullptr;
    unsigned long flags;
    local_irq_save(flags);
    bh_lru& lru = this_cpu(bh_lrus);
    if (lru.bhs[0] != bh) {
        buffer_head* bhs[BH_LRU_SIZE];
        unsigned out = 0;
        get_bh(bh);
        bhs[out++] = bh;
        for (unsigned in = 0; in < BH_LRU_SIZE; in++) {
            buffer_head* bh2 = lru.bhs[in];
            if (bh2 == bh) {
                // The new front slot took its own reference, so the old slot's is dropped to keep
                // one per cached buffer.
                __brelse(bh2);
            } else if (bh2) {
                if (out >= BH_LRU_SIZE) {
                    BUG_ON(evictee);
                    evictee = bh2;
                } else {
                    bhs[out++] = bh2;
                }
            }
        }
        while (out < BH_LRU_SIZE) bhs[out++] = nullptr;
        memcpy(lru.bhs, bhs, sizeof(bhs));
    }
    local_irq_restore(flags);
    if (evictee) __brelse(evictee);
}

void invalidate_bh_lru(void*) {
    bh_lru& lru = this_cpu(bh_lrus);
    for (unsigned i = 0; i < BH_LRU_SIZE; i++) {
        brelse(lru.bhs[i]);
        lru.bhs[i] = nullptr;
    }
}

// Reads another CPU's slots without a lock, so the answer is a snapshot: a slot may be filled just
// after false is returned.
bool has_bh_in_lru(int cpu, void*) {
    bh_lru& lru = per_cpu(bh_lrus, cpu);
    for (buffer_head* bh : lru.bhs)
        if (bh) return true;
    return false;
}

// A CPU that went down keeps nothing: its cached buffers are released and
// its count of buffer heads moves to a live CPU, so the sum stays right.
int buffer_cpu_notify(notifier*, unsigned long action, void* hcpu) {
    if (action != CPU_DEAD && action != (CPU_DEAD | CPU_TASKS_FROZEN)) return NOTIFY_OK;
    unsigned cpu = static_cast<unsigned>(reinterpret_cast<unsigned long>(hcpu));
    bh_lru& lru = per_cpu(bh_lrus, cpu);
    // The dead CPU no longer runs, so nothing else changes its slots at the same time.
    for (buffer_head*& bh : lru.bhs) {
        brelse(bh);
        bh = nullptr;
    }
    unsigned long flags;
    local_irq_save(flags);
    this_cpu(bh_accounting).nr += per_cpu(bh_accounting, cpu).nr;
    per_cpu(bh_accounting, cpu).nr = 0;
    local_irq_restore(flags);
    return NOTIFY_OK;
}

constinit notifier buffer_cpu_nb = {buffer_cpu_notify, nullptr, 0};

}  // namespace

// Only CPUs whose cache holds something are interrupted.
void invalidate_bh_lrus() { on_each_cpu_cond(has_bh_in_lru, invalidate_bh_lru, nullptr, true, GFP_KERNEL); }
EXPORT_SYMBOL(invalidate_bh_lrus);

// ---- lookup ----

namespace {

// Finds the page with the device inode's block size: for 4096-byte pages and 1024-byte blocks,
// block 10 is on page 10 >> 2 = 2. Returns a referenced buffer or null and does not create a page.
buffer_head* __find_get_block_slow(bdev* b, sector_t block) {
    inode* bd_inode = b->bd_inode;
    address_space* mapping = bd_inode->i_mapping;
    unsigned bits = bd_inode->i_blkbits;
    unsigned long index = block >> (PAGE_CACHE_SHIFT - bits);
    page* p = pagecache_get_page(mapping, index, PCGET_ACCESSED, 0);
    if (!p) return nullptr;
    buffer_head* ret = nullptr;
    // The lock stops try_to_free_buffers from taking the ring away during the walk; the reference
    // taken under it protects the buffer afterwards.
    spin_lock(&mapping->assoc_lock);
    if (page_has_buffers(p)) {
        buffer_head* head = page_buffers(p);
        buffer_head* bh = head;
        bool all_mapped = true;
        do {
            if (!buffer_mapped(bh))
                all_mapped = false;
            else if (bh->b_blocknr == block) {
                ret = bh;
                get_bh(bh);
                break;
            }
            bh = bh->b_page_next;
        } while (bh != head);
        // A page with all its buffers mapped should hold the block, so a miss here points to
        // buffers numbered for another block size than i_blkbits gives. A page with unmapped
        // buffers is an ordinary miss.
        if (!ret && all_mapped) {
            printk("__find_get_block_slow() failed. block=%llu, b_blocknr=%llu\n",
                   static_cast<unsigned long long>(block), static_cast<unsigned long long>(bh->b_blocknr));
            printk("b_state=0x%08lx, b_size=%u\n", bh->b_state, bh->b_size);
            char name[BDEVNAME_SIZE];
            printk("device %s blocksize: %d\n", bdevname(b, name), 1 << bits);
        }
    }
    spin_unlock(&mapping->assoc_lock);
    // The page reference can go: a referenced buffer keeps the ring attached, and the ring holds
    // the page.
    put_page(p);
    return ret;
}

// Gives the buffers of a device page their block numbers; returns the
// first block beyond the device.
sector_t init_page_buffers(page* p, bdev* b, sector_t block, unsigned size) {
    buffer_head* head = page_buffers(p);
    buffer_head* bh = head;
    bool uptodate = PageFlag(p, PG_uptodate);
    loff_t isize = i_size_read(b->bd_inode);
    // A device of 10240 bytes with 1024-byte blocks ends at 10240 >> 10 = 10. A size of zero sets
    // no limit.
    sector_t end = isize ? static_cast<sector_t>(isize) >> ilog2(size) : ~0ULL;
    do {
        if (!buffer_mapped(bh)) {
            bh->b_done = nullptr;
            bh->b_fs_data = nullptr;
            bh->b_dev = b;
            bh->b_blocknr = block;
            if (uptodate) set_buffer_flag(bh, BUF_UPTODATE);
            // With end at 10, a page for blocks 8 to 11 gets 8 and 9 mapped; 10 and 11 are
            // numbered but stay unmapped, so lookups pass over them.
            if (block < end) set_buffer_flag(bh, BUF_MAPPED);
        }
        block++;
        bh = bh->b_page_next;
    } while (bh != head);
    return end;
}

// 1: the page now holds the block's buffer; 0: try again (memory, or a
// page holding busy buffers of another size); <0: no such block.
int grow_buffers(bdev* b, sector_t block, unsigned size, gfp_t gfp) {
    unsigned sizebits = 0;
    while ((size << sizebits) < PAGE_SIZE) sizebits++;
    u64 index64 = block >> sizebits;
    unsigned long index = static_cast<unsigned long>(index64);
    // Where unsigned long has 32 bits, a large block number can give a page index that does not
    // fit, and the shortened index would pick the wrong page.
    if (index != index64) {
        char name[BDEVNAME_SIZE];
        printk(KERN_ERR "%s: requested out-of-range block %llu for device %s\n", "grow_buffers",
               static_cast<unsigned long long>(block), bdevname(b, name));
        return -EIO;
    }
    address_space* mapping = b->bd_inode->i_mapping;
    // The mapping's mask loses __GFP_FS so that reclaim for this page does not enter a file
    // system; the bits in gfp are added afterwards.
    gfp_t mask = (mapping_alloc_mask(mapping) & ~__GFP_FS) | gfp | __GFP_NOFAIL;
    page* p = pagecache_get_page(mapping, index, PCGET_LOCK | PCGET_ACCESSED | PCGET_CREATE, mask);
    if (!p) return 0;
    BUG_ON(!PageFlag(p, PG_locked));
    sector_t first = static_cast<sector_t>(index) << sizebits;
    sector_t end;
    int ret;
    if (page_has_buffers(p)) {
        // A ring of the right size is kept. Its unmapped buffers are checked against the device
        // size again, so blocks gained by a grown device become mapped.
        if (page_buffers(p)->b_size == size) {
            end = init_page_buffers(p, b, first, size);
            goto done;
        }
        if (!try_to_free_buffers(p)) {
            ret = 0;
            goto out;
        }
    }
    {
        // No retry in here: on failure the page is unlocked and released before __getblk_slow
        // tries to free memory.
        buffer_head* head = alloc_page_buffers(p, size, 0);
        if (!head) {
            ret = 0;
            goto out;
        }
        // The ring is attached and numbered in one locked section, so a lookup finds either no
        // ring or a finished one.
        spin_lock(&mapping->assoc_lock);
        buffer_head* tail = head;
        while (tail->b_page_next) tail = tail->b_page_next;
        tail->b_page_next = head;
        attach_page_buffers(p, head);
        end = init_page_buffers(p, b, first, size);
        spin_unlock(&mapping->assoc_lock);
    }
done:
    // For size 1024 and block 10, first is 8. If end is 10 the buffers stay on the page but the
    // result is -ENXIO, while block 9 gives 1.
    ret = block < end ? 1 : -ENXIO;
out:
    unlock_page(p);
    put_page(p);
    return ret;
}

}  // namespace

buffer_head* __getblk_slow(bdev* b, sector_t block, unsigned size, gfp_t gfp) {
    unsigned lbs = bdev_logical_block_size(b);
    // The logical block size is a power of two, so the mask tests for a multiple: size 1024 on
    // 4096-byte logical blocks leaves 1024 and is refused.
    if ((size & (lbs - 1)) || size < 512 || size > PAGE_SIZE) {
        printk(KERN_ERR "getblk(): invalid block size %d requested\n", size);
        printk(KERN_ERR "logical block size: %d\n", lbs);
        dump_stack();
        return nullptr;
    }
    // A page whose buffers of another size stay busy would make this loop
    // for ever: give up after a bounded number of rounds.
    for (int round = 0; round < GETBLK_MAX_RETRIES; round++) {
        // grow_buffers reports success without handing out a buffer; the lookup of the next round
        // finds it and takes the reference.
        buffer_head* bh = __find_get_block(b, block, size);
        if (bh) return bh;
        int ret = grow_buffers(b, block, size, gfp);
        if (ret < 0) return nullptr;
        if (ret == 0) free_more_memory();
    }
    printk(KERN_ERR "getblk(): block %llu of size %u on %s: page holds busy buffers of another size\n",
           static_cast<unsigned long long>(block), size, b->bd_disk ? b->bd_disk->name : "?");
    return nullptr;
}
EXPORT_SYMBOL(__getblk_slow);

// Returns a referenced buffer or null. size is matched in the per-CPU cache only, while the page
// cache search goes by the device's own block size and its hit is installed for the next call.
buffer_head* __find_get_block(bdev* b, sector_t block, unsigned size) {
    buffer_head* bh = lookup_bh_lru(b, block, size);
    if (bh) {
        touch_buffer(bh);
        return bh;
    }
    bh = __find_get_block_slow(b, block);
    if (bh) bh_lru_install(bh);
    return bh;
}
EXPORT_SYMBOL(__find_get_block);

// The buffer may come back with contents that were never read; __bread_gfp is the call that also
// reads them.
buffer_head* __getblk_gfp(bdev* b, sector_t block, unsigned size, gfp_t gfp) {
    buffer_head* bh = __find_get_block(b, block, size);
    return bh ? bh : __getblk_slow(b, block, size, gfp);
}
EXPORT_SYMBOL(__getblk_gfp);

// A release at zero would drive the count negative, so it is reported and the count stays as it
// is.
void __brelse(buffer_head* bh) {
    if (atomic_read(&bh->b_refs)) {
        put_bh(bh);
        return;
    }
    warn_slowpath_fmt("fs/buffer", 1183, KERN_ERR "VFS: brelse: Trying to free free buffer\n");
}
EXPORT_SYMBOL(__brelse);

void __bforget(buffer_head* bh) {
    clear_buffer_flag(bh, BUF_DIRTY);
    if (bh->b_assoc_owner) {
        // The list is guarded by the lock of the device mapping, reached through the buffer's
        // page, and not by that of the inode's mapping in b_assoc_owner.
        auto* mapping = static_cast<address_space*>(bh->b_owner_page->mapping);
        spin_lock(&mapping->assoc_lock);
        list_del_init(&bh->b_assoc_link);
        bh->b_assoc_owner = nullptr;
        spin_unlock(&mapping->assoc_lock);
    }
    __brelse(bh);
}
EXPORT_SYMBOL(__bforget);

// ---- buffer I/O ----

// Waiters queue exclusively: an unlock wakes one of them to take the lock,
// not every task that wants it.
void __lock_buffer(buffer_head* bh) {
    ignore_result(out_of_line_wait_on_bit_lock(&bh->b_state, BUF_LOCKED, bit_wait_io, TASK_UNINTERRUPTIBLE));
}
EXPORT_SYMBOL(__lock_buffer);

void unlock_buffer(buffer_head* bh) {
    clear_bit(BUF_LOCKED, &bh->b_state);
    // The cleared bit must be visible before the wake-up looks for waiters, or a task just going
    // to sleep could be missed.
    smp_mb();
    wake_up_bit(&bh->b_state, BUF_LOCKED);
}
EXPORT_SYMBOL(unlock_buffer);

void __wait_on_buffer(buffer_head* bh) {
    out_of_line_wait_on_bit(&bh->b_state, BUF_LOCKED, bit_wait_io, TASK_UNINTERRUPTIBLE);
}
EXPORT_SYMBOL(__wait_on_buffer);

// Clips a bio that runs past the end of its device (whose size need not be
// a multiple of the block size); a read zeroes what it no longer fetches.
void guard_bio_eod(int rw, bio* b) {
    // Works in 512-byte sectors. A 4096-byte read at sector 8 of a 9-sector device has 1 sector
    // left: 512 bytes are fetched, and the other 3584 are cut off and zeroed in the page.
    sector_t maxsector = static_cast<sector_t>(i_size_read(b->target_bdev->bd_inode)) >> 9;
    if (!maxsector) return;
    if (b->cursor.sector >= maxsector) return;
    maxsector -= b->cursor.sector;
    if (static_cast<sector_t>(b->cursor.remaining >> 9) <= maxsector) return;
    unsigned truncated = b->cursor.remaining - (maxsector << 9);
    bio_vec* bv = &b->segments[b->seg_count - 1];
    // Only the last segment is cut; a bio that runs further past the end
    // (block numbers from a damaged file system) goes as it is, and the
    // device refuses it.
    if (truncated >= bv->len) return;
    b->cursor.remaining -= truncated;
    bv->len -= truncated;
    if (!(rw & OP_WRITE)) memzero_page(bv->page, bv->offset + bv->len, truncated);
}

namespace {

// The flags are passed on before b_done, which may unlock the buffer and drop its reference, so bh
// is not used after it. Success is read from BIO_OK, not from err.
void end_bio_bh_io_sync(bio* b, int err) {
    auto* bh = static_cast<buffer_head*>(b->owner_data);
    if (err == -EOPNOTSUPP) bio_set_flag(b, BIO_EOPNOTSUPP);
    if (bio_flagged(b, BIO_SILENT)) set_buffer_flag(bh, BUF_QUIET);
    bh->b_done(bh, bio_flagged(b, BIO_OK));
    bio_put(b);
}

// A failing device reports every block: ten lines in five seconds at most.
void buffer_io_error(buffer_head* bh, const char* msg) {
    static rate_limit_state rs = RATELIMIT_STATE_INIT(5 * HZ, 10);
    if (buffer_flag(bh, BUF_QUIET) || !___ratelimit(&rs, "buffer_io_error")) return;
    char b[BDEVNAME_SIZE];
    printk(KERN_ERR "Buffer I/O error on dev %s, logical block %llu%s\n", bh->b_dev ? bdevname(bh->b_dev, b) : "?",
           static_cast<unsigned long long>(bh->b_blocknr), msg);
}

}  // namespace

// The caller has locked the buffer and set b_done. The lock passes to the I/O, and the completion
// releases it.
int _submit_bh(int rw, buffer_head* bh, unsigned long bio_flags) {
    BUG_ON(!buffer_locked(bh));
    BUG_ON(!buffer_mapped(bh));
    BUG_ON(!bh->b_done);
    BUG_ON(buffer_flag(bh, BUF_DELAYED));
    BUG_ON(buffer_flag(bh, BUF_UNWRITTEN));
    // The first submission only sets the flag. A later write clears an old write error, so that
    // the error speaks of the latest write; a read leaves it.
    if (test_set_buffer_flag(bh, BUF_REQUESTED) && (rw & OP_WRITE)) clear_buffer_flag(bh, BUF_WRITE_ERROR);
    bio* b = bio_alloc(gfp_noio, 1);
    // Block 10 of 1024 bytes starts at sector 10 * 2 = 20.
    b->cursor.sector = bh->b_blocknr * (bh->b_size >> 9);
    b->target_bdev = bh->b_dev;
    b->segments[0] = {bh->b_owner_page, bh->b_size, static_cast<u32>(reinterpret_cast<unsigned long>(bh->b_addr) & ~PAGE_MASK)};
    b->seg_count = 1;
    b->cursor.remaining = bh->b_size;
    b->state_flags |= bio_flags;
    b->on_complete = end_bio_bh_io_sync;
    b->owner_data = bh;
    guard_bio_eod(rw, b);
    if (buffer_flag(bh, BUF_META)) rw |= OP_META;
    if (buffer_flag(bh, BUF_PRIO)) rw |= OP_PRIO;
    // The completion may run before submit_bio returns, and it drops a reference; this extra one
    // keeps the bio for the flag test below.
    bio_get(b);
    submit_bio(rw, b);
    int ret = bio_flagged(b, BIO_EOPNOTSUPP) ? -EOPNOTSUPP : 0;
    bio_put(b);
    return ret;
}
EXPORT_SYMBOL(_submit_bh);

int submit_bh(int rw, buffer_head* bh) { return _submit_bh(rw, bh, 0); }
EXPORT_SYMBOL(submit_bh);

// The result must be in BUF_UPTODATE before the unlock wakes the waiter, who reads it there. The
// reference taken for the I/O goes last.
void end_buffer_read_sync(buffer_head* bh, int uptodate) {
    if (uptodate)
        set_buffer_flag(bh, BUF_UPTODATE);
    else
        clear_buffer_flag(bh, BUF_UPTODATE);
    unlock_buffer(bh);
    put_bh(bh);
}
EXPORT_SYMBOL(end_buffer_read_sync);

void end_buffer_write_sync(buffer_head* bh, int uptodate) {
    if (uptodate) {
        set_buffer_flag(bh, BUF_UPTODATE);
    } else {
        buffer_io_error(bh, ", lost sync page write");
        set_buffer_flag(bh, BUF_WRITE_ERROR);
        // Waiters learn of the failure from the missing flag: __sync_dirty_buffer turns it into
        // -EIO.
        clear_buffer_flag(bh, BUF_UPTODATE);
    }
    unlock_buffer(bh);
    put_bh(bh);
}
EXPORT_SYMBOL(end_buffer_write_sync);

namespace {

// The page's first buffer carries the bit lock that serialises the
// completions of one page's buffers.
unsigned long page_done_lock(buffer_head* first) {
    // Interrupts stay off while the bit is held, since a completion arriving on this CPU would
    // spin for a lock that its own CPU holds.
    unsigned long flags;
    local_irq_save(flags);
    while (test_set_buffer_flag(first, BUF_PAGE_DONE_LOCK)) cpu_relax();
    return flags;
}

void page_done_unlock(buffer_head* first, unsigned long flags) {
    clear_bit(BUF_PAGE_DONE_LOCK, &first->b_state);
    local_irq_restore(flags);
}

}  // namespace

// The last buffer to complete finishes the page. Of four reads, the first three find another
// buffer still flagged and return; the fourth sets PG_uptodate if all went well, and unlocks the
// page either way.
void end_buffer_async_read(buffer_head* bh, int uptodate) {
    BUG_ON(!buffer_flag(bh, BUF_ASYNC_READ));
    page* p = bh->b_owner_page;
    if (uptodate) {
        set_buffer_flag(bh, BUF_UPTODATE);
    } else {
        clear_buffer_flag(bh, BUF_UPTODATE);
        buffer_io_error(bh, ", async page read");
        SetPageFlag(p, PG_error);
    }
    buffer_head* first = page_buffers(p);
    unsigned long flags = page_done_lock(first);
    // Cleared and scanned under one bit lock: without it, two last completions could both find no
    // read left and both unlock the page.
    clear_buffer_flag(bh, BUF_ASYNC_READ);
    unlock_buffer(bh);
    bool page_uptodate = true;
    buffer_head* tmp = bh;
    do {
        if (!buffer_uptodate(tmp)) page_uptodate = false;
        if (buffer_flag(tmp, BUF_ASYNC_READ)) {
            BUG_ON(!buffer_locked(tmp));
            page_done_unlock(first, flags);
            return;
        }
        tmp = tmp->b_page_next;
    } while (tmp != bh);
    page_done_unlock(first, flags);
    if (page_uptodate && !PageFlag(p, PG_error)) {
        // Puts the data and buffer flags before PG_uptodate for readers that test the page flag
        // without the page lock.
        smp_wmb();
        SetPageFlag(p, PG_uptodate);
    }
    unlock_page(p);
}

void end_buffer_async_write(buffer_head* bh, int uptodate) {
    BUG_ON(!buffer_flag(bh, BUF_ASYNC_WRITE));
    page* p = bh->b_owner_page;
    if (uptodate) {
        set_buffer_flag(bh, BUF_UPTODATE);
    } else {
        buffer_io_error(bh, ", lost async page write");
        set_buffer_flag(bh, BUF_WRITE_ERROR);
        clear_buffer_flag(bh, BUF_UPTODATE);
        SetPageFlag(p, PG_error);
        if (p->mapping) mapping_set_error(static_cast<address_space*>(p->mapping), -EIO);
    }
    buffer_head* first = page_buffers(p);
    unsigned long flags = page_done_lock(first);
    clear_buffer_flag(bh, BUF_ASYNC_WRITE);
    unlock_buffer(bh);
    // The buffer's own flag is already clear, so the walk starts at its neighbour; on a page with
    // a single buffer the loop does not run.
    for (buffer_head* tmp = bh->b_page_next; tmp != bh; tmp = tmp->b_page_next) {
        if (buffer_flag(tmp, BUF_ASYNC_WRITE)) {
            BUG_ON(!buffer_locked(tmp));
            page_done_unlock(first, flags);
            return;
        }
    }
    page_done_unlock(first, flags);
    end_page_writeback(p);
}
EXPORT_SYMBOL(end_buffer_async_write);

// The buffer should be locked first: the completion hits a BUG_ON if it lacks this flag, or if a
// neighbour has the flag but not the lock.
void mark_buffer_async_write(buffer_head* bh) {
    bh->b_done = end_buffer_async_write;
    set_buffer_flag(bh, BUF_ASYNC_WRITE);
}
EXPORT_SYMBOL(mark_buffer_async_write);

buffer_head* __bread_gfp(bdev* b, sector_t block, unsigned size, gfp_t gfp) {
    buffer_head* bh = __getblk_gfp(b, block, size, gfp);
    if (!bh || buffer_uptodate(bh)) return bh;
    lock_buffer(bh);
    // Another task may have read the block while this one waited for the lock.
    if (buffer_uptodate(bh)) {
        unlock_buffer(bh);
        return bh;
    }
    get_bh(bh);
    bh->b_done = end_buffer_read_sync;
    ignore_result(submit_bh(0, bh));
    wait_on_buffer(bh);
    if (buffer_uptodate(bh)) return bh;
    __brelse(bh);
    return nullptr;
}
EXPORT_SYMBOL(__bread_gfp);

void __breadahead(bdev* b, sector_t block, unsigned size) {
    buffer_head* bh = __getblk_gfp(b, block, size, gfp_movable);
    if (!bh) return;
    ll_rw_block(OP_READAHEAD, 1, &bh);
    // ll_rw_block took its own reference for the read, so this one can go while the I/O still
    // runs.
    __brelse(bh);
}
EXPORT_SYMBOL(__breadahead);

// Returns 1 with the buffer valid and not locked by this call, or 0 with it locked, as
// bh_submit_read requires.
int bh_uptodate_or_lock(buffer_head* bh) {
    if (buffer_uptodate(bh)) return 1;
    lock_buffer(bh);
    if (buffer_uptodate(bh)) {
        unlock_buffer(bh);
        return 1;
    }
    return 0;
}
EXPORT_SYMBOL(bh_uptodate_or_lock);

// Uses up the caller's lock, either here or through the completion, but leaves the caller's
// reference alone.
int bh_submit_read(buffer_head* bh) {
    BUG_ON(!buffer_locked(bh));
    if (buffer_uptodate(bh)) {
        unlock_buffer(bh);
        return 0;
    }
    get_bh(bh);
    bh->b_done = end_buffer_read_sync;
    ignore_result(submit_bh(0, bh));
    wait_on_buffer(bh);
    return buffer_uptodate(bh) ? 0 : -EIO;
}
EXPORT_SYMBOL(bh_submit_read);

// Starts I/O without waiting and skips buffers that are locked already, so a caller that needs the
// result must wait and test the flags itself.
void ll_rw_block(int rw, int nr, buffer_head* bhs[]) {
    for (int i = 0; i < nr; i++) {
        buffer_head* bh = bhs[i];
        if (!trylock_buffer(bh)) continue;
        // The direction is the write bit, whatever other hints come with
        // it: a synchronous write is a write, never a read of stale memory.
        if (rw & OP_WRITE) {
            // Dirty is cleared before the write starts, so a change made while it runs sets the
            // flag again and is written later.
            if (test_clear_buffer_flag(bh, BUF_DIRTY)) {
                bh->b_done = end_buffer_write_sync;
                get_bh(bh);
                ignore_result(submit_bh(rw, bh));
                continue;
            }
        } else if (!buffer_uptodate(bh)) {
            bh->b_done = end_buffer_read_sync;
            get_bh(bh);
            ignore_result(submit_bh(rw, bh));
            continue;
        }
        unlock_buffer(bh);
    }
}
EXPORT_SYMBOL(ll_rw_block);

// Waits for the lock, unlike ll_rw_block, so changes made during an earlier write are written too.
// It returns without waiting for its own write.
void write_dirty_buffer(buffer_head* bh, int rw) {
    lock_buffer(bh);
    if (!test_clear_buffer_flag(bh, BUF_DIRTY)) {
        unlock_buffer(bh);
        return;
    }
    bh->b_done = end_buffer_write_sync;
    get_bh(bh);
    ignore_result(submit_bh(rw, bh));
}
EXPORT_SYMBOL(write_dirty_buffer);

// A buffer found clean under the lock gives 0 without I/O. The caller needs its own reference,
// because bh is still read after the completion has dropped the one taken for the write.
int __sync_dirty_buffer(buffer_head* bh, int rw) {
    WARN_ON_AT(atomic_read(&bh->b_refs) < 1, "fs/buffer", 3137);
    lock_buffer(bh);
    if (!test_clear_buffer_flag(bh, BUF_DIRTY)) {
        unlock_buffer(bh);
        return 0;
    }
    get_bh(bh);
    bh->b_done = end_buffer_write_sync;
    int ret = submit_bh(rw, bh);
    wait_on_buffer(bh);
    if (!ret && !buffer_uptodate(bh)) ret = -EIO;
    return ret;
}
EXPORT_SYMBOL(__sync_dirty_buffer);

int sync_dirty_buffer(buffer_head* bh) { return __sync_dirty_buffer(bh, WRITE_SYNC); }
EXPORT_SYMBOL(sync_dirty_buffer);

void write_boundary_block(bdev* b, sector_t block, unsigned size) {
    buffer_head* bh = __find_get_block(b, block + 1, size);
    if (!bh) return;
    if (buffer_dirty(bh)) ll_rw_block(OP_WRITE, 1, &bh);
    put_bh(bh);
}

namespace {

// Accounts and tags a page that just became dirty and dirties its inode.
void __set_page_dirty(page* p, address_space* mapping, bool warn) {
    unsigned long flags;
    spin_lock_irqsave(&mapping->tree_lock, flags);
    // The page may have left the mapping since the caller looked; testing under tree_lock keeps it
    // from being tagged after that.
    if (p->mapping) {
        WARN_ON_ONCE_AT(warn && !PageFlag(p, PG_uptodate), "fs/buffer", 634);
        account_page_dirtied(p, mapping);
        radix_tree_tag_set(&mapping->page_tree, p->index, PCTAG_DIRTY);
    }
    spin_unlock_irqrestore(&mapping->tree_lock, flags);
    __mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
}

}  // namespace

void mark_buffer_dirty(buffer_head* bh) {
    WARN_ON_ONCE_AT(!buffer_uptodate(bh), "fs/buffer", 1143);
    if (buffer_dirty(bh)) {
        // Puts the caller's change to the data before the second test. If the flag is still set
        // then, the write to come includes that change.
        smp_mb();
        if (buffer_dirty(bh)) return;
    }
    if (test_set_buffer_flag(bh, BUF_DIRTY)) return;
    page* p = bh->b_owner_page;
    // The first dirty buffer of a page does the accounting; its neighbours find PG_dirty set and
    // stop here.
    if (test_and_set_bit(PG_dirty, &p->flags)) return;
    if (auto* mapping = static_cast<address_space*>(p->mapping)) __set_page_dirty(p, mapping, false);
}
EXPORT_SYMBOL(mark_buffer_dirty);

int __set_page_dirty_buffers(page* p) {
    auto* mapping = static_cast<address_space*>(p->mapping);
    if (!mapping) return !test_and_set_bit(PG_dirty, &p->flags);
    // Buffers and page turn dirty under one lock, so try_to_free_buffers cannot run in between and
    // clear PG_dirty or free the ring.
    spin_lock(&mapping->assoc_lock);
    if (page_has_buffers(p)) {
        buffer_head* head = page_buffers(p);
        buffer_head* bh = head;
        do {
            set_buffer_flag(bh, BUF_DIRTY);
            bh = bh->b_page_next;
        } while (bh != head);
    }
    int newly = !test_and_set_bit(PG_dirty, &p->flags);
    spin_unlock(&mapping->assoc_lock);
    if (newly) __set_page_dirty(p, mapping, true);
    return newly;
}
EXPORT_SYMBOL(__set_page_dirty_buffers);

// Cancels what an old buffer on the device page could still write to this block. Dirty goes first
// so that no new write starts from it, and then a running one is waited for.
void unmap_underlying_metadata(bdev* b, sector_t block) {
    buffer_head* old = __find_get_block_slow(b, block);
    if (!old) return;
    clear_buffer_flag(old, BUF_DIRTY);
    wait_on_buffer(old);
    clear_buffer_flag(old, BUF_REQUESTED);
    __brelse(old);
}
EXPORT_SYMBOL(unmap_underlying_metadata);

// ---- start-up ----

void buffer_init() {
    bh_cachep = kmem_cache_create("buffer_head", sizeof(buffer_head), 0,
                                  SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, nullptr);
    // Buffer heads may take about a tenth of the memory usable for buffers.
    constexpr unsigned long records_per_page = 64;
    // With 1,000,000 usable pages, 100,000 pages times 64 records set the limit at 6,400,000.
    max_buffer_heads = (nr_free_buffer_pages() * 10 / 100) * records_per_page;
    register_cpu_notifier(&buffer_cpu_nb);
}
