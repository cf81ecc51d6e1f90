// Shared by the AHCI and taskfile-controller suites: the error handler's
// reset on demand, and an internal command that the device never answers.
#pragma once

#include <ulvek/ktest.h>
#include <ulvek/libata.h>
#include <ulvek/spinlock.h>

#include "drivers/ata/libata.h"
#include "tests/kernel/log-count.h"

namespace ata_tests {

// The error handler resets the port as after any failure.
inline void recover(ata_port* ap, u32 probe_mask = 0) {
    {
        spin_irqsave_guard g(ap->lock);
        ap->link.eh_info.action |= act_reset;
        ap->link.eh_info.probe_mask |= probe_mask;
        ata_port_schedule_eh(ap);
    }
    ata_port_wait_eh(ap);
}

inline u32 check_power_mode(ata_device* dev, ata_tf* tf, unsigned long timeout_ms) {
    ata_tf_init(dev, tf);
    tf->command = ATA_CMD_CHK_POWER;
    tf->protocol = prot_nodata;
    tf->flags |= ATA_TFLAG_DEVICE;
    return ata_exec_internal(dev, tf, nullptr, DMA_NONE, nullptr, 0, timeout_ms);
}

// CHECK POWER MODE left unanswered (`drop_next` tells the device to drop
// the next command): the command ends once, with the time-out alone in its
// mask; the port stays frozen, its bookkeeping as before the command,
// until the error handler's reset, after which the device answers.
// Run it before any other time-out of the boot: the warning of a command
// finished twice is printed once.
template <typename Drop>
void internal_command_timeout(ktest* t, ata_port* ap, ata_device* dev, Drop drop_next) {
    const int timeouts = log_count("qc timeout (cmd 0xe5)");
    const int nr_active = ap->nr_active_links;
    const u32 qc_active = ap->qc_active;
    drop_next();
    ata_tf tf;
    KT_EXPECT_EQ(t, check_power_mode(dev, &tf, 300), AC_ERR_TIMEOUT);
    KT_EXPECT(t, ap->pflags & ATA_PFLAG_FROZEN);
    KT_EXPECT_EQ(t, log_count("qc timeout (cmd 0xe5)"), timeouts + 1);
    KT_EXPECT_EQ(t, log_count("finished while not in flight"), 0);
    KT_EXPECT_EQ(t, ap->nr_active_links, nr_active);
    KT_EXPECT_EQ(t, ap->qc_active, qc_active);
    KT_EXPECT_EQ(t, ap->qcmd[ATA_TAG_INTERNAL].flags, 0u);
    recover(ap);
    KT_EXPECT(t, !(ap->pflags & ATA_PFLAG_FROZEN));
    KT_EXPECT_EQ(t, check_power_mode(dev, &tf, 0), 0u);
    KT_EXPECT_EQ(t, tf.nsect, 0xffu);  // active
}

}  // namespace ata_tests
