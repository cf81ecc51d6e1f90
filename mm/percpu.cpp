// The per-CPU allocator.
//
// Every possible CPU owns one unit of pcpu_unit_size bytes in every chunk;
// an allocation is one area at the same offset in every unit, named by a
// handle such that CPU n's copy lies __per_cpu_offset[n] bytes beyond it.
// Each chunk describes its unit with an area map: offsets of area starts,
// bit 0 set while the area is in use, closed by the unit end. Chunks sit
// on slot lists by free space so that a request starts with chunks that
// can plausibly hold it.
#include <asm/addrspace.h>
#include <asm/pgtable.h>
#include <ulvek/bootmem.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/list.h>
#include <ulvek/log2.h>
#include <ulvek/mm.h>
#include <ulvek/mutex.h>
#include <ulvek/percpu.h>
#include <ulvek/panic.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/workqueue.h>

#include "internal.h"
#include "percpu_internal.h"

unsigned long __per_cpu_offset[NR_CPUS];

constinit void* pcpu_base_addr;
constinit int pcpu_unit_pages;
constinit size_t pcpu_unit_size;
constinit unsigned pcpu_nr_units;
constinit size_t pcpu_atom_size;
constinit int pcpu_nr_slots;
constinit unsigned pcpu_unit_map[NR_CPUS];
constinit unsigned long pcpu_unit_offsets[NR_CPUS];
constinit size_t pcpu_chunk_struct_size;
constinit unsigned pcpu_low_unit_cpu;
constinit unsigned pcpu_high_unit_cpu;
constinit int pcpu_nr_groups;
constinit unsigned long pcpu_group_offsets[1];
constinit size_t pcpu_group_sizes[1];
constinit pcpu_chunk* pcpu_first_chunk;
constinit pcpu_chunk* pcpu_reserved_chunk;
constinit int pcpu_reserved_chunk_limit;
constinit int pcpu_nr_empty_pop_pages;
constinit bool pcpu_atomic_alloc_failed;
constinit list_link pcpu_slot[PCPU_MAX_SLOTS];
constinit bool pcpu_async_enabled = false;
constinit work_item pcpu_balance_work = __WORK_INITIALIZER(pcpu_balance_work, pcpu_balance_workfn);

namespace {

constexpr int PCPU_SLOT_BASE_SHIFT = 5;
constexpr int PCPU_ATOMIC_MAP_MARGIN_LOW = 32;
constexpr int PCPU_ATOMIC_MAP_MARGIN_HIGH = 64;
constexpr int PCPU_EMPTY_POP_PAGES_LOW = 2;
constexpr int PCPU_EMPTY_POP_PAGES_HIGH = 4;
constexpr unsigned PCPU_MIN_UNIT_SIZE = 32768;
constexpr unsigned PERCPU_DYNAMIC_EARLY_SIZE = 12288;
constexpr unsigned PERCPU_MODULE_RESERVE = 8192;
constexpr unsigned PERCPU_DYNAMIC_RESERVE = 20480;
constexpr int PCPU_FIRST_MAP_ENTRIES = 128;
constexpr size_t PCPU_MIN_ALLOC = 2;

DEFINE_SPINLOCK(pcpu_lock);        // guards: slots, chunk maps and counters, pcpu_nr_empty_pop_pages
DEFINE_MUTEX(pcpu_alloc_mutex);    // guards: chunk creation, populating, balancing
constinit int warn_budget = 10;

void queue_balance() {
    if (pcpu_async_enabled) schedule_work(&pcpu_balance_work);
}

int fls_int(unsigned x) { return x ? 32 - __builtin_clz(x) : 0; }

int size_to_slot(int size) {
    if (size == static_cast<int>(pcpu_unit_size)) return pcpu_nr_slots - 1;
    return max(fls_int(static_cast<unsigned>(size)) - PCPU_SLOT_BASE_SHIFT + 2, 1);
}

int chunk_slot(const pcpu_chunk* c) {
    if (c->free_bytes < static_cast<int>(sizeof(int)) || c->max_free_run < static_cast<int>(sizeof(int))) return 0;
    return size_to_slot(c->free_bytes);
}

void pcpu_chunk_relocate(pcpu_chunk* c, int oslot) {
    int nslot = chunk_slot(c);
    if (c == pcpu_reserved_chunk || oslot == nslot) return;
    if (oslot < nslot)
        list_move(&c->slot_link, &pcpu_slot[nslot]);
    else
        list_move_tail(&c->slot_link, &pcpu_slot[nslot]);
}

// Pages wholly covered by area i, widened to page boundaries where a free
// neighbour already covers the rest of the page.
int pcpu_count_occupied_pages(const pcpu_chunk* c, int i) {
    int off = c->area_map[i] & ~1;
    int end = c->area_map[i + 1] & ~1;
    if ((off & (PAGE_SIZE - 1)) && i > 0) {
        int prev = c->area_map[i - 1];
        int down = off & static_cast<int>(PAGE_MASK);
        if (!(prev & 1) && prev <= down) off = down;
    }
    if ((end & (PAGE_SIZE - 1)) && i + 1 < c->map_count) {
        int next = c->area_map[i + 1];
        int nend = c->area_map[i + 2] & ~1;
        int up = ALIGN_UP(end, static_cast<int>(PAGE_SIZE));
        if (!(next & 1) && nend >= up) end = up;
    }
    return max(static_cast<int>(end >> PAGE_SHIFT) - static_cast<int>((off + PAGE_SIZE - 1) >> PAGE_SHIFT), 0);
}

bool page_populated(const pcpu_chunk* c, int pg) { return c->populated_map[pg / 32] & (1u << (pg % 32)); }

// Head bytes before an aligned start that fits, or -1.
int fit_in_area(const pcpu_chunk* c, int off, int this_size, int size, int align, bool pop_only) {
    int cand = off;
    for (;;) {
        int head = ALIGN_UP(cand, align) - off;
        if (this_size < head + size) return -1;
        if (!pop_only) return head;
        int ps = (head + off) >> PAGE_SHIFT, pe = (head + off + size + PAGE_SIZE - 1) >> PAGE_SHIFT;
        int rs = ps;
        while (rs < pe && page_populated(c, rs)) ++rs;
        if (rs >= pe) return head;
        int re = rs;
        while (re < pe && !page_populated(c, re)) ++re;
        cand = re * static_cast<int>(PAGE_SIZE);
    }
}

void map_insert(pcpu_chunk* c, int at, int n) {
    memmove(&c->area_map[at + n], &c->area_map[at], (c->map_count + 1 - at) * sizeof(int));
    c->map_count += n;
}

}  // namespace

int pcpu_alloc_area(pcpu_chunk* c, int size, int align, bool pop_only, int* occ_pages) {
    int oslot = chunk_slot(c);
    int max_contig = 0;
    bool seen_free = false;
    for (int i = c->first_free_hint; i < c->map_count; ++i) {
        int off = c->area_map[i];
        if (off & 1) continue;
        int this_size = (c->area_map[i + 1] & ~1) - off;
        int head = fit_in_area(c, off, this_size, size, align, pop_only);
        if (head < 0) {
            if (!seen_free) {
                c->first_free_hint = i;
                seen_free = true;
            }
            max_contig = max(this_size, max_contig);
            continue;
        }
        // A tiny head, or one after a free area, joins the area before.
        if (head && i > 0 && (head < static_cast<int>(sizeof(int)) || !(c->area_map[i - 1] & 1))) {
            c->area_map[i] = off += head;
            if (c->area_map[i - 1] & 1)
                c->free_bytes -= head;
            else
                max_contig = max(c->area_map[i] - c->area_map[i - 1], max_contig);
            this_size -= head;
            head = 0;
        }
        int tail = this_size - head - size;
        if (tail < static_cast<int>(sizeof(int))) {
            tail = 0;
            size = this_size - head;
        }
        if (head || tail) {
            int extra = !!head + !!tail;
            map_insert(c, i + 1, extra);
            if (head) {
                if (!seen_free) {
                    c->first_free_hint = i;
                    seen_free = true;
                }
                c->area_map[++i] = off += head;
                max_contig = max(head, max_contig);
            }
            if (tail) {
                c->area_map[i + 1] = off + size;
                max_contig = max(tail, max_contig);
            }
        }
        if (!seen_free) c->first_free_hint = i + 1;
        if (i + 1 == c->map_count)
            c->max_free_run = max_contig;
        else
            c->max_free_run = max(c->max_free_run, max_contig);
        c->free_bytes -= size;
        c->area_map[i] |= 1;
        *occ_pages = pcpu_count_occupied_pages(c, i);
        pcpu_chunk_relocate(c, oslot);
        return off;
    }
    c->max_free_run = max_contig;
    pcpu_chunk_relocate(c, oslot);
    return -1;
}

void pcpu_free_area(pcpu_chunk* c, int freeme, int* occ_pages) {
    int oslot = chunk_slot(c);
    freeme |= 1;
    int lo = 0, hi = c->map_count, i = -1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int v = c->area_map[mid];
        if (v == freeme) {
            i = mid;
            break;
        }
        if ((v & ~1) < (freeme & ~1))
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    BUG_ON(i < 0 || i >= c->map_count);
    if (i < c->first_free_hint) c->first_free_hint = i;
    int* p = &c->area_map[i];
    int off = *p &= ~1;
    c->free_bytes += (p[1] & ~1) - off;
    *occ_pages = pcpu_count_occupied_pages(c, i);
    int to_free = 0;
    if (!(p[1] & 1)) to_free++;
    if (i > 0 && !(p[-1] & 1)) {
        to_free++;
        i--;
        p--;
    }
    if (to_free) {
        memmove(p + 1, p + 1 + to_free, (c->map_count - i) * sizeof(int));
        c->map_count -= to_free;
    }
    c->max_free_run = max((p[1] & ~1) - *p, c->max_free_run);
    pcpu_chunk_relocate(c, oslot);
}

namespace {

// Spare entries a map needs first; 0 when it has room. An atomic request
// that finds the map running short has it grown in the background.
int pcpu_need_to_extend(pcpu_chunk* c, bool is_atomic) {
    int margin = is_atomic ? 3 : PCPU_ATOMIC_MAP_MARGIN_HIGH;
    if (is_atomic && c->map_capacity < c->map_count + PCPU_ATOMIC_MAP_MARGIN_LOW && pcpu_async_enabled &&
        c->map_grow_work.func)
        schedule_work(&c->map_grow_work);
    if (c->map_capacity >= c->map_count + margin) return 0;
    int n = PCPU_DFL_MAP_ALLOC;
    while (n < c->map_count + margin) n *= 2;
    return n;
}

void* pcpu_mem_zalloc(size_t size) {
    if (WARN_ON_ONCE_AT(!slab_is_available(), "mm/percpu", 296)) return nullptr;
    if (size <= PAGE_SIZE) return kzalloc(size, gfp_kernel);
    return pcpu_vzalloc(size);
}

}  // namespace

void pcpu_mem_free(void* p, size_t size) {
    if (size <= PAGE_SIZE)
        kfree(p);
    else
        pcpu_vfree(p);
}

namespace {

int pcpu_extend_area_map(pcpu_chunk* c, int new_alloc) {
    size_t new_size = new_alloc * sizeof(int);
    int* fresh = static_cast<int*>(pcpu_mem_zalloc(new_size));
    if (!fresh) return -ENOMEM;
    void* old = nullptr;
    size_t old_size = 0;
    {
        spin_irqsave_guard g(&pcpu_lock);
        if (new_alloc <= c->map_capacity) {
            old = fresh;
            old_size = new_size;
        } else {
            old_size = c->map_capacity * sizeof(int);
            memcpy(fresh, c->area_map, old_size);
            old = c->map_is_static ? nullptr : c->area_map;
            c->area_map = fresh;
            c->map_capacity = new_alloc;
            c->map_is_static = false;
        }
    }
    if (old) pcpu_mem_free(old, old_size);
    return 0;
}

}  // namespace

// Grows a chunk's map ahead of atomic requests, which cannot grow it.
void pcpu_map_extend_workfn(work_item* w) {
    pcpu_chunk* c = container_of(w, pcpu_chunk, map_grow_work);
    int new_alloc;
    {
        spin_irqsave_guard g(&pcpu_lock);
        new_alloc = pcpu_need_to_extend(c, false);
    }
    if (new_alloc) ignore_result(pcpu_extend_area_map(c, new_alloc));
}

namespace {

void* chunk_addr(const pcpu_chunk* c, unsigned cpu, int off) {
    return reinterpret_cast<char*>(c->base_addr) + pcpu_unit_offsets[cpu] + off;
}

void* addr_to_handle(void* addr) {
    return reinterpret_cast<char*>(addr) - reinterpret_cast<char*>(pcpu_base_addr) + __per_cpu_start;
}

void* handle_to_addr(void* handle) {
    return reinterpret_cast<char*>(handle) - __per_cpu_start + reinterpret_cast<char*>(pcpu_base_addr);
}

// The chunk that holds a unit-0 address.
pcpu_chunk* chunk_of_addr(void* addr) {
    char* first_start = reinterpret_cast<char*>(pcpu_base_addr);
    char* first_end = first_start + pcpu_unit_size;
    char* a = static_cast<char*>(addr);
    if (a >= first_start && a < first_end) {
        if (pcpu_reserved_chunk && a < first_start + pcpu_reserved_chunk_limit) return pcpu_reserved_chunk;
        return pcpu_first_chunk;
    }
    return pcpu_chunk_of_vmalloc_addr(a + pcpu_unit_offsets[smp_processor_id()]);
}

void alloc_failed(size_t size, size_t align, bool is_atomic, const char* err) {
    if (is_atomic) {
        pcpu_atomic_alloc_failed = true;
        queue_balance();
        return;
    }
    if (warn_budget > 0) {
        pr_warn("PERCPU: allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align, is_atomic, err);
        dump_stack();
        if (!--warn_budget) pr_info("PERCPU: limit reached, disable warning\n");
    }
}

void* pcpu_alloc(size_t size, size_t align, bool reserved, gfp_t gfp) {
    bool is_atomic = (gfp & gfp_kernel) != gfp_kernel;
    if (align < PCPU_MIN_ALLOC) align = PCPU_MIN_ALLOC;
    size = ALIGN_UP(size, 2);
    if (unlikely(!size || size > PCPU_MIN_UNIT_SIZE || align > PAGE_SIZE)) {
        warn_slowpath_fmt("mm/percpu", 895, "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
        return nullptr;
    }
    const char* err;
    pcpu_chunk* c;
    int off, occ_pages = 0;
    unsigned long flags;
    // A request that may sleep holds the mutex throughout: growing a chunk's
    // map and populating it happen outside the spinlock, and the balance
    // work must not free that chunk meanwhile.
    if (!is_atomic) mutex_lock(&pcpu_alloc_mutex);
    spin_lock_irqsave(&pcpu_lock, flags);
    if (reserved && pcpu_reserved_chunk) {
        c = pcpu_reserved_chunk;
        if (static_cast<int>(size) > c->max_free_run) {
            err = "alloc from reserved chunk failed";
            goto fail_unlock;
        }
        while (int new_alloc = pcpu_need_to_extend(c, is_atomic)) {
            spin_unlock_irqrestore(&pcpu_lock, flags);
            if (is_atomic || pcpu_extend_area_map(c, new_alloc) < 0) {
                err = "failed to extend area map of reserved chunk";
                goto fail;
            }
            spin_lock_irqsave(&pcpu_lock, flags);
        }
        off = pcpu_alloc_area(c, static_cast<int>(size), static_cast<int>(align), is_atomic, &occ_pages);
        if (off >= 0) goto area_found;
        err = "alloc from reserved chunk failed";
        goto fail_unlock;
    }
restart:
    for (int slot = size_to_slot(static_cast<int>(size)); slot < pcpu_nr_slots; ++slot) {
        for (pcpu_chunk* ch : list_entries<&pcpu_chunk::slot_link>(&pcpu_slot[slot])) {
            if (static_cast<int>(size) > ch->max_free_run) continue;
            if (int new_alloc = pcpu_need_to_extend(ch, is_atomic)) {
                if (is_atomic) continue;
                spin_unlock_irqrestore(&pcpu_lock, flags);
                if (pcpu_extend_area_map(ch, new_alloc) < 0) {
                    err = "failed to extend area map";
                    goto fail;
                }
                spin_lock_irqsave(&pcpu_lock, flags);
                goto restart;
            }
            off = pcpu_alloc_area(ch, static_cast<int>(size), static_cast<int>(align), is_atomic, &occ_pages);
            if (off >= 0) {
                c = ch;
                goto area_found;
            }
        }
    }
    spin_unlock_irqrestore(&pcpu_lock, flags);
    if (is_atomic) {
        err = "atomic alloc failed, no space left";
        goto fail;
    }
    if (list_empty(&pcpu_slot[pcpu_nr_slots - 1])) {
        pcpu_chunk* fresh = pcpu_create_chunk();
        if (!fresh) {
            err = "failed to allocate new chunk";
            goto fail;
        }
        spin_lock_irqsave(&pcpu_lock, flags);
        INIT_LIST_HEAD(&fresh->slot_link);
        pcpu_chunk_relocate(fresh, -1);
        spin_unlock_irqrestore(&pcpu_lock, flags);
    }
    spin_lock_irqsave(&pcpu_lock, flags);
    goto restart;

area_found:
    spin_unlock_irqrestore(&pcpu_lock, flags);
    if (!is_atomic && !c->fixed) {
        int ps = off >> PAGE_SHIFT, pe = (off + static_cast<int>(size) + PAGE_SIZE - 1) >> PAGE_SHIFT;
        for (int rs = ps; rs < pe;) {
            if (page_populated(c, rs)) {
                ++rs;
                continue;
            }
            int re = rs;
            while (re < pe && !page_populated(c, re)) ++re;
            if (pcpu_populate_chunk(c, rs, re) < 0) {
                spin_lock_irqsave(&pcpu_lock, flags);
                pcpu_free_area(c, off, &occ_pages);
                spin_unlock_irqrestore(&pcpu_lock, flags);
                err = "failed to populate";
                goto fail;
            }
            spin_lock_irqsave(&pcpu_lock, flags);
            for (int pg = rs; pg < re; ++pg) c->populated_map[pg / 32] |= 1u << (pg % 32);
            c->populated_pages += re - rs;
            pcpu_nr_empty_pop_pages += re - rs;
            spin_unlock_irqrestore(&pcpu_lock, flags);
            rs = re;
        }
    }
    if (!is_atomic) mutex_unlock(&pcpu_alloc_mutex);
    if (c != pcpu_reserved_chunk) {
        spin_irqsave_guard g(&pcpu_lock);
        pcpu_nr_empty_pop_pages -= occ_pages;
        if (pcpu_nr_empty_pop_pages < PCPU_EMPTY_POP_PAGES_LOW) queue_balance();
    }
    {
        unsigned cpu;
        for_each_possible_cpu(cpu) memset(chunk_addr(c, cpu, off), 0, size);
    }
    return addr_to_handle(chunk_addr(c, 0, off));

fail_unlock:
    spin_unlock_irqrestore(&pcpu_lock, flags);
fail:
    if (!is_atomic) mutex_unlock(&pcpu_alloc_mutex);
    alloc_failed(size, align, is_atomic, err);
    return nullptr;
}

}  // namespace

void* __alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp) { return pcpu_alloc(size, align, false, gfp); }
void* __alloc_percpu(size_t size, size_t align) { return pcpu_alloc(size, align, false, gfp_kernel); }
void* __alloc_reserved_percpu(size_t size, size_t align) { return pcpu_alloc(size, align, true, gfp_kernel); }

void free_percpu(void* handle) {
    if (!handle) return;
    void* addr = handle_to_addr(handle);
    unsigned long flags;
    spin_lock_irqsave(&pcpu_lock, flags);
    pcpu_chunk* c = chunk_of_addr(addr);
    BUG_ON(!c);
    int off = static_cast<int>(static_cast<char*>(addr) - static_cast<char*>(c->base_addr));
    int occ_pages;
    pcpu_free_area(c, off, &occ_pages);
    if (c != pcpu_reserved_chunk) pcpu_nr_empty_pop_pages += occ_pages;
    // A second wholly free chunk is one too many: the balance work frees it.
    if (c != pcpu_reserved_chunk && c->free_bytes == static_cast<int>(pcpu_unit_size)) {
        for (pcpu_chunk* other : list_entries<&pcpu_chunk::slot_link>(&pcpu_slot[pcpu_nr_slots - 1])) {
            if (other != c) {
                queue_balance();
                break;
            }
        }
    }
    spin_unlock_irqrestore(&pcpu_lock, flags);
}

namespace {

// Populates up to `want` unpopulated pages of one chunk, from its start.
int populate_some(pcpu_chunk* c, int want) {
    int done = 0;
    for (int rs = 0; rs < pcpu_unit_pages && done < want;) {
        if (page_populated(c, rs)) {
            ++rs;
            continue;
        }
        int re = rs;
        while (re < pcpu_unit_pages && !page_populated(c, re) && re - rs < want - done) ++re;
        if (pcpu_populate_chunk(c, rs, re) < 0) return -ENOMEM;
        spin_irqsave_guard g(&pcpu_lock);
        for (int pg = rs; pg < re; ++pg) c->populated_map[pg / 32] |= 1u << (pg % 32);
        c->populated_pages += re - rs;
        pcpu_nr_empty_pop_pages += re - rs;
        done += re - rs;
        rs = re;
    }
    return done;
}

}  // namespace

// Frees the spare wholly free chunks, and keeps a few populated pages
// ready for atomic requests, which cannot populate.
void pcpu_balance_workfn(work_item*) {
    mutex_guard m(&pcpu_alloc_mutex);
    LIST_HEAD(to_free);
    {
        spin_irqsave_guard g(&pcpu_lock);
        list_link* free_list = &pcpu_slot[pcpu_nr_slots - 1];
        bool first = true;
        for (pcpu_chunk* c : list_entries_safe<&pcpu_chunk::slot_link>(free_list)) {
            if (first) {
                first = false;
                continue;
            }
            if (WARN_ON(c->fixed)) continue;
            list_move(&c->slot_link, &to_free);
        }
    }
    for (pcpu_chunk* c : list_entries_safe<&pcpu_chunk::slot_link>(&to_free)) {
        for (int rs = 0; rs < pcpu_unit_pages;) {
            if (!page_populated(c, rs)) {
                ++rs;
                continue;
            }
            int re = rs;
            while (re < pcpu_unit_pages && page_populated(c, re)) ++re;
            pcpu_depopulate_chunk(c, rs, re);
            spin_irqsave_guard g(&pcpu_lock);
            for (int pg = rs; pg < re; ++pg) c->populated_map[pg / 32] &= ~(1u << (pg % 32));
            c->populated_pages -= re - rs;
            pcpu_nr_empty_pop_pages -= re - rs;
            rs = re;
        }
        list_del(&c->slot_link);
        // An atomic request that met the chunk may have queued its map
        // growth: it must not run on the freed record.
        cancel_work_sync(&c->map_grow_work);
        pcpu_destroy_chunk(c);
    }
    for (;;) {
        int want;
        {
            spin_irqsave_guard g(&pcpu_lock);
            if (pcpu_atomic_alloc_failed) {
                want = PCPU_EMPTY_POP_PAGES_HIGH;
                pcpu_atomic_alloc_failed = false;
            } else {
                want = min(max(PCPU_EMPTY_POP_PAGES_HIGH - pcpu_nr_empty_pop_pages, 0), PCPU_EMPTY_POP_PAGES_HIGH);
            }
        }
        for (int slot = size_to_slot(PAGE_SIZE); slot < pcpu_nr_slots && want > 0; ++slot) {
            pcpu_chunk* found = nullptr;
            {
                spin_irqsave_guard g(&pcpu_lock);
                for (pcpu_chunk* c : list_entries<&pcpu_chunk::slot_link>(&pcpu_slot[slot])) {
                    if (!c->fixed && c->populated_pages < pcpu_unit_pages) {
                        found = c;
                        break;
                    }
                }
            }
            if (!found) continue;
            int n = populate_some(found, want);
            if (n < 0) return;
            want -= n;
        }
        if (want <= 0) return;
        // Nothing left to populate: one more chunk, then try again.
        pcpu_chunk* fresh = pcpu_create_chunk();
        if (!fresh) return;
        spin_irqsave_guard g(&pcpu_lock);
        INIT_LIST_HEAD(&fresh->slot_link);
        pcpu_chunk_relocate(fresh, -1);
    }
}

bool is_kernel_percpu_address(unsigned long addr) {
    size_t static_size = __per_cpu_end - __per_cpu_start;
    unsigned cpu;
    for_each_possible_cpu(cpu) {
        unsigned long start = reinterpret_cast<unsigned long>(__per_cpu_start) + __per_cpu_offset[cpu];
        if (addr >= start && addr < start + static_size) return true;
    }
    return false;
}

phys_addr_t per_cpu_ptr_to_phys(void* addr) {
    char* a = static_cast<char*>(addr);
    unsigned cpu;
    for_each_possible_cpu(cpu) {
        char* start = static_cast<char*>(chunk_addr(pcpu_first_chunk, cpu, 0));
        if (a >= start && a < start + pcpu_unit_size) return virt_to_phys(a);
    }
    return pcpu_vmalloc_to_phys(a);
}

// --- The first chunk -------------------------------------------------------

namespace {

constinit int first_map[PCPU_FIRST_MAP_ENTRIES];
constinit int reserved_map[PCPU_FIRST_MAP_ENTRIES];
constinit pcpu_chunk first_chunk_rec, reserved_chunk_rec;

constexpr unsigned long kBootGoal = 16UL << 20;  // keep the low memory for devices
constexpr unsigned kUnusedUnit = NR_CPUS;        // a unit no CPU owns
constexpr unsigned kUnmapped = ~0u;

unsigned decimal_width(unsigned v) {
    unsigned w = 1;
    while (v /= 10) ++w;
    return w;
}

// One line per few allocations of units: the group, then each unit's CPU.
__init void pcpu_dump_alloc_info(const char* lvl, const pcpu_layout* ai) {
    const unsigned group_width = decimal_width(static_cast<unsigned>(ai->nr_groups) - 1);
    const int cpu_width = static_cast<int>(decimal_width(nr_cpu_ids - 1));
    // A layout refused for its unit size is still dumped.
    const unsigned upa = ai->unit_size ? max(1u, static_cast<unsigned>(ai->alloc_bytes / ai->unit_size)) : 1;
    // "pcpu-alloc: " then, per allocation, "[g] " and "c " per unit.
    const unsigned per_alloc = group_width + 3 + upa * (cpu_width + 1);
    const unsigned apl = rounddown_pow_of_two(max(1u, (60 - 12) / per_alloc));
    char empty[9] = "--------";
    empty[cpu_width] = '\0';
    printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu\n", lvl, ai->static_size, ai->resv_size, ai->dyn_size,
           ai->unit_size, ai->atom_bytes ? ai->alloc_bytes / ai->atom_bytes : 0, ai->atom_bytes);
    unsigned alloc = 0;
    for (int g = 0; g < ai->nr_groups; ++g) {
        const pcpu_group_info* gi = &ai->groups[g];
        for (unsigned unit = 0; unit < gi->unit_count; unit += upa, ++alloc) {
            if (alloc % apl == 0) {
                if (alloc) pr_cont("\n");
                printk("%spcpu-alloc: ", lvl);
            }
            pr_cont("[%0*d] ", static_cast<int>(group_width), g);
            for (unsigned u = unit; u < unit + upa; ++u) {
                if (gi->unit_cpus[u] != kUnusedUnit)
                    pr_cont("%0*u ", cpu_width, gi->unit_cpus[u]);
                else
                    pr_cont("%s ", empty);
            }
        }
    }
    pr_cont("\n");
}

__init void pcpu_setup_first_chunk(const pcpu_layout* ai, void* base) {
    const size_t size_sum = ai->static_size + ai->resv_size + ai->dyn_size;
    const char* fail = nullptr;
    unsigned cpu;
    for_each_possible_cpu(cpu) pcpu_unit_map[cpu] = kUnmapped;
    if (ai->nr_groups <= 0) fail = "ai->nr_groups <= 0";
    else if (!ai->static_size) fail = "!ai->static_size";
    else if (!base) fail = "!base_addr";
    else if (reinterpret_cast<unsigned long>(base) & ~PAGE_MASK) fail = "(unsigned long)base_addr & ~PAGE_MASK";
    else if (ai->unit_size < size_sum) fail = "ai->unit_size < size_sum";
    else if (ai->unit_size & ~PAGE_MASK) fail = "ai->unit_size & ~PAGE_MASK";
    else if (ai->unit_size < PCPU_MIN_UNIT_SIZE) fail = "ai->unit_size < PCPU_MIN_UNIT_SIZE";
    else if (ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE) fail = "ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE";
    // The chunk record's populated bitmap and the group tables are fixed.
    else if ((ai->unit_size >> PAGE_SHIFT) > PCPU_MAX_UNIT_PAGES) fail = "unit too large for the populated map";
    else if (ai->nr_groups > static_cast<int>(ARRAY_SIZE(pcpu_group_offsets))) fail = "too many groups";
    unsigned unit = 0;
    pcpu_low_unit_cpu = pcpu_high_unit_cpu = kUnusedUnit;
    for (int g = 0; !fail && g < ai->nr_groups; ++g) {
        const pcpu_group_info* gi = &ai->groups[g];
        pcpu_group_offsets[g] = gi->group_base;
        pcpu_group_sizes[g] = gi->unit_count * ai->unit_size;
        for (unsigned i = 0; i < gi->unit_count; ++i, ++unit) {
            cpu = gi->unit_cpus[i];
            if (cpu == kUnusedUnit) continue;
            if (cpu >= nr_cpu_ids) fail = "cpu >= nr_cpu_ids";
            else if (!cpu_possible(cpu)) fail = "!cpu_possible(cpu)";
            else if (pcpu_unit_map[cpu] != kUnmapped) fail = "unit_map[cpu] != UINT_MAX";
            if (fail) break;
            pcpu_unit_map[cpu] = unit;
            pcpu_unit_offsets[cpu] = gi->group_base + i * ai->unit_size;
            if (pcpu_low_unit_cpu == kUnusedUnit || pcpu_unit_offsets[cpu] < pcpu_unit_offsets[pcpu_low_unit_cpu])
                pcpu_low_unit_cpu = cpu;
            if (pcpu_high_unit_cpu == kUnusedUnit || pcpu_unit_offsets[cpu] > pcpu_unit_offsets[pcpu_high_unit_cpu])
                pcpu_high_unit_cpu = cpu;
        }
    }
    if (!fail) {
        for_each_possible_cpu(cpu) if (pcpu_unit_map[cpu] == kUnmapped) fail = "unit_map[cpu] == UINT_MAX";
    }
    if (fail) {
        pr_emerg("PERCPU: failed to initialize, %s\n", fail);
        pr_emerg("PERCPU: cpu_possible_mask=%*pb\n", static_cast<int>(nr_cpu_ids), cpu_possible_mask->bits);
        pcpu_dump_alloc_info(KERN_EMERG, ai);
        BUG();
    }
    pcpu_nr_units = unit;
    pcpu_nr_groups = ai->nr_groups;
    pcpu_dump_alloc_info(KERN_DEBUG, ai);

    pcpu_unit_pages = static_cast<int>(ai->unit_size >> PAGE_SHIFT);
    pcpu_unit_size = ai->unit_size;
    pcpu_atom_size = ai->atom_bytes;
    pcpu_chunk_struct_size = sizeof(pcpu_chunk);  // the bitmap is inside, sized for the largest unit
    pcpu_nr_slots = max(fls_int(static_cast<unsigned>(ai->unit_size)) - PCPU_SLOT_BASE_SHIFT + 2, 1) + 2;
    BUG_ON(pcpu_nr_slots > PCPU_MAX_SLOTS);
    for (int i = 0; i < pcpu_nr_slots; ++i) INIT_LIST_HEAD(&pcpu_slot[i]);

    auto init_fixed = [&](pcpu_chunk* c, int* map, int start, int len) {
        INIT_LIST_HEAD(&c->slot_link);
        c->base_addr = base;
        c->area_map = map;
        c->map_capacity = PCPU_FIRST_MAP_ENTRIES;
        c->map_is_static = true;
        c->fixed = true;
        INIT_WORK(&c->map_grow_work, pcpu_map_extend_workfn);
        c->populated_pages = pcpu_unit_pages;
        for (int pg = 0; pg < pcpu_unit_pages; ++pg) c->populated_map[pg / 32] |= 1u << (pg % 32);
        map[0] = 1;  // whatever lies below start is in use
        if (len) {
            map[1] = start;
            map[2] = (start + len) | 1;
            c->map_count = 2;
        } else {
            map[1] = start | 1;
            c->map_count = 1;
        }
        c->free_bytes = c->max_free_run = len;
    };
    const int static_size = static_cast<int>(ai->static_size);
    pcpu_chunk* dchunk = &first_chunk_rec;
    if (ai->resv_size) {
        init_fixed(&reserved_chunk_rec, reserved_map, static_size, static_cast<int>(ai->resv_size));
        pcpu_reserved_chunk = &reserved_chunk_rec;
        pcpu_reserved_chunk_limit = static_size + static_cast<int>(ai->resv_size);
        init_fixed(dchunk, first_map, pcpu_reserved_chunk_limit, static_cast<int>(ai->dyn_size));
    } else {
        init_fixed(dchunk, first_map, static_size, static_cast<int>(ai->dyn_size));
    }
    pcpu_first_chunk = dchunk;
    pcpu_nr_empty_pop_pages += pcpu_count_occupied_pages(dchunk, 1);
    pcpu_chunk_relocate(dchunk, -1);
    pcpu_base_addr = base;
}

// The layout: the unit size and how units group into allocations, every
// possible CPU in the one group (no CPU is further from another).
__init pcpu_layout* pcpu_build_alloc_info(size_t reserved, size_t dyn, size_t atom) {
    const size_t static_size = __per_cpu_end - __per_cpu_start;
    const size_t size_sum = PAGE_ALIGN(static_size + reserved + max<size_t>(dyn, PERCPU_DYNAMIC_EARLY_SIZE));
    dyn = size_sum - static_size - reserved;
    const size_t min_unit = max<size_t>(size_sum, PCPU_MIN_UNIT_SIZE);
    const size_t alloc_bytes = ALIGN_UP(min_unit, atom);
    auto page_units = [&](unsigned upa) { return alloc_bytes % upa == 0 && !((alloc_bytes / upa) & ~PAGE_MASK); };
    unsigned max_upa = static_cast<unsigned>(alloc_bytes / min_unit);
    while (!page_units(max_upa)) --max_upa;
    const unsigned nr_cpus = num_possible_cpus();
    unsigned best_upa = 0, last_allocs = ~0u;
    for (unsigned upa = max_upa; upa; --upa) {
        if (!page_units(upa)) continue;
        unsigned allocs = DIV_ROUND_UP(nr_cpus, upa);
        if (allocs * upa - nr_cpus > nr_cpus / 3) continue;
        if (allocs > last_allocs) break;
        last_allocs = allocs;
        best_upa = upa;
    }
    const unsigned nr_units = ALIGN_UP(nr_cpus, best_upa);
    pcpu_layout* ai = pcpu_alloc_alloc_info(1, nr_units);
    if (!ai) return nullptr;
    ai->static_size = static_size;
    ai->resv_size = reserved;
    ai->dyn_size = dyn;
    ai->unit_size = alloc_bytes / best_upa;
    ai->atom_bytes = atom;
    ai->alloc_bytes = alloc_bytes;
    pcpu_group_info* gi = &ai->groups[0];
    gi->unit_count = nr_units;
    unsigned unit = 0, cpu;
    for_each_possible_cpu(cpu) gi->unit_cpus[unit++] = cpu;
    gi->group_base = 0;
    return ai;
}

__init int pcpu_embed_first_chunk(size_t reserved, size_t dyn, size_t atom) {
    pcpu_layout* ai = pcpu_build_alloc_info(reserved, dyn, atom);
    if (!ai) return -ENOMEM;
    const size_t size_sum = ai->static_size + ai->resv_size + ai->dyn_size;
    void* areas[NR_CPUS] = {};  // one per group
    char* base = nullptr;
    int rc = 0;
    for (int g = 0; g < ai->nr_groups; ++g) {
        pcpu_group_info* gi = &ai->groups[g];
        unsigned first_cpu = kUnusedUnit;
        for (unsigned i = 0; i < gi->unit_count && first_cpu == kUnusedUnit; ++i) first_cpu = gi->unit_cpus[i];
        char* ptr = static_cast<char*>(pcpu_dfl_fc_alloc(first_cpu, gi->unit_count * ai->unit_size, atom));
        if (!ptr) {
            rc = -ENOMEM;
            goto out_free_areas;
        }
        areas[g] = ptr;
        if (!base || ptr < base) base = ptr;
    }
    for (int g = 0; g < ai->nr_groups; ++g) {
        pcpu_group_info* gi = &ai->groups[g];
        char* ptr = static_cast<char*>(areas[g]);
        for (unsigned i = 0; i < gi->unit_count; ++i, ptr += ai->unit_size) {
            if (gi->unit_cpus[i] == kUnusedUnit) {
                pcpu_dfl_fc_free(ptr, ai->unit_size);
                continue;
            }
            memcpy(ptr, __per_cpu_load, ai->static_size);
            pcpu_dfl_fc_free(ptr + size_sum, ai->unit_size - size_sum);
        }
    }
    {
        size_t max_distance = 0;
        for (int g = 0; g < ai->nr_groups; ++g) {
            ai->groups[g].group_base = static_cast<unsigned long>(static_cast<char*>(areas[g]) - base);
            max_distance = max<size_t>(max_distance, ai->groups[g].group_base);
        }
        max_distance += ai->unit_size;
        const unsigned long vm_size = VMALLOC_END - VMALLOC_START;
        if (max_distance > vm_size / 4 * 3)
            pr_warn("PERCPU: max_distance=0x%zx too large for vmalloc space 0x%lx\n", max_distance, vm_size);
    }
    pr_info("PERCPU: Embedded %zu pages/cpu @%p s%zu r%zu d%zu u%zu\n", size_sum >> PAGE_SHIFT, base,
            ai->static_size, ai->resv_size, ai->dyn_size, ai->unit_size);
    pcpu_setup_first_chunk(ai, base);
    goto out_free;
out_free_areas:
    for (int g = 0; g < ai->nr_groups; ++g)
        if (areas[g]) pcpu_dfl_fc_free(areas[g], ai->groups[g].unit_count * ai->unit_size);
out_free:
    pcpu_free_alloc_info(ai);
    return rc;
}

}  // namespace

// A zeroed layout from boot memory: the groups, then one CPU slot per
// unit, every slot unused until the caller fills it.
__init pcpu_layout* pcpu_alloc_alloc_info(int nr_groups, unsigned nr_units) {
    size_t base_size = ALIGN_UP(sizeof(pcpu_layout) + nr_groups * sizeof(pcpu_group_info), alignof(unsigned));
    size_t info_bytes = PAGE_ALIGN(base_size + nr_units * sizeof(unsigned));
    auto* ptr = static_cast<char*>(__alloc_bootmem_nopanic(info_bytes, 64, kBootGoal));
    if (!ptr) return nullptr;
    memset(ptr, 0, info_bytes);
    auto* ai = reinterpret_cast<pcpu_layout*>(ptr);
    auto* slots = reinterpret_cast<unsigned*>(ptr + base_size);
    for (unsigned u = 0; u < nr_units; ++u) slots[u] = kUnusedUnit;
    ai->groups[0].unit_cpus = slots;
    ai->nr_groups = nr_groups;
    ai->info_bytes = info_bytes;
    return ai;
}

__init void pcpu_free_alloc_info(pcpu_layout* ai) { free_bootmem(virt_to_phys(ai), ai->info_bytes); }

__init void* pcpu_dfl_fc_alloc(unsigned, size_t size, size_t align) {
    return __alloc_bootmem_nopanic(size, align, kBootGoal);
}

__init void pcpu_dfl_fc_free(void* ptr, size_t size) {
    if (size) free_bootmem(virt_to_phys(ptr), size);
}

__init void setup_per_cpu_areas() {
    if (pcpu_embed_first_chunk(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE, PAGE_SIZE) < 0)
        panic("Failed to initialize percpu areas.");
    unsigned cpu;
    for_each_possible_cpu(cpu) {
        __per_cpu_offset[cpu] = reinterpret_cast<unsigned long>(pcpu_base_addr) -
                                reinterpret_cast<unsigned long>(__per_cpu_start) + pcpu_unit_offsets[cpu];
    }
}

void percpu_init_late() {
    pcpu_chunk* chunks[] = {pcpu_first_chunk, pcpu_reserved_chunk};
    for (pcpu_chunk* c : chunks) {
        if (!c) continue;
        int* map = static_cast<int*>(pcpu_mem_zalloc(PCPU_FIRST_MAP_ENTRIES * sizeof(int)));
        BUG_ON(!map);
        spin_irqsave_guard g(&pcpu_lock);
        memcpy(map, c->area_map, PCPU_FIRST_MAP_ENTRIES * sizeof(int));
        c->area_map = map;
        c->map_is_static = false;
    }
}

static int __init percpu_enable_async() {
    pcpu_async_enabled = true;
    return 0;
}
subsys_initcall(percpu_enable_async);

static int __init percpu_alloc_setup(char* str) {
    if (!str) return -EINVAL;
    pr_warn("PERCPU: unknown allocator %s specified\n", str);
    return 0;
}
early_param("percpu_alloc", percpu_alloc_setup);
