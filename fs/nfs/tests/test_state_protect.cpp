// What a server's machine-credential answer to EXCHANGE_ID grants: it may
// enforce no more than we offered and must enforce the session's own
// operations; a mode is granted only when all of its operations are
// allowed.
#include <ulvek/ktest.h>

#include "fs/nfs/nfs4_fs.h"

KTEST_SUITE(nfs4_state_protect) {
    using namespace nfs;
    constexpr nfs4_op_map session_ops =
        op_map_of(OP_BIND_CONN_TO_SESSION, OP_CREATE_SESSION, OP_DESTROY_SESSION, OP_DESTROY_CLIENTID);
    constexpr unsigned long minimal = 1ul << NFS_SP4_MACH_CRED_MINIMAL;
    static const struct {
        nfs4_op_map enforce, allow;
        int status;
        unsigned long modes;
    } cases[] = {
        // All we offered: every mode.
        {nfs4_sp4_enforce, nfs4_sp4_allow, 0,
         minimal | 1ul << NFS_SP4_MACH_CRED_CLEANUP | 1ul << NFS_SP4_MACH_CRED_SECINFO |
             1ul << NFS_SP4_MACH_CRED_STATEID | 1ul << NFS_SP4_MACH_CRED_WRITE | 1ul << NFS_SP4_MACH_CRED_COMMIT},
        // EXCHANGE_ID itself need not be enforced; nothing allowed is the
        // minimal mode alone.
        {session_ops, {}, 0, minimal},
        // Half a mode is none of it.
        {session_ops, op_map_of(OP_CLOSE, OP_SECINFO, OP_TEST_STATEID), 0, minimal},
        {session_ops, op_map_of(OP_CLOSE, OP_LOCKU, OP_COMMIT), 0,
         minimal | 1ul << NFS_SP4_MACH_CRED_CLEANUP | 1ul << NFS_SP4_MACH_CRED_COMMIT},
        // Enforcing what we did not offer, or not all the session's own.
        {op_map_of(OP_BIND_CONN_TO_SESSION, OP_CREATE_SESSION, OP_DESTROY_SESSION, OP_DESTROY_CLIENTID, OP_SECINFO),
         nfs4_sp4_allow, -EINVAL, 0},
        {op_map_of(OP_BIND_CONN_TO_SESSION, OP_CREATE_SESSION, OP_DESTROY_SESSION), nfs4_sp4_allow, -EINVAL, 0},
        {{{0, 0, 1}}, nfs4_sp4_allow, -EINVAL, 0},
    };
    for (const auto& c : cases) {
        nfs4_exchange_id_res r = {};
        r.spa_how = SP4_MACH_CRED;
        r.enforce = c.enforce;
        r.allow = c.allow;
        unsigned long modes = 0;
        KT_EXPECT_EQ(t, nfs4_sp4_mach_cred_modes(&r, &modes), c.status);
        KT_EXPECT_EQ(t, modes, c.modes);
    }
}
