// System-core callbacks: run with one processor and interrupts off at the
// end of suspend, at the start of resume and at shutdown.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/list.h>

struct syscore_ops {
    list_link node;
    int (*suspend)();
    void (*resume)();
    void (*shutdown)();
};

extern "C" {
void register_syscore_ops(syscore_ops* ops);
void unregister_syscore_ops(syscore_ops* ops);
// Newest first; a failure resumes those already suspended and is returned.
__must_check int syscore_suspend();
void syscore_resume();
void syscore_shutdown();
}
