// The root file system over NFS: the "nfsroot=" text and what the boot-time
// IP configuration learnt (the server, a root path from DHCP) become the
// device name ("address:path") and the option text with which the root
// mount mounts the type "nfs".
#include "nfsroot.h"

#include <net/ipconfig.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/root_dev.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/utsname.h>

namespace nfs_root {

namespace {

constexpr u32 ADDR_UNSET = 0xFFFFFFFF;
constexpr char kPathTemplate[] = "/tftpboot/%s";

// Start-up buffers: read once by the root mount, freed with the start-up
// memory.
__initdata char nfs_root_parms[kParmsSize];
__initdata char nfs_root_options[kParmsSize] = "vers=2,udp,rsize=4096,wsize=4096";
__initdata char nfs_export_path[kPathSize];
__initdata char nfs_root_device[kPathSize];

// A name under the template: "/tftpboot/" and the text, cut so that the
// result fits the buffer.
void name_under_template(char* out, const char* name) {
    constexpr size_t kPrefix = sizeof(kPathTemplate) - 3;  // without "%s" and the NUL
    size_t len = strlen(name);
    if (len + sizeof(kPathTemplate) > kParmsSize) len = kParmsSize - sizeof(kPathTemplate) - 2;
    memcpy(out, kPathTemplate, kPrefix);
    memcpy(out + kPrefix, name, len);
    out[kPrefix + len] = 0;
}

}  // namespace

bool root_nfs_cat(char* options, const char* text) {
    size_t have = strlen(options), add = strlen(text);
    bool comma = have && options[have - 1] != ',';
    if (have + comma + add + 1 > kParmsSize) return false;
    if (comma) options[have++] = ',';
    memcpy(options + have, text, add + 1);
    return true;
}

bool root_nfs_parse_options(const char* text, char* path, char* options) {
    const char* comma = strchr(text, ',');
    size_t len = comma ? size_t(comma - text) : strlen(text);
    if (len && !(len == 7 && !memcmp(text, "default", 7))) {
        if (len + 1 > kPathSize) return false;
        memcpy(path, text, len);
        path[len] = 0;
    }
    if (comma && comma[1]) return root_nfs_cat(options, comma + 1);
    return true;
}

void set_parms(char* out, const char* line) {
    // A path, an address or options as they stand; "default" (options
    // after the template path) too, which a name under the template
    // would otherwise swallow.
    bool keyword = !strncmp(line, "default", 7) && (line[7] == 0 || line[7] == ',');
    if (line[0] == '/' || line[0] == ',' || (line[0] >= '0' && line[0] <= '9') || keyword)
        strlcpy(out, line, kParmsSize);
    else
        name_under_template(out, line);
}

bool expand_path(char* out, const char* path, const char* node) {
    // Only "%s" is replaced: the path may come from a DHCP server, and no
    // other text of it is ever taken as a format.
    size_t n = 0, node_len = strlen(node);
    for (const char* p = path; *p; p++) {
        const char* piece = p;
        size_t len = 1;
        if (p[0] == '%' && p[1] == 's') {
            piece = node;
            len = node_len;
            p++;
        }
        if (n + len + 1 > kPathSize) return false;
        memcpy(out + n, piece, len);
        n += len;
    }
    out[n] = 0;
    return true;
}

compose_result compose(const char* dhcp_path, const char* parms, u32 server, const char* node, char* path,
                       char* options, char* export_path, char* device) {
    memcpy(path, kPathTemplate, sizeof(kPathTemplate));
    // The path from DHCP first, then that of "nfsroot=": the later wins,
    // and both sets of options follow the defaults.
    char addr_opts[32];
    snprintf(addr_opts, sizeof(addr_opts), "nolock,addr=%pI4", &server);
    if ((dhcp_path[0] && !root_nfs_parse_options(dhcp_path, path, options)) ||
        (parms[0] && !root_nfs_parse_options(parms, path, options)) || !root_nfs_cat(options, addr_opts))
        return compose_result::options_too_long;
    if (!expand_path(export_path, path, node) ||
        snprintf(device, kPathSize, "%pI4:%s", &server, export_path) >= int(kPathSize))
        return compose_result::device_too_long;
    return compose_result::ok;
}

namespace {

int __init nfs_root_setup(char* line) {
    ROOT_DEV = ROOT_DEV_NFS;
    set_parms(nfs_root_parms, line);
    root_server_addr = root_nfs_parse_addr(nfs_root_parms);
    return 1;
}
__setup("nfsroot=", nfs_root_setup);

}  // namespace

}  // namespace nfs_root

using namespace nfs_root;

extern "C" int __init nfs_root_data(char** root_device, char** root_data) {
    if (root_server_addr == ADDR_UNSET) {
        pr_err("Root-NFS: no NFS server address\n");
        return -1;
    }
    char* path = static_cast<char*>(kmalloc(kPathSize, GFP_KERNEL));
    if (!path) {
        pr_err("Root-NFS: could not allocate memory\n");
        return -1;
    }
    compose_result r = compose(root_server_path, nfs_root_parms, root_server_addr, init_uts_ns.nodename, path,
                               nfs_root_options, nfs_export_path, nfs_root_device);
    kfree(path);
    if (r == compose_result::options_too_long) {
        pr_err("Root-NFS: mount options string too long\n");
        return -1;
    }
    if (r == compose_result::device_too_long) {
        pr_err("Root-NFS: root device name too long.\n");
        return -1;
    }
    *root_device = nfs_root_device;
    *root_data = nfs_root_options;
    return 0;
}
