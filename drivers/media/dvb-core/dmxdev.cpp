// The demux device: every open of the demux node is a filter slot with its
// own ring buffer (sections, payloads or packets of its PIDs); the
// recording node reads the packets of all recording filters from one
// shared buffer and writes user data into the demux's memory input.
#include <asm/uaccess.h>
#include <ulvek/crc32.h>
#include <ulvek/dvb/dmxdev.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/moduleparam.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>
#include <uapi/ulvek/fcntl.h>

// Carries demux output to user space: ioctls set up a slot, starting it allocates feeds in the
// demux, and the feeds' callbacks copy sections or packets into a ring buffer that reads then
// drain. Callbacks and the timeout timer reach a sleeping reader through the ring, its error field
// and its wait queue, and a live slot's state changes under the device spinlock. Locks nest as
// device mutex, then slot mutex or recording read mutex, then spinlock. Readers sleep with their
// own mutex held, so an ioctl that needs it first clears blocking_allowed. Teardown waits until
// each node's user count is back at one.
int (*dvb_dmxdev_init_hook)(dmxdev* dmxdev, dvb_adapter* adap);
EXPORT_SYMBOL(dvb_dmxdev_init_hook);
// Called at the very start of dvb_dmxdev_release, while the slots, nodes and demux are all still
// in place.
void (*dvb_dmxdev_release_hook)(dmxdev* dmxdev);
EXPORT_SYMBOL(dvb_dmxdev_release_hook);

namespace {

constinit int debug;
#define dprintk(...)                        \
    do {                                    \
        if (debug) printk(KERN_DEFAULT __VA_ARGS__);  \
    } while (0)

constexpr size_t DMXDEV_SLOT_BUFFER = 8192;
// Passed to the demux when a feed is set up; it is separate from the slot's own ring, whose size
// user space can change.
constexpr size_t FEED_BUFFER = 32768;

// The two nodes keep different things in private_data: the demux node's open replaces the device
// pointer with the slot, while the recording node leaves it as the dvb_device. Each helper
// therefore fits the files of one node only.
dmxdev_filter* slot_of(file* f) { return static_cast<dmxdev_filter*>(f->private_data); }
dmxdev* dev_of(file* f) { return static_cast<dmxdev*>(static_cast<dvb_device*>(f->private_data)->priv); }

// The callbacks test and change the state under this same lock, from contexts that cannot take the
// slot's mutex, so holding the mutex alone is not enough to write it.
void set_state(dmxdev_filter* s, int state) {
    spin_irqsave_guard guard(&s->dev->lock);
    s->state = state;
}

// A piece goes in whole or not at all: with 100 bytes free, a piece of 184 writes nothing and
// gives -EOVERFLOW. A ring without storage takes nothing and returns 0, which the callbacks do not
// treat as an error, so data for it is dropped silently.
int dvb_dmxdev_buffer_write(dvb_ringbuffer* buf, const u8* src, size_t len) {
    if (!len || !buf->data) return 0;
    if (len > size_t(dvb_ringbuffer_free(buf))) {
        dprintk("dmxdev: buffer overflow\n");
        return -EOVERFLOW;
    }
    return int(dvb_ringbuffer_write(buf, src, len));
}

// A blocking read sleeps until all of count has arrived, not just the first bytes. Bytes already
// copied win over whatever ended the loop: a non-blocking read of 100 with 60 buffered returns 60,
// and only the next one, finding the ring empty, returns -EAGAIN.
ssize_t dvb_dmxdev_buffer_read(dvb_ringbuffer* src, bool non_blocking, char* buf, size_t count) {
    // No storage means the slot was never started and never given a new size, or the ring was torn
    // down; that reads as end of file.
    if (!src->data) return 0;
    // A stored error comes before any buffered data, and the flush throws away the bytes queued
    // ahead of it, so a reader never continues across a gap or a half-written section here.
    if (src->error) {
        const ssize_t err = src->error;
        dvb_ringbuffer_flush(src);
        return err;
    }
    ssize_t ret = 0;
    size_t done = 0;
    while (done < count) {
        if (non_blocking && dvb_ringbuffer_empty(src)) {
            ret = -EAGAIN;
            break;
        }
        // Checked before sleeping as well as after, so a reader that loops round while an ioctl
        // wants the mutex gives way at once, even when there is data.
        if (read_once(src->blocking_allowed) != 1) {
            ret = -EINTR;
            break;
        }
        // Three things can end this sleep: data, an error, or a withdrawn blocking_allowed. The
        // checks below sort them out, giving way first, then reporting the error, then copying.
        if (int err = wait_event_interruptible(src->queue, !dvb_ringbuffer_empty(src) || src->error ||
                                                                read_once(src->blocking_allowed) != 1)) {
            ret = err;
            break;
        }
        if (read_once(src->blocking_allowed) != 1) {
            ret = -EINTR;
            break;
        }
        if (src->error) {
            ret = src->error;
            dvb_ringbuffer_flush(src);
            break;
        }
        size_t avail = size_t(dvb_ringbuffer_avail(src));
        if (avail > count - done) avail = count - done;
        const ssize_t r = dvb_ringbuffer_read_user(src, reinterpret_cast<u8*>(buf + done), avail);
        if (r < 0) {
            ret = r;
            break;
        }
        done += size_t(r);
    }
    return done ? ssize_t(done) : ret;
}

// Demux callbacks (packet path, demux lock held).

// Slots on one PID share a feed, so the feed checks no CRC and each slot
// checks its own: a section without the syntax bit carries none.
bool crc_wanted_and_bad(const dmxdev_filter* s, const u8* buf1, size_t len1, const u8* buf2, size_t len2) {
    // Byte 1 holds the syntax bit, so a first piece shorter than two bytes cannot be judged and
    // passes unchecked.
    if (!(s->params.sec.flags & DMXF_CHECK_CRC) || len1 < 2 || !(buf1[1] & 0x80)) return false;
    // The section may arrive in two pieces, so the first CRC seeds the second. Running the CRC
    // over the data and its own trailing checksum leaves zero for an intact section.
    return crc32_be(crc32_be(~0u, buf1, len1), buf2, len2) != 0;
}

int dvb_dmxdev_section_callback(const u8* buf1, size_t len1, const u8* buf2, size_t len2, dmx_section_filter* filter) {
    auto* s = static_cast<dmxdev_filter*>(filter->priv);
    // After an error nothing more is stored until the reader has dealt with it; the wake-up makes
    // sure a sleeping reader comes to fetch it.
    if (s->buffer.error) {
        wake_up(&s->buffer.queue);
        return 0;
    }
    {
        spin_guard guard(&s->dev->lock);
        // Other slots on the same PID can keep the feed running, so sections may still come for a
        // slot that is stopped, done or timed out. The state test drops them.
        if (s->state != DMXDEV_STATE_GO) return 0;
        if (crc_wanted_and_bad(s, buf1, len1, buf2, len2)) return 0;
        // The first section that passes stops the timer, so the timeout limits only the wait for
        // that section, not the gaps between later ones.
        del_timer(&s->timer);
        dprintk("dmxdev: section callback %*ph\n", 6, buf1);
        int ret = dvb_dmxdev_buffer_write(&s->buffer, buf1, len1);
        // The second piece follows only if the first went in whole. If just the second fails, the
        // stored error makes the reader discard the fragment.
        if (ret == int(len1)) ret = dvb_dmxdev_buffer_write(&s->buffer, buf2, len2);
        if (ret < 0) s->buffer.error = ret;
        // Set under the lock, so the next section already fails the state test above. The one
        // section stays readable, since reads ignore the state and poll accepts it.
        if (s->params.sec.flags & DMXF_ONESHOT) s->state = DMXDEV_STATE_DONE;
    }
    wake_up(&s->buffer.queue);
    return 0;
}

int dvb_dmxdev_ts_callback(const u8* buf1, size_t len1, const u8* buf2, size_t len2, dmx_ts_feed* feed) {
    auto* s = static_cast<dmxdev_filter*>(feed->priv);
    dvb_ringbuffer* buffer;
    {
        spin_guard guard(&s->dev->lock);
        const u32 output = s->params.pes.output;
        // Decoder output goes to the hardware side only; nothing is queued for user space.
        if (output == DMXOUT_DECODER) return 0;
        // All slots with this output feed the one recording ring, so an overflow there stops the
        // storing for every one of them, while other outputs fill the slot's own ring.
        buffer = output == DMXOUT_TS_TAP ? &s->dev->dvr_buffer : &s->buffer;
        if (buffer->error) return 0;
        int ret = dvb_dmxdev_buffer_write(buffer, buf1, len1);
        if (ret == int(len1)) ret = dvb_dmxdev_buffer_write(buffer, buf2, len2);
        if (ret < 0) buffer->error = ret;
    }
    wake_up(&buffer->queue);
    return 0;
}

void dvb_dmxdev_filter_timeout(unsigned long data) {
    auto* s = reinterpret_cast<dmxdev_filter*>(data);
    // The reader learns of the timeout through the ring's error, not the state: the wake-up ends
    // its sleep and the read returns -ETIMEDOUT.
    s->buffer.error = -ETIMEDOUT;
    {
        spin_irqsave_guard guard(&s->dev->lock);
        s->state = DMXDEV_STATE_TIMEDOUT;
    }
    wake_up(&s->buffer.queue);
}

// Slot control.

bool running(const dmxdev_filter* s) { return s->state >= DMXDEV_STATE_GO; }

// Another slot of the device running a section filter on the same PID.
dmxdev_filter* sharing_slot(dmxdev_filter* s) {
    dmxdev* d = s->dev;
    // Two section slots with the same PID use one demux feed. The slot itself is skipped, because
    // callers ask who else needs the feed.
    for (int i = 0; i < d->filternum; i++) {
        dmxdev_filter* o = &d->filter[i];
        if (o != s && running(o) && o->type == DMXDEV_TYPE_SEC && o->params.sec.pid == s->params.sec.pid) return o;
    }
    return nullptr;
}

// Gives the slot's section feed back: restarted for a slot still on it,
// else released. The other slot keeps its state: a one-shot slot that is
// done, or one that timed out, stays so until its own start.
void feed_give_back(dmxdev_filter* s) {
    dmx_section_feed* feed = s->feed.sec;
    // The caller has stopped the feed to change its filters, which silenced every slot on it. With
    // another user left it must run again; releasing it would leave that slot with a dead pointer.
    if (sharing_slot(s)) {
        feed->start_filtering(feed);
    } else {
        s->dev->demux->release_section_feed(s->dev->demux, feed);
    }
    s->feed.sec = nullptr;
}

// Gives back the demux feeds but keeps the list entries with their PIDs, so a later start can use
// them again. Entries without a feed are skipped, which lets this also undo a start that failed
// halfway.
void stop_ts_feeds(dmxdev_filter* s) {
    dmxdev_feed* f;
    list_for_each_entry(f, &s->feed.ts, next) {
        if (!f->ts) continue;
        f->ts->stop_filtering(f->ts);
        s->dev->demux->release_ts_feed(s->dev->demux, f->ts);
        f->ts = nullptr;
    }
}

int dvb_dmxdev_filter_stop(dmxdev_filter* s) {
    // Nothing runs below this state, so stopping twice is harmless. A stopped slot returns to the
    // set state with its parameters intact, ready to start again, but its unread data is flushed.
    if (s->state < DMXDEV_STATE_GO) return 0;
    if (s->type == DMXDEV_TYPE_SEC) {
        if (s->feed.sec) {
            // The state goes first: from here on the callback drops sections for this slot, even
            // before the feed itself has stopped.
            set_state(s, DMXDEV_STATE_SET);
            del_timer(&s->timer);
            s->feed.sec->stop_filtering(s->feed.sec);
            if (s->filter.sec) s->feed.sec->release_filter(s->feed.sec, s->filter.sec);
            s->filter.sec = nullptr;
            feed_give_back(s);
        }
    } else if (s->type == DMXDEV_TYPE_PES) {
        set_state(s, DMXDEV_STATE_SET);
        stop_ts_feeds(s);
    }
    dvb_ringbuffer_flush(&s->buffer);
    return 0;
}

void free_pids(dmxdev_filter* s) {
    dmxdev_feed *f, *n;
    // The safe form of the walk is needed because each entry is freed while the loop stands on it.
    list_for_each_entry_safe(f, n, &s->feed.ts, next) {
        list_del(&f->next);
        kfree(f);
    }
}

// Back to allocated, forgetting a PES filter's PIDs.
void filter_reset(dmxdev_filter* s) {
    // Below the set state there is no PID list to free: pes_filter_set initialises the list head
    // just before it sets that state.
    if (s->state < DMXDEV_STATE_SET) return;
    if (s->type == DMXDEV_TYPE_PES) free_pids(s);
    s->type = DMXDEV_TYPE_NONE;
    set_state(s, DMXDEV_STATE_ALLOCATED);
}

int start_ts_feed(dmxdev_filter* s, dmxdev_feed* f) {
    const dmxdev_pes_params& p = s->params.pes;
    // The output decides the form of the data: whole packets for the recording ring, whole packets
    // for the slot's ring with the TSDEMUX tap, or payload only with the plain tap. Types below
    // the count also go to a decoder.
    int ts_type = p.pes_type < DMX_TS_PES_COUNT ? TSF_DECODER : 0;
    if (p.output == DMXOUT_TS_TAP)
        ts_type |= TSF_PACKET;
    else if (p.output == DMXOUT_TSDEMUX_TAP)
        ts_type |= TSF_PACKET | TSF_DEMUX;
    else if (p.output == DMXOUT_TAP)
        ts_type |= TSF_PACKET | TSF_PAYLOAD_ONLY | TSF_DEMUX;
    demux_iface* dmx = s->dev->demux;
    dmx_ts_feed* ts;
    int ret = dmx->allocate_ts_feed(dmx, &ts, dvb_dmxdev_ts_callback);
    if (ret < 0) return ret;
    // The callback finds its slot through priv, so this has to be set before filtering starts.
    ts->priv = s;
    ret = ts->set(ts, f->pid, ts_type, int(p.pes_type), FEED_BUFFER, {0, 0});
    if (ret >= 0) ret = ts->start_filtering(ts);
    if (ret < 0) {
        dmx->release_ts_feed(dmx, ts);
        return ret;
    }
    // Stored only after a successful start, so a non-null pointer means a running feed, which is
    // what stop_ts_feeds and remove_pid rely on.
    f->ts = ts;
    return 0;
}

int filter_start(dmxdev_filter* s) {
    if (s->state < DMXDEV_STATE_SET) return -EINVAL;
    // Starting a running slot restarts it: old feeds go back first and unread data is lost.
    if (s->state >= DMXDEV_STATE_GO) dvb_dmxdev_filter_stop(s);
    dmxdev* d = s->dev;
    // Storage is allocated at the first start rather than at open, unless a size change has
    // already supplied it. The allocation may sleep, so only the pointer is set under the spinlock
    // that the callbacks hold while writing.
    if (!s->buffer.data) {
        auto* mem = static_cast<u8*>(vmalloc(size_t(s->buffer.size)));
        if (!mem) return -ENOMEM;
        spin_irqsave_guard guard(&d->lock);
        s->buffer.data = mem;
    }
    dvb_ringbuffer_flush(&s->buffer);
    demux_iface* dmx = d->demux;
    if (s->type == DMXDEV_TYPE_SEC) {
        const dmxdev_section_params& p = s->params.sec;
        s->filter.sec = nullptr;
        s->feed.sec = nullptr;
        dmxdev_filter* shared = sharing_slot(s);
        int ret;
        // A feed shared with another slot is borrowed and stopped while this slot's filter is
        // added; start_filtering below sets it going again for both.
        if (shared) {
            s->feed.sec = shared->feed.sec;
            s->feed.sec->stop_filtering(s->feed.sec);
            set_state(s, DMXDEV_STATE_SET);
            del_timer(&s->timer);
        } else {
            ret = dmx->allocate_section_feed(dmx, &s->feed.sec, dvb_dmxdev_section_callback);
            if (ret < 0) {
                printk(KERN_DEFAULT "DVB (%s): could not alloc feed\n", "dvb_dmxdev_filter_start");
                s->feed.sec = nullptr;
                return ret;
            }
            ret = s->feed.sec->set(s->feed.sec, p.pid, FEED_BUFFER, 0);
            if (ret < 0) {
                printk(KERN_DEFAULT "DVB (%s): could not set feed\n", "dvb_dmxdev_filter_start");
                feed_give_back(s);
                return ret;
            }
        }
        ret = s->feed.sec->allocate_filter(s->feed.sec, &s->filter.sec);
        if (ret < 0) {
            dmx_section_feed* feed = s->feed.sec;
            feed_give_back(s);
            feed->start_filtering(feed);
            dprintk("could not get filter\n");
            return ret;
        }
        dmx_section_filter* f = s->filter.sec;
        f->priv = s;
        // Filter byte 0 matches section byte 0, and bytes 1 to 15 match section bytes 3 to 17. For
        // example, p.filter[1] is compared with section byte 3. Bytes 1 and 2 hold the section
        // length, so their mask stays zero and they do not take part in the match.
        memset(f->filter_value, 0, sizeof f->filter_value);
        memset(f->filter_mask, 0, sizeof f->filter_mask);
        memset(f->filter_mode, 0, sizeof f->filter_mode);
        f->filter_value[0] = p.filter[0];
        f->filter_mask[0] = p.mask[0];
        f->filter_mode[0] = p.mode[0];
        memcpy(f->filter_value + 3, p.filter + 1, 15);
        memcpy(f->filter_mask + 3, p.mask + 1, 15);
        memcpy(f->filter_mode + 3, p.mode + 1, 15);
        // The next read has to begin at a section header; a count left over from before the
        // restart would make it take header bytes for section data.
        s->section_left = 0;
        ret = s->feed.sec->start_filtering(s->feed.sec);
        if (ret < 0) return ret;
        del_timer(&s->timer);
        // One tick more than the milliseconds asked for, without the
        // product by 1000 wrapping 32 bits for times beyond 71 minutes.
        if (p.timeout) mod_timer(&s->timer, jiffies + 1 + msecs_to_jiffies_inline(p.timeout));
    } else if (s->type == DMXDEV_TYPE_PES) {
        dmxdev_feed* f;
        // Either every PID of the slot runs or none does: one failure stops the feeds already
        // started and leaves the slot in the set state.
        list_for_each_entry(f, &s->feed.ts, next) {
            if (int ret = start_ts_feed(s, f); ret < 0) {
                stop_ts_feeds(s);
                return ret;
            }
        }
    } else {
        return -EINVAL;
    }
    // The section callback stores nothing before this point, since it accepts sections only in
    // this state.
    set_state(s, DMXDEV_STATE_GO);
    return 0;
}

int add_pid(dmxdev_filter* s, u16 pid) {
    if (s->type != DMXDEV_TYPE_PES || s->state < DMXDEV_STATE_SET) return -EINVAL;
    // Only the TSDEMUX tap can carry several PIDs in one slot; with the other outputs a second one
    // is refused.
    if (s->params.pes.output != DMXOUT_TSDEMUX_TAP && !list_empty(&s->feed.ts)) return -EINVAL;
    auto* f = static_cast<dmxdev_feed*>(kzalloc(sizeof(dmxdev_feed), GFP_KERNEL));
    if (!f) return -ENOMEM;
    f->pid = pid;
    list_add(&f->next, &s->feed.ts);
    // A running slot picks up the new PID at once; otherwise the entry waits for filter_start.
    if (s->state >= DMXDEV_STATE_GO) return start_ts_feed(s, f);
    return 0;
}

int remove_pid(dmxdev_filter* s, u16 pid) {
    if (s->type != DMXDEV_TYPE_PES || s->state < DMXDEV_STATE_SET) return -EINVAL;
    dmxdev_feed *f, *n;
    // The loop does not stop at the first match, so a PID that was added twice loses both running
    // feeds. A PID that is not found is not an error.
    list_for_each_entry_safe(f, n, &s->feed.ts, next) {
        if (f->pid != pid || !f->ts) continue;
        f->ts->stop_filtering(f->ts);
        s->dev->demux->release_ts_feed(s->dev->demux, f->ts);
        list_del(&f->next);
        kfree(f);
    }
    return 0;
}

int filter_set(dmxdev_filter* s, const dmxdev_section_params* params) {
    dprintk("function : %s, PID=0x%04x, flags=%02x, timeout=%d\n", "dvb_dmxdev_filter_set", params->pid,
            params->flags, params->timeout);
    dvb_dmxdev_filter_stop(s);
    // The PID list must be freed while the type still says PES, because nothing would look for it
    // once the slot is a section filter.
    if (s->type == DMXDEV_TYPE_PES && s->state >= DMXDEV_STATE_SET) free_pids(s);
    s->type = DMXDEV_TYPE_SEC;
    s->params.sec = *params;
    // The demux takes the mode bits in the opposite sense, so 0x00 becomes 0xff. They are flipped
    // once, in the stored copy, so a restart can use them as they are.
    for (u8& m : s->params.sec.mode) m = u8(~m);
    set_state(s, DMXDEV_STATE_SET);
    if (params->flags & DMXF_IMMEDIATE_START) return filter_start(s);
    return 0;
}

int pes_filter_set(dmxdev_filter* s, const dmxdev_pes_params* params) {
    dvb_dmxdev_filter_stop(s);
    // The old filter is gone before the new type is checked, so a rejected type leaves the slot
    // allocated but with nothing to start.
    filter_reset(s);
    if (params->pes_type > DMX_PES_OTHER) return -EINVAL;
    s->type = DMXDEV_TYPE_PES;
    s->params.pes = *params;
    // add_pid needs the PES type, the set state and an initialised list, so all three come before
    // it.
    INIT_LIST_HEAD(&s->feed.ts);
    set_state(s, DMXDEV_STATE_SET);
    if (int ret = add_pid(s, params->pid)) return ret;
    if (params->flags & DMXF_IMMEDIATE_START) return filter_start(s);
    return 0;
}

ssize_t read_section(dmxdev_filter* s, file* f, char* buf, size_t count) {
    ssize_t done = 0;
    const bool nb = f->f_flags & O_NONBLOCK;
    // section_left serves as two counters. From 0 down to -3 it counts header bytes already read,
    // and above 0 it counts body bytes still to come. If a first read takes 2 bytes it becomes -2,
    // and the next one wants 3 - 2 = 1 byte more. One call never returns bytes from two sections.
    if (s->section_left <= 0) {
        const size_t want = min(size_t(3 + s->section_left), count);
        const ssize_t r = dvb_dmxdev_buffer_read(&s->buffer, nb, buf, want);
        if (r < 0) {
            s->section_left = 0;
            return r;
        }
        // The header was read straight into the caller's buffer, so it is copied back to learn the
        // length. With section_left at -2 the copy lands at index 2, behind the two bytes already
        // held.
        if (copy_from_user(s->secheader - s->section_left, buf, size_t(r))) return -EFAULT;
        s->section_left -= int(r);
        done = r;
        if (s->section_left > -3) return done;
        // The length has 12 bits, four of them in byte 1: header bytes 0xf0 and 0x1d give 0x01d,
        // so 29 bytes follow and the whole section is 32 bytes long.
        s->section_left = (s->secheader[1] & 0x0f) << 8 | s->secheader[2];
        count -= size_t(r);
        if (!count) return done;
        buf += r;
    }
    const size_t want = min(size_t(s->section_left), count);
    const ssize_t r = dvb_dmxdev_buffer_read(&s->buffer, nb, buf, want);
    if (r < 0) return done ? done : r;
    s->section_left -= int(r);
    return done + r;
}

// Sets a slot buffer's readers going (an ioctl needs the slot's mutex)
// and takes that mutex; the readers may block again afterwards.
int lock_slot(dmxdev_filter* s) {
    // The flag is cleared before the wake-up because a woken reader tests it again and would
    // otherwise go back to sleep with the mutex held. It is set again even if taking the mutex was
    // interrupted, or later reads would all return -EINTR.
    s->buffer.blocking_allowed = 0;
    if (waitqueue_active(&s->buffer.queue)) wake_up(&s->buffer.queue);
    const int r = mutex_lock_interruptible(&s->mutex);
    s->buffer.blocking_allowed = 1;
    return r ? -ERESTARTSYS : 0;
}

// The caller must hold the mutex that the ring's readers hold, so that none is copying from the
// old storage. The spinlock keeps callbacks out during the swap, and the allocation and the free
// stay outside it. Buffered data is not carried over.
int set_buffer_size(dmxdev* d, dvb_ringbuffer* buf, unsigned long size) {
    if (size == size_t(buf->size)) return 0;
    if (!size || size > DMXDEV_MAX_BUFFER_SIZE) return -EINVAL;
    auto* mem = static_cast<u8*>(vmalloc(size));
    if (!mem) return -ENOMEM;
    u8* old;
    {
        spin_irqsave_guard guard(&d->lock);
        old = buf->data;
        buf->data = mem;
        buf->size = ssize_t(size);
        dvb_ringbuffer_reset(buf);
    }
    vfree(old);
    return 0;
}

int dvb_demux_do_ioctl(file* f, unsigned cmd, void* parg) {
    dmxdev_filter* s = slot_of(f);
    dmxdev* d = s->dev;
    // For the buffer size command the argument is the number itself, not a pointer to it.
    const unsigned long arg = reinterpret_cast<unsigned long>(parg);
    if (mutex_lock_interruptible(&d->mutex)) return -ERESTARTSYS;
    // Only commands that change the slot take its mutex, because taking it interrupts a sleeping
    // reader; queries leave readers undisturbed.
    const bool slot_op = cmd == DMXIOC_START || cmd == DMXIOC_STOP || cmd == DMXIOC_SET_FILTER ||
                         cmd == DMXIOC_SET_PES_FILTER || cmd == DMXIOC_SET_BUFFER_SIZE || cmd == DMXIOC_ADD_PID ||
                         cmd == DMXIOC_REMOVE_PID;
    if (slot_op && lock_slot(s)) {
        mutex_unlock(&d->mutex);
        return -ERESTARTSYS;
    }
    int ret = 0;
    demux_iface* dmx = d->demux;
    switch (cmd) {
    case DMXIOC_START: ret = s->state < DMXDEV_STATE_SET ? -EINVAL : filter_start(s); break;
    case DMXIOC_STOP: ret = dvb_dmxdev_filter_stop(s); break;
    case DMXIOC_SET_FILTER: ret = filter_set(s, static_cast<dmxdev_section_params*>(parg)); break;
    case DMXIOC_SET_PES_FILTER: ret = pes_filter_set(s, static_cast<dmxdev_pes_params*>(parg)); break;
    case DMXIOC_SET_BUFFER_SIZE:
        // With a running slot of 8192 bytes, asking for 8192 succeeds, 16384 gives -EBUSY, and 0
        // passes on to set_buffer_size, which answers -EINVAL.
        if (arg == size_t(s->buffer.size))
            ret = 0;
        else if (s->state >= DMXDEV_STATE_GO && arg)
            ret = -EBUSY;
        else
            ret = set_buffer_size(d, &s->buffer, arg);
        break;
    case DMXIOC_GET_PES_PIDS:
        ret = dmx->get_pes_pids ? dmx->get_pes_pids(dmx, static_cast<u16*>(parg)) : -EINVAL;
        if (ret > 0) ret = 0;
        break;
    case DMXIOC_GET_CAPS: ret = dmx->get_caps ? dmx->get_caps(dmx, parg) : -EINVAL; break;
    case DMXIOC_SET_SOURCE: ret = dmx->set_source ? dmx->set_source(dmx, static_cast<u32*>(parg)) : -EINVAL; break;
    case DMXIOC_GET_STC: {
        auto* stc = static_cast<dmxdev_stc*>(parg);
        ret = dmx->get_stc ? dmx->get_stc(dmx, stc->num, &stc->stc, &stc->base) : -EINVAL;
        break;
    }
    case DMXIOC_ADD_PID: ret = add_pid(s, *static_cast<u16*>(parg)); break;
    case DMXIOC_REMOVE_PID: ret = remove_pid(s, *static_cast<u16*>(parg)); break;
    default: ret = -EINVAL; break;
    }
    if (slot_op) mutex_unlock(&s->mutex);
    mutex_unlock(&d->mutex);
    return ret;
}

// Demux node.

int dvb_demux_open(inode*, file* f) {
    // At this point private_data still holds the device; it becomes the slot once a free one is
    // found. The number of simultaneous opens is thus bounded by filternum, and one more gets
    // -EMFILE. The device mutex keeps two opens from picking the same slot.
    auto* dvbdev = static_cast<dvb_device*>(f->private_data);
    auto* d = static_cast<dmxdev*>(dvbdev->priv);
    if (!d->filter) return -EINVAL;
    if (mutex_lock_interruptible(&d->mutex)) return -ERESTARTSYS;
    dmxdev_filter* s = nullptr;
    for (int i = 0; i < d->filternum; i++)
        if (d->filter[i].state == DMXDEV_STATE_FREE) {
            s = &d->filter[i];
            break;
        }
    if (!s) {
        mutex_unlock(&d->mutex);
        return -EMFILE;
    }
    mutex_init(&s->mutex);
    f->private_data = s;
    // Only the size is set here; filter_start allocates storage to match it.
    dvb_ringbuffer_init(&s->buffer, nullptr, DMXDEV_SLOT_BUFFER);
    s->type = DMXDEV_TYPE_NONE;
    set_state(s, DMXDEV_STATE_ALLOCATED);
    setup_timer(&s->timer, dvb_dmxdev_filter_timeout, reinterpret_cast<unsigned long>(s));
    dvbdev->users++;
    mutex_unlock(&d->mutex);
    return 0;
}

int dvb_demux_release(inode*, file* f) {
    dmxdev_filter* s = slot_of(f);
    dmxdev* d = s->dev;
    mutex_lock(&d->mutex);
    mutex_lock(&s->mutex);
    dvb_dmxdev_filter_stop(s);
    filter_reset(s);
    // Waits for a timeout handler that is already running, since it writes to the slot that is
    // about to be handed back.
    del_timer_sync(&s->timer);
    u8* mem;
    {
        // With the pointer cleared under the lock, a late callback finds no storage and writes
        // nothing, so the memory can be freed afterwards.
        spin_irqsave_guard guard(&d->lock);
        mem = s->buffer.data;
        s->buffer.data = nullptr;
    }
    vfree(mem);
    // Last of all, because open takes any slot in this state as its own.
    set_state(s, DMXDEV_STATE_FREE);
    wake_up(&s->buffer.queue);
    mutex_unlock(&s->mutex);
    mutex_unlock(&d->mutex);
    mutex_guard guard(&d->mutex);
    d->dvbdev->users--;
    if (d->dvbdev->users == 1 && d->exit) wake_up(&d->dvbdev->wait_queue);
    return 0;
}

ssize_t dvb_demux_read(file* f, char* buf, size_t count, loff_t*) {
    dmxdev_filter* s = slot_of(f);
    // The mutex stays held while the read sleeps, which is why ioctls go through lock_slot instead
    // of simply waiting for it.
    if (mutex_lock_interruptible(&s->mutex)) return -ERESTARTSYS;
    ssize_t ret = s->type == DMXDEV_TYPE_SEC ? read_section(s, f, buf, count)
                                             : dvb_dmxdev_buffer_read(&s->buffer, f->f_flags & O_NONBLOCK, buf, count);
    mutex_unlock(&s->mutex);
    return ret;
}

unsigned ring_poll(dvb_ringbuffer* b) {
    // An error counts as readable, since a read returns it without sleeping.
    if (b->error) return POLLIN | POLLRDNORM | POLLPRI | POLLERR;
    if (!dvb_ringbuffer_empty(b)) return POLLIN | POLLRDNORM | POLLPRI;
    return 0;
}

unsigned dvb_demux_poll(file* f, poll_wait_table* wait) {
    dmxdev_filter* s = slot_of(f);
    if (!s || s->dev->exit) return POLLERR;
    // Registering on the queue comes before looking at the state and the ring, so data that
    // arrives in between still wakes the poller.
    poll_wait(f, &s->buffer.queue, wait);
    if (s->state != DMXDEV_STATE_GO && s->state != DMXDEV_STATE_DONE && s->state != DMXDEV_STATE_TIMEDOUT) return 0;
    return ring_poll(&s->buffer);
}

long dvb_demux_ioctl(file* f, unsigned cmd, unsigned long arg) { return dvb_usercopy(f, cmd, arg, dvb_demux_do_ioctl); }

const file_operations dvb_demux_fops = {
    .llseek = default_llseek,
    .read = dvb_demux_read,
    .poll = dvb_demux_poll,
    .unlocked_ioctl = dvb_demux_ioctl,
    .open = dvb_demux_open,
    .release = dvb_demux_release,
};

// Recording node.

int dvr_open_locked(dvb_device* dvbdev, dmxdev* d, file* f) {
    // The caller holds the device mutex. Mode 0 is read-only, 1 write-only and 2 read-write; the
    // last takes neither the reader's place nor the memory frontend.
    if (d->exit) return -ENODEV;
    const unsigned mode = dvb_accmode(f);
    if (mode == 2) {
        if (!(d->capabilities & DMXDEV_CAP_DUPLEX)) return -EOPNOTSUPP;
    } else if (mode == 0) {
        // readers counts free places and starts at one, so a second reader gets -EBUSY. The place
        // is taken only after the allocation, so a failed open does not use it up.
        if (!dvbdev->readers) return -EBUSY;
        // Storage a size change installed while nobody read is kept (its
        // size was asked for), never dropped on the floor.
        if (!d->dvr_buffer.data) {
            auto* mem = static_cast<u8*>(vmalloc(DVR_BUFFER_SIZE));
            if (!mem) return -ENOMEM;
            dvb_ringbuffer_init(&d->dvr_buffer, mem, DVR_BUFFER_SIZE);
        } else {
            dvb_ringbuffer_flush(&d->dvr_buffer);
        }
        dvbdev->readers--;
    } else {
        demux_iface* dmx = d->demux;
        // Writing plays data through the demux, so its input is switched to a memory frontend. The
        // previous one is remembered here for the release to reconnect.
        d->dvr_orig_fe = dmx->frontend;
        if (!dmx->write) return -EOPNOTSUPP;
        list_link* fes = dmx->get_frontends(dmx);
        dmx_frontend* mem_fe = nullptr;
        if (fes) {
            dmx_frontend* fe;
            list_for_each_entry(fe, fes, connectivity_list) if (fe->source == DMX_MEMORY_FE) mem_fe = fe;
        }
        if (!mem_fe) return -EINVAL;
        dmx->disconnect_frontend(dmx);
        dmx->connect_frontend(dmx, mem_fe);
    }
    dvbdev->users++;
    return 0;
}

int dvr_open(inode*, file* f) {
    auto* dvbdev = static_cast<dvb_device*>(f->private_data);
    auto* d = static_cast<dmxdev*>(dvbdev->priv);
    dprintk("function : %s\n", "dvb_dvr_open");
    if (mutex_lock_interruptible(&d->mutex)) return -ERESTARTSYS;
    const int ret = dvr_open_locked(dvbdev, d, f);
    mutex_unlock(&d->mutex);
    return ret;
}

int dvb_dvr_release(inode*, file* f) {
    auto* dvbdev = static_cast<dvb_device*>(f->private_data);
    auto* d = static_cast<dmxdev*>(dvbdev->priv);
    mutex_guard guard(&d->mutex);
    const unsigned mode = dvb_accmode(f);
    if (mode == 1) {
        d->demux->disconnect_frontend(d->demux);
        if (d->dvr_orig_fe) d->demux->connect_frontend(d->demux, d->dvr_orig_fe);
    } else if (mode == 0) {
        dvbdev->readers++;
        u8* mem;
        {
            // The read mutex keeps readers away from the storage and the spinlock keeps callbacks
            // away. Recording slots may still be running; their packets are dropped once the
            // pointer is null.
            mutex_guard rguard(&d->dvr_read_mutex);
            spin_irqsave_guard lock(&d->lock);
            mem = d->dvr_buffer.data;
            d->dvr_buffer.data = nullptr;
        }
        vfree(mem);
    }
    dvbdev->users--;
    if (dvbdev->users == 1 && d->exit) wake_up(&dvbdev->wait_queue);
    return 0;
}

ssize_t dvb_dvr_read(file* f, char* buf, size_t count, loff_t*) {
    dmxdev* d = dev_of(f);
    if (d->exit) return -ENODEV;
    // The device mutex is not taken, so a reader waiting for packets does not hold up opens or
    // ioctls on either node.
    if (mutex_lock_interruptible(&d->dvr_read_mutex)) return -ERESTARTSYS;
    const ssize_t ret = dvb_dmxdev_buffer_read(&d->dvr_buffer, f->f_flags & O_NONBLOCK, buf, count);
    mutex_unlock(&d->dvr_read_mutex);
    return ret;
}

ssize_t dvb_dvr_write(file* f, const char* buf, size_t count, loff_t*) {
    dmxdev* d = dev_of(f);
    if (!d->demux->write) return -EOPNOTSUPP;
    if (dvb_accmode(f) != 1) return -EINVAL;
    if (mutex_lock_interruptible(&d->mutex)) return -ERESTARTSYS;
    // exit is tested under the mutex, which is then held for the whole write into the demux.
    ssize_t ret = d->exit ? -ENODEV : d->demux->write(d->demux, buf, count);
    mutex_unlock(&d->mutex);
    return ret;
}

unsigned dvr_poll(file* f, poll_wait_table* wait) {
    dmxdev* d = dev_of(f);
    dprintk("function : %s\n", "dvb_dvr_poll");
    if (d->exit) return POLLERR;
    poll_wait(f, &d->dvr_buffer.queue, wait);
    // Only a read-only file polls the ring; files in the other modes always report that they can
    // be written.
    if (dvb_accmode(f) == 0) return ring_poll(&d->dvr_buffer);
    return POLLOUT | POLLWRNORM | POLLPRI;
}

int dvb_dvr_do_ioctl(file* f, unsigned cmd, void* parg) {
    dmxdev* d = dev_of(f);
    if (mutex_lock_interruptible(&d->mutex)) return -ERESTARTSYS;
    int ret = -EINVAL;
    if (cmd == DMXIOC_SET_BUFFER_SIZE) {
        dprintk("function : %s\n", "dvb_dvr_set_buffer_size");
        // A reader sleeping in a read holds the read lock: make it give
        // way, then change the storage under that lock.
        dvb_ringbuffer* b = &d->dvr_buffer;
        b->blocking_allowed = 0;
        if (waitqueue_active(&b->queue)) wake_up(&b->queue);
        if (mutex_lock_interruptible(&d->dvr_read_mutex)) {
            ret = -ERESTARTSYS;
        } else {
            ret = set_buffer_size(d, b, reinterpret_cast<unsigned long>(parg));
            mutex_unlock(&d->dvr_read_mutex);
        }
        // Restored on every path, including an interrupted lock, so that blocking reads work
        // again. Unlike a slot's ring, this one may be resized while filters are feeding it.
        b->blocking_allowed = 1;
    }
    mutex_unlock(&d->mutex);
    return ret;
}

long dvb_dvr_ioctl(file* f, unsigned cmd, unsigned long arg) { return dvb_usercopy(f, cmd, arg, dvb_dvr_do_ioctl); }

const file_operations dvb_dvr_fops = {
    .llseek = default_llseek,
    .read = dvb_dvr_read,
    .write = dvb_dvr_write,
    .poll = dvr_poll,
    .unlocked_ioctl = dvb_dvr_ioctl,
    .open = dvr_open,
    .release = dvb_dvr_release,
};

// The user count starts at one for the node itself, so one means that no file is open;
// wait_last_user and the release handlers depend on that.
constinit const dvb_device dvbdev_demux = {
    .fops = &dvb_demux_fops, .readers = 1, .writers = 1, .users = 1,
};
constinit const dvb_device dvbdev_dvr = {
    .fops = &dvb_dvr_fops, .readers = 1, .writers = 1, .users = 1,
};

void wait_last_user(dvb_device* dev) {
    if (dev) wait_event(dev->wait_queue, read_once(dev->users) == 1);
}

}  // namespace

module_param_prefixed(dvb_core, debug, debug, int, 0644);

int dvb_dmxdev_init(dmxdev* d, dvb_adapter* adap) {
    if (d->demux->open(d->demux) < 0) return -EUSERS;
    d->filter = static_cast<dmxdev_filter*>(vzalloc(sizeof(dmxdev_filter) * unsigned(d->filternum)));
    if (!d->filter) {
        d->demux->close(d->demux);
        return -ENOMEM;
    }
    // The locks and slots must be ready before the nodes are registered, because an open can
    // arrive as soon as a node exists. The caller has to set demux and filternum beforehand.
    mutex_init(&d->mutex);
    mutex_init(&d->dvr_read_mutex);
    spin_lock_init(&d->lock);
    for (int i = 0; i < d->filternum; i++) {
        d->filter[i].dev = d;
        d->filter[i].buffer.data = nullptr;
        d->filter[i].state = DMXDEV_STATE_FREE;
    }
    d->dvbdev = d->dvr_dvbdev = nullptr;
    // Both nodes or neither: a half-registered device would leave a node
    // whose private data the caller frees when it gives up.
    int ret = dvb_register_device(adap, &d->dvbdev, &dvbdev_demux, d, DVB_DEVICE_DEMUX);
    if (ret == 0) {
        ret = dvb_register_device(adap, &d->dvr_dvbdev, &dvbdev_dvr, d, DVB_DEVICE_DVR);
        if (ret) {
            dvb_unregister_device(d->dvbdev);
            d->dvbdev = nullptr;
        }
    }
    if (ret) {
        vfree(d->filter);
        d->filter = nullptr;
        d->demux->close(d->demux);
        return ret;
    }
    dvb_ringbuffer_init(&d->dvr_buffer, nullptr, 8192);
    // Runs only when everything has succeeded, and its result does not change the outcome.
    if (dvb_dmxdev_init_hook) dvb_dmxdev_init_hook(d, adap);
    return 0;
}
EXPORT_SYMBOL(dvb_dmxdev_init);

void dvb_dmxdev_release(dmxdev* d) {
    if (dvb_dmxdev_release_hook) dvb_dmxdev_release_hook(d);
    // Set before the waits, because the release handlers wake the waiter only when they see it.
    // The slots can be freed only after the last file is closed, since open files point into them.
    d->exit = 1;
    wait_last_user(d->dvbdev);
    wait_last_user(d->dvr_dvbdev);
    dvb_unregister_device(d->dvbdev);
    dvb_unregister_device(d->dvr_dvbdev);
    vfree(d->filter);
    d->filter = nullptr;
    d->demux->close(d->demux);
}
EXPORT_SYMBOL(dvb_dmxdev_release);
