// The tree of claimed I/O-port and memory ranges: children lie inside
// their parent and siblings never overlap, so a second driver cannot claim
// registers another already owns. Also the free-range search, the "System
// RAM" walks, the /proc/iomem and /proc/ioports listings and the
// "reserve=" and "iomem=" options.
#include <ulvek/bug.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/ioport.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/mmzone.h>
#include <ulvek/panic.h>
#include <ulvek/pfn.h>
#include <ulvek/proc_fs.h>
#include <ulvek/rwlock.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/wait.h>

resource ioport_resource = {0, 0xffff, IORESOURCE_IO, "PCI IO"};
resource iomem_resource = {0, 0xffffffff, IORESOURCE_MEM, "PCI mem"};

namespace {

constinit DEFINE_RWLOCK(resource_lock);  // guards: both trees' links and ranges
// guards: bootmem_resource_free
constinit spinlock bootmem_resource_lock = SPINLOCK_UNLOCKED;
// Released nodes that did not come from the slab (made during start-up):
// kept for the next claim, since they cannot be freed.
constinit resource* bootmem_resource_free;
constinit DECLARE_WAIT_QUEUE_HEAD(muxed_resource_wait);
constinit bool strict_iomem_checks;

constexpr resource_size_t PORT_SPACE_END = 0x10000;

resource* alloc_resource(gfp_t flags) {
    spin_lock(&bootmem_resource_lock);
    resource* res = bootmem_resource_free;
    if (res) bootmem_resource_free = res->sibling;
    spin_unlock(&bootmem_resource_lock);
    if (res) {
        *res = resource{};
        return res;
    }
    return static_cast<resource*>(kzalloc(sizeof(resource), flags));
}

void free_resource(resource* res) {
    if (!res) return;
    if (PageSlab(virt_to_head_page(res))) {
        kfree(res);
        return;
    }
    spin_lock(&bootmem_resource_lock);
    res->sibling = bootmem_resource_free;
    bootmem_resource_free = res;
    spin_unlock(&bootmem_resource_lock);
}

// Pre-order: the first child, else the next sibling of the node or of the
// nearest ancestor that has one.
resource* next_resource(resource* p, bool sibling_only) {
    if (sibling_only) return p->sibling;
    if (p->child) return p->child;
    while (!p->sibling && p->parent) p = p->parent;
    return p->sibling;
}

bool resource_contains(const resource* outer, const resource* inner) {
    if ((outer->flags | inner->flags) & IORESOURCE_UNSET) return false;
    if (resource_type_of(outer) != resource_type_of(inner)) return false;
    return outer->start <= inner->start && outer->end >= inner->end;
}

// Links n under root before the first child above it: null on success,
// else the child it overlaps (or root when n does not fit in it).
resource* __request_resource(resource* root, resource* n) {
    if (n->end < n->start || n->start < root->start || n->end > root->end) return root;
    resource** p = &root->child;
    for (;;) {
        resource* tmp = *p;
        if (!tmp || tmp->start > n->end) {
            n->sibling = tmp;
            *p = n;
            n->parent = root;
            return nullptr;
        }
        p = &tmp->sibling;
        if (tmp->end < n->start) continue;
        return tmp;
    }
}

// Unlinks old; its children move up to its parent, in its place.
int __release_resource(resource* old) {
    if (!old->parent) return -EINVAL;
    resource** p = &old->parent->child;
    while (*p && *p != old) p = &(*p)->sibling;
    if (!*p) return -EINVAL;
    if (old->child) {
        resource* last = old->child;
        for (resource* c = old->child; c; c = c->sibling) {
            c->parent = old->parent;
            last = c;
        }
        last->sibling = old->sibling;
        *p = old->child;
    } else {
        *p = old->sibling;
    }
    old->parent = nullptr;
    old->child = nullptr;
    old->sibling = nullptr;
    return 0;
}

void __release_child_resources(resource* r) {
    resource* p = r->child;
    r->child = nullptr;
    while (p) {
        resource* tmp = p;
        p = p->sibling;
        tmp->parent = nullptr;
        tmp->sibling = nullptr;
        __release_child_resources(tmp);
        pr_debug("release child resource %pR\n", tmp);
        // Keeps its size, with no place any more.
        resource_size_t size = resource_size(tmp);
        tmp->start = 0;
        tmp->end = size - 1;
    }
}

resource* __insert_resource(resource* parent, resource* n) {
    resource* first;
    for (;;) {
        first = __request_resource(parent, n);
        if (!first) return nullptr;
        if (first == parent) return first;
        if (WARN_ON(first == n)) return first;  // already in the tree
        if (first->start > n->start || first->end < n->end) break;
        if (first->start == n->start && first->end == n->end) break;
        parent = first;  // wholly inside a claimed range: go one level down
    }
    // n must cover every sibling it overlaps, or it clashes.
    resource* next;
    for (next = first;; next = next->sibling) {
        if (next->start < n->start || next->end > n->end) return next;
        if (!next->sibling || next->sibling->start > n->end) break;
    }
    n->parent = parent;
    n->sibling = next->sibling;
    n->child = first;
    next->sibling = nullptr;
    for (resource* r = first; r; r = r->sibling) r->parent = n;
    resource** p = &parent->child;
    while (*p != first) p = &(*p)->sibling;
    *p = n;
    return nullptr;
}

struct resource_constraint {
    resource_size_t min, max, align;
    resource_alignf alignf;
    void* alignf_data;
};

resource_size_t simple_align_resource(void*, const resource* avail, resource_size_t, resource_size_t) {
    return avail->start;
}

// The first free gap of root that holds `size` under the constraint; old
// (being moved) counts as free. Sets n's range; -EBUSY when none fits.
int __find_resource(resource* root, resource* old, resource* n, resource_size_t size,
                    const resource_constraint* c) {
    resource* child = root->child;
    resource gap = *n;
    gap.start = root->start;
    if (child && child->start == root->start) {
        gap.start = child == old ? old->start : child->end + 1;
        child = child->sibling;
    }
    for (;;) {
        if (child)
            gap.end = child == old ? child->end : child->start - 1;
        else
            gap.end = root->end;
        if (gap.end >= gap.start) {
            resource avail = gap;
            if (avail.start < c->min) avail.start = c->min;
            if (avail.end > c->max) avail.end = c->max;
            resource_size_t aligned = c->align ? ALIGN_UP(avail.start, c->align) : avail.start;
            if (aligned >= avail.start) {  // rounding up did not wrap
                avail.start = aligned;
                avail.flags = n->flags & ~static_cast<unsigned long>(IORESOURCE_UNSET);
                resource alloc = avail;
                alloc.start = c->alignf(c->alignf_data, &avail, size, c->align);
                alloc.end = alloc.start + size - 1;
                if (alloc.start <= alloc.end && avail.start <= avail.end && resource_contains(&avail, &alloc)) {
                    n->start = alloc.start;
                    n->end = alloc.end;
                    return 0;
                }
            }
        }
        if (!child || child->end == root->end) break;
        if (child != old) gap.start = child->end + 1;
        child = child->sibling;
    }
    return -EBUSY;
}

// Moves an already placed n to a gap that holds `size`.
int reallocate_resource(resource* root, resource* old, resource_size_t size, const resource_constraint* c) {
    resource found = *old;
    int err = __find_resource(root, old, &found, size, c);
    if (err) return err;
    if (resource_contains(&found, old) || (!old->child && resource_contains(old, &found))) {
        old->start = found.start;
        old->end = found.end;
        return 0;
    }
    if (old->child) return -EBUSY;
    err = __release_resource(old);
    if (err) return err;
    old->start = found.start;
    old->end = found.end;
    BUG_ON(__request_resource(root, old));
    return 0;
}

// The first node of the memory tree with exactly `res`'s flags (and the
// name, when given) that overlaps res; res is narrowed to its part.
int find_next_iomem_res(resource* res, const char* name, bool top_level_only) {
    BUG_ON(res->start > res->end);
    resource_size_t start = res->start, end = res->end;
    read_lock(&resource_lock);
    resource* p;
    for (p = iomem_resource.child; p; p = next_resource(p, top_level_only)) {
        if (p->flags != res->flags) continue;
        if (name && (!p->name || strcmp(p->name, name))) continue;
        if (p->start > end) {
            p = nullptr;
            break;
        }
        if (p->end >= start && p->start <= end) break;
    }
    read_unlock(&resource_lock);
    if (!p) return -1;
    if (res->start < p->start) res->start = p->start;
    if (res->end > p->end) res->end = p->end;
    return 0;
}

// Calls func for each part of [start, end] that such nodes cover, until one
// returns non-zero; -1 when nothing was found.
template <typename F>
int walk_parts(const char* name, unsigned long flags, resource_size_t start, resource_size_t end, bool top_level_only,
               F func) {
    resource res = {start, end, flags};
    int ret = -1;
    while (res.start <= res.end && !find_next_iomem_res(&res, name, top_level_only)) {
        ret = func(res.start, res.end);
        if (ret || res.end >= end) break;
        res.start = res.end + 1;
        res.end = end;
    }
    return ret;
}

constexpr unsigned long SYSTEM_RAM_FLAGS = IORESOURCE_MEM | IORESOURCE_BUSY;
constexpr char SYSTEM_RAM[] = "System RAM";

struct region_devres {
    resource* parent;
    resource_size_t start;
    resource_size_t n;
};

void devm_region_release(device*, void* res) {
    auto* r = static_cast<region_devres*>(res);
    __release_region(r->parent, r->start, r->n);
}

int devm_region_match(device*, void* res, void* match_data) {
    auto* a = static_cast<region_devres*>(res);
    auto* b = static_cast<region_devres*>(match_data);
    return a->parent == b->parent && a->start == b->start && a->n == b->n;
}

void devm_resource_release(device*, void* ptr) { ignore_result(release_resource(*static_cast<resource**>(ptr))); }

int devm_resource_match(device*, void* res, void* data) { return *static_cast<resource**>(res) == data; }

}  // namespace

resource* request_resource_conflict(resource* root, resource* n) {
    write_lock(&resource_lock);
    resource* c = __request_resource(root, n);
    write_unlock(&resource_lock);
    return c;
}
EXPORT_SYMBOL(request_resource_conflict);

int request_resource(resource* root, resource* n) { return request_resource_conflict(root, n) ? -EBUSY : 0; }
EXPORT_SYMBOL(request_resource);

int release_resource(resource* old) {
    write_lock(&resource_lock);
    int r = __release_resource(old);
    write_unlock(&resource_lock);
    return r;
}
EXPORT_SYMBOL(release_resource);

void release_child_resources(resource* r) {
    write_lock(&resource_lock);
    __release_child_resources(r);
    write_unlock(&resource_lock);
}

resource* insert_resource_conflict(resource* parent, resource* n) {
    write_lock(&resource_lock);
    resource* c = __insert_resource(parent, n);
    write_unlock(&resource_lock);
    return c;
}

int insert_resource(resource* parent, resource* n) { return insert_resource_conflict(parent, n) ? -EBUSY : 0; }

void insert_resource_expand_to_fit(resource* root, resource* n) {
    if (n->parent) return;
    write_lock(&resource_lock);
    for (;;) {
        resource* conflict = __insert_resource(root, n);
        if (!conflict || conflict == root || conflict == n) break;
        if (conflict->start < n->start) n->start = conflict->start;
        if (conflict->end > n->end) n->end = conflict->end;
        printk("Expanded resource %s due to conflict with %s\n", n->name, conflict->name);
    }
    write_unlock(&resource_lock);
}

int allocate_resource(resource* root, resource* n, resource_size_t size, resource_size_t min, resource_size_t max,
                      resource_size_t align, resource_alignf alignf, void* alignf_data) {
    const resource_constraint c = {min, max, align, alignf ?: simple_align_resource, alignf_data};
    write_lock(&resource_lock);
    int err;
    if (n->parent) {
        err = reallocate_resource(root, n, size, &c);
    } else {
        err = __find_resource(root, nullptr, n, size, &c);
        if (!err && __request_resource(root, n)) err = -EBUSY;
    }
    write_unlock(&resource_lock);
    return err;
}
EXPORT_SYMBOL(allocate_resource);

int adjust_resource(resource* res, resource_size_t start, resource_size_t size) {
    resource_size_t end = start + size - 1;
    int result = -EBUSY;
    write_lock(&resource_lock);
    resource* parent = res->parent;
    if (parent) {
        if (start < parent->start || end > parent->end) goto out;
        if (res->sibling && res->sibling->start <= end) goto out;
        resource* prev = parent->child;
        if (prev != res) {
            while (prev->sibling != res) prev = prev->sibling;
            if (start <= prev->end) goto out;
        }
    }
    for (resource* c = res->child; c; c = c->sibling)
        if (c->start < start || c->end > end) goto out;
    res->start = start;
    res->end = end;
    result = 0;
out:
    write_unlock(&resource_lock);
    return result;
}
EXPORT_SYMBOL(adjust_resource);

resource* lookup_resource(resource* root, resource_size_t start) {
    read_lock(&resource_lock);
    resource* r;
    for (r = root->child; r; r = r->sibling)
        if (r->start == start) break;
    read_unlock(&resource_lock);
    return r;
}

resource_size_t resource_alignment(const resource* res) {
    switch (res->flags & (IORESOURCE_SIZEALIGN | IORESOURCE_STARTALIGN)) {
    case IORESOURCE_SIZEALIGN:
        return resource_size(res);
    case IORESOURCE_STARTALIGN:
        return res->start;
    default:
        return 0;
    }
}

resource* __request_region(resource* parent, resource_size_t start, resource_size_t n, const char* name, int flags) {
    resource* res = alloc_resource(gfp_kernel);
    if (!res) return nullptr;
    res->name = name;
    res->start = start;
    res->end = start + n - 1;
    res->flags = resource_type_of(parent) | static_cast<unsigned long>(flags) | IORESOURCE_BUSY;
    write_lock(&resource_lock);
    for (;;) {
        resource* conflict = __request_resource(parent, res);
        if (!conflict) break;
        if (conflict != parent && !(conflict->flags & IORESOURCE_BUSY)) {
            parent = conflict;  // a bus or device window: claim inside it
            continue;
        }
        if (conflict->flags & static_cast<unsigned long>(flags) & IORESOURCE_MUXED) {
            // Shared pins: wait for the holder's release, then look again.
            DEFINE_WAIT(wait);
            prepare_to_wait(&muxed_resource_wait, &wait, TASK_UNINTERRUPTIBLE);
            write_unlock(&resource_lock);
            schedule();
            finish_wait(&muxed_resource_wait, &wait);
            write_lock(&resource_lock);
            continue;
        }
        free_resource(res);
        res = nullptr;
        break;
    }
    write_unlock(&resource_lock);
    return res;
}
EXPORT_SYMBOL(__request_region);

void __release_region(resource* parent, resource_size_t start, resource_size_t n) {
    resource_size_t end = start + n - 1;
    write_lock(&resource_lock);
    for (resource** p = &parent->child; *p;) {
        resource* res = *p;
        if (res->start > start || res->end < end) {
            p = &res->sibling;
            continue;
        }
        if (!(res->flags & IORESOURCE_BUSY)) {
            p = &res->child;
            continue;
        }
        if (res->start != start || res->end != end) break;
        *p = res->sibling;
        write_unlock(&resource_lock);
        if (res->flags & IORESOURCE_MUXED) wake_up(&muxed_resource_wait);
        free_resource(res);
        return;
    }
    write_unlock(&resource_lock);
    pr_warn("Trying to free nonexistent resource <%016llx-%016llx>\n", static_cast<unsigned long long>(start),
            static_cast<unsigned long long>(end));
}
EXPORT_SYMBOL(__release_region);

int __check_region(resource* parent, resource_size_t start, resource_size_t n) {
    resource* res = __request_region(parent, start, n, "check-region", 0);
    if (!res) return -EBUSY;
    __release_region(parent, start, n);
    return 0;
}
EXPORT_SYMBOL(__check_region);

resource* __devm_request_region(device* dev, resource* parent, resource_size_t start, resource_size_t n,
                                const char* name) {
    auto* dr = static_cast<region_devres*>(devres_alloc(devm_region_release, sizeof(region_devres), gfp_kernel));
    if (!dr) return nullptr;
    *dr = {parent, start, n};
    resource* res = __request_region(parent, start, n, name, 0);
    if (res)
        devres_add(dev, dr);
    else
        devres_free(dr);
    return res;
}
EXPORT_SYMBOL(__devm_request_region);

void __devm_release_region(device* dev, resource* parent, resource_size_t start, resource_size_t n) {
    region_devres match = {parent, start, n};
    __release_region(parent, start, n);
    WARN_ON(devres_destroy(dev, devm_region_release, devm_region_match, &match));
}
EXPORT_SYMBOL(__devm_release_region);

int devm_request_resource(device* dev, resource* root, resource* n) {
    auto* ptr = static_cast<resource**>(devres_alloc(devm_resource_release, sizeof(resource*), gfp_kernel));
    if (!ptr) return -ENOMEM;
    *ptr = n;
    resource* conflict = request_resource_conflict(root, n);
    if (conflict) {
        dev_err(dev, "resource collision: %pR conflicts with %s %pR\n", n, conflict->name, conflict);
        devres_free(ptr);
        return -EBUSY;
    }
    devres_add(dev, ptr);
    return 0;
}
EXPORT_SYMBOL(devm_request_resource);

void devm_release_resource(device* dev, resource* n) {
    WARN_ON(devres_release(dev, devm_resource_release, devm_resource_match, n));
}
EXPORT_SYMBOL(devm_release_resource);

int walk_iomem_res(const char* name, unsigned long flags, resource_size_t start, resource_size_t end, void* arg,
                   int (*func)(resource_size_t, resource_size_t, void*)) {
    return walk_parts(name, flags, start, end, false,
                      [&](resource_size_t s, resource_size_t e) { return func(s, e, arg); });
}

int walk_system_ram_res(resource_size_t start, resource_size_t end, void* arg,
                        int (*func)(resource_size_t, resource_size_t, void*)) {
    return walk_parts(SYSTEM_RAM, SYSTEM_RAM_FLAGS, start, end, true,
                      [&](resource_size_t s, resource_size_t e) { return func(s, e, arg); });
}

int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void* arg,
                          int (*func)(unsigned long, unsigned long, void*)) {
    resource_size_t start = PFN_PHYS(start_pfn), end = PFN_PHYS(start_pfn + nr_pages) - 1;
    return walk_parts(SYSTEM_RAM, SYSTEM_RAM_FLAGS, start, end, true, [&](resource_size_t s, resource_size_t e) {
        unsigned long pfn = PFN_UP(s), end_pfn = PFN_DOWN(static_cast<u64>(e) + 1);
        return end_pfn > pfn ? func(pfn, end_pfn - pfn, arg) : 0;
    });
}

int region_is_ram(resource_size_t start, unsigned long size) {
    resource_size_t end = start + size - 1;
    int ret = -1;
    read_lock(&resource_lock);
    for (resource* p = iomem_resource.child; p; p = p->sibling) {
        if (p->end < start) continue;
        if (p->start > end) break;
        if (p->start <= start && p->end >= end) {
            ret = p->flags == SYSTEM_RAM_FLAGS && p->name && !strcmp(p->name, SYSTEM_RAM);
            break;
        }
    }
    read_unlock(&resource_lock);
    return ret;
}

int iomem_map_sanity_check(resource_size_t addr, unsigned long size) {
    resource_size_t last = addr + size - 1;
    int err = 0;
    read_lock(&resource_lock);
    for (resource* p = iomem_resource.child; p; p = next_resource(p, false)) {
        if (p->start > last || p->end < addr) continue;
        if (PFN_DOWN(p->start) <= PFN_DOWN(addr) && PFN_DOWN(p->end) >= PFN_DOWN(last)) continue;
        if (p->flags & IORESOURCE_BUSY) continue;
        pr_warn("resource sanity check: requesting [mem %#010llx-%#010llx], which spans more than %s %pR\n",
                static_cast<unsigned long long>(addr), static_cast<unsigned long long>(last), p->name, p);
        err = -1;
        break;
    }
    read_unlock(&resource_lock);
    return err;
}

int iomem_is_exclusive(resource_size_t addr) {
    if (!strict_iomem_checks) return 0;
    addr &= PAGE_MASK;
    resource_size_t page_end = addr + PAGE_SIZE;
    int err = 0;
    read_lock(&resource_lock);
    for (resource* p = iomem_resource.child; p; p = next_resource(p, false)) {
        if (page_end && p->start >= page_end) break;
        if (p->end < addr) continue;
        if ((p->flags & IORESOURCE_BUSY) && (p->flags & IORESOURCE_EXCLUSIVE)) {
            err = 1;
            break;
        }
    }
    read_unlock(&resource_lock);
    return err;
}

// --- /proc/iomem and /proc/ioports ---

namespace {

void* r_start(seq_file* m, loff_t* pos) {
    auto* root = static_cast<resource*>(m->private_data);
    read_lock(&resource_lock);
    resource* p = root->child;
    for (loff_t l = 0; p && l < *pos; l++) p = next_resource(p, false);
    return p;
}

void* r_next(seq_file*, void* v, loff_t* pos) {
    ++*pos;
    return next_resource(static_cast<resource*>(v), false);
}

void r_stop(seq_file*, void*) { read_unlock(&resource_lock); }

constexpr int MAX_IORES_LEVEL = 5;

int r_show(seq_file* m, void* v) {
    auto* root = static_cast<resource*>(m->private_data);
    auto* r = static_cast<resource*>(v);
    int width = root->end < PORT_SPACE_END ? 4 : 8;
    int depth = 0;
    for (resource* p = r->parent; p && p != root && depth < MAX_IORES_LEVEL; p = p->parent) depth++;
    seq_printf(m, "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width, static_cast<unsigned long long>(r->start), width,
               static_cast<unsigned long long>(r->end), r->name ? r->name : "<BAD>");
    return 0;
}

constexpr seq_operations resource_op = {
    .start = r_start,
    .stop = r_stop,
    .next = r_next,
    .show = r_show,
};

int open_tree(file* f, resource* root) {
    int err = seq_open(f, &resource_op);
    if (!err) static_cast<seq_file*>(f->private_data)->private_data = root;
    return err;
}

int ioports_open(inode*, file* f) { return open_tree(f, &ioport_resource); }
int iomem_open(inode*, file* f) { return open_tree(f, &iomem_resource); }

constexpr file_operations proc_ioports_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ioports_open,
    .release = seq_release,
};

constexpr file_operations proc_iomem_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = iomem_open,
    .release = seq_release,
};

int __init ioresources_init() {
    proc_create("ioports", 0, nullptr, &proc_ioports_operations);
    proc_create("iomem", 0, nullptr, &proc_iomem_operations);
    return 0;
}

// --- boot options ---

constexpr int MAXRESERVE = 4;
constinit resource reserve[MAXRESERVE];
constinit int reserved;

// "reserve=start,count[,start,count...]": ranges no driver may claim.
int __init reserve_setup(char* str) {
    for (;;) {
        int io_start, io_num;
        if (get_option(&str, &io_start) != 2) break;
        if (get_option(&str, &io_num) == 0) break;
        if (reserved >= MAXRESERVE) continue;
        resource* res = &reserve[reserved];
        auto start = static_cast<resource_size_t>(io_start);
        resource* root = start < PORT_SPACE_END ? &ioport_resource : &iomem_resource;
        *res = resource{};
        res->name = "reserved";
        res->start = start;
        res->end = start + static_cast<resource_size_t>(io_num) - 1;
        res->flags = resource_type_of(root) | IORESOURCE_BUSY;
        if (request_resource(root, res) == 0) reserved++;
    }
    return 1;
}

int __init strict_iomem(char* str) {
    if (strstr(str, "relaxed")) strict_iomem_checks = false;
    if (strstr(str, "strict")) strict_iomem_checks = true;
    return 1;
}

}  // namespace

namespace {

// Places busy nodes over the parts of [start, end] that are still free
// (write lock held).
void __reserve_region_with_split(resource* root, resource_size_t start, resource_size_t end, const char* name) {
    resource* res = alloc_resource(gfp_atomic);
    if (!res) return;
    res->name = name;
    res->start = start;
    res->end = end;
    res->flags = resource_type_of(root) | IORESOURCE_BUSY;
    resource* next_res = nullptr;
    for (;;) {
        resource* conflict = __request_resource(root, res);
        if (!conflict) {
            if (!next_res) break;
            res = next_res;
            next_res = nullptr;
            continue;
        }
        // The conflict covers it all: nothing of it is free.
        if (conflict->start <= res->start && conflict->end >= res->end) {
            free_resource(res);
            WARN_ON(next_res);
            break;
        }
        if (conflict->start > res->start) {
            resource_size_t tail_end = res->end;
            res->end = conflict->start - 1;
            if (conflict->end < tail_end) {
                next_res = alloc_resource(gfp_atomic);
                if (!next_res) {
                    free_resource(res);
                    break;
                }
                next_res->name = name;
                next_res->start = conflict->end + 1;
                next_res->end = tail_end;
                next_res->flags = res->flags;
            }
        } else {
            res->start = conflict->end + 1;
        }
    }
}

}  // namespace

// Start-up only: what firmware or the platform says is in use, wherever
// nothing claimed it yet.
void __init reserve_region_with_split(resource* root, resource_size_t start, resource_size_t end, const char* name) {
    bool abort = false;
    write_lock(&resource_lock);
    if (root->start > start || root->end < end) {
        pr_err("resource: requested range [0x%llx-0x%llx] not in root %pr\n", static_cast<unsigned long long>(start),
               static_cast<unsigned long long>(end), root);
        if (start > root->end || end < root->start) {
            abort = true;
        } else {
            if (end > root->end) end = root->end;
            if (start < root->start) start = root->start;
            pr_err("resource: fixing request to [0x%llx-0x%llx]\n", static_cast<unsigned long long>(start),
                   static_cast<unsigned long long>(end));
        }
        dump_stack();
    }
    if (!abort) __reserve_region_with_split(root, start, end, name);
    write_unlock(&resource_lock);
}

resource_list_entry* resource_list_create_entry(resource* res, size_t extra_size) {
    auto* entry = static_cast<resource_list_entry*>(kzalloc(sizeof(resource_list_entry) + extra_size, gfp_kernel));
    if (entry) {
        INIT_LIST_HEAD(&entry->node);
        entry->res = res ? res : &entry->__res;
    }
    return entry;
}
EXPORT_SYMBOL(resource_list_create_entry);

void resource_list_free(list_link* head) {
    list_link *pos, *n;
    list_for_each_safe(pos, n, head) {
        list_del(pos);
        kfree(list_entry(pos, resource_list_entry, node));
    }
}
EXPORT_SYMBOL(resource_list_free);

__setup("reserve=", reserve_setup);
__setup("iomem=", strict_iomem);
device_initcall(ioresources_init);
