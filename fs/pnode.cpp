// Mount propagation: peer groups that share mount and unmount events, the
// slaves that receive them, and the copying of a new mount to every receiver.
#include <ulvek/bug.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>

#include "pnode.h"

namespace {

mount* next_peer(mount* p) { return list_entry(p->mnt_share.next, mount, mnt_share); }
mount* first_slave(mount* p) { return list_entry(p->mnt_slave_list.next, mount, mnt_slave); }
mount* next_slave(mount* p) { return list_entry(p->mnt_slave.next, mount, mnt_slave); }
bool is_last_slave(mount* p) { return p->mnt_slave.next == &p->mnt_master->mnt_slave_list; }
bool peers(const mount* a, const mount* b) { return a->mnt_group_id && a->mnt_group_id == b->mnt_group_id; }
bool has_slaves(mount* m) { return !list_empty(&m->mnt_slave_list); }

// Turns m into a slave of its best peer (one with the same root first), or
// of its own master when it has no peer; its slaves follow to that master.
void do_make_slave(mount* m) {
    mount* master = nullptr;
    for (mount* p = next_peer(m); p != m; p = next_peer(p)) {
        if (p->mnt.mnt_root == m->mnt.mnt_root) {
            master = p;
            break;
        }
    }
    if (!master && !list_empty(&m->mnt_share)) master = next_peer(m);
    // The last member of a group gives its id back.
    if (m->mnt_group_id && IS_MNT_SHARED(m) && list_empty(&m->mnt_share)) mnt_release_group_id(m);
    list_del_init(&m->mnt_share);
    m->mnt_group_id = 0;
    if (!master) master = m->mnt_master;
    if (master) {
        list_link* l;
        list_for_each(l, &m->mnt_slave_list) container_of(l, mount, mnt_slave)->mnt_master = master;
        list_move(&m->mnt_slave, &master->mnt_slave_list);
        list_splice_tail_init(&m->mnt_slave_list, &master->mnt_slave_list);
    } else {
        while (!list_empty(&m->mnt_slave_list)) {
            mount* s = first_slave(m);
            list_del_init(&s->mnt_slave);
            s->mnt_master = nullptr;
        }
    }
    m->mnt_master = master;
    CLEAR_MNT_SHARED(m);
}

// The receiver after m of an event that starts at origin: slaves first,
// then the rest of each peer group, climbing back to origin's group.
mount* propagation_next(mount* m, mount* origin) {
    if (!IS_MNT_NEW(m) && has_slaves(m)) return first_slave(m);
    for (;;) {
        mount* master = m->mnt_master;
        if (master == origin->mnt_master) {
            mount* next = next_peer(m);
            return next == origin ? nullptr : next;
        }
        if (!is_last_slave(m)) return next_slave(m);
        m = master;
    }
}

// One member of each slave group below origin's group, in turn.
mount* next_group(mount* m, mount* origin) {
    for (;;) {
        for (;;) {
            if (!IS_MNT_NEW(m) && has_slaves(m)) return first_slave(m);
            mount* next = next_peer(m);
            if (m->mnt_group_id == origin->mnt_group_id) {
                if (next == origin) return nullptr;
            } else if (m->mnt_slave.next != &next->mnt_slave) {
                break;
            }
            m = next;
        }
        // m is the last peer of its group in its master's slave list.
        for (;;) {
            mount* master = m->mnt_master;
            if (m->mnt_slave.next != &master->mnt_slave_list) return next_slave(m);
            m = next_peer(master);
            if (master->mnt_group_id == origin->mnt_group_id) break;
            if (master->mnt_slave.next == &m->mnt_slave) break;
            m = master;
        }
        if (m == origin) return nullptr;
    }
}

// The working state of one propagate_mnt; namespace_sem serialises its users.
mount* last_dest;
mount* first_source;
mount* last_source;
mount* dest_master;
mountpoint* prop_mp;
hash_list_head* prop_list;

// Walks last_source/last_dest back up to the copy whose group m's chain of
// masters meets: the copy for m must be a slave of that one.
void climb_to_master(mount* p, mount* n) {
    while (last_dest->mnt_master != p && last_source != first_source) {
        last_source = last_source->mnt_master;
        last_dest = last_source->mnt_parent;
    }
    if (!peers(n, last_dest) && last_source != first_source) {
        last_source = last_source->mnt_master;
        last_dest = last_source->mnt_parent;
    }
}

int propagate_one(mount* m) {
    if (IS_MNT_NEW(m)) return 0;
    // The mount point must be visible in m.
    if (!is_subdir(prop_mp->m_dentry, m->mnt.mnt_root)) return 0;
    int type;
    if (peers(m, last_dest)) {
        type = CL_MAKE_SHARED;
    } else {
        mount* n = m;
        mount* p;
        for (;;) {
            p = n->mnt_master;
            if (p == dest_master || !p || IS_MNT_MARKED(p)) break;
            n = p;
        }
        climb_to_master(p, n);
        type = CL_SLAVE;
        if (IS_MNT_SHARED(m)) type |= CL_MAKE_SHARED;
    }
    // One user namespace owns every mount namespace here: copies are never
    // made for a less privileged one (CL_UNPRIVILEGED).
    mount* child = copy_tree(last_source, last_source->mnt.mnt_root, type);
    if (IS_ERR(child)) return PTR_ERR(child);
    child->mnt.mnt_flags &= ~MNT_LOCKED;
    mnt_set_mountpoint(m, prop_mp, child);
    last_dest = m;
    last_source = child;
    if (m->mnt_master != dest_master) {
        write_seqlock(&mount_lock);
        SET_MNT_MARK(m->mnt_master);
        write_sequnlock(&mount_lock);
    }
    hlist_add_head(&child->mnt_hash, prop_list);
    return 0;
}

}  // namespace

void change_mnt_propagation(mount* m, int type) {
    if (type == MS_SHARED) {
        m->mnt.mnt_flags = (m->mnt.mnt_flags & ~MNT_UNBINDABLE) | MNT_SHARED;
        return;
    }
    do_make_slave(m);
    if (type != MS_SLAVE) {
        list_del_init(&m->mnt_slave);
        m->mnt_master = nullptr;
        if (type == MS_UNBINDABLE)
            m->mnt.mnt_flags |= MNT_UNBINDABLE;
        else
            m->mnt.mnt_flags &= ~MNT_UNBINDABLE;
    }
}

void cleanup_group_ids(mount* m, mount* end) {
    for (mount* p = m; p != end; p = next_mnt(p, m))
        if (p->mnt_group_id && !IS_MNT_SHARED(p)) mnt_release_group_id(p);
}

int invent_group_ids(mount* m, bool recurse) {
    for (mount* p = m; p; p = recurse ? next_mnt(p, m) : nullptr) {
        if (p->mnt_group_id || IS_MNT_SHARED(p)) continue;
        int err = mnt_alloc_group_id(p);
        if (err) {
            cleanup_group_ids(m, p);
            return err;
        }
    }
    return 0;
}

int propagate_mnt(mount* dest, mountpoint* mp, mount* source, hash_list_head* tree_list) {
    last_dest = dest;
    first_source = source;
    last_source = source;
    prop_mp = mp;
    prop_list = tree_list;
    dest_master = dest->mnt_master;
    int ret = 0;
    for (mount* n = next_peer(dest); n != dest && !ret; n = next_peer(n)) ret = propagate_one(n);
    for (mount* m = ret ? nullptr : next_group(dest, dest); m && !ret; m = next_group(m, dest)) {
        mount* n = m;
        do {
            ret = propagate_one(n);
            n = next_peer(n);
        } while (n != m && !ret);
    }
    write_seqlock(&mount_lock);
    for (hash_list_link* l = tree_list->first; l; l = l->next) {
        mount* parent = container_of(l, mount, mnt_hash)->mnt_parent;
        if (parent->mnt_master != dest->mnt_master && parent->mnt_master) CLEAR_MNT_MARK(parent->mnt_master);
    }
    write_sequnlock(&mount_lock);
    return ret;
}

int propagate_mount_busy(mount* m, int refcnt) {
    mount* parent = m->mnt_parent;
    if (m == parent) return mnt_get_count(&m->mnt) > refcnt;
    if (!list_empty(&m->mnt_mounts) || mnt_get_count(&m->mnt) > refcnt) return 1;
    for (mount* r = propagation_next(parent, parent); r; r = propagation_next(r, parent)) {
        mount* child = __lookup_mnt_last(&r->mnt, m->mnt_mountpoint);
        if (child && list_empty(&child->mnt_mounts) && mnt_get_count(&child->mnt) > 1) return 1;
    }
    return 0;
}

void propagate_umount(list_link* list) {
    list_link* l;
    list_for_each(l, list) {
        mount* m = container_of(l, mount, mnt_umount);
        mount* parent = m->mnt_parent;
        BUG_ON(parent == m);
        for (mount* r = propagation_next(parent, parent); r; r = propagation_next(r, parent)) {
            mount* child = __lookup_mnt_last(&r->mnt, m->mnt_mountpoint);
            // A receiver's copy with mounts of its own stays.
            if (!child || !list_empty(&child->mnt_mounts)) continue;
            list_del_init(&child->mnt_child);
            hlist_del_init(&child->mnt_hash);
            list_add_tail(&child->mnt_umount, &m->mnt_umount);
        }
    }
}

int get_dominating_id(mount* m, const path* root) {
    for (mount* master = m->mnt_master; master; master = master->mnt_master) {
        mount* p = master;
        do {
            if (p->mnt_ns == m->mnt_ns && is_path_reachable(p, p->mnt.mnt_root, root)) return p->mnt_group_id;
            p = next_peer(p);
        } while (p != master);
    }
    return 0;
}
