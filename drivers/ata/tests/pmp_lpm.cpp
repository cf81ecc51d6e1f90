// The link power policy behind a port multiplier (--pmp-disk, --pmp-cdrom):
// a new target policy reaches the host link as well as the fan-out links,
// the host link after them, and the host link's SControl allows (or, for
// maximum performance, forbids) the low-power states again.
#include <asm/io.h>
#include <asm/ioremap.h>
#include <ulvek/async.h>
#include <ulvek/ktest.h>
#include <ulvek/libata.h>

#include <scsi/scsi_host.h>

#include "../libata.h"

namespace {
// Port 0's SControl: its IPM field says which low-power states are barred.
constexpr phys_addr_t kPort0Sctl = 0x10181000 + 0x100 + 0x2c;
constexpr u32 kIpmMask = 7u << 8;

void set_policy(ata_port* ap, int policy) {
    {
        spin_irqsave_guard g(ap->lock);
        ap->target_lpm_policy = policy;
        ata_port_schedule_eh(ap);
    }
    ata_port_wait_eh(ap);
}
}  // namespace

KTEST_LONG_SUITE(pmp_lpm) {
    async_synchronize_full();
    scsi_host* h = scsi_host_lookup(0);
    KT_ASSERT(t, h);
    ata_port* ap = ata_shost_port(h);
    KT_ASSERT(t, sata_pmp_attached(ap));
    auto* sctl = static_cast<volatile u32*>(ioremap_nocache(kPort0Sctl, 4));
    KT_ASSERT(t, sctl);
    struct {
        int policy;
        u32 ipm;
    } const steps[] = {{ATA_LPM_MIN_POWER, 0}, {ATA_LPM_MAX_POWER, kIpmMask}};
    for (const auto& s : steps) {
        set_policy(ap, s.policy);
        KT_EXPECT_EQ(t, ap->link.lpm_policy, s.policy);
        KT_EXPECT_EQ(t, *sctl & kIpmMask, s.ipm);
        KT_EXPECT_EQ(t, ap->pmp_link[0].lpm_policy, s.policy);
    }
    KT_EXPECT(t, ata_dev_enabled(&ap->pmp_link[0].device[0]));
}
