// Misaligned loads and stores: completed in software for kernel code and
// for user tasks that asked for it, refused with SIGBUS otherwise.
#include <asm/entry_regs.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <asm/setup.h>
#include <asm/uaccess.h>
#include <ulvek/debugfs.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>

extern "C" {
// Finishes a misaligned access by decoding the instruction that caused it and repeating the access
// in pieces. do_ade first decides whether to refuse; otherwise it fetches the instruction, and
// emulate_load_store performs the access at badvaddr through the word and halfword helpers. The
// resulting outcome tells do_ade whether to count the access, try an exception fix-up or send a
// signal. Since emulation may already have moved epc and ra, do_ade saves both first and puts them
// back before handling a failure.
u32 unaligned_instructions;
// 0 emulate quietly, 1 signal, 2 show the registers and emulate.
u32 unaligned_action;
void do_ade(entry_regs* regs);
// Being weak, this has a null address when no definition is linked in, so it is tested before the
// call.
[[gnu::weak]] int brcm_unaligned_fp(void* addr, u32 opcode);
}

namespace {

enum unaligned_mode : u32 { UNALIGNED_ACTION_QUIET = 0, UNALIGNED_ACTION_SIGNAL = 1, UNALIGNED_ACTION_SHOW = 2 };

enum : u32 {
    OP_LDL = 26, OP_LDR = 27, OP_LB = 32, OP_LH = 33, OP_LWL = 34, OP_LW = 35, OP_LBU = 36, OP_LHU = 37,
    OP_LWR = 38, OP_SB = 40, OP_SH = 41, OP_SWL = 42, OP_SW = 43, OP_SDL = 44, OP_SDR = 45, OP_SWR = 46,
    OP_LL = 48, OP_LWC1 = 49, OP_LWC2 = 50, OP_LLD = 52, OP_LDC1 = 53, OP_LDC2 = 54, OP_SC = 56,
    OP_SWC1 = 57, OP_SWC2 = 58, OP_SCD = 60, OP_SDC1 = 61, OP_SDC2 = 62,
};

// The unaligned word pair (little-endian: left at +3, right at +0); a fault
// on either half gives -EFAULT through the exception table.
int load_word_unaligned(u32 addr, u32* out) {
    // Stays 0 unless lwl or lwr faults. The fix-up then jumps to label 3 and loads -EFAULT in the
    // delay slot. The early clobber on v keeps it out of the address register, which lwr still
    // needs after lwl has written v.
    int err = 0;
    u32 v = 0;
    __asm__ __volatile__(
        "	.set	push\n"
        "	.set	noreorder\n"
        "1:	lwl	%[v], 3(%[a])\n"
        "2:	lwr	%[v], 0(%[a])\n"
        "3:\n"
        "	.section .fixup, \"ax\"\n"
        "4:	j	3b\n"
        "	 li	%[err], %[efault]\n"
        "	.previous\n"
        "	.section __ex_table, \"a\"\n"
        "	.word	1b, 4b\n"
        "	.word	2b, 4b\n"
        "	.previous\n"
        "	.set	pop\n"
        : [v] "+&r"(v), [err] "+r"(err)
        : [a] "r"(addr), [efault] "i"(-EFAULT)
        : "memory");
    *out = v;
    return err;
}

int store_word_unaligned(u32 addr, u32 v) {
    int err = 0;
    __asm__ __volatile__(
        "	.set	push\n"
        "	.set	noreorder\n"
        "1:	swl	%[v], 3(%[a])\n"
        "2:	swr	%[v], 0(%[a])\n"
        "3:\n"
        "	.section .fixup, \"ax\"\n"
        "4:	j	3b\n"
        "	 li	%[err], %[efault]\n"
        "	.previous\n"
        "	.section __ex_table, \"a\"\n"
        "	.word	1b, 4b\n"
        "	.word	2b, 4b\n"
        "	.previous\n"
        "	.set	pop\n"
        : [err] "+r"(err)
        : [a] "r"(addr), [v] "r"(v), [efault] "i"(-EFAULT)
        : "memory");
    return err;
}

int load_half(u32 addr, bool is_signed, u32* out) {
    u8 lo, hi;
    // Byte loads have no alignment requirement, so reading the halves separately cannot raise
    // another address error for misalignment.
    if (__get_user(lo, reinterpret_cast<const u8*>(addr)) || __get_user(hi, reinterpret_cast<const u8*>(addr + 1)))
        return -EFAULT;
    // Only the high byte carries the sign. Bytes fe ff give -1 * 256 + 254 = -2 for lh, but 255 *
    // 256 + 254 = 65534 for lhu.
    s32 high = is_signed ? static_cast<s8>(hi) : hi;
    *out = static_cast<u32>(high * 256 + lo);
    return 0;
}

int store_half(u32 addr, u32 v) {
    // The low byte goes to the lower address. If the second store fails, the first byte has
    // already been written.
    if (__put_user(static_cast<u8>(v), reinterpret_cast<u8*>(addr)) ||
        __put_user(static_cast<u8>(v >> 8), reinterpret_cast<u8*>(addr + 1)))
        return -EFAULT;
    return 0;
}

// Checks against the current address limit, so the result for a kernel address depends on the
// set_fs made in do_ade.
bool range_ok(u32 addr, u32 size) { return access_ok(reinterpret_cast<const void*>(addr), size); }

// With stepped_away, do_ade leaves the registers as they are and does not count the access. The
// three failures make it restore epc and ra first.
enum class outcome { done, sigbus, sigill, fault, stepped_away };

// The emulation proper; epc is stepped before the register is written.
outcome emulate_load_store(entry_regs* regs, u32 insn, u32 addr) {
    // Bits 16-20 name the data register and the top six bits the operation: 0x8c450002 gives
    // opcode 35 (lw) and rt 5.
    u32 rt = (insn >> 16) & 31;
    u32 value;
    switch (insn >> 26) {
    case OP_LH:
    case OP_LHU:
        if (!range_ok(addr, 2)) return outcome::sigbus;
        if (load_half(addr, (insn >> 26) == OP_LH, &value)) return outcome::fault;
        // The load may sit in a branch delay slot, and the branch must be evaluated with the old
        // register values. Writing rt earlier could change the branch's condition or target.
        if (compute_return_epc(regs) < 0) return outcome::stepped_away;
        // Register 0 is hardwired to zero, so a load into it still performs the access but drops
        // the value.
        if (rt) regs->gpr[rt] = value;
        return outcome::done;
    case OP_LW:
        if (!range_ok(addr, 4)) return outcome::sigbus;
        if (load_word_unaligned(addr, &value)) return outcome::fault;
        if (compute_return_epc(regs) < 0) return outcome::stepped_away;
        if (rt) regs->gpr[rt] = value;
        return outcome::done;
    case OP_SH:
        if (!range_ok(addr, 2)) return outcome::sigbus;
        // For a store the step comes before rt is read: in the delay slot of a jal, a store of ra
        // must see the new link value. A fault after this point is why do_ade restores epc and ra.
        if (compute_return_epc(regs) < 0) return outcome::stepped_away;
        return store_half(addr, regs->gpr[rt]) ? outcome::fault : outcome::done;
    case OP_SW:
        if (!range_ok(addr, 4)) return outcome::sigbus;
        if (compute_return_epc(regs) < 0) return outcome::stepped_away;
        return store_word_unaligned(addr, regs->gpr[rt]) ? outcome::fault : outcome::done;
    case OP_LWC1:
    case OP_LDC1:
    case OP_SWC1:
    case OP_SDC1: {
        // Without the helper, -EINVAL leads to SIGBUS. The epc is stepped only after the helper
        // succeeds.
        int r = brcm_unaligned_fp ? brcm_unaligned_fp(reinterpret_cast<void*>(addr), insn) : -EINVAL;
        if (r == -EFAULT) return outcome::fault;
        if (r) return outcome::sigbus;
        if (compute_return_epc(regs) < 0) return outcome::stepped_away;
        return outcome::done;
    }
    // Coprocessor 2 accesses are handed to the notifier chain, with the first argument telling the
    // four opcodes apart. The chain's result is not used and epc is not stepped here.
    case OP_LWC2: cu2_notifier_call_chain(1, regs); return outcome::stepped_away;
    case OP_LDC2: cu2_notifier_call_chain(2, regs); return outcome::stepped_away;
    case OP_SWC2: cu2_notifier_call_chain(3, regs); return outcome::stepped_away;
    case OP_SDC2: cu2_notifier_call_chain(4, regs); return outcome::stepped_away;
    // Byte accesses and the left/right forms have no alignment requirement, and a load-linked or
    // store-conditional split into pieces would lose its atomicity, so these are refused.
    case OP_LDL: case OP_LDR: case OP_LB: case OP_LWL: case OP_LBU: case OP_LWR: case OP_SB:
    case OP_SWL: case OP_SDL: case OP_SDR: case OP_SWR: case OP_LL: case OP_LLD: case OP_SC: case OP_SCD:
        return outcome::sigbus;
    default:
        return outcome::sigill;
    }
}

}  // namespace

void do_ade(entry_regs* regs) {
    // When badvaddr equals epc, the instruction fetch itself was misaligned and there is nothing
    // to decode. User tasks need TF_FIX_UNALIGNED; the signal setting refuses kernel accesses too.
    if (regs->badvaddr == regs->epc || (user_mode(regs) && !test_thread_flag(TF_FIX_UNALIGNED)) ||
        unaligned_action == UNALIGNED_ACTION_SIGNAL) {
        die_if_kernel("Kernel unaligned instruction access", regs);
        force_sig(SIGBUS, current);
        return;
    }
    if (unaligned_action == UNALIGNED_ACTION_SHOW) show_registers(regs);

    u32 old_epc = regs->epc, old_ra = regs->gpr[31];
    mm_segment_t seg = get_fs();
    // Kernel code may be accessing kernel addresses, which the user limit would reject. The old
    // limit is put back before any outcome is handled.
    if (!user_mode(regs)) set_fs(KERNEL_DS);

    u32 insn;
    // exception_epc points at the delay slot instruction when the exception happened there,
    // whereas epc then holds the branch.
    outcome o = __get_user(insn, reinterpret_cast<const u32*>(exception_epc(regs)))
                    ? outcome::fault
                    : emulate_load_store(regs, insn, regs->badvaddr);
    set_fs(seg);

    switch (o) {
    case outcome::done:
        unaligned_instructions++;
        return;
    case outcome::stepped_away:
        return;
    case outcome::fault:
        // The fix-up lookup needs the address of the instruction that faulted, so the restore must
        // come before fixup_exception.
        regs->epc = old_epc;
        regs->gpr[31] = old_ra;
        if (fixup_exception(regs)) return;
        die_if_kernel("Unhandled kernel unaligned access", regs);
        force_sig(SIGSEGV, current);
        return;
    case outcome::sigbus:
        regs->epc = old_epc;
        regs->gpr[31] = old_ra;
        // A user access that cannot be emulated (a load-linked on a user
        // word) fails like a fault where it has a fix-up.
        if (!user_mode(regs) && fixup_exception(regs)) return;
        die_if_kernel("Unhandled kernel unaligned access", regs);
        force_sig(SIGBUS, current);
        return;
    case outcome::sigill:
        regs->epc = old_epc;
        regs->gpr[31] = old_ra;
        die_if_kernel("Unhandled kernel unaligned access or invalid instruction", regs);
        force_sig(SIGILL, current);
        return;
    }
}

namespace {
int debugfs_unaligned() {
    // The directory must have been created before this initcall runs.
    if (!mips_debugfs_dir) return -ENODEV;
    if (!debugfs_create_u32("unaligned_instructions", 0444, mips_debugfs_dir, &unaligned_instructions))
        return -ENOMEM;
    if (!debugfs_create_u32("unaligned_action", 0644, mips_debugfs_dir, &unaligned_action)) return -ENOMEM;
    return 0;
}
device_initcall(debugfs_unaligned);
}  // namespace
