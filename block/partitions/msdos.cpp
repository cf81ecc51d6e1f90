// The PC partition table: four primary entries in sector 0 and a chain of
// extended boot records for logical partitions, numbered from 5.
#include <ulvek/kernel.h>
#include <ulvek/string.h>

#include "check.h"

namespace {

constexpr unsigned MBR_TABLE = 446;
constexpr unsigned MAX_EMPTY_EBRS = 100;

struct mbr_entry {
    u8 boot;
    u8 type;
    u32 start;
    u32 count;
};

u32 le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }
u16 le16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

mbr_entry entry(const u8* sect, int k) {
    const u8* e = sect + MBR_TABLE + 16 * k;
    return {e[0], e[4], le32(e + 8), le32(e + 12)};
}

bool has_signature(const u8* sect) { return sect[510] == 0x55 && sect[511] == 0xAA; }
bool is_extended(u8 type) { return type == 0x05 || type == 0x0F || type == 0x85; }

void set_meta(part_scan_state* state, int slot, u32 signature) {
    if (slot >= state->limit) return;
    part_scan_slot* s = &state->parts[slot];
    snprintf(s->info.uuid, sizeof(s->info.uuid), "%08x-%02x", signature, slot);
    s->has_info = true;
}

void parse_extended(part_scan_state* state, sector_t first, sector_t container_size, u32 signature) {
    unsigned f = sector_factor(state);
    sector_t this_sector = first, this_size = container_size;
    unsigned empty = 0;
    for (;;) {
        if (state->next == state->limit || ++empty > MAX_EMPTY_EBRS) return;
        page* h;
        const u8* data = read_part_sector(state, this_sector, &h);
        if (!data) return;
        if (!has_signature(data)) {
            put_dev_sector(h);
            return;
        }
        mbr_entry e[4];
        for (int k = 0; k < 4; k++) e[k] = entry(data, k);
        put_dev_sector(h);
        for (int k = 0; k < 4; k++) {
            if (!e[k].count || is_extended(e[k].type)) continue;
            sector_t offs = static_cast<sector_t>(e[k].start) * f, size = static_cast<sector_t>(e[k].count) * f;
            sector_t pos = this_sector + offs;
            if (k >= 2 && (offs + size > this_size || pos < first || pos + size > first + container_size)) continue;
            put_partition(state, state->next, pos, size);
            set_meta(state, state->next, signature);
            if (e[k].type == 0xFD && state->next < state->limit) state->parts[state->next].flags = ADDPART_FLAG_RAID;
            empty = 0;
            if (++state->next == state->limit) return;
        }
        int link = -1;
        for (int k = 0; k < 4 && link < 0; k++)
            if (e[k].count && is_extended(e[k].type)) link = k;
        if (link < 0) return;
        // Links are relative to the outermost container.
        this_sector = first + static_cast<sector_t>(e[link].start) * f;
        this_size = static_cast<sector_t>(e[link].count) * f;
    }
}

bool looks_like_fat(const u8* s) {
    return le16(s + 14) && s[16] && (s[21] == 0xF0 || s[21] >= 0xF8);
}

}  // namespace

int msdos_partition(part_scan_state* state) {
    if (!get_capacity(state->dev->bd_disk)) {
        state->access_beyond_eod = true;
        return -1;
    }
    page* h;
    const u8* data = read_part_sector(state, 0, &h);
    if (!data) return -1;
    u8 sect[512];
    memcpy(sect, data, sizeof(sect));
    put_dev_sector(h);
    mbr_entry e[4];
    for (int k = 0; k < 4; k++) e[k] = entry(sect, k);
    if (sect[0] == 0xC9 && sect[1] == 0xC2 && sect[2] == 0xD4 && sect[3] == 0xC1) {
        bool typed = false;
        for (auto& x : e) {
            switch (x.type) {
            case 0x05: case 0x0F: case 0x85: case 0x82: case 0x83: case 0x8E: case 0xFD: typed = true; break;
            default: break;
            }
        }
        if (!typed) {
            const u8* lvm = read_part_sector(state, 7, &h);
            bool aix = lvm && !memcmp(lvm, "_LVM", 4);
            put_dev_sector(h);
            if (aix) {
                scan_append(state, " [AIX]");
                return 0;
            }
        }
    }
    if (!has_signature(sect)) return 0;
    for (int k = 0; k < 4; k++) {
        if (e[k].boot & 0x7f) {
            if (k == 0 && looks_like_fat(sect)) {
                scan_append(state, "\n");
                return 1;
            }
            return 0;
        }
    }
    for (auto& x : e)
        if (x.type == 0xEE) return 0;
    u32 signature = le32(sect + 440);
    unsigned f = sector_factor(state);
    state->next = 5;
    for (int k = 0; k < 4; k++) {
        int slot = k + 1;
        if (!e[k].count) continue;
        sector_t start = static_cast<sector_t>(e[k].start) * f, size = static_cast<sector_t>(e[k].count) * f;
        if (is_extended(e[k].type)) {
            // Room for boot code of the container only.
            put_partition(state, slot, start, min<sector_t>(size, max<sector_t>(f, 2)));
            scan_append(state, " <");
            parse_extended(state, start, size, signature);
            scan_append(state, " >");
            continue;
        }
        put_partition(state, slot, start, size);
        set_meta(state, slot, signature);
        if (e[k].type == 0xFD && slot < state->limit) state->parts[slot].flags = ADDPART_FLAG_RAID;
        if (e[k].type == 0x54) scan_append(state, "[DM]");
        if (e[k].type == 0x55) scan_append(state, "[EZD]");
    }
    scan_append(state, "\n");
    return 1;
}
