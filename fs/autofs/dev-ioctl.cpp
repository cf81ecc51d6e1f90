// The automounter's control device: the daemon reaches its mounts by
// descriptors the device opens, which works even where other mounts cover
// them (a daemon taking its mounts over after a restart).
#include <asm/uaccess.h>
#include <ulvek/capability.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fdtable.h>
#include <ulvek/file.h>
#include <ulvek/jiffies.h>
#include <ulvek/kdev_t.h>
#include <ulvek/miscdevice.h>
#include <ulvek/namei.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <uapi/ulvek/fcntl.h>

#include "autofs_i.h"

namespace autofs {

namespace {

constexpr u32 DEV_IOCTL_VERSION_MAJOR = 1;
constexpr u32 DEV_IOCTL_VERSION_MINOR = 0;
constexpr u32 MAX_RECORD = 4120;

struct dev_ioctl_param {
    u32 version_major;
    u32 version_minor;
    u32 total_size;
    s32 mount_fd;
    u32 arg1;
    u32 arg2;
    char path[];
};
static_assert(sizeof(dev_ioctl_param) == 24);

enum : unsigned {
    DEVCMD_VERSION = 0x71,
    DEVCMD_PROTOVER,
    DEVCMD_PROTOSUBVER,
    DEVCMD_OPENMOUNT,
    DEVCMD_CLOSEMOUNT,
    DEVCMD_READY,
    DEVCMD_FAIL,
    DEVCMD_SETPIPEFD,
    DEVCMD_CATATONIC,
    DEVCMD_TIMEOUT,
    DEVCMD_REQUESTER,
    DEVCMD_EXPIRE,
    DEVCMD_ASKUMOUNT,
    DEVCMD_ISMOUNTPOINT,
    DEVCMD_LAST = 0x85,
};

#define AUTOFS_DEV_WARN(fmt, ...) pr_warn("pid %d: %s: " fmt "\n", task_pid_vnr(current), __func__, ##__VA_ARGS__)

bool has_path(const dev_ioctl_param* p) { return p->total_size > sizeof(dev_ioctl_param); }

int check_dev_ioctl_version(unsigned cmd, const dev_ioctl_param* p) {
    if (p->version_major != DEV_IOCTL_VERSION_MAJOR || p->version_minor > DEV_IOCTL_VERSION_MINOR) {
        AUTOFS_DEV_WARN("ioctl control interface version mismatch: kernel(%u.%u), user(%u.%u), cmd(%d)",
                        DEV_IOCTL_VERSION_MAJOR, DEV_IOCTL_VERSION_MINOR, p->version_major, p->version_minor, cmd & 0xff);
        return -EINVAL;
    }
    return 0;
}

int validate_dev_ioctl(unsigned cmd, dev_ioctl_param* p) {
    if (check_dev_ioctl_version(cmd, p)) {
        AUTOFS_DEV_WARN("invalid device control module version supplied for cmd(0x%08x)", cmd);
        return -EINVAL;
    }
    if (has_path(p)) {
        size_t room = p->total_size - sizeof(dev_ioctl_param);
        if (!memchr(p->path, 0, room)) {
            AUTOFS_DEV_WARN("path string terminator missing for cmd(0x%08x)", cmd);
            return -EINVAL;
        }
        if (!strchr(p->path, '/')) {
            AUTOFS_DEV_WARN("invalid path supplied for cmd(0x%08x)", cmd);
            return -EINVAL;
        }
    }
    p->version_major = DEV_IOCTL_VERSION_MAJOR;
    p->version_minor = DEV_IOCTL_VERSION_MINOR;
    return 0;
}

using mount_test = bool (*)(const path*, u32);

bool test_by_dev(const path* p, u32 devid) { return new_encode_dev(p->dentry->d_sb->s_dev) == devid; }

bool test_by_type(const path* p, u32 type) {
    autofs_info* ino = autofs4_dentry_ino(p->dentry);
    return ino && ino->mount_record && (ino->mount_record->mount_type & type);
}

// The autofs mount at pathname (looking through what is mounted on it)
// that passes the test. The last component is looked up as a mount point:
// no automount and no wait for a mount or expire in flight, which a daemon
// taking over from a dead one could never see end.
int find_autofs_mount(const char* pathname, path* res, mount_test test, u32 data) {
    path p;
    int err = kern_path_mountpoint(AT_FDCWD, pathname, &p, 0);
    if (err) return err;
    err = -ENOENT;
    while (p.dentry == p.mnt->mnt_root) {
        if (p.dentry->d_sb->s_magic == AUTOFS_SUPER_MAGIC && test(&p, data)) {
            path_get(&p);
            *res = p;
            err = 0;
            break;
        }
        if (!follow_up(&p)) break;
    }
    path_put(&p);
    return err;
}

int autofs_dev_ioctl_protover(file*, autofs_sb_info* sbi, dev_ioctl_param* p) {
    p->arg1 = sbi->proto_version;
    return 0;
}

int autofs_dev_ioctl_protosubver(file*, autofs_sb_info* sbi, dev_ioctl_param* p) {
    p->arg1 = sbi->proto_subversion;
    return 0;
}

int autofs_dev_ioctl_openmount(file*, autofs_sb_info*, dev_ioctl_param* p) {
    if (!p->arg1 || !has_path(p)) return -EINVAL;
    p->mount_fd = -1;
    int fd = get_unused_fd_flags(O_CLOEXEC);
    if (fd < 0) return fd;
    path pth;
    int err = find_autofs_mount(p->path, &pth, test_by_dev, p->arg1);
    if (err) {
        put_unused_fd(fd);
        return err;
    }
    file* f = dentry_open(&pth, O_RDONLY);
    path_put(&pth);
    if (IS_ERR(f)) {
        put_unused_fd(fd);
        return PTR_ERR(f);
    }
    fd_install(fd, f);
    p->mount_fd = fd;
    return 0;
}

int autofs_dev_ioctl_closemount(file*, autofs_sb_info*, dev_ioctl_param* p) {
    int err = __close_fd(current->files, p->mount_fd);
    if (err == -ERESTARTSYS || err == -ERESTARTNOINTR || err == -ERESTARTNOHAND || err == -ERESTART_RESTARTBLOCK)
        err = -EINTR;
    return err;
}

int autofs_dev_ioctl_ready(file*, autofs_sb_info* sbi, dev_ioctl_param* p) { return autofs4_wait_release(sbi, p->arg1, 0); }

int autofs_dev_ioctl_fail(file*, autofs_sb_info* sbi, dev_ioctl_param* p) {
    int status = static_cast<s32>(p->arg2);
    return autofs4_wait_release(sbi, p->arg1, status ? status : -ENOENT);
}

pid_namespace* ns_of(const pid* p) { return p ? p->numbers[p->level].ns : nullptr; }

int autofs_dev_ioctl_setpipefd(file*, autofs_sb_info* sbi, dev_ioctl_param* p) {
    int pipefd = static_cast<s32>(p->arg1);
    if (pipefd == -1) return -EINVAL;
    mutex_lock(&sbi->wq_mutex);
    int err = 0;
    if (!sbi->catatonic) {
        err = -EBUSY;
    } else if (ns_of(task_pgrp(current)) != ns_of(sbi->daemon_pgrp)) {
        AUTOFS_DEV_WARN("Not allowed to change PID namespace");
        err = -EINVAL;
    } else {
        file* pipe = fget(pipefd);
        if (!pipe) {
            err = -EBADF;
        } else {
            char why = 0;
            if (!autofs4_setpipe(sbi, pipe, pipefd, &why)) {
                fput(pipe);
                err = -EPIPE;
            } else {
                put_pid(sbi->daemon_pgrp);
                sbi->daemon_pgrp = get_pid(task_pgrp(current));
            }
        }
    }
    mutex_unlock(&sbi->wq_mutex);
    return err;
}

int autofs_dev_ioctl_catatonic(file*, autofs_sb_info* sbi, dev_ioctl_param*) {
    autofs4_catatonic_mode(sbi);
    return 0;
}

int autofs_dev_ioctl_timeout(file*, autofs_sb_info* sbi, dev_ioctl_param* p) {
    u32 secs = p->arg1;  // the low half of the u64
    u64 old = sbi->timeout_jiffies / HZ;
    p->arg1 = static_cast<u32>(old);
    p->arg2 = static_cast<u32>(old >> 32);
    sbi->timeout_jiffies = static_cast<unsigned long>(secs) * HZ;  // wraps, unlike the root ioctl
    return 0;
}

int autofs_dev_ioctl_requester(file*, autofs_sb_info* sbi, dev_ioctl_param* p) {
    if (!has_path(p)) return -EINVAL;
    p->arg1 = p->arg2 = 0xFFFFFFFFu;
    path pth;
    int err = find_autofs_mount(p->path, &pth, test_by_dev, autofs4_dev(sbi));
    if (err) return err;
    if (autofs_info* ino = autofs4_dentry_ino(pth.dentry)) {
        ignore_result(autofs_expire_wait_for(pth.dentry, false));
        spin_lock(&sbi->info_lock);
        p->arg1 = ino->requester_uid;
        p->arg2 = ino->requester_gid;
        spin_unlock(&sbi->info_lock);
    }
    path_put(&pth);
    return 0;
}

int autofs_dev_ioctl_expire(file* f, autofs_sb_info* sbi, dev_ioctl_param* p) {
    return autofs4_do_expire_multi(sbi->super, f->f_path.mnt, sbi, static_cast<int>(p->arg1));
}

int autofs_dev_ioctl_askumount(file* f, autofs_sb_info*, dev_ioctl_param* p) {
    p->arg1 = may_umount(f->f_path.mnt) ? 1 : 0;
    return 0;
}

int autofs_dev_ioctl_ismountpoint(file* f, autofs_sb_info* sbi, dev_ioctl_param* p) {
    if (!has_path(p)) return -EINVAL;
    u32 type = p->arg1;
    p->arg1 = p->arg2 = 0;
    path pth;
    int err;
    if (!f) {
        err = type ? find_autofs_mount(p->path, &pth, test_by_type, type)
                   : kern_path_mountpoint(AT_FDCWD, p->path, &pth, WALK_FOLLOW);
        if (err) return err;
        p->arg1 = new_encode_dev(pth.dentry->d_sb->s_dev);
        err = 0;
        if (pth.mnt->mnt_root == pth.dentry) {
            err = 1;
            p->arg2 = pth.dentry->d_sb->s_magic;
        }
    } else {
        u32 devid = autofs4_dev(sbi);
        err = find_autofs_mount(p->path, &pth, test_by_dev, devid);
        if (err) return err;
        p->arg1 = devid;
        err = have_submounts(pth.dentry) ? 1 : 0;
        if (follow_down_one(&pth)) p->arg2 = pth.dentry->d_sb->s_magic;
    }
    path_put(&pth);
    return err;
}

using handler = int (*)(file*, autofs_sb_info*, dev_ioctl_param*);

constexpr handler handlers[] = {
    nullptr,
    autofs_dev_ioctl_protover,
    autofs_dev_ioctl_protosubver,
    autofs_dev_ioctl_openmount,
    autofs_dev_ioctl_closemount,
    autofs_dev_ioctl_ready,
    autofs_dev_ioctl_fail,
    autofs_dev_ioctl_setpipefd,
    autofs_dev_ioctl_catatonic,
    autofs_dev_ioctl_timeout,
    autofs_dev_ioctl_requester,
    autofs_dev_ioctl_expire,
    autofs_dev_ioctl_askumount,
    autofs_dev_ioctl_ismountpoint,
};

long _autofs_dev_ioctl(unsigned command, dev_ioctl_param* user) {
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    unsigned nr = command & 0xff;
    if (((command >> 8) & 0xff) != 0x93 || nr < DEVCMD_VERSION || nr > DEVCMD_LAST) return -ENOTTY;
    dev_ioctl_param head;
    if (copy_from_user(&head, user, sizeof(head))) return -EFAULT;
    if (head.total_size < sizeof(head)) return -EINVAL;
    if (head.total_size > MAX_RECORD) return -ENAMETOOLONG;
    u32 size = head.total_size;
    auto* p = static_cast<dev_ioctl_param*>(kmalloc(size, GFP_KERNEL));
    if (!p) return -ENOMEM;
    long err;
    file* f = nullptr;
    autofs_sb_info* sbi = nullptr;
    if (copy_from_user(p, user, size)) {
        err = -EFAULT;
        goto out;
    }
    p->total_size = size;  // as read first, whatever the second copy said
    err = validate_dev_ioctl(command, p);
    if (err) goto out;
    if (nr == DEVCMD_VERSION) goto done;
    if (nr - DEVCMD_VERSION >= sizeof(handlers) / sizeof(handlers[0])) {
        AUTOFS_DEV_WARN("unknown command 0x%08x", command);
        err = -ENOTTY;
        goto out;
    }
    if (nr != DEVCMD_OPENMOUNT && nr != DEVCMD_CLOSEMOUNT) {
        f = p->mount_fd >= 0 ? fget(p->mount_fd) : nullptr;
        if (!f && nr != DEVCMD_ISMOUNTPOINT) {
            err = -EBADF;
            goto out;
        }
        if (f) {
            super_block* sb = file_inode(f)->i_sb;
            sbi = sb->s_op == &autofs4_sops ? autofs4_sbi(sb) : nullptr;
            if (!sbi || sbi->sbi_magic != AUTOFS_SBI_MAGIC) {
                err = -EINVAL;
                goto out;
            }
            // Any administrator may detach a daemon; the rest is the daemon's.
            if (!autofs4_oz_mode(sbi) && nr != DEVCMD_CATATONIC) {
                err = -EACCES;
                goto out;
            }
        }
    }
    err = handlers[nr - DEVCMD_VERSION](f, sbi, p);
    if (err < 0) goto out;
done:
    if (copy_to_user(user, p, sizeof(dev_ioctl_param))) err = -EFAULT;
out:
    if (f) fput(f);
    kfree(p);
    return err;
}

long autofs_dev_ioctl(file*, unsigned command, unsigned long u) {
    return _autofs_dev_ioctl(command, reinterpret_cast<dev_ioctl_param*>(u));
}

loff_t autofs_dev_noop_llseek(file* f, loff_t, int) { return f->f_pos; }

const file_operations dev_ioctl_fops = {
    .llseek = autofs_dev_noop_llseek,
    .unlocked_ioctl = autofs_dev_ioctl,
};

miscdevice autofs_dev_ioctl_dev = {
    .minor = 235,
    .name = "autofs",
    .fops = &dev_ioctl_fops,
    .nodename = "autofs",
};

}  // namespace

int autofs_dev_ioctl_init() {
    int err = misc_register(&autofs_dev_ioctl_dev);
    if (err) pr_err("pid %d: %s: misc_register failed for control device\n", task_pid_vnr(current), __func__);
    return err;
}

void autofs_dev_ioctl_exit() { ignore_result(misc_deregister(&autofs_dev_ioctl_dev)); }

}  // namespace autofs
