// An open context that a test holds itself, so that requests never drop
// its last reference.
#pragma once

#include <ulvek/sched.h>

#include "fs/nfs/pagelist.h"

namespace nfs {

inline void init_test_context(nfs_open_context* c, dentry* d, rpc_cred* cred) {
    atomic_set(&c->owner_context.refcount, 1);
    INIT_LIST_HEAD(&c->owner_context.siblings);
    c->owner_context.parent_context = c;
    c->owner_context.owner_files = current->files;
    c->owner_context.owner_pid = current->tgid;
    c->opened_dentry = d;
    c->opener_cred = cred;
    c->open_mode = FMODE_READ | FMODE_WRITE;
    INIT_LIST_HEAD(&c->inode_link);
}

}  // namespace nfs
