// Open files and their data: server handles per open, reads and writes
// through the page cache in rsize and wsize requests (cache=loose, and
// mmap in every mode), or straight between the caller and the server
// (cache=none, and cache=strict while no oplock lets the client cache).
#include <asm/cacheflush.h>
#include <ulvek/cpumask.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/filelock.h>
#include <ulvek/fs_struct.h>
#include <ulvek/fscache.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/netfs_pages.h>
#include <ulvek/pagemap.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/splice.h>
#include <ulvek/string.h>
#include <ulvek/uio.h>
#include <ulvek/writeback.h>

#include "cifsglob.h"

namespace cifs {

u32 access_of(u32 flags) {
    switch (flags & O_ACCMODE) {
    case O_RDONLY: return GENERIC_READ;
    case O_WRONLY: return GENERIC_WRITE;
    case O_RDWR: return GENERIC_READ | GENERIC_WRITE;
    // The fourth mode (no data access, for ioctls): the data and its
    // attributes, without deleting the file or changing its owner.
    default:
        return FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_READ_ATTRIBUTES |
               FILE_WRITE_ATTRIBUTES | READ_CONTROL;
    }
}

// What an open of a file asks the server to do when the name is or is
// not there. O_EXCL counts only with O_CREAT.
u32 open_disposition(u32 flags) {
    if (flags & O_CREAT) return (flags & O_EXCL) ? FILE_CREATE : (flags & O_TRUNC) ? FILE_OVERWRITE_IF : FILE_OPEN_IF;
    return (flags & O_TRUNC) ? FILE_OVERWRITE : FILE_OPEN;
}

bool posix_open_offered(cifs_tcon* tcon) {
    return tcon->unix_enabled && !tcon->posix_open_broken && OPS(tcon)->posix_create &&
           (tcon->unix_caps & CIFS_UNIX_POSIX_PATH_OPS_CAP);
}

u32 posix_open_flags(u32 flags) {
    static constexpr u32 access[4] = {SMB_O_RDONLY, SMB_O_WRONLY, SMB_O_RDWR, 0};
    u32 p = access[flags & O_ACCMODE];
    if (flags & O_CREAT) {
        p |= SMB_O_CREAT;
        if (flags & O_EXCL) p |= SMB_O_EXCL;
    }
    if (flags & O_TRUNC) p |= SMB_O_TRUNC;
    if (flags & O_DSYNC) p |= SMB_O_SYNC;
    if (flags & O_DIRECTORY) p |= SMB_O_DIRECTORY;
    if (flags & O_NOFOLLOW) p |= SMB_O_NOFOLLOW;
    if (flags & O_DIRECT) p |= SMB_O_DIRECT;
    return p;
}

int cifs_posix_open(cifs_tcon* tcon, const char* path, inode** inode_slot, super_block* sb, u16 mode, u32 open_flags,
                    u32* oplock, cifs_fid* fid, unsigned xid) {
    cifs_sb_info* cifs_sb = CIFS_SB(sb);
    u8 rec[100] = {};
    int rc = OPS(tcon)->posix_create(xid, tcon, posix_open_flags(open_flags), mode & ~current_umask() & 07777, fid, rec,
                                     oplock, path, cifs_sb);
    // An unknown type (0xFFFFFFFF) leaves the attributes unknown too.
    if (rc || !inode_slot || get32(rec + 56) == 0xFFFFFFFF) return rc;
    cifs_fattr fattr;
    cifs_unix_basic_to_fattr(&fattr, rec, cifs_sb);
    if (!*inode_slot) {
        *inode_slot = cifs_iget(sb, &fattr);
        if (!*inode_slot) rc = -ENOMEM;
    } else if ((fattr.cf_mode & S_IFMT) != ((*inode_slot)->i_mode & S_IFMT)) {
        // Something else now has the name: the inode keeps its type.
        rc = -ESTALE;
    } else {
        cifs_fattr_to_inode(*inode_slot, &fattr);
    }
    // A handle the caller will not get is closed again.
    if (rc) ignore_result(OPS(tcon)->close(xid, tcon, fid->persistent_fid, fid->volatile_fid));
    return rc;
}

int posix_open_result(cifs_tcon* tcon, int rc, posix_call call) {
    const int refusal = call == posix_call::open ? -EOPNOTSUPP : -EIO;
    if (rc == -EINVAL || rc == refusal) {
        tcon->posix_open_broken = true;
        return -EOPNOTSUPP;
    }
    return rc == -EIO || rc == -EOPNOTSUPP || rc == -EREMOTE ? -EOPNOTSUPP : rc;
}

namespace {

// Opens the inode's path: for the file's own open (the disposition its
// flags ask), again after a reconnect invalidated the handle, or for
// writeback when no open handle is left (FILE_OPEN).
// With `reclaim` set, the durable handle *fid names is reclaimed; it
// stays set when no durable handle was asked for (the dialect has none).
int cifs_open_path(cifs_tcon* tcon, inode* i, u32 flags, u32 disposition, cifs_fid* fid, smb2_file_all_info* info,
                   u8* oplock = nullptr, bool* reclaim = nullptr) {
    dentry* d = d_find_alias(i);
    if (!d) return -EBADF;
    char* path = build_path_from_dentry(d);
    dput(d);
    if (!path) return -ENOMEM;
    cifs_sb_info* cifs_sb = CIFS_SB(i->i_sb);
    u16* upath = cifs_convert_path_to_utf16(path, cifs_sb);
    kfree(path);
    if (!upath) return -ENOMEM;
    u8 granted = 0;
    // Caching rights are asked for by the file's own opens; the handle
    // write-back opens for itself lives too briefly to hold any.
    cifs_open_parms op = {tcon, cifs_sb, disposition, access_of(flags) | FILE_READ_ATTRIBUTES,
                          CREATE_NOT_DIR | backup_intent(cifs_sb), 0, fid, oplock ? CIFS_I(i)->lease_key : nullptr};
    op.reconnect = reclaim && *reclaim;
    const unsigned xid = _get_xid();
    const int rc = OPS(tcon)->open(xid, &op, upath, &granted, info);
    if (reclaim) *reclaim = op.reconnect;
    if (oplock) *oplock = granted;
    _free_xid(xid);
    kfree(upath);
    return rc;
}

void cifs_push_locks(cifsInodeInfo* ci);
void relock_handle(cifsFileInfo* cfile);

// The handle's path opened again through the Unix extensions' POSIX open,
// without creating or truncating; an error sends the caller to the
// ordinary open.
int posix_reopen(cifsFileInfo* cfile, cifs_fid* fid, u8* oplock) {
    cifs_tcon* tcon = cfile->tcon;
    if (!posix_open_offered(tcon)) return -EOPNOTSUPP;
    char* path = build_path_from_dentry(cfile->file_dentry);
    if (!path) return -ENOMEM;
    u32 granted = read_once(tcon->owner_ses->conn->oplocks_enabled);
    const unsigned xid = _get_xid();
    const int rc = cifs_posix_open(tcon, path, nullptr, cfile->file_dentry->d_sb, 0,
                                   cfile->f_flags & ~(O_CREAT | O_EXCL | O_TRUNC), &granted, fid, xid);
    _free_xid(xid);
    kfree(path);
    *oplock = static_cast<u8>(granted);
    return rc;
}

// Holds a handle's reopen_lock for a scope.
class reopen_guard {
public:
    explicit reopen_guard(cifsFileInfo* cfile) : word_(&cfile->reopen_lock) {
        if (test_and_set_bit_lock(0, word_))
            ignore_result(out_of_line_wait_on_bit_lock(word_, 0, bit_wait_io, TASK_UNINTERRUPTIBLE));
    }
    ~reopen_guard() { unlock(); }
    void unlock() {
        if (!word_) return;
        clear_bit_unlock(0, word_);
        smp_mb__after_atomic();
        wake_up_bit(word_, 0);
        word_ = nullptr;
    }
    reopen_guard(const reopen_guard&) = delete;
    reopen_guard& operator=(const reopen_guard&) = delete;

private:
    unsigned long* word_;
};

// Whether a reopen first writes back the inode's dirty pages and reads
// its attributes again: a read may (what the server now holds is what it
// answers), a write may not (write-back itself may be the caller).
enum class may_flush : bool { no, yes };

// Dirty pages written back and waited for; a failure is left on the
// mapping for the next fsync or close of a writer, not returned.
void write_back_for_reopen(inode* i) {
    const int rc = filemap_write_and_wait(i->i_mapping);
    if (rc) mapping_set_error(i->i_mapping, rc);
}

// The inode's attributes as the server has them now, by path (through the
// Unix extensions where the share has them). A change only marks the
// cached pages invalid: the caller may be a read holding pages locked,
// which dropping them would lock again.
int refresh_for_reopen(cifsFileInfo* cfile) {
    dentry* d = cfile->file_dentry;
    char* path = build_path_from_dentry(d);
    if (!path) return -ENOMEM;
    inode* i = d->d_inode;
    const unsigned xid = _get_xid();
    const int rc = cifs_get_inode_info(&i, path, d->d_sb, xid);
    _free_xid(xid);
    kfree(path);
    return rc;
}

int cifs_reopen_file(cifsFileInfo* cfile, may_flush flush) {
    reopen_guard guard(cfile);
    // Another task may have reopened it while this one waited.
    if (!read_once(cfile->invalid_handle)) return 0;
    inode* i = cfile->file_dentry->d_inode;
    cifs_fid fid = cfile->fid;
    u8 oplock = 0;
    // Locks must be taken again unless the server kept the old handle.
    bool relock = true;
    int rc = posix_reopen(cfile, &fid, &oplock);
    if (rc) {
        fid = cfile->fid;
        rc = cifs_open_path(cfile->tcon, i, cfile->f_flags, FILE_OPEN, &fid, nullptr, &oplock, &relock);
        // No durable handle to reclaim (never granted, or the server let
        // it go with the session): a fresh open, without the old locks.
        if (rc == -ENOENT && !relock) {
            rc = cifs_open_path(cfile->tcon, i, cfile->f_flags, FILE_OPEN, &fid, nullptr, &oplock);
            relock = true;
        }
    }
    if (rc) return rc;
    spin_lock(&cifs_file_list_lock);
    cfile->fid = fid;
    if (oplock != SMB2_OPLOCK_NOCHANGE) cfile->oplock = oplock;
    cfile->invalid_handle = false;
    spin_unlock(&cifs_file_list_lock);
    // Let go before writing back: a write-back waiting here to reopen
    // this handle holds pages the wait below would wait for.
    guard.unlock();
    // The rights the pages were cached under went with the connection:
    // cached writes reach the server before the read is answered, and a
    // change made there meanwhile is seen.
    if (flush == may_flush::yes) {
        write_back_for_reopen(i);
        rc = refresh_for_reopen(cfile);
    }
    // Locks cached under the old rights go to the server when the new
    // grant lacks write caching.
    bool stale = false;  // the reopen's own pages were dealt with above
    OPS(cfile->tcon)->set_oplock_level(CIFS_I(i), oplock, fid.lease_epoch, &stale);
    if (relock) relock_handle(cfile);
    if (!(read_once(CIFS_I(i)->cache_level) & CIFS_CACHE_WRITE)) cifs_push_locks(CIFS_I(i));
    return rc;
}

// The process a read or write is sent for: the opener's on "rwpidforward"
// mounts (a child writing through its parent's open passes the parent's
// Windows-kind locks), else the caller's own (its locks let it through).
int io_pid_of(const cifsFileInfo* cfile) {
    return (CIFS_SB(cfile->file_dentry->d_sb)->mount_flags & MF_RWPIDFORWARD) ? cfile->pid : current->tgid;
}

// One READ or WRITE on the handle for process pid, opened again once
// after a reconnect.
int io_once(cifsFileInfo* cfile, u32 pid, bool write, u64 off, u32 len, u8* buf, u32* done) {
    cifs_tcon* tcon = cfile->tcon;
    for (int tries = 0;; tries++) {
        if (cfile->invalid_handle) {
            const int rc = cifs_reopen_file(cfile, write ? may_flush::no : may_flush::yes);
            if (rc) return rc;
        }
        const unsigned xid = _get_xid();
        const int rc = write ? OPS(tcon)->write(xid, tcon, &cfile->fid, pid, off, len, buf, done)
                             : OPS(tcon)->read(xid, tcon, &cfile->fid, pid, off, len, buf, done);
        _free_xid(xid);
        if ((rc == -EAGAIN || rc == -EBADF) && tries < 2) {
            cfile->invalid_handle = true;
            continue;
        }
        return rc;
    }
}

// Reads len bytes at off into buf; the count read (short at the end).
// (These requests wait for their answer in a receive buffer and take one
// credit: never more than a credit's worth each.)
int cifs_read_range(cifsFileInfo* cfile, u32 pid, u64 off, u32 len, u8* buf, u32 rsize) {
    if (rsize > SMB2_MAX_IO) rsize = SMB2_MAX_IO;
    u32 total = 0;
    while (total < len) {
        const u32 want = len - total < rsize ? len - total : rsize;
        u32 got = 0;
        const int rc = io_once(cfile, pid, false, off + total, want, buf + total, &got);
        if (rc) return total ? static_cast<int>(total) : rc;
        total += got;
        if (got < want) break;
    }
    return static_cast<int>(total);
}

int cifs_write_range(cifsFileInfo* cfile, u32 pid, u64 off, u32 len, u8* buf, u32 wsize) {
    if (wsize > SMB2_MAX_IO) wsize = SMB2_MAX_IO;
    u32 total = 0;
    while (total < len) {
        const u32 want = len - total < wsize ? len - total : wsize;
        u32 put = 0;
        const int rc = io_once(cfile, pid, true, off + total, want, buf + total, &put);
        if (rc) return total ? static_cast<int>(total) : rc;
        if (put == 0) return total ? static_cast<int>(total) : -EIO;
        total += put;
    }
    return static_cast<int>(total);
}

// ---- asynchronous reads and writes ----

workqueue* cifsiod_wq;

void get_handle(cifsFileInfo* cfile) {
    spin_lock(&cifs_file_list_lock);
    cfile->count++;
    spin_unlock(&cifs_file_list_lock);
}

// A read or write record: counted, completed by `complete` on cifsiod;
// the last reference drops its handle (and frees an uncached piece's
// pages).
template <class Data>
Data* io_data_alloc(work_func_t complete, gfp_t gfp) {
    auto* d = static_cast<Data*>(kzalloc(sizeof(Data), gfp));
    if (!d) return nullptr;
    kref_init(&d->refs);
    INIT_LIST_HEAD(&d->batch_entry);
    init_completion(&d->completed);
    INIT_WORK(&d->done_work, complete);
    return d;
}

template <class Data>
void io_data_release(kref* ref) {
    Data* d = container_of(ref, Data, refs);
    if constexpr (requires { d->bounce_count; })
        for (u32 k = 0; k < d->bounce_count; k++) __free_page(d->bounce[k]);
    if (d->handle) cifsFileInfo_put(d->handle);
    kfree(d);
}

cifs_readdata* cifs_readdata_alloc(work_func_t complete) { return io_data_alloc<cifs_readdata>(complete, GFP_KERNEL); }
cifs_writedata* cifs_writedata_alloc(work_func_t complete) { return io_data_alloc<cifs_writedata>(complete, GFP_NOFS); }
void put_rdata(cifs_readdata* r) { kref_put(&r->refs, io_data_release<cifs_readdata>); }
void put_wdata(cifs_writedata* w) { kref_put(&w->refs, io_data_release<cifs_writedata>); }

cifs_tcp_session* conn_of(cifsFileInfo* cfile) { return cfile->tcon->owner_ses->conn; }

// Credits for one request of up to `want` bytes on the handle's
// connection (none where a request needs only its own): the bytes it may
// carry, or an error.
int reserve_io(cifsFileInfo* cfile, u32 want, u32* credits) {
    *credits = 0;
    cifs_tcp_session* server = conn_of(cfile);
    if (!server->dialect_ops->wait_mtu_credits) return static_cast<int>(want);
    u32 num;
    const int rc = server->dialect_ops->wait_mtu_credits(server, want, &num, credits);
    if (rc) return rc;
    return static_cast<int>(num < want ? num : want);
}

// Sends a read or write record on its handle, opened again first when a
// reconnect took it. The record's reserved credits go with it, or back.
template <typename Data>
int send_io(Data* d, int (*send)(Data*), may_flush flush) {
    cifsFileInfo* cfile = d->handle;
    int rc = send ? 0 : -ENOSYS;
    if (!rc && cfile->invalid_handle) rc = cifs_reopen_file(cfile, flush);
    if (!rc) return send(d);
    cifs_release_credits(conn_of(cfile), d->credits);
    d->credits = 0;
    return rc;
}

// A signing connection's read gets pages for its payload to land in
// first (see cifs_place_verified_read).
int alloc_bounce(cifs_readdata* r) {
    if (!conn_of(r->handle)->signing) return 0;
    for (u32 at = r->bounce_count * PAGE_SIZE; at < r->length; at += PAGE_SIZE) {
        page* p = alloc_page(GFP_NOFS);
        if (!p) return -ENOMEM;
        r->bounce[r->bounce_count++] = p;
    }
    return 0;
}

int send_rdata(cifs_readdata* r) {
    if (const int rc = alloc_bounce(r)) {
        cifs_release_credits(conn_of(r->handle), r->credits);
        r->credits = 0;
        return rc;
    }
    return send_io(r, OPS(r->handle->tcon)->async_readv, may_flush::yes);
}
int send_wdata(cifs_writedata* w) { return send_io(w, OPS(w->handle->tcon)->async_writev, may_flush::no); }

// A read's response is believed once its signature (over the header and
// the data received) holds; checked here, off the demultiplex thread.
void verify_read(cifs_readdata* r) {
    if (r->status || !r->hdr_len || r->verified) return;
    cifs_tcp_session* server = r->handle->tcon->owner_ses->conn;
    if (!server->signing) return;
    kvec v[1 + CIFS_IO_MAX_VECS];
    v[0] = {r->hdr, r->hdr_len};
    unsigned n = 1;
    for (u32 left = r->received, k = 0; left && k < r->nvecs; k++, n++) {
        v[n] = r->vecs[k];
        if (v[n].iov_len > left) v[n].iov_len = left;
        left -= static_cast<u32>(v[n].iov_len);
    }
    smb_rqst rq = {v, n};
    if (cifs_check_response_signature(server, r->resp_seq, SMB2_READ, &rq)) {
        r->status = -EACCES;
        r->received = 0;
    }
}

}  // namespace

void cifs_place_verified_read(cifs_tcp_session* server, cifs_readdata* r) {
    r->verified = true;
    kvec v[1 + CIFS_IO_MAX_VECS];
    v[0] = {r->hdr, r->hdr_len};
    unsigned n = 1;
    for (u32 left = r->received, k = 0; left && k < r->bounce_count; k++, n++) {
        v[n] = {page_address(r->bounce[k]), left < PAGE_SIZE ? left : static_cast<u32>(PAGE_SIZE)};
        left -= static_cast<u32>(v[n].iov_len);
    }
    smb_rqst rq = {v, n};
    if (cifs_check_response_signature(server, r->resp_seq, SMB2_READ, &rq)) {
        r->status = -EACCES;
        r->received = 0;
        return;
    }
    for (u32 left = r->received, k = 0; left && k < r->nvecs; k++) {
        const u32 len = left < r->vecs[k].iov_len ? left : static_cast<u32>(r->vecs[k].iov_len);
        memcpy(r->vecs[k].iov_base, page_address(r->bounce[k]), len);
        left -= len;
    }
}

namespace {

// ---- page cache ----

cifsFileInfo* reader_of(file* f, inode* i) {
    if (f && f->private_data && (f->f_flags & O_ACCMODE) != O_WRONLY) {
        auto* c = static_cast<cifsFileInfo*>(f->private_data);
        spin_lock(&cifs_file_list_lock);
        c->count++;
        spin_unlock(&cifs_file_list_lock);
        return c;
    }
    return find_readable_file(CIFS_I(i), handle_owner::caller);
}

int read_pages(cifsFileInfo* cfile, page** pages, u32 n) {
    inode* i = static_cast<address_space*>(pages[0]->mapping)->host;
    const u32 bytes = n * PAGE_SIZE;
    auto* buf = static_cast<u8*>(kmalloc(bytes, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    const u64 off = static_cast<u64>(pages[0]->index) << PAGE_SHIFT;
    const u32 pid = static_cast<u32>(io_pid_of(cfile));
    const int got = cifs_read_range(cfile, pid, off, bytes, buf, CIFS_SB(i->i_sb)->rsize);
    if (got >= 0) {
        memset(buf + got, 0, bytes - got);
        for (u32 k = 0; k < n; k++) {
            memcpy(page_address(pages[k]), buf + k * PAGE_SIZE, PAGE_SIZE);
            flush_dcache_page(pages[k]);
        }
    }
    kfree(buf);
    // Pages the local cache made room for are stored there (or given up).
    for (u32 k = 0; k < n; k++) {
        if (!PageFsCache(pages[k]) || !CIFS_I(i)->cache_cookie) continue;
        if (got >= 0) __cifs_readpage_to_fscache(i, pages[k]);
        else __cifs_fscache_invalidate_page(pages[k], i);
    }
    return got < 0 ? got : 0;
}

int cifs_readpage(file* f, page* p) {
    inode* i = static_cast<address_space*>(p->mapping)->host;
    if (CIFS_I(i)->cache_cookie) {
        const int st = __cifs_readpage_from_fscache(i, p);
        if (st <= 0) {
            if (st < 0) unlock_page(p);
            return st;
        }
    }
    cifsFileInfo* cfile = reader_of(f, i);
    const int err = cfile ? read_pages(cfile, &p, 1) : -EBADF;
    if (cfile) cifsFileInfo_put(cfile);
    netfs_end_read(&p, 1, err);
    return err;
}

// The end of a read-ahead request: pages the data reached (all of them
// when the read ended short at the end of the file, zero-filled past it)
// are up to date; the others are left for the kernel to read page by page.
void cifs_readv_complete(work_item* work) {
    cifs_readdata* r = container_of(work, cifs_readdata, done_work);
    verify_read(r);
    inode* i = r->target_mapping->host;
    const bool all = r->status == 0 || r->status == -ENODATA;
    const u32 got = r->status == 0 || r->status == -EAGAIN ? r->received : 0;
    for (u32 k = 0; k < r->page_count; k++) {
        page* p = r->page_array[k];
        const u32 start = k * PAGE_SIZE;
        const bool covered = got >= start + PAGE_SIZE;
        if (all || covered) {
            if (!covered) memzero_page(p, got > start ? got - start : 0, got > start ? PAGE_SIZE - (got - start) : PAGE_SIZE);
            flush_dcache_page(p);
            SetPageFlag(p, PG_uptodate);
            if (PageFsCache(p) && CIFS_I(i)->cache_cookie) __cifs_readpage_to_fscache(i, p);
        } else if (PageFsCache(p) && CIFS_I(i)->cache_cookie) {
            __cifs_fscache_invalidate_page(p, i);
        }
        unlock_page(p);
        page_cache_release(p);
    }
    put_rdata(r);
}

// Read-ahead: each run of contiguous pages, up to rsize, goes out as one
// request without waiting, so that several are in flight at once.
struct readahead_ctx {
    cifsFileInfo* cfile;
    address_space* mapping;
    page* pages[CIFS_IO_MAX_VECS];
    u32 n, limit;
    int err;
};

// One request of n pages, with the credits reserved for it.
void readahead_run(readahead_ctx* c, page** pages, u32 n, u32 credits) {
    cifs_readdata* r = cifs_readdata_alloc(cifs_readv_complete);
    int rc = -ENOMEM;
    if (r) {
        get_handle(c->cfile);
        r->handle = c->cfile;
        r->target_mapping = c->mapping;
        r->file_offset = static_cast<u64>(pages[0]->index) << PAGE_SHIFT;
        r->length = n * PAGE_SIZE;
        r->io_pid = io_pid_of(c->cfile);
        r->credits = credits;
        r->page_count = n;
        r->nvecs = n;
        for (u32 k = 0; k < n; k++) {
            r->page_array[k] = pages[k];
            r->vecs[k] = {page_address(pages[k]), PAGE_SIZE};
        }
        rc = send_rdata(r);
    } else {
        cifs_release_credits(conn_of(c->cfile), credits);
    }
    if (rc) {
        // Not sent: read here and now, one request at a time.
        const int err = read_pages(c->cfile, pages, n);
        netfs_end_read(pages, n, err);
        for (u32 k = 0; k < n; k++) page_cache_release(pages[k]);
        if (err && !c->err) c->err = err;
    }
    if (r) put_rdata(r);
}

// The run gathered, in as few requests as the connection's credits allow.
void readahead_send(readahead_ctx* c) {
    for (u32 done = 0; done < c->n;) {
        u32 n = c->n - done, credits = 0;
        const int most = reserve_io(c->cfile, n * PAGE_SIZE, &credits);
        if (most > 0 && static_cast<u32>(most) / PAGE_SIZE < n) n = static_cast<u32>(most) / PAGE_SIZE;
        readahead_run(c, c->pages + done, n, credits);
        done += n;
    }
    c->n = 0;
}

int readahead_fill(void* data, page* p) {
    auto* c = static_cast<readahead_ctx*>(data);
    if (c->n && (c->n == c->limit || c->pages[c->n - 1]->index + 1 != p->index)) readahead_send(c);
    get_page(p);
    c->pages[c->n++] = p;
    return 0;
}

int cifs_readpages(file* f, address_space* mapping, list_link* pages, unsigned nr) {
    inode* i = mapping->host;
    if (CIFS_I(i)->cache_cookie) {
        // The cache takes what it holds; the server is asked for the rest.
        const int st = __cifs_readpages_from_fscache(i, mapping, pages, &nr);
        if (st <= 0) return st;
    }
    cifsFileInfo* cfile = reader_of(f, i);
    if (!cfile) {
        __cifs_fscache_readpages_cancel(i, pages);
        return -EBADF;
    }
    readahead_ctx c = {};
    c.cfile = cfile;
    c.mapping = mapping;
    u32 limit = CIFS_SB(i->i_sb)->rsize / PAGE_SIZE;
    c.limit = limit == 0 ? 1 : limit > CIFS_IO_MAX_VECS ? CIFS_IO_MAX_VECS : limit;
    int err = read_cache_pages(mapping, pages, readahead_fill, &c);
    readahead_send(&c);
    if (!err) err = c.err;
    cifsFileInfo_put(cfile);
    return err;
}

// Writes pages[0..n) (contiguous, under writeback) up to the file's size.
int write_pages(inode* i, page** pages, u32 n) {
    const u64 start = static_cast<u64>(pages[0]->index) << PAGE_SHIFT;
    const loff_t size = i_size_read(i);
    if (static_cast<loff_t>(start) >= size) return 0;
    u64 end = start + static_cast<u64>(n) * PAGE_SIZE;
    if (end > static_cast<u64>(size)) end = static_cast<u64>(size);
    const u32 len = static_cast<u32>(end - start);
    auto* buf = static_cast<u8*>(kmalloc(n * PAGE_SIZE, GFP_NOFS));
    if (!buf) return -ENOMEM;
    for (u32 k = 0; k < n; k++) memcpy(buf + k * PAGE_SIZE, page_address(pages[k]), PAGE_SIZE);
    cifsFileInfo* cfile = find_writable_file(CIFS_I(i));
    int rc;
    if (cfile) {
        // Write-back goes as the handle's owner.
        rc = cifs_write_range(cfile, static_cast<u32>(cfile->pid), start, len, buf, CIFS_SB(i->i_sb)->wsize);
        cifsFileInfo_put(cfile);
    } else {
        // No handle left (pages dirtied through a mapping): one of our own.
        cifsFileInfo tmp = {};
        tmp.tcon = CIFS_SB(i->i_sb)->tcon;
        tmp.f_flags = O_WRONLY;
        rc = cifs_open_path(tmp.tcon, i, O_WRONLY, FILE_OPEN, &tmp.fid, nullptr);
        if (!rc) {
            dentry* d = d_find_alias(i);
            tmp.file_dentry = d;
            rc = cifs_write_range(&tmp, static_cast<u32>(current->tgid), start, len, buf, CIFS_SB(i->i_sb)->wsize);
            const unsigned xid = _get_xid();
            ignore_result(OPS(tmp.tcon)->close(xid, tmp.tcon, tmp.fid.persistent_fid, tmp.fid.volatile_fid));
            _free_xid(xid);
            dput(d);
        }
    }
    kfree(buf);
    if (rc >= 0 && static_cast<u32>(rc) < len) rc = -EIO;
    if (rc > 0) {
        spin_lock(&i->i_lock);
        if (end > CIFS_I(i)->server_eof) CIFS_I(i)->server_eof = end;
        spin_unlock(&i->i_lock);
    }
    return rc < 0 ? rc : 0;
}

int write_batch_io(netfs_batch* b) { return write_pages(static_cast<inode*>(b->data), b->pages, b->n); }

// Ends the write-back of pages a request carried (or failed to).
void end_writeback(inode* i, page** pages, u32 n, int err) {
    for (u32 k = 0; k < n; k++) {
        if (err) {
            SetPageFlag(pages[k], PG_error);
            mapping_set_error(i->i_mapping, err);
        }
        end_page_writeback(pages[k]);
    }
}

// The record's pages from `start`, sent up to `end` (a page past it goes
// with the record, carrying nothing).
void set_write_pages(cifs_writedata* w, page** pages, u32 n, u64 start, u64 end) {
    w->file_offset = start;
    w->length = static_cast<u32>(end - start);
    w->page_count = n;
    w->nvecs = 0;
    for (u32 k = 0; k < n; k++) {
        w->page_array[k] = pages[k];
        const u64 at = start + static_cast<u64>(k) * PAGE_SIZE;
        if (at >= end) continue;
        w->vecs[w->nvecs++] = {page_address(pages[k]), static_cast<size_t>(end - at < PAGE_SIZE ? end - at : PAGE_SIZE)};
    }
}

// A send the reconnect check turns back (EAGAIN) goes again, the handle
// reopened, this many times at most.
constexpr int send_tries = 3;

void cifs_writev_complete(work_item* work);

// An integrity-mode write-back a reconnect cut off: its pages go out again
// as pieces of what the connection's credits now allow, each completed by
// cifs_writev_complete in turn. They stay under write-back until then, so
// the sync that waits on them returns once they reached the server.
void resend_writedata(inode* i, cifs_writedata* w) {
    cifsFileInfo* cfile = find_writable_file(CIFS_I(i));
    if (!cfile) {
        // No open left (pages dirtied through a mapping): written here.
        end_writeback(i, w->page_array, w->page_count, write_pages(i, w->page_array, w->page_count));
        return;
    }
    u32 cap = CIFS_SB(i->i_sb)->wsize;
    if (cap > CIFS_IO_MAX_BYTES) cap = CIFS_IO_MAX_BYTES;
    const u64 end = w->file_offset + w->length;
    u32 k = 0;
    int err = 0;
    for (int tries = 0; k < w->page_count;) {
        const u64 at = w->file_offset + static_cast<u64>(k) * PAGE_SIZE;
        const u64 rest = end - at;
        u32 credits = 0;
        const int most = reserve_io(cfile, rest < cap ? static_cast<u32>(rest) : cap, &credits);
        if (most < 0) {
            err = most;
            break;
        }
        // A piece short of the rest ends on a page boundary; the last one
        // takes every page left.
        u32 n = w->page_count - k;
        u64 len = rest;
        if (static_cast<u64>(most) < rest) {
            n = static_cast<u32>(most) / PAGE_SIZE;
            len = static_cast<u64>(n) * PAGE_SIZE;
        }
        cifs_writedata* nw = n ? cifs_writedata_alloc(cifs_writev_complete) : nullptr;
        if (!nw) {
            cifs_release_credits(conn_of(cfile), credits);
            err = n ? -ENOMEM : -EOPNOTSUPP;
            break;
        }
        get_handle(cfile);
        nw->handle = cfile;
        nw->sync_kind = w->sync_kind;
        nw->io_pid = cfile->pid;
        nw->credits = credits;
        set_write_pages(nw, w->page_array + k, n, at, at + len);
        const int rc = send_wdata(nw);
        put_wdata(nw);
        if (rc == -EAGAIN && ++tries < send_tries) continue;
        if (rc) {
            err = rc;
            break;
        }
        k += n;
        tries = 0;
    }
    cifsFileInfo_put(cfile);
    if (err) end_writeback(i, w->page_array + k, w->page_count - k, err);
}

// The end of a write-back request. One a reconnect cut off is sent again
// when a sync waits for its pages; in the background its pages are dirty
// again, for a later write-back.
void cifs_writev_complete(work_item* work) {
    cifs_writedata* w = container_of(work, cifs_writedata, done_work);
    inode* i = w->handle->file_dentry->d_inode;
    if (w->status == -EAGAIN && w->sync_kind) {
        resend_writedata(i, w);
    } else if (w->status == -EAGAIN) {
        for (u32 k = 0; k < w->page_count; k++) {
            ignore_result(__set_page_dirty_nobuffers(w->page_array[k]));
            end_page_writeback(w->page_array[k]);
        }
    } else {
        if (!w->status) {
            spin_lock(&i->i_lock);
            if (w->file_offset + w->length > CIFS_I(i)->server_eof) CIFS_I(i)->server_eof = w->file_offset + w->length;
            spin_unlock(&i->i_lock);
        }
        end_writeback(i, w->page_array, w->page_count, w->status);
    }
    put_wdata(w);
}

// Write-back: each run of contiguous dirty pages, up to wsize, goes out
// as one request without waiting.
struct writeback_ctx {
    inode* i;
    cifsFileInfo* cfile;  // a writable handle, or null: written here and now
    wb_control* wbc;
    page* pages[CIFS_IO_MAX_VECS];
    u32 n, limit;
    int err;
};

// One request of n pages, with the credits reserved for it.
void writeback_run(writeback_ctx* c, page** pages, u32 n, u32 credits) {
    const u64 start = static_cast<u64>(pages[0]->index) << PAGE_SHIFT;
    const loff_t size = i_size_read(c->i);
    cifs_writedata* w = nullptr;
    int rc = -ENOSYS;
    if (c->cfile && (static_cast<loff_t>(start) >= size || !(w = cifs_writedata_alloc(cifs_writev_complete))))
        cifs_release_credits(conn_of(c->cfile), credits);
    if (static_cast<loff_t>(start) >= size) {
        // Truncated meanwhile: nothing left to write.
        end_writeback(c->i, pages, n, 0);
        return;
    }
    if (w) {
        u64 end = start + static_cast<u64>(n) * PAGE_SIZE;
        if (end > static_cast<u64>(size)) end = static_cast<u64>(size);
        get_handle(c->cfile);
        w->handle = c->cfile;
        w->sync_kind = c->wbc && c->wbc->sync_mode == SYNC_WAIT_ALL;
        w->io_pid = c->cfile->pid;
        w->credits = credits;
        set_write_pages(w, pages, n, start, end);
        rc = send_wdata(w);
    }
    if (rc) {
        const int err = write_pages(c->i, pages, n);
        end_writeback(c->i, pages, n, err);
        if (err && !c->err) c->err = err;
    }
    if (w) put_wdata(w);
}

// The run gathered, in as few requests as the connection's credits allow
// (without a writable handle, all of it here and now).
void writeback_send(writeback_ctx* c) {
    for (u32 done = 0; done < c->n;) {
        u32 n = c->n - done, credits = 0;
        if (c->cfile) {
            const int most = reserve_io(c->cfile, n * PAGE_SIZE, &credits);
            if (most > 0 && static_cast<u32>(most) / PAGE_SIZE < n) n = static_cast<u32>(most) / PAGE_SIZE;
        }
        writeback_run(c, c->pages + done, n, credits);
        done += n;
    }
    c->n = 0;
}

int writeback_fill(page* p, wb_control*, void* data) {
    auto* c = static_cast<writeback_ctx*>(data);
    if (c->n && (c->n == c->limit || c->pages[c->n - 1]->index + 1 != p->index)) writeback_send(c);
    __test_set_page_writeback(p, false);
    unlock_page(p);
    c->pages[c->n++] = p;
    return 0;
}

int cifs_writepages(address_space* mapping, wb_control* wbc) {
    inode* i = mapping->host;
    writeback_ctx c = {};
    c.i = i;
    c.wbc = wbc;
    c.cfile = find_writable_file(CIFS_I(i));
    const u32 limit = CIFS_SB(i->i_sb)->wsize / PAGE_SIZE;
    c.limit = limit == 0 ? 1 : limit > CIFS_IO_MAX_VECS ? CIFS_IO_MAX_VECS : limit;
    int err = write_cache_pages(mapping, wbc, writeback_fill, &c);
    writeback_send(&c);
    if (!err) err = c.err;
    if (c.cfile) cifsFileInfo_put(c.cfile);
    return err;
}

int cifs_writepage(page* p, wb_control*) {
    netfs_batch b;
    netfs_batch_init(&b, true, 1, write_batch_io, static_cast<address_space*>(p->mapping)->host);
    netfs_batch_add(&b, p);
    netfs_batch_send(&b);
    return b.err;
}

struct page_reader {
    file* f;
    inode* i;
};

// A page written in part through a write-only open with no readable one
// beside it is not read: cifs_write_end sends the bytes copied.
int read_one_page(void* data, page* p) {
    auto* r = static_cast<page_reader*>(data);
    cifsFileInfo* cfile = reader_of(r->f, r->i);
    if (!cfile) return r->f && r->f->private_data ? 1 : -EBADF;
    const int err = read_pages(cfile, &p, 1);
    cifsFileInfo_put(cfile);
    return err;
}

int cifs_write_begin(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                     void**) {
    page_reader r = {f, mapping->host};
    return netfs_write_begin(mapping, pos, len, flags, pagep, read_one_page, &r);
}

int cifs_write_end(file* f, address_space* mapping, loff_t pos, unsigned, unsigned copied, page* p, void*) {
    // A whole page copied is up to date whatever it held before.
    if (PageFlag(p, PG_uptodate) || copied == PAGE_SIZE || !f || !f->private_data) {
        ignore_result(netfs_write_end(mapping, pos, copied, p));
        return static_cast<int>(copied);
    }
    inode* i = mapping->host;
    auto* cfile = static_cast<cifsFileInfo*>(f->private_data);
    const u32 pid = static_cast<u32>(io_pid_of(cfile));
    const int rc = copied ? cifs_write_range(cfile, pid, static_cast<u64>(pos), copied,
                                             static_cast<u8*>(page_address(p)) + (pos & ~PAGE_MASK),
                                             CIFS_SB(i->i_sb)->wsize)
                          : 0;
    if (rc > 0) {
        spin_lock(&i->i_lock);
        if (pos + rc > i_size_read(i)) i_size_write(i, pos + rc);
        if (static_cast<u64>(pos + rc) > CIFS_I(i)->server_eof) CIFS_I(i)->server_eof = pos + rc;
        spin_unlock(&i->i_lock);
    }
    unlock_page(p);
    page_cache_release(p);
    return rc;
}

void cifs_invalidatepage(page* p, unsigned offset, unsigned length) {
    inode* i = static_cast<address_space*>(p->mapping)->host;
    if (offset == 0 && length == PAGE_SIZE && PageFsCache(p) && CIFS_I(i)->cache_cookie)
        __cifs_fscache_invalidate_page(p, i);
}

// A dirty page about to be dropped: the caller cleared its dirty bit and
// keeps it locked. A page that cannot be written stays dirty, and stays.
int cifs_launder_page(page* p) {
    auto* mapping = static_cast<address_space*>(p->mapping);
    const int rc = write_pages(mapping->host, &p, 1);
    if (rc) ignore_result(set_page_dirty(p));
    return rc;
}

// ---- file operations ----

cifsFileInfo* file_of(kiocb* iocb) { return static_cast<cifsFileInfo*>(iocb->ki_filp->private_data); }

// Uncached transfers keep this many pieces in flight (within the credits
// the server grants), each in private pages, and collect them in file
// order.
constexpr u32 uncached_window = 8;

// The last reference to an uncached piece frees its pages too.
template <class Data>
void uncached_release(kref* ref) {
    Data* d = container_of(ref, Data, refs);
    for (u32 k = 0; k < d->page_count; k++)
        if (d->page_array[k]) __free_page(d->page_array[k]);
    io_data_release<Data>(ref);
}

void put_uncached_rdata(cifs_readdata* r) { kref_put(&r->refs, uncached_release<cifs_readdata>); }
void put_uncached_wdata(cifs_writedata* w) { kref_put(&w->refs, uncached_release<cifs_writedata>); }

// Private pages for len bytes of a piece, mapped by its vectors; false
// when memory ran out (the pages it got go with the record).
template <class Data>
bool alloc_private_pages(Data* d, u32 len) {
    for (u32 at = 0; at < len; at += PAGE_SIZE) {
        page* p = alloc_page(GFP_KERNEL);
        if (!p) return false;
        d->page_array[d->page_count++] = p;
        d->vecs[d->nvecs++] = {page_address(p), len - at < PAGE_SIZE ? len - at : PAGE_SIZE};
    }
    return true;
}

// The payload of an uncached read, page by page, so that what arrived
// before the connection broke is counted: a short last page is zeroed
// past the data, pages the data do not reach are freed.
int cifs_uncached_read_into_pages(cifs_tcp_session* server, cifs_readdata* r, u32 len) {
    r->received = 0;
    int rc = 0;
    for (u32 k = 0; k < r->page_count; k++) {
        if (!len) {
            for (u32 j = k; j < r->page_count; j++) {
                __free_page(r->page_array[j]);
                r->page_array[j] = nullptr;
            }
            r->page_count = r->nvecs = k;
            break;
        }
        const u32 n = len < PAGE_SIZE ? len : PAGE_SIZE;
        if (n < PAGE_SIZE) memzero_page(r->page_array[k], n, PAGE_SIZE - n);
        kvec v = {page_address(r->bounce_count ? r->bounce[k] : r->page_array[k]), n};
        rc = cifs_readv_from_socket(server, &v, 1, n);
        if (rc < 0) break;
        r->received += n;
        len -= n;
    }
    return r->received && rc != -ECONNABORTED ? static_cast<int>(r->received) : rc;
}

// The bytes a piece received, to the caller: EFAULT when not all fit.
int cifs_readdata_to_iov(cifs_readdata* r, iov_iter* to) {
    u32 left = r->received;
    for (u32 k = 0; k < r->page_count && left; k++) {
        const u32 n = left < PAGE_SIZE ? left : PAGE_SIZE;
        const u32 copied = copy_to_iter(page_address(r->page_array[k]), n, to);
        left -= copied;
        if (copied < n) break;
    }
    return left ? -EFAULT : 0;
}

void cifs_uncached_readv_complete(work_item* work) {
    cifs_readdata* r = container_of(work, cifs_readdata, done_work);
    verify_read(r);
    complete(&r->completed);
    put_uncached_rdata(r);
}

// The server's end of file, and the local size, grow as pieces land,
// before the writer has collected them.
void cifs_uncached_writev_complete(work_item* work) {
    cifs_writedata* w = container_of(work, cifs_writedata, done_work);
    if (!w->status) {
        inode* i = w->handle->file_dentry->d_inode;
        const u64 end = w->file_offset + w->length;
        spin_lock(&i->i_lock);
        if (end > CIFS_I(i)->server_eof) CIFS_I(i)->server_eof = end;
        if (static_cast<loff_t>(CIFS_I(i)->server_eof) > i_size_read(i)) i_size_write(i, CIFS_I(i)->server_eof);
        spin_unlock(&i->i_lock);
    }
    complete(&w->completed);
    put_uncached_wdata(w);
}

// Credits for a piece of up to len bytes: the bytes it may carry, or 0
// with *err.
u32 reserve_piece(cifsFileInfo* cfile, u32 len, u32* credits, int* err) {
    const int most = reserve_io(cfile, len, credits);
    if (most > 0) return static_cast<u32>(most);
    *err = most ? most : -EIO;
    return 0;
}

// One piece of an uncached read at off, of up to len bytes (fewer when
// the connection grants less credit), sent; null with *err when it could
// not be.
cifs_readdata* send_read_piece(cifsFileInfo* cfile, u64 off, u32 len, int* err) {
    for (int tries = 0;;) {
        u32 credits = 0;
        const u32 most = reserve_piece(cfile, len, &credits, err);
        if (!most) return nullptr;
        cifs_readdata* r = cifs_readdata_alloc(cifs_uncached_readv_complete);
        if (!r || !alloc_private_pages(r, most)) {
            cifs_release_credits(conn_of(cfile), credits);
            if (r) put_uncached_rdata(r);
            *err = -ENOMEM;
            return nullptr;
        }
        get_handle(cfile);
        r->handle = cfile;
        r->file_offset = off;
        r->length = most;
        r->io_pid = io_pid_of(cfile);
        r->credits = credits;
        r->fill_pages = cifs_uncached_read_into_pages;
        *err = send_rdata(r);
        if (!*err) return r;
        put_uncached_rdata(r);
        if (*err != -EAGAIN || ++tries == send_tries) return nullptr;
    }
}

// One piece of an uncached write at off: up to len bytes of the caller's
// data (fewer when the connection grants less credit, or the caller's
// buffer runs into an unmapped area) copied into private pages and sent.
cifs_writedata* send_write_piece(cifsFileInfo* cfile, u64 off, u32 len, iov_iter* from, int* err) {
    const iov_iter start = *from;
    for (int tries = 0;;) {
        u32 credits = 0;
        const u32 most = reserve_piece(cfile, len, &credits, err);
        if (!most) return nullptr;
        cifs_writedata* w = cifs_writedata_alloc(cifs_uncached_writev_complete);
        *err = -ENOMEM;
        u32 got = 0;
        if (w && alloc_private_pages(w, most)) {
            *err = 0;
            u32 k = 0;
            for (; k < w->nvecs; k++) {
                const u32 want = static_cast<u32>(w->vecs[k].iov_len);
                const u32 n = copy_from_iter(w->vecs[k].iov_base, want, from);
                got += n;
                if (n < want) {
                    w->vecs[k].iov_len = n;
                    if (n) k++;
                    break;
                }
            }
            // Pages past what the caller's buffer gave go now.
            for (u32 j = k; j < w->page_count; j++) {
                __free_page(w->page_array[j]);
                w->page_array[j] = nullptr;
            }
            w->page_count = w->nvecs = k;
            if (!got) *err = -EFAULT;
        }
        if (*err) {
            cifs_release_credits(conn_of(cfile), credits);
            if (w) put_uncached_wdata(w);
            return nullptr;
        }
        get_handle(cfile);
        w->handle = cfile;
        w->sync_kind = 1;
        w->file_offset = off;
        w->length = got;
        w->io_pid = io_pid_of(cfile);
        w->credits = credits;
        *err = send_wdata(w);
        if (!*err) return w;
        put_uncached_wdata(w);
        if (*err != -EAGAIN || ++tries == send_tries) return nullptr;
        *from = start;
    }
}

// The pieces a transfer keeps in flight, oldest first.
template <class Data>
struct piece_list {
    list_link head;
    u32 count = 0;
    void (*put)(Data*);
    explicit piece_list(void (*p)(Data*)) : put(p) { INIT_LIST_HEAD(&head); }
    bool empty() const { return list_empty(&head); }
    Data* first() { return list_first_entry(&head, Data, batch_entry); }
    void add(Data* d) {
        list_add_tail(&d->batch_entry, &head);
        count++;
    }
    void take(Data* d) {
        list_del_init(&d->batch_entry);
        count--;
    }
    // [at, end), which a reconnect cut off, sent again ahead of the later
    // pieces: 0, or the error of a piece that could not be sent.
    template <class Send>
    int resend(u64 at, u64 end, Send send) {
        LIST_HEAD(fresh);
        int err = 0;
        u32 n = 0;
        for (; at < end; n++) {
            Data* d = send(at, static_cast<u32>(end - at), &err);
            if (!d) break;
            list_add_tail(&d->batch_entry, &fresh);
            at += d->length;
        }
        list_splice(&fresh, &head);
        count += n;
        return err;
    }
    // Those not collected are dropped without waiting: their completions
    // hold references of their own.
    ~piece_list() {
        while (!empty()) {
            Data* d = first();
            take(d);
            put(d);
        }
    }
};

// Reads into the iterator from iocb->ki_pos; the bytes that reached it
// are what it advanced.
int uncached_read(cifsFileInfo* cfile, kiocb* iocb, iov_iter* to, u32 rsize) {
    piece_list<cifs_readdata> pieces(put_uncached_rdata);
    u64 next = static_cast<u64>(iocb->ki_pos);
    u64 left = iov_iter_count(to);
    int err = 0;
    for (;;) {
        // Keep the window full while there is more to ask for.
        while (left && pieces.count < uncached_window) {
            int rc;
            cifs_readdata* r = send_read_piece(cfile, next, left < rsize ? static_cast<u32>(left) : rsize, &rc);
            if (!r) {
                if (pieces.empty()) err = rc;
                left = 0;
                break;
            }
            pieces.add(r);
            next += r->length;
            left -= r->length;
        }
        if (err || pieces.empty()) break;
        cifs_readdata* r = pieces.first();
        if (wait_for_completion_killable(&r->completed)) {
            err = -EINTR;
            break;
        }
        pieces.take(r);
        if (r->status == -EAGAIN) {
            // Cut off by a reconnect: what arrived goes to the caller, and
            // the rest is asked for again, ahead of the later pieces.
            err = cifs_readdata_to_iov(r, to);
            if (!err)
                err = pieces.resend(r->file_offset + r->received, r->file_offset + r->length,
                                    [&](u64 at, u32 len, int* e) { return send_read_piece(cfile, at, len, e); });
            put_uncached_rdata(r);
            if (err) break;
            continue;
        }
        err = r->status == -ENODATA ? 0 : r->status;
        if (!err) err = cifs_readdata_to_iov(r, to);
        // A short piece is the end of the file.
        const bool end = r->received < r->length;
        put_uncached_rdata(r);
        if (err || end) break;
    }
    return err;
}

// Writes the iterator at iocb->ki_pos; *done counts what the server took.
int uncached_write(cifsFileInfo* cfile, kiocb* iocb, iov_iter* from, u32 wsize, ssize_t* done) {
    piece_list<cifs_writedata> pieces(put_uncached_wdata);
    const iov_iter source = *from;
    const u64 start = static_cast<u64>(iocb->ki_pos);
    u64 next = start;
    int err = 0;
    bool sending = true;
    for (;;) {
        while (sending && iov_iter_count(from) && pieces.count < uncached_window) {
            const u32 len = iov_iter_count(from) < wsize ? iov_iter_count(from) : wsize;
            int rc;
            cifs_writedata* w = send_write_piece(cfile, next, len, from, &rc);
            if (!w) {
                if (pieces.empty()) err = rc;
                sending = false;
                break;
            }
            pieces.add(w);
            next += w->length;
        }
        if (err || pieces.empty()) break;
        cifs_writedata* w = pieces.first();
        if (wait_for_completion_killable(&w->completed)) {
            err = -EINTR;
            break;
        }
        pieces.take(w);
        if (w->status == -EAGAIN) {
            // Cut off by a reconnect: the piece's range again, from the
            // caller's buffer.
            iov_iter src = source;
            iov_iter_advance(&src, static_cast<u32>(w->file_offset - start));
            err = pieces.resend(w->file_offset, w->file_offset + w->length,
                                [&](u64 at, u32 len, int* e) { return send_write_piece(cfile, at, len, &src, e); });
            put_uncached_wdata(w);
            if (err) break;
            continue;
        }
        err = w->status;
        if (!err) {
            iocb->ki_pos += w->length;
            *done += w->length;
        }
        put_uncached_wdata(w);
        if (err) break;
    }
    return err;
}

// Reads straight from the server into the caller's buffer, after the
// range's pages dirtied through a shared mapping have reached it.
ssize_t cifs_user_readv(kiocb* iocb, iov_iter* to) {
    cifsFileInfo* cfile = file_of(iocb);
    inode* i = file_inode(iocb->ki_filp);
    const u32 rsize = CIFS_SB(i->i_sb)->rsize;
    if (!iov_iter_count(to)) return 0;
    if (iocb->ki_filp->f_mapping->nrpages) {
        const int werr = filemap_write_and_wait_range(iocb->ki_filp->f_mapping, iocb->ki_pos,
                                                      iocb->ki_pos + iov_iter_count(to) - 1);
        if (werr) return werr;
    }
    const u32 count = iov_iter_count(to);
    const int err = uncached_read(cfile, iocb, to, rsize);
    const ssize_t done = count - iov_iter_count(to);
    iocb->ki_pos += done;
    return done ? done : err;
}

// Writes straight to the server; cached pages of the range are dropped.
ssize_t cifs_user_writev(kiocb* iocb, iov_iter* from) {
    cifsFileInfo* cfile = file_of(iocb);
    file* f = iocb->ki_filp;
    inode* i = file_inode(f);
    const u32 wsize = CIFS_SB(i->i_sb)->wsize;
    int err = filemap_write_and_wait(f->f_mapping);
    if (err) return err;
    if (iocb->ki_flags & IOCB_APPEND) {
        CIFS_I(i)->attr_time = 0;
        dentry* d = f->f_path.dentry;
        err = cifs_revalidate_dentry_attr(d);
        if (err) return err;
        iocb->ki_pos = i_size_read(i);
    }
    // The file-size limit and the largest size the share takes hold here
    // as for any write.
    loff_t pos = iocb->ki_pos;
    size_t count = iov_iter_count(from);
    err = generic_write_checks(f, &pos, &count, 0);
    if (err) return err;
    iocb->ki_pos = pos;
    if (iov_iter_count(from) > count) from->bytes_left = static_cast<u32>(count);
    if (!iov_iter_count(from)) return 0;
    const loff_t start = iocb->ki_pos;
    ssize_t done = 0;
    err = uncached_write(cfile, iocb, from, wsize, &done);
    if (done) {
        spin_lock(&i->i_lock);
        if (iocb->ki_pos > i_size_read(i)) i_size_write(i, iocb->ki_pos);
        if (static_cast<u64>(iocb->ki_pos) > CIFS_I(i)->server_eof) CIFS_I(i)->server_eof = iocb->ki_pos;
        spin_unlock(&i->i_lock);
        if (f->f_mapping->nrpages)
            ignore_result(invalidate_inode_pages2_range(f->f_mapping, start >> PAGE_SHIFT,
                                                        (iocb->ki_pos - 1) >> PAGE_SHIFT));
        // Our own change of the server's times is not a change of data.
        CIFS_I(i)->attr_time = 0;
    }
    return done ? done : err;
}

bool can_cache_read(inode* i) { return read_once(CIFS_I(i)->cache_level) & CIFS_CACHE_READ; }
bool can_cache_write(inode* i) { return read_once(CIFS_I(i)->cache_level) & CIFS_CACHE_WRITE; }

// A writer into the page cache: held back while a break is in progress,
// and waited for by the break before it writes back.
// A break that never ends (a server that stopped answering its flush)
// leaves the writer killable.
int cifs_get_writer(cifsInodeInfo* ci) {
    for (;;) {
        const int err = wait_event_killable(ci->break_wq, !read_once(ci->break_pending));
        if (err) return err;
        spin_lock(&ci->vfs_inode.i_lock);
        if (!ci->break_pending) {
            ci->writers++;
            spin_unlock(&ci->vfs_inode.i_lock);
            return 0;
        }
        spin_unlock(&ci->vfs_inode.i_lock);
    }
}

void cifs_put_writer(cifsInodeInfo* ci) {
    spin_lock(&ci->vfs_inode.i_lock);
    const bool last = --ci->writers == 0;
    spin_unlock(&ci->vfs_inode.i_lock);
    if (last) wake_up_all(&ci->break_wq);
}

bool posix_locks(cifsFileInfo* cfile);
bool cifs_find_lock_conflict(cifsFileInfo* cfile, u64 offset, u64 length, bool shared, cifs_lock_entry** conflict,
                             int access);

// Read from the cache while the server lets this client cache reads.
// Windows-kind locks bind I/O: a range another process (or another open)
// holds is refused here as the server would refuse it.
ssize_t cifs_strict_readv(kiocb* iocb, iov_iter* to) {
    inode* i = file_inode(iocb->ki_filp);
    if (!can_cache_read(i)) return cifs_user_readv(iocb, to);
    auto* cfile = static_cast<cifsFileInfo*>(iocb->ki_filp->private_data);
    if (!cfile || posix_locks(cfile)) return generic_file_read_iter(iocb, to);
    // lock_sem is let go before the read: a read that reopens the handle
    // takes the locks again under it.
    cifsInodeInfo* ci = CIFS_I(i);
    down_read(&ci->lock_sem);
    const bool conflict = cifs_find_lock_conflict(cfile, static_cast<u64>(iocb->ki_pos), iov_iter_count(to), true,
                                                  nullptr, CIFS_READ_OP);
    up_read(&ci->lock_sem);
    return conflict ? -EACCES : generic_file_read_iter(iocb, to);
}

// Cached while the server lets this client cache writes; otherwise
// straight to the server.
ssize_t cifs_strict_writev(kiocb* iocb, iov_iter* from) {
    file* f = iocb->ki_filp;
    inode* i = file_inode(f);
    cifsInodeInfo* ci = CIFS_I(i);
    auto* cfile = static_cast<cifsFileInfo*>(f->private_data);
    if (const int err = cifs_get_writer(ci)) return err;
    ssize_t n;
    if (!can_cache_write(i)) {
        n = cifs_user_writev(iocb, from);
        // A server takes our own write as the end of our read caching
        // (a level II oplock is dropped without a break sent to the
        // writer): what is cached may go stale unseen, so it goes now.
        if (n > 0 && can_cache_read(i)) {
            ci->invalid_mapping = true;
            ignore_result(cifs_revalidate_mapping(i));
            write_once(ci->cache_level, 0u);
        }
    } else if (!cfile || posix_locks(cfile)) {
        n = generic_file_write_iter(iocb, from);
    } else {
        // The inode's mutex keeps the append position while the check
        // and the write run; lock_sem is let go first, as for reads.
        mutex_lock(&i->i_mutex);
        const loff_t at = (iocb->ki_flags & IOCB_APPEND) ? i_size_read(i) : iocb->ki_pos;
        down_read(&ci->lock_sem);
        const bool conflict = cifs_find_lock_conflict(cfile, static_cast<u64>(at), iov_iter_count(from), false,
                                                      nullptr, CIFS_WRITE_OP);
        up_read(&ci->lock_sem);
        n = conflict ? -EACCES : __generic_file_write_iter(iocb, from);
        mutex_unlock(&i->i_mutex);
        if (n > 0 && ((f->f_flags & O_DSYNC) || IS_SYNC(i))) {
            const int err =
                vfs_fsync_range(f, iocb->ki_pos - n, iocb->ki_pos - 1, (f->f_flags & __O_SYNC) ? 0 : 1);
            if (err < 0) n = err;
        }
    }
    cifs_put_writer(ci);
    return n;
}

ssize_t cifs_loose_read_iter(kiocb* iocb, iov_iter* to) {
    inode* i = file_inode(iocb->ki_filp);
    const int rc = cifs_revalidate_mapping(i);
    if (rc) return rc;
    return generic_file_read_iter(iocb, to);
}

ssize_t cifs_file_write_iter(kiocb* iocb, iov_iter* from) {
    inode* i = file_inode(iocb->ki_filp);
    cifsInodeInfo* ci = CIFS_I(i);
    if (const int err = cifs_get_writer(ci)) return err;
    const ssize_t n = generic_file_write_iter(iocb, from);
    if (!can_cache_write(i)) ignore_result(filemap_fdatawrite(i->i_mapping));
    cifs_put_writer(ci);
    return n;
}

// The file's attributes first (a change elsewhere marks the cached pages
// stale), then its pages.
int cifs_file_mmap(file* f, void* vma) {
    int rc = cifs_revalidate_dentry_attr(f->f_path.dentry);
    if (!rc) rc = cifs_revalidate_mapping(file_inode(f));
    if (rc) return rc;
    return generic_file_mmap(f, vma);
}

// Without read caching the server may have changed the file since its
// pages were read: a strict mount maps it afresh.
int cifs_file_strict_mmap(file* f, void* vma) {
    inode* i = file_inode(f);
    if (!can_cache_read(i)) {
        CIFS_I(i)->invalid_mapping = true;
        const int rc = cifs_revalidate_mapping(i);
        // A page another mapping still holds cannot be dropped now: the
        // mapping goes ahead, and the next revalidation tries again.
        if (rc == -EBUSY)
            CIFS_I(i)->invalid_mapping = true;
        else if (rc)
            return rc;
    }
    return generic_file_mmap(f, vma);
}

namespace {

// The range written back and waited for, for a writer's fsync or close. A
// failure comes from the file's own view of the mapping's record, so each
// open file hears of it once, however many stats, reads or other opens
// waited for those pages first. Once heard, it is no longer left for the
// in-kernel waiters either (a stat after the writer's fsync succeeds).
int write_back_for_writer(file* f, loff_t start, loff_t end) {
    const int rc = file_write_and_wait_range(f, start, end);
    ignore_result(filemap_check_errors(f->f_mapping));
    return rc;
}

}  // namespace

int cifs_flush(file* f, void*) {
    if (!(f->f_mode & FMODE_WRITE)) return 0;
    return write_back_for_writer(f, 0, WB_RANGE_MAX);
}

namespace {

enum class fsync_kind : bool { plain, strict };

int fsync_handle(file* f, loff_t start, loff_t end, fsync_kind kind) {
    inode* i = file_inode(f);
    int rc = write_back_for_writer(f, start, end);
    if (rc) return rc;
    auto* cfile = static_cast<cifsFileInfo*>(f->private_data);
    mutex_lock(&i->i_mutex);
    // Written back, so nothing is lost: without read caching what the
    // cache holds may be older than the server's copy.
    if (kind == fsync_kind::strict && !can_cache_read(i)) {
        CIFS_I(i)->invalid_mapping = true;
        ignore_result(cifs_revalidate_mapping(i));
    }
    if (cfile && !(CIFS_SB(i->i_sb)->mount_flags & MF_NOSSYNC)) {
        if (!OPS(cfile->tcon)->flush) {
            rc = -ENOSYS;
        } else {
            const unsigned xid = _get_xid();
            rc = OPS(cfile->tcon)->flush(xid, cfile->tcon, cfile->fid.persistent_fid, cfile->fid.volatile_fid);
            _free_xid(xid);
        }
    }
    mutex_unlock(&i->i_mutex);
    return rc;
}

}  // namespace

int cifs_fsync(file* f, loff_t start, loff_t end, int) { return fsync_handle(f, start, end, fsync_kind::plain); }
int cifs_strict_fsync(file* f, loff_t start, loff_t end, int) {
    return fsync_handle(f, start, end, fsync_kind::strict);
}

loff_t cifs_llseek(file* f, loff_t offset, int whence) {
    if (whence != SEEK_SET && whence != SEEK_CUR) {
        inode* i = file_inode(f);
        if (!can_cache_read(i) && i->i_mapping->nrpages) {
            const int rc = filemap_write_and_wait(i->i_mapping);
            if (rc) {
                // Kept for the file's next fsync or close to report too.
                mapping_set_error(i->i_mapping, rc == -ENOSPC ? -ENOSPC : -EIO);
                return rc;
            }
        }
        CIFS_I(i)->attr_time = 0;
        const int rc = cifs_revalidate_dentry_attr(f->f_path.dentry);
        if (rc < 0) return rc;
    }
    return generic_file_llseek(f, offset, whence);
}

// Byte-range locks are the server's (mandatory, between its clients) and
// also recorded locally, so that the box's own processes see them and a
// close releases them. A lock the server refuses is refused here. While
// the inode holds write caching no other client can open the file, so
// locks are recorded locally only, until the break that ends the caching
// pushes them to the server.

u64 lock_length(const file_lock* fl) {
    const u64 start = static_cast<u64>(fl->fl_start);
    return fl->fl_end == OFFSET_MAX ? ~0ULL - start : static_cast<u64>(fl->fl_end - fl->fl_start + 1);
}

// The cached list mirrors the local table: an owner's entries never
// overlap, and those of one kind never touch, so that a lock over a range
// it holds, or an unlock of part of one, leaves the list holding exactly
// what the owner holds. The server would otherwise be handed, at the break,
// bytes the owner had unlocked (its locks stack and are never split).

// An entry's last byte (a lock to the end of the file stops one short of
// ~0, so that last + 1 never wraps).
u64 cached_last(const cifs_lock_entry* e) { return e->range_start + e->range_length - 1; }

void link_cached(cifsInodeInfo* ci, cifs_lock_entry* e) {
    list_add_tail(&e->lock_link, &ci->cached_locks);
    write_once(ci->cached_lock_count, ci->cached_lock_count + 1);
}

void free_cached(cifsInodeInfo* ci, cifs_lock_entry* e) {
    list_del(&e->lock_link);
    write_once(ci->cached_lock_count, ci->cached_lock_count - 1);
    kfree(e);
}

// The entries a change of the list may need (the new lock and the right
// half of one it splits), taken before the local table changes so that a
// change it made is never left out of the list.
struct cached_spares {
    cifs_lock_entry* fresh = nullptr;
    cifs_lock_entry* split = nullptr;
    int get() {
        fresh = static_cast<cifs_lock_entry*>(kzalloc(sizeof(cifs_lock_entry), GFP_KERNEL));
        split = static_cast<cifs_lock_entry*>(kzalloc(sizeof(cifs_lock_entry), GFP_KERNEL));
        return fresh && split ? 0 : -ENOMEM;
    }
    ~cached_spares() {
        kfree(fresh);
        kfree(split);
    }
};

// Under lock_sem for writing: the owner's entries give up [start, last]:
// one inside goes, one across an edge is cut, one around it split in two.
void carve_cached(cifsInodeInfo* ci, void* owner, u64 start, u64 last, cached_spares* sp) {
    cifs_lock_entry *e, *n;
    list_for_each_entry_safe(e, n, &ci->cached_locks, lock_link) {
        const u64 es = e->range_start, el = cached_last(e);
        if (e->owner != owner || el < start || es > last) continue;
        if (es >= start && el <= last) {
            free_cached(ci, e);
        } else if (es < start && el > last) {
            cifs_lock_entry* r = sp->split;
            sp->split = nullptr;
            *r = *e;
            r->range_start = last + 1;
            r->range_length = el - last;
            e->range_length = start - es;
            link_cached(ci, r);
        } else if (es < start) {
            e->range_length = start - es;
        } else {
            e->range_start = last + 1;
            e->range_length = el - last;
        }
    }
}

// Under lock_sem for writing, after the local table took the same change:
// a lock or unlock of `fl` applied to the cached list.
void apply_cached(cifsInodeInfo* ci, cifsFileInfo* cfile, const file_lock* fl, cached_spares* sp) {
    u64 start = static_cast<u64>(fl->fl_start);
    u64 last = start + lock_length(fl) - 1;
    if (fl->fl_type == F_UNLCK) {
        carve_cached(ci, fl->fl_owner, start, last, sp);
        return;
    }
    const bool shared = fl->fl_type == F_RDLCK;
    // Entries of the same kind it overlaps or touches become part of it.
    cifs_lock_entry *e, *n;
    list_for_each_entry_safe(e, n, &ci->cached_locks, lock_link) {
        if (e->owner != fl->fl_owner || e->shared != shared || cached_last(e) + 1 < start ||
            e->range_start > last + 1)
            continue;
        start = min(start, e->range_start);
        last = max(last, cached_last(e));
        free_cached(ci, e);
    }
    carve_cached(ci, fl->fl_owner, start, last, sp);
    cifs_lock_entry* f = sp->fresh;
    sp->fresh = nullptr;
    f->handle = cfile;
    f->owner = fl->fl_owner;
    f->range_start = start;
    f->range_length = last - start + 1;
    f->shared = shared;
    f->pid = fl->fl_pid;
    link_cached(ci, f);
}

// A share with the Unix extensions' fcntl locks takes POSIX locks, unless
// the mount forces the Windows kind.
bool posix_locks(cifsFileInfo* cfile) {
    cifs_tcon* tcon = cfile->tcon;
    return OPS(tcon)->posix_lock && tcon->unix_enabled && (tcon->unix_caps & CIFS_UNIX_FCNTL_CAP) &&
           !(CIFS_SB(cfile->file_dentry->d_sb)->mount_flags & MF_NOPOSIXBRL);
}

// Under lock_sem (read at least): whether a handle of the inode holds
// Windows-kind locks. The server enforces those only on what reaches it,
// so reads must not be served from pages cached beside them.
bool has_mand_locks(cifsInodeInfo* ci) {
    list_link* const lists[] = {&ci->cached_locks, &ci->server_locks};
    for (list_link* head : lists) {
        cifs_lock_entry* e;
        list_for_each_entry(e, head, lock_link) {
            if (!posix_locks(e->handle)) return true;
        }
    }
    return false;
}

// Read caching alone is given up where such locks are held.
u8 level_beside_locks(cifsInodeInfo* ci, u8 level) {
    if ((level & (CIFS_CACHE_READ | CIFS_CACHE_WRITE)) != CIFS_CACHE_READ) return level;
    rwsem_read_guard guard(&ci->lock_sem);
    return has_mand_locks(ci) ? 0 : level;
}

// Under lock_sem: a Windows-kind lock, cached or granted, that keeps
// [offset, offset + length) from cfile's caller for the access given
// (a lock test, a lock, a read or a write); the first one found goes to
// *conflict when asked for.
bool cifs_find_lock_conflict(cifsFileInfo* cfile, u64 offset, u64 length, bool shared, cifs_lock_entry** conflict,
                             int access) {
    cifsInodeInfo* ci = CIFS_I(cfile->file_dentry->d_inode);
    const u32 tgid = static_cast<u32>(current->tgid);
    const auto same_open = [cfile](const cifs_lock_entry* e) {
        return e->handle->fid.persistent_fid == cfile->fid.persistent_fid &&
               e->handle->fid.volatile_fid == cfile->fid.volatile_fid;
    };
    list_link* const lists[] = {&ci->cached_locks, &ci->server_locks};
    for (list_link* head : lists) {
        cifs_lock_entry* e;
        list_for_each_entry(e, head, lock_link) {
            if (offset + length <= e->range_start || offset >= e->range_start + e->range_length) continue;
            const bool mine = e->pid == tgid && same_open(e);
            // Its own lock lets the process through, but a shared one
            // keeps writes out even there.
            if ((access == CIFS_READ_OP || access == CIFS_WRITE_OP) && mine && !(e->shared && access == CIFS_WRITE_OP))
                continue;
            if (shared && (mine || e->shared)) continue;
            if (conflict) *conflict = e;
            return true;
        }
    }
    return false;
}

u16 posix_type(const file_lock* fl) { return fl->fl_type == F_UNLCK ? 2 : fl->fl_type == F_RDLCK ? 0 : 1; }

// Under lock_sem: the inode's POSIX locks (those taken through `only`, or
// all when null) sent to the server through the opens they were taken on.
// lock_sem keeps new ones from being added between counting them and
// copying them.
void push_posix_locks(unsigned xid, inode* i, const cifsFileInfo* only = nullptr) {
    file_lock_ctx* ctx = read_once(i->i_flctx);
    if (!ctx) return;
    u32 count = 0;
    file_lock* fl;
    spin_lock(&ctx->flc_lock);
    list_for_each_entry(fl, &ctx->flc_posix, fl_list) count++;
    spin_unlock(&ctx->flc_lock);
    if (!count) return;
    auto* recs = static_cast<cifs_lock_entry*>(kcalloc(count, sizeof(cifs_lock_entry), GFP_KERNEL));
    if (!recs) return;
    u32 n = 0;
    spin_lock(&ctx->flc_lock);
    list_for_each_entry(fl, &ctx->flc_posix, fl_list) {
        if (n == count) break;
        cifs_lock_entry* r = &recs[n++];
        r->handle = static_cast<cifsFileInfo*>(fl->fl_file->private_data);
        r->range_start = static_cast<u64>(fl->fl_start);
        r->range_length = lock_length(fl);
        r->pid = fl->fl_pid;
        r->shared = fl->fl_type == F_RDLCK;
    }
    spin_unlock(&ctx->flc_lock);
    for (u32 k = 0; k < n; k++) {
        cifsFileInfo* cf = recs[k].handle;
        if (cf && (!only || cf == only) && posix_locks(cf))
            ignore_result(OPS(cf->tcon)->posix_lock(xid, cf->tcon, &cf->fid, recs[k].pid, recs[k].range_start,
                                                    recs[k].range_length, nullptr, recs[k].shared ? 0 : 1, false));
    }
    kfree(recs);
}

// Sends the Windows-kind locks of `locks` (those taken through `only`, or
// all when null) to the server through the opens they were taken on, many
// to a request where the dialect can (the server waits for a break's
// acknowledgement only so long); granted(entry, ok) hears each answer.
// True when some entry is of a share that takes POSIX locks (left out).
template <typename Granted>
bool send_mand_locks(unsigned xid, list_link* locks, const cifsFileInfo* only, Granted granted) {
    constexpr u32 batch = 64;
    auto* run = static_cast<cifs_lock_entry**>(kcalloc(batch, sizeof(cifs_lock_entry*), GFP_KERNEL));
    u32 k = 0;
    cifsFileInfo* run_handle = nullptr;
    const auto send_run = [&] {
        if (!k) return;
        const bool ok = !OPS(run_handle->tcon)->mand_lockv(xid, run_handle->tcon, &run_handle->fid, run, k, false);
        for (u32 j = 0; j < k; j++) granted(run[j], ok);
        k = 0;
    };
    bool posix = false;
    cifs_lock_entry* e;
    list_for_each_entry(e, locks, lock_link) {
        cifsFileInfo* cf = e->handle;
        // Stale ids: a reconnect took the handle and it is not back yet.
        if ((only && cf != only) || read_once(cf->invalid_handle)) continue;
        if (posix_locks(cf)) {
            posix = true;
            continue;
        }
        const smb_version_operations* ops = OPS(cf->tcon);
        if (!run || !ops->mand_lockv) {
            granted(e, !ops->mand_lock(xid, cf->tcon, &cf->fid, e->pid, e->range_start, e->range_length, e->shared,
                                       false, false));
            continue;
        }
        if (cf != run_handle || k == batch) send_run();
        run_handle = cf;
        run[k++] = e;
    }
    send_run();
    kfree(run);
    return posix;
}

// The handles holding cached locks that a reconnect left invalid, opened
// again so that a push can send their locks.
void reopen_lock_holders(cifsInodeInfo* ci) {
    constexpr u32 most = 8;
    cifsFileInfo* stale[most];
    u32 n = 0;
    {
        rwsem_read_guard guard(&ci->lock_sem);
        if (!ci->brlocks_cacheable) return;
        spin_lock(&cifs_file_list_lock);
        cifs_lock_entry* e;
        list_for_each_entry(e, &ci->cached_locks, lock_link) {
            cifsFileInfo* cf = e->handle;
            if (!cf->invalid_handle || n == most) continue;
            bool seen = false;
            for (u32 k = 0; k < n; k++) seen |= stale[k] == cf;
            if (seen) continue;
            cf->count++;
            stale[n++] = cf;
        }
        spin_unlock(&cifs_file_list_lock);
    }
    for (u32 k = 0; k < n; k++) {
        ignore_result(cifs_reopen_file(stale[k], may_flush::no));
        cifsFileInfo_put(stale[k]);
    }
}

// Caching ends: every cached lock goes to the server, through the open it
// was taken on (a refusal cannot be taken back from its owner; the server
// then simply does not hold that range for us).
void cifs_push_locks(cifsInodeInfo* ci) {
    reopen_lock_holders(ci);
    rwsem_write_guard guard(&ci->lock_sem);
    if (!ci->brlocks_cacheable) return;
    const unsigned xid = _get_xid();
    // A handle that still could not be opened again keeps its locks
    // cached (and the inode caching) for a later push: through its stale
    // ids the server would refuse them, and the box would hold nothing.
    bool kept = false;
    cifs_lock_entry *e, *n;
    list_for_each_entry(e, &ci->cached_locks, lock_link) e->sent = false;
    const bool posix =
        send_mand_locks(xid, &ci->cached_locks, nullptr, [](cifs_lock_entry* x, bool ok) { x->sent = ok; });
    // What the server granted is kept, for the unlocks to name.
    list_for_each_entry_safe(e, n, &ci->cached_locks, lock_link) {
        if (!e->sent && read_once(e->handle->invalid_handle)) {
            kept = true;
            continue;
        }
        if (e->sent) {
            list_move_tail(&e->lock_link, &ci->server_locks);
            write_once(ci->cached_lock_count, ci->cached_lock_count - 1);
        } else {
            free_cached(ci, e);
        }
    }
    ci->brlocks_cacheable = kept;
    // POSIX locks go as the local table holds them now, split and merged
    // by every unlock since.
    if (posix) push_posix_locks(xid, &ci->vfs_inode);
    _free_xid(xid);
}

// A handle opened afresh: the server let go of the locks of the old one
// (a reclaimed durable handle keeps them), so the locks the inode keeps on
// the server (none while they are cached) are taken again through the new
// one.
void relock_handle(cifsFileInfo* cfile) {
    cifsInodeInfo* ci = CIFS_I(cfile->file_dentry->d_inode);
    rwsem_read_guard guard(&ci->lock_sem);
    if (ci->brlocks_cacheable) return;
    const unsigned xid = _get_xid();
    if (posix_locks(cfile)) push_posix_locks(xid, &ci->vfs_inode, cfile);
    else send_mand_locks(xid, &ci->server_locks, cfile, [](cifs_lock_entry*, bool) {});
    _free_xid(xid);
}

// A handle going away takes its cached locks with it, and the server
// drops the ones it granted through it.
void drop_cached_locks(cifsInodeInfo* ci, cifsFileInfo* cfile) {
    rwsem_write_guard guard(&ci->lock_sem);
    cifs_lock_entry *e, *n;
    list_for_each_entry_safe(e, n, &ci->cached_locks, lock_link) {
        if (e->handle != cfile) continue;
        free_cached(ci, e);
    }
    list_for_each_entry_safe(e, n, &ci->server_locks, lock_link) {
        if (e->handle != cfile) continue;
        list_del(&e->lock_link);
        kfree(e);
    }
}

// A Windows-kind lock the server granted through CFILE: kept under
// lock_sem so that an unlock can name it (the server unlocks only a range
// it granted, exactly). The entry, or null (nothing kept).
cifs_lock_entry* keep_server_lock(cifsInodeInfo* ci, cifsFileInfo* cfile, const file_lock* fl, u64 start, u64 length) {
    auto* e = static_cast<cifs_lock_entry*>(kzalloc(sizeof(cifs_lock_entry), GFP_KERNEL));
    if (!e) return nullptr;
    e->handle = cfile;
    e->owner = fl->fl_owner;
    e->range_start = start;
    e->range_length = length;
    e->shared = fl->fl_type == F_RDLCK;
    e->pid = fl->fl_pid;
    e->sent = true;
    rwsem_write_guard guard(&ci->lock_sem);
    list_add_tail(&e->lock_link, &ci->server_locks);
    return e;
}

void forget_server_lock(cifsInodeInfo* ci, cifs_lock_entry* e) {
    rwsem_write_guard guard(&ci->lock_sem);
    list_del(&e->lock_link);
    kfree(e);
}

// An unlock of [start, start + length) by fl's owner: each lock the
// server granted it that lies wholly inside goes back through the open it
// was taken on (stacked or merged ones included), many to a request where
// the dialect can; one reaching past an edge stays, as the server cannot
// split it. Locks whose unlock was refused stay kept. The last refusal,
// or 0.
int unlock_server_locks(unsigned xid, cifsInodeInfo* ci, const file_lock* fl, u64 start, u64 length) {
    constexpr u32 batch = 64;
    const u64 last = start + length - 1;
    const auto inside = [&](const cifs_lock_entry* e) {
        return e->owner == fl->fl_owner && e->range_start >= start && cached_last(e) <= last;
    };
    int rc = 0;
    rwsem_write_guard guard(&ci->lock_sem);
    auto* run = static_cast<cifs_lock_entry**>(kcalloc(batch, sizeof(cifs_lock_entry*), GFP_KERNEL));
    list_link refused;
    INIT_LIST_HEAD(&refused);
    cifs_lock_entry *e, *n;
    for (;;) {
        // One run: the next lock inside and those after it of the same open.
        u32 k = 0;
        bool single = false;
        cifsFileInfo* cf = nullptr;
        list_for_each_entry(e, &ci->server_locks, lock_link) {
            if (!inside(e) || (cf && e->handle != cf)) continue;
            cf = e->handle;
            if (!run || !OPS(cf->tcon)->mand_lockv) {
                single = true;
                k = 1;
                break;
            }
            run[k++] = e;
            if (k == batch) break;
        }
        if (!k) break;
        if (single) {
            const int err = OPS(cf->tcon)->mand_lock(xid, cf->tcon, &cf->fid, e->pid, e->range_start,
                                                     e->range_length, false, true, false);
            if (err) {
                rc = err;
                list_move_tail(&e->lock_link, &refused);
            } else {
                list_del(&e->lock_link);
                kfree(e);
            }
            continue;
        }
        const int err = OPS(cf->tcon)->mand_lockv(xid, cf->tcon, &cf->fid, run, k, true);
        if (err) rc = err;
        for (u32 j = 0; j < k; j++) {
            if (err) {
                list_move_tail(&run[j]->lock_link, &refused);
            } else {
                list_del(&run[j]->lock_link);
                kfree(run[j]);
            }
        }
    }
    list_for_each_entry_safe(e, n, &refused, lock_link) list_move_tail(&e->lock_link, &ci->server_locks);
    kfree(run);
    return rc;
}

// A lock or unlock while caching: 1 when caching has ended (the caller
// goes to the server), else the local result.
int cached_lock(cifsInodeInfo* ci, file* f, cifsFileInfo* cfile, file_lock* fl) {
    const bool sleeps = fl->fl_flags & FL_SLEEP;
    cached_spares sp;
    {
        rwsem_write_guard guard(&ci->lock_sem);
        if (!ci->brlocks_cacheable) return 1;
        if (sp.get()) return -ENOMEM;
        if (fl->fl_type == F_UNLCK || !sleeps) {
            const int rc = posix_lock_file(f, fl, nullptr);
            if (!rc) apply_cached(ci, cfile, fl, &sp);
            return rc;
        }
    }
    // A wait for another local owner happens without lock_sem, which a
    // break must be able to take meanwhile.
    int rc = posix_lock_file_wait(f, fl);
    if (rc) return rc;
    rwsem_write_guard guard(&ci->lock_sem);
    if (ci->brlocks_cacheable) {
        apply_cached(ci, cfile, fl, &sp);
        return 0;
    }
    // Caching ended while it waited: the server must grant it too.
    if (posix_locks(cfile))
        rc = OPS(cfile->tcon)->posix_lock(0, cfile->tcon, &cfile->fid, fl->fl_pid, static_cast<u64>(fl->fl_start),
                                          lock_length(fl), nullptr, posix_type(fl), false);
    else
        rc = OPS(cfile->tcon)->mand_lock(0, cfile->tcon, &cfile->fid, fl->fl_pid, static_cast<u64>(fl->fl_start),
                                         lock_length(fl), fl->fl_type == F_RDLCK, false, false);
    if (rc) {
        const u8 type = fl->fl_type;
        fl->fl_type = F_UNLCK;
        ignore_result(posix_lock_file(f, fl, nullptr));
        fl->fl_type = type;
    }
    return rc;
}

int cifs_lock(file* f, int cmd, file_lock* fl) {
    if (cmd == static_cast<int>(F_CANCELLK)) return 0;
    auto* cfile = static_cast<cifsFileInfo*>(f->private_data);
    if (!cfile || !OPS(cfile->tcon)->mand_lock) return -ENOLCK;
    cifsInodeInfo* ci = CIFS_I(file_inode(f));
    const u64 start = static_cast<u64>(fl->fl_start);
    const u64 length = lock_length(fl);
    const smb_version_operations* ops = OPS(cfile->tcon);
    if (cmd == F_GETLK) {
        down_read(&ci->lock_sem);
        const bool cached = ci->brlocks_cacheable;
        const u8 wanted = fl->fl_type;
        posix_test_lock(f, fl);
        up_read(&ci->lock_sem);
        // Cached: nobody but this client can hold a lock on the file.
        if (cached || fl->fl_type != F_UNLCK) return 0;
        const unsigned xid = _get_xid();
        if (posix_locks(cfile)) {
            // The server reports its conflicting lock, or none.
            fl->fl_type = wanted;
            const int rc = ops->posix_lock(xid, cfile->tcon, &cfile->fid, fl->fl_pid, start, length, fl,
                                           posix_type(fl), false);
            _free_xid(xid);
            return rc;
        }
        // Free here: ask the server by taking the range and giving it back.
        int rc = ops->mand_lock(xid, cfile->tcon, &cfile->fid, fl->fl_pid, start, length, wanted == F_RDLCK, false,
                                false);
        if (rc == 0) {
            ignore_result(ops->mand_lock(xid, cfile->tcon, &cfile->fid, fl->fl_pid, start, length, false, true, false));
        } else if (rc == -EACCES) {
            // Taken for writing elsewhere, or only shared: a shared probe
            // tells which.
            u8 held = F_WRLCK;
            if (wanted != F_RDLCK &&
                !ops->mand_lock(xid, cfile->tcon, &cfile->fid, fl->fl_pid, start, length, true, false, false)) {
                ignore_result(
                    ops->mand_lock(xid, cfile->tcon, &cfile->fid, fl->fl_pid, start, length, false, true, false));
                held = F_RDLCK;
            }
            fl->fl_type = held;
            fl->fl_pid = 0;
            rc = 0;
        }
        _free_xid(xid);
        return rc;
    }
    int rc = cached_lock(ci, f, cfile, fl);
    if (rc <= 0) return rc;
    const unsigned xid = _get_xid();
    if (posix_locks(cfile)) {
        // The server's table is POSIX too: unlocks split ranges alike. The
        // local table records what the server granted.
        rc = ops->posix_lock(xid, cfile->tcon, &cfile->fid, fl->fl_pid, start, length, nullptr, posix_type(fl),
                             (fl->fl_flags & FL_SLEEP) != 0);
        if (!rc || fl->fl_type == F_UNLCK) {
            const int rc2 = posix_lock_file(f, fl, nullptr);
            if (!rc) rc = rc2;
        }
    } else if (fl->fl_type == F_UNLCK) {
        // The server unlocks only ranges it granted, each exactly. One it
        // refused is still held there: the caller hears so (the lock stays
        // kept, for an unlock to try again).
        rc = unlock_server_locks(xid, ci, fl, start, length);
        const int rc2 = posix_lock_file(f, fl, nullptr);
        if (!rc) rc = rc2;
    } else {
        // Reads cached under a shared right would pass the server's check
        // of this lock by: the cache and the right go first.
        const u32 level = read_once(ci->cache_level);
        if ((level & CIFS_CACHE_READ) && !(level & CIFS_CACHE_WRITE)) {
            ci->invalid_mapping = true;
            ignore_result(cifs_revalidate_mapping(file_inode(f)));
            write_once(ci->cache_level, 0u);
        }
        rc = ops->mand_lock(xid, cfile->tcon, &cfile->fid, fl->fl_pid, start, length, fl->fl_type == F_RDLCK, false,
                            (fl->fl_flags & FL_SLEEP) != 0);
        if (!rc) {
            cifs_lock_entry* kept = keep_server_lock(ci, cfile, fl, start, length);
            rc = kept ? posix_lock_file(f, fl, nullptr) : -ENOMEM;
            if (rc) {
                if (kept) forget_server_lock(ci, kept);
                ignore_result(
                    ops->mand_lock(xid, cfile->tcon, &cfile->fid, fl->fl_pid, start, length, false, true, false));
            }
        }
    }
    _free_xid(xid);
    return rc;
}

// Carries out a break: writers already copying finish, the inode's rights
// drop, cached writes reach the server and, without read caching left,
// cached pages go; then the server hears that the rights are given up.
void cifs_oplock_break(work_item* work) {
    cifsFileInfo* cfile = container_of(work, cifsFileInfo, break_work);
    inode* i = cfile->file_dentry->d_inode;
    cifsInodeInfo* ci = CIFS_I(i);
    wait_event(ci->break_wq, read_once(ci->writers) == 0);
    spin_lock(&cifs_file_list_lock);
    const u8 granted = cfile->break_to;
    const bool ack = cfile->break_ack && !cfile->break_cancelled;
    spin_unlock(&cifs_file_list_lock);
    // The acknowledgement names what the server left; the inode keeps
    // less where locks forbid read caching.
    const u8 level = level_beside_locks(ci, granted);
    spin_lock(&cifs_file_list_lock);
    cfile->oplock = level;
    spin_unlock(&cifs_file_list_lock);
    write_once(ci->cache_level, static_cast<u32>(level));
    if (S_ISREG(i->i_mode)) {
        // Local leases follow the rights: with read caching left only write
        // leases go, else all. Their holders hear of it; the break does not
        // wait for them to let go (completions of their I/O run on this
        // queue, and the server waits for the answer).
        ignore_result(break_lease(i, ((level & CIFS_CACHE_READ) ? O_RDONLY : O_WRONLY) | O_NONBLOCK));
        // Without write caching the cached writes must have reached the
        // server before it hears the answer: write-back runs without
        // waiting, and the server may let the other client in at once.
        const int rc = level & CIFS_CACHE_WRITE ? filemap_fdatawrite(i->i_mapping)
                                                : filemap_write_and_wait(i->i_mapping);
        if (rc) mapping_set_error(i->i_mapping, rc);
        if (!(level & CIFS_CACHE_READ)) ignore_result(invalidate_inode_pages2(i->i_mapping));
    }
    // Other clients may lock the file once the server hears the answer:
    // they must meet ours. Sent after the write-back, which may go
    // through another open these locks would keep out of their ranges.
    if (!(level & CIFS_CACHE_WRITE)) cifs_push_locks(ci);
    if (ack && OPS(cfile->tcon)->oplock_response) {
        const unsigned xid = _get_xid();
        ignore_result(OPS(cfile->tcon)->oplock_response(xid, cfile->tcon, cfile, granted));
        _free_xid(xid);
    }
    write_once(ci->break_pending, false);
    wake_up_all(&ci->break_wq);
    cifsFileInfo_put(cfile);
}

}  // namespace

int cifs_init_breaks() {
    // Held while the box sleeps: no request goes out past the freeze.
    cifsiod_wq = alloc_workqueue("cifsiod", WQ_FREEZABLE | WQ_MEM_RECLAIM, 0);
    return cifsiod_wq ? 0 : -ENOMEM;
}

workqueue* cifs_echo_wq() { return cifsiod_wq; }
workqueue* cifs_iod_wq() { return cifsiod_wq; }

// Completions the demultiplex thread queues (a read's signature check
// among them) take the CPUs in turn, so that they run beside the thread
// and beside each other rather than all behind it on its CPU.
void cifs_queue_completion(cifs_tcp_session* server, work_item* work) {
    unsigned cpu = cpumask_next(static_cast<int>(read_once(server->next_completion_cpu)), cpu_online_mask);
    if (cpu >= nr_cpu_ids) cpu = cpumask_first(cpu_online_mask);
    write_once(server->next_completion_cpu, cpu);
    queue_work_on(static_cast<int>(cpu), cifsiod_wq, work);
}

bool cifs_can_cache_read(inode* i) { return can_cache_read(i); }

// Called under cifs_file_list_lock by the demultiplex thread.
void cifs_queue_break(cifsFileInfo* cfile, const cifs_break& b, bool ack) {
    cifsInodeInfo* ci = CIFS_I(cfile->file_dentry->d_inode);
    cfile->break_to = b.level;
    cfile->break_ack = ack;
    cfile->break_lease = b.lease;
    cfile->break_cancelled = false;
    write_once(ci->break_pending, true);
    if (queue_work(cifsiod_wq, &cfile->break_work)) cfile->count++;
}

namespace {

// An oplock's holder acknowledges its break unless it held level II only,
// which the server takes back without asking; a lease break says.
bool break_needs_ack(const cifsFileInfo* cfile, const cifs_break& b) {
    return b.lease ? b.ack : (cfile->oplock & ~CIFS_CACHE_READ) != 0;
}

bool same_fid(const cifs_fid& a, const cifs_fid& b) {
    return a.persistent_fid == b.persistent_fid && a.volatile_fid == b.volatile_fid;
}

bool break_names(const cifsFileInfo* cfile, const cifs_break& b) {
    return b.lease ? !memcmp(CIFS_I(cfile->file_dentry->d_inode)->lease_key, b.lease_key, 16)
                   : same_fid(cfile->fid, b.fid);
}

// A break that found no listed handle, offered to an open in flight.
// A lease break is the open's by its key: its state is what the open
// will hold, and the first open it names sends the acknowledgement. One
// by handle may name an open whose answer came just before it and whose
// handle is not listed yet: an open that knows its handle takes only its
// own, one that does not yet keeps the latest for its install to judge.
bool offer_to_pending(pending_open* p, cifs_tcon* tcon, const cifs_break& b, cifs_lease_ack** ack) {
    if (!b.lease) {
        if (p->fid_known && !same_fid(p->fid, b.fid)) return false;
        p->has_fid_break = true;
        p->fid_break = b;
        return p->fid_known;
    }
    if (memcmp(p->lease_id, b.lease_key, 16)) return false;
    p->oplock_value = b.level;
    atomic_t* queued = &tcon->owner_ses->conn->lease_acks_queued;
    if (ack && *ack && atomic_read(queued) < CIFS_MAX_LEASE_ACKS) {
        atomic_inc(queued);
        cifs_lease_ack* a = *ack;
        *ack = nullptr;
        tcon->tc_refs++;  // under cifs_tcp_ses_lock, which guards it
        a->tcon = tcon;
        memcpy(a->lease_key, b.lease_key, 16);
        a->state = b.level;
        queue_work(cifsiod_wq, &a->work);
    }
    return true;
}

}  // namespace

// A break goes to the work item of the listed handle it names; failing
// that, to the opens (and closes) in flight on the same trees.
break_match cifs_dispatch_break(cifs_tcp_session* server, const cifs_break& b, const u32* tid, cifs_lease_ack** ack) {
    bool any = false, taken = false;
    spin_lock(&cifs_tcp_ses_lock);
    spin_lock(&cifs_file_list_lock);
    cifs_ses* ses;
    cifs_tcon* tcon;
    list_for_each_entry(ses, &server->sessions, smb_ses_link) {
        list_for_each_entry(tcon, &ses->tcons, tcon_link) {
            any = true;
            if (taken || (tid && tcon->tree_id != *tid)) continue;
            cifsFileInfo* f;
            list_for_each_entry(f, &tcon->open_files, tlist) {
                if (!break_names(f, b)) continue;
                cifs_queue_break(f, b, break_needs_ack(f, b));
                if (tid) cifs_stats_inc(tcon, SMB1_OPLOCK_BRKS);  // SMB1 names the tree
                taken = true;
                break;
            }
        }
    }
    if (!taken) {
        list_for_each_entry(ses, &server->sessions, smb_ses_link) {
            list_for_each_entry(tcon, &ses->tcons, tcon_link) {
                if (tid && tcon->tree_id != *tid) continue;
                pending_open* p;
                list_for_each_entry(p, &tcon->pending_open_list, open_link) {
                    if (offer_to_pending(p, tcon, b, ack)) taken = true;
                }
            }
        }
    }
    spin_unlock(&cifs_file_list_lock);
    spin_unlock(&cifs_tcp_ses_lock);
    return taken ? break_match::taken : any ? break_match::unmatched : break_match::no_tree;
}

void cifs_add_pending_open_locked(const u8* lease_key, cifs_tcon* tcon, pending_open* open) {
    memset(open, 0, sizeof(*open));
    memcpy(open->lease_id, lease_key, sizeof(open->lease_id));
    open->oplock_value = CIFS_NO_PENDING_BREAK;
    list_add_tail(&open->open_link, &tcon->pending_open_list);
}

void cifs_add_pending_open(const u8* lease_key, cifs_tcon* tcon, pending_open* open) {
    spin_lock(&cifs_file_list_lock);
    cifs_add_pending_open_locked(lease_key, tcon, open);
    spin_unlock(&cifs_file_list_lock);
}

void cifs_del_pending_open(pending_open* open) {
    spin_lock(&cifs_file_list_lock);
    list_del_init(&open->open_link);
    spin_unlock(&cifs_file_list_lock);
}

void cifs_pending_open_answered(pending_open* open, const cifs_fid* fid) {
    spin_lock(&cifs_file_list_lock);
    open->fid = *fid;
    open->fid_known = true;
    spin_unlock(&cifs_file_list_lock);
}

// A valid writable handle, the caller's own process's first. With none
// but one a reconnect left invalid, that one is opened again (without
// write-back: the caller may be write-back itself) rather than letting
// the caller open the file apart from its lease; one that cannot be
// reopened goes to the tail and the search runs again, a few times.
cifsFileInfo* find_writable_file(cifsInodeInfo* ci, handle_owner owner) {
    const bool own = owner == handle_owner::caller && (CIFS_SB(ci->vfs_inode.i_sb)->mount_flags & MF_MULTIUSER);
    const u32 fsuid = current_cred()->fsuid;
    constexpr int restarts = 5;
    for (int round = 0; round <= restarts; round++) {
        cifsFileInfo* stale = nullptr;
        spin_lock(&cifs_file_list_lock);
        for (int pass = 0; pass < 2; pass++) {
            cifsFileInfo* f;
            list_for_each_entry(f, &ci->openFileList, flist) {
                if (pass == 0 && f->pid != current->tgid) continue;
                if (own && f->owner_uid != fsuid) continue;
                if ((f->f_flags & O_ACCMODE) == O_RDONLY) continue;
                if (f->invalid_handle) {
                    if (!stale) stale = f;
                    continue;
                }
                f->count++;
                spin_unlock(&cifs_file_list_lock);
                return f;
            }
        }
        if (!stale) {
            spin_unlock(&cifs_file_list_lock);
            return nullptr;
        }
        stale->count++;
        spin_unlock(&cifs_file_list_lock);
        if (!cifs_reopen_file(stale, may_flush::no)) return stale;
        spin_lock(&cifs_file_list_lock);
        list_move_tail(&stale->flist, &ci->openFileList);
        spin_unlock(&cifs_file_list_lock);
        cifsFileInfo_put(stale);
    }
    return nullptr;
}
bool is_size_safe_to_change(cifsInodeInfo* ci, u64 end_of_file) {
    if (!ci) return true;
    bool writer = false;
    spin_lock(&cifs_file_list_lock);
    cifsFileInfo* f;
    list_for_each_entry(f, &ci->openFileList, flist) {
        if ((f->f_flags & O_ACCMODE) != O_RDONLY) {
            writer = true;
            break;
        }
    }
    spin_unlock(&cifs_file_list_lock);
    if (!writer || (CIFS_SB(ci->vfs_inode.i_sb)->mount_flags & MF_DIRECT_IO)) return true;
    return static_cast<u64>(i_size_read(&ci->vfs_inode)) < end_of_file;
}

// Handles open for reading sit before the write-only ones: the walk ends
// at the first of those.
cifsFileInfo* find_readable_file(cifsInodeInfo* ci, handle_owner owner) {
    const bool own = owner == handle_owner::caller && (CIFS_SB(ci->vfs_inode.i_sb)->mount_flags & MF_MULTIUSER);
    const u32 fsuid = current_cred()->fsuid;
    spin_lock(&cifs_file_list_lock);
    cifsFileInfo* f;
    list_for_each_entry(f, &ci->openFileList, flist) {
        if (own && f->owner_uid != fsuid) continue;
        if ((f->f_flags & O_ACCMODE) == O_WRONLY) break;
        if (f->invalid_handle) continue;
        f->count++;
        spin_unlock(&cifs_file_list_lock);
        return f;
    }
    spin_unlock(&cifs_file_list_lock);
    return nullptr;
}

void cifsFileInfo_put(cifsFileInfo* cfile) {
    spin_lock(&cifs_file_list_lock);
    if (--cfile->count > 0) {
        spin_unlock(&cifs_file_list_lock);
        return;
    }
    cifsInodeInfo* ci = CIFS_I(cfile->file_dentry->d_inode);
    // Until the server has the close, a lease break for the key is still
    // this client's to answer.
    pending_open closing;
    cifs_add_pending_open_locked(ci->lease_key, cfile->tcon, &closing);
    list_del(&cfile->tlist);
    list_del(&cfile->flist);
    // No handle left, no rights left: the server forgets them at the close.
    // On a strict mount the pages go at the next open too: nothing told
    // of changes made meanwhile, and one that kept the size and time
    // would pass the attribute check.
    const bool last = list_empty(&ci->openFileList);
    if (last) {
        write_once(ci->cache_level, 0u);
        if (CIFS_SB(ci->vfs_inode.i_sb)->mount_flags & MF_STRICT_IO) ci->invalid_mapping = true;
    }
    spin_unlock(&cifs_file_list_lock);
    drop_cached_locks(ci, cfile);
    if (last) {
        down_write(&ci->lock_sem);
        ci->brlocks_cacheable = false;
        up_write(&ci->lock_sem);
    }
    // A tree awaiting its reconnect holds no handle on the server any more.
    if (!cfile->invalid_handle && !read_once(cfile->tcon->reconnect_needed)) {
        const unsigned xid = _get_xid();
        ignore_result(OPS(cfile->tcon)->close(xid, cfile->tcon, cfile->fid.persistent_fid, cfile->fid.volatile_fid));
        _free_xid(xid);
    }
    cifs_del_pending_open(&closing);
    dput(cfile->file_dentry);
    cifs_put_tlink(cfile->tlink);
    kfree(cfile);
}

int cifs_open(inode* i, file* f) {
    auto* cfile = static_cast<cifsFileInfo*>(kzalloc(sizeof(cifsFileInfo), GFP_KERNEL));
    if (!cfile) return -ENOMEM;
    smb2_file_all_info info;
    u8 oplock = 0;
    // The opener's own tree connection (its own session on a multiuser
    // mount) holds the handle for the file's life.
    user_tcon user(CIFS_SB(i->i_sb));
    cifs_tcon* tcon = user.tcon;
    if (IS_ERR(tcon)) {
        kfree(cfile);
        return static_cast<int>(PTR_ERR(tcon));
    }
    // Listed before the CREATE goes out: a break may come before its answer.
    pending_open_scope pending(CIFS_I(i)->lease_key, tcon);
    // Through the Unix extensions the open is one request that also
    // brings the inode's attributes up to date.
    int rc = -EOPNOTSUPP;
    if (posix_open_offered(tcon)) {
        char* path = build_path_from_dentry(f->f_path.dentry);
        if (!path) {
            kfree(cfile);
            return -ENOMEM;
        }
        u32 granted = read_once(tcon->owner_ses->conn->oplocks_enabled);
        inode* slot = i;
        const unsigned xid = _get_xid();
        rc = posix_open_result(tcon, cifs_posix_open(tcon, path, &slot, i->i_sb, i->i_mode, f->f_flags, &granted,
                                                     &cfile->fid, xid));
        _free_xid(xid);
        kfree(path);
        oplock = static_cast<u8>(granted);
    }
    const bool posix = !rc;
    if (rc == -EOPNOTSUPP)
        rc = cifs_open_path(tcon, i, f->f_flags, open_disposition(f->f_flags), &cfile->fid, &info, &oplock);
    if (rc) {
        kfree(cfile);
        return rc;
    }
    cifs_pending_open_answered(&pending.rec, &cfile->fid);
    // A file's open answered as a directory's: the inode keeps its type
    // and the handle goes.
    if (!posix && (info.Attributes & ATTR_DIRECTORY)) {
        const unsigned xid = _get_xid();
        ignore_result(OPS(tcon)->close(xid, tcon, cfile->fid.persistent_fid, cfile->fid.volatile_fid));
        _free_xid(xid);
        kfree(cfile);
        return -EIO;
    }
    cifs_install_fileinfo(i, f, cfile, &user, posix ? nullptr : &info, oplock, &pending.rec);
    return 0;
}

namespace {

// The attributes an ordinary open's answer tells, on the inode.
void apply_open_info(inode* i, const smb2_file_all_info* info, bool unix_enabled) {
    cifs_fattr fattr;
    cifs_all_info_to_fattr(&fattr, info, CIFS_SB(i->i_sb));
    fattr.cf_uniqueid = CIFS_I(i)->uniqueid;
    fattr.cf_nlink = i->i_nlink;
    if (!info->LastWriteTime) {
        // An open that tells no times (the legacy one): the inode keeps its own.
        fattr.cf_atime = i->i_atime;
        fattr.cf_mtime = i->i_mtime;
        fattr.cf_ctime = i->i_ctime;
    }
    if (unix_enabled) {
        // The open's answer has no Unix mode or owners: the inode keeps
        // the server's.
        fattr.cf_mode = i->i_mode;
        fattr.cf_uid = i->i_uid;
        fattr.cf_gid = i->i_gid;
    }
    cifs_fattr_to_inode(i, &fattr);
}

}  // namespace

void cifs_install_fileinfo(inode* i, file* f, cifsFileInfo* cfile, user_tcon* user, const smb2_file_all_info* info,
                           u8 oplock, pending_open* pending) {
    cifs_tcon* tcon = user->tcon;
    // Close-to-open: cached data of a file changed elsewhere goes, and a
    // break the server sent before this open's answer is carried out first.
    cifsInodeInfo* ci = CIFS_I(i);
    wait_event(ci->break_wq, !read_once(ci->break_pending));
    if (info) apply_open_info(i, info, tcon->unix_enabled);
    ignore_result(cifs_revalidate_mapping(i));
    cifs_fscache_set_inode_cookie(i, f);
    cfile->file_dentry = dget(f->f_path.dentry);
    cfile->tcon = tcon;
    cfile->tlink = user->release();
    cfile->f_flags = f->f_flags;
    cfile->count = 1;
    cfile->pid = current->tgid;
    cfile->owner_uid = current_cred()->fsuid;
    INIT_WORK(&cfile->break_work, cifs_oplock_break);
    oplock = level_beside_locks(ci, oplock);
    spin_lock(&cifs_file_list_lock);
    // A lease break that came while the open was in flight wins over the
    // grant (it was acknowledged already).
    if (pending->oplock_value != CIFS_NO_PENDING_BREAK && oplock) oplock = static_cast<u8>(pending->oplock_value);
    list_del_init(&pending->open_link);
    // The newest open's grant is what the server now lets the inode cache
    // (a lease is the inode's; an oplock given to a second open of the
    // file means the first one's was broken down to it).
    cfile->fid.purge_pages = false;
    OPS(tcon)->set_oplock_level(ci, oplock, cfile->fid.lease_epoch, &cfile->fid.purge_pages);
    cfile->oplock = static_cast<u8>(read_once(ci->cache_level));
    list_add(&cfile->tlist, &cfile->tcon->open_files);
    // Handles open for reading first, so that a search for one ends at
    // the first write-only handle.
    if ((f->f_flags & O_ACCMODE) != O_WRONLY) list_add(&cfile->flist, &ci->openFileList);
    else list_add_tail(&cfile->flist, &ci->openFileList);
    // A break by handle that came before the handle was listed.
    if (pending->has_fid_break && same_fid(pending->fid_break.fid, cfile->fid))
        cifs_queue_break(cfile, pending->fid_break, break_needs_ack(cfile, pending->fid_break));
    const bool sole = ci->openFileList.next == &cfile->flist && cfile->flist.next == &ci->openFileList;
    spin_unlock(&cifs_file_list_lock);
    if (cfile->fid.purge_pages) {
        ci->invalid_mapping = true;
        ignore_result(cifs_revalidate_mapping(i));
    }
    // Locks are cached while the inode may cache writes, from an open that
    // finds no other (whose locks the server may hold) on; a break that
    // comes meanwhile lowers cache_level first, then ends the caching.
    if (sole) {
        down_write(&ci->lock_sem);
        ci->brlocks_cacheable = (read_once(ci->cache_level) & CIFS_CACHE_WRITE) != 0;
        up_write(&ci->lock_sem);
    }
    // The page cache of a strict mount has no way round it: O_DIRECT
    // opens move their data straight to the server.
    const u32 mf = CIFS_SB(i->i_sb)->mount_flags;
    if ((f->f_flags & O_DIRECT) && (mf & MF_STRICT_IO))
        f->f_op = (mf & MF_NO_BRL) ? &cifs_file_direct_nobrl_ops : &cifs_file_direct_ops;
    f->private_data = cfile;
}

int cifs_close(inode* i, file* f) {
    auto* cfile = static_cast<cifsFileInfo*>(f->private_data);
    if (!cfile) return 0;
    if (i->i_mapping->nrpages) ignore_result(filemap_write_and_wait(i->i_mapping));
    f->private_data = nullptr;
    cifsFileInfo_put(cfile);
    return 0;
}

// O_DIRECT opens are let through: their data take the uncached file
// operations (cache=none), never this path.
static ssize_t cifs_direct_io(int, kiocb*, iov_iter*, loff_t) { return -EINVAL; }

const address_space_ops cifs_addr_ops = {
    .writepage = cifs_writepage,
    .readpage = cifs_readpage,
    .writepages = cifs_writepages,
    .set_page_dirty = __set_page_dirty_nobuffers,
    .readpages = cifs_readpages,
    .write_begin = cifs_write_begin,
    .write_end = cifs_write_end,
    .invalidatepage = cifs_invalidatepage,
    .releasepage = cifs_fscache_release_page,
    .direct_IO = cifs_direct_io,
    .launder_page = cifs_launder_page,
};

// For a server whose buffer holds no page beside the largest SMB1 header:
// pages are read one at a time, without read-ahead.
const address_space_ops cifs_addr_ops_smallbuf = {
    .writepage = cifs_writepage,
    .readpage = cifs_readpage,
    .writepages = cifs_writepages,
    .set_page_dirty = __set_page_dirty_nobuffers,
    .write_begin = cifs_write_begin,
    .write_end = cifs_write_end,
    .invalidatepage = cifs_invalidatepage,
    .releasepage = cifs_fscache_release_page,
    .launder_page = cifs_launder_page,
};

// Ranges of a file allocated, zeroed or punched by the server where its
// dialect can.
long cifs_fallocate(file* f, int mode, loff_t off, loff_t len) {
    auto* cfile = static_cast<cifsFileInfo*>(f->private_data);
    if (!cfile || !OPS(cfile->tcon)->fallocate) return -EOPNOTSUPP;
    return OPS(cfile->tcon)->fallocate(f, cfile->tcon, mode, off, len);
}

// A lease the server's caching rights cover is the local lease code's;
// without them, only where the mount says leases are local.
int cifs_setlease(file* f, long arg, file_lock** lease, void** priv) {
    inode* i = file_inode(f);
    if (!S_ISREG(i->i_mode)) return -EINVAL;
    if (arg == F_UNLCK || (arg == F_RDLCK && can_cache_read(i)) || (arg == F_WRLCK && can_cache_write(i)))
        return generic_setlease(f, arg, lease, priv);
    if (tlink_tcon(i)->local_lease && !can_cache_read(i)) return generic_setlease(f, arg, lease, priv);
    return -EAGAIN;
}

#define CIFS_FILE_OPS(readit, writeit, mmapit, fsyncit, lockit)                                                  \
    {                                                                                           \
        .llseek = cifs_llseek, .read = new_sync_read, .write = new_sync_write, .read_iter = readit, \
        .write_iter = writeit, .unlocked_ioctl = cifs_ioctl, .mmap = mmapit, .open = cifs_open, .flush = cifs_flush,   \
        .release = cifs_close, .fsync = fsyncit, .splice_read = generic_file_splice_read,     \
        .fallocate = cifs_fallocate, .lock = lockit, .setlease = cifs_setlease,                  \
    }

const file_operations cifs_file_ops =
    CIFS_FILE_OPS(cifs_loose_read_iter, cifs_file_write_iter, cifs_file_mmap, cifs_fsync, cifs_lock);
const file_operations cifs_file_strict_ops =
    CIFS_FILE_OPS(cifs_strict_readv, cifs_strict_writev, cifs_file_strict_mmap, cifs_strict_fsync, cifs_lock);
const file_operations cifs_file_direct_ops =
    CIFS_FILE_OPS(cifs_user_readv, cifs_user_writev, cifs_file_mmap, cifs_fsync, cifs_lock);
const file_operations cifs_file_nobrl_ops =
    CIFS_FILE_OPS(cifs_loose_read_iter, cifs_file_write_iter, cifs_file_mmap, cifs_fsync, nullptr);
const file_operations cifs_file_strict_nobrl_ops =
    CIFS_FILE_OPS(cifs_strict_readv, cifs_strict_writev, cifs_file_strict_mmap, cifs_strict_fsync, nullptr);
const file_operations cifs_file_direct_nobrl_ops =
    CIFS_FILE_OPS(cifs_user_readv, cifs_user_writev, cifs_file_mmap, cifs_fsync, nullptr);

}  // namespace cifs
