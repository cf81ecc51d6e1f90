// A test bridge: one adapter with a software demux (a memory input for the
// recording node's writes and one hardware input), its demux device, and
// a terrestrial demodulator that locks on the UHF channel centres and, near
// the tests' channel, only at a fixed offset with its spectrum inverted,
// logging every trial, a
// CI slot, a net node, and, when the board has a transport-stream input,
// that input's ring as the hardware input's data (from the first feed on).
// Only the test roots carry it.
#include <asm/brcmstb.h>
#include <asm/dma-mapping.h>
#include <ulvek/dvb/ca_en50221.h>
#include <ulvek/err.h>
#include <ulvek/interrupt.h>
#include <ulvek/platform_device.h>
#include <ulvek/dvb/dmxdev.h>
#include <ulvek/dvb/dvb_net.h>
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
    dvb_net net;
    u32 tuned_frequency, tuned_inversion;
    // The transport-stream input, when there is one.
    platform_device* pdev;  // the card the adapter's nodes sit under
    u8* ring;
    dma_addr_t ring_dma;
    u32 rptr;
    bool ts_running;
};

// The input's registers (offsets from the chip's register base).
enum : u32 {
    TSIN = 0xfb0000,
    TSIN_ID = TSIN + 0x00,
    TSIN_CTRL = TSIN + 0x04,
    TSIN_STATUS = TSIN + 0x08,
    TSIN_BASE = TSIN + 0x0c,
    TSIN_SIZE = TSIN + 0x10,
    TSIN_WPTR = TSIN + 0x14,
    TSIN_RPTR = TSIN + 0x18,
    TSIN_THRESH = TSIN + 0x1c,
    TSIN_MAGIC = 0x4e495354,
    TSIN_LINE = 84,
    RING_SIZE = 188 * 512,
};

constinit bridge b{};

int start_feed(dvb_demux_feed*) {
    // The input runs from the first feed on, so that nothing is lost
    // before a program asked for it.
    if (b.feeds++ == 0 && b.ring && !b.ts_running) {
        b.ts_running = true;
        BDEV_WR(TSIN_CTRL, 3);
    }
    return 0;
}

int stop_feed(dvb_demux_feed*) {
    // With no feed left the input stops; the next program's first feed
    // starts it again (an input that had ended starts over).
    if (--b.feeds == 0 && b.ts_running) {
        b.ts_running = false;
        BDEV_WR(TSIN_CTRL, 0);
    }
    return 0;
}

// The bytes the input wrote since the last interrupt, into the demux
// unless the recording node's writer has the memory input connected.
irqreturn_t ts_irq(int, void*) {
    const u32 status = BDEV_RD(TSIN_STATUS);
    if (!status) return IRQ_RET_NONE;
    BDEV_WR(TSIN_STATUS, status & 3);
    const u32 w = BDEV_RD(TSIN_WPTR);
    const dmx_frontend* fe = b.demux.dmx.frontend;
    const bool take = !fe || fe->source != DMX_MEMORY_FE;
    if (take && w != b.rptr) {
        if (w > b.rptr) {
            dvb_dmx_swfilter(&b.demux, b.ring + b.rptr, w - b.rptr);
        } else {
            dvb_dmx_swfilter(&b.demux, b.ring + b.rptr, RING_SIZE - b.rptr);
            dvb_dmx_swfilter(&b.demux, b.ring, w);
        }
    }
    b.rptr = w;
    BDEV_WR(TSIN_RPTR, w);
    // The end of the input stays signalled: no more interrupts after it.
    if (status & 4) BDEV_WR(TSIN_CTRL, 1);
    return IRQ_RET_HANDLED;
}

void ts_input_setup() {
    if (BDEV_RD(TSIN_ID) != TSIN_MAGIC) return;
    b.ring = static_cast<u8*>(dma_alloc_coherent(nullptr, RING_SIZE, &b.ring_dma, GFP_KERNEL));
    if (!b.ring) return;
    BDEV_WR(TSIN_CTRL, 0);
    BDEV_WR(TSIN_BASE, u32(b.ring_dma));
    BDEV_WR(TSIN_SIZE, RING_SIZE);
    BDEV_WR(TSIN_THRESH, 188 * 7 * 4);
    b.rptr = 0;
    if (request_irq(TSIN_LINE, ts_irq, 0, "dvb-test-ts", &b)) {
        dma_free_coherent(nullptr, RING_SIZE, b.ring, b.ring_dma);
        b.ring = nullptr;
        return;
    }
    pr_info("dvb_test_bridge: transport-stream input, %u-byte ring\n", unsigned(RING_SIZE));
}

void ts_input_teardown() {
    if (!b.ring) return;
    BDEV_WR(TSIN_CTRL, 0);
    free_irq(TSIN_LINE, &b);
    dma_free_coherent(nullptr, RING_SIZE, b.ring, b.ring_dma);
    b.ring = nullptr;
}

bool locked() {
    const u32 f = b.tuned_frequency;
    if (f == u32(int(DVB_TEST_REQUEST) + DVB_TEST_LOCK_OFFSET)) return b.tuned_inversion == DVB_TEST_LOCK_INVERSION;
    return f >= DVB_TEST_UHF_FIRST && f <= DVB_TEST_UHF_LAST && (f - DVB_TEST_UHF_FIRST) % DVB_TEST_UHF_SPACING == 0 &&
           b.tuned_inversion == 0;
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
    pr_debug("dvb_test_demod: trial %u: %u Hz, inversion %u\n", n, c->frequency, c->inversion);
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
    // Statistics blocks: a count of values, then per value a scale byte
    // (0 not available, 1 decibels/1000, 3 a counter) and a 64-bit value.
    auto put = [](dtv_stats_block* blk, u8 scale, s64 v) {
        blk->bytes[0] = 1;
        blk->bytes[1] = scale;
        for (int i = 0; i < 8; i++) blk->bytes[2 + i] = u8(u64(v) >> (8 * i));
    };
    // The signal is measured while the search goes on, as a real
    // demodulator's: a reader that finds no figures at all before the lock
    // takes the front end for one without them and falls back to the old
    // relative calls for good.
    if (!locked()) {
        put(&c->stats[0], 1, -90000);  // no signal, dBm
        for (int i = 1; i < 8; i++) put(&c->stats[i], 0, 0);
        return 0;
    }
    c->frequency = b.tuned_frequency;
    c->inversion = b.tuned_inversion;
    put(&c->stats[0], 1, -45000);  // signal strength, dBm
    put(&c->stats[1], 1, 30000);   // carrier to noise, dB
    put(&c->stats[4], 3, 7);       // bit errors after correction
    put(&c->stats[5], 3, 1000000);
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

// Tone 7 answers with a positive count, as some satellite front ends do:
// the core must pass it on and go on with the request.
int demod_set_tone(dvb_frontend*, int tone) { return tone == 7 ? 1 : 0; }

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
    b.pdev = platform_device_register_resndata(nullptr, "dvb-test-bridge", -1, nullptr, 0, nullptr, 0);
    if (IS_ERR(b.pdev)) return int(PTR_ERR(b.pdev));
    int err = dvb_register_adapter(&b.adapter, "Ulvek test bridge", THIS_MODULE, &b.pdev->dev, any_num);
    if (err < 0) {
        platform_device_unregister(b.pdev);
        return err;
    }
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
    // Network interfaces take this address (locally administered).
    static constexpr u8 mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
    memcpy(b.adapter.proposed_mac, mac, 6);
    if ((err = dvb_net_init(&b.adapter, &b.net, &b.demux.dmx))) goto no_net;
    ts_input_setup();
    pr_info("dvb_test_bridge: adapter %d ready\n", b.adapter.num);
    return 0;
no_net:
    dvb_ca_en50221_release(&b.ca);
no_ca:
    dvb_unregister_frontend(&b.fe);
no_fe:
    dvb_dmxdev_release(&b.dmxdev);
no_dmxdev:
    dvb_dmx_release(&b.demux);
no_demux:
    dvb_unregister_adapter(&b.adapter);
    platform_device_unregister(b.pdev);
    return err;
}

void bridge_unload() {
    ts_input_teardown();
    dvb_net_release(&b.net);
    dvb_ca_en50221_release(&b.ca);
    dvb_unregister_frontend(&b.fe);
    dvb_dmxdev_release(&b.dmxdev);
    dvb_dmx_release(&b.demux);
    dvb_unregister_adapter(&b.adapter);
    platform_device_unregister(b.pdev);
}

}  // namespace

MODULE_LICENSE("GPL");
module_init(bridge_load);
module_exit(bridge_unload);
