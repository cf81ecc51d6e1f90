// The notification hooks the file layer calls; each turns one operation
// into the events watchers of the inode (and of its parent directory) see.
#pragma once

#include <ulvek/dcache.h>
#include <ulvek/fs.h>
#include <ulvek/fsnotify_backend.h>

extern "C" {
int fsnotify(inode* to_tell, u32 mask, void* data, int data_is, const unsigned char* name, u32 cookie);
int __fsnotify_parent(const path* p, dentry* d, u32 mask);
void __fsnotify_update_child_dentry_flags(inode* i);
void __fsnotify_inode_delete(inode* i);
u32 fsnotify_get_cookie();
void fsnotify_unmount_inodes(super_block* sb);
// Directory notification through fcntl, and its end at a descriptor's close.
int fcntl_dirnotify(int fd, file* filp, unsigned long arg);
void dnotify_flush(file* filp, void* owner);
}

static inline int fsnotify_parent(const path* p, dentry* d, u32 mask) {
    if (!d) d = p->dentry;
    return __fsnotify_parent(p, d, mask);
}

static inline u32 fsnotify_isdir(const inode* i) { return S_ISDIR(i->i_mode) ? FS_ISDIR : 0; }

// A data event on an open file: the parent first, then the file itself.
static inline void fsnotify_file_event(file* f, u32 mask) {
    if (f->f_mode & FMODE_NONOTIFY) return;
    inode* i = file_inode(f);
    mask |= fsnotify_isdir(i);
    ignore_result(fsnotify_parent(&f->f_path, nullptr, mask));
    ignore_result(fsnotify(i, mask, &f->f_path, FSNOTIFY_EVENT_PATH, nullptr, 0));
}

static inline void fsnotify_access(file* f) { fsnotify_file_event(f, FS_ACCESS); }
static inline void fsnotify_modify(file* f) { fsnotify_file_event(f, FS_MODIFY); }
static inline void fsnotify_open(file* f) { fsnotify_file_event(f, FS_OPEN); }
static inline void fsnotify_close(file* f) {
    fsnotify_file_event(f, (f->f_mode & FMODE_WRITE) ? FS_CLOSE_WRITE : FS_CLOSE_NOWRITE);
}

// A new entry in dir.
static inline void fsnotify_create(inode* dir, dentry* d) {
    ignore_result(fsnotify(dir, FS_CREATE, d->d_inode, FSNOTIFY_EVENT_INODE, d->d_name.name, 0));
}
static inline void fsnotify_mkdir(inode* dir, dentry* d) {
    ignore_result(fsnotify(dir, FS_CREATE | FS_ISDIR, d->d_inode, FSNOTIFY_EVENT_INODE, d->d_name.name, 0));
}
static inline void fsnotify_link_count(inode* i) {
    ignore_result(fsnotify(i, FS_ATTRIB, i, FSNOTIFY_EVENT_INODE, nullptr, 0));
}
static inline void fsnotify_link(inode* dir, inode* i, dentry* new_dentry) {
    fsnotify_link_count(i);
    ignore_result(fsnotify(dir, FS_CREATE, i, FSNOTIFY_EVENT_INODE, new_dentry->d_name.name, 0));
}

// The name went from its directory; the object itself goes when its last
// name went.
static inline void fsnotify_nameremove(dentry* d, bool isdir) {
    ignore_result(fsnotify_parent(nullptr, d, FS_DELETE | (isdir ? FS_ISDIR : 0)));
}
static inline void fsnotify_inoderemove(inode* i) {
    ignore_result(fsnotify(i, FS_DELETE_SELF, i, FSNOTIFY_EVENT_INODE, nullptr, 0));
    __fsnotify_inode_delete(i);
}

static inline void fsnotify_move(inode* old_dir, inode* new_dir, const unsigned char* old_name, bool isdir,
                                 inode* target, dentry* moved) {
    inode* source = moved->d_inode;
    u32 fs_cookie = fsnotify_get_cookie();
    u32 old_dir_mask = FS_EVENT_ON_CHILD | FS_MOVED_FROM;
    u32 new_dir_mask = FS_EVENT_ON_CHILD | FS_MOVED_TO;
    if (old_dir == new_dir) old_dir_mask |= FS_DN_RENAME;
    if (isdir) {
        old_dir_mask |= FS_ISDIR;
        new_dir_mask |= FS_ISDIR;
    }
    ignore_result(fsnotify(old_dir, old_dir_mask, source, FSNOTIFY_EVENT_INODE, old_name, fs_cookie));
    ignore_result(fsnotify(new_dir, new_dir_mask, source, FSNOTIFY_EVENT_INODE, moved->d_name.name, fs_cookie));
    if (target) fsnotify_link_count(target);
    if (source) ignore_result(fsnotify(source, FS_MOVE_SELF, source, FSNOTIFY_EVENT_INODE, nullptr, 0));
}

// Attribute changes: size and times as modify and access, the rest as attrib.
static inline void fsnotify_change(dentry* d, u32 ia_valid) {
    inode* i = d->d_inode;
    u32 mask = 0;
    if (ia_valid & ATTR_UID) mask |= FS_ATTRIB;
    if (ia_valid & ATTR_GID) mask |= FS_ATTRIB;
    if (ia_valid & ATTR_SIZE) mask |= FS_MODIFY;
    if ((ia_valid & (ATTR_ATIME | ATTR_MTIME)) == (ATTR_ATIME | ATTR_MTIME))
        mask |= FS_ATTRIB;
    else if (ia_valid & ATTR_ATIME)
        mask |= FS_ACCESS;
    else if (ia_valid & ATTR_MTIME)
        mask |= FS_MODIFY;
    if (ia_valid & ATTR_MODE) mask |= FS_ATTRIB;
    if (!mask) return;
    mask |= fsnotify_isdir(i);
    ignore_result(fsnotify_parent(nullptr, d, mask));
    ignore_result(fsnotify(i, mask, i, FSNOTIFY_EVENT_INODE, nullptr, 0));
}

// Limits and switches tunable under /proc/sys/fs.
extern int dir_notify_enable;
extern int inotify_max_user_instances;
extern int inotify_max_user_watches;
extern int inotify_max_queued_events;
