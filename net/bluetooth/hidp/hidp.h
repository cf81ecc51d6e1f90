// HID devices over two L2CAP channels (control and interrupt) that a
// user-space daemon connected and handed to the kernel.
#pragma once

#include <net/bluetooth/bluetooth.h>
#include <ulvek/types.h>

// Request records of the HIDP socket's ioctls, as user space lays them out.
struct hidp_add_request {
    int ctrl_sock;
    int intr_sock;
    u16 parser;
    u16 rd_size;
    u8* rd_data;  // user pointer
    u8 country;
    u8 subclass;
    u16 vendor;
    u16 product;
    u16 version;
    u32 flags;
    u32 idle_to;
    char name[128];
};
static_assert(sizeof(hidp_add_request) == 160);

struct hidp_del_request {
    bdaddr_t bdaddr;
    u32 flags;
} __attribute__((aligned(4)));
static_assert(sizeof(hidp_del_request) == 12);

struct hidp_conn_info {
    bdaddr_t bdaddr;
    u32 flags;
    u16 state;
    u16 vendor;
    u16 product;
    u16 version;
    char name[128];
} __attribute__((aligned(4)));
static_assert(sizeof(hidp_conn_info) == 148);

struct hidp_list_request {
    u32 cnum;
    hidp_conn_info* ci;  // user pointer
};
static_assert(sizeof(hidp_list_request) == 8);

constexpr unsigned HIDPCONNADD = 0x800448C8;
constexpr unsigned HIDPCONNDEL = 0x800448C9;
constexpr unsigned HIDPGETCONNLIST = 0x400448D2;
constexpr unsigned HIDPGETCONNINFO = 0x400448D3;

constexpr u32 HIDP_VIRTUAL_CABLE_UNPLUG = 0;
constexpr u32 HIDP_BOOT_PROTOCOL_MODE = 1;

struct socket;
int hidp_connection_add(const hidp_add_request* req, socket* ctrl_sock, socket* intr_sock);
int hidp_connection_del(const hidp_del_request* req);
int hidp_get_connlist(hidp_list_request* req);
int hidp_get_conninfo(hidp_conn_info* ci);
