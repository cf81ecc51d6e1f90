// The /proc registry: entries in sorted per-directory trees, their inode
// numbers, creation, lookup, listing and removal.
#include <net/net_namespace.h>
#include <ulvek/bug.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/idr.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>

#include "../libfs.h"
#include "internal.h"
#include <ulvek/export.h>

constinit DEFINE_SPINLOCK(proc_subdir_lock);  // guards: every subdir tree and parent link

namespace {

constinit ida proc_inum_ida;
constinit DEFINE_SPINLOCK(proc_inum_lock);  // guards: proc_inum_ida

constexpr unsigned PROC_DYNAMIC_FIRST = 0xF0000000u;
constexpr unsigned PROC_INUM_MAX = 0x0FFFFFFFu;

// Children order: shorter names first, then byte order.
int proc_match_order(unsigned len, const char* name, const proc_dir_entry* de) {
    if (len < de->namelen) return -1;
    if (len > de->namelen) return 1;
    return memcmp(name, de->name, len);
}

proc_dir_entry* pde_subdir_find(proc_dir_entry* dir, const char* name, unsigned len) {
    rbtree_node* n = dir->subdir.top_node;
    while (n) {
        proc_dir_entry* de = container_of(n, proc_dir_entry, subdir_node);
        int r = proc_match_order(len, name, de);
        if (r < 0)
            n = n->left;
        else if (r > 0)
            n = n->right;
        else
            return de;
    }
    return nullptr;
}

proc_dir_entry* pde_subdir_first(proc_dir_entry* dir) {
    rbtree_node* n = rb_first(&dir->subdir);
    return n ? container_of(n, proc_dir_entry, subdir_node) : nullptr;
}

proc_dir_entry* pde_subdir_next(proc_dir_entry* de) {
    rbtree_node* n = rb_next(&de->subdir_node);
    return n ? container_of(n, proc_dir_entry, subdir_node) : nullptr;
}

// False when a child of that name exists already.
bool pde_subdir_insert(proc_dir_entry* dir, proc_dir_entry* de) {
    rbtree_node** link = &dir->subdir.top_node;
    rbtree_node* parent = nullptr;
    while (*link) {
        proc_dir_entry* at = container_of(*link, proc_dir_entry, subdir_node);
        int r = proc_match_order(de->namelen, de->name, at);
        parent = *link;
        if (r < 0)
            link = &(*link)->left;
        else if (r > 0)
            link = &(*link)->right;
        else
            return false;
    }
    rb_link_node(&de->subdir_node, parent, link);
    rb_insert_color(&de->subdir_node, &dir->subdir);
    return true;
}

// Walks every "/"-terminated component below `*ret` (the root when null);
// leaves the directory in `*ret` and the last component in `*residual`.
// Called under proc_subdir_lock.
int __xlate_proc_name(const char* name, proc_dir_entry** ret, const char** residual) {
    proc_dir_entry* de = *ret ? *ret : &proc_root;
    const char* cp = name;
    // Network files name their place "net/..." from the root: that is the
    // network namespace's own tree (there is one namespace).
    if (de == &proc_root && !strncmp(cp, "net/", 4) && init_net.proc_net) {
        de = init_net.proc_net;
        cp += 4;
    }
    while (const char* next = strchr(cp, '/')) {
        unsigned len = static_cast<unsigned>(next - cp);
        de = pde_subdir_find(de, cp, len);
        if (!de) {
            WARN(1, "name '%s'\n", name);
            return -ENOENT;
        }
        cp = next + 1;
    }
    *residual = cp;
    *ret = de;
    return 0;
}

int xlate_proc_name(const char* name, proc_dir_entry** ret, const char** residual) {
    spin_lock(&proc_subdir_lock);
    int r = __xlate_proc_name(name, ret, residual);
    spin_unlock(&proc_subdir_lock);
    return r;
}

proc_dir_entry* __proc_create(proc_dir_entry** parent, const char* name, u16 mode, u32 nlink) {
    const char* fn;
    if (xlate_proc_name(name, parent, &fn) != 0) return nullptr;
    size_t len = strlen(fn);
    if (len < 1 || len > 255) {
        WARN(1, "name len %u\n", static_cast<unsigned>(len));
        return nullptr;
    }
    if (*parent == &proc_root && proc_name_is_pid(fn, static_cast<unsigned>(len))) {
        WARN(1, "create '/proc/%s' by hand\n", fn);
        return nullptr;
    }
    auto* de = static_cast<proc_dir_entry*>(kzalloc(sizeof(proc_dir_entry) + len + 1, GFP_KERNEL));
    if (!de) return nullptr;
    char* name_copy = reinterpret_cast<char*>(de + 1);
    memcpy(name_copy, fn, len + 1);
    de->name = name_copy;
    de->namelen = static_cast<u8>(len);
    de->mode = mode;
    de->nlink = nlink;
    atomic_set(&de->count, 1);
    spin_lock_init(&de->pde_unload_lock);
    INIT_LIST_HEAD(&de->pde_openers);
    return de;
}

int proc_register(proc_dir_entry* dir, proc_dir_entry* de) {
    int err = proc_alloc_inum(&de->low_ino);
    if (err) return err;
    spin_lock(&proc_subdir_lock);
    de->parent = dir;
    bool added = pde_subdir_insert(dir, de);
    spin_unlock(&proc_subdir_lock);
    if (!added) {
        WARN(1, "proc_dir_entry '%s/%s' already registered\n", dir->name, de->name);
        proc_free_inum(de->low_ino);
        return -EEXIST;
    }
    return 0;
}

void pde_free(proc_dir_entry* de) {
    if (S_ISLNK(de->mode)) kfree(de->data);
    kfree(de);
}

// Takes an entry being removed out of service: its parent's link count and
// the calls and opens still running on it.
void retire_entry(proc_dir_entry* de) {
    proc_entry_rundown(de);
    if (S_ISDIR(de->mode)) de->parent->nlink--;
    de->nlink = 0;
}

}  // namespace

// An entry below the root that is not linked into it (a network
// namespace's net directory, reached through /proc/<pid>/net).
proc_dir_entry* proc_create_unlinked(const char* name, u16 mode, u32 nlink) {
    proc_dir_entry* parent = &proc_root;
    proc_dir_entry* de = __proc_create(&parent, name, mode, nlink);
    if (de) de->parent = parent;
    return de;
}

bool proc_name_is_pid(const char* name, unsigned len) {
    if (len == 0) return false;
    if (len == 1 && name[0] == '0') return true;
    if (name[0] == '0') return false;
    unsigned long value = 0;
    for (unsigned i = 0; i < len; ++i) {
        char c = name[i];
        if (c < '0' || c > '9') return false;
        if (value >= 429496728UL) return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    return true;
}

int proc_alloc_inum(unsigned* inum) {
    int id;
    for (;;) {
        if (!ida_pre_get(&proc_inum_ida, GFP_KERNEL)) return -ENOMEM;
        unsigned long flags;
        spin_lock_irqsave(&proc_inum_lock, flags);
        int err = ida_get_new(&proc_inum_ida, &id);
        spin_unlock_irqrestore(&proc_inum_lock, flags);
        if (err == -EAGAIN) continue;
        if (err) return err;
        break;
    }
    if (static_cast<unsigned>(id) > PROC_INUM_MAX) {
        unsigned long flags;
        spin_lock_irqsave(&proc_inum_lock, flags);
        ida_remove(&proc_inum_ida, id);
        spin_unlock_irqrestore(&proc_inum_lock, flags);
        return -ENOSPC;
    }
    *inum = PROC_DYNAMIC_FIRST + static_cast<unsigned>(id);
    return 0;
}
EXPORT_SYMBOL(proc_alloc_inum);

void proc_free_inum(unsigned inum) {
    unsigned long flags;
    spin_lock_irqsave(&proc_inum_lock, flags);
    ida_remove(&proc_inum_ida, static_cast<int>(inum - PROC_DYNAMIC_FIRST));
    spin_unlock_irqrestore(&proc_inum_lock, flags);
}
EXPORT_SYMBOL(proc_free_inum);

proc_dir_entry* proc_create_data(const char* name, u16 mode, proc_dir_entry* parent,
                                 const file_operations* fops, void* data) {
    if ((mode & S_IFMT) == 0) mode |= S_IFREG;
    if (!S_ISREG(mode)) {
        WARN_ON(1);  // only regular files are made here
        return nullptr;
    }
    BUG_ON(fops == nullptr);
    if ((mode & S_IALLUGO) == 0) mode |= S_IRUGO;
    proc_dir_entry* de = __proc_create(&parent, name, mode, 1);
    if (!de) return nullptr;
    de->proc_fops = fops;
    de->data = data;
    de->proc_iops = &proc_file_inode_operations;
    if (proc_register(parent, de) < 0) {
        pde_free(de);
        return nullptr;
    }
    return de;
}
EXPORT_SYMBOL(proc_create_data);

proc_dir_entry* proc_mkdir_data(const char* name, u16 mode, proc_dir_entry* parent, void* data) {
    if (mode == 0) mode = S_IRUGO | S_IXUGO;
    proc_dir_entry* de = __proc_create(&parent, name, S_IFDIR | mode, 2);
    if (!de) return nullptr;
    de->data = data;
    de->proc_fops = &proc_dir_operations;
    de->proc_iops = &proc_dir_inode_operations;
    parent->nlink++;
    if (proc_register(parent, de) < 0) {
        parent->nlink--;
        pde_free(de);
        return nullptr;
    }
    return de;
}
EXPORT_SYMBOL(proc_mkdir_data);

proc_dir_entry* proc_mkdir_mode(const char* name, u16 mode, proc_dir_entry* parent) {
    return proc_mkdir_data(name, mode, parent, nullptr);
}
EXPORT_SYMBOL(proc_mkdir_mode);

proc_dir_entry* proc_mkdir(const char* name, proc_dir_entry* parent) {
    return proc_mkdir_data(name, 0, parent, nullptr);
}
EXPORT_SYMBOL(proc_mkdir);

proc_dir_entry* proc_symlink(const char* name, proc_dir_entry* parent, const char* target) {
    proc_dir_entry* de = __proc_create(&parent, name, S_IFLNK | S_IRWXUGO, 1);
    if (!de) return nullptr;
    size_t len = strlen(target);
    auto* copy = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
    if (!copy) {
        kfree(de);
        return nullptr;
    }
    memcpy(copy, target, len + 1);
    de->data = copy;
    de->size = static_cast<loff_t>(len);
    de->proc_iops = &proc_link_inode_operations;
    if (proc_register(parent, de) < 0) {
        pde_free(de);
        return nullptr;
    }
    return de;
}
EXPORT_SYMBOL(proc_symlink);

void proc_set_size(proc_dir_entry* de, loff_t size) { de->size = size; }
EXPORT_SYMBOL(proc_set_size);

void proc_set_user(proc_dir_entry* de, u32 uid, u32 gid) {
    de->uid = uid;
    de->gid = gid;
}
EXPORT_SYMBOL(proc_set_user);

void* PDE_DATA(const inode* i) { return PDE(i)->data; }
EXPORT_SYMBOL(PDE_DATA);

void* proc_get_parent_data(const inode* i) { return PDE(i)->parent->data; }
EXPORT_SYMBOL(proc_get_parent_data);

void pde_put(proc_dir_entry* de) {
    if (atomic_dec_and_test(&de->count)) {
        proc_free_inum(de->low_ino);
        pde_free(de);
    }
}

void remove_proc_entry(const char* name, proc_dir_entry* parent) {
    const char* fn = name;
    proc_dir_entry* de = nullptr;
    spin_lock(&proc_subdir_lock);
    if (__xlate_proc_name(name, &parent, &fn) != 0) {
        spin_unlock(&proc_subdir_lock);
        return;
    }
    de = pde_subdir_find(parent, fn, static_cast<unsigned>(strlen(fn)));
    if (de) rb_erase(&de->subdir_node, &parent->subdir);
    spin_unlock(&proc_subdir_lock);
    if (!de) {
        WARN(1, "name '%s'\n", name);
        return;
    }
    retire_entry(de);
    if (proc_dir_entry* child = pde_subdir_first(de))
        WARN(1, "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n", "remove_proc_entry",
             de->parent->name, de->name, child->name);
    pde_put(de);
}
EXPORT_SYMBOL(remove_proc_entry);

int remove_proc_subtree(const char* name, proc_dir_entry* parent) {
    const char* fn = name;
    spin_lock(&proc_subdir_lock);
    if (__xlate_proc_name(name, &parent, &fn) != 0) {
        spin_unlock(&proc_subdir_lock);
        return -ENOENT;
    }
    proc_dir_entry* root = pde_subdir_find(parent, fn, static_cast<unsigned>(strlen(fn)));
    if (!root) {
        spin_unlock(&proc_subdir_lock);
        return -ENOENT;
    }
    rb_erase(&root->subdir_node, &parent->subdir);
    proc_dir_entry* de = root;
    for (;;) {
        if (proc_dir_entry* next = pde_subdir_first(de)) {
            rb_erase(&next->subdir_node, &de->subdir);
            de = next;
            continue;
        }
        spin_unlock(&proc_subdir_lock);
        retire_entry(de);
        proc_dir_entry* up = de->parent;
        if (de == root) {
            pde_put(de);
            return 0;
        }
        pde_put(de);
        spin_lock(&proc_subdir_lock);
        de = up;
    }
}
EXPORT_SYMBOL(remove_proc_subtree);

void proc_remove(proc_dir_entry* de) {
    if (de) ignore_result(remove_proc_subtree(de->name, de->parent));
}
EXPORT_SYMBOL(proc_remove);

dentry* proc_lookup_de(proc_dir_entry* de, inode* dir, dentry* d) {
    (void)dir;
    spin_lock(&proc_subdir_lock);
    proc_dir_entry* found = pde_subdir_find(de, reinterpret_cast<const char*>(d->d_name.name), d->d_name.len);
    if (!found) {
        spin_unlock(&proc_subdir_lock);
        return ERR_PTR<dentry>(-ENOENT);
    }
    pde_get(found);
    spin_unlock(&proc_subdir_lock);
    inode* i = proc_get_inode(dir->i_sb, found);
    if (!i) return ERR_PTR<dentry>(-ENOMEM);
    d_set_d_op(d, &simple_dentry_operations);
    d_add(d, i);
    return nullptr;
}

dentry* proc_lookup(inode* dir, dentry* d, unsigned int) { return proc_lookup_de(PDE(dir), dir, d); }

int proc_readdir_de(proc_dir_entry* de, file* f, readdir_ctx* ctx) {
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, file_inode(f)->i_ino, DT_DIR)) return 0;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (!dir_emit(ctx, "..", 2, f->f_path.dentry->d_parent->d_inode->i_ino, DT_DIR)) return 0;
        ctx->pos = 2;
    }
    spin_lock(&proc_subdir_lock);
    de = pde_subdir_first(de);
    for (loff_t i = ctx->pos - 2; de && i > 0; --i) de = pde_subdir_next(de);
    while (de) {
        pde_get(de);
        spin_unlock(&proc_subdir_lock);
        if (!dir_emit(ctx, de->name, de->namelen, de->low_ino, de->mode >> 12)) {
            pde_put(de);
            return 0;
        }
        spin_lock(&proc_subdir_lock);
        ctx->pos++;
        proc_dir_entry* next = pde_subdir_next(de);
        pde_put(de);
        de = next;
    }
    spin_unlock(&proc_subdir_lock);
    return 1;
}

int proc_readdir(file* f, readdir_ctx* ctx) { return proc_readdir_de(PDE(file_inode(f)), f, ctx); }

namespace {

int proc_notify_change(dentry* d, iattr* attr) {
    inode* i = d->d_inode;
    int err = inode_change_ok(i, attr);
    if (err) return err;
    setattr_copy(i, attr);
    __mark_inode_dirty(i, I_DIRTY_SYNC);
    proc_dir_entry* de = PDE(i);
    de->uid = i->i_uid;
    de->gid = i->i_gid;
    de->mode = i->i_mode;
    return 0;
}

int proc_getattr(vfsmount*, dentry* d, stat_info* stat) {
    inode* i = d->d_inode;
    proc_dir_entry* de = PDE(i);
    if (de && de->nlink) set_nlink(i, de->nlink);
    generic_fillattr(i, stat);
    return 0;
}

}  // namespace

const inode_operations proc_dir_inode_operations = {
    .lookup = proc_lookup,
    .setattr = proc_notify_change,
    .getattr = proc_getattr,
};

const file_operations proc_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = proc_readdir,
};

const inode_operations proc_file_inode_operations = {
    .setattr = proc_notify_change,
};
