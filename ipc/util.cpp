// System V IPC identifiers: tables from slot index to object, identifiers
// made of a slot and a sequence number, lookup by key with the create and
// exclusive rules, permission checks, the user permission records and the
// reference-counted, grace-period-freed objects.
#include <asm/uaccess.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/err.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/ipc.h>
#include <ulvek/proc_fs.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/vmalloc.h>

#include "util.h"

namespace {

constexpr int CAP_IPC_OWNER = 15;

// The header in front of every object: its deferred-free record and count.
struct ipc_rcu {
    rcu_callback rcu;
    atomic_t refcount;
} __aligned(8);

ipc_rcu* container_of_obj(void* ptr) { return static_cast<ipc_rcu*>(ptr) - 1; }

bool caller_in_group(u32 gid) {
    const cred* c = current_cred();
    return c->egid == gid || groups_search(c->group_info, gid);
}

// The object with this key, locked; null when none.
ipc_perm_header* ipc_findkey(ipc_id_table* ids, int key) {
    int total = 0;
    for (int next_id = 0; total < ids->in_use && next_id < IPCMNI; next_id++) {
        auto* ipc = static_cast<ipc_perm_header*>(idr_find(&ids->ipcs_idr, next_id));
        if (!ipc) continue;
        if (ipc->key != key) {
            total++;
            continue;
        }
        rcu_read_lock();
        ipc_lock_object(ipc);
        return ipc;
    }
    return nullptr;
}

int ipcget_new(ipc_ns* ns, ipc_id_table* ids, const ipc_kind_ops* ops, ipc_create_params* params) {
    down_write(&ids->rwsem);
    int err = ops->getnew(ns, params);
    up_write(&ids->rwsem);
    return err;
}

int ipc_check_perms(ipc_ns* ns, ipc_perm_header* ipcp, const ipc_kind_ops* ops, ipc_create_params* params) {
    if (ipcperms(ns, ipcp, static_cast<short>(params->flg))) return -EACCES;
    int err = ops->associate ? ops->associate(ipcp, params->flg) : 0;
    return err ? err : ipcp->id;
}

int ipcget_public(ipc_ns* ns, ipc_id_table* ids, const ipc_kind_ops* ops, ipc_create_params* params) {
    int flg = params->flg;
    int err;
    down_write(&ids->rwsem);
    ipc_perm_header* ipcp = ipc_findkey(ids, params->key);
    if (!ipcp) {
        err = (flg & IPC_CREAT) ? ops->getnew(ns, params) : -ENOENT;
    } else {
        if ((flg & IPC_CREAT) && (flg & IPC_EXCL)) {
            err = -EEXIST;
        } else {
            err = 0;
            if (ops->more_checks) err = ops->more_checks(ipcp, params);
            if (!err) err = ipc_check_perms(ns, ipcp, ops, params);
        }
        ipc_unlock(ipcp);
    }
    up_write(&ids->rwsem);
    return err;
}

}  // namespace

void ipc_init_ids(ipc_id_table* ids) {
    ids->in_use = 0;
    ids->seq = 0;
    ids->next_id = -1;
    init_rwsem(&ids->rwsem);
    idr_init(&ids->ipcs_idr);
}

int ipc_addid(ipc_id_table* ids, ipc_perm_header* new_perm, int size) {
    if (size > IPCMNI) size = IPCMNI;
    if (ids->in_use >= size) return -ENOSPC;
    idr_preload(GFP_KERNEL);
    spin_lock_init(&new_perm->lock);
    new_perm->deleted = false;
    rcu_read_lock();
    spin_lock(&new_perm->lock);
    int next = ids->next_id < 0 ? 0 : ipcid_to_idx(ids->next_id);
    int id = idr_alloc(&ids->ipcs_idr, new_perm, next, 0, GFP_ATOMIC);
    idr_preload_done();
    if (id < 0) {
        spin_unlock(&new_perm->lock);
        rcu_read_unlock();
        return id;
    }
    if (id >= IPCMNI) {
        idr_remove(&ids->ipcs_idr, id);
        spin_unlock(&new_perm->lock);
        rcu_read_unlock();
        return -ENOSPC;
    }
    ids->in_use++;
    const cred* c = current_cred();
    new_perm->cuid = new_perm->uid = c->euid;
    new_perm->gid = new_perm->cgid = c->egid;
    new_perm->seq = ids->seq++;
    new_perm->id = ipc_buildid(id, new_perm->seq);
    return id;
}

void ipc_rmid(ipc_id_table* ids, ipc_perm_header* ipcp) {
    idr_remove(&ids->ipcs_idr, ipcid_to_idx(ipcp->id));
    ids->in_use--;
    ipcp->deleted = true;
}

int ipcget(ipc_ns* ns, ipc_id_table* ids, const ipc_kind_ops* ops, ipc_create_params* params) {
    if (params->key == IPC_PRIVATE) return ipcget_new(ns, ids, ops, params);
    return ipcget_public(ns, ids, ops, params);
}

int ipcperms(ipc_ns*, ipc_perm_header* ipcp, short flag) {
    int requested = (flag >> 6 | flag >> 3 | flag) & 7;
    int granted = ipcp->mode;
    u32 euid = current_euid();
    if (euid == ipcp->cuid || euid == ipcp->uid)
        granted >>= 6;
    else if (caller_in_group(ipcp->cgid) || caller_in_group(ipcp->gid))
        granted >>= 3;
    if ((requested & ~granted & 0007) && !capable(CAP_IPC_OWNER)) return -1;
    return 0;
}

ipc_perm_header* ipc_obtain_object(ipc_id_table* ids, int id) {
    int lid = ipcid_to_idx(id);
    if (lid < 0) return static_cast<ipc_perm_header*>(ERR_PTR(-EINVAL));
    auto* out = static_cast<ipc_perm_header*>(idr_find(&ids->ipcs_idr, lid));
    if (!out) return static_cast<ipc_perm_header*>(ERR_PTR(-EINVAL));
    return out;
}

ipc_perm_header* ipc_obtain_object_check(ipc_id_table* ids, int id) {
    ipc_perm_header* out = ipc_obtain_object(ids, id);
    if (IS_ERR(out)) return out;
    if (ipc_checkid(out, id)) return static_cast<ipc_perm_header*>(ERR_PTR(-EIDRM));
    return out;
}

ipc_perm_header* ipc_lock(ipc_id_table* ids, int id) {
    rcu_read_lock();
    ipc_perm_header* out = ipc_obtain_object(ids, id);
    if (IS_ERR(out)) {
        rcu_read_unlock();
        return out;
    }
    spin_lock(&out->lock);
    if (!out->deleted) return out;
    spin_unlock(&out->lock);
    rcu_read_unlock();
    return static_cast<ipc_perm_header*>(ERR_PTR(-EINVAL));
}

ipc_perm_header* ipcctl_pre_down_nolock(ipc_ns*, ipc_id_table* ids, int id, int, ipc64_perm* perm, int) {
    ipc_perm_header* ipcp = ipc_obtain_object_check(ids, id);
    if (IS_ERR(ipcp)) return ipcp;
    u32 euid = current_euid();
    if (euid == ipcp->cuid || euid == ipcp->uid || capable(CAP_SYS_ADMIN)) return ipcp;
    (void)perm;
    return static_cast<ipc_perm_header*>(ERR_PTR(-EPERM));
}

int ipc_update_perm(ipc64_perm* in, ipc_perm_header* out) {
    // Every 32-bit id maps in the one user namespace except the invalid one.
    if (in->uid == static_cast<u32>(-1) || in->gid == static_cast<u32>(-1)) return -EINVAL;
    out->uid = in->uid;
    out->gid = in->gid;
    out->mode = static_cast<u16>((out->mode & ~0777) | (in->mode & 0777));
    return 0;
}

void kernel_to_ipc64_perm(ipc_perm_header* in, ipc64_perm* out) {
    *out = {};
    out->key = in->key;
    out->uid = in->uid;
    out->gid = in->gid;
    out->cuid = in->cuid;
    out->cgid = in->cgid;
    out->mode = in->mode;
    out->seq = static_cast<u16>(in->seq);
}

void ipc64_perm_to_ipc_perm(ipc64_perm* in, ipc_perm* out) {
    *out = {};
    out->key = in->key;
    out->uid = in->uid;
    out->gid = in->gid;
    out->cuid = in->cuid;
    out->cgid = in->cgid;
    out->mode = in->mode;
    out->seq = in->seq;
}

int ipc_parse_version(int* cmd) {
    if (*cmd & IPC_64) {
        *cmd ^= IPC_64;
        return IPC_64;
    }
    return IPC_OLD;
}

int ipc_get_maxid(ipc_id_table* ids) {
    if (ids->in_use == 0) return -1;
    if (ids->in_use == IPCMNI) return IPCMNI - 1;
    int max_id = -1;
    int total = 0;
    for (int id = 0; id < IPCMNI && total < ids->in_use; id++) {
        if (idr_find(&ids->ipcs_idr, id)) {
            max_id = id;
            total++;
        }
    }
    return max_id;
}

void* ipc_alloc(int size) {
    if (size > static_cast<int>(PAGE_SIZE)) return vmalloc(size);
    return kmalloc(size, GFP_KERNEL);
}

void ipc_free(void* ptr, int size) {
    if (size > static_cast<int>(PAGE_SIZE))
        vfree(ptr);
    else
        kfree(ptr);
}

void* ipc_rcu_alloc(int size) {
    size_t total = sizeof(ipc_rcu) + size;
    auto* out = static_cast<ipc_rcu*>(total > PAGE_SIZE ? vzalloc(total) : kzalloc(total, GFP_KERNEL));
    if (!out) return nullptr;
    atomic_set(&out->refcount, 1);
    return out + 1;
}

bool ipc_rcu_getref(void* ptr) { return atomic_add_unless(&container_of_obj(ptr)->refcount, 1, 0); }

void ipc_rcu_putref(void* ptr, void (*func)(rcu_callback* head)) {
    ipc_rcu* p = container_of_obj(ptr);
    if (!atomic_dec_and_test(&p->refcount)) return;
    call_rcu(&p->rcu, func);
}

rcu_callback* ipc_rcu_head(void* ptr) { return &container_of_obj(ptr)->rcu; }
void* ipc_rcu_object(rcu_callback* head) { return container_of(head, ipc_rcu, rcu) + 1; }

void ipc_rcu_free(rcu_callback* head) {
    ipc_rcu* p = container_of(head, ipc_rcu, rcu);
    if (is_vmalloc_addr(p))
        vfree(p);
    else
        kfree(p);
}

// ---- /proc/sysvipc ----

namespace {

struct ipc_proc_iface {
    const char* path;
    const char* header;
    int ids;
    int (*show)(seq_file*, void*);
};

// The next object at slot *pos or above, with its lock held.
ipc_perm_header* sysvipc_find_ipc(ipc_id_table* ids, loff_t pos, loff_t* new_pos) {
    int total = 0;
    for (int id = 0; id < pos && total < ids->in_use; id++)
        if (idr_find(&ids->ipcs_idr, id)) total++;
    if (total >= ids->in_use) return nullptr;
    for (; pos < IPCMNI; pos++) {
        auto* ipc = static_cast<ipc_perm_header*>(idr_find(&ids->ipcs_idr, static_cast<int>(pos)));
        if (ipc) {
            *new_pos = pos + 1;
            rcu_read_lock();
            ipc_lock_object(ipc);
            return ipc;
        }
    }
    return nullptr;
}

void* sysvipc_proc_start(seq_file* s, loff_t* pos) {
    auto* iface = static_cast<ipc_proc_iface*>(s->private_data);
    ipc_id_table* ids = &init_ipc_ns.ids[iface->ids];
    down_read(&ids->rwsem);
    if (*pos < 0) return nullptr;
    if (*pos == 0) return SEQ_HEAD_TOKEN;
    return sysvipc_find_ipc(ids, *pos - 1, pos);
}

void* sysvipc_proc_next(seq_file* s, void* it, loff_t* pos) {
    auto* iface = static_cast<ipc_proc_iface*>(s->private_data);
    auto* ipc = static_cast<ipc_perm_header*>(it);
    if (ipc && ipc != SEQ_HEAD_TOKEN) ipc_unlock(ipc);
    return sysvipc_find_ipc(&init_ipc_ns.ids[iface->ids], *pos, pos);
}

void sysvipc_proc_stop(seq_file* s, void* it) {
    auto* iface = static_cast<ipc_proc_iface*>(s->private_data);
    auto* ipc = static_cast<ipc_perm_header*>(it);
    if (ipc && ipc != SEQ_HEAD_TOKEN) ipc_unlock(ipc);
    up_read(&init_ipc_ns.ids[iface->ids].rwsem);
}

int sysvipc_proc_show(seq_file* s, void* it) {
    auto* iface = static_cast<ipc_proc_iface*>(s->private_data);
    if (it == SEQ_HEAD_TOKEN) {
        seq_puts(s, iface->header);
        return 0;
    }
    return iface->show(s, it);
}

constexpr seq_operations sysvipc_proc_seqops = {
    .start = sysvipc_proc_start,
    .stop = sysvipc_proc_stop,
    .next = sysvipc_proc_next,
    .show = sysvipc_proc_show,
};

int sysvipc_proc_open(inode* i, file* f) {
    int err = seq_open(f, &sysvipc_proc_seqops);
    if (err) return err;
    static_cast<seq_file*>(f->private_data)->private_data = PDE_DATA(i);
    return 0;
}

const file_operations sysvipc_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = sysvipc_proc_open,
    .release = seq_release,
};

}  // namespace

void ipc_init_proc_interface(const char* path, const char* header, int ids, int (*show)(seq_file*, void*)) {
    auto* iface = static_cast<ipc_proc_iface*>(kmalloc(sizeof(ipc_proc_iface), GFP_KERNEL));
    if (!iface) return;
    *iface = {path, header, ids, show};
    if (!proc_create_data(path, 0444, nullptr, &sysvipc_proc_fops, iface)) kfree(iface);
}
