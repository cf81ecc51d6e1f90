// The tree of claimed I/O-port and memory ranges: children lie inside
// their parent and siblings never overlap, so a second driver cannot claim
// registers another already owns.
#include <ulvek/errno.h>
#include <ulvek/ioport.h>
#include <ulvek/rwlock.h>
#include <ulvek/slab.h>

resource ioport_resource = {0, 0xffff, IORESOURCE_IO, "PCI IO"};
resource iomem_resource = {0, 0xffffffff, IORESOURCE_MEM, "PCI mem"};

namespace {

constinit DEFINE_RWLOCK(resource_lock);  // guards: every tree's links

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

resource* __insert_resource(resource* parent, resource* n) {
    resource* first;
    for (;;) {
        first = __request_resource(parent, n);
        if (!first) return nullptr;
        if (first == parent) return first;
        if (first->start <= n->start && first->end >= n->end) {
            parent = first;  // wholly inside a claimed range: go one level down
            continue;
        }
        break;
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

}  // namespace

resource* request_resource_conflict(resource* root, resource* n) {
    write_lock(&resource_lock);
    resource* c = __request_resource(root, n);
    write_unlock(&resource_lock);
    return c;
}

int request_resource(resource* root, resource* n) { return request_resource_conflict(root, n) ? -EBUSY : 0; }

resource* insert_resource_conflict(resource* parent, resource* n) {
    write_lock(&resource_lock);
    resource* c = __insert_resource(parent, n);
    write_unlock(&resource_lock);
    return c;
}

int insert_resource(resource* parent, resource* n) { return insert_resource_conflict(parent, n) ? -EBUSY : 0; }

int release_resource(resource* old) {
    write_lock(&resource_lock);
    // Children of the released range move up to its parent, in its place.
    int r = -EINVAL;
    if (old->parent) {
        resource** p = &old->parent->child;
        while (*p && *p != old) p = &(*p)->sibling;
        if (*p) {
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
            r = 0;
        }
    }
    write_unlock(&resource_lock);
    return r;
}

resource* __request_region(resource* parent, resource_size_t start, resource_size_t n, const char* name, int flags) {
    auto* res = static_cast<resource*>(kzalloc(sizeof(resource), gfp_kernel));
    if (!res) return nullptr;
    res->name = name;
    res->start = start;
    res->end = start + n - 1;
    res->flags = (parent->flags & IORESOURCE_TYPE_BITS) | static_cast<unsigned long>(flags);
    write_lock(&resource_lock);
    resource* conflict = __request_resource(parent, res);
    write_unlock(&resource_lock);
    if (conflict) {
        kfree(res);
        return nullptr;
    }
    return res;
}

void __release_region(resource* parent, resource_size_t start, resource_size_t n) {
    resource_size_t end = start + n - 1;
    write_lock(&resource_lock);
    for (resource** p = &parent->child; *p; p = &(*p)->sibling) {
        resource* res = *p;
        if (res->start == start && res->end == end && !res->child) {
            *p = res->sibling;
            write_unlock(&resource_lock);
            kfree(res);
            return;
        }
    }
    write_unlock(&resource_lock);
}
