// The files remote clients lock: one record per NFS file handle, opened
// once through the NFS server's binding and closed when nothing refers to
// it; and the walk that drops or marks the locks, blocks and shares of
// chosen hosts on every file.
#include <uapi/ulvek/in.h>
#include <ulvek/errno.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "lockd.h"
#include <ulvek/export.h>

namespace lockd {

namespace {

constexpr int FILE_NRHASH = 128;

constinit DEFINE_MUTEX(nlm_file_mutex);  // guards: nlm_files, each file's count
constinit list_link nlm_files[FILE_NRHASH];
constinit bool files_ready;

// The first 32 bytes, whatever the handle's length: the decoders zero the
// rest of the data area.
unsigned file_hash(const svc_fh_bytes* f) {
    static_assert(sizeof(f->data) >= 32);
    unsigned h = 0;
    for (u32 i = 0; i < 32; i++) h += f->data[i];
    return h & (FILE_NRHASH - 1);
}

bool same_fh(const svc_fh_bytes* a, const svc_fh_bytes* b) {
    return a->size == b->size && !memcmp(a->data, b->data, a->size);
}

void files_init() {
    if (files_ready) return;
    for (auto& l : nlm_files) INIT_LIST_HEAD(&l);
    files_ready = true;
}

// Drops the host's locks on the file (or marks the host in use).
int nlm_traverse_locks(void* data, nlm_file* file, nlm_host_match_fn_t match) {
    inode* i = file_inode(file->f);
    file_lock_ctx* ctx = i->i_flctx;
    if (!ctx) return 0;
again:
    spin_lock(&ctx->flc_lock);
    file_lock* fl;
    list_for_each_entry(fl, &ctx->flc_posix, fl_list) {
        if (fl->fl_lmops != &nlmsvc_lock_operations) continue;
        auto* lockhost = static_cast<nlm_host*>(fl->fl_owner);
        if (!match(lockhost, data)) continue;
        // The unlock below covers offsets from 0 only; a lock outside it
        // would be found again for ever.
        if (fl->fl_start < 0) continue;
        file_lock lock;
        locks_init_lock(&lock);
        lock.fl_type = F_UNLCK;
        lock.fl_flags = FL_POSIX;
        lock.fl_owner = fl->fl_owner;
        lock.fl_pid = fl->fl_pid;
        lock.fl_lmops = &nlmsvc_lock_operations;
        lock.fl_start = 0;
        lock.fl_end = OFFSET_MAX;
        spin_unlock(&ctx->flc_lock);
        if (vfs_lock_file(file->f, 6 /* F_SETLK */, &lock, nullptr)) {
            printk(KERN_DEFAULT "lockd: unlock failure in %s:%d\n", "fs/lockd/svcsubs.cpp", __LINE__);
            return 1;
        }
        goto again;
    }
    spin_unlock(&ctx->flc_lock);
    return 0;
}

int nlm_inspect_file(void* data, nlm_file* file, nlm_host_match_fn_t match) {
    nlmsvc_traverse_blocks(data, file, match);
    nlmsvc_traverse_shares(data, file, match);
    return nlm_traverse_locks(data, file, match);
}

bool nlm_file_inuse(nlm_file* file) {
    if (file->count || !list_empty(&file->blocks) || file->shares) return true;
    file_lock_ctx* ctx = file_inode(file->f)->i_flctx;
    if (!ctx) return false;
    bool used = false;
    spin_lock(&ctx->flc_lock);
    file_lock* fl;
    list_for_each_entry(fl, &ctx->flc_posix, fl_list)
        if (fl->fl_lmops == &nlmsvc_lock_operations) used = true;
    spin_unlock(&ctx->flc_lock);
    return used;
}

void free_file(nlm_file* file) {
    list_del(&file->hash_link);
    nlmsvc_ops->fclose(file->f);
    kfree(file);
}

// Matches nothing: every host it is asked about holds something here.
int nlmsvc_mark_host(nlm_host* lockhost, void*) {
    lockhost->in_use = true;
    return 0;
}

int nlmsvc_always_match(nlm_host*, void*) { return 1; }

// Every lock owner here is a remote client. Its monitor stays registered
// with the status daemon when the host record goes later, so that the
// client's reboot notice still reaches a restarted lock manager.
int nlmsvc_is_client(nlm_host* lockhost, void*) {
    if (lockhost->nsm) lockhost->nsm->sticky = true;
    return 1;
}

int nlmsvc_same_host(nlm_host* lockhost, void* data) { return lockhost == data; }

int nlmsvc_match_ip(nlm_host* lockhost, void* data) {
    return nlm_same_addr(svc_sa(&lockhost->addr), static_cast<const sockaddr*>(data));
}

int nlmsvc_match_sb(void* datap, nlm_file* file) { return file_inode(file->f)->i_sb == datap; }

}  // namespace

u32 nlm_lookup_file(svc_rqst* rqstp, nlm_file** result, const svc_fh_bytes* f) {
    mutex_lock(&nlm_file_mutex);
    files_init();
    unsigned h = file_hash(f);
    nlm_file* file;
    list_for_each_entry(file, &nlm_files[h], hash_link) {
        if (!same_fh(&file->fh, f)) continue;
        file->count++;
        *result = file;
        mutex_unlock(&nlm_file_mutex);
        return 0;
    }
    u32 status = nlm_status(NLM_LCK_DENIED_NOLOCKS);
    file = static_cast<nlm_file*>(kzalloc(sizeof(nlm_file), GFP_KERNEL));
    if (file) {
        file->fh = *f;
        mutex_init(&file->f_mutex);
        INIT_LIST_HEAD(&file->blocks);
        svc_fh_bytes copy = *f;
        status = nlmsvc_ops->fopen(rqstp, &copy, &file->f);
        if (status) {
            kfree(file);
        } else {
            list_add(&file->hash_link, &nlm_files[h]);
            file->count = 1;
            *result = file;
        }
    }
    mutex_unlock(&nlm_file_mutex);
    return status;
}

void nlm_release_file(nlm_file* file) {
    if (!file) return;
    mutex_lock(&nlm_file_mutex);
    if (--file->count == 0 && !nlm_file_inuse(file)) free_file(file);
    mutex_unlock(&nlm_file_mutex);
}

int nlm_traverse_files(void* data, nlm_host_match_fn_t match, int (*is_failover_file)(void*, nlm_file*)) {
    int ret = 0;
    mutex_lock(&nlm_file_mutex);
    files_init();
    for (auto& b : nlm_files) {
        list_link* pos = b.next;
        while (pos != &b) {
            nlm_file* file = list_entry(pos, nlm_file, hash_link);
            if (is_failover_file && !is_failover_file(data, file)) {
                pos = pos->next;
                continue;
            }
            file->count++;
            mutex_unlock(&nlm_file_mutex);
            if (nlm_inspect_file(data, file, match)) ret = 1;
            mutex_lock(&nlm_file_mutex);
            // The successor is read only now: while the mutex was free,
            // the one seen before may have been released and freed.
            pos = pos->next;
            file->count--;
            if (!nlm_file_inuse(file)) free_file(file);
        }
    }
    mutex_unlock(&nlm_file_mutex);
    return ret;
}

// A walk that removes nothing: each block, share and lock marks its host.
void nlmsvc_mark_resources() { nlm_traverse_files(nullptr, nlmsvc_mark_host, nullptr); }

void nlmsvc_free_host_resources(nlm_host* host) {
    if (nlm_traverse_files(host, nlmsvc_same_host, nullptr))
        pr_warn("lockd: couldn't remove all locks held by %s\n", host->name);
}

void nlmsvc_invalidate_all() { nlm_traverse_files(nullptr, nlmsvc_is_client, nullptr); }

int nlm_unlock_all_by_sb(super_block* sb) {
    return nlm_traverse_files(sb, nlmsvc_always_match, nlmsvc_match_sb) ? -EIO : 0;
}

int nlm_unlock_all_by_ip(const sockaddr* sap) {
    return nlm_traverse_files(const_cast<sockaddr*>(sap), nlmsvc_match_ip, nullptr) ? -EIO : 0;
}

}  // namespace lockd

extern "C" int nlmsvc_unlock_all_by_sb(super_block* sb) { return lockd::nlm_unlock_all_by_sb(sb); }
EXPORT_SYMBOL(nlmsvc_unlock_all_by_sb);

extern "C" int nlmsvc_unlock_all_by_ip(const sockaddr* sap) { return lockd::nlm_unlock_all_by_ip(sap); }
