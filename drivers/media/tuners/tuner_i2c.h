// What every tuner driver shares: the chip's I2C handle with its three
// transfer shapes, the log prefix, and the per-driver list of instances a
// hybrid chip's analogue and digital front ends share.
#pragma once

#include <ulvek/dvb/frontend.h>
#include <ulvek/errno.h>
#include <ulvek/i2c.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>

struct tuner_i2c_props {
    u8 addr;
    i2c_adapter* adap;
    int count;  // users of a shared instance
    const char* name;
};

inline int tuner_adapter_number(const tuner_i2c_props& p) { return p.adap ? p.adap->number : -1; }

#define tuner_printk(level, props, fmt, ...) \
    printk(level "%s %d-%04x: " fmt, (props).name, tuner_adapter_number(props), (props).addr, ##__VA_ARGS__)
#define tuner_warn(props, fmt, ...) tuner_printk(KERN_WARNING, props, fmt, ##__VA_ARGS__)
#define tuner_info(props, fmt, ...) tuner_printk(KERN_INFO, props, fmt, ##__VA_ARGS__)
#define tuner_err(props, fmt, ...) tuner_printk(KERN_ERR, props, fmt, ##__VA_ARGS__)
#define tuner_dbg(on, props, fmt, ...)                                     \
    do {                                                                   \
        if (on) tuner_printk(KERN_DEBUG, props, fmt, ##__VA_ARGS__);       \
    } while (0)

// One write segment: the byte count when it went, else the transfer's
// result (a negative error, or 0 when nothing completed).
inline int tuner_i2c_xfer_send(const tuner_i2c_props& p, const u8* buf, int len) {
    i2c_segment seg = {p.addr, 0, static_cast<u16>(len), const_cast<u8*>(buf)};
    int ret = i2c_transfer(p.adap, &seg, 1);
    return ret == 1 ? len : ret;
}

inline int tuner_i2c_xfer_recv(const tuner_i2c_props& p, u8* buf, int len) {
    i2c_segment seg = {p.addr, SEG_READ, static_cast<u16>(len), buf};
    int ret = i2c_transfer(p.adap, &seg, 1);
    return ret == 1 ? len : ret;
}

// A write and a read in one combined transfer: the read's length when both
// went.
inline int tuner_i2c_xfer_send_recv(const tuner_i2c_props& p, const u8* obuf, int olen, u8* ibuf, int ilen) {
    i2c_segment segs[2] = {{p.addr, 0, static_cast<u16>(olen), const_cast<u8*>(obuf)},
                           {p.addr, SEG_READ, static_cast<u16>(ilen), ibuf}};
    int ret = i2c_transfer(p.adap, segs, 2);
    return ret == 2 ? ilen : ret;
}

// A shared instance begins with this header.
struct hybrid_tuner_instance {
    list_link link;
    tuner_i2c_props i2c;
};

enum class hybrid_found { none, created, existing };

// Under the driver's list mutex: the instance of (adapter, address), its
// user count raised, or a zeroed one of `size` bytes with count 1.
inline hybrid_found hybrid_tuner_request(list_link* list, size_t size, i2c_adapter* adap, u8 addr, const char* name,
                                         void** out) {
    list_link* pos;
    list_for_each(pos, list) {
        auto* h = list_entry(pos, hybrid_tuner_instance, link);
        if (h->i2c.adap == adap && h->i2c.addr == addr) {
            h->i2c.count++;
            *out = h;
            tuner_info(h->i2c, "attaching existing instance\n");
            return hybrid_found::existing;
        }
    }
    auto* h = static_cast<hybrid_tuner_instance*>(kzalloc(size, GFP_KERNEL));
    *out = h;
    if (!h) return hybrid_found::none;
    h->i2c = {addr, adap, 1, name};
    list_add_tail(&h->link, list);
    tuner_info(h->i2c, "creating new instance\n");
    return hybrid_found::created;
}

// Under the list mutex: drops a user; the last frees the instance.
inline void hybrid_tuner_release(void* priv) {
    auto* h = static_cast<hybrid_tuner_instance*>(priv);
    if (!h || --h->i2c.count > 0) return;
    tuner_info(h->i2c, "destroying instance\n");
    list_del(&h->link);
    kfree(h);
}

// The front end's I2C pass-through, when its demodulator has one.
inline void tuner_gate(dvb_frontend* fe, int open) {
    if (fe->ops.i2c_gate_ctrl) fe->ops.i2c_gate_ctrl(fe, open);
}
