// NOR chips behind a memory-mapped window: what the CFI and JEDEC probes
// find (geometry, query copy, ids, one record per chip) and the bus-word
// helpers every command set builds its command sequences with.
#pragma once

#include <asm/barrier.h>
#include <asm/io.h>
#include <ulvek/bug.h>
#include <ulvek/compiler.h>
#include <ulvek/delay.h>
#include <ulvek/mtd/flashchip.h>
#include <ulvek/mtd/map.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/mutex.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>
#include <ulvek/types.h>
#include <ulvek/wait.h>

// Offsets inside the copy of the CFI query structure (query offset 0x10 on).
enum : unsigned {
    CFI_Q_PRI_ID = 3,
    CFI_Q_PRI_ADR = 5,
    CFI_Q_ALT_ID = 7,
    CFI_Q_ALT_ADR = 9,
    CFI_Q_WORD_TYP = 15,
    CFI_Q_BUF_TYP = 16,
    CFI_Q_ERASE_TYP = 17,
    CFI_Q_WORD_MAX = 19,
    CFI_Q_BUF_MAX = 20,
    CFI_Q_ERASE_MAX = 21,
    CFI_Q_DEV_SIZE = 23,
    CFI_Q_BUF_SIZE = 26,
    CFI_Q_NUM_REGIONS = 28,
    CFI_Q_REGIONS = 29,
};
constexpr unsigned CFI_QUERY_FIXED = 29;

static inline u16 cfi_q_u16(const u8* q, unsigned off) { return static_cast<u16>(q[off] | q[off + 1] << 8); }
static inline void cfi_q_set_u16(u8* q, unsigned off, u16 v) {
    q[off] = static_cast<u8>(v);
    q[off + 1] = static_cast<u8>(v >> 8);
}
static inline u32 cfi_q_region(const u8* q, int i) {
    unsigned off = CFI_Q_REGIONS + 4 * static_cast<unsigned>(i);
    return q[off] | q[off + 1] << 8 | q[off + 2] << 16 | static_cast<u32>(q[off + 3]) << 24;
}
static inline void cfi_q_set_region(u8* q, int i, u32 v) {
    unsigned off = CFI_Q_REGIONS + 4 * static_cast<unsigned>(i);
    for (int b = 0; b < 4; b++) q[off + b] = static_cast<u8>(v >> (8 * b));
}
static inline u32 cfi_region_block_size(u32 desc) { return (desc >> 8) & ~0xffu; }
static inline u32 cfi_region_blocks(u32 desc) { return (desc & 0xffff) + 1; }

// One chip (one interleaved set at one address of the window).
struct flash_chip_shared;
struct flash_chip {
    unsigned long start;
    int point_count;
    int state;      // guards: mutex
    int old_state;  // guards: mutex
    unsigned write_suspended : 1;
    unsigned erase_suspended : 1;
    unsigned long erase_block_addr;
    ::mutex mutex;  // serialises every command sequence to this chip
    waitqueue_head wq;
    int word_write_time;
    int buffer_write_time;
    int erase_time;
    int word_write_time_max;
    int buffer_write_time_max;
    int erase_time_max;
    flash_chip_shared* shared;
};

using bus_word = u32;

// What a probe found; the map's chip_data from a successful probe on.
struct cfi_probe_info {
    void* vendor_table;
    int interleave;
    int device_width;
    int probe_mode;  // 1: CFI query, 0: JEDEC autoselect
    int unlock_addr1;
    int unlock_addr2;
    u8* query;
    int manufacturer_id;
    int device_id;
    int chip_count;
    bus_word sector_erase_command;
    unsigned chip_shift;
    flash_chip chips[];
};

// How the generic probe tests one address.
struct chip_probe_method {
    const char* name;
    int (*probe_one)(flash_map* map, u32 base, unsigned long* chip_map, cfi_probe_info* cfi);
};

constexpr u16 CFI_ID_ANY = 0xffff;
struct cfi_fixup_entry {
    u16 manufacturer;
    u16 device;
    void (*fixup)(mtd_device* mtd);
};

static inline flash_map* mtd_map(mtd_device* mtd) { return static_cast<flash_map*>(mtd->driver_data); }
static inline cfi_probe_info* map_cfi(flash_map* map) { return static_cast<cfi_probe_info*>(map->chip_data); }

// ---- bus words, commands and addresses for any bank width, interleave and byte order

static inline bus_word bus_word_all_ones(const flash_map* map) {
    return map->bankwidth == 4 ? 0xffffffffu : (1u << (8 * map->bankwidth)) - 1;
}

static inline bus_word bus_read(const flash_map* map, unsigned long ofs) {
    void* a = static_cast<u8*>(map->virt) + ofs;
    switch (map->bankwidth) {
    case 1: return readb(a);
    case 2: return readw(a);
    case 4: return readl(a);
    }
    BUG();
}

static inline void bus_write(flash_map* map, bus_word v, unsigned long ofs) {
    void* a = static_cast<u8*>(map->virt) + ofs;
    switch (map->bankwidth) {
    case 1: writeb(static_cast<u8>(v), a); break;
    case 2: writew(static_cast<u16>(v), a); break;
    case 4: writel(v, a); break;
    default: BUG();
    }
    mb();
}

static inline bool bus_word_equal(const flash_map* map, bus_word a, bus_word b) {
    return ((a ^ b) & bus_word_all_ones(map)) == 0;
}

static inline bus_word build_command_word(u32 cmd, const flash_map* map, const cfi_probe_info* cfi) {
    int mode = map->bankwidth / cfi->interleave;
    u32 v;
    switch (mode) {
    case 1: v = cmd & 0xff; break;
    case 2: v = map->swap == MAP_SWAP_BIG ? (cmd & 0xff) << 8 : cmd & 0xff; break;
    case 4: v = map->swap == MAP_SWAP_BIG ? (cmd & 0xff) << 24 : cmd & 0xff; break;
    default: BUG();
    }
    if (cfi->interleave == 2) v |= v << (mode * 8);
    else if (cfi->interleave != 1) BUG();
    return v;
}

// A full command word of a value wider than a byte (a write-buffer count
// or an OTP lock-register value): replicated over the interleave like a
// command, swapped like one.
static inline bus_word build_value_word(u32 value, const flash_map* map, const cfi_probe_info* cfi) {
    int mode = map->bankwidth / cfi->interleave;
    u32 v = value;
    if (mode == 2) {
        v &= 0xffff;
        if (map->swap == MAP_SWAP_BIG) v = static_cast<u16>(v << 8 | v >> 8);
    } else if (mode == 4 && map->swap == MAP_SWAP_BIG) {
        v = __builtin_bswap32(v);
    } else if (mode == 1) {
        v &= 0xff;
    }
    if (cfi->interleave == 2) v |= v << (mode * 8);
    return v;
}

static inline unsigned long command_offset(u32 addr, const flash_map* map, const cfi_probe_info* cfi) {
    unsigned long ofs = static_cast<unsigned long>(addr) * static_cast<unsigned>(cfi->device_width * cfi->interleave);
    if (cfi->device_width * cfi->interleave > map->bankwidth && (addr & 0xff) == 0xaa)
        ofs |= static_cast<unsigned long>((cfi->device_width / 2) * cfi->interleave);
    return ofs;
}

static inline void send_command(u32 cmd, u32 addr, unsigned long base, flash_map* map, const cfi_probe_info* cfi) {
    bus_write(map, build_command_word(cmd, map, cfi), base + command_offset(addr, map, cfi));
}

static inline u32 bus_value(const flash_map* map, bus_word v) {
    if (map->bankwidth == 2 && map->swap == MAP_SWAP_BIG) return static_cast<u16>(v << 8 | (v >> 8 & 0xff));
    if (map->bankwidth == 4 && map->swap == MAP_SWAP_BIG) return __builtin_bswap32(v);
    return v;
}
static inline u8 read_query_byte(unsigned long ofs, const flash_map* map) {
    return static_cast<u8>(bus_value(map, bus_read(map, ofs)));
}
static inline u16 read_query_word(unsigned long ofs, const flash_map* map) {
    if (map->bankwidth == 1) return read_query_byte(ofs, map);
    return static_cast<u16>(bus_value(map, bus_read(map, ofs)));
}

static inline bus_word bus_word_load(const flash_map* map, const u8* buf) {
    bus_word w = 0;
    memcpy(&w, buf, static_cast<size_t>(map->bankwidth));
    return w;
}
static inline bus_word bus_word_merge(const flash_map* map, bus_word w, const u8* buf, int start, int len) {
    (void)map;
    memcpy(reinterpret_cast<u8*>(&w) + start, buf, static_cast<size_t>(len));
    return w;
}

// Waits of a command set: long ones sleep, short ones spin and offer the
// processor.
static inline void flash_udelay(unsigned us) {
    if (us >= 1000) {
        msleep((us + 999) / 1000);
    } else {
        udelay(us);
        cond_resched();
    }
}
static inline void pause_unlocked(flash_chip* chip, unsigned us) {
    mutex_unlock(&chip->mutex);
    flash_udelay(us);
    mutex_lock(&chip->mutex);
}

// Sleeps on the chip's wait queue with its mutex released; the caller
// re-examines the chip afterwards.
static inline void chip_sleep(flash_chip* chip) {
    DEFINE_WAIT(wait);
    prepare_to_wait(&chip->wq, &wait, TASK_UNINTERRUPTIBLE);
    mutex_unlock(&chip->mutex);
    schedule();
    finish_wait(&chip->wq, &wait);
    mutex_lock(&chip->mutex);
}

// Walks [ofs, ofs + len) chip by chip: fn(chip, chip offset, piece length)
// for each piece up to a chip's end; a non-zero result ends the walk with
// it, and a range past the last chip ends at it.
template <typename F>
int cfi_for_each_piece(cfi_probe_info* cfi, loff_t ofs, size_t len, F fn) {
    int chipnum = static_cast<int>(ofs >> cfi->chip_shift);
    unsigned long cofs = static_cast<unsigned long>(ofs - (static_cast<loff_t>(chipnum) << cfi->chip_shift));
    while (len) {
        if (chipnum >= cfi->chip_count) return 0;
        size_t thislen = len;
        if ((len + cofs - 1) >> cfi->chip_shift) thislen = (1ul << cfi->chip_shift) - cofs;
        int ret = fn(&cfi->chips[chipnum], cofs, thislen);
        if (ret) return ret;
        len -= thislen;
        cofs = 0;
        chipnum++;
    }
    return 0;
}

// Firmware-hub block locks: one register per 64 KiB block, 4 MiB below
// the chip's array; `Get`/`Put` are the command set's chip arbitration.
struct fwh_lock_request {
    u32 value;  // 1 denies writes, 0 unlocks
    int state;
};
constexpr fwh_lock_request fwh_lock_req = {1, FLASH_LOCKING};
constexpr fwh_lock_request fwh_unlock_req = {0, FLASH_UNLOCKING};

template <int (*Get)(flash_map*, flash_chip*, unsigned long, int), void (*Put)(flash_map*, flash_chip*, unsigned long)>
int fwh_xxlock_oneblock(flash_map* map, flash_chip* chip, unsigned long adr, int, void* thunk) {
    const auto* req = static_cast<const fwh_lock_request*>(thunk);
    if (chip->start < 0x400000) return -EIO;
    unsigned long reg = ((adr & ~0xffffUL) | 2) + chip->start - 0x400000;
    mutex_lock(&chip->mutex);
    int ret = Get(map, chip, reg, FLASH_LOCKING);
    if (ret) {
        mutex_unlock(&chip->mutex);
        return ret;
    }
    chip->old_state = chip->state;
    chip->state = req->state;
    bus_write(map, build_command_word(req->value, map, map_cfi(map)), reg);
    chip->state = chip->old_state;
    Put(map, chip, reg);
    mutex_unlock(&chip->mutex);
    return 0;
}

// The reset before a restart: each chip, once its running operation ended,
// back in read-array mode and shut down for good.
template <int (*Get)(flash_map*, flash_chip*, unsigned long, int), void (*Put)(flash_map*, flash_chip*, unsigned long)>
void cfi_shutdown_chips(mtd_device* mtd, u32 read_array) {
    flash_map* map = mtd_map(mtd);
    cfi_probe_info* cfi = map_cfi(map);
    for (int i = 0; i < cfi->chip_count; i++) {
        flash_chip* chip = &cfi->chips[i];
        mutex_lock(&chip->mutex);
        if (!Get(map, chip, chip->start, FLASH_SHUTDOWN)) {
            bus_write(map, build_command_word(read_array, map, cfi), chip->start);
            chip->state = FLASH_SHUTDOWN;
            Put(map, chip, chip->start);
        }
        mutex_unlock(&chip->mutex);
    }
}

extern "C" {
mtd_device* mtd_do_chip_probe(flash_map* map, const chip_probe_method* method);
int cfi_qry_present(flash_map* map, u32 base, cfi_probe_info* cfi);
int cfi_qry_mode_on(u32 base, flash_map* map, cfi_probe_info* cfi);
void cfi_qry_mode_off(u32 base, flash_map* map, cfi_probe_info* cfi);
void* cfi_read_pri(flash_map* map, u16 adr, u16 size, const char* name);
void cfi_fixup(mtd_device* mtd, const cfi_fixup_entry* table);
// Hands the map to the command set the query names (primary 1: the
// primary id, 0: the alternate); none when no set takes it.
mtd_device* check_cmd_set(flash_map* map, int primary);
using varsize_frob_t = int (*)(flash_map* map, flash_chip* chip, unsigned long adr, int len, void* thunk);
int cfi_varsize_frob(mtd_device* mtd, varsize_frob_t frob, loff_t ofs, size_t len, void* thunk);

mtd_device* cfi_cmdset_0001(flash_map* map, int primary);
mtd_device* cfi_cmdset_0003(flash_map* map, int primary);
mtd_device* cfi_cmdset_0200(flash_map* map, int primary);
mtd_device* cfi_cmdset_0002(flash_map* map, int primary);
mtd_device* cfi_cmdset_0006(flash_map* map, int primary);
mtd_device* cfi_cmdset_0701(flash_map* map, int primary);
mtd_device* cfi_cmdset_0020(flash_map* map, int primary);
}

// The set-up shared by the command sets: the device's erase regions from
// the query (block sizes scaled by the interleave), repeated for every chip.
// 0, -ENOMEM when the array cannot be allocated, or -EINVAL (with the
// warning) when the regions do not add up to the chip set's size.
__must_check int cfi_build_erase_regions(mtd_device* mtd, cfi_probe_info* cfi, bool lockmaps);
void cfi_free_erase_regions(mtd_device* mtd);
// The erase regions [ofs, ofs + len) spans: 0 with the first one's index,
// or -EINVAL when either end is off the block boundaries of its region.
__must_check int cfi_find_regions(mtd_device* mtd, u64 ofs, u64 len, int* first);
// Sync and system suspend of the sets that hold idle chips through their
// state: sync waits until every chip is idle; suspend refuses (-EAGAIN,
// every chip given back) when one is busy.
void cfi_sync_chips(cfi_probe_info* cfi);
__must_check int cfi_suspend_chips(cfi_probe_info* cfi);
// Frees the probe record, its query copy and its vendor table.
void cfi_free_probe_info(flash_map* map);
