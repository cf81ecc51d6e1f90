// The capability rules: plain functions called where a privileged operation
// is decided (there is no pluggable security module). Each returns 0 to allow
// or a negative error, unless it says otherwise.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/cred.h>
#include <ulvek/sysctl.h>
#include <ulvek/types.h>

struct dentry;
struct exec_params;
struct task_struct;

// Secure bits (cred.securebits): each setting has a lock bit above it.
constexpr int SECURE_NOROOT = 0;           // root gets no special capabilities at exec
constexpr int SECURE_NOROOT_LOCKED = 1;
constexpr int SECURE_NO_SETUID_FIXUP = 2;  // uid changes leave the capability sets alone
constexpr int SECURE_NO_SETUID_FIXUP_LOCKED = 3;
constexpr int SECURE_KEEP_CAPS = 4;        // permitted set survives leaving root (cleared at exec)
constexpr int SECURE_KEEP_CAPS_LOCKED = 5;
constexpr u32 SECURE_ALL_BITS = 0x15;
constexpr u32 SECURE_ALL_LOCKS = 0x2a;

static inline bool issecure(const cred* c, int bit) { return c->securebits & (1u << bit); }

// Kinds of uid change for cap_task_fix_setuid.
enum : int { LSM_SETID_ID = 1, LSM_SETID_RE = 2, LSM_SETID_RES = 4, LSM_SETID_FS = 8 };

// The file-system capabilities: those that override file permissions and
// ownership (chown, DAC override and read-search, fowner, fsetid, the inode
// flags, mknod, MAC override), dropped and regained with the fs uid.
constexpr kernel_cap_t CAP_FS_SET = {{0x0800021f, 0x00000001}};

extern "C" {
// Mappings below this address need CAP_SYS_RAWIO (vm.mmap_min_addr).
extern unsigned long dac_mmap_min_addr;

// Whether credentials hold a capability: 0 or -EPERM. The audit flag only
// says whether the caller would have the use logged.
__must_check int cap_capable(const cred* c, int cap, int audit);
__must_check int cap_settime();
__must_check int cap_ptrace_access_check(task_struct* child, unsigned mode);
__must_check int cap_ptrace_traceme(task_struct* parent);
__must_check int cap_capget(task_struct* target, kernel_cap_t* effective, kernel_cap_t* inheritable,
                            kernel_cap_t* permitted);
__must_check int cap_capset(cred* nw, const cred* old, const kernel_cap_t* effective,
                            const kernel_cap_t* inheritable, const kernel_cap_t* permitted);

// 1 when the file carries capabilities a write or owner change must drop.
__must_check int cap_inode_need_killpriv(dentry* d);
__must_check int cap_inode_killpriv(dentry* d);
// "security.capability" needs CAP_SETFCAP, any other "security." name CAP_SYS_ADMIN.
__must_check int cap_inode_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags);
__must_check int cap_inode_removexattr(dentry* d, const char* name);

// The capability sets and ids an exec gives (while the credentials are prepared).
__must_check int cap_bprm_set_creds(exec_params* bprm);
// 1 when the new program must run in secure mode (AT_SECURE).
int cap_bprm_secureexec(exec_params* bprm);

// The capability sets after a uid change of the given kind.
__must_check int cap_task_fix_setuid(cred* nw, const cred* old, int kind);
// Changing another task's scheduling or nice value.
__must_check int cap_task_setscheduler(task_struct* p);
__must_check int cap_task_setnice(task_struct* p, int nice);
__must_check int cap_task_setioprio(task_struct* p, int ioprio);
// The capability options of prctl; -ENOSYS for the others.
__must_check int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                                unsigned long arg5);

// Mapping at (or growing a stack down to) addr.
__must_check int cap_mmap_addr(unsigned long addr);
// The commit test for pages more, with the administrator's reserve open
// to a caller holding CAP_SYS_ADMIN: 0 or -ENOMEM.
__must_check int cap_vm_enough_memory(struct mm_struct* mm, long pages);

proc_handler_t mmap_min_addr_handler;
}
