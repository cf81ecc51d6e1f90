// Relay channels: per-CPU buffers of equal sub-buffers written without
// locks, read through files by read, mmap, poll and splice.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>
#include <ulvek/bug.h>
#include <ulvek/cpu.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/mm.h>
#include <ulvek/mm_types.h>
#include <ulvek/mutex.h>
#include <ulvek/notifier.h>
#include <ulvek/pipe_fs_i.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/relay.h>
#include <ulvek/slab.h>
#include <ulvek/splice.h>
#include <ulvek/vmalloc.h>

namespace {

// guards: relay_channels and the channels' buffer slots and names
constinit DEFINE_MUTEX(relay_channels_mutex);
constinit LIST_HEAD(relay_channels);

// Pipe pages name their buffer through the page's private word; the word
// is cleared before a buffer goes away, under this lock.
// guards: the private word of relay pages
constinit spinlock relay_page_lock = SPINLOCK_UNLOCKED;

constexpr u16 RELAY_FILE_MODE = 0400;
constexpr size_t MAX_SUBBUFS = 0x3FFFFFFF;

void relay_consume_bytes(relay_buffer* buf, size_t bytes) {
    buf->bytes_consumed += bytes;
    if (buf->bytes_consumed >= buf->chan->subbuf_size) {
        relay_subbufs_consumed(buf->chan, buf->cpu, 1);
        buf->bytes_consumed %= buf->chan->subbuf_size;
    }
}

bool relay_buf_empty(relay_buffer* buf) { return buf->subbufs_produced == buf->subbufs_consumed; }

// ---- default callbacks ----

int subbuf_start_default_callback(relay_buffer* buf, void*, void*, size_t) {
    return !relay_buf_full(buf);
}
void buf_mapped_default_callback(relay_buffer*, file*) {}
void buf_unmapped_default_callback(relay_buffer*, file*) {}
dentry* create_buf_file_default_callback(const char*, dentry*, u16, relay_buffer*, int*) { return nullptr; }
int remove_buf_file_default_callback(dentry*) { return -EINVAL; }

void setup_callbacks(relay_channel* chan, const relay_callbacks* cb) {
    if (cb) chan->cb = *cb;
    relay_callbacks& c = chan->cb;
    if (!c.subbuf_start) c.subbuf_start = subbuf_start_default_callback;
    if (!c.buf_mapped) c.buf_mapped = buf_mapped_default_callback;
    if (!c.buf_unmapped) c.buf_unmapped = buf_unmapped_default_callback;
    if (!c.create_buf_file) c.create_buf_file = create_buf_file_default_callback;
    if (!c.remove_buf_file) c.remove_buf_file = remove_buf_file_default_callback;
}

// ---- buffers ----

void relay_destroy_channel(kref* k) { kfree(container_of(k, relay_channel, refs)); }

void relay_free_page_array(page** array) { kvfree(array); }

page** relay_alloc_page_array(unsigned n) {
    size_t size = n * sizeof(page*);
    if (size > PAGE_SIZE) return static_cast<page**>(vzalloc(size));
    return static_cast<page**>(kzalloc(size, gfp_kernel));
}

// Maps whole pages contiguously; each page names its buffer.
void* relay_alloc_buf(relay_buffer* buf, size_t* size) {
    unsigned n_pages = static_cast<unsigned>(PAGE_ALIGN(*size) >> PAGE_SHIFT);
    buf->page_array = relay_alloc_page_array(n_pages);
    if (!buf->page_array) return nullptr;
    unsigned i;
    for (i = 0; i < n_pages; i++) {
        buf->page_array[i] = alloc_page(gfp_kernel);
        if (!buf->page_array[i]) goto depopulate;
        buf->page_array[i]->private_ = reinterpret_cast<unsigned long>(buf);
    }
    {
        void* mem = vmap_user(buf->page_array, n_pages, PAGE_KERNEL());
        if (!mem) goto depopulate;
        memset(mem, 0, *size);
        buf->page_count = n_pages;
        return mem;
    }
depopulate:
    for (unsigned j = 0; j < i; j++) {
        buf->page_array[j]->private_ = 0;
        __free_page(buf->page_array[j]);
    }
    relay_free_page_array(buf->page_array);
    buf->page_array = nullptr;
    return nullptr;
}

relay_buffer* relay_create_buf(relay_channel* chan) {
    if (chan->n_subbufs > MAX_SUBBUFS) return nullptr;
    auto* buf = static_cast<relay_buffer*>(kzalloc(sizeof(relay_buffer), gfp_kernel));
    if (!buf) return nullptr;
    buf->padding = static_cast<size_t*>(kmalloc(chan->n_subbufs * sizeof(size_t), gfp_kernel));
    if (!buf->padding) goto free_buf;
    buf->start = relay_alloc_buf(buf, &chan->alloc_size);
    if (!buf->start) goto free_buf;
    buf->chan = chan;
    kref_get(&chan->refs);
    return buf;
free_buf:
    kfree(buf->padding);
    kfree(buf);
    return nullptr;
}

void relay_destroy_buf(relay_buffer* buf) {
    relay_channel* chan = buf->chan;
    vunmap(buf->start);
    spin_lock(&relay_page_lock);
    for (unsigned i = 0; i < buf->page_count; i++) buf->page_array[i]->private_ = 0;
    spin_unlock(&relay_page_lock);
    for (unsigned i = 0; i < buf->page_count; i++) __free_page(buf->page_array[i]);
    relay_free_page_array(buf->page_array);
    chan->buf[buf->cpu] = nullptr;
    kfree(buf->padding);
    kfree(buf);
    kref_put(&chan->refs, relay_destroy_channel);
}

void relay_remove_buf(kref* k) { relay_destroy_buf(container_of(k, relay_buffer, refs)); }

// Readers are woken from a timer, never from the write path, which may run
// with any lock held.
void wakeup_readers(unsigned long data) {
    auto* buf = reinterpret_cast<relay_buffer*>(data);
    wake_up_interruptible(&buf->read_wait);
}

void __relay_reset(relay_buffer* buf, bool init) {
    if (init) {
        init_waitqueue_head(&buf->read_wait);
        kref_init(&buf->refs);
        setup_timer(&buf->timer, wakeup_readers, reinterpret_cast<unsigned long>(buf));
    } else {
        del_timer_sync(&buf->timer);
    }
    buf->subbufs_produced = 0;
    buf->subbufs_consumed = 0;
    buf->bytes_consumed = 0;
    buf->finalized = 0;
    buf->data = buf->start;
    buf->offset = 0;
    for (size_t i = 0; i < buf->chan->n_subbufs; i++) buf->padding[i] = 0;
    buf->chan->cb.subbuf_start(buf, buf->data, nullptr, 0);
}

void relay_set_buf_dentry(relay_buffer* buf, dentry* d) {
    buf->file_dentry = d;
    i_size_write(d->d_inode, static_cast<loff_t>(buf->early_bytes));
}

dentry* relay_create_buf_file(relay_channel* chan, relay_buffer* buf, unsigned cpu) {
    char* name = static_cast<char*>(kzalloc(RELAY_NAME_MAX + 1, gfp_kernel));
    if (!name) return nullptr;
    snprintf(name, RELAY_NAME_MAX + 1, "%s%d", chan->base_filename, cpu);
    dentry* d = chan->cb.create_buf_file(name, chan->parent, RELAY_FILE_MODE, buf, &chan->is_global);
    kfree(name);
    return IS_ERR_OR_NULL(d) ? nullptr : d;
}

// A buffer for one CPU (or the channel's one global buffer); caller holds
// relay_channels_mutex.
relay_buffer* relay_open_buf(relay_channel* chan, unsigned cpu) {
    if (chan->is_global) return chan->buf[0];
    relay_buffer* buf = relay_create_buf(chan);
    if (!buf) return nullptr;
    // Set first: destroying the buffer on a failed file clears its slot.
    buf->cpu = cpu;
    if (chan->has_base_filename) {
        dentry* d = relay_create_buf_file(chan, buf, cpu);
        if (!d) {
            relay_destroy_buf(buf);
            return nullptr;
        }
        relay_set_buf_dentry(buf, d);
    }
    __relay_reset(buf, true);
    if (chan->is_global) {
        chan->buf[0] = buf;
        buf->cpu = 0;
    }
    return buf;
}

void relay_close_buf(relay_buffer* buf) {
    buf->finalized = 1;
    del_timer_sync(&buf->timer);
    if (buf->file_dentry) buf->chan->cb.remove_buf_file(buf->file_dentry);
    kref_put(&buf->refs, relay_remove_buf);
}

// ---- reading ----

void relay_file_read_consume(relay_buffer* buf, size_t read_pos, size_t bytes_consumed) {
    size_t subbuf_size = buf->chan->subbuf_size;
    size_t n_subbufs = buf->chan->n_subbufs;
    if (buf->subbufs_produced == buf->subbufs_consumed && buf->offset == buf->bytes_consumed) return;
    if (buf->bytes_consumed + bytes_consumed > subbuf_size) {
        relay_subbufs_consumed(buf->chan, buf->cpu, 1);
        buf->bytes_consumed = 0;
    }
    buf->bytes_consumed += bytes_consumed;
    size_t read_subbuf = read_pos ? read_pos / subbuf_size
                                  : buf->subbufs_consumed % n_subbufs;
    if (buf->bytes_consumed + buf->padding[read_subbuf] == subbuf_size) {
        // The sub-buffer being written, exactly full, is not done yet.
        if ((read_subbuf == buf->subbufs_produced % n_subbufs) && buf->offset == subbuf_size) return;
        relay_subbufs_consumed(buf->chan, buf->cpu, 1);
        buf->bytes_consumed = 0;
    }
}

bool relay_file_read_avail(relay_buffer* buf, size_t read_pos) {
    size_t subbuf_size = buf->chan->subbuf_size;
    size_t n_subbufs = buf->chan->n_subbufs;
    relay_file_read_consume(buf, read_pos, 0);
    size_t consumed = buf->subbufs_consumed;
    size_t produced = buf->subbufs_produced;
    if (buf->offset == subbuf_size + 1) return produced != consumed;
    // Overrun: skip to the oldest sub-buffer not yet overwritten.
    if (produced - consumed >= n_subbufs) {
        consumed = produced - n_subbufs + 1;
        buf->subbufs_consumed = consumed;
        buf->bytes_consumed = 0;
    }
    produced = (produced % n_subbufs) * subbuf_size + buf->offset;
    consumed = (consumed % n_subbufs) * subbuf_size + buf->bytes_consumed;
    if (consumed > produced) produced += n_subbufs * subbuf_size;
    if (consumed == produced) {
        return buf->offset == subbuf_size && buf->subbufs_produced > buf->subbufs_consumed;
    }
    return true;
}

size_t relay_file_read_subbuf_avail(size_t read_pos, relay_buffer* buf) {
    size_t subbuf_size = buf->chan->subbuf_size;
    size_t write_subbuf = (static_cast<char*>(buf->data) - static_cast<char*>(buf->start)) / subbuf_size;
    size_t read_offset = read_pos % subbuf_size;
    size_t read_subbuf = read_pos / subbuf_size;
    size_t padding = buf->padding[read_subbuf];
    size_t avail;
    if (read_subbuf == write_subbuf) {
        avail = read_offset < buf->offset ? buf->offset - read_offset : 0;
    } else {
        avail = read_offset + padding < subbuf_size ? subbuf_size - read_offset - padding : 0;
    }
    return avail;
}

size_t relay_file_read_start_pos(size_t read_pos, relay_buffer* buf) {
    size_t subbuf_size = buf->chan->subbuf_size;
    size_t n_subbufs = buf->chan->n_subbufs;
    size_t consumed = buf->subbufs_consumed % n_subbufs;
    if (!read_pos) read_pos = consumed * subbuf_size + buf->bytes_consumed;
    size_t read_subbuf = read_pos / subbuf_size;
    size_t padding = buf->padding[read_subbuf];
    size_t padding_start = (read_subbuf + 1) * subbuf_size - padding;
    size_t padding_end = (read_subbuf + 1) * subbuf_size;
    if (read_pos >= padding_start && read_pos < padding_end) {
        read_subbuf = (read_subbuf + 1) % n_subbufs;
        read_pos = read_subbuf * subbuf_size;
    }
    return read_pos;
}

size_t relay_file_read_end_pos(relay_buffer* buf, size_t read_pos, size_t count) {
    size_t subbuf_size = buf->chan->subbuf_size;
    size_t n_subbufs = buf->chan->n_subbufs;
    size_t read_subbuf = read_pos / subbuf_size;
    size_t padding = buf->padding[read_subbuf];
    size_t end_pos;
    if (read_pos % subbuf_size + count + padding == subbuf_size)
        end_pos = (read_subbuf + 1) * subbuf_size;
    else
        end_pos = read_pos + count;
    if (end_pos >= subbuf_size * n_subbufs) end_pos = 0;
    return end_pos;
}

ssize_t relay_file_read(file* filp, char* buffer, size_t count, loff_t* ppos) {
    auto* buf = static_cast<relay_buffer*>(filp->private_data);
    if (!count) return 0;
    inode* i = file_inode(filp);
    mutex_lock(&i->i_mutex);
    size_t read_start;
    ssize_t copied = 0;
    do {
        if (!relay_file_read_avail(buf, static_cast<size_t>(*ppos))) break;
        read_start = relay_file_read_start_pos(static_cast<size_t>(*ppos), buf);
        size_t avail = relay_file_read_subbuf_avail(read_start, buf);
        if (!avail) break;
        avail = avail < count ? avail : count;
        // A fault ends the read with what was copied so far.
        if (copy_to_user(buffer, static_cast<char*>(buf->start) + read_start, avail)) {
            if (!copied) copied = -EFAULT;
            break;
        }
        buffer += avail;
        copied += static_cast<ssize_t>(avail);
        count -= avail;
        relay_file_read_consume(buf, read_start, avail);
        *ppos = static_cast<loff_t>(relay_file_read_end_pos(buf, read_start, avail));
    } while (count);
    mutex_unlock(&i->i_mutex);
    return copied;
}

unsigned relay_file_poll(file* filp, poll_wait_table* wait) {
    auto* buf = static_cast<relay_buffer*>(filp->private_data);
    if (buf->finalized) return POLLERR;
    unsigned mask = 0;
    if (filp->f_mode & FMODE_READ) {
        poll_wait(filp, &buf->read_wait, wait);
        if (!relay_buf_empty(buf)) mask |= POLLIN | POLLRDNORM;
    }
    return mask;
}

int relay_file_open(inode* i, file* filp) {
    auto* buf = static_cast<relay_buffer*>(i->i_private);
    WARN_ON_ONCE(atomic_read(&buf->refs.refcount) <= 0);
    kref_get(&buf->refs);
    filp->private_data = buf;
    return nonseekable_open(i, filp);
}

int relay_file_release(inode*, file* filp) {
    auto* buf = static_cast<relay_buffer*>(filp->private_data);
    kref_put(&buf->refs, relay_remove_buf);
    return 0;
}

// ---- mapping ----

int relay_buf_fault(vm_area_struct* area, fault_request* req) {
    auto* buf = static_cast<relay_buffer*>(area->owner_data);
    if (!buf) return FAULT_RES_OOM;
    unsigned long index = req->file_page;
    if (index >= buf->page_count) return FAULT_RES_SIGBUS;
    page* p = buf->page_array[index];
    get_page(p);  // the reference the fault code drops
    req->result_page = p;
    return 0;
}

void relay_file_mmap_close(vm_area_struct* area) {
    auto* buf = static_cast<relay_buffer*>(area->owner_data);
    buf->chan->cb.buf_unmapped(buf, area->vm_file);
}

constexpr vm_operations_struct relay_file_mmap_ops = {
    .close = relay_file_mmap_close,
    .fault = relay_buf_fault,
};

int relay_file_mmap(file* filp, void* vma) {
    auto* buf = static_cast<relay_buffer*>(filp->private_data);
    auto* area = static_cast<vm_area_struct*>(vma);
    if (!buf) return -EBADF;
    if (area->area_end - area->area_start != buf->chan->alloc_size) return -EINVAL;
    area->vm_ops = &relay_file_mmap_ops;
    area->vm_flags |= AREA_NO_EXPAND;
    area->owner_data = buf;
    buf->chan->cb.buf_mapped(buf, filp);
    return 0;
}

// ---- splicing ----

// The page's charge is consumed when the pipe lets go of it.
void relay_pipe_buf_release(pipe_info*, pipe_buf* pbuf) {
    spin_lock(&relay_page_lock);
    auto* buf = reinterpret_cast<relay_buffer*>(pbuf->pg->private_);
    if (buf) relay_consume_bytes(buf, pbuf->private_);
    spin_unlock(&relay_page_lock);
    put_page(pbuf->pg);
}

constexpr pipe_buf_ops relay_pipe_buf_ops = {
    .can_merge = 0,
    .confirm = generic_pipe_buf_confirm,
    .release = relay_pipe_buf_release,
    .steal = generic_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

// Hands the pages of one sub-buffer from the read position on to the pipe;
// the page where the padding starts carries the padding's bytes, so that
// releasing it consumes the whole sub-buffer.
ssize_t subbuf_splice_actor(file* in, loff_t* ppos, pipe_info* pipe, size_t len, unsigned flags, size_t* nonpad_ret) {
    auto* rbuf = static_cast<relay_buffer*>(in->private_data);
    if (rbuf->subbufs_produced == rbuf->subbufs_consumed) return 0;
    size_t subbuf_size = rbuf->chan->subbuf_size;
    size_t read_start = static_cast<size_t>(*ppos) % rbuf->chan->alloc_size;
    size_t read_subbuf = read_start / subbuf_size;
    size_t padding = rbuf->padding[read_subbuf];
    size_t subbuf_end = (read_subbuf + 1) * subbuf_size;
    size_t nonpad_end = subbuf_end - padding;
    if (len > subbuf_end - read_start) len = subbuf_end - read_start;

    page* pages[PIPE_DEFAULT_SLOTS];
    partial_page partial[PIPE_DEFAULT_SLOTS];
    unsigned nr_pages = PIPE_DEFAULT_SLOTS < rbuf->page_count ? PIPE_DEFAULT_SLOTS : rbuf->page_count;
    splice_page_desc spd = {
        .pages = pages, .partial = partial, .count = 0, .capacity = nr_pages, .flags = flags,
        .ops = &relay_pipe_buf_ops,
    };
    size_t pidx = read_start >> PAGE_SHIFT;
    size_t poff = read_start & ~PAGE_MASK;
    size_t cur = read_start;
    size_t total = 0;
    bool reached_padding = false;
    while (spd.count < nr_pages && len) {
        size_t this_len = PAGE_SIZE - poff < len ? PAGE_SIZE - poff : len;
        if (cur + this_len >= nonpad_end) {
            this_len = nonpad_end > cur ? nonpad_end - cur : 0;
            reached_padding = true;
        }
        if (this_len) {
            page* p = rbuf->page_array[pidx];
            get_page(p);
            pages[spd.count] = p;
            partial[spd.count] = {static_cast<unsigned>(poff), static_cast<unsigned>(this_len), this_len};
            spd.count++;
            total += this_len;
            cur += this_len;
            len -= this_len;
        }
        if (reached_padding) break;
        poff = 0;
        pidx = (pidx + 1) % rbuf->page_count;
    }
    *nonpad_ret = total;
    if (reached_padding) {
        if (!spd.count) {
            // Only padding is left here: it is consumed at once.
            relay_consume_bytes(rbuf, padding);
            return static_cast<ssize_t>(padding);
        }
        partial[spd.count - 1].private_ += padding;
    }
    if (!spd.count) return 0;
    // The writer filled the pages through the buffer's mapping; the pipe's
    // reader reaches them at their kernel addresses, another colour.
    __flush_kernel_vmap_range(reinterpret_cast<unsigned long>(rbuf->start) + read_start, static_cast<int>(total));
    for (unsigned k = 0; k < spd.count; k++) flush_dcache_page(pages[k]);
    ssize_t ret = splice_to_pipe(pipe, &spd);
    if (ret < 0) return ret;
    if (static_cast<size_t>(ret) != total) {
        *nonpad_ret = static_cast<size_t>(ret);
        return ret;
    }
    return static_cast<ssize_t>(reached_padding ? total + padding : total);
}

ssize_t relay_file_splice_read(file* in, loff_t* ppos, pipe_info* pipe, size_t len, unsigned flags) {
    ssize_t spliced = 0;
    ssize_t ret = 0;
    while (len && !spliced) {
        size_t nonpad_ret = 0;
        ret = subbuf_splice_actor(in, ppos, pipe, len, flags, &nonpad_ret);
        if (ret < 0) break;
        if (!ret) {
            if (flags & SPLICE_F_NONBLOCK) ret = -EAGAIN;
            break;
        }
        *ppos += ret;
        len = static_cast<size_t>(ret) > len ? 0 : len - static_cast<size_t>(ret);
        spliced += static_cast<ssize_t>(nonpad_ret);
    }
    return spliced ? spliced : ret;
}

// ---- CPU hot-plug ----

int relay_hotcpu_callback(notifier*, unsigned long action, void* hcpu) {
    unsigned cpu = static_cast<unsigned>(reinterpret_cast<unsigned long>(hcpu));
    if ((action & ~static_cast<unsigned long>(CPU_TASKS_FROZEN)) != CPU_UP_PREPARE) return NOTIFY_OK;
    mutex_lock(&relay_channels_mutex);
    relay_channel* chan;
    list_for_each_entry(chan, &relay_channels, list) {
        if (chan->buf[cpu]) continue;
        chan->buf[cpu] = relay_open_buf(chan, cpu);
        if (!chan->buf[cpu]) {
            pr_err("relay_hotcpu_callback: cpu %d buffer creation failed\n", cpu);
            mutex_unlock(&relay_channels_mutex);
            return notifier_from_errno(-ENOMEM);
        }
    }
    mutex_unlock(&relay_channels_mutex);
    return NOTIFY_OK;
}

constinit notifier relay_cpu_notifier = {.notifier_call = relay_hotcpu_callback};

int __init relay_init() {
    register_cpu_notifier(&relay_cpu_notifier);
    return 0;
}

// Every buffer of the channel once (the global one serves all CPUs).
void for_each_buffer(relay_channel* chan, void (*fn)(relay_buffer*)) {
    mutex_lock(&relay_channels_mutex);
    if (chan->is_global) {
        if (chan->buf[0]) fn(chan->buf[0]);
    } else {
        for (relay_buffer* buf : chan->buf)
            if (buf) fn(buf);
    }
    mutex_unlock(&relay_channels_mutex);
}

struct file_set_up {
    relay_buffer* buf;
    dentry* d;
};

void set_up_file_on_cpu(void* arg) {
    auto* s = static_cast<file_set_up*>(arg);
    relay_set_buf_dentry(s->buf, s->d);
}

}  // namespace

extern "C" {

int relay_buf_full(relay_buffer* buf) {
    return buf->subbufs_produced - buf->subbufs_consumed >= buf->chan->n_subbufs;
}
EXPORT_SYMBOL(relay_buf_full);

relay_channel* relay_open(const char* base_filename, dentry* parent, size_t subbuf_size, size_t n_subbufs,
                          const relay_callbacks* cb, void* private_data) {
    if (!subbuf_size || !n_subbufs) return nullptr;
    if (subbuf_size > UINT32_MAX / n_subbufs) return nullptr;
    auto* chan = static_cast<relay_channel*>(kzalloc(sizeof(relay_channel), gfp_kernel));
    if (!chan) return nullptr;
    chan->version = RELAY_CHANNEL_VERSION;
    chan->n_subbufs = n_subbufs;
    chan->subbuf_size = subbuf_size;
    chan->alloc_size = PAGE_ALIGN(subbuf_size * n_subbufs);
    chan->parent = parent;
    chan->private_data = private_data;
    if (base_filename) {
        chan->has_base_filename = 1;
        strlcpy(chan->base_filename, base_filename, sizeof(chan->base_filename));
    }
    setup_callbacks(chan, cb);
    kref_init(&chan->refs);
    INIT_LIST_HEAD(&chan->list);

    mutex_lock(&relay_channels_mutex);
    unsigned cpu;
    for_each_online_cpu(cpu) {
        chan->buf[cpu] = relay_open_buf(chan, cpu);
        if (!chan->buf[cpu]) goto free_bufs;
    }
    list_add(&chan->list, &relay_channels);
    mutex_unlock(&relay_channels_mutex);
    return chan;

free_bufs:
    for (unsigned i = 0; i < NR_CPUS; i++) {
        if (!chan->buf[i]) continue;
        relay_buffer* buf = chan->buf[i];
        relay_close_buf(buf);
        // The global buffer sits in one slot only.
        if (chan->is_global) break;
    }
    kref_put(&chan->refs, relay_destroy_channel);
    mutex_unlock(&relay_channels_mutex);
    return nullptr;
}
EXPORT_SYMBOL(relay_open);

int relay_late_setup_files(relay_channel* chan, const char* base_filename, dentry* parent) {
    if (!chan || !base_filename) return -EINVAL;
    mutex_lock(&relay_channels_mutex);
    if (chan->has_base_filename) {
        mutex_unlock(&relay_channels_mutex);
        return -EEXIST;
    }
    strlcpy(chan->base_filename, base_filename, sizeof(chan->base_filename));
    chan->has_base_filename = 1;
    chan->parent = parent;
    int err = 0;
    unsigned cpu;
    for_each_online_cpu(cpu) {
        relay_buffer* buf = chan->buf[cpu];
        if (!buf) {
            static bool warned;
            if (!warned) {
                warned = true;
                pr_err("CPU has no buffer!\n");
            }
            err = -EINVAL;
            break;
        }
        dentry* d = relay_create_buf_file(chan, buf, cpu);
        if (!d) {
            err = -EINVAL;
            break;
        }
        // The writer updates the file size from its own CPU, so the file
        // is attached there too.
        file_set_up s = {buf, d};
        if (cpu == static_cast<unsigned>(smp_processor_id())) {
            unsigned long flags;
            local_irq_save(flags);
            set_up_file_on_cpu(&s);
            local_irq_restore(flags);
        } else {
            err = smp_call_function_single(static_cast<int>(cpu), set_up_file_on_cpu, &s, 1);
        }
        if (err) break;
    }
    mutex_unlock(&relay_channels_mutex);
    return err;
}
EXPORT_SYMBOL(relay_late_setup_files);

size_t relay_switch_subbuf(relay_buffer* buf, size_t length) {
    relay_channel* chan = buf->chan;
    if (length > chan->subbuf_size) goto toobig;
    if (buf->offset != chan->subbuf_size + 1) {
        buf->prev_padding = chan->subbuf_size - buf->offset;
        size_t old_subbuf = buf->subbufs_produced % chan->n_subbufs;
        buf->padding[old_subbuf] = buf->prev_padding;
        buf->subbufs_produced++;
        size_t done = chan->subbuf_size - buf->padding[old_subbuf];
        if (buf->file_dentry)
            buf->file_dentry->d_inode->i_size += static_cast<loff_t>(done);
        else
            buf->early_bytes += done;
        smp_mb();
        if (waitqueue_active(&buf->read_wait)) mod_timer(&buf->timer, jiffies + 1);
    }
    {
        void* old = buf->data;
        size_t new_subbuf = buf->subbufs_produced % chan->n_subbufs;
        void* next = static_cast<char*>(buf->start) + new_subbuf * chan->subbuf_size;
        buf->offset = 0;
        if (!chan->cb.subbuf_start(buf, next, old, buf->prev_padding)) {
            buf->offset = chan->subbuf_size + 1;
            return 0;
        }
        buf->data = next;
        buf->padding[new_subbuf] = 0;
        if (buf->offset + length > chan->subbuf_size) goto toobig;
        return length;
    }
toobig:
    chan->last_toobig = length;
    return 0;
}
EXPORT_SYMBOL(relay_switch_subbuf);

void relay_subbufs_consumed(relay_channel* chan, unsigned cpu, size_t consumed) {
    if (!chan || cpu >= NR_CPUS || !chan->buf[cpu] || consumed > chan->n_subbufs) return;
    relay_buffer* buf = chan->buf[cpu];
    if (consumed > buf->subbufs_produced - buf->subbufs_consumed)
        buf->subbufs_consumed = buf->subbufs_produced;
    else
        buf->subbufs_consumed += consumed;
}
EXPORT_SYMBOL(relay_subbufs_consumed);

void relay_close(relay_channel* chan) {
    if (!chan) return;
    mutex_lock(&relay_channels_mutex);
    if (chan->is_global && chan->buf[0]) {
        relay_close_buf(chan->buf[0]);
    } else {
        for (unsigned i = 0; i < NR_CPUS; i++)
            if (chan->buf[i]) relay_close_buf(chan->buf[i]);
    }
    if (chan->last_toobig)
        pr_warn("relay: one or more items not logged [item size (%zd) > sub-buffer size (%zd)]\n",
                chan->last_toobig, chan->subbuf_size);
    list_del(&chan->list);
    kref_put(&chan->refs, relay_destroy_channel);
    mutex_unlock(&relay_channels_mutex);
}
EXPORT_SYMBOL(relay_close);

void relay_flush(relay_channel* chan) {
    if (chan) for_each_buffer(chan, [](relay_buffer* buf) { relay_switch_subbuf(buf, 0); });
}
EXPORT_SYMBOL(relay_flush);

void relay_reset(relay_channel* chan) {
    if (chan) for_each_buffer(chan, [](relay_buffer* buf) { __relay_reset(buf, false); });
}
EXPORT_SYMBOL(relay_reset);

constinit const file_operations relay_file_operations = {
    .llseek = no_llseek,
    .read = relay_file_read,
    .poll = relay_file_poll,
    .mmap = relay_file_mmap,
    .open = relay_file_open,
    .release = relay_file_release,
    .splice_read = relay_file_splice_read,
};
EXPORT_SYMBOL(relay_file_operations);

}  // extern "C"

early_initcall(relay_init);
