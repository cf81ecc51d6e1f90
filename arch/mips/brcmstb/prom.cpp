// Taking over from the boot firmware: its environment, the early UART and
// the platform's machine-control hooks.
#include <asm/brcmstb.h>
#include <asm/fw/cfe.h>
#include <asm/setup.h>
#include <ulvek/brcmstb.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/reboot.h>
#include <ulvek/start.h>
#include <ulvek/string.h>

char arcs_cmdline[COMMAND_LINE_SIZE];

namespace {

constexpr unsigned kBaseBaud0 = 5062500;  // UART clock / 16
constexpr u32 kEarlyUarts[] = {BCHP_UARTA_REG_START, BCHP_UARTB_REG_START, BCHP_UARTC_REG_START, 0};

enum : u32 { UART_TX = 0, UART_IER = 4, UART_FCR = 8, UART_LCR = 12, UART_MCR = 16, UART_LSR = 20 };
constexpr u32 UART_LCR_DLAB = 0x80;
constexpr u32 UART_LSR_THRE = 0x20;

constinit u32 brcm_early_uart;
__initdata char cfe_buf[4096];

// "console=ttySn": the first digit 0-3 after the option picks the UART
// (3, the empty slot, and anything else give UART 0).
u32 __init pick_early_uart() {
    const char* p = strstr(arcs_cmdline, "console=");
    unsigned idx = 0;
    if (p) {
        for (p += 7; *p && *p != ' '; ++p) {
            if (*p >= '0' && *p <= '3') {
                idx = *p - '0';
                break;
            }
        }
    }
    return kEarlyUarts[idx] ? kEarlyUarts[idx] : kEarlyUarts[0];
}

void __init setup_early_uart(u32 base) {
    BDEV_WR(base + UART_LCR, 3);  // 8 data bits, no parity, 1 stop bit
    BDEV_WR(base + UART_IER, 0);
    BDEV_WR(base + UART_FCR, 0);
    BDEV_WR(base + UART_MCR, 3);
    u32 divisor = (kBaseBaud0 + 115200 / 2) / 115200;
    BDEV_WR(base + UART_LCR, 3 | UART_LCR_DLAB);
    BDEV_WR(base + UART_TX, divisor & 0xff);
    BDEV_WR(base + UART_IER, (divisor >> 8) & 0xff);
    BDEV_WR(base + UART_LCR, 3);
    brcm_early_uart = base;
}

void early_console_out(const char* s, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
        if (s[i] == '\n') prom_putchar('\r');
        prom_putchar(s[i]);
    }
}

void brcm_machine_restart_mips(char* command) { brcm_machine_restart(command); }

}  // namespace

void prom_putchar(char c) {
    if (!brcm_early_uart) return;
    while (!(BDEV_RD(brcm_early_uart + UART_LSR) & UART_LSR_THRE)) {
    }
    BDEV_WR(brcm_early_uart + UART_TX, static_cast<u8>(c));
}

void __init prom_init() {
    cfe_init(cfe_handle, cfe_entry);
    if (cfe_seal == CFE_EPTSEAL && cfe_getenv("BOOT_FLAGS", cfe_buf, sizeof(cfe_buf)) == 0)
        strlcpy(arcs_cmdline, cfe_buf, COMMAND_LINE_SIZE);
    setup_early_uart(pick_early_uart());
    register_early_console(early_console_out);
}

void prom_free_prom_memory() {}

void __init plat_mem_setup() {
    _machine_restart = brcm_machine_restart_mips;
    _machine_halt = brcm_machine_halt;
    pm_power_off = brcm_machine_halt;
    panic_timeout = 180;
}
