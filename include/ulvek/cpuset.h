// CPU sets.
#pragma once

extern "C" {
void cpuset_init();
void cpuset_init_smp();
}

// Rebuilds the scheduling domains from the CPU sets after a CPU came
// online (true) or before it goes (false).
void cpuset_update_active_cpus(bool online);
