// The demultiplexer's packet path: 188-byte packets (or 204-byte ones)
// found in the bridge's data, checked, and offered to every feed of their
// PID; section feeds reassemble sections and match them against filters.
// Runs under the demux's spinlock, possibly in interrupt context: nothing
// here sleeps or allocates.
#include <ulvek/dvb/demux.h>
#include <ulvek/export.h>
#include <ulvek/moduleparam.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>

int (*dmx_swfilter_hook)(dvb_demux* demux, const u8* buf, size_t count);
EXPORT_SYMBOL(dmx_swfilter_hook);

namespace {

constexpr size_t TS_SIZE = 188;

constinit int dvb_demux_tscheck;
constinit int dvb_demux_speedcheck;
constinit int dvb_demux_feed_err_pkts = 1;

u16 ts_pid(const u8* buf) { return u16((buf[1] & 0x1f) << 8 | buf[2]); }

// Payload bytes at the end of the packet.
u8 payload_len(const u8* buf) {
    if (!(buf[3] & 0x10)) return 0;
    if (buf[3] & 0x20) return buf[4] > 183 ? 0 : u8(183 - buf[4]);
    return 184;
}

int ts_payload(dvb_demux_feed* feed, const u8* buf) {
    const int count = payload_len(buf);
    if (!count) return 0;
    if (buf[1] & 0x40) feed->peslen = 0xfffa;
    feed->peslen = u16(feed->peslen + count);
    return feed->cb.ts(buf + TS_SIZE - count, size_t(count), nullptr, 0, &feed->feed.ts);
}

int sec_filter(dvb_demux_feed* feed, dvb_demux_filter* f) {
    const u8* sec = feed->feed.sec.secbuf;
    const unsigned seclen = feed->feed.sec.seclen;
    u8 neq = 0;
    for (unsigned i = 0; i < DMX_MAX_FILTER_SIZE; i++) {
        // A pattern that asks about bytes the section does not have cannot
        // match: bytes past its end belong to other data (or to no buffer
        // at all, for a short section at the end of reassembly).
        if (i >= seclen) {
            if (f->maskandmode[i] | f->maskandnotmode[i]) return 0;
            continue;
        }
        const u8 x = f->filter.filter_value[i] ^ sec[i];
        if (f->maskandmode[i] & x) return 0;
        neq |= f->maskandnotmode[i] & x;
    }
    if (f->doneq && !neq) return 0;
    return feed->cb.sec(sec, seclen, nullptr, 0, &f->filter);
}

void section_feed(dvb_demux_feed* feed) {
    dvb_demux* d = feed->demux;
    dmx_section_feed* sec = &feed->feed.sec;
    if (!sec->is_filtering || !feed->filter) return;
    if (sec->check_crc && (sec->secbuf[1] & 0x80) && d->check_crc32(feed, sec->secbuf, sec->seclen)) return;
    for (dvb_demux_filter* f = feed->filter; f && sec->is_filtering; f = f->next)
        if (sec_filter(feed, f) < 0) break;
    sec->seclen = 0;
}

void section_empty(dmx_section_feed* sec) {
    sec->tsfeedp = sec->secbufp = sec->seclen = 0;
    sec->secbuf = sec->secbuf_base;
}

void dvb_dmx_swfilter_section_copy_dump(dvb_demux_feed* feed, const u8* buf, size_t len) {
    dvb_demux* d = feed->demux;
    dmx_section_feed* sec = &feed->feed.sec;
    if (sec->tsfeedp >= DMX_MAX_SECFEED_SIZE) return;
    if (sec->tsfeedp + len > size_t(DMX_MAX_SECFEED_SIZE)) len = size_t(DMX_MAX_SECFEED_SIZE - sec->tsfeedp);
    if (!len) return;
    d->memcopy(feed, sec->secbuf_base + sec->tsfeedp, buf, len);
    sec->tsfeedp = u16(sec->tsfeedp + len);
    sec->secbuf = sec->secbuf_base + sec->secbufp;
    while (sec->secbufp + 2 < sec->tsfeedp) {
        const u16 seclen = section_length(sec->secbuf);
        if (seclen > DMX_MAX_SECTION_SIZE || seclen + sec->secbufp > sec->tsfeedp) break;
        sec->seclen = seclen;
        sec->crc_val = ~0u;
        if (feed->pusi_seen) section_feed(feed);
        sec->secbufp = u16(sec->secbufp + seclen);
        sec->secbuf += seclen;
    }
}

void section_packet(dvb_demux_feed* feed, const u8* buf) {
    dmx_section_feed* sec = &feed->feed.sec;
    const u8 count = payload_len(buf);
    if (!count) return;
    const u8* p = buf + TS_SIZE - count;
    const int cc = buf[3] & 0x0f;
    const bool in_seq = ((feed->cc + 1) & 0x0f) == cc;
    feed->cc = cc;
    const bool disc = (buf[3] & 0x20) && buf[4] && (buf[5] & 0x80);
    if (!in_seq || disc) {
        feed->pusi_seen = 0;
        section_empty(sec);
    }
    if (buf[1] & 0x40) {
        const u8 pointer = p[0];
        if (count > 1 && pointer < count) {
            dvb_dmx_swfilter_section_copy_dump(feed, p + 1, pointer);
            feed->pusi_seen = 1;
            section_empty(sec);
            dvb_dmx_swfilter_section_copy_dump(feed, p + 1 + pointer, size_t(count - 1 - pointer));
        }
    } else {
        dvb_dmx_swfilter_section_copy_dump(feed, p, count);
    }
}

bool recording_feed(const dvb_demux_feed* f) {
    return f->type == DMX_TYPE_TS && f->feed.ts.is_filtering && (f->ts_type & (TSF_PACKET | TSF_DEMUX)) == TSF_PACKET;
}

void speed_check(dvb_demux* d) {
    if (++d->speed_pkts_cnt % 50000) return;
    timespec64 now;
    ktime_get_ts64(&now);
    if (d->speed_last_time.sec && d->speed_last_time.nsec) {
        const s64 ns = (s64(now.tv_sec) - d->speed_last_time.sec) * 1000000000LL + now.tv_nsec - d->speed_last_time.nsec;
        if (ns >= 1000000) {
            const u64 kbits = 1000ULL * (u64(d->speed_pkts_cnt) * 1504 / 1024);
            pr_info("TS speed %llu Kbits/sec \n", (unsigned long long)(kbits / u64(ns / 1000000)));
        }
    }
    d->speed_last_time = {long(now.tv_sec), long(now.tv_nsec)};
    d->speed_pkts_cnt = 0;
}

void dvb_dmx_swfilter_packet(dvb_demux* d, const u8* buf) {
    const u16 pid = ts_pid(buf);
    if (dvb_demux_speedcheck) speed_check(d);
    bool check_cc = true;
    if (buf[1] & 0x80) {
        if (dvb_demux_tscheck && __printk_ratelimit(__func__))
            printk(KERN_DEFAULT "TEI detected. PID=0x%x data1=0x%x\n", pid, buf[1]);
        if (!dvb_demux_feed_err_pkts) return;
        check_cc = false;
    }
    if (check_cc && d->cnt_storage && dvb_demux_tscheck && pid != 0x1fff) {
        if (buf[3] & 0x10) d->cnt_storage[pid] = (d->cnt_storage[pid] + 1) & 0x0f;
        if ((buf[3] & 0x0f) != d->cnt_storage[pid]) {
            if (__printk_ratelimit(__func__))
                printk(KERN_DEFAULT "TS packet counter mismatch. PID=0x%x expected 0x%x got 0x%x\n", pid,
                       d->cnt_storage[pid], buf[3] & 0x0f);
            d->cnt_storage[pid] = buf[3] & 0x0f;
        }
    }
    bool recorded = false;
    dvb_demux_feed* feed;
    list_for_each_entry(feed, &d->feed_list, list_head) {
        if (feed->pid != pid && feed->pid != DMX_ALL_PIDS) continue;
        if (recording_feed(feed)) {
            // The recording stream carries each packet once, however many
            // of its feeds cover the PID.
            if (recorded) continue;
            recorded = true;
        }
        if (feed->pid == DMX_ALL_PIDS) {
            feed->cb.ts(buf, TS_SIZE, nullptr, 0, &feed->feed.ts);
            continue;
        }
        if (feed->type == DMX_TYPE_TS) {
            if (!feed->feed.ts.is_filtering) continue;
            if (feed->ts_type & TSF_PACKET) {
                if (feed->ts_type & TSF_PAYLOAD_ONLY)
                    ts_payload(feed, buf);
                else
                    feed->cb.ts(buf, TS_SIZE, nullptr, 0, &feed->feed.ts);
            }
            if ((feed->ts_type & TSF_DECODER) && d->write_to_decoder) d->write_to_decoder(feed, buf, TS_SIZE);
        } else if (feed->feed.sec.is_filtering) {
            if (!payload_len(buf)) {
                feed->feed.sec.secbufp = feed->feed.sec.seclen = 0;
                continue;
            }
            section_packet(feed, buf);
        }
    }
}

// Finds the next packet start at or after `p`: when bytes had to be
// skipped and the position one packet before the sync byte found also
// holds one, the stream resumes there.
size_t find_sync(const u8* buf, size_t p, size_t count, size_t pktsize, bool inverted_too) {
    const size_t start = p;
    while (p < count && buf[p] != 0x47 && !(inverted_too && buf[p] == 0xb8)) p++;
    if (p > start && p < count && p >= pktsize) {
        const size_t back = p - pktsize;
        if (buf[back] == 0x47 || (inverted_too && buf[back] == 0xb8)) return back;
    }
    return p;
}

void swfilter_stream(dvb_demux* d, const u8* buf, size_t count, size_t pktsize) {
    const bool is204 = pktsize == 204;
    size_t p = 0;
    if (d->tsbufp) {
        const size_t need = pktsize - size_t(d->tsbufp);
        if (count < need) {
            memcpy(d->tsbuf + d->tsbufp, buf, count);
            d->tsbufp += int(count);
            return;
        }
        memcpy(d->tsbuf + d->tsbufp, buf, need);
        if (d->tsbuf[0] == 0x47) dvb_dmx_swfilter_packet(d, d->tsbuf);
        d->tsbufp = 0;
        p = need;
    }
    for (;;) {
        p = find_sync(buf, p, count, pktsize, is204);
        if (p >= count || count - p < pktsize) break;
        if (buf[p] == 0xb8) {
            memcpy(d->tsbuf, buf + p, TS_SIZE);
            d->tsbuf[0] = 0x47;
            dvb_dmx_swfilter_packet(d, d->tsbuf);
        } else {
            dvb_dmx_swfilter_packet(d, buf + p);
        }
        p += pktsize;
    }
    if (p < count) {
        const size_t rest = count - p;
        memcpy(d->tsbuf, buf + p, rest);
        d->tsbufp = int(rest);
        if (is204 && d->tsbuf[0] == 0xb8) d->tsbuf[0] = 0x47;
    }
}

}  // namespace

module_param_prefixed(dvb_core, dvb_demux_tscheck, dvb_demux_tscheck, int, 0644);
module_param_prefixed(dvb_core, dvb_demux_speedcheck, dvb_demux_speedcheck, int, 0644);
module_param_prefixed(dvb_core, dvb_demux_feed_err_pkts, dvb_demux_feed_err_pkts, int, 0644);

void dvb_dmx_swfilter_packets(dvb_demux* d, const u8* buf, size_t count) {
    if (dmx_swfilter_hook && dmx_swfilter_hook(d, buf, count) >= 0) return;
    spin_irqsave_guard guard(&d->lock);
    for (size_t i = 0; i < count; i++, buf += TS_SIZE)
        if (buf[0] == 0x47) dvb_dmx_swfilter_packet(d, buf);
}
EXPORT_SYMBOL(dvb_dmx_swfilter_packets);

void dvb_dmx_swfilter(dvb_demux* d, const u8* buf, size_t count) {
    if (dmx_swfilter_hook && dmx_swfilter_hook(d, buf, count) >= 0) return;
    spin_irqsave_guard guard(&d->lock);
    swfilter_stream(d, buf, count, TS_SIZE);
}
EXPORT_SYMBOL(dvb_dmx_swfilter);

void dvb_dmx_swfilter_204(dvb_demux* d, const u8* buf, size_t count) {
    spin_irqsave_guard guard(&d->lock);
    swfilter_stream(d, buf, count, 204);
}
EXPORT_SYMBOL(dvb_dmx_swfilter_204);

void dvb_dmx_swfilter_raw(dvb_demux* d, const u8* buf, size_t count) {
    spin_irqsave_guard guard(&d->lock);
    d->feed[0].cb.ts(buf, count, nullptr, 0, &d->feed[0].feed.ts);
}
EXPORT_SYMBOL(dvb_dmx_swfilter_raw);
