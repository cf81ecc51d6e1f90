// The host-controller framework: controller records and their references,
// URBs handed to the controller driver with their buffers mapped for DMA,
// cancels, and finished URBs given back to their submitters, from two
// tasklets per controller (periodic transfers first) when the driver asks.
#include <asm/dma-mapping.h>
#include <asm/bitops.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <asm/irqflags.h>
#include <ulvek/printk.h>
#include <ulvek/scatterlist.h>
#include <ulvek/slab.h>
#include <ulvek/usb/hcd.h>
#include <ulvek/vmalloc.h>

DEFINE_MUTEX(usb_port_peer_mutex);
DECLARE_WAIT_QUEUE_HEAD(usb_kill_urb_queue);

namespace {

// Guards: every endpoint's URB queue and the URBs' unlinked status.
DEFINE_SPINLOCK(hcd_urb_list_lock);
// Makes an unlink's use-count test and its device reference one step.
DEFINE_SPINLOCK(hcd_urb_unlink_lock);

void giveback_bh(unsigned long data);

void init_giveback_urb_bh(giveback_urb_bh* bh) {
    bh->running = false;
    spin_lock_init(&bh->lock);
    INIT_LIST_HEAD(&bh->head);
    tasklet_init(&bh->bh, giveback_bh, reinterpret_cast<unsigned long>(bh));
    bh->completing_ep = nullptr;
}

bool is_root_hub(const usb_device* udev) { return !udev->parent; }

// Killers wait for an URB whose submission or completion has ended.
void urb_left_controller(urb* u) {
    atomic_dec(&u->use_count);
    if (atomic_read(&u->reject)) wake_up(&usb_kill_urb_queue);
}

void complete_urb(urb* u) {
    usb_hcd* hcd = bus_to_hcd(u->dev->bus);
    usb_anchor* anchor = u->anchor;
    int status = u->unlinked;

    u->hcpriv = nullptr;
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
    local_irq_save(flags);
    u->complete(u);
    local_irq_restore(flags);
    usb_anchor_resume_wakeups(anchor);
    urb_left_controller(u);
    usb_free_urb(u);
}

void giveback_bh(unsigned long data) {
    auto* bh = reinterpret_cast<giveback_urb_bh*>(data);
    list_link local;
    spin_lock_irq(&bh->lock);
    bh->running = true;
    while (!list_empty(&bh->head)) {
        INIT_LIST_HEAD(&local);
        list_splice_init(&bh->head, &local);
        spin_unlock_irq(&bh->lock);
        while (!list_empty(&local)) {
            urb* u = list_first_entry(&local, urb, urb_list);
            list_del_init(&u->urb_list);
            bh->completing_ep = u->ep;
            complete_urb(u);
            bh->completing_ep = nullptr;
        }
        spin_lock_irq(&bh->lock);
    }
    bh->running = false;
    spin_unlock_irq(&bh->lock);
}

int unlink1(usb_hcd* hcd, urb* u, int status) {
    // The root hub's own requests are answered at once and never queued.
    if (is_root_hub(u->dev)) return -EIDRM;
    return hcd->driver->urb_dequeue(hcd, u, status);
}

dma_data_direction urb_dir(const urb* u) {
    return (u->transfer_flags & URB_DIR_IN) ? DMA_FROM_DEVICE : DMA_TO_DEVICE;
}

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
    auto* hcd = static_cast<usb_hcd*>(kzalloc(sizeof(usb_hcd) + driver->hcd_priv_size, GFP_KERNEL));
    if (!hcd) return nullptr;
    if (!primary) {
        hcd->bandwidth_mutex = static_cast<::mutex*>(kmalloc(sizeof(::mutex), GFP_KERNEL));
        if (!hcd->bandwidth_mutex) {
            kfree(hcd);
            return nullptr;
        }
        mutex_init(hcd->bandwidth_mutex);
        dev_set_drvdata(dev, hcd);
    } else {
        mutex_lock(&usb_port_peer_mutex);
        hcd->bandwidth_mutex = primary->bandwidth_mutex;
        hcd->primary_hcd = primary;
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
    bus->uses_dma = dev->dma_mask != nullptr;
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
    if (test_bit(HCD_FLAG_DEAD, &hcd->flags) || !test_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->flags)) return IRQ_RET_NONE;
    return hcd->driver->irq(hcd) == IRQ_RET_NONE ? IRQ_RET_NONE : IRQ_RET_HANDLED;
}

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
    list_del_init(&u->urb_list);
    spin_unlock(&hcd_urb_list_lock);
}

void usb_hcd_giveback_urb(usb_hcd* hcd, urb* u, int status) {
    if (!u->unlinked) u->unlinked = status;
    if (!hcd_uses_bh(hcd) && !is_root_hub(u->dev)) {
        complete_urb(u);
        return;
    }
    bool high = usb_pipeisoc(u->pipe) || usb_pipeint(u->pipe);
    giveback_urb_bh* bh = high ? &hcd->high_prio_bh : &hcd->low_prio_bh;
    spin_lock(&bh->lock);
    list_add_tail(&u->urb_list, &bh->head);
    bool running = bh->running;
    spin_unlock(&bh->lock);
    if (running) return;
    if (high)
        tasklet_hi_schedule(&bh->bh);
    else
        tasklet_schedule(&bh->bh);
}

void usb_hcd_unmap_urb_setup_for_dma(usb_hcd* hcd, urb* u) {
    if (u->transfer_flags & URB_SETUP_MAP_SINGLE)
        mips_dma_unmap_single(hcd->self.controller, u->setup_dma, sizeof(usb_ctrlrequest), DMA_TO_DEVICE);
    u->transfer_flags &= ~(URB_SETUP_MAP_SINGLE | URB_SETUP_MAP_LOCAL);
}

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

int usb_hcd_map_urb_for_dma(usb_hcd* hcd, urb* u, gfp_t) {
    device* dev = hcd->self.controller;
    if (usb_pipecontrol(u->pipe)) {
        if (hcd->self.uses_pio_for_control) return 0;
        if (hcd->self.uses_dma) {
            u->setup_dma = mips_dma_map_single(dev, u->setup_packet, sizeof(usb_ctrlrequest), DMA_TO_DEVICE);
            if (mips_dma_mapping_error(dev, u->setup_dma)) return -EAGAIN;
            u->transfer_flags |= URB_SETUP_MAP_SINGLE;
        }
    }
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
        WARN_ONCE(1, "transfer buffer not dma capable\n");
        rc = -EAGAIN;
    } else {
        u->transfer_dma = mips_dma_map_single(dev, u->transfer_buffer, u->transfer_buffer_length, dir);
        if (mips_dma_mapping_error(dev, u->transfer_dma))
            rc = -EAGAIN;
        else
            u->transfer_flags |= URB_DMA_MAP_SINGLE;
    }
    if (rc) usb_hcd_unmap_urb_setup_for_dma(hcd, u);
    return rc;
}

int usb_hcd_submit_urb(urb* u, gfp_t mem_flags) {
    usb_hcd* hcd = bus_to_hcd(u->dev->bus);
    usb_get_urb(u);
    atomic_inc(&u->use_count);
    atomic_inc(&u->dev->urbnum);
    int rc;
    if (is_root_hub(u->dev)) {
        // The root hub's requests are emulated; nothing here answers them yet.
        rc = -EINVAL;
    } else {
        rc = hcd->driver->map_urb_for_dma ? hcd->driver->map_urb_for_dma(hcd, u, mem_flags)
                                           : usb_hcd_map_urb_for_dma(hcd, u, mem_flags);
        if (!rc) {
            rc = hcd->driver->urb_enqueue(hcd, u, mem_flags);
            if (rc) {
                if (hcd->driver->unmap_urb_for_dma)
                    hcd->driver->unmap_urb_for_dma(hcd, u);
                else
                    usb_hcd_unmap_urb_for_dma(hcd, u);
            }
        }
    }
    if (rc) {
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
    if (atomic_read(&u->use_count) > 0) udev = usb_get_dev(u->dev);
    spin_unlock_irqrestore(&hcd_urb_unlink_lock, flags);
    if (!udev) return -EIDRM;
    usb_hcd* hcd = bus_to_hcd(udev->bus);
    int rc = unlink1(hcd, u, status);
    usb_put_dev(udev);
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
        usb_get_urb(u);
        spin_unlock_irq(&hcd_urb_list_lock);
        usb_hcd_unlink_urb(u, -ESHUTDOWN);
        usb_free_urb(u);
        goto rescan;
    }
    // ... then wait for each one's completion, newest first.
    while (!list_empty(&ep->urb_list)) {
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
    if (in || control) udev->toggle[0] &= ~(1u << num);
    if (!in || control) udev->toggle[1] &= ~(1u << num);
}

void usb_hcd_synchronize_unlinks(usb_device*) {
    spin_lock_irq(&hcd_urb_unlink_lock);
    spin_unlock_irq(&hcd_urb_unlink_lock);
}

int usb_hcd_find_raw_port_number(usb_hcd* hcd, int port1) {
    return hcd->driver->find_raw_port_number ? hcd->driver->find_raw_port_number(hcd, port1) : port1;
}

long usb_calc_bus_time(int speed, int is_input, int isoc, int bytecount) {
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
