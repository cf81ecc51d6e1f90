// /proc/kpagecount and /proc/kpageflags: one 64-bit word per page frame,
// indexed by frame number, for memory analysis tools.
#include <asm/uaccess.h>
#include <ulvek/bootmem.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/mm.h>
#include <ulvek/mmzone.h>
#include <ulvek/proc_fs.h>

#include "internal.h"

namespace {

constexpr size_t kWord = sizeof(u64);
constexpr int balloon_marker = -256;

// kpageflags bit numbers: a stable interface, independent of the page
// descriptor's own flag numbers.
enum kpage_flag : unsigned {
    KPF_LOCKED = 0, KPF_ERROR = 1, KPF_REFERENCED = 2, KPF_UPTODATE = 3, KPF_DIRTY = 4, KPF_LRU = 5,
    KPF_ACTIVE = 6, KPF_SLAB = 7, KPF_WRITEBACK = 8, KPF_RECLAIM = 9, KPF_BUDDY = 10, KPF_MMAP = 11,
    KPF_ANON = 12, KPF_SWAPCACHE = 13, KPF_SWAPBACKED = 14, KPF_COMPOUND_HEAD = 15,
    KPF_COMPOUND_TAIL = 16, KPF_UNEVICTABLE = 18, KPF_NOPAGE = 20, KPF_BALLOON = 23, KPF_ZERO_PAGE = 24,
    KPF_RESERVED = 32, KPF_MLOCKED = 33, KPF_MAPPEDTODISK = 34, KPF_PRIVATE = 35, KPF_PRIVATE_2 = 36,
    KPF_OWNER_PRIVATE = 37, KPF_ARCH = 38,
};

// Page flags shown as they are, under their interface bit.
constexpr struct {
    unsigned page_bit, kpf_bit;
} kCopied[] = {
    {PG_locked, KPF_LOCKED},        {PG_error, KPF_ERROR},         {PG_referenced, KPF_REFERENCED},
    {PG_uptodate, KPF_UPTODATE},    {PG_dirty, KPF_DIRTY},         {PG_lru, KPF_LRU},
    {PG_active, KPF_ACTIVE},        {PG_slab, KPF_SLAB},           {PG_writeback, KPF_WRITEBACK},
    {PG_reclaim, KPF_RECLAIM},      {PG_swapcache, KPF_SWAPCACHE}, {PG_swapbacked, KPF_SWAPBACKED},
    {PG_unevictable, KPF_UNEVICTABLE}, {PG_reserved, KPF_RESERVED}, {PG_mlocked, KPF_MLOCKED},
    {PG_mappedtodisk, KPF_MAPPEDTODISK}, {PG_private, KPF_PRIVATE}, {PG_private_2, KPF_PRIVATE_2},
    {PG_owner_priv_1, KPF_OWNER_PRIVATE}, {PG_arch_1, KPF_ARCH},
};

constexpr u64 bit(unsigned n) { return u64{1} << n; }

// The frame's descriptor, or null for a hole in the memory map.
page* frame_page(unsigned long pfn) { return pfn_valid(pfn) ? pfn_to_page(pfn) : nullptr; }

// A free or ballooned frame keeps a marker in its map-count field, not a
// count: it has no mappings.
u64 frame_count(unsigned long pfn) {
    page* p = frame_page(pfn);
    if (!p || PageSlab(p)) return 0;
    int count = page_mapcount(p);
    return count > 0 ? static_cast<u64>(count) : 0;
}

u64 frame_flags(unsigned long pfn) { return stable_page_flags(frame_page(pfn)); }

// The reads of both files: whole words from a word-aligned position, up to
// the last frame of memory.
ssize_t frame_read(char* buf, size_t count, loff_t* ppos, u64 (*word)(unsigned long)) {
    u64 end = u64{max_pfn} * kWord;
    u64 pos = static_cast<u64>(*ppos);
    if (*ppos < 0) return -EINVAL;
    if (pos >= end) count = 0;
    else if (count > end - pos) count = static_cast<size_t>(end - pos);
    if ((pos % kWord) || (count % kWord)) return -EINVAL;
    ssize_t done = 0;
    int err = 0;
    for (unsigned long pfn = static_cast<unsigned long>(pos / kWord); count; pfn++, count -= kWord) {
        u64 w = word(pfn);
        if (copy_to_user(buf + done, &w, kWord)) {
            err = -EFAULT;
            break;
        }
        done += kWord;
        cond_resched();
    }
    *ppos += done;
    return done ? done : err;
}

ssize_t kpagecount_read(file*, char* buf, size_t count, loff_t* ppos) {
    return frame_read(buf, count, ppos, frame_count);
}

ssize_t kpageflags_read(file*, char* buf, size_t count, loff_t* ppos) {
    return frame_read(buf, count, ppos, frame_flags);
}

const file_operations proc_kpagecount_operations = {.llseek = mem_lseek, .read = kpagecount_read};
const file_operations proc_kpageflags_operations = {.llseek = mem_lseek, .read = kpageflags_read};

int __init proc_page_init() {
    proc_create("kpagecount", S_IRUSR, nullptr, &proc_kpagecount_operations);
    proc_create("kpageflags", S_IRUSR, nullptr, &proc_kpageflags_operations);
    return 0;
}
fs_initcall(proc_page_init);

}  // namespace

u64 stable_page_flags(const page* p) {
    if (!p) return bit(KPF_NOPAGE);
    unsigned long k = p->flags;
    u64 u = 0;
    for (const auto& c : kCopied)
        if (k & (1UL << c.page_bit)) u |= bit(c.kpf_bit);
    int mapcount = atomic_read(&p->_mapcount);
    if (PageAnon(p)) u |= bit(KPF_ANON);
    if (!PageSlab(p) && mapcount >= 0) u |= bit(KPF_MMAP);
    if (mapcount == buddy_marker) u |= bit(KPF_BUDDY);
    if (mapcount == balloon_marker) u |= bit(KPF_BALLOON);
    if (p == zero_page) u |= bit(KPF_ZERO_PAGE);
    if (PageCompound(p)) u |= bit(PageTail(p) ? KPF_COMPOUND_TAIL : KPF_COMPOUND_HEAD);
    return u;
}
