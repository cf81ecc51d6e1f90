// Active references for asynchronous calls: one per server record however
// many users, and none on a super block that is already going away.
#include <ulvek/ktest.h>
#include <ulvek/slab.h>

#include "fs/nfs/internal.h"
#include "fs/nfs/pagelist.h"

using namespace nfs;

KTEST_SUITE(sb_active_references) {
    struct bed {
        nfs_server server;
        super_block sb;
    };
    auto* b = static_cast<bed*>(kzalloc(sizeof(bed), GFP_KERNEL));
    KT_ASSERT(t, b);
    b->sb.s_fs_info = &b->server;
    // Being torn down: refused, nothing counted.
    KT_EXPECT(t, !nfs_sb_active(&b->sb));
    KT_EXPECT_EQ(t, atomic_read(&b->sb.s_active), 0);
    KT_EXPECT_EQ(t, atomic_read(&b->server.active_count), 0);
    // Mounted once: the first user takes one reference, later users none.
    atomic_set(&b->sb.s_active, 1);
    KT_EXPECT(t, nfs_sb_active(&b->sb));
    KT_EXPECT(t, nfs_sb_active(&b->sb));
    KT_EXPECT(t, nfs_sb_active(&b->sb));
    KT_EXPECT_EQ(t, atomic_read(&b->sb.s_active), 2);
    KT_EXPECT_EQ(t, atomic_read(&b->server.active_count), 3);
    // Two of the three give theirs back without touching the super block.
    nfs_sb_deactive(&b->sb);
    nfs_sb_deactive(&b->sb);
    KT_EXPECT_EQ(t, atomic_read(&b->sb.s_active), 2);
    KT_EXPECT_EQ(t, atomic_read(&b->server.active_count), 1);
    kfree(b);
}
