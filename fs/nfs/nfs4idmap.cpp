// Owners and groups as version 4 carries them: strings. We send numbers
// and take numbers back; a name we cannot map becomes the unmapped id,
// as a file owned by nobody we know.
#include <ulvek/errno.h>
#include <ulvek/string.h>

#include "nfs4_fs.h"

namespace nfs {

namespace {

constexpr u32 NFS_NOBODY = 65534;

// A whole decimal number that fits 32 bits, nothing else.
bool parse_numeric(const char* s, u32 len, u32* out) {
    if (len == 0 || len > 10) return false;
    u64 v = 0;
    for (u32 k = 0; k < len; k++) {
        if (s[k] < '0' || s[k] > '9') return false;
        v = v * 10 + static_cast<u32>(s[k] - '0');
    }
    if (v > 0xffffffffULL) return false;
    *out = static_cast<u32>(v);
    return true;
}

int map_name(const char* name, u32 len, u32* id) {
    if (parse_numeric(name, len, id)) return 0;
    // "nobody" in any domain is the unmapped id; other names are not
    // known here.
    if (len >= 6 && !memcmp(name, "nobody", 6) && (len == 6 || name[6] == '@')) {
        *id = NFS_NOBODY;
        return 0;
    }
    *id = NFS_NOBODY;
    return 0;
}

}  // namespace

int nfs_map_name_to_uid(const char* name, u32 len, u32* uid) { return map_name(name, len, uid); }
int nfs_map_group_to_gid(const char* name, u32 len, u32* gid) { return map_name(name, len, gid); }

u32 nfs_map_uid_to_name(u32 uid, char* buf, u32 buflen) {
    return static_cast<u32>(snprintf(buf, buflen, "%u", uid));
}
u32 nfs_map_gid_to_group(u32 gid, char* buf, u32 buflen) {
    return static_cast<u32>(snprintf(buf, buflen, "%u", gid));
}

}  // namespace nfs
