// Kicking a port's command engine, against a register window in RAM (a
// register keeps what was last written, so a command-list override is
// never acknowledged): the override is used when the device still holds
// the bus or a port multiplier is attached, refused without the
// controller's capability, and the engine is started again in every case.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/libata.h>
#include <ulvek/slab.h>

#include <asm/io.h>

#include "../ahci.h"
#include "bare-port.h"

KTEST_SUITE(ahci_engine_kick) {
    struct {
        u8 status;
        bool pmp, clo_cap;
        int rc;
        bool clo_written;
    } const cases[] = {
        {0, false, true, 0, false},                  // idle, nothing to override
        {0, true, false, -EOPNOTSUPP, false},        // a multiplier always needs the override
        {0, true, true, -EIO, true},                 // ... and it never cleared here
        {ATA_BUSY, false, false, -EOPNOTSUPP, false},
        {ATA_DRQ, false, true, -EIO, true},
    };
    auto* regs = static_cast<u8*>(kzalloc(0x200, GFP_KERNEL));
    auto* hpriv = static_cast<ahci_host*>(kzalloc(sizeof(ahci_host), GFP_KERNEL));
    auto* host = static_cast<ata_host*>(kzalloc(sizeof(ata_host), GFP_KERNEL));
    ata_port* ap = bare_port_new();
    KT_ASSERT(t, regs && hpriv && host && ap);
    hpriv->mmio = regs;
    hpriv->start_engine = ahci_start_engine;
    host->private_data = hpriv;
    ap->host = host;
    u8* port = regs + 0x100;
    for (const auto& c : cases) {
        hpriv->cap = c.clo_cap ? u32(HOST_CAP_CLO) : 0u;
        ap->nr_pmp_links = c.pmp ? 1 : 0;
        writel(0, port + PORT_CMD);
        writel(c.status, port + PORT_TFDATA);
        KT_EXPECT_EQ(t, ahci_kick_engine(ap), c.rc);
        u32 cmd = readl(port + PORT_CMD);
        KT_EXPECT_EQ(t, (cmd & PORT_CMD_CLO) != 0, c.clo_written);
        KT_EXPECT(t, cmd & PORT_CMD_START);
    }
    kfree(ap);
    kfree(host);
    kfree(hpriv);
    kfree(regs);
}
