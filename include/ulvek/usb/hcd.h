// Host controller drivers and the core: the controller record with its
// bus, the table of operations a controller driver fills, the passage of
// URBs to the driver and their return to the submitter.
#pragma once

#include <ulvek/interrupt.h>
#include <ulvek/kref.h>
#include <ulvek/mutex.h>
#include <ulvek/spinlock.h>
#include <ulvek/timer.h>
#include <ulvek/usb.h>
#include <ulvek/workqueue.h>

struct dma_pool;
constexpr int HCD_BUFFER_POOLS = 4;

struct usb_hcd;

// Capability word of a controller driver.
enum : int {
    HCD_MEMORY = 0x0001,   // registers are memory-mapped
    HCD_LOCAL_MEM = 0x0002,
    HCD_SHARED = 0x0004,
    HCD_USB11 = 0x0010,
    HCD_USB2 = 0x0020,
    HCD_USB25 = 0x0030,
    HCD_USB3 = 0x0040,
    HCD_MASK = 0x0070,
    HCD_BH = 0x0100,  // finished URBs are given back from a tasklet
};

// A controller driver's operations; every empty slot is tested before a call.
struct hc_driver {
    const char* description;
    const char* product_desc;
    size_t hcd_priv_size;
    irqreturn_t (*irq)(usb_hcd* hcd);
    int flags;
    int (*reset)(usb_hcd* hcd);
    int (*start)(usb_hcd* hcd);
    int (*pci_suspend)(usb_hcd* hcd, bool do_wakeup);
    int (*pci_resume)(usb_hcd* hcd, bool hibernated);
    void (*stop)(usb_hcd* hcd);
    void (*shutdown)(usb_hcd* hcd);
    int (*get_frame_number)(usb_hcd* hcd);
    int (*urb_enqueue)(usb_hcd* hcd, urb* u, gfp_t mem_flags);
    int (*urb_dequeue)(usb_hcd* hcd, urb* u, int status);
    int (*map_urb_for_dma)(usb_hcd* hcd, urb* u, gfp_t mem_flags);
    void (*unmap_urb_for_dma)(usb_hcd* hcd, urb* u);
    void (*endpoint_disable)(usb_hcd* hcd, usb_endpoint* ep);
    void (*endpoint_reset)(usb_hcd* hcd, usb_endpoint* ep);
    int (*hub_status_data)(usb_hcd* hcd, char* buf);
    int (*hub_control)(usb_hcd* hcd, u16 typeReq, u16 wValue, u16 wIndex, char* buf, u16 wLength);
    int (*bus_suspend)(usb_hcd* hcd);
    int (*bus_resume)(usb_hcd* hcd);
    int (*start_port_reset)(usb_hcd* hcd, unsigned port_num);
    void (*relinquish_port)(usb_hcd* hcd, int port_num);
    int (*port_handed_over)(usb_hcd* hcd, int port_num);
    void (*clear_tt_buffer_complete)(usb_hcd* hcd, usb_endpoint* ep);
    int (*alloc_dev)(usb_hcd* hcd, usb_device* udev);
    void (*free_dev)(usb_hcd* hcd, usb_device* udev);
    int (*alloc_streams)(usb_hcd* hcd, usb_device* udev, usb_endpoint** eps, unsigned num_eps,
                         unsigned num_streams, gfp_t mem_flags);
    int (*free_streams)(usb_hcd* hcd, usb_device* udev, usb_endpoint** eps, unsigned num_eps, gfp_t mem_flags);
    int (*add_endpoint)(usb_hcd* hcd, usb_device* udev, usb_endpoint* ep);
    int (*drop_endpoint)(usb_hcd* hcd, usb_device* udev, usb_endpoint* ep);
    int (*check_bandwidth)(usb_hcd* hcd, usb_device* udev);
    void (*reset_bandwidth)(usb_hcd* hcd, usb_device* udev);
    int (*address_device)(usb_hcd* hcd, usb_device* udev);
    int (*enable_device)(usb_hcd* hcd, usb_device* udev);
    int (*update_hub_device)(usb_hcd* hcd, usb_device* hdev, void* tt, gfp_t mem_flags);
    int (*reset_device)(usb_hcd* hcd, usb_device* udev);
    int (*update_device)(usb_hcd* hcd, usb_device* udev);
    int (*set_usb2_hw_lpm)(usb_hcd* hcd, usb_device* udev, int enable);
    int (*enable_lpm_timeout)(usb_hcd* hcd, usb_device* udev, int state);
    int (*disable_lpm_timeout)(usb_hcd* hcd, usb_device* udev, int state);
    int (*find_raw_port_number)(usb_hcd* hcd, int port1);
    int (*port_power)(usb_hcd* hcd, int portnum, bool enable);
};
static_assert(sizeof(hc_driver) == 44 * sizeof(void*));

// One of a controller's two lists of finished URBs and the tasklet that
// completes them.
struct giveback_urb_bh {
    bool running;
    spinlock lock;  // guards: head, running
    list_link head;
    tasklet_struct bh;
    usb_endpoint* completing_ep;
};

// Bits of usb_hcd::flags.
enum : int {
    HCD_FLAG_HW_ACCESSIBLE = 0,
    HCD_FLAG_POLL_RH = 2,
    HCD_FLAG_POLL_PENDING = 3,
    HCD_FLAG_WAKEUP_PENDING = 4,
    HCD_FLAG_RH_RUNNING = 5,
    HCD_FLAG_DEAD = 6,
};

// Run states of a controller.
enum : int {
    HC_STATE_HALT = 0x00,
    HC_STATE_RUNNING = 0x01,
    HC_STATE_QUIESCING = 0x85,
    HC_STATE_RESUMING = 0x84,
    HC_STATE_SUSPENDED = 0x04,
};

struct usb_hcd {
    usb_bus self;  // first: a bus and its controller convert into each other
    struct kref kref;
    const char* product_desc;
    int speed;
    char irq_descr[24];
    timer_list rh_timer;
    urb* status_urb;
    work_struct wakeup_work;
    const hc_driver* driver;
    void* usb_phy;
    void* phy;
    unsigned long flags;
    unsigned rh_registered : 1;
    unsigned rh_pollable : 1;
    unsigned msix_enabled : 1;
    unsigned remove_phy : 1;
    unsigned uses_new_polling : 1;
    unsigned wireless : 1;
    unsigned authorized_default : 1;
    unsigned has_tt : 1;
    unsigned amd_resume_bug : 1;
    unsigned can_do_streams : 1;
    unsigned tpl_support : 1;
    unsigned irq;
    void* regs;
    u32 rsrc_start;
    u32 rsrc_len;
    unsigned power_budget;
    giveback_urb_bh high_prio_bh;
    giveback_urb_bh low_prio_bh;
    ::mutex* bandwidth_mutex;
    usb_hcd* shared_hcd;
    usb_hcd* primary_hcd;
    dma_pool* pool[HCD_BUFFER_POOLS];  // small buffers: 32, 128, 512, 2048 bytes
    int state;
    alignas(8) unsigned long hcd_priv[];
};

static inline usb_hcd* bus_to_hcd(usb_bus* bus) { return container_of(bus, usb_hcd, self); }
static inline usb_bus* hcd_to_bus(usb_hcd* hcd) { return &hcd->self; }
static inline bool hcd_uses_bh(const usb_hcd* hcd) { return hcd->driver->flags & HCD_BH; }

// Guards: the links between a controller and its shared peer.
// The host controller drivers loaded, kept by them: bit 0 UHCI, bit 1 OHCI, bit 2 EHCI.
extern unsigned long usb_hcds_loaded;
extern ::mutex usb_port_peer_mutex;
// Killers of URBs wait here for the URB's completion to return.
extern waitqueue_head usb_kill_urb_queue;

// Bulk streams on the endpoints of one interface: the number of streams,
// or -EINVAL where the controller or the device has none.
int usb_alloc_streams(usb_interface* intf, usb_endpoint** eps, unsigned num_eps, unsigned num_streams,
                      gfp_t mem_flags);
int usb_free_streams(usb_interface* intf, usb_endpoint** eps, unsigned num_eps, gfp_t mem_flags);

// The controller's buffer pools (none for a programmed-I/O controller),
// and buffers from them or, above 2048 bytes, from coherent memory.
int hcd_buffer_create(usb_hcd* hcd);
void hcd_buffer_destroy(usb_hcd* hcd);
void* hcd_buffer_alloc(usb_bus* bus, size_t size, gfp_t mem_flags, dma_addr_t* dma);
void hcd_buffer_free(usb_bus* bus, size_t size, void* addr, dma_addr_t dma);

usb_hcd* usb_create_hcd(const hc_driver* driver, device* dev, const char* bus_name);
usb_hcd* usb_create_shared_hcd(const hc_driver* driver, device* dev, const char* bus_name, usb_hcd* primary);
usb_hcd* usb_get_hcd(usb_hcd* hcd);
void usb_put_hcd(usb_hcd* hcd);
bool usb_hcd_is_primary_hcd(usb_hcd* hcd);
void usb_hcd_platform_shutdown(device* pdev);
irqreturn_t usb_hcd_irq(int irq, void* hcd);

int usb_hcd_submit_urb(urb* u, gfp_t mem_flags);
int usb_hcd_unlink_urb(urb* u, int status);
// For controller drivers, with interrupts off.
int usb_hcd_link_urb_to_ep(usb_hcd* hcd, urb* u);
int usb_hcd_check_unlink_urb(usb_hcd* hcd, urb* u, int status);
void usb_hcd_unlink_urb_from_ep(usb_hcd* hcd, urb* u);
void usb_hcd_giveback_urb(usb_hcd* hcd, urb* u, int status);
extern "C" int usb_hcd_map_urb_for_dma(usb_hcd* hcd, urb* u, gfp_t mem_flags);
extern "C" void usb_hcd_unmap_urb_for_dma(usb_hcd* hcd, urb* u);
extern "C" void usb_hcd_unmap_urb_setup_for_dma(usb_hcd* hcd, urb* u);
int usb_hcd_get_frame_number(usb_device* udev);
// A suspended root hub signalled a wakeup (interrupt context allowed).
void usb_hcd_resume_root_hub(usb_hcd* hcd);
// Brackets a root port's resume signalling (ports counted from 0): the
// root hub stays awake meanwhile.
void usb_hcd_start_port_resume(usb_bus* bus, int portnum);
void usb_hcd_end_port_resume(usb_bus* bus, int portnum);
// A split transaction through a hub's translator failed: the hub is told
// to clear the translator's buffer, then the driver's
// clear_tt_buffer_complete runs (interrupt context allowed).
int usb_hub_clear_tt_buffer(urb* u);
// Polls the root hub for port changes once (the controller saw one).
void usb_hcd_poll_rh_status(usb_hcd* hcd);
// The controller's root hub lost power while the system slept: its
// devices are reset and verified when they resume.
void usb_root_hub_lost_power(usb_device* rhdev);
// The controller is gone or broken: no more URBs, everything below goes.
void usb_hc_died(usb_hcd* hcd);
int usb_add_hcd(usb_hcd* hcd, unsigned irqnum, unsigned long irqflags);
void usb_remove_hcd(usb_hcd* hcd);

void usb_hcd_flush_endpoint(usb_device* udev, usb_endpoint* ep);
void usb_hcd_disable_endpoint(usb_device* udev, usb_endpoint* ep);
void usb_hcd_reset_endpoint(usb_device* udev, usb_endpoint* ep);
void usb_hcd_synchronize_unlinks(usb_device* udev);
// Moves the controller's bandwidth to a new configuration, to no
// configuration (all empty), or from one setting of an interface to
// another; the caller holds the bandwidth mutex.
int usb_hcd_alloc_bandwidth(usb_device* udev, usb_config* new_config, usb_altsetting* cur_alt,
                            usb_altsetting* new_alt);
int usb_hcd_find_raw_port_number(usb_hcd* hcd, int port1);
// Bus time of one transaction in nanoseconds, -1 for an unknown speed.
long usb_calc_bus_time(int speed, int is_input, int isoc, int bytecount);
