// The box's EHCI controller with the high-speed stick on it (--usb-disk):
// the iTDs of an isochronous stream that ran dry are freed a while after
// their last frame, not kept until the endpoint is disabled.
#include <ulvek/completion.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/usb/hcd.h>

#include "drivers/usb/core/core.h"
#include "drivers/usb/host/ehci.h"

namespace {

void iso_done(urb* u) { complete(static_cast<completion*>(u->context)); }

usb_device* stick() {
    for (int i = 0; i < 200; ++i) {
        device* dev = bus_find_device_by_name(&usb_bus_type, nullptr, "1-1");
        if (dev) {
            put_device(dev);
            return to_usb_device(dev);
        }
        msleep(10);
    }
    return nullptr;
}

// An IN endpoint 0x8c every microframe, known to the host only (what the
// stick makes of it does not matter here).
void add_iso_in_12(usb_device* udev, usb_endpoint* ep) {
    *ep = {};
    ep->desc = {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, 0x8c, USB_ENDPOINT_XFER_ISOC, 64, 1, 0, 0};
    INIT_LIST_HEAD(&ep->urb_list);
    ep->enabled = 1;
    udev->ep_in[12] = ep;
}

}  // namespace

// After the URB the stream holds no iTD; the controller's cache holds
// them, and 2 ms on they are gone. A second URB is served from the pool
// again.
KTEST_SUITE(ehci_iso_descriptors_freed_after_the_stream_ran_dry) {
    usb_device* udev = stick();
    KT_ASSERT(t, udev && !udev->ep_in[12]);
    ehci_host* ehci = hcd_to_ehci(bus_to_hcd(udev->bus));
    static usb_endpoint ep;
    add_iso_in_12(udev, &ep);
    static completion done;
    urb* u = usb_alloc_urb(32, GFP_KERNEL);
    void* buf = kzalloc(32 * 64, GFP_KERNEL);
    KT_ASSERT(t, u && buf);
    u->dev = udev;
    u->pipe = usb_make_pipe(udev, PIPE_ISOCHRONOUS, 12, true);
    u->transfer_buffer = buf;
    u->transfer_buffer_length = 32 * 64;
    u->transfer_flags = URB_ISO_ASAP;
    u->number_of_packets = 32;
    u->interval = 1;
    for (int i = 0; i < 32; ++i) u->iso_frame_desc[i] = {u32(i) * 64, 64, 0, 0};
    u->complete = iso_done;
    u->context = &done;
    for (int round = 0; round < 2; ++round) {
        init_completion(&done);
        KT_ASSERT(t, usb_submit_urb(u, GFP_KERNEL) == 0);
        KT_ASSERT(t, wait_for_completion_timeout(&done, msecs_to_jiffies(500)) != 0);
        unsigned long flags;
        spin_lock_irqsave(&ehci->lock, flags);
        auto* stream = static_cast<iso_stream*>(ep.hcpriv);
        const bool dry = stream && list_empty(&stream->td_list) && list_empty(&stream->free_list);
        int cached = 0;
        list_link* l;
        list_for_each(l, &ehci->cached_itd_list) ++cached;
        spin_unlock_irqrestore(&ehci->lock, flags);
        KT_EXPECT(t, dry);
        // 32 microframes: four full frames' iTDs and one left unused.
        KT_EXPECT(t, cached >= 4);
        msleep(10);
        spin_lock_irqsave(&ehci->lock, flags);
        KT_EXPECT(t, list_empty(&ehci->cached_itd_list));
        spin_unlock_irqrestore(&ehci->lock, flags);
    }
    usb_hcd_disable_endpoint(udev, &ep);
    KT_EXPECT(t, ep.hcpriv == nullptr);
    udev->ep_in[12] = nullptr;
    usb_free_urb(u);
    kfree(buf);
}

namespace {

struct resubmit_state {
    completion done;
    int calls;
    int start_frame[2];
    int error_count[2];  // of each completion
    int resubmit_rc;
};

// The first completion resubmits at once, as a streaming driver does:
// nothing is in flight then, but the stream keeps its timeline.
void resubmit_once(urb* u) {
    auto* s = static_cast<resubmit_state*>(u->context);
    const int n = s->calls++;
    if (n < 2) {
        s->start_frame[n] = u->start_frame;
        s->error_count[n] = u->error_count;
    }
    if (n == 0) {
        s->resubmit_rc = usb_submit_urb(u, GFP_ATOMIC);
        if (s->resubmit_rc == 0) return;
    }
    complete(&s->done);
}

}  // namespace

// An URB resubmitted from its completion without the ASAP flag follows the
// last one in the stream's timeline: its first slot is right after the
// previous URB's (slots that passed meanwhile would count as errors), not
// the first free one after the scheduling threshold.
KTEST_SUITE(ehci_iso_resubmit_from_completion_keeps_the_timeline) {
    usb_device* udev = stick();
    KT_ASSERT(t, udev && !udev->ep_in[12]);
    static usb_endpoint ep;
    add_iso_in_12(udev, &ep);
    static resubmit_state s;
    s = {};
    init_completion(&s.done);
    constexpr int packets = 8;
    urb* u = usb_alloc_urb(packets, GFP_KERNEL);
    void* buf = kzalloc(packets * 64, GFP_KERNEL);
    KT_ASSERT(t, u && buf);
    u->dev = udev;
    u->pipe = usb_make_pipe(udev, PIPE_ISOCHRONOUS, 12, true);
    u->transfer_buffer = buf;
    u->transfer_buffer_length = packets * 64;
    u->number_of_packets = packets;
    u->interval = 1;
    for (int i = 0; i < packets; ++i) u->iso_frame_desc[i] = {u32(i) * 64, 64, 0, 0};
    u->complete = resubmit_once;
    u->context = &s;
    KT_ASSERT(t, usb_submit_urb(u, GFP_KERNEL) == 0);
    KT_EXPECT(t, wait_for_completion_timeout(&s.done, msecs_to_jiffies(500)) != 0);
    const unsigned mod = hcd_to_ehci(bus_to_hcd(udev->bus))->periodic_size * 8;
    KT_EXPECT_EQ(t, s.resubmit_rc, 0);
    KT_EXPECT_EQ(t, s.calls, 2);
    KT_EXPECT_EQ(t, unsigned(s.start_frame[1]), (unsigned(s.start_frame[0]) + packets) % mod);
    KT_EXPECT_EQ(t, s.error_count[0], 0);
    usb_hcd_disable_endpoint(udev, &ep);
    udev->ep_in[12] = nullptr;
    usb_free_urb(u);
    kfree(buf);
}
