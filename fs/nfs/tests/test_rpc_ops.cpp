// What each version's operations table holds, and the OPEN by handle that
// asks for no handle back, word by word.
#include <ulvek/byteorder.h>
#include <ulvek/fs.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/clnt.h>
#include <ulvek/sunrpc/xdr.h>

#include "fs/nfs/internal.h"
#include "fs/nfs/nfs4_fs.h"

using namespace nfs;

namespace {

// Which versions fill a slot: bit 0 version 2, bit 1 version 3, bit 2
// version 4 (checked only where a row says so).
constexpr u32 V2 = 1, V3 = 2, V4 = 4;

struct slot_case {
    const char* name;
    bool (*filled)(const nfs_rpc_ops*);
    u32 versions;  // the versions that fill it
    bool check_v4;
};

#define SLOT(s) #s, [](const nfs_rpc_ops* o) { return o->s != nullptr; }

constexpr slot_case slot_cases[] = {
    {SLOT(access), V3 | V4, true},
    {SLOT(server_capabilities), V4, true},
    {SLOT(unlink_setup), V2 | V3 | V4, true},
    {SLOT(unlink_rpc_prepare), V2 | V3 | V4, true},
    {SLOT(unlink_done), V2 | V3 | V4, true},
    {SLOT(rename_setup), V2 | V3 | V4, true},
    {SLOT(rename_rpc_prepare), V2 | V3 | V4, true},
    {SLOT(rename_done), V2 | V3 | V4, true},
    {SLOT(commit_done), V3 | V4, true},
    {SLOT(lock), V2 | V3, false},
    {SLOT(lock_check_bounds), V2, true},
    {SLOT(clear_acl_cache), V3 | V4, true},
    {SLOT(close_context), V2 | V3, false},
    {SLOT(open_context), V4, true},
    {SLOT(have_delegation), V4, true},
    {SLOT(return_delegation), V2 | V3 | V4, true},
};

#undef SLOT

bool has_xattr_ops(const inode_operations* ops) {
    return ops->setxattr || ops->getxattr || ops->listxattr || ops->removexattr;
}

}  // namespace

// Empty slots send the core down its own path (permissions from the mode
// bits, no ACL cache, no capabilities probe), so an empty slot filled or a
// filled one lost changes what the mount does.
KTEST_SUITE(nfs_version_slots) {
    const nfs_rpc_ops* tables[] = {nfs_v2.rpc_ops, nfs_v3.rpc_ops, nfs_v4.rpc_ops};
    for (const slot_case& c : slot_cases) {
        for (u32 v = 0; v < 3; v++) {
            if (v == 2 && !c.check_v4) continue;
            const bool want = c.versions & (1u << v);
            if (c.filled(tables[v]) != want) {
                pr_info("nfs_version_slots: version %u slot %s %s\n", v + 2, c.name, want ? "empty" : "filled");
                KT_EXPECT(t, false);
            }
        }
    }
    // Versions 2 and 3 reach no ACL or attribute of their own through the
    // inode tables, and open nothing atomically; version 4 reaches its ACL
    // attribute from files and directories alike.
    for (u32 v = 0; v < 2; v++) {
        KT_EXPECT(t, !has_xattr_ops(tables[v]->dir_inode_ops));
        KT_EXPECT(t, !has_xattr_ops(tables[v]->file_inode_ops));
        KT_EXPECT(t, !tables[v]->dir_inode_ops->atomic_open);
    }
    KT_EXPECT(t, has_xattr_ops(tables[2]->dir_inode_ops) && tables[2]->dir_inode_ops->atomic_open);
    KT_EXPECT(t, has_xattr_ops(tables[2]->file_inode_ops));
    KT_EXPECT(t, nfs_v4.xattr_handlers && !nfs_v3.xattr_handlers && !nfs_v2.xattr_handlers);
}

namespace {

struct noattr_case {
    u32 claim;
    u32 access_want;
    u32 claim_words;  // after the claim type
    u32 bitmap_len;
    u32 bitmap[2];
};

}  // namespace

// OPEN_NOATTR: the handle's PUTFH, the OPEN, ACCESS only when asked, and a
// GETATTR narrowed to the claim's bitmap; no GETFH.
KTEST_SUITE(nfs4_open_noattr_encoding) {
    const rpc_proc_entry* pe = &nfs4_procedures[P4_OPEN_NOATTR];
    KT_EXPECT_STREQ(t, pe->name, "OPEN_NOATTR");
    KT_EXPECT_EQ(t, pe->number, 1u);
    KT_EXPECT_EQ(t, pe->stat_index, static_cast<u32>(P4_OPEN_NOATTR));
    static const noattr_case cases[] = {
        // reclaim after a reboot: type, change and fileid only
        {CLAIM_PREVIOUS, 0, 1, 1, {0x0010000a, 0}},
        // a fresh open by handle: what the server has of the standard set,
        // with ACCESS
        {CLAIM_FH, 0x2d, 0, 2, {0x0010010a, 0x0030a23a}},
        // a delegation's open made the server's: small set again
        {CLAIM_DELEG_CUR_FH, 0, 4, 1, {0x0010000a, 0}},
    };
    // The server's attributes: no size, one outside every open bitmap.
    nfs4_bitmap mask = {};
    mask.w[0] = 0x0010010a | 0x4000;
    mask.w[1] = 0x0030a23a;
    nfs_fh fh = {};
    fh.length = 8;
    for (u8 k = 0; k < 8; k++) fh.bytes[k] = static_cast<u8>(0xa0 + k);
    for (const noattr_case& c : cases) {
        nfs4_open_args a = {};
        nfs4_open_res r = {};
        nfs_fattr f;
        u32 granted = 0;
        a.seqid = 5;
        a.share_access = 1;
        a.clientid = 0x0102030405060708ULL;
        a.owner_id = 7;
        a.claim = c.claim;
        a.delegation_type = 0;
        memset(&a.delegation, 0x5a, sizeof(a.delegation));
        nfs4_compound comp;
        nfs4_compound_init(&comp, nullptr, 0);
        nfs4_add_open_noattr(&comp, &fh, &a, &r, c.access_want, &granted, mask, &f);
        alignas(4) u8 head[512];
        xdr_buf buf = {};
        buf.head_seg = {head, 0};
        buf.capacity = sizeof(head);
        xdr_stream xdr;
        xdr_init_encode(&xdr, &buf, nullptr);
        pe->encode(nullptr, &xdr, &comp);
        const auto* w = reinterpret_cast<const xdr_word*>(head);
        const u32 nwords = buf.msg_len / 4;
        u32 expect[64];
        u32 n = 0;
        auto put = [&](u32 v) { expect[n++] = v; };
        put(0);                                 // empty tag
        put(0);                                 // minor version
        put(c.access_want ? 4 : 3);             // operations
        put(22), put(8), put(0xa0a1a2a3), put(0xa4a5a6a7);  // PUTFH
        put(18), put(5), put(1), put(0);        // OPEN: seqid, share access, deny none
        put(0x01020304), put(0x05060708);       // the owner's client id
        put(10), put(0x6f70656e), put(0x2069643a), put(0x20370000);  // its name "open id: 7"
        put(0);                                 // no creation
        put(c.claim);
        for (u32 k = 0; k < c.claim_words; k++) put(c.claim == CLAIM_PREVIOUS ? 0 : 0x5a5a5a5a);
        if (c.access_want) put(3), put(c.access_want);
        put(9), put(c.bitmap_len);
        for (u32 k = 0; k < c.bitmap_len; k++) put(c.bitmap[k]);
        KT_EXPECT_EQ(t, nwords, n);
        bool same = nwords == n;
        for (u32 k = 0; same && k < n; k++) same = be32_to_cpu(w[k]) == expect[k];
        if (!same) pr_info("nfs4_open_noattr_encoding: claim %u differs\n", c.claim);
        KT_EXPECT(t, same);
    }
}

// The version-4 procedures stand where their statistics are read: the
// "proc4" line of /proc/net/rpc/nfs counts them by position.
KTEST_SUITE(nfs4_procedure_positions) {
    struct row {
        u32 index;
        const char* name;
    };
    static constexpr row rows[] = {
        {P4_READ, "READ"}, {P4_OPEN, "OPEN"}, {P4_OPEN_NOATTR, "OPEN_NOATTR"}, {P4_CLOSE, "CLOSE"},
        {P4_LOOKUP, "LOOKUP"}, {P4_DELEGRETURN, "DELEGRETURN"}, {P4_SEQUENCE, "SEQUENCE"},
        {P4_SECINFO_NO_NAME, "SECINFO_NO_NAME"}, {P4_BIND_CONN_TO_SESSION, "BIND_CONN_TO_SESSION"},
        {P4_DEALLOCATE, "DEALLOCATE"},
    };
    static constexpr u32 where[] = {1, 4, 6, 8, 19, 31, 41, 48, 52, 56};
    KT_EXPECT_EQ(t, static_cast<u32>(P4_COUNT), 57u);
    KT_EXPECT_EQ(t, nfs_version4.proc_count, 57u);
    for (u32 k = 0; k < sizeof(rows) / sizeof(rows[0]); k++) {
        KT_EXPECT_EQ(t, rows[k].index, where[k]);
        ktest_check(t, strcmp(nfs4_procedures[rows[k].index].name, rows[k].name) == 0, rows[k].name, __FILE__, __LINE__);
    }
    // Every filled entry counts under its own position; 0 and 51 are empty.
    bool own = true;
    for (u32 k = 0; k < P4_COUNT; k++) {
        const rpc_proc_entry& p = nfs4_procedures[k];
        own &= (k == 0 || k == 51) ? p.name == nullptr && p.encode == nullptr : p.stat_index == k && p.name;
    }
    KT_EXPECT(t, own);
}

// Which names the dentry cache drops at their last reference instead of
// keeping: silly-renamed ones, those of stale files, all of an inactive mount.
KTEST_SUITE(nfs_dentry_delete_rules) {
    static const struct {
        bool active, stale, renamed, positive;
        int want;
    } cases[] = {
        {true, false, false, true, 0}, {true, false, false, false, 0}, {true, true, false, true, 1},
        {true, false, true, true, 1},  {false, false, false, true, 1}, {false, false, false, false, 1},
    };
    // Records too large for a kernel stack.
    auto* ni = static_cast<nfs_inode*>(kzalloc(sizeof(nfs_inode), GFP_KERNEL));
    auto* sb = static_cast<super_block*>(kzalloc(sizeof(super_block), GFP_KERNEL));
    auto* d = static_cast<dentry*>(kzalloc(sizeof(dentry), GFP_KERNEL));
    if (ni && sb && d) {
        for (const auto& c : cases) {
            sb->s_flags = c.active ? MS_ACTIVE : 0;
            ni->state_bits = 0;
            if (c.stale) set_bit(NI_STALE, &ni->state_bits);
            d->d_sb = sb;
            d->d_inode = c.positive ? &ni->base_inode : nullptr;
            d->d_flags = c.renamed ? DCACHE_NFSFS_RENAMED : 0;
            KT_EXPECT_EQ(t, nfs_dentry_operations.d_delete(d), c.want);
        }
    }
    KT_EXPECT(t, ni && sb && d);
    kfree(d);
    kfree(sb);
    kfree(ni);
}
