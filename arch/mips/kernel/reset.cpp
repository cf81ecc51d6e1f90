// Machine-control hooks that the platform fills.
#include <ulvek/reboot.h>

extern "C" {
// Each machine_ function calls its hook if the platform set one, and otherwise simply returns to
// its caller.
void (*_machine_restart)(char* command);
void (*_machine_halt)();
void (*pm_power_off)();
}

void machine_restart(char* command) {
    if (_machine_restart) _machine_restart(command);
}

void machine_halt() {
    if (_machine_halt) _machine_halt();
}

void machine_power_off() {
    if (pm_power_off) pm_power_off();
}
