// System V IPC: the namespace record with one identifier table per kind,
// the header every object starts with, and the shared table operations.
#pragma once

#include <asm/atomic.h>
#include <ulvek/compiler.h>
#include <ulvek/idr.h>
#include <ulvek/rcupdate.h>
#include <ulvek/rwsem.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>

struct seq_file;

constexpr int IPC_PRIVATE = 0;
constexpr int IPC_CREAT = 0x200;
constexpr int IPC_EXCL = 0x400;
constexpr int IPC_NOWAIT = 0x800;
constexpr int IPC_RMID = 0;
constexpr int IPC_SET = 1;
constexpr int IPC_STAT = 2;
constexpr int IPC_INFO = 3;
constexpr int IPC_64 = 0x100;
constexpr int IPC_OLD = 0;

constexpr int IPCMNI = 32768;  // objects of one kind, and the identifier's slot range
constexpr int SEQ_MULTIPLIER = IPCMNI;

constexpr int IPC_SEM_IDS = 0;
constexpr int IPC_MSG_IDS = 1;
constexpr int IPC_SHM_IDS = 2;

struct ipc_perm_header {
    spinlock lock;  // guards: the object's state
    bool deleted;
    int id;
    int key;
    u32 uid, gid, cuid, cgid;
    u16 mode;
    unsigned long seq;
    void* security;
};

struct ipc_id_table {
    int in_use;
    u16 seq;
    rw_semaphore rwsem;  // serialises creation, removal and control
    idr ipcs_idr;
    int next_id;
};

struct ipc_ns {
    atomic_t count;
    ipc_id_table ids[3];
    int sem_ctls[4];  // semmsl, semmns, semopm, semmni
    int used_sems;
    u32 msg_ctlmax;
    u32 msg_ctlmnb;
    u32 msg_ctlmni;
    atomic_t msg_bytes;
    atomic_t msg_hdrs;
    unsigned long shm_ctlmax;
    unsigned long shm_ctlall;
    unsigned long shm_tot;
    int shm_ctlmni;
    int shm_rmid_forced;
};

extern ipc_ns init_ipc_ns;

// The 64-bit and the old user permission records.
struct ipc64_perm {
    s32 key;
    u32 uid, gid, cuid, cgid;
    u32 mode;
    u16 seq;
    u16 __pad1;
    u32 __unused1, __unused2;
};
static_assert(sizeof(ipc64_perm) == 36);

struct ipc_perm {
    s32 key;
    u32 uid, gid, cuid, cgid;
    u32 mode;
    u16 seq;
    u16 __pad;
};
static_assert(sizeof(ipc_perm) == 28);

struct ipc_create_params {
    int key;
    int flg;
    union {
        size_t size;  // shared memory
        int nsems;    // semaphores
    } u;
};

struct ipc_kind_ops {
    int (*getnew)(ipc_ns*, ipc_create_params*);
    int (*associate)(ipc_perm_header*, int);
    int (*more_checks)(ipc_perm_header*, ipc_create_params*);
};

extern "C" {
void ipc_init_ids(ipc_id_table* ids);
__must_check int ipc_addid(ipc_id_table* ids, ipc_perm_header* new_perm, int limit);
void ipc_rmid(ipc_id_table* ids, ipc_perm_header* ipcp);
__must_check int ipcget(ipc_ns* ns, ipc_id_table* ids, const ipc_kind_ops* ops, ipc_create_params* params);
int ipcperms(ipc_ns* ns, ipc_perm_header* ipcp, short flag);
ipc_perm_header* ipc_obtain_object(ipc_id_table* ids, int id);
ipc_perm_header* ipc_obtain_object_check(ipc_id_table* ids, int id);
ipc_perm_header* ipc_lock(ipc_id_table* ids, int id);
ipc_perm_header* ipcctl_pre_down_nolock(ipc_ns* ns, ipc_id_table* ids, int id, int cmd, ipc64_perm* perm, int extra_perm);
__must_check int ipc_update_perm(ipc64_perm* in, ipc_perm_header* out);
void kernel_to_ipc64_perm(ipc_perm_header* in, ipc64_perm* out);
void ipc64_perm_to_ipc_perm(ipc64_perm* in, ipc_perm* out);
int ipc_parse_version(int* cmd);
int ipc_get_maxid(ipc_id_table* ids);
void* ipc_alloc(int size);
void ipc_free(void* ptr, int size);
void* ipc_rcu_alloc(int size);
bool ipc_rcu_getref(void* ptr);
void ipc_rcu_putref(void* ptr, void (*func)(rcu_callback* head));
void ipc_rcu_free(rcu_callback* head);
rcu_callback* ipc_rcu_head(void* ptr);
void* ipc_rcu_object(rcu_callback* head);
void ipc_init_proc_interface(const char* path, const char* header, int ids, int (*show)(seq_file*, void*));
}

static inline int ipc_buildid(int id, unsigned long seq) { return static_cast<int>(SEQ_MULTIPLIER * seq + id); }
static inline int ipcid_to_idx(int id) { return id % SEQ_MULTIPLIER; }
static inline int ipcid_to_seqx(int id) { return id / SEQ_MULTIPLIER; }
static inline bool ipc_checkid(ipc_perm_header* ipcp, int uid) { return static_cast<unsigned long>(ipcid_to_seqx(uid)) != ipcp->seq; }
static inline void ipc_lock_object(ipc_perm_header* perm) { spin_lock(&perm->lock); }
static inline void ipc_unlock_object(ipc_perm_header* perm) { spin_unlock(&perm->lock); }
static inline void ipc_unlock(ipc_perm_header* perm) {
    spin_unlock(&perm->lock);
    rcu_read_unlock();
}
static inline bool ipc_valid_object(ipc_perm_header* perm) { return !perm->deleted; }
