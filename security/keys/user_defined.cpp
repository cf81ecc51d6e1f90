// The "user" and "logon" key types: an opaque payload in one block, freed
// after an RCU grace period and wiped first (logon keys hold passwords).
// User space may read a "user" payload back, never a "logon" one.
#include "internal.h"

#include <ulvek/err.h>
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/rcupdate.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

// Fits the u16 datalen of the payload, so the narrowing in user_payload_new loses nothing.
constexpr size_t USER_PAYLOAD_MAX = 32767;

void user_payload_free(user_key_payload* up) {
    if (up) kzfree(up);
}

void user_payload_free_rcu(rcu_callback* rcu) { user_payload_free(container_of(rcu, user_key_payload, rcu)); }

// Copies the data into one block behind its header. Empty, oversized or null data gives -EINVAL.
// Failures come back as error pointers, so callers must test with IS_ERR, not for null.
user_key_payload* user_payload_new(const key_preparsed_payload* prep) {
    if (prep->datalen == 0 || prep->datalen > USER_PAYLOAD_MAX || !prep->data)
        return static_cast<user_key_payload*>(ERR_PTR(-EINVAL));
    auto* up = static_cast<user_key_payload*>(kmalloc(sizeof(user_key_payload) + prep->datalen, GFP_KERNEL));
    if (!up) return static_cast<user_key_payload*>(ERR_PTR(-ENOMEM));
    up->datalen = static_cast<u16>(prep->datalen);
    memcpy(up->data, prep->data, prep->datalen);
    return up;
}

// Requires a non-empty prefix before the first colon: "svc:name" passes, while "name" and ":name"
// are refused.
int logon_vet_description(const char* desc) {
    const char* p = strchr(desc, ':');
    return (!p || p == desc) ? -EINVAL : 0;
}

}  // namespace

// Does the allocation and checks before the key is touched, and leaves the block in payload[0]
// with the size to charge in quotalen.
int user_preparse(key_preparsed_payload* prep) {
    user_key_payload* up = user_payload_new(prep);
    if (IS_ERR(up)) return static_cast<int>(PTR_ERR(up));
    prep->quotalen = prep->datalen;
    prep->payload[0] = up;
    return 0;
}
EXPORT_SYMBOL(user_preparse);

// Frees a block still held in payload[0]; clearing the slot makes a repeated call harmless.
void user_free_preparse(key_preparsed_payload* prep) {
    user_payload_free(static_cast<user_key_payload*>(prep->payload[0]));
    prep->payload[0] = nullptr;
}
EXPORT_SYMBOL(user_free_preparse);

int user_update(key* k, key_preparsed_payload* prep) {
    user_key_payload* up = user_payload_new(prep);
    if (IS_ERR(up)) return static_cast<int>(PTR_ERR(up));
    // The quota is settled before the swap, so a refusal leaves the old payload in place. No
    // reader has seen the new block, so it can be freed at once.
    int ret = key_payload_reserve(k, prep->datalen);
    if (ret < 0) {
        user_payload_free(up);
        return ret;
    }
    auto* old = static_cast<user_key_payload*>(k->payload.rcudata);
    // Publishes the block only after its length and data are written, so an RCU reader sees either
    // the old payload or the complete new one.
    rcu_assign_pointer(k->payload.rcudata, static_cast<void*>(up));
    // A timeout set for the old payload does not carry over to the new one.
    k->expiry = 0;
    // Readers may still be using the old block, so its wipe and free wait for a grace period.
    if (old) call_rcu(&old->rcu, user_payload_free_rcu);
    return 0;
}
EXPORT_SYMBOL(user_update);

void user_revoke(key* k) {
    auto* up = static_cast<user_key_payload*>(k->payload.rcudata);
    // Shrinking to 0 returns the payload's quota, and there is no failure to act on.
    ignore_result(key_payload_reserve(k, 0));
    if (up) {
        // Unhooked before the free is queued, so new readers find no payload and user_destroy does
        // not free it a second time.
        rcu_assign_pointer(k->payload.rcudata, static_cast<void*>(nullptr));
        call_rcu(&up->rcu, user_payload_free_rcu);
    }
}
EXPORT_SYMBOL(user_revoke);

// Frees without a grace period, so no reader may still hold the payload by now. After a revocation
// the pointer is null and nothing is freed.
void user_destroy(key* k) {
    user_payload_free(static_cast<user_key_payload*>(k->payload.rcudata));
    k->payload.rcudata = nullptr;
}
EXPORT_SYMBOL(user_destroy);

void user_describe(const key* k, seq_file* m) {
    seq_puts(m, k->description);
    if (key_is_instantiated(k)) seq_printf(m, ": %u", static_cast<unsigned>(k->datalen));
}
EXPORT_SYMBOL(user_describe);

// Runs under the key's semaphore: the payload cannot change meanwhile. A
// negative or revoked key has no payload and reads as empty.
long user_read(const key* k, char* buffer, size_t buflen) {
    const auto* up = static_cast<const user_key_payload*>(k->payload.rcudata);
    if (!up) return 0;
    // The whole length is returned even if less is copied: a 100-byte payload read into 40 bytes
    // copies 40 and returns 100.
    long ret = up->datalen;
    if (buffer && buflen > 0) {
        size_t n = buflen < up->datalen ? buflen : up->datalen;
        if (copy_to_user(buffer, up->data, n)) ret = -EFAULT;
    }
    return ret;
}
EXPORT_SYMBOL(user_read);

namespace {

// The two types share every operation but the description check and read.
constexpr key_type user_key_type(const char* name, int (*vet)(const char*),
                                 long (*read)(const key*, char*, size_t)) {
    // Evaluated at compile time for the constinit objects below, so both types are complete before
    // any initialiser runs.
    return {
        .name = name,
        .def_datalen = 0,
        .vet_description = vet,
        .preparse = user_preparse,
        .free_preparse = user_free_preparse,
        .instantiate = generic_key_instantiate,
        .update = user_update,
        .match_preparse = nullptr,
        .match_free = nullptr,
        .revoke = user_revoke,
        .destroy = user_destroy,
        .describe = user_describe,
        .read = read,
        .request_key = nullptr,
        .link = {},
    };
}

}  // namespace

constinit key_type key_type_user = user_key_type("user", nullptr, user_read);
constinit key_type key_type_logon = user_key_type("logon", logon_vet_description, nullptr);
EXPORT_SYMBOL(key_type_user);
EXPORT_SYMBOL(key_type_logon);
