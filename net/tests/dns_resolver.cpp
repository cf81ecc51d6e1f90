// The DNS resolver key type: a table of answers as the request-key program
// writes them (good ones, DNS errors, hostile options), then queries through
// the key service with keyutils' request-key and Debian's configuration,
// which runs /sbin/key.dns_resolver (here a script answering from the key's
// description): the answer, its cache in the private keyring (matched in any
// case, with or without a trailing dot), a DNS error, bad arguments, and a
// user who cannot plant an answer in the cache.
#include <net/dns_resolver.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/key.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>

#include "../dns_resolver/internal.h"
#include "fs/tests/fixture.h"
#include "tests/kernel/sysfs-files.h"

namespace {

struct payload_case {
    const char* data;
    size_t len;  // with the terminating zero when it has one
    int ret;
    long error;  // the DNS error recorded (negative), or 0
    const char* result;
};

constexpr payload_case kPayloads[] = {
    {"192.0.2.1", 10, 0, 0, "192.0.2.1"},
    {"abcdefgh", 9, 0, 0, "abcdefgh"},
    {"#dnserror=3", 12, 0, -3, nullptr},
    {"10.0.0.1#dnserror=511", 22, 0, -511, nullptr},
    {"#dnserror=0", 12, -EINVAL, 0, nullptr},
    {"#dnserror=512", 14, -EINVAL, 0, nullptr},
    {"#dnserror", 10, -EINVAL, 0, nullptr},
    {"#dnserror=", 11, -EINVAL, 0, nullptr},
    {"#dnserror=3x", 13, -EINVAL, 0, nullptr},
    {"#dnserror=99999999999999999999999999", 37, -EINVAL, 0, nullptr},
    {"#ttl=5", 7, -EINVAL, 0, nullptr},
    {"1.2.3.4##dnserror=3", 20, -EINVAL, 0, nullptr},
    {"1.2.3.4#", 9, -EINVAL, 0, nullptr},
    {"1.2.3.4", 7, -EINVAL, 0, nullptr},  // no terminating zero
    {"", 1, -EINVAL, 0, nullptr},
};

// The program Debian's request-key.conf runs for this key type: it answers
// from the key's description, counting its calls.
constexpr char kHelper[] =
    "#!/bin/sh\n"
    "echo \"$1\" >> /ktdns/calls\n"
    "d=$(keyctl rdescribe \"$1\")\n"
    "case \"${d##*;}\" in\n"
    "*fail*) printf '#dnserror=3\\000' ;;\n"
    "*) printf '192.0.2.7\\000' ;;\n"
    "esac | keyctl pinstantiate \"$1\" 0\n";

int helper_calls() {
    char buf[256];
    if (read_file("/ktdns/calls", buf, sizeof(buf)) < 0) return 0;
    int n = 0;
    for (const char* p = buf; *p; p++) n += *p == '\n';
    return n;
}

int query(const char* type, const char* name, char** out) {
    *out = nullptr;
    return dns_query(type, name, strlen(name), nullptr, out, nullptr);
}

}  // namespace

KTEST_SUITE(dns_resolver_payloads) {
    for (const payload_case& c : kPayloads) {
        key_preparsed_payload prep = {};
        prep.data = c.data;
        prep.datalen = c.len;
        KT_EXPECT_EQ(t, key_type_dns_resolver.preparse(&prep), c.ret);
        KT_EXPECT_EQ(t, reinterpret_cast<long>(prep.type_data[0]), c.error);
        const auto* up = static_cast<const dns_payload*>(prep.payload[0]);
        if (c.result) {
            KT_EXPECT(t, up && up->datalen == strlen(c.result) && strcmp(up->data, c.result) == 0);
            KT_EXPECT_EQ(t, prep.quotalen, strlen(c.result));
        } else {
            KT_EXPECT(t, !up);
        }
        key_type_dns_resolver.free_preparse(&prep);
    }
}

KTEST_SUITE(dns_resolver_query) {
    kernel_ds_scope ds;
    ignore_result(sys_mkdir("/ktdns", 0755));
    ignore_result(sys_unlink("/ktdns/calls"));
    long fd = sys_openat(AT_FDCWD, "/sbin/key.dns_resolver", O_WRONLY | O_CREAT | O_TRUNC, 0755);
    KT_ASSERT(t, fd >= 0);
    KT_ASSERT(t, sys_write(fd, kHelper, sizeof(kHelper) - 1) == static_cast<long>(sizeof(kHelper) - 1));
    ignore_result(sys_close(fd));

    char* res;
    KT_EXPECT_EQ(t, query("a", "www.example.test", &res), 9);
    KT_EXPECT(t, res && strcmp(res, "192.0.2.7") == 0);
    kfree(res);
    KT_EXPECT_EQ(t, helper_calls(), 1);
    // From the cache: the same name in other letters, with a trailing dot.
    KT_EXPECT_EQ(t, query("a", "WWW.Example.TEST.", &res), 9);
    kfree(res);
    KT_EXPECT_EQ(t, helper_calls(), 1);
    // Without a type the description is the bare name: another question.
    KT_EXPECT_EQ(t, query(nullptr, "www.example.test", &res), 9);
    kfree(res);
    KT_EXPECT_EQ(t, helper_calls(), 2);
    // An answer carrying a DNS error.
    KT_EXPECT_EQ(t, query("a", "fail.example.test", &res), -3);
    KT_EXPECT(t, !res);

    // The cached keys in the private keyring: read back, and the error one.
    key* ring = dns_resolver_cache->thread_keyring;
    KT_ASSERT(t, ring);
    key_ref_t ref = keyring_search(make_key_ref(ring, true), &key_type_dns_resolver, "a:www.example.test");
    KT_ASSERT(t, !IS_ERR(ref));
    char buf[32] = {};
    KT_EXPECT_EQ(t, key_type_dns_resolver.read(key_ref_to_ptr(ref), buf, sizeof(buf)), 9);
    KT_EXPECT_STREQ(t, buf, "192.0.2.7");
    key_ref_put(ref);
    ref = keyring_search(make_key_ref(ring, true), &key_type_dns_resolver, "a:fail.example.test");
    KT_ASSERT(t, !IS_ERR(ref));
    KT_EXPECT_EQ(t, key_type_dns_resolver.read(key_ref_to_ptr(ref), buf, sizeof(buf)), -3);
    key_ref_put(ref);
    // As /proc/keys describes them: the answer's length, or the error.
    {
        sysfs_files proc("/ktdns_proc", "proc");
        static char keys[4096];
        KT_EXPECT(t, proc.mounted() && proc.read("keys", keys, sizeof(keys)) > 0);
        KT_EXPECT(t, strstr(keys, " dns_resol a:www.example.test: 9\n"));
        KT_EXPECT(t, strstr(keys, " dns_resol a:fail.example.test: -3\n"));
    }

    // Bad arguments.
    KT_EXPECT_EQ(t, query("a", "ab", &res), -EINVAL);
    char long_name[257];
    memset(long_name, 'n', 256);
    long_name[256] = 0;
    KT_EXPECT_EQ(t, query("a", long_name, &res), -EINVAL);
    long_name[255] = 0;
    KT_EXPECT_EQ(t, query("", "www.example.test", &res), -EINVAL);
    KT_EXPECT_EQ(t, dns_query("a", nullptr, 5, nullptr, &res, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, dns_query("a", "www.example.test", 16, nullptr, nullptr, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, helper_calls(), 3);

    // A user cannot plant an answer in the cache.
    {
        cred* c = prepare_creds();
        KT_ASSERT(t, c);
        c->uid = c->euid = c->suid = c->fsuid = 1000;
        c->gid = c->egid = c->sgid = c->fsgid = 1000;
        c->cap_effective = c->cap_permitted = {};
        const cred* old = override_creds(c);
        key_ref_t planted = key_create_or_update(make_key_ref(ring, false), "dns_resolver", "a:evil.example.test",
                                                 "6.6.6.6", 8, KEY_PERM_UNDEF, KEY_ALLOC_IN_QUOTA);
        revert_creds(old);
        put_cred(c);
        KT_EXPECT_EQ(t, PTR_ERR(planted), -EACCES);
    }
    ignore_result(sys_unlink("/sbin/key.dns_resolver"));
    ignore_result(sys_unlink("/ktdns/calls"));
    ignore_result(sys_rmdir("/ktdns"));
}
