// N_TTY against a capturing driver: tables of typed input with the line a
// reader gets, the echo on the wire and the signals sent.
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/ktest.h>
#include <ulvek/poll.h>
#include <ulvek/string.h>
#include <ulvek/tty.h>
#include <uapi/ulvek/fcntl.h>

#include "../tty_internal.h"

extern void (*tty_signal_observer)(tty_struct* tty, int sig);

namespace {

struct wire {
    char out[512];
    int len;
    int room;  // bytes the driver still takes; < 0: unlimited
    int stops, starts, flushes, writes;
    int fail;  // nonzero: every write fails with it
};
wire w;
char sigs[16];
int nsigs;

int cap_write(tty_struct*, const u8* buf, int n) {
    if (w.fail) return w.fail;
    if (w.len + n >= static_cast<int>(sizeof(w.out))) n = sizeof(w.out) - 1 - w.len;
    memcpy(w.out + w.len, buf, n);
    w.writes++;
    w.len += n;
    w.out[w.len] = 0;
    if (w.room >= 0) w.room -= n;
    return n;
}
int cap_room(tty_struct*) { return w.room < 0 ? 4096 : w.room; }
void cap_stop(tty_struct*) { w.stops++; }
void cap_start(tty_struct*) { w.starts++; }
void cap_flush(tty_struct*) { w.flushes++; }
const tty_ops cap_ops = {.write = cap_write, .write_room = cap_room, .stop = cap_stop,
                                .start = cap_start, .flush_buffer = cap_flush};

void on_signal(tty_struct*, int sig) {
    if (nsigs < 15) sigs[nsigs++] = sig == 2 ? 'I' : sig == 3 ? 'Q' : sig == 24 ? 'Z' : '?';
    sigs[nsigs] = 0;
}

// A line on the capturing driver, read and written through N_TTY's table
// by a non-blocking file.
tty_driver cap_driver;
file cap_file;

struct fixture {
    tty_struct& tty;
    bool ok;
    fixture() : tty(*alloc_tty_struct(&cap_driver, 0)) {
        tty.termios = tty_std_termios;
        ok = n_tty_open(&tty) == 0;
        w = {};
        w.room = -1;
        nsigs = 0;
        sigs[0] = 0;
        tty_signal_observer = on_signal;
    }
    ~fixture() {
        tty_signal_observer = nullptr;
        if (ok) n_tty_close(&tty);
        tty_kref_put(&tty);
    }
    void type(const char* s) { n_tty_receive_buf(&tty, reinterpret_cast<const u8*>(s), nullptr, strlen(s)); }
    long read_into(u8* buf, size_t n) { return tty_ldisc_N_TTY.read(&tty, &cap_file, buf, n); }
    long write(const char* s, size_t n) {
        return tty_ldisc_N_TTY.write(&tty, &cap_file, reinterpret_cast<const u8*>(s), n);
    }
    long write(const char* s) { return write(s, strlen(s)); }
    // One read: the text, "<EOF>" for end-of-file, "<none>" when nothing is ready.
    const char* read() {
        static char buf[256];
        long n = read_into(reinterpret_cast<u8*>(buf), sizeof(buf) - 1);
        if (n == -EAGAIN) return "<none>";
        if (n == 0) return "<EOF>";
        buf[n] = 0;
        return buf;
    }
};

void setup_cap_driver() {
    atomic_set(&cap_driver.refs, 1 << 20);  // never freed: the fixtures' lines hold it
    cap_driver.magic = TTY_DRIVER_MAGIC;
    cap_driver.name = "cap";
    cap_driver.lines = 1;
    cap_driver.type = TTYKIND_SERIAL;
    cap_driver.ops = &cap_ops;
    cap_file.f_flags = O_NONBLOCK;
    cap_file.f_op = &tty_fops;
}

struct input_case {
    const char* name;
    tcflag_t lflag_off, lflag_on, iflag_off, iflag_on;
    const char* typed;
    const char* first_read;
    const char* echo;
    const char* signals;
};

// Typed input under the standard settings (ICRNL IXON / ISIG ICANON ECHO
// ECHOE ECHOK ECHOCTL ECHOKE IEXTEN) and variations.
constexpr input_case input_cases[] = {
    {"plain line", 0, 0, 0, 0, "ls\r", "ls\n", "ls\r\n", ""},
    {"erase", 0, 0, 0, 0, "lx\177s\r", "ls\n", "lx\b \bs\r\n", ""},
    {"erase at line start", 0, 0, 0, 0, "\177a\n", "a\n", "a\r\n", ""},
    {"erase of a control char", 0, 0, 0, 0, "a\001\177\n", "a\n", "a^A\b \b\b \b\r\n", ""},
    {"erase a tab", 0, 0, 0, 0, "ab\t\177c\n", "abc\n", "ab\t\b\b\b\b\b\bc\r\n", ""},
    {"erase without ECHOE", ECHOE, 0, 0, 0, "ab\177\n", "a\n", "ab^?\r\n", ""},
    {"kill with ECHOKE", 0, 0, 0, 0, "abc\025d\n", "d\n", "abc\b \b\b \b\b \bd\r\n", ""},
    {"kill without ECHOKE", ECHOKE, 0, 0, 0, "ab\025d\n", "d\n", "ab^U\r\nd\r\n", ""},
    {"word erase", 0, 0, 0, 0, "cp ab cd \027x\n", "cp ab x\n", "cp ab cd \b \b\b \b\b \bx\r\n", ""},
    {"eof alone", 0, 0, 0, 0, "\004", "<EOF>", "", ""},
    {"eof ends a partial line", 0, 0, 0, 0, "ab\004", "ab", "ab", ""},
    {"literal next", 0, 0, 0, 0, "\026\003\n", "\003\n", "^\b^C\r\n", ""},
    {"interrupt flushes the line", 0, 0, 0, 0, "sleep\003", "<none>", "sleep^C", "I"},
    {"quit and suspend", 0, 0, 0, 0, "\034\032", "<none>", "^\\^Z", "QZ"},
    {"noflsh keeps the line", 0, NOFLSH, 0, 0, "ab\003c\n", "abc\n", "ab^Cc\r\n", "I"},
    {"no ISIG: ^C is data", ISIG, 0, 0, 0, "\003\n", "\003\n", "^C\r\n", ""},
    {"no echo", ECHO, 0, 0, 0, "secret\n", "secret\n", "", ""},
    {"echonl without echo", ECHO, ECHONL, 0, 0, "pw\n", "pw\n", "\r\n", ""},
    {"no ECHOCTL", ECHOCTL, 0, 0, 0, "\001\n", "\001\n", "\001\r\n", ""},
    {"igncr", 0, 0, 0, IGNCR, "a\rb\n", "ab\n", "ab\r\n", ""},
    {"inlcr without icrnl", 0, 0, ICRNL, INLCR, "a\n\r", "<none>", "a^M^M", ""},
    {"istrip", 0, 0, 0, ISTRIP, "\xe1\n", "a\n", "a\r\n", ""},
    {"reprint", 0, 0, 0, 0, "ab\022", "<none>", "ab^R\r\nab", ""},
    {"echoprt", 0, ECHOPRT, 0, 0, "abc\177\177d\n", "ad\n", "abc\\cb/d\r\n", ""},
    {"echoprt then newline", 0, ECHOPRT, 0, 0, "ab\177\n", "a\n", "ab\\b\r\n", ""},
    {"literal newline", 0, 0, 0, 0, "\026\n\n", "\n\n", "^\b^J\r\n", ""},
    {"no IXON: ^Q shows as control", 0, 0, IXON, 0, "\021\n", "\021\n", "^Q\r\n", ""},
    {"extproc: the peer processes", 0, EXTPROC, 0, 0, "ab\177\003\r", "ab\177\003\r", "", ""},
    {"extproc: a lone eof", 0, EXTPROC, 0, 0, "\004", "<EOF>", "", ""},
    {"raw mode", ICANON | ECHO, 0, 0, 0, "ab\177", "ab\177", "", ""},
    {"raw mode keeps signals", ICANON, 0, 0, 0, "a\003", "<none>", "a^C", "I"},
};

}  // namespace

KTEST_SUITE(n_tty_input_table) {
    setup_cap_driver();
    for (const input_case& c : input_cases) {
        fixture f;
        KT_ASSERT(t, f.ok);
        ktermios old = f.tty.termios;
        f.tty.termios.c_lflag = (f.tty.termios.c_lflag & ~c.lflag_off) | c.lflag_on;
        f.tty.termios.c_iflag = (f.tty.termios.c_iflag & ~c.iflag_off) | c.iflag_on;
        n_tty_set_termios(&f.tty, &old);
        f.type(c.typed);
        if (!KT_EXPECT_STREQ(t, f.read(), c.first_read) | !KT_EXPECT_STREQ(t, w.out, c.echo) |
            !KT_EXPECT_STREQ(t, sigs, c.signals))
            printk("  in case: %s\n", c.name);
    }
}

KTEST_SUITE(n_tty_lines_and_modes) {
    setup_cap_driver();
    fixture f;
    KT_ASSERT(t, f.ok);
    // Lines are read one at a time; a short read leaves the rest of the line.
    f.type("one\ntwo\n");
    KT_EXPECT_EQ(t, n_tty_chars_ready(&f.tty), 8u);
    u8 two[2];
    KT_EXPECT_EQ(t, f.read_into(two, 2), 2);
    KT_EXPECT_STREQ(t, f.read(), "e\n");
    KT_EXPECT_STREQ(t, f.read(), "two\n");
    KT_EXPECT_STREQ(t, f.read(), "<none>");
    // An unfinished line is not readable until raw mode makes it so.
    f.type("par");
    KT_EXPECT_STREQ(t, f.read(), "<none>");
    ktermios old = f.tty.termios;
    f.tty.termios.c_lflag &= ~ICANON;
    n_tty_set_termios(&f.tty, &old);
    KT_EXPECT_STREQ(t, f.read(), "par");
    // Back to canonical: what was typed raw is handed over as a line of
    // its own, and an erase cannot reach into it.
    f.type("xy");
    old = f.tty.termios;
    f.tty.termios.c_lflag |= ICANON;
    n_tty_set_termios(&f.tty, &old);
    f.type("\177z\n");
    KT_EXPECT_STREQ(t, f.read(), "xy");
    KT_EXPECT_STREQ(t, f.read(), "z\n");
    // A full buffer keeps room for the end of the line.
    for (int i = 0; i < 5000; ++i) f.type("a");
    f.type("\n");
    static u8 big[N_TTY_BUF_SIZE];
    long n = f.read_into(big, sizeof(big));
    KT_EXPECT_EQ(t, n, static_cast<long>(N_TTY_BUF_SIZE - 1));
    KT_EXPECT_EQ(t, big[n - 1], '\n');
}

KTEST_SUITE(n_tty_flow_control) {
    setup_cap_driver();
    fixture f;
    KT_ASSERT(t, f.ok);
    f.type("\023");  // ^S stops output, echoes wait
    KT_EXPECT(t, f.tty.stopped);
    KT_EXPECT_EQ(t, w.stops, 1);
    // A stopped line takes no output: a non-blocking writer is told to retry.
    KT_EXPECT_EQ(t, f.write("x"), -EAGAIN);
    f.type("ab");
    KT_EXPECT_STREQ(t, w.out, "");
    f.type("\021");  // ^Q restarts and lets the held echo out
    KT_EXPECT(t, !f.tty.stopped);
    KT_EXPECT_STREQ(t, w.out, "ab");
    // IXANY: any character restarts; without IXON ^S is data.
    f.tty.termios.c_iflag |= IXANY;
    f.type("\023c");
    KT_EXPECT(t, !f.tty.stopped);
    ktermios old = f.tty.termios;
    f.tty.termios.c_iflag &= ~IXON;
    n_tty_set_termios(&f.tty, &old);
    f.type("\023\n");
    KT_EXPECT_STREQ(t, f.read(), "abc\023\n");
}

// While the port drains its output at close, input only moves the
// flow control: nothing is stored or echoed, and INTR restarts nothing.
KTEST_SUITE(n_tty_input_while_closing) {
    setup_cap_driver();
    fixture f;
    KT_ASSERT(t, f.ok);
    f.tty.closing = 1;
    f.type("ab\n");
    f.type("\023");
    KT_EXPECT(t, f.tty.stopped);
    f.tty.termios.c_iflag |= IXANY;
    f.type("\003");
    KT_EXPECT(t, f.tty.stopped);
    KT_EXPECT_EQ(t, nsigs, 0);
    f.type("x");
    KT_EXPECT(t, !f.tty.stopped);
    f.tty.closing = 0;
    KT_EXPECT_STREQ(t, w.out, "");
    KT_EXPECT_STREQ(t, f.read(), "<none>");
}

KTEST_SUITE(n_tty_output_processing) {
    setup_cap_driver();
    static constexpr struct {
        tcflag_t oflag;
        const char* in;
        const char* out;
    } cases[] = {
        {OPOST | ONLCR, "a\nb", "a\r\nb"},
        {OPOST, "a\nb", "a\nb"},
        {0, "a\n\tb", "a\n\tb"},
        {OPOST | OCRNL, "a\rb", "a\nb"},
        {OPOST | ONOCR, "\rab\r", "ab\r"},
        {OPOST | XTABS, "ab\tc\td", "ab      c       d"},
        {OPOST | XTABS | ONLCR, "abcdefg\t\n\tx", "abcdefg \r\n        x"},
        {OPOST | OLCUC, "Shell $", "SHELL $"},
        {OPOST | ONLRET | ONOCR, "ab\n\rc", "ab\nc"},
    };
    for (const auto& c : cases) {
        fixture f;
        KT_ASSERT(t, f.ok);
        f.tty.termios.c_oflag = c.oflag;
        long n = f.write(c.in);
        KT_EXPECT_EQ(t, n, static_cast<long>(strlen(c.in)));
        KT_EXPECT_STREQ(t, w.out, c.out);
    }
    // Runs that need no processing reach the driver in one write each.
    {
        fixture f;
        KT_ASSERT(t, f.ok);
        KT_EXPECT_EQ(t, f.write("hello\nworld"), 11);
        KT_EXPECT_STREQ(t, w.out, "hello\r\nworld");
        KT_EXPECT_EQ(t, w.writes, 3);
    }
    // Output that returns the carriage moves where the next input line's
    // echo starts: a tab typed after it is erased back to column 0.
    {
        fixture f;
        KT_ASSERT(t, f.ok);
        f.tty.termios.c_oflag = OPOST;
        f.type("ab\n");
        KT_EXPECT_STREQ(t, f.read(), "ab\n");
        KT_EXPECT_EQ(t, f.write("\r"), 1);
        w.len = 0;
        f.type("\t\177");
        KT_EXPECT_STREQ(t, w.out, "\t\b\b\b\b\b\b\b\b");
    }
    // A driver's error ends the write, processed or not.
    static constexpr tcflag_t write_modes[] = {0, OPOST | ONLCR};
    for (tcflag_t oflag : write_modes) {
        fixture f;
        KT_ASSERT(t, f.ok);
        f.tty.termios.c_oflag = oflag;
        w.fail = -EIO;
        KT_EXPECT_EQ(t, f.write("ab"), -EIO);
    }
    // No room for writers while another one is at the driver.
    {
        fixture f;
        KT_ASSERT(t, f.ok);
        KT_EXPECT(t, tty_ldisc_N_TTY.poll(&f.tty, &cap_file, nullptr) & POLLOUT);
        mutex_lock(&f.tty.atomic_write_lock);
        KT_EXPECT(t, !(tty_ldisc_N_TTY.poll(&f.tty, &cap_file, nullptr) & POLLOUT));
        mutex_unlock(&f.tty.atomic_write_lock);
    }
    // A driver without room for "\r\n" takes neither byte: the newline stays unwritten.
    fixture f;
    KT_ASSERT(t, f.ok);
    w.room = 2;
    KT_EXPECT_EQ(t, f.write("a\nb"), 1);
    KT_EXPECT_STREQ(t, w.out, "a");
}

// Received breaks, a ring near full under PARMRK, an end of file kept as
// one, and echo that comes out where it belongs when the driver is full,
// stopped or behind a prompt.
KTEST_SUITE(n_tty_receive_edges) {
    setup_cap_driver();
    {
        // BRKINT: the break interrupts; nothing is stored or echoed.
        fixture f;
        KT_ASSERT(t, f.ok);
        f.tty.termios.c_iflag |= BRKINT;
        const u8 c = 0;
        const char flag = TTY_BREAK;
        n_tty_receive_buf(&f.tty, &c, &flag, 1);
        KT_EXPECT_STREQ(t, sigs, "I");
        KT_EXPECT_STREQ(t, w.out, "");
    }
    {
        // Every character accepted under PARMRK is stored, 0xFF doubled.
        fixture f;
        KT_ASSERT(t, f.ok);
        ktermios old = f.tty.termios;
        f.tty.termios.c_lflag &= ~(ICANON | ECHO);
        n_tty_set_termios(&f.tty, &old);
        static u8 data[4000];
        memset(data, 'a', sizeof(data));
        KT_EXPECT_EQ(t, n_tty_receive_buf2(&f.tty, data, nullptr, 4000), 4000);
        f.tty.termios.c_iflag |= PARMRK;
        memset(data, 0xff, 100);
        // 96 bytes free: a third of them, less one.
        const int taken = n_tty_receive_buf2(&f.tty, data, nullptr, 100);
        KT_EXPECT_EQ(t, taken, 31);
        long total = 0, marks = 0;
        for (;;) {
            static u8 buf[256];
            const long n = f.read_into(buf, sizeof(buf));
            if (n <= 0) break;
            total += n;
            for (long i = 0; i < n; ++i) marks += buf[i] == 0xff;
        }
        KT_EXPECT_EQ(t, total, 4000 + 2L * taken);
        KT_EXPECT_EQ(t, marks, 2L * taken);
    }
    {
        // An end of file typed stays one after VEOF changes.
        fixture f;
        KT_ASSERT(t, f.ok);
        f.type("ab\004");
        f.tty.termios.c_cc[VEOF] = 1;
        KT_EXPECT_STREQ(t, f.read(), "ab");
        KT_EXPECT_STREQ(t, f.read(), "<none>");
    }
    {
        // Echo the driver had no room for follows at the next input.
        fixture f;
        KT_ASSERT(t, f.ok);
        w.room = 3;
        f.type("abcde");
        KT_EXPECT_STREQ(t, w.out, "abc");
        w.room = -1;
        f.type("f");
        KT_EXPECT_STREQ(t, w.out, "abcdef");
    }
    {
        // A tab typed after a prompt is erased back to the prompt's end.
        fixture f;
        KT_ASSERT(t, f.ok);
        KT_EXPECT_EQ(t, f.write("$ "), 2);
        w.len = 0;
        f.type("\t\177");
        KT_EXPECT_STREQ(t, w.out, "\t\b\b\b\b\b\b");
    }
    {
        // The same while output is stopped: the held erase knows the tab's
        // width only once the echo before it is out.
        fixture f;
        KT_ASSERT(t, f.ok);
        KT_EXPECT_EQ(t, f.write("$ abcdef"), 8);
        w.len = 0;
        w.out[0] = 0;
        f.type("\023x\t\177");
        KT_EXPECT_STREQ(t, w.out, "");
        f.type("\021");
        KT_EXPECT_STREQ(t, w.out, "x\t\b\b\b\b\b\b\b");
    }
}

// Closing the discipline of a pair's side tells a master that reads
// packets that the side's input went.
KTEST_SUITE(n_tty_close_flushes_packets) {
    setup_cap_driver();
    static tty_struct master;
    init_waitqueue_head(&master.read_wait);
    master.packet_mode = 1;
    fixture f;
    KT_ASSERT(t, f.ok);
    f.tty.peer = &master;
    n_tty_close(&f.tty);
    f.ok = false;
    f.tty.peer = nullptr;
    KT_EXPECT(t, f.tty.packet_status & TIOCPKT_FLUSHREAD);
}
