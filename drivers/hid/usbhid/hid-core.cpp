// The USB transport of HID: every interface of class 3 becomes a HID
// device. Its report descriptor is read at bind time, input reports arrive
// on the interrupt-IN endpoint while the device is open, and output
// reports (keyboard LEDs) leave as SET_REPORT requests.
#include <ulvek/device.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/hid.h>
#include <ulvek/input.h>
#include <ulvek/moduleparam.h>
#include <ulvek/pm.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/timer.h>
#include <ulvek/usb.h>

#include "usbhid.h"
#include <ulvek/export.h>

namespace {

// A device with LEDs autosuspends only when this is set: its LEDs go dark
// while it sleeps.
unsigned ignoreled;
module_param_prefixed(usbhid, ignoreled, ignoreled, uint, 0644);
// Non-zero: the polling interval (ms) of mice, in place of the endpoint's.
unsigned hid_mousepoll_interval;
module_param_prefixed(usbhid, mousepoll, hid_mousepoll_interval, uint, 0644);

constexpr u8 HID_DT_HID = 0x21, HID_DT_REPORT = 0x22;
constexpr int kCtrlTimeoutMs = 5000;
// Output reports waiting for the interrupt-OUT pipe, and requests waiting
// for the control pipe; one slot of each stays free.
constexpr unsigned HID_OUTPUT_FIFO_SIZE = 64, HID_CONTROL_FIFO_SIZE = 256;
constexpr unsigned kStuckMs = 5000, kWaitIoMs = 10000;
// Input errors are retried after 13 ms, doubling up to 104 ms; after 1 s
// of them the device is reset. An error 500 ms after that window starts a
// new streak.
constexpr unsigned kFirstRetryMs = 13, kRetryWindowMs = 1000, kNewStreakMs = 500;

enum : u8 { DIR_OUT = 0, DIR_IN = 0x80 };

// A request frozen when it was queued: an outgoing report's bytes are
// built then, so that later changes to its fields do not alter it.
struct queued_report {
    hid_report* report;
    u8* raw;  // outgoing only
    u8 dir;
};

// A ring of requests for one pipe; `running` while its URB is in flight
// (holding a runtime power reference).
template <unsigned N>
struct report_fifo {
    queued_report slot[N];
    u8 head, tail;  // producer and consumer; equal: empty
    bool running;
    unsigned long last;  // jiffies of the last submission
    bool empty() const { return head == tail; }
    bool full() const { return u8((head + 1) % N) == tail; }
    queued_report& first() { return slot[tail]; }
    void push(const queued_report& r) {
        slot[head] = r;
        head = u8((head + 1) % N);
    }
    void pop() {
        kfree(slot[tail].raw);
        slot[tail].raw = nullptr;
        tail = u8((tail + 1) % N);
    }
    void drop_all() {
        while (!empty()) pop();
    }
};

struct usbhid_state {
    hid_device hid;
    usb_interface* intf;
    usb_device* udev;
    unsigned ifnum;
    const usb_endpoint_descriptor* in_ep;
    const usb_endpoint_descriptor* out_ep;  // interrupt OUT, if the interface has one
    urb* urbin;
    u8* inbuf;
    dma_addr_t inbuf_dma;
    unsigned bufsize;
    urb* urbout;  // on the interrupt-OUT pipe, when there is one
    u8* outbuf;
    dma_addr_t outbuf_dma;
    urb* urbctrl;  // on endpoint 0
    u8* ctrl_setup;
    u8* ctrlbuf;
    dma_addr_t ctrlbuf_dma;
    // guards: open_count, in_running, the queues, the flags below and retry_delay
    spinlock lock;
    unsigned open_count;
    bool in_running;
    report_fifo<HID_OUTPUT_FIFO_SIZE> out;
    report_fifo<HID_CONTROL_FIFO_SIZE> ctrl;
    waitqueue_head wait;  // woken when a queue stops running
    bool disconnected;    // stopped or unplugged: nothing is queued or submitted
    bool suspended;       // no transfer while the device sleeps
    bool resume_running;  // the first open settles: input reports are dropped
    bool reset_pending;   // a reset is wanted or under way: the queues wait
    bool clear_halt;      // the input endpoint stalled
    bool no_bandwidth;    // the last input submission found no bandwidth
    bool keys_pressed;    // the last report left a key down: no autosuspend
    bool started;         // usbhid_start completed: resume has transfers to restart
    unsigned retry_delay;     // ms; 0 while transfers succeed
    unsigned long stop_retry; // jiffies: past this, a failing device is reset
    atomic_t power_refs;      // runtime power references the nodes took
    timer_list retry_timer;
    work_struct reset_work;
};

usbhid_state* to_usbhid(hid_device* hdev) { return static_cast<usbhid_state*>(hdev->driver_data); }

// Submits the interrupt-IN URB while someone listens.
int hid_start_in(usbhid_state* uh) {
    unsigned long flags;
    spin_lock_irqsave(&uh->lock, flags);
    int rc = 0;
    if ((uh->open_count || (uh->hid.quirks & HIDQ_ALWAYS_POLL)) && uh->urbin && !uh->disconnected &&
        !uh->suspended && !uh->in_running) {
        uh->in_running = true;
        rc = usb_submit_urb(uh->urbin, GFP_ATOMIC);
        if (rc) uh->in_running = false;
        uh->no_bandwidth = rc == -ENOSPC;
    }
    spin_unlock_irqrestore(&uh->lock, flags);
    return rc;
}

// Input transfers that fail are retried after a growing delay; a device
// that keeps failing for a second is reset. A lack of bandwidth is not
// the device's fault and a reset would not mend it: such a device keeps
// retrying.
void hid_io_error(usbhid_state* uh) {
    unsigned long flags;
    spin_lock_irqsave(&uh->lock, flags);
    if (uh->disconnected) {
        spin_unlock_irqrestore(&uh->lock, flags);
        return;
    }
    if (time_after(jiffies, uh->stop_retry + msecs_to_jiffies(kNewStreakMs))) uh->retry_delay = 0;
    if (!uh->retry_delay) {
        uh->retry_delay = kFirstRetryMs;
        uh->stop_retry = jiffies + msecs_to_jiffies(kRetryWindowMs);
    } else if (uh->retry_delay < 100) {
        uh->retry_delay *= 2;
    }
    if (time_after(jiffies, uh->stop_retry) && !uh->no_bandwidth && !uh->reset_pending) {
        uh->reset_pending = true;
        schedule_work(&uh->reset_work);
    } else {
        mod_timer(&uh->retry_timer, jiffies + msecs_to_jiffies(uh->retry_delay));
    }
    spin_unlock_irqrestore(&uh->lock, flags);
}

void hid_retry_timeout(unsigned long data) {
    auto* uh = reinterpret_cast<usbhid_state*>(data);
    if (hid_start_in(uh)) hid_io_error(uh);
}

// A stalled input endpoint is cleared; a device that needs more is reset
// by the USB core, which calls pre_reset and post_reset around it.
void hid_reset(work_struct* work) {
    usbhid_state* uh = container_of(work, usbhid_state, reset_work);
    unsigned long flags;
    spin_lock_irqsave(&uh->lock, flags);
    const bool halted = uh->clear_halt && uh->urbin;
    uh->clear_halt = false;
    spin_unlock_irqrestore(&uh->lock, flags);
    if (halted) {
        int rc = usb_clear_halt(uh->udev, uh->urbin->pipe);
        if (!rc) {
            hid_start_in(uh);
        } else {
            hid_dbg_usb("hid-core", "clear-halt failed: %d\n", rc);
            spin_lock_irqsave(&uh->lock, flags);
            uh->reset_pending = true;
            spin_unlock_irqrestore(&uh->lock, flags);
        }
    }
    if (read_once(uh->reset_pending)) usb_queue_reset_device(uh->intf);
}

extern "C" bool hid_check_keys_pressed(hid_device* hid) {
    hid_input* hidinput;
    list_for_each_entry(hidinput, &hid->inputs, list) {
        if (!bitmap_empty(hidinput->input->key, KEY_CNT)) return true;
    }
    return false;
}
EXPORT_SYMBOL(hid_check_keys_pressed);

void hid_irq_in(urb* u) {
    auto* uh = static_cast<usbhid_state*>(u->context);
    unsigned long flags;
    spin_lock_irqsave(&uh->lock, flags);
    uh->in_running = false;
    spin_unlock_irqrestore(&uh->lock, flags);
    switch (u->status) {
    case 0:
        uh->retry_delay = 0;
        pm_runtime_mark_last_busy(&uh->udev->dev);
        if ((uh->hid.quirks & HIDQ_ALWAYS_POLL) && !read_once(uh->open_count)) break;
        // What the device sends while its first opener settles is dropped:
        // it may still be a report from before it was opened.
        if (read_once(uh->resume_running)) break;
        hid_input_report(&uh->hid, HID_INPUT_REPORT, uh->inbuf, u->actual_length, 1);
        uh->keys_pressed = hid_check_keys_pressed(&uh->hid);
        break;
    case -EPIPE:  // the endpoint stalled
        pm_runtime_mark_last_busy(&uh->udev->dev);
        spin_lock_irqsave(&uh->lock, flags);
        uh->clear_halt = true;
        spin_unlock_irqrestore(&uh->lock, flags);
        schedule_work(&uh->reset_work);
        return;
    case -ECONNRESET:  // unlinked
    case -ENOENT:
    case -ESHUTDOWN:  // the device or its controller went
    case -ENODEV:
        return;
    case -EILSEQ:  // line errors
    case -EPROTO:
    case -ETIME:
    case -ETIMEDOUT:
        pm_runtime_mark_last_busy(&uh->udev->dev);
        hid_io_error(uh);
        return;
    default: dev_warn(&uh->intf->dev, "input irq status %d received\n", u->status); break;
    }
    int rc = hid_start_in(uh);
    if (rc && rc != -EPERM && rc != -ENODEV) {
        dev_err(&uh->intf->dev, "can't resubmit intr, %s-%s/input%d, status %d\n", uh->udev->bus->bus_name,
                uh->udev->devpath, uh->ifnum, rc);
        hid_io_error(uh);
    }
}

int hid_get_class_descriptor(usbhid_state* uh, u8 type, u8* buf, unsigned size) {
    int result = 0;
    for (int retries = 4; retries > 0; --retries) {
        memset(buf, 0, size);
        result = usb_control_msg(uh->udev, usb_rcvctrlpipe(uh->udev, 0), 6 /* GET_DESCRIPTOR */, 0x81,
                                 u16(type << 8), u16(uh->ifnum), buf, u16(size), kCtrlTimeoutMs);
        if (result < 0 || unsigned(result) >= size) break;
    }
    return result;
}

// The HID class descriptor among a run of extra descriptors, or null.
const u8* find_class_descriptor(const u8* extra, int extralen) {
    for (int off = 0; off + 2 <= extralen && extra[off] >= 2; off += extra[off]) {
        const u8* d = extra + off;
        if (d[1] == HID_DT_HID && d[0] >= 9 && off + d[0] <= extralen) return d;
    }
    return nullptr;
}

// The size the HID class descriptor gives the report descriptor, and the
// HID version it names (bcdHID). Some devices put the class descriptor
// after their first endpoint instead of the interface.
bool report_descriptor_size(const usb_altsetting* alt, unsigned* rsize, u16* hid_version) {
    const u8* d = find_class_descriptor(alt->extra, alt->extralen);
    if (!d && alt->desc.bNumEndpoints) d = find_class_descriptor(alt->endpoint[0].extra, alt->endpoint[0].extralen);
    if (!d) return false;
    *hid_version = u16(d[2] | d[3] << 8);
    *rsize = 0;
    for (int i = 0; i < d[5] && 6 + 3 * i + 2 < d[0]; ++i)
        if (d[6 + 3 * i] == HID_DT_REPORT) *rsize = d[7 + 3 * i] | d[8 + 3 * i] << 8;
    return true;
}

int set_idle(usbhid_state* uh, int report, int idle) {
    return usb_control_msg(uh->udev, usb_sndctrlpipe(uh->udev, 0), HID_REQ_SET_IDLE, 0x21,
                           u16((idle << 8) | (report & 0xff)), u16(uh->ifnum), nullptr, 0, kCtrlTimeoutMs);
}

void send_set_idle(usbhid_state* uh) { (void)set_idle(uh, 0, 0); }

bool boot_interface(const usb_altsetting* alt, bool keyboard_only) {
    const u8 protocol = alt->desc.bInterfaceProtocol;
    return alt->desc.bInterfaceSubClass == 1 && (protocol == 1 || (!keyboard_only && protocol == 2));
}

// Reads the report descriptor; the device's own copy is kept for the
// comparison after a reset.
int usbhid_parse(hid_device* hdev) {
    usbhid_state* uh = to_usbhid(hdev);
    const usb_altsetting* alt = uh->intf->cur_altsetting;
    u32 quirks = usbhid_lookup_quirk(u16(hdev->vendor), u16(hdev->product));
    if (quirks & HIDQ_IGNORE) return -ENODEV;
    // Boot devices often answer GET_REPORT badly.
    if (boot_interface(alt, false)) quirks |= HIDQ_NO_GET;
    u16 hid_version = 0;
    unsigned rsize = 0;
    if (!report_descriptor_size(alt, &rsize, &hid_version)) {
        hid_dbg_usb("hid-core", "class descriptor not present\n");
        return -ENODEV;
    }
    if (!rsize || rsize > HID_MAX_BUFFER_SIZE) {
        hid_dbg_usb("hid-core", "weird size of report descriptor (%u)\n", rsize);
        return -EINVAL;
    }
    auto* rdesc = static_cast<u8*>(kmalloc(rsize, GFP_KERNEL));
    if (!rdesc) {
        hid_dbg_usb("hid-core", "couldn't allocate rdesc memory\n");
        return -ENOMEM;
    }
    // No reports unless something changes.
    send_set_idle(uh);
    int ret = hid_get_class_descriptor(uh, HID_DT_REPORT, rdesc, rsize);
    if (ret < 0) {
        hid_dbg_usb("hid-core", "reading report descriptor failed\n");
        kfree(rdesc);
        return ret;
    }
    ret = hid_parse_report(hdev, rdesc, rsize);
    if (ret) {
        hid_dbg_usb("hid-core", "parsing report descriptor failed\n");
        kfree(rdesc);
        return ret;
    }
    kfree(hdev->orig_desc);
    hdev->orig_desc = rdesc;
    hdev->orig_desc_size = rsize;
    hdev->version = hid_version;
    hdev->quirks |= quirks;
    return 0;
}

unsigned max_report_len(hid_device* hdev, unsigned type) {
    unsigned size = 0;
    hid_report* report;
    list_for_each_entry(report, &hdev->report_lists[type].report_list, list) size = max(size, hid_report_len(report));
    return min(size, unsigned(HID_MAX_BUFFER_SIZE));
}

// ---- the queues of the interrupt-OUT and control pipes ----

// Submits the report at the output queue's tail; caller holds the lock. A
// submission that fails loses that report only.
int submit_out(usbhid_state* uh) {
    queued_report& e = uh->out.first();
    const unsigned len = min(hid_report_len(e.report), uh->bufsize);
    memcpy(uh->outbuf, e.raw, len);
    kfree(e.raw);
    e.raw = nullptr;
    uh->urbout->transfer_buffer_length = len;
    uh->urbout->dev = uh->udev;
    hid_dbg_usb("hid-core", "submitting out urb\n");
    int ret = usb_submit_urb(uh->urbout, GFP_ATOMIC);
    if (ret) {
        dev_err(&uh->intf->dev, "usb_submit_urb(out) failed: %d\n", ret);
        uh->out.pop();
        return ret;
    }
    uh->out.last = jiffies;
    return 0;
}

// Submits the request at the control queue's tail as SET_REPORT (its
// frozen bytes) or GET_REPORT; caller holds the lock.
int submit_ctrl(usbhid_state* uh) {
    queued_report& e = uh->ctrl.first();
    hid_report* report = e.report;
    const unsigned len = min(hid_report_len(report), uh->bufsize);
    urb* u = uh->urbctrl;
    if (e.dir == DIR_OUT) {
        u->pipe = usb_sndctrlpipe(uh->udev, 0);
        memcpy(uh->ctrlbuf, e.raw, len);
        kfree(e.raw);
        e.raw = nullptr;
        u->transfer_buffer_length = len;
    } else {
        // Room for whole packets, so that a longer answer does not overflow.
        const unsigned maxpacket = uh->udev->descriptor.bMaxPacketSize0;
        u->pipe = usb_rcvctrlpipe(uh->udev, 0);
        u->transfer_buffer_length = maxpacket ? min((len + maxpacket - 1) / maxpacket * maxpacket, uh->bufsize) : 0;
    }
    u->dev = uh->udev;
    const u16 value = u16((report->type + 1) << 8 | report->id);
    u8* cr = uh->ctrl_setup;
    cr[0] = u8(USB_TYPE_CLASS | USB_RECIP_INTERFACE | e.dir);
    cr[1] = e.dir == DIR_OUT ? HID_REQ_SET_REPORT : HID_REQ_GET_REPORT;
    cr[2] = u8(value);
    cr[3] = u8(value >> 8);
    cr[4] = u8(uh->ifnum);
    cr[5] = u8(uh->ifnum >> 8);
    cr[6] = u8(len);
    cr[7] = u8(len >> 8);
    hid_dbg_usb("hid-core", "submitting ctrl urb: %s wValue=0x%04x wIndex=0x%04x wLength=%u\n",
                e.dir == DIR_OUT ? "Set_Report" : "Get_Report", value, uh->ifnum, len);
    int ret = usb_submit_urb(u, GFP_ATOMIC);
    if (ret) {
        dev_err(&uh->intf->dev, "usb_submit_urb(ctrl) failed: %d\n", ret);
        uh->ctrl.pop();
        return ret;
    }
    uh->ctrl.last = jiffies;
    return 0;
}

// Starts a queue that has work and may run; caller holds the lock.
template <unsigned N>
void restart_queue(usbhid_state* uh, report_fifo<N>& q, urb* u, int (*submit)(usbhid_state*)) {
    if (!u || q.running || uh->disconnected || uh->reset_pending || uh->suspended || q.empty()) return;
    if (usb_autopm_get_interface_async(uh->intf) < 0) return;
    q.running = true;
    if (submit(uh)) {
        q.running = false;
        usb_autopm_put_interface_async(uh->intf);
    }
    wake_up(&uh->wait);
}

void restart_out_queue(usbhid_state* uh) { restart_queue(uh, uh->out, uh->urbout, submit_out); }
void restart_ctrl_queue(usbhid_state* uh) { restart_queue(uh, uh->ctrl, uh->urbctrl, submit_ctrl); }

// A completed request: the next one goes, or the queue stops and drops its
// power reference. An unplug empties the queue.
template <unsigned N>
void advance_queue(usbhid_state* uh, report_fifo<N>& q, int status, int (*submit)(usbhid_state*)) {
    unsigned long flags;
    spin_lock_irqsave(&uh->lock, flags);
    if (status == -ESHUTDOWN) {
        q.drop_all();
    } else {
        q.pop();
        while (!q.empty() && !uh->suspended && !uh->reset_pending) {
            if (!submit(uh)) {
                spin_unlock_irqrestore(&uh->lock, flags);
                return;
            }
        }
    }
    q.running = false;
    spin_unlock_irqrestore(&uh->lock, flags);
    usb_autopm_put_interface_async(uh->intf);
    wake_up(&uh->wait);
}

void hid_irq_out(urb* u) {
    auto* uh = static_cast<usbhid_state*>(u->context);
    switch (u->status) {
    case 0:
    case -ECONNRESET:
    case -EILSEQ:
    case -EPROTO:
    case -ENOENT:
    case -ESHUTDOWN: break;
    default: dev_warn(&uh->intf->dev, "output irq status %d received\n", u->status);
    }
    advance_queue(uh, uh->out, u->status, submit_out);
}

void hid_ctrl(urb* u) {
    auto* uh = static_cast<usbhid_state*>(u->context);
    switch (u->status) {
    case 0: {
        // Only the completion moves the tail while the queue runs.
        const queued_report& e = uh->ctrl.first();
        if (e.dir == DIR_IN) hid_input_report(&uh->hid, e.report->type, uh->ctrlbuf, u->actual_length, 0);
        break;
    }
    case -ESHUTDOWN:
    case -EILSEQ:
    case -EPROTO:
    case -ECONNRESET:
    case -ENOENT:
    case -EPIPE:  // the report is not available
        break;
    default: dev_warn(&uh->intf->dev, "ctrl urb status %d received\n", u->status);
    }
    advance_queue(uh, uh->ctrl, u->status, submit_ctrl);
}

// A transfer still in flight 5 s after its submission is taken as stuck
// and unlinked; its completion moves the queue on. Caller holds the lock
// (released around the unlink).
template <unsigned N>
void unlink_if_stuck(usbhid_state* uh, report_fifo<N>& q, urb* u, void (*restart)(usbhid_state*),
                     unsigned long* flags) {
    if (!time_after(jiffies, q.last + msecs_to_jiffies(kStuckMs))) return;
    usb_autopm_get_interface_no_resume(uh->intf);
    usb_block_urb(u);
    spin_unlock_irqrestore(&uh->lock, *flags);
    (void)usb_unlink_urb(u);
    spin_lock_irqsave(&uh->lock, *flags);
    usb_unpoison_urb(u);
    if (!q.running) restart(uh);
    usb_autopm_put_interface_async(uh->intf);
}

// Queues a report: output reports for an interface with an interrupt-OUT
// pipe wait for it, everything else (feature reports, GET_REPORT, output
// reports of interfaces without that pipe) for the control pipe. A full
// queue drops the new request and keeps the waiting ones. Caller holds the
// lock.
void usbhid_submit_report(usbhid_state* uh, hid_report* report, u8 dir, unsigned long* flags) {
    if ((dir == DIR_IN && (uh->hid.quirks & HIDQ_NO_GET)) || uh->disconnected) return;
    const bool out_pipe = uh->urbout && dir == DIR_OUT && report->type == HID_OUTPUT_REPORT;
    if (out_pipe ? uh->out.full() : uh->ctrl.full()) {
        dev_warn(&uh->intf->dev, out_pipe ? "output queue full\n" : "control queue full\n");
        return;
    }
    u8* raw = nullptr;
    if (dir == DIR_OUT) {
        raw = hid_alloc_report_buf(report, GFP_ATOMIC);
        if (!raw) {
            dev_warn(&uh->intf->dev, out_pipe ? "output queueing failed\n" : "control queueing failed\n");
            return;
        }
        hid_output_report(report, raw);
    }
    if (out_pipe) {
        uh->out.push({report, raw, dir});
        if (!uh->out.running) restart_out_queue(uh);
        else unlink_if_stuck(uh, uh->out, uh->urbout, restart_out_queue, flags);
    } else {
        uh->ctrl.push({report, raw, dir});
        if (!uh->ctrl.running) restart_ctrl_queue(uh);
        else unlink_if_stuck(uh, uh->ctrl, uh->urbctrl, restart_ctrl_queue, flags);
    }
}

void queue_report(usbhid_state* uh, hid_report* report, u8 dir) {
    unsigned long flags;
    spin_lock_irqsave(&uh->lock, flags);
    usbhid_submit_report(uh, report, dir, &flags);
    spin_unlock_irqrestore(&uh->lock, flags);
}

void usbhid_stop(hid_device* hdev);

// The interval of an interrupt endpoint, in the endpoint's own units.
unsigned endpoint_interval(usbhid_state* uh, const usb_endpoint_descriptor* ep) {
    unsigned interval = ep->bInterval;
    if ((uh->hid.quirks & HIDQ_FULLSPEED_INTERVAL) && uh->udev->speed == USB_SPEED_HIGH) {
        const unsigned fixed = interval ? unsigned(32 - __builtin_clz(interval)) * 8 : 0;
        dev_info(&uh->intf->dev, "%s: Fixing fullspeed to highspeed interval: %d -> %d\n", uh->hid.name, interval,
                 fixed);
        interval = fixed;
    }
    if (hid_mousepoll_interval && uh->hid.collection && uh->hid.collection_count &&
        uh->hid.collection[0].usage == 0x00010002)
        interval = hid_mousepoll_interval;
    return interval;
}

void free_transfers(usbhid_state* uh) {
    usb_free_urb(uh->urbin);
    uh->urbin = nullptr;
    usb_free_urb(uh->urbout);
    uh->urbout = nullptr;
    usb_free_urb(uh->urbctrl);
    uh->urbctrl = nullptr;
    u8** bufs[] = {&uh->inbuf, &uh->outbuf, &uh->ctrlbuf};
    dma_addr_t* dmas[] = {&uh->inbuf_dma, &uh->outbuf_dma, &uh->ctrlbuf_dma};
    for (unsigned i = 0; i < 3; ++i) {
        if (*bufs[i]) usb_free_coherent(uh->udev, uh->bufsize, *bufs[i], *dmas[i]);
        *bufs[i] = nullptr;
    }
    kfree(uh->ctrl_setup);
    uh->ctrl_setup = nullptr;
}

int usbhid_start(hid_device* hdev) {
    usbhid_state* uh = to_usbhid(hdev);
    uh->bufsize = 64;
    for (unsigned t = 0; t < HID_REPORT_TYPES; ++t) uh->bufsize = max(uh->bufsize, max_report_len(hdev, t));
    unsigned insize = max_report_len(hdev, HID_INPUT_REPORT);
    if (!insize) return -ENODEV;
    uh->inbuf = static_cast<u8*>(usb_alloc_coherent(uh->udev, uh->bufsize, GFP_KERNEL, &uh->inbuf_dma));
    uh->ctrlbuf = static_cast<u8*>(usb_alloc_coherent(uh->udev, uh->bufsize, GFP_KERNEL, &uh->ctrlbuf_dma));
    uh->ctrl_setup = static_cast<u8*>(kzalloc(8, GFP_KERNEL));
    uh->urbin = usb_alloc_urb(0, GFP_KERNEL);
    uh->urbctrl = usb_alloc_urb(0, GFP_KERNEL);
    if (uh->out_ep) {
        uh->outbuf = static_cast<u8*>(usb_alloc_coherent(uh->udev, uh->bufsize, GFP_KERNEL, &uh->outbuf_dma));
        uh->urbout = usb_alloc_urb(0, GFP_KERNEL);
    }
    if (!uh->inbuf || !uh->ctrlbuf || !uh->ctrl_setup || !uh->urbin || !uh->urbctrl ||
        (uh->out_ep && (!uh->outbuf || !uh->urbout))) {
        free_transfers(uh);
        return -ENOMEM;
    }
    usb_fill_int_urb(uh->urbin, uh->udev, usb_rcvintpipe(uh->udev, uh->in_ep->bEndpointAddress & 0xF), uh->inbuf,
                     int(insize), hid_irq_in, uh, int(endpoint_interval(uh, uh->in_ep)));
    uh->urbin->transfer_dma = uh->inbuf_dma;
    uh->urbin->transfer_flags |= URB_NO_TRANSFER_DMA_MAP;
    if (uh->out_ep) {
        usb_fill_int_urb(uh->urbout, uh->udev, usb_sndintpipe(uh->udev, uh->out_ep->bEndpointAddress & 0xF),
                         uh->outbuf, 0, hid_irq_out, uh, int(endpoint_interval(uh, uh->out_ep)));
        uh->urbout->transfer_dma = uh->outbuf_dma;
        uh->urbout->transfer_flags |= URB_NO_TRANSFER_DMA_MAP;
    }
    usb_fill_control_urb(uh->urbctrl, uh->udev, usb_sndctrlpipe(uh->udev, 0), uh->ctrl_setup, uh->ctrlbuf, 1,
                         hid_ctrl, uh);
    uh->urbctrl->transfer_dma = uh->ctrlbuf_dma;
    uh->urbctrl->transfer_flags |= URB_NO_TRANSFER_DMA_MAP;
    unsigned long flags;
    spin_lock_irqsave(&uh->lock, flags);
    uh->disconnected = false;
    spin_unlock_irqrestore(&uh->lock, flags);
    // The device's current state, as if it had sent every report.
    if (!(hdev->quirks & HIDQ_NO_INIT_REPORTS)) usbhid_init_reports(hdev);
    write_once(uh->started, true);
    // Such devices misbehave unless read all the time, opened or not.
    if (hdev->quirks & HIDQ_ALWAYS_POLL) {
        int ret = usb_autopm_get_interface(uh->intf);
        if (ret < 0) {
            usbhid_stop(hdev);
            return ret;
        }
        uh->intf->needs_remote_wakeup = 1;
        ret = hid_start_in(uh);
        if (ret) dev_err(&uh->intf->dev, "failed to start in urb: %d\n", ret);
        usb_autopm_put_interface(uh->intf);
    }
    return 0;
}

void usbhid_stop(hid_device* hdev) {
    usbhid_state* uh = to_usbhid(hdev);
    if (hdev->quirks & HIDQ_ALWAYS_POLL) uh->intf->needs_remote_wakeup = 0;
    write_once(uh->started, false);
    unsigned long flags;
    spin_lock_irqsave(&uh->lock, flags);
    uh->disconnected = true;
    spin_unlock_irqrestore(&uh->lock, flags);
    urb* urbs[] = {uh->urbin, uh->urbout, uh->urbctrl};
    for (urb* u : urbs)
        if (u) usb_kill_urb(u);
    del_timer_sync(&uh->retry_timer);
    cancel_work_sync(&uh->reset_work);
    // Requests still waiting are dropped with their frozen bytes.
    spin_lock_irqsave(&uh->lock, flags);
    uh->out.drop_all();
    uh->ctrl.drop_all();
    spin_unlock_irqrestore(&uh->lock, flags);
    free_transfers(uh);
}

}  // namespace

int usbhid_open(hid_device* hdev) {
    usbhid_state* uh = to_usbhid(hdev);
    mutex_lock(&hdev->ll_open_lock);
    int rc = 0;
    unsigned long flags;
    spin_lock_irqsave(&uh->lock, flags);
    const bool first = uh->open_count++ == 0;
    spin_unlock_irqrestore(&uh->lock, flags);
    if (first) {
        if (usb_autopm_get_interface(uh->intf) < 0) {
            spin_lock_irqsave(&uh->lock, flags);
            uh->open_count--;
            spin_unlock_irqrestore(&uh->lock, flags);
            mutex_unlock(&hdev->ll_open_lock);
            return -EIO;
        }
        // Someone listens: a key press must wake the device.
        uh->intf->needs_remote_wakeup = 1;
        write_once(uh->resume_running, true);
        rc = hid_start_in(uh);
        if (rc == -ENOSPC) {
            spin_lock_irqsave(&uh->lock, flags);
            uh->open_count--;
            spin_unlock_irqrestore(&uh->lock, flags);
            rc = -EBUSY;
        } else if (rc) {
            hid_io_error(uh);
            rc = 0;
        }
        if (rc) uh->intf->needs_remote_wakeup = 0;
        usb_autopm_put_interface(uh->intf);
        // Let the device settle; reports meanwhile are dropped.
        msleep(50);
        write_once(uh->resume_running, false);
    }
    mutex_unlock(&hdev->ll_open_lock);
    return rc;
}

void usbhid_close(hid_device* hdev) {
    usbhid_state* uh = to_usbhid(hdev);
    mutex_lock(&hdev->ll_open_lock);
    unsigned long flags;
    spin_lock_irqsave(&uh->lock, flags);
    const bool last = uh->open_count && --uh->open_count == 0;
    spin_unlock_irqrestore(&uh->lock, flags);
    if (last) {
        del_timer_sync(&uh->retry_timer);
        cancel_work_sync(&uh->reset_work);
        // An always-polled device goes on being read with nobody listening.
        if (!(hdev->quirks & HIDQ_ALWAYS_POLL)) {
            if (uh->urbin) usb_kill_urb(uh->urbin);
            uh->intf->needs_remote_wakeup = 0;
        }
    }
    mutex_unlock(&hdev->ll_open_lock);
}

usb_interface* usbhid_interface(hid_device* hid) { return to_usbhid(hid)->intf; }
unsigned usbhid_ifnum(hid_device* hid) { return to_usbhid(hid)->ifnum; }
// Runtime power references for the raw and usage nodes. An interface
// whose runtime power management is off (-EACCES) simply stays on, and
// only references taken are dropped.
int usbhid_get_power(hid_device* hid) {
    usbhid_state* uh = to_usbhid(hid);
    int rc = usb_autopm_get_interface(uh->intf);
    if (rc == -EACCES) return 0;
    if (!rc) atomic_inc(&uh->power_refs);
    return rc;
}

void usbhid_put_power(hid_device* hid) {
    usbhid_state* uh = to_usbhid(hid);
    if (atomic_add_unless(&uh->power_refs, -1, 0)) usb_autopm_put_interface(uh->intf);
}

namespace {

// Waits until neither queue runs: 0, or -1 after 10 s.
int usbhid_wait_io(hid_device* hdev) {
    usbhid_state* uh = to_usbhid(hdev);
    if (!wait_event_timeout(uh->wait, !read_once(uh->out.running) && !read_once(uh->ctrl.running),
                            msecs_to_jiffies(kWaitIoMs))) {
        hid_dbg_usb("hid-core", "timeout waiting for ctrl or out queue to clear\n");
        return -1;
    }
    return 0;
}

}  // namespace

// Asks the device for every input report (unless it cannot take it) and
// feature report; they come in as if it had sent them.
void usbhid_init_reports(hid_device* hid) {
    usbhid_state* uh = to_usbhid(hid);
    static constexpr unsigned types[] = {HID_INPUT_REPORT, HID_FEATURE_REPORT};
    for (unsigned type : types) {
        if (type == HID_INPUT_REPORT && (hid->quirks & HIDQ_NO_INIT_INPUT_REPORTS)) continue;
        hid_report* report;
        list_for_each_entry(report, &hid->report_lists[type].report_list, list) queue_report(uh, report, DIR_IN);
    }
    bool timed_out = false;
    while (usbhid_wait_io(hid)) {
        timed_out = true;
        if (read_once(uh->ctrl.running)) usb_kill_urb(uh->urbctrl);
        if (read_once(uh->out.running)) usb_kill_urb(uh->urbout);
    }
    if (timed_out) dev_warn(&uh->intf->dev, "timeout initializing reports\n");
}

namespace {

// Report bytes as the device wants them: the report number only when the
// device numbers its reports.
int send_interrupt_out(usbhid_state* uh, u8* data, unsigned len) {
    int actual = 0;
    int ret = usb_interrupt_msg(uh->udev, usb_sndintpipe(uh->udev, uh->out_ep->bEndpointAddress & 0xF), data, int(len),
                                &actual, kCtrlTimeoutMs);
    return ret ? ret : actual;
}

// An output report on the interrupt-OUT pipe, byte 0 the report number;
// -ENOSYS sends the caller to SET_REPORT on the control pipe instead.
int usbhid_output_report(hid_device* hdev, u8* buf, unsigned len) {
    usbhid_state* uh = to_usbhid(hdev);
    if (!uh->out_ep) return -ENOSYS;
    if (!len || len > HID_MAX_BUFFER_SIZE) return -EINVAL;
    if (uh->disconnected) return -ENODEV;
    const unsigned skip = buf[0] == 0 ? 1 : 0;
    if (len == skip) return -EINVAL;
    int ret = send_interrupt_out(uh, buf + skip, len - skip);
    return ret < 0 ? ret : ret + int(skip);
}

// GET_REPORT and SET_REPORT without waiting: both go through the queues,
// and `wait` waits for them.
void usbhid_request(hid_device* hdev, hid_report* report, int reqtype) {
    usbhid_state* uh = to_usbhid(hdev);
    if (reqtype == HID_REQ_GET_REPORT) queue_report(uh, report, DIR_IN);
    else if (reqtype == HID_REQ_SET_REPORT) queue_report(uh, report, DIR_OUT);
}

// GET_REPORT and SET_REPORT of raw bytes, byte 0 the report number. A
// device without numbered reports neither sends nor expects that byte.
int usbhid_raw_request(hid_device* hdev, u8 reportnum, u8* buf, unsigned len, u8 rtype, int reqtype) {
    usbhid_state* uh = to_usbhid(hdev);
    if (!len || len > 0xffff) return -EINVAL;
    if (uh->disconnected) return -ENODEV;
    const u16 value = u16((rtype + 1) << 8 | reportnum);
    if (reqtype == HID_REQ_SET_REPORT && rtype == HID_OUTPUT_REPORT && (hdev->quirks & HIDQ_SKIP_OUTPUT_REPORT_ID))
        buf[0] = 0;
    else
        buf[0] = reportnum;
    const unsigned skip = buf[0] == 0 ? 1 : 0;
    int ret;
    if (reqtype == HID_REQ_GET_REPORT)
        ret = usb_control_msg(uh->udev, usb_rcvctrlpipe(uh->udev, 0), HID_REQ_GET_REPORT, 0xA1, value,
                              u16(uh->ifnum), buf + skip, u16(len - skip), kCtrlTimeoutMs);
    else if (reqtype == HID_REQ_SET_REPORT)
        ret = usb_control_msg(uh->udev, usb_sndctrlpipe(uh->udev, 0), HID_REQ_SET_REPORT, 0x21, value,
                              u16(uh->ifnum), buf + skip, u16(len - skip), kCtrlTimeoutMs);
    else
        return -EIO;
    return ret > 0 ? ret + int(skip) : ret;
}

int usbhid_power(hid_device* hdev, int level) {
    if (level == PM_HINT_FULLON) return usbhid_get_power(hdev);
    if (level == PM_HINT_NORMAL) usbhid_put_power(hdev);
    return 0;
}

int usbhid_idle(hid_device* hid, int report, int idle, int reqtype) {
    if (reqtype != HID_REQ_SET_IDLE) return -EINVAL;
    return set_idle(to_usbhid(hid), report, idle);
}

constinit const hid_transport_ops usb_hid_driver = {
    .start = usbhid_start,
    .stop = usbhid_stop,
    .open = usbhid_open,
    .close = usbhid_close,
    .parse = usbhid_parse,
    .request = usbhid_request,
    .power = usbhid_power,
    .raw_request = usbhid_raw_request,
    .output_report = usbhid_output_report,
    .wait = usbhid_wait_io,
    .idle = usbhid_idle,
};

// Stops every transfer and the retry machinery.
void stop_transfers(usbhid_state* uh) {
    del_timer_sync(&uh->retry_timer);
    urb* urbs[] = {uh->urbin, uh->urbctrl, uh->urbout};
    for (urb* u : urbs)
        if (u) usb_kill_urb(u);
}

usbhid_state* restart_after_sleep(usb_interface* intf);

int hid_suspend(usb_interface* intf, pm_message_t message) {
    auto* uh = static_cast<usbhid_state*>(usb_get_intfdata(intf));
    const bool auto_suspend = message.event & PM_EVENT_AUTO;
    hid_device_driver* drv = uh->hid.driver;
    int ret = 0;
    unsigned long flags;
    if (auto_suspend) {
        const unsigned leds_lit = hidinput_count_leds(&uh->hid);
        spin_lock_irqsave(&uh->lock, flags);
        // A held key would stop repeating; lit LEDs would go dark; queued
        // requests and recovery would wait.
        if (uh->keys_pressed || uh->out.running || uh->ctrl.running || uh->reset_pending || uh->clear_halt ||
            (leds_lit && !ignoreled)) {
            spin_unlock_irqrestore(&uh->lock, flags);
            pm_runtime_mark_last_busy(&uh->udev->dev);
            return -EBUSY;
        }
        uh->suspended = true;
        spin_unlock_irqrestore(&uh->lock, flags);
        if (drv && drv->suspend && (ret = drv->suspend(&uh->hid, message)) < 0) {
            // What was queued meanwhile goes now; the driver stayed awake.
            restart_after_sleep(intf);
            return ret;
        }
    } else {
        // The bound driver puts its part of the device to sleep first, so
        // that what it sends on the way still goes out. A driver that
        // refuses keeps the device running: nothing here is stopped yet.
        if (drv && drv->suspend && (ret = drv->suspend(&uh->hid, message)) < 0) return ret;
        spin_lock_irqsave(&uh->lock, flags);
        uh->suspended = true;
        spin_unlock_irqrestore(&uh->lock, flags);
        if (usbhid_wait_io(&uh->hid)) ret = -EIO;
    }
    del_timer_sync(&uh->retry_timer);
    cancel_work_sync(&uh->reset_work);
    del_timer_sync(&uh->retry_timer);  // the reset work may have armed it again
    stop_transfers(uh);
    // A key went down before input stopped: it must be seen released.
    if (auto_suspend && read_once(uh->keys_pressed)) {
        restart_after_sleep(intf);
        if (drv && drv->resume) drv->resume(&uh->hid);
        return -EBUSY;
    }
    return ret;
}

// Transfers go again; the bound driver's wake-up is the caller's.
usbhid_state* restart_after_sleep(usb_interface* intf) {
    auto* uh = static_cast<usbhid_state*>(usb_get_intfdata(intf));
    unsigned long flags;
    spin_lock_irqsave(&uh->lock, flags);
    uh->suspended = false;
    if (uh->clear_halt || uh->reset_pending) schedule_work(&uh->reset_work);
    uh->retry_delay = 0;
    restart_out_queue(uh);
    restart_ctrl_queue(uh);
    spin_unlock_irqrestore(&uh->lock, flags);
    pm_runtime_mark_last_busy(&uh->udev->dev);
    if (hid_start_in(uh) < 0) hid_io_error(uh);
    return uh;
}

int hid_resume(usb_interface* intf) {
    auto* state = static_cast<usbhid_state*>(usb_get_intfdata(intf));
    if (!state || !read_once(state->started)) return 0;
    usbhid_state* uh = restart_after_sleep(intf);
    hid_device_driver* drv = uh->hid.driver;
    return drv && drv->resume ? drv->resume(&uh->hid) : 0;
}

int hid_post_reset(usb_interface* intf);

// A resume that needed a reset is a reset: the report descriptor is held
// against the one the device was bound with and the idle rate set again;
// then the bound driver sets up again what the device forgot.
int hid_reset_resume(usb_interface* intf) {
    auto* uh = static_cast<usbhid_state*>(usb_get_intfdata(intf));
    unsigned long flags;
    spin_lock_irqsave(&uh->lock, flags);
    uh->suspended = false;
    spin_unlock_irqrestore(&uh->lock, flags);
    const int ret = hid_post_reset(intf);
    hid_device_driver* drv = uh->hid.driver;
    if (ret >= 0 && drv && drv->reset_resume) {
        const int err = drv->reset_resume(&uh->hid);
        if (err < 0) return err;
    }
    return ret;
}

// Around a reset of the device: nothing moves until it is back.
int hid_pre_reset(usb_interface* intf) {
    auto* uh = static_cast<usbhid_state*>(usb_get_intfdata(intf));
    unsigned long flags;
    spin_lock_irqsave(&uh->lock, flags);
    uh->reset_pending = true;
    spin_unlock_irqrestore(&uh->lock, flags);
    stop_transfers(uh);
    return 0;
}

// A device that came back with the same report descriptor goes on where it
// was; one whose descriptor changed (1) is bound afresh.
int hid_post_reset(usb_interface* intf) {
    auto* uh = static_cast<usbhid_state*>(usb_get_intfdata(intf));
    hid_device* hdev = &uh->hid;
    if (!hdev->orig_desc) return 1;
    auto* rdesc = static_cast<u8*>(kmalloc(hdev->orig_desc_size, GFP_KERNEL));
    if (!rdesc) {
        hid_dbg_usb("hid-core", "couldn't allocate rdesc memory (post_reset)\n");
        return 1;
    }
    int ret = hid_get_class_descriptor(uh, HID_DT_REPORT, rdesc, hdev->orig_desc_size);
    if (ret < 0) {
        hid_dbg_usb("hid-core", "reading report descriptor failed (post_reset)\n");
        kfree(rdesc);
        return 1;
    }
    const bool changed = memcmp(rdesc, hdev->orig_desc, hdev->orig_desc_size) != 0;
    kfree(rdesc);
    if (changed) {
        hid_dbg_usb("hid-core", "report descriptor changed\n");
        return 1;
    }
    unsigned long flags;
    spin_lock_irqsave(&uh->lock, flags);
    uh->reset_pending = false;
    spin_unlock_irqrestore(&uh->lock, flags);
    send_set_idle(uh);
    if (hid_start_in(uh) < 0) hid_io_error(uh);
    spin_lock_irqsave(&uh->lock, flags);
    restart_out_queue(uh);
    restart_ctrl_queue(uh);
    spin_unlock_irqrestore(&uh->lock, flags);
    return 0;
}

int usbhid_probe(usb_interface* intf, const usb_id_entry*) {
    const usb_altsetting* alt = intf->cur_altsetting;
    dev_dbg(&intf->dev, "HID probe called for ifnum %d\n", alt->desc.bInterfaceNumber);
    const usb_endpoint_descriptor *in_ep = nullptr, *out_ep = nullptr;
    for (int n = 0; n < alt->desc.bNumEndpoints; ++n) {
        const usb_endpoint_descriptor* d = &alt->endpoint[n].desc;
        if ((d->bmAttributes & 3) != USB_ENDPOINT_XFER_INT) continue;
        if (d->bEndpointAddress & USB_DIR_IN) {
            if (!in_ep) in_ep = d;
        } else if (!out_ep) {
            out_ep = d;
        }
    }
    if (!in_ep) {
        dev_err(&intf->dev, "couldn't find an input interrupt endpoint\n");
        return -ENODEV;
    }
    auto* uh = static_cast<usbhid_state*>(kzalloc(sizeof(usbhid_state), GFP_KERNEL));
    if (!uh) return -ENOMEM;
    usb_device* udev = interface_to_usbdev(intf);
    hid_device* hid = &uh->hid;
    hid_device_init(hid);
    uh->intf = intf;
    uh->udev = udev;
    uh->ifnum = alt->desc.bInterfaceNumber;
    uh->in_ep = in_ep;
    uh->out_ep = out_ep;
    spin_lock_init(&uh->lock);
    init_waitqueue_head(&uh->wait);
    setup_timer(&uh->retry_timer, hid_retry_timeout, reinterpret_cast<unsigned long>(uh));
    INIT_WORK(&uh->reset_work, hid_reset);
    uh->disconnected = true;  // until started
    hid->driver_data = uh;
    hid->transport = &usb_hid_driver;
    hid->hiddev_connect = hiddev_connect;
    hid->hiddev_disconnect = hiddev_disconnect;
    hid->hiddev_hid_event = hiddev_hid_event;
    hid->hiddev_report_event = hiddev_report_event;
    hid->dev = &intf->dev;
    hid->bus = 3;  // BUS_USB
    hid->vendor = udev->descriptor.idVendor;
    hid->product = udev->descriptor.idProduct;
    hid->quirks = usbhid_lookup_quirk(u16(hid->vendor), u16(hid->product));
    if (alt->desc.bInterfaceProtocol == 2) hid->type = HID_TYPE_USBMOUSE;
    else if (alt->desc.bInterfaceProtocol == 0) hid->type = HID_TYPE_USBNONE;
    if (udev->manufacturer) strlcpy(hid->name, udev->manufacturer, sizeof hid->name);
    if (udev->product) {
        if (udev->manufacturer) strlcat(hid->name, " ", sizeof hid->name);
        strlcat(hid->name, udev->product, sizeof hid->name);
    }
    if (!hid->name[0]) snprintf(hid->name, sizeof hid->name, "HID %04x:%04x", hid->vendor, hid->product);
    snprintf(hid->phys, sizeof hid->phys, "usb-%s-%s/input%u", udev->bus->bus_name, udev->devpath, uh->ifnum);
    if (udev->serial) strlcpy(hid->uniq, udev->serial, sizeof hid->uniq);
    usb_set_intfdata(intf, uh);
    int ret = hid_add_device(hid);
    if (ret) {
        if (ret != -ENODEV) dev_err(&intf->dev, "can't add hid device: %d\n", ret);
        usb_set_intfdata(intf, nullptr);
        kfree(hid->orig_desc);
        kfree(uh);
        return ret;
    }
    // A boot keyboard starts with its LEDs off.
    if (boot_interface(alt, true)) {
        hid_report* report;
        list_for_each_entry(report, &hid->report_lists[HID_OUTPUT_REPORT].report_list, list) {
            for (unsigned i = 0; i < report->field_count; ++i)
                for (unsigned j = 0; j < report->field[i]->maxusage; ++j)
                    if (report->field[i]->usage[j].hid == 0x00080001 && j < report->field[i]->report_count) {
                        report->field[i]->value[j] = 0;
                        queue_report(uh, report, DIR_OUT);
                        goto leds_done;
                    }
        }
    leds_done:;
        // A key press wakes the box from a system sleep.
        device_set_wakeup_enable(&udev->dev, true);
    }
    return 0;
}

void usbhid_disconnect(usb_interface* intf) {
    auto* uh = static_cast<usbhid_state*>(usb_get_intfdata(intf));
    if (!uh) return;
    unsigned long flags;
    spin_lock_irqsave(&uh->lock, flags);
    uh->disconnected = true;
    spin_unlock_irqrestore(&uh->lock, flags);
    // No report may reach the consumers while they go.
    del_timer_sync(&uh->retry_timer);
    if (uh->urbin) usb_kill_urb(uh->urbin);
    hid_remove_device(&uh->hid);
    cancel_work_sync(&uh->reset_work);
    usb_set_intfdata(intf, nullptr);
    kfree(uh->hid.orig_desc);
    kfree(uh);
}

constexpr usb_id_entry hid_usb_ids[] = {
    {USB_ID_MATCH_INT_CLASS, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0},
    {},
};

usb_driver hid_driver = {
    .name = "usbhid",
    .probe = usbhid_probe,
    .disconnect = usbhid_disconnect,
    .unlocked_ioctl = nullptr,
    .suspend = hid_suspend,
    .resume = hid_resume,
    .reset_resume = hid_reset_resume,
    .pre_reset = hid_pre_reset,
    .post_reset = hid_post_reset,
    .id_table = hid_usb_ids,
    .dynids = {},
    .drvwrap = {},
    .no_dynamic_id = 0,
    .supports_autosuspend = 1,
    .disable_hub_initiated_lpm = 0,
    .soft_unbind = 0,
};

int hid_init() {
    if (usb_disabled()) return -ENODEV;
    usbhid_quirks_load();
    int ret = usb_register(&hid_driver);
    if (ret) {
        usbhid_quirks_exit();
        return ret;
    }
    pr_info("usbhid: USB HID core driver\n");
    return 0;
}

}  // namespace

bool usbhid_release(hid_device* hid, u16* release) {
    if (hid->transport != &usb_hid_driver) return false;
    *release = to_usbhid(hid)->udev->descriptor.bcdDevice;
    return true;
}

device_initcall(hid_init);
