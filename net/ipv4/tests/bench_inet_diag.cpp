// The cost of a TCP socket-diagnostics dump per socket, in simulator
// instructions: a dump of listeners through a netlink socket of unit 4
// with 16 and then 64 listeners, the difference over the 48 added (so
// the request, its wake-ups and DONE drop out), plain and with the TCP
// information record. Prints figures; never fails on speed.
#include <asm/timex.h>
#include <uapi/ulvek/in.h>
#include <ulvek/byteorder.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>

#include "inet_diag_fixture.h"

namespace {

using namespace inet_diag_fixture;

constexpr int kFew = 16;
constexpr int kMany = 64;

// The fewest instructions of three listener dumps; the records seen.
unsigned dump_cost(diag_client* c, u8 ext, int* records) {
    unsigned best = ~0u;
    for (int r = 0; r < 3; r++) {
        wire_request w = make(DIAG_MSG_BY_FAMILY, NLM_F_DUMP, AF_INET, IPPROTO_TCP, LISTEN_ONLY);
        w.r.ext = ext;
        u32 start = get_cycles();
        answer a = c->ask(&w, PLAIN);
        unsigned n = 2 * (get_cycles() - start);
        *records = a.records;
        if (n < best) best = n;
    }
    return best;
}

}  // namespace

KTEST_LONG_SUITE(bench_inet_diag) {
    socket* ls[kMany] = {};
    diag_client c;
    KT_ASSERT(t, c.open());
    const u8 exts[2] = {0, static_cast<u8>(1u << (DIAG_ATTR_INFO - 1))};
    unsigned few[2] = {}, many[2] = {};
    int n_few = 0, n_many = 0;
    bool ok = true;
    for (int i = 0; i < kMany && ok; i++) {
        if (i == kFew)
            for (int e = 0; e < 2; e++) few[e] = dump_cost(&c, exts[e], &n_few);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<u16>(BASE_PORT + 200 + i));
        to.sin_addr.s_addr = 0;  // any address: lo need not be up
        ok = sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &ls[i]) == 0 &&
             kernel_bind(ls[i], reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 && kernel_listen(ls[i], 4) == 0;
    }
    KT_EXPECT(t, ok);
    for (int e = 0; e < 2; e++) many[e] = dump_cost(&c, exts[e], &n_many);
    KT_EXPECT_EQ(t, n_many - n_few, kMany - kFew);
    for (int e = 0; e < 2; e++)
        pr_info("bench: inet_diag dump of TCP listeners%s: %u instructions per socket (%d sockets: %u, %d: %u)\n",
                e ? " with TCP information" : "", (many[e] - few[e]) / (kMany - kFew), n_few, few[e], n_many,
                many[e]);
    for (auto* s : ls)
        if (s) sock_release(s);
}
