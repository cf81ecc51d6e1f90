// The user-mode helper: programs the kernel starts on its own behalf.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/types.h>

struct completion;
struct cred;

// Wait modes of call_usermodehelper_exec.
constexpr int UMH_NO_WAIT = 0;    // the request frees itself
constexpr int UMH_WAIT_EXEC = 1;  // until the program has been executed (or failed to be)
constexpr int UMH_WAIT_PROC = 2;  // until it has exited; its status is the result
constexpr int UMH_KILLABLE = 4;   // the waiter may give up on a fatal signal

struct umh_request {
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
void usermodehelper_init();
void __usermodehelper_set_disable_depth(int depth);
// Refuses further requests (the system is going down).
void usermodehelper_disable();
bool usermodehelper_disabled();

umh_request* call_usermodehelper_setup(const char* path, char** argv, char** envp, gfp_t gfp,
                                       int (*init)(umh_request*, cred*), void (*cleanup)(umh_request*),
                                       void* data);
__must_check int call_usermodehelper_exec(umh_request* info, int wait);
int call_usermodehelper(const char* path, char** argv, char** envp, int wait);
}
