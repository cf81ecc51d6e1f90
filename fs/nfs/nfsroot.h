// The text handling behind the NFS root (fs/nfs/nfsroot.cpp), apart so
// that its rules can be checked on buffers of their own.
#pragma once

#include <ulvek/types.h>

namespace nfs_root {

constexpr size_t kParmsSize = 256;  // "nfsroot=" text and the option text
constexpr size_t kPathSize = 1025;  // the export path and the device name

// Appends text to the option text, after a "," unless it is empty or
// already ends in one; false, with nothing changed, when it would not fit.
bool root_nfs_cat(char* options, const char* text);
// "path,options": a path other than "" or "default" replaces the template
// in path; the options are appended. False when either does not fit.
bool root_nfs_parse_options(const char* text, char* path, char* options);
// The "nfsroot=" text as it is kept: a path, address or options as they
// stand, any other name under "/tftpboot/".
void set_parms(char* out, const char* line);
// The path with each "%s" replaced by node; false when it does not fit.
bool expand_path(char* out, const char* path, const char* node);

enum class compose_result { ok, options_too_long, device_too_long };
// The export path and device name for server, from the root path DHCP
// gave and the "nfsroot=" text (either may be empty), with options holding
// the defaults on entry; path is a kPathSize work buffer.
compose_result compose(const char* dhcp_path, const char* parms, u32 server, const char* node, char* path,
                       char* options, char* export_path, char* device);

}  // namespace nfs_root
