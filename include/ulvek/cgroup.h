// Control groups.
#pragma once

extern "C" {
void cgroup_init_early();
void cgroup_init();
}
