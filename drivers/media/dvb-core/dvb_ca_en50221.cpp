// Common-interface slots: one thread per CA device finds modules coming
// and going, resets and validates each by its card information, configures
// it, negotiates the link buffer, and moves link-layer buffers between the
// module and the slot's receive ring.
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/moduleparam.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "dvb_ca_priv.h"

int dvb_ca_cam_debug;

namespace {

#define dprintk(...)                                  \
    do {                                              \
        if (dvb_ca_cam_debug) printk(KERN_DEFAULT __VA_ARGS__); \
    } while (0)

// Below this a fragment has no room for data behind its two header bytes.
constexpr int LINK_BUF_MIN = 3;

dvb_ca_private* priv_of(dvb_ca_en50221* pub) { return static_cast<dvb_ca_private*>(pub->private_); }
int adapter_num(dvb_ca_private* ca) { return ca->dvbdev->adapter->num; }

// Every change of state recomputes the polling interval: a running slot
// that falls back to link set-up on a protocol error must not wait out the
// running state's minute.
void set_state(dvb_ca_private* ca, int slot, int state) {
    write_once(ca->slot_info[slot].slot_state, state);
    dvb_ca_en50221_thread_update_delay(ca);
}

bool poll_change(dvb_ca_private* ca, int slot) {
    dvb_ca_slot* sl = &ca->slot_info[slot];
    const int status = ca->pub->poll_slot_status(ca->pub, slot, ca->open);
    const bool present = status & CAPOLL_PRESENT;
    if ((status & CAPOLL_CHANGED) || present != (sl->slot_state != DVB_CA_SLOTSTATE_NONE)) {
        sl->camchange_type = present ? CAMCHANGE_INSERTED : CAMCHANGE_REMOVED;
        atomic_set(&sl->camchange_count, 1);
        return true;
    }
    if (sl->slot_state == DVB_CA_SLOTSTATE_WAITREADY && (status & CAPOLL_READY))
        set_state(ca, slot, DVB_CA_SLOTSTATE_VALIDATE);
    return false;
}

bool change_pending(dvb_ca_private* ca, int slot) {
    if (ca->flags & CAF_IRQ_CAMCHANGE) return atomic_read(&ca->slot_info[slot].camchange_count) != 0;
    return poll_change(ca, slot);
}

int dvb_ca_en50221_wait_if_status(dvb_ca_private* ca, int slot, u8 waitfor, const char* name) {
    dvb_ca_trace_entry();
    const unsigned long start = jiffies;
    for (;;) {
        const int res = ca->pub->read_cam_control(ca->pub, slot, CTRLIF_STATUS);
        if (res < 0) return -EIO;
        if (res & waitfor) {
            dprintk("%s succeeded timeout:%lu\n", name, jiffies - start);
            return 0;
        }
        if (time_after(jiffies, start + 100)) break;
        msleep(1);
    }
    dprintk("%s failed timeout:%lu\n", name, jiffies - start);
    return -ETIMEDOUT;
}

// Reads one buffer: into the slot's receive ring (ebuf null) or into
// ebuf of ecount bytes during link set-up. The size, 0 for nothing, or an
// error.
int dvb_ca_en50221_read_data(dvb_ca_private* ca, int slot, u8* ebuf, int ecount) {
    dvb_ca_trace_entry();
    dvb_ca_slot* sl = &ca->slot_info[slot];
    u8 buf[HOST_LINK_BUF_SIZE];
    if (!ebuf) {
        if (!sl->rx_buffer.data) return -EIO;
        if (dvb_ringbuffer_free(&sl->rx_buffer) < sl->link_buf_size + DVB_RINGBUFFER_PKTHDRSIZE) return -EAGAIN;
    }
    int status = ca->pub->read_cam_control(ca->pub, slot, CTRLIF_STATUS);
    if (status < 0) return status;
    if (!(status & STATUSREG_DA)) return 0;
    const int hi = ca->pub->read_cam_control(ca->pub, slot, CTRLIF_SIZE_HIGH);
    if (hi < 0) return hi;
    const int lo = ca->pub->read_cam_control(ca->pub, slot, CTRLIF_SIZE_LOW);
    if (lo < 0) return lo;
    const int size = hi << 8 | lo;
    if (!ebuf) {
        if (size > sl->link_buf_size) {
            printk(KERN_DEFAULT
                   "dvb_ca adapter %d: CAM tried to send a buffer larger than the link buffer size (%i > %i)!\n",
                   adapter_num(ca), size, sl->link_buf_size);
            set_state(ca, slot, DVB_CA_SLOTSTATE_LINKINIT);
            return -EIO;
        }
        if (size < 2) {
            printk(KERN_DEFAULT "dvb_ca adapter %d: CAM sent a buffer that was less than 2 bytes!\n", adapter_num(ca));
            set_state(ca, slot, DVB_CA_SLOTSTATE_LINKINIT);
            return -EIO;
        }
    } else if (size > ecount) {
        printk(KERN_DEFAULT "dvb_ca adapter %d: CAM tried to send a buffer larger than the ecount size!\n",
               adapter_num(ca));
        return -EIO;
    }
    // The link size is at most the host's, so the bytes fit buf.
    if (size > HOST_LINK_BUF_SIZE) return -EIO;
    for (int i = 0; i < size; i++) {
        const int v = ca->pub->read_cam_control(ca->pub, slot, CTRLIF_DATA);
        if (v < 0) return v;
        buf[i] = u8(v);
    }
    status = ca->pub->read_cam_control(ca->pub, slot, CTRLIF_STATUS);
    if (status < 0) return status;
    if (status & STATUSREG_RE) {
        set_state(ca, slot, DVB_CA_SLOTSTATE_LINKINIT);
        return -EIO;
    }
    if (ebuf)
        memcpy(ebuf, buf, size_t(size));
    else
        dvb_ringbuffer_pkt_write(&sl->rx_buffer, buf, size_t(size));
    dprintk("Received CA packet for slot %i connection id 0x%x last_frag:%i size:0x%x\n", slot, buf[0],
            size > 1 ? !(buf[1] & 0x80) : 1, size);
    if (!ebuf && !(buf[1] & 0x80)) wake_up_interruptible(&ca->wait_queue);
    return size;
}

int dvb_ca_en50221_link_init(dvb_ca_private* ca, int slot) {
    dvb_ca_trace_entry();
    dvb_ca_slot* sl = &ca->slot_info[slot];
    dvb_ca_en50221* pub = ca->pub;
    u8 buf[2];
    sl->da_irq_supported = 0;
    sl->link_buf_size = 2;
    int ret;
    if ((ret = pub->write_cam_control(pub, slot, CTRLIF_COMMAND, CMDREG_SR | CMDREG_DAIE))) return ret;
    if ((ret = dvb_ca_en50221_wait_if_status(ca, slot, STATUSREG_DA, "DA"))) return ret;
    if ((ret = dvb_ca_en50221_read_data(ca, slot, buf, 2)) != 2) return ret < 0 ? ret : -EIO;
    if ((ret = pub->write_cam_control(pub, slot, CTRLIF_COMMAND, CMDREG_DAIE))) return ret;
    int size = buf[0] << 8 | buf[1];
    if (size > HOST_LINK_BUF_SIZE) size = HOST_LINK_BUF_SIZE;
    // A buffer that leaves no byte for data behind the fragment header
    // would make every write loop for ever: such a module is refused.
    if (size < LINK_BUF_MIN) {
        printk(KERN_DEFAULT "dvb_ca adapter %d: CAM offers a link buffer of %d bytes, too small\n", adapter_num(ca),
               size);
        return -EIO;
    }
    sl->link_buf_size = size;
    dprintk("Chosen link buffer size of %i\n", size);
    if ((ret = pub->write_cam_control(pub, slot, CTRLIF_COMMAND, CMDREG_SW | CMDREG_DAIE))) return ret;
    if ((ret = dvb_ca_en50221_wait_if_status(ca, slot, STATUSREG_FR, "FR"))) return ret;
    buf[0] = u8(size >> 8);
    buf[1] = u8(size);
    if ((ret = dvb_ca_en50221_write_data(ca, slot, buf, 2)) != 2) return ret < 0 ? ret : -EIO;
    return pub->write_cam_control(pub, slot, CTRLIF_COMMAND, CMDREG_DAIE);
}

// Reads a tuple at *address: its type, length and data (at most 256).
int dvb_ca_en50221_read_tuple(dvb_ca_private* ca, int slot, int* address, int* type, int* length, u8* data) {
    dvb_ca_trace_entry();
    dvb_ca_en50221* pub = ca->pub;
    int a = *address;
    const int t = pub->read_attribute_mem(pub, slot, a);
    if (t < 0) return t;
    if (t == 0xff) {
        dprintk("END OF CHAIN TUPLE type:0x%x\n", t);
        *type = t;
        *length = 0;
        *address = a + 2;
        return 0;
    }
    const int l = pub->read_attribute_mem(pub, slot, a + 2);
    if (l < 0) return l;
    dprintk("TUPLE type:0x%x length:%i\n", t, l);
    for (int i = 0; i < l; i++) {
        const int v = pub->read_attribute_mem(pub, slot, a + 4 + 2 * i);
        if (v < 0) return v;
        data[i] = u8(v);
        dprintk("  0x%02x: 0x%02x %c\n", i, v, v >= 32 && v <= 126 ? v : '.');
    }
    *type = t;
    *length = l;
    *address = a + 4 + 2 * l;
    return 0;
}

int findstr(const u8* haystack, int hlen, const char* needle) {
    const int nlen = int(strlen(needle));
    for (int i = 0; i <= hlen - nlen; i++)
        if (!memcmp(haystack + i, needle, size_t(nlen))) return i;
    return -1;
}

int dvb_ca_en50221_parse_attributes(dvb_ca_private* ca, int slot) {
    dvb_ca_trace_entry();
    dvb_ca_slot* sl = &ca->slot_info[slot];
    u8 data[256];
    int address = 0, type, length, ret;
    static constexpr int order[] = {0x1d, 0x1c, 0x15, 0x20, 0x1a};
    u16 manid = 0, devid = 0;
    for (int want : order) {
        if ((ret = dvb_ca_en50221_read_tuple(ca, slot, &address, &type, &length, data)) < 0) return ret;
        if (type != want) return -EINVAL;
        if (want == 0x20) {
            if (length != 4) return -EINVAL;
            manid = u16(data[1] << 8 | data[0]);
            devid = u16(data[3] << 8 | data[2]);
        }
    }
    // The configuration tuple.
    if (length < 3) return -EINVAL;
    const int rasz = (data[0] & 3) + 1;
    if (length < 17 + (data[0] & 3)) return -EINVAL;
    sl->config_base = 0;
    for (int i = 0; i < rasz; i++) sl->config_base |= u32(data[2 + i]) << (8 * i);
    const int at = findstr(data, length, "DVB_CI_V");
    if (at < 0 || at + 12 > length) return -EINVAL;
    if (memcmp(data + at + 8, "1.00", 4)) {
        printk(KERN_DEFAULT "dvb_ca adapter %d: Unsupported DVB CAM module version %c%c%c%c\n", adapter_num(ca),
                  data[at + 8], data[at + 9], data[at + 10], data[at + 11]);
        return -EINVAL;
    }
    bool got_entry = false, end = false;
    while (!end && address < 0x1000) {
        if ((ret = dvb_ca_en50221_read_tuple(ca, slot, &address, &type, &length, data)) < 0) return ret;
        switch (type) {
        case 0x1b:
            if (length < 30 || got_entry) break;
            sl->config_option = data[0] & 0x3f;
            if (findstr(data, length, "DVB_HOST") >= 0 && findstr(data, length, "DVB_CI_MODULE") >= 0)
                got_entry = true;
            break;
        case 0x14: break;
        case 0xff: end = true; break;
        default: dprintk("dvb_ca: Skipping unknown tuple type:0x%x length:0x%x\n", type, length); break;
        }
    }
    if (address > 0x1000 || !got_entry) return -EINVAL;
    dprintk("Valid DVB CAM detected MANID:%x DEVID:%x CONFIGBASE:0x%x CONFIGOPTION:0x%x\n", manid, devid,
            sl->config_base, sl->config_option);
    return 0;
}

int dvb_ca_en50221_set_configoption(dvb_ca_private* ca, int slot) {
    dvb_ca_trace_entry();
    dvb_ca_slot* sl = &ca->slot_info[slot];
    dvb_ca_en50221* pub = ca->pub;
    pub->write_attribute_mem(pub, slot, int(sl->config_base), sl->config_option);
    const int v = pub->read_attribute_mem(pub, slot, int(sl->config_base));
    dprintk("Set configoption 0x%x, read configoption 0x%x\n", sl->config_option, v & 0x3f);
    return 0;
}

void invalid(dvb_ca_private* ca, int slot) {
    set_state(ca, slot, DVB_CA_SLOTSTATE_INVALID);
}

// A failed step while polling: a module that went away leaves the slot
// empty without a word; else the message and an invalid slot.
void failed(dvb_ca_private* ca, int slot, const char* what) {
    if (!(ca->flags & CAF_IRQ_CAMCHANGE) && ca->pub->poll_slot_status &&
        !(ca->pub->poll_slot_status(ca->pub, slot, 0) & CAPOLL_PRESENT)) {
        set_state(ca, slot, DVB_CA_SLOTSTATE_NONE);
        return;
    }
    printk(KERN_DEFAULT "dvb_ca adapter %d: %s :(\n", adapter_num(ca), what);
    invalid(ca, slot);
}

void state_machine(dvb_ca_private* ca, int slot) {
    dvb_ca_slot* sl = &ca->slot_info[slot];
    switch (sl->slot_state) {
    case DVB_CA_SLOTSTATE_NONE:
    case DVB_CA_SLOTSTATE_INVALID: break;
    case DVB_CA_SLOTSTATE_UNINITIALISED:
        set_state(ca, slot, DVB_CA_SLOTSTATE_WAITREADY);
        ca->pub->slot_reset(ca->pub, slot);
        sl->timeout = jiffies + 10 * 1000;
        break;
    case DVB_CA_SLOTSTATE_WAITREADY:
        if (time_after(jiffies, sl->timeout)) {
            printk(KERN_DEFAULT "dvb_ca adaptor %d: PC card did not respond :(\n", adapter_num(ca));
            invalid(ca, slot);
        }
        break;
    case DVB_CA_SLOTSTATE_VALIDATE:
        if (dvb_ca_en50221_parse_attributes(ca, slot)) {
            failed(ca, slot, "Invalid PC card inserted");
            break;
        }
        dvb_ca_en50221_set_configoption(ca, slot);
        if (ca->pub->write_cam_control(ca->pub, slot, CTRLIF_COMMAND, CMDREG_RS)) {
            printk(KERN_DEFAULT "dvb_ca adapter %d: Unable to reset CAM IF\n", adapter_num(ca));
            invalid(ca, slot);
            break;
        }
        dprintk("DVB CAM validated successfully\n");
        sl->timeout = jiffies + 10 * 1000;
        set_state(ca, slot, DVB_CA_SLOTSTATE_WAITFR);
        ca->wakeup = 1;
        break;
    case DVB_CA_SLOTSTATE_WAITFR: {
        if (time_after(jiffies, sl->timeout)) {
            printk(KERN_DEFAULT "dvb_ca adapter %d: DVB CAM did not respond :(\n", adapter_num(ca));
            invalid(ca, slot);
            break;
        }
        const int status = ca->pub->read_cam_control(ca->pub, slot, CTRLIF_STATUS);
        if (status >= 0 && (status & STATUSREG_FR)) {
            set_state(ca, slot, DVB_CA_SLOTSTATE_LINKINIT);
            ca->wakeup = 1;
        }
        break;
    }
    case DVB_CA_SLOTSTATE_LINKINIT:
        if (dvb_ca_en50221_link_init(ca, slot)) {
            failed(ca, slot, "DVB CAM link initialisation failed");
            break;
        }
        if (!sl->rx_buffer.data) {
            void* rx = vmalloc(RX_BUFFER_SIZE);
            if (!rx) {
                printk(KERN_DEFAULT "dvb_ca adapter %d: Unable to allocate CAM rx buffer :(\n", adapter_num(ca));
                invalid(ca, slot);
                break;
            }
            dvb_ringbuffer_init(&sl->rx_buffer, rx, RX_BUFFER_SIZE);
        }
        ca->pub->slot_ts_enable(ca->pub, slot);
        set_state(ca, slot, DVB_CA_SLOTSTATE_RUNNING);
        printk(KERN_DEFAULT "dvb_ca adapter %d: DVB CAM detected and initialised successfully\n", adapter_num(ca));
        break;
    case DVB_CA_SLOTSTATE_RUNNING:
        if (!ca->open) break;
        for (int n = 0; n < 10; n++) {
            if (!ca->open || dvb_ca_en50221_read_data(ca, slot, nullptr, 0) <= 0) break;
            if (change_pending(ca, slot) || n == 9) {
                ca->wakeup = 1;
                break;
            }
        }
        break;
    }
}

int dvb_ca_en50221_thread(void* data) {
    dvb_ca_trace_entry();
    auto* ca = static_cast<dvb_ca_private*>(data);
    dvb_ca_en50221_thread_update_delay(ca);
    while (!kthread_should_stop()) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!ca->wakeup && !kthread_should_stop())
            schedule_timeout(long(ca->delay));
        else
            __set_current_state(TASK_RUNNING);
        if (kthread_should_stop()) return 0;
        ca->wakeup = 0;
        for (unsigned slot = 0; slot < ca->slot_count; slot++) {
            dvb_ca_slot* sl = &ca->slot_info[slot];
            mutex_guard guard(&sl->slot_lock);
            while (change_pending(ca, int(slot))) {
                if (sl->slot_state != DVB_CA_SLOTSTATE_NONE) dvb_ca_en50221_slot_shutdown(ca, int(slot));
                if (sl->camchange_type == CAMCHANGE_INSERTED) set_state(ca, int(slot), DVB_CA_SLOTSTATE_UNINITIALISED);
                dvb_ca_en50221_thread_update_delay(ca);
                atomic_dec(&sl->camchange_count);
            }
            state_machine(ca, int(slot));
        }
    }
    return 0;
}

constinit const dvb_device dvbdev_ca = {
    .fops = &dvb_ca_fops, .readers = 1, .writers = 1, .users = 1,
};

void free_private(dvb_ca_private* ca) {
    kfree(ca->slot_info);
    kfree(ca);
}

}  // namespace

module_param_prefixed(dvb_core, cam_debug, dvb_ca_cam_debug, int, 0644);

void dvb_ca_en50221_thread_wakeup(dvb_ca_private* ca) {
    ca->wakeup = 1;
    smp_mb();
    if (ca->thread) wake_up_process(ca->thread);
}

void dvb_ca_en50221_thread_update_delay(dvb_ca_private* ca) {
    const bool irq_change = ca->flags & CAF_IRQ_CAMCHANGE;
    unsigned long delay = irq_change ? 60000 : 5000;
    for (unsigned i = 0; i < ca->slot_count; i++) {
        const dvb_ca_slot* sl = &ca->slot_info[i];
        unsigned long d;
        switch (sl->slot_state) {
        case DVB_CA_SLOTSTATE_INVALID: d = irq_change ? 60000 : 100; break;
        case DVB_CA_SLOTSTATE_UNINITIALISED:
        case DVB_CA_SLOTSTATE_WAITREADY:
        case DVB_CA_SLOTSTATE_VALIDATE:
        case DVB_CA_SLOTSTATE_WAITFR:
        case DVB_CA_SLOTSTATE_LINKINIT: d = 100; break;
        case DVB_CA_SLOTSTATE_RUNNING:
            d = irq_change ? 60000 : 100;
            if (ca->open && !(sl->da_irq_supported && (ca->flags & CAF_IRQ_DA))) d = 100;
            break;
        default: d = irq_change ? 60000 : 5000; break;
        }
        if (d < delay) delay = d;
    }
    ca->delay = delay;
}

void dvb_ca_en50221_slot_shutdown(dvb_ca_private* ca, int slot) {
    dvb_ca_trace_entry();
    ca->pub->slot_shutdown(ca->pub, slot);
    set_state(ca, slot, DVB_CA_SLOTSTATE_NONE);
    wake_up_interruptible(&ca->wait_queue);
    dprintk("Slot %i shutdown\n", slot);
}

int dvb_ca_en50221_write_data(dvb_ca_private* ca, int slot, const u8* buf, int bytes_write) {
    dvb_ca_trace_entry();
    dvb_ca_slot* sl = &ca->slot_info[slot];
    dvb_ca_en50221* pub = ca->pub;
    if (bytes_write > sl->link_buf_size) return -EINVAL;
    int status = pub->read_cam_control(pub, slot, CTRLIF_STATUS);
    if (status < 0) return status;
    if (status & (STATUSREG_DA | STATUSREG_RE)) {
        if (status & STATUSREG_DA) dvb_ca_en50221_thread_wakeup(ca);
        return -EAGAIN;
    }
    int ret;
    if ((ret = pub->write_cam_control(pub, slot, CTRLIF_COMMAND, CMDREG_HC | CMDREG_DAIE))) goto exit;
    status = pub->read_cam_control(pub, slot, CTRLIF_STATUS);
    if (status < 0) {
        ret = status;
        goto exit;
    }
    if (!(status & STATUSREG_FR)) {
        ret = -EAGAIN;
        goto exit;
    }
    if ((ret = pub->write_cam_control(pub, slot, CTRLIF_SIZE_HIGH, u8(bytes_write >> 8)))) goto exit;
    if ((ret = pub->write_cam_control(pub, slot, CTRLIF_SIZE_LOW, u8(bytes_write)))) goto exit;
    for (int i = 0; i < bytes_write; i++)
        if ((ret = pub->write_cam_control(pub, slot, CTRLIF_DATA, buf[i]))) goto exit;
    status = pub->read_cam_control(pub, slot, CTRLIF_STATUS);
    if (status < 0) {
        ret = status;
        goto exit;
    }
    if (status & STATUSREG_WE) {
        set_state(ca, slot, DVB_CA_SLOTSTATE_LINKINIT);
        ret = -EIO;
        goto exit;
    }
    ret = bytes_write;
    dprintk("Wrote CA packet for slot %i, connection id 0x%x last_frag:%i size:0x%x\n", slot, buf[0],
            bytes_write > 1 ? !(buf[1] & 0x80) : 1, bytes_write);
exit:
    pub->write_cam_control(pub, slot, CTRLIF_COMMAND, CMDREG_DAIE);
    return ret;
}

int dvb_ca_en50221_init(dvb_adapter* adap, dvb_ca_en50221* pubca, int flags, int slot_count) {
    dvb_ca_trace_entry();
    if (slot_count < 1) return -EINVAL;
    auto* ca = static_cast<dvb_ca_private*>(kzalloc(sizeof(dvb_ca_private), GFP_KERNEL));
    if (!ca) {
        pubca->private_ = nullptr;
        return -ENOMEM;
    }
    ca->slot_info = static_cast<dvb_ca_slot*>(kcalloc(unsigned(slot_count), sizeof(dvb_ca_slot), GFP_KERNEL));
    if (!ca->slot_info) {
        kfree(ca);
        pubca->private_ = nullptr;
        return -ENOMEM;
    }
    ca->pub = pubca;
    ca->flags = u32(flags);
    ca->slot_count = unsigned(slot_count);
    init_waitqueue_head(&ca->wait_queue);
    pubca->private_ = ca;
    int ret = dvb_register_device(adap, &ca->dvbdev, &dvbdev_ca, ca, DVB_DEVICE_CA);
    if (ret) goto free;
    for (int i = 0; i < slot_count; i++) {
        dvb_ca_slot* sl = &ca->slot_info[i];
        sl->slot_state = DVB_CA_SLOTSTATE_NONE;
        atomic_set(&sl->camchange_count, 0);
        sl->camchange_type = CAMCHANGE_REMOVED;
        mutex_init(&sl->slot_lock);
    }
    mutex_init(&ca->ioctl_mutex);
    if (signal_pending(current)) {
        ret = -EINTR;
        goto unregister;
    }
    {
        task_struct* t = kthread_run(dvb_ca_en50221_thread, ca, "kdvb-ca-%i:%i", adap->num, int(ca->dvbdev->id));
        if (IS_ERR(t)) {
            ret = int(PTR_ERR(t));
            printk(KERN_DEFAULT "dvb_ca_init: failed to start kernel_thread (%d)\n", ret);
            goto unregister;
        }
        ca->thread = t;
    }
    return 0;
unregister:
    dvb_unregister_device(ca->dvbdev);
free:
    free_private(ca);
    pubca->private_ = nullptr;
    return ret;
}
EXPORT_SYMBOL(dvb_ca_en50221_init);

void dvb_ca_en50221_release(dvb_ca_en50221* pubca) {
    dvb_ca_trace_entry();
    dvb_ca_private* ca = priv_of(pubca);
    kthread_stop(ca->thread);
    for (unsigned i = 0; i < ca->slot_count; i++) {
        dvb_ca_en50221_slot_shutdown(ca, int(i));
        vfree(ca->slot_info[i].rx_buffer.data);
    }
    // An open file still reaches the node and this record: wait for its
    // last release before taking either away.
    dvb_device* d = ca->dvbdev;
    wait_event(d->wait_queue, read_once(d->users) == 1 && read_once(d->readers) == 1 && read_once(d->writers) == 1);
    dvb_unregister_device(d);
    free_private(ca);
    pubca->private_ = nullptr;
}
EXPORT_SYMBOL(dvb_ca_en50221_release);

void dvb_ca_en50221_camchange_irq(dvb_ca_en50221* pubca, int slot, int change_type) {
    dvb_ca_trace_entry();
    dvb_ca_private* ca = priv_of(pubca);
    if (change_type != CAMCHANGE_REMOVED && change_type != CAMCHANGE_INSERTED) return;
    ca->slot_info[slot].camchange_type = change_type;
    atomic_inc(&ca->slot_info[slot].camchange_count);
    dvb_ca_en50221_thread_wakeup(ca);
}
EXPORT_SYMBOL(dvb_ca_en50221_camchange_irq);

void dvb_ca_en50221_camready_irq(dvb_ca_en50221* pubca, int slot) {
    dvb_ca_trace_entry();
    dvb_ca_private* ca = priv_of(pubca);
    if (ca->slot_info[slot].slot_state == DVB_CA_SLOTSTATE_WAITREADY) {
        set_state(ca, slot, DVB_CA_SLOTSTATE_VALIDATE);
        dvb_ca_en50221_thread_wakeup(ca);
    }
}
EXPORT_SYMBOL(dvb_ca_en50221_camready_irq);

void dvb_ca_en50221_frda_irq(dvb_ca_en50221* pubca, int slot) {
    dvb_ca_trace_entry();
    dvb_ca_private* ca = priv_of(pubca);
    dvb_ca_slot* sl = &ca->slot_info[slot];
    switch (sl->slot_state) {
    case DVB_CA_SLOTSTATE_LINKINIT: {
        const int status = pubca->read_cam_control(pubca, slot, CTRLIF_STATUS);
        if (status >= 0 && (status & STATUSREG_DA)) {
            dprintk("CAM supports DA IRQ\n");
            sl->da_irq_supported = 1;
        }
        break;
    }
    case DVB_CA_SLOTSTATE_RUNNING:
        if (ca->open) dvb_ca_en50221_thread_wakeup(ca);
        break;
    default: break;
    }
}
EXPORT_SYMBOL(dvb_ca_en50221_frda_irq);
