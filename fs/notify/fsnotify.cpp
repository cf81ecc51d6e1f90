// Event routing: an operation's event goes to every group with a mark on
// the inode that wants it, and to the parent directory's marks when they
// want events on children.
#include <ulvek/dcache.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/fsnotify.h>
#include <ulvek/slab.h>

#include "../internal.h"

namespace {

atomic_t fsnotify_sync_cookie = ATOMIC_INIT(0);

constexpr int FAST_MARKS = 8;

}  // namespace

u32 fsnotify_get_cookie() { return static_cast<u32>(atomic_inc_return(&fsnotify_sync_cookie)); }

void __fsnotify_update_child_dentry_flags(inode* i) {
    if (!S_ISDIR(i->i_mode)) return;
    bool watched = (i->i_fsnotify_mask & FS_EVENT_ON_CHILD) && (i->i_fsnotify_mask & FS_EVENTS_POSS_ON_CHILD);
    spin_lock(&i->i_lock);
    dentry* alias;
    hlist_for_each_entry(alias, &i->i_dentry, d_u.d_alias) {
        spin_lock(&alias->d_lock);
        dentry* child;
        list_for_each_entry(child, &alias->d_subdirs, d_child) {
            if (!child->d_inode) continue;
            spin_lock(&child->d_lock);
            if (watched)
                child->d_flags |= DCACHE_FSNOTIFY_PARENT_WATCHED;
            else
                child->d_flags &= ~DCACHE_FSNOTIFY_PARENT_WATCHED;
            spin_unlock(&child->d_lock);
        }
        spin_unlock(&alias->d_lock);
    }
    spin_unlock(&i->i_lock);
}

int __fsnotify_parent(const path* p, dentry* d, u32 mask) {
    if (!(d->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED)) return 0;
    dentry* parent = dget_parent(d);
    inode* p_inode = parent->d_inode;
    int ret = 0;
    if (!(p_inode->i_fsnotify_mask & FS_EVENT_ON_CHILD) || !(p_inode->i_fsnotify_mask & FS_EVENTS_POSS_ON_CHILD)) {
        // Nobody wants them any more: clear the stale flags, send nothing.
        __fsnotify_update_child_dentry_flags(p_inode);
    } else if (p_inode->i_fsnotify_mask & mask) {
        mask |= FS_EVENT_ON_CHILD;
        if (p)
            ret = fsnotify(p_inode, mask, const_cast<path*>(p), FSNOTIFY_EVENT_PATH, d->d_name.name, 0);
        else
            ret = fsnotify(p_inode, mask, d->d_inode, FSNOTIFY_EVENT_INODE, d->d_name.name, 0);
    }
    dput(parent);
    return ret;
}

// Marks are taken (referenced) under the inode's lock and handed their
// events outside it, so handlers may sleep, queue and even destroy marks.
int fsnotify(inode* to_tell, u32 mask, void* data, int data_is, const unsigned char* name, u32 cookie) {
    u32 test_mask = mask & ~FS_EVENT_ON_CHILD;
    if (!(mask & FS_MODIFY) && !(test_mask & to_tell->i_fsnotify_mask)) return 0;
    fsnotify_mark* fast[FAST_MARKS];
    fsnotify_mark** marks = fast;
    int n = 0;
    spin_lock(&to_tell->i_lock);
    fsnotify_mark* m;
    int count = 0;
    list_for_each_entry(m, &to_tell->i_fsnotify_marks, i_list) count++;
    if (count > FAST_MARKS) {
        spin_unlock(&to_tell->i_lock);
        marks = static_cast<fsnotify_mark**>(kmalloc(count * 2 * sizeof(*marks), GFP_KERNEL));
        if (!marks) return -ENOMEM;
        spin_lock(&to_tell->i_lock);
    }
    list_for_each_entry(m, &to_tell->i_fsnotify_marks, i_list) {
        if (n == (marks == fast ? FAST_MARKS : count * 2)) break;
        fsnotify_get_mark(m);
        marks[n++] = m;
    }
    spin_unlock(&to_tell->i_lock);
    int ret = 0;
    for (int k = 0; k < n; k++) {
        m = marks[k];
        spin_lock(&m->lock);
        bool alive = m->flags & FSNOTIFY_MARK_FLAG_ALIVE;
        if (mask & FS_MODIFY && !(m->flags & FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY)) m->ignored_mask = 0;
        u32 test = test_mask & m->mask & ~m->ignored_mask;
        spin_unlock(&m->lock);
        if (alive && test && !ret) {
            fsnotify_group* group = m->group;
            int r = group->ops->handle_event(group, to_tell, m, nullptr, mask, data, data_is, name, cookie);
            if (r && (mask & ALL_FSNOTIFY_PERM_EVENTS)) ret = r;
        }
        fsnotify_put_mark(m);
    }
    if (marks != fast) kfree(marks);
    return ret;
}

// Unmount: every watched inode of the super block hears of it, then loses
// its marks (which hold it in memory).
void fsnotify_unmount_inodes(super_block* sb) {
    for (;;) {
        inode* found = nullptr;
        spin_lock(&inode_sb_list_lock);
        inode* i;
        list_for_each_entry(i, &sb->s_inodes, i_sb_list) {
            spin_lock(&i->i_lock);
            bool watched = !list_empty(&i->i_fsnotify_marks) && !(i->i_state & (I_FREEING | I_WILL_FREE | I_NEW));
            if (watched) {
                ihold_nocheck(i);
                found = i;
            }
            spin_unlock(&i->i_lock);
            if (found) break;
        }
        spin_unlock(&inode_sb_list_lock);
        if (!found) return;
        ignore_result(fsnotify(found, FS_UNMOUNT, found, FSNOTIFY_EVENT_INODE, nullptr, 0));
        __fsnotify_inode_delete(found);
        iput(found);
    }
}
