// Socket diagnostics for TCP through a real netlink socket of unit 4,
// against live sockets on lo: hostile requests (short records, bad or
// looping filter programs, unknown families and protocols, stale
// cookies) get their errors as root and as uid 1000 alike; dumps filter by
// state, port and program, report queues and resume mid-bucket when the
// buffer fills; exact lookups go by four-tuple and cookie. The filter
// audit's table and a seeded sample of random programs: whatever the audit
// passes, every path through it stays on operation boundaries inside it.
#include <net/inet_common.h>
#include <net/inet_diag.h>
#include <net/net_namespace.h>
#include <net/sock_diag.h>
#include <net/tcp.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/in6.h>
#include <ulvek/cred.h>
#include <ulvek/ktest.h>
#include <ulvek/netdevice.h>
#include <ulvek/random.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/slab.h>


#include "inet_diag_fixture.h"

namespace {

using namespace inet_diag_fixture;

diag_bc_op op(u8 code, u8 yes, u16 no) { return {code, yes, no}; }

// A listener and one connection on lo, the server side unaccepted with 5
// bytes unread.
struct live_sockets {
    socket* listener = nullptr;
    socket* client = nullptr;
    bool lo_was_up = true;
    bool open() {
        net_device* lo = init_net.loopback_dev;
        rtnl_lock();
        lo_was_up = lo->flags & IFF_UP;
        int err = lo_was_up ? 0 : dev_change_flags(lo, lo->flags | IFF_UP);
        rtnl_unlock();
        if (err) return false;
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(BASE_PORT);
        to.sin_addr.s_addr = htonl(0x7f000001);
        if (sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &listener) ||
            kernel_bind(listener, reinterpret_cast<sockaddr*>(&to), sizeof(to)) || kernel_listen(listener, 7))
            return false;
        if (sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &client) ||
            kernel_connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to), 0))
            return false;
        char data[5] = {'h', 'e', 'l', 'l', 'o'};
        kvec v = {data, 5};
        msghdr m = {};
        return kernel_sendmsg(client, &m, &v, 1, 5) == 5;
    }
    ~live_sockets() {
        if (client) sock_release(client);
        if (listener) sock_release(listener);
        if (!lo_was_up) {
            rtnl_lock();
            (void)dev_change_flags(init_net.loopback_dev, init_net.loopback_dev->flags & ~IFF_UP);
            rtnl_unlock();
        }
    }
};

struct hostile_case {
    const char* what;
    wire_request w;
    u32 len;
    int error;
};

void run_hostile_table(ktest* t, diag_client* c) {
    // Off the stack: the table is larger than a kernel stack should carry.
    auto* cases = static_cast<hostile_case*>(kmalloc(16 * sizeof(hostile_case), GFP_KERNEL));
    KT_ASSERT(t, cases);
    int n = 0;
    auto add = [&](const char* what, wire_request w, u32 len, int error) { cases[n++] = {what, w, len, error}; };
    const wire_request dump = make(DIAG_MSG_BY_FAMILY, NLM_F_DUMP, AF_INET, IPPROTO_TCP, ALL_STATES);
    add("short record", dump, PLAIN - 1, -EINVAL);
    add("short legacy record", make(DIAG_MSG_LEGACY_TCP, NLM_F_DUMP, AF_INET, 0, ALL_STATES),
        NLMSG_HDRLEN + sizeof(diag_legacy_request) - 1, -EINVAL);
    add("unknown type", make(21, NLM_F_DUMP, AF_INET, IPPROTO_TCP, ALL_STATES), PLAIN, -EINVAL);
    add("family past the table", make(DIAG_MSG_BY_FAMILY, NLM_F_DUMP, 41, IPPROTO_TCP, ALL_STATES), PLAIN, -EINVAL);
    add("family without a handler", make(DIAG_MSG_BY_FAMILY, NLM_F_DUMP, 3, IPPROTO_TCP, ALL_STATES), PLAIN, -ENOENT);
    add("protocol without a handler", make(DIAG_MSG_BY_FAMILY, NLM_F_DUMP, AF_INET, 17, ALL_STATES), PLAIN, -ENOENT);
    add("exact, protocol without a handler", make(DIAG_MSG_BY_FAMILY, NLM_F_ACK, AF_INET, 99, 0), PLAIN, -ENOENT);
    add("exact, legacy, unknown family", make(DIAG_MSG_LEGACY_TCP, NLM_F_ACK, 7, 0, 0),
        NLMSG_HDRLEN + sizeof(diag_legacy_request), -EINVAL);
    wire_request w = make(DIAG_MSG_BY_FAMILY, NLM_F_ACK, AF_INET, IPPROTO_TCP, 0);
    w.r.id.sport = htons(BASE_PORT + 1);
    w.r.id.src[0] = htonl(0x7f000001);
    add("exact, nothing there", w, PLAIN, -ENOENT);
    w.r.id.sport = htons(BASE_PORT);
    w.r.id.cookie[0] = 1;
    w.r.id.cookie[1] = 0x7fffffff;
    add("exact, stale cookie", w, PLAIN, -ESTALE);
    w = make(DIAG_MSG_BY_FAMILY, NLM_F_ACK, AF_INET6, IPPROTO_TCP, 0);
    add("exact, IPv6", w, PLAIN, -ENOENT);
    // Attributes after the record must hold a sound program.
    w = dump;
    u32 bc3 = with_bc(&w, "\0\4\4", 3);
    add("3-byte program", w, bc3, -EINVAL);
    w = dump;
    diag_bc_op loop = op(DIAG_BC_NOP, 0, 0);
    add("looping program", w, with_bc(&w, &loop, 4), -EINVAL);
    w = dump;
    diag_bc_op far = op(DIAG_BC_JMP, 4, 12);
    add("jump past the end", w, with_bc(&w, &far, 4), -EINVAL);
    w = dump;
    add("attribute that is no program", w, with_attr(&w, 2, &far, 4), -EINVAL);
    for (int i = 0; i < n; i++) {
        answer a = c->ask(&cases[i].w, cases[i].len);
        if (a.error != cases[i].error || a.records) {
            KT_EXPECT_EQ(t, a.error, cases[i].error);
            KT_EXPECT_EQ(t, a.records, 0);
            pr_info("inet_diag: case \"%s\"\n", cases[i].what);
        }
    }
    kfree(cases);
}

}  // namespace

KTEST_SUITE(inet_diag_bytecode) {
    const u8 lo_addr[4] = {127, 0, 0, 1};
    const u8 peer_addr[4] = {127, 0, 0, 2};
    u32 sa, da;
    memcpy(&sa, lo_addr, 4);
    memcpy(&da, peer_addr, 4);
    const diag_bc_entry bound = {AF_INET, &sa, &da, 5001, 40000, SOCK_BINDPORT_LOCK};
    const diag_bc_entry autobound = {AF_INET, &sa, &da, 40001, 5001, 0};
    struct prog {
        const char* what;
        u32 words[8];
        int len;
        int audit;
        bool bound, autob;  // run results when the audit passes
    };
    // Host conditions: header, family | prefix << 8, port, address.
    const prog progs[] = {
        {"empty", {}, 0, -EINVAL, false, false},
        {"nop", {0x00000400}, 4, 0, true, true},
        {"jmp to the end", {0x00040401}, 4, 0, true, true},
        {"jmp past the end", {0x00080401}, 4, 0, false, false},
        {"jmp too far", {0x000c0401}, 4, -EINVAL, false, false},
        {"no not a multiple of 4", {0x00060401}, 4, -EINVAL, false, false},
        {"yes 0 (a loop)", {0x00000000 | 0x00040001}, 4, -EINVAL, false, false},
        {"jmp into an operand", {0x00080401, 0x000c0802, 0x00000050, 0x00000400}, 16, -EINVAL, false, false},
        {"unknown code", {0x00080409}, 4, -EINVAL, false, false},
        {"port test without operand", {0x00080802}, 4, -EINVAL, false, false},
        {"sport >= 5001 and <= 5001",
         {0x00140802, 0x13890000, 0x000c0803, 0x13890000}, 16, 0, true, false},
        {"auto-bound only", {0x00080406}, 4, 0, false, true},
        {"saddr 127.0.0.0/8", {0x00141007, 0x00000802, 0xffffffff, 0x0000007f}, 16, 0, true, true},
        {"saddr 127.0.0.2/32", {0x00141007, 0x00002002, 0xffffffff, 0x0200007f}, 16, 0, false, false},
        {"daddr port 5001", {0x00100c08, 0x00000000, 5001}, 12, 0, false, true},
        {"prefix longer than the address", {0x00141007, 0x00002102, 0xffffffff, 0x0000007f}, 16, -EINVAL, false, false},
        {"family 3", {0x000c0c07, 0x00000003, 0xffffffff}, 12, -EINVAL, false, false},
        {"IPv6 condition cut short", {0x00100c07, 0x0000000a, 0xffffffff, 0}, 16, -EINVAL, false, false},
        {"IPv6 condition on an IPv4 socket", {0x00201c07, 0x0000080a, 0xffffffff, 0, 0, 0, 0}, 28, 0, false, false},
    };
    for (const auto& p : progs) {
        int audit = inet_diag_bc_audit(p.words, p.len);
        bool ok = audit == p.audit;
        if (ok && !audit)
            ok = inet_diag_bc_run(p.words, p.len, &bound) == p.bound &&
                 inet_diag_bc_run(p.words, p.len, &autobound) == p.autob;
        if (!ok) pr_info("inet_diag: program \"%s\"\n", p.what);
        KT_EXPECT(t, ok);
    }

    // Random programs, biased towards the real codes and small jumps:
    // whatever passes the audit, every path from the start (each test
    // either way) must land on operation boundaries and keep each
    // operation inside the program.
    prandom_state rs;
    prandom_seed_state(&rs, 0x1e7d1a6, 51, 136, 7);
    int passed = 0;
    for (int round = 0; round < 3000; round++) {
        u8 bc[48] = {};
        int len = 4 * static_cast<int>(1 + prandom_u32_state(&rs) % 12);
        prandom_bytes_state(&rs, bc, sizeof(bc));
        for (int off = 0; off < len; off += 4) {
            u32 r = prandom_u32_state(&rs);
            bc[off] = static_cast<u8>(r % 10);
            bc[off + 1] = static_cast<u8>(4 * (1 + (r >> 8) % 5));
            bc[off + 2] = static_cast<u8>(4 * ((r >> 12) % 14));
            bc[off + 3] = 0;
            if (bc[off] >= 7 && off + 4 < len) bc[off + 4] = static_cast<u8>((r >> 20) % 3 == 0 ? 2 : (r >> 20) % 3 == 1 ? 0 : 10);
            if (bc[off] >= 7 && off + 5 < len) bc[off + 5] = static_cast<u8>((r >> 24) % 40);
        }
        if (inet_diag_bc_audit(bc, len)) continue;
        passed++;
        // Offsets of operations reached; walk every path breadth-first.
        bool reach[48 / 4 + 2] = {};
        bool ops[48 / 4] = {};
        reach[0] = true;
        for (int off = 0; off < len; off += 4) {
            if (!reach[off / 4]) continue;
            ops[off / 4] = true;
            const auto* o = reinterpret_cast<const diag_bc_op*>(bc + off);
            int need = o->code <= 1 || o->code == 6 ? 4 : o->code <= 5 ? 8 : 12 + (bc[off + 4] == 2 ? 4 : bc[off + 4] == 10 ? 16 : 0);
            KT_EXPECT(t, o->code <= 8 && off + need <= len);
            int yes = off + o->yes, no = off + o->no;
            KT_EXPECT(t, yes > off && yes <= len + 4);
            if (yes < len) reach[yes / 4] = true;
            if (o->code != DIAG_BC_NOP) {
                KT_EXPECT(t, no > off && no <= len + 4 && (no & 3) == 0);
                if (no < len) reach[no / 4] = true;
            }
        }
        // A jump landing inside an operand would have marked a place that
        // the yes-chain skips over; it must also be an operation start.
        for (int off = 0; off < len; off += 4)
            if (reach[off / 4]) KT_EXPECT(t, ops[off / 4]);
        (void)inet_diag_bc_run(bc, len, &bound);
    }
    // The sample must exercise real programs, not only rejections.
    KT_EXPECT(t, passed > 50);
    pr_info("inet_diag: %d of 3000 random programs passed the audit\n", passed);
}

KTEST_SUITE(inet_diag_requests) {
    live_sockets live;
    KT_ASSERT(t, live.open());
    diag_client c;
    KT_ASSERT(t, c.open());

    // Listener only, by source port: the backlog as Send-Q.
    wire_request w = make(DIAG_MSG_BY_FAMILY, NLM_F_DUMP, AF_INET, IPPROTO_TCP, LISTEN_ONLY);
    w.r.id.sport = htons(BASE_PORT);
    answer a = c.ask(&w, PLAIN);
    KT_EXPECT_EQ(t, a.error, 0);
    KT_EXPECT_EQ(t, a.records, 1);
    KT_EXPECT_EQ(t, a.first.state, TCP_LISTEN);
    KT_EXPECT_EQ(t, a.first.rqueue, 1u);
    KT_EXPECT_EQ(t, a.first.wqueue, 7u);
    // The cookie is the socket's diagnostics number, not its address.
    u32 cookie[2];
    sock_diag_save_cookie(live.listener->sk, cookie);
    KT_EXPECT(t, a.first.id.cookie[0] == cookie[0] && a.first.id.cookie[1] == cookie[1]);
    KT_EXPECT(t, a.first.id.cookie[0] != reinterpret_cast<uintptr_t>(live.listener->sk));

    // Established only, by destination port: the client side; then the
    // unaccepted server side by its source port, 5 bytes queued.
    w = make(DIAG_MSG_BY_FAMILY, NLM_F_DUMP, AF_INET, IPPROTO_TCP, ESTAB_ONLY);
    w.r.id.dport = htons(BASE_PORT);
    a = c.ask(&w, PLAIN);
    KT_EXPECT_EQ(t, a.records, 1);
    KT_EXPECT_EQ(t, a.first.id.sport, htons(inet_sk(live.client->sk)->sk.sk_num));
    w.r.id.dport = 0;
    w.r.id.sport = htons(BASE_PORT);
    a = c.ask(&w, PLAIN);
    KT_EXPECT_EQ(t, a.records, 1);
    KT_EXPECT_EQ(t, a.first.rqueue, 5u);
    KT_EXPECT_EQ(t, a.first.state, TCP_ESTABLISHED);

    // A program: local address 127.0.0.0/8 and local port BASE_PORT.
    const u32 prog[] = {0x00141007, 0x00000802, BASE_PORT, 0x0000007f};
    w = make(DIAG_MSG_BY_FAMILY, NLM_F_DUMP, AF_INET, IPPROTO_TCP, ALL_STATES);
    a = c.ask(&w, with_bc(&w, prog, sizeof(prog)));
    KT_EXPECT_EQ(t, a.error, 0);
    KT_EXPECT_EQ(t, a.records, 2);
    for (int i = 0; i < a.records && i < 64; i++) KT_EXPECT_EQ(t, a.ports[i], static_cast<u32>(BASE_PORT));

    // Exact lookups: any cookie, then the cookie the answer gave; the
    // legacy format reaches the same socket.
    w = make(DIAG_MSG_BY_FAMILY, NLM_F_ACK, AF_INET, IPPROTO_TCP, 0);
    w.r.id.sport = htons(BASE_PORT);
    w.r.id.src[0] = htonl(0x7f000001);
    a = c.ask(&w, PLAIN);
    KT_EXPECT_EQ(t, a.error, 0);
    KT_EXPECT_EQ(t, a.records, 1);
    KT_EXPECT_EQ(t, a.first.state, TCP_LISTEN);
    memcpy(w.r.id.cookie, cookie, sizeof(cookie));
    a = c.ask(&w, PLAIN);
    KT_EXPECT(t, a.error == 0 && a.records == 1);
    wire_request old = make(DIAG_MSG_LEGACY_TCP, NLM_F_ACK, AF_INET, 0, 0);
    old.legacy.id = w.r.id;
    a = c.ask(&old, NLMSG_HDRLEN + sizeof(diag_legacy_request));
    KT_EXPECT(t, a.error == 0 && a.records == 1 && a.first.state == TCP_LISTEN);

    run_hostile_table(t, &c);
    {
        // Nothing here needs privilege: uid 1000 gets the same answers.
        cred* nc = prepare_creds();
        KT_ASSERT(t, nc);
        nc->uid = nc->euid = nc->fsuid = nc->suid = 1000;
        nc->gid = nc->egid = nc->fsgid = nc->sgid = 1000;
        nc->cap_effective = nc->cap_permitted = {};
        const cred* saved = override_creds(nc);
        diag_client user;
        if (user.open()) {
            run_hostile_table(t, &user);
            w = make(DIAG_MSG_BY_FAMILY, NLM_F_DUMP, AF_INET, IPPROTO_TCP, LISTEN_ONLY);
            w.r.id.sport = htons(BASE_PORT);
            a = user.ask(&w, PLAIN);
            KT_EXPECT_EQ(t, a.records, 1);
        } else {
            KT_EXPECT(t, false);
        }
        revert_creds(saved);
        put_cred(nc);
    }
}

// Forty listeners in one listening bucket with the information record
// asked for fill several buffers: each comes exactly once, so the dump
// resumes inside the bucket with the record that did not fit.
KTEST_SUITE(inet_diag_dump_resumes) {
    constexpr int N = 40;
    socket* ls[N] = {};
    bool ok = true;
    for (int i = 0; i < N && ok; i++) {
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<u16>(BASE_PORT + 100 + 32 * i));
        to.sin_addr.s_addr = 0;  // any address: lo need not be up
        ok = sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &ls[i]) == 0 &&
             kernel_bind(ls[i], reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 && kernel_listen(ls[i], 4) == 0;
    }
    KT_EXPECT(t, ok);
    diag_client c;
    KT_ASSERT(t, c.open());
    wire_request w = make(DIAG_MSG_BY_FAMILY, NLM_F_DUMP, AF_INET, IPPROTO_TCP, LISTEN_ONLY);
    w.r.ext = (1u << (DIAG_ATTR_INFO - 1)) | (1u << (DIAG_ATTR_MEMINFO - 1)) | (1u << (DIAG_ATTR_CONG - 1)) |
              (1u << (DIAG_ATTR_SKMEMINFO - 1));
    answer a = c.ask(&w, PLAIN);
    KT_EXPECT_EQ(t, a.error, 0);
    int seen[N] = {};
    int ours = 0;
    for (int i = 0; i < a.records && i < 64; i++) {
        int d = static_cast<int>(a.ports[i]) - (BASE_PORT + 100);
        if (d >= 0 && d % 32 == 0 && d / 32 < N) {
            seen[d / 32]++;
            ours++;
        }
    }
    KT_EXPECT_EQ(t, ours, N);
    for (int i = 0; i < N; i++) KT_EXPECT_EQ(t, seen[i], 1);

    for (auto* s : ls)
        if (s) sock_release(s);
}
