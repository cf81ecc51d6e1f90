// Key permissions: the owner, group or other field of a key's mask, plus the
// possessor field for a key reached through the caller's own keyrings.
#include "internal.h"

#include <ulvek/errno.h>

int key_task_permission(key_ref_t key_ref, const cred* c, key_perm_t perm) {
    const key* k = key_ref_to_ptr(key_ref);
    key_perm_t kperm;
    if (k->uid == c->fsuid) {
        kperm = k->perm >> 16;
    } else if (k->gid != INVALID_UID && (k->perm & KEY_GRP_ALL) &&
               (k->gid == c->fsgid || groups_search(c->group_info, k->gid))) {
        kperm = k->perm >> 8;
    } else {
        kperm = k->perm;
    }
    if (is_key_possessed(key_ref)) kperm |= k->perm >> 24;
    kperm &= KEY_NEED_ALL;
    return (kperm & perm) == perm ? 0 : -EACCES;
}
