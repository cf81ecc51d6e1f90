// "fusectl": one directory per connection, to watch its waiting requests,
// abort it and tune its background limits.
#include <asm/uaccess.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/kstrtox.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

#include "../libfs.h"
#include "fuse_i.h"

namespace fuse {

namespace {

super_block* fuse_control_sb;

// The connection of an open control file, referenced; none once it is gone.
fuse_conn* ctl_file_conn(file* f) {
    mutex_lock(&fuse_mutex);
    auto* fc = static_cast<fuse_conn*>(file_inode(f)->i_private);
    if (fc) fc = fuse_conn_get(fc);
    mutex_unlock(&fuse_mutex);
    return fc;
}

ssize_t abort_write(file* f, const char*, size_t count, loff_t*) {
    fuse_conn* fc = ctl_file_conn(f);
    if (fc) {
        fuse_abort_conn(fc);
        fuse_conn_put(fc);
    }
    return count;
}

ssize_t waiting_read(file* f, char* buf, size_t len, loff_t* ppos) {
    if (!*ppos) {
        fuse_conn* fc = ctl_file_conn(f);
        if (!fc) return 0;
        f->private_data = reinterpret_cast<void*>(static_cast<long>(atomic_read(&fc->waiting_count)));
        fuse_conn_put(fc);
    }
    char tmp[32];
    size_t n = snprintf(tmp, sizeof(tmp), "%ld\n", reinterpret_cast<long>(f->private_data));
    return simple_read_from_buffer(buf, len, ppos, tmp, n);
}

ssize_t limit_read(file* f, char* buf, size_t len, loff_t* ppos, u32 fuse_conn::*field) {
    fuse_conn* fc = ctl_file_conn(f);
    if (!fc) return 0;
    u32 val = read_once(fc->*field);
    fuse_conn_put(fc);
    char tmp[32];
    size_t n = snprintf(tmp, sizeof(tmp), "%u\n", val);
    return simple_read_from_buffer(buf, len, ppos, tmp, n);
}

ssize_t limit_write(file* f, const char* buf, size_t count, loff_t* ppos, u32 fuse_conn::*field,
                    unsigned global_limit) {
    if (*ppos) return -EINVAL;
    unsigned val;
    int err = kstrtouint_from_user(buf, count, 0, &val);
    if (err) return err;
    unsigned limit = 65535;
    if (!capable(CAP_SYS_ADMIN) && global_limit < limit) limit = global_limit;
    if (val > limit) return -EINVAL;
    if (count > 0) {
        fuse_conn* fc = ctl_file_conn(f);
        if (fc) {
            write_once(fc->*field, val);
            fuse_conn_put(fc);
        }
    }
    return count;
}

ssize_t bg_read(file* f, char* b, size_t l, loff_t* p) { return limit_read(f, b, l, p, &fuse_conn::max_background); }
ssize_t bg_write(file* f, const char* b, size_t l, loff_t* p) {
    fuse_sanitize_global_limit(&max_user_bgreq);
    return limit_write(f, b, l, p, &fuse_conn::max_background, max_user_bgreq);
}
ssize_t cong_read(file* f, char* b, size_t l, loff_t* p) {
    return limit_read(f, b, l, p, &fuse_conn::congestion_threshold);
}
ssize_t cong_write(file* f, const char* b, size_t l, loff_t* p) {
    fuse_sanitize_global_limit(&max_user_congthresh);
    return limit_write(f, b, l, p, &fuse_conn::congestion_threshold, max_user_congthresh);
}

const file_operations abort_ops = {.llseek = no_llseek, .write = abort_write, .open = nonseekable_open};
const file_operations waiting_ops = {.llseek = no_llseek, .read = waiting_read, .open = nonseekable_open};
const file_operations bg_ops = {.llseek = no_llseek, .read = bg_read, .write = bg_write, .open = nonseekable_open};
const file_operations cong_ops = {.llseek = no_llseek, .read = cong_read, .write = cong_write, .open = nonseekable_open};

dentry* fuse_ctl_add_dentry(dentry* parent, fuse_conn* fc, const char* name, u16 mode, u32 nlink,
                   const inode_operations* iop, const file_operations* fop) {
    dentry* d = d_alloc_name(parent, name);
    if (!d) return nullptr;
    fc->control_dentries[fc->control_dentry_count++] = d;
    inode* i = new_inode(fuse_control_sb);
    if (!i) return nullptr;
    i->i_ino = get_next_ino();
    i->i_mode = mode;
    i->i_uid = fc->user_id;
    i->i_gid = fc->group_id;
    i->i_atime = i->i_mtime = i->i_ctime = current_fs_time(fuse_control_sb);
    if (iop) i->i_op = iop;
    i->i_fop = fop;
    set_nlink(i, nlink);
    i->i_private = fc;
    d_add(d, i);
    return d;
}

int fuse_ctl_fill_super(super_block* sb, void*, int) {
    int err = simple_fill_super(sb, FUSE_CTL_SUPER_MAGIC, nullptr);
    if (err) return err;
    mutex_lock(&fuse_mutex);
    fuse_control_sb = sb;
    fuse_conn* fc;
    list_for_each_entry(fc, &fuse_conn_list, conn_list_link) {
        err = fuse_ctl_add_conn(fc);
        if (err) {
            fuse_control_sb = nullptr;
            break;
        }
    }
    mutex_unlock(&fuse_mutex);
    return err;
}

dentry* fuse_ctl_mount(fs_type* t, int flags, const char*, void* data) { return mount_single(t, flags, data, fuse_ctl_fill_super); }

void fuse_ctl_kill_sb(super_block* sb) {
    mutex_lock(&fuse_mutex);
    fuse_control_sb = nullptr;
    fuse_conn* fc;
    list_for_each_entry(fc, &fuse_conn_list, conn_list_link) fc->control_dentry_count = 0;
    mutex_unlock(&fuse_mutex);
    kill_litter_super(sb);
}

fs_type fuse_ctl_fs_type = {
    .name = "fusectl",
    .mount = fuse_ctl_mount,
    .kill_sb = fuse_ctl_kill_sb,
};

}  // namespace

int fuse_ctl_add_conn(fuse_conn* fc) {
    if (!fuse_control_sb) return 0;
    dentry* root = fuse_control_sb->s_root;
    inc_nlink(root->d_inode);
    char name[32];
    snprintf(name, sizeof(name), "%u", fc->device_number);
    dentry* dir = fuse_ctl_add_dentry(root, fc, name, S_IFDIR | 0500, 2, &simple_dir_inode_operations, &simple_dir_operations);
    if (!dir || !fuse_ctl_add_dentry(dir, fc, "waiting", S_IFREG | 0400, 1, nullptr, &waiting_ops) ||
        !fuse_ctl_add_dentry(dir, fc, "abort", S_IFREG | 0200, 1, nullptr, &abort_ops) ||
        !fuse_ctl_add_dentry(dir, fc, "max_background", S_IFREG | 0600, 1, nullptr, &bg_ops) ||
        !fuse_ctl_add_dentry(dir, fc, "congestion_threshold", S_IFREG | 0600, 1, nullptr, &cong_ops)) {
        fuse_ctl_remove_conn(fc);
        return -ENOMEM;
    }
    return 0;
}

void fuse_ctl_remove_conn(fuse_conn* fc) {
    if (!fuse_control_sb) return;
    for (int k = fc->control_dentry_count - 1; k >= 0; k--) {
        dentry* d = fc->control_dentries[k];
        if (d->d_inode) d->d_inode->i_private = nullptr;
        d_drop(d);
        dput(d);
    }
    fc->control_dentry_count = 0;
    drop_nlink(fuse_control_sb->s_root->d_inode);
}

int fuse_ctl_init() { return register_filesystem(&fuse_ctl_fs_type); }

}  // namespace fuse
