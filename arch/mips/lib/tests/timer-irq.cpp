// Installing the test timer-interrupt vectors and dispatching to the
// test's handler.
#include "timer-irq.h"

#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <ulvek/kernel.h>

#include "tests/kernel/vector-slot.h"

extern "C" {
extern const u32 timer_irq_stub[], timer_irq_stub_end[];
void timer_irq_dispatch(u32 cause);
}

namespace {

// General (+0x180) and dedicated interrupt (+0x200) slots, both for the
// unrelocated base and for the one the trap set-up moves the vectors to.
constexpr u32 slots[4] = {0x80000180, 0x80000200, 0x80000580, 0x80000600};
constexpr u32 CAUSE_IP7 = 1u << 15;
constexpr u32 STATUS_IM7 = 1u << 15;

struct timer_irq_state {
    void (*handler)(void*);
    void* arg;
    u32 min, spread;
    u32 lcg;
    volatile unsigned count;
};
constinit timer_irq_state state = {};

u32 stub_words() { return vector_slot::words(timer_irq_stub, timer_irq_stub_end); }

void arm() {
    state.lcg = state.lcg * 1664525u + 1013904223u;
    u32 delta = state.min + (state.spread ? (state.lcg >> 8) % state.spread : 0);
    write_c0_compare(read_c0_count() + delta);
}

}  // namespace

extern "C" void timer_irq_dispatch(u32 cause) {
    if (CAUSE_EXCCODE(cause) != 0 || !(cause & read_c0_status() & CAUSE_IP7))
        panic("test timer vector: unexpected exception %u (cause %08x, epc %08x)", CAUSE_EXCCODE(cause), cause,
              read_c0_epc());
    arm();  // writing Compare also acknowledges the interrupt
    state.count = state.count + 1;
    state.handler(state.arg);
}

timer_irq_scope::timer_irq_scope(void (*handler)(void*), void* arg, u32 min_counts, u32 spread) {
    status_ = arch_local_irq_save();
    compare_ = read_c0_compare();
    if (stub_words() > 4) panic("test timer vector: stub too long");
    for (int i = 0; i < 4; i++) vector_slot::install(slots[i], timer_irq_stub, stub_words(), saved_[i]);
    state = {handler, arg, min_counts, spread, 12345, 0};
    write_c0_status((read_c0_status() & ~(ST0_BEV | ST0_IM)) | STATUS_IM7);
    arm();
    arch_local_irq_enable();
}

timer_irq_scope::~timer_irq_scope() {
    arch_local_irq_disable();
    write_c0_compare(compare_);  // drops a pending timer interrupt too
    // An event the kernel programmed that has passed meanwhile comes late
    // instead of a Count period later.
    constexpr u32 LATE_EVENT_COUNTS = 100;
    if (static_cast<s32>(compare_ - read_c0_count()) <= 0) write_c0_compare(read_c0_count() + LATE_EVENT_COUNTS);
    for (int i = 0; i < 4; i++) vector_slot::restore(slots[i], saved_[i], stub_words());
    write_c0_status((read_c0_status() & ~(ST0_BEV | ST0_IM)) | (status_ & (ST0_BEV | ST0_IM)));
    arch_local_irq_restore(status_);
}

unsigned timer_irq_scope::count() const { return state.count; }
