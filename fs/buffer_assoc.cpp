// Buffers associated with inodes: metadata blocks of the block device
// dirtied on behalf of a file, written and waited for by its fsync.
#include <ulvek/buffer_head.h>
#include <ulvek/bio.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/cred.h>
#include <ulvek/export.h>
#include <ulvek/fs.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>

// Ties dirty device buffers to an inode, so that syncing a file can write just the blocks that
// belong to it. mark_buffer_dirty_inode lists a buffer, sync_mapping_buffers writes the listed
// ones and waits, and two further functions unlink them without writing. The lists are guarded by
// the assoc_lock of the device's mapping, not the inode's, and __remove_assoc_queue expects it to
// be held.
void __remove_assoc_queue(buffer_head* bh);

namespace {

buffer_head* assoc_entry(list_link* l) { return list_entry(l, buffer_head, b_assoc_link); }

}  // namespace

int inode_has_buffers(inode* i) { return !list_empty(&i->i_data.assoc_buffers); }

void mark_buffer_dirty_inode(buffer_head* bh, inode* i) {
    address_space* mapping = i->i_mapping;
    auto* bdev_mapping = static_cast<address_space*>(bh->b_owner_page->mapping);
    mark_buffer_dirty(bh);
    // One lock guards the whole list, so an inode's buffers must all come from the same device
    // mapping.
    if (!mapping->assoc_mapping)
        mapping->assoc_mapping = bdev_mapping;
    else
        BUG_ON(mapping->assoc_mapping != bdev_mapping);
    if (!bh->b_assoc_owner) {
        spin_guard g(&bdev_mapping->assoc_lock);
        list_move_tail(&bh->b_assoc_link, &mapping->assoc_buffers);
        bh->b_assoc_owner = mapping;
    }
}
EXPORT_SYMBOL(mark_buffer_dirty_inode);

int sync_mapping_buffers(address_space* mapping) {
    address_space* bm = mapping->assoc_mapping;
    if (!bm || list_empty(&mapping->assoc_buffers)) return 0;
    spinlock* lock = &bm->assoc_lock;
    list_link* list = &mapping->assoc_buffers;
    LIST_HEAD(tmp);
    blk_plug plug;
    int err = 0;
    blk_start_plug(&plug);
    spin_lock(lock);
    while (!list_empty(list)) {
        buffer_head* bh = assoc_entry(list->next);
        address_space* owner = bh->b_assoc_owner;
        __remove_assoc_queue(bh);
        // mark_buffer_dirty_inode sets dirty and then tests the owner; this side clears the owner
        // and then tests dirty. The barrier keeps a buffer dirtied at this moment from ending up
        // on no list.
        smp_mb();
        if (buffer_dirty(bh) || buffer_locked(bh)) {
            list_add(&bh->b_assoc_link, &tmp);
            bh->b_assoc_owner = owner;
            if (buffer_dirty(bh)) {
                get_bh(bh);
                // The write may sleep, so the lock is dropped and the reference keeps the buffer.
                spin_unlock(lock);
                write_dirty_buffer(bh, WRITE_SYNC);
                __brelse(bh);
                spin_lock(lock);
            }
        }
    }
    spin_unlock(lock);
    blk_finish_plug(&plug);
    spin_lock(lock);
    while (!list_empty(&tmp)) {
        // list_add put each buffer in front, so the tail is the oldest: A, B, C are waited for in
        // that order.
        buffer_head* bh = assoc_entry(tmp.prev);
        get_bh(bh);
        address_space* owner = bh->b_assoc_owner;
        __remove_assoc_queue(bh);
        smp_mb();
        // Dirtied again since its write began, so it goes back for the next sync.
        if (buffer_dirty(bh)) {
            list_add(&bh->b_assoc_link, &owner->assoc_buffers);
            bh->b_assoc_owner = owner;
        }
        spin_unlock(lock);
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh)) err = -EIO;
        __brelse(bh);
        spin_lock(lock);
    }
    spin_unlock(lock);
    // Writes others started on buffers still listed.
    int err2 = 0;
    spin_lock(lock);
again:
    for (list_link* l = list->prev; l != list; l = l->prev) {
        buffer_head* bh = assoc_entry(l);
        if (buffer_locked(bh)) {
            get_bh(bh);
            spin_unlock(lock);
            wait_on_buffer(bh);
            if (!buffer_uptodate(bh)) err2 = -EIO;
            __brelse(bh);
            spin_lock(lock);
            // The list may have changed while the lock was dropped, so the walk starts again.
            goto again;
        }
    }
    spin_unlock(lock);
    return err ? err : err2;
}
EXPORT_SYMBOL(sync_mapping_buffers);

void invalidate_inode_buffers(inode* i) {
    if (!inode_has_buffers(i)) return;
    address_space* mapping = &i->i_data;
    address_space* bm = mapping->assoc_mapping;
    // Dirty buffers are unlinked too; they stay dirty on the device's page.
    spin_guard g(&bm->assoc_lock);
    while (!list_empty(&mapping->assoc_buffers)) __remove_assoc_queue(assoc_entry(mapping->assoc_buffers.next));
}
EXPORT_SYMBOL(invalidate_inode_buffers);

int remove_inode_buffers(inode* i) {
    if (!inode_has_buffers(i)) return 1;
    address_space* mapping = &i->i_data;
    address_space* bm = mapping->assoc_mapping;
    spin_guard g(&bm->assoc_lock);
    while (!list_empty(&mapping->assoc_buffers)) {
        buffer_head* bh = assoc_entry(mapping->assoc_buffers.next);
        // Clean buffers met before this one stay unlinked; 0 says that the list is not empty.
        if (buffer_dirty(bh)) return 0;
        __remove_assoc_queue(bh);
    }
    return 1;
}

namespace {
constinit int bdflush_warnings = 0;
}

// The flush daemon's old control call: nothing is left to control; an
// administrator's process that asks to become the daemon (func 1) exits.
extern "C" long sys_bdflush(int func, long) {
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    if (bdflush_warnings < 5) {
        bdflush_warnings++;
        printk(KERN_INFO "warning: process `%s' used the obsolete bdflush system call\n", current->comm);
        printk(KERN_INFO "Fix your initscripts?\n");
    }
    if (func == 1) do_exit(0);
    return 0;
}
