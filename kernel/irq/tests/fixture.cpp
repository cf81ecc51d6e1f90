/*
 * Each line gets a chip whose callbacks only update counters in that line's own st, reached
 * through the descriptor's chip data. The constructor claims a number and wires it up; the
 * destructor undoes this.
 */
#include "fixture.h"

#include <ulvek/kernel.h>

namespace {

counting_chip_state* state_of(irq_data* d) { return static_cast<counting_chip_state*>(d->chip_private); }
void c_mask(irq_data* d) {
    state_of(d)->mask++;
    state_of(d)->masked = true;
}
void c_unmask(irq_data* d) {
    state_of(d)->unmask++;
    state_of(d)->masked = false;
}
void c_ack(irq_data* d) { state_of(d)->ack++; }
void c_eoi(irq_data* d) { state_of(d)->eoi++; }
// Returns 1 to report the resend as done, though nothing is raised: a test must fire the line
// itself.
int c_retrigger(irq_data* d) {
    state_of(d)->retrigger++;
    return 1;
}

constinit const irq_chip counting_chip = {
    .name = "count",
    .irq_ack = c_ack,
    .irq_mask = c_mask,
    .irq_unmask = c_unmask,
    .irq_eoi = c_eoi,
};
constinit const irq_chip counting_chip_retrigger = {
    .name = "count-rt",
    .irq_ack = c_ack,
    .irq_mask = c_mask,
    .irq_unmask = c_unmask,
    .irq_eoi = c_eoi,
    .irq_retrigger = c_retrigger,
};

// Numbers past the CPU lines belong to no controller.
constexpr unsigned FIRST_FREE_IRQ = 137;

}  // namespace

counting_line::counting_line(irq_flow_handler_t flow, bool can_retrigger) : irq(-1), st{} {
    irq = irq_alloc_desc_from(FIRST_FREE_IRQ, 0);
    if (irq < 0) panic("ktest: no free interrupt number");
    irq_set_chip_and_handler_name(irq, can_retrigger ? &counting_chip_retrigger : &counting_chip, flow, nullptr);
    // The core keeps this pointer into the object, so a counting_line must not be copied or moved
    // while in use.
    irq_set_chip_data(irq, &st);
    // With these flags set, request_irq and autoprobing would pass the line over.
    irq_clear_status_flags(irq, IRQ_NOREQUEST | IRQ_NOPROBE);
    if (flow == handle_level_irq) irq_set_status_flags(irq, IRQ_LEVEL);
}

counting_line::~counting_line() {
    // Detach the chip before the number becomes free for reuse.
    irq_set_chip_and_handler_name(irq, nullptr, nullptr, nullptr);
    irq_free_descs(irq, 1);
}
