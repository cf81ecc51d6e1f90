// What the journal's own files share: byte-order helpers for the on-disk
// records, the record pools and the superblock write.
#pragma once

#include <ulvek/bug.h>
#include <ulvek/byteorder.h>
#include <ulvek/crc32.h>
#include <ulvek/jbd2.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

static inline u32 get_be32(const void* p) {
    u32 v;
    memcpy(&v, p, 4);
    return be32_to_cpu(v);
}
static inline void put_be32(void* p, u32 v) {
    v = cpu_to_be32(v);
    memcpy(p, &v, 4);
}
static inline u16 get_be16(const void* p) {
    u16 v;
    memcpy(&v, p, 2);
    return __builtin_bswap16(v);
}
static inline void put_be16(void* p, u16 v) {
    v = __builtin_bswap16(v);
    memcpy(p, &v, 2);
}

// The checksum tail of descriptor and revoke blocks: 4 bytes with
// checksum v2/v3, else none.
static inline unsigned jbd2_tail_size(const jbd2_journal* j) { return jbd2_has_csum_v2or3(j) ? 4 : 0; }

// Block checksums (v2/v3) over a whole journal block, the checksum field
// taken as zero.
u32 jbd2_block_tail_csum(const jbd2_journal* j, const void* block);
u32 jbd2_commit_block_csum(const jbd2_journal* j, const void* block);
u32 jbd2_tag_csum(const jbd2_journal* j, tid_t seq, const void* data);

// The superblock write of the given kind; 0 or the write's error.
int jbd2_write_superblock(jbd2_journal* j, u32 kind);

// The record pools made at start-up; 0 or ENOMEM with none left.
__must_check int jbd2_journal_init_record_caches();
// The journal's /proc directory under "fs/jbd2" and its "info" file.
proc_dir_entry* jbd2_proc_root();
void jbd2_stats_proc_init(jbd2_journal* j);
void jbd2_stats_proc_exit(jbd2_journal* j);

// Buffers the commit writes to the log, listed through b_assoc_link
// (never used by log blocks otherwise).
static inline void jbd2_log_buffer_add(list_link* list, buffer_head* bh) { list_add_tail(&bh->b_assoc_link, list); }

void jbd_lock_bh_state(buffer_head* bh);
void jbd_unlock_bh_state(buffer_head* bh);
bool jbd2_handle_dead(const jbd2_journal_handle* h);
void __jbd2_journal_temp_unlink_buffer(journal_head* jh);
void __jbd2_journal_unfile_buffer(journal_head* jh);
void __jbd2_journal_file_buffer(journal_head* jh, jbd2_transaction* t, int jlist);
void __jbd2_journal_refile_buffer(journal_head* jh);
void jbd2_journal_refile_buffer(jbd2_journal* j, journal_head* jh);
int jbd2_journal_cancel_revoke(jbd2_journal_handle* h, journal_head* jh);
void jbd2_clear_buffer_revoked_flags(jbd2_journal* j);
void jbd2_journal_switch_revoke_table(jbd2_journal* j);
void jbd2_journal_write_revoke_records(jbd2_journal* j, jbd2_transaction* t, list_link* log_bufs, u32 kind);
int jbd2_journal_start_thread(jbd2_journal* j);
void jbd2_journal_stop_thread(jbd2_journal* j);
void jbd2_journal_commit_transaction(jbd2_journal* j);
void __jbd2_log_wait_for_space(jbd2_journal* j);
void __jbd2_journal_insert_checkpoint(journal_head* jh, jbd2_transaction* t);
int __jbd2_journal_remove_checkpoint(journal_head* jh);
void __jbd2_journal_drop_transaction(jbd2_journal* j, jbd2_transaction* t);
void __jbd2_journal_clean_checkpoint_list(jbd2_journal* j);
int jbd2_log_do_checkpoint(jbd2_journal* j);
int jbd2_journal_get_log_tail(jbd2_journal* j, tid_t* tid, u64* block);
int jbd2_cleanup_journal_tail(jbd2_journal* j);
void __jbd2_update_log_tail(jbd2_journal* j, tid_t tid, u64 block);
void jbd2_update_log_tail(jbd2_journal* j, tid_t tid, u64 block);
void jbd2_journal_destroy_transactions(jbd2_journal* j);
