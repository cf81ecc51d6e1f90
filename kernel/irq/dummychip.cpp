// The two built-in chips: "none" for lines nobody configured, whose
// acknowledgement reports the interrupt, and "dummy", which does nothing.
#include <ulvek/irq.h>

namespace {
void noop(irq_data*) {}
unsigned int noop_ret(irq_data*) { return 0; }
void ack_bad(irq_data* data) {
    irq_desc* desc = irq_data_to_desc(data);
    print_irq_desc(data->number, desc);
    ack_bad_irq(data->number);
}
}  // namespace

constinit const irq_chip no_irq_chip = {
    .name = "none",
    .irq_startup = noop_ret,
    .irq_shutdown = noop,
    .irq_enable = noop,
    .irq_disable = noop,
    .irq_ack = ack_bad,
};

constinit const irq_chip dummy_irq_chip = {
    .name = "dummy",
    .irq_startup = noop_ret,
    .irq_shutdown = noop,
    .irq_enable = noop,
    .irq_disable = noop,
    .irq_ack = noop,
    .irq_mask = noop,
    .irq_unmask = noop,
};
