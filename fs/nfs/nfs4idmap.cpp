// Owners and groups as version 4 carries them: strings. A number stands
// for itself (both ways: we send numbers). A name ("user@domain") is
// asked of user space through the key service: an "id_resolver" key
// described "uid:NAME" or "gid:NAME", made by the request-key helper
// with the number as its payload, and kept in our own keyring as a
// cache. A name nobody can map becomes the unmapped id.
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/key.h>
#include <ulvek/rwsem.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "nfs4_fs.h"

namespace nfs {

namespace {

constexpr u32 NFS_NOBODY = 65534;
constexpr u32 IDMAP_NAME_MAX = 128;

// A whole decimal number that fits 32 bits, nothing else.
bool parse_numeric(const char* s, size_t len, u32* out) {
    if (len == 0 || len > 10) return false;
    u64 v = 0;
    for (size_t k = 0; k < len; k++) {
        if (s[k] < '0' || s[k] > '9') return false;
        v = v * 10 + static_cast<u32>(s[k] - '0');
    }
    if (v > 0xffffffffULL) return false;
    *out = static_cast<u32>(v);
    return true;
}

// The helper's answer: a decimal id, kept in the key's type data.
int idmap_preparse(key_preparsed_payload* prep) {
    u32 id;
    const auto* d = static_cast<const char*>(prep->data);
    size_t n = prep->datalen;
    while (n && (d[n - 1] == '\n' || d[n - 1] == '\0')) n--;
    if (!d || !parse_numeric(d, n, &id)) return -EINVAL;
    prep->type_data[0] = reinterpret_cast<void*>(static_cast<uintptr_t>(id));
    prep->quotalen = 0;
    return 0;
}
void idmap_free_preparse(key_preparsed_payload*) {}

int idmap_vet(const char* desc) {
    if ((strncmp(desc, "uid:", 4) && strncmp(desc, "gid:", 4)) || !desc[4]) return -EINVAL;
    return 0;
}

key_type key_type_id_resolver = {
    .name = "id_resolver",
    .def_datalen = 0,
    .vet_description = idmap_vet,
    .preparse = idmap_preparse,
    .free_preparse = idmap_free_preparse,
    .instantiate = generic_key_instantiate,
};

const cred* idmap_cred;

int map_name(const char* kind, const char* name, u32 len, u32* id) {
    if (parse_numeric(name, len, id)) return 0;
    *id = NFS_NOBODY;
    if (!idmap_cred || len == 0 || len > IDMAP_NAME_MAX || memchr(name, 0, len)) return 0;
    char desc[4 + IDMAP_NAME_MAX + 1];
    memcpy(desc, kind, 4);
    memcpy(desc + 4, name, len);
    desc[4 + len] = '\0';
    const cred* saved = override_creds(idmap_cred);
    key* k = request_key(&key_type_id_resolver, desc, "");
    revert_creds(saved);
    if (IS_ERR(k)) return 0;
    down_read(&k->sem);
    if (key_validate(k) == 0) *id = static_cast<u32>(reinterpret_cast<uintptr_t>(k->type_data.p[0]));
    up_read(&k->sem);
    key_put(k);
    return 0;
}

}  // namespace

int nfs_map_name_to_uid(const char* name, u32 len, u32* uid) { return map_name("uid:", name, len, uid); }
int nfs_map_group_to_gid(const char* name, u32 len, u32* gid) { return map_name("gid:", name, len, gid); }

u32 nfs_map_uid_to_name(u32 uid, char* buf, u32 buflen) {
    return static_cast<u32>(snprintf(buf, buflen, "%u", uid));
}
u32 nfs_map_gid_to_group(u32 gid, char* buf, u32 buflen) {
    return static_cast<u32>(snprintf(buf, buflen, "%u", gid));
}

}  // namespace nfs

namespace {
// The request-key default keyring value of the key-control interface:
// the requester's thread keyring.
constexpr u8 REQKEY_DEFL_THREAD_KEYRING = 1;

// Our own credentials whose thread keyring caches the answers.
int init_nfs_idmap() {
    cred* c = prepare_creds();
    if (!c) return -ENOMEM;
    key* keyring = keyring_alloc(".id_resolver", 0, 0, c,
                                 (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_VIEW | KEY_USR_READ,
                                 KEY_ALLOC_NOT_IN_QUOTA, nullptr);
    if (IS_ERR(keyring)) {
        put_cred(c);
        return static_cast<int>(PTR_ERR(keyring));
    }
    if (int err = register_key_type(&nfs::key_type_id_resolver)) {
        key_put(keyring);
        put_cred(c);
        return err;
    }
    set_bit(KEY_FLAG_ROOT_CAN_CLEAR, &keyring->flags);
    key_put(c->thread_keyring);
    c->thread_keyring = keyring;
    c->jit_keyring = REQKEY_DEFL_THREAD_KEYRING;
    nfs::idmap_cred = c;
    return 0;
}
}  // namespace
late_initcall(init_nfs_idmap);
