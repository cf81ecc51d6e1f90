// Coprocessor 0: register numbers, bits and accessors.
#pragma once

// Register numbers (for assembly: "mfc0 t0, CP0_STATUS").
#define CP0_INDEX $0
#define CP0_RANDOM $1
#define CP0_ENTRYLO0 $2
#define CP0_ENTRYLO1 $3
#define CP0_CONTEXT $4
#define CP0_PAGEMASK $5
#define CP0_WIRED $6
#define CP0_BADVADDR $8
#define CP0_COUNT $9
#define CP0_ENTRYHI $10
#define CP0_COMPARE $11
#define CP0_STATUS $12
#define CP0_CAUSE $13
#define CP0_EPC $14
#define CP0_PRID $15
#define CP0_CONFIG $16
#define CP0_ERROREPC $30

// Status bits.
#define ST0_IE 0x00000001
#define ST0_EXL 0x00000002
#define ST0_ERL 0x00000004
#define ST0_KSU 0x00000018
#define ST0_KSU_USER 0x00000010
#define ST0_IM 0x0000ff00
#define ST0_NMI 0x00080000
#define ST0_BEV 0x00400000
#define ST0_CU0 0x10000000
#define ST0_CU1 0x20000000

// Cause bits.
#define CAUSEF_IP 0x0000ff00
#define CAUSEF_IV 0x00800000
#define CAUSEF_CE 0x30000000
#define CAUSEF_BD 0x80000000
#define CAUSE_EXCCODE(c) (((c) >> 2) & 0x1f)

#ifndef __ASSEMBLER__

#include <ulvek/types.h>

#define __read_c0(reg, sel)                                                            \
    ({                                                                                \
        u32 __v;                                                                      \
        __asm__ __volatile__("mfc0 %0, $" #reg ", " #sel : "=r"(__v));               \
        __v;                                                                          \
    })
#define __write_c0(reg, sel, val)                                                      \
    __asm__ __volatile__("mtc0 %z0, $" #reg ", " #sel "\n\tssnop; ssnop; ssnop; ehb" \
                         ::"Jr"((u32)(val)))

static inline u32 read_c0_index() { return __read_c0(0, 0); }
static inline u32 read_c0_context() { return __read_c0(4, 0); }
static inline void write_c0_context(u32 v) { __write_c0(4, 0, v); }
static inline u32 read_c0_wired() { return __read_c0(6, 0); }
static inline u32 read_c0_badvaddr() { return __read_c0(8, 0); }
static inline u32 read_c0_count() { return __read_c0(9, 0); }
static inline void write_c0_count(u32 v) { __write_c0(9, 0, v); }
static inline u32 read_c0_entryhi() { return __read_c0(10, 0); }
static inline u32 read_c0_compare() { return __read_c0(11, 0); }
static inline void write_c0_compare(u32 v) { __write_c0(11, 0, v); }
static inline u32 read_c0_status() { return __read_c0(12, 0); }
static inline void write_c0_status(u32 v) { __write_c0(12, 0, v); }
static inline u32 read_c0_cause() { return __read_c0(13, 0); }
static inline void write_c0_cause(u32 v) { __write_c0(13, 0, v); }
static inline u32 read_c0_epc() { return __read_c0(14, 0); }
static inline u32 read_c0_prid() { return __read_c0(15, 0); }
static inline u32 read_c0_config() { return __read_c0(16, 0); }
static inline void write_c0_config(u32 v) { __write_c0(16, 0, v); }
static inline u32 read_c0_config1() { return __read_c0(16, 1); }
static inline u32 read_c0_config2() { return __read_c0(16, 2); }
static inline u32 read_c0_config3() { return __read_c0(16, 3); }
static inline u32 read_c0_config7() { return __read_c0(16, 7); }

// Broadcom register 22: thread-processor controls and the core base register.
static inline u32 read_c0_brcm_config_0() { return __read_c0(22, 0); }
static inline void write_c0_brcm_config_0(u32 v) { __write_c0(22, 0, v); }
static inline u32 read_c0_brcm_cmt_intr() { return __read_c0(22, 1); }
static inline void write_c0_brcm_cmt_intr(u32 v) { __write_c0(22, 1, v); }
static inline u32 read_c0_brcm_cmt_ctrl() { return __read_c0(22, 2); }
static inline void write_c0_brcm_cmt_ctrl(u32 v) { __write_c0(22, 2, v); }
static inline u32 read_c0_brcm_cmt_local() { return __read_c0(22, 3); }
static inline void write_c0_brcm_cmt_local(u32 v) { __write_c0(22, 3, v); }
static inline u32 read_c0_brcm_mode() { return __read_c0(22, 5); }
static inline void write_c0_brcm_mode(u32 v) { __write_c0(22, 5, v); }
static inline u32 read_c0_brcm_cbr() { return __read_c0(22, 6); }

#endif  // __ASSEMBLER__
