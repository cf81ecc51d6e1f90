// Synchronous requests: control, bulk and interrupt transfers a caller
// waits for, scatter-gather requests, the standard requests of the USB
// core, and the host-side bookkeeping of configurations, interfaces and
// endpoints.
#include <ulvek/ctype.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/nls.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/scatterlist.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/usb/hcd.h>

#include "core.h"

namespace {

struct api_context {
    completion done;
    int status;
};

void usb_api_blocking_completion(urb* u) {
    auto* ctx = static_cast<api_context*>(u->context);
    ctx->status = u->status;
    complete(&ctx->done);
}

int usb_start_wait_urb(urb* u, int timeout, int* actual_length) {
    api_context ctx;
    init_completion(&ctx.done);
    u->context = &ctx;
    u->actual_length = 0;
    int retval = usb_submit_urb(u, GFP_NOIO);
    if (!retval) {
        unsigned long expire = timeout ? msecs_to_jiffies(unsigned(timeout)) : MAX_SCHEDULE_TIMEOUT;
        if (!wait_for_completion_timeout(&ctx.done, expire)) {
            usb_kill_urb(u);
            retval = ctx.status == -ENOENT ? -ETIMEDOUT : ctx.status;
        } else {
            retval = ctx.status;
        }
    }
    if (actual_length) *actual_length = int(u->actual_length);
    usb_free_urb(u);
    return retval;
}

}  // namespace

int usb_control_msg(usb_device* dev, unsigned pipe, u8 request, u8 requesttype, u16 value, u16 index, void* data,
                    u16 size, int timeout) {
    auto* dr = static_cast<usb_setup_packet*>(kmalloc(sizeof(usb_setup_packet), GFP_NOIO));
    if (!dr) return -ENOMEM;
    dr->bRequestType = requesttype;
    dr->bRequest = request;
    dr->wValue = value;
    dr->wIndex = index;
    dr->wLength = size;
    urb* u = usb_alloc_urb(0, GFP_NOIO);
    int ret;
    if (!u) {
        ret = -ENOMEM;
    } else {
        usb_fill_control_urb(u, dev, pipe, reinterpret_cast<u8*>(dr), data, size, usb_api_blocking_completion,
                             nullptr);
        int length = 0;
        ret = usb_start_wait_urb(u, timeout, &length);
        if (ret >= 0) ret = length;
    }
    kfree(dr);
    return ret;
}

int usb_bulk_msg(usb_device* dev, unsigned pipe, void* data, int len, int* actual_length, int timeout) {
    usb_endpoint* ep = usb_pipe_endpoint(dev, pipe);
    if (!ep || len < 0) return -EINVAL;
    urb* u = usb_alloc_urb(0, GFP_KERNEL);
    if (!u) return -ENOMEM;
    if (usb_endpoint_xfer_int(&ep->desc)) {
        pipe = (pipe & ~(3u << 30)) | (PIPE_INTERRUPT << 30);
        usb_fill_int_urb(u, dev, pipe, data, len, usb_api_blocking_completion, nullptr, ep->desc.bInterval);
    } else {
        usb_fill_bulk_urb(u, dev, pipe, data, len, usb_api_blocking_completion, nullptr);
    }
    return usb_start_wait_urb(u, timeout, actual_length);
}

int usb_interrupt_msg(usb_device* dev, unsigned pipe, void* data, int len, int* actual_length, int timeout) {
    return usb_bulk_msg(dev, pipe, data, len, actual_length, timeout);
}

// --- Scatter-gather requests ---------------------------------------------------

namespace {

void sg_unlink_from(usb_sg_job* io, int first, const char* who) {
    for (int i = first; i < io->entries; ++i) {
        if (!io->urbs[i]->dev) continue;
        int r = usb_unlink_urb(io->urbs[i]);
        if (r != -EINPROGRESS && r != -ENODEV && r != -EBUSY && r != -EIDRM)
            dev_err(&io->dev->dev, "%s, unlink --> %d\n", who, r);
    }
}

void sg_complete(urb* u) {
    auto* io = static_cast<usb_sg_job*>(u->context);
    int status = u->status;
    spin_lock(&io->lock);
    if (io->status && u->actual_length && !(io->status == -ECONNRESET && status == -ECONNRESET))
        dev_err(io->dev->bus->controller, "dev %s ep%d%s scatterlist error %d/%d\n", io->dev->devpath,
                usb_pipeendpoint(u->pipe), usb_pipein(u->pipe) ? "in" : "out", status, io->status);
    if (!io->status && status && status != -ECONNRESET) {
        io->status = status;
        int i = 0;
        while (i < io->entries && io->urbs[i] != u) ++i;
        spin_unlock(&io->lock);
        sg_unlink_from(io, i + 1, "sg_complete");
        spin_lock(&io->lock);
    }
    io->bytes += u->actual_length;
    if (--io->count == 0) complete(&io->complete);
    spin_unlock(&io->lock);
}

void sg_clean(usb_sg_job* io) {
    if (io->urbs) {
        while (io->entries--) usb_free_urb(io->urbs[io->entries]);
        kfree(io->urbs);
        io->urbs = nullptr;
    }
    io->dev = nullptr;
}

}  // namespace

int usb_sg_init(usb_sg_job* io, usb_device* dev, unsigned pipe, unsigned period, scatterlist* sg, int nents,
                size_t length, gfp_t mem_flags) {
    if (!io || !dev || !sg || usb_pipecontrol(pipe) || usb_pipeisoc(pipe) || nents <= 0) return -EINVAL;
    spin_lock_init(&io->lock);
    io->dev = dev;
    io->pipe = pipe;
    io->entries = dev->bus->sg_tablesize > 0 ? 1 : nents;
    io->urbs = static_cast<urb**>(kmalloc(io->entries * sizeof(urb*), mem_flags));
    if (!io->urbs) {
        io->dev = nullptr;
        return -ENOMEM;
    }
    unsigned urb_flags = URB_NO_INTERRUPT;
    if (usb_pipein(pipe)) urb_flags |= URB_SHORT_NOT_OK;
    scatterlist* s = sg;
    int i;
    for (i = 0; i < io->entries; ++i, s = sg_next(s)) {
        urb* u = usb_alloc_urb(0, mem_flags);
        if (!u) {
            io->entries = i;
            sg_clean(io);
            return -ENOMEM;
        }
        io->urbs[i] = u;
        u->dev = nullptr;
        u->pipe = pipe;
        u->interval = int(period);
        u->transfer_flags = urb_flags;
        u->complete = sg_complete;
        u->context = io;
        u->sg = s;
        size_t len;
        if (io->entries == 1) {
            // The controller takes the whole list in one request.
            u->transfer_buffer = nullptr;
            u->num_sgs = nents;
            len = length;
            if (!len) {
                scatterlist* t = sg;
                for (int j = 0; j < nents; ++j, t = sg_next(t)) len += t->data_len;
            }
        } else {
            u->sg = nullptr;
            u->transfer_buffer = static_cast<u8*>(page_address(sg_page(s))) + s->data_offset;
            len = s->data_len;
            if (length) {
                if (len > length) len = length;
                length -= len;
                if (!length) io->entries = i + 1;
            }
        }
        u->transfer_buffer_length = u32(len);
    }
    io->urbs[io->entries - 1]->transfer_flags &= ~URB_NO_INTERRUPT;
    io->count = io->entries;
    io->status = 0;
    io->bytes = 0;
    init_completion(&io->complete);
    return 0;
}

void usb_sg_wait(usb_sg_job* io) {
    int entries = io->entries;
    spin_lock_irq(&io->lock);
    int i = 0;
    while (i < entries && !io->status) {
        io->urbs[i]->dev = io->dev;
        spin_unlock_irq(&io->lock);
        int retval = usb_submit_urb(io->urbs[i], GFP_ATOMIC);
        switch (retval) {
        case -ENXIO:
        case -EAGAIN:
        case -ENOMEM:
            schedule();  // give the controller room, then try the same one again
            break;
        case 0:
            ++i;
            break;
        default:
            io->urbs[i]->status = retval;
            usb_sg_cancel(io);
            spin_lock_irq(&io->lock);
            if (!io->status || io->status == -ECONNRESET) io->status = retval;
            spin_unlock_irq(&io->lock);
            break;
        }
        spin_lock_irq(&io->lock);
    }
    io->count -= entries - i;
    if (io->count == 0) complete(&io->complete);
    spin_unlock_irq(&io->lock);
    wait_for_completion(&io->complete);
    sg_clean(io);
}

void usb_sg_cancel(usb_sg_job* io) {
    unsigned long flags;
    spin_lock_irqsave(&io->lock, flags);
    if (io->status) {
        spin_unlock_irqrestore(&io->lock, flags);
        return;
    }
    io->status = -ECONNRESET;
    spin_unlock_irqrestore(&io->lock, flags);
    for (int i = 0; i < io->entries; ++i) {
        if (!io->urbs[i]->dev) continue;
        int r = usb_unlink_urb(io->urbs[i]);
        if (r != -EINPROGRESS && r != -ENODEV && r != -EBUSY && r != -EIDRM)
            dev_warn(&io->dev->dev, "%s, unlink --> %d\n", "usb_sg_cancel", r);
    }
}

// --- Standard requests ----------------------------------------------------------

int usb_get_descriptor(usb_device* dev, u8 type, u8 index, void* buf, int size) {
    memset(buf, 0, size);
    int result = 0;
    for (int i = 0; i < 3; ++i) {
        result = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN,
                                 u16(type << 8 | index), 0, buf, u16(size), USB_CTRL_GET_TIMEOUT);
        if (result <= 0 && result != -ETIMEDOUT) continue;
        if (result > 1 && static_cast<u8*>(buf)[1] != type) {
            result = -ENODATA;
            continue;
        }
        break;
    }
    return result;
}

int usb_get_device_descriptor(usb_device* dev, unsigned size) {
    if (size > sizeof(dev->descriptor)) return -EINVAL;
    auto* desc = static_cast<usb_device_descriptor*>(kmalloc(sizeof(usb_device_descriptor), GFP_NOIO));
    if (!desc) return -ENOMEM;
    int ret = usb_get_descriptor(dev, USB_DT_DEVICE, 0, desc, int(size));
    if (ret >= 0) memcpy(&dev->descriptor, desc, size);
    kfree(desc);
    return ret;
}

int usb_get_status(usb_device* dev, int type, int target, void* data) {
    auto* status = static_cast<u16*>(kmalloc(sizeof(u16), GFP_KERNEL));
    if (!status) return -ENOMEM;
    int ret = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), USB_REQ_GET_STATUS, u8(USB_DIR_IN | type), 0,
                              u16(target), status, sizeof(*status), USB_CTRL_GET_TIMEOUT);
    if (ret == 2) {
        *static_cast<u16*>(data) = *status;
        ret = 0;
    } else if (ret >= 0) {
        ret = -EIO;
    }
    kfree(status);
    return ret;
}

void usb_reset_endpoint(usb_device* dev, unsigned epaddr) {
    unsigned epnum = epaddr & USB_ENDPOINT_NUMBER_MASK;
    usb_endpoint* ep = (epaddr & USB_DIR_IN) ? dev->ep_in[epnum] : dev->ep_out[epnum];
    if (ep) usb_hcd_reset_endpoint(dev, ep);
}

int usb_clear_halt(usb_device* dev, unsigned pipe) {
    unsigned endp = usb_pipeendpoint(pipe);
    if (usb_pipein(pipe)) endp |= USB_DIR_IN;
    int result = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), USB_REQ_CLEAR_FEATURE, USB_RECIP_ENDPOINT,
                                 USB_ENDPOINT_HALT, u16(endp), nullptr, 0, USB_CTRL_SET_TIMEOUT);
    if (result < 0) return result;
    usb_reset_endpoint(dev, endp);
    return 0;
}

// --- Strings ----------------------------------------------------------------------

namespace {

int usb_get_string(usb_device* dev, unsigned short langid, unsigned char index, void* buf, int size) {
    int result = 0;
    for (int i = 0; i < 3; ++i) {
        result = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN,
                                 u16(USB_DT_STRING << 8 | index), langid, buf, u16(size), USB_CTRL_GET_TIMEOUT);
        if (result == 0 || result == -EPIPE) continue;
        if (result > 1 && static_cast<u8*>(buf)[1] != USB_DT_STRING) {
            result = -ENODATA;
            continue;
        }
        break;
    }
    return result;
}

// A device that sends a zero header: the length is the run of printable
// ASCII in UTF-16 after it.
void usb_try_string_workarounds(unsigned char* buf, int* length) {
    int newlength;
    for (newlength = 2; newlength + 1 < *length; newlength += 2)
        if (!isprint(buf[newlength]) || buf[newlength + 1]) break;
    if (newlength > 2) {
        buf[0] = u8(newlength);
        *length = newlength;
    }
}

int usb_string_sub(usb_device* dev, unsigned langid, unsigned index, unsigned char* buf) {
    int rc = -1;
    if (!(dev->quirks & usb_quirk::no_255_string_fetch)) rc = usb_get_string(dev, u16(langid), u8(index), buf, 255);
    if (rc < 2) {
        rc = usb_get_string(dev, u16(langid), u8(index), buf, 2);
        if (rc == 2) rc = usb_get_string(dev, u16(langid), u8(index), buf, buf[0]);
    }
    if (rc >= 2) {
        if (!buf[0] && !buf[1]) usb_try_string_workarounds(buf, &rc);
        if (buf[0] < rc) rc = buf[0];
        rc = rc - (rc & 1);
    }
    if (rc < 2) rc = rc < 0 ? rc : -EINVAL;
    return rc;
}

int usb_get_langid(usb_device* dev, unsigned char* tbuf) {
    if (dev->have_langid) return 0;
    if (dev->string_langid < 0) return -EPIPE;
    int err = usb_string_sub(dev, 0, 0, tbuf);
    if (err == -ENODATA || (err > 0 && err < 4)) {
        dev->string_langid = 0x0409;
        dev->have_langid = 1;
        dev_err(&dev->dev, "language id specifier not provided by device, defaulting to English\n");
        return 0;
    }
    if (err < 0) {
        dev_err(&dev->dev, "string descriptor 0 read error: %d\n", err);
        dev->string_langid = -1;
        return -EPIPE;
    }
    dev->string_langid = tbuf[2] | (tbuf[3] << 8);
    dev->have_langid = 1;
    return 0;
}

}  // namespace

int usb_string(usb_device* dev, int index, char* buf, size_t size) {
    if (dev->state == USB_STATE_SUSPENDED) return -EHOSTUNREACH;
    if (size <= 0 || !buf || !index) return -EINVAL;
    buf[0] = 0;
    auto* tbuf = static_cast<unsigned char*>(kmalloc(256, GFP_NOIO));
    if (!tbuf) return -ENOMEM;
    int err = usb_get_langid(dev, tbuf);
    if (err >= 0) {
        err = usb_string_sub(dev, unsigned(dev->string_langid), unsigned(index), tbuf);
        if (err >= 0) {
            size--;
            err = utf16s_to_utf8s(reinterpret_cast<u16*>(tbuf + 2), (err - 2) / 2, UTF16_LITTLE_ENDIAN,
                                  reinterpret_cast<u8*>(buf), int(size));
            buf[err] = 0;
        }
    }
    kfree(tbuf);
    return err;
}

char* usb_cache_string(usb_device* udev, int index) {
    constexpr int kMaxUsbStringSize = 127 * 3 + 1;
    if (index <= 0) return nullptr;
    auto* buf = static_cast<char*>(kmalloc(kMaxUsbStringSize, GFP_NOIO));
    if (!buf) return nullptr;
    int len = usb_string(udev, index, buf, kMaxUsbStringSize);
    if (len <= 0) {
        kfree(buf);
        return nullptr;
    }
    auto* smallbuf = static_cast<char*>(kmalloc(++len, GFP_NOIO));
    if (!smallbuf) return buf;
    memcpy(smallbuf, buf, len);
    kfree(buf);
    return smallbuf;
}

// --- Endpoints, interfaces, configurations ----------------------------------------

void usb_enable_endpoint(usb_device* dev, usb_endpoint* ep, bool reset_ep) {
    int epnum = usb_endpoint_num(&ep->desc);
    bool is_out = !usb_endpoint_dir_in(&ep->desc);
    bool is_control = usb_endpoint_xfer_control(&ep->desc);
    if (reset_ep) usb_hcd_reset_endpoint(dev, ep);
    if (is_out || is_control) dev->ep_out[epnum] = ep;
    if (!is_out || is_control) dev->ep_in[epnum] = ep;
    ep->enabled = 1;
}

void usb_disable_endpoint(usb_device* dev, unsigned epaddr, bool reset_hardware) {
    unsigned epnum = epaddr & USB_ENDPOINT_NUMBER_MASK;
    if (!dev) return;
    usb_endpoint* ep;
    if (usb_pipeout(epaddr)) {
        ep = dev->ep_out[epnum];
        if (reset_hardware) dev->ep_out[epnum] = nullptr;
    } else {
        ep = dev->ep_in[epnum];
        if (reset_hardware) dev->ep_in[epnum] = nullptr;
    }
    if (ep) {
        ep->enabled = 0;
        usb_hcd_flush_endpoint(dev, ep);
        if (reset_hardware) usb_hcd_disable_endpoint(dev, ep);
    }
}

void usb_enable_interface(usb_device* dev, usb_interface* intf, bool reset_eps) {
    usb_altsetting* alt = intf->cur_altsetting;
    for (int i = 0; i < alt->desc.bNumEndpoints; ++i) usb_enable_endpoint(dev, &alt->endpoint[i], reset_eps);
}

void usb_disable_interface(usb_device* dev, usb_interface* intf, bool reset_hardware) {
    usb_altsetting* alt = intf->cur_altsetting;
    for (int i = 0; i < alt->desc.bNumEndpoints; ++i)
        usb_disable_endpoint(dev, alt->endpoint[i].desc.bEndpointAddress, reset_hardware);
}

void usb_disable_device(usb_device* dev, int skip_ep0) {
    if (usb_config* config = dev->actconfig) {
        const int n = config->desc.bNumInterfaces;
        for (int i = 0; i < n; ++i) config->interface[i]->unregistering = 1;
        for (int i = 0; i < n; ++i) {
            usb_interface* intf = config->interface[i];
            if (!device_is_registered(&intf->dev)) continue;
            dev_dbg(&dev->dev, "unregistering interface %s\n", dev_name(&intf->dev));
            usb_remove_sysfs_intf_files(intf);
            remove_intf_ep_devs(intf);
            device_del(&intf->dev);
        }
        for (int i = 0; i < n; ++i) {
            put_device(&config->interface[i]->dev);
            config->interface[i] = nullptr;
        }
        dev->actconfig = nullptr;
        if (dev->state == USB_STATE_CONFIGURED) usb_set_device_state(dev, USB_STATE_ADDRESS);
    }
    usb_hcd* hcd = bus_to_hcd(dev->bus);
    if (hcd->driver->check_bandwidth) {
        for (int i = skip_ep0; i < 16; ++i) {
            usb_disable_endpoint(dev, unsigned(i), false);
            usb_disable_endpoint(dev, unsigned(i) + USB_DIR_IN, false);
        }
        mutex_lock(hcd->bandwidth_mutex);
        usb_hcd_alloc_bandwidth(dev, nullptr, nullptr, nullptr);
        mutex_unlock(hcd->bandwidth_mutex);
    }
    for (int i = skip_ep0; i < 16; ++i) {
        usb_disable_endpoint(dev, unsigned(i), true);
        usb_disable_endpoint(dev, unsigned(i) + USB_DIR_IN, true);
    }
}

usb_interface* usb_ifnum_to_if(const usb_device* dev, unsigned ifnum) {
    usb_config* config = dev->actconfig;
    if (!config) return nullptr;
    for (int i = 0; i < config->desc.bNumInterfaces; ++i)
        if (config->interface[i]->altsetting[0].desc.bInterfaceNumber == ifnum) return config->interface[i];
    return nullptr;
}

usb_altsetting* usb_altnum_to_altsetting(const usb_interface* intf, unsigned altnum) {
    for (unsigned i = 0; i < intf->num_altsetting; ++i)
        if (intf->altsetting[i].desc.bAlternateSetting == altnum) return &intf->altsetting[i];
    return nullptr;
}

int usb_set_interface(usb_device* dev, int ifnum, int alternate) {
    if (dev->state == USB_STATE_SUSPENDED) return -EHOSTUNREACH;
    usb_interface* iface = usb_ifnum_to_if(dev, unsigned(ifnum));
    if (!iface) return -EINVAL;
    if (iface->unregistering) return -ENODEV;
    usb_altsetting* alt = usb_altnum_to_altsetting(iface, unsigned(alternate));
    if (!alt) {
        dev_warn(&dev->dev, "selecting invalid altsetting %d\n", alternate);
        return -EINVAL;
    }
    usb_hcd* hcd = bus_to_hcd(dev->bus);
    mutex_lock(hcd->bandwidth_mutex);
    for (int i = 0; i < iface->cur_altsetting->desc.bNumEndpoints; ++i) iface->cur_altsetting->endpoint[i].streams = 0;
    int ret = usb_hcd_alloc_bandwidth(dev, nullptr, iface->cur_altsetting, alt);
    if (ret < 0) {
        dev_info(&dev->dev, "Not enough bandwidth for altsetting %d\n", alternate);
        mutex_unlock(hcd->bandwidth_mutex);
        return ret;
    }
    if (dev->quirks & usb_quirk::no_set_interface)
        ret = -EPIPE;
    else
        ret = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), USB_REQ_SET_INTERFACE, USB_RECIP_INTERFACE,
                              u16(alternate), u16(ifnum), nullptr, 0, USB_CTRL_SET_TIMEOUT);
    bool manual = false;
    if (ret == -EPIPE && iface->num_altsetting == 1) {
        dev_dbg(&dev->dev, "manual set_interface for iface %d, alt %d\n", ifnum, alternate);
        manual = true;
    } else if (ret < 0) {
        usb_hcd_alloc_bandwidth(dev, nullptr, alt, iface->cur_altsetting);
        mutex_unlock(hcd->bandwidth_mutex);
        return ret;
    }
    mutex_unlock(hcd->bandwidth_mutex);
    // The interface's files and endpoint devices follow the setting.
    if (device_is_registered(&iface->dev)) usb_remove_sysfs_intf_files(iface);
    remove_intf_ep_devs(iface);
    usb_disable_interface(dev, iface, true);
    iface->cur_altsetting = alt;
    if (manual) {
        for (int i = 0; i < alt->desc.bNumEndpoints; ++i) {
            unsigned epaddr = alt->endpoint[i].desc.bEndpointAddress;
            unsigned pipe = usb_make_pipe(dev, PIPE_CONTROL, epaddr & 0xf, epaddr & USB_DIR_IN);
            usb_clear_halt(dev, pipe);
        }
    }
    usb_enable_interface(dev, iface, true);
    if (device_is_registered(&iface->dev)) {
        usb_create_sysfs_intf_files(iface);
        create_intf_ep_devs(iface);
    }
    return 0;
}

int usb_reset_configuration(usb_device* dev) {
    if (dev->state == USB_STATE_SUSPENDED) return -EHOSTUNREACH;
    usb_config* config = dev->actconfig;
    if (!config) return -EINVAL;
    for (unsigned i = 1; i < 16; ++i) {
        usb_disable_endpoint(dev, i, true);
        usb_disable_endpoint(dev, i + USB_DIR_IN, true);
    }
    const int n = config->desc.bNumInterfaces;
    // Setting 0 (by number, else the first) of each interface.
    auto first_setting = [](usb_interface* intf) {
        usb_altsetting* alt = usb_altnum_to_altsetting(intf, 0);
        return alt ? alt : &intf->altsetting[0];
    };
    usb_hcd* hcd = bus_to_hcd(dev->bus);
    mutex_lock(hcd->bandwidth_mutex);
    int i = 0, ret = 0;
    for (; i < n; ++i) {
        usb_interface* intf = config->interface[i];
        usb_altsetting* alt = first_setting(intf);
        if (alt == intf->cur_altsetting) continue;
        ret = usb_hcd_alloc_bandwidth(dev, nullptr, intf->cur_altsetting, alt);
        if (ret < 0) break;
    }
    if (!ret)
        ret = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), USB_REQ_SET_CONFIGURATION, 0,
                              config->desc.bConfigurationValue, 0, nullptr, 0, USB_CTRL_SET_TIMEOUT);
    if (ret < 0) {
        // Give back what the interfaces already switched took, newest first.
        while (--i >= 0) {
            usb_interface* intf = config->interface[i];
            usb_altsetting* alt = first_setting(intf);
            if (alt != intf->cur_altsetting) usb_hcd_alloc_bandwidth(dev, nullptr, alt, intf->cur_altsetting);
        }
        mutex_unlock(hcd->bandwidth_mutex);
        return ret;
    }
    mutex_unlock(hcd->bandwidth_mutex);
    for (i = 0; i < n; ++i) {
        usb_interface* intf = config->interface[i];
        usb_altsetting* alt = first_setting(intf);
        const bool registered = device_is_registered(&intf->dev);
        if (alt != intf->cur_altsetting && registered) {
            usb_remove_sysfs_intf_files(intf);
            remove_intf_ep_devs(intf);
        }
        intf->cur_altsetting = alt;
        usb_enable_interface(dev, intf, true);
        if (registered) {
            usb_create_sysfs_intf_files(intf);
            create_intf_ep_devs(intf);
        }
    }
    return 0;
}

// --- The interface device -----------------------------------------------------------

namespace {

int usb_if_uevent(device* dev, kobj_uevent_env* env) {
    usb_interface* intf = to_usb_interface(dev);
    usb_device* usb_dev = interface_to_usbdev(intf);
    const usb_interface_descriptor& alt = intf->cur_altsetting->desc;
    if (add_uevent_var(env, "INTERFACE=%d/%d/%d", alt.bInterfaceClass, alt.bInterfaceSubClass,
                       alt.bInterfaceProtocol))
        return -ENOMEM;
    const usb_device_descriptor& d = usb_dev->descriptor;
    if (add_uevent_var(env, "MODALIAS=usb:v%04Xp%04Xd%04Xdc%02Xdsc%02Xdp%02Xic%02Xisc%02Xip%02Xin%02X", d.idVendor,
                       d.idProduct, d.bcdDevice, d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol,
                       alt.bInterfaceClass, alt.bInterfaceSubClass, alt.bInterfaceProtocol, alt.bInterfaceNumber))
        return -ENOMEM;
    return 0;
}

struct set_config_job {
    list_link node;
    work_item work;
    usb_device* udev;
    int config;
};

// Guards: set_config_list.
DEFINE_SPINLOCK(set_config_lock);
constinit list_link set_config_list = LIST_HEAD_INIT(set_config_list);

void driver_set_config_work(work_item* work) {
    set_config_job* req = container_of(work, set_config_job, work);
    usb_device* udev = req->udev;
    usb_lock_device(udev);
    spin_lock(&set_config_lock);
    list_del(&req->node);
    spin_unlock(&set_config_lock);
    if (req->config >= -1) usb_set_configuration(udev, req->config);
    usb_unlock_device(udev);
    usb_put_dev(udev);
    kfree(req);
}

void cancel_async_set_config(usb_device* udev) {
    spin_lock(&set_config_lock);
    set_config_job* req;
    list_for_each_entry(req, &set_config_list, node) if (req->udev == udev) req->config = -999;
    spin_unlock(&set_config_lock);
}

void __usb_queue_reset_device(work_item* ws) {
    usb_interface* iface = container_of(ws, usb_interface, reset_ws);
    usb_device* udev = interface_to_usbdev(iface);
    if (usb_lock_device_for_reset(udev, iface) == 0) {
        usb_reset_device(udev);
        usb_unlock_device(udev);
    }
    put_device(&iface->dev);
}

// The interface association covering an interface number, if any.
usb_interface_assoc_descriptor* find_iad(usb_device* dev, usb_config* config, u8 inum) {
    usb_interface_assoc_descriptor* retval = nullptr;
    for (int i = 0; i < USB_MAXIADS && config->intf_assoc[i]; ++i) {
        usb_interface_assoc_descriptor* iad = config->intf_assoc[i];
        int first = iad->bFirstInterface, last = first + iad->bInterfaceCount - 1;
        if (!iad->bInterfaceCount || inum < first || inum > last) continue;
        if (!retval)
            retval = iad;
        else
            dev_err(&dev->dev, "Interface #%d referenced by multiple IADs\n", inum);
    }
    return retval;
}

}  // namespace

constinit const device_type usb_if_device_type = {
    "usb_interface", usb_interface_groups, usb_if_uevent, nullptr, usb_release_interface, nullptr,
};

void usb_release_interface(device* dev) {
    usb_interface* intf = to_usb_interface(dev);
    usb_intf_altsettings* cache = container_of(intf->altsetting, usb_intf_altsettings, altsetting[0]);
    kref_put(&cache->ref, usb_release_interface_cache);
    usb_put_dev(to_usb_device(dev->parent));
    kfree(intf);
}

void usb_queue_reset_device(usb_interface* iface) {
    get_device(&iface->dev);
    if (!schedule_work(&iface->reset_ws)) put_device(&iface->dev);
}

int usb_driver_set_configuration(usb_device* udev, int config) {
    auto* req = static_cast<set_config_job*>(kmalloc(sizeof(set_config_job), GFP_KERNEL));
    if (!req) return -ENOMEM;
    req->udev = udev;
    req->config = config;
    INIT_WORK(&req->work, driver_set_config_work);
    spin_lock(&set_config_lock);
    list_add(&req->node, &set_config_list);
    spin_unlock(&set_config_lock);
    usb_get_dev(udev);
    schedule_work(&req->work);
    return 0;
}

int usb_set_configuration(usb_device* dev, int configuration) {
    usb_config* cp = nullptr;
    if (dev->authorized == 0 || configuration == -1) {
        configuration = 0;
    } else {
        for (int i = 0; i < dev->descriptor.bNumConfigurations; ++i)
            if (dev->config[i].desc.bConfigurationValue == configuration) {
                cp = &dev->config[i];
                break;
            }
    }
    if (!cp && configuration != 0) return -EINVAL;
    if (cp && configuration == 0) dev_warn(&dev->dev, "config 0 descriptor??\n");

    int nintf = 0;
    usb_interface** new_interfaces = nullptr;
    if (cp) {
        nintf = cp->desc.bNumInterfaces;
        new_interfaces = static_cast<usb_interface**>(kmalloc(nintf * sizeof(usb_interface*) + 1, GFP_NOIO));
        if (!new_interfaces) {
            dev_err(&dev->dev, "Out of memory\n");
            return -ENOMEM;
        }
        for (int n = 0; n < nintf; ++n) {
            new_interfaces[n] = static_cast<usb_interface*>(kzalloc(sizeof(usb_interface), GFP_NOIO));
            if (!new_interfaces[n]) {
                dev_err(&dev->dev, "Out of memory\n");
                while (--n >= 0) kfree(new_interfaces[n]);
                kfree(new_interfaces);
                return -ENOMEM;
            }
        }
        int i = dev->bus_mA - cp->desc.bMaxPower * (dev->speed == USB_SPEED_SUPER ? 8 : 2);
        if (i < 0) dev_warn(&dev->dev, "new config #%d exceeds power limit by %dmA\n", configuration, -i);
    }

    // The device stays awake for the change and may sleep again after it.
    if (int err = usb_autoresume_device(dev)) {
        for (int n = 0; n < nintf; ++n) kfree(new_interfaces[n]);
        kfree(new_interfaces);
        return err;
    }
    if (dev->state != USB_STATE_ADDRESS) usb_disable_device(dev, 1);
    cancel_async_set_config(dev);

    usb_hcd* hcd = bus_to_hcd(dev->bus);
    mutex_lock(hcd->bandwidth_mutex);
    int ret = usb_hcd_alloc_bandwidth(dev, cp, nullptr, nullptr);
    if (ret < 0) {
        mutex_unlock(hcd->bandwidth_mutex);
        usb_autosuspend_device(dev);
        for (int n = 0; n < nintf; ++n) kfree(new_interfaces[n]);
        kfree(new_interfaces);
        return ret;
    }
    for (int i = 0; i < nintf; ++i) {
        usb_interface* intf = cp->interface[i] = new_interfaces[i];
        usb_intf_altsettings* intfc = cp->intf_cache[i];
        intf->altsetting = intfc->altsetting;
        intf->num_altsetting = intfc->num_altsetting;
        kref_get(&intfc->ref);
        usb_altsetting* alt = usb_altnum_to_altsetting(intf, 0);
        if (!alt) alt = &intf->altsetting[0];
        intf->intf_assoc = find_iad(dev, cp, alt->desc.bInterfaceNumber);
        intf->cur_altsetting = alt;
        usb_enable_interface(dev, intf, true);
        device_initialize(&intf->dev);
        // Its device's callbacks do the work; the interface only counts.
        pm_runtime_no_callbacks(&intf->dev);
        intf->dev.parent = &dev->dev;
        intf->dev.bus = &usb_bus_type;
        intf->dev.type = &usb_if_device_type;
        intf->dev.dma_mask = dev->dev.dma_mask;
        INIT_WORK(&intf->reset_ws, __usb_queue_reset_device);
        intf->minor = -1;
        if (dev_set_name(&intf->dev, "%d-%s:%d.%d", dev->bus->busnum, dev->devpath, configuration,
                         alt->desc.bInterfaceNumber))
            dev_err(&dev->dev, "Out of memory\n");
        usb_get_dev(dev);
    }
    kfree(new_interfaces);

    ret = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), USB_REQ_SET_CONFIGURATION, 0, u16(configuration), 0,
                          nullptr, 0, USB_CTRL_SET_TIMEOUT);
    if (ret < 0 && cp) {
        usb_hcd_alloc_bandwidth(dev, nullptr, nullptr, nullptr);
        for (int i = 0; i < nintf; ++i) {
            usb_disable_interface(dev, cp->interface[i], true);
            put_device(&cp->interface[i]->dev);
            cp->interface[i] = nullptr;
        }
        cp = nullptr;
    }
    dev->actconfig = cp;
    mutex_unlock(hcd->bandwidth_mutex);
    if (!cp) {
        usb_set_device_state(dev, USB_STATE_ADDRESS);
        usb_autosuspend_device(dev);
        return ret;
    }
    usb_set_device_state(dev, USB_STATE_CONFIGURED);
    if (!cp->string && !(dev->quirks & usb_quirk::bad_config_strings))
        cp->string = usb_cache_string(dev, cp->desc.iConfiguration);

    for (int i = 0; i < nintf; ++i) {
        usb_interface* intf = cp->interface[i];
        dev_dbg(&dev->dev, "adding %s (config #%d, interface %d)\n", dev_name(&intf->dev), configuration,
                intf->cur_altsetting->desc.bInterfaceNumber);
        // Interfaces suspend beside their siblings, as their device does.
        intf->dev.power.async_suspend = 1;
        int rc = device_add(&intf->dev);
        if (rc)
            dev_err(&dev->dev, "device_add(%s) --> %d\n", dev_name(&intf->dev), rc);
        else {
            usb_create_sysfs_intf_files(intf);
            create_intf_ep_devs(intf);
        }
    }
    usb_autosuspend_device(dev);
    return 0;
}

EXPORT_SYMBOL(usb_control_msg);
EXPORT_SYMBOL(usb_bulk_msg);
EXPORT_SYMBOL(usb_queue_reset_device);
