// Registration of algorithms with their test handshake, templates and the
// instances they build, spawns (an instance's hold on the algorithms it is
// built on) and the decoding of template parameters.
#include <ulvek/bug.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/kmod.h>
#include <ulvek/module.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>

#include "internal.h"

namespace {

// Registered templates, guarded by crypto_alg_sem just as the algorithm list is.
LIST_HEAD(crypto_template_list);

int crypto_check_alg(crypto_alg* alg) {
    // Accepts only masks whose set bits run unbroken from bit 0: 15 & 16 is 0 and passes, 12 & 13
    // is 12 and fails. A mask of 0 passes too.
    if (alg->align_mask & (alg->align_mask + 1)) return -EINVAL;
    if (alg->blocksize > CRYPTO_MAX_SIZE) return -EINVAL;
    if (alg->priority < 0) return -EINVAL;
    if (!alg->driver[0]) {
        // Room for the name, "-generic" and the NUL.
        if (strlen(alg->name) > CRYPTO_MAX_ALG_NAME - 9) return -ENAMETOOLONG;
        snprintf(alg->driver, CRYPTO_MAX_ALG_NAME, "%s-generic", alg->name);
    }
    return 0;
}

// A static record never registered has a zeroed link; a removed one is
// self-linked.
bool crypto_alg_listed(const crypto_alg* alg) { return alg->alg_list.next && !list_empty(&alg->alg_list); }

// The destroy hook that crypto_remove_instance sets; its module_put pairs with the try_module_get
// there. The template is read out first because free releases the instance.
void crypto_destroy_instance(crypto_alg* alg) {
    crypto_tmpl_instance* inst = container_of(alg, crypto_tmpl_instance, alg);
    crypto_template* tmpl = inst->tmpl;
    tmpl->free(inst);
    module_put(tmpl->owner);
}

// Write lock held. Returns the test larval standing in front of alg.
crypto_larval* __crypto_register_alg(crypto_alg* alg) {
    if (crypto_is_dead(alg)) return ERR_PTR<crypto_larval>(-EAGAIN);
    INIT_LIST_HEAD(&alg->users);
    // A registration starts untested whatever the record carried; crypto_alg_tested sets the bit
    // when the test succeeds.
    alg->flags &= ~CRYPTO_ALG_TESTED;
    atomic_set(&alg->refcnt, 1);

    crypto_alg* q;
    list_for_each_entry(q, &crypto_alg_list, alg_list) {
        if (q == alg) return ERR_PTR<crypto_larval>(-EEXIST);
        if (crypto_is_moribund(q)) continue;
        if (crypto_is_larval(q)) {
            // crypto_alg_tested finds the pending test by driver name, so two pending ones with
            // the same driver could not be told apart.
            if (!strcmp(alg->driver, q->driver)) return ERR_PTR<crypto_larval>(-EEXIST);
            continue;
        }
        // One algorithm's name must not be another's driver, or a lookup by that string could mean
        // either. Equal names are allowed: several implementations may share one, and
        // crypto_alg_tested weighs them by priority.
        if (!strcmp(q->driver, alg->name) || !strcmp(q->name, alg->driver))
            return ERR_PTR<crypto_larval>(-EEXIST);
    }

    crypto_larval* larval = crypto_larval_alloc(alg->name, alg->flags | CRYPTO_ALG_TESTED, 0);
    if (IS_ERR(larval)) return larval;
    // The larval holds its own reference on the algorithm, besides the initial one set above.
    larval->adult = crypto_mod_get(alg);
    if (!larval->adult) {
        kfree(larval);
        return ERR_PTR<crypto_larval>(-ENOENT);
    }
    atomic_set(&larval->alg.refcnt, 1);
    memcpy(larval->alg.driver, alg->driver, CRYPTO_MAX_ALG_NAME);
    larval->alg.priority = alg->priority;
    // list_add inserts at the head, so adding the larval second puts it before its algorithm and a
    // search from the head meets it first.
    list_add(&alg->alg_list, &crypto_alg_list);
    list_add(&larval->alg.alg_list, &crypto_alg_list);
    return larval;
}

// Must be called without crypto_alg_sem, because crypto_alg_tested takes it for writing to deliver
// the verdict.
void crypto_wait_for_test(crypto_larval* larval) {
    int ret = crypto_probing_notify(CRYPTO_EVENT_ALG_REGISTER, larval->adult);
    if (ret == NOTIFY_DONE) {
        // Nobody tests: the registration counts as tested.
        crypto_alg_tested(larval->alg.driver, 0);
        // The call above has already completed the larval, so the wait below returns at once.
        ret = NOTIFY_STOP;
    }
    if (ret == NOTIFY_STOP) {
        int err = wait_for_completion_interruptible(&larval->done);
        WARN_ON_AT(err, "crypto/algapi", 341);
    } else {
        // The tester could not start: the algorithm stays untested.
        WARN_ON_AT(1, "crypto/algapi", 335);
    }
    crypto_larval_kill(&larval->alg);
}

// Write lock held: marks an instance dead and moves it to the removal list.
void crypto_remove_instance(crypto_tmpl_instance* inst, list_link* list) {
    crypto_template* tmpl = inst->tmpl;
    // An instance built on several algorithms can be reached through more than one spawn; the flag
    // makes later visits do nothing.
    if (crypto_is_dead(&inst->alg)) return;
    inst->alg.flags |= CRYPTO_ALG_DEAD;
    if (hlist_unhashed(&inst->instance_link)) return;
    // This module reference is kept until crypto_destroy_instance drops it, so the template's code
    // stays loaded as long as the instance may need it.
    if (!tmpl || !try_module_get(tmpl->owner)) return;
    blocking_notifier_call_chain(&crypto_chain, CRYPTO_EVENT_ALG_UNREGISTER, &inst->alg);
    list_move(&inst->alg.alg_list, list);
    hlist_del(&inst->instance_link);
    inst->alg.destroy = crypto_destroy_instance;
    // crypto_remove_spawns has moved the spawns off this list before it calls here.
    BUG_ON(!list_empty(&inst->alg.users));
}

// Back-tracking step of the dependants walk: pops the stack's top onto the
// secondary list and says which list to descend next (null: done). A spawn
// that leads to the replacement keeps the chain above it alive.
list_link* crypto_more_spawns(crypto_alg* alg, list_link* stack, list_link* top, list_link* secondary) {
    // The stack's top is the deepest spawn reached; the entry after it is the spawn through which
    // the walk came to the level above.
    crypto_spawn* spawn = list_first_entry_or_null(stack, crypto_spawn, spawn_list);
    if (!spawn) return nullptr;
    crypto_spawn* n = list_next_entry(spawn, spawn_list);
    bool n_exists = &n->spawn_list != stack;
    // The walk cleared the upper spawn's alg on the way down; a surviving spawn below it means it
    // must be restored. Its algorithm is the instance of the next stack entry or, at the bottom,
    // the root. If B stands on A and the replacement C on B, the spawn of C keeps B, and the spawn
    // of B gets A back here.
    if (spawn->alg && n_exists && !n->alg)
        n->alg = n->spawn_list.next == stack ? alg : &list_next_entry(n, spawn_list)->inst->alg;
    list_move(&spawn->spawn_list, secondary);
    // Goes on with the siblings of the spawn just popped: the other users of the instance above
    // or, once the stack has run out, what is left of the root's users.
    return n_exists ? &n->inst->alg.users : top;
}

// Write lock held.
int crypto_remove_alg(crypto_alg* alg, list_link* list) {
    if (unlikely(!crypto_alg_listed(alg))) return -ENOENT;
    alg->flags |= CRYPTO_ALG_DEAD;
    blocking_notifier_call_chain(&crypto_chain, CRYPTO_EVENT_ALG_UNREGISTER, alg);
    // The link is left pointing at itself, which crypto_alg_listed reads as not listed, so a
    // second removal gets -ENOENT.
    list_del_init(&alg->alg_list);
    crypto_remove_spawns(alg, list, nullptr);
    return 0;
}

// Takes the algorithm a spawn stands on, with a reference.
crypto_alg* crypto_spawn_alg(crypto_spawn* spawn) {
    // The lock keeps crypto_remove_spawns from clearing spawn->alg between the read and the taking
    // of the reference. A cleared spawn gives -EAGAIN, as does an algorithm that refuses the
    // reference.
    down_read(&crypto_alg_sem);
    crypto_alg* alg = spawn->alg;
    crypto_alg* got = alg ? crypto_mod_get(alg) : nullptr;
    up_read(&crypto_alg_sem);
    if (!got) {
        if (alg) crypto_shoot_alg(alg);
        return ERR_PTR<crypto_alg>(-EAGAIN);
    }
    return alg;
}

crypto_template* __crypto_lookup_template(const char* name) {
    crypto_template* found = nullptr;
    crypto_template* q;
    down_read(&crypto_alg_sem);
    list_for_each_entry(q, &crypto_template_list, tmpl_list) {
        if (strcmp(q->name, name)) continue;
        // A match comes with a reference on the owner module, which the caller has to put. A
        // template whose module refuses it is passed over as if it were not there.
        if (unlikely(!try_module_get(q->owner))) continue;
        found = q;
        break;
    }
    up_read(&crypto_alg_sem);
    return found;
}

}  // namespace

// Removes the instances built directly or indirectly on alg, sparing nalg and what it stands on.
// The caller holds the write lock. The graph is walked depth first with explicit lists instead of
// recursion: spawns move from users to the stack and then to secondary. Doomed instances end up on
// list, for crypto_remove_final once the lock is released.
void crypto_remove_spawns(crypto_alg* alg, list_link* list, crypto_alg* nalg) {
    u32 new_type = (nalg ? nalg : alg)->flags;
    LIST_HEAD(top);
    LIST_HEAD(secondary);
    LIST_HEAD(stack);
    crypto_spawn *spawn, *n;

    list_for_each_entry_safe(spawn, n, &alg->users, spawn_list) {
        // A spawn stays where it is if the replacement differs in a bit its mask cares about: one
        // that demands a synchronous algorithm is not taken off it for an asynchronous newcomer.
        // Without a replacement the flags are compared with alg's own, so nothing differs and all
        // spawns go.
        if ((spawn->alg->flags ^ new_type) & spawn->mask) continue;
        list_move(&spawn->spawn_list, &top);
    }

    list_link* spawns = &top;
    do {
        while (!list_empty(spawns)) {
            spawn = list_first_entry(spawns, crypto_spawn, spawn_list);
            crypto_tmpl_instance* inst = spawn->inst;
            BUG_ON(&inst->alg == alg);
            list_move(&spawn->spawn_list, &stack);
            // The replacement itself was built on alg. Leaving before the alg pointer is cleared
            // marks this spawn as a survivor, and crypto_more_spawns carries that mark up the
            // chain.
            if (&inst->alg == nalg) break;
            spawn->alg = nullptr;
            spawns = &inst->alg.users;
        }
    } while ((spawns = crypto_more_spawns(alg, &stack, &top, &secondary)));

    list_for_each_entry_safe(spawn, n, &secondary, spawn_list) {
        // A spawn with its alg intact or restored goes back to that algorithm's users list; a
        // cleared one condemns its instance.
        if (spawn->alg)
            list_move(&spawn->spawn_list, &spawn->alg->users);
        else
            crypto_remove_instance(spawn->inst, list);
    }
}
EXPORT_SYMBOL(crypto_remove_spawns);

// The callers here have released crypto_alg_sem by now. Dropping the last reference can lead to a
// template's free, and crypto_drop_spawn takes that lock. The entry is unlinked before the put,
// which may free it.
void crypto_remove_final(list_link* list) {
    crypto_alg *alg, *n;
    list_for_each_entry_safe(alg, n, list, alg_list) {
        list_del_init(&alg->alg_list);
        crypto_alg_put(alg);
    }
}
EXPORT_SYMBOL(crypto_remove_final);

// Delivers a test verdict for the larval with this driver name. On success the algorithm becomes
// usable, is handed to waiting lookups and displaces its rivals. On failure it stays listed but
// untested. Either way the waiters are woken.
void crypto_alg_tested(const char* driver, int err) {
    LIST_HEAD(list);
    crypto_larval* test = nullptr;
    crypto_alg* q;

    down_write(&crypto_alg_sem);
    list_for_each_entry(q, &crypto_alg_list, alg_list) {
        if (crypto_is_moribund(q) || !crypto_is_larval(q)) continue;
        crypto_larval* l = container_of(q, crypto_larval, alg);
        if (!strcmp(l->alg.driver, driver)) {
            test = l;
            break;
        }
    }
    if (!test) {
        up_write(&crypto_alg_sem);
        pr_err("alg: Unexpected test result for %s: %d\n", driver, err);
        return;
    }

    // A dead larval is skipped by the searches here, so a second verdict for the same test finds
    // nothing and is only logged.
    test->alg.flags |= CRYPTO_ALG_DEAD;
    crypto_alg* alg = test->adult;
    // The algorithm may have been unregistered while its test ran, and then it must not displace
    // others.
    if (!err && crypto_alg_listed(alg)) {
        alg->flags |= CRYPTO_ALG_TESTED;
        list_for_each_entry(q, &crypto_alg_list, alg_list) {
            if (q == alg || crypto_is_moribund(q)) continue;
            if (crypto_is_larval(q)) {
                crypto_larval* l = container_of(q, crypto_larval, alg);
                // A lookup waiting for this name gets the new algorithm.
                if (strcmp(alg->name, q->name) && strcmp(alg->driver, q->name)) continue;
                // The first algorithm that fits wins, and a larval that stands for a pending test
                // has its adult from the start.
                if (l->adult) continue;
                if ((q->flags ^ alg->flags) & l->mask) continue;
                // Each waiting larval gets a reference of its own; if it is refused, the lookup
                // goes on waiting.
                if (!crypto_mod_get(alg)) continue;
                l->adult = alg;
                continue;
            }
            if (strcmp(alg->name, q->name)) continue;
            // The same driver name means a new edition of the same implementation, which displaces
            // the old one at any priority. Otherwise priority decides: a newcomer at 100 leaves a
            // rival at 200 alone but displaces one at 100 or 50.
            if (strcmp(alg->driver, q->driver) && alg->priority < q->priority) continue;
            // The older or lesser implementation loses what was built on it.
            crypto_remove_spawns(q, &list, alg);
        }
    }
    complete_all(&test->done);
    up_write(&crypto_alg_sem);
    crypto_remove_final(&list);
}
EXPORT_SYMBOL(crypto_alg_tested);

// Returns once the test has been waited for. Zero means that the algorithm was listed, not that it
// passed; the verdict is in CRYPTO_ALG_TESTED.
int crypto_register_alg(crypto_alg* alg) {
    int err = crypto_check_alg(alg);
    if (err) return err;
    down_write(&crypto_alg_sem);
    crypto_larval* larval = __crypto_register_alg(alg);
    up_write(&crypto_alg_sem);
    if (IS_ERR(larval)) return PTR_ERR(larval);
    crypto_wait_for_test(larval);
    return 0;
}
EXPORT_SYMBOL(crypto_register_alg);

int crypto_unregister_alg(crypto_alg* alg) {
    LIST_HEAD(list);
    down_write(&crypto_alg_sem);
    int ret = crypto_remove_alg(alg, &list);
    up_write(&crypto_alg_sem);
    if (ret) return ret;
    // The one reference left must be that of the registration. The algorithm must not be
    // unregistered while handles or larvals still hold it, and a violation stops the kernel.
    BUG_ON(atomic_read(&alg->refcnt) != 1);
    if (alg->destroy) alg->destroy(alg);
    crypto_remove_final(&list);
    return 0;
}
EXPORT_SYMBOL(crypto_unregister_alg);

int crypto_register_algs(crypto_alg* algs, int count) {
    for (int i = 0; i < count; i++) {
        int ret = crypto_register_alg(&algs[i]);
        // All or nothing: a failure at index 2 unregisters 1 and then 0, and the first error is
        // returned.
        if (ret) {
            while (--i >= 0) (void)crypto_unregister_alg(&algs[i]);
            return ret;
        }
    }
    return 0;
}
EXPORT_SYMBOL(crypto_register_algs);

// Goes on past failures so that one stuck algorithm does not keep the rest registered. Errors are
// only logged, and the result is 0 in any case.
int crypto_unregister_algs(crypto_alg* algs, int count) {
    for (int i = 0; i < count; i++) {
        int ret = crypto_unregister_alg(&algs[i]);
        if (ret) pr_err("Failed to unregister %s %s: %d\n", algs[i].driver, algs[i].name, ret);
    }
    return 0;
}
EXPORT_SYMBOL(crypto_unregister_algs);

int crypto_register_template(crypto_template* tmpl) {
    crypto_template* q;
    int err = -EEXIST;
    down_write(&crypto_alg_sem);
    list_for_each_entry(q, &crypto_template_list, tmpl_list) {
        // Records are compared by address, not by name.
        if (q == tmpl) goto out;
    }
    INIT_HLIST_HEAD(&tmpl->instances);
    list_add(&tmpl->tmpl_list, &crypto_template_list);
    blocking_notifier_call_chain(&crypto_chain, CRYPTO_EVENT_TMPL_REGISTER, tmpl);
    err = 0;
out:
    up_write(&crypto_alg_sem);
    return err;
}
EXPORT_SYMBOL(crypto_register_template);

// Works in two passes. The first, under the lock, takes the instances' algorithms off the list and
// gathers what was built on them. The second frees the instances after the lock is released, since
// a template's free may call crypto_drop_spawn, which takes it.
void crypto_unregister_template(crypto_template* tmpl) {
    LIST_HEAD(users);
    down_write(&crypto_alg_sem);
    BUG_ON(list_empty(&tmpl->tmpl_list));
    list_del_init(&tmpl->tmpl_list);
    for (hash_list_link* node = tmpl->instances.first; node; node = node->next) {
        crypto_tmpl_instance* inst = container_of(node, crypto_tmpl_instance, instance_link);
        int err = crypto_remove_alg(&inst->alg, &users);
        BUG_ON(err);
    }
    blocking_notifier_call_chain(&crypto_chain, CRYPTO_EVENT_TMPL_UNREGISTER, tmpl);
    up_write(&crypto_alg_sem);

    // crypto_remove_alg unlinks the algorithm but not instance_link, so the chain still leads to
    // the instances.
    hash_list_link* node = tmpl->instances.first;
    while (node) {
        // Read before free releases the memory that holds the link.
        hash_list_link* next = node->next;
        crypto_tmpl_instance* inst = container_of(node, crypto_tmpl_instance, instance_link);
        BUG_ON(atomic_read(&inst->alg.refcnt) != 1);
        tmpl->free(inst);
        node = next;
    }
    crypto_remove_final(&users);
}
EXPORT_SYMBOL(crypto_unregister_template);

// Tries the registered templates, then asks for the module and looks once more. The result is null
// if loading brought no such template; otherwise the caller owes a module_put.
crypto_template* crypto_lookup_template(const char* name) {
    crypto_template* tmpl = __crypto_lookup_template(name);
    if (tmpl) return tmpl;
    request_module("crypto-%s", name);
    return __crypto_lookup_template(name);
}
EXPORT_SYMBOL(crypto_lookup_template);

int crypto_register_instance(crypto_template* tmpl, crypto_tmpl_instance* inst) {
    int err = crypto_check_alg(&inst->alg);
    if (err) return err;
    // The instance runs the template's code, so it has to be tied to the template's module.
    inst->alg.owner = tmpl->owner;
    inst->alg.flags |= CRYPTO_ALG_INSTANCE;
    down_write(&crypto_alg_sem);
    crypto_larval* larval = __crypto_register_alg(&inst->alg);
    if (!IS_ERR(larval)) {
        // Linked under the same lock hold as the algorithm, so that crypto_unregister_template
        // cannot miss it. If registration failed, the instance is not linked and remains the
        // caller's to free.
        hlist_add_head(&inst->instance_link, &tmpl->instances);
        inst->tmpl = tmpl;
    }
    up_write(&crypto_alg_sem);
    if (IS_ERR(larval)) return PTR_ERR(larval);
    crypto_wait_for_test(larval);
    return 0;
}
EXPORT_SYMBOL(crypto_register_instance);

int crypto_unregister_instance(crypto_alg* alg) {
    if (!(alg->flags & CRYPTO_ALG_INSTANCE)) return -EINVAL;
    crypto_tmpl_instance* inst = container_of(alg, crypto_tmpl_instance, alg);
    crypto_template* tmpl = inst->tmpl;
    LIST_HEAD(users);
    // The instance must be idle: apart from the registration, nothing may hold a reference to it.
    BUG_ON(atomic_read(&alg->refcnt) != 1);
    down_write(&crypto_alg_sem);
    hlist_del_init(&inst->instance_link);
    int err = crypto_remove_alg(alg, &users);
    up_write(&crypto_alg_sem);
    if (err) return err;
    tmpl->free(inst);
    crypto_remove_final(&users);
    return 0;
}
EXPORT_SYMBOL(crypto_unregister_instance);

int crypto_inst_setname(crypto_alg* inst, const char* tmpl_name, const crypto_alg* alg) {
    // Builds both names as template(inner): "cbc" over "aes" with driver "aes-generic" gives
    // "cbc(aes)" and "cbc(aes-generic)". snprintf returns the length it would have needed, so a
    // result at or above the limit means a name was cut short.
    if (snprintf(inst->name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl_name, alg->name) >= (int)CRYPTO_MAX_ALG_NAME ||
        snprintf(inst->driver, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl_name, alg->driver) >= (int)CRYPTO_MAX_ALG_NAME)
        return -ENAMETOOLONG;
    return 0;
}

void crypto_free_spawn_instance(crypto_tmpl_instance* inst) {
    // The spawn is embedded in the instance, so it must be unlinked before the memory goes.
    crypto_drop_spawn(instance_spawn(inst));
    kfree(inst);
}

namespace {
crypto_tmpl_instance* alloc_spawn_instance() {
    // Zeroing matters: a spawn not yet attached has a null alg, and crypto_drop_spawn then leaves
    // its unset links alone.
    return static_cast<crypto_tmpl_instance*>(kzalloc(crypto_instance_ctx_offset + sizeof(crypto_spawn), GFP_KERNEL));
}
}  // namespace

// Builds an instance around the one algorithm named in tb[1], after checking that tb[0] asks for
// this kind. The grab callback attaches the spawn. Failures come back as error pointers with
// nothing left allocated.
crypto_tmpl_instance* crypto_wrap_instance(tmpl_attr** tb, u32 kind,
                                           int (*grab)(crypto_spawn*, const char*, u32, u32)) {
    tmpl_attr_type* algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt)) return reinterpret_cast<crypto_tmpl_instance*>(algt);
    // Only the bits set in the request's mask have to agree; differences elsewhere are ignored.
    if ((algt->type ^ kind) & algt->mask) return ERR_PTR<crypto_tmpl_instance>(-EINVAL);
    const char* name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(name)) return ERR_PTR<crypto_tmpl_instance>(PTR_ERR(name));
    crypto_tmpl_instance* inst = alloc_spawn_instance();
    if (!inst) return ERR_PTR<crypto_tmpl_instance>(-ENOMEM);
    // grab is given the spawn alone, so the link back to the instance must be in place before it
    // runs.
    instance_spawn(inst)->inst = inst;
    // Type 0 with ASYNC in the mask accepts only algorithms whose ASYNC bit is clear; with mask 0
    // that bit does not matter.
    int err = grab(instance_spawn(inst), name, 0, attr_wants_sync(algt) ? CRYPTO_ALG_ASYNC : 0);
    if (err) {
        kfree(inst);
        return ERR_PTR<crypto_tmpl_instance>(err);
    }
    return inst;
}

crypto_tmpl_instance* geniv_instance_start(tmpl_attr** tb, u32 want, u32 type, u32 mask, tmpl_attr_type** algt) {
    *algt = crypto_get_attr_type(tb);
    if (IS_ERR(*algt)) return reinterpret_cast<crypto_tmpl_instance*>(*algt);
    if (((*algt)->type ^ want) & (*algt)->mask) return ERR_PTR<crypto_tmpl_instance>(-EINVAL);
    const char* name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(name)) return ERR_PTR<crypto_tmpl_instance>(PTR_ERR(name));
    crypto_tmpl_instance* inst = alloc_spawn_instance();
    if (!inst) return ERR_PTR<crypto_tmpl_instance>(-ENOMEM);
    if (attr_wants_sync(*algt)) mask |= CRYPTO_ALG_ASYNC;
    crypto_alg* found = crypto_alg_mod_lookup(name, type, mask);
    // Meaningful only if the lookup failed; otherwise the spawn's result replaces it.
    int err = PTR_ERR(found);
    if (!IS_ERR(found)) {
        err = crypto_init_spawn(instance_spawn(inst), found, inst, mask);
        // Drops the lookup's reference whether or not the spawn attached. A spawn needs none: it
        // sits on the algorithm's users list, and its alg is cleared when the algorithm is
        // removed.
        crypto_mod_put(found);
    }
    if (err) {
        kfree(inst);
        return ERR_PTR<crypto_tmpl_instance>(err);
    }
    return inst;
}

int geniv_instance_name(crypto_tmpl_instance* inst, const crypto_template* tmpl, const crypto_alg* alg,
                        const tmpl_attr_type* algt, const char* geniv, int mismatch_err) {
    // Without GENIV in the mask the instance gets the usual template(inner) name. With it, the
    // instance takes over the inner algorithm's names unchanged, which is allowed only if this
    // template is the generator named in geniv; a null geniv counts as a mismatch.
    if (!(algt->mask & CRYPTO_ALG_GENIV)) return crypto_inst_setname(&inst->alg, tmpl->name, alg);
    if (!geniv || strcmp(tmpl->name, geniv)) return mismatch_err;
    memcpy(inst->alg.name, alg->name, CRYPTO_MAX_ALG_NAME);
    memcpy(inst->alg.driver, alg->driver, CRYPTO_MAX_ALG_NAME);
    return 0;
}

// Leaves head bytes before the instance for a record that embeds it. The start of the allocation
// is returned, not the instance, and that is also the address to free. With head 0 the two are the
// same.
void* crypto_alloc_instance2(const char* name, crypto_alg* alg, unsigned head) {
    unsigned len = head + crypto_instance_ctx_offset + sizeof(crypto_spawn);
    auto* p = static_cast<u8*>(kzalloc(len, GFP_KERNEL));
    if (!p) return ERR_PTR(-ENOMEM);
    auto* inst = reinterpret_cast<crypto_tmpl_instance*>(p + head);
    if (crypto_inst_setname(&inst->alg, name, alg)) {
        kfree(p);
        return ERR_PTR(-ENAMETOOLONG);
    }
    return p;
}
EXPORT_SYMBOL(crypto_alloc_instance2);

crypto_tmpl_instance* crypto_alloc_instance(const char* name, crypto_alg* alg) {
    auto* inst = static_cast<crypto_tmpl_instance*>(crypto_alloc_instance2(name, alg, 0));
    if (IS_ERR(inst)) return inst;
    auto* spawn = static_cast<crypto_spawn*>(crypto_instance_ctx(inst));
    // With this mask, a replacement of another type or with another ASYNC bit does not take the
    // spawn off its present algorithm.
    int err = crypto_init_spawn(spawn, alg, inst, CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_ASYNC);
    if (err) {
        kfree(inst);
        return ERR_PTR<crypto_tmpl_instance>(err);
    }
    return inst;
}
EXPORT_SYMBOL(crypto_alloc_instance);

// The check for a dying algorithm and the linking share one hold of the write lock, so no removal
// can slip in between. On -EAGAIN the spawn is not linked and its alg is not set.
int crypto_init_spawn(crypto_spawn* spawn, crypto_alg* alg, crypto_tmpl_instance* inst, u32 mask) {
    int err = -EAGAIN;
    spawn->inst = inst;
    spawn->mask = mask;
    down_write(&crypto_alg_sem);
    if (!crypto_is_moribund(alg)) {
        list_add(&spawn->spawn_list, &alg->users);
        spawn->alg = alg;
        err = 0;
    }
    up_write(&crypto_alg_sem);
    return err;
}
EXPORT_SYMBOL(crypto_init_spawn);

int crypto_init_spawn2(crypto_spawn* spawn, crypto_alg* alg, crypto_tmpl_instance* inst,
                       const crypto_type* frontend) {
    // Refuses an algorithm whose type bits do not fit the frontend, because crypto_spawn_tfm2
    // later creates its handle through that frontend.
    if ((alg->flags ^ frontend->type_code) & frontend->mask_set) return -EINVAL;
    spawn->frontend = frontend;
    return crypto_init_spawn(spawn, alg, inst, frontend->mask_set);
}
EXPORT_SYMBOL(crypto_init_spawn2);

void crypto_drop_spawn(crypto_spawn* spawn) {
    // A cleared alg means that crypto_remove_spawns has already taken the spawn off the users
    // list. Its links then belong to a list whose head was a local variable there, so unlinking
    // would write to stale memory.
    if (!spawn->alg) return;
    down_write(&crypto_alg_sem);
    list_del(&spawn->spawn_list);
    up_write(&crypto_alg_sem);
}
EXPORT_SYMBOL(crypto_drop_spawn);

crypto_tfm* crypto_spawn_tfm(crypto_spawn* spawn, u32 type, u32 mask) {
    crypto_alg* alg = crypto_spawn_alg(spawn);
    if (IS_ERR(alg)) return reinterpret_cast<crypto_tfm*>(alg);
    crypto_tfm* tfm = ERR_PTR<crypto_tfm>(-EINVAL);
    if (!((alg->flags ^ type) & mask)) tfm = __crypto_alloc_tfm(alg, type, mask);
    // On success the reference from crypto_spawn_alg stays with the new handle; on failure nobody
    // else would drop it.
    if (IS_ERR(tfm)) crypto_mod_put(alg);
    return tfm;
}
EXPORT_SYMBOL(crypto_spawn_tfm);

void* crypto_spawn_tfm2(crypto_spawn* spawn) {
    crypto_alg* alg = crypto_spawn_alg(spawn);
    if (IS_ERR(alg)) return alg;
    // Needs the frontend that crypto_init_spawn2 stores; crypto_init_spawn by itself does not set
    // it.
    void* tfm = crypto_create_tfm(alg, spawn->frontend);
    if (IS_ERR(tfm)) crypto_mod_put(alg);
    return tfm;
}
EXPORT_SYMBOL(crypto_spawn_tfm2);

int crypto_register_notifier(notifier* nb) { return blocking_notifier_chain_register(&crypto_chain, nb); }
EXPORT_SYMBOL(crypto_register_notifier);

int crypto_unregister_notifier(notifier* nb) {
    return blocking_notifier_chain_unregister(&crypto_chain, nb);
}
EXPORT_SYMBOL(crypto_unregister_notifier);

// The length is checked before the cast, so a short attribute cannot be read past its end. A
// missing one gives -ENOENT, a short one or one of another kind -EINVAL.
tmpl_attr_type* crypto_get_attr_type(tmpl_attr** tb) {
    tmpl_attr* a = tb[0];
    if (!a) return ERR_PTR<tmpl_attr_type>(-ENOENT);
    if (a->len < sizeof(tmpl_attr_type) || a->kind != TMPL_ATTR_TYPE) return ERR_PTR<tmpl_attr_type>(-EINVAL);
    return reinterpret_cast<tmpl_attr_type*>(a);
}
EXPORT_SYMBOL(crypto_get_attr_type);

int crypto_check_attr_type(tmpl_attr** tb, u32 type) {
    tmpl_attr_type* algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt)) return PTR_ERR(algt);
    // With type 5 and mask 4 a request for 4 passes, since (5 ^ 4) & 4 is 0, while a request for 1
    // fails with 4.
    if ((algt->type ^ type) & algt->mask) return -EINVAL;
    return 0;
}
EXPORT_SYMBOL(crypto_check_attr_type);

const char* crypto_attr_alg_name(tmpl_attr* attr) {
    if (!attr) return ERR_PTR<const char>(-ENOENT);
    if (attr->len < sizeof(tmpl_attr_alg) || attr->kind != TMPL_ATTR_ALG) return ERR_PTR<const char>(-EINVAL);
    auto* a = reinterpret_cast<tmpl_attr_alg*>(attr);
    // Ends the name inside its array whatever the attribute contained. This writes to the caller's
    // attribute, and the returned pointer refers into it, so it is valid only as long as the
    // attribute is.
    a->name[CRYPTO_MAX_ALG_NAME - 1] = 0;
    return a->name;
}
EXPORT_SYMBOL(crypto_attr_alg_name);

crypto_alg* crypto_attr_alg2(tmpl_attr* attr, const crypto_type* frontend, u32 type, u32 mask) {
    const char* name = crypto_attr_alg_name(attr);
    if (IS_ERR(name)) return ERR_PTR<crypto_alg>(PTR_ERR(name));
    return crypto_find_alg(name, frontend, type, mask);
}
EXPORT_SYMBOL(crypto_attr_alg2);

// On failure the output is left untouched, so the caller must check the result before using it.
int crypto_attr_u32(tmpl_attr* attr, u32* out) {
    if (!attr) return -ENOENT;
    if (attr->len < sizeof(tmpl_attr_u32) || attr->kind != TMPL_ATTR_U32) return -EINVAL;
    *out = reinterpret_cast<tmpl_attr_u32*>(attr)->num;
    return 0;
}
EXPORT_SYMBOL(crypto_attr_u32);
