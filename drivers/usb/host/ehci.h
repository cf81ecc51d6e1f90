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
enum : u32 {
    EHCI_ISOC_ACTIVE = 1u << 31, EHCI_ISOC_BUF_ERR = 1u << 30, EHCI_ISOC_BABBLE = 1u << 29,
    EHCI_ISOC_XACTERR = 1u << 28, EHCI_ITD_IOC = 1u << 15,
};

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
extern "C" int ehci_handshake(const volatile u32* reg, u32 mask, u32 done, int usec);

// --- The driver's records ------------------------------------------------------

#include <asm/io.h>
#include <ulvek/dmapool.h>
#include <ulvek/hrtimer.h>
#include <ulvek/spinlock.h>
#include <ulvek/usb/hcd.h>

// Where the software part of a queue head stands.
enum : u8 { QH_STATE_LINKED = 1, QH_STATE_UNLINK = 2, QH_STATE_IDLE = 3, QH_STATE_UNLINK_WAIT = 4, QH_STATE_COMPLETING = 5 };

struct ehci_tt;

// A queue head: one per open control, bulk or interrupt endpoint.
struct ehci_qh {
    ehci_qh_hw* hw;
    dma_addr_t qh_dma;
    ehci_qh* qh_next;        // the next in the async ring, or the periodic shadow next
    list_link qtd_list;      // its qTDs in transfer order
    list_link intr_node;     // on the interrupt queue-head list
    ehci_qtd* dummy;         // ends the hardware queue
    list_link unlink_node;
    unsigned unlink_cycle;
    usb_device* udev;
    usb_endpoint* ep;
    // Periodic scheduling (interrupt endpoints): time on the high-speed
    // bus of the start (usecs) and complete (c_usecs) transactions and on
    // the translator's bus (tt_usecs); where it sits: every `period`
    // frames from `phase`, microframe phase_uf, and in the 8-frame
    // bandwidth window every bw_uperiod microframes from bw_phase.
    u16 period;              // frames
    u16 phase;               // EHCI_NO_FRAME until placed
    u16 cs_mask;             // S-mask | C-mask << 8
    u16 tt_usecs;
    u8 usecs, c_usecs, gap_uf;
    u8 bw_phase, phase_uf, bw_period, bw_uperiod;
    u8 qh_state;
    u8 xacterrs;
    ehci_tt* tt;             // a split endpoint's translator, once placed
    list_link ps_node;       // on its translator's endpoint list
    unsigned is_out : 1;
    unsigned clearing_tt : 1;
    unsigned dequeue_during_giveback : 1;
    unsigned exception : 1;
};

// A transaction translator's periodic endpoints: one record per
// translator, or per hub port on a hub with one translator per port
// (usb_tt's hcpriv then holds an array of them, one a port).
struct ehci_tt {
    list_link tt_list;  // on the controller's list
    list_link ps_list;  // interrupt queue heads and streams scheduled through it
    usb_tt* utt;
    int tt_port;
};

enum : u32 { QH_XACTERR_MAX = 32 };
constexpr u16 EHCI_NO_FRAME = 29999;

// The driver's side of an iTD.
struct iso_stream;
struct ehci_itd {
    ehci_itd_hw* hw;
    dma_addr_t itd_dma;
    list_link itd_list;      // on its URB's schedule, its stream's in-flight or free list
    ehci_itd* next_in_frame; // the frame's next iTD (the frame list's shadow)
    urb* u;
    iso_stream* stream;
    unsigned frame;
    unsigned pg;             // the next buffer page to fill
    int index[8];            // the URB's packet in each microframe slot, -1 none
};

// The driver's side of a siTD: one full-speed packet.
struct ehci_sitd {
    ehci_sitd_hw* hw;
    dma_addr_t sitd_dma;
    list_link sitd_list;      // on its URB's schedule, its stream's in-flight or free list
    ehci_sitd* next_in_frame; // the frame's next siTD (the frame list's shadow)
    urb* u;
    iso_stream* stream;
    unsigned frame;
    int index;                // the URB's packet
};
enum : u32 {
    SITD_IOC = 1u << 31, SITD_ACTIVE = 0x80, SITD_DBE = 0x20, SITD_BABBLE = 0x10, SITD_ERRS = 0x7C,
    SITD_DIR_IN = 1u << 31, SITD_TP_BEGIN = 1u << 3,
};

// One isochronous endpoint (in the endpoint's controller-private pointer;
// its first word is null where a queue head has its hardware part). A
// high-speed one moves its packets in iTDs, a full-speed one behind a
// hub's translator in siTDs.
struct iso_stream {
    void* no_hw;
    u8 bEndpointAddress;
    bool highspeed;
    list_link td_list;       // descriptors in flight
    list_link free_list;     // finished descriptors for reuse
    usb_device* udev;
    usb_endpoint* ep;
    u16 phase;               // first frame; EHCI_NO_FRAME until placed
    u8 usecs, bw_phase, phase_uf, bw_period, bw_uperiod;
    // Full speed: the complete splits' time on the high-speed bus, the
    // packet's time on the translator's, and the split mask (S-mask |
    // C-mask << 8), shifted to the placed microframe in `splits`.
    u8 c_usecs;
    u16 tt_usecs;
    u32 cs_mask, splits;
    ehci_tt* tt;             // full speed: the translator, once placed
    list_link ps_node;       // on its translator's endpoint list
    u32 address;             // the siTD endpoint word
    unsigned next_uframe;
    unsigned uperiod;        // microframes between packets
    unsigned period;         // frames between packets (full speed)
    unsigned maxp;           // bytes per microframe (all its packets)
    unsigned bandwidth;      // average microseconds per frame
    u32 buf0, buf1, buf2;    // the constant words of every iTD
};


// Root-hub states of the controller.
enum ehci_rh_state : u8 { EHCI_RH_HALTED, EHCI_RH_SUSPENDED, EHCI_RH_RUNNING, EHCI_RH_STOPPING };

// Timed events, most urgent first.
enum ehci_hrtimer_event : int {
    EHCI_HRTIMER_POLL_ASS,
    EHCI_HRTIMER_POLL_PSS,
    EHCI_HRTIMER_POLL_DEAD,
    EHCI_HRTIMER_UNLINK_INTR,
    EHCI_HRTIMER_FREE_ITDS,
    EHCI_HRTIMER_START_UNLINK_INTR,
    EHCI_HRTIMER_ASYNC_UNLINKS,
    EHCI_HRTIMER_IAA_WATCHDOG,
    EHCI_HRTIMER_DISABLE_PERIODIC,
    EHCI_HRTIMER_DISABLE_ASYNC,
    EHCI_HRTIMER_IO_WATCHDOG,
    EHCI_HRTIMER_NUM_EVENTS,
};
constexpr int EHCI_HRTIMER_NO_EVENT = 99;

struct ehci_host {
    spinlock lock;  // guards: everything below and the controller's registers' read-modify-write
    ehci_rh_state rh_state;
    bool scanning, need_rescan, intr_unlinking, iaa_in_progress, async_unlinking, shutdown;
    ehci_qh* qh_scan_next;

    // The asynchronous ring.
    ehci_qh* async;
    list_link async_unlink;
    list_link async_idle;
    unsigned async_unlink_cycle;
    unsigned async_count;

    // The periodic schedule.
    unsigned periodic_size;
    u32* periodic;
    dma_addr_t periodic_dma;
    ehci_qh** pshadow;
    list_link intr_qh_list;
    list_link tt_list;  // the translators' records
    list_link intr_unlink_wait, intr_unlink;
    unsigned intr_unlink_wait_cycle, intr_unlink_cycle;
    unsigned i_thresh;
    unsigned intr_count, isoc_count, periodic_count;
    unsigned uframe_periodic_max;
    u8 bandwidth[64];  // microseconds reserved per microframe of the 8-frame window

    // Timed events.
    unsigned enabled_hrtimer_events;
    ktime_t hr_timeouts[EHCI_HRTIMER_NUM_EVENTS];
    hrtimer timer;
    int next_hrtimer_event;
    unsigned ASS_poll_count, PSS_poll_count, died_poll_count;

    volatile u32* caps;
    volatile u32* regs;  // the operational block
    u32 hcs_params;

    unsigned long reset_done[15];
    unsigned long bus_suspended, companion_ports, owned_ports, port_c_suspend, suspended_ports, resuming_ports;

    dma_pool* qh_pool;
    dma_pool* qtd_pool;
    dma_pool* itd_pool;
    dma_pool* sitd_pool;
    // Per frame, the isochronous descriptors at its head: its siTDs, then
    // its iTDs, then the interrupt queue heads.
    ehci_sitd** sshadow;
    ehci_itd** ishadow;
    unsigned last_iso_frame, now_frame;
    // Descriptors of streams that ran dry, freed a while later (the
    // controller may still be fetching them in the frame they left), up to
    // and including the last one there when the free was started.
    list_link cached_itd_list, cached_sitd_list;
    ehci_itd* last_itd_to_free;
    ehci_sitd* last_sitd_to_free;
    unsigned random_frame;
    unsigned long next_statechange;
    u32 command;

    unsigned big_endian_mmio : 1;
    unsigned need_io_watchdog : 1;
    unsigned has_ppcd : 1;
    u8 sbrn;
};

static inline ehci_host* hcd_to_ehci(usb_hcd* hcd) { return reinterpret_cast<ehci_host*>(hcd->hcd_priv); }
static inline usb_hcd* ehci_to_hcd(ehci_host* ehci) {
    return reinterpret_cast<usb_hcd*>(reinterpret_cast<char*>(ehci) - __builtin_offsetof(usb_hcd, hcd_priv));
}

static inline u32 ehci_readl(const ehci_host* ehci, u32 off) { return readl(ehci->regs + off / 4); }
static inline void ehci_writel(const ehci_host* ehci, u32 val, u32 off) { writel(val, ehci->regs + off / 4); }
static inline u32 ehci_portsc_off(int port) { return EHCI_PORTSC + 4 * u32(port); }
static inline unsigned ehci_nports(const ehci_host* ehci) { return ehci->hcs_params & HCS_N_PORTS_MASK; }

// Shared among the driver's files; all with ehci->lock held unless said.
void ehci_enable_event(ehci_host* ehci, unsigned event, bool resched);
void ehci_work(ehci_host* ehci);
void end_unlink_async(ehci_host* ehci);
void unlink_empty_async(ehci_host* ehci);
void ehci_iaa_watchdog(ehci_host* ehci);
// The bus is suspended: every queue head leaves the asynchronous ring now.
void unlink_all_async_suspended(ehci_host* ehci);
// Bus power states of the root hub, and the controller's side of a system
// sleep (1 from ehci_resume: power was lost and the controller reset).
int ehci_bus_suspend(usb_hcd* hcd);
int ehci_bus_resume(usb_hcd* hcd);
extern "C" int ehci_resume(usb_hcd* hcd, bool force_reset);
// The controller's side of a system sleep when the glue has no more to do;
// -EBUSY when a root-hub wake-up came in meanwhile (do_wakeup).
extern "C" int ehci_suspend(usb_hcd* hcd, bool do_wakeup);
// Clears the ports' wake bits before a sleep the controller may not wake
// from, and puts them back after it.
void ehci_adjust_port_wakeup_flags(ehci_host* ehci, bool suspending);
// For usb_for_each_dev: a device on a companion's bus that keeps its state
// over a sleep, so the companion's ports are worth handing back.
int persist_enabled_on_companion(usb_device* udev, void*);
// The controller's "companion" file: the ports dedicated to the companion.
// The controller behind one of its device files.
static inline ehci_host* ehci_of_controller(device* dev) {
    return hcd_to_ehci(static_cast<usb_hcd*>(dev_get_drvdata(dev)));
}
extern const device_attr dev_attr_companion;
extern const device_attr dev_attr_uframe_periodic_max;
// Switches a schedule on once it has users (`cmd_bit` in USBCMD) and off
// a while after its last one left, once the status bit followed.
void ehci_poll_schedule(ehci_host* ehci, u32 cmd_bit, u32 sts_bit, unsigned* poll_count, unsigned users,
                        unsigned poll_event, unsigned disable_event);
void ehci_poll_ASS(ehci_host* ehci);
void ehci_disable_ASE(ehci_host* ehci);
void ehci_poll_PSS(ehci_host* ehci);
void ehci_disable_PSE(ehci_host* ehci);
void ehci_handle_controller_death(ehci_host* ehci);
void ehci_handle_intr_unlinks(ehci_host* ehci);
void ehci_handle_start_intr_unlinks(ehci_host* ehci);
void scan_async(ehci_host* ehci);
void scan_intr(ehci_host* ehci);
void start_unlink_async(ehci_host* ehci, ehci_qh* qh);
void start_unlink_intr(ehci_host* ehci, ehci_qh* qh);
void qh_link_async(ehci_host* ehci, ehci_qh* qh);
int qh_completions(ehci_host* ehci, ehci_qh* qh);
void qtd_list_free(ehci_host* ehci, urb* u, list_link* head);
bool qh_urb_transaction(ehci_host* ehci, urb* u, list_link* head, gfp_t flags);
int submit_async(ehci_host* ehci, urb* u, list_link* qtd_list, gfp_t mem_flags);
int intr_submit(ehci_host* ehci, urb* u, list_link* qtd_list, gfp_t mem_flags);
ehci_qh* qh_append_tds(ehci_host* ehci, urb* u, list_link* qtd_list, int epnum, void** ptr);
void qh_destroy(ehci_host* ehci, ehci_qh* qh);
ehci_qh* ehci_qh_alloc(ehci_host* ehci, gfp_t flags);
void ehci_qtd_free(ehci_host* ehci, ehci_qtd* qtd);
void turn_on_io_watchdog(ehci_host* ehci);
int ehci_hub_status_data(usb_hcd* hcd, char* buf);
extern "C" int ehci_hub_control(usb_hcd* hcd, u16 typeReq, u16 wValue, u16 wIndex, char* buf, u16 wLength);
void ehci_relinquish_port(usb_hcd* hcd, int portnum);
int ehci_port_handed_over(usb_hcd* hcd, int portnum);
int ehci_halt(ehci_host* ehci);
// Stops both schedules once their status bits follow (the root hub runs).
void ehci_quiesce(ehci_host* ehci);
int ehci_init(usb_hcd* hcd);
int ehci_reset(ehci_host* ehci);

// What glue code changes in the generic table.
struct ehci_driver_overrides {
    size_t extra_priv_size;  // the glue's own record, after ehci_host
    int (*reset)(usb_hcd* hcd);
    int (*port_power)(usb_hcd* hcd, int portnum, bool enable);
};
extern "C" {
// Fills drv with the generic table, changed as over says (none: as it is).
void ehci_init_driver(hc_driver* drv, const ehci_driver_overrides* over);
// The generic reset: the registers found from the capability base, the
// record set up, the controller halted and, if it halted, reset.
int ehci_setup(usb_hcd* hcd);
}
// Finds the operational registers and the structural parameters from the
// capability registers at hcd->regs.
void ehci_locate_registers(usb_hcd* hcd);

// The controller driver's operations, for the chip's glue.
int ehci_run(usb_hcd* hcd);
void ehci_stop(usb_hcd* hcd);
void ehci_shutdown(usb_hcd* hcd);
int ehci_get_frame(usb_hcd* hcd);
irqreturn_t ehci_irq(usb_hcd* hcd);
int ehci_urb_enqueue(usb_hcd* hcd, urb* u, gfp_t mem_flags);
int ehci_urb_dequeue(usb_hcd* hcd, urb* u, int status);
void ehci_endpoint_disable(usb_hcd* hcd, usb_endpoint* ep);
void ehci_endpoint_reset(usb_hcd* hcd, usb_endpoint* ep);
void ehci_clear_tt_buffer_complete(usb_hcd* hcd, usb_endpoint* ep);
// The ehci_brcm.ignore_oc parameter: over-current changes are not reported.
extern bool ehci_brcm_ignore_oc;
// Gives an URB back (completions run later, from the giveback tasklets).
void ehci_urb_done(ehci_host* ehci, urb* u, int status);
// Isochronous transfers: high-speed devices through iTDs, full-speed ones
// behind a hub's translator through siTDs.
int itd_submit(ehci_host* ehci, urb* u, gfp_t mem_flags);
int sitd_submit(ehci_host* ehci, urb* u, gfp_t mem_flags);
// Whether a split endpoint of `udev` using microframes `mask` (bits 7:0)
// every `period` frames from `frame` stays clear of every other one
// behind the same translator.
bool tt_no_collision(ehci_host* ehci, unsigned period, usb_device* udev, unsigned frame, u32 mask);
// The record of the translator `udev` sits behind, made on first use;
// none when memory ran out.
ehci_tt* find_tt(ehci_host* ehci, usb_device* udev);
// A split endpoint joins (sign +1) or leaves its translator's list.
static inline void tt_account(ehci_tt* tt, list_link* node, int sign) {
    if (!tt) return;
    if (sign > 0) list_add_tail(node, &tt->ps_list);
    else list_del_init(node);
}
// A device leaves: its translator's record goes when no endpoint is
// scheduled through it (the free_dev slot).
void ehci_remove_device(usb_hcd* hcd, usb_device* udev);
void scan_isoc(ehci_host* ehci);
// Frees an isochronous endpoint's stream once nothing of it is in flight
// (false: wait and call again).
bool ehci_iso_stream_disable(ehci_host* ehci, usb_endpoint* ep);
// The timed free of the cached iTDs and siTDs (everything once the root
// hub no longer runs).
void end_free_itds(ehci_host* ehci);
// Where a frame's queue heads hang: after its siTDs and iTDs.
u32* ehci_frame_qh_link(ehci_host* ehci, unsigned frame);
void ehci_periodic_users_changed(ehci_host* ehci, int delta);
// An interrupt endpoint's scheduling parameters, from its descriptor and
// the URB's interval (which may be rewritten).
void ehci_intr_params(ehci_host* ehci, ehci_qh* qh, urb* u);
// Gives back an interrupt queue head's reserved periodic time.
void ehci_release_intr_bandwidth(ehci_host* ehci, ehci_qh* qh);
// Points an idle queue head's overlay at its first qTD again.
void qh_refresh_for_periodic(ehci_host* ehci, ehci_qh* qh);

// The generic table (ehci_init_driver's), for the chip's glue to start from.
constexpr hc_driver ehci_generic_hc_driver() {
    return hc_driver{
        .description = "ehci_hcd",
        .product_desc = "EHCI Host Controller",
        .hcd_priv_size = sizeof(ehci_host),
        .irq = ehci_irq,
        .flags = HCD_MEMORY | HCD_USB2 | HCD_BH,
        .reset = ehci_setup,
        .start = ehci_run,
        .pci_suspend = nullptr,
        .pci_resume = nullptr,
        .stop = ehci_stop,
        .shutdown = ehci_shutdown,
        .get_frame_number = ehci_get_frame,
        .urb_enqueue = ehci_urb_enqueue,
        .urb_dequeue = ehci_urb_dequeue,
        .map_urb_for_dma = nullptr,
        .unmap_urb_for_dma = nullptr,
        .endpoint_disable = ehci_endpoint_disable,
        .endpoint_reset = ehci_endpoint_reset,
        .hub_status_data = ehci_hub_status_data,
        .hub_control = ehci_hub_control,
        .bus_suspend = ehci_bus_suspend,
        .bus_resume = ehci_bus_resume,
        .start_port_reset = nullptr,
        .relinquish_port = ehci_relinquish_port,
        .port_handed_over = ehci_port_handed_over,
        .clear_tt_buffer_complete = ehci_clear_tt_buffer_complete,
        .alloc_dev = nullptr,
        .free_dev = ehci_remove_device,
    };
}
