// Boot-time IPv4 configuration: what a root file system mounted over the
// network reads of it.
#pragma once

#include <ulvek/types.h>

extern "C" {
// The root server (unset: 255.255.255.255) and the path on it.
extern u32 root_server_addr;
extern char root_server_path[256];
// The address at the start of "address:path" (or a bare address); the
// rest is moved to the start of the text. Unset, with the text untouched,
// when it does not begin with an address.
u32 root_nfs_parse_addr(char* name);
}
