// Restart, halt and power-off.
#pragma once

#include <ulvek/types.h>

#include <ulvek/compiler.h>

struct notifier;

// Values of reboot_mode ("reboot=").
enum : int { REBOOT_COLD = 0, REBOOT_WARM = 1, REBOOT_HARD = 2, REBOOT_SOFT = 3, REBOOT_GPIO = 4 };
// Events of the reboot notifier chain.
enum : unsigned long { SYS_RESTART = 1, SYS_HALT = 2, SYS_POWER_OFF = 3 };

// Guard values of the reboot system call: the ones the C library and
// busybox pass.
constexpr unsigned REBOOT_MAGIC1 = 0xfee1dead;
constexpr unsigned REBOOT_MAGIC2 = 672274793;
constexpr unsigned REBOOT_MAGIC2A = 85072278;
constexpr unsigned REBOOT_MAGIC2B = 369367448;
constexpr unsigned REBOOT_MAGIC2C = 537993216;

// Commands of the reboot system call.
constexpr unsigned REBOOT_CMD_RESTART = 0x01234567;
constexpr unsigned REBOOT_CMD_HALT = 0xcdef0123;
constexpr unsigned REBOOT_CMD_CAD_ON = 0x89abcdef;
constexpr unsigned REBOOT_CMD_CAD_OFF = 0x00000000;
constexpr unsigned REBOOT_CMD_POWER_OFF = 0x4321fedc;
constexpr unsigned REBOOT_CMD_RESTART2 = 0xa1b2c3d4;
constexpr unsigned REBOOT_CMD_SW_SUSPEND = 0xd000fce2;

extern "C" {
extern void (*_machine_restart)(char* command);
extern void (*_machine_halt)();
extern void (*pm_power_off)();
extern void (*pm_power_off_prepare)();

extern int reboot_mode;
extern int reboot_cpu;
extern int reboot_force;
extern int reboot_default;
extern char reboot_type;
extern int C_A_D;
constexpr unsigned POWEROFF_CMD_PATH_LEN = 256;
// The program an orderly power-off runs (kernel.poweroff_cmd).
extern char poweroff_cmd[POWEROFF_CMD_PATH_LEN];
// Runs poweroff_cmd from a work item; with force, powers off when it cannot
// be started. Always 0.
int orderly_poweroff(bool force);

void machine_restart(char* command);
void machine_halt();
void machine_power_off();

// None of these returns.
void emergency_restart();
void kernel_restart(char* command);
void kernel_halt();
void kernel_power_off();

void kernel_restart_prepare(char* command);
void migrate_to_reboot_cpu();
int reboot_target_cpu();
void ctrl_alt_del();
struct pid;
struct ctl_table;
extern pid* cad_pid;  // receives SIGINT on Ctrl-Alt-Del when C_A_D is 0
extern "C" int kill_cad_pid(int sig, int priv);
int proc_do_cad_pid(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
void do_kernel_restart(char* command);
int register_reboot_notifier(notifier* nb);
__must_check int unregister_reboot_notifier(notifier* nb);
int register_restart_handler(notifier* nb);
__must_check int unregister_restart_handler(notifier* nb);
int reboot_setup(char* str);
long sys_reboot(int magic1, int magic2, unsigned int cmd, void* arg);

}
