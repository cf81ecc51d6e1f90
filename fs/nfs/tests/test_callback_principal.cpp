// Which GSS principals may call a version-4 client back: the server's
// name from the client id's context when there is one, else the service
// principal of the server's host name; never on a 4.1 back channel.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/params.h>
#include <ulvek/string.h>

#include "fs/nfs/nfs4_fs.h"

KTEST_SUITE(nfs4_callback_principal) {
    static const struct {
        const char* principal;
        unsigned minor;
        const char* acceptor;
        const char* hostname;
        bool ok;
    } cases[] = {
        {"nfs@server.test", 0, nullptr, "server.test", true},
        {"nfs@other.test", 0, nullptr, "server.test", false},
        // The host name whole: neither a longer nor a shorter one.
        {"nfs@server.test.evil", 0, nullptr, "server.test", false},
        {"nfs@server", 0, nullptr, "server.test", false},
        {"NFS@server.test", 0, nullptr, "server.test", false},
        {"host@server.test", 0, nullptr, "server.test", false},
        {"nfs@", 0, nullptr, "server.test", false},
        {nullptr, 0, nullptr, "server.test", false},
        {"nfs@server.test", 0, nullptr, nullptr, false},
        // The context's name, once there is one, is the only one.
        {"nfs/server.test@REALM.TEST", 0, "nfs/server.test@REALM.TEST", "server.test", true},
        {"nfs@server.test", 0, "nfs/server.test@REALM.TEST", "server.test", false},
        {"nfs/server.test@REALM.TES", 0, "nfs/server.test@REALM.TEST", "server.test", false},
        {"nfs@server.test", 1, nullptr, "server.test", false},
        {"nfs@server.test", 2, "nfs@server.test", "server.test", false},
    };
    for (const auto& c : cases)
        KT_EXPECT_EQ(t, nfs::nfs4_callback_principal_ok(c.principal, c.minor, c.acceptor, c.hostname), c.ok);
}

// "nfs.callback_tcpport" takes a port number in any base; a value no port
// can have, or no number at all, is refused as invalid and changes nothing.
KTEST_SUITE(nfs_callback_port_parameter) {
    const kernel_param* kp = nullptr;
    for (const kernel_param* p = __start___param; p < __stop___param; p++)
        if (!strcmp(p->name, "nfs.callback_tcpport")) kp = p;
    KT_ASSERT(t, kp);
    auto* port = static_cast<unsigned short*>(kp->arg);
    const unsigned short saved = *port;
    const struct {
        const char* text;
        int ret;
        unsigned short want;
    } cases[] = {
        {"0x800", 0, 2048}, {"010", 0, 8}, {"65535", 0, 65535}, {"65536", -EINVAL, 65535},
        {"-1", -EINVAL, 65535}, {"2049x", -EINVAL, 65535}, {"", -EINVAL, 65535}, {nullptr, -EINVAL, 65535},
    };
    for (const auto& c : cases) {
        KT_EXPECT_EQ(t, kp->ops->set(c.text, kp), c.ret);
        KT_EXPECT_EQ(t, *port, c.want);
    }
    char shown[16];
    KT_EXPECT_EQ(t, kp->ops->get(shown, kp), 5);
    KT_EXPECT(t, !strcmp(shown, "65535"));
    *port = saved;
}
