// inotify: a notification group behind a descriptor; each watch is an
// inode mark with a watch descriptor, and reads return fixed headers
// followed by the padded name.
#include <asm/uaccess.h>
#include <ulvek/anon_inodes.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fdtable.h>
#include <ulvek/fs.h>
#include <ulvek/fsnotify.h>
#include <ulvek/idr.h>
#include <ulvek/init.h>
#include <ulvek/namei.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "../fdinfo.h"

// Limits, tunable under /proc/sys/fs/inotify.
int inotify_max_user_instances = 128;
int inotify_max_user_watches = 8192;
int inotify_max_queued_events = 16384;

namespace {

constexpr u32 IN_ONLYDIR = 0x01000000;
constexpr u32 IN_DONT_FOLLOW = 0x02000000;
constexpr u32 IN_MASK_ADD = 0x20000000;
constexpr u32 IN_ALL_EVENTS = 0x00000FFF;
constexpr u32 IN_VALID_ADD_MASK = 0xE700EFFF;
constexpr u32 IN_USER_MASK = 0x4000EFFF;
constexpr u32 IN_MARK_MASK = 0x84000FFF;  // events, exclude-unlinked, oneshot
constexpr int IN_CLOEXEC = 0x80000;
constexpr int IN_NONBLOCK = 0x80;
constexpr unsigned FIONREAD = 0x467F;

struct inotify_event_info {
    notify_event fse;
    int wd;
    u32 sync_cookie;
    int name_len;
    char name[];
};

struct inotify_inode_mark {
    fsnotify_mark fsn_mark;
    int wd;
};

// The user record's header.
struct inotify_user_event {
    s32 wd;
    u32 mask;
    u32 cookie;
    u32 len;
};
static_assert(sizeof(inotify_user_event) == 16);

kmem_cache* inotify_inode_mark_cachep;
extern const file_operations inotify_fops;

inotify_event_info* INOTIFY_E(notify_event* e) { return container_of(e, inotify_event_info, fse); }

size_t round_event_name_len(notify_event* e) {
    inotify_event_info* ev = INOTIFY_E(e);
    if (!ev->name_len) return 0;
    return (ev->name_len + 1 + sizeof(inotify_user_event) - 1) & ~(sizeof(inotify_user_event) - 1);
}

void inotify_free_event(notify_event* e) { kfree(INOTIFY_E(e)); }

// Only the tail is compared: identical consecutive events collapse.
int inotify_merge(list_link* list, notify_event* event) {
    notify_event* last = list_last_entry(list, notify_event, list);
    inotify_event_info* old = INOTIFY_E(last);
    inotify_event_info* nw = INOTIFY_E(event);
    if (last->mask & FS_IN_IGNORED) return 0;
    if (old->fse.mask == nw->fse.mask && old->fse.inode == nw->fse.inode && old->name_len == nw->name_len &&
        (!old->name_len || !strcmp(old->name, nw->name)))
        return 1;
    return 0;
}

void inotify_remove_from_idr(notify_group* group, inotify_inode_mark* i_mark) {
    spin_lock(&group->inotify_data.idr_lock);
    int wd = i_mark->wd;
    if (wd != -1) {
        void* found = idr_find(&group->inotify_data.idr, wd);
        if (WARN_ON_ONCE(found != i_mark)) {
            spin_unlock(&group->inotify_data.idr_lock);
            return;
        }
        idr_remove(&group->inotify_data.idr, wd);
        i_mark->wd = -1;
        spin_unlock(&group->inotify_data.idr_lock);
        fsnotify_put_mark(&i_mark->fsn_mark);  // the table's reference
        return;
    }
    spin_unlock(&group->inotify_data.idr_lock);
}

int inotify_handle_event(notify_group* group, inode* i, fsnotify_mark* inode_mark, fsnotify_mark*, u32 mask,
                         void* data, int data_type, const unsigned char* file_name, u32 cookie) {
    auto* i_mark = container_of(inode_mark, inotify_inode_mark, fsn_mark);
    if ((inode_mark->mask & FS_EXCL_UNLINK) && data_type == FSNOTIFY_EVENT_PATH) {
        auto* p = static_cast<path*>(data);
        if (d_unlinked(p->dentry)) return 0;
    }
    int len = file_name ? static_cast<int>(strlen(reinterpret_cast<const char*>(file_name))) : 0;
    auto* event = static_cast<inotify_event_info*>(kmalloc(sizeof(inotify_event_info) + len + 1, GFP_KERNEL));
    if (!event) return -ENOMEM;
    fsnotify_init_event(&event->fse, i, mask);
    event->wd = i_mark->wd;
    event->sync_cookie = cookie;
    event->name_len = len;
    if (len) memcpy(event->name, file_name, len + 1);
    if (fsnotify_add_event(group, &event->fse, inotify_merge)) fsnotify_destroy_event(group, &event->fse);
    if (inode_mark->mask & FS_IN_ONESHOT) fsnotify_destroy_mark(inode_mark, group);
    return 0;
}

// The last record of every watch.
void inotify_ignored_and_remove_idr(fsnotify_mark* fsn_mark, notify_group* group) {
    auto* i_mark = container_of(fsn_mark, inotify_inode_mark, fsn_mark);
    auto* event = static_cast<inotify_event_info*>(kmalloc(sizeof(inotify_event_info) + 1, GFP_KERNEL));
    if (event) {
        fsnotify_init_event(&event->fse, nullptr, FS_IN_IGNORED);
        event->wd = i_mark->wd;
        event->sync_cookie = 0;
        event->name_len = 0;
        if (fsnotify_add_event(group, &event->fse, nullptr)) fsnotify_destroy_event(group, &event->fse);
    }
    inotify_remove_from_idr(group, i_mark);
    atomic_dec(&group->inotify_data.user->inotify_watches);
}

void inotify_free_group_priv(notify_group* group) {
    int id = 0;
    static bool warned;
    if (idr_get_next(&group->inotify_data.idr, &id) && !warned) {
        warned = true;
        auto* i_mark = static_cast<inotify_inode_mark*>(idr_find(&group->inotify_data.idr, id));
        printk(KERN_WARNING "inotify closing but id=%d for fsn_mark=%p in group=%p still in idr.  Probably leaking memory\n",
               id, i_mark, group);
        if (i_mark)
            printk(KERN_WARNING "fsn_mark->group=%p inode=%p wd=%d\n", i_mark->fsn_mark.group, i_mark->fsn_mark.inode,
                   i_mark->wd);
    }
    idr_destroy(&group->inotify_data.idr);
    if (group->inotify_data.user) {
        atomic_dec(&group->inotify_data.user->inotify_devs);
        free_uid(group->inotify_data.user);
    }
}

const fsnotify_ops inotify_fsnotify_ops = {
    .handle_event = inotify_handle_event,
    .free_group_priv = inotify_free_group_priv,
    .freeing_mark = inotify_ignored_and_remove_idr,
    .free_event = inotify_free_event,
};

void inotify_free_mark(fsnotify_mark* fsn_mark) {
    kmem_cache_free(inotify_inode_mark_cachep, container_of(fsn_mark, inotify_inode_mark, fsn_mark));
}

// ---- the file ----

unsigned int inotify_poll(file* f, poll_wait_table* wait) {
    auto* group = static_cast<notify_group*>(f->private_data);
    poll_wait(f, &group->notification_waitq, wait);
    mutex_lock(&group->notification_mutex);
    unsigned ret = fsnotify_notify_queue_is_empty(group) ? 0 : POLLIN | POLLRDNORM;
    mutex_unlock(&group->notification_mutex);
    return ret;
}

// The oldest record if it fits in count; EINVAL if not; null if none.
notify_event* get_one_event(notify_group* group, size_t count) {
    if (fsnotify_notify_queue_is_empty(group)) return nullptr;
    notify_event* event = fsnotify_peek_first_event(group);
    size_t event_size = sizeof(inotify_user_event) + round_event_name_len(event);
    if (event_size > count) return static_cast<notify_event*>(ERR_PTR(-EINVAL));
    return fsnotify_remove_first_event(group);
}

ssize_t copy_event_to_user(notify_event* fsn_event, char* buf) {
    inotify_event_info* event = INOTIFY_E(fsn_event);
    size_t name_len = round_event_name_len(fsn_event);
    inotify_user_event ue;
    ue.wd = event->wd;
    ue.mask = fsn_event->mask & IN_USER_MASK;
    ue.cookie = event->sync_cookie;
    ue.len = static_cast<u32>(name_len);
    if (copy_to_user(buf, &ue, sizeof(ue))) return -EFAULT;
    if (name_len) {
        char pad[16] = {};
        size_t n = static_cast<size_t>(event->name_len);
        if (copy_to_user(buf + sizeof(ue), event->name, n)) return -EFAULT;
        // Zeros from the terminator up to the rounded length.
        for (size_t off = n; off < name_len; off += sizeof(pad)) {
            size_t chunk = name_len - off < sizeof(pad) ? name_len - off : sizeof(pad);
            if (copy_to_user(buf + sizeof(ue) + off, pad, chunk)) return -EFAULT;
        }
    }
    return static_cast<ssize_t>(sizeof(ue) + name_len);
}

ssize_t inotify_read(file* f, char* buf, size_t count, loff_t*) {
    auto* group = static_cast<notify_group*>(f->private_data);
    char* start = buf;
    ssize_t ret = 0;
    for (;;) {
        mutex_lock(&group->notification_mutex);
        notify_event* kevent = get_one_event(group, count);
        mutex_unlock(&group->notification_mutex);
        if (kevent) {
            ret = PTR_ERR(kevent);
            if (IS_ERR(kevent)) break;
            ret = copy_event_to_user(kevent, buf);
            fsnotify_destroy_event(group, kevent);
            if (ret < 0) break;
            buf += ret;
            count -= ret;
            continue;
        }
        ret = -EAGAIN;
        if (f->f_flags & O_NONBLOCK) break;
        ret = -ERESTARTSYS;
        if (signal_pending(current)) break;
        if (start != buf) break;
        // An unlocked look at the queue is enough to know when to retry.
        if (wait_event_interruptible(group->notification_waitq, !list_empty(&group->notification_list))) break;
    }
    if (start != buf && ret != -EFAULT) ret = buf - start;
    return ret;
}

int inotify_release(inode*, file* f) {
    fsnotify_destroy_group(static_cast<notify_group*>(f->private_data));
    return 0;
}

long inotify_ioctl(file* f, unsigned int cmd, unsigned long arg) {
    auto* group = static_cast<notify_group*>(f->private_data);
    if (cmd != FIONREAD) return -ENOTTY;
    u32 send_len = 0;
    mutex_lock(&group->notification_mutex);
    notify_event* e;
    list_for_each_entry(e, &group->notification_list, list) {
        send_len += sizeof(inotify_user_event);
        send_len += static_cast<u32>(round_event_name_len(e));
    }
    mutex_unlock(&group->notification_mutex);
    return put_user(send_len, reinterpret_cast<u32*>(arg));
}

void inotify_show_fdinfo(seq_file* m, file* f) {
    auto* group = static_cast<notify_group*>(f->private_data);
    mutex_lock(&group->mark_mutex);
    fsnotify_mark* mark;
    list_for_each_entry(mark, &group->marks_list, g_list) {
        if (!(mark->flags & FSNOTIFY_MARK_FLAG_ALIVE) || !mark->inode) continue;
        inode* i = igrab(mark->inode);
        if (!i) continue;
        auto* i_mark = container_of(mark, inotify_inode_mark, fsn_mark);
        seq_printf(m, "inotify wd:%x ino:%lx sdev:%x mask:%x ignored_mask:%x ", i_mark->wd, i->i_ino,
                   static_cast<unsigned>(i->i_sb->s_dev), mark->mask, mark->ignored_mask);
        show_mark_fhandle(m, i);
        seq_putc(m, '\n');
        iput(i);
        if (seq_has_overflowed(m)) break;
    }
    mutex_unlock(&group->mark_mutex);
}

const file_operations inotify_fops = {
    .llseek = noop_llseek,
    .read = inotify_read,
    .poll = inotify_poll,
    .unlocked_ioctl = inotify_ioctl,
    .release = inotify_release,
    .fasync = fsnotify_fasync,
    .show_fdinfo = inotify_show_fdinfo,
};

u32 inotify_arg_to_mask(u32 arg) {
    // Every watch receives these.
    return (arg & IN_MARK_MASK) | FS_IN_IGNORED | FS_EVENT_ON_CHILD | FS_UNMOUNT;
}

int inotify_update_existing_watch(notify_group* group, inode* i, u32 arg) {
    u32 mask = inotify_arg_to_mask(arg);
    fsnotify_mark* fsn_mark = fsnotify_find_inode_mark(group, i);
    if (!fsn_mark) return -ENOENT;
    auto* i_mark = container_of(fsn_mark, inotify_inode_mark, fsn_mark);
    spin_lock(&fsn_mark->lock);
    u32 old_mask = fsn_mark->mask;
    u32 new_mask = (arg & IN_MASK_ADD) ? old_mask | mask : mask;
    fsnotify_set_mark_mask_locked(fsn_mark, new_mask);
    spin_unlock(&fsn_mark->lock);
    if (old_mask != new_mask) {
        if ((old_mask & ~new_mask) || (new_mask & ~i->i_fsnotify_mask)) fsnotify_recalc_inode_mask(i);
    }
    int ret = i_mark->wd;
    fsnotify_put_mark(fsn_mark);
    return ret;
}

int inotify_new_watch(notify_group* group, inode* i, u32 arg) {
    u32 mask = inotify_arg_to_mask(arg);
    auto* tmp = static_cast<inotify_inode_mark*>(kmem_cache_alloc(inotify_inode_mark_cachep, GFP_KERNEL));
    if (!tmp) return -ENOMEM;
    fsnotify_init_mark(&tmp->fsn_mark, inotify_free_mark);
    tmp->fsn_mark.mask = mask;
    tmp->wd = -1;
    int ret = -ENOSPC;
    if (atomic_read(&group->inotify_data.user->inotify_watches) >= inotify_max_user_watches) goto out_err;
    // Descriptors count up from 1 and wrap, so a removed one is not reused soon.
    idr_preload(GFP_KERNEL);
    spin_lock(&group->inotify_data.idr_lock);
    ret = idr_alloc_cyclic(&group->inotify_data.idr, tmp, 1, 0, GFP_ATOMIC);
    if (ret >= 0) {
        tmp->wd = ret;
        fsnotify_get_mark(&tmp->fsn_mark);  // the table's reference
    }
    spin_unlock(&group->inotify_data.idr_lock);
    idr_preload_done();
    if (ret < 0) goto out_err;
    ret = fsnotify_add_mark_locked(&tmp->fsn_mark, group, i, nullptr, 0);
    if (ret) {
        inotify_remove_from_idr(group, tmp);
        goto out_err;
    }
    atomic_inc(&group->inotify_data.user->inotify_watches);
    ret = tmp->wd;
out_err:
    fsnotify_put_mark(&tmp->fsn_mark);  // the creator's reference
    return ret;
}

int inotify_update_watch(notify_group* group, inode* i, u32 arg) {
    mutex_lock(&group->mark_mutex);
    int ret = inotify_update_existing_watch(group, i, arg);
    if (ret == -ENOENT) ret = inotify_new_watch(group, i, arg);
    mutex_unlock(&group->mark_mutex);
    return ret;
}

notify_group* inotify_new_group(unsigned max_events) {
    notify_group* group = fsnotify_alloc_group(&inotify_fsnotify_ops);
    if (IS_ERR(group)) return group;
    auto* oevent = static_cast<inotify_event_info*>(kmalloc(sizeof(inotify_event_info), GFP_KERNEL));
    if (!oevent) {
        fsnotify_destroy_group(group);
        return static_cast<notify_group*>(ERR_PTR(-ENOMEM));
    }
    fsnotify_init_event(&oevent->fse, nullptr, FS_Q_OVERFLOW);
    oevent->wd = -1;
    oevent->sync_cookie = 0;
    oevent->name_len = 0;
    group->overflow_event = &oevent->fse;
    group->max_events = max_events;
    spin_lock_init(&group->inotify_data.idr_lock);
    idr_init(&group->inotify_data.idr);
    group->inotify_data.user = get_uid(current_user());
    if (atomic_inc_return(&group->inotify_data.user->inotify_devs) > inotify_max_user_instances) {
        fsnotify_destroy_group(group);
        return static_cast<notify_group*>(ERR_PTR(-EMFILE));
    }
    return group;
}

int inotify_user_setup() {
    inotify_inode_mark_cachep =
        kmem_cache_create("inotify_inode_mark", sizeof(inotify_inode_mark), alignof(inotify_inode_mark), SLAB_PANIC, nullptr);
    return 0;
}

}  // namespace

device_initcall(inotify_user_setup);

extern "C" long sys_inotify_init1(int flags) {
    if (flags & ~(IN_CLOEXEC | IN_NONBLOCK)) return -EINVAL;
    notify_group* group = inotify_new_group(static_cast<unsigned>(inotify_max_queued_events));
    if (IS_ERR(group)) return PTR_ERR(group);
    int ret = anon_inode_getfd("inotify", &inotify_fops, group, O_RDONLY | flags);
    if (ret < 0) fsnotify_destroy_group(group);
    return ret;
}

extern "C" long sys_inotify_init() { return sys_inotify_init1(0); }

extern "C" long sys_inotify_add_watch(int fdn, const char* pathname, u32 mask) {
    if (!(mask & IN_VALID_ADD_MASK)) return -EINVAL;
    fd f = fdget(fdn);
    if (!f.f) return -EBADF;
    long ret = -EINVAL;
    if (f.f->f_op == &inotify_fops) {
        unsigned flags = 0;
        if (!(mask & IN_DONT_FOLLOW)) flags |= WALK_FOLLOW;
        if (mask & IN_ONLYDIR) flags |= WALK_DIRECTORY;
        path p;
        ret = user_path_at(AT_FDCWD, pathname, flags, &p);
        if (!ret) {
            ret = inode_permission(p.dentry->d_inode, PERM_READ);
            if (!ret) ret = inotify_update_watch(static_cast<notify_group*>(f.f->private_data), p.dentry->d_inode, mask);
            path_put(&p);
        }
    }
    fdput(f);
    return ret;
}

extern "C" long sys_inotify_rm_watch(int fdn, int wd) {
    fd f = fdget(fdn);
    if (!f.f) return -EBADF;
    long ret = -EINVAL;
    if (f.f->f_op == &inotify_fops) {
        auto* group = static_cast<notify_group*>(f.f->private_data);
        spin_lock(&group->inotify_data.idr_lock);
        auto* i_mark = static_cast<inotify_inode_mark*>(idr_find(&group->inotify_data.idr, wd));
        if (i_mark) fsnotify_get_mark(&i_mark->fsn_mark);
        spin_unlock(&group->inotify_data.idr_lock);
        if (i_mark) {
            fsnotify_destroy_mark(&i_mark->fsn_mark, group);
            fsnotify_put_mark(&i_mark->fsn_mark);
            ret = 0;
        }
    }
    fdput(f);
    return ret;
}
