// /proc/net/tcp read in pieces: every socket shows once whatever the
// reader's buffer (a listener's pending requests right behind it), the
// file keeps no copy of the whole table, and sockets
// made or closed between two reads show as the table is when the walk
// reaches them (the walk resumes where the last read stopped instead of
// counting lines from the start again). Then the cost of reading the file
// with 1,000 sockets (a figure).
#include <asm/timex.h>
#include <net/inet_common.h>
#include <net/tcp.h>
#include <uapi/ulvek/in.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/ktest.h>
#include <ulvek/net.h>
#include <ulvek/printk.h>
#include <ulvek/seq_file.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>

#include "ipv4_fixture.h"
#include "proc_read_fixture.h"
#include "tcp_peer_fixture.h"

namespace {

constexpr const char* kDir = "/ptcp";
constexpr u16 kBase = 30720;  // a multiple of 32: port kBase + i sits in listening bucket i % 32
constexpr int kLine = 150;
constexpr u32 kLoopback = 0x7f000001;

using proc_read_fixture::mounted_proc;

using ipv4_fixture::sockaddr_of;

socket* listener(u32 host, u16 port) {
    socket* s = nullptr;
    sockaddr_in a = sockaddr_of(host, port);
    if (sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &s)) return nullptr;
    if (kernel_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && kernel_listen(s, 64) == 0) return s;
    sock_release(s);
    return nullptr;
}

// The sockets of a suite, released when it ends (on any return).
socket* sock_store[1100];
struct socks {
    socket** s = sock_store;
    int n = 0;
    bool add(socket* sock) {
        if (!sock || n == static_cast<int>(ARRAY_SIZE(sock_store))) return false;
        s[n++] = sock;
        return true;
    }
    ~socks() {
        for (int i = 0; i < n; i++)
            if (s[i]) sock_release(s[i]);
    }
};

// `pairs` connections over lo to a listener on 127.0.0.1:`port`: both
// ends go into `set`.
bool connect_pairs(socks* set, u16 port, int pairs) {
    socket* l = listener(kLoopback, port);
    if (!set->add(l)) return false;
    for (int i = 0; i < pairs; i++) {
        socket* c = nullptr;
        socket* a = nullptr;
        sockaddr_in to = sockaddr_of(kLoopback, port);
        if (sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &c)) return false;
        if (!set->add(c) || kernel_connect(c, reinterpret_cast<sockaddr*>(&to), sizeof(to), 0) ||
            kernel_accept(l, &a, 0) || !set->add(a))
            return false;
    }
    return true;
}

template <typename F>
long read_all(file* f, char* text, long room, long chunk, long after, F between) {
    return proc_read_fixture::read_all(f, text, room, chunk, kLine, after, between);
}

struct listing {
    int lines = 0;          // socket lines
    bool shaped = true;     // header first, lines of 150 bytes numbered from 0
    u8 seen[1024] = {};     // times a local port kBase + i showed as a listener
    int established = 0;    // lines of state 01
};

listing parse(const char* text, long len) {
    listing l;
    if (len % kLine || strncmp(text, "  sl  local_address", 19)) l.shaped = false;
    for (long off = kLine; off + kLine <= len; off += kLine) {
        const char* line = text + off;
        int sl = -1;
        unsigned la = 0, lp = 0, ra = 0, rp = 0, st = 0;
        if (line[kLine - 1] != '\n' ||
            sscanf(line, "%d: %x:%x %x:%x %x", &sl, &la, &lp, &ra, &rp, &st) != 6 || sl != l.lines)
            l.shaped = false;
        l.lines++;
        if (st == TCP_LISTEN && lp >= kBase && lp < kBase + sizeof(l.seen)) l.seen[lp - kBase]++;
        if (st == TCP_ESTABLISHED) l.established++;
    }
    return l;
}

file* open_tcp() {
    char path[32];
    snprintf(path, sizeof(path), "%s/net/tcp", kDir);
    return filp_open(path, O_RDONLY, 0);
}

char text[2][200 * 1024];

}  // namespace

KTEST_SUITE(tcp_proc_small_reads) {
    mounted_proc proc(kDir);
    KT_ASSERT(t, proc.ok);
    ipv4_fixture::loopback_up lo;
    KT_ASSERT(t, lo.err == 0);
    constexpr int kListeners = 300, kPairs = 40;
    socks set;
    for (int i = 0; i < kListeners; i++) KT_ASSERT(t, set.add(listener(0, static_cast<u16>(kBase + i))));
    KT_ASSERT(t, connect_pairs(&set, kBase - 1, kPairs));
    // Below a line, exactly a line, a line and a byte, several lines, a page.
    const long chunks[] = {37, kLine, kLine + 1, 1000, 4096};
    for (long chunk : chunks) {
        file* f = open_tcp();
        KT_ASSERT(t, !IS_ERR(f));
        long len = read_all(f, text[0], sizeof(text[0]) - 1, chunk, 1 << 30, [] {});
        const size_t buf_size = static_cast<seq_file*>(f->private_data)->size;
        fput(f);
        listing l = parse(text[0], len);
        KT_EXPECT(t, l.shaped);
        KT_EXPECT_EQ(t, l.lines, kListeners + 1 + 2 * kPairs);
        KT_EXPECT_EQ(t, l.established, 2 * kPairs);
        int once = 0;
        for (int i = 0; i < kListeners; i++) once += l.seen[i] == 1;
        KT_EXPECT_EQ(t, once, kListeners);
        // The file holds a page of text at a time, not the table.
        KT_EXPECT(t, buf_size <= PAGE_SIZE);
        if (!l.shaped || once != kListeners) pr_info("tcp_proc: read in pieces of %ld went wrong\n", chunk);
    }
}

// Sockets listed before the change stay listed once, the ones closed
// before the walk reaches them are gone, and one made in a later bucket
// shows; the reads go on from where they stopped.
KTEST_SUITE(tcp_proc_changes_between_reads) {
    mounted_proc proc(kDir);
    KT_ASSERT(t, proc.ok);
    constexpr int kListeners = 300;
    constexpr int kFirstLines = 100;  // the header and listeners of buckets 0..9
    socks set;
    for (int i = 0; i < kListeners; i++) KT_ASSERT(t, set.add(listener(0, static_cast<u16>(kBase + i))));
    const long chunks[] = {100, 1000};
    for (long chunk : chunks) {
        file* f = open_tcp();
        KT_ASSERT(t, !IS_ERR(f));
        socket* late = nullptr;
        const int gone[] = {20, 52};        // bucket 20: not listed yet
        const int early[] = {0, 1, 2, 3};   // buckets 0..3: listed already
        long len = read_all(f, text[1], sizeof(text[1]) - 1, chunk, kFirstLines, [&] {
            for (int i : gone) {
                sock_release(set.s[i]);
                set.s[i] = nullptr;
            }
            for (int i : early) {
                sock_release(set.s[i]);
                set.s[i] = nullptr;
            }
            late = listener(0, static_cast<u16>(kBase + 31 + 32 * 20));
        });
        fput(f);
        KT_ASSERT(t, late);
        listing l = parse(text[1], len);
        KT_EXPECT(t, l.shaped);
        int once = 0, never = 0;
        for (int i = 0; i < kListeners; i++) {
            bool was_gone = i == gone[0] || i == gone[1];
            if (was_gone) never += l.seen[i] == 0;
            else once += l.seen[i] == 1;
        }
        KT_EXPECT_EQ(t, once, kListeners - 2);
        KT_EXPECT_EQ(t, never, 2);
        KT_EXPECT_EQ(t, l.seen[31 + 32 * 20], 1);
        KT_EXPECT_EQ(t, l.lines, kListeners - 2 + 1);
        sock_release(late);
        for (int i : gone) set.s[i] = listener(0, static_cast<u16>(kBase + i));
        for (int i : early) set.s[i] = listener(0, static_cast<u16>(kBase + i));
        for (int i = 0; i < 4; i++) KT_ASSERT(t, set.s[i] && set.s[20] && set.s[52]);
    }
    // The listener whose line the reads stopped in closes with the rest of
    // its bucket: the walk goes on with the next bucket's first listener.
    // (Reads of 70 bytes: the first time more than 100 lines are in, 15,190
    // bytes are, the header and buckets 0..9 of ten listeners each, and 40
    // bytes of bucket 10's first line.)
    file* f = open_tcp();
    KT_ASSERT(t, !IS_ERR(f));
    long len = read_all(f, text[1], sizeof(text[1]) - 1, 70, kFirstLines, [&] {
        for (int i = 10; i < kListeners; i += 32) {
            sock_release(set.s[i]);
            set.s[i] = nullptr;
        }
    });
    fput(f);
    listing l = parse(text[1], len);
    KT_EXPECT(t, l.shaped);
    int once = 0, gone_shown = 0;
    for (int i = 0; i < kListeners; i++) {
        if (i % 32 == 10) gone_shown += l.seen[i];
        else once += l.seen[i] == 1;
    }
    KT_EXPECT_EQ(t, gone_shown, 1);
    KT_EXPECT_EQ(t, once, kListeners - 10);
}

// A listener's pending requests follow it, each once, also when the reads
// stop and resume among them.
KTEST_SUITE(tcp_proc_pending_requests) {
    mounted_proc proc(kDir);
    KT_ASSERT(t, proc.ok);
    u32 peers[] = {packet_fixture::net9(2)};
    net_device* dev = packet_fixture::up_with("tproc%d", peers, 1);
    KT_ASSERT(t, dev);
    socks set;
    for (int i = 0; i < 64; i++) KT_ASSERT(t, set.add(listener(0, static_cast<u16>(kBase + i))));
    constexpr u16 kPort = kBase + 32 * 3 + 5;  // listening bucket 5, behind the others there
    constexpr int kRequests = 5;
    KT_ASSERT(t, set.add(tcp_peer_fixture::listen_on(kPort, 16)));
    for (int i = 0; i < kRequests; i++)
        KT_ASSERT(t, tcp_peer_fixture::listener_synack(dev, kPort, static_cast<u16>(9500 + i)) != 0);
    const long chunks[] = {100, 4096};
    for (long chunk : chunks) {
        file* f = open_tcp();
        KT_ASSERT(t, !IS_ERR(f));
        long len = read_all(f, text[0], sizeof(text[0]) - 1, chunk, 1 << 30, [] {});
        fput(f);
        listing l = parse(text[0], len);
        KT_EXPECT(t, l.shaped);
        KT_EXPECT_EQ(t, l.lines, 64 + 1 + kRequests);
        // The listener's line, then its requests (state 03) from the peer's ports.
        int at = -1, seen[kRequests] = {};
        for (int n = 0; n < l.lines; n++) {
            unsigned la, lp, ra, rp, st;
            int sl;
            if (sscanf(text[0] + kLine * (n + 1), "%d: %x:%x %x:%x %x", &sl, &la, &lp, &ra, &rp, &st) != 6) continue;
            if (st == TCP_LISTEN && lp == kPort) at = n;
            if (st == TCP_SYN_RECV && lp == kPort && at >= 0 && n - at <= kRequests && rp >= 9500 &&
                rp < 9500 + kRequests)
                seen[rp - 9500]++;
        }
        KT_EXPECT(t, at >= 0);
        for (int c : seen) KT_EXPECT_EQ(t, c, 1);
    }
    for (int i = 0; i < set.n; i++) sock_release(set.s[i]);
    set.n = 0;
    packet_fixture::drain();
    packet_fixture::down(dev);
}

namespace {

// The figure's sockets ("tcp_proc_bench_sockets=", 1,000 by default, in
// fives; make check runs 100, which shows only that the run works).
int bench_sockets = 1000;

int bench_sockets_setup(char* s) {
    int v = static_cast<int>(simple_strtoul(s, nullptr, 0)) / 5 * 5;
    if (v >= 5 && v <= 1000) bench_sockets = v;
    return 1;
}

}  // namespace

__setup("tcp_proc_bench_sockets=", bench_sockets_setup);

// Guest instructions to read the whole file with 1,000 sockets (600
// listeners, 200 connections over lo with both ends), in page-sized reads
// as cat does and in reads of one line.
KTEST_LONG_SUITE(bench_tcp_proc) {
    mounted_proc proc(kDir);
    KT_ASSERT(t, proc.ok);
    ipv4_fixture::loopback_up lo;
    KT_ASSERT(t, lo.err == 0);
    socks set;
    const int n = bench_sockets;
    for (int i = 0; i < n * 3 / 5 - 1; i++) KT_ASSERT(t, set.add(listener(0, static_cast<u16>(kBase + i))));
    KT_ASSERT(t, connect_pairs(&set, kBase - 1, n / 5));
    KT_EXPECT_EQ(t, set.n, n);
    const long chunks[] = {4096, kLine};
    for (long chunk : chunks) {
        unsigned best = ~0u;
        long len = 0;
        for (int r = 0; r < 4; r++) {
            file* f = open_tcp();
            KT_ASSERT(t, !IS_ERR(f));
            u32 c0 = static_cast<u32>(get_cycles());
            len = read_all(f, text[0], sizeof(text[0]) - 1, chunk, 1 << 30, [] {});
            u32 insns = 2 * (static_cast<u32>(get_cycles()) - c0);  // the counter runs at half the CPU clock
            fput(f);
            if (insns < best) best = insns;
        }
        KT_EXPECT_EQ(t, parse(text[0], len).lines, n);
        pr_info("bench: /proc/net/tcp with %d sockets, reads of %ld bytes: %u instructions (%u per socket)\n", n, chunk,
                best, best / n);
    }
}
