// Start-up steps that start_kernel and kernel_init call in other subsystems.
// Each is defined in the folder of the subsystem that owns it.
#pragma once

#include <ulvek/init.h>
#include <ulvek/types.h>

struct completion {
    unsigned int done;
};

struct filename;

extern "C" {
// Start-up options and initcalls.
void parse_early_param();
int do_one_initcall(initcall_t fn);
int get_option(char** str, int* pint);

// Process core.
void wait_for_completion(completion* x);
void complete(completion* x);
void smp_prepare_cpus(unsigned int max_cpus);
void smp_init();

// Deferred work, log, parameters.
void setup_log_buf(int early);
void sort_main_extable();
void usermodehelper_init();
void __usermodehelper_set_disable_depth(int depth);
void async_synchronize_full();

// Library.
void idr_init_cache();
void radix_tree_init();

// Devices and terminals.
void console_init();
void driver_init();
void random_int_secret_init();
void init_irq_proc();

// Keys, control groups.
void key_init();
void cgroup_init_early();
void cgroup_init();
void cpuset_init();
void cpuset_init_smp();

// Memory.
void shmem_init();
void free_reserved_area(void* start, void* end, int poison, const char* s);

// Files and programs.
long sys_open(const char* filename, int flags, int mode);
long sys_dup(unsigned int fildes);
long sys_access(const char* filename, int mode);
void flush_delayed_fput();
filename* getname_kernel(const char* name);
int do_execve(filename* name, const char* const* argv, const char* const* envp);
void prepare_namespace();
void load_default_modules();

// Platform.
void prom_free_prom_memory();
void set_cpu_delay_loops(unsigned long lpj);
}
