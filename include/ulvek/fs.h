// The file-system core's start-up steps.
#pragma once

#include <ulvek/compiler.h>

#include <ulvek/path.h>

// An open file: the fields the library reads; the file layer extends it.
struct file {
    path f_path;
};

struct filename;

extern "C" {
void vfs_caches_init_early();
void vfs_caches_init(unsigned long mempages);
void buffer_init();
void nsfs_init();
void proc_root_init();
void flush_delayed_fput();
__must_check filename* getname_kernel(const char* name);
}
