// kernfs nodes and directories: the sibling trees in hash order, plain and
// active references, creation, activation, removal with draining, rename,
// names and paths, and the VFS directory operations.
#include <ulvek/bug.h>
#include <ulvek/dcache.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>

#include "kernfs-internal.h"

// Keeps a reference-counted tree of nodes, with siblings in red-black trees, and presents its
// directories to the VFS. A node is born deactivated, linked under its parent, then activated;
// removal turns its active count negative, waits for holders to leave and unlinks descendants
// before ancestors. The plain count keeps memory alive, while the active count holds off the end
// of a removal. Tree changes run under kernfs_mutex, and a rename nests kernfs_rename_lock inside
// it to swap parent, namespace and name. Draining drops the mutex, so tree positions found earlier
// must be looked up again afterwards.
constinit DEFINE_MUTEX(kernfs_mutex);                 // guards: children trees, subdirs, flags, activation
constinit DEFINE_SPINLOCK(kernfs_rename_lock);        // guards: parent, name and ns against non-sleeping readers
constinit kmem_cache* kernfs_node_cache;

namespace {

constinit char kernfs_pr_cont_buf[PATH_MAX];  // guards: kernfs_rename_lock

// Positions 0, 1 and 0x7fffffff of a listing are ".", ".." and the end.
constexpr unsigned KERNFS_HASH_MIN = 2;
constexpr unsigned KERNFS_HASH_END = 0x7fffffff;

kernfs_node* rb_to_kn(rbtree_node* n) { return n ? rb_entry(n, kernfs_node, rb) : nullptr; }

// Folds name and namespace into a value from 2 to 0x7ffffffe, which doubles as the directory
// position in kernfs_fop_readdir. With a null ns, "a" (97) gives (1552 + 6) * 11 = 17138.
unsigned kernfs_name_hash(const char* name, const void* ns) {
    u32 hash = 0;
    for (const char* p = name; *p; ++p) {
        // The byte is sign-extended, so 0xe9 enters as 0xffffffe9; the result does not depend on
        // whether plain char is signed.
        u32 c = static_cast<u32>(static_cast<int>(static_cast<signed char>(*p)));
        hash = (hash + (c << 4) + (c >> 4)) * 11;
    }
    hash ^= (static_cast<u32>(reinterpret_cast<uintptr_t>(ns)) * 0x9e370001u) >> 1;
    hash &= 0x7fffffffu;
    // Moves 0 to 2 and 1 to 3, off the positions of the dot entries; the next line turns
    // 0x7fffffff into 0x7ffffffe, below the end mark.
    if (hash < KERNFS_HASH_MIN) hash += KERNFS_HASH_MIN;
    if (hash >= KERNFS_HASH_END) hash = KERNFS_HASH_END - 1;
    return hash;
}

// Orders by hash, then namespace address, then name; 0 is a full match. Insertion and lookup both
// descend by this order, so changing a key field of a linked node would put it out of reach of
// lookups.
int kernfs_name_compare(unsigned hash, const char* name, const void* ns, const kernfs_node* kn) {
    if (hash < kn->hash) return -1;
    if (hash > kn->hash) return 1;
    auto a = reinterpret_cast<uintptr_t>(ns), b = reinterpret_cast<uintptr_t>(kn->ns);
    if (a < b) return -1;
    if (a > b) return 1;
    return strcmp(name, kn->name);  // unsigned bytes
}

int kernfs_sd_compare(const kernfs_node* left, const kernfs_node* right) {
    return kernfs_name_compare(left->hash, left->name, left->ns, right);
}

// Inserts kn below kn->parent. The caller holds kernfs_mutex and has set parent, ns, name and
// hash. On a duplicate key it returns -EEXIST with the tree and subdirs untouched.
int kernfs_link_sibling(kernfs_node* kn) {
    rbtree_node** node = &kn->parent->dir.children.top_node;
    rbtree_node* parent = nullptr;
    while (*node) {
        kernfs_node* pos = rb_to_kn(*node);
        parent = *node;
        int result = kernfs_sd_compare(kn, pos);
        if (result < 0)
            node = &pos->rb.left;
        else if (result > 0)
            node = &pos->rb.right;
        else
            return -EEXIST;
    }
    rb_link_node(&kn->rb, parent, node);
    rb_insert_color(&kn->rb, &kn->parent->dir.children);
    if (kernfs_type(kn) == KERNFS_DIR) kn->parent->dir.subdirs++;
    return 0;
}

// True when this call unlinked the node.
bool kernfs_unlink_sibling(kernfs_node* kn) {
    // A cleared rb node marks an unlinked one; this is how two removers that meet on one node
    // settle who drops the tree's reference.
    if (RB_EMPTY_NODE(&kn->rb)) return false;
    if (kernfs_type(kn) == KERNFS_DIR) kn->parent->dir.subdirs--;
    rb_erase(&kn->rb, &kn->parent->dir.children);
    RB_CLEAR_NODE(&kn->rb);
    return true;
}

bool ns_mismatch_warn(const kernfs_node* parent, const void* ns, const char* name) {
    bool has_ns = kernfs_ns_enabled(parent);
    if (has_ns != (ns != nullptr)) {
        WARN(1, KERN_WARNING "kernfs: ns %s in '%s' for '%s'\n", has_ns ? "required" : "invalid", parent->name,
             name);
        return true;
    }
    return false;
}

// Binary search with kernfs_mutex held. No reference is taken, so a caller that drops the mutex
// must take one first. Deactivated nodes are found too.
kernfs_node* kernfs_find_ns(kernfs_node* parent, const char* name, const void* ns) {
    if (ns_mismatch_warn(parent, ns, name)) return nullptr;
    unsigned hash = kernfs_name_hash(name, ns);
    rbtree_node* node = parent->dir.children.top_node;
    while (node) {
        kernfs_node* kn = rb_to_kn(node);
        int result = kernfs_name_compare(hash, name, ns, kn);
        if (result < 0)
            node = node->left;
        else if (result > 0)
            node = node->right;
        else
            return kn;
    }
    return nullptr;
}

kernfs_node* kernfs_leftmost_descendant(kernfs_node* pos) {
    for (;;) {
        if (kernfs_type(pos) != KERNFS_DIR) break;
        rbtree_node* rbn = rb_first(&pos->dir.children);
        if (!rbn) break;
        pos = rb_to_kn(rbn);
    }
    return pos;
}

// Post-order walk of the subtree at root: every node after its descendants.
kernfs_node* kernfs_next_descendant_post(kernfs_node* pos, kernfs_node* root) {
    // A null pos starts the walk. For a root r with children a (holding x) and b, successive calls
    // give x, a, b, r, then null.
    if (!pos) return kernfs_leftmost_descendant(root);
    if (pos == root) return nullptr;
    rbtree_node* rbn = rb_next(&pos->rb);
    if (rbn) return kernfs_leftmost_descendant(rb_to_kn(rbn));
    return pos->parent;
}

void touch_parent_times(kernfs_node* parent) {
    if (parent->iattr) {
        timespec now = current_kernel_time();
        parent->iattr->ia_iattr.ia_ctime = now;
        parent->iattr->ia_iattr.ia_mtime = now;
    }
}

void kernfs_activate_locked(kernfs_node* kn) {
    kernfs_node* pos = nullptr;
    while ((pos = kernfs_next_descendant_post(pos, kn))) {
        // Makes repeated calls harmless, and keeps a node that was activated and then deactivated
        // by removal from being revived.
        if (pos->flags & KERNFS_ACTIVATED) continue;
        WARN_ON_ONCE(pos->parent && RB_EMPTY_NODE(&pos->rb));
        WARN_ON_ONCE(atomic_read(&pos->active) != KN_DEACTIVATED_BIAS);
        // The count was set to the bias at creation, so this brings it to 0: no holders yet, and
        // kernfs_get_active starts to succeed.
        atomic_sub(KN_DEACTIVATED_BIAS, &pos->active);
        pos->flags |= KERNFS_ACTIVATED;
    }
}

// Waits until nobody holds an active reference on kn. Called with the mutex
// held; drops it while sleeping.
void kernfs_drain(kernfs_node* kn) {
    kernfs_root* root = kernfs_root_of(kn);
    WARN_ON_ONCE(kernfs_active(kn));
    // Active holders may need the mutex to finish, for instance in a callback that creates nodes,
    // so sleeping with it held could deadlock.
    mutex_unlock(&kernfs_mutex);
    // With two holders the count stands at bias + 2; their kernfs_put_active calls take it to bias
    // + 1 and then to the bias, and the last one wakes this queue.
    wait_event(root->deactivate_waitq, atomic_read(&kn->active) == KN_DEACTIVATED_BIAS);
    kernfs_unmap_bin_file(kn);
    mutex_lock(&kernfs_mutex);
}

// Removes the subtree at kn, with kernfs_mutex held on entry and exit but dropped while draining.
// Null and already unlinked nodes are ignored; the root node has no parent and is let through.
void __kernfs_remove(kernfs_node* kn) {
    if (!kn || (kn->parent && RB_EMPTY_NODE(&kn->rb))) return;
    // No new active reference anywhere below from here on.
    kernfs_node* pos = nullptr;
    // The whole subtree is deactivated before the first drain drops the mutex, so kernfs_add_one
    // refuses new children under its activated directories meanwhile. Nodes already inactive are
    // skipped, or the bias would be added twice.
    while ((pos = kernfs_next_descendant_post(pos, kn)))
        if (kernfs_active(pos)) atomic_add(KN_DEACTIVATED_BIAS, &pos->active);
    do {
        // Looked up afresh on each pass, because the tree may have changed while kernfs_drain
        // slept. kn itself comes last, once it has no children.
        pos = kernfs_leftmost_descendant(kn);
        kernfs_get(pos);
        if (kn->flags & KERNFS_ACTIVATED)
            kernfs_drain(pos);
        else
            WARN_ON_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS);
        // A concurrent remover may have unlinked pos while we slept.
        if (!pos->parent || kernfs_unlink_sibling(pos)) {
            if (pos->parent) touch_parent_times(pos->parent);
            // The count of 1 set at creation stands for the node's place in the tree; whoever
            // unlinks the node drops it here.
            kernfs_put(pos);
        }
        // Drops the pin that kept pos in memory through the sleep. The loop condition then
        // compares the pointer without reading through it.
        kernfs_put(pos);
    } while (pos != kn);
}

void kernfs_free_node(kernfs_node* kn) {
    kernfs_root* root = kernfs_root_of(kn);
    if (kernfs_type(kn) == KERNFS_LINK) kernfs_put(kn->symlink.target_kn);
    kfree_const(kn->name);
    if (kn->iattr) simple_xattrs_free(&kn->iattr->xattrs);
    kfree(kn->iattr);
    ida_simple_remove(&root->ino_ida, kn->ino);
    kmem_cache_free(kernfs_node_cache, kn);
}

}  // namespace

void __init kernfs_init() {
    kernfs_node_cache =
        kmem_cache_create("kernfs_node_cache", sizeof(kernfs_node), alignof(kernfs_node), SLAB_PANIC, nullptr);
}

void kernfs_get(kernfs_node* kn) {
    if (!kn) return;
    WARN_ON(!atomic_read(&kn->count));
    atomic_inc(&kn->count);
}

// Drops one reference and climbs: a freed node gives back the reference it held on its parent, so
// one put can free a chain of ancestors and, with the root node, the root record.
void kernfs_put(kernfs_node* kn) {
    while (kn && atomic_dec_and_test(&kn->count)) {
        kernfs_root* root = kernfs_root_of(kn);
        kernfs_node* parent = kn->parent;
        WARN_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS,
                  "kernfs_put: %s/%s: released with incorrect active_ref %d\n", parent ? parent->name : "", kn->name,
                  atomic_read(&kn->active));
        kernfs_free_node(kn);
        if (!parent) {
            ida_destroy(&root->ino_ida);
            kfree(root);
        }
        kn = parent;
    }
}

// Takes an active reference unless kn is null or deactivated. The caller must already keep the
// memory alive; success holds off the end of a removal until kernfs_put_active.
kernfs_node* kernfs_get_active(kernfs_node* kn) {
    if (!kn) return nullptr;
    int v = atomic_read(&kn->active);
    for (;;) {
        if (v < 0) return nullptr;
        // A plain increment could slip in after removal added the bias. The exchange succeeds only
        // if the count still equals the tested v, and otherwise the loop tests the value found.
        int old = atomic_cmpxchg(&kn->active, v, v + 1);
        if (old == v) return kn;
        v = old;
    }
}

void kernfs_put_active(kernfs_node* kn) {
    if (!kn) return;
    int v = atomic_dec_return(&kn->active);
    // A live node goes from 1 to 0 and nobody is woken; reaching the bias means that kn is
    // deactivated and its last holder has left.
    if (v != KN_DEACTIVATED_BIAS) return;
    wake_up_all(&kernfs_root_of(kn)->deactivate_waitq);
}

// Gives up the caller's active reference inside a callback, so that a removal started there does
// not wait for its own caller.
void kernfs_break_active_protection(kernfs_node* kn) { kernfs_put_active(kn); }
// Skips the test in kernfs_get_active, so it also works on a node deactivated in between and keeps
// the caller's later kernfs_put_active balanced.
void kernfs_unbreak_active_protection(kernfs_node* kn) { atomic_inc(&kn->active); }

kernfs_node* kernfs_node_from_dentry(dentry* d) {
    if (d->d_sb->s_op == &kernfs_sops) return kernfs_dentry_node(d);
    return nullptr;
}

// Builds an unlinked, deactivated node with a count of 1, or returns null with every step undone.
// The root is an argument because the root node is made before its dir.root is set.
kernfs_node* __kernfs_new_node(kernfs_root* root, const char* name, u16 mode, unsigned flags) {
    const char* copy = kstrdup_const(name, GFP_KERNEL);
    if (!copy) return nullptr;
    auto* kn = static_cast<kernfs_node*>(kmem_cache_zalloc(kernfs_node_cache, GFP_KERNEL));
    if (!kn) {
        kfree_const(copy);
        return nullptr;
    }
    int ino = ida_simple_get(&root->ino_ida, 1, 0, GFP_KERNEL);
    if (ino < 0) {
        kmem_cache_free(kernfs_node_cache, kn);
        kfree_const(copy);
        return nullptr;
    }
    kn->ino = static_cast<unsigned>(ino);
    atomic_set(&kn->count, 1);
    atomic_set(&kn->active, KN_DEACTIVATED_BIAS);
    RB_CLEAR_NODE(&kn->rb);
    kn->name = copy;
    kn->mode = mode;
    kn->flags = static_cast<u16>(flags);
    return kn;
}

// The child holds a plain reference on its parent, which the climb in kernfs_put gives back.
// Linking is left to kernfs_add_one.
kernfs_node* kernfs_new_node(kernfs_node* parent, const char* name, u16 mode, unsigned flags) {
    kernfs_node* kn = __kernfs_new_node(kernfs_root_of(parent), name, mode, flags);
    if (kn) {
        kernfs_get(parent);
        kn->parent = parent;
    }
    return kn;
}

// Links a prepared node and, unless the root asks for deactivated creation, activates it. On an
// error the node stays unlinked and the caller still owns its reference.
int kernfs_add_one(kernfs_node* kn) {
    kernfs_node* parent = kn->parent;
    mutex_lock(&kernfs_mutex);
    int ret = -EINVAL;
    if (ns_mismatch_warn(parent, kn->ns, kn->name)) goto out_unlock;
    if (kernfs_type(parent) != KERNFS_DIR) goto out_unlock;
    ret = -ENOENT;
    // A directory that was activated and is now inactive is being removed. One not yet activated
    // passes, so a subtree can be built before it is put to use.
    if ((parent->flags & KERNFS_ACTIVATED) && !kernfs_active(parent)) goto out_unlock;
    kn->hash = kernfs_name_hash(kn->name, kn->ns);
    ret = kernfs_link_sibling(kn);
    if (ret) goto out_unlock;
    touch_parent_times(parent);
    mutex_unlock(&kernfs_mutex);
    // kernfs_activate takes the mutex itself, so it has to come after the unlock.
    if (!(kernfs_root_of(kn)->flags & KERNFS_ROOT_CREATE_DEACTIVATED)) kernfs_activate(kn);
    return 0;
out_unlock:
    mutex_unlock(&kernfs_mutex);
    return ret;
}

void kernfs_activate(kernfs_node* kn) {
    mutex_guard guard(&kernfs_mutex);
    kernfs_activate_locked(kn);
}

// Takes the reference before the mutex is released, so the node cannot be freed in between. The
// caller owes a kernfs_put for a non-null result.
kernfs_node* kernfs_find_and_get_ns(kernfs_node* parent, const char* name, const void* ns) {
    mutex_guard guard(&kernfs_mutex);
    kernfs_node* kn = kernfs_find_ns(parent, name, ns);
    kernfs_get(kn);
    return kn;
}

// Returns the new root or ERR_PTR(-ENOMEM). The ida must be ready before __kernfs_new_node draws a
// number from it, and the wait queue before activation allows active references.
kernfs_root* kernfs_create_root(const kernfs_dir_ops* scops, unsigned int flags, void* priv) {
    auto* root = static_cast<kernfs_root*>(kzalloc(sizeof(kernfs_root), GFP_KERNEL));
    if (!root) return ERR_PTR<kernfs_root>(-ENOMEM);
    ida_init(&root->ino_ida);
    INIT_LIST_HEAD(&root->supers);
    kernfs_node* kn = __kernfs_new_node(root, "", S_IFDIR | S_IRUGO | S_IXUGO, KERNFS_DIR);
    if (!kn) {
        ida_destroy(&root->ino_ida);
        kfree(root);
        return ERR_PTR<kernfs_root>(-ENOMEM);
    }
    kn->priv = priv;
    kn->dir.root = root;
    root->syscall_ops = scops;
    root->flags = flags;
    root->kn = kn;
    init_waitqueue_head(&root->deactivate_waitq);
    if (!(root->flags & KERNFS_ROOT_CREATE_DEACTIVATED)) kernfs_activate(kn);
    return root;
}

// The root record is freed by the kernfs_put that drops the root node, which comes later if
// someone still holds a reference.
void kernfs_destroy_root(kernfs_root* root) { kernfs_remove(root->kn); }

kernfs_node* kernfs_create_dir_ns(kernfs_node* parent, const char* name, u16 mode, void* priv, const void* ns) {
    kernfs_node* kn = kernfs_new_node(parent, name, static_cast<u16>(mode | S_IFDIR), KERNFS_DIR);
    if (!kn) return ERR_PTR<kernfs_node>(-ENOMEM);
    kn->dir.root = parent->dir.root;
    kn->ns = ns;
    kn->priv = priv;
    int rc = kernfs_add_one(kn);
    if (!rc) return kn;
    kernfs_put(kn);
    return ERR_PTR<kernfs_node>(rc);
}

// Waits for active holders, so a caller that holds an active reference on kn would wait for
// itself; kernfs_remove_self covers that case.
void kernfs_remove(kernfs_node* kn) {
    mutex_guard guard(&kernfs_mutex);
    __kernfs_remove(kn);
}

int kernfs_remove_by_name_ns(kernfs_node* parent, const char* name, const void* ns) {
    if (!parent) {
        WARN(1, KERN_WARNING "kernfs: can not remove '%s', no directory\n", name);
        return -ENOENT;
    }
    // Lookup and removal start under one hold of the mutex, so the name cannot pass to another
    // node in between.
    mutex_guard guard(&kernfs_mutex);
    kernfs_node* kn = kernfs_find_ns(parent, name, ns);
    if (!kn) return -ENOENT;
    __kernfs_remove(kn);
    return 0;
}

// Lets a callback remove its own node. Of several concurrent callers the first removes it and gets
// true; the others wait for the end and get false. Callers hold an active reference on entry and
// again on return.
bool kernfs_remove_self(kernfs_node* kn) {
    bool ret;
    mutex_lock(&kernfs_mutex);
    kernfs_break_active_protection(kn);
    if (!(kn->flags & KERNFS_SUICIDAL)) {
        // Set before __kernfs_remove, which drops the mutex while draining, so callers that arrive
        // in that window take the waiting branch.
        kn->flags |= KERNFS_SUICIDAL;
        __kernfs_remove(kn);
        kn->flags |= KERNFS_SUICIDED;
        ret = true;
    } else {
        waitqueue_head* waitq = &kernfs_root_of(kn)->deactivate_waitq;
        DEFINE_WAIT(wait);
        for (;;) {
            prepare_to_wait(waitq, &wait, TASK_UNINTERRUPTIBLE);
            // The winner's unbreak raises the count to bias + 1; its later kernfs_put_active
            // returns it to the bias and wakes this queue. A waiter thus leaves after the winner's
            // callback has given up its reference.
            if ((kn->flags & KERNFS_SUICIDED) && atomic_read(&kn->active) == KN_DEACTIVATED_BIAS) break;
            mutex_unlock(&kernfs_mutex);
            schedule();
            mutex_lock(&kernfs_mutex);
        }
        finish_wait(waitq, &wait);
        WARN_ON_ONCE(!RB_EMPTY_NODE(&kn->rb));
        ret = false;
    }
    // Unbreak under the mutex so that a waiter cannot see the drained state early.
    kernfs_unbreak_active_protection(kn);
    mutex_unlock(&kernfs_mutex);
    return ret;
}

// Moves kn in place, keeping its inode number. The checks and the name allocation come before the
// unlinking, so an error return leaves the tree as it was.
int kernfs_rename_ns(kernfs_node* kn, kernfs_node* new_parent, const char* new_name, const void* new_ns) {
    if (!kn->parent) return -EINVAL;
    mutex_guard guard(&kernfs_mutex);
    if (!kernfs_active(kn) || !kernfs_active(new_parent)) return -ENOENT;
    if (kn->parent == new_parent && kn->ns == new_ns && strcmp(kn->name, new_name) == 0) return 0;
    if (kernfs_find_ns(new_parent, new_name, new_ns)) return -EEXIST;
    const char* old_name = nullptr;
    const char* name = nullptr;
    if (strcmp(kn->name, new_name) != 0) {
        name = kstrdup_const(new_name, GFP_KERNEL);
        if (!name) return -ENOMEM;
    }
    // Must come before the fields change: it erases kn from the current parent's tree and lowers
    // that parent's subdirs.
    kernfs_unlink_sibling(kn);
    kernfs_get(new_parent);
    kernfs_node* old_parent;
    {
        spin_irqsave_guard lock(&kernfs_rename_lock);
        old_parent = kn->parent;
        kn->parent = new_parent;
        kn->ns = new_ns;
        if (name) {
            old_name = kn->name;
            kn->name = name;
        }
    }
    // The hash depends on name and ns, so it is recomputed before the node is linked at its new
    // place.
    kn->hash = kernfs_name_hash(kn->name, kn->ns);
    WARN_ON(kernfs_link_sibling(kn));
    kernfs_put(old_parent);
    kfree_const(old_name);
    return 0;
}

// Returns the full name length, as strlcpy does, so a result of buflen or more means the copy was
// cut.
size_t kernfs_name(kernfs_node* kn, char* buf, size_t buflen) {
    spin_irqsave_guard lock(&kernfs_rename_lock);
    return strlcpy(buf, kn->parent ? kn->name : "/", buflen);
}

namespace {

char* kernfs_path_locked(kernfs_node* kn, char* buf, size_t buflen) {
    char* p = buf + buflen;
    *--p = '\0';
    do {
        size_t len = strlen(kn->name);
        // Needs room for the name and its slash. With buflen 8, "bc" under "a" puts the terminator
        // at 7, "/bc" at 4 and "/a" at 2, so the result is buf + 2.
        if (static_cast<size_t>(p - buf) < len + 1) {
            buf[0] = '\0';
            return nullptr;
        }
        p -= len;
        memcpy(p, kn->name, len);
        *--p = '/';
        kn = kn->parent;
    } while (kn && kn->parent);
    return p;
}

}  // namespace

// Callers must use the returned pointer, which usually lies inside buf and not at its start; null
// means that the path did not fit.
char* kernfs_path(kernfs_node* kn, char* buf, size_t buflen) {
    spin_irqsave_guard lock(&kernfs_rename_lock);
    if (!kn->parent) {
        if (buflen < 2) {
            if (buflen) buf[0] = '\0';
            return nullptr;
        }
        buf[0] = '/';
        buf[1] = '\0';
        return buf;
    }
    return kernfs_path_locked(kn, buf, buflen);
}

void pr_cont_kernfs_name(kernfs_node* kn) {
    spin_irqsave_guard lock(&kernfs_rename_lock);
    strlcpy(kernfs_pr_cont_buf, kn->parent ? kn->name : "/", sizeof(kernfs_pr_cont_buf));
    pr_cont("%s", kernfs_pr_cont_buf);
}

void pr_cont_kernfs_path(kernfs_node* kn) {
    spin_irqsave_guard lock(&kernfs_rename_lock);
    const char* p;
    if (!kn->parent) {
        p = "/";
    } else {
        p = kernfs_path_locked(kn, kernfs_pr_cont_buf, sizeof(kernfs_pr_cont_buf));
        if (!p) p = "<name too long>";
    }
    // Printed before the lock is released, since p may point into the shared buffer.
    pr_cont("%s", p);
}

// The reference is taken under the lock, so a rename cannot release the old parent first. The root
// yields null.
kernfs_node* kernfs_get_parent(kernfs_node* kn) {
    spin_irqsave_guard lock(&kernfs_rename_lock);
    kernfs_node* parent = kn->parent;
    kernfs_get(parent);
    return parent;
}

// ---- the VFS face of directories ----

namespace {

const void* mount_ns_of(dentry* d, kernfs_node* parent) {
    return kernfs_ns_enabled(parent) ? kernfs_info(d->d_sb)->ns : nullptr;
}

// Returns 1 while the cached dentry still matches its node, and 0 to make the VFS look again.
// Removal, a move, a new name or another namespace shows up here.
int kernfs_dop_revalidate(dentry* d, unsigned) {
    if (d_really_is_negative(d)) return 0;
    kernfs_node* kn = kernfs_dentry_node(d);
    mutex_guard guard(&kernfs_mutex);
    if (!kernfs_active(kn)) return 0;
    if (kernfs_dentry_node(d->d_parent) != kn->parent) return 0;
    if (d->d_name.len != strlen(kn->name) || memcmp(d->d_name.name, kn->name, d->d_name.len) != 0) return 0;
    if (kn->parent && kernfs_ns_enabled(kn->parent) && kernfs_info(d->d_sb)->ns != kn->ns) return 0;
    return 1;
}

void kernfs_dop_release(dentry* d) { kernfs_put(kernfs_dentry_node(d)); }

dentry* kernfs_iop_lookup(inode* dir, dentry* d, unsigned) {
    kernfs_node* parent = static_cast<kernfs_node*>(dir->i_private);
    // Keeps the copy below within name; a length of exactly NAME_MAX still leaves room for the
    // terminator.
    if (d->d_name.len > NAME_MAX) return ERR_PTR<dentry>(-ENAMETOOLONG);
    char name[NAME_MAX + 1];
    memcpy(name, d->d_name.name, d->d_name.len);
    name[d->d_name.len] = '\0';
    mutex_guard guard(&kernfs_mutex);
    kernfs_node* kn = kernfs_find_ns(parent, name, mount_ns_of(d, parent));
    if (!kn || !kernfs_active(kn)) {
        d_add(d, nullptr);
        return nullptr;
    }
    // This reference belongs to the dentry, and kernfs_dop_release drops it, also after the
    // -ENOMEM return below.
    kernfs_get(kn);
    d->d_fsdata = kn;
    inode* i = kernfs_get_inode(d->d_sb, kn);
    if (!i) return ERR_PTR<dentry>(-ENOMEM);
    return d_splice_alias(i, d);
}

// Leaves the tree to the owner's mkdir callback; the active reference keeps a removal of parent
// from completing while it runs.
int kernfs_iop_mkdir(inode* dir, dentry* d, u16 mode) {
    kernfs_node* parent = static_cast<kernfs_node*>(dir->i_private);
    const kernfs_dir_ops* scops = kernfs_root_of(parent)->syscall_ops;
    if (!scops || !scops->mkdir) return -EPERM;
    if (!kernfs_get_active(parent)) return -ENODEV;
    char name[NAME_MAX + 1];
    strlcpy(name, reinterpret_cast<const char*>(d->d_name.name), min<size_t>(d->d_name.len + 1, sizeof(name)));
    int ret = scops->mkdir(parent, name, mode);
    kernfs_put_active(parent);
    return ret;
}

// The active reference on kn is held across the callback, so a callback that removes kn must break
// it first, as kernfs_remove_self does.
int kernfs_iop_rmdir(inode*, dentry* d) {
    kernfs_node* kn = kernfs_dentry_node(d);
    const kernfs_dir_ops* scops = kernfs_root_of(kn)->syscall_ops;
    if (!scops || !scops->rmdir) return -EPERM;
    if (!kernfs_get_active(kn)) return -ENODEV;
    int ret = scops->rmdir(kn);
    kernfs_put_active(kn);
    return ret;
}

int kernfs_iop_rename(inode*, dentry* old_d, inode* new_dir, dentry* new_d, unsigned flags) {
    if (flags) return -EINVAL;
    kernfs_node* kn = kernfs_dentry_node(old_d);
    kernfs_node* new_parent = static_cast<kernfs_node*>(new_dir->i_private);
    const kernfs_dir_ops* scops = kernfs_root_of(kn)->syscall_ops;
    if (!scops || !scops->rename) return -EPERM;
    if (!kernfs_get_active(kn)) return -ENODEV;
    if (!kernfs_get_active(new_parent)) {
        kernfs_put_active(kn);
        return -ENODEV;
    }
    char name[NAME_MAX + 1];
    strlcpy(name, reinterpret_cast<const char*>(new_d->d_name.name), min<size_t>(new_d->d_name.len + 1, sizeof(name)));
    int ret = scops->rename(kn, new_parent, name);
    kernfs_put_active(new_parent);
    kernfs_put_active(kn);
    return ret;
}

// The listing resumes at the node emitted last while it lives, else at its hash.
kernfs_node* kernfs_dir_pos(const void* ns, kernfs_node* parent, loff_t hash, kernfs_node* pos) {
    if (pos) {
        // Judged before the put, which may free pos. A valid pos stays usable afterwards, because
        // it is active and the mutex keeps it linked.
        bool valid = kernfs_active(pos) && pos->parent == parent && static_cast<loff_t>(pos->hash) == hash;
        kernfs_put(pos);
        if (!valid) pos = nullptr;
    }
    // A fresh listing arrives with hash 2 and descends towards the first child; the end mark skips
    // the search and yields null.
    if (!pos && hash >= KERNFS_HASH_MIN && hash < KERNFS_HASH_END) {
        rbtree_node* node = parent->dir.children.top_node;
        while (node) {
            pos = rb_to_kn(node);
            if (hash < static_cast<loff_t>(pos->hash))
                node = node->left;
            else if (hash > static_cast<loff_t>(pos->hash))
                node = node->right;
            else
                break;
        }
    }
    while (pos && (!kernfs_active(pos) || pos->ns != ns)) pos = rb_to_kn(rb_next(&pos->rb));
    return pos;
}

// The node after the one emitted last. That node was emitted with the
// mutex dropped and may have been removed meanwhile: it is checked again
// (and its saved reference dropped) before the tree is walked from it.
kernfs_node* kernfs_dir_next_pos(const void* ns, kernfs_node* parent, loff_t hash, kernfs_node* pos) {
    pos = kernfs_dir_pos(ns, parent, hash, pos);
    if (pos) {
        do {
            pos = rb_to_kn(rb_next(&pos->rb));
        } while (pos && (!kernfs_active(pos) || pos->ns != ns));
    }
    return pos;
}

// Advances the position after a successful emit, so a full buffer resumes at the entry that did
// not fit.
bool emit_dots(file* f, readdir_ctx* ctx) {
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, f->f_path.dentry->d_inode->i_ino, DT_DIR)) return false;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (!dir_emit(ctx, "..", 2, f->f_path.dentry->d_parent->d_inode->i_ino, DT_DIR)) return false;
        ctx->pos = 2;
    }
    return true;
}

int kernfs_fop_readdir(file* f, readdir_ctx* ctx) {
    dentry* d = f->f_path.dentry;
    kernfs_node* parent = kernfs_dentry_node(d);
    if (!emit_dots(f, ctx)) return 0;
    mutex_lock(&kernfs_mutex);
    const void* ns = mount_ns_of(d, parent);
    for (kernfs_node* pos = kernfs_dir_pos(ns, parent, ctx->pos, static_cast<kernfs_node*>(f->private_data)); pos;
         pos = kernfs_dir_next_pos(ns, parent, ctx->pos, pos)) {
        // Saved before the emit: if the caller's buffer is full, the next call finds this position
        // and node and offers the same entry again.
        ctx->pos = pos->hash;
        // Keeps the node through the unlocked emit; the next kernfs_dir_pos call or the release of
        // the file drops this reference.
        kernfs_get(pos);
        f->private_data = pos;
        const char* name = pos->name;
        unsigned type = static_cast<unsigned>(pos->mode) >> 12;
        unsigned ino = pos->ino;
        int len = static_cast<int>(strlen(name));
        mutex_unlock(&kernfs_mutex);
        if (!dir_emit(ctx, name, len, ino, type)) return 0;
        mutex_lock(&kernfs_mutex);
    }
    mutex_unlock(&kernfs_mutex);
    // kernfs_dir_pos has already dropped the saved reference, so clearing the pointer keeps
    // release from dropping it again.
    f->private_data = nullptr;
    ctx->pos = KERNFS_HASH_END;
    return 0;
}

// A seek leaves private_data alone; when the new position differs from the saved node's hash,
// kernfs_dir_pos discards that node.
loff_t kernfs_dir_fop_llseek(file* f, loff_t offset, int whence) {
    inode* i = file_inode(f);
    mutex_guard guard(&i->i_mutex);
    return generic_file_llseek(f, offset, whence);
}

// A listing abandoned midway still holds a node here; after a complete one the pointer is null,
// which kernfs_put ignores.
int kernfs_dir_fop_release(inode*, file* f) {
    kernfs_put(static_cast<kernfs_node*>(f->private_data));
    return 0;
}

}  // namespace

const dentry_operations kernfs_dops = {
    .d_revalidate = kernfs_dop_revalidate,
    .d_release = kernfs_dop_release,
};

const inode_operations kernfs_dir_iops = {
    .lookup = kernfs_iop_lookup,
    .permission = kernfs_iop_permission,
    .mkdir = kernfs_iop_mkdir,
    .rmdir = kernfs_iop_rmdir,
    .rename2 = kernfs_iop_rename,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .setxattr = kernfs_iop_setxattr,
    .getxattr = kernfs_iop_getxattr,
    .listxattr = kernfs_iop_listxattr,
    .removexattr = kernfs_iop_removexattr,
};

const file_operations kernfs_dir_fops = {
    .llseek = kernfs_dir_fop_llseek,
    .read = generic_read_dir,
    .iterate = kernfs_fop_readdir,
    .release = kernfs_dir_fop_release,
};
