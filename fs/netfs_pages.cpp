// Page-cache glue shared by the network file systems: batches of
// contiguous pages per request, and partial-page writes.
#include <asm/cacheflush.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/netfs_pages.h>
#include <ulvek/pagemap.h>
#include <ulvek/writeback.h>

// Collects locked pages with consecutive indexes into one request and settles their flags and
// locks when the io callback returns. Adding a page sends the batch first when it is full or the
// page does not follow the last one, so the last run stays in the batch until netfs_batch_send is
// called once more. Buffered writes take a separate path: netfs_write_begin returns a page locked
// and referenced, and netfs_write_end dirties, unlocks and releases it. A limit of 0 becomes 1
// here.
void netfs_batch_init(netfs_batch* b, bool write, u32 limit, netfs_batch_io io, void* data) {
    b->n = 0;
    b->limit = limit == 0 ? 1 : limit > NETFS_BATCH_MAX ? NETFS_BATCH_MAX : limit;
    b->err = 0;
    b->write = write;
    b->io = io;
    b->data = data;
}

void netfs_end_read(page** pages, u32 n, int err) {
    for (u32 k = 0; k < n; k++) {
        flush_dcache_page(pages[k]);
        SetPageFlag(pages[k], err ? PG_error : PG_uptodate);
        unlock_page(pages[k]);
    }
}

void netfs_batch_send(netfs_batch* b) {
    if (!b->n) return;
    const int err = b->io(b);
    for (u32 k = 0; k < b->n; k++) {
        page* p = b->pages[k];
        if (b->write) {
            if (err) {
                SetPageFlag(p, PG_error);
                mapping_set_error(static_cast<address_space*>(p->mapping), err);
            }
            end_page_writeback(p);
        }
    }
    if (!b->write) {
        netfs_end_read(b->pages, b->n, err);
        for (u32 k = 0; k < b->n; k++) page_cache_release(b->pages[k]);
    }
    // The first error is kept across later sends, and emptying the batch makes it ready for the
    // next run.
    if (err && !b->err) b->err = err;
    b->n = 0;
}

void netfs_batch_add(netfs_batch* b, page* p) {
    // With pages 7 and 8 held and a limit of 4, page 9 joins them, but page 11 sends the two first
    // and starts a new run.
    if (b->n && (b->n == b->limit || b->pages[b->n - 1]->index + 1 != p->index)) netfs_batch_send(b);
    if (b->write) {
        // Writeback is marked while the page is still locked, so a writer that locks it next waits
        // in netfs_write_begin.
        __test_set_page_writeback(p, false);
        unlock_page(p);
    } else {
        get_page(p);
    }
    b->pages[b->n++] = p;
}

int netfs_readpages_fill(void* batch, page* p) {
    netfs_batch_add(static_cast<netfs_batch*>(batch), p);
    return 0;
}

int netfs_writepages_fill(page* p, wb_control*, void* batch) {
    netfs_batch_add(static_cast<netfs_batch*>(batch), p);
    return 0;
}

int netfs_write_begin(address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                      int (*read_page)(void* data, page* p), void* data) {
    inode* i = mapping->host;
    page* p = grab_cache_page_write_begin(mapping, pos >> PAGE_SHIFT, flags);
    if (!p) return -ENOMEM;
    wait_on_page_writeback(p);
    if (!PageFlag(p, PG_uptodate) && len != PAGE_SIZE) {
        const u32 off = pos & ~PAGE_MASK;
        // The page starts at or past the end of the file, so there is nothing to read. With
        // 4096-byte pages, pos 8292 and len 50, bytes 0-99 and 150-4095 are zeroed.
        if (i_size_read(i) <= static_cast<loff_t>(pos & PAGE_MASK)) {
            memzero_page(p, 0, off);
            memzero_page(p, off + len, PAGE_SIZE - off - len);
        } else {
            // A positive answer leaves the page as it is: the file system's
            // write end sends what was copied into it at once.
            const int err = read_page(data, p);
            if (err < 0) {
                unlock_page(p);
                page_cache_release(p);
                return err;
            }
            if (err) {
                *pagep = p;
                return 0;
            }
        }
        SetPageFlag(p, PG_uptodate);
    }
    *pagep = p;
    return 0;
}

bool netfs_write_end(address_space* mapping, loff_t pos, unsigned copied, page* p) {
    inode* i = mapping->host;
    if (!PageFlag(p, PG_uptodate)) {
        const u32 endoff = (pos + copied) & ~PAGE_MASK;
        if (endoff) memzero_page(p, endoff, PAGE_SIZE - endoff);
        SetPageFlag(p, PG_uptodate);
    }
    flush_dcache_page(p);
    // The lock joins the comparison and the update, so a shorter concurrent write cannot move the
    // size back.
    spin_lock(&i->i_lock);
    const bool grew = pos + copied > i_size_read(i);
    if (grew) i_size_write(i, pos + copied);
    spin_unlock(&i->i_lock);
    ignore_result(set_page_dirty(p));
    unlock_page(p);
    page_cache_release(p);
    return grew;
}
