// The 8250 driver on the box's UARTs: the board's ports are bound, and a
// port looped back on itself carries a line both ways through interrupts.
#include <asm/delay.h>
#include <asm/timex.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/platform_device.h>
#include <ulvek/serial_core.h>
#include <ulvek/string.h>
#include <ulvek/workqueue.h>

serial_driver* serial8250_driver();
uart_port* serial8250_get_port(unsigned line);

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
}

namespace {
bool wait_ready(tty_struct* tty, unsigned want) {
    for (int i = 0; i < 100000; ++i) {
        flush_workqueue(system_wq);
        if (n_tty_chars_ready(tty) >= want) return true;
        udelay(50);
    }
    return false;
}
}  // namespace

KTEST_SUITE(serial8250_loopback_line) {
    // ttyS2 looped back: what is written comes back through the receive interrupt.
    static tty_struct tty;
    tty_init_struct(&tty, nullptr);
    tty.termios.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHOKE | ECHOCTL);
    tty.termios.c_oflag &= ~OPOST;
    tty_termios_encode_baud_rate(&tty.termios, 115200, 115200);
    KT_ASSERT(t, n_tty_open(&tty) == 0);
    n_tty_set_termios(&tty, nullptr);
    serial_driver* drv = serial8250_driver();
    KT_ASSERT(t, uart_line_open(drv, 2, &tty) == 0);
    uart_port* port = serial8250_get_port(2);
    {
        spin_irqsave_guard guard(&port->lock);
        port->ops->set_mctrl(port, port->mctrl | TIOCM_LOOP);
    }
    u32 rx0 = port->icount.rx, tx0 = port->icount.tx;
    // Longer than the FIFO: the transmit interrupt refills it.
    static const char line[] = "a line longer than sixteen bytes\n";
    KT_EXPECT_EQ(t, n_tty_write_out(&tty, reinterpret_cast<const u8*>(line), sizeof(line) - 1),
                 static_cast<long>(sizeof(line) - 1));
    KT_EXPECT(t, wait_ready(&tty, sizeof(line) - 1));
    u8 buf[64] = {};
    long n = n_tty_read_ready(&tty, buf, sizeof(buf) - 1);
    KT_EXPECT_EQ(t, n, static_cast<long>(sizeof(line) - 1));
    KT_EXPECT_STREQ(t, reinterpret_cast<char*>(buf), line);
    KT_EXPECT_EQ(t, port->icount.tx - tx0, sizeof(line) - 1);
    KT_EXPECT_EQ(t, port->icount.rx - rx0, sizeof(line) - 1);
    KT_EXPECT_EQ(t, uart_chars_in_buffer(&tty), 0);
    // ^C typed on the line empties it (no process group to signal here).
    n_tty_write_out(&tty, reinterpret_cast<const u8*>("xy\003z\n"), 5);
    KT_EXPECT(t, wait_ready(&tty, 2));
    n = n_tty_read_ready(&tty, buf, sizeof(buf) - 1);
    buf[n > 0 ? n : 0] = 0;
    KT_EXPECT_STREQ(t, reinterpret_cast<char*>(buf), "z\n");
    // Figure: a block through the looped-back line, in CP0 Count ticks (200 MHz at the default clock).
    ktermios old = tty.termios;
    tty.termios.c_lflag &= ~ICANON;
    n_tty_set_termios(&tty, &old);
    static u8 block[1024];
    memset(block, 'x', sizeof(block));
    u32 c0 = static_cast<u32>(get_cycles());
    KT_EXPECT_EQ(t, n_tty_write_out(&tty, block, sizeof(block)), static_cast<long>(sizeof(block)));
    KT_EXPECT(t, wait_ready(&tty, sizeof(block)));
    u32 us = (static_cast<u32>(get_cycles()) - c0) / 200;
    printk("ktest_bench: ttyS2 loop-back at 115200 8N1: %u bytes in %u us, %u bytes/s (line rate 11520)\n",
           static_cast<unsigned>(sizeof(block)), us, us ? static_cast<unsigned>(sizeof(block) * 1000000ull / us) : 0);
    {
        spin_irqsave_guard guard(&port->lock);
        port->ops->set_mctrl(port, port->mctrl & ~TIOCM_LOOP);
    }
    uart_line_close(drv, 2);
    n_tty_close(&tty);
}
