// fanotify's event decision: which events a group's marks let through, the
// record each one queues, and the folding of repeated events on one object
// by one process into one record.
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/fsnotify.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>

#include "fanotify.h"

kmem_cache* fanotify_event_cachep;

namespace {

// The newest record of the same object and process absorbs the new one's
// bits; records of other objects in between do not stop the search.
int fanotify_merge(list_link* list, notify_event* event) {
    fanotify_event_info* nw = FANOTIFY_E(event);
    notify_event* e;
    list_for_each_entry_reverse(e, list, list) {
        fanotify_event_info* old = FANOTIFY_E(e);
        if (e->inode == event->inode && old->tgid == nw->tgid && old->path.mnt == nw->path.mnt &&
            old->path.dentry == nw->path.dentry) {
            e->mask |= event->mask;
            return 1;
        }
    }
    return 0;
}

bool should_send_event(fsnotify_mark* inode_mark, fsnotify_mark* vfsmnt_mark, u32 event_mask, void* data,
                       int data_type) {
    if (data_type != FSNOTIFY_EVENT_PATH) return false;
    auto* p = static_cast<path*>(data);
    inode* obj = p->dentry->d_inode;
    // Links, devices, pipes and sockets are never reported.
    if (!obj || !(S_ISREG(obj->i_mode) || S_ISDIR(obj->i_mode))) return false;
    u32 marks_mask, ignored;
    if (inode_mark && vfsmnt_mark) {
        marks_mask = inode_mark->mask | vfsmnt_mark->mask;
        ignored = inode_mark->ignored_mask | vfsmnt_mark->ignored_mask;
    } else if (inode_mark) {
        // A directory's mark hears its children only when it asked to.
        if ((event_mask & FS_EVENT_ON_CHILD) && !(inode_mark->mask & FS_EVENT_ON_CHILD)) return false;
        marks_mask = inode_mark->mask;
        ignored = inode_mark->ignored_mask;
    } else {
        marks_mask = vfsmnt_mark->mask;
        ignored = vfsmnt_mark->ignored_mask;
    }
    if (S_ISDIR(obj->i_mode) && !((marks_mask & ~ignored) & FS_ISDIR)) return false;
    return event_mask & FANOTIFY_OUTGOING_EVENTS & marks_mask & ~ignored;
}

int fanotify_handle_event(notify_group* group, inode* i, fsnotify_mark* inode_mark, fsnotify_mark* vfsmnt_mark,
                          u32 mask, void* data, int data_type, const unsigned char*, u32) {
    if (!should_send_event(inode_mark, vfsmnt_mark, mask, data, data_type)) return 0;
    fanotify_event_info* event = fanotify_alloc_event(i, mask, static_cast<path*>(data));
    if (!event) return -ENOMEM;
    if (fsnotify_add_event(group, &event->fse, fanotify_merge)) fsnotify_destroy_event(group, &event->fse);
    return 0;
}

void fanotify_free_group_priv(notify_group* group) {
    user_struct* user = group->fanotify_data.user;
    if (!user) return;
    atomic_dec(&user->fanotify_listeners);
    free_uid(user);
}

void fanotify_free_event(notify_event* e) {
    fanotify_event_info* event = FANOTIFY_E(e);
    if (event->path.dentry) path_put(&event->path);
    put_pid(event->tgid);
    kmem_cache_free(fanotify_event_cachep, event);
}

}  // namespace

fanotify_event_info* fanotify_alloc_event(inode* i, u32 mask, const path* p) {
    auto* event = static_cast<fanotify_event_info*>(kmem_cache_alloc(fanotify_event_cachep, GFP_KERNEL));
    if (!event) return nullptr;
    fsnotify_init_event(&event->fse, i, mask);
    event->tgid = get_pid(task_tgid(current));
    if (p) {
        event->path = *p;
        path_get(&event->path);
    } else {
        event->path = {};
    }
    return event;
}

const fsnotify_ops fanotify_fsnotify_ops = {
    .handle_event = fanotify_handle_event,
    .free_group_priv = fanotify_free_group_priv,
    .freeing_mark = nullptr,
    .free_event = fanotify_free_event,
};
