// Typing into ttyS0 from the host: the simulator feeds the UART from its
// standard input (boot test ktest.tty.typed gives the keystrokes). Without
// "tty.typed" on the command line there is no typist and the suite skips.
#include <asm/delay.h>
#include <ulvek/init.h>
#include <ulvek/ktest.h>
#include <ulvek/serial_core.h>
#include <ulvek/string.h>
#include <ulvek/workqueue.h>

serial_driver* serial8250_driver();
extern void (*tty_signal_observer)(tty_struct* tty, int sig);

namespace {
int interrupts;
void count_sigint(tty_struct*, int sig) { interrupts += sig == 2; }

// Waits (virtual time) until a line is ready; false after about 5 s.
bool wait_line(tty_struct* tty) {
    for (int i = 0; i < 100000; ++i) {
        flush_workqueue(system_wq);
        if (n_tty_chars_ready(tty)) return true;
        udelay(50);
    }
    return false;
}
}  // namespace

KTEST_SUITE(console_typed_lines) {
    if (!strstr(saved_command_line, "tty.typed")) {
        printk("ktest: console_typed_lines: no typist (boot test ktest.tty.typed runs it)\n");
        return;
    }
    static tty_struct tty;
    tty_init_struct(&tty, nullptr);
    tty_termios_encode_baud_rate(&tty.termios, 115200, 115200);
    KT_ASSERT(t, n_tty_open(&tty) == 0);
    n_tty_set_termios(&tty, nullptr);
    interrupts = 0;
    tty_signal_observer = count_sigint;
    KT_ASSERT(t, uart_line_open(serial8250_driver(), 0, &tty) == 0);
    // The typist sends: "echo hi" ^U "ls -x" DEL "l" CR, "sleep 100" ^C, "cat" ^W "date" CR.
    static const char* const want[] = {"ls -l\n", "date\n"};
    char buf[128];
    for (const char* w : want) {
        KT_ASSERT(t, wait_line(&tty));
        long n = n_tty_read_ready(&tty, reinterpret_cast<u8*>(buf), sizeof(buf) - 1);
        buf[n > 0 ? n : 0] = 0;
        KT_EXPECT_STREQ(t, buf, w);
    }
    KT_EXPECT_EQ(t, interrupts, 1);
    tty_signal_observer = nullptr;
    uart_line_close(serial8250_driver(), 0);
    n_tty_close(&tty);
}
