// The block journal: a circular log of file-system blocks written in
// atomic transactions, committed by a thread of its own, checkpointed to
// the blocks' home locations and replayed after a crash. Its on-disk
// format, the journal, transaction, handle and buffer records, and the
// operations its owning file system calls.
#pragma once

#include <asm/atomic.h>
#include <ulvek/buffer_head.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/rwlock.h>
#include <ulvek/spinlock.h>
#include <ulvek/timer.h>
#include <ulvek/types.h>
#include <ulvek/wait.h>

struct crypto_shash;
struct kmem_cache;
struct proc_dir_entry;
struct task_struct;

// Transaction identifiers are compared modulo 2^32.
using tid_t = u32;
static inline bool tid_gt(tid_t x, tid_t y) { return static_cast<s32>(x - y) > 0; }
static inline bool tid_geq(tid_t x, tid_t y) { return static_cast<s32>(x - y) >= 0; }

// ---- on-disk format (every field big-endian) ----

constexpr u32 JBD2_MAGIC = 0xC03B3998;
enum : u32 {
    JBD2_DESCRIPTOR_BLOCK = 1,
    JBD2_COMMIT_BLOCK = 2,
    JBD2_SUPERBLOCK_V1 = 3,
    JBD2_SUPERBLOCK_V2 = 4,
    JBD2_REVOKE_BLOCK = 5,
};

struct journal_block_header {
    u32 magic;
    u32 block_type;
    u32 sequence;
};
static_assert(sizeof(journal_block_header) == 12);

struct journal_disk_super {
    journal_block_header header;
    u32 block_size;
    u32 total_blocks;
    u32 first_log_block;
    u32 start_sequence;
    u32 start_block;
    u32 error_code;
    u32 compat_features;
    u32 incompat_features;
    u32 ro_compat_features;
    u8 uuid[16];
    u32 unused_words[4];  // left as the tool that made the journal wrote them
    u8 checksum_type;
    u8 padding1[3];
    u8 padding2[168];
    u32 checksum;
    u8 user_area[768];
};
static_assert(sizeof(journal_disk_super) == 1024);
static_assert(__builtin_offsetof(journal_disk_super, uuid) == 48);
static_assert(__builtin_offsetof(journal_disk_super, checksum_type) == 80);
static_assert(__builtin_offsetof(journal_disk_super, checksum) == 252);

struct journal_commit_block {
    journal_block_header header;
    u8 sum_type;
    u8 sum_size;
    u8 padding[2];
    u32 sums[8];
    u64 stamp_sec;
    u32 stamp_nsec;
};
static_assert(__builtin_offsetof(journal_commit_block, sums) == 16);
static_assert(__builtin_offsetof(journal_commit_block, stamp_sec) == 48);
static_assert(__builtin_offsetof(journal_commit_block, stamp_nsec) == 56);

struct journal_revoke_header {
    journal_block_header header;
    u32 used_bytes;
};
static_assert(sizeof(journal_revoke_header) == 16);

constexpr u32 JBD2_FEAT_CHECKSUM_V1 = 0x1;  // compat
constexpr u32 JBD2_FEAT_REVOKE = 0x1, JBD2_FEAT_64BIT = 0x2, JBD2_FEAT_ASYNC_COMMIT = 0x4,
              JBD2_FEAT_CSUM_V2 = 0x8, JBD2_FEAT_CSUM_V3 = 0x10;  // incompat
constexpr u32 JBD2_KNOWN_COMPAT = 0x1, JBD2_KNOWN_RO_COMPAT = 0, JBD2_KNOWN_INCOMPAT = 0x1F;
constexpr u8 JBD2_CRC32C_CHKSUM = 4;
constexpr u8 JBD2_CRC32_CHKSUM = 1;
constexpr u32 JBD2_CRC32_CHKSUM_SIZE = 4;

// Tag flags, in the 16 bits at offset 6 of every tag layout.
constexpr u16 JBD2_TAG_ESCAPED = 0x1, JBD2_TAG_SAME_UUID = 0x2, JBD2_TAG_LAST = 0x8;

// ---- buffer bits owned by the journal ----

enum : unsigned {
    BUF_JH_ATTACHED = BUF_PRIVATE_START,  // 17
    BUF_LOG_WRITE,
    BUF_FREED_IN_TX,
    BUF_REVOKED,
    BUF_REVOKE_KNOWN,
    BUF_JOURNAL_DIRTY,
    BUF_JSTATE_LOCK,
    BUF_JH_LOCK,
    BUF_LOG_COPY_PENDING,
    BUF_SB_VERIFIED,  // 26
    BUF_JOURNAL_END,  // first bit left to the file systems
};
static_assert(BUF_SB_VERIFIED == 26);
static inline bool buffer_jbit(const buffer_head* bh, unsigned bit) { return (bh->b_state >> bit) & 1; }
static inline void set_buffer_jbit(buffer_head* bh, unsigned bit) { set_bit(bit, &bh->b_state); }
static inline void clear_buffer_jbit(buffer_head* bh, unsigned bit) { clear_bit(bit, &bh->b_state); }
static inline bool test_set_buffer_jbit(buffer_head* bh, unsigned bit) { return test_and_set_bit(bit, &bh->b_state); }
static inline bool test_clear_buffer_jbit(buffer_head* bh, unsigned bit) {
    return test_and_clear_bit(bit, &bh->b_state);
}

// ---- in-memory records ----

struct jbd2_journal;
struct jbd2_transaction;
struct journal_head;

struct jbd2_trigger_ops {
    void (*on_frozen)(jbd2_trigger_ops* self, buffer_head* bh, void* data, size_t size);
    void (*on_abort)(jbd2_trigger_ops* self, buffer_head* bh);
};

enum jbd2_ring : int {
    in_no_ring = 0,
    in_metadata_ring = 1,
    in_forget_ring = 2,
    in_logging_ring = 3,
    in_reserved_ring = 4,
};

struct journal_head {
    buffer_head* buffer;
    int refs;  // guards: jh_lock
    int jlist;
    int charged;
    char* b_frozen_data;
    char* b_committed_data;
    jbd2_transaction* b_transaction;
    jbd2_transaction* b_next_transaction;
    journal_head* tx_after;
    journal_head* tx_before;
    jbd2_transaction* cp_tx;
    journal_head* cp_after;
    journal_head* cp_before;
    jbd2_trigger_ops* trigger_set;
    jbd2_trigger_ops* frozen_trigger_set;
};

// An inode whose data must reach the disk before its transaction commits.
struct jbd2_inode {
    jbd2_transaction* tx;
    jbd2_transaction* next_tx;
    list_link link;
    inode* host_inode;
    unsigned long state_bits;  // bit 0: the commit is writing or waiting on the pages
};
constexpr int JI_COMMIT_BUSY = 0;

enum jbd2_phase : int {
    phase_running = 0,
    phase_locked,
    phase_flushing_data,
    phase_logging,
    phase_data_flushed,
    phase_log_flushed,
    phase_notifying,
    phase_done,
};

struct jbd2_cp_stats {
    unsigned long cp_begun;
    unsigned long cp_forced;
    unsigned long cp_issued;
    unsigned long cp_superseded;
};

struct jbd2_transaction {
    jbd2_journal* owner_journal;
    tid_t seq;
    int phase;
    u64 first_log_pos;
    int metadata_count;
    journal_head* reserved_ring;
    journal_head* metadata_ring;
    journal_head* forget_ring;
    journal_head* cp_ring;
    journal_head* cp_io_ring;
    journal_head* logging_ring;
    list_link inode_ring;  // jbd2_inode.link
    spinlock handle_spinlock;
    unsigned long longest_wait;
    unsigned long started_at;
    unsigned long requested_at;
    jbd2_cp_stats cp_stats;
    atomic_t open_handles;
    atomic_t credits_out;
    jbd2_transaction* cp_after;
    jbd2_transaction* cp_before;
    unsigned long deadline;
    u64 start_ktime;
    atomic_t handles_total;
    unsigned sync_commit : 1;
    int data_flush_needed;
    list_link owner_list;
};

struct jbd2_journal_handle {
    // The transaction; for a reserved handle not yet started, the journal.
    union {
        jbd2_transaction* tx;
        jbd2_journal* reserved_journal;
    };
    jbd2_journal_handle* reserve_handle;
    int credits;
    int nesting;
    int fs_error;
    unsigned wants_sync : 1;
    unsigned data_journalled : 1;
    unsigned reserved_only : 1;
    unsigned dead : 1;
    unsigned op_type : 8;
    unsigned op_line : 16;
    unsigned long started_at;
    int credits_asked;
};
using handle_t = jbd2_journal_handle;

struct jbd2_run_totals {
    u32 tx_count;
    u32 tx_requested;
    u32 wait_total;
    u32 request_delay_total;
    u32 running_total;
    u32 locked_total;
    u32 flushing_total;
    u32 logging_total;
    u32 handles_sum;
    u32 blocks_sum;
    u32 logged_blocks_sum;
};

struct jbd2_revoke_table;

// Journal state flags.
constexpr unsigned long JF_UNMOUNTING = 0x1, JF_ABORTED = 0x2, JF_ERROR_ACKED = 0x4, JF_LOG_EMPTIED = 0x8,
                        JF_READY = 0x10, JF_USE_FLUSH = 0x20, JF_ABORT_ON_DATA_ERR = 0x40;

constexpr int JBD2_FLUSH_BATCH = 64;

struct jbd2_journal {
    unsigned long state_flags;
    int error_code;
    buffer_head* super_buffer;
    journal_disk_super* super_data;
    int format_level;
    rwlock state_rwlock;  // guards the fields marked (S)
    int barrier_holders;  // (S)
    mutex j_barrier;
    jbd2_transaction* j_running_transaction;  // (S)
    jbd2_transaction* committing_tx;          // (S)
    jbd2_transaction* checkpoint_ring;        // guards: list_spinlock
    waitqueue_head j_wait_transaction_locked;
    waitqueue_head j_wait_done_commit;
    waitqueue_head j_wait_commit;
    waitqueue_head j_wait_updates;
    waitqueue_head j_wait_reserved;
    mutex j_checkpoint_mutex;
    buffer_head* flush_batch[JBD2_FLUSH_BATCH];
    u64 log_head;  // (S)
    u64 log_tail;  // (S)
    u64 log_free;  // (S)
    u64 log_first, log_end;  // (S)
    bdev* log_bdev;
    int block_size;
    u64 block_offset;
    char dev_label[48];
    bdev* fs_bdev;
    u64 journal_blocks;
    atomic_t reserved_total;
    spinlock list_spinlock;
    inode* log_inode;
    tid_t tail_tid;   // (S)
    tid_t next_tid;   // (S)
    tid_t done_tid;   // (S)
    tid_t notified_tid; // (S) done_tid once the commit's callback has run
    tid_t wanted_tid; // (S)
    u8 fs_uuid[16];
    task_struct* commit_thread;
    int tx_max_blocks;
    unsigned long commit_period;
    timer_list commit_alarm;
    spinlock revoke_spinlock;
    jbd2_revoke_table* revoke_active;
    jbd2_revoke_table* revoke_pair[2];
    buffer_head** io_vector;
    int io_vector_len;
    int last_sync_pid;
    u64 commit_ns_avg;  // (S)
    int batch_min_us, batch_max_us;
    void (*on_commit_done)(jbd2_journal*, jbd2_transaction*);
    spinlock stats_spinlock;
    jbd2_run_totals run_totals;  // guards: stats_spinlock
    proc_dir_entry* proc_dir;
    tid_t corrupt_tid;
    void* owner_data;
    crypto_shash* crc32c_tfm;
    u32 uuid_seed;
};

// Whether checksum v2 or v3 is in force.
static inline bool jbd2_has_csum_v2or3(const jbd2_journal* j) {
    return j->format_level == 2 && j->super_data &&
           (__builtin_bswap32(j->super_data->incompat_features) & (JBD2_FEAT_CSUM_V2 | JBD2_FEAT_CSUM_V3));
}
static inline bool jbd2_has_incompat(const jbd2_journal* j, u32 f) {
    return j->format_level == 2 && (__builtin_bswap32(j->super_data->incompat_features) & f);
}
static inline bool jbd2_has_compat(const jbd2_journal* j, u32 f) {
    return j->format_level == 2 && (__builtin_bswap32(j->super_data->compat_features) & f);
}
static inline bool is_journal_aborted(const jbd2_journal* j) { return j->state_flags & JF_ABORTED; }

static inline journal_head* bh2jh(buffer_head* bh) { return static_cast<journal_head*>(bh->b_fs_data); }
static inline buffer_head* jh2bh(journal_head* jh) { return jh->buffer; }
static inline bool buffer_jbd(const buffer_head* bh) { return buffer_jbit(bh, BUF_JH_ATTACHED); }

// The size of one descriptor tag under the journal's features.
size_t journal_tag_bytes(const jbd2_journal* j);

// Write kinds of the superblock.
constexpr u32 JBD2_WRITE_SYNC_KIND = 0, JBD2_WRITE_FUA_KIND = 1, JBD2_WRITE_FLUSH_FUA_KIND = 2;

// ---- the journal object (journal.cpp) ----
jbd2_journal* jbd2_journal_init_dev(bdev* log_bdev, bdev* fs_bdev, u64 start, u64 len, int block_size);
jbd2_journal* jbd2_journal_init_inode(inode* journal_inode);
__must_check int jbd2_journal_load(jbd2_journal* j);
__must_check int jbd2_journal_wipe(jbd2_journal* j, int write);
int jbd2_journal_destroy(jbd2_journal* j);
int jbd2_journal_check_used_features(jbd2_journal* j, u32 compat, u32 ro, u32 incompat);
int jbd2_journal_check_available_features(jbd2_journal* j, u32 compat, u32 ro, u32 incompat);
int jbd2_journal_set_features(jbd2_journal* j, u32 compat, u32 ro, u32 incompat);
void jbd2_journal_clear_features(jbd2_journal* j, u32 compat, u32 ro, u32 incompat);
void jbd2_journal_abort(jbd2_journal* j, int errno_);
void __jbd2_journal_abort_hard(jbd2_journal* j);
int jbd2_journal_errno(jbd2_journal* j);
int jbd2_journal_clear_err(jbd2_journal* j);
void jbd2_journal_ack_err(jbd2_journal* j);
void jbd2_journal_update_sb_errno(jbd2_journal* j);
__must_check int jbd2_journal_bmap(jbd2_journal* j, u64 block, u64* out);
__must_check int jbd2_journal_next_log_block(jbd2_journal* j, u64* out);
buffer_head* jbd2_journal_get_descriptor_buffer(jbd2_journal* j);
void jbd2_journal_update_sb_log_tail(jbd2_journal* j, tid_t tid, u64 block, u32 kind);
void jbd2_mark_journal_empty(jbd2_journal* j);
void* jbd2_alloc(size_t size, gfp_t flags);
void jbd2_free(void* p, size_t size);
int jbd2_journal_blocks_per_page(inode* i);
// CRC-32C of data continuing from crc (raw running value).
u32 jbd2_chksum(const jbd2_journal* j, u32 crc, const void* data, size_t len);

// ---- recovery (recovery.cpp) ----
__must_check int jbd2_journal_recover(jbd2_journal* j);
__must_check int jbd2_journal_skip_recovery(jbd2_journal* j);

// ---- revoke tables (revoke.cpp) ----
__must_check int jbd2_journal_init_revoke_caches();
void jbd2_journal_destroy_revoke_caches();
__must_check int jbd2_journal_init_revoke(jbd2_journal* j, int size);
void jbd2_journal_destroy_revoke(jbd2_journal* j);
int jbd2_journal_set_revoke(jbd2_journal* j, u64 block, tid_t seq);
int jbd2_journal_test_revoke(jbd2_journal* j, u64 block, tid_t seq);
void jbd2_journal_clear_revoke(jbd2_journal* j);

// The pools of journal records; the owner allocates its jbd2_inode
// records from jbd2_inode_cache.
extern kmem_cache* jbd2_journal_head_cache;
extern kmem_cache* jbd2_handle_cache;
extern kmem_cache* jbd2_inode_cache;
extern kmem_cache* jbd2_transaction_cache;

// ---- handles and transactions (transaction.cpp) ----
void jbd2_journal_lock_updates(jbd2_journal* j);
void jbd2_journal_unlock_updates(jbd2_journal* j);

// ---- checkpointing (checkpoint.cpp) ----
__must_check int jbd2_journal_flush(jbd2_journal* j);

// ---- handles (transaction.cpp) ----
jbd2_journal_handle* jbd2__journal_start(jbd2_journal* j, int credits, int rsv, gfp_t gfp, unsigned op_type,
                                         unsigned op_line);
jbd2_journal_handle* jbd2_journal_start(jbd2_journal* j, int credits);
__must_check int jbd2_journal_start_reserved(jbd2_journal_handle* h, unsigned op_type, unsigned op_line);
void jbd2_journal_free_reserved(jbd2_journal_handle* h);
int jbd2_journal_extend(jbd2_journal_handle* h, int credits);
int jbd2__journal_restart(jbd2_journal_handle* h, int credits, gfp_t gfp);
int jbd2_journal_restart(jbd2_journal_handle* h, int credits);
int jbd2_journal_stop(jbd2_journal_handle* h);
void jbd2_journal_free_transaction(jbd2_transaction* t);
static inline bool is_handle_aborted(const jbd2_journal_handle* h) {
    return h->dead || !h->tx || is_journal_aborted(h->tx->owner_journal);
}
static inline void jbd2_journal_abort_handle(jbd2_journal_handle* h) { h->dead = 1; }

// ---- buffers (buffers.cpp) ----
journal_head* jbd2_journal_add_journal_head(buffer_head* bh);
journal_head* jbd2_journal_grab_journal_head(buffer_head* bh);
void jbd2_journal_put_journal_head(journal_head* jh);
__must_check int jbd2_journal_get_write_access(jbd2_journal_handle* h, buffer_head* bh);
__must_check int jbd2_journal_get_create_access(jbd2_journal_handle* h, buffer_head* bh);
__must_check int jbd2_journal_get_undo_access(jbd2_journal_handle* h, buffer_head* bh);
__must_check int jbd2_journal_dirty_metadata(jbd2_journal_handle* h, buffer_head* bh);
int jbd2_journal_forget(jbd2_journal_handle* h, buffer_head* bh);
// Drops the buffers of a page of journalled data that lie wholly in
// [offset, offset + length), as truncation does: out of the running
// transaction and of checkpoints at once; one the committing transaction
// still logs is marked freed (never written home) and keeps the page's
// buffers. -EBUSY for such a buffer on a page that stays (a partial
// range): the caller waits for that commit and tries again.
__must_check int jbd2_journal_invalidatepage(jbd2_journal* j, page* p, unsigned offset, unsigned length);
// Frees the locked page's buffers once the journal holds none of them (a
// clean buffer only an old checkpoint holds is let go): 1 if freed.
int jbd2_journal_try_to_free_buffers(jbd2_journal* j, page* p, gfp_t gfp);
void jbd2_journal_set_triggers(buffer_head* bh, jbd2_trigger_ops* ops);
void jbd2_journal_file_buffer(journal_head* jh, jbd2_transaction* t, int jlist);
void jbd2_journal_unfile_buffer(jbd2_journal* j, journal_head* jh);
void jbd2_journal_init_jbd_inode(jbd2_inode* ji, inode* i);
int jbd2_journal_file_inode(jbd2_journal_handle* h, jbd2_inode* ji);
int jbd2_journal_begin_ordered_truncate(jbd2_journal* j, jbd2_inode* ji, loff_t new_size);
void jbd2_journal_release_jbd_inode(jbd2_journal* j, jbd2_inode* ji);

// ---- revoke (revoke.cpp) ----
int jbd2_journal_revoke(jbd2_journal_handle* h, u64 block, buffer_head* bh);

// ---- commits (thread.cpp) ----
int __jbd2_log_start_commit(jbd2_journal* j, tid_t tid);
int jbd2_log_start_commit(jbd2_journal* j, tid_t tid);
int jbd2_journal_start_commit(jbd2_journal* j, tid_t* tid);
int jbd2_log_wait_commit(jbd2_journal* j, tid_t tid);
int jbd2_complete_transaction(jbd2_journal* j, tid_t tid);
int jbd2_journal_force_commit(jbd2_journal* j);
int jbd2_journal_force_commit_nested(jbd2_journal* j);
int jbd2_trans_will_send_data_barrier(jbd2_journal* j, tid_t tid);
