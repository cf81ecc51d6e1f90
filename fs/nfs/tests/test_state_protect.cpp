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

// The rest of what an EXCHANGE_ID reply must be: flags we know, one
// sensible pNFS role, and state protection only when asked for. A
// refused reply leaves the modes as they were; one without protection
// leaves them too.
KTEST_SUITE(nfs4_exchange_id_reply) {
    using namespace nfs;
    constexpr unsigned long before = 1ul << NFS_SP4_MACH_CRED_WRITE;
    constexpr unsigned long minimal = 1ul << NFS_SP4_MACH_CRED_MINIMAL;
    constexpr nfs4_op_map session_ops =
        op_map_of(OP_BIND_CONN_TO_SESSION, OP_CREATE_SESSION, OP_DESTROY_SESSION, OP_DESTROY_CLIENTID);
    static const struct {
        u32 flags, how, asked;
        int status;
        unsigned long modes;
    } cases[] = {
        {EXCHGID4_FLAG_USE_NON_PNFS, SP4_NONE, SP4_NONE, 0, before},
        {EXCHGID4_FLAG_MASK_R & ~EXCHGID4_FLAG_USE_NON_PNFS, SP4_NONE, SP4_MACH_CRED, 0, before},
        {EXCHGID4_FLAG_USE_PNFS_DS | EXCHGID4_FLAG_USE_NON_PNFS, SP4_NONE, SP4_NONE, 0, before},
        {EXCHGID4_FLAG_USE_NON_PNFS | EXCHGID4_FLAG_CONFIRMED_R, SP4_MACH_CRED, SP4_MACH_CRED, 0, minimal},
        // Both a metadata server and not a pNFS server at all.
        {EXCHGID4_FLAG_USE_PNFS_MDS | EXCHGID4_FLAG_USE_NON_PNFS, SP4_NONE, SP4_NONE, -EINVAL, before},
        // No role.
        {0, SP4_NONE, SP4_NONE, -EINVAL, before},
        {EXCHGID4_FLAG_CONFIRMED_R | EXCHGID4_FLAG_BIND_PRINC_STATEID, SP4_NONE, SP4_NONE, -EINVAL, before},
        // A flag only a request may carry (UPD_CONFIRMED_REC_A), and one
        // nobody defined.
        {EXCHGID4_FLAG_USE_NON_PNFS | 0x40000000, SP4_NONE, SP4_NONE, -EINVAL, before},
        {EXCHGID4_FLAG_USE_NON_PNFS | 0x8, SP4_NONE, SP4_NONE, -EINVAL, before},
        // Protection we did not ask for, and bad flags beside a good grant.
        {EXCHGID4_FLAG_USE_NON_PNFS, SP4_MACH_CRED, SP4_NONE, -EINVAL, before},
        {0, SP4_MACH_CRED, SP4_MACH_CRED, -EINVAL, before},
    };
    for (const auto& c : cases) {
        nfs4_exchange_id_res r = {};
        r.flags = c.flags;
        r.spa_how = c.how;
        r.enforce = session_ops;
        unsigned long modes = before;
        KT_EXPECT_EQ(t, nfs4_check_exchange_id(&r, c.asked, &modes), c.status);
        KT_EXPECT_EQ(t, modes, c.modes);
    }
}
