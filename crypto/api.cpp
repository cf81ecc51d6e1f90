// The algorithm registry: lookup by name or driver name, larvals standing
// for lookups in progress, and the creation and destruction of transforms.
#include <net/netlink.h>
#include <ulvek/bug.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kmod.h>
#include <ulvek/module.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/workqueue.h>

#include "internal.h"

// Finds algorithms by name and turns them into transforms. A lookup searches crypto_alg_list under
// crypto_alg_sem, then loads modules, then lists a larval and sends it down crypto_chain for a
// handler to resolve; other lookups that match the larval wait on it. The allocators pass the
// algorithm found to the set-up of its kind and start again on -EAGAIN. A transform keeps the
// module and algorithm references of its lookup until crypto_destroy_tfm.
LIST_HEAD(crypto_alg_list);
EXPORT_SYMBOL(crypto_alg_list);
// Held for reading to search the list, and for writing to add or unlink an entry or to mark one as
// dying.
constinit rw_semaphore crypto_alg_sem = __RWSEM_INITIALIZER(crypto_alg_sem);
EXPORT_SYMBOL(crypto_alg_sem);
// A blocking chain, because a handler may sleep: the one that builds instances waits for its probe
// thread.
constinit blocking_notifier_chain crypto_chain = BLOCKING_NOTIFIER_INIT(crypto_chain);
EXPORT_SYMBOL(crypto_chain);
workqueue* kcrypto_wq;
EXPORT_SYMBOL(kcrypto_wq);

namespace {

constexpr unsigned long kLarvalWait = 60 * HZ;

void crypto_larval_destroy(crypto_alg* alg) {
    crypto_larval* larval = container_of(alg, crypto_larval, alg);
    BUG_ON(!crypto_is_larval(alg));
    // A larval owns a reference on its adult, which is null if the lookup never resolved.
    if (larval->adult) crypto_mod_put(larval->adult);
    kfree(larval);
}

// Waits for a larval found by a lookup and gives its adult, or the reason
// there is none; the lookup's reference on the larval goes either way.
crypto_alg* crypto_larval_wait(crypto_alg* alg) {
    crypto_larval* larval = container_of(alg, crypto_larval, alg);
    long t = wait_for_completion_interruptible_timeout(&larval->done, kLarvalWait);
    // Read only after the wait, since the adult is filled in while others sleep here. A negative t
    // means a signal and 0 a timeout, and both win over an adult that is present. -EAGAIN tells
    // the allocators to look up again.
    alg = larval->adult;
    if (t < 0)
        alg = ERR_PTR<crypto_alg>(-EINTR);
    else if (!t)
        alg = ERR_PTR<crypto_alg>(-ETIMEDOUT);
    else if (!alg)
        alg = ERR_PTR<crypto_alg>(-ENOENT);
    else if (crypto_is_test_larval(larval) && !(alg->flags & CRYPTO_ALG_TESTED))
        alg = ERR_PTR<crypto_alg>(-EAGAIN);
    else if (!crypto_mod_get(alg))
        alg = ERR_PTR<crypto_alg>(-EAGAIN);
    // Comes after crypto_mod_get on the adult: the last put destroys the larval and with it the
    // larval's own hold on the adult.
    crypto_mod_put(&larval->alg);
    return alg;
}

// Inserts a new lookup larval unless an entry appeared meanwhile.
crypto_alg* crypto_larval_add(const char* name, u32 type, u32 mask) {
    crypto_larval* larval = crypto_larval_alloc(name, type, mask);
    if (IS_ERR(larval)) return reinterpret_cast<crypto_alg*>(larval);
    // One reference belongs to the list and goes in crypto_larval_kill; the other is the caller's.
    atomic_set(&larval->alg.refcnt, 2);

    down_write(&crypto_alg_sem);
    // The first search ran under a lock since released, so another thread may have added the same
    // name. Searching again under the write lock keeps two equal lookups from both starting a
    // probe.
    crypto_alg* alg = __crypto_alg_lookup(name, type, mask);
    if (!alg) {
        alg = &larval->alg;
        list_add(&alg->alg_list, &crypto_alg_list);
    }
    up_write(&crypto_alg_sem);

    if (alg != &larval->alg) {
        // Freed directly, not put: it was never listed, so nobody else can hold it.
        kfree(larval);
        if (crypto_is_larval(alg)) alg = crypto_larval_wait(alg);
    }
    return alg;
}

void crypto_exit_ops(crypto_tfm* tfm) {
    const crypto_type* type = tfm->alg->type;
    if (type) {
        // Typed kinds leave their teardown in tfm->exit, which may be null; the two kinds without
        // a type are told apart by their flags below.
        if (tfm->exit) tfm->exit(tfm);
        return;
    }
    switch (crypto_tfm_alg_type(tfm)) {
    case CRYPTO_ALG_TYPE_CIPHER: crypto_exit_cipher_ops(tfm); break;
    case CRYPTO_ALG_TYPE_COMPRESS: crypto_exit_compress_ops(tfm); break;
    default: BUG();
    }
}

unsigned crypto_ctxsize(crypto_alg* alg, u32 type, u32 mask) {
    // Extra room to move the context up to a stricter boundary than the allocator gives. If
    // CRYPTO_MINALIGN is 16, an align_mask of 63 adds 48 bytes and one of 15 adds none.
    unsigned len = alg->align_mask & ~(CRYPTO_MINALIGN - 1);
    if (alg->type) return len + alg->type->ctxsize(alg, type, mask);
    switch (alg->flags & CRYPTO_ALG_TYPE_MASK) {
    case CRYPTO_ALG_TYPE_CIPHER:
    case CRYPTO_ALG_TYPE_COMPRESS: return len + alg->ctxsize;
    default: BUG();
    }
}

int crypto_init_ops(crypto_tfm* tfm, u32 type, u32 mask) {
    const crypto_type* t = tfm->alg->type;
    if (t) return t->init(tfm, type, mask);
    switch (crypto_tfm_alg_type(tfm)) {
    case CRYPTO_ALG_TYPE_CIPHER: return crypto_init_cipher_ops(tfm);
    case CRYPTO_ALG_TYPE_COMPRESS: return crypto_init_compress_ops(tfm);
    default: BUG();
    }
}

// The algorithm's own constructor, unless the kind's set-up took over.
int crypto_run_alg_init(crypto_tfm* tfm) {
    // A tfm->exit that is already set marks the take-over. crypto_destroy_tfm tests the same
    // field, so the algorithm's exit is skipped where its init was.
    if (!tfm->exit && tfm->alg->init) {
        int err = tfm->alg->init(tfm);
        if (err) return err;
    }
    return 0;
}

}  // namespace

crypto_alg* crypto_mod_get(crypto_alg* alg) {
    // The module is pinned first, so an algorithm whose module is going away gives null and no
    // reference is taken.
    return try_module_get(alg->owner) ? crypto_alg_get(alg) : nullptr;
}
EXPORT_SYMBOL(crypto_mod_get);

void crypto_mod_put(crypto_alg* alg) {
    // Read before the put, which may free alg. The module goes last, as the algorithm's destroy
    // code may live in it.
    module* owner = alg->owner;
    crypto_alg_put(alg);
    module_put(owner);
}
EXPORT_SYMBOL(crypto_mod_put);

// Needs crypto_alg_sem held and returns the match with a reference, or null. A driver name match
// ends the search whatever its priority; among matches by name the highest priority wins and the
// first listed wins a tie. With "aes" at 100 and 300, the lookup gives the one at 300.
crypto_alg* __crypto_alg_lookup(const char* name, u32 type, u32 mask) {
    crypto_alg* match = nullptr;
    // Below the -1 of a larval, so a larval can match when nothing better is listed, yet gives way
    // to an entry of priority 0 or more.
    int best = -2;
    crypto_alg* q;
    list_for_each_entry(q, &crypto_alg_list, alg_list) {
        if (crypto_is_moribund(q)) continue;
        if ((q->flags ^ type) & mask) continue;
        // A lookup larval stands for a search with its own mask, and its result might not suit a
        // caller with another one. Test larvals are exempt.
        if (crypto_is_larval(q) && !crypto_is_test_larval(container_of(q, crypto_larval, alg)) &&
            container_of(q, crypto_larval, alg)->mask != mask)
            continue;
        bool exact = !strcmp(q->driver, name);
        bool fuzzy = !strcmp(q->name, name);
        if (!exact && !(fuzzy && q->priority > best)) continue;
        // Skipped before best is raised, so an entry that cannot be pinned does not shut out one
        // of lower priority.
        if (unlikely(!crypto_mod_get(q))) continue;
        best = q->priority;
        if (match) crypto_mod_put(match);
        match = q;
        if (exact) break;
    }
    return match;
}

crypto_alg* crypto_alg_lookup(const char* name, u32 type, u32 mask) {
    down_read(&crypto_alg_sem);
    crypto_alg* alg = __crypto_alg_lookup(name, type, mask);
    up_read(&crypto_alg_sem);
    return alg;
}
EXPORT_SYMBOL(crypto_alg_lookup);

// Leaves the larval unlisted, with a zero refcount and no adult; the caller sets the count before
// sharing it. A name that is too long is cut to fit.
crypto_larval* crypto_larval_alloc(const char* name, u32 type, u32 mask) {
    auto* larval = static_cast<crypto_larval*>(kzalloc(sizeof(crypto_larval), GFP_KERNEL));
    if (!larval) return ERR_PTR<crypto_larval>(-ENOMEM);
    INIT_LIST_HEAD(&larval->alg.users);
    larval->mask = mask;
    larval->alg.flags = CRYPTO_ALG_LARVAL | type;
    larval->alg.priority = -1;
    larval->alg.destroy = crypto_larval_destroy;
    strlcpy(larval->alg.name, name, CRYPTO_MAX_ALG_NAME);
    init_completion(&larval->done);
    return larval;
}
EXPORT_SYMBOL(crypto_larval_alloc);

void crypto_larval_kill(crypto_alg* alg) {
    crypto_larval* larval = container_of(alg, crypto_larval, alg);
    down_write(&crypto_alg_sem);
    // Unlinked before the waiters wake, so that a waiter which looks up again does not find this
    // larval. The put comes last because it may free it.
    list_del(&alg->alg_list);
    up_write(&crypto_alg_sem);
    complete_all(&larval->done);
    crypto_alg_put(alg);
}
EXPORT_SYMBOL(crypto_larval_kill);

// Returns a referenced algorithm, an error, or a new larval that the caller must have resolved and
// then kill. Larvals found on the way are waited for here.
crypto_alg* crypto_larval_lookup(const char* name, u32 type, u32 mask) {
    if (!name) return ERR_PTR<crypto_alg>(-ENOENT);
    mask &= ~(CRYPTO_ALG_LARVAL | CRYPTO_ALG_DEAD);
    // Type bits outside the mask would never be compared, so they are dropped.
    type &= mask;

    crypto_alg* alg = crypto_alg_lookup(name, type, mask);
    if (!alg) {
        request_module("crypto-%s", name);
        // The "-all" module is skipped only when the mask has CRYPTO_ALG_NEED_FALLBACK and the
        // type lacks it, that is, when the caller insists on an algorithm that needs no fallback.
        if (!((type ^ CRYPTO_ALG_NEED_FALLBACK) & mask & CRYPTO_ALG_NEED_FALLBACK))
            request_module("crypto-%s-all", name);
        alg = crypto_alg_lookup(name, type, mask);
    }
    if (alg) return crypto_is_larval(alg) ? crypto_larval_wait(alg) : alg;
    return crypto_larval_add(name, type, mask);
}
EXPORT_SYMBOL(crypto_larval_lookup);

int crypto_probing_notify(unsigned long msg, void* data) {
    int ok = blocking_notifier_call_chain(&crypto_chain, msg, data);
    // NOTIFY_DONE means that no handler took up the event, so the manager is loaded and the event
    // sent once more.
    if (ok == NOTIFY_DONE) {
        request_module("cryptomgr");
        ok = blocking_notifier_call_chain(&crypto_chain, msg, data);
    }
    return ok;
}
EXPORT_SYMBOL(crypto_probing_notify);

crypto_alg* crypto_alg_mod_lookup(const char* name, u32 type, u32 mask) {
    // Only tested algorithms, unless the caller asks about the bit itself.
    if (!((type | mask) & CRYPTO_ALG_TESTED)) {
        type |= CRYPTO_ALG_TESTED;
        mask |= CRYPTO_ALG_TESTED;
    }
    crypto_alg* larval = crypto_larval_lookup(name, type, mask);
    // Larvals met in the registry have been waited for by now, so what passes here is the one this
    // lookup added.
    if (IS_ERR(larval) || !crypto_is_larval(larval)) return larval;

    // The wait, or the put, drops the reference this lookup holds; the kill
    // drops the list's.
    crypto_alg* alg;
    if (crypto_probing_notify(CRYPTO_EVENT_ALG_REQUEST, larval) == NOTIFY_STOP) {
        alg = crypto_larval_wait(larval);
    } else {
        crypto_mod_put(larval);
        alg = ERR_PTR<crypto_alg>(-ENOENT);
    }
    crypto_larval_kill(larval);
    return alg;
}
EXPORT_SYMBOL(crypto_alg_mod_lookup);

// Runs a full lookup, so asking may load modules or build an instance, which then stays
// registered.
int crypto_has_alg(const char* name, u32 type, u32 mask) {
    crypto_alg* alg = crypto_alg_mod_lookup(name, type, mask);
    if (IS_ERR(alg)) return 0;
    crypto_mod_put(alg);
    return 1;
}
EXPORT_SYMBOL(crypto_has_alg);

// Takes the algorithm out of later lookups while present holders keep their references. Set-up
// that fails with -EAGAIN calls this, so the retry can settle on another entry.
void crypto_shoot_alg(crypto_alg* alg) {
    down_write(&crypto_alg_sem);
    alg->flags |= CRYPTO_ALG_DYING;
    up_write(&crypto_alg_sem);
}
EXPORT_SYMBOL(crypto_shoot_alg);

crypto_alg* crypto_find_alg(const char* name, const crypto_type* frontend, u32 type, u32 mask) {
    crypto_alg* (*lookup)(const char*, u32, u32) = crypto_alg_mod_lookup;
    if (frontend) {
        // mask_clear names the bits that survive, so the caller's other bits go before the
        // frontend adds its own.
        type &= frontend->mask_clear;
        mask &= frontend->mask_clear;
        type |= frontend->type_code;
        mask |= frontend->mask_set;
        if (frontend->lookup) lookup = frontend->lookup;
    }
    return lookup(name, type, mask);
}
EXPORT_SYMBOL(crypto_find_alg);

// On failure the caller still owns the reference on alg and must put it; on success it passes to
// the transform.
crypto_tfm* __crypto_alloc_tfm(crypto_alg* alg, u32 type, u32 mask) {
    unsigned size = CRYPTO_MINALIGN + crypto_ctxsize(alg, type, mask);
    auto* tfm = static_cast<crypto_tfm*>(kzalloc(size, GFP_KERNEL));
    if (!tfm) return ERR_PTR<crypto_tfm>(-ENOMEM);
    tfm->alg = alg;
    int err = crypto_init_ops(tfm, type, mask);
    if (!err) {
        err = crypto_run_alg_init(tfm);
        if (!err) return tfm;
        // Undoes the kind's set-up only; the algorithm's own init failed, so its exit is not
        // called.
        crypto_exit_ops(tfm);
    }
    if (err == -EAGAIN) crypto_shoot_alg(alg);
    kzfree(tfm);
    return ERR_PTR<crypto_tfm>(err);
}
EXPORT_SYMBOL(__crypto_alloc_tfm);

crypto_tfm* crypto_alloc_base(const char* name, u32 type, u32 mask) {
    for (;;) {
        crypto_alg* alg = crypto_alg_mod_lookup(name, type, mask);
        long err;
        if (IS_ERR(alg)) {
            err = PTR_ERR(alg);
        } else {
            crypto_tfm* tfm = __crypto_alloc_tfm(alg, type, mask);
            if (!IS_ERR(tfm)) return tfm;
            crypto_mod_put(alg);
            err = PTR_ERR(tfm);
        }
        // Only -EAGAIN goes round again, and a pending signal ends the loop so that the task can
        // be stopped.
        if (err != -EAGAIN) return ERR_PTR<crypto_tfm>(err);
        if (signal_pending(current)) return ERR_PTR<crypto_tfm>(-EINTR);
    }
}
EXPORT_SYMBOL(crypto_alloc_base);

// The frontend's header comes first in the block and the crypto_tfm follows at header_size. The
// start of the block is returned, which is why crypto_destroy_tfm takes both pointers.
void* crypto_create_tfm(crypto_alg* alg, const crypto_type* frontend) {
    unsigned total = frontend->header_size + CRYPTO_MINALIGN + frontend->extsize(alg);
    auto* mem = static_cast<u8*>(kzalloc(total, GFP_KERNEL));
    if (!mem) return ERR_PTR(-ENOMEM);
    auto* tfm = reinterpret_cast<crypto_tfm*>(mem + frontend->header_size);
    tfm->alg = alg;
    int err = frontend->init_tfm(tfm);
    if (!err) {
        err = crypto_run_alg_init(tfm);
        if (!err) return mem;
        crypto_exit_ops(tfm);
    }
    if (err == -EAGAIN) crypto_shoot_alg(alg);
    kzfree(mem);
    return ERR_PTR(err);
}
EXPORT_SYMBOL(crypto_create_tfm);

void* crypto_alloc_tfm(const char* name, const crypto_type* frontend, u32 type, u32 mask) {
    for (;;) {
        crypto_alg* alg = crypto_find_alg(name, frontend, type, mask);
        long err;
        if (IS_ERR(alg)) {
            err = PTR_ERR(alg);
        } else {
            void* tfm = crypto_create_tfm(alg, frontend);
            if (!IS_ERR(tfm)) return tfm;
            // The failed set-up left this reference with the loop, so it must go before the next
            // lookup takes another.
            crypto_mod_put(alg);
            err = PTR_ERR(tfm);
        }
        if (err != -EAGAIN) return ERR_PTR(err);
        if (signal_pending(current)) return ERR_PTR(-EINTR);
    }
}
EXPORT_SYMBOL(crypto_alloc_tfm);

void crypto_destroy_tfm(void* mem, crypto_tfm* tfm) {
    if (unlikely(!mem)) return;
    crypto_alg* alg = tfm->alg;
    // The algorithm's exit runs before the kind's teardown, the reverse of set-up. The block is
    // wiped as it is freed, since a context can hold keys.
    if (!tfm->exit && alg->exit) alg->exit(tfm);
    crypto_exit_ops(tfm);
    crypto_mod_put(alg);
    kzfree(mem);
}
EXPORT_SYMBOL(crypto_destroy_tfm);

namespace {

int __init crypto_wq_init() {
    // WQ_MEM_RECLAIM keeps a rescuer thread so that work proceeds when memory is short; the 1
    // allows one running item per CPU.
    kcrypto_wq = alloc_workqueue("crypto", WQ_MEM_RECLAIM | WQ_CPU_INTENSIVE, 1);
    return kcrypto_wq ? 0 : -ENOMEM;
}
subsys_initcall(crypto_wq_init);

}  // namespace

int crypto_report_put(skbuff* skb, int attrtype, const void* record, int len) {
    // nla_put fails when the message has no room left, hence -EMSGSIZE.
    return nla_put(skb, attrtype, len, record) ? -EMSGSIZE : 0;
}

int crypto_skcipher_report(skbuff* skb, const char* type, const char* geniv, u32 blocksize, u32 min_keysize,
                           u32 max_keysize, u32 ivsize) {
    // Zeroed first because the whole structure is copied into the message, and bytes left unset
    // would carry stack contents.
    crypto_report_blkcipher rblk = {};
    crypto_report_name(rblk.type, type);
    crypto_report_name(rblk.geniv, geniv);
    rblk.blocksize = blocksize;
    rblk.min_keysize = min_keysize;
    rblk.max_keysize = max_keysize;
    rblk.ivsize = ivsize;
    return crypto_report_put(skb, CRYPTOCFGA_REPORT_BLKCIPHER, &rblk, sizeof rblk);
}

int crypto_hash_report(skbuff* skb, const char* type, u32 blocksize, u32 digestsize) {
    crypto_report_hash rhash = {};
    crypto_report_name(rhash.type, type);
    rhash.blocksize = blocksize;
    rhash.digestsize = digestsize;
    return crypto_report_put(skb, CRYPTOCFGA_REPORT_HASH, &rhash, sizeof rhash);
}
