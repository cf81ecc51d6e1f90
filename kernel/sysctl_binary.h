// The numeric sysctl call's translation tree (private to the call).
#pragma once

#include <ulvek/types.h>

// How a file's text and the caller's binary value convert; none ends a table.
enum class bin_conv : u8 { none, dir, intvec, ulongvec, string, uuid, dn_node_address };

struct bin_sysctl_row {
    bin_conv convert;
    int ctl_name;          // 0 in a directory: a network device by interface index
    const char* procname;  // the path component; null for the device row
    const bin_sysctl_row* child;
};

extern const bin_sysctl_row bin_root_table[];
