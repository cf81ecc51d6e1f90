// The AHCI controller's driver unbound (as through its "unbind" file):
// each port's SCSI host is released with the port, so that binding and
// unbinding again and again leaves nothing behind.
#include <ulvek/async.h>
#include <ulvek/device.h>
#include <ulvek/ktest.h>
#include <ulvek/libata.h>

#include <scsi/scsi_host.h>

KTEST_LONG_SUITE(ahci_unbind) {
    async_synchronize_full();  // the ports' probes
    scsi_host* h = scsi_host_lookup(0);
    KT_ASSERT(t, h);
    device* ctrl = h->shost_gendev.parent;
    while (ctrl && !ctrl->driver) ctrl = ctrl->parent;
    KT_ASSERT(t, ctrl && dev_get_drvdata(ctrl));
    device_release_driver(ctrl);
    // Only this suite's reference is left.
    KT_EXPECT_EQ(t, atomic_read(&h->shost_gendev.kobj.kref.refcount), 1);
    KT_EXPECT(t, !dev_get_drvdata(ctrl));
    scsi_host_put(h);
}
