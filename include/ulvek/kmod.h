// The user-mode helper: programs the kernel starts on its own behalf, and
// module requests through modprobe.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/types.h>
#include <ulvek/workqueue.h>

struct completion;
struct cred;
struct ctl_table;

// Wait modes of call_usermodehelper_exec.
constexpr int UMH_NO_WAIT = 0;    // the request frees itself
constexpr int UMH_WAIT_EXEC = 1;  // until the program has been executed (or failed to be)
constexpr int UMH_WAIT_PROC = 2;  // until it has exited; its status is the result
constexpr int UMH_KILLABLE = 4;   // the waiter may give up on a fatal signal

// Disable depths: helpers run, wait (around a freeze) or fail.
constexpr int UMH_ENABLED = 0;
constexpr int UMH_FREEZING = 1;
constexpr int UMH_DISABLED = 2;

constexpr unsigned KMOD_PATH_LEN = 256;

struct umh_request {
    work_item work;        // on the khelper queue
    completion* complete;  // the waiter's; null when nobody waits any more
    const char* path;
    char** argv;
    char** envp;
    int wait;
    int retval;
    int (*init)(umh_request* info, cred* new_cred);  // in the child, before exec
    void (*cleanup)(umh_request* info);
    void* data;
};

extern "C" {
// The program module requests run; empty: no requests.
extern char modprobe_path[KMOD_PATH_LEN];
// kernel.usermodehelper: the capability masks every helper starts within.
extern ctl_table usermodehelper_table[];

void usermodehelper_init();
void __usermodehelper_set_disable_depth(int depth);
// Sets the depth, then waits up to 5 s for helpers being started; on a
// timeout the helpers are enabled again and -EAGAIN returned.
__must_check int __usermodehelper_disable(int depth);
// Refuses further requests (the system is going down).
void usermodehelper_disable();
bool usermodehelper_disabled();
// Keep helpers enabled while held: 0 (held) or -EAGAIN when disabled.
__must_check int usermodehelper_read_trylock();
// Waits up to timeout for helpers to be enabled: the time left (held), or 0.
long usermodehelper_read_lock_wait(long timeout);
void usermodehelper_read_unlock();

umh_request* call_usermodehelper_setup(const char* path, char** argv, char** envp, gfp_t gfp,
                                       int (*init)(umh_request*, cred*), void (*cleanup)(umh_request*),
                                       void* data);
__must_check int call_usermodehelper_exec(umh_request* info, int wait);
int call_usermodehelper(const char* path, char** argv, char** envp, int wait);

// Runs "modprobe -q -- <name>": with wait, until it exits (its status),
// else until it runs.
__printf(2, 3) int __request_module(bool wait, const char* fmt, ...);
}

#define request_module(mod...) __request_module(true, mod)
#define request_module_nowait(mod...) __request_module(false, mod)
