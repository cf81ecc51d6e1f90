// The "dns_resolver" key type: the answer the request-key program writes
// ("result#option#option...", zero-terminated; the option "dnserror=N"
// records a lookup failure instead), its matching that ignores case and one
// trailing dot, and the private keyring ".dns_resolver" that caches answers
// out of user space's reach.
#include "internal.h"

#include <asm/bitops.h>
#include <asm/uaccess.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/kstrtox.h>
#include <ulvek/moduleparam.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

unsigned dns_resolver_debug;
module_param_prefixed(dns_resolver, debug, dns_resolver_debug, uint, 0644);

const cred* dns_resolver_cache;

namespace {

constexpr unsigned DNS_ERRORNO_MAX = 511;
constexpr char DNS_ERRORNO_OPTION[] = "dnserror";
// Request-key's default destination: the requester's thread keyring.
constexpr u8 REQKEY_DEFL_THREAD_KEYRING = 1;

// One "name=value" option; 0, or -EINVAL after the warning.
int parse_option(key_preparsed_payload* prep, const char* opt, const char* next_opt, const char* end) {
    const char* eq = static_cast<const char*>(memchr(opt, '=', static_cast<size_t>(next_opt - opt)));
    const char* name_end = eq ? eq : end;
    const int nlen = static_cast<int>(name_end - opt);
    const int vlen = eq ? static_cast<int>(next_opt - (eq + 1)) : -1;
    if (vlen >= 0) dns_kdebug("option '%*.*s' val '%*.*s'", nlen, nlen, opt, vlen, vlen, eq + 1);
    if (nlen == sizeof(DNS_ERRORNO_OPTION) - 1 && memcmp(opt, DNS_ERRORNO_OPTION, nlen) == 0) {
        dns_kdebug("dns error number option");
        // Leading zeros aside, a number from 1 to 511 is short: a value
        // longer than the buffer is not one.
        char num[24];
        unsigned long derrno;
        if (vlen >= 1 && vlen < static_cast<int>(sizeof(num))) {
            memcpy(num, eq + 1, static_cast<size_t>(vlen));
            num[vlen] = 0;
            if (_kstrtoul(num, 10, &derrno) == 0 && derrno >= 1 && derrno <= DNS_ERRORNO_MAX) {
                dns_kdebug("dns error no. = %lu", derrno);
                prep->type_data[0] = reinterpret_cast<void*>(-static_cast<long>(derrno));
                return 0;
            }
        }
    }
    printk(KERN_WARNING "Option '%*.*s' to dns_resolver key: bad/missing value\n", nlen, nlen, opt);
    return -EINVAL;
}

int dns_resolver_preparse(key_preparsed_payload* prep) {
    const char* data = static_cast<const char*>(prep->data);
    size_t datalen = prep->datalen;
    dns_kenter("'%*.*s',%zu", static_cast<int>(datalen), static_cast<int>(datalen), data, datalen);
    if (datalen <= 1 || !data || data[datalen - 1] != '\0') return -EINVAL;
    datalen--;
    const char* end = data + datalen;
    size_t result_len;
    const char* opt = static_cast<const char*>(memchr(data, '#', datalen));
    if (!opt) {
        dns_kdebug("no options");
        result_len = datalen;
    } else {
        result_len = static_cast<size_t>(opt - data);
        opt++;
        dns_kdebug("options: '%s'", opt);
        do {
            const char* next_opt = static_cast<const char*>(memchr(opt, '#', static_cast<size_t>(end - opt)));
            if (!next_opt) next_opt = end;
            if (next_opt == opt) {
                printk(KERN_WARNING "Empty option to dns_resolver key\n");
                return -EINVAL;
            }
            if (int err = parse_option(prep, opt, next_opt, end)) return err;
            opt = next_opt + 1;
        } while (opt < end);
    }
    if (prep->type_data[0]) {
        dns_kleave(" = 0 [h_error %ld]", reinterpret_cast<long>(prep->type_data[0]));
        return 0;
    }
    dns_kdebug("store result");
    prep->quotalen = result_len;
    auto* upayload = static_cast<dns_payload*>(kmalloc(sizeof(dns_payload) + result_len + 1, GFP_KERNEL));
    if (!upayload) {
        dns_kleave(" = -ENOMEM");
        return -ENOMEM;
    }
    upayload->datalen = static_cast<u16>(result_len);
    memcpy(upayload->data, data, result_len);
    upayload->data[result_len] = '\0';
    prep->payload[0] = upayload;
    dns_kleave(" = 0");
    return 0;
}

void dns_resolver_free_preparse(key_preparsed_payload* prep) {
    dns_kenter("");
    kfree(prep->payload[0]);
    prep->payload[0] = nullptr;
}

// Equal names, ignoring case and one trailing dot on either side.
bool dns_resolver_cmp(const key* k, const key_match_data* match_data) {
    const char* src = k->description;
    const char* dsp = static_cast<const char*>(match_data->raw_data);
    if (!src || !dsp) return false;
    if (strcasecmp(src, dsp) == 0) return true;
    size_t slen = strlen(src), dlen = strlen(dsp);
    if (slen > 0 && src[slen - 1] == '.') slen--;
    if (dlen > 0 && dsp[dlen - 1] == '.') dlen--;
    return slen == dlen && strncasecmp(src, dsp, slen) == 0;
}

int dns_resolver_match_preparse(key_match_data* match_data) {
    match_data->lookup_type = KEYRING_SEARCH_LOOKUP_ITERATE;
    match_data->cmp = dns_resolver_cmp;
    return 0;
}

long err_of(const key* k) { return static_cast<long>(k->type_data.x[0]); }

void dns_resolver_describe(const key* k, seq_file* m) {
    seq_puts(m, k->description);
    if (!key_is_instantiated(k)) return;
    if (long err = err_of(k))
        seq_printf(m, ": %ld", err);
    else
        seq_printf(m, ": %u", static_cast<unsigned>(k->datalen));
}

long dns_resolver_read(const key* k, char* buffer, size_t buflen) {
    if (long err = err_of(k)) return err;
    const auto* up = static_cast<const dns_payload*>(k->payload.rcudata);
    if (!up) return 0;
    if (buffer && buflen > 0) {
        size_t n = buflen < up->datalen ? buflen : up->datalen;
        if (copy_to_user(buffer, up->data, n)) return -EFAULT;
    }
    return up->datalen;
}

}  // namespace

key_type key_type_dns_resolver = {
    .name = "dns_resolver",
    .def_datalen = 0,
    .vet_description = nullptr,
    .preparse = dns_resolver_preparse,
    .free_preparse = dns_resolver_free_preparse,
    .instantiate = generic_key_instantiate,
    .update = nullptr,
    .match_preparse = dns_resolver_match_preparse,
    .match_free = nullptr,
    .revoke = user_revoke,
    .destroy = user_destroy,
    .describe = dns_resolver_describe,
    .read = dns_resolver_read,
    .request_key = nullptr,
    .link = {},
};

namespace {

int init_dns_resolver() {
    // The kernel's own credentials (start-up runs with them) whose thread
    // keyring is the cache.
    cred* c = prepare_creds();
    if (!c) return -ENOMEM;
    key* keyring = keyring_alloc(".dns_resolver", 0, 0, c,
                                 (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_VIEW | KEY_USR_READ,
                                 KEY_ALLOC_NOT_IN_QUOTA, nullptr);
    if (IS_ERR(keyring)) {
        put_cred(c);
        return static_cast<int>(PTR_ERR(keyring));
    }
    if (int err = register_key_type(&key_type_dns_resolver)) {
        key_put(keyring);
        put_cred(c);
        return err;
    }
    set_bit(KEY_FLAG_ROOT_CAN_CLEAR, &keyring->flags);
    key_put(c->thread_keyring);
    c->thread_keyring = keyring;
    c->jit_keyring = REQKEY_DEFL_THREAD_KEYRING;
    dns_resolver_cache = c;
    dns_kdebug("DNS resolver keyring: %d", key_serial(keyring));
    return 0;
}

}  // namespace

void exit_dns_resolver() {
    key_revoke(dns_resolver_cache->thread_keyring);
    unregister_key_type(&key_type_dns_resolver);
    put_cred(dns_resolver_cache);
}

device_initcall(init_dns_resolver);
