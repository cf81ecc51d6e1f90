// Components and their masters: a master is brought up when every component
// it names has registered, and taken down as soon as one of them goes. Each
// binding's managed resources live in a devres group of its own.
#include <ulvek/bug.h>
#include <ulvek/component.h>
#include <ulvek/device.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

// Binds a master device once the components it needs are registered. Masters and components sit on
// two global lists under one mutex; adding either makes masters collect their components, through
// a match list or a callback of their own, and then runs the master's bind. That bind is meant to
// call component_bind_all, and its unbind component_unbind_all; both look the master up by device,
// so they need it on the list and the mutex held. Since callbacks run under that mutex, they must
// not add or delete components or masters themselves.
struct component_match_entry {
    void* data;
    int (*compare)(device* dev, void* data);
};

// An 8-byte header with room for alloc entries behind it, of which the first num are filled.
struct component_match {
    u32 alloc;
    u32 num;
    component_match_entry compare[];
};
static_assert(sizeof(component_match) == 8 && sizeof(component_match_entry) == 8);

struct component_master {
    list_link node;
    list_link components;  // attached, in attachment order
    bool bound;
    const component_master_ops* ops;
    device* dev;
    // Managed memory of the device, or null when ops->add_components does the collecting; freeing
    // the master does not free it.
    component_match* match;
};

struct component {
    list_link node;         // in component_list
    list_link master_node;  // in its master's components
    ::component_master* master;       // null while unattached
    bool bound;
    const component_ops* ops;
    device* dev;
};

namespace {

// Header and entries take 8 bytes each, so 15 entries make a block of 8 + 15 * 8 = 128 bytes, and
// 16 more add another 128.
constexpr u32 MATCH_FIRST_ALLOC = 15;
constexpr u32 MATCH_GROWTH = 16;

constinit DEFINE_MUTEX(component_mutex);  // guards: component_list, masters and every record in them
constinit list_link component_list = LIST_HEAD_INIT(component_list);
constinit list_link masters = LIST_HEAD_INIT(masters);  // newest first

// Null ops accept any master of the device, the newest first. The result stays valid while
// component_mutex is held.
component_master* __master_find(device* dev, const component_master_ops* ops) {
    component_master* m;
    list_for_each_entry(m, &masters, node) {
        if (m->dev == dev && (!ops || m->ops == ops)) return m;
    }
    return nullptr;
}

// Caller holds component_mutex.
void master_remove_components(component_master* m) {
    // Detaches without unbinding, so bound components must have been unbound before. They stay in
    // component_list, free to be claimed again.
    while (!list_empty(&m->components)) {
        component* c = list_first_entry(&m->components, component, master_node);
        list_del(&c->master_node);
        WARN_ON(c->master != m);
        c->master = nullptr;
    }
}

// Attaches in match order, which is also the order component_bind_all binds in. On a missing
// component those attached so far stay, and the caller detaches them.
int find_components(component_master* m) {
    component_match* match = m->match;
    if (!match) return m->ops->add_components(m->dev, m);
    for (u32 i = 0; i < match->num; i++) {
        int ret = component_master_add_child(m, match->compare[i].compare, match->compare[i].data);
        if (ret) return ret;
    }
    return 0;
}

// 1 when the master is bound, 0 when not ready, or an error.
int try_to_bring_up_master(component_master* m, component* comp) {
    if (m->bound) return 0;
    int ret = 0;
    // A missing component is no error: ret is still 0 and the master waits for a later
    // component_add. If the new component was not claimed by this master, its arrival is no reason
    // to bind it.
    if (find_components(m) || (comp && comp->master != m)) goto out;
    // Left open for the whole binding, so that its release in take_down_master frees what bind
    // took on the master's device.
    if (!devres_open_group(m->dev, nullptr, gfp_kernel)) {
        ret = -ENOMEM;
        goto out;
    }
    ret = m->ops->bind(m->dev);
    if (ret < 0) {
        devres_release_group(m->dev, nullptr);
        dev_info(m->dev, "master bind failed: %d\n", ret);
        goto out;
    }
    m->bound = true;
    return 1;
out:
    master_remove_components(m);
    return ret;
}

int try_to_bring_up_masters(component* comp) {
    component_master* m;
    list_for_each_entry(m, &masters, node) {
        if (m->bound) continue;
        int ret = try_to_bring_up_master(m, comp);
        // Stops at the first master that binds (1) or fails: a component serves one master at a
        // time.
        if (ret) return ret;
    }
    return 0;
}

void take_down_master(component_master* m) {
    if (m->bound) {
        // Unbind comes first, while the components are still attached, since component_unbind_all
        // walks m->components.
        m->ops->unbind(m->dev);
        devres_release_group(m->dev, nullptr);
        m->bound = false;
    }
    master_remove_components(m);
}

// Caller holds component_mutex.
void component_unbind(component* c, component_master* m, void* data) {
    WARN_ON(!c->bound);
    c->ops->unbind(c->dev, m->dev, data);
    c->bound = false;
    devres_release_group(c->dev, c);
}

int component_bind(component* c, component_master* m, void* data) {
    // The master's group holds what the component's bind takes on the
    // master; the component's group, keyed by the component, the rest.
    if (!devres_open_group(m->dev, nullptr, gfp_kernel)) return -ENOMEM;
    if (!devres_open_group(c->dev, c, gfp_kernel)) {
        devres_release_group(m->dev, nullptr);
        return -ENOMEM;
    }
    int ret = c->ops->bind(c->dev, m->dev, data);
    if (!ret) {
        c->bound = true;
        // The component's group is closed but kept for component_unbind, which finds it by its
        // key. The master's inner group is only dissolved: its resources stay and pass to the
        // group around the master's bind.
        devres_close_group(c->dev, c);
        devres_remove_group(m->dev, nullptr);
        dev_info(m->dev, "bound %s (ops %ps)\n", dev_name(c->dev), static_cast<const void*>(c->ops));
    } else {
        devres_release_group(c->dev, c);
        devres_release_group(m->dev, nullptr);
        dev_err(m->dev, "failed to bind %s (ops %ps): %d\n", dev_name(c->dev), static_cast<const void*>(c->ops),
                ret);
    }
    return ret;
}

// Moves the list to a managed block of room num entries.
int component_match_realloc(device* dev, component_match** matchptr, u32 num) {
    component_match* old = *matchptr;
    if (IS_ERR(old)) return PTR_ERR(old);
    if (old && old->alloc == num) return 0;
    auto* m = static_cast<component_match*>(
        devm_kmalloc(dev, sizeof(component_match) + num * sizeof(component_match_entry), gfp_kernel));
    if (!m) return -ENOMEM;
    if (old) {
        // The header brings num along, and the old alloc, which is replaced below. Room for fewer
        // than old->num entries would overrun the new block.
        memcpy(m, old, sizeof(component_match) + old->num * sizeof(component_match_entry));
        devm_kfree(dev, old);
    } else {
        m->num = 0;
    }
    m->alloc = num;
    *matchptr = m;
    return 0;
}

}  // namespace

void component_match_add(device* dev, component_match** matchptr, int (*compare)(device*, void*), void* data) {
    component_match* match = *matchptr;
    // A failed allocation is kept in *matchptr as an error pointer: later calls stop here, and
    // component_master_add_with_match returns the error.
    if (IS_ERR(match)) return;
    if (!match || match->num == match->alloc) {
        // The first call makes room for 15 entries, the 16th grows it to 31, the 32nd to 47.
        u32 num = match ? match->alloc + MATCH_GROWTH : MATCH_FIRST_ALLOC;
        if (component_match_realloc(dev, matchptr, num)) {
            *matchptr = ERR_PTR<component_match>(-ENOMEM);
            return;
        }
        match = *matchptr;
    }
    match->compare[match->num].compare = compare;
    match->compare[match->num].data = data;
    match->num++;
}

int component_master_add_child(component_master* m, int (*compare)(device*, void*), void* data) {
    WARN_ON(!mutex_is_locked(&component_mutex));
    component* c;
    list_for_each_entry(c, &component_list, node) {
        // Another master's component is passed over. One already attached to m may satisfy a
        // further entry, but is not linked twice.
        if (c->master && c->master != m) continue;
        if (compare(c->dev, data)) {
            if (!c->master) {
                c->master = m;
                list_add_tail(&c->master_node, &m->components);
            }
            return 0;
        }
    }
    return -ENXIO;
}

int component_master_add_with_match(device* dev, const component_master_ops* ops, component_match* match) {
    if (ops->add_components && match) return -EINVAL;
    if (match) {
        // Shrink the list to what it holds.
        if (int ret = component_match_realloc(dev, &match, IS_ERR(match) ? 0 : match->num)) return ret;
    }
    auto* m = static_cast<component_master*>(kzalloc(sizeof(component_master), gfp_kernel));
    if (!m) return -ENOMEM;
    m->dev = dev;
    m->ops = ops;
    m->match = match;
    INIT_LIST_HEAD(&m->components);
    mutex_guard guard(&component_mutex);
    // Listed before the bring-up, because component_bind_all finds the master there. If it is not
    // ready yet, it stays listed and the call succeeds.
    list_add(&m->node, &masters);
    int ret = try_to_bring_up_master(m, nullptr);
    if (ret < 0) {
        list_del(&m->node);
        kfree(m);
        return ret;
    }
    return 0;
}

int component_master_add(device* dev, const component_master_ops* ops) {
    return component_master_add_with_match(dev, ops, nullptr);
}

void component_master_del(device* dev, const component_master_ops* ops) {
    mutex_guard guard(&component_mutex);
    component_master* m = __master_find(dev, ops);
    if (!m) return;
    // Taken down while still listed, as component_unbind_all has to find it.
    take_down_master(m);
    list_del(&m->node);
    kfree(m);
}

void component_unbind_all(device* master_dev, void* data) {
    WARN_ON(!mutex_is_locked(&component_mutex));
    component_master* m = __master_find(master_dev, nullptr);
    if (!m) return;
    component* c;
    list_for_each_entry_reverse(c, &m->components, master_node) component_unbind(c, m, data);
}

int component_bind_all(device* master_dev, void* data) {
    WARN_ON(!mutex_is_locked(&component_mutex));
    component_master* m = __master_find(master_dev, nullptr);
    if (!m) return -EINVAL;
    component* c;
    int ret = 0;
    list_for_each_entry(c, &m->components, master_node) {
        ret = component_bind(c, m, data);
        if (ret) break;
    }
    // c is still the component that failed: with A, B and C attached and C failing, B is unbound,
    // then A.
    if (ret) {
        // Unbind those bound before the failure, newest first.
        for (c = list_prev_entry(c, master_node); &c->master_node != &m->components;
             c = list_prev_entry(c, master_node))
            component_unbind(c, m, data);
    }
    return ret;
}

int component_add(device* dev, const component_ops* ops) {
    auto* c = static_cast<component*>(kzalloc(sizeof(component), gfp_kernel));
    if (!c) return -ENOMEM;
    c->ops = ops;
    c->dev = dev;
    INIT_LIST_HEAD(&c->master_node);
    mutex_guard guard(&component_mutex);
    list_add_tail(&c->node, &component_list);
    int ret = try_to_bring_up_masters(c);
    if (ret < 0) {
        // The failed bring-up has detached c from its master, so component_list holds the last
        // link to it.
        list_del(&c->node);
        kfree(c);
        return ret;
    }
    return 0;
}

void component_del(device* dev, const component_ops* ops) {
    mutex_guard guard(&component_mutex);
    component* c;
    list_for_each_entry(c, &component_list, node) {
        if (c->dev != dev || c->ops != ops) continue;
        list_del(&c->node);
        // The master's unbind still reaches c through m->components, so c is freed after it. The
        // master stays registered and is tried again by the next component_add.
        if (c->master) take_down_master(c->master);
        kfree(c);
        return;
    }
    WARN(1, "component_del: no component for %s\n", dev_name(dev));
}
