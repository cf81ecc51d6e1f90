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

// The keyboard behind the hub once its own driver finished its probe: it
// places its endpoints through the same translator (its LED pipe on the
// way out of the probe), and what the suites count must not move under
// them.
usb_device* settled_keyboard() {
    for (int i = 0; i < 300; ++i) {
        if (device* dev = bus_find_device_by_name(&usb_bus_type, nullptr, "1-1.1")) {
            put_device(dev);
            usb_device* kb = to_usb_device(dev);
            if (kb->state == USB_STATE_CONFIGURED && kb->actconfig && kb->actconfig->desc.bNumInterfaces &&
                device_is_bound(&kb->actconfig->interface[0]->dev))
                return kb;
        }
        msleep(10);
    }
    return nullptr;
}

}  // namespace

// Two interrupt endpoints on the keyboard, known to the host only, share
// the translator's record while they are scheduled; disabled, they leave
// it as it was, and the keyboard's removal frees it.
KTEST_LONG_SUITE(ehci_tt_records) {
    usb_device* kb = settled_keyboard();
    KT_ASSERT(t, kb && kb->tt && !kb->ep_in[5] && !kb->ep_in[6]);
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

namespace {

int resubmits_left;

void resubmit(urb* u) {
    if (resubmits_left > 0 && !u->status) {
        --resubmits_left;
        if (usb_submit_urb(u, GFP_ATOMIC)) resubmits_left = -1;
    }
}

// Finishes the queue head's first transfer as the controller would, with
// all its bytes: the overlay is stopped first so that the controller does
// not take the transfer up again.
void finish_first_transfer(ehci_host* ehci, ehci_qh* qh) {
    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);
    ehci_qtd* qtd = list_first_entry(&qh->qtd_list, ehci_qtd, qtd_list);
    qh->hw->hw_token &= ~QTD_STS_ACTIVE;
    wmb();
    qtd->hw_token &= ~(QTD_STS_ACTIVE | 0x7FFFu << 16);
    wmb();
    spin_unlock_irqrestore(&ehci->lock, flags);
}

u8 qh_state(ehci_host* ehci, ehci_qh* qh) {
    unsigned long flags;
    spin_lock_irqsave(&ehci->lock, flags);
    const u8 state = qh->qh_state;
    spin_unlock_irqrestore(&ehci->lock, flags);
    return state;
}

}  // namespace

// An interrupt endpoint whose last transfer completed stays in the
// schedule a while, so that a completion handler's resubmission finds it
// linked; left empty, it leaves the schedule some 5 ms on.
KTEST_LONG_SUITE(ehci_intr_unlink_wait) {
    usb_device* kb = settled_keyboard();
    KT_ASSERT(t, kb && !kb->ep_in[7]);
    ehci_host* ehci = hcd_to_ehci(bus_to_hcd(kb->bus));
    static usb_endpoint ep;
    ep = {};
    ep.desc = {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, 0x87, USB_ENDPOINT_XFER_INT, 8, 10, 0, 0};
    INIT_LIST_HEAD(&ep.urb_list);
    ep.enabled = 1;
    kb->ep_in[7] = &ep;
    urb* u = usb_alloc_urb(0, GFP_KERNEL);
    void* buf = kzalloc(8, GFP_KERNEL);
    KT_ASSERT(t, u && buf);
    usb_fill_int_urb(u, kb, usb_rcvintpipe(kb, 7), buf, 8, resubmit, nullptr, 10);
    resubmits_left = 1;
    KT_ASSERT(t, usb_submit_urb(u, GFP_KERNEL) == 0);
    auto* qh = static_cast<ehci_qh*>(ep.hcpriv);
    KT_ASSERT(t, qh && qh_state(ehci, qh) == QH_STATE_LINKED);
    // Completed and resubmitted from its handler: linked all along.
    finish_first_transfer(ehci, qh);
    msleep(300);
    KT_EXPECT_EQ(t, resubmits_left, 0);
    KT_EXPECT_EQ(t, qh_state(ehci, qh), QH_STATE_LINKED);
    // Completed and not resubmitted: out of the schedule after the wait.
    finish_first_transfer(ehci, qh);
    msleep(300);
    KT_EXPECT_EQ(t, u->actual_length, 8u);
    KT_EXPECT_EQ(t, qh_state(ehci, qh), QH_STATE_IDLE);
    usb_kill_urb(u);
    usb_hcd_disable_endpoint(kb, &ep);
    kb->ep_in[7] = nullptr;
    usb_free_urb(u);
    kfree(buf);
}
