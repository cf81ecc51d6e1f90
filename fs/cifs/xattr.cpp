// Extended attributes: "user." (and "os2.") names are the server's own
// extended attributes, the rest of the name as the server knows it.
// Only SMB1 carries them; other dialects and other name spaces have none.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "cifsglob.h"

namespace cifs {

namespace {

constexpr size_t MAX_EA_VALUE = 65535;

// The server's name of an attribute, or null for names it does not hold.
const char* server_name(const char* name) {
    if (!strncmp(name, "user.", 5)) return name + 5;
    if (!strncmp(name, "os2.", 4)) return name + 4;
    return nullptr;
}

// Sets up one call: the caller's tree connection and the dentry's path.
int ea_begin(dentry* d, user_tcon& user, char** path) {
    cifs_sb_info* cifs_sb = CIFS_SB(d->d_sb);
    if (cifs_sb->mount_flags & MF_NO_XATTR) return -EOPNOTSUPP;
    user.take(cifs_sb);
    if (IS_ERR(user.tcon)) return static_cast<int>(PTR_ERR(user.tcon));
    if (!OPS(user.tcon)->QAllEAs || !OPS(user.tcon)->SetEA) return -EOPNOTSUPP;
    *path = build_path_from_dentry(d);
    return *path ? 0 : -ENOMEM;
}

int set_ea(dentry* d, const char* name, const void* value, size_t size) {
    const char* ea = server_name(name);
    if (!ea || size > MAX_EA_VALUE) return -EOPNOTSUPP;
    if (!*ea) return -EINVAL;
    user_tcon user;
    char* path;
    int rc = ea_begin(d, user, &path);
    if (rc) return rc;
    cifs_tcon* tcon = user.tcon;
    const unsigned xid = _get_xid();
    rc = OPS(tcon)->SetEA(xid, tcon, path, ea, value, static_cast<u16>(size), CIFS_SB(d->d_sb));
    _free_xid(xid);
    kfree(path);
    return rc;
}

}  // namespace

int cifs_setxattr(dentry* d, const char* name, const void* value, size_t size, int) {
    // No bytes on the wire means removal: an empty value cannot be kept.
    if (!size) return -EINVAL;
    return set_ea(d, name, value, size);
}

int cifs_removexattr(dentry* d, const char* name) { return set_ea(d, name, nullptr, 0); }

ssize_t cifs_getxattr(dentry* d, const char* name, void* buf, size_t size) {
    const char* ea = server_name(name);
    if (!ea) return -EOPNOTSUPP;
    user_tcon user;
    char* path;
    int rc = ea_begin(d, user, &path);
    if (rc) return rc;
    cifs_tcon* tcon = user.tcon;
    const unsigned xid = _get_xid();
    ssize_t n = OPS(tcon)->QAllEAs(xid, tcon, path, ea, static_cast<char*>(buf), size, CIFS_SB(d->d_sb));
    _free_xid(xid);
    kfree(path);
    return n == -EINVAL ? -EOPNOTSUPP : n;
}

ssize_t cifs_listxattr(dentry* d, char* buf, size_t size) {
    user_tcon user;
    char* path;
    int rc = ea_begin(d, user, &path);
    if (rc) return rc;
    cifs_tcon* tcon = user.tcon;
    const unsigned xid = _get_xid();
    const ssize_t n = OPS(tcon)->QAllEAs(xid, tcon, path, nullptr, buf, size, CIFS_SB(d->d_sb));
    _free_xid(xid);
    kfree(path);
    return n;
}

}  // namespace cifs
