// UBIFS extended attributes: each attribute is a small inode of its own
// holding the value, linked to its host by an entry in the host's
// attribute key range; every change is one journal group, so an attribute
// is never half-written on flash.
#include <ulvek/capability.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/xattr.h>

#include "ubifs.h"

namespace {

// Bounds of one host's attributes.
constexpr u32 MAX_XATTRS = 65535;
constexpr u32 MAX_XATTR_NAMES = 65536;
constexpr size_t MAX_XATTR_VALUE = UBIFS_MAX_INO_DATA;

enum xattr_space { USER_XATTR, TRUSTED_XATTR, SECURITY_XATTR };

// An attribute inode has no operations of its own: nothing opens it.
constexpr address_space_ops empty_aops = {};
constexpr inode_operations empty_iops = {};
constexpr file_operations empty_fops = {};

// The accounted size of an attribute: its entry and its inode.
int entry_bytes(int nlen) { return ubifs_align8(UBIFS_DENT_NODE_SZ + nlen + 1); }
int inode_bytes(int vlen) { return ubifs_align8(UBIFS_INO_NODE_SZ + vlen + 1); }

// The name's name space, or a negative error.
int check_namespace(const qstr* nm) {
    if (nm->len > UBIFS_MAX_NLEN) return -ENAMETOOLONG;
    auto* name = reinterpret_cast<const char*>(nm->name);
    struct space {
        const char* prefix;
        size_t len;
        xattr_space type;
    };
    static constexpr space spaces[] = {{XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN, TRUSTED_XATTR},
                                       {XATTR_USER_PREFIX, XATTR_USER_PREFIX_LEN, USER_XATTR},
                                       {XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN, SECURITY_XATTR}};
    for (const space& s : spaces) {
        if (strncmp(name, s.prefix, s.len)) continue;
        return nm->len > s.len ? s.type : -EINVAL;
    }
    return -EOPNOTSUPP;
}

qstr name_of(const char* name) {
    qstr nm{};
    nm.name = reinterpret_cast<const unsigned char*>(name);
    nm.len = static_cast<u32>(strlen(name));
    return nm;
}

// A copy of the value with a terminating zero, as inline data is kept.
void* copy_value(const void* value, size_t size) {
    auto* data = static_cast<char*>(kmalloc(size + 1, GFP_NOFS));
    if (!data) return nullptr;
    if (size) memcpy(data, value, size);
    data[size] = '\0';
    return data;
}

inode* iget_xattr(ubifs_info* c, u32 inum) {
    inode* i = ubifs_iget(c->vfs_sb, inum);
    if (IS_ERR(i)) {
        ubifs_err(c, "dead extended attribute entry, error %d", static_cast<int>(PTR_ERR(i)));
        return i;
    }
    if (!ubifs_inode_of(i)->xattr) {
        ubifs_err(c, "corrupt extended attribute entry");
        iput(i);
        return static_cast<inode*>(ERR_PTR(-EINVAL));
    }
    return i;
}

// The host's entry for the name, read into xent; -ENODATA when missing.
int lookup_entry(ubifs_info* c, const inode* host, const qstr* nm, ubifs_dent_node* xent) {
    ubifs_key key;
    xent_key_init(c, &key, static_cast<u32>(host->i_ino), reinterpret_cast<const char*>(nm->name),
                  static_cast<int>(nm->len));
    int err = ubifs_tnc_lookup_nm(c, &key, xent, reinterpret_cast<const char*>(nm->name), static_cast<int>(nm->len));
    return err == -ENOENT ? -ENODATA : err;
}

int create_xattr(ubifs_info* c, inode* host, const qstr* nm, const void* value, size_t size) {
    ubifs_inode* host_ui = ubifs_inode_of(host);
    if (host_ui->xattr_cnt >= MAX_XATTRS) {
        ubifs_err(c, "inode %lu already has too many xattrs (%d), cannot create more", host->i_ino,
                  static_cast<int>(host_ui->xattr_cnt));
        return -ENOSPC;
    }
    // Each listed name carries a terminating zero.
    u32 names = host_ui->xattr_names + host_ui->xattr_cnt + nm->len + 1;
    if (names > MAX_XATTR_NAMES) {
        ubifs_err(c, "cannot add one more xattr name to inode %lu, total names length would become %d, max. is %d",
                  host->i_ino, static_cast<int>(names), static_cast<int>(MAX_XATTR_NAMES));
        return -ENOSPC;
    }
    ubifs_budget_req req{};
    req.new_ino = 1;
    req.new_dent = 1;
    req.new_ino_d = static_cast<unsigned>(ubifs_align8(static_cast<int>(size)));
    req.dirtied_ino = 1;
    req.dirtied_ino_d = static_cast<unsigned>(ubifs_align8(host_ui->data_len));
    int err = ubifs_budget_space(c, &req);
    if (err) return err;

    inode* i = ubifs_new_inode(c, host, S_IFREG | 0777);
    if (IS_ERR(i)) {
        ubifs_release_budget(c, &req);
        return PTR_ERR(i);
    }
    ubifs_inode* ui = ubifs_inode_of(i);
    i->i_mapping->a_ops = &empty_aops;
    i->i_op = &empty_iops;
    i->i_fop = &empty_fops;
    i->i_flags |= S_SYNC | S_NOATIME | S_NOCMTIME;
    ui->xattr = 1;
    ui->flags |= UBIFS_FLAG_XATTR;
    ui->data = copy_value(value, size);
    if (!ui->data) {
        err = -ENOMEM;
        goto out_inode;
    }
    i->i_size = ui->ui_size = static_cast<loff_t>(size);
    ui->data_len = static_cast<int>(size);

    mutex_lock(&host_ui->ui_mutex);
    host->i_ctime = current_fs_time(host->i_sb);
    host_ui->xattr_cnt += 1;
    host_ui->xattr_size += entry_bytes(static_cast<int>(nm->len)) + inode_bytes(static_cast<int>(size));
    host_ui->xattr_names += nm->len;
    err = ubifs_jnl_update(c, host, nm, i, 0, 1);
    if (err) {
        host_ui->xattr_cnt -= 1;
        host_ui->xattr_size -= entry_bytes(static_cast<int>(nm->len)) + inode_bytes(static_cast<int>(size));
        host_ui->xattr_names -= nm->len;
        mutex_unlock(&host_ui->ui_mutex);
        goto out_inode;
    }
    mutex_unlock(&host_ui->ui_mutex);
    ubifs_release_budget(c, &req);
    __insert_inode_hash(i, i->i_ino);
    iput(i);
    return 0;

out_inode:
    make_bad_inode(i);
    iput(i);
    ubifs_release_budget(c, &req);
    return err;
}

int change_xattr(ubifs_info* c, inode* host, inode* i, const void* value, size_t size) {
    ubifs_inode* host_ui = ubifs_inode_of(host);
    ubifs_inode* ui = ubifs_inode_of(i);
    ubifs_assert(ui->data_len == i->i_size);
    ubifs_budget_req req{};
    req.dirtied_ino = 2;
    req.dirtied_ino_d =
        static_cast<unsigned>(ubifs_align8(static_cast<int>(size)) + ubifs_align8(host_ui->data_len));
    int err = ubifs_budget_space(c, &req);
    if (err) return err;
    void* data = copy_value(value, size);
    if (!data) {
        ubifs_release_budget(c, &req);
        return -ENOMEM;
    }
    kfree(ui->data);
    ui->data = data;
    int old_size = ui->data_len;
    i->i_size = ui->ui_size = static_cast<loff_t>(size);
    ui->data_len = static_cast<int>(size);

    mutex_lock(&host_ui->ui_mutex);
    host->i_ctime = current_fs_time(host->i_sb);
    int growth = inode_bytes(static_cast<int>(size)) - inode_bytes(old_size);
    host_ui->xattr_size += growth;
    err = ubifs_jnl_change_xattr(c, i, host);
    if (err) {
        host_ui->xattr_size -= growth;
        mutex_unlock(&host_ui->ui_mutex);
        make_bad_inode(i);
        ubifs_release_budget(c, &req);
        return err;
    }
    mutex_unlock(&host_ui->ui_mutex);
    ubifs_release_budget(c, &req);
    return 0;
}

// The inode number of the host's attribute of that name, or an error:
// -ENODATA when there is none.
long long find_xattr_inum(ubifs_info* c, const inode* host, const qstr* nm) {
    auto* xent = static_cast<ubifs_dent_node*>(kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS));
    if (!xent) return -ENOMEM;
    int err = lookup_entry(c, host, nm, xent);
    long long inum = err ? err : static_cast<long long>(xent->inum);
    kfree(xent);
    return inum;
}

// The attribute inode named by the host's entry for the name (a
// reference the caller drops), or an error: -ENODATA when there is none.
inode* find_xattr(ubifs_info* c, const inode* host, const qstr* nm) {
    long long inum = find_xattr_inum(c, host, nm);
    if (inum < 0) return static_cast<inode*>(ERR_PTR(inum));
    return iget_xattr(c, static_cast<u32>(inum));
}

}  // namespace

// Called with the host's inode mutex held.
int ubifs_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags) {
    inode* host = d->d_inode;
    ubifs_info* c = ubifs_sb_info(host->i_sb);
    ubifs_assert(mutex_is_locked(&host->i_mutex));
    if (size > MAX_XATTR_VALUE) return -ERANGE;
    qstr nm = name_of(name);
    int type = check_namespace(&nm);
    if (type < 0) return type;
    long long inum = find_xattr_inum(c, host, &nm);
    if (inum == -ENODATA) return (flags & XATTR_REPLACE) ? -ENODATA : create_xattr(c, host, &nm, value, size);
    if (inum < 0) return static_cast<int>(inum);
    if (flags & XATTR_CREATE) return -EEXIST;
    inode* i = iget_xattr(c, static_cast<u32>(inum));
    if (IS_ERR(i)) return PTR_ERR(i);
    int err = change_xattr(c, host, i, value, size);
    iput(i);
    return err;
}

ssize_t ubifs_getxattr(dentry* d, const char* name, void* buf, size_t size) {
    inode* host = d->d_inode;
    ubifs_info* c = ubifs_sb_info(host->i_sb);
    qstr nm = name_of(name);
    int type = check_namespace(&nm);
    if (type < 0) return type;
    inode* i = find_xattr(c, host, &nm);
    if (IS_ERR(i)) return PTR_ERR(i);
    const ubifs_inode* ui = ubifs_inode_of(i);
    ubifs_assert(ui->data_len == i->i_size);
    ubifs_assert(ubifs_inode_of(host)->xattr_size > static_cast<u32>(ui->data_len));
    ssize_t ret = ui->data_len;
    if (buf) {
        if (size < static_cast<size_t>(ui->data_len)) {
            ubifs_err(c, "buffer size %ld, xattr len %d", static_cast<long>(size), ui->data_len);
            ret = -ERANGE;
        } else {
            memcpy(buf, ui->data, ui->data_len);
        }
    }
    iput(i);
    return ret;
}

ssize_t ubifs_listxattr(dentry* d, char* buffer, size_t size) {
    inode* host = d->d_inode;
    ubifs_info* c = ubifs_sb_info(host->i_sb);
    const ubifs_inode* host_ui = ubifs_inode_of(host);
    size_t len = host_ui->xattr_names + host_ui->xattr_cnt;
    if (!buffer) return static_cast<ssize_t>(len);
    if (len > size) return -ERANGE;

    ubifs_key key;
    key_make(&key, static_cast<u32>(host->i_ino), UBIFS_XENT_KEY, 0);
    ubifs_dent_node* pxent = nullptr;
    size_t written = 0;
    int err;
    for (;;) {
        auto* xent = static_cast<ubifs_dent_node*>(ubifs_tnc_next_ent(
            c, &key, pxent ? reinterpret_cast<const char*>(pxent->name) : nullptr, pxent ? pxent->nlen : 0));
        if (IS_ERR(xent)) {
            err = PTR_ERR(xent);
            break;
        }
        qstr nm{};
        nm.name = xent->name;
        nm.len = xent->nlen;
        int type = check_namespace(&nm);
        if (type < 0) {
            kfree(xent);
            err = type;
            break;
        }
        // Trusted names are for the administrator's eyes only.
        if (type != TRUSTED_XATTR || capable(CAP_SYS_ADMIN)) {
            // The entries must agree with the host's recorded totals; a
            // damaged volume must not run past the caller's buffer.
            if (written + nm.len + 1 > size) {
                ubifs_err(c, "inode %lu has more extended attribute names than recorded", host->i_ino);
                kfree(xent);
                err = -EINVAL;
                break;
            }
            memcpy(buffer + written, xent->name, nm.len);
            buffer[written + nm.len] = '\0';
            written += nm.len + 1;
        }
        kfree(pxent);
        pxent = xent;
        key_read(xent->key, &key);
    }
    kfree(pxent);
    if (err != -ENOENT) {
        ubifs_err(c, "cannot find next direntry, error %d", err);
        return err;
    }
    return static_cast<ssize_t>(written);
}

// Called with the host's inode mutex held.
int ubifs_removexattr(dentry* d, const char* name) {
    inode* host = d->d_inode;
    ubifs_info* c = ubifs_sb_info(host->i_sb);
    ubifs_inode* host_ui = ubifs_inode_of(host);
    ubifs_assert(mutex_is_locked(&host->i_mutex));
    qstr nm = name_of(name);
    int type = check_namespace(&nm);
    if (type < 0) return type;
    inode* i = find_xattr(c, host, &nm);
    if (IS_ERR(i)) return PTR_ERR(i);
    const ubifs_inode* ui = ubifs_inode_of(i);
    ubifs_assert(i->i_nlink == 1);
    clear_nlink(i);

    ubifs_budget_req req{};
    req.mod_dent = 1;
    req.dirtied_ino = 2;
    req.dirtied_ino_d = static_cast<unsigned>(ubifs_align8(host_ui->data_len));
    int err = ubifs_budget_space(c, &req);
    if (!err) {
        mutex_lock(&host_ui->ui_mutex);
        host->i_ctime = current_fs_time(host->i_sb);
        int bytes = entry_bytes(static_cast<int>(nm.len)) + inode_bytes(ui->data_len);
        host_ui->xattr_cnt -= 1;
        host_ui->xattr_size -= bytes;
        host_ui->xattr_names -= nm.len;
        err = ubifs_jnl_delete_xattr(c, host, i, &nm);
        if (err) {
            host_ui->xattr_cnt += 1;
            host_ui->xattr_size += bytes;
            host_ui->xattr_names += nm.len;
        }
        mutex_unlock(&host_ui->ui_mutex);
        ubifs_release_budget(c, &req);
        if (err) make_bad_inode(i);
    }
    if (err) set_nlink(i, 1);
    // Without links the attribute inode goes with this last reference.
    iput(i);
    return err;
}
