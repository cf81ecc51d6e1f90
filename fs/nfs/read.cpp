// Reading: each page becomes a read request for the part of it inside the
// file (the rest is zeroed here), requests are coalesced into READs of up
// to rsize, and the replies' completion zeroes what the server did not
// send, marks pages up to date and unlocks them.
#include <asm/cacheflush.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fscache.h>
#include <ulvek/mm.h>
#include <ulvek/pagemap.h>
#include <ulvek/slab.h>
#include <ulvek/uio.h>

#include "fscache.h"
#include "internal.h"

namespace nfs {

// Bytes of the page that lie inside the file.
u32 nfs_page_length(page* p) {
    const loff_t size = i_size_read(static_cast<address_space*>(p->mapping)->host);
    if (size <= 0) return 0;
    const unsigned long last = static_cast<unsigned long>((size - 1) >> PAGE_SHIFT);
    if (p->index < last) return PAGE_SIZE;
    if (p->index == last) return static_cast<u32>(((size - 1) & ~PAGE_MASK) + 1);
    return 0;
}

namespace {

kmem_cache* nfs_rdata_cachep;

void return_empty_page(page* p) {
    memzero_page(p, 0, PAGE_SIZE);
    flush_dcache_page(p);
    SetPageFlag(p, PG_uptodate);
    unlock_page(p);
}

// The last member of a page's group unlocks it (and offers it to the
// local cache when it was read whole).
void readpage_release(nfs_page* req) {
    page* p = req->pg;
    if (nfs_page_group_sync_on_bit(req, REQ_SYNC_UNLOCK_PAGE)) {
        inode* i = req->open_ctx->opened_dentry->d_inode;
        if (PageFlag(p, PG_uptodate) && PageFsCache(p) && test_bit(NI_FSCACHE, &NFS_I(i)->state_bits))
            __nfs_readpage_to_fscache(i, p, 0);
        unlock_page(p);
    }
    nfs_release_request(req);
}

void async_read_error(list_link* head) {
    while (!list_empty(head)) {
        nfs_page* req = container_of(head->next, nfs_page, queue_link);
        list_del_init(&req->queue_link);
        readpage_release(req);
    }
}

void read_completion(nfs_pgio_header* h) {
    if (!test_bit(HDR_NOT_SENT, &h->hdr_flags)) {
        const bool eof = test_bit(HDR_AT_EOF, &h->hdr_flags);
        const bool failed = test_bit(HDR_FAILED, &h->hdr_flags);
        unsigned long bytes = 0;
        while (!list_empty(&h->requests)) {
            nfs_page* req = container_of(h->requests.next, nfs_page, queue_link);
            if (eof) {
                if (bytes > h->good_bytes)
                    memzero_page(req->pg, req->mem_offset, req->length);
                else if (h->good_bytes - bytes < req->length)
                    memzero_page(req->pg, req->mem_offset + static_cast<u32>(h->good_bytes - bytes),
                                 req->length - static_cast<u32>(h->good_bytes - bytes));
            }
            bytes += req->length;
            if (!(failed && bytes > h->good_bytes) && nfs_page_group_sync_on_bit(req, REQ_SYNC_UPTODATE)) {
                flush_dcache_page(req->pg);
                SetPageFlag(req->pg, PG_uptodate);
            }
            list_del_init(&req->queue_link);
            readpage_release(req);
        }
    }
    h->release(h);
}

const nfs_pgio_completion_ops nfs_async_read_completion_ops = {
    .on_error = async_read_error,
    .on_complete = read_completion,
};

nfs_pgio_header* readhdr_alloc() {
    return static_cast<nfs_pgio_header*>(kmem_cache_zalloc(nfs_rdata_cachep, GFP_NOFS));
}
void readhdr_free(nfs_pgio_header* h) { kmem_cache_free(nfs_rdata_cachep, h); }

int readpage_done(rpc_task* task, nfs_pgio_header* h, inode* i) {
    const nfs_rpc_ops* ops = NFS_PROTO(i);
    if (ops->read_done) {
        const int st = ops->read_done(task, h);
        if (st) return st;
    }
    nfs_add_bytes(NFS_SERVER(i), BY_SERVER_READ, h->res.count);
    if (task->status == -ESTALE) {
        set_bit(NI_STALE, &NFS_I(i)->state_bits);
        nfs_set_cache_invalid(i, STALE_ATTRS | STALE_ACCESS);
    }
    return 0;
}

// End of file and short reads.
void readpage_result(rpc_task* task, nfs_pgio_header* h) {
    rw_call_args* a = &h->args;
    rw_call_res* r = &h->res;
    if (r->count > a->count) {
        // More than was asked for: the reply cannot be trusted.
        nfs_set_pgio_error(h, -EIO, a->offset);
        return;
    }
    if (r->eof) {
        const u64 bound = a->offset + r->count;
        spin_lock(&h->lock);
        if (bound < h->io_start + h->good_bytes) {
            set_bit(HDR_AT_EOF, &h->hdr_flags);
            clear_bit(HDR_FAILED, &h->hdr_flags);
            h->good_bytes = static_cast<unsigned long>(bound - h->io_start);
        }
        spin_unlock(&h->lock);
        return;
    }
    if (r->count == a->count) return;
    nfs_inc_stats(NFS_SERVER(h->ino), EV_SHORT_READ);
    if (r->count == 0) {
        nfs_set_pgio_error(h, -EIO, a->offset);
        return;
    }
    nfs_pgio_advance(h, r->count);
    nfs_pgio_restart(task);
}

void initiate_read(nfs_pgio_header* h, rpc_message* msg, rpc_task_params* p, int) {
    if (IS_SWAPFILE(h->ino)) p->flags |= TF_SWAPPER | TF_ROOT_CREDS;
    NFS_PROTO(h->ino)->read_setup(h, msg, p);
}

// The open context for a read: the file's, else any readable open.
nfs_open_context* read_context(file* f, inode* i) {
    nfs_open_context* ctx = nfs_file_open_context(f);
    if (ctx) return get_nfs_open_context(ctx);
    ctx = nfs_find_open_context(i, nullptr, FMODE_READ);
    if (!ctx) ctx = nfs_find_open_context(i, nullptr, FMODE_READ | FMODE_WRITE);
    return ctx;
}

// The open context for reading a locked page from the server; null with
// the page unlocked and the error in *err for a stale file or no context.
nfs_open_context* page_read_context(file* f, inode* i, page* p, int* err) {
    nfs_open_context* ctx = nullptr;
    if (NFS_STALE(i))
        *err = -ESTALE;
    else if (!(ctx = read_context(f, i)))
        *err = -EBADF;
    if (!ctx) unlock_page(p);
    return ctx;
}

struct readahead_desc {
    nfs_open_context* ctx;
    nfs_pageio* pgio;
};

// Queues one locked page; 0, or the error with the page unlocked.
int queue_page(nfs_open_context* ctx, nfs_pageio* d, page* p) {
    const u32 len = nfs_page_length(p);
    if (!len) {
        return_empty_page(p);
        return 0;
    }
    nfs_page* req = nfs_create_request(ctx, p, nullptr, 0, len);
    if (IS_ERR(req)) {
        unlock_page(p);
        return static_cast<int>(PTR_ERR(req));
    }
    if (len < PAGE_SIZE) memzero_page(p, len, PAGE_SIZE - len);
    if (nfs_pageio_add_request(d, req)) return 0;
    // A first piece already queued completes with its call.
    if (list_empty(&req->queue_link)) {
        nfs_release_request(req);
        unlock_page(p);
    }
    return d->error ? d->error : -EIO;
}

int readpage_async_filler(void* data, page* p) {
    auto* rd = static_cast<readahead_desc*>(data);
    return queue_page(rd->ctx, rd->pgio, p);
}

}  // namespace

const nfs_rw_ops nfs_rw_read_ops = {
    .io_mode = 1,
    .hdr_alloc = readhdr_alloc,
    .hdr_free = readhdr_free,
    .call_done = readpage_done,
    .call_result = readpage_result,
    .call_setup = initiate_read,
};

int nfs_init_readpagecache() {
    nfs_rdata_cachep = kmem_cache_create("nfs_read_data", sizeof(nfs_pgio_header), 0, SLAB_HWCACHE_ALIGN, nullptr);
    return nfs_rdata_cachep ? 0 : -ENOMEM;
}

void nfs_pageio_init_read(nfs_pageio* d, inode* i, const nfs_pgio_completion_ops* cops) {
    nfs_pageio_init(d, i, pnfs_pageio_ops(i, false), cops, &nfs_rw_read_ops, NFS_SERVER(i)->rsize, 0);
}

// Sends the read of one locked page without waiting; the completion
// unlocks it.
int nfs_readpage_async(nfs_open_context* ctx, inode* i, page* p) {
    nfs_pageio d;
    nfs_pageio_init_read(&d, i, &nfs_async_read_completion_ops);
    const int err = queue_page(ctx, &d, p);
    nfs_pageio_complete(&d);
    return err;
}

// The read of a locked page from the server, for a cache read that failed.
int nfs_readpage_from_server(file* f, page* p) {
    inode* i = static_cast<address_space*>(p->mapping)->host;
    int err;
    nfs_open_context* ctx = page_read_context(f, i, p, &err);
    if (!ctx) return err;
    err = nfs_readpage_async(ctx, i, p);
    put_nfs_open_context(ctx);
    return err;
}

int nfs_readpage(file* f, page* p) {
    inode* i = static_cast<address_space*>(p->mapping)->host;
    nfs_server* s = NFS_SERVER(i);
    nfs_inc_stats(s, EV_VFS_READPAGE);
    nfs_add_bytes(s, BY_READ_PAGES, 1);
    // Bytes written into the page but not yet sent would be overwritten.
    if (PageFlag(p, PG_private)) {
        const int err = nfs_wb_page(i, p);
        if (err) {
            unlock_page(p);
            return err;
        }
    }
    if (PageFlag(p, PG_uptodate)) {
        unlock_page(p);
        return 0;
    }
    int err;
    nfs_open_context* ctx = page_read_context(f, i, p, &err);
    if (!ctx) return err;
    // A synchronous mount or file reads what the server holds now. What
    // the local cache cannot give, whatever the reason, the server does.
    if (!IS_SYNC(i) && test_bit(NI_FSCACHE, &NFS_I(i)->state_bits) && __nfs_readpage_from_fscache(f, i, p) == 0) {
        put_nfs_open_context(ctx);
        return 0;
    }
    err = nfs_readpage_async(ctx, i, p);
    put_nfs_open_context(ctx);
    return err;
}

int nfs_readpages(file* f, address_space* mapping, list_link* pages, unsigned nr) {
    inode* i = mapping->host;
    nfs_server* s = NFS_SERVER(i);
    nfs_inc_stats(s, EV_VFS_READPAGES);
    if (NFS_STALE(i)) return -ESTALE;
    nfs_open_context* ctx = read_context(f, i);
    if (!ctx) return -EBADF;
    if (test_bit(NI_FSCACHE, &NFS_I(i)->state_bits)) {
        // The cache takes what it holds; the server is asked for the rest,
        // and for everything when the cache fails.
        if (__nfs_readpages_from_fscache(f, i, mapping, pages, &nr) == 0) {
            put_nfs_open_context(ctx);
            return 0;
        }
    }
    nfs_pageio d;
    nfs_pageio_init_read(&d, i, &nfs_async_read_completion_ops);
    readahead_desc rd = {ctx, &d};
    const int err = read_cache_pages(mapping, pages, readpage_async_filler, &rd);
    nfs_pageio_complete(&d);
    nfs_add_bytes(s, BY_READ_PAGES, (d.mirror.bytes_issued + PAGE_SIZE - 1) >> PAGE_SHIFT);
    put_nfs_open_context(ctx);
    return err;
}

}  // namespace nfs
