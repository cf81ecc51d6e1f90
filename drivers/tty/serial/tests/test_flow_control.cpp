// Flow control on a line looped back on itself: a writer far ahead of a
// reader that does not read is held back, by RTS/CTS or by XOFF/XON, and
// every byte arrives once and in order; CTS low alone holds output; a
// break on a line that asks for it is the secure attention key.
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/ktest.h>
#include <ulvek/serial_core.h>
#include <ulvek/string.h>
#include <ulvek/workqueue.h>

#include "../../tests/tty_files.h"
#include "kernel/tests/child_fixture.h"
#include "kernel/wait_types.h"

extern "C" uart_port* serial8250_get_port(unsigned line);
extern "C" long sys_kill(int pid, int sig);

using namespace tty_test;

namespace {

// More than the line holds with nobody reading once flow control stops the
// sender: the receive ring and the transmit ring take about 8 KiB between
// them (without it the flip buffers would take 64 KiB more).
constexpr unsigned kTotal = 12000;
char pattern(unsigned i) { return static_cast<char>('!' + i * 7 % 89); }

// ttyS2 in raw mode at 115200 with the given flow control, looped back.
long open_looped(tcflag_t cflag, tcflag_t iflag, termios* saved) {
    long fd = sys_open("/ttyt/ttyS2", O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
    if (fd < 0) return fd;
    termios tio;
    unsigned loop = TIOCM_LOOP;
    if (ioctl(fd, TCGETS, &tio) == 0) {
        *saved = tio;
        tio.c_lflag = 0;
        tio.c_oflag = 0;
        tio.c_iflag = iflag;
        tio.c_cflag = (tio.c_cflag & ~(CBAUD | CRTSCTS)) | B115200 | CLOCAL | cflag;
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        if (ioctl(fd, TCSETS, &tio) == 0 && ioctl(fd, TIOCMBIS, &loop) == 0) return fd;
    }
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return -EIO;
}

void close_looped(long fd, const termios* saved) {
    unsigned loop = TIOCM_LOOP;
    ignore_result(ioctl(fd, TIOCMBIC, &loop));
    ignore_result(ioctl(fd, TCSETS, saved));
    ignore_result(ioctl_val(fd, TCFLSH, TCIOFLUSH));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
}

// The simulated transmitter sends at once, so the writer keeps the line's
// backlog small itself: a line that far ahead of its receiver would be
// stopped by its peer within a few characters on a real wire, not 4 KiB.
constexpr unsigned kBacklog = 64;

// Writes more of the pattern while little waits to go; the bytes taken.
unsigned pump(long fd, const char* out, unsigned sent) {
    int queued = 0;
    if (sent == kTotal || ioctl(fd, TIOCOUTQ, &queued) || queued >= static_cast<int>(kBacklog)) return 0;
    long n = sys_write(static_cast<unsigned>(fd), out + sent, min(kBacklog, kTotal - sent));
    return n > 0 ? static_cast<unsigned>(n) : 0;
}

// Lets the line run for a tick.
void let_run() {
    flush_workqueue(system_wq);
    schedule_timeout_uninterruptible(1);
}

}  // namespace

KTEST_SUITE(serial_flow_control) {
    if (strstr(saved_command_line, "tty.typed")) return;
    kernel_ds_scope ds;
    KT_ASSERT(t, make_node("/ttyt/ttyS2", 4, 66) == 0);
    uart_port* port = serial8250_get_port(2);
    static const struct {
        const char* name;
        tcflag_t cflag, iflag;
    } cases[] = {{"RTS/CTS", CRTSCTS, 0}, {"XON/XOFF", 0, IXON | IXOFF}};
    static char out[kTotal], in[kTotal];
    for (unsigned i = 0; i < kTotal; ++i) out[i] = pattern(i);
    for (const auto& c : cases) {
        termios saved;
        long fd = open_looped(c.cflag, c.iflag, &saved);
        KT_ASSERT(t, fd >= 0);
        const uart_counters before = port->icount;
        // Write without reading until the line holds the writer back.
        unsigned sent = 0;
        for (int idle = 0; idle < 20 && sent < kTotal;) {
            unsigned n = pump(fd, out, sent);
            sent += n;
            idle = n ? 0 : idle + 1;
            let_run();
        }
        KT_EXPECT(t, sent < kTotal);
        int mctrl = 0;
        KT_EXPECT_EQ(t, ioctl(fd, TIOCMGET, &mctrl), 0);
        if (c.cflag & CRTSCTS) KT_EXPECT_EQ(t, mctrl & static_cast<int>(TIOCM_RTS | TIOCM_CTS), 0);
        // Then read everything, writing the rest as room comes.
        unsigned got = 0;
        for (int idle = 0; idle < 200 && got < kTotal;) {
            long n = sys_read(static_cast<unsigned>(fd), in + got, kTotal - got);
            if (n > 0) got += static_cast<unsigned>(n);
            sent += pump(fd, out, sent);
            idle = n > 0 ? 0 : idle + 1;
            let_run();
        }
        if (got != kTotal || memcmp(in, out, kTotal))
            printk("ktest: %s: %u of %u bytes came back, first difference at %u\n", c.name, got, kTotal,
                   [&] {
                       unsigned i = 0;
                       while (i < got && in[i] == out[i]) ++i;
                       return i;
                   }());
        KT_EXPECT_EQ(t, got, kTotal);
        KT_EXPECT(t, memcmp(in, out, kTotal) == 0);
        KT_EXPECT_EQ(t, port->icount.overrun - before.overrun, 0u);
        KT_EXPECT_EQ(t, port->icount.buf_overrun - before.buf_overrun, 0u);
        KT_EXPECT_EQ(t, ioctl(fd, TIOCMGET, &mctrl), 0);
        KT_EXPECT_EQ(t, mctrl & static_cast<int>(TIOCM_RTS), static_cast<int>(TIOCM_RTS));
        close_looped(fd, &saved);
    }

    // CTS low holds output until it rises again.
    termios saved;
    long fd = open_looped(CRTSCTS, 0, &saved);
    KT_ASSERT(t, fd >= 0);
    unsigned rts = TIOCM_RTS;
    KT_EXPECT_EQ(t, ioctl(fd, TIOCMBIC, &rts), 0);
    let_run();
    KT_EXPECT_EQ(t, write_str(fd, "held"), 4);
    for (int i = 0; i < 20; ++i) let_run();
    int outq = 0;
    KT_EXPECT_EQ(t, ioctl(fd, TIOCOUTQ, &outq), 0);
    KT_EXPECT_EQ(t, outq, 4);
    KT_EXPECT_EQ(t, ioctl(fd, TIOCMBIS, &rts), 0);
    char buf[16];
    KT_EXPECT_EQ(t, read_for(fd, buf, sizeof(buf), 4), 4);
    KT_EXPECT_STREQ(t, buf, "held");
    close_looped(fd, &saved);
}

// A reader that does not read, on a line without flow control: up to the
// flip buffers' limit every byte waits for it; past the limit the rest is
// counted as lost, what was queued stays, and the queue keeps to its limit.
KTEST_SUITE(serial_flip_limit) {
    if (strstr(saved_command_line, "tty.typed")) return;
    kernel_ds_scope ds;
    KT_ASSERT(t, make_node("/ttyt/ttyS2", 4, 66) == 0);
    uart_port* port = serial8250_get_port(2);
    constexpr unsigned kMost = 80 * 1024;
    static const struct {
        unsigned total;
        bool all_kept;
    } cases[] = {{60 * 1024, true}, {kMost, false}};
    static char out[kMost], in[kMost + 1];
    for (unsigned i = 0; i < kMost; ++i) out[i] = pattern(i);
    for (const auto& c : cases) {
        termios saved;
        long fd = open_looped(0, 0, &saved);
        KT_ASSERT(t, fd >= 0);
        flip_queue* q = &port->state->port.buf;
        const uart_counters before = port->icount;
        unsigned sent = 0;
        int peak = 0;
        for (int idle = 0; idle < 20 && sent < c.total;) {
            long n = sys_write(static_cast<unsigned>(fd), out + sent, c.total - sent);
            if (n > 0) sent += static_cast<unsigned>(n);
            idle = n > 0 ? 0 : idle + 1;
            let_run();
            peak = max(peak, atomic_read(&q->mem_used));
        }
        int outq = 1;
        for (int i = 0; i < 100 && outq; ++i) {
            let_run();
            ignore_result(ioctl(fd, TIOCOUTQ, &outq));
        }
        peak = max(peak, atomic_read(&q->mem_used));
        KT_EXPECT_EQ(t, sent, c.total);
        KT_EXPECT_EQ(t, port->icount.overrun - before.overrun, 0u);
        const unsigned lost = port->icount.buf_overrun - before.buf_overrun;
        long got = read_for(fd, in, sizeof(in), c.total - lost);
        KT_EXPECT_EQ(t, got + lost, c.total);
        KT_EXPECT(t, got > 0 && memcmp(in, out, static_cast<size_t>(got)) == 0);
        KT_EXPECT(t, peak <= TTYB_DEFAULT_MEM_LIMIT + 256);
        if (c.all_kept) {
            KT_EXPECT_EQ(t, lost, 0u);
        } else {
            KT_EXPECT(t, lost > 0 && got >= TTYB_DEFAULT_MEM_LIMIT);
            KT_EXPECT(t, peak > TTYB_DEFAULT_MEM_LIMIT);
        }
        close_looped(fd, &saved);
        KT_EXPECT(t, atomic_read(&q->mem_used) <= 256);  // the tail chunk stays
    }
}

namespace {

int break_holder(void* arg) {
    set_fs(KERNEL_DS);
    long fd = sys_open("/ttyt/ttyS2", O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
    *static_cast<volatile long*>(arg) = fd;
    for (;;) ktest_children::wait_and_take_signal();
}

}  // namespace

KTEST_SUITE(serial_break_is_secure_attention) {
    if (strstr(saved_command_line, "tty.typed")) return;
    kernel_ds_scope ds;
    KT_ASSERT(t, make_node("/ttyt/ttyS2", 4, 66) == 0);
    termios saved;
    long fd = open_looped(0, BRKINT, &saved);
    KT_ASSERT(t, fd >= 0);
    serial_info si;
    KT_ASSERT(t, ioctl(fd, TIOCGSERIAL, &si) == 0);
    si.flags |= ASYNC_SAK;
    KT_ASSERT(t, ioctl(fd, TIOCSSERIAL, &si) == 0);
    static volatile long holder_fd;
    holder_fd = -100;
    int holder = kernel_thread(break_holder, const_cast<long*>(&holder_fd), SIGCHLD);
    KT_ASSERT(t, holder > 0);
    for (int i = 0; i < 20000 && holder_fd == -100; ++i) schedule_timeout_uninterruptible(1);
    KT_EXPECT(t, holder_fd >= 0);
    uart_port* port = serial8250_get_port(2);
    u32 brk = port->icount.brk;
    // A byte sent during the break comes back as a break.
    KT_EXPECT_EQ(t, ioctl_val(fd, TIOCSBRK, 0), 0);
    KT_EXPECT_EQ(t, write_str(fd, "b"), 1);
    for (int i = 0; i < 5; ++i) let_run();
    KT_EXPECT_EQ(t, ioctl_val(fd, TIOCCBRK, 0), 0);
    KT_EXPECT_EQ(t, port->icount.brk - brk, 1u);
    int status = -1, waited = 0;
    for (int i = 0; i < 100 && !waited; ++i) {
        waited = static_cast<int>(sys_wait4(holder, &status, WNOHANG, nullptr));
        let_run();
    }
    if (!waited) {
        ignore_result(sys_kill(holder, SIGKILL));
        ignore_result(sys_wait4(holder, nullptr, 0, nullptr));
    }
    KT_EXPECT_EQ(t, waited, holder);
    KT_EXPECT_EQ(t, status, SIGKILL);
    si.flags &= ~ASYNC_SAK;
    KT_EXPECT_EQ(t, ioctl(fd, TIOCSSERIAL, &si), 0);
    close_looped(fd, &saved);
}
