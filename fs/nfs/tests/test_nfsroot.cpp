// The NFS root's device name and option text from the "nfsroot=" text, a
// root path from DHCP and the node name.
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "fs/nfs/nfsroot.h"

using namespace nfs_root;

namespace {

constexpr u32 addr(u8 a, u8 b, u8 c, u8 d) { return u32(a) | u32(b) << 8 | u32(c) << 16 | u32(d) << 24; }

struct buffers {
    char parms[kParmsSize];
    char options[kParmsSize] = "vers=2,udp,rsize=4096,wsize=4096";
    char path[kPathSize];
    char export_path[kPathSize];
    char device[kPathSize];
};

}  // namespace

KTEST_SUITE(nfsroot_compose) {
    static char long_name[400], long_options[300], long_path[1100];
    memset(long_name, 'n', sizeof(long_name) - 1);
    long_options[0] = ',';
    memset(long_options + 1, 'o', sizeof(long_options) - 2);
    long_path[0] = '/';
    memset(long_path + 1, 'p', sizeof(long_path) - 2);
    static const struct {
        const char* nfsroot;  // the text after "nfsroot=", or none
        const char* dhcp;     // the root path DHCP gave ("" for none)
        const char* node;
        compose_result result;
        const char* device;
        const char* options;  // after the defaults
    } cases[] = {
        {nullptr, "", "box", compose_result::ok, "192.0.2.1:/tftpboot/box", ",nolock,addr=192.0.2.1"},
        {"/srv/root,tcp,vers=3", "", "box", compose_result::ok, "192.0.2.1:/srv/root",
         ",tcp,vers=3,nolock,addr=192.0.2.1"},
        {"default,ro", "", "box", compose_result::ok, "192.0.2.1:/tftpboot/box", ",ro,nolock,addr=192.0.2.1"},
        {"myhost", "", "box", compose_result::ok, "192.0.2.1:/tftpboot/myhost", ",nolock,addr=192.0.2.1"},
        // DHCP's path loses to that of "nfsroot="; its options come first.
        {",soft", "/dhcp/%s,vers=3", "box", compose_result::ok, "192.0.2.1:/dhcp/box",
         ",vers=3,soft,nolock,addr=192.0.2.1"},
        {"/mine", "/dhcp,vers=3", "box", compose_result::ok, "192.0.2.1:/mine", ",vers=3,nolock,addr=192.0.2.1"},
        // Only "%s" is the node name; any other "%" is text (a DHCP server
        // names the path).
        {nullptr, "/r/%x%n%p/%s%", "box", compose_result::ok, "192.0.2.1:/r/%x%n%p/box%",
         ",nolock,addr=192.0.2.1"},
        {long_options, "", "box", compose_result::options_too_long, nullptr, nullptr},
        // A path over the buffer is refused as the options are.
        {nullptr, long_path, "box", compose_result::options_too_long, nullptr, nullptr},
        {nullptr, "/%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s", "sixty-four-characters-of-node-name-sixty-four-characters-of-nod",
         compose_result::device_too_long, nullptr, nullptr},
        // A name too long for the template is cut to fit.
        {long_name, "", "box", compose_result::ok, nullptr, ",nolock,addr=192.0.2.1"},
    };
    for (const auto& c : cases) {
        buffers b;
        b.parms[0] = 0;
        if (c.nfsroot) set_parms(b.parms, c.nfsroot);
        compose_result r =
            compose(c.dhcp, b.parms, addr(192, 0, 2, 1), c.node, b.path, b.options, b.export_path, b.device);
        KT_EXPECT_EQ(t, int(r), int(c.result));
        if (r != compose_result::ok) continue;
        if (c.device) KT_EXPECT_STREQ(t, b.device, c.device);
        KT_EXPECT(t, !strncmp(b.options, "vers=2,udp,rsize=4096,wsize=4096", 32));
        KT_EXPECT_STREQ(t, b.options + 32, c.options);
        if (c.nfsroot == long_name) {
            KT_EXPECT_EQ(t, strlen(b.parms), size_t(10 + 241));
            KT_EXPECT(t, !strncmp(b.device, "192.0.2.1:/tftpboot/nnn", 23));
        }
    }
    // A text too long for the option buffer leaves it as it was.
    char options[kParmsSize] = "vers=3";
    KT_EXPECT(t, !root_nfs_cat(options, long_options + 1));
    KT_EXPECT_STREQ(t, options, "vers=3");
    KT_EXPECT(t, root_nfs_cat(options, "tcp"));
    KT_EXPECT(t, root_nfs_cat(options, "ro"));
    KT_EXPECT_STREQ(t, options, "vers=3,tcp,ro");
}
