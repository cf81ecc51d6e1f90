// Managed device resources: released newest first when the binding ends
// (probe failure or detach) and when the device is released.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <asm/io.h>
#include <asm/ioremap.h>
#include <ulvek/mm.h>

#include "base.h"

namespace {

// Header of everything on a device's resource list. The release function also serves as the type
// tag by which entries are searched.
struct devres_node {
    list_link entry;
    dr_release_t release;
};

// One allocation holds header and payload. Callers see only the address of data, and to_devres
// steps back from it to the header.
struct devres {
    devres_node node;
    alignas(8) unsigned char data[];
};
// With 4-byte pointers the two list pointers and the release pointer take 12 bytes, which
// alignas(8) pads to 16.
static_assert(offsetof(devres, data) == 16);

// Not a devres, but node[0] has to stay the first member: release_nodes treats a queued opening
// marker as a devres and frees it by that address, which must be the start of the group.
struct devres_group {
    devres_node node[2];  // opening and closing marker
    void* id;
    // Scratch value of remove_nodes: how many of the group's ends lie in the range being released.
    int color;
};

// Both functions do nothing; their addresses tell the two markers apart in node_to_group, so they
// must remain separate functions.
void group_open_release(device*, void*) {}
void group_close_release(device*, void*) {}

devres_group* node_to_group(devres_node* node) {
    if (node->release == group_open_release) return container_of(node, devres_group, node[0]);
    if (node->release == group_close_release) return container_of(node, devres_group, node[1]);
    return nullptr;
}

devres* to_devres(void* res) { return container_of(static_cast<unsigned char(*)[]>(res), devres, data); }

// Searches from the newest entry back, with devres_lock held by the caller. A null match accepts
// the newest entry that has this release function.
devres* find_dr(device* dev, dr_release_t release, dr_match_t match, void* match_data) {
    devres_node* node;
    for (node = list_entry(dev->devres_head.prev, devres_node, entry); &node->entry != &dev->devres_head; node = list_entry(node->entry.prev, devres_node, entry)) {
        auto* dr = container_of(node, devres, node);
        if (node->release != release) continue;
        if (match && !match(dev, dr->data, match_data)) continue;
        return dr;
    }
    return nullptr;
}

// With an id, finds the newest group bearing it; without one, the newest group still open. After
// opening A and then B, a null id finds B, and once B is closed it finds A. The caller holds
// devres_lock.
devres_group* find_group(device* dev, void* id) {
    devres_node* node;
    for (node = list_entry(dev->devres_head.prev, devres_node, entry); &node->entry != &dev->devres_head; node = list_entry(node->entry.prev, devres_node, entry)) {
        if (node->release != group_open_release) continue;
        devres_group* grp = container_of(node, devres_group, node[0]);
        if (id) {
            if (grp->id == id) return grp;
        } else if (list_empty(&grp->node[1].entry)) {
            return grp;
        }
    }
    return nullptr;
}

// Moves the range [first, end) to `todo`; groups wholly inside it go too.
int remove_nodes(device* dev, list_link* first, list_link* end, list_link* todo) {
    int cnt = 0, nr_groups = 0;
    list_link* cur = first;
    while (cur != end) {
        devres_node* node = container_of(cur, devres_node, entry);
        // Step on before the node is moved, because moving rewrites its links.
        cur = cur->next;
        devres_group* grp = node_to_group(node);
        if (grp) {
            grp->color = 0;
            nr_groups++;
        } else {
            // The second pass starts again at first, so it must not stay on a node that has gone
            // to the other list.
            if (&node->entry == first) first = first->next;
            // Resources move in the first pass and keep their order; group markers stay behind for
            // the second.
            list_move_tail(&node->entry, todo);
            cnt++;
        }
    }
    if (!nr_groups) return cnt;
    cur = first;
    while (cur != end) {
        devres_node* node = container_of(cur, devres_node, entry);
        cur = cur->next;
        devres_group* grp = node_to_group(node);
        BUG_ON(!grp || list_empty(&grp->node[0].entry));
        // One point for each marker met, plus one for a group never closed. Both ends in range
        // make 2 and the group goes. A group opened inside the range but closed after its end gets
        // only 1 and stays on the device.
        grp->color++;
        if (list_empty(&grp->node[1].entry)) grp->color++;
        BUG_ON(grp->color <= 0 || grp->color > 2);
        if (grp->color == 2) {
            list_move_tail(&grp->node[0].entry, todo);
            // Only the opening marker travels to the other list, so the group is freed exactly
            // once.
            list_del_init(&grp->node[1].entry);
        }
    }
    (void)dev;
    return cnt;
}

// Entered with devres_lock held and leaves with it released. Returns the number of resources,
// without group markers.
int release_nodes(device* dev, list_link* first, list_link* end, unsigned long flags) {
    list_link todo;
    INIT_LIST_HEAD(&todo);
    int cnt = remove_nodes(dev, first, end, &todo);
    // The entries are now on a private list, so the release functions run without the spinlock and
    // may take it again themselves.
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    while (!list_empty(&todo)) {
        // Taking from the tail gives newest first, so a resource goes before the older ones it may
        // depend on.
        auto* dr = container_of(todo.prev, devres, node.entry);
        list_del(&dr->node.entry);
        dr->node.release(dev, dr->data);
        kfree(dr);
    }
    return cnt;
}

// Nothing to do: the memory handed out is the payload of the record itself, which release_nodes
// frees.
void devm_kmalloc_release(device*, void*) {}
int devm_kmalloc_match(device*, void* res, void* data) { return res == data; }

struct action_devres {
    void* data;
    void (*action)(void* data);
};
void devm_action_release(device*, void* res) {
    auto* a = static_cast<action_devres*>(res);
    a->action(a->data);
}
// Function and argument must both agree, since one function may be registered with several
// arguments.
int devm_action_match(device*, void* res, void* p) {
    auto* a = static_cast<action_devres*>(res);
    auto* b = static_cast<action_devres*>(p);
    return a->action == b->action && a->data == b->data;
}

void devm_ioremap_release(device*, void* res) { iounmap(*static_cast<void**>(res)); }
int devm_ioremap_match(device*, void* res, void* match_data) { return *static_cast<void**>(res) == match_data; }

void devm_ioport_map_release(device*, void* res) { ioport_unmap(*static_cast<void**>(res)); }
int devm_ioport_map_match(device*, void* res, void* match_data) { return *static_cast<void**>(res) == match_data; }

struct pages_devres {
    unsigned long addr;
    unsigned int order;
};
void devm_pages_release(device*, void* res) {
    auto* d = static_cast<pages_devres*>(res);
    free_pages(d->addr, d->order);
}
// Compares addresses only, so a caller can look up a block without knowing its order.
int devm_pages_match(device*, void* res, void* p) {
    return static_cast<pages_devres*>(res)->addr == static_cast<pages_devres*>(p)->addr;
}

}  // namespace

// Returns a zeroed payload that belongs to no device yet. The caller passes it to devres_add or
// gives it back with devres_free.
void* devres_alloc(dr_release_t release, size_t size, gfp_t gfp) {
    auto* dr = static_cast<devres*>(kmalloc(sizeof(devres) + size, gfp | __GFP_ZERO));
    if (!dr) return nullptr;
    INIT_LIST_HEAD(&dr->node.entry);
    dr->node.release = release;
    return dr->data;
}

// Only for a record that is on no list; it neither unlinks nor runs the release function. Null is
// accepted.
void devres_free(void* res) {
    if (res) kfree(to_devres(res));
}

void devres_add(device* dev, void* res) {
    devres* dr = to_devres(res);
    spin_irqsave_guard guard(&dev->devres_lock);
    list_add_tail(&dr->node.entry, &dev->devres_head);
}

void* devres_find(device* dev, dr_release_t release, dr_match_t match, void* match_data) {
    spin_irqsave_guard guard(&dev->devres_lock);
    devres* dr = find_dr(dev, release, match, match_data);
    return dr ? dr->data : nullptr;
}

// Finds a matching resource or adds new_res, both under one lock hold, so two callers racing for
// the same resource end up sharing one. new_res is used up either way and may be freed, so only
// the returned pointer may be used afterwards.
void* devres_get(device* dev, void* new_res, dr_match_t match, void* match_data) {
    devres* new_dr = to_devres(new_res);
    devres* dr;
    {
        spin_irqsave_guard guard(&dev->devres_lock);
        dr = find_dr(dev, new_dr->node.release, match, match_data);
        if (!dr) {
            list_add_tail(&new_dr->node.entry, &dev->devres_head);
            dr = new_dr;
            new_dr = nullptr;
        }
    }
    if (new_dr) kfree(new_dr);
    return dr->data;
}

// Unlinks the newest match without releasing it; the caller then owns the record and must free it
// with devres_free.
void* devres_remove(device* dev, dr_release_t release, dr_match_t match, void* match_data) {
    spin_irqsave_guard guard(&dev->devres_lock);
    devres* dr = find_dr(dev, release, match, match_data);
    if (!dr) return nullptr;
    list_del_init(&dr->node.entry);
    return dr->data;
}

// Newest first, under the lock: fn must not sleep nor touch the list.
void devres_for_each_res(device* dev, dr_release_t release, dr_match_t match, void* match_data,
                         void (*fn)(device*, void*, void*), void* data) {
    if (!fn) return;
    spin_irqsave_guard guard(&dev->devres_lock);
    for (list_link* l = dev->devres_head.prev; l != &dev->devres_head; l = l->prev) {
        auto* dr = container_of(l, devres, node.entry);
        if (dr->node.release != release) continue;
        if (match && !match(dev, dr->data, match_data)) continue;
        fn(dev, dr->data, data);
    }
}

// Drops the record without calling its release function, for callers that have undone the resource
// themselves or want to keep it.
int devres_destroy(device* dev, dr_release_t release, dr_match_t match, void* match_data) {
    void* res = devres_remove(dev, release, match, match_data);
    if (!res) return -ENOENT;
    devres_free(res);
    return 0;
}

int devres_release(device* dev, dr_release_t release, dr_match_t match, void* match_data) {
    void* res = devres_remove(dev, release, match, match_data);
    if (!res) return -ENOENT;
    // Runs after devres_remove has dropped the lock, on a record that other callers can no longer
    // find.
    release(dev, res);
    devres_free(res);
    return 0;
}

void* devres_open_group(device* dev, void* id, gfp_t gfp) {
    auto* grp = static_cast<devres_group*>(kmalloc(sizeof(devres_group), gfp));
    if (!grp) return nullptr;
    grp->node[0].release = group_open_release;
    grp->node[1].release = group_close_release;
    INIT_LIST_HEAD(&grp->node[0].entry);
    INIT_LIST_HEAD(&grp->node[1].entry);
    // The group's own address serves as a unique id when the caller gives none.
    grp->id = id ? id : grp;
    grp->color = 0;
    spin_irqsave_guard guard(&dev->devres_lock);
    list_add_tail(&grp->node[0].entry, &dev->devres_head);
    return grp->id;
}

void devres_close_group(device* dev, void* id) {
    spin_irqsave_guard guard(&dev->devres_lock);
    devres_group* grp = find_group(dev, id);
    if (grp)
        list_add_tail(&grp->node[1].entry, &dev->devres_head);
    else
        WARN_ON(1);
}

// Dissolves the grouping only: the resources between the markers stay on the device.
void devres_remove_group(device* dev, void* id) {
    devres_group* grp;
    {
        spin_irqsave_guard guard(&dev->devres_lock);
        grp = find_group(dev, id);
        if (grp) {
            list_del_init(&grp->node[0].entry);
            // For an open group this marker was never linked, but it was initialised to point at
            // itself, so unlinking it is harmless.
            list_del_init(&grp->node[1].entry);
        } else {
            WARN_ON(1);
        }
    }
    kfree(grp);
}

int devres_release_group(device* dev, void* id) {
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    devres_group* grp = find_group(dev, id);
    if (!grp) {
        spin_unlock_irqrestore(&dev->devres_lock, flags);
        WARN_ON(1);
        return 0;
    }
    list_link* first = &grp->node[0].entry;
    // A group still open has no end of its own, so everything added since it was opened is
    // released.
    list_link* end = &dev->devres_head;
    // The range excludes its end, so it has to reach one past the closing marker; otherwise the
    // group would count only 1 and its markers would stay behind.
    if (!list_empty(&grp->node[1].entry)) end = grp->node[1].entry.next;
    return release_nodes(dev, first, end, flags);
}

int devres_release_all(device* dev) {
    // A null link means the list head was never initialised, unlike an empty list, whose head
    // points to itself.
    if (WARN_ON(dev->devres_head.next == nullptr)) return -ENODEV;
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    return release_nodes(dev, dev->devres_head.next, &dev->devres_head, flags);
}

void* devm_kmalloc(device* dev, size_t size, gfp_t gfp) {
    auto* dr = static_cast<devres*>(kmalloc(sizeof(devres) + size, gfp));
    if (!dr) return nullptr;
    // Clears the header only. The payload is zeroed only if the caller asked for that through gfp.
    memset(dr, 0, sizeof(devres));
    INIT_LIST_HEAD(&dr->node.entry);
    dr->node.release = devm_kmalloc_release;
    devres_add(dev, dr->data);
    return dr->data;
}

void devm_kfree(device* dev, void* p) {
    // The pointer has to come from devm_kmalloc or a helper built on it, for the same device. Null
    // matches no record and so warns, unlike with kfree.
    int rc = devres_destroy(dev, devm_kmalloc_release, devm_kmalloc_match, p);
    WARN_ON(rc);
}

char* devm_kstrdup(device* dev, const char* s, gfp_t gfp) {
    if (!s) return nullptr;
    size_t size = strlen(s) + 1;
    auto* buf = static_cast<char*>(devm_kmalloc(dev, size, gfp));
    if (buf) memcpy(buf, s, size);
    return buf;
}

void* devm_kmemdup(device* dev, const void* src, size_t len, gfp_t gfp) {
    void* p = devm_kmalloc(dev, len, gfp);
    if (p) memcpy(p, src, len);
    return p;
}

char* devm_kvasprintf(device* dev, gfp_t gfp, const char* fmt, va_list ap) {
    va_list aq;
    // The measuring pass uses up its argument list, so it gets a copy and ap is left for the real
    // formatting. For "cpu%d" with 12 the length is 5 and the buffer 6 bytes, with the terminator.
    va_copy(aq, ap);
    int len = vsnprintf(nullptr, 0, fmt, aq);
    va_end(aq);
    auto* p = static_cast<char*>(devm_kmalloc(dev, len + 1, gfp));
    if (p) vsnprintf(p, len + 1, fmt, ap);
    return p;
}

char* devm_kasprintf(device* dev, gfp_t gfp, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char* p = devm_kvasprintf(dev, gfp, fmt, ap);
    va_end(ap);
    return p;
}

// The pages come first: without them there is nothing to record.
unsigned long devm_get_free_pages(device* dev, gfp_t gfp, unsigned int order) {
    unsigned long addr = __get_free_pages(gfp, order);
    if (!addr) return 0;
    auto* d = static_cast<pages_devres*>(devres_alloc(devm_pages_release, sizeof(pages_devres), gfp));
    if (!d) {
        free_pages(addr, order);
        return 0;
    }
    d->addr = addr;
    d->order = order;
    devres_add(dev, d);
    return addr;
}

void devm_free_pages(device* dev, unsigned long addr) {
    // The order of 0 is only a filler in the search key. devres_release hands the stored record to
    // devm_pages_release, so the pages are freed with the order they were allocated with.
    pages_devres d = {addr, 0};
    WARN_ON(devres_release(dev, devm_pages_release, devm_pages_match, &d));
}

// On -ENOMEM nothing is recorded and the action is not run, so the caller has to undo its own
// step.
int devm_add_action(device* dev, void (*action)(void*), void* data) {
    auto* p = static_cast<action_devres*>(devres_alloc(devm_action_release, sizeof(action_devres), gfp_kernel));
    if (!p) return -ENOMEM;
    p->data = data;
    p->action = action;
    devres_add(dev, p);
    return 0;
}

void devm_remove_action(device* dev, void (*action)(void*), void* data) {
    action_devres a = {data, action};
    // The action is forgotten, not run: devres_destroy skips the release function that would call
    // it.
    WARN_ON(devres_destroy(dev, devm_action_release, devm_action_match, &a));
}

namespace {

// A mapping tied to the device: the record first, so that a mapping is
// never made that could not be recorded.
template <typename Map>
void* devm_map(device* dev, dr_release_t release, Map map) {
    auto* ptr = static_cast<void**>(devres_alloc(release, sizeof(void*), gfp_kernel));
    if (!ptr) return nullptr;
    void* addr = map();
    if (!addr) {
        // The record is not on the device's list yet, so freeing it is enough.
        devres_free(ptr);
        return nullptr;
    }
    *ptr = addr;
    devres_add(dev, ptr);
    return addr;
}

}  // namespace

void* devm_ioremap(device* dev, resource_size_t offset, unsigned long size) {
    return devm_map(dev, devm_ioremap_release, [&] { return ioremap_nocache(offset, size); });
}

void devm_iounmap(device* dev, void* addr) {
    // Dropping the record does not unmap, so the call below is the only one. With devres_release
    // in its place the address would be unmapped twice.
    WARN_ON(devres_destroy(dev, devm_ioremap_release, devm_ioremap_match, addr));
    iounmap(addr);
}

void* devm_ioport_map(device* dev, unsigned long port, unsigned int nr) {
    return devm_map(dev, devm_ioport_map_release, [&] { return ioport_map(port, nr); });
}

void devm_ioport_unmap(device* dev, void* addr) {
    ioport_unmap(addr);
    WARN_ON(devres_destroy(dev, devm_ioport_map_release, devm_ioport_map_match, addr));
}

// Checks, claims and maps a memory resource. Failure is an ERR_PTR and never null, so callers test
// with IS_ERR.
void* devm_ioremap_resource(device* dev, resource* res) {
    if (!res || (res->flags & IORESOURCE_TYPE_BITS) != IORESOURCE_MEM) {
        dev_err(dev, "invalid resource\n");
        return ERR_PTR(-EINVAL);
    }
    // Claimed first, so that a second driver for the same registers fails
    // instead of sharing them unnoticed.
    resource_size_t size = resource_size(res);
    // The region is claimed under the resource's own name, or the device's if it has none.
    if (!devm_request_mem_region(dev, res->start, size, res->name ? res->name : dev_name(dev))) {
        dev_err(dev, "can't request region for resource %pR\n", res);
        return ERR_PTR(-EBUSY);
    }
    void* dest = devm_ioremap(dev, res->start, size);
    if (!dest) {
        dev_err(dev, "ioremap failed for resource %pR\n", res);
        // Gives the claim back at once, so that a later attempt does not fail with -EBUSY.
        devm_release_mem_region(dev, res->start, size);
        return ERR_PTR(-ENOMEM);
    }
    return dest;
}
