// Shared memory (tmpfs).
#pragma once

extern "C" {
void shmem_init();
}
