// Anonymous-inode files: one hidden pseudo file system whose single inode
// backs every event file; each file gets its own dentry with the caller's
// name.
#include <ulvek/anon_inodes.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fdtable.h>
#include <ulvek/cred.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/mount.h>
#include <ulvek/string.h>

#include "internal.h"

namespace {

constexpr unsigned long ANON_INODE_FS_MAGIC = 0x09041934;

vfsmount* anon_inode_mnt;
inode* anon_inode_inode;

char* anon_inodefs_dname(dentry* d, char* buffer, int buflen) {
    return dynamic_dname(d, buffer, buflen, "anon_inode:%s", reinterpret_cast<const char*>(d->d_name.name));
}

const dentry_operations anon_inodefs_dentry_operations = {.d_dname = anon_inodefs_dname};
const super_operations anon_inodefs_ops = {.statfs = nullptr};

int anon_inodefs_fill(super_block* sb, void*, int) {
    return pseudo_fill_super(sb, ANON_INODE_FS_MAGIC, &anon_inodefs_ops, &anon_inodefs_dentry_operations,
                             "anon_inode:", 0600);
}

dentry* anon_inodefs_mount(fs_type* type, int flags, const char*, void* data) {
    return mount_nodev(type, flags | MS_NOUSER, data, anon_inodefs_fill);
}

fs_type anon_inode_fs_type = {
    .name = "anon_inodefs",
    .mount = anon_inodefs_mount,
    .kill_sb = kill_anon_super,
};

// The shared inode: neither readable nor writable through the file system,
// owned by the creating identity, never written back.
inode* alloc_anon_inode(super_block* sb) {
    inode* i = new_inode_pseudo(sb);
    if (!i) return static_cast<inode*>(ERR_PTR(-ENOMEM));
    i->i_ino = get_next_ino();
    i->i_state = I_DIRTY;
    i->i_mode = S_IRUSR | S_IWUSR;
    i->i_uid = current_fsuid();
    i->i_gid = current_fsgid();
    i->i_atime = i->i_mtime = i->i_ctime = current_fs_time(sb);
    return i;
}

int anon_inode_init() {
    if (int err = register_filesystem(&anon_inode_fs_type)) panic("anon_inode_init() kernel mount failed (%ld)\n", static_cast<long>(err));
    anon_inode_mnt = kern_mount(&anon_inode_fs_type);
    if (IS_ERR(anon_inode_mnt))
        panic("anon_inode_init() kernel mount failed (%ld)\n", PTR_ERR(anon_inode_mnt));
    anon_inode_inode = alloc_anon_inode(anon_inode_mnt->mnt_sb);
    if (IS_ERR(anon_inode_inode))
        panic("anon_inode_init() inode allocation failed (%ld)\n", PTR_ERR(anon_inode_inode));
    return 0;
}

}  // namespace

fs_initcall(anon_inode_init);

file* anon_inode_getfile(const char* name, const file_operations* fops, void* priv, int flags) {
    if (!anon_inode_inode) return static_cast<file*>(ERR_PTR(-ENODEV));
    qstr this_name = QSTR_INIT(name, static_cast<u32>(strlen(name)));
    path p;
    p.dentry = d_alloc_pseudo(anon_inode_mnt->mnt_sb, &this_name);
    if (!p.dentry) return static_cast<file*>(ERR_PTR(-ENOMEM));
    p.mnt = mntget(anon_inode_mnt);
    // One reference on the shared inode per file, dropped with the dentry.
    ihold(anon_inode_inode);
    d_instantiate(p.dentry, anon_inode_inode);
    u32 mode = 0;
    if ((flags & O_ACCMODE) == O_RDONLY || (flags & O_ACCMODE) == O_RDWR) mode |= FMODE_READ;
    if ((flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR) mode |= FMODE_WRITE;
    // A listener's own descriptor must not feed its queue.
    mode |= static_cast<u32>(flags) & FMODE_NONOTIFY;
    file* f = alloc_file(&p, mode, fops);
    if (IS_ERR(f)) {
        path_put(&p);
        return f;
    }
    f->f_mapping = anon_inode_inode->i_mapping;
    f->f_flags = flags & (O_ACCMODE | O_NONBLOCK);
    f->private_data = priv;
    return f;
}
EXPORT_SYMBOL(anon_inode_getfile);

int anon_inode_getfd(const char* name, const file_operations* fops, void* priv, int flags) {
    int fd = get_unused_fd_flags(flags);
    if (fd < 0) return fd;
    file* f = anon_inode_getfile(name, fops, priv, flags);
    if (IS_ERR(f)) {
        put_unused_fd(fd);
        return static_cast<int>(PTR_ERR(f));
    }
    fd_install(fd, f);
    return fd;
}
EXPORT_SYMBOL(anon_inode_getfd);
