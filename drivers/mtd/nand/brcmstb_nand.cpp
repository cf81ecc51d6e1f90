// The BCM7362 NAND controller: NAND commands emulated by controller
// commands on 512-byte sectors through its flash cache, the controller's own
// ECC (Hamming or BCH per chip select), completion by interrupt, the chip
// select's configuration from the identified geometry, and the spare-area
// layout the ECC leaves free.
#include <asm/barrier.h>
#include <ulvek/brcmstb_pm.h>
#include <ulvek/bug.h>
#include <ulvek/completion.h>
#include <ulvek/device.h>
#include <ulvek/init.h>
#include <ulvek/interrupt.h>
#include <ulvek/ioport.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/moduleparam.h>
#include <ulvek/mtd/brcmnand.h>
#include <ulvek/mtd/partitions.h>
#include <ulvek/mtd/rawnand.h>
#include <ulvek/platform_device.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "nand.h"

namespace {

// Drives a NAND chip through a controller that moves 512 bytes per command. The core's calls reach
// brcmstb_nand_cmdfunc, which either runs a controller command or just records the address; the
// page hooks then loop over sectors, starting each with send_cmd and sleeping in
// brcmstb_nand_waitfunc until the interrupt handler completes ctrl.done. One ctrl with one pending
// command serves all chip selects, so commands must not overlap. The probe identifies the chip,
// settles geometry and ECC in the registers, reads the bad-block table, builds the spare layout
// and then registers the device.
constexpr phys_addr_t kRegsPhys = 0x10412800;
constexpr unsigned long kRegsSize = 0x400;
constexpr u32 kIntcPhys = 0x10411000;  // the NAND interrupt's second-level block
constexpr u32 kDoneBit = 0x01000000;
constexpr unsigned kIrq = 31;

// Register offsets.
enum : u32 {
    CMD_START = 0x04,
    CMD_EXT_ADDRESS = 0x08,
    CMD_ADDRESS = 0x0c,
    CS_NAND_SELECT = 0x14,
    CS_NAND_XOR = 0x18,
    SPARE_AREA_READ_OFS_0 = 0x20,
    SPARE_AREA_WRITE_OFS_0 = 0x30,
    ACC_CONTROL_CS0 = 0x40,
    CONFIG_CS0 = 0x48,
    TIMING_1_CS0 = 0x50,
    TIMING_2_CS0 = 0x54,
    FLASH_DEVICE_ID = 0x60,
    FLASH_DEVICE_ID_EXT = 0x64,
    INTFC_STATUS = 0x6c,
    ECC_CORR_EXT_ADDR = 0x70,
    ECC_CORR_ADDR = 0x74,
    ECC_UNC_EXT_ADDR = 0x78,
    ECC_UNC_ADDR = 0x7c,
    CORR_STAT_THRESHOLD = 0x84,
    SPARE_AREA_READ_OFS_10 = 0x130,
    SPARE_AREA_WRITE_OFS_10 = 0x140,
    FLASH_CACHE = 0x200,
};
enum : u32 { INTC_STATUS = 0x00, INTC_CLEAR = 0x08, INTC_MASK_STATUS = 0x0c, INTC_MASK_SET = 0x10, INTC_MASK_CLEAR = 0x14 };

// Controller commands.
enum : u32 {
    CMD_PAGE_READ = 0x01,
    CMD_SPARE_AREA_READ = 0x02,
    CMD_STATUS_READ = 0x03,
    CMD_PROGRAM_PAGE = 0x04,
    CMD_DEVICE_ID_READ = 0x07,
    CMD_BLOCK_ERASE = 0x08,
    CMD_FLASH_RESET = 0x09,
    CMD_PARAMETER_READ = 0x0e,
    CMD_PARAMETER_CHANGE_COL = 0x0f,
};

constexpr u32 ACC_RD_ECC_EN = 1u << 31;
constexpr u32 ACC_WR_ECC_EN = 1u << 30;
constexpr u32 ACC_SECTOR_1K = 1u << 6;
constexpr u32 ACC_ECC_LEVEL_MASK = 0xfu << 16;

volatile u32* reg(u32 off) { return reinterpret_cast<volatile u32*>(0x80000000u + kRegsPhys + off); }
u32 rd(u32 off) { return *reg(off); }
void wr(u32 off, u32 v) { *reg(off) = v; }
// Reads the register back so that the write has reached the controller before the next step relies
// on it.
void wr_rb(u32 off, u32 v) {
    wr(off, v);
    (void)rd(off);
}
volatile u32* intc(u32 off) { return reinterpret_cast<volatile u32*>(0x80000000u + kIntcPhys + off); }
u32 intc_rd(u32 off) { return *intc(off); }
void intc_wr_rb(u32 off, u32 v) {
    *intc(off) = v;
    (void)*intc(off);
}
// The chip select's access-control, configuration and timing registers.
// Chip select 0's sit at 0x40, 0x48, 0x50, 0x54; chip select n's at
// 0xc0 + 16n and the three words after it.
u32 cs_reg(int cs, u32 index) {
    static constexpr u32 cs0[] = {ACC_CONTROL_CS0, CONFIG_CS0, TIMING_1_CS0, TIMING_2_CS0};
    // Chip select 1 with index 2 gives 0xc0 + 16 + 8 = 0xd8, its first timing register.
    return cs == 0 ? cs0[index] : 0xc0 + 16 * static_cast<u32>(cs) + 4 * index;
}
u32 acc_reg(int cs) { return cs_reg(cs, 0); }
u32 cfg_reg(int cs) { return cs_reg(cs, 1); }

// Geometry and ECC in the registers' terms. sector_size_1k is 0 or 1 and serves as a shift count:
// BCH works on 512 << sector_size_1k bytes and corrects ecc_level << sector_size_1k bits in them,
// so level 12 with 1 KiB sectors corrects 24. spare_area_size is per 512 bytes of data in either
// case.
struct brcmstb_cfg {
    u64 device_size;
    u32 block_size;
    u32 page_size;
    u32 spare_area_size;
    u32 device_width;
    u32 col_addr_bytes;
    u32 blk_addr_bytes;
    u32 full_addr_bytes;
    u32 sector_size_1k;
    u32 ecc_level;
};

// One per chip select. last_cmd, last_addr and last_byte carry state from brcmstb_nand_cmdfunc to
// later calls: read_byte picks its source by them, and the page hooks take their address from
// last_addr.
struct brcmstb_host {
    nand_device chip;
    mtd_device mtd;
    platform_device* pdev;
    int cs;
    unsigned last_cmd;
    unsigned last_byte;
    u64 last_addr;
    brcmstb_cfg hw_cfg;
    u32 saved_acc, saved_cfg, saved_t1, saved_t2;
    // The raw re-read after an uncorrectable or corrected page: never the
    // core's page buffer, which may be the caller's target.
    u8* raw_page;
    nand_oob_layout* layout;
};

struct brcmstb_ctrl {
    nand_controller controller;
    unsigned irq;
    u32 cmd_pending;  // guards: the controller (core's device lock)
    completion done;
    u32 saved_cs_select, saved_cs_xor, saved_threshold;
    bool irq_unmasked;
};

constinit brcmstb_ctrl ctrl = {};
constinit int wp_on = 1;
module_param_prefixed(brcmstb_nand, wp_on, wp_on, int, 0444);

constinit nand_oob_layout brcmstb_nand_dummy_layout = {
    16, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 0, {}};

// A chip recognised by the first idlen bytes of its ID, with the geometry the probe uses in place
// of the core's own identification.
struct exception_entry {
    const char* name;
    u8 id[7];
    int idlen;
    u32 chipsize_mib;
    u32 pagesize;
    u32 erasesize;
    u32 oobsize;
    u32 options;
    int badblockpos;
};
constexpr exception_entry brcmstb_exceptions_list[] = {
    {"Micron MT29F16G08ABABA", {0x2c, 0x48, 0x00, 0x26, 0x89}, 5, 2048, 4096, 512 * 1024, 224, 0, 0},
    {"Micron MT29F16G08CBABA", {0x2c, 0x48, 0x04, 0x46, 0x85}, 5, 2048, 4096, 1024 * 1024, 224, 0, 0},
    {"Micron MT29F16G08MAA", {0x2c, 0xd5, 0x94, 0x3e, 0x74}, 5, 2048, 4096, 512 * 1024, 218, 0, 0},
    {"Micron MT29F32G08CBACA", {0x2c, 0x68, 0x04, 0x4a, 0xa9}, 5, 4096, 4096, 1024 * 1024, 224, 0, 0},
    {"Micron MT29F64G08CBAAA", {0x2c, 0x88, 0x04, 0x4b, 0xa9}, 5, 8192, 8192, 2048 * 1024, 448, 0, 0},
    {"Micron MT29F256G08CJAAA", {0x2c, 0xa8, 0x05, 0xcb, 0xa9}, 5, 32768, 8192, 2048 * 1024, 448, 0, 0},
};

brcmstb_host* host_of(mtd_device* mtd) { return static_cast<brcmstb_host*>(mtd_to_nand(mtd)->driver_data); }

irqreturn_t brcmstb_nand_irq(int, void* data) {
    auto* c = static_cast<brcmstb_ctrl*>(data);
    // The line is shared, so an interrupt counts as this controller's only if the done bit is
    // raised and not masked; otherwise the other handlers get their turn.
    u32 pending = intc_rd(INTC_STATUS) & ~intc_rd(INTC_MASK_STATUS) & kDoneBit;
    if (!pending) return IRQ_RET_NONE;
    // Cleared before the waiter wakes: it may start the next command at once, and a later clear
    // could wipe out that command's done bit.
    intc_wr_rb(INTC_CLEAR, kDoneBit);
    complete(&c->done);
    return IRQ_RET_HANDLED;
}

// Sleeps only if a command is pending. After one that run_at_last_addr has already waited for, a
// second call just returns the status byte, which is how brcmstb_nand_erase gets its result. A
// timeout after 100 ms is logged, and the status is returned as it stands.
int brcmstb_nand_waitfunc(mtd_device* mtd, nand_device*) {
    brcmstb_host* host = host_of(mtd);
    if (ctrl.cmd_pending && !wait_for_completion_timeout(&ctrl.done, msecs_to_jiffies(100))) {
        dev_err(&host->pdev->dev, "timeout waiting for command %u (%ld)\n", host->last_cmd,
                static_cast<long>(rd(CMD_START) >> 24));
        dev_err(&host->pdev->dev, "irq status %08lx, intfc status %08lx\n",
                static_cast<unsigned long>(intc_rd(INTC_STATUS)), static_cast<unsigned long>(rd(INTFC_STATUS)));
    }
    // Cleared after a timeout too, as send_cmd does not accept a command while this is set.
    ctrl.cmd_pending = 0;
    return static_cast<int>(rd(INTFC_STATUS) & 0xff);
}

// Starts a command, its code in the top byte: CMD_BLOCK_ERASE becomes 0x08000000. Address, cache
// and spare registers must be loaded first, and brcmstb_nand_waitfunc must run before the next
// call.
void send_cmd(brcmstb_host*, u32 cmd) {
    BUG_ON(ctrl.cmd_pending != 0);
    ctrl.cmd_pending = cmd;
    // The pending mark and the loaded registers have to be in place before the start write lets
    // the interrupt come.
    mb();
    wr(CMD_START, cmd << 24);
}

// Chip select in the upper half, address bits 32 to 47 in the lower. Chip select 1 and address
// 0x123456000 give 0x00010001; CMD_ADDRESS takes the remaining 0x23456000.
void set_ext_addr(brcmstb_host* host, u64 addr) {
    wr_rb(CMD_EXT_ADDRESS, (static_cast<u32>(host->cs) << 16) | (static_cast<u32>(addr >> 32) & 0xffff));
}

// One controller command at last_addr, waited for.
void run_at_last_addr(mtd_device* mtd, brcmstb_host* host, u32 native) {
    set_ext_addr(host, host->last_addr);
    wr_rb(CMD_ADDRESS, static_cast<u32>(host->last_addr));
    send_cmd(host, native);
    brcmstb_nand_waitfunc(mtd, mtd_to_nand(mtd));
}

// ID, parameter, spare, erase, status and reset commands run on the controller and are finished on
// return. Any other, such as the start of a page read or write, just leaves its address in
// last_addr for the page hooks, and read_byte then gives zeros.
void brcmstb_nand_cmdfunc(mtd_device* mtd, unsigned command, int column, int page_addr) {
    brcmstb_host* host = host_of(mtd);
    nand_device* chip = mtd_to_nand(mtd);
    u32 native = 0;
    if (command == NAND_CMD_RNDOUT && host->last_cmd == NAND_CMD_PARAM) {
        // Further on in the parameter data (the extended parameter page):
        // the controller reloads its cache from that column.
        host->last_byte = 0;
        host->last_addr = static_cast<u64>(column);
        // last_cmd stays NAND_CMD_PARAM, so read_byte goes on taking its bytes from the cache.
        return run_at_last_addr(mtd, host, CMD_PARAMETER_CHANGE_COL);
    }
    host->last_cmd = command;
    host->last_byte = 0;
    if (command == NAND_CMD_READID || command == NAND_CMD_PARAM) {
        host->last_addr = static_cast<u64>(static_cast<s64>(column));
        native = command == NAND_CMD_READID ? CMD_DEVICE_ID_READ : CMD_PARAMETER_READ;
    } else {
        // A negative page counts as address 0. Page 5 of a chip with 2048-byte pages gives 5 << 11
        // = 0x2800; the column plays no part.
        host->last_addr = page_addr < 0 ? 0 : static_cast<u64>(page_addr) << chip->page_shift;
        switch (command) {
        case NAND_CMD_READOOB: native = CMD_SPARE_AREA_READ; break;
        case NAND_CMD_ERASE1: native = CMD_BLOCK_ERASE; break;
        case NAND_CMD_STATUS: native = CMD_STATUS_READ; break;
        case NAND_CMD_RESET: native = CMD_FLASH_RESET; break;
        default: return;
        }
    }
    run_at_last_addr(mtd, host, native);
}

// The spare-area register holding byte b, its first byte in the top bits.
u32 spare_word(u32 base0, u32 base16, unsigned b) { return rd((b < 16 ? base0 : base16) + (b % 16) / 4 * 4); }

// Byte 21 is in the second bank: word (21 % 16) / 4 = 1, shifted down by 24 - 8 * 1 = 16.
u8 spare_byte(u32 base0, u32 base16, unsigned b) {
    return static_cast<u8>(spare_word(base0, base16, b) >> (24 - 8 * (b % 4)));
}

// Gives the next byte of the last command's answer and steps last_byte. Registers hold the first
// byte on top, so a FLASH_DEVICE_ID of 0x2c480026 reads as 0x2c, 0x48, 0x00, 0x26. Past the end
// the result is fixed: 0x77 for spare bytes, 0 for ID and parameter bytes.
u8 brcmstb_nand_read_byte(mtd_device* mtd) {
    brcmstb_host* host = host_of(mtd);
    unsigned b = host->last_byte;
    u8 ret = 0;
    switch (host->last_cmd) {
    case NAND_CMD_STATUS:
        ret = static_cast<u8>(rd(INTFC_STATUS) & 0xff);
        if (wp_on) ret |= NAND_STATUS_WP;
        break;
    case NAND_CMD_READID:
        if (b < 4) ret = static_cast<u8>(rd(FLASH_DEVICE_ID) >> (24 - 8 * b));
        else if (b < 8) ret = static_cast<u8>(rd(FLASH_DEVICE_ID_EXT) >> (24 - 8 * (b - 4)));
        break;
    case NAND_CMD_READOOB:
        ret = b < 32 ? spare_byte(SPARE_AREA_READ_OFS_0, SPARE_AREA_READ_OFS_10, b) : 0x77;
        break;
    case NAND_CMD_PARAM:
        if (b < 512) ret = static_cast<u8>(rd(FLASH_CACHE + (b / 4) * 4) >> (24 - 8 * (b % 4)));
        break;
    }
    host->last_byte = b + 1;
    return ret;
}

// Serves the answers that read_byte knows, not page data, which comes through
// brcmstb_nand_read_by_pio.
void brcmstb_nand_read_buf(mtd_device* mtd, u8* buf, int len) {
    for (int i = 0; i < len; i++) buf[i] = brcmstb_nand_read_byte(mtd);
}

void brcmstb_nand_cmd_ctrl(mtd_device*, int, unsigned) {}

// Read-retry would need SET FEATURES, which this controller cannot send
// (its data goes through no port here): refused.
int brcmstb_nand_set_features(mtd_device*, nand_device*, int, u8*) { return -EINVAL; }

// Spare bytes moved per 512-byte sector: the ECC sector's share, at most 32
// per half of a 1 KiB sector.
u32 spare_per_sector(mtd_device* mtd, brcmstb_host* host, unsigned sectors, unsigned i) {
    // With 224 spare bytes and eight sectors the share is 28, or 56 for a 1 KiB sector: the first
    // half moves 32 and the second 24. With 64 bytes and four sectors it is 32, all moved with the
    // first half.
    int t = static_cast<int>((mtd->oobsize / sectors) << host->hw_cfg.sector_size_1k);
    if (host->hw_cfg.sector_size_1k && (i & 1)) t = max(0, t - 32);
    return static_cast<u32>(min(t, 32));
}

// Reads trans sectors in turn, each with a command of its own whose data must be taken from the
// cache before the next replaces it. The caller sets the upper address bits through set_ext_addr;
// they need no renewal in the loop, as an aligned page does not cross a 4 GiB boundary.
void brcmstb_nand_read_by_pio(mtd_device* mtd, brcmstb_host* host, u64 addr, unsigned trans, u32* buf, u8* oob) {
    for (unsigned i = 0; i < trans; i++, addr += 512) {
        wr_rb(CMD_ADDRESS, static_cast<u32>(addr));
        (void)rd(CMD_ADDRESS);
        send_cmd(host, CMD_PAGE_READ);
        brcmstb_nand_waitfunc(mtd, &host->chip);
        // Either target may be null; the sector is read from the flash all the same.
        if (buf) {
            for (unsigned j = 0; j < 128; j++) *buf++ = rd(FLASH_CACHE + 4 * j);
        }
        if (oob) {
            // Callers pass oob for whole pages only, so trans is also the number of sectors that
            // share the spare area.
            u32 t = spare_per_sector(mtd, host, trans, i);
            // Each spare register read once for its four bytes.
            for (u32 j = 0; j < t; j += 4) {
                u32 w = spare_word(SPARE_AREA_READ_OFS_0, SPARE_AREA_READ_OFS_10, j);
                for (u32 k = 0; k < 4 && j + k < t; k++) oob[j + k] = static_cast<u8>(w >> (24 - 8 * k));
            }
            oob += t;
        }
    }
}

// Clears the level along with the enable bit. ecc_on_for_reads puts back the level kept in hw_cfg,
// so hw_cfg has to describe what the chip select was set up with.
void ecc_off_for_reads(brcmstb_host* host) {
    wr_rb(acc_reg(host->cs), rd(acc_reg(host->cs)) & ~(ACC_RD_ECC_EN | ACC_ECC_LEVEL_MASK));
}
void ecc_on_for_reads(brcmstb_host* host) {
    u32 acc = (rd(acc_reg(host->cs)) & ~ACC_ECC_LEVEL_MASK) | (host->hw_cfg.ecc_level << 16) | ACC_RD_ECC_EN;
    wr_rb(acc_reg(host->cs), acc);
}

// The controller's Hamming code: a 16-byte spare per 512-byte sector at
// level 15; every other level is BCH.
bool is_hamming(u32 sector_size_1k, u32 spare_area_size, u32 ecc_level) {
    return !sector_size_1k && spare_area_size == 16 && ecc_level == 15;
}
bool hamming(const brcmstb_host* host) {
    return is_hamming(host->hw_cfg.sector_size_1k, host->hw_cfg.spare_area_size, host->hw_cfg.ecc_level);
}

// Three quarters of the bits that BCH can correct in one sector, rounded to nearest: level 8 with
// 1 KiB sectors gives (16 * 3 + 2) / 4 = 12. brcmstb_nand_setup_dev computes the controller's
// threshold the same way.
u32 erased_threshold(const brcmstb_host* host) {
    return ((host->hw_cfg.ecc_level << host->hw_cfg.sector_size_1k) * 3 + 2) / 4;
}

u32 zero_bits(const u8* p, size_t n) {
    u32 z = 0;
    // Narrowed to u8 before counting, as ~ works on an int and would add its 24 upper bits; 0xfe
    // counts 1.
    for (size_t i = 0; i < n; i++) z += static_cast<u32>(__builtin_popcount(static_cast<u8>(~p[i])));
    return z;
}

// The page again with ECC off, into the driver's own buffer.
void raw_reread(mtd_device* mtd, brcmstb_host* host, u64 addr) {
    ecc_off_for_reads(host);
    // Needs raw_page allocated and relies on the upper address bits that brcmstb_nand_read has set
    // for the same page.
    brcmstb_nand_read_by_pio(mtd, host, addr, mtd->writesize / 512, reinterpret_cast<u32*>(host->raw_page),
                host->raw_page + mtd->writesize);
    ecc_on_for_reads(host);
}

// Returns the most bits corrected in one ECC sector, or -1 when the page
// counts as uncorrectable.
int brcmstb_nand_read(mtd_device* mtd, nand_device* chip, u64 addr, unsigned trans, u32* buf, u8* oob) {
    brcmstb_host* host = host_of(mtd);
    // Zeroed so that an address found here after the read belongs to this read and not to an
    // earlier one.
    wr_rb(ECC_UNC_ADDR, 0);
    wr_rb(ECC_CORR_ADDR, 0);
    set_ext_addr(host, addr);
    // Bytes that the loop does not fill, as on a chip with more than 32 per sector, keep this
    // value.
    if (oob) memset(oob, 0x99, mtd->oobsize);
    brcmstb_nand_read_by_pio(mtd, host, addr, trans, buf, oob);

    // Taken before any raw re-read, which runs page reads of its own on the same controller.
    u64 unc = rd(ECC_UNC_ADDR) | (static_cast<u64>(rd(ECC_UNC_EXT_ADDR) & 0xffff) << 32);
    u64 corr = rd(ECC_CORR_ADDR) | (static_cast<u64>(rd(ECC_CORR_EXT_ADDR) & 0xffff) << 32);
    u32 sector = 512u << host->hw_cfg.sector_size_1k;
    u32 spare = host->hw_cfg.spare_area_size << host->hw_cfg.sector_size_1k;
    if (unc) {
        if (hamming(host)) {
            pr_warn("uncorrectable error at 0x%llx\n", static_cast<unsigned long long>(unc));
            // The failure is told by this counter and not by the return value, which is 0.
            mtd->ecc_stats.failed++;
            return 0;
        }
        // An erased page shows as uncorrectable under BCH: its stored code
        // is all ones. Count the zero bits of data and spare together; a
        // page with data but no spare written (raw, or torn at a power cut)
        // is not erased.
        raw_reread(mtd, host, addr & ~static_cast<u64>(mtd->writesize - 1));
        u64 page_addr = addr & ~static_cast<u64>(mtd->writesize - 1);
        u32 threshold = erased_threshold(host);
        for (u32 k = 0; k < mtd->writesize / sector; k++) {
            u32 zd = zero_bits(host->raw_page + k * sector, sector);
            // A share that would end past oobsize counts as having no zero bits, which keeps the
            // scan inside raw_page.
            u32 zo = k * spare + spare <= mtd->oobsize ? zero_bits(host->raw_page + mtd->writesize + k * spare, spare) : 0;
            if (zo + zd > 0)
                pr_warn("bitflips oob(%u) data(%u) at 0x%llx\n", zo, zd,
                        static_cast<unsigned long long>(page_addr + k * sector));
            // One sector at the limit is enough to reject the page. With a threshold of 12, three
            // flipped bits still pass for erased and twelve do not.
            if (zo + zd >= threshold) {
                pr_warn("uncorrectable error at 0x%llx\n", static_cast<unsigned long long>(unc));
                mtd->ecc_stats.failed++;
                return 0;
            }
        }
        pr_warn("bitflips in apparent erased page at 0x%llx\n", static_cast<unsigned long long>(page_addr));
        // The flipped bits are hidden from the caller: the page reads as all ones, over just the
        // sectors asked for.
        if (buf) memset(buf, 0xff, trans * 512);
        if (oob) memset(oob, 0xff, mtd->oobsize);
        return 0;
    }
    if (!corr) return 0;
    pr_info("corrected error at 0x%llx\n", static_cast<unsigned long long>(corr));
    // The controller says only that a sector was corrected; how many bits
    // is what the corrected data differs from the cells in.
    if (!buf || trans != mtd->writesize / 512) {
        // Without a full page of corrected data there is nothing to compare with the cells, so the
        // event counts as one bit.
        mtd->ecc_stats.corrected++;
        return 1;
    }
    raw_reread(mtd, host, addr);
    const u8* good = reinterpret_cast<const u8*>(buf);
    u32 most = 0, total = 0;
    for (u32 k = 0; k < mtd->writesize / sector; k++) {
        u32 n = 0;
        for (u32 i = k * sector; i < (k + 1) * sector; i++)
            n += static_cast<u32>(__builtin_popcount(static_cast<u8>(good[i] ^ host->raw_page[i])));
        // The worst sector is returned and the sum goes into the statistics: sectors with 2 and 5
        // flipped bits return 5 and add 7.
        most = max(most, n);
        total += n;
    }
    if (!total) total = most = 1;  // corrected in the code bytes alone
    (void)chip;
    mtd->ecc_stats.corrected += total;
    return static_cast<int>(most);
}

// Relies on brcmstb_nand_cmdfunc having recorded the page in last_addr; the page argument is not
// used.
int brcmstb_nand_read_page(mtd_device* mtd, nand_device* chip, u8* buf, int oob_required, int) {
    brcmstb_host* host = host_of(mtd);
    return brcmstb_nand_read(mtd, chip, host->last_addr, mtd->writesize / 512, reinterpret_cast<u32*>(buf),
                             oob_required ? chip->oob_buffer : nullptr);
}

// Reads whole 512-byte sectors only. When they are fewer than a page, brcmstb_nand_read counts a
// correction as a single bit.
int brcmstb_nand_read_subpage(mtd_device* mtd, nand_device* chip, u32 offs, u32 len, u8* buf, int) {
    brcmstb_host* host = host_of(mtd);
    return brcmstb_nand_read(mtd, chip, host->last_addr + offs, len / 512, reinterpret_cast<u32*>(buf), nullptr);
}

// The normal read with ECC switched off around it; the result is kept in ret so that ECC is on
// again before returning.
int brcmstb_nand_read_page_raw(mtd_device* mtd, nand_device* chip, u8* buf, int oob_required, int page) {
    brcmstb_host* host = host_of(mtd);
    ecc_off_for_reads(host);
    int ret = brcmstb_nand_read_page(mtd, chip, buf, oob_required, page);
    ecc_on_for_reads(host);
    return ret;
}

// Reads every sector of the page and drops the data. The address comes from page and not from
// last_addr, so no command need come first.
int brcmstb_nand_read_oob(mtd_device* mtd, nand_device* chip, int page) {
    return brcmstb_nand_read(mtd, chip, static_cast<u64>(page) << chip->page_shift, mtd->writesize / 512, nullptr,
                             chip->oob_buffer);
}

int brcmstb_nand_read_oob_raw(mtd_device* mtd, nand_device* chip, int page) {
    brcmstb_host* host = host_of(mtd);
    ecc_off_for_reads(host);
    int ret = brcmstb_nand_read_oob(mtd, chip, page);
    ecc_on_for_reads(host);
    return ret;
}

// Programs a page sector by sector. Programming only turns ones into zeros, so 0xff leaves cells
// as they are: it fills the data when spare bytes alone are written, and the spare registers when
// oob is null. A failure ends the loop with -EIO while the earlier sectors are already programmed.
int brcmstb_nand_write(mtd_device* mtd, nand_device* chip, u64 addr, const u32* buf, const u8* oob) {
    brcmstb_host* host = host_of(mtd);
    unsigned trans = mtd->writesize / 512;
    u32 aligned[128];
    if (buf && (reinterpret_cast<uintptr_t>(buf) & 3)) pr_warn("unaligned buffer: %p\n", buf);
    for (u32 i = 0; i < 16; i += 4) {
        wr(SPARE_AREA_WRITE_OFS_0 + i, 0xffffffff);
        wr(SPARE_AREA_WRITE_OFS_10 + i, 0xffffffff);
    }
    set_ext_addr(host, addr);
    for (unsigned i = 0; i < trans; i++, addr += 512) {
        wr_rb(CMD_ADDRESS, static_cast<u32>(addr));
        if (buf) {
            const u32* src = buf;
            if (reinterpret_cast<uintptr_t>(buf) & 3) {
                // The cache is loaded by words, so a buffer off a 4-byte boundary is copied one
                // sector at a time.
                memcpy(aligned, buf, sizeof aligned);
                src = aligned;
            }
            for (unsigned j = 0; j < 128; j++) wr(FLASH_CACHE + 4 * j, src[j]);
            buf = reinterpret_cast<const u32*>(reinterpret_cast<const u8*>(buf) + 512);
        } else if (oob) {
            for (unsigned j = 0; j < 128; j++) wr(FLASH_CACHE + 4 * j, 0xffffffff);
        }
        if (oob) {
            u32 t = spare_per_sector(mtd, host, trans, i);
            for (u32 j = 0; j < t; j += 4) {
                u32 w = 0;
                // Bytes past t in the last word go out as 0xff: with t = 27, the word at j = 24
                // holds three spare bytes and one 0xff.
                for (u32 k = 0; k < 4; k++) w |= static_cast<u32>(j + k < t ? oob[j + k] : 0xff) << (24 - 8 * k);
                wr(((j < 16) ? SPARE_AREA_WRITE_OFS_0 : SPARE_AREA_WRITE_OFS_10) + (j % 16), w);
            }
            oob += t;
        }
        send_cmd(host, CMD_PROGRAM_PAGE);
        int status = brcmstb_nand_waitfunc(mtd, chip);
        if (status & NAND_STATUS_FAIL) {
            pr_info("program failed at %llx\n", static_cast<unsigned long long>(addr));
            return -EIO;
        }
    }
    return 0;
}

int brcmstb_nand_write_page(mtd_device* mtd, nand_device* chip, const u8* buf, int oob_required) {
    brcmstb_host* host = host_of(mtd);
    return brcmstb_nand_write(mtd, chip, host->last_addr, reinterpret_cast<const u32*>(buf),
                              oob_required ? chip->oob_buffer : nullptr);
}

// Puts back the whole register as it was read, where ecc_on_for_reads rebuilds the read side from
// hw_cfg. A failed write takes the same way out.
int write_ecc_off(mtd_device* mtd, nand_device* chip, u64 addr, const u32* buf, const u8* oob) {
    brcmstb_host* host = host_of(mtd);
    u32 acc = rd(acc_reg(host->cs));
    wr_rb(acc_reg(host->cs), acc & ~ACC_WR_ECC_EN);
    int ret = brcmstb_nand_write(mtd, chip, addr, buf, oob);
    wr_rb(acc_reg(host->cs), acc);
    return ret;
}

int brcmstb_nand_write_page_raw(mtd_device* mtd, nand_device* chip, const u8* buf, int oob_required) {
    brcmstb_host* host = host_of(mtd);
    return write_ecc_off(mtd, chip, host->last_addr, reinterpret_cast<const u32*>(buf),
                         oob_required ? chip->oob_buffer : nullptr);
}

int brcmstb_nand_write_oob(mtd_device* mtd, nand_device* chip, int page) {
    return brcmstb_nand_write(mtd, chip, static_cast<u64>(page) << chip->page_shift, nullptr, chip->oob_buffer);
}

int brcmstb_nand_write_oob_raw(mtd_device* mtd, nand_device* chip, int page) {
    return write_ecc_off(mtd, chip, static_cast<u64>(page) << chip->page_shift, nullptr, chip->oob_buffer);
}

// cmdfunc has already waited for the erase, so waitfunc only fetches the status, whose fail bit
// tells the outcome.
int brcmstb_nand_erase(mtd_device* mtd, int page) {
    nand_device* chip = mtd_to_nand(mtd);
    chip->cmdfunc(mtd, NAND_CMD_ERASE1, -1, page);
    return chip->waitfunc(mtd, chip);
}

// ---- chip-select configuration ----

constexpr u32 block_sizes_kib[] = {16, 128, 8, 512, 256, 1024, 2048};
// As with the block sizes, the position in the table is the register's code; read_cfg decodes by
// it and brcmstb_nand_setup_dev encodes by it, so the order must stay.
constexpr u32 page_sizes[] = {512, 2048, 4096, 8192};

// A configuration register of 0x15142200 decodes as 128 KiB blocks, 4 MiB << 5 = 128 MiB, 8 bits
// wide, 2048-byte pages, and 4, 2 and 2 address bytes in full, column and block.
void read_cfg(brcmstb_host* host, brcmstb_cfg* cfg) {
    u32 config = rd(cfg_reg(host->cs)), acc = rd(acc_reg(host->cs));
    u32 bcode = (config >> 28) & 7;
    // Code 7 lies past the table's seven entries, so it is handled apart.
    cfg->block_size = (bcode == 7 ? 128 : block_sizes_kib[bcode]) << 10;
    cfg->device_size = (4ull << 20) << ((config >> 24) & 0xf);
    cfg->device_width = (config & (1u << 23)) ? 16 : 8;
    cfg->page_size = page_sizes[(config >> 20) & 3];
    cfg->full_addr_bytes = (config >> 16) & 7;
    cfg->col_addr_bytes = (config >> 12) & 7;
    cfg->blk_addr_bytes = (config >> 8) & 7;
    cfg->spare_area_size = acc & 0x3f;
    cfg->sector_size_1k = (acc & ACC_SECTOR_1K) ? 1 : 0;
    cfg->ecc_level = (acc >> 16) & 0xf;
}

void brcmstb_nand_print_cfg(char* buf, size_t n, const brcmstb_cfg* cfg) {
    int len = snprintf(buf, n, "%lluMiB total, %uKiB blocks, %u%s pages, %uB OOB, %u-bit",
                       static_cast<unsigned long long>(cfg->device_size >> 20), cfg->block_size >> 10,
                       cfg->page_size >= 1024 ? cfg->page_size >> 10 : cfg->page_size,
                       cfg->page_size >= 1024 ? "KiB" : "B", cfg->spare_area_size, cfg->device_width);
    // snprintf returns the length it wanted, which may exceed n. Clamped, the next call gets a
    // size of 0 and not one that has wrapped round.
    size_t at = static_cast<size_t>(len) < n ? static_cast<size_t>(len) : n;
    if (cfg->sector_size_1k) snprintf(buf + at, n - at, ", BCH-%u (1KiB sector)", cfg->ecc_level << 1);
    else if (is_hamming(0, cfg->spare_area_size, cfg->ecc_level)) snprintf(buf + at, n - at, ", Hamming ECC");
    else snprintf(buf + at, n - at, ", BCH-%u\n", cfg->ecc_level);
}

// Compares the registers with the geometry the probe found, then either adopts what they hold or
// writes new settings. In both cases hw_cfg ends up describing the chip select; ECC reads and the
// spare layout build on it, so this has to run before them.
void brcmstb_nand_setup_dev(brcmstb_host* host) {
    mtd_device* mtd = &host->mtd;
    nand_device* chip = &host->chip;
    device* dev = &host->pdev->dev;
    brcmstb_cfg orig, nc = {};
    char msg[128];
    read_cfg(host, &orig);
    host->hw_cfg = orig;
    nc.device_size = mtd->size;
    nc.block_size = mtd->erasesize;
    nc.page_size = mtd->writesize;
    // Per 512 bytes of data, capped at the 32 bytes that the two banks of spare registers hold.
    nc.spare_area_size = min(mtd->oobsize / (mtd->writesize / 512), 32u);
    nc.device_width = (chip->options & NAND_OPT_BUS16) ? 16 : 8;
    nc.col_addr_bytes = 2;
    nc.blk_addr_bytes = (mtd->writesize == 512 && mtd->size > (64u << 20)) || mtd->size > (256u << 20) ? 3 : 2;
    nc.full_addr_bytes = nc.blk_addr_bytes + 2;

    // ECC level and sector size are not compared, so those in the register are kept: flash written
    // under them could not be read under others. The spare size may be below the chip's if it is
    // above 26: 27 passes where the chip has 28, 16 does not.
    bool keep = orig.device_size == nc.device_size && orig.block_size == nc.block_size &&
                orig.page_size == nc.page_size && orig.device_width == nc.device_width &&
                orig.col_addr_bytes == nc.col_addr_bytes && orig.blk_addr_bytes == nc.blk_addr_bytes &&
                orig.full_addr_bytes == nc.full_addr_bytes &&
                (orig.spare_area_size == nc.spare_area_size ||
                 (orig.spare_area_size > 26 && orig.spare_area_size <= nc.spare_area_size));
    if (keep) {
        // Set to what is in use: 27 spare bytes per sector on a 4096-byte page make 8 * 27 = 216.
        mtd->oobsize = (mtd->writesize / 512) * orig.spare_area_size;
        brcmstb_nand_print_cfg(msg, sizeof msg, &orig);
        pr_info("%s\n", msg);
    } else {
        nc.sector_size_1k = mtd->writesize >= 1024 ? 1 : 0;
        // With 512-byte pages and 16 spare bytes, level 5 takes 9 code bytes, 7 to 15, and leaves
        // a bad-block mark at byte 5 alone; level 8 would take 14, from byte 2 on, and cover it.
        nc.ecc_level = nc.spare_area_size > 20 ? 12 : chip->bad_marker_offset == 5 ? 5 : 8;
        u32 acc = rd(acc_reg(host->cs)) | ACC_RD_ECC_EN | ACC_WR_ECC_EN;
        u32 cfg = 0;
        // 8 means not found, as the table's positions end at 6. The field then stays 0 after the
        // warning.
        u32 bcode = 8;
        for (u32 i = 0; i < ARRAY_SIZE(block_sizes_kib); i++)
            if (block_sizes_kib[i] << 10 == nc.block_size) bcode = i;
        if (bcode == 8) dev_warn(dev, "invalid block size %u\n", nc.block_size);
        else cfg |= bcode << 28;
        u32 pcode = 4;
        for (u32 i = 0; i < ARRAY_SIZE(page_sizes); i++)
            if (page_sizes[i] == nc.page_size) pcode = i;
        if (pcode == 4) dev_warn(dev, "invalid page size %u\n", nc.page_size);
        else cfg |= pcode << 20;
        if (nc.device_size < (4u << 20)) {
            dev_warn(dev, "invalid device size 0x%llx\n", static_cast<unsigned long long>(nc.device_size));
        } else {
            // Ends at the largest power of two that fits: 128 MiB gives 5, since 4 MiB << 5 is 128
            // MiB.
            u32 scode = 0;
            while ((4ull << 20) << (scode + 1) <= nc.device_size) scode++;
            cfg |= scode << 24;
        }
        if (nc.device_width == 16) cfg |= 1u << 23;
        cfg |= 2u << 12 | nc.blk_addr_bytes << 8 | nc.full_addr_bytes << 16;
        wr_rb(cfg_reg(host->cs), cfg);
        acc = (acc & ~(0x3fu | ACC_SECTOR_1K | ACC_ECC_LEVEL_MASK)) | nc.spare_area_size |
              (nc.sector_size_1k ? ACC_SECTOR_1K : 0) | nc.ecc_level << 16;
        wr_rb(acc_reg(host->cs), acc);
        // 12 for level 8 with 1 KiB sectors, 18 for level 12; the mask keeps the value within five
        // bits.
        wr_rb(CORR_STAT_THRESHOLD, (((nc.ecc_level << nc.sector_size_1k) * 3 + 2) / 4) & 0x1f);
        host->hw_cfg = nc;
        // This chip select's bit only chooses the message; the new settings are already written.
        if (rd(CS_NAND_SELECT) & (1u << (8 + host->cs))) {
            dev_warn(dev, "overriding bootloader settings on CS%d\n", host->cs);
            brcmstb_nand_print_cfg(msg, sizeof msg, &orig);
            dev_warn(dev, "was: %s\n", msg);
            brcmstb_nand_print_cfg(msg, sizeof msg, &nc);
            dev_warn(dev, "now: %s\n", msg);
        } else {
            brcmstb_nand_print_cfg(msg, sizeof msg, &nc);
            dev_info(dev, "detected %s\n", msg);
        }
    }
    // Read afresh, so that the settings either branch left are kept and only these four bits
    // change.
    u32 acc = rd(acc_reg(host->cs));
    acc &= ~((1u << 28) | (1u << 27) | (1u << 26));
    acc |= 1u << 24;
    wr_rb(acc_reg(host->cs), acc);
    mb();
}

nand_oob_layout* brcmstb_nand_create_layout(brcmstb_host* host) {
    auto* layout = static_cast<nand_oob_layout*>(kzalloc(sizeof(nand_oob_layout), GFP_KERNEL));
    if (!layout) {
        pr_err("%s: can't allocate memory\n", "brcmstb_nand_create_layout");
        return nullptr;
    }
    const brcmstb_cfg& cfg = host->hw_cfg;
    // hw_cfg must be final by now. A code too large for the spare area gives the dummy layout, so
    // a null result means only that memory ran out.
    brcmstb_nand_fill_layout(layout, host->mtd.writesize, cfg.sector_size_1k, cfg.spare_area_size, cfg.ecc_level);
    return layout;
}

const char* const part_probes[] = {"cmdlinepart", "ofpart", "RedBoot", nullptr};

// Fits any stage of the probe once host exists: buffers not yet allocated are null from kzalloc,
// which kfree accepts.
void free_host(brcmstb_host* host) {
    kfree(host->raw_page);
    kfree(host->layout);
    kfree(host);
}

int brcmstb_nand_probe(platform_device* pdev) {
    auto* pd = static_cast<brcmstb_nand_platform_data*>(pdev->dev.platform_data);
    auto* host = static_cast<brcmstb_host*>(kzalloc(sizeof(brcmstb_host), GFP_KERNEL));
    if (!host) {
        dev_err(&pdev->dev, "can't allocate memory\n");
        return -ENOMEM;
    }
    // The chip select and the partition table come from platform data, so a device without it, or
    // one with a device-tree node, is refused.
    if (pdev->dev.of_node || !pd) {
        dev_err(&pdev->dev, "can't get chip-select\n");
        kfree(host);
        return -ENXIO;
    }
    host->cs = pd->chip_select;
    host->pdev = pdev;
    platform_set_drvdata(pdev, host);
    nand_device* chip = &host->chip;
    mtd_device* mtd = &host->mtd;
    chip->driver_data = host;
    mtd->driver_data = chip;
    mtd->name = dev_name(&pdev->dev);
    mtd->device.parent = &pdev->dev;

    // The hooks below work through the controller's registers and use neither port.
    chip->read_port = chip->write_port = reinterpret_cast<void*>(0xdeadbeef);
    chip->cmdfunc = brcmstb_nand_cmdfunc;
    chip->waitfunc = brcmstb_nand_waitfunc;
    chip->read_byte = brcmstb_nand_read_byte;
    chip->read_buf = brcmstb_nand_read_buf;
    chip->cmd_ctrl = brcmstb_nand_cmd_ctrl;
    chip->onfi_set_features = brcmstb_nand_set_features;
    chip->ecc.mode = NAND_ECC_HW;
    chip->ecc.step_size = 512;
    chip->ecc.strength = 2;
    chip->ecc.read_page = brcmstb_nand_read_page;
    chip->ecc.read_subpage = brcmstb_nand_read_subpage;
    chip->ecc.write_page = brcmstb_nand_write_page;
    chip->ecc.read_page_raw = brcmstb_nand_read_page_raw;
    chip->ecc.write_page_raw = brcmstb_nand_write_page_raw;
    chip->ecc.read_oob = brcmstb_nand_read_oob;
    chip->ecc.read_oob_raw = brcmstb_nand_read_oob_raw;
    chip->ecc.write_oob = brcmstb_nand_write_oob;
    chip->ecc.write_oob_raw = brcmstb_nand_write_oob_raw;
    // Replaced further down, once brcmstb_nand_create_layout can work from the final
    // configuration.
    chip->ecc.layout = &brcmstb_nand_dummy_layout;
    chip->controller = &ctrl.controller;
    mtd->owner_module = nullptr;
    chip->options |= NAND_OPT_SILENT_NODEV;

    static const nand_id_entry empty_table[] = {{nullptr, {}, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
    // This scan gets a table without entries and its result does not count. Whether the chip is
    // known is settled below, by the exceptions list or by the second scan, so the silent option
    // covers this one alone.
    ignore_result(nand_scan_ident(mtd, 1, empty_table));
    chip->options = (chip->options & ~NAND_OPT_SILENT_NODEV) | NAND_OPT_AUTO_BUS_OR_BOUNCE;

    u8 id[8];
    chip->cmdfunc(mtd, NAND_CMD_READID, 0, -1);
    for (auto& b : id) b = chip->read_byte(mtd);
    const exception_entry* ex = nullptr;
    for (const auto& e : brcmstb_exceptions_list)
        if (memcmp(e.id, id, static_cast<size_t>(e.idlen)) == 0) {
            ex = &e;
            break;
        }
    if (ex) {
        // The second nand_scan_ident is skipped for these chips, so geometry, shifts and the erase
        // hook are set by hand.
        chip->chip_size = static_cast<u64>(ex->chipsize_mib) << 20;
        mtd->size = chip->chip_size;
        mtd->writesize = ex->pagesize;
        mtd->erasesize = ex->erasesize;
        mtd->oobsize = ex->oobsize;
        chip->options |= ex->options;
        // Bits 2 and 3 of the third ID byte give the bits per cell less one: 0x04 makes 2, 0x00
        // makes 1.
        chip->bits_per_cell = static_cast<u8>(((id[2] >> 2) & 3) + 1);
        chip->bad_marker_offset = ex->badblockpos;
        chip->chip_count = 1;
        // ffs counts from 1, so 4096 gives 13 - 1 = 12. For 2 GiB the mask is then 0x80000 - 1 =
        // 0x7ffff. chip_shift needs the long long form, as chips of 4 GiB and more have no bit set
        // in the lower 32.
        chip->page_shift = __builtin_ffs(static_cast<int>(mtd->writesize)) - 1;
        chip->page_mask = static_cast<int>((chip->chip_size >> chip->page_shift) - 1);
        chip->bbt_block_shift = chip->block_shift = __builtin_ffs(static_cast<int>(mtd->erasesize)) - 1;
        chip->chip_shift = __builtin_ffsll(static_cast<long long>(chip->chip_size)) - 1;
        chip->erase = brcmstb_nand_erase;
        pr_info("%s: heuristics exception detected, %s\n", mtd->name, ex->name);
    } else if (nand_scan_ident(mtd, 1, nullptr)) {
        free_host(host);
        return -ENXIO;
    }
    // No read-retry: selecting a mode needs SET FEATURES.
    chip->read_retry_modes = 0;
    chip->setup_read_retry = nullptr;

    // Keeps nand_scan_tail from looking for the bad-block table; scan_bbt does it below, once the
    // controller has its final geometry and ECC settings.
    chip->options |= NAND_OPT_SKIP_BBT_SCAN | NAND_OPT_NO_SUBPAGE_WRITE;
    chip->bad_block_options |= BBT_USE_FLASH | BBT_NO_OOB;
    if (nand_scan_tail(mtd)) {
        free_host(host);
        return -ENXIO;
    }
    brcmstb_nand_setup_dev(host);
    // Sized after brcmstb_nand_setup_dev, which may change oobsize, and allocated before scan_bbt,
    // whose page reads may need it for a re-read.
    host->raw_page = static_cast<u8*>(kmalloc(mtd->writesize + mtd->oobsize, GFP_KERNEL));
    if (!host->raw_page || chip->scan_bbt(mtd)) {
        free_host(host);
        return -ENXIO;
    }
    host->layout = brcmstb_nand_create_layout(host);
    if (!host->layout) {
        dev_err(&pdev->dev, "no proper ecc_layout for this NAND cfg\n");
        free_host(host);
        return -ENXIO;
    }
    chip->ecc.layout = host->layout;
    // Set before registration, because allocate_partition copies oob_layout and oob_available into
    // each partition it makes.
    mtd->oob_layout = host->layout;
    mtd->oob_available = host->layout->free_bytes;
    ignore_result(mtd_device_parse_register(mtd, part_probes, nullptr, pd->parts, pd->nr_parts));
    return 0;
}

int brcmstb_nand_remove(platform_device* pdev) {
    auto* host = static_cast<brcmstb_host*>(platform_get_drvdata(pdev));
    // Comes before the freeing, since the registered device and its chip live inside host.
    nand_release(&host->mtd);
    platform_set_drvdata(pdev, nullptr);
    free_host(host);
    return 0;
}

// The controller's set-up that every chip select shares.
void brcmstb_nand_ctrl_setup() {
    wr_rb(CS_NAND_SELECT, rd(CS_NAND_SELECT) & ~(0xffu | (1u << 30)));
    wr_rb(CS_NAND_XOR, rd(CS_NAND_XOR) & ~0xffu);
    wp_on = 0;
    // Cleared before it is unmasked, so that a done bit left over from boot raises no interrupt.
    intc_wr_rb(INTC_CLEAR, kDoneBit);
    intc_wr_rb(INTC_MASK_CLEAR, kDoneBit);
}

// Deep sleep powers the controller down: what the boot firmware and the
// probe set up in it is kept here and written back at resume.
int brcmstb_nand_suspend(device* dev) {
    if (!brcm_pm_deep_sleep()) return 0;
    auto* host = static_cast<brcmstb_host*>(platform_get_drvdata(to_platform_device(dev)));
    // These three registers are shared by all chip selects, so with several hosts each one saves
    // and restores the same values; the four after them are the host's own.
    ctrl.saved_cs_select = rd(CS_NAND_SELECT);
    ctrl.saved_cs_xor = rd(CS_NAND_XOR);
    ctrl.saved_threshold = rd(CORR_STAT_THRESHOLD);
    ctrl.irq_unmasked = !(intc_rd(INTC_MASK_STATUS) & kDoneBit);
    host->saved_acc = rd(cs_reg(host->cs, 0));
    host->saved_cfg = rd(cs_reg(host->cs, 1));
    host->saved_t1 = rd(cs_reg(host->cs, 2));
    host->saved_t2 = rd(cs_reg(host->cs, 3));
    return 0;
}

int brcmstb_nand_resume(device* dev) {
    if (!brcm_pm_deep_sleep()) return 0;
    auto* host = static_cast<brcmstb_host*>(platform_get_drvdata(to_platform_device(dev)));
    wr_rb(CS_NAND_SELECT, ctrl.saved_cs_select);
    wr_rb(CS_NAND_XOR, ctrl.saved_cs_xor);
    wr_rb(CORR_STAT_THRESHOLD, ctrl.saved_threshold);
    wr_rb(cs_reg(host->cs, 0), host->saved_acc);
    wr_rb(cs_reg(host->cs, 1), host->saved_cfg);
    wr_rb(cs_reg(host->cs, 2), host->saved_t1);
    wr_rb(cs_reg(host->cs, 3), host->saved_t2);
    intc_wr_rb(INTC_CLEAR, kDoneBit);
    if (ctrl.irq_unmasked) intc_wr_rb(INTC_MASK_CLEAR, kDoneBit);
    // Comes last: the reset goes through the restored registers, and with the interrupt still
    // masked its wait would run into the timeout.
    host->chip.cmdfunc(&host->mtd, NAND_CMD_RESET, -1, -1);
    return 0;
}

constexpr dev_pm_ops brcmstb_nand_pm_ops = {.suspend = brcmstb_nand_suspend, .resume = brcmstb_nand_resume};

constinit platform_driver brcmstb_nand_driver = {
    .probe = brcmstb_nand_probe,
    .remove = brcmstb_nand_remove,
    .shutdown = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .driver = {.name = "brcmnand", .pm = &brcmstb_nand_pm_ops},
    .id_table = nullptr,
    .prevent_deferred_probe = false,
};

int __init brcmstb_nand_init() {
    // Ready before the driver is registered, as a probe run from there sends commands and waits on
    // done.
    init_completion(&ctrl.done);
    spin_lock_init(&ctrl.controller.lock);
    init_waitqueue_head(&ctrl.controller.wq);
    if (!request_mem_region(kRegsPhys, kRegsSize, "brcmstb_nand")) {
        pr_err("%s: can't request memory region\n", "brcmstb_nand_init");
        return -ENODEV;
    }
    brcmstb_nand_ctrl_setup();
    ctrl.irq = kIrq;
    int ret = request_irq(ctrl.irq, brcmstb_nand_irq, IRQA_SHARED, "brcmstb_nand", &ctrl);
    if (ret) {
        pr_err("%s: can't allocate IRQ %d: error %d\n", "brcmstb_nand_init", ctrl.irq, ret);
        release_mem_region(kRegsPhys, kRegsSize);
        return ret;
    }
    ret = platform_driver_register(&brcmstb_nand_driver);
    if (ret) {
        pr_err("%s: can't register platform driver (error %d)\n", "brcmstb_nand_init", ret);
        // Masked before the handler goes, since nothing would clear the done bit on the shared
        // line after that.
        intc_wr_rb(INTC_MASK_SET, kDoneBit);
        free_irq(ctrl.irq, &ctrl);
        release_mem_region(kRegsPhys, kRegsSize);
        return ret;
    }
    pr_info("brcmstb_nand: NAND controller driver is loaded\n");
    return 0;
}
device_initcall(brcmstb_nand_init);

}  // namespace

// The spare bytes the controller's ECC leaves free, into a zeroed layout.
void brcmstb_nand_fill_layout(nand_oob_layout* layout, u32 writesize, u32 sector_size_1k, u32 spare_area_size,
                              u32 ecc_level) {
    // Counts ECC sectors, with sas the spare share of each: 2048-byte pages with 1 KiB sectors and
    // 16 bytes per 512 give 2 and 32.
    u32 sectors = writesize >> (9 + sector_size_1k);
    u32 sas = spare_area_size << sector_size_1k;
    if (is_hamming(sector_size_1k, spare_area_size, ecc_level)) {
        // Each sector adds two free regions, so 16 sectors fill the 32 entries that the sum at the
        // end goes through.
        u32 n = min(sectors, 16u), r = 0;
        for (u32 i = 0; i < n; i++) {
            u32 base = 16 * i;
            layout->ecc_positions[3 * i] = base + 6;
            layout->ecc_positions[3 * i + 1] = base + 7;
            layout->ecc_positions[3 * i + 2] = base + 8;
            // Leaves out the bad-block mark, byte 0 on larger pages and byte 5 on 512-byte ones.
            // Four sectors give 5 + 7 + 3 * 13 = 51 free bytes.
            if (i == 0) layout->free_regions[r++] = {writesize > 512 ? 1u : 0u, 5};
            else layout->free_regions[r++] = {base, 6};
            layout->free_regions[r++] = {base + 9, 7};
        }
        layout->ecc_byte_count = 3 * n;
    } else {
        u32 level = ecc_level << sector_size_1k;
        // 14 code bits for each correctable bit, rounded up to bytes: level 8 with 1 KiB sectors
        // gives (14 * 16 + 7) / 8 = 28.
        u32 e = (14 * level + 7) / 8;
        if (e >= sas) {
            pr_info("%s: ECC too large for OOB, using dummy layout\n", "brcmstb_nand_create_layout");
            *layout = brcmstb_nand_dummy_layout;
            return;
        }
        u32 count = 0, r = 0;
        for (u32 i = 0; i < sectors; i++) {
            // The code sits at the end of each share: with 28 of 32 bytes and two sectors,
            // positions 4 to 31 and 36 to 63.
            for (u32 j = sas - e; j < sas && count < 640; j++) layout->ecc_positions[count++] = i * sas + j;
            // Further sectors still record their code positions; the last region entry stays empty
            // and ends the list.
            if (r >= 31) continue;
            if (i == 0) {
                // On 512-byte pages byte 5 is left out as the bad-block mark: level 5 leaves 7 of
                // 16 bytes, giving {0, 5} and {6, 1}. Larger pages leave out byte 0, so 4 bytes
                // left over give {1, 3}.
                if (writesize == 512 && sas - e >= 6) {
                    layout->free_regions[r++] = {0, 5};
                    if (sas - e > 6 && r < 31) layout->free_regions[r++] = {6, sas - e - 6};
                } else if (sas - e > 1) {
                    layout->free_regions[r++] = {1, sas - e - 1};
                }
            } else {
                layout->free_regions[r++] = {i * sas, sas - e};
            }
        }
        layout->ecc_byte_count = sectors * e;
    }
    layout->free_bytes = 0;
    // Stops at the first entry of length 0, which is why the layout must come in zeroed and no
    // empty region may stand between others. Two sectors with 28 of 32 bytes used end up with 3 +
    // 4 = 7.
    for (u32 i = 0; i < 32 && layout->free_regions[i].length; i++) layout->free_bytes += layout->free_regions[i].length;
}
