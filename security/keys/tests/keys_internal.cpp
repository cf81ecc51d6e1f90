// The key service from inside: a registered type's keys die with it (three
// collector passes, payloads destroyed, links cut), a second type of one name
// is refused, payloads are wiped when they are freed, serials stay above 2,
// quotas come back when the collector frees a key, and a keyring read keeps
// to its buffer.
#include <ulvek/err.h>
#include <ulvek/ktest.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/workqueue.h>

#include "../internal.h"

namespace {

int destroyed;

int test_instantiate(key* k, key_preparsed_payload* prep) {
    k->payload.value = prep->datalen;
    return 0;
}
void test_destroy(key*) { destroyed++; }

constinit key_type ktest_type = {
    .name = "ktest_type", .instantiate = test_instantiate, .destroy = test_destroy};

constinit key_type ktest_user_again = {.name = "user"};

// Lets the collector run its passes (each queued from the last).
void settle() {
    for (int i = 0; i < 4; i++) {
        flush_work(&key_gc_work);
        rcu_barrier();
    }
}

key* new_keyring(const char* desc) {
    const cred* c = current_cred();
    return keyring_alloc(desc, c->fsuid, c->fsgid, c, KEY_POS_ALL | KEY_USR_ALL, KEY_ALLOC_NOT_IN_QUOTA, nullptr);
}

}  // namespace

KTEST_SUITE(key_type_registry) {
    KT_EXPECT_EQ(t, register_key_type(&ktest_user_again), -EEXIST);
    KT_ASSERT(t, register_key_type(&ktest_type) == 0);
    key* ring = new_keyring("ktest:ring");
    KT_ASSERT(t, !IS_ERR(ring));
    key_ref_t kr = key_create_or_update(make_key_ref(ring, true), "ktest_type", "ktest:one", "abc", 3,
                                        KEY_PERM_UNDEF, KEY_ALLOC_NOT_IN_QUOTA);
    KT_ASSERT(t, !IS_ERR(kr));
    key* k = key_ref_to_ptr(kr);
    KT_EXPECT(t, k->serial >= 3);
    KT_EXPECT_EQ(t, ring->keys.leaf_count, 1ul);
    destroyed = 0;
    // Unregistering marks the key dead, cuts the link and destroys the
    // payload before it returns; the record lives while referenced.
    unregister_key_type(&ktest_type);
    KT_EXPECT(t, k->flags & (1UL << KEY_FLAG_DEAD));
    KT_EXPECT_EQ(t, k->perm, 0u);
    KT_EXPECT(t, k->type == &key_type_dead);
    KT_EXPECT_EQ(t, destroyed, 1);
    KT_EXPECT_EQ(t, ring->keys.leaf_count, 0ul);
    KT_EXPECT_EQ(t, key_validate(k), -EKEYREVOKED);
    // A type without keys goes at once.
    KT_ASSERT(t, register_key_type(&ktest_type) == 0);
    unregister_key_type(&ktest_type);
    key_put(k);
    key_put(ring);
    settle();
}

KTEST_SUITE(key_payload_wiped) {
    key* ring = new_keyring("ktest:wipe");
    KT_ASSERT(t, !IS_ERR(ring));
    // A payload in a cache of its own size class, rarely used by others.
    constexpr size_t n = 3000;
    auto* secret = static_cast<char*>(kmalloc(n, GFP_KERNEL));
    KT_ASSERT(t, secret);
    memset(secret, 'S', n);
    key_ref_t kr = key_create_or_update(make_key_ref(ring, true), "logon", "svc:ktest", secret, n, KEY_PERM_UNDEF,
                                        KEY_ALLOC_NOT_IN_QUOTA);
    kfree(secret);
    KT_ASSERT(t, !IS_ERR(kr));
    key* k = key_ref_to_ptr(kr);
    const u8* block = static_cast<const u8*>(k->payload.data);
    KT_ASSERT(t, block);
    // Revocation frees the block after a grace period; its bytes are gone.
    key_revoke(k);
    rcu_barrier();
    unsigned left = 0;
    for (size_t i = 64; i < n; i++) left += block[i] == 'S';
    KT_EXPECT_EQ(t, left, 0u);
    KT_EXPECT_EQ(t, k->datalen, 0u);
    key_put(k);
    key_put(ring);
    settle();
}

KTEST_SUITE(key_quota_returned_by_collector) {
    key_user* u = key_user_lookup(0);
    KT_ASSERT(t, u);
    key* ring = new_keyring("ktest:quota");
    KT_ASSERT(t, !IS_ERR(ring));
    settle();
    int keys0 = u->qnkeys, bytes0 = u->qnbytes;
    key_ref_t kr = key_create_or_update(make_key_ref(ring, true), "user", "ktest:q", "12345", 5, KEY_PERM_UNDEF,
                                        KEY_ALLOC_IN_QUOTA);
    KT_ASSERT(t, !IS_ERR(kr));
    // Description, its NUL and the payload.
    KT_EXPECT_EQ(t, u->qnkeys, keys0 + 1);
    KT_EXPECT_EQ(t, u->qnbytes, bytes0 + 8 + 5);
    key_ref_put(kr);
    KT_EXPECT_EQ(t, key_unlink(ring, key_ref_to_ptr(kr)), 0);
    settle();
    KT_EXPECT_EQ(t, u->qnkeys, keys0);
    KT_EXPECT_EQ(t, u->qnbytes, bytes0);
    key_user_put(u);
    key_put(ring);
    settle();
}

namespace {

int revoked;
void test_revoke(key*) { revoked++; }

constinit key_type ktest_revocable = {.name = "ktest_revocable",
                                      .def_datalen = 4,
                                      .instantiate = test_instantiate,
                                      .revoke = test_revoke};

key* new_key(key_type* type, const char* desc, u32 uid) {
    return key_alloc(type, desc, uid, uid, current_cred(), KEY_POS_ALL, KEY_ALLOC_IN_QUOTA);
}

}  // namespace

// Revocation calls the type once and only ever moves the expiry earlier;
// a rejection with no timeout expires at once; a second instantiation or
// rejection is refused and changes nothing; payload growth is charged to
// the owner's byte quota; a type without instantiate makes nothing positive.
KTEST_SUITE(key_lifecycle_edges) {
    constexpr u32 uid = 4242;
    revoked = 0;
    key* k = new_key(&ktest_revocable, "abcd", uid);
    KT_ASSERT(t, !IS_ERR(k));
    key_user* u = k->user;
    // The description with its NUL and the type's default size.
    KT_EXPECT_EQ(t, u->qnkeys, 1);
    KT_EXPECT_EQ(t, u->qnbytes, 5 + 4);
    KT_EXPECT_EQ(t, key_instantiate_and_link(k, "x", 1, nullptr, nullptr), 0);
    KT_EXPECT_EQ(t, key_instantiate_and_link(k, "yy", 2, nullptr, nullptr), -EBUSY);
    KT_EXPECT_EQ(t, key_reject_and_link(k, 0, ENOKEY, nullptr, nullptr), -EBUSY);
    KT_EXPECT_EQ(t, k->payload.value, 1ul);
    KT_EXPECT(t, !(k->flags & (1UL << KEY_FLAG_NEGATIVE)));

    // Growth past the byte limit is refused with nothing charged; shrinking
    // always passes.
    KT_EXPECT_EQ(t, key_payload_reserve(k, key_quota_maxbytes), -EDQUOT);
    KT_EXPECT_EQ(t, u->qnbytes, 5 + 4);
    KT_EXPECT_EQ(t, k->datalen, 4u);
    KT_EXPECT_EQ(t, key_payload_reserve(k, 100), 0);
    KT_EXPECT_EQ(t, u->qnbytes, 5 + 100);
    KT_EXPECT_EQ(t, k->quotalen, 5u + 100);
    KT_EXPECT_EQ(t, key_payload_reserve(k, 0), 0);
    KT_EXPECT_EQ(t, u->qnbytes, 5);

    key_set_timeout(k, 1000);
    key_time_t before = key_now();
    key_revoke(k);
    KT_EXPECT_EQ(t, revoked, 1);
    KT_EXPECT(t, k->expiry >= before && k->expiry <= key_now());
    KT_EXPECT_EQ(t, key_validate(k), -EKEYREVOKED);
    // Already past: a second revocation neither calls the type nor moves it.
    constexpr key_time_t past = -5;
    k->expiry = past;
    key_revoke(k);
    KT_EXPECT_EQ(t, revoked, 1);
    KT_EXPECT_EQ(t, k->expiry, past);
    key_put(k);

    key* neg = new_key(&ktest_revocable, "neg", uid);
    KT_ASSERT(t, !IS_ERR(neg));
    KT_EXPECT_EQ(t, key_reject_and_link(neg, 0, EKEYREJECTED, nullptr, nullptr), 0);
    KT_EXPECT_EQ(t, neg->type_data.reject_error, -EKEYREJECTED);
    KT_EXPECT(t, neg->flags & (1UL << KEY_FLAG_NEGATIVE));
    KT_EXPECT_EQ(t, key_validate(neg), -EKEYEXPIRED);
    KT_EXPECT_EQ(t, key_reject_and_link(neg, 60, ENOKEY, nullptr, nullptr), -EBUSY);
    KT_EXPECT_EQ(t, neg->type_data.reject_error, -EKEYREJECTED);
    key_put(neg);

    key* dead = new_key(&key_type_dead, "dead", uid);
    KT_ASSERT(t, !IS_ERR(dead));
    KT_EXPECT(t, key_instantiate_and_link(dead, "p", 1, nullptr, nullptr) < 0);
    KT_EXPECT(t, !(dead->flags & (1UL << KEY_FLAG_INSTANTIATED)));
    key_put(dead);
    settle();
}

// A link with the index key of a linked key replaces it without charging
// the keyring again; an unlink takes whichever key holds that index key; a
// revoked key is what a search reports; a keyring found as itself is
// marked used.
KTEST_SUITE(keyring_replace_unlink_search) {
    key* ring = new_keyring("ktest:links");
    KT_ASSERT(t, !IS_ERR(ring));
    key* a = new_key(&ktest_revocable, "ktest:same", 0);
    key* b = new_key(&ktest_revocable, "ktest:same", 0);
    KT_ASSERT(t, !IS_ERR(a) && !IS_ERR(b));
    KT_EXPECT_EQ(t, key_instantiate_and_link(a, "a", 1, nullptr, nullptr), 0);
    KT_EXPECT_EQ(t, key_instantiate_and_link(b, "b", 1, nullptr, nullptr), 0);
    KT_EXPECT_EQ(t, key_link(ring, a), 0);
    KT_EXPECT_EQ(t, ring->datalen, 4u);
    KT_EXPECT_EQ(t, atomic_read(&a->usage), 2);
    KT_EXPECT_EQ(t, key_link(ring, b), 0);
    rcu_barrier();
    KT_EXPECT_EQ(t, ring->datalen, 4u);
    KT_EXPECT_EQ(t, ring->keys.leaf_count, 1ul);
    KT_EXPECT_EQ(t, atomic_read(&a->usage), 1);
    KT_EXPECT_EQ(t, key_link(ring, ring), -EDEADLK);

    key_revoke(b);
    key_ref_t r = keyring_search(make_key_ref(ring, true), &ktest_revocable, "ktest:same");
    KT_EXPECT_EQ(t, PTR_ERR(r), -EKEYREVOKED);
    KT_EXPECT_EQ(t, key_unlink(ring, a), 0);
    KT_EXPECT_EQ(t, ring->keys.leaf_count, 0ul);
    KT_EXPECT_EQ(t, ring->datalen, 0u);
    KT_EXPECT_EQ(t, key_unlink(ring, a), -ENOENT);
    KT_EXPECT_EQ(t, PTR_ERR(keyring_search(make_key_ref(ring, true), &ktest_revocable, "ktest:same")), -EAGAIN);

    ring->last_used_at = 0;
    r = keyring_search(make_key_ref(ring, true), &key_type_keyring, "ktest:links");
    KT_EXPECT(t, key_ref_to_ptr(r) == ring);
    KT_EXPECT_EQ(t, ring->last_used_at, key_now());
    if (!IS_ERR(r)) key_ref_put(r);
    key_put(a);
    key_put(b);
    key_put(ring);
    settle();
}

namespace {

// A search of a task's keyrings whose thread and process keyrings are given.
long search_rank(key* thread, key* process) {
    cred* nw = prepare_creds();
    if (!nw) return -ENOMEM;
    key_put(nw->thread_keyring);
    nw->thread_keyring = key_get(thread);
    key_put(nw->process_keyring);
    nw->process_keyring = key_get(process);
    keyring_search_context ctx;
    long ret = keyring_search_context_init(&ctx, &key_type_user, "ktest:rank", KEYRING_SEARCH_DO_STATE_CHECK);
    if (ret == 0) {
        ctx.cred = nw;
        rcu_read_lock();
        key_ref_t r = search_my_process_keyrings(&ctx);
        rcu_read_unlock();
        ret = IS_ERR(r) ? PTR_ERR(r) : 0;
        if (!IS_ERR(r)) key_ref_put(r);
    }
    abort_creds(nw);
    return ret;
}

}  // namespace

// How the task keyrings' failures rank: a negative key (ENOKEY) wins over
// a key the task may not search (EACCES) whichever keyring holds which, and
// a keyring that simply lacks the key (EAGAIN) wins over the refusal.
KTEST_SUITE(process_keyrings_error_ranking) {
    key* negring = new_keyring("ktest:neg-ring");
    key* hidden_ring = new_keyring("ktest:hidden-ring");
    KT_ASSERT(t, !IS_ERR(negring) && !IS_ERR(hidden_ring));
    const cred* c = current_cred();
    key* neg = key_alloc(&key_type_user, "ktest:rank", c->fsuid, c->fsgid, c, KEY_POS_ALL, KEY_ALLOC_NOT_IN_QUOTA);
    KT_ASSERT(t, !IS_ERR(neg));
    KT_EXPECT_EQ(t, key_reject_and_link(neg, 60, ENOKEY, negring, nullptr), 0);
    key_ref_t hidden = key_create_or_update(make_key_ref(hidden_ring, true), "user", "ktest:rank", "v", 1, 0,
                                            KEY_ALLOC_NOT_IN_QUOTA);
    KT_ASSERT(t, !IS_ERR(hidden));

    KT_EXPECT_EQ(t, search_rank(negring, hidden_ring), -ENOKEY);
    KT_EXPECT_EQ(t, search_rank(hidden_ring, negring), -ENOKEY);
    // The session keyring's plain miss (EAGAIN) outranks the refusal too.
    KT_EXPECT_EQ(t, search_rank(hidden_ring, nullptr), -EAGAIN);

    key_ref_put(hidden);
    key_put(neg);
    key_put(hidden_ring);
    key_put(negring);
    settle();
}
