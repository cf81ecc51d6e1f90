// kernfs symbolic links: a link node holds its target, and following it
// builds the path from the link's directory to the target at every follow.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/gfp.h>
#include <ulvek/mm.h>
#include <ulvek/namei.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>

#include "kernfs-internal.h"

namespace {

// Builds a relative path in two parts, "../" steps up to a shared ancestor and then names down to
// the target. A link in /a/b to /a/c/d gives "../c/d". Following runs this under kernfs_mutex into
// a fresh zeroed buffer, which is also the cookie that kernfs_iop_put_link frees.
int kernfs_get_target_path(kernfs_node* parent, kernfs_node* target, char* path) {
    char* s = path;
    kernfs_node* base = parent;
    // Climb from the link's directory to the first ancestor of the target.
    while (base->parent) {
        // The search starts above the target, so a target that is itself an ancestor still ends in
        // its name: /a/b/l to /a gives "../../a".
        kernfs_node* kn = target->parent;
        while (kn->parent && base != kn) kn = kn->parent;
        if (base == kn) break;
        // The strict bound here and below leaves the last byte zero as the terminator.
        if (s - path + 3 >= static_cast<long>(PATH_MAX)) return -ENAMETOOLONG;
        memcpy(s, "../", 3);
        s += 3;
        base = base->parent;
    }
    size_t len = 0;
    // Each name counts one extra byte for a slash; the surplus one is taken off below. "c/d"
    // counts 4, then 3.
    for (kernfs_node* kn = target; kn->parent && kn != base; kn = kn->parent) len += strlen(kn->name) + 1;
    if (len < 2) return -EINVAL;
    --len;
    if ((s - path) + len >= PATH_MAX) return -ENAMETOOLONG;
    // Fill the names in from the end.
    for (kernfs_node* kn = target; kn->parent && kn != base; kn = kn->parent) {
        size_t slen = strlen(kn->name);
        len -= slen;
        memcpy(s + len, kn->name, slen);
        // No slash goes before the first name, where len has reached 0.
        if (len) s[--len] = '/';
    }
    return 0;
}

const char* kernfs_iop_follow_link(dentry* d, void** cookie) {
    auto* page = static_cast<char*>(kzalloc(PATH_MAX, GFP_KERNEL));
    if (!page) return ERR_PTR<const char>(-ENOMEM);
    kernfs_node* kn = kernfs_dentry_node(d);
    int error;
    {
        // The measuring and filling passes must see the same names and parents, or the offsets
        // would not match.
        mutex_guard guard(&kernfs_mutex);
        error = kernfs_get_target_path(kn->parent, kn->symlink.target_kn, page);
    }
    if (error) {
        // The cookie is not set on failure, so the buffer has to be freed here.
        kfree(page);
        return ERR_PTR<const char>(error);
    }
    *cookie = page;
    return page;
}

void kernfs_iop_put_link(inode*, void* cookie) { kfree(cookie); }

}  // namespace

kernfs_node* kernfs_create_link(kernfs_node* parent, const char* name, kernfs_node* target) {
    kernfs_node* kn = kernfs_new_node(parent, name, S_IFLNK | S_IRWXUGO, KERNFS_LINK);
    if (!kn) return ERR_PTR<kernfs_node>(-ENOMEM);
    // Under a parent with namespaces, the link carries its target's tag.
    if (kernfs_ns_enabled(parent)) kn->ns = target->ns;
    kn->symlink.target_kn = target;
    // Taken before the link is added, because from then on it can be followed.
    kernfs_get(target);
    int error = kernfs_add_one(kn);
    if (!error) return kn;
    kernfs_put(kn);
    return ERR_PTR<kernfs_node>(error);
}

const inode_operations kernfs_symlink_iops = {
    .follow_link = kernfs_iop_follow_link,
    .permission = kernfs_iop_permission,
    .readlink = generic_readlink,
    .put_link = kernfs_iop_put_link,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .setxattr = kernfs_iop_setxattr,
    .getxattr = kernfs_iop_getxattr,
    .listxattr = kernfs_iop_listxattr,
    .removexattr = kernfs_iop_removexattr,
};
