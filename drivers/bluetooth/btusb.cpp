// The USB transport of Bluetooth controllers: commands as class requests
// on the default pipe, events from the interrupt endpoint, ACL data on the
// bulk pair; incoming packets are reassembled from the transfers and
// handed to the HCI core. Interface 1 carries SCO data on isochronous
// endpoints, its alternate setting chosen by the number of voice links.
#include <net/bluetooth/hci_core.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/firmware.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/moduleparam.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/timekeeping.h>
#include <ulvek/usb.h>

namespace {

// Driver state bits; from BTUSB_BOOTLOADER on, the steps of an Intel boot
// loader's firmware download.
enum : int {
    // These are bit numbers for btusb_data::flags, not masks, and are used with the atomic bit
    // operations. The three running bits decide in resubmit() whether a finished receive transfer
    // goes out again, so a stop clears the bit before it kills the transfers.
    BTUSB_INTR_RUNNING = 0,
    BTUSB_BULK_RUNNING,
    BTUSB_ISOC_RUNNING,
    // Changed under txlock together with the look at tx_in_flight: a send is either counted before
    // a suspend checks the count, or sees this bit and is held back.
    BTUSB_SUSPENDING,
    BTUSB_DID_ISO_RESUME,  // the SCO work holds a runtime-PM reference
    // Set at probe for the boot-loader model and cleared once its operational firmware runs. While
    // set, bulk input is parsed as events and secure-send commands leave on the bulk pipe.
    BTUSB_BOOTLOADER,
    BTUSB_DOWNLOADING,
    BTUSB_FIRMWARE_LOADED,
    BTUSB_FIRMWARE_FAILED,
    BTUSB_BOOTING,
};

// Device flag words: what a table row says of a device.
constexpr unsigned long BTUSB_IGNORE = 0x0001, BTUSB_DIGIANSWER = 0x0002, BTUSB_CSR = 0x0004,
                        BTUSB_SNIFFER = 0x0008, BTUSB_BCM92035 = 0x0010, BTUSB_BROKEN_ISOC = 0x0020,
                        BTUSB_WRONG_SCO_MTU = 0x0040, BTUSB_ATH3012 = 0x0080, BTUSB_INTEL = 0x0100,
                        BTUSB_INTEL_BOOT = 0x0200, BTUSB_BCM_PATCHRAM = 0x0400, BTUSB_MARVELL = 0x0800,
                        BTUSB_SWAVE = 0x1000, BTUSB_INTEL_NEW = 0x2000, BTUSB_AMP = 0x4000;

// The state of one controller, allocated zeroed at probe and freed at disconnect. The HCI device
// points to it as driver data, and so do the USB interfaces the driver holds, which is how the
// hooks and the USB callbacks reach the same object.
struct btusb_data {
    hci_dev* hdev;
    usb_device* udev;
    usb_interface* intf;
    // Interface 1, or null for AMP controllers, for devices marked with BTUSB_BROKEN_ISOC and for
    // devices without such an interface. While it is null no voice work is started.
    usb_interface* isoc;
    unsigned long flags;
    // Anchors collect the transfers in flight by kind, so that one call can kill a whole kind. The
    // deferred anchor differs: its transfers have not been submitted, and wait for btusb_resume()
    // to send them or drop_deferred() to free them.
    usb_anchor tx_anchor, intr_anchor, bulk_anchor, isoc_anchor, deferred;
    // Transmit transfers submitted and not yet completed, guarded by txlock. An autosuspend is
    // refused while it is not zero.
    int tx_in_flight;
    spinlock txlock;
    // Guards the three partial packets below. It is taken with interrupts off because transfer
    // completions take it too.
    spinlock rxlock;
    // The packet being put together for each kind, or null between packets. A packet may start in
    // one transfer and end in a later one, so these outlive a single completion.
    skbuff* evt_skb;
    skbuff* acl_skb;
    skbuff* sco_skb;
    // The endpoint pointers lead into the interface's own descriptors and are not freed here. The
    // interrupt and bulk ones are fixed at probe; the isochronous ones change with the alternate
    // setting.
    usb_endpoint_descriptor* intr_ep;
    usb_endpoint_descriptor* isoc_tx_ep;
    usb_endpoint_descriptor* isoc_rx_ep;
    // The voice link count as btusb_notify() last saw it, and the alternate setting last selected.
    // btusb_work() compares the two to decide whether the interface must be switched.
    unsigned sco_num;
    int sco_altsetting;
    work_item sco_work;
    work_item waker;  // resumes a suspended dongle that has transmissions held back
    usb_endpoint_descriptor* bulk_tx_ep;
    usb_endpoint_descriptor* bulk_rx_ep;
    // The first two bytes of the setup packet that carries an HCI command: request type and
    // request. They differ for AMP controllers and for BTUSB_DIGIANSWER devices.
    u8 cmdreq_type, cmdreq;
    // Suspend and resume are called for each interface the driver holds. With two interfaces the
    // count goes 0, 1, 2 and back; the work is done on the step from 0 to 1 and on the step back
    // to 0.
    int suspend_count;
    // Where reassembled events go, and what reads the bulk pipe: an Intel
    // boot loader's events pass a filter and come on the bulk pipe too.
    int (*event_sink)(hci_dev* hdev, skbuff* skb);
    int (*bulk_parser)(btusb_data* data, const u8* buf, int count);
    waitqueue_head intel_wait;  // the download's and the boot's ends
};

bool btusb_param_reset = true;     // a Reset at bring-up (off: at close instead)
bool btusb_param_force_scofix;     // every device gets the SCO buffer fix-up
// Wins over btusb_param_force_scofix when both are set.
bool btusb_param_disable_scofix;   // no device gets it

// ---- Reassembly ----

// Feeds `count` bytes into the partial packet of one kind: events (2-byte
// header, 8-bit length), ACL data (4-byte header, 16-bit length) or SCO
// data (3-byte header, 8-bit length).
int btusb_reassemble(btusb_data* data, skbuff** slot, u8 type, const u8* buf, int count) {
    const bool event = type == HCI_EVENT_PKT;
    const bool sco = type == HCI_SCODATA_PKT;
    const unsigned hlen = event ? HCI_EVENT_HDR_SIZE : sco ? HCI_SCO_HDR_SIZE : HCI_ACL_HDR_SIZE;
    int err = 0;
    unsigned long f;
    // Held over the whole buffer, and so also while finished packets are handed on: an event sink
    // runs with interrupts off, must not sleep and must not call btusb_drop_partials().
    spin_lock_irqsave(&data->rxlock, f);
    // Transfer borders and packet borders are independent. One buffer may end the packet begun by
    // an earlier one, hold several whole packets and leave the start of the next in the slot.
    while (count) {
        skbuff* skb = *slot;
        if (!skb) {
            // The room is for the largest packet of the kind, since the real length is not known
            // until the header has arrived.
            skb = bt_skb_alloc(event ? HCI_MAX_EVENT_SIZE : sco ? HCI_MAX_SCO_SIZE : HCI_MAX_FRAME_SIZE, GFP_ATOMIC);
            if (!skb) {
                err = -ENOMEM;
                break;
            }
            bt_cb(skb)->pkt_type = type;
            // `expect` counts the bytes still missing from the current stage: first the header,
            // then the payload the header announces.
            bt_cb(skb)->expect = static_cast<u16>(hlen);
            *slot = skb;
        }
        // For the event 0e 04 01 03 0c 00 the first pass copies two bytes, finds the length 4 in
        // the second and sets `expect` to 4; the next pass copies the other four, `expect` reaches
        // 0 and the packet is delivered. If the transfer ends early, the rest is taken from the
        // next one.
        const int len = min(count, static_cast<int>(bt_cb(skb)->expect));
        memcpy(skb_put(skb, static_cast<u32>(len)), buf, static_cast<size_t>(len));
        count -= len;
        buf += len;
        bt_cb(skb)->expect = static_cast<u16>(bt_cb(skb)->expect - len);
        // This holds once in a packet's life, when the header has just become complete. A header
        // announcing no payload sets `expect` to 0 here and the packet is delivered in the same
        // pass.
        if (skb->len == hlen) {
            bt_cb(skb)->expect = event ? skb->data[1] : sco ? skb->data[2] : get_le16(skb->data + 2);
            // An announced length past the packet's room ends it here.
            if (skb_tailroom(skb) < bt_cb(skb)->expect) {
                // The partial packet goes and the rest of this buffer is skipped, as the stream's
                // packet borders are no longer known. The next buffer is read as the start of a
                // new packet.
                kfree_skb(skb);
                *slot = nullptr;
                err = -EILSEQ;
                break;
            }
        }
        // The slot has been emptied before the receiver gets the packet, which from then on
        // belongs to the receiver.
        if (!bt_cb(skb)->expect) {
            *slot = nullptr;
            if (event)
                data->event_sink(data->hdev, skb);
            else
                hci_recv_frame(data->hdev, skb);
        }
    }
    spin_unlock_irqrestore(&data->rxlock, f);
    return err;
}

int btusb_recv_intr(btusb_data* data, const u8* buf, int count) {
    return btusb_reassemble(data, &data->evt_skb, HCI_EVENT_PKT, buf, count);
}

int btusb_recv_acl(btusb_data* data, const u8* buf, int count) {
    return btusb_reassemble(data, &data->acl_skb, HCI_ACLDATA_PKT, buf, count);
}

int btusb_recv_bulk(btusb_data* data, const u8* buf, int count) { return data->bulk_parser(data, buf, count); }

// An Intel boot loader answers on the bulk pipe with events.
int btusb_recv_bulk_intel(btusb_data* data, const u8* buf, int count) {
    // Asked for each transfer, so the meaning of the bulk pipe changes as soon as the set-up
    // clears the bit. Events from here and from the interrupt endpoint share one partial-packet
    // slot.
    if (test_bit(BTUSB_BOOTLOADER, &data->flags)) return btusb_recv_intr(data, buf, count);
    return btusb_recv_acl(data, buf, count);
}

// The boot loader's vendor events end the waits of its set-up: the
// secure-send result (ff 05 06 status) the download, the boot-up event
// (ff 07 02 ...) the boot. A result is taken whenever a download runs,
// also before the last fragment's completion has let the set-up mark the
// image sent: the set-up's wait then ends at once instead of missing it.
int btusb_recv_event_intel(hci_dev* hdev, skbuff* skb) {
    auto* data = static_cast<btusb_data*>(hci_get_drvdata(hdev));
    // The length byte must agree with the packet before its contents are looked at: ff 05 06 and
    // four more bytes make 7 in all, and 7 minus the 2-byte header is 5.
    if (test_bit(BTUSB_BOOTLOADER, &data->flags) && skb->len > HCI_EVENT_HDR_SIZE && skb->data[0] == 0xff &&
        skb->data[1] == skb->len - HCI_EVENT_HDR_SIZE) {
        if (skb->len == 7 && skb->data[2] == 0x06) {
            // The failure is recorded before BTUSB_DOWNLOADING is cleared. In the other order the
            // set-up could wake, find no failure and boot an image that was refused.
            if (skb->data[3]) set_bit(BTUSB_FIRMWARE_FAILED, &data->flags);
            // Testing and clearing in one step means a result outside a running download wakes
            // nobody, and a repeated one has no second effect.
            if (test_and_clear_bit(BTUSB_DOWNLOADING, &data->flags)) wake_up_interruptible(&data->intel_wait);
        } else if (skb->len == 9 && skb->data[2] == 0x02) {
            if (test_and_clear_bit(BTUSB_BOOTING, &data->flags)) wake_up_interruptible(&data->intel_wait);
        }
    }
    // The event goes on to the HCI core whether or not it ended a wait. The packet belongs to the
    // core after this call, so the checks above have to come first.
    return hci_recv_frame(hdev, skb);
}

int btusb_recv_isoc(btusb_data* data, const u8* buf, int count) {
    return btusb_reassemble(data, &data->sco_skb, HCI_SCODATA_PKT, buf, count);
}

// ---- Receive transfers ----

void btusb_intr_complete(urb* u);
void btusb_bulk_complete(urb* u);

// Traffic keeps the dongle from autosuspending for another delay.
void mark_busy(btusb_data* data) { pm_runtime_mark_last_busy(&data->udev->dev); }

// Puts a completed receive transfer back into circulation. The running bit is tested first: once a
// stop has cleared it, the transfer is left to end here and not sent again behind the stop's back.
void resubmit(btusb_data* data, urb* u, usb_anchor* anchor, int running_bit) {
    if (!test_bit(running_bit, &data->flags)) return;
    // Voice transfers don't count as traffic, as btusb_work() holds a runtime-PM reference for as
    // long as there are voice links.
    if (running_bit != BTUSB_ISOC_RUNNING) mark_busy(data);
    // Anchored before it is submitted, so that a kill of the anchor finds the transfer from the
    // moment it can be in flight.
    usb_anchor_urb(u, anchor);
    if (int err = usb_submit_urb(u, GFP_ATOMIC); err < 0) {
        // These two errors are expected when the transfer is being killed or the dongle has been
        // unplugged, and are not worth a message.
        if (err != -EPERM && err != -ENODEV)
            bt_err("%s urb %p failed to resubmit (%d)\n", data->hdev->name, static_cast<void*>(u), -err);
        usb_unanchor_urb(u);
    }
}

void btusb_intr_complete(urb* u) {
    btusb_data* data = static_cast<btusb_data*>(u->context);
    hci_dev* hdev = data->hdev;
    // btusb_close() clears HCI_RUNNING before anything else, so a completion that arrives during a
    // close neither delivers data nor resubmits.
    if (!test_bit(HCI_RUNNING, &hdev->flags)) return;
    if (u->status == 0) {
        hdev->stat.byte_rx += u->actual_length;
        // A malformed packet is counted and logged, but the transfer is still resubmitted below:
        // one bad packet does not end reception. Transfers with an error status other than -ENOENT
        // also go out again, their data ignored.
        if (btusb_recv_intr(data, static_cast<u8*>(u->transfer_buffer), static_cast<int>(u->actual_length)) < 0) {
            bt_err("%s corrupted event packet\n", hdev->name);
            ++hdev->stat.err_rx;
        }
    } else if (u->status == -ENOENT) {
        // A suspend kills transfers with the running bit still set, so this return is what keeps a
        // killed transfer from being submitted again.
        return;  // killed
    }
    resubmit(data, u, &data->intr_anchor, BTUSB_INTR_RUNNING);
}

// The counterpart of btusb_intr_complete() for the bulk pipe. Open and resume try to keep two of
// these transfers in circulation, so that one can receive while the other is being parsed. What
// the bytes mean is left to bulk_parser.
void btusb_bulk_complete(urb* u) {
    btusb_data* data = static_cast<btusb_data*>(u->context);
    hci_dev* hdev = data->hdev;
    if (!test_bit(HCI_RUNNING, &hdev->flags)) return;
    if (u->status == 0) {
        hdev->stat.byte_rx += u->actual_length;
        if (btusb_recv_bulk(data, static_cast<u8*>(u->transfer_buffer), static_cast<int>(u->actual_length)) < 0) {
            bt_err("%s corrupted ACL packet\n", hdev->name);
            ++hdev->stat.err_rx;
        }
    } else if (u->status == -ENOENT) {
        return;
    }
    resubmit(data, u, &data->bulk_anchor, BTUSB_BULK_RUNNING);
}

// Anchors and submits a receive transfer, and drops the caller's reference.
int submit_anchored(btusb_data* data, urb* u, usb_anchor* anchor, gfp_t mem) {
    usb_anchor_urb(u, anchor);
    int err = usb_submit_urb(u, mem);
    if (err < 0) {
        if (err != -EPERM && err != -ENODEV)
            bt_err("%s urb %p submission failed (%d)\n", data->hdev->name, static_cast<void*>(u), -err);
        // A failed transfer must leave the anchor, which holds a reference of its own. The
        // usb_free_urb() below then drops the last one, and a buffer marked URB_FREE_BUFFER goes
        // with it.
        usb_unanchor_urb(u);
    }
    usb_free_urb(u);
    return err;
}

// The number of packet descriptors allocated with an isochronous transfer, in both directions;
// fill_isoc_descriptor() does not go past it.
constexpr int BTUSB_MAX_ISOC_FRAMES = 10;

void btusb_isoc_complete(urb* u) {
    btusb_data* data = static_cast<btusb_data*>(u->context);
    hci_dev* hdev = data->hdev;
    if (!test_bit(HCI_RUNNING, &hdev->flags)) return;
    if (u->status == 0) {
        for (int i = 0; i < u->number_of_packets; ++i) {
            const usb_iso_packet_descriptor& d = u->iso_frame_desc[i];
            // Each packet of an isochronous transfer has a status of its own. A lost one is left
            // out and the others are still used.
            if (d.status) continue;
            hdev->stat.byte_rx += d.actual_length;
            // Packets lie at fixed offsets even when they arrive short, so there may be gaps in
            // the buffer. Feeding it packet by packet keeps stale bytes from the gaps out of the
            // reassembly.
            if (btusb_recv_isoc(data, static_cast<u8*>(u->transfer_buffer) + d.offset,
                                static_cast<int>(d.actual_length)) < 0) {
                bt_err("%s corrupted SCO packet\n", hdev->name);
                ++hdev->stat.err_rx;
            }
        }
    } else if (u->status == -ENOENT) {
        return;
    }
    resubmit(data, u, &data->isoc_anchor, BTUSB_ISOC_RUNNING);
}

// Splits `len` bytes into isochronous packets of `mtu` bytes, the last
// one shorter.
void fill_isoc_descriptor(urb* u, int len, int mtu) {
    int i = 0, offset = 0;
    // With 100 bytes and an mtu of 17 this makes five full packets at offsets 0, 17, 34, 51 and
    // 68, and the remaining 15 bytes become a sixth at offset 85. An exact multiple leaves no
    // short packet. The transfer must have room for BTUSB_MAX_ISOC_FRAMES descriptors.
    for (; len >= mtu && i < BTUSB_MAX_ISOC_FRAMES; ++i, offset += mtu, len -= mtu) {
        u->iso_frame_desc[i].offset = static_cast<u32>(offset);
        u->iso_frame_desc[i].length = static_cast<u32>(mtu);
    }
    if (len && i < BTUSB_MAX_ISOC_FRAMES) {
        u->iso_frame_desc[i].offset = static_cast<u32>(offset);
        u->iso_frame_desc[i].length = static_cast<u32>(len);
        ++i;
    }
    u->number_of_packets = i;
}

unsigned isoc_pipe(btusb_data* data, usb_endpoint_descriptor* ep, bool in) {
    // The low four bits of an endpoint address are its number. The direction, which is the
    // address's top bit, is passed on its own.
    return usb_make_pipe(data->udev, PIPE_ISOCHRONOUS, ep->bEndpointAddress & 0x0f, in);
}

int submit_isoc_rx(btusb_data* data, gfp_t mem) {
    usb_endpoint_descriptor* ep = data->isoc_rx_ep;
    // There is no endpoint until switch_altsetting() has found one in the chosen setting.
    if (!ep) return -ENODEV;
    urb* u = usb_alloc_urb(BTUSB_MAX_ISOC_FRAMES, mem);
    if (!u) return -ENOMEM;
    const int mtu = usb_endpoint_maxp(ep);
    // Room for ten packets of the endpoint's full size: an mtu of 49 gives 490 bytes, which
    // fill_isoc_descriptor() divides into ten equal parts.
    const int size = mtu * BTUSB_MAX_ISOC_FRAMES;
    void* buf = kmalloc(static_cast<size_t>(size), mem);
    if (!buf) {
        usb_free_urb(u);
        return -ENOMEM;
    }
    u->dev = data->udev;
    u->pipe = isoc_pipe(data, ep, true);
    u->context = data;
    u->complete = btusb_isoc_complete;
    u->interval = ep->bInterval;
    // The buffer is freed with the transfer, and the transfer starts in the next frame the host
    // controller can give it.
    u->transfer_flags = URB_FREE_BUFFER | URB_ISO_ASAP;
    u->transfer_buffer = buf;
    u->transfer_buffer_length = static_cast<u32>(size);
    fill_isoc_descriptor(u, size, mtu);
    return submit_anchored(data, u, &data->isoc_anchor, mem);
}

// Makes one receive transfer for the interrupt or the bulk endpoint and submits it. The transfer
// then circulates through its completion handler and resubmit() until its running bit is cleared
// or it is killed. `mem` says whether the allocations may sleep or start I/O.
int submit_rx(btusb_data* data, bool interrupt, gfp_t mem) {
    usb_endpoint_descriptor* ep = interrupt ? data->intr_ep : data->bulk_rx_ep;
    if (!ep) return -ENODEV;
    urb* u = usb_alloc_urb(0, mem);
    if (!u) return -ENOMEM;
    // An interrupt transfer takes one packet of the endpoint's size, and longer events are joined
    // by btusb_reassemble(). A bulk transfer has room for the largest ACL frame.
    const int size = interrupt ? usb_endpoint_maxp(ep) : static_cast<int>(HCI_MAX_FRAME_SIZE);
    void* buf = kmalloc(static_cast<size_t>(size), mem);
    if (!buf) {
        usb_free_urb(u);
        return -ENOMEM;
    }
    if (interrupt)
        usb_fill_int_urb(u, data->udev, usb_rcvintpipe(data->udev, ep->bEndpointAddress), buf, size,
                         btusb_intr_complete, data, ep->bInterval);
    else
        usb_fill_bulk_urb(u, data->udev, usb_rcvbulkpipe(data->udev, ep->bEndpointAddress), buf, size,
                          btusb_bulk_complete, data);
    // From here the buffer goes with the transfer, so a failed submission needs no kfree() of its
    // own.
    u->transfer_flags |= URB_FREE_BUFFER;
    return submit_anchored(data, u, interrupt ? &data->intr_anchor : &data->bulk_anchor, mem);
}

// ---- Controller hooks ----

// What a transmit transfer carries, for its completion.
struct btusb_tx {
    // Allocated for each send. It is freed by btusb_tx_complete(), by drop_tx_urb(), or by the
    // sending function when the submission fails; in that last case the packet stays with the
    // caller.
    btusb_data* data;
    skbuff* skb;
};

// A transmit transfer that will never be submitted, with its packet.
void drop_tx_urb(urb* u) {
    btusb_tx* tx = static_cast<btusb_tx*>(u->context);
    kfree_skb(tx->skb);
    kfree(tx);
    // Bulk transfers have no setup packet, and kfree() accepts the null pointer. The field is
    // cleared so that nothing later finds the freed memory through the transfer.
    kfree(u->setup_packet);
    u->setup_packet = nullptr;
    usb_free_urb(u);
}

// Transfers held back while suspended that are not to go out.
void drop_deferred(btusb_data* data) {
    while (urb* u = usb_get_from_anchor(&data->deferred)) drop_tx_urb(u);
}

// A send deferred while suspended: the reference resumes the dongle, whose
// resume sends what was held back.
void btusb_waker(work_item* w) {
    btusb_data* data = container_of(w, btusb_data, waker);
    // The put follows at once, as the resume is the whole purpose; after it the dongle may
    // autosuspend again. When the get fails there is no reference to give back.
    if (usb_autopm_get_interface(data->intf) == 0) usb_autopm_put_interface(data->intf);
}

int btusb_open(hci_dev* hdev) {
    btusb_data* data = static_cast<btusb_data*>(hci_get_drvdata(hdev));
    // The dongle must be awake while the transfers are submitted. The reference is given back on
    // each way out below, so an open controller may autosuspend when it is idle.
    int err = usb_autopm_get_interface(data->intf);
    if (err < 0) return err;
    // Lets a suspended dongle wake the host when something arrives from the radio side.
    data->intf->needs_remote_wakeup = 1;
    // A second open of a running controller submits nothing, as its receive transfers are already
    // in circulation.
    if (test_and_set_bit(HCI_RUNNING, &hdev->flags)) goto done;
    if (test_and_set_bit(BTUSB_INTR_RUNNING, &data->flags)) goto done;
    err = submit_rx(data, true, GFP_KERNEL);
    if (err >= 0) err = submit_rx(data, false, GFP_KERNEL);
    // The interrupt transfer may already be in flight when the bulk one fails, so both anchors are
    // killed. Clearing the two bits lets the next open start from the beginning.
    if (err < 0) {
        usb_kill_anchored_urbs(&data->intr_anchor);
        usb_kill_anchored_urbs(&data->bulk_anchor);
        clear_bit(BTUSB_INTR_RUNNING, &data->flags);
        clear_bit(HCI_RUNNING, &hdev->flags);
        usb_autopm_put_interface(data->intf);
        return err;
    }
    // One bulk transfer is enough to run, so the second one below is extra and its result is
    // ignored.
    set_bit(BTUSB_BULK_RUNNING, &data->flags);
    (void)submit_rx(data, false, GFP_KERNEL);
done:
    usb_autopm_put_interface(data->intf);
    return 0;
}

// Forgets half-received packets. Left in place, they would be completed with the first bytes of
// later, unrelated traffic. The lock keeps a completion from using a slot while it is being
// emptied, and kfree_skb() accepts the empty ones.
void btusb_drop_partials(btusb_data* data) {
    unsigned long f;
    spin_lock_irqsave(&data->rxlock, f);
    kfree_skb(data->evt_skb);
    kfree_skb(data->acl_skb);
    kfree_skb(data->sco_skb);
    data->evt_skb = data->acl_skb = data->sco_skb = nullptr;
    spin_unlock_irqrestore(&data->rxlock, f);
}

int btusb_close(hci_dev* hdev) {
    btusb_data* data = static_cast<btusb_data*>(hci_get_drvdata(hdev));
    // The test and clear makes a repeated close harmless and tells the completion handlers at the
    // same time that the controller is down.
    if (!test_and_clear_bit(HCI_RUNNING, &hdev->flags)) return 0;
    // The voice work can set BTUSB_ISOC_RUNNING and submit transfers, so it has to be finished
    // before the bits are cleared and the anchors killed.
    cancel_work_sync(&data->sco_work);
    clear_bit(BTUSB_ISOC_RUNNING, &data->flags);
    clear_bit(BTUSB_BULK_RUNNING, &data->flags);
    clear_bit(BTUSB_INTR_RUNNING, &data->flags);
    usb_kill_anchored_urbs(&data->intr_anchor);
    usb_kill_anchored_urbs(&data->bulk_anchor);
    usb_kill_anchored_urbs(&data->isoc_anchor);
    // Done after the kills, when no completion is left that could begin a new partial packet.
    btusb_drop_partials(data);
    // Turning off remote wakeup is done with the dongle awake, under a reference of its own.
    if (usb_autopm_get_interface(data->intf) == 0) {
        data->intf->needs_remote_wakeup = 0;
        usb_autopm_put_interface(data->intf);
    }
    // A resume with HCI_RUNNING clear leaves the held-back transfers where they are, so the close
    // itself has to free them with their packets.
    drop_deferred(data);
    return 0;
}

int btusb_flush(hci_dev* hdev) {
    btusb_data* data = static_cast<btusb_data*>(hci_get_drvdata(hdev));
    // Killing a transfer runs btusb_tx_complete() for it, which frees the packet and corrects
    // tx_in_flight. Transfers held back for a suspend are on another anchor and are not touched.
    usb_kill_anchored_urbs(&data->tx_anchor);
    btusb_drop_partials(data);
    return 0;
}

void btusb_tx_complete(urb* u) {
    btusb_tx* tx = static_cast<btusb_tx*>(u->context);
    btusb_data* data = tx->data;
    skbuff* skb = tx->skb;
    hci_dev* hdev = data->hdev;
    // The carrier can go as soon as its fields are copied. The packet has to wait for the end of
    // the function, since its data was the transfer's buffer.
    kfree(tx);
    if (test_bit(HCI_RUNNING, &hdev->flags)) {
        if (u->status == 0)
            hdev->stat.byte_tx += u->transfer_buffer_length;
        else
            ++hdev->stat.err_tx;
    }
    unsigned long f;
    spin_lock_irqsave(&data->txlock, f);
    // Lowered for failed and killed transfers as well as for good ones; otherwise the count would
    // never return to zero and the dongle could not autosuspend again.
    --data->tx_in_flight;
    spin_unlock_irqrestore(&data->txlock, f);
    kfree(u->setup_packet);
    kfree_skb(skb);
}

// Voice data (`may_defer` false) goes out at once: it is worth nothing
// late.
int submit_tx_urb(hci_dev* hdev, urb* u, bool may_defer = true) {
    btusb_data* data = static_cast<btusb_data*>(hci_get_drvdata(hdev));
    unsigned long f;
    // The look at the suspending bit and the raising of the count are one step under the lock.
    // btusb_suspend() makes its own check and mark the same way, so no transfer slips out between
    // them.
    spin_lock_irqsave(&data->txlock, f);
    if (may_defer && test_bit(BTUSB_SUSPENDING, &data->flags)) {
        usb_anchor_urb(u, &data->deferred);  // the anchor keeps the transfer
        spin_unlock_irqrestore(&data->txlock, f);
        // Drops the caller's reference, leaving the anchor's. The caller gets 0, as for a real
        // submission, and must treat the packet as taken.
        usb_free_urb(u);
        schedule_work(&data->waker);
        return 0;
    }
    // Raised before the submission, because the completion may run on another processor before
    // usb_submit_urb() has returned, and it lowers the count.
    ++data->tx_in_flight;
    spin_unlock_irqrestore(&data->txlock, f);
    usb_anchor_urb(u, &data->tx_anchor);
    // Called without the lock, as GFP_KERNEL may sleep.
    int err = usb_submit_urb(u, GFP_KERNEL);
    if (err < 0) {
        if (err != -EPERM && err != -ENODEV)
            bt_err("%s urb %p submission failed (%d)\n", hdev->name, static_cast<void*>(u), -err);
        // Undoes what belongs to the transfer itself. The btusb_tx is left for the sending
        // function to free and the packet for its caller, so neither may be freed here.
        kfree(u->setup_packet);
        u->setup_packet = nullptr;
        usb_unanchor_urb(u);
        spin_lock_irqsave(&data->txlock, f);
        --data->tx_in_flight;
        spin_unlock_irqrestore(&data->txlock, f);
    } else {
        // A transfer that did go out puts off the next autosuspend.
        mark_busy(data);
    }
    usb_free_urb(u);
    return err;
}

// Voice data in isochronous packets of the current setting's size.
int btusb_send_isoc(btusb_data* data, skbuff* skb) {
    hci_dev* hdev = data->hdev;
    btusb_tx* tx = static_cast<btusb_tx*>(kmalloc(sizeof(btusb_tx), GFP_KERNEL));
    if (!tx) return -ENOMEM;
    tx->data = data;
    tx->skb = skb;
    urb* u = usb_alloc_urb(BTUSB_MAX_ISOC_FRAMES, GFP_KERNEL);
    if (!u) {
        kfree(tx);
        return -ENOMEM;
    }
    u->dev = data->udev;
    // btusb_check_frame() has made sure that the endpoint exists and that there is a voice link.
    u->pipe = isoc_pipe(data, data->isoc_tx_ep, false);
    u->context = tx;
    u->complete = btusb_tx_complete;
    u->interval = data->isoc_tx_ep->bInterval;
    // URB_FREE_BUFFER is left out: the buffer is the packet's own data, which btusb_tx_complete()
    // releases with the packet.
    u->transfer_flags = URB_ISO_ASAP;
    u->transfer_buffer = skb->data;
    u->transfer_buffer_length = skb->len;
    fill_isoc_descriptor(u, static_cast<int>(skb->len), usb_endpoint_maxp(data->isoc_tx_ep));
    ++hdev->stat.sco_tx;
    // With false the transfer is submitted even while the suspending bit is set, and is not put on
    // the deferred anchor.
    const int err = submit_tx_urb(hdev, u, false);
    if (err < 0) kfree(tx);
    return err;
}

// A command (on the default pipe, or the bulk pipe where `bulk` says) or
// ACL data (on the bulk pipe), submitted or held back while suspended.
int btusb_send_urb(btusb_data* data, skbuff* skb, bool bulk) {
    hci_dev* hdev = data->hdev;
    const bool command = bt_cb(skb)->pkt_type == HCI_COMMAND_PKT;
    btusb_tx* tx = static_cast<btusb_tx*>(kmalloc(sizeof(btusb_tx), GFP_KERNEL));
    if (!tx) return -ENOMEM;
    tx->data = data;
    tx->skb = skb;
    urb* u = usb_alloc_urb(0, GFP_KERNEL);
    if (!u) {
        kfree(tx);
        return -ENOMEM;
    }
    if (bulk) {
        usb_fill_bulk_urb(u, data->udev, usb_sndbulkpipe(data->udev, data->bulk_tx_ep->bEndpointAddress),
                          skb->data, static_cast<int>(skb->len), btusb_tx_complete, tx);
    } else {
        // Allocated, not on the stack, because the transfer still reads it after this function has
        // returned. The completion frees it.
        u8* setup = static_cast<u8*>(kmalloc(8, GFP_KERNEL));
        if (!setup) {
            usb_free_urb(u);
            kfree(tx);
            return -ENOMEM;
        }
        // The eight bytes are request type, request, value, index and length, the 16-bit fields
        // low byte first. A Reset command of three bytes (03 0c 00) to an ordinary controller goes
        // out behind 20 00 00 00 00 00 03 00.
        setup[0] = data->cmdreq_type;
        setup[1] = data->cmdreq;
        put_le16(0, setup + 2);
        put_le16(0, setup + 4);
        put_le16(static_cast<u16>(skb->len), setup + 6);
        usb_fill_control_urb(u, data->udev, usb_sndctrlpipe(data->udev, 0), setup, skb->data,
                             static_cast<int>(skb->len), btusb_tx_complete, tx);
    }
    // Counted by the packet's type and not by its pipe, since a boot loader's commands may travel
    // on the bulk pipe.
    if (command)
        ++hdev->stat.cmd_tx;
    else
        ++hdev->stat.acl_tx;
    const int err = submit_tx_urb(hdev, u);
    // A held-back transfer returns 0 and still needs its btusb_tx, which the completion or
    // drop_tx_urb() frees later.
    if (err < 0) kfree(tx);
    return err;
}

// Whether a packet of its type can go out, and which way.
int btusb_check_frame(btusb_data* data, skbuff* skb) {
    hci_dev* hdev = data->hdev;
    // A stopped controller refuses all packets. A nonzero answer from this function leaves the
    // packet with the caller.
    if (!test_bit(HCI_RUNNING, &hdev->flags)) return -EBUSY;
    switch (bt_cb(skb)->pkt_type) {
    case HCI_COMMAND_PKT:
        return 0;
    case HCI_ACLDATA_PKT:
        return data->bulk_tx_ep ? 0 : -ENODEV;
    case HCI_SCODATA_PKT:
        // A device may have no SCO interface or be on a setting without voice endpoints, so both
        // the endpoint and a voice link are required.
        return data->isoc_tx_ep && hci_conn_num(hdev, SCO_LINK) ? 0 : -ENODEV;
    default:
        return -EILSEQ;
    }
}

int btusb_send_frame(hci_dev* hdev, skbuff* skb) {
    btusb_data* data = static_cast<btusb_data*>(hci_get_drvdata(hdev));
    if (int err = btusb_check_frame(data, skb)) return err;
    if (bt_cb(skb)->pkt_type == HCI_SCODATA_PKT) return btusb_send_isoc(data, skb);
    return btusb_send_urb(data, skb, bt_cb(skb)->pkt_type == HCI_ACLDATA_PKT);
}

// An Intel boot loader takes its secure-send commands on the bulk pipe and
// answers its boot command with no Command Complete: one is made here, so
// that the command credit comes back.
int btusb_send_frame_intel(hci_dev* hdev, skbuff* skb) {
    btusb_data* data = static_cast<btusb_data*>(hci_get_drvdata(hdev));
    if (int err = btusb_check_frame(data, skb)) return err;
    if (bt_cb(skb)->pkt_type == HCI_SCODATA_PKT) return btusb_send_isoc(data, skb);
    const bool command = bt_cb(skb)->pkt_type == HCI_COMMAND_PKT;
    // The opcode is in the first two bytes, low byte first. Other packets, and commands too short
    // for a header, get 0, which matches neither opcode tested below.
    const u16 opcode = command && skb->len >= HCI_COMMAND_HDR_SIZE ? get_le16(skb->data) : 0;
    const bool boot_loader = test_bit(BTUSB_BOOTLOADER, &data->flags);
    // btusb_check_frame() asks for the bulk endpoint for ACL data but lets all commands pass, so
    // the one command that needs the endpoint is checked here.
    if (command && boot_loader && opcode == 0xfc09 && !data->bulk_tx_ep) return -ENODEV;
    int err = btusb_send_urb(data, skb, !command || (boot_loader && opcode == 0xfc09));
    // The opcode alone is not enough: once the operational firmware runs, 0xfc01 is sent like any
    // other command and no answer is made up for it.
    if (err < 0 || !boot_loader || opcode != 0xfc01) return err;
    // An event of four parameter bytes: one command credit, the opcode 0xfc01 with its low byte
    // first, and status 0.
    static constexpr u8 complete[] = {HCI_EV_CMD_COMPLETE, 0x04, 0x01, 0x01, 0xfc, 0x00};
    skbuff* evt = bt_skb_alloc(sizeof complete, GFP_KERNEL);
    // The boot command has gone out and its packet is taken, so an error here would tell the
    // caller something false about it.
    if (!evt) return 0;
    memcpy(skb_put(evt, sizeof complete), complete, sizeof complete);
    bt_cb(evt)->pkt_type = HCI_EVENT_PKT;
    hci_recv_frame(hdev, evt);
    return 0;
}

// The voice links changed: the SCO interface's setting follows them.
void btusb_notify(hci_dev* hdev, unsigned) {
    btusb_data* data = static_cast<btusb_data*>(hci_get_drvdata(hdev));
    const unsigned n = hci_conn_num(hdev, SCO_LINK);
    // Work is queued when the number of links has changed, and not otherwise. Without a SCO
    // interface sco_num stays 0, so work queued by a resume does not reach switch_altsetting(),
    // which needs the interface.
    if (data->isoc && n != data->sco_num) {
        data->sco_num = n;
        // Changing the alternate setting can sleep, so it is left to the work item.
        schedule_work(&data->sco_work);
    }
}

// Selects a setting of interface 1 and looks up its isochronous endpoints. The caller must have
// stopped the voice transfers first, as they use endpoints of the old setting.
int switch_altsetting(btusb_data* data, int alt) {
    hci_dev* hdev = data->hdev;
    if (int err = usb_set_interface(data->udev, 1, alt); err < 0) {
        bt_err("%s setting interface failed (%d)\n", hdev->name, -err);
        return err;
    }
    data->sco_altsetting = alt;
    // The old pointers describe the setting just left. They are cleared so that a setting without
    // voice endpoints makes voice sends fail in btusb_check_frame().
    data->isoc_tx_ep = data->isoc_rx_ep = nullptr;
    usb_altsetting* as = data->isoc->cur_altsetting;
    for (unsigned i = 0; i < as->desc.bNumEndpoints; ++i) {
        usb_endpoint_descriptor* ep = &as->endpoint[i].desc;
        if (usb_endpoint_type(ep) != USB_ENDPOINT_XFER_ISOC) continue;
        if (!data->isoc_tx_ep && !usb_endpoint_dir_in(ep)) data->isoc_tx_ep = ep;
        if (!data->isoc_rx_ep && usb_endpoint_dir_in(ep)) data->isoc_rx_ep = ep;
    }
    // Setting 0 is the one chosen when voice is off, so missing endpoints are no error there.
    if (alt && (!data->isoc_tx_ep || !data->isoc_rx_ep)) {
        bt_err("%s invalid SCO descriptors\n", hdev->name);
        return -ENODEV;
    }
    return 0;
}

void btusb_work(work_item* w) {
    btusb_data* data = container_of(w, btusb_data, sco_work);
    hci_dev* hdev = data->hdev;
    // While voice links exist the dongle must not autosuspend: the SCO
    // interface (or interface 0) holds a runtime-PM reference.
    usb_interface* voice = data->isoc ? data->isoc : data->intf;
    if (data->sco_num) {
        // The bit stands for one reference, however many links there are and however often the
        // work runs; the branch without links gives it back.
        if (!test_bit(BTUSB_DID_ISO_RESUME, &data->flags)) {
            // If the dongle cannot be kept awake, voice is stopped and not left to run on a device
            // that may suspend.
            if (usb_autopm_get_interface(voice) < 0) {
                clear_bit(BTUSB_ISOC_RUNNING, &data->flags);
                usb_kill_anchored_urbs(&data->isoc_anchor);
                return;
            }
            set_bit(BTUSB_DID_ISO_RESUME, &data->flags);
        }
        // Transparent voice needs the wider settings.
        static constexpr int transparent[] = {2, 4, 5};
        const unsigned n = min(data->sco_num, 3u);
        // Two links select setting 2, or setting 4 when bit 0x0020 of the voice setting is set;
        // one link gives 1 or 2, and three or more give 3 or 5.
        const int alt = (hdev->voice_setting & 0x0020) ? transparent[n - 1] : static_cast<int>(n);
        if (alt != data->sco_altsetting) {
            // Voice transfers of the old setting must be gone before its endpoints are. The
            // cleared bit also makes the code below start new ones.
            clear_bit(BTUSB_ISOC_RUNNING, &data->flags);
            usb_kill_anchored_urbs(&data->isoc_anchor);
            if (switch_altsetting(data, alt) < 0) return;
        }
        // When the setting did not change, as from three links to four, the transfers already
        // circulating are left alone.
        if (!test_and_set_bit(BTUSB_ISOC_RUNNING, &data->flags)) {
            if (submit_isoc_rx(data, GFP_KERNEL) < 0)
                clear_bit(BTUSB_ISOC_RUNNING, &data->flags);
            else
                (void)submit_isoc_rx(data, GFP_KERNEL);
        }
    } else {
        clear_bit(BTUSB_ISOC_RUNNING, &data->flags);
        usb_kill_anchored_urbs(&data->isoc_anchor);
        if (data->sco_altsetting) switch_altsetting(data, 0);
        // The reference is given back last, since selecting setting 0 above still needs the dongle
        // awake.
        if (test_and_clear_bit(BTUSB_DID_ISO_RESUME, &data->flags)) usb_autopm_put_interface(voice);
    }
}

// ---- Binding ----

constexpr usb_id_entry by_device(u16 vendor, u16 product, unsigned long flags) {
    // The first field says which of the others are compared. The last one is the flag word
    // btusb_probe() finds in driver_info; 0 there sends it to blacklist_table.
    return {USB_ID_MATCH_DEVICE, vendor, product, 0, 0, 0, 0, 0, 0, 0, 0, 0, flags};
}
constexpr usb_id_entry by_vendor_intf(u16 vendor, u8 cls, u8 sub, u8 proto, unsigned long flags) {
    // Matches the vendor together with the interface's class, subclass and protocol, whatever the
    // product number.
    return {USB_ID_MATCH_VENDOR | USB_ID_MATCH_INT_INFO, vendor, 0, 0, 0, 0, 0, 0, cls, sub, proto, 0, flags};
}
constexpr usb_id_entry by_dev_class(u8 cls, u8 sub, u8 proto, unsigned long flags) {
    // Matches the class triple of the device itself, for whatever vendor made it.
    return {USB_ID_MATCH_DEV_CLASS | USB_ID_MATCH_DEV_SUBCLASS | USB_ID_MATCH_DEV_PROTOCOL, 0, 0, 0, 0, cls, sub,
            proto, 0, 0, 0, 0, flags};
}

// Devices the generic match binds that need something of their own (or
// must not be bound at all): consulted when the binding row said nothing.
constexpr usb_id_entry blacklist_table[] = {
    by_device(0x0a12, 0x0001, BTUSB_CSR), by_device(0x8087, 0x07da, BTUSB_CSR),
    by_device(0x0a5c, 0x2033, BTUSB_IGNORE), by_device(0x0489, 0xe027, BTUSB_IGNORE),
    by_device(0x0489, 0xe03d, BTUSB_IGNORE), by_device(0x0930, 0x0215, BTUSB_IGNORE),
    by_device(0x0cf3, 0x3002, BTUSB_IGNORE), by_device(0x0cf3, 0xe019, BTUSB_IGNORE),
    by_device(0x13d3, 0x3304, BTUSB_IGNORE), by_device(0x03f0, 0x311d, BTUSB_IGNORE),
    by_device(0x0489, 0xe02c, BTUSB_IGNORE), by_device(0x08fd, 0x0002, BTUSB_IGNORE),
    by_device(0x0489, 0xe04d, BTUSB_ATH3012), by_device(0x0489, 0xe04e, BTUSB_ATH3012),
    by_device(0x0489, 0xe056, BTUSB_ATH3012), by_device(0x0489, 0xe057, BTUSB_ATH3012),
    by_device(0x0489, 0xe05f, BTUSB_ATH3012), by_device(0x0489, 0xe078, BTUSB_ATH3012),
    by_device(0x04c5, 0x1330, BTUSB_ATH3012), by_device(0x04ca, 0x3004, BTUSB_ATH3012),
    by_device(0x04ca, 0x3005, BTUSB_ATH3012), by_device(0x04ca, 0x3006, BTUSB_ATH3012),
    by_device(0x04ca, 0x3007, BTUSB_ATH3012), by_device(0x04ca, 0x3008, BTUSB_ATH3012),
    by_device(0x04ca, 0x300b, BTUSB_ATH3012), by_device(0x04ca, 0x3010, BTUSB_ATH3012),
    by_device(0x0930, 0x0219, BTUSB_ATH3012), by_device(0x0930, 0x0220, BTUSB_ATH3012),
    by_device(0x0930, 0x0227, BTUSB_ATH3012), by_device(0x0b05, 0x17d0, BTUSB_ATH3012),
    by_device(0x0cf3, 0x0036, BTUSB_ATH3012), by_device(0x0cf3, 0x3004, BTUSB_ATH3012),
    by_device(0x0cf3, 0x3008, BTUSB_ATH3012), by_device(0x0cf3, 0x311d, BTUSB_ATH3012),
    by_device(0x0cf3, 0x311e, BTUSB_ATH3012), by_device(0x0cf3, 0x311f, BTUSB_ATH3012),
    by_device(0x0cf3, 0x3121, BTUSB_ATH3012), by_device(0x0cf3, 0x817a, BTUSB_ATH3012),
    by_device(0x0cf3, 0xe003, BTUSB_ATH3012), by_device(0x0cf3, 0xe004, BTUSB_ATH3012),
    by_device(0x0cf3, 0xe005, BTUSB_ATH3012), by_device(0x13d3, 0x3362, BTUSB_ATH3012),
    by_device(0x13d3, 0x3375, BTUSB_ATH3012), by_device(0x13d3, 0x3393, BTUSB_ATH3012),
    by_device(0x13d3, 0x3402, BTUSB_ATH3012), by_device(0x13d3, 0x3408, BTUSB_ATH3012),
    by_device(0x13d3, 0x3423, BTUSB_ATH3012), by_device(0x13d3, 0x3432, BTUSB_ATH3012),
    by_device(0x0489, 0xe036, BTUSB_ATH3012), by_device(0x0489, 0xe03c, BTUSB_ATH3012),
    by_device(0x0a5c, 0x2009, BTUSB_BCM92035),
    by_device(0x0a5c, 0x200a, BTUSB_WRONG_SCO_MTU), by_device(0x0a5c, 0x2035, BTUSB_WRONG_SCO_MTU),
    by_device(0x0a5c, 0x2039, BTUSB_WRONG_SCO_MTU), by_device(0x0a5c, 0x2101, BTUSB_WRONG_SCO_MTU),
    by_device(0x0a5c, 0x201e, BTUSB_WRONG_SCO_MTU), by_device(0x0a5c, 0x2110, BTUSB_WRONG_SCO_MTU),
    by_device(0x03f0, 0x171d, BTUSB_WRONG_SCO_MTU), by_device(0x413c, 0x8126, BTUSB_WRONG_SCO_MTU),
    by_device(0x413c, 0x8152, BTUSB_WRONG_SCO_MTU), by_device(0x413c, 0x8156, BTUSB_WRONG_SCO_MTU),
    by_device(0x050d, 0x0012, BTUSB_WRONG_SCO_MTU), by_device(0x050d, 0x0013, BTUSB_WRONG_SCO_MTU),
    by_device(0x0b05, 0x1715, BTUSB_WRONG_SCO_MTU), by_device(0x047d, 0x105e, BTUSB_WRONG_SCO_MTU),
    by_device(0x0400, 0x0807, BTUSB_BROKEN_ISOC), by_device(0x0400, 0x080a, BTUSB_BROKEN_ISOC),
    by_device(0x0e5e, 0x6622, BTUSB_BROKEN_ISOC),
    by_device(0x1300, 0x0001, BTUSB_SWAVE), by_device(0x08fd, 0x0001, BTUSB_DIGIANSWER),
    by_device(0x0a12, 0x0002, BTUSB_SNIFFER | BTUSB_BROKEN_ISOC),
    by_device(0x16d3, 0x0002, BTUSB_SNIFFER | BTUSB_BROKEN_ISOC),
    by_device(0x1286, 0x2044, BTUSB_MARVELL), by_device(0x1286, 0x2046, BTUSB_MARVELL),
    by_device(0x8087, 0x07dc, BTUSB_INTEL), by_device(0x8087, 0x0a2a, BTUSB_INTEL),
    by_device(0x8087, 0x0a2b, BTUSB_INTEL_NEW),
    by_vendor_intf(0x8087, 0xe0, 0x01, 0x01, BTUSB_IGNORE),
    {},
};
// The rows and the empty one that ends the table. Without that last row usb_match_id() would run
// past the array; the count has to be changed along with the rows.
static_assert(sizeof(blacklist_table) / sizeof(blacklist_table[0]) == 78 + 1);

// ---- Vendor set-up at the first bring-up ----

// BCM92035 dongles need one vendor command before they answer properly;
// a failure is logged and the controller runs on.
int btusb_setup_bcm92035(hci_dev* hdev) {
    const u8 val = 0x00;
    skbuff* skb = __hci_cmd_sync(hdev, 0xfc3b, 1, &val, HCI_INIT_TIMEOUT_MS);
    if (IS_ERR(skb))
        bt_err("BCM92035 command failed (%ld)\n", -PTR_ERR(skb));
    else
        kfree_skb(skb);
    return 0;
}

// Old CSR firmware: only CSR's own (manufacturer 10) needs the reset on
// close; clones of it mishandle the stored link key commands instead.
int btusb_setup_csr(hci_dev* hdev) {
    skbuff* skb = __hci_cmd_sync(hdev, HCI_OP_READ_LOCAL_VERSION, 0, nullptr, HCI_INIT_TIMEOUT_MS);
    if (IS_ERR(skb)) {
        const long err = PTR_ERR(skb);
        bt_err("Reading local version failed (%ld)\n", -err);
        return static_cast<int>(err);
    }
    // Stays the result when the reply is too short to contain a manufacturer.
    int ret = -EIO;
    // status, HCI version, revision (2), LMP version, manufacturer (2), subversion (2)
    if (skb->len >= 9) {
        const u8 status = skb->data[0];
        // The manufacturer is in bytes 5 and 6, low byte first. For one other than 10 the reset on
        // close, which apply_device_flags() asked for, is taken back.
        if (!status && get_le16(skb->data + 5) != 10) {
            clear_bit(HCI_QUIRK_RESET_ON_CLOSE, &hdev->quirks);
            set_bit(HCI_QUIRK_BROKEN_STORED_LINK_KEY, &hdev->quirks);
        }
        ret = -bt_to_errno(status);
    }
    kfree_skb(skb);
    return ret;
}

// A set-up command, synchronous: its return parameters, or an error.
skbuff* setup_cmd(hci_dev* hdev, u16 opcode, u32 plen, const void* param) {
    return __hci_cmd_sync(hdev, opcode, plen, param, HCI_INIT_TIMEOUT_MS);
}

// One set-up command whose answer is not needed: 0 or its error, logged
// with `what` (a message with its level, taking the controller's name and
// the positive error).
int setup_cmd_status(hci_dev* hdev, u16 opcode, u32 plen, const void* param, const char* what) {
    // The reply is freed here, so callers have nothing to release. A status byte inside the reply
    // is not looked at; callers that need it use setup_cmd() directly.
    skbuff* skb = setup_cmd(hdev, opcode, plen, param);
    if (IS_ERR(skb)) {
        const long err = PTR_ERR(skb);
        printk(what, hdev->name, -err);
        return static_cast<int>(err);
    }
    kfree_skb(skb);
    return 0;
}

// Read Local Version Information's return parameters.
struct local_version {
    u8 hci_ver;
    u16 hci_rev;
    u8 lmp_ver;
    u16 lmp_subver;
};

// Fills *v when it returns 0 and leaves it untouched otherwise. The reply must have exactly the
// nine bytes listed below, of which the status and the manufacturer are not copied.
int read_local_version(hci_dev* hdev, local_version* v) {
    skbuff* skb = setup_cmd(hdev, HCI_OP_READ_LOCAL_VERSION, 0, nullptr);
    if (IS_ERR(skb)) {
        bt_err("%s: HCI_OP_READ_LOCAL_VERSION failed (%ld)\n", hdev->name, -PTR_ERR(skb));
        return static_cast<int>(PTR_ERR(skb));
    }
    // status, HCI version, revision (2), LMP version, manufacturer (2), subversion (2)
    if (skb->len != 9) {
        bt_err("%s: HCI_OP_READ_LOCAL_VERSION event length mismatch\n", hdev->name);
        kfree_skb(skb);
        return -EIO;
    }
    *v = {skb->data[1], get_le16(skb->data + 2), skb->data[4], get_le16(skb->data + 7)};
    kfree_skb(skb);
    return 0;
}

// The array reference fixes the length at six bytes; `a` must point to at least as many. Addresses
// are compared in the byte order HCI sends them.
bool same_addr(const u8* a, const u8 (&b)[6]) { return !memcmp(a, b, sizeof b); }

// Broadcom controllers start with a patch from the firmware files, sent as
// a sequence of HCI commands after the vendor's mini-driver download. A
// device without a patch file runs on unpatched.
int btusb_setup_bcm_patchram(hci_dev* hdev) {
    auto* data = static_cast<btusb_data*>(hci_get_drvdata(hdev));
    usb_device* udev = data->udev;
    char fw_name[64];
    // The name is made of the USB product string and the two IDs. A device 0a5c:21e1 without a
    // product string asks for brcm/BCM-0a5c-21e1.hcd.
    snprintf(fw_name, sizeof fw_name, "brcm/%s-%04x-%04x.hcd", udev->product ? udev->product : "BCM",
             udev->descriptor.idVendor, udev->descriptor.idProduct);
    const firmware* fw;
    if (request_firmware(&fw, fw_name, &hdev->dev) < 0) {
        bt_info("%s: BCM: patch %s not found\n", hdev->name, fw_name);
        // Returning before the first command means that a missing file leaves the controller just
        // as it started. After this point all ways out pass through `done`, which releases the
        // file.
        return 0;
    }
    local_version ver;
    int err = setup_cmd_status(hdev, HCI_OP_RESET, 0, nullptr, KERN_ERR "Bluetooth: %s: HCI_OP_RESET failed (%ld)\n");
    if (!err) err = read_local_version(hdev, &ver);
    if (err) goto done;
    bt_info("%s: BCM: patching hci_ver=%02x hci_rev=%04x lmp_ver=%02x lmp_subver=%04x\n", hdev->name, ver.hci_ver,
            ver.hci_rev, ver.lmp_ver, ver.lmp_subver);
    // A refused mini-driver command skips the download but does not fail the set-up: `err` is
    // still 0 and the controller is reset and asked for its address as usual.
    if (!setup_cmd_status(hdev, 0xfc2e, 0, nullptr,
                          KERN_ERR "Bluetooth: %s: BCM: Download Minidrv command failed (%ld)\n")) {
        // The mini-driver takes a moment before it accepts the records.
        msleep(50);
        // Records: opcode (16-bit), parameter length, parameters.
        const u8* p = fw->data;
        size_t left = fw->size;
        // The record 4c fc 02 aa bb gives opcode 0xfc4c and two parameters, and moves on by 3 + 2
        // = 5 bytes. One or two bytes left at the end cannot be a header and are ignored.
        while (left >= 3) {
            const u16 opcode = get_le16(p);
            const u8 plen = p[2];
            // Checked before the command is sent, so that a damaged length cannot make it read
            // past the file.
            if (left - 3 < plen) {
                bt_err("%s: BCM: patch %s is corrupted\n", hdev->name, fw_name);
                err = -EINVAL;
                goto done;
            }
            skbuff* skb = setup_cmd(hdev, opcode, plen, p + 3);
            if (IS_ERR(skb)) {
                err = static_cast<int>(PTR_ERR(skb));
                bt_err("%s: BCM: patch command %04x failed (%ld)\n", hdev->name, opcode, -PTR_ERR(skb));
                goto done;
            }
            kfree_skb(skb);
            p += 3 + plen;
            left -= 3 + plen;
        }
        // The patched firmware starts.
        msleep(250);
    }
    // The controller now runs the patched firmware, so it is reset again and its version read
    // anew; the log then shows the versions before and after.
    err = setup_cmd_status(hdev, HCI_OP_RESET, 0, nullptr, KERN_ERR "Bluetooth: %s: HCI_OP_RESET failed (%ld)\n");
    if (!err) err = read_local_version(hdev, &ver);
    if (err) goto done;
    bt_info("%s: BCM: firmware hci_ver=%02x hci_rev=%04x lmp_ver=%02x lmp_subver=%04x\n", hdev->name, ver.hci_ver,
            ver.hci_rev, ver.lmp_ver, ver.lmp_subver);
    {
        skbuff* skb = setup_cmd(hdev, HCI_OP_READ_BD_ADDR, 0, nullptr);
        if (IS_ERR(skb)) {
            err = static_cast<int>(PTR_ERR(skb));
            bt_err("%s: HCI_OP_READ_BD_ADDR failed (%ld)\n", hdev->name, -PTR_ERR(skb));
            goto done;
        }
        // One status byte and six address bytes. The address is looked at when the length and the
        // status are both right.
        if (skb->len != 7) {
            bt_err("%s: HCI_OP_READ_BD_ADDR event length mismatch\n", hdev->name);
            err = -EIO;
        } else if (skb->data[0]) {
            bt_err("%s: HCI_OP_READ_BD_ADDR error status (%02x)\n", hdev->name, skb->data[0]);
            err = -bt_to_errno(skb->data[0]);
        } else {
            // A BCM20702A0 that was never given an address of its own.
            static constexpr u8 bcm_default[6] = {0x00, 0xa0, 0x02, 0x70, 0x20, 0x00};
            if (same_addr(skb->data + 1, bcm_default)) {
                bt_info("%s: BCM: using default device address (%pMR)\n", hdev->name, skb->data + 1);
                set_bit(HCI_QUIRK_INVALID_BDADDR, &hdev->quirks);
            }
        }
        kfree_skb(skb);
    }
done:
    release_firmware(fw);
    return err;
}

// The address hooks: one vendor command carrying the six address bytes,
// after a vendor prefix of up to four bytes.
int set_bdaddr_cmd(hci_dev* hdev, u16 opcode, const u8* prefix, u32 nprefix, const bdaddr_t* bdaddr, const char* what) {
    // Four prefix bytes and the six of the address fill it exactly, so a longer prefix would
    // overrun it.
    u8 param[10];
    if (nprefix) memcpy(param, prefix, nprefix);
    memcpy(param + nprefix, bdaddr, sizeof *bdaddr);
    return setup_cmd_status(hdev, opcode, nprefix + sizeof *bdaddr, param, what);
}

int btusb_set_bdaddr_bcm(hci_dev* hdev, const bdaddr_t* bdaddr) {
    return set_bdaddr_cmd(hdev, 0xfc01, nullptr, 0, bdaddr,
                          KERN_ERR "Bluetooth: %s: BCM: Change address command failed (%ld)\n");
}

int btusb_set_bdaddr_intel(hci_dev* hdev, const bdaddr_t* bdaddr) {
    return set_bdaddr_cmd(hdev, 0xfc31, nullptr, 0, bdaddr,
                          KERN_ERR "Bluetooth: %s: changing Intel device address failed (%ld)\n");
}

int btusb_set_bdaddr_marvell(hci_dev* hdev, const bdaddr_t* bdaddr) {
    static constexpr u8 prefix[] = {0xfe, 0x06};
    return set_bdaddr_cmd(hdev, 0xfc22, prefix, sizeof prefix, bdaddr,
                          KERN_ERR "Bluetooth: %s: changing Marvell device address failed (%ld)\n");
}

int btusb_set_bdaddr_ath3012(hci_dev* hdev, const bdaddr_t* bdaddr) {
    // The longest of the prefixes: with the address it uses all ten bytes of set_bdaddr_cmd()'s
    // buffer.
    static constexpr u8 prefix[] = {0x01, 0x01, 0x00, 0x06};
    return set_bdaddr_cmd(hdev, 0xfc0b, prefix, sizeof prefix, bdaddr,
                          KERN_ERR "Bluetooth: %s: Change address command failed (%ld)\n");
}

// Intel controllers answer Read Version with what names their patch file.
struct intel_version {
    u8 status, hw_platform, hw_variant, hw_revision, fw_variant, fw_revision, fw_build_num, fw_build_ww,
        fw_build_yy, fw_patch_num;
};
// All members are single bytes, so the structure has no padding and can be copied straight from
// the reply. The assertion catches a member that would change that.
static_assert(sizeof(intel_version) == 10);

// How one set-up reports Read Version's failures: the command's error, a
// reply of the wrong size (and its error), a failure status.
struct intel_version_texts {
    const char* failed;
    const char* size;
    // The two set-ups return different errors for a reply of the wrong size: -EIO for the patched
    // model, -EILSEQ for the boot-loader one.
    int size_err;
    const char* status;
};

int intel_read_version(hci_dev* hdev, intel_version* ver, const intel_version_texts& texts) {
    skbuff* skb = setup_cmd(hdev, 0xfc05, 0, nullptr);
    if (IS_ERR(skb)) {
        printk(texts.failed, hdev->name, PTR_ERR(skb));
        return static_cast<int>(PTR_ERR(skb));
    }
    // The size is checked before the copy, and the status after it. When the status is bad *ver
    // has been filled all the same, but the caller gets an error.
    if (skb->len != sizeof *ver) {
        printk(texts.size, hdev->name);
        kfree_skb(skb);
        return texts.size_err;
    }
    memcpy(ver, skb->data, sizeof *ver);
    kfree_skb(skb);
    if (ver->status) {
        printk(texts.status, hdev->name, ver->status);
        return -bt_to_errno(ver->status);
    }
    return 0;
}

// An Intel controller that was never given an address of its own reports
// this one; it is then left unconfigured until user space sets one. The
// result never changes the set-up's.
void intel_check_bdaddr(hci_dev* hdev) {
    skbuff* skb = setup_cmd(hdev, HCI_OP_READ_BD_ADDR, 0, nullptr);
    if (IS_ERR(skb)) {
        bt_err("%s reading Intel device address failed (%ld)\n", hdev->name, -PTR_ERR(skb));
        return;
    }
    static constexpr u8 intel_default[6] = {0x00, 0x8b, 0x9e, 0x19, 0x03, 0x00};
    // The tests are in order of dependence: the status byte counts if the length is right, and the
    // address behind it if the status is 0.
    if (skb->len != 7)
        bt_err("%s Intel device address length mismatch\n", hdev->name);
    else if (skb->data[0])
        bt_err("%s Intel device address result failed (%02x)\n", hdev->name, skb->data[0]);
    else if (same_addr(skb->data + 1, intel_default)) {
        bt_err("%s found Intel default device address (%pMR)\n", hdev->name, skb->data + 1);
        set_bit(HCI_QUIRK_INVALID_BDADDR, &hdev->quirks);
    }
    kfree_skb(skb);
}

// The patch file's firmware: the controller's own file, else the default
// of its hardware; none makes the controller run unpatched.
const firmware* intel_patch_file(hci_dev* hdev, const intel_version* ver) {
    char name[64];
    // The numbers are in hex without leading zeros, so a platform of 0x37 with variant 0x07 and
    // revision 0x10 starts the name with intel/ibt-hw-37.7.10.
    snprintf(name, sizeof name, "intel/ibt-hw-%x.%x.%x-fw-%x.%x.%x.%x.%x.bseq", ver->hw_platform, ver->hw_variant,
             ver->hw_revision, ver->fw_variant, ver->fw_revision, ver->fw_build_num, ver->fw_build_ww,
             ver->fw_build_yy);
    const firmware* fw;
    int err = request_firmware(&fw, name, &hdev->dev);
    if (err < 0) {
        // This error ends the search at once; after others the shorter default name, with platform
        // and variant alone, is tried.
        if (err == -EINVAL) {
            bt_err("%s Intel firmware file request failed (%d)\n", hdev->name, err);
            return nullptr;
        }
        bt_err("%s failed to open Intel firmware file: %s(%d)\n", hdev->name, name, err);
        snprintf(name, sizeof name, "intel/ibt-hw-%x.%x.bseq", ver->hw_platform, ver->hw_variant);
        if (request_firmware(&fw, name, &hdev->dev) < 0) {
            bt_err("%s failed to open default Intel fw file: %s\n", hdev->name, name);
            return nullptr;
        }
    }
    bt_info("%s: Intel Bluetooth firmware file: %s\n", hdev->name, name);
    // The caller has to release it.
    return fw;
}

// One entry of the patch: a command (after 0x01) and the events (each
// after 0x02) it must be answered with; the answer to compare is the last
// one listed. *activate is set by the command that asks for the patch to
// be activated.
int intel_patch_entry(hci_dev* hdev, const u8** pos, const u8* end, bool* activate) {
    // The caller makes sure that more than three bytes are left, which covers the marker, the
    // opcode and the length. The entry 01 05 fc 00 02 0e 01 00 is opcode 0xfc05 without
    // parameters, answered by event 0x0e with the single parameter 00.
    const u8* p = *pos;
    if (*p != 0x01) {
        bt_err("%s Intel fw corrupted: invalid cmd read\n", hdev->name);
        return -EINVAL;
    }
    p++;
    const u16 opcode = get_le16(p);
    const u8 plen = p[2];
    const u8* params = p + 3;
    // The length comes from the file, so it is measured against what is left before the parameters
    // are used.
    if (end - params < plen) {
        bt_err("%s Intel fw corrupted: invalid cmd len\n", hdev->name);
        return -EINVAL;
    }
    p = params + plen;
    if (opcode == 0xfc8e) *activate = true;
    const u8* evt = nullptr;
    while (end - p >= 1 && *p == 0x02) {
        p++;
        // First the event's two header bytes must be there, then the parameters they announce. The
        // order matters, as p[1] may not be read without the first test.
        if (end - p < 2 || end - p - 2 < p[1]) {
            bt_err("%s Intel fw corrupted: invalid evt len\n", hdev->name);
            return -EINVAL;
        }
        // Overwritten by each further event, so the last one remains. It points at the event code,
        // with the length after it and the parameters from the third byte on.
        evt = p;
        p += 2 + p[1];
    }
    if (!evt) {
        bt_err("%s Intel fw corrupted: invalid evt read\n", hdev->name);
        return -EINVAL;
    }
    *pos = p;
    // Waits for the event code the file names and not for a fixed one. The reply holds the event's
    // parameters without the header, which is why it is compared with evt + 2.
    skbuff* skb = __hci_cmd_sync_ev(hdev, opcode, plen, params, evt[0], HCI_INIT_TIMEOUT_MS);
    if (IS_ERR(skb)) {
        bt_err("%s sending Intel patch command (0x%4.4x) failed (%ld)\n", hdev->name, opcode, -PTR_ERR(skb));
        return static_cast<int>(PTR_ERR(skb));
    }
    int err = 0;
    if (skb->len != evt[1]) {
        bt_err("%s mismatch event length (opcode 0x%4.4x)\n", hdev->name, opcode);
        err = -EINVAL;
    } else if (memcmp(skb->data, evt + 2, evt[1])) {
        bt_err("%s mismatch event parameter (opcode 0x%4.4x)\n", hdev->name, opcode);
        err = -EINVAL;
    }
    kfree_skb(skb);
    return err;
}

// Intel controllers with a patch RAM: the patch is sent in the vendor's
// manufacturer mode, command by command with the answers it expects, then
// activated when leaving the mode (or dropped after an error).
int btusb_setup_intel(hci_dev* hdev) {
    // These controllers report no command credits for their first command:
    // a Reset gives them.
    int err = setup_cmd_status(hdev, HCI_OP_RESET, 0, nullptr,
                               KERN_ERR "Bluetooth: %s sending initial HCI reset command failed (%ld)\n");
    if (err) return err;
    intel_version ver;
    static constexpr intel_version_texts texts = {
        KERN_ERR "Bluetooth: %s reading Intel fw version command failed (%ld)\n",
        KERN_ERR "Bluetooth: %s Intel version event length mismatch\n", -EIO,
        KERN_ERR "Bluetooth: %s Intel fw version event failed (%02x)\n"};
    err = intel_read_version(hdev, &ver, texts);
    if (err) return err;
    bt_info("%s: read Intel version: %02x%02x%02x%02x%02x%02x%02x%02x%02x\n", hdev->name, ver.hw_platform,
            ver.hw_variant, ver.hw_revision, ver.fw_variant, ver.fw_revision, ver.fw_build_num, ver.fw_build_ww,
            ver.fw_build_yy, ver.fw_patch_num);
    // A patch number other than 0 means that the controller has kept its patch, for example over a
    // restart of the host, and must not be patched twice.
    if (ver.fw_patch_num) {
        bt_info("%s: Intel device is already patched. patch num: %02x\n", hdev->name, ver.fw_patch_num);
        intel_check_bdaddr(hdev);
        return 0;
    }
    const firmware* fw = intel_patch_file(hdev, &ver);
    // No patch file is no failure: the address is still checked and the controller runs as it is.
    if (!fw) {
        intel_check_bdaddr(hdev);
        return 0;
    }
    static constexpr u8 mfg_enable[] = {0x01, 0x00};
    skbuff* skb = setup_cmd(hdev, 0xfc11, sizeof mfg_enable, mfg_enable);
    if (IS_ERR(skb)) {
        bt_err("%s entering Intel manufacturer mode failed (%ld)\n", hdev->name, -PTR_ERR(skb));
        release_firmware(fw);
        return static_cast<int>(PTR_ERR(skb));
    }
    // The command can be answered and still be refused, so the status is checked too. The mode was
    // not entered then, and the function returns without the command that leaves it.
    if (skb->len && skb->data[0]) {
        const u8 status = skb->data[0];
        kfree_skb(skb);
        bt_err("%s enable Intel manufacturer mode event failed (%02x)\n", hdev->name, status);
        release_firmware(fw);
        return -bt_to_errno(status);
    }
    kfree_skb(skb);
    bool activate = false;
    int patch_err = 0;
    // The entries are worked off in file order up to the first failure. Three or fewer bytes at
    // the end are too few for an entry and are ignored.
    const u8* p = fw->data;
    const u8* end = fw->data + fw->size;
    while (end - p > 3 && !patch_err) patch_err = intel_patch_entry(hdev, &p, end, &activate);
    release_firmware(fw);
    // Leaving the mode resets the controller: with the patch activated,
    // without one to activate, or with it deactivated after an error.
    const u8 mfg_disable[2] = {0x00, static_cast<u8>(patch_err ? 0x01 : activate ? 0x02 : 0x00)};
    // Sent after a failed patch as well, or the controller would stay in manufacturer mode.
    err = setup_cmd_status(hdev, 0xfc11, sizeof mfg_disable, mfg_disable,
                           "%s exiting Intel manufacturer mode failed (%ld)\n");
    if (err) return err;
    // A failed patch does not fail the set-up: it has been deactivated, and the controller goes on
    // without it.
    if (patch_err)
        bt_info("%s: Intel Bluetooth firmware patch completed and deactivated\n", hdev->name);
    else if (activate)
        bt_info("%s: Intel Bluetooth firmware patch completed and activated\n", hdev->name);
    else
        bt_info("%s: Intel Bluetooth firmware patch completed\n", hdev->name);
    intel_check_bdaddr(hdev);
    return 0;
}

// Intel's secure send: data in fragments of at most 252 bytes, each a
// vendor command behind its fragment type.
int intel_secure_send(hci_dev* hdev, u8 fragment_type, u32 plen, const u8* param) {
    // A 256-byte key goes out as fragments of 252 and 4 bytes, in commands of 253 and 5 bytes with
    // the type in front. A length of 0 sends nothing.
    while (plen > 0) {
        u8 cmd[253];
        const u32 fragment_len = plen > 252 ? 252 : plen;
        cmd[0] = fragment_type;
        memcpy(cmd + 1, param, fragment_len);
        // Waits for the answer before the next fragment is built, so the fragments arrive in order
        // and the first error ends the sending.
        skbuff* skb = setup_cmd(hdev, 0xfc09, fragment_len + 1, cmd);
        if (IS_ERR(skb)) return static_cast<int>(PTR_ERR(skb));
        kfree_skb(skb);
        plen -= fragment_len;
        param += fragment_len;
    }
    return 0;
}

// Waits for a boot-loader step whose end the event filter marks by
// clearing `bit`: 0, or -EINTR or -ETIMEDOUT reported with its text (each
// a message with its level, taking the controller's name).
int intel_wait_bit(btusb_data* data, int bit, unsigned ms, const char* interrupted, const char* timed_out) {
    // The condition is tested before sleeping, so an event that came before this call is not
    // missed. A positive result means the bit was cleared, 0 that the time ran out, and a negative
    // one that a signal came.
    long left = wait_event_interruptible_timeout(data->intel_wait, !test_bit(bit, &data->flags),
                                                 static_cast<long>(msecs_to_jiffies(ms)));
    if (left > 0) return 0;
    printk(left < 0 ? interrupted : timed_out, data->hdev->name);
    return left < 0 ? -EINTR : -ETIMEDOUT;
}

// The firmware image: a 128-byte header, a 256-byte public key and a
// 256-byte signature, then HCI command records of the firmware itself.
constexpr size_t INTEL_SFI_HEADER = 128, INTEL_SFI_KEY = 256, INTEL_SFI_SIGNATURE = 256,
                 INTEL_SFI_RECORDS = INTEL_SFI_HEADER + INTEL_SFI_KEY + INTEL_SFI_SIGNATURE + 4;

int intel_download(hci_dev* hdev, const firmware* fw) {
    // The order is fixed: header, public key, signature, then the records, each part with its own
    // fragment type. The caller has checked that the file holds the first three parts, so they are
    // read without further tests.
    const u8* p = fw->data;
    if (int err = intel_secure_send(hdev, 0x00, INTEL_SFI_HEADER, p)) {
        bt_err("%s: Failed to send firmware header (%d)\n", hdev->name, err);
        return err;
    }
    if (int err = intel_secure_send(hdev, 0x03, INTEL_SFI_KEY, p + INTEL_SFI_HEADER)) {
        bt_err("%s: Failed to send firmware public key (%d)\n", hdev->name, err);
        return err;
    }
    // The four bytes between key and signature are skipped. The signature starts at 128 + 256 + 4
    // = 388, and the records at 388 + 256 = 644.
    if (int err = intel_secure_send(hdev, 0x02, INTEL_SFI_SIGNATURE, p + INTEL_SFI_HEADER + INTEL_SFI_KEY + 4)) {
        bt_err("%s: Failed to send firmware signature (%d)\n", hdev->name, err);
        return err;
    }
    // Each record is a command header and its parameters.
    for (size_t off = INTEL_SFI_RECORDS; off < fw->size;) {
        // A record is the three header bytes and as many more as the third one says: a length byte
        // of 5 makes 8. Fewer than three bytes at the end of the file are sent as they are.
        const size_t len = fw->size - off >= HCI_COMMAND_HDR_SIZE ? HCI_COMMAND_HDR_SIZE + p[off + 2] : fw->size - off;
        // A record that would run past the end of the file is refused before any of it is sent.
        int err = off + len > fw->size ? -EINVAL : intel_secure_send(hdev, 0x01, static_cast<u32>(len), p + off);
        if (err) {
            bt_err("%s: Failed to send firmware data (%d)\n", hdev->name, err);
            return err;
        }
        off += len;
    }
    return 0;
}

// Intel's boot-loader model: it starts in its boot loader, which is given
// the operational firmware (signed, sent with the secure-send procedure)
// and then boots it.
int btusb_setup_intel_new(hci_dev* hdev) {
    auto* data = static_cast<btusb_data*>(hci_get_drvdata(hdev));
    intel_version ver;
    static constexpr intel_version_texts texts = {
        KERN_ERR "Bluetooth: %s: Reading Intel version information failed (%ld)\n",
        KERN_ERR "Bluetooth: %s: Intel version event size mismatch\n", -EILSEQ,
        KERN_ERR "Bluetooth: %s: Intel version command failure (%02x)\n"};
    if (int err = intel_read_version(hdev, &ver, texts)) return err;
    skbuff* skb;
    // The platform, the variant and the firmware kind are checked before anything is sent to
    // change the controller, so an unknown model is left as it was found.
    if (ver.hw_platform != 0x37) {
        bt_err("%s: Unsupported Intel hardware platform (%u)\n", hdev->name, ver.hw_platform);
        return -EINVAL;
    }
    if (ver.hw_variant != 0x0b) {
        bt_err("%s: Unsupported Intel hardware variant (%u)\n", hdev->name, ver.hw_variant);
        return -EINVAL;
    }
    if (ver.fw_variant != 0x06 && ver.fw_variant != 0x23) {
        bt_err("%s: Unsupported Intel firmware variant (%u)\n", hdev->name, ver.fw_variant);
        return -ENODEV;
    }
    bt_info("%s: %s revision %u.%u build %u week %u %u\n", hdev->name,
            ver.fw_variant == 0x06 ? "Bootloader" : "Firmware", ver.fw_revision >> 4, ver.fw_revision & 0x0f,
            ver.fw_build_num, ver.fw_build_ww, 2000 + ver.fw_build_yy);
    // The operational firmware runs already.
    if (ver.fw_variant == 0x23) {
        // The probe set the bit for this model without asking the controller. If it stayed set,
        // ACL data from the bulk pipe would be parsed as events.
        clear_bit(BTUSB_BOOTLOADER, &data->flags);
        intel_check_bdaddr(hdev);
        return 0;
    }
    skb = setup_cmd(hdev, 0xfc0d, 0, nullptr);
    if (IS_ERR(skb)) {
        bt_err("%s: Reading Intel boot parameters failed (%ld)\n", hdev->name, PTR_ERR(skb));
        return static_cast<int>(PTR_ERR(skb));
    }
    // The fixed offsets used below depend on this exact size.
    if (skb->len != 23) {
        bt_err("%s: Intel boot parameters size mismatch\n", hdev->name);
        kfree_skb(skb);
        return -EILSEQ;
    }
    // status, OTP format, content, patch, device revision (2), secure boot,
    // key from header, key type, OTP/API/debug locks, OTP address (6),
    // minimum firmware build number, week, year, limited Command Complete,
    // unlocked state
    u8 params[23];
    memcpy(params, skb->data, sizeof params);
    kfree_skb(skb);
    if (params[0]) {
        bt_err("%s: Intel boot parameters command failure (%02x)\n", hdev->name, params[0]);
        return -bt_to_errno(params[0]);
    }
    // Stored low byte first in bytes 4 and 5. It also chooses the file: revision 5 asks for
    // intel/ibt-11-5.sfi.
    const u16 dev_revid = get_le16(params + 4);
    bt_info("%s: Device revision is %u\n", hdev->name, dev_revid);
    bt_info("%s: Secure boot is %s\n", hdev->name, params[6] ? "enabled" : "disabled");
    bt_info("%s: Minimum firmware build %u week %u %u\n", hdev->name, params[18], params[19], 2000 + params[20]);
    if (params[21]) {
        bt_err("%s: Unsupported Intel firmware loading method (%u)\n", hdev->name, params[21]);
        return -EINVAL;
    }
    static constexpr u8 no_addr[6] = {};
    if (same_addr(params + 12, no_addr)) {
        bt_err("%s: No device address configured\n", hdev->name);
        // A missing address does not stop the download; the quirk marks the address as invalid and
        // the set-up goes on.
        set_bit(HCI_QUIRK_INVALID_BDADDR, &hdev->quirks);
    }
    char fw_name[64];
    snprintf(fw_name, sizeof fw_name, "intel/ibt-11-%u.sfi", dev_revid);
    const firmware* fw;
    int err = request_firmware(&fw, fw_name, &hdev->dev);
    // Here a missing file fails the set-up, unlike with the patched models: a boot loader has no
    // firmware of its own to fall back on.
    if (err < 0) {
        bt_err("%s: Failed to load Intel firmware file (%d)\n", hdev->name, err);
        return err;
    }
    bt_info("%s: Found device firmware: %s\n", hdev->name, fw_name);
    // Guarantees the 644 bytes that intel_download() reads at fixed offsets.
    if (fw->size < INTEL_SFI_RECORDS) {
        bt_err("%s: Invalid size of firmware file (%zu)\n", hdev->name, fw->size);
        release_firmware(fw);
        return -EBADF;
    }
    ktime_t calltime = ktime_get();
    // Set before the first fragment, because the result may arrive while the last one is still
    // being answered. btusb_recv_event_intel() ignores a result when the bit is clear.
    set_bit(BTUSB_DOWNLOADING, &data->flags);
    err = intel_download(hdev, fw);
    // The fragments were sent synchronously, so the image is no longer needed, whether the
    // download succeeded or not.
    release_firmware(fw);
    if (err) return err;
    // The boot loader checks the image once it has all of it, and says so
    // with a vendor event.
    set_bit(BTUSB_FIRMWARE_LOADED, &data->flags);
    bt_info("%s: Waiting for firmware download to complete\n", hdev->name);
    err = intel_wait_bit(data, BTUSB_DOWNLOADING, 5000, KERN_ERR "Bluetooth: %s: Firmware loading interrupted\n",
                         KERN_ERR "Bluetooth: %s: Firmware loading timeout\n");
    if (err) return err;
    // The end of the wait says that a result came, not that it was good; this bit, set by the
    // event filter before it ended the wait, tells the two apart.
    if (test_bit(BTUSB_FIRMWARE_FAILED, &data->flags)) {
        bt_err("%s: Firmware loading failed\n", hdev->name);
        return -ENOEXEC;
    }
    // The shift divides nanoseconds by 1024 in place of 1000, so the figure is slightly low:
    // 1,024,000 ns are shown as 1000.
    bt_info("%s: Firmware loaded in %llu usecs\n", hdev->name,
            static_cast<unsigned long long>(ktime_get() - calltime) >> 10);
    // Boot the firmware; its boot-up event ends the wait.
    calltime = ktime_get();
    // Set before the boot command is sent, so that a boot-up event arriving at once is not lost.
    set_bit(BTUSB_BOOTING, &data->flags);
    static constexpr u8 boot_param[] = {0x00, 0x01, 0x00, 0x01, 0x00, 0x08, 0x04, 0x00};
    // The controller does not complete this command itself. The answer waited for here is the one
    // btusb_send_frame_intel() makes up, and the real sign of success is the boot-up event awaited
    // below.
    err = setup_cmd_status(hdev, 0xfc01, sizeof boot_param, boot_param,
                           KERN_ERR "Bluetooth: %s: Booting Intel firmware failed (%ld)\n");
    if (err) return err;
    bt_info("%s: Waiting for device to boot\n", hdev->name);
    err = intel_wait_bit(data, BTUSB_BOOTING, 1000, KERN_ERR "Bluetooth: %s: Device boot interrupted\n",
                         KERN_ERR "Bluetooth: %s: Device boot timeout\n");
    if (err) return err;
    bt_info("%s: Device booted in %llu usecs\n", hdev->name,
            static_cast<unsigned long long>(ktime_get() - calltime) >> 10);
    // From here on the bulk pipe carries ACL data in both directions and the event filter no
    // longer acts. On the error returns above the bit stays set, as the operational firmware was
    // not seen to start.
    clear_bit(BTUSB_BOOTLOADER, &data->flags);
    return 0;
}

// After a hardware error an Intel controller is reset and asked what
// happened.
void btusb_hw_error_intel(hci_dev* hdev, u8 code) {
    bt_err("%s: Hardware error 0x%2.2x\n", hdev->name, code);
    // The exception is not asked for if the controller fails even to reset.
    if (setup_cmd_status(hdev, HCI_OP_RESET, 0, nullptr,
                         KERN_ERR "Bluetooth: %s: Reset after hardware error failed (%ld)\n"))
        return;
    static constexpr u8 type = 0x00;
    skbuff* skb = setup_cmd(hdev, 0xfc22, 1, &type);
    if (IS_ERR(skb)) {
        bt_err("%s: Retrieving Intel exception info failed (%ld)\n", hdev->name, PTR_ERR(skb));
        return;
    }
    // One status byte and twelve characters of text. The text comes without a terminator, so one
    // is added before it is printed.
    if (skb->len != 13) {
        bt_err("%s: Exception info size mismatch\n", hdev->name);
    } else if (skb->data[0]) {
        bt_err("%s: Exception info command failure (%02x)\n", hdev->name, skb->data[0]);
    } else {
        char text[13];
        memcpy(text, skb->data + 1, 12);
        text[12] = '\0';
        bt_err("%s: Exception info %s\n", hdev->name, text);
    }
    kfree_skb(skb);
}

// What a device's flag word asks of the controller before it registers.
void apply_device_flags(btusb_data* data, hci_dev* hdev, unsigned long flags) {
    const u16 release = data->udev->descriptor.bcdDevice;
    unsigned long* q = &hdev->quirks;
    // In this order: a later row's hook replaces an earlier one's.
    if (flags & BTUSB_BCM92035) hdev->setup = btusb_setup_bcm92035;
    if (flags & BTUSB_BCM_PATCHRAM) {
        hdev->setup = btusb_setup_bcm_patchram;
        hdev->set_bdaddr = btusb_set_bdaddr_bcm;
    }
    if (flags & BTUSB_INTEL) {
        hdev->setup = btusb_setup_intel;
        hdev->set_bdaddr = btusb_set_bdaddr_intel;
    }
    // These hooks belong with the event_sink and bulk_parser that btusb_probe() picks for the same
    // flag: the send hook makes up the boot answer and the event filter ends the waits of the
    // set-up.
    if (flags & BTUSB_INTEL_NEW) {
        hdev->send = btusb_send_frame_intel;
        hdev->setup = btusb_setup_intel_new;
        hdev->hw_error = btusb_hw_error_intel;
        hdev->set_bdaddr = btusb_set_bdaddr_intel;
    }
    if (flags & BTUSB_MARVELL) hdev->set_bdaddr = btusb_set_bdaddr_marvell;
    if (flags & BTUSB_ATH3012) hdev->set_bdaddr = btusb_set_bdaddr_ath3012;
    if (flags & (BTUSB_BCM_PATCHRAM | BTUSB_INTEL | BTUSB_INTEL_NEW | BTUSB_ATH3012))
        set_bit(HCI_QUIRK_STRICT_DUPLICATE_FILTER, q);
    if (flags & BTUSB_SWAVE) {
        set_bit(HCI_QUIRK_FIXUP_INQUIRY_MODE, q);
        set_bit(HCI_QUIRK_BROKEN_LOCAL_COMMANDS, q);
    }
    if (flags & BTUSB_INTEL_BOOT) set_bit(HCI_QUIRK_RAW_DEVICE, q);
    if (!btusb_param_reset) set_bit(HCI_QUIRK_RESET_ON_CLOSE, q);
    if ((btusb_param_force_scofix || (flags & BTUSB_WRONG_SCO_MTU)) && !btusb_param_disable_scofix)
        set_bit(HCI_QUIRK_FIXUP_BUFFER_SIZE, q);
    if (flags & BTUSB_DIGIANSWER) {
        // Replaces the request type btusb_probe() has filled in, so this function has to run after
        // that default is set.
        data->cmdreq_type = 0x40;
        set_bit(HCI_QUIRK_RESET_ON_CLOSE, q);
    }
    // Release 0x0100 gets the reset on close and the set-up that may take it back, 0x0110 gets the
    // reset alone, and 0x0117 and later get neither.
    if ((flags & BTUSB_CSR) && release < 0x117) set_bit(HCI_QUIRK_RESET_ON_CLOSE, q);
    if ((flags & BTUSB_CSR) && release <= 0x100) hdev->setup = btusb_setup_csr;
    if ((flags & BTUSB_SNIFFER) && release > 0x997) set_bit(HCI_QUIRK_RAW_DEVICE, q);
}

int btusb_probe(usb_interface* intf, const usb_id_entry* id) {
    // A controller is bound through interface 0. Interface 1, if there is one, is claimed further
    // down and gets no controller of its own.
    if (intf->cur_altsetting->desc.bInterfaceNumber != 0) return -ENODEV;
    unsigned long flags = id->driver_info;
    // A flag word in the binding row wins. The second table is for rows that match whole classes
    // or say nothing special, and a device in neither runs with no flags.
    if (!flags) {
        const usb_id_entry* match = usb_match_id(intf, blacklist_table);
        if (match) flags = match->driver_info;
    }
    if (flags == BTUSB_IGNORE) return -ENODEV;
    // Such an early release is the device before its firmware is loaded.
    if ((flags & BTUSB_ATH3012) && interface_to_usbdev(intf)->descriptor.bcdDevice <= 0x0001) return -ENODEV;
    // Zeroed memory is the starting state the rest relies on: no flags, no endpoints, no partial
    // packets, setting 0 and a suspend count of 0.
    btusb_data* data = static_cast<btusb_data*>(kzalloc(sizeof(btusb_data), GFP_KERNEL));
    if (!data) return -ENOMEM;
    usb_altsetting* alt = intf->cur_altsetting;
    for (unsigned i = 0; i < alt->desc.bNumEndpoints; ++i) {
        usb_endpoint_descriptor* ep = &alt->endpoint[i].desc;
        // The first endpoint of each kind is taken. All three must exist, so the code after the
        // check below can use them without testing.
        if (!data->intr_ep && usb_endpoint_xfer_int(ep) && usb_endpoint_dir_in(ep)) data->intr_ep = ep;
        if (!data->bulk_tx_ep && usb_endpoint_xfer_bulk(ep) && !usb_endpoint_dir_in(ep)) data->bulk_tx_ep = ep;
        if (!data->bulk_rx_ep && usb_endpoint_xfer_bulk(ep) && usb_endpoint_dir_in(ep)) data->bulk_rx_ep = ep;
    }
    if (!data->intr_ep || !data->bulk_tx_ep || !data->bulk_rx_ep) {
        kfree(data);
        return -ENODEV;
    }
    if (flags & BTUSB_AMP) {
        data->cmdreq_type = 0x21;
        data->cmdreq = 0x2b;
    } else {
        data->cmdreq_type = 0x20;
        data->cmdreq = 0x00;
    }
    data->udev = interface_to_usbdev(intf);
    data->intf = intf;
    spin_lock_init(&data->txlock);
    spin_lock_init(&data->rxlock);
    init_usb_anchor(&data->tx_anchor);
    init_usb_anchor(&data->intr_anchor);
    init_usb_anchor(&data->bulk_anchor);
    init_usb_anchor(&data->isoc_anchor);
    init_usb_anchor(&data->deferred);
    INIT_WORK(&data->sco_work, btusb_work);
    INIT_WORK(&data->waker, btusb_waker);
    init_waitqueue_head(&data->intel_wait);
    // The two ways of receiving are fixed here, before the controller is registered and can
    // receive anything. The boot loader is assumed until the set-up has read the version.
    if (flags & BTUSB_INTEL_NEW) {
        data->event_sink = btusb_recv_event_intel;
        data->bulk_parser = btusb_recv_bulk_intel;
        set_bit(BTUSB_BOOTLOADER, &data->flags);
    } else {
        data->event_sink = hci_recv_frame;
        data->bulk_parser = btusb_recv_acl;
    }
    hci_dev* hdev = hci_alloc_dev();
    if (!hdev) {
        kfree(data);
        return -ENOMEM;
    }
    hdev->bus = HCI_USB;
    hci_set_drvdata(hdev, data);
    hdev->dev_type = (flags & BTUSB_AMP) ? HCI_AMP : HCI_BREDR;
    data->hdev = hdev;
    hdev->dev.parent = &intf->dev;
    hdev->open = btusb_open;
    hdev->close = btusb_close;
    hdev->flush = btusb_flush;
    hdev->send = btusb_send_frame;
    hdev->notify = btusb_notify;
    data->isoc = (flags & (BTUSB_AMP | BTUSB_BROKEN_ISOC)) ? nullptr : usb_ifnum_to_if(data->udev, 1);
    // Called after the default hooks are in place, since it replaces some of them, and before the
    // registration, after which the HCI core may use them.
    apply_device_flags(data, hdev, flags);
    // Intel's boot-loader model answers only on setting 0 of interface 0.
    if (flags & BTUSB_INTEL_BOOT) {
        if (int err = usb_set_interface(data->udev, 0, 0); err < 0) {
            bt_err("failed to set interface 0, alt 0 %d\n", err);
            hci_free_dev(hdev);
            kfree(data);
            return err;
        }
    }
    if (data->isoc) {
        // Claimed so that no other driver binds the voice interface; it also gives suspend, resume
        // and disconnect the same data for it.
        if (int err = usb_driver_claim_interface(to_usb_driver(intf->dev.driver), data->isoc, data); err < 0) {
            hci_free_dev(hdev);
            kfree(data);
            return err;
        }
    }
    // Comes last of the steps that can fail, because the controller may be opened as soon as it is
    // registered. On an error the steps above are undone in reverse order.
    if (int err = hci_register_dev(hdev); err < 0) {
        if (data->isoc) usb_driver_release_interface(to_usb_driver(intf->dev.driver), data->isoc);
        hci_free_dev(hdev);
        kfree(data);
        return err;
    }
    usb_set_intfdata(intf, data);
    return 0;
}

// May be called first for either interface. That call takes everything down, and clearing both
// data pointers makes the call caused by releasing the other interface return at the null test.
void btusb_disconnect(usb_interface* intf) {
    btusb_data* data = static_cast<btusb_data*>(usb_get_intfdata(intf));
    if (!data) return;
    hci_dev* hdev = data->hdev;
    usb_set_intfdata(data->intf, nullptr);
    if (data->isoc) usb_set_intfdata(data->isoc, nullptr);
    // Unregistering comes before anything is freed: it ends the core's use of the hooks, which all
    // work on `data`.
    hci_unregister_dev(hdev);
    // After the unregistering no send is left that could queue the waker again, so cancelling it
    // here is final.
    cancel_work_sync(&data->waker);
    // The other interface of the pair goes with this one.
    usb_driver* drv = to_usb_driver(intf->dev.driver);
    if (intf == data->isoc)
        usb_driver_release_interface(drv, data->intf);
    else if (data->isoc)
        usb_driver_release_interface(drv, data->isoc);
    hci_free_dev(hdev);
    kfree(data);
}

int btusb_suspend(usb_interface* intf, pm_message_t message) {
    btusb_data* data = static_cast<btusb_data*>(usb_get_intfdata(intf));
    // The first interface to suspend does the work for both; for the second the count is raised
    // and nothing else happens.
    if (!data || data->suspend_count++) return 0;
    unsigned long f;
    spin_lock_irqsave(&data->txlock, f);
    // Only an autosuspend waits for traffic in flight; a system sleep
    // kills it below.
    if ((message.event & PM_EVENT_AUTO) && data->tx_in_flight) {
        spin_unlock_irqrestore(&data->txlock, f);
        // A refused suspend is not followed by a resume, so the count is taken back here, or the
        // next suspend would be mistaken for the second interface's.
        --data->suspend_count;
        return -EBUSY;
    }
    // Set under the same hold of the lock as the check above, so sends from now on go to the
    // deferred anchor.
    set_bit(BTUSB_SUSPENDING, &data->flags);
    spin_unlock_irqrestore(&data->txlock, f);
    // Stopped before the kills, since it could submit new voice transfers after them.
    cancel_work_sync(&data->sco_work);
    // The running bits stay set on purpose of the resume, which reads them to know what to
    // restart. The completions see -ENOENT and do not resubmit.
    usb_kill_anchored_urbs(&data->intr_anchor);
    usb_kill_anchored_urbs(&data->bulk_anchor);
    usb_kill_anchored_urbs(&data->isoc_anchor);
    usb_kill_anchored_urbs(&data->tx_anchor);
    return 0;
}

int btusb_resume(usb_interface* intf) {
    btusb_data* data = static_cast<btusb_data*>(usb_get_intfdata(intf));
    // The work waits for the last interface to resume, when both can be used again.
    if (!data || --data->suspend_count) return 0;
    hci_dev* hdev = data->hdev;
    unsigned long f;
    if (test_bit(HCI_RUNNING, &hdev->flags)) {
        bool failed = false;
        // GFP_NOIO keeps the allocation from starting disk I/O, which might have to wait for a
        // device that is itself still suspended.
        if (test_bit(BTUSB_INTR_RUNNING, &data->flags) && submit_rx(data, true, GFP_NOIO) < 0) {
            clear_bit(BTUSB_INTR_RUNNING, &data->flags);
            failed = true;
        }
        if (!failed && test_bit(BTUSB_BULK_RUNNING, &data->flags)) {
            if (submit_rx(data, false, GFP_NOIO) < 0) {
                clear_bit(BTUSB_BULK_RUNNING, &data->flags);
                failed = true;
            } else {
                (void)submit_rx(data, false, GFP_NOIO);
            }
        }
        if (failed) {
            // Without events or data the held-back commands would go
            // unanswered: drop them.
            drop_deferred(data);
        } else {
            if (test_bit(BTUSB_ISOC_RUNNING, &data->flags)) {
                if (submit_isoc_rx(data, GFP_NOIO) < 0)
                    clear_bit(BTUSB_ISOC_RUNNING, &data->flags);
                else
                    (void)submit_isoc_rx(data, GFP_NOIO);
            }
            // The held-back transfers go first, in order, before the
            // suspending mark lets a new send past them.
            spin_lock_irqsave(&data->txlock, f);
            // Submitted with the lock held, so a new send waits and cannot overtake the old ones.
            // That is why the allocation must be GFP_ATOMIC.
            while (urb* u = usb_get_from_anchor(&data->deferred)) {
                usb_anchor_urb(u, &data->tx_anchor);
                if (usb_submit_urb(u, GFP_ATOMIC) < 0) {
                    usb_unanchor_urb(u);
                    // Nobody is left to return an error to, as the sender was told 0 long ago, so
                    // the packet is freed here too.
                    drop_tx_urb(u);
                    break;
                }
                usb_free_urb(u);
                // Raising the count after the submission is in order here: the completion needs
                // txlock to lower it, and the lock is held.
                ++data->tx_in_flight;
            }
            // Finds something if the loop stopped at an error: the transfers behind the failed one
            // are dropped and not sent out of sequence.
            drop_deferred(data);
            clear_bit(BTUSB_SUSPENDING, &data->flags);
            spin_unlock_irqrestore(&data->txlock, f);
            // The suspend cancelled this work, perhaps with a change of the voice links still to
            // be carried out.
            schedule_work(&data->sco_work);
        }
    }
    // Reached on all paths, so the bit is also cleared when the controller is closed or its
    // receive transfers could not be restarted; otherwise later sends would be held back without
    // end.
    spin_lock_irqsave(&data->txlock, f);
    clear_bit(BTUSB_SUSPENDING, &data->flags);
    spin_unlock_irqrestore(&data->txlock, f);
    return 0;
}

// The devices bound: the generic Bluetooth class, AMP controllers, and
// vendor-class controllers that speak HCI.
constexpr usb_id_entry btusb_table[] = {
    by_dev_class(0xe0, 0x01, 0x01, 0), by_dev_class(0xe0, 0x01, 0x04, BTUSB_AMP),
    by_vendor_intf(0x05ac, 0xff, 0x01, 0x01, 0),
    by_device(0x0e8d, 0x763f, 0), by_device(0x0a5c, 0x21e1, 0), by_device(0x05ac, 0x8213, 0),
    by_device(0x05ac, 0x8215, 0), by_device(0x05ac, 0x8218, 0), by_device(0x05ac, 0x821b, 0),
    by_device(0x05ac, 0x821f, 0), by_device(0x05ac, 0x821a, 0), by_device(0x05ac, 0x8281, 0),
    by_device(0x04bf, 0x030a, 0), by_device(0x044e, 0x3001, 0), by_device(0x044e, 0x3002, 0),
    by_device(0x0bdb, 0x1002, 0), by_device(0x0489, 0xe042, 0), by_device(0x04ca, 0x2003, 0),
    by_device(0x0b05, 0x17b5, 0), by_device(0x0b05, 0x17cb, 0), by_device(0x413c, 0x8197, 0),
    by_device(0x0c10, 0x0000, 0),
    by_device(0x057c, 0x3800, BTUSB_SWAVE),
    by_device(0x13d3, 0x3404, BTUSB_BCM_PATCHRAM), by_device(0x19ff, 0x0239, BTUSB_BCM_PATCHRAM),
    by_vendor_intf(0x0489, 0xff, 0x01, 0x01, BTUSB_BCM_PATCHRAM),
    by_vendor_intf(0x04ca, 0xff, 0x01, 0x01, BTUSB_BCM_PATCHRAM),
    by_vendor_intf(0x0a5c, 0xff, 0x01, 0x01, BTUSB_BCM_PATCHRAM),
    by_vendor_intf(0x0b05, 0xff, 0x01, 0x01, BTUSB_BCM_PATCHRAM),
    by_vendor_intf(0x050d, 0xff, 0x01, 0x01, 0), by_vendor_intf(0x13d3, 0xff, 0x01, 0x01, 0),
    by_device(0x8087, 0x0a5a, BTUSB_INTEL_BOOT | BTUSB_BROKEN_ISOC),
    {},
};
// Counts the rows and the empty one at the end, as for blacklist_table.
static_assert(sizeof(btusb_table) / sizeof(btusb_table[0]) == 32 + 1);

// Autosuspend is allowed for the whole driver, so the code relies on the references taken in
// btusb_open(), btusb_waker() and btusb_work() to keep a dongle awake when it must be.
usb_driver btusb_driver = {
    .name = "btusb",
    .probe = btusb_probe,
    .disconnect = btusb_disconnect,
    .unlocked_ioctl = nullptr,
    .suspend = btusb_suspend,
    .resume = btusb_resume,
    .reset_resume = nullptr,
    .pre_reset = nullptr,
    .post_reset = nullptr,
    .id_table = btusb_table,
    .dynids = {},
    .drvwrap = {},
    .no_dynamic_id = 0,
    .supports_autosuspend = 1,
    .disable_hub_initiated_lpm = 1,
    .soft_unbind = 0,
};

int btusb_init() { return usb_register(&btusb_driver); }

}  // namespace

// The three switches can be written at run time but are read in apply_device_flags(), during a
// probe. A change therefore applies to controllers bound afterwards and not to those already
// running.
module_param_prefixed(btusb, reset, btusb_param_reset, bool, 0644);
module_param_prefixed(btusb, force_scofix, btusb_param_force_scofix, bool, 0644);
module_param_prefixed(btusb, disable_scofix, btusb_param_disable_scofix, bool, 0644);

device_initcall(btusb_init);
