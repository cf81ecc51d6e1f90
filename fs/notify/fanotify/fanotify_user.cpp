// fanotify instances: a privileged program's descriptor on which it reads,
// for each event on a marked file, directory or mount, a fixed record with
// a new descriptor open on the object and the causing process.
#include <asm/uaccess.h>
#include <ulvek/anon_inodes.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fdtable.h>
#include <ulvek/file.h>
#include <ulvek/fs.h>
#include <ulvek/fsnotify.h>
#include <ulvek/init.h>
#include <ulvek/namei.h>
#include <ulvek/path.h>
#include <ulvek/poll.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>

#include "../fdinfo.h"
#include "../../mount.h"
#include "fanotify.h"

namespace {

// fanotify_init flags.
constexpr unsigned FAN_CLOEXEC = 0x01;
constexpr unsigned FAN_NONBLOCK = 0x02;
constexpr unsigned FAN_CLASS_CONTENT = 0x04;
constexpr unsigned FAN_CLASS_PRE_CONTENT = 0x08;
constexpr unsigned FAN_ALL_CLASS_BITS = FAN_CLASS_CONTENT | FAN_CLASS_PRE_CONTENT;
constexpr unsigned FAN_UNLIMITED_QUEUE = 0x10;
constexpr unsigned FAN_UNLIMITED_MARKS = 0x20;
constexpr unsigned FAN_ALL_INIT_FLAGS = 0x3F;
constexpr unsigned FAN_ALL_EVENT_F_FLAGS = 0xC609B;

// fanotify_mark flags.
constexpr unsigned FAN_MARK_ADD = 0x01;
constexpr unsigned FAN_MARK_REMOVE = 0x02;
constexpr unsigned FAN_MARK_DONT_FOLLOW = 0x04;
constexpr unsigned FAN_MARK_ONLYDIR = 0x08;
constexpr unsigned FAN_MARK_MOUNT = 0x10;
constexpr unsigned FAN_MARK_IGNORED_MASK = 0x20;
constexpr unsigned FAN_MARK_IGNORED_SURV_MODIFY = 0x40;
constexpr unsigned FAN_MARK_FLUSH = 0x80;
constexpr unsigned FAN_ALL_MARK_FLAGS = 0xFF;

// Bits a mark may ask for; on-directory is taken out first.
constexpr u32 FAN_ALL_EVENTS = FS_ACCESS | FS_MODIFY | FS_CLOSE_WRITE | FS_CLOSE_NOWRITE | FS_OPEN;
constexpr u32 FAN_ONDIR = FS_ISDIR;
constexpr u32 FAN_EVENT_ON_CHILD = FS_EVENT_ON_CHILD;
constexpr u32 FAN_MARKABLE = FAN_ALL_EVENTS | FAN_EVENT_ON_CHILD;

constexpr unsigned FANOTIFY_DEFAULT_MAX_EVENTS = 16384;
constexpr unsigned FANOTIFY_DEFAULT_MAX_MARKS = 8192;
constexpr int FANOTIFY_DEFAULT_MAX_LISTENERS = 128;
constexpr unsigned UNLIMITED = 0xffffffffu;
constexpr unsigned FIONREAD = 0x467F;
constexpr int FAN_NOFD = -1;

struct fanotify_event_metadata {
    u32 event_len;
    u8 vers;
    u8 reserved;
    u16 metadata_len;
    u64 mask;
    s32 fd;
    s32 pid;
};
static_assert(sizeof(fanotify_event_metadata) == 24);
constexpr u8 FANOTIFY_METADATA_VERSION = 3;
constexpr size_t FAN_EVENT_METADATA_LEN = sizeof(fanotify_event_metadata);

kmem_cache* fanotify_mark_cache;
extern const file_operations fanotify_fops;

notify_group* group_of(file* f) { return static_cast<notify_group*>(f->private_data); }

// Fills and copies one record; the file opened for it is installed only
// once the copy succeeded. Returns the bytes copied or an error.
ssize_t copy_event_to_user(notify_group* group, notify_event* fse, char* buf) {
    fanotify_event_info* event = FANOTIFY_E(fse);
    fanotify_event_metadata md = {};
    md.event_len = FAN_EVENT_METADATA_LEN;
    md.vers = FANOTIFY_METADATA_VERSION;
    md.metadata_len = FAN_EVENT_METADATA_LEN;
    md.mask = fse->mask & FANOTIFY_OUTGOING_EVENTS;
    md.pid = pid_vnr(event->tgid);
    int fd = FAN_NOFD;
    file* f = nullptr;
    if (fse->mask != FS_Q_OVERFLOW) {
        u32 f_flags = group->fanotify_data.f_flags;
        fd = get_unused_fd_flags(f_flags);
        if (fd < 0) return fd;
        if (!event->path.dentry) {
            put_unused_fd(fd);
            return -EOVERFLOW;
        }
        // Opened with the reader's credentials; the opened file itself
        // raises no events, or reading would feed the queue.
        f = dentry_open(&event->path, static_cast<int>(f_flags | FMODE_NONOTIFY));
        if (IS_ERR(f)) {
            put_unused_fd(fd);
            return PTR_ERR(f);
        }
    }
    md.fd = fd;
    if (copy_to_user(buf, &md, sizeof(md))) {
        if (f) {
            put_unused_fd(fd);
            fput(f);
        }
        return -EFAULT;
    }
    if (f) fd_install(fd, f);
    return FAN_EVENT_METADATA_LEN;
}

ssize_t fanotify_read(file* f, char* buf, size_t count, loff_t*) {
    notify_group* group = group_of(f);
    char* start = buf;
    ssize_t ret = 0;
    for (;;) {
        notify_event* kevent = nullptr;
        mutex_lock(&group->notification_mutex);
        if (!fsnotify_notify_queue_is_empty(group)) {
            if (count < FAN_EVENT_METADATA_LEN)
                ret = -EINVAL;
            else
                kevent = fsnotify_remove_first_event(group);
        }
        mutex_unlock(&group->notification_mutex);
        if (ret == -EINVAL) break;
        if (kevent) {
            ret = copy_event_to_user(group, kevent, buf);
            // A record is read once: on failure it is lost.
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
        if (wait_event_interruptible(group->notification_waitq, !list_empty(&group->notification_list))) break;
    }
    if (start != buf && ret != -EFAULT) ret = buf - start;
    return ret;
}

ssize_t fanotify_write(file*, const char*, size_t, loff_t*) { return -EINVAL; }

unsigned int fanotify_poll(file* f, poll_wait_table* wait) {
    notify_group* group = group_of(f);
    poll_wait(f, &group->notification_waitq, wait);
    mutex_lock(&group->notification_mutex);
    unsigned ret = fsnotify_notify_queue_is_empty(group) ? 0 : POLLIN | POLLRDNORM;
    mutex_unlock(&group->notification_mutex);
    return ret;
}

long fanotify_ioctl(file* f, unsigned int cmd, unsigned long arg) {
    if (cmd != FIONREAD) return -ENOTTY;
    notify_group* group = group_of(f);
    mutex_lock(&group->notification_mutex);
    u32 send_len = 0;
    notify_event* e;
    list_for_each_entry(e, &group->notification_list, list) send_len += FAN_EVENT_METADATA_LEN;
    mutex_unlock(&group->notification_mutex);
    return put_user(send_len, reinterpret_cast<u32*>(arg));
}

int fanotify_release(inode*, file* f) {
    fsnotify_destroy_group(group_of(f));
    return 0;
}

void fanotify_show_fdinfo(seq_file* m, file* f) {
    notify_group* group = group_of(f);
    unsigned flags = 0;
    if (group->priority == 1) flags |= FAN_CLASS_CONTENT;
    if (group->priority == 2) flags |= FAN_CLASS_PRE_CONTENT;
    if (group->max_events == UNLIMITED) flags |= FAN_UNLIMITED_QUEUE;
    if (group->fanotify_data.max_marks == UNLIMITED) flags |= FAN_UNLIMITED_MARKS;
    seq_printf(m, "fanotify flags:%x event-flags:%x\n", flags, group->fanotify_data.f_flags);
    mutex_lock(&group->mark_mutex);
    fsnotify_mark* mark;
    list_for_each_entry(mark, &group->marks_list, g_list) {
        if (!(mark->flags & FSNOTIFY_MARK_FLAG_ALIVE)) continue;
        unsigned mflags = (mark->flags & FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY) ? FAN_MARK_IGNORED_SURV_MODIFY : 0;
        if (mark->inode) {
            inode* i = igrab(mark->inode);
            if (!i) continue;
            seq_printf(m, "fanotify ino:%lx sdev:%x mflags:%x mask:%x ignored_mask:%x ", i->i_ino,
                       static_cast<unsigned>(i->i_sb->s_dev), mflags, mark->mask, mark->ignored_mask);
            show_mark_fhandle(m, i);
            seq_putc(m, '\n');
            iput(i);
        } else if (mark->mnt) {
            seq_printf(m, "fanotify mnt_id:%x mflags:%x mask:%x ignored_mask:%x\n",
                       static_cast<unsigned>(real_mount(mark->mnt)->mnt_id), mflags, mark->mask, mark->ignored_mask);
        }
        if (seq_has_overflowed(m)) break;
    }
    mutex_unlock(&group->mark_mutex);
}

const file_operations fanotify_fops = {
    .llseek = noop_llseek,
    .read = fanotify_read,
    .write = fanotify_write,
    .poll = fanotify_poll,
    .unlocked_ioctl = fanotify_ioctl,
    .release = fanotify_release,
    .show_fdinfo = fanotify_show_fdinfo,
};

void fanotify_free_mark(fsnotify_mark* mark) { kmem_cache_free(fanotify_mark_cache, mark); }

// Returns the bits newly added to the mask (the ignored mask is not
// aggregated, so adding to it needs no recomputation).
u32 mark_add_to_mask(fsnotify_mark* mark, u32 mask, unsigned flags) {
    u32 added = 0;
    spin_lock(&mark->lock);
    if (flags & FAN_MARK_IGNORED_MASK) {
        fsnotify_set_mark_ignored_mask_locked(mark, mark->ignored_mask | mask);
        if (flags & FAN_MARK_IGNORED_SURV_MODIFY) mark->flags |= FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY;
    } else {
        u32 old = mark->mask;
        fsnotify_set_mark_mask_locked(mark, old | mask);
        added = mask & ~old;
    }
    spin_unlock(&mark->lock);
    return added;
}

// Returns the bits taken out of the mask; *destroy when nothing is left.
u32 mark_remove_from_mask(fsnotify_mark* mark, u32 mask, unsigned flags, bool* destroy) {
    u32 removed = 0;
    spin_lock(&mark->lock);
    if (flags & FAN_MARK_IGNORED_MASK) {
        fsnotify_set_mark_ignored_mask_locked(mark, mark->ignored_mask & ~mask);
    } else {
        removed = mark->mask & mask;
        fsnotify_set_mark_mask_locked(mark, mark->mask & ~mask);
    }
    *destroy = !(mark->mask | mark->ignored_mask);
    spin_unlock(&mark->lock);
    return removed;
}

// Exactly one of the inode and the mount is given.
int add_mark(notify_group* group, inode* i, vfsmount* mnt, u32 mask, unsigned flags) {
    if (i && (flags & FAN_MARK_IGNORED_MASK) && !(flags & FAN_MARK_IGNORED_SURV_MODIFY) &&
        atomic_read(&i->i_writecount) > 0) {
        // The next modify would clear it at once.
        return 0;
    }
    mutex_lock(&group->mark_mutex);
    fsnotify_mark* mark = i ? fsnotify_find_inode_mark(group, i) : fsnotify_find_vfsmount_mark(group, mnt);
    if (!mark) {
        if (static_cast<unsigned>(atomic_read(&group->num_marks)) > group->fanotify_data.max_marks) {
            mutex_unlock(&group->mark_mutex);
            return -ENOSPC;
        }
        mark = static_cast<fsnotify_mark*>(kmem_cache_alloc(fanotify_mark_cache, GFP_KERNEL));
        if (!mark) {
            mutex_unlock(&group->mark_mutex);
            return -ENOMEM;
        }
        fsnotify_init_mark(mark, fanotify_free_mark);
        int ret = fsnotify_add_mark_locked(mark, group, i, mnt, 0);
        if (ret) {
            mutex_unlock(&group->mark_mutex);
            fsnotify_put_mark(mark);
            return ret;
        }
    }
    u32 added = mark_add_to_mask(mark, mask, flags);
    mutex_unlock(&group->mark_mutex);
    if (i) {
        if (added & ~i->i_fsnotify_mask) fsnotify_recalc_inode_mask(i);
    } else if (added & ~fsnotify_vfsmount_mask(mnt)) {
        fsnotify_recalc_vfsmount_mask(mnt);
    }
    fsnotify_put_mark(mark);
    return 0;
}

int remove_mark(notify_group* group, inode* i, vfsmount* mnt, u32 mask, unsigned flags) {
    mutex_lock(&group->mark_mutex);
    fsnotify_mark* mark = i ? fsnotify_find_inode_mark(group, i) : fsnotify_find_vfsmount_mark(group, mnt);
    if (!mark) {
        mutex_unlock(&group->mark_mutex);
        return -ENOENT;
    }
    bool destroy = false;
    u32 removed = mark_remove_from_mask(mark, mask, flags, &destroy);
    if (destroy) fsnotify_destroy_mark_locked(mark, group);
    mutex_unlock(&group->mark_mutex);
    fsnotify_put_mark(mark);
    if (i) {
        if (removed & i->i_fsnotify_mask) fsnotify_recalc_inode_mask(i);
    } else if (removed & fsnotify_vfsmount_mask(mnt)) {
        fsnotify_recalc_vfsmount_mask(mnt);
    }
    return 0;
}

// The object: dirfd's own path when no name is given, else the name
// looked up from dirfd. The caller must be able to read it.
int find_path(int dfd, const char* filename, path* p, unsigned flags) {
    int ret = 0;
    if (!filename) {
        fd f = fdget(dfd);
        if (!f.f) return -EBADF;
        if ((flags & FAN_MARK_ONLYDIR) && !S_ISDIR(file_inode(f.f)->i_mode)) {
            ret = -ENOTDIR;
        } else {
            *p = f.f->f_path;
            path_get(p);
        }
        fdput(f);
    } else {
        unsigned lookup = 0;
        if (!(flags & FAN_MARK_DONT_FOLLOW)) lookup |= WALK_FOLLOW;
        if (flags & FAN_MARK_ONLYDIR) lookup |= WALK_DIRECTORY;
        ret = user_path_at(dfd, filename, lookup, p);
    }
    if (ret) return ret;
    ret = inode_permission(p->dentry->d_inode, PERM_READ);
    if (ret) path_put(p);
    return ret;
}

int fanotify_user_setup() {
    fanotify_mark_cache =
        kmem_cache_create("fsnotify_mark", sizeof(fsnotify_mark), alignof(fsnotify_mark), SLAB_PANIC, nullptr);
    fanotify_event_cachep = kmem_cache_create("fanotify_event_info", sizeof(fanotify_event_info),
                                              alignof(fanotify_event_info), SLAB_PANIC, nullptr);
    return 0;
}

}  // namespace

device_initcall(fanotify_user_setup);

extern "C" long sys_fanotify_init(unsigned flags, unsigned event_f_flags) {
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    if (flags & ~FAN_ALL_INIT_FLAGS) return -EINVAL;
    if ((event_f_flags & ~FAN_ALL_EVENT_F_FLAGS) || (event_f_flags & O_ACCMODE) == O_ACCMODE) return -EINVAL;
    user_struct* user = get_uid(current_user());
    if (atomic_read(&user->fanotify_listeners) > FANOTIFY_DEFAULT_MAX_LISTENERS) {
        free_uid(user);
        return -EMFILE;
    }
    unsigned f_flags = O_RDWR | FMODE_NONOTIFY;
    if (flags & FAN_CLOEXEC) f_flags |= O_CLOEXEC;
    if (flags & FAN_NONBLOCK) f_flags |= O_NONBLOCK;
    notify_group* group = fsnotify_alloc_group(&fanotify_fsnotify_ops);
    if (IS_ERR(group)) {
        free_uid(user);
        return PTR_ERR(group);
    }
    // From here the group owns the user reference and the count.
    group->fanotify_data.user = user;
    atomic_inc(&user->fanotify_listeners);
    long fd = -ENOMEM;
    fanotify_event_info* oevent = fanotify_alloc_event(nullptr, FS_Q_OVERFLOW, nullptr);
    if (!oevent) goto out_destroy;
    group->overflow_event = &oevent->fse;
    group->fanotify_data.f_flags = event_f_flags;
    switch (flags & FAN_ALL_CLASS_BITS) {
    case 0: group->priority = 0; break;
    case FAN_CLASS_CONTENT: group->priority = 1; break;
    case FAN_CLASS_PRE_CONTENT: group->priority = 2; break;
    default: fd = -EINVAL; goto out_destroy;
    }
    fd = -EPERM;
    if (flags & FAN_UNLIMITED_QUEUE) {
        if (!capable(CAP_SYS_ADMIN)) goto out_destroy;
        group->max_events = UNLIMITED;
    } else {
        group->max_events = FANOTIFY_DEFAULT_MAX_EVENTS;
    }
    if (flags & FAN_UNLIMITED_MARKS) {
        if (!capable(CAP_SYS_ADMIN)) goto out_destroy;
        group->fanotify_data.max_marks = UNLIMITED;
    } else {
        group->fanotify_data.max_marks = FANOTIFY_DEFAULT_MAX_MARKS;
    }
    fd = anon_inode_getfd("[fanotify]", &fanotify_fops, group, static_cast<int>(f_flags));
    if (fd < 0) goto out_destroy;
    return fd;
out_destroy:
    fsnotify_destroy_group(group);
    return fd;
}

// The 64-bit mask comes in two argument words, low word first.
extern "C" long sys_fanotify_mark(int fanotify_fd, unsigned flags, u32 mask_lo, u32 mask_hi, int dfd,
                                  const char* pathname) {
    if (mask_hi || (flags & ~FAN_ALL_MARK_FLAGS)) return -EINVAL;
    u32 mask = mask_lo;
    switch (flags & (FAN_MARK_ADD | FAN_MARK_REMOVE | FAN_MARK_FLUSH)) {
    case FAN_MARK_ADD:
    case FAN_MARK_REMOVE:
        if (!mask) return -EINVAL;
        break;
    case FAN_MARK_FLUSH:
        if (flags & ~(FAN_MARK_MOUNT | FAN_MARK_FLUSH)) return -EINVAL;
        break;
    default: return -EINVAL;
    }
    u32 ondir = mask & FAN_ONDIR;
    mask &= ~FAN_ONDIR;
    if (mask & ~FAN_MARKABLE) return -EINVAL;
    fd f = fdget(fanotify_fd);
    if (!f.f) return -EBADF;
    long ret = -EINVAL;
    if (f.f->f_op == &fanotify_fops) {
        notify_group* group = group_of(f.f);
        if (flags & FAN_MARK_FLUSH) {
            if (flags & FAN_MARK_MOUNT)
                fsnotify_clear_vfsmount_marks_by_group(group);
            else
                fsnotify_clear_inode_marks_by_group(group);
            ret = 0;
        } else {
            path p;
            ret = find_path(dfd, pathname, &p, flags);
            if (!ret) {
                inode* i = (flags & FAN_MARK_MOUNT) ? nullptr : p.dentry->d_inode;
                vfsmount* mnt = (flags & FAN_MARK_MOUNT) ? p.mnt : nullptr;
                mask |= ondir;
                if (flags & FAN_MARK_ADD)
                    ret = add_mark(group, i, mnt, mask, flags);
                else
                    ret = remove_mark(group, i, mnt, mask, flags);
                path_put(&p);
            }
        }
    }
    fdput(f);
    return ret;
}
