// Disc changers: the mechanism status (which slot is loaded, which slots
// hold a disc or saw a change), loading and unloading slots, and the slot
// requests built on them. A changer that switches discs through byte 7 of
// TEST UNIT READY keeps its loaded slot in `tur_slot` and has no mechanism
// status to read: the layer answers for it.
#include <ulvek/cdrom.h>

#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "cdrom_priv.h"

namespace {

// The MECHANISM STATUS answer: an 8-byte header and up to 256 slot entries.
constexpr unsigned MECH_HEADER = 8;
constexpr unsigned MECH_MAX_SLOTS = 256;
constexpr unsigned MECH_INFO_SIZE = MECH_HEADER + 4 * MECH_MAX_SLOTS;
constexpr u8 MECH_DISC_PRESENT = 0x80;
constexpr u8 MECH_CHANGE = 0x01;
constexpr int LOAD_TIMEOUT = 60000;

struct mech_info {
    u8* buf = static_cast<u8*>(kzalloc(MECH_INFO_SIZE, GFP_KERNEL));
    ~mech_info() { kfree(buf); }
    u8 current_slot() const { return buf[0] & 0x1f; }
    u8 slots() const { return buf[5]; }
    const u8* entry(unsigned slot) const { return buf + MECH_HEADER + 4 * slot; }
};

// The slots the mechanism status holds entries for.
unsigned slots_read(const cdrom_drive* d) { return d->slot_count < 0 ? 0 : min(unsigned(d->slot_count), MECH_MAX_SLOTS); }

int read_mech_status(cdrom_drive* d, mech_info* info) {
    if (d->tur_slot) {
        info->buf[0] = d->tur_slot == 3 ? 0 : u8(d->tur_slot);
        info->buf[5] = 3;
        for (unsigned i = 0; i < 3; i++) info->buf[MECH_HEADER + 4 * i] = MECH_DISC_PRESENT;
        return 0;
    }
    unsigned len = MECH_HEADER + 4 * slots_read(d);
    u8 c[12] = {0xbd};
    c[8] = u8(len >> 8);
    c[9] = u8(len);
    return packet_cmd(d, c, sizeof c, info->buf, len, CD_DATA_READ, false, 7000);
}

// Loads a slot, or unloads the drive for a negative one.
int load_unload(cdrom_drive* d, int slot) {
    if (d->tur_slot) {
        if (slot < 0) return 0;
        u8 c[12] = {0x00};
        c[7] = u8(slot);
        int ret = packet_cmd(d, c, sizeof c, nullptr, 0, CD_DATA_NONE, false, LOAD_TIMEOUT);
        d->tur_slot = slot ? unsigned(slot) & 3 : 3;
        return ret;
    }
    u8 c[12] = {0xa6};
    c[4] = slot < 0 ? 2 : 3;
    c[8] = u8(slot);
    return packet_cmd(d, c, sizeof c, nullptr, 0, CD_DATA_NONE, false, LOAD_TIMEOUT);
}

}  // namespace

int cdrom_number_of_slots(cdrom_drive* d) {
    d->slot_count = 0;  // the header alone
    mech_info info;
    if (!info.buf) return -ENOMEM;
    return read_mech_status(d, &info) ? 1 : info.slots();
}
EXPORT_SYMBOL(cdrom_number_of_slots);

int cdrom_select_disc(cdrom_drive* d, int slot) {
    // The driver hears of the coming change first.
    if (d->ops->check_events) ignore_result(d->ops->check_events(d, 0, slot));
    else ignore_result(d->ops->media_changed(d, slot));
    if (slot == CDSL_NONE) {
        d->changed_latch = 3;
        return load_unload(d, -1);
    }
    mech_info info;
    if (!info.buf) return -ENOMEM;
    int ret = read_mech_status(d, &info);
    if (ret) return ret;
    int cur = info.current_slot();
    // Others use the disc, or a user locked it in: it stays.
    if (d->use_count > 1 || d->keep_locked) return slot == CDSL_CURRENT ? cur : -EBUSY;
    if (slot == CDSL_CURRENT) slot = cur;
    d->changed_latch = 3;
    ret = load_unload(d, slot);
    return ret ? ret : slot;
}

int cdrom_slot_changed(cdrom_drive* d, unsigned slot) {
    if (slot >= slots_read(d)) return -EINVAL;
    mech_info info;
    if (!info.buf) return -ENOMEM;
    int ret = read_mech_status(d, &info);
    return ret ? ret : info.entry(slot)[0] & MECH_CHANGE;
}

int cdrom_slot_status(cdrom_drive* d, unsigned slot) {
    if (slot >= slots_read(d)) return -EINVAL;
    if (d->tur_slot) return CDS_NO_INFO;
    mech_info info;
    if (!info.buf) return -ENOMEM;
    int ret = read_mech_status(d, &info);
    if (ret) return ret;
    return info.entry(slot)[0] & MECH_DISC_PRESENT ? CDS_DISC_OK : CDS_NO_DISC;
}
