// Socket-diagnostics requests from a real netlink socket of unit 4, as
// user programs send them: a request with an optional attribute after its
// record, read back to DONE or an error.
#pragma once

#include <net/inet_common.h>
#include <net/inet_diag.h>
#include <net/sock.h>
#include <ulvek/net.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace inet_diag_fixture {

constexpr u32 ALL_STATES = 0xFFF;
constexpr u32 LISTEN_ONLY = 1u << TCP_LISTEN;
constexpr u32 ESTAB_ONLY = 1u << TCP_ESTABLISHED;
constexpr u16 BASE_PORT = 9301;

// A request as it goes on the wire: header, record and an optional
// bytecode attribute.
struct wire_request {
    nlmsghdr h;
    union {
        diag_request r;
        diag_legacy_request legacy;
    };
    u8 attrs[68];  // after the record in use: its end is the family's
};

struct answer {
    int error = 0;     // NLMSG_ERROR's code, or the DONE payload when negative
    int records = 0;
    diag_reply first = {};
    u32 ports[64];     // local ports of the records, host order
};

struct diag_client {
    socket* s = nullptr;
    char* buf = nullptr;
    bool open() {
        buf = static_cast<char*>(kmalloc(4096, GFP_KERNEL));
        return buf && sock_create_kern(AF_NETLINK, SOCK_RAW, 4, &s) == 0;
    }
    ~diag_client() {
        if (s) sock_release(s);
        kfree(buf);
    }
    // Sends `len` bytes of `req` and reads replies up to DONE or an error.
    answer ask(wire_request* req, u32 len) {
        answer a;
        req->h.nlmsg_len = len;
        sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
        msghdr m = {};
        m.msg_name = &kernel;
        m.msg_namelen = sizeof(kernel);
        kvec v = {req, len};
        if (kernel_sendmsg(s, &m, &v, 1, len) < 0) {
            a.error = -999;
            return a;
        }
        for (;;) {
            msghdr r = {};
            kvec rv = {buf, 4096};
            int n = kernel_recvmsg(s, &r, &rv, 1, 4096, 0);
            if (n <= 0) {
                a.error = -998;
                return a;
            }
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf); n >= 16 && h->nlmsg_len >= 16 && static_cast<int>(h->nlmsg_len) <= n;) {
                if (h->nlmsg_type == NLMSG_ERROR) {
                    a.error = static_cast<nlmsgerr*>(nlmsg_data(h))->error;
                    return a;
                }
                if (h->nlmsg_type == NLMSG_DONE) {
                    int v2;
                    memcpy(&v2, nlmsg_data(h), 4);
                    a.error = v2 < 0 ? v2 : 0;
                    return a;
                }
                auto* rep = static_cast<diag_reply*>(nlmsg_data(h));
                if (!a.records) a.first = *rep;
                if (a.records < 64) a.ports[a.records] = ntohs(rep->id.sport);
                a.records++;
                int step = static_cast<int>(NLMSG_ALIGN(h->nlmsg_len));
                n -= step;
                h = reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(h) + step);
            }
        }
    }
};

inline wire_request make(u16 type, u16 flags, u8 family, u8 proto, u32 states) {
    wire_request w = {};
    w.h.nlmsg_type = type;
    w.h.nlmsg_flags = NLM_F_REQUEST | flags;
    w.h.nlmsg_seq = 1;
    w.r.family = family;
    w.r.protocol = proto;
    w.r.states = states;
    w.r.id.cookie[0] = w.r.id.cookie[1] = DIAG_NO_COOKIE;
    return w;
}

// Appends an attribute of `len` bytes after the current record; the
// message length.
inline u32 with_attr(wire_request* w, u16 type, const void* data, int len) {
    u8* at = reinterpret_cast<u8*>(&w->r) + sizeof(diag_request);
    nlattr a = {static_cast<u16>(NLA_HDRLEN + len), type};
    memcpy(at, &a, sizeof(a));
    memcpy(at + NLA_HDRLEN, data, static_cast<size_t>(len));
    return NLMSG_HDRLEN + sizeof(diag_request) + NLA_ALIGN(NLA_HDRLEN + len);
}
inline u32 with_bc(wire_request* w, const void* bc, int len) { return with_attr(w, DIAG_REQ_BYTECODE, bc, len); }

constexpr u32 PLAIN = NLMSG_HDRLEN + sizeof(diag_request);

}  // namespace inet_diag_fixture
