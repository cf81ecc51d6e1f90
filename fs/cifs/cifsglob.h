// The SMB client's records and the calls its parts make of each other:
// connections with their demultiplex thread, sessions, tree connections,
// requests in flight, the dialect tables, mounts, inodes and open handles.
#pragma once

#include <asm/atomic.h>
#include <ulvek/backing-dev.h>
#include <ulvek/byteorder.h>
#include <ulvek/completion.h>
#include <ulvek/kref.h>
#include <ulvek/dcache.h>
#include <ulvek/fs.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/net.h>
#include <ulvek/nls.h>
#include <ulvek/rwsem.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/in6.h>

struct crypto_shash;
struct fscache_cookie;
struct page;
struct task_struct;
struct seq_file;
struct key;
struct key_type;

namespace cifs {

constexpr unsigned long CIFS_MAGIC_NUMBER = 0xFF534D42;
constexpr unsigned long SMB2_MAGIC_NUMBER = 0xFE534D42;  // statfs type of SMB2 and later mounts
constexpr u32 CIFSMaxBufSize_default = 16384;
constexpr u32 SMB_PORT = 445;  // the server's port when none is given
// The largest SMB1 header and parameters beside a buffer's data.
constexpr u32 MAX_CIFS_HDR_SIZE = 120;
constexpr u32 MAX_CIFS_SMALL_BUFFER_SIZE = 448;
constexpr unsigned CIFS_MAX_REQ = 32767;
constexpr unsigned CIFS_MAX_MIN_RCV = 64, CIFS_MAX_MIN_SMALL = 256;
constexpr u32 MAX_SMB2_HDR = 120;
constexpr u32 SMB2_MAX_IO = 65536;  // one credit's worth per read or write

// ---- states ----
enum : int { state_new = 0, state_good = 1, state_exiting = 2, state_need_reconnect = 3, state_need_negotiate = 4 };
enum : int {
    req_free = 0, req_allocated = 1, req_submitted = 2, req_received = 4, req_retry = 8, req_malformed = 0x10,
    req_shutdown = 0x20,
};

// Security types a mount may ask for.
enum : int { sec_unspecified = 0, sec_lanman = 1, sec_ntlm = 2, sec_ntlmv2 = 3, sec_rawntlmssp = 4, sec_kerberos = 5 };
// How an SMB1 server takes part in authentication (SMB2 always extended).
enum : u8 { auth_lanman = 0, auth_unencapsulated = 1, auth_extended = 2 };

// ---- mount flag bits of cifs_sb::mount_flags ----
constexpr u32 MF_NO_PERM = 0x1, MF_SET_UID = 0x2, MF_SERVER_INUM = 0x4, MF_DIRECT_IO = 0x8,
              MF_NO_XATTR = 0x10, MF_MAP_SPECIAL_CHR = 0x20, MF_POSIX_PATHS = 0x40, MF_UNX_EMUL = 0x80,
              MF_NO_BRL = 0x100, MF_CIFS_ACL = 0x200, MF_OVERR_UID = 0x400, MF_OVERR_GID = 0x800,
              MF_DYNPERM = 0x1000, MF_NOPOSIXBRL = 0x2000, MF_NOSSYNC = 0x4000, MF_FSCACHE = 0x8000,
              MF_MF_SYMLINKS = 0x10000, MF_MULTIUSER = 0x20000, MF_STRICT_IO = 0x40000,
              MF_RWPIDFORWARD = 0x80000, MF_POSIXACL = 0x100000, MF_CIFS_BACKUPUID = 0x200000,
              MF_CIFS_BACKUPGID = 0x400000, MF_MAP_SFM_CHR = 0x800000;

// ---- SMB2 wire constants ----
enum : u16 {
    SMB2_NEGOTIATE = 0, SMB2_SESSION_SETUP = 1, SMB2_LOGOFF = 2, SMB2_TREE_CONNECT = 3, SMB2_TREE_DISCONNECT = 4,
    SMB2_CREATE = 5, SMB2_CLOSE = 6, SMB2_FLUSH = 7, SMB2_READ = 8, SMB2_WRITE = 9, SMB2_LOCK = 10,
    SMB2_IOCTL = 11, SMB2_CANCEL = 12, SMB2_ECHO = 13, SMB2_QUERY_DIRECTORY = 14, SMB2_CHANGE_NOTIFY = 15,
    SMB2_QUERY_INFO = 16, SMB2_SET_INFO = 17, SMB2_OPLOCK_BREAK = 18, NUMBER_OF_SMB2_COMMANDS = 19,
};
constexpr u32 SMB2_FLAGS_SERVER_TO_REDIR = 0x1, SMB2_FLAGS_SIGNED = 0x8;
constexpr u32 SMB2_GLOBAL_CAP_DFS = 1, SMB2_GLOBAL_CAP_LEASING = 2, SMB2_GLOBAL_CAP_LARGE_MTU = 4;
constexpr u16 SMB2_NEGOTIATE_SIGNING_ENABLED = 1, SMB2_NEGOTIATE_SIGNING_REQUIRED = 2;

constexpr u32 STATUS_SUCCESS = 0, STATUS_PENDING = 0x00000103, STATUS_MORE_PROCESSING_REQUIRED = 0xC0000016,
              STATUS_END_OF_FILE = 0xC0000011, STATUS_NO_MORE_FILES = 0x80000006,
              STATUS_STOPPED_ON_SYMLINK = 0x8000002D, STATUS_BAD_NETWORK_NAME = 0xC00000CC;
constexpr u32 FSCTL_SRV_REQUEST_RESUME_KEY = 0x00140078, FSCTL_SRV_COPYCHUNK = 0x001440F2,
              FSCTL_SRV_COPYCHUNK_WRITE = 0x001480F2;

// Access, share, disposition and option bits of CREATE.
constexpr u32 FILE_READ_DATA = 0x1, FILE_WRITE_DATA = 0x2, FILE_APPEND_DATA = 0x4, FILE_READ_EA = 0x8,
              FILE_WRITE_EA = 0x10, FILE_EXECUTE = 0x20, FILE_READ_ATTRIBUTES = 0x80,
              FILE_WRITE_ATTRIBUTES = 0x100, DELETE = 0x10000, READ_CONTROL = 0x20000, SYNCHRONIZE = 0x100000,
              GENERIC_ALL = 0x10000000, GENERIC_WRITE = 0x40000000, GENERIC_READ = 0x80000000;
constexpr u32 FILE_SHARE_ALL = 7;
constexpr u32 FILE_SUPERSEDE = 0, FILE_OPEN = 1, FILE_CREATE = 2, FILE_OPEN_IF = 3, FILE_OVERWRITE = 4,
              FILE_OVERWRITE_IF = 5;
constexpr u32 CREATE_NOT_FILE = 0x1, CREATE_WRITE_THROUGH = 0x2, CREATE_NOT_DIR = 0x40,
              CREATE_DELETE_ON_CLOSE = 0x1000, CREATE_OPEN_BACKUP_INTENT = 0x4000,
              CREATE_OPEN_REPARSE_POINT = 0x200000;
constexpr u32 ATTR_READONLY = 0x1, ATTR_HIDDEN = 0x2, ATTR_SYSTEM = 0x4, ATTR_DIRECTORY = 0x10,
              ATTR_ARCHIVE = 0x20, ATTR_NORMAL = 0x80, ATTR_REPARSE = 0x400,
              ATTR_COMPRESSED = 0x800, ATTR_POSIX_SEMANTICS = 0x01000000;
constexpr u8 CIFS_CACHE_READ = 1, CIFS_CACHE_HANDLE = 2, CIFS_CACHE_WRITE = 4;
constexpr u8 SMB2_OPLOCK_LEVEL_NONE = 0, SMB2_OPLOCK_LEVEL_II = 1, SMB2_OPLOCK_LEVEL_EXCLUSIVE = 8,
             SMB2_OPLOCK_LEVEL_BATCH = 9, SMB2_OPLOCK_LEVEL_LEASE = 0xFF;
// What an open reports for a lease whose break is in progress: the
// inode's caching level stays as it is (the break will set it).
constexpr u8 SMB2_OPLOCK_NOCHANGE = 0x99;

// ---- the dialect tables ----

struct cifs_tcp_session;
struct cifsInodeInfo;
struct cifs_ses;
struct cifs_tcon;
struct smb_rqst;

struct smb_version_values {
    const char* dialect_label;
    u16 dialect_code;
    u32 req_caps;
    u32 large_lock_flag, exclusive_lock_flag, shared_lock_flag, unlock_flag;
    u32 header_len, max_header_len, read_rsp_len;
    u16 lock_command;
    u32 unix_cap_bit, nt_find_cap_bit, large_files_cap_bit;
    u16 signing_enabled_bits, signing_required_bits;
    u32 lease_ctx_len;
};

struct cifs_open_parms;
struct smb2_file_all_info;
struct cifs_search_info;
struct cifs_sb_info;
struct cifs_fid;
// One target of a DFS path as the server refers it.
struct dfs_referral {
    int ref_flags;
    int consumed;  // local bytes of the asked path the referral covers
    int server_kind;
    int entry_flags;
    char* dfs_path;
    char* target_unc;
};
struct cifsFileInfo;
struct cifs_volume_info;
struct cifs_lock_entry;
// What a Unix set-information request changes (NO_CHANGE_64: the owner
// or group stays).
constexpr u64 NO_CHANGE_64 = ~0ULL;
struct cifs_unix_set_info_args {
    u16 mode;  // with the file type for a new special file
    u64 uid, gid;
    dev_t device;
    bool keep_mode;  // the mode is left as it is
};
struct cifs_readdata;
struct cifs_writedata;

// What the dialect-neutral code asks of a dialect. Empty slots are not
// supported by it.
struct smb_version_operations {
    bool smb1;
    // frames
    int (*sign_rqst)(smb_rqst* rqst, cifs_tcp_session* server, u32* resp_seq);
    int (*verify_signature)(smb_rqst* rqst, cifs_tcp_session* server, u32 seq);
    int (*calc_signature)(smb_rqst* rqst, cifs_tcp_session* server);
    int (*status_to_errno)(const u8* hdr, bool log);
    int (*check_message)(u8* buf, u32 length);
    bool (*is_valid_oplock_break)(const u8* buf, cifs_tcp_session* server);
    // connection, session and tree
    int (*negotiate)(unsigned xid, cifs_ses* ses);
    int (*sess_setup)(unsigned xid, cifs_ses* ses, nls_charset* nls);
    int (*logoff)(unsigned xid, cifs_ses* ses);
    int (*tcon)(unsigned xid, cifs_ses* ses, const char* tree, cifs_tcon* tcon, nls_charset* nls);
    int (*tdis)(unsigned xid, cifs_tcon* tcon);
    int (*generate_smb3signingkey)(cifs_ses* ses);
    int (*validate_negotiate)(unsigned xid, cifs_tcon* tcon);
    // handles
    int (*open)(unsigned xid, cifs_open_parms* oparms, const u16* path, u8* oplock, smb2_file_all_info* attrs);
    int (*close)(unsigned xid, cifs_tcon* tcon, u64 pfid, u64 vfid);
    int (*flush)(unsigned xid, cifs_tcon* tcon, u64 pfid, u64 vfid);
    int (*query_info)(unsigned xid, cifs_tcon* tcon, u64 pfid, u64 vfid, smb2_file_all_info* data);
    int (*queryfs)(unsigned xid, cifs_tcon* tcon, u64 pfid, u64 vfid, kstatfs* fsdata);
    int (*set_info)(unsigned xid, cifs_tcon* tcon, u64 pfid, u64 vfid, u8 cls, const u8* data, u32 size,
                    const u8* data2, u32 size2);
    // a synchronous read or write on the handle for process pid
    int (*read)(unsigned xid, cifs_tcon* tcon, const cifs_fid* fid, u32 pid, u64 offset, u32 len, u8* dst,
                u32* nread);
    int (*write)(unsigned xid, cifs_tcon* tcon, const cifs_fid* fid, u32 pid, u64 offset, u32 len, const u8* src,
                 u32* nwritten);
    // one byte-range lock or unlock on the server for the lock owner's
    // process pid (SMB1 names it in the range: an unlock must name the
    // process that locked); shared: a read lock; wait: block on the
    // server instead of failing at once
    int (*mand_lock)(unsigned xid, cifs_tcon* tcon, const cifs_fid* fid, u32 pid, u64 offset, u64 length,
                     bool shared, bool unlock, bool wait);
    // many byte-range locks in one request, none waiting (the cached
    // ones a break hands over), or many unlocks of granted ones; empty:
    // one mand_lock each
    int (*mand_lockv)(unsigned xid, cifs_tcon* tcon, const cifs_fid* fid, const cifs_lock_entry* const* locks,
                      u32 count, bool unlock);
    // a POSIX byte-range lock (SMB1 Unix extensions): type 0 read, 1
    // write, 2 unlock; a lock to fill makes it a test
    int (*posix_lock)(unsigned xid, cifs_tcon* tcon, const cifs_fid* fid, u32 pid, u64 start, u64 length,
                      file_lock* test, u16 type, bool wait);
    // names: a file removed, a directory made or removed by its path
    int (*delete_file)(unsigned xid, cifs_tcon* tcon, const char* path, cifs_sb_info* cifs_sb);
    int (*mkdir)(unsigned xid, cifs_tcon* tcon, const char* path, cifs_sb_info* cifs_sb);
    int (*rmdir)(unsigned xid, cifs_tcon* tcon, const char* path, cifs_sb_info* cifs_sb);
    int (*rename_path)(unsigned xid, cifs_tcon* tcon, const char* from, const char* to, cifs_sb_info* cifs_sb);
    // The same, refused (EEXIST) when the target exists.
    int (*rename_noreplace)(unsigned xid, cifs_tcon* tcon, const char* from, const char* to, cifs_sb_info* cifs_sb);
    int (*create_hardlink)(unsigned xid, cifs_tcon* tcon, const char* from, const char* to, cifs_sb_info* cifs_sb);
    // SMB1 Unix extensions: the 100-byte Unix basic record of a path,
    // link texts, and modes
    int (*query_path_unix)(unsigned xid, cifs_tcon* tcon, const char* path, cifs_sb_info* cifs_sb, u8* rec);
    int (*query_symlink)(unsigned xid, cifs_tcon* tcon, const char* path, cifs_sb_info* cifs_sb, char** target);
    int (*create_symlink)(unsigned xid, cifs_tcon* tcon, const char* path, const char* target,
                          cifs_sb_info* cifs_sb);
    // an open with POSIX flags (SMB_O_*) and mode, the file's Unix basic
    // record back; *oplock in: non-zero to ask for an oplock, out: the
    // caching granted (cache_* bits, with CIFS_CREATE_ACTION when the
    // file was made)
    int (*posix_create)(unsigned xid, cifs_tcon* tcon, u32 posix_flags, u64 mode, cifs_fid* fid, u8* rec,
                        u32* oplock, const char* path, cifs_sb_info* cifs_sb);
    int (*unix_set_path_info)(unsigned xid, cifs_tcon* tcon, const char* path, cifs_sb_info* cifs_sb,
                              const cifs_unix_set_info_args* args);
    // directory searches
    int (*query_dir_first)(unsigned xid, cifs_tcon* tcon, const char* path, cifs_sb_info* cifs_sb,
                           cifs_search_info* s);
    int (*query_dir_next)(unsigned xid, cifs_tcon* tcon, cifs_search_info* s);
    void (*close_dir)(unsigned xid, cifs_tcon* tcon, cifs_search_info* s);
    // caching rights: acknowledges a break of the handle's oplock or of
    // its inode's lease down to the given caching level
    int (*oplock_response)(unsigned xid, cifs_tcon* tcon, cifsFileInfo* cfile, u8 level);
    // an echo that keeps an idle connection known to be alive
    int (*echo)(cifs_tcp_session* server);
    // where a DFS path lives (asked over the session's IPC$ tree)
    int (*GetDFSRefer)(unsigned xid, cifs_ses* ses, const char* path, dfs_referral** refs, unsigned* count,
                       nls_charset* nls, int remap);
    // a path's extended attributes: one value (a name given) or the list
    // of names; one set, or removed with no value
    ssize_t (*QAllEAs)(unsigned xid, cifs_tcon* tcon, const char* path, const char* name, char* buf, size_t size,
                       cifs_sb_info* cifs_sb);
    int (*SetEA)(unsigned xid, cifs_tcon* tcon, const char* path, const char* name, const void* value, u16 size,
                 cifs_sb_info* cifs_sb);
    // allocate, zero or punch a range of an open file
    long (*fallocate)(file* f, cifs_tcon* tcon, int mode, loff_t off, loff_t len);
    // reads and writes sent without waiting: 0 once sent, the record's
    // done_work then runs exactly once with its status
    int (*async_readv)(cifs_readdata* rdata);
    int (*async_writev)(cifs_writedata* wdata);
    // a READ response's fixed part (through read_rsp_len of the values):
    // its form, where its data start and how many there are
    bool (*read_rsp_valid)(const u8* hdr);
    u32 (*read_data_offset)(const u8* hdr);
    u32 (*read_data_length)(const u8* hdr);
    // the bytes a WRITE response (a whole frame) says were written, or EIO
    s64 (*write_rsp_count)(const u8* frame, u32 len);
    // tells the server to give up a request nobody waits for any more
    // (hdr: the SMB header of the request)
    int (*send_cancel)(cifs_tcp_session* server, const u8* hdr);
    // marks an open file compressed on the server
    int (*set_compression)(unsigned xid, cifs_tcon* tcon, cifsFileInfo* cfile);
    // the server copies len bytes of one open file into another
    int (*clone_range)(unsigned xid, cifsFileInfo* src, cifsFileInfo* dst, u64 src_off, u64 len, u64 dst_off);
    // SMB1: the attributes of a path without opening it (null: open it
    // and ask the handle)
    // (*symlink: the path is a reparse point the server will not open,
    // a symbolic link)
    int (*query_path_info)(unsigned xid, cifs_tcon* tcon, const char* path, cifs_sb_info* cifs_sb,
                           smb2_file_all_info* info, bool* symlink);
    // reserves credits for one read or write of up to size bytes: *num
    // the bytes it may carry, *credits those reserved (0: the request
    // takes its one credit when sent). Empty: the whole size, no credits.
    int (*wait_mtu_credits)(cifs_tcp_session* server, u32 size, u32* num, u32* credits);
    // the dialect's lines of a share in /proc/fs/cifs/Stats, and their reset
    void (*print_stats)(seq_file* m, cifs_tcon* tcon);
    void (*clear_stats)(cifs_tcon* tcon);
    // sets an inode's caching level from an open's grant (cache_* bits,
    // or SMB2_OPLOCK_NOCHANGE); with purge, also whether the lease's
    // epoch says its state changed unseen
    void (*set_oplock_level)(cifsInodeInfo* ci, u32 oplock, u32 epoch, bool* purge);
    // what the share is, asked once a mount has its tree (empty: the
    // dialect's tree connect asks itself)
    void (*qfs_tcon)(unsigned xid, cifs_tcon* tcon);
    // the share's capabilities and flags in DebugData (SMB 3)
    void (*dump_share_caps)(seq_file* m, cifs_tcon* tcon);
    // a mount's write and read sizes from its options and what the
    // server and share offer (empty: negotiate_io_size)
    u32 (*negotiate_wsize)(cifs_tcon* tcon, const cifs_volume_info* vol);
    u32 (*negotiate_rsize)(cifs_tcon* tcon, const cifs_volume_info* vol);
};

extern const smb_version_operations smb1_operations, smb20_operations, smb21_operations, smb30_operations;
void smb21_set_oplock_level(cifsInodeInfo* ci, u32 oplock, u32 epoch, bool* purge);
void smb3_set_oplock_level(cifsInodeInfo* ci, u32 oplock, u32 epoch, bool* purge);
// The caching a lease create context of a create's answer grants
// (SMB2_OPLOCK_NOCHANGE while its break is in progress); *epoch: its
// epoch (SMB 3's version of the context), else 0.
u8 smb2_parse_lease_buf(const u8* ctx, u32 data_len, u32* epoch);
u8 smb3_parse_lease_buf(const u8* ctx, u32 data_len, u32* epoch);
// The lease state asked for with a requested oplock level.
u32 smb2_lease_state_of(u8 oplock_level);
extern const smb_version_values smb1_values, smb20_values, smb21_values, smb30_values, smb302_values;

// ---- records ----

struct kvec_list {
    kvec* iov;
    unsigned n;
};

// A request to send: vectors, the first beginning with the 4-byte length.
struct smb_rqst {
    kvec* vectors;
    unsigned vector_count;
};

struct MidQEntry;
// A receive handler reads the rest of its response off the socket itself
// (the demultiplex thread has read the length prefix and the header into
// hdr); a negative result is a socket error. A callback completes an
// asynchronous request on the demultiplex thread (or at a reconnect or the
// teardown) and frees its entry.
using mid_receive_t = int (*)(cifs_tcp_session* server, MidQEntry* mid, const u8* hdr, u32 frame_len);
using mid_callback_t = void (*)(MidQEntry* mid);

struct MidQEntry {
    list_link mid_link;
    mid_receive_t receive_fn;  // null: the thread reads the frame into a buffer
    mid_callback_t done_fn;    // null: a synchronous caller waits
    void* done_arg;
    cifs_tcp_session* conn;
    u64 mid;
    s32 owner_pid;
    unsigned long alloc_time;
    u8* response;  // the whole frame, length prefix included
    u32 resp_len;
    int req_state;
    u16 cmd;
    u16 credits_granted;
    u32 resp_seq;  // SMB1 signing: the sequence number of the response
    // A waiter's answer as the demultiplex thread found it: 0, EIO (it
    // answers another command) or EACCES (it fails its signature).
    int answer_error;
    bool blocking;  // sent as CIFS_BLOCKING_OP: the server may hold it long
};

struct cifs_sockaddr {
    union {
        sockaddr sa;
        sockaddr_in sin;
        sockaddr_in6 sin6;
        u8 raw[128];
    };
    // The port (host order) of an IPv4 or IPv6 address, else 0.
    u16 port() const {
        return sa.sa_family == AF_INET6 ? ntohs(sin6.sin6_port) : sa.sa_family == AF_INET ? ntohs(sin.sin_port) : 0;
    }
    int len() const { return sa.sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }
};
// Stores the port of an IPv4 or IPv6 address; other families keep none.
inline void cifs_set_port(cifs_sockaddr* a, u16 port) {
    if (a->sa.sa_family == AF_INET6) a->sin6.sin6_port = htons(port);
    else if (a->sa.sa_family == AF_INET) a->sin.sin_port = htons(port);
}

struct cifs_fid {
    u64 persistent_fid, volatile_fid;
    u32 lease_epoch;   // of the lease an SMB 3 create granted
    bool purge_pages;  // the lease moved on unseen: the cached pages go
};

// A break the server sent, as its dialect read it: a lease break names a
// lease key, an oplock break a handle.
struct cifs_break {
    bool lease, ack;
    u8 level;  // the cache_* rights left
    cifs_fid fid;
    u8 lease_key[16];
};

struct cifs_tcp_session {
    list_link tcp_ses_link;
    list_link sessions;
    int conn_refs;
    char* host_name;
    cifs_sockaddr dest_addr, src_addr;
    socket* sock;
    task_struct* demux_task;
    int conn_state;  // guards: GlobalMid_Lock
    mutex srv_mutex;
    list_link pending_mids;
    // The entry whose answer the demultiplex thread has found and is
    // reading or completing (off pending_mids' view for a cancel); guards:
    // GlobalMid_Lock. Its end wakes response_q.
    MidQEntry* receiving;
    const super_block* receiving_sb;  // the mount of its read or write, if any
    waitqueue_head response_q, request_q;
    spinlock credit_lock;
    int credit_count;
    int echo_credit, break_credit;  // kept back for echoes and break acknowledgements
    bool echoes_enabled;            // the server grants enough to echo; guards: credit_lock
    int requests_on_wire;
    u64 next_mid;  // guards: srv_mutex
    const smb_version_operations* dialect_ops;
    const smb_version_values* dialect_vals;
    u16 dialect_rev;
    u16 security_mode;
    u16 neg_security_mode;  // the signing mode our negotiate offered
    u32 server_caps;
    u32 max_buf, smb2_max_read, smb2_max_write;
    bool signing, session_established;
    bool sign_required_by_mount;
    bool oplocks_enabled;  // and enough to ask for oplocks; guards: credit_lock
    u32 sign_seq;
    int bad_signatures;  // on this socket; guards: credit_lock
    crypto_shash* hmac_sha256_tfm;  // signing, under srv_mutex
    crypto_shash* cmac_aes_tfm;
    // Responses are checked with transforms of their own, two at once (one
    // a CPU), so that checking neither waits for senders nor for another.
    mutex verify_mutex[2];
    crypto_shash* verify_tfm[2];
    crypto_shash* md5_tfm;  // SMB1 signing, under srv_mutex
    unsigned next_completion_cpu;  // the last CPU given a completion
    crypto_shash* hmacmd5_tfm;
    u8 client_guid[16];
    // NetBIOS names of the session request on port 139 (a first byte of
    // 0: the defaults)
    char client_nb_name[16], server_nb_name[16];
    unsigned long last_response;
    unsigned long last_connect;  // when the socket was last made, for the pause between reconnects
    bool nosharesock;
    bool hard;
    bool no_block_send;  // "noblocksend": sends do not wait for room in the socket
    bool no_autotune;    // "noautotune": fixed, larger socket buffers
    bool reconnecting;  // the thread is between sockets
    // SMB1: the key of the first session, a copy of its authentication
    // key (the NTLMSSP session key, or the NTLM and NTLMv2 session key with
    // the response after it); changed under srv_mutex and every
    // verify_mutex, read under either
    u8* signing_key;
    u32 signing_key_len;
    // SMB1: how the server authenticates (negotiated), and its challenge
    // for the NTLM and NTLMv2 responses
    u8 auth_flavor;
    u8 crypt_key[8];
    u32 smb1_caps;       // SMB1: the server's capabilities
    int smb1_time_adj;   // SMB1: seconds the server's local times are behind UTC
    u16 smb1_max_mpx;
    // Mechanisms the server's SPNEGO token offers (set only by its decoding).
    bool sec_ntlmssp, sec_kerberosu2u, sec_kerberos, sec_mskerberos;
    // Acknowledgements of lease breaks that only pending opens held, queued
    // and not yet sent: a server that floods breaks (and holds back the
    // credits to answer them) keeps no more than a few.
    atomic_t lease_acks_queued;
    delayed_work echo_work;
    fscache_cookie* cache_cookie;  // this server's index in the local cache, or null
};

struct ntlmssp_exchange {
    bool sesskey_per_smbsess;
    u32 server_flags;
    u8 ciphertext[16];
    u8 cryptkey[8];
};

struct cifs_auth_key {
    u8* response;
    u32 len;
};

struct cifs_ses {
    list_link smb_ses_link;
    list_link tcons;
    mutex session_mutex;
    // The task connecting the session and a tree again under
    // session_mutex: the requests it makes meanwhile pass the gate.
    task_struct* reconnect_owner;
    cifs_tcp_session* conn;
    int ses_refs;
    int ses_state;
    u64 session_id;
    u32 local_uid;
    u32 cred_uid;  // whose Kerberos credentials the helper is to use
    bool unix_ext;  // SMB1: Unix extensions were offered at the set-up
    char server_name[82];
    char* username;
    char* domain;
    char* password;
    nls_charset* local_nls;  // what the credentials are written in (a reference), or null
    cifs_auth_key auth_response;
    // What the server's SMB1 session set-up answer named (absent when not)
    char *server_os, *server_nos, *server_domain;
    int security_type;
    bool signing;
    u16 setup_flags;
    u8 smb3_signing_key[16];
    ntlmssp_exchange* ntlmssp;
    bool reconnect_needed;
    u32 ipc_tree_id;  // the IPC$ tree of DFS referral requests, 0 until made
};

// The SMB1 statistics of a tree connection, one counter each.
enum smb1_stat : u8 {
    SMB1_OPLOCK_BRKS, SMB1_READS, SMB1_WRITES, SMB1_FLUSHES, SMB1_LOCKS, SMB1_HARDLINKS, SMB1_SYMLINKS,
    SMB1_OPENS, SMB1_CLOSES, SMB1_DELETES, SMB1_POSIXOPENS, SMB1_POSIXMKDIRS, SMB1_MKDIRS, SMB1_RMDIRS,
    SMB1_RENAMES, SMB1_T2RENAMES, SMB1_FFIRST, SMB1_FNEXT, SMB1_FCLOSE, SMB1_STAT_COUNT
};

struct cifs_tcon {
    list_link tcon_link;
    int tc_refs;
    list_link open_files;
    list_link pending_open_list;  // pending_open records; guards: cifs_file_list_lock
    cifs_ses* owner_ses;
    char tree_name[1285];
    char native_fs[64];  // SMB1: the file system the tree connect named, or empty
    u32 tree_id;
    u32 share_flags, share_caps, max_access;
    int tree_state;
    bool hard, nocase, seal, is_ipc, reconnect_needed, bad_share_name;
    bool local_lease;  // leases are granted locally without caching rights
    bool sparse_unsupported;  // the share refused to make a file sparse
    // The server-side copy limits assumed until the server names its own.
    u32 chunk_count_max, chunk_bytes_max, copy_bytes_max;
    atomic_t requests_sent;
    atomic_t smb2_com_sent[NUMBER_OF_SMB2_COMMANDS];
    atomic_t smb2_com_failed[NUMBER_OF_SMB2_COMMANDS];
    atomic_t smb1_stats[SMB1_STAT_COUNT];  // what the SMB1 commands sent
    spinlock_t stat_lock;  // guards: bytes_read, bytes_written
    u64 bytes_read, bytes_written;
    u8 fs_attr_info[64];  // the share's file-system attributes (SMB1: after the tree connect)
    u8 fs_dev_info[8];    // its device type and characteristics
    u32 sector_flags, optimal_sector_size;  // SMB 3: the share's sector-size information
    u64 unix_caps;      // SMB1 Unix extension capabilities in use
    bool unix_enabled;  // SMB1 Unix extensions are used on this share
    bool posix_open_broken;  // the server refused a POSIX open: none again
    // Tree connects made again after a lost connection: a search started
    // before one holds an id the server has given up (or given to another).
    u32 reconnects;
    bool nounix;        // the mount asked for none
    fscache_cookie* cache_cookie;  // the share's index in the local cache, or null
    u64 root_ino;                  // server inode number of the share's root
};

// The parsed mount options.
struct cifs_volume_info {
    char* username;
    char* password;
    char* domain;
    char* unc;
    char* iocharset;
    char source_nb_name[16];
    char target_nb_name[16];
    u32 key_uid, local_uid, local_gid, backupuid, backupgid;
    u16 file_mode, dir_mode;
    int security_type;
    bool signing;
    bool hard, intr, setuids, forceuid, forcegid, dynperm, noperm, noacl, cifsacl;
    bool uid_specified, gid_specified, backupuid_set, backupgid_set;
    bool nouser_xattr, serverino, cache_none, cache_strict, mapposix, mapchars, posixpaths, nounix, sfu,
        anonymous, nocase, nobrl, forcemand, seal, nodfs, locallease, noblocksend, noautotune, nostrictsync,
        fsc, mfsymlinks, multiuser, rwpidforward;
    bool nosharesock;
    u32 rsize, wsize;
    u32 actimeo;
    const smb_version_operations* dialect_ops;
    const smb_version_values* dialect_vals;
    char* prefix_path;
    cifs_sockaddr dest_addr, src_addr;
    u16 port;
    nls_charset* charset;
};

struct cifs_sb_info {
    cifs_tcon* tcon;
    nls_charset* charset;
    u32 rsize, wsize, actimeo;
    u32 uid, gid;
    u32 backupuid, backupgid;  // MF_CIFS_BACKUPUID / MF_CIFS_BACKUPGID
    u16 file_mode, dir_mode;
    u32 mount_flags;
    char* mount_data;
    char* prefix_path;
    backing_dev_info bdi;
    bool bdi_registered;
    // multiuser: one tree connection per user besides the mount's own
    list_link tlinks;
    mutex tlinks_mutex;  // guards: tlinks, and each link's refs, in_tree, pending and last_used
    waitqueue_head tlink_wq;  // a user's link built
    delayed_work prune_tlinks;  // drops links nobody used for a while
};

// A user's tree connection on a multiuser mount, or why there is none.
struct cifs_tlink {
    list_link link;
    u32 link_uid;
    cifs_tcon* link_tcon;  // an error pointer after a failed attempt
    unsigned long last_used;
    cifs_sb_info* owner;
    int link_refs;  // operations and open files using it now
    bool in_tree;   // listed in the mount's tlinks
    bool pending;   // its tree connection is being built (tlink_wq wakes its waiters)
};


struct cifsFileInfo {
    list_link tlist;  // in the tree connection's open_files
    list_link flist;  // in the inode's open files
    cifs_fid fid;
    dentry* file_dentry;
    cifs_tcon* tcon;
    cifs_tlink* tlink;  // the reference that keeps tcon (null: the mount's own)
    u32 f_flags;
    int count;  // guards: cifs_file_list_lock
    bool invalid_handle;
    // Bit 0 is held while the handle is opened again: concurrent reopens
    // run one at a time (zero, unheld, needs no set-up).
    unsigned long reopen_lock;
    int pid;
    u32 owner_uid;  // file-system user id of the opener
    // Caching rights: what this handle's open was granted (cache_* bits),
    // and the break the work item carries out (guards: cifs_file_list_lock).
    u8 oplock;
    u8 break_to;
    bool break_ack, break_cancelled;
    bool break_lease;  // the break named the lease, not the handle: so is its acknowledgement
    work_item break_work;
};

struct cifsInodeInfo {
    list_link openFileList;  // guards: cifs_file_list_lock
    u32 cifsAttrs;
    unsigned long attr_time;  // jiffies when the attributes were read; 0 stale
    u64 uniqueid;
    u64 server_eof;
    u64 createtime;
    u8 lease_key[16];
    u32 cache_level;  // cache_read | cache_handle | cache_write
    u32 lease_epoch;  // of the last lease state seen (SMB 3)
    bool invalid_mapping;
    // A break in progress holds back new cached writers; the break waits
    // for the writers already copying into the page cache.
    bool break_pending;
    int writers;  // guards: vfs_inode.i_lock
    waitqueue_head break_wq;
    // Byte-range locks taken while the inode holds write caching are kept
    // here only (the server hears of them at the break that ends it).
    rw_semaphore lock_sem;  // guards: brlocks_cacheable, cached_locks, server_locks
    bool brlocks_cacheable;
    list_link cached_locks;  // of cifs_lock_entry
    list_link server_locks;  // of cifs_lock_entry: Windows-kind locks the server granted us
    u32 cached_lock_count;   // written under lock_sem, read by /proc/fs/cifs/DebugData
    fscache_cookie* cache_cookie;  // the file's data in the local cache, or null
    inode vfs_inode;
};

// A byte-range lock the server has not been told of yet.
struct cifs_lock_entry {
    list_link lock_link;
    cifsFileInfo* handle;  // the open it was taken through
    void* owner;           // the lock owner of the file lock
    u64 range_start, range_length;
    u32 pid;  // of its owner's process (POSIX locks name it)
    bool shared;
    bool sent;  // pushed and granted (its batch succeeded)
};
// What a lock-conflict check is for: a lock test or a lock, a read, a write.
constexpr int CIFS_LOCK_OP = 0, CIFS_READ_OP = 1, CIFS_WRITE_OP = 2;

// One asynchronous read: the data go straight from the socket into the
// destination vectors (page-cache pages, or an uncached reader's private
// pages).
constexpr u32 CIFS_IO_MAX_VECS = 64;  // pages of the largest request
constexpr u32 CIFS_IO_MAX_BYTES = CIFS_IO_MAX_VECS * 4096;
struct cifs_readdata {
    kref refs;
    list_link batch_entry;  // in an uncached reader's list of pieces
    completion completed;   // signalled by the uncached completion
    cifsFileInfo* handle;   // a reference, dropped at the release
    address_space* target_mapping;
    u64 file_offset;
    u32 length;    // bytes asked for
    u32 received;  // bytes placed in the destination so far
    int io_pid;
    int status;
    work_item done_work;  // on cifsiod once the response is handled
    u32 hdr_len;          // bytes of hdr holding the response before its data
    u32 resp_seq;         // SMB1 signing: the response's sequence number
    u32 credits;          // reserved for it by wait_mtu_credits (0: none)
    u8 hdr[4 + 64 + 16 + 368];
    page* page_array[CIFS_IO_MAX_VECS];
    u32 page_count;
    kvec vecs[CIFS_IO_MAX_VECS];
    u32 nvecs;
    // On a signing connection the payload lands in pages of the record's
    // own, and reaches vecs only once the signature over it holds.
    page* bounce[CIFS_IO_MAX_VECS];
    u32 bounce_count;
    bool verified;  // checked by the demultiplex thread as it came
    // Reads the payload of len bytes from the socket into the record
    // (counting received as it goes): the bytes read, or a socket error.
    // Null: straight into vecs.
    int (*fill_pages)(cifs_tcp_session* server, cifs_readdata* rdata, u32 len);
};

// One asynchronous write, from page-cache pages or an uncached writer's
// private pages.
struct cifs_writedata {
    kref refs;
    list_link batch_entry;
    completion completed;
    int sync_kind;  // 1: integrity (the caller waits for every page)
    work_item done_work;
    cifsFileInfo* handle;
    u64 file_offset;
    int io_pid;
    u32 length;
    int status;
    u32 credits;  // reserved for it by wait_mtu_credits (0: none)
    page* page_array[CIFS_IO_MAX_VECS];
    u32 page_count;
    kvec vecs[CIFS_IO_MAX_VECS];
    u32 nvecs;
};

// Attributes as the server reports them, before they reach an inode.
struct cifs_fattr {
    u32 cf_flags;
    u32 cf_cifsattrs;
    u64 cf_uniqueid;
    u64 cf_eof, cf_bytes;
    u64 cf_createtime;
    u32 cf_uid, cf_gid;
    u16 cf_mode;
    dev_t cf_rdev;  // a special file's device (Unix extensions)
    u32 cf_nlink;
    timespec cf_atime, cf_mtime, cf_ctime;
};
// Unix extension capabilities of a share: POSIX fcntl locks.
constexpr u64 CIFS_UNIX_FCNTL_CAP = 0x1, CIFS_UNIX_POSIX_PATHNAMES_CAP = 0x10, CIFS_UNIX_POSIX_PATH_OPS_CAP = 0x20,
              CIFS_UNIX_LARGE_READ_CAP = 0x40, CIFS_UNIX_LARGE_WRITE_CAP = 0x80,
              CIFS_UNIX_TRANSPORT_ENCRYPTION_MANDATORY_CAP = 0x200;
// POSIX open flags.
constexpr u32 SMB_O_RDONLY = 0x1, SMB_O_WRONLY = 0x2, SMB_O_RDWR = 0x4, SMB_O_CREAT = 0x10, SMB_O_EXCL = 0x20,
              SMB_O_TRUNC = 0x40, SMB_O_SYNC = 0x100, SMB_O_DIRECTORY = 0x200, SMB_O_NOFOLLOW = 0x400,
              SMB_O_DIRECT = 0x800;
// The open made the file (in an open's oplock word).
constexpr u32 CIFS_CREATE_ACTION = 0x20000;
constexpr u32 CIFS_FATTR_DELETE_PENDING = 0x2, CIFS_FATTR_UNKNOWN_NLINK = 0x4, CIFS_FATTR_DFS_REFERRAL = 0x8,
              CIFS_FATTR_NEED_REVAL = 0x10,  // a listing's entry tells too little: ask again
              CIFS_FATTR_INO_CLASH = 0x20;   // its number is another named directory's
// A tree whose share is in DFS: its paths carry the tree name in front.
constexpr u32 SMB_SHARE_IS_IN_DFS = 0x2;

// FileAllInformation as received (the name is never read).
struct smb2_file_all_info {
    u64 CreationTime, LastAccessTime, LastWriteTime, ChangeTime;
    u32 Attributes, Pad1;
    u64 AllocationSize, EndOfFile;
    u32 NumberOfLinks;
    u8 DeletePending, Directory;
    u16 Pad2;
    u64 IndexNumber;
    u32 EASize, AccessFlags;
    u64 CurrentByteOffset;
    u32 Mode, AlignmentRequirement, FileNameLength;
    char FileName[1];
} __attribute__((packed));
static_assert(sizeof(smb2_file_all_info) == 101);

// A directory search in progress (one per open directory).
struct cifs_search_info {
    cifs_tcon* tcon;   // the opener's tree connection, which holds the search
    cifs_tlink* tlink; // the reference that keeps it (null: the mount's own)
    cifs_fid fid;
    u16 sid;           // SMB1 search id
    bool fid_open;
    u32 tree_reconnects;  // the tree's reconnects when the search began
    bool endOfSearch;
    u8* ntwrk_buf;     // the last QUERY_DIRECTORY response
    u8* entry;         // next entry to emit
    u8* buf_end;
    loff_t pos;        // directory position of `entry`
    int error;         // a failed batch's, kept until a rewind
    u16 info_level;    // the entries' layout (SMB1 level numbers)
    u16 srch_flags;    // SMB1: the search's flags, for every FIND_NEXT2
    bool unicode;      // names are UTF-16LE
    // The last entry handed out: where an SMB1 FIND_NEXT2 resumes.
    u32 resume_key;
    const u8* resume_name;  // in the reply's encoding, inside ntwrk_buf
    u32 resume_name_len;
};
// Information levels of a directory search: Unix (shares with the Unix
// extensions), standard (servers without the NT find levels), directory
// (no server inode numbers) and ID full directory.
constexpr u16 SMB_FIND_FILE_INFO_STANDARD = 0x001, SMB_FIND_FILE_DIRECTORY_INFO = 0x101,
              SMB_FIND_FILE_ID_FULL_DIR_INFO = 0x105, SMB_FIND_FILE_UNIX = 0x202;
// Capability bits of an SMB1 session that offer the NT find levels.
constexpr u32 CIFS_CAP_NT_FIND = 0x210;

// ---- globals ----
extern list_link cifs_tcp_ses_list;
extern spinlock cifs_tcp_ses_lock, GlobalMid_Lock, cifs_file_list_lock;
extern atomic_t midCount, sesInfoAllocCount, tconInfoAllocCount, tcpSesAllocCount, tcpSesReconnectCount,
    tconInfoReconnectCount, bufAllocCount, smBufAllocCount;
extern u32 CIFSMaxBufSize;
extern unsigned cifs_min_rcv, cifs_min_small, cifs_max_pending;
extern int cifsFYI, traceSMB, ulvekExtEnabled, lookupCacheEnabled;
extern unsigned global_secflags;
// Security policy bits of global_secflags; each must-value holds its may-bit.
constexpr unsigned CIFSSEC_MAY_SIGN = 0x1, CIFSSEC_MUST_SIGN = 0x1001, CIFSSEC_MUST_NTLM = 0x2002,
                   CIFSSEC_MUST_NTLMV2 = 0x4004, CIFSSEC_MUST_KRB5 = 0x8008, CIFSSEC_MUST_NTLMSSP = 0x80080,
                   CIFSSEC_MASK = 0x8F08F, CIFSSEC_DEF = 0x85, CIFSSEC_MAX = 0x5005;
constexpr unsigned CIFSSEC_MAY_NTLM = 0x2, CIFSSEC_MAY_NTLMV2 = 0x4, CIFSSEC_MAY_KRB5 = 0x8,
                   CIFSSEC_MAY_NTLMSSP = 0x80;
void dump_smb(const void* buf, u32 len);
// Checks a TRANSACTION2 answer (a frame with its length prefix): 0 or EINVAL.
int validate_t2(const u8* rsp);
// SMB1's credits: the requests the server lets be outstanding at once.
void cifs_set_credits(cifs_tcp_session* server, int value);
extern bool enable_oplocks;
extern unsigned GlobalCurrentXid, GlobalTotalActiveXid, GlobalMaxActiveXid;

inline const smb_version_operations* OPS(cifs_tcon* t) { return t->owner_ses->conn->dialect_ops; }
inline cifs_sb_info* CIFS_SB(super_block* sb) { return static_cast<cifs_sb_info*>(sb->s_fs_info); }
inline cifsInodeInfo* CIFS_I(inode* i) { return container_of(i, cifsInodeInfo, vfs_inode); }
inline cifs_tcon* cifs_sb_master_tcon(cifs_sb_info* s) { return s->tcon; }
inline cifs_tcon* tlink_tcon(inode* i) { return CIFS_SB(i->i_sb)->tcon; }

unsigned _get_xid();
void _free_xid(unsigned xid);
// The caller is the mount's backup user or in its backup group: its opens
// ask the server for backup intent.
bool backup_cred(const cifs_sb_info* cifs_sb);
// A server without usable inode numbers: the mount makes its own from now on.
void cifs_autodisable_serverino(cifs_sb_info* cifs_sb);
// Sets a path's DOS attributes alone (the inode keeps them on success).
int cifs_set_dos_attrs(inode* i, dentry* d, u32 attrs);
// CREATE_OPEN_BACKUP_INTENT when backup_cred holds, else 0.
inline u32 backup_intent(const cifs_sb_info* cifs_sb) { return backup_cred(cifs_sb) ? CREATE_OPEN_BACKUP_INTENT : 0; }

// little-endian access to unaligned wire fields
inline u16 get16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
inline u32 get32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }
inline u64 get64(const u8* p) { return get32(p) | (static_cast<u64>(get32(p + 4)) << 32); }
inline void put16(u8* p, u16 v) { p[0] = static_cast<u8>(v); p[1] = static_cast<u8>(v >> 8); }
inline void put32(u8* p, u32 v) { put16(p, static_cast<u16>(v)); put16(p + 2, static_cast<u16>(v >> 16)); }
inline void put64(u8* p, u64 v) { put32(p, static_cast<u32>(v)); put32(p + 4, static_cast<u32>(v >> 32)); }
inline u32 get_rfc1002_length(const u8* buf) { return (buf[1] << 16) | (buf[2] << 8) | buf[3]; }
inline void set_rfc1002_length(u8* buf, u32 len) {
    buf[0] = 0;
    buf[1] = static_cast<u8>(len >> 16);
    buf[2] = static_cast<u8>(len >> 8);
    buf[3] = static_cast<u8>(len);
}

// ---- options (fs_options.cpp) ----
cifs_volume_info* cifs_get_volume_info(char* mount_data, const char* devname);
void cifs_cleanup_volume_info(cifs_volume_info* vol);

// ---- connection (connect.cpp) ----
cifs_tcp_session* connect_to_server(cifs_volume_info* vol);
void cifs_put_tcp_session(cifs_tcp_session* server);
int cifs_reconnect(cifs_tcp_session* server);
int cifs_mount(cifs_sb_info* cifs_sb, cifs_volume_info* vol);
void cifs_umount(cifs_sb_info* cifs_sb);
int cifs_negotiate_protocol(unsigned xid, cifs_ses* ses);
int cifs_setup_session(unsigned xid, cifs_ses* ses, nls_charset* nls);
int cifs_reconnect_tcon(cifs_tcon* tcon, bool never_wait, bool carries_fid);
int cifs_session_established(cifs_ses* ses);
int cifs_enable_signing(cifs_tcp_session* server, bool mnt_sign_required);

// ---- transport (transport.cpp) ----
// CIFS_NO_SRV_RSP: the server answers nothing (an SMB1 oplock release).
// CIFS_ECHO_OP, CIFS_OBREAK_OP: the request draws on the connection's
// echo or break credit (CIFS_OP_MASK picks the request type out of flags).
constexpr int CIFS_LOG_ERROR = 0x10, CIFS_NEG_OP = 0x200, CIFS_NO_RESP = 0x40, CIFS_NO_SRV_RSP = 0x800;
constexpr int CIFS_ECHO_OP = 0x080, CIFS_OBREAK_OP = 0x100, CIFS_OP_MASK = 0x380;
// CIFS_HAS_CREDITS: the caller reserved the request's credits (its
// CreditCharge) with wait_mtu_credits; the transport takes none.
constexpr int CIFS_HAS_CREDITS = 0x400;
// More credits than any number of requests the client could have in
// flight: what a server grants beyond is not kept.
constexpr int SMB2_MAX_CREDITS = 65000;
int SendReceive2(unsigned xid, cifs_ses* ses, kvec* iov, int n_vec, u8** resp, u32* resp_len, int flags);
void free_rsp_buf(u8* buf);
// Frame buffers (zeroed) from the small or large reserve by size; any of
// them goes back through cifs_buf_release (free_rsp_buf).
u8* cifs_buf_get(u32 len);
void cifs_buf_release(u8* buf);
MidQEntry* cifs_alloc_mid();
void cifs_free_mid(MidQEntry* mid);
void cifs_clamp_params();
int cifs_init_mids();
int cifs_init_request_bufs();
MidQEntry* smb2_find_mid(cifs_tcp_session* server, u64 mid);
// The message id of the next SMB1 request (under srv_mutex).
u16 cifs_smb1_next_mid(cifs_tcp_session* server);
void DeleteMidQEntry(MidQEntry* mid);
int smb_send_rqst(cifs_tcp_session* server, smb_rqst* rqst);
// CIFS_BLOCKING_OP: an SMB1 request that may wait long on the server (a
// lock): it waits for a slot of the negotiated request limit to be free
// but takes none, so that requests blocked on the server cannot starve the
// connection. (SMB2 servers charge every request a credit: there a lock
// that waits holds its credit.)
constexpr int CIFS_BLOCKING_OP = 0x1;
// CIFS_ASYNC_OP: a request that must never wait for a credit (an SMB1
// oplock release, which the server may be holding other requests for): it
// takes one at once, even the connection's last.
constexpr int CIFS_ASYNC_OP = 0x2;
// Sends a request whose completion comes through callback (run with the
// entry once the response, a reconnect or the teardown ends it; it frees
// the entry and gives back the credits with cifs_add_credits). 0: the
// callback will run exactly once.
int cifs_call_async(cifs_ses* ses, smb_rqst* rqst, mid_receive_t receive, mid_callback_t callback, void* cbdata,
                    int flags);
// An SMB1 request nobody waits for whose answer still comes: its id stays
// taken until then, and the answer is dropped.
int cifs_send_unawaited(cifs_tcp_session* server, smb_rqst* rqst);
void cifs_add_credits(cifs_tcp_session* server, int n, int optype);
int smb2_wait_mtu_credits(cifs_tcp_session* server, u32 size, u32* num, u32* credits);
// Credits reserved for a request that will not be sent go back.
void cifs_release_credits(cifs_tcp_session* server, u32 credits);
// The receive handler of asynchronous reads of every dialect.
int cifs_readv_receive(cifs_tcp_session* server, MidQEntry* mid, const u8* hdr, u32 frame_len);
void cifs_readv_callback(MidQEntry* mid);
void cifs_writev_callback(MidQEntry* mid);
// Gives up the reads and writes in flight on the connection whose files
// are of the super block: each completes now with EIO, as at a teardown
// (a late answer finds no request). One whose answer is being read is
// waited for.
void cifs_cancel_io_of(cifs_tcp_session* server, const super_block* sb);
// The demultiplex thread's hold on the entry it found for an answer (the
// claim under GlobalMid_Lock) until the entry is completed.
void cifs_claim_mid(cifs_tcp_session* server, MidQEntry* mid);
void cifs_unclaim_mid(cifs_tcp_session* server);
// Completes a waiting request's entry with the frame the thread read.
void cifs_complete_mid(cifs_tcp_session* server, MidQEntry* mid, u8* buf, u32 len, bool malformed);
// Reads exactly len bytes into the vectors (which it may advance), or a
// negative socket error.
int cifs_readv_from_socket(cifs_tcp_session* server, kvec* iov, unsigned n, u32 len);
// Reads and drops len bytes of the frame.
int cifs_discard_from_socket(cifs_tcp_session* server, u32 len);
// Takes a request the receive handler completed off pending_mids.
void dequeue_mid(MidQEntry* mid, bool malformed);
// Checks a response's signature on a signing connection (0, or EACCES
// after counting it towards giving the connection up).
int cifs_check_response_signature(cifs_tcp_session* server, u32 resp_seq, u16 cmd, smb_rqst* rsp);
// Gives the connection up now; the demultiplex thread connects again.
void cifs_reconnect_soon(cifs_tcp_session* server);
// A read's payload in its bounce pages, to its destination once the
// signature over it holds (else the read fails with EACCES).
void cifs_place_verified_read(cifs_tcp_session* server, cifs_readdata* rdata);
// A free transform slot for checking a response (verify_tfm[slot], held
// until put back), and its return.
unsigned cifs_get_verify_slot(cifs_tcp_session* server);
void cifs_put_verify_slot(cifs_tcp_session* server, unsigned slot);

// ---- SMB1 commands called beside the dialect table (smb1pdu.cpp) ----
int CIFSUnixCreateHardLink(unsigned xid, cifs_tcon* tcon, const char* from, const char* to, cifs_sb_info* cifs_sb);

// ---- SMB1 status (smb1maperror.cpp) ----
// SMB1 header flags2 bits.
constexpr u16 SMBFLG2_KNOWS_LONG_NAMES = 0x0001, SMBFLG2_SECURITY_SIGNATURE = 0x0004,
              SMBFLG2_EXT_SEC = 0x0800, SMBFLG2_DFS = 0x1000, SMBFLG2_ERR_STATUS = 0x4000, SMBFLG2_UNICODE = 0x8000;
// An SMB1 answer's error (header at h) as an error number, 0 for none.
int map_smb_to_ulvek_error(const u8* h, bool log);

// ---- SMB2 frame, signing, status (smb2transport.cpp, smb2maperror.cpp, smb2misc.cpp) ----
int smb2_sign_rqst(smb_rqst* rqst, cifs_tcp_session* server, u32* resp_seq);
int smb2_verify_signature(smb_rqst* rqst, cifs_tcp_session* server, u32 seq);
int smb2_calc_signature(smb_rqst* rqst, cifs_tcp_session* server);
int smb3_calc_signature(smb_rqst* rqst, cifs_tcp_session* server);
int generate_smb3signingkey(cifs_ses* ses);
int map_smb2_to_ulvek_error(const u8* buf, bool log);
int cifs_map_nt_status(u32 status, bool log);
int smb2_check_message(u8* buf, u32 length);
u32 smb2_calc_size(const u8* buf);
const u8* smb2_get_data_area_len(u32* off, u32* len, const u8* hdr);
bool smb2_is_valid_oplock_break(const u8* buf, cifs_tcp_session* server);
void cifs_crypto_shash_release(cifs_tcp_session* server);

// ---- NTLMSSP (cifsencrypt.cpp) ----
void build_ntlmssp_negotiate_blob(u8* buf, cifs_ses* ses);
int decode_ntlmssp_challenge(const u8* blob, u32 len, cifs_ses* ses);
int build_ntlmssp_auth_blob(u8* buf, u16* len, cifs_ses* ses, const nls_charset* nls);
// ---- password hashes and responses (cifsencrypt.cpp) ----
[[nodiscard]] int mdfour(u8* md4_hash, const u8* data, u32 len);
[[nodiscard]] int E_md4hash(const char* passwd, u8* p16, const nls_charset* cp);
[[nodiscard]] int smbhash(u8* out, const u8* in, const u8* key7);
[[nodiscard]] int E_P24(const u8* p21, const u8* c8, u8* p24);
[[nodiscard]] int SMBNTencrypt(const char* passwd, const u8* c8, u8* p24, const nls_charset* cp);
[[nodiscard]] int setup_ntlm_response(cifs_ses* ses, const nls_charset* cp);
[[nodiscard]] int setup_ntlmv2_rsp(cifs_ses* ses, const nls_charset* cp);
// Frees a key after wiping it.
void cifs_free_key(u8** key, u32* len);
// The security type a session asking for `requested` gets on the server,
// sec_unspecified when none fits.
int select_sectype(const cifs_tcp_session* server, int requested);
// Takes the server's OS, network OS and (in UTF-16 only) domain from the
// strings of a session set-up answer, as far as each is terminated within
// the `left` bytes at `at` (even-aligned in UTF-16).
void decode_ssetup_strings(cifs_ses* ses, const u8* at, u32 left, bool unicode, const nls_charset* nls);
int cifs_ssetup_blob_frame(cifs_ses* ses, const u8* blob, u16 bloblen, bool kerberos, const nls_charset* nls, u8** frame);

// ---- SPNEGO and the Kerberos key (cifs_spnego.cpp) ----
extern key_type cifs_spnego_key_type;
int decode_negTokenInit(const u8* blob, int length, cifs_tcp_session* server);
key* cifs_get_spnego_key(cifs_ses* ses);
// The helper's answer: version 2, then the session key and the blob.
int cifs_spnego_key_payload(const key* k, const u8** sess_key, u32* sess_key_len, const u8** blob, u32* blob_len);
// Asks for the key, keeps its session key in the session and returns a copy
// of its blob (the caller frees it).
int cifs_krb5_upcall(cifs_ses* ses, u8** blob, u32* blob_len);

// ---- SMB2 commands (smb2pdu.cpp) ----
int SMB2_negotiate(unsigned xid, cifs_ses* ses);
int SMB2_sess_setup(unsigned xid, cifs_ses* ses, nls_charset* nls);
int SMB2_logoff(unsigned xid, cifs_ses* ses);
int SMB2_tcon(unsigned xid, cifs_ses* ses, const char* tree, cifs_tcon* tcon, nls_charset* nls);
int SMB2_tdis(unsigned xid, cifs_tcon* tcon);
int smb3_validate_negotiate(unsigned xid, cifs_tcon* tcon);
struct cifs_open_parms {
    cifs_tcon* tcon;
    cifs_sb_info* cifs_sb;
    u32 disposition, desired_access, create_options;
    u32 file_attributes;
    cifs_fid* fid;
    // Caching rights asked for with the open (a regular file's own open):
    // a lease on this key where the server has leases, else an oplock.
    const u8* lease_key;
    bool created;  // out: the open made the file
    // A reopen after a reconnect: reclaim the durable handle named by
    // *fid. The create clears it when it asked for one; the caller then
    // knows the server kept the old handle's locks only if the open worked.
    bool reconnect;
    // Where a failed create leaves its error response (the caller frees
    // it with free_rsp_buf), or null.
    u8** err_buf;
};
int SMB2_open(unsigned xid, cifs_open_parms* oparms, const u16* path, u8* oplock, smb2_file_all_info* attrs);
int SMB2_close(unsigned xid, cifs_tcon* tcon, u64 pfid, u64 vfid);
int SMB2_flush(unsigned xid, cifs_tcon* tcon, u64 pfid, u64 vfid);
int SMB2_query_info(unsigned xid, cifs_tcon* tcon, u64 pfid, u64 vfid, smb2_file_all_info* data);
int SMB2_QFS_info(unsigned xid, cifs_tcon* tcon, u64 pfid, u64 vfid, kstatfs* fsdata);
// One file-system information level of the share into the tree connection:
// attributes (5), device (4) or sector sizes (11).
int SMB2_QFS_attr(unsigned xid, cifs_tcon* tcon, u64 pfid, u64 vfid, int level);
void smb2_qfs_tcon(unsigned xid, cifs_tcon* tcon);
void smb3_qfs_tcon(unsigned xid, cifs_tcon* tcon);
void smb2_dump_share_caps(seq_file* m, cifs_tcon* tcon);
int SMB2_set_info_raw(unsigned xid, cifs_tcon* tcon, u64 pfid, u64 vfid, u8 cls, const u8* data, u32 size,
                      const u8* data2, u32 size2);
int SMB2_read(unsigned xid, cifs_tcon* tcon, const cifs_fid* fid, u32 pid, u64 offset, u32 len, u8* dst,
              u32* nread);
int SMB2_write(unsigned xid, cifs_tcon* tcon, const cifs_fid* fid, u32 pid, u64 offset, u32 len, const u8* src,
               u32* nwritten);
int SMB2_query_directory(unsigned xid, cifs_tcon* tcon, u64 pfid, u64 vfid, u8 info_class, u8** resp, const u8** data,
                         u32* data_len);
long smb3_fallocate(file* f, cifs_tcon* tcon, int mode, loff_t off, loff_t len);
// Sets or clears the sparse attribute of an open file on the server;
// false when it could not (the share is then not asked again).
bool smb2_set_sparse(unsigned xid, cifs_tcon* tcon, cifsFileInfo* cfile, inode* i, bool set);
int SMB2_set_compression(unsigned xid, cifs_tcon* tcon, cifsFileInfo* cfile);
int smb2_clone_range(unsigned xid, cifsFileInfo* src, cifsFileInfo* dst, u64 src_off, u64 len, u64 dst_off);
int SMB2_ioctl(unsigned xid, cifs_tcon* tcon, u64 pfid, u64 vfid, u32 code, bool is_fsctl, const u8* in,
               u32 inlen, u8** out, u32* outlen);
int smb2_query_dir_first(unsigned xid, cifs_tcon* tcon, const char* path, cifs_sb_info* cifs_sb,
                         cifs_search_info* s);
int smb2_query_dir_next(unsigned xid, cifs_tcon* tcon, cifs_search_info* s);
void smb2_close_dir(unsigned xid, cifs_tcon* tcon, cifs_search_info* s);
int SMB2_echo(cifs_tcp_session* server);
int smb2_async_readv(cifs_readdata* rdata);
bool smb2_read_rsp_valid(const u8* hdr);
u32 smb2_read_data_offset(const u8* hdr);
u32 smb2_read_data_length(const u8* hdr);
s64 smb2_write_rsp_count(const u8* frame, u32 len);
int smb2_async_writev(cifs_writedata* wdata);
int smb2_send_cancel(cifs_tcp_session* server, const u8* hdr);
int SMB2_oplock_response(unsigned xid, cifs_tcon* tcon, cifsFileInfo* cfile, u8 level);
// A lease break acknowledged by key with the state kept.
int SMB2_lease_break(unsigned xid, cifs_tcon* tcon, const u8* lease_key, u8 state);
int SMB2_lock(unsigned xid, cifs_tcon* tcon, const cifs_fid* fid, u32 pid, u64 offset, u64 length, bool shared,
              bool unlock, bool wait);
int SMB2_lockv(unsigned xid, cifs_tcon* tcon, const cifs_fid* fid, const cifs_lock_entry* const* locks, u32 count,
               bool unlock);
int smb2_rename_path(unsigned xid, cifs_tcon* tcon, const char* from, const char* to, cifs_sb_info* cifs_sb);
int smb2_rename_noreplace(unsigned xid, cifs_tcon* tcon, const char* from, const char* to, cifs_sb_info* cifs_sb);
int smb2_create_hardlink(unsigned xid, cifs_tcon* tcon, const char* from, const char* to, cifs_sb_info* cifs_sb);

// ---- names (cifs_unicode.cpp) ----
int cifs_remap(const cifs_sb_info* cifs_sb);
int cifs_strtoUTF16(u16* to, const char* from, int len, const nls_charset* cp);
int cifsConvertToUTF16(u16* target, const char* source, int srclen, const nls_charset* cp, int map_chars);
int cifs_from_utf16(char* to, const u16* from, int tolen, int fromlen, const nls_charset* codepage, int map_type);
u16* cifs_strndup_to_utf16(const char* src, int maxlen, int* utf16_len, const nls_charset* cp, int remap);
u16* cifs_convert_path_to_utf16(const char* from, cifs_sb_info* cifs_sb);
// The NTLMv2 user name's upper case; cifs_toupper is the one names fold by.
u16 cifs_uni_toupper(u16 c);
u16 cifs_toupper(u16 c);

// ---- VFS (cifsfs.cpp, inode.cpp, dir.cpp, file.cpp, readdir.cpp) ----
extern const inode_operations cifs_dir_inode_ops, cifs_file_inode_ops, cifs_symlink_inode_ops;
extern const file_operations cifs_file_ops, cifs_file_strict_ops, cifs_file_direct_ops, cifs_file_nobrl_ops,
    cifs_file_strict_nobrl_ops, cifs_file_direct_nobrl_ops, cifs_dir_ops;
extern const address_space_ops cifs_addr_ops, cifs_addr_ops_smallbuf;
// The largest buffer that holds no page beside the largest SMB1 header.
constexpr u32 CIFS_SMALL_BUF_LIMIT = 4096 + 88 - 1;
extern const dentry_operations cifs_dentry_ops, cifs_ci_dentry_ops;

// The path of a dentry from the share's root, with backslashes, or null.
char* build_path_from_dentry(dentry* d);
// The same for a path from the mount's root ("/" for the root itself).
char* cifs_build_path(cifs_sb_info* cifs_sb, const char* p);
// The tree connection of the calling user (the mount's own without
// multiuser), or an error pointer. *link gets a reference on the user's
// tree link (null for the mount's own), which cifs_put_tlink drops once the
// operation, or the open file, is done with it: until then pruning leaves
// the link alone.
cifs_tcon* cifs_sb_tlink(cifs_sb_info* cifs_sb, cifs_tlink** link);
void cifs_put_tlink(cifs_tlink* link);
// Drops a reference on a tree connection (the last disconnects it).
void cifs_put_tcon(cifs_tcon* tcon);
// Prepares a mount's tree links and starts their pruning (cifs_umount
// stops it).
void cifs_init_tlinks(cifs_sb_info* cifs_sb);
// The calling user's tree connection for the span of one operation.
class user_tcon {
public:
    user_tcon() = default;
    explicit user_tcon(cifs_sb_info* cifs_sb) { take(cifs_sb); }
    ~user_tcon() { cifs_put_tlink(link_); }
    user_tcon(const user_tcon&) = delete;
    user_tcon& operator=(const user_tcon&) = delete;
    void take(cifs_sb_info* cifs_sb) { tcon = cifs_sb_tlink(cifs_sb, &link_); }
    // Hands the reference on to a record that outlives the operation.
    cifs_tlink* release() {
        cifs_tlink* l = link_;
        link_ = nullptr;
        return l;
    }
    cifs_tcon* tcon = nullptr;  // or an error pointer
private:
    cifs_tlink* link_ = nullptr;
};
// ---- DFS submounts (cifs_dfs_ref.cpp) ----
extern fs_type cifs_fs_type;
extern const inode_operations cifs_dfs_referral_inode_operations;
vfsmount* cifs_dfs_d_automount(path* p);
// Puts a submount on the expiry list: unmounted once it stayed unused
// between two of the passes that come every 500 s.
void cifs_dfs_track_submount(vfsmount* m);
// The address text of a UNC name's server (0), resolved through DNS for a
// name (the resolver's positive result), or a negative error.
int dns_resolve_server_name_to_ip(const char* unc, char* out, size_t outlen);
char* cifs_compose_mount_options(const char* sb_mountdata, const char* fullpath, const dfs_referral* ref,
                                 char** devname);
void free_dfs_info_array(dfs_referral* refs, unsigned count);
int get_dfs_path(unsigned xid, cifs_ses* ses, const char* path, nls_charset* nls, unsigned* count,
                 dfs_referral** refs, int remap);
// Follows the DFS referral of a mount's root (check_prefix: of the path
// below the share, else of the share itself): the volume, the mount's
// options and its prefix path are rewritten for the share referred to.
int expand_dfs_referral(unsigned xid, cifs_ses* ses, cifs_volume_info* vol, cifs_sb_info* cifs_sb,
                        bool check_prefix);
int CIFSGetDFSRefer(unsigned xid, cifs_ses* ses, const char* path, dfs_referral** refs, unsigned* count,
                    nls_charset* nls, int remap);
inode* cifs_iget(super_block* sb, cifs_fattr* fattr);
// ---- extended attributes (xattr.cpp) ----
int cifs_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags);
ssize_t cifs_getxattr(dentry* d, const char* name, void* buf, size_t size);
ssize_t cifs_listxattr(dentry* d, char* buf, size_t size);
int cifs_removexattr(dentry* d, const char* name);
inode* cifs_root_iget(super_block* sb);
void cifs_all_info_to_fattr(cifs_fattr* fattr, const smb2_file_all_info* info, cifs_sb_info* cifs_sb);
timespec cifs_NTtimeToUnix(u64 nt);
// A DOS date and time (the server's local time) as Unix time, `offset`
// seconds added.
timespec cnvrtDosUnixTm(u16 date, u16 time, int offset);
// The kernel inode number of a unique id.
unsigned long cifs_uniqueid_to_ino_t(u64 id);
void cifs_fattr_to_inode(inode* i, cifs_fattr* fattr);
// Whether a size the server reports may replace the inode's: not while a
// handle is open for writing through the page cache, unless it grows the
// file (the writer's own writes may still be on their way).
bool is_size_safe_to_change(cifsInodeInfo* ci, u64 end_of_file);
void cifs_unix_basic_to_fattr(cifs_fattr* fattr, const u8* rec, cifs_sb_info* cifs_sb);
int cifs_get_inode_info(inode** pinode, const char* full_path, super_block* sb, unsigned xid);
// ---- link files of "mfsymlinks" mounts (link.cpp) ----
constexpr u32 CIFS_MF_SYMLINK_FILE_SIZE = 1067;
// Turns the attributes of a link file into those of a symbolic link.
int check_mf_symlink(unsigned xid, cifs_tcon* tcon, cifs_sb_info* cifs_sb, cifs_fattr* fattr, const char* path);
int mf_symlink_write(unsigned xid, cifs_tcon* tcon, cifs_sb_info* cifs_sb, const char* path, const char* target);
int mf_symlink_read(unsigned xid, cifs_tcon* tcon, cifs_sb_info* cifs_sb, const char* path, char** target);
// ---- control requests (ioctl.cpp) ----
long cifs_ioctl(file* f, unsigned int cmd, unsigned long arg);
int cifs_revalidate_dentry_attr(dentry* d);
int cifs_revalidate_mapping(inode* i);
int cifs_getattr(vfsmount* mnt, dentry* d, stat_info* st);
int cifs_setattr(dentry* d, iattr* attrs);
int cifs_mkdir_setinfo(inode* i, dentry* d);
int cifs_permission(inode* i, int mask);
dentry* cifs_lookup(inode* dir, dentry* d, unsigned flags);
int cifs_create(inode* dir, dentry* d, u16 mode, bool excl);
int cifs_mkdir(inode* dir, dentry* d, u16 mode);
int cifs_rmdir(inode* dir, dentry* d);
int cifs_unlink(inode* dir, dentry* d);
int cifs_rename2(inode* od, dentry* o, inode* nd, dentry* n, unsigned flags);
int cifs_hardlink(dentry* old, inode* dir, dentry* d);
int cifs_readdir(file* f, readdir_ctx* ctx);
int cifs_closedir(inode* i, file* f);
int cifs_open(inode* i, file* f);
int cifs_atomic_open(inode* dir, dentry* d, file* f, unsigned open_flags, u16 mode, int* opened);
// An open (or a close) in flight on a tree connection, listed there so
// that a break coming while its handle is not on the handle list is not
// lost: a lease break for its key leaves the lease state in oplock_value
// (and is acknowledged at once where the server asks), and a break by
// handle that named no listed handle is kept in fid_break, for the
// handle the open lists if it is the one named.
constexpr u32 CIFS_NO_PENDING_BREAK = 0xFE;
struct pending_open {
    list_link open_link;  // in the tree connection's pending_open_list
    u8 lease_id[16];
    u32 oplock_value;  // CIFS_NO_PENDING_BREAK until a lease break changes it
    bool fid_known;    // fid is the open's: its answer came
    cifs_fid fid;
    bool has_fid_break;
    cifs_break fid_break;
};
// Under cifs_file_list_lock (taken by all but the _locked form). A record
// may be removed more than once.
void cifs_add_pending_open(const u8* lease_key, cifs_tcon* tcon, pending_open* open);
void cifs_add_pending_open_locked(const u8* lease_key, cifs_tcon* tcon, pending_open* open);
void cifs_del_pending_open(pending_open* open);
// The open's answer named this handle.
void cifs_pending_open_answered(pending_open* open, const cifs_fid* fid);
// A pending open registered for a scope.
class pending_open_scope {
public:
    pending_open_scope(const u8* lease_key, cifs_tcon* tcon) { cifs_add_pending_open(lease_key, tcon, &rec); }
    ~pending_open_scope() { cifs_del_pending_open(&rec); }
    pending_open_scope(const pending_open_scope&) = delete;
    pending_open_scope& operator=(const pending_open_scope&) = delete;
    pending_open rec;
};
// The open file's record over the handle in cfile->fid the server just
// gave (the file's attributes, when an ordinary open told them, and its
// caching grant with it, lowered by a break that came while the open
// was pending); the caller's tree link goes to the record, the pending
// open leaves its tree's list.
void cifs_install_fileinfo(inode* i, file* f, cifsFileInfo* cfile, user_tcon* user, const smb2_file_all_info* info,
                           u8 oplock, pending_open* pending);
// The desired access of an open for its access mode.
u32 access_of(u32 flags);
// The POSIX open (SMB1 Unix extensions) where the share offers it and has
// not refused one; its SMB_O_* flags for the open flags.
bool posix_open_offered(cifs_tcon* tcon);
u32 posix_open_flags(u32 flags);
// Opens (with O_CREAT, creates) the path by the POSIX open; with
// inode_slot, the inode takes the answer's attributes (a new one is made
// when *inode_slot is null; ESTALE when the given one is of another
// type). On failure no handle stays open. *oplock in: non-zero to ask for
// caching; out: what was granted, with CIFS_CREATE_ACTION when the file
// was made.
int cifs_posix_open(cifs_tcon* tcon, const char* path, inode** inode_slot, super_block* sb, u16 mode, u32 open_flags,
                    u32* oplock, cifs_fid* fid, unsigned xid);
// A failed POSIX open's error as its caller sees it: EOPNOTSUPP when the
// ordinary open is to follow (a tree whose server refuses POSIX opens
// gets none again), else the error itself. An open of an existing file
// takes EINVAL and EOPNOTSUPP as a refusal; a create, EIO and EINVAL.
enum class posix_call : bool { open, create };
int posix_open_result(cifs_tcon* tcon, int rc, posix_call call = posix_call::open);
int cifs_close(inode* i, file* f);
// A writable handle of the inode (the caller's process's first), with a
// reference; on a multiuser mount `own_uid_only` keeps to the caller's.
enum class handle_owner : bool { any, caller };
cifsFileInfo* find_writable_file(cifsInodeInfo* ci, handle_owner owner = handle_owner::any);
// Oplock and lease breaks (file.cpp): a break the demultiplex thread
// received for a handle (under cifs_file_list_lock), and one to be found
// among the connection's handles and pending opens.
void cifs_queue_break(cifsFileInfo* cfile, const cifs_break& b, bool ack);
// The acknowledgement of a lease break that only pending opens held,
// sent from "cifsiod" with a reference on the tree connection.
constexpr int CIFS_MAX_LEASE_ACKS = 16;  // queued per connection
struct cifs_lease_ack {
    work_item work;  // its function sends the acknowledgement and frees it
    cifs_tcon* tcon;
    u8 lease_key[16];
    u8 state;
};
enum class break_match {
    taken,      // a handle or a pending open took it
    unmatched,  // nothing it names is open on the connection's trees
    no_tree,    // the connection has no tree connection
};
// Only trees whose id is *tid where given (SMB1 handle ids are the
// tree's). A lease break that a pending open takes, with an
// acknowledgement asked for, queues *ack and clears it.
break_match cifs_dispatch_break(cifs_tcp_session* server, const cifs_break& b, const u32* tid, cifs_lease_ack** ack);
int cifs_init_breaks();
void cifs_dfs_init();
workqueue* cifs_echo_wq();
workqueue* cifs_iod_wq();  // "cifsiod": echoes, breaks, I/O completions
void cifs_queue_completion(cifs_tcp_session* server, work_item* work);
bool cifs_can_cache_read(inode* i);
// A valid handle of the inode open for reading, with a reference; on a
// multiuser mount `caller` keeps to the caller's own.
cifsFileInfo* find_readable_file(cifsInodeInfo* ci, handle_owner owner = handle_owner::any);
void cifsFileInfo_put(cifsFileInfo* cfile);
int smb2_path_op(unsigned xid, cifs_tcon* tcon, const char* path, cifs_sb_info* cifs_sb, u32 access,
                 u32 disposition, u32 options, u32 attrs, smb2_file_all_info* info, cifs_fid* keep_open);
// A link's target from n bytes of a reply, UTF-16 or bytes (null: no memory).
char* link_target(const u8* at, u32 n, bool unicode, const nls_charset* nls);
int smb2_query_path_info(unsigned xid, cifs_tcon* tcon, const char* path, cifs_sb_info* cifs_sb,
                         smb2_file_all_info* info, bool* symlink);
int smb2_query_symlink(unsigned xid, cifs_tcon* tcon, const char* path, cifs_sb_info* cifs_sb, char** target);
void cifs_set_inode_ops(inode* i);

// ---- the local cache (fscache.cpp) ----
int cifs_fscache_register();
void cifs_fscache_unregister();
void cifs_fscache_get_client_cookie(cifs_tcp_session* server);
void cifs_fscache_release_client_cookie(cifs_tcp_session* server);
void cifs_fscache_get_super_cookie(cifs_tcon* tcon);
void cifs_fscache_release_super_cookie(cifs_tcon* tcon);
void cifs_fscache_set_inode_cookie(inode* i, file* f);
void cifs_fscache_release_inode_cookie(inode* i);
void cifs_fscache_reset_inode_cookie(inode* i);
// 0: the cache completes the read; 1: read from the server; or an error.
int __cifs_readpage_from_fscache(inode* i, page* p);
int __cifs_readpages_from_fscache(inode* i, address_space* mapping, list_link* pages, unsigned* nr);
void __cifs_readpage_to_fscache(inode* i, page* p);
void __cifs_fscache_readpages_cancel(inode* i, list_link* pages);
void __cifs_fscache_invalidate_page(page* p, inode* i);
int cifs_fscache_release_page(page* p, gfp_t gfp);

// ---- /proc/fs/cifs (cifs_debug.cpp) ----
int cifs_proc_init();

// The statistics mapping of the SMB2 commands, bumped on every send.
inline void cifs_stats_sent(cifs_tcon* t, u16 cmd) {
    if (t && cmd < NUMBER_OF_SMB2_COMMANDS) atomic_inc(&t->smb2_com_sent[cmd]);
}
inline void cifs_stats_fail(cifs_tcon* t, u16 cmd) {
    if (t && cmd < NUMBER_OF_SMB2_COMMANDS) atomic_inc(&t->smb2_com_failed[cmd]);
}
inline void cifs_stats_inc(cifs_tcon* t, smb1_stat which) {
    if (t) atomic_inc(&t->smb1_stats[which]);
}
// The 64-bit byte totals grow from callers and the demultiplex thread
// at once.
inline void cifs_stats_bytes_read(cifs_tcon* t, u64 n) {
    spin_lock(&t->stat_lock);
    t->bytes_read += n;
    spin_unlock(&t->stat_lock);
}
inline void cifs_stats_bytes_written(cifs_tcon* t, u64 n) {
    spin_lock(&t->stat_lock);
    t->bytes_written += n;
    spin_unlock(&t->stat_lock);
}
void cifs_print_stats(seq_file* m, cifs_tcon* tcon);
void cifs_clear_stats(cifs_tcon* tcon);
void smb2_print_stats(seq_file* m, cifs_tcon* tcon);
void smb2_clear_stats(cifs_tcon* tcon);

}  // namespace cifs
