// devtmpfs: /dev nodes made by the kernel as devices with a number come and go.
//
// One thread, "kdevtmpfs", owns a private mount of a single file-system
// instance and serves create and delete requests queued by the device core;
// the same instance is mounted on /dev once the root is up. Every inode the
// thread makes carries its mark, so it never removes what user space made.
#include <ulvek/completion.h>
#include <ulvek/dcache.h>
#include <ulvek/device.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/fs_struct.h>
#include <ulvek/init.h>
#include <ulvek/kstrtox.h>
#include <ulvek/kthread.h>
#include <ulvek/mount.h>
#include <ulvek/namei.h>
#include <ulvek/sched.h>
#include <ulvek/shmem_fs.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <uapi/ulvek/fcntl.h>

#include "base.h"

// The block layer's class; absent until that layer is built in.
[[gnu::weak]] extern class_ block_class;

namespace {

struct devtmpfs_req {
    devtmpfs_req* next;
    completion done;
    int err;
    const char* name;
    u16 mode;  // 0: delete
    u32 uid, gid;
    device* dev;
};

constinit task_struct* thread;  // also the mark of the thread's own inodes
constinit devtmpfs_req* requests;
constinit DEFINE_SPINLOCK(req_lock);  // guards: requests
constinit completion setup_done = COMPLETION_INITIALIZER(setup_done);
constinit int mount_dev = 1;
constinit vfsmount* dev_mnt;  // the thread's private mount of the instance

constexpr u16 DEFAULT_NODE_MODE = 0600;
constexpr u16 DIR_MODE = 0755;

int mount_param(char* str) {
    unsigned long v;
    if (!kstrtoul(str, 0, &v)) mount_dev = v != 0;
    return 1;
}
__setup("devtmpfs.mount=", mount_param);

dentry* dev_mount(fs_type* type, int flags, const char*, void* data) {
    return mount_single(type, flags, data, shmem_fill_super);
}

fs_type dev_fs_type = {
    .name = "devtmpfs",
    .mount = dev_mount,
    .kill_sb = kill_litter_super,
};

bool is_block(device* dev) { return &block_class && dev->class_ == &block_class; }

void* thread_mark() { return &thread; }

int dev_mkdir(const char* name, u16 mode) {
    path p;
    dentry* d = kern_path_create(AT_FDCWD, name, &p, WALK_DIRECTORY);
    if (IS_ERR(d)) return PTR_ERR(d);
    int err = vfs_mkdir(p.dentry->d_inode, d, mode);
    if (!err) d->d_inode->i_private = thread_mark();
    done_path_create(&p, d);
    return err;
}

int create_path(const char* nodepath) {
    char* path = kstrdup(nodepath, GFP_KERNEL);
    if (!path) return -ENOMEM;
    int err = 0;
    for (char* s = path; (s = strchr(s, '/')); ++s) {
        *s = '\0';
        err = dev_mkdir(path, DIR_MODE);
        if (err && err != -EEXIST) break;
        err = 0;
        *s = '/';
    }
    kfree(path);
    return err;
}

int handle_create(const char* nodename, u16 mode, u32 uid, u32 gid, device* dev) {
    path p;
    dentry* d = kern_path_create(AT_FDCWD, nodename, &p, 0);
    if (d == ERR_PTR(-ENOENT)) {
        int err = create_path(nodename);
        if (err) return err;
        d = kern_path_create(AT_FDCWD, nodename, &p, 0);
    }
    if (IS_ERR(d)) return PTR_ERR(d);
    int err = vfs_mknod(p.dentry->d_inode, d, mode, dev->devt);
    if (!err) {
        // Exactly the requested mode and owner: the umask must not apply.
        iattr attrs = {};
        attrs.ia_mode = mode;
        attrs.ia_uid = uid;
        attrs.ia_gid = gid;
        attrs.ia_valid = ATTR_MODE | ATTR_UID | ATTR_GID;
        mutex_lock(&d->d_inode->i_mutex);
        ignore_result(notify_change(d, &attrs, nullptr));
        mutex_unlock(&d->d_inode->i_mutex);
        d->d_inode->i_private = thread_mark();
    }
    done_path_create(&p, d);
    return err;
}

int dev_rmdir(const char* name) {
    path parent;
    dentry* d = kern_path_locked(name, &parent);
    if (IS_ERR(d)) return PTR_ERR(d);
    int err;
    if (!d->d_inode)
        err = -ENOENT;
    else if (d->d_inode->i_private == thread_mark())
        err = vfs_rmdir(parent.dentry->d_inode, d);
    else
        err = -EPERM;
    dput(d);
    mutex_unlock(&parent.dentry->d_inode->i_mutex);
    path_put(&parent);
    return err;
}

// Removes the emptied parents of a deleted node, deepest first.
void delete_path(const char* nodepath) {
    char* path = kstrdup(nodepath, GFP_KERNEL);
    if (!path) return;
    for (;;) {
        char* base = strrchr(path, '/');
        if (!base) break;
        *base = '\0';
        if (dev_rmdir(path)) break;
    }
    kfree(path);
}

bool dev_mynode(device* dev, inode* i, const stat_info* stat) {
    if (i->i_private != thread_mark()) return false;
    if (is_block(dev)) {
        if (!S_ISBLK(stat->mode)) return false;
    } else if (!S_ISCHR(stat->mode)) {
        return false;
    }
    return stat->rdev == dev->devt;
}

int handle_remove(const char* nodename, device* dev) {
    path parent;
    dentry* d = kern_path_locked(nodename, &parent);
    if (IS_ERR(d)) return PTR_ERR(d);
    bool deleted = false;
    int err = 0;
    if (d->d_inode) {
        stat_info stat;
        path p = {parent.mnt, d};
        err = vfs_getattr(&p, &stat);
        if (!err && dev_mynode(dev, d->d_inode, &stat)) {
            // Hard links left behind lose every permission.
            iattr attrs = {};
            attrs.ia_uid = 0;
            attrs.ia_gid = 0;
            attrs.ia_mode = stat.mode & ~0777;
            attrs.ia_valid = ATTR_UID | ATTR_GID | ATTR_MODE;
            mutex_lock(&d->d_inode->i_mutex);
            ignore_result(notify_change(d, &attrs, nullptr));
            mutex_unlock(&d->d_inode->i_mutex);
            err = vfs_unlink(parent.dentry->d_inode, d, nullptr);
            if (!err || err == -ENOENT) deleted = true;
        }
    } else {
        err = -ENOENT;
    }
    dput(d);
    mutex_unlock(&parent.dentry->d_inode->i_mutex);
    path_put(&parent);
    if (deleted && strchr(nodename, '/')) delete_path(nodename);
    return err;
}

int handle(const devtmpfs_req* req) {
    if (req->mode) return handle_create(req->name, req->mode, req->uid, req->gid, req->dev);
    return handle_remove(req->name, req->dev);
}

int devtmpfsd(void* p) {
    int* err = static_cast<int*>(p);
    *err = unshare_fs_struct();
    if (*err) goto out;
    {
        char options[] = "mode=0755";
        vfsmount* mnt = vfs_kern_mount(&dev_fs_type, MS_SILENT, "devtmpfs", options);
        if (IS_ERR(mnt)) {
            *err = PTR_ERR(mnt);
            goto out;
        }
        // The private instance becomes this thread's root and working directory.
        dev_mnt = mnt;
        path root = {mnt, mnt->mnt_root};
        set_fs_root(current->fs, &root);
        set_fs_pwd(current->fs, &root);
    }
    complete(&setup_done);
    for (;;) {
        spin_lock(&req_lock);
        while (requests) {
            devtmpfs_req* req = requests;
            requests = nullptr;
            spin_unlock(&req_lock);
            while (req) {
                devtmpfs_req* next = req->next;
                req->err = handle(req);
                complete(&req->done);
                req = next;
            }
            spin_lock(&req_lock);
        }
        // Sleeping is announced under the lock so a wake-up in between is kept.
        set_current_state(TASK_INTERRUPTIBLE);
        spin_unlock(&req_lock);
        schedule();
    }
out:
    complete(&setup_done);
    return *err;
}

int submit(devtmpfs_req* req, const char* tmp) {
    init_completion(&req->done);
    spin_lock(&req_lock);
    req->next = requests;
    requests = req;
    spin_unlock(&req_lock);
    wake_up_process(thread);
    wait_for_completion(&req->done);
    kfree(tmp);
    return req->err;
}

}  // namespace

int devtmpfs_create_node(device* dev) {
    if (!thread) return 0;
    devtmpfs_req req = {};
    const char* tmp = nullptr;
    req.name = device_get_devnode(dev, &req.mode, &req.uid, &req.gid, &tmp);
    if (!req.name) return -ENOMEM;
    if (req.mode == 0) req.mode = DEFAULT_NODE_MODE;
    req.mode |= is_block(dev) ? S_IFBLK : S_IFCHR;
    req.dev = dev;
    return submit(&req, tmp);
}

int devtmpfs_delete_node(device* dev) {
    if (!thread) return 0;
    devtmpfs_req req = {};
    const char* tmp = nullptr;
    req.name = device_get_devnode(dev, nullptr, nullptr, nullptr, &tmp);
    if (!req.name) return -ENOMEM;
    req.mode = 0;
    req.dev = dev;
    return submit(&req, tmp);
}

int devtmpfs_mount(const char* mntdir) {
    if (!mount_dev || !thread) return 0;
    long err = do_mount("devtmpfs", mntdir, "devtmpfs", MS_SILENT, nullptr);
    if (err)
        printk(KERN_INFO "devtmpfs: error mounting %li\n", err);
    else
        printk(KERN_INFO "devtmpfs: mounted\n");
    return static_cast<int>(err);
}

vfsmount* devtmpfs_private_mount() { return dev_mnt; }

int devtmpfs_init() {
    int err = register_filesystem(&dev_fs_type);
    if (err) {
        printk(KERN_ERR "devtmpfs: unable to register devtmpfs type %i\n", err);
        return err;
    }
    task_struct* t = kthread_run(devtmpfsd, &err, "kdevtmpfs");
    if (IS_ERR(t)) {
        err = PTR_ERR(t);
    } else {
        thread = t;
        wait_for_completion(&setup_done);
    }
    if (err) {
        printk(KERN_ERR "devtmpfs: unable to create devtmpfs %i\n", err);
        thread = nullptr;
        ignore_result(unregister_filesystem(&dev_fs_type));
        return err;
    }
    printk(KERN_INFO "devtmpfs: initialized\n");
    return 0;
}
