// The automounter file system: mount options, the super block, inodes and
// the per-entry records.
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/file.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kstrtox.h>
#include <ulvek/printk.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <uapi/ulvek/fcntl.h>

#include "../libfs.h"
#include "autofs_i.h"

namespace autofs {

// Sets up a mount of the automounter and the objects it hands out. autofs4_fill_super allocates
// the mount record, builds the root inode and dentry, parses the option string over the defaults,
// checks the protocol range, and takes the daemon's pipe last; a failure on the way unwinds to one
// label. The mount starts catatonic and leaves that state when autofs4_setpipe accepts the pipe.
// Inodes and entry records made here are also used for the daemon's directories and symlinks. On
// teardown autofs4_kill_sb goes catatonic first, then drops the dentries, and frees the mount
// record after an RCU grace period, because dentry release still takes its list_lock.
autofs_info* autofs4_new_ino(autofs_sb_info* sbi) {
    auto* ino = static_cast<autofs_info*>(kzalloc(sizeof(autofs_info), GFP_KERNEL));
    if (!ino) return nullptr;
    INIT_LIST_HEAD(&ino->active_link);
    INIT_LIST_HEAD(&ino->expiring_link);
    init_completion(&ino->expire_done);
    ino->last_use = jiffies;
    ino->mount_record = sbi;
    return ino;
}

// Resets a record that a lookup attached earlier, just before mkdir or symlink gives its dentry an
// inode. The list links, hold_count and state_flags are left alone, since walkers may be using
// them.
void autofs4_clean_ino(autofs_info* ino) {
    ino->requester_uid = 0;
    ino->requester_gid = 0;
    ino->last_use = jiffies;
}

void autofs4_free_ino(autofs_info* ino) { kfree(ino); }

inode* autofs4_get_inode(super_block* sb, u16 mode) {
    inode* i = new_inode(sb);
    if (!i) return nullptr;
    i->i_mode = mode;
    // The root inode is made before s_root exists, so this copy is skipped for it and
    // autofs4_fill_super sets its owner from the options. Later inodes inherit that owner.
    if (sb->s_root && sb->s_root->d_inode) {
        i->i_uid = sb->s_root->d_inode->i_uid;
        i->i_gid = sb->s_root->d_inode->i_gid;
    }
    i->i_atime = i->i_mtime = i->i_ctime = current_fs_time(sb);
    i->i_ino = get_next_ino();
    if (S_ISDIR(mode)) {
        // A directory starts with two links, its name in the parent and its own ".";
        // autofs4_dir_mkdir adds the parent's link for "..".
        set_nlink(i, 2);
        i->i_op = &autofs4_dir_inode_operations;
        i->i_fop = &autofs4_dir_operations;
    } else if (S_ISLNK(mode)) {
        i->i_op = &autofs4_symlink_inode_operations;
    }
    return i;
}

namespace {

void autofs4_evict_inode(inode* i) {
    clear_inode(i);
    // For symlinks i_private is the kmalloc'ed target string from autofs4_dir_symlink, owned by
    // the inode.
    if (S_ISLNK(i->i_mode)) kfree(i->i_private);
}

int autofs4_show_options(seq_file* m, dentry* root) {
    autofs_sb_info* sbi = autofs4_sbi(root->d_sb);
    inode* ri = root->d_sb->s_root->d_inode;
    if (!sbi) return 0;
    seq_printf(m, ",fd=%d", sbi->pipe_fd);
    // Owner 0 is left out, so a missing uid or gid in the output means root.
    if (ri->i_uid) seq_printf(m, ",uid=%u", ri->i_uid);
    if (ri->i_gid) seq_printf(m, ",gid=%u", ri->i_gid);
    seq_printf(m, ",pgrp=%d", pid_vnr(sbi->daemon_pgrp));
    // The timeout is kept in jiffies and shown in whole seconds; 0 means entries do not expire by
    // age.
    seq_printf(m, ",timeout=%lu", sbi->timeout_jiffies / HZ);
    seq_printf(m, ",minproto=%d", sbi->minproto);
    seq_printf(m, ",maxproto=%d", sbi->maxproto);
    if (sbi->mount_type & AUTOFS_TYPE_OFFSET) seq_printf(m, ",offset");
    else if (sbi->mount_type & AUTOFS_TYPE_DIRECT) seq_printf(m, ",direct");
    else seq_printf(m, ",indirect");
    return 0;
}

struct mount_options {
    int pipefd = -1;
    u32 uid, gid;
    int pgrp = 0;
    bool pgrp_set = false;
    u32 type = AUTOFS_TYPE_INDIRECT;
    int minproto = AUTOFS_MIN_PROTO_VERSION;
    int maxproto = AUTOFS_MAX_PROTO_VERSION;
};

// A "name=number" item; false when the number does not parse.
bool option_number(const char* item, const char* name, unsigned* out, bool* matched) {
    // With item "fd=7" and name "fd", n is 2, item[2] is '=' and the number is read from item + 3.
    // An item of another name returns true with matched unset, so the caller goes on to try the
    // next name; "fdx=7" does not match because item[2] is 'x'.
    size_t n = strlen(name);
    if (strncmp(item, name, n) != 0 || item[n] != '=') return true;
    *matched = true;
    return kstrtouint(item + n + 1, 10, out) == 0;
}

// Cuts the string at its commas in place, so data must be writable and is changed afterwards.
// Where an option is repeated the later one wins. Fails on an unknown item, a bad number, or when
// no fd was given; a null string fails for that last reason too.
int parse_options(char* data, mount_options* o) {
    // The mounting task's ids stand in for a missing uid or gid, which is why these two fields
    // have no initializer in the struct.
    o->uid = current_uid();
    o->gid = current_cred()->gid;
    bool have_fd = false;
    while (data && *data) {
        char* item = data;
        char* comma = strchr(data, ',');
        if (comma) {
            *comma = 0;
            data = comma + 1;
        } else {
            data = nullptr;
        }
        // Empty items are skipped: "fd=5,,direct" gives "fd=5", nothing, then "direct".
        if (!*item) continue;
        unsigned v = 0;
        bool matched = false;
        if (!strcmp(item, "indirect")) o->type = AUTOFS_TYPE_INDIRECT;
        else if (!strcmp(item, "direct")) o->type = AUTOFS_TYPE_DIRECT;
        else if (!strcmp(item, "offset")) o->type = AUTOFS_TYPE_OFFSET;
        else if (!option_number(item, "fd", &v, &matched) || (matched && static_cast<int>(v) < 0)) return -EINVAL;
        else if (matched) {
            // Values above the int range were refused by the sign test above: 2147483648 turns
            // negative in the cast.
            o->pipefd = static_cast<int>(v);
            have_fd = true;
        } else if (!option_number(item, "uid", &v, &matched) || (matched && v == 0xFFFFFFFFu)) return -EINVAL;
        else if (matched) o->uid = v;
        else if (!option_number(item, "gid", &v, &matched) || (matched && v == 0xFFFFFFFFu)) return -EINVAL;
        else if (matched) o->gid = v;
        else if (!option_number(item, "pgrp", &v, &matched)) return -EINVAL;
        else if (matched) {
            o->pgrp = static_cast<int>(v);
            o->pgrp_set = true;
        } else if (!option_number(item, "minproto", &v, &matched)) return -EINVAL;
        else if (matched) o->minproto = static_cast<int>(v);
        else if (!option_number(item, "maxproto", &v, &matched)) return -EINVAL;
        else if (matched) o->maxproto = static_cast<int>(v);
        else return -EINVAL;
    }
    return have_fd ? 0 : -EINVAL;
}

// Runs after the grace period, when walkers that reached the record without a reference are done
// with it.
void free_sbi_rcu(rcu_callback* head) { kfree(container_of(head, autofs_sb_info, free_rcu)); }

int autofs4_fill_super(super_block* s, void* data, int) {
    auto* sbi = static_cast<autofs_sb_info*>(kzalloc(sizeof(autofs_sb_info), GFP_KERNEL));
    if (!sbi) return -ENOMEM;
    s->s_fs_info = sbi;
    sbi->sbi_magic = AUTOFS_SBI_MAGIC;
    // Until autofs4_setpipe succeeds the mount has no daemon to talk to: no descriptor, and
    // catatonic set.
    sbi->pipe_fd = -1;
    sbi->catatonic = 1;
    sbi->super = s;
    sbi->mount_type = AUTOFS_TYPE_INDIRECT;
    mutex_init(&sbi->wq_mutex);
    mutex_init(&sbi->pipe_mutex);
    spin_lock_init(&sbi->info_lock);
    spin_lock_init(&sbi->list_lock);
    INIT_LIST_HEAD(&sbi->active_entries);
    INIT_LIST_HEAD(&sbi->expiring_entries);
    s->s_blocksize = 1024;
    s->s_blocksize_bits = 10;
    s->s_magic = AUTOFS_SUPER_MAGIC;
    s->s_op = &autofs4_sops;
    s->s_d_op = &autofs4_dentry_operations;
    s->s_time_gran = 1;

    int err = -ENOMEM;
    mount_options o;
    autofs_info* ino = autofs4_new_ino(sbi);
    if (!ino) goto fail;
    {
        inode* root_inode = autofs4_get_inode(s, S_IFDIR | 0755);
        if (!root_inode) {
            // Nothing but this function knows the record until it is stored in d_fsdata, so the
            // two early failures must free it by hand. Later ones must not, as the root dentry's
            // release frees it. A failed d_make_root drops the inode itself.
            autofs4_free_ino(ino);
            err = -EINVAL;
            goto fail;
        }
        root_inode->i_fop = &autofs4_root_operations;
        s->s_root = d_make_root(root_inode);
        if (!s->s_root) {
            autofs4_free_ino(ino);
            err = -EINVAL;
            goto fail;
        }
    }
    s->s_root->d_fsdata = ino;
    ino->entry_dentry = s->s_root;
    if (parse_options(static_cast<char*>(data), &o)) {
        printk("autofs: called with bogus options\n");
        err = -EINVAL;
        goto fail;
    }
    s->s_root->d_inode->i_uid = o.uid;
    s->s_root->d_inode->i_gid = o.gid;
    if (o.pgrp_set) {
        sbi->daemon_pgrp = find_get_pid(o.pgrp);
        if (!sbi->daemon_pgrp) {
            pr_warn("autofs: could not find process group %d\n", o.pgrp);
            err = -EINVAL;
            goto fail;
        }
    } else {
        // Without a pgrp option the mounting process's own group is taken as the daemon. Either
        // branch leaves a reference that autofs4_kill_sb or the failure path puts.
        sbi->daemon_pgrp = get_pid(task_pgrp(current));
    }
    sbi->mount_type = o.type;
    // For a trigger type the root itself is what gets mounted on, so it carries the flags. On an
    // indirect mount autofs4_lookup sets them on the keys below the root.
    if (autofs_type_trigger(sbi->mount_type)) {
        spin_lock(&s->s_root->d_lock);
        s->s_root->d_flags |= DCACHE_NEED_AUTOMOUNT | DCACHE_MANAGE_TRANSIT;
        spin_unlock(&s->s_root->d_lock);
    }
    sbi->minproto = o.minproto;
    sbi->maxproto = o.maxproto;
    if (o.maxproto < AUTOFS_MIN_PROTO_VERSION || o.minproto > AUTOFS_MAX_PROTO_VERSION) {
        printk("autofs: kernel does not match daemon version daemon (%d, %d) kernel (%d, %d)\n", o.minproto,
                  o.maxproto, AUTOFS_MIN_PROTO_VERSION, AUTOFS_MAX_PROTO_VERSION);
        err = -EINVAL;
        goto fail;
    }
    // The version in force is the lower of the daemon's and the kernel's maximum; the check above
    // has already refused a daemon whose maximum is below the kernel's minimum.
    sbi->proto_version = o.maxproto < AUTOFS_MAX_PROTO_VERSION ? o.maxproto : AUTOFS_MAX_PROTO_VERSION;
    sbi->proto_subversion = AUTOFS_PROTO_SUBVERSION;
    {
        // Taken last, so no failure path has to undo an accepted pipe. On success the reference
        // from fget passes to the mount record; on refusal it is put here.
        file* pipe = fget(o.pipefd);
        if (!pipe) {
            printk("autofs: could not open pipe file descriptor\n");
            err = -EINVAL;
            goto fail;
        }
        char why = 0;
        if (!autofs4_setpipe(sbi, pipe, o.pipefd, &why)) {
            printk("autofs: pipe file descriptor does not contain proper ops\n");
            fput(pipe);
            err = -EINVAL;
            goto fail;
        }
    }
    return 0;
fail:
    // The root (with its record) goes with the super block; the process
    // group and the mount record go here.
    if (sbi->daemon_pgrp) put_pid(sbi->daemon_pgrp);
    // Cleared before the free because a failed fill still leads to autofs4_kill_sb and to the
    // root's release, and both take a null record to mean there is nothing of it to clean up.
    s->s_fs_info = nullptr;
    kfree(sbi);
    return err;
}

dentry* autofs_mount(fs_type* type, int flags, const char*, void* data) {
    return mount_nodev(type, flags, data, autofs4_fill_super);
}

void autofs4_kill_sb(super_block* sb) {
    autofs_sb_info* sbi = autofs4_sbi(sb);
    if (sbi) {
        autofs4_catatonic_mode(sbi);
        put_pid(sbi->daemon_pgrp);
    }
    kill_litter_super(sb);
    // kill_litter_super has released the dentries by now, and their release needed the record.
    if (sbi) call_rcu(&sbi->free_rcu, free_sbi_rcu);
}

fs_type autofs_fs_type = {
    .name = "autofs",
    .mount = autofs_mount,
    .kill_sb = autofs4_kill_sb,
};

}  // namespace

// The pipe must be a FIFO that can be written; it is switched to packet
// mode so that each request is read as one packet.
bool autofs4_setpipe(autofs_sb_info* sbi, file* pipe, int fd, char*) {
    // Refusal comes before anything is stored, so sbi is unchanged and the caller still owns the
    // file.
    if (!pipe->f_op || !(pipe->f_op->write || pipe->f_op->write_iter) || !S_ISFIFO(file_inode(pipe)->i_mode)) return false;
    pipe->f_flags |= O_DIRECT;
    sbi->pipe_file = pipe;
    sbi->pipe_fd = fd;
    sbi->catatonic = 0;
    return true;
}

const super_operations autofs4_sops = {
    .evict_inode = autofs4_evict_inode,
    .statfs = simple_statfs,
    .show_options = autofs4_show_options,
};

int init_autofs4_fs() {
    // A mount can work without the control device, so its failure does not stop the file system
    // from being registered.
    ignore_result(autofs_dev_ioctl_init());
    int err = register_filesystem(&autofs_fs_type);
    if (err) autofs_dev_ioctl_exit();
    return err;
}

}  // namespace autofs

static int init_autofs4_fs() { return autofs::init_autofs4_fs(); }
device_initcall(init_autofs4_fs);
