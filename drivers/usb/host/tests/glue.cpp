// The box's own EHCI controller with a stick behind it (--usb-disk, and
// the test port): the microframe wait of a resume-ending
// GetPortStatus gives up, instead of spinning with interrupts off, when the
// controller is gone; an oversized endpoint is refused; interrupt
// endpoints get periodic time only where it is left; the periodic
// schedule runs again after a bus suspend; connects and disconnects raise
// the devices file's event count.
#include <asm/irqflags.h>
#include <ulvek/clk.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/platform_device.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/usb/hcd.h>

#include "drivers/usb/core/core.h"
#include "drivers/usb/host/ehci.h"
#include "find_usb.h"

namespace {

// The USB test port in the controller's window: +0xf0 faults (bit 2: the
// controller is gone), +0xf4 plugs.
volatile u32* test_port(usb_hcd* hcd) { return static_cast<volatile u32*>(hcd->regs) + 0xf0 / 4; }

usb_hcd* box_ehci() {
    device* dev = bus_find_device_by_name(&platform_bus_type, nullptr, "ehci-brcm.0");
    if (!dev) return nullptr;
    auto* hcd = static_cast<usb_hcd*>(dev_get_drvdata(dev));
    put_device(dev);
    return hcd;
}

}  // namespace

KTEST_SUITE(resume_wait_gives_up_on_a_stopped_controller) {
    usb_hcd* hcd = box_ehci();
    KT_ASSERT(t, hcd);
    ehci_host* ehci = hcd_to_ehci(hcd);
    volatile u32* faults = test_port(hcd);
    char buf[4];
    // Gone: every register reads all ones, PORTSC's force-resume bit too,
    // and FRINDEX never moves.
    unsigned long flags;
    local_irq_save(flags);
    const unsigned long saved = ehci->reset_done[1];
    ehci->reset_done[1] = jiffies - 1;
    *faults = 4;
    int rc = hcd->driver->hub_control(hcd, 0xA300, 0, 2, buf, 4);
    *faults = 0;
    ehci->reset_done[1] = saved;
    local_irq_restore(flags);
    KT_EXPECT_EQ(t, rc, -EPIPE);
}

namespace {

// Waits up to two seconds for the device to come or go.
bool wait_for(const char* name, bool present) {
    for (int i = 0; i < 200; ++i) {
        if ((find_usb(name) != nullptr) == present) return true;
        msleep(10);
    }
    return false;
}

// The devices file's event count once it reached want (the device's
// node can show before its connect is announced), or its value after 2 s.
int events_reaching(int want) {
    for (int i = 0; i < 200 && usb_devices_event_count() < want; ++i) msleep(10);
    return usb_devices_event_count();
}

void done(urb*) {}

}  // namespace

// An endpoint whose packets exceed the controller's 1,024 bytes is refused
// as invalid, not as a lack of memory, and gets no queue head.
KTEST_SUITE(endpoint_above_1024_bytes_is_invalid) {
    KT_ASSERT(t, wait_for("1-1", true));
    usb_device* udev = find_usb("1-1");
    KT_ASSERT(t, udev && udev->state == USB_STATE_CONFIGURED && !udev->ep_out[9]);
    static usb_endpoint ep;
    ep = {};
    ep.desc = {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, 0x09, USB_ENDPOINT_XFER_BULK, 1100, 0, 0, 0};
    INIT_LIST_HEAD(&ep.urb_list);
    ep.enabled = 1;
    udev->ep_out[9] = &ep;
    void* buf = kmalloc(512, GFP_KERNEL);
    urb* u = usb_alloc_urb(0, GFP_KERNEL);
    KT_ASSERT(t, buf && u);
    usb_fill_bulk_urb(u, udev, usb_sndbulkpipe(udev, 9), buf, 512, done, nullptr);
    KT_EXPECT_EQ(t, usb_submit_urb(u, GFP_KERNEL), -EINVAL);
    KT_EXPECT(t, ep.hcpriv == nullptr && list_empty(&ep.urb_list));
    udev->ep_out[9] = nullptr;
    usb_free_urb(u);
    kfree(buf);
}

// Interrupt endpoints take periodic time only where it is left: a
// high-speed endpoint of three 1,024-byte packets every 4 microframes runs
// every microframe (interval rewritten to 1, S-mask 0xFF, its 61 us
// reserved in all 64 microframes of the window); a second one finds no
// room (ENOSPC) until the first endpoint is disabled, which gives its time
// back.
KTEST_SUITE(interrupt_endpoints_placed_within_the_budget) {
    KT_ASSERT(t, wait_for("1-1", true));
    usb_device* udev = find_usb("1-1");
    usb_hcd* hcd = box_ehci();
    KT_ASSERT(t, udev && hcd && !udev->ep_in[10] && !udev->ep_in[11]);
    ehci_host* ehci = hcd_to_ehci(hcd);
    u8 before[64];
    memcpy(before, ehci->bandwidth, sizeof before);
    static usb_endpoint eps[2];
    for (int i = 0; i < 2; ++i) {
        eps[i] = {};
        eps[i].desc = {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, u8(0x8a + i), USB_ENDPOINT_XFER_INT, 1024 | 2 << 11, 3,
                       0, 0};
        INIT_LIST_HEAD(&eps[i].urb_list);
        eps[i].enabled = 1;
        udev->ep_in[10 + i] = &eps[i];
    }
    void* buf = kmalloc(3072, GFP_KERNEL);
    urb* u[2] = {usb_alloc_urb(0, GFP_KERNEL), usb_alloc_urb(0, GFP_KERNEL)};
    KT_ASSERT(t, buf && u[0] && u[1]);
    for (int i = 0; i < 2; ++i)
        usb_fill_int_urb(u[i], udev, usb_rcvintpipe(udev, 10 + i), buf, 3072, done, nullptr, 3);
    KT_ASSERT(t, usb_submit_urb(u[0], GFP_KERNEL) == 0);
    KT_EXPECT_EQ(t, u[0]->interval, 1);
    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);
    auto* qh = static_cast<ehci_qh*>(eps[0].hcpriv);
    const bool placed = qh && qh->period == 0 && qh->usecs == 61 && (qh->hw->hw_info2 & 0xFFFF) == 0x00FF;
    int reserved = 0;
    for (int i = 0; i < 64; ++i) reserved += ehci->bandwidth[i] == before[i] + 61;
    spin_unlock_irqrestore(&ehci->lock, flags);
    KT_EXPECT(t, placed);
    KT_EXPECT_EQ(t, reserved, 64);
    KT_EXPECT_EQ(t, usb_submit_urb(u[1], GFP_KERNEL), -ENOSPC);
    KT_EXPECT(t, eps[1].hcpriv == nullptr || static_cast<ehci_qh*>(eps[1].hcpriv)->phase == EHCI_NO_FRAME);
    usb_kill_urb(u[0]);
    usb_hcd_disable_endpoint(udev, &eps[0]);
    KT_EXPECT(t, memcmp(before, ehci->bandwidth, sizeof before) == 0);
    KT_EXPECT_EQ(t, usb_submit_urb(u[1], GFP_KERNEL), 0);
    usb_kill_urb(u[1]);
    for (int i = 0; i < 2; ++i) {
        usb_hcd_disable_endpoint(udev, &eps[i]);
        udev->ep_in[10 + i] = nullptr;
        usb_free_urb(u[i]);
    }
    KT_EXPECT(t, memcmp(before, ehci->bandwidth, sizeof before) == 0);
    kfree(buf);
}

// An interrupt queue head stays linked while idle, so the periodic
// schedule can keep users through a bus suspend, which stops it: the
// resume starts it again, or no interrupt transfer would ever run after
// it. One user stands for such a queue head here.
KTEST_SUITE(periodic_schedule_runs_again_after_bus_resume) {
    KT_ASSERT(t, wait_for("1-1", true));
    usb_hcd* hcd = box_ehci();
    KT_ASSERT(t, hcd && hcd->self.root_hub);
    ehci_host* ehci = hcd_to_ehci(hcd);
    usb_device* rh = hcd->self.root_hub;
    KT_ASSERT(t, pm_runtime_get_sync(&rh->dev) >= 0);
    usb_lock_device(rh);
    auto users_changed = [ehci](int delta) {
        spin_lock_irq(&ehci->lock);
        ehci_periodic_users_changed(ehci, delta);
        spin_unlock_irq(&ehci->lock);
    };
    auto schedule_on = [ehci] {
        for (int i = 0; i < 20 && !(read_once(ehci->command) & CMD_PSE); ++i) msleep(1);
        return (read_once(ehci->command) & CMD_PSE) != 0;
    };
    users_changed(1);
    KT_EXPECT(t, schedule_on());
    KT_EXPECT_EQ(t, hcd->driver->bus_suspend(hcd), 0);
    KT_EXPECT(t, !(ehci->command & CMD_PSE));
    KT_EXPECT_EQ(t, hcd->driver->bus_resume(hcd), 0);
    KT_EXPECT(t, schedule_on());
    users_changed(-1);
    usb_unlock_device(rh);
    pm_runtime_put(&rh->dev);
}

// The devices file's event count rises at a disconnect and at a connect,
// so that its pollers hear of both.
KTEST_SUITE(devices_file_counts_connects) {
    usb_hcd* hcd = box_ehci();
    KT_ASSERT(t, hcd);
    volatile u32* plug = test_port(hcd) + 1;
    KT_ASSERT(t, wait_for("1-1", true));
    const int before = usb_devices_event_count();
    *plug = 0x200;  // pull connector 0's device
    KT_ASSERT(t, wait_for("1-1", false));
    KT_EXPECT_EQ(t, events_reaching(before + 2), before + 2);
    *plug = 0x100;  // and plug it back
    KT_ASSERT(t, wait_for("1-1", true));
    KT_EXPECT_EQ(t, events_reaching(before + 4), before + 4);
}

// A further glue driver starts from the generic table; an override record
// changes what it names and nothing else.
KTEST_SUITE(generic_ehci_table_and_overrides) {
    hc_driver drv;
    ehci_init_driver(&drv, nullptr);
    KT_EXPECT_STREQ(t, drv.product_desc, "EHCI Host Controller");
    KT_EXPECT(t, drv.reset == ehci_setup && drv.shutdown == ehci_shutdown && drv.hub_control == ehci_hub_control);
    KT_EXPECT(t, drv.free_dev == ehci_remove_device && !drv.port_power);
    auto power = [](usb_hcd*, int, bool) { return 0; };
    const ehci_driver_overrides over = {.extra_priv_size = 24, .reset = nullptr, .port_power = power};
    ehci_init_driver(&drv, &over);
    KT_EXPECT_EQ(t, drv.hcd_priv_size, sizeof(ehci_host) + 24);
    KT_EXPECT(t, drv.reset == ehci_setup && drv.port_power == +power);
    // The chip's table differs from it only in the chip's own slots.
    usb_hcd* hcd = box_ehci();
    KT_ASSERT(t, hcd);
    KT_EXPECT(t, hcd->driver->reset != ehci_setup && hcd->driver->start == ehci_run);
}
