// Atomic read-modify-write of a user futex word: a load-linked/
// store-conditional loop whose accesses carry exception-table rows, so a
// fault ends the operation with -EFAULT. The assembler may put a sync in
// front of a load-linked that is a branch target, so the row for the
// load covers both the label and the word after it.
#pragma once

#include <asm/llsc.h>
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/types.h>

enum futex_op_code : int { FUTEX_OP_SET = 0, FUTEX_OP_ADD = 1, FUTEX_OP_OR = 2, FUTEX_OP_ANDN = 3, FUTEX_OP_XOR = 4 };

// A word the load-linked may touch: aligned (a misaligned one raises an
// address error that no fix-up covers) and within the caller's address
// limit.
static inline bool futex_word_ok(const u32* uaddr) {
    return !(reinterpret_cast<unsigned long>(uaddr) & 3) && access_ok(uaddr, sizeof(u32));
}

namespace mips_futex {
#define MIPS_FUTEX_ATOMIC_OP(name, insn)                                          \
    __always_inline int name(u32* uaddr, u32 oparg, u32* oldval) {                \
        int err = 0;                                                              \
        u32 old, tmp;                                                             \
        __asm__ __volatile__("	.set	push\n"                                     \
                             "	.set	noreorder\n"                                \
                             "1:	ll	%1, 0(%3)\n"                                   \
                             "	" insn "\n"                                       \
                             "2:	sc	%2, 0(%3)\n"                                   \
                             "	beqz	%2, 1b\n"                                   \
                             "	nop\n"                                            \
                             "3:\n"                                               \
                             "	.set	pop\n"                                      \
                             "	.section .fixup, \"ax\"\n"                        \
                             "4:	li	%0, %5\n"                                      \
                             "	j	3b\n"                                        \
                             "	.previous\n"                                      \
                             "	.section __ex_table, \"a\"\n"                     \
                             "	.word	1b, 4b\n"                                 \
                             "	.word	1b + 4, 4b\n"                             \
                             "	.word	2b, 4b\n"                                 \
                             "	.previous\n"                                      \
                             : "+r"(err), "=&r"(old), "=&r"(tmp)                  \
                             : "r"(uaddr), "Jr"(oparg), "i"(-EFAULT)              \
                             : "memory");                                         \
        *oldval = old;                                                            \
        return err;                                                               \
    }
MIPS_FUTEX_ATOMIC_OP(op_set, "move	%2, %z4")
MIPS_FUTEX_ATOMIC_OP(op_add, "addu	%2, %1, %z4")
MIPS_FUTEX_ATOMIC_OP(op_or, "or	%2, %1, %z4")
MIPS_FUTEX_ATOMIC_OP(op_and, "and	%2, %1, %z4")
MIPS_FUTEX_ATOMIC_OP(op_xor, "xor	%2, %1, %z4")
#undef MIPS_FUTEX_ATOMIC_OP
}  // namespace mips_futex

// Applies op with oparg to *uaddr atomically; the old value in *oldval.
// -EFAULT on a fault, -ENOSYS for an unknown op or without LL/SC.
static inline int futex_atomic_op_inuser(int op, u32 oparg, u32* uaddr, u32* oldval) {
    if (!kernel_uses_llsc()) return -ENOSYS;
    if (!futex_word_ok(uaddr)) return -EFAULT;
    switch (op) {
    case FUTEX_OP_SET: return mips_futex::op_set(uaddr, oparg, oldval);
    case FUTEX_OP_ADD: return mips_futex::op_add(uaddr, oparg, oldval);
    case FUTEX_OP_OR: return mips_futex::op_or(uaddr, oparg, oldval);
    case FUTEX_OP_ANDN: return mips_futex::op_and(uaddr, ~oparg, oldval);
    case FUTEX_OP_XOR: return mips_futex::op_xor(uaddr, oparg, oldval);
    default: return -ENOSYS;
    }
}

// Compare-exchange on a user word: the value found goes to *uval and
// newval is stored only when it equals oldval. 0, -EFAULT on a fault, or
// -ENOSYS without LL/SC. The caller disables page faults around it.
static inline int futex_atomic_cmpxchg_inatomic(u32* uval, u32* uaddr, u32 oldval, u32 newval) {
    if (!kernel_uses_llsc()) return -ENOSYS;
    if (!futex_word_ok(uaddr)) return -EFAULT;
    int err = 0;
    u32 val, tmp;
    __asm__ __volatile__("	.set	push\n"
                         "	.set	noreorder\n"
                         "1:	ll	%1, 0(%3)\n"
                         "	bne	%1, %z4, 3f\n"
                         "	nop\n"
                         "	move	%2, %z5\n"
                         "2:	sc	%2, 0(%3)\n"
                         "	beqz	%2, 1b\n"
                         "	nop\n"
                         "3:\n"
                         "	.set	pop\n"
                         "	.section .fixup, \"ax\"\n"
                         "4:	li	%0, %6\n"
                         "	j	3b\n"
                         "	.previous\n"
                         "	.section __ex_table, \"a\"\n"
                         "	.word	1b, 4b\n"
                         "	.word	1b + 4, 4b\n"
                         "	.word	2b, 4b\n"
                         "	.previous\n"
                         : "+r"(err), "=&r"(val), "=&r"(tmp)
                         : "r"(uaddr), "Jr"(oldval), "Jr"(newval), "i"(-EFAULT)
                         : "memory");
    *uval = val;
    return err;
}
