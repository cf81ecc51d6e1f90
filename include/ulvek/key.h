// The key-retention service: typed, described pieces of data kept for users
// and kernel services, gathered in keyrings, charged to per-user quotas.
#pragma once

#include <asm/atomic.h>
#include <ulvek/assoc_array.h>
#include <ulvek/compiler.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/rbtree.h>
#include <ulvek/rcupdate.h>
#include <ulvek/rwsem.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>

struct cred;
struct seq_file;
struct key;
struct key_type;

using key_serial_t = s32;
using key_perm_t = u32;
// Key times: wall-clock seconds of the coarse clock; 0 is "never".
using key_time_t = s32;
constexpr key_time_t KEY_TIME_MAX = 0x7fffffff;

// Permission bits, one 8-bit field per class of caller.
constexpr key_perm_t KEY_POS_VIEW = 0x01000000, KEY_POS_READ = 0x02000000, KEY_POS_WRITE = 0x04000000,
                     KEY_POS_SEARCH = 0x08000000, KEY_POS_LINK = 0x10000000, KEY_POS_SETATTR = 0x20000000,
                     KEY_POS_ALL = 0x3f000000;
constexpr key_perm_t KEY_USR_VIEW = 0x00010000, KEY_USR_READ = 0x00020000, KEY_USR_WRITE = 0x00040000,
                     KEY_USR_SEARCH = 0x00080000, KEY_USR_LINK = 0x00100000, KEY_USR_SETATTR = 0x00200000,
                     KEY_USR_ALL = 0x003f0000;
constexpr key_perm_t KEY_GRP_ALL = 0x00003f00, KEY_OTH_ALL = 0x0000003f;
// The requested permission of a check (the low six bits of one field).
constexpr key_perm_t KEY_NEED_VIEW = 0x01, KEY_NEED_READ = 0x02, KEY_NEED_WRITE = 0x04, KEY_NEED_SEARCH = 0x08,
                     KEY_NEED_LINK = 0x10, KEY_NEED_SETATTR = 0x20, KEY_NEED_ALL = 0x3f;
constexpr key_perm_t KEY_PERM_UNDEF = 0xffffffff;

// Flag bits of a key.
enum : unsigned {
    KEY_FLAG_INSTANTIATED = 0,
    KEY_FLAG_DEAD = 1,
    KEY_FLAG_REVOKED = 2,
    KEY_FLAG_IN_QUOTA = 3,
    KEY_FLAG_USER_CONSTRUCT = 4,
    KEY_FLAG_NEGATIVE = 5,
    KEY_FLAG_ROOT_CAN_CLEAR = 6,
    KEY_FLAG_INVALIDATED = 7,
    KEY_FLAG_TRUSTED = 8,
    KEY_FLAG_TRUSTED_ONLY = 9,
    KEY_FLAG_UID_KEYRING = 10,  // a user's or user-session keyring the kernel made
    KEY_FLAG_ROOT_CAN_INVAL = 11,
};

// Allocation flags of key_alloc and key_create_or_update.
constexpr unsigned long KEY_ALLOC_QUOTA_OVERRUN = 0x1, KEY_ALLOC_NOT_IN_QUOTA = 0x2, KEY_ALLOC_TRUSTED = 0x4,
                        KEY_ALLOC_UID_KEYRING = 0x10, KEY_ALLOC_IN_QUOTA = 0;

// The per-uid quota record.
struct key_user {
    rbtree_node node;
    mutex cons_lock;  // serialises key construction for the user
    spinlock lock;    // guards: qnkeys, qnbytes
    atomic_t usage;
    atomic_t nkeys;
    atomic_t nikeys;
    u32 uid;
    int qnkeys;
    int qnbytes;
};

// What a type's preparse hands to instantiate or update.
struct key_preparsed_payload {
    char* description;
    void* type_data[2];
    void* payload[2];
    const void* data;
    size_t datalen;
    size_t quotalen;
    key_time_t expiry;
    bool trusted;
};

struct key_match_data {
    bool (*cmp)(const key* k, const key_match_data* match_data);
    const void* raw_data;
    void* preparsed;
    unsigned lookup_type;  // KEYRING_SEARCH_LOOKUP_*
};
constexpr unsigned KEYRING_SEARCH_LOOKUP_DIRECT = 0, KEYRING_SEARCH_LOOKUP_ITERATE = 1;

// A construction under way, as a type's own request_key operation gets
// it: the key being made and the authorisation to instantiate it.
struct key_construction {
    key* k;
    key* authkey;
};

struct key_type {
    const char* name;
    size_t def_datalen;
    int (*vet_description)(const char* description);
    int (*preparse)(key_preparsed_payload* prep);
    void (*free_preparse)(key_preparsed_payload* prep);
    int (*instantiate)(key* k, key_preparsed_payload* prep);
    int (*update)(key* k, key_preparsed_payload* prep);
    int (*match_preparse)(key_match_data* match_data);
    void (*match_free)(key_match_data* match_data);
    void (*revoke)(key* k);
    void (*destroy)(key* k);
    void (*describe)(const key* k, seq_file* m);
    long (*read)(const key* k, char* buffer, size_t buflen);  // buffer is user memory
    int (*request_key)(key_construction* cons, const char* op, void* aux);
    list_link link;
};

// The index key: what keyrings index their contents by.
struct keyring_index_key {
    key_type* type;
    const char* description;
    size_t desc_len;
};

struct key {
    atomic_t usage;
    key_serial_t serial;
    union {
        rbtree_node serial_node;
        list_link graveyard_link;
    };
    rw_semaphore sem;
    key_user* user;
    key_time_t expiry;
    key_time_t last_used_at;
    u32 uid;
    u32 gid;
    key_perm_t perm;
    u16 quotalen;
    u16 datalen;
    unsigned long flags;
    union {
        keyring_index_key index_key;
        struct {
            key_type* type;
            char* description;
        };
    };
    union {
        list_link link;  // a named keyring's place in its name bucket
        unsigned long x[2];
        void* p[2];
        int reject_error;
    } type_data;
    union {
        union {
            unsigned long value;
            void* rcudata;
            void* data;
            void* data2[2];
        } payload;
        assoc_array keys;
    };
};

// A key reference: a key pointer whose lowest bit says the caller possesses
// the key (reached it through one of its own keyrings).
struct key_ref_s;
using key_ref_t = key_ref_s*;
static inline key_ref_t make_key_ref(const key* k, bool possessed) {
    return reinterpret_cast<key_ref_t>(reinterpret_cast<unsigned long>(k) | (possessed ? 1UL : 0UL));
}
static inline key* key_ref_to_ptr(key_ref_t r) {
    return reinterpret_cast<key*>(reinterpret_cast<unsigned long>(r) & ~1UL);
}
static inline bool is_key_possessed(key_ref_t r) { return reinterpret_cast<unsigned long>(r) & 1UL; }

static inline bool key_is_instantiated(const key* k) {
    return (k->flags & (1UL << KEY_FLAG_INSTANTIATED)) && !(k->flags & (1UL << KEY_FLAG_NEGATIVE));
}
static inline key_serial_t key_serial(const key* k) { return k ? k->serial : 0; }

// Keys live in the key_jar cache; the ".request_key_auth" type is used
// without being registered.
extern key_type key_type_keyring;
// Exported: other subsystems keep payloads of their own in these types.
extern "C" {
extern key_type key_type_user;
extern key_type key_type_logon;
}
// The payload of "user" and "logon" keys (payload.rcudata), read under
// the key's semaphore.
struct user_key_payload {
    rcu_callback rcu;
    u16 datalen;
    char data[];
};
extern key_type key_type_request_key_auth;

extern "C" {
void key_init();

__must_check int register_key_type(key_type* ktype);
void unregister_key_type(key_type* ktype);

key* key_alloc(key_type* type, const char* desc, u32 uid, u32 gid, const cred* c, key_perm_t perm,
               unsigned long flags);
__must_check int key_payload_reserve(key* k, size_t datalen);
int generic_key_instantiate(key* k, key_preparsed_payload* prep);
__must_check int key_instantiate_and_link(key* k, const void* data, size_t datalen, key* keyring, key* authkey);
__must_check int key_reject_and_link(key* k, unsigned timeout, unsigned error, key* keyring, key* authkey);
__must_check int key_update(key_ref_t key_ref, const void* payload, size_t plen);
void key_revoke(key* k);
void key_invalidate(key* k);
void key_set_timeout(key* k, unsigned timeout);
void key_put(key* k);
key_ref_t key_create_or_update(key_ref_t keyring_ref, const char* type, const char* description,
                               const void* payload, size_t plen, key_perm_t perm, unsigned long flags);
__must_check int key_validate(const key* k);

key* keyring_alloc(const char* description, u32 uid, u32 gid, const cred* c, key_perm_t perm, unsigned long flags,
                   key* dest);
__must_check int key_link(key* keyring, key* k);
__must_check int key_unlink(key* keyring, key* k);
__must_check int keyring_clear(key* keyring);
key_ref_t keyring_search(key_ref_t keyring, key_type* type, const char* description);

key* request_key(key_type* type, const char* description, const char* callout_info);
key* request_key_with_auxdata(key_type* type, const char* description, const void* callout_info,
                              size_t callout_len, void* aux);
key* request_key_async(key_type* type, const char* description, const void* callout_info, size_t callout_len);
key* request_key_async_with_auxdata(key_type* type, const char* description, const void* callout_info,
                                    size_t callout_len, void* aux);
int wait_for_key_construction(key* k, bool intr);
void complete_request_key(key_construction* cons, int error);

// Credentials hooks: fork, exec, release, and fsuid/fsgid changes.
int key_copy_creds(cred* nw, bool thread);
void key_exec_creds(cred* nw);
void key_put_creds(cred* c);
void key_fsuid_changed(cred* nw);
void key_fsgid_changed(cred* nw);

// The user and logon types' operations, for other subsystems' own types.
int user_preparse(key_preparsed_payload* prep);
void user_free_preparse(key_preparsed_payload* prep);
int user_update(key* k, key_preparsed_payload* prep);
void user_revoke(key* k);
void user_destroy(key* k);
void user_describe(const key* k, seq_file* m);
long user_read(const key* k, char* buffer, size_t buflen);
}

static inline key* __key_get(key* k) {
    atomic_inc(&k->usage);
    return k;
}
static inline key* key_get(key* k) { return k ? __key_get(k) : k; }
static inline void key_ref_put(key_ref_t r) { key_put(key_ref_to_ptr(r)); }
