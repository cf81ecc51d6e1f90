// The common-interface core's own records, shared by the slot thread
// (dvb_ca_en50221.cpp) and the CA node (dvb_ca_node.cpp).
#pragma once

#include <asm/atomic.h>
#include <ulvek/dvb/ca_en50221.h>
#include <ulvek/dvb/ringbuffer.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>

enum : int {
    DVB_CA_SLOTSTATE_NONE = 0,
    DVB_CA_SLOTSTATE_UNINITIALISED = 1,
    DVB_CA_SLOTSTATE_RUNNING = 2,
    DVB_CA_SLOTSTATE_INVALID = 3,
    DVB_CA_SLOTSTATE_WAITREADY = 4,
    DVB_CA_SLOTSTATE_VALIDATE = 5,
    DVB_CA_SLOTSTATE_WAITFR = 6,
    DVB_CA_SLOTSTATE_LINKINIT = 7,
};

constexpr size_t RX_BUFFER_SIZE = 65535;
constexpr int HOST_LINK_BUF_SIZE = 512;

struct task_struct;

struct dvb_ca_slot {
    int slot_state;
    ::mutex slot_lock;
    atomic_t camchange_count;
    int camchange_type;
    u32 config_base;
    u8 config_option;
    unsigned da_irq_supported : 1;
    int link_buf_size;
    dvb_ringbuffer rx_buffer;
    unsigned long timeout;
};

struct dvb_ca_private {
    dvb_ca_en50221* pub;
    dvb_device* dvbdev;
    u32 flags;
    unsigned slot_count;
    dvb_ca_slot* slot_info;
    waitqueue_head wait_queue;
    task_struct* thread;
    unsigned open : 1;
    unsigned wakeup : 1;
    unsigned long delay;
    int next_read_slot;
    ::mutex ioctl_mutex;
};

extern int dvb_ca_cam_debug;
// With cam_debug set, the core's functions name themselves on entry.
#define dvb_ca_trace_entry()                                                    \
    do {                                                                        \
        if (dvb_ca_cam_debug) printk(KERN_DEFAULT "%s\n", __func__);           \
    } while (0)
extern const file_operations dvb_ca_fops;

void dvb_ca_en50221_thread_wakeup(dvb_ca_private* ca);
void dvb_ca_en50221_thread_update_delay(dvb_ca_private* ca);
void dvb_ca_en50221_slot_shutdown(dvb_ca_private* ca, int slot);
int dvb_ca_en50221_write_data(dvb_ca_private* ca, int slot, const u8* buf, int bytes_write);
