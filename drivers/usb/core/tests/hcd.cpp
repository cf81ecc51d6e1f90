// URBs through the host-controller framework, on a controller driver that
// queues URBs on their endpoints and finishes cancels a jiffy later, as a
// controller does once its schedule lets go: the submission checks and
// interval rounding, unlinks and their order of results, short transfers,
// giveback in the tasklets, kill and poison, anchors and flushing.
#include <asm/irqflags.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/dmapool.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/timer.h>
#include <ulvek/usb/hcd.h>

#include "drivers/usb/core/core.h"
#include "tests/kernel/log-count.h"

namespace {

// The controller: URBs wait on their endpoint's queue until the test
// finishes them; cancelled ones are given back by a timer.
timer_list cancel_timer;
usb_hcd* cur_hcd;
int enqueue_error;

void give_back(usb_hcd* hcd, urb* u, int status) {
    unsigned long flags;
    local_irq_save(flags);
    usb_hcd_unlink_urb_from_ep(hcd, u);
    usb_hcd_giveback_urb(hcd, u, status);
    local_irq_restore(flags);
}

usb_endpoint eps[4];
usb_endpoint* queues[5];  // the four above and the device's endpoint 0

void finish_cancelled(unsigned long) {
    for (usb_endpoint* ep : queues) {
        urb* u;
        urb* next;
        list_for_each_entry_safe(u, next, &ep->urb_list, urb_list) if (u->unlinked) give_back(cur_hcd, u, 0);
    }
}

int t_enqueue(usb_hcd* hcd, urb* u, gfp_t) {
    if (enqueue_error) return enqueue_error;
    unsigned long flags;
    local_irq_save(flags);
    int rc = usb_hcd_link_urb_to_ep(hcd, u);
    if (!rc) u->hcpriv = hcd;
    local_irq_restore(flags);
    return rc;
}

int t_dequeue(usb_hcd* hcd, urb* u, int status) {
    unsigned long flags;
    local_irq_save(flags);
    int rc = usb_hcd_check_unlink_urb(hcd, u, status);
    local_irq_restore(flags);
    if (!rc) mod_timer(&cancel_timer, jiffies + 1);
    return rc;
}

constexpr hc_driver direct_driver = {
    .description = "ktest_hcd", .flags = HCD_USB2 | HCD_MEMORY, .urb_enqueue = t_enqueue, .urb_dequeue = t_dequeue,
};
constexpr hc_driver bh_driver = {
    .description = "ktest_hcd", .flags = HCD_USB2 | HCD_MEMORY | HCD_BH, .urb_enqueue = t_enqueue,
    .urb_dequeue = t_dequeue,
};

void controller_release(device*) {}

// A controller with a full-speed device behind its root hub: bulk IN 1,
// bulk OUT 2, interrupt IN 3, isochronous IN 4 and endpoint 0.
struct rig {
    device controller = {};
    u64 mask = 0xffffffff;
    usb_hcd* hcd = nullptr;
    usb_device* root = nullptr;
    usb_device* dev = nullptr;
    bool ok = false;

    explicit rig(const hc_driver* drv) {
        device_initialize(&controller);
        controller.release = controller_release;
        controller.dma_mask = &mask;
        if (dev_set_name(&controller, "ktest-hcd")) return;
        hcd = usb_create_hcd(drv, &controller, "ktest-hcd");
        if (!hcd) return;
        hcd->self.busnum = 9;
        set_bit(HCD_FLAG_RH_RUNNING, &hcd->flags);
        cur_hcd = hcd;
        setup_timer(&cancel_timer, finish_cancelled, 0);
        root = usb_alloc_dev(nullptr, &hcd->self, 0);
        dev = root ? usb_alloc_dev(root, &hcd->self, 1) : nullptr;
        if (!dev) return;
        dev->devnum = 2;
        dev->speed = USB_SPEED_FULL;
        usb_set_device_state(dev, USB_STATE_CONFIGURED);
        const u8 addr[4] = {0x81, 0x02, 0x83, 0x84};
        const u8 type[4] = {USB_ENDPOINT_XFER_BULK, USB_ENDPOINT_XFER_BULK, USB_ENDPOINT_XFER_INT,
                            USB_ENDPOINT_XFER_ISOC};
        for (int i = 0; i < 4; ++i) {
            usb_endpoint& ep = eps[i];
            ep = {};
            ep.desc.bLength = USB_DT_ENDPOINT_SIZE;
            ep.desc.bDescriptorType = USB_DT_ENDPOINT;
            ep.desc.bEndpointAddress = addr[i];
            ep.desc.bmAttributes = type[i];
            ep.desc.wMaxPacketSize = 64;
            INIT_LIST_HEAD(&ep.urb_list);
            ep.enabled = 1;
            (addr[i] & USB_DIR_IN ? dev->ep_in : dev->ep_out)[addr[i] & 0xf] = &ep;
            queues[i] = &ep;
        }
        dev->ep0.desc.wMaxPacketSize = 64;
        queues[4] = &dev->ep0;
        ok = true;
    }
    ~rig() {
        del_timer_sync(&cancel_timer);
        if (dev) usb_put_dev(dev);
        if (root) usb_put_dev(root);
        usb_put_hcd(hcd);
        put_device(&controller);
    }
};

struct result {
    int calls;
    int status;
};

void note_completion(urb* u) {
    auto* r = static_cast<result*>(u->context);
    r->calls++;
    r->status = u->status;
}

u8 buffer[4096] __attribute__((aligned(64)));

// A bulk IN URB of `len` bytes to endpoint 1 that records its completion.
urb* bulk_in(rig& r, result* res, unsigned len, unsigned flags = 0) {
    urb* u = usb_alloc_urb(0, GFP_KERNEL);
    if (!u) return nullptr;
    u->dev = r.dev;
    u->pipe = usb_make_pipe(r.dev, PIPE_BULK, 1, true);
    u->transfer_buffer = buffer;
    u->transfer_buffer_length = len;
    u->transfer_flags = flags;
    u->complete = note_completion;
    u->context = res;
    return u;
}

bool wait_calls(const result& res, int calls) {
    unsigned long end = jiffies + msecs_to_jiffies(500);
    while (*static_cast<const volatile int*>(&res.calls) < calls && time_before(jiffies, end)) schedule_timeout_uninterruptible(1);
    return res.calls == calls;
}

}  // namespace

KTEST_SUITE(hcd_submission_checks) {
    rig r(&direct_driver);
    KT_ASSERT(t, r.ok);
    static usb_setup_packet setup = {USB_DIR_IN, 6, 0x100, 0, 18};
    struct kase {
        const char* name;
        unsigned type, ep;
        bool in;
        int interval, packets, packet_len;
        unsigned len;
        usb_device_state state;
        int rc, interval_after;
    } cases[] = {
        {"control without setup packet", PIPE_CONTROL, 0, true, 0, 0, 0, 18, USB_STATE_CONFIGURED, -ENOEXEC, 0},
        {"endpoint missing", PIPE_BULK, 5, true, 0, 0, 0, 64, USB_STATE_CONFIGURED, -ENOENT, 0},
        {"bulk before configuration", PIPE_BULK, 1, true, 0, 0, 0, 64, USB_STATE_ADDRESS, -ENODEV, 0},
        {"interval 0", PIPE_INTERRUPT, 3, true, 0, 0, 0, 8, USB_STATE_CONFIGURED, -EINVAL, 0},
        {"interval 300", PIPE_INTERRUPT, 3, true, 300, 0, 0, 8, USB_STATE_CONFIGURED, -EINVAL, 0},
        {"interval 100", PIPE_INTERRUPT, 3, true, 100, 0, 0, 8, USB_STATE_CONFIGURED, 0, 64},
        {"interval 200", PIPE_INTERRUPT, 3, true, 200, 0, 0, 8, USB_STATE_CONFIGURED, 0, 128},
        {"iso interval 2000", PIPE_ISOCHRONOUS, 4, true, 2000, 1, 64, 64, USB_STATE_CONFIGURED, 0, 1024},
        {"iso without packets", PIPE_ISOCHRONOUS, 4, true, 1, 0, 0, 64, USB_STATE_CONFIGURED, -EINVAL, 0},
        {"iso packet too long", PIPE_ISOCHRONOUS, 4, true, 1, 1, 65, 65, USB_STATE_CONFIGURED, -EMSGSIZE, 0},
        {"length past 2^31-1", PIPE_BULK, 1, true, 0, 0, 0, 0x80000000u, USB_STATE_CONFIGURED, -EMSGSIZE, 0},
        {"enqueue refused", PIPE_BULK, 1, true, 0, 0, 0, 64, USB_STATE_CONFIGURED, -EXDEV, 0},
    };
    for (auto& c : cases) {
        result res = {};
        urb* u = usb_alloc_urb(2, GFP_KERNEL);
        KT_ASSERT(t, u);
        usb_set_device_state(r.dev, c.state);
        u->dev = r.dev;
        u->pipe = usb_make_pipe(r.dev, c.type, c.ep, c.in);
        u->transfer_buffer = buffer;
        u->transfer_buffer_length = c.len;
        u->interval = c.interval;
        u->number_of_packets = c.packets;
        u->iso_frame_desc[0].length = c.packet_len;
        u->complete = note_completion;
        u->context = &res;
        enqueue_error = c.rc == -EXDEV ? -EXDEV : 0;
        int rc = usb_submit_urb(u, GFP_KERNEL);
        enqueue_error = 0;
        if (!KT_EXPECT_EQ(t, rc, c.rc)) printk("case: %s\n", c.name);
        if (rc == 0) {
            if (!KT_EXPECT_EQ(t, u->interval, c.interval_after)) printk("case: %s\n", c.name);
            if (c.packets) KT_EXPECT_EQ(t, u->iso_frame_desc[0].status, -EXDEV);
            usb_kill_urb(u);
            KT_EXPECT_EQ(t, res.status, -ENOENT);
        }
        // A refused URB is never completed and holds nothing.
        KT_EXPECT_EQ(t, res.calls, rc == 0 ? 1 : 0);
        KT_EXPECT_EQ(t, atomic_read(&u->kref.refcount), 1);
        KT_EXPECT_EQ(t, atomic_read(&u->use_count), 0);
        usb_free_urb(u);
    }
    usb_set_device_state(r.dev, USB_STATE_CONFIGURED);
    KT_EXPECT_EQ(t, usb_submit_urb(nullptr, GFP_KERNEL), -EINVAL);

    // A control URB with its setup packet; the direction comes from it.
    result res = {};
    urb* u = bulk_in(r, &res, 18);
    KT_ASSERT(t, u);
    u->pipe = usb_make_pipe(r.dev, PIPE_CONTROL, 0, true);
    u->setup_packet = reinterpret_cast<u8*>(&setup);
    KT_EXPECT_EQ(t, usb_submit_urb(u, GFP_KERNEL), 0);
    KT_EXPECT(t, u->transfer_flags & URB_DIR_IN);
    KT_EXPECT(t, u->transfer_flags & URB_SETUP_MAP_SINGLE);
    // Twice without waiting: busy, the first one untouched.
    KT_EXPECT_EQ(t, usb_submit_urb(u, GFP_KERNEL), -EBUSY);
    usb_kill_urb(u);
    KT_EXPECT_EQ(t, res.calls, 1);
    KT_EXPECT(t, !(u->transfer_flags & (URB_SETUP_MAP_SINGLE | URB_DMA_MAP_SINGLE)));

    // Wrong flags and a wrong pipe type are reported, and the URB still goes.
    int flags_before = log_count("BOGUS urb flags, 1 --> 0");
    int pipe_before = log_count("BOGUS urb xfer, pipe 1 != type 3");
    u->setup_packet = nullptr;
    u->pipe = usb_make_pipe(r.dev, PIPE_BULK, 2, false);
    u->transfer_flags = URB_SHORT_NOT_OK;
    KT_EXPECT_EQ(t, usb_submit_urb(u, GFP_KERNEL), 0);
    usb_kill_urb(u);
    u->pipe = usb_make_pipe(r.dev, PIPE_INTERRUPT, 1, true);
    u->transfer_flags = 0;
    KT_EXPECT_EQ(t, usb_submit_urb(u, GFP_KERNEL), 0);
    usb_kill_urb(u);
    KT_EXPECT_EQ(t, log_count("BOGUS urb flags, 1 --> 0") - flags_before, 1);
    KT_EXPECT_EQ(t, log_count("BOGUS urb xfer, pipe 1 != type 3") - pipe_before, 1);
    KT_EXPECT_EQ(t, res.calls, 3);

    // Endpoint disabled, device that may not submit, controller not running.
    eps[0].enabled = 0;
    u->pipe = usb_make_pipe(r.dev, PIPE_BULK, 1, true);
    KT_EXPECT_EQ(t, usb_submit_urb(u, GFP_KERNEL), -ENOENT);
    eps[0].enabled = 1;
    r.dev->can_submit = 0;
    KT_EXPECT_EQ(t, usb_submit_urb(u, GFP_KERNEL), -EHOSTUNREACH);
    r.dev->can_submit = 1;
    clear_bit(HCD_FLAG_RH_RUNNING, &r.hcd->flags);
    KT_EXPECT_EQ(t, usb_submit_urb(u, GFP_KERNEL), -ESHUTDOWN);
    KT_EXPECT_EQ(t, usb_hcd_get_frame_number(r.dev), -ESHUTDOWN);
    set_bit(HCD_FLAG_RH_RUNNING, &r.hcd->flags);
    KT_EXPECT_EQ(t, res.calls, 3);
    usb_free_urb(u);
}

KTEST_SUITE(hcd_unlink_and_giveback) {
    static const hc_driver* const drivers[] = {&direct_driver, &bh_driver};
    for (const hc_driver* drv : drivers) {
        rig r(drv);
        KT_ASSERT(t, r.ok);
        result res = {};
        urb* u = bulk_in(r, &res, 512);
        KT_ASSERT(t, u);
        // Never submitted, then in flight, cancelling, and done.
        KT_EXPECT_EQ(t, usb_unlink_urb(u), -EIDRM);
        KT_EXPECT_EQ(t, usb_submit_urb(u, GFP_KERNEL), 0);
        KT_EXPECT_EQ(t, atomic_read(&u->kref.refcount), 2);
        KT_EXPECT_EQ(t, usb_unlink_urb(u), -EINPROGRESS);
        KT_EXPECT_EQ(t, usb_unlink_urb(u), -EBUSY);
        KT_EXPECT(t, wait_calls(res, 1));
        KT_EXPECT_EQ(t, res.status, -ECONNRESET);
        KT_EXPECT_EQ(t, usb_unlink_urb(u), -EIDRM);
        KT_EXPECT_EQ(t, atomic_read(&u->kref.refcount), 1);
        KT_EXPECT(t, u->hcpriv == nullptr);

        // Short IN transfers: an error only when the submitter says so.
        static constexpr unsigned short_flags[] = {0u, URB_SHORT_NOT_OK};
        for (unsigned flags : short_flags) {
            res = {};
            u->transfer_flags = flags;
            KT_EXPECT_EQ(t, usb_submit_urb(u, GFP_KERNEL), 0);
            KT_EXPECT(t, u->transfer_flags & URB_DMA_MAP_SINGLE);
            u->actual_length = 100;
            give_back(r.hcd, u, 0);
            // From the tasklet, never inside the giveback call.
            KT_EXPECT_EQ(t, res.calls, (drv->flags & HCD_BH) ? 0 : 1);
            KT_EXPECT(t, wait_calls(res, 1));
            KT_EXPECT_EQ(t, res.status, flags ? -EREMOTEIO : 0);
            KT_EXPECT(t, !(u->transfer_flags & URB_DMA_MAP_SINGLE));
        }
        KT_EXPECT_EQ(t, atomic_read(&r.dev->urbnum), 3);
        usb_free_urb(u);
    }
}

// The root hub's standard requests are answered in software, truncated to
// wLength; the patched descriptors stay within the caller's length.
KTEST_SUITE(hcd_root_hub_requests) {
    rig r(&direct_driver);
    KT_ASSERT(t, r.ok);
    r.hcd->self.root_hub = r.root;
    r.hcd->has_tt = 1;
    r.root->ep0.desc.wMaxPacketSize = 64;
    usb_set_device_state(r.root, USB_STATE_ADDRESS);
    device_set_wakeup_capable(&r.root->dev, true);
    static const char text[] = "Ulvek 4.0.1 ktest_hcd";
    struct {
        u16 value, length;
        int rc;
        u8 byte;      // the byte at `at`
        unsigned at;
    } cases[] = {
        {0x0100, 64, 18, 1, 6},         // device: 18 bytes, TT patched in
        {0x0100, 8, 8, 1, 6},           // its first 8 bytes alone
        {0x0200, 9, 9, 0xE0, 7},        // configuration header: remote wakeup
        {0x0200, 64, 25, 0x0C, 24},     // whole: the high-speed interval
        {0x0303, 2, 2, 3, 1},           // string 3: length and type only
        {0x0303, 255, 44, 'U', 2},      // "Ulvek 4.0.1 ktest_hcd", UTF-16LE
        {0x0304, 255, -EPIPE, 0, 0},    // no string 4
        {0x0302, 0, 0, 0, 0},           // string 2 asked for no bytes: none, no stall
    };
    for (auto& c : cases) {
        u8* buf = static_cast<u8*>(kzalloc(256, GFP_KERNEL));
        KT_ASSERT(t, buf);
        int rc = usb_control_msg(r.root, usb_rcvctrlpipe(r.root, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, c.value, 0,
                                 buf, c.length, 1000);
        KT_EXPECT_EQ(t, rc, c.rc);
        if (rc > 0) {
            KT_EXPECT_EQ(t, unsigned(buf[c.at]), unsigned(c.byte));
            // Nothing is written past the bytes returned.
            for (int i = rc; i < 256; ++i) KT_EXPECT_EQ(t, unsigned(buf[i]), 0u);
        }
        if (c.value == 0x0303 && rc == 44)
            for (unsigned i = 0; i < sizeof text - 1; ++i) KT_EXPECT_EQ(t, unsigned(buf[2 + 2 * i]), unsigned(u8(text[i])));
        kfree(buf);
    }
    // A request longer than its buffer stalls with nothing moved.
    u8* small = static_cast<u8*>(kzalloc(8, GFP_KERNEL));
    KT_ASSERT(t, small);
    urb* u = usb_alloc_urb(0, GFP_KERNEL);
    KT_ASSERT(t, u);
    static usb_setup_packet setup = {USB_DIR_IN, USB_REQ_GET_DESCRIPTOR, 0x0100, 0, 18};
    result res = {};
    usb_fill_control_urb(u, r.root, usb_rcvctrlpipe(r.root, 0), reinterpret_cast<u8*>(&setup), small, 8,
                         note_completion, &res);
    KT_EXPECT_EQ(t, usb_submit_urb(u, GFP_KERNEL), 0);
    KT_EXPECT(t, wait_calls(res, 1));
    KT_EXPECT_EQ(t, res.status, -EPIPE);
    KT_EXPECT_EQ(t, u->actual_length, 0u);
    usb_free_urb(u);
    kfree(small);
    r.hcd->self.root_hub = nullptr;
}

KTEST_SUITE(hcd_kill_poison_anchors) {
    rig r(&bh_driver);
    KT_ASSERT(t, r.ok);
    result res = {};
    urb* u = bulk_in(r, &res, 64);
    KT_ASSERT(t, u);
    usb_kill_urb(u);  // idle: at once
    KT_EXPECT_EQ(t, usb_submit_urb(u, GFP_KERNEL), 0);
    usb_poison_urb(u);
    KT_EXPECT_EQ(t, res.calls, 1);
    KT_EXPECT_EQ(t, res.status, -ENOENT);
    KT_EXPECT_EQ(t, usb_submit_urb(u, GFP_KERNEL), -EPERM);
    usb_unpoison_urb(u);
    KT_EXPECT_EQ(t, usb_submit_urb(u, GFP_KERNEL), 0);
    usb_kill_urb(u);
    KT_EXPECT_EQ(t, res.calls, 2);

    // Anchored URBs in flight are killed newest first; one anchored but
    // never submitted does not hold the kill up.
    static usb_anchor anchor;
    init_usb_anchor(&anchor);
    result ares[3] = {};
    urb* a[3];
    for (int i = 0; i < 3; ++i) {
        a[i] = bulk_in(r, &ares[i], 64);
        KT_ASSERT(t, a[i]);
        usb_anchor_urb(a[i], &anchor);
        if (i < 2) KT_EXPECT_EQ(t, usb_submit_urb(a[i], GFP_KERNEL), 0);
    }
    usb_kill_anchored_urbs(&anchor);
    KT_EXPECT(t, usb_anchor_empty(&anchor));
    KT_EXPECT(t, ares[0].calls == 1 && ares[1].calls == 1 && ares[2].calls == 0);
    KT_EXPECT_EQ(t, ares[0].status, -ENOENT);
    // Poisoned: what is anchored afterwards cannot be submitted.
    usb_anchor_urb(a[0], &anchor);
    KT_EXPECT_EQ(t, usb_submit_urb(a[0], GFP_KERNEL), 0);
    usb_poison_anchored_urbs(&anchor);
    KT_EXPECT_EQ(t, ares[0].calls, 2);
    usb_anchor_urb(a[1], &anchor);
    KT_EXPECT_EQ(t, usb_submit_urb(a[1], GFP_KERNEL), -EPERM);
    usb_unpoison_anchored_urbs(&anchor);
    usb_unanchor_urb(a[1]);
    usb_unpoison_urb(a[0]);
    // Unlinking an anchor's URBs: each completes with the unlink's status.
    for (int i = 0; i < 2; ++i) {
        usb_anchor_urb(a[i], &anchor);
        KT_EXPECT_EQ(t, usb_submit_urb(a[i], GFP_KERNEL), 0);
    }
    usb_unlink_anchored_urbs(&anchor);
    KT_EXPECT(t, wait_calls(ares[1], 2));
    KT_EXPECT_EQ(t, ares[0].status, -ECONNRESET);
    KT_EXPECT_EQ(t, ares[1].status, -ECONNRESET);
    KT_EXPECT(t, usb_wait_anchor_empty_timeout(&anchor, 100) >= 1);

    // Flushing an endpoint ends everything queued on it with ESHUTDOWN.
    for (int i = 0; i < 2; ++i) KT_EXPECT_EQ(t, usb_submit_urb(a[i], GFP_KERNEL), 0);
    usb_hcd_flush_endpoint(r.dev, &eps[0]);
    KT_EXPECT(t, list_empty(&eps[0].urb_list));
    KT_EXPECT(t, ares[0].calls == 4 && ares[1].calls == 3 && ares[2].calls == 0);
    KT_EXPECT_EQ(t, ares[0].status, -ESHUTDOWN);
    KT_EXPECT_EQ(t, ares[1].status, -ESHUTDOWN);
    for (auto* x : a) {
        KT_EXPECT_EQ(t, atomic_read(&x->kref.refcount), 1);
        usb_free_urb(x);
    }
    usb_free_urb(u);
}

KTEST_SUITE(hcd_records_and_bus_time) {
    rig r(&direct_driver);
    KT_ASSERT(t, r.ok);
    KT_EXPECT(t, dev_get_drvdata(&r.controller) == r.hcd);
    KT_EXPECT_STREQ(t, r.hcd->product_desc, "USB Host Controller");
    KT_EXPECT_EQ(t, r.hcd->speed, int(HCD_USB2));
    KT_EXPECT(t, r.hcd->self.uses_dma && r.hcd->bandwidth_mutex);
    KT_EXPECT(t, bus_to_hcd(&r.hcd->self) == r.hcd && usb_hcd_is_primary_hcd(r.hcd));
    KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(r.hcd->hcd_priv) % 8, 0ul);
    // A shared second instance takes the primary's mutex; the links go with it.
    usb_hcd* second = usb_create_shared_hcd(&direct_driver, &r.controller, "ktest-hcd", r.hcd);
    KT_ASSERT(t, second);
    KT_EXPECT(t, second->bandwidth_mutex == r.hcd->bandwidth_mutex && !usb_hcd_is_primary_hcd(second));
    KT_EXPECT(t, r.hcd->shared_hcd == second && usb_hcd_is_primary_hcd(r.hcd));
    // The second instance dies with the primary.
    usb_hc_died(r.hcd);
    KT_EXPECT(t, test_bit(HCD_FLAG_DEAD, &second->flags) && !test_bit(HCD_FLAG_RH_RUNNING, &second->flags));
    KT_EXPECT_EQ(t, usb_get_current_frame_number(r.dev), -ESHUTDOWN);
    clear_bit(HCD_FLAG_DEAD, &r.hcd->flags);
    set_bit(HCD_FLAG_RH_RUNNING, &r.hcd->flags);
    usb_put_hcd(second);
    KT_EXPECT(t, r.hcd->shared_hcd == nullptr);
    // A new device gets its bus's authorisation; the root hub is always authorised.
    for (unsigned def = 0; def < 2; ++def) {
        r.hcd->authorized_default = def;
        usb_device* d = usb_alloc_dev(r.root, &r.hcd->self, 2);
        KT_ASSERT(t, d);
        KT_EXPECT_EQ(t, unsigned(d->authorized), def);
        usb_put_dev(d);
    }
    KT_EXPECT_EQ(t, unsigned(r.root->authorized), 1u);
    // Link power management: a reserved U1 timeout never reaches the port;
    // below SuperSpeed the switches do nothing and do not nest.
    const int reserved_before = log_count("Failed to set U1 timeout to 0x80, which is a reserved value.");
    KT_EXPECT_EQ(t, usb_set_lpm_timeout(r.dev, USB3_LPM_U1, 0x80), -EINVAL);
    KT_EXPECT_EQ(t, log_count("Failed to set U1 timeout to 0x80, which is a reserved value.") - reserved_before, 1);
    const unsigned count = r.dev->lpm_disable_count;
    KT_EXPECT_EQ(t, usb_unlocked_disable_lpm(r.dev), 0);
    KT_EXPECT_EQ(t, r.dev->lpm_disable_count, count);
    KT_EXPECT_EQ(t, usb_disable_ltm(r.dev), 0);
    // USB 2 hardware LPM: not allowed, nothing; allowed, this controller cannot.
    KT_EXPECT_EQ(t, usb_set_usb2_hardware_lpm(r.dev, 1), 0);
    r.dev->usb2_hw_lpm_allowed = 1;
    KT_EXPECT_EQ(t, usb_set_usb2_hardware_lpm(r.dev, 1), -EPERM);
    KT_EXPECT_EQ(t, unsigned(r.dev->usb2_hw_lpm_enabled), 0u);
    // Resetting an endpoint without the driver's help clears its toggle.
    r.dev->toggle[0] = r.dev->toggle[1] = 0xffff;
    usb_hcd_reset_endpoint(r.dev, &eps[0]);
    usb_hcd_reset_endpoint(r.dev, &r.dev->ep0);
    KT_EXPECT_EQ(t, r.dev->toggle[0], 0xfffcu);
    KT_EXPECT_EQ(t, r.dev->toggle[1], 0xfffeu);
    struct {
        int speed, in, isoc, bytes;
        long ns;
    } times[] = {
        {USB_SPEED_FULL, 1, 0, 8, 16547},      {USB_SPEED_HIGH, 1, 0, 512, 10880},
        {USB_SPEED_LOW, 1, 0, 8, 117897},      {USB_SPEED_FULL, 1, 1, 1023, 806166},
        {USB_SPEED_SUPER, 1, 0, 512, -1},
    };
    for (auto& c : times) KT_EXPECT_EQ(t, usb_calc_bus_time(c.speed, c.in, c.isoc, c.bytes), c.ns);
}

namespace {

// Blocks in use in the controller's pool of that name, or -1.
int pool_in_use(device* controller, const char* name) {
    static char text[4096];
    long n = dev_attr_pools_show_for_tests(controller, text);
    if (n <= 0) return -1;
    text[n < long(sizeof text) ? n : long(sizeof text) - 1] = 0;
    const size_t len = strlen(name);
    for (const char* line = text; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : nullptr) {
        unsigned in_use;
        if (!strncmp(line, name, len) && line[len] == ' ' && sscanf(line + len, "%u", &in_use) == 1)
            return int(in_use);
    }
    return -1;
}

}  // namespace

// Small buffers come from the pool whose blocks fit them, large ones from
// coherent memory; a controller without DMA gets plain memory.
KTEST_SUITE(hcd_buffer_pools) {
    rig r(&direct_driver);
    KT_ASSERT(t, r.ok);
    // The pools' file needs the controller's directory.
    KT_ASSERT(t, device_add(&r.controller) == 0);
    KT_ASSERT(t, hcd_buffer_create(r.hcd) == 0);
    dma_addr_t small_dma = 0, large_dma = 0;
    void* small = usb_alloc_coherent(r.dev, 33, GFP_KERNEL, &small_dma);
    void* large = usb_alloc_coherent(r.dev, 3000, GFP_KERNEL, &large_dma);
    // No 32-byte pool: an 8-byte buffer gets a block of its own cache lines.
    dma_addr_t tiny_dma = 0;
    void* tiny = usb_alloc_coherent(r.dev, 8, GFP_KERNEL, &tiny_dma);
    KT_EXPECT(t, small && large && tiny);
    KT_EXPECT_EQ(t, pool_in_use(&r.controller, "buffer-128"), 2);
    KT_EXPECT_EQ(t, pool_in_use(&r.controller, "buffer-32"), -1);
    KT_EXPECT_EQ(t, pool_in_use(&r.controller, "buffer-2048"), 0);
    KT_EXPECT_EQ(t, small_dma % 128, 0u);
    KT_EXPECT_EQ(t, tiny_dma % 128, 0u);
    usb_free_coherent(r.dev, 8, tiny, tiny_dma);
    usb_free_coherent(r.dev, 33, small, small_dma);
    usb_free_coherent(r.dev, 3000, large, large_dma);
    KT_EXPECT_EQ(t, pool_in_use(&r.controller, "buffer-128"), 0);
    hcd_buffer_destroy(r.hcd);
    KT_EXPECT_EQ(t, pool_in_use(&r.controller, "buffer-128"), -1);

    r.controller.dma_mask = nullptr;
    KT_ASSERT(t, hcd_buffer_create(r.hcd) == 0);
    KT_EXPECT(t, r.hcd->pool[0] == nullptr);
    void* pio = usb_alloc_coherent(r.dev, 33, GFP_KERNEL, &small_dma);
    KT_EXPECT(t, pio != nullptr);
    KT_EXPECT(t, small_dma == ~dma_addr_t(0));
    usb_free_coherent(r.dev, 33, pio, small_dma);
    r.controller.dma_mask = &r.mask;
    device_del(&r.controller);
}
