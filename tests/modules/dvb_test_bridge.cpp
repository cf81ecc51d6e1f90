// A test bridge: one adapter with a software demux (a memory input for the
// recording node's writes and one hardware input), its demux device, and
// a terrestrial demodulator that locks only at a fixed offset from the
// requested frequency with its spectrum inverted, logging every trial.
// Only the test roots carry it.
#include <ulvek/dvb/ca_en50221.h>
#include <ulvek/dvb/dmxdev.h>
#include <ulvek/dvb/frontend.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/module.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

#include "dvb_test_bridge.h"

void dvb_test_cam_fill(dvb_ca_en50221* ca);

dvb_test_demod_log dvb_test_demod;
EXPORT_SYMBOL(dvb_test_demod);

namespace {

constexpr s16 any_num[8] = {-1, -1, -1, -1, -1, -1, -1, -1};

struct bridge {
    dvb_adapter adapter;
    dvb_demux demux;
    ::dmxdev dmxdev;
    dmx_frontend mem_fe, hw_fe;
    int feeds;
    dvb_frontend fe;
    dvb_ca_en50221 ca;
    u32 tuned_frequency, tuned_inversion;
};

constinit bridge b{};

int start_feed(dvb_demux_feed*) {
    b.feeds++;
    return 0;
}

int stop_feed(dvb_demux_feed*) {
    b.feeds--;
    return 0;
}

bool locked() {
    return b.tuned_frequency == u32(int(DVB_TEST_REQUEST) + DVB_TEST_LOCK_OFFSET) &&
           b.tuned_inversion == DVB_TEST_LOCK_INVERSION;
}

int demod_init(dvb_frontend*) {
    dvb_test_demod.inits++;
    return 0;
}

int demod_sleep(dvb_frontend*) {
    dvb_test_demod.sleeps++;
    pr_info("dvb_test_demod: sleep\n");
    return 0;
}

int demod_set_frontend(dvb_frontend* fe) {
    const property_cache* c = &fe->dtv_property_cache;
    b.tuned_frequency = c->frequency;
    b.tuned_inversion = c->inversion;
    const unsigned n = dvb_test_demod.trials++;
    if (n < DVB_TEST_TRIALS) {
        dvb_test_demod.frequency[n] = c->frequency;
        dvb_test_demod.inversion[n] = c->inversion;
    }
    pr_info("dvb_test_demod: trial %u: %u Hz, inversion %u\n", n, c->frequency, c->inversion);
    return 0;
}

int demod_get_tune_settings(dvb_frontend*, tune_settings* s) {
    s->min_delay_ms = 20;
    s->step_size = DVB_TEST_STEP;
    s->max_drift = DVB_TEST_MAX_DRIFT;
    return 0;
}

int demod_get_frontend(dvb_frontend* fe) {
    property_cache* c = &fe->dtv_property_cache;
    if (locked()) {
        c->frequency = b.tuned_frequency;
        c->inversion = b.tuned_inversion;
        // Statistics: one scale byte and a little-endian value, as this
        // driver lays its blocks out.
        c->stats[1].bytes[0] = 1;
        c->stats[1].bytes[1] = 0x2c;
        c->stats[1].bytes[2] = 0x01;
    }
    return 0;
}

int demod_read_status(dvb_frontend*, u32* status) {
    *status = locked() ? 0x1f : 0x01;
    return 0;
}

int demod_read_ber(dvb_frontend*, u32* ber) {
    *ber = locked() ? 7 : 100000;
    return 0;
}

int demod_read_strength(dvb_frontend*, u16* s) {
    *s = locked() ? 0xc000 : 0x1000;
    return 0;
}

int demod_read_snr(dvb_frontend*, u16* snr) {
    *snr = locked() ? 300 : 0;
    return 0;
}

int demod_read_ucblocks(dvb_frontend*, u32* n) {
    *n = 3;
    return 0;
}

int demod_set_voltage(dvb_frontend*, int v) {
    if (v == 2) dvb_test_demod.voltage_off++;
    return 0;
}

int demod_set_tone(dvb_frontend*, int) { return 0; }

void fill_frontend(dvb_frontend* fe) {
    frontend_ops* o = &fe->ops;
    strlcpy(o->info.name, "Ulvek test demodulator", sizeof o->info.name);
    o->info.frequency_min = 174000000;
    o->info.frequency_max = 862000000;
    o->info.frequency_stepsize = 166667;
    o->info.caps = 0x2 | 0x4;  // no automatic inversion: the core searches for it
    o->delsys[0] = 3;          // DVB-T
    o->init = demod_init;
    o->sleep = demod_sleep;
    o->set_frontend = demod_set_frontend;
    o->get_tune_settings = demod_get_tune_settings;
    o->get_frontend = demod_get_frontend;
    o->read_status = demod_read_status;
    o->read_ber = demod_read_ber;
    o->read_signal_strength = demod_read_strength;
    o->read_snr = demod_read_snr;
    o->read_ucblocks = demod_read_ucblocks;
    o->set_voltage = demod_set_voltage;
    o->set_tone = demod_set_tone;
}

int __init bridge_load() {
    int err = dvb_register_adapter(&b.adapter, "Ulvek test bridge", THIS_MODULE, nullptr, any_num);
    if (err < 0) return err;
    b.demux.filternum = b.demux.feednum = 32;
    b.demux.start_feed = start_feed;
    b.demux.stop_feed = stop_feed;
    b.demux.priv = &b;
    if ((err = dvb_dmx_init(&b.demux))) goto no_demux;
    b.mem_fe.source = DMX_MEMORY_FE;
    b.hw_fe.source = DMX_FRONTEND_0;
    b.demux.dmx.add_frontend(&b.demux.dmx, &b.mem_fe);
    b.demux.dmx.add_frontend(&b.demux.dmx, &b.hw_fe);
    b.demux.dmx.connect_frontend(&b.demux.dmx, &b.hw_fe);
    b.dmxdev.filternum = 32;
    b.dmxdev.demux = &b.demux.dmx;
    if ((err = dvb_dmxdev_init(&b.dmxdev, &b.adapter))) goto no_dmxdev;
    fill_frontend(&b.fe);
    if ((err = dvb_register_frontend(&b.adapter, &b.fe))) goto no_fe;
    // One CI slot, polled for its module.
    dvb_test_cam_fill(&b.ca);
    if ((err = dvb_ca_en50221_init(&b.adapter, &b.ca, 0, 1))) goto no_ca;
    pr_info("dvb_test_bridge: adapter %d ready\n", b.adapter.num);
    return 0;
no_ca:
    dvb_unregister_frontend(&b.fe);
no_fe:
    dvb_dmxdev_release(&b.dmxdev);
no_dmxdev:
    dvb_dmx_release(&b.demux);
no_demux:
    dvb_unregister_adapter(&b.adapter);
    return err;
}

void bridge_unload() {
    dvb_ca_en50221_release(&b.ca);
    dvb_unregister_frontend(&b.fe);
    dvb_dmxdev_release(&b.dmxdev);
    dvb_dmx_release(&b.demux);
    dvb_unregister_adapter(&b.adapter);
}

}  // namespace

MODULE_LICENSE("GPL");
module_init(bridge_load);
module_exit(bridge_unload);
