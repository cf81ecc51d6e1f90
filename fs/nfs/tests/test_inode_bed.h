// An inode of a mount with no server behind it: a version table the test
// fills, its client and server records, a super block and a mapping.
#pragma once

#include <ulvek/fs.h>
#include <ulvek/spinlock.h>

#include "fs/nfs/internal.h"

namespace nfs {

struct test_inode_bed {
    nfs_rpc_ops ops;
    nfs_client clp;
    nfs_server server;
    nfs_iostats stats;
    super_block sb;
    address_space mapping;
    nfs_inode ni;
};

// B zeroed by the caller.
inline inode* init_test_inode_bed(test_inode_bed* b) {
    b->clp.rpc_ops = &b->ops;
    b->server.owner_client = &b->clp;
    b->server.io_stats = &b->stats;
    b->sb.s_fs_info = &b->server;
    inode* i = &b->ni.base_inode;
    spin_lock_init(&i->i_lock);
    i->i_sb = &b->sb;
    b->mapping.host = i;
    return i;
}

}  // namespace nfs
