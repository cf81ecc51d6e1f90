// What an attribute change sends: clearing set-id bits is no mode change,
// a size equal to the current one is no size change, the change time is
// never sent, and a request left with nothing to change sends nothing.
// A completed size change the local limits refuse leaves the cached size.
#include <ulvek/fs.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>

#include "fs/nfs/internal.h"
#include "fs/nfs/tests/test_inode_bed.h"

using namespace nfs;

namespace {

int calls;
u32 sent;  // the change mask of the last SETATTR

int record_setattr(dentry* d, nfs_fattr* f, iattr* attr) {
    calls++;
    sent = attr->ia_valid;
    nfs_fattr_init(f);
    nfs_setattr_update_inode(d->d_inode, attr, f);
    return 0;
}

int no_delegation(inode*) { return 0; }

}  // namespace

KTEST_SUITE(nfs_setattr_mask) {
    static const struct {
        u32 valid;
        loff_t size;
        int calls;
        u32 sent;
        loff_t size_after;
    } cases[] = {
        {ATTR_MODE | ATTR_KILL_SUID | ATTR_CTIME, 0, 0, 0, 4096},     // a write clearing set-user-id
        {ATTR_SIZE | ATTR_CTIME | ATTR_FILE | ATTR_OPEN, 4096, 0, 0, 4096},  // truncate to the size it has
        {ATTR_SIZE | ATTR_MTIME | ATTR_CTIME, 4096, 1, ATTR_MTIME, 4096},
        {ATTR_SIZE | ATTR_MTIME | ATTR_CTIME, 100, 1, ATTR_SIZE | ATTR_MTIME, 100},
        {ATTR_MODE | ATTR_UID | ATTR_CTIME, 0, 1, ATTR_MODE | ATTR_UID, 4096},
        {ATTR_SIZE, 1 << 20, 1, ATTR_SIZE, 4096},  // over the mount's limit: the server's size stands
    };
    for (const auto& c : cases) {
        auto* b = static_cast<test_inode_bed*>(kzalloc(sizeof(test_inode_bed), GFP_KERNEL));
        KT_ASSERT(t, b);
        b->ops.setattr = record_setattr;
        b->ops.return_delegation = no_delegation;
        inode* i = init_test_inode_bed(b);
        address_space_init_once(&b->mapping);
        b->mapping.host = i;
        i->i_mapping = &b->mapping;
        b->sb.s_maxbytes = 65536;
        i->i_mode = S_IFREG | 0644;
        i_size_write(i, 4096);
        dentry d = {};
        d.d_inode = i;
        calls = 0;
        sent = 0;
        iattr attr = {};
        attr.ia_valid = c.valid;
        attr.ia_size = c.size;
        attr.ia_mode = 0600;
        KT_EXPECT_EQ(t, nfs_setattr(&d, &attr), 0);
        KT_EXPECT_EQ(t, calls, c.calls);
        KT_EXPECT_EQ(t, sent, c.sent);
        KT_EXPECT_EQ(t, i_size_read(i), c.size_after);
        // Only a size change the server made counts as a truncation.
        KT_EXPECT_EQ(t, b->stats.events[EV_SETATTR_TRUNC], (c.sent & ATTR_SIZE) ? 1u : 0u);
        kfree(b);
    }
}
