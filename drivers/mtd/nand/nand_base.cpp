// The NAND core: identification of the chip, ECC set-up, and the page and
// spare-area reads and writes behind the flash device's operations.
#include <asm/io.h>
#include <asm/page.h>
#include <ulvek/bug.h>
#include <ulvek/crc16.h>
#include <ulvek/delay.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/leds.h>
#include <ulvek/log2.h>
#include <ulvek/mtd/rawnand.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "nand.h"

namespace {

// Built-in spare layouts by OOB size.
constinit nand_oob_layout nand_oob_8 = {3, {0, 1, 2}, 0, {{3, 2}, {6, 2}}};
constinit nand_oob_layout nand_oob_16 = {6, {0, 1, 2, 3, 6, 7}, 0, {{8, 8}}};
constinit nand_oob_layout nand_oob_64 = {24, {40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51,
                                              52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63}, 0, {{2, 38}}};
constinit nand_oob_layout nand_oob_128 = {
    48, {80,  81,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,
         96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111,
         112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127},
    0, {{2, 78}}};

// ---- default byte and buffer access through the data ports ----

u8 nand_read_byte(mtd_device* mtd) { return readb(mtd_to_nand(mtd)->read_port); }
u8 nand_read_byte16(mtd_device* mtd) { return static_cast<u8>(readw(mtd_to_nand(mtd)->read_port)); }
u16 nand_read_word(mtd_device* mtd) { return readw(mtd_to_nand(mtd)->read_port); }
void nand_write_buf(mtd_device* mtd, const u8* buf, int len) {
    iowrite8_rep(mtd_to_nand(mtd)->write_port, buf, len);
}
void nand_read_buf(mtd_device* mtd, u8* buf, int len) { ioread8_rep(mtd_to_nand(mtd)->read_port, buf, len); }
void nand_write_buf16(mtd_device* mtd, const u8* buf, int len) {
    iowrite16_rep(mtd_to_nand(mtd)->write_port, buf, len >> 1);
}
void nand_read_buf16(mtd_device* mtd, u8* buf, int len) {
    ioread16_rep(mtd_to_nand(mtd)->read_port, buf, len >> 1);
}
void nand_write_byte(mtd_device* mtd, u8 byte) { mtd_to_nand(mtd)->write_buf(mtd, &byte, 1); }
void nand_write_byte16(mtd_device* mtd, u8 byte) {
    u16 word = byte;
    mtd_to_nand(mtd)->write_buf(mtd, reinterpret_cast<const u8*>(&word), 2);
}

void nand_select_chip(mtd_device* mtd, int chipnr) {
    nand_device* chip = mtd_to_nand(mtd);
    if (chipnr == -1) chip->cmd_ctrl(mtd, static_cast<int>(NAND_CMD_NONE), NAND_CTRL_CHANGE);
    else BUG_ON(chipnr != 0);
}

void nand_set_defaults(nand_device* chip, bool bus16) {
    if (!chip->command_delay_us) chip->command_delay_us = 20;
    if (!chip->cmdfunc) chip->cmdfunc = nand_command;
    if (!chip->waitfunc) chip->waitfunc = nand_wait;
    if (!chip->select_chip) chip->select_chip = nand_select_chip;
    if (!chip->onfi_set_features) chip->onfi_set_features = nand_onfi_set_features;
    if (!chip->onfi_get_features) chip->onfi_get_features = nand_onfi_get_features;
    if (!chip->read_word) chip->read_word = nand_read_word;
    if (!chip->block_bad) chip->block_bad = nand_block_bad;
    if (!chip->block_markbad) chip->block_markbad = nand_default_block_markbad;
    if (!chip->scan_bbt) chip->scan_bbt = nand_default_bbt;
    if (!chip->read_byte || chip->read_byte == nand_read_byte) chip->read_byte = bus16 ? nand_read_byte16 : nand_read_byte;
    if (!chip->write_buf || chip->write_buf == nand_write_buf) chip->write_buf = bus16 ? nand_write_buf16 : nand_write_buf;
    if (!chip->write_byte || chip->write_byte == nand_write_byte) chip->write_byte = bus16 ? nand_write_byte16 : nand_write_byte;
    if (!chip->read_buf || chip->read_buf == nand_read_buf) chip->read_buf = bus16 ? nand_read_buf16 : nand_read_buf;
    if (!chip->controller) {
        chip->controller = &chip->own_controller;
        spin_lock_init(&chip->controller->lock);
        init_waitqueue_head(&chip->controller->wq);
    }
}

// ---- identification ----

// The ID's length: the shortest period it repeats with, else up to its
// last non-zero byte.
int nand_id_len(const u8* id, int arrlen) {
    int last_nonzero = -1;
    for (int i = arrlen - 1; i >= 0; i--)
        if (id[i]) {
            last_nonzero = i;
            break;
        }
    if (last_nonzero < 0) return 0;
    for (int period = 1; period < arrlen; period++) {
        bool repeats = true;
        for (int i = 0; i + period < arrlen; i++)
            if (id[i] != id[i + period]) {
                repeats = false;
                break;
            }
        if (repeats) return period;
    }
    return last_nonzero < arrlen - 1 ? last_nonzero + 1 : arrlen;
}

// Page, OOB and erase size (and bus width) from the extended ID bytes.
void nand_decode_ext_id(mtd_device* mtd, nand_device* chip, const u8* id, bool* bus16) {
    int id_len = nand_id_len(id, 8);
    chip->bits_per_cell = static_cast<u8>(((id[2] >> 2) & 3) + 1);
    u8 e = id[3];
    bool mlc = chip->bits_per_cell != 1;
    if (id[0] == 0xec && id_len == 6 && mlc && id[5]) {
        mtd->writesize = 2048u << (e & 3);
        static const u32 oob[] = {1024, 128, 218, 400, 436, 512, 640, 1024};
        mtd->oobsize = oob[((e >> 4) & 4) | ((e >> 2) & 3)];
        mtd->erasesize = (128u * 1024) << (((e >> 5) & 4) | ((e >> 4) & 3));
        *bus16 = false;
    } else if (id[0] == 0xad && id_len == 6 && mlc) {
        mtd->writesize = 2048u << (e & 3);
        static const u32 oob[] = {128, 224, 448, 64, 32, 16, 640, 640};
        mtd->oobsize = oob[((e >> 4) & 4) | ((e >> 2) & 3)];
        unsigned t = ((e >> 5) & 4) | ((e >> 4) & 3);
        mtd->erasesize = t < 3 ? (128u * 1024) << t : t == 3 ? 768u * 1024 : (64u * 1024) << t;
        *bus16 = false;
    } else {
        mtd->writesize = 1024u << (e & 3);
        mtd->oobsize = (8u << ((e >> 2) & 1)) * (mtd->writesize / 512);
        mtd->erasesize = (64u * 1024) << ((e >> 4) & 3);
        *bus16 = e & 0x40;
        if (id[0] == 0x98 && id_len >= 6 && !mlc && (id[5] & 7) == 6 && !(id[4] & 0x80))
            mtd->oobsize = 32 * mtd->writesize / 512;
    }
}

u16 onfi_crc16(u16 crc, const u8* p, size_t len) {
    while (len--) {
        crc ^= static_cast<u16>(*p++ << 8);
        for (int i = 0; i < 8; i++) crc = static_cast<u16>((crc << 1) ^ ((crc & 0x8000) ? 0x8005 : 0));
    }
    return crc;
}

// Manufacturer or model text: cut at its end, unprintable characters
// replaced, trailing spaces removed.
void sanitize_string(u8* s, size_t len) {
    s[len - 1] = 0;
    for (size_t i = 0; i < len - 1; i++)
        if (s[i] < ' ' || s[i] > 127) s[i] = '?';
    for (size_t i = strlen(reinterpret_cast<char*>(s)); i > 0 && s[i - 1] == ' '; i--) s[i - 1] = 0;
}

u32 le32_at(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }
u16 le16_at(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }

bool read_signature(mtd_device* mtd, nand_device* chip, int addr, const char* sig, int n) {
    chip->cmdfunc(mtd, NAND_CMD_READID, addr, -1);
    for (int i = 0; i < n; i++)
        if (chip->read_byte(mtd) != static_cast<u8>(sig[i])) return false;
    return true;
}

// Geometry from a parameter page (ONFI and JEDEC share the offsets). A
// page whose CRC holds but whose geometry no chip can have (a page size
// that is not a power of two from 512 bytes on, no pages, blocks or LUNs)
// is refused like a damaged one: every size below is derived from it.
bool param_geometry(mtd_device* mtd, nand_device* chip, const u8* p, bool* bus16,
                    const char* kind) {
    u32 page = le32_at(p + 80);
    if (page < 512 || !is_power_of_2(page) || !le32_at(p + 92) || !le32_at(p + 96) || !p[100]) {
        pr_err("nand: Could not find valid %s parameter page; aborting\n", kind);
        return false;
    }
    mtd->writesize = page;
    mtd->erasesize = (1u << ilog2(le32_at(p + 92))) * mtd->writesize;
    mtd->oobsize = le16_at(p + 84);
    chip->chip_size = static_cast<u64>(1u << ilog2(le32_at(p + 96))) * mtd->erasesize * p[100];
    chip->bits_per_cell = p[102];
    *bus16 = le16_at(p + 6) & 1;
    return true;
}

// Reads the parameter page into chip->param_page: the chip keeps several
// copies one after another, each ending in its CRC; the first good one wins.
bool read_param_page(mtd_device* mtd, nand_device* chip, int column, int len, const char* kind) {
    u8* p = chip->param_page;
    chip->cmdfunc(mtd, NAND_CMD_PARAM, column, -1);
    for (int i = 0; i < 3; i++) {
        chip->read_buf(mtd, p, len);
        if (onfi_crc16(0x4F4E, p, len - 2) == le16_at(p + len - 2)) return true;
    }
    pr_err("nand: Could not find valid %s parameter page; aborting\n", kind);
    return false;
}

// The ECC requirement of an ONFI 2.1+ chip from its extended parameter
// page, which follows the copies of the parameter page: a CRC over the
// rest, "EPPS", eight section descriptors (type, length in 16-byte units)
// and the sections from byte 32 on. Section type 2 gives the ECC bits and
// the codeword size as a power of two.
bool read_onfi_ext_ecc(mtd_device* mtd, nand_device* chip) {
    const u8* p = chip->param_page;
    int len = le16_at(p + 12) * 16;
    if (len < 32) return false;
    u8* ep = static_cast<u8*>(kmalloc(len, GFP_KERNEL));
    if (!ep) return false;
    chip->cmdfunc(mtd, NAND_CMD_PARAM, 0, -1);
    chip->cmdfunc(mtd, NAND_CMD_RNDOUT, 256 * p[14], -1);
    chip->read_buf(mtd, ep, len);
    bool ok = onfi_crc16(0x4F4E, ep + 2, len - 2) == le16_at(ep) && !memcmp(ep + 2, "EPPS", 4);
    const u8* ecc = nullptr;
    for (int i = 0, at = 32; ok && i < 8; i++) {
        int type = ep[16 + 2 * i], slen = ep[17 + 2 * i] * 16;
        if (type == 2) {
            if (at + 2 <= len) ecc = ep + at;
            break;
        }
        at += slen;
    }
    ok = ok && ecc && ecc[1];
    if (ok) {
        chip->required_ecc_strength = ecc[0];
        chip->required_ecc_step = static_cast<u16>(1u << ecc[1]);
    }
    kfree(ep);
    return ok;
}

bool nand_flash_detect_onfi(mtd_device* mtd, nand_device* chip, bool* bus16) {
    if (!read_signature(mtd, chip, 0x20, "ONFI", 4)) return false;
    u8* p = chip->param_page;
    if (!read_param_page(mtd, chip, 0, 256, "ONFI")) return false;
    u16 rev = le16_at(p + 4);
    int version = (rev & (1 << 5)) ? 23 : (rev & (1 << 4)) ? 22 : (rev & (1 << 3)) ? 21 : (rev & (1 << 2)) ? 20
                  : (rev & (1 << 1)) ? 10 : 0;
    if (!version) {
        pr_info("nand: unsupported ONFI version: %d\n", rev);
        return false;
    }
    if (!param_geometry(mtd, chip, p, bus16, "ONFI")) return false;
    chip->onfi_version = version;
    sanitize_string(p + 32, 12);
    sanitize_string(p + 44, 20);
    if (!mtd->name) mtd->name = reinterpret_cast<const char*>(p + 44);
    if (p[112] != 0xff) {
        chip->required_ecc_strength = p[112];
        chip->required_ecc_step = 512;
    } else if (version >= 21 && (le16_at(p + 6) & (1 << 7))) {
        if (mtd->writesize > 512 && chip->cmdfunc == nand_command) chip->cmdfunc = nand_command_lp;
        if (!read_onfi_ext_ecc(mtd, chip)) pr_warn("nand: Failed to detect ONFI extended param page\n");
    } else {
        pr_warn("nand: Could not retrieve ONFI ECC requirements\n");
    }
    if (p[64] == 0x2c && le16_at(p + 164)) {
        chip->read_retry_modes = p[180];
        chip->setup_read_retry = nand_setup_read_retry_micron;
    }
    return true;
}

bool nand_flash_detect_jedec(mtd_device* mtd, nand_device* chip, bool* bus16) {
    if (!read_signature(mtd, chip, 0x40, "JEDEC", 5)) return false;
    u8* p = chip->param_page;
    if (!read_param_page(mtd, chip, 0x40, 512, "JEDEC")) return false;
    u16 rev = le16_at(p + 4);
    int version = (rev & (1 << 2)) ? 10 : (rev & (1 << 1)) ? 1 : 0;
    if (!version) {
        pr_info("nand: unsupported JEDEC version: %d\n", rev);
        return false;
    }
    if (!param_geometry(mtd, chip, p, bus16, "JEDEC")) return false;
    chip->jedec_version = version;
    sanitize_string(p + 32, 12);
    sanitize_string(p + 44, 20);
    if (!mtd->name) mtd->name = reinterpret_cast<const char*>(p + 44);
    if (p[212] >= 9) {
        chip->required_ecc_strength = p[211];
        chip->required_ecc_step = static_cast<u16>(1u << p[212]);
    } else {
        pr_warn("nand: Invalid codeword size\n");
    }
    return true;
}

const char* manufacturer_name(int id) {
    int i = 0;
    for (; nand_manuf_ids[i].id; i++)
        if (nand_manuf_ids[i].id == id) break;
    return nand_manuf_ids[i].name;
}

int nand_get_flash_type(mtd_device* mtd, nand_device* chip, const nand_id_entry* table, int* maf_id, int* dev_id) {
    u8 id[8];
    chip->select_chip(mtd, 0);
    chip->cmdfunc(mtd, NAND_CMD_RESET, -1, -1);
    chip->cmdfunc(mtd, NAND_CMD_READID, 0x00, -1);
    *maf_id = chip->read_byte(mtd);
    *dev_id = chip->read_byte(mtd);
    chip->cmdfunc(mtd, NAND_CMD_READID, 0x00, -1);
    for (int i = 0; i < 8; i++) id[i] = chip->read_byte(mtd);
    if (id[0] != *maf_id || id[1] != *dev_id) {
        pr_info("nand: second ID read did not match %02x,%02x against %02x,%02x\n", *maf_id, *dev_id, id[0], id[1]);
        return -ENODEV;
    }
    if (!table) table = nand_flash_ids;

    const nand_id_entry* type = table;
    bool bus16 = chip->options & NAND_OPT_BUS16;
    bool found_full = false;
    for (; type->name; type++) {
        if (type->id_len) {
            if (strncmp(reinterpret_cast<const char*>(type->id), reinterpret_cast<const char*>(id), type->id_len) == 0) {
                mtd->writesize = type->pagesize;
                mtd->erasesize = type->erasesize;
                mtd->oobsize = type->oobsize;
                chip->bits_per_cell = static_cast<u8>(((id[2] >> 2) & 3) + 1);
                chip->chip_size = static_cast<u64>(type->chipsize) << 20;
                chip->options |= type->options;
                chip->required_ecc_strength = type->ecc_strength;
                chip->required_ecc_step = type->ecc_step;
                chip->default_timing_mode = type->onfi_timing_mode_default;
                bus16 = type->options & NAND_OPT_BUS16;
                if (!mtd->name) mtd->name = type->name;
                found_full = true;
                break;
            }
        } else if (*dev_id == type->id[1]) {
            break;
        }
    }

    bool detected_by_page = false;
    if (!found_full) {
        chip->onfi_version = 0;
        if (!type->name || !type->pagesize) {
            if (nand_flash_detect_onfi(mtd, chip, &bus16) || nand_flash_detect_jedec(mtd, chip, &bus16))
                detected_by_page = true;
        }
        if (!detected_by_page) {
            if (!type->name) return -ENODEV;
            if (!mtd->name) mtd->name = type->name;
            chip->chip_size = static_cast<u64>(type->chipsize) << 20;
            if (!type->pagesize && chip->size_from_id) {
                bus16 = chip->size_from_id(mtd, chip, id);
            } else if (!type->pagesize) {
                nand_decode_ext_id(mtd, chip, id, &bus16);
            } else {
                mtd->writesize = type->pagesize;
                mtd->erasesize = type->erasesize;
                mtd->oobsize = mtd->writesize / 32;
                chip->bits_per_cell = 1;
                bus16 = type->options & NAND_OPT_BUS16;
                if (*maf_id == 0x01 && id[4] && !id[5] && !id[6] && !id[7] && mtd->writesize == 512) {
                    mtd->erasesize = (128u * 1024) << ((id[3] & 3) << 1);
                }
            }
            chip->options |= type->options;
            if (!type->pagesize && *maf_id != 0xec) chip->options &= ~NAND_OPT_CACHE_PROGRAM;
        }
    }

    const char* maf_name = manufacturer_name(*maf_id);
    if (chip->options & NAND_OPT_AUTO_BUS_OR_BOUNCE) {
        WARN_ON(chip->options & NAND_OPT_BUS16);
        if (bus16) chip->options |= NAND_OPT_BUS16;
        nand_set_defaults(chip, bus16);
    } else if (bus16 != static_cast<bool>(chip->options & NAND_OPT_BUS16)) {
        pr_info("nand: device found, Manufacturer ID: 0x%02x, Chip ID: 0x%02x\n", *maf_id, *dev_id);
        pr_info("nand: %s %s\n", maf_name, mtd->name);
        pr_warn("nand: bus width %d instead %d bit\n", (chip->options & NAND_OPT_BUS16) ? 16 : 8, bus16 ? 16 : 8);
        return -EINVAL;
    }

    chip->bad_marker_offset = (mtd->writesize > 512 || (chip->options & NAND_OPT_BUS16)) ? 0 : 5;
    if (chip->bits_per_cell != 1 && (*maf_id == 0xec || *maf_id == 0xad))
        chip->bad_block_options |= BBT_SCAN_LAST_PAGE;
    else if ((chip->bits_per_cell == 1 && (*maf_id == 0xec || *maf_id == 0xad || *maf_id == 0x98 ||
                                           *maf_id == 0x01 || *maf_id == 0xc2)) ||
             (*maf_id == 0x2c && mtd->writesize == 2048))
        chip->bad_block_options |= BBT_SCAN_2ND_PAGE;

    chip->page_shift = __builtin_ffs(static_cast<int>(mtd->writesize)) - 1;
    chip->page_mask = static_cast<int>((chip->chip_size >> chip->page_shift) - 1);
    chip->bbt_block_shift = chip->block_shift = __builtin_ffs(static_cast<int>(mtd->erasesize)) - 1;
    chip->chip_shift = __builtin_ffsll(static_cast<long long>(chip->chip_size)) - 1;
    chip->bad_marker_min_bits = 8;
    chip->erase = single_erase;
    if (mtd->writesize > 512 && chip->cmdfunc == nand_command) chip->cmdfunc = nand_command_lp;

    pr_info("nand: device found, Manufacturer ID: 0x%02x, Chip ID: 0x%02x\n", *maf_id, *dev_id);
    pr_info("nand: %s %s\n", maf_name,
            chip->onfi_version || chip->jedec_version ? reinterpret_cast<const char*>(chip->param_page + 44)
                                                       : type->name);
    pr_info("nand: %d MiB, %s, erase size: %d KiB, page size: %d, OOB size: %d\n",
            static_cast<int>(chip->chip_size >> 20), chip->bits_per_cell == 1 ? "SLC" : "MLC",
            static_cast<int>(mtd->erasesize >> 10), static_cast<int>(mtd->writesize), static_cast<int>(mtd->oobsize));
    return 0;
}

// ---- page callbacks ----

int nand_read_page_raw(mtd_device* mtd, nand_device* chip, u8* buf, int oob_required, int) {
    chip->read_buf(mtd, buf, static_cast<int>(mtd->writesize));
    if (oob_required) chip->read_buf(mtd, chip->oob_buffer, static_cast<int>(mtd->oobsize));
    return 0;
}

int nand_write_page_raw(mtd_device* mtd, nand_device* chip, const u8* buf, int oob_required) {
    chip->write_buf(mtd, buf, static_cast<int>(mtd->writesize));
    if (oob_required) chip->write_buf(mtd, chip->oob_buffer, static_cast<int>(mtd->oobsize));
    return 0;
}

// Counts one step's correction outcome and keeps the most bits of any step.
void count_step(mtd_device* mtd, int stat, unsigned* max_bitflips) {
    if (stat < 0) {
        mtd->ecc_stats.failed++;
    } else {
        mtd->ecc_stats.corrected += static_cast<u32>(stat);
        *max_bitflips = max(*max_bitflips, static_cast<unsigned>(stat));
    }
}

// The codes of nsteps steps from first_step on, out of the spare buffer.
u8* gather_codes(nand_device* chip, int first_step, int nsteps) {
    u8* ecc_code = chip->buffers->ecccode;
    u32* pos = chip->ecc.layout->ecc_positions;
    int bytes = chip->ecc.bytes_per_step;
    for (int i = 0; i < nsteps * bytes; i++) ecc_code[i] = chip->oob_buffer[pos[first_step * bytes + i]];
    return ecc_code;
}

// Corrects each step against the codes gathered from the spare area;
// counts failures and corrections, returns the most bits of any step.
int correct_steps(mtd_device* mtd, nand_device* chip, u8* p, int first_step, int nsteps, u8* ecc_calc) {
    u8* ecc_code = gather_codes(chip, first_step, nsteps);
    int bytes = chip->ecc.bytes_per_step;
    unsigned max_bitflips = 0;
    for (int i = 0; i < nsteps; i++, p += chip->ecc.step_size)
        count_step(mtd, chip->ecc.correct(mtd, p, &ecc_code[i * bytes], &ecc_calc[i * bytes]), &max_bitflips);
    return static_cast<int>(max_bitflips);
}

int nand_read_page_swecc(mtd_device* mtd, nand_device* chip, u8* buf, int, int page) {
    u8* ecc_calc = chip->buffers->ecccalc;
    chip->ecc.read_page_raw(mtd, chip, buf, 1, page);
    u8* p = buf;
    for (int i = 0; i < chip->ecc.steps; i++, p += chip->ecc.step_size)
        chip->ecc.calculate(mtd, p, &ecc_calc[i * chip->ecc.bytes_per_step]);
    return correct_steps(mtd, chip, buf, 0, chip->ecc.steps, ecc_calc);
}

void place_codes(nand_device* chip, const u8* ecc_calc) {
    for (int i = 0; i < chip->ecc.total_bytes; i++) chip->oob_buffer[chip->ecc.layout->ecc_positions[i]] = ecc_calc[i];
}

int nand_write_page_swecc(mtd_device* mtd, nand_device* chip, const u8* buf, int) {
    u8* ecc_calc = chip->buffers->ecccalc;
    const u8* p = buf;
    for (int i = 0; i < chip->ecc.steps; i++, p += chip->ecc.step_size)
        chip->ecc.calculate(mtd, p, &ecc_calc[i * chip->ecc.bytes_per_step]);
    place_codes(chip, ecc_calc);
    return chip->ecc.write_page_raw(mtd, chip, buf, 1);
}

int nand_read_page_hwecc(mtd_device* mtd, nand_device* chip, u8* buf, int, int) {
    u8* ecc_calc = chip->buffers->ecccalc;
    u8* p = buf;
    for (int i = 0; i < chip->ecc.steps; i++, p += chip->ecc.step_size) {
        chip->ecc.hw_control(mtd, NAND_ECC_READ);
        chip->read_buf(mtd, p, chip->ecc.step_size);
        chip->ecc.calculate(mtd, p, &ecc_calc[i * chip->ecc.bytes_per_step]);
    }
    chip->read_buf(mtd, chip->oob_buffer, static_cast<int>(mtd->oobsize));
    return correct_steps(mtd, chip, buf, 0, chip->ecc.steps, ecc_calc);
}

int nand_write_page_hwecc(mtd_device* mtd, nand_device* chip, const u8* buf, int) {
    u8* ecc_calc = chip->buffers->ecccalc;
    const u8* p = buf;
    for (int i = 0; i < chip->ecc.steps; i++, p += chip->ecc.step_size) {
        chip->ecc.hw_control(mtd, NAND_ECC_WRITE);
        chip->write_buf(mtd, p, chip->ecc.step_size);
        chip->ecc.calculate(mtd, p, &ecc_calc[i * chip->ecc.bytes_per_step]);
    }
    place_codes(chip, ecc_calc);
    chip->write_buf(mtd, chip->oob_buffer, static_cast<int>(mtd->oobsize));
    return 0;
}

int nand_write_subpage_hwecc(mtd_device* mtd, nand_device* chip, u32 offset, u32 data_len, const u8* buf,
                             int oob_required) {
    u8* ecc_calc = chip->buffers->ecccalc;
    int step = chip->ecc.step_size, bytes = chip->ecc.bytes_per_step;
    u32 oob_share = mtd->oobsize / static_cast<u32>(chip->ecc.steps);
    u32 start = offset / static_cast<u32>(step), end = (offset + data_len - 1) / static_cast<u32>(step);
    u8* oob = chip->oob_buffer;
    for (u32 s = 0; s < static_cast<u32>(chip->ecc.steps); s++) {
        chip->ecc.hw_control(mtd, NAND_ECC_WRITE);
        chip->write_buf(mtd, buf, step);
        if (s < start || s > end) {
            memset(&ecc_calc[s * bytes], 0xff, static_cast<size_t>(bytes));
            memset(oob, 0xff, oob_share);
        } else {
            chip->ecc.calculate(mtd, buf, &ecc_calc[s * bytes]);
            if (!oob_required) memset(oob, 0xff, oob_share);
        }
        buf += step;
        oob += oob_share;
    }
    place_codes(chip, ecc_calc);
    chip->write_buf(mtd, chip->oob_buffer, static_cast<int>(mtd->oobsize));
    return 0;
}

// The steps covering [offs, offs + len) of the page, with their codes.
int nand_read_subpage(mtd_device* mtd, nand_device* chip, u32 offs, u32 len, u8* buf, int) {
    int step = chip->ecc.step_size, bytes = chip->ecc.bytes_per_step;
    int s = static_cast<int>(offs) / step, e = static_cast<int>(offs + len - 1) / step, n = e - s + 1;
    int data_col = s * step;
    if (s > 0) chip->cmdfunc(mtd, NAND_CMD_RNDOUT, data_col, -1);
    u8* p = buf + data_col;
    chip->read_buf(mtd, p, n * step);
    u8* ecc_calc = chip->buffers->ecccalc;
    for (int i = 0; i < n; i++) chip->ecc.calculate(mtd, p + i * step, &ecc_calc[i * bytes]);
    // The codes of these steps: read only them when they are consecutive.
    u32* pos = chip->ecc.layout->ecc_positions;
    bool gaps = false;
    for (int i = 0; i < n * bytes - 1; i++)
        if (pos[s * bytes + i] + 1 != pos[s * bytes + i + 1]) {
            gaps = true;
            break;
        }
    if (gaps) {
        chip->cmdfunc(mtd, NAND_CMD_RNDOUT, static_cast<int>(mtd->writesize), -1);
        chip->read_buf(mtd, chip->oob_buffer, static_cast<int>(mtd->oobsize));
    } else {
        u32 first = pos[s * bytes];
        int aligned_len = n * bytes;
        if (chip->options & NAND_OPT_BUS16) {
            if (first & 1) {
                first--;
                aligned_len++;
            }
            if ((first + static_cast<u32>(aligned_len)) & 1) aligned_len++;
        }
        chip->cmdfunc(mtd, NAND_CMD_RNDOUT, static_cast<int>(mtd->writesize + first), -1);
        chip->read_buf(mtd, &chip->oob_buffer[first], aligned_len);
    }
    return correct_steps(mtd, chip, p, s, n, ecc_calc);
}

int nand_read_oob_std(mtd_device* mtd, nand_device* chip, int page) {
    chip->cmdfunc(mtd, NAND_CMD_READOOB, 0, page);
    chip->read_buf(mtd, chip->oob_buffer, static_cast<int>(mtd->oobsize));
    return 0;
}

int nand_write_oob_std(mtd_device* mtd, nand_device* chip, int page) {
    chip->cmdfunc(mtd, NAND_CMD_SEQIN, static_cast<int>(mtd->writesize), page);
    chip->write_buf(mtd, chip->oob_buffer, static_cast<int>(mtd->oobsize));
    chip->cmdfunc(mtd, NAND_CMD_PAGEPROG, -1, -1);
    return (chip->waitfunc(mtd, chip) & NAND_STATUS_FAIL) ? -EIO : 0;
}

// Engines that need the stored code before the data: the spare area is
// read first, then each step is checked as it streams in.
int nand_read_page_hwecc_oob_first(mtd_device* mtd, nand_device* chip, u8* buf, int, int page) {
    u8* ecc_calc = chip->buffers->ecccalc;
    int bytes = chip->ecc.bytes_per_step;
    chip->cmdfunc(mtd, NAND_CMD_READOOB, 0, page);
    chip->read_buf(mtd, chip->oob_buffer, static_cast<int>(mtd->oobsize));
    chip->cmdfunc(mtd, NAND_CMD_READ0, 0, page);
    u8* ecc_code = gather_codes(chip, 0, chip->ecc.steps);
    unsigned max_bitflips = 0;
    u8* p = buf;
    for (int i = 0; i < chip->ecc.steps; i++, p += chip->ecc.step_size) {
        chip->ecc.hw_control(mtd, NAND_ECC_READ);
        chip->read_buf(mtd, p, chip->ecc.step_size);
        chip->ecc.calculate(mtd, p, &ecc_calc[i * bytes]);
        count_step(mtd, chip->ecc.correct(mtd, p, &ecc_code[i * bytes], &ecc_calc[i * bytes]), &max_bitflips);
    }
    return static_cast<int>(max_bitflips);
}

// The interleaved layout: each step's data is followed in the page by its
// pre-pad, ECC bytes and post-pad, and the rest of the spare area comes
// last; the spare buffer holds the pads and codes in that order.
// The bytes of the spare buffer after the steps' chunks.
int syndrome_rest(mtd_device* mtd, nand_device* chip, const u8* oob) {
    return static_cast<int>(mtd->oobsize) - static_cast<int>(oob - chip->oob_buffer);
}

template <bool Read>
void syndrome_xfer(mtd_device* mtd, nand_device* chip, u8* oob, int len) {
    if (len <= 0) return;
    if (Read) chip->read_buf(mtd, oob, len);
    else chip->write_buf(mtd, oob, len);
}

template <bool Read, typename Buf>
int page_raw_syndrome(mtd_device* mtd, nand_device* chip, Buf buf) {
    const nand_ecc& ecc = chip->ecc;
    u8* oob = chip->oob_buffer;
    for (int i = 0; i < ecc.steps; i++, buf += ecc.step_size) {
        if constexpr (Read) chip->read_buf(mtd, buf, ecc.step_size);
        else chip->write_buf(mtd, buf, ecc.step_size);
        int chunk = ecc.prepad + ecc.bytes_per_step + ecc.postpad;
        syndrome_xfer<Read>(mtd, chip, oob, chunk);
        oob += chunk;
    }
    syndrome_xfer<Read>(mtd, chip, oob, syndrome_rest(mtd, chip, oob));
    return 0;
}

int nand_read_page_raw_syndrome(mtd_device* mtd, nand_device* chip, u8* buf, int, int) {
    return page_raw_syndrome<true>(mtd, chip, buf);
}

int nand_write_page_raw_syndrome(mtd_device* mtd, nand_device* chip, const u8* buf, int) {
    return page_raw_syndrome<false>(mtd, chip, buf);
}

int nand_read_page_syndrome(mtd_device* mtd, nand_device* chip, u8* buf, int, int) {
    const nand_ecc& ecc = chip->ecc;
    u8* oob = chip->oob_buffer;
    unsigned max_bitflips = 0;
    for (int i = 0; i < ecc.steps; i++, buf += ecc.step_size) {
        ecc.hw_control(mtd, NAND_ECC_READ);
        chip->read_buf(mtd, buf, ecc.step_size);
        syndrome_xfer<true>(mtd, chip, oob, ecc.prepad);
        oob += ecc.prepad;
        // The engine works out the syndrome from the code bytes as they pass.
        ecc.hw_control(mtd, NAND_ECC_READSYN);
        chip->read_buf(mtd, oob, ecc.bytes_per_step);
        count_step(mtd, ecc.correct(mtd, buf, oob, nullptr), &max_bitflips);
        oob += ecc.bytes_per_step;
        syndrome_xfer<true>(mtd, chip, oob, ecc.postpad);
        oob += ecc.postpad;
    }
    syndrome_xfer<true>(mtd, chip, oob, syndrome_rest(mtd, chip, oob));
    return static_cast<int>(max_bitflips);
}

int nand_write_page_syndrome(mtd_device* mtd, nand_device* chip, const u8* buf, int) {
    const nand_ecc& ecc = chip->ecc;
    u8* oob = chip->oob_buffer;
    for (int i = 0; i < ecc.steps; i++, buf += ecc.step_size) {
        ecc.hw_control(mtd, NAND_ECC_WRITE);
        chip->write_buf(mtd, buf, ecc.step_size);
        syndrome_xfer<false>(mtd, chip, oob, ecc.prepad);
        oob += ecc.prepad;
        ecc.calculate(mtd, buf, oob);
        chip->write_buf(mtd, oob, ecc.bytes_per_step);
        oob += ecc.bytes_per_step;
        syndrome_xfer<false>(mtd, chip, oob, ecc.postpad);
        oob += ecc.postpad;
    }
    syndrome_xfer<false>(mtd, chip, oob, syndrome_rest(mtd, chip, oob));
    return 0;
}

// The spare bytes of an interleaved page, chunk by chunk, then the rest.
int nand_read_oob_syndrome(mtd_device* mtd, nand_device* chip, int page) {
    const nand_ecc& ecc = chip->ecc;
    int chunk = ecc.prepad + ecc.bytes_per_step + ecc.postpad;
    int length = static_cast<int>(mtd->oobsize);
    u8* oob = chip->oob_buffer;
    chip->cmdfunc(mtd, NAND_CMD_READ0, ecc.step_size, page);
    for (int i = 0; i < ecc.steps; i++) {
        if (i) {
            int pos = ecc.step_size + i * (ecc.step_size + chunk);
            if (mtd->writesize > 512) chip->cmdfunc(mtd, NAND_CMD_RNDOUT, pos, -1);
            else chip->cmdfunc(mtd, NAND_CMD_READ0, pos, page);
        }
        int n = min(length, chunk);
        chip->read_buf(mtd, oob, n);
        oob += n;
        length -= n;
    }
    syndrome_xfer<true>(mtd, chip, oob, length);
    return 0;
}

int nand_write_oob_syndrome(mtd_device* mtd, nand_device* chip, int page) {
    const nand_ecc& ecc = chip->ecc;
    int chunk = ecc.prepad + ecc.bytes_per_step + ecc.postpad;
    int length = static_cast<int>(mtd->oobsize), steps = ecc.steps, pos = ecc.step_size;
    u8* oob = chip->oob_buffer;
    // Without pads the spare bytes go in one piece after the last step.
    if (!ecc.prepad && !ecc.postpad) {
        pos = steps * (ecc.step_size + chunk);
        steps = 0;
    }
    chip->cmdfunc(mtd, NAND_CMD_SEQIN, pos, page);
    for (int i = 0; i < steps; i++) {
        if (i) {
            if (mtd->writesize <= 512) {
                // Small pages take no column change: pad over the data.
                static constexpr u8 ones[4] = {0xff, 0xff, 0xff, 0xff};
                for (int fill = ecc.step_size; fill > 0; fill -= 4) chip->write_buf(mtd, ones, min(fill, 4));
            } else {
                chip->cmdfunc(mtd, NAND_CMD_RNDIN, ecc.step_size + i * (ecc.step_size + chunk), -1);
            }
        }
        int n = min(length, chunk);
        chip->write_buf(mtd, oob, n);
        oob += n;
        length -= n;
    }
    syndrome_xfer<false>(mtd, chip, oob, length);
    chip->cmdfunc(mtd, NAND_CMD_PAGEPROG, -1, -1);
    return (chip->waitfunc(mtd, chip) & NAND_STATUS_FAIL) ? -EIO : 0;
}

int nand_write_page(mtd_device* mtd, nand_device* chip, u32 offset, int data_len, const u8* buf, int oob_required,
                    int page, int, int raw) {
    bool subpage = !(chip->options & NAND_OPT_NO_SUBPAGE_WRITE) && chip->ecc.write_subpage &&
                   (offset || data_len < static_cast<int>(mtd->writesize));
    chip->cmdfunc(mtd, NAND_CMD_SEQIN, 0x00, page);
    int status;
    if (raw) status = chip->ecc.write_page_raw(mtd, chip, buf, oob_required);
    else if (subpage) status = chip->ecc.write_subpage(mtd, chip, offset, static_cast<u32>(data_len), buf, oob_required);
    else status = chip->ecc.write_page(mtd, chip, buf, oob_required);
    if (status < 0) return status;
    chip->cmdfunc(mtd, NAND_CMD_PAGEPROG, -1, -1);
    status = chip->waitfunc(mtd, chip);
    if ((status & NAND_STATUS_FAIL) && chip->extra_status)
        status = chip->extra_status(mtd, chip, FLASH_WRITING, status, page);
    return (status & NAND_STATUS_FAIL) ? -EIO : 0;
}

// ---- spare-area transfer to and from the caller ----

// Copies len bytes between a caller's buffer and the free regions of the
// chip's spare buffer, starting offset bytes into the free space: into the
// spare buffer when ToSpare, out of it otherwise. Returns the caller's
// buffer past what was copied.
template <bool ToSpare>
u8* oob_auto_copy(nand_device* chip, u8* oob, size_t len, u32 offset) {
    for (nand_oob_free* free = chip->ecc.layout->free_regions; free->length && len; free++) {
        if (offset >= free->length) {
            offset -= free->length;
            continue;
        }
        u32 boffs = free->offset + offset;
        size_t bytes = min<size_t>(len, free->length - offset);
        offset = 0;
        if (ToSpare)
            memcpy(chip->oob_buffer + boffs, oob, bytes);
        else
            memcpy(oob, chip->oob_buffer + boffs, bytes);
        oob += bytes;
        len -= bytes;
    }
    return oob;
}

u8* nand_transfer_oob(nand_device* chip, u8* oob, mtd_oob_request* ops, size_t len) {
    switch (ops->mode) {
    case OOB_PLACE:
    case OOB_RAW:
        memcpy(oob, chip->oob_buffer + ops->oob_offset, len);
        return oob + len;
    case OOB_AUTO: return oob_auto_copy<false>(chip, oob, len, ops->oob_offset);
    default: BUG();
    }
}

u8* nand_fill_oob(mtd_device* mtd, u8* oob, size_t len, mtd_oob_request* ops) {
    nand_device* chip = mtd_to_nand(mtd);
    memset(chip->oob_buffer, 0xff, mtd->oobsize);
    switch (ops->mode) {
    case OOB_PLACE:
    case OOB_RAW:
        memcpy(chip->oob_buffer + ops->oob_offset, oob, len);
        return oob + len;
    case OOB_AUTO: return oob_auto_copy<true>(chip, oob, len, ops->oob_offset);
    default: BUG();
    }
}

u32 oob_limit(mtd_device* mtd, const mtd_oob_request* ops) {
    return ops->mode == OOB_AUTO ? mtd->oob_available : mtd->oobsize;
}

// The caller's buffer is used directly only when it is in the direct map.
bool needs_bounce(nand_device* chip, const u8* buf) {
    return (chip->options & NAND_OPT_AUTO_BUS_OR_BOUNCE) && !__virt_addr_valid(buf);
}

int nand_setup_retry(mtd_device* mtd, nand_device* chip, int mode) {
    if (mode >= chip->read_retry_modes) return -EINVAL;
    if (!chip->setup_read_retry) return -EOPNOTSUPP;
    return chip->setup_read_retry(mtd, mode);
}

int nand_do_read_ops(mtd_device* mtd, loff_t from, mtd_oob_request* ops) {
    nand_device* chip = mtd_to_nand(mtd);
    int chipnr = static_cast<int>(from >> chip->chip_shift);
    chip->select_chip(mtd, chipnr);
    int realpage = static_cast<int>(from >> chip->page_shift);
    int page = realpage & chip->page_mask;
    u32 col = static_cast<u32>(from & (mtd->writesize - 1));
    u8* buf = ops->data_buffer;
    u8* oob = ops->oob_buffer;
    u32 oobreadlen = ops->oob_length;
    u32 max_oobsize = oob_limit(mtd, ops);
    u32 readlen = ops->length;
    bool oob_required = oob != nullptr;
    u32 stats_failed = mtd->ecc_stats.failed;
    unsigned max_bitflips = 0;
    int retry_mode = 0;
    bool ecc_fail = false;
    int ret = 0;

    while (true) {
        u32 bytes = min<u32>(mtd->writesize - col, readlen);
        bool aligned = bytes == mtd->writesize;
        bool bounce = !aligned || needs_bounce(chip, buf);
        if (realpage != chip->cached_page || oob) {
            u8* bufpoi = bounce ? chip->buffers->databuf : buf;
        read_retry:
            chip->cmdfunc(mtd, NAND_CMD_READ0, 0x00, page);
            if (ops->mode == OOB_RAW)
                ret = chip->ecc.read_page_raw(mtd, chip, bufpoi, oob_required, page);
            else if (!aligned && (chip->options & NAND_OPT_SUBPAGE_READ) && !oob)
                ret = chip->ecc.read_subpage(mtd, chip, col, bytes, bufpoi, page);
            else
                ret = chip->ecc.read_page(mtd, chip, bufpoi, oob_required, page);
            if (ret < 0) {
                if (bounce) chip->cached_page = -1;
                break;
            }
            max_bitflips = max(max_bitflips, static_cast<unsigned>(ret));
            if (bounce) {
                if (!(chip->options & NAND_OPT_SUBPAGE_READ) && !oob && mtd->ecc_stats.failed == stats_failed &&
                    ops->mode != OOB_RAW) {
                    chip->cached_page = realpage;
                    chip->cached_page_bitflips = static_cast<u32>(ret);
                } else {
                    chip->cached_page = -1;
                }
                memcpy(buf, chip->buffers->databuf + col, bytes);
            }
            if (oob) {
                u32 toread = min(oobreadlen, max_oobsize);
                if (toread) {
                    oob = nand_transfer_oob(chip, oob, ops, toread);
                    oobreadlen -= toread;
                }
            }
            if (chip->options & NAND_OPT_READY_AFTER_READ) {
                if (!chip->ready) __udelay(static_cast<unsigned long>(chip->command_delay_us));
                else nand_wait_ready(mtd);
            }
            if (mtd->ecc_stats.failed != stats_failed) {
                if (retry_mode + 1 < chip->read_retry_modes) {
                    retry_mode++;
                    ret = nand_setup_retry(mtd, chip, retry_mode);
                    if (ret < 0) break;
                    mtd->ecc_stats.failed = stats_failed;
                    goto read_retry;
                }
                ecc_fail = true;
            }
            buf += bytes;
        } else {
            memcpy(buf, chip->buffers->databuf + col, bytes);
            buf += bytes;
            max_bitflips = max(max_bitflips, chip->cached_page_bitflips);
        }
        readlen -= bytes;
        if (retry_mode) {
            ret = nand_setup_retry(mtd, chip, 0);
            if (ret < 0) break;
            retry_mode = 0;
        }
        if (!readlen) break;
        col = 0;
        realpage++;
        page = realpage & chip->page_mask;
        if (!page) {
            chipnr++;
            chip->select_chip(mtd, -1);
            chip->select_chip(mtd, chipnr);
        }
    }
    chip->select_chip(mtd, -1);
    ops->returned_length = ops->length - readlen;
    if (oob) ops->oob_returned_length = ops->oob_length - oobreadlen;
    if (ret < 0) return ret;
    if (ecc_fail) return -EBADMSG;
    return static_cast<int>(max_bitflips);
}

int nand_do_read_oob(mtd_device* mtd, loff_t from, mtd_oob_request* ops) {
    nand_device* chip = mtd_to_nand(mtd);
    u32 len = oob_limit(mtd, ops);
    if (ops->oob_offset >= len) return -EINVAL;
    if (from >= static_cast<loff_t>(mtd->size) ||
        ops->oob_offset + ops->oob_length >
            ((mtd->size >> chip->page_shift) - static_cast<u64>(from >> chip->page_shift)) * len)
        return -EINVAL;
    u32 stats_corrected = mtd->ecc_stats.corrected, stats_failed = mtd->ecc_stats.failed;
    int chipnr = static_cast<int>(from >> chip->chip_shift);
    chip->select_chip(mtd, chipnr);
    int realpage = static_cast<int>(from >> chip->page_shift);
    int page = realpage & chip->page_mask;
    u32 readlen = ops->oob_length;
    u8* buf = ops->oob_buffer;
    int ret = 0;
    while (true) {
        ret = ops->mode == OOB_RAW ? chip->ecc.read_oob_raw(mtd, chip, page) : chip->ecc.read_oob(mtd, chip, page);
        if (ret < 0) break;
        u32 n = min(len, readlen);
        buf = nand_transfer_oob(chip, buf, ops, n);
        if (chip->options & NAND_OPT_READY_AFTER_READ) {
            if (!chip->ready) __udelay(static_cast<unsigned long>(chip->command_delay_us));
            else nand_wait_ready(mtd);
        }
        readlen -= n;
        if (!readlen) break;
        realpage++;
        page = realpage & chip->page_mask;
        if (!page) {
            chipnr++;
            chip->select_chip(mtd, -1);
            chip->select_chip(mtd, chipnr);
        }
    }
    chip->select_chip(mtd, -1);
    ops->oob_returned_length = ops->oob_length - readlen;
    if (ret < 0) return ret;
    if (mtd->ecc_stats.failed != stats_failed) return -EBADMSG;
    return mtd->ecc_stats.corrected != stats_corrected ? -EUCLEAN : 0;
}

// ---- device operations ----

int nand_read(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf) {
    mtd_oob_request ops = {};
    nand_get_device(mtd, FLASH_READING);
    ops.length = static_cast<u32>(len);
    ops.data_buffer = buf;
    ops.mode = OOB_PLACE;
    int ret = nand_do_read_ops(mtd, from, &ops);
    *retlen = ops.returned_length;
    nand_release_device(mtd);
    return ret;
}

int nand_write(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf) {
    mtd_oob_request ops = {};
    nand_get_device(mtd, FLASH_WRITING);
    ops.length = static_cast<u32>(len);
    ops.data_buffer = const_cast<u8*>(buf);
    ops.mode = OOB_PLACE;
    int ret = nand_do_write_ops(mtd, to, &ops);
    *retlen = ops.returned_length;
    nand_release_device(mtd);
    return ret;
}

int nand_read_oob(mtd_device* mtd, loff_t from, mtd_oob_request* ops) {
    ops->returned_length = 0;
    if (ops->data_buffer && static_cast<u64>(from) + ops->length > mtd->size) return -EINVAL;
    nand_get_device(mtd, FLASH_READING);
    int ret;
    if (ops->mode != OOB_PLACE && ops->mode != OOB_AUTO && ops->mode != OOB_RAW) ret = -ENOTSUPP;
    else if (!ops->data_buffer) ret = nand_do_read_oob(mtd, from, ops);
    else ret = nand_do_read_ops(mtd, from, ops);
    nand_release_device(mtd);
    return ret;
}

int nand_write_oob(mtd_device* mtd, loff_t to, mtd_oob_request* ops) {
    ops->returned_length = 0;
    if (ops->data_buffer && static_cast<u64>(to) + ops->length > mtd->size) return -EINVAL;
    nand_get_device(mtd, FLASH_WRITING);
    int ret;
    if (ops->mode != OOB_PLACE && ops->mode != OOB_AUTO && ops->mode != OOB_RAW) ret = -ENOTSUPP;
    else if (!ops->data_buffer) ret = nand_do_write_oob(mtd, to, ops);
    else ret = nand_do_write_ops(mtd, to, ops);
    nand_release_device(mtd);
    return ret;
}

int __init nand_base_init() {
    led_trigger_register_simple("nand-disk", &nand_led_trigger);
    return 0;
}
device_initcall(nand_base_init);

}  // namespace

int nand_do_write_ops(mtd_device* mtd, loff_t to, mtd_oob_request* ops) {
    nand_device* chip = mtd_to_nand(mtd);
    u32 writelen = ops->length;
    ops->returned_length = 0;
    if (!writelen) return 0;
    u32 sub = static_cast<u32>(chip->subpage_size) - 1;
    if ((static_cast<u32>(to) & sub) || (ops->length & sub)) {
        pr_notice("nand: %s: attempt to write non page aligned data\n", "nand_do_write_ops");
        return -EINVAL;
    }
    u32 column = static_cast<u32>(to & (mtd->writesize - 1));
    int chipnr = static_cast<int>(to >> chip->chip_shift);
    chip->select_chip(mtd, chipnr);
    int ret = 0;
    if (nand_check_wp(mtd)) {
        ret = -EIO;
        goto err_out;
    }
    {
        int realpage = static_cast<int>(to >> chip->page_shift);
        int page = realpage & chip->page_mask;
        if (to <= (static_cast<loff_t>(chip->cached_page) << chip->page_shift) &&
            (static_cast<loff_t>(chip->cached_page) << chip->page_shift) < to + ops->length)
            chip->cached_page = -1;
        u32 max_oobsize = oob_limit(mtd, ops);
        u32 oobwritelen = ops->oob_length;
        u8* oob = ops->oob_buffer;
        const u8* buf = ops->data_buffer;
        if (oob && ops->oob_offset && ops->oob_offset + ops->oob_length > max_oobsize) {
            ret = -EINVAL;
            goto err_out;
        }
        while (true) {
            u32 bytes = mtd->writesize;
            bool partial = column || writelen < mtd->writesize;
            const u8* wbuf = buf;
            if (partial || needs_bounce(chip, buf)) {
                if (partial) bytes = min(bytes - column, writelen);
                chip->cached_page = -1;
                memset(chip->buffers->databuf, 0xff, mtd->writesize);
                memcpy(&chip->buffers->databuf[column], buf, bytes);
                wbuf = chip->buffers->databuf;
            }
            if (oob) {
                size_t len = min(oobwritelen, max_oobsize);
                oob = nand_fill_oob(mtd, oob, len, ops);
                oobwritelen -= len;
            } else {
                memset(chip->oob_buffer, 0xff, mtd->oobsize);
            }
            ret = chip->write_page(mtd, chip, column, static_cast<int>(bytes), wbuf, oob != nullptr, page, 0,
                                   ops->mode == OOB_RAW);
            if (ret) break;
            writelen -= bytes;
            if (!writelen) break;
            column = 0;
            buf += bytes;
            realpage++;
            page = realpage & chip->page_mask;
            if (!page) {
                chipnr++;
                chip->select_chip(mtd, -1);
                chip->select_chip(mtd, chipnr);
            }
        }
        ops->returned_length = ops->length - writelen;
        if (oob) ops->oob_returned_length = ops->oob_length;
    }
err_out:
    chip->select_chip(mtd, -1);
    return ret;
}

int nand_do_write_oob(mtd_device* mtd, loff_t to, mtd_oob_request* ops) {
    nand_device* chip = mtd_to_nand(mtd);
    u32 len = oob_limit(mtd, ops);
    if (ops->oob_offset + ops->oob_length > len || ops->oob_offset >= len) return -EINVAL;
    if (to >= static_cast<loff_t>(mtd->size) ||
        ops->oob_offset + ops->oob_length >
            ((mtd->size >> chip->page_shift) - static_cast<u64>(to >> chip->page_shift)) * len)
        return -EINVAL;
    int chipnr = static_cast<int>(to >> chip->chip_shift);
    chip->select_chip(mtd, chipnr);
    int page = static_cast<int>(to >> chip->page_shift);
    chip->cmdfunc(mtd, NAND_CMD_RESET, -1, -1);
    if (nand_check_wp(mtd)) {
        chip->select_chip(mtd, -1);
        return -EROFS;
    }
    if (page == chip->cached_page) chip->cached_page = -1;
    nand_fill_oob(mtd, ops->oob_buffer, ops->oob_length, ops);
    int status = ops->mode == OOB_RAW ? chip->ecc.write_oob_raw(mtd, chip, page & chip->page_mask)
                                      : chip->ecc.write_oob(mtd, chip, page & chip->page_mask);
    chip->select_chip(mtd, -1);
    if (status) return status;
    ops->oob_returned_length = ops->oob_length;
    return 0;
}

extern "C" {

int nand_scan_ident(mtd_device* mtd, int maxchips, const nand_id_entry* table) {
    nand_device* chip = mtd_to_nand(mtd);
    nand_set_defaults(chip, chip->options & NAND_OPT_BUS16);
    int maf_id, dev_id;
    int ret = nand_get_flash_type(mtd, chip, table, &maf_id, &dev_id);
    if (ret) {
        if (!(chip->options & NAND_OPT_SILENT_NODEV)) pr_warn("nand: No NAND device found\n");
        chip->select_chip(mtd, -1);
        return ret;
    }
    chip->select_chip(mtd, -1);
    int i = 1;
    for (; i < maxchips; i++) {
        chip->select_chip(mtd, i);
        chip->cmdfunc(mtd, NAND_CMD_RESET, -1, -1);
        chip->cmdfunc(mtd, NAND_CMD_READID, 0x00, -1);
        int m = chip->read_byte(mtd), d = chip->read_byte(mtd);
        chip->select_chip(mtd, -1);
        if (m != maf_id || d != dev_id) break;
    }
    if (i > 1) pr_info("nand: %d chips detected\n", i);
    chip->chip_count = i;
    mtd->size = static_cast<u64>(i) * chip->chip_size;
    return 0;
}

int nand_scan_tail(mtd_device* mtd) {
    nand_device* chip = mtd_to_nand(mtd);
    nand_ecc* ecc = &chip->ecc;
    BUG_ON((chip->bad_block_options & BBT_NO_OOB_BBM) && !(chip->bad_block_options & BBT_USE_FLASH));

    if (chip->options & NAND_OPT_OWN_BUFFERS) {
        if (!chip->buffers) return -ENOMEM;
    } else {
        auto* nbuf = static_cast<nand_page_buffers*>(
            kzalloc(sizeof(*chip->buffers) + mtd->writesize + mtd->oobsize * 3, GFP_KERNEL));
        if (!nbuf) return -ENOMEM;
        nbuf->ecccalc = reinterpret_cast<u8*>(nbuf + 1);
        nbuf->ecccode = nbuf->ecccalc + mtd->oobsize;
        nbuf->databuf = nbuf->ecccode + mtd->oobsize;
        chip->buffers = nbuf;
    }
    chip->oob_buffer = chip->buffers->databuf + mtd->writesize;

    if (!ecc->layout && ecc->mode != NAND_ECC_SOFT_BCH) {
        switch (mtd->oobsize) {
        case 8: ecc->layout = &nand_oob_8; break;
        case 16: ecc->layout = &nand_oob_16; break;
        case 64: ecc->layout = &nand_oob_64; break;
        case 128: ecc->layout = &nand_oob_128; break;
        default:
            pr_warn("nand: No oob scheme defined for oobsize %d\n", mtd->oobsize);
            BUG();
        }
    }
    if (!chip->write_page) chip->write_page = nand_write_page;

    switch (ecc->mode) {
    case NAND_ECC_HW_OOB_FIRST:
        if (!ecc->calculate || !ecc->correct || !ecc->hw_control) {
            pr_warn("nand: No ECC functions supplied; hardware ECC not possible\n");
            BUG();
        }
        if (!ecc->read_page) ecc->read_page = nand_read_page_hwecc_oob_first;
        [[fallthrough]];
    case NAND_ECC_HW:
        if (!ecc->read_page) ecc->read_page = nand_read_page_hwecc;
        if (!ecc->write_page) ecc->write_page = nand_write_page_hwecc;
        if (!ecc->read_page_raw) ecc->read_page_raw = nand_read_page_raw;
        if (!ecc->write_page_raw) ecc->write_page_raw = nand_write_page_raw;
        if (!ecc->read_oob) ecc->read_oob = nand_read_oob_std;
        if (!ecc->write_oob) ecc->write_oob = nand_write_oob_std;
        if (!ecc->read_subpage) ecc->read_subpage = nand_read_subpage;
        if (!ecc->write_subpage) ecc->write_subpage = nand_write_subpage_hwecc;
        [[fallthrough]];
    case NAND_ECC_HW_SYNDROME:
        if ((!ecc->calculate || !ecc->correct || !ecc->hw_control) &&
            (!ecc->read_page || ecc->read_page == nand_read_page_hwecc || !ecc->write_page ||
             ecc->write_page == nand_write_page_hwecc)) {
            pr_warn("nand: No ECC functions supplied; hardware ECC not possible\n");
            BUG();
        }
        if (!ecc->read_page) ecc->read_page = nand_read_page_syndrome;
        if (!ecc->write_page) ecc->write_page = nand_write_page_syndrome;
        if (!ecc->read_page_raw) ecc->read_page_raw = nand_read_page_raw_syndrome;
        if (!ecc->write_page_raw) ecc->write_page_raw = nand_write_page_raw_syndrome;
        if (!ecc->read_oob) ecc->read_oob = nand_read_oob_syndrome;
        if (!ecc->write_oob) ecc->write_oob = nand_write_oob_syndrome;
        if (mtd->writesize >= static_cast<u32>(ecc->step_size)) {
            if (!ecc->strength) {
                pr_warn("nand: Driver must set ecc.strength when using hardware ECC\n");
                BUG();
            }
            break;
        }
        pr_warn("nand: %d byte HW ECC not possible on %d byte page size, fallback to SW ECC\n", ecc->step_size,
                mtd->writesize);
        ecc->mode = NAND_ECC_SOFT;
        [[fallthrough]];
    case NAND_ECC_SOFT:
        ecc->calculate = nand_calculate_ecc;
        ecc->correct = nand_correct_data;
        ecc->read_page = nand_read_page_swecc;
        ecc->read_subpage = nand_read_subpage;
        ecc->write_page = nand_write_page_swecc;
        ecc->read_page_raw = nand_read_page_raw;
        ecc->write_page_raw = nand_write_page_raw;
        ecc->read_oob = nand_read_oob_std;
        ecc->write_oob = nand_write_oob_std;
        if (!ecc->step_size) ecc->step_size = 256;
        ecc->bytes_per_step = 3;
        ecc->strength = 1;
        break;
    case NAND_ECC_SOFT_BCH:
        pr_warn("nand: CONFIG_MTD_NAND_ECC_BCH not enabled\n");
        BUG();
    case NAND_ECC_NONE:
        pr_warn("nand: NAND_ECC_NONE selected by board driver. This is not recommended!\n");
        ecc->read_page = nand_read_page_raw;
        ecc->write_page = nand_write_page_raw;
        ecc->read_oob = nand_read_oob_std;
        ecc->read_page_raw = nand_read_page_raw;
        ecc->write_page_raw = nand_write_page_raw;
        ecc->write_oob = nand_write_oob_std;
        ecc->step_size = static_cast<int>(mtd->writesize);
        ecc->bytes_per_step = 0;
        ecc->strength = 0;
        break;
    default:
        pr_warn("nand: Invalid NAND_ECC_MODE %d\n", ecc->mode);
        BUG();
    }
    if (!ecc->read_oob_raw) ecc->read_oob_raw = ecc->read_oob;
    if (!ecc->write_oob_raw) ecc->write_oob_raw = ecc->write_oob;

    ecc->layout->free_bytes = 0;
    for (int i = 0; i < 32 && ecc->layout->free_regions[i].length; i++)
        ecc->layout->free_bytes += ecc->layout->free_regions[i].length;
    mtd->oob_available = ecc->layout->free_bytes;

    if (ecc->step_size && chip->required_ecc_step) {
        u32 corr = mtd->writesize * static_cast<u32>(ecc->strength) / static_cast<u32>(ecc->step_size);
        u32 need = mtd->writesize * chip->required_ecc_strength / chip->required_ecc_step;
        if (corr < need || ecc->strength < chip->required_ecc_strength)
            pr_warn("nand: WARNING: %s: the ECC used on your system is too weak compared to the one required by the "
                    "NAND chip\n",
                    mtd->name);
    }
    ecc->steps = static_cast<int>(mtd->writesize) / ecc->step_size;
    if (ecc->steps * ecc->step_size != static_cast<int>(mtd->writesize)) {
        pr_warn("nand: Invalid ECC parameters\n");
        BUG();
    }
    ecc->total_bytes = ecc->steps * ecc->bytes_per_step;

    if (!(chip->options & NAND_OPT_NO_SUBPAGE_WRITE) && chip->bits_per_cell == 1) {
        switch (ecc->steps) {
        case 2: mtd->subpage_shift = 1; break;
        case 4:
        case 8:
        case 16: mtd->subpage_shift = 2; break;
        }
    }
    chip->subpage_size = static_cast<int>(mtd->writesize >> mtd->subpage_shift);
    chip->state = FLASH_READY;
    chip->cached_page = -1;
    if ((ecc->mode == NAND_ECC_SOFT || ecc->mode == NAND_ECC_SOFT_BCH) && chip->page_shift > 9)
        chip->options |= NAND_OPT_SUBPAGE_READ;

    mtd->type = chip->bits_per_cell == 1 ? MTD_TYPE_NAND : MTD_TYPE_MLC_NAND;
    mtd->flags = (chip->options & NAND_OPT_ROM) ? 0 : FLAG_WRITEABLE;
    mtd->erase = nand_erase;
    mtd->point = nullptr;
    mtd->unpoint = nullptr;
    mtd->read = nand_read;
    mtd->write = nand_write;
    mtd->panic_write = panic_nand_write;
    mtd->read_oob = nand_read_oob;
    mtd->write_oob = nand_write_oob;
    mtd->sync = nand_sync;
    mtd->lock = nullptr;
    mtd->unlock = nullptr;
    mtd->suspend = nand_suspend;
    mtd->resume = nand_resume;
    mtd->reboot = nand_shutdown;
    mtd->block_isreserved = nand_block_isreserved;
    mtd->block_isbad = nand_block_isbad;
    mtd->block_markbad = nand_block_markbad;
    mtd->write_buffer_size = mtd->writesize;
    mtd->oob_layout = ecc->layout;
    mtd->ecc_strength = static_cast<u32>(ecc->strength);
    mtd->ecc_step_size = static_cast<u32>(ecc->step_size);
    if (!mtd->bitflip_threshold) mtd->bitflip_threshold = (static_cast<u32>(ecc->strength) * 3 + 3) / 4;

    if (chip->options & NAND_OPT_SKIP_BBT_SCAN) return 0;
    return chip->scan_bbt(mtd);
}

int nand_scan(mtd_device* mtd, int maxchips) {
    int ret = nand_scan_ident(mtd, maxchips, nullptr);
    if (!ret) ret = nand_scan_tail(mtd);
    return ret;
}

void nand_release(mtd_device* mtd) {
    nand_device* chip = mtd_to_nand(mtd);
    ignore_result(mtd_device_unregister(mtd));
    kfree(chip->bbt);
    chip->bbt = nullptr;
    if (!(chip->options & NAND_OPT_OWN_BUFFERS)) kfree(chip->buffers);
    if (chip->bad_marker_pattern && (chip->bad_marker_pattern->options & BBT_DYNAMICSTRUCT))
        kfree(chip->bad_marker_pattern);
}

}  // extern "C"
