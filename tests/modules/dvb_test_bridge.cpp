// A test bridge: one adapter with a software demux (a memory input for the
// recording node's writes and one hardware input) and its demux device.
// Only the test roots carry it.
#include <ulvek/dvb/dmxdev.h>
#include <ulvek/errno.h>
#include <ulvek/module.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

namespace {

constexpr s16 any_num[8] = {-1, -1, -1, -1, -1, -1, -1, -1};

struct bridge {
    dvb_adapter adapter;
    dvb_demux demux;
    ::dmxdev dmxdev;
    dmx_frontend mem_fe, hw_fe;
    int feeds;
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
    pr_info("dvb_test_bridge: adapter %d ready\n", b.adapter.num);
    return 0;
no_dmxdev:
    dvb_dmx_release(&b.demux);
no_demux:
    dvb_unregister_adapter(&b.adapter);
    return err;
}

void bridge_unload() {
    dvb_dmxdev_release(&b.dmxdev);
    dvb_dmx_release(&b.demux);
    dvb_unregister_adapter(&b.adapter);
}

}  // namespace

MODULE_LICENSE("GPL");
module_init(bridge_load);
module_exit(bridge_unload);
