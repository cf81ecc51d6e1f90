// Restart, halt and power-off requests.
#include <ulvek/reboot.h>

void emergency_restart() { machine_restart(nullptr); }
void kernel_restart(char* command) { machine_restart(command); }
void kernel_halt() { machine_halt(); }
void kernel_power_off() { machine_power_off(); }
