// The test bridge's conditional-access module: card information in its
// attribute memory, the four CI control registers, the link layer's size
// negotiation and buffers, and a transport layer that answers every TPDU
// with the same TPDU (sent back in fragments of the negotiated size).
// Parameters: cam_present (the module is in the slot), cam_bufsize (the
// link buffer it offers).
#include <ulvek/dvb/ca_en50221.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/module.h>
#include <ulvek/moduleparam.h>
#include <ulvek/string.h>

#include "dvb_test_bridge.h"

dvb_test_cam_log dvb_test_cam;
EXPORT_SYMBOL(dvb_test_cam);

namespace {

int cam_present = 1;
int cam_bufsize = 512;

constexpr u32 CONFIG_BASE = DVB_TEST_CAM_CONFIG_BASE;

struct cam {
    bool was_present;
    u8 config;
    bool negotiating_write;  // the host writes the chosen size next
    int link_size;
    // Host to module.
    u8 in[1024];
    int in_len, in_expect;
    bool host_writing;
    // Module to host: queued buffers, read out one at a time.
    u8 out[8192];
    int out_len, out_pos;       // bytes queued, read position
    u16 out_sizes[64];
    int out_count, out_first;   // buffers queued, first unread
    int out_byte;               // bytes read of the first buffer
    // The TPDU being reassembled.
    u8 tpdu[4096];
    int tpdu_len;
};

constinit cam c{};

void queue_out(const u8* data, int len) {
    if (c.out_count >= 64 || c.out_len + len > int(sizeof c.out)) return;
    memcpy(c.out + c.out_len, data, size_t(len));
    c.out_len += len;
    c.out_sizes[c.out_count++] = u16(len);
}

int out_pending() { return c.out_first < c.out_count; }

void reset_interface() {
    c.in_len = c.in_expect = 0;
    c.host_writing = false;
    c.out_len = c.out_pos = c.out_count = c.out_first = c.out_byte = 0;
    c.tpdu_len = 0;
}

// A whole TPDU came in: the same TPDU goes back, cut to the link size.
void answer(u8 connection) {
    const int room = c.link_size - 2;
    for (int at = 0; at < c.tpdu_len || at == 0; at += room) {
        const int n = c.tpdu_len - at < room ? c.tpdu_len - at : room;
        u8 frag[514];
        frag[0] = connection;
        frag[1] = at + n < c.tpdu_len ? 0x80 : 0x00;
        memcpy(frag + 2, c.tpdu + at, size_t(n));
        queue_out(frag, n + 2);
        if (n <= 0) break;
    }
    c.tpdu_len = 0;
}

void host_buffer_done() {
    if (c.negotiating_write) {
        c.negotiating_write = false;
        if (c.in_len == 2) c.link_size = c.in[0] << 8 | c.in[1];
        return;
    }
    const unsigned n = dvb_test_cam.frags++;
    if (n < DVB_TEST_CAM_FRAGS) {
        dvb_test_cam.frag_len[n] = u16(c.in_len);
        dvb_test_cam.frag_flags[n] = c.in_len > 1 ? c.in[1] : 0;
    }
    if (c.in_len < 2) return;
    const int data = c.in_len - 2;
    if (c.tpdu_len + data <= int(sizeof c.tpdu)) {
        memcpy(c.tpdu + c.tpdu_len, c.in + 2, size_t(data));
        c.tpdu_len += data;
    }
    if (!(c.in[1] & 0x80)) answer(c.in[0]);
}

int read_attr(dvb_ca_en50221*, int, int address) {
    if (!cam_present) return -ENODEV;
    if (address == int(CONFIG_BASE)) return c.config;
    if (address & 1) return 0xff;
    const int i = address / 2;
    return i < int(sizeof dvb_test_cam_cis) ? dvb_test_cam_cis[i] : 0xff;
}

int write_attr(dvb_ca_en50221*, int, int address, u8 value) {
    if (!cam_present) return -ENODEV;
    if (address == int(CONFIG_BASE)) c.config = value;
    return 0;
}

u8 status() {
    u8 s = STATUSREG_FR;
    if (out_pending()) s |= STATUSREG_DA;
    return s;
}

int read_ctrl(dvb_ca_en50221*, int, u8 reg) {
    if (!cam_present) return -ENODEV;
    const int size = out_pending() ? c.out_sizes[c.out_first] : 0;
    switch (reg) {
    case CTRLIF_STATUS: return status();
    case CTRLIF_SIZE_LOW: return size & 0xff;
    case CTRLIF_SIZE_HIGH: return size >> 8;
    case CTRLIF_DATA: {
        if (!out_pending()) return 0;
        const u8 b = c.out[c.out_pos++];
        if (++c.out_byte == c.out_sizes[c.out_first]) {
            c.out_first++;
            c.out_byte = 0;
            if (c.out_first == c.out_count) c.out_len = c.out_pos = c.out_count = c.out_first = 0;
        }
        return b;
    }
    default: return -EINVAL;
    }
}

int write_ctrl(dvb_ca_en50221*, int, u8 reg, u8 value) {
    if (!cam_present) return -ENODEV;
    switch (reg) {
    case CTRLIF_COMMAND:
        if (value & CMDREG_RS) {
            reset_interface();
        } else if (value & CMDREG_SR) {
            // The module offers its buffer size.
            const u8 size[2] = {u8(cam_bufsize >> 8), u8(cam_bufsize)};
            queue_out(size, 2);
        } else if (value & CMDREG_SW) {
            c.negotiating_write = true;
        } else if (value & CMDREG_HC) {
            c.host_writing = true;
            c.in_len = 0;
        } else if (c.host_writing) {
            c.host_writing = false;
            if (c.in_expect && c.in_len == c.in_expect) host_buffer_done();
        }
        if ((value & CMDREG_SW) || (value & CMDREG_HC)) c.in_len = 0, c.in_expect = 0;
        return 0;
    case CTRLIF_SIZE_HIGH: c.in_expect = (c.in_expect & 0xff) | value << 8; return 0;
    case CTRLIF_SIZE_LOW: c.in_expect = (c.in_expect & 0xff00) | value; return 0;
    case CTRLIF_DATA:
        if (c.in_len < int(sizeof c.in)) c.in[c.in_len++] = value;
        return 0;
    default: return -EINVAL;
    }
}

int slot_reset(dvb_ca_en50221*, int) {
    dvb_test_cam.resets++;
    reset_interface();
    c.link_size = 2;
    return 0;
}

int slot_shutdown(dvb_ca_en50221*, int) { return 0; }
int slot_ts_enable(dvb_ca_en50221*, int) { return 0; }

int poll_slot(dvb_ca_en50221*, int, int) {
    const bool present = cam_present;
    int r = present ? CAPOLL_PRESENT | CAPOLL_READY : 0;
    if (present != c.was_present) r |= CAPOLL_CHANGED;
    c.was_present = present;
    return r;
}

}  // namespace

module_param_named(cam_present, cam_present, int, 0644);
MODULE_PARM_DESC(cam_present, "a module is in the slot (0 or 1)");
module_param_named(cam_bufsize, cam_bufsize, int, 0644);
MODULE_PARM_DESC(cam_bufsize, "link buffer size the module offers, bytes");

void dvb_test_cam_fill(dvb_ca_en50221* ca) {
    ca->owner = THIS_MODULE;
    ca->read_attribute_mem = read_attr;
    ca->write_attribute_mem = write_attr;
    ca->read_cam_control = read_ctrl;
    ca->write_cam_control = write_ctrl;
    ca->slot_reset = slot_reset;
    ca->slot_shutdown = slot_shutdown;
    ca->slot_ts_enable = slot_ts_enable;
    ca->poll_slot_status = poll_slot;
}
