// The file-system core's start-up steps.
#pragma once

extern "C" {
void vfs_caches_init_early();
void vfs_caches_init(unsigned long mempages);
void buffer_init();
void nsfs_init();
void proc_root_init();
}
