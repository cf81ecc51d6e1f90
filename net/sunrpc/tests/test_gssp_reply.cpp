// The gss-proxy reply decoder against replies built word by word: one
// credentials option gives the context its owner, groups and all; a reply
// that repeats the option is refused, the first credential freed with it.
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/xdr.h>

#include "net/sunrpc/auth_gss/gss_rpc_upcall.h"

namespace {

struct reply {
    u32 w[128] = {};
    unsigned n = 0;
    void be(u32 v) { w[n++] = cpu_to_be32(v); }
    void host(u32 v) { w[n++] = v; }
    void buffer(const void* p, u32 len) {
        be(len);
        memcpy(&w[n], p, len);
        n += (len + 3) / 4;
    }
};

// The credentials option: its name, then owner, group and groups in the
// host's order behind a byte count.
void creds_option(reply& r, u32 uid, u32 ngroups) {
    static const char name[] = "ulvek_creds_v1";
    r.buffer(name, sizeof(name));
    r.be((3 + ngroups) * 4);
    r.host(uid);
    r.host(uid);
    r.host(ngroups);
    for (u32 i = 0; i < ngroups; i++) r.host(1000 + i);
}

}  // namespace

KTEST_SUITE(gssp_reply_credentials_option) {
    for (u32 copies = 1; copies <= 3; copies++) {
        reply r;
        r.be(0), r.be(0);  // major status
        r.be(0);           // mechanism
        r.be(0), r.be(0);  // minor status
        r.be(0), r.be(0), r.be(0);  // texts, server context
        r.be(0);                    // options
        r.be(0);                    // no context handle
        r.be(0);                    // no output token
        r.be(0);                    // no delegated credential
        r.be(copies);
        for (u32 c = 0; c < copies; c++) creds_option(r, 500 + c, 2);
        xdr_buf buf = {};
        buf.head_seg = {r.w, r.n * 4};
        buf.msg_len = buf.capacity = r.n * 4;
        xdr_stream xdr;
        xdr_init_decode(&xdr, &buf, nullptr);
        gssp_upcall_data d = {};
        const int err = gssp_decode_accept_reply(&xdr, &d);
        if (copies == 1) {
            KT_EXPECT_EQ(t, err, 0);
            KT_EXPECT(t, d.found_creds && d.creds.uid == 500u && d.creds.groups && d.creds.groups->ngroups == 2);
        } else {
            KT_EXPECT_EQ(t, err, -EINVAL);
        }
        gssp_free_upcall_data(&d);
    }
}
