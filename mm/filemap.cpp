// The page cache: file pages indexed per mapping, their locks, and the
// generic read and write paths of files kept in memory. Readahead,
// writeback and the LRU come with the rest of the page-cache layer; every
// page here is backed only by memory, so reads fill holes through the
// file system's readpage and writes leave pages dirty in place.
#include <asm/uaccess.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/mm.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>
#include <ulvek/swap.h>
#include <ulvek/wait.h>

void lock_page(page* p) {
    while (test_and_set_bit(PG_locked, &p->flags))
        out_of_line_wait_on_bit(&p->flags, PG_locked, bit_wait_io, TASK_UNINTERRUPTIBLE);
}

void unlock_page(page* p) {
    BUG_ON(!PageFlag(p, PG_locked));
    clear_bit(PG_locked, &p->flags);
    smp_mb();
    wake_up_bit(&p->flags, PG_locked);
}

void page_cache_release(page* p) { put_page(p); }

page* find_get_page(address_space* mapping, unsigned long index) {
    rcu_read_guard rcu;
    for (;;) {
        auto* p = static_cast<page*>(radix_tree_lookup(&mapping->page_tree, index));
        if (!p) return nullptr;
        if (!atomic_inc_not_zero(&p->_count)) continue;
        // It may have been removed and reused meanwhile.
        if (p->mapping == mapping && p->index == index) return p;
        page_cache_release(p);
    }
}

page* find_lock_page(address_space* mapping, unsigned long index) {
    for (;;) {
        page* p = find_get_page(mapping, index);
        if (!p) return nullptr;
        lock_page(p);
        if (p->mapping == mapping) return p;
        // Truncated while we waited for the lock.
        unlock_page(p);
        page_cache_release(p);
    }
}

int add_to_page_cache_lru(page* p, address_space* mapping, unsigned long index, gfp_t gfp) {
    int err = radix_tree_maybe_preload(gfp);
    if (err) return err;
    set_bit(PG_locked, &p->flags);
    get_page(p);  // the cache's own reference
    p->mapping = mapping;
    p->index = index;
    spin_lock_irq(&mapping->tree_lock);
    err = radix_tree_insert(&mapping->page_tree, index, p);
    if (!err) mapping->nrpages++;
    spin_unlock_irq(&mapping->tree_lock);
    radix_tree_preload_end();
    if (err) {
        p->mapping = nullptr;
        clear_bit(PG_locked, &p->flags);
        atomic_dec(&p->_count);
        return err;
    }
    lru_cache_add(p);
    return 0;
}

page* find_or_create_page(address_space* mapping, unsigned long index, gfp_t gfp) {
    for (;;) {
        page* p = find_lock_page(mapping, index);
        if (p) return p;
        p = alloc_page(gfp);
        if (!p) return nullptr;
        int err = add_to_page_cache_lru(p, mapping, index, gfp);
        if (!err) return p;
        page_cache_release(p);
        if (err != -EEXIST) return nullptr;
    }
}

page* grab_cache_page_write_begin(address_space* mapping, unsigned long index, unsigned) {
    return find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
}

// Caller holds the page lock.
void delete_from_page_cache(page* p) {
    address_space* mapping = static_cast<address_space*>(p->mapping);
    spin_lock_irq(&mapping->tree_lock);
    radix_tree_delete_item(&mapping->page_tree, p->index, p);
    mapping->nrpages--;
    p->mapping = nullptr;
    spin_unlock_irq(&mapping->tree_lock);
    ClearPageFlag(p, PG_dirty);
    ClearPageFlag(p, PG_uptodate);
    page_cache_release(p);
}

int __set_page_dirty_no_writeback(page* p) {
    if (!PageFlag(p, PG_dirty)) return !test_and_set_bit(PG_dirty, &p->flags);
    return 0;
}

int filemap_write_and_wait(address_space* mapping) {
    // Pages of memory-backed mappings have nowhere to be written.
    int err = mapping->wb_err;
    mapping->wb_err = 0;
    return err;
}

// Drops every page from lstart on; the partial page at lstart keeps its
// head and has its tail zeroed.
void truncate_inode_pages(address_space* mapping, loff_t lstart) {
    unsigned long start = (lstart + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT;
    unsigned partial = lstart & (PAGE_CACHE_SIZE - 1);
    if (partial) {
        page* p = find_lock_page(mapping, lstart >> PAGE_CACHE_SHIFT);
        if (p) {
            memset(static_cast<char*>(page_address(p)) + partial, 0, PAGE_CACHE_SIZE - partial);
            unlock_page(p);
            page_cache_release(p);
        }
    }
    while (mapping->nrpages) {
        page* batch[16];
        unsigned n;
        {
            rcu_read_guard rcu;
            n = radix_tree_gang_lookup(&mapping->page_tree, reinterpret_cast<void**>(batch), start, 16);
            for (unsigned k = 0; k < n; k++) get_page(batch[k]);
        }
        if (!n) break;
        for (unsigned k = 0; k < n; k++) {
            page* p = batch[k];
            lock_page(p);
            if (p->mapping == mapping) {
                start = p->index + 1;
                delete_from_page_cache(p);
            }
            unlock_page(p);
            page_cache_release(p);
        }
        cond_resched();
    }
}

void truncate_inode_pages_final(address_space* mapping) { truncate_inode_pages(mapping, 0); }

void truncate_pagecache(inode* i, loff_t newsize) { truncate_inode_pages(i->i_mapping, newsize); }

void truncate_setsize(inode* i, loff_t newsize) {
    i_size_write(i, newsize);
    truncate_pagecache(i, newsize);
}

namespace {

// The page at index, read through the file system when not cached yet.
page* read_cache_page_for(file* f, address_space* mapping, unsigned long index, int* err) {
    page* p = find_get_page(mapping, index);
    if (p && PageFlag(p, PG_uptodate)) return p;
    if (!p) {
        p = alloc_page(mapping_gfp_mask(mapping));
        if (!p) {
            *err = -ENOMEM;
            return nullptr;
        }
        int e = add_to_page_cache_lru(p, mapping, index, mapping_gfp_mask(mapping));
        if (e) {
            page_cache_release(p);
            if (e == -EEXIST) return read_cache_page_for(f, mapping, index, err);
            *err = e;
            return nullptr;
        }
    } else {
        lock_page(p);
        if (PageFlag(p, PG_uptodate) || !p->mapping) {
            unlock_page(p);
            return p;
        }
    }
    // The page is locked here; readpage unlocks it.
    int e = mapping->a_ops->readpage ? mapping->a_ops->readpage(f, p) : -EIO;
    if (e) {
        page_cache_release(p);
        *err = e;
        return nullptr;
    }
    lock_page(p);
    unlock_page(p);
    if (!PageFlag(p, PG_uptodate)) {
        page_cache_release(p);
        *err = -EIO;
        return nullptr;
    }
    return p;
}

}  // namespace

ssize_t generic_file_read_iter(kiocb* iocb, iov_iter* iter) {
    file* f = iocb->ki_filp;
    address_space* mapping = f->f_mapping;
    inode* i = mapping->host;
    loff_t pos = iocb->ki_pos;
    ssize_t done = 0;
    int err = 0;
    if (pos >= i->i_sb->s_maxbytes) return 0;
    while (iov_iter_count(iter)) {
        loff_t isize = i_size_read(i);
        if (pos >= isize) break;
        unsigned long index = pos >> PAGE_CACHE_SHIFT;
        size_t offset = pos & (PAGE_CACHE_SIZE - 1);
        size_t nr = PAGE_CACHE_SIZE - offset;
        if (static_cast<loff_t>(nr) > isize - pos) nr = isize - pos;
        page* p = read_cache_page_for(f, mapping, index, &err);
        if (!p) break;
        size_t copied = copy_page_to_iter(p, offset, nr, iter);
        page_cache_release(p);
        done += copied;
        pos += copied;
        if (copied < nr) {
            err = -EFAULT;
            break;
        }
        cond_resched();
    }
    iocb->ki_pos = pos;
    if (!(f->f_flags & O_NOATIME)) touch_atime(&f->f_path);
    return done ? done : err;
}

ssize_t generic_perform_write(file* f, iov_iter* i, loff_t pos) {
    address_space* mapping = f->f_mapping;
    const address_space_ops* a_ops = mapping->a_ops;
    ssize_t written = 0;
    do {
        size_t offset = pos & (PAGE_CACHE_SIZE - 1);
        size_t bytes = PAGE_CACHE_SIZE - offset;
        if (bytes > iov_iter_count(i)) bytes = iov_iter_count(i);
        page* p;
        void* fsdata = nullptr;
        int status = a_ops->write_begin(f, mapping, pos, bytes, 0, &p, &fsdata);
        if (status < 0) return written ? written : status;
        size_t copied = copy_page_from_iter(p, offset, bytes, i);
        status = a_ops->write_end(f, mapping, pos, bytes, copied, p, fsdata);
        if (status < 0) return written ? written : status;
        pos += status;
        written += status;
        if (copied < bytes) return written ? written : -EFAULT;
        cond_resched();
    } while (iov_iter_count(i));
    return written;
}

ssize_t generic_file_write_iter(kiocb* iocb, iov_iter* from) {
    file* f = iocb->ki_filp;
    inode* i = f->f_mapping->host;
    mutex_lock(&i->i_mutex);
    if (iocb->ki_flags & IOCB_APPEND) iocb->ki_pos = i_size_read(i);
    loff_t pos = iocb->ki_pos;
    ssize_t ret = 0;
    size_t count = iov_iter_count(from);
    if (count) {
        loff_t limit = i->i_sb->s_maxbytes;
        if (!(f->f_flags & O_LARGEFILE) && limit > MAX_NON_LFS) limit = MAX_NON_LFS;
        if (pos >= limit) {
            ret = -EFBIG;
            goto out;
        }
        if (static_cast<loff_t>(count) > limit - pos) from->bytes_left = limit - pos;
        ret = file_remove_suid(f);
        if (ret) goto out;
        ret = file_update_time(f);
        if (ret) goto out;
        ret = generic_perform_write(f, from, pos);
        if (ret > 0) iocb->ki_pos = pos + ret;
    }
out:
    mutex_unlock(&i->i_mutex);
    return ret;
}

void page_cache_init() {}

page* read_mapping_page(address_space* mapping, unsigned long index, file* f) {
    int err = 0;
    page* p = read_cache_page_for(f, mapping, index, &err);
    return p ? p : static_cast<page*>(ERR_PTR(err));
}
