// The non-maskable interrupt of a thread processor: it enters the reset
// vector (relocated as the thread's relocation register says), where the
// code tells it from a reset by Status.NMI.
#include "cpu/cpu.h"

namespace sim {

void Cpu::raise_nmi() {
    nmi_pending_ = true;
    end_batch();
}

void Cpu::take_nmi() {
    nmi_pending_ = false;
    // Restart at the branch when the next instruction is its delay slot.
    c0_.errorepc = in_ds ? pc - 4 : pc;
    c0_.status = (c0_.status | st::NMI | st::BEV | st::ERL) & ~(st::TS | st::SR);
    const uint32_t r = env_.reloc(id_);
    pc = r ? reloc_base(r) : 0xBFC00000u;
    npc = pc + 4;
    in_ds = false;
    waiting = false;
    mode_changed();
    if (cfg_.trace) env_.trace_exception(*this, -1, pc);
}

}  // namespace sim
