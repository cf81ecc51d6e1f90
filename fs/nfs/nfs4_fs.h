// Version 4 of the client: COMPOUND requests built from a list of
// operations, the state the server keeps for us (client id and lease,
// sessions and their slots, open owners and open states, lock states)
// and the calls the v4 files make of each other.
#pragma once

#include <ulvek/bitmap.h>
#include <ulvek/completion.h>
#include <ulvek/cred.h>
#include <ulvek/sunrpc/gss_api.h>
#include <ulvek/workqueue.h>
#include <ulvek/xattr.h>
#include <uapi/ulvek/in6.h>

#include "internal.h"

namespace nfs {

// ---- protocol numbers ----

enum nfs4_opnum : u32 {
    OP_ACCESS = 3, OP_CLOSE = 4, OP_COMMIT = 5, OP_CREATE = 6, OP_DELEGRETURN = 8, OP_GETATTR = 9,
    OP_GETFH = 10, OP_LINK = 11, OP_LOCK = 12, OP_LOCKT = 13, OP_LOCKU = 14, OP_LOOKUP = 15, OP_OPEN = 18,
    OP_OPEN_CONFIRM = 20, OP_OPEN_DOWNGRADE = 21, OP_PUTFH = 22, OP_PUTROOTFH = 24, OP_READ = 25,
    OP_READDIR = 26, OP_READLINK = 27, OP_REMOVE = 28, OP_RENAME = 29, OP_RENEW = 30, OP_RESTOREFH = 31,
    OP_SAVEFH = 32, OP_SECINFO = 33, OP_SETATTR = 34, OP_SETCLIENTID = 35, OP_SETCLIENTID_CONFIRM = 36, OP_WRITE = 38,
    OP_RELEASE_LOCKOWNER = 39, OP_BIND_CONN_TO_SESSION = 41, OP_EXCHANGE_ID = 42, OP_CREATE_SESSION = 43, OP_DESTROY_SESSION = 44,
    OP_FREE_STATEID = 45, OP_GETDEVICEINFO = 47, OP_LAYOUTCOMMIT = 49, OP_LAYOUTGET = 50,
    OP_LAYOUTRETURN = 51, OP_SECINFO_NO_NAME = 52, OP_SEQUENCE = 53, OP_TEST_STATEID = 55, OP_DESTROY_CLIENTID = 57,
    OP_RECLAIM_COMPLETE = 58, OP_ALLOCATE = 59, OP_DEALLOCATE = 62, OP_SEEK = 69, OP_ILLEGAL = 10044,
};

enum nfs4_stat : int {
    NFS4_OK = 0, NFS4ERR_NOENT = 2, NFS4ERR_NXIO = 6, NFS4ERR_EXIST = 17, NFS4ERR_NOTSUPP = 10004, NFS4ERR_SERVERFAULT = 10006,
    NFS4ERR_DELAY = 10008, NFS4ERR_DENIED = 10010, NFS4ERR_EXPIRED = 10011, NFS4ERR_LOCKED = 10012,
    NFS4ERR_GRACE = 10013, NFS4ERR_SHARE_DENIED = 10015, NFS4ERR_WRONGSEC = 10016,
    NFS4ERR_CLID_INUSE = 10017, NFS4ERR_RESOURCE = 10018, NFS4ERR_MOVED = 10019,
    NFS4ERR_NOFILEHANDLE = 10020, NFS4ERR_MINOR_VERS_MISMATCH = 10021, NFS4ERR_STALE_CLIENTID = 10022,
    NFS4ERR_STALE_STATEID = 10023, NFS4ERR_OLD_STATEID = 10024, NFS4ERR_BAD_STATEID = 10025,
    NFS4ERR_BAD_SEQID = 10026, NFS4ERR_RECLAIM_BAD = 10034, NFS4ERR_RECLAIM_CONFLICT = 10035,
    NFS4ERR_BADXDR = 10036, NFS4ERR_OPENMODE = 10038, NFS4ERR_BADOWNER = 10039, NFS4ERR_BADNAME = 10041,
    NFS4ERR_LOCK_NOTSUPP = 10043, NFS4ERR_OP_ILLEGAL = 10044, NFS4ERR_DEADLOCK = 10045,
    NFS4ERR_ADMIN_REVOKED = 10047, NFS4ERR_CB_PATH_DOWN = 10048, NFS4ERR_BADSESSION = 10052,
    NFS4ERR_BADSLOT = 10053, NFS4ERR_COMPLETE_ALREADY = 10054, NFS4ERR_SEQ_MISORDERED = 10063,
    NFS4ERR_SEQUENCE_POS = 10064, NFS4ERR_REP_TOO_BIG = 10066, NFS4ERR_TOO_MANY_OPS = 10070,
    NFS4ERR_DEADSESSION = 10078, NFS4ERR_NO_GRACE = 10033, NFS4ERR_LEASE_MOVED = 10031,
    NFS4ERR_UNION_NOTSUPP = 10090, NFS4ERR_OFFLOAD_NO_REQS = 10094,
    NFS4ERR_BADHANDLE = 10001, NFS4ERR_BAD_COOKIE = 10003, NFS4ERR_TOOSMALL = 10005, NFS4ERR_BADTYPE = 10007,
    NFS4ERR_SYMLINK = 10029, NFS4ERR_FILE_OPEN = 10046, NFS4ERR_LAYOUTTRYLATER = 10058,
    NFS4ERR_LAYOUTUNAVAILABLE = 10059, NFS4ERR_NOMATCHING_LAYOUT = 10060,
    NFS4ERR_RECALLCONFLICT = 10061, NFS4ERR_WRONG_CRED = 10082,
    NFS4ERR_CONN_NOT_BOUND_TO_SESSION = 10055, NFS4ERR_BACK_CHAN_BUSY = 10057, NFS4ERR_RETRY_UNCACHED_REP = 10068, NFS4ERR_SEQ_FALSE_RETRY = 10076,
    NFS4ERR_BAD_HIGH_SLOT = 10077, NFS4ERR_DELEG_REVOKED = 10087, NFS4ERR_FHEXPIRED = 10014,
    NFS4ERR_PNFS_NO_LAYOUT = 10080, NFS4ERR_WRONG_TYPE = 10083, NFS4ERR_BADIOMODE = 10049, NFS4ERR_BADLAYOUT = 10050, NFS4ERR_CLIENTID_BUSY = 10074,
};

// Attribute bits, numbered as on the wire (word = bit / 32).
enum nfs4_attr : u32 {
    FA_SUPPORTED_ATTRS = 0, FA_TYPE = 1, FA_FH_EXPIRE_TYPE = 2, FA_CHANGE = 3, FA_SIZE = 4,
    FA_LINK_SUPPORT = 5, FA_SYMLINK_SUPPORT = 6, FA_FSID = 8, FA_LEASE_TIME = 10, FA_RDATTR_ERROR = 11,
    FA_ACL = 12, FA_ACLSUPPORT = 13, FA_FILEHANDLE = 19, FA_FILEID = 20, FA_FILES_AVAIL = 21,
    FA_FILES_FREE = 22, FA_FILES_TOTAL = 23, FA_FS_LOCATIONS = 24, FA_MAXFILESIZE = 27, FA_MAXLINK = 28, FA_MAXNAME = 29,
    FA_MAXREAD = 30, FA_MAXWRITE = 31, FA_MODE = 33, FA_NUMLINKS = 35, FA_OWNER = 36, FA_OWNER_GROUP = 37,
    FA_RAWDEV = 41, FA_SPACE_AVAIL = 42, FA_SPACE_FREE = 43, FA_SPACE_TOTAL = 44, FA_SPACE_USED = 45,
    FA_TIME_ACCESS = 47, FA_TIME_ACCESS_SET = 48, FA_TIME_DELTA = 51, FA_TIME_METADATA = 52,
    FA_TIME_MODIFY = 53, FA_TIME_MODIFY_SET = 54, FA_MOUNTED_ON_FILEID = 55, FA_FS_LAYOUT_TYPES = 62, FA_MDSTHRESHOLD = 68, FA_COUNT = 96,
};
constexpr u32 NFS4_BITMAP_WORDS = 3;
struct nfs4_bitmap {
    u32 w[NFS4_BITMAP_WORDS];
};
template <typename... B>
constexpr nfs4_bitmap bitmap_of(B... bits) {
    nfs4_bitmap b = {};
    ((b.w[static_cast<u32>(bits) / 32] |= 1u << (static_cast<u32>(bits) % 32)), ...);
    return b;
}
inline bool bitmap_test(const nfs4_bitmap& b, u32 bit) { return b.w[bit / 32] & (1u << (bit % 32)); }

constexpr u32 NFS4_VERIFIER_SIZE = 8, NFS4_OTHER_SIZE = 12, NFS4_SESSIONID_SIZE = 16, NFS4_OPAQUE_LIMIT = 1024;

struct nfs4_stateid {
    u32 seqid;
    u8 other[NFS4_OTHER_SIZE];
};
inline bool stateid_match_other(const nfs4_stateid* a, const nfs4_stateid* b) {
    return !__builtin_memcmp(a->other, b->other, NFS4_OTHER_SIZE);
}

constexpr u32 SHARE_ACCESS_READ = 1, SHARE_ACCESS_WRITE = 2, SHARE_ACCESS_BOTH = 3;
constexpr u32 OPEN4_RESULT_CONFIRM = 0x2, OPEN4_RESULT_LOCKTYPE_POSIX = 0x4;
// The aclsupport attribute: which kinds of ACL entry the server keeps.
constexpr u32 ACL4_SUPPORT_ALLOW_ACL = 0x1;
constexpr u32 CLAIM_NULL = 0, CLAIM_PREVIOUS = 1, CLAIM_DELEGATE_CUR = 2, CLAIM_FH = 4, CLAIM_DELEG_CUR_FH = 5;
constexpr u32 OPEN_DELEGATE_NONE = 0, OPEN_DELEGATE_READ = 1, OPEN_DELEGATE_WRITE = 2;
constexpr u32 UNCHECKED4 = 0, GUARDED4 = 1, EXCLUSIVE4 = 2, EXCLUSIVE4_1 = 3;
constexpr u32 ACCESS4_READ = 0x1, ACCESS4_LOOKUP = 0x2, ACCESS4_MODIFY = 0x4, ACCESS4_EXTEND = 0x8,
              ACCESS4_DELETE = 0x10, ACCESS4_EXECUTE = 0x20;
constexpr u32 READ_LT = 1, WRITE_LT = 2, READW_LT = 3, WRITEW_LT = 4;
constexpr u32 NFS4_MAX_OPS = 8;
// Version-4 capabilities beside the core's.
// CAP_UIDGID_NOMAP: owners and groups go out as plain numbers, until the
// server says it takes only names.
constexpr u32 CAP_SEEK = 0x80000, CAP_UIDGID_NOMAP = 0x4000000, CAP_ALLOCATE = 0x100000,
              CAP_DEALLOCATE = 0x200000;
// A slot table holds at most this many slots (ids 0 to 1023).
constexpr u32 NFS4_MAX_SLOT_TABLE = 1024;
constexpr u32 NFS4_NO_SLOT = 0xFFFFFFFF;

struct nfs4_client;
struct nfs4_session;
struct nfs4_slot;
struct nfs4_state_owner;
struct nfs_idmap;
struct nfs4_state;
struct mds_threshold;
struct nfs_open_context;

// ---- operation arguments and results ----

struct nfs4_change_info {
    bool atomic;
    u64 before, after;
};

// An attribute change's owner and group as the server is sent them.
struct nfs4_owner_names {
    char owner[128];
    u32 owner_len;
    char group[128];
    u32 group_len;
};

struct nfs4_open_args {
    u32 seqid;
    u32 share_access;
    u64 clientid;
    u32 owner_id;
    u32 claim;                 // CLAIM_NULL (by name), CLAIM_PREVIOUS (reclaim) or CLAIM_FH
    const qstr* name;          // CLAIM_NULL
    u32 delegation_type;       // CLAIM_PREVIOUS
    nfs4_stateid delegation;   // CLAIM_DELEGATE_CUR, CLAIM_DELEG_CUR_FH
    bool create;
    u32 createmode;
    const iattr* attrs;        // UNCHECKED4 and GUARDED4
    u8 verifier[NFS4_VERIFIER_SIZE];  // EXCLUSIVE4
};
struct nfs4_open_res {
    nfs4_stateid stateid;
    nfs4_change_info cinfo;
    u32 rflags;
    u32 delegation_type;
    nfs4_stateid delegation;
    u64 delegation_maxsize;  // write delegations: the size we may grow to without asking
};

struct nfs4_lock_args {
    u32 type;     // READ_LT..WRITEW_LT
    bool reclaim;
    u64 offset, length;
    bool new_owner;
    u32 open_seqid;
    nfs4_stateid stateid;  // open stateid (new owner) or lock stateid
    u32 lock_seqid;
    u64 clientid;
    u32 owner_id;
};
struct nfs4_lock_denied {
    u64 offset, length;
    u32 type;
};

struct nfs4_readdir_arg {
    u64 cookie;
    u32 verifier[2];
    u32 count;
    page** pages;
    bool plus;
};

struct nfs4_setclientid_args {
    u8 verifier[NFS4_VERIFIER_SIZE];
    const char* id;
    u32 id_len;
    const char* cb_netid;
    const char* cb_addr;
    u32 cb_program;
    u32 cb_ident;
    u32 spa_how;  // EXCHANGE_ID: the state protection asked for
};

// EXCHANGE_ID's state protection: none, or the machine credential for
// the operations of the two maps (bit per operation number).
constexpr u32 SP4_NONE = 0, SP4_MACH_CRED = 1;
struct nfs4_op_map {
    u32 w[3];
};
template <typename... Ops>
constexpr nfs4_op_map op_map_of(Ops... ops) {
    nfs4_op_map m = {};
    ((m.w[static_cast<u32>(ops) / 32] |= 1u << (static_cast<u32>(ops) % 32)), ...);
    return m;
}
constexpr bool op_map_test(const nfs4_op_map& m, u32 op) { return op < 96 && (m.w[op / 32] >> (op % 32) & 1); }
// What we offer: the client id's own operations always under the machine
// credential, and those that tidy up or write state allowed under it.
inline constexpr nfs4_op_map nfs4_sp4_enforce =
    op_map_of(OP_BIND_CONN_TO_SESSION, OP_EXCHANGE_ID, OP_CREATE_SESSION, OP_DESTROY_SESSION, OP_DESTROY_CLIENTID);
inline constexpr nfs4_op_map nfs4_sp4_allow = op_map_of(OP_CLOSE, OP_COMMIT, OP_LOCKU, OP_SECINFO, OP_WRITE,
                                                        OP_FREE_STATEID, OP_SECINFO_NO_NAME, OP_TEST_STATEID);
// EXCHANGE_ID's flags: what we ask for, and what a reply may carry.
enum : u32 {
    EXCHGID4_FLAG_SUPP_MOVED_REFER = 0x1,
    EXCHGID4_FLAG_SUPP_MOVED_MIGR = 0x2,
    EXCHGID4_FLAG_BIND_PRINC_STATEID = 0x100,
    EXCHGID4_FLAG_USE_NON_PNFS = 0x10000,
    EXCHGID4_FLAG_USE_PNFS_MDS = 0x20000,
    EXCHGID4_FLAG_USE_PNFS_DS = 0x40000,
    EXCHGID4_FLAG_MASK_PNFS = 0x70000,
    EXCHGID4_FLAG_CONFIRMED_R = 0x80000000,
    EXCHGID4_FLAG_MASK_R = EXCHGID4_FLAG_CONFIRMED_R | EXCHGID4_FLAG_MASK_PNFS | EXCHGID4_FLAG_BIND_PRINC_STATEID |
                           EXCHGID4_FLAG_SUPP_MOVED_MIGR | EXCHGID4_FLAG_SUPP_MOVED_REFER,
};
// The server's implementation identity from EXCHANGE_ID (its first entry).
struct nfs41_impl_id {
    char domain[NFS4_OPAQUE_LIMIT + 1];
    char name[NFS4_OPAQUE_LIMIT + 1];
    u64 date_seconds;
    u32 date_nseconds;
};
struct nfs4_exchange_id_res {
    u64 clientid;
    u32 seqid;
    u32 flags;
    u32 spa_how;
    nfs4_op_map enforce, allow;
    u8* owner_major;  // NFS4_OPAQUE_LIMIT bytes, filled with the server owner's major id
    u32 owner_major_len;
    nfs41_impl_id* impl_id;  // filled when the server gave one
    bool has_impl_id;
};
// The channels CREATE_SESSION asks for: the fore channel carries a
// whole I/O and our longest compound with its SEQUENCE; the back
// channel one small call at a time.
constexpr u32 NFS4_FORE_CHANNEL_SIZE = 1048576 + 4096;
constexpr u32 NFS4_FORE_CHANNEL_OPS = NFS4_MAX_OPS + 1;
constexpr u32 NFS4_BACK_CHANNEL_SIZE = 4096;
constexpr u32 NFS4_BACK_CHANNEL_OPS = 2;

struct nfs4_create_session_res {
    u8 sessionid[NFS4_SESSIONID_SIZE];
    u32 seqid;
    u32 flags;
    u32 fore_slots, back_slots;
    u32 fore_max_request, fore_max_response, fore_max_ops;
    u32 back_max_request, back_max_response, back_max_cached, back_max_ops;
};

struct nfs4_seek_res {
    bool eof;
    u64 offset;
};

struct nfs4_fsinfo_attrs {
    nfs4_bitmap supported;
    u32 fh_expire_type;
    bool link_support, symlink_support;
    u32 lease_time;
    u64 maxfilesize;
    u32 maxlink, maxname;
    u64 maxread, maxwrite;
    u64 files_avail, files_free, files_total;
    u64 space_avail, space_free, space_total;
    nfs_time time_delta;
    u32 aclsupport;
    u32 layout_types;  // bit per layout type the file system hands out
};

// pNFS file layouts as the server describes them, bounded.
constexpr u32 LAYOUT4_NFSV4_1_FILES = 1;
constexpr u32 IOMODE_READ = 1, IOMODE_RW = 2, IOMODE_ANY = 3;
constexpr u32 PNFS_MAX_STRIPES = 16, PNFS_MAX_DS = 8, PNFS_MAX_FH = 16;
constexpr u32 NFS4_DEVICEID_SIZE = 16;
struct pnfs_layoutget_res;
struct pnfs_file_layout {
    bool return_on_close;
    nfs4_stateid stateid;
    u64 offset, length;
    u32 iomode;
    u8 deviceid[NFS4_DEVICEID_SIZE];
    u32 util;  // stripe unit, and the dense and commit-through-MDS flags
    u32 first_stripe_index;
    u64 pattern_offset;
    u32 nfh;
    nfs_fh fh[PNFS_MAX_FH];
};
// A data server's addresses (IPv4 or IPv6, with port), tried in order
// when it is connected; entries past the first few are read and dropped.
constexpr u32 PNFS_DS_MAX_ADDRS = 4;
struct pnfs_ds_addr {
    union {
        sockaddr sa;
        sockaddr_in sin;
        sockaddr_in6 sin6;
    };
    u32 len;
};
struct pnfs_ds_addrs {
    u32 n;
    pnfs_ds_addr a[PNFS_DS_MAX_ADDRS];
};
bool pnfs_ds_addrs_equal(const pnfs_ds_addrs* x, const pnfs_ds_addrs* y);
bool pnfs_decode_ds_addr(const char* netid, u32 netid_len, const char* uaddr, u32 uaddr_len, pnfs_ds_addr* out);
struct pnfs_file_device {
    u32 nstripes;
    u8 stripe_index[PNFS_MAX_STRIPES];
    u32 nds;
    pnfs_ds_addrs ds[PNFS_MAX_DS];
};

// The security flavours a server accepts for a name, in its order of
// preference (SECINFO, SECINFO_NO_NAME); entries past the first few are
// read and dropped.
struct nfs4_secinfo_flavor {
    u32 flavor;
    rpcsec_gss_info gss;  // RPCSEC_GSS entries
};
// As many entries as one page holds after the count: a server may list
// many kinds we cannot use before one we can.
constexpr u32 NFS4_SECINFO_MAX = (PAGE_SIZE - sizeof(u32)) / sizeof(nfs4_secinfo_flavor);
struct nfs4_secinfo_flavors {
    u32 n;
    nfs4_secinfo_flavor f[NFS4_SECINFO_MAX];
};
static_assert(sizeof(nfs4_secinfo_flavors) <= PAGE_SIZE);

// Where a file system that is not (or no longer) on this server lives,
// as FS_LOCATIONS gives it: its path here and up to ten places, each up
// to ten server names and the path there. The reply's attribute value is
// received into a page of the caller's, and the names point into it: the
// record is read only while that page lives. A path keeps where its
// components stand, still encoded (checked when the reply was decoded);
// nfs4_path_next reads them in turn.
constexpr u32 NFS4_FS_LOCATIONS_MAX = 10, NFS4_FS_LOCATION_SERVERS_MAX = 10, NFS4_PATHNAME_MAX = 512;
struct nfs4_string {
    const char* data;
    u32 len;
};
struct nfs4_pathname {
    u32 ncomponents;
    const u8* components;  // the first one's length word
};
struct nfs4_fs_location {
    u32 nservers;
    nfs4_string servers[NFS4_FS_LOCATION_SERVERS_MAX];
    nfs4_pathname rootpath;
};
struct nfs4_fs_locations {
    bool present;
    nfs4_pathname fs_path;
    u32 nlocations;
    nfs4_fs_location locations[NFS4_FS_LOCATIONS_MAX];
};

// The component at *AT, moving *AT past it.
inline nfs4_string nfs4_path_next(const u8** at) {
    const u8* p = *at;
    const u32 n = (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | p[3];
    *at = p + 4 + ((n + 3) & ~3u);
    return {reinterpret_cast<const char*>(p + 4), n};
}

// One operation of a COMPOUND: its number and the record each side of
// it uses. Everything lives in the caller's frame.
struct nfs4_op {
    u32 opnum;
    // A trailing GETATTR whose failure leaves the call's result as it is
    // (the operations before it were done).
    bool optional;
    union {
        const nfs_fh* fh;                   // PUTFH
        const qstr* name;                   // LOOKUP, REMOVE, LINK
        struct {                            // GETATTR
            nfs4_bitmap mask;
            nfs_fattr* fattr;
            nfs4_fsinfo_attrs* fsinfo;
            nfs4_fs_locations* locations;
            page** locations_page;          // one page: the value of fs_locations
            mds_threshold* threshold;       // pNFS I/O threshold (OPEN), else null
            struct {                        // the ACL alone, its value into pages
                page** pages;
                u32 pages_len;
                u32* len;                   // its length as the server gives it
                bool* truncated;            // longer than the pages held
            } acl;
        } getattr;
        nfs_fh* getfh;                      // GETFH
        struct {
            u32 want;
            u32* supported;
            u32* granted;
        } access;
        struct {
            nfs4_open_args* args;
            nfs4_open_res* res;
        } open;
        struct {                            // OPEN_CONFIRM, CLOSE, OPEN_DOWNGRADE, DELEGRETURN, FREE/TEST_STATEID
            nfs4_stateid* stateid;          // in and out
            u32 seqid;
            u32 share_access;
        } st;
        struct {                            // READ, WRITE
            const nfs4_stateid* stateid;
            rw_call_args* args;
            rw_call_res* res;
        } rw;
        struct {
            commit_call_args* args;
            commit_call_res* res;
        } commit;
        struct {
            const nfs4_stateid* stateid;
            const iattr* attrs;
            const nfs4_owner_names* names;  // attrs' owner and group as strings (else numbers)
            page** acl_pages;               // else: the ACL alone, from these pages
            u32 acl_len;
        } setattr;
        struct {
            const qstr* name;
            nfs4_change_info* cinfo;
        } remove;
        struct {
            const qstr* old_name;
            const qstr* new_name;
            nfs4_change_info* old_cinfo;
            nfs4_change_info* new_cinfo;
        } rename;
        struct {
            const qstr* name;
            nfs4_change_info* cinfo;
        } link;
        struct {
            u32 type;
            const qstr* name;
            page** link_pages;
            u32 link_len;
            u32 major, minor;
            const iattr* attrs;
            nfs4_change_info* cinfo;
        } create;
        struct {
            nfs4_readdir_arg* args;
            u32* verifier_out;
        } readdir;
        struct {
            page** pages;
            u32 pgbase, pglen;
        } readlink;
        struct {                            // LOCK, LOCKT, LOCKU
            nfs4_lock_args* args;
            nfs4_stateid* stateid_out;
            nfs4_lock_denied* denied;
        } lock;
        u64 clientid;                       // RENEW, DESTROY_CLIENTID
        struct {
            const nfs4_setclientid_args* args;
            u64* clientid;
            u8* confirm;
        } setclientid;
        struct {
            u64 clientid;
            const u8* confirm;
        } setclientid_confirm;
        struct {
            const nfs4_setclientid_args* args;
            nfs4_exchange_id_res* res;
        } exchange_id;
        struct {
            u64 clientid;
            u32 seqid;
            bool back_channel;
            u32 fore_slots;  // asked for
            nfs4_create_session_res* res;
        } create_session;
        const u8* sessionid;                // DESTROY_SESSION
        struct {                            // BIND_CONN_TO_SESSION
            const u8* sessionid;
            u32 dir;                        // CDFC4_*: asked; CDFS4_*: granted
        } bind_conn;
        struct {                            // LAYOUTGET, LAYOUTRETURN, LAYOUTCOMMIT
            u32 type;                       // layout type (GET, RETURN)
            u32 iomode;
            u64 offset, length;
            u64 minlength;                  // LAYOUTGET
            const nfs4_stateid* stateid;
            pnfs_layoutget_res* res;        // LAYOUTGET's result
            nfs4_stateid* return_sid;       // LAYOUTRETURN's result, if *return_sid_present
            bool* return_sid_present;
            u64 last_write;                 // LAYOUTCOMMIT
            bool* new_size;
            u64* size;
        } layout;
        struct {                            // GETDEVICEINFO
            const u8* deviceid;
            pnfs_file_device* dev;
        } device;
        struct {                            // SECINFO (by name), SECINFO_NO_NAME (by style)
            const qstr* name;
            u32 style;
            nfs4_secinfo_flavors* flavors;
        } secinfo;
        struct {                            // SEEK, ALLOCATE, DEALLOCATE
            const nfs4_stateid* stateid;
            u64 offset, length;
            u32 what;
            nfs4_seek_res* res;
        } range;
    };
};

// The SEQUENCE that heads every 4.1 COMPOUND: the slot it took.
struct nfs4_sequence {
    nfs4_session* session;
    nfs4_slot* slot;
    u32 seqid;  // the slot's sequence number when it was taken
    bool cache_this;
    bool privileged;  // recovery's own call: takes a slot while the table drains, ahead of others
    bool done;   // the reply was decoded
    u32 status;  // SEQUENCE's own status
    u32 status_flags;
    u32 highest_slot, target_highest_slot;
    u8 resends;  // sent again at once in a row on the server's word
};

// A request (or a lease renewal) the server said it is busy with is
// sent again this late.
constexpr unsigned long NFS4_SEQUENCE_DELAY = 15 * HZ;

struct nfs4_compound {
    const char* tag;
    u32 minorversion;
    nfs4_sequence seq;  // unused on 4.0 (session null)
    u32 nops;
    nfs4_op ops[NFS4_MAX_OPS];
    // Reply: COMPOUND status, how many results came back, the status of
    // the last one.
    u32 status;
    u32 nres;
    u32 op_status;
    // Receive buffer shape for READ, READDIR and READLINK: the operation
    // whose payload goes into pages.
    u32 page_op;
    bool sessionless;  // EXCHANGE_ID, CREATE_SESSION, DESTROY_SESSION
    bool renewal;      // a lease renewal: a busy server's answer is waited out
    nfs4_client* client;  // whose names the reply's owners are mapped for
    rpc_cred* cred;       // sent under this rather than the caller's, when set
    rpc_cred** sent_cred;  // when set, takes a reference to the credential a successful call went under
};

// Procedure-table indices: one COMPOUND procedure counted by purpose, in
// the order of the version's statistics (/proc/net/rpc/nfs "proc4").
enum nfs4_proc_index : u32 {
    P4_NULL, P4_READ, P4_WRITE, P4_COMMIT, P4_OPEN, P4_OPEN_CONFIRM, P4_OPEN_NOATTR, P4_DOWNGRADE, P4_CLOSE,
    P4_SETATTR, P4_FSINFO, P4_RENEW, P4_SETCLIENTID, P4_SETCLIENTID_CONFIRM, P4_LOCK, P4_LOCKT, P4_LOCKU, P4_ACCESS,
    P4_GETATTR, P4_LOOKUP, P4_LOOKUP_ROOT, P4_REMOVE, P4_RENAME, P4_LINK, P4_SYMLINK, P4_CREATE, P4_PATHCONF,
    P4_STATFS, P4_READLINK, P4_READDIR, P4_SERVER_CAPS, P4_DELEGRETURN, P4_GETACL, P4_SETACL, P4_FS_LOCATIONS,
    P4_RELEASE_LOCKOWNER, P4_SECINFO, P4_FSID_PRESENT, P4_EXCHANGE_ID, P4_CREATE_SESSION, P4_DESTROY_SESSION,
    P4_SEQUENCE, P4_GET_LEASE_TIME, P4_RECLAIM_COMPLETE, P4_LAYOUTGET, P4_GETDEVICEINFO, P4_LAYOUTCOMMIT,
    P4_LAYOUTRETURN, P4_SECINFO_NO_NAME, P4_TEST_STATEID, P4_FREE_STATEID, P4_UNUSED_51, P4_BIND_CONN_TO_SESSION,
    P4_DESTROY_CLIENTID, P4_SEEK, P4_ALLOCATE, P4_DEALLOCATE, P4_COUNT,
};

// ---- state ----

// A session's slot tables, fore and back channel. A slot is taken per
// request and its sequence number moves on with each reply.
// How many slots are handed out follows the server: the target highest
// slot id it asks for (smoothed, so that one odd answer moves nothing)
// and the highest slot id it says it has; slots above that one are
// dropped, and start their sequence afresh if it grows again.
struct nfs4_slot_table;
struct nfs4_slot {
    nfs4_slot_table* table;
    nfs4_slot* next;
    u32 generation;  // the table's when the slot was handed out
    u32 slot_nr;
    u32 seq_nr;        // what the call on the slot sends
    bool interrupted;  // a call on it ended without SEQUENCE's answer
};

constexpr unsigned NFS4_SLOT_TBL_DRAINING = 0;

struct nfs4_slot_table {
    nfs4_session* session;
    nfs4_slot* slots;  // by slot number, slot 0 first
    unsigned long used_slots[NFS4_MAX_SLOT_TABLE / BITS_PER_LONG];
    spinlock_t lock;  // guards: slots, used_slots and everything below but the state bits
    rpc_wait_queue slot_tbl_waitq;  // calls waiting for a slot; its lock nests inside ours
    u32 max_slots;                  // slots in the list
    u32 max_slotid;                 // highest id handed out
    u32 highest_used_slotid;        // or NFS4_NO_SLOT
    u32 target_highest_slotid;      // the server's, as accepted
    u32 server_highest_slotid;
    s32 d_target_highest_slotid, d2_target_highest_slotid;
    u32 generation;  // moves on with each change of the accepted target
    completion complete;  // the last slot came back while draining
    unsigned long slot_tbl_state;  // NFS4_SLOT_TBL_DRAINING
};

struct nfs4_session {
    u8 sessionid[NFS4_SESSIONID_SIZE];
    nfs4_slot_table fc;
    nfs4_slot_table bc;
    u32 max_request, max_response;
    u32 fc_max_requests, bc_max_requests;  // as granted; bc 0 without a back channel
    bool dead;  // the server forgot it: recovery makes another
    bool persistent;  // the server keeps its reply cache across restarts
};

static inline bool nfs4_slot_tbl_draining(const nfs4_slot_table* t) {
    return test_bit(NFS4_SLOT_TBL_DRAINING, &t->slot_tbl_state);
}

// nfs4slot.cpp: the tables. Callers of these hold the table lock.
[[nodiscard]] nfs4_slot* nfs4_alloc_slot(nfs4_slot_table* t);  // ERR_PTR(-EBUSY) or (-ENOMEM)
void nfs4_free_slot(nfs4_slot_table* t, nfs4_slot* slot);
nfs4_slot* nfs4_lookup_slot(nfs4_slot_table* t, u32 slotid);
void nfs4_slot_tbl_drain_complete(nfs4_slot_table* t);
bool nfs41_wake_and_assign_slot(nfs4_slot_table* t, nfs4_slot* slot);
void nfs41_wake_slot_table(nfs4_slot_table* t);
void nfs41_update_target_slotid(nfs4_slot_table* t, nfs4_slot* slot, u32 target, u32 highest);
// These take the lock themselves.
void nfs41_set_target_slotid(nfs4_slot_table* t, u32 target);
[[nodiscard]] int nfs4_setup_slot_table(nfs4_slot_table* t, u32 max_requests, const char* queue);
void nfs4_shutdown_slot_table(nfs4_slot_table* t);
[[nodiscard]] int nfs4_setup_session_slot_tables(nfs4_session* sess);
// nfs4callback_xdr.cpp: a CB_SEQUENCE's claim on the back channel's slot
// (0 or the NFS4ERR status to answer).
u32 back_channel_sequence(nfs4_client* c4, u32 slotid, u32 seqid, u32 cache_this);
// (nfs4session.cpp) The fore-channel slots CREATE_SESSION asks for, and
// what its reply grants, sizing the tables.
u32 nfs4_fore_slots_wanted();
[[nodiscard]] int nfs4_session_take_slots(nfs4_session* sess, const nfs4_create_session_res* r, u32 asked);
nfs4_session* nfs4_alloc_session(nfs4_client* c4);
// Cuts the server's rsize and wsize to the session's granted sizes less
// the COMPOUND around the data; a 4.0 client has no session and keeps them.
void nfs4_session_limit_io(nfs_server* s);
void nfs4_free_session(nfs4_session* sess);
// Draining: from here on only privileged calls take slots; returns once
// none is in use (0) or on a signal. Ending it hands slots to the waiters.
[[nodiscard]] int nfs4_drain_slot_table(nfs4_slot_table* t);
void nfs4_end_drain_slot_table(nfs4_slot_table* t);
[[nodiscard]] int nfs4_begin_drain_session(nfs4_client* c4);
void nfs4_end_drain_session(nfs4_client* c4);

// What a version-4 nfs_client carries beyond the shared record.
struct nfs4_client {
    nfs_client* clp;
    u64 clientid;
    u8 confirm[NFS4_VERIFIER_SIZE];
    u8 verifier[NFS4_VERIFIER_SIZE];  // our boot instance
    u32 exchange_seqid;
    u32 exchange_flags;  // of the last EXCHANGE_ID taken: 0 while we hold no client id
    char id[128];  // the owner string (nfs4_client_owner), made at the first call
    u32 lease_time;  // seconds
    unsigned long last_renewal;
    delayed_work renewd;
    bool renew_stopped;
    nfs4_session* session;
    nfs41_impl_id* impl_id;  // 4.1: the server's implementation, when it named one
    u32 cb_ident;          // 4.0: names us in the server's callbacks
    char* cb_acceptor;     // 4.0 over GSS: the server's name as SETCLIENTID's context gave it
    list_link cb_link;     // among the clients that take callbacks
    bool cb_registered;
    bool back_channel;     // 4.1: the session was asked for one
    list_link delegations;  // nfs_delegation, under lock
    work_item deleg_work;   // gives back the delegations marked for return
    waitqueue_head deleg_wait;  // a delegation being given back leaves the list
    list_link returns;      // nfs_delegreturn: DELEGRETURNs to send from return_work, under lock
    work_item return_work;
    mutex pnfs_mutex;        // guards: devices, data_servers
    list_link devices, data_servers;
    // As a pNFS data server's record: an RPC client for each flavour the
    // mounts whose data come here use (nfs4_ds_rpc; read under RCU,
    // changed under lock).
    list_link ds_clients;
    mutex layout_mutex;      // guards: layouts, every layout header and segment of the client
    list_link layouts;       // pnfs_layout, by server_link
    waitqueue_head layout_wait;  // first LAYOUTGETs and returns finishing
    int mds_server_count;    // servers using a layout driver
    bool lease_ok;
    bool given_up;  // a forced unmount gave up on the server, which has not answered since
    list_link owners;   // nfs4_state_owner
    spinlock_t lock;
    u32 next_owner_id;
    nfs_idmap* idmap;            // the legacy mapping daemon's pipe
    work_item bind_conn_work;    // 4.1: binds a new connection to the session's back channel
    u32 bc_generation;           // 4.1: the connection the back channel was last bound to
    unsigned long sp4_modes;     // NFS_SP4_MACH_CRED_*: what the server wants under the machine credential
    rpc_clnt* replaced_rpc;      // the Kerberos client an AUTH_UNIX clone took over from
    u32 owner_major_len;         // 4.1: the server owner's major id, which tells one server by two addresses
    u8 owner_major[NFS4_OPAQUE_LIMIT];
    // Recovery: callers set request bits (CL_*) through the scheduling
    // calls; the state manager thread, one at a time, works them off.
    unsigned long cl_state;
    unsigned long marks;        // MARK_*: which states the next reclaim pass marks first (manager's)
    nfs4_stateid mark_refused;  // with MARK_REFUSED: the stateid a 4.0 server refused (under lock)
    task_struct* manager;       // the thread holding CL_MANAGER_RUNNING, while it runs
    rpc_wait_queue recovery_waitq;  // asynchronous calls waiting for the manager to stop
    u32 manager_failures;       // passes that ended in failure (a waiter's call then fails)
    u32 migration_gen;          // counts the manager's walks over the server records (from 1)
};

// The client state word's request bits, worked off by the manager in
// this order of sections (CL_MANAGER_RUNNING is the ownership token and
// what waiters sleep on).
enum : unsigned {
    CL_MANAGER_RUNNING = 0,
    CL_CHECK_LEASE = 1,
    CL_LEASE_EXPIRED = 2,
    CL_RECLAIM_REBOOT = 3,
    CL_RECLAIM_NOGRACE = 4,
    CL_DELEGRETURN = 5,
    CL_SESSION_RESET = 6,
    CL_LEASE_CONFIRM = 7,
    CL_SCOPE_MISMATCH = 8,
    CL_PURGE_STATE = 9,
    CL_BIND_CONN = 10,
    CL_MOVED = 11,
    CL_LEASE_MOVED = 12,
};
// Which states the manager marks before its next reclaim pass: every one
// for reboot reclaim, or for recovery without grace after a lost lease
// (the owners' sequences with it), or after revoked state (the lease and
// sequences stand), or those of one refused stateid (mark_refused).
enum : unsigned { MARK_REBOOT = 0, MARK_NOGRACE = 1, MARK_REVOKED = 2, MARK_REFUSED = 3 };

// The operations a server granted state protection for goes out under
// the client's machine credential, on the client's own transport.
enum : unsigned {
    NFS_SP4_MACH_CRED_MINIMAL = 1,
    NFS_SP4_MACH_CRED_CLEANUP = 2,  // CLOSE, LOCKU
    NFS_SP4_MACH_CRED_SECINFO = 3,  // SECINFO, SECINFO_NO_NAME
    NFS_SP4_MACH_CRED_STATEID = 4,  // TEST_STATEID, FREE_STATEID
    NFS_SP4_MACH_CRED_WRITE = 5,
    NFS_SP4_MACH_CRED_COMMIT = 6,
};

// An open owner: one per credential on a mounted server. On 4.0 its
// sequence id orders its OPEN, CLOSE and OPEN_DOWNGRADE calls.
struct nfs4_state_owner {
    list_link link;
    nfs_server* server;
    kuid_t uid;
    rpc_cred* cred;  // the first opener's: the lease may be renewed under it (or none)
    u32 id;
    u32 seqid;
    mutex seq_mutex;
    atomic_t count;
    list_link states;  // nfs4_state
    bool confirmed;
    u32 reclaim_generation;  // the last reclaim walk that visited it (under the client lock)
    unsigned long flags;  // OWNER_RECLAIM_*: some of its states are marked for recovery
};
constexpr unsigned OWNER_RECLAIM_REBOOT = 0, OWNER_RECLAIM_NOGRACE = 1;

// A lock owner of an open state: its stateid and sequence id.
struct nfs4_lock_state {
    list_link link;
    void* fl_owner;
    u32 id;
    u32 seqid;
    bool initialized;  // the server gave it a stateid
    bool lost;         // the lease ran out under its locks: its I/O fails until it unlocks
    bool settled;      // recovery: nothing more to send for its locks in this pass
    nfs4_stateid stateid;
};

// The open state of an inode for one open owner: how many opens of each
// mode it stands for and the stateid the server gave.
struct nfs4_state {
    list_link owner_link;  // in the owner's states
    list_link inode_link;  // in the inode's states
    nfs4_state_owner* owner;
    inode* ino;
    nfs4_stateid stateid;
    u32 n_rdonly, n_wronly, n_rdwr;
    u32 share;   // share access the stateid holds
    u32 opened;  // bit per share access an OPEN asked for (a downgrade may go only there)
    u32 create_hold;  // an open taken by create and not yet claimed by the file's open
    bool posix_locks;
    bool lost;   // reclaim refused: its files fail with EIO
    bool delegated;  // opened locally under a delegation: the server holds no open for it
    u32 lost_locks;  // lock owners marked lost (under the inode's states_lock)
    list_link locks;  // nfs4_lock_state
    u32 next_lock_id;
    mutex lock_mutex;
    unsigned long flags;  // ST_RECLAIM_*: how the next recovery gets it back
};
// A state marked for reclaim in the server's grace period after its
// reboot, or for a fresh open without grace; never both.
constexpr unsigned ST_RECLAIM_REBOOT = 6, ST_RECLAIM_NOGRACE = 7;

// Per-mount version-4 facts.
struct pnfs_layout_driver;
struct nfs4_server_info {
    nfs4_bitmap supported;
    nfs4_bitmap getattr_mask;
    u32 fh_expire_type;
    u32 aclsupport;
    u64 maxread, maxwrite;
    unsigned long migration;  // MIGRATION_*
    unsigned long flags;      // NFS4_SERVER_*
    atomic_t returning;       // its delegations the client's work items are giving back
    u32 migration_generation;  // the client's migration generation when a manager walk last visited it
    nfs_client* moved_from;    // the client it had before it last migrated, kept until it goes
    const pnfs_layout_driver* layout_driver;  // pNFS: the driver of the file system's layout type, or none
};
// SEQUENCE's status flags.
constexpr u32 SEQ4_STATUS_CB_PATH_DOWN = 0x1, SEQ4_STATUS_EXPIRED_ALL_STATE_REVOKED = 0x8,
              SEQ4_STATUS_EXPIRED_SOME_STATE_REVOKED = 0x10, SEQ4_STATUS_ADMIN_STATE_REVOKED = 0x20,
              SEQ4_STATUS_RECALLABLE_STATE_REVOKED = 0x40, SEQ4_STATUS_LEASE_MOVED = 0x80,
              SEQ4_STATUS_RESTART_RECLAIM_NEEDED = 0x100, SEQ4_STATUS_CB_PATH_DOWN_SESSION = 0x200,
              SEQ4_STATUS_BACKCHANNEL_FAULT = 0x400;
// BIND_CONN_TO_SESSION: the channels asked for and those granted.
constexpr u32 CDFC4_BACK_OR_BOTH = 7, CDFS4_BACK = 2, CDFS4_BOTH = 3;
constexpr u32 CREATE_SESSION4_FLAG_PERSIST = 1, CREATE_SESSION4_FLAG_CONN_BACK_CHAN = 2;
// A migration of the file system failed: its calls fail from then on.
constexpr unsigned MIGRATION_FAILED = 0, MIGRATION_IN_PROGRESS = 1;
// The mount is being unmounted: a busy server is no longer waited for.
constexpr unsigned NFS4_SERVER_UNMOUNTING = 0;
// The root walk brought the file system's capabilities with its lookup:
// the probe that follows it need not ask for them again.
constexpr unsigned NFS4_SERVER_CAPS_FRESH = 1;
// A forced unmount gave up on the mount's server (nfs4_give_up_server).
constexpr unsigned NFS4_SERVER_FORCED = 2;

// A delegation the server gave us on a file: while it lasts, opens of
// the modes it covers are served here and its stateid stands for them.
constexpr unsigned DELEG_RETURN = 0, DELEG_RETURN_IF_CLOSED = 1, DELEG_REFERENCED = 2, DELEG_RETURNING = 3,
                   DELEG_REVOKED = 4, DELEG_TESTED = 5, DELEG_NEED_RECLAIM = 6;
struct nfs_delegation {
    list_link link;  // in the client's delegations
    inode* ino;      // not counted: eviction gives the delegation back first; null once detached
    nfs_server* server;
    nfs4_stateid stateid;
    u32 type;        // FMODE_READ, or FMODE_READ | FMODE_WRITE
    u64 maxsize;
    u64 change_attr;  // the file's change attribute when the delegation came
    unsigned long flags;
};

struct nfs4_inode_states {
    list_link head;
};

inline nfs4_client* NFS4_CLIENT(const nfs_client* clp) { return static_cast<nfs4_client*>(clp->v4); }
inline nfs4_client* NFS4_CLIENT(const nfs_server* s) { return NFS4_CLIENT(s->owner_client); }
inline nfs4_server_info* NFS4_SERVER_INFO(const nfs_server* s) { return static_cast<nfs4_server_info*>(s->v4); }

// Retry bookkeeping across one call's attempts.
struct nfs4_exception {
    long timeout;            // the next back-off delay in jiffies (0: none yet)
    bool retry;
    u32 tries;               // attempts sent again without a pause
    nfs4_state* state;       // the open the call went under (only tested for being there)
    inode* ino;              // the file the call is about, when a delegation of it may be in the way
    bool has_refused;        // the stateid the server refused, when the call knew it
    nfs4_stateid refused;
    bool awaiting_recovery;  // asynchronous: the task sleeps until the manager stops
    u32 recovery_failures;   // ... the client's manager_failures when it went to sleep
    bool backoff;            // asynchronous: a busy server's pauses grow from 100 ms (else 15 s each)
};

// What the handlers do with one failed attempt: a pure function of the
// status and the call's circumstances, so that the rules can be read
// (and checked) as one table.
enum class nfs4_step : u8 {
    answer,        // err is the call's result
    delay,         // sleep `delay`, then try again
    retry,         // try again at once (err if the caller stops here)
    recover,       // run `recovery`, then try again
    return_deleg,  // give the read delegation back, then try again
    raw_ids,       // send names instead of raw ids, if we did, then try again; err otherwise
    unhandled,     // err is the result, and worth a message: no rule covers it
};
enum class nfs4_recovery : u8 { none, stateid, lease, session, migration, lease_moved };
struct nfs4_error_ctx {
    bool async;            // an I/O call's completion rules rather than a process's call
    bool has_state;        // the call went under an open state
    bool read_delegation;  // the file holds a delegation covering reading
    const long* timeout;   // the back-off so far, or none (I/O calls keep none)
};
struct nfs4_error_step {
    nfs4_step step;
    nfs4_recovery recovery;
    int err;
    long delay;         // for delay, in jiffies
    long next_timeout;  // for delay with a timeout: the value to keep
};
nfs4_error_step nfs4_error_step_for(int status, const nfs4_error_ctx& ctx);
// The rules for claiming an open under a delegation being given back.
nfs4_error_step nfs4_recall_error_step(int status);
// Carries them out; called with no owner's lock held (recovery takes
// them all). 0, the error, or -EAGAIN: claim again.
int nfs4_handle_delegation_recall_error(nfs_server* s, const nfs4_stateid* sid, int err);
long nfs4_backoff(long timeout, long* next);
int nfs4_async_handle_error(nfs_server* s, int err, nfs4_exception* e);
// The same carried out by an asynchronous task: true when the task was
// restarted (a pause, or a recovery it sleeps through, may come first);
// false when task->status is the call's answer.
bool nfs4_async_handle_exception(rpc_task* task, nfs_server* s, int err, nfs4_exception* e);
// At the task's next prepare step: 0, or the error that ends the call
// because the recovery it waited for failed.
int nfs4_async_recovery_result(nfs_server* s, nfs4_exception* e);

// ---- calls between the v4 parts ----

// nfs4xdr.cpp
// The most RPC and COMPOUND bytes around the data of a WRITE request, a
// READ reply and a GETDEVICEINFO reply: a session's sizes less these are
// what a transfer may carry.
extern "C" const u32 nfs41_maxwrite_overhead;
extern "C" const u32 nfs41_maxread_overhead;
extern "C" const u32 nfs41_maxgetdevinfo_overhead;
extern rpc_proc_entry nfs4_procedures[P4_COUNT];
extern const rpc_version nfs_version4;
void nfs4_compound_init(nfs4_compound* c, const char* tag, u32 minorversion);
// An asynchronous call's COMPOUND built again at each prepare step, the
// session slot it holds kept.
void nfs4_compound_restart(nfs4_compound* c, nfs4_client* c4);
nfs4_op* nfs4_add_op(nfs4_compound* c, u32 opnum);
int nfs4_decode_dirent(xdr_stream* xdr, nfs_dir_entry* e, bool plus);
int nfs4_status_errno(u32 status);
int nfs4_stat_to_errno(int status);
void nfs4_fattr_to_nfs(nfs_fattr* f);
extern const nfs4_bitmap nfs4_fattr_bitmap;
extern const nfs4_bitmap nfs4_fsinfo_bitmap;
extern const nfs4_bitmap nfs4_statfs_bitmap;
extern const nfs4_bitmap nfs4_pathconf_bitmap;
extern const nfs4_bitmap nfs4_caps_bitmap;
extern const nfs4_bitmap nfs4_open_noattr_bitmap;
// OPEN of a file by its own handle (claims PREVIOUS, FH, DELEG_CUR_FH),
// for procedure P4_OPEN_NOATTR: PUTFH, OPEN, ACCESS when ACCESS_WANT is
// non-zero (into *ACCESS_GRANTED), and GETATTR of MASK narrowed to the
// bitmap the claim takes, into F. The GETATTR's failure does not fail the
// call: the open stands once at least two results came back.
void nfs4_add_open_noattr(nfs4_compound* c, const nfs_fh* fh, nfs4_open_args* a, nfs4_open_res* r,
                          u32 access_want, u32* access_granted, const nfs4_bitmap& mask, nfs_fattr* f);

// nfs4idmap.cpp
// The id of an owner or group name that maps to none ("nobody").
constexpr u32 NFS_UNMAPPED_ID = 65534;
extern "C" int nfs_map_string_to_numeric(const char* name, size_t namelen, u32* res);
int nfs_map_name_to_uid(nfs4_client* c4, const char* name, u32 len, u32* uid);
int nfs_map_group_to_gid(nfs4_client* c4, const char* name, u32 len, u32* gid);
int nfs_idmap_new(nfs4_client* c4);
void nfs_idmap_delete(nfs4_client* c4);
u32 nfs_map_uid_to_name(const nfs_server* s, u32 uid, char* buf, u32 buflen);
u32 nfs_map_gid_to_group(const nfs_server* s, u32 gid, char* buf, u32 buflen);

// nfs4proc.cpp
int nfs4_call(nfs4_client* c4, rpc_clnt* clnt, nfs4_compound* c, u32 proc, rpc_cred* cred);
void nfs4_call_finish(nfs4_client* c4, nfs4_compound* c, u32 proc, int st, unsigned long sent);
int nfs4_call_sync(nfs_server* s, rpc_clnt* clnt, nfs4_compound* c, u32 proc, rpc_cred* cred);
int nfs4_handle_exception(nfs_server* s, int err, nfs4_exception* e);
void nfs4_server_unmounting(nfs_server* s);
bool nfs4_unmounting(const nfs_server* s);
// A forced unmount gives up on the server: until it answers again, the
// state it would be told of going (the mount's CLOSEs, the client's
// session and client id) is let go here without asking it; the server
// drops it with our lease.
void nfs4_give_up_server(nfs_server* s);
bool nfs4_server_given_up(const nfs_server* s);
bool nfs4_client_given_up(nfs4_client* c4);
int nfs4_proc_setclientid(nfs4_client* c4);
// A call of the client id's own, under its credential held for the call.
int nfs4_call_clid(nfs4_client* c4, nfs4_compound* c, u32 proc);
bool nfs4_integrity_protected(const rpc_clnt* clnt);
bool nfs4_state_protect(nfs4_client* c4, unsigned mode, rpc_clnt** clnt, rpc_cred** cred);
int nfs4_call_protected(nfs_server* s, unsigned mode, nfs4_compound* c, u32 proc);
int nfs4_proc_renew(nfs4_client* c4, rpc_cred* cred);
// Credentials of the lease, each a new reference or none: the machine's
// (_locked: the caller holds the client lock), the one client-id and
// session calls go under, and the one a 4.0 lease is renewed under (the
// machine's, else that of the first open owner holding open state).
rpc_cred* nfs4_get_machine_cred_locked(nfs4_client* c4);
rpc_cred* nfs4_get_clid_cred(nfs4_client* c4);
rpc_cred* nfs4_get_renew_cred_locked(nfs4_client* c4);
// How a minor version renews its lease: the credential to renew under
// (called under the client lock) and the synchronous renewal itself.
struct nfs4_state_renewal_ops {
    rpc_cred* (*get_state_renewal_cred_locked)(nfs4_client* c4);
    int (*renew_lease)(nfs4_client* c4, rpc_cred* cred);
};
const nfs4_state_renewal_ops* nfs4_renewal_ops(const nfs4_client* c4);
// The minor version's renewal credential (taking the client lock).
rpc_cred* nfs4_get_state_renewal_cred(nfs4_client* c4);
extern const nfs_rpc_ops nfs_v4_clientops;
extern const u32 nfs4_cinfo_dummy;
void nfs4_update_changeattr(inode* dir, const nfs4_change_info* c);
int nfs4_proc_open(nfs4_state_owner* sp, inode* dir, const qstr* name, inode* target, nfs4_open_args* args,
                   nfs4_open_res* res, nfs_fh* fh, nfs_fattr* fattr);
int nfs4_proc_close(nfs4_state* st, u32 new_share);
int nfs4_proc_lookup_mountpoint(inode* dir, const qstr* name, nfs_fh* fh, nfs_fattr* f, rpc_clnt** clnt);

// nfs4session.cpp
// Before a task's call on 4.1: 0 with a slot taken, or -EAGAIN when none
// was free, and the task sleeps until one is handed to it.
int nfs4_setup_sequence_async(nfs4_client* c4, nfs4_sequence* seq, bool cache_this, rpc_task* task);
// What the end of a call SENT (or not) on its slot asks for: go on with
// the reply, the same request again later on the slot kept, or the call
// again at once (the slot given back). C4 (none in tests of the table
// alone) is told when the server should learn a lower highest slot in use.
enum class nfs4_seq_verdict { go_on, resend_later, resend };
nfs4_seq_verdict nfs41_sequence_verdict(nfs4_client* c4, nfs4_sequence* seq, bool sent);
// The same in TASK's done step, starting the task again as asked: false
// when it was, and the done step stops.
[[nodiscard]] bool nfs4_sequence_done(rpc_task* task, nfs4_client* c4, nfs4_sequence* seq);
int nfs41_establish_lease(nfs4_client* c4);
int nfs41_exchange_id(nfs4_client* c4);
int nfs4_sp4_mach_cred_modes(const nfs4_exchange_id_res* r, unsigned long* modes);
[[nodiscard]] int nfs4_check_exchange_id(const nfs4_exchange_id_res* r, u32 asked_how, unsigned long* modes);
[[nodiscard]] int nfs4_destroy_clientid(nfs4_client* c4);
int nfs41_proc_sequence(nfs4_client* c4, rpc_cred* cred);
int nfs41_bind_conn_to_session(nfs4_client* c4);
int nfs41_proc_get_lease_time(nfs4_client* c4);
void nfs41_bind_conn_work(work_item* w);
void nfs41_check_connection(nfs4_client* c4);
int nfs41_destroy_session(nfs4_client* c4);

// client.cpp: the record's construction is over, with STATE (0 or an error).
extern "C" void nfs_mark_client_ready(nfs_client* clp, int state);

// nfs4state.cpp
// How the manager gets state back, by kind (reboot reclaim in the grace
// period, or recovery without it) and minor version.
struct nfs4_state_recovery_ops {
    unsigned owner_flag_bit;  // OWNER_RECLAIM_*
    unsigned state_flag_bit;  // ST_RECLAIM_*
    int (*recover_open)(nfs4_client* c4, nfs4_state* st);
    int (*establish_clid)(nfs4_client* c4);
    int (*reclaim_complete)(nfs4_client* c4);  // may be none
};
extern const nfs4_state_recovery_ops nfs40_reboot_recovery_ops, nfs41_reboot_recovery_ops,
    nfs40_nograce_recovery_ops, nfs41_nograce_recovery_ops;
void nfs4_state_start_reclaim_reboot(nfs4_client* c4);
void nfs4_state_start_reclaim_nograce(nfs4_client* c4);
void nfs4_state_mark_revoked(nfs4_client* c4, const nfs4_stateid* refused);
void nfs4_init_boot_verifier(const nfs4_client* c4, u8* verf);
int nfs4_do_reclaim(nfs4_client* c4, const nfs4_state_recovery_ops* ops);
void nfs4_state_end_reclaim_reboot(nfs4_client* c4);
void nfs4_state_clear_reclaim_reboot(nfs4_client* c4);
int nfs4_alloc_client_state(nfs_client* clp);
void nfs4_free_client_state(nfs_client* clp);
// The RPC client of data server DS_CLP for INO's data: under the flavour
// of INO's mount, made on first use (a clone of the record's own RPC
// client, on its transport). An error when it cannot be had.
extern "C" rpc_clnt* nfs4_find_or_create_ds_client(nfs_client* ds_clp, const inode* ino);
// The version-4 client records (the version's alloc/init/free and server slots).
extern "C" nfs_client* nfs4_alloc_client(const nfs_client_init_args* args);
extern "C" nfs_client* nfs4_init_client(nfs_client* clp, const rpc_retrans_policy* timeout);
extern "C" void nfs4_free_client(nfs_client* clp);
extern "C" nfs_server* nfs4_create_server(nfs_mount_ctx* ctx, const nfs_subversion* v);
int nfs4_establish_lease(nfs4_client* c4);
int nfs4_setclientid(nfs4_client* c4, u64* clientid, u8* confirm, rpc_cred** sent_with);
int nfs4_setclientid_confirm(nfs4_client* via, u64 clientid, const u8* confirm, rpc_cred* cred);
const char* nfs4_client_owner(nfs4_client* c4);
extern int nfs_idmap_cache_timeout;
void nfs4_note_acceptor(nfs4_client* c4, rpc_cred* sent_with);
void nfs4_schedule_renew(nfs4_client* c4);
void nfs4_renew_state(work_item* w);  // the renewer's work function
void nfs4_renew_done(nfs4_client* c4, unsigned long sent);
// The state manager and what asks for it (none of these waits).
void nfs4_schedule_state_manager(nfs4_client* c4);
void nfs4_schedule_lease_recovery(nfs4_client* c4);
void nfs4_schedule_session_recovery(nfs4_client* c4, int error);
[[nodiscard]] int nfs4_schedule_migration_recovery(nfs_server* s);
void nfs4_schedule_lease_moved_recovery(nfs4_client* c4);
// REFUSED: the stateid the server refused, when the call knew it.
void nfs4_schedule_stateid_recovery(nfs_server* s, const nfs4_stateid* refused);
void nfs4_schedule_path_down_recovery(nfs4_client* c4);
void nfs41_server_notify_target_slotid_update(nfs4_client* c4);
void nfs41_server_notify_highest_slotid_update(nfs4_client* c4);
void nfs41_handle_sequence_flag_errors(nfs4_client* c4, u32 flags);
// Waits (killably) for the manager to stop: the wait's error, a failed
// construction's, or 0.
[[nodiscard]] int nfs4_wait_clnt_recover(nfs4_client* c4);
[[nodiscard]] int nfs4_client_recover_expired_lease(nfs4_client* c4);
// Whether the calling thread is C4's manager (which must never wait for itself).
bool nfs4_is_state_manager(const nfs4_client* c4);
nfs4_state_owner* nfs4_get_state_owner(nfs_server* s, kuid_t uid);
void nfs4_put_state_owner(nfs4_state_owner* sp);
void nfs4_bump_seqid(nfs4_state_owner* sp, int status);
void nfs4_reset_state_owner(nfs4_state_owner* sp);
nfs4_state* nfs4_find_state(inode* i, nfs4_state_owner* sp);
// The stateid for I/O of NEED (share access) on I into DST: a delegation
// that covers it, else the lock stateid of LOCKOWNER (null: none) on the
// open ST (null, or no longer open: any open of the file that allows
// it), else that open's stateid, else the anonymous one when the file
// has no open left. 0, or -EIO when the owner's lock or the only open
// that allowed the I/O was lost. From 4.1 the sequence id is 0: the
// state as the server holds it when the call arrives.
int nfs4_select_rw_stateid(nfs4_stateid* dst, inode* i, const nfs4_state* st, u32 need, const void* lockowner);
// The same for callers with no lock owner and no open of their own, by
// open stateid (a delegated open's is its delegation's): null (-EIO)
// also for writing through an open one of whose lock owners lost its
// lock, as such a caller may be acting for that owner; the sequence id
// as the server gave it.
const nfs4_stateid* nfs4_select_rw_stateid(inode* i, u32 need, nfs4_stateid* out);
// The stateid for page I/O of the open CTX by the lock owner L, for
// FMODE (FMODE_READ or FMODE_WRITE): 0 or -EIO, as above.
extern "C" int nfs4_set_rw_stateid(nfs4_stateid* dst, const nfs_open_context* ctx, const nfs_lock_context* l,
                                   u32 fmode);
void nfs4_purge_inode_states(inode* i);
int nfs4_claim_delegated_open(nfs4_state* st, const nfs4_stateid* deleg);
void nfs4_reopen_unclaimed(nfs4_state* st);
void nfs4_free_server_owners(nfs_server* s);
extern const nfs4_stateid zero_stateid;

// nfs4delegation.cpp
void nfs_inode_set_delegation(inode* i, const nfs4_open_res* r);
bool nfs4_have_delegation(inode* i, u32 fmode);
bool nfs4_copy_delegation_stateid(inode* i, u32 fmode, nfs4_stateid* out);
inode* nfs_delegation_find_inode(nfs4_client* c4, const nfs_fh* fh);
bool nfs_delegation_for_getattr(inode* i, u64* change);
int nfs_async_inode_return_delegation(inode* i, const nfs4_stateid* sid);
int nfs4_inode_return_delegation(inode* i);
void nfs_inode_evict_delegation(inode* i);
void nfs_forget_delegations(nfs4_client* c4, const nfs_server* only = nullptr);
void nfs_check_delegations(nfs4_client* c4);
bool nfs_expire_all_delegations(nfs4_client* c4);
void nfs_mark_delegations_reclaim(nfs4_client* c4);
u32 nfs_delegation_reclaim_type(inode* i);
void nfs_delegation_reclaimed(inode* i, const nfs4_open_res* r);
void nfs_reap_unclaimed_delegations(nfs4_client* c4);
int nfs41_test_stateid(nfs4_client* c4, const nfs4_stateid* sid);
int nfs41_free_stateid(nfs4_client* c4, const nfs4_stateid* sid);
void nfs_expire_unused_delegation_types(nfs4_client* c4, u32 fmode);
void nfs_expire_unreferenced_delegations(nfs4_client* c4);
void nfs_delegation_work(work_item* w);
// DELEGRETURN under its completion rules, recovery run inline: for
// callers that hold no owner's lock and are not recovery themselves.
int nfs4_proc_delegreturn(nfs_server* s, const nfs_fh* fh, const nfs4_stateid* st);
// The same from the client's work item, for everyone else.
void nfs4_delegreturn_async(nfs_server* s, const nfs_fh* fh, const nfs4_stateid* st);
void nfs_delegreturn_work(work_item* w);
void nfs4_flush_delegreturns(nfs4_client* c4);
void nfs4_wait_server_returns(nfs4_client* c4, nfs_server* s);
void nfs4_send_server_returns(nfs4_client* c4, nfs_server* s);
bool nfs4_delegreturn_done(int status);

// pnfs.cpp
void pnfs_close_layout(inode* i);
void pnfs_evict_layout(inode* i);
// Sends the LAYOUTCOMMIT owed; sync waits for one running and for its own.
extern "C" int pnfs_layoutcommit_inode(inode* i, bool sync);
void pnfs_free_client(nfs4_client* c4);

// Tunables (nfs.*): raw ids under AUTH_UNIX, EXCHANGE_ID's implementation
// id, the fore channel's slots asked for, and a client id part that stays
// the same across boots.
extern bool nfs4_disable_idmapping;
extern unsigned short send_implementation_id;
extern unsigned short max_session_slots;
extern char nfs4_client_id_uniquifier[64];
void pnfs_forget_device(nfs4_client* c4, const u8* id);
void pnfs_purge_devices(nfs4_client* c4);

// nfs4trunking.cpp
extern "C" [[nodiscard]] int nfs40_walk_client_list(nfs_client* clp, nfs_client** result, rpc_cred* cred);
extern "C" [[nodiscard]] int nfs41_walk_client_list(nfs_client* clp, nfs_client** result, rpc_cred* cred);
[[nodiscard]] int nfs40_discover_server_trunking(nfs_client* clp, nfs_client** result, rpc_cred* cred);
[[nodiscard]] int nfs41_discover_server_trunking(nfs_client* clp, nfs_client** result, rpc_cred* cred);
[[nodiscard]] int nfs4_discover_server_trunking(nfs_client* clp, nfs_client** result);

// nfs4callback.cpp
int nfs_callback_up(nfs4_client* c4);
void nfs_callback_down(nfs4_client* c4);
u16 nfs_callback_port();
extern "C" nfs4_client* nfs4_find_client_ident(u32 ident, const sockaddr* from);
extern "C" nfs4_client* nfs4_find_client_sessionid(const sockaddr* from, const u8* sessionid, u32 minor);
void nfs4_put_callback_client(nfs4_client* c4);
void nfs4_swap_cb_ident(nfs4_client* a, nfs4_client* b);
bool nfs4_callback_is_gss(const svc_rqst* rqstp);
bool nfs4_callback_principal_ok(const char* principal, u32 minor, const char* acceptor, const char* hostname);
bool check_gss_callback_principal(nfs4_client* c4, svc_rqst* rqstp);
int nfs4_register_sysctl();

// nfs4namespace.cpp
int nfs4_proc_fs_locations(inode* dir, const qstr* name, nfs4_fs_locations* loc, nfs_fattr* f, page* pg);
int nfs4_name_to_address(const char* name, size_t len, nfs_sockaddr* out);

// nfs4migration.cpp
// How a minor version asks after the root of a record's file system,
// under CRED: where it is now (FS_LOCATIONS), and whether it is still
// here (FSID_PRESENT). 0 or the server's status, unmapped.
struct nfs4_mig_recovery_ops {
    int (*get_locations)(nfs_server* s, nfs4_fs_locations* loc, nfs_fattr* f, page* pg, rpc_cred* cred);
    int (*fsid_present)(nfs_server* s, rpc_cred* cred);
};
extern const nfs4_mig_recovery_ops nfs40_mig_recovery_ops, nfs41_mig_recovery_ops;
// Each probe of the client's minor version, retried while the server is busy.
int nfs4_proc_get_locations(nfs_server* s, nfs4_fs_locations* loc, nfs_fattr* f, page* pg, rpc_cred* cred);
int nfs4_proc_fsid_present(nfs_server* s, rpc_cred* cred);
// Follows a record whose file system moved: 0, or an error after which
// its calls fail for good.
int nfs4_try_migration(nfs_server* s, rpc_cred* cred);
void nfs4_move_server_state(nfs4_client* from, nfs4_client* to, nfs_server* s);
int nfs4_get_referral(inode* dir, const qstr* name, nfs_fh* fh, nfs_fattr* f);
vfsmount* nfs4_submount(nfs_server* s, dentry* d, nfs_fh* fh, nfs_fattr* f);
int nfs_dns_resolve_name(const char* name, size_t len, sockaddr* sa, size_t salen);
extern fs_type nfs4_referral_fs_type;

// nfs4acl.cpp
constexpr u32 NFS4ACL_MAXPAGES = 16;
extern const xattr_handler* const nfs4_xattr_handlers[];
void nfs4_zap_acl_attr(inode* i);

// nfs4file.cpp
extern const file_operations nfs4_file_operations;
int nfs4_open_file(inode* i, dentry* d, u32 share, bool create, u32 createmode, const iattr* attrs,
                   nfs4_state** out, nfs_fh* fh, nfs_fattr* fattr, bool* created = nullptr,
                   mds_threshold* threshold = nullptr);
// The server's I/O threshold hint for an OPEN of a file under S, or null
// when it gives none; then, once opened, handed to the open context.
mds_threshold* nfs4_threshold_for_open(nfs_server* s);
void nfs4_threshold_to_context(nfs_server* s, nfs_open_context* ctx, mds_threshold* t);
void nfs4_close_state(nfs4_state* st, u32 share);

// nfs4proc.cpp
int nfs4_create_file(inode* dir, dentry* d, u32 share, iattr* sattr, int flags, nfs4_state** out,
                     bool* created = nullptr);

// atomic_open.cpp
extern const inode_operations nfs4_dir_inode_operations;
inode* nfs4_atomic_open(inode* dir, nfs_open_context* ctx, int open_flags, iattr* attr, int* opened);
u32 fmode_to_share(u32 fmode);
u32 share_to_fmode(u32 share);

// nfs4lock.cpp
int nfs4_file_lock(file* f, int cmd, file_lock* fl);
int nfs4_file_flock(file* f, int cmd, file_lock* fl);
void nfs4_bump_seqid_lock(nfs4_lock_state* ls, int status);
// 0, or the status that stopped the reclaim: the lease or session went
// (nfs4_lease_gone), and the locks not reached keep their marks.
int nfs4_reclaim_locks(nfs4_state* st, bool reboot);
// Whether a status says the client's lease or session went under a call.
bool nfs4_lease_gone(int err);
bool nfs4_lock_lost(nfs4_state* st, const void* owner);
u32 nfs4_unreclaimed_lock_states(nfs4_state* st);
// The lock stateid of OWNER's locks on ST into OUT: 0, -EIO when they
// were lost with an expired lease, -ENOENT when it holds none yet.
int nfs4_lock_stateid(nfs4_state* st, const void* owner, nfs4_stateid* out);
// The same with the inode's states_lock held.
int nfs4_lock_stateid_locked(const nfs4_state* st, const void* owner, nfs4_stateid* out);
void nfs4_release_lock_states(nfs4_state* st);
void nfs4_free_lock_states(nfs4_state* st);
int nfs4_init_lock_states();
extern bool nfs4_recover_lost_locks;

// nfs4super.cpp
extern nfs_subversion nfs_v4;
dentry* nfs4_try_mount(int flags, const char* dev_name, nfs_mount_ctx* ctx, const nfs_subversion* v);
extern fs_type nfs4_fs_type;

}  // namespace nfs
