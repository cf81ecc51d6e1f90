// The hibernation image in memory: the frame sets, the frames taken for
// the image's own use, the atomic copy of every frame in use, and the
// image stream handed to a writer and taken back from a reader.
#include <asm/cacheflush.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/gfp.h>
#include <ulvek/init.h>
#include <ulvek/mm.h>
#include <ulvek/mmzone.h>
#include <ulvek/printk.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/swap.h>
#include <ulvek/timekeeping.h>
#include <ulvek/utsname.h>
#include <ulvek/vmstat.h>

#include "power.h"

constinit pbe* restore_pblist;
constinit unsigned long image_size;
constinit unsigned long reserved_size = 1048576;

namespace {

constexpr unsigned long BITS_PER_LEAF = PAGE_SIZE * 8;
constexpr unsigned PFNS_PER_META = PAGE_SIZE / sizeof(u32);
constexpr unsigned PBES_PER_PAGE = PAGE_SIZE / sizeof(pbe);
// Frames left to the writer's I/O beyond the copies.
constexpr unsigned long IO_RESERVE_PAGES = 1024;

constinit memory_bitmap* forbidden_pages_map;
constinit memory_bitmap* free_pages_map;
constinit memory_bitmap forbidden_storage, free_storage;
constinit unsigned long allocated_unsafe_pages;

constinit memory_bitmap orig_bm, copy_bm;
constinit unsigned long nr_copy_pages, nr_meta_pages, alloc_normal;
constinit void* buffer;
constinit void* safe_pages_list;
constinit pbe* pbe_page;
constinit unsigned pbe_used;

// The header page of the image stream.
struct swsusp_info {
    new_utsname uts;
    u16 pad;
    u32 version_code;
    u32 num_physpages;
    u32 cpus;
    u32 image_pages;
    u32 pages;
    u32 size;
    // The build's identifier note: the version strings name a release, not
    // the exact code and data layout that the image's frames hold.
    u8 build_id[40];
};
static_assert(__builtin_offsetof(swsusp_info, version_code) == 392 && __builtin_offsetof(swsusp_info, build_id) == 416);
constexpr u32 IMAGE_VERSION_CODE = 0x00040001;

extern "C" const char __start_notes[], __stop_notes[];

size_t build_id_length() {
    size_t n = static_cast<size_t>(__stop_notes - __start_notes);
    return n < sizeof(swsusp_info::build_id) ? n : sizeof(swsusp_info::build_id);
}

void memory_range(unsigned long* start, unsigned long* end) {
    *start = ~0UL;
    *end = 0;
    for_each_populated_zone(z) {
        if (z->start_pfn < *start) *start = z->start_pfn;
        if (zone_end_pfn(z) > *end) *end = zone_end_pfn(z);
    }
}

bool test_mark(memory_bitmap* bm, unsigned long pfn) { return bm && memory_bm_pfn_present(bm, pfn) && memory_bm_test_bit(bm, pfn); }
void set_mark(memory_bitmap* bm, unsigned long pfn) {
    if (bm && memory_bm_pfn_present(bm, pfn)) memory_bm_set_bit(bm, pfn);
}
void clear_mark(memory_bitmap* bm, unsigned long pfn) {
    if (bm && memory_bm_pfn_present(bm, pfn)) memory_bm_clear_bit(bm, pfn);
}

unsigned long virt_pfn(const void* v) { return virt_to_phys(v) >> PAGE_SHIFT; }

// Gives back a frame of get_image_page.
void free_image_page(void* addr, bool clear_free) {
    unsigned long pfn = virt_pfn(addr);
    clear_mark(forbidden_pages_map, pfn);
    if (clear_free) clear_mark(free_pages_map, pfn);
    free_page(reinterpret_cast<unsigned long>(addr));
}

// Whether both basic sets hold the frames [start, end) in words that
// start at the same frame.
bool sets_cover(unsigned long start, unsigned long end) {
    const memory_bitmap* fo = forbidden_pages_map;
    const memory_bitmap* fr = free_pages_map;
    return fo && fr && memory_bm_pfn_present(fo, start) && memory_bm_pfn_present(fr, start) &&
           end <= fo->end_pfn && end <= fr->end_pfn && fo->start_pfn == fr->start_pfn;
}

// The whole machine's frames are walked at each count and copy, and most
// are free: the basic sets are read a word of 32 frames at a time.
// fn(first, bits) gets each word's first frame and the bits of its frames
// in [start, end), which the set must hold.
template <typename F>
void for_each_word(const memory_bitmap* bm, unsigned long start, unsigned long end, F fn) {
    for (unsigned long w = start - (start - bm->start_pfn) % 32; w < end; w += 32) {
        u32 bits = ~0u;
        if (w < start) bits &= ~0u << (start - w);
        if (end - w < 32) bits &= (1u << (end - w)) - 1;
        fn(w, bits);
    }
}

unsigned long* bm_word(const memory_bitmap* bm, unsigned long pfn, unsigned long* bit);

unsigned long set_word(const memory_bitmap* bm, unsigned long w) {
    unsigned long bit;
    return *bm_word(bm, w, &bit);
}
// Like the single-bit updates, atomic on the word.
void word_and(memory_bitmap* bm, unsigned long w, unsigned long mask) {
    unsigned long bit;
    __atomic_fetch_and(bm_word(bm, w, &bit), mask, __ATOMIC_RELAXED);
}
void word_or(memory_bitmap* bm, unsigned long w, unsigned long mask) {
    unsigned long bit;
    __atomic_fetch_or(bm_word(bm, w, &bit), mask, __ATOMIC_RELAXED);
}

// The bits of the frames of a word that have descriptors (a section holds
// far more than 32 frames, so both ends decide for a whole word).
u32 valid_bits(unsigned long w, u32 bits) {
    if (pfn_valid(w) && pfn_valid(w + 31)) return bits;
    for (unsigned i = 0; i < 32; i++)
        if (!pfn_valid(w + i)) bits &= ~(1u << i);
    return bits;
}

// Calls fn(pfn) for each set bit of a word.
template <typename F>
void for_each_bit(unsigned long w, u32 bits, F fn) {
    for (; bits; bits &= bits - 1) fn(w + __builtin_ctz(bits));
}

// The free marks follow the allocator's free lists; frames taken for the
// image keep theirs.
void mark_free_pages(zone* z) {
    unsigned long flags;
    const unsigned long start = z->start_pfn, end = zone_end_pfn(z);
    spin_lock_irqsave(&z->lock, flags);
    if (sets_cover(start, end)) {
        for_each_word(free_pages_map, start, end, [](unsigned long w, u32 bits) {
            word_and(free_pages_map, w, set_word(forbidden_pages_map, w) | ~valid_bits(w, bits));
        });
    } else {
        for (unsigned long pfn = start; pfn < end; pfn++)
            if (pfn_valid(pfn) && !test_mark(forbidden_pages_map, pfn)) clear_mark(free_pages_map, pfn);
    }
    for (unsigned order = 0; order < MAX_ORDER; order++)
        for (unsigned mt = 0; mt < MIGRATE_TYPES; mt++) {
            page* p;
            list_for_each_entry(p, &z->free_area[order].block_list[mt], lru) {
                unsigned long pfn = page_to_pfn(p), last = pfn + (1UL << order);
                if (sets_cover(pfn, last)) {
                    for_each_word(free_pages_map, pfn, last,
                                  [](unsigned long w, u32 bits) { word_or(free_pages_map, w, bits); });
                } else {
                    for (; pfn < last; pfn++) set_mark(free_pages_map, pfn);
                }
            }
        }
    spin_unlock_irqrestore(&z->lock, flags);
}

bool saveable_page(zone* z, unsigned long pfn) {
    if (!pfn_valid(pfn)) return false;
    page* p = pfn_to_page(pfn);
    if (page_zone(p) != z) return false;
    if (test_mark(forbidden_pages_map, pfn) || test_mark(free_pages_map, pfn)) return false;
    return !pfn_is_nosave(pfn);
}

// Marks the zone's free frames and calls fn(pfn) for each frame the image
// must hold.
template <typename F>
void for_each_saveable(zone* z, F fn) {
    const unsigned long start = z->start_pfn, end = zone_end_pfn(z);
    mark_free_pages(z);
    if (!sets_cover(start, end)) {
        for (unsigned long pfn = start; pfn < end; pfn++)
            if (saveable_page(z, pfn)) fn(pfn);
        return;
    }
    for_each_word(free_pages_map, start, end, [&](unsigned long w, u32 bits) {
        bits &= ~(set_word(forbidden_pages_map, w) | set_word(free_pages_map, w));
        for_each_bit(w, bits, [&](unsigned long pfn) {
            if (saveable_page(z, pfn)) fn(pfn);
        });
    });
}

unsigned long count_data_pages() {
    unsigned long n = 0;
    for_each_populated_zone(z) for_each_saveable(z, [&n](unsigned long) { n++; });
    return n;
}

// The machine's frames, the same at every point of every boot (unlike the
// managed count, which grows when start-up memory is freed).
u32 physical_pages() {
    unsigned long n = 0;
    for_each_populated_zone(z) n += z->present_frames;
    return static_cast<u32>(n);
}

unsigned long free_frames() { return static_cast<unsigned long>(global_page_state(NR_FREE_PAGES)); }

// Frames the preallocation may take in all.
constinit unsigned long avail_normal;

// Takes up to n copy frames, stopping at the first failure; the number
// obtained.
unsigned long alloc_copy_frames(unsigned long n, gfp_t gfp) {
    unsigned long got = 0;
    for (; got < n; got++) {
        void* addr = get_image_page(gfp, false);
        if (!addr) break;
        memory_bm_set_bit(&copy_bm, virt_pfn(addr));
        alloc_normal++;
    }
    return got;
}

// Takes up to n frames for the copies before devices are frozen, within
// what may be taken.
unsigned long preallocate(unsigned long n, gfp_t gfp) {
    if (avail_normal <= alloc_normal) return 0;
    return alloc_copy_frames(min(n, avail_normal - alloc_normal), gfp);
}

void* next_pfn_address(memory_bitmap* bm) {
    unsigned long pfn = memory_bm_next_pfn(bm);
    return pfn == BM_END_OF_MAP ? nullptr : phys_to_virt(pfn << PAGE_SHIFT);
}

void init_header(swsusp_info* info) {
    memset(info, 0, sizeof(*info));
    info->uts = init_uts_ns;
    info->version_code = IMAGE_VERSION_CODE;
    info->num_physpages = physical_pages();
    info->image_pages = static_cast<u32>(nr_copy_pages);
    info->pages = static_cast<u32>(snapshot_get_image_size());
    info->size = info->pages * static_cast<u32>(PAGE_SIZE);
    memcpy(info->build_id, __start_notes, build_id_length());
}

const char* check_header(const swsusp_info* info) {
    if (info->version_code != IMAGE_VERSION_CODE) return "kernel version";
    if (strcmp(info->uts.sysname, init_uts_ns.sysname)) return "system type";
    if (strcmp(info->uts.release, init_uts_ns.release)) return "kernel release";
    if (strcmp(info->uts.version, init_uts_ns.version)) return "version";
    if (strcmp(info->uts.machine, init_uts_ns.machine)) return "machine";
    if (info->num_physpages != physical_pages()) return "memory size";
    if (memcmp(info->build_id, __start_notes, build_id_length())) return "kernel build";
    // A header whose counts disagree with each other is not ours either.
    if (!info->image_pages || info->pages <= info->image_pages ||
        info->pages - info->image_pages - 1 != (info->image_pages + PFNS_PER_META - 1) / PFNS_PER_META)
        return "image size";
    return nullptr;
}

// Marks the frames the image will overwrite and gathers the frames the
// loaded pages go to: a page whose home frame we were given is read in
// place, every other one lands in a safe frame with a backup entry.
int prepare_image() {
    free_image_page(buffer, true);
    buffer = nullptr;
    for_each_populated_zone(z) {
        if (sets_cover(z->start_pfn, zone_end_pfn(z))) {
            for_each_word(free_pages_map, z->start_pfn, zone_end_pfn(z),
                          [](unsigned long w, u32 bits) { word_and(free_pages_map, w, ~bits); });
        } else {
            for (unsigned long pfn = z->start_pfn; pfn < zone_end_pfn(z); pfn++) clear_mark(free_pages_map, pfn);
        }
    }
    memory_bm_position_reset(&copy_bm);
    for (unsigned long pfn; (pfn = memory_bm_next_pfn(&copy_bm)) != BM_END_OF_MAP;) {
        if (!pfn_valid(pfn)) return -EFAULT;
        memory_bm_set_bit(free_pages_map, pfn);
    }
    allocated_unsafe_pages = 0;
    int error = memory_bm_create(&orig_bm, GFP_ATOMIC, true);
    if (error) return error;
    memory_bm_position_reset(&copy_bm);
    for (unsigned long pfn; (pfn = memory_bm_next_pfn(&copy_bm)) != BM_END_OF_MAP;) memory_bm_set_bit(&orig_bm, pfn);
    memory_bm_free(&copy_bm, false);

    // Keep safe frames for the backup entries aside while the load frames
    // are taken, so that the entries still find room when memory is tight.
    void* reserved = nullptr;
    const unsigned long entry_pages =
        (nr_copy_pages - min(nr_copy_pages, allocated_unsafe_pages) + PBES_PER_PAGE - 1) / PBES_PER_PAGE;
    for (unsigned long i = 0; i < entry_pages; i++) {
        void* addr = get_image_page(GFP_ATOMIC, true);
        if (!addr) return -ENOMEM;
        *static_cast<void**>(addr) = reserved;
        reserved = addr;
    }
    for (unsigned long n = nr_copy_pages; n > allocated_unsafe_pages; n--) {
        void* addr = reinterpret_cast<void*>(get_zeroed_page(GFP_ATOMIC));
        if (!addr) return -ENOMEM;
        unsigned long pfn = virt_pfn(addr);
        if (!memory_bm_test_bit(free_pages_map, pfn)) {
            *static_cast<void**>(addr) = safe_pages_list;
            safe_pages_list = addr;
        }
        memory_bm_set_bit(forbidden_pages_map, pfn);
        memory_bm_set_bit(free_pages_map, pfn);
    }
    while (reserved) {
        void* next = *static_cast<void**>(reserved);
        free_image_page(reserved, true);
        reserved = next;
    }
    pbe_page = nullptr;
    pbe_used = PBES_PER_PAGE;
    restore_pblist = nullptr;
    memory_bm_position_reset(&orig_bm);
    return 0;
}

void* get_buffer() {
    unsigned long pfn = memory_bm_next_pfn(&orig_bm);
    if (pfn == BM_END_OF_MAP) return ERR_PTR(-EFAULT);
    void* home = phys_to_virt(pfn << PAGE_SHIFT);
    if (memory_bm_test_bit(forbidden_pages_map, pfn) && memory_bm_test_bit(free_pages_map, pfn)) return home;
    if (!safe_pages_list) return ERR_PTR(-ENOMEM);
    if (pbe_used == PBES_PER_PAGE) {
        pbe_page = static_cast<pbe*>(get_image_page(GFP_ATOMIC, true));
        if (!pbe_page) return ERR_PTR(-ENOMEM);
        pbe_used = 0;
    }
    pbe* entry = &pbe_page[pbe_used++];
    entry->orig_address = home;
    entry->address = safe_pages_list;
    safe_pages_list = *static_cast<void**>(safe_pages_list);
    entry->next = restore_pblist;
    restore_pblist = entry;
    return entry->address;
}

}  // namespace

// ---- Frame sets ----

int memory_bm_create(memory_bitmap* bm, gfp_t gfp, bool safe_needed) {
    memset(bm, 0, sizeof(*bm));
    memory_range(&bm->start_pfn, &bm->end_pfn);
    unsigned long leaves = (bm->end_pfn - bm->start_pfn + BITS_PER_LEAF - 1) / BITS_PER_LEAF;
    if (leaves > sizeof(bm->leaves) / sizeof(bm->leaves[0])) return -ENOMEM;
    for (unsigned i = 0; i < leaves; i++) {
        bm->leaves[i] = static_cast<unsigned long*>(get_image_page(gfp, safe_needed));
        if (!bm->leaves[i]) {
            memory_bm_free(bm, true);
            return -ENOMEM;
        }
        bm->nr_leaves++;
    }
    bm->cursor = bm->start_pfn;
    return 0;
}

void memory_bm_free(memory_bitmap* bm, bool clear_free) {
    for (unsigned i = 0; i < bm->nr_leaves; i++) free_image_page(bm->leaves[i], clear_free);
    bm->nr_leaves = 0;
    bm->start_pfn = bm->end_pfn = 0;
}

bool memory_bm_pfn_present(const memory_bitmap* bm, unsigned long pfn) {
    return pfn >= bm->start_pfn && pfn < bm->end_pfn && bm->nr_leaves;
}

namespace {
unsigned long* bm_word(const memory_bitmap* bm, unsigned long pfn, unsigned long* bit) {
    BUG_ON(!memory_bm_pfn_present(bm, pfn));
    unsigned long off = pfn - bm->start_pfn;
    *bit = 1UL << (off % 32);
    return &bm->leaves[off / BITS_PER_LEAF][(off % BITS_PER_LEAF) / 32];
}
}  // namespace

void memory_bm_set_bit(memory_bitmap* bm, unsigned long pfn) {
    unsigned long bit;
    __atomic_fetch_or(bm_word(bm, pfn, &bit), bit, __ATOMIC_RELAXED);
}

void memory_bm_clear_bit(memory_bitmap* bm, unsigned long pfn) {
    unsigned long bit;
    __atomic_fetch_and(bm_word(bm, pfn, &bit), ~bit, __ATOMIC_RELAXED);
}

bool memory_bm_test_bit(const memory_bitmap* bm, unsigned long pfn) {
    unsigned long bit;
    return *bm_word(bm, pfn, &bit) & bit;
}

void memory_bm_position_reset(memory_bitmap* bm) { bm->cursor = bm->start_pfn; }

unsigned long memory_bm_next_pfn(memory_bitmap* bm) {
    while (bm->cursor < bm->end_pfn) {
        unsigned long off = bm->cursor - bm->start_pfn;
        unsigned long word = bm->leaves[off / BITS_PER_LEAF][(off % BITS_PER_LEAF) / 32] >> (off % 32);
        if (!word) {
            bm->cursor += 32 - off % 32;
            continue;
        }
        unsigned long pfn = bm->cursor + __builtin_ctzl(word);
        if (pfn >= bm->end_pfn) break;
        bm->cursor = pfn + 1;
        return pfn;
    }
    bm->cursor = bm->end_pfn;
    return BM_END_OF_MAP;
}

void* get_image_page(gfp_t gfp, bool safe_needed) {
    void* addr = reinterpret_cast<void*>(get_zeroed_page(gfp));
    // During a restore, a frame the image will overwrite stays taken (so
    // that no one else gets it) and another is tried.
    while (addr && safe_needed && test_mark(free_pages_map, virt_pfn(addr))) {
        set_mark(forbidden_pages_map, virt_pfn(addr));
        allocated_unsafe_pages++;
        addr = reinterpret_cast<void*>(get_zeroed_page(gfp));
    }
    if (addr) {
        set_mark(forbidden_pages_map, virt_pfn(addr));
        set_mark(free_pages_map, virt_pfn(addr));
    }
    return addr;
}

int create_basic_memory_bitmaps() {
    if (forbidden_pages_map && free_pages_map) return 0;
    BUG_ON(forbidden_pages_map || free_pages_map);
    int error = memory_bm_create(&forbidden_storage, GFP_KERNEL, false);
    if (error) return error;
    error = memory_bm_create(&free_storage, GFP_KERNEL, false);
    if (error) {
        memory_bm_free(&forbidden_storage, true);
        return error;
    }
    // The sets' own leaves carry no marks: while restoring, a forbidden
    // frame that the image also holds would be taken for one of the frames
    // set aside to load pages in place.
    forbidden_pages_map = &forbidden_storage;
    free_pages_map = &free_storage;
    return 0;
}

void free_basic_memory_bitmaps() {
    if (WARN_ON(!forbidden_pages_map || !free_pages_map)) return;
    memory_bitmap* forbidden = forbidden_pages_map;
    memory_bitmap* free_map = free_pages_map;
    forbidden_pages_map = free_pages_map = nullptr;
    memory_bm_free(forbidden, true);
    memory_bm_free(free_map, true);
}

// ---- The image ----

// Whole pages for a size root may set to anything (no wrap near 4 GiB).
unsigned long pages_in(unsigned long bytes) { return bytes / PAGE_SIZE + (bytes % PAGE_SIZE != 0); }

// Pages the two image bitmaps take for a zone: a leaf page per 32768
// frames and a page of records, in each.
unsigned long bitmap_pages(const zone* z) { return 2 * ((z->spanned_frames + BITS_PER_LEAF - 1) / BITS_PER_LEAF + 1); }

// Pages that reclaim could give back: caches, anonymous memory (to swap)
// and file pages that nothing maps.
unsigned long reclaimable_pages() {
    long n = global_page_state(NR_SLAB_RECLAIMABLE) + global_page_state(NR_ACTIVE_ANON) +
             global_page_state(NR_INACTIVE_ANON) + global_page_state(NR_ACTIVE_FILE) +
             global_page_state(NR_INACTIVE_FILE) - global_page_state(NR_FILE_MAPPED);
    return n > 0 ? static_cast<unsigned long>(n) : 0;
}

// Gives back n of the preallocated copy frames.
void release_preallocated(unsigned long n) {
    memory_bm_position_reset(&copy_bm);
    for (; n; n--) {
        unsigned long pfn = memory_bm_next_pfn(&copy_bm);
        if (pfn == BM_END_OF_MAP) break;
        memory_bm_clear_bit(&copy_bm, pfn);
        free_image_page(phys_to_virt(pfn << PAGE_SHIFT), true);
        alloc_normal--;
    }
}

// Takes a copy frame for every page the image will hold, before devices
// are frozen. When the image would be larger than image_size, memory is
// reclaimed first and the preallocation itself pushes out what reclaim
// left: the image then keeps only what cannot go.
int hibernate_preallocate_memory() {
    constexpr gfp_t gfp = GFP_KERNEL | __GFP_NOWARN;
    printk(KERN_INFO "PM: Preallocating image memory... ");
    u64 start = ktime_get_mono_fast_ns();
    alloc_normal = 0;
    if (memory_bm_create(&orig_bm, gfp, false) || memory_bm_create(&copy_bm, gfp, false)) goto fail;
    {
        const unsigned long saveable = count_data_pages();
        unsigned long count = saveable + free_frames(), meta = 0;
        for_each_populated_zone(z) meta += bitmap_pages(z);
        avail_normal = count;
        count -= min(count, totalreserve_pages);
        // The largest image whose copies fit beside it with the frames
        // kept for the writer.
        const long max = (static_cast<long>(count) - static_cast<long>(meta) - static_cast<long>(IO_RESERVE_PAGES)) / 2 -
                         2 * static_cast<long>(pages_in(reserved_size));
        if (max <= 0) {
            printk(KERN_CONT "\n");
            printk(KERN_ERR "PM: Not enough free memory for an image of %lu pages\n", saveable);
            goto fail;
        }
        const unsigned long max_size = static_cast<unsigned long>(max);
        unsigned long size = min(pages_in(image_size), max_size);
        if (size >= saveable) {
            // Copy frames not obtained now are taken at the copy.
            preallocate(saveable, gfp);
        } else {
            const unsigned long reclaimable = reclaimable_pages();
            const unsigned long minimum = saveable > reclaimable ? saveable - reclaimable : 0;
            avail_normal = avail_normal > minimum ? avail_normal - minimum : 0;
            if (size < minimum) size = min(minimum, max_size);
            shrink_all_memory(saveable - size);
            if (preallocate(count - max_size, gfp) < count - max_size) goto fail;
            preallocate(max_size - size, gfp);
            // What is left in use is the image: copies beyond it go back.
            unsigned long now = count_data_pages();
            if (alloc_normal > now) release_preallocated(alloc_normal - now);
        }
    }
    printk(KERN_CONT "done (allocated %lu pages)\n", alloc_normal);
    swsusp_show_speed(start, ktime_get_mono_fast_ns(), static_cast<unsigned>(alloc_normal), "Allocated");
    return 0;
fail:
    printk(KERN_CONT "\n");
    swsusp_free();
    return -ENOMEM;
}

int swsusp_save() {
    printk(KERN_INFO "PM: Creating hibernation image:\n");
    drain_local_pages(nullptr);
    unsigned long n = count_data_pages();
    printk(KERN_INFO "PM: Need to copy %lu pages\n", n);
    if (alloc_normal + free_frames() <= n + IO_RESERVE_PAGES) {
        printk(KERN_ERR "PM: Not enough free memory\n");
        return -ENOMEM;
    }
    if (n > alloc_normal && alloc_copy_frames(n - alloc_normal, GFP_ATOMIC) < n - alloc_normal) {
        swsusp_free();
        printk(KERN_ERR "PM: Memory allocation failed\n");
        return -ENOMEM;
    }
    drain_local_pages(nullptr);
    // Lines of user mappings may sit in the cache under other colours
    // than the kernel's view of the frame.
    __flush_cache_all();
    unsigned long copied = 0;
    for_each_populated_zone(z) for_each_saveable(z, [](unsigned long pfn) { memory_bm_set_bit(&orig_bm, pfn); });
    memory_bm_position_reset(&orig_bm);
    memory_bm_position_reset(&copy_bm);
    for (void* from; (from = next_pfn_address(&orig_bm));) {
        void* to = next_pfn_address(&copy_bm);
        BUG_ON(!to);
        copy_page(to, from);
        copied++;
    }
    nr_copy_pages = copied;
    nr_meta_pages = (copied + PFNS_PER_META - 1) / PFNS_PER_META;
    printk(KERN_INFO "PM: Hibernation image created (%lu pages copied)\n", copied);
    return 0;
}

void swsusp_free() {
    if (forbidden_pages_map && free_pages_map) {
        unsigned long start, end;
        memory_range(&start, &end);
        auto release = [](unsigned long pfn) {
            if (!pfn_valid(pfn) || !test_mark(forbidden_pages_map, pfn) || !test_mark(free_pages_map, pfn)) return;
            clear_mark(forbidden_pages_map, pfn);
            clear_mark(free_pages_map, pfn);
            __free_page(pfn_to_page(pfn));
        };
        if (sets_cover(start, end)) {
            for_each_word(free_pages_map, start, end, [&](unsigned long w, u32 bits) {
                for_each_bit(w, bits & set_word(forbidden_pages_map, w) & set_word(free_pages_map, w), release);
            });
        } else {
            for (unsigned long pfn = start; pfn < end; pfn++) release(pfn);
        }
    }
    // The bitmaps' leaves went with the frames above.
    orig_bm.nr_leaves = copy_bm.nr_leaves = 0;
    nr_copy_pages = nr_meta_pages = alloc_normal = 0;
    restore_pblist = nullptr;
    buffer = nullptr;
    safe_pages_list = nullptr;
    pbe_page = nullptr;
}

unsigned long snapshot_get_image_size() { return nr_copy_pages + nr_meta_pages + 1; }

int snapshot_read_next(snapshot_handle* handle) {
    if (handle->cur > nr_meta_pages + nr_copy_pages) return 0;
    if (!buffer) {
        buffer = get_image_page(GFP_ATOMIC, false);
        if (!buffer) return -ENOMEM;
    }
    if (!handle->cur) {
        init_header(static_cast<swsusp_info*>(buffer));
        handle->buffer = buffer;
        memory_bm_position_reset(&orig_bm);
        memory_bm_position_reset(&copy_bm);
    } else if (handle->cur <= nr_meta_pages) {
        auto* pfns = static_cast<u32*>(buffer);
        memset(pfns, 0, PAGE_SIZE);
        for (unsigned i = 0; i < PFNS_PER_META; i++) {
            unsigned long pfn = memory_bm_next_pfn(&orig_bm);
            pfns[i] = static_cast<u32>(pfn);
            if (pfn == BM_END_OF_MAP) break;
        }
        handle->buffer = buffer;
    } else {
        handle->buffer = next_pfn_address(&copy_bm);
    }
    handle->cur++;
    return PAGE_SIZE;
}

int snapshot_write_next(snapshot_handle* handle) {
    if (handle->cur > 1 && handle->cur > nr_meta_pages + nr_copy_pages) return 0;
    handle->sync_read = 1;
    int error = 0;
    if (!handle->cur) {
        if (!buffer) buffer = get_image_page(GFP_ATOMIC, false);
        if (!buffer) return -ENOMEM;
        handle->buffer = buffer;
    } else if (handle->cur == 1) {
        restore_pblist = nullptr;
        auto* info = static_cast<const swsusp_info*>(buffer);
        if (const char* reason = check_header(info)) {
            printk(KERN_ERR "PM: Image mismatch: %s\n", reason);
            return -EPERM;
        }
        nr_copy_pages = info->image_pages;
        nr_meta_pages = info->pages - info->image_pages - 1;
        error = memory_bm_create(&copy_bm, GFP_ATOMIC, false);
        if (error) return error;
    } else if (handle->cur <= nr_meta_pages + 1) {
        const u32* pfns = static_cast<const u32*>(buffer);
        for (unsigned i = 0; i < PFNS_PER_META && pfns[i] != BM_END_OF_MAP; i++) {
            if (!memory_bm_pfn_present(&copy_bm, pfns[i]) || !pfn_valid(pfns[i]) || pfn_is_nosave(pfns[i]))
                return -EFAULT;
            memory_bm_set_bit(&copy_bm, pfns[i]);
        }
        if (handle->cur == nr_meta_pages + 1) {
            error = prepare_image();
            if (error) {
                swsusp_free();
                return error;
            }
            void* next = get_buffer();
            if (IS_ERR(next)) {
                swsusp_free();
                return static_cast<int>(PTR_ERR(next));
            }
            handle->buffer = next;
            handle->sync_read = 0;
        }
    } else {
        void* next = get_buffer();
        if (IS_ERR(next)) {
            swsusp_free();
            return static_cast<int>(PTR_ERR(next));
        }
        handle->buffer = next;
        handle->sync_read = 0;
    }
    handle->cur++;
    return PAGE_SIZE;
}

void snapshot_write_finalize(snapshot_handle* handle) {
    if (handle->cur > 1 && handle->cur > nr_meta_pages + nr_copy_pages) memory_bm_free(&orig_bm, true);
}

bool snapshot_image_loaded(snapshot_handle* handle) {
    return nr_copy_pages && handle->cur > nr_meta_pages + nr_copy_pages;
}
