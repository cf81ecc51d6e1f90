// The NAND core: a raw NAND chip array driven through a controller driver's
// callbacks and presented as one flash device. A controller driver embeds a
// `nand_device`, fills the callbacks it implements, and calls
// nand_scan_ident (which chip is there) and nand_scan_tail (ECC, the device's
// operations and the bad-block table), or nand_scan for both.
#pragma once

#include <ulvek/mtd/flashchip.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>
#include <ulvek/wait.h>

struct nand_device;

// NAND command bytes.
enum : unsigned {
    NAND_CMD_READ0 = 0x00,
    NAND_CMD_READ1 = 0x01,
    NAND_CMD_RNDOUT = 0x05,
    NAND_CMD_PAGEPROG = 0x10,
    NAND_CMD_CACHEDPROG = 0x15,
    NAND_CMD_UNLOCK1 = 0x23,
    NAND_CMD_UNLOCK2 = 0x24,
    NAND_CMD_LOCK = 0x2a,
    NAND_CMD_READSTART = 0x30,
    NAND_CMD_READOOB = 0x50,
    NAND_CMD_ERASE1 = 0x60,
    NAND_CMD_STATUS = 0x70,
    NAND_CMD_SEQIN = 0x80,
    NAND_CMD_RNDIN = 0x85,
    NAND_CMD_READID = 0x90,
    NAND_CMD_ERASE2 = 0xd0,
    NAND_CMD_RNDOUTSTART = 0xe0,
    NAND_CMD_PARAM = 0xec,
    NAND_CMD_GET_FEATURES = 0xee,
    NAND_CMD_SET_FEATURES = 0xef,
    NAND_CMD_RESET = 0xff,
    NAND_CMD_NONE = 0xffffffffu,
};

// Status byte bits.
constexpr u8 NAND_STATUS_FAIL = 0x01;
constexpr u8 NAND_STATUS_READY = 0x40;
constexpr u8 NAND_STATUS_WP = 0x80;  // set: not write protected

// Control bits of cmd_ctrl.
constexpr unsigned NAND_NCE = 0x01;
constexpr unsigned NAND_CLE = 0x02;
constexpr unsigned NAND_ALE = 0x04;
constexpr unsigned NAND_CTRL_CHANGE = 0x80;

// `options` bits.
constexpr u32 NAND_OPT_BUS16 = 0x2;
constexpr u32 NAND_OPT_CACHE_PROGRAM = 0x8;
constexpr u32 NAND_OPT_READY_AFTER_READ = 0x100;
constexpr u32 NAND_OPT_NO_SUBPAGE_WRITE = 0x200;
constexpr u32 NAND_OPT_NO_WP_STATUS = 0x400;
constexpr u32 NAND_OPT_ROM = 0x800;
constexpr u32 NAND_OPT_SUBPAGE_READ = 0x1000;
constexpr u32 NAND_OPT_SKIP_BBT_SCAN = 0x10000;
constexpr u32 NAND_OPT_OWN_BUFFERS = 0x20000;
constexpr u32 NAND_OPT_SILENT_NODEV = 0x40000;
constexpr u32 NAND_OPT_AUTO_BUS_OR_BOUNCE = 0x80000;

// Bad-block option bits (descriptors and `bad_block_options`).
constexpr u32 BBT_NRBITS_MSK = 0x0f;
constexpr u32 BBT_LASTBLOCK = 0x10;
constexpr u32 BBT_ABSPAGE = 0x20;
constexpr u32 BBT_PERCHIP = 0x80;
constexpr u32 BBT_VERSION = 0x100;
constexpr u32 BBT_CREATE = 0x200;
constexpr u32 BBT_CREATE_EMPTY = 0x400;
constexpr u32 BBT_WRITE = 0x2000;
constexpr u32 BBT_SAVECONTENT = 0x4000;
constexpr u32 BBT_SCAN_2ND_PAGE = 0x8000;
constexpr u32 BBT_SCAN_LAST_PAGE = 0x10000;
constexpr u32 BBT_USE_FLASH = 0x20000;
constexpr u32 BBT_NO_OOB = 0x40000;
constexpr u32 BBT_NO_OOB_BBM = 0x80000;
constexpr u32 BBT_DYNAMICSTRUCT = 0x80000000;

// ECC modes.
enum : int {
    NAND_ECC_NONE = 0,
    NAND_ECC_SOFT = 1,
    NAND_ECC_HW = 2,
    NAND_ECC_HW_SYNDROME = 3,
    NAND_ECC_HW_OOB_FIRST = 4,
    NAND_ECC_SOFT_BCH = 5,
};

// hw_control modes.
enum : int { NAND_ECC_READ = 0, NAND_ECC_WRITE = 1, NAND_ECC_READSYN = 2 };

// Placement of ECC and free bytes in the spare area; the ECC-layout command
// of the character devices reports it.
struct nand_oob_free {
    u32 offset;
    u32 length;
};
struct nand_oob_layout {
    u32 ecc_byte_count;
    u32 ecc_positions[640];
    u32 free_bytes;
    nand_oob_free free_regions[32];
};

struct nand_ecc {
    int mode;
    int steps;
    int step_size;
    int bytes_per_step;
    int total_bytes;
    int strength;
    int prepad;
    int postpad;
    nand_oob_layout* layout;
    void* driver_data;
    void (*hw_control)(mtd_device* mtd, int mode);
    int (*calculate)(mtd_device* mtd, const u8* dat, u8* ecc_code);
    int (*correct)(mtd_device* mtd, u8* dat, u8* read_ecc, u8* calc_ecc);
    int (*read_page_raw)(mtd_device* mtd, nand_device* chip, u8* buf, int oob_required, int page);
    int (*write_page_raw)(mtd_device* mtd, nand_device* chip, const u8* buf, int oob_required);
    int (*read_page)(mtd_device* mtd, nand_device* chip, u8* buf, int oob_required, int page);
    int (*read_subpage)(mtd_device* mtd, nand_device* chip, u32 offs, u32 len, u8* buf, int page);
    int (*write_subpage)(mtd_device* mtd, nand_device* chip, u32 offset, u32 data_len, const u8* buf,
                         int oob_required);
    int (*write_page)(mtd_device* mtd, nand_device* chip, const u8* buf, int oob_required);
    int (*write_oob_raw)(mtd_device* mtd, nand_device* chip, int page);
    int (*read_oob_raw)(mtd_device* mtd, nand_device* chip, int page);
    int (*read_oob)(mtd_device* mtd, nand_device* chip, int page);
    int (*write_oob)(mtd_device* mtd, nand_device* chip, int page);
};

// ECC calculation area, ECC code area (oobsize each), then the page data
// buffer and its OOB buffer, in one allocation.
struct nand_page_buffers {
    u8* ecccalc;
    u8* ecccode;
    u8* databuf;
};

// The lock all chips of one controller share.
struct nand_controller {
    spinlock lock;  // guards: active and every chip's state
    nand_device* active;
    waitqueue_head wq;
};

// Where a bad-block table (or the factory marker) is found on flash.
struct nand_bbt_desc {
    u32 options;
    int pages[8];
    int offset;
    int version_offset;
    u8 version[8];
    int pattern_length;
    int max_blocks;
    int reserved_code;
    const u8* pattern;
};

struct nand_device {
    void* read_port;
    void* write_port;
    u8 (*read_byte)(mtd_device* mtd);
    u16 (*read_word)(mtd_device* mtd);
    void (*write_byte)(mtd_device* mtd, u8 byte);
    void (*write_buf)(mtd_device* mtd, const u8* buf, int len);
    void (*read_buf)(mtd_device* mtd, u8* buf, int len);
    void (*select_chip)(mtd_device* mtd, int chip);
    int (*block_bad)(mtd_device* mtd, loff_t ofs, int getchip);
    int (*block_markbad)(mtd_device* mtd, loff_t ofs);
    void (*cmd_ctrl)(mtd_device* mtd, int dat, unsigned ctrl);
    int (*size_from_id)(mtd_device* mtd, nand_device* chip, const u8* id_data);
    int (*ready)(mtd_device* mtd);
    void (*cmdfunc)(mtd_device* mtd, unsigned command, int column, int page_addr);
    int (*waitfunc)(mtd_device* mtd, nand_device* chip);
    int (*erase)(mtd_device* mtd, int page);
    int (*scan_bbt)(mtd_device* mtd);
    int (*extra_status)(mtd_device* mtd, nand_device* chip, int state, int status, int page);
    int (*write_page)(mtd_device* mtd, nand_device* chip, u32 offset, int data_len, const u8* buf,
                      int oob_required, int page, int cached, int raw);
    int (*onfi_set_features)(mtd_device* mtd, nand_device* chip, int feature_addr, u8* subfeature_param);
    int (*onfi_get_features)(mtd_device* mtd, nand_device* chip, int feature_addr, u8* subfeature_param);
    int (*setup_read_retry)(mtd_device* mtd, int retry_mode);
    int command_delay_us;
    u32 options;
    u32 bad_block_options;
    int page_shift;
    int block_shift;
    int bbt_block_shift;
    int chip_shift;
    int chip_count;
    u64 chip_size;
    int page_mask;
    int cached_page;
    u32 cached_page_bitflips;
    int subpage_size;
    u8 bits_per_cell;
    u16 required_ecc_strength;
    u16 required_ecc_step;
    int default_timing_mode;
    int bad_marker_offset;
    int bad_marker_min_bits;
    int onfi_version;
    int jedec_version;
    u8 param_page[512];
    int read_retry_modes;
    int state;
    u8* oob_buffer;
    nand_controller* controller;
    nand_ecc ecc;
    nand_page_buffers* buffers;
    nand_controller own_controller;
    u8* bbt;
    nand_bbt_desc* bbt_main;
    nand_bbt_desc* bbt_mirror;
    nand_bbt_desc* bad_marker_pattern;
    void* driver_data;
};

static inline nand_device* mtd_to_nand(mtd_device* mtd) { return static_cast<nand_device*>(mtd->driver_data); }

// A row of the chip table.
struct nand_id_entry {
    const char* name;
    u8 id[8];
    u32 pagesize;
    u32 chipsize;  // MiB
    u32 erasesize;
    u32 options;
    u16 id_len;
    u16 oobsize;
    u16 ecc_strength;
    u16 ecc_step;
    int onfi_timing_mode_default;
};
static_assert(sizeof(nand_id_entry) == 40);

struct nand_manufacturer {
    int id;
    const char* name;
};

// The asynchronous SDR timings of one ONFI timing mode, in picoseconds.
struct nand_sdr_timings {
    u32 tALH_min, tADL_min, tALS_min, tAR_min, tCEA_max, tCEH_min, tCH_min, tCHZ_max, tCLH_min, tCLR_min;
    u32 tCLS_min, tCOH_min, tCS_min, tDH_min, tDS_min, tFEAT_max, tIR_min, tITC_max, tRC_min, tREA_max;
    u32 tREH_min, tRHOH_min, tRHW_min, tRHZ_max, tRLOH_min, tRP_min, tRR_min;
    u64 tRST_max;
    u32 tWB_max, tWC_min, tWH_min, tWHR_min, tWP_min, tWW_min;
};
static_assert(sizeof(nand_sdr_timings) == 144);

extern const nand_id_entry nand_flash_ids[];
extern const nand_manufacturer nand_manuf_ids[];

extern "C" {
__must_check int nand_scan(mtd_device* mtd, int max_chips);
__must_check int nand_scan_ident(mtd_device* mtd, int max_chips, const nand_id_entry* table);
__must_check int nand_scan_tail(mtd_device* mtd);
void nand_release(mtd_device* mtd);
// Modes 0-5; ERR_PTR(-EINVAL) above.
const nand_sdr_timings* onfi_async_timing_mode_to_sdr_timings(int mode);

int nand_get_device(mtd_device* mtd, int new_state);
void nand_release_device(mtd_device* mtd);
int nand_erase_nand(mtd_device* mtd, erase_request* instr, int allowbbt);
int nand_check_wp(mtd_device* mtd);
void nand_wait_ready(mtd_device* mtd);
int nand_lock(mtd_device* mtd, loff_t ofs, u64 len);
int nand_unlock(mtd_device* mtd, loff_t ofs, u64 len);

// Bad-block table.
int nand_default_bbt(mtd_device* mtd);
int nand_scan_bbt(mtd_device* mtd, nand_bbt_desc* bd);
int nand_isbad_bbt(mtd_device* mtd, loff_t offs, int allowbbt);
int nand_isreserved_bbt(mtd_device* mtd, loff_t offs);
int nand_markbad_bbt(mtd_device* mtd, loff_t offs);
int nand_update_bbt(mtd_device* mtd, loff_t offs);

// Software Hamming ECC: 3 code bytes per 256 or 512 data bytes.
int nand_calculate_ecc(mtd_device* mtd, const u8* dat, u8* ecc_code);
int __nand_calculate_ecc(const u8* dat, u32 eccsize, u8* ecc_code);
int nand_correct_data(mtd_device* mtd, u8* dat, u8* read_ecc, u8* calc_ecc);
int __nand_correct_data(u8* dat, u8* read_ecc, u8* calc_ecc, u32 eccsize);
}
