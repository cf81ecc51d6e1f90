// Revoke tables: the blocks whose logged copies replay must skip. While a
// transaction runs its revokes collect in the active table; recovery uses
// the same table to record what the log's revoke blocks say.
#include <ulvek/errno.h>
#include <ulvek/sched.h>

#include "jbd2_int.h"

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
    for (int i = 0; i < t->bucket_count; i++) WARN_ON(!list_empty(&t->buckets[i]));
    kfree(t->buckets);
    kmem_cache_free(revoke_table_cache, t);
}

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
        if (tid_gt(seq, r->seq)) r->seq = seq;
        return 0;
    }
    insert_revoke_record(j, block, seq);
    return 0;
}

int jbd2_journal_test_revoke(jbd2_journal* j, u64 block, tid_t seq) {
    jbd2_revoke_record* r = find_revoke_record(j, block);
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
