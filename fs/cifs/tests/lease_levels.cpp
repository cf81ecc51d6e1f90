// An open's lease sets the inode's caching level: a lease whose break is
// still in progress leaves it as it is, and over SMB 3 an epoch raised by
// more than the change the open sees drops the pages cached under the
// old state.
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "../cifsglob.h"

namespace {
using namespace cifs;
constexpr u32 R = CIFS_CACHE_READ, RH = CIFS_CACHE_READ | CIFS_CACHE_HANDLE,
              RHW = CIFS_CACHE_READ | CIFS_CACHE_HANDLE | CIFS_CACHE_WRITE;
}  // namespace

KTEST_SUITE(smb3_lease_epoch_decides_purge) {
    static const struct {
        u32 old_level, old_epoch, grant, epoch;
        u32 level;  // cache_level after
        bool purge;
    } cases[] = {
        {R, 4, R, 4, R, false},
        {R, 4, R, 5, R, true},
        {R, 4, RH, 5, RH, false},
        {R, 4, RH, 6, RH, true},
        {R, 4, RHW, 6, RHW, true},
        {R, 4, 0, 5, 0, true},
        {R, 4, 0, 4, 0, false},
        {RH, 4, RH, 5, RH, true},
        {RH, 4, RHW, 5, RHW, false},
        {RH, 4, RHW, 6, RHW, true},
        {RHW, 4, RHW, 9, RHW, false},
        {0, 4, R, 9, R, false},
        // The epoch wraps as an unsigned count.
        {R, 0xFFFFFFFF, R, 0, R, true},
        {RH, 0xFFFFFFFF, RHW, 0, RHW, false},
        // A break in progress: the level stays, the epoch still counts.
        {R, 4, SMB2_OPLOCK_NOCHANGE, 5, R, true},
        {RHW, 4, SMB2_OPLOCK_NOCHANGE, 5, RHW, false},
    };
    auto* ci = static_cast<cifsInodeInfo*>(kzalloc(sizeof(cifsInodeInfo), GFP_KERNEL));
    KT_ASSERT(t, ci);
    for (unsigned n = 0; n < sizeof(cases) / sizeof(cases[0]); ++n) {
        const auto& c = cases[n];
        ci->cache_level = c.old_level;
        ci->lease_epoch = c.old_epoch;
        bool purge = !c.purge;
        smb30_operations.set_oplock_level(ci, c.grant, c.epoch, &purge);
        KT_EXPECT_EQ(t, ci->cache_level, c.level);
        KT_EXPECT_EQ(t, purge, c.purge);
        KT_EXPECT_EQ(t, ci->lease_epoch, c.epoch);
        if (ci->cache_level != c.level || purge != c.purge) pr_info("cifs: epoch case %u\n", n);
    }
    // Without a purge flag (as on a downgrade) the epoch is not taken.
    ci->cache_level = R;
    ci->lease_epoch = 4;
    smb30_operations.set_oplock_level(ci, RH, 7, nullptr);
    KT_EXPECT_EQ(t, ci->cache_level, RH);
    KT_EXPECT_EQ(t, ci->lease_epoch, 4u);
    // Before SMB 3 there is no epoch to judge by; a break in progress
    // still leaves the level alone.
    static const smb_version_operations* const before3[] = {&smb1_operations, &smb20_operations, &smb21_operations};
    for (const smb_version_operations* ops : before3) {
        ci->cache_level = RHW;
        bool purge = false;
        ops->set_oplock_level(ci, SMB2_OPLOCK_NOCHANGE, 3, &purge);
        KT_EXPECT_EQ(t, ci->cache_level, RHW);
        ops->set_oplock_level(ci, R, 9, &purge);
        KT_EXPECT_EQ(t, ci->cache_level, R);
        KT_EXPECT_EQ(t, purge, false);
    }
    kfree(ci);
}

KTEST_SUITE(smb2_lease_context_state_flags_and_epoch) {
    // The context's data as a create's answer carries it: key, state,
    // flags, duration, then (version 2) parent key and epoch.
    u8 data[52] = {};
    auto put = [&](u32 at, u32 v, unsigned bytes) {
        for (unsigned k = 0; k < bytes; ++k) data[at + k] = static_cast<u8>(v >> (8 * k));
    };
    static const struct {
        u32 state, flags;
        u16 epoch;
        u8 want;
        u32 want_epoch2, want_epoch3;  // version 1 (32 bytes) and 2 (52 bytes) read by SMB 3
    } cases[] = {
        {RHW, 0, 7, RHW, 0, 7},
        {R, 0, 1, R, 0, 1},
        {RH | 0x98, 0, 0, RH, 0, 0},                     // bits beyond the three rights are not rights
        {RHW, 2, 12, SMB2_OPLOCK_NOCHANGE, 0, 12},       // break in progress
        {R, 2 | 1, 0xFFFF, SMB2_OPLOCK_NOCHANGE, 0, 0xFFFF},  // with the parent-key flag beside it
    };
    for (const auto& c : cases) {
        memset(data, 0, sizeof(data));
        put(16, c.state, 4);
        put(20, c.flags, 4);
        put(48, c.epoch, 2);
        u32 epoch = 99;
        KT_EXPECT_EQ(t, smb2_parse_lease_buf(data, 52, &epoch), c.want);
        KT_EXPECT_EQ(t, epoch, 0u);
        KT_EXPECT_EQ(t, smb3_parse_lease_buf(data, 52, &epoch), c.want);
        KT_EXPECT_EQ(t, epoch, c.want_epoch3);
        epoch = 99;
        KT_EXPECT_EQ(t, smb3_parse_lease_buf(data, 32, &epoch), c.want);
        KT_EXPECT_EQ(t, epoch, c.want_epoch2);
    }
    // The state asked for follows the oplock level asked for.
    static const struct {
        u8 level;
        u32 state;
    } asked[] = {{SMB2_OPLOCK_LEVEL_EXCLUSIVE, R | CIFS_CACHE_WRITE}, {SMB2_OPLOCK_LEVEL_II, R},
                 {SMB2_OPLOCK_LEVEL_BATCH, RHW}, {SMB2_OPLOCK_LEVEL_NONE, 0}, {SMB2_OPLOCK_LEVEL_LEASE, 0}};
    for (const auto& a : asked) KT_EXPECT_EQ(t, smb2_lease_state_of(a.level), a.state);
}
