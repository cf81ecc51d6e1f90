// Shared memory (tmpfs).
#pragma once

#include <ulvek/types.h>

struct file;

extern "C" {
void shmem_init();
// An unlinked shared-memory file of `size` bytes for a kernel user; its
// mmap shares the file's pages.
file* shmem_kernel_file_setup(const char* name, loff_t size, unsigned long flags);
// Pages of the file that exist in memory.
unsigned long shmem_file_resident_pages(file* f);
}
