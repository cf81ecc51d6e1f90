// devpts: one instance, made at start-up, holds the slave node of every
// pseudo-terminal pair; every mount shows it and re-applies its options.
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/dcache.h>
#include <ulvek/devpts_fs.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/fsnotify.h>
#include <ulvek/idr.h>
#include <ulvek/init.h>
#include <ulvek/kstrtox.h>
#include <ulvek/mount.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>

#include "../libfs.h"

constinit int pty_limit = 4096;
constinit int pty_reserve = 1024;
constinit int pty_count = 0;

namespace {

constexpr unsigned long DEVPTS_SUPER_MAGIC = 0x1cd1;
constexpr u16 DEVPTS_DEFAULT_MODE = 0600;
constexpr int NR_UNIX98_PTY_MAX = 1 << 20;
constexpr int PTMX_MAJOR = 5, PTMX_MINOR = 2;

struct pts_mount_opts {
    int setuid;
    int setgid;
    u32 uid;
    u32 gid;
    u16 mode;
    u16 ptmxmode;
    int newinstance;
    int max;
};

struct devpts_info {
    ida allocated_ptys;
    pts_mount_opts mount_opts;
};

constinit DEFINE_MUTEX(allocated_ptys_lock);  // guards: every allocated_ptys, pty_count
vfsmount* devpts_mnt;

devpts_info* DEVPTS_SB(super_block* sb) { return static_cast<devpts_info*>(sb->s_fs_info); }

void default_opts(pts_mount_opts* o) {
    *o = {};
    o->mode = DEVPTS_DEFAULT_MODE;
    o->max = NR_UNIX98_PTY_MAX;
}

// "uid=", "gid=", "mode=", and the instance's "ptmxmode=" and "max=";
// anything else is refused. Options before a bad one keep their effect.
int parse_mount_options(char* data, pts_mount_opts* opts) {
    default_opts(opts);
    while (char* p = strsep(&data, ",")) {
        if (!*p) continue;
        int n;
        unsigned u;
        if (!strncmp(p, "uid=", 4)) {
            if (kstrtoint(p + 4, 10, &n) || n == -1) return -EINVAL;
            opts->uid = static_cast<u32>(n);
            opts->setuid = 1;
        } else if (!strncmp(p, "gid=", 4)) {
            if (kstrtoint(p + 4, 10, &n) || n == -1) return -EINVAL;
            opts->gid = static_cast<u32>(n);
            opts->setgid = 1;
        } else if (!strncmp(p, "mode=", 5)) {
            if (kstrtouint(p + 5, 8, &u)) return -EINVAL;
            opts->mode = static_cast<u16>(u & S_IALLUGO);
        } else if (!strncmp(p, "ptmxmode=", 9)) {
            if (kstrtouint(p + 9, 8, &u)) return -EINVAL;
            opts->ptmxmode = static_cast<u16>(u & S_IALLUGO);
        } else if (!strncmp(p, "max=", 4)) {
            if (kstrtoint(p + 4, 10, &n) || n < 0) return -EINVAL;
            opts->max = min(n, NR_UNIX98_PTY_MAX);
        } else {
            printk(KERN_ERR "devpts: called with bogus options\n");
            return -EINVAL;
        }
    }
    return 0;
}

int devpts_remount(super_block* sb, int*, char* data) {
    return parse_mount_options(data, &DEVPTS_SB(sb)->mount_opts);
}

int devpts_show_options(seq_file* seq, dentry* root) {
    pts_mount_opts* opts = &DEVPTS_SB(root->d_sb)->mount_opts;
    if (opts->setuid) seq_printf(seq, ",uid=%u", opts->uid);
    if (opts->setgid) seq_printf(seq, ",gid=%u", opts->gid);
    seq_printf(seq, ",mode=%03o", opts->mode);
    if (opts->ptmxmode) seq_printf(seq, ",ptmxmode=%03o", opts->ptmxmode);
    if (opts->max < NR_UNIX98_PTY_MAX) seq_printf(seq, ",max=%d", opts->max);
    return 0;
}

const super_operations devpts_sops = {
    .statfs = simple_statfs,
    .remount_fs = devpts_remount,
    .show_options = devpts_show_options,
};

int devpts_fill_super(super_block* s, void*, int) {
    s->s_blocksize = 1024;
    s->s_blocksize_bits = 10;
    s->s_magic = DEVPTS_SUPER_MAGIC;
    s->s_op = &devpts_sops;
    s->s_time_gran = 1;
    auto* fsi = static_cast<devpts_info*>(kzalloc(sizeof(devpts_info), GFP_KERNEL));
    if (!fsi) return -ENOMEM;
    ida_init(&fsi->allocated_ptys);
    default_opts(&fsi->mount_opts);
    s->s_fs_info = fsi;
    inode* i = new_inode(s);
    if (!i) return -ENOMEM;
    i->i_ino = 1;
    i->i_mtime = i->i_atime = i->i_ctime = current_fs_time(s);
    i->i_mode = S_IFDIR | S_IRUGO | S_IXUGO | S_IWUSR;
    i->i_op = &simple_dir_inode_operations;
    i->i_fop = &simple_dir_operations;
    set_nlink(i, 2);
    s->s_root = d_make_root(i);
    if (!s->s_root) {
        printk(KERN_ERR "devpts: get root dentry failed\n");
        return -ENOMEM;
    }
    return 0;
}

dentry* devpts_mount(fs_type* type, int flags, const char*, void* data) {
    return mount_single(type, flags, data, devpts_fill_super);
}

void devpts_kill_sb(super_block* sb) {
    devpts_info* fsi = DEVPTS_SB(sb);
    if (fsi) ida_destroy(&fsi->allocated_ptys);
    kfree(fsi);
    kill_litter_super(sb);
}

fs_type devpts_fs_type = {
    .name = "devpts",
    .mount = devpts_mount,
    .kill_sb = devpts_kill_sb,
};

super_block* pts_sb() { return devpts_mnt->mnt_sb; }

int init_devpts_fs() {
    int err = register_filesystem(&devpts_fs_type);
    if (err) return err;
    devpts_mnt = kern_mount(&devpts_fs_type);
    if (IS_ERR(devpts_mnt)) {
        err = PTR_ERR(devpts_mnt);
        ignore_result(unregister_filesystem(&devpts_fs_type));
        devpts_mnt = nullptr;
    }
    return err;
}
device_initcall(init_devpts_fs);

}  // namespace

int devpts_new_index(inode*) {
    if (!devpts_mnt) return -ENODEV;
    devpts_info* fsi = DEVPTS_SB(pts_sb());
    for (;;) {
        if (!ida_pre_get(&fsi->allocated_ptys, GFP_KERNEL)) return -ENOMEM;
        mutex_guard guard(&allocated_ptys_lock);
        if (pty_count >= pty_limit) return -ENOSPC;
        int index;
        int ret = ida_get_new(&fsi->allocated_ptys, &index);
        if (ret == -EAGAIN) continue;
        if (ret < 0) return -EIO;
        if (index >= fsi->mount_opts.max) {
            ida_remove(&fsi->allocated_ptys, index);
            return -ENOSPC;
        }
        pty_count++;
        return index;
    }
}

void devpts_kill_index(inode*, int idx) {
    if (!devpts_mnt) return;
    mutex_guard guard(&allocated_ptys_lock);
    ida_remove(&DEVPTS_SB(pts_sb())->allocated_ptys, idx);
    pty_count--;
}

inode* devpts_pty_new(inode*, dev_t device, int index, void* priv) {
    super_block* sb = pts_sb();
    pts_mount_opts* opts = &DEVPTS_SB(sb)->mount_opts;
    inode* i = new_inode(sb);
    if (!i) return static_cast<inode*>(ERR_PTR(-ENOMEM));
    i->i_ino = static_cast<unsigned long>(index) + 3;
    i->i_uid = opts->setuid ? opts->uid : current_cred()->fsuid;
    i->i_gid = opts->setgid ? opts->gid : current_cred()->fsgid;
    i->i_mtime = i->i_atime = i->i_ctime = current_fs_time(sb);
    init_special_inode(i, S_IFCHR | opts->mode, device);
    i->i_private = priv;
    char s[12];
    snprintf(s, sizeof(s), "%d", index);
    dentry* root = sb->s_root;
    mutex_guard guard(&root->d_inode->i_mutex);
    dentry* d = d_alloc_name(root, s);
    if (!d) {
        iput(i);
        return static_cast<inode*>(ERR_PTR(-ENOMEM));
    }
    d_add(d, i);
    // Watchers of /dev/pts (terminal managers) learn of the new slave.
    fsnotify_create(root->d_inode, d);
    return i;
}

void* devpts_get_priv(inode* pts_inode) {
    BUG_ON(pts_inode->i_rdev == MKDEV(PTMX_MAJOR, PTMX_MINOR));
    dentry* d = d_find_alias(pts_inode);
    if (!d) return nullptr;
    void* priv = pts_inode->i_sb->s_magic == DEVPTS_SUPER_MAGIC ? pts_inode->i_private : nullptr;
    dput(d);
    return priv;
}

void devpts_pty_kill(inode* pts_inode) {
    BUG_ON(pts_inode->i_rdev == MKDEV(PTMX_MAJOR, PTMX_MINOR));
    dentry* root = pts_sb()->s_root;
    mutex_guard guard(&root->d_inode->i_mutex);
    dentry* d = d_find_alias(pts_inode);
    drop_nlink(pts_inode);
    if (d) {
        d_delete(d);
        dput(d);  // the lookup's reference
        dput(d);  // the creation's
    }
}
