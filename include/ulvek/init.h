// Start-up sections, initcall levels and boot-option tables.
//
// Code and data marked __init live in sections that are freed before the
// first user program runs. Initcalls run level by level (early before the
// second CPU starts, then pure, core, postcore, arch, subsys, fs, device,
// late), in link order within a level.
#pragma once

#include <ulvek/compiler.h>

#define __init __section(".init.text") __cold
#define __initdata __section(".init.data")
#define __initconst __section(".init.rodata")

typedef int (*initcall_t)(void);

#define __define_initcall(fn, id)                                                       \
    static initcall_t __initcall_##fn##id __used __section(".initcall" #id ".init") = fn

#define early_initcall(fn) __define_initcall(fn, early)
#define pure_initcall(fn) __define_initcall(fn, 0)
#define core_initcall(fn) __define_initcall(fn, 1)
#define postcore_initcall(fn) __define_initcall(fn, 2)
#define arch_initcall(fn) __define_initcall(fn, 3)
#define subsys_initcall(fn) __define_initcall(fn, 4)
#define fs_initcall(fn) __define_initcall(fn, 5)
#define rootfs_initcall(fn) __define_initcall(fn, rootfs)
#define device_initcall(fn) __define_initcall(fn, 6)
#define late_initcall(fn) __define_initcall(fn, 7)
#define console_initcall(fn)                                                            \
    static initcall_t __initcall_##fn __used __section(".con_initcall.init") = fn
#define security_initcall(fn)                                                           \
    static initcall_t __initcall_##fn __used __section(".security_initcall.init") = fn

// A boot option: `str` is the name (ending in "=" when it takes a value).
struct obs_kernel_param {
    const char* str;
    int (*setup_func)(char*);
    int early;
};

#define __setup_param(str, unique_id, fn, early)                                        \
    static const char __setup_str_##unique_id[] __initconst __aligned(1) = str;         \
    static const obs_kernel_param __setup_##unique_id __used __section(".init.setup")   \
        __aligned(sizeof(long)) = {__setup_str_##unique_id, fn, early}

#define __setup(str, fn) __setup_param(str, fn, fn, 0)
#define early_param(str, fn) __setup_param(str, fn, fn, 1)

extern "C" {
extern const obs_kernel_param __setup_start[], __setup_end[];
extern initcall_t __initcall_start[], __initcall0_start[], __initcall1_start[],
    __initcall2_start[], __initcall3_start[], __initcall4_start[], __initcall5_start[],
    __initcall6_start[], __initcall7_start[], __initcall_end[];
extern initcall_t __con_initcall_start[], __con_initcall_end[];
extern initcall_t __security_initcall_start[], __security_initcall_end[];
extern char __init_begin[], __init_end[];
extern char _text[], _etext[], _sinittext[], _einittext[], _end[];
extern char __bss_start[], __bss_stop[];

extern char boot_command_line[];
// Boot option "initcall_debug": start-up and sleep callbacks are logged.
extern bool initcall_debug;
extern char* saved_command_line;

// Set by "reset_devices": drivers reset their devices before use.
extern int reset_devices;

// Runs the early options once, however many callers ask.
void parse_early_param();
int do_one_initcall(initcall_t fn);
}
