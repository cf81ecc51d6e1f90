// The 8250 driver on the box's UARTs: the board's ports are bound, and a
// port looped back on itself carries a line both ways through interrupts.
#include <asm/delay.h>
#include <asm/io.h>
#include <asm/timex.h>
#include <ulvek/console.h>
#include <ulvek/errno.h>
#include <ulvek/err.h>
#include <ulvek/delay.h>
#include <ulvek/completion.h>
#include <ulvek/kthread.h>
#include <ulvek/freezer.h>
#include <ulvek/init.h>
#include <ulvek/ktest.h>
#include <ulvek/platform_device.h>
#include <ulvek/serial_core.h>
#include <ulvek/signal.h>
#include <ulvek/string.h>
#include <ulvek/suspend.h>
#include <ulvek/workqueue.h>

#include "../../tests/tty_files.h"
#include "tests/kernel/cpu-pin.h"
#include "tests/kernel/log-count.h"
#include "tests/kernel/sysfs-files.h"
#include "../8250.h"

serial_driver* serial8250_driver();
extern "C" uart_port* serial8250_get_port(unsigned line);

namespace {
unsigned board_in(uart_port* port, int offset) { return readl(port->membase + (offset << port->regshift)); }
}  // namespace

KTEST_SUITE(serial8250_board_ports) {
    static constexpr struct {
        resource_size_t mapbase;
        unsigned irq;
    } expect[] = {{0x10406800, 62}, {0x10406840, 63}, {0x10406880, 64}};
    for (unsigned i = 0; i < 3; ++i) {
        uart_port* p = serial8250_get_port(i);
        KT_ASSERT(t, p);
        KT_EXPECT_EQ(t, p->mapbase, expect[i].mapbase);
        KT_EXPECT_EQ(t, p->irq, expect[i].irq);
        KT_EXPECT_EQ(t, p->type, PORT_16550A);
        KT_EXPECT_EQ(t, p->fifosize, 16u);
        KT_EXPECT_EQ(t, p->uartclk, 81000000u);
        KT_EXPECT(t, p->membase != nullptr);
        KT_EXPECT_STREQ(t, dev_name(p->dev), "serial8250.0");
    }
    uart_port* spare = serial8250_get_port(3);
    KT_EXPECT_EQ(t, spare->type, PORT_UNKNOWN);
    device* d = bus_find_device_by_name(&platform_bus_type, nullptr, "serial8250.0");
    KT_ASSERT(t, d);
    KT_EXPECT_STREQ(t, d->driver ? d->driver->name : "", "serial8250");
    put_device(d);
    // Every line has its node, the spare one too.
    for (unsigned i = 0; i < 4; ++i) {
        dev_t devt = MKDEV(4, 64 + i);
        device* node = class_find_device(tty_class, nullptr, &devt,
                                         [](device* dv, const void* v) { return int(dv->devt == *static_cast<const dev_t*>(v)); });
        KT_ASSERT(t, node);
        char name[8] = "ttyS0";
        name[4] = static_cast<char>('0' + i);
        KT_EXPECT_STREQ(t, dev_name(node), name);
        put_device(node);
    }
    // 115200 baud from an 81 MHz clock: divisor 44 (0.1 % off).
    KT_EXPECT_EQ(t, uart_get_divisor(serial8250_get_port(0), 115200), 44u);
}

KTEST_SUITE(serial_baud_encoding) {
    static constexpr struct {
        speed_t ibaud, obaud;
        tcflag_t cflag;
    } cases[] = {
        {115200, 115200, 0x1002},
        {100000, 100000, BOTHER},
        {100000, 9600, 0xD | (BOTHER << IBSHIFT)},
        {1200, 9600, 0xD | (0x9 << IBSHIFT)},
        {9700, 9700, 0xD},
    };
    for (const auto& c : cases) {
        ktermios k = tty_std_termios;
        k.c_cflag &= ~(CBAUD | CIBAUD);
        tty_termios_encode_baud_rate(&k, c.ibaud, c.obaud);
        KT_EXPECT_EQ(t, k.c_cflag & (CBAUD | CIBAUD), c.cflag);
        KT_EXPECT_EQ(t, k.c_ospeed, c.obaud);
    }
    ktermios k = tty_std_termios;
    k.c_cflag = (k.c_cflag & ~CBAUD) | BOTHER;
    k.c_ospeed = 31250;
    KT_EXPECT_EQ(t, tty_termios_baud_rate(&k), 31250u);
    // A hardware change: a speed or a control bit that is not a software one.
    static constexpr struct {
        tcflag_t flip;
        speed_t ospeed;
        int change;
    } changes[] = {{HUPCL | CREAD | CLOCAL, 31250, 0}, {CSTOPB, 31250, 1}, {CRTSCTS, 31250, 1}, {0, 9600, 1}};
    for (const auto& c : changes) {
        ktermios b = k;
        b.c_cflag ^= c.flip;
        b.c_ospeed = c.ospeed;
        KT_EXPECT_EQ(t, tty_termios_hw_change(&k, &b), c.change);
    }
}

// The rate a line runs at for its settings: the alternative speeds behind
// 38400, the old rate or one just inside the range for a rate the port
// cannot make (written back into the settings), and the custom divisor.
KTEST_SUITE(serial_baud_rate_rules) {
    uart_port port = {};
    port.uartclk = 1843200;  // at most 115200 baud
    const unsigned max = port.uartclk / 16;
    auto settings = [](tcflag_t speed) {
        ktermios k = tty_std_termios;
        k.c_cflag = (k.c_cflag & ~CBAUD) | speed;
        k.c_ispeed = k.c_ospeed = tty_termios_baud_rate(&k);
        return k;
    };
    static const struct {
        u32 spd_flags;
        tcflag_t speed;
        tcflag_t old_speed;  // 0: no old settings
        unsigned rate;       // what the line runs at
        unsigned shown;      // what the settings say afterwards
    } cases[] = {
        {0, B38400, 0, 38400, 38400},
        {ASYNC_SPD_HI, B38400, 0, 57600, 38400},
        {ASYNC_SPD_VHI, B38400, 0, 115200, 38400},
        {ASYNC_SPD_SHI, B38400, B9600, 9600, 9600},  // 230400 is out of range: the old rate
        {0, B230400, B19200, 19200, 19200},
        {0, B230400, 0, 115200, 115200},             // no old rate: just below the maximum, which
                                                     // the settings can only show as 115200
        {0, B0, 0, 9600, 0},                         // hung up: a safe speed, the settings untouched
    };
    for (const auto& c : cases) {
        port.flags = c.spd_flags;
        ktermios k = settings(c.speed);
        ktermios old = settings(c.old_speed);
        const unsigned rate = uart_get_baud_rate(&port, &k, c.old_speed ? &old : nullptr, 50, max);
        const bool ok = KT_EXPECT_EQ(t, rate, c.rate) & KT_EXPECT_EQ(t, tty_termios_baud_rate(&k), c.shown);
        if (!ok) printk("  case: speed %o flags %x\n", c.speed, c.spd_flags);
    }
    // A range no rate can meet: two tries, a warning at the core's line, 0.
    {
        port.flags = 0;
        ktermios k = settings(B38400);
        const int before = log_count("at drivers/tty/serial/serial_core:400");
        KT_EXPECT_EQ(t, uart_get_baud_rate(&port, &k, nullptr, 200, 100), 0u);
        KT_EXPECT_EQ(t, log_count("at drivers/tty/serial/serial_core:400"), before + 1);
    }
    // The drain time of a full FIFO: bits per character (size, stop and
    // parity bits) times the FIFO at the rate, plus 20 ms.
    static const struct {
        tcflag_t cflag;
        unsigned baud, fifo, jiffies;
    } timeouts[] = {{CS8, 115200, 16, 21}, {CS8, 9600, 16, 36}, {CS7 | PARENB | CSTOPB, 9600, 16, 38}, {CS5, 9600, 1, 20}};
    for (const auto& c : timeouts) {
        port.fifosize = c.fifo;
        uart_update_timeout(&port, c.cflag, c.baud);
        KT_EXPECT_EQ(t, port.timeout, c.jiffies);
    }
    // Console options: the rate, then parity, bits and flow where given.
    static const struct {
        const char* text;
        int baud, parity, bits, flow;
    } options[] = {{"115200n8", 115200, 'n', 8, '-'}, {"9600e7r", 9600, 'e', 7, 'r'}, {"57600", 57600, '-', -1, '-'}};
    for (const auto& o : options) {
        int baud = 0, parity = '-', bits = -1, flow = '-';
        uart_parse_options(o.text, &baud, &parity, &bits, &flow);
        KT_EXPECT(t, baud == o.baud && parity == o.parity && bits == o.bits && flow == o.flow);
    }
    port.flags = ASYNC_SPD_CUST;
    port.custom_divisor = 7;
    KT_EXPECT_EQ(t, uart_get_divisor(&port, 38400), 7u);
    KT_EXPECT_EQ(t, uart_get_divisor(&port, 115200), 1u);
    port.flags = 0;
    KT_EXPECT_EQ(t, uart_get_divisor(&port, 38400), 3u);
}

namespace {

using namespace tty_test;

// Puts the line in raw mode at 115200 without echo or output processing.
bool set_raw(long fd, termios* saved) {
    termios tio;
    if (ioctl(fd, TCGETS, &tio)) return false;
    *saved = tio;
    tio.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHOK | ECHOKE | ECHOCTL | ISIG);
    tio.c_oflag &= ~OPOST;
    tio.c_iflag &= ~(ICRNL | IXON);
    tio.c_cflag = (tio.c_cflag & ~CBAUD) | B115200;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    return ioctl(fd, TCSETS, &tio) == 0;
}

// ttyS2, opened without waiting for carrier, or an error.
long open_ttyS2() {
    long err = make_node("/ttyt/ttyS2", 4, 66);
    return err ? err : sys_open("/ttyt/ttyS2", O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
}

// The UART keeps only a FIFO's worth of what is typed before the console's
// line is opened: in the typist's run the typed suite goes first, alone.
bool typist_run() { return strstr(saved_command_line, "tty.typed"); }
// Suites that close the console's line or sleep lose what a sender has in
// flight: they stay out of the runs that type or flood the console.
bool console_input_run() { return typist_run() || strstr(saved_command_line, "tty.flood"); }

}  // namespace

KTEST_SUITE(serial8250_loopback_line) {
    // The figures below time with one CPU's Count register: stay on it.
    cpu_pin pin(0);
    if (typist_run()) return;
    // ttyS2 looped back: what is written comes back through the receive interrupt.
    kernel_ds_scope ds;
    long fd = open_ttyS2();
    KT_ASSERT(t, fd >= 0);
    termios tio;
    KT_EXPECT_EQ(t, ioctl(fd, TCGETS, &tio), 0);
    // A line starts at 9600 8N1 with the standard local settings.
    KT_EXPECT_EQ(t, tio.c_cflag & (CBAUD | CSIZE | CLOCAL), B9600 | CS8 | CLOCAL);
    KT_EXPECT_EQ(t, tio.c_lflag, ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN);
    termios saved;
    KT_ASSERT(t, set_raw(fd, &saved));
    unsigned loop = TIOCM_LOOP;
    KT_EXPECT_EQ(t, ioctl(fd, TIOCMBIS, &loop), 0);
    int mctrl = 0;
    KT_EXPECT_EQ(t, ioctl(fd, TIOCMGET, &mctrl), 0);
    KT_EXPECT_EQ(t, mctrl & (TIOCM_LOOP | TIOCM_DTR | TIOCM_RTS), TIOCM_LOOP | TIOCM_DTR | TIOCM_RTS);
    uart_port* port = serial8250_get_port(2);
    u32 rx0 = port->icount.rx, tx0 = port->icount.tx;
    // Longer than the FIFO: the transmit interrupt refills it.
    static const char line[] = "a line longer than sixteen bytes\n";
    constexpr size_t len = sizeof(line) - 1;
    KT_EXPECT_EQ(t, write_str(fd, line), static_cast<long>(len));
    static char buf[2048];
    KT_EXPECT_EQ(t, read_for(fd, buf, sizeof(buf), len), static_cast<long>(len));
    KT_EXPECT_STREQ(t, buf, line);
    serial_icounter_struct ic;
    KT_EXPECT_EQ(t, ioctl(fd, TIOCGICOUNT, &ic), 0);
    KT_EXPECT_EQ(t, static_cast<u32>(ic.tx) - tx0, len);
    KT_EXPECT_EQ(t, static_cast<u32>(ic.rx) - rx0, len);
    int outq = -1;
    KT_EXPECT_EQ(t, ioctl(fd, TIOCOUTQ, &outq), 0);
    KT_EXPECT_EQ(t, outq, 0);
    // Nothing more to read: a non-blocking reader is told to retry.
    KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(fd), buf, 1), -EAGAIN);
    // Canonical again: ^C typed on the line empties it (no process group to signal).
    KT_EXPECT_EQ(t, ioctl(fd, TCSETS, &saved), 0);
    termios raw_out = saved;
    raw_out.c_lflag &= ~(ECHO | ECHOCTL);
    raw_out.c_oflag &= ~OPOST;  // "\n" stays one byte on the wire
    KT_EXPECT_EQ(t, ioctl(fd, TCSETS, &raw_out), 0);
    KT_EXPECT_EQ(t, write_str(fd, "xy\003z\n"), 5);
    KT_EXPECT_EQ(t, read_for(fd, buf, sizeof(buf), 2), 2);
    KT_EXPECT_STREQ(t, buf, "z\n");
    // Figure: a block through the looped-back line, in CP0 Count ticks (200 MHz at the default clock).
    KT_ASSERT(t, set_raw(fd, &tio));
    static char block[1024];
    memset(block, 'x', sizeof(block));
    u32 c0 = static_cast<u32>(get_cycles());
    KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(fd), block, sizeof(block)), static_cast<long>(sizeof(block)));
    KT_EXPECT_EQ(t, read_for(fd, buf, sizeof(buf), sizeof(block)), static_cast<long>(sizeof(block)));
    u32 us = (static_cast<u32>(get_cycles()) - c0) / 200;
    printk("ktest_bench: ttyS2 loop-back at 115200 8N1: %u bytes in %u us, %u bytes/s (line rate 11520)\n",
           static_cast<unsigned>(sizeof(block)), us, us ? static_cast<unsigned>(sizeof(block) * 1000000ull / us) : 0);
    // Figure: echo latency. Looped back, raw with ECHO: the byte comes in
    // through the receive interrupt and N_TTY echoes it; from the receive
    // count moving to the transmit count moving again, in CP0 Count ticks.
    {
        termios echo = tio;
        echo.c_lflag = ECHO;
        KT_EXPECT_EQ(t, ioctl(fd, TCSETS, &echo), 0);
        u32 rx1 = port->icount.rx, tx1 = port->icount.tx, t_rx = 0, t_echo = 0;
        KT_EXPECT_EQ(t, write_str(fd, "e"), 1);
        for (int i = 0; i < 200000 && !t_echo; ++i) {
            if (!t_rx && port->icount.rx != rx1) t_rx = static_cast<u32>(get_cycles());
            if (t_rx && port->icount.tx - tx1 >= 2) t_echo = static_cast<u32>(get_cycles());
            flush_workqueue(system_wq);
            udelay(1);
        }
        // Stop the echo going round the loop.
        KT_EXPECT_EQ(t, ioctl(fd, TIOCMBIC, &loop), 0);
        KT_EXPECT_EQ(t, ioctl(fd, TCSETS, &tio), 0);
        KT_EXPECT_EQ(t, ioctl_val(fd, TCFLSH, TCIOFLUSH), 0);
        KT_EXPECT(t, t_echo != 0);
        printk("ktest_bench: ttyS2 echo of a received byte: %u us from the receive interrupt to the echo on the wire\n",
               (t_echo - t_rx) / 200);
    }
    // Figure: output throughput, a 4 KiB write drained to the wire at
    // 115200 baud (the echo case above went back to the line's 9600).
    {
        KT_ASSERT(t, set_raw(fd, &tio));
        static char out[4000];
        memset(out, 'o', sizeof(out));
        u32 c1 = static_cast<u32>(get_cycles());
        KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(fd), out, sizeof(out)), static_cast<long>(sizeof(out)));
        int left = 1;
        for (int i = 0; i < 200000 && left; ++i) {
            if (ioctl(fd, TIOCOUTQ, &left)) break;
            udelay(10);
        }
        u32 us2 = (static_cast<u32>(get_cycles()) - c1) / 200;
        KT_EXPECT_EQ(t, left, 0);
        printk("ktest_bench: ttyS2 output at 115200 8N1: %u bytes in %u us, %u bytes/s (line rate 11520)\n",
               static_cast<unsigned>(sizeof(out)), us2, us2 ? static_cast<unsigned>(sizeof(out) * 1000000ull / us2) : 0);
    }
    KT_EXPECT_EQ(t, ioctl(fd, TCSETS, &saved), 0);
    KT_EXPECT(t, port->state->xmit.buf);
    KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
    // The transmit page goes with the last close.
    KT_EXPECT(t, !port->state->xmit.buf);
}

KTEST_SUITE(serial_proc_and_hangup) {
    if (typist_run()) return;
    kernel_ds_scope ds;
    // /proc/tty/driver/serial: one line per port; counters for the administrator.
    long err = sys_mkdir("/ttyt", 0755);
    KT_ASSERT(t, err == 0 || err == -EEXIST);
    err = sys_mkdir("/ttyt/proc", 0755);
    KT_ASSERT(t, err == 0 || err == -EEXIST);
    KT_ASSERT(t, sys_mount("proc", "/ttyt/proc", "proc", 0, nullptr) == 0);
    long pf = sys_open("/ttyt/proc/tty/driver/serial", O_RDONLY, 0);
    KT_EXPECT_EQ(t, sys_umount("/ttyt/proc", MNT_DETACH), 0);
    KT_ASSERT(t, pf >= 0);
    static char text[1024];
    long n = sys_read(static_cast<unsigned>(pf), text, sizeof(text) - 1);
    sys_close(static_cast<unsigned>(pf));
    KT_ASSERT(t, n > 0);
    text[n] = 0;
    KT_EXPECT(t, strncmp(text, "serinfo:1.0 driver revision:\n0: uart:16550A mmio:0x10406800 irq:62 tx:", 70) == 0);
    KT_EXPECT(t, strstr(text, "\n2: uart:16550A mmio:0x10406880 irq:64 tx:") != nullptr);
    KT_EXPECT(t, strstr(text, "\n3: uart:unknown port:00000000 irq:0\n") != nullptr);
    // A hang-up leaves open files dead: end-of-file, EIO, the hung-up poll mask.
    KT_ASSERT(t, make_node("/ttyt/ttyS2", 4, 66) == 0);
    long fd = sys_open("/ttyt/ttyS2", O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, ioctl_val(fd, TIOCVHANGUP, 0), 0);
    char c;
    KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(fd), &c, 1), 0);
    KT_EXPECT_EQ(t, write_str(fd, "x"), -EIO);
    int pg = 0;
    KT_EXPECT_EQ(t, ioctl(fd, TIOCSPGRP, &pg), -ENOTTY);
    KT_EXPECT_EQ(t, ioctl(fd, TIOCGWINSZ, &pg), -EIO);
    KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
    // The serial record: the line's hardware, and the flags a user may change.
    fd = sys_open("/ttyt/ttyS2", O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
    KT_ASSERT(t, fd >= 0);
    serial_info si;
    KT_EXPECT_EQ(t, ioctl(fd, TIOCGSERIAL, &si), 0);
    KT_EXPECT_EQ(t, si.type, static_cast<int>(PORT_16550A));
    KT_EXPECT_EQ(t, si.line, 2);
    KT_EXPECT_EQ(t, si.irq, 64);
    KT_EXPECT_EQ(t, si.xmit_fifo_size, 16);
    KT_EXPECT_EQ(t, si.baud_base, 5062500);
    KT_EXPECT_EQ(t, si.iomem_base, 0x10406880u);
    KT_EXPECT_EQ(t, si.closing_wait, static_cast<unsigned short>(3000));
    // The whole flag word, the platform's bits included.
    KT_EXPECT_EQ(t, static_cast<u32>(si.flags), 0x98000040u);
    // RS-485: the settings read back (none set); the 8250 cannot take any.
    rs485_settings rs = {1, 2, 3, {}};
    KT_EXPECT_EQ(t, ioctl(fd, TIOCGRS485, &rs), 0);
    KT_EXPECT_EQ(t, rs.flags | rs.delay_rts_before_send | rs.delay_rts_after_send, 0u);
    KT_EXPECT_EQ(t, ioctl(fd, TIOCSRS485, &rs), -ENOTTY);
    si.flags |= ASYNC_LOW_LATENCY;
    KT_EXPECT_EQ(t, ioctl(fd, TIOCSSERIAL, &si), 0);
    serial_info back;
    KT_EXPECT_EQ(t, ioctl(fd, TIOCGSERIAL, &back), 0);
    KT_EXPECT(t, back.flags & ASYNC_LOW_LATENCY);
    si.baud_base = 100;
    KT_EXPECT_EQ(t, ioctl(fd, TIOCSSERIAL, &si), -EINVAL);
    unsigned lsr = 0;
    KT_EXPECT_EQ(t, ioctl(fd, TIOCSERGETLSR, &lsr), 0);
    KT_EXPECT_EQ(t, lsr, 1u);
    KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
    // The next open works again.
    fd = sys_open("/ttyt/ttyS2", O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
    KT_ASSERT(t, fd >= 0);
    winsize ws = {24, 80, 0, 0}, got = {};
    KT_EXPECT_EQ(t, ioctl(fd, TIOCSWINSZ, &ws), 0);
    KT_EXPECT_EQ(t, ioctl(fd, TIOCGWINSZ, &got), 0);
    KT_EXPECT_EQ(t, got.ws_row, 24);
    KT_EXPECT_EQ(t, got.ws_col, 80);
    KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
    // The spare line has no hardware: it opens, so that TIOCSSERIAL could
    // give it some, but refuses I/O; closing it stops nothing.
    KT_ASSERT(t, make_node("/ttyt/ttyS3", 4, 67) == 0);
    for (int round = 0; round < 2; ++round) {
        fd = sys_open("/ttyt/ttyS3", O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
        KT_ASSERT(t, fd >= 0);
        KT_EXPECT_EQ(t, write_str(fd, "x"), -EIO);
        KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(fd), &c, 1), -EIO);
        unsigned bits = 0;
        KT_EXPECT_EQ(t, ioctl(fd, TIOCMGET, &bits), -EIO);
        KT_EXPECT_EQ(t, ioctl(fd, TIOCGSERIAL, &si), 0);
        KT_EXPECT_EQ(t, si.type, static_cast<int>(PORT_UNKNOWN));
        KT_EXPECT_EQ(t, si.line, 3);
        KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
    }
}

// Every port type has its name (a row without one is reported as "unknown"
// by the core), and only the types a user may pick pass verify_port.
KTEST_SUITE(serial8250_port_types) {
    uart_port* p = serial8250_get_port(3);
    KT_ASSERT(t, p && p->ops->type && p->ops->verify_port);
    static const struct {
        unsigned type;
        const char* name;
        int verify;
    } rows[] = {
        {0, "unknown", 0},   {4, "16550A", 0},     {5, "Cirrus", -EINVAL},   {6, "ST16650", 0},
        {9, "Startech", -EINVAL}, {10, "16C950/954", 0}, {13, "RSA", 0}, {16, nullptr, 0},
        {23, "CIR port", 0}, {25, "TruManage", 0}, {28, "Altera 16550 FIFO128", 0}, {29, nullptr, 0},
        {30, "16550A_FSL64", 0}, {31, "unknown", -EINVAL},
    };
    unsigned saved = p->type;
    for (const auto& r : rows) {
        p->type = r.type;
        const char* name = p->ops->type(p);
        KT_EXPECT(t, r.name ? name && strcmp(name, r.name) == 0 : name == nullptr);
        serial_info si = {};
        si.type = static_cast<int>(r.type);
        si.baud_base = 115200;
        KT_EXPECT_EQ(t, p->ops->verify_port(p, &si), r.verify);
    }
    p->type = saved;
    serial_info si = {};
    si.type = PORT_16550A;
    si.baud_base = 9599;
    KT_EXPECT_EQ(t, p->ops->verify_port(p, &si), -EINVAL);
    si.baud_base = 9600;
    si.irq = -1;
    KT_EXPECT_EQ(t, p->ops->verify_port(p, &si), -EINVAL);
    // The port without registers claims nothing; a configured port holds its
    // register window, so a second claim is busy.
    KT_EXPECT_EQ(t, p->ops->request_port(p), 0);
    uart_port* console = serial8250_get_port(0);
    KT_ASSERT(t, console && console->mapbase);
    KT_EXPECT_EQ(t, console->ops->request_port(console), -EBUSY);
    p->type = PORT_8250_CIR;
    KT_EXPECT_EQ(t, p->ops->request_port(p), -ENODEV);
    // An RSA port needs port I/O and claims the board's ports below its own.
    const unsigned saved_iotype = p->iotype;
    const unsigned long saved_iobase = p->iobase;
    p->type = 13;  // RSA
    p->iotype = SERIAL_IO_MEM;
    KT_EXPECT_EQ(t, p->ops->request_port(p), -EINVAL);
    p->iotype = SERIAL_IO_PORT;
    p->iobase = 0x2f8;
    KT_EXPECT_EQ(t, p->ops->request_port(p), 0);
    p->type = PORT_16550A;
    p->iobase = 0x2f0;  // its window is the RSA ports, still claimed
    KT_EXPECT_EQ(t, p->ops->request_port(p), -EBUSY);
    p->type = 13;
    p->iobase = 0x2f8;
    p->ops->release_port(p);
    p->type = PORT_16550A;
    p->iobase = 0x2f0;
    KT_EXPECT_EQ(t, p->ops->request_port(p), 0);
    p->ops->release_port(p);
    p->iotype = saved_iotype;
    p->iobase = saved_iobase;
    p->type = saved;
}

namespace {

// A UART's registers as probing sees them, parts of it missing or dead
// as a row says: IER that keeps its bits, the loop-back wiring of the
// modem lines, the FIFO bits IIR shows once the FIFO is on, a scratch
// register that holds what is written.
struct probed_uart {
    bool ier_holds, loops, scratch_holds;
    u8 iir_fifo;
    u8 ier, lcr, mcr, scr, fcr, dll, dlm;
};
probed_uart probed;

unsigned probed_in(uart_port*, int r) {
    const bool dlab = probed.lcr & UART_LCR_DLAB;
    switch (r) {
    case UART_RX: return dlab ? probed.dll : 0;
    case UART_IER: return dlab ? probed.dlm : probed.ier_holds ? probed.ier : 0;
    case UART_IIR: return UART_IIR_NO_INT | ((probed.fcr & UART_FCR_ENABLE_FIFO) ? probed.iir_fifo : 0);
    case UART_LCR: return probed.lcr;
    case UART_MCR: return probed.mcr;
    case UART_LSR: return UART_LSR_BOTH_EMPTY;
    case UART_MSR: {
        if (!probed.loops || !(probed.mcr & UART_MCR_LOOP)) return 0;
        const u8 m = probed.mcr;
        unsigned msr = 0;
        if (m & UART_MCR_RTS) msr |= UART_MSR_CTS;
        if (m & UART_MCR_DTR) msr |= UART_MSR_DSR;
        if (m & UART_MCR_OUT1) msr |= UART_MSR_RI;
        if (m & UART_MCR_OUT2) msr |= UART_MSR_DCD;
        return msr;
    }
    case UART_SCR: return probed.scratch_holds ? probed.scr : 0xff;
    }
    return 0;
}

void probed_out(uart_port*, int r, int value) {
    const u8 v = static_cast<u8>(value);
    const bool dlab = probed.lcr & UART_LCR_DLAB;
    switch (r) {
    case UART_TX: if (dlab) probed.dll = v; break;
    case UART_IER: if (dlab) probed.dlm = v; else probed.ier = v & 0x0f; break;
    case UART_FCR: probed.fcr = v; break;
    case UART_LCR: probed.lcr = v; break;
    case UART_MCR: probed.mcr = v & 0x1f; break;
    case UART_SCR: probed.scr = v; break;
    }
}

}  // namespace

// A console's port: its own when it has hardware, else the first that
// has; none gives no port.
KTEST_SUITE(uart_console_port_choice) {
    static uart_port ports[3];
    memset(ports, 0, sizeof ports);
    console co = {};
    co.index = 1;
    KT_EXPECT(t, uart_get_console(ports, 3, &co) == nullptr);
    KT_EXPECT_EQ(t, co.index, 3);
    ports[2].membase = reinterpret_cast<u8*>(1);
    co.index = 1;
    KT_EXPECT(t, uart_get_console(ports, 3, &co) == &ports[2]);
    KT_EXPECT_EQ(t, co.index, 2);
    ports[1].iobase = 0x3f8;
    co.index = 1;
    KT_EXPECT(t, uart_get_console(ports, 3, &co) == &ports[1]);
    co.index = 7;
    KT_EXPECT(t, uart_get_console(ports, 3, &co) == &ports[1]);
    KT_EXPECT_EQ(t, co.index, 1);
}

// Probing names a UART by what its registers do, and leaves the type a
// port had when the hardware is not a working UART.
KTEST_SUITE(serial8250_autoconfig) {
    static const struct {
        const char* what;
        bool ier_holds, loops, skip_test, scratch_holds;
        u8 iir_fifo;
        unsigned before, after;
    } rows[] = {
        {"16550A", true, true, false, true, 0xc0, PORT_UNKNOWN, PORT_16550A},
        {"no FIFO, scratch register", true, true, false, true, 0x00, PORT_UNKNOWN, PORT_16450},
        {"no FIFO, no scratch register", true, true, false, false, 0x00, PORT_UNKNOWN, PORT_8250},
        {"FIFO that does not work", true, true, false, true, 0x80, PORT_UNKNOWN, PORT_16550},
        {"FIFO bits 01", true, true, false, true, 0x40, PORT_16550A, PORT_UNKNOWN},
        {"IER keeps no bits", false, true, false, true, 0xc0, PORT_16450, PORT_16450},
        {"no loop-back", true, false, false, true, 0xc0, PORT_UNKNOWN, PORT_UNKNOWN},
        {"no loop-back, test skipped", true, false, true, true, 0xc0, PORT_UNKNOWN, PORT_16550A},
    };
    static char regs[8];
    const int warned = log_count("detected caps");
    for (const auto& r : rows) {
        probed = {r.ier_holds, r.loops, r.scratch_holds, r.iir_fifo, 0, 0, 0, 0, 0, 0, 0};
        static serial8250_port up;
        up = {};
        serial8250_init_port(&up);
        uart_port* p = &up.port;
        p->iotype = SERIAL_IO_MEM;
        p->membase = reinterpret_cast<u8*>(regs);  // never touched: the fake's accessors
        serial8250_set_defaults(&up);
        p->serial_in = probed_in;
        p->serial_out = probed_out;
        p->flags = r.skip_test ? static_cast<unsigned>(ASYNC_SKIP_TEST) : 0u;
        p->type = r.before;
        p->ops->config_port(p, 1);
        KT_EXPECT_EQ(t, p->type, r.after);
        if (p->type != r.after) printk("ktest: autoconfig row '%s' gave type %u\n", r.what, p->type);
        if (r.after == PORT_16550A) {
            KT_EXPECT(t, p->fifosize == 16 && up.tx_loadsz == 16 && up.capabilities == SCAP_FIFO && up.fcr == 0x81);
            // Probing leaves the UART as it found it, its FIFO off.
            KT_EXPECT(t, probed.lcr == 0 && probed.mcr == 0 && probed.ier == 0 && !(probed.fcr & UART_FCR_ENABLE_FIFO));
        }
    }
    KT_EXPECT_EQ(t, log_count("detected caps"), warned);
}

// A sleep to memory powers the UARTs down: an open line comes back with its
// settings, its modem lines and its interrupts, and carries data again.
KTEST_SUITE(serial8250_line_over_sleep) {
    if (console_input_run()) return;
    kernel_ds_scope ds;
    long fd = open_ttyS2();
    KT_ASSERT(t, fd >= 0);
    termios saved;
    KT_ASSERT(t, set_raw(fd, &saved));
    unsigned loop = TIOCM_LOOP;
    KT_EXPECT_EQ(t, ioctl(fd, TIOCMBIS, &loop), 0);
    static char buf[128];
    KT_EXPECT_EQ(t, write_str(fd, "before"), 6);
    KT_EXPECT_EQ(t, read_for(fd, buf, sizeof(buf), 6), 6);
    {
        // Woken by the wake-up timer a second later.
        sysfs_files sys("/ktserpm");
        KT_ASSERT(t, sys.mounted());
        char flags[32], timeout[32];
        KT_ASSERT(t, sys.read("devices/platform/brcmstb/standby_flags", flags, sizeof flags) > 0);
        KT_ASSERT(t, sys.read("devices/platform/brcmstb/standby_timeout", timeout, sizeof timeout) > 0);
        KT_ASSERT(t, sys.write("devices/platform/brcmstb/standby_flags", "0x1") > 0);
        KT_ASSERT(t, sys.write("devices/platform/brcmstb/standby_timeout", "1") > 0);
        freezer_do_not_count();
        int err = pm_suspend(PM_SUSPEND_MEM);
        freezer_count();
        KT_EXPECT_EQ(t, err, 0);
        KT_EXPECT(t, sys.write("devices/platform/brcmstb/standby_flags", flags) > 0);
        KT_EXPECT(t, sys.write("devices/platform/brcmstb/standby_timeout", timeout) > 0);
    }
    int mctrl = 0;
    KT_EXPECT_EQ(t, ioctl(fd, TIOCMGET, &mctrl), 0);
    KT_EXPECT_EQ(t, mctrl & (TIOCM_LOOP | TIOCM_DTR | TIOCM_RTS), TIOCM_LOOP | TIOCM_DTR | TIOCM_RTS);
    KT_EXPECT_EQ(t, write_str(fd, "after the sleep"), 15);
    KT_EXPECT_EQ(t, read_for(fd, buf, sizeof(buf), 15), 15);
    KT_EXPECT_STREQ(t, buf, "after the sleep");
    KT_EXPECT_EQ(t, ioctl(fd, TIOCMBIC, &loop), 0);
    KT_EXPECT_EQ(t, ioctl(fd, TCSETS, &saved), 0);
    KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
}

// A 16550A line offers its receive trigger on its node: a written level
// picks the largest of 1, 4, 8 and 14 bytes not above it.
KTEST_SUITE(serial8250_rx_trigger_attribute) {
    kernel_ds_scope ds;
    uart_port* p = serial8250_get_port(2);
    KT_ASSERT(t, p && p->type == PORT_16550A);
    sysfs_files sys("/ktsertrig");
    KT_ASSERT(t, sys.mounted());
    const char* file = "class/tty/ttyS2/rx_trig_bytes";
    char buf[16] = {};
    KT_EXPECT(t, sys.read(file, buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "8\n");
    static constexpr struct {
        const char* written;
        u8 field;
        const char* reads;
    } cases[] = {{"14", 0xc0, "14\n"}, {"5", 0x40, "4\n"}, {"0", 0x00, "1\n"}, {"13", 0x80, "8\n"}};
    for (const auto& c : cases) {
        KT_EXPECT(t, sys.write(file, c.written) > 0);
        KT_EXPECT_EQ(t, up_to_u8250p(p)->fcr & UART_FCR_TRIGGER_MASK, c.field);
        memset(buf, 0, sizeof buf);
        KT_EXPECT(t, sys.read(file, buf, sizeof buf) > 0);
        KT_EXPECT_STREQ(t, buf, c.reads);
    }
    KT_EXPECT_EQ(t, sys.write(file, "300"), -ERANGE);
    KT_EXPECT_EQ(t, sys.write(file, "x"), -EINVAL);
    // A trigger chosen here outlives the line's next settings; a line
    // below 2400 baud takes characters one at a time.
    KT_EXPECT(t, sys.write(file, "14") > 0);
    long fd = open_ttyS2();
    KT_ASSERT(t, fd >= 0);
    termios tio, saved;
    KT_EXPECT(t, set_raw(fd, &saved));
    KT_EXPECT_EQ(t, up_to_u8250p(p)->fcr & UART_FCR_TRIGGER_MASK, 0xc0);
    KT_EXPECT_EQ(t, ioctl(fd, TCGETS, &tio), 0);
    tio.c_cflag = (tio.c_cflag & ~CBAUD) | B1200;
    KT_EXPECT_EQ(t, ioctl(fd, TCSETS, &tio), 0);
    KT_EXPECT_EQ(t, up_to_u8250p(p)->fcr & UART_FCR_TRIGGER_MASK, 0x00);
    KT_EXPECT_EQ(t, ioctl(fd, TCSETS, &saved), 0);
    KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
    KT_EXPECT(t, sys.write(file, "8") > 0);
}

// A line whose last user closes it while the port sleeps stays down when
// the port wakes: nobody is left to use the hardware.
KTEST_SUITE(serial_closed_while_suspended) {
    if (console_input_run()) return;
    kernel_ds_scope ds;
    uart_port* p = serial8250_get_port(2);
    KT_ASSERT(t, p && p->state);
    long fd = open_ttyS2();
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, uart_suspend_port(serial8250_driver(), p), 0);
    KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
    KT_EXPECT_EQ(t, uart_resume_port(serial8250_driver(), p), 0);
    KT_EXPECT(t, !test_bit(TTY_PORT_INITIALIZED, &p->state->port.flags));
    KT_EXPECT(t, !test_bit(TTY_PORT_SUSPENDED, &p->state->port.flags));
    // The next open starts the line afresh and it carries data.
    fd = open_ttyS2();
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT(t, test_bit(TTY_PORT_INITIALIZED, &p->state->port.flags));
    KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
}

// The console's line hands its settings from one open to the next: the
// last close keeps them in the console, whose first open takes them back.
KTEST_SUITE(serial_console_line_settings) {
    if (console_input_run()) return;
    kernel_ds_scope ds;
    uart_port* port = serial8250_get_port(0);
    KT_ASSERT(t, port && port->cons && port->cons->index == 0);
    KT_ASSERT(t, make_node("/ttyt/ttyS0", 4, 64) == 0);
    long fd = sys_open("/ttyt/ttyS0", O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
    KT_ASSERT(t, fd >= 0);
    termios tio, slow;
    KT_EXPECT_EQ(t, ioctl(fd, TCGETS, &tio), 0);
    slow = tio;
    slow.c_cflag = (slow.c_cflag & ~CBAUD) | B57600;
    KT_EXPECT_EQ(t, ioctl(fd, TCSETS, &slow), 0);
    KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
    KT_EXPECT_EQ(t, static_cast<tcflag_t>(port->cons->cflag) & CBAUD, static_cast<tcflag_t>(B57600));
    fd = sys_open("/ttyt/ttyS0", O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
    KT_ASSERT(t, fd >= 0);
    termios back;
    KT_EXPECT_EQ(t, ioctl(fd, TCGETS, &back), 0);
    KT_EXPECT_EQ(t, back.c_cflag & CBAUD, static_cast<tcflag_t>(B57600));
    KT_EXPECT_EQ(t, ioctl(fd, TCSETS, &tio), 0);
    KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
}

// A line given up returns to the driver's own device without hardware; a
// board's port registered again takes its line back and its own accessors.
namespace {

// A template describing the board's port p again, without its clock.
serial8250_port template_of(const uart_port* p) {
    serial8250_port tmpl{};
    tmpl.port.membase = p->membase;
    tmpl.port.mapbase = p->mapbase;
    tmpl.port.irq = p->irq;
    tmpl.port.irqflags = p->irqflags;
    tmpl.port.regshift = p->regshift;
    tmpl.port.iotype = p->iotype;
    tmpl.port.flags = p->flags & ~UPORT_BOOT_AUTOCONF;
    tmpl.port.type = p->type;
    tmpl.port.dev = p->dev;
    tmpl.port.line = p->line;
    return tmpl;
}

}  // namespace

KTEST_SUITE(serial8250_register_unregister) {
    uart_port* p = serial8250_get_port(2);
    KT_ASSERT(t, p && p->type == PORT_16550A);
    serial8250_port tmpl = template_of(p);
    KT_EXPECT_EQ(t, serial8250_register_8250_port(&tmpl), -EINVAL);  // no clock

    serial8250_unregister_port(2);
    KT_EXPECT_EQ(t, p->type, PORT_UNKNOWN);
    KT_EXPECT_STREQ(t, dev_name(p->dev), "serial8250");
    KT_EXPECT(t, p->tty_dev != nullptr);

    tmpl.port.uartclk = 81000000;
    tmpl.port.serial_in = board_in;
    KT_EXPECT_EQ(t, serial8250_register_8250_port(&tmpl), 2);
    KT_EXPECT_EQ(t, p->type, PORT_16550A);
    KT_EXPECT_STREQ(t, dev_name(p->dev), "serial8250.0");
    KT_EXPECT(t, p->serial_in == board_in);

    // Back to the board's own accessors for the suites that follow.
    tmpl.port.serial_in = nullptr;
    KT_EXPECT_EQ(t, serial8250_register_8250_port(&tmpl), 2);
    KT_EXPECT(t, p->serial_in != board_in);
}

// A driver whose lines cannot be registered (the board's ttyS numbers are
// taken) is refused with ENOMEM and leaves nothing behind.
KTEST_SUITE(uart_register_driver_refused) {
    serial_driver taken = {.driver_name = "taken", .dev_name = "ttyT", .major = 4, .minor = 64, .nr = 2};
    KT_EXPECT_EQ(t, uart_register_driver(&taken), -ENOMEM);
    KT_EXPECT(t, !taken.state && !taken.tty_driver);
    serial_driver none = {.driver_name = "none", .dev_name = "ttyT", .major = 0, .minor = 0, .nr = 0};
    KT_EXPECT_EQ(t, uart_register_driver(&none), -ENOMEM);
    KT_EXPECT(t, !none.state && !none.tty_driver);
}

// An open that a signal interrupts while another task holds the line's
// port mutex gives up with ERESTARTSYS, and its release balances the open
// count; the line opens normally afterwards.
namespace {
struct mutex_holder {
    mutex* lock;
    completion taken;
};

int hold_port_mutex(void* arg) {
    auto* h = static_cast<mutex_holder*>(arg);
    mutex_lock(h->lock);
    complete(&h->taken);
    msleep(50);
    mutex_unlock(h->lock);
    return 0;
}
}  // namespace

KTEST_SUITE(serial_open_interrupted) {
    kernel_ds_scope ds;
    long err = sys_mkdir("/ttyt", 0755);
    KT_ASSERT(t, err == 0 || err == -EEXIST);
    err = make_node("/ttyt/ttyS3", 4, 67);
    KT_ASSERT(t, err == 0 || err == -EEXIST);
    tty_port* tport = &serial8250_driver()->state[3].port;
    const int before = tport->count;
    mutex_holder h = {&tport->mutex, {}};
    init_completion(&h.taken);
    KT_ASSERT(t, !IS_ERR(kthread_run(hold_port_mutex, &h, "ktest-hold")));
    wait_for_completion(&h.taken);
    set_tsk_thread_flag(current, TF_SIGNAL_PENDING);
    long fd = sys_open("/ttyt/ttyS3", O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
    recalc_sigpending();
    KT_EXPECT_EQ(t, fd, -ERESTARTSYS);
    KT_EXPECT_EQ(t, tport->count, before);
    fd = sys_open("/ttyt/ttyS3", O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, tport->count, before + 1);
    KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
    KT_EXPECT_EQ(t, tport->count, before);
}

// A line registered without an interrupt is served by polling: the looped
// line carries data both ways, and gets its interrupt back afterwards.
KTEST_SUITE(serial8250_polled_port) {
    if (console_input_run()) return;
    uart_port* p = serial8250_get_port(2);
    KT_ASSERT(t, p && p->type == PORT_16550A && p->irq);
    serial8250_port tmpl = template_of(p);
    tmpl.port.uartclk = p->uartclk;
    tmpl.port.irq = 0;
    const unsigned irq = p->irq;
    serial8250_unregister_port(2);
    KT_ASSERT(t, serial8250_register_8250_port(&tmpl) == 2);
    KT_EXPECT_EQ(t, p->irq, 0u);
    {
        kernel_ds_scope ds;
        long fd = open_ttyS2();
        KT_ASSERT(t, fd >= 0);
        termios saved;
        KT_EXPECT(t, set_raw(fd, &saved));
        unsigned loop = TIOCM_LOOP;
        KT_EXPECT_EQ(t, ioctl(fd, TIOCMBIS, &loop), 0);
        static const char line[] = "polled, longer than the sixteen-byte FIFO";
        constexpr long len = sizeof(line) - 1;
        static char buf[128];
        KT_EXPECT_EQ(t, write_str(fd, line), len);
        KT_EXPECT_EQ(t, read_for(fd, buf, sizeof(buf), len), len);
        KT_EXPECT_STREQ(t, buf, line);
        KT_EXPECT_EQ(t, ioctl(fd, TIOCMBIC, &loop), 0);
        KT_EXPECT_EQ(t, ioctl(fd, TCSETS, &saved), 0);
        KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
    }
    // Closed: the polling stopped with the line.
    KT_EXPECT(t, !timer_pending(&container_of(p, serial8250_port, port)->timer));
    serial8250_unregister_port(2);
    tmpl.port.irq = irq;
    KT_EXPECT_EQ(t, serial8250_register_8250_port(&tmpl), 2);
    KT_EXPECT_EQ(t, p->irq, irq);
}

namespace {

// A UART the board does not have, as a register file that logs each write.
struct fake_uart {
    u8 lcr, lsr;
    struct {
        u8 reg, value;
    } log[96];
    unsigned n;
} fake;

unsigned fake_in(uart_port*, int reg) {
    switch (reg) {
    case UART_LSR: return fake.lsr;
    case UART_IIR: return UART_IIR_NO_INT;
    case UART_LCR: return fake.lcr;
    default: return 0;
    }
}
void fake_out(uart_port*, int reg, int value) {
    if (reg == UART_LCR) fake.lcr = static_cast<u8>(value);
    if (fake.n < ARRAY_SIZE(fake.log)) fake.log[fake.n++] = {static_cast<u8>(reg), static_cast<u8>(value)};
}
// Index of the first write of value to reg at or after `from`, or -1.
int fake_find(u8 reg, u8 value, int from = 0) {
    for (unsigned i = static_cast<unsigned>(from); i < fake.n; ++i)
        if (fake.log[i].reg == reg && fake.log[i].value == value) return static_cast<int>(i);
    return -1;
}
// The last value written to reg, or -1.
int fake_last(u8 reg) {
    for (unsigned i = fake.n; i-- > 0;)
        if (fake.log[i].reg == reg) return fake.log[i].value;
    return -1;
}

}  // namespace

// Line settings and start-up on UART types the board lacks, held against
// the registers they must write.
KTEST_SUITE(serial8250_register_programs) {
    serial8250_port tmpl{};
    tmpl.port.flags = UPORT_FIXED_TYPE;
    tmpl.port.serial_in = fake_in;
    tmpl.port.serial_out = fake_out;
    tmpl.port.iotype = SERIAL_IO_MEM;
    tmpl.port.line = 3;
    uart_port* p = serial8250_get_port(3);
    serial8250_port* up = container_of(p, serial8250_port, port);
    // The spare line as it was, for the suites that follow.
    const uart_port was = *p;
    static const struct {
        unsigned type, uartclk, baud;
        u16 quirks;
        tcflag_t cflag;
        int dlab_lcr, dll, dlm, dld, fcr, efr;
    } rows[] = {
        {4, 1843200, 9600, 0, 0, 0x93, 12, 0, -1, 0x81, -1},
        {4, 1843200, 1200, 0, 0, 0x93, 96, 0, -1, 0x01, -1},            // slow: trigger at one byte
        {4, 1843200, 450, SQUIRK_QUOT, 0, 0x93, 1, 1, -1, 0x01, -1},    // 256 does not work: 257
        {24, 125000000, 115200, 0, 0, 0x93, 67, 0, 13, 0xf1, -1},       // fractional divisor
        {14, 1843200, 9600, 0, 0, 0xe0, 12, 0, -1, 0x81, -1},           // divisor in bank 2
        {7, 1843200, 9600, 0, CRTSCTS, 0x93, 12, 0, -1, 0x41, 0x80},    // automatic CTS
    };
    for (const auto& r : rows) {
        tmpl.port.type = r.type;
        tmpl.port.uartclk = r.uartclk;
        tmpl.quirks = r.quirks;
        KT_ASSERT(t, serial8250_register_8250_port(&tmpl) == 3);
        fake = {};
        fake.lsr = UART_LSR_BOTH_EMPTY;
        ktermios k = tty_std_termios;
        k.c_cflag = (k.c_cflag & ~(CBAUD | CSIZE | PARENB)) | BOTHER | CS8 | CREAD | CLOCAL | r.cflag;
        k.c_ospeed = k.c_ispeed = r.baud;
        p->ops->set_termios(p, &k, nullptr);
        int latch = fake_find(UART_LCR, static_cast<u8>(r.dlab_lcr));
        KT_EXPECT(t, latch >= 0);
        KT_EXPECT(t, fake_find(UART_DLL, static_cast<u8>(r.dll), latch) > latch);
        KT_EXPECT(t, fake_find(UART_DLM, static_cast<u8>(r.dlm), latch) > latch);
        if (r.dld >= 0) KT_EXPECT(t, fake_find(2, static_cast<u8>(r.dld), latch) > latch);
        KT_EXPECT_EQ(t, fake_last(UART_FCR), r.fcr);
        KT_EXPECT_EQ(t, fake_last(UART_LCR), 0x13);  // 8 bits, no parity (even if it were on)
        if (r.efr >= 0) {
            int mode_b = fake_find(UART_LCR, UART_LCR_CONF_MODE_B);
            KT_EXPECT(t, mode_b >= 0 && fake_find(UART_EFR, static_cast<u8>(r.efr), mode_b) == mode_b + 1);
        }
        KT_EXPECT_EQ(t, static_cast<unsigned>(tty_termios_baud_rate(&k)), r.baud);
    }
    // Start-up: a 16C950 is reset through its indexed control register; a
    // missing UART reads LSR as 0xFF; a port without an interrupt is polled
    // until shut down.
    tmpl.port.type = PORT_16C950;
    tmpl.port.uartclk = 1843200;
    tmpl.quirks = 0;
    KT_ASSERT(t, serial8250_register_8250_port(&tmpl) == 3);
    fake = {};
    fake.lsr = UART_LSR_BOTH_EMPTY;
    KT_EXPECT_EQ(t, p->ops->startup(p), 0);
    int csr = fake_find(UART_SCR, 0x0c);
    KT_EXPECT(t, csr >= 0 && fake_find(UART_ICR, 0, csr) == csr + 1);
    KT_EXPECT(t, timer_pending(&up->timer));
    KT_EXPECT_EQ(t, fake_last(UART_IER), UART_IER_RLSI | UART_IER_RDI);
    p->ops->shutdown(p);
    KT_EXPECT(t, !timer_pending(&up->timer));
    KT_EXPECT_EQ(t, fake_last(UART_IER), 0);
    fake.lsr = 0xff;
    KT_EXPECT_EQ(t, p->ops->startup(p), -ENODEV);
    KT_EXPECT(t, !timer_pending(&up->timer));
    serial8250_unregister_port(3);
    KT_EXPECT_EQ(t, p->type, PORT_UNKNOWN);
    p->iotype = was.iotype;
    p->uartclk = was.uartclk;
    p->flags = was.flags;
    p->fifosize = was.fifosize;
    p->serial_in = was.serial_in;
    p->serial_out = was.serial_out;
    p->handle_irq = was.handle_irq;
    up->quirks = 0;
    up->tx_loadsz = 0;
}
