// From the boot entry to the first user program.
//
// start_kernel brings every subsystem up in one fixed order on the boot CPU
// with interrupts off: each step may rely on everything before it and on
// nothing after it. rest_init then starts process 1 (kernel_init) and
// process 2 (kthreadd) and turns the boot context into CPU 0's idle task.
#include <asm/cpu-info.h>
#include <asm/irqflags.h>
#include <asm/setup.h>
#include <ulvek/reboot.h>
#include <ulvek/async.h>
#include <ulvek/binfmts.h>
#include <ulvek/bootmem.h>
#include <ulvek/bug.h>
#include <ulvek/cgroup.h>
#include <ulvek/completion.h>
#include <ulvek/console.h>
#include <ulvek/cpumask.h>
#include <ulvek/cpuset.h>
#include <ulvek/device.h>
#include <ulvek/firmware.h>
#include <ulvek/elevator.h>
#include <ulvek/err.h>
#include <ulvek/extable.h>
#include <ulvek/fcntl.h>
#include <ulvek/fs.h>
#include <ulvek/idr.h>
#include <ulvek/gfp.h>
#include <ulvek/init.h>
#include <ulvek/irq.h>
#include <ulvek/kernel.h>
#include <ulvek/list.h>
#include <ulvek/slab.h>
#include <ulvek/key.h>
#include <ulvek/kmod.h>
#include <ulvek/mm.h>
#include <ulvek/params.h>
#include <ulvek/preempt.h>
#include <ulvek/radix-tree.h>
#include <ulvek/random.h>
#include <ulvek/sched.h>
#include <ulvek/shmem_fs.h>
#include <ulvek/smp.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>
#include <ulvek/timekeeping.h>

#include "do_mounts.h"
#include <ulvek/export.h>

#define ULVEK_RELEASE "4.0.1"

extern "C" {
// Shared with /proc/version: external linkage despite const.
extern const char ulvek_banner[];
const char ulvek_banner[] = "Ulvek version " ULVEK_RELEASE " (" ULVEK_BUILDER ") (" ULVEK_COMPILER
                            ") #1 SMP " ULVEK_BUILD_TIME "\n";

// Read only while the kernel starts: later users have saved_command_line.
__initdata char boot_command_line[COMMAND_LINE_SIZE];
char* saved_command_line;
bool early_boot_irqs_disabled;
bool static_key_initialized;
task_struct* kthreadd_task;
int system_state = SYSTEM_BOOTING;
// Tells drivers to reset their devices first: a previous kernel may have
// left them running.
int reset_devices;
EXPORT_SYMBOL(reset_devices);
}

static constinit DECLARE_COMPLETION(kthreadd_done);

namespace {

char* initcall_command_line;  // refilled before each initcall level
char* static_command_line;    // cut up by the option parser

constexpr unsigned MAX_INIT_ARGS = 32;
constexpr unsigned MAX_INIT_ENVS = 32;

// Slot 33 of each vector takes the option that overflowed; start-up then
// panics (panic_later) before anything reads the vectors.
const char* argv_init[MAX_INIT_ARGS + 2] = {"init", nullptr};
const char* envp_init[MAX_INIT_ENVS + 2] = {"HOME=/", "TERM=ulvek", nullptr};
const char* panic_later;
const char* panic_param;

const char* execute_command;
const char* ramdisk_execute_command;

__initdata char tmp_cmdline[COMMAND_LINE_SIZE];
__initdata bool early_params_done;

// Puts back the "=" (and closes the gap of an opening quote) that the
// parser took out, so "name=value" is one string again.
int repair_env_string(char* param, char* val, const char*) {
    if (val) {
        if (val == param + strlen(param) + 1) {
            val[-1] = '=';
        } else if (val == param + strlen(param) + 2) {
            val[-2] = '=';
            memmove(val - 1, val, strlen(val) + 1);
        }
    }
    return 0;
}

// Options the table does not consume become the first program's
// environment ("name=value") or arguments (plain words).
int unknown_bootoption(char* param, char* val, const char* doing) {
    repair_env_string(param, val, doing);

    bool early_matched = false;
    for (const obs_kernel_param* p = __setup_start; p < __setup_end; ++p) {
        size_t n = strlen(p->str);
        if (!parameqn(param, p->str, n)) continue;
        if (p->early) {
            if (param[n] == '\0' || param[n] == '=') early_matched = true;
        } else if (p->setup_func(param + n)) {
            return 0;
        }
    }
    if (early_matched) return 0;

    // A dotted name belongs to a module that is not built in.
    const char* dot = strchr(param, '.');
    if (dot && (!val || dot < val)) return 0;

    if (panic_later) return 0;

    if (val) {
        // "name=" after the repair: a quoted value has moved one place left,
        // so val no longer marks where the name ends.
        size_t namelen = static_cast<size_t>(strchr(param, '=') - param) + 1;
        unsigned i;
        for (i = 0; envp_init[i]; ++i) {
            if (i == MAX_INIT_ENVS) {
                panic_later = "env";
                panic_param = param;
            }
            if (strncmp(param, envp_init[i], namelen) == 0) break;
        }
        envp_init[i] = param;
    } else {
        unsigned i;
        for (i = 0; argv_init[i]; ++i) {
            if (i == MAX_INIT_ARGS) {
                panic_later = "init";
                panic_param = param;
            }
        }
        argv_init[i] = param;
    }
    return 0;
}

// Words after "--" always go to the first program as arguments.
int set_init_arg(char* param, char* val, const char* doing) {
    if (panic_later) return 0;
    repair_env_string(param, val, doing);
    unsigned i = 0;
    for (; argv_init[i]; ++i) {
        if (i == MAX_INIT_ARGS) {
            panic_later = "init";
            panic_param = param;
            return 0;
        }
    }
    argv_init[i] = param;
    return 0;
}

int do_early_param(char* param, char* val, const char*) {
    for (const obs_kernel_param* p = __setup_start; p < __setup_end; ++p) {
        if ((p->early && parameq(param, p->str)) ||
            (strcmp(param, "console") == 0 && strcmp(p->str, "earlycon") == 0)) {
            if (p->setup_func(val) != 0) pr_warn("Malformed early option '%s'\n", param);
        }
    }
    return 0;
}

int __init set_reset_devices(char*) {
    reset_devices = 1;
    return 1;
}
__setup("reset_devices", set_reset_devices);

int __init init_setup(char* str) {
    execute_command = str;
    // Arguments collected before "init=" belong to the previous program.
    for (unsigned i = 1; i < MAX_INIT_ARGS; ++i) argv_init[i] = nullptr;
    return 1;
}
__setup("init=", init_setup);

int __init rdinit_setup(char* str) {
    ramdisk_execute_command = str;
    for (unsigned i = 1; i < MAX_INIT_ARGS; ++i) argv_init[i] = nullptr;
    return 1;
}
__setup("rdinit=", rdinit_setup);

int __init debug_kernel(char*) {
    console_level = 10;
    return 0;
}
early_param("debug", debug_kernel);

int __init quiet_kernel(char*) {
    console_level = 4;
    return 0;
}
early_param("quiet", quiet_kernel);

int __init loglevel(char* str) {
    int level;
    if (get_option(&str, &level)) {
        console_level = level;
        return 0;
    }
    return -EINVAL;
}
early_param("loglevel", loglevel);

// The three command-line copies, each sized to its text, on their own cache
// lines and above the first 16 MiB where possible.
constexpr unsigned long CMDLINE_ALIGN = 64;
constexpr unsigned long CMDLINE_GOAL = 16UL << 20;

char* __init alloc_cmdline_copy(const char* text) {
    return static_cast<char*>(__alloc_bootmem(strlen(text) + 1, CMDLINE_ALIGN, CMDLINE_GOAL));
}

void __init setup_command_line(const char* command_line) {
    saved_command_line = alloc_cmdline_copy(boot_command_line);
    initcall_command_line = alloc_cmdline_copy(boot_command_line);
    static_command_line = alloc_cmdline_copy(command_line);
    strcpy(saved_command_line, boot_command_line);
    strcpy(static_command_line, command_line);
}

initcall_t* const initcall_levels[] = {
    __initcall0_start, __initcall1_start, __initcall2_start, __initcall3_start, __initcall4_start,
    __initcall5_start, __initcall6_start, __initcall7_start, __initcall_end,
};

// The parser names level 0 "early".
const char* const initcall_level_names[] = {
    "early", "core", "postcore", "arch", "subsys", "fs", "device", "late",
};

void do_initcall_level(int level) {
    strcpy(initcall_command_line, saved_command_line);
    // The parser has reported each bad option itself; start-up goes on.
    ignore_result(parse_args(initcall_level_names[level], initcall_command_line, __start___param,
               __stop___param - __start___param, level, level, repair_env_string));
    for (initcall_t* fn = initcall_levels[level]; fn < initcall_levels[level + 1]; ++fn)
        do_one_initcall(*fn);
}

void do_initcalls() {
    for (int level = 0; level < static_cast<int>(ARRAY_SIZE(initcall_levels)) - 1; ++level)
        do_initcall_level(level);
}

void do_pre_smp_initcalls() {
    for (initcall_t* fn = __initcall_start; fn < __initcall0_start; ++fn) do_one_initcall(*fn);
}

void kernel_init_freeable() {
    wait_for_completion(&kthreadd_done);
    // The scheduler can block now: allocations may sleep, start I/O and
    // call file systems (reclaim and the OOM killer need all three).
    gfp_allowed_mask = gfp_all_bits;
    cpuset_init_current_mems_allowed();
    ignore_result(set_cpus_allowed_ptr(current, cpu_possible_mask));
    // The first user process receives Ctrl-Alt-Del's signal.
    cad_pid = get_pid(task_pid(current));
    smp_prepare_cpus(setup_max_cpus);
    do_pre_smp_initcalls();
    smp_init();
    sched_init_smp();

    // Basic set-up: what every initcall may rely on.
    cpuset_init_smp();
    usermodehelper_init();
    shmem_init();
    driver_init();
    init_irq_proc();
    __usermodehelper_set_disable_depth(0);
    do_initcalls();
    random_int_secret_init();

    if (sys_open("/dev/console", O_RDWR, 0) < 0) pr_err("Warning: unable to open an initial console.\n");
    sys_dup(0);
    sys_dup(0);

    if (!ramdisk_execute_command) ramdisk_execute_command = "/init";
    if (sys_access(ramdisk_execute_command, F_OK) != 0) {
        ramdisk_execute_command = nullptr;
        prepare_namespace();
    }
    load_default_modules();
}

int run_init_process(const char* path) {
    argv_init[0] = path;
    return do_execve(getname_kernel(path), argv_init, envp_init);
}

void free_initmem() {
    prom_free_prom_memory();
    free_reserved_area(__init_begin, __init_end, POISON_FREE_INITMEM, "unused kernel");
}

int try_to_run_init_process(const char* path) {
    int ret = run_init_process(path);
    if (ret && ret != -ENOENT)
        pr_err("Starting init: %s exists but couldn't execute it (error %d)\n", path, ret);
    return ret;
}

int kernel_init(void*) {
    kernel_init_freeable();
    async_synchronize_full();
    free_initmem();
    system_state = SYSTEM_RUNNING;
    firmware_root_ready();
    flush_delayed_fput();

    if (ramdisk_execute_command) {
        int ret = run_init_process(ramdisk_execute_command);
        if (!ret) return 0;
        pr_err("Failed to execute %s (error %d)\n", ramdisk_execute_command, ret);
    }
    if (execute_command) {
        int ret = run_init_process(execute_command);
        if (!ret) return 0;
        panic("Requested init %s failed (error %d).", execute_command, ret);
    }
    if (!try_to_run_init_process("/sbin/init") || !try_to_run_init_process("/etc/init") ||
        !try_to_run_init_process("/bin/init") || !try_to_run_init_process("/bin/sh"))
        return 0;
    panic("No working init found.  Try passing init= option to kernel. "
          "See Ulvek Documentation/init.txt for guidance.");
}

__attribute__((noreturn)) void rest_init() {
    rcu_scheduler_starting();
    // Without these two nothing else can start: a box too small to fork
    // them stops here, not at the first thread someone creates.
    int pid = kernel_thread(kernel_init, nullptr, CLONE_FS);
    if (pid < 0) panic("Cannot start init (error %d)", pid);
    pid = kernel_thread(kthreadd, nullptr, CLONE_FS | CLONE_FILES);
    if (pid < 0) panic("Cannot start kthreadd (error %d)", pid);
    kthreadd_task = find_task_by_pid_ns(pid, &init_pid_ns);
    complete(&kthreadd_done);
    init_idle_bootup_task(current);
    schedule_preempt_disabled();
    cpu_startup_entry(1);
}

}  // namespace

void __init parse_early_param() {
    if (early_params_done) return;
    strlcpy(tmp_cmdline, boot_command_line, COMMAND_LINE_SIZE);
    ignore_result(parse_args("early options", tmp_cmdline, nullptr, 0, 0, 0, do_early_param));
    early_params_done = true;
}

namespace {

// Start-up functions not to run, by name ("initcall_blacklist=a,b"): a
// way round one that hangs or crashes the box. The entries live in boot
// memory for good.
struct blacklist_entry {
    list_link link;
    char name[];
};
constinit LIST_HEAD(blacklisted_initcalls);

int __init initcall_blacklist(char* str) {
    char* names = str;
    while (char* name = strsep(&names, ",")) {
        if (!*name) continue;
        printk(KERN_DEBUG "blacklisting initcall %s\n", name);
        size_t len = strlen(name) + 1;
        auto* e = static_cast<blacklist_entry*>(__alloc_bootmem_nopanic(sizeof(blacklist_entry) + len, 4, 0));
        if (!e) break;
        memcpy(e->name, name, len);
        list_add(&e->link, &blacklisted_initcalls);
    }
    return 0;  // declined: the option also reaches the first program
}
__setup("initcall_blacklist=", initcall_blacklist);

// Whether symbol is the start-up function `name`: the same text, or the
// C++ symbol of a function of that name taking nothing (at file scope,
// "_Z<len><name>v", or in a namespace, "..<len><name>Ev").
bool names_function(const char* symbol, const char* name) {
    if (!strcmp(symbol, name)) return true;
    if (strncmp(symbol, "_Z", 2)) return false;
    char part[80];
    int n = snprintf(part, sizeof(part), "%zu%s", strlen(name), name);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(part)) return false;
    const char* at = strstr(symbol, part);
    if (!at) return false;
    at += n;
    return !strcmp(at, "v") || !strcmp(at, "Ev");
}

bool initcall_blacklisted(initcall_t fn) {
    if (list_empty(&blacklisted_initcalls)) return false;
    char* name = kasprintf(GFP_KERNEL, "%pf", fn);
    if (!name) return false;
    bool found = false;
    blacklist_entry* e;
    list_for_each_entry(e, &blacklisted_initcalls, link) {
        if (names_function(name, e->name)) {
            printk(KERN_DEBUG "initcall %s blacklisted\n", name);
            found = true;
            break;
        }
    }
    kfree(name);
    return found;
}

}  // namespace

// "initcall_debug": each start-up function logged with its result and time.
constinit bool initcall_debug;
core_param(initcall_debug, initcall_debug, bool, 0644);

namespace {

int do_one_initcall_debug(initcall_t fn) {
    printk(KERN_DEBUG "calling  %pF @ %i\n", fn, current->pid);
    const ktime_t calltime = ktime_get();
    const int ret = fn();
    const ktime_t delta = ktime_get() - calltime;
    printk(KERN_DEBUG "initcall %pF returned %d after %lld usecs\n", fn, ret, static_cast<long long>(delta >> 10));
    return ret;
}

}  // namespace

// Runs one start-up function and puts back what it left wrong: a changed
// pre-emption count, or interrupts left off.
int do_one_initcall(initcall_t fn) {
    if (initcall_blacklisted(fn)) return -EPERM;
    const u32 count = preempt_count();
    const int ret = initcall_debug ? do_one_initcall_debug(fn) : fn();

    char msgbuf[64] = "";
    if (preempt_count() != count) {
        strlcat(msgbuf, "preemption imbalance ", sizeof(msgbuf));
        current_thread_info()->preempt_count = count;
    }
    if (irqs_disabled()) {
        strlcat(msgbuf, "disabled interrupts ", sizeof(msgbuf));
        local_irq_enable();
    }
    WARN(msgbuf[0], "initcall %pF returned with %s\n", fn, msgbuf);
    return ret;
}

extern "C" __attribute__((noreturn)) void start_kernel() {
    char* command_line;

    set_task_stack_end_magic(&init_task);
    smp_setup_processor_id();
    cgroup_init_early();
    cpuset_init_current_mems_allowed();

    local_irq_disable();
    early_boot_irqs_disabled = true;

    unsigned cpu = current_thread_info()->cpu;
    set_cpu_online(cpu, true);
    set_cpu_active(cpu, true);
    set_cpu_present(cpu, true);
    set_cpu_possible(cpu, true);

    printk(KERN_NOTICE "%s", ulvek_banner);
    setup_arch(&command_line);
    mm_init_cpumask_clear(&init_mm);
    setup_command_line(command_line);
    setup_nr_cpu_ids();
    setup_per_cpu_areas();
    smp_prepare_boot_cpu();

    build_all_zonelists(nullptr, nullptr);
    page_alloc_init();

    printk(KERN_NOTICE "Kernel command line: %s\n", boot_command_line);
    parse_early_param();
    char* after_dashes = parse_args("Booting kernel", static_command_line, __start___param,
                                    __stop___param - __start___param, -1, -1, unknown_bootoption);
    if (!IS_ERR_OR_NULL(after_dashes))
        ignore_result(parse_args("Setting init args", after_dashes, nullptr, 0, -1, -1, set_init_arg));
    static_key_initialized = true;

    setup_log_buf(0);
    pidhash_init();
    vfs_caches_init_early();
    sort_main_extable();
    trap_init();
    mem_init();
    kmem_cache_init();
    percpu_init_late();
    vmalloc_init();
    sched_init();
    if (WARN(!irqs_disabled(), "Interrupts were enabled *very* early, fixing it\n")) local_irq_disable();
    idr_init_cache();
    rcu_init();
    radix_tree_init();
    early_irq_init();
    init_IRQ();
    tick_init();
    init_timers();
    hrtimers_init();
    softirq_init();
    timekeeping_init();
    time_init();
    call_function_init();
    WARN(!irqs_disabled(), "Interrupts were enabled early\n");
    early_boot_irqs_disabled = false;
    local_irq_enable();

    kmem_cache_init_late();
    console_init();
    if (panic_later) panic("Too many boot %s vars at `%s'", panic_later, panic_param);

    setup_per_cpu_pageset();
    sched_clock_init();
    calibrate_delay();
    pidmap_init();
    anon_vma_init();
    thread_info_cache_init();
    cred_init();
    fork_init(totalram_pages);
    proc_caches_init();
    buffer_init();
    key_init();
    vfs_caches_init(totalram_pages);
    signals_init();
    page_writeback_init();
    proc_root_init();
    nsfs_init();
    cgroup_init();
    cpuset_init();

    set_cpu_delay_loops(loops_per_jiffy);
    check_bugs32();

    rest_init();
}
