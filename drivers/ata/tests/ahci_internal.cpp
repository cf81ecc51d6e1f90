// Internal commands on the SATA port (--disk, with the AHCI test port): one
// the disk never answers times out, ends once and leaves the port to the
// error handler, which brings the disk back; the default time-outs, which
// each time-out lengthens until the next run of the error handler, and
// "libata.ata_probe_timeout", which replaces them.
#include <asm/io.h>
#include <asm/ioremap.h>
#include <ulvek/async.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>

#include <scsi/scsi_host.h>

#include "drivers/ata/tests/internal-timeout.h"

namespace {
// The test port's register leaving port 0's next N commands unanswered.
constexpr phys_addr_t kSwallowPort0 = 0x10190004;

// An IDENTIFY with the default time-out: its error mask and how long it
// waited (ms).
u32 identify(ata_device* dev, void* buf, unsigned* waited_ms) {
    ata_tf tf;
    ata_tf_init(dev, &tf);
    tf.command = ATA_CMD_ID_ATA;
    tf.protocol = prot_pio;
    tf.flags |= ATA_TFLAG_DEVICE;
    unsigned long start = jiffies;
    u32 err = ata_exec_internal(dev, &tf, nullptr, DMA_FROM_DEVICE, buf, ATA_SECT_SIZE, 0);
    *waited_ms = jiffies_to_msecs(jiffies - start);
    return err;
}
}  // namespace

KTEST_LONG_SUITE(ahci_internal_timeout) {
    async_synchronize_full();  // the port's probe
    scsi_host* h = scsi_host_lookup(0);
    KT_ASSERT(t, h);
    ata_port* ap = ata_shost_port(h);
    ata_device* dev = &ap->link.device[0];
    KT_EXPECT_EQ(t, dev->class_, class_ata);
    auto* swallow = static_cast<volatile u32*>(ioremap_nocache(kSwallowPort0, 4));
    KT_ASSERT(t, swallow);
    ata_tests::internal_command_timeout(t, ap, dev, [&] { *swallow = 1; });

    // Each time-out moves a kind of command one step on, to its last.
    struct {
        u8 cmd;
        unsigned long steps[4];
    } const kinds[] = {
        {ATA_CMD_ID_ATA, {5000, 10000, 30000, 30000}},
        {ATA_CMD_READ_NATIVE_MAX_EXT, {5000, 10000, 10000, 10000}},
        {ATA_CMD_FLUSH_EXT, {15000, 15000, 30000, 30000}},
        {ATA_CMD_READ_EXT, {5000, 5000, 5000, 5000}},
    };
    for (const auto& k : kinds) {
        for (unsigned long step : k.steps) {
            KT_EXPECT_EQ(t, ata_internal_cmd_timeout(dev, k.cmd), step);
            ata_internal_cmd_timed_out(dev, k.cmd);
        }
    }
    // IDENTIFY PACKET shares IDENTIFY's steps; the error handler's next run
    // starts them all again.
    KT_EXPECT_EQ(t, ata_internal_cmd_timeout(dev, ATA_CMD_ID_ATAPI), 30000ul);
    ata_tests::recover(ap);
    KT_EXPECT_EQ(t, ata_internal_cmd_timeout(dev, ATA_CMD_ID_ATA), 5000ul);
    KT_EXPECT_EQ(t, ata_internal_cmd_timeout(dev, ATA_CMD_FLUSH), 15000ul);

    // An IDENTIFY left unanswered waits its 5 s and the next gets 10; with
    // the probe time-out set it waits that long and lengthens nothing.
    void* buf = kmalloc(ATA_SECT_SIZE, GFP_KERNEL);
    KT_ASSERT(t, buf);
    unsigned waited = 0;
    *swallow = 1;
    KT_EXPECT_EQ(t, identify(dev, buf, &waited), AC_ERR_TIMEOUT);
    KT_EXPECT(t, waited >= 5000 && waited < 5500);
    KT_EXPECT_EQ(t, ata_internal_cmd_timeout(dev, ATA_CMD_ID_ATA), 10000ul);
    ata_tests::recover(ap);
    ata_probe_timeout = 2;
    *swallow = 1;
    KT_EXPECT_EQ(t, identify(dev, buf, &waited), AC_ERR_TIMEOUT);
    KT_EXPECT(t, waited >= 2000 && waited < 2500);
    KT_EXPECT_EQ(t, ata_internal_cmd_timeout(dev, ATA_CMD_ID_ATA), 5000ul);
    ata_probe_timeout = 0;
    ata_tests::recover(ap);
    KT_EXPECT_EQ(t, identify(dev, buf, &waited), 0u);
    KT_EXPECT_EQ(t, static_cast<u16*>(buf)[255] & 0xff, 0xa5);
    kfree(buf);
    iounmap(const_cast<u32*>(swallow));
    scsi_host_put(h);
}
