// zsmalloc: objects of 1 to 4096 bytes in size classes of 16-byte steps,
// packed without headers into zspages of up to four pages that need not be
// contiguous. An object may straddle two pages of its zspage, so callers
// hold handles (frame number and object index) and map them to reach the
// bytes; a straddling object is copied through a per-CPU buffer.
//
// A zspage keeps its state in its pages' descriptors: the first page has
// PG_private, its private word names the second page, its mapping word the
// class and fullness group, its index word the free-list head and its map
// count the in-use count (low 16 bits) and capacity (high bits); other
// pages point back at the first through their private word and keep the
// offset of their first object in their index word; pages 3 and 4 hang off
// page 2's LRU link; the last page has PG_private_2.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/mm.h>
#include <ulvek/preempt.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/smp.h>
#include <ulvek/string.h>
#include <ulvek/zsmalloc.h>

namespace {

constexpr size_t ZS_MIN_ALLOC_SIZE = 32;
constexpr size_t ZS_MAX_ALLOC_SIZE = PAGE_SIZE;
constexpr size_t ZS_SIZE_CLASS_DELTA = 16;
constexpr int ZS_SIZE_CLASSES = 255;
constexpr int ZS_MAX_PAGES_PER_ZSPAGE = 4;
constexpr unsigned OBJ_INDEX_BITS = 9;
constexpr unsigned long OBJ_INDEX_MASK = (1UL << OBJ_INDEX_BITS) - 1;
constexpr unsigned FULLNESS_BITS = 4;

enum fullness_group : unsigned { ZS_ALMOST_FULL, ZS_ALMOST_EMPTY, ZS_EMPTY = 3, ZS_FULL = 4 };

struct zs_class {
    int size;
    int index;  // the highest class index it serves
    int pages_per_zspage;
    spinlock lock;  // guards: the zspages' free lists, in-use counts and list membership
    page* fullness_list[2];  // circular lists through the first pages' LRU links
};

struct zs_map_area {
    char* vm_buf;  // copy buffer of straddling objects
    char* vm_addr;  // the object's page while it is mapped in place
    zs_mapmode vm_mm;
};

constinit zs_map_area zs_map_areas[NR_CPUS] = {};
constinit int zs_size_classes = 0;

}  // namespace

struct zspool {
    char* name;
    zs_class** classes;
    gfp_t flags;
    atomic_t pages_allocated;
};

namespace {

int get_size_class_index(size_t size) {
    return size <= ZS_MIN_ALLOC_SIZE ? 0 : static_cast<int>((size - ZS_MIN_ALLOC_SIZE + ZS_SIZE_CLASS_DELTA - 1) / ZS_SIZE_CLASS_DELTA);
}

// The fewest pages (1-4) wasting the least of the zspage.
int get_pages_per_zspage(int size) {
    int max_usedpc = 0, best = 1;
    for (int n = 1; n <= ZS_MAX_PAGES_PER_ZSPAGE; n++) {
        int zspage_size = n * static_cast<int>(PAGE_SIZE);
        int usedpc = (zspage_size - zspage_size % size) * 100 / zspage_size;
        if (usedpc > max_usedpc) {
            max_usedpc = usedpc;
            best = n;
        }
    }
    return best;
}

bool is_first_page(const page* p) { return PageFlag(p, PG_private); }
bool is_last_page(const page* p) { return PageFlag(p, PG_private_2); }
page* get_first_page(page* p) { return is_first_page(p) ? p : reinterpret_cast<page*>(p->private_); }

unsigned get_inuse(page* first) { return static_cast<unsigned>(atomic_read(&first->_mapcount)) & 0xffff; }
unsigned get_capacity(page* first) { return static_cast<unsigned>(atomic_read(&first->_mapcount)) >> 16; }
void set_counts(page* first, unsigned inuse, unsigned capacity) {
    atomic_set(&first->_mapcount, static_cast<int>(inuse | capacity << 16));
}

void get_zspage_mapping(page* first, int* class_idx, fullness_group* fg) {
    auto m = reinterpret_cast<unsigned long>(first->mapping);
    *fg = static_cast<fullness_group>(m & ((1UL << FULLNESS_BITS) - 1));
    *class_idx = static_cast<int>(m >> FULLNESS_BITS);
}

void set_zspage_mapping(page* first, int class_idx, fullness_group fg) {
    first->mapping = reinterpret_cast<void*>((static_cast<unsigned long>(class_idx) << FULLNESS_BITS) | fg);
}

fullness_group get_fullness_group(page* first) {
    unsigned inuse = get_inuse(first), capacity = get_capacity(first);
    if (!inuse) return ZS_EMPTY;
    if (inuse == capacity) return ZS_FULL;
    if (inuse <= capacity / 4) return ZS_ALMOST_EMPTY;
    return ZS_ALMOST_FULL;
}

void insert_zspage(page* first, zs_class* c, fullness_group fg) {
    if (fg >= ZS_EMPTY) return;
    page*& head = c->fullness_list[fg];
    if (head) list_add_tail(&first->lru, &head->lru);  // just before the old head
    else INIT_LIST_HEAD(&first->lru);
    head = first;
}

void remove_zspage(page* first, zs_class* c, fullness_group fg) {
    if (fg >= ZS_EMPTY) return;
    page*& head = c->fullness_list[fg];
    BUG_ON(!head);
    if (list_empty(&head->lru)) head = nullptr;
    else if (head == first) head = list_entry(head->lru.next, page, lru);
    list_del_init(&first->lru);
}

void fix_fullness_group(zs_class* c, page* first) {
    int class_idx;
    fullness_group cur;
    get_zspage_mapping(first, &class_idx, &cur);
    fullness_group fg = get_fullness_group(first);
    if (fg == cur) return;
    remove_zspage(first, c, cur);
    insert_zspage(first, c, fg);
    set_zspage_mapping(first, class_idx, fg);
}

// The page after p in the zspage, or null after the last.
page* get_next_page(page* p) {
    if (is_last_page(p)) return nullptr;
    if (is_first_page(p)) return reinterpret_cast<page*>(p->private_);
    return list_entry(p->lru.next, page, lru);
}

unsigned long obj_location_to_handle(page* p, unsigned long obj_idx) {
    BUG_ON(!p);
    return (page_to_pfn(p) << OBJ_INDEX_BITS) | ((obj_idx + 1) & OBJ_INDEX_MASK);
}

void obj_handle_to_location(unsigned long handle, page** p, unsigned long* obj_idx) {
    *p = pfn_to_page(handle >> OBJ_INDEX_BITS);
    *obj_idx = (handle & OBJ_INDEX_MASK) - 1;
}

unsigned long obj_offset(page* p, unsigned long obj_idx, int size) {
    unsigned long off = is_first_page(p) ? 0 : p->index;
    return off + obj_idx * static_cast<unsigned long>(size);
}

unsigned long* link_word(page* p, unsigned long off) {
    return reinterpret_cast<unsigned long*>(static_cast<char*>(page_address(p)) + off);
}

void reset_page(page* p) {
    clear_bit(PG_private, &p->flags);
    clear_bit(PG_private_2, &p->flags);
    p->private_ = 0;
    p->mapping = nullptr;
    p->index = 0;
    atomic_set(&p->_mapcount, -1);
}

void free_zspage(page* first) {
    BUG_ON(!is_first_page(first) || get_inuse(first));
    page* head_extra = reinterpret_cast<page*>(first->private_);
    reset_page(first);
    __free_page(first);
    if (!head_extra) return;
    while (!list_empty(&head_extra->lru)) {
        page* p = list_entry(head_extra->lru.next, page, lru);
        list_del(&p->lru);
        reset_page(p);
        __free_page(p);
    }
    reset_page(head_extra);
    __free_page(head_extra);
}

// Links each object to the next; the last object of the zspage ends the list.
void init_zspage(page* first, zs_class* c) {
    unsigned long off = 0;
    page* p = first;
    while (p) {
        if (p != first) p->index = off;
        char* vaddr = static_cast<char*>(page_address(p));
        unsigned long* link = reinterpret_cast<unsigned long*>(vaddr + off);
        unsigned long i = 1;
        for (; off + c->size < PAGE_SIZE; off += c->size, i++) {
            *link = obj_location_to_handle(p, i);
            link = reinterpret_cast<unsigned long*>(vaddr + off + c->size);
        }
        page* next = get_next_page(p);
        *link = next ? obj_location_to_handle(next, 0) : 0;
        off = (off + c->size) % PAGE_SIZE;
        p = next;
    }
}

page* alloc_zspage(zs_class* c, gfp_t flags) {
    page* first = nullptr;
    page* prev = nullptr;
    for (int i = 0; i < c->pages_per_zspage; i++) {
        page* p = alloc_page(flags);
        if (!p) {
            if (first) {
                set_counts(first, 0, 0);
                free_zspage(first);
            }
            return nullptr;
        }
        INIT_LIST_HEAD(&p->lru);
        p->private_ = 0;
        p->index = 0;
        if (i == 0) {
            SetPageFlag(p, PG_private);
            first = p;
            set_counts(first, 0, 0);
        } else {
            p->private_ = reinterpret_cast<unsigned long>(first);
            if (i == 1) first->private_ = reinterpret_cast<unsigned long>(p);
            else list_add_tail(&p->lru, &reinterpret_cast<page*>(first->private_)->lru);
        }
        if (i == c->pages_per_zspage - 1) SetPageFlag(p, PG_private_2);
        prev = p;
    }
    (void)prev;
    init_zspage(first, c);
    first->index = obj_location_to_handle(first, 0);  // the free-list head
    set_counts(first, 0, c->pages_per_zspage * PAGE_SIZE / c->size);
    return first;
}

page* find_get_zspage(zs_class* c) {
    for (page* head : c->fullness_list)
        if (head) return head;
    return nullptr;
}

}  // namespace

zspool* zs_create_pool(const char* name, gfp_t flags) {
    auto* pool = static_cast<zspool*>(kzalloc(sizeof(zspool), gfp_kernel));
    if (!pool) return nullptr;
    pool->name = kstrdup(name, gfp_kernel);
    pool->classes = static_cast<zs_class**>(kzalloc(ZS_SIZE_CLASSES * sizeof(zs_class*), gfp_kernel));
    if (!pool->name || !pool->classes) {
        kfree(pool->classes);
        kfree(pool->name);
        kfree(pool);
        return nullptr;
    }
    pool->flags = flags;
    zs_class* prev = nullptr;
    for (int i = ZS_SIZE_CLASSES - 1; i >= 0; i--) {
        int size = static_cast<int>(min(ZS_MIN_ALLOC_SIZE + i * ZS_SIZE_CLASS_DELTA, ZS_MAX_ALLOC_SIZE));
        int pages = get_pages_per_zspage(size);
        // A class with the same zspage shape serves the smaller sizes too.
        if (prev && prev->pages_per_zspage == pages &&
            prev->pages_per_zspage * PAGE_SIZE / prev->size == pages * PAGE_SIZE / size) {
            pool->classes[i] = prev;
            continue;
        }
        auto* c = static_cast<zs_class*>(kzalloc(sizeof(zs_class), gfp_kernel));
        if (!c) {
            zs_destroy_pool(pool);
            return nullptr;
        }
        c->size = size;
        c->index = i;
        c->pages_per_zspage = pages;
        spin_lock_init(&c->lock);
        pool->classes[i] = c;
        prev = c;
    }
    return pool;
}
EXPORT_SYMBOL_GPL(zs_create_pool);

void zs_destroy_pool(zspool* pool) {
    for (int i = 0; i < ZS_SIZE_CLASSES; i++) {
        zs_class* c = pool->classes[i];
        if (!c || c->index != i) continue;
        for (int fg = 0; fg < 2; fg++)
            if (c->fullness_list[fg])
                pr_info("Freeing non-empty class with size %db, fullness group %d\n", c->size, fg);
        kfree(c);
    }
    kfree(pool->classes);
    kfree(pool->name);
    kfree(pool);
}
EXPORT_SYMBOL_GPL(zs_destroy_pool);

unsigned long zs_malloc(zspool* pool, size_t size) {
    if (!size || size > ZS_MAX_ALLOC_SIZE) return 0;
    zs_class* c = pool->classes[get_size_class_index(size)];
    spin_lock(&c->lock);
    page* first = find_get_zspage(c);
    if (!first) {
        spin_unlock(&c->lock);
        first = alloc_zspage(c, pool->flags);
        if (!first) return 0;
        set_zspage_mapping(first, c->index, ZS_EMPTY);
        atomic_add(c->pages_per_zspage, &pool->pages_allocated);
        spin_lock(&c->lock);
    }
    unsigned long handle = first->index;
    page* p;
    unsigned long idx;
    obj_handle_to_location(handle, &p, &idx);
    unsigned long* link = link_word(p, obj_offset(p, idx, c->size));
    first->index = *link;
    *link = 0x5a5a5a5a;
    set_counts(first, get_inuse(first) + 1, get_capacity(first));
    fix_fullness_group(c, first);
    spin_unlock(&c->lock);
    return handle;
}
EXPORT_SYMBOL_GPL(zs_malloc);

void zs_free(zspool* pool, unsigned long handle) {
    if (!handle) return;
    page* p;
    unsigned long idx;
    obj_handle_to_location(handle, &p, &idx);
    page* first = get_first_page(p);
    int class_idx;
    fullness_group fg;
    get_zspage_mapping(first, &class_idx, &fg);
    zs_class* c = pool->classes[class_idx];
    spin_lock(&c->lock);
    *link_word(p, obj_offset(p, idx, c->size)) = first->index;
    first->index = handle;
    set_counts(first, get_inuse(first) - 1, get_capacity(first));
    fix_fullness_group(c, first);
    get_zspage_mapping(first, &class_idx, &fg);
    spin_unlock(&c->lock);
    if (fg == ZS_EMPTY) {
        atomic_sub(c->pages_per_zspage, &pool->pages_allocated);
        free_zspage(first);
    }
}
EXPORT_SYMBOL_GPL(zs_free);

void* zs_map_object(zspool* pool, unsigned long handle, zs_mapmode mode) {
    BUG_ON(!handle);
    BUG_ON(in_interrupt());
    page* p;
    unsigned long idx;
    obj_handle_to_location(handle, &p, &idx);
    int class_idx;
    fullness_group fg;
    get_zspage_mapping(get_first_page(p), &class_idx, &fg);
    zs_class* c = pool->classes[class_idx];
    unsigned long off = obj_offset(p, idx, c->size);
    preempt_disable();  // the CPU's area is ours until the unmap
    zs_map_area* area = &zs_map_areas[smp_processor_id()];
    area->vm_mm = mode;
    if (off + c->size <= PAGE_SIZE) {
        area->vm_addr = static_cast<char*>(page_address(p));
        return area->vm_addr + off;
    }
    page* next = get_next_page(p);
    BUG_ON(!next);
    area->vm_addr = nullptr;
    if (mode != ZS_MM_WO) {
        size_t first_part = PAGE_SIZE - off;
        memcpy(area->vm_buf, static_cast<char*>(page_address(p)) + off, first_part);
        memcpy(area->vm_buf + first_part, page_address(next), c->size - first_part);
    }
    return area->vm_buf;
}
EXPORT_SYMBOL_GPL(zs_map_object);

void zs_unmap_object(zspool* pool, unsigned long handle) {
    BUG_ON(!handle);
    page* p;
    unsigned long idx;
    obj_handle_to_location(handle, &p, &idx);
    int class_idx;
    fullness_group fg;
    get_zspage_mapping(get_first_page(p), &class_idx, &fg);
    zs_class* c = pool->classes[class_idx];
    unsigned long off = obj_offset(p, idx, c->size);
    zs_map_area* area = &zs_map_areas[smp_processor_id()];
    if (off + c->size > PAGE_SIZE && area->vm_mm != ZS_MM_RO) {
        size_t first_part = PAGE_SIZE - off;
        memcpy(static_cast<char*>(page_address(p)) + off, area->vm_buf, first_part);
        memcpy(page_address(get_next_page(p)), area->vm_buf + first_part, c->size - first_part);
    }
    area->vm_addr = nullptr;
    preempt_enable();
}
EXPORT_SYMBOL_GPL(zs_unmap_object);

unsigned long zs_get_total_pages(zspool* pool) { return static_cast<unsigned long>(atomic_read(&pool->pages_allocated)); }
EXPORT_SYMBOL_GPL(zs_get_total_pages);

namespace {

// Copy buffers for every CPU that may come up: with two hardware threads
// that is cheaper than allocating them at each CPU's bring-up.
int zs_init() {
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
        zs_map_areas[cpu].vm_buf = static_cast<char*>(kmalloc(PAGE_SIZE, gfp_kernel));
        if (!zs_map_areas[cpu].vm_buf) {
            for (unsigned k = 0; k < cpu; k++) {
                kfree(zs_map_areas[k].vm_buf);
                zs_map_areas[k].vm_buf = nullptr;
            }
            return -ENOMEM;
        }
    }
    zs_size_classes = ZS_SIZE_CLASSES;
    return 0;
}

}  // namespace

device_initcall(zs_init);
