// Typing into ttyS0 from the host: the simulator feeds the UART from its
// standard input (boot test ktest.tty.typed gives the keystrokes), and a
// reader of the line's file gets the edited lines. Without "tty.typed" on
// the command line there is no typist and the suite skips.
#include <asm/timex.h>
#include <ulvek/init.h>
#include <ulvek/ktest.h>
#include <ulvek/serial_core.h>
#include <ulvek/string.h>

#include "../../tests/tty_files.h"

extern void (*tty_signal_observer)(tty_struct* tty, int sig);
extern "C" uart_port* serial8250_get_port(unsigned line);

namespace {
int interrupts;
void count_sigint(tty_struct*, int sig) { interrupts += sig == TTY_SIGINT; }
}  // namespace

KTEST_SUITE(console_typed_lines) {
    using namespace tty_test;
    if (!strstr(saved_command_line, "tty.typed")) {
        printk("ktest: console_typed_lines: no typist (boot test ktest.tty.typed runs it)\n");
        return;
    }
    kernel_ds_scope ds;
    KT_ASSERT(t, make_node("/ttyt/ttyS0", 4, 64) == 0);
    // Non-blocking reads with busy waits between them: the simulator takes
    // host keys only while a processor runs.
    long fd = sys_open("/ttyt/ttyS0", O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
    KT_ASSERT(t, fd >= 0);
    // The console's line keeps the speed "console=" gave it.
    termios tio;
    KT_EXPECT_EQ(t, ioctl(fd, TCGETS, &tio), 0);
    KT_EXPECT_EQ(t, tio.c_cflag & CBAUD, B115200);
    interrupts = 0;
    tty_signal_observer = count_sigint;
    // The typist sends: "echo hi" ^U "ls -x" DEL "l" CR, "sleep 100" ^C, "cat" ^W "date" CR.
    static const char* const want[] = {"ls -l\n", "date\n"};
    char buf[128];
    for (const char* w : want) {
        u32 c0 = static_cast<u32>(get_cycles());
        long n = read_for(fd, buf, sizeof(buf), strlen(w));
        if (n < 0) buf[0] = 0;
        KT_EXPECT_STREQ(t, buf, w);
        printk("ktest_bench: typed line \"%.*s\" read after %u us\n", static_cast<int>(strlen(w) - 1), w,
               (static_cast<u32>(get_cycles()) - c0) / 200);
    }
    KT_EXPECT_EQ(t, interrupts, 1);
    tty_signal_observer = nullptr;
    KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
}

// A host that sends faster than the box reads: with CRTSCTS the line drops
// RTS when the reader falls behind and the host (the simulator's flow=rts)
// waits, so nothing is lost. Boot test ktest.tty.flood sends the bytes.
KTEST_SUITE(console_flood) {
    using namespace tty_test;
    if (!strstr(saved_command_line, "tty.flood")) {
        printk("ktest: console_flood: no sender (boot test ktest.tty.flood runs it)\n");
        return;
    }
    kernel_ds_scope ds;
    KT_ASSERT(t, make_node("/ttyt/ttyS0", 4, 64) == 0);
    long fd = sys_open("/ttyt/ttyS0", O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
    KT_ASSERT(t, fd >= 0);
    termios saved, tio;
    KT_ASSERT(t, ioctl(fd, TCGETS, &saved) == 0);
    // The console's "115200n8r" gave the line its flow control at the first open.
    KT_EXPECT(t, saved.c_cflag & CRTSCTS);
    tio = saved;
    tio.c_lflag = 0;
    tio.c_iflag = 0;
    tio.c_cflag |= CRTSCTS;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    KT_ASSERT(t, ioctl(fd, TCSETS, &tio) == 0);
    uart_port* port = serial8250_get_port(0);
    const uart_counters before = port->icount;
    // Not reading: the ring fills and the sender is told to wait.
    int inq = 0, mctrl = 0;
    for (int i = 0; i < 2000 && inq < 3968; ++i) {
        flush_workqueue(system_wq);
        schedule_timeout_uninterruptible(1);
        ignore_result(ioctl(fd, TIOCINQ, &inq));
    }
    // Long enough for an unheeding sender to overflow the flip buffer too.
    for (int i = 0; i < 200; ++i) {
        flush_workqueue(system_wq);
        schedule_timeout_uninterruptible(1);
    }
    KT_EXPECT(t, inq >= 3968);
    KT_EXPECT_EQ(t, ioctl(fd, TIOCMGET, &mctrl), 0);
    KT_EXPECT_EQ(t, mctrl & static_cast<int>(TIOCM_RTS), 0);
    // Then everything comes, in order.
    constexpr unsigned kFlood = 10240;
    static char buf[kFlood + 1];
    long n = read_for(fd, buf, sizeof(buf), kFlood);
    KT_EXPECT_EQ(t, n, static_cast<long>(kFlood));
    unsigned bad = 0;
    for (unsigned i = 0; i < kFlood && !bad; ++i)
        if (buf[i] != "0123456789abcdef"[i % 16]) bad = i + 1;
    KT_EXPECT_EQ(t, bad, 0u);
    KT_EXPECT_EQ(t, port->icount.overrun - before.overrun, 0u);
    KT_EXPECT_EQ(t, port->icount.buf_overrun - before.buf_overrun, 0u);
    KT_EXPECT_EQ(t, ioctl(fd, TCSETS, &saved), 0);
    KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
}
