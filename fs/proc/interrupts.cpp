// /proc/interrupts: one record per interrupt number, the last one adding
// the processor's own lines; the text is the interrupt core's.
#include <ulvek/init.h>
#include <ulvek/interrupt.h>
#include <ulvek/irq.h>

#include "internal.h"

namespace {

// Positions 0 to the interrupt count inclusive. The record handed to the
// show function is the position itself, read there as an int.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the position's low word comes first");
void* int_seq_start(seq_file*, loff_t* pos) { return *pos <= NR_IRQS ? pos : nullptr; }

void* int_seq_next(seq_file* m, void*, loff_t* pos) {
    ++*pos;
    return int_seq_start(m, pos);
}

void int_seq_stop(seq_file*, void*) {}

constexpr seq_operations int_seq_ops = {
    .start = int_seq_start,
    .stop = int_seq_stop,
    .next = int_seq_next,
    .show = show_interrupts,
};

int interrupts_open(inode*, file* f) { return seq_open(f, &int_seq_ops); }

constexpr file_operations proc_interrupts_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = interrupts_open,
    .release = seq_release,
};

int __init proc_interrupts_init() {
    proc_create("interrupts", 0, nullptr, &proc_interrupts_operations);
    return 0;
}

}  // namespace

fs_initcall(proc_interrupts_init);
