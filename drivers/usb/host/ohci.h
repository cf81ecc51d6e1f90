// The OHCI controller's registers, the descriptors it walks in memory
// (little-endian words: endpoint descriptors 16-byte aligned, transfer
// descriptors 32-byte aligned) and the driver's own records.
#pragma once

#include <asm/io.h>
#include <ulvek/dmapool.h>
#include <ulvek/list.h>
#include <ulvek/spinlock.h>
#include <ulvek/timer.h>
#include <ulvek/types.h>
#include <ulvek/usb/hcd.h>

// Registers.
enum : u32 {
    OHCI_REVISION = 0x00, OHCI_CONTROL = 0x04, OHCI_CMDSTATUS = 0x08, OHCI_INTRSTATUS = 0x0C,
    OHCI_INTRENABLE = 0x10, OHCI_INTRDISABLE = 0x14, OHCI_HCCA = 0x18, OHCI_ED_PERIODCURRENT = 0x1C,
    OHCI_ED_CONTROLHEAD = 0x20, OHCI_ED_CONTROLCURRENT = 0x24, OHCI_ED_BULKHEAD = 0x28,
    OHCI_ED_BULKCURRENT = 0x2C, OHCI_DONEHEAD = 0x30, OHCI_FMINTERVAL = 0x34, OHCI_FMREMAINING = 0x38,
    OHCI_FMNUMBER = 0x3C, OHCI_PERIODICSTART = 0x40, OHCI_LSTHRESH = 0x44, OHCI_RH_A = 0x48, OHCI_RH_B = 0x4C,
    OHCI_RH_STATUS = 0x50, OHCI_RH_PORT0 = 0x54,
};
// HcControl.
enum : u32 {
    OHCI_CTRL_CBSR = 3u << 0, OHCI_CTRL_PLE = 1u << 2, OHCI_CTRL_IE = 1u << 3, OHCI_CTRL_CLE = 1u << 4,
    OHCI_CTRL_BLE = 1u << 5, OHCI_CTRL_HCFS = 3u << 6, OHCI_CTRL_IR = 1u << 8, OHCI_CTRL_RWC = 1u << 9,
    OHCI_CTRL_RWE = 1u << 10,
};
enum : u32 { OHCI_USB_RESET = 0u << 6, OHCI_USB_RESUME = 1u << 6, OHCI_USB_OPER = 2u << 6, OHCI_USB_SUSPEND = 3u << 6 };
// HcCommandStatus.
enum : u32 { OHCI_HCR = 1u << 0, OHCI_CLF = 1u << 1, OHCI_BLF = 1u << 2, OHCI_OCR = 1u << 3 };
// Interrupt status, enable and disable.
enum : u32 {
    OHCI_INTR_SO = 1u << 0, OHCI_INTR_WDH = 1u << 1, OHCI_INTR_SF = 1u << 2, OHCI_INTR_RD = 1u << 3,
    OHCI_INTR_UE = 1u << 4, OHCI_INTR_FNO = 1u << 5, OHCI_INTR_RHSC = 1u << 6, OHCI_INTR_OC = 1u << 30,
    OHCI_INTR_MIE = 1u << 31,
};
// The interrupts the driver runs with.
constexpr u32 OHCI_INTR_INIT = OHCI_INTR_MIE | OHCI_INTR_RHSC | OHCI_INTR_UE | OHCI_INTR_RD | OHCI_INTR_WDH;
// Root hub.
enum : u32 {
    RH_A_NDP = 0xFFu, RH_A_PSM = 1u << 8, RH_A_NPS = 1u << 9, RH_A_DT = 1u << 10, RH_A_OCPM = 1u << 11,
    RH_A_NOCP = 1u << 12,
};
enum : u32 { RH_HS_LPS = 1u << 0, RH_HS_OCI = 1u << 1, RH_HS_DRWE = 1u << 15, RH_HS_LPSC = 1u << 16, RH_HS_OCIC = 1u << 17, RH_HS_CRWE = 1u << 31 };
enum : u32 {
    RH_PS_CCS = 1u << 0, RH_PS_PES = 1u << 1, RH_PS_PSS = 1u << 2, RH_PS_POCI = 1u << 3, RH_PS_PRS = 1u << 4,
    RH_PS_PPS = 1u << 8, RH_PS_LSDA = 1u << 9, RH_PS_CSC = 1u << 16, RH_PS_PESC = 1u << 17, RH_PS_PSSC = 1u << 18,
    RH_PS_OCIC = 1u << 19, RH_PS_PRSC = 1u << 20, RH_PS_CHANGES = 0x1F0000,
};

// The Host Controller Communications Area.
struct ohci_hcca {
    u32 int_table[32];
    u16 frame_no;
    u16 pad1;
    u32 done_head;
    u8 reserved[116];
} __attribute__((aligned(256)));
static_assert(sizeof(ohci_hcca) == 256 && __builtin_offsetof(ohci_hcca, done_head) == 0x84);

struct ohci_ed;
struct urb;

// A general transfer descriptor: the words the controller reads, then the
// driver's bookkeeping.
struct ohci_td {
    u32 hwINFO;
    u32 hwCBP;     // current buffer pointer, 0 when all moved
    u32 hwNextTD;
    u32 hwBE;      // the last byte
    u16 hwPSW[2];  // isochronous packet status (unused here)
    u8 index;      // within its URB
    ohci_ed* ed;
    ohci_td* td_hash;     // next in its hash bucket
    ohci_td* next_dl_td;  // next on the driver's done list (the last points to itself)
    struct urb* urb;
    dma_addr_t td_dma;
    dma_addr_t data_dma;
    list_link td_list;  // on its ED's list, in queue order
} __attribute__((aligned(32)));
static_assert(sizeof(ohci_td) <= 64 && __builtin_offsetof(ohci_td, hwPSW) == 16);

enum : u32 {
    TD_CC = 0xFu << 28, TD_EC = 3u << 26, TD_T = 3u << 24, TD_T_DATA0 = 2u << 24, TD_T_DATA1 = 3u << 24,
    TD_T_TOGGLE = 0u << 24, TD_DI = 7u << 21, TD_DP = 3u << 19, TD_DP_SETUP = 0u << 19, TD_DP_OUT = 1u << 19,
    TD_DP_IN = 2u << 19, TD_R = 1u << 18, TD_DONE = 1u << 17, TD_ISO = 1u << 16,
};
constexpr u32 TD_CC_GET(u32 info) { return info >> 28; }
constexpr u32 TD_DI_SET(u32 di) { return (di & 7) << 21; }
enum : u32 { TD_CC_NOERROR = 0, TD_CC_STALL = 4, TD_DATAUNDERRUN = 9, TD_NOTACCESSED = 15 };

// An endpoint descriptor.
struct ohci_ed {
    u32 hwINFO;
    u32 hwTailP;  // the dummy TD
    u32 hwHeadP;  // the next TD | toggle carry | halted
    u32 hwNextED;
    dma_addr_t dma;
    ohci_td* dummy;
    ohci_ed* ed_next;  // on the controller's list or periodic branch
    ohci_ed* ed_prev;  // control and bulk lists only
    list_link td_list;
    list_link in_use_list;
    u8 state;
    u8 type;
    u8 branch;
    u16 interval;
    u16 load;
    u16 last_iso;
    u16 tick;
    unsigned takeback_wdh_cnt;
    ohci_td* pending_td;
} __attribute__((aligned(16)));
static_assert(sizeof(ohci_ed) <= 80);

enum : u32 {
    ED_DEQUEUE = 1u << 27, ED_ISO = 1u << 15, ED_SKIP = 1u << 14, ED_LOWSPEED = 1u << 13, ED_OUT = 1u << 11,
    ED_IN = 2u << 11,
};
enum : u32 { ED_C = 0x2, ED_H = 0x1 };
enum : u8 { ED_IDLE = 0, ED_UNLINK = 1, ED_OPER = 2 };

// One URB's descriptors.
struct urb_priv {
    ohci_ed* ed;
    u16 length;  // TDs
    u16 td_cnt;  // TDs finished
    list_link pending;
    ohci_td* td[];
};

constexpr int TD_HASH_SIZE = 64;
constexpr unsigned TD_HASH_FUNC(dma_addr_t dma) { return (dma ^ (dma >> 6)) % TD_HASH_SIZE; }

enum ohci_rh_state : u8 { OHCI_RH_HALTED = 0, OHCI_RH_SUSPENDED = 1, OHCI_RH_RUNNING = 2 };

// Quirks.
enum : unsigned {
    OHCI_QUIRK_AMD756 = 0x01, OHCI_QUIRK_SUPERIO = 0x02, OHCI_QUIRK_INITRESET = 0x04,
    OHCI_QUIRK_BE_MMIO = 0x10, OHCI_QUIRK_HUB_POWER = 0x100, OHCI_QUIRK_GLOBAL_SUSPEND = 0x800,
};

struct ohci_host {
    spinlock lock;  // guards: everything below and the controller's registers' read-modify-write
    volatile u32* regs;
    ohci_hcca* hcca;
    dma_addr_t hcca_dma;
    ohci_ed* ed_rm_list;  // EDs being unlinked
    ohci_ed* ed_bulktail;
    ohci_ed* ed_controltail;
    ohci_ed* periodic[32];
    dma_pool* td_cache;
    dma_pool* ed_cache;
    ohci_td* td_hash[TD_HASH_SIZE];
    ohci_td* dl_start;
    ohci_td* dl_end;
    list_link pending;  // urb_priv records in flight
    list_link eds_in_use;
    ohci_rh_state rh_state;
    int num_ports;
    int load[32];  // microseconds reserved per frame branch
    u32 hc_control;
    unsigned long next_statechange;
    u32 fminterval;
    unsigned autostop : 1;
    unsigned working : 1;
    unsigned restart_work : 1;
    unsigned flags;
    unsigned prev_frame_no;
    unsigned wdh_cnt, prev_wdh_cnt;
    u32 prev_donehead;
    timer_list io_watchdog;
    struct dentry* debug_dir;  // this controller's debug files, or null
};

static inline ohci_host* hcd_to_ohci(usb_hcd* hcd) { return reinterpret_cast<ohci_host*>(hcd->hcd_priv); }
static inline usb_hcd* ohci_to_hcd(ohci_host* ohci) {
    return reinterpret_cast<usb_hcd*>(reinterpret_cast<char*>(ohci) - __builtin_offsetof(usb_hcd, hcd_priv));
}
static inline u32 ohci_readl(const ohci_host* ohci, u32 off) { return readl(ohci->regs + off / 4); }
static inline void ohci_writel(const ohci_host* ohci, u32 val, u32 off) { writel(val, ohci->regs + off / 4); }
static inline u16 ohci_frame_no(const ohci_host* ohci) { return read_once(ohci->hcca->frame_no); }
// Root-hub descriptor A, re-read while the AMD756 quirk shows garbage.
u32 roothub_a(ohci_host* ohci);
static inline u32 roothub_portstatus(ohci_host* ohci, int i) { return ohci_readl(ohci, OHCI_RH_PORT0 + 4 * u32(i)); }

// Shared among the driver's files; with ohci->lock held unless said.
void update_done_list(ohci_host* ohci);
void ohci_work(ohci_host* ohci);
// Bus power states of the root hub.
int ohci_bus_suspend(usb_hcd* hcd);
int ohci_bus_resume(usb_hcd* hcd);
// Root-hub power, with the lock held: a suspend (or the driver's own
// autostop of an idle root hub) and the resume from either.
int ohci_rh_suspend(ohci_host* ohci, bool autostop);
int ohci_rh_resume(ohci_host* ohci);
extern "C" {
// The controller stops interrupting and is no longer touched; -EBUSY (and
// running again) when a wake-up came meanwhile and do_wakeup asks for it.
int ohci_suspend(usb_hcd* hcd, bool do_wakeup);
// The controller after a system sleep or a restored image: restarted when
// it lost its state, and its root hub handed to the core to resume.
int ohci_resume(usb_hcd* hcd, bool hibernated);
}
void add_to_done_list(ohci_host* ohci, ohci_td* td);
void periodic_reinit(ohci_host* ohci);
void ohci_usb_reset(ohci_host* ohci);

// The debug files ("async", "periodic", "registers") of a controller, in
// a directory named after its bus under the driver's debugfs directory.
extern struct dentry* ohci_debug_root;
void create_debug_files(ohci_host* ohci);
void remove_debug_files(ohci_host* ohci);

// The driver's operations, for the chip's glue.
extern bool ohci_distrust_firmware;
extern bool ohci_no_handshake;
int ohci_init(ohci_host* ohci);
int ohci_run(ohci_host* ohci);
// The record's software state: lock, lists and the state-change time.
void ohci_setup_record(ohci_host* ohci);
// What glue code changes in the generic table.
struct ohci_driver_overrides {
    const char* product_desc;
    size_t extra_priv_size;  // the glue's own record, after ohci_host
    int (*reset)(usb_hcd* hcd);
};
extern "C" {
// Fills drv with the generic table, changed as over says (none: as it is).
void ohci_init_driver(hc_driver* drv, const ohci_driver_overrides* over);
// The generic reset and start slots.
int ohci_setup(usb_hcd* hcd);
int ohci_start(usb_hcd* hcd);
}
void ohci_stop(usb_hcd* hcd);
void ohci_shutdown(usb_hcd* hcd);
extern "C" int ohci_restart(ohci_host* ohci);
irqreturn_t ohci_irq(usb_hcd* hcd);
int ohci_get_frame(usb_hcd* hcd);
int ohci_urb_enqueue(usb_hcd* hcd, urb* u, gfp_t mem_flags);
int ohci_urb_dequeue(usb_hcd* hcd, urb* u, int status);
void ohci_endpoint_disable(usb_hcd* hcd, usb_endpoint* ep);
extern "C" int ohci_hub_status_data(usb_hcd* hcd, char* buf);
extern "C" int ohci_hub_control(usb_hcd* hcd, u16 typeReq, u16 wValue, u16 wIndex, char* buf, u16 wLength);
void ohci_start_io_watchdog(ohci_host* ohci);

// The generic table (ohci_init_driver's), for the chip's glue to start from.
constexpr hc_driver ohci_generic_hc_driver() {
    return hc_driver{
        .description = "ohci_hcd",
        .product_desc = "OHCI Host Controller",
        .hcd_priv_size = sizeof(ohci_host),
        .irq = ohci_irq,
        .flags = HCD_MEMORY | HCD_USB11,
        .reset = ohci_setup,
        .start = ohci_start,
        .pci_suspend = nullptr,
        .pci_resume = nullptr,
        .stop = ohci_stop,
        .shutdown = ohci_shutdown,
        .get_frame_number = ohci_get_frame,
        .urb_enqueue = ohci_urb_enqueue,
        .urb_dequeue = ohci_urb_dequeue,
        .map_urb_for_dma = nullptr,
        .unmap_urb_for_dma = nullptr,
        .endpoint_disable = ohci_endpoint_disable,
        .endpoint_reset = nullptr,
        .hub_status_data = ohci_hub_status_data,
        .hub_control = ohci_hub_control,
        .bus_suspend = ohci_bus_suspend,
        .bus_resume = ohci_bus_resume,
    };
}
