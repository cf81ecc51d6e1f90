// The software demultiplexer's control side: feed and filter slots, their
// states, the input list, and writes of user data into the packet path.
#include <asm/uaccess.h>
#include <ulvek/crc32.h>
#include <ulvek/dvb/demux.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

namespace {

constexpr int DMX_MAX_USERS = 10;

dvb_demux* demux_of(demux_iface* d) { return static_cast<dvb_demux*>(d->priv); }
dvb_demux_feed* feed_of(dmx_ts_feed* f) { return reinterpret_cast<dvb_demux_feed*>(f); }
dvb_demux_feed* feed_of(dmx_section_feed* f) { return reinterpret_cast<dvb_demux_feed*>(f); }

bool feed_listed(dvb_demux_feed* feed) {
    dvb_demux_feed* f;
    list_for_each_entry(f, &feed->demux->feed_list, list_head) if (f == feed) return true;
    return false;
}

void dvb_demux_feed_add(dvb_demux_feed* feed) {
    spin_irqsave_guard guard(&feed->demux->lock);
    if (feed_listed(feed)) {
        pr_err("%s: feed already in list (type=%x state=%x pid=%x)\n", "dvb_demux_feed_add", feed->type, feed->state,
               feed->pid);
        return;
    }
    list_add(&feed->list_head, &feed->demux->feed_list);
}

void dvb_demux_feed_del(dvb_demux_feed* feed) {
    spin_irqsave_guard guard(&feed->demux->lock);
    if (!feed_listed(feed)) {
        pr_err("%s: feed not in list (type=%x state=%x pid=%x)\n", "dvb_demux_feed_del", feed->type, feed->state,
               feed->pid);
        return;
    }
    list_del(&feed->list_head);
}

dvb_demux_feed* free_feed(dvb_demux* d) {
    for (int i = 0; i < d->feednum; i++)
        if (d->feed[i].state == DMX_STATE_FREE) return &d->feed[i];
    return nullptr;
}

dvb_demux_filter* free_filter(dvb_demux* d) {
    for (int i = 0; i < d->filternum; i++)
        if (d->filter[i].state == DMX_STATE_FREE) return &d->filter[i];
    return nullptr;
}

int dvbdmx_open(demux_iface* dmx) {
    dvb_demux* d = demux_of(dmx);
    if (d->users >= DMX_MAX_USERS) return -EUSERS;
    d->users++;
    return 0;
}

int dvbdmx_close(demux_iface* dmx) {
    dvb_demux* d = demux_of(dmx);
    if (!d->users) return -ENODEV;
    d->users--;
    return 0;
}

int dvbdmx_write(demux_iface* dmx, const char* buf, size_t count) {
    dvb_demux* d = demux_of(dmx);
    if (!dmx->frontend || dmx->frontend->source != DMX_MEMORY_FE) return -EINVAL;
    auto* p = static_cast<u8*>(kmalloc(count ? count : 1, GFP_KERNEL));
    if (!p) return -ENOMEM;
    if (copy_from_user(p, buf, count)) {
        kfree(p);
        return -EFAULT;
    }
    if (mutex_lock_interruptible(&d->mutex)) {
        kfree(p);
        return -ERESTARTSYS;
    }
    dvb_dmx_swfilter(d, p, count);
    kfree(p);
    mutex_unlock(&d->mutex);
    // Kept as the interface defines it: all data was processed, yet a
    // pending signal turns the result into -EINTR.
    if (signal_pending(current)) return -EINTR;
    return int(count);
}

// TS feeds.

int dmx_ts_feed_set(dmx_ts_feed* ts_feed, u16 pid, int ts_type, int pes_type, size_t buffer_size,
                    ktime_spec timeout) {
    dvb_demux_feed* feed = feed_of(ts_feed);
    dvb_demux* d = feed->demux;
    if (pid > DMX_ALL_PIDS) return -EINVAL;
    if (mutex_lock_interruptible(&d->mutex)) return -ERESTARTSYS;
    if (ts_type & TSF_DECODER) {
        if (pes_type >= DMX_TS_PES_COUNT || pes_type < 0 ||
            (d->pesfilter[pes_type] && d->pesfilter[pes_type] != feed)) {
            mutex_unlock(&d->mutex);
            return -EINVAL;
        }
        d->pesfilter[pes_type] = feed;
        d->pids[pes_type] = pid;
    }
    dvb_demux_feed_add(feed);
    feed->pid = pid;
    feed->buffer_size = int(buffer_size);
    feed->timeout = timeout;
    feed->ts_type = ts_type;
    feed->pes_type = pes_type;
    feed->state = DMX_STATE_READY;
    mutex_unlock(&d->mutex);
    return 0;
}

int dmx_ts_feed_start_filtering(dmx_ts_feed* ts_feed) {
    dvb_demux_feed* feed = feed_of(ts_feed);
    dvb_demux* d = feed->demux;
    if (mutex_lock_interruptible(&d->mutex)) return -ERESTARTSYS;
    int ret = 0;
    if (feed->state != DMX_STATE_READY || feed->type != DMX_TYPE_TS)
        ret = -EINVAL;
    else if (!d->start_feed)
        ret = -ENODEV;
    else if ((ret = d->start_feed(feed)) >= 0) {
        ret = 0;
        spin_irqsave_guard guard(&d->lock);
        ts_feed->is_filtering = 1;
        feed->state = DMX_STATE_GO;
    }
    mutex_unlock(&d->mutex);
    return ret;
}

int dmx_ts_feed_stop_filtering(dmx_ts_feed* ts_feed) {
    dvb_demux_feed* feed = feed_of(ts_feed);
    dvb_demux* d = feed->demux;
    mutex_guard guard(&d->mutex);
    if (feed->state < DMX_STATE_GO) return -EINVAL;
    if (!d->stop_feed) return -ENODEV;
    int ret = d->stop_feed(feed);
    spin_irqsave_guard lock(&d->lock);
    ts_feed->is_filtering = 0;
    feed->state = DMX_STATE_ALLOCATED;
    return ret;
}

int dvbdmx_allocate_ts_feed(demux_iface* dmx, dmx_ts_feed** ts_feed, dmx_ts_cb callback) {
    dvb_demux* d = demux_of(dmx);
    if (mutex_lock_interruptible(&d->mutex)) return -ERESTARTSYS;
    dvb_demux_feed* feed = free_feed(d);
    if (!feed) {
        mutex_unlock(&d->mutex);
        return -EBUSY;
    }
    feed->type = DMX_TYPE_TS;
    feed->cb.ts = callback;
    feed->demux = d;
    feed->pid = 0xffff;
    feed->peslen = 0xfffa;
    feed->buffer = nullptr;
    feed->state = DMX_STATE_ALLOCATED;
    *ts_feed = &feed->feed.ts;
    (*ts_feed)->parent = dmx;
    (*ts_feed)->priv = nullptr;
    (*ts_feed)->is_filtering = 0;
    (*ts_feed)->set = dmx_ts_feed_set;
    (*ts_feed)->start_filtering = dmx_ts_feed_start_filtering;
    (*ts_feed)->stop_filtering = dmx_ts_feed_stop_filtering;
    dvb_demux_filter* filter = free_filter(d);
    if (!filter) {
        feed->state = DMX_STATE_FREE;
        mutex_unlock(&d->mutex);
        return -EBUSY;
    }
    filter->type = DMX_TYPE_TS;
    filter->feed = feed;
    filter->state = DMX_STATE_READY;
    feed->filter = filter;
    mutex_unlock(&d->mutex);
    return 0;
}

int dvbdmx_release_ts_feed(demux_iface* dmx, dmx_ts_feed* ts_feed) {
    dvb_demux* d = demux_of(dmx);
    dvb_demux_feed* feed = feed_of(ts_feed);
    mutex_guard guard(&d->mutex);
    if (feed->state == DMX_STATE_FREE) return -EINVAL;
    feed->state = DMX_STATE_FREE;
    feed->filter->state = DMX_STATE_FREE;
    dvb_demux_feed_del(feed);
    feed->pid = 0xffff;
    // The slot goes with its owner, and so does the PID it reports (a
    // refused set() may have left another owner's slot number here).
    if ((feed->ts_type & TSF_DECODER) && feed->pes_type >= 0 && feed->pes_type < DMX_TS_PES_COUNT &&
        d->pesfilter[feed->pes_type] == feed) {
        d->pesfilter[feed->pes_type] = nullptr;
        d->pids[feed->pes_type] = 0xffff;
    }
    return 0;
}

// Section feeds.

int dmx_section_feed_set(dmx_section_feed* sec_feed, u16 pid, size_t buffer_size, int check_crc) {
    dvb_demux_feed* feed = feed_of(sec_feed);
    dvb_demux* d = feed->demux;
    if (pid > DMX_MAX_PID) return -EINVAL;
    if (mutex_lock_interruptible(&d->mutex)) return -ERESTARTSYS;
    dvb_demux_feed_add(feed);
    feed->pid = pid;
    feed->buffer_size = int(buffer_size);
    sec_feed->check_crc = check_crc;
    feed->state = DMX_STATE_READY;
    mutex_unlock(&d->mutex);
    return 0;
}

void reset_section(dmx_section_feed* sec) {
    sec->secbuf = sec->secbuf_base;
    sec->secbufp = sec->seclen = sec->tsfeedp = 0;
}

int dmx_section_feed_allocate_filter(dmx_section_feed* sec_feed, dmx_section_filter** filter) {
    dvb_demux_feed* feed = feed_of(sec_feed);
    dvb_demux* d = feed->demux;
    if (mutex_lock_interruptible(&d->mutex)) return -ERESTARTSYS;
    dvb_demux_filter* f = free_filter(d);
    if (!f) {
        mutex_unlock(&d->mutex);
        return -EBUSY;
    }
    f->state = DMX_STATE_ALLOCATED;
    {
        spin_irqsave_guard guard(&d->lock);
        *filter = &f->filter;
        (*filter)->parent = sec_feed;
        (*filter)->priv = nullptr;
        f->feed = feed;
        f->type = DMX_TYPE_SEC;
        f->state = DMX_STATE_READY;
        f->next = feed->filter;
        feed->filter = f;
    }
    mutex_unlock(&d->mutex);
    return 0;
}

int dmx_section_feed_start_filtering(dmx_section_feed* sec_feed) {
    dvb_demux_feed* feed = feed_of(sec_feed);
    dvb_demux* d = feed->demux;
    if (mutex_lock_interruptible(&d->mutex)) return -ERESTARTSYS;
    int ret = 0;
    if (sec_feed->is_filtering) {
        ret = -EBUSY;
    } else if (!feed->filter) {
        ret = -EINVAL;
    } else {
        reset_section(sec_feed);
        if (!d->start_feed) {
            ret = -ENODEV;
        } else {
            for (dvb_demux_filter* f = feed->filter; f; f = f->next) {
                f->doneq = 0;
                for (int i = 0; i < DMX_MAX_FILTER_SIZE; i++) {
                    const u8 mode = f->filter.filter_mode[i], mask = f->filter.filter_mask[i];
                    f->maskandmode[i] = mask & mode;
                    f->maskandnotmode[i] = mask & u8(~mode);
                    if (f->maskandnotmode[i]) f->doneq = 1;
                }
            }
            ret = d->start_feed(feed);
            if (ret >= 0) {
                ret = 0;
                spin_irqsave_guard guard(&d->lock);
                sec_feed->is_filtering = 1;
                feed->state = DMX_STATE_GO;
            }
        }
    }
    mutex_unlock(&d->mutex);
    return ret;
}

int dmx_section_feed_stop_filtering(dmx_section_feed* sec_feed) {
    dvb_demux_feed* feed = feed_of(sec_feed);
    dvb_demux* d = feed->demux;
    mutex_guard guard(&d->mutex);
    if (!d->stop_feed) return -ENODEV;
    int ret = d->stop_feed(feed);
    spin_irqsave_guard lock(&d->lock);
    feed->state = DMX_STATE_READY;
    sec_feed->is_filtering = 0;
    return ret;
}

int dmx_section_feed_release_filter(dmx_section_feed* sec_feed, dmx_section_filter* filter) {
    dvb_demux_feed* feed = feed_of(sec_feed);
    dvb_demux* d = feed->demux;
    auto* f = reinterpret_cast<dvb_demux_filter*>(filter);
    mutex_lock(&d->mutex);
    if (f->feed != feed || f->state == DMX_STATE_FREE) {
        mutex_unlock(&d->mutex);
        return -EINVAL;
    }
    if (feed->feed.sec.is_filtering) {
        mutex_unlock(&d->mutex);
        feed->feed.sec.stop_filtering(&feed->feed.sec);
        mutex_lock(&d->mutex);
    }
    {
        spin_irqsave_guard guard(&d->lock);
        for (dvb_demux_filter** p = &feed->filter; *p; p = &(*p)->next)
            if (*p == f) {
                *p = f->next;
                break;
            }
        f->state = DMX_STATE_FREE;
    }
    mutex_unlock(&d->mutex);
    return 0;
}

int dvbdmx_allocate_section_feed(demux_iface* dmx, dmx_section_feed** sec_feed, dmx_section_cb callback) {
    dvb_demux* d = demux_of(dmx);
    if (mutex_lock_interruptible(&d->mutex)) return -ERESTARTSYS;
    dvb_demux_feed* feed = free_feed(d);
    if (!feed) {
        mutex_unlock(&d->mutex);
        return -EBUSY;
    }
    feed->type = DMX_TYPE_SEC;
    feed->cb.sec = callback;
    feed->demux = d;
    feed->pid = 0xffff;
    reset_section(&feed->feed.sec);
    feed->filter = nullptr;
    feed->buffer = nullptr;
    feed->state = DMX_STATE_ALLOCATED;
    *sec_feed = &feed->feed.sec;
    (*sec_feed)->parent = dmx;
    (*sec_feed)->priv = nullptr;
    (*sec_feed)->is_filtering = 0;
    (*sec_feed)->set = dmx_section_feed_set;
    (*sec_feed)->allocate_filter = dmx_section_feed_allocate_filter;
    (*sec_feed)->start_filtering = dmx_section_feed_start_filtering;
    (*sec_feed)->stop_filtering = dmx_section_feed_stop_filtering;
    (*sec_feed)->release_filter = dmx_section_feed_release_filter;
    mutex_unlock(&d->mutex);
    return 0;
}

int dvbdmx_release_section_feed(demux_iface* dmx, dmx_section_feed* sec_feed) {
    dvb_demux* d = demux_of(dmx);
    dvb_demux_feed* feed = feed_of(sec_feed);
    mutex_guard guard(&d->mutex);
    if (feed->state == DMX_STATE_FREE) return -EINVAL;
    feed->state = DMX_STATE_FREE;
    dvb_demux_feed_del(feed);
    feed->pid = 0xffff;
    return 0;
}

// Inputs.

int dvbdmx_add_frontend(demux_iface* dmx, dmx_frontend* fe) {
    list_add(&fe->connectivity_list, &demux_of(dmx)->frontend_list);
    return 0;
}

int dvbdmx_remove_frontend(demux_iface* dmx, dmx_frontend* fe) {
    dvb_demux* d = demux_of(dmx);
    dmx_frontend* f;
    list_for_each_entry(f, &d->frontend_list, connectivity_list) if (f == fe) {
        list_del(&fe->connectivity_list);
        return 0;
    }
    return -ENODEV;
}

list_link* dvbdmx_get_frontends(demux_iface* dmx) {
    dvb_demux* d = demux_of(dmx);
    return list_empty(&d->frontend_list) ? nullptr : &d->frontend_list;
}

int dvbdmx_connect_frontend(demux_iface* dmx, dmx_frontend* fe) {
    dvb_demux* d = demux_of(dmx);
    if (dmx->frontend) return -EINVAL;
    mutex_guard guard(&d->mutex);
    dmx->frontend = fe;
    return 0;
}

int dvbdmx_disconnect_frontend(demux_iface* dmx) {
    dvb_demux* d = demux_of(dmx);
    mutex_guard guard(&d->mutex);
    dmx->frontend = nullptr;
    return 0;
}

int dvbdmx_get_pes_pids(demux_iface* dmx, u16* pids) {
    memcpy(pids, demux_of(dmx)->pids, 5 * sizeof(u16));
    return 0;
}

}  // namespace

int dvb_dmx_init(dvb_demux* d) {
    d->cnt_storage = nullptr;
    d->users = 0;
    d->filter = static_cast<dvb_demux_filter*>(vzalloc(sizeof(dvb_demux_filter) * unsigned(d->filternum)));
    if (!d->filter) return -ENOMEM;
    d->feed = static_cast<dvb_demux_feed*>(vzalloc(sizeof(dvb_demux_feed) * unsigned(d->feednum)));
    if (!d->feed) {
        vfree(d->filter);
        d->filter = nullptr;
        return -ENOMEM;
    }
    for (int i = 0; i < d->filternum; i++) {
        d->filter[i].state = DMX_STATE_FREE;
        d->filter[i].index = i;
    }
    for (int i = 0; i < d->feednum; i++) {
        d->feed[i].state = DMX_STATE_FREE;
        d->feed[i].index = unsigned(i);
    }
    d->cnt_storage = static_cast<u8*>(vmalloc(DMX_MAX_PID + 1));
    if (!d->cnt_storage) pr_warn("Couldn't allocate memory for TS/TEI check. Disabling it\n");
    INIT_LIST_HEAD(&d->frontend_list);
    for (int i = 0; i < DMX_TS_PES_COUNT; i++) {
        d->pesfilter[i] = nullptr;
        d->pids[i] = 0xffff;
    }
    INIT_LIST_HEAD(&d->feed_list);
    d->tsbufp = 0;
    if (!d->check_crc32) d->check_crc32 = dvb_dmx_crc32;
    if (!d->memcopy) d->memcopy = dvb_dmx_memcopy;
    demux_iface* dmx = &d->dmx;
    dmx->frontend = nullptr;
    dmx->priv = d;
    dmx->open = dvbdmx_open;
    dmx->close = dvbdmx_close;
    dmx->write = dvbdmx_write;
    dmx->allocate_ts_feed = dvbdmx_allocate_ts_feed;
    dmx->release_ts_feed = dvbdmx_release_ts_feed;
    dmx->allocate_section_feed = dvbdmx_allocate_section_feed;
    dmx->release_section_feed = dvbdmx_release_section_feed;
    dmx->add_frontend = dvbdmx_add_frontend;
    dmx->remove_frontend = dvbdmx_remove_frontend;
    dmx->get_frontends = dvbdmx_get_frontends;
    dmx->connect_frontend = dvbdmx_connect_frontend;
    dmx->disconnect_frontend = dvbdmx_disconnect_frontend;
    dmx->get_pes_pids = dvbdmx_get_pes_pids;
    mutex_init(&d->mutex);
    spin_lock_init(&d->lock);
    return 0;
}
EXPORT_SYMBOL(dvb_dmx_init);

void dvb_dmx_release(dvb_demux* d) {
    vfree(d->cnt_storage);
    vfree(d->filter);
    vfree(d->feed);
    d->cnt_storage = nullptr;
    d->filter = nullptr;
    d->feed = nullptr;
}
EXPORT_SYMBOL(dvb_dmx_release);

u32 dvb_dmx_crc32(dvb_demux_feed* feed, const u8* buf, size_t len) {
    feed->feed.sec.crc_val = crc32_be(feed->feed.sec.crc_val, buf, len);
    return feed->feed.sec.crc_val;
}
EXPORT_SYMBOL(dvb_dmx_crc32);

void dvb_dmx_memcopy(dvb_demux_feed*, u8* dst, const u8* src, size_t len) { memcpy(dst, src, len); }
EXPORT_SYMBOL(dvb_dmx_memcopy);
