// A completed SETATTR is a barrier: attributes fetched before it, arriving
// after it, do not undo the change, whether or not the reply carried
// attributes of its own. A WRITE reply is one only when it shows the file
// grown by that write: otherwise attributes of a GETATTR sent after the
// WRITE and answered first stand.
#include <ulvek/fs.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>

#include "fs/nfs/internal.h"
#include "fs/nfs/pagelist.h"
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

KTEST_SUITE(write_reply_barrier) {
    // A GETATTR sent after the WRITE says 0644 and 4096 bytes; the
    // WRITE's reply, answered later, says 0600.
    static const struct {
        u64 offset;
        u32 count;
        u64 reply_size;
        unsigned mode_after;
        loff_t size_after;
    } cases[] = {
        {0, 100, 4096, 0644, 4096},     // a write inside the file
        {4096, 4096, 8192, 0600, 8192},  // one that grew it
    };
    for (const auto& c : cases) {
        auto* b = static_cast<test_inode_bed*>(kzalloc(sizeof(test_inode_bed), GFP_KERNEL));
        auto* h = static_cast<nfs_pgio_header*>(kzalloc(sizeof(nfs_pgio_header), GFP_KERNEL));
        KT_ASSERT(t, b && h);
        static char host[] = "server";
        b->clp.hostname = host;
        inode* i = init_test_inode_bed(b);
        i->i_mapping = &b->mapping;
        i->i_mode = S_IFREG | 0600;
        i_size_write(i, 4096);
        b->ni.attr_generation = nfs_inc_attr_generation_counter();
        // The WRITE's record is set up as it leaves, the GETATTR's after.
        nfs_fattr* w = nfs_alloc_fattr();
        nfs_fattr* g = nfs_alloc_fattr();
        KT_ASSERT(t, w && g);
        g->present = ATTR_HAS_TYPE | ATTR_HAS_MODE | ATTR_HAS_SIZE | ATTR_HAS_CTIME;
        g->file_mode = S_IFREG | 0644;
        g->byte_size = 4096;
        g->change_time = {20, 0};
        *w = *g;
        w->generation = g->generation - 1;
        w->file_mode = S_IFREG | 0600;
        w->byte_size = c.reply_size;
        w->change_time = {10, 0};
        ignore_result(nfs_refresh_inode(i, g));
        h->ino = i;
        h->args.offset = c.offset;
        h->res.count = c.count;
        h->res.fattr = w;
        nfs_writeback_update_inode(h);
        KT_EXPECT_EQ(t, static_cast<unsigned>(i->i_mode & 07777), c.mode_after);
        KT_EXPECT_EQ(t, i_size_read(i), c.size_after);
        nfs_free_fattr(w);
        nfs_free_fattr(g);
        kfree(h);
        kfree(b);
    }
}
