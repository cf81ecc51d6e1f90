// The zd1201 USB 802.11b adapter: the device record and the firmware
// record operations its wireless-extensions handlers use.
#pragma once

#include <net/iw_handler.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/netdevice.h>
#include <ulvek/types.h>
#include <ulvek/usb.h>
#include <ulvek/wait.h>

constexpr int ZD1201_RXSIZE = 3000;
constexpr int ZD1201_FRAG_BUF = 2320;
// Reassemblies open at once: a station of the network starts one with
// every first fragment, so the oldest gives way to a new one past this.
constexpr int ZD1201_MAX_FRAGS = 8;
// An unfinished reassembly older than this is dropped (the receive
// lifetime of a fragmented frame).
constexpr unsigned ZD1201_FRAG_LIFETIME_MS = 500;

// Firmware records.
enum : u16 {
    ZD1201_RID_CNFPORTTYPE = 0xfc00,
    ZD1201_RID_CNFOWNMACADDR = 0xfc01,
    ZD1201_RID_CNFDESIREDSSID = 0xfc02,
    ZD1201_RID_CNFOWNCHANNEL = 0xfc03,
    ZD1201_RID_CNFOWNSSID = 0xfc04,
    ZD1201_RID_CNFMAXDATALEN = 0xfc07,
    ZD1201_RID_CNFPMENABLED = 0xfc09,
    ZD1201_RID_CNFPMEPS = 0xfc0a,
    ZD1201_RID_CNFMAXSLEEPDURATION = 0xfc0c,
    ZD1201_RID_CNFDEFAULTKEYID = 0xfc23,
    ZD1201_RID_CNFDEFAULTKEY0 = 0xfc24,
    ZD1201_RID_CNFWEBFLAGS = 0xfc28,
    ZD1201_RID_CNFAUTHENTICATION = 0xfc2a,
    ZD1201_RID_CNFMAXASSOCSTATIONS = 0xfc2b,
    ZD1201_RID_CNFHOSTAUTH = 0xfc2e,
    ZD1201_RID_CNFGROUPADDRESS = 0xfc80,
    ZD1201_RID_CNFFRAGTHRESHOLD = 0xfc82,
    ZD1201_RID_CNFRTSTHRESHOLD = 0xfc83,
    ZD1201_RID_TXRATECNTL = 0xfc84,
    ZD1201_RID_PROMISCUOUSMODE = 0xfc85,
    ZD1201_RID_AUTHENTICATESTA = 0xfce3,
    ZD1201_RID_CURRENTBSSID = 0xfd42,
    ZD1201_RID_COMMSQUALITY = 0xfd43,
    ZD1201_RID_CURRENTTXRATE = 0xfd44,
    ZD1201_RID_NUMTXBUFS = 0xfda0,
};

enum : u16 {
    ZD1201_CMDCODE_INIT = 0x00,
    ZD1201_CMDCODE_ENABLE = 0x01,
    ZD1201_CMDCODE_DISABLE = 0x02,
    ZD1201_CMDCODE_ALLOC = 0x0a,
    ZD1201_CMDCODE_INQUIRE = 0x11,
    ZD1201_CMDCODE_SETRXRID = 0x17,
    ZD1201_CMDCODE_ACCESS = 0x21,
    ZD1201_ACCESSBIT = 0x0100,
    ZD1201_INQ_SCANRESULTS = 0xf101,
};

// A frame being reassembled: one per transmitter and sequence number.
struct zd1201_frag {
    list_link list;
    u16 seq;
    u8 src[6];
    u8 next;              // the fragment number it waits for
    unsigned long start;  // jiffies at its first fragment
    skbuff* skb;
};

struct zd1201_state {
    usb_device* usb;
    bool removed;
    net_device* dev;
    wext_statistics iwstats;
    int endp_in, endp_out, endp_out2;
    urb* rx_urb;
    urb* tx_urb;
    u8 rxdata[ZD1201_RXSIZE];
    int rxlen;
    waitqueue_head rxdataq;
    int rxdatas;
    list_link fraglist;  // newest first
    int nfrags;
    u8 txdata[ZD1201_RXSIZE];
    int ap;
    char essid[33];
    int essidlen;
    int mac_enabled;
    int was_enabled;
    int monitor;
    int encode_enabled;
    int encode_restricted;
    u8 encode_keys[4][13];
    int encode_keylen[4];
    // One firmware record exchange at a time: a second reader would take
    // the first one's reply.
    mutex exchange;
};

int zd1201_docmd(zd1201_state* zd, int cmd, int parm0, int parm2);
int zd1201_getconfig(zd1201_state* zd, int rid, void* riddata, unsigned riddatalen);
int zd1201_setconfig(zd1201_state* zd, int rid, const void* buf, int len, int wait);
int zd1201_getconfig16(zd1201_state* zd, int rid, short* val);
int zd1201_setconfig16(zd1201_state* zd, int rid, short val);
int zd1201_enable(zd1201_state* zd);
int zd1201_disable(zd1201_state* zd);
int zd1201_mac_reset(zd1201_state* zd);
int zd1201_join(zd1201_state* zd, const char* essid, int essidlen);
// Waits for the firmware's next record; false when none came (the device
// went away).
bool zd1201_wait_record(zd1201_state* zd);

extern const wext_handler_table zd1201_iw_handlers;
