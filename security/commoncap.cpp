// The default capability hooks of the extended-attribute calls.
#include <ulvek/capability.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/string.h>
#include <ulvek/xattr.h>

namespace {

constexpr char XATTR_NAME_CAPS[] = "security.capability";

int cap_xattr_check(const char* name) {
    if (!strcmp(name, XATTR_NAME_CAPS)) return capable(CAP_SETFCAP) ? 0 : -EPERM;
    if (!strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN) && !capable(CAP_SYS_ADMIN)) return -EPERM;
    return 0;
}

}  // namespace

extern "C" int cap_inode_setxattr(dentry*, const char* name, const void*, size_t, int) { return cap_xattr_check(name); }

extern "C" int cap_inode_removexattr(dentry*, const char* name) { return cap_xattr_check(name); }
