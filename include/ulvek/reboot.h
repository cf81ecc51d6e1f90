// Restart, halt and power-off.
#pragma once

extern "C" {
extern void (*_machine_restart)(char* command);
extern void (*_machine_halt)();
extern void (*pm_power_off)();

void machine_restart(char* command);
void machine_halt();
void machine_power_off();
void emergency_restart();
void kernel_restart(char* command);
void kernel_halt();
void kernel_power_off();

void __delay(unsigned long loops);
void __udelay(unsigned long us);
}

static inline void mdelay(unsigned long ms) {
    while (ms--) __udelay(1000);
}
