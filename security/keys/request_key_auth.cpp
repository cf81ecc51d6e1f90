// Authorisation keys: the authority to instantiate one key under
// construction, handed to its constructor. Described by the target's serial
// in hexadecimal; reading one gives the callout information.
#include "internal.h"

#include <asm/bitops.h>
#include <asm/uaccess.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

// The payload arrives as a ready-made record from request_key_auth_new, so there is nothing to
// parse or release here.
int request_key_auth_preparse(key_preparsed_payload*) { return 0; }
void request_key_auth_free_preparse(key_preparsed_payload*) {}

// Stores the caller's pointer itself, not a copy. The key owns the record from then on, and
// request_key_auth_destroy frees it.
int request_key_auth_instantiate(key* k, key_preparsed_payload* prep) {
    k->payload.data = const_cast<void*>(prep->data);
    return 0;
}

void request_key_auth_describe(const key* k, seq_file* m) {
    const auto* rka = static_cast<const request_key_auth*>(k->payload.data);
    seq_puts(m, "key:");
    seq_puts(m, k->description);
    if (key_is_instantiated(k)) seq_printf(m, " pid:%d ci:%zu", rka->pid, rka->callout_len);
}

// Returns the full callout length even when the buffer is shorter, so a caller can learn the size
// first with a null buffer. With a 12-byte callout and an 8-byte buffer, 8 bytes are copied and 12
// is returned.
long request_key_auth_read(const key* k, char* buffer, size_t buflen) {
    const auto* rka = static_cast<const request_key_auth*>(k->payload.data);
    long ret = static_cast<long>(rka->callout_len);
    if (buffer && buflen > 0) {
        size_t n = buflen < rka->callout_len ? buflen : rka->callout_len;
        if (copy_to_user(buffer, rka->callout_info, n)) ret = -EFAULT;
    }
    return ret;
}

// Gives up the requester's credentials at once, while the rest of the record stays until destroy.
// Clearing the pointer keeps free_request_key_auth from dropping the same reference again.
void request_key_auth_revoke(key* k) {
    auto* rka = static_cast<request_key_auth*>(k->payload.data);
    if (rka->cred) {
        put_cred(rka->cred);
        rka->cred = nullptr;
    }
}

// Releases a complete record, with its references to the target, the destination keyring and,
// unless revoked, the credentials. The callout is wiped as it is freed.
void free_request_key_auth(request_key_auth* rka) {
    if (!rka) return;
    key_put(rka->target_key);
    key_put(rka->dest_keyring);
    if (rka->cred) put_cred(rka->cred);
    kzfree(rka->callout_info);
    kfree(rka);
}

void request_key_auth_destroy(key* k) {
    free_request_key_auth(static_cast<request_key_auth*>(k->payload.data));
    k->payload.data = nullptr;
}

// An exact match of the hexadecimal text, so both sides must format the serial alike.
bool key_get_instantiation_authkey_match(const key* k, const key_match_data* match_data) {
    return strcmp(k->description, static_cast<const char*>(match_data->raw_data)) == 0;
}

}  // namespace

constinit key_type key_type_request_key_auth = {
    .name = ".request_key_auth",
    .def_datalen = sizeof(request_key_auth),
    .vet_description = nullptr,
    .preparse = request_key_auth_preparse,
    .free_preparse = request_key_auth_free_preparse,
    .instantiate = request_key_auth_instantiate,
    .update = nullptr,
    .match_preparse = nullptr,
    .match_free = nullptr,
    .revoke = request_key_auth_revoke,
    .destroy = request_key_auth_destroy,
    .describe = request_key_auth_describe,
    .read = request_key_auth_read,
    .request_key = nullptr,
    .link = {},
};

key* request_key_auth_new(key* target, const void* callout_info, size_t callout_len, key* dest_keyring) {
    auto* rka = static_cast<request_key_auth*>(kzalloc(sizeof(request_key_auth), GFP_KERNEL));
    if (!rka) return static_cast<key*>(ERR_PTR(-ENOMEM));
    // An empty callout still gets one byte, so callout_info points to a real block in every
    // record.
    rka->callout_info = kmalloc(callout_len ? callout_len : 1, GFP_KERNEL);
    if (!rka->callout_info) {
        kfree(rka);
        return static_cast<key*>(ERR_PTR(-ENOMEM));
    }
    // The record names the process the key is wanted for. If process 100 makes a request and its
    // constructor 200 requests another key, the second record also carries pid 100 and the
    // credentials of 100.
    const cred* c = current_cred();
    if (c->request_key_auth) {
        // A constructor requesting in turn: the original requester stays.
        key* auth = c->request_key_auth;
        down_read(&auth->sem);
        // Revocation clears the cred in the payload, so the flag is tested under the semaphore
        // before the payload is used.
        if (test_bit(KEY_FLAG_REVOKED, &auth->flags)) {
            up_read(&auth->sem);
            // No references are held yet, so freeing the two blocks is enough.
            kfree(rka->callout_info);
            kfree(rka);
            return static_cast<key*>(ERR_PTR(-EKEYREVOKED));
        }
        auto* irka = static_cast<request_key_auth*>(auth->payload.data);
        rka->cred = get_cred(irka->cred);
        rka->pid = irka->pid;
        up_read(&auth->sem);
    } else {
        rka->cred = get_cred(c);
        rka->pid = current->tgid;
    }
    // From here the record holds all its references, and free_request_key_auth can undo
    // everything.
    rka->target_key = key_get(target);
    rka->dest_keyring = key_get(dest_keyring);
    memcpy(rka->callout_info, callout_info, callout_len);
    rka->callout_len = callout_len;

    // A 32-bit serial takes at most eight hex digits and a NUL. Serial 47 becomes "2f".
    char desc[20];
    snprintf(desc, sizeof(desc), "%x", static_cast<u32>(target->serial));
    // The new key belongs to the calling task, even when the record carries an earlier requester's
    // credentials.
    key* authkey = key_alloc(&key_type_request_key_auth, desc, c->fsuid, c->fsgid, c,
                             KEY_POS_VIEW | KEY_POS_READ | KEY_POS_SEARCH | KEY_USR_VIEW, KEY_ALLOC_NOT_IN_QUOTA);
    if (IS_ERR(authkey)) {
        free_request_key_auth(rka);
        return authkey;
    }
    // The length is 0 because the record is passed by address and its callout length is kept
    // inside it.
    int ret = key_instantiate_and_link(authkey, rka, 0, nullptr, nullptr);
    if (ret < 0) {
        key_revoke(authkey);
        key_put(authkey);
        free_request_key_auth(rka);
        return static_cast<key*>(ERR_PTR(ret));
    }
    return authkey;
}

// Finds the authority for a target among the caller's keyrings. On success the caller gets a
// reference to drop; otherwise an error pointer, never null.
key* key_get_instantiation_authkey(key_serial_t target_id) {
    char description[16];
    // Must be the same format as in request_key_auth_new, or the lookup finds nothing.
    snprintf(description, sizeof(description), "%x", static_cast<u32>(target_id));
    keyring_search_context ctx = {};
    ctx.index_key.type = &key_type_request_key_auth;
    ctx.index_key.description = description;
    ctx.index_key.desc_len = strlen(description);
    ctx.cred = current_cred();
    ctx.match_data.cmp = key_get_instantiation_authkey_match;
    ctx.match_data.raw_data = description;
    ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
    ctx.flags = KEYRING_SEARCH_DO_STATE_CHECK;
    key_ref_t authkey_ref = search_process_keyrings(&ctx);
    if (IS_ERR(authkey_ref)) {
        long e = PTR_ERR(authkey_ref);
        // A plain miss in the keyrings is reported as a missing key; other errors pass through
        // unchanged.
        return static_cast<key*>(ERR_PTR(e == -EAGAIN ? -ENOKEY : e));
    }
    key* authkey = key_ref_to_ptr(authkey_ref);
    // A revoked authority is refused, and the reference that came with the search result must be
    // dropped first.
    if (test_bit(KEY_FLAG_REVOKED, &authkey->flags)) {
        key_put(authkey);
        return static_cast<key*>(ERR_PTR(-EKEYREVOKED));
    }
    return authkey;
}

// Takes the serial of the key under construction, but returns the serial of the authorisation key.
// An id of 0 gives up the current authority, and a negative one is refused.
long keyctl_assume_authority(key_serial_t id) {
    if (id < 0) return -EINVAL;
    if (id == 0) {
        cred* nw = prepare_creds();
        if (!nw) return -ENOMEM;
        // The prepared copy holds its own reference to the old authority, which is released before
        // the field is overwritten.
        key_put(nw->request_key_auth);
        nw->request_key_auth = nullptr;
        commit_creds(nw);
        return 0;
    }
    key* authkey = key_get_instantiation_authkey(id);
    if (IS_ERR(authkey)) return PTR_ERR(authkey);
    cred* nw = prepare_creds();
    if (!nw) {
        key_put(authkey);
        return -ENOMEM;
    }
    key_put(nw->request_key_auth);
    nw->request_key_auth = authkey;  // the search's reference moves into the credentials
    // Read before the commit, while the new credentials and the reference in them are still in our
    // hands.
    long ret = authkey->serial;
    commit_creds(nw);
    return ret;
}
