// Bit operations for a processor without load-linked/store-conditional:
// the word is updated with local interrupts disabled, which is atomic
// against this CPU only.
#include <asm/bitops.h>
#include <asm/irqflags.h>
#include <ulvek/export.h>

namespace {

// Sets, clears or flips one bit in an array of 32-bit words and reports its former value. The
// exported functions differ only in the bit_op they pass to update_bit, which selects the
// operation at compile time, and in whether they return the old state.
enum class bit_op { set, clear, change };

// Returns whether the bit was set before.
template <bit_op op>
int update_bit(unsigned long nr, volatile unsigned long* addr) {
    // The bit number may run past the first word: 37 selects word 1 and mask 0x20.
    volatile unsigned long* a = addr + (nr >> 5);
    unsigned long mask = 1UL << (nr & 31);
    // The load and store must both fall inside this section, or an interrupt handler changing the
    // same word between them would have its update overwritten. Restoring the saved flags keeps
    // interrupts off for a caller that had already disabled them.
    unsigned long flags = arch_local_irq_save();
    unsigned long old = *a;
    if constexpr (op == bit_op::set)
        *a = old | mask;
    else if constexpr (op == bit_op::clear)
        *a = old & ~mask;
    else
        *a = old ^ mask;
    arch_local_irq_restore(flags);
    return (old & mask) != 0;
}

}  // namespace

extern "C" {

void __mips_set_bit(unsigned long nr, volatile unsigned long* addr) { update_bit<bit_op::set>(nr, addr); }
void __mips_clear_bit(unsigned long nr, volatile unsigned long* addr) { update_bit<bit_op::clear>(nr, addr); }
EXPORT_SYMBOL(__mips_clear_bit);
void __mips_change_bit(unsigned long nr, volatile unsigned long* addr) { update_bit<bit_op::change>(nr, addr); }
EXPORT_SYMBOL(__mips_change_bit);

int __mips_test_and_set_bit(unsigned long nr, volatile unsigned long* addr) {
    return update_bit<bit_op::set>(nr, addr);
}
EXPORT_SYMBOL(__mips_test_and_set_bit);

// A result of 0 means the caller took the bit; 1 means it was already held.
int __mips_test_and_set_bit_lock(unsigned long nr, volatile unsigned long* addr) {
    return update_bit<bit_op::set>(nr, addr);
}
EXPORT_SYMBOL(__mips_test_and_set_bit_lock);

int __mips_test_and_clear_bit(unsigned long nr, volatile unsigned long* addr) {
    return update_bit<bit_op::clear>(nr, addr);
}
EXPORT_SYMBOL(__mips_test_and_clear_bit);

int __mips_test_and_change_bit(unsigned long nr, volatile unsigned long* addr) {
    return update_bit<bit_op::change>(nr, addr);
}
EXPORT_SYMBOL(__mips_test_and_change_bit);

}  // extern "C"
