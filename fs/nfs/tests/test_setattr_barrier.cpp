// A completed SETATTR is a barrier: attributes fetched before it, arriving
// after it, do not undo the change, whether or not the reply carried
// attributes of its own.
#include <ulvek/fs.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>

#include "fs/nfs/internal.h"
#include "fs/nfs/tests/test_inode_bed.h"

using namespace nfs;

KTEST_SUITE(setattr_barrier) {
    auto* b = static_cast<test_inode_bed*>(kzalloc(sizeof(test_inode_bed), GFP_KERNEL));
    KT_ASSERT(t, b);
    static char host[] = "server";
    b->clp.hostname = host;
    inode* i = init_test_inode_bed(b);
    i->i_mapping = &b->mapping;
    i->i_mode = S_IFREG | 0600;
    b->ni.attr_generation = nfs_inc_attr_generation_counter();
    // A GETATTR goes out while the file is still 0600...
    nfs_fattr* before = nfs_alloc_fattr();
    nfs_fattr* none = nfs_alloc_fattr();
    KT_ASSERT(t, before && none);
    before->present = ATTR_HAS_TYPE | ATTR_HAS_MODE;
    before->file_mode = S_IFREG | 0600;
    // ...a chmod completes with no attributes in its reply...
    iattr attr = {};
    attr.ia_valid = ATTR_MODE;
    attr.ia_mode = 0644;
    nfs_setattr_update_inode(i, &attr, none);
    KT_EXPECT_EQ(t, i->i_mode & 07777, 0644);
    // ...and the older answer comes back: the mode stays as set.
    ignore_result(nfs_refresh_inode(i, before));
    KT_EXPECT_EQ(t, i->i_mode & 07777, 0644);
    nfs_free_fattr(before);
    nfs_free_fattr(none);
    kfree(b);
}
