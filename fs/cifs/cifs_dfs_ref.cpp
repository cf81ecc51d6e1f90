// DFS submounts: a directory the server says lies elsewhere (a DFS link)
// is an automount point; crossing it asks the server for referrals over
// the session's IPC$ tree and mounts the first target that works there,
// with the parent's options. Submounts left unused expire.
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/inet.h>
#include <ulvek/jiffies.h>
#include <ulvek/mount.h>
#include <ulvek/nls.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/workqueue.h>

#include <net/dns_resolver.h>

#include "cifsglob.h"

namespace cifs {

namespace {

constexpr unsigned long DFS_EXPIRY = 500 * HZ;

LIST_HEAD(cifs_dfs_automount_list);

delayed_work cifs_dfs_automount_task;

void cifs_dfs_expire_automounts(work_struct*) {
    mark_mounts_for_expiry(&cifs_dfs_automount_list);
    if (!list_empty(&cifs_dfs_automount_list)) schedule_delayed_work(&cifs_dfs_automount_task, DFS_EXPIRY);
}

bool starts_nocase(const char* s, const char* prefix) { return !strncasecmp(s, prefix, strlen(prefix)); }

bool is_ipv4_text(const char* text, size_t len) {
    u8 a[4];
    const char* end;
    return len && in4_pton(text, static_cast<int>(len), a, -1, &end) > 0 && end == text + len;
}

}  // namespace

// The server part of a UNC name ("//server/share...") as an address text:
// an address as it stands, or what the DNS resolver upcall answers for a
// name. The answer must itself be an address: it goes into the options of
// the submount.
int dns_resolve_server_name_to_ip(const char* unc, char* out, size_t outlen) {
    if (!unc || !out || strlen(unc) < 3) return -EINVAL;
    const char* host = unc + 2;
    const size_t len = strcspn(host, "/\\");
    if (!len) return -EHOSTUNREACH;
    if (is_ipv4_text(host, len)) {
        if (len >= outlen) return -EHOSTUNREACH;
        memcpy(out, host, len);
        out[len] = 0;
        return 0;
    }
    char* answer = nullptr;
    const int n = dns_query(nullptr, host, len, nullptr, &answer, nullptr);
    if (n < 0) return n;
    int rc = 0;
    const size_t alen = strnlen(answer, static_cast<size_t>(n));
    if (!is_ipv4_text(answer, alen) || alen >= outlen) {
        rc = -EHOSTUNREACH;
    } else {
        memcpy(out, answer, alen);
        out[alen] = 0;
    }
    kfree(answer);
    return rc;
}

const inode_operations cifs_dfs_referral_inode_operations = {};

void cifs_dfs_init() { INIT_DELAYED_WORK(&cifs_dfs_automount_task, cifs_dfs_expire_automounts); }

void free_dfs_info_array(dfs_referral* refs, unsigned count) {
    if (!refs) return;
    for (unsigned k = 0; k < count; k++) {
        kfree(refs[k].dfs_path);
        kfree(refs[k].target_unc);
    }
    kfree(refs);
}

int get_dfs_path(unsigned xid, cifs_ses* ses, const char* path, nls_charset* nls, unsigned* count,
                 dfs_referral** refs, int remap) {
    *count = 0;
    *refs = nullptr;
    const smb_version_operations* ops = ses->conn->dialect_ops;
    if (!ops->tcon || !ops->GetDFSRefer) return -ENOSYS;
    if (!ses->ipc_tree_id) {
        // A tree of its own that no mount holds: only its id is kept.
        auto* ipc = static_cast<cifs_tcon*>(kzalloc(sizeof(cifs_tcon), GFP_KERNEL));
        if (!ipc) return -ENOMEM;
        ipc->owner_ses = ses;
        ipc->nounix = true;
        INIT_LIST_HEAD(&ipc->open_files);
        INIT_LIST_HEAD(&ipc->pending_open_list);
        INIT_LIST_HEAD(&ipc->tcon_link);
        char tree[100];
        snprintf(tree, sizeof(tree), "\\\\%s\\IPC$", ses->server_name);
        const int rc = ops->tcon(xid, ses, tree, ipc, nls);
        if (!rc) ses->ipc_tree_id = ipc->tree_id;
        kfree(ipc);
        if (rc) return rc;
    }
    return ops->GetDFSRefer(xid, ses, path, refs, count, nls, remap);
}

char* cifs_compose_mount_options(const char* sb_mountdata, const char* fullpath, const dfs_referral* ref,
                                 char** devname) {
    *devname = nullptr;
    if (!sb_mountdata) return static_cast<char*>(ERR_PTR(-EINVAL));
    const char* prefix = nullptr;
    if (strlen(fullpath) > static_cast<size_t>(ref->consumed)) prefix = fullpath + ref->consumed;
    while (prefix && (*prefix == '\\' || *prefix == '/')) prefix++;
    if (prefix && !*prefix) prefix = nullptr;
    const char* node = ref->target_unc;
    while (*node == '\\') node++;
    size_t nlen = strlen(node);
    while (nlen && node[nlen - 1] == '\\') nlen--;
    if (!nlen) return static_cast<char*>(ERR_PTR(-EINVAL));
    const size_t dlen = 2 + nlen + (prefix ? 1 + strlen(prefix) : 0);
    char* dev = static_cast<char*>(kmalloc(dlen + 1, GFP_KERNEL));
    if (!dev) return static_cast<char*>(ERR_PTR(-ENOMEM));
    memcpy(dev, "//", 2);
    memcpy(dev + 2, node, nlen);
    dev[2 + nlen] = 0;
    if (prefix) {
        dev[2 + nlen] = '/';
        strcpy(dev + 3 + nlen, prefix);
    }
    for (char* c = dev; *c; c++)
        if (*c == '\\') *c = '/';
    char ip[16];  // a dotted IPv4 address
    int rc = dns_resolve_server_name_to_ip(dev, ip, sizeof(ip));
    const size_t room = strlen(sb_mountdata) + 49;
    char* opts = rc ? nullptr : static_cast<char*>(kzalloc(room, GFP_KERNEL));
    if (!rc && !opts) rc = -ENOMEM;
    if (rc) {
        kfree(dev);
        return static_cast<char*>(ERR_PTR(rc));
    }
    char sep = ',';
    const char* in = sb_mountdata;
    size_t at = 0;
    if (!strncmp(in, "sep=", 4) && in[4]) {
        sep = in[4];
        memcpy(opts, in, 5);
        at = 5;
        in += 5;
    }
    // Every option of the parent but where it went: unc=, ip= and
    // prefixpath= follow the referral.
    while (*in) {
        while (*in == sep) in++;
        if (!*in) break;
        const char* e = strchr(in, sep);
        const size_t len = e ? static_cast<size_t>(e - in) : strlen(in);
        if (!starts_nocase(in, "unc=") && !starts_nocase(in, "ip=") && !starts_nocase(in, "prefixpath=") &&
            at + len + 1 < room - 20) {
            if (at && opts[at - 1] != sep) opts[at++] = sep;
            memcpy(opts + at, in, len);
            at += len;
        }
        in += len;
    }
    if (at && opts[at - 1] != sep) opts[at++] = sep;
    snprintf(opts + at, room - at, "ip=%s", ip);
    *devname = dev;
    return opts;
}

int expand_dfs_referral(unsigned xid, cifs_ses* ses, cifs_volume_info* vol, cifs_sb_info* cifs_sb,
                        bool check_prefix) {
    // The full path asked about: the share's name and the prefix below it.
    const char* prefix = cifs_sb->prefix_path;
    const size_t ulen = strnlen(vol->unc, 1285), plen = prefix ? strlen(prefix) : 0;
    auto* full = static_cast<char*>(kmalloc(ulen + plen + 2, GFP_KERNEL));
    if (!full) return -ENOMEM;
    memcpy(full, vol->unc, ulen);
    full[ulen] = 0;
    if (plen) {
        full[ulen] = '\\';
        memcpy(full + ulen + 1, prefix, plen + 1);
    }
    for (char* c = full; *c; c++)
        if (*c == '/') *c = '\\';
    dfs_referral* refs;
    unsigned n;
    // Asked for the share alone, the referral still carries the prefix
    // below it over to the share it names.
    int rc;
    if (check_prefix) {
        rc = get_dfs_path(xid, ses, full + 1, cifs_sb->charset, &n, &refs, cifs_remap(cifs_sb));
    } else {
        const char saved = full[ulen];
        full[ulen] = 0;
        rc = get_dfs_path(xid, ses, full + 1, cifs_sb->charset, &n, &refs, cifs_remap(cifs_sb));
        full[ulen] = saved;
    }
    if (!rc && !n) rc = -ENOENT;
    char* dev = nullptr;
    char* opts = nullptr;
    if (!rc) {
        opts = cifs_compose_mount_options(cifs_sb->mount_data, full + 1, &refs[0], &dev);
        if (IS_ERR(opts)) {
            rc = static_cast<int>(PTR_ERR(opts));
            kfree(cifs_sb->mount_data);
            cifs_sb->mount_data = nullptr;
        }
    }
    free_dfs_info_array(refs, n);
    kfree(full);
    if (rc) return rc;
    cifs_volume_info* nvol = cifs_get_volume_info(opts, dev);
    kfree(dev);
    if (IS_ERR(nvol)) {
        kfree(opts);
        return static_cast<int>(PTR_ERR(nvol));
    }
    // The same options: the mount keeps the character set it has.
    if (nvol->charset != vol->charset) unload_nls(nvol->charset);
    nvol->charset = vol->charset;
    const cifs_volume_info old = *vol;
    *vol = *nvol;
    *nvol = old;
    cifs_cleanup_volume_info(nvol);
    kfree(cifs_sb->prefix_path);
    cifs_sb->prefix_path = vol->prefix_path;
    vol->prefix_path = nullptr;
    kfree(cifs_sb->mount_data);
    cifs_sb->mount_data = opts;
    return 0;
}

vfsmount* cifs_dfs_d_automount(path* p) {
    dentry* d = p->dentry;
    BUG_ON(IS_ROOT(d));
    cifs_sb_info* cifs_sb = CIFS_SB(d->d_sb);
    char* full = build_path_from_dentry(d);
    if (!full) return static_cast<vfsmount*>(ERR_PTR(-ENOMEM));
    // Referral requests name the path with one leading backslash.
    for (char* c = full; *c; c++)
        if (*c == '/') *c = '\\';
    cifs_ses* ses = cifs_sb->tcon->owner_ses;
    const unsigned xid = _get_xid();
    dfs_referral* refs;
    unsigned n;
    int rc = get_dfs_path(xid, ses, full + 1, cifs_sb->charset, &n, &refs, cifs_remap(cifs_sb));
    _free_xid(xid);
    vfsmount* m = static_cast<vfsmount*>(ERR_PTR(rc ? rc : -ENOENT));
    for (unsigned k = 0; !rc && k < n; k++) {
        if (strlen(refs[k].target_unc) < 2) {
            m = static_cast<vfsmount*>(ERR_PTR(-EINVAL));
            break;
        }
        char* dev;
        char* opts = cifs_compose_mount_options(cifs_sb->mount_data, full + 1, &refs[k], &dev);
        if (IS_ERR(opts)) {
            m = static_cast<vfsmount*>(static_cast<void*>(opts));
            continue;
        }
        m = vfs_kern_mount(&cifs_fs_type, 0, dev, opts);
        kfree(opts);
        kfree(dev);
        if (!IS_ERR(m)) break;
    }
    free_dfs_info_array(refs, n);
    kfree(full);
    if (IS_ERR(m)) return m;
    mntget(m);  // held until the walk has attached it: no expiry before
    cifs_dfs_track_submount(m);
    return m;
}

void cifs_dfs_track_submount(vfsmount* m) {
    mnt_set_expiry(m, &cifs_dfs_automount_list);
    schedule_delayed_work(&cifs_dfs_automount_task, DFS_EXPIRY);
}

}  // namespace cifs
