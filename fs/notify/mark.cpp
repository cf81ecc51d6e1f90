// Notification marks: one group's attachment to one inode, with the
// events it wants. The inode keeps the OR of its marks' masks so that the
// file layer's hooks cost a test when nobody listens.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/fsnotify.h>
#include <ulvek/slab.h>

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
    fsnotify_group* group = mark->group;
    mark->free_mark(mark);
    if (group) fsnotify_put_group(group);
}

void fsnotify_recalc_inode_mask(inode* i) {
    spin_lock(&i->i_lock);
    u32 mask = 0;
    fsnotify_mark* m;
    list_for_each_entry(m, &i->i_fsnotify_marks, i_list) mask |= m->mask;
    i->i_fsnotify_mask = mask;
    spin_unlock(&i->i_lock);
    __fsnotify_update_child_dentry_flags(i);
}

void fsnotify_set_mark_mask_locked(fsnotify_mark* mark, u32 mask) { mark->mask = mask; }

// The group's mark on the inode, referenced; null if none.
fsnotify_mark* fsnotify_find_inode_mark(fsnotify_group* group, inode* i) {
    fsnotify_mark* found = nullptr;
    spin_lock(&i->i_lock);
    fsnotify_mark* m;
    list_for_each_entry(m, &i->i_fsnotify_marks, i_list) {
        if (m->group == group) {
            fsnotify_get_mark(m);
            found = m;
            break;
        }
    }
    spin_unlock(&i->i_lock);
    return found;
}

// The caller holds the group's mark mutex.
int fsnotify_add_mark_locked(fsnotify_mark* mark, fsnotify_group* group, inode* i, int allow_dups) {
    spin_lock(&mark->lock);
    mark->flags |= FSNOTIFY_MARK_FLAG_ALIVE | FSNOTIFY_MARK_FLAG_INODE;
    fsnotify_get_group(group);
    mark->group = group;
    list_add(&mark->g_list, &group->marks_list);
    atomic_inc(&group->num_marks);
    fsnotify_get_mark(mark);  // for the group's list and the inode's
    spin_lock(&i->i_lock);
    if (!allow_dups) {
        fsnotify_mark* m;
        list_for_each_entry(m, &i->i_fsnotify_marks, i_list) {
            if (m->group == group) {
                spin_unlock(&i->i_lock);
                mark->flags &= ~FSNOTIFY_MARK_FLAG_ALIVE;
                list_del_init(&mark->g_list);
                atomic_dec(&group->num_marks);
                spin_unlock(&mark->lock);
                fsnotify_put_mark(mark);
                return -EEXIST;
            }
        }
    }
    mark->inode = i;
    ihold(i);  // a watched inode stays in memory while the mark lives
    list_add_tail(&mark->i_list, &i->i_fsnotify_marks);
    mark->flags |= FSNOTIFY_MARK_FLAG_ATTACHED;
    spin_unlock(&i->i_lock);
    spin_unlock(&mark->lock);
    fsnotify_recalc_inode_mask(i);
    return 0;
}

// The caller holds the group's mark mutex.
void fsnotify_destroy_mark_locked(fsnotify_mark* mark, fsnotify_group* group) {
    spin_lock(&mark->lock);
    if (!(mark->flags & FSNOTIFY_MARK_FLAG_ALIVE)) {
        spin_unlock(&mark->lock);
        return;
    }
    mark->flags &= ~FSNOTIFY_MARK_FLAG_ALIVE;
    inode* i = nullptr;
    if (mark->flags & FSNOTIFY_MARK_FLAG_ATTACHED) {
        i = mark->inode;
        spin_lock(&i->i_lock);
        list_del_init(&mark->i_list);
        spin_unlock(&i->i_lock);
        mark->flags &= ~FSNOTIFY_MARK_FLAG_ATTACHED;
        mark->inode = nullptr;
    }
    list_del_init(&mark->g_list);
    spin_unlock(&mark->lock);
    if (i) {
        fsnotify_recalc_inode_mask(i);
        iput(i);
    }
    if (group->ops->freeing_mark) group->ops->freeing_mark(mark, group);
    atomic_dec(&group->num_marks);
    fsnotify_put_mark(mark);  // the lists' reference
}

void fsnotify_destroy_mark(fsnotify_mark* mark, fsnotify_group* group) {
    mutex_lock(&group->mark_mutex);
    fsnotify_destroy_mark_locked(mark, group);
    mutex_unlock(&group->mark_mutex);
}

void fsnotify_clear_marks_by_group(fsnotify_group* group) {
    mutex_lock(&group->mark_mutex);
    while (!list_empty(&group->marks_list)) {
        fsnotify_mark* m = list_first_entry(&group->marks_list, fsnotify_mark, g_list);
        fsnotify_get_mark(m);
        fsnotify_destroy_mark_locked(m, group);
        fsnotify_put_mark(m);
    }
    mutex_unlock(&group->mark_mutex);
}

// The inode's last name went: every mark on it goes.
void __fsnotify_inode_delete(inode* i) {
    for (;;) {
        spin_lock(&i->i_lock);
        if (list_empty(&i->i_fsnotify_marks)) {
            spin_unlock(&i->i_lock);
            return;
        }
        fsnotify_mark* m = list_first_entry(&i->i_fsnotify_marks, fsnotify_mark, i_list);
        fsnotify_get_mark(m);
        spin_unlock(&i->i_lock);
        fsnotify_group* group = m->group;
        fsnotify_get_group(group);
        fsnotify_destroy_mark(m, group);
        fsnotify_put_mark(m);
        fsnotify_put_group(group);
    }
}
