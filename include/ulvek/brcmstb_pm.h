// The platform's system sleep: wake-up sources, the standby flags and the
// low-level routines that run while memory is in self-refresh.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/types.h>

// brcm_pm_standby_flags bits.
constexpr unsigned long BRCM_STANDBY_TIMER = 0x1;      // the wake-up timer wakes the box
constexpr unsigned long BRCM_STANDBY_LONG_DELAY = 0x2; // 120 s delays
constexpr unsigned long BRCM_STANDBY_VERBOSE = 0x4;    // progress characters on the UART
constexpr unsigned long BRCM_STANDBY_TEST = 0x8;       // wait instead of sleeping
constexpr unsigned long BRCM_STANDBY_OPT0 = 0x10;      // standby option bit 0
constexpr unsigned long BRCM_STANDBY_NO_MEMC_WAIT = 0x20;

// A wake-up source's operations, each taking its cookie; any may be null.
struct brcm_wakeup_ops {
    int (*enable)(void* cookie);
    int (*disable)(void* cookie);
    int (*poll)(void* cookie);  // nonzero: this source woke the box
};

enum class brcm_wakeup_call { enable, disable, poll };

extern "C" {
extern const brcm_wakeup_ops brcm_timer_wakeup_ops;

int brcm_pm_wakeup_register(const brcm_wakeup_ops* ops, void* cookie, const char* name);
int brcm_pm_wakeup_unregister(const brcm_wakeup_ops* ops, void* cookie);
void brcm_pm_wakeup_source_enable(u32 bits, int enable);
int brcm_pm_wakeup_get_status(u32 bits);
int brcm_pm_deep_sleep();

// The standby loop's side of the list and the controller.
bool brcm_pm_wakeup_listed(const brcm_wakeup_ops* ops, void* cookie);
void brcm_pm_wakeup_call(brcm_wakeup_call which, int* any);
u32 brcm_pm_wakeup_mask_status();
// Pending wake-up bits masked neither before the sleep nor now.
u32 brcm_pm_wakeup_unclaimed(u32 mask_before);

// Low-level routines.
int brcm_pm_standby_asm(int icache_line, unsigned long vector, int vector_len, unsigned long flags);
int brcm_pm_s3_standby(int dcache_line, unsigned long flags);
int brcm_pm_s3_standby_asm(unsigned long flags, int dcache_line);
void s3_reentry();
void brcm_pm_save_restore_rts(u32 base, u32* buffer, int restore);
}
