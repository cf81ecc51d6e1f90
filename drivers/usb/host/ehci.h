// The EHCI controller's registers and the data structures it walks in
// memory (little-endian 32-bit words, 32-byte aligned; a link holds a DMA
// address in bits 31:5, a type in bits 2:1 and the terminate bit 0).
#pragma once

#include <ulvek/list.h>
#include <ulvek/types.h>

struct urb;

// Capability registers.
enum : u32 { EHCI_CAPLENGTH = 0x00, EHCI_HCSPARAMS = 0x04, EHCI_HCCPARAMS = 0x08 };
enum : u32 {
    HCS_N_PORTS_MASK = 0xF,
    HCS_PPC = 1u << 4,             // ports have power switches
    HCC_64BIT_ADDR = 1u << 0,
    HCC_PGM_FRAMELISTLEN = 1u << 1,
    HCC_CANPARK = 1u << 2,
    HCC_ISOC_CACHE = 1u << 7,      // the threshold is a whole frame
    HCC_PER_PORT_CHANGE_EVENT = 1u << 18,
};

// Operational registers (from the operational base).
enum : u32 {
    EHCI_USBCMD = 0x00, EHCI_USBSTS = 0x04, EHCI_USBINTR = 0x08, EHCI_FRINDEX = 0x0C, EHCI_CTRLDSSEGMENT = 0x10,
    EHCI_PERIODICLISTBASE = 0x14, EHCI_ASYNCLISTADDR = 0x18, EHCI_CONFIGFLAG = 0x40, EHCI_PORTSC = 0x44,
};
enum : u32 {
    CMD_RUN = 1u << 0, CMD_RESET = 1u << 1, CMD_PSE = 1u << 4, CMD_ASE = 1u << 5, CMD_IAAD = 1u << 6,
    CMD_LRESET = 1u << 7, CMD_PARK = 1u << 11, CMD_PPCEE = 1u << 15,
};
enum : u32 {
    STS_INT = 1u << 0, STS_ERR = 1u << 1, STS_PCD = 1u << 2, STS_FLR = 1u << 3, STS_FATAL = 1u << 4,
    STS_IAA = 1u << 5, STS_HALT = 1u << 12, STS_RECL = 1u << 13, STS_PSS = 1u << 14, STS_ASS = 1u << 15,
};
// The interrupts the driver runs with: transfers, errors, port changes,
// host system errors and the doorbell.
constexpr u32 INTR_MASK = STS_IAA | STS_FATAL | STS_PCD | STS_ERR | STS_INT;
enum : u32 {
    PORT_CONNECT = 1u << 0, PORT_CSC = 1u << 1, PORT_PE = 1u << 2, PORT_PEC = 1u << 3, PORT_OC = 1u << 4,
    PORT_OCC = 1u << 5, PORT_RESUME = 1u << 6, PORT_SUSPEND = 1u << 7, PORT_RESET = 1u << 8,
    PORT_LINESTATUS = 3u << 10, PORT_POWER = 1u << 12, PORT_OWNER = 1u << 13, PORT_WKCONN_E = 1u << 20,
    PORT_WKDISC_E = 1u << 21, PORT_WKOC_E = 1u << 22,
    PORT_RWC_BITS = PORT_CSC | PORT_PEC | PORT_OCC,  // write one to clear
    PORT_WAKE_BITS = PORT_WKOC_E | PORT_WKDISC_E | PORT_WKCONN_E,
};

// Links.
enum : u32 { EHCI_LIST_END = 1, Q_TYPE_ITD = 0u << 1, Q_TYPE_QH = 1u << 1, Q_TYPE_SITD = 2u << 1, Q_TYPE_FSTN = 3u << 1 };

// qTD token.
enum : u32 {
    QTD_TOGGLE = 1u << 31,
    QTD_IOC = 1u << 15,
    QTD_STS_ACTIVE = 1u << 7,
    QTD_STS_HALT = 1u << 6,
    QTD_STS_DBE = 1u << 5,
    QTD_STS_BABBLE = 1u << 4,
    QTD_STS_XACT = 1u << 3,
    QTD_STS_MMF = 1u << 2,
    QTD_STS_STS = 1u << 1,
    QTD_STS_PING = 1u << 0,
};
constexpr u32 QTD_LENGTH(u32 tok) { return (tok >> 16) & 0x7FFF; }
constexpr u32 QTD_CERR(u32 tok) { return (tok >> 10) & 3; }
constexpr u32 QTD_PID(u32 tok) { return (tok >> 8) & 3; }
enum : u32 { PID_CODE_OUT = 0, PID_CODE_IN = 1, PID_CODE_SETUP = 2 };

// A transfer descriptor: the 13 words the controller reads, then the
// driver's own bookkeeping.
struct ehci_qtd {
    u32 hw_next;
    u32 hw_alt_next;
    u32 hw_token;
    u32 hw_buf[5];
    u32 hw_buf_hi[5];
    dma_addr_t qtd_dma;  // where the controller finds it
    list_link qtd_list;  // on its queue head's list, in transfer order
    struct urb* urb;
    size_t length;       // bytes it was filled with
} __attribute__((aligned(32)));
static_assert(__builtin_offsetof(ehci_qtd, hw_token) == 8 && __builtin_offsetof(ehci_qtd, hw_buf_hi) == 32);
static_assert(sizeof(ehci_qtd) <= 96);

// The hardware part of a queue head.
struct ehci_qh_hw {
    u32 hw_next;
    u32 hw_info1;  // address, endpoint, speed, DTC, H, max packet, control, NAK reload
    u32 hw_info2;  // S-mask, C-mask, hub address and port, multiplier
    u32 hw_current;
    // The overlay: a qTD's words.
    u32 hw_qtd_next;
    u32 hw_alt_next;
    u32 hw_token;
    u32 hw_buf[5];
    u32 hw_buf_hi[5];
} __attribute__((aligned(32)));
static_assert(sizeof(ehci_qh_hw) == 96 && __builtin_offsetof(ehci_qh_hw, hw_token) == 24);
enum : u32 {
    QH_DTC = 1u << 14,    // data toggle from the qTD
    QH_HEAD = 1u << 15,   // head of the reclamation list
    QH_CONTROL_EP = 1u << 27,
    QH_LOW_SPEED = 1u << 12,
    QH_HIGH_SPEED = 2u << 12,
};

// An isochronous transfer descriptor: eight microframe transactions.
struct ehci_itd_hw {
    u32 hw_next;
    u32 hw_transaction[8];
    u32 hw_bufp[7];
    u32 hw_bufp_hi[7];
} __attribute__((aligned(32)));
static_assert(sizeof(ehci_itd_hw) == 96 && __builtin_offsetof(ehci_itd_hw, hw_bufp) == 36);

// A split isochronous transfer descriptor.
struct ehci_sitd_hw {
    u32 hw_next;
    u32 hw_fullspeed_ep;
    u32 hw_uframe;
    u32 hw_results;
    u32 hw_buf[2];
    u32 hw_backpointer;
    u32 hw_buf_hi[2];
} __attribute__((aligned(32)));
static_assert(sizeof(ehci_sitd_hw) == 64 && __builtin_offsetof(ehci_sitd_hw, hw_backpointer) == 24);

// Fills one qTD with up to five pages of `len` bytes from `buf`; a qTD
// that cannot take the rest ends on a whole packet. Returns the bytes it
// takes.
int qtd_fill(ehci_qtd* qtd, dma_addr_t buf, size_t len, u32 token, int maxpacket);
// Polls a register every microsecond until (value & mask) == done: 0, or
// -ENODEV when it reads all ones (the controller is gone), or -ETIMEDOUT
// after `usec` polls.
int ehci_handshake(const volatile u32* reg, u32 mask, u32 done, int usec);
