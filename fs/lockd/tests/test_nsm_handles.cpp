// One status-monitor handle per peer: peers told apart by address, or by
// the caller's name when the hosts are named; the cookie the daemon calls
// back with finds the handle again.
#include <ulvek/ktest.h>
#include <ulvek/string.h>
#include <uapi/ulvek/in.h>

#include "fs/lockd/lockd.h"

using namespace lockd;

namespace {

sockaddr_in peer(u32 addr, u16 port) {
    sockaddr_in s = {};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = cpu_to_be32(addr);
    s.sin_port = cpu_to_be16(port);
    return s;
}

nsm_handle* get(const sockaddr_in& s, const char* name) {
    return nsm_get_handle(reinterpret_cast<const sockaddr*>(&s), sizeof s, name, strlen(name));
}

}  // namespace

KTEST_SUITE(nsm_handles_by_address_or_name) {
    const int saved = nsm_use_hostnames;
    // Two callers from one address (ports differ), and one name from two.
    const sockaddr_in a1 = peer(0xc6336407, 1001), a2 = peer(0xc6336407, 1002), b = peer(0xc6336408, 1001);
    static const struct {
        int use_hostnames;
        bool same_address_shares, same_name_shares;
    } cases[] = {{0, true, false}, {1, false, true}};
    for (const auto& c : cases) {
        nsm_use_hostnames = c.use_hostnames;
        nsm_handle* x = get(a1, "ktest-alpha");
        nsm_handle* y = get(a2, "ktest-beta");
        nsm_handle* z = get(b, "ktest-alpha");
        KT_ASSERT(t, x && y && z);
        KT_EXPECT_EQ(t, x == y, c.same_address_shares);
        KT_EXPECT_EQ(t, x == z, c.same_name_shares);
        KT_EXPECT_EQ(t, strcmp(x->addrbuf, "198.51.100.7"), 0);
        // The daemon's callback finds a handle by its cookie alone.
        nlm_reboot notice = {};
        memcpy(notice.priv, y->priv, sizeof notice.priv);
        nsm_handle* found = nsm_reboot_lookup(&notice);
        KT_EXPECT(t, found == y);
        nsm_release(found);
        if (x != y) KT_EXPECT(t, memcmp(x->priv, y->priv, sizeof x->priv) != 0);
        nsm_release(z);
        nsm_release(y);
        nsm_release(x);
    }
    nsm_use_hostnames = saved;
    // A name with a slash in it is no host name.
    KT_EXPECT(t, get(a1, "ktest/alpha") == nullptr);
}
