// The serial core's port description: what a UART driver tells the core
// about one port.
#pragma once

#include <ulvek/ioport.h>
#include <ulvek/tty.h>
#include <ulvek/types.h>

struct uart_port;

// Register access methods.
enum : u8 {
    SERIAL_IO_PORT = 0,
    SERIAL_IO_HUB6 = 1,
    SERIAL_IO_MEM = 2,
    SERIAL_IO_MEM32 = 3,
    SERIAL_IO_AU = 4,
    SERIAL_IO_TSI = 5,
    SERIAL_IO_MEM32BE = 6,
};

// Port types.
enum : unsigned {
    PORT_UNKNOWN = 0,
    PORT_8250 = 1,
    PORT_16450 = 2,
    PORT_16550 = 3,
    PORT_16550A = 4,
    PORT_CIRRUS = 5,
    PORT_STARTECH = 9,
    PORT_8250_CIR = 23,
    PORT_MAX_8250 = 30,  // the highest type the 8250 driver knows
};

// Port flags: the low 16 bits are the ones user space sees.
enum : u32 {
    ASYNC_FOURPORT = 0x0002,
    ASYNC_SAK = 0x0004,
    ASYNC_SPD_HI = 0x0010,
    ASYNC_SPD_VHI = 0x0020,
    ASYNC_SPD_SHI = 0x1000,
    ASYNC_SPD_WARP = 0x1010,
    ASYNC_SPD_CUST = 0x0030,
    ASYNC_SPD_MASK = 0x1030,
    ASYNC_SKIP_TEST = 0x0040,
    ASYNC_AUTO_IRQ = 0x0080,
    ASYNC_HARDPPS_CD = 0x0800,
    ASYNC_LOW_LATENCY = 0x2000,
    ASYNC_BUGGY_UART = 0x4000,
    UPORT_NO_TXEN_TEST = 0x8000,
    UPORT_MAGIC_MULTIPLIER = 0x00010000,
    UPORT_SOFT_FLOW = 0x00400000,
    UPORT_CONS_FLOW = 0x00800000,
    UPORT_SHARE_IRQ = 0x01000000,
    UPORT_EXAR_EFR = 0x02000000,
    UPORT_FORCE_THRE_TIMER = 0x04000000,
    UPORT_FIXED_TYPE = 0x08000000,
    UPORT_BOOT_AUTOCONF = 0x10000000,
    UPORT_FIXED_PORT = 0x20000000,
    UPORT_DEAD = 0x40000000,
    UPORT_IOREMAP = 0x80000000,
};

// A closing wait of this value: close without waiting for output.
constexpr unsigned short ASYNC_CLOSING_WAIT_NONE = 0xFFFF;

#include <ulvek/spinlock.h>
#include <ulvek/tty.h>
#include <ulvek/workqueue.h>

struct device;
struct console;
struct uart_line_state;

// Power states the core gives the hardware.
enum : int { UART_PM_ON = 0, UART_PM_OFF = 3, UART_PM_UNDEFINED = 4 };

// Modem-control bits (this processor's values).
enum : unsigned {
    TIOCM_DTR = 0x002,
    TIOCM_RTS = 0x004,
    TIOCM_CTS = 0x040,
    TIOCM_CAR = 0x100,
    TIOCM_RNG = 0x200,
    TIOCM_DSR = 0x400,
    TIOCM_OUT1 = 0x2000,
    TIOCM_OUT2 = 0x4000,
    TIOCM_LOOP = 0x8000,
};


// What the hardware and the line's settings do about flow and carrier
// (uart_port::status).
enum : u32 {
    USTAT_CTS_ENABLE = 0x01,  // CRTSCTS: output waits for CTS
    USTAT_DCD_ENABLE = 0x02,  // not CLOCAL: carrier loss hangs up
    USTAT_AUTORTS = 0x04,     // the hardware drops RTS itself when its FIFO fills
    USTAT_AUTOCTS = 0x08,     // the hardware stops sending itself while CTS is low
    USTAT_AUTOXOFF = 0x10,    // the hardware sends XOFF/XON itself
};

struct uart_counters {
    u32 cts, dsr, rng, dcd, rx, tx, frame, overrun, parity, brk, buf_overrun;
};

struct serial_info;
struct uart_hw_ops {
    unsigned (*tx_empty)(uart_port* port);
    void (*set_mctrl)(uart_port* port, unsigned mctrl);
    unsigned (*get_mctrl)(uart_port* port);
    void (*stop_tx)(uart_port* port);
    void (*start_tx)(uart_port* port);
    void (*throttle)(uart_port* port);
    void (*unthrottle)(uart_port* port);
    void (*send_xchar)(uart_port* port, char ch);  // optional
    void (*stop_rx)(uart_port* port);
    void (*enable_ms)(uart_port* port);  // optional
    void (*break_ctl)(uart_port* port, int state);
    int (*startup)(uart_port* port);
    void (*shutdown)(uart_port* port);
    void (*flush_buffer)(uart_port* port);  // optional
    void (*set_termios)(uart_port* port, ktermios* termios, const ktermios* old);
    void (*set_ldisc)(uart_port* port, ktermios* termios);  // optional
    void (*pm)(uart_port* port, unsigned state, unsigned old);
    const char* (*type)(uart_port* port);
    void (*release_port)(uart_port* port);
    int (*request_port)(uart_port* port);
    void (*config_port)(uart_port* port, int flags);
    int (*verify_port)(uart_port* port, serial_info* info);  // optional
    int (*ioctl)(uart_port* port, unsigned cmd, unsigned long arg);  // optional
};

// The RS-485 settings of TIOCGRS485/TIOCSRS485: kept by the core, given
// meaning by the port's rs485_config.
struct rs485_settings {
    u32 flags;
    u32 delay_rts_before_send;
    u32 delay_rts_after_send;
    u32 padding[5];
};
static_assert(sizeof(rs485_settings) == 32);

struct uart_port {
    spinlock lock;  // guards: registers, mctrl, counters and the transmit ring
    unsigned long iobase;
    u8* membase;
    unsigned (*serial_in)(uart_port* port, int offset);
    void (*serial_out)(uart_port* port, int offset, int value);
    // A driver's own forms of these operations replace its defaults.
    void (*set_termios)(uart_port* port, ktermios* termios, const ktermios* old);
    void (*set_mctrl)(uart_port* port, unsigned mctrl);
    int (*startup)(uart_port* port);
    void (*shutdown)(uart_port* port);
    // Hardware input flow control a registering driver may give.
    void (*throttle)(uart_port* port);
    void (*unthrottle)(uart_port* port);
    int (*handle_irq)(uart_port* port);
    void (*pm)(uart_port* port, unsigned state, unsigned old);
    void (*handle_break)(uart_port* port);
    unsigned irq;
    unsigned long irqflags;
    unsigned uartclk;
    unsigned custom_divisor;
    unsigned fifosize;
    u8 x_char;
    u8 regshift;
    u8 iotype;
    unsigned read_status_mask;
    unsigned ignore_status_mask;
    uart_line_state* state;
    uart_counters icount;
    console* cons;
    u32 flags;
    u32 status;      // USTAT_*; guards: lock
    int hw_stopped;  // output held because CTS is low; guards: lock
    unsigned mctrl;
    unsigned timeout;
    unsigned type;
    const uart_hw_ops* ops;
    unsigned line;
    resource_size_t mapbase;
    device* dev;
    u8 hub6;          // HUB6 sub-port
    device* tty_dev;  // the line's device node, "ttyS<line>"
    const attribute_group* attr_group;   // the driver's own attributes of the line's node, optional
    const attribute_group** tty_groups;  // the node's groups, built when the port is added
    // Applies RS-485 settings (optional); called with the port lock held.
    int (*rs485_config)(uart_port* port, rs485_settings* rs485);
    rs485_settings rs485;  // guards: lock
    u8 suspended;  // stopped for a system sleep; guards: the line's port mutex
    u8 irq_wake;   // the interrupt is armed to wake the system
    void* private_data;
};

// The transmit ring of one line: one page, head written by the tty side,
// tail by the interrupt side, both under the port lock.
constexpr unsigned UART_XMIT_SIZE = 4096;
struct xmit_ring {
    u8* buf;
    unsigned head, tail;
};
static inline unsigned xmit_pending(const xmit_ring* x) { return (x->head - x->tail) & (UART_XMIT_SIZE - 1); }
static inline unsigned xmit_space(const xmit_ring* x) { return (x->tail - x->head - 1) & (UART_XMIT_SIZE - 1); }
static inline bool xmit_empty(const xmit_ring* x) { return x->head == x->tail; }

// The TIOCGSERIAL/TIOCSSERIAL record.
struct serial_info {
    int type, line;
    unsigned port;
    int irq, flags, xmit_fifo_size, custom_divisor, baud_base;
    unsigned short close_delay;
    char io_type, reserved_char;
    int hub6;
    unsigned short closing_wait, closing_wait2;
    unsigned iomem_base;
    unsigned short iomem_reg_shift;
    unsigned port_high;
    unsigned long iomap_base;
};
static_assert(sizeof(serial_info) == 60);
static_assert(__builtin_offsetof(serial_info, iomem_base) == 44);

struct uart_line_state {
    tty_port port;  // flip buffer, the open tty and the open count
    xmit_ring xmit;
    ::uart_port* uart_port;
    int pm_state;
};

struct serial_driver {
    void* owner;
    const char* driver_name;
    const char* dev_name;
    int major;
    int minor;
    int nr;
    console* cons;
    uart_line_state* state;
    ::tty_driver* tty_driver;
};

extern "C" {
__must_check int uart_register_driver(serial_driver* drv);
void uart_unregister_driver(serial_driver* drv);
__must_check int uart_add_one_port(serial_driver* drv, uart_port* port);
__must_check int uart_remove_one_port(serial_driver* drv, uart_port* port);
int uart_match_port(const uart_port* a, const uart_port* b);
// System sleep of one port: stops (or arms as a wake-up source) and
// restarts it; both return 0.
int uart_suspend_port(serial_driver* drv, uart_port* port);
int uart_resume_port(serial_driver* drv, uart_port* port);

// The terminal driver's operations of every serial line.
extern const tty_ops uart_ops;
// The console's terminal device: the driver and line behind /dev/console.
tty_driver* uart_console_device(console* co, int* index);

// Helpers of UART drivers.
void uart_insert_char(uart_port* port, unsigned status, unsigned overrun, unsigned ch, char flag);
// Modem-status changes, from interrupt handlers with the port lock held.
void uart_handle_cts_change(uart_port* port, unsigned level);
void uart_handle_dcd_change(uart_port* port, unsigned level);
void uart_write_wakeup(uart_port* port);
unsigned uart_get_baud_rate(uart_port* port, ktermios* termios, const ktermios* old, unsigned min, unsigned max);
unsigned uart_get_divisor(uart_port* port, unsigned baud);
void uart_update_timeout(uart_port* port, unsigned cflag, unsigned baud);
void uart_console_write(uart_port* port, const char* s, unsigned count, void (*putchar)(uart_port*, int));
// A console's option text ("115200n8r") and the line settings it asks for.
void uart_parse_options(const char* options, int* baud, int* parity, int* bits, int* flow);
int uart_set_options(uart_port* port, console* co, int baud, int parity, int bits, int flow);
// The port a console uses: its own index when that port has hardware,
// else the first that has.
uart_port* uart_get_console(uart_port* ports, int nr, console* co);
}

// An early console's UART, set up from the command line before any driver:
// only the access method, address, register shift and clock are known.
struct early_uart_device {
    console* con;
    uart_port port;
    char options[16];  // the option text (or the probed rate), cut at 15
    unsigned baud;     // 0: keep the rate the firmware left
};

// Parses "NAME,ACCESS,ADDRESS[,OPTIONS]" or "NAME,0xADDRESS[,OPTIONS]" when
// the text starts with `match`, maps the registers, calls `setup` and
// registers the boot console if it installed a write routine.
int setup_earlycon(char* buf, const char* match, int (*setup)(early_uart_device* device, const char* options));
// An uncached mapping of the registers, or null.
void* earlycon_map(resource_size_t paddr, unsigned long size);
// The device of the active 8250 early console, or null.
extern early_uart_device* early_device;
int setup_early_serial8250_console(char* cmdline);
