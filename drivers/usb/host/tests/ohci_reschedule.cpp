// The full-speed isochronous device on an OHCI root port
// (--usb-iso-device=full): an endpoint descriptor that leaves the
// periodic tree for an unlink and goes back with URBs still queued.
#include <asm/irqflags.h>
#include <ulvek/completion.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/usb/hcd.h>

#include "drivers/usb/core/core.h"
#include "drivers/usb/host/ohci.h"

#include "ohci_iso.h"

// Two URBs queued on 0x81 (192 bytes a frame); the first is unlinked, and
// while its endpoint is out of the tree 0x85 (1,023 bytes a frame) takes
// the frame time 0x81 needs to come back. The second URB is given back
// with ENOSPC (nothing would ever run it), and 0x81 takes URBs again once
// 0x85 is done.
KTEST_SUITE(ohci_endpoint_that_cannot_return_gives_its_urbs_back) {
    usb_device* udev = iso_device();
    KT_ASSERT(t, udev);
    static completion c[3];
    urb* a = nullptr;
    urb* b = nullptr;
    urb* hog = iso_urb(udev, 5, 4, 64, &c[2]);
    KT_ASSERT(t, hog);
    int rc = -1;
    // (The unlink finishes at the next frame: should that frame come
    // between the two calls, 0x81 is back first and 0x85 refused; again.)
    for (int tries = 0; tries < 5 && rc != 0; ++tries) {
        a = iso_urb(udev, 1, 32, 192, &c[0]);
        b = iso_urb(udev, 1, 32, 192, &c[1]);
        KT_ASSERT(t, a && b && usb_submit_urb(a, GFP_KERNEL) == 0 && usb_submit_urb(b, GFP_KERNEL) == 0);
        unsigned long flags;
        local_irq_save(flags);
        usb_unlink_urb(a);
        rc = usb_submit_urb(hog, GFP_ATOMIC);
        local_irq_restore(flags);
        if (rc) {
            usb_kill_urb(a);
            usb_kill_urb(b);
            usb_free_urb(a);
            usb_free_urb(b);
        }
    }
    KT_ASSERT(t, rc == 0);
    KT_EXPECT(t, wait_done(&c[0], 500) && a->status == -ECONNRESET);
    // (Without its give-back the URB would wait until the endpoint is
    // disabled: nothing more to check then.)
    KT_ASSERT(t, wait_done(&c[1], 500));
    KT_EXPECT_EQ(t, b->status, -ENOSPC);
    KT_EXPECT(t, wait_done(&c[2], 500) && hog->status == 0);
    KT_EXPECT(t, list_empty(&udev->ep_in[1]->urb_list));
    // 0x85's endpoint leaves the tree after its last URB: 0x81 fits again.
    msleep(20);
    init_completion(&c[1]);
    KT_EXPECT_EQ(t, usb_submit_urb(b, GFP_KERNEL), 0);
    KT_EXPECT(t, wait_done(&c[1], 500) && b->status == 0 && b->error_count == 0);
    usb_free_urb(a);
    usb_free_urb(b);
    usb_free_urb(hog);
}

// 0x83 (64 bytes every 2 frames) is placed on the odd frames, beside an
// endpoint of the same interval on the even ones. That one leaves; then an
// unlink of 0x83's first URB takes 0x83 out of the tree, and it comes back
// with its second URB queued. The frames were chosen for its own branch:
// it must come back to it, or the controller never reaches a packet.
KTEST_SUITE(ohci_endpoint_keeps_its_branch_across_an_unlink) {
    usb_device* udev = iso_device();
    KT_ASSERT(t, udev && udev->ep_in[3] && !udev->ep_in[7]);
    usb_hcd* hcd = bus_to_hcd(udev->bus);
    ohci_host* ohci = hcd_to_ohci(hcd);
    // A second endpoint every 2 frames, known to the host only.
    static usb_endpoint other;
    other = {};
    other.desc = {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, 0x87, USB_ENDPOINT_XFER_ISOC, 64, 2, 0, 0};
    INIT_LIST_HEAD(&other.urb_list);
    other.enabled = 1;
    udev->ep_in[7] = &other;
    static completion c[3];
    urb* first_other = iso_urb(udev, 7, 8, 64, &c[2]);
    urb* first = iso_urb(udev, 3, 64, 64, &c[0]);
    urb* second = iso_urb(udev, 3, 16, 64, &c[1]);
    KT_ASSERT(t, first_other && first && second);
    KT_ASSERT(t, usb_submit_urb(first_other, GFP_KERNEL) == 0);
    KT_ASSERT(t, usb_submit_urb(first, GFP_KERNEL) == 0 && usb_submit_urb(second, GFP_KERNEL) == 0);
    auto* ed = static_cast<ohci_ed*>(udev->ep_in[3]->hcpriv);
    const int branch = ed->branch;
    KT_EXPECT(t, branch != static_cast<ohci_ed*>(other.hcpriv)->branch);
    usb_kill_urb(first_other);
    msleep(5);
    usb_unlink_urb(first);
    KT_EXPECT(t, wait_done(&c[0], 500) && first->status == -ECONNRESET);
    msleep(5);
    unsigned long flags;
    spin_lock_irqsave(&ohci->lock, flags);
    KT_EXPECT(t, ed->state == ED_OPER && ed->branch == branch);
    spin_unlock_irqrestore(&ohci->lock, flags);
    KT_ASSERT(t, wait_done(&c[1], 500));
    int reached = 0;
    for (int i = 0; i < 16; ++i)
        reached += second->iso_frame_desc[i].status == 0 && second->iso_frame_desc[i].actual_length == 64;
    KT_EXPECT_EQ(t, reached, 16);
    KT_EXPECT_EQ(t, second->error_count, 0);
    usb_hcd_disable_endpoint(udev, &other);
    udev->ep_in[7] = nullptr;
    usb_free_urb(first_other);
    usb_free_urb(first);
    usb_free_urb(second);
}
