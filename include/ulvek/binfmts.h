// Program execution: the record one exec carries through the format
// handlers, the registry of executable formats, and the steps every format
// shares (argument strings, the point of no return, the new stack).
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/list.h>
#include <ulvek/types.h>

struct file;
struct filename;
struct cred;
struct mm_struct;
struct module;
struct page;
struct task_struct;
struct vm_area_struct;
struct coredump_request;

// Bytes of the file's start that the formats look at.
constexpr u32 BINPRM_BUF_SIZE = 128;
// Longest single argument or environment string, NUL included.
constexpr u32 MAX_ARG_STRLEN = 131072;
// Argument pages allowed whatever the stack limit.
constexpr u32 MAX_ARG_PAGES = 32;
constexpr u32 MAX_ARG_STRINGS = 0x7fffffff;
// Nested handlers (scripts naming scripts) before an exec fails with ELOOP.
constexpr unsigned BINPRM_MAX_RECURSION = 5;

// Where the strings are first placed: the highest stack top, below which
// setup_arg_pages later moves them.
constexpr unsigned long STACK_TOP_MAX = 0x7fff8000;

// exec_params.flags
constexpr u8 BINPRM_CRED_PREPARED = 0x1;
constexpr u8 BINPRM_CAP_EFFECTIVE = 0x2;

// exec_params.unsafe
constexpr unsigned LSM_UNSAFE_SHARE = 0x1;
constexpr unsigned LSM_UNSAFE_PTRACE = 0x2;
constexpr unsigned LSM_UNSAFE_PTRACE_CAP = 0x4;
constexpr unsigned LSM_UNSAFE_NO_NEW_PRIVS = 0x8;

// exec_params.interp_flags
constexpr unsigned BINPRM_FLAGS_ENFORCE_NONDUMP = 0x1;
constexpr unsigned BINPRM_FLAGS_PATH_INACCESSIBLE = 0x4;

// Stack modes for setup_arg_pages.
enum exec_stack_mode : int { EXSTACK_DEFAULT = 0, EXSTACK_DISABLE_X = 1, EXSTACK_ENABLE_X = 2 };

// The dumpable value: the low two bits of an address space's flags.
constexpr unsigned long MMF_DUMPABLE_MASK = 3;
// Dumpable values.
constexpr int SUID_DUMP_DISABLE = 0;
constexpr int SUID_DUMP_USER = 1;
constexpr int SUID_DUMP_ROOT = 2;

struct exec_params {
    char buf[BINPRM_BUF_SIZE];
    unsigned long vma_pages;   // argument pages charged so far
    mm_struct* mm;             // the new address space; null once it replaced the old one
    unsigned long p;           // lowest user address of the copied strings
    u8 flags;
    unsigned recursion_depth;
    struct file* file;
    struct cred* cred;
    unsigned unsafe;
    unsigned per_clear;  // personality bits to clear
    int argc, envc;
    const char* filename;
    const char* interp;
    unsigned interp_flags;
    unsigned long loader, exec;

    // The string area, page i covering the i-th page below STACK_TOP_MAX; it
    // is written to the new stack by setup_arg_pages.
    page** arg_pages;
    u32 max_arg_pages;
    u32 arg_pages_end;  // no page at this index or above
    unsigned long stack_limit;  // the caller's stack limit, read once
    unsigned long charged;      // string pages counted as the caller's anonymous memory
};

struct exec_format {
    list_link lh;
    module* owner;
    int (*load_binary)(exec_params* bprm);
    int (*load_shlib)(file* f);
    int (*core_dump)(coredump_request* cprm);
    unsigned long min_coredump;
};

extern "C" {
extern int suid_dumpable;

__must_check int do_execve(filename* name, const char* const* argv, const char* const* envp);
__must_check int do_execveat(int fd, filename* name, const char* const* argv,
                             const char* const* envp, int flags);

void __register_binfmt(exec_format* fmt, int insert);
void unregister_binfmt(exec_format* fmt);
__must_check int search_binary_handler(exec_params* bprm);

__must_check int prepare_binprm(exec_params* bprm);
__must_check int copy_strings_kernel(int argc, const char* const* argv, exec_params* bprm);
__must_check int remove_arg_zero(exec_params* bprm);
__must_check int bprm_change_interp(const char* interp, exec_params* bprm);
__must_check int flush_old_exec(exec_params* bprm);
void setup_new_exec(exec_params* bprm);
__must_check int setup_arg_pages(exec_params* bprm, unsigned long stack_top, int executable_stack);
void install_exec_creds(exec_params* bprm);
void would_dump(exec_params* bprm, file* f);
void set_binfmt(exec_format* fmt);

__must_check file* open_exec(const char* name);
__must_check long read_code(file* f, unsigned long addr, unsigned long long pos, unsigned long len);

void set_dumpable(mm_struct* mm, int value);
int get_dumpable(mm_struct* mm);

void __set_task_comm(task_struct* tsk, const char* buf, bool exec);
char* get_task_comm(char* buf, task_struct* tsk);
}

static inline void register_binfmt(exec_format* fmt) { __register_binfmt(fmt, 0); }
static inline void insert_binfmt(exec_format* fmt) { __register_binfmt(fmt, 1); }
