// Taking over from the boot firmware: its call entry, the chip check, the
// environment variables, the early UART, the memory regions of the first
// memory controller and the platform's machine-control hooks.
#include <asm/addrspace.h>
#include <asm/bootinfo.h>
#include <asm/break.h>
#include <asm/brcmstb.h>
#include <asm/entry_regs.h>
#include <asm/fw/cfe.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/setup.h>
#include <asm/smp-ops.h>
#include <asm/tlbmisc.h>
#include <asm/traps.h>
#include <ulvek/brcmstb.h>
#include <ulvek/console.h>
#include <ulvek/export.h>
#include <ulvek/hexdump.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/mount.h>
#include <ulvek/notifier.h>
#include <ulvek/reboot.h>
#include <ulvek/root_dev.h>
#include <ulvek/string.h>

// The firmware's boot line; only start-up reads it.
__initdata char arcs_cmdline[COMMAND_LINE_SIZE];

extern "C" {
u8 brcm_primary_macaddr[6] = {0x00, 0x00, 0xde, 0xad, 0xbe, 0xef};
u32 brcm_eth0_no_mdio;
char brcm_eth0_phy[64];
char brcm_eth0_phyaddr[64];
u32 brcm_eth0_speed;
u32 brcm_dram0_size_mb;
u32 brcm_dram1_size_mb;
u32 brcm_dram1_ulvek_mb;
u32 brcm_dram1_start = 0x60000000;
char brcm_cfe_boardname[64];
u32 brcm_mtd_rootfs_start, brcm_mtd_rootfs_len;
u32 brcm_mtd_kernel_start, brcm_mtd_kernel_len;
u32 brcm_mtd_ocap_start, brcm_mtd_ocap_len;
u32 brcm_mtd_flash_size_mb;
char brcm_mtd_flash_type[64];
constinit unsigned int brcm_base_baud0 = 5062500;
constinit unsigned int brcm_base_baud = 5062500;
}

namespace {

constexpr u32 kEarlyUarts[] = {BCHP_UARTA_REG_START, BCHP_UARTB_REG_START, BCHP_UARTC_REG_START, 0};

enum : u32 { UART_TX = 0, UART_IER = 4, UART_FCR = 8, UART_LCR = 12, UART_MCR = 16, UART_LSR = 20 };
constexpr u32 UART_LCR_DLAB = 0x80;
constexpr u32 UART_LSR_THRE = 0x20;

constinit u32 brcm_early_uart;
__initdata char cfe_buf[4096];
constinit char brcm_system_type[64];

bool cfe_seal_valid() { return cfe_seal == CFE_EPTSEAL; }

// ---------------------------------------------------------------- environment

// How each variable the firmware may hold is taken over.
enum class env_kind { macaddr, mdio_mode, text, number, hex };

struct env_var {
    const char* name;
    env_kind kind;
    void* dest;
    unsigned size;  // of a text destination
};

// Read in this order; each variable that exists counts as found, whether
// or not its value is accepted.
constexpr env_var env_vars[] = {
    {"ETH0_HWADDR", env_kind::macaddr, brcm_primary_macaddr, 0},
    {"ETH0_MDIO_MODE", env_kind::mdio_mode, &brcm_eth0_no_mdio, 0},
    {"ETH0_PHY", env_kind::text, brcm_eth0_phy, sizeof(brcm_eth0_phy)},
    {"ETH0_PHYADDR", env_kind::text, brcm_eth0_phyaddr, sizeof(brcm_eth0_phyaddr)},
    {"ETH0_SPEED", env_kind::number, &brcm_eth0_speed, 0},
    {"DRAM0_SIZE", env_kind::number, &brcm_dram0_size_mb, 0},
    {"DRAM1_SIZE", env_kind::number, &brcm_dram1_size_mb, 0},
    {"CFE_BOARDNAME", env_kind::text, brcm_cfe_boardname, sizeof(brcm_cfe_boardname)},
    {"BOOT_FLAGS", env_kind::text, arcs_cmdline, sizeof(arcs_cmdline)},
    {"ULVEK_FFS_STARTAD", env_kind::hex, &brcm_mtd_rootfs_start, 0},
    {"ULVEK_FFS_SIZE", env_kind::hex, &brcm_mtd_rootfs_len, 0},
    {"ULVEK_PART_STARTAD", env_kind::hex, &brcm_mtd_kernel_start, 0},
    {"ULVEK_PART_SIZE", env_kind::hex, &brcm_mtd_kernel_len, 0},
    {"OCAP_PART_STARTAD", env_kind::hex, &brcm_mtd_ocap_start, 0},
    {"OCAP_PART_SIZE", env_kind::hex, &brcm_mtd_ocap_len, 0},
    {"FLASH_SIZE", env_kind::number, &brcm_mtd_flash_size_mb, 0},
    {"FLASH_TYPE", env_kind::text, brcm_mtd_flash_type, sizeof(brcm_mtd_flash_type)},
};

// Six bytes of two hexadecimal digits each at positions 3i and 3i + 1;
// the separators are not looked at. All six must parse.
void __init parse_macaddr(const char* s, u8* out) {
    if (strnlen(s, 17) < 17) return;  // never look past the value's end
    u8 mac[6];
    for (unsigned i = 0; i < 6; ++i)
        if (hex2bin(&mac[i], s + 3 * i, 1)) return;
    memcpy(out, mac, sizeof(mac));
}

// A number is stored only when the whole value was consumed.
void __init parse_number(const char* s, unsigned base, u32* out) {
    char* end;
    unsigned long v = simple_strtoul(s, &end, base);
    if (end != s && *end == '\0') *out = static_cast<u32>(v);
}

void __init take_env_var(const env_var& v, const char* value) {
    switch (v.kind) {
    case env_kind::macaddr:
        parse_macaddr(value, static_cast<u8*>(v.dest));
        break;
    case env_kind::mdio_mode:
        if (strcmp(value, "boot") == 0 || strcmp(value, "0") == 0) *static_cast<u32*>(v.dest) = 1;
        break;
    case env_kind::text:
        strlcpy(static_cast<char*>(v.dest), value, v.size);
        break;
    case env_kind::number:
        parse_number(value, 0, static_cast<u32*>(v.dest));
        break;
    case env_kind::hex:
        parse_number(value, 16, static_cast<u32*>(v.dest));
        break;
    }
}

void __init read_env_vars() {
    pr_info("Fetching vars from bootloader... ");
    if (!cfe_seal_valid()) {
        pr_cont("none present, using defaults.\n");
        return;
    }
    int found = 0;
    for (const env_var& v : env_vars) {
        if (cfe_getenv(v.name, cfe_buf, sizeof(cfe_buf)) != 0) continue;
        ++found;
        take_env_var(v, cfe_buf);
    }
    pr_cont("found %d vars.\n", found);
}

// ---------------------------------------------------------------- early UART

// "console=": from its "c" on, the first digit 0-3 before a blank picks
// the UART; the empty slot (3) and anything else give UART 0.
u32 __init pick_early_uart() {
    const char* p = strstr(arcs_cmdline, "console=");
    unsigned idx = 0;
    for (; p && *p && *p != ' '; ++p) {
        if (*p >= '0' && *p <= '3') {
            idx = *p - '0';
            break;
        }
    }
    return kEarlyUarts[idx] ? kEarlyUarts[idx] : kEarlyUarts[0];
}

void __init setup_early_uart(u32 base) {
    BDEV_WR(base + UART_LCR, 3);  // 8 data bits, no parity, 1 stop bit
    BDEV_WR(base + UART_IER, 0);
    BDEV_WR(base + UART_FCR, 0);
    BDEV_WR(base + UART_MCR, 3);
    u32 divisor = (brcm_base_baud0 + 115200 / 2) / 115200;  // 115200 baud, rounded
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

// ---------------------------------------------------------------- memory

// DRAM below 256 MB aliases at its size: a word written at the start shows
// up again one DRAM size further on.
u32 __init probe_memory_size() {
    volatile u32* base = reinterpret_cast<volatile u32*>(KSEG0);
    u32 found = 256;
    for (u32 mb = 4; mb <= 128; mb <<= 1) {
        volatile u32* far = reinterpret_cast<volatile u32*>(KSEG0 + (mb << 20));
        *base = 0xdeadbeef;
        if (*far != 0xdeadbeef) continue;
        *base = 0xfeedcafe;
        if (*far == 0xfeedcafe) {
            found = mb;
            break;
        }
    }
    return found;
}

inline void flush_dcache_line(unsigned long addr) {
    __asm__ __volatile__(".set push\n\t.set noreorder\n\tcache 0x15, 0(%0)\n\t.set pop" ::"r"(addr)
                         : "memory");
}

void __init board_get_ram_size(u32* dram0, u32* dram1) {
    if (*dram0) {
        pr_info("Using %lu MB + %lu MB RAM (from CFE)\n", static_cast<unsigned long>(*dram0),
                static_cast<unsigned long>(*dram1));
        return;
    }
    pr_info("Probing system memory size... ");
    unsigned long flags;
    local_irq_save(flags);
    flush_dcache_line(KSEG0);
    volatile u32* base = reinterpret_cast<volatile u32*>(KSEG0);
    u32 saved = *base;
    u32 mb = probe_memory_size();
    *base = saved;
    flush_dcache_line(KSEG0);
    local_irq_restore(flags);
    pr_cont("found %u MB\n", mb);
    *dram0 = mb;
}

void __init add_dram0_regions() {
    u32 low = min<u32>(brcm_dram0_size_mb, 256);
    add_memory_region(0, low << 20, BOOT_MEM_RAM);
    if (brcm_dram0_size_mb <= 256) return;

    plat_wired_tlb_setup();
    u32 rest = brcm_dram0_size_mb - 256;
    u32 upper = min<u32>(rest, 768);
    add_memory_region(0x20000000, upper << 20, BOOT_MEM_RAM);
    rest -= upper;
    if (rest && !brcm_dram1_size_mb) {
        pr_info("MEMC0 split: %lu MB -> Ulvek; %lu MB -> extra bmem\n",
                static_cast<unsigned long>(brcm_dram0_size_mb - rest),
                static_cast<unsigned long>(rest));
        // The leftover lies above what the kernel got at 0x20000000.
        brcm_dram1_size_mb = rest;
        brcm_dram1_start = 0x20000000 + (upper << 20);
    }
}

// "memc1=" from the firmware's line, else from the built-in default.
void __init find_memc1_option() {
    const char* p = strstr(arcs_cmdline, "memc1=");
    if (!p) p = strstr(builtin_cmdline, "memc1=");
    if (p) brcm_dram1_ulvek_mb = static_cast<u32>(memparse(p + 6, nullptr) >> 20);
}

void brcm_machine_restart_mips(char* command) { brcm_machine_restart(command); }

// The platform's NMI handler, called from the NMI chain before the report.
using brcm_nmi_fn = void (*)(entry_regs*);
constinit brcm_nmi_fn brcm_nmi_handler = nullptr;

int brcm_nmi_notifier(notifier*, unsigned long, void* data) {
    if (brcm_nmi_handler) brcm_nmi_handler(static_cast<entry_regs*>(data));
    return 0;
}

constinit notifier brcm_nmi_nb = {brcm_nmi_notifier, nullptr, 0};

}  // namespace

// The chain links the block itself, so it goes on the chain once: a second
// insertion would make the chain loop.
void brcm_set_nmi_handler(void (*fn)(entry_regs* regs)) {
    static bool registered;
    brcm_nmi_handler = fn;
    if (registered) return;
    registered = true;
    ignore_result(register_nmi_notifier(&brcm_nmi_nb));
}
EXPORT_SYMBOL(brcm_set_nmi_handler);

int hex(char c) { return hex_to_bin(c); }

void prom_putchar(char c) {
    if (!brcm_early_uart) return;
    while (!(BDEV_RD(brcm_early_uart + UART_LSR) & UART_LSR_THRE)) {
    }
    BDEV_WR(brcm_early_uart + UART_TX, static_cast<u8>(c));
}

void __init prom_init() {
    cfe_init(cfe_handle, cfe_entry);
    bchip_check_compat();
    brcmstb_cpu_setup();
    // The root is mounted read-write unless "ro" says otherwise.
    root_mountflags &= ~MS_RDONLY;
    ROOT_DEV = ROOT_DEV_FIRST_SCSI_PARTITION;
    bchip_set_features();

    read_env_vars();

    setup_early_uart(pick_early_uart());
    register_early_console(early_console_out);

    if (strstr(arcs_cmdline, "ubiroot"))
        strlcat(arcs_cmdline, " ubi.mtd=rootfs rootfstype=ubifs root=ubi0:rootfs", COMMAND_LINE_SIZE);
    find_memc1_option();

    pr_info("Options: moca=%d sata=%d pcie=%d usb=%d\n", brcm_moca_enabled, brcm_sata_enabled,
            brcm_pcie_enabled, brcm_usb_enabled);

    bchip_early_setup();
    board_pinmux_setup();
    board_get_ram_size(&brcm_dram0_size_mb, &brcm_dram1_size_mb);
    add_dram0_regions();

    if (brcm_dram1_ulvek_mb) {
        pr_warn("warning: MEMC1 is not available on this system; ignoring\n");
        brcm_dram1_ulvek_mb = 0;
    }

    board_ebase_setup = bmips_ebase_setup;
    register_smp_ops(&bmips43xx_smp_ops);
}

// Empty on purpose: this platform keeps no firmware memory to hand back.
void prom_free_prom_memory() {}

void __init plat_mem_setup() {
    _machine_restart = brcm_machine_restart_mips;
    _machine_halt = brcm_machine_halt;
    pm_power_off = brcm_machine_halt;
    brcm_wraparound_check();
    panic_timeout = 180;
    // The first UART at the firmware's speed, unless "console=" (parsed
    // later, and then taking the slot) names another.
    static char uart_options[] = "115200";
    add_preferred_console("ttyS", 0, uart_options);
}

const char* get_system_type() {
    u32 id = BDEV_RD(BCHP_SUN_TOP_CTRL_CHIP_FAMILY_ID);
    u32 chip, family;
    if (id >> 28) {
        chip = id >> 16;
        family = id >> 24;
    } else {
        chip = id >> 8;
        family = (id >> 24) & 0xf ? (id >> 20) & 0xff : (id >> 16) & 0xff;
    }
    const char* platform = family == 0x35 ? "DTV" : family == 0x76 ? "DVD" : "STB";
    snprintf(brcm_system_type, sizeof(brcm_system_type), "BCM%04x%02X %s platform", chip,
             (id & 0xff) + 0xa0, platform);
    return brcm_system_type;
}

// The kernel cannot run here: say why through the firmware's console and
// return to the firmware.
void cfe_die(const char* fmt, ...) {
    char msg[128];
    va_list args;
    va_start(args, fmt);
    vscnprintf(msg, sizeof(msg) - 2, fmt, args);
    va_end(args);
    strlcat(msg, "\r\n", sizeof(msg));

    if (cfe_seal_valid()) {
        write_c0_brcm_cmt_local(read_c0_brcm_cmt_local() & ~(1u << 12));
        int handle = cfe_getstdhandle(0);
        if (handle >= 0) {
            cfe_write(handle, reinterpret_cast<const unsigned char*>(msg),
                      static_cast<int>(strlen(msg)));
            // Give the firmware's console time to drain before it takes over.
            for (u32 i = 0; i < 0x7fffffff; ++i) __asm__ __volatile__("sync" ::: "memory");
            cfe_exit(0, 1);
            for (;;) {
            }
        }
    }
    // No firmware to print through: say it on UART 0, as the firmware's
    // console would have, before stopping.
    if (!brcm_early_uart) {
        setup_early_uart(kEarlyUarts[0]);
        register_early_console(early_console_out);
    }
    pr_err("%s", msg);
    bug_trap();
}
