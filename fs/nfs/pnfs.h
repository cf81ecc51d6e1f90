// Layout-type-independent pNFS: the registered layout drivers, the
// per-file layout header with its list of segments, the layout stateid
// and the rules that fill and empty the list (LAYOUTGET, LAYOUTRETURN,
// recalls, return-on-close).
#pragma once

#include <asm/atomic.h>
#include <ulvek/list.h>
#include <ulvek/types.h>

#include "nfs4_fs.h"

struct module;

namespace nfs {

constexpr u64 NFS4_MAX_UINT64 = ~0ULL;

struct layout_range {
    u32 iomode;  // IOMODE_READ, IOMODE_RW; IOMODE_ANY only in requests and recalls
    u64 offset;
    u64 length;  // all-ones: to the end of the file
};

// Header flag bits.
constexpr unsigned PNFS_LO_READ_FAILED = 0, PNFS_LO_RW_FAILED = 1, PNFS_LO_BULK_RECALL = 2, PNFS_LO_ROC = 3,
                   PNFS_LO_RETURN = 4, PNFS_LO_RETURN_AT_CLOSE = 5, PNFS_LO_STATEID_INVALID = 6,
                   PNFS_LO_FIRST_GET = 7, PNFS_LO_GET_RETRY = 8;
// Segment flag bits.
constexpr unsigned PNFS_SEG_VALID = 0, PNFS_SEG_ROC = 1, PNFS_SEG_COMMIT_PENDING = 2, PNFS_SEG_RETURN = 3;
// A failed LAYOUTGET of a mode keeps that mode off the layout this long.
constexpr unsigned long PNFS_LAYOUTGET_RETRY_TIMEOUT = 120 * HZ;

// What a driver's read or write start says.
enum pnfs_try_status { PNFS_IO_STARTED = 0, PNFS_IO_NOT_STARTED = 1, PNFS_IO_RETRY_LAYOUT = 2 };

struct pnfs_layout_driver;

// The per-file layout header; a driver's header record embeds it first.
// guards: the client's layout_mutex, except refcount and flags (atomic).
struct pnfs_layout {
    atomic_t refcount;
    list_link server_link;  // in the client's layouts; empty while not listed
    list_link bulk_link;    // in a bulk-destroy list; empty while on none
    list_link segments;     // pnfs_layout_segment, in insertion order
    nfs4_stateid stateid;
    atomic_t outstanding_gets;
    u32 get_block_count;
    u32 barrier;
    unsigned long retry_stamp;
    unsigned long flags;
    u32 return_iomode;
    u64 last_write_end;
    // The credential of the open that made the header (held): every
    // LAYOUTGET, LAYOUTRETURN, LAYOUTCOMMIT and GETDEVICEINFO of the file
    // goes out under it, not under whichever task happens to send it.
    rpc_cred* commit_cred;
    nfs_server* server;
    inode* ino;  // not counted
};

struct pnfs_layout_segment {
    list_link link;
    list_link commit_link;  // on a LAYOUTCOMMIT's list while it carries the segment's writes
    layout_range range;
    atomic_t refcount;
    unsigned long flags;
    pnfs_layout* layout;
};

// A LAYOUTGET reply as the wire gives it; the layout-type body stays
// raw for the driver to decode.
constexpr u32 PNFS_LAYOUT_MAXCOUNT = 4096;
struct pnfs_layoutget_res {
    bool return_on_close;
    nfs4_stateid stateid;
    layout_range range;
    u32 type;
    u32 body_len;
    u8 body[PNFS_LAYOUT_MAXCOUNT];
};

struct rw_call_args;
struct rw_call_res;
struct nfs_commit_buckets;
struct nfs_commit_scope;
struct nfs_commit_data;
struct nfs_lseg_puts;
struct nfs_page;

constexpr u32 PNFS_LD_RETURN_ON_TRUNCATE = 1, PNFS_LD_RETURN_ON_ERROR = 2;

struct nfs_pageio_ops;

// One record per layout type, provided by its driver.
struct pnfs_layout_driver {
    list_link link;
    u32 id;
    const char* name;
    module* owner;  // pinned while a server uses the driver; null built in
    u32 flags;
    int (*server_setup)(nfs_server* s, const nfs_fh* fh);
    void (*server_teardown)(nfs_server* s);
    pnfs_layout* (*alloc_layout_hdr)(inode* i, gfp_t gfp);
    void (*free_layout_hdr)(pnfs_layout* lo);
    // Decodes the body into a segment; null or an error refuses it.
    pnfs_layout_segment* (*alloc_lseg)(pnfs_layout* lo, const pnfs_layoutget_res* res, gfp_t gfp);
    void (*free_lseg)(pnfs_layout_segment* seg);
    void (*return_range)(pnfs_layout* lo, const layout_range* r);
    // Page-I/O coalescing through the layout.
    const nfs_pageio_ops* pg_read_ops;
    const nfs_pageio_ops* pg_write_ops;
    // Starts a header's call through its segment (h->args.lseg) as a task
    // of its own, or says why not.
    pnfs_try_status (*read_pagelist)(nfs_pgio_header* h);
    pnfs_try_status (*write_pagelist)(nfs_pgio_header* h, int how);
    // A data server's reply to a started call: 0 to go on with it, -EAGAIN
    // when the call was restarted, PNFS_DS_RESEND_MDS when the metadata
    // server must do it, PNFS_DS_RETRY when the version's own error rules
    // take the error (a pause, or state recovered on the metadata server)
    // and the call then goes to the data server again.
    int (*pgio_done)(rpc_task* task, nfs_pgio_header* h);
    // The call's data goes: what the driver took for it.
    void (*pgio_release)(nfs_pgio_header* h);
    // The header's commit buckets (null: the driver commits through the
    // metadata server).
    nfs_commit_buckets* (*get_ds_info)(pnfs_layout* lo);
    // Sends the COMMITs of MDS_LIST and of the buckets' committing lists
    // (pnfs_generic_commit_pagelist); 0 or -ENOMEM.
    int (*commit_pagelist)(inode* i, list_link* mds_list, int how, nfs_commit_scope* scope, nfs_commit_buckets* b);
    // The end of a COMMIT record sent to a data server (its reply went to
    // the done_cb the driver put in it): what the driver took for it.
    void (*commit_release)(nfs_commit_data* data);
    // The client goes: what the driver keeps per client goes with it.
    void (*free_client)(nfs4_client* c4);
    // Around a LAYOUTCOMMIT of the header: what the driver must add first
    // (non-zero: it cannot go now, and stays owed), and what it lets go
    // once the call is over.
    int (*commit_prepare)(pnfs_layout* lo);
    void (*commit_cleanup)(pnfs_layout* lo);
};

[[nodiscard]] int pnfs_register_layoutdriver(pnfs_layout_driver* ld);
void pnfs_unregister_layoutdriver(pnfs_layout_driver* ld);
const pnfs_layout_driver* find_pnfs_driver(u32 id);
void set_pnfs_layoutdriver(nfs_server* s, const nfs_fh* fh, u32 id);
void unset_pnfs_layoutdriver(nfs_server* s);
const pnfs_layout_driver* pnfs_server_driver(const nfs_server* s);

// Ranges.
u64 pnfs_end_offset(u64 start, u64 len);
bool pnfs_lseg_range_intersecting(const layout_range* a, const layout_range* b);
bool pnfs_lseg_range_contained(const layout_range* a, const layout_range* b);
// Negative when a new segment of range a goes before a listed one of b.
s64 pnfs_lseg_range_cmp(const layout_range* a, const layout_range* b);
bool pnfs_should_free_range(const pnfs_layout_segment* seg, const layout_range* recall);
bool pnfs_lseg_serves(const pnfs_layout_segment* seg, const layout_range* req);
void pnfs_insert_lseg(pnfs_layout* lo, pnfs_layout_segment* seg);
// Layout stateid: moves forward only; caller holds layout_mutex.
void pnfs_set_layout_stateid(pnfs_layout* lo, const nfs4_stateid* sid, bool update_barrier);
// Caller holds layout_mutex; the segments whose last reference went are
// moved to *free_list for pnfs_free_lseg_list after the lock.
int pnfs_mark_matching_lsegs_invalid(pnfs_layout* lo, list_link* free_list, const layout_range* r);
void pnfs_free_lseg_list(list_link* free_list);

inline void pnfs_get_lseg(pnfs_layout_segment* seg) { atomic_inc(&seg->refcount); }
void pnfs_get_layout_hdr(pnfs_layout* lo);
void pnfs_put_layout_hdr(pnfs_layout* lo);
void pnfs_put_lseg(pnfs_layout_segment* seg);
// Called by a driver on a data-server I/O error; the caller holds seg.
void pnfs_error_mark_layout_for_return(pnfs_layout_segment* seg);
// The segment's mode fails on its header: no LAYOUTGET of it for the
// retry window, and the mode's segments are invalidated.
extern "C" void pnfs_set_lo_fail(pnfs_layout_segment* seg);
extern "C" int nfs4_proc_getdeviceinfo(nfs_server* s, const u8* deviceid, pnfs_file_device* dev, rpc_cred* cred);

// The server's hint of when I/O is better left to the metadata server:
// files below a size, or files that have seen less I/O than an amount.
constexpr u32 THRESHOLD_RD = 1, THRESHOLD_WR = 2, THRESHOLD_RD_IO = 4, THRESHOLD_WR_IO = 8;
struct mds_threshold {
    u32 bm;  // THRESHOLD_*: the hints given
    u32 layout_type;
    u64 rd_sz, wr_sz, rd_io_sz, wr_io_sz;
};
mds_threshold* pnfs_mdsthreshold_alloc();
// True when the hints keep I/O of the mode on the metadata server.
bool pnfs_within_mdsthreshold(const mds_threshold* t, u64 file_size, u64 read_io, u64 write_io, u32 iomode);

// The segment serving a transfer, with a reference; null: the metadata
// server does it.
pnfs_layout_segment* pnfs_update_layout(inode* i, nfs_open_context* ctx, u64 pos, u64 count, u32 iomode, gfp_t gfp);

// Page-I/O through a layout: a descriptor holds one segment, and no call
// it makes crosses that segment's end.
struct nfs_pageio;
struct nfs_page;
struct nfs_pgio_header;
extern "C" void pnfs_generic_pg_init_read(nfs_pageio* d, nfs_page* req);
extern "C" void pnfs_generic_pg_init_write(nfs_pageio* d, nfs_page* req);
extern "C" u32 pnfs_generic_pg_test(nfs_pageio* d, nfs_page* prev, nfs_page* req);
extern "C" void pnfs_generic_pg_cleanup(nfs_pageio* d);
extern const nfs_pageio_ops pnfs_generic_pg_read_ops, pnfs_generic_pg_write_ops;
int pnfs_generic_pg_pgios(nfs_pageio* d);
pnfs_try_status pnfs_pgio_try(nfs_pgio_header* h, int how);
constexpr int PNFS_DS_RESEND_MDS = 1, PNFS_DS_RETRY = 2;
int pnfs_ld_pgio_done(rpc_task* task, nfs_pgio_header* h);
void pnfs_ld_pgio_release(nfs_pgio_header* h);
// Commit buckets: unstable writes to data servers wait in them (the
// scope lock guards them) for a COMMIT sent to each data server.
// Scope lock held: the inode's layout's buckets, or null.
nfs_commit_buckets* pnfs_get_ds_info(inode* i);
// A request written unstably through SEG to the data server of bucket
// INDEX waits on that bucket's written list.
extern "C" void pnfs_layout_mark_request_commit(nfs_page* req, pnfs_layout_segment* seg, nfs_commit_scope* scope, u32 index);
// Scope lock held: up to MAX written requests move to the committing
// lists; the number moved.
extern "C" int pnfs_generic_scan_commit_lists(nfs_commit_scope* scope, nfs_commit_buckets* b, int max, nfs_lseg_puts* puts);
// Scope lock held: every written request moves to DST.
extern "C" void pnfs_generic_recover_commit_reqs(list_link* dst, nfs_commit_scope* scope, nfs_commit_buckets* b,
                                      nfs_lseg_puts* puts);
// One COMMIT for MDS_LIST (when not empty) and one per bucket whose
// committing list is not empty, all started, each counted in the
// scope's COMMITs in flight; START sends a bucket's to its data server.
extern "C" int pnfs_generic_commit_pagelist(inode* i, list_link* mds_list, int how, nfs_commit_scope* scope,
                                 nfs_commit_buckets* b, int (*start)(nfs_commit_data*, int how));
// The core's way to the above: the driver's commit_pagelist.
int pnfs_commit_list(inode* i, list_link* mds_list, int how, nfs_commit_scope* scope, nfs_commit_buckets* b);
// A data-server COMMIT whose writes must go again: its verifier is
// spoiled, so that none of its requests matches it.
extern "C" void pnfs_generic_prepare_to_resend_writes(nfs_commit_data* data);
// The end of a data-server COMMIT record: the driver's part, then the
// segment.
void pnfs_commit_release(nfs_commit_data* data);

// A write through the segment up to END is owed a LAYOUTCOMMIT.
extern "C" void pnfs_set_layoutcommit(pnfs_layout_segment* seg, u64 end);
// A COMMIT on a data server: what it made stable, up to the end of its
// furthest request, is owed a LAYOUTCOMMIT.
extern "C" void pnfs_commit_set_layoutcommit(nfs_commit_data* data);
extern "C" int _pnfs_return_layout(inode* i);
void pnfs_destroy_layout(inode* i);
int pnfs_destroy_layouts_byfsid(nfs4_client* c4, u64 major, u64 minor, bool is_recall);
int pnfs_destroy_layouts_byclid(nfs4_client* c4, bool is_recall);
void pnfs_destroy_all_layouts(nfs4_client* c4);
// The last close of a file: return-on-close segments go with the CLOSE.
void pnfs_roc(inode* i);
// CB_LAYOUTRECALL of one file's range: an NFSv4 status for the reply.
u32 pnfs_recall_file_layout(nfs4_client* c4, const nfs_fh* fh, const layout_range* r, const nfs4_stateid* sid);
u32 pnfs_recall_bulk(nfs4_client* c4, bool by_fsid, u64 major, u64 minor);

}  // namespace nfs
