// System-call confinement: strict mode (read, write, exit and sigreturn
// only) and filter mode (a chain of BPF programs judging each call), set by
// the seccomp call or prctl and checked on every system-call entry.
#include <asm/barrier.h>
#include <asm/entry_regs.h>
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <asm/unistd.h>
#include <ulvek/bug.h>
#include <ulvek/capability.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/filter.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/ptrace.h>
#include <ulvek/sched.h>
#include <ulvek/seccomp.h>
#include <ulvek/signal.h>
#include <ulvek/signal_group.h>
#include <ulvek/slab.h>
#include <ulvek/task_list.h>

// Runs at system-call entry to decide whether a call proceeds, is skipped or ends the task.
// sys_seccomp and prctl_set_seccomp set the mode; a filter program is copied, checked and
// converted before any lock is taken, then pushed on the caller's chain under the siglock. On
// entry, __secure_computing runs seccomp_phase1, and goes on to seccomp_phase2 only when a filter
// asks for the tracer. Chains form a tree: threads share older links through prev, and the usage
// counts decide when a link is freed.
struct seccomp_filter {
    atomic_t usage;  // tasks and newer links holding this one
    // Next older link. It is set before the link becomes reachable from a task, so run_filters can
    // walk the chain without a lock.
    seccomp_filter* prev;
    bpf_prog* prog;
};

namespace {

constexpr unsigned SECCOMP_SET_MODE_STRICT = 0;
constexpr unsigned SECCOMP_SET_MODE_FILTER = 1;
constexpr unsigned SECCOMP_FILTER_FLAG_TSYNC = 1;
// Converted instructions along a task's whole chain (each older link
// counts 4 more for the cost of running it).
constexpr unsigned MAX_INSNS_PER_PATH = 32768;
constexpr int PTRACE_EVENT_SECCOMP = 7;

constexpr int strict_calls[] = {__NR_read, __NR_write, __NR_exit, __NR_rt_sigreturn, 0};

// Any other result of seccomp_phase1 is the raw TRACE value, whose non-zero action bits keep it
// distinct from 0 and 1.
constexpr u32 PHASE1_ALLOW = 0;
constexpr u32 PHASE1_SKIP = 1;

// The call's number: the indirect call carries it in its first argument.
int call_number(const entry_regs* regs) {
    u32 nr = regs->gpr[2];
    return static_cast<int>(nr == __NR_syscall ? regs->gpr[4] : nr);
}

void populate_data(const entry_regs* regs, seccomp_input* sd) {
    // Arguments 5 and 6 were read from the user stack by the entry code.
    const u32 args[8] = {regs->gpr[4], regs->gpr[5], regs->gpr[6], regs->gpr[7],
                         regs->arg_area[4], regs->arg_area[5], regs->arg_area[6], regs->arg_area[7]};
    // For the indirect call, gpr[4] holds the real number, so the arguments start one place later:
    // args[1] to args[6] instead of args[0] to args[5].
    unsigned first = regs->gpr[2] == __NR_syscall ? 1 : 0;
    sd->nr = call_number(regs);
    sd->arch = AUDIT_ARCH_MIPSEL;
    sd->instruction_pointer = regs->epc;
    for (unsigned i = 0; i < 6; i++) sd->args[i] = args[first + i];
}

// A skipped call's result as the entry code leaves it: v0 and the error
// flag in a3.
void set_result(entry_regs* regs, long error, long value) {
    // error is a positive number, stored as it is; a3 tells the caller whether v0 is an error or a
    // value. With error 0, the skipped call looks like a success returning value.
    regs->gpr[2] = static_cast<u32>(error ? error : value);
    regs->gpr[7] = error ? ~0u : 0;
}

// Classic instructions seccomp allows, with the data loads rewritten to
// read the call's record. -EINVAL for anything else.
[[nodiscard]] int check_filter(cbpf_insn* filter, unsigned flen) {
    using namespace cbpf;
    for (unsigned pc = 0; pc < flen; pc++) {
        cbpf_insn& f = filter[pc];
        switch (f.code) {
        case LD | W | ABS:
            // k is a byte offset into seccomp_input. It must be a multiple of 4 and lie inside the
            // record, so k = 2 is refused, as is k = sizeof(seccomp_input).
            if (f.k >= sizeof(seccomp_input) || (f.k & 3)) return -EINVAL;
            f.code = LDX | W | ABS;
            continue;
        case LD | W | LEN:
            // The record has a fixed size, so a load of the length becomes a load of a constant.
            f.code = LD | IMM;
            f.k = sizeof(seccomp_input);
            continue;
        case LDX | W | LEN:
            f.code = LDX | IMM;
            f.k = sizeof(seccomp_input);
            continue;
        case RET | K:
        case RET | A:
        case ALU | 0x80:
        case LD | IMM:
        case LDX | IMM:
        case MISC | TAX:
        case MISC | TXA:
        case LD | MEM:
        case LDX | MEM:
        case ST:
        case STX:
        case JMP | 0x00:
            continue;
        }
        // The classic check let through only class | operation | source
        // for these two classes.
        u16 o = op(f.code);
        // Only the operation bits are compared here, so both the constant and the register operand
        // forms pass.
        if (cls(f.code) == ALU && (o <= 0x70 || o == 0xa0)) continue;
        if (cls(f.code) == JMP && o >= 0x10 && o <= 0x40) continue;
        return -EINVAL;
    }
    return 0;
}

void free_filter(seccomp_filter* f) {
    if (!f) return;
    bpf_prog_free(f->prog);
    kfree(f);
}

// Copies, checks and converts the user's program.
[[nodiscard]] long prepare_filter(const char* ufprog, seccomp_filter** out) {
    cbpf_fprog fprog;
    if (copy_from_user(&fprog, ufprog, sizeof(fprog))) return -EFAULT;
    // The upper bound also limits the size of the allocation below, since len comes straight from
    // user space.
    if (fprog.len == 0 || fprog.len > cbpf::MAXINSNS) return -EINVAL;
    // Without no_new_privs a filter could steer a set-user-ID program into
    // misbehaving with its raised privileges.
    if (!task_no_new_privs(current) && !has_capability_noaudit(current, CAP_SYS_ADMIN)) return -EACCES;
    unsigned bytes = fprog.len * sizeof(cbpf_insn);
    auto* classic = static_cast<cbpf_insn*>(kzalloc(bytes, GFP_KERNEL | __GFP_NOWARN));
    if (!classic) return -ENOMEM;
    long err = 0;
    if (copy_from_user(classic, reinterpret_cast<const void*>(static_cast<unsigned long>(fprog.filter)), bytes))
        err = -EFAULT;
    // Must come before check_filter, which relies on this check for the form of ALU and JMP codes.
    if (!err) err = bpf_check_classic(classic, fprog.len);
    if (!err) err = check_filter(classic, fprog.len);
    seccomp_filter* f = nullptr;
    if (!err) {
        f = static_cast<seccomp_filter*>(kzalloc(sizeof(*f), GFP_KERNEL | __GFP_NOWARN));
        if (!f) err = -ENOMEM;
    }
    if (!err) {
        err = bpf_prog_convert(classic, fprog.len, __GFP_NOWARN, &f->prog);
        if (err) kfree(f);
    }
    kfree(classic);
    if (err) return err;
    // This one reference belongs to the task that installs the filter.
    atomic_set(&f->usage, 1);
    *out = f;
    return 0;
}

bool is_ancestor(const seccomp_filter* parent, const seccomp_filter* child) {
    // A null parent is the empty chain, which every chain extends.
    if (!parent) return true;
    for (; child; child = child->prev)
        if (child == parent) return true;
    return false;
}

// The first other thread whose chain the caller's would not extend, or
// null when all may take it. Caller holds the siglock.
task_struct* blocking_thread() {
    task_struct* caller = current;
    task_struct* thread;
    for_each_thread(caller, thread) {
        if (thread == caller) continue;
        int mode = read_once(thread->seccomp.mode);
        if (mode == SECCOMP_MODE_DISABLED) continue;
        // With a caller chain C, B, A, a thread at B may move up to C. A thread at D, A may not,
        // because it would lose D. A thread in strict mode also blocks.
        if (mode == SECCOMP_MODE_FILTER && is_ancestor(thread->seccomp.filter, caller->seccomp.filter)) continue;
        return thread;
    }
    return nullptr;
}

void sync_threads() {
    task_struct* caller = current;
    task_struct* thread;
    for_each_thread(caller, thread) {
        if (thread == caller) continue;
        // Take the new reference before dropping the old one. The thread's old head is an ancestor
        // of the caller's chain, so the put merely drops the thread's share of links that the
        // caller still holds.
        get_seccomp_filter(caller);
        put_seccomp_filter(thread);
        // Release order makes the new link's fields visible before the pointer to it; it pairs
        // with the acquire load in run_filters.
        __atomic_store_n(&thread->seccomp.filter, caller->seccomp.filter, __ATOMIC_RELEASE);
        if (thread->seccomp.mode == SECCOMP_MODE_DISABLED) {
            if (task_no_new_privs(caller)) task_set_no_new_privs(thread);
            thread->seccomp.mode = SECCOMP_MODE_FILTER;
            // The mode must be visible before the flag that sends the thread into the seccomp
            // check, since seccomp_phase1 treats a disabled mode as a bug.
            smp_mb();
            set_tsk_thread_flag(thread, TF_SECCOMP);
        }
    }
}

long seccomp_set_mode_filter(unsigned flags, const char* ufprog) {
    if (flags & ~SECCOMP_FILTER_FLAG_TSYNC) return -EINVAL;
    seccomp_filter* prepared;
    // Done before the siglock is taken, because copying from user space and GFP_KERNEL allocations
    // may sleep.
    long ret = prepare_filter(ufprog, &prepared);
    if (ret) return ret;
    bool tsync = flags & SECCOMP_FILTER_FLAG_TSYNC;
    mutex* guard = &current->signal->cred_guard_mutex;
    // A lock that can sleep, so it is taken outside the siglock spinlock and released after it.
    if (tsync && mutex_lock_killable(guard)) {
        free_filter(prepared);
        return -EINVAL;
    }
    spin_lock_irq(&current->sighand->siglock);
    seccomp& s = current->seccomp;
    if (s.mode != SECCOMP_MODE_DISABLED && s.mode != SECCOMP_MODE_FILTER) {
        ret = -EINVAL;
    } else {
        unsigned total = prepared->prog->len;
        // A new program of 100 instructions on top of one of 50 counts 100 + 50 + 4 = 154.
        for (seccomp_filter* w = s.filter; w; w = w->prev) total += w->prog->len + 4;
        if (total > MAX_INSNS_PER_PATH) ret = -ENOMEM;
    }
    if (!ret && tsync) {
        if (task_struct* blocker = blocking_thread()) {
            // A positive return is the id of the thread that prevented the sync. Zero would read
            // as success, hence the replacement below.
            ret = task_pid_vnr(blocker);
            if (WARN_ON(ret == 0)) ret = -ESRCH;
        }
    }
    if (!ret) {
        // The task's reference to the old head passes to the new link, so no count changes.
        prepared->prev = s.filter;
        s.filter = prepared;
        prepared = nullptr;
        // The caller's filter must already be the new one, as the other threads copy it from
        // there.
        if (tsync) sync_threads();
        s.mode = SECCOMP_MODE_FILTER;
        set_tsk_thread_flag(current, TF_SECCOMP);
    }
    spin_unlock_irq(&current->sighand->siglock);
    if (tsync) mutex_unlock(guard);
    // Null once installed, so this frees the program only on failure, after the locks are dropped.
    free_filter(prepared);
    return ret;
}

long seccomp_set_mode_strict() {
    long ret = -EINVAL;
    spin_lock_irq(&current->sighand->siglock);
    int mode = current->seccomp.mode;
    // Repeating strict mode succeeds, but a task with filters cannot switch to it.
    if (mode == SECCOMP_MODE_DISABLED || mode == SECCOMP_MODE_STRICT) {
        current->seccomp.mode = SECCOMP_MODE_STRICT;
        set_tsk_thread_flag(current, TF_SECCOMP);
        ret = 0;
    }
    spin_unlock_irq(&current->sighand->siglock);
    return ret;
}

// Every link from the newest to the oldest; the lowest action wins, and
// among equal actions the newest link's data.
u32 run_filters(const seccomp_input* sd) {
    const seccomp_filter* f = __atomic_load_n(&current->seccomp.filter, __ATOMIC_ACQUIRE);
    // Filter mode without a chain ends the task instead of letting the call through.
    if (WARN_ON(!f)) return SECCOMP_RET_KILL;
    u32 ret = SECCOMP_RET_ALLOW;
    for (; f; f = f->prev) {
        u32 cur = bpf_prog_run(f->prog, sd);
        // The comparison is strict and masks out the data: if the newest link returns ERRNO with 1
        // and an older one ERRNO with 5, the result keeps 1.
        if ((cur & SECCOMP_RET_ACTION) < (ret & SECCOMP_RET_ACTION)) ret = cur;
    }
    return ret;
}

void send_sigsys(const entry_regs* regs, int nr, int data) {
    siginfo info = {};
    info.si_signo = SIGSYS;
    info.si_code = SYS_SECCOMP;
    info.si_errno = data;
    info.si_call_addr = regs->epc;
    info.si_syscall = nr;
    info.si_arch = AUDIT_ARCH_MIPSEL;
    ignore_result(force_sig_info(SIGSYS, &info, current));
}

u32 phase1_filter(const seccomp_input* sd) {
    entry_regs* regs = task_entry_regs(current);
    seccomp_input local;
    if (!sd) {
        populate_data(regs, &local);
        sd = &local;
    }
    // Orders the mode read in seccomp_phase1 before the filter load in run_filters.
    smp_rmb();
    u32 result = run_filters(sd);
    long data = result & SECCOMP_RET_DATA;
    switch (result & SECCOMP_RET_ACTION) {
    case SECCOMP_RET_ERRNO:
        // Data of 0 skips the call yet reports success with value 0; data above MAX_ERRNO is
        // clamped to it.
        set_result(regs, data > MAX_ERRNO ? MAX_ERRNO : data, 0);
        return PHASE1_SKIP;
    case SECCOMP_RET_TRAP:
        // set_result is not called, so this code leaves the registers as they were at entry.
        send_sigsys(regs, sd->nr, static_cast<int>(data));
        return PHASE1_SKIP;
    case SECCOMP_RET_TRACE:
        return result;
    case SECCOMP_RET_ALLOW:
        return PHASE1_ALLOW;
    // Takes KILL and any action value not listed above.
    default:
        do_exit(SIGSYS);
    }
}

}  // namespace

u32 seccomp_phase1(const seccomp_input* sd) {
    switch (current->seccomp.mode) {
    case SECCOMP_MODE_STRICT: {
        int nr = sd ? sd->nr : call_number(task_entry_regs(current));
        // The list ends at its 0 entry, so 0 cannot stand for an allowed call.
        for (const int* c = strict_calls; *c; c++)
            if (*c == nr) return PHASE1_ALLOW;
        do_exit(SIGKILL);
    }
    case SECCOMP_MODE_FILTER:
        return phase1_filter(sd);
    default:
        BUG();
    }
}

int seccomp_phase2(u32 phase1_result) {
    entry_regs* regs = task_entry_regs(current);
    BUG_ON((phase1_result & SECCOMP_RET_ACTION) != SECCOMP_RET_TRACE);
    u32 wanted = PT_PTRACED | pt_event_flag(PTRACE_EVENT_SECCOMP);
    // Both bits are needed: a tracer is attached and it asked for seccomp events. Otherwise nobody
    // can judge the call, and it fails with ENOSYS.
    if ((current->ptrace & wanted) != wanted) {
        set_result(regs, ENOSYS, 0);
        return -1;
    }
    current->ptrace_message = phase1_result & SECCOMP_RET_DATA;
    // With SIGTRAP as 5, the code is 5 | (7 << 8) = 0x705. The message is stored first so that the
    // tracer can read it during this stop.
    ptrace_notify(SIGTRAP | (PTRACE_EVENT_SECCOMP << 8));
    // The task may have been killed during the stop; it must not go on to run the call.
    if (fatal_signal_pending(current)) do_exit(SIGSYS);
    // The tracer skips the call by giving it a negative number.
    if (static_cast<int>(regs->gpr[2]) < 0) return -1;
    return 0;
}

// Returns 0 to run the call and -1 to skip it.
int __secure_computing() {
    u32 result = seccomp_phase1(nullptr);
    if (result == PHASE1_ALLOW) return 0;
    if (result == PHASE1_SKIP) return -1;
    return seccomp_phase2(result);
}

void get_seccomp_filter(task_struct* tsk) {
    // Counts the head link only; older links are held by the newer link in front of them.
    if (seccomp_filter* f = tsk->seccomp.filter) atomic_inc(&f->usage);
}

void put_seccomp_filter(task_struct* tsk) {
    seccomp_filter* f = tsk->seccomp.filter;
    // Freeing a link drops its hold on the next older one, so the walk goes on until a link is
    // still in use. The task's own pointer is not cleared.
    while (f && atomic_dec_and_test(&f->usage)) {
        seccomp_filter* prev = f->prev;
        free_filter(f);
        f = prev;
    }
}

long sys_seccomp(unsigned op, unsigned flags, const char* uargs) {
    switch (op) {
    case SECCOMP_SET_MODE_STRICT:
        if (flags || uargs) return -EINVAL;
        return seccomp_set_mode_strict();
    case SECCOMP_SET_MODE_FILTER:
        return seccomp_set_mode_filter(flags, uargs);
    default:
        return -EINVAL;
    }
}

long prctl_get_seccomp() { return current->seccomp.mode; }

long prctl_set_seccomp(unsigned long mode, char* filter) {
    switch (mode) {
    case SECCOMP_MODE_STRICT:
        // The prctl mode values are translated to operation numbers here. The filter argument is
        // dropped, because sys_seccomp refuses strict mode with a non-null pointer.
        return sys_seccomp(SECCOMP_SET_MODE_STRICT, 0, nullptr);
    case SECCOMP_MODE_FILTER:
        return sys_seccomp(SECCOMP_SET_MODE_FILTER, 0, filter);
    default:
        return -EINVAL;
    }
}
