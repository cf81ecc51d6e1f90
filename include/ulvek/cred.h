// Task credentials (copy on write: prepare, edit, commit), the per-user
// accounting record and the supplementary group list.
#pragma once

#include <asm/atomic.h>
#include <ulvek/list.h>
#include <ulvek/rcupdate.h>
#include <ulvek/types.h>

using kuid_t = u32;
using kgid_t = u32;
constexpr kuid_t GLOBAL_ROOT_UID = 0;
constexpr kgid_t GLOBAL_ROOT_GID = 0;
constexpr u32 INVALID_UID = 0xFFFFFFFF;
// What an id that was never set shows as to user space: the overflow ids
// (kernel.overflowuid and kernel.overflowgid, 65534 at start). File systems
// with 16-bit ids store fs.overflowuid and fs.overflowgid for larger ones.
constexpr u32 OVERFLOW_ID = 65534;
extern "C" int overflowuid, overflowgid, fs_overflowuid, fs_overflowgid;
inline u32 shown_id(u32 id) { return id == INVALID_UID ? static_cast<u32>(overflowuid) : id; }
inline u32 shown_gid(u32 id) { return id == INVALID_UID ? static_cast<u32>(overflowgid) : id; }

struct kernel_cap_t {
    u32 cap[2];
};

struct user_struct {
    atomic_t __count;
    atomic_t processes;
    atomic_t sigpending;
    hash_list_link uidhash_node;
    kuid_t uid;
    atomic_t epoll_watches;  // epoll items this user registered
    atomic_t inotify_watches;
    atomic_t inotify_devs;
    atomic_t fanotify_listeners;  // fanotify instances this user holds
    unsigned long locked_shm;  // System V shared memory locked in memory, in pages; guards: shm_lock_user
    struct key* uid_keyring;      // "_uid.N"; made on first need, under key_user_keyring_mutex
    struct key* session_keyring;  // "_uid_ses.N", the session keyring of tasks without one
};
using user_acct = user_struct;

struct group_info {
    atomic_t usage;
    int ngroups;
    kgid_t gid[];  // sorted
};

struct cred {
    atomic_t usage;
    kuid_t uid, suid, euid, fsuid;
    kgid_t gid, sgid, egid, fsgid;
    u32 securebits;
    kernel_cap_t cap_inheritable, cap_permitted, cap_effective, cap_bset;
    user_struct* user;
    struct group_info* group_info;
    // Keyrings (each a counted reference or null) and the request-key default.
    u8 jit_keyring;
    struct key* session_keyring;  // published with RCU ordering
    struct key* process_keyring;
    struct key* thread_keyring;
    struct key* request_key_auth;  // the authority assumed to construct a key
    rcu_callback rcu;
};

struct task_struct;
struct file;
struct inode;

extern "C" {
extern cred init_cred;
extern user_struct root_user;
extern group_info init_groups;

cred* prepare_creds();
// For a kernel service: a copy of daemon's objective credentials (init's
// for null) without keyrings.
cred* prepare_kernel_cred(task_struct* daemon);
// Zero-filled with one reference; the caller fills every field it needs.
cred* cred_alloc_blank();
// task's objective credentials with a reference taken.
const cred* get_task_cred(task_struct* task);
int set_security_override(cred* nw, u32 secid);
int set_security_override_from_ctx(cred* nw, const char* secctx);
// Files the holder creates belong to in's owner and group.
int set_create_files_as(cred* nw, struct inode* in);
cred* prepare_exec_creds();
int commit_creds(cred* new_cred);
void abort_creds(cred* c);
// Acting credentials for a while (the real ones stay): returns the old ones for revert_creds.
const cred* override_creds(const cred* c);
void revert_creds(const cred* old);
void __put_cred(cred* c);
int copy_creds(task_struct* p, unsigned long clone_flags);
void exit_creds(task_struct* tsk);
user_struct* alloc_uid(kuid_t uid);
// The account of uid with a reference taken, or null when none exists.
user_struct* find_user(kuid_t uid);
void free_uid(user_struct* up);
bool capable(int cap);
// A capability over an inode: with the one user namespace every owner and
// group of an inode maps, so it is the plain capability.
static inline bool capable_wrt_inode_uidgid(const inode*, int cap) { return capable(cap); }
bool has_capability(task_struct* t, int cap);
bool has_capability_noaudit(task_struct* t, int cap);
bool file_ns_capable(const file* f, int cap);
bool groups_search(const group_info* gi, kgid_t grp);
// grp is the current fs gid (in_group_p) or effective gid (in_egroup_p),
// or one of the current supplementary groups.
bool in_group_p(kgid_t grp);
bool in_egroup_p(kgid_t grp);
// The caller may replace its supplementary groups.
bool may_setgroups();
// A list for n ids with one reference; the ids are the caller's to fill.
group_info* groups_alloc(int n);
// Sorts the list and makes it the new credentials' (a reference taken).
void set_groups(cred* nw, group_info* gi);
__must_check int set_current_groups(group_info* gi);
void groups_free(group_info* gi);
}

static inline cred* get_cred(const cred* c) {
    auto* nc = const_cast<cred*>(c);
    atomic_inc(&nc->usage);
    return nc;
}
static inline void put_cred(const cred* c) {
    auto* nc = const_cast<cred*>(c);
    if (atomic_dec_and_test(&nc->usage)) __put_cred(nc);
}
static inline user_struct* get_uid(user_struct* u) {
    atomic_inc(&u->__count);
    return u;
}
// Whether the user runs at least limit processes (compared unsigned: a
// limit of 2^31 or more never binds).
static inline bool processes_at_limit(user_struct* u, unsigned long limit) {
    return static_cast<unsigned long>(atomic_read(&u->processes)) >= limit;
}
static inline void get_group_info(group_info* gi) { atomic_inc(&gi->usage); }
static inline void put_group_info(group_info* gi) {
    if (atomic_dec_and_test(&gi->usage)) groups_free(gi);
}
static inline bool cap_raised(kernel_cap_t c, int cap) { return (c.cap[cap >> 5] >> (cap & 31)) & 1; }
// Every capability of a is also in set.
static inline bool cap_issubset(kernel_cap_t a, kernel_cap_t set) {
    return !(a.cap[0] & ~set.cap[0]) && !(a.cap[1] & ~set.cap[1]);
}

constexpr int CAP_CHOWN = 0;
constexpr int CAP_DAC_OVERRIDE = 1;
constexpr int CAP_KILL = 5;
constexpr int CAP_SETGID = 6;
constexpr int CAP_SETUID = 7;
constexpr int CAP_SETPCAP = 8;
constexpr int CAP_NET_BIND_SERVICE = 10;
constexpr int CAP_NET_ADMIN = 12;
constexpr int CAP_NET_RAW = 13;
constexpr int CAP_SYS_MODULE = 16;
constexpr int CAP_SYS_RAWIO = 17;
constexpr int CAP_SYS_PTRACE = 19;
constexpr int CAP_SYS_ADMIN = 21;
constexpr int CAP_SYS_NICE = 23;
constexpr int CAP_SYS_RESOURCE = 24;
constexpr int CAP_SYS_TIME = 25;
constexpr int CAP_SYSLOG = 34;
constexpr int CAP_LAST_CAP = 37;

#define current_cred() (current->cred)
#define current_uid() (current_cred()->uid)
#define current_euid() (current_cred()->euid)
#define current_user() (current_cred()->user)
