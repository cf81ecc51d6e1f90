// Notification marks: one group's attachment to one inode or one mount,
// with the events it wants. The object keeps the OR of its marks' masks so
// that the file layer's hooks cost a test when nobody listens, and keeps
// its marks in group order so routing can walk inode and mount lists
// together.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/fsnotify.h>
#include <ulvek/slab.h>

#include "../mount.h"

namespace {

// The lock and list of a mark's object.
struct mark_object {
    spinlock* lock;
    list_link* list;
};

mark_object object_of(inode* i, vfsmount* mnt) {
    if (i) return {&i->i_lock, &i->i_fsnotify_marks};
    mount* m = real_mount(mnt);
    return {&m->mnt_fsnotify_lock, &m->mnt_fsnotify_marks};
}

u32 fsnotify_recalc_mask(list_link* list) {
    u32 mask = 0;
    fsnotify_mark* m;
    list_for_each_entry(m, list, i_list) mask |= m->mask;
    return mask;
}

fsnotify_mark* find_mark(notify_group* group, inode* i, vfsmount* mnt) {
    mark_object o = object_of(i, mnt);
    fsnotify_mark* found = nullptr;
    spin_lock(o.lock);
    fsnotify_mark* m;
    list_for_each_entry(m, o.list, i_list) {
        if (m->group == group) {
            fsnotify_get_mark(m);
            found = m;
            break;
        }
    }
    spin_unlock(o.lock);
    return found;
}

// Inserts the mark before the first entry that does not sort before its
// group. Caller holds the object's lock.
int fsnotify_add_mark_list(list_link* list, fsnotify_mark* mark, int allow_dups) {
    fsnotify_mark* m;
    list_for_each_entry(m, list, i_list) {
        if (m->group == mark->group && !allow_dups) return -EEXIST;
    }
    list_for_each_entry(m, list, i_list) {
        if (fsnotify_compare_groups(m->group, mark->group) >= 0) {
            list_add_tail(&mark->i_list, &m->i_list);
            return 0;
        }
    }
    list_add_tail(&mark->i_list, list);
    return 0;
}

void recalc_object(inode* i, vfsmount* mnt) {
    if (i)
        fsnotify_recalc_inode_mask(i);
    else
        fsnotify_recalc_vfsmount_mask(mnt);
}

}  // namespace

void fsnotify_init_mark(fsnotify_mark* mark, void (*free_mark)(fsnotify_mark* mark)) {
    *mark = {};
    spin_lock_init(&mark->lock);
    atomic_set(&mark->refcnt, 1);
    INIT_LIST_HEAD(&mark->g_list);
    INIT_LIST_HEAD(&mark->i_list);
    mark->free_mark = free_mark;
}

void fsnotify_get_mark(fsnotify_mark* mark) { atomic_inc(&mark->refcnt); }

void fsnotify_put_mark(fsnotify_mark* mark) {
    if (!atomic_dec_and_test(&mark->refcnt)) return;
    notify_group* group = mark->group;
    mark->free_mark(mark);
    if (group) fsnotify_put_group(group);
}

// Higher priority first; equal priorities by the groups' addresses.
int fsnotify_compare_groups(notify_group* a, notify_group* b) {
    if (a == b) return 0;
    if (!a) return 1;
    if (!b) return -1;
    if (a->priority < b->priority) return 1;
    if (a->priority > b->priority) return -1;
    return a < b ? 1 : -1;
}

void fsnotify_recalc_inode_mask(inode* i) {
    spin_lock(&i->i_lock);
    i->i_fsnotify_mask = fsnotify_recalc_mask(&i->i_fsnotify_marks);
    spin_unlock(&i->i_lock);
    __fsnotify_update_child_dentry_flags(i);
}

void fsnotify_recalc_vfsmount_mask(vfsmount* mnt) {
    mount* m = real_mount(mnt);
    spin_lock(&m->mnt_fsnotify_lock);
    m->mnt_fsnotify_mask = fsnotify_recalc_mask(&m->mnt_fsnotify_marks);
    spin_unlock(&m->mnt_fsnotify_lock);
}

u32 fsnotify_vfsmount_mask(vfsmount* mnt) { return real_mount(mnt)->mnt_fsnotify_mask; }

// An inode mark holds its inode in memory from the first non-empty mask on;
// one that only ignores events (or waits for a mask) lets it go, and the
// inode's destruction then takes the mark with it.
void fsnotify_set_inode_mark_mask_locked(fsnotify_mark* mark, u32 mask) {
    if (mask && mark->inode && !(mark->flags & FSNOTIFY_MARK_FLAG_OBJECT_PINNED)) {
        ihold(mark->inode);
        mark->flags |= FSNOTIFY_MARK_FLAG_OBJECT_PINNED;
    }
}

void fsnotify_set_mark_mask_locked(fsnotify_mark* mark, u32 mask) {
    mark->mask = mask;
    if (mark->flags & FSNOTIFY_MARK_FLAG_INODE) fsnotify_set_inode_mark_mask_locked(mark, mask);
}
void fsnotify_set_mark_ignored_mask_locked(fsnotify_mark* mark, u32 mask) { mark->ignored_mask = mask; }

// The group's mark on the object, referenced; null if none.
fsnotify_mark* fsnotify_find_inode_mark(notify_group* group, inode* i) { return find_mark(group, i, nullptr); }
fsnotify_mark* fsnotify_find_vfsmount_mark(notify_group* group, vfsmount* mnt) {
    return find_mark(group, nullptr, mnt);
}

// The caller holds the group's mark mutex. An inode mark with a mask holds
// its inode in memory; a mount mark does not hold its mount, which drops
// its marks when it goes (cleanup_mnt).
int fsnotify_add_mark_locked(fsnotify_mark* mark, notify_group* group, inode* i, vfsmount* mnt, int allow_dups) {
    BUG_ON(!i == !mnt);
    spin_lock(&mark->lock);
    mark->flags |= FSNOTIFY_MARK_FLAG_ALIVE | (i ? FSNOTIFY_MARK_FLAG_INODE : FSNOTIFY_MARK_FLAG_VFSMOUNT);
    fsnotify_get_group(group);
    mark->group = group;
    list_add(&mark->g_list, &group->marks_list);
    atomic_inc(&group->num_marks);
    fsnotify_get_mark(mark);  // for the group's list and the object's
    mark_object o = object_of(i, mnt);
    spin_lock(o.lock);
    int err = fsnotify_add_mark_list(o.list, mark, allow_dups);
    if (err) {
        spin_unlock(o.lock);
        mark->flags &= ~FSNOTIFY_MARK_FLAG_ALIVE;
        list_del_init(&mark->g_list);
        atomic_dec(&group->num_marks);
        spin_unlock(&mark->lock);
        fsnotify_put_mark(mark);
        return err;
    }
    mark->inode = i;
    mark->mnt = mnt;
    if (i) fsnotify_set_inode_mark_mask_locked(mark, mark->mask);
    mark->flags |= FSNOTIFY_MARK_FLAG_ATTACHED;
    spin_unlock(o.lock);
    spin_unlock(&mark->lock);
    recalc_object(i, mnt);
    return 0;
}

// The caller holds the group's mark mutex.
void fsnotify_destroy_mark_locked(fsnotify_mark* mark, notify_group* group) {
    spin_lock(&mark->lock);
    if (!(mark->flags & FSNOTIFY_MARK_FLAG_ALIVE)) {
        spin_unlock(&mark->lock);
        return;
    }
    mark->flags &= ~FSNOTIFY_MARK_FLAG_ALIVE;
    inode* i = nullptr;
    vfsmount* mnt = nullptr;
    bool pinned = mark->flags & FSNOTIFY_MARK_FLAG_OBJECT_PINNED;
    mark->flags &= ~FSNOTIFY_MARK_FLAG_OBJECT_PINNED;
    if (mark->flags & FSNOTIFY_MARK_FLAG_ATTACHED) {
        i = mark->inode;
        mnt = mark->mnt;
        mark_object o = object_of(i, mnt);
        spin_lock(o.lock);
        list_del_init(&mark->i_list);
        spin_unlock(o.lock);
        mark->flags &= ~FSNOTIFY_MARK_FLAG_ATTACHED;
        mark->inode = nullptr;
        mark->mnt = nullptr;
    }
    list_del_init(&mark->g_list);
    spin_unlock(&mark->lock);
    if (i) {
        // The children's parent-watched flags stay: the next child event
        // clears them (__fsnotify_parent), so a removal walks no children.
        spin_lock(&i->i_lock);
        i->i_fsnotify_mask = fsnotify_recalc_mask(&i->i_fsnotify_marks);
        spin_unlock(&i->i_lock);
        if (pinned) iput(i);
    } else if (mnt) {
        fsnotify_recalc_vfsmount_mask(mnt);
    }
    if (group->ops->freeing_mark) group->ops->freeing_mark(mark, group);
    atomic_dec(&group->num_marks);
    fsnotify_put_mark(mark);  // the lists' reference
}

void fsnotify_destroy_mark(fsnotify_mark* mark, notify_group* group) {
    mutex_lock(&group->mark_mutex);
    fsnotify_destroy_mark_locked(mark, group);
    mutex_unlock(&group->mark_mutex);
}

// Destroying unlocks nothing here, but a destroyed mark leaves the group's
// list, so the walk restarts from the head after each one.
void fsnotify_clear_marks_by_group_flags(notify_group* group, unsigned flags) {
    mutex_lock(&group->mark_mutex);
    for (;;) {
        fsnotify_mark* victim = nullptr;
        fsnotify_mark* m;
        list_for_each_entry(m, &group->marks_list, g_list) {
            if (m->flags & flags) {
                victim = m;
                break;
            }
        }
        if (!victim) break;
        fsnotify_get_mark(victim);
        fsnotify_destroy_mark_locked(victim, group);
        fsnotify_put_mark(victim);
    }
    mutex_unlock(&group->mark_mutex);
}

void fsnotify_clear_marks_by_group(notify_group* group) {
    fsnotify_clear_marks_by_group_flags(group, FSNOTIFY_MARK_FLAG_INODE | FSNOTIFY_MARK_FLAG_VFSMOUNT);
}
void fsnotify_clear_inode_marks_by_group(notify_group* group) {
    fsnotify_clear_marks_by_group_flags(group, FSNOTIFY_MARK_FLAG_INODE);
}
void fsnotify_clear_vfsmount_marks_by_group(notify_group* group) {
    fsnotify_clear_marks_by_group_flags(group, FSNOTIFY_MARK_FLAG_VFSMOUNT);
}

namespace {

// Every mark on the object goes.
void clear_marks_by_object(inode* i, vfsmount* mnt) {
    mark_object o = object_of(i, mnt);
    for (;;) {
        spin_lock(o.lock);
        if (list_empty(o.list)) {
            spin_unlock(o.lock);
            return;
        }
        fsnotify_mark* m = list_first_entry(o.list, fsnotify_mark, i_list);
        fsnotify_get_mark(m);
        spin_unlock(o.lock);
        spin_lock(&m->lock);
        notify_group* group = m->group;
        fsnotify_get_group(group);
        spin_unlock(&m->lock);
        fsnotify_destroy_mark(m, group);
        fsnotify_put_mark(m);
        fsnotify_put_group(group);
    }
}

}  // namespace

void fsnotify_clear_marks_by_inode(inode* i) { clear_marks_by_object(i, nullptr); }
void fsnotify_clear_marks_by_mount(vfsmount* mnt) { clear_marks_by_object(nullptr, mnt); }

// The inode's last name went.
void __fsnotify_inode_delete(inode* i) { fsnotify_clear_marks_by_inode(i); }

// The mount is being freed.
void __fsnotify_vfsmount_delete(vfsmount* mnt) { fsnotify_clear_marks_by_mount(mnt); }
