// Common-interface slots: the operations a bridge gives the core for the
// modules (CAMs) in its slots, and the user records of the CA node.
#pragma once

#include <ulvek/dvb/dvbdev.h>
#include <ulvek/types.h>

struct module;

constexpr u32 CAF_IRQ_CAMCHANGE = 1, CAF_IRQ_FR = 2, CAF_IRQ_DA = 4;
constexpr int CAPOLL_PRESENT = 1, CAPOLL_CHANGED = 2, CAPOLL_READY = 4;
constexpr int CAMCHANGE_REMOVED = 0, CAMCHANGE_INSERTED = 1;

// CI control registers and their bits.
enum : int { CTRLIF_DATA = 0, CTRLIF_COMMAND = 1, CTRLIF_STATUS = 1, CTRLIF_SIZE_LOW = 2, CTRLIF_SIZE_HIGH = 3 };
enum : u8 { CMDREG_HC = 1, CMDREG_SW = 2, CMDREG_SR = 4, CMDREG_RS = 8, CMDREG_FRIE = 0x40, CMDREG_DAIE = 0x80 };
enum : u8 { STATUSREG_RE = 1, STATUSREG_WE = 2, STATUSREG_FR = 0x40, STATUSREG_DA = 0x80 };

struct dvb_ca_en50221 {
    ::module* owner;
    int (*read_attribute_mem)(dvb_ca_en50221* ca, int slot, int address);
    int (*write_attribute_mem)(dvb_ca_en50221* ca, int slot, int address, u8 value);
    int (*read_cam_control)(dvb_ca_en50221* ca, int slot, u8 address);
    int (*write_cam_control)(dvb_ca_en50221* ca, int slot, u8 address, u8 value);
    int (*slot_reset)(dvb_ca_en50221* ca, int slot);
    int (*slot_shutdown)(dvb_ca_en50221* ca, int slot);
    int (*slot_ts_enable)(dvb_ca_en50221* ca, int slot);
    int (*poll_slot_status)(dvb_ca_en50221* ca, int slot, int open);
    void* data;
    void* private_;
};

struct ca_caps_rec {
    u32 slot_num;
    u32 slot_type;
    u32 descr_num;
    u32 descr_type;
};
static_assert(sizeof(ca_caps_rec) == 16);

struct ca_slot_info_rec {
    s32 num;
    s32 type;
    u32 flags;
};
static_assert(sizeof(ca_slot_info_rec) == 12);

constexpr u32 CA_CI_MODULE_PRESENT = 1, CA_CI_MODULE_READY = 2;
constexpr unsigned CAIOC_RESET = 0x20006F80;
constexpr unsigned CAIOC_GET_CAP = 0x40106F81;
constexpr unsigned CAIOC_GET_SLOT_INFO = 0x400C6F82;

extern "C" {
int dvb_ca_en50221_init(dvb_adapter* adap, dvb_ca_en50221* ca, int flags, int slot_count);
void dvb_ca_en50221_release(dvb_ca_en50221* ca);
void dvb_ca_en50221_camchange_irq(dvb_ca_en50221* ca, int slot, int change_type);
void dvb_ca_en50221_camready_irq(dvb_ca_en50221* ca, int slot);
void dvb_ca_en50221_frda_irq(dvb_ca_en50221* ca, int slot);
}
