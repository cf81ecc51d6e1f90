// System V shared memory: the default limits and the exit hook.
#pragma once

struct task_struct;

constexpr unsigned long SHMMAX = 4278190079UL;  // largest segment, bytes (2^32 - 2^24 - 1)
constexpr unsigned long SHMALL = 4278190079UL;  // total, pages
constexpr int SHMMNI = 4096;                    // most segments
constexpr unsigned long SHMLBA = 0x40000;        // attach alignment

extern "C" {
// The task's created segments lose their creator; with shm_rmid_forced the
// unattached ones go.
void exit_shm(task_struct* task);
}
