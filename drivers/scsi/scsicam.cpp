// A cylinder/head/sector geometry for a SCSI disk, for programs that still
// ask for one: from the MS-DOS partition table when it implies one, else
// from the capacity.
#include <ulvek/blkdev.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "scsi_priv.h"

namespace {

// Works out heads, sectors and cylinders in steps: scsicam_bios_param reads the end of sector 0
// through scsi_bios_ptable, lets scsi_partsize derive a geometry from the partition entries, and
// turns to setsize when they imply none. If both fail, or the result exceeds 255 heads or 63
// sectors, it picks a fixed translation by capacity. Capacities count 512-byte sectors.
struct partition_entry {
    u8 boot_ind, head, sector, cyl, sys_ind, end_head, end_sector, end_cyl;
    u8 start_sect[4], nr_sects[4];
};
static_assert(sizeof(partition_entry) == 16);

u32 le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

// The fixed mapping of old adapters: at most 1024 cylinders.
int setsize(unsigned long capacity, unsigned* cyls, unsigned* hds, unsigned* secs) {
    unsigned long heads = capacity / 63488, sectors = 62, cylinders = 1024;
    // With 1000000 sectors, heads rounds up from 15 to 16, sectors from 61 to 62, and cylinders
    // becomes 1000000 / 992 = 1008.
    if (capacity % 63488) {
        heads++;
        unsigned long temp = cylinders * heads;
        sectors = capacity / temp;
        if (capacity % temp) {
            sectors++;
            temp = heads * sectors;
            cylinders = capacity / temp;
        }
    }
    if (!cylinders) return -1;
    *cyls = static_cast<unsigned>(cylinders);
    *hds = static_cast<unsigned>(heads);
    *secs = static_cast<unsigned>(sectors);
    return 0;
}

}  // namespace

u8* scsi_bios_ptable(bdev* dev) {
    auto* res = static_cast<u8*>(kmalloc(66, GFP_KERNEL));
    if (!res) return nullptr;
    bdev* whole = dev->bd_contains ? dev->bd_contains : dev;
    page* p;
    u8* data = read_dev_sector(whole, 0, &p);
    if (!data) {
        kfree(res);
        return nullptr;
    }
    // The four 16-byte entries and the two signature bytes fill the sector from offset 446 to 512.
    // The copy lets the page go at once; the caller frees the copy.
    memcpy(res, data + 0x1be, 66);
    put_dev_sector(p);
    return res;
}

int scsi_partsize(const u8* buf, unsigned long capacity, unsigned* cyls, unsigned* hds, unsigned* secs) {
    if (buf[64] != 0x55 || buf[65] != 0xaa) return -1;
    auto* entries = reinterpret_cast<const partition_entry*>(buf);
    const partition_entry* largest = nullptr;
    unsigned largest_cyl = 0;
    for (int i = 0; i < 4; i++) {
        const partition_entry* p = &entries[i];
        if (!p->sys_ind) continue;
        // The top two bits of the sector byte are cylinder bits 8 and 9: cyl 0xff with sector 0xc1
        // gives 255 + 768 = 1023.
        unsigned cyl = p->cyl + ((p->sector & 0xc0) << 2);
        // The entry that starts furthest in wins, not the biggest one; on a tie the earlier entry
        // stays.
        if (!largest || cyl > largest_cyl) {
            largest_cyl = cyl;
            largest = p;
        }
    }
    if (!largest) return -1;
    unsigned end_cyl = largest->end_cyl + ((largest->end_sector & 0xc0) << 2);
    unsigned end_head = largest->end_head;
    unsigned end_sector = largest->end_sector & 0x3f;
    if (end_sector == 0) return -1;
    unsigned physical_end = (end_cyl + 1) * (end_head + 1) * end_sector;
    unsigned logical_end = le32(largest->start_sect) + le32(largest->nr_sects);
    // Cylinder numbers stop at 1023 in the table, so for a partition reaching past that, the end
    // is recomputed from the sector numbers and must fall on a cylinder boundary.
    unsigned ext_cyl = (logical_end - (end_head + 1) * end_sector) / (end_head + 1) / end_sector;
    unsigned ext_physical_end = (ext_cyl + 1) * (end_head + 1) * end_sector;
    if (logical_end == physical_end || (end_cyl == 1023 && ext_physical_end == logical_end)) {
        *secs = end_sector;
        *hds = end_head + 1;
        *cyls = static_cast<unsigned>(capacity / ((end_head + 1) * end_sector));
        return 0;
    }
    return -1;
}

int scsicam_bios_param(bdev* dev, u64 capacity, int* ip) {
    u8* p = scsi_bios_ptable(dev);
    if (!p) return -1;
    unsigned cyls = 0, heads = 0, secs = 0;
    int ret = -1;
    if (capacity < (1ull << 32)) {
        ret = scsi_partsize(p, static_cast<unsigned long>(capacity), &cyls, &heads, &secs);
        if (ret == -1) ret = setsize(static_cast<unsigned long>(capacity), &cyls, &heads, &secs);
    }
    kfree(p);
    if (ret != -1 && heads <= 255 && secs <= 63) {
        ip[0] = static_cast<int>(heads);
        ip[1] = static_cast<int>(secs);
        ip[2] = static_cast<int>(cyls);
        return 0;
    }
    if (capacity >= (1ull << 32)) {
        ip[0] = 255;
        ip[1] = 63;
        ip[2] = 65535;
    } else if ((capacity >> 11) > 65534) {
        // Cylinders of 2048 sectors would number over 65534 here, so the larger 16065-sector
        // cylinder is used, capped at 65535.
        ip[0] = 255;
        ip[1] = 63;
        ip[2] = capacity > 65535ull * 63 * 255 ? 65535 : static_cast<int>(capacity / (255 * 63));
    } else {
        ip[0] = 64;
        ip[1] = 32;
        ip[2] = static_cast<int>(capacity >> 11);
    }
    return 0;
}
