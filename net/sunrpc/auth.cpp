// Client authentication framework: the flavour registry, instances, the
// credential cache with its global unused list and shrinker, and the
// entry points the call state machine uses.
#include <asm/bitops.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/dcache.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/kmod.h>
#include <ulvek/kstrtox.h>
#include <ulvek/module.h>
#include <ulvek/moduleparam.h>
#include <ulvek/params.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/clnt.h>
#include <ulvek/swap.h>

namespace {

// Keeps a table of registered flavours and, for each instance, a hash table of credentials, and
// hands each step of a call to the operations of the credential bound to it. A lookup hashes the
// uid, searches the bucket under RCU and creates a credential on a miss. Dropping the last
// reference to one that is hashed and up to date parks it on a global unused list, where a lookup
// can still revive it and the shrinker can reclaim it. A task goes through rpcauth_refreshcred
// first, because marshalling, checking, wrapping and unwrapping dereference the bound credential
// that it sets.
constexpr unsigned RPC_AUTH_HASHBITS_DEFAULT = 4;
constexpr unsigned long RPC_AUTH_EXPIRY_MORATORIUM = 60000;  // jiffies
constexpr unsigned long MAX_SHRINK_PER_LOOKUP = 100;

// Guards auth_flavors. get_flavor also takes the module reference under it, so an entry cannot be
// unregistered between reading it and pinning its provider.
constinit spinlock rpc_authflavor_lock;
constinit const rpc_auth_ops* auth_flavors[RPC_AUTH_MAXFLAVOR];

// Guards cred_unused and number_cred_unused. Code that needs this lock and a cache's lock takes
// this one first; the reverse order could deadlock.
constinit spinlock rpc_credcache_lock;
constinit LIST_HEAD(cred_unused);
// Written under rpc_credcache_lock but read without it by the shrinker's count and by the lookup,
// which therefore work with an estimate.
unsigned long number_cred_unused;

// Log2 of the bucket count. A cache copies it when it is built, so a later change of the parameter
// leaves existing caches as they are.
unsigned auth_hashbits = RPC_AUTH_HASHBITS_DEFAULT;
// The default is the largest value the type holds, so the lookup trims nothing until the parameter
// is lowered.
unsigned long auth_max_cred_cachesize = ~0UL;

// Values above the table size are taken as GSS pseudoflavours. RPC_AUTH_MAXFLAVOR itself passes
// through unchanged, and get_flavor then rejects it.
u32 pseudoflavor_to_flavor(u32 flavor) { return flavor > RPC_AUTH_MAXFLAVOR ? RPC_AUTH_GSS : flavor; }

// Finds a flavour's operations with a reference on their provider; none
// when it is not registered (after one attempt to load it).
const rpc_auth_ops* get_flavor(u32 flavor) {
    if (flavor >= RPC_AUTH_MAXFLAVOR) return nullptr;
    // The unlocked read decides whether a load is worth trying. Loading can sleep, so it comes
    // before the spinlock, and the slot is read again under the lock.
    if (!read_once(auth_flavors[flavor])) request_module("rpc-auth-%u", flavor);
    spin_guard g(&rpc_authflavor_lock);
    const rpc_auth_ops* ops = auth_flavors[flavor];
    if (!ops || !try_module_get(ops->owner)) return nullptr;
    return ops;
}

// Drops a reference; takes lock first when it may be the last one, and
// returns true with the lock held when it was.
bool dec_and_lock(atomic_t* count, spinlock* lock) {
    // Above one, the count drops without the lock. A caller that finds it at one locks and then
    // decrements and tests again, since another reference may have appeared meanwhile.
    if (atomic_add_unless(count, -1, 1)) return false;
    spin_lock(lock);
    if (atomic_dec_and_test(count)) return true;
    spin_unlock(lock);
    return false;
}

// The comparisons work on signed differences, so the window survives a wrap of jiffies. With start
// 1000 and now 61000, both ends are inside and 999 is outside.
bool recently_used(unsigned long since, unsigned long start, unsigned long now) {
    return time_after_eq(since, start) && time_before_eq(since, now);
}

// Identities that differ only in gid or groups share a bucket, and match tells them apart. bits
// must be at least 1, because a shift by 32 is undefined. For uid 1 and 4 bits, 0x9E370001 >> 28
// gives bucket 9.
u32 hash_identity(const auth_identity* id, u32 bits) { return (id->uid * 0x9E370001u) >> (32 - bits); }

// The caller holds the cache's lock. The barrier orders the removal from the chain before the
// clearing of the flag, which put_rpccred tests without a lock.
void rpcauth_unhash_cred_locked(rpc_cred* cred) {
    hlist_del_rcu(&cred->hash_link);  // next stays valid for readers on it
    smp_mb__before_atomic();
    clear_bit(CRED_HASHED, &cred->cred_flags);
}

// The caller holds rpc_credcache_lock. An unparked credential has a self-linked lru_link, so it is
// left alone and the count drops only with a real removal.
void remove_unused_locked(rpc_cred* cred) {
    if (!list_empty(&cred->lru_link)) {
        list_del_init(&cred->lru_link);
        number_cred_unused--;
    }
}

void destroy_cred(rpc_cred* cred) { cred->ops->destroy_cred(cred); }

// Drops the reference the list holds on each credential. Call it with no cache lock held, since
// put_rpccred may take rpc_credcache_lock and run the flavour's destroy. Unlinking first keeps
// put_rpccred from taking the local list for cred_unused and lowering number_cred_unused.
void release_list(list_link* head) {
    while (!list_empty(head)) {
        rpc_cred* cred = list_first_entry(head, rpc_cred, lru_link);
        list_del_init(&cred->lru_link);
        put_rpccred(cred);
    }
}

// Collects victims under the locks with a temporary reference and releases them after both locks
// are dropped. The result counts entries taken off the unused list, including those found in use,
// not credentials destroyed.
unsigned long rpcauth_cache_do_shrink(unsigned long n) {
    LIST_HEAD(free);
    unsigned long freed = 0;
    spin_lock(&rpc_credcache_lock);
    const unsigned long moratorium = jiffies - RPC_AUTH_EXPIRY_MORATORIUM;
    while (n && !list_empty(&cred_unused)) {
        rpc_cred* cred = list_first_entry(&cred_unused, rpc_cred, lru_link);
        // put_rpccred appends at the tail, so the oldest entries come first and the first recent
        // one ends the walk. An unhashed credential cannot be looked up again, so its age does not
        // spare it.
        if (test_bit(CRED_HASHED, &cred->cred_flags) &&
            recently_used(cred->unused_since, moratorium, jiffies))
            break;
        list_del_init(&cred->lru_link);
        number_cred_unused--;
        freed++;
        n--;
        // A lookup raises the count without touching the unused list, so a listed credential may
        // be in use. It just leaves the list here, and a later last put can park it again.
        if (atomic_read(&cred->refcount)) continue;
        credential_cache* cache = cred->auth->cred_cache;
        spin_lock(&cache->lock);
        // Tested again because a lookup takes its reference under this lock. Once the credential
        // is unhashed no lookup can revive it, and the reference taken here belongs to the free
        // list.
        if (!atomic_read(&cred->refcount)) {
            atomic_inc(&cred->refcount);
            list_add_tail(&cred->lru_link, &free);
            rpcauth_unhash_cred_locked(cred);
        }
        spin_unlock(&cache->lock);
    }
    spin_unlock(&rpc_credcache_lock);
    release_list(&free);
    return freed;
}

unsigned long rpcauth_cache_shrink_count(shrinker*, shrink_request*) {
    // The division comes first: 99 entries report 0, while 250 with a pressure of 100 report 200.
    return (number_cred_unused / 100) * static_cast<unsigned long>(sysctl_vfs_cache_pressure);
}

unsigned long rpcauth_cache_shrink_scan(shrinker*, shrink_request* sc) {
    // Destroying a credential can start work such as the NULL call of a GSS credential, so a
    // caller that does not allow everything in GFP_KERNEL is turned away.
    if ((sc->gfp_mask & GFP_KERNEL) != GFP_KERNEL) return SHRINK_STOP;
    if (list_empty(&cred_unused)) return SHRINK_STOP;
    return rpcauth_cache_do_shrink(sc->scan_target);
}

shrinker rpc_cred_shrinker = {rpcauth_cache_shrink_count, rpcauth_cache_shrink_scan, DEFAULT_SEEKS, 0, 0, {}, nullptr};

// "sunrpc.auth_hashtable_size": a power of two from 4 to 16384.
int hashtbl_set(const char* val, const kernel_param* kp) {
    constexpr unsigned MIN_BITS = 2, MAX_BITS = 14;
    unsigned long num;
    // Bounded before rounding up: a count past the largest power of two
    // the word holds would never be reached.
    if (kstrtoul(val, 0, &num) || !num || num > (1UL << MAX_BITS)) return -EINVAL;
    // The exponent is stored, rounded up: 100 gives 7, so 128 buckets, and 3 gives 2, so 4
    // buckets. 1 and 2 give 0 and 1 and are refused.
    unsigned bits = 0;
    while ((1UL << bits) < num) bits++;
    if (bits < MIN_BITS) return -EINVAL;
    *static_cast<unsigned*>(kp->arg) = bits;
    return 0;
}

// Reports the bucket count, not the stored exponent: 4 reads back as 16.
int hashtbl_get(char* buffer, const kernel_param* kp) {
    return sprintf(buffer, "%u", 1U << *static_cast<unsigned*>(kp->arg));
}

const param_ops hashtbl_ops = {0, hashtbl_set, hashtbl_get, nullptr};

}  // namespace

[[gnu::used, gnu::section("__param"), gnu::aligned(sizeof(void*))]] const kernel_param
    __param_sunrpc_auth_hashtable_size = {"sunrpc.auth_hashtable_size", &hashtbl_ops, 0644, -1, 0,
                                          &auth_hashbits};
module_param_prefixed(sunrpc, auth_max_cred_cachesize, auth_max_cred_cachesize, ulong, 0644);

extern "C" {

// The table keeps the pointer, so ops must stay valid until it is unregistered. An occupied slot
// gives -EPERM, even for the same ops.
int rpcauth_register(const rpc_auth_ops* ops) {
    if (ops->flavor >= RPC_AUTH_MAXFLAVOR) return -EINVAL;
    spin_guard g(&rpc_authflavor_lock);
    if (auth_flavors[ops->flavor]) return -EPERM;
    auth_flavors[ops->flavor] = ops;
    return 0;
}
EXPORT_SYMBOL(rpcauth_register);

int rpcauth_unregister(const rpc_auth_ops* ops) {
    if (ops->flavor >= RPC_AUTH_MAXFLAVOR) return -EINVAL;
    spin_guard g(&rpc_authflavor_lock);
    if (auth_flavors[ops->flavor] != ops) return -EPERM;
    auth_flavors[ops->flavor] = nullptr;
    return 0;
}
EXPORT_SYMBOL(rpcauth_unregister);

// Returns the number of entries written, or a negative error with the earlier entries left in
// array. A flavour with list_pseudoflavors contributes its pseudoflavours in place of its own
// number. That callback runs under the spinlock, so it must not sleep.
int rpcauth_list_flavors(u32* array, int size) {
    int result = 0;
    spin_guard g(&rpc_authflavor_lock);
    for (u32 flavor = 0; flavor < RPC_AUTH_MAXFLAVOR; flavor++) {
        if (result >= size) return -ENOMEM;
        const rpc_auth_ops* ops = auth_flavors[flavor];
        if (!ops) continue;
        if (!ops->list_pseudoflavors) {
            array[result++] = ops->flavor;
            continue;
        }
        u32 pseudos[4];
        int n = ops->list_pseudoflavors(pseudos, 4);
        if (n < 0) return n;
        for (int i = 0; i < n; i++) {
            if (result >= size) return -ENOMEM;
            array[result++] = pseudos[i];
        }
    }
    return result;
}
EXPORT_SYMBOL(rpcauth_list_flavors);

// RPC_AUTH_MAXFLAVOR doubles as the failure value, which rpcauth_get_gssinfo refuses.
u32 rpcauth_get_pseudoflavor(u32 flavor, rpcsec_gss_info* info) {
    const rpc_auth_ops* ops = get_flavor(flavor);
    if (!ops) return RPC_AUTH_MAXFLAVOR;
    // The provider must stay loaded while its callback runs, so its reference goes only
    // afterwards.
    const u32 pseudo = ops->info2flavor ? ops->info2flavor(info) : flavor;
    module_put(ops->owner);
    return pseudo;
}
EXPORT_SYMBOL(rpcauth_get_pseudoflavor);

int rpcauth_get_gssinfo(u32 pseudoflavor, rpcsec_gss_info* info) {
    if (pseudoflavor == RPC_AUTH_MAXFLAVOR) return -EINVAL;
    const rpc_auth_ops* ops = get_flavor(pseudoflavor_to_flavor(pseudoflavor));
    if (!ops) return -ENOENT;
    int result = ops->flavor2info ? ops->flavor2info(pseudoflavor, info) : -ENOENT;
    module_put(ops->owner);
    return result;
}
EXPORT_SYMBOL(rpcauth_get_gssinfo);

// Success replaces the client's instance and drops the reference on the previous one. An error
// leaves clnt->auth as it was.
rpc_auth* rpcauth_create(const auth_create_args* args, rpc_clnt* clnt) {
    const u32 flavor = pseudoflavor_to_flavor(args->pseudoflavor);
    if (flavor >= RPC_AUTH_MAXFLAVOR) return static_cast<rpc_auth*>(ERR_PTR(-EINVAL));
    const rpc_auth_ops* ops = get_flavor(flavor);
    if (!ops) return static_cast<rpc_auth*>(ERR_PTR(-EINVAL));
    rpc_auth* auth = ops->create(args, clnt);
    module_put(ops->owner);
    if (IS_ERR(auth)) return auth;
    if (clnt->auth) rpcauth_release(clnt->auth);
    clnt->auth = auth;
    return auth;
}
EXPORT_SYMBOL(rpcauth_create);

void rpcauth_release(rpc_auth* auth) {
    if (atomic_dec_and_test(&auth->refcount)) auth->ops->destroy(auth);
}
EXPORT_SYMBOL(rpcauth_release);

// The cache is attached once it is complete, so a failure leaves auth unchanged.
int rpcauth_init_credcache(rpc_auth* auth) {
    auto* cache = static_cast<credential_cache*>(kzalloc(sizeof(credential_cache), GFP_KERNEL));
    if (!cache) return -ENOMEM;
    const u32 bits = auth_hashbits;
    if (bits >= 30) {
        kfree(cache);
        return -ENOMEM;
    }
    cache->buckets = static_cast<hash_list_head*>(kcalloc(1U << bits, sizeof(hash_list_head), GFP_KERNEL));
    if (!cache->buckets) {
        kfree(cache);
        return -ENOMEM;
    }
    cache->bucket_bits = bits;
    spin_lock_init(&cache->lock);
    auth->cred_cache = cache;
    return 0;
}
EXPORT_SYMBOL(rpcauth_init_credcache);

// Unhashes all credentials under both locks, each with a reference for the local list. Those still
// in use survive release_list, and their last put destroys them through the unhashed path.
void rpcauth_clear_credcache(credential_cache* cache) {
    LIST_HEAD(free);
    spin_lock(&rpc_credcache_lock);
    spin_lock(&cache->lock);
    for (u32 i = 0; i < (1U << cache->bucket_bits); i++) {
        hash_list_head* head = &cache->buckets[i];
        while (head->first) {
            rpc_cred* cred = hlist_entry(head->first, rpc_cred, hash_link);
            atomic_inc(&cred->refcount);
            remove_unused_locked(cred);
            list_add_tail(&cred->lru_link, &free);
            rpcauth_unhash_cred_locked(cred);
        }
    }
    spin_unlock(&cache->lock);
    spin_unlock(&rpc_credcache_lock);
    release_list(&free);
}
EXPORT_SYMBOL(rpcauth_clear_credcache);

void rpcauth_destroy_credcache(rpc_auth* auth) {
    credential_cache* cache = auth->cred_cache;
    if (!cache) return;
    // Cleared up front, so a repeated call stops at the null test.
    auth->cred_cache = nullptr;
    rpcauth_clear_credcache(cache);
    kfree(cache->buckets);
    kfree(cache);
}
EXPORT_SYMBOL(rpcauth_destroy_credcache);

// Returns a referenced credential or an ERR_PTR. With LOOKUP_RCU it takes no reference and does
// not create or initialise: the result holds only while the caller stays in its own RCU read
// section, and a miss is -ECHILD.
rpc_cred* rpcauth_lookup_credcache(rpc_auth* auth, auth_identity* id, int flags) {
    credential_cache* cache = auth->cred_cache;
    const u32 nr = hash_identity(id, cache->bucket_bits);
    rpc_cred* cred = nullptr;
    rpc_cred* entry;
    LIST_HEAD(free);

    rcu_read_lock();
    hlist_for_each_entry_rcu(entry, &cache->buckets[nr], hash_link) {
        if (!entry->ops->match(id, entry, flags)) continue;
        if (flags & LOOKUP_RCU) {
            if (test_bit(CRED_HASHED, &entry->cred_flags) && !test_bit(CRED_NEW, &entry->cred_flags))
                cred = entry;
            break;
        }
        spin_lock(&cache->lock);
        // The RCU walk can meet an entry that has just been unhashed. Unhashing happens under this
        // lock, so while the flag is set here the count may be raised, even from zero.
        if (!test_bit(CRED_HASHED, &entry->cred_flags)) {
            spin_unlock(&cache->lock);
            continue;
        }
        cred = get_rpccred(entry);
        spin_unlock(&cache->lock);
        break;
    }
    rcu_read_unlock();

    if (flags & LOOKUP_RCU) return cred ? cred : static_cast<rpc_cred*>(ERR_PTR(-ECHILD));

    if (!cred) {
        // Creation can sleep, so it runs unlocked and two tasks may build the same identity. The
        // second search lets the first one inserted win.
        rpc_cred* fresh = auth->ops->create_cred(auth, id, flags);
        if (IS_ERR(fresh)) return fresh;
        spin_lock(&cache->lock);
        hlist_for_each_entry(entry, &cache->buckets[nr], hash_link) {
            if (!entry->ops->match(id, entry, flags)) continue;
            cred = get_rpccred(entry);
            break;
        }
        if (cred) {
            // The losing credential waits for release_list, which runs the flavour's destroy
            // outside the spinlock.
            list_add_tail(&fresh->lru_link, &free);
        } else {
            cred = fresh;
            set_bit(CRED_HASHED, &cred->cred_flags);
            hlist_add_head_rcu(&cred->hash_link, &cache->buckets[nr]);
        }
        spin_unlock(&cache->lock);
        // One lookup trims at most 100 entries: with a limit of 1000 and 1250 parked, the excess
        // of 250 is cut to 100.
        if (number_cred_unused > auth_max_cred_cachesize)
            rpcauth_cache_do_shrink(min(number_cred_unused - auth_max_cred_cachesize, MAX_SHRINK_PER_LOOKUP));
    }
    // init may wait, so LOOKUP_NEW lets a caller take the credential while it is still new. If
    // init fails, the reference is dropped and its error returned.
    if (test_bit(CRED_NEW, &cred->cred_flags) && cred->ops->init && !(flags & LOOKUP_NEW)) {
        int res = cred->ops->init(auth, cred);
        if (res < 0) {
            put_rpccred(cred);
            cred = static_cast<rpc_cred*>(ERR_PTR(res));
        }
    }
    release_list(&free);
    return cred;
}
EXPORT_SYMBOL(rpcauth_lookup_credcache);

rpc_cred* rpcauth_lookupcred(rpc_auth* auth, int flags) {
    const cred* c = current_cred();
    auth_identity id = {};
    id.uid = c->fsuid;
    id.gid = c->fsgid;
    // Borrowed from the current task without a reference; a flavour that keeps the list takes its
    // own, as generic_create_cred does.
    id.groups = c->group_info;
    return auth->ops->lookup_cred(auth, &id, flags);
}
EXPORT_SYMBOL(rpcauth_lookupcred);

// Leaves cred_flags untouched, so the flavour must set it. The initial reference belongs to the
// caller.
void rpcauth_init_cred(rpc_cred* cred, const auth_identity* id, rpc_auth* auth, const rpc_cred_ops* ops) {
    INIT_HLIST_NODE(&cred->hash_link);
    INIT_LIST_HEAD(&cred->lru_link);
    atomic_set(&cred->refcount, 1);
    cred->auth = auth;
    cred->ops = ops;
    cred->unused_since = jiffies;
    cred->uid = id->uid;
}
EXPORT_SYMBOL(rpcauth_init_cred);

rpc_cred* rpcauth_generic_bind_cred(rpc_task*, rpc_cred* cred, int) { return get_rpccred(cred); }
EXPORT_SYMBOL(rpcauth_generic_bind_cred);

// Accepts null. At the last reference an unhashed credential is destroyed, while a hashed one is
// parked if up to date and otherwise unhashed and destroyed.
void put_rpccred(rpc_cred* cred) {
    if (!cred) return;
    if (!test_bit(CRED_HASHED, &cred->cred_flags)) {
        if (atomic_dec_and_test(&cred->refcount)) destroy_cred(cred);
        return;
    }
    if (!dec_and_lock(&cred->refcount, &rpc_credcache_lock)) return;
    remove_unused_locked(cred);
    // Tested again under the lock, since the shrinker or a cache clear may have unhashed it after
    // the first test.
    if (test_bit(CRED_HASHED, &cred->cred_flags)) {
        if (test_bit(CRED_UPTODATE, &cred->cred_flags)) {
            cred->unused_since = jiffies;
            list_add_tail(&cred->lru_link, &cred_unused);
            number_cred_unused++;
            spin_unlock(&rpc_credcache_lock);
            return;
        }
        credential_cache* cache = cred->auth->cred_cache;
        spin_lock(&cache->lock);
        // A lookup may have found the entry after its count reached zero. The reference is then
        // that caller's, and destroying the credential would pull it away.
        if (atomic_read(&cred->refcount)) {
            spin_unlock(&cache->lock);
            spin_unlock(&rpc_credcache_lock);
            return;
        }
        rpcauth_unhash_cred_locked(cred);
        spin_unlock(&cache->lock);
    }
    spin_unlock(&rpc_credcache_lock);
    destroy_cred(cred);
}
EXPORT_SYMBOL(put_rpccred);

int rpcauth_key_timeout_notify(rpc_auth* auth, rpc_cred* cred) {
    if (!cred->auth->ops->key_timeout) return 0;
    return cred->auth->ops->key_timeout(auth, cred);
}
EXPORT_SYMBOL(rpcauth_key_timeout_notify);

bool rpcauth_cred_key_to_expire(rpc_cred* cred) {
    return cred->ops->key_to_expire ? cred->ops->key_to_expire(cred) : false;
}
EXPORT_SYMBOL(rpcauth_cred_key_to_expire);

char* rpcauth_stringify_acceptor(rpc_cred* cred) {
    return cred->ops->stringify_acceptor ? cred->ops->stringify_acceptor(cred) : nullptr;
}
EXPORT_SYMBOL(rpcauth_stringify_acceptor);

// Binds a credential on the first pass and reuses it on later ones, then refreshes it. The
// message's credential comes first, then a zeroed identity for TF_ROOT_CREDS, then the current
// task's identity.
int rpcauth_refreshcred(rpc_task* task) {
    rpc_rqst* req = task->rqst;
    if (!req->bound_cred) {
        // LOOKUP_NEW keeps an async task out of the lookup's init step, which may wait.
        const int flags = rpc_is_async(task) ? LOOKUP_NEW : 0;
        rpc_auth* auth = task->client->auth;
        rpc_cred* c;
        if (task->msg.credential) {
            c = task->msg.credential->ops->bind_cred(task, task->msg.credential, flags);
        } else if (task->flags & TF_ROOT_CREDS) {
            auth_identity root = {};
            c = auth->ops->lookup_cred(auth, &root, flags);
        } else {
            c = rpcauth_lookupcred(auth, flags);
        }
        if (IS_ERR(c)) {
            task->status = static_cast<int>(PTR_ERR(c));
            return task->status;
        }
        req->bound_cred = c;
    }
    int err = req->bound_cred->ops->refresh(task);
    if (err < 0) task->status = err;
    return err;
}
EXPORT_SYMBOL(rpcauth_refreshcred);

xdr_word* rpcauth_marshcred(rpc_task* task, xdr_word* p) {
    rpc_cred* cred = task->rqst->bound_cred;
    return cred->ops->marshal(task, p);
}
EXPORT_SYMBOL(rpcauth_marshcred);

xdr_word* rpcauth_checkverf(rpc_task* task, xdr_word* p) {
    rpc_cred* cred = task->rqst->bound_cred;
    return cred->ops->validate(task, p);
}
EXPORT_SYMBOL(rpcauth_checkverf);

// A flavour with a wrap_req hook must call encode itself; without one the arguments go out
// unprotected.
int rpcauth_wrap_req(rpc_task* task, kxdreproc_t encode, void* rqstp, xdr_word* p, void* obj) {
    rpc_cred* cred = task->rqst->bound_cred;
    if (cred->ops->wrap_req) return cred->ops->wrap_req(task, encode, rqstp, p, obj);
    auto* req = static_cast<rpc_rqst*>(rqstp);
    xdr_stream xdr;
    xdr_init_encode(&xdr, &req->send_buf, p);
    encode(req, &xdr, obj);
    return 0;
}
EXPORT_SYMBOL(rpcauth_wrap_req);

int rpcauth_unwrap_resp(rpc_task* task, kxdrdproc_t decode, void* rqstp, xdr_word* p, void* obj) {
    rpc_cred* cred = task->rqst->bound_cred;
    if (cred->ops->unwrap_resp) return cred->ops->unwrap_resp(task, decode, rqstp, p, obj);
    auto* req = static_cast<rpc_rqst*>(rqstp);
    xdr_stream xdr;
    xdr_init_decode(&xdr, &req->recv_buf, p);
    return decode(req, &xdr, obj);
}
EXPORT_SYMBOL(rpcauth_unwrap_resp);

// The credential stays hashed and bound, but its last put now destroys it instead of parking it.
void rpcauth_invalcred(rpc_task* task) {
    rpc_cred* cred = task->rqst ? task->rqst->bound_cred : nullptr;
    if (cred) clear_bit(CRED_UPTODATE, &cred->cred_flags);
}
EXPORT_SYMBOL(rpcauth_invalcred);

// A task with no request or no bound credential counts as up to date.
int rpcauth_uptodatecred(rpc_task* task) {
    rpc_cred* cred = task->rqst ? task->rqst->bound_cred : nullptr;
    return !cred || test_bit(CRED_UPTODATE, &cred->cred_flags);
}
EXPORT_SYMBOL(rpcauth_uptodatecred);

int rpc_init_authunix();
void rpc_destroy_authunix();
int rpc_init_generic_auth();
void rpc_destroy_generic_auth();
extern const rpc_auth_ops authnull_ops;
extern const rpc_auth_ops authunix_ops;

// A failing step undoes the ones before it in reverse order.
int rpcauth_init_module() {
    int err = rpc_init_authunix();
    if (err) return err;
    err = rpc_init_generic_auth();
    if (err) {
        rpc_destroy_authunix();
        return err;
    }
    err = register_shrinker(&rpc_cred_shrinker);
    if (err) {
        rpc_destroy_generic_auth();
        rpc_destroy_authunix();
        return err;
    }
    rpcauth_register(&authnull_ops);
    rpcauth_register(&authunix_ops);
    return 0;
}

void rpcauth_remove_module() {
    rpc_destroy_authunix();
    rpc_destroy_generic_auth();
    unregister_shrinker(&rpc_cred_shrinker);
}

}  // extern "C"
