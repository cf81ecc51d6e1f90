// Regular files: open with close-to-open revalidation, reads through the
// page cache in READs of up to rsize, buffered writes sent as unstable
// WRITEs of up to wsize and made durable by COMMIT (written again when the
// server's verifier changed), flush at close and fsync.
#include <asm/cacheflush.h>
#include <uapi/ulvek/fcntl.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/filelock.h>
#include <ulvek/mm.h>
#include <ulvek/mm_types.h>
#include <ulvek/mmzone.h>
#include <ulvek/fscache.h>
#include <ulvek/netfs_pages.h>
#include <ulvek/pagemap.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/splice.h>
#include <ulvek/string.h>
#include <ulvek/uio.h>
#include <ulvek/writeback.h>

#include "fscache.h"
#include "internal.h"

namespace nfs {

namespace {

constexpr u32 MAX_BATCH_PAGES = 64;

// A page written unstably: held until a COMMIT under the same verifier.
struct commit_req {
    list_link link;
    page* p;
    write_verifier verf;
};

// The uncommitted pages of an inode hang off its mapping's private list.
struct commit_list {
    list_link head;
};

u32 batch_limit(u32 pages) { return pages > MAX_BATCH_PAGES ? MAX_BATCH_PAGES : (pages ? pages : 1); }

// ---- reading ----

// Reads pages[0..n) (contiguous, locked) with one READ per rsize, then
// zero-fills what lies past the end of the file.
int read_pages(inode* i, page** pages, u32 n) {
    nfs_server* server = NFS_SERVER(i);
    nfs_fattr* f = nfs_alloc_fattr();
    if (!f) return -ENOMEM;
    const u64 start = static_cast<u64>(pages[0]->index) << PAGE_SHIFT;
    const u32 total = n * PAGE_SIZE;
    u32 done = 0;
    int err = 0;
    nfs_inc_stats(server, n > 1 ? EV_VFS_READPAGES : EV_VFS_READPAGE);
    while (done < total) {
        u32 count = total - done;
        if (count > server->rsize) count = server->rsize;
        rw_call_args a = {NFS_FH(i), start + done, count, done & ~PAGE_MASK, pages + (done >> PAGE_SHIFT), 0};
        rw_call_res r = {f, 0, 0, false, 0, {}};
        nfs_fattr_init(f);
        const int st = NFS_PROTO(i)->read(i, &a, &r);
        if (st < 0) {
            err = st;
            break;
        }
        nfs_add_bytes(server, BY_SERVER_READ, r.count);
        done += r.count;
        if (r.eof || r.count == 0) break;
        if (r.count < count) nfs_inc_stats(server, EV_SHORT_READ);
    }
    if (!err && done < total) {
        for (u32 k = done >> PAGE_SHIFT; k < n; k++) {
            const u32 from = k == (done >> PAGE_SHIFT) ? (done & ~PAGE_MASK) : 0;
            memzero_page(pages[k], from, PAGE_SIZE - from);
        }
    }
    nfs_free_fattr(f);
    nfs_add_bytes(server, BY_READ_PAGES, n);
    // Pages the local cache made room for keep a copy there.
    if (!err && test_bit(NI_FSCACHE, &NFS_I(i)->state_bits))
        for (u32 k = 0; k < n; k++)
            if (PageFsCache(pages[k])) __nfs_readpage_to_fscache(i, pages[k], 0);
    return err;
}

int nfs_readpage(file* f, page* p) {
    inode* i = static_cast<address_space*>(p->mapping)->host;
    // A synchronous mount or file reads what the server holds now.
    if (!NFS_STALE(i) && !IS_SYNC(i) && test_bit(NI_FSCACHE, &NFS_I(i)->state_bits)) {
        const int st = __nfs_readpage_from_fscache(f, i, p);
        if (st <= 0) {
            if (st < 0) unlock_page(p);
            return st;
        }
    }
    return nfs_readpage_from_server(f, p);
}

int read_batch_io(netfs_batch* b) { return read_pages(static_cast<inode*>(b->data), b->pages, b->n); }

int nfs_readpages(file* f, address_space* mapping, list_link* pages, unsigned nr) {
    inode* i = mapping->host;
    if (NFS_STALE(i)) return -ESTALE;
    if (test_bit(NI_FSCACHE, &NFS_I(i)->state_bits)) {
        // The cache takes what it holds; the server is asked for the rest.
        const int st = __nfs_readpages_from_fscache(f, i, mapping, pages, &nr);
        if (st <= 0) return st;
    }
    auto* b = static_cast<netfs_batch*>(kmalloc(sizeof(netfs_batch), GFP_KERNEL));
    if (!b) return -ENOMEM;
    netfs_batch_init(b, false, batch_limit(NFS_SERVER(i)->rsize_pages), read_batch_io, i);
    int err = read_cache_pages(mapping, pages, netfs_readpages_fill, b);
    netfs_batch_send(b);
    if (!err) err = b->err;
    kfree(b);
    return err;
}

// ---- writing ----

// One WRITE; a reply that took nothing is an I/O error.
int write_once(inode* i, rw_call_args* a, rw_call_res* r) {
    const int st = NFS_PROTO(i)->write(i, a, r);
    if (st < 0) return st;
    return r->count ? 0 : -EIO;
}

commit_list* commits_of(inode* i, bool) { return reinterpret_cast<commit_list*>(&NFS_I(i)->commit_pages); }

// Writes pages[0..n) (contiguous, under writeback) with WRITEs of up to
// wsize; pages written unstably are held for COMMIT.
int write_pages(inode* i, page** pages, u32 n, bool stable) {
    nfs_server* server = NFS_SERVER(i);
    nfs_inode* ni = NFS_I(i);
    const u64 start = static_cast<u64>(pages[0]->index) << PAGE_SHIFT;
    const loff_t size = i_size_read(i);
    if (static_cast<loff_t>(start) >= size) return 0;
    u64 end = start + static_cast<u64>(n) * PAGE_SIZE;
    if (end > static_cast<u64>(size)) end = static_cast<u64>(size);
    const u32 total = static_cast<u32>(end - start);
    nfs_fattr* f = nfs_alloc_fattr();
    if (!f) return -ENOMEM;
    nfs_inc_stats(server, n > 1 ? EV_VFS_WRITEPAGES : EV_VFS_WRITEPAGE);
    // Without COMMIT every WRITE must be stable.
    if (!NFS_PROTO(i)->commit) stable = true;
    u32 done = 0;
    int err = 0;
    while (done < total) {
        u32 count = total - done;
        if (count > server->wsize) count = server->wsize;
        rw_call_args a = {NFS_FH(i), start + done, count, done & ~PAGE_MASK, pages + (done >> PAGE_SHIFT),
                          stable ? 2u : 0u};
        rw_call_res r = {f, 0, 0, false, 0, {}};
        nfs_fattr_init(f);
        spin_lock(&i->i_lock);
        ni->page_request_count++;
        spin_unlock(&i->i_lock);
        err = write_once(i, &a, &r);
        spin_lock(&i->i_lock);
        ni->page_request_count--;
        spin_unlock(&i->i_lock);
        if (err) break;
        if (r.count < count) nfs_inc_stats(server, EV_SHORT_WRITE);
        nfs_add_bytes(server, BY_SERVER_WRITE, r.count);
        if (r.committed != 2) {
            commit_list* cl = commits_of(i, true);
            const u32 first = done >> PAGE_SHIFT;
            const u32 last = (done + r.count - 1) >> PAGE_SHIFT;
            for (u32 k = first; cl && k <= last; k++) {
                auto* cr = static_cast<commit_req*>(kmalloc(sizeof(commit_req), GFP_NOFS));
                if (!cr) {
                    err = -ENOMEM;
                    break;
                }
                get_page(pages[k]);
                cr->p = pages[k];
                cr->verf = r.verf;
                spin_lock(&i->i_lock);
                list_add_tail(&cr->link, &cl->head);
                ni->ncommit++;
                spin_unlock(&i->i_lock);
            }
            if (!cl) err = -ENOMEM;
            if (err) break;
        }
        done += r.count;
    }
    nfs_free_fattr(f);
    nfs_add_bytes(server, BY_WRITE_PAGES, n);
    return err;
}

// The batch's data: the inode and whether its writes go out stable.
struct write_target {
    inode* i;
    bool stable;
};

int write_batch_io(netfs_batch* b) {
    auto* t = static_cast<write_target*>(b->data);
    return write_pages(t->i, b->pages, b->n, t->stable);
}

int nfs_writepages(address_space* mapping, wb_control* wbc) {
    inode* i = mapping->host;
    auto* b = static_cast<netfs_batch*>(kmalloc(sizeof(netfs_batch), GFP_NOFS));
    if (!b) return -ENOMEM;
    // A synchronous mount, or pages written again after a lost verifier,
    // go out stable.
    write_target t = {i, IS_SYNC(i) || test_bit(NI_COMMITTING, &NFS_I(i)->state_bits)};
    netfs_batch_init(b, true, batch_limit(NFS_SERVER(i)->wsize_pages), write_batch_io, &t);
    int err = write_cache_pages(mapping, wbc, netfs_writepages_fill, b);
    netfs_batch_send(b);
    if (!err) err = b->err;
    kfree(b);
    return err;
}

int nfs_writepage(page* p, wb_control*) {
    netfs_batch b;
    inode* i = static_cast<address_space*>(p->mapping)->host;
    write_target t = {i, IS_SYNC(i)};
    netfs_batch_init(&b, true, 1, write_batch_io, &t);
    netfs_batch_add(&b, p);
    netfs_batch_send(&b);
    return b.err;
}

int read_one_page(void* data, page* p) { return read_pages(static_cast<inode*>(data), &p, 1); }

int nfs_write_begin(file*, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep, void**) {
    return netfs_write_begin(mapping, pos, len, flags, pagep, read_one_page, mapping->host);
}

int nfs_write_end(file*, address_space* mapping, loff_t pos, unsigned, unsigned copied, page* p, void*) {
    nfs_server* server = NFS_SERVER(mapping->host);
    if (netfs_write_end(mapping, pos, copied, p)) nfs_inc_stats(server, EV_EXTEND_WRITE);
    nfs_inc_stats(server, EV_VFS_UPDATEPAGE);
    return static_cast<int>(copied);
}

int nfs_launder_page(page* p) {
    if (!clear_page_dirty_for_io(p)) return 0;
    return nfs_writepage(p, nullptr);
}

void nfs_invalidatepage(page* p, unsigned offset, unsigned length) {
    if (offset == 0 && length == PAGE_SIZE && PageFsCache(p))
        __nfs_fscache_invalidate_page(p, static_cast<address_space*>(p->mapping)->host);
}

// ---- direct I/O ----

// Moves data between the caller's buffer and the server through bounce
// pages, a WRITE or READ of up to wsize or rsize at a time, past the page
// cache (written back before, dropped after a write). A write of more
// than one WRITE goes unstable and each is committed; a changed verifier
// has it sent again stably from the same pages.
ssize_t nfs_direct_io(kiocb* iocb, iov_iter* it, bool write) {
    file* f = iocb->ki_filp;
    inode* i = file_inode(f);
    nfs_server* server = NFS_SERVER(i);
    int err = filemap_write_and_wait(f->f_mapping);
    if (err) return err;
    loff_t pos = iocb->ki_pos;
    if (write && (iocb->ki_flags & IOCB_APPEND)) {
        err = __nfs_revalidate_inode(server, i);
        if (err) return err;
        pos = i_size_read(i);
    }
    u32 chunk = write ? server->wsize : server->rsize;
    if (chunk > MAX_BATCH_PAGES * PAGE_SIZE) chunk = MAX_BATCH_PAGES * PAGE_SIZE;
    const u32 npages = chunk >> PAGE_SHIFT;
    page* pages[MAX_BATCH_PAGES] = {};
    nfs_fattr* fattr = nfs_alloc_fattr();
    ssize_t done = 0;
    err = fattr ? 0 : -ENOMEM;
    for (u32 k = 0; !err && k < npages; k++)
        if (!(pages[k] = alloc_page(GFP_KERNEL))) err = -ENOMEM;
    const bool single = iov_iter_count(it) <= chunk;
    while (!err && iov_iter_count(it)) {
        const u32 n = min(iov_iter_count(it), chunk);
        rw_call_args a = {NFS_FH(i), static_cast<u64>(pos), n, 0, pages, 0};
        rw_call_res r = {fattr, 0, 0, false, 0, {}};
        nfs_fattr_init(fattr);
        if (!write) {
            const int st = NFS_PROTO(i)->read(i, &a, &r);
            if (st < 0) {
                err = st;
                break;
            }
            for (u32 off = 0; off < r.count; off += PAGE_SIZE)
                copy_to_iter(page_address(pages[off >> PAGE_SHIFT]), min(r.count - off, static_cast<u32>(PAGE_SIZE)), it);
            nfs_add_bytes(server, BY_DIRECT_READ, r.count);
            pos += r.count;
            done += r.count;
            if (r.eof || r.count == 0) break;
            continue;
        }
        for (u32 off = 0; off < n; off += PAGE_SIZE)
            copy_from_iter(page_address(pages[off >> PAGE_SHIFT]), min(n - off, static_cast<u32>(PAGE_SIZE)), it);
        u32 sent = 0;
        for (int round = 0; !err && sent < n && round < 4; round++) {
            a.offset = static_cast<u64>(pos) + sent;
            a.count = n - sent;
            a.pgbase = sent;
            a.pages = pages;
            a.stable = (single || round > 0 || !NFS_PROTO(i)->commit) ? 2 : 0;
            err = write_once(i, &a, &r);
            if (err) break;
            if (r.committed != 2) {
                write_verifier wrote = r.verf;
                commit_call_args ca = {NFS_FH(i), static_cast<u64>(pos) + sent, r.count};
                commit_call_res cr = {fattr, 0, {}};
                const int cs = NFS_PROTO(i)->commit(i, &ca, &cr);
                if (cs < 0) {
                    err = cs;
                    break;
                }
                // Not durable under this verifier: the same bytes again.
                if (memcmp(wrote.data, cr.verf.data, sizeof(wrote.data))) continue;
            }
            sent += r.count;
        }
        if (!err && sent < n) err = -EIO;
        if (err) break;
        nfs_add_bytes(server, BY_DIRECT_WRITE, n);
        pos += n;
        done += n;
    }
    for (auto* p : pages)
        if (p) __free_page(p);
    nfs_free_fattr(fattr);
    if (write && done) {
        spin_lock(&i->i_lock);
        if (pos > i_size_read(i)) i_size_write(i, pos);
        spin_unlock(&i->i_lock);
        ignore_result(invalidate_inode_pages2(f->f_mapping));
    }
    iocb->ki_pos = pos;
    return done ? done : err;
}

ssize_t nfs_direct_IO(int, kiocb*, iov_iter*, loff_t) { return -EINVAL; }

}  // namespace

int nfs_readpage_from_server(file*, page* p) {
    inode* i = static_cast<address_space*>(p->mapping)->host;
    int err = NFS_STALE(i) ? -ESTALE : read_pages(i, &p, 1);
    netfs_end_read(&p, 1, err);
    return err;
}

// ---- file operations (version 4 wraps open and release) ----

int nfs_file_open(inode* i, file* f) {
    nfs_server* server = NFS_SERVER(i);
    nfs_inc_stats(server, EV_VFS_OPEN);
    int err = generic_file_open(i, f);
    if (err) return err;
    // Close-to-open: an open sees what the last close on any client wrote.
    if (!(server->mount_flags & MF_NOCTO)) {
        err = __nfs_revalidate_inode(server, i);
        if (err) return err;
    }
    nfs_fscache_open_file(i, f);
    return 0;
}

int nfs_file_flush(file* f, void*) {
    inode* i = file_inode(f);
    nfs_inc_stats(NFS_SERVER(i), EV_VFS_FLUSH);
    if (!(f->f_mode & FMODE_WRITE)) return 0;
    return nfs_wb_all(i);
}

int nfs_file_release(inode* i, file*) {
    nfs_inc_stats(NFS_SERVER(i), EV_VFS_RELEASE);
    return 0;
}

ssize_t nfs_file_read(kiocb* iocb, iov_iter* to) {
    inode* i = file_inode(iocb->ki_filp);
    if (iocb->ki_filp->f_flags & O_DIRECT) return nfs_direct_io(iocb, to, false);
    const int err = nfs_revalidate_mapping(i, iocb->ki_filp->f_mapping);
    if (err) return err;
    const ssize_t n = generic_file_read_iter(iocb, to);
    if (n > 0) nfs_add_bytes(NFS_SERVER(i), BY_NORMAL_READ, static_cast<u64>(n));
    return n;
}

ssize_t nfs_file_write(kiocb* iocb, iov_iter* from) {
    file* f = iocb->ki_filp;
    inode* i = file_inode(f);
    if (f->f_flags & O_DIRECT) return nfs_direct_io(iocb, from, true);
    int err = nfs_revalidate_mapping(i, f->f_mapping);
    if (err) return err;
    if ((f->f_flags & O_APPEND) && !(NFS_PROTO(i)->have_delegation && NFS_PROTO(i)->have_delegation(i, FMODE_WRITE))) {
        err = __nfs_revalidate_inode(NFS_SERVER(i), i);
        if (err) return err;
    }
    ssize_t n = generic_file_write_iter(iocb, from);
    if (n > 0) {
        nfs_add_bytes(NFS_SERVER(i), BY_NORMAL_WRITE, static_cast<u64>(n));
        if (IS_SYNC(i) || (f->f_flags & O_DSYNC)) {
            err = nfs_wb_all(i);
            if (err) n = err;
        }
    }
    return n;
}

loff_t nfs_file_llseek(file* f, loff_t offset, int whence) {
    if (whence != SEEK_SET && whence != SEEK_CUR) {
        inode* i = file_inode(f);
        const int err = nfs_revalidate_inode(NFS_SERVER(i), i);
        if (err < 0) return err;
    }
    return generic_file_llseek(f, offset, whence);
}

int nfs_file_fsync(file* f, loff_t, loff_t, int) {
    inode* i = file_inode(f);
    nfs_inc_stats(NFS_SERVER(i), EV_VFS_FSYNC);
    return nfs_wb_all(i);
}

ssize_t nfs_file_splice_read(file* f, loff_t* ppos, pipe_info* pipe, size_t len, unsigned flags) {
    inode* i = file_inode(f);
    const int err = nfs_revalidate_mapping(i, f->f_mapping);
    if (err) return err;
    return generic_file_splice_read(f, ppos, pipe, len, flags);
}

int nfs_file_mmap(file* f, void* vma) {
    inode* i = file_inode(f);
    const int err = nfs_revalidate_mapping(i, f->f_mapping);
    if (err) return err;
    return generic_file_mmap(f, vma);
}

// Sends COMMIT for everything written unstably. Pages whose WRITE went
// under another verifier than the COMMIT's (the server restarted between
// them) are dirtied again; 1 then asks the caller to write them again.
int nfs_commit_inode(inode* i) {
    nfs_inode* ni = NFS_I(i);
    if (!NFS_PROTO(i)->commit) return 0;
    commit_list* cl = commits_of(i, false);
    if (!cl) return 0;
    mutex_lock(&ni->commit_mutex);
    list_link todo;
    INIT_LIST_HEAD(&todo);
    spin_lock(&i->i_lock);
    list_splice_init(&cl->head, &todo);
    ni->ncommit = 0;
    spin_unlock(&i->i_lock);
    int ret = 0;
    if (!list_empty(&todo)) {
        nfs_fattr* f = nfs_alloc_fattr();
        commit_call_args a = {NFS_FH(i), 0, 0};
        commit_call_res r = {f, 0, {}};
        int st = f ? NFS_PROTO(i)->commit(i, &a, &r) : -ENOMEM;
        nfs_free_fattr(f);
        commit_req *cr, *n;
        list_for_each_entry_safe(cr, n, &todo, link) {
            list_del(&cr->link);
            if (st < 0 || memcmp(cr->verf.data, r.verf.data, sizeof(r.verf.data))) {
                // Not durable: the page goes out again.
                lock_page(cr->p);
                if (cr->p->mapping == i->i_mapping) ignore_result(set_page_dirty(cr->p));
                unlock_page(cr->p);
                if (ret == 0) ret = st < 0 ? st : 1;
            }
            page_cache_release(cr->p);
            kfree(cr);
        }
    }
    mutex_unlock(&ni->commit_mutex);
    return ret;
}

void nfs_drop_commits(inode* i) {
    commit_req *cr, *n;
    list_for_each_entry_safe(cr, n, &NFS_I(i)->commit_pages, link) {
        list_del(&cr->link);
        page_cache_release(cr->p);
        kfree(cr);
    }
    NFS_I(i)->ncommit = 0;
}

int nfs_wb_all(inode* i) {
    nfs_inode* ni = NFS_I(i);
    for (int round = 0; round < 4; round++) {
        int err = filemap_write_and_wait(i->i_mapping);
        if (err) return err;
        err = nfs_commit_inode(i);
        if (err <= 0) {
            clear_bit(NI_COMMITTING, &ni->state_bits);
            if (err == -EJUKEBOX || err == -ETIMEDOUT) continue;
            return err;
        }
        // Written again stably: nothing of it needs a later COMMIT.
        set_bit(NI_COMMITTING, &ni->state_bits);
    }
    clear_bit(NI_COMMITTING, &ni->state_bits);
    return -EIO;
}

const address_space_ops nfs_file_aops = {
    .writepage = nfs_writepage,
    .readpage = nfs_readpage,
    .writepages = nfs_writepages,
    .set_page_dirty = __set_page_dirty_nobuffers,
    .readpages = nfs_readpages,
    .write_begin = nfs_write_begin,
    .write_end = nfs_write_end,
    .invalidatepage = nfs_invalidatepage,
    .releasepage = nfs_fscache_release_page,
    .direct_IO = nfs_direct_IO,
    .launder_page = nfs_launder_page,
};

// Byte-range locks go to the server's lock manager unless the mount
// keeps them local.
int nfs_lock(file* filp, int cmd, file_lock* fl) {
    inode* i = file_inode(filp);
    nfs_server* s = NFS_SERVER(i);
    bool local = (s->mount_flags & MF_LOCAL_FCNTL) || !s->nlm_host;
    if (cmd == F_GETLK || cmd == F_GETLK64) {
        // A conflicting lock of this box answers without asking the server.
        u8 type = fl->fl_type;
        posix_test_lock(filp, fl);
        if (fl->fl_type != F_UNLCK || local) return 0;
        fl->fl_type = type;
    } else if (cmd == F_CANCELLK) {
        return 0;
    } else if (local) {
        return posix_lock_file_wait(filp, fl);
    }
    return nlmclnt_proc(s->nlm_host, NFS_FH(i)->bytes, NFS_FH(i)->length, filp, cmd, fl);
}

const file_operations nfs_file_operations = {
    .llseek = nfs_file_llseek,
    .read = new_sync_read,
    .write = new_sync_write,
    .read_iter = nfs_file_read,
    .write_iter = nfs_file_write,
    .mmap = nfs_file_mmap,
    .open = nfs_file_open,
    .flush = nfs_file_flush,
    .release = nfs_file_release,
    .fsync = nfs_file_fsync,
    .splice_read = nfs_file_splice_read,
    .lock = nfs_lock,
};

}  // namespace nfs
