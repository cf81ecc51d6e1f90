// The software demux's control side: slot exhaustion and the undo of a
// half-made TS feed, PID limits of both feed kinds, section start rules,
// the open count and the memory input.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>

#include "demux_fixture.h"
#include "fs/tests/fixture.h"

using namespace dvbtest;

namespace {

constinit fixture fx{};

}  // namespace

KTEST_SUITE(demux_slots_and_limits) {
    // One feed slot: the second feed finds none.
    KT_ASSERT(t, fx.init(1));
    dmx_ts_feed *a, *b;
    KT_EXPECT_EQ(t, fx.dmx()->allocate_ts_feed(fx.dmx(), &a, fixture::ts_cb), 0);
    KT_EXPECT_EQ(t, fx.dmx()->allocate_ts_feed(fx.dmx(), &b, fixture::ts_cb), -EBUSY);
    fx.release();

    // One filter slot, two feed slots: the second TS feed gets a feed slot
    // but no filter, and its feed slot is free again afterwards.
    memset(&fx.demux, 0, sizeof fx.demux);
    fx.demux.filternum = 1;
    fx.demux.feednum = 2;
    fx.demux.start_feed = fixture::start;
    fx.demux.stop_feed = fixture::stop;
    KT_ASSERT(t, dvb_dmx_init(&fx.demux) == 0);
    KT_EXPECT_EQ(t, fx.dmx()->allocate_ts_feed(fx.dmx(), &a, fixture::ts_cb), 0);
    KT_EXPECT_EQ(t, fx.dmx()->allocate_ts_feed(fx.dmx(), &b, fixture::ts_cb), -EBUSY);
    KT_EXPECT_EQ(t, fx.demux.feed[1].state, DMX_STATE_FREE);
    // Releasing the first frees its filter, so the next TS feed is whole.
    KT_EXPECT_EQ(t, fx.dmx()->release_ts_feed(fx.dmx(), a), 0);
    KT_EXPECT_EQ(t, fx.dmx()->allocate_ts_feed(fx.dmx(), &b, fixture::ts_cb), 0);
    KT_EXPECT_EQ(t, fx.dmx()->release_ts_feed(fx.dmx(), b), 0);
    KT_EXPECT_EQ(t, fx.dmx()->release_ts_feed(fx.dmx(), b), -EINVAL);
    fx.release();

    // PID limits: a TS feed may take every PID (0x2000), a section feed not.
    KT_ASSERT(t, fx.init());
    KT_EXPECT_EQ(t, fx.dmx()->allocate_ts_feed(fx.dmx(), &a, fixture::ts_cb), 0);
    KT_EXPECT_EQ(t, a->set(a, 0x2001, TSF_PACKET, DMX_PES_OTHER, 32768, {0, 0}), -EINVAL);
    KT_EXPECT_EQ(t, a->set(a, 0x2000, TSF_PACKET, DMX_PES_OTHER, 32768, {0, 0}), 0);
    dmx_section_feed* s;
    KT_EXPECT_EQ(t, fx.dmx()->allocate_section_feed(fx.dmx(), &s, fixture::sec_cb), 0);
    KT_EXPECT_EQ(t, s->set(s, 0x2000, 32768, 0), -EINVAL);
    KT_EXPECT_EQ(t, s->set(s, 0x1fff, 32768, 0), 0);

    // Section start: refused without filters, and a second start is busy.
    KT_EXPECT_EQ(t, s->start_filtering(s), -EINVAL);
    dmx_section_filter* f;
    KT_EXPECT_EQ(t, s->allocate_filter(s, &f), 0);
    memset(f->filter_mask, 0, 18);
    KT_EXPECT_EQ(t, s->start_filtering(s), 0);
    KT_EXPECT_EQ(t, s->start_filtering(s), -EBUSY);
    // A stopped section feed starts again without a new set; a stopped TS
    // feed does not.
    KT_EXPECT_EQ(t, s->stop_filtering(s), 0);
    KT_EXPECT_EQ(t, s->start_filtering(s), 0);
    KT_EXPECT_EQ(t, a->start_filtering(a), 0);
    KT_EXPECT_EQ(t, a->stop_filtering(a), 0);
    KT_EXPECT_EQ(t, a->start_filtering(a), -EINVAL);
    // Releasing a filter of a running feed stops the feed first.
    KT_EXPECT_EQ(t, s->release_filter(s, f), 0);
    KT_EXPECT_EQ(t, s->is_filtering, 0);
    KT_EXPECT_EQ(t, s->release_filter(s, f), -EINVAL);
    KT_EXPECT_EQ(t, fx.dmx()->release_section_feed(fx.dmx(), s), 0);
    KT_EXPECT_EQ(t, fx.dmx()->release_ts_feed(fx.dmx(), a), 0);
    fx.release();
}

KTEST_SUITE(demux_users_and_inputs) {
    KT_ASSERT(t, fx.init());
    demux_iface* d = fx.dmx();
    KT_EXPECT_EQ(t, d->close(d), -ENODEV);
    for (int i = 0; i < 10; i++) KT_EXPECT_EQ(t, d->open(d), 0);
    KT_EXPECT_EQ(t, d->open(d), -EUSERS);
    for (int i = 0; i < 10; i++) KT_EXPECT_EQ(t, d->close(d), 0);

    // Writes need the memory input connected.
    kernel_ds_scope ds;
    static constinit u8 pkt[TS];
    const u8 payload[4] = {1, 2, 3, 4};
    packet(pkt, 0x10, true, 0, payload, sizeof payload);
    const char* data = reinterpret_cast<const char*>(pkt);
    KT_EXPECT_EQ(t, d->write(d, data, TS), -EINVAL);
    dmx_frontend mem{}, hw{};
    mem.source = DMX_MEMORY_FE;
    hw.source = DMX_FRONTEND_0;
    KT_EXPECT(t, d->get_frontends(d) == nullptr);
    KT_EXPECT_EQ(t, d->add_frontend(d, &hw), 0);
    KT_EXPECT_EQ(t, d->add_frontend(d, &mem), 0);
    // Newest first.
    KT_EXPECT(t, d->get_frontends(d)->next == &mem.connectivity_list);
    KT_EXPECT_EQ(t, d->connect_frontend(d, &hw), 0);
    KT_EXPECT_EQ(t, d->write(d, data, TS), -EINVAL);
    KT_EXPECT_EQ(t, d->connect_frontend(d, &mem), -EINVAL);
    KT_EXPECT_EQ(t, d->disconnect_frontend(d), 0);
    KT_EXPECT_EQ(t, d->connect_frontend(d, &mem), 0);
    KT_ASSERT(t, fx.ts_feed(0x10, TSF_PACKET) != nullptr);
    KT_EXPECT_EQ(t, d->write(d, data, TS), int(TS));
    KT_EXPECT_EQ(t, fx.ts.calls, 1u);
    KT_EXPECT_EQ(t, d->remove_frontend(d, &hw), 0);
    KT_EXPECT_EQ(t, d->remove_frontend(d, &hw), -ENODEV);
    KT_EXPECT_EQ(t, d->remove_frontend(d, &mem), 0);
    KT_EXPECT(t, d->get_frontends(d) == nullptr);
    fx.release();
}
