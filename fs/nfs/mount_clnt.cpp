// The MOUNT protocol client: asks a server's MOUNT service (versions 1
// and 3) for the file handle of an exported directory and, in version 3,
// the security flavours the export accepts.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <net/net_namespace.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/stats.h>

#include "internal.h"

namespace nfs {

namespace {

// Builds a short-lived RPC client for each call, sends the directory path to the server's mount
// program and shuts the client down again. nfs_mount picks a procedure entry by req->version, and
// that entry's decoder writes the handle and flavours through the pointers in a mount_result
// straight into the caller's request. RPC and decoding failures come back as the call's status and
// server refusals in mount_result::error, so nfs_mount checks both. nfs_umount takes the same
// route but hands nothing back.
constexpr u32 MNTPATHLEN = 1024;
constexpr u32 MOUNTPROC_MNT = 1, MOUNTPROC_UMNT = 3;

// The pointers are borrowed from the mount_request. flavour_count goes in as the room in flavours
// and comes out as the number stored.
struct mount_result {
    int error;
    nfs_fh* fh;
    u32* flavour_count;
    u32* flavours;
};

struct status_map {
    u32 status;
    int err;
};
constexpr status_map mnt_errtbl[] = {
    {0, 0}, {1, -EPERM}, {2, -ENOENT}, {22, -EINVAL},
};
constexpr status_map mnt3_errtbl[] = {
    {0, 0},        {1, -EPERM},         {2, -ENOENT},          {5, -EIO},           {13, -EACCES},
    {20, -ENOTDIR}, {22, -EINVAL},       {63, -ENAMETOOLONG},   {10004, -ENOTSUPP}, {10006, -EREMOTEIO},
};

// A status that isn't in the table becomes -EACCES, so an unknown refusal never passes for
// success.
template <size_t N>
int map_status(const status_map (&tbl)[N], u32 status) {
    for (const auto& e : tbl)
        if (e.status == status) return e.err;
    return -EACCES;
}

void mnt_xdr_enc_dirpath(rpc_rqst*, xdr_stream* xdr, const void* obj) {
    const char* path = static_cast<const char*>(obj);
    const u32 len = static_cast<u32>(strlen(path));
    // XDR puts a length word first and pads to whole words: the 7 bytes of "/export" take 4 + 2 *
    // 4 = 12 bytes.
    xdr_word* p = xdr_reserve_space(xdr, 4 + XDR_QUADLEN(len) * 4);
    if (p) xdr_encode_opaque(p, path, len);
}

int mnt_xdr_dec_mountres(rpc_rqst*, xdr_stream* xdr, void* obj) {
    auto* res = static_cast<mount_result*>(obj);
    u32 status;
    if (!xdr_stream_get_u32(xdr, &status)) return -EIO;
    res->error = map_status(mnt_errtbl, status);
    // A refusal is still a well-formed reply: the RPC succeeds with 0, the reason stays in
    // res->error and no handle is read.
    if (res->error) return 0;
    xdr_word* p = xdr_inline_decode(xdr, NFS2_FHSIZE);
    if (!p) return -EIO;
    res->fh->length = NFS2_FHSIZE;
    memcpy(res->fh->bytes, p, NFS2_FHSIZE);
    return 0;
}

int mnt_xdr_dec_mountres3(rpc_rqst*, xdr_stream* xdr, void* obj) {
    auto* res = static_cast<mount_result*>(obj);
    u32 status;
    if (!xdr_stream_get_u32(xdr, &status)) return -EIO;
    res->error = map_status(mnt3_errtbl, status);
    if (res->error) return 0;
    u32 len;
    xdr_word* p = nullptr;
    // Version 3 handles vary in length. An empty, oversized or cut-off one is reported through
    // res->error, and checking len first limits the memcpy below to NFS3_FHSIZE bytes.
    if (!xdr_stream_get_u32(xdr, &len) || len == 0 || len > NFS3_FHSIZE ||
        !(p = xdr_inline_decode(xdr, len))) {
        res->error = -EBADHANDLE;
        return 0;
    }
    res->fh->length = static_cast<u16>(len);
    memcpy(res->fh->bytes, p, len);
    // A caller with no room for flavours gets just the handle; the rest of the reply stays unread.
    if (*res->flavour_count == 0) return 0;
    u32 n;
    if (!xdr_stream_get_u32(xdr, &n)) return -EIO;
    // Bounds the loop whatever count the server claims.
    if (n > NFS_MAX_AUTH) n = NFS_MAX_AUTH;
    u32 copied = 0;
    for (u32 i = 0; i < n; i++) {
        u32 f;
        if (!xdr_stream_get_u32(xdr, &f)) return -EIO;
        // With room for 2 and a list of 5, the first 2 are kept in the server's order and the
        // count becomes 2.
        if (copied < *res->flavour_count) res->flavours[copied++] = f;
    }
    *res->flavour_count = copied;
    return 0;
}

// Indexed by procedure number, hence the empty slots 0 and 2. The 257 words are one for the length
// and 1024 / 4 = 256 for the longest path MNTPATHLEN lets through; the 9 are the status and a
// 32-byte handle.
rpc_proc_entry mnt_procedures[4] = {
    {},
    {MOUNTPROC_MNT, mnt_xdr_enc_dirpath, mnt_xdr_dec_mountres, 257, 9, 0, 0, 1, "MOUNT"},
    {},
    {MOUNTPROC_UMNT, mnt_xdr_enc_dirpath, nullptr, 257, 0, 0, 0, 3, "UMOUNT"},
};
rpc_proc_entry mnt3_procedures[4] = {
    {},
    {MOUNTPROC_MNT, mnt_xdr_enc_dirpath, mnt_xdr_dec_mountres3, 257, 22, 0, 0, 1, "MOUNT"},
    {},
    {MOUNTPROC_UMNT, mnt_xdr_enc_dirpath, nullptr, 257, 0, 0, 0, 3, "UMOUNT"},
};
u32 mnt_counts[4], mnt3_counts[4];
const rpc_version mnt_version1 = {1, 4, mnt_procedures, mnt_counts};
const rpc_version mnt_version3 = {3, 4, mnt3_procedures, mnt3_counts};
// Indexed by version number, so only 1 and 3 lead to a procedure table.
const rpc_version* const mnt_versions[4] = {nullptr, &mnt_version1, nullptr, &mnt_version3};
// Declared ahead because mnt_stats and mnt_program point at each other.
extern const rpc_program mnt_program;
rpc_program_stats mnt_stats = {&mnt_program, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const rpc_program mnt_program = {"mount", NFS_MNT_PROGRAM, 4, mnt_versions, &mnt_stats, nullptr};

// UMNT's fixed time-out: one second, then up to three, twice.
constexpr rpc_retrans_policy umnt_timeout = {1000, 3000, 0, 2, 0};

// The caller must test the result with IS_ERR and shut a good client down after use.
rpc_clnt* mnt_client(const mount_request* req, int protocol, const rpc_retrans_policy* retrans, unsigned flags) {
    rpc_create_params args = {};
    args.net_ns = &init_net;
    args.protocol = protocol;
    args.address = req->addr;
    args.address_len = req->addrlen;
    args.retrans = retrans;
    args.server_name = req->hostname;
    args.program = &mnt_program;
    args.version = req->version;
    args.auth_flavor = RPC_AUTH_UNIX;
    args.create_flags = flags | (req->noresvport ? CREATE_NONPRIV_PORT : 0);
    return rpc_create(&args);
}

}  // namespace

int nfs_mount(mount_request* req) {
    if (strlen(req->dirpath) > MNTPATHLEN) return -ENAMETOOLONG;
    rpc_clnt* c = mnt_client(req, req->transport, nullptr, 0);
    if (IS_ERR(c)) return static_cast<int>(PTR_ERR(c));
    mount_result res = {0, req->fh, req->flavour_count, req->flavours};
    const rpc_proc_entry* proc = req->version == 3 ? &mnt3_procedures[MOUNTPROC_MNT] : &mnt_procedures[MOUNTPROC_MNT];
    rpc_message msg = {proc, const_cast<char*>(req->dirpath), &res, nullptr};
    const int status = rpc_call_sync(c, &msg, TF_SOFT | TF_TIMEOUT_ERROR);
    // Done before looking at the status, so that every way out below has released the client.
    rpc_shutdown_client(c);
    if (status < 0) return status;
    if (res.error) return res.error;
    // Version 1 reports no flavours and a version 3 list may be empty; both end with the single
    // entry RPC_AUTH_NULL.
    if (req->version == 3 && *req->flavour_count) return 0;
    *req->flavour_count = 1;
    req->flavours[0] = RPC_AUTH_NULL;
    return 0;
}

// Tells the server's MOUNT service the export is no longer mounted here.
// Only a courtesy (the server's list of mounts is advisory): always over
// UDP, and whatever comes back is ignored.
void nfs_umount(const mount_request* req) {
    if (strlen(req->dirpath) > MNTPATHLEN) return;
    // Leaving out the ping avoids an extra wait on a server that no longer answers.
    rpc_clnt* c = mnt_client(req, XPRT_TRANSPORT_UDP, &umnt_timeout, CREATE_NO_PING);
    if (IS_ERR(c)) return;
    const rpc_proc_entry* proc =
        req->version == 3 ? &mnt3_procedures[MOUNTPROC_UMNT] : &mnt_procedures[MOUNTPROC_UMNT];
    rpc_message msg = {proc, const_cast<char*>(req->dirpath), nullptr, nullptr};
    ignore_result(rpc_call_sync(c, &msg, 0));
    rpc_shutdown_client(c);
}

}  // namespace nfs
