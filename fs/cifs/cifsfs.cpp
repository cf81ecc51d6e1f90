// The SMB client's start-up, the "cifs" file-system type, mounting (parse,
// connect, super block, walk to the mounted directory), the super-block
// operations and the option text /proc/mounts shows.
#include <ulvek/cred.h>
#include <ulvek/delay.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/key.h>
#include <ulvek/moduleparam.h>
#include <ulvek/mount.h>
#include <ulvek/namei.h>
#include <ulvek/pagemap.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/random.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/writeback.h>

#include <uapi/ulvek/mount.h>

#include "cifsglob.h"

// Ties the SMB client into the VFS: it sets up the client at start-up, turns a mount request into
// a super block and tears that down again. A mount parses its options, connects, and only then
// asks sget for a super block, because sharing one depends on the tree connection reached. One
// cifs_sb_info per super block hangs from s_fs_info and carries the options, the tree connection
// and the backing device to the super-block operations. Unmounting runs in reverse: pending I/O is
// given up, the VFS part dies, then the connection goes and the record is freed last.
int sync_filesystem(super_block* sb);

namespace cifs {

list_link cifs_tcp_ses_list = LIST_HEAD_INIT(cifs_tcp_ses_list);
// None of these may be taken before init_cifs has initialised them, which it does ahead of its
// other steps.
spinlock cifs_tcp_ses_lock, GlobalMid_Lock, cifs_file_list_lock;
atomic_t midCount, sesInfoAllocCount, tconInfoAllocCount, tcpSesAllocCount, tcpSesReconnectCount,
    tconInfoReconnectCount, bufAllocCount;
int cifsFYI, traceSMB, ulvekExtEnabled = 1, lookupCacheEnabled = 1;
unsigned global_secflags = CIFSSEC_DEF;
bool enable_oplocks = true;
// Changed only under GlobalMid_Lock, by _get_xid and _free_xid.
unsigned GlobalCurrentXid, GlobalTotalActiveXid, GlobalMaxActiveXid;

// Hands out the counter's value before the increment, so the first id is 0 and ids wrap with
// unsigned arithmetic. It also counts the operation as active and keeps the highest count seen, so
// each call needs one _free_xid when its operation ends.
unsigned _get_xid() {
    spin_lock(&GlobalMid_Lock);
    GlobalTotalActiveXid++;
    if (GlobalTotalActiveXid > GlobalMaxActiveXid) GlobalMaxActiveXid = GlobalTotalActiveXid;
    const unsigned xid = GlobalCurrentXid++;
    spin_unlock(&GlobalMid_Lock);
    return xid;
}

// Ignores which id ended: only the number of active operations drops. An unpaired call would take
// that count below zero and wrap it.
void _free_xid(unsigned) {
    spin_lock(&GlobalMid_Lock);
    GlobalTotalActiveXid--;
    spin_unlock(&GlobalMid_Lock);
}

// Either match is enough. The user id is compared with the caller's file-system uid, while the
// group test also accepts supplementary groups; an id counts only when its mount flag says it was
// given.
bool backup_cred(const cifs_sb_info* cifs_sb) {
    if ((cifs_sb->mount_flags & MF_CIFS_BACKUPUID) && current_cred()->fsuid == cifs_sb->backupuid) return true;
    return (cifs_sb->mount_flags & MF_CIFS_BACKUPGID) && in_group_p(cifs_sb->backupgid);
}

// Clearing the bit has effects beyond numbering: cifs_drop_inode stops keeping unused inodes, the
// options text loses "serverino", and a later mount asking for serverino no longer matches this
// super block. The early return keeps the warning from repeating once the bit is off.
void cifs_autodisable_serverino(cifs_sb_info* cifs_sb) {
    if (!(cifs_sb->mount_flags & MF_SERVER_INUM)) return;
    cifs_sb->mount_flags &= ~MF_SERVER_INUM;
    pr_warn("CIFS: a file without an inode number from the server: serverino turned off\n");
}

namespace {

kmem_cache* cifs_inode_cachep;

// Slab constructor: it runs when the cache sets up an object, not at each allocation. Whatever a
// previous inode may have left in the client's own fields therefore has to be reset in
// cifs_alloc_inode.
void cifs_init_once(void* p) {
    auto* ci = static_cast<cifsInodeInfo*>(p);
    inode_init_once(&ci->vfs_inode);
}

inode* cifs_alloc_inode(super_block*) {
    auto* ci = static_cast<cifsInodeInfo*>(kmem_cache_alloc(cifs_inode_cachep, GFP_KERNEL));
    if (!ci) return nullptr;
    ci->cifsAttrs = ATTR_ARCHIVE;
    // Zero means stale, so the attributes count as not yet read from the server.
    ci->attr_time = 0;
    ci->uniqueid = 0;
    ci->server_eof = 0;
    ci->createtime = 0;
    ci->cache_level = 0;
    ci->lease_epoch = 0;
    ci->invalid_mapping = false;
    ci->break_pending = false;
    ci->writers = 0;
    ci->cache_cookie = nullptr;
    init_waitqueue_head(&ci->break_wq);
    init_rwsem(&ci->lock_sem);
    ci->brlocks_cacheable = false;
    INIT_LIST_HEAD(&ci->cached_locks);
    INIT_LIST_HEAD(&ci->server_locks);
    ci->cached_lock_count = 0;
    // A fresh key for each allocation keeps a recycled object from sharing a lease identity with
    // the file it held before.
    get_random_bytes(ci->lease_key, 16);
    INIT_LIST_HEAD(&ci->openFileList);
    // Must agree with the super block: 1 << 14 is the 16384 set as s_blocksize in cifs_do_mount.
    ci->vfs_inode.i_blkbits = 14;
    return &ci->vfs_inode;
}

// Frees the whole cifsInodeInfo, found from the embedded inode, once the RCU grace period has
// passed.
void cifs_i_callback(rcu_callback* head) {
    inode* i = container_of(head, inode, i_rcu);
    kmem_cache_free(cifs_inode_cachep, CIFS_I(i));
}

// The memory may still be read by lock-free path walks under RCU, so it can't go back to the cache
// at once.
void cifs_destroy_inode(inode* i) { call_rcu(&i->i_rcu, cifs_i_callback); }

// Returning 1 evicts the inode at its last reference. Without server inode numbers that always
// happens; with them the inode stays cached unless it has no links left or is not hashed.
int cifs_drop_inode(inode* i) {
    if (!(CIFS_SB(i->i_sb)->mount_flags & MF_SERVER_INUM)) return 1;
    return i->i_nlink == 0 || hlist_unhashed(&i->i_hash);
}

// The page cache is emptied first because clear_inode expects a mapping without pages.
void cifs_evict_inode(inode* i) {
    truncate_inode_pages_final(&i->i_data);
    cifs_fscache_release_inode_cookie(i);
    clear_inode(i);
}

// Reports success even when the server can't be asked: the results of the query and the close are
// dropped on purpose. File counts are given as 0, meaning unknown.
int cifs_statfs(dentry* d, kstatfs* buf) {
    super_block* sb = d->d_sb;
    cifs_sb_info* cifs_sb = CIFS_SB(sb);
    const smb_version_operations* ops = OPS(cifs_sb->tcon);
    buf->f_type = static_cast<long>(ops->smb1 ? CIFS_MAGIC_NUMBER : SMB2_MAGIC_NUMBER);
    buf->f_namelen = PATH_MAX;
    buf->f_files = 0;
    buf->f_ffree = 0;
    const unsigned xid = _get_xid();
    cifs_fid fid;
    u8 oplock = 0;
    // Members left out of the initialiser are zero, so this open asks for no lease and reclaims no
    // handle. Attribute access is enough for the query.
    cifs_open_parms op = {cifs_sb->tcon, cifs_sb, FILE_OPEN, FILE_READ_ATTRIBUTES, 0, 0, &fid};
    // An empty UTF-16 path names the root of the share.
    u16 root[1] = {0};
    // SMB1's queries name the tree, not a handle (and servers without the
    // NT SMBs open no directory).
    if (ops->smb1) {
        ignore_result(ops->queryfs(xid, cifs_sb->tcon, 0, 0, buf));
    } else if (ops->open(xid, &op, root, &oplock, nullptr) == 0) {
        ignore_result(ops->queryfs(xid, cifs_sb->tcon, fid.persistent_fid, fid.volatile_fid, buf));
        ignore_result(ops->close(xid, cifs_sb->tcon, fid.persistent_fid, fid.volatile_fid));
    }
    // Has to follow the query, which is what fills in f_bsize.
    buf->f_frsize = buf->f_bsize;
    _free_xid(xid);
    return 0;
}

// Dirty data is written out before the flags change. The option string is not looked at, so a
// remount can't alter the client's own options.
int cifs_remount(super_block* sb, int* flags, char*) {
    ignore_result(::sync_filesystem(sb));
    *flags |= MS_NODIRATIME;
    return 0;
}

// Forced unmount: marks the tree connection as exiting so that stuck requests can give up. It does
// nothing when other holders share the connection (tc_refs above 1) or when it is already exiting.
void cifs_umount_begin(super_block* sb) {
    cifs_tcon* tcon = CIFS_SB(sb)->tcon;
    if (!tcon) return;
    spin_lock(&cifs_tcp_ses_lock);
    if (tcon->tc_refs > 1 || tcon->tree_state == state_exiting) {
        spin_unlock(&cifs_tcp_ses_lock);
        return;
    }
    tcon->tree_state = state_exiting;
    // The lock is dropped before waking and sleeping, since msleep must not run under a spinlock.
    spin_unlock(&cifs_tcp_ses_lock);
    cifs_tcp_session* server = tcon->owner_ses ? tcon->owner_ses->conn : nullptr;
    if (server) {
        wake_up_all(&server->request_q);
        wake_up_all(&server->response_q);
        // The pause lets woken tasks run; the second wake reaches those that started waiting for a
        // response after the first.
        msleep(1);
        wake_up_all(&server->response_q);
        msleep(1);
    }
}

// Indexed by the sec_* values, so the order must follow that enum: sec_rawntlmssp is 4 and gives
// "ntlmssp".
const char* const sec_names[] = {"unknown", "lanman", "ntlm", "ntlmv2", "ntlmssp", "krb5"};

// Rebuilds the option text from the live connection, session and mount record rather than from the
// string the user passed, so it shows negotiated and adjusted values. The password is not printed.
int cifs_show_options(seq_file* s, dentry* root) {
    cifs_sb_info* cifs_sb = CIFS_SB(root->d_sb);
    cifs_tcon* tcon = cifs_sb->tcon;
    cifs_ses* ses = tcon->owner_ses;
    cifs_tcp_session* server = ses->conn;
    const u32 mf = cifs_sb->mount_flags;
    seq_printf(s, ",vers=%s", server->dialect_vals->dialect_label);
    if (ses->security_type) {
        const int t = ses->security_type;
        seq_printf(s, ",sec=%s", t >= 1 && t <= 5 ? sec_names[t] : "unknown");
        // Appended directly to the name before it: Kerberos with signing reads "sec=krb5i".
        if (ses->signing) seq_puts(s, "i");
    }
    // Strict is tested first, so it wins if both cache bits are set; loose is what remains when
    // neither is.
    seq_puts(s, mf & MF_STRICT_IO ? ",cache=strict" : mf & MF_DIRECT_IO ? ",cache=none" : ",cache=loose");
    // A multiuser mount has a tree connection per user, so no single user name is shown for it.
    if (mf & MF_MULTIUSER) seq_puts(s, ",multiuser");
    else if (ses->username) seq_printf(s, ",username=%s", ses->username);
    if (ses->domain) seq_printf(s, ",domain=%s", ses->domain);
    if (server->src_addr.sa.sa_family == AF_INET6) seq_printf(s, ",srcaddr=%pI6c", &server->src_addr.sin6.sin6_addr);
    else if (server->src_addr.sa.sa_family == AF_INET) seq_printf(s, ",srcaddr=%pI4", &server->src_addr.sin.sin_addr);
    else if (server->src_addr.sa.sa_family) seq_printf(s, ",srcaddr=BAD-AF:%i", server->src_addr.sa.sa_family);
    seq_printf(s, ",uid=%u", cifs_sb->uid);
    seq_puts(s, mf & MF_OVERR_UID ? ",forceuid" : ",noforceuid");
    seq_printf(s, ",gid=%u", cifs_sb->gid);
    seq_puts(s, mf & MF_OVERR_GID ? ",forcegid" : ",noforcegid");
    const cifs_sockaddr& dst = server->dest_addr;
    if (dst.sa.sa_family == AF_INET) {
        seq_printf(s, ",addr=%pI4", &dst.sin.sin_addr);
    } else if (dst.sa.sa_family == AF_INET6) {
        seq_printf(s, ",addr=%pI6", &dst.sin6.sin6_addr);
        // A link-local address is ambiguous without its interface; the scope follows a percent
        // sign, as in "fe80::1%2".
        if (dst.sin6.sin6_scope_id) seq_printf(s, "%%%u", dst.sin6.sin6_scope_id);
    } else {
        seq_puts(s, ",addr=(unknown)");
    }
    // A server on a port of its own is found again only with it.
    if (dst.port() && dst.port() != SMB_PORT) seq_printf(s, ",port=%u", static_cast<unsigned>(dst.port()));
    // The leading 0 marks octal: mode 0755 prints as "0755". With Unix extensions in use these two
    // options are left out.
    if (!tcon->unix_enabled) seq_printf(s, ",file_mode=0%ho,dir_mode=0%ho", cifs_sb->file_mode, cifs_sb->dir_mode);
    if (strcmp(cifs_sb->charset->charset, "utf8")) seq_printf(s, ",iocharset=%s", cifs_sb->charset->charset);
    if (tcon->seal) seq_puts(s, ",seal");
    if (tcon->nocase) seq_puts(s, ",nocase");
    if (tcon->hard) seq_puts(s, ",hard");
    seq_puts(s, tcon->unix_enabled ? ",unix" : ",nounix");
    static const struct {
        u32 bit;
        const char* text;
    } flag_text[] = {
        {MF_POSIX_PATHS, ",posixpaths"}, {MF_SET_UID, ",setuids"},     {MF_SERVER_INUM, ",serverino"},
        {MF_RWPIDFORWARD, ",rwpidforward"}, {MF_NOPOSIXBRL, ",forcemand"}, {MF_NO_XATTR, ",nouser_xattr"},
        {MF_MAP_SPECIAL_CHR, ",mapchars"}, {MF_UNX_EMUL, ",sfu"},     {MF_NO_BRL, ",nobrl"},
        {MF_CIFS_ACL, ",cifsacl"},       {MF_DYNPERM, ",dynperm"},
    };
    for (const auto& f : flag_text)
        if (mf & f.bit) seq_puts(s, f.text);
    if (root->d_sb->s_flags & MS_POSIXACL) seq_puts(s, ",acl");
    if (mf & MF_MF_SYMLINKS) seq_puts(s, ",mfsymlinks");
    if (mf & MF_FSCACHE) seq_puts(s, ",fsc");
    if (mf & MF_NOSSYNC) seq_puts(s, ",nostrictsync");
    if (mf & MF_NO_PERM) seq_puts(s, ",noperm");
    if (mf & MF_CIFS_BACKUPUID) seq_printf(s, ",backupuid=%u", cifs_sb->backupuid);
    if (mf & MF_CIFS_BACKUPGID) seq_printf(s, ",backupgid=%u", cifs_sb->backupgid);
    seq_printf(s, ",rsize=%u", cifs_sb->rsize);
    seq_printf(s, ",wsize=%u", cifs_sb->wsize);
    // Integer division drops the remainder: a stored 1500 is shown as 1.
    seq_printf(s, ",actimeo=%lu", static_cast<unsigned long>(cifs_sb->actimeo / 1000));
    return 0;
}

const super_operations cifs_super_ops = {
    .alloc_inode = cifs_alloc_inode,
    .destroy_inode = cifs_destroy_inode,
    .drop_inode = cifs_drop_inode,
    .evict_inode = cifs_evict_inode,
    .statfs = cifs_statfs,
    .remount_fs = cifs_remount,
    .umount_begin = cifs_umount_begin,
    .show_options = cifs_show_options,
};

// Fills in what the options alone decide; tcon, rsize and wsize are not touched here. From this
// call on, free_cifs_sb is what releases the charset and the prefix path.
void cifs_setup_cifs_sb(cifs_volume_info* vol, cifs_sb_info* cifs_sb) {
    cifs_sb->charset = vol->charset;
    cifs_sb->uid = vol->local_uid;
    cifs_sb->gid = vol->local_gid;
    cifs_sb->file_mode = vol->file_mode;
    cifs_sb->dir_mode = vol->dir_mode;
    cifs_sb->actimeo = vol->actimeo;
    cifs_sb->backupuid = vol->backupuid;
    cifs_sb->backupgid = vol->backupgid;
    u32 mf = 0;
    if (vol->noperm) mf |= MF_NO_PERM;
    if (vol->setuids) mf |= MF_SET_UID;
    if (vol->serverino) mf |= MF_SERVER_INUM;
    if (vol->cache_none) mf |= MF_DIRECT_IO;
    if (vol->nouser_xattr) mf |= MF_NO_XATTR;
    if (vol->mapchars) mf |= MF_MAP_SPECIAL_CHR;
    if (vol->mapposix) mf |= MF_MAP_SFM_CHR;
    if (vol->sfu) mf |= MF_UNX_EMUL;
    if (vol->nobrl) mf |= MF_NO_BRL;
    if (vol->cifsacl) mf |= MF_CIFS_ACL;
    if (vol->forceuid) mf |= MF_OVERR_UID;
    if (vol->forcegid) mf |= MF_OVERR_GID;
    if (vol->dynperm) mf |= MF_DYNPERM;
    if (vol->forcemand) mf |= MF_NOPOSIXBRL;
    if (vol->nostrictsync) mf |= MF_NOSSYNC;
    if (vol->fsc) mf |= MF_FSCACHE;
    if (vol->mfsymlinks) mf |= MF_MF_SYMLINKS;
    // Multiuser brings MF_NO_PERM with it, so such a mount also shows "noperm" though nobody asked
    // for it.
    if (vol->multiuser) mf |= MF_MULTIUSER | MF_NO_PERM;
    if (vol->cache_strict) mf |= MF_STRICT_IO;
    if (vol->rwpidforward) mf |= MF_RWPIDFORWARD;
    if (vol->backupuid_set) mf |= MF_CIFS_BACKUPUID;
    if (vol->backupgid_set) mf |= MF_CIFS_BACKUPGID;
    cifs_sb->mount_flags = mf;
    cifs_sb->prefix_path = vol->prefix_path;
    // Ownership moves to cifs_sb; leaving the pointer in vol would give the string two owners.
    vol->prefix_path = nullptr;
}

// What a mount offers the super blocks it might share: its own mount
// information and its flags.
struct cifs_mnt_data {
    cifs_sb_info* cifs_sb;
    // Includes the MS_NOATIME and MS_NODIRATIME that cifs_do_mount adds; CIFS_MS_MASK leaves both
    // out of the comparison.
    int flags;
};

// Flags a super block holds for all its mounts: read-only, no-set-uid,
// no-devices, no-exec, synchronous and mandatory locks.
constexpr int CIFS_MS_MASK = MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_SYNCHRONOUS | MS_MANDLOCK;
// Mount flags that may differ between mounts of one super block.
constexpr u32 CIFS_MOUNT_MASK = 0xFFFFFF & ~(MF_POSIX_PATHS | MF_RWPIDFORWARD | MF_POSIXACL);

// Called by sget for existing super blocks: 1 shares this one, 0 rejects it. Sharing means the new
// mount lives with the old one's cifs_sb_info, so a differing option has to reject unless it is
// harmless to ignore.
int cifs_match_super(super_block* sb, void* data) {
    const auto* mnt = static_cast<const cifs_mnt_data*>(data);
    const cifs_sb_info* mine = mnt->cifs_sb;
    cifs_sb_info* old = CIFS_SB(sb);
    if (old->tcon != mine->tcon) return 0;
    if ((old->prefix_path == nullptr) != (mine->prefix_path == nullptr)) return 0;
    // The check before it leaves both paths null or both set, so the new one is not null here.
    if (old->prefix_path && strcmp(old->prefix_path, mine->prefix_path)) return 0;
    if ((sb->s_flags & CIFS_MS_MASK) != (mnt->flags & CIFS_MS_MASK)) return 0;
    // Bits inside CIFS_MOUNT_MASK must be equal; the three it leaves out (POSIX paths, pid
    // forwarding, POSIX ACLs) may differ.
    if ((old->mount_flags & CIFS_MOUNT_MASK) != (mine->mount_flags & CIFS_MOUNT_MASK)) return 0;
    // A mount may take larger reads and writes than it asked for, not
    // smaller ones.
    if ((mine->rsize && mine->rsize < old->rsize) || (mine->wsize && mine->wsize < old->wsize)) return 0;
    if (old->uid != mine->uid || old->gid != mine->gid || old->backupuid != mine->backupuid ||
        old->backupgid != mine->backupgid || old->file_mode != mine->file_mode ||
        old->dir_mode != mine->dir_mode || old->actimeo != mine->actimeo || old->charset != mine->charset)
        return 0;
    return 1;
}

// Runs when sget found no match. From here the super block owns the cifs_sb_info, and
// set_anon_super gives it the device number under which its backing device is registered later.
int cifs_set_super(super_block* sb, void* data) {
    sb->s_fs_info = static_cast<cifs_mnt_data*>(data)->cifs_sb;
    return set_anon_super(sb, nullptr);
}

// Copes with a partly built record, but doesn't drop the connection: cifs_umount has to run before
// it if cifs_mount succeeded.
void free_cifs_sb(cifs_sb_info* cifs_sb) {
    if (cifs_sb->bdi_registered) bdi_destroy(&cifs_sb->bdi);
    if (cifs_sb->charset) unload_nls(cifs_sb->charset);
    kfree(cifs_sb->mount_data);
    kfree(cifs_sb->prefix_path);
    kfree(cifs_sb);
}

// The mounted directory: the root inode is the prefix path's already (the
// paths the client sends all start with it).
dentry* cifs_get_root(super_block* sb) {
    dentry* d = dget(sb->s_root);
    if (!S_ISDIR(d->d_inode->i_mode)) {
        dput(d);
        return static_cast<dentry*>(ERR_PTR(-ENOTDIR));
    }
    return d;
}

// Who cleans up changes on the way. Until cifs_setup_cifs_sb the charset is released by hand;
// after it free_cifs_sb does that, preceded by cifs_umount once connected. When a new super block
// exists, deactivate_locked_super ends in cifs_kill_sb, which does both, so those paths must not
// free cifs_sb themselves. The parsed volume is cleaned up on each path.
dentry* cifs_do_mount(fs_type* fs, int flags, const char* dev_name, void* data) {
    cifs_volume_info* vol = cifs_get_volume_info(static_cast<char*>(data), dev_name);
    if (IS_ERR(vol)) return static_cast<dentry*>(static_cast<void*>(vol));
    auto* cifs_sb = static_cast<cifs_sb_info*>(kzalloc(sizeof(cifs_sb_info), GFP_KERNEL));
    dentry* root;
    int rc;
    if (!cifs_sb || !(cifs_sb->mount_data = kstrndup(static_cast<char*>(data), 4096, GFP_KERNEL))) {
        if (cifs_sb) kfree(cifs_sb);
        unload_nls(vol->charset);
        cifs_cleanup_volume_info(vol);
        return static_cast<dentry*>(ERR_PTR(-ENOMEM));
    }
    cifs_setup_cifs_sb(vol, cifs_sb);
    rc = cifs_mount(cifs_sb, vol);
    if (rc) {
        if (!(flags & MS_SILENT)) pr_err("CIFS VFS: cifs_mount failed w/return code = %d\n", rc);
        free_cifs_sb(cifs_sb);
        cifs_cleanup_volume_info(vol);
        return static_cast<dentry*>(ERR_PTR(rc));
    }
    cifs_mnt_data mnt = {cifs_sb, flags | MS_NOATIME | MS_NODIRATIME};
    // Comes after cifs_mount because cifs_match_super compares tree connections, which exist only
    // once connected.
    super_block* sb = sget(fs, cifs_match_super, cifs_set_super, mnt.flags, &mnt);
    if (IS_ERR(sb)) {
        cifs_umount(cifs_sb);
        free_cifs_sb(cifs_sb);
        cifs_cleanup_volume_info(vol);
        return static_cast<dentry*>(static_cast<void*>(sb));
    }
    // A root already in place tells a shared super block from one just created.
    if (sb->s_root) {
        // An existing super block: this mount's own links go at once.
        cifs_umount(cifs_sb);
        free_cifs_sb(cifs_sb);
        cifs_sb = CIFS_SB(sb);
    } else {
        sb->s_magic = CIFS_MAGIC_NUMBER;
        sb->s_op = &cifs_super_ops;
        sb->s_blocksize = 16384;
        sb->s_blocksize_bits = 14;
        // In nanoseconds: the 100 ns unit in which NT file times count.
        sb->s_time_gran = 100;
        // The dialect says which capability bit stands for large files
        // (SMB1's own, or the bit SMB2's negotiate sets for it).
        const cifs_tcp_session* conn = cifs_sb->tcon->owner_ses->conn;
        // Without the capability, files end at 2 GiB - 1.
        sb->s_maxbytes = (conn->server_caps & conn->dialect_vals->large_files_cap_bit) ? 0x7FFFFFFFFFFLL : 0x7FFFFFFFLL;
        cifs_sb->bdi.name = "cifs";
        // A failure here doesn't fail the mount; s_bdi is then simply not pointed at this device.
        // bdi_registered follows bdi_init, not the registration, so that free_cifs_sb undoes the
        // initialisation in either case. With an rsize of 65536 and 4096-byte pages the read-ahead
        // window is 64 pages.
        if (bdi_init(&cifs_sb->bdi) == 0) {
            cifs_sb->bdi_registered = true;
            // A window of several reads, so that read-ahead keeps more than
            // one in flight.
            cifs_sb->bdi.read_ahead_pages = 4 * cifs_sb->rsize / PAGE_SIZE;
            // Write-back sends a page after unlocking it: a store through a
            // mapping waits until it is sent rather than racing it.
            cifs_sb->bdi.caps |= BDI_CAP_STABLE_WRITES;
            if (bdi_register_dev(&cifs_sb->bdi, sb->s_dev) == 0) sb->s_bdi = &cifs_sb->bdi;
        }
        // Set before d_make_root, since a dentry takes its operations from the super block when it
        // is allocated.
        sb->s_d_op = cifs_sb->tcon->nocase ? &cifs_ci_dentry_ops : &cifs_dentry_ops;
        inode* ri = cifs_root_iget(sb);
        if (IS_ERR(ri)) {
            rc = static_cast<int>(PTR_ERR(ri));
            deactivate_locked_super(sb);
            cifs_cleanup_volume_info(vol);
            return static_cast<dentry*>(ERR_PTR(rc));
        }
        sb->s_root = d_make_root(ri);
        if (!sb->s_root) {
            deactivate_locked_super(sb);
            cifs_cleanup_volume_info(vol);
            return static_cast<dentry*>(ERR_PTR(-ENOMEM));
        }
        // Set only when the root exists: until then the VFS doesn't keep unused inodes cached.
        sb->s_flags |= MS_ACTIVE;
    }
    root = cifs_get_root(sb);
    // Gives back the reference and lock sget returned; root already holds the error to return.
    if (IS_ERR(root)) deactivate_locked_super(sb);
    cifs_cleanup_volume_info(vol);
    return root;
}

// Reads and writes left in flight by callers killed while a server
// stalls hold the files (and their dentries) of the mount: once
// write-back is done they are given up, on the mount's own connection
// and its users' ones.
void cancel_mount_io(super_block* sb) {
    cifs_sb_info* cifs_sb = CIFS_SB(sb);
    // Goes first so that dirty pages still get their chance to reach the server before requests
    // are cancelled.
    ignore_result(::sync_filesystem(sb));
    if (cifs_sb->tcon) cifs_cancel_io_of(cifs_sb->tcon->owner_ses->conn, sb);
    mutex_lock(&cifs_sb->tlinks_mutex);
    cifs_tlink* t;
    list_for_each_entry(t, &cifs_sb->tlinks, link) {
        // A link whose connection attempt failed holds an error pointer, and one still without a
        // connection holds null; neither has I/O to cancel.
        if (!IS_ERR_OR_NULL(t->link_tcon)) cifs_cancel_io_of(t->link_tcon->owner_ses->conn, sb);
    }
    mutex_unlock(&cifs_sb->tlinks_mutex);
    // Their completions put the files.
    flush_workqueue(cifs_iod_wq());
}

// Also runs for a mount that failed before its root was made, which has no file I/O to cancel.
// kill_anon_super evicts the inodes and may still write to the server, so the connection must
// outlive it, and the record must outlive both.
void cifs_kill_sb(super_block* sb) {
    cifs_sb_info* cifs_sb = CIFS_SB(sb);
    if (sb->s_root) cancel_mount_io(sb);
    kill_anon_super(sb);
    cifs_umount(cifs_sb);
    free_cifs_sb(cifs_sb);
}

}  // namespace

// Visible outside this file because cifsglob.h declares it.
fs_type cifs_fs_type = {
    .name = "cifs",
    .fs_flags = 0,
    .mount = cifs_do_mount,
    .kill_sb = cifs_kill_sb,
};

namespace {

// Registering the file system comes last, so no mount can arrive before the inode cache, request
// buffers, break handling and key type are ready.
int init_cifs() {
    spin_lock_init(&cifs_tcp_ses_lock);
    spin_lock_init(&GlobalMid_Lock);
    spin_lock_init(&cifs_file_list_lock);
    // A missing /proc directory is only warned about; rc is overwritten by the later steps.
    int rc = cifs_proc_init();
    if (rc) pr_warn("CIFS: no /proc/fs/cifs\n");
    cifs_clamp_params();
    cifs_inode_cachep = kmem_cache_create("cifs_inode_cache", sizeof(cifsInodeInfo), 0, SLAB_RECLAIM_ACCOUNT,
                                          cifs_init_once);
    if (!cifs_inode_cachep) return -ENOMEM;
    rc = cifs_init_mids();
    if (!rc) rc = cifs_init_request_bufs();
    if (rc) return rc;
    rc = cifs_init_breaks();
    if (rc) return rc;
    cifs_dfs_init();
    rc = register_key_type(&cifs_spnego_key_type);
    if (rc) return rc;
    // Without the local cache the client works uncached.
    const bool cached = cifs_fscache_register() == 0;
    rc = register_filesystem(&cifs_fs_type);
    if (rc && cached) cifs_fscache_unregister();
    return rc;
}

}  // namespace

}  // namespace cifs

namespace {
// Gives the initcall a plain name outside namespace cifs.
int init_cifs() { return cifs::init_cifs(); }
}  // namespace
device_initcall(init_cifs);
