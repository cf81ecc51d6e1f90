// The CA node: a write sends one TPDU to a slot in link-layer fragments of
// the negotiated size, a read returns one TPDU reassembled from the
// fragments the slot thread collected; ioctls reset and describe slots.
#include <asm/uaccess.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/module.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>
#include <uapi/ulvek/fcntl.h>

#include "dvb_ca_priv.h"

namespace {

dvb_ca_private* ca_of(file* f) {
    return static_cast<dvb_ca_private*>(static_cast<dvb_device*>(f->private_data)->priv);
}

// Finds a slot holding a whole TPDU (read condition); the slot, or -1.
int dvb_ca_en50221_io_read_condition(dvb_ca_private* ca) {
    int slot = ca->next_read_slot;
    int connection_id = -1;
    for (unsigned n = 0; n < ca->slot_count; n++, slot = (slot + 1) % int(ca->slot_count)) {
        dvb_ca_slot* sl = &ca->slot_info[slot];
        if (read_once(sl->slot_state) != DVB_CA_SLOTSTATE_RUNNING) continue;
        if (!sl->rx_buffer.data) return -1;
        size_t len;
        ssize_t idx = dvb_ringbuffer_pkt_next(&sl->rx_buffer, size_t(-1), &len);
        while (idx != -1) {
            u8 hdr[2];
            dvb_ringbuffer_pkt_read(&sl->rx_buffer, size_t(idx), 0, hdr, 2);
            if (connection_id == -1) connection_id = hdr[0];
            if (hdr[0] == connection_id && !(hdr[1] & 0x80)) {
                ca->next_read_slot = (slot + 1) % int(ca->slot_count);
                return slot;
            }
            idx = dvb_ringbuffer_pkt_next(&sl->rx_buffer, size_t(idx), &len);
        }
    }
    return -1;
}

int dvb_ca_en50221_io_open(inode* i, file* f) {
    dvb_ca_trace_entry();
    dvb_ca_private* ca = ca_of(f);
    if (!try_module_get(ca->pub->owner)) return -EIO;
    if (int err = dvb_generic_open(i, f)) {
        module_put(ca->pub->owner);
        return err;
    }
    for (unsigned s = 0; s < ca->slot_count; s++) {
        dvb_ca_slot* sl = &ca->slot_info[s];
        if (sl->slot_state == DVB_CA_SLOTSTATE_RUNNING && sl->rx_buffer.data) dvb_ringbuffer_flush(&sl->rx_buffer);
    }
    ca->open = 1;
    dvb_ca_en50221_thread_update_delay(ca);
    dvb_ca_en50221_thread_wakeup(ca);
    return 0;
}

int dvb_ca_en50221_io_release(inode* i, file* f) {
    dvb_ca_trace_entry();
    auto* dvbdev = static_cast<dvb_device*>(f->private_data);
    dvb_ca_private* ca = ca_of(f);
    ::module* owner = ca->pub->owner;
    ca->open = 0;
    dvb_ca_en50221_thread_update_delay(ca);
    const int err = dvb_generic_release(i, f);
    // A release of the CA device may be waiting for this file.
    wake_up(&dvbdev->wait_queue);
    module_put(owner);
    return err;
}

ssize_t dvb_ca_en50221_io_write(file* f, const char* buf, size_t count, loff_t*) {
    dvb_ca_trace_entry();
    dvb_ca_private* ca = ca_of(f);
    if (count < 2) return -EINVAL;
    u8 hdr[2];
    if (copy_from_user(hdr, buf, 2)) return -EFAULT;
    const u8 slot = hdr[0], connection_id = hdr[1];
    if (slot >= ca->slot_count) return -EINVAL;
    dvb_ca_slot* sl = &ca->slot_info[slot];
    if (read_once(sl->slot_state) != DVB_CA_SLOTSTATE_RUNNING) return -EINVAL;
    buf += 2;
    size_t left = count - 2;
    u8 fragbuf[HOST_LINK_BUF_SIZE + 2];
    while (left > 0) {
        int fraglen = sl->link_buf_size - 2;
        if (fraglen < 0) break;
        if (fraglen > HOST_LINK_BUF_SIZE - 2) fraglen = HOST_LINK_BUF_SIZE - 2;
        if (size_t(fraglen) > left) fraglen = int(left);
        fragbuf[0] = connection_id;
        fragbuf[1] = size_t(fraglen) < left ? 0x80 : 0x00;
        if (copy_from_user(fragbuf + 2, buf, size_t(fraglen))) return -EFAULT;
        const unsigned long deadline = jiffies + 500;
        int status = -EIO;
        while (!time_after(jiffies, deadline)) {
            if (read_once(sl->slot_state) != DVB_CA_SLOTSTATE_RUNNING) return -EIO;
            {
                mutex_guard guard(&sl->slot_lock);
                status = dvb_ca_en50221_write_data(ca, slot, fragbuf, fraglen + 2);
            }
            if (status == fraglen + 2) break;
            if (status != -EAGAIN) return status < 0 ? status : -EIO;
            msleep(1);
        }
        if (status != fraglen + 2) return -EIO;
        buf += fraglen;
        left -= size_t(fraglen);
    }
    return ssize_t(count);
}

ssize_t dvb_ca_en50221_io_read(file* f, char* buf, size_t count, loff_t*) {
    dvb_ca_trace_entry();
    dvb_ca_private* ca = ca_of(f);
    if (count < 2) return -EINVAL;
    int slot = dvb_ca_en50221_io_read_condition(ca);
    if (slot < 0) {
        if (f->f_flags & O_NONBLOCK) return -EAGAIN;
        if (wait_event_interruptible(ca->wait_queue, (slot = dvb_ca_en50221_io_read_condition(ca)) >= 0)) return -ERESTARTSYS;
    }
    dvb_ringbuffer* rx = &ca->slot_info[slot].rx_buffer;
    size_t pktlen, done = 2;
    int connection_id = -1;
    bool last = false;
    ssize_t idx = dvb_ringbuffer_pkt_next(rx, size_t(-1), &pktlen);
    while (idx != -1) {
        u8 hdr[2];
        dvb_ringbuffer_pkt_read(rx, size_t(idx), 0, hdr, 2);
        if (connection_id == -1) connection_id = hdr[0];
        if (hdr[0] == connection_id) {
            // Kept as the interface defines it: what does not fit the
            // reader's buffer is lost with its fragment.
            if (done < count) {
                const size_t take = min(pktlen - 2, count - done);
                if (dvb_ringbuffer_pkt_read_user(rx, size_t(idx), 2, reinterpret_cast<u8*>(buf + done), take) < 0)
                    return -EFAULT;
                done += take;
            }
            const ssize_t disposed = idx;
            idx = dvb_ringbuffer_pkt_next(rx, size_t(idx), &pktlen);
            dvb_ringbuffer_pkt_dispose(rx, size_t(disposed));
            if (!(hdr[1] & 0x80)) {
                last = true;
                break;
            }
            continue;
        }
        idx = dvb_ringbuffer_pkt_next(rx, size_t(idx), &pktlen);
    }
    if (!last) {
        pr_notice("dvb_ca adapter %d: BUG: read packet ended before last_fragment encountered\n",
                  ca->dvbdev->adapter->num);
        return -EIO;
    }
    const u8 hdr[2] = {u8(slot), u8(connection_id)};
    if (copy_to_user(buf, hdr, 2)) return -EFAULT;
    return ssize_t(done);
}

unsigned dvb_ca_en50221_io_poll(file* f, poll_wait_table* wait) {
    dvb_ca_trace_entry();
    dvb_ca_private* ca = ca_of(f);
    if (dvb_ca_en50221_io_read_condition(ca) >= 0) return POLLIN;
    poll_wait(f, &ca->wait_queue, wait);
    return dvb_ca_en50221_io_read_condition(ca) >= 0 ? POLLIN : 0;
}

int dvb_ca_en50221_io_do_ioctl(file* f, unsigned cmd, void* parg) {
    dvb_ca_trace_entry();
    dvb_ca_private* ca = ca_of(f);
    if (mutex_lock_interruptible(&ca->ioctl_mutex)) return -ERESTARTSYS;
    int ret = 0;
    switch (cmd) {
    case CAIOC_RESET:
        for (unsigned s = 0; s < ca->slot_count; s++) {
            dvb_ca_slot* sl = &ca->slot_info[s];
            mutex_guard guard(&sl->slot_lock);
            if (sl->slot_state != DVB_CA_SLOTSTATE_NONE) {
                dvb_ca_en50221_slot_shutdown(ca, int(s));
                if (ca->flags & CAF_IRQ_CAMCHANGE) dvb_ca_en50221_camchange_irq(ca->pub, int(s), CAMCHANGE_INSERTED);
            }
        }
        ca->next_read_slot = 0;
        dvb_ca_en50221_thread_wakeup(ca);
        break;
    case CAIOC_GET_CAP: {
        auto* caps = static_cast<ca_caps_rec*>(parg);
        caps->slot_num = ca->slot_count;
        caps->slot_type = 2;
        caps->descr_num = 0;
        caps->descr_type = 0;
        break;
    }
    case CAIOC_GET_SLOT_INFO: {
        auto* info = static_cast<ca_slot_info_rec*>(parg);
        if (info->num < 0 || unsigned(info->num) >= ca->slot_count) {
            ret = -EINVAL;
            break;
        }
        const int state = ca->slot_info[info->num].slot_state;
        info->type = 2;
        info->flags = 0;
        if (state != DVB_CA_SLOTSTATE_NONE && state != DVB_CA_SLOTSTATE_INVALID) info->flags |= CA_CI_MODULE_PRESENT;
        if (state == DVB_CA_SLOTSTATE_RUNNING) info->flags |= CA_CI_MODULE_READY;
        break;
    }
    default: ret = -EINVAL; break;
    }
    mutex_unlock(&ca->ioctl_mutex);
    return ret;
}

long dvb_ca_en50221_io_ioctl(file* f, unsigned cmd, unsigned long arg) { return dvb_usercopy(f, cmd, arg, dvb_ca_en50221_io_do_ioctl); }

}  // namespace

const file_operations dvb_ca_fops = {
    .llseek = noop_llseek,
    .read = dvb_ca_en50221_io_read,
    .write = dvb_ca_en50221_io_write,
    .poll = dvb_ca_en50221_io_poll,
    .unlocked_ioctl = dvb_ca_en50221_io_ioctl,
    .open = dvb_ca_en50221_io_open,
    .release = dvb_ca_en50221_io_release,
};
