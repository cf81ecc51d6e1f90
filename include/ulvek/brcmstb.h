// The Broadcom set-top-box platform's services.
#pragma once

#include <asm/bmips.h>
#include <asm/setup.h>
#include <ulvek/compiler.h>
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

// Chip features (the option-status register decides SATA and USB).
extern u32 brcm_sata_enabled, brcm_usb_enabled, brcm_pm_enabled;
extern u32 brcm_moca_enabled, brcm_pcie_enabled;
}

struct clocksource;
extern "C" {
extern unsigned int mips_hpt_frequency;
extern unsigned long brcm_cpu_khz;
extern clocksource clocksource_wktmr;
void plat_time_init();
u32 brcm_fixup_ticks(u32 ticks);
}
