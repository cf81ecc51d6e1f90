// Versions 2 and 3 on the wire: the status table, the attribute blocks and
// the reply bodies whose limits the decoders enforce, and the directory
// entry decoders at the ends of a batch.
#include <ulvek/byteorder.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/clnt.h>
#include <ulvek/sunrpc/xdr.h>
#include <ulvek/sunrpc/xprt.h>

#include "fs/nfs/internal.h"
#include "fs/nfs/nfs3_args.h"

using namespace nfs;

namespace {

// A reply body, word by word.
struct wire {
    xdr_word w[160] = {};
    u32 n = 0;
    wire& u(u32 v) {
        w[n++] = cpu_to_be32(v);
        return *this;
    }
    wire& h(u64 v) { return u(static_cast<u32>(v >> 32)).u(static_cast<u32>(v)); }
    wire& bytes(u32 len, u8 fill) {
        u(len);
        memset(&w[n], fill, len);
        n += XDR_QUADLEN(len);
        return *this;
    }
    // fattr3: TYPE, mode 0644, ids 0, the device, the file id; times 0.
    wire& fattr3(u32 type, u32 major, u32 minor, u64 fileid, u32 uid = 0) {
        u(type).u(0644).u(1).u(uid).u(0).h(0).h(0).u(major).u(minor).h(1).h(fileid);
        for (int k = 0; k < 6; k++) u(0);
        return *this;
    }
};

int decode(const rpc_version* v, u32 proc, wire& r, void* res, u32 page_bytes = 0) {
    rpc_clnt clnt = {};
    rpc_task task = {};
    task.client = &clnt;
    rpc_rqst req = {};
    req.task = &task;
    req.recv_buf.page_bytes = page_bytes;
    xdr_buf buf = {};
    buf.head_seg = {r.w, r.n * 4};
    buf.msg_len = buf.capacity = r.n * 4;
    xdr_stream xdr;
    xdr_init_decode(&xdr, &buf, nullptr);
    return v->procs[proc].decode(&req, &xdr, res);
}

int dirent(const nfs_rpc_ops* ops, wire& r, nfs_dir_entry* e, bool plus) {
    xdr_buf buf = {};
    buf.head_seg = {r.w, r.n * 4};
    buf.msg_len = buf.capacity = r.n * 4;
    xdr_stream xdr;
    xdr_init_decode(&xdr, &buf, nullptr);
    return ops->decode_dirent(&xdr, e, plus);
}

}  // namespace

// Every row of the status table (the callers map only non-zero statuses),
// and what lies outside it.
KTEST_SUITE(nfs_stat_errno) {
    static const struct {
        u32 status;
        int err;
    } cases[] = {
        {1, -EPERM},      {2, -ENOENT},        {5, -EIO},           {6, -ENXIO},
        {13, -EACCES},    {17, -EEXIST},       {18, -EXDEV},        {19, -ENODEV},      {20, -ENOTDIR},
        {21, -EISDIR},    {22, -EINVAL},       {27, -EFBIG},        {28, -ENOSPC},      {30, -EROFS},
        {31, -EMLINK},    {63, -ENAMETOOLONG}, {66, -ENOTEMPTY},    {69, -EDQUOT},      {70, -ESTALE},
        {71, -EREMOTE},   {10001, -EBADHANDLE}, {10002, -ENOTSYNC}, {10003, -EBADCOOKIE}, {10004, -ENOTSUPP},
        {10005, -ETOOSMALL}, {10006, -EREMOTEIO}, {10007, -EBADTYPE}, {10008, -EJUKEBOX},
        {3, -EIO},        {12345, -EIO},       {10009, -EIO},       {0xffffffffu, -EIO},
    };
    for (const auto& c : cases) KT_EXPECT_EQ(t, nfs_stat_to_errno(c.status), c.err);
}

// Version 3 replies: device numbers that do not fit, owners the server
// cannot name, READ and WRITE bodies that contradict themselves, a CREATE
// without a handle, a handle over 64 bytes.
KTEST_SUITE(nfs3_reply_bodies) {
    const rpc_version* v3 = nfs_v3.rpc_vers;
    nfs_fattr f = {};
    {
        wire r;
        r.u(0).fattr3(3, 8, 1, 42);
        KT_EXPECT_EQ(t, decode(v3, 1, r, &f), 0);
        KT_EXPECT_EQ(t, f.raw_device, (8u << 20) | 1);
        KT_EXPECT_EQ(t, f.file_mode, static_cast<u16>(S_IFBLK | 0644));
        KT_EXPECT_EQ(t, f.present & ATTR_V3_SET, ATTR_V3_SET);
        wire big;
        big.u(0).fattr3(4, 4096, 1, 42);
        KT_EXPECT_EQ(t, decode(v3, 1, big, &f), 0);
        KT_EXPECT_EQ(t, f.raw_device, 0u);
        wire nobody;
        nobody.u(0).fattr3(1, 0, 0, 42, 0xffffffffu);
        KT_EXPECT_EQ(t, decode(v3, 1, nobody, &f), -EINVAL);
        wire juke;
        juke.u(10008);
        KT_EXPECT_EQ(t, decode(v3, 1, juke, &f), -EJUKEBOX);
    }
    {
        rw_call_res res = {};
        res.fattr = &f;
        wire r;  // status, no attributes, count 10, eof, data length 9
        r.u(0).u(0).u(10).u(1).u(9);
        KT_EXPECT_EQ(t, decode(v3, 6, r, &res), -EIO);
        static const struct {
            u32 committed;
            int want;
        } writes[] = {{2, 8}, {3, -EIO}};
        for (const auto& c : writes) {
            wire w;  // status, wcc (no pre, no post), count 8, committed, verifier
            w.u(0).u(0).u(0).u(8).u(c.committed).u(1).u(2);
            KT_EXPECT_EQ(t, decode(v3, 7, w, &res), c.want);
        }
    }
    {
        nfs_fh fh = {};
        nfs_fattr dir = {};
        fh.length = 5;
        nfs3_diropres res = {&dir, &fh, &f};
        wire r;  // status, no handle, attributes, wcc without either part
        r.u(0).u(0).u(1).fattr3(1, 0, 0, 43).u(0).u(0);
        f.present = 0;
        KT_EXPECT_EQ(t, decode(v3, 8, r, &res), 0);
        KT_EXPECT_EQ(t, fh.length, 0u);
        KT_EXPECT_EQ(t, f.present, 0u);  // the caller looks the name up
        wire l;
        l.u(0).bytes(65, 1);
        KT_EXPECT_EQ(t, decode(v3, 3, l, &res), -E2BIG);
    }
}

// Version 2 attributes: a character device with device 0xFFFFFFFF is a
// FIFO, other device numbers come in the 32-bit split form; READLINK's
// length limits.
KTEST_SUITE(nfs2_reply_bodies) {
    const rpc_version* v2 = nfs_v2.rpc_vers;
    static const struct {
        u32 rdev;
        u16 mode;
        u32 raw;
    } cases[] = {
        {0xffffffffu, S_IFIFO | 0644, 0},
        {0x00300105, S_IFCHR | 0644, (1u << 20) | 0x305},
    };
    for (const auto& c : cases) {
        nfs_fattr f = {};
        wire r;
        r.u(0).u(4).u(S_IFCHR | 0644).u(1).u(0).u(0).u(0).u(4096).u(c.rdev).u(0).u(1).u(9);
        for (int k = 0; k < 6; k++) r.u(0);
        KT_EXPECT_EQ(t, decode(v2, 1, r, &f), 0);
        KT_EXPECT_EQ(t, f.file_mode, c.mode);
        KT_EXPECT_EQ(t, f.raw_device, c.raw);
    }
    static const struct {
        u32 len, page_bytes;
    } links[] = {{1025, 2048}, {1024, 1024}};
    for (const auto& c : links) {
        wire r;
        r.u(0).u(c.len);
        KT_EXPECT_EQ(t, decode(v2, 5, r, nullptr, c.page_bytes), -ENAMETOOLONG);
    }
}

// The entry decoders: names of 255 and 256 bytes, a READDIRPLUS entry whose
// handle is too long (the record comes back as it was), the mounted-on file
// id, and the two ends of a batch.
KTEST_SUITE(nfs_decode_dirent) {
    const nfs_rpc_ops* v3 = nfs_v3.rpc_ops;
    nfs_fh fh = {};
    nfs_fattr f = {};
    nfs_dir_entry e = {};
    e.fh = &fh;
    e.fattr = &f;
    wire a;
    a.u(1).h(7).bytes(255, 'a').h(11);
    KT_EXPECT_EQ(t, dirent(v3, a, &e, false), 0);
    KT_EXPECT_EQ(t, e.name_len, 255u);
    KT_EXPECT_EQ(t, e.cookie, 11u);
    wire b;
    b.u(1).h(8).bytes(256, 'b').h(12);
    KT_EXPECT_EQ(t, dirent(v3, b, &e, false), -ENAMETOOLONG);
    // A directory whose attributes carry another file id: a mount point.
    wire c;
    c.u(1).h(9).bytes(1, 'c').h(13).u(1).fattr3(2, 0, 0, 99).u(1).bytes(8, 3);
    KT_EXPECT_EQ(t, dirent(v3, c, &e, true), 0);
    KT_EXPECT_EQ(t, e.d_type, 4u);
    KT_EXPECT_EQ(t, e.fattr->mounted_on_file_id, 9u);
    KT_EXPECT(t, e.fattr->present & ATTR_HAS_MOUNTED_ON_FILEID);
    KT_EXPECT_EQ(t, fh.length, 8u);
    wire d;
    d.u(1).h(10).bytes(1, 'd').h(14).u(0).u(1).bytes(65, 4);
    KT_EXPECT_EQ(t, dirent(v3, d, &e, true), -EAGAIN);
    KT_EXPECT_EQ(t, e.cookie, 13u);
    KT_EXPECT_EQ(t, e.file_id, 9u);
    const nfs_rpc_ops* both[] = {nfs_v2.rpc_ops, v3};
    for (const nfs_rpc_ops* ops : both) {
        wire end;
        end.u(0).u(1);
        e.eof = false;
        KT_EXPECT_EQ(t, dirent(ops, end, &e, false), -EBADCOOKIE);
        KT_EXPECT(t, e.eof);
        wire cut;
        cut.u(0);
        e.eof = false;
        KT_EXPECT_EQ(t, dirent(ops, cut, &e, false), -EAGAIN);
        KT_EXPECT(t, !e.eof);
    }
}
