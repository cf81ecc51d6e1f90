// Notification groups and their bounded event queues.
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fasync.h>
#include <ulvek/fs.h>
#include <ulvek/fsnotify_backend.h>
#include <ulvek/poll.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/srcu.h>

notify_group* fsnotify_alloc_group(const fsnotify_ops* ops) {
    auto* group = static_cast<notify_group*>(kzalloc(sizeof(notify_group), GFP_KERNEL));
    if (!group) return static_cast<notify_group*>(ERR_PTR(-ENOMEM));
    atomic_set(&group->refcnt, 1);
    atomic_set(&group->num_marks, 0);
    mutex_init(&group->notification_mutex);
    INIT_LIST_HEAD(&group->notification_list);
    init_waitqueue_head(&group->notification_waitq);
    group->max_events = 0xffffffffu;
    mutex_init(&group->mark_mutex);
    INIT_LIST_HEAD(&group->marks_list);
    group->ops = ops;
    return group;
}

void fsnotify_get_group(notify_group* group) { atomic_inc(&group->refcnt); }

void fsnotify_put_group(notify_group* group) {
    if (!atomic_dec_and_test(&group->refcnt)) return;
    if (group->ops->free_group_priv) group->ops->free_group_priv(group);
    kfree(group);
}

void fsnotify_destroy_group(notify_group* group) {
    fsnotify_clear_marks_by_group(group);
    // A routing call that took a mark before it went may still be in the
    // handler, queueing into the group: let it finish first.
    synchronize_srcu(&fsnotify_mark_srcu);
    fsnotify_flush_notify(group);
    if (group->overflow_event) group->ops->free_event(group->overflow_event);
    fsnotify_put_group(group);
}

void fsnotify_init_event(notify_event* event, inode* i, u32 mask) {
    INIT_LIST_HEAD(&event->list);
    event->inode = i;
    event->mask = mask;
}

void fsnotify_destroy_event(notify_group* group, notify_event* event) {
    // The overflow record is the group's, freed only with it.
    if (!event || event->mask == FS_Q_OVERFLOW) return;
    WARN_ON(!list_empty(&event->list));
    group->ops->free_event(event);
}

int fsnotify_add_event(notify_group* group, notify_event* event,
                       int (*merge)(list_link* list, notify_event* event)) {
    int ret = 0;
    list_link* list = &group->notification_list;
    mutex_lock(&group->notification_mutex);
    if (group->q_len >= group->max_events) {
        ret = 2;
        // Already queued: the event is simply lost.
        if (!list_empty(&group->overflow_event->list)) {
            mutex_unlock(&group->notification_mutex);
            return ret;
        }
        event = group->overflow_event;
    } else if (!list_empty(list) && merge) {
        ret = merge(list, event);
        if (ret) {
            mutex_unlock(&group->notification_mutex);
            return ret;
        }
    }
    group->q_len++;
    list_add_tail(&event->list, list);
    mutex_unlock(&group->notification_mutex);
    __wake_up(&group->notification_waitq, TASK_NORMAL, 1, reinterpret_cast<void*>(static_cast<unsigned long>(POLLIN)));
    kill_fasync(&group->fsn_fa, SIGIO, POLL_IN);
    return ret;
}

notify_event* fsnotify_remove_first_event(notify_group* group) {
    notify_event* event = list_first_entry(&group->notification_list, notify_event, list);
    list_del_init(&event->list);
    group->q_len--;
    return event;
}

notify_event* fsnotify_peek_first_event(notify_group* group) {
    return list_first_entry(&group->notification_list, notify_event, list);
}

bool fsnotify_notify_queue_is_empty(notify_group* group) { return list_empty(&group->notification_list); }

void fsnotify_flush_notify(notify_group* group) {
    mutex_lock(&group->notification_mutex);
    while (!fsnotify_notify_queue_is_empty(group)) {
        notify_event* event = fsnotify_remove_first_event(group);
        fsnotify_destroy_event(group, event);
    }
    mutex_unlock(&group->notification_mutex);
}

int fsnotify_fasync(int fd, file* f, int on) {
    auto* group = static_cast<notify_group*>(f->private_data);
    return fasync_helper(fd, f, on, &group->fsn_fa) >= 0 ? 0 : -EIO;
}
