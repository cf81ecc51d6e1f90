// /proc inodes, and the wrapper file operations through which an entry can
// be removed while its files are open or in use: every call enters the
// entry's call count, and removal waits for the running calls to leave.
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/fs.h>
#include <ulvek/namei.h>
#include <ulvek/pid.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>

#include "../libfs.h"
#include "internal.h"

namespace {

constinit kmem_cache* proc_inode_cachep;

inode* proc_alloc_inode(super_block* sb) {
    auto* ei = static_cast<proc_inode*>(kmem_cache_alloc(proc_inode_cachep, GFP_KERNEL));
    if (!ei) return nullptr;
    ei->pid_ref = nullptr;
    ei->fd = 0;
    ei->op = {};
    ei->pde = nullptr;
    ei->sysctl = nullptr;
    ei->sysctl_entry = nullptr;
    ei->ns_ops = nullptr;
    inode* i = &ei->vfs_inode;
    i->i_mtime = i->i_atime = i->i_ctime = current_fs_time(sb);
    return i;
}

void proc_i_callback(rcu_callback* head) {
    inode* i = container_of(head, inode, i_rcu);
    kmem_cache_free(proc_inode_cachep, PROC_I(i));
}

void proc_destroy_inode(inode* i) { call_rcu(&i->i_rcu, proc_i_callback); }

void proc_evict_inode(inode* i) {
    truncate_inode_pages_final(&i->i_data);
    clear_inode(i);
    proc_inode* ei = PROC_I(i);
    put_pid(ei->pid_ref);
    ei->pid_ref = nullptr;
    if (proc_dir_entry* de = ei->pde) {
        ei->pde = nullptr;
        pde_put(de);
    }
    if (sysctl_header* head = ei->sysctl) {
        ei->sysctl = nullptr;
        sysctl_head_put(head);
    }
}

void init_once(void* obj) { inode_init_once(&static_cast<proc_inode*>(obj)->vfs_inode); }

// Enters a call on the entry unless its removal began.
bool use_pde(proc_dir_entry* de) {
    int v = atomic_read(&de->in_use);
    while (v >= 0) {
        int seen = atomic_cmpxchg(&de->in_use, v, v + 1);
        if (seen == v) return true;
        v = seen;
    }
    return false;
}

void unuse_pde(proc_dir_entry* de) {
    if (atomic_dec_return(&de->in_use) == PDE_BIAS) complete(de->pde_unload_completion);
}

// Called with the openers lock held; returns with it held.
void close_pdeo(proc_dir_entry* de, proc_open_record* pdeo) {
    if (pdeo->closing) {
        // Somebody else is releasing it: wait until that is done.
        completion c;
        init_completion(&c);
        pdeo->c = &c;
        spin_unlock(&de->pde_unload_lock);
        wait_for_completion(&c);
        spin_lock(&de->pde_unload_lock);
        return;
    }
    pdeo->closing = 1;
    spin_unlock(&de->pde_unload_lock);
    file* f = pdeo->f;
    de->proc_fops->release(file_inode(f), f);
    spin_lock(&de->pde_unload_lock);
    list_del(&pdeo->lh);
    if (pdeo->c) complete(pdeo->c);
    kfree(pdeo);
}

loff_t proc_reg_llseek(file* f, loff_t offset, int whence) {
    proc_dir_entry* de = PDE(file_inode(f));
    if (!use_pde(de)) return -EINVAL;
    auto llseek = de->proc_fops->llseek ? de->proc_fops->llseek : default_llseek;
    loff_t rv = llseek(f, offset, whence);
    unuse_pde(de);
    return rv;
}

ssize_t proc_reg_read(file* f, char* buf, size_t count, loff_t* ppos) {
    proc_dir_entry* de = PDE(file_inode(f));
    if (!use_pde(de)) return -EIO;
    ssize_t rv = de->proc_fops->read ? de->proc_fops->read(f, buf, count, ppos) : -EIO;
    unuse_pde(de);
    return rv;
}

ssize_t proc_reg_write(file* f, const char* buf, size_t count, loff_t* ppos) {
    proc_dir_entry* de = PDE(file_inode(f));
    if (!use_pde(de)) return -EIO;
    ssize_t rv = de->proc_fops->write ? de->proc_fops->write(f, buf, count, ppos) : -EIO;
    unuse_pde(de);
    return rv;
}

unsigned int proc_reg_poll(file* f, poll_wait_table* pts) {
    proc_dir_entry* de = PDE(file_inode(f));
    if (!use_pde(de)) return DEFAULT_POLLMASK;
    unsigned rv = de->proc_fops->poll ? de->proc_fops->poll(f, pts) : DEFAULT_POLLMASK;
    unuse_pde(de);
    return rv;
}

long proc_reg_unlocked_ioctl(file* f, unsigned int cmd, unsigned long arg) {
    proc_dir_entry* de = PDE(file_inode(f));
    if (!use_pde(de)) return -ENOTTY;
    long rv = de->proc_fops->unlocked_ioctl ? de->proc_fops->unlocked_ioctl(f, cmd, arg) : -ENOTTY;
    unuse_pde(de);
    return rv;
}

int proc_reg_mmap(file* f, void* vma) {
    proc_dir_entry* de = PDE(file_inode(f));
    if (!use_pde(de)) return -EIO;
    int rv = de->proc_fops->mmap ? de->proc_fops->mmap(f, vma) : -EIO;
    unuse_pde(de);
    return rv;
}

int proc_reg_open(inode* i, file* f) {
    proc_dir_entry* de = PDE(i);
    auto* pdeo = static_cast<proc_open_record*>(kzalloc(sizeof(proc_open_record), GFP_KERNEL));
    if (!pdeo) return -ENOMEM;
    if (!use_pde(de)) {
        kfree(pdeo);
        return -ENOENT;
    }
    int rv = de->proc_fops->open ? de->proc_fops->open(i, f) : 0;
    if (rv == 0 && de->proc_fops->release) {
        pdeo->f = f;
        spin_lock(&de->pde_unload_lock);
        list_add(&pdeo->lh, &de->pde_openers);
        spin_unlock(&de->pde_unload_lock);
    } else {
        kfree(pdeo);
    }
    unuse_pde(de);
    return rv;
}

int proc_reg_release(inode* i, file* f) {
    proc_dir_entry* de = PDE(i);
    spin_lock(&de->pde_unload_lock);
    for (proc_open_record* pdeo : list_entries<&proc_open_record::lh>(&de->pde_openers)) {
        if (pdeo->f == f) {
            close_pdeo(de, pdeo);
            break;
        }
    }
    spin_unlock(&de->pde_unload_lock);
    return 0;
}

const char* proc_follow_link(dentry* d, void** cookie) {
    proc_dir_entry* de = PDE(d->d_inode);
    if (!use_pde(de)) return ERR_PTR<const char>(-EINVAL);
    *cookie = de;
    return static_cast<const char*>(de->data);
}

void proc_put_link(inode*, void* cookie) { unuse_pde(static_cast<proc_dir_entry*>(cookie)); }

}  // namespace

const file_operations proc_reg_file_ops = {
    .llseek = proc_reg_llseek,
    .read = proc_reg_read,
    .write = proc_reg_write,
    .poll = proc_reg_poll,
    .unlocked_ioctl = proc_reg_unlocked_ioctl,
    .mmap = proc_reg_mmap,
    .open = proc_reg_open,
    .release = proc_reg_release,
};

const inode_operations proc_link_inode_operations = {
    .follow_link = proc_follow_link,
    .readlink = generic_readlink,
    .put_link = proc_put_link,
};

const super_operations proc_sops = {
    .alloc_inode = proc_alloc_inode,
    .destroy_inode = proc_destroy_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = proc_evict_inode,
    .statfs = simple_statfs,
    .remount_fs = proc_remount,
    .show_options = proc_show_options,
};

void proc_init_inodecache() {
    proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(proc_inode), 0,
                                          SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, init_once);
}

void proc_entry_rundown(proc_dir_entry* de) {
    completion c;
    init_completion(&c);
    de->pde_unload_completion = &c;
    if (atomic_add_return(PDE_BIAS, &de->in_use) != PDE_BIAS) wait_for_completion(&c);
    spin_lock(&de->pde_unload_lock);
    while (!list_empty(&de->pde_openers)) {
        proc_open_record* pdeo = list_first_entry(&de->pde_openers, proc_open_record, lh);
        close_pdeo(de, pdeo);
    }
    spin_unlock(&de->pde_unload_lock);
}

inode* proc_get_inode(super_block* sb, proc_dir_entry* de) {
    inode* i = new_inode_pseudo(sb);
    if (!i) {
        pde_put(de);
        return nullptr;
    }
    PROC_I(i)->pde = de;
    i->i_ino = de->low_ino;
    i->i_mtime = i->i_atime = i->i_ctime = current_fs_time(sb);
    if (de->mode) {
        i->i_mode = de->mode;
        i->i_uid = de->uid;
        i->i_gid = de->gid;
    }
    if (de->size) i->i_size = de->size;
    if (de->nlink) set_nlink(i, de->nlink);
    WARN_ON(!de->proc_iops);
    i->i_op = de->proc_iops;
    if (de->proc_fops) i->i_fop = S_ISREG(i->i_mode) ? &proc_reg_file_ops : de->proc_fops;
    return i;
}
