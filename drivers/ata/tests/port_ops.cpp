// Operation-table inheritance: empty slots filled from the nearest parent
// up the chain, the last slot of the table included, and a driver's
// blocking value emptying a slot a parent fills.
#include <ulvek/ktest.h>
#include <ulvek/errno.h>
#include <ulvek/libata.h>

#include "../libata.h"

namespace {

int mid_prereset(ata_link*, unsigned long) { return 0; }
u8 mid_bmdma_status(ata_port*) { return 0; }
void own_freeze(ata_port*) {}

template <typename F>
F blocked() {
    return reinterpret_cast<F>(static_cast<unsigned long>(-ENOENT));
}

}  // namespace

KTEST_SUITE(port_ops_inheritance) {
    static ata_port_ops mid;
    static ata_port_ops child;
    mid = ata_port_ops{};
    mid.prereset = mid_prereset;
    mid.bmdma_status = mid_bmdma_status;
    mid.inherits = &sata_port_ops;
    child = ata_port_ops{};
    child.freeze = own_freeze;
    child.qc_defer = blocked<int (*)(ata_qc*)>();      // sata_port_ops fills it
    child.error_handler = blocked<void (*)(ata_port*)>();  // the base fills it
    child.inherits = &mid;

    ata_finalize_port_ops(&child);
    KT_EXPECT(t, child.inherits == nullptr);
    KT_EXPECT(t, child.freeze == own_freeze);
    KT_EXPECT(t, child.prereset == mid_prereset);       // nearest parent wins
    KT_EXPECT(t, child.bmdma_status == mid_bmdma_status);
    KT_EXPECT(t, child.hardreset == sata_std_hardreset);
    KT_EXPECT(t, child.postreset == ata_std_postreset);  // from two levels up
    KT_EXPECT(t, child.qc_defer == nullptr);
    KT_EXPECT(t, child.error_handler == nullptr);
    KT_EXPECT(t, child.softreset == nullptr);
    // The parent itself was not finished by the walk.
    KT_EXPECT(t, mid.inherits == &sata_port_ops);
}
