// HID devices on the "hid" bus behind a transport that hands over a fixed
// report descriptor and moves no reports, for the tests of the core and
// the drivers above it.
#pragma once

#include <ulvek/errno.h>
#include <ulvek/hid.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace fake {

struct fake_hid {
    hid_device hdev;
    u8 desc[160];
    unsigned size;
};

inline int parse(hid_device* hdev) {
    auto* f = container_of(hdev, fake_hid, hdev);
    return hid_parse_report(hdev, f->desc, f->size);
}
inline int start(hid_device*) { return 0; }
inline void stop(hid_device*) {}
inline int open(hid_device*) { return 0; }
inline void close(hid_device*) {}
inline int raw_request(hid_device*, u8, u8*, unsigned, u8, int) { return -EIO; }

inline constinit const hid_transport_ops transport = {
    .start = start, .stop = stop, .open = open, .close = close, .parse = parse,
    .request = nullptr, .power = nullptr, .raw_request = raw_request, .output_report = nullptr,
    .wait = nullptr,
};

// A device of its own allocation with the descriptor `desc`, not yet added.
inline fake_hid* make(u16 bus, u32 vendor, u32 product, const u8* desc, unsigned size, const char* name) {
    auto* f = static_cast<fake_hid*>(kzalloc(sizeof(fake_hid), GFP_KERNEL));
    if (!f || size > sizeof f->desc) {
        kfree(f);
        return nullptr;
    }
    memcpy(f->desc, desc, size);
    f->size = size;
    hid_device* h = &f->hdev;
    hid_device_init(h);
    h->transport = &transport;
    h->bus = bus;
    h->vendor = vendor;
    h->product = product;
    strlcpy(h->name, name, sizeof h->name);
    return f;
}

inline void remove(fake_hid* f) {
    hid_remove_device(&f->hdev);
    kfree(f);
}

inline const char* driver_name(fake_hid* f) { return f->hdev.driver ? f->hdev.driver->name : "none"; }

}  // namespace fake
