// Delay-loop calibration.
#include <asm/setup.h>

// Iterations of the two-instruction delay loop per jiffy; a safe low value
// until calibration runs.
unsigned long loops_per_jiffy = 1 << 12;

void calibrate_delay() {}
