// The hub's transaction translator on EHCI (--usb-hub --usb-keyboard: the
// low-speed keyboard at 1-1.1 is reached by split transactions): the
// translator's record lists the periodic endpoints scheduled through it
// and goes with the devices behind it.
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/usb/hcd.h>

#include "drivers/usb/core/core.h"
#include "drivers/usb/host/ehci.h"

namespace {

void done(urb*) {}

int count(list_link* head) {
    int n = 0;
    list_link* l;
    list_for_each(l, head) ++n;
    return n;
}

bool on_list(list_link* head, list_link* node) {
    list_link* l;
    list_for_each(l, head) if (l == node) return true;
    return false;
}

}  // namespace

// Two interrupt endpoints on the keyboard, known to the host only, share
// the translator's record while they are scheduled; disabled, they leave
// it as it was, and the keyboard's removal frees it.
KTEST_LONG_SUITE(ehci_tt_records) {
    // The keyboard's own driver first finishes its probe: it places its
    // endpoints through the same translator (its LED pipe on the way out of
    // the probe), and the counts below must not move under the test.
    usb_device* kb = nullptr;
    bool settled = false;
    for (int i = 0; i < 300 && !settled; ++i) {
        if (device* dev = bus_find_device_by_name(&usb_bus_type, nullptr, "1-1.1")) {
            put_device(dev);
            kb = to_usb_device(dev);
            settled = kb->state == USB_STATE_CONFIGURED && kb->actconfig && kb->actconfig->desc.bNumInterfaces &&
                      device_is_bound(&kb->actconfig->interface[0]->dev);
        }
        if (!settled) msleep(10);
    }
    KT_ASSERT(t, settled && kb->tt && !kb->ep_in[5] && !kb->ep_in[6]);
    usb_hcd* hcd = bus_to_hcd(kb->bus);
    ehci_host* ehci = hcd_to_ehci(hcd);
    static usb_endpoint eps[2];
    urb* u[2];
    void* buf = kzalloc(16, GFP_KERNEL);
    for (int i = 0; i < 2; ++i) {
        eps[i] = {};
        eps[i].desc = {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, u8(0x85 + i), USB_ENDPOINT_XFER_INT, 8, 10, 0, 0};
        INIT_LIST_HEAD(&eps[i].urb_list);
        eps[i].enabled = 1;
        kb->ep_in[5 + i] = &eps[i];
        u[i] = usb_alloc_urb(0, GFP_KERNEL);
        KT_ASSERT(t, u[i] && buf);
        usb_fill_int_urb(u[i], kb, usb_rcvintpipe(kb, 5 + i), static_cast<char*>(buf) + 8 * i, 8, done, nullptr, 10);
    }
    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);
    auto* before = static_cast<ehci_tt*>(kb->tt->hcpriv);
    const int scheduled_before = before ? count(&before->ps_list) : 0;
    spin_unlock_irqrestore(&ehci->lock, flags);
    for (int i = 0; i < 2; ++i) KT_ASSERT(t, usb_submit_urb(u[i], GFP_KERNEL) == 0);
    spin_lock_irqsave(&ehci->lock, flags);
    auto* tt = static_cast<ehci_tt*>(kb->tt->hcpriv);
    auto* qh0 = static_cast<ehci_qh*>(eps[0].hcpriv);
    auto* qh1 = static_cast<ehci_qh*>(eps[1].hcpriv);
    const bool shared = tt && qh0 && qh1 && qh0->tt == tt && qh1->tt == tt && tt->utt == kb->tt;
    const int scheduled = tt ? count(&tt->ps_list) : -1;
    const bool listed = tt && on_list(&ehci->tt_list, &tt->tt_list);
    spin_unlock_irqrestore(&ehci->lock, flags);
    KT_EXPECT(t, shared && listed);
    KT_EXPECT_EQ(t, scheduled, scheduled_before + 2);
    for (int i = 0; i < 2; ++i) {
        usb_kill_urb(u[i]);
        usb_hcd_disable_endpoint(kb, &eps[i]);
        kb->ep_in[5 + i] = nullptr;
        usb_free_urb(u[i]);
    }
    kfree(buf);
    KT_ASSERT(t, tt);
    spin_lock_irqsave(&ehci->lock, flags);
    KT_EXPECT_EQ(t, count(&tt->ps_list), scheduled_before);
    spin_unlock_irqrestore(&ehci->lock, flags);
    // The hub goes (its connector pulled), and the keyboard with it: no
    // record is left.
    volatile u32* plug = static_cast<volatile u32*>(hcd->regs) + 0xf4 / 4;
    *plug = 0x200;
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        device* dev = bus_find_device_by_name(&usb_bus_type, nullptr, "1-1");
        if (dev) put_device(dev);
        gone = !dev;
        if (!gone) msleep(10);
    }
    KT_ASSERT(t, gone);
    spin_lock_irqsave(&ehci->lock, flags);
    KT_EXPECT(t, list_empty(&ehci->tt_list));
    spin_unlock_irqrestore(&ehci->lock, flags);
}
