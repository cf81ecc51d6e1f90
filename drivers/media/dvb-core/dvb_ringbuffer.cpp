// The DVB ring buffer: one producer moves pwrite, one consumer pread; the
// memory barriers order the data against the positions the other side reads.
#include <asm/uaccess.h>
#include <ulvek/compiler.h>
#include <ulvek/dvb/ringbuffer.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/string.h>

void dvb_ringbuffer_init(dvb_ringbuffer* rbuf, void* data, size_t len) {
    rbuf->pread = rbuf->pwrite = 0;
    rbuf->data = static_cast<u8*>(data);
    rbuf->size = ssize_t(len);
    rbuf->error = 0;
    init_waitqueue_head(&rbuf->queue);
    spin_lock_init(&rbuf->lock);
    rbuf->blocking_allowed = 1;
}
EXPORT_SYMBOL(dvb_ringbuffer_init);

int dvb_ringbuffer_empty(dvb_ringbuffer* rbuf) { return read_once(rbuf->pread) == read_once(rbuf->pwrite); }
EXPORT_SYMBOL(dvb_ringbuffer_empty);

ssize_t dvb_ringbuffer_free(dvb_ringbuffer* rbuf) {
    ssize_t free = read_once(rbuf->pread) - rbuf->pwrite;
    if (free <= 0) free += rbuf->size;
    return free - 1;
}
EXPORT_SYMBOL(dvb_ringbuffer_free);

ssize_t dvb_ringbuffer_avail(dvb_ringbuffer* rbuf) {
    ssize_t avail = read_once(rbuf->pwrite) - rbuf->pread;
    if (avail < 0) avail += rbuf->size;
    return avail;
}
EXPORT_SYMBOL(dvb_ringbuffer_avail);

void dvb_ringbuffer_flush(dvb_ringbuffer* rbuf) {
    rbuf->pread = read_once(rbuf->pwrite);
    rbuf->error = 0;
}
EXPORT_SYMBOL(dvb_ringbuffer_flush);

void dvb_ringbuffer_reset(dvb_ringbuffer* rbuf) {
    rbuf->pread = rbuf->pwrite = 0;
    rbuf->error = 0;
}

void dvb_ringbuffer_flush_spinlock_wakeup(dvb_ringbuffer* rbuf) {
    {
        spin_irqsave_guard guard(&rbuf->lock);
        dvb_ringbuffer_flush(rbuf);
    }
    wake_up(&rbuf->queue);
}
EXPORT_SYMBOL(dvb_ringbuffer_flush_spinlock_wakeup);

ssize_t dvb_ringbuffer_read_user(dvb_ringbuffer* rbuf, u8* buf, size_t len) {
    const size_t first = size_t(rbuf->size - rbuf->pread);
    // Nothing is consumed until every piece reached the reader: a fault in
    // the second piece must not drop the first.
    if (len > first) {
        if (copy_to_user(buf, rbuf->data + rbuf->pread, first)) return -EFAULT;
        if (copy_to_user(buf + first, rbuf->data, len - first)) return -EFAULT;
        smp_mb();
        write_once(rbuf->pread, ssize_t(len - first));
        return ssize_t(len);
    }
    if (copy_to_user(buf, rbuf->data + rbuf->pread, len)) return -EFAULT;
    smp_mb();
    write_once(rbuf->pread, ssize_t((rbuf->pread + len) % size_t(rbuf->size)));
    return ssize_t(len);
}
EXPORT_SYMBOL(dvb_ringbuffer_read_user);

void dvb_ringbuffer_read(dvb_ringbuffer* rbuf, u8* buf, size_t len) {
    const size_t first = size_t(rbuf->size - rbuf->pread);
    if (len > first) {
        memcpy(buf, rbuf->data + rbuf->pread, first);
        memcpy(buf + first, rbuf->data, len - first);
        smp_mb();
        write_once(rbuf->pread, ssize_t(len - first));
        return;
    }
    memcpy(buf, rbuf->data + rbuf->pread, len);
    smp_mb();
    write_once(rbuf->pread, ssize_t((rbuf->pread + len) % size_t(rbuf->size)));
}
EXPORT_SYMBOL(dvb_ringbuffer_read);

ssize_t dvb_ringbuffer_write(dvb_ringbuffer* rbuf, const u8* buf, size_t len) {
    const size_t first = size_t(rbuf->size - rbuf->pwrite);
    if (len > first) {
        memcpy(rbuf->data + rbuf->pwrite, buf, first);
        memcpy(rbuf->data, buf + first, len - first);
        smp_wmb();
        write_once(rbuf->pwrite, ssize_t(len - first));
    } else {
        memcpy(rbuf->data + rbuf->pwrite, buf, len);
        smp_wmb();
        write_once(rbuf->pwrite, ssize_t((rbuf->pwrite + len) % size_t(rbuf->size)));
    }
    return ssize_t(len);
}
EXPORT_SYMBOL(dvb_ringbuffer_write);

ssize_t dvb_ringbuffer_write_user(dvb_ringbuffer* rbuf, const u8* buf, size_t len) {
    const size_t first = size_t(rbuf->size - rbuf->pwrite);
    if (len > first) {
        if (copy_from_user(rbuf->data + rbuf->pwrite, buf, first)) return 0;
        smp_wmb();
        write_once(rbuf->pwrite, ssize_t(0));
        if (copy_from_user(rbuf->data, buf + first, len - first)) return ssize_t(first);
        smp_wmb();
        write_once(rbuf->pwrite, ssize_t(len - first));
        return ssize_t(len);
    }
    if (copy_from_user(rbuf->data + rbuf->pwrite, buf, len)) return 0;
    smp_wmb();
    write_once(rbuf->pwrite, ssize_t((rbuf->pwrite + len) % size_t(rbuf->size)));
    return ssize_t(len);
}
EXPORT_SYMBOL(dvb_ringbuffer_write_user);

namespace {

void put_byte(dvb_ringbuffer* rbuf, u8 b) {
    rbuf->data[rbuf->pwrite] = b;
    rbuf->pwrite = (rbuf->pwrite + 1) % rbuf->size;
}

size_t pkt_len(dvb_ringbuffer* rbuf, size_t idx) {
    return size_t(rbuf->data[idx]) << 8 | rbuf->data[(idx + 1) % size_t(rbuf->size)];
}

// Copies len bytes from ring position pos (wrapping) to buf, in kernel or
// user memory: 0 or -EFAULT.
template <bool User>
int copy_out(dvb_ringbuffer* rbuf, size_t pos, u8* buf, size_t len) {
    const size_t size = size_t(rbuf->size);
    const size_t first = pos + len > size ? size - pos : len;
    if constexpr (User) {
        if (copy_to_user(buf, rbuf->data + pos, first)) return -EFAULT;
        if (len > first && copy_to_user(buf + first, rbuf->data, len - first)) return -EFAULT;
    } else {
        memcpy(buf, rbuf->data + pos, first);
        if (len > first) memcpy(buf + first, rbuf->data, len - first);
    }
    return 0;
}

template <bool User>
ssize_t pkt_read(dvb_ringbuffer* rbuf, size_t idx, int offset, u8* buf, size_t len) {
    const size_t pktlen = pkt_len(rbuf, idx);
    if (offset < 0 || size_t(offset) > pktlen) return -EINVAL;
    if (len > pktlen - size_t(offset)) len = pktlen - size_t(offset);
    const size_t pos = (idx + DVB_RINGBUFFER_PKTHDRSIZE + size_t(offset)) % size_t(rbuf->size);
    if (int err = copy_out<User>(rbuf, pos, buf, len)) return err;
    return ssize_t(len);
}

}  // namespace

ssize_t dvb_ringbuffer_pkt_write(dvb_ringbuffer* rbuf, const u8* buf, size_t len) {
    put_byte(rbuf, u8(len >> 8));
    put_byte(rbuf, u8(len));
    put_byte(rbuf, PKT_READY);
    return dvb_ringbuffer_write(rbuf, buf, len);
}

ssize_t dvb_ringbuffer_pkt_read_user(dvb_ringbuffer* rbuf, size_t idx, int offset, u8* buf, size_t len) {
    return pkt_read<true>(rbuf, idx, offset, buf, len);
}

ssize_t dvb_ringbuffer_pkt_read(dvb_ringbuffer* rbuf, size_t idx, int offset, u8* buf, size_t len) {
    return pkt_read<false>(rbuf, idx, offset, buf, len);
}

void dvb_ringbuffer_pkt_dispose(dvb_ringbuffer* rbuf, size_t idx) {
    const size_t size = size_t(rbuf->size);
    rbuf->data[(idx + 2) % size] = PKT_DISPOSED;
    while (dvb_ringbuffer_avail(rbuf) > DVB_RINGBUFFER_PKTHDRSIZE) {
        const size_t at = size_t(rbuf->pread);
        if (rbuf->data[(at + 2) % size] != PKT_DISPOSED) break;
        const size_t len = pkt_len(rbuf, at);
        write_once(rbuf->pread, ssize_t((at + DVB_RINGBUFFER_PKTHDRSIZE + len) % size));
    }
}

ssize_t dvb_ringbuffer_pkt_next(dvb_ringbuffer* rbuf, size_t idx, size_t* pktlen) {
    const size_t size = size_t(rbuf->size);
    size_t pos, consumed;
    if (idx == size_t(-1)) {
        pos = size_t(rbuf->pread);
    } else {
        pos = (idx + DVB_RINGBUFFER_PKTHDRSIZE + pkt_len(rbuf, idx)) % size;
    }
    // Forward distance from pread, whichever of the two has wrapped.
    consumed = (pos + size - size_t(rbuf->pread)) % size;
    const size_t avail = size_t(dvb_ringbuffer_avail(rbuf));
    while (avail >= consumed + DVB_RINGBUFFER_PKTHDRSIZE + 1) {
        const size_t len = pkt_len(rbuf, pos);
        if (rbuf->data[(pos + 2) % size] == PKT_READY) {
            *pktlen = len;
            return ssize_t(pos);
        }
        consumed += DVB_RINGBUFFER_PKTHDRSIZE + len;
        pos = (pos + DVB_RINGBUFFER_PKTHDRSIZE + len) % size;
    }
    return -1;
}
