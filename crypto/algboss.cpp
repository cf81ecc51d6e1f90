// The crypto manager: builds "template(parameters)" instances on demand in
// a probe thread, and answers each new registration's test step (self-tests
// are off in this system: every registration passes at once).
#include <ulvek/bug.h>
#include <ulvek/ctype.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/kthread.h>
#include <ulvek/module.h>
#include <ulvek/slab.h>

#include "internal.h"

namespace {

// Answers two events of the crypto chain from kernel threads. For a request,
// cryptomgr_schedule_probe parses the larval's name into an attribute table, starts
// cryptomgr_probe and waits; the thread has the template build and register an instance, then
// completes the larval. For a registration, cryptomgr_schedule_test starts a thread that reports
// the result of alg_test. A thread that starts owns its parameter block and frees it. A handler
// returns NOTIFY_STOP once its thread runs, and NOTIFY_OK when it cannot take the event.
constexpr int kMaxAttrs = 32;

struct probe_request {
    // Slot 0 holds the type, then come the parameters and a closing null, hence the two extra
    // slots.
    tmpl_attr* table[kMaxAttrs + 2];
    tmpl_attr_type type;
    union {
        tmpl_attr_alg alg;
        tmpl_attr_u32 num;
    } params[kMaxAttrs];
    char template_name[CRYPTO_MAX_ALG_NAME];
    crypto_larval* larval;
    u32 otype;
    u32 omask;
};

struct test_request {
    char driver[CRYPTO_MAX_ALG_NAME];
    char name[CRYPTO_MAX_ALG_NAME];
    u32 type;
};

int cryptomgr_probe(void* data) {
    auto* param = static_cast<probe_request*>(data);
    crypto_template* tmpl = crypto_lookup_template(param->template_name);
    if (tmpl) {
        int err;
        do {
            // A template with create must do the registration itself, since none follows;
            // otherwise alloc builds the instance and it is registered here. The continue goes to
            // the loop test, so -EAGAIN from either way tries again until a signal is pending.
            if (tmpl->create) {
                err = tmpl->create(tmpl, param->table);
                continue;
            }
            crypto_tmpl_instance* inst = tmpl->alloc(param->table);
            if (IS_ERR(inst)) {
                err = PTR_ERR(inst);
            } else if ((err = crypto_register_instance(tmpl, inst))) {
                tmpl->free(inst);
            }
        } while (err == -EAGAIN && !signal_pending(current));
        module_put(tmpl->owner);
    }
    // Done on failure too, so that the waiting lookup wakes at once instead of sleeping until its
    // timeout. It precedes the put, which may free the larval.
    complete_all(&param->larval->done);
    crypto_alg_put(&param->larval->alg);
    kfree(param);
    return 0;
}

bool name_char(char c) { return isalnum(c) || c == '-' || c == '_'; }

int cryptomgr_schedule_probe(crypto_larval* larval) {
    const char* name = larval->alg.name;
    if (!try_module_get(nullptr)) return NOTIFY_OK;
    auto* param = static_cast<probe_request*>(kzalloc(sizeof(probe_request), GFP_KERNEL));
    if (!param) return NOTIFY_OK;

    const char* p = name;
    while (name_char(*p)) p++;
    size_t len = p - name;
    if (!len || *p != '(') goto err_free;
    // The block is zeroed and len is below CRYPTO_MAX_ALG_NAME, as the '(' and the terminator
    // still follow within the name, so the copy stays terminated.
    memcpy(param->template_name, name, len);

    {
        int i = 0;
        for (;;) {
            name = ++p;
            bool notnum = false;
            for (; name_char(*p); p++) notnum |= !isdigit(*p);
            // In "authenc(hmac(sha1),cbc(aes))" the first parameter is "hmac(sha1)", taken whole;
            // counting brackets keeps commas inside a nested name from splitting it. The ')' met
            // at count 0 closes the parameter.
            if (*p == '(') {
                int recursion = 0;
                for (;;) {
                    if (!*++p) goto err_free;
                    if (*p == '(')
                        recursion++;
                    else if (*p == ')' && !recursion--)
                        break;
                }
                notnum = true;
                p++;
            }
            len = p - name;
            if (!len) goto err_free;

            if (notnum) {
                auto& a = param->params[i].alg;
                if (len >= CRYPTO_MAX_ALG_NAME) goto err_free;
                a.hdr.len = sizeof(a);
                a.hdr.kind = TMPL_ATTR_ALG;
                memcpy(a.name, name, len);
            } else {
                auto& a = param->params[i].num;
                a.hdr.len = sizeof(a);
                a.hdr.kind = TMPL_ATTR_U32;
                // Only digits get here, so 0x10 counts as a name, and base 0 reads 010 as 8.
                a.num = static_cast<u32>(simple_strtol(name, nullptr, 0));
            }
            param->table[i + 1] = &param->params[i].alg.hdr;
            i++;
            // The test follows the increment, so a name may carry at most 31 parameters.
            if (i >= kMaxAttrs) goto err_free;
            if (*p == ')') break;
            if (*p != ',') goto err_free;
        }
        param->table[i + 1] = nullptr;
    }

    param->type.hdr.len = sizeof(param->type);
    param->type.hdr.kind = TMPL_ATTR_TYPE;
    param->type.type = larval->alg.flags & ~CRYPTO_ALG_TESTED;
    param->type.mask = larval->mask & ~CRYPTO_ALG_TESTED;
    param->table[0] = &param->type.hdr;
    param->otype = larval->alg.flags;
    param->omask = larval->mask;

    // The thread needs its own reference, because an interrupted lookup may drop the others before
    // the probe ends.
    crypto_alg_get(&larval->alg);
    param->larval = larval;
    if (IS_ERR(kthread_run(cryptomgr_probe, param, "cryptomgr_probe"))) {
        crypto_alg_put(&larval->alg);
        goto err_free;
    }
    // The lookup waits here until the probe has resolved the larval; an
    // interrupted wait shows in the lookup's own wait.
    ignore_result(wait_for_completion_interruptible(&larval->done));
    return NOTIFY_STOP;

err_free:
    kfree(param);
    return NOTIFY_OK;
}

int cryptomgr_test(void* data) {
    auto* param = static_cast<test_request*>(data);
    crypto_alg_tested(param->driver, alg_test(param->driver, param->name, param->type, CRYPTO_ALG_TYPE_MASK));
    kfree(param);
    return 0;
}

int cryptomgr_schedule_test(crypto_alg* alg) {
    if (!try_module_get(nullptr)) return NOTIFY_OK;
    auto* param = static_cast<test_request*>(kzalloc(sizeof(test_request), GFP_KERNEL));
    if (!param) return NOTIFY_OK;
    // The names are copied because the thread takes no reference on alg and finds it again by
    // driver name.
    memcpy(param->driver, alg->driver, sizeof(param->driver));
    memcpy(param->name, alg->name, sizeof(param->name));
    param->type = alg->flags;
    if (IS_ERR(kthread_run(cryptomgr_test, param, "cryptomgr_test"))) {
        kfree(param);
        return NOTIFY_OK;
    }
    return NOTIFY_STOP;
}

int cryptomgr_notify(notifier*, unsigned long msg, void* data) {
    switch (msg) {
    case CRYPTO_EVENT_ALG_REQUEST: return cryptomgr_schedule_probe(static_cast<crypto_larval*>(data));
    case CRYPTO_EVENT_ALG_REGISTER: return cryptomgr_schedule_test(static_cast<crypto_alg*>(data));
    default: return NOTIFY_DONE;
    }
}

constinit notifier cryptomgr_notifier = {.notifier_call = cryptomgr_notify, .next = nullptr, .priority = 0};

// subsys_initcall runs ahead of the device initcalls, so drivers set up there can already have
// instances built.
int __init cryptomgr_init() { return crypto_register_notifier(&cryptomgr_notifier); }
subsys_initcall(cryptomgr_init);

}  // namespace

// Self-tests are off in this system.
int alg_test(const char*, const char*, u32, u32) { return 0; }
EXPORT_SYMBOL(alg_test);
