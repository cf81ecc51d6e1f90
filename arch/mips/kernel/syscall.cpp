// The architecture's own system calls.
#include <asm/cpu-info.h>
#include <asm/entry_regs.h>
#include <asm/llsc.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/sched.h>

extern "C" {
// These three references are weak: if nothing in the link defines them, their addresses are zero.
// The callers below therefore test the name before the call, and a new caller must do the same or
// it would jump to address 0.
[[gnu::weak]] long do_pipe_flags(int* fds, int flags);
[[gnu::weak]] long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                                  unsigned long fd, unsigned long pgoff);
[[gnu::weak]] void __flush_cache_all();
__noreturn void syscall_exit_from(entry_regs* regs);

long sys_ni_syscall();
long sysm_pipe();
long sys_mips_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags, unsigned long fd,
                   long offset);
long sys_mips_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    unsigned long fd, unsigned long pgoff);
long sys_set_thread_area(unsigned long addr);
long __sys_sysmips(long cmd, long arg1, long arg2);
long sys_cachectl(char* addr, int nbytes, int op);
}

namespace {

// The user frame of the running system call.
entry_regs* current_user_regs() {
    auto base = reinterpret_cast<unsigned long>(current_thread_info());
    // The frame ends 32 bytes below the top of the THREAD_SIZE block that starts at thread_info.
    // This must agree with where the entry code saves the registers, or the stores through it hit
    // other stack data.
    return reinterpret_cast<entry_regs*>(base + THREAD_SIZE - 32 - sizeof(entry_regs));
}

enum sysmips_cmd : long {
    FLUSH_CACHE = 3,
    MIPS_FIXADE = 7,
    MIPS_ATOMIC_SET = 2001,
};

}  // namespace

long sys_ni_syscall() { return -ENOSYS; }

long sysm_pipe() {
    if (!do_pipe_flags) return -ENOSYS;
    int fd[2];
    long error = do_pipe_flags(fd, 0);
    if (error) return error;
    // Two descriptors come back in registers: the read end as the normal result, the write end
    // through the saved register 3 (v1). User memory is not touched, so nothing can fault after
    // the descriptors exist.
    current_user_regs()->gpr[3] = static_cast<u32>(fd[1]);
    return fd[0];
}

long sys_mips_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags, unsigned long fd,
                   long offset) {
    // The offset is in bytes and must be a multiple of 4096: 0x3000 becomes page 3, 0x3800 gives
    // -EINVAL.
    if (offset & 0xfff) return -EINVAL;
    if (!sys_mmap_pgoff) return -ENOSYS;
    return sys_mmap_pgoff(addr, len, prot, flags, fd, static_cast<unsigned long>(offset >> 12));
}

long sys_mips_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    unsigned long fd, unsigned long pgoff) {
    if (!sys_mmap_pgoff) return -ENOSYS;
    return sys_mmap_pgoff(addr, len, prot, flags, fd, pgoff);
}

long sys_set_thread_area(unsigned long addr) {
    // The value is kept per thread in any case. CPUs with the ULRI option also get it in
    // coprocessor 0 register 4, select 2 (UserLocal), at once, since the caller goes on running
    // with it.
    current_thread_info()->tls_value = addr;
    if (cpu_has_opt(CPU_OPT_ULRI)) __write_c0(4, 2, addr);
    return 0;
}

namespace {

// Atomic set: the old word goes back through the full exit, so that no old
// value is taken for an error by the result convention.
long mips_atomic_set(unsigned long addr, unsigned long new_value) {
    // user_limit is a mask of bits no user address may have. ORing addr with addr + 4 tests both
    // ends of the word at once.
    if ((addr & 3) || ((addr | (addr + 4)) & current_thread_info()->user_limit)) return -EINVAL;
    auto* p = reinterpret_cast<u32*>(addr);
    u32 old;
    if (kernel_uses_llsc()) {
        // Stays 0 unless the ll or the sc faults; the fixup then loads -EFAULT and resumes at
        // label 3. The sc overwrites tmp with its success flag, so each retry copies the new value
        // again.
        int err = 0;
        u32 tmp;
        __asm__ __volatile__(
            "	.set	push\n"
            "	.set	noreorder\n"
            "1:	ll	%[old], 0(%[addr])\n"
            "	move	%[tmp], %[val]\n"
            "2:	sc	%[tmp], 0(%[addr])\n"
            "	beqz	%[tmp], 1b\n"
            "	 nop\n"
            "3:\n"
            "	.section .fixup, \"ax\"\n"
            "4:	li	%[err], %[efault]\n"
            "	j	3b\n"
            "	 nop\n"
            "	.previous\n"
            "	.section __ex_table, \"a\"\n"
            "	.word	1b, 4b\n"
            "	.word	2b, 4b\n"
            "	.previous\n"
            "	.set	pop\n"
            : [old] "=&r"(old), [tmp] "=&r"(tmp), [err] "+r"(err)
            : [addr] "r"(p), [val] "r"(new_value), [efault] "i"(-EFAULT)
            : "memory");
        if (err) return err;
    } else {
        do {
            ll_bit = 1;
            ll_task = current;
            if (__get_user(old, p) || __put_user(static_cast<u32>(new_value), p)) return -EFAULT;
            __asm__ __volatile__("sync" ::: "memory");
        } while (!ll_bit);
    }
    entry_regs* regs = current_user_regs();
    // An old word of 0xfffffff2 would read as -14 if returned normally. Here it goes straight into
    // the result register, and the zero in register 7 marks success.
    regs->gpr[2] = old;
    regs->gpr[7] = 0;
    syscall_exit_from(regs);
}

}  // namespace

long __sys_sysmips(long cmd, long arg1, long arg2) {
    switch (cmd) {
    case MIPS_ATOMIC_SET:
        return mips_atomic_set(static_cast<unsigned long>(arg1), static_cast<unsigned long>(arg2));
    case MIPS_FIXADE:
        // Each call sets both flags: 1 turns fixing on and logging off, 0 turns both off. A value
        // such as 4 is refused before either flag changes.
        if (arg1 & ~3) return -EINVAL;
        if (arg1 & 1)
            set_thread_flag(TF_FIX_UNALIGNED);
        else
            clear_thread_flag(TF_FIX_UNALIGNED);
        if (arg1 & 2)
            set_thread_flag(TF_LOG_UNALIGNED);
        else
            clear_thread_flag(TF_LOG_UNALIGNED);
        return 0;
    case FLUSH_CACHE:
        if (__flush_cache_all) __flush_cache_all();
        return 0;
    }
    return -EINVAL;
}

long sys_cachectl(char*, int, int) { return -ENOSYS; }
