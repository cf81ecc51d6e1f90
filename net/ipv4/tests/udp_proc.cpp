// /proc/net/udp and /proc/net/udplite read in pieces: every socket shows
// once, in its slot, whatever the reader's buffer; the file holds a page of
// text at a time rather than the table; and sockets made or closed between
// two reads show as the table is when the walk reaches them (the walk goes
// on from where the last read stopped). Then the cost of reading the file
// with 1,000 sockets (a figure).
#include <asm/timex.h>
#include <net/inet_common.h>
#include <net/udp.h>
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

namespace {

constexpr const char* kDir = "/pudp";
constexpr u16 kBase = 32768;  // port kBase + i sits in slot i for i below the slot count
constexpr int kLine = 128;
constexpr int kMaxSocks = 1000;

using proc_read_fixture::mounted_proc;

socket* bound(int proto, u16 port) {
    socket* s = nullptr;
    sockaddr_in a = ipv4_fixture::sockaddr_of(0x7f000001, port);
    if (sock_create_kern(AF_INET, SOCK_DGRAM, proto, &s)) return nullptr;
    if (kernel_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return s;
    sock_release(s);
    return nullptr;
}

// The sockets of a suite, released when it ends (on any return).
socket* sock_store[kMaxSocks];
struct socks {
    socket** s = sock_store;
    int n = 0;
    bool add(socket* sock) {
        if (!sock || n == kMaxSocks) return false;
        s[n++] = sock;
        return true;
    }
    void drop(int i) {
        sock_release(s[i]);
        s[i] = nullptr;
    }
    ~socks() {
        for (int i = 0; i < n; i++)
            if (s[i]) sock_release(s[i]);
    }
};

template <typename F>
long read_all(file* f, char* text, long room, long chunk, long after, F between) {
    return proc_read_fixture::read_all(f, text, room, chunk, kLine, after, between);
}

struct listing {
    int lines = 0;         // socket lines
    bool shaped = true;    // header first, lines of 128 bytes, each in its port's slot, slots in order
    u8 seen[kMaxSocks] = {};  // times local port kBase + i showed
};

listing parse(const char* text, long len, const struct udp_table* table) {
    listing l;
    if (len % kLine || strncmp(text, "  sl  local_address", 19) || text[kLine - 1] != '\n') l.shaped = false;
    int last_sl = -1;
    for (long off = kLine; off + kLine <= len; off += kLine) {
        const char* line = text + off;
        int sl = -1;
        unsigned la = 0, lp = 0, ra = 0, rp = 0, st = 0;
        if (line[kLine - 1] != '\n' || sscanf(line, "%d: %x:%x %x:%x %x", &sl, &la, &lp, &ra, &rp, &st) != 6 ||
            sl != static_cast<int>(lp & table->slot_mask) || sl < last_sl)
            l.shaped = false;
        last_sl = sl;
        l.lines++;
        if (lp >= kBase && lp < kBase + kMaxSocks) l.seen[lp - kBase]++;
    }
    return l;
}

file* open_proc(const char* name) {
    char path[32];
    snprintf(path, sizeof(path), "%s/net/%s", kDir, name);
    return filp_open(path, O_RDONLY, 0);
}

int count_once(const listing& l, int from, int to) {
    int once = 0;
    for (int i = from; i < to; i++) once += l.seen[i] == 1;
    return once;
}

char text[kMaxSocks * kLine + 8192];

}  // namespace

// Many sockets (several in most slots), read in pieces below a line,
// exactly a line, a line and a byte, several lines and a page; UDP-Lite's
// file lists its own table only.
KTEST_SUITE(udp_proc_small_reads) {
    mounted_proc proc(kDir);
    KT_ASSERT(t, proc.ok);
    constexpr int kUdp = 700, kLite = 40;
    socks set;
    for (int i = 0; i < kUdp; i++) KT_ASSERT(t, set.add(bound(IPPROTO_UDP, static_cast<u16>(kBase + i))));
    for (int i = kUdp; i < kUdp + kLite; i++)
        KT_ASSERT(t, set.add(bound(IPPROTO_UDPLITE, static_cast<u16>(kBase + i))));
    const long chunks[] = {37, kLine, kLine + 1, 1000, 4096};
    for (long chunk : chunks) {
        file* f = open_proc("udp");
        KT_ASSERT(t, !IS_ERR(f));
        long len = read_all(f, text, sizeof(text) - 1, chunk, 1 << 30, [] {});
        const size_t buf_size = static_cast<seq_file*>(f->private_data)->size;
        fput(f);
        listing l = parse(text, len, &udp_table);
        KT_EXPECT(t, l.shaped);
        KT_EXPECT_EQ(t, count_once(l, 0, kUdp), kUdp);
        KT_EXPECT_EQ(t, count_once(l, kUdp, kUdp + kLite), 0);
        // The file holds a page of text at a time, not the table.
        KT_EXPECT(t, buf_size <= PAGE_SIZE);
        if (!l.shaped) pr_info("udp_proc: read in pieces of %ld went wrong\n", chunk);

        f = open_proc("udplite");
        KT_ASSERT(t, !IS_ERR(f));
        len = read_all(f, text, sizeof(text) - 1, chunk, 1 << 30, [] {});
        fput(f);
        l = parse(text, len, &udplite_table);
        KT_EXPECT(t, l.shaped);
        KT_EXPECT_EQ(t, count_once(l, 0, kUdp), 0);
        KT_EXPECT_EQ(t, count_once(l, kUdp, kUdp + kLite), kLite);
    }
}

// Sockets listed before the change stay listed once, the ones closed
// before the walk reaches them are gone, and one made in a later slot
// shows; also when the change empties the slot the last read stopped in.
KTEST_SUITE(udp_proc_changes_between_reads) {
    mounted_proc proc(kDir);
    KT_ASSERT(t, proc.ok);
    KT_ASSERT(t, udp_table.slot_mask >= 255);
    constexpr int kSocks = 250;       // one a slot, slots 0..249
    constexpr int kFirstLines = 100;  // the header and slots 0..98
    socks set;
    for (int i = 0; i < kSocks; i++) KT_ASSERT(t, set.add(bound(IPPROTO_UDP, static_cast<u16>(kBase + i))));
    const long chunks[] = {100, kLine, 1000};
    for (long chunk : chunks) {
        file* f = open_proc("udp");
        KT_ASSERT(t, !IS_ERR(f));
        socket* late = nullptr;
        const int gone[] = {200, 240};     // not listed yet
        const int early[] = {0, 1, 2, 3};  // listed already
        long len = read_all(f, text, sizeof(text) - 1, chunk, kFirstLines, [&] {
            for (int i : gone) set.drop(i);
            for (int i : early) set.drop(i);
            late = bound(IPPROTO_UDP, static_cast<u16>(kBase + kSocks));
        });
        fput(f);
        KT_ASSERT(t, late);
        listing l = parse(text, len, &udp_table);
        KT_EXPECT(t, l.shaped);
        int never = 0;
        for (int i : gone) never += l.seen[i] == 0;
        KT_EXPECT_EQ(t, never, 2);
        KT_EXPECT_EQ(t, count_once(l, 0, kSocks), kSocks - 2);
        KT_EXPECT_EQ(t, l.seen[kSocks], 1);
        sock_release(late);
        for (int i : gone) set.s[i] = bound(IPPROTO_UDP, static_cast<u16>(kBase + i));
        for (int i : early) set.s[i] = bound(IPPROTO_UDP, static_cast<u16>(kBase + i));
        KT_ASSERT(t, set.s[0] && set.s[1] && set.s[2] && set.s[3] && set.s[200] && set.s[240]);
    }
    // The socket whose line the reads stopped in closes, with the rest of
    // the slots up to 139: the walk goes on with slot 140. (Reads of 50
    // bytes: the first time more than 100 lines are in, 12,950 bytes are,
    // 22 of them from socket 100's line.)
    file* f = open_proc("udp");
    KT_ASSERT(t, !IS_ERR(f));
    long len = read_all(f, text, sizeof(text) - 1, 50, kFirstLines, [&] {
        for (int i = 100; i < 140; i++) set.drop(i);
    });
    fput(f);
    listing l = parse(text, len, &udp_table);
    KT_EXPECT(t, l.shaped);
    KT_EXPECT_EQ(t, count_once(l, 0, 101), 101);
    KT_EXPECT_EQ(t, count_once(l, 101, 140), 0);
    KT_EXPECT_EQ(t, count_once(l, 140, kSocks), kSocks - 140);
}

namespace {

// The figure's sockets ("udp_proc_bench_sockets=", 1,000 by default; make
// check runs 100, which shows only that the run works).
int bench_sockets = kMaxSocks;

int bench_sockets_setup(char* s) {
    int v = static_cast<int>(simple_strtoul(s, nullptr, 0));
    if (v >= 1 && v <= kMaxSocks) bench_sockets = v;
    return 1;
}

}  // namespace

__setup("udp_proc_bench_sockets=", bench_sockets_setup);

// Guest instructions to read the whole file with 1,000 sockets, in
// page-sized reads as cat does and in reads of one line.
KTEST_LONG_SUITE(bench_udp_proc) {
    mounted_proc proc(kDir);
    KT_ASSERT(t, proc.ok);
    socks set;
    const int n = bench_sockets;
    for (int i = 0; i < n; i++) KT_ASSERT(t, set.add(bound(IPPROTO_UDP, static_cast<u16>(kBase + i))));
    const long chunks[] = {4096, kLine};
    for (long chunk : chunks) {
        unsigned best = ~0u;
        long len = 0;
        for (int r = 0; r < 4; r++) {
            file* f = open_proc("udp");
            KT_ASSERT(t, !IS_ERR(f));
            u32 c0 = static_cast<u32>(get_cycles());
            len = read_all(f, text, sizeof(text) - 1, chunk, 1 << 30, [] {});
            u32 insns = 2 * (static_cast<u32>(get_cycles()) - c0);  // the counter runs at half the CPU clock
            fput(f);
            if (insns < best) best = insns;
        }
        KT_EXPECT_EQ(t, count_once(parse(text, len, &udp_table), 0, n), n);
        pr_info("bench: /proc/net/udp with %d sockets, reads of %ld bytes: %u instructions (%u per socket)\n", n, chunk,
                best, best / n);
    }
}
