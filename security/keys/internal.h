// The key-retention service's private declarations, shared by its files.
#pragma once

#include <ulvek/cred.h>
#include <ulvek/key.h>
#include <ulvek/sched.h>
#include <ulvek/timekeeping.h>
#include <ulvek/workqueue.h>

struct kmem_cache;

// The serial tree of live keys. guards: key_serial_tree
extern spinlock key_serial_lock;
extern rbtree_root key_serial_tree;
extern kmem_cache* key_jar;
extern mutex key_construction_mutex;
extern rw_semaphore key_types_sem;
extern list_link key_types_list;

extern rbtree_root key_user_tree;
extern spinlock key_user_lock;
extern key_user root_key_user;

extern int key_quota_maxkeys, key_quota_maxbytes, key_quota_root_maxkeys, key_quota_root_maxbytes;
extern int key_gc_delay;
extern work_item key_gc_work;

extern key_type key_type_dead;

// Search flags.
constexpr unsigned KEYRING_SEARCH_NO_STATE_CHECK = 0x01, KEYRING_SEARCH_DO_STATE_CHECK = 0x02,
                   KEYRING_SEARCH_NO_UPDATE_TIME = 0x04, KEYRING_SEARCH_NO_CHECK_PERM = 0x08,
                   KEYRING_SEARCH_DETECT_TOO_DEEP = 0x10, KEYRING_SEARCH_SKIP_EXPIRED = 0x20;

struct keyring_search_context {
    keyring_index_key index_key;
    const struct cred* cred;
    key_match_data match_data;
    unsigned flags;
    int (*iterator)(const void* object, void* iterator_data);
    int skipped_ret;
    bool possessed;
    key_ref_t result;
    key_time_t now;
};

// Lookup flags of lookup_user_key.
constexpr unsigned KEY_LOOKUP_CREATE = 0x1, KEY_LOOKUP_PARTIAL = 0x2, KEY_LOOKUP_FOR_UNLINK = 0x4;

// The request-key defaults (KEYCTL_SET_REQKEY_KEYRING).
constexpr int KEY_REQKEY_DEFL_NO_CHANGE = -1, KEY_REQKEY_DEFL_DEFAULT = 0, KEY_REQKEY_DEFL_THREAD_KEYRING = 1,
              KEY_REQKEY_DEFL_PROCESS_KEYRING = 2, KEY_REQKEY_DEFL_SESSION_KEYRING = 3,
              KEY_REQKEY_DEFL_USER_KEYRING = 4, KEY_REQKEY_DEFL_USER_SESSION_KEYRING = 5,
              KEY_REQKEY_DEFL_GROUP_KEYRING = 6, KEY_REQKEY_DEFL_REQUESTOR_KEYRING = 7;

// The payload of an authorisation key.
struct request_key_auth {
    key* target_key;
    key* dest_keyring;
    const struct cred* cred;
    void* callout_info;
    size_t callout_len;
    int pid;
};

// The box keeps no battery-backed clock, so the wall clock reads 0 for the
// first second after power-on; as 0 means "never" in a key's expiry, that
// second counts as the next one (a key revoked or rejected then still
// expires at once).
static inline key_time_t key_now() {
    key_time_t now = static_cast<key_time_t>(get_seconds());
    return now ? now : 1;
}

// The default-permission rule of add_key and request_key.
key_perm_t key_default_perm(const key_type* type);

key_user* key_user_lookup(u32 uid);
void key_user_put(key_user* user);
// Whether charging one more key of quotalen bytes fits the user's limits.
bool key_quota_fits(const key_user* user, unsigned quotalen);
key_type* key_type_lookup(const char* type);
void key_type_put(key_type* ktype);
key_ref_t key_lookup(key_serial_t id);
bool key_default_cmp(const key* k, const key_match_data* match_data);
// A search for a type and description with the default comparison (or the
// type's own): 0, or the type's match_preparse error.
int keyring_search_context_init(keyring_search_context* ctx, key_type* type, const char* description,
                                unsigned flags);
int __key_instantiate_and_link(key* k, key_preparsed_payload* prep, key* keyring, key* authkey,
                               assoc_array_edit** edit);
void key_set_index_key(keyring_index_key* index_key);
key_ref_t find_key_to_update(key_ref_t keyring_ref, const keyring_index_key* index_key);
key* find_keyring_by_name(const char* name, bool skip_perm_check);
// The user or user-session keyring the kernel made for uid under that name:
// a keyring a user made and named so is never taken for one.
key* find_uid_keyring(const char* name, u32 uid);
int __key_link_begin(key* keyring, const keyring_index_key* index_key, assoc_array_edit** edit);
// -EDEADLK when linking k into keyring would close a cycle, -ELOOP when too deep.
int __key_link_check_cycle(key* keyring, key* k);
void __key_link(key* k, assoc_array_edit** edit);
void __key_link_end(key* keyring, const keyring_index_key* index_key, assoc_array_edit* edit);
key_ref_t keyring_search_aux(key_ref_t keyring_ref, keyring_search_context* ctx);
key_ref_t search_my_process_keyrings(keyring_search_context* ctx);
key_ref_t search_process_keyrings(keyring_search_context* ctx);
void keyring_gc(key* keyring, key_time_t limit);
long keyring_read_serials(const key* keyring, char* buffer, size_t buflen);

int install_user_keyrings();
int install_thread_keyring_to_cred(cred* nw);
int install_process_keyring_to_cred(cred* nw);
int install_session_keyring_to_cred(cred* nw, key* keyring);
long join_session_keyring(const char* name);
long keyctl_session_to_parent();
long keyctl_set_reqkey_keyring(int reqkey_defl);

key_ref_t lookup_user_key(key_serial_t id, unsigned long flags, key_perm_t perm);
int key_task_permission(key_ref_t key_ref, const cred* c, key_perm_t perm);
static inline int key_permission(key_ref_t key_ref, key_perm_t perm) {
    return key_task_permission(key_ref, current_cred(), perm);
}

key* request_key_and_link(key_type* type, const char* description, const void* callout_info, size_t callout_len,
                          void* aux, key* dest_keyring, unsigned long flags);
key* request_key_auth_new(key* target, const void* callout_info, size_t callout_len, key* dest_keyring);
key* key_get_instantiation_authkey(key_serial_t target_id);
long keyctl_assume_authority(key_serial_t id);

// Sleep actions of the bit waits on a key's construction and the collector.
struct bit_wait_key;
int key_wait_bit(bit_wait_key* word);
int key_wait_bit_intr(bit_wait_key* word);

void key_schedule_gc(key_time_t gc_at);
void key_schedule_gc_links();
void key_gc_keytype(key_type* ktype);

// Wipes a kernel copy of user data before freeing it (payloads may be
// passwords).
void kvfree_sensitive(void* p, size_t len);
