// The architecture's timers: the platform's clock measurement and clock
// source, then this CPU's Count/Compare clock-event device.
#include <ulvek/brcmstb.h>
#include <ulvek/clocksource.h>
#include <asm/time.h>
#include <ulvek/irq.h>


void time_init() {
    plat_time_init();
    r4k_clockevent_init();
}
