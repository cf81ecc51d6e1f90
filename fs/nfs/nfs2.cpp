// Version 2: its wire format (fixed 32-byte handles, 32-bit sizes,
// offsets and cookies, times in microseconds) and its operations, which
// make up for what the version lacks: no ACCESS (permissions come from the
// mode bits), no COMMIT (every WRITE is stable), no FSINFO or PATHCONF
// (limits from STATFS and constants) and no attributes after directory
// changes (the directory is revalidated instead).
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/filelock.h>
#include <ulvek/kdev_t.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/auth.h>
#include <ulvek/sunrpc/xprt.h>

#include "internal.h"

namespace nfs {

namespace {

// Encodes version 2 calls into XDR, decodes the replies and wraps both as the operations of
// nfs_v2_clientops. An operation fills an argument struct, names an entry of nfs_procedures and
// makes the RPC; the entry's encoder and decoder read the arguments and store the results through
// the pointers in those structs. Synchronous operations go through call, server_call or
// rpc_call_sync, while the _setup and _done functions prepare and finish RPCs that are run
// elsewhere. Operations that change a directory mark it for revalidation, and READ works out end
// of file from the returned size.
enum nfs2_proc : u32 {
    NFSPROC_GETATTR = 1, NFSPROC_SETATTR = 2, NFSPROC_LOOKUP = 4, NFSPROC_READLINK = 5, NFSPROC_READ = 6,
    NFSPROC_WRITE = 8, NFSPROC_CREATE = 9, NFSPROC_REMOVE = 10, NFSPROC_RENAME = 11, NFSPROC_LINK = 12,
    NFSPROC_SYMLINK = 13, NFSPROC_MKDIR = 14, NFSPROC_RMDIR = 15, NFSPROC_READDIR = 16, NFSPROC_STATFS = 17,
};

// NFS2_fattr_sz counts 4-byte words: 11 single fields and three times of two words each, 17 words
// or 68 bytes.
constexpr u32 NFS2_MAXDATA = 8192, NFS2_MAXPATHLEN = 1024, NFS2_fattr_sz = 17;

// nfs_unlink_job's args are read through this type as well, so the two must keep the same field
// order.
struct diropargs {
    nfs_fh* fh;
    const char* name;
    u32 len;
};
struct sattrargs {
    nfs_fh* fh;
    iattr* sattr;
};
// Serves both CREATE and MKDIR, whose arguments have the same form.
struct createargs {
    nfs_fh* fh;
    const char* name;
    u32 len;
    iattr* sattr;
};
// Where the decoder stores a new or looked-up object's handle and attributes; both belong to the
// caller.
struct diropres {
    nfs_fh* fh;
    nfs_fattr* fattr;
};
// pgbase and pglen say where in the pages the reply's link target goes.
struct readlinkargs {
    nfs_fh* fh;
    u32 pgbase, pglen;
    page** pages;
};
// Also the view through which nfs_rename_job's args are encoded, so changes here must be matched
// there.
struct renameargs {
    nfs_fh* old_dir;
    const char* old_name;
    u32 old_len;
    nfs_fh* new_dir;
    const char* new_name;
    u32 new_len;
};
// fromfh is the existing file, tofh the directory that gets the new name.
struct linkargs {
    nfs_fh* fromfh;
    nfs_fh* tofh;
    const char* toname;
    u32 tolen;
};
// fromfh and fromname are the directory and name of the new link; the pages hold the target,
// pathlen bytes long.
struct symlinkargs {
    nfs_fh* fromfh;
    const char* fromname;
    u32 fromlen;
    page** pages;
    u32 pathlen;
    iattr* sattr;
};
struct readdirargs {
    nfs_fh* fh;
    u32 cookie;
    u32 count;
    page** pages;
};
// The fields stand in wire order. The three block counts are in units of bsize.
struct statfsres {
    u32 tsize, bsize, blocks, bfree, bavail;
};

// ---- encoding ----

void put(xdr_stream* xdr, u32 v) {
    // A null return means no room was left; the word is then not written, as encoders return no
    // error.
    xdr_word* p = xdr_reserve_space(xdr, 4);
    if (p) *p = cpu_to_be32(v);
}

void encode_fhandle(xdr_stream* xdr, const nfs_fh* fh) {
    xdr_word* p = xdr_reserve_space(xdr, NFS2_FHSIZE);
    if (p) memcpy(p, fh->bytes, NFS2_FHSIZE);
}

void encode_filename(xdr_stream* xdr, const char* name, u32 len) {
    WARN_ON_ONCE(len > NFS_MAXNAMLEN);
    // The length word plus the name padded to whole words: 5 characters take 4 + 2 * 4 = 12 bytes.
    xdr_word* p = xdr_reserve_space(xdr, 4 + XDR_QUADLEN(len) * 4);
    if (p) xdr_encode_opaque(p, name, len);
}

void encode_diropargs(xdr_stream* xdr, const nfs_fh* fh, const char* name, u32 len) {
    encode_fhandle(xdr, fh);
    encode_filename(xdr, name, len);
}

// Writes a fixed eight words: mode, uid, gid, size and two times. There is no bitmap of valid
// fields, so an attribute that isn't to be changed goes out as all ones.
void encode_sattr(xdr_stream* xdr, const iattr* a) {
    xdr_word* p = xdr_reserve_space(xdr, 32);
    if (!p) return;
    const u32 none = 0xffffffffu;
    *p++ = cpu_to_be32((a->ia_valid & ATTR_MODE) ? a->ia_mode : none);
    *p++ = cpu_to_be32((a->ia_valid & ATTR_UID) ? a->ia_uid : none);
    *p++ = cpu_to_be32((a->ia_valid & ATTR_GID) ? a->ia_gid : none);
    *p++ = cpu_to_be32((a->ia_valid & ATTR_SIZE) ? static_cast<u32>(a->ia_size) : none);
    // Three cases: a given time is sent in seconds and microseconds; a plain "touch" sends 1000000
    // microseconds, an impossible value that by convention asks the server to use its own clock;
    // an unwanted time is all ones in both words.
    auto time = [&](u32 set, u32 any, const timespec& t) {
        if (a->ia_valid & set) {
            *p++ = cpu_to_be32(static_cast<u32>(t.tv_sec));
            *p++ = cpu_to_be32(static_cast<u32>(t.tv_nsec) / 1000);
        } else if (a->ia_valid & any) {
            *p++ = cpu_to_be32(static_cast<u32>(t.tv_sec));
            *p++ = cpu_to_be32(1000000);
        } else {
            *p++ = cpu_to_be32(none);
            *p++ = cpu_to_be32(none);
        }
    };
    time(ATTR_ATIME_SET, ATTR_ATIME, a->ia_atime);
    time(ATTR_MTIME_SET, ATTR_MTIME, a->ia_mtime);
}

// Tells the receive side where the bulk data starts, so that it lands in the pages. bufsize counts
// the words of the result before that data, and the sum is turned into bytes: for READ without
// credential slack, (4 + 0 + 19) * 4 = 92. A wrong bufsize would shift the data against the page
// boundary.
void prepare_reply_buffer(rpc_rqst* req, page** pages, u32 base, u32 len, u32 bufsize) {
    const u32 slack = req->bound_cred ? req->bound_cred->auth->reply_slack : 0;
    xdr_inline_pages(&req->recv_buf, (4 + slack + bufsize) << 2, pages, base, len);
}

void nfs2_xdr_enc_fhandle(rpc_rqst*, xdr_stream* xdr, const void* obj) { encode_fhandle(xdr, static_cast<const nfs_fh*>(obj)); }
void nfs2_xdr_enc_sattrargs(rpc_rqst*, xdr_stream* xdr, const void* obj) {
    auto* a = static_cast<const sattrargs*>(obj);
    encode_fhandle(xdr, a->fh);
    encode_sattr(xdr, a->sattr);
}
void nfs2_xdr_enc_diropargs(rpc_rqst*, xdr_stream* xdr, const void* obj) {
    auto* a = static_cast<const diropargs*>(obj);
    encode_diropargs(xdr, a->fh, a->name, a->len);
}
void nfs2_xdr_enc_readlinkargs(rpc_rqst* req, xdr_stream* xdr, const void* obj) {
    auto* a = static_cast<const readlinkargs*>(obj);
    encode_fhandle(xdr, a->fh);
    // Two words come before the target: the status and its length.
    prepare_reply_buffer(req, a->pages, a->pgbase, a->pglen, 2);
}
void nfs2_xdr_enc_readargs(rpc_rqst* req, xdr_stream* xdr, const void* obj) {
    auto* a = static_cast<const rw_call_args*>(obj);
    encode_fhandle(xdr, a->fh);
    put(xdr, static_cast<u32>(a->offset));
    // The protocol has a count and a total count; the same value fills both.
    put(xdr, a->count);
    put(xdr, a->count);
    // The 19 words before the data are the status, 17 of attributes and the byte count.
    prepare_reply_buffer(req, a->pages, a->pgbase, a->count, 19);
    req->recv_buf.buf_flags |= BUF_READ_PAGES;
}
void nfs2_xdr_enc_writeargs(rpc_rqst*, xdr_stream* xdr, const void* obj) {
    auto* a = static_cast<const rw_call_args*>(obj);
    encode_fhandle(xdr, a->fh);
    // The order is begin offset, offset, total count, data length. The first and third are filled
    // with the same values as the other two, and the fourth doubles as the length word of the data
    // that follows.
    put(xdr, static_cast<u32>(a->offset));
    put(xdr, static_cast<u32>(a->offset));
    put(xdr, a->count);
    put(xdr, a->count);
    xdr_write_pages(xdr, a->pages, a->pgbase, a->count);
    xdr->buf->buf_flags |= BUF_WRITE_PAGES;
}
void nfs2_xdr_enc_createargs(rpc_rqst*, xdr_stream* xdr, const void* obj) {
    auto* a = static_cast<const createargs*>(obj);
    encode_diropargs(xdr, a->fh, a->name, a->len);
    encode_sattr(xdr, a->sattr);
}
void nfs2_xdr_enc_renameargs(rpc_rqst*, xdr_stream* xdr, const void* obj) {
    auto* a = static_cast<const renameargs*>(obj);
    encode_diropargs(xdr, a->old_dir, a->old_name, a->old_len);
    encode_diropargs(xdr, a->new_dir, a->new_name, a->new_len);
}
void nfs2_xdr_enc_linkargs(rpc_rqst*, xdr_stream* xdr, const void* obj) {
    auto* a = static_cast<const linkargs*>(obj);
    encode_fhandle(xdr, a->fromfh);
    encode_diropargs(xdr, a->tofh, a->toname, a->tolen);
}
void nfs2_xdr_enc_symlinkargs(rpc_rqst*, xdr_stream* xdr, const void* obj) {
    auto* a = static_cast<const symlinkargs*>(obj);
    encode_diropargs(xdr, a->fromfh, a->fromname, a->fromlen);
    put(xdr, a->pathlen);
    xdr_write_pages(xdr, a->pages, 0, a->pathlen);
    // The attributes follow the target (and its padding) in the tail.
    encode_sattr(xdr, a->sattr);
}
void nfs2_xdr_enc_readdirargs(rpc_rqst* req, xdr_stream* xdr, const void* obj) {
    auto* a = static_cast<const readdirargs*>(obj);
    encode_fhandle(xdr, a->fh);
    put(xdr, a->cookie);
    put(xdr, a->count);
    // Just the status precedes the entries, which nfs2_decode_dirent later reads from the pages.
    prepare_reply_buffer(req, a->pages, 0, a->count, 1);
}

// ---- decoding ----

xdr_word* decode_time(xdr_word* p, nfs_time* t) {
    t->seconds = be32_to_cpu(*p++);
    t->nseconds = be32_to_cpu(*p++) * 1000;
    return p;
}

// Reads all 17 words in wire order, so the order of the statements matters. It adds to f->present
// without clearing it: callers start from an initialised nfs_fattr.
int decode_fattr(xdr_stream* xdr, nfs_fattr* f) {
    xdr_word* p = xdr_inline_decode(xdr, NFS2_fattr_sz << 2);
    if (!p) return -EIO;
    u32 type = be32_to_cpu(*p++);
    // Types above 8 are folded into 7; the type is used further down just to recognise a pipe.
    if (type > 8) type = 7;
    f->file_mode = static_cast<u16>(be32_to_cpu(*p++));
    f->link_count = be32_to_cpu(*p++);
    f->owner_id = be32_to_cpu(*p++);
    // All ones means "no change" in encode_sattr and is refused here as an owner or group.
    if (f->owner_id == 0xffffffff) return -EINVAL;
    f->group_id = be32_to_cpu(*p++);
    if (f->group_id == 0xffffffff) return -EINVAL;
    f->byte_size = be32_to_cpu(*p++);
    f->v2_block_size = be32_to_cpu(*p++);
    const u32 rdev = be32_to_cpu(*p++);
    // Undoes the packing in nfs_proc_mknod: the low 8 bits of the minor number, 12 bits of major,
    // then the rest of the minor. For 0x10082c the major is 8 and the minor 0x2c | 0x100 = 300.
    const u32 major = (rdev >> 8) & 0xfff;
    const u32 minor = (rdev & 0xff) | ((rdev >> 12) & 0xfff00);
    f->raw_device = (major << 20) | minor;
    // A character device with an all-ones device number is how version 2 shows a named pipe;
    // nfs_proc_mknod creates pipes in the same form.
    if (type == 4 && rdev == 0xffffffff) {
        f->file_mode = static_cast<u16>((f->file_mode & ~S_IFMT) | S_IFIFO);
        f->raw_device = 0;
    }
    f->v2_blocks = be32_to_cpu(*p++);
    f->fs_id.major_id = be32_to_cpu(*p++);
    f->fs_id.minor_id = 0;
    f->file_id = be32_to_cpu(*p++);
    p = decode_time(p, &f->access_time);
    p = decode_time(p, &f->modify_time);
    decode_time(p, &f->change_time);
    // Version 2 has no change counter, so one is made from the change time. Nanoseconds below one
    // second fit in 30 bits, so a later time gives a larger value: 1 s and 5 us become 1073741824
    // + 5000.
    f->change_attribute = (static_cast<u64>(f->change_time.seconds) << 30) + f->change_time.nseconds;
    f->present |= ATTR_V2_SET;
    return 0;
}

int decode_stat(xdr_stream* xdr, u32* status) { return xdr_stream_get_u32(xdr, status) ? 0 : -EIO; }

int nfs2_xdr_dec_stat(rpc_rqst*, xdr_stream* xdr, void*) {
    u32 status;
    if (decode_stat(xdr, &status)) return -EIO;
    // The server's status is mapped to an errno here, so callers see one kind of error whether the
    // call or the operation failed.
    return status ? nfs_stat_to_errno(status) : 0;
}

int nfs2_xdr_dec_attrstat(rpc_rqst*, xdr_stream* xdr, void* obj) {
    u32 status;
    if (decode_stat(xdr, &status)) return -EIO;
    if (status) return nfs_stat_to_errno(status);
    return decode_fattr(xdr, static_cast<nfs_fattr*>(obj));
}

int nfs2_xdr_dec_diropres(rpc_rqst*, xdr_stream* xdr, void* obj) {
    auto* r = static_cast<diropres*>(obj);
    u32 status;
    if (decode_stat(xdr, &status)) return -EIO;
    if (status) return nfs_stat_to_errno(status);
    xdr_word* p = xdr_inline_decode(xdr, NFS2_FHSIZE);
    if (!p) return -EIO;
    // The wire carries no length for a version 2 handle, so the fixed size is filled in.
    r->fh->length = NFS2_FHSIZE;
    memcpy(r->fh->bytes, p, NFS2_FHSIZE);
    return decode_fattr(xdr, r->fattr);
}

int nfs2_xdr_dec_readlinkres(rpc_rqst* req, xdr_stream* xdr, void*) {
    u32 status;
    if (decode_stat(xdr, &status)) return -EIO;
    if (status) return nfs_stat_to_errno(status);
    u32 len;
    if (!xdr_stream_get_u32(xdr, &len)) return -EIO;
    // A target that fills the pages exactly is refused too, since the terminator written below
    // needs one more byte.
    if (len >= req->recv_buf.page_bytes || len > NFS2_MAXPATHLEN) return -ENAMETOOLONG;
    if (xdr_read_pages(xdr, len) < len) return -EIO;
    xdr_terminate_string(xdr->buf, len);
    return 0;
}

int nfs2_xdr_dec_readres(rpc_rqst*, xdr_stream* xdr, void* obj) {
    auto* r = static_cast<rw_call_res*>(obj);
    u32 status;
    if (decode_stat(xdr, &status)) return -EIO;
    // The raw status is kept beside the errno that is returned.
    r->op_status = static_cast<int>(status);
    if (status) return nfs_stat_to_errno(status);
    int err = decode_fattr(xdr, r->fattr);
    if (err) return err;
    u32 count;
    if (!xdr_stream_get_u32(xdr, &count)) return -EIO;
    // The count is the server's claim; if fewer bytes arrived, the smaller number is reported.
    const u32 got = xdr_read_pages(xdr, count);
    if (got < count) count = got;
    r->count = count;
    // The reply has no end-of-file mark. nfs_proc_read and nfs_read_done set it from the file size
    // afterwards.
    r->eof = false;
    return static_cast<int>(count);
}

int nfs2_xdr_dec_writeres(rpc_rqst*, xdr_stream* xdr, void* obj) {
    auto* r = static_cast<rw_call_res*>(obj);
    // Version 2 writes are stable, so the reply is treated as committed to the same level, 2, that
    // the request asks for.
    r->committed = 2;
    u32 status;
    if (decode_stat(xdr, &status)) return -EIO;
    r->op_status = static_cast<int>(status);
    if (status) return nfs_stat_to_errno(status);
    const int err = decode_fattr(xdr, r->fattr);
    // The reply has no count either: r->count must have been set to the requested size before the
    // call.
    return err ? err : static_cast<int>(r->count);
}

int nfs2_xdr_dec_readdirres(rpc_rqst*, xdr_stream* xdr, void*) {
    u32 status;
    if (decode_stat(xdr, &status)) return -EIO;
    if (status) return nfs_stat_to_errno(status);
    // The entries are left undecoded in the pages; the result is the number of bytes that arrived
    // there.
    return static_cast<int>(xdr_read_pages(xdr, xdr->buf->page_bytes));
}

int nfs2_xdr_dec_statfsres(rpc_rqst*, xdr_stream* xdr, void* obj) {
    auto* r = static_cast<statfsres*>(obj);
    u32 status;
    if (decode_stat(xdr, &status)) return -EIO;
    if (status) return nfs_stat_to_errno(status);
    xdr_word* p = xdr_inline_decode(xdr, 20);
    if (!p) return -EIO;
    r->tsize = be32_to_cpu(p[0]);
    r->bsize = be32_to_cpu(p[1]);
    r->blocks = be32_to_cpu(p[2]);
    r->bfree = be32_to_cpu(p[3]);
    r->bavail = be32_to_cpu(p[4]);
    return 0;
}

// The procedure number is also used as the statistics index. Sizes are in words; timer picks the
// class for round-trip estimates, with 0 for calls that aren't timed.
#define PROC(num, name, enc, dec, argsz, ressz, timer) {num, enc, dec, argsz, ressz, 0, timer, num, name}

// The position must equal the procedure number, because callers index the table by nfs2_proc; 0, 3
// and 7 are unused and stay empty. Reply sizes leave out page data: LOOKUP's 26 are the status, 8
// words of handle and 17 of attributes, and READ's 19 stop at the byte count.
rpc_proc_entry nfs_procedures[18] = {
    {},
    PROC(1, "GETATTR", nfs2_xdr_enc_fhandle, nfs2_xdr_dec_attrstat, 8, 18, 1),
    PROC(2, "SETATTR", nfs2_xdr_enc_sattrargs, nfs2_xdr_dec_attrstat, 16, 18, 0),
    {},
    PROC(4, "LOOKUP", nfs2_xdr_enc_diropargs, nfs2_xdr_dec_diropres, 72, 26, 2),
    PROC(5, "READLINK", nfs2_xdr_enc_readlinkargs, nfs2_xdr_dec_readlinkres, 8, 2, 3),
    PROC(6, "READ", nfs2_xdr_enc_readargs, nfs2_xdr_dec_readres, 11, 19, 3),
    {},
    PROC(8, "WRITE", nfs2_xdr_enc_writeargs, nfs2_xdr_dec_writeres, 12, 18, 4),
    PROC(9, "CREATE", nfs2_xdr_enc_createargs, nfs2_xdr_dec_diropres, 80, 26, 0),
    PROC(10, "REMOVE", nfs2_xdr_enc_diropargs, nfs2_xdr_dec_stat, 72, 1, 0),
    PROC(11, "RENAME", nfs2_xdr_enc_renameargs, nfs2_xdr_dec_stat, 144, 1, 0),
    PROC(12, "LINK", nfs2_xdr_enc_linkargs, nfs2_xdr_dec_stat, 80, 1, 0),
    PROC(13, "SYMLINK", nfs2_xdr_enc_symlinkargs, nfs2_xdr_dec_stat, 81, 1, 0),
    PROC(14, "MKDIR", nfs2_xdr_enc_createargs, nfs2_xdr_dec_diropres, 80, 26, 0),
    PROC(15, "RMDIR", nfs2_xdr_enc_diropargs, nfs2_xdr_dec_stat, 72, 1, 0),
    PROC(16, "READDIR", nfs2_xdr_enc_readdirargs, nfs2_xdr_dec_readdirres, 10, 1, 3),
    PROC(17, "STATFS", nfs2_xdr_enc_fhandle, nfs2_xdr_dec_statfsres, 8, 6, 0),
};
u32 nfs2_counts[18];

// ---- operations ----

int call(inode* i, u32 proc, void* arg, void* res) {
    // The null credential leaves the choice to the RPC layer; SETATTR and READDIR build their own
    // message because they name one.
    rpc_message msg = {&nfs_procedures[proc], arg, res, nullptr};
    return rpc_call_sync(NFS_CLIENT(i), &msg, 0);
}
// Takes the client directly, for calls made with a bare handle when there may be no inode yet.
int server_call(rpc_clnt* c, u32 proc, void* arg, void* res) {
    rpc_message msg = {&nfs_procedures[proc], arg, res, nullptr};
    return rpc_call_sync(c, &msg, 0);
}

// Version 2 returns no directory attributes: the next use asks again.
void mark_for_revalidate(inode* i) {
    // i_lock guards validity, which is changed by read-modify-write.
    spin_lock(&i->i_lock);
    NFS_I(i)->validity |= STALE_ATTRS | STALE_ACCESS;
    // A directory's cached contents are suspect as well, not just its attributes.
    if (S_ISDIR(i->i_mode)) NFS_I(i)->validity |= STALE_DATA | RECHECK_PAGECACHE;
    spin_unlock(&i->i_lock);
}

// Stands in for FSINFO: the maxima are the protocol's 8192 bytes, the preferred sizes come from
// STATFS, and the largest file is 2 GB - 1.
void fill_fsinfo(nfs_fsinfo_res* info, const statfsres& fs) {
    info->rtmax = NFS2_MAXDATA;
    info->rtpref = fs.tsize;
    info->rtmult = fs.bsize;
    info->wtmax = NFS2_MAXDATA;
    info->wtpref = fs.tsize;
    info->wtmult = fs.bsize;
    info->dtpref = fs.tsize;
    info->maxfilesize = 0x7fffffff;
    info->lease_time = 0;
}

int nfs_proc_get_root(nfs_server* s, nfs_fh* fh, nfs_fsinfo_res* info) {
    nfs_fattr_init(info->fattr);
    int st = server_call(s->rpc, NFSPROC_GETATTR, fh, info->fattr);
    // If the server's own RPC client fails and differs from that of its owner_client, the call is
    // tried once more through the latter. STATFS below does the same.
    if (st && s->owner_client->rpc != s->rpc) st = server_call(s->owner_client->rpc, NFSPROC_GETATTR, fh, info->fattr);
    if (st) return st;
    statfsres fs = {};
    st = server_call(s->rpc, NFSPROC_STATFS, fh, &fs);
    if (st && s->owner_client->rpc != s->rpc) st = server_call(s->owner_client->rpc, NFSPROC_STATFS, fh, &fs);
    if (st) return st;
    fill_fsinfo(info, fs);
    return 0;
}

int nfs_proc_getattr(nfs_server* s, nfs_fh* fh, nfs_fattr* f) {
    nfs_fattr_init(f);
    return server_call(s->rpc, NFSPROC_GETATTR, fh, f);
}

int nfs_proc_setattr(dentry* d, nfs_fattr* f, iattr* sattr) {
    inode* i = d->d_inode;
    // Strips the file type, leaving the permission bits. This changes the caller's iattr.
    sattr->ia_mode &= 07777;
    sattrargs arg = {NFS_FH(i), sattr};
    nfs_fattr_init(f);
    // Uses the credential tied to the iattr, so that a change made through an open file goes out
    // as its opener.
    rpc_message msg = {&nfs_procedures[NFSPROC_SETATTR], &arg, f, nfs_iattr_opener_cred(sattr)};
    const int st = rpc_call_sync(NFS_CLIENT(i), &msg, 0);
    if (st == 0) nfs_setattr_update_inode(i, sattr, f);
    return st;
}

int nfs_proc_lookup(inode* dir, const qstr* name, nfs_fh* fh, nfs_fattr* f) {
    diropargs arg = {NFS_FH(dir), reinterpret_cast<const char*>(name->name), name->len};
    diropres res = {fh, f};
    // decode_fattr only adds to present, so leftovers from an earlier use have to be cleared
    // first.
    nfs_fattr_init(f);
    return call(dir, NFSPROC_LOOKUP, &arg, &res);
}

int nfs_proc_readlink(inode* i, page* p, u32 pgbase, u32 pglen) {
    // p serves as a one-element page array; its address stays valid because the call is
    // synchronous.
    readlinkargs arg = {NFS_FH(i), pgbase, pglen, &p};
    return call(i, NFSPROC_READLINK, &arg, nullptr);
}

// Both buffers are local to this function and are released on every path. Without both, no request
// is sent and -ENOMEM is returned.
int create_common(inode* dir, dentry* d, iattr* sattr, u32 proc) {
    auto* fh = nfs_alloc_fhandle();
    auto* f = nfs_alloc_fattr();
    int st = -ENOMEM;
    if (fh && f) {
        createargs arg = {NFS_FH(dir), reinterpret_cast<const char*>(d->d_name.name), d->d_name.len, sattr};
        diropres res = {fh, f};
        st = call(dir, proc, &arg, &res);
        // Done even on failure: the server may have made the entry although the reply was an error
        // or got lost.
        mark_for_revalidate(dir);
        if (st == 0) st = nfs_instantiate(d, fh, f);
    }
    kfree(fh);
    nfs_free_fattr(f);
    return st;
}

// The final int is ignored, as CREATE carries nothing beyond the handle, name and attributes.
int nfs_proc_create(inode* dir, dentry* d, iattr* sattr, int) { return create_common(dir, d, sattr, NFSPROC_CREATE); }
int nfs_proc_mkdir(inode* dir, dentry* d, iattr* sattr) { return create_common(dir, d, sattr, NFSPROC_MKDIR); }

// Version 2 has no MKNOD, so special files go through CREATE with the type in the mode. Types that
// neither branch matches, such as sockets, are sent unchanged.
int nfs_proc_mknod(inode* dir, dentry* d, iattr* sattr, dev_t rdev) {
    const u16 mode = sattr->ia_mode;
    if (S_ISFIFO(mode)) {
        // A pipe is sent as a character device with no size; encode_sattr then writes all ones in
        // the size word, the form decode_fattr turns back into a pipe.
        sattr->ia_mode = static_cast<u16>((mode & ~S_IFMT) | S_IFCHR);
        sattr->ia_valid &= ~ATTR_SIZE;
    } else if (S_ISCHR(mode) || S_ISBLK(mode)) {
        const u32 ma = MAJOR(rdev), mi = MINOR(rdev);
        sattr->ia_valid |= ATTR_SIZE;
        // The size word carries the device number. Major 8, minor 300 gives 0x2c | 0x800 |
        // 0x100000 = 0x10082c.
        sattr->ia_size = (mi & 0xff) | (ma << 8) | ((mi & ~0xffu) << 12);
    }
    int st = create_common(dir, d, sattr, NFSPROC_CREATE);
    // A server that rejects the disguised pipe gets a second try with the real mode.
    if (st == -EINVAL && S_ISFIFO(mode)) {
        sattr->ia_mode = mode;
        st = create_common(dir, d, sattr, NFSPROC_CREATE);
    }
    return st;
}

int name_call(inode* dir, const qstr* name, u32 proc) {
    diropargs arg = {NFS_FH(dir), reinterpret_cast<const char*>(name->name), name->len};
    const int st = call(dir, proc, &arg, nullptr);
    // Not tied to success, since after an error or a lost reply the entry may be gone all the
    // same.
    mark_for_revalidate(dir);
    return st;
}
int nfs_proc_remove(inode* dir, const qstr* name) { return name_call(dir, name, NFSPROC_REMOVE); }
int nfs_proc_rmdir(inode* dir, const qstr* name) { return name_call(dir, name, NFSPROC_RMDIR); }

int nfs_proc_rename(inode* od, const qstr* on, inode* nd, const qstr* nn) {
    renameargs arg = {NFS_FH(od), reinterpret_cast<const char*>(on->name), on->len,
                      NFS_FH(nd), reinterpret_cast<const char*>(nn->name), nn->len};
    const int st = call(od, NFSPROC_RENAME, &arg, nullptr);
    mark_for_revalidate(od);
    mark_for_revalidate(nd);
    return st;
}

int nfs_proc_link(inode* i, inode* dir, const qstr* name) {
    linkargs arg = {NFS_FH(i), NFS_FH(dir), reinterpret_cast<const char*>(name->name), name->len};
    const int st = call(i, NFSPROC_LINK, &arg, nullptr);
    // The file's link count has changed along with the directory, so both are asked again.
    mark_for_revalidate(i);
    mark_for_revalidate(dir);
    return st;
}

int nfs_proc_symlink(inode* dir, dentry* d, page* p, u32 len, iattr* sattr) {
    // Exactly 1024 bytes still pass; the length is checked before anything is allocated.
    if (len > NFS2_MAXPATHLEN) return -ENAMETOOLONG;
    auto* fh = nfs_alloc_fhandle();
    auto* f = nfs_alloc_fattr();
    int st = -ENOMEM;
    if (fh && f) {
        symlinkargs arg = {NFS_FH(dir), reinterpret_cast<const char*>(d->d_name.name), d->d_name.len, &p, len, sattr};
        st = call(dir, NFSPROC_SYMLINK, &arg, nullptr);
        mark_for_revalidate(dir);
        // SYMLINK's reply is just a status, so fh and f reach nfs_instantiate as they were
        // allocated, with nothing from the wire in them.
        if (st == 0) st = nfs_instantiate(d, fh, f);
    }
    kfree(fh);
    nfs_free_fattr(f);
    return st;
}

int nfs_proc_readdir(dentry* d, rpc_cred* cred, u64 cookie, page** pages, u32 count, bool) {
    inode* dir = d->d_inode;
    // Cookies are 32 bits wide here; nfs2_decode_dirent produces them from 32-bit words, so those
    // survive the cast.
    readdirargs arg = {NFS_FH(dir), static_cast<u32>(cookie), count, pages};
    rpc_message msg = {&nfs_procedures[NFSPROC_READDIR], &arg, nullptr, cred};
    const int st = rpc_call_sync(NFS_CLIENT(dir), &msg, 0);
    // Reading a directory moves its access time on the server, so the cached one is dropped
    // whatever the result.
    nfs_invalidate_atime(dir);
    return st;
}

int nfs_proc_statfs(nfs_server* s, nfs_fh* fh, nfs_fsstat_res* r) {
    nfs_fattr_init(r->fattr);
    statfsres fs = {};
    const int st = server_call(s->rpc, NFSPROC_STATFS, fh, &fs);
    if (st) return st;
    // Widened before multiplying: 1048576 blocks of 8192 bytes are 8589934592 bytes, more than 32
    // bits hold.
    r->tbytes = static_cast<u64>(fs.blocks) * fs.bsize;
    r->fbytes = static_cast<u64>(fs.bfree) * fs.bsize;
    r->abytes = static_cast<u64>(fs.bavail) * fs.bsize;
    // STATFS reports no file counts, so zeros are returned.
    r->tfiles = r->ffiles = r->afiles = 0;
    return 0;
}

int nfs_proc_fsinfo(nfs_server* s, nfs_fh* fh, nfs_fsinfo_res* info) {
    nfs_fattr_init(info->fattr);
    statfsres fs = {};
    const int st = server_call(s->rpc, NFSPROC_STATFS, fh, &fs);
    if (st) return st;
    fill_fsinfo(info, fs);
    return 0;
}

// Answers from constants without a call to the server.
int nfs_proc_pathconf(nfs_server*, nfs_fh*, nfs_pathconf_res* r) {
    r->linkmax = 0;
    r->name_max = 255;
    return 0;
}

// Decodes one entry per call from the READDIR pages. 0 means an entry was stored, -EBADCOOKIE that
// the directory has ended and -EAGAIN that this buffer holds no further complete entry.
int nfs2_decode_dirent(xdr_stream* xdr, nfs_dir_entry* e, bool) {
    u32 follows;
    if (!xdr_stream_get_u32(xdr, &follows)) return -EAGAIN;
    if (!follows) {
        u32 eof;
        // A zero end mark means the list stopped because the reply was full, so the caller has to
        // ask for more.
        if (!xdr_stream_get_u32(xdr, &eof) || !eof) return -EAGAIN;
        e->eof = true;
        return -EBADCOOKIE;
    }
    u32 id, len;
    if (!xdr_stream_get_u32(xdr, &id)) return -EAGAIN;
    e->file_id = id;
    if (!xdr_stream_get_u32(xdr, &len)) return -EIO;
    if (len > NFS_MAXNAMLEN) return -ENAMETOOLONG;
    xdr_word* p = xdr_inline_decode(xdr, len);
    if (!p) return -EIO;
    // Points into the stream's buffer and has no terminator: use it with name_len and only while
    // that buffer lives.
    e->name = reinterpret_cast<const char*>(p);
    e->name_len = len;
    // Saved before the new cookie replaces it, so the entry knows both the position it was read
    // from and the one that follows it.
    e->prev_cookie = e->cookie;
    u32 cookie;
    if (!xdr_stream_get_u32(xdr, &cookie)) return -EAGAIN;
    e->cookie = cookie;
    e->d_type = 0;
    return 0;
}

int nfs_proc_read(inode* i, rw_call_args* a, rw_call_res* r) {
    const int st = call(i, NFSPROC_READ, a, r);
    nfs_invalidate_atime(i);
    if (st >= 0) {
        ignore_result(nfs_refresh_inode(i, r->fattr));
        // End of file is reached when the data runs up to the size in the reply: offset 8192 with
        // 1000 bytes read of a 9192-byte file sets it, while a 9193-byte file does not.
        if ((r->fattr->present & ATTR_HAS_SIZE) && a->offset + r->count >= r->fattr->byte_size) r->eof = true;
    }
    return st;
}

int nfs_proc_write(inode* i, rw_call_args* a, rw_call_res* r) {
    a->stable = 2;
    // Must come before the call, as the decoder returns this count as the result.
    r->count = a->count;
    const int st = call(i, NFSPROC_WRITE, a, r);
    if (st >= 0) ignore_result(nfs_post_op_update_inode_force_wcc(i, r->fattr));
    return st;
}

void nfs_proc_unlink_setup(rpc_message* msg, nfs_unlink_job* job) {
    // The encoder reads job->args through a diropargs pointer. The assertion compares sizes, so
    // the order of the fields has to be kept equal by hand.
    static_assert(sizeof(job->args) == sizeof(diropargs));
    msg->procedure = &nfs_procedures[NFSPROC_REMOVE];
    msg->argument = &job->args;
    msg->result = nullptr;
}

int nfs_proc_unlink_done(rpc_task*, nfs_unlink_job* job) {
    // Runs whatever the task's status was, like name_call in the synchronous case.
    mark_for_revalidate(job->dir);
    return 1;
}

// The reply carries no attributes: both directories are asked again.
void nfs_proc_rename_setup(rpc_message* msg, nfs_rename_job* job) {
    static_assert(sizeof(job->args) == sizeof(renameargs));
    msg->procedure = &nfs_procedures[NFSPROC_RENAME];
    msg->argument = &job->args;
    msg->result = nullptr;
}

int nfs_proc_rename_done(rpc_task*, nfs_rename_job* job) {
    mark_for_revalidate(job->old_dir);
    mark_for_revalidate(job->new_dir);
    return 1;
}

void nfs_proc_read_setup(nfs_pgio_header*, rpc_message* msg, rpc_task_params*) {
    // Only the procedure is chosen here; arguments and results are not touched.
    msg->procedure = &nfs_procedures[NFSPROC_READ];
}

int nfs_read_done(rpc_task* task, nfs_pgio_header* h) {
    inode* i = h->ino;
    nfs_invalidate_atime(i);
    // The status is the byte count on success and a negative errno on failure; attributes are used
    // only in the first case.
    if (task->status >= 0) {
        ignore_result(nfs_refresh_inode(i, &h->attrs));
        // The reply carries no end-of-file mark: the size tells.
        if ((h->attrs.present & ATTR_HAS_SIZE) && h->args.offset + h->res.count >= h->attrs.byte_size)
            h->res.eof = true;
    }
    return 0;
}

// Version 2 writes are all stable, and its reply has no count.
void nfs_proc_write_setup(nfs_pgio_header* h, rpc_message* msg, rpc_task_params*) {
    h->args.stable = 2;
    // nfs2_xdr_dec_writeres returns this value as the number of bytes written, so it has to be in
    // place before the RPC runs.
    h->res.count = h->args.count;
    msg->procedure = &nfs_procedures[NFSPROC_WRITE];
}

int nfs_write_done(rpc_task* task, nfs_pgio_header* h) {
    if (task->status >= 0) {
        h->res.committed = 2;
        nfs_writeback_update_inode(h);
    }
    return 0;
}

const inode_operations nfs_dir_inode_operations = {
    .lookup = nfs_lookup,
    .permission = nfs_permission,
    .create = nfs_create,
    .link = nfs_link,
    .unlink = nfs_unlink,
    .symlink = nfs_symlink,
    .mkdir = nfs_mkdir,
    .rmdir = nfs_rmdir,
    .mknod = nfs_mknod,
    .rename2 = nfs_rename,
    .setattr = nfs_setattr,
    .getattr = nfs_getattr,
};

const inode_operations nfs_file_inode_operations = {
    .permission = nfs_permission,
    .setattr = nfs_setattr,
    .getattr = nfs_getattr,
};

}  // namespace

// 18 is the table length, one more than the highest procedure number, 17.
const rpc_version nfs_version2 = {2, 18, nfs_procedures, nfs2_counts};

int nfs_proc_lock(file* filp, int cmd, file_lock* fl) {
    inode* i = file_inode(filp);
    // The handle is passed as bytes and length to the lock manager client, whose protocol is
    // separate from this one.
    return nlmclnt_proc(NFS_SERVER(i)->nlm_host, NFS_FH(i)->bytes, NFS_FH(i)->length, filp, cmd, fl);
}

// The lock manager of version 2 carries 32-bit signed offsets: the end of
// the file is written as its largest.
int nfs_lock_check_bounds(const file_lock* fl) {
    constexpr loff_t max32 = 0x7FFFFFFF;
    // A lock up to OFFSET_MAX passes, while one ending at 0x80000000 is refused with -EINVAL, as
    // is an end before the start.
    if (fl->fl_start < 0 || fl->fl_start > max32) return -EINVAL;
    if (fl->fl_end != OFFSET_MAX && (fl->fl_end < fl->fl_start || fl->fl_end > max32)) return -EINVAL;
    return 0;
}

// Reads, writes, removals and renames appear twice: as one synchronous call, and as setup and done
// steps around an RPC that is run elsewhere.
const nfs_rpc_ops nfs_v2_clientops = {
    .version = 2,
    .dentry_ops = &nfs_dentry_operations,
    .dir_inode_ops = &nfs_dir_inode_operations,
    .file_inode_ops = &nfs_file_inode_operations,
    .file_ops = &nfs_file_operations,
    .getroot = nfs_proc_get_root,
    .try_mount = nfs_try_mount,
    .getattr = nfs_proc_getattr,
    .setattr = nfs_proc_setattr,
    .lookup = nfs_proc_lookup,
    .access = nullptr,
    .readlink = nfs_proc_readlink,
    .create = nfs_proc_create,
    .remove = nfs_proc_remove,
    .rename = nfs_proc_rename,
    .link = nfs_proc_link,
    .symlink = nfs_proc_symlink,
    .mkdir = nfs_proc_mkdir,
    .rmdir = nfs_proc_rmdir,
    .readdir = nfs_proc_readdir,
    .mknod = nfs_proc_mknod,
    .statfs = nfs_proc_statfs,
    .fsinfo = nfs_proc_fsinfo,
    .pathconf = nfs_proc_pathconf,
    .server_capabilities = nullptr,
    .decode_dirent = nfs2_decode_dirent,
    .read = nfs_proc_read,
    .write = nfs_proc_write,
    .alloc_client = nfs_alloc_client,
    .init_client = nfs_init_client,
    .free_client = nfs_free_client,
    .create_server = nfs_create_server,
    .submount = nfs_submount,
    .clone_server = nfs_clone_server,
    .have_delegation = nullptr,
    .return_delegation = nfs_return_delegation,
    .clear_acl_cache = nullptr,
    .read_setup = nfs_proc_read_setup,
    .read_done = nfs_read_done,
    .write_setup = nfs_proc_write_setup,
    .write_done = nfs_write_done,
    .unlink_setup = nfs_proc_unlink_setup,
    .unlink_rpc_prepare = nfs_proc_unlink_rpc_prepare,
    .unlink_done = nfs_proc_unlink_done,
    .rename_setup = nfs_proc_rename_setup,
    .rename_rpc_prepare = nfs_proc_rename_rpc_prepare,
    .rename_done = nfs_proc_rename_done,
    .close_context = nfs_close_context,
    .lock = nfs_proc_lock,
    .lock_check_bounds = nfs_lock_check_bounds,
};

// Ties together the file system type, the RPC version, the operations and the superblock
// operations for version 2.
nfs_subversion nfs_v2 = {&nfs_fs_type, &nfs_version2, &nfs_v2_clientops, &nfs_sops, {}};

}  // namespace nfs
