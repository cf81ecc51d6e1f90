// The registry of NFS protocol versions and the NFS RPC program whose
// version table the registered versions fill.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/kmod.h>
#include <ulvek/mutex.h>
#include <ulvek/spinlock.h>
#include <ulvek/sunrpc/stats.h>

#include "internal.h"

namespace nfs {

namespace {
list_link nfs_versions = LIST_HEAD_INIT(nfs_versions);
DEFINE_SPINLOCK(nfs_version_lock);
DEFINE_MUTEX(nfs_version_mutex);
// Indexed by version number, so slots 0 to 4 exist; a slot is null while its version is not
// registered. The count of 5 in nfs_program must match this length.
const rpc_version* nfs_version[5] = {};
rpc_program_stats nfs_rpcstat = {&nfs_program, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Gives an error pointer, not null, when no entry matches. The lock is dropped before the caller
// uses the entry, so a version must stay registered while in use.
const nfs_subversion* find_nfs_version(u32 number) {
    spin_lock(&nfs_version_lock);
    nfs_subversion* v;
    list_for_each_entry(v, &nfs_versions, link) {
        if (v->rpc_ops->version == number) {
            spin_unlock(&nfs_version_lock);
            return v;
        }
    }
    spin_unlock(&nfs_version_lock);
    return static_cast<const nfs_subversion*>(ERR_PTR(-EPROTONOSUPPORT));
}
}  // namespace

const rpc_program nfs_program = {"nfs", NFS_PROGRAM, 5, nfs_version, &nfs_rpcstat, "nfs"};

void register_nfs_version(nfs_subversion* v) {
    spin_lock(&nfs_version_lock);
    list_add(&v->link, &nfs_versions);
    // The version must be below 5 to fit the table.
    nfs_version[v->rpc_ops->version] = v->rpc_vers;
    spin_unlock(&nfs_version_lock);
}

void unregister_nfs_version(nfs_subversion* v) {
    spin_lock(&nfs_version_lock);
    nfs_version[v->rpc_ops->version] = nullptr;
    list_del(&v->link);
    spin_unlock(&nfs_version_lock);
}

const nfs_subversion* get_nfs_version(u32 number) {
    const nfs_subversion* v = find_nfs_version(number);
    if (IS_ERR(v)) {
        // Loading a module can sleep, so requests are serialized by a mutex, not the spinlock.
        // Number 4 asks for "nfsv4"; the result is ignored because the second lookup decides.
        mutex_lock(&nfs_version_mutex);
        ignore_result(request_module("nfsv%d", number));
        v = find_nfs_version(number);
        mutex_unlock(&nfs_version_mutex);
    }
    return v;
}

// Versions are built in: there is no module reference to drop.
void put_nfs_version(const nfs_subversion*) {}

rpc_program_stats* nfs_rpc_stats() { return &nfs_rpcstat; }

}  // namespace nfs
