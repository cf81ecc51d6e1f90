// SO_DEBUG's trace of receive queueing: out-of-order, partly repeated,
// already received and requeued segments and pruning each print their
// line at debug level, and nothing is printed without the option; so do
// ACKs older than SND.UNA and ACKs for data never sent.
#include <ulvek/kmsg_dump.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr const char* kMarker = "ktest: tcp receive trace from here";

// The log lines after the last marker, "<level>text" each, joined by '|'.
char trace[2048];

void collect(log_dumper* d, kmsg_dump_reason) {
    static char line[256];
    size_t len;
    trace[0] = 0;
    while (kmsg_dump_get_line(d, true, line, sizeof(line) - 1, &len)) {
        line[len] = 0;
        if (len && line[len - 1] == '\n') line[len - 1] = 0;
        if (strstr(line, kMarker)) {
            trace[0] = 0;
            continue;
        }
        if (!strstr(line, "rcv_next") && !strstr(line, "ofo ") && !strstr(line, "prune_queue") &&
            !strstr(line, "Ack "))
            continue;
        if (strlen(trace) + strlen(line) + 2 < sizeof(trace)) {
            strcat(trace, line);
            strcat(trace, "|");
        }
    }
}

void read_trace() {
    log_dumper d = {};
    d.dump_fn = collect;
    if (kmsg_dump_register(&d)) return;
    kmsg_dump(KMSG_DUMP_OOPS);
    kmsg_dump_unregister(&d);
}

// The peer's `seq`..`seq + len`.
void send_data(net_device* dev, const connection& c, u32 seq, u32 len) {
    feed(dev, patterned(peer_segment(c.lport, seq, c.snd, TCPHDR_ACK, len)));
    drain();
}

}  // namespace

KTEST_SUITE(tcp_receive_debug_trace) {
    constexpr bool kDebug[] = {false, true};
    for (bool debug : kDebug) {
        connection conn;
        net_device* dev = up_connected("trdbg%d", &conn);
        KT_ASSERT(t, dev);
        KT_EXPECT_EQ(t, sock_set_int(conn.sock, SOL_SOCKET, SO_DEBUG, debug), 0);
        struct sock* sk = conn.sock->sk;
        const u32 r = conn.rcv;
        printk(KERN_INFO "%s\n", kMarker);
        send_data(dev, conn, r + 3000, 700);  // a hole before it
        send_data(dev, conn, r + 2000, 200);  // another, inside the first hole
        send_data(dev, conn, r, 1000);
        send_data(dev, conn, r + 500, 1000);   // its first half repeated
        send_data(dev, conn, r + 1500, 1000);  // past the held 2000..2200
        send_data(dev, conn, r + 2500, 500);   // 3000..3700 continues it
        KT_EXPECT_EQ(t, tcp_sk(sk)->recv_next, r + 3700);
        // A buffer too small for the next segment makes room first.
        const u32 read_seq = tcp_sk(sk)->read_seq;
        sk->sk_rcvbuf = 1;
        send_data(dev, conn, r + 3700, 100);
        read_trace();
        char want[1024];
        snprintf(want, sizeof(want),
                 "<7>out of order segment: rcv_next %X seq %X - %X|"
                 "<7>out of order segment: rcv_next %X seq %X - %X|"
                 "<7>partial packet: rcv_next %X seq %X - %X|"
                 "<7>ofo packet was already received|"
                 "<7>ofo requeuing : rcv_next %X seq %X - %X|"
                 "<7>prune_queue: c=%x|",
                 r, r + 3000, r + 3700, r, r + 2000, r + 2200, r + 1000, r + 500, r + 1500, r + 3000, r + 3000,
                 r + 3700, read_seq);
        if (!KT_EXPECT(t, !strcmp(trace, debug ? want : ""))) pr_err("ktest: tcp receive trace: %s\n", trace);
        KT_EXPECT(t, abort_connection(&conn));
        down(dev);
    }
}

KTEST_SUITE(tcp_ack_debug_trace) {
    constexpr bool kDebug[] = {false, true};
    for (bool debug : kDebug) {
        connection conn;
        net_device* dev = up_connected("tadbg%d", &conn);
        KT_ASSERT(t, dev);
        KT_EXPECT_EQ(t, sock_set_int(conn.sock, SOL_SOCKET, SO_DEBUG, debug), 0);
        const u32 s = conn.snd;
        printk(KERN_INFO "%s\n", kMarker);
        plain_ack(dev, conn, s - 1000, 65535);
        plain_ack(dev, conn, s + 1, 65535);
        drain();
        read_trace();
        char want[256];
        snprintf(want, sizeof(want), "<7>Ack %u before %u:%u|<7>Ack %u after %u:%u|", s - 1000, s, s, s + 1, s, s);
        if (!KT_EXPECT(t, !strcmp(trace, debug ? want : ""))) pr_err("ktest: tcp ack trace: %s\n", trace);
        KT_EXPECT(t, abort_connection(&conn));
        down(dev);
    }
}
