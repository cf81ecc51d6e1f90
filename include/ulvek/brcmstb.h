// The Broadcom set-top-box platform's services.
#pragma once

extern "C" {
void prom_init();
void plat_mem_setup();
void brcm_machine_restart(const char* command);
void brcm_machine_halt();
void brcm_pm_s3_cold_boot();
}
