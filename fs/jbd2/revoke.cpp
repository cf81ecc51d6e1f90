// Revoke tables: the blocks whose logged copies replay must skip. While a
// transaction runs its revokes collect in the active table; recovery uses
// the same table to record what the log's revoke blocks say.
#include <ulvek/errno.h>
#include <ulvek/sched.h>

#include "jbd2_int.h"

// Keeps two hash tables of revoked block numbers per journal and turns one of them into log blocks
// at commit. Records are added to and looked up in the table revoke_active points to. The switch
// makes the other one active, so new revokes can collect while the write-out drains the table just
// left. Flags on cached buffers mirror the records, which lets a cancel often skip the search.
// Flag clearing walks the active table and so belongs before the switch, the write-out after it.
struct jbd2_revoke_record {
    list_link link;
    tid_t seq;
    u64 block;
};

struct jbd2_revoke_table {
    int bucket_count;
    int bucket_bits;
    list_link* buckets;
};

namespace {

constinit kmem_cache* revoke_record_cache;
constinit kmem_cache* revoke_table_cache;

// The product wraps modulo 2^64 and its top bucket_bits bits are the index: with 256 buckets the
// shift is 56, leaving 0 to 255.
unsigned bucket_of(const jbd2_revoke_table* t, u64 block) {
    u64 h = block * 0x9E37FFFFFFFC0001ULL;
    return static_cast<unsigned>(h >> (64 - t->bucket_bits));
}

jbd2_revoke_table* table_create(int size) {
    auto* t = static_cast<jbd2_revoke_table*>(kmem_cache_alloc(revoke_table_cache, GFP_KERNEL));
    if (!t) return nullptr;
    t->bucket_count = size;
    int bits = 0;
    for (int n = size; n > 1; n >>= 1) bits++;
    t->bucket_bits = bits;
    t->buckets = static_cast<list_link*>(kmalloc(static_cast<size_t>(size) * sizeof(list_link), GFP_KERNEL));
    if (!t->buckets) {
        kmem_cache_free(revoke_table_cache, t);
        return nullptr;
    }
    for (int i = 0; i < size; i++) INIT_LIST_HEAD(&t->buckets[i]);
    return t;
}

void table_free(jbd2_revoke_table* t) {
    if (!t) return;
    // Records are not freed here; one still linked would be lost along with its bucket.
    for (int i = 0; i < t->bucket_count; i++) WARN_ON(!list_empty(&t->buckets[i]));
    kfree(t->buckets);
    kmem_cache_free(revoke_table_cache, t);
}

// Searches the active table only; records waiting in the other one to be written are not seen.
jbd2_revoke_record* find_revoke_record(jbd2_journal* j, u64 block) {
    jbd2_revoke_table* t = j->revoke_active;
    list_link* head = &t->buckets[bucket_of(t, block)];
    spin_lock(&j->revoke_spinlock);
    for (list_link* l = head->next; l != head; l = l->next) {
        auto* r = container_of(l, jbd2_revoke_record, link);
        if (r->block == block) {
            spin_unlock(&j->revoke_spinlock);
            return r;
        }
    }
    spin_unlock(&j->revoke_spinlock);
    return nullptr;
}

// Cannot fail: a failed allocation yields the CPU and tries again. GFP_NOFS keeps memory reclaim
// from calling back into the filesystem. An existing record for the block is not looked for.
void insert_revoke_record(jbd2_journal* j, u64 block, tid_t seq) {
    jbd2_revoke_record* r;
    while (!(r = static_cast<jbd2_revoke_record*>(kmem_cache_alloc(revoke_record_cache, GFP_NOFS)))) yield();
    r->seq = seq;
    r->block = block;
    jbd2_revoke_table* t = j->revoke_active;
    spin_lock(&j->revoke_spinlock);
    list_add(&r->link, &t->buckets[bucket_of(t, block)]);
    spin_unlock(&j->revoke_spinlock);
}

}  // namespace

int jbd2_journal_init_revoke_caches() {
    revoke_record_cache = kmem_cache_create("jbd2_revoke_record_s", sizeof(jbd2_revoke_record), 8,
                                            SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT, nullptr);
    revoke_table_cache = kmem_cache_create("jbd2_revoke_table_s", sizeof(jbd2_revoke_table), 0,
                                           SLAB_RECLAIM_ACCOUNT, nullptr);
    if (!revoke_record_cache || !revoke_table_cache) {
        jbd2_journal_destroy_revoke_caches();
        return -ENOMEM;
    }
    return 0;
}

void jbd2_journal_destroy_revoke_caches() {
    if (revoke_record_cache) kmem_cache_destroy(revoke_record_cache);
    if (revoke_table_cache) kmem_cache_destroy(revoke_table_cache);
    revoke_record_cache = revoke_table_cache = nullptr;
}

int jbd2_journal_init_revoke(jbd2_journal* j, int size) {
    // The hash yields bucket_bits bits, so the size must be a power of two: 6 would give 2 bits
    // and leave buckets 4 and 5 unused. 6 & 5 is 4, so it is refused.
    if (WARN_ON(j->revoke_pair[0] || size <= 0 || (size & (size - 1)))) return -EINVAL;
    j->revoke_pair[0] = table_create(size);
    if (!j->revoke_pair[0]) return -ENOMEM;
    j->revoke_pair[1] = table_create(size);
    if (!j->revoke_pair[1]) {
        table_free(j->revoke_pair[0]);
        j->revoke_pair[0] = nullptr;
        return -ENOMEM;
    }
    j->revoke_active = j->revoke_pair[1];
    return 0;
}

void jbd2_journal_destroy_revoke(jbd2_journal* j) {
    j->revoke_active = nullptr;
    for (auto*& t : j->revoke_pair) {
        table_free(t);
        t = nullptr;
    }
}

int jbd2_journal_set_revoke(jbd2_journal* j, u64 block, tid_t seq) {
    jbd2_revoke_record* r = find_revoke_record(j, block);
    if (r) {
        // One record per block, holding the newest sequence: revokes at 7, 9 and 5 leave 9. tid_gt
        // allows for sequence numbers that wrap.
        if (tid_gt(seq, r->seq)) r->seq = seq;
        return 0;
    }
    insert_revoke_record(j, block, seq);
    return 0;
}

int jbd2_journal_test_revoke(jbd2_journal* j, u64 block, tid_t seq) {
    jbd2_revoke_record* r = find_revoke_record(j, block);
    // With a revoke at 9, copies logged by transactions 8 and 9 give 1 and are skipped; a copy
    // from 10 is newer and gives 0.
    return r && !tid_gt(seq, r->seq);
}

void jbd2_journal_clear_revoke(jbd2_journal* j) {
    jbd2_revoke_table* t = j->revoke_active;
    for (int i = 0; i < t->bucket_count; i++) {
        list_link* head = &t->buckets[i];
        while (!list_empty(head)) {
            auto* r = container_of(head->next, jbd2_revoke_record, link);
            list_del(&r->link);
            kmem_cache_free(revoke_record_cache, r);
        }
    }
}

// ---- revokes of a running transaction ----

int jbd2_journal_revoke(jbd2_journal_handle* h, u64 block, buffer_head* given) {
    jbd2_transaction* t = h->tx;
    jbd2_journal* j = t->owner_journal;
    // A version-1 superblock cannot record revokes: refuse, touching nothing.
    if (!jbd2_journal_set_features(j, 0, 0, JBD2_FEAT_REVOKE)) return -EINVAL;
    buffer_head* bh = given;
    // A buffer already in the cache must get the flags even if the caller has none; with no cached
    // buffer the record alone carries the revoke.
    if (!bh) bh = __find_get_block(j->fs_bdev, block, static_cast<unsigned>(j->block_size));
    if (bh) {
        // Revoking a block twice without a cancel in between counts as corruption, and no record
        // is added. Only a reference taken by the lookup is dropped.
        if (buffer_jbit(bh, BUF_REVOKED)) {
            printk(KERN_ERR "JBD2 unexpected failure: %s: %s;\ninconsistent data on disk\n", "jbd2_journal_revoke",
                   "!buffer_revoked(bh)");
            if (!given) __brelse(bh);
            return -EIO;
        }
        set_buffer_jbit(bh, BUF_REVOKED);
        set_buffer_jbit(bh, BUF_REVOKE_KNOWN);
        if (given) ignore_result(jbd2_journal_forget(h, given));
        else __brelse(bh);
    }
    insert_revoke_record(j, block, t->seq);
    return 0;
}

// Takes back the revoke of a block that is to be logged again, since replay would otherwise skip
// the new copy too. Returns 1 if a record was removed.
int jbd2_journal_cancel_revoke(jbd2_journal_handle* h, journal_head* jh) {
    jbd2_journal* j = h->tx ? h->tx->owner_journal : nullptr;
    buffer_head* bh = jh2bh(jh);
    if (!j) return 0;
    bool need;
    // If the state was already known, the REVOKED flag decides, and an unrevoked buffer costs no
    // search. Otherwise the flag proves nothing and the table is searched; from here on the state
    // counts as known.
    if (test_set_buffer_jbit(bh, BUF_REVOKE_KNOWN)) {
        need = test_clear_buffer_jbit(bh, BUF_REVOKED);
    } else {
        need = true;
        clear_buffer_jbit(bh, BUF_REVOKED);
    }
    int did = 0;
    if (need) {
        jbd2_revoke_record* r = find_revoke_record(j, bh->b_blocknr);
        if (r) {
            spin_lock(&j->revoke_spinlock);
            list_del(&r->link);
            spin_unlock(&j->revoke_spinlock);
            kmem_cache_free(revoke_record_cache, r);
            did = 1;
        }
        // The block device's cache may hold a different buffer for this block. A REVOKED flag left
        // on that one would make the next revoke fail with -EIO.
        buffer_head* other = __find_get_block(bh->b_dev, bh->b_blocknr, bh->b_size);
        if (other) {
            if (other != bh) clear_buffer_jbit(other, BUF_REVOKED);
            __brelse(other);
        }
    }
    return did;
}

// Lets the next transaction revoke these blocks again. REVOKE_KNOWN stays set, so a later cancel
// reads "known, not revoked" and skips the search.
void jbd2_clear_buffer_revoked_flags(jbd2_journal* j) {
    jbd2_revoke_table* t = j->revoke_active;
    for (int i = 0; i < t->bucket_count; i++) {
        list_link* head = &t->buckets[i];
        for (list_link* l = head->next; l != head; l = l->next) {
            auto* r = container_of(l, jbd2_revoke_record, link);
            buffer_head* bh = __find_get_block(j->fs_bdev, r->block, static_cast<unsigned>(j->block_size));
            if (bh) {
                clear_buffer_jbit(bh, BUF_REVOKED);
                __brelse(bh);
            }
        }
    }
}

void jbd2_journal_switch_revoke_table(jbd2_journal* j) {
    j->revoke_active = j->revoke_active == j->revoke_pair[0] ? j->revoke_pair[1] : j->revoke_pair[0];
    jbd2_revoke_table* t = j->revoke_active;
    // This resets the lists without freeing anything: the write-out must already have drained this
    // table, or its records would leak.
    for (int i = 0; i < t->bucket_count; i++) INIT_LIST_HEAD(&t->buckets[i]);
}

namespace {

// The block is on the commit's list of log buffers, whose wait drops its
// reference: an abort since it was opened leaves it unwritten, nothing more.
void flush_revoke_block(jbd2_journal* j, buffer_head* bh, u32 offset, u32 kind) {
    if (is_journal_aborted(j)) return;
    // The count is in bytes and includes the header: 16 bytes of header and three 8-byte entries
    // give 40. It goes in before the checksum is computed.
    put_be32(bh->b_addr + 12, offset);
    if (jbd2_has_csum_v2or3(j)) put_be32(bh->b_addr + j->block_size - 4, jbd2_block_tail_csum(j, bh->b_addr));
    set_buffer_jbit(bh, BUF_LOG_WRITE);
    set_buffer_flag(bh, BUF_DIRTY);
    write_dirty_buffer(bh, static_cast<int>(kind));
}

}  // namespace

void jbd2_journal_write_revoke_records(jbd2_journal* j, jbd2_transaction* tr, list_link* log_bufs, u32 kind) {
    // The table that was active before the switch. Find and insert use the active one only, so the
    // spinlock is not taken here.
    jbd2_revoke_table* t = j->revoke_active == j->revoke_pair[0] ? j->revoke_pair[1] : j->revoke_pair[0];
    buffer_head* bh = nullptr;
    u32 offset = 0;
    const u32 tail = jbd2_tail_size(j);
    const u32 rsize = jbd2_has_incompat(j, JBD2_FEAT_64BIT) ? 8 : 4;
    for (int i = 0; i < t->bucket_count; i++) {
        list_link* head = &t->buckets[i];
        while (!list_empty(head)) {
            auto* r = container_of(head->next, jbd2_revoke_record, link);
            if (!is_journal_aborted(j)) {
                // Entries must end before the tail. With 4096-byte blocks, a 4-byte tail, a
                // 16-byte header and 8-byte entries, 509 entries end at 4088; another would end at
                // 4096, past 4092, so a new block is begun.
                if (bh && offset + rsize > static_cast<u32>(j->block_size) - tail) {
                    flush_revoke_block(j, bh, offset, kind);
                    bh = nullptr;
                }
                if (!bh) {
                    bh = jbd2_journal_get_descriptor_buffer(j);
                    if (bh) {
                        put_be32(bh->b_addr, JBD2_MAGIC);
                        put_be32(bh->b_addr + 4, JBD2_REVOKE_BLOCK);
                        // Entries are bare block numbers that share this sequence; r->seq is not
                        // written.
                        put_be32(bh->b_addr + 8, tr->seq);
                        jbd2_log_buffer_add(log_bufs, bh);
                        offset = sizeof(journal_revoke_header);
                    }
                }
                if (bh) {
                    if (rsize == 8) {
                        put_be32(bh->b_addr + offset, static_cast<u32>(r->block >> 32));
                        put_be32(bh->b_addr + offset + 4, static_cast<u32>(r->block));
                    } else {
                        put_be32(bh->b_addr + offset, static_cast<u32>(r->block));
                    }
                    offset += rsize;
                }
            }
            // Done after an abort as well, when nothing is written: the table must be empty before
            // it becomes active again.
            list_del(&r->link);
            kmem_cache_free(revoke_record_cache, r);
        }
    }
    if (bh) flush_revoke_block(j, bh, offset, kind);
}
