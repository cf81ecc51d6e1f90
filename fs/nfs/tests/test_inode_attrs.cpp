// Merging fetched attributes: a directory brings the mount's file-system
// id along when the server moved it (not an automount point, whose id is
// another file system's by design, nor a file), and under a read
// delegation the caches a change would invalidate stay unless a recheck
// was forced.
#include <ulvek/fs.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>

#include "fs/nfs/internal.h"
#include "fs/nfs/tests/test_inode_bed.h"

using namespace nfs;

namespace {

bool delegated;
bool read_delegation(inode*, u32) { return delegated; }

test_inode_bed* new_bed(u16 mode) {
    auto* b = static_cast<test_inode_bed*>(kzalloc(sizeof(test_inode_bed), GFP_KERNEL));
    if (!b) return nullptr;
    static char host[] = "server";
    b->clp.hostname = host;
    b->ops.have_delegation = read_delegation;
    inode* i = init_test_inode_bed(b);
    i->i_mapping = &b->mapping;
    i->i_mode = mode;
    b->server.fsid = {1, 1};
    b->ni.attr_generation = nfs_inc_attr_generation_counter();
    return b;
}

}  // namespace

KTEST_SUITE(inode_fsid_follows_server) {
    static const struct {
        u16 mode;
        u32 flags;
        u64 fsid_after;
    } cases[] = {
        {S_IFDIR | 0755, 0, 2},           // a directory: the mount's id moves
        {S_IFDIR | 0755, S_AUTOMOUNT, 1},  // the root of another file system
        {S_IFREG | 0644, 0, 1},           // a file says nothing of the mount
    };
    for (const auto& c : cases) {
        test_inode_bed* b = new_bed(c.mode);
        nfs_fattr* f = nfs_alloc_fattr();
        KT_ASSERT(t, b && f);
        inode* i = &b->ni.base_inode;
        i->i_flags = c.flags;
        f->present = ATTR_HAS_TYPE | ATTR_HAS_FSID;
        f->file_mode = c.mode;
        f->fs_id = {2, 2};
        KT_EXPECT_EQ(t, nfs_refresh_inode(i, f), 0);
        KT_EXPECT_EQ(t, b->server.fsid.major, c.fsid_after);
        KT_EXPECT_EQ(t, b->server.fsid.minor, c.fsid_after);
        nfs_free_fattr(f);
        kfree(b);
    }
}

KTEST_SUITE(inode_caches_kept_under_delegation) {
    static const struct {
        bool delegation;
        u32 validity_before;
        bool access_stale_after;
    } cases[] = {
        {false, 0, true},             // no delegation: a new mode stales the access cache
        {true, 0, false},             // under one: the change is ours
        {true, RECHECK_FORCED, true},  // unless a recheck was forced
    };
    for (const auto& c : cases) {
        test_inode_bed* b = new_bed(S_IFREG | 0600);
        nfs_fattr* f = nfs_alloc_fattr();
        KT_ASSERT(t, b && f);
        inode* i = &b->ni.base_inode;
        delegated = c.delegation;
        b->ni.validity = c.validity_before;
        f->present = ATTR_HAS_TYPE | ATTR_HAS_MODE;
        f->file_mode = S_IFREG | 0644;
        KT_EXPECT_EQ(t, nfs_refresh_inode(i, f), 0);
        KT_EXPECT_EQ(t, i->i_mode & 07777, 0644);
        KT_EXPECT_EQ(t, (b->ni.validity & STALE_ACCESS) != 0, c.access_stale_after);
        nfs_free_fattr(f);
        kfree(b);
    }
    delegated = false;
}
