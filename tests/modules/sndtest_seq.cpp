// The sequencer driver of the test card's MIDI device (id "simmidi"), found
// by the sequencer device bus as "snd-simmidi": bound to a card's device,
// it makes the card's sequencer client (16 + 4 x card + device) with one
// port that takes events and counts them.
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/module.h>
#include <ulvek/seq_device.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "../../sound/core/seq/seq.h"

namespace {

struct midi_client {
    int client;
    port_callbacks callbacks;
};

constinit unsigned received;
module_param(received, uint, 0444);
MODULE_PARM_DESC(received, "sequencer events received so far");

int event_input(snd_seq_event*, int, void*, int, int) {
    received++;
    return 0;
}

int bind(snd_seq_device* dev) {
    auto* m = static_cast<midi_client*>(kzalloc(sizeof(midi_client), GFP_KERNEL));
    auto* port = static_cast<snd_seq_port_info*>(kzalloc(sizeof(snd_seq_port_info), GFP_KERNEL));
    if (!m || !port) {
        kfree(m);
        kfree(port);
        return -ENOMEM;
    }
    m->client = snd_seq_create_kernel_client(dev->card, dev->device, "Simulated MIDI");
    if (m->client < 0) {
        int err = m->client;
        kfree(m);
        kfree(port);
        return err;
    }
    m->callbacks.owner = THIS_MODULE;
    m->callbacks.event_input = event_input;
    strlcpy(port->name, "Simulated MIDI port", sizeof port->name);
    port->addr = {u8(m->client), 0};
    port->capability = SEQ_PORT_CAP_READ | SEQ_PORT_CAP_WRITE | SEQ_PORT_CAP_SUBS_READ | SEQ_PORT_CAP_SUBS_WRITE;
    port->kernel = u32(uintptr_t(&m->callbacks));
    port->flags = 1;  // at the number given
    enum : unsigned { CREATE_PORT = 0xC0A45320 };
    int err = snd_seq_kernel_client_ctl(m->client, CREATE_PORT, port);
    kfree(port);
    if (err < 0) {
        snd_seq_delete_kernel_client(m->client);
        kfree(m);
        return err;
    }
    dev->drv_data = m;
    return 0;
}

int unbind(snd_seq_device* dev) {
    auto* m = static_cast<midi_client*>(dev->drv_data);
    if (!m) return -ENXIO;
    snd_seq_delete_kernel_client(m->client);
    kfree(m);
    return 0;
}

constexpr snd_seq_dev_ops ops = {.bind = bind, .unbind = unbind};

int __init sndtest_seq_init() { return snd_seq_device_register_driver("simmidi", &ops, 0); }

void sndtest_seq_exit() { ignore_result(snd_seq_device_unregister_driver("simmidi")); }

}  // namespace

MODULE_LICENSE("GPL");
MODULE_ALIAS("snd-simmidi");
module_init(sndtest_seq_init);
module_exit(sndtest_seq_exit);
