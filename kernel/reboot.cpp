// Restart, halt and power-off: the orderly way down, the reboot system call
// and the "reboot=" boot option.
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <ulvek/argv_split.h>
#include <ulvek/cpu.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/kmod.h>
#include <ulvek/kmsg_dump.h>
#include <ulvek/mutex.h>
#include <ulvek/notifier.h>
#include <ulvek/printk.h>
#include <ulvek/reboot.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>
#include <ulvek/suspend.h>
#include <ulvek/syscalls.h>
#include <ulvek/workqueue.h>
#include <ulvek/pid.h>
#include <ulvek/signal.h>
#include <ulvek/sysctl.h>
#include <asm/cmpxchg.h>

// Hooks of the device model and the core shutdown code; absent until they exist.
extern "C" {
[[gnu::weak]] void device_shutdown();
[[gnu::weak]] void syscore_shutdown();
[[gnu::weak]] bool capable(int cap);
}

constinit int reboot_mode = REBOOT_COLD;
// Only a wish: it is stored as given and checked against the online CPUs in reboot_target_cpu().
constinit int reboot_cpu = 0;
constinit int reboot_force = 0;
// Stays 1 until a "reboot=" option is parsed, even an empty one.
constinit int reboot_default = 1;
constinit char reboot_type = 'a';
// Nonzero makes Ctrl-Alt-Del restart the machine directly; zero signals cad_pid instead. The
// reboot system call switches it.
constinit int C_A_D = 1;
constinit char poweroff_cmd[POWEROFF_CMD_PATH_LEN] = "/sbin/poweroff";
void (*pm_power_off_prepare)() = nullptr;

namespace {

constexpr int CAP_SYS_BOOT = 22;
constexpr int SIGINT_NR = 2;
// Longest restart command taken from user space, not counting the terminating NUL.
constexpr long RESTART2_MAX = 255;

// Its callers may sleep.
constinit blocking_notifier_chain reboot_notifier_list = BLOCKING_NOTIFIER_INIT(reboot_notifier_list);
// Atomic, unlike the list above, so handlers on it must not sleep.
constinit atomic_notifier_chain restart_handler_list = ATOMIC_NOTIFIER_INIT;
// guards: the commands of the reboot system call
DEFINE_MUTEX(reboot_mutex);

// Common first stage of restart, halt and power-off. Notifiers run first, while devices still work
// and system_state still holds its old value; user-mode helpers are then barred before the devices
// go down. It may sleep.
void prepare(unsigned long event, int state, char* command) {
    blocking_notifier_call_chain(&reboot_notifier_list, event, command);
    system_state = state;
    usermodehelper_disable();
    if (device_shutdown) device_shutdown();
}

void core_shutdown() {
    if (syscore_shutdown) syscore_shutdown();
}

// The machine layer returned: nothing is left to run, so stop here.
[[noreturn]] void stop_this_cpu_for_good() {
    pr_emerg("reboot: the machine did not stop; halting this CPU\n");
    // With interrupts off nothing can take the CPU out of the loop below.
    local_irq_disable();
    for (;;) {
    }
}

// A restart runs a blocking notifier chain, so ctrl_alt_del() leaves it to a work item instead of
// sleeping in its own context.
void deferred_cad(work_item*) { kernel_restart(nullptr); }
constinit DECLARE_WORK(cad_work, deferred_cad);

// Once forced, a later orderly request is forced too.
constinit bool poweroff_force;

char* poweroff_envp[] = {const_cast<char*>("HOME=/"), const_cast<char*>("PATH=/sbin:/bin:/usr/sbin:/usr/bin"),
                         nullptr};

// UMH_WAIT_EXEC waits only until the program has been started, so 0 means it was launched, not
// that the power will go off. A blank command gives argc 0 and -ENOENT, which the caller treats
// like any failed launch.
int run_poweroff_cmd() {
    int argc;
    char** argv = argv_split(gfp_kernel, poweroff_cmd, &argc);
    if (!argv) return -ENOMEM;
    int ret = argc ? call_usermodehelper(argv[0], argv, poweroff_envp, UMH_WAIT_EXEC) : -ENOENT;
    argv_free(argv);
    return ret;
}

// The forced path runs only when the command could not be launched. The flag is read here rather
// than when queued, so a forced request also counts for work that is still pending.
void poweroff_work_func(work_item*) {
    int ret = run_poweroff_cmd();
    if (ret && read_once(poweroff_force)) {
        pr_warn("reboot: Failed to start orderly shutdown: forcing the issue\n");
        sys_sync();  // write everything back before the power goes
        kernel_power_off();
    }
}
constinit DECLARE_WORK(poweroff_work, poweroff_work_func);

}  // namespace

// Parses a comma-separated list in which an option's first letter decides and unknown ones are
// skipped. For example, "warm,smp1,force" sets REBOOT_WARM, CPU 1 and reboot_force. Later options
// override earlier ones.
int reboot_setup(char* str) {
    for (;;) {
        reboot_default = 0;
        switch (*str) {
        case 'w':
            reboot_mode = REBOOT_WARM;
            break;
        case 'c':
            reboot_mode = REBOOT_COLD;
            break;
        case 'h':
            reboot_mode = REBOOT_HARD;
            break;
        case 'g':
            reboot_mode = REBOOT_GPIO;
            break;
        // With a number, as in "s1" or "smp1", this picks the CPU and leaves the mode alone;
        // without one, as in "soft", it picks the mode.
        case 's': {
            char* digits = nullptr;
            if (str[1] >= '0' && str[1] <= '9') digits = str + 1;
            else if (str[1] == 'm' && str[2] == 'p' && str[3] >= '0' && str[3] <= '9') digits = str + 3;
            if (!digits) {
                reboot_mode = REBOOT_SOFT;
                break;
            }
            char* end;
            // Base 0 accepts prefixes: "s0x10" is CPU 16 and "s010" is CPU 8.
            unsigned long cpu = simple_strtoul(digits, &end, 0);
            // "s1x,f" ends here: the CPU is not stored and "f" is not read, but options before it
            // stay in force.
            if (*end && *end != ',') return 1;  // malformed: stop here
            reboot_cpu = static_cast<int>(cpu);
            break;
        }
        case 'a':
        case 'b':
        case 'e':
        case 'k':
        case 'p':
        case 't':
            reboot_type = *str;
            break;
        case 'f':
            reboot_force = 1;
            break;
        default:
            break;
        }
        str = strchr(str, ',');
        if (!str) break;
        str++;
    }
    return 1;
}
__setup("reboot=", reboot_setup);

int register_reboot_notifier(notifier* nb) { return blocking_notifier_chain_register(&reboot_notifier_list, nb); }

int unregister_reboot_notifier(notifier* nb) {
    return blocking_notifier_chain_unregister(&reboot_notifier_list, nb);
}

int register_restart_handler(notifier* nb) { return atomic_notifier_chain_register(&restart_handler_list, nb); }
int unregister_restart_handler(notifier* nb) { return atomic_notifier_chain_unregister(&restart_handler_list, nb); }

// Handlers get the current reboot_mode as the event value.
void do_kernel_restart(char* command) {
    atomic_notifier_call_chain(&restart_handler_list, static_cast<unsigned long>(reboot_mode), command);
}

int reboot_target_cpu() {
    // The cast turns a negative number into a huge one, so -1 fails the range test. That test must
    // come first, since cpu_online() is only meaningful below nr_cpu_ids.
    unsigned cpu = static_cast<unsigned>(reboot_cpu);
    if (cpu >= nr_cpu_ids || !cpu_online(cpu)) cpu = cpumask_first(cpu_online_mask);
    return static_cast<int>(cpu);
}

void migrate_to_reboot_cpu() {
    // Hotplug stops before the CPU is chosen, so the choice cannot go offline afterwards. It is
    // not enabled again, as the callers do not return.
    cpu_hotplug_disable();
    cpumask one;
    cpumask_clear(&one);
    cpumask_set_cpu(static_cast<unsigned>(reboot_target_cpu()), &one);
    if (current) {
        // Keeps user space from moving the task off the chosen CPU later.
        current->flags |= PF_NO_SETAFFINITY;
        ignore_result(set_cpus_allowed_ptr(current, &one));
    }
}

void kernel_restart_prepare(char* command) { prepare(SYS_RESTART, SYSTEM_RESTART, command); }

void kernel_restart(char* command) {
    kernel_restart_prepare(command);
    migrate_to_reboot_cpu();
    core_shutdown();
    if (command)
        pr_emerg("reboot: Restarting system with command '%s'\n", command);
    else
        pr_emerg("reboot: Restarting system\n");
    // Dumped after the message above, so that the log includes it, and before the machine layer
    // takes over.
    kmsg_dump(KMSG_DUMP_RESTART);
    machine_restart(command);
    stop_this_cpu_for_good();
}

void kernel_halt() {
    prepare(SYS_HALT, SYSTEM_HALT, nullptr);
    migrate_to_reboot_cpu();
    core_shutdown();
    pr_emerg("reboot: System halted\n");
    kmsg_dump(KMSG_DUMP_HALT);
    machine_halt();
    stop_this_cpu_for_good();
}

void kernel_power_off() {
    prepare(SYS_POWER_OFF, SYSTEM_POWER_OFF, nullptr);
    // Runs once devices are shut down, but before the move to the reboot CPU.
    if (pm_power_off_prepare) pm_power_off_prepare();
    migrate_to_reboot_cpu();
    core_shutdown();
    pr_emerg("reboot: Power down\n");
    kmsg_dump(KMSG_DUMP_POWEROFF);
    machine_power_off();
    stop_this_cpu_for_good();
}

// Skips the notifiers, device shutdown and CPU migration of kernel_restart(); only the log is
// dumped first.
void emergency_restart() {
    kmsg_dump(KMSG_DUMP_EMERG);
    machine_restart(nullptr);
    stop_this_cpu_for_good();
}

// Returns 0 as soon as the work is queued; the outcome is not reported to the caller.
int orderly_poweroff(bool force) {
    if (force) poweroff_force = true;
    schedule_work(&poweroff_work);
    return 0;
}

pid* cad_pid;
EXPORT_SYMBOL(cad_pid);

int kill_cad_pid(int sig, int priv) { return kill_pid(read_once(cad_pid), sig, priv); }

void ctrl_alt_del() {
    if (C_A_D)
        schedule_work(&cad_work);
    else
        kill_cad_pid(SIGINT_NR, 1);
}

// kernel.cad_pid: the process that receives Ctrl-Alt-Del's signal, by its ID
// as the caller sees it; a new one must exist.
int proc_do_cad_pid(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    int nr = pid_vnr(read_once(cad_pid));
    // The copy points proc_dointvec() at the local number, since cad_pid is a pointer and the
    // shared table must stay unchanged.
    ctl_table t = *table;
    t.data = &nr;
    t.maxlen = sizeof(int);
    int err = proc_dointvec(&t, write, buffer, lenp, ppos);
    if (err || !write) return err;
    pid* p = find_get_pid(nr);
    if (!p) return -ESRCH;
    // The reference from find_get_pid() passes to cad_pid, and the exchange hands back the old
    // pointer so that its reference is dropped exactly once.
    put_pid(xchg(&cad_pid, p));
    return 0;
}

namespace {
bool reboot_magic_ok(unsigned magic1, unsigned magic2) {
    return magic1 == REBOOT_MAGIC1 &&
           (magic2 == REBOOT_MAGIC2 || magic2 == REBOOT_MAGIC2A || magic2 == REBOOT_MAGIC2B ||
            magic2 == REBOOT_MAGIC2C);
}
}  // namespace

long sys_reboot(int magic1, int magic2, unsigned int cmd, void* arg) {
    // Until credentials exist every caller holds every capability.
    if (capable && !capable(CAP_SYS_BOOT)) return -EPERM;
    if (!reboot_magic_ok(static_cast<unsigned>(magic1), static_cast<unsigned>(magic2))) return -EINVAL;
    // Without a power-off hook, power-off halts.
    if (cmd == REBOOT_CMD_POWER_OFF && !pm_power_off) cmd = REBOOT_CMD_HALT;
    long ret = 0;
    // Restart, halt and power-off do not return, so they keep the mutex and no later command can
    // start.
    mutex_lock(&reboot_mutex);
    switch (cmd) {
    case REBOOT_CMD_RESTART:
        kernel_restart(nullptr);
        break;
    case REBOOT_CMD_CAD_ON:
        C_A_D = 1;
        break;
    case REBOOT_CMD_CAD_OFF:
        C_A_D = 0;
        break;
    case REBOOT_CMD_HALT:
        kernel_halt();
        break;
    case REBOOT_CMD_POWER_OFF:
        kernel_power_off();
        break;
    case REBOOT_CMD_RESTART2: {
        char buffer[RESTART2_MAX + 1];
        // At most 255 bytes are copied, and a longer string comes back unterminated with n = 255.
        // The NUL then lands in buffer[255], the last element.
        long n = strncpy_from_user(buffer, static_cast<const char*>(arg), RESTART2_MAX);
        if (n < 0) {
            ret = -EFAULT;
            break;
        }
        buffer[n] = '\0';
        kernel_restart(buffer);
        break;
    }
    case REBOOT_CMD_SW_SUSPEND:
        ret = hibernate();
        break;
    default:
        ret = -EINVAL;
        break;
    }
    mutex_unlock(&reboot_mutex);
    return ret;
}
