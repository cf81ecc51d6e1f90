// The full-speed isochronous test device on an OHCI root port
// (--usb-iso-device=full), for the suites that queue URBs on it.
#pragma once

#include <ulvek/completion.h>
#include <ulvek/delay.h>
#include <ulvek/jiffies.h>
#include <ulvek/slab.h>
#include <ulvek/usb/hcd.h>

#include "drivers/usb/core/core.h"

namespace ohci_iso {

inline usb_device* iso_device() {
    for (int i = 0; i < 400; ++i) {
        static const char* const names[] = {"2-1", "2-2", "2-3"};
        for (const char* name : names) {
            device* dev = bus_find_device_by_name(&usb_bus_type, nullptr, name);
            if (!dev) continue;
            put_device(dev);
            usb_device* udev = to_usb_device(dev);
            if (udev->descriptor.idVendor == 0x1209 && udev->descriptor.idProduct == 0x7507 &&
                udev->state == USB_STATE_CONFIGURED)
                return udev;
        }
        msleep(10);
    }
    return nullptr;
}

inline void iso_done(urb* u) { complete(static_cast<completion*>(u->context)); }

// An IN URB of `packets` packets of `len` bytes on endpoint `epnum`,
// signalling `done`.
inline urb* iso_urb(usb_device* udev, unsigned epnum, int packets, unsigned len, completion* done) {
    urb* u = usb_alloc_urb(packets, GFP_KERNEL);
    void* buf = kzalloc(size_t(packets) * len, GFP_KERNEL);
    if (!u || !buf) {
        usb_free_urb(u);
        kfree(buf);
        return nullptr;
    }
    u->dev = udev;
    u->pipe = usb_make_pipe(udev, PIPE_ISOCHRONOUS, epnum, true);
    u->transfer_buffer = buf;
    u->transfer_buffer_length = u32(packets) * len;
    u->transfer_flags = URB_ISO_ASAP | URB_FREE_BUFFER;
    u->number_of_packets = packets;
    u->interval = 1 << (udev->ep_in[epnum]->desc.bInterval - 1);
    for (int i = 0; i < packets; ++i) {
        u->iso_frame_desc[i].offset = u32(i) * len;
        u->iso_frame_desc[i].length = len;
    }
    u->complete = iso_done;
    u->context = done;
    init_completion(done);
    return u;
}

inline bool wait_done(completion* c, unsigned ms) { return wait_for_completion_timeout(c, msecs_to_jiffies(ms)) != 0; }

}  // namespace ohci_iso

using ohci_iso::iso_device;
using ohci_iso::iso_urb;
using ohci_iso::wait_done;
