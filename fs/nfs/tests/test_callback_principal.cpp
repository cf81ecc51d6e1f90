// Which GSS principals may call a version-4 client back: the server's
// name from the client id's context when there is one, else the service
// principal of the server's host name; never on a 4.1 back channel.
#include <ulvek/ktest.h>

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
