// Capabilities beyond the credential tests of ulvek/cred.h.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/types.h>

struct dentry;

constexpr int CAP_DAC_READ_SEARCH = 2;
constexpr int CAP_FOWNER = 3;
constexpr int CAP_SYS_CHROOT = 18;
constexpr int CAP_SETFCAP = 31;

extern "C" {
// 0 after "no_file_caps": exec ignores executables' file capabilities.
extern int file_caps_enabled;

// The default security hooks for extended attributes: "security.capability"
// needs CAP_SETFCAP, any other "security." name CAP_SYS_ADMIN.
__must_check int cap_inode_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags);
__must_check int cap_inode_removexattr(dentry* d, const char* name);
}
