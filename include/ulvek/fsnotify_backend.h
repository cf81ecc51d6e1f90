// The notification core: groups of listeners, the marks they attach to
// inodes, and the queued events they read.
#pragma once

#include <asm/atomic.h>
#include <ulvek/idr.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>
#include <ulvek/wait.h>

struct inode;
struct file;
struct user_struct;
struct vfsmount;
struct srcu_struct;

// Event bits (the same values inside the kernel and in user records).
constexpr u32 FS_ACCESS = 0x00000001;
constexpr u32 FS_MODIFY = 0x00000002;
constexpr u32 FS_ATTRIB = 0x00000004;
constexpr u32 FS_CLOSE_WRITE = 0x00000008;
constexpr u32 FS_CLOSE_NOWRITE = 0x00000010;
constexpr u32 FS_OPEN = 0x00000020;
constexpr u32 FS_MOVED_FROM = 0x00000040;
constexpr u32 FS_MOVED_TO = 0x00000080;
constexpr u32 FS_CREATE = 0x00000100;
constexpr u32 FS_DELETE = 0x00000200;
constexpr u32 FS_DELETE_SELF = 0x00000400;
constexpr u32 FS_MOVE_SELF = 0x00000800;
constexpr u32 FS_UNMOUNT = 0x00002000;
constexpr u32 FS_Q_OVERFLOW = 0x00004000;
constexpr u32 FS_IN_IGNORED = 0x00008000;
constexpr u32 FS_OPEN_PERM = 0x00010000;
constexpr u32 FS_ACCESS_PERM = 0x00020000;
constexpr u32 FS_EXCL_UNLINK = 0x04000000;
constexpr u32 FS_EVENT_ON_CHILD = 0x08000000;
constexpr u32 FS_DN_RENAME = 0x10000000;
constexpr u32 FS_DN_MULTISHOT = 0x20000000;
constexpr u32 FS_ISDIR = 0x40000000;
constexpr u32 FS_IN_ONESHOT = 0x80000000;
constexpr u32 FS_EVENTS_POSS_ON_CHILD = 0x000303FF;
constexpr u32 ALL_FSNOTIFY_PERM_EVENTS = FS_OPEN_PERM | FS_ACCESS_PERM;

constexpr int FSNOTIFY_EVENT_NONE = 0;
constexpr int FSNOTIFY_EVENT_PATH = 1;
constexpr int FSNOTIFY_EVENT_INODE = 2;

struct notify_group;
struct fsnotify_mark;

struct notify_event {
    list_link list;
    ::inode* inode;  // valid only while handle_event runs
    u32 mask;
};

struct fsnotify_ops {
    int (*handle_event)(notify_group* group, inode* i, fsnotify_mark* inode_mark, fsnotify_mark* vfsmount_mark,
                        u32 mask, void* data, int data_type, const unsigned char* name, u32 cookie);
    void (*free_group_priv)(notify_group* group);
    void (*freeing_mark)(fsnotify_mark* mark, notify_group* group);
    void (*free_event)(notify_event* event);
};

struct notify_group {
    atomic_t refcnt;
    const fsnotify_ops* ops;
    mutex notification_mutex;  // guards: notification_list, q_len, the overflow record's queueing
    list_link notification_list;
    waitqueue_head notification_waitq;
    unsigned q_len;
    unsigned max_events;
    unsigned priority;
    mutex mark_mutex;  // guards: marks_list
    atomic_t num_marks;
    list_link marks_list;
    notify_event* overflow_event;
    struct fasync_struct* fsn_fa;  // owners told of each queued event by SIGIO
    struct {
        spinlock idr_lock;  // guards: idr
        ::idr idr;
        user_struct* user;
    } inotify_data;
    struct {
        u32 f_flags;  // flags of the files handed to readers
        unsigned max_marks;
        user_struct* user;
    } fanotify_data;
};

// Mark flags.
constexpr unsigned FSNOTIFY_MARK_FLAG_INODE = 0x01;
constexpr unsigned FSNOTIFY_MARK_FLAG_VFSMOUNT = 0x02;
// The mark holds a reference on its inode (only once its mask is not empty).
constexpr unsigned FSNOTIFY_MARK_FLAG_OBJECT_PINNED = 0x04;
constexpr unsigned FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY = 0x08;
constexpr unsigned FSNOTIFY_MARK_FLAG_ALIVE = 0x10;
// On its object's list (inode or mnt set).
constexpr unsigned FSNOTIFY_MARK_FLAG_ATTACHED = 0x20;

struct fsnotify_mark {
    u32 mask;
    atomic_t refcnt;
    notify_group* group;
    list_link g_list;  // in the group's marks_list; guards: group->mark_mutex
    spinlock lock;     // guards: mask, ignored_mask, flags, inode, mnt
    // In the object's mark list, in group order (fsnotify_compare_groups);
    // guards: the inode's i_lock, or the mount's mnt_fsnotify_lock.
    list_link i_list;
    ::inode* inode;  // the object: an inode or a mount, never both
    vfsmount* mnt;
    u32 ignored_mask;
    unsigned flags;
    void (*free_mark)(fsnotify_mark* mark);
};

// Routing calls are its readers: a group's destruction waits them out.
extern srcu_struct fsnotify_mark_srcu;

extern "C" {
// Groups and queues.
notify_group* fsnotify_alloc_group(const fsnotify_ops* ops);
void fsnotify_get_group(notify_group* group);
void fsnotify_put_group(notify_group* group);
void fsnotify_destroy_group(notify_group* group);
// The fasync operation of a group's file.
int fsnotify_fasync(int fd, file* f, int on);
void fsnotify_init_event(notify_event* event, inode* i, u32 mask);
int fsnotify_add_event(notify_group* group, notify_event* event,
                       int (*merge)(list_link* list, notify_event* event));
notify_event* fsnotify_remove_first_event(notify_group* group);
notify_event* fsnotify_peek_first_event(notify_group* group);
bool fsnotify_notify_queue_is_empty(notify_group* group);
void fsnotify_flush_notify(notify_group* group);
void fsnotify_destroy_event(notify_group* group, notify_event* event);

// Marks.
void fsnotify_init_mark(fsnotify_mark* mark, void (*free_mark)(fsnotify_mark* mark));
void fsnotify_get_mark(fsnotify_mark* mark);
void fsnotify_put_mark(fsnotify_mark* mark);
// Exactly one of the inode and the mount is given.
__attribute__((warn_unused_result)) int fsnotify_add_mark_locked(fsnotify_mark* mark, notify_group* group, inode* i,
                                                                 vfsmount* mnt, int allow_dups);
void fsnotify_destroy_mark(fsnotify_mark* mark, notify_group* group);
void fsnotify_destroy_mark_locked(fsnotify_mark* mark, notify_group* group);
void fsnotify_set_mark_mask_locked(fsnotify_mark* mark, u32 mask);
// The inode side of setting a mask: the first non-empty one pins the inode.
void fsnotify_set_inode_mark_mask_locked(fsnotify_mark* mark, u32 mask);
void fsnotify_set_mark_ignored_mask_locked(fsnotify_mark* mark, u32 mask);
fsnotify_mark* fsnotify_find_inode_mark(notify_group* group, inode* i);
fsnotify_mark* fsnotify_find_vfsmount_mark(notify_group* group, vfsmount* mnt);
void fsnotify_recalc_inode_mask(inode* i);
void fsnotify_recalc_vfsmount_mask(vfsmount* mnt);
u32 fsnotify_vfsmount_mask(vfsmount* mnt);
int fsnotify_compare_groups(notify_group* a, notify_group* b);
void fsnotify_clear_marks_by_group(notify_group* group);
void fsnotify_clear_marks_by_group_flags(notify_group* group, unsigned flags);
void fsnotify_clear_inode_marks_by_group(notify_group* group);
void fsnotify_clear_vfsmount_marks_by_group(notify_group* group);
// Every mark on the object.
void fsnotify_clear_marks_by_inode(inode* i);
void fsnotify_clear_marks_by_mount(vfsmount* mnt);
void __fsnotify_vfsmount_delete(vfsmount* mnt);
}
