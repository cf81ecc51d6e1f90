// Asking the key service for a name: the request runs with the resolver's
// private credentials, so the answer lands in (and is found in) its own
// keyring.
#include "internal.h"

#include <net/dns_resolver.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/rwsem.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

// Turns a name into a key description, has the key service find or obtain the matching key, and
// copies that key's payload into a fresh buffer. On success the caller owns *result and must free
// it, and the return value is the length without the terminating zero. Failures come back as a
// negative errno and leave *expiry untouched.
int dns_query(const char* type, const char* name, size_t namelen, const char* options, char** result,
              s32* expiry) {
    dns_kenter("%s,%*.*s,%zu,%s", type, static_cast<int>(namelen), static_cast<int>(namelen), name, namelen,
               options);
    if (!name || namelen == 0 || !result) return -EINVAL;
    size_t typelen = 0, desclen = 0;
    if (type) {
        typelen = strlen(type);
        if (typelen < 1) return -EINVAL;
        desclen += typelen + 1;
    }
    if (namelen < 3 || namelen > 255) return -EINVAL;
    // The extra byte in each sum is the separator or the final zero: "afsdb" and "host.test" need
    // 5 + 1 + 9 + 1 = 16 bytes for "afsdb:host.test".
    desclen += namelen + 1;
    auto* desc = static_cast<char*>(kmalloc(desclen, GFP_KERNEL));
    if (!desc) return -ENOMEM;
    char* p = desc;
    if (type) {
        memcpy(p, type, typelen);
        p += typelen;
        *p++ = ':';
    }
    memcpy(p, name, namelen);
    p[namelen] = '\0';
    if (!options) options = "";
    dns_kdebug("call request_key(,%s,%s)", desc, options);

    const cred* saved = override_creds(dns_resolver_cache);
    key* rkey = request_key(&key_type_dns_resolver, desc, options);
    // The borrowed credentials must be put back before the error return below.
    revert_creds(saved);
    kfree(desc);
    if (IS_ERR(rkey)) {
        int ret = static_cast<int>(PTR_ERR(rkey));
        dns_kleave(" = %d", ret);
        return ret;
    }

    int ret;
    // Held until the copy is made, so that the payload cannot be replaced meanwhile.
    down_read(&rkey->sem);
    set_bit(KEY_FLAG_ROOT_CAN_INVAL, &rkey->flags);
    rkey->perm |= KEY_USR_VIEW;
    ret = key_validate(rkey);
    if (ret == 0) {
        const auto* up = static_cast<const dns_payload*>(rkey->payload.rcudata);
        // A key may record a failed lookup instead of an answer, so the stored error is tested
        // before the payload.
        if (long err = static_cast<long>(rkey->type_data.x[0])) {
            ret = static_cast<int>(err);
        } else if (!up) {
            ret = -ENODATA;
        } else if (!(*result = static_cast<char*>(kmemdup(up->data, up->datalen + 1u, GFP_KERNEL)))) {
            ret = -ENOMEM;
        } else {
            if (expiry) *expiry = rkey->expiry;
            ret = up->datalen;
        }
    }
    up_read(&rkey->sem);
    key_put(rkey);
    dns_kleave(" = %d", ret);
    return ret;
}
EXPORT_SYMBOL(dns_query);
