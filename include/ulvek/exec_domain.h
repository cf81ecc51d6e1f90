// Execution domains: who serves a personality number (the low byte of a
// task's personality word). The kernel's own domain serves 0; modules may
// register others, and a task holds a reference on its domain's module.
#pragma once

#include <ulvek/types.h>

struct module;
struct entry_regs;

// Called for a system-call gate foreign to the domain.
using exec_handler_fn = void (*)(int segment, entry_regs* regs);

struct exec_domain {
    const char* name;
    exec_handler_fn handler;
    u8 pers_low, pers_high;  // personality numbers served, inclusive
    const unsigned long* signal_map;     // 32 entries
    const unsigned long* signal_invmap;  // 32 entries
    const void* err_map;
    const void* socktype_map;
    const void* sockopt_map;
    const void* af_map;
    module* owner;  // null: built into the kernel
    exec_domain* next;  // guards: exec_domains_lock
};

extern exec_domain default_exec_domain;

extern "C" {
int register_exec_domain(exec_domain* ep);
int unregister_exec_domain(exec_domain* ep);
int __set_personality(unsigned int personality);
long sys_personality(unsigned int personality);
void default_handler(int segment, entry_regs* regs);
}
