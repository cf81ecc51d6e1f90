// Consoles: where the kernel log is written.
#pragma once

#include <ulvek/types.h>

struct tty_driver;

// Console flags.
enum : short {
    CONSOLE_F_REPLAY = 1,       // replay the log buffer when registered
    CONSOLE_F_PREFERRED = 2,    // the preferred console: /dev/console
    CONSOLE_F_ENABLED = 4,
    CONSOLE_F_BOOT = 8,         // an early console, dropped when a real one starts
    CONSOLE_F_OFFLINE_OK = 16,  // may print on a CPU that is not online
    CON_BRL = 32,               // a braille device
};

struct console {
    char name[16];
    void (*write)(console* co, const char* s, unsigned count);
    int (*read)(console* co, char* s, unsigned count);
    tty_driver* (*device)(console* co, int* index);
    void (*unblank)();
    int (*setup)(console* co, char* options);
    int (*early_setup)();
    short flags;
    short index;
    int cflag;
    void* data;
    console* next;
};

extern "C" {
// Runs the console initcalls.
void console_init();
// Enables the console if "console=" names it (or, without any "console=",
// if it is the first) and replays the log on it.
void register_console(console* co);
// 0 when it was registered, 1 when not.
int unregister_console(console* co);
// Wakes pollers of the console device's "active" attribute (terminal core).
void console_sysfs_notify();
// Records a "console=name[index][,options]" choice; the last one counts.
int add_preferred_console(const char* name, int idx, char* options);
int update_console_cmdline(const char* name, int idx, const char* name_new, int idx_new, char* options);

// The console lock: held by whoever prints; console_unlock prints what is pending.
void console_lock();
int console_trylock();
void console_unlock();
// Calls every enabled console's unblank.
void console_unblank();
int is_console_locked();
void console_conditional_schedule();
void console_stop(console* co);
void console_start(console* co);
tty_driver* console_device(int* index);
void suspend_console();
void resume_console();
// An oops forces the lock open.
void console_sem_reinit();

extern console* console_drivers;
extern int console_set_on_cmdline;
extern bool console_suspend_enabled;
// Calls fn for each registered console, in list order, under the console lock.
void console_list_walk(void (*fn)(console* co, void* arg), void* arg);
}
