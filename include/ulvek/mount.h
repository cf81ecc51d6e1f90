// Mounts as the rest of the kernel sees them.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/list.h>
#include <ulvek/types.h>
#include <uapi/ulvek/mount.h>

struct dentry;
struct super_block;
struct fs_type;
struct path;
struct mnt_ns;

// mnt_flags.
constexpr int MNT_NOSUID = 0x01;
constexpr int MNT_NODEV = 0x02;
constexpr int MNT_NOEXEC = 0x04;
constexpr int MNT_NOATIME = 0x08;
constexpr int MNT_NODIRATIME = 0x10;
constexpr int MNT_RELATIME = 0x20;
constexpr int MNT_READONLY = 0x40;
constexpr int MNT_SHRINKABLE = 0x100;
constexpr int MNT_WRITE_HOLD = 0x200;
constexpr int MNT_SHARED = 0x1000;
constexpr int MNT_UNBINDABLE = 0x2000;
constexpr int MNT_INTERNAL = 0x4000;
constexpr int MNT_LOCK_ATIME = 0x040000;
constexpr int MNT_LOCK_NOEXEC = 0x080000;
constexpr int MNT_LOCK_NOSUID = 0x100000;
constexpr int MNT_LOCK_NODEV = 0x200000;
constexpr int MNT_LOCK_READONLY = 0x400000;
constexpr int MNT_LOCKED = 0x800000;
constexpr int MNT_DOOMED = 0x1000000;
constexpr int MNT_SYNC_UMOUNT = 0x2000000;
constexpr int MNT_MARKED = 0x4000000;
constexpr int MNT_UMOUNT = 0x8000000;
constexpr int MNT_USER_SETTABLE_MASK = MNT_NOSUID | MNT_NODEV | MNT_NOEXEC | MNT_NOATIME | MNT_NODIRATIME |
                                       MNT_RELATIME | MNT_READONLY;
constexpr int MNT_ATIME_MASK = MNT_NOATIME | MNT_NODIRATIME | MNT_RELATIME;

struct vfsmount {
    dentry* mnt_root;
    super_block* mnt_sb;
    int mnt_flags;
};

extern "C" {
vfsmount* mntget(vfsmount* m);
void mntput(vfsmount* m);
// Drops a reference that was no use of the mount (an expiry mark stays).
void mntput_no_expire(vfsmount* m);
// Waits for the releases of mounts whose last reference kernel threads
// dropped (they run from the workqueue a tick later).
void flush_delayed_mntput();
// Automount expiry: m joins the list; each pass over the list unmounts what
// was not used since the previous pass.
void mnt_set_expiry(vfsmount* m, list_link* expiry_list);
void mark_mounts_for_expiry(list_link* mounts);
// Attaches an automount point's new mount at p: 0, EBUSY (another task
// mounted there first) or an error.
__must_check int finish_automount(vfsmount* m, path* p);
__must_check vfsmount* vfs_kern_mount(fs_type* type, int flags, const char* name, void* data);
__must_check vfsmount* kern_mount_data(fs_type* type, void* data);
void kern_unmount(vfsmount* m);
__must_check int mnt_want_write(vfsmount* m);
void mnt_drop_write(vfsmount* m);
// Write access without the freeze level: what an open file holds for its life.
__must_check int __mnt_want_write(vfsmount* m);
void __mnt_drop_write(vfsmount* m);
__must_check int mnt_want_write_file(struct file* f);
void mnt_drop_write_file(struct file* f);
// Write access for one more use by a holder that has it already.
__must_check int mnt_clone_write(vfsmount* m);
// Write access through a file without entering the freeze level.
__must_check int __mnt_want_write_file(struct file* f);
void __mnt_drop_write_file(struct file* f);
int __mnt_is_readonly(vfsmount* m);
vfsmount* lookup_mnt(const path* p);
int follow_up(path* p);
int follow_down_one(path* p);
bool path_is_under(const path* p1, const path* p2);
__must_check long do_mount(const char* dev_name, const char* dir_name, const char* type_page,
                           unsigned long flags, void* data_page);
__must_check int may_umount_tree(vfsmount* m);
__must_check int may_umount(vfsmount* m);
int mnt_get_count(vfsmount* m);
}

static inline vfsmount* kern_mount(fs_type* type) { return kern_mount_data(type, nullptr); }
