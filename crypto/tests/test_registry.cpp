// The registry: lookup rules, registration checks, templates built on
// demand with their parameters parsed, replacement of the algorithm an
// instance stands on, and the larvals a failed lookup must not leave.
#include <ulvek/crypto.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/module.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "crypto-fixture.h"
#include "tests/kernel/log-count.h"

namespace {

void nop_block(crypto_tfm*, u8*, const u8*) {}
int nop_setkey(crypto_tfm*, const u8*, unsigned) { return 0; }

crypto_alg make_cipher(const char* name, const char* driver, int priority) {
    crypto_alg a = {};
    a.flags = CRYPTO_ALG_TYPE_CIPHER;
    a.blocksize = 16;
    a.priority = priority;
    strlcpy(a.name, name, sizeof a.name);
    strlcpy(a.driver, driver, sizeof a.driver);
    a.ops.cipher = {.min_keysize = 1, .max_keysize = 32, .setkey = nop_setkey, .encrypt = nop_block,
                    .decrypt = nop_block};
    return a;
}

// A template recording what the manager parsed; an algorithm parameter
// builds a compressor-kind instance on that cipher.
struct {
    int calls;
    int nparams;
    u16 kinds[4];
    u32 nums[4];
    char names[4][CRYPTO_MAX_ALG_NAME];
} seen;

int nop_comp(crypto_tfm*, const u8*, unsigned, u8*, unsigned* dlen) {
    *dlen = 0;
    return 0;
}

void ktpl_free(crypto_tmpl_instance* inst) {
    crypto_drop_spawn(static_cast<crypto_spawn*>(crypto_instance_ctx(inst)));
    kfree(inst);
}

int ktpl_create(crypto_template* tmpl, tmpl_attr** tb) {
    seen.calls++;
    seen.nparams = 0;
    for (int i = 1; tb[i] && i <= 4; i++, seen.nparams++) {
        seen.kinds[i - 1] = tb[i]->kind;
        if (tb[i]->kind == TMPL_ATTR_U32) ignore_result(crypto_attr_u32(tb[i], &seen.nums[i - 1]));
        if (tb[i]->kind == TMPL_ATTR_ALG) strlcpy(seen.names[i - 1], crypto_attr_alg_name(tb[i]), CRYPTO_MAX_ALG_NAME);
    }
    if (seen.nparams != 1 || tb[1]->kind != TMPL_ATTR_ALG) return -EINVAL;
    crypto_alg* alg = crypto_attr_alg(tb[1], CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
    if (IS_ERR(alg)) return PTR_ERR(alg);
    crypto_tmpl_instance* inst = crypto_alloc_instance("ktpl", alg);
    int err = PTR_ERR(inst);
    if (!IS_ERR(inst)) {
        inst->alg.flags = CRYPTO_ALG_TYPE_COMPRESS;
        inst->alg.priority = alg->priority;
        inst->alg.ops.compress = {.compress = nop_comp, .decompress = nop_comp};
        err = crypto_register_instance(tmpl, inst);
        if (err) ktpl_free(inst);
    }
    crypto_mod_put(alg);
    return err;
}

constinit crypto_template ktpl = {.free = ktpl_free, .create = ktpl_create, .name = "ktpl"};

long lookup_err(const char* name) {
    crypto_comp* c = crypto_alloc_comp(name, 0, 0);
    if (IS_ERR(c)) return PTR_ERR(c);
    crypto_free_comp(c);
    return 0;
}

}  // namespace

KTEST_SUITE(lookup_and_registration) {
    crypto_alg low = make_cipher("kt-base", "kt-base-low", 100);
    crypto_alg high = make_cipher("kt-base", "kt-base-high", 200);
    KT_ASSERT(t, crypto_register_alg(&low) == 0);
    KT_ASSERT(t, crypto_register_alg(&high) == 0);

    // The best priority by name; a driver name wins over priority.
    crypto_cipher* c = crypto_alloc_cipher("kt-base", 0, 0);
    KT_ASSERT(t, !IS_ERR(c));
    KT_EXPECT_STREQ(t, crypto_cipher_tfm(c)->alg->driver, "kt-base-high");
    crypto_free_cipher(c);
    c = crypto_alloc_cipher("kt-base-low", 0, 0);
    KT_ASSERT(t, !IS_ERR(c));
    KT_EXPECT_STREQ(t, crypto_cipher_tfm(c)->alg->driver, "kt-base-low");
    crypto_free_cipher(c);
    // The kind is part of the lookup.
    KT_EXPECT_EQ(t, lookup_err("kt-base"), -ENOENT);
    // At equal priority the later registration wins.
    crypto_alg first = make_cipher("kt-same", "kt-same-first", 150);
    crypto_alg later = make_cipher("kt-same", "kt-same-later", 150);
    KT_ASSERT(t, crypto_register_alg(&first) == 0);
    KT_ASSERT(t, crypto_register_alg(&later) == 0);
    c = crypto_alloc_cipher("kt-same", 0, 0);
    KT_ASSERT(t, !IS_ERR(c));
    KT_EXPECT_STREQ(t, crypto_cipher_tfm(c)->alg->driver, "kt-same-later");
    crypto_free_cipher(c);
    KT_EXPECT_EQ(t, crypto_unregister_alg(&later), 0);
    KT_EXPECT_EQ(t, crypto_unregister_alg(&first), 0);

    // Clashes and limits.
    KT_EXPECT_EQ(t, crypto_register_alg(&low), -EEXIST);
    crypto_alg clash = make_cipher("kt-other", "kt-base", 0);
    KT_EXPECT_EQ(t, crypto_register_alg(&clash), -EEXIST);
    crypto_alg generic = make_cipher("kt-abc", "", 0);
    KT_EXPECT_EQ(t, crypto_register_alg(&generic), 0);
    KT_EXPECT_STREQ(t, generic.driver, "kt-abc-generic");
    char longname[57];
    memset(longname, 'n', 56);
    longname[56] = 0;
    crypto_alg too_long = make_cipher(longname, "", 0);
    KT_EXPECT_EQ(t, crypto_register_alg(&too_long), -ENAMETOOLONG);
    crypto_alg badmask = make_cipher("kt-bad", "", 0);
    badmask.align_mask = 5;
    KT_EXPECT_EQ(t, crypto_register_alg(&badmask), -EINVAL);
    crypto_alg negative = make_cipher("kt-neg", "", -1);
    KT_EXPECT_EQ(t, crypto_register_alg(&negative), -EINVAL);

    // An array fails whole; unregistering one skips what is not listed.
    crypto_alg trio[3] = {make_cipher("kt-t1", "", 0), make_cipher("kt-t2", "", 0), make_cipher("kt-t3", "", 0)};
    trio[2].blocksize = 513;
    KT_EXPECT_EQ(t, crypto_register_algs(trio, 3), -EINVAL);
    KT_EXPECT(t, !crypto_registry_has("kt-t1") && !crypto_registry_has("kt-t2"));
    // A record once unregistered stays dead: register fresh ones.
    trio[0] = make_cipher("kt-t1", "", 0);
    trio[2] = make_cipher("kt-t3", "", 0);
    KT_EXPECT_EQ(t, crypto_register_alg(&trio[0]), 0);
    KT_EXPECT_EQ(t, crypto_register_alg(&trio[2]), 0);
    KT_EXPECT_EQ(t, crypto_unregister_algs(trio, 3), 0);
    KT_EXPECT(t, !crypto_registry_has("kt-t1") && !crypto_registry_has("kt-t3"));

    KT_EXPECT_EQ(t, crypto_unregister_alg(&generic), 0);
    KT_EXPECT_EQ(t, crypto_unregister_alg(&generic), -ENOENT);
    KT_EXPECT_EQ(t, crypto_unregister_alg(&high), 0);
    KT_EXPECT_EQ(t, crypto_unregister_alg(&low), 0);
}

KTEST_SUITE(templates_on_demand) {
    crypto_alg base = make_cipher("kt-tb", "kt-tb-first", 150);
    KT_ASSERT(t, crypto_register_alg(&base) == 0);
    KT_ASSERT(t, crypto_register_template(&ktpl) == 0);
    KT_EXPECT_EQ(t, crypto_register_template(&ktpl), -EEXIST);

    // Built on demand with the parameter's priority.
    crypto_comp* c = crypto_alloc_comp("ktpl(kt-tb)", 0, 0);
    KT_ASSERT(t, !IS_ERR(c));
    crypto_alg* inst = crypto_comp_tfm(c)->alg;
    KT_EXPECT_STREQ(t, inst->name, "ktpl(kt-tb)");
    KT_EXPECT_STREQ(t, inst->driver, "ktpl(kt-tb-first)");
    KT_EXPECT_EQ(t, inst->priority, 150);
    KT_EXPECT(t, inst->flags & CRYPTO_ALG_INSTANCE);
    char* text = read_proc_crypto();
    char rec[512];
    KT_EXPECT(t, text && proc_crypto_record(text, "ktpl(kt-tb-first)", rec, sizeof rec) &&
                     strstr(rec, "priority     : 150\n") && strstr(rec, "selftest     : passed\n"));
    kfree(text);
    crypto_free_comp(c);

    // A better implementation of the base tears the instance down; the next
    // lookup builds it again on the new one.
    crypto_alg better = make_cipher("kt-tb", "kt-tb-second", 250);
    KT_ASSERT(t, crypto_register_alg(&better) == 0);
    c = crypto_alloc_comp("ktpl(kt-tb)", 0, 0);
    KT_ASSERT(t, !IS_ERR(c));
    KT_EXPECT_STREQ(t, crypto_comp_tfm(c)->alg->driver, "ktpl(kt-tb-second)");
    KT_EXPECT_EQ(t, crypto_comp_tfm(c)->alg->priority, 250);
    crypto_free_comp(c);

    // Parameter parsing: numbers (with the automatic base), names, nesting.
    struct parse_case {
        const char* name;
        int nparams;
        u16 kind;
        u32 num;
        const char* param;
    };
    constexpr parse_case cases[] = {
        {"ktpl(16)", 1, TMPL_ATTR_U32, 16, nullptr},
        {"ktpl(010)", 1, TMPL_ATTR_U32, 8, nullptr},
        {"ktpl(0x10)", 1, TMPL_ATTR_ALG, 0, "0x10"},
        {"ktpl(kt-none)", 1, TMPL_ATTR_ALG, 0, "kt-none"},
        {"ktpl(rfc(ccm(x)))", 1, TMPL_ATTR_ALG, 0, "rfc(ccm(x))"},
        {"ktpl(a,7)", 2, TMPL_ATTR_ALG, 0, "a"},
    };
    for (const parse_case& pc : cases) {
        int calls = seen.calls;
        KT_EXPECT_EQ(t, lookup_err(pc.name), -ENOENT);
        KT_EXPECT_EQ(t, seen.calls, calls + 1);
        KT_EXPECT_EQ(t, seen.nparams, pc.nparams);
        KT_EXPECT_EQ(t, seen.kinds[0], pc.kind);
        if (pc.kind == TMPL_ATTR_U32) KT_EXPECT_EQ(t, seen.nums[0], pc.num);
        if (pc.param) KT_EXPECT_STREQ(t, seen.names[0], pc.param);
        KT_EXPECT(t, !crypto_registry_has(pc.name));
    }
    // Names the manager refuses before any probe. (No name of 63 characters
    // can hold the 32 parameters the parser also refuses.)
    const char* refused[] = {"ktpl()", "ktpl(kt-tb", "ktpl(a;b)", "ktpl"};
    for (const char* name : refused) {
        int calls = seen.calls;
        KT_EXPECT_EQ(t, lookup_err(name), -ENOENT);
        KT_EXPECT_EQ(t, seen.calls, calls);
        KT_EXPECT(t, !crypto_registry_has(name));
    }

    crypto_unregister_template(&ktpl);
    KT_EXPECT(t, !crypto_registry_has("ktpl(kt-tb)"));
    KT_EXPECT_EQ(t, crypto_unregister_alg(&better), 0);
    KT_EXPECT_EQ(t, crypto_unregister_alg(&base), 0);
}

KTEST_SUITE(unknown_names_and_failed_init) {
    KT_EXPECT_EQ(t, lookup_err("xyz"), -ENOENT);
    KT_EXPECT_EQ(t, lookup_err("nosuch(deflate)"), -ENOENT);
    KT_EXPECT(t, !crypto_registry_has("xyz") && !crypto_registry_has("nosuch(deflate)"));
    KT_EXPECT_EQ(t, PTR_ERR(crypto_alloc_base(nullptr, 0, 0)), -ENOENT);
    char* text = read_proc_crypto();
    KT_ASSERT(t, text);
    KT_EXPECT(t, !strstr(text, ": xyz\n") && !strstr(text, "larval"));
    kfree(text);

    // A transform whose constructor fails leaves no reference behind.
    crypto_alg failing = make_cipher("kt-fail", "", 0);
    failing.init = [](crypto_tfm*) { return -EINVAL; };
    KT_ASSERT(t, crypto_register_alg(&failing) == 0);
    KT_EXPECT_EQ(t, PTR_ERR(crypto_alloc_cipher("kt-fail", 0, 0)), -EINVAL);
    KT_EXPECT_EQ(t, atomic_read(&failing.refcnt), 1);
    KT_EXPECT_EQ(t, crypto_unregister_alg(&failing), 0);
    crypto_destroy_tfm(nullptr, nullptr);
}

namespace {

int pcomp_init_calls(crypto_pcomp* tfm) {
    *static_cast<int*>(crypto_tfm_ctx(crypto_pcomp_tfm(tfm))) += 1;
    return 0;
}

}  // namespace

// A streaming compressor from a provider: registered under its kind, found
// only as that kind, given its context, shown, and gone once unregistered.
KTEST_SUITE(partial_compressor_registration) {
    constexpr unsigned kCtx = 3000;
    pcomp_alg pc = {};
    pc.compress_init = pcomp_init_calls;
    pc.base.flags = CRYPTO_ALG_NEED_FALLBACK;
    pc.base.ctxsize = kCtx;
    strlcpy(pc.base.name, "kt-pcomp", sizeof pc.base.name);
    strlcpy(pc.base.driver, "kt-pcomp-drv", sizeof pc.base.driver);
    KT_ASSERT(t, crypto_register_pcomp(&pc) == 0);
    KT_EXPECT(t, pc.base.type == &crypto_pcomp_type);
    KT_EXPECT_EQ(t, pc.base.flags & ~CRYPTO_ALG_TESTED, CRYPTO_ALG_NEED_FALLBACK | CRYPTO_ALG_TYPE_PCOMPRESS);

    crypto_pcomp* tfm = crypto_alloc_pcomp("kt-pcomp", 0, 0);
    KT_ASSERT(t, !IS_ERR(tfm));
    KT_EXPECT(t, crypto_pcomp_alg(tfm) == &pc);
    // The whole context is the handle's: a short allocation shows in ksize
    // and, under slab checking, in the write.
    KT_EXPECT(t, ksize(tfm) >= CRYPTO_MINALIGN + kCtx);
    memset(crypto_tfm_ctx(crypto_pcomp_tfm(tfm)), 0, kCtx);
    KT_EXPECT_EQ(t, crypto_pcomp_alg(tfm)->compress_init(tfm), 0);
    KT_EXPECT_EQ(t, *static_cast<int*>(crypto_tfm_ctx(crypto_pcomp_tfm(tfm))), 1);
    // Another kind's lookup does not take it.
    KT_EXPECT_EQ(t, lookup_err("kt-pcomp"), -ENOENT);

    char* text = read_proc_crypto();
    KT_ASSERT(t, text);
    char rec[640];
    KT_EXPECT(t, proc_crypto_record(text, "kt-pcomp-drv", rec, sizeof rec) &&
                     strstr(rec, "name         : kt-pcomp\n") && strstr(rec, "type         : pcomp\n"));
    kfree(text);
    crypto_free_pcomp(tfm);

    KT_EXPECT_EQ(t, crypto_unregister_pcomp(&pc), 0);
    KT_EXPECT(t, !crypto_registry_has("kt-pcomp"));
    KT_EXPECT_EQ(t, PTR_ERR(crypto_alloc_pcomp("kt-pcomp", 0, 0)), -ENOENT);
}

// /proc/crypto names the module that provides an algorithm, and "kernel"
// for the image's own.
KTEST_SUITE(proc_names_the_provider) {
    auto* mod = static_cast<module*>(kzalloc(sizeof(module), GFP_KERNEL));
    KT_ASSERT(t, mod);
    strlcpy(mod->name, "kt_provider", sizeof mod->name);
    mod->load_state = MODULE_STATE_LIVE;
    atomic_set(&mod->ref_count, 1);
    crypto_alg a = make_cipher("kt-owned", "kt-owned-drv", 0);
    a.owner = mod;
    KT_ASSERT(t, crypto_register_alg(&a) == 0);
    char* text = read_proc_crypto();
    KT_ASSERT(t, text);
    char rec[640];
    KT_EXPECT(t, proc_crypto_record(text, "kt-owned-drv", rec, sizeof rec, "module       : kt_provider\n"));
    KT_EXPECT(t, proc_crypto_record(text, "aes-generic", rec, sizeof rec, "module       : kernel\n"));
    kfree(text);
    KT_EXPECT_EQ(t, crypto_unregister_alg(&a), 0);
    KT_EXPECT_EQ(t, atomic_read(&mod->ref_count), 1);
    kfree(mod);
}

namespace {
// A tester that fails to start for one algorithm: neither takes the test
// nor lets it pass unheard.
int refuse_test(notifier*, unsigned long msg, void* data) {
    if (msg != CRYPTO_EVENT_ALG_REGISTER || strcmp(static_cast<crypto_alg*>(data)->name, "kt-untested")) return NOTIFY_DONE;
    return NOTIFY_BAD;
}
constinit notifier refuse_nb = {.notifier_call = refuse_test, .next = nullptr, .priority = 100};
}  // namespace

// A tester that cannot start leaves the algorithm listed but untested, and
// says so in the log at the place the logs are read for.
KTEST_SUITE(untested_when_the_tester_fails) {
    KT_ASSERT(t, crypto_register_notifier(&refuse_nb) == 0);
    printk(KERN_INFO "crypto: untested mark\n");
    crypto_alg a = make_cipher("kt-untested", "kt-untested-drv", 0);
    KT_EXPECT_EQ(t, crypto_register_alg(&a), 0);
    ignore_result(crypto_unregister_notifier(&refuse_nb));
    KT_EXPECT(t, crypto_registry_has("kt-untested"));
    KT_EXPECT(t, !(a.flags & CRYPTO_ALG_TESTED));
    KT_EXPECT_EQ(t, PTR_ERR(crypto_alloc_cipher("kt-untested", 0, 0)), -ENOENT);
    KT_EXPECT_EQ(t, log_count(" at crypto/algapi:335 ", "crypto: untested mark"), 1);
    KT_EXPECT_EQ(t, crypto_unregister_alg(&a), 0);
}

// A lookup that meets a larval nobody resolves gives up after 60 seconds
// with ETIMEDOUT, and drops the reference it took on the larval.
KTEST_SUITE(unresolved_larval_times_out) {
    crypto_larval* larval = crypto_larval_alloc("kt-never", 0, 0);
    KT_ASSERT(t, !IS_ERR(larval));
    atomic_set(&larval->alg.refcnt, 1);  // the list's
    down_write(&crypto_alg_sem);
    list_add(&larval->alg.alg_list, &crypto_alg_list);
    up_write(&crypto_alg_sem);
    unsigned long start = jiffies;
    KT_EXPECT_EQ(t, PTR_ERR(crypto_larval_lookup("kt-never", 0, 0)), -ETIMEDOUT);
    unsigned long waited = jiffies - start;
    KT_EXPECT(t, waited >= 60 * HZ && waited < 61 * HZ);
    KT_EXPECT_EQ(t, atomic_read(&larval->alg.refcnt), 1);
    crypto_larval_kill(&larval->alg);
    KT_EXPECT(t, !crypto_registry_has("kt-never"));
}
