// Open and lock contexts, page requests and the page-I/O descriptors that
// coalesce them into READ and WRITE calls.
#pragma once

#include <ulvek/sunrpc/sched.h>

struct files_struct;
struct page;
struct wb_control;
struct bit_wait_key;

namespace nfs {

struct nfs_open_context;
struct nfs_pgio_header;
struct nfs4_client;
struct mds_threshold;
struct pnfs_layout_segment;

// One lock owner (a task's open-file table and process) within an open.
struct nfs_lock_context {
    atomic_t refcount;
    list_link siblings;  // ring through the open context's lock contexts
    nfs_open_context* parent_context;
    files_struct* owner_files;
    int owner_pid;
    unsigned long inflight_flags;  // bit 0: someone waits for inflight_count to drop to 0
    atomic_t inflight_count;       // page requests of this owner
};

// One open of a file: who opened it, how, and the first write error that
// page I/O met on its behalf.
struct nfs_open_context {
    nfs_lock_context owner_context;  // its refcount counts the whole context
    dentry* opened_dentry;
    rpc_cred* opener_cred;
    void* v4_state;  // version 4's open state, else null
    u32 open_mode;   // FMODE_READ | FMODE_WRITE
    unsigned long flag_bits;
    int async_error;
    list_link inode_link;  // on the inode's open_contexts; empty: not attached
    mds_threshold* pnfs_threshold;  // pNFS: the server's I/O threshold hint from the OPEN, or null (owned)
};

// The credential that opened the file an attribute change goes through
// (ftruncate), or null for the caller's own: a holder that changed who it
// is since still acts as the opener, as on a local disk.
inline rpc_cred* nfs_iattr_opener_cred(const iattr* a) {
    if (!(a->ia_valid & ATTR_FILE) || !a->ia_file) return nullptr;
    auto* ctx = static_cast<const nfs_open_context*>(a->ia_file->private_data);
    return ctx ? ctx->opener_cred : nullptr;
}

// Version 4's open state of an open file (null for versions 2 and 3).
inline void* nfs_file_v4_state(const file* f) {
    auto* ctx = static_cast<const nfs_open_context*>(f->private_data);
    return ctx ? ctx->v4_state : nullptr;
}

constexpr unsigned CTX_WRITE_ERROR = 0, CTX_RESEND_WRITES = 1, CTX_BAD = 2;

// One byte range of one page moving to or from the server.
struct nfs_page {
    list_link queue_link;
    page* pg;
    nfs_open_context* open_ctx;
    nfs_lock_context* lock_ctx;
    u32 file_index, file_offset, mem_offset, length;
    atomic_t refcount;
    unsigned long req_flags;
    write_verifier write_cookie;
    nfs_page* next_in_group;
    nfs_page* group_head;
};

constexpr unsigned REQ_LOCKED = 0, REQ_PAGE_LINKED = 1, REQ_ON_COMMIT_LIST = 2, REQ_LAYOUT_COMMIT = 3, REQ_HOLDS_INODE = 4,
                   REQ_GROUP_LOCK = 5, REQ_SYNC_TEARDOWN = 6, REQ_SYNC_UNLOCK_PAGE = 7, REQ_SYNC_UPTODATE = 8,
                   REQ_SYNC_WB_END = 9, REQ_SYNC_REMOVE = 10;

inline u64 req_offset(const nfs_page* r) { return (static_cast<u64>(r->file_index) << PAGE_SHIFT) + r->file_offset; }

// I/O flags of descriptors, calls and commits.
constexpr int IO_SYNC = 0x1, IO_STABLE = 0x4, IO_LOW_PRIORITY = 0x8, IO_HIGH_PRIORITY = 0x10,
              IO_STABLE_IF_SINGLE = 0x20;

struct nfs_pageio;

struct nfs_pageio_ops {
    void (*pg_init)(nfs_pageio*, nfs_page*);
    u32 (*pg_test)(nfs_pageio*, nfs_page* prev, nfs_page* req);
    int (*pg_doio)(nfs_pageio*);
    void (*pg_cleanup)(nfs_pageio*);
};

struct nfs_rw_ops {
    u32 io_mode;  // 1 read, 2 write
    nfs_pgio_header* (*hdr_alloc)();
    void (*hdr_free)(nfs_pgio_header*);
    // First look at a reply: non-zero when it was consumed or the call restarted.
    int (*call_done)(rpc_task*, nfs_pgio_header*, inode*);
    void (*call_result)(rpc_task*, nfs_pgio_header*);
    void (*call_setup)(nfs_pgio_header*, rpc_message*, rpc_task_params*, int how);
};

struct nfs_pgio_completion_ops {
    void (*on_error)(list_link* requests);  // disposes of requests never sent
    void (*on_header_init)(nfs_pgio_header*);  // a call is being built (may be null)
    void (*on_complete)(nfs_pgio_header*);  // once per header; ends with its release
};

struct nfs_pageio_mirror {
    list_link requests;
    unsigned long bytes_issued;
    u32 queued_bytes, max_bytes, first_base;
};

struct nfs_pageio {
    bool more_io;
    inode* ino;
    const nfs_pageio_ops* ops;
    const nfs_rw_ops* rw_ops;
    int io_flags;
    int error;
    const nfs_pgio_completion_ops* completion_ops;
    void* direct_req;
    u32 block_size;
    nfs_pageio_mirror mirror;
    pnfs_layout_segment* pg_lseg;  // pNFS: the segment its calls go through (one reference), or null
    bool recoalesce;  // requests a layout driver did not start are back on the list, to be coalesced again
};

constexpr unsigned HDR_FAILED = 0, HDR_AT_EOF = 1, HDR_NOT_SENT = 2, HDR_RESEND_MDS = 3;

// pNFS: the data server a call goes to.
struct nfs_pgio_ds {
    nfs4_client* clp;  // null: the metadata server
    const nfs_fh* fh;  // the data server's handle of the file (the segment's)
    s64 shift;         // the data server's offset less the file's
    u32 index;         // the commit bucket its unstable writes wait in
    bool held;         // the call holds the data server (see the layout driver)
};
constexpr u32 HDR_INLINE_PAGES = 8;

struct nfs_pgio_header {
    inode* ino;
    rpc_cred* cred;
    list_link requests;
    nfs_page* first_req;
    u64 io_start;
    void (*release)(nfs_pgio_header*);
    const nfs_pgio_completion_ops* completion_ops;
    const nfs_rw_ops* rw_ops;
    void* direct_req;
    spinlock_t lock;
    int error;
    unsigned long good_bytes;
    unsigned long hdr_flags;
    rpc_task task;
    nfs_fattr attrs;
    rw_call_args args;
    rw_call_res res;
    nfs_open_context* ctx;
    u64 server_offset;
    page** page_vec;
    u32 page_count;
    void* proto_call;  // the version's state for the call (freed with the call's data)
    nfs_pgio_ds ds;
    page* inline_pages[HDR_INLINE_PAGES];
};

// Whether a written range waits for a COMMIT. DATA_SYNC from a data server
// through a layout is stable there, the size going by LAYOUTCOMMIT; from
// the server itself it leaves the metadata to COMMIT.
inline bool nfs_write_needs_commit(const nfs_pgio_header* h) {
    if (h->res.committed == 0) return true;
    return h->res.committed == 1 && (!h->args.lseg || h->args.pnfs_redo);
}

// Where a request's commit bookkeeping lives, and who finishes its COMMIT.
struct nfs_commit_done_ops {
    void (*on_error)(inode*);            // no COMMIT could be made
    void (*on_complete)(nfs_commit_data*);  // the COMMIT was released
};

// pNFS: the unstable writes of one data server (or stripe, as the layout
// driver chooses) waiting for a COMMIT sent there. guards: the scope lock.
constexpr u32 NFS_COMMIT_BUCKETS = 16;
struct nfs_commit_bucket {
    list_link written;     // nfs_page through queue_link, not yet in a COMMIT
    list_link committing;  // taken for the COMMIT being made
    pnfs_layout_segment* wlseg;  // one reference, held while written is not empty
    pnfs_layout_segment* clseg;  // the reference that goes with committing
    write_verifier direct_verf;  // direct I/O: the verifier of the bucket's writes
    int direct_how;              // its stable level, -1 while none came
};
struct nfs_commit_buckets {
    int nwritten, ncommitting;
    nfs_commit_bucket bucket[NFS_COMMIT_BUCKETS];
};
void nfs_init_commit_buckets(nfs_commit_buckets* b);

struct nfs_commit_scope {
    spinlock_t* scope_lock;
    nfs_commit_queue* queue;
    void* direct_req;
    const nfs_commit_done_ops* completion_ops;
    inode* ino;
    // A direct request's buckets; null for the inode's, which are its
    // layout's (nfs_scope_buckets).
    nfs_commit_buckets* ds;
};

// pNFS: the data server a COMMIT goes to.
struct nfs_commit_ds {
    nfs4_client* clp;  // null: the metadata server
    const nfs_fh* fh;  // the data server's handle of the file
    bool held;         // the call holds the data server (see the layout driver)
};

// One COMMIT call and the requests it makes stable.
struct nfs_commit_data {
    rpc_task task;
    inode* ino;
    rpc_cred* cred;
    nfs_fattr attrs;
    list_link requests;
    void* direct_req;
    commit_call_args args;
    commit_call_res res;  // with the verifier the reply gave
    nfs_open_context* context;
    const nfs_commit_done_ops* completion_ops;
    // The version's judgement of the reply, after its own look at it
    // (set up by the version; a layout driver may put its own).
    int (*done_cb)(rpc_task*, nfs_commit_data*);
    void* proto_call;  // the version's state for the call (freed with the call's data)
    nfs_commit_ds ds;
    // pNFS: the bucket whose requests these are, and its segment (the
    // record's reference); null for a COMMIT to the metadata server.
    pnfs_layout_segment* lseg;
    u32 ds_commit_index;
    list_link records_link;  // among the records of one commit being started
};

// Segments taken off commit buckets under the scope lock, put after it
// (putting may sleep).
struct nfs_lseg_puts {
    u32 n;
    pnfs_layout_segment* seg[2 * NFS_COMMIT_BUCKETS + 1];
};
void nfs_lseg_put_later(nfs_lseg_puts* p, pnfs_layout_segment* seg);
void nfs_lseg_put_all(nfs_lseg_puts* p);

// open_context.cpp
nfs_open_context* alloc_nfs_open_context(dentry* d, u32 mode);
nfs_open_context* get_nfs_open_context(nfs_open_context* ctx);
void put_nfs_open_context(nfs_open_context* ctx);
void __put_nfs_open_context(nfs_open_context* ctx, bool is_sync);
void nfs_inode_attach_open_context(nfs_open_context* ctx);
void nfs_file_set_open_context(file* f, nfs_open_context* ctx);
nfs_open_context* nfs_find_open_context(inode* i, rpc_cred* cred, u32 mode);
nfs_open_context* nfs_file_open_context(file* f);
int nfs_open(inode* i, file* f);
int nfs_release(inode* i, file* f);
void nfs_close_context(nfs_open_context* ctx, bool is_sync);
nfs_lock_context* nfs_get_lock_context(nfs_open_context* ctx);
void nfs_put_lock_context(nfs_lock_context* l);
int nfs_iocounter_wait(nfs_lock_context* l);
int nfs_wait_bit_killable(bit_wait_key*);
extern "C" bool nfs_sb_active(super_block* sb);
extern "C" void nfs_sb_deactive(super_block* sb);

// pagelist.cpp
int nfs_init_nfspagecache();
nfs_page* nfs_create_request(nfs_open_context* ctx, page* p, nfs_page* last, u32 offset, u32 count);
bool nfs_lock_request(nfs_page* r);
void nfs_unlock_request(nfs_page* r);
void nfs_unlock_and_release_request(nfs_page* r);
void nfs_release_request(nfs_page* r);
void nfs_free_request(nfs_page* r);
int nfs_wait_on_request(nfs_page* r);
int nfs_page_group_lock(nfs_page* r, bool nonblock);
void nfs_page_group_unlock(nfs_page* r);
void nfs_page_group_lock_wait(nfs_page* r);
bool nfs_page_group_sync_on_bit(nfs_page* r, unsigned bit);
void nfs_pageio_init(nfs_pageio* d, inode* i, const nfs_pageio_ops* ops, const nfs_pgio_completion_ops* cops,
                     const nfs_rw_ops* rw, u32 bsize, int io_flags);
int nfs_pageio_add_request(nfs_pageio* d, nfs_page* r);
void nfs_pageio_complete(nfs_pageio* d);
void nfs_pageio_cond_complete(nfs_pageio* d, unsigned long index);
void nfs_set_pgio_error(nfs_pgio_header* h, int error, u64 pos);
extern "C" nfs_pgio_header* nfs_pgio_header_alloc(const nfs_rw_ops* ops);
extern "C" void nfs_pgio_header_free(nfs_pgio_header* h);
void nfs_pgio_advance(nfs_pgio_header* h, u32 done);
void nfs_pgio_restart(rpc_task* task);
extern "C" u32 nfs_generic_pg_test(nfs_pageio* d, nfs_page* prev, nfs_page* req);
// Builds one header from what is queued and sends it.
int nfs_generic_pg_pgios(nfs_pageio* d);
// The header for what is queued (null: the requests were disposed of).
nfs_pgio_header* nfs_pgio_build(nfs_pageio* d);
// Sends a header's call as a task on CLNT (waiting for it with IO_SYNC),
// with task FLAGS besides.
// The parameters of an asynchronous page-I/O or COMMIT task, released on
// nfsiod.
rpc_task_params nfs_async_task_params(rpc_task* task, rpc_clnt* clnt, rpc_message* msg, const rpc_call_ops* ops,
                                      void* data, u16 flags);
extern "C" int nfs_initiate_pgio(rpc_clnt* clnt, nfs_pgio_header* h, rpc_cred* cred, int how, u16 flags = 0);
// A header that was never sent: its requests go back to the descriptor,
// which coalesces them again (through the operations it has by then).
void nfs_pageio_requeue(nfs_pageio* d, nfs_pgio_header* h);
extern const nfs_pageio_ops nfs_pgio_rw_ops;
// The page-I/O operations of the file's layout driver (pnfs.cpp), or the
// metadata server's when its server has none.
const nfs_pageio_ops* pnfs_pageio_ops(inode* i, bool write);
// Bytes of a direct request not yet queued (direct.cpp).
u32 nfs_dreq_bytes_left(const void* dreq);
extern workqueue* nfsiod_workqueue;
int nfsiod_start();

// read.cpp
int nfs_readpage_async(nfs_open_context* ctx, inode* i, page* p);
void nfs_pageio_init_read(nfs_pageio* d, inode* i, const nfs_pgio_completion_ops* cops);
extern const nfs_rw_ops nfs_rw_read_ops;
int nfs_init_readpagecache();
int nfs_readpage(file* f, page* p);
int nfs_readpages(file* f, address_space* mapping, list_link* pages, unsigned nr);
u32 nfs_page_length(page* p);

// write.cpp
void nfs_pageio_init_write(nfs_pageio* d, inode* i, int how, const nfs_pgio_completion_ops* cops);
// Applies a successful WRITE reply's attributes (a version's write_done).
void nfs_writeback_update_inode(nfs_pgio_header* h);
extern const nfs_rw_ops nfs_rw_write_ops;
extern int nfs_congestion_kb;
void nfs_init_congestion();
int nfs_ctx_write_error(nfs_open_context* ctx);
// Whether the key behind the credential of a file's open is about to
// expire: writes then go to the server at once, while it still serves
// them. The first asks the mount's authenticator (an error when the
// credential has no key there); the second reads what it learnt.
int nfs_key_timeout_notify(file* f, inode* i);
bool nfs_ctx_key_to_expire(nfs_open_context* ctx);
int nfs_init_writepagecache();
int nfs_writepage(page* p, wb_control* wbc);
int nfs_writepages(address_space* mapping, wb_control* wbc);
int nfs_write_begin(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep, void**);
int nfs_write_end(file*, address_space* mapping, loff_t pos, unsigned, unsigned copied, page* p, void*);
int nfs_launder_page(page* p);
int nfs_flush_incompatible(file* f, page* p);
int nfs_updatepage(file* f, page* p, u32 offset, u32 count);
int nfs_wb_page(inode* i, page* p);
int nfs_wb_page_cancel(inode* i, page* p);
int nfs_release_page(page* p, gfp_t gfp);

// direct.cpp
int nfs_init_directcache();
ssize_t nfs_file_direct_read(kiocb* iocb, iov_iter* it);
ssize_t nfs_file_direct_write(kiocb* iocb, iov_iter* it);
// The commit scope of the inode, or of the direct request when one is given.
void nfs_init_cinfo(nfs_commit_scope* scope, inode* i, void* direct_req);
void nfs_init_cinfo_from_dreq(nfs_commit_scope* scope, void* direct_req);
void nfs_request_add_commit_list(nfs_page* req, list_link* dst, nfs_commit_scope* scope);
// The same with the scope lock held; the caller then accounts the page
// (nfs_commit_account_page) after the lock.
void nfs_request_add_commit_list_locked(nfs_page* req, list_link* dst, nfs_commit_scope* scope);
void nfs_commit_account_page(nfs_page* req, nfs_commit_scope* scope);
void nfs_request_remove_commit_list(nfs_page* req, nfs_commit_scope* scope);
// On the layout segment's bucket INDEX when LSEG is given, else the scope's list.
void nfs_mark_request_commit(nfs_page* req, pnfs_layout_segment* lseg, nfs_commit_scope* scope, u32 index);
// Scope lock held: the request leaves whatever commit list it is on; a
// bucket's segment it was the last to need goes to PUTS.
void nfs_clear_request_commit(nfs_page* req, nfs_commit_scope* scope, nfs_lseg_puts* puts);
int nfs_scan_commit_list(list_link* src, list_link* dst, nfs_commit_scope* scope, int max);
// Scope lock held: the buckets of the scope (null when it has none).
nfs_commit_buckets* nfs_scope_buckets(nfs_commit_scope* scope);
// Sends the COMMITs of the requests in REQS (the metadata server's) and of
// the buckets' committing lists, each as a task of its own.
int nfs_generic_commit_list(inode* i, list_link* reqs, int how, nfs_commit_scope* scope);
// The pieces of one COMMIT record for layout drivers: a zeroed record from
// the pool, its requests, its RPC, and its end (release drops its open
// context too; free only returns it).
extern "C" {
nfs_commit_data* nfs_commitdata_alloc();
void nfs_init_commit(nfs_commit_data* data, list_link* reqs, pnfs_layout_segment* lseg, nfs_commit_scope* scope);
int nfs_initiate_commit(rpc_clnt* clnt, nfs_commit_data* data, int how, u16 flags);
void nfs_commitdata_release(nfs_commit_data* data);
void nfs_commit_free(nfs_commit_data* data);
}
// A record whose COMMIT never went: its completion runs as for a reply.
void nfs_commit_release_unsent(nfs_commit_data* data);
// Requests of a COMMIT not made go back to wait for a later one (into
// bucket INDEX when LSEG is a data server's segment).
extern "C" void nfs_retry_commit(list_link* reqs, pnfs_layout_segment* lseg, nfs_commit_scope* scope, u32 index);

}  // namespace nfs
