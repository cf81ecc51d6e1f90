// DMA pools: fixed-size blocks from whole coherent allocations, handed out
// with their bus address; blocks never cross the pool's boundary. Free
// blocks are chained through their first word by offset.
#include <asm/dma-mapping.h>
#include <ulvek/bug.h>
#include <ulvek/device.h>
#include <ulvek/dmapool.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/export.h>

struct dma_pool {
    list_link page_list;  // newest first; guards: lock
    spinlock lock;
    size_t size;
    device* dev;
    size_t allocation;
    size_t boundary;
    char name[32];
    list_link pools;  // in the device's list; guards: pools_lock
};

namespace {

struct dma_pool_page {
    list_link page_list;
    void* vaddr;
    dma_addr_t dma;
    unsigned in_use;
    unsigned offset;  // first free block; >= allocation: none
};

constinit DEFINE_MUTEX(pools_lock);      // guards: every device's pool list
constinit DEFINE_MUTEX(pools_reg_lock);  // guards: creating and removing "pools"

constexpr size_t kPoolPage = 4096;

long show_pools(device* dev, device_attr*, char* buf) {
    size_t size = kPoolPage, temp = static_cast<size_t>(snprintf(buf, size, "poolinfo - 0.1\n"));
    char* next = buf + temp;
    size -= temp;
    mutex_lock(&pools_lock);
    for (dma_pool* pool : list_entries<&dma_pool::pools>(&dev->dma_pools)) {
        unsigned pages = 0, blocks = 0;
        unsigned long flags;
        spin_lock_irqsave(&pool->lock, flags);
        for (dma_pool_page* page : list_entries<&dma_pool_page::page_list>(&pool->page_list)) {
            pages++;
            blocks += page->in_use;
        }
        spin_unlock_irqrestore(&pool->lock, flags);
        temp = static_cast<size_t>(snprintf(next, size, "%-16s %4u %4zu %4zu %2u\n", pool->name, blocks,
                                            pages * (pool->allocation / pool->size), pool->size, pages));
        if (temp >= size) temp = size;
        size -= temp;
        next += temp;
    }
    mutex_unlock(&pools_lock);
    return static_cast<long>(kPoolPage - size);
}

const device_attr dev_attr_pools = {{"pools", 0444}, show_pools, nullptr};

bool is_power_of_2(size_t n) { return n && !(n & (n - 1)); }

// Chains the blocks of a fresh page, skipping any that would cross a boundary.
void pool_initialise_page(const dma_pool* pool, dma_pool_page* page) {
    unsigned offset = 0;
    unsigned next_boundary = static_cast<unsigned>(pool->boundary);
    do {
        unsigned next = offset + static_cast<unsigned>(pool->size);
        if (next + pool->size >= next_boundary) {
            next = next_boundary;
            next_boundary += static_cast<unsigned>(pool->boundary);
        }
        *reinterpret_cast<unsigned*>(static_cast<char*>(page->vaddr) + offset) = next;
        offset = next;
    } while (offset < pool->allocation);
}

dma_pool_page* pool_alloc_page(dma_pool* pool, gfp_t gfp) {
    auto* page = static_cast<dma_pool_page*>(kmalloc(sizeof(dma_pool_page), gfp));
    if (!page) return nullptr;
    page->vaddr = dma_alloc_coherent(pool->dev, pool->allocation, &page->dma, gfp);
    if (!page->vaddr) {
        kfree(page);
        return nullptr;
    }
    pool_initialise_page(pool, page);
    page->in_use = 0;
    page->offset = 0;
    return page;
}

// An error report, through the pool's device when it has one.
#define pool_err(pool, fmt, ...)                                      \
    ((pool)->dev ? dev_err((pool)->dev, fmt, ##__VA_ARGS__) : pr_err(fmt, ##__VA_ARGS__))

void dmam_pool_release(device*, void* res) { dma_pool_destroy(*static_cast<dma_pool**>(res)); }

int dmam_pool_match(device*, void* res, void* match_data) { return *static_cast<dma_pool**>(res) == match_data; }

}  // namespace

dma_pool* dma_pool_create(const char* name, device* dev, size_t size, size_t align, size_t boundary) {
    if (align == 0) align = 1;
    else if (!is_power_of_2(align)) return nullptr;
    if (size == 0) return nullptr;
    if (size < 4) size = 4;
    size = (size + align - 1) & ~(align - 1);
    size_t allocation = max(size, kPoolPage);
    if (!boundary) boundary = allocation;
    else if (boundary < size || !is_power_of_2(boundary)) return nullptr;
    auto* pool = static_cast<dma_pool*>(kzalloc(sizeof(dma_pool), GFP_KERNEL));
    if (!pool) return nullptr;
    strlcpy(pool->name, name, sizeof(pool->name));
    pool->dev = dev;
    INIT_LIST_HEAD(&pool->page_list);
    spin_lock_init(&pool->lock);
    pool->size = size;
    pool->boundary = boundary;
    pool->allocation = allocation;
    INIT_LIST_HEAD(&pool->pools);

    // A pool of no device is listed nowhere.
    if (!dev) return pool;
    mutex_lock(&pools_reg_lock);
    mutex_lock(&pools_lock);
    bool first = list_empty(&dev->dma_pools);
    list_add(&pool->pools, &dev->dma_pools);
    mutex_unlock(&pools_lock);
    if (first && device_create_file(dev, &dev_attr_pools)) {
        mutex_lock(&pools_lock);
        list_del(&pool->pools);
        mutex_unlock(&pools_lock);
        mutex_unlock(&pools_reg_lock);
        kfree(pool);
        return nullptr;
    }
    mutex_unlock(&pools_reg_lock);
    return pool;
}
EXPORT_SYMBOL(dma_pool_create);

void dma_pool_destroy(dma_pool* pool) {
    if (!pool) return;
    if (pool->dev) {
        mutex_lock(&pools_reg_lock);
        mutex_lock(&pools_lock);
        list_del(&pool->pools);
        bool empty = list_empty(&pool->dev->dma_pools);
        mutex_unlock(&pools_lock);
        if (empty) device_remove_file(pool->dev, &dev_attr_pools);
        mutex_unlock(&pools_reg_lock);
    }
    while (!list_empty(&pool->page_list)) {
        dma_pool_page* page = list_first_entry(&pool->page_list, dma_pool_page, page_list);
        list_del(&page->page_list);
        if (page->in_use)
            // Its blocks may still be in a device's hands: leak the memory.
            pool_err(pool, "dma_pool_destroy %s, %p busy\n", pool->name, page->vaddr);
        else
            dma_free_coherent(pool->dev, pool->allocation, page->vaddr, page->dma);
        kfree(page);
    }
    kfree(pool);
}
EXPORT_SYMBOL(dma_pool_destroy);

void* dma_pool_alloc(dma_pool* pool, gfp_t gfp, dma_addr_t* handle) {
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    dma_pool_page* found = nullptr;
    for (dma_pool_page* page : list_entries<&dma_pool_page::page_list>(&pool->page_list)) {
        if (page->offset < pool->allocation) {
            found = page;
            break;
        }
    }
    if (!found) {
        spin_unlock_irqrestore(&pool->lock, flags);
        found = pool_alloc_page(pool, gfp);
        if (!found) return nullptr;
        spin_lock_irqsave(&pool->lock, flags);
        list_add(&found->page_list, &pool->page_list);
    }
    found->in_use++;
    unsigned offset = found->offset;
    char* block = static_cast<char*>(found->vaddr) + offset;
    found->offset = *reinterpret_cast<unsigned*>(block);
    *handle = found->dma + offset;
    spin_unlock_irqrestore(&pool->lock, flags);
    return block;
}
EXPORT_SYMBOL(dma_pool_alloc);

void dma_pool_free(dma_pool* pool, void* vaddr, dma_addr_t dma) {
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    for (dma_pool_page* page : list_entries<&dma_pool_page::page_list>(&pool->page_list)) {
        if (dma < page->dma || dma >= page->dma + pool->allocation) continue;
        unsigned offset = static_cast<unsigned>(vaddr ? static_cast<char*>(vaddr) - static_cast<char*>(page->vaddr)
                                                      : dma - page->dma);
        page->in_use--;
        *reinterpret_cast<unsigned*>(static_cast<char*>(page->vaddr) + offset) = page->offset;
        page->offset = offset;
        spin_unlock_irqrestore(&pool->lock, flags);
        return;
    }
    spin_unlock_irqrestore(&pool->lock, flags);
    pool_err(pool, "dma_pool_free %s, %p/%lx (bad dma)\n", pool->name, vaddr, static_cast<unsigned long>(dma));
}
EXPORT_SYMBOL(dma_pool_free);

dma_pool* dmam_pool_create(const char* name, device* dev, size_t size, size_t align, size_t allocation) {
    auto* ptr = static_cast<dma_pool**>(devres_alloc(dmam_pool_release, sizeof(dma_pool*), GFP_KERNEL));
    if (!ptr) return nullptr;
    dma_pool* pool = *ptr = dma_pool_create(name, dev, size, align, allocation);
    if (pool)
        devres_add(dev, ptr);
    else
        devres_free(ptr);
    return pool;
}
EXPORT_SYMBOL(dmam_pool_create);

long dev_attr_pools_show_for_tests(device* dev, char* buf) { return show_pools(dev, nullptr, buf); }

void dmam_pool_destroy(dma_pool* pool) {
    device* dev = pool->dev;
    WARN_ON(devres_destroy(dev, dmam_pool_release, dmam_pool_match, pool));
    dma_pool_destroy(pool);
}
EXPORT_SYMBOL(dmam_pool_destroy);
