// The NFS client's records and the calls its parts make of each other:
// clients (one per server, version and transport), mounted servers, inodes
// with their attribute cache, the per-version operations vector and the
// records that cross it.
#pragma once

#include <asm/atomic.h>
#include <ulvek/backing-dev.h>
#include <ulvek/dcache.h>
#include <ulvek/fs.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/socket.h>
#include <uapi/ulvek/in.h>
#include <asm/bitops.h>
#include <ulvek/spinlock.h>
#include <ulvek/lockd.h>
#include <ulvek/sunrpc/clnt.h>
#include <ulvek/sunrpc/xdr.h>
#include <ulvek/types.h>
#include <ulvek/wait.h>

struct seq_file;
struct pipe_info;
struct kstatfs;
struct fscache_cookie;
struct xattr_handler;

namespace nfs {

constexpr unsigned long NFS_SUPER_MAGIC = 0x6969;
constexpr u32 NFS_PROGRAM = 100003;
constexpr u32 NFS_MNT_PROGRAM = 100005;
constexpr u32 NFS_MAXFHSIZE = 128;
constexpr u32 NFS3_FHSIZE = 64;
constexpr u32 NFS2_FHSIZE = 32;
constexpr u32 NFS_MAXNAMLEN = 255;
constexpr u32 NFS3_MAXPATHLEN = 4096;
constexpr u32 NFS_MAX_FILE_IO_SIZE = 1048576;
constexpr u32 NFS_DEF_FILE_IO_SIZE = 4096;
constexpr u32 NFS_MAX_AUTH = 12;
constexpr u32 FLAVOR_NONE_CHOSEN = 8;
constexpr u32 UNMAPPED_ID = 4294967294u;


// ---- handles and attributes ----

struct nfs_fh {
    u16 length;
    u8 bytes[NFS_MAXFHSIZE];
};
inline bool fh_equal(const nfs_fh* a, const nfs_fh* b) {
    return a->length == b->length && !__builtin_memcmp(a->bytes, b->bytes, a->length);
}

struct nfs_time {
    u32 seconds;
    u32 nseconds;
};

struct nfs_fattr {
    u32 present;
    u16 file_mode;
    u32 link_count, owner_id, group_id, raw_device;
    u64 byte_size;
    union {
        struct {
            u32 v2_block_size;
            u32 v2_blocks;
        };
        u64 v3_bytes_used;
    };
    struct {
        u64 major_id, minor_id;
    } fs_id;
    u64 file_id, mounted_on_file_id;
    nfs_time access_time, modify_time, change_time;
    u64 change_attribute, pre_change_attribute, pre_byte_size;
    nfs_time pre_modify_time, pre_change_time;
    unsigned long fetch_start;
    u32 generation;
};

constexpr u32 ATTR_HAS_TYPE = 0x1, ATTR_HAS_MODE = 0x2, ATTR_HAS_LINKS = 0x4, ATTR_HAS_OWNER = 0x8,
              ATTR_HAS_GROUP = 0x10, ATTR_HAS_DEVICE = 0x20, ATTR_HAS_SIZE = 0x40, ATTR_HAS_PRE_SIZE = 0x80,
              ATTR_HAS_V2_BLOCKS = 0x100, ATTR_HAS_V3_USED = 0x200, ATTR_HAS_FSID = 0x400,
              ATTR_HAS_FILEID = 0x800, ATTR_HAS_ATIME = 0x1000, ATTR_HAS_MTIME = 0x2000,
              ATTR_HAS_CTIME = 0x4000, ATTR_HAS_PRE_MTIME = 0x8000, ATTR_HAS_PRE_CTIME = 0x10000,
              ATTR_HAS_CHANGE = 0x20000, ATTR_HAS_PRE_CHANGE = 0x40000, ATTR_IS_MOUNTPOINT = 0x200000,
              ATTR_HAS_MOUNTED_ON_FILEID = 0x400000;
constexpr u32 ATTR_BASIC_SET = 0x27C7F;
constexpr u32 ATTR_V3_SET = 0x27E7F;
constexpr u32 ATTR_V2_SET = 0x27D7F;
constexpr u32 ATTR_WCC_SET = 0x58080;

// ---- mount flags and capabilities ----

constexpr u32 MF_SOFT = 0x1, MF_INTR = 0x2, MF_SECURE = 0x4, MF_POSIX = 0x8, MF_NOCTO = 0x10, MF_NOAC = 0x20,
              MF_TCP = 0x40, MF_VER3 = 0x80, MF_KERBEROS = 0x100, MF_NONLM = 0x200, MF_BROKEN_SUID = 0x400,
              MF_NOACL = 0x800, MF_STRICTLOCK = 0x1000, MF_SECFLAVOUR = 0x2000, MF_NORDIRPLUS = 0x4000,
              MF_UNSHARED = 0x8000, MF_LOOKUP_CACHE_NONEG = 0x10000, MF_LOOKUP_CACHE_NONE = 0x20000,
              MF_NORESVPORT = 0x40000, MF_LEGACY_INTERFACE = 0x80000, MF_LOCAL_FLOCK = 0x100000,
              MF_LOCAL_FCNTL = 0x200000;
constexpr u32 OPT_FSCACHE = 0x1, OPT_MIGRATION = 0x2;
constexpr u32 CAP_READDIRPLUS = 0x1, CAP_HARDLINKS = 0x2, CAP_SYMLINKS = 0x4, CAP_ACLS = 0x8,
              CAP_CHANGE_ATTR = 0x20, CAP_SECURITY_LABEL = 0x40000, CAP_MODE = 0x80, CAP_NLINK = 0x100,
              CAP_OWNER = 0x200, CAP_OWNER_GROUP = 0x400, CAP_ATIME = 0x800, CAP_CTIME = 0x1000,
              CAP_MTIME = 0x2000;
constexpr u32 CAPS_V23 = 0x3fe6;

// Event counters, in their published order.
enum nfs_event : u32 {
    EV_VFSACCESS_INODE = 0, EV_DENTRY_REVAL = 1, EV_DATA_INVAL = 2, EV_ATTR_INVAL = 3, EV_VFS_OPEN = 4,
    EV_VFS_LOOKUP = 5, EV_VFS_ACCESS = 6, EV_VFS_UPDATEPAGE = 7, EV_VFS_READPAGE = 8, EV_VFS_READPAGES = 9,
    EV_VFS_WRITEPAGE = 10, EV_VFS_WRITEPAGES = 11, EV_VFS_GETDENTS = 12, EV_VFS_SETATTR = 13, EV_VFS_FLUSH = 14,
    EV_VFS_FSYNC = 15, EV_VFS_LOCK = 16, EV_VFS_RELEASE = 17, EV_CONGESTION_WAIT = 18, EV_SETATTR_TRUNC = 19,
    EV_EXTEND_WRITE = 20, EV_SILLY_RENAME = 21, EV_SHORT_READ = 22, EV_SHORT_WRITE = 23, EV_DELAY = 24,
    EV_PNFS_READ = 25, EV_PNFS_WRITE = 26, EV_COUNT = 27,
};
enum nfs_bytes : u32 {
    BY_NORMAL_READ = 0, BY_NORMAL_WRITE = 1, BY_DIRECT_READ = 2, BY_DIRECT_WRITE = 3, BY_SERVER_READ = 4,
    BY_SERVER_WRITE = 5, BY_READ_PAGES = 6, BY_WRITE_PAGES = 7, BY_COUNT = 8,
};
struct nfs_iostats {
    u64 bytes[BY_COUNT];
    u64 fscache[5];
    u32 events[EV_COUNT];
};

// Room for any socket address a mount names.
struct nfs_sockaddr {
    union {
        sockaddr sa;
        sockaddr_in sin;
        u8 raw[128];
    };
};

struct nfs_rpc_ops;
struct nfs_subversion;
struct nfs_fscache_skey;
struct nfs_client;

struct nfs_auth_info {
    u32 flavor_len;
    u32 flavors[NFS_MAX_AUTH];
};

// ---- clients and servers ----

// A client record's construction: ready for use, being set up, or (4.1)
// waiting for the state manager to make its first session; a negative
// errno says the set-up failed.
enum : int { NFS_CS_READY = 0, NFS_CS_INITING = 1, NFS_CS_SESSION_INITING = 2 };

struct nfs_client {
    atomic_t refcount;
    int init_state;  // NFS_CS_*: initialising, ready, or <0 failed
    u32 create_flags;
    nfs_sockaddr server_addr;
    size_t server_addrlen;
    char* hostname;
    char own_address[48];  // version 4: our address as the server is told it (clientaddr=, else the local one)
    list_link share_link;
    list_link servers;
    rpc_clnt* rpc;
    const nfs_rpc_ops* rpc_ops;
    int proto;
    const nfs_subversion* version_record;
    u32 minor_version;
    rpc_cred* machine_cred;
    void* v4;  // version 4: client id, lease, session and owners
    fscache_cookie* fscache;  // the server's index in the local cache
};

constexpr u32 CF_NO_RESV_PORT = 0x1, CF_DISCONNECT_RETRY = 0x2, CF_INFINITE_SLOTS = 0x8,
              CF_NO_RETRANS_TIMEOUT = 0x10;

struct nfs_client_init_args {
    u32 create_flags;
    const char* hostname;
    const sockaddr* addr;
    size_t addr_len;
    const nfs_subversion* version_record;
    int proto;
    u32 minor_version;
    const char* own_address;  // version 4: what to tell the server our address is; none: the local one
};

struct nfs_server {
    nfs_client* owner_client;
    list_link client_servers_link;
    list_link volume_link;
    rpc_clnt* rpc;
    nfs_iostats* io_stats;  // one per CPU
    backing_dev_info bdi;
    bool bdi_registered;
    atomic_t writeback_pages;
    u32 mount_flags;
    u32 caps;
    u32 rsize, rsize_pages, wsize, wsize_pages, wtmult, dtsize;
    u16 port;
    u32 bsize;
    u32 acregmin, acregmax, acdirmin, acdirmax;  // jiffies
    u32 namlen;
    u32 options;
    struct {
        u64 major, minor;
    } fsid;
    u64 maxfilesize;
    nfs_time time_delta;
    unsigned long mount_time;
    super_block* super;
    dev_t dev;
    nfs_auth_info auth_info;
    atomic_t active_count;
    nfs_sockaddr mountd_addr;
    size_t mountd_addrlen;
    u32 mountd_version;
    u16 mountd_port;
    u16 mountd_protocol;
    rpc_retrans_policy timeout;  // the per-mount clone's current policy
    ::nlm_host* nlm_host;        // the server's lock manager, unless the mount locks locally
    void* v4;  // version 4: supported attributes and limits
    fscache_cookie* fscache;          // the mount's index in the local cache
    nfs_fscache_skey* fscache_key;    // its key, unique among the client's mounts
};

// ---- parsed mount ----

struct nfs_parsed_mount {
    u32 flags;
    u32 rsize, wsize, timeo, retrans;
    u32 acregmin, acregmax, acdirmin, acdirmax;
    u32 namlen;
    u32 options;
    u32 bsize;
    nfs_auth_info auth_info;
    u32 selected_flavour;
    char* client_address;
    u32 version, minor_version;
    char* fscache_uniq;
    bool need_mount;
    struct {
        nfs_sockaddr address;
        size_t addrlen;
        char* hostname;
        u32 version;
        u32 port;
        u16 transport;
    } mountd_part;
    struct {
        nfs_sockaddr address;
        size_t addrlen;
        char* hostname;
        char* export_path;
        u32 port;
        u16 transport;
    } server_part;
    // The family proto= / mountproto= named (0: none named).
    int proto_family, mountproto_family;
};

struct nfs_clone_req;

struct nfs_mount_ctx {
    // A new super block's set-up and the check of its root: nfs_fill_super
    // and nfs_set_sb_security for a mount, the clone forms for a submount.
    void (*fill_super)(super_block* sb, nfs_mount_ctx* ctx);
    int (*set_security)(super_block* sb, dentry* root, nfs_mount_ctx* ctx);
    nfs_parsed_mount* parsed;  // null for a submount
    nfs_fh* mntfh;
    const char* dev_name;      // kept with the root dentry: the start of its server path
    nfs_clone_req* clone;      // a submount's request, else null
};

// One submount to make: the parent's super block and the mount point, the
// new root's handle and attributes, and the security flavour.
struct nfs_clone_req {
    super_block* sb;
    dentry* mountpoint;
    nfs_fh* fh;
    nfs_fattr* fattr;
    u32 flavour;
};

// ---- records that cross the operations vector ----

struct nfs_fsinfo_res {
    nfs_fattr* fattr;
    u32 rtmax, rtpref, rtmult, wtmax, wtpref, wtmult, dtpref;
    u64 maxfilesize;
    nfs_time time_delta;
    u32 lease_time;
};
struct nfs_fsstat_res {
    nfs_fattr* fattr;
    u64 tbytes, fbytes, abytes, tfiles, ffiles, afiles;
};
struct nfs_pathconf_res {
    nfs_fattr* fattr;
    u32 linkmax, name_max;
};
struct nfs_dir_entry {
    u64 file_id, cookie, prev_cookie;
    const char* name;
    u32 name_len;
    bool eof;
    nfs_fh* fh;
    nfs_fattr* fattr;
    u8 d_type;
    nfs_server* server;
};

struct write_verifier {
    u8 data[8];
};

// Arguments and results of READ, WRITE and COMMIT.
struct pnfs_layout_segment;
struct nfs_open_context;
struct nfs_lock_context;
struct rw_call_args {
    nfs_fh* fh;
    u64 offset;
    u32 count;
    u32 pgbase;
    page** pages;
    u32 stable;  // 0 unstable, 1 data sync, 2 file sync
    // pNFS: the layout segment the call goes through (the header's
    // reference), the open it is for, and whether the layout already
    // declined it (then the server does it, and every later round).
    pnfs_layout_segment* lseg;
    nfs_open_context* ctx;
    nfs_lock_context* lock_ctx;  // the lock owner of the first request (a reference): version 4's stateid
    bool pnfs_redo;
};
struct rw_call_res {
    nfs_fattr* fattr;
    u32 count;
    int op_status;
    bool eof;
    u32 committed;
    write_verifier verf;
    bool ds_commit;  // written unstably to a pNFS data server: its COMMIT goes there
};
struct commit_call_args {
    nfs_fh* fh;
    u64 offset;
    u32 count;
};
struct commit_call_res {
    nfs_fattr* fattr;
    int op_status;
    write_verifier verf;
};

struct nfs_pgio_header;
struct nfs_open_context;
struct nfs_commit_data;

// Requests that wait for a COMMIT: an inode's, or one direct request's.
struct nfs_commit_queue {
    atomic_t rpcs_in_flight;  // COMMITs sent and not yet released
    unsigned long waiting_count;
    list_link waiting;  // nfs_page through queue_link, oldest first; guards: the owner's i_lock
};

// One asynchronous REMOVE of a hidden name, sent when its file's last
// user is gone.
struct nfs_unlink_job {
    list_link wait_link;  // on the directory's deferred_unlinks while it is blocked
    inode* dir;
    rpc_cred* cred;
    qstr name;
    nfs_fattr dir_attr;
    struct {  // the REMOVE arguments of versions 2 and 3
        nfs_fh* fh;
        const char* name;
        u32 len;
    } args;
    void* proto_call;  // the version's own call state (freed with the job)
};

// One asynchronous RENAME (a busy file moved to its hidden name).
struct nfs_rename_job {
    inode* old_dir;
    inode* new_dir;
    dentry* old_dentry;
    dentry* new_dentry;
    rpc_cred* cred;
    nfs_fattr old_dir_attr, new_dir_attr;
    struct {  // the RENAME arguments of version 3
        nfs_fh* old_fh;
        const char* old_name;
        u32 old_len;
        nfs_fh* new_fh;
        const char* new_name;
        u32 new_len;
    } args;
    struct {
        nfs_fattr* old_attr;
        nfs_fattr* new_attr;
    } res;
    void* proto_call;  // the version's own call state (freed with the job)
};

struct nfs_rpc_ops {
    u32 version;
    const dentry_operations* dentry_ops;
    const inode_operations* dir_inode_ops;
    const inode_operations* file_inode_ops;
    const file_operations* file_ops;
    int (*getroot)(nfs_server*, nfs_fh*, nfs_fsinfo_res*);
    dentry* (*try_mount)(int, const char*, nfs_mount_ctx*, const nfs_subversion*);
    int (*getattr)(nfs_server*, nfs_fh*, nfs_fattr*);
    int (*setattr)(dentry*, nfs_fattr*, iattr*);
    int (*lookup)(inode*, const qstr*, nfs_fh*, nfs_fattr*);
    int (*access)(inode*, const cred*, int* mask);  // null: decide from the mode bits
    int (*readlink)(inode*, page*, u32 pgbase, u32 len);
    int (*create)(inode*, dentry*, iattr*, int flags);
    int (*remove)(inode*, const qstr*);
    int (*rename)(inode*, const qstr*, inode*, const qstr*);
    int (*link)(inode*, inode*, const qstr*);
    int (*symlink)(inode*, dentry*, page*, u32 len, iattr*);
    int (*mkdir)(inode*, dentry*, iattr*);
    int (*rmdir)(inode*, const qstr*);
    int (*readdir)(dentry*, rpc_cred* cred, u64 cookie, page** pages, u32 count, bool plus);
    int (*mknod)(inode*, dentry*, iattr*, dev_t);
    int (*statfs)(nfs_server*, nfs_fh*, nfs_fsstat_res*);
    int (*fsinfo)(nfs_server*, nfs_fh*, nfs_fsinfo_res*);
    int (*pathconf)(nfs_server*, nfs_fh*, nfs_pathconf_res*);
    // What the file system under the handle supports, into the server
    // record before its limits are probed (null: the core's defaults).
    int (*server_capabilities)(nfs_server*, nfs_fh*);
    // Cuts rsize and wsize to what the transport's session can carry (null: nothing to cut to).
    void (*limit_io_sizes)(nfs_server*);
    int (*decode_dirent)(xdr_stream*, nfs_dir_entry*, bool plus);
    // Page I/O: synchronous calls of one transfer each.
    int (*read)(inode*, rw_call_args*, rw_call_res*);
    int (*write)(inode*, rw_call_args*, rw_call_res*);
    // Finds the mount's root handle before the server's limits are probed
    // (version 4 walks the export path; null: the MOUNT call gave it).
    int (*get_rootfh)(nfs_server*, nfs_mount_ctx*);
    nfs_client* (*alloc_client)(const nfs_client_init_args*);
    nfs_client* (*init_client)(nfs_client*, const rpc_retrans_policy*);
    void (*free_client)(nfs_client*);
    nfs_server* (*create_server)(nfs_mount_ctx*, const nfs_subversion*);
    // Submounts: the inner file system under a mount point (null: none are
    // made), and its server record from the parent's.
    vfsmount* (*submount)(nfs_server*, dentry*, nfs_fh*, nfs_fattr*);
    nfs_server* (*clone_server)(nfs_server*, nfs_fh*, nfs_fattr*, u32 flavour);
    // Version 4: whether a delegation covers the modes (FMODE_READ,
    // FMODE_WRITE), so that cached attributes need no asking; null: never.
    bool (*have_delegation)(inode*, u32 fmode);
    // Before a change of the file's name or owner: its dirty data goes out
    // and any delegation on it goes back to the server.
    int (*return_delegation)(inode*);
    // Drops the inode's cached ACLs when its attributes changed (null:
    // none are cached).
    void (*clear_acl_cache)(inode*);
    // Asynchronous page I/O: the procedure of a READ or WRITE the page-I/O
    // code builds, and the first look at its reply (-EAGAIN: the call was
    // restarted). Null: the page-I/O code runs read and write above in the
    // caller instead.
    // The set-up may pick another client for the task (in the params).
    void (*read_setup)(nfs_pgio_header*, rpc_message*, rpc_task_params*);
    int (*read_done)(rpc_task*, nfs_pgio_header*);
    void (*write_setup)(nfs_pgio_header*, rpc_message*, rpc_task_params*);
    int (*write_done)(rpc_task*, nfs_pgio_header*);
    // Before each send of such a call: non-zero when the task went to
    // sleep (it prepares again when woken) or was ended. Null: send.
    int (*pgio_rpc_prepare)(rpc_task*, nfs_pgio_header*);
    // The call's data goes (null: the per-call state is one allocation).
    void (*pgio_release)(nfs_pgio_header*);
    // Asynchronous REMOVE: the procedure, the task's step before each send
    // (it starts the call when nothing else is to be done first), and the
    // reply's look (0: restart). Null set-up: the hidden name is removed
    // synchronously.
    void (*unlink_setup)(rpc_message*, nfs_unlink_job*);
    void (*unlink_rpc_prepare)(rpc_task*, nfs_unlink_job*);
    int (*unlink_done)(rpc_task*, nfs_unlink_job*);
    // Asynchronous RENAME, as REMOVE above. Null set-up: renames are
    // synchronous.
    void (*rename_setup)(rpc_message*, nfs_rename_job*);
    void (*rename_rpc_prepare)(rpc_task*, nfs_rename_job*);
    int (*rename_done)(rpc_task*, nfs_rename_job*);
    // COMMIT, always a task: the procedure (the set-up may pick another
    // client for it, in the params), the step before each send (non-zero
    // when the task went to sleep or was ended; null: send), the reply's
    // look (-EAGAIN: the call was restarted) and the end of the call's
    // data (null: nothing of the version's). No set-up: writes are all
    // stable.
    void (*commit_setup)(nfs_commit_data*, rpc_message*, rpc_task_params*);
    int (*commit_rpc_prepare)(rpc_task*, nfs_commit_data*);
    int (*commit_done)(rpc_task*, nfs_commit_data*);
    void (*commit_release)(nfs_commit_data*);
    // The last reference to an open context went (null: nothing to do).
    void (*close_context)(nfs_open_context*, bool is_sync);
    // Version 4: looks up, creates (O_CREAT) and opens the context's
    // dentry under the directory in one call; the opened inode, or an
    // error pointer (null: no atomic open; the directory table has none).
    inode* (*open_context)(inode* dir, nfs_open_context*, int open_flags, iattr*, int* opened);
    // A byte-range lock request for the server's lock manager; before it,
    // whether the protocol can express the range (null: any range).
    int (*lock)(file*, int cmd, file_lock*);
    int (*lock_check_bounds)(const file_lock*);
};

struct nfs_subversion {
    fs_type* fstype;
    const rpc_version* rpc_vers;
    const nfs_rpc_ops* rpc_ops;
    const super_operations* super_ops;
    list_link link;
    const xattr_handler* const* xattr_handlers;  // the super blocks' (null: none)
};

// ---- inodes ----

struct nfs_access_cache;
struct nfs4_cached_acl;
struct pnfs_layout;

struct nfs_inode {
    u64 file_id;
    nfs_fh handle;
    unsigned long state_bits;
    u32 validity;
    unsigned long attr_read_time;
    unsigned long attr_timeout;
    unsigned long attr_timeout_start;
    u32 attr_generation;
    u32 dir_change_counter;
    list_link access_entries;    // nfs_access_cache, least recently used first
    list_link access_inode_link;  // on the access cache's inode list while NI_ACCESS_LRU_LISTED
    u32 cookie_verifier[2];
    u32 page_request_count;
    unsigned long last_update;  // jiffies of the last write into the page cache
    // Requests written unstably and waiting for COMMIT.
    nfs_commit_queue commit_queue;
    mutex inval_mutex;  // one page-cache invalidation at a time
    u32 open_writers;
    u32 open_files;
    list_link open_states;  // version 4: the server's open states of this file
    list_link open_contexts;  // nfs_open_context, newest first; guards: i_lock
    // Directories: 1 idle, 0 a lookup or listing runs, above 1 removals of
    // hidden names in flight plus one.
    atomic_t unlink_gate;
    list_link deferred_unlinks;  // nfs_unlink_job waiting for the gate; guards: i_lock
    waitqueue_head unlink_wait;
    spinlock_t states_lock;
    fscache_cookie* cache_cookie;  // the file in the local cache, or null
    nfs4_cached_acl* acl_cache;    // version 4: the ACL last read, under i_lock
    pnfs_layout* layout;           // version 4.1: the file's pNFS layout; guards: the client's layout_mutex
    u64 read_io, write_io;         // pNFS: bytes read and written while the layout lives; guards: i_lock
    inode base_inode;
};

constexpr unsigned NI_USE_READDIRPLUS = 0, NI_STALE = 1, NI_INVALIDATING = 3, NI_FLUSHING = 4,
                   NI_COMMITTING = 7,
                   NI_FSCACHE = 8,  // the local cache serves this file's pages
                   NI_ACCESS_LRU_LISTED = 9,
                   NI_RESEND_STABLE = 10,  // pages a restarted server lost go out stably
                   NI_LAYOUTCOMMIT_NEEDED = 11,   // writes through the layout the server's size lacks
                   NI_LAYOUTCOMMIT_RUNNING = 12;  // one LAYOUTCOMMIT at a time: a bit lock
constexpr u32 STALE_ATTRS = 0x1, STALE_DATA = 0x2, STALE_ATIME = 0x4, STALE_ACCESS = 0x8, STALE_ACL = 0x10,
              RECHECK_PAGECACHE = 0x20, RECHECK_FORCED = 0x40, STALE_LABEL = 0x80;

inline nfs_inode* NFS_I(const inode* i) { return container_of(const_cast<inode*>(i), nfs_inode, base_inode); }
inline nfs_server* NFS_SB(const super_block* sb) { return static_cast<nfs_server*>(sb->s_fs_info); }
inline nfs_server* NFS_SERVER(const inode* i) { return NFS_SB(i->i_sb); }
inline nfs_fh* NFS_FH(const inode* i) { return &NFS_I(i)->handle; }
inline rpc_clnt* NFS_CLIENT(const inode* i) { return NFS_SERVER(i)->rpc; }
inline const nfs_rpc_ops* NFS_PROTO(const inode* i) { return NFS_SERVER(i)->owner_client->rpc_ops; }
// [a, a + len) with wrap-around.
inline bool jiffies_within(unsigned long now, unsigned long a, unsigned long len) { return now - a < len; }
inline bool NFS_STALE(const inode* i) { return test_bit(NI_STALE, &NFS_I(i)->state_bits); }

// ---- calls between the parts ----

// client.cpp
extern "C" nfs_client* nfs_alloc_client(const nfs_client_init_args* args);
extern "C" void nfs_free_client(nfs_client* clp);
extern "C" void nfs_put_client(nfs_client* clp);
extern "C" nfs_client* nfs_init_client(nfs_client* clp, const rpc_retrans_policy* timeout);
// The client's own RPC client under FLAVOUR (nothing when it has one).
extern "C" int nfs_create_rpc_client(nfs_client* clp, const rpc_retrans_policy* timeout, u32 flavour);
extern "C" void nfs_init_timeout_values(rpc_retrans_policy* to, int proto, u32 timeo, u32 retrans);
extern "C" nfs_server* nfs_create_server(nfs_mount_ctx* ctx, const nfs_subversion* vers);
extern "C" void nfs_server_copy_userdata(nfs_server* target, const nfs_server* source);
extern "C" void nfs_free_server(nfs_server* server);
extern "C" nfs_client* nfs_get_client(const nfs_client_init_args* args, const rpc_retrans_policy* timeout);
nfs_client* nfs_next_client(nfs_client* prev);
extern "C" [[nodiscard]] int nfs_wait_client_init_complete(nfs_client* clp);
extern "C" int nfs_probe_fsinfo(nfs_server* server, nfs_fh* fh, nfs_fattr* fattr);
// A server record on its client's list (and the volume list), or off them.
extern "C" void nfs_server_insert_lists(nfs_server* s);
extern "C" void nfs_server_remove_lists(nfs_server* s);
// The first server record of CLP that PICK (called under the list lock,
// so it must not sleep) accepts, its super block held active for the
// caller (deactivate_super); null when none.
nfs_server* nfs_client_pick_server(nfs_client* clp, bool (*pick)(nfs_server*, void*), void* arg);
extern "C" nfs_server* nfs_clone_server(nfs_server* parent, nfs_fh* fh, nfs_fattr* fattr, u32 flavour);
nfs_server* nfs_clone_server_record(const nfs_server* parent);
nfs_server* nfs_clone_server_finish(nfs_server* s, const nfs_server* parent, nfs_fh* fh, nfs_fattr* fattr,
                                    u32 flavour);
// The server record's own RPC client: a clone of its client's under FLAVOUR.
extern "C" int nfs_init_server_rpcclient(nfs_server* server, const rpc_retrans_policy* timeout, u32 flavour);

// ---- submounts (namespace.cpp) ----
constexpr int NFS_PATH_CANONICAL = 1;
extern int nfs_mountpoint_expiry_timeout;  // jiffies
extern fs_type nfs_xdev_fs_type;
extern const inode_operations nfs_mountpoint_inode_operations;
extern const inode_operations nfs_referral_inode_operations;
vfsmount* nfs_d_automount(path* p);
vfsmount* nfs_submount(nfs_server* server, dentry* d, nfs_fh* fh, nfs_fattr* fattr);
extern "C" vfsmount* nfs_do_submount(dentry* d, nfs_fh* fh, nfs_fattr* fattr, u32 flavour);
extern "C" char* nfs_path(char** start_out, dentry* d, char* buffer, ssize_t buflen, unsigned flags);
void nfs_release_automount_timer();
int nfs_register_sysctl();
u32 nfs_block_size(u32 bsize);
void nfs_inc_stats(nfs_server* s, nfs_event ev);
void nfs_add_bytes(nfs_server* s, nfs_bytes which, u64 n);
void nfs_stats_sum(nfs_server* s, nfs_iostats* out);
int nfs_fs_proc_init();
extern "C" bool nfs_sockaddr_match_ipaddr(const sockaddr* a, const sockaddr* b);

// versions.cpp
extern const rpc_program nfs_program;
void register_nfs_version(nfs_subversion* v);
void unregister_nfs_version(nfs_subversion* v);
const nfs_subversion* get_nfs_version(u32 number);
void put_nfs_version(const nfs_subversion* v);
extern fs_type nfs_fs_type;
rpc_program_stats* nfs_rpc_stats();

// mount_clnt.cpp
struct mount_request {
    sockaddr* addr;
    size_t addrlen;
    const char* hostname;
    const char* dirpath;
    u32 version;
    u16 transport;
    nfs_fh* fh;
    bool noresvport;
    u32* flavour_count;
    u32* flavours;
};
int nfs_mount(mount_request* req);
void nfs_umount(const mount_request* req);

// options.cpp
void nfs_default_mount(nfs_parsed_mount* p);
int nfs_parse_mount_options(char* text, nfs_parsed_mount* p);
int nfs_complete_mount(nfs_parsed_mount* p, const char* dev_name);
int nfs_read_mount_record(const void* data, nfs_parsed_mount* p, nfs_fh* fh);
// Whether mount data is a binary record for the version's type (else
// option text), and the "nfs4" type's record.
bool nfs_is_mount_record(const void* data, u32 version);
int nfs4_read_mount_record(const void* data, nfs_parsed_mount* p);
void nfs_free_parsed(nfs_parsed_mount* p);
void nfs_show_mount_options(seq_file* m, nfs_server* s, bool showdefaults);
int nfs_show_options(seq_file* m, dentry* root);
int nfs_remount(super_block* sb, int* flags, char* data);
extern "C" bool nfs_auth_info_match(const nfs_auth_info* a, u32 flavour);

// super.cpp
dentry* nfs_try_mount(int flags, const char* dev_name, nfs_mount_ctx* ctx, const nfs_subversion* v);
extern "C" {
// The set-up of a new super block and the check of its root, for a mount
// and for a submount.
void nfs_fill_super(super_block* sb, nfs_mount_ctx* ctx);
void nfs_clone_super(super_block* sb, nfs_mount_ctx* ctx);
int nfs_set_sb_security(super_block* sb, dentry* root, nfs_mount_ctx* ctx);
int nfs_clone_sb_security(super_block* sb, dentry* root, nfs_mount_ctx* ctx);
}
extern const super_operations nfs_sops;
extern "C" {
int nfs_statfs(dentry* d, kstatfs* buf);
// The mount's server path (host, colon, export path) as its device name.
int nfs_show_devname(seq_file* m, dentry* root);
int nfs_show_path(seq_file* m, dentry* root);
int nfs_show_stats(seq_file* m, dentry* root);
}
// (nfs4super.cpp) The version-4 lines of a mount's statistics.
void nfs4_show_impl_id(seq_file* m, const nfs_server* s);
void nfs4_show_v4_stats(seq_file* m, const nfs_server* s);
dentry* nfs_fs_mount_version(int flags, const char* dev_name, void* data, u32 version);
extern "C" void nfs_umount_begin(super_block* sb);

// inode.cpp
void nfs_fattr_init(nfs_fattr* f);
// Stamps the record newer than every attribute record set up before it.
void nfs_fattr_set_barrier(nfs_fattr* f);
nfs_fattr* nfs_alloc_fattr();
void nfs_free_fattr(nfs_fattr* f);
nfs_fh* nfs_alloc_fhandle();
u32 nfs_inc_attr_generation_counter();
inode* nfs_fhget(super_block* sb, nfs_fh* fh, nfs_fattr* fattr);
int nfs_refresh_inode(inode* i, nfs_fattr* f);
int nfs_post_op_update_inode(inode* i, nfs_fattr* f);
int nfs_post_op_update_inode_force_wcc(inode* i, nfs_fattr* f);
// Inode's spinlock held; the record keeps its generation.
int nfs_post_op_update_inode_force_wcc_locked(inode* i, nfs_fattr* f);
int nfs_revalidate_inode(nfs_server* s, inode* i);
int __nfs_revalidate_inode(nfs_server* s, inode* i);
int nfs_revalidate_mapping(inode* i, address_space* mapping);
// For a caller that holds its own map lock (a new mapping of the file).
int nfs_revalidate_mapping_map_locked(inode* i, address_space* mapping);
bool nfs_attribute_timeout(inode* i);
bool nfs_attribute_cache_expired(inode* i);
void nfs_zap_caches(inode* i);
void nfs_zap_mapping(inode* i, address_space* mapping);
int nfs_sync_mapping(address_space* mapping);
// Around a byte-range or flock lock of the file: before one goes, the
// caller's writes under it are sent and its I/O in flight is waited for
// (0 or the wait's error); after one is granted, the file's caches are
// checked against the server.
int nfs_lock_flush_owner(file* filp);
void nfs_lock_granted(file* filp);
void nfs_zap_acl_cache(inode* i);
// The delegation return of versions without delegations: the dirty data
// goes out, nothing else is held.
int nfs_return_delegation(inode* i);
void nfs_invalidate_atime(inode* i);
void nfs_set_cache_invalid(inode* i, u32 flags);
void nfs_force_lookup_revalidate(inode* dir);
// A name of the file removed: its last link goes, and its attributes (the
// count of the others) are asked again.
void nfs_drop_nlink(inode* i);
u64 nfs_compat_user_ino64(u64 fileid);
int nfs_setattr(dentry* d, iattr* attr);
int nfs_getattr(vfsmount* mnt, dentry* d, stat_info* st);
void nfs_setattr_update_inode(inode* i, iattr* attr, nfs_fattr* f);
inode* nfs_alloc_inode(super_block* sb);
void nfs_destroy_inode(inode* i);
int nfs_drop_inode(inode* i);
void nfs_evict_inode(inode* i);
void nfs_clear_inode(inode* i);
int nfs_write_inode(inode* i, void* wbc);
int nfs_init_inodecache();
extern bool enable_ino64;

// dir.cpp
extern const dentry_operations nfs_dentry_operations;
extern const dentry_operations nfs4_dentry_operations;
extern unsigned long nfs_access_max_cachesize;
extern shrinker nfs_access_shrinker;
extern const file_operations nfs_dir_operations;
extern const address_space_ops nfs_dir_aops;
extern const inode_operations nfs_symlink_inode_operations;
dentry* nfs_lookup(inode* dir, dentry* d, unsigned flags);
int nfs_create(inode* dir, dentry* d, u16 mode, bool excl);
int nfs_mknod(inode* dir, dentry* d, u16 mode, dev_t rdev);
int nfs_mkdir(inode* dir, dentry* d, u16 mode);
int nfs_rmdir(inode* dir, dentry* d);
int nfs_unlink(inode* dir, dentry* d);
int nfs_symlink(inode* dir, dentry* d, const char* target);
int nfs_link(dentry* old, inode* dir, dentry* d);
int nfs_rename(inode* old_dir, dentry* old_d, inode* new_dir, dentry* new_d, unsigned flags);
int nfs_permission(inode* i, int mask);
int nfs_instantiate(dentry* d, nfs_fh* fh, nfs_fattr* f);
void nfs_access_zap_cache(inode* i);
void nfs_force_use_readdirplus(inode* dir);

// unlink.cpp
int nfs_sillyrename(inode* dir, dentry* d);
void nfs_free_unlink_job(nfs_unlink_job* job);
void nfs_complete_unlink(dentry* d, inode* i);
void nfs_dentry_iput(dentry* d, inode* i);
void nfs_block_sillyrename(inode* dir);
void nfs_unblock_sillyrename(inode* dir);
void nfs_wait_on_sillyrename(inode* dir);
// The prepare steps of versions that need nothing before the call.
void nfs_proc_unlink_rpc_prepare(rpc_task* task, nfs_unlink_job* job);
void nfs_proc_rename_rpc_prepare(rpc_task* task, nfs_rename_job* job);

// file.cpp and write.cpp
extern "C" const file_operations nfs_file_operations;
extern const address_space_ops nfs_file_aops;
int nfs_wb_all(inode* i);
int nfs_file_open(inode* i, file* f);
extern "C" int nfs_file_flush(file* f, void*);
extern "C" int nfs_file_release(inode* i, file*);
extern "C" ssize_t nfs_file_read(kiocb* iocb, iov_iter* to);
extern "C" ssize_t nfs_file_write(kiocb* iocb, iov_iter* from);
extern "C" loff_t nfs_file_llseek(file* f, loff_t offset, int whence);
int nfs_file_fsync(file* f, loff_t, loff_t, int);
extern "C" int nfs_file_fsync_commit(file* f, loff_t start, loff_t end, int datasync);
extern "C" int nfs_check_flags(int flags);
extern "C" ssize_t nfs_file_splice_read(file* f, loff_t* ppos, pipe_info* pipe, size_t len, unsigned flags);
extern "C" int nfs_file_mmap(file* f, void* vma);
extern "C" int nfs_lock(file* filp, int cmd, file_lock* fl);
extern "C" int nfs_flock(file* filp, int cmd, file_lock* fl);
int nfs_commit_inode(inode* i, int how);
void nfs_drop_commits(inode* i);

// nfs2.cpp
extern nfs_subversion nfs_v2;

// nfs3.cpp
extern nfs_subversion nfs_v3;
extern const nfs_rpc_ops nfs_v3_clientops;
extern const inode_operations nfs3_dir_inode_operations;
extern const inode_operations nfs3_file_inode_operations;
extern const rpc_version nfs_version3;
int nfs_stat_to_errno(u32 status);

}  // namespace nfs

// The exported calls by their plain names, as modules import them.
using nfs::nfs_check_flags, nfs::nfs_file_flush, nfs::nfs_file_fsync_commit, nfs::nfs_file_llseek, nfs::nfs_file_mmap, nfs::nfs_file_operations,
    nfs::nfs_file_read, nfs::nfs_file_release, nfs::nfs_file_splice_read, nfs::nfs_file_write, nfs::nfs_flock,
    nfs::nfs_lock;

#include "pagelist.h"
