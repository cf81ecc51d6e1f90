// Mounting version 4: the "nfs4" type (version 4 unless the options say
// which minor version), no MOUNT protocol (the export path is walked from
// the server's root), and inodes that close the opens they still hold
// when they go.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/mount.h>
#include <ulvek/printk.h>
#include <ulvek/seq_file.h>
#include <ulvek/sunrpc/auth.h>
#include <ulvek/writeback.h>

#include "fscache.h"
#include "nfs4_fs.h"
#include "pnfs.h"

namespace nfs {

namespace {

void nfs4_evict_inode(inode* i) {
    truncate_inode_pages_final(&i->i_data);
    nfs4_purge_inode_states(i);
    pnfs_evict_layout(i);
    nfs_inode_evict_delegation(i);
    nfs4_zap_acl_attr(i);
    nfs_evict_inode(i);
}

// After the core's write-back, the size written through the layout goes to
// the metadata server; integrity write-back waits for it.
int nfs4_write_inode(inode* i, void* arg) {
    int ret = nfs_write_inode(i, arg);
    if (ret) return ret;
    const auto* wbc = static_cast<const wb_control*>(arg);
    return pnfs_layoutcommit_inode(i, wbc->sync_mode == SYNC_WAIT_ALL);
}

dentry* nfs4_mount(fs_type*, int flags, const char* dev_name, void* data) {
    return nfs_fs_mount_version(flags, dev_name, data, 4);
}

void nfs4_kill_super(super_block* sb) {
    nfs_server* server = NFS_SB(sb);
    const dev_t dev = sb->s_dev;
    const bool v4 = server->owner_client && server->owner_client->v4 && NFS4_SERVER_INFO(server);
    nfs4_server_unmounting(server);
    // Returns under way hold inodes of this mount.
    if (v4) nfs4_wait_server_returns(NFS4_CLIENT(server), server);
    generic_shutdown_super(sb);
    // Evicted inodes queued their delegations' returns for this server.
    if (v4) nfs4_send_server_returns(NFS4_CLIENT(server), server);
    nfs_fscache_release_super_cookie(sb);
    nfs4_free_server_owners(server);
    unset_pnfs_layoutdriver(server);
    nfs4_server_info* info = NFS4_SERVER_INFO(server);
    nfs_client* moved_from = info ? info->moved_from : nullptr;
    nfs_free_server(server);
    nfs_put_client(moved_from);
    free_anon_bdev(dev);
}

// A forced unmount gives up on the server before ending the calls that
// wait on the mount, so that the closes they lead to wait no more.
void nfs4_umount_begin(super_block* sb) {
    nfs_server* s = NFS_SB(sb);
    if (s->owner_client && s->owner_client->v4) nfs4_give_up_server(s);
    nfs_umount_begin(sb);
}

const super_operations nfs4_sops = {
    .alloc_inode = nfs_alloc_inode,
    .destroy_inode = nfs_destroy_inode,
    .write_inode = nfs4_write_inode,
    .drop_inode = nfs_drop_inode,
    .evict_inode = nfs4_evict_inode,
    .statfs = nfs_statfs,
    .remount_fs = nfs_remount,
    .umount_begin = nfs4_umount_begin,
    .show_options = nfs_show_options,
    .show_devname = nfs_show_devname,
    .show_path = nfs_show_path,
    .show_stats = nfs_show_stats,
};

}  // namespace

// No MOUNT call: the flavour is the one asked for, else AUTH_UNIX.
dentry* nfs4_try_mount(int flags, const char* dev_name, nfs_mount_ctx* ctx, const nfs_subversion* v) {
    nfs_parsed_mount* p = ctx->parsed;
    p->need_mount = false;
    if (p->minor_version > 2) return static_cast<dentry*>(ERR_PTR(-EPROTONOSUPPORT));
    if (p->selected_flavour == FLAVOR_NONE_CHOSEN)
        p->selected_flavour = p->auth_info.flavor_len ? p->auth_info.flavors[0] : RPC_AUTH_UNIX;
    return nfs_try_mount(flags, dev_name, ctx, v);
}

// The version-4 parts of a mount's statistics: the server's implementation
// as it named itself, and the mount's attribute masks, session and layout.
void nfs4_show_impl_id(seq_file* m, const nfs_server* s) {
    nfs4_client* c4 = NFS4_CLIENT(s);
    if (!c4) return;
    spin_lock(&c4->lock);
    if (const nfs41_impl_id* id = c4->impl_id)
        seq_printf(m, "\n\timpl_id:\tname='%s',domain='%s',date='%llu,%u'", id->name, id->domain,
                   static_cast<unsigned long long>(id->date_seconds), id->date_nseconds);
    spin_unlock(&c4->lock);
}

void nfs4_show_v4_stats(seq_file* m, const nfs_server* s) {
    const nfs4_server_info* si = NFS4_SERVER_INFO(s);
    if (!si) return;
    seq_printf(m, "\n\tnfsv4:\tbm0=0x%x,bm1=0x%x,bm2=0x%x,acl=0x%x", si->supported.w[0], si->supported.w[1],
               si->supported.w[2], si->aclsupport);
    const nfs4_client* c4 = NFS4_CLIENT(s);
    if (c4 && c4->session) seq_puts(m, ",sessions");
    seq_printf(m, ",pnfs=%s", si->layout_driver ? si->layout_driver->name : "not configured");
}

fs_type nfs4_fs_type = {
    .name = "nfs4",
    .fs_flags = FS_BINARY_MOUNTDATA,
    .mount = nfs4_mount,
    .kill_sb = nfs4_kill_super,
};

nfs_subversion nfs_v4 = {&nfs4_fs_type, &nfs_version4, &nfs_v4_clientops, &nfs4_sops, {}, nfs4_xattr_handlers};

}  // namespace nfs

namespace {
int init_nfs_v4() {
    int err = nfs::nfs4_init_lock_states();
    if (err) return err;
    err = register_filesystem(&nfs::nfs4_fs_type);
    if (err) return err;
    nfs::register_nfs_version(&nfs::nfs_v4);
    if (nfs::nfs4_register_sysctl()) pr_warn("NFS: no /proc/sys/fs/nfs/nfs_callback_tcpport\n");
    return 0;
}
}  // namespace
late_initcall(init_nfs_v4);
