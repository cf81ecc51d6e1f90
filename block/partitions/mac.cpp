// The Apple partition map: a driver descriptor in sector 0 naming the
// block size, then one map entry per block. Entries are read only where
// they lie wholly inside the sector that was read, and start and size are
// formed in 64 bits.
#include <ulvek/ctype.h>
#include <ulvek/kernel.h>
#include <ulvek/string.h>

#include "check.h"

namespace {

constexpr unsigned MAC_ENTRY_BYTES = 80;  // the fields read: up to the type name

u32 be32(const u8* p) { return (static_cast<u32>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }
u16 be16(const u8* p) { return static_cast<u16>((p[0] << 8) | p[1]); }

// Copies the entry at byte offset pos of the disk; false when it cannot be
// read or would cross the end of its sector.
int read_entry(part_scan_state* state, u64 pos, u8* out) {
    if ((pos & 511) + MAC_ENTRY_BYTES > 512) return 0;
    page* h;
    const u8* data = read_part_sector(state, pos >> 9, &h);
    if (!data) return -1;
    memcpy(out, data + (pos & 511), MAC_ENTRY_BYTES);
    put_dev_sector(h);
    return 1;
}

}  // namespace

int mac_partition(part_scan_state* state) {
    page* h;
    const u8* data = read_part_sector(state, 0, &h);
    if (!data) return -1;
    bool ok = data[0] == 'E' && data[1] == 'R';
    u32 secsize = be16(data + 2);
    put_dev_sector(h);
    if (!ok) return 0;
    // A block size of 0 would put every entry in sector 0.
    if (!secsize) return 0;
    u8 e[MAC_ENTRY_BYTES];
    int r = read_entry(state, secsize, e);
    if (r < 0) return -1;
    if (!r || e[0] != 'P' || e[1] != 'M') return 0;
    u32 blocks_in_map = be32(e + 4);
    if (blocks_in_map >= 256) return 0;
    if (static_cast<int>(blocks_in_map) >= state->limit) blocks_in_map = static_cast<u32>(state->limit - 1);
    scan_append(state, " [mac]");
    u64 per_block = secsize / 512;
    for (u32 slot = 1; slot <= blocks_in_map; slot++) {
        r = read_entry(state, static_cast<u64>(slot) * secsize, e);
        if (r < 0) return -1;
        if (!r || e[0] != 'P' || e[1] != 'M') break;
        put_partition(state, static_cast<int>(slot), be32(e + 8) * per_block, be32(e + 12) * per_block);
        if (!strncasecmp(reinterpret_cast<const char*>(e + 48), "Ulvek_RAID", 10))
            state->parts[slot].flags = ADDPART_FLAG_RAID;
    }
    scan_append(state, "\n");
    return 1;
}
