// The Broadcom set-top-box platform's services.
#pragma once

#include <asm/atomic.h>
#include <asm/bmips.h>
#include <asm/setup.h>
#include <ulvek/compiler.h>
#include <ulvek/list.h>
#include <ulvek/types.h>

// A reading of the 27 MHz wake-up timer: seconds and ticks within the second.
struct wktmr_time {
    u32 sec;
    u32 pre;
};

constexpr u32 WKTMR_FREQ = 27000000;

extern "C" {
const char* get_system_type();
__noreturn __printf(1, 2) void cfe_die(const char* fmt, ...);
int hex(char c);

void brcm_machine_restart(const char* command);
void brcm_machine_halt();
void brcm_pm_s3_cold_boot();
void brcm_wraparound_check();

// Chip and board set-up at the firmware hand-off.
void bchip_check_compat();
void bchip_set_features();
void bchip_early_setup();
void board_pinmux_setup();
void brcmstb_cpu_setup();
int brcm_alloc_macaddr(u8* buf);
// The OCAP partition the firmware names, and whether this is a DOCSIS
// platform (never on this box).
struct brcm_ocap_info {
    u32 ocap_part_start;
    u32 ocap_part_len;
    int docsis_platform;
};
void brcm_get_ocap_info(brcm_ocap_info* info);
// The box's fixed flash partitions (their count, the map in *parts).
struct mtd_partition;
int board_get_partition_map(const mtd_partition** parts);
// The flash chip selects as scanned at start-up, written back after S3.
void ebi_restore_settings();

// The wake-up timer as a start-up stopwatch.
void wktmr_read(wktmr_time* t);
u32 wktmr_elapsed(const wktmr_time* start);

// Platform variables taken from the firmware's environment.
extern u8 brcm_primary_macaddr[6];
extern u32 brcm_eth0_no_mdio;
extern char brcm_eth0_phy[64];
extern char brcm_eth0_phyaddr[64];
extern u32 brcm_eth0_speed;
extern u32 brcm_dram0_size_mb;
extern u32 brcm_dram1_size_mb;
extern u32 brcm_dram1_ulvek_mb;
extern u32 brcm_dram1_start;
extern char brcm_cfe_boardname[64];
extern u32 brcm_mtd_rootfs_start, brcm_mtd_rootfs_len;
extern u32 brcm_mtd_kernel_start, brcm_mtd_kernel_len;
extern u32 brcm_mtd_ocap_start, brcm_mtd_ocap_len;
extern u32 brcm_mtd_flash_size_mb;
extern char brcm_mtd_flash_type[64];
// The UARTs' base baud (their clock / 16): port 0, and ports 1 and 2.
extern unsigned int brcm_base_baud0, brcm_base_baud;

// Chip features (the option-status register decides SATA and USB).
extern u32 brcm_sata_enabled, brcm_usb_enabled, brcm_pm_enabled;
extern u32 brcm_moca_enabled, brcm_pcie_enabled;
}

struct clocksource;
extern "C" {
extern unsigned int mips_hpt_frequency;
extern unsigned long brcm_cpu_khz;
// The CPU clock after an external change of the base clock (the divisor
// aside), the 16.16 scale of timer ticks (0: none), and whether Count
// keeps its rate when the core is divided.
extern unsigned long brcm_adj_cpu_khz;
extern u32 fixup_ticks_ratio;
extern u32 fixed_counter_freq;
extern int cpu_div;
struct brcm_cpu_speed_request {
    int old_div, new_div;
    u32 old_base_khz, new_base_khz;
};
void brcm_set_cpu_speed(void* request);

struct entry_regs;
// Installs the handler the NMI chain calls with the interrupted frame
// (before the NMI report, which does not return).
extern "C" void brcm_set_nmi_handler(void (*fn)(entry_regs* regs));
// Divides the CPU clock by 1, 2, 4 or 8 on every CPU; -EINVAL otherwise.
__must_check int brcm_change_cpu_div(int div);
extern clocksource clocksource_wktmr;
void plat_time_init();
u32 brcm_fixup_ticks(u32 ticks);
}

// Platform clocks (one fixed table): enabling a clock enables its parent
// first; the operations gate the block behind it. A driver may hang one
// power-management callback on a clock by name.
using brcm_pm_cb_t = int (*)(int event, void* cookie);

struct clk {
    char name[16];
    s32 refcnt;  // enable count, never negative
    u32 rate;    // last rate set_rate accepted
    clk* parent;
    brcm_pm_cb_t callback;
    void* cookie;
    void (*disable)(u32 flags);
    void (*enable)(u32 flags);
    int (*set_rate)(unsigned long rate);
    u32 flags;  // ORed into the flags of this clock's and its parent's operations
    list_link link;  // on brcm_dyn_clk_list
};

// brcm_pm_flags bits.
constexpr u32 BRCM_PM_FLAG_S3 = 0x1;        // the suspend in progress is S3
constexpr u32 BRCM_PM_FLAG_ENET_WOL = 0x2;  // Ethernet wake-on-LAN armed
constexpr u32 BRCM_PM_FLAG_MOCA_WOL = 0x4;  // MoCA wake-on-LAN armed

extern "C" {
extern u32 brcm_pm_flags;
extern int suspend_state;  // 3 while an S3 suspend is under way
__must_check int brcm_pm_register_cb(const char* name, brcm_pm_cb_t cb, void* cookie);
__must_check int brcm_pm_unregister_cb(const char* name);
// Calls the clock's callback with a power-management event: its result, or
// -EINVAL when none is registered.
__must_check int brcm_pm_clk_notify(const char* name, int event);
void brcm_pm_sata3(int on);
clk* brcm_pm_clk_find(const char* name);
void bchip_usb_init();

// Power-management knobs (shown and set through the platform device's
// attributes) and the memory self-refresh timeout they program.
extern int brcm_pm_halt_mode;
extern int brcm_pm_ddr_timeout;
extern unsigned long brcm_pm_standby_flags;
extern unsigned long brcm_pm_standby_timeout;
extern u32 brcm_pm_time_at_wakeup[2];
void brcm_ddr_phy_initialize(int timeout);

// Instructions the core's emulation completed.
extern atomic_t brcm_rdhwr_count;
extern atomic_t brcm_unaligned_fp_count;
}
