// The architecture's part of start-up.
#pragma once

#define COMMAND_LINE_SIZE 4096

extern "C" {
// The platform's hooks: the firmware hand-off, then the memory map and the
// machine's restart and power-off paths.
void prom_init();
void plat_mem_setup();

void setup_arch(char** cmdline_p);
void trap_init();
void smp_prepare_boot_cpu();
void check_bugs32();
void calibrate_delay();
void prom_putchar(char c);
extern char arcs_cmdline[COMMAND_LINE_SIZE];
extern const char builtin_cmdline[COMMAND_LINE_SIZE];
void paging_init();
void cpu_cache_init();
extern unsigned long loops_per_jiffy;
// Hands the firmware's memory back once nothing calls the firmware any more.
void prom_free_prom_memory();
// The debugfs directory "mips" (null until created, or without debugfs).
extern struct dentry* mips_debugfs_dir;
}
