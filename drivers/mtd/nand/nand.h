// What the NAND core's files share among themselves.
#pragma once

#include <ulvek/mtd/rawnand.h>

struct led_trigger;
// Lit while the core waits for the chip ("nand-disk").
extern led_trigger* nand_led_trigger;

// Commands whose column is never halved on a 16-bit bus.
static inline bool nand_opcode_8bits(unsigned command) {
    return command == NAND_CMD_READID || command == NAND_CMD_PARAM || command == NAND_CMD_GET_FEATURES ||
           command == NAND_CMD_SET_FEATURES;
}
// The optional-command word of the ONFI parameter page.
static inline unsigned nand_onfi_opt_cmd(const nand_device* chip) {
    return chip->param_page[8] | chip->param_page[9] << 8;
}

// Commands, waits, erase and markers (nand_chip.cpp).
int nand_block_checkbad(mtd_device* mtd, loff_t ofs, int allowbbt);
int single_erase(mtd_device* mtd, int page);
void nand_command(mtd_device* mtd, unsigned command, int column, int page_addr);
void nand_command_lp(mtd_device* mtd, unsigned command, int column, int page_addr);
int nand_wait(mtd_device* mtd, nand_device* chip);
int nand_block_bad(mtd_device* mtd, loff_t ofs, int getchip);
int nand_default_block_markbad(mtd_device* mtd, loff_t ofs);
int nand_block_isbad(mtd_device* mtd, loff_t offs);
int nand_block_isreserved(mtd_device* mtd, loff_t ofs);
int nand_block_markbad(mtd_device* mtd, loff_t ofs);
int nand_erase(mtd_device* mtd, erase_request* instr);
void nand_sync(mtd_device* mtd);
int nand_suspend(mtd_device* mtd);
void nand_resume(mtd_device* mtd);
void nand_shutdown(mtd_device* mtd);
int panic_nand_write(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf);
int nand_onfi_set_features(mtd_device* mtd, nand_device* chip, int addr, u8* param);
int nand_onfi_get_features(mtd_device* mtd, nand_device* chip, int addr, u8* param);
int nand_setup_read_retry_micron(mtd_device* mtd, int retry_mode);

// Page I/O (nand_base.cpp).
int nand_do_write_ops(mtd_device* mtd, loff_t to, mtd_oob_request* ops);
int nand_do_write_oob(mtd_device* mtd, loff_t to, mtd_oob_request* ops);

// The spare-area layout the STB controller's ECC leaves free (brcmstb_nand.cpp).
void brcmstb_nand_fill_layout(nand_oob_layout* layout, u32 writesize, u32 sector_size_1k, u32 spare_area_size,
                              u32 ecc_level);
