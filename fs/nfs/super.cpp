// Mounting: the "nfs" file-system type, the MOUNT request and the choice
// of security flavour, finding or sharing the super block, the root dentry,
// statfs, forced unmount and teardown.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/mount.h>
#include <ulvek/printk.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/swap.h>
#include <net/net_namespace.h>
#include <ulvek/sunrpc/auth.h>
#include <ulvek/sunrpc/stats.h>

#include "fscache.h"
#include "internal.h"
#include <ulvek/export.h>

namespace nfs {

namespace {

// Handed by nfs_fs_mount_common to sget, which passes it on to both nfs_compare_super and
// nfs_set_super. It lives on the mounting task's stack, so neither callback may keep a pointer to
// it.
struct sb_match {
    nfs_server* server;
    int mntflags;
};

// Runs when sget found no super block to share. sget calls it and nfs_compare_super under its
// super-block spinlock, so neither may sleep. Storing the server record in s_fs_info is also how
// nfs_fs_mount_common later tells a new super block from a shared one.
int nfs_set_super(super_block* sb, void* data) {
    auto* m = static_cast<sb_match*>(data);
    sb->s_flags = static_cast<u32>(m->mntflags);
    sb->s_fs_info = m->server;
    // Set before any dentry exists: a dentry takes its operations from s_d_op when it is
    // allocated, so the root made in nfs_get_root already needs them.
    sb->s_d_op = m->server->owner_client->rpc_ops->dentry_ops;
    const int err = set_anon_super(sb, nullptr);
    if (!err) m->server->dev = sb->s_dev;
    return err;
}

// Returns 1 when the new mount can use this existing super block, 0 to make sget look further.
// Each difference in what is compared here gives the new mount a super block of its own.
int nfs_compare_super(super_block* sb, void* data) {
    auto* m = static_cast<sb_match*>(data);
    nfs_server* server = m->server;
    nfs_server* old = NFS_SB(sb);
    if (!nfs_sockaddr_match_ipaddr(&old->owner_client->server_addr.sa, &server->owner_client->server_addr.sa))
        return 0;
    // The test above looks at the IP address, so the port is compared apart. sin_port lies at the
    // same offset in the IPv4 and IPv6 address structures, so reading it through sin works for
    // both.
    if (old->owner_client->server_addr.sin.sin_port != server->owner_client->server_addr.sin.sin_port) return 0;
    // Covers a super block that was itself mounted unshared. When the new mount is the unshared
    // one, nfs_fs_mount_common passes sget no compare function and this code does not run.
    if (old->mount_flags & MF_UNSHARED) return 0;
    if (old->fsid.major != server->fsid.major || old->fsid.minor != server->fsid.minor) return 0;
    if ((sb->s_flags & 0x1f) != (static_cast<u32>(m->mntflags) & 0x1f)) return 0;
    if (old->owner_client != server->owner_client) return 0;
    if ((old->mount_flags & 0xfff36839) != (server->mount_flags & 0xfff36839)) return 0;
    // These values live in the one server record a super block has, so a mount asking for a
    // different rsize or attribute timeout could not have its wish met on a shared one.
    if (old->wsize != server->wsize || old->rsize != server->rsize || old->acregmin != server->acregmin ||
        old->acregmax != server->acregmax || old->acdirmin != server->acdirmin ||
        old->acdirmax != server->acdirmax)
        return 0;
    // A flavour mismatch counts only when the new mount listed flavours itself. Without a list it
    // accepts whatever flavour the existing super block uses.
    if (server->auth_info.flavor_len && old->rpc->auth->pseudoflavor != server->rpc->auth->pseudoflavor) return 0;
    return 1;
}

namespace {

// What every NFS super block gets, a mount's or a submount's.
void nfs_initialise_sb(super_block* sb) {
    // Needs s_dev already set (nfs_set_super does it), because s_id is built from it, and
    // s_blocksize either chosen by the caller or zero.
    nfs_server* server = NFS_SB(sb);
    sb->s_magic = NFS_SUPER_MAGIC;
    snprintf(sb->s_id, sizeof(sb->s_id), "%u:%u", MAJOR(sb->s_dev), MINOR(sb->s_dev));
    if (sb->s_blocksize == 0) {
        u32 b = server->wsize;
        // Rounds wsize down to a power of two by keeping its highest set bit. For a wsize of
        // 100000, clz gives 15, so b becomes 1 << 16 = 65536 and the ctz below gives 16 block-size
        // bits.
        b = 1u << (31 - __builtin_clz(b));
        sb->s_blocksize = b;
        sb->s_blocksize_bits = static_cast<unsigned char>(__builtin_ctz(b));
    }
    sb->s_bdi = &server->bdi;
    // A server limit of 0 counts as no limit given. It and anything above 0x7ffffffffff (8 TiB
    // less one byte) become that ceiling; a smaller limit, such as 1 TiB, is kept as it is.
    sb->s_maxbytes = (server->maxfilesize == 0 || server->maxfilesize > 0x7ffffffffffULL)
                         ? 0x7ffffffffffLL
                         : static_cast<loff_t>(server->maxfilesize);
}

}  // namespace

// Called through ctx->fill_super while the super block has no root yet. Block size starts at zero
// so that, without a bsize option, nfs_initialise_sb derives it from wsize.
extern "C" void nfs_fill_super(super_block* sb, nfs_mount_ctx* ctx) {
    nfs_server* server = NFS_SB(sb);
    sb->s_blocksize_bits = 0;
    sb->s_blocksize = 0;
    sb->s_xattr = server->owner_client->version_record->xattr_handlers;
    sb->s_op = server->owner_client->version_record->super_ops;
    if (ctx->parsed && ctx->parsed->bsize) {
        sb->s_blocksize = nfs_block_size(ctx->parsed->bsize);
        // Counting trailing zeros yields the base-two logarithm for a power of two: 4096 gives 12.
        sb->s_blocksize_bits = static_cast<unsigned char>(__builtin_ctz(sb->s_blocksize));
    }
    // Version 2 gets neither the ACL flag nor the granularity of one nanosecond.
    if (server->owner_client->rpc_ops->version != 2) {
        sb->s_flags |= MS_POSIXACL;
        sb->s_time_gran = 1;
    }
    nfs_initialise_sb(sb);
}
EXPORT_SYMBOL(nfs_fill_super);

// A submount takes its block size, file-size limit and operations from the
// super block it is mounted from.
extern "C" void nfs_clone_super(super_block* sb, nfs_mount_ctx* ctx) {
    // ctx->clone is set by nfs_xdev_mount, whose context is the one that carries this function.
    // The copied block size is not zero, so nfs_initialise_sb leaves it alone instead of deriving
    // one from wsize.
    const super_block* parent = ctx->clone->sb;
    sb->s_blocksize_bits = parent->s_blocksize_bits;
    sb->s_blocksize = parent->s_blocksize;
    sb->s_maxbytes = parent->s_maxbytes;
    sb->s_xattr = parent->s_xattr;
    sb->s_op = parent->s_op;
    sb->s_time_gran = 1;
    if (NFS_SB(sb)->owner_client->rpc_ops->version != 2) sb->s_flags |= MS_POSIXACL;
    nfs_initialise_sb(sb);
}
EXPORT_SYMBOL(nfs_clone_super);

// No security module here stores labels: the server's label support goes unused.
extern "C" int nfs_set_sb_security(super_block* sb, dentry*, nfs_mount_ctx*) {
    NFS_SB(sb)->caps &= ~CAP_SECURITY_LABEL;
    return 0;
}
EXPORT_SYMBOL(nfs_set_sb_security);

// A submount's root must be a directory of the version it is mounted with.
extern "C" int nfs_clone_sb_security(super_block* sb, dentry* root, nfs_mount_ctx*) {
    if (d_inode(root)->i_op != NFS_SB(sb)->owner_client->rpc_ops->dir_inode_ops) return -ESTALE;
    return 0;
}
EXPORT_SYMBOL(nfs_clone_sb_security);

// The mount's root. A new super block's own root is a dentry of its own,
// kept off the inode's aliases: a lookup through another mount of the same
// super block may move an alias into its tree, and the super block's root
// must stay where the unmount looks for it. The mount's root carries the
// device name, the start of the server paths of the dentries below it.
dentry* nfs_get_root(super_block* sb, nfs_fh* fh, const char* dev_name) {
    nfs_server* server = NFS_SB(sb);
    // Copied up front because the place where it is stored, further down, is under d_lock, where a
    // GFP_KERNEL allocation could sleep. Until it is stored there, each way out has to free it.
    char* name = dev_name ? kstrdup(dev_name, GFP_KERNEL) : nullptr;
    if (dev_name && !name) return static_cast<dentry*>(ERR_PTR(-ENOMEM));
    nfs_fattr* fattr = nfs_alloc_fattr();
    if (!fattr) {
        kfree(name);
        return static_cast<dentry*>(ERR_PTR(-ENOMEM));
    }
    nfs_fsinfo_res fsinfo = {};
    fsinfo.fattr = fattr;
    dentry* ret;
    int err = server->owner_client->rpc_ops->getroot(server, fh, &fsinfo);
    // From here i holds either a referenced inode or the error of whichever step failed, so fattr
    // is freed once and a single check covers both.
    inode* i = err ? static_cast<inode*>(ERR_PTR(err)) : nfs_fhget(sb, fh, fattr);
    nfs_free_fattr(fattr);
    if (IS_ERR(i)) {
        kfree(name);
        return static_cast<dentry*>(static_cast<void*>(i));
    }
    if (!sb->s_root) {
        // Two dentries are made from this inode and each consumes a reference: d_make_root takes
        // the one added here, d_obtain_root below the one from nfs_fhget.
        ihold(i);
        dentry* sb_root = d_make_root(i);
        if (!sb_root) {
            // d_make_root has already dropped its reference on failure, so this drops the
            // remaining one from nfs_fhget.
            iput(i);
            kfree(name);
            return static_cast<dentry*>(ERR_PTR(-ENOMEM));
        }
        // The alias list is guarded by the inode's i_lock, which is taken before d_lock, the order
        // the dentry cache itself uses. Being off the list also keeps d_obtain_root below from
        // finding this dentry and returning it as the mount's root.
        spin_lock(&i->i_lock);
        spin_lock(&sb_root->d_lock);
        hlist_del_init(&sb_root->d_u.d_alias);
        spin_unlock(&sb_root->d_lock);
        spin_unlock(&i->i_lock);
        sb->s_root = sb_root;
    }
    // Consumes the inode reference even when it fails, so the error path frees the name and must
    // not call iput.
    ret = d_obtain_root(i);
    if (IS_ERR(ret)) {
        kfree(name);
        return ret;
    }
    // A dentry already in the tree (a sub-path of a shared super block) has
    // its paths from its own root, and a silly-renamed one holds its
    // removal there.
    spin_lock(&ret->d_lock);
    // When a second mount reaches the same root, d_fsdata already holds the first mount's name,
    // which stays. Clearing name after storing it turns the kfree below into a no-op; otherwise
    // the unused copy is freed there.
    if (IS_ROOT(ret) && !ret->d_fsdata && !(ret->d_flags & DCACHE_NFSFS_RENAMED)) {
        ret->d_fsdata = name;
        name = nullptr;
    }
    spin_unlock(&ret->d_lock);
    kfree(name);
    return ret;
}

// Takes over the server record: it ends up owned by the super block or is freed here, so callers
// must not touch it after the call, whether or not it succeeds. On success the super block is
// returned with s_umount held, as the VFS expects from a mount method.
extern "C" dentry* nfs_fs_mount_common(nfs_server* server, int flags, nfs_mount_ctx* ctx, const nfs_subversion* v) {
    sb_match m = {server, flags};
    // Decided before sget, since both callbacks read the flags from m: a noac mount, or a submount
    // of a synchronous parent, is compared and created as synchronous.
    if ((server->mount_flags & MF_NOAC) || (ctx->clone && (ctx->clone->sb->s_flags & MS_SYNCHRONOUS)))
        m.mntflags |= MS_SYNCHRONOUS;
    // The search covers super blocks of the version's own type, not of the type whose mount method
    // was called, so mounts and submounts of one version can share. A null compare function makes
    // sget create a new super block without searching.
    super_block* sb = sget(v->fstype, (server->mount_flags & MF_UNSHARED) ? nullptr : nfs_compare_super,
                           nfs_set_super, m.mntflags, &m);
    if (IS_ERR(sb)) {
        nfs_free_server(server);
        return static_cast<dentry*>(static_cast<void*>(sb));
    }
    // An existing super block was found: the record built for this mount is surplus, and the rest
    // of the function must work on the one in use.
    if (sb->s_fs_info != server) {
        nfs_free_server(server);
        server = NFS_SB(sb);
    } else {
        // Registered under the device number that nfs_set_super saved in the record, so this
        // cannot come before sget. On failure the record is not freed here: dropping the super
        // block's last reference runs its kill_sb, which does that.
        const int err = bdi_register_dev(&server->bdi, server->dev);
        if (err) {
            deactivate_locked_super(sb);
            return static_cast<dentry*>(ERR_PTR(err));
        }
        server->bdi_registered = true;
        server->super = sb;
    }
    // A shared super block already has its root and is not filled again. Two mounts cannot both
    // find it missing, because sget returns with s_umount held for writing.
    if (!sb->s_root) {
        ctx->fill_super(sb, ctx);
        // A submount is cached when its parent is, under the parent's
        // uniquifier.
        const char* uniq = nullptr;
        int ulen = 0;
        bool fsc;
        // ctx->parsed is set for a mount made from options or a mount record and null for a
        // submount, which has ctx->clone instead.
        if (ctx->parsed) {
            fsc = server->options & OPT_FSCACHE;
            uniq = ctx->parsed->fscache_uniq;
            if (uniq) ulen = static_cast<int>(strlen(uniq));
        } else {
            const nfs_server* parent = NFS_SB(ctx->clone->sb);
            fsc = parent->options & OPT_FSCACHE;
            if (fsc) uniq = nfs_fscache_super_uniq(parent, &ulen);
        }
        if (fsc) nfs_fscache_get_super_cookie(sb, uniq, ulen);
    }
    // Done for a shared super block too: this mount may start at another directory of the same
    // file system and then gets a root dentry of its own.
    dentry* root = nfs_get_root(sb, ctx->mntfh, ctx->dev_name);
    if (IS_ERR(root)) {
        deactivate_locked_super(sb);
        return root;
    }
    if (int err = ctx->set_security(sb, root, ctx)) {
        dput(root);
        deactivate_locked_super(sb);
        return static_cast<dentry*>(ERR_PTR(err));
    }
    // Set once nothing can fail any more. Without this flag the VFS does not keep unused inodes
    // cached after their last reference goes.
    sb->s_flags |= MS_ACTIVE;
    return root;
}
EXPORT_SYMBOL(nfs_fs_mount_common);

// Asks the server's MOUNT service for the root handle and its list of flavours. Gaps in the mountd
// settings are filled from the NFS server's and written back into p. On entry *count is the room
// in flavours; the caller then reads it as the number of entries.
int nfs_request_mount(nfs_parsed_mount* p, nfs_fh* fh, u32* count, u32* flavours, u32 nfs_version) {
    // An unset MOUNT version follows the NFS version: 1 for NFSv2, 3 for anything else.
    if (p->mountd_part.version == 0) p->mountd_part.version = nfs_version == 2 ? 1 : 3;
    mount_request req = {};
    req.hostname = p->mountd_part.hostname ? p->mountd_part.hostname : p->server_part.hostname;
    if (p->mountd_part.addrlen == 0) {
        memcpy(&p->mountd_part.address, &p->server_part.address, p->server_part.addrlen);
        p->mountd_part.addrlen = p->server_part.addrlen;
    }
    // All-ones marks a port that was not given. Without this step the cast to u16 below would turn
    // it into port 65535.
    if (p->mountd_part.port == 0xffffffffu) p->mountd_part.port = 0;
    // Must follow the copy above, which also brings in the NFS server's port.
    p->mountd_part.address.sin.sin_port = htons(static_cast<u16>(p->mountd_part.port));
    req.addr = &p->mountd_part.address.sa;
    req.addrlen = p->mountd_part.addrlen;
    req.dirpath = p->server_part.export_path;
    req.version = p->mountd_part.version;
    req.transport = p->mountd_part.transport;
    req.fh = fh;
    req.noresvport = p->flags & MF_NORESVPORT;
    req.flavour_count = count;
    req.flavours = flavours;
    return nfs_mount(&req);
}

}  // namespace

// Gets a server record, after a MOUNT request if one is needed, and hands it to
// nfs_fs_mount_common. MOUNT writes the root handle into ctx->mntfh, so create_server has to come
// after it.
dentry* nfs_try_mount(int flags, const char* dev_name, nfs_mount_ctx* ctx, const nfs_subversion* v) {
    nfs_parsed_mount* p = ctx->parsed;
    ctx->dev_name = dev_name;
    const nfs_rpc_ops* ops = v->rpc_ops;
    if (!p->need_mount) {
        nfs_server* s = ops->create_server(ctx, v);
        if (IS_ERR(s)) return static_cast<dentry*>(static_cast<void*>(s));
        return nfs_fs_mount_common(s, flags, ctx, v);
    }
    u32 flavours[NFS_MAX_AUTH];
    u32 count = NFS_MAX_AUTH;
    int err = nfs_request_mount(p, ctx->mntfh, &count, flavours, ops->version);
    if (err) return static_cast<dentry*>(ERR_PTR(err));
    // The result when no flavour in the server's list is acceptable and create_server is therefore
    // never tried.
    nfs_server* s = static_cast<nfs_server*>(ERR_PTR(-EACCES));
    if (p->auth_info.flavor_len) {
        for (u32 i = 0; i < count; i++) {
            if (nfs_auth_info_match(&p->auth_info, flavours[i]) || flavours[i] == RPC_AUTH_NULL) {
                p->selected_flavour = flavours[i];
                s = ops->create_server(ctx, v);
                break;
            }
        }
    } else {
        // With no flavours requested, the server's list is tried in its order until one works.
        // AUTH_NULL is passed over but remembered: if the list is AUTH_NULL and a GSS flavour that
        // fails, AUTH_UNIX is tried as a last resort, unless it was in the list and has failed
        // already. When all fail, the last attempt's error is returned.
        bool tried_unix = false, saw_null = false;
        for (u32 i = 0; i < count; i++) {
            const u32 f = flavours[i];
            if (f == RPC_AUTH_NULL) {
                saw_null = true;
                continue;
            }
            // Anything other than AUTH_UNIX must be a GSS pseudoflavour known to this kernel; an
            // unknown one is skipped without a connection attempt.
            if (f == RPC_AUTH_UNIX)
                tried_unix = true;
            else if (rpcauth_get_gssinfo(f, nullptr) < 0)
                continue;
            p->selected_flavour = f;
            s = ops->create_server(ctx, v);
            if (!IS_ERR(s)) break;
        }
        if (IS_ERR(s) && !tried_unix && saw_null) {
            p->selected_flavour = RPC_AUTH_UNIX;
            s = ops->create_server(ctx, v);
        }
    }
    if (IS_ERR(s)) return static_cast<dentry*>(static_cast<void*>(s));
    return nfs_fs_mount_common(s, flags, ctx, v);
}

// Option text to a mounted root; VERSION is the type's default ("nfs" 3,
// "nfs4" 4).
dentry* nfs_fs_mount_version(int flags, const char* dev_name, void* data, u32 version) {
    auto* p = static_cast<nfs_parsed_mount*>(kmalloc(sizeof(nfs_parsed_mount), GFP_KERNEL));
    nfs_fh* fh = nfs_alloc_fhandle();
    dentry* ret;
    // Handled apart from the out label: p may be null, or still hold uninitialised memory that
    // nfs_free_parsed must not walk. kfree accepts null, so it does not matter which allocation
    // failed.
    if (!p || !fh) {
        ret = static_cast<dentry*>(ERR_PTR(-ENOMEM));
        kfree(p);
        kfree(fh);
        return ret;
    }
    nfs_default_mount(p);
    p->version = version;
    if (!data) {
        ret = static_cast<dentry*>(ERR_PTR(-EINVAL));
        goto out;
    }
    {
        // A legacy binary record: "nfs" carries the root handle its mount
        // program asked MOUNT for, "nfs4" the server and path.
        int err;
        if (nfs_is_mount_record(data, version)) {
            err = version == 4 ? nfs4_read_mount_record(data, p) : nfs_read_mount_record(data, p, fh);
        } else if (!nfs_parse_mount_options(static_cast<char*>(data), p)) {
            err = -EINVAL;
        } else {
            err = nfs_complete_mount(p, dev_name);
        }
        if (err) {
            ret = static_cast<dentry*>(ERR_PTR(err));
            goto out;
        }
        // Looked up after parsing, because p->version may by now differ from the type's default.
        // The reference is held across try_mount and dropped whether or not the mount worked.
        const nfs_subversion* v = get_nfs_version(p->version);
        if (IS_ERR(v)) {
            ret = static_cast<dentry*>(ERR_PTR(PTR_ERR(v)));
            goto out;
        }
        nfs_mount_ctx ctx = {nfs_fill_super, nfs_set_sb_security, p, fh, dev_name, nullptr};
        ret = v->rpc_ops->try_mount(flags, dev_name, &ctx, v);
        put_nfs_version(v);
    }
out:
    nfs_free_parsed(p);
    kfree(p);
    kfree(fh);
    return ret;
}

namespace {

dentry* nfs_fs_mount(fs_type*, int flags, const char* dev_name, void* data) {
    return nfs_fs_mount_version(flags, dev_name, data, 3);
}

// A submount (the parent's version and a clone of its server record).
dentry* nfs_xdev_mount(fs_type*, int flags, const char* dev_name, void* data) {
    // The data here is a clone request from inside the client, not option text. The request and
    // its file handle are borrowed for the length of the call and are not freed here.
    auto* req = static_cast<nfs_clone_req*>(data);
    nfs_server* parent = NFS_SB(req->sb);
    const nfs_subversion* v = parent->owner_client->version_record;
    nfs_server* s = v->rpc_ops->clone_server(parent, req->fh, req->fattr, req->flavour);
    if (IS_ERR(s)) return static_cast<dentry*>(static_cast<void*>(s));
    nfs_mount_ctx ctx = {nfs_clone_super, nfs_clone_sb_security, nullptr, req->fh, dev_name, req};
    return nfs_fs_mount_common(s, flags, &ctx, v);
}

// Undoes a mount, and also runs when nfs_fs_mount_common gives up on a new super block. The order
// matters: generic_shutdown_super still writes back and evicts inodes, which needs the server
// record. The device number goes back last, so that no new super block can get it while this
// record still carries it.
extern "C" void nfs_kill_super(super_block* sb) {
    nfs_server* server = NFS_SB(sb);
    const dev_t dev = sb->s_dev;
    generic_shutdown_super(sb);
    nfs_fscache_release_super_cookie(sb);
    nfs_free_server(server);
    free_anon_bdev(dev);
}
EXPORT_SYMBOL(nfs_kill_super);

}  // namespace

int nfs_show_stats(seq_file* m, dentry* root) {
    super_block* sb = root->d_sb;
    nfs_server* s = NFS_SB(sb);
    // User-space tools parse this text by its labels, so a change of wording or order here is a
    // change of interface.
    seq_puts(m, "statvers=1.1\n\topts:\t");
    seq_puts(m, sb->s_flags & MS_RDONLY ? "ro" : "rw");
    if (sb->s_flags & MS_SYNCHRONOUS) seq_puts(m, ",sync");
    if (sb->s_flags & MS_NOATIME) seq_puts(m, ",noatime");
    if (sb->s_flags & MS_NODIRATIME) seq_puts(m, ",nodiratime");
    nfs_show_mount_options(m, s, true);
    // Unsigned subtraction gives the right age even when jiffies has wrapped since the mount.
    seq_printf(m, "\n\tage:\t%lu", (jiffies - s->mount_time) / HZ);
    const bool v4 = s->owner_client->rpc_ops->version == 4;
    if (v4) nfs4_show_impl_id(m, s);
    seq_printf(m, "\n\tcaps:\tcaps=0x%x,wtmult=%u,dtsize=%u,bsize=%u,namlen=%u", s->caps, s->wtmult, s->dtsize,
               s->bsize, s->namlen);
    if (v4) nfs4_show_v4_stats(m, s);
    seq_printf(m, "\n\tsec:\tflavor=%u", s->rpc->auth->ops->flavor);
    if (s->rpc->auth->pseudoflavor) seq_printf(m, ",pseudoflavor=%u", s->rpc->auth->pseudoflavor);
    // The counters are summed into a local copy first, so the events, bytes and cache lines below
    // come from one reading.
    nfs_iostats st;
    nfs_stats_sum(s, &st);
    seq_puts(m, "\n\tevents:\t");
    for (u32 e : st.events) seq_printf(m, "%lu ", static_cast<unsigned long>(e));
    seq_puts(m, "\n\tbytes:\t");
    for (u64 b : st.bytes) seq_printf(m, "%llu ", static_cast<unsigned long long>(b));
    if (s->options & OPT_FSCACHE) {
        seq_puts(m, "\n\tfsc:\t");
        for (u64 c : st.fscache) seq_printf(m, "%llu ", static_cast<unsigned long long>(c));
    }
    seq_putc(m, '\n');
    rpc_print_iostats(m, s->rpc);
    return 0;
}
EXPORT_SYMBOL(nfs_show_stats);

int nfs_show_devname(seq_file* m, dentry* root) {
    char* page = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!page) return -ENOMEM;
    char* start;
    // The result points somewhere inside the page buffer rather than at its start, so it has to be
    // printed before the buffer is freed, and kfree must be given page.
    char* devname = nfs_path(&start, root, page, PAGE_SIZE, 0);
    int err = 0;
    if (IS_ERR(devname))
        err = static_cast<int>(PTR_ERR(devname));
    else
        ignore_result(seq_escape(m, devname, " \t\n\\"));
    kfree(page);
    return err;
}
EXPORT_SYMBOL(nfs_show_devname);

// The server path is the device name: within it, every mount starts at its
// own root.
int nfs_show_path(seq_file* m, dentry*) {
    seq_puts(m, "/");
    return 0;
}
EXPORT_SYMBOL(nfs_show_path);

int nfs_statfs(dentry* d, kstatfs* buf) {
    nfs_server* server = NFS_SB(d->d_sb);
    nfs_fattr* fattr = nfs_alloc_fattr();
    if (!fattr) return -ENOMEM;
    nfs_fsstat_res res = {};
    res.fattr = fattr;
    const int err = server->owner_client->rpc_ops->statfs(server, NFS_FH(d->d_inode), &res);
    // A stale handle means the cached view that led to this dentry is out of date, so the parent's
    // caches are dropped and later lookups ask the server again. The error is still returned.
    if (err == -ESTALE) {
        dentry* parent = dget_parent(d);
        nfs_zap_caches(parent->d_inode);
        dput(parent);
    }
    nfs_free_fattr(fattr);
    if (err) return err;
    const u64 bsize = d->d_sb->s_blocksize;
    buf->f_type = NFS_SUPER_MAGIC;
    buf->f_bsize = static_cast<long>(bsize);
    buf->f_frsize = static_cast<long>(bsize);
    // Byte counts are rounded up to whole blocks: with a block size of 4096, 10000 bytes give
    // (10000 + 4095) / 4096 = 3 blocks.
    buf->f_blocks = (res.tbytes + bsize - 1) / bsize;
    buf->f_bfree = (res.fbytes + bsize - 1) / bsize;
    buf->f_bavail = (res.abytes + bsize - 1) / bsize;
    buf->f_files = res.tfiles;
    buf->f_ffree = res.afiles;
    buf->f_namelen = server->namlen;
    return 0;
}
EXPORT_SYMBOL(nfs_statfs);

void nfs_umount_begin(super_block* sb) {
    nfs_server* server = NFS_SB(sb);
    // Ends the RPCs in flight, so that tasks waiting on a dead server let go of the mount. The
    // field can hold an error pointer instead of a client, and then there is nothing to kill.
    if (!IS_ERR(server->rpc)) rpc_killall_tasks(server->rpc);
}
EXPORT_SYMBOL(nfs_umount_begin);

// The type for submounts. Its data is a pointer to a clone request, which is why it is flagged as
// binary: the VFS must not treat it as option text. init_nfs_fs does not register it.
fs_type nfs_xdev_fs_type = {
    .name = "nfs",
    .fs_flags = FS_BINARY_MOUNTDATA,
    .mount = nfs_xdev_mount,
    .kill_sb = nfs_kill_super,
};

// Also flagged as binary, since nfs_fs_mount_version accepts a legacy mount record as well as
// option text.
fs_type nfs_fs_type = {
    .name = "nfs",
    .fs_flags = FS_BINARY_MOUNTDATA,
    .mount = nfs_fs_mount,
    .kill_sb = nfs_kill_super,
};

const super_operations nfs_sops = {
    .alloc_inode = nfs_alloc_inode,
    .destroy_inode = nfs_destroy_inode,
    .write_inode = nfs_write_inode,
    .drop_inode = nfs_drop_inode,
    .evict_inode = nfs_evict_inode,
    .statfs = nfs_statfs,
    .remount_fs = nfs_remount,
    .umount_begin = nfs_umount_begin,
    .show_options = nfs_show_options,
    .show_devname = nfs_show_devname,
    .show_path = nfs_show_path,
    .show_stats = nfs_show_stats,
};

// The caches and the work queue come first and must succeed, because a mount can arrive as soon as
// the type is registered. The first error skips the remaining steps of the chain. After
// registration a failure costs a feature and is only logged.
int init_nfs_fs() {
    int err = nfs_init_inodecache();
    if (!err) err = nfs_init_nfspagecache();
    if (!err) err = nfs_init_readpagecache();
    if (!err) err = nfs_init_writepagecache();
    if (!err) err = nfs_init_directcache();
    if (!err) err = nfsiod_start();
    if (err) return err;
    nfs_init_congestion();
    // Mounts then run uncached ("fsc" has no effect), as without a backend.
    if (nfs_fscache_register()) pr_warn("NFS: not registered with the local cache\n");
    err = register_filesystem(&nfs_fs_type);
    if (err) return err;
    if (nfs_register_sysctl()) pr_warn("NFS: no /proc/sys/fs/nfs\n");
    if (register_shrinker(&nfs_access_shrinker)) pr_warn("NFS: the access cache has no shrinker\n");
    rpc_proc_register(&init_net, nfs_rpc_stats());
    if (nfs_fs_proc_init()) pr_warn("NFS: no /proc/net/nfsfs\n");
    register_nfs_version(&nfs_v2);
    register_nfs_version(&nfs_v3);
    return 0;
}

}  // namespace nfs

namespace {
// device_initcall builds symbol names by pasting its argument, so it needs a plain identifier;
// nfs::init_nfs_fs would not do.
int init_nfs_fs() { return nfs::init_nfs_fs(); }
}  // namespace
device_initcall(init_nfs_fs);
