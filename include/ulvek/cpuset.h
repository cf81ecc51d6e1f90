// CPU sets.
#pragma once

extern "C" {
void cpuset_init();
void cpuset_init_smp();
}
