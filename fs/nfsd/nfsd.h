// The NFS server (versions 2 and 3): what its parts share. Statuses are
// kept in wire order (as they go into a reply) from the moment they are made.
#pragma once

#include <ulvek/byteorder.h>
#include <ulvek/filelock.h>
#include <ulvek/fs.h>
#include <ulvek/mutex.h>
#include <ulvek/path.h>
#include <ulvek/stat.h>
#include <ulvek/types.h>
#include <ulvek/sunrpc/cache.h>
#include <ulvek/sunrpc/svc.h>
#include <ulvek/sunrpc/svcauth.h>

// Gives the server's parts one vocabulary of statuses, access masks, export flags and handle
// forms, and the calls between them. A request's svc_fh carries state from step to step:
// fh_init_record clears it, fh_verify or fh_compose ties it to a dentry and an export, fh_lock and
// fh_get_write add a lock and a write hold, and fh_put gives everything back. fh_verify and
// fh_compose return statuses already in wire order, while int results such as fh_get_write's are
// kernel errors for nfserrno to convert. The inline XDR helpers bound what is decoded from a
// call's head and set the length of a reply's head.
struct net;
struct pernet_operations;
struct seq_file;

namespace nfsd {

constexpr u32 NFS_PROGRAM = 100003;
constexpr unsigned NFS_PORT = 2049;

// Statuses (host order; nfs_status() gives the wire word).
enum : u32 {
    // The NFS protocol fixes these numbers, so they must not be renumbered. To compare one with a
    // returned status, convert it with nfs_status first, as count_stale does; only zero reads the
    // same in both orders.
    NFS_OK = 0,
    NFSERR_PERM = 1,
    NFSERR_NOENT = 2,
    NFSERR_IO = 5,
    NFSERR_NXIO = 6,
    NFSERR_ACCES = 13,
    NFSERR_EXIST = 17,
    NFSERR_XDEV = 18,
    NFSERR_NODEV = 19,
    NFSERR_NOTDIR = 20,
    NFSERR_ISDIR = 21,
    NFSERR_INVAL = 22,
    NFSERR_FBIG = 27,
    NFSERR_NOSPC = 28,
    NFSERR_ROFS = 30,
    NFSERR_MLINK = 31,
    // Not the same as NFSERR_NOTSUPP: fh_compose and fh_update return this one when no file id can
    // be made for an object, whereas nfserrno turns EOPNOTSUPP into NFSERR_NOTSUPP.
    NFSERR_OPNOTSUPP = 45,
    NFSERR_NAMETOOLONG = 63,
    NFSERR_NOTEMPTY = 66,
    NFSERR_DQUOT = 69,
    NFSERR_STALE = 70,
    NFSERR_BADHANDLE = 10001,
    NFSERR_NOT_SYNC = 10002,
    NFSERR_BAD_COOKIE = 10003,
    NFSERR_NOTSUPP = 10004,
    NFSERR_TOOSMALL = 10005,
    NFSERR_SERVERFAULT = 10006,
    NFSERR_BADTYPE = 10007,
    // Asks the client to try again later; nfserrno uses it for passing conditions such as ENOMEM,
    // EAGAIN and ETIMEDOUT.
    NFSERR_JUKEBOX = 10008,
    NFSERR_WRONGSEC = 10016,
    NFSERR_NOFILEHANDLE = 10020,
    NFSERR_SYMLINK = 10029,
    // Internal: never on the wire.
    NFSERR_DROPIT = 30000,
    NFSERR_EOF = 30001,
};

// On a little-endian machine 70 (0x46) becomes 0x46000000, so converting a status twice would undo
// the conversion.
constexpr u32 nfs_status(u32 s) { return cpu_to_be32(s); }
constexpr xdr_word nfs_ok = 0;

// Access masks of fh_verify and nfsd_permission.
enum : int {
    NFSD_ACC_NOP = 0,
    NFSD_ACC_EXEC = 0x001,
    NFSD_ACC_WRITE = 0x002,
    NFSD_ACC_READ = 0x004,
    NFSD_ACC_SATTR = 0x008,
    NFSD_ACC_TRUNC = 0x010,
    NFSD_ACC_LOCK = 0x020,
    // Covers the action bits from NFSD_ACC_EXEC to NFSD_ACC_LOCK (0x01 to 0x20, together 0x3f).
    // The single bits above it qualify a check, and a new one must stay clear of this mask.
    NFSD_ACC_MASK = 0x03f,
    NFSD_ACC_OWNER_OVERRIDE = 0x040,
    NFSD_ACC_LOCAL_ACCESS = 0x080,
    // Lets fh_verify skip check_nfsd_access only when the object is the export's root;
    // NFSD_ACC_BYPASS_GSS and NFSD_ACC_LOCK skip it for any object.
    NFSD_ACC_BYPASS_GSS_ON_ROOT = 0x100,
    NFSD_ACC_NOT_BREAK_LEASE = 0x200,
    NFSD_ACC_BYPASS_GSS = 0x400,
    NFSD_ACC_READ_IF_EXEC = 0x800,
    NFSD_ACC_64BIT_COOKIE = 0x1000,
    NFSD_ACC_CREATE = NFSD_ACC_EXEC | NFSD_ACC_WRITE,
    NFSD_ACC_REMOVE = NFSD_ACC_EXEC | NFSD_ACC_WRITE | NFSD_ACC_TRUNC,
};

// Export flags.
enum : int {
    EXPF_READONLY = 0x0001,
    EXPF_INSECURE_PORT = 0x0002,
    EXPF_ROOTSQUASH = 0x0004,
    EXPF_ALLSQUASH = 0x0008,
    EXPF_ASYNC = 0x0010,
    EXPF_GATHERED_WRITES = 0x0020,
    EXPF_NOREADDIRPLUS = 0x0040,
    EXPF_NOHIDE = 0x0200,
    // With this flag file ids are made without a parent, nfsd_acceptable takes any dentry, and
    // handles are decoded with raised capabilities.
    EXPF_NOSUBTREECHECK = 0x0400,
    EXPF_NOAUTHNLM = 0x0800,
    EXPF_RETIRED = 0x1000,
    // Says that the fsid field of svc_export holds a usable number, which fh_compose then prefers
    // to a UUID or a device.
    EXPF_FSID = 0x2000,
    EXPF_CROSSMOUNT = 0x4000,
    EXPF_NOACL = 0x8000,
    // For such an export fh_verify answers stale unless the request is NFS version 4 and the
    // object is the export's own root, being a directory or a symbolic link.
    EXPF_V4ROOT = 0x10000,
    EXPF_PNFS = 0x20000,
    // The union of the flags above, with gaps at 0x080 and 0x100; a new flag has to be added here
    // too.
    EXPF_ALLFLAGS = 0x3fe7f,
    EXPF_SECINFO_FLAGS = 0xf,
};

// Fsid types of new-format handles.
enum : int {
    // The value is stored as the third byte of a new-format handle, so renumbering would break
    // handles that clients still hold.
    FSID_DEV = 0,
    FSID_NUM = 1,
    FSID_MAJOR_MINOR = 2,
    FSID_ENCODE_DEV = 3,
    FSID_UUID4_INUM = 4,
    FSID_UUID8 = 5,
    FSID_UUID16 = 6,
    FSID_UUID16_INUM = 7,
};

// Callers divide the result by four and copy that many words, so it must be a multiple of four and
// at most 24, the room in the six-word fsid buffers.
int key_len(int type);  // fsid bytes of a type, 0 for an unknown one

constexpr unsigned NFS_FHSIZE = 32;
constexpr unsigned NFS3_FHSIZE = 64;
// Size of the handle buffer, above both protocol limits; what may be given to a client is bounded
// by fh_maxsize instead.
constexpr unsigned NFSD_FH_MAX = 128;

// One path exported to one client, reference counted through h. The fsid field counts only while
// flags has EXPF_FSID, and uuid may be null, so test before using either.
struct svc_export {
    cache_entry_head h;
    auth_domain* client;
    int flags;
    path ex_path;
    u32 anon_uid;
    u32 anon_gid;
    int fsid;
    u8* uuid;  // 16 bytes, or none
    cache_detail* cd;
};

struct svc_expkey {
    cache_entry_head h;
    auth_domain* client;
    int fsid_type;
    // Six words hold the longest form, FSID_UUID16_INUM: two words for the inode number and four
    // for the UUID.
    u32 fsid[6];
    path ek_path;
};

// The pre-operation attributes saved while the lock is taken.
struct pre_attrs {
    loff_t size;
    timespec mtime;
    timespec ctime;
};

// A handle and what the request holds through it. fh_size counts the valid bytes. A set fh_dentry
// means the handle is already resolved, and fh_dentry and fh_export are then counted references.
// The flags record what was taken or saved, so fh_put can run at any stage, even twice.
struct svc_fh {
    u32 fh_size;
    union {
        u8 bytes[NFSD_FH_MAX];
        u32 words[NFSD_FH_MAX / 4];
    } fh;
    dentry* fh_dentry;
    svc_export* fh_export;
    u32 fh_maxsize;
    bool fh_locked;
    bool fh_want_write;
    bool fh_post_saved;
    bool fh_pre_saved;
    pre_attrs pre;
    stat_info post_attr;
};

// Has to run before any other use, because fh_put acts on whatever the pointers and flags say;
// when they are zero it does nothing. The limit is stored after the clearing, which would
// otherwise wipe it.
static inline svc_fh* fh_init_record(svc_fh* fhp, u32 maxsize) {
    memset(fhp, 0, sizeof(*fhp));
    fhp->fh_maxsize = maxsize;
    return fhp;
}

// Needs both fh_export and fh_dentry set: the mount comes from the export, since a dentry alone
// does not tell through which mount it was reached.
static inline path fh_path(const svc_fh* fhp) { return {fhp->fh_export->ex_path.mnt, fhp->fh_dentry}; }

// Per-namespace state (this system has the initial namespace only).
struct nfsd_net {
    cache_detail* svc_expkey_cache;
    cache_detail* svc_export_cache;
    bool nfsd_net_up;
    bool lockd_up;
    time64_t boot_sec;
    u32 boot_usec;
    u32 max_connections;
    svc_serv* serv;
};

extern ::pernet_operations nfsd_net_ops;
nfsd_net* net_of(net* ns);
nfsd_net* rqst_net(svc_rqst* rqstp);

// Statistics.
struct nfsd_stats {
    u32 rchits, rcmisses, rcnocache;
    u32 fh_stale, fh_lookup, fh_anon, fh_nocache_dir, fh_nocache_nondir;
    u32 io_read, io_write;
    u32 th_cnt, th_usage[10], th_fullcnt;
    u32 ra_size, ra_depth[11];
};
extern nfsd_stats nfsdstats;
extern svc_program_stats nfsd_svcstats;
extern svc_program nfsd_program;
extern mutex nfsd_mutex;
extern u32 nfsd_max_blksize;

// Errors.
u32 nfserrno(int err);

// File handles.
u32 fh_verify(svc_rqst* rqstp, svc_fh* fhp, u16 type, int access);
u32 fh_compose(svc_fh* fhp, svc_export* exp, dentry* d, svc_fh* ref);
u32 fh_update(svc_fh* fhp);
void fh_put(svc_fh* fhp);
void fh_lock(svc_fh* fhp);
void fh_unlock_object(svc_fh* fhp);
void fill_post_wcc(svc_fh* fhp);
int fh_get_write(svc_fh* fhp);
void fh_put_write(svc_fh* fhp);
enum { FSIDSOURCE_DEV, FSIDSOURCE_FSID, FSIDSOURCE_UUID };
int fsid_source(const svc_fh* fhp);
u32 fh_version(const svc_rqst* rqstp);

// Exports.
void exp_put(svc_export* exp);
// Returns its argument so that a hold can be taken in the expression that stores the pointer, as
// fh_compose does. Each hold needs its own exp_put.
static inline svc_export* exp_get(svc_export* exp) {
    cache_get(&exp->h);
    return exp;
}
svc_export* rqst_exp_get_by_name(svc_rqst* rqstp, path* p);
svc_export* rqst_exp_find(svc_rqst* rqstp, int fsid_type, u32* fsidv);
svc_export* rqst_exp_parent(svc_rqst* rqstp, path* p);
int exp_rootfh(net* ns, auth_domain* clp, const char* name, svc_fh* f, int maxsize);
u32 check_nfsd_access(svc_export* exp, svc_rqst* rqstp);
int nfsexp_flags(svc_rqst* rqstp, svc_export* exp);
int nfsd_setuser(svc_rqst* rqstp, svc_export* exp);
void nfsd_revert_user();
int nfsd_export_init(net* ns);
void nfsd_export_shutdown(net* ns);
void nfsd_export_flush(net* ns);
int nfsd_exports_open(file* f, net* ns);
extern const file_operations nfsd_exports_fops;

// File access.
u32 nfsd_lookup(svc_rqst* rqstp, svc_fh* fhp, const char* name, u32 len, svc_fh* resfh);
u32 nfsd_setattr(svc_rqst* rqstp, svc_fh* fhp, iattr* iap, int check_guard, time64_t guardtime);
u32 nfsd_open(svc_rqst* rqstp, svc_fh* fhp, u16 type, int access, file** filp);
// The readahead-parameter cache of reads (2 x the threads' entries, at least 32).
int nfsd_racache_init(int cache_size);
void nfsd_racache_shutdown();
void nfsd_close(file* f);
u32 nfsd_read(svc_rqst* rqstp, svc_fh* fhp, loff_t offset, kvec* vec, int vlen, unsigned long* count);
u32 nfsd_write(svc_rqst* rqstp, svc_fh* fhp, file* f, loff_t offset, kvec* vec, int vlen, unsigned long* cnt,
               int* stablep);
u32 nfsd_commit(svc_rqst* rqstp, svc_fh* fhp, loff_t offset, unsigned long count);
u32 nfsd_statfs(svc_rqst* rqstp, svc_fh* fhp, kstatfs* stat, int access);
u32 nfsd_permission(svc_rqst* rqstp, svc_export* exp, dentry* d, int acc);
u32 nfsd_access(svc_rqst* rqstp, svc_fh* fhp, u32* access, u32* supported);
u32 nfsd_readlink(svc_rqst* rqstp, svc_fh* fhp, char* buf, int* lenp);
int commit_metadata(svc_fh* fhp);

// Directory operations.
struct readdir_status {
    u32 err;  // wire order
};
using nfsd_filldir_t = int (*)(void* cd, const char* name, int len, loff_t off, u64 ino, unsigned type);
u32 nfsd_create(svc_rqst* rqstp, svc_fh* fhp, const char* name, int flen, iattr* iap, int type, dev_t rdev,
                svc_fh* resfhp);
u32 do_nfsd_create(svc_rqst* rqstp, svc_fh* fhp, const char* name, int flen, iattr* iap, svc_fh* resfhp,
                   int createmode, const u32* verifier, bool* truncp, bool* created);
u32 nfsd_symlink(svc_rqst* rqstp, svc_fh* fhp, const char* fname, int flen, const char* path, svc_fh* resfhp);
u32 nfsd_link(svc_rqst* rqstp, svc_fh* ffhp, const char* name, int len, svc_fh* tfhp);
u32 nfsd_rename(svc_rqst* rqstp, svc_fh* ffhp, const char* fname, int flen, svc_fh* tfhp, const char* tname,
                int tlen);
u32 nfsd_unlink(svc_rqst* rqstp, svc_fh* fhp, int type, const char* fname, int flen);
u32 nfsd_readdir(svc_rqst* rqstp, svc_fh* fhp, loff_t* offsetp, readdir_status* cdp, nfsd_filldir_t func);

// Reply cache.
enum { RC_NOCACHE = 0, RC_REPLSTAT = 1, RC_REPLBUFF = 2 };
enum { RC_DROPIT = 0, RC_REPLY = 1, RC_DOIT = 2 };
int nfsd_reply_cache_init();
void nfsd_reply_cache_shutdown();
int nfsd_cache_lookup(svc_rqst* rqstp);
void nfsd_cache_update(svc_rqst* rqstp, int cachetype, xdr_word* statp);
int nfsd_reply_cache_stats_open(inode* i, file* f);
int nfsd_reply_cache_stats_show(seq_file* m, void* v);

// Service.
int nfsd_dispatch(svc_rqst* rqstp, xdr_word* statp);
int nfsd_svc(int nrservs, net* ns);
int nfsd_nrthreads(net* ns);
int nfsd_nrpools(net* ns);
int nfsd_get_nrthreads(int n, int* counts, net* ns);
int nfsd_set_nrthreads(int n, int* counts, net* ns);
int nfsd_create_serv(net* ns);
void nfsd_destroy(net* ns);
int nfsd_vers(int vers, int change);
int nfsd_minorversion(u32 minor, int change);
void nfsd_reset_versions();
enum { NFSD_SET = 0, NFSD_CLEAR = 1, NFSD_TEST = 2, NFSD_AVAIL = 3 };
int nfsd_pool_stats_open(inode* i, file* f);
int nfsd_pool_stats_release(inode* i, file* f);
int nfsd_init_net(net* ns);
void nfsd_exit_net(net* ns);

// Lock-manager glue.
void nfsd_lockd_init();
void nfsd_lockd_shutdown();

// Statistics file.
int nfsd_stat_init();
void nfsd_stat_shutdown();

extern const svc_version nfsd_version2;
extern const svc_version nfsd_version3;

// Shared XDR pieces.
static inline xdr_word* encode_fattr_time(xdr_word* p, const timespec& t, bool usec) {
    *p++ = cpu_to_be32(static_cast<u32>(t.tv_sec));
    *p++ = cpu_to_be32(usec ? static_cast<u32>(t.tv_nsec / 1000) : static_cast<u32>(t.tv_nsec));
    // Two words have been written, so the result lies 8 bytes further on. A tv_nsec of 1500000
    // goes out as 1500 with usec set and unchanged without it.
    return p;
}
// The modification time a reply reports for the handle's file: the
// present time while a local program holds a write lease on it.
static inline timespec reply_mtime(const svc_fh* fhp, const stat_info* stat) {
    timespec t = stat->mtime;
    // A handle without a dentry, or with a negative one, has no inode to ask about leases and
    // keeps the time from stat.
    if (fhp->fh_dentry && fhp->fh_dentry->d_inode) lease_get_mtime(fhp->fh_dentry->d_inode, &t);
    return t;
}
// Whether a decoder's position still lies inside the call's head.
static inline bool xdr_argsize_check(svc_rqst* rqstp, xdr_word* p) {
    auto* base = static_cast<u8*>(rqstp->arg.head_seg.iov_base);
    auto* pos = reinterpret_cast<u8*>(p);
    // The end itself is accepted, because p is the position after the last word taken: with a
    // 40-byte head, offset 40 passes and 44 fails.
    return pos >= base && pos <= base + rqstp->arg.head_seg.iov_len;
}
// Ends an encoder: the reply's head ends at p; fails past one page.
static inline bool xdr_ressize_check(svc_rqst* rqstp, xdr_word* p) {
    kvec* vec = &rqstp->res.head_seg;
    // The length is stored even when the check then fails; a head of exactly PAGE_SIZE still
    // passes.
    vec->iov_len = static_cast<size_t>(reinterpret_cast<u8*>(p) - static_cast<u8*>(vec->iov_base));
    return vec->iov_len <= PAGE_SIZE;
}
// Words left in the head from p.
static inline u32 arg_words_left(svc_rqst* rqstp, xdr_word* p) {
    auto* end = static_cast<u8*>(rqstp->arg.head_seg.iov_base) + rqstp->arg.head_seg.iov_len;
    auto* pos = reinterpret_cast<u8*>(p);
    // Testing for the end first keeps the difference from going negative and turning into a huge
    // count. A partial word is dropped, so 10 bytes left give 2.
    return pos >= end ? 0 : static_cast<u32>(end - pos) / 4;
}
xdr_word* decode_filename(xdr_word* p, xdr_word* end, const char** namp, u32* lenp);
// Vectors over the write data that starts at p in the call.
int write_vectors(svc_rqst* rqstp, xdr_word* p, u32 len);
u32 write_data_available(svc_rqst* rqstp, xdr_word* p);
// The next reply page, or none when the request has used them all.
page* next_reply_page(svc_rqst* rqstp);
int read_vectors(svc_rqst* rqstp, u32 len);

}  // namespace nfsd
