// Consoles: where the kernel log is written.
#pragma once

#include <ulvek/types.h>

struct tty_driver;

// Console flags.
enum : short {
    CON_PRINTBUFFER = 1,  // replay the log buffer when enabled
    CON_CONSDEV = 2,      // the preferred console: /dev/console
    CON_ENABLED = 4,
    CON_BOOT = 8,
    CON_ANYTIME = 16,  // usable while its CPU is offline
    CON_BRL = 32,      // a braille device  // an early console, dropped when a real one starts
};

struct console {
    char name[16];
    void (*write)(console* co, const char* s, unsigned count);
    tty_driver* (*device)(console* co, int* index);
    int (*setup)(console* co, char* options);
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
// if it is the first); the early console stops once a real one runs.
void register_console(console* co);
int unregister_console(console* co);
// Writes to every enabled console; false when none is enabled yet.
bool console_write_all(const char* s, unsigned n);
// Records a "console=name[index][,options]" choice.
int add_preferred_console(const char* name, int idx, char* options);
extern console* console_drivers;
// Calls fn for each registered console, in list order, under the list lock
// (fn must not sleep).
void console_list_walk(void (*fn)(console* co, void* arg), void* arg);
}

// Serialises one message's formatting and console write across CPUs and
// against interrupts on this CPU. Safe on the oops and panic paths: a CPU
// that re-enters (an oops inside a console write) or, during an oops, waits
// too long for a CPU that will not let go, writes without the lock.
class console_write_guard {
public:
    console_write_guard();
    ~console_write_guard();
    console_write_guard(const console_write_guard&) = delete;
    console_write_guard& operator=(const console_write_guard&) = delete;

private:
    unsigned long flags_;
    bool owned_;
};
