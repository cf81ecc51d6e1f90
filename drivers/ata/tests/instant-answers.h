// The simulator's AHCI test port (--sata-test-port) makes its devices
// answer every command at once, taking no virtual time, while one of these
// lives: a benchmark then counts only the processor's own work. The
// register is reached through an I/O mapping: with the kernel's segment
// setup, kseg1 is no window onto the chip's registers.
#pragma once

#include <asm/ioremap.h>
#include <ulvek/types.h>

class ahci_instant_answers {
public:
    ahci_instant_answers() : reg_(static_cast<volatile u32*>(ioremap_nocache(kInstant, 4))) {
        if (reg_) *reg_ = 1;
    }
    ~ahci_instant_answers() {
        if (!reg_) return;
        *reg_ = 0;
        iounmap(reg_);
    }
    ahci_instant_answers(const ahci_instant_answers&) = delete;
    ahci_instant_answers& operator=(const ahci_instant_answers&) = delete;
    // Whether the devices now answer at once (reads the switch back).
    bool on() const { return reg_ && *reg_ == 1; }

private:
    static constexpr phys_addr_t kInstant = 0x101900f0;
    volatile u32* reg_;
};
