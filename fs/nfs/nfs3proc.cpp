// The version-3 operations: each fills one procedure's records, runs the
// call (again after 5 s while the server answers "jukebox") and feeds the
// attributes that come back into the inode cache.
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/freezer.h>
#include <ulvek/fs_struct.h>
#include <ulvek/jiffies.h>
#include <ulvek/namei.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/posix_acl.h>

#include "nfs3_args.h"

namespace nfs {

int nfs3_decode_dirent(xdr_stream* xdr, nfs_dir_entry* e, bool plus);

namespace {

constexpr long NFS_JUKEBOX_RETRY_TIME = 5 * HZ;

// The wait between tries holds nothing, so the freezer need not wait for
// it: a suspend goes ahead while the server keeps answering "jukebox".
int nfs3_rpc_wrapper(rpc_clnt* clnt, rpc_message* msg) {
    for (;;) {
        const int res = rpc_call_sync(clnt, msg, 0);
        if (res != -EJUKEBOX) return res;
        freezer_do_not_count();
        schedule_timeout_killable(NFS_JUKEBOX_RETRY_TIME);
        freezer_count();
        if (fatal_signal_pending(current)) return -ERESTARTSYS;
    }
}

int call(inode* i, u32 proc, void* arg, void* res) {
    rpc_message msg = {&nfs3_procedures[proc], arg, res, nullptr};
    return nfs3_rpc_wrapper(NFS_CLIENT(i), &msg);
}

int server_call(rpc_clnt* c, u32 proc, void* arg, void* res) {
    rpc_message msg = {&nfs3_procedures[proc], arg, res, nullptr};
    return nfs3_rpc_wrapper(c, &msg);
}

int nfs3_proc_fsinfo(nfs_server* s, nfs_fh* fh, nfs_fsinfo_res* info) {
    nfs_fattr_init(info->fattr);
    int st = server_call(s->rpc, NFS3PROC_FSINFO, fh, info);
    if (st && s->owner_client->rpc != s->rpc) {
        nfs_fattr_init(info->fattr);
        st = server_call(s->owner_client->rpc, NFS3PROC_FSINFO, fh, info);
    }
    return st;
}

int nfs3_proc_getattr(nfs_server* s, nfs_fh* fh, nfs_fattr* f) {
    nfs_fattr_init(f);
    return server_call(s->rpc, NFS3PROC_GETATTR, fh, f);
}

int do_proc_get_root(rpc_clnt* c, nfs_fh* fh, nfs_fsinfo_res* info) {
    nfs_fattr_init(info->fattr);
    int st = server_call(c, NFS3PROC_FSINFO, fh, info);
    if (st == 0 && !(info->fattr->present & ATTR_BASIC_SET)) st = server_call(c, NFS3PROC_GETATTR, fh, info->fattr);
    return st;
}

int nfs3_proc_get_root(nfs_server* s, nfs_fh* fh, nfs_fsinfo_res* info) {
    int st = do_proc_get_root(s->rpc, fh, info);
    if (st && s->owner_client->rpc != s->rpc) st = do_proc_get_root(s->owner_client->rpc, fh, info);
    return st;
}

int nfs3_proc_setattr(dentry* d, nfs_fattr* f, iattr* sattr) {
    inode* i = d->d_inode;
    nfs3_sattrargs arg = {NFS_FH(i), sattr};
    nfs_fattr_init(f);
    rpc_message msg = {&nfs3_procedures[NFS3PROC_SETATTR], &arg, f, nfs_iattr_opener_cred(sattr)};
    const int st = nfs3_rpc_wrapper(NFS_CLIENT(i), &msg);
    if (st == 0) nfs_setattr_update_inode(i, sattr, f);
    return st;
}

int nfs3_proc_lookup(inode* dir, const qstr* name, nfs_fh* fh, nfs_fattr* f) {
    nfs_fattr* dir_attr = nfs_alloc_fattr();
    if (!dir_attr) return -ENOMEM;
    nfs3_diropargs arg = {NFS_FH(dir), reinterpret_cast<const char*>(name->name), name->len};
    nfs3_diropres res = {dir_attr, fh, f};
    nfs_fattr_init(f);
    int st = call(dir, NFS3PROC_LOOKUP, &arg, &res);
    ignore_result(nfs_refresh_inode(dir, dir_attr));
    if (st >= 0 && !(f->present & ATTR_BASIC_SET)) st = call(dir, NFS3PROC_GETATTR, fh, f);
    nfs_free_fattr(dir_attr);
    return st;
}

constexpr u32 ACCESS3_READ = 0x1, ACCESS3_LOOKUP = 0x2, ACCESS3_MODIFY = 0x4, ACCESS3_EXTEND = 0x8,
              ACCESS3_DELETE = 0x10, ACCESS3_EXECUTE = 0x20;

int nfs3_proc_access(inode* i, const cred*, int* mask) {
    u32 want = 0;
    if (*mask & PERM_READ) want |= ACCESS3_READ;
    if (S_ISDIR(i->i_mode)) {
        if (*mask & PERM_WRITE) want |= ACCESS3_MODIFY | ACCESS3_EXTEND | ACCESS3_DELETE;
        if (*mask & PERM_EXEC) want |= ACCESS3_LOOKUP;
    } else {
        if (*mask & PERM_WRITE) want |= ACCESS3_MODIFY | ACCESS3_EXTEND;
        if (*mask & PERM_EXEC) want |= ACCESS3_EXECUTE;
    }
    nfs_fattr* f = nfs_alloc_fattr();
    if (!f) return -ENOMEM;
    nfs3_accessargs arg = {NFS_FH(i), want};
    nfs3_accessres res = {f, 0};
    const int st = call(i, NFS3PROC_ACCESS, &arg, &res);
    ignore_result(nfs_refresh_inode(i, f));
    if (st == 0) {
        int m = 0;
        if (res.access & ACCESS3_READ) m |= PERM_READ;
        if (res.access & (ACCESS3_MODIFY | ACCESS3_EXTEND | ACCESS3_DELETE)) m |= PERM_WRITE;
        if (res.access & (ACCESS3_LOOKUP | ACCESS3_EXECUTE)) m |= PERM_EXEC;
        *mask = m;
    }
    nfs_free_fattr(f);
    return st;
}

int nfs3_proc_readlink(inode* i, page* p, u32 pgbase, u32 pglen) {
    nfs_fattr* f = nfs_alloc_fattr();
    if (!f) return -ENOMEM;
    nfs3_readlinkargs arg = {NFS_FH(i), pgbase, pglen, &p};
    const int st = call(i, NFS3PROC_READLINK, &arg, f);
    ignore_result(nfs_refresh_inode(i, f));
    nfs_free_fattr(f);
    return st;
}

// One create-family call: its message, arguments and embedded results.
struct nfs3_create_call {
    union {
        nfs3_createargs create;
        nfs3_mkdirargs mkdir;
        nfs3_symlinkargs symlink;
        nfs3_mknodargs mknod;
    } arg;
    nfs3_diropres res;
    nfs_fh fh;
    nfs_fattr fattr;
    nfs_fattr dir_attr;
};

nfs3_create_call* nfs3_alloc_createdata() {
    auto* d = static_cast<nfs3_create_call*>(kzalloc(sizeof(nfs3_create_call), GFP_KERNEL));
    if (!d) return nullptr;
    d->res = {&d->dir_attr, &d->fh, &d->fattr};
    nfs_fattr_init(&d->fattr);
    nfs_fattr_init(&d->dir_attr);
    return d;
}

int nfs3_do_create(inode* dir, dentry* d, nfs3_create_call* data, u32 proc) {
    int st = call(dir, proc, &data->arg, &data->res);
    ignore_result(nfs_post_op_update_inode(dir, &data->dir_attr));
    if (st == 0) st = nfs_instantiate(d, &data->fh, &data->fattr);
    return st;
}

void apply_umask(iattr* sattr) { sattr->ia_mode = static_cast<u16>(sattr->ia_mode & ~current_umask()); }

int nfs3_proc_create(inode* dir, dentry* d, iattr* sattr, int flags) {
    nfs3_create_call* data = nfs3_alloc_createdata();
    if (!data) return -ENOMEM;
    data->arg.create = {NFS_FH(dir), reinterpret_cast<const char*>(d->d_name.name), d->d_name.len, sattr, 0, {}};
    if (flags & O_EXCL) {
        data->arg.create.createmode = 2;
        data->arg.create.verifier[0] = cpu_to_be32(static_cast<u32>(jiffies));
        data->arg.create.verifier[1] = cpu_to_be32(static_cast<u32>(task_pid_vnr(current)));
    }
    apply_umask(sattr);
    int st;
    for (;;) {
        st = nfs3_do_create(dir, d, data, NFS3PROC_CREATE);
        if (st != -ENOTSUPP) break;
        if (data->arg.create.createmode == 0) break;
        data->arg.create.createmode--;
        nfs_fattr_init(&data->fattr);
        nfs_fattr_init(&data->dir_attr);
    }
    if (st == 0 && data->arg.create.createmode == 2) {
        // Exclusive creation carries no attributes: set them now.
        if (!(sattr->ia_valid & ATTR_ATIME_SET)) sattr->ia_valid |= ATTR_ATIME;
        if (!(sattr->ia_valid & ATTR_MTIME_SET)) sattr->ia_valid |= ATTR_MTIME;
        st = nfs3_proc_setattr(d, &data->fattr, sattr);
        if (d->d_inode) ignore_result(nfs_post_op_update_inode(d->d_inode, &data->fattr));
    }
    kfree(data);
    return st;
}

int nfs3_proc_remove(inode* dir, const qstr* name) {
    nfs_fattr* f = nfs_alloc_fattr();
    if (!f) return -ENOMEM;
    nfs3_diropargs arg = {NFS_FH(dir), reinterpret_cast<const char*>(name->name), name->len};
    const int st = call(dir, NFS3PROC_REMOVE, &arg, f);
    ignore_result(nfs_post_op_update_inode(dir, f));
    nfs_free_fattr(f);
    return st;
}

int nfs3_proc_rename(inode* old_dir, const qstr* old_name, inode* new_dir, const qstr* new_name) {
    nfs_fattr* of = nfs_alloc_fattr();
    nfs_fattr* nf = nfs_alloc_fattr();
    int st = -ENOMEM;
    if (of && nf) {
        nfs3_renameargs arg = {NFS_FH(old_dir), reinterpret_cast<const char*>(old_name->name), old_name->len,
                               NFS_FH(new_dir), reinterpret_cast<const char*>(new_name->name), new_name->len};
        nfs3_renameres res = {of, nf};
        st = call(old_dir, NFS3PROC_RENAME, &arg, &res);
        ignore_result(nfs_post_op_update_inode(old_dir, of));
        ignore_result(nfs_post_op_update_inode(new_dir, nf));
    }
    nfs_free_fattr(of);
    nfs_free_fattr(nf);
    return st;
}

int nfs3_proc_link(inode* i, inode* dir, const qstr* name) {
    nfs_fattr* df = nfs_alloc_fattr();
    nfs_fattr* f = nfs_alloc_fattr();
    int st = -ENOMEM;
    if (df && f) {
        nfs3_linkargs arg = {NFS_FH(i), NFS_FH(dir), reinterpret_cast<const char*>(name->name), name->len};
        nfs3_linkres res = {df, f};
        st = call(i, NFS3PROC_LINK, &arg, &res);
        ignore_result(nfs_post_op_update_inode(dir, df));
        ignore_result(nfs_post_op_update_inode(i, f));
    }
    nfs_free_fattr(df);
    nfs_free_fattr(f);
    return st;
}

int nfs3_proc_symlink(inode* dir, dentry* d, page* p, u32 len, iattr* sattr) {
    if (len > NFS3_MAXPATHLEN) return -ENAMETOOLONG;
    nfs3_create_call* data = nfs3_alloc_createdata();
    if (!data) return -ENOMEM;
    data->arg.symlink = {NFS_FH(dir), reinterpret_cast<const char*>(d->d_name.name), d->d_name.len, &p, len, sattr};
    const int st = nfs3_do_create(dir, d, data, NFS3PROC_SYMLINK);
    kfree(data);
    return st;
}

int nfs3_proc_mkdir(inode* dir, dentry* d, iattr* sattr) {
    nfs3_create_call* data = nfs3_alloc_createdata();
    if (!data) return -ENOMEM;
    apply_umask(sattr);
    data->arg.mkdir = {NFS_FH(dir), reinterpret_cast<const char*>(d->d_name.name), d->d_name.len, sattr};
    const int st = nfs3_do_create(dir, d, data, NFS3PROC_MKDIR);
    kfree(data);
    return st;
}

int nfs3_proc_rmdir(inode* dir, const qstr* name) {
    nfs_fattr* f = nfs_alloc_fattr();
    if (!f) return -ENOMEM;
    nfs3_diropargs arg = {NFS_FH(dir), reinterpret_cast<const char*>(name->name), name->len};
    const int st = call(dir, NFS3PROC_RMDIR, &arg, f);
    ignore_result(nfs_post_op_update_inode(dir, f));
    nfs_free_fattr(f);
    return st;
}

int nfs3_proc_readdir(dentry* d, rpc_cred* cred, u64 cookie, page** pages, u32 count, bool plus) {
    inode* dir = d->d_inode;
    nfs_inode* ni = NFS_I(dir);
    nfs_fattr* f = nfs_alloc_fattr();
    if (!f) return -ENOMEM;
    nfs3_readdirargs arg = {NFS_FH(dir), cookie, {ni->cookie_verifier[0], ni->cookie_verifier[1]}, plus, count, pages};
    nfs3_readdirres res = {f, ni->cookie_verifier};
    rpc_message msg = {&nfs3_procedures[plus ? NFS3PROC_READDIRPLUS : NFS3PROC_READDIR], &arg, &res, cred};
    const int st = nfs3_rpc_wrapper(NFS_CLIENT(dir), &msg);
    nfs_invalidate_atime(dir);
    ignore_result(nfs_refresh_inode(dir, f));
    nfs_free_fattr(f);
    return st;
}

int nfs3_proc_mknod(inode* dir, dentry* d, iattr* sattr, dev_t rdev) {
    u32 type;
    switch (sattr->ia_mode & S_IFMT) {
    case S_IFBLK: type = 3; break;
    case S_IFCHR: type = 4; break;
    case S_IFIFO: type = 7; break;
    case S_IFSOCK: type = 6; break;
    default: return -EINVAL;
    }
    nfs3_create_call* data = nfs3_alloc_createdata();
    if (!data) return -ENOMEM;
    apply_umask(sattr);
    data->arg.mknod = {NFS_FH(dir), reinterpret_cast<const char*>(d->d_name.name), d->d_name.len, type, sattr, rdev};
    const int st = nfs3_do_create(dir, d, data, NFS3PROC_MKNOD);
    kfree(data);
    return st;
}

int nfs3_proc_statfs(nfs_server* s, nfs_fh* fh, nfs_fsstat_res* r) {
    nfs_fattr_init(r->fattr);
    return server_call(s->rpc, NFS3PROC_FSSTAT, fh, r);
}

int nfs3_proc_pathconf(nfs_server* s, nfs_fh* fh, nfs_pathconf_res* r) {
    nfs_fattr_init(r->fattr);
    return server_call(s->rpc, NFS3PROC_PATHCONF, fh, r);
}

int nfs3_proc_read(inode* i, rw_call_args* a, rw_call_res* r) {
    const int st = call(i, NFS3PROC_READ, a, r);
    nfs_invalidate_atime(i);
    ignore_result(nfs_refresh_inode(i, r->fattr));
    return st;
}

int nfs3_proc_write(inode* i, rw_call_args* a, rw_call_res* r) {
    const int st = call(i, NFS3PROC_WRITE, a, r);
    if (st >= 0) ignore_result(nfs_post_op_update_inode_force_wcc(i, r->fattr));
    return st;
}

// The asynchronous page I/O's view of "jukebox": wait and send again.
bool nfs3_async_handle_jukebox(rpc_task* task, inode* i) {
    if (task->status != -EJUKEBOX) return false;
    nfs_inc_stats(NFS_SERVER(i), EV_DELAY);
    task->status = 0;
    ignore_result(rpc_restart_call(task));
    rpc_delay(task, NFS_JUKEBOX_RETRY_TIME);
    return true;
}

void nfs3_proc_read_setup(nfs_pgio_header*, rpc_message* msg, rpc_task_params*) {
    msg->procedure = &nfs3_procedures[NFS3PROC_READ];
}

int nfs3_read_done(rpc_task* task, nfs_pgio_header* h) {
    if (nfs3_async_handle_jukebox(task, h->ino)) return -EAGAIN;
    nfs_invalidate_atime(h->ino);
    ignore_result(nfs_refresh_inode(h->ino, &h->attrs));
    return 0;
}

void nfs3_proc_write_setup(nfs_pgio_header*, rpc_message* msg, rpc_task_params*) {
    msg->procedure = &nfs3_procedures[NFS3PROC_WRITE];
}

int nfs3_write_done(rpc_task* task, nfs_pgio_header* h) {
    if (nfs3_async_handle_jukebox(task, h->ino)) return -EAGAIN;
    if (task->status >= 0) nfs_writeback_update_inode(h);
    return 0;
}

void nfs3_proc_rename_setup(rpc_message* msg, nfs_rename_job* job) {
    static_assert(sizeof(job->args) == sizeof(nfs3_renameargs) && sizeof(job->res) == sizeof(nfs3_renameres));
    msg->procedure = &nfs3_procedures[NFS3PROC_RENAME];
    msg->argument = &job->args;
    msg->result = &job->res;
}

int nfs3_proc_rename_done(rpc_task* task, nfs_rename_job* job) {
    if (nfs3_async_handle_jukebox(task, job->old_dir)) return 0;
    ignore_result(nfs_post_op_update_inode(job->old_dir, &job->old_dir_attr));
    ignore_result(nfs_post_op_update_inode(job->new_dir, &job->new_dir_attr));
    return 1;
}

void nfs3_proc_commit_setup(nfs_commit_data*, rpc_message* msg, rpc_task_params*) {
    msg->procedure = &nfs3_procedures[NFS3PROC_COMMIT];
}

int nfs3_commit_done(rpc_task* task, nfs_commit_data* data) {
    if (nfs3_async_handle_jukebox(task, data->ino)) return -EAGAIN;
    ignore_result(nfs_refresh_inode(data->ino, &data->attrs));
    return 0;
}

void nfs3_proc_unlink_setup(rpc_message* msg, nfs_unlink_job* job) {
    static_assert(sizeof(job->args) == sizeof(nfs3_diropargs));
    msg->procedure = &nfs3_procedures[NFS3PROC_REMOVE];
    msg->argument = &job->args;
    msg->result = &job->dir_attr;
}

int nfs3_proc_unlink_done(rpc_task* task, nfs_unlink_job* job) {
    if (nfs3_async_handle_jukebox(task, job->dir)) return 0;
    ignore_result(nfs_post_op_update_inode(job->dir, &job->dir_attr));
    return 1;
}

nfs_server* nfs3_create_server(nfs_mount_ctx* ctx, const nfs_subversion* v) {
    nfs_server* s = nfs_create_server(ctx, v);
    if (!IS_ERR(s)) {
        s->mount_flags &= ~MF_NOACL;
        s->caps &= ~CAP_ACLS;
    }
    return s;
}

}  // namespace

// The inode operations of version 3 (all through the core).
const inode_operations nfs3_dir_inode_operations = {
    .lookup = nfs_lookup,
    .permission = nfs_permission,
    .create = nfs_create,
    .link = nfs_link,
    .unlink = nfs_unlink,
    .symlink = nfs_symlink,
    .mkdir = nfs_mkdir,
    .rmdir = nfs_rmdir,
    .mknod = nfs_mknod,
    .rename2 = nfs_rename,
    .setattr = nfs_setattr,
    .getattr = nfs_getattr,
};

const inode_operations nfs3_file_inode_operations = {
    .permission = nfs_permission,
    .setattr = nfs_setattr,
    .getattr = nfs_getattr,
};

int nfs3_proc_lock(file* filp, int cmd, file_lock* fl) {
    inode* i = file_inode(filp);
    return nlmclnt_proc(NFS_SERVER(i)->nlm_host, NFS_FH(i)->bytes, NFS_FH(i)->length, filp, cmd, fl);
}

const nfs_rpc_ops nfs_v3_clientops = {
    .version = 3,
    .dentry_ops = &nfs_dentry_operations,
    .dir_inode_ops = &nfs3_dir_inode_operations,
    .file_inode_ops = &nfs3_file_inode_operations,
    .file_ops = &nfs_file_operations,
    .getroot = nfs3_proc_get_root,
    .try_mount = nfs_try_mount,
    .getattr = nfs3_proc_getattr,
    .setattr = nfs3_proc_setattr,
    .lookup = nfs3_proc_lookup,
    .access = nfs3_proc_access,
    .readlink = nfs3_proc_readlink,
    .create = nfs3_proc_create,
    .remove = nfs3_proc_remove,
    .rename = nfs3_proc_rename,
    .link = nfs3_proc_link,
    .symlink = nfs3_proc_symlink,
    .mkdir = nfs3_proc_mkdir,
    .rmdir = nfs3_proc_rmdir,
    .readdir = nfs3_proc_readdir,
    .mknod = nfs3_proc_mknod,
    .statfs = nfs3_proc_statfs,
    .fsinfo = nfs3_proc_fsinfo,
    .pathconf = nfs3_proc_pathconf,
    .server_capabilities = nullptr,
    .decode_dirent = nfs3_decode_dirent,
    .read = nfs3_proc_read,
    .write = nfs3_proc_write,
    .alloc_client = nfs_alloc_client,
    .init_client = nfs_init_client,
    .free_client = nfs_free_client,
    .create_server = nfs3_create_server,
    .submount = nfs_submount,
    .clone_server = nfs_clone_server,
    .have_delegation = nullptr,
    .return_delegation = nfs_return_delegation,
    .clear_acl_cache = forget_all_cached_acls,
    .read_setup = nfs3_proc_read_setup,
    .read_done = nfs3_read_done,
    .write_setup = nfs3_proc_write_setup,
    .write_done = nfs3_write_done,
    .unlink_setup = nfs3_proc_unlink_setup,
    .unlink_rpc_prepare = nfs_proc_unlink_rpc_prepare,
    .unlink_done = nfs3_proc_unlink_done,
    .rename_setup = nfs3_proc_rename_setup,
    .rename_rpc_prepare = nfs_proc_rename_rpc_prepare,
    .rename_done = nfs3_proc_rename_done,
    .commit_setup = nfs3_proc_commit_setup,
    .commit_done = nfs3_commit_done,
    .close_context = nfs_close_context,
    .lock = nfs3_proc_lock,
    .lock_check_bounds = nullptr,
};

nfs_subversion nfs_v3 = {&nfs_fs_type, &nfs_version3, &nfs_v3_clientops, &nfs_sops, {}};

}  // namespace nfs
