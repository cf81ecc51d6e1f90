// The sequencer device bus with drivers of the test's own: binding at the
// driver's registration and at the card's, what it refuses (a second
// driver of an id, a device of the wrong argument size, unregistering what
// has no driver), an unbind that finds its device gone, and the card's
// release freeing its devices.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/module.h>
#include <ulvek/seq_device.h>
#include <ulvek/string.h>

#include "sound/core/core.h"
#include "sound/core/seq/seq.h"

namespace {

struct counts {
    int binds, unbinds, frees;
    int unbind_result;
};
constinit counts seen;

int count_bind(snd_seq_device* dev) {
    seen.binds++;
    dev->drv_data = &seen;
    return 0;
}
int count_unbind(snd_seq_device*) {
    seen.unbinds++;
    return seen.unbind_result;
}
void count_free(snd_seq_device*) { seen.frees++; }

constexpr snd_seq_dev_ops ops = {.bind = count_bind, .unbind = count_unbind};

}  // namespace

KTEST_SUITE(seq_device_bus_binding_and_refusals) {
    seen = {};
    // No module requests for the test's ids (a request in flight holds
    // its entry).
    snd_seq_autoload_lock();
    snd_card* card = nullptr;
    KT_ASSERT(t, snd_card_new(nullptr, -1, "ktseq", nullptr, 0, &card) == 0);
    snd_seq_device *early = nullptr, *odd = nullptr, *late = nullptr;
    KT_EXPECT_EQ(t, snd_seq_device_new(card, 0, "ktseq-a", 4, &early), 0);
    KT_EXPECT_EQ(t, snd_seq_device_new(card, 1, "ktseq-a", 8, &odd), 0);
    KT_ASSERT(t, early && odd);
    early->creator_free = count_free;
    odd->creator_free = count_free;
    // Devices but no driver: nothing to unregister.
    KT_EXPECT_EQ(t, snd_seq_device_unregister_driver("ktseq-a"), -EBUSY);
    KT_EXPECT_EQ(t, snd_seq_device_unregister_driver("ktseq-none"), -ENXIO);
    KT_EXPECT_EQ(t, snd_seq_device_register_driver("ktseq-a", nullptr, 4), -EINVAL);
    // The driver binds the device of its argument size only.
    KT_EXPECT_EQ(t, snd_seq_device_register_driver("ktseq-a", &ops, 4), 0);
    KT_EXPECT_EQ(t, seen.binds, 1);
    KT_EXPECT_EQ(t, early->status, SNDRV_SEQ_DEVICE_REGISTERED);
    KT_EXPECT_EQ(t, odd->status, SNDRV_SEQ_DEVICE_FREE);
    KT_EXPECT_EQ(t, snd_seq_device_register_driver("ktseq-a", &ops, 4), -EBUSY);
    // A device made once the driver is there waits for its card.
    KT_EXPECT_EQ(t, snd_seq_device_new(card, 2, "ktseq-a", 4, &late), 0);
    KT_ASSERT(t, late);
    late->creator_free = count_free;
    KT_EXPECT_EQ(t, late->status, SNDRV_SEQ_DEVICE_FREE);
    KT_EXPECT_EQ(t, snd_card_register(card), 0);
    KT_EXPECT_EQ(t, seen.binds, 2);
    KT_EXPECT_EQ(t, late->status, SNDRV_SEQ_DEVICE_REGISTERED);
    // An unbind that finds its device gone still counts.
    seen.unbind_result = -ENXIO;
    KT_EXPECT_EQ(t, snd_seq_device_unregister_driver("ktseq-a"), 0);
    KT_EXPECT_EQ(t, seen.unbinds, 2);
    KT_EXPECT_EQ(t, early->status, SNDRV_SEQ_DEVICE_FREE);
    KT_EXPECT(t, !early->drv_data);
    // Bound again, then the card's release unbinds and frees all three.
    seen.unbind_result = 0;
    KT_EXPECT_EQ(t, snd_seq_device_register_driver("ktseq-a", &ops, 4), 0);
    KT_EXPECT_EQ(t, seen.binds, 4);
    KT_EXPECT_EQ(t, snd_card_free(card), 0);
    KT_EXPECT_EQ(t, seen.unbinds, 4);
    KT_EXPECT_EQ(t, seen.frees, 3);
    KT_EXPECT_EQ(t, snd_seq_device_unregister_driver("ktseq-a"), 0);
    KT_EXPECT_EQ(t, snd_seq_device_unregister_driver("ktseq-a"), -ENXIO);
    snd_seq_autoload_unlock();
}

KTEST_SUITE(seq_kernel_client_ports) {
    int client = snd_seq_create_kernel_client(nullptr, -1, "ktest %s %d", "ports", 7);
    KT_ASSERT(t, client >= 0);
    // The name is formatted as the caller asks.
    snd_seq_client* self = snd_seq_client_use_ptr(client);
    KT_ASSERT(t, self != nullptr);
    KT_EXPECT_STREQ(t, self->name, "ktest ports 7");
    snd_seq_client_unlock(self);
    static port_callbacks cb = {};
    int port = snd_seq_event_port_attach(client, &cb, SEQ_PORT_CAP_WRITE, 0, 16, 4, nullptr);
    KT_ASSERT(t, port >= 0);
    snd_seq_port_info info = {};
    info.addr = {u8(client), u8(port)};
    enum : unsigned { GET_PORT_INFO = 0xC0A45322 };
    KT_EXPECT_EQ(t, snd_seq_kernel_client_ctl(client, GET_PORT_INFO, &info), 0);
    KT_EXPECT_STREQ(t, info.name, "Unamed port");
    KT_EXPECT(t, info.capability == SEQ_PORT_CAP_WRITE && info.midi_channels == 16 && info.midi_voices == 4);
    // A port's callbacks are its module's: each side of a subscription holds
    // it, and a module on its way out takes no new subscription.
    {
        static module owner;
        owner.load_state = MODULE_STATE_LIVE;
        atomic_set(&owner.ref_count, 1);
        static port_callbacks owned = {};
        owned.owner = &owner;
        int from = snd_seq_event_port_attach(client, &owned, SEQ_PORT_CAP_READ, 0, 0, 0, "from");
        KT_ASSERT(t, from >= 0);
        snd_seq_client* c = snd_seq_client_use_ptr(client);
        KT_ASSERT(t, c);
        snd_seq_port* src = snd_seq_port_use_ptr(c, from);
        snd_seq_port* dst = snd_seq_port_use_ptr(c, port);
        KT_ASSERT(t, src && dst);
        subs_info sub = {};
        sub.sender = src->addr;
        sub.dest = dst->addr;
        KT_EXPECT_EQ(t, snd_seq_port_connect(c, c, src, c, dst, &sub), 0);
        KT_EXPECT_EQ(t, module_refcount(&owner), 1ul);
        KT_EXPECT_EQ(t, snd_seq_port_disconnect(c, c, src, c, dst, &sub), 0);
        KT_EXPECT_EQ(t, module_refcount(&owner), 0ul);
        owner.load_state = MODULE_STATE_GOING;
        KT_EXPECT_EQ(t, snd_seq_port_connect(c, c, src, c, dst, &sub), -EFAULT);
        KT_EXPECT_EQ(t, src->c_src.count, 0u);
        KT_EXPECT(t, list_empty(&src->c_src.list) && list_empty(&dst->c_dest.list));
        snd_seq_port_unlock(src);
        snd_seq_port_unlock(dst);
        snd_seq_client_unlock(c);
        KT_EXPECT_EQ(t, snd_seq_event_port_detach(client, from), 0);
    }
    KT_EXPECT_EQ(t, snd_seq_event_port_detach(client, port), 0);
    KT_EXPECT(t, snd_seq_kernel_client_ctl(client, GET_PORT_INFO, &info) < 0);
    KT_EXPECT(t, snd_seq_event_port_detach(client, port) < 0);
    KT_EXPECT_EQ(t, snd_seq_delete_kernel_client(client), 0);
}

namespace {

enum : unsigned {
    CREATE_QUEUE = 0xC08C5332, DELETE_QUEUE = 0x808C5333, GET_QUEUE_STATUS = 0xC05C5340,
    GET_QUEUE_TEMPO = 0xC02C5341, GET_CLIENT_POOL = 0xC058534B, SET_CLIENT_POOL = 0x8058534C,
    QUERY_SUBS = 0xC058534F,
};

}  // namespace

KTEST_SUITE(seq_control_answers) {
    int client = snd_seq_create_kernel_client(nullptr, -1, "ktest ctl");
    KT_ASSERT(t, client >= 0);
    static port_callbacks cb = {};
    int port = snd_seq_event_port_attach(client, &cb, SEQ_PORT_CAP_WRITE | SEQ_PORT_CAP_READ, 0, 16, 4, nullptr);
    KT_ASSERT(t, port >= 0);
    // A port that is not there is not found (ENXIO), like its client.
    query_subs_rec qs = {};
    qs.root = {u8(client), u8(port + 50)};
    KT_EXPECT_EQ(t, snd_seq_kernel_client_ctl(client, QUERY_SUBS, &qs), -ENXIO);
    // The pool's answer leaves the client field cleared.
    client_pool_rec cp = {};
    cp.client = client;
    KT_EXPECT_EQ(t, snd_seq_kernel_client_ctl(client, GET_CLIENT_POOL, &cp), 0);
    KT_EXPECT_EQ(t, cp.client, 0);
    // A kernel client's pool is made when it sets one.
    cp = {};
    cp.client = client;
    cp.output_pool = 100;
    KT_EXPECT_EQ(t, snd_seq_kernel_client_ctl(client, SET_CLIENT_POOL, &cp), 0);
    KT_EXPECT_EQ(t, cp.output_free, 100);

    // The exported tempo setting, refused to a client without access.
    queue_info_rec qi = {};
    qi.locked = 1;
    KT_ASSERT(t, snd_seq_kernel_client_ctl(client, CREATE_QUEUE, &qi) == 0);
    snd_seq_queue_tempo tempo = {qi.queue, 250000, 96, 0, 0, {}};
    KT_EXPECT_EQ(t, snd_seq_set_queue_tempo(client + 1, &tempo), -EPERM);
    KT_EXPECT_EQ(t, snd_seq_set_queue_tempo(client, &tempo), 0);
    snd_seq_queue_tempo now = {qi.queue, 0, 0, 0, 0, {}};
    KT_EXPECT_EQ(t, snd_seq_kernel_client_ctl(client, GET_QUEUE_TEMPO, &now), 0);
    KT_EXPECT(t, now.tempo == 250000 && now.ppq == 96);

    // Setting the pool to the size it has keeps the events queued.
    snd_seq_event ev = {};
    ev.type = SEQ_EVENT_NOTEON;
    ev.queue = u8(qi.queue);
    ev.time.tick = 1000;
    ev.source = {u8(client), u8(port)};
    ev.dest = {u8(client), u8(port)};
    KT_EXPECT_EQ(t, snd_seq_kernel_client_enqueue(client, &ev, 0, 0), 0);
    queue_status_rec st = {};
    st.queue = qi.queue;
    KT_EXPECT_EQ(t, snd_seq_kernel_client_ctl(client, GET_QUEUE_STATUS, &st), 0);
    KT_EXPECT_EQ(t, st.events, 1);
    cp = {};
    cp.client = client;
    cp.output_pool = 100;
    KT_EXPECT_EQ(t, snd_seq_kernel_client_ctl(client, SET_CLIENT_POOL, &cp), 0);
    KT_EXPECT_EQ(t, snd_seq_kernel_client_ctl(client, GET_QUEUE_STATUS, &st), 0);
    KT_EXPECT_EQ(t, st.events, 1);

    KT_EXPECT_EQ(t, snd_seq_kernel_client_ctl(client, DELETE_QUEUE, &qi), 0);
    KT_EXPECT_EQ(t, snd_seq_event_port_detach(client, port), 0);
    KT_EXPECT_EQ(t, snd_seq_delete_kernel_client(client), 0);
}

namespace {

// What a receiving port saw of its caller's context.
struct input_seen {
    int calls, atomic_calls, irqs_off_when_not_atomic;
} heard;
int record_input(snd_seq_event*, int, void*, int atomic, int) {
    heard.calls++;
    if (atomic) heard.atomic_calls++;
    else if (irqs_disabled()) heard.irqs_off_when_not_atomic++;
    return 0;
}

}  // namespace

// Delivery to subscribers from a context that may sleep lets the receiver
// sleep: its input callback runs with interrupts on.
KTEST_SUITE(seq_subscribers_in_process_context) {
    int client = snd_seq_create_kernel_client(nullptr, -1, "ktest subs");
    KT_ASSERT(t, client >= 0);
    static port_callbacks src_cb = {}, dst_cb = {};
    dst_cb.event_input = record_input;
    int from = snd_seq_event_port_attach(client, &src_cb, SEQ_PORT_CAP_READ | SEQ_PORT_CAP_SUBS_READ, 0, 0, 0, "from");
    int to = snd_seq_event_port_attach(client, &dst_cb, SEQ_PORT_CAP_WRITE | SEQ_PORT_CAP_SUBS_WRITE, 0, 0, 0, "to");
    KT_ASSERT(t, from >= 0 && to >= 0);
    enum : unsigned { SUBSCRIBE = 0x80505330 };
    subs_info sub = {};
    sub.sender = {u8(client), u8(from)};
    sub.dest = {u8(client), u8(to)};
    KT_ASSERT(t, snd_seq_kernel_client_ctl(client, SUBSCRIBE, &sub) == 0);
    heard = {};
    snd_seq_event ev = {};
    ev.type = SEQ_EVENT_NOTEON;
    ev.source.port = u8(from);
    ev.dest.client = SEQ_ADDRESS_SUBSCRIBERS;
    KT_EXPECT_EQ(t, snd_seq_kernel_client_dispatch(client, &ev, 0, 0), 1);
    KT_EXPECT_EQ(t, snd_seq_kernel_client_dispatch(client, &ev, 1, 0), 1);
    KT_EXPECT(t, heard.calls == 2 && heard.atomic_calls == 1);
    KT_EXPECT_EQ(t, heard.irqs_off_when_not_atomic, 0);
    KT_EXPECT_EQ(t, snd_seq_event_port_detach(client, to), 0);
    KT_EXPECT_EQ(t, snd_seq_event_port_detach(client, from), 0);
    KT_EXPECT_EQ(t, snd_seq_delete_kernel_client(client), 0);
}

// Kernel client numbers: a global one as asked, a card's four from
// 16 + 4 × card, numbers from 128 on demand until the 64 of them are
// taken; what lies outside the ranges is refused.
KTEST_SUITE(seq_kernel_client_numbers) {
    static snd_card card1, card28;
    card1.number = 1;
    card28.number = 28;
    KT_EXPECT_EQ(t, snd_seq_create_kernel_client(nullptr, 16, "ktest"), -EINVAL);
    KT_EXPECT_EQ(t, snd_seq_create_kernel_client(&card1, 4, "ktest"), -EINVAL);
    const int global = snd_seq_create_kernel_client(nullptr, 3, "ktest global");
    KT_EXPECT_EQ(t, global, 3);
    KT_EXPECT_EQ(t, snd_seq_create_kernel_client(nullptr, 3, "ktest again"), -EBUSY);
    const int per_card = snd_seq_create_kernel_client(&card1, 2, "ktest card %d", 1);
    KT_EXPECT_EQ(t, per_card, 22);
    static int dyn[SEQ_MAX_CLIENTS - SEQ_DYNAMIC_CLIENTS_BEGIN + 1];
    int n = 0, last = -1;
    // A card past the per-card numbers is given one from 128.
    dyn[n] = snd_seq_create_kernel_client(&card28, 0, "ktest far card");
    KT_EXPECT(t, dyn[n] >= SEQ_DYNAMIC_CLIENTS_BEGIN);
    while (dyn[n] >= 0 && n < SEQ_MAX_CLIENTS - SEQ_DYNAMIC_CLIENTS_BEGIN) {
        last = dyn[n];
        dyn[++n] = snd_seq_create_kernel_client(nullptr, -1, "ktest dyn");
    }
    KT_EXPECT_EQ(t, dyn[n], -EBUSY);  // every number from 128 is taken
    KT_EXPECT_EQ(t, last, SEQ_MAX_CLIENTS - 1);
    for (int i = 0; i < n; i++) KT_EXPECT_EQ(t, snd_seq_delete_kernel_client(dyn[i]), 0);
    if (global >= 0) KT_EXPECT_EQ(t, snd_seq_delete_kernel_client(global), 0);
    if (per_card >= 0) KT_EXPECT_EQ(t, snd_seq_delete_kernel_client(per_card), 0);
    KT_EXPECT_EQ(t, snd_seq_delete_kernel_client(per_card), -EINVAL);
    KT_EXPECT_EQ(t, snd_seq_delete_kernel_client(SEQ_MAX_CLIENTS), -EINVAL);
}
