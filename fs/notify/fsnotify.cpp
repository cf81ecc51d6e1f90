// Event routing: an operation's event goes to every group with a mark on
// the inode that wants it, and to the parent directory's marks when they
// want events on children.
#include <ulvek/dcache.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/fsnotify.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/slab.h>
#include <ulvek/srcu.h>

#include "../internal.h"
#include "../mount.h"

namespace {

atomic_t fsnotify_sync_cookie = ATOMIC_INIT(0);

constexpr int FAST_MARKS = 8;

}  // namespace

// Readers are routing calls; a group's destruction waits them out before
// it frees what their handlers may still queue into.
srcu_struct fsnotify_mark_srcu;

static int __init fsnotify_init() {
    if (init_srcu_struct(&fsnotify_mark_srcu) < 0) panic("initializing fsnotify_mark_srcu");
    return 0;
}
core_initcall(fsnotify_init);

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

namespace {

// The marks of one object list, referenced, in the list's (group) order.
// Taken under the object's lock and handed their events outside it, so
// handlers may sleep, queue and even destroy marks.
struct mark_set {
    fsnotify_mark* fast[FAST_MARKS];
    fsnotify_mark** v = fast;
    int n = 0;

    __must_check int collect(spinlock* lock, list_link* list) {
        spin_lock(lock);
        int count = 0;
        fsnotify_mark* m;
        list_for_each_entry(m, list, i_list) count++;
        int room = FAST_MARKS;
        if (count > FAST_MARKS) {
            // The list may grow while unlocked: room for twice as many.
            spin_unlock(lock);
            room = count * 2;
            v = static_cast<fsnotify_mark**>(kmalloc(room * sizeof(*v), GFP_KERNEL));
            if (!v) {
                v = fast;
                return -ENOMEM;
            }
            spin_lock(lock);
        }
        list_for_each_entry(m, list, i_list) {
            if (n == room) break;
            fsnotify_get_mark(m);
            v[n++] = m;
        }
        spin_unlock(lock);
        return 0;
    }

    ~mark_set() {
        for (int k = 0; k < n; k++) fsnotify_put_mark(v[k]);
        if (v != fast) kfree(v);
    }
};

// Clears the ignored mask on modify (unless it survives modify), then
// returns the mark's group if it is still attached, else null.
notify_group* prepare_mark(fsnotify_mark* m, u32 mask) {
    if (!m) return nullptr;
    spin_lock(&m->lock);
    if ((mask & FS_MODIFY) && !(m->flags & FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY)) m->ignored_mask = 0;
    notify_group* group = (m->flags & FSNOTIFY_MARK_FLAG_ALIVE) ? m->group : nullptr;
    spin_unlock(&m->lock);
    return group;
}

// Hands the event to each group with an interested mark on the inode or
// the mount; runs inside the mark domain's read side.
int route(inode* to_tell, mount* mnt, bool want_mnt, u32 mask, void* data, int data_is, const unsigned char* name,
          u32 cookie) {
    u32 test_mask = mask & ~FS_EVENT_ON_CHILD;
    mark_set inode_marks, mnt_marks;
    int err = inode_marks.collect(&to_tell->i_lock, &to_tell->i_fsnotify_marks);
    if (!err && want_mnt) err = mnt_marks.collect(&mnt->mnt_fsnotify_lock, &mnt->mnt_fsnotify_marks);
    if (err) return err;
    int ii = 0, mi = 0;
    while (ii < inode_marks.n || mi < mnt_marks.n) {
        fsnotify_mark* im = ii < inode_marks.n ? inode_marks.v[ii] : nullptr;
        fsnotify_mark* mm = mi < mnt_marks.n ? mnt_marks.v[mi] : nullptr;
        if (im && mm) {
            int cmp = fsnotify_compare_groups(im->group, mm->group);
            if (cmp > 0)
                im = nullptr;
            else if (cmp < 0)
                mm = nullptr;
        }
        if (im) ii++;
        if (mm) mi++;
        notify_group* ig = prepare_mark(im, mask);
        notify_group* mg = prepare_mark(mm, mask);
        if (!ig) im = nullptr;
        if (!mg) mm = nullptr;
        // A group's inode ignore list silences its mount mark too.
        u32 inode_test = im ? test_mask & im->mask & ~im->ignored_mask : 0;
        u32 mnt_test = mm ? test_mask & mm->mask & ~mm->ignored_mask & ~(im ? im->ignored_mask : 0) : 0;
        if (!inode_test && !mnt_test) continue;
        notify_group* group = ig ? ig : mg;
        int r = group->ops->handle_event(group, to_tell, im, mm, mask, data, data_is, name, cookie);
        if (r && (mask & ALL_FSNOTIFY_PERM_EVENTS)) return r;
    }
    return 0;
}

}  // namespace

// Inode and mount marks are merged in group order, so a group that marks
// both hears the event once, with both marks.
int fsnotify(inode* to_tell, u32 mask, void* data, int data_is, const unsigned char* name, u32 cookie) {
    u32 test_mask = mask & ~FS_EVENT_ON_CHILD;
    // An event sent to a directory for its child is also sent to the child
    // itself with the same path: the mount's marks hear it there, not twice.
    mount* mnt = (data_is == FSNOTIFY_EVENT_PATH && !(mask & FS_EVENT_ON_CHILD))
                     ? real_mount(static_cast<path*>(data)->mnt)
                     : nullptr;
    bool modify = mask & FS_MODIFY;
    bool want_inode = modify || (test_mask & to_tell->i_fsnotify_mask);
    bool want_mnt = mnt && (modify || (test_mask & mnt->mnt_fsnotify_mask));
    if (!want_inode && !want_mnt) return 0;
    int idx = srcu_read_lock(&fsnotify_mark_srcu);
    int ret = route(to_tell, mnt, want_mnt, mask, data, data_is, name, cookie);
    srcu_read_unlock(&fsnotify_mark_srcu, idx);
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
