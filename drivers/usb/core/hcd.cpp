// The host-controller framework: controller records and their references,
// URBs handed to the controller driver with their buffers mapped for DMA,
// cancels, and finished URBs given back to their submitters, from two
// tasklets per controller (periodic transfers first) when the driver asks.
#include <asm/dma-mapping.h>
#include <asm/bitops.h>
#include <ulvek/bug.h>
#include <ulvek/delay.h>
#include <ulvek/dmapool.h>
#include <ulvek/errno.h>
#include <asm/irqflags.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/printk.h>
#include <ulvek/scatterlist.h>
#include <ulvek/slab.h>
#include <ulvek/usb/hcd.h>
#include <ulvek/vmalloc.h>
#include <ulvek/jiffies.h>
#include <ulvek/moduleparam.h>
#include <ulvek/string.h>
#include <ulvek/suspend.h>
#include <ulvek/sysfs.h>
#include <ulvek/utsname.h>

#include "core.h"
#include <ulvek/export.h>

// Carries URBs between their submitters and a controller driver and plays the device side of the
// root hub in software. usb_hcd_submit_urb takes a reference and a use count, maps the buffers and
// calls the driver, or answers a root-hub URB here; usb_hcd_giveback_urb ends the trip, directly
// or through a tasklet, and __usb_hcd_giveback_urb unmaps, completes and drops both counts.
// usb_add_hcd and usb_remove_hcd bring a controller up and down in mirrored order. Where locks
// nest, hcd_root_hub_lock is taken before hcd_urb_list_lock and before a tasklet's own lock.
DEFINE_MUTEX(usb_port_peer_mutex);
unsigned long usb_hcds_loaded;
DEFINE_MUTEX(usb_bus_list_lock);
constinit list_link usb_bus_list = LIST_HEAD_INIT(usb_bus_list);

int usb_rh_urb_dequeue(usb_hcd* hcd, urb* u, int status);
int rh_urb_enqueue(usb_hcd* hcd, urb* u);
DECLARE_WAIT_QUEUE_HEAD(usb_kill_urb_queue);

namespace {

// Guards: every endpoint's URB queue and the URBs' unlinked status.
DEFINE_SPINLOCK(hcd_urb_list_lock);
// Makes an unlink's use-count test and its device reference one step.
DEFINE_SPINLOCK(hcd_urb_unlink_lock);
// Guards: every controller's status_urb and root-hub registered bit
// against the interrupt path.
DEFINE_SPINLOCK(hcd_root_hub_lock);

u64 busmap;  // bus numbers in use; guards: usb_bus_list_lock

// -1: devices are authorised unless the controller is wireless.
int authorized_default = -1;
module_param_prefixed(usbcore, authorized_default, authorized_default, int, 0644);

void usb_giveback_urb_bh(unsigned long data);
void rh_timer_func(unsigned long data);
void hcd_resume_work(work_item* work);

void init_giveback_urb_bh(giveback_urb_bh* bh) {
    bh->running = false;
    spin_lock_init(&bh->lock);
    INIT_LIST_HEAD(&bh->head);
    tasklet_init(&bh->bh, usb_giveback_urb_bh, reinterpret_cast<unsigned long>(bh));
    bh->completing_ep = nullptr;
}

bool is_root_hub(const usb_device* udev) { return !udev->parent; }

// Killers wait for an URB whose submission or completion has ended.
void urb_left_controller(urb* u) {
    // The count must fall before the wakeup: a waiter woken earlier would still find the URB in
    // use and go back to sleep with nobody left to wake it.
    atomic_dec(&u->use_count);
    if (atomic_read(&u->reject)) wake_up(&usb_kill_urb_queue);
}

void __usb_hcd_giveback_urb(urb* u) {
    usb_hcd* hcd = bus_to_hcd(u->dev->bus);
    // Read before the URB is unanchored, because the same anchor is needed again after the
    // completion to let its wakeups resume.
    usb_anchor* anchor = u->anchor;
    int status = u->unlinked;

    u->hcpriv = nullptr;
    // A short transfer is turned into an error only if the submitter asked for that and no other
    // status is set. With 64 bytes wanted and 10 received, URB_SHORT_NOT_OK turns 0 into
    // -EREMOTEIO.
    if ((u->transfer_flags & URB_SHORT_NOT_OK) && u->actual_length < u->transfer_buffer_length && !status)
        status = -EREMOTEIO;
    if (hcd->driver->unmap_urb_for_dma)
        hcd->driver->unmap_urb_for_dma(hcd, u);
    else
        usb_hcd_unmap_urb_for_dma(hcd, u);
    // A waiter on the anchor must not wake between the unanchoring and
    // the end of the completion.
    usb_anchor_suspend_wakeups(anchor);
    usb_unanchor_urb(u);
    u->status = status;
    unsigned long flags;
    // The tasklet arrives here with interrupts on, a controller driver may arrive with them off.
    // Completion handlers run with them off either way, and the caller's state is put back
    // afterwards.
    local_irq_save(flags);
    u->complete(u);
    local_irq_restore(flags);
    usb_anchor_resume_wakeups(anchor);
    // Comes after the completion, so that whoever waits for the use count knows the handler has
    // returned. The reference taken at submission is dropped last, since a woken waiter may
    // release its own at once.
    urb_left_controller(u);
    usb_free_urb(u);
}

void usb_giveback_urb_bh(unsigned long data) {
    auto* bh = reinterpret_cast<giveback_urb_bh*>(data);
    list_link local;
    spin_lock_irq(&bh->lock);
    bh->running = true;
    // Takes the whole queue over to a private list so that completions run without the lock. URBs
    // queued meanwhile land on bh->head and are picked up by the next round, which is why
    // usb_hcd_giveback_urb need not schedule the tasklet while running is set.
    while (!list_empty(&bh->head)) {
        INIT_LIST_HEAD(&local);
        list_splice_init(&bh->head, &local);
        spin_unlock_irq(&bh->lock);
        while (!list_empty(&local)) {
            urb* u = list_first_entry(&local, urb, urb_list);
            // Unlinked before the completion, because the handler may submit the same URB again
            // and its list link must then be free.
            list_del_init(&u->urb_list);
            bh->completing_ep = u->ep;
            __usb_hcd_giveback_urb(u);
            bh->completing_ep = nullptr;
        }
        spin_lock_irq(&bh->lock);
    }
    // Cleared under the same lock hold that saw the queue empty. An URB added after this point
    // finds running false and schedules the tasklet, so none is left behind.
    bh->running = false;
    spin_unlock_irq(&bh->lock);
}

int unlink1(usb_hcd* hcd, urb* u, int status) {
    if (is_root_hub(u->dev)) return usb_rh_urb_dequeue(hcd, u, status);
    return hcd->driver->urb_dequeue(hcd, u, status);
}

dma_data_direction urb_dir(const urb* u) {
    return (u->transfer_flags & URB_DIR_IN) ? DMA_FROM_DEVICE : DMA_TO_DEVICE;
}

// Runs when the last reference goes. The bandwidth mutex is shared by both records of a pair, so
// the record that is not the primary leaves it alone. The peer's pointers back to this record are
// cleared under usb_port_peer_mutex, so that nobody following them reaches freed memory.
void hcd_release(kref* k) {
    usb_hcd* hcd = container_of(k, usb_hcd, kref);
    mutex_lock(&usb_port_peer_mutex);
    if (usb_hcd_is_primary_hcd(hcd)) kfree(hcd->bandwidth_mutex);
    if (usb_hcd* peer = hcd->shared_hcd) {
        peer->shared_hcd = nullptr;
        if (peer->primary_hcd == hcd) peer->primary_hcd = nullptr;
    }
    mutex_unlock(&usb_port_peer_mutex);
    kfree(hcd);
}

}  // namespace

usb_hcd* usb_create_shared_hcd(const hc_driver* driver, device* dev, const char* bus_name, usb_hcd* primary) {
    // The driver's private area of hcd_priv_size bytes follows the record in the same zeroed
    // block, so fields not set below start as 0 or null and one kfree releases both.
    auto* hcd = static_cast<usb_hcd*>(kzalloc(sizeof(usb_hcd) + driver->hcd_priv_size, GFP_KERNEL));
    if (!hcd) return nullptr;
    if (!primary) {
        hcd->bandwidth_mutex = static_cast<::mutex*>(kmalloc(sizeof(::mutex), GFP_KERNEL));
        if (!hcd->bandwidth_mutex) {
            kfree(hcd);
            return nullptr;
        }
        mutex_init(hcd->bandwidth_mutex);
        // Only the primary becomes the device's driver data; usb_hcd_platform_shutdown reads it
        // back from there, so shutdown is called on the primary record.
        dev_set_drvdata(dev, hcd);
    } else {
        mutex_lock(&usb_port_peer_mutex);
        hcd->bandwidth_mutex = primary->bandwidth_mutex;
        hcd->primary_hcd = primary;
        // The primary points to itself once it has a partner. usb_hcd_is_primary_hcd accepts
        // either null or a self pointer, so it gives the right answer both before and after a
        // second record is attached.
        primary->primary_hcd = primary;
        hcd->shared_hcd = primary;
        primary->shared_hcd = hcd;
        mutex_unlock(&usb_port_peer_mutex);
    }
    kref_init(&hcd->kref);
    usb_bus* bus = &hcd->self;
    bus->busnum = -1;
    bus->devnum_next = 1;
    mutex_init(&bus->usb_address0_mutex);
    INIT_LIST_HEAD(&bus->bus_list);
    bus->controller = dev;
    bus->bus_name = bus_name;
    // Without a DMA mask on the controller, usb_hcd_map_urb_for_dma maps nothing and the driver
    // gets plain buffer addresses.
    bus->uses_dma = dev->dma_mask != nullptr;
    setup_timer(&hcd->rh_timer, rh_timer_func, reinterpret_cast<unsigned long>(hcd));
    INIT_WORK(&hcd->wakeup_work, hcd_resume_work);
    hcd->driver = driver;
    hcd->speed = driver->flags & HCD_MASK;
    hcd->product_desc = driver->product_desc ? driver->product_desc : "USB Host Controller";
    init_giveback_urb_bh(&hcd->high_prio_bh);
    init_giveback_urb_bh(&hcd->low_prio_bh);
    return hcd;
}

usb_hcd* usb_create_hcd(const hc_driver* driver, device* dev, const char* bus_name) {
    return usb_create_shared_hcd(driver, dev, bus_name, nullptr);
}

usb_hcd* usb_get_hcd(usb_hcd* hcd) {
    if (hcd) kref_get(&hcd->kref);
    return hcd;
}

void usb_put_hcd(usb_hcd* hcd) {
    if (hcd) kref_put(&hcd->kref, hcd_release);
}

bool usb_hcd_is_primary_hcd(usb_hcd* hcd) { return !hcd->primary_hcd || hcd->primary_hcd == hcd; }

void usb_hcd_platform_shutdown(device* pdev) {
    auto* hcd = static_cast<usb_hcd*>(dev_get_drvdata(pdev));
    if (hcd && hcd->driver->shutdown) hcd->driver->shutdown(hcd);
}

irqreturn_t usb_hcd_irq(int, void* cookie) {
    auto* hcd = static_cast<usb_hcd*>(cookie);
    // A dead controller, or one whose registers can't be reached, must not be touched. Reporting
    // the interrupt as not ours lets other handlers on a shared line have it.
    if (test_bit(HCD_FLAG_DEAD, &hcd->flags) || !test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags)) return IRQ_RET_NONE;
    return hcd->driver->irq(hcd) == IRQ_RET_NONE ? IRQ_RET_NONE : IRQ_RET_HANDLED;
}

// Puts an URB on its endpoint's queue, or says why it may not go there. The tests and the
// insertion share one lock hold, so the tests that usb_hcd_flush_endpoint makes under the lock see
// the queue either before or after the URB. The lock is taken without disabling interrupts, so the
// caller must have them off already. A refused URB is left off the queue and its unlinked status
// is not changed.
int usb_hcd_link_urb_to_ep(usb_hcd* hcd, urb* u) {
    int rc = 0;
    spin_lock(&hcd_urb_list_lock);
    if (atomic_read(&u->reject))
        rc = -EPERM;
    else if (!u->ep->enabled)
        rc = -ENOENT;
    else if (!u->dev->can_submit)
        rc = -EHOSTUNREACH;
    else if (!test_bit(HCD_FLAG_RH_RUNNING, &hcd->flags))
        rc = -ESHUTDOWN;
    else {
        u->unlinked = 0;
        list_add_tail(&u->urb_list, &u->ep->urb_list);
    }
    spin_unlock(&hcd_urb_list_lock);
    return rc;
}

// Marks a queued URB as cancelled with the given status. Returns -EIDRM if it is no longer on its
// endpoint's queue and -EBUSY if a cancel has already begun, so the first status given is the one
// the submitter sees.
int usb_hcd_check_unlink_urb(usb_hcd*, urb* u, int status) {
    // Only URBs on their endpoint's queue can be cancelled.
    list_link* pos;
    bool queued = false;
    list_for_each(pos, &u->ep->urb_list) if (pos == &u->urb_list) {
        queued = true;
        break;
    }
    if (!queued) return -EIDRM;
    if (u->unlinked) return -EBUSY;
    u->unlinked = status;
    return 0;
}

void usb_hcd_unlink_urb_from_ep(usb_hcd*, urb* u) {
    spin_lock(&hcd_urb_list_lock);
    // The link is reinitialised and not just removed, because usb_hcd_giveback_urb uses the same
    // link next to queue the URB for a tasklet.
    list_del_init(&u->urb_list);
    spin_unlock(&hcd_urb_list_lock);
}

void usb_hcd_giveback_urb(usb_hcd* hcd, urb* u, int status) {
    // An earlier cancel keeps its status; otherwise the transfer's own result is parked in
    // unlinked, from where __usb_hcd_giveback_urb takes it, perhaps later in the tasklet.
    if (!u->unlinked) u->unlinked = status;
    // Root-hub URBs go through the tasklet even if the driver did not ask for it: they are given
    // back with hcd_root_hub_lock held, and a completion that submitted again from there would try
    // to take that lock a second time.
    if (!hcd_uses_bh(hcd) && !is_root_hub(u->dev)) {
        __usb_hcd_giveback_urb(u);
        return;
    }
    bool high = usb_pipeisoc(u->pipe) || usb_pipeint(u->pipe);
    giveback_urb_bh* bh = high ? &hcd->high_prio_bh : &hcd->low_prio_bh;
    spin_lock(&bh->lock);
    list_add_tail(&u->urb_list, &bh->head);
    bool running = bh->running;
    spin_unlock(&bh->lock);
    // A running tasklet tests its queue again under the lock before it stops, so it will find this
    // URB without being scheduled.
    if (running) return;
    if (high)
        tasklet_hi_schedule(&bh->bh);
    else
        tasklet_schedule(&bh->bh);
}

void usb_hcd_unmap_urb_setup_for_dma(usb_hcd* hcd, urb* u) {
    if (u->transfer_flags & URB_SETUP_MAP_SINGLE)
        mips_dma_unmap_single(hcd->self.controller, u->setup_dma, sizeof(usb_setup_packet), DMA_TO_DEVICE);
    // The flags record what is mapped, so clearing them makes a second unmap do nothing. A
    // root-hub URB never had them set by the mapping code, and its unmapping is a no-op for the
    // same reason.
    u->transfer_flags &= ~(URB_SETUP_MAP_SINGLE | URB_SETUP_MAP_LOCAL);
}
EXPORT_SYMBOL(usb_hcd_unmap_urb_setup_for_dma);

void usb_hcd_unmap_urb_for_dma(usb_hcd* hcd, urb* u) {
    usb_hcd_unmap_urb_setup_for_dma(hcd, u);
    device* dev = hcd->self.controller;
    dma_data_direction dir = urb_dir(u);
    if (u->transfer_flags & URB_DMA_MAP_SG)
        dma_unmap_sg(dev, u->sg, u->num_sgs, dir);
    else if (u->transfer_flags & URB_DMA_MAP_PAGE)
        dma_unmap_page(dev, u->transfer_dma, u->transfer_buffer_length, dir);
    else if (u->transfer_flags & URB_DMA_MAP_SINGLE)
        mips_dma_unmap_single(dev, u->transfer_dma, u->transfer_buffer_length, dir);
    u->transfer_flags &= ~(URB_DMA_MAP_SG | URB_DMA_MAP_PAGE | URB_DMA_MAP_SINGLE | URB_MAP_LOCAL);
}
EXPORT_SYMBOL(usb_hcd_unmap_urb_for_dma);

// Maps the setup packet and then the data buffer, setting one flag for each success; the unmap
// functions go by these flags alone. The buffer is taken as a scatter list if num_sgs is set, as a
// page if only sg is set, and as a plain address otherwise. On failure nothing stays mapped, so
// the caller has nothing to undo.
int usb_hcd_map_urb_for_dma(usb_hcd* hcd, urb* u, gfp_t) {
    device* dev = hcd->self.controller;
    if (usb_pipecontrol(u->pipe)) {
        if (hcd->self.uses_pio_for_control) return 0;
        if (hcd->self.uses_dma) {
            u->setup_dma = mips_dma_map_single(dev, u->setup_packet, sizeof(usb_setup_packet), DMA_TO_DEVICE);
            if (mips_dma_mapping_error(dev, u->setup_dma)) return -EAGAIN;
            u->transfer_flags |= URB_SETUP_MAP_SINGLE;
        }
    }
    // No mapping is needed for an empty transfer, for a buffer the submitter has already mapped,
    // or for a controller without DMA. A setup packet mapped above stays mapped and is released at
    // giveback.
    if (!u->transfer_buffer_length || (u->transfer_flags & URB_NO_TRANSFER_DMA_MAP) || !hcd->self.uses_dma) return 0;
    // Controllers here reach all of memory; none keeps buffers of its own.
    dma_data_direction dir = urb_dir(u);
    int rc = 0;
    if (u->num_sgs) {
        if (usb_pipeisoc(u->pipe)) {
            WARN_ON(1);
            rc = -EINVAL;
        } else {
            int n = dma_map_sg(dev, u->sg, u->num_sgs, dir);
            if (n <= 0) {
                rc = -EAGAIN;
            } else {
                u->transfer_flags |= URB_DMA_MAP_SG;
                // The mapping may merge neighbouring entries: 4 entries that become 3 give
                // num_mapped_sgs 3. The driver walks the mapped count, while unmapping must be
                // given the original num_sgs.
                if (n != u->num_sgs) u->transfer_flags |= URB_DMA_SG_COMBINED;
                u->num_mapped_sgs = n;
            }
        }
    } else if (u->sg) {
        u->transfer_dma = dma_map_page(dev, sg_page(u->sg), u->sg->data_offset, u->transfer_buffer_length, dir);
        if (mips_dma_mapping_error(dev, u->transfer_dma))
            rc = -EAGAIN;
        else
            u->transfer_flags |= URB_DMA_MAP_PAGE;
    } else if (is_vmalloc_addr(u->transfer_buffer)) {
        // Memory from vmalloc need not be physically contiguous, so a single mapping can't
        // describe it; the submission fails and does not start a wrong transfer.
        WARN_ONCE(1, "transfer buffer not dma capable\n");
        rc = -EAGAIN;
    } else {
        u->transfer_dma = mips_dma_map_single(dev, u->transfer_buffer, u->transfer_buffer_length, dir);
        if (mips_dma_mapping_error(dev, u->transfer_dma))
            rc = -EAGAIN;
        else
            u->transfer_flags |= URB_DMA_MAP_SINGLE;
    }
    // A failed data mapping set no flag of its own, so only the setup packet has to be released.
    if (rc) usb_hcd_unmap_urb_setup_for_dma(hcd, u);
    return rc;
}
EXPORT_SYMBOL(usb_hcd_map_urb_for_dma);

// On success the reference and the use count belong to the URB's trip and are dropped in
// __usb_hcd_giveback_urb, which can happen before this function returns. On failure they are
// dropped here and the completion handler is not called. A caller that needs the URB after a
// successful return must hold its own reference.
int usb_hcd_submit_urb(urb* u, gfp_t mem_flags) {
    usb_hcd* hcd = bus_to_hcd(u->dev->bus);
    usb_get_urb(u);
    atomic_inc(&u->use_count);
    atomic_inc(&u->dev->urbnum);
    int rc;
    if (is_root_hub(u->dev)) {
        rc = rh_urb_enqueue(hcd, u);
    } else {
        rc = hcd->driver->map_urb_for_dma ? hcd->driver->map_urb_for_dma(hcd, u, mem_flags)
                                           : usb_hcd_map_urb_for_dma(hcd, u, mem_flags);
        if (!rc) {
            rc = hcd->driver->urb_enqueue(hcd, u, mem_flags);
            // The driver refused an URB that is already mapped, so the mapping is undone through
            // the same choice of driver hook or default as it was made.
            if (rc) {
                if (hcd->driver->unmap_urb_for_dma)
                    hcd->driver->unmap_urb_for_dma(hcd, u);
                else
                    usb_hcd_unmap_urb_for_dma(hcd, u);
            }
        }
    }
    if (rc) {
        // Brings the URB back to its state before the call, so that it can be submitted again.
        // urbnum is taken back as well, since it counts only submissions that were accepted.
        u->hcpriv = nullptr;
        INIT_LIST_HEAD(&u->urb_list);
        atomic_dec(&u->dev->urbnum);
        urb_left_controller(u);
        usb_free_urb(u);
    }
    return rc;
}

int usb_hcd_unlink_urb(urb* u, int status) {
    unsigned long flags;
    usb_device* udev = nullptr;
    spin_lock_irqsave(&hcd_urb_unlink_lock, flags);
    // A positive use count means the URB has not finished, so its device pointer still holds. The
    // device reference taken under the lock keeps the device and its bus usable for the cancel,
    // even if the URB completes in the middle of it.
    if (atomic_read(&u->use_count) > 0) udev = usb_get_dev(u->dev);
    spin_unlock_irqrestore(&hcd_urb_unlink_lock, flags);
    if (!udev) return -EIDRM;
    usb_hcd* hcd = bus_to_hcd(udev->bus);
    int rc = unlink1(hcd, u, status);
    usb_put_dev(udev);
    // A cancel that has been started reports -EINPROGRESS, since the URB finishes later through
    // its completion. Another value, such as -EIDRM or -EBUSY, says that this call started none.
    return rc ? rc : -EINPROGRESS;
}

int usb_hcd_get_frame_number(usb_device* udev) {
    usb_hcd* hcd = bus_to_hcd(udev->bus);
    if (!test_bit(HCD_FLAG_RH_RUNNING, &hcd->flags)) return -ESHUTDOWN;
    return hcd->driver->get_frame_number(hcd);
}

void usb_hcd_flush_endpoint(usb_device* udev, usb_endpoint* ep) {
    if (!ep) return;
    // First start a cancel of every URB not already being cancelled ...
rescan:
    spin_lock_irq(&hcd_urb_list_lock);
    urb* u;
    list_for_each_entry(u, &ep->urb_list, urb_list) {
        if (u->unlinked) continue;
        // The reference keeps the URB alive once the lock is dropped, as it may complete at any
        // moment. The queue may change too, so the walk starts over; URBs with a cancel under way
        // are passed by on the next round.
        usb_get_urb(u);
        spin_unlock_irq(&hcd_urb_list_lock);
        usb_hcd_unlink_urb(u, -ESHUTDOWN);
        usb_free_urb(u);
        goto rescan;
    }
    // ... then wait for each one's completion, newest first.
    while (!list_empty(&ep->urb_list)) {
        // The reference is again taken under the lock, because usb_kill_urb sleeps and the URB may
        // be given back before it starts waiting.
        u = usb_get_urb(list_last_entry(&ep->urb_list, urb, urb_list));
        spin_unlock_irq(&hcd_urb_list_lock);
        usb_kill_urb(u);
        usb_free_urb(u);
        spin_lock_irq(&hcd_urb_list_lock);
    }
    spin_unlock_irq(&hcd_urb_list_lock);
    (void)udev;
}

void usb_hcd_disable_endpoint(usb_device* udev, usb_endpoint* ep) {
    usb_hcd* hcd = bus_to_hcd(udev->bus);
    if (hcd->driver->endpoint_disable) hcd->driver->endpoint_disable(hcd, ep);
}

void usb_hcd_reset_endpoint(usb_device* udev, usb_endpoint* ep) {
    usb_hcd* hcd = bus_to_hcd(udev->bus);
    if (hcd->driver->endpoint_reset) {
        hcd->driver->endpoint_reset(hcd, ep);
        return;
    }
    int num = usb_endpoint_num(&ep->desc);
    bool in = ep->desc.bEndpointAddress & USB_DIR_IN;
    bool control = usb_endpoint_type(&ep->desc) == USB_ENDPOINT_XFER_CONTROL;
    // The driver has no reset of its own, so the data toggles kept in the device are cleared:
    // index 0 holds the IN bits and index 1 the OUT bits. Address 0x81 clears bit 1 of toggle[0];
    // a control endpoint works both ways and clears its bit in both.
    if (in || control) udev->toggle[0] &= ~(1u << num);
    if (!in || control) udev->toggle[1] &= ~(1u << num);
}

void usb_hcd_synchronize_unlinks(usb_device*) {
    // The empty section has a purpose: once the lock has been had, any usb_hcd_unlink_urb that was
    // between its use-count test and its device reference has finished both.
    spin_lock_irq(&hcd_urb_unlink_lock);
    spin_unlock_irq(&hcd_urb_unlink_lock);
}

int usb_hcd_find_raw_port_number(usb_hcd* hcd, int port1) {
    return hcd->driver->find_raw_port_number ? hcd->driver->find_raw_port_number(hcd, port1) : port1;
}

long usb_calc_bus_time(int speed, int is_input, int isoc, int bytecount) {
    // The division comes first and cuts off the fraction. A full-speed bulk transfer of 64 bytes
    // gives 56 * 64 / 6 = 597, then 8354 * (31 + 5970) / 1000 = 50132, plus 10107 makes 60239 ns.
    // A speed not listed gives -1.
    long bit_time = 56L * bytecount / 6;
    switch (speed) {
        case USB_SPEED_LOW:
            return is_input ? 67667L * (31 + 10 * bit_time) / 1000 + 65726
                            : 66700L * (31 + 10 * bit_time) / 1000 + 65773;
        case USB_SPEED_FULL:
            return 8354L * (31 + 10 * bit_time) / 1000 + (isoc ? (is_input ? 8268 : 7265) : 10107);
        case USB_SPEED_HIGH:
            return (2083L * bit_time + (isoc ? 639481 : 922769)) / 1000 + 5;
        default:
            return -1;
    }
}

// --- The root hub: descriptors and standard requests answered here ---------

namespace {

// Our vendor number for root hubs; products 1, 2, 3 by generation.
constexpr u16 kRootHubVendor = 0x3ffe;

constexpr u8 usb11_rh_dev_descriptor[18] = {18, 1, 0x10, 0x01, 9, 0, 0, 64, u8(kRootHubVendor), kRootHubVendor >> 8,
                                            0x01, 0x00, 0x00, 0x04, 3, 2, 1, 1};
constexpr u8 usb2_rh_dev_descriptor[18] = {18, 1, 0x00, 0x02, 9, 0, 0, 64, u8(kRootHubVendor), kRootHubVendor >> 8,
                                           0x02, 0x00, 0x00, 0x04, 3, 2, 1, 1};
constexpr u8 usb25_rh_dev_descriptor[18] = {18, 1, 0x50, 0x02, 9, 0, 0, 0xFF, u8(kRootHubVendor),
                                            kRootHubVendor >> 8, 0x02, 0x00, 0x00, 0x04, 3, 2, 1, 1};
constexpr u8 usb3_rh_dev_descriptor[18] = {18, 1, 0x00, 0x03, 9, 0, 3, 9, u8(kRootHubVendor), kRootHubVendor >> 8,
                                           0x03, 0x00, 0x00, 0x04, 3, 2, 1, 1};
constexpr u8 fs_rh_config_descriptor[25] = {9, 2, 0x19, 0, 1, 1, 0, 0xC0, 0,   9, 4, 0, 0, 1, 9, 0, 0,
                                            0, 7, 5, 0x81, 3, 2, 0, 0xFF};
constexpr u8 hs_rh_config_descriptor[25] = {9, 2, 0x19, 0, 1, 1, 0, 0xC0, 0,   9, 4, 0, 0, 1, 9, 0, 0,
                                            0, 7, 5, 0x81, 3, 4, 0, 0x0C};
constexpr u8 ss_rh_config_descriptor[31] = {9, 2, 0x1F, 0, 1, 1, 0, 0xC0, 0, 9, 4, 0, 0, 1, 9, 0, 0, 0,
                                            7, 5, 0x81, 3, 4, 0, 0x0C, 6, 0x30, 0, 0, 2, 0};
constexpr u8 langids[4] = {4, 3, 0x09, 0x04};

// A string descriptor of `s` in at most `len` bytes; returns the bytes.
unsigned ascii2desc(const char* s, u8* buf, unsigned len) {
    // Two header bytes and two per character, with no terminator: "ab" gives 6 and the bytes 6, 3,
    // 'a', 0, 'b', 0. The first byte tells the full length even when len cuts the copy short, so
    // the host can ask again for the rest. The cap of 254 leaves room for 126 characters.
    unsigned n = (strlen(s) + 1) * 2;
    if (n > 254) n = 254;
    if (len > n) len = n;
    unsigned t = 0;
    for (unsigned i = 0; i < len; ++i) {
        u8 b;
        if (i == 0) b = u8(n);
        else if (i == 1) b = USB_DT_STRING;
        else if (i % 2 == 0) b = u8(s[(i - 2) / 2]);
        else b = 0;
        buf[t++] = b;
    }
    return t;
}

unsigned rh_string(int id, const usb_hcd* hcd, u8* data, unsigned len) {
    char buf[100];
    const char* s;
    switch (id) {
    case 0:
        if (len > 4) len = 4;
        memcpy(data, langids, len);
        return len;
    case 1: s = hcd->self.bus_name; break;
    case 2: s = hcd->product_desc; break;
    case 3:
        // The text is cut to fit the local buffer, which must stay in scope until ascii2desc has
        // copied from it below.
        snprintf(buf, sizeof buf, "%s %s %s", init_uts_ns.sysname, init_uts_ns.release, hcd->driver->description);
        s = buf;
        break;
    default: return 0;
    }
    return ascii2desc(s, data, len);
}

// A control request to the root hub, answered before the submission returns.
int rh_call_control(usb_hcd* hcd, urb* u) {
    unsigned long flags;
    spin_lock_irqsave(&hcd_root_hub_lock, flags);
    int status = usb_hcd_link_urb_to_ep(hcd, u);
    spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
    if (status) return status;
    u->hcpriv = hcd;

    auto* cmd = reinterpret_cast<usb_setup_packet*>(u->setup_packet);
    // Joins request type and request into one number to switch on: type 0x80 and request 0x06
    // become 0x8006.
    const u16 typeReq = u16(cmd->bRequestType << 8 | cmd->bRequest);
    const u16 wValue = cmd->wValue, wIndex = cmd->wIndex, wLength = cmd->wLength;
    unsigned len = 0;
    u8* tbuf = nullptr;
    if (wLength > u->transfer_buffer_length) {
        status = -EPIPE;
    } else {
        // At least 15 bytes even for a shorter request, because the hub descriptor is built and
        // adjusted here at up to that size and cut to wLength only at the end. The buffer is
        // zeroed, so bytes that nobody fills read as 0.
        tbuf = static_cast<u8*>(kzalloc(wLength > 15 ? wLength : 15, GFP_ATOMIC));
        if (!tbuf) {
            spin_lock_irqsave(&hcd_root_hub_lock, flags);
            usb_hcd_unlink_urb_from_ep(hcd, u);
            spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
            u->hcpriv = nullptr;
            // The URB was linked but never answered, so it is taken off the queue again and the
            // error goes back through the submission; there is no giveback, and usb_hcd_submit_urb
            // drops the counts.
            return -ENOMEM;
        }
        u->actual_length = 0;
        device* rhdev = &hcd->self.root_hub->dev;
        const u8* bufp = tbuf;
        switch (typeReq) {
        case 0x8000:  // GET_STATUS, device
            tbuf[0] = u8((device_may_wakeup(rhdev) ? 2 : 0) | 1);
            tbuf[1] = 0;
            len = 2;
            break;
        case 0x0001:  // CLEAR_FEATURE, device
            if (wValue == 1) device_set_wakeup_enable(rhdev, false);
            else status = -EPIPE;
            break;
        case 0x0003:  // SET_FEATURE, device
            if (wValue == 1 && device_can_wakeup(rhdev)) device_set_wakeup_enable(rhdev, true);
            else status = -EPIPE;
            break;
        case 0x8008:  // GET_CONFIGURATION
            tbuf[0] = 1;
            len = 1;
            break;
        case 0x0009:  // SET_CONFIGURATION
        case 0x0005:  // SET_ADDRESS
        case 0x000B:  // SET_INTERFACE
            break;
        case 0x8006:  // GET_DESCRIPTOR
            switch (wValue & 0xff00) {
            case USB_DT_DEVICE << 8:
                switch (hcd->speed) {
                case HCD_USB11: bufp = usb11_rh_dev_descriptor; break;
                case HCD_USB2: bufp = usb2_rh_dev_descriptor; break;
                case HCD_USB25: bufp = usb25_rh_dev_descriptor; break;
                case HCD_USB3: bufp = usb3_rh_dev_descriptor; break;
                default: status = -EPIPE; break;
                }
                if (status) break;
                len = 18;
                // The tables are constant, so the change is made in a copy. It needs a request
                // that reaches byte 6; a shorter one gets the unpatched table, whose first bytes
                // are the same.
                if (hcd->has_tt && wLength >= 7) {
                    // Patched in the work buffer, which holds only wLength bytes.
                    len = wLength < len ? wLength : len;
                    memcpy(tbuf, bufp, len);
                    tbuf[6] = 1;
                    bufp = tbuf;
                }
                break;
            case USB_DT_CONFIG << 8:
                switch (hcd->speed) {
                case HCD_USB11: bufp = fs_rh_config_descriptor; len = 25; break;
                case HCD_USB2:
                case HCD_USB25: bufp = hs_rh_config_descriptor; len = 25; break;
                case HCD_USB3: bufp = ss_rh_config_descriptor; len = 31; break;
                default: status = -EPIPE; break;
                }
                if (status) break;
                // Same scheme as for the device descriptor: the byte at index 7 is changed only in
                // the copy, and only if the request is long enough to include it.
                if (device_can_wakeup(rhdev) && wLength >= 8) {
                    len = wLength < len ? wLength : len;
                    memcpy(tbuf, bufp, len);
                    tbuf[7] |= 0x20;
                    bufp = tbuf;
                }
                break;
            case USB_DT_STRING << 8:
                // Strings 0 to 3 exist, even when asked for 0 bytes of them.
                if ((wValue & 0xff) < 4)
                    len = rh_string(wValue & 0xff, hcd, tbuf, wLength);
                else
                    status = -EPIPE;
                break;
            case USB_DT_BOS << 8:
                // The generic code has no answer for this descriptor, so the request joins the hub
                // requests and goes to the controller driver.
                goto nongeneric;
            default:
                status = -EPIPE;
            }
            break;
        case 0x800A:  // GET_INTERFACE
            tbuf[0] = 0;
            len = 1;
            break;
        case 0x8100:  // GET_STATUS, interface
            tbuf[0] = tbuf[1] = 0;
            len = 2;
            break;
        case 0x0101:  // CLEAR_FEATURE, interface
        case 0x0103:  // SET_FEATURE, interface
            break;
        default:
        nongeneric: {
            if (!hcd->driver->hub_control) { status = -EPIPE; break; }
            // A negative result becomes the URB's status and a positive one is the length of the
            // answer. For 0 the length follows from the request: 15 bytes for the hub descriptor,
            // 4 for a hub or port status, none for the others.
            int r = hcd->driver->hub_control(hcd, typeReq, wValue, wIndex, reinterpret_cast<char*>(tbuf), wLength);
            if (r < 0) {
                status = r;
            } else if (r > 0) {
                len = unsigned(r);
            } else if (typeReq == 0xA006) {  // GetHubDescriptor
                usb_hub_adjust_deviceremovable(hcd->self.root_hub, reinterpret_cast<usb_hub_descriptor*>(tbuf));
                len = 15;
            } else if (typeReq == 0xA000 || typeReq == 0xA300) {  // GetHubStatus, GetPortStatus
                len = 4;
            }
            break;
        }
        }
        if (status) len = 0;
        if (len) {
            // The answers above may be longer than what was asked for: a device descriptor of 18
            // bytes requested with wLength 8 is copied as 8. Errors have set len to 0 and copy
            // nothing.
            if (len > wLength) len = wLength;
            if (len > u->transfer_buffer_length) len = u->transfer_buffer_length;
            u->actual_length = len;
            memcpy(u->transfer_buffer, bufp, len);
        }
        kfree(tbuf);
    }
    spin_lock_irqsave(&hcd_root_hub_lock, flags);
    usb_hcd_unlink_urb_from_ep(hcd, u);
    // With the lock held the URB is only queued for the tasklet, so its handler does not run here.
    // A stalled request also ends this way: the submission returns 0 and the error arrives in the
    // completion.
    usb_hcd_giveback_urb(hcd, u, status);
    spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
    return 0;
}

// Rounds up to the next multiple, so that timers of several controllers expire together. With HZ
// 100 the step is 25: jiffies 60 gives 75, and 75 gives 100, never the present tick.
unsigned long next_quarter_second() { return (jiffies / (HZ / 4) + 1) * (HZ / 4); }

int rh_queue_status(usb_hcd* hcd, urb* u) {
    unsigned long flags;
    // One bit for the hub itself and one for each port: 7 ports fit in 1 byte, 8 need 2.
    unsigned len = 1 + (hcd->self.root_hub->maxchild / 8);
    spin_lock_irqsave(&hcd_root_hub_lock, flags);
    int rc;
    // There is one slot for a waiting status URB, so a second one is refused, as is a buffer too
    // small for the change bits.
    if (hcd->status_urb || u->transfer_buffer_length < len) {
        rc = -EINVAL;
    } else {
        rc = usb_hcd_link_urb_to_ep(hcd, u);
        if (!rc) {
            hcd->status_urb = u;
            u->hcpriv = hcd;
            // Without the new polling the timer runs as long as a status URB waits. With it a poll
            // is started only if an earlier change found no URB to carry it; the timer is then due
            // at once and reads the status again.
            if (!hcd->uses_new_polling)
                mod_timer(&hcd->rh_timer, next_quarter_second());
            else if (test_bit(HCD_FLAG_POLL_PENDING, &hcd->flags))
                mod_timer(&hcd->rh_timer, jiffies);
        }
    }
    spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
    return rc;
}

void rh_timer_func(unsigned long data) { usb_hcd_poll_rh_status(reinterpret_cast<usb_hcd*>(data)); }

// A suspended root hub signalled a wakeup: resume it, and its hub
// driver finds the port that asked.
void hcd_resume_work(work_item* work) {
    usb_hcd* hcd = container_of(work, usb_hcd, wakeup_work);
    (void)usb_remote_wakeup(hcd->self.root_hub);
}

}  // namespace

int rh_urb_enqueue(usb_hcd* hcd, urb* u) {
    if (usb_endpoint_xfer_int(&u->ep->desc)) return rh_queue_status(hcd, u);
    if (usb_endpoint_xfer_control(&u->ep->desc)) return rh_call_control(hcd, u);
    return -EINVAL;
}

int usb_rh_urb_dequeue(usb_hcd* hcd, urb* u, int status) {
    unsigned long flags;
    spin_lock_irqsave(&hcd_root_hub_lock, flags);
    int rc = usb_hcd_check_unlink_urb(hcd, u, status);
    // A control request is answered inside its own submission, which gives the URB back itself, so
    // marking it is enough. A status URB may wait without end and is given back here; the test
    // against status_urb makes sure that this path and the poll don't both do it.
    if (!rc && !usb_endpoint_xfer_control(&u->ep->desc)) {
        if (!hcd->uses_new_polling) del_timer(&hcd->rh_timer);
        if (u == hcd->status_urb) {
            hcd->status_urb = nullptr;
            usb_hcd_unlink_urb_from_ep(hcd, u);
            usb_hcd_giveback_urb(hcd, u, status);
        }
    }
    spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
    return rc;
}

// Asks the driver for port changes and, if there are some, completes the waiting status URB with
// them. It runs from the timer and is also called directly once the root hub is up. After
// rh_pollable has been cleared it returns before touching the driver.
void usb_hcd_poll_rh_status(usb_hcd* hcd) {
    if (!hcd->rh_pollable) return;
    if (!hcd->uses_new_polling && !hcd->status_urb) return;
    char buffer[6];
    int length = hcd->driver->hub_status_data(hcd, buffer);
    unsigned long flags;
    if (length > 0) {
        spin_lock_irqsave(&hcd_root_hub_lock, flags);
        if (urb* u = hcd->status_urb) {
            clear_bit(HCD_FLAG_POLL_PENDING, &hcd->flags);
            hcd->status_urb = nullptr;
            u->actual_length = u32(length);
            memcpy(u->transfer_buffer, buffer, length);
            usb_hcd_unlink_urb_from_ep(hcd, u);
            usb_hcd_giveback_urb(hcd, u, 0);
        } else {
            length = 0;
            // Nobody is waiting for the change, so it is remembered: rh_queue_status sees the bit
            // and polls again as soon as an URB arrives.
            set_bit(HCD_FLAG_POLL_PENDING, &hcd->flags);
        }
        spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
    }
    // With the new polling the driver decides through its flag whether the timer goes on.
    // Otherwise it is set again only while an URB still waits and nothing was delivered; the next
    // status URB starts it anew.
    if (hcd->uses_new_polling ? test_bit(HCD_FLAG_POLL_RH, &hcd->flags) : (length == 0 && hcd->status_urb))
        mod_timer(&hcd->rh_timer, next_quarter_second());
}

// --- Controller registration and death --------------------------------------

namespace {

int usb_register_bus(usb_bus* bus) {
    mutex_lock(&usb_bus_list_lock);
    int busnum = 0;
    // Takes the lowest free number from 1 to 63, bit n of busmap standing for bus n. With 1 and 2
    // in use and 3 free the new bus becomes 3. Bit 0 is never handed out, so 0 can mean that none
    // was found.
    for (int n = 1; n < 64; ++n)
        if (!(busmap & (u64(1) << n))) {
            busnum = n;
            break;
        }
    if (!busnum) {
        printk(KERN_ERR "%s: too many buses\n", "usbcore");
        mutex_unlock(&usb_bus_list_lock);
        return -E2BIG;
    }
    busmap |= u64(1) << busnum;
    bus->busnum = busnum;
    list_add(&bus->bus_list, &usb_bus_list);
    mutex_unlock(&usb_bus_list_lock);
    usb_notify_add_bus(bus);
    dev_info(bus->controller, "new USB bus registered, assigned bus number %d\n", busnum);
    return 0;
}

void usb_deregister_bus(usb_bus* bus) {
    dev_info(bus->controller, "USB bus %d deregistered\n", bus->busnum);
    mutex_lock(&usb_bus_list_lock);
    list_del(&bus->bus_list);
    mutex_unlock(&usb_bus_list_lock);
    // The number stays reserved until the listeners have been told, so a new bus can't take it
    // while they still know the old one by it.
    usb_notify_remove_bus(bus);
    // Not atomic: another controller's registration may be choosing a number.
    mutex_lock(&usb_bus_list_lock);
    busmap &= ~(u64(1) << bus->busnum);
    mutex_unlock(&usb_bus_list_lock);
}

int register_root_hub(usb_hcd* hcd) {
    device* parent_dev = hcd->self.controller;
    usb_device* usb_dev = hcd->self.root_hub;
    // The root hub is not given an address by a request on the wire: it is always 1, the next
    // device starts at 2, and bit 1 of the map marks it as taken.
    usb_dev->devnum = 1;
    hcd->self.devnum_next = 2;
    memset(hcd->self.devmap, 0, sizeof hcd->self.devmap);
    hcd->self.devmap[0] = 1u << 1;
    usb_set_device_state(usb_dev, USB_STATE_ADDRESS);
    mutex_lock(&usb_bus_list_lock);
    usb_dev->ep0.desc.wMaxPacketSize = 64;
    int rc = usb_get_device_descriptor(usb_dev, USB_DT_DEVICE_SIZE);
    if (rc != USB_DT_DEVICE_SIZE) {
        mutex_unlock(&usb_bus_list_lock);
        dev_err(parent_dev, "can't read %s device descriptor %d\n", dev_name(&usb_dev->dev), rc);
        return rc < 0 ? rc : -EMSGSIZE;
    }
    rc = usb_new_device(usb_dev);
    if (rc) {
        dev_err(parent_dev, "can't register root hub for %s, %d\n", dev_name(&usb_dev->dev), rc);
    } else {
        spin_lock_irq(&hcd_root_hub_lock);
        hcd->rh_registered = 1;
        spin_unlock_irq(&hcd_root_hub_lock);
        // If the controller died before rh_registered was set, mark_dead skipped the hub. Doing it
        // again now marks the root hub as not attached and wakes the hub driver for it.
        if (test_bit(HCD_FLAG_DEAD, &hcd->flags)) usb_hc_died(hcd);
    }
    mutex_unlock(&usb_bus_list_lock);
    return rc;
}

// The authorisation new devices of this bus get; the root hub carries it.
long show_authorized_default(device* dev, device_attr*, char* buf) {
    usb_hcd* hcd = bus_to_hcd(to_usb_device(dev)->bus);
    return snprintf(buf, PAGE_SIZE, "%u\n", unsigned(hcd->authorized_default));
}

long store_authorized_default(device* dev, device_attr*, const char* buf, size_t count) {
    char* end;
    unsigned long val = simple_strtoul(buf, &end, 10);
    // Input without a leading number is refused; any number but 0 means authorised, so "2" is
    // stored as 1. The new value is for later devices, nothing is done here to those already
    // connected.
    if (end == buf) return -EINVAL;
    bus_to_hcd(to_usb_device(dev)->bus)->authorized_default = val != 0;
    return long(count);
}

constinit device_attr dev_attr_authorized_default = {{"authorized_default", 0644}, show_authorized_default,
                                                     store_authorized_default};
constinit attribute* usb_bus_attrs[] = {&dev_attr_authorized_default.attr, nullptr};
constinit const attribute_group usb_bus_attr_group = {nullptr, nullptr, usb_bus_attrs, nullptr};

// Takes the root hub off the bus again; the caller holds a reference on it.
void disconnect_root_hub(usb_hcd* hcd, usb_device** rhdev) {
    // The order matters: clearing the flag makes usb_hcd_link_urb_to_ep refuse new URBs, and
    // clearing rh_registered under the lock stops usb_hcd_resume_root_hub from queueing more work.
    // Only then does cancelling the work leave none behind that could resume a hub being
    // disconnected.
    clear_bit(HCD_FLAG_RH_RUNNING, &hcd->flags);
    if (hcd->state & HC_STATE_RUNNING) hcd->state = HC_STATE_QUIESCING;
    spin_lock_irq(&hcd_root_hub_lock);
    hcd->rh_registered = 0;
    spin_unlock_irq(&hcd_root_hub_lock);
    cancel_work_sync(&hcd->wakeup_work);
    mutex_lock(&usb_bus_list_lock);
    usb_disconnect(rhdev);
    mutex_unlock(&usb_bus_list_lock);
}

void stop_polling(usb_hcd* hcd) {
    // Cleared before the timer is deleted, so that a poll starting from now on does nothing.
    // del_timer_sync also waits for a handler that is running, so this must not be called under a
    // lock which that handler takes, such as hcd_root_hub_lock.
    hcd->rh_pollable = 0;
    clear_bit(HCD_FLAG_POLL_RH, &hcd->flags);
    del_timer_sync(&hcd->rh_timer);
}

}  // namespace

// Brings a controller up in steps that build on each other: buffer pools, bus number, root-hub
// device, driver reset, interrupt, start, and last the root hub's registration, which already
// sends requests. Each error label undoes the steps done before it in reverse order, so a new step
// needs its undo at the matching place.
int usb_add_hcd(usb_hcd* hcd, unsigned irqnum, unsigned long irqflags) {
    device* cdev = hcd->self.controller;
    dev_info(cdev, "%s\n", hcd->product_desc);
    if (authorized_default == 0 || authorized_default == 1)
        hcd->authorized_default = authorized_default;
    else
        hcd->authorized_default = hcd->wireless ? 0 : 1;
    // Must be set before the interrupt is requested, since usb_hcd_irq turns interrupts away
    // without it.
    set_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags);

    int rc = hcd_buffer_create(hcd);
    if (rc) {
        dev_dbg(cdev, "pool alloc failed\n");
        return rc;
    }
    rc = usb_register_bus(&hcd->self);
    if (rc) {
        hcd_buffer_destroy(hcd);
        return rc;
    }
    usb_device* rhdev = usb_alloc_dev(nullptr, &hcd->self, 0);
    if (!rhdev) {
        dev_err(cdev, "unable to allocate root hub\n");
        rc = -ENOMEM;
        goto err_allocate_root_hub;
    }
    mutex_lock(&usb_port_peer_mutex);
    // Written under the peer mutex, as is the clearing later, so that code holding it sees either
    // no root hub or one that stays.
    hcd->self.root_hub = rhdev;
    mutex_unlock(&usb_port_peer_mutex);
    switch (hcd->speed) {
    case HCD_USB11: rhdev->speed = USB_SPEED_FULL; break;
    case HCD_USB2: rhdev->speed = USB_SPEED_HIGH; break;
    case HCD_USB25: rhdev->speed = USB_SPEED_WIRELESS; break;
    case HCD_USB3: rhdev->speed = USB_SPEED_SUPER; break;
    default: rc = -EINVAL; goto err_set_rh_speed;
    }
    device_set_wakeup_capable(&rhdev->dev, true);
    set_bit(HCD_FLAG_RH_RUNNING, &hcd->flags);
    if (hcd->driver->reset && (rc = hcd->driver->reset(hcd)) < 0) {
        dev_err(cdev, "can't setup: %d\n", rc);
        goto err_hcd_driver_setup;
    }
    hcd->rh_pollable = 1;

    // Only the primary of a pair requests the interrupt. An irqnum of 0 means that there is none
    // to request, and hcd->irq then stays 0, by which the cleanup knows not to free it.
    if (usb_hcd_is_primary_hcd(hcd) && irqnum) {
        if (hcd->driver->irq) {
            snprintf(hcd->irq_descr, sizeof hcd->irq_descr, "%s:usb%d", hcd->driver->description,
                     hcd->self.busnum);
            rc = request_irq(irqnum, usb_hcd_irq, irqflags, hcd->irq_descr, hcd);
            if (rc) {
                dev_err(cdev, "request interrupt %d failed\n", irqnum);
                goto err_request_irq;
            }
            hcd->irq = irqnum;
            dev_info(cdev, "irq %d, %s 0x%08llx\n", irqnum, (hcd->driver->flags & HCD_MEMORY) ? "io mem" : "io base",
                     (unsigned long long)hcd->rsrc_start);
        } else {
            hcd->irq = 0;
            if (hcd->rsrc_start)
                dev_info(cdev, "%s 0x%08llx\n", (hcd->driver->flags & HCD_MEMORY) ? "io mem" : "io base",
                         (unsigned long long)hcd->rsrc_start);
        }
    }
    hcd->state = HC_STATE_RUNNING;
    rc = hcd->driver->start(hcd);
    if (rc < 0) {
        dev_err(cdev, "startup error %d\n", rc);
        goto err_hcd_driver_start;
    }
    rc = register_root_hub(hcd);
    if (rc) goto err_register_root_hub;
    rc = sysfs_create_group(&rhdev->dev.kobj, &usb_bus_attr_group);
    if (rc < 0) {
        printk(KERN_ERR "Cannot register USB bus sysfs attributes: %d\n", rc);
        usb_device* rh = rhdev;
        // usb_disconnect gets the address of a pointer, so it is given a copy and an extra
        // reference; rhdev stays valid for the usb_put_dev at the end of the cleanup.
        usb_get_dev(rh);
        disconnect_root_hub(hcd, &rh);
        goto err_register_root_hub;
    }
    if (hcd->uses_new_polling && test_bit(HCD_FLAG_POLL_RH, &hcd->flags)) usb_hcd_poll_rh_status(hcd);
    return 0;

err_register_root_hub:
err_hcd_driver_start:
    stop_polling(hcd);
    if (hcd->driver->stop) hcd->driver->stop(hcd);
    hcd->state = HC_STATE_HALT;
    // Done a second time because a caller already past its rh_pollable test may have set the timer
    // again while the driver was stopping.
    stop_polling(hcd);
    if (usb_hcd_is_primary_hcd(hcd) && hcd->irq) {
        free_irq(irqnum, hcd);
        hcd->irq = 0;
    }
err_request_irq:
err_hcd_driver_setup:
err_set_rh_speed:
    mutex_lock(&usb_port_peer_mutex);
    hcd->self.root_hub = nullptr;
    mutex_unlock(&usb_port_peer_mutex);
    usb_put_dev(rhdev);
err_allocate_root_hub:
    usb_deregister_bus(&hcd->self);
    hcd_buffer_destroy(hcd);
    return rc;
}

// Undoes usb_add_hcd from the end: the root hub and the devices below it go while the controller
// still works, then the driver is stopped, and only then are the interrupt, the bus number and the
// pools released. The pools come last because buffers may be in use until the devices are gone.
void usb_remove_hcd(usb_hcd* hcd) {
    usb_device* rhdev = hcd->self.root_hub;
    dev_info(hcd->self.controller, "remove, state %x\n", hcd->state);
    usb_get_dev(rhdev);
    sysfs_remove_group(&rhdev->dev.kobj, &usb_bus_attr_group);
    disconnect_root_hub(hcd, &rhdev);
    stop_polling(hcd);
    if (hcd->driver->stop) hcd->driver->stop(hcd);
    hcd->state = HC_STATE_HALT;
    stop_polling(hcd);
    if (usb_hcd_is_primary_hcd(hcd) && hcd->irq) {
        free_irq(hcd->irq, hcd);
        hcd->irq = 0;
    }
    usb_deregister_bus(&hcd->self);
    hcd_buffer_destroy(hcd);
    mutex_lock(&usb_port_peer_mutex);
    // Read again from the record because disconnect_root_hub was handed the address of rhdev. The
    // put drops the reference held since usb_alloc_dev; the one taken above was for the
    // disconnect.
    usb_device* rh = hcd->self.root_hub;
    hcd->self.root_hub = nullptr;
    mutex_unlock(&usb_port_peer_mutex);
    usb_put_dev(rh);
}

namespace {

// No URB gets through any more; the hub driver disconnects what hangs below.
// Caller holds hcd_root_hub_lock.
void mark_dead(usb_hcd* hcd) {
    clear_bit(HCD_FLAG_RH_RUNNING, &hcd->flags);
    set_bit(HCD_FLAG_DEAD, &hcd->flags);
    // Before registration there is no hub driver to wake, so only the flags are set;
    // register_root_hub looks at HCD_FLAG_DEAD and comes back for the rest.
    if (hcd->rh_registered) {
        clear_bit(HCD_FLAG_POLL_RH, &hcd->flags);
        usb_set_device_state(hcd->self.root_hub, USB_STATE_NOTATTACHED);
        usb_kick_hub_wq(hcd->self.root_hub);
    }
}

}  // namespace

void usb_hc_died(usb_hcd* hcd) {
    dev_err(hcd->self.controller, "HC died; cleaning up\n");
    unsigned long flags;
    spin_lock_irqsave(&hcd_root_hub_lock, flags);
    mark_dead(hcd);
    // The second instance of a shared controller dies with the first.
    if (usb_hcd_is_primary_hcd(hcd) && hcd->shared_hcd) mark_dead(hcd->shared_hcd);
    spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
}

// Stages the endpoints to drop and add with the driver, then asks it once whether the result fits.
// With neither a new configuration nor a current setting everything is dropped; with a new
// configuration all endpoints are replaced; otherwise one interface goes from cur_alt to new_alt.
// A driver without check_bandwidth accepts any change.
int usb_hcd_alloc_bandwidth(usb_device* udev, usb_config* new_config, usb_altsetting* cur_alt,
                            usb_altsetting* new_alt) {
    usb_hcd* hcd = bus_to_hcd(udev->bus);
    const hc_driver* d = hcd->driver;
    if (!d->check_bandwidth) return 0;
    int ret = 0;
    auto drop_all = [&]() {
        // Starts at 1 because endpoint 0 belongs to every configuration and is never dropped. The
        // first error ends the loop and is kept in ret for the code below.
        for (int i = 1; i < 16 && !ret; ++i) {
            if (usb_endpoint* ep = udev->ep_out[i]) ret = d->drop_endpoint(hcd, udev, ep);
            if (usb_endpoint* ep = udev->ep_in[i]; ep && !ret) ret = d->drop_endpoint(hcd, udev, ep);
        }
    };
    auto add_alt = [&](usb_altsetting* alt) {
        for (int j = 0; j < alt->desc.bNumEndpoints && !ret; ++j) ret = d->add_endpoint(hcd, udev, &alt->endpoint[j]);
    };
    if (!new_config && !cur_alt) {
        drop_all();
    } else if (new_config) {
        drop_all();
        for (int i = 0; i < new_config->desc.bNumInterfaces && !ret; ++i) {
            usb_intf_altsettings* c = new_config->intf_cache[i];
            usb_altsetting* alt = nullptr;
            // Settings need not be stored in the order of their numbers, so number 0 is searched
            // for; the first entry serves if there is none.
            for (unsigned k = 0; k < c->num_altsetting; ++k)
                if (c->altsetting[k].desc.bAlternateSetting == 0) alt = &c->altsetting[k];
            add_alt(alt ? alt : &c->altsetting[0]);
        }
    } else {
        usb_interface* iface = usb_ifnum_to_if(udev, cur_alt->desc.bInterfaceNumber);
        if (!iface) return -EINVAL;
        // During a reset the device is back in its default setting, so setting 0 is what has to be
        // dropped, whatever cur_alt says.
        if (iface->resetting_device) {
            cur_alt = usb_altnum_to_altsetting(iface, 0);
            if (!cur_alt) cur_alt = &iface->altsetting[0];
        }
        for (int j = 0; j < cur_alt->desc.bNumEndpoints && !ret; ++j)
            ret = d->drop_endpoint(hcd, udev, &cur_alt->endpoint[j]);
        add_alt(new_alt);
    }
    if (!ret) ret = d->check_bandwidth(hcd, udev);
    // Any failure, in a drop, an add or the check itself, discards what was staged, so the driver
    // keeps the endpoints it had before.
    if (ret && d->reset_bandwidth) d->reset_bandwidth(hcd, udev);
    return ret;
}

void usb_hcd_resume_root_hub(usb_hcd* hcd) {
    unsigned long flags;
    spin_lock_irqsave(&hcd_root_hub_lock, flags);
    // The resume itself sleeps and is left to the work item, so this can be called with interrupts
    // off. The test under the lock pairs with disconnect_root_hub, which clears the bit before it
    // cancels the work.
    if (hcd->rh_registered) {
        set_bit(HCD_FLAG_WAKEUP_PENDING, &hcd->flags);
        queue_work(pm_wq, &hcd->wakeup_work);
    }
    spin_unlock_irqrestore(&hcd_root_hub_lock, flags);
}

// While a root port signals resume the root hub must not suspend under it.
void usb_hcd_start_port_resume(usb_bus* bus, int portnum) {
    const unsigned bit = 1u << portnum;
    // One bit per port, port 3 being 1 << 3 = 8, makes repeated calls harmless: a port takes one
    // runtime reference on the root hub when its bit is first set, and usb_hcd_end_port_resume
    // gives it back only if the bit is still there.
    if (!(bus->resuming_ports & bit)) {
        bus->resuming_ports |= bit;
        pm_runtime_get_noresume(&bus->root_hub->dev);
    }
}

void usb_hcd_end_port_resume(usb_bus* bus, int portnum) {
    const unsigned bit = 1u << portnum;
    if (bus->resuming_ports & bit) {
        bus->resuming_ports &= ~bit;
        pm_runtime_put_noidle(&bus->root_hub->dev);
    }
}

// --- Bulk streams ------------------------------------------------------------------
//
// A SuperSpeed feature: a controller without both stream operations, or a
// device below SuperSpeed, has none.

namespace {

bool streams_possible(usb_hcd* hcd, usb_device* dev) {
    return hcd->driver->alloc_streams && hcd->driver->free_streams && dev->speed == USB_SPEED_SUPER;
}

}  // namespace

int usb_alloc_streams(usb_interface* intf, usb_endpoint** eps, unsigned num_eps, unsigned num_streams,
                      gfp_t mem_flags) {
    usb_device* dev = interface_to_usbdev(intf);
    usb_hcd* hcd = bus_to_hcd(dev->bus);
    if (!streams_possible(hcd, dev)) return -EINVAL;
    if (dev->state < USB_STATE_CONFIGURED) return -ENODEV;
    // All endpoints are checked before the driver is called, so a wrong one fails the request as a
    // whole. An endpoint that already has streams must have them freed first.
    for (unsigned i = 0; i < num_eps; ++i)
        if (!usb_endpoint_xfer_bulk(&eps[i]->desc) || eps[i]->streams) return -EINVAL;
    int ret = hcd->driver->alloc_streams(hcd, dev, eps, num_eps, num_streams, mem_flags);
    if (ret < 0) return ret;
    // The driver's own count is stored and returned, and callers must go by it and not by
    // num_streams. The nonzero value also marks the endpoint as having streams.
    for (unsigned i = 0; i < num_eps; ++i) eps[i]->streams = ret;
    return ret;
}

int usb_free_streams(usb_interface* intf, usb_endpoint** eps, unsigned num_eps, gfp_t mem_flags) {
    usb_device* dev = interface_to_usbdev(intf);
    usb_hcd* hcd = bus_to_hcd(dev->bus);
    if (!streams_possible(hcd, dev)) return -EINVAL;
    for (unsigned i = 0; i < num_eps; ++i)
        if (!eps[i] || !eps[i]->streams) return -EINVAL;
    int ret = hcd->driver->free_streams(hcd, dev, eps, num_eps, mem_flags);
    // If the driver can't free them the counts stay, so the endpoints still show as having streams
    // and the call can be repeated.
    if (ret < 0) return ret;
    for (unsigned i = 0; i < num_eps; ++i) eps[i]->streams = 0;
    return ret;
}

// --- Buffer pools --------------------------------------------------------------
//
// Small transfer buffers come from four pools per controller so that an
// 8-byte report buffer does not take a coherent page of its own.

namespace {

// A size of 0 is a pool not made (usb_init_pool_max).
constinit size_t pool_max[HCD_BUFFER_POOLS] = {32, 128, 512, 2048};

// A controller that neither does DMA nor has local memory moves data by
// programmed I/O: plain memory serves it.
bool is_pio(const usb_hcd* hcd) {
    return !hcd->self.controller->dma_mask && !(hcd->driver->flags & HCD_LOCAL_MEM);
}

// Picks the smallest pool that fits: 100 bytes go to the 128-byte pool, index 1, and 3000 fit in
// none, giving -1. With the 32-byte pool turned off an 8-byte buffer goes to index 1 too. The
// table must not change while buffers are out, since freeing repeats this choice.
int pool_index(size_t size) {
    for (int i = 0; i < HCD_BUFFER_POOLS; ++i)
        if (pool_max[i] && size <= pool_max[i]) return i;
    return -1;
}

}  // namespace

// Blocks smaller than the allocator's own alignment would share a cache
// line between two buffers the devices write: no 32-byte pool.
void usb_init_pool_max() { pool_max[0] = 0; }

int hcd_buffer_create(usb_hcd* hcd) {
    if (is_pio(hcd)) return 0;
    for (int i = 0; i < HCD_BUFFER_POOLS; ++i) {
        if (!pool_max[i]) continue;
        char name[16];
        snprintf(name, sizeof name, "buffer-%d", int(pool_max[i]));
        // The pool's block size is also its alignment, so each block starts at a multiple of its
        // own size.
        hcd->pool[i] = dma_pool_create(name, hcd->self.controller, pool_max[i], pool_max[i], 0);
        if (!hcd->pool[i]) {
            // Pools not yet made are null in the zeroed record and are skipped, so the same
            // function cleans up after a partial start.
            hcd_buffer_destroy(hcd);
            return -ENOMEM;
        }
    }
    return 0;
}

void hcd_buffer_destroy(usb_hcd* hcd) {
    for (dma_pool*& pool : hcd->pool) {
        if (pool) dma_pool_destroy(pool);
        pool = nullptr;
    }
}

void* hcd_buffer_alloc(usb_bus* bus, size_t size, gfp_t mem_flags, dma_addr_t* dma) {
    usb_hcd* hcd = bus_to_hcd(bus);
    if (is_pio(hcd)) {
        *dma = ~dma_addr_t(0);
        // There is no bus address for plain memory, so all ones is stored as a mark that it must
        // not be used for DMA.
        return kmalloc(size, mem_flags);
    }
    const int i = pool_index(size);
    if (i >= 0) return dma_pool_alloc(hcd->pool[i], mem_flags, dma);
    return dma_alloc_coherent(hcd->self.controller, size, dma, mem_flags);
}

// The size must be the one given at allocation, because it alone decides where the block goes back
// to: 100 bytes freed as 200 would be handed to the 512-byte pool.
void hcd_buffer_free(usb_bus* bus, size_t size, void* addr, dma_addr_t dma) {
    if (!addr) return;
    usb_hcd* hcd = bus_to_hcd(bus);
    if (is_pio(hcd)) {
        kfree(addr);
        return;
    }
    const int i = pool_index(size);
    if (i >= 0)
        dma_pool_free(hcd->pool[i], addr, dma);
    else
        dma_free_coherent(hcd->self.controller, size, addr, dma);
}

void* usb_alloc_coherent(usb_device* dev, size_t size, gfp_t mem_flags, dma_addr_t* dma) {
    if (!dev || !dev->bus) return nullptr;
    return hcd_buffer_alloc(dev->bus, size, mem_flags, dma);
}

void usb_free_coherent(usb_device* dev, size_t size, void* addr, dma_addr_t dma) {
    if (dev && dev->bus && addr) hcd_buffer_free(dev->bus, size, addr, dma);
}

// --- Bus power states -------------------------------------------------------

int hcd_bus_suspend(usb_device* rhdev, pm_message_t) {
    usb_hcd* hcd = bus_to_hcd(rhdev->bus);
    if (test_bit(HCD_FLAG_DEAD, &hcd->flags)) return 0;
    if (!hcd->driver->bus_suspend) return -ENOENT;
    const int old_state = hcd->state;
    // Cleared before the driver is called, so that no new URB is linked while the bus is going
    // down; the failure path below sets it again.
    clear_bit(HCD_FLAG_RH_RUNNING, &hcd->flags);
    hcd->state = HC_STATE_QUIESCING;
    int status = hcd->driver->bus_suspend(hcd);
    if (status == 0) {
        usb_set_device_state(rhdev, USB_STATE_SUSPENDED);
        hcd->state = HC_STATE_SUSPENDED;
        if (rhdev->do_remote_wakeup) {
            // A port change that raced the suspend wakes the bus at once.
            char buffer[6];
            // A positive length means that a port has changed. The bus is resumed and -EBUSY tells
            // the caller that the suspend did not hold.
            if (hcd->driver->hub_status_data(hcd, buffer) > 0) {
                (void)hcd_bus_resume(rhdev, pm_message{PM_EVENT_RESUME | PM_EVENT_AUTO});
                return -EBUSY;
            }
        }
        return 0;
    }
    spin_lock_irq(&hcd_root_hub_lock);
    // If the controller died during the attempt, the state mark_dead left must stand; setting the
    // running flag again would let URBs through to dead hardware.
    if (!test_bit(HCD_FLAG_DEAD, &hcd->flags)) {
        set_bit(HCD_FLAG_RH_RUNNING, &hcd->flags);
        hcd->state = old_state;
    }
    spin_unlock_irq(&hcd_root_hub_lock);
    dev_dbg(&rhdev->dev, "bus %s fail, err %d\n", "suspend", status);
    return status;
}

int hcd_bus_resume(usb_device* rhdev, pm_message_t msg) {
    (void)msg;
    usb_hcd* hcd = bus_to_hcd(rhdev->bus);
    if (test_bit(HCD_FLAG_DEAD, &hcd->flags)) return 0;
    if (!hcd->driver->bus_resume) return -ENOENT;
    // The bus is already running, so there is nothing to wake, and the driver's resume is not
    // called twice.
    if (test_bit(HCD_FLAG_RH_RUNNING, &hcd->flags)) return 0;
    const int old_state = hcd->state;
    hcd->state = HC_STATE_RESUMING;
    int status = hcd->driver->bus_resume(hcd);
    clear_bit(HCD_FLAG_WAKEUP_PENDING, &hcd->flags);
    if (status == 0) {
        bool child_awake = false;
        spin_lock_irq(&hcd_root_hub_lock);
        // Tested under the lock that usb_hc_died holds, so a death during the resume is not
        // overwritten with a running state. The root hub returns to configured or address state
        // depending on whether it has a configuration.
        if (!test_bit(HCD_FLAG_DEAD, &hcd->flags)) {
            usb_set_device_state(rhdev, rhdev->actconfig ? USB_STATE_CONFIGURED : USB_STATE_ADDRESS);
            set_bit(HCD_FLAG_RH_RUNNING, &hcd->flags);
            hcd->state = HC_STATE_RUNNING;
        }
        spin_unlock_irq(&hcd_root_hub_lock);
        for (int port1 = 1; port1 <= rhdev->maxchild; ++port1) {
            usb_device* child = usb_hub_find_child(rhdev, port1);
            if (child && child->state != USB_STATE_SUSPENDED && child->state != USB_STATE_NOTATTACHED)
                child_awake = true;
        }
        // Resume recovery for the devices that never slept.
        if (child_awake) msleep(10);
        return 0;
    }
    hcd->state = old_state;
    dev_dbg(&rhdev->dev, "bus %s fail, err %d\n", "resume", status);
    // A bus that can't be resumed is of no more use, so the controller is declared dead and its
    // devices are disconnected. With -ESHUTDOWN the driver has said that it is down already.
    if (status != -ESHUTDOWN) usb_hc_died(hcd);
    return status;
}

void usb_root_hub_lost_power(usb_device* rhdev) {
    dev_warn(&rhdev->dev, "root hub lost power or was reset\n");
    // Only notes the loss; the hub and its devices are dealt with when the root hub is next
    // resumed.
    rhdev->reset_resume = 1;
}
