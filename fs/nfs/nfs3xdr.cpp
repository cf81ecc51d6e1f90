// The version-3 wire format: one encoder and one decoder per procedure,
// the directory-entry decoder, the status table and the procedure table.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/kdev_t.h>
#include <ulvek/printk.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/auth.h>
#include <ulvek/sunrpc/xprt.h>

#include "nfs3_args.h"

namespace nfs {

namespace {

// Converts NFS version 3 calls and replies between the client's structs and XDR, a big-endian
// format built of 4-byte words. The encoders and decoders are reached through nfs3_procedures,
// which nfs_version3 publishes, and are built from small helpers that must run in wire order.
// Decoders read a status word first, and a nonzero one becomes a negative errno through
// nfs_stat_to_errno. Bulk data for reads, links and directories goes to the caller's pages, and
// nfs3_decode_dirent picks out directory entries one at a time. The size constants here count
// words, not bytes.
constexpr u32 NFS3_fhandle_sz = 1 + 16, NFS3_fattr_sz = 21, NFS3_post_op_attr_sz = 1 + NFS3_fattr_sz,
              NFS3_wcc_data_sz = 1 + 6 + NFS3_post_op_attr_sz, NFS3_diropargs_sz = NFS3_fhandle_sz + 1 + 64,
              NFS3_sattr_sz = 15;

struct errmap {
    u32 stat;
    int err;
};
// Pairs each wire status with a negative errno. Row 0 is the success status, and nfs_stat_to_errno
// starts its scan after it, so a new row must not be put in front.
constexpr errmap nfs_errtbl[] = {
    {0, 0},           {1, -EPERM},         {2, -ENOENT},          {5, -EIO},            {6, -ENXIO},
    {13, -EACCES},    {17, -EEXIST},       {18, -EXDEV},          {19, -ENODEV},        {20, -ENOTDIR},
    {21, -EISDIR},    {22, -EINVAL},       {27, -EFBIG},          {28, -ENOSPC},        {30, -EROFS},
    {31, -EMLINK},    {63, -ENAMETOOLONG}, {66, -ENOTEMPTY},      {69, -EDQUOT},        {70, -ESTALE},
    {71, -EREMOTE},   {10001, -EBADHANDLE}, {10002, -ENOTSYNC},   {10003, -EBADCOOKIE}, {10004, -ENOTSUPP},
    {10005, -ETOOSMALL}, {10006, -EREMOTEIO}, {10007, -EBADTYPE}, {10008, -EJUKEBOX},
};

// ---- encoding helpers ----

void encode_u32(xdr_stream* xdr, u32 v) {
    xdr_word* p = xdr_reserve_space(xdr, 4);
    if (p) *p = cpu_to_be32(v);
}
void encode_u64(xdr_stream* xdr, u64 v) {
    xdr_word* p = xdr_reserve_space(xdr, 8);
    if (p) xdr_encode_hyper(p, v);
}
// Writes a length word, then the bytes padded to a word boundary. With len 5, XDR_QUADLEN gives 2,
// so 4 + 8 = 12 bytes are reserved. If the reservation fails, nothing is written and the caller is
// not told.
void encode_opaque(xdr_stream* xdr, const void* data, u32 len) {
    xdr_word* p = xdr_reserve_space(xdr, 4 + XDR_QUADLEN(len) * 4);
    if (p) xdr_encode_opaque(p, data, len);
}
void encode_nfs_fh3(xdr_stream* xdr, const nfs_fh* fh) {
    // This only warns: the length is encoded as given, so callers must already hold a handle of at
    // most NFS3_FHSIZE bytes.
    WARN_ON_ONCE(fh->length > NFS3_FHSIZE);
    encode_opaque(xdr, fh->bytes, fh->length);
}
void encode_filename3(xdr_stream* xdr, const char* name, u32 len) {
    WARN_ON_ONCE(len > NFS_MAXNAMLEN);
    encode_opaque(xdr, name, len);
}
void encode_diropargs3(xdr_stream* xdr, const nfs_fh* fh, const char* name, u32 len) {
    encode_nfs_fh3(xdr, fh);
    encode_filename3(xdr, name, len);
}

// Writes six optional settings in fixed order: mode, uid, gid, size, atime, mtime. Each begins
// with a word saying whether a value follows, so an unset attribute still takes one word. The
// space is reserved in one piece, so the sums below must match exactly what the later steps write.
void encode_sattr3(xdr_stream* xdr, const iattr* a) {
    // Six selector words are always present. Setting only mode and size gives 24 + 4 + 8 = 36
    // bytes. A full set gives 60 bytes, the 15 words of NFS3_sattr_sz.
    u32 n = 6 * 4;
    if (a->ia_valid & ATTR_MODE) n += 4;
    if (a->ia_valid & ATTR_UID) n += 4;
    if (a->ia_valid & ATTR_GID) n += 4;
    if (a->ia_valid & ATTR_SIZE) n += 8;
    if (a->ia_valid & ATTR_ATIME_SET) n += 8;
    if (a->ia_valid & ATTR_MTIME_SET) n += 8;
    xdr_word* p = xdr_reserve_space(xdr, n);
    if (!p) return;
    auto opt32 = [&](u32 flag, u32 v) {
        if (a->ia_valid & flag) {
            *p++ = xdr_one;
            *p++ = cpu_to_be32(v);
        } else {
            *p++ = xdr_zero;
        }
    };
    // Only permission, setuid, setgid and sticky bits are sent; the file type bits are masked off
    // because this structure has no place for them.
    opt32(ATTR_MODE, a->ia_mode & 07777);
    opt32(ATTR_UID, a->ia_uid);
    opt32(ATTR_GID, a->ia_gid);
    if (a->ia_valid & ATTR_SIZE) {
        *p++ = xdr_one;
        p = xdr_encode_hyper(p, static_cast<u64>(a->ia_size));
    } else {
        *p++ = xdr_zero;
    }
    // Selector 2 sends the client's own time, 1 asks the server to use its clock, and 0 leaves the
    // time alone. The set flag is tested first, so it wins when both flags are on. Only selector 2
    // adds two more words, which is why only the _SET flags enlarge the reservation.
    auto time = [&](u32 set, u32 any, const timespec& t) {
        if (a->ia_valid & set) {
            *p++ = xdr_two;
            *p++ = cpu_to_be32(static_cast<u32>(t.tv_sec));
            *p++ = cpu_to_be32(static_cast<u32>(t.tv_nsec));
        } else if (a->ia_valid & any) {
            *p++ = xdr_one;
        } else {
            *p++ = xdr_zero;
        }
    };
    time(ATTR_ATIME_SET, ATTR_ATIME, a->ia_atime);
    time(ATTR_MTIME_SET, ATTR_MTIME, a->ia_mtime);
}

// Lets bulk reply data land in the caller's pages.
void prepare_reply_buffer(rpc_rqst* req, page** pages, u32 base, u32 len, u32 bufsize) {
    // The slack is added before the shift, so it counts words like bufsize. It leaves room for the
    // credential's reply verifier, and a request with no bound credential adds none.
    const u32 slack = req->bound_cred ? req->bound_cred->auth->reply_slack : 0;
    // The sum is turned into bytes and marks where the reply head ends and the pages begin. With
    // bufsize 24 and no slack it is (4 + 24) * 4 = 112. The bufsize passed by an encoder must
    // therefore match the fixed fields its decoder reads before the page data.
    xdr_inline_pages(&req->recv_buf, (4 + slack + bufsize) << 2, pages, base, len);
}

// ---- decoding helpers ----

bool decode_u32(xdr_stream* xdr, u32* v) { return xdr_stream_get_u32(xdr, v); }
bool decode_u64(xdr_stream* xdr, u64* v) {
    xdr_word* p = xdr_inline_decode(xdr, 8);
    if (!p) return false;
    xdr_decode_hyper(p, v);
    return true;
}

xdr_word* decode_time(xdr_word* p, nfs_time* t) {
    t->seconds = be32_to_cpu(*p++);
    t->nseconds = be32_to_cpu(*p++);
    return p;
}

// Decodes a fixed block of 21 words, so one length check covers all the reads below. Fields are
// stored as they are read, and a rejected owner or group leaves the struct partly overwritten; the
// ATTR_V3_SET flag is raised only at the end, so a failure does not mark the attributes as
// present.
int decode_fattr3(xdr_stream* xdr, nfs_fattr* f) {
    xdr_word* p = xdr_inline_decode(xdr, NFS3_fattr_sz << 2);
    if (!p) return -EIO;
    static constexpr u16 types[8] = {0, S_IFREG, S_IFDIR, S_IFBLK, S_IFCHR, S_IFLNK, S_IFSOCK, S_IFIFO};
    const u32 type = be32_to_cpu(*p++);
    // The wire type indexes the table, so 2 becomes S_IFDIR. Type 0 and values of 8 or more give a
    // mode with no type bits instead of an error.
    const u16 fmode = type < 8 ? types[type] : 0;
    f->file_mode = static_cast<u16>((be32_to_cpu(*p++) & 07777) | fmode);
    f->link_count = be32_to_cpu(*p++);
    f->owner_id = be32_to_cpu(*p++);
    // All ones is refused as an owner, and below as a group, since that value conventionally means
    // "no id" in the kernel.
    if (f->owner_id == 0xffffffff) return -EINVAL;
    f->group_id = be32_to_cpu(*p++);
    if (f->group_id == 0xffffffff) return -EINVAL;
    p = xdr_decode_hyper(p, &f->byte_size);
    p = xdr_decode_hyper(p, &f->v3_bytes_used);
    const u32 major = be32_to_cpu(*p++);
    const u32 minor = be32_to_cpu(*p++);
    // Packs the device as 12 bits of major and 20 of minor: major 8, minor 1 gives 0x800001. A
    // pair that does not fit becomes 0 rather than being cut down to some other device.
    f->raw_device = (major < (1u << 12) && minor < (1u << 20)) ? ((major << 20) | minor) : 0;
    p = xdr_decode_hyper(p, &f->fs_id.major_id);
    f->fs_id.minor_id = 0;
    p = xdr_decode_hyper(p, &f->file_id);
    p = decode_time(p, &f->access_time);
    p = decode_time(p, &f->modify_time);
    decode_time(p, &f->change_time);
    // Builds a change counter from ctime, as version 3 sends none. Nanoseconds stay below 10^9,
    // which fits in 30 bits, so a later ctime gives a larger number: 2 s and 5 ns give 2147483653.
    // The pre-operation value in decode_wcc_data uses the same formula so that the two can be
    // compared.
    f->change_attribute = (static_cast<u64>(f->change_time.seconds) << 30) + f->change_time.nseconds;
    f->present |= ATTR_V3_SET;
    return 0;
}

// Reads attributes that the server may leave out. When they are absent, f is not touched and the
// result is still 0, so callers must look at f->present. When f is null, the 84 bytes are skipped
// so that the next field is read from the right place.
int decode_post_op_attr(xdr_stream* xdr, nfs_fattr* f) {
    u32 follows;
    if (!decode_u32(xdr, &follows)) return -EIO;
    if (follows) return f ? decode_fattr3(xdr, f) : (xdr_inline_decode(xdr, NFS3_fattr_sz << 2) ? 0 : -EIO);
    return 0;
}

// Reads the size, mtime and ctime from before the operation, if sent, then the optional attributes
// from after it. The two halves are independent: either may be missing, and each raises its own
// flag in f->present. A null f still consumes both.
int decode_wcc_data(xdr_stream* xdr, nfs_fattr* f) {
    u32 follows;
    if (!decode_u32(xdr, &follows)) return -EIO;
    if (follows) {
        xdr_word* p = xdr_inline_decode(xdr, 24);
        if (!p) return -EIO;
        if (f) {
            p = xdr_decode_hyper(p, &f->pre_byte_size);
            p = decode_time(p, &f->pre_modify_time);
            decode_time(p, &f->pre_change_time);
            f->pre_change_attribute =
                (static_cast<u64>(f->pre_change_time.seconds) << 30) + f->pre_change_time.nseconds;
            f->present |= ATTR_WCC_SET;
        }
    }
    return decode_post_op_attr(xdr, f);
}

int decode_nfs_fh3(xdr_stream* xdr, nfs_fh* fh) {
    u32 len;
    if (!decode_u32(xdr, &len)) return -EIO;
    // Checked before the copy so that a server-supplied length cannot run past fh->bytes. The
    // distinct -E2BIG matters to nfs3_decode_dirent, which treats it differently from a short
    // reply.
    if (len > NFS3_FHSIZE) return -E2BIG;
    xdr_word* p = xdr_inline_decode(xdr, len);
    if (!p) return -EIO;
    fh->length = static_cast<u16>(len);
    memcpy(fh->bytes, p, len);
    return 0;
}

int decode_post_op_fh3(xdr_stream* xdr, nfs_fh* fh) {
    u32 follows;
    if (!decode_u32(xdr, &follows)) return -EIO;
    if (follows) return decode_nfs_fh3(xdr, fh);
    // A zeroed handle has length 0, which is how nfs3_xdr_dec_create3res later detects that the
    // server sent none.
    memset(fh, 0, sizeof(*fh));
    return 0;
}

// Returns 0 on success, the reverse of decode_u32, so callers treat a nonzero result as failure.
// It reports only whether the word could be read; the status value itself is left to the caller.
int decode_status(xdr_stream* xdr, u32* status) { return decode_u32(xdr, status) ? 0 : -EIO; }

// ---- encoders ----

void nfs3_xdr_enc_getattr3args(rpc_rqst*, xdr_stream* xdr, const void* obj) { encode_nfs_fh3(xdr, static_cast<const nfs_fh*>(obj)); }

void nfs3_xdr_enc_setattr3args(rpc_rqst*, xdr_stream* xdr, const void* obj) {
    auto* a = static_cast<const nfs3_sattrargs*>(obj);
    encode_nfs_fh3(xdr, a->fh);
    encode_sattr3(xdr, a->sattr);
    encode_u32(xdr, 0);  // no guard
}

void nfs3_xdr_enc_lookup3args(rpc_rqst*, xdr_stream* xdr, const void* obj) {
    auto* a = static_cast<const nfs3_diropargs*>(obj);
    encode_diropargs3(xdr, a->fh, a->name, a->len);
}

void nfs3_xdr_enc_access3args(rpc_rqst*, xdr_stream* xdr, const void* obj) {
    auto* a = static_cast<const nfs3_accessargs*>(obj);
    encode_nfs_fh3(xdr, a->fh);
    encode_u32(xdr, a->access);
}

void nfs3_xdr_enc_readlink3args(rpc_rqst* req, xdr_stream* xdr, const void* obj) {
    auto* a = static_cast<const nfs3_readlinkargs*>(obj);
    encode_nfs_fh3(xdr, a->fh);
    // The head holds the status, optional attributes and the path length word, 24 words in all, so
    // the path text itself falls in the pages.
    prepare_reply_buffer(req, a->pages, a->pgbase, a->pglen, 1 + NFS3_post_op_attr_sz + 1);
}

void nfs3_xdr_enc_read3args(rpc_rqst* req, xdr_stream* xdr, const void* obj) {
    auto* a = static_cast<const rw_call_args*>(obj);
    encode_nfs_fh3(xdr, a->fh);
    encode_u64(xdr, a->offset);
    encode_u32(xdr, a->count);
    // The three extra words are the count, the end-of-file flag and the data length that
    // nfs3_xdr_dec_read3res reads before the data.
    prepare_reply_buffer(req, a->pages, a->pgbase, a->count, 1 + NFS3_post_op_attr_sz + 3);
    req->recv_buf.buf_flags |= BUF_READ_PAGES;
}

void nfs3_xdr_enc_write3args(rpc_rqst*, xdr_stream* xdr, const void* obj) {
    auto* a = static_cast<const rw_call_args*>(obj);
    encode_nfs_fh3(xdr, a->fh);
    encode_u64(xdr, a->offset);
    encode_u32(xdr, a->count);
    encode_u32(xdr, a->stable);
    // The count goes out twice: first as the number of bytes to write, then as the length prefix
    // of the opaque data. The pages must follow directly after this word.
    encode_u32(xdr, a->count);
    xdr_write_pages(xdr, a->pages, a->pgbase, a->count);
    xdr->buf->buf_flags |= BUF_WRITE_PAGES;
}

void nfs3_xdr_enc_create3args(rpc_rqst*, xdr_stream* xdr, const void* obj) {
    auto* a = static_cast<const nfs3_createargs*>(obj);
    encode_diropargs3(xdr, a->fh, a->name, a->len);
    encode_u32(xdr, a->createmode);
    // Mode 2 is the exclusive create, which carries an 8-byte verifier in place of attributes. The
    // server can use it to recognise a repeated request, so the initial attributes are not sent
    // here.
    if (a->createmode == 2) {
        xdr_word* p = xdr_reserve_space(xdr, 8);
        if (p) memcpy(p, a->verifier, 8);
    } else {
        encode_sattr3(xdr, a->sattr);
    }
}

void nfs3_xdr_enc_mkdir3args(rpc_rqst*, xdr_stream* xdr, const void* obj) {
    auto* a = static_cast<const nfs3_mkdirargs*>(obj);
    encode_diropargs3(xdr, a->fh, a->name, a->len);
    encode_sattr3(xdr, a->sattr);
}

void nfs3_xdr_enc_symlink3args(rpc_rqst*, xdr_stream* xdr, const void* obj) {
    auto* a = static_cast<const nfs3_symlinkargs*>(obj);
    encode_diropargs3(xdr, a->fromfh, a->fromname, a->fromlen);
    encode_sattr3(xdr, a->sattr);
    encode_u32(xdr, a->pathlen);
    // The target path comes from the pages, starting at offset 0, and pathlen is both its length
    // prefix and the number of bytes attached.
    xdr_write_pages(xdr, a->pages, 0, a->pathlen);
}

void nfs3_xdr_enc_mknod3args(rpc_rqst*, xdr_stream* xdr, const void* obj) {
    auto* a = static_cast<const nfs3_mknodargs*>(obj);
    encode_diropargs3(xdr, a->fh, a->name, a->len);
    encode_u32(xdr, a->type);
    // What follows the type depends on it: block and character devices (3 and 4) send attributes
    // and a device number, while sockets and FIFOs (6 and 7) send attributes alone. For other
    // values the type is the last word written.
    if (a->type == 3 || a->type == 4) {
        encode_sattr3(xdr, a->sattr);
        encode_u32(xdr, MAJOR(a->rdev));
        encode_u32(xdr, MINOR(a->rdev));
    } else if (a->type == 6 || a->type == 7) {
        encode_sattr3(xdr, a->sattr);
    }
}

void nfs3_xdr_enc_rename3args(rpc_rqst*, xdr_stream* xdr, const void* obj) {
    auto* a = static_cast<const nfs3_renameargs*>(obj);
    encode_diropargs3(xdr, a->old_dir, a->old_name, a->old_len);
    encode_diropargs3(xdr, a->new_dir, a->new_name, a->new_len);
}

void nfs3_xdr_enc_link3args(rpc_rqst*, xdr_stream* xdr, const void* obj) {
    auto* a = static_cast<const nfs3_linkargs*>(obj);
    encode_nfs_fh3(xdr, a->fromfh);
    encode_diropargs3(xdr, a->tofh, a->toname, a->tolen);
}

// Shared by both directory-reading calls. The cookie says where to resume, and the 8-byte verifier
// from the earlier reply lets the server judge whether that cookie still holds.
void enc_readdir_common(rpc_rqst* req, xdr_stream* xdr, const nfs3_readdirargs* a, bool plus) {
    encode_nfs_fh3(xdr, a->fh);
    encode_u64(xdr, a->cookie);
    xdr_word* p = xdr_reserve_space(xdr, 8);
    if (p) memcpy(p, a->verf, 8);
    // READDIRPLUS takes two limits: one for the plain directory information and one for the whole
    // reply. A count of 32768 sends 4096 and then 32768.
    if (plus) encode_u32(xdr, a->count >> 3);
    encode_u32(xdr, a->count);
    prepare_reply_buffer(req, a->pages, 0, a->count, 1 + NFS3_post_op_attr_sz + 2);
}
void nfs3_xdr_enc_readdir3args(rpc_rqst* req, xdr_stream* xdr, const void* obj) {
    enc_readdir_common(req, xdr, static_cast<const nfs3_readdirargs*>(obj), false);
}
void nfs3_xdr_enc_readdirplus3args(rpc_rqst* req, xdr_stream* xdr, const void* obj) {
    enc_readdir_common(req, xdr, static_cast<const nfs3_readdirargs*>(obj), true);
}

void nfs3_xdr_enc_commit3args(rpc_rqst*, xdr_stream* xdr, const void* obj) {
    auto* a = static_cast<const commit_call_args*>(obj);
    encode_nfs_fh3(xdr, a->fh);
    encode_u64(xdr, a->offset);
    encode_u32(xdr, a->count);
}

// ---- decoders ----

int nfs3_xdr_dec_getattr3res(rpc_rqst*, xdr_stream* xdr, void* obj) {
    u32 status;
    if (decode_status(xdr, &status)) return -EIO;
    // A failed GETATTR reply ends after the status, so nothing more is read, unlike the replies
    // that carry attributes on failure too.
    if (status) return nfs_stat_to_errno(status);
    return decode_fattr3(xdr, static_cast<nfs_fattr*>(obj));
}

int nfs3_xdr_dec_setattr3res(rpc_rqst*, xdr_stream* xdr, void* obj) {
    u32 status;
    if (decode_status(xdr, &status)) return -EIO;
    // The before-and-after attributes are present on failure as well, so they are decoded before
    // the status is judged. The caller gets fresh attributes even when the operation itself was
    // refused.
    const int err = decode_wcc_data(xdr, static_cast<nfs_fattr*>(obj));
    if (err) return err;
    return status ? nfs_stat_to_errno(status) : 0;
}

int nfs3_xdr_dec_lookup3res(rpc_rqst*, xdr_stream* xdr, void* obj) {
    auto* r = static_cast<nfs3_diropres*>(obj);
    u32 status;
    if (decode_status(xdr, &status)) return -EIO;
    if (status) {
        // A failed lookup carries only the directory's attributes. The success layout below is
        // different: handle, object attributes, then directory attributes.
        const int err = decode_post_op_attr(xdr, r->dir_attr);
        return err ? err : nfs_stat_to_errno(status);
    }
    int err = decode_nfs_fh3(xdr, r->fh);
    if (!err) err = decode_post_op_attr(xdr, r->fattr);
    if (!err) err = decode_post_op_attr(xdr, r->dir_attr);
    return err;
}

int nfs3_xdr_dec_access3res(rpc_rqst*, xdr_stream* xdr, void* obj) {
    auto* r = static_cast<nfs3_accessres*>(obj);
    u32 status;
    if (decode_status(xdr, &status)) return -EIO;
    const int err = decode_post_op_attr(xdr, r->fattr);
    if (err) return err;
    if (status) return nfs_stat_to_errno(status);
    return decode_u32(xdr, &r->access) ? 0 : -EIO;
}

int nfs3_xdr_dec_readlink3res(rpc_rqst* req, xdr_stream* xdr, void* obj) {
    u32 status;
    if (decode_status(xdr, &status)) return -EIO;
    const int err = decode_post_op_attr(xdr, static_cast<nfs_fattr*>(obj));
    if (err) return err;
    if (status) return nfs_stat_to_errno(status);
    u32 len;
    if (!decode_u32(xdr, &len)) return -EIO;
    // Using >= keeps one byte free in the pages for the terminator written below. With 4096 page
    // bytes, a path of 4095 passes this test and one of 4096 is refused.
    if (len >= req->recv_buf.page_bytes || len > NFS3_MAXPATHLEN) return -ENAMETOOLONG;
    if (xdr_read_pages(xdr, len) < len) return -EIO;
    xdr_terminate_string(xdr->buf, len);
    return 0;
}

int nfs3_xdr_dec_read3res(rpc_rqst*, xdr_stream* xdr, void* obj) {
    auto* r = static_cast<rw_call_res*>(obj);
    u32 status;
    if (decode_status(xdr, &status)) return -EIO;
    int err = decode_post_op_attr(xdr, r->fattr);
    if (err) return err;
    // Stored before the error return so that the caller can see the raw server status as well as
    // the errno.
    r->op_status = static_cast<int>(status);
    if (status) return nfs_stat_to_errno(status);
    u32 count, eof, len;
    if (!decode_u32(xdr, &count) || !decode_u32(xdr, &eof) || !decode_u32(xdr, &len)) return -EIO;
    // The reply states the size twice, as a count and as the opaque length. A mismatch means the
    // reply is malformed.
    if (len != count) return -EIO;
    const u32 got = xdr_read_pages(xdr, count);
    // The reply may hold fewer bytes than it claims. The result is then shortened, and end of file
    // is cleared because the missing tail was never received. For a claimed 8192 with 4096
    // received, the call returns 4096 with eof false.
    if (got < count) {
        count = got;
        eof = 0;
    }
    r->count = count;
    r->eof = eof != 0;
    return static_cast<int>(count);
}

int nfs3_xdr_dec_write3res(rpc_rqst*, xdr_stream* xdr, void* obj) {
    auto* r = static_cast<rw_call_res*>(obj);
    u32 status;
    if (decode_status(xdr, &status)) return -EIO;
    int err = decode_wcc_data(xdr, r->fattr);
    if (err) return err;
    r->op_status = static_cast<int>(status);
    if (status) return nfs_stat_to_errno(status);
    u32 count, committed;
    if (!decode_u32(xdr, &count) || !decode_u32(xdr, &committed)) return -EIO;
    // Only the stability levels 0 to 2 exist. Count, level and verifier are stored after all of
    // them have been read, so a malformed reply leaves those three fields as they were.
    if (committed > 2) return -EIO;
    xdr_word* p = xdr_inline_decode(xdr, 8);
    if (!p) return -EIO;
    r->count = count;
    r->committed = committed;
    memcpy(r->verf.data, p, 8);
    return static_cast<int>(count);
}

// Also serves MKDIR, SYMLINK and MKNOD, whose replies have the same layout. Failure carries only
// the directory data; success may still omit the handle or the attributes.
int nfs3_xdr_dec_create3res(rpc_rqst*, xdr_stream* xdr, void* obj) {
    auto* r = static_cast<nfs3_diropres*>(obj);
    u32 status;
    if (decode_status(xdr, &status)) return -EIO;
    if (status) {
        const int err = decode_wcc_data(xdr, r->dir_attr);
        return err ? err : nfs_stat_to_errno(status);
    }
    int err = decode_post_op_fh3(xdr, r->fh);
    if (!err) err = decode_post_op_attr(xdr, r->fattr);
    if (!err) err = decode_wcc_data(xdr, r->dir_attr);
    // Attributes without a handle cannot be tied to a usable object, so their flags are cleared.
    // The caller can then see from the zero length that it has to look the name up.
    if (!err && r->fh->length == 0) r->fattr->present = 0;
    return err;
}

// The request can be passed as null because nfs3_xdr_dec_setattr3res does not use it.
int nfs3_xdr_dec_remove3res(rpc_rqst*, xdr_stream* xdr, void* obj) { return nfs3_xdr_dec_setattr3res(nullptr, xdr, obj); }

int nfs3_xdr_dec_rename3res(rpc_rqst*, xdr_stream* xdr, void* obj) {
    auto* r = static_cast<nfs3_renameres*>(obj);
    u32 status;
    if (decode_status(xdr, &status)) return -EIO;
    // Both directories' data are present whatever the status, source first, and both must be
    // consumed before the status is returned.
    int err = decode_wcc_data(xdr, r->old_fattr);
    if (!err) err = decode_wcc_data(xdr, r->new_fattr);
    if (err) return err;
    return status ? nfs_stat_to_errno(status) : 0;
}

int nfs3_xdr_dec_link3res(rpc_rqst*, xdr_stream* xdr, void* obj) {
    auto* r = static_cast<nfs3_linkres*>(obj);
    u32 status;
    if (decode_status(xdr, &status)) return -EIO;
    int err = decode_post_op_attr(xdr, r->fattr);
    if (!err) err = decode_wcc_data(xdr, r->dir_attr);
    if (err) return err;
    return status ? nfs_stat_to_errno(status) : 0;
}

int nfs3_xdr_dec_readdir3res(rpc_rqst*, xdr_stream* xdr, void* obj) {
    auto* r = static_cast<nfs3_readdirres*>(obj);
    u32 status;
    if (decode_status(xdr, &status)) return -EIO;
    const int err = decode_post_op_attr(xdr, r->dir_attr);
    if (err) return err;
    if (status) return nfs_stat_to_errno(status);
    xdr_word* p = xdr_inline_decode(xdr, 8);
    if (!p) return -EIO;
    memcpy(r->verf, p, 8);
    // Entries are not parsed here. The reply's remaining bytes are lined up in the pages, up to
    // their full size, and the number available is returned; nfs3_decode_dirent handles the
    // entries later.
    return static_cast<int>(xdr_read_pages(xdr, xdr->buf->page_bytes));
}

int nfs3_xdr_dec_fsstat3res(rpc_rqst*, xdr_stream* xdr, void* obj) {
    auto* r = static_cast<nfs_fsstat_res*>(obj);
    u32 status;
    if (decode_status(xdr, &status)) return -EIO;
    const int err = decode_post_op_attr(xdr, r->fattr);
    if (err) return err;
    if (status) return nfs_stat_to_errno(status);
    // Six 64-bit values take 12 words. The thirteenth is checked for and consumed but not stored.
    xdr_word* p = xdr_inline_decode(xdr, 13 * 4);
    if (!p) return -EIO;
    p = xdr_decode_hyper(p, &r->tbytes);
    p = xdr_decode_hyper(p, &r->fbytes);
    p = xdr_decode_hyper(p, &r->abytes);
    p = xdr_decode_hyper(p, &r->tfiles);
    p = xdr_decode_hyper(p, &r->ffiles);
    xdr_decode_hyper(p, &r->afiles);
    return 0;
}

int nfs3_xdr_dec_fsinfo3res(rpc_rqst*, xdr_stream* xdr, void* obj) {
    auto* r = static_cast<nfs_fsinfo_res*>(obj);
    u32 status;
    if (decode_status(xdr, &status)) return -EIO;
    const int err = decode_post_op_attr(xdr, r->fattr);
    if (err) return err;
    if (status) return nfs_stat_to_errno(status);
    // Seven single words, a 64-bit size and a two-word time make 11. The twelfth, the properties
    // word, is consumed but not stored.
    xdr_word* p = xdr_inline_decode(xdr, 12 * 4);
    if (!p) return -EIO;
    r->rtmax = be32_to_cpu(*p++);
    r->rtpref = be32_to_cpu(*p++);
    r->rtmult = be32_to_cpu(*p++);
    r->wtmax = be32_to_cpu(*p++);
    r->wtpref = be32_to_cpu(*p++);
    r->wtmult = be32_to_cpu(*p++);
    r->dtpref = be32_to_cpu(*p++);
    p = xdr_decode_hyper(p, &r->maxfilesize);
    decode_time(p, &r->time_delta);
    // Version 3 has no leases, so the field is set to 0 instead of keeping whatever the caller's
    // struct held.
    r->lease_time = 0;
    return 0;
}

int nfs3_xdr_dec_pathconf3res(rpc_rqst*, xdr_stream* xdr, void* obj) {
    auto* r = static_cast<nfs_pathconf_res*>(obj);
    u32 status;
    if (decode_status(xdr, &status)) return -EIO;
    const int err = decode_post_op_attr(xdr, r->fattr);
    if (err) return err;
    if (status) return nfs_stat_to_errno(status);
    // All six words must be present, although only the first two are kept; the other four are
    // flags that are not passed on.
    xdr_word* p = xdr_inline_decode(xdr, 6 * 4);
    if (!p) return -EIO;
    r->linkmax = be32_to_cpu(p[0]);
    r->name_max = be32_to_cpu(p[1]);
    return 0;
}

int nfs3_xdr_dec_commit3res(rpc_rqst*, xdr_stream* xdr, void* obj) {
    auto* r = static_cast<commit_call_res*>(obj);
    u32 status;
    if (decode_status(xdr, &status)) return -EIO;
    const int err = decode_wcc_data(xdr, r->fattr);
    if (err) return err;
    r->op_status = static_cast<int>(status);
    if (status) return nfs_stat_to_errno(status);
    xdr_word* p = xdr_inline_decode(xdr, 8);
    if (!p) return -EIO;
    memcpy(r->verf.data, p, 8);
    return 0;
}

// Parameter order differs from field order: the name is given second but stored last. The number
// fills two fields, and the field between the result size and the timer is fixed at 0.
#define PROC(num, name, enc, dec, argsz, ressz, timer) \
    {num, enc, dec, argsz, ressz, 0, timer, num, name}

}  // namespace

// Scans the table in order, so 70 gives -ESTALE and an unlisted status such as 99 gives -EIO.
// Status 0 is skipped by the scan and would also give -EIO, so callers must handle success
// themselves.
int nfs_stat_to_errno(u32 status) {
    for (size_t i = 1; i < sizeof(nfs_errtbl) / sizeof(nfs_errtbl[0]); i++)
        if (nfs_errtbl[i].stat == status) return nfs_errtbl[i].err;
    return -EIO;
}

// Decodes the next directory entry into e. A result of 0 means an entry was filled in, -EBADCOOKIE
// means the directory has ended, and -EAGAIN means this buffer yields no further entry but the
// directory is not known to be finished. Other errors report a malformed entry.
int nfs3_decode_dirent(xdr_stream* xdr, nfs_dir_entry* e, bool plus) {
    // A shallow copy for the oversized-handle case below. It brings back the cookies, name and
    // ids, but not the contents of the structs that fattr and fh point to.
    const nfs_dir_entry old = *e;
    u32 follows;
    if (!decode_u32(xdr, &follows)) return -EAGAIN;
    if (!follows) {
        u32 eof;
        if (decode_u32(xdr, &eof) && eof) {
            e->eof = true;
            return -EBADCOOKIE;
        }
        return -EAGAIN;
    }
    if (!decode_u64(xdr, &e->file_id)) return -EIO;
    u32 len;
    if (!decode_u32(xdr, &len)) return -EIO;
    if (len > NFS_MAXNAMLEN) return -ENAMETOOLONG;
    xdr_word* p = xdr_inline_decode(xdr, len);
    if (!p) return -EIO;
    // The name is not copied and has no terminator. It points into the decode buffer, so it must
    // be used with name_len and before that buffer is reused.
    e->name = reinterpret_cast<const char*>(p);
    e->name_len = len;
    // Must come before the next read, which overwrites the cookie with the position following this
    // entry.
    e->prev_cookie = e->cookie;
    if (!decode_u64(xdr, &e->cookie)) return -EIO;
    e->d_type = 0;
    if (!plus) return 0;
    // The decoders only add flags, so those left by the previous entry must be cleared before this
    // entry's optional attributes are read.
    e->fattr->present = 0;
    int err = decode_post_op_attr(xdr, e->fattr);
    if (err) return err;
    if (e->fattr->present & ATTR_V3_SET) {
        // The type bits of the mode, shifted down, match the usual directory-entry types: a
        // directory, 0040000, gives 4 and a regular file, 0100000, gives 8. Without attributes the
        // type stays 0, unknown.
        e->d_type = static_cast<u8>(e->fattr->file_mode >> 12);
        // The ids differ when the entry is a mount point on the server: the entry names the
        // covered directory while the attributes describe the mounted root. Both ids are kept.
        if (e->fattr->file_id != e->file_id) {
            e->fattr->mounted_on_file_id = e->file_id;
            e->fattr->present |= ATTR_HAS_MOUNTED_ON_FILEID;
        }
    }
    if (!decode_u32(xdr, &follows)) return -EAGAIN;
    if (!follows) {
        memset(e->fh, 0, sizeof(*e->fh));
        return 0;
    }
    err = decode_nfs_fh3(xdr, e->fh);
    if (err == -E2BIG) {
        *e = old;
        return -EAGAIN;
    }
    return err ? -EIO : 0;
}

// Indexed by procedure number, so rows must stay in order and slot 0 is left empty. Sizes are in
// words: the GETATTR reply is 1 status word plus 21 of attributes. Calls with the same layout
// share functions, as REMOVE and RMDIR do with the LOOKUP encoder, so a change to one affects the
// others.
rpc_proc_entry nfs3_procedures[22] = {
    {},
    PROC(1, "GETATTR", nfs3_xdr_enc_getattr3args, nfs3_xdr_dec_getattr3res, 17, 22, 1),
    PROC(2, "SETATTR", nfs3_xdr_enc_setattr3args, nfs3_xdr_dec_setattr3res, 35, 30, 0),
    PROC(3, "LOOKUP", nfs3_xdr_enc_lookup3args, nfs3_xdr_dec_lookup3res, 81, 62, 2),
    PROC(4, "ACCESS", nfs3_xdr_enc_access3args, nfs3_xdr_dec_access3res, 18, 24, 1),
    PROC(5, "READLINK", nfs3_xdr_enc_readlink3args, nfs3_xdr_dec_readlink3res, 17, 24, 3),
    PROC(6, "READ", nfs3_xdr_enc_read3args, nfs3_xdr_dec_read3res, 20, 26, 3),
    PROC(7, "WRITE", nfs3_xdr_enc_write3args, nfs3_xdr_dec_write3res, 22, 34, 4),
    PROC(8, "CREATE", nfs3_xdr_enc_create3args, nfs3_xdr_dec_create3res, 96, 69, 0),
    PROC(9, "MKDIR", nfs3_xdr_enc_mkdir3args, nfs3_xdr_dec_create3res, 96, 69, 0),
    PROC(10, "SYMLINK", nfs3_xdr_enc_symlink3args, nfs3_xdr_dec_create3res, 97, 69, 0),
    PROC(11, "MKNOD", nfs3_xdr_enc_mknod3args, nfs3_xdr_dec_create3res, 98, 69, 0),
    PROC(12, "REMOVE", nfs3_xdr_enc_lookup3args, nfs3_xdr_dec_remove3res, 81, 30, 0),
    PROC(13, "RMDIR", nfs3_xdr_enc_lookup3args, nfs3_xdr_dec_setattr3res, 81, 30, 0),
    PROC(14, "RENAME", nfs3_xdr_enc_rename3args, nfs3_xdr_dec_rename3res, 162, 59, 0),
    PROC(15, "LINK", nfs3_xdr_enc_link3args, nfs3_xdr_dec_link3res, 98, 52, 0),
    PROC(16, "READDIR", nfs3_xdr_enc_readdir3args, nfs3_xdr_dec_readdir3res, 22, 25, 3),
    PROC(17, "READDIRPLUS", nfs3_xdr_enc_readdirplus3args, nfs3_xdr_dec_readdir3res, 23, 25, 3),
    PROC(18, "FSSTAT", nfs3_xdr_enc_getattr3args, nfs3_xdr_dec_fsstat3res, 17, 36, 0),
    PROC(19, "FSINFO", nfs3_xdr_enc_getattr3args, nfs3_xdr_dec_fsinfo3res, 17, 35, 0),
    PROC(20, "PATHCONF", nfs3_xdr_enc_getattr3args, nfs3_xdr_dec_pathconf3res, 17, 29, 0),
    PROC(21, "COMMIT", nfs3_xdr_enc_commit3args, nfs3_xdr_dec_commit3res, 20, 32, 5),
};

namespace {
// One counter for each slot of nfs3_procedures, starting at zero; its length must match the 22
// given below.
u32 nfs3_counts[22];
}
const rpc_version nfs_version3 = {3, 22, nfs3_procedures, nfs3_counts};

}  // namespace nfs
