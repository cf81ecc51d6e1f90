// File handles from user space: name_to_handle_at and open_by_handle_at.
#include <asm/uaccess.h>
#include <ulvek/capability.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/exportfs.h>
#include <ulvek/file.h>
#include <ulvek/fs_struct.h>
#include <ulvek/fsnotify.h>
#include <ulvek/namei.h>
#include <ulvek/slab.h>

#include "internal.h"
#include "mount.h"

namespace {

constexpr unsigned MAX_HANDLE_SZ = 128;

// The user record: length and type, then the handle bytes.
struct file_handle {
    u32 handle_bytes;
    int handle_type;
    unsigned char f_handle[];
};
static_assert(sizeof(file_handle) == 8);

long do_sys_name_to_handle(const path* p, file_handle* ufh, int* mnt_id) {
    const export_operations* nop = p->dentry->d_sb->s_export_op;
    if (!nop || !nop->fh_to_dentry) return -EOPNOTSUPP;
    file_handle f;
    if (copy_from_user(&f, ufh, sizeof f)) return -EFAULT;
    if (f.handle_bytes > MAX_HANDLE_SZ) return -EINVAL;
    auto* handle = static_cast<file_handle*>(kmalloc(sizeof f + f.handle_bytes, GFP_KERNEL));
    if (!handle) return -ENOMEM;
    int words = static_cast<int>(f.handle_bytes >> 2);
    handle->handle_type = exportfs_encode_fh(p->dentry, reinterpret_cast<u32*>(handle->f_handle), &words, 0);
    handle->handle_bytes = static_cast<u32>(words) << 2;
    long retval = 0;
    size_t copy = sizeof f + handle->handle_bytes;
    if (handle->handle_bytes > f.handle_bytes || handle->handle_type == FILEID_INVALID ||
        handle->handle_type == -ENOSPC) {
        // Only the header: the room needed and the type.
        retval = -EOVERFLOW;
        copy = sizeof f;
    }
    if (copy_to_user(mnt_id, &real_mount(p->mnt)->mnt_id, sizeof *mnt_id) || copy_to_user(ufh, handle, copy))
        retval = -EFAULT;
    kfree(handle);
    return retval;
}

int vfs_dentry_acceptable(void*, dentry*) { return 1; }

// The mount named by a descriptor (the working directory's for AT_FDCWD), referenced.
vfsmount* get_vfsmount_from_fd(int fdn) {
    if (fdn == AT_FDCWD) {
        path pwd;
        get_fs_pwd(current->fs, &pwd);
        vfsmount* m = mntget(pwd.mnt);
        path_put(&pwd);
        return m;
    }
    fd f = fdget(fdn);
    if (!f.f) return static_cast<vfsmount*>(ERR_PTR(-EBADF));
    vfsmount* m = mntget(f.f->f_path.mnt);
    fdput(f);
    return m;
}

long handle_to_path(int mountdirfd, const file_handle* ufh, path* p) {
    if (!capable(CAP_DAC_READ_SEARCH)) return -EPERM;
    file_handle f;
    if (copy_from_user(&f, ufh, sizeof f)) return -EFAULT;
    if (f.handle_bytes == 0 || f.handle_bytes > MAX_HANDLE_SZ) return -EINVAL;
    auto* handle = static_cast<file_handle*>(kmalloc(sizeof f + f.handle_bytes, GFP_KERNEL));
    if (!handle) return -ENOMEM;
    // Read the whole record again, but keep the header checked above: a
    // length changed in user memory meanwhile is never used.
    if (copy_from_user(handle, ufh, sizeof f + f.handle_bytes)) {
        kfree(handle);
        return -EFAULT;
    }
    *handle = f;
    long retval = 0;
    p->mnt = get_vfsmount_from_fd(mountdirfd);
    if (IS_ERR(p->mnt)) {
        retval = PTR_ERR(p->mnt);
    } else {
        p->dentry = exportfs_decode_fh(p->mnt, reinterpret_cast<u32*>(handle->f_handle),
                                       static_cast<int>(f.handle_bytes >> 2), f.handle_type, vfs_dentry_acceptable,
                                       nullptr);
        if (IS_ERR(p->dentry)) {
            retval = PTR_ERR(p->dentry);
            mntput(p->mnt);
        }
    }
    kfree(handle);
    return retval;
}

}  // namespace

extern "C" long sys_name_to_handle_at(int dfd, const char* name, file_handle* handle, int* mnt_id, int flag) {
    if (flag & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) return -EINVAL;
    unsigned lookup_flags = (flag & AT_SYMLINK_FOLLOW) ? WALK_FOLLOW : 0;
    if (flag & AT_EMPTY_PATH) lookup_flags |= WALK_EMPTY;
    path p;
    long err = user_path_at(dfd, name, lookup_flags, &p);
    if (err) return err;
    err = do_sys_name_to_handle(&p, handle, mnt_id);
    path_put(&p);
    return err;
}

extern "C" long sys_open_by_handle_at(int mountdirfd, file_handle* handle, int flags) {
    path p;
    long retval = handle_to_path(mountdirfd, handle, &p);
    if (retval) return retval;
    int fdn = get_unused_fd_flags(flags);
    if (fdn < 0) {
        path_put(&p);
        return fdn;
    }
    // The handle names the file itself: nothing can be created.
    file* f = (flags & O_CREAT) ? static_cast<file*>(ERR_PTR(-EINVAL)) : file_open_root(p.dentry, p.mnt, "", flags, 0);
    if (IS_ERR(f)) {
        put_unused_fd(fdn);
        retval = PTR_ERR(f);
    } else {
        fsnotify_open(f);
        fd_install(fdn, f);
        retval = fdn;
    }
    path_put(&p);
    return retval;
}
