// Runs a program in a child of the test runner and waits for it: the wait
// status (exit code << 8, or the signal), or a negative error.
#pragma once

#include <ulvek/binfmts.h>
#include <ulvek/fcntl.h>
#include <ulvek/fs.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/syscalls.h>

namespace ktest_programs {

struct exec_job {
    const char* path;
    const char* const* argv;
    const char* const* envp;
};

inline int exec_child(void* arg) {
    auto* j = static_cast<exec_job*>(arg);
    // Output and reports of failed checks go to the console.
    long fd = sys_open("/dev/console", O_RDWR, 0);
    if (fd >= 0) {
        for (unsigned n = 0; n < 3; n++) ignore_result(sys_dup2(static_cast<unsigned>(fd), n));
        if (fd > 2) ignore_result(sys_close(static_cast<unsigned>(fd)));
    }
    int r = do_execve(getname_kernel(j->path), j->argv, j->envp);
    if (r == 0) return 0;  // to user mode, as the new program
    // A kernel thread never returns to user mode to take a signal: a failure
    // after the point of no return (SIGSEGV forced) ends it as the signal
    // would; an earlier one exits with the error's size.
    if (sigismember(&current->pending.signal, SIGSEGV)) do_exit(SIGSEGV);
    do_exit((-r) << 8);
}

// Starts fn(arg) as a child and waits for it: its wait status.
inline int run_child(int (*fn)(void*), void* arg) {
    int pid = kernel_thread(fn, arg, SIGCHLD);
    if (pid < 0) return pid;
    int status = -1;
    long r = sys_wait4(pid, &status, 0, nullptr);
    return r == pid ? status : static_cast<int>(r);
}

inline int run(const char* path, const char* const* argv, const char* const* envp = nullptr) {
    exec_job j = {path, argv, envp};
    return run_child(exec_child, &j);
}

constexpr int exited(int code) { return code << 8; }

}  // namespace ktest_programs
