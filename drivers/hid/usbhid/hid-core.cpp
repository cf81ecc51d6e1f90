// The USB transport of HID: every interface of class 3 becomes a HID
// device. Its report descriptor is read at bind time, input reports arrive
// on the interrupt-IN endpoint while the device is open, and output
// reports (keyboard LEDs) leave as SET_REPORT requests.
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/hid.h>
#include <ulvek/input.h>
#include <ulvek/moduleparam.h>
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

namespace {

// A device with LEDs autosuspends only when this is set: its LEDs go dark
// while it sleeps.
unsigned ignoreled;
module_param_prefixed(usbhid, ignoreled, ignoreled, uint, 0644);

constexpr u8 HID_DT_HID = 0x21, HID_DT_REPORT = 0x22;
constexpr int kCtrlTimeoutMs = 5000;
// Output reports waiting for the interrupt-OUT pipe; one slot stays free,
// so at most 63 wait.
constexpr unsigned HID_OUTPUT_FIFO_SIZE = 64;
constexpr unsigned kStuckOutMs = 5000, kWaitIoMs = 10000;

// An output report frozen when it was queued, so that later changes to
// the report's fields do not alter it.
struct out_entry {
    hid_report* report;
    u8* raw;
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
    spinlock lock;  // guards: open_count, in_running, disconnected, retry_delay, the output queue
    unsigned open_count;
    bool in_running;
    out_entry out_queue[HID_OUTPUT_FIFO_SIZE];
    u8 out_head, out_tail;  // producer and consumer; equal: empty
    bool out_running;       // urbout is in flight and holds a power reference
    unsigned long last_out;  // jiffies of the last urbout submission
    waitqueue_head wait;     // woken when the output queue stops running
    bool disconnected;
    bool suspended;     // no input transfer while the device sleeps
    bool keys_pressed;  // the last report left a key down: no autosuspend
    unsigned retry_delay;  // ms; 0 while transfers succeed
    atomic_t power_refs;   // runtime power references the nodes took
    timer_list retry_timer;
    work_struct clear_halt_work;
};

usbhid_state* to_usbhid(hid_device* hdev) { return static_cast<usbhid_state*>(hdev->driver_data); }

// Submits the interrupt-IN URB while someone listens.
int hid_start_in(usbhid_state* uh) {
    unsigned long flags;
    spin_lock_irqsave(&uh->lock, flags);
    int rc = 0;
    if (uh->open_count && !uh->disconnected && !uh->suspended && !uh->in_running) {
        uh->in_running = true;
        rc = usb_submit_urb(uh->urbin, GFP_ATOMIC);
        if (rc) uh->in_running = false;
    }
    spin_unlock_irqrestore(&uh->lock, flags);
    return rc;
}

void hid_retry_timeout(unsigned long data) {
    auto* uh = reinterpret_cast<usbhid_state*>(data);
    if (hid_start_in(uh)) mod_timer(&uh->retry_timer, jiffies + msecs_to_jiffies(uh->retry_delay));
}

// Transfer errors retry after 13 ms, doubling up to 104 ms.
void hid_io_error(usbhid_state* uh) {
    unsigned long flags;
    spin_lock_irqsave(&uh->lock, flags);
    if (!uh->disconnected) {
        uh->retry_delay = uh->retry_delay ? min(uh->retry_delay * 2, 104u) : 13u;
        mod_timer(&uh->retry_timer, jiffies + msecs_to_jiffies(uh->retry_delay));
    }
    spin_unlock_irqrestore(&uh->lock, flags);
}

void hid_clear_halt(work_struct* work) {
    usbhid_state* uh = container_of(work, usbhid_state, clear_halt_work);
    int rc = usb_clear_halt(uh->udev, uh->urbin->pipe);
    if (rc) dev_err(&uh->intf->dev, "clear-halt failed: %d\n", rc);
    else hid_start_in(uh);
}

bool hid_any_key_down(hid_device* hid) {
    hid_input* hidinput;
    list_for_each_entry(hidinput, &hid->inputs, list) {
        if (!bitmap_empty(hidinput->input->key, KEY_CNT)) return true;
    }
    return false;
}

bool hid_has_leds(hid_device* hid) {
    hid_input* hidinput;
    list_for_each_entry(hidinput, &hid->inputs, list) {
        if (!bitmap_empty(hidinput->input->ledbit, LED_CNT)) return true;
    }
    return false;
}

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
        hid_input_report(&uh->hid, HID_INPUT_REPORT, uh->inbuf, u->actual_length, 1);
        uh->keys_pressed = hid_any_key_down(&uh->hid);
        break;
    case -EPIPE:  // the endpoint stalled
        schedule_work(&uh->clear_halt_work);
        return;
    case -ECONNRESET:  // unlinked
    case -ENOENT:
    case -ESHUTDOWN:  // the device or its controller went
    case -ENODEV:
        return;
    default:  // -EILSEQ, -EPROTO, -ETIME, -EOVERFLOW: line errors
        hid_io_error(uh);
        return;
    }
    int rc = hid_start_in(uh);
    if (rc && rc != -EPERM && rc != -ENODEV) hid_io_error(uh);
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

int usbhid_parse(hid_device* hdev) {
    usbhid_state* uh = to_usbhid(hdev);
    const usb_altsetting* alt = uh->intf->cur_altsetting;
    // The HID class descriptor follows the interface descriptor.
    unsigned rsize = 0;
    for (int off = 0; off + 2 <= alt->extralen && alt->extra[off] >= 2; off += alt->extra[off]) {
        const u8* d = alt->extra + off;
        if (d[1] != HID_DT_HID || d[0] < 9 || off + d[0] > alt->extralen) continue;
        for (int i = 0; i < d[5] && 6 + 3 * i + 2 < d[0]; ++i)
            if (d[6 + 3 * i] == HID_DT_REPORT) rsize = d[7 + 3 * i] | d[8 + 3 * i] << 8;
        break;
    }
    if (!rsize || rsize > HID_MAX_BUFFER_SIZE) {
        dev_dbg(&uh->intf->dev, "weird size of report descriptor (%u)\n", rsize);
        return -EINVAL;
    }
    auto* rdesc = static_cast<u8*>(kmalloc(rsize, GFP_KERNEL));
    if (!rdesc) return -ENOMEM;
    // No reports unless something changes.
    (void)usb_control_msg(uh->udev, usb_sndctrlpipe(uh->udev, 0), HID_REQ_SET_IDLE, 0x21, 0, u16(uh->ifnum), nullptr,
                          0, kCtrlTimeoutMs);
    int ret = hid_get_class_descriptor(uh, HID_DT_REPORT, rdesc, rsize);
    if (ret < 0) {
        dev_dbg(&uh->intf->dev, "reading report descriptor failed\n");
        kfree(rdesc);
        return ret;
    }
    ret = hid_parse_report(hdev, rdesc, rsize);
    kfree(rdesc);
    if (ret) dev_dbg(&uh->intf->dev, "parsing report descriptor failed\n");
    return ret;
}

unsigned max_report_len(hid_device* hdev, unsigned type) {
    unsigned size = 0;
    hid_report* report;
    list_for_each_entry(report, &hdev->report_enum[type].report_list, list) size = max(size, hid_report_len(report));
    return min(size, unsigned(HID_MAX_BUFFER_SIZE));
}

// ---- the output queue on the interrupt-OUT pipe ----

// Caller holds the lock.
void drop_out_queue(usbhid_state* uh) {
    while (uh->out_tail != uh->out_head) {
        kfree(uh->out_queue[uh->out_tail].raw);
        uh->out_queue[uh->out_tail].raw = nullptr;
        uh->out_tail = u8((uh->out_tail + 1) % HID_OUTPUT_FIFO_SIZE);
    }
}

// Submits the report at the tail; caller holds the lock.
int submit_out(usbhid_state* uh) {
    out_entry& e = uh->out_queue[uh->out_tail];
    const unsigned len = min(hid_report_len(e.report), uh->bufsize);
    memcpy(uh->outbuf, e.raw, len);
    kfree(e.raw);
    e.raw = nullptr;
    uh->urbout->transfer_buffer_length = int(len);
    uh->urbout->dev = uh->udev;
    int ret = usb_submit_urb(uh->urbout, GFP_ATOMIC);
    if (ret) {
        dev_err(&uh->intf->dev, "usb_submit_urb(out) failed: %d\n", ret);
        return ret;
    }
    uh->last_out = jiffies;
    return 0;
}

// Starts the queue if it has work and may run; caller holds the lock.
void restart_out_queue(usbhid_state* uh) {
    if (!uh->urbout || uh->out_running || uh->disconnected || uh->suspended || uh->out_head == uh->out_tail) return;
    if (usb_autopm_get_interface_async(uh->intf) < 0) return;
    uh->out_running = true;
    if (submit_out(uh)) {
        // The report that failed is gone; the rest wait for the next request.
        uh->out_tail = u8((uh->out_tail + 1) % HID_OUTPUT_FIFO_SIZE);
        uh->out_running = false;
        usb_autopm_put_interface_async(uh->intf);
    }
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
    unsigned long flags;
    spin_lock_irqsave(&uh->lock, flags);
    if (u->status == -ESHUTDOWN) {
        drop_out_queue(uh);
    } else {
        uh->out_tail = u8((uh->out_tail + 1) % HID_OUTPUT_FIFO_SIZE);
        if (uh->out_head != uh->out_tail && !uh->suspended && !submit_out(uh)) {
            spin_unlock_irqrestore(&uh->lock, flags);
            return;
        }
        // A submission that failed loses that report only.
        if (uh->out_head != uh->out_tail && uh->out_queue[uh->out_tail].raw == nullptr)
            uh->out_tail = u8((uh->out_tail + 1) % HID_OUTPUT_FIFO_SIZE);
    }
    uh->out_running = false;
    spin_unlock_irqrestore(&uh->lock, flags);
    usb_autopm_put_interface_async(uh->intf);
    wake_up(&uh->wait);
}

// Queues an output report for the interrupt-OUT pipe; a full queue drops
// the new report and keeps the ones waiting.
void queue_out_report(usbhid_state* uh, hid_report* report) {
    unsigned long flags;
    spin_lock_irqsave(&uh->lock, flags);
    if (uh->disconnected) {
        spin_unlock_irqrestore(&uh->lock, flags);
        return;
    }
    const u8 head = uh->out_head;
    if ((head + 1) % HID_OUTPUT_FIFO_SIZE == uh->out_tail) {
        spin_unlock_irqrestore(&uh->lock, flags);
        dev_warn(&uh->intf->dev, "output queue full\n");
        return;
    }
    u8* raw = hid_alloc_report_buf(report, GFP_ATOMIC);
    if (!raw) {
        spin_unlock_irqrestore(&uh->lock, flags);
        dev_warn(&uh->intf->dev, "output queueing failed\n");
        return;
    }
    hid_output_report(report, raw);
    uh->out_queue[head] = {report, raw};
    uh->out_head = u8((head + 1) % HID_OUTPUT_FIFO_SIZE);
    if (!uh->out_running) {
        restart_out_queue(uh);
    } else if (time_after(jiffies, uh->last_out + msecs_to_jiffies(kStuckOutMs))) {
        // The transfer in flight is stuck: unlink it; its completion
        // moves the queue on.
        usb_autopm_get_interface_no_resume(uh->intf);
        usb_block_urb(uh->urbout);
        spin_unlock_irqrestore(&uh->lock, flags);
        (void)usb_unlink_urb(uh->urbout);
        spin_lock_irqsave(&uh->lock, flags);
        usb_unpoison_urb(uh->urbout);
        restart_out_queue(uh);
        spin_unlock_irqrestore(&uh->lock, flags);
        usb_autopm_put_interface_async(uh->intf);
        return;
    }
    spin_unlock_irqrestore(&uh->lock, flags);
}

void usbhid_request(hid_device* hdev, hid_report* report, int reqtype);

void usbhid_stop(hid_device* hdev);

int usbhid_start(hid_device* hdev) {
    usbhid_state* uh = to_usbhid(hdev);
    uh->bufsize = 64;
    for (unsigned t = 0; t < HID_REPORT_TYPES; ++t) uh->bufsize = max(uh->bufsize, max_report_len(hdev, t));
    unsigned insize = max_report_len(hdev, HID_INPUT_REPORT);
    if (!insize) return -ENODEV;
    uh->inbuf = static_cast<u8*>(usb_alloc_coherent(uh->udev, uh->bufsize, GFP_KERNEL, &uh->inbuf_dma));
    uh->urbin = usb_alloc_urb(0, GFP_KERNEL);
    if (!uh->inbuf || !uh->urbin) {
        if (uh->inbuf) usb_free_coherent(uh->udev, uh->bufsize, uh->inbuf, uh->inbuf_dma);
        usb_free_urb(uh->urbin);
        uh->inbuf = nullptr;
        uh->urbin = nullptr;
        return -ENOMEM;
    }
    usb_fill_int_urb(uh->urbin, uh->udev, usb_rcvintpipe(uh->udev, uh->in_ep->bEndpointAddress & 0xF), uh->inbuf,
                     int(insize), hid_irq_in, uh, uh->in_ep->bInterval);
    uh->urbin->transfer_dma = uh->inbuf_dma;
    uh->urbin->transfer_flags |= URB_NO_TRANSFER_DMA_MAP;
    if (uh->out_ep) {
        uh->outbuf = static_cast<u8*>(usb_alloc_coherent(uh->udev, uh->bufsize, GFP_KERNEL, &uh->outbuf_dma));
        uh->urbout = usb_alloc_urb(0, GFP_KERNEL);
        if (!uh->outbuf || !uh->urbout) {
            usbhid_stop(hdev);
            return -ENOMEM;
        }
        usb_fill_int_urb(uh->urbout, uh->udev, usb_sndintpipe(uh->udev, uh->out_ep->bEndpointAddress & 0xF),
                         uh->outbuf, 0, hid_irq_out, uh, uh->out_ep->bInterval);
        uh->urbout->transfer_dma = uh->outbuf_dma;
        uh->urbout->transfer_flags |= URB_NO_TRANSFER_DMA_MAP;
    }
    unsigned long flags;
    spin_lock_irqsave(&uh->lock, flags);
    uh->disconnected = false;
    spin_unlock_irqrestore(&uh->lock, flags);
    return 0;
}

void usbhid_stop(hid_device* hdev) {
    usbhid_state* uh = to_usbhid(hdev);
    unsigned long flags;
    spin_lock_irqsave(&uh->lock, flags);
    uh->disconnected = true;
    spin_unlock_irqrestore(&uh->lock, flags);
    del_timer_sync(&uh->retry_timer);
    if (uh->urbin) usb_kill_urb(uh->urbin);
    if (uh->urbout) usb_kill_urb(uh->urbout);
    cancel_work_sync(&uh->clear_halt_work);
    // Reports still waiting are dropped with their frozen bytes.
    spin_lock_irqsave(&uh->lock, flags);
    drop_out_queue(uh);
    spin_unlock_irqrestore(&uh->lock, flags);
    usb_free_urb(uh->urbin);
    uh->urbin = nullptr;
    usb_free_urb(uh->urbout);
    uh->urbout = nullptr;
    if (uh->inbuf) usb_free_coherent(uh->udev, uh->bufsize, uh->inbuf, uh->inbuf_dma);
    uh->inbuf = nullptr;
    if (uh->outbuf) usb_free_coherent(uh->udev, uh->bufsize, uh->outbuf, uh->outbuf_dma);
    uh->outbuf = nullptr;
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
        if (uh->urbin) usb_kill_urb(uh->urbin);
        uh->intf->needs_remote_wakeup = 0;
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

// Asks the device for a report and takes it in as if it had sent it.
void get_report(usbhid_state* uh, hid_report* report) {
    const unsigned len = hid_report_len(report);
    u8* buf = hid_alloc_report_buf(report, GFP_KERNEL);
    if (!buf) return;
    int rc = usb_control_msg(uh->udev, usb_rcvctrlpipe(uh->udev, 0), HID_REQ_GET_REPORT, 0xA1,
                             u16((report->type + 1) << 8 | report->id), u16(uh->ifnum), buf, u16(len), kCtrlTimeoutMs);
    if (rc > 0) hid_input_report(&uh->hid, report->type, buf, unsigned(rc), 0);
    else if (rc < 0 && rc != -ENODEV && rc != -ESHUTDOWN) dev_dbg(&uh->intf->dev, "get report failed: %d\n", rc);
    kfree(buf);
}

}  // namespace

void usbhid_init_reports(hid_device* hid) {
    static constexpr unsigned types[] = {HID_INPUT_REPORT, HID_FEATURE_REPORT};
    for (unsigned type : types) {
        hid_report* report;
        list_for_each_entry(report, &hid->report_enum[type].report_list, list) get_report(to_usbhid(hid), report);
    }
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

// Output and feature reports go out as SET_REPORT on the control pipe, or
// output reports on the interrupt-OUT pipe where there is one, and come in
// by GET_REPORT; called from process context (the LED worker, the usage
// nodes), so both run to their end here.
enum class OutputPipe { Control, InterruptIfAny };

void set_report(usbhid_state* uh, hid_report* report, OutputPipe pipe) {
    u8* buf = hid_alloc_report_buf(report, GFP_KERNEL);
    if (!buf) return;
    hid_output_report(report, buf);
    const unsigned len = hid_report_len(report);
    int rc = pipe == OutputPipe::InterruptIfAny && report->type == HID_OUTPUT_REPORT && uh->out_ep
                 ? send_interrupt_out(uh, buf, len)
                 : usb_control_msg(uh->udev, usb_sndctrlpipe(uh->udev, 0), HID_REQ_SET_REPORT, 0x21,
                                   u16((report->type + 1) << 8 | report->id), u16(uh->ifnum), buf, u16(len),
                                   kCtrlTimeoutMs);
    if (rc < 0 && rc != -ENODEV && rc != -ESHUTDOWN) dev_warn(&uh->intf->dev, "output report failed: %d\n", rc);
    kfree(buf);
}

// Output reports for an interface with an interrupt-OUT pipe wait in its
// queue; everything else is sent at once.
void usbhid_request(hid_device* hdev, hid_report* report, int reqtype) {
    usbhid_state* uh = to_usbhid(hdev);
    if (uh->disconnected) return;
    if (reqtype == HID_REQ_GET_REPORT) {
        if (!(hdev->quirks & HID_QUIRK_NOGET)) get_report(uh, report);
    } else if (reqtype == HID_REQ_SET_REPORT) {
        if (uh->urbout && report->type == HID_OUTPUT_REPORT) queue_out_report(uh, report);
        else set_report(uh, report, OutputPipe::Control);
    }
}

// Waits until the output queue stopped running: 0, or -1 after 10 s.
int usbhid_wait_io(hid_device* hdev) {
    usbhid_state* uh = to_usbhid(hdev);
    if (!wait_event_timeout(uh->wait, !read_once(uh->out_running), msecs_to_jiffies(kWaitIoMs))) {
        dev_dbg(&uh->intf->dev, "timeout waiting for ctrl or out queue to clear\n");
        return -1;
    }
    return 0;
}

// GET_REPORT and SET_REPORT of raw bytes, byte 0 the report number. A
// device without numbered reports neither sends nor expects that byte.
int usbhid_raw_request(hid_device* hdev, u8 reportnum, u8* buf, unsigned len, u8 rtype, int reqtype) {
    usbhid_state* uh = to_usbhid(hdev);
    if (!len || len > 0xffff) return -EINVAL;
    if (uh->disconnected) return -ENODEV;
    const u16 value = u16((rtype + 1) << 8 | reportnum);
    buf[0] = reportnum;
    const unsigned skip = reportnum == 0 ? 1 : 0;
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

constinit const hid_ll_driver usb_hid_driver = {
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
};

int hid_suspend(usb_interface* intf, pm_message_t message) {
    auto* uh = static_cast<usbhid_state*>(usb_get_intfdata(intf));
    unsigned long flags;
    spin_lock_irqsave(&uh->lock, flags);
    if (message.event & PM_EVENT_AUTO) {
        // A held key would stop repeating; LEDs would go dark; queued
        // output would wait.
        if (uh->keys_pressed || uh->out_running || (hid_has_leds(&uh->hid) && !ignoreled)) {
            spin_unlock_irqrestore(&uh->lock, flags);
            pm_runtime_mark_last_busy(&uh->udev->dev);
            return -EBUSY;
        }
    }
    uh->suspended = true;
    spin_unlock_irqrestore(&uh->lock, flags);
    int ret = 0;
    if (!(message.event & PM_EVENT_AUTO) && usbhid_wait_io(&uh->hid)) ret = -EIO;
    del_timer_sync(&uh->retry_timer);
    if (uh->urbin) usb_kill_urb(uh->urbin);
    if (uh->urbout) usb_kill_urb(uh->urbout);
    return ret;
}

int hid_resume(usb_interface* intf) {
    auto* uh = static_cast<usbhid_state*>(usb_get_intfdata(intf));
    unsigned long flags;
    spin_lock_irqsave(&uh->lock, flags);
    uh->suspended = false;
    uh->retry_delay = 0;
    restart_out_queue(uh);
    spin_unlock_irqrestore(&uh->lock, flags);
    pm_runtime_mark_last_busy(&uh->udev->dev);
    if (hid_start_in(uh) < 0) hid_io_error(uh);
    return 0;
}

// After a reset in place the bound driver sets up again what the device
// forgot.
int hid_reset_resume(usb_interface* intf) {
    int ret = hid_resume(intf);
    auto* uh = static_cast<usbhid_state*>(usb_get_intfdata(intf));
    hid_driver* drv = uh->hid.driver;
    if (!ret && drv && drv->reset_resume) ret = drv->reset_resume(&uh->hid);
    return ret;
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
    INIT_WORK(&uh->clear_halt_work, hid_clear_halt);
    hid->driver_data = uh;
    hid->ll_driver = &usb_hid_driver;
    hid->hiddev_connect = hiddev_connect;
    hid->hiddev_disconnect = hiddev_disconnect;
    hid->hiddev_hid_event = hiddev_hid_event;
    hid->hiddev_report_event = hiddev_report_event;
    hid->dev = &intf->dev;
    hid->bus = 3;  // BUS_USB
    hid->vendor = udev->descriptor.idVendor;
    hid->product = udev->descriptor.idProduct;
    hid->version = udev->descriptor.bcdDevice;
    if (udev->manufacturer) strlcpy(hid->name, udev->manufacturer, sizeof hid->name);
    if (udev->product) {
        if (udev->manufacturer) strlcat(hid->name, " ", sizeof hid->name);
        strlcat(hid->name, udev->product, sizeof hid->name);
    }
    if (!hid->name[0]) snprintf(hid->name, sizeof hid->name, "HID %04x:%04x", hid->vendor, hid->product);
    snprintf(hid->phys, sizeof hid->phys, "usb-%s-%s/input%u", udev->bus->bus_name, udev->devpath, uh->ifnum);
    usb_set_intfdata(intf, uh);
    int ret = hid_add_device(hid);
    if (ret) {
        usb_set_intfdata(intf, nullptr);
        kfree(uh);
        return ret;
    }
    // A boot keyboard starts with its LEDs off.
    if (alt->desc.bInterfaceSubClass == 1 && alt->desc.bInterfaceProtocol == 1) {
        hid_report* report;
        list_for_each_entry(report, &hid->report_enum[HID_OUTPUT_REPORT].report_list, list) {
            for (unsigned i = 0; i < report->maxfield; ++i)
                for (unsigned j = 0; j < report->field[i]->maxusage; ++j)
                    if (report->field[i]->usage[j].hid == 0x00080001 && j < report->field[i]->report_count) {
                        report->field[i]->value[j] = 0;
                        set_report(uh, report, OutputPipe::Control);
                        goto leds_done;
                    }
        }
    leds_done:;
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
    usb_set_intfdata(intf, nullptr);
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
    .pre_reset = nullptr,
    .post_reset = nullptr,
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
    int ret = usb_register(&hid_driver);
    if (!ret) pr_info("usbhid: USB HID core driver\n");
    return ret;
}

}  // namespace

device_initcall(hid_init);
