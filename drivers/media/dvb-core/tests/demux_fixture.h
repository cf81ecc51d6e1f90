// A software demux with recording callbacks, and builders of transport
// packets and PSI sections, for the packet-path and demux-device suites.
#pragma once

#include <ulvek/crc32.h>
#include <ulvek/dvb/demux.h>
#include <ulvek/string.h>

namespace dvbtest {

constexpr size_t TS = 188;

// What the callbacks saw: a running CRC over (kind, length, bytes) of each
// call, so that two runs compare in one word, and the last delivery.
struct record {
    u32 digest = ~0u;
    unsigned calls = 0;
    size_t last_len = 0;
    bool count_only = false;  // benchmarks: no digest
    u8 last[4096 + 188];
    void add(u8 kind, const u8* buf, size_t len) {
        if (count_only) {
            calls++;
            return;
        }
        const u8 head[3] = {kind, u8(len >> 8), u8(len)};
        digest = crc32_be(digest, head, 3);
        digest = crc32_be(digest, buf, len);
        calls++;
        last_len = len;
        memcpy(last, buf, len < sizeof last ? len : sizeof last);
    }
};

struct fixture {
    dvb_demux demux;
    record ts, sec;
    static int start(dvb_demux_feed*) { return 0; }
    static int stop(dvb_demux_feed*) { return 0; }
    static fixture* of(demux_iface* d) { return container_of(static_cast<dvb_demux*>(d->priv), fixture, demux); }
    static int ts_cb(const u8* b, size_t l, const u8*, size_t, dmx_ts_feed* f) {
        of(f->parent)->ts.add(u8(f->priv ? reinterpret_cast<unsigned long>(f->priv) : 1), b, l);
        return 0;
    }
    static int sec_cb(const u8* b, size_t l, const u8*, size_t, dmx_section_filter* f) {
        of(f->parent->parent)->sec.add(u8(f->priv ? reinterpret_cast<unsigned long>(f->priv) : 2), b, l);
        return 0;
    }
    bool init(int n = 8) {
        memset(&demux, 0, sizeof demux);
        ts = record{};
        sec = record{};
        demux.filternum = demux.feednum = n;
        demux.start_feed = start;
        demux.stop_feed = stop;
        return dvb_dmx_init(&demux) == 0;
    }
    void release() { dvb_dmx_release(&demux); }
    demux_iface* dmx() { return &demux.dmx; }
    dmx_ts_feed* ts_feed(u16 pid, int type, unsigned long tag = 1) {
        dmx_ts_feed* f;
        if (dmx()->allocate_ts_feed(dmx(), &f, ts_cb)) return nullptr;
        f->priv = reinterpret_cast<void*>(tag);
        if (f->set(f, pid, type, DMX_PES_OTHER, 32768, {0, 0}) || f->start_filtering(f)) return nullptr;
        return f;
    }
    // A section feed with one filter on byte 0 (mask 0: every section).
    dmx_section_feed* sec_feed(u16 pid, int crc, dmx_section_filter** filter, u8 value = 0, u8 mask = 0,
                               u8 mode = 0xff) {
        dmx_section_feed* f;
        if (dmx()->allocate_section_feed(dmx(), &f, sec_cb)) return nullptr;
        if (f->set(f, pid, 32768, crc) || f->allocate_filter(f, filter)) return nullptr;
        memset((*filter)->filter_value, 0, 18);
        memset((*filter)->filter_mask, 0, 18);
        memset((*filter)->filter_mode, 0xff, 18);
        (*filter)->filter_value[0] = value;
        (*filter)->filter_mask[0] = mask;
        (*filter)->filter_mode[0] = mode;
        if (f->start_filtering(f)) return nullptr;
        return f;
    }
};

// One packet: header, optional adaptation field of `af` bytes (-1: none),
// then payload (stuffed with 0xff).
inline void packet(u8* p, u16 pid, bool pusi, u8 cc, const u8* payload, size_t len, int af = -1) {
    memset(p, 0xff, TS);
    p[0] = 0x47;
    p[1] = u8((pusi ? 0x40 : 0) | (pid >> 8));
    p[2] = u8(pid);
    size_t at = 4;
    p[3] = u8(0x10 | (cc & 0x0f));
    if (af >= 0) {
        p[3] |= 0x20;
        p[4] = u8(af);
        if (af) p[5] = 0;
        at = 5 + size_t(af);
    }
    if (len > TS - at) len = TS - at;
    memcpy(p + at, payload, len);
}

// A section: table id, syntax bit, `body` bytes of content, and (with the
// syntax bit) a valid CRC; returns its length.
inline size_t section(u8* s, u8 tid, size_t body, bool syntax, u8 seed) {
    const size_t len = 3 + body + (syntax ? 4 : 0);
    s[0] = tid;
    s[1] = u8((syntax ? 0x80 : 0) | 0x30 | ((len - 3) >> 8));
    s[2] = u8(len - 3);
    for (size_t i = 0; i < body; i++) s[3 + i] = u8(seed + i * 7);
    if (syntax) {
        const u32 crc = crc32_be(~0u, s, len - 4);
        s[len - 4] = u8(crc >> 24);
        s[len - 3] = u8(crc >> 16);
        s[len - 2] = u8(crc >> 8);
        s[len - 1] = u8(crc);
    }
    return len;
}

// Packs `len` bytes of sections into packets of `pid` (pointer field 0 in
// the first): returns the number of packets written to out.
inline size_t packetise(u8* out, u16 pid, u8 cc, const u8* data, size_t len) {
    size_t n = 0, at = 0;
    while (at < len || n == 0) {
        u8 payload[184];
        size_t room = 184, off = 0;
        if (n == 0) {
            payload[0] = 0;
            off = 1;
            room = 183;
        }
        const size_t take = len - at < room ? len - at : room;
        memcpy(payload + off, data + at, take);
        memset(payload + off + take, 0xff, 184 - off - take);
        packet(out + n * TS, pid, n == 0, u8(cc + n), payload, 184);
        at += take;
        n++;
    }
    return n;
}

}  // namespace dvbtest
