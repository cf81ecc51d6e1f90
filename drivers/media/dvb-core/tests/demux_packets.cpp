// The software demux's packet path against streams built here: sync
// finding and calls cut at any byte, section reassembly with continuity,
// pointer fields, stuffing and CRCs, filter masks and modes, the recording
// stream's one copy per packet, and error-indicator packets.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>

#include "demux_fixture.h"
#include "tests/kernel/log-count.h"
#include "tests/kernel/sysfs-files.h"
#include "mm/slab.h"

using namespace dvbtest;

namespace {

constinit fixture fx{};
constinit u8 stream[64 * TS];
constinit u8 secs[8192];

// A stream: PAT-like sections on PID 0 (two per packet group, one of 1000
// bytes spanning six packets), video-like packets on PID 0x100 with
// adaptation fields, a null packet, and garbage in front.
size_t build_stream(u8* out) {
    size_t at = 7;
    memset(out, 0x11, at);  // garbage without a sync byte
    size_t len = section(secs, 0x00, 9, true, 1);
    len += section(secs + len, 0x00, 993, true, 5);
    len += section(secs + len, 0x02, 20, true, 9);
    at += TS * packetise(out + at, 0, 0, secs, len);
    u8 payload[184];
    for (int i = 0; i < 6; i++) {
        for (size_t k = 0; k < sizeof payload; k++) payload[k] = u8(i * 31 + k);
        packet(out + at, 0x100, i == 0, u8(i), payload, sizeof payload, i & 1 ? 10 : -1);
        at += TS;
    }
    packet(out + at, 0x1fff, false, 0, payload, sizeof payload);
    return at + TS;
}

struct run_result {
    u32 ts, sec;
    unsigned ts_calls, sec_calls;
    unsigned long allocations;
};

// Runs the stream through a fresh demux in pieces of `cut` bytes (0: all
// at once) with a section feed on PID 0 and a packet feed on PID 0x100.
run_result run(const u8* data, size_t len, size_t cut) {
    fx.init();
    dmx_section_filter* filt;
    fx.sec_feed(0, 1, &filt);
    fx.ts_feed(0x100, TSF_PACKET);
    fx.ts = record{};
    fx.sec = record{};
    unsigned long allocations = 0;
    if (!cut) {
        // The packet path allocates nothing.
        alloc_counter counter;
        counter.start();
        dvb_dmx_swfilter(&fx.demux, data, len);
        allocations = counter.stop();
    } else {
        for (size_t at = 0; at < len; at += cut) dvb_dmx_swfilter(&fx.demux, data + at, min(cut, len - at));
    }
    run_result r = {fx.ts.digest, fx.sec.digest, fx.ts.calls, fx.sec.calls, allocations};
    fx.release();
    return r;
}

}  // namespace

KTEST_SUITE(stream_cut_anywhere) {
    const size_t len = build_stream(stream);
    const run_result whole = run(stream, len, 0);
    KT_EXPECT_EQ(t, whole.sec_calls, 3u);
    KT_EXPECT_EQ(t, whole.ts_calls, 6u);
    KT_EXPECT_EQ(t, whole.allocations, 0ul);
    // Every cut of a packet into two calls, and every call size up to one packet.
    for (size_t cut = 1; cut <= TS + 1; cut++) {
        const run_result r = run(stream, len, cut);
        if (!KT_EXPECT(t, r.ts == whole.ts && r.sec == whole.sec && r.sec_calls == 3u)) break;
    }
    // Garbage only: dropped, nothing kept for the next call.
    fx.init();
    memset(stream, 0x12, 3 * TS);
    dvb_dmx_swfilter(&fx.demux, stream, 3 * TS);
    KT_EXPECT_EQ(t, fx.demux.tsbufp, 0);
    fx.release();
}

KTEST_SUITE(section_reassembly) {
    dmx_section_filter* filt;
    // A 1000-byte section over six packets, delivered once after the sixth;
    // a continuity jump in its middle discards it until the next start.
    const size_t len = section(secs, 0x40, 993, true, 3);
    const size_t n = packetise(stream, 0x20, 0, secs, len);
    KT_EXPECT_EQ(t, n, 6u);
    fx.init();
    fx.sec_feed(0x20, 1, &filt);
    dvb_dmx_swfilter_packets(&fx.demux, stream, 5);
    KT_EXPECT_EQ(t, fx.sec.calls, 0u);
    dvb_dmx_swfilter_packets(&fx.demux, stream + 5 * TS, 1);
    KT_EXPECT_EQ(t, fx.sec.calls, 1u);
    KT_EXPECT_EQ(t, fx.sec.last_len, 1000u);
    KT_EXPECT(t, memcmp(fx.sec.last, secs, 1000) == 0);
    // Packets 0-2, then 4 (3 lost), then the whole section again.
    dvb_dmx_swfilter_packets(&fx.demux, stream, 3);
    dvb_dmx_swfilter_packets(&fx.demux, stream + 4 * TS, 2);
    KT_EXPECT_EQ(t, fx.sec.calls, 1u);
    for (size_t i = 0; i < n; i++) stream[i * TS + 3] = u8(0x10 | ((i + 6) & 0xf));
    dvb_dmx_swfilter_packets(&fx.demux, stream, n);
    KT_EXPECT_EQ(t, fx.sec.calls, 2u);
    fx.release();

    // Pointer field 10: the previous section's last 10 bytes, then a new one.
    fx.init();
    fx.sec_feed(0x21, 0, &filt);
    const size_t a = section(secs, 0x41, 190, false, 1);  // 193 bytes: 183 in the first packet, 10 after
    const size_t b = section(secs + a, 0x42, 30, false, 2);
    u8 pl[184];
    pl[0] = 0;
    memcpy(pl + 1, secs, 183);
    packet(stream, 0x21, true, 0, pl, 184);
    pl[0] = 10;
    memcpy(pl + 1, secs + 183, 10 + b);
    memset(pl + 1 + 10 + b, 0xff, 184 - 1 - 10 - b);
    packet(stream + TS, 0x21, true, 1, pl, 184);
    dvb_dmx_swfilter_packets(&fx.demux, stream, 2);
    KT_EXPECT_EQ(t, fx.sec.calls, 2u);
    KT_EXPECT_EQ(t, fx.sec.last_len, b);
    KT_EXPECT_EQ(t, fx.sec.last[0], 0x42);
    fx.release();

    // Several sections in one packet, stuffing after them ends the parse.
    fx.init();
    fx.sec_feed(0x22, 1, &filt);
    size_t l = section(secs, 0x50, 10, true, 1);
    l += section(secs + l, 0x51, 10, true, 2);
    l += section(secs + l, 0x52, 10, true, 3);
    packetise(stream, 0x22, 0, secs, l);
    dvb_dmx_swfilter_packets(&fx.demux, stream, 1);
    KT_EXPECT_EQ(t, fx.sec.calls, 3u);
    KT_EXPECT_EQ(t, fx.sec.last[0], 0x52);
    fx.release();
}

KTEST_SUITE(section_crc_and_filters) {
    dmx_section_filter *eq, *ne;
    // CRC: a damaged syntax-1 section is dropped, a syntax-0 one passes unchecked.
    size_t l = section(secs, 0x60, 20, true, 1);
    secs[10] ^= 1;
    const size_t l0 = section(secs + l, 0x61, 20, false, 2);
    l += l0;
    l += section(secs + l, 0x62, 20, true, 3);
    packetise(stream, 0x30, 0, secs, l);
    fx.init();
    fx.sec_feed(0x30, 1, &eq);
    dvb_dmx_swfilter_packets(&fx.demux, stream, 1);
    KT_EXPECT_EQ(t, fx.sec.calls, 2u);
    KT_EXPECT_EQ(t, fx.sec.last[0], 0x62);
    fx.release();

    // Mask 0xff at byte 0: mode 0xff delivers the equal table id only,
    // mode 0x00 every other one.
    l = 0;
    for (u8 tid = 0x70; tid < 0x74; tid++) l += section(secs + l, tid, 12, true, tid);
    packetise(stream, 0x31, 0, secs, l);
    fx.init();
    fx.sec_feed(0x31, 1, &eq, 0x72, 0xff, 0xff);
    eq->priv = reinterpret_cast<void*>(7);
    dvb_dmx_swfilter_packets(&fx.demux, stream, 1);
    KT_EXPECT_EQ(t, fx.sec.calls, 1u);
    KT_EXPECT_EQ(t, fx.sec.last[0], 0x72);
    fx.release();
    fx.init();
    fx.sec_feed(0x31, 1, &ne, 0x72, 0xff, 0x00);
    dvb_dmx_swfilter_packets(&fx.demux, stream, 1);
    KT_EXPECT_EQ(t, fx.sec.calls, 3u);
    KT_EXPECT_EQ(t, fx.sec.last[0], 0x73);
    fx.release();
}

// A filter must compare only the section's own bytes: a short section
// followed by stuffing (or by the end of the reassembly buffer) never
// matches on bytes it does not have.
KTEST_SUITE(section_filter_stays_in_section) {
    dmx_section_filter* filt;
    const size_t l = section(secs, 0x74, 5, false, 1);  // 8 bytes, then 0xff stuffing
    packetise(stream, 0x32, 0, secs, l);
    fx.init();
    dmx_section_feed* f = fx.sec_feed(0x32, 0, &filt);
    KT_ASSERT(t, f);
    f->stop_filtering(f);
    filt->filter_value[12] = 0xff;  // a byte past the section's end
    filt->filter_mask[12] = 0xff;
    f->start_filtering(f);
    dvb_dmx_swfilter_packets(&fx.demux, stream, 1);
    KT_EXPECT_EQ(t, fx.sec.calls, 0u);
    // The same pattern over a section that has the byte matches.
    const size_t l2 = section(secs, 0x74, 20, false, 1);
    secs[12] = 0xff;
    packetise(stream, 0x32, 1, secs, l2);
    dvb_dmx_swfilter_packets(&fx.demux, stream, 1);
    KT_EXPECT_EQ(t, fx.sec.calls, 1u);
    fx.release();
}

KTEST_SUITE(recording_feeds_and_errors) {
    u8 payload[184];
    memset(payload, 0x5a, sizeof payload);
    packet(stream, 0x40, true, 0, payload, sizeof payload);
    packet(stream + TS, 0x40, false, 1, payload, sizeof payload);
    stream[TS + 1] |= 0x80;  // transport error indicator
    fx.init();
    fx.ts_feed(0x40, TSF_PACKET, 1);
    fx.ts_feed(0x40, TSF_PACKET, 2);
    fx.ts_feed(0x40, TSF_PACKET | TSF_DEMUX, 3);
    dvb_dmx_swfilter_packets(&fx.demux, stream, 1);
    // One recording copy and the demux-tap copy.
    KT_EXPECT_EQ(t, fx.ts.calls, 2u);
    // With the stream check on, the error packet is reported at the
    // default level, and still delivered.
    {
        kernel_ds_scope ds;
        sysfs_files sys("/sys-dvbts");
        KT_ASSERT(t, sys.write("module/dvb_core/parameters/dvb_demux_tscheck", "1\n") == 2);
        pr_info("recording_feeds_and_errors: error packet\n");
        dvb_dmx_swfilter_packets(&fx.demux, stream + TS, 1);
        KT_EXPECT(t, sys.write("module/dvb_core/parameters/dvb_demux_tscheck", "0\n") == 2);
    }
    KT_EXPECT_EQ(t, fx.ts.calls, 4u);
    KT_EXPECT_EQ(t, log_count("<4>TEI detected. PID=0x40 data1=0x80\n", "recording_feeds_and_errors: error packet"), 1);
    // Told to drop error packets, the demux delivers it to no feed.
    {
        kernel_ds_scope ds;
        sysfs_files sys("/sys-dvbts");
        KT_ASSERT(t, sys.write("module/dvb_core/parameters/dvb_demux_feed_err_pkts", "0\n") == 2);
        dvb_dmx_swfilter_packets(&fx.demux, stream + TS, 1);
        KT_EXPECT(t, sys.write("module/dvb_core/parameters/dvb_demux_feed_err_pkts", "1\n") == 2);
    }
    KT_EXPECT_EQ(t, fx.ts.calls, 4u);
    dvb_dmx_swfilter_packets(&fx.demux, stream + TS, 1);
    KT_EXPECT_EQ(t, fx.ts.calls, 6u);
    fx.release();

    // Payload-only feeds get the payload behind an adaptation field.
    packet(stream, 0x41, true, 0, payload, sizeof payload, 20);
    fx.init();
    fx.ts_feed(0x41, TSF_PACKET | TSF_PAYLOAD_ONLY);
    dvb_dmx_swfilter_packets(&fx.demux, stream, 1);
    KT_EXPECT_EQ(t, fx.ts.last_len, 163u);
    fx.release();

    // 204-byte packets with the inverted sync byte reach feeds as 188 bytes from 0x47.
    static constinit u8 s204[3 * 204];
    for (int i = 0; i < 3; i++) {
        packet(s204 + i * 204, 0x42, i == 0, u8(i), payload, sizeof payload);
        memset(s204 + i * 204 + TS, 0, 16);
    }
    s204[204] = 0xb8;
    fx.init();
    fx.ts_feed(0x42, TSF_PACKET);
    dvb_dmx_swfilter_204(&fx.demux, s204, sizeof s204);
    KT_EXPECT_EQ(t, fx.ts.calls, 3u);
    KT_EXPECT_EQ(t, fx.ts.last_len, TS);
    fx.release();
}

// Decoder slots: one owner per slot, and the PID a slot reports goes with
// its owner.
KTEST_SUITE(decoder_slots) {
    KT_EXPECT(t, fx.init());
    dmx_ts_feed *a, *b;
    KT_EXPECT_EQ(t, fx.dmx()->allocate_ts_feed(fx.dmx(), &a, fixture::ts_cb), 0);
    KT_EXPECT_EQ(t, fx.dmx()->allocate_ts_feed(fx.dmx(), &b, fixture::ts_cb), 0);
    KT_EXPECT_EQ(t, a->set(a, 0x100, TSF_DECODER, 2, 32768, {0, 0}), 0);
    KT_EXPECT_EQ(t, b->set(b, 0x200, TSF_DECODER, 2, 32768, {0, 0}), -EINVAL);
    u16 pids[5];
    KT_EXPECT_EQ(t, fx.dmx()->get_pes_pids(fx.dmx(), pids), 0);
    KT_EXPECT_EQ(t, pids[2], 0x100);
    KT_EXPECT_EQ(t, pids[0], 0xffff);
    KT_EXPECT_EQ(t, fx.dmx()->release_ts_feed(fx.dmx(), a), 0);
    KT_EXPECT_EQ(t, fx.dmx()->get_pes_pids(fx.dmx(), pids), 0);
    KT_EXPECT_EQ(t, pids[2], 0xffff);  // no feed owns the slot any more
    KT_EXPECT_EQ(t, b->set(b, 0x200, TSF_DECODER, 2, 32768, {0, 0}), 0);
    KT_EXPECT_EQ(t, fx.dmx()->get_pes_pids(fx.dmx(), pids), 0);
    KT_EXPECT_EQ(t, pids[2], 0x200);
    KT_EXPECT_EQ(t, fx.dmx()->release_ts_feed(fx.dmx(), b), 0);
    // A feed released without ever being set was never on the feed list.
    pr_info("decoder_slots: unset release\n");
    KT_EXPECT_EQ(t, fx.dmx()->allocate_ts_feed(fx.dmx(), &a, fixture::ts_cb), 0);
    KT_EXPECT_EQ(t, fx.dmx()->release_ts_feed(fx.dmx(), a), 0);
    KT_EXPECT_EQ(t, log_count("dvb_demux_feed_del: feed not in list (type=0 state=0 pid=ffff)",
                              "decoder_slots: unset release"), 1);
    fx.release();
}
