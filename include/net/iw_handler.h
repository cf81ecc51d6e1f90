// Wireless extensions: the ioctl records user space passes (o32 layouts),
// the command numbers, and the handler tables drivers give their network
// devices (or the wireless core gives those with a wiphy).
#pragma once

#include <ulvek/types.h>

struct net_device;

// Standard commands (sets even, gets odd), then the driver-private range
// and the event-only commands.
enum : unsigned {
    WEXT_SIWCOMMIT = 0x8B00,
    WEXT_GIWNAME = 0x8B01,
    WEXT_SIWNWID = 0x8B02,
    WEXT_GIWNWID = 0x8B03,
    WEXT_SIWFREQ = 0x8B04,
    WEXT_GIWFREQ = 0x8B05,
    WEXT_SIWMODE = 0x8B06,
    WEXT_GIWMODE = 0x8B07,
    WEXT_SIWSENS = 0x8B08,
    WEXT_GIWSENS = 0x8B09,
    WEXT_SIWRANGE = 0x8B0A,
    WEXT_GIWRANGE = 0x8B0B,
    WEXT_SIWPRIV = 0x8B0C,
    WEXT_GIWPRIV = 0x8B0D,
    WEXT_SIWSTATS = 0x8B0E,
    WEXT_GIWSTATS = 0x8B0F,
    WEXT_SIWSPY = 0x8B10,
    WEXT_GIWSPY = 0x8B11,
    WEXT_SIWTHRSPY = 0x8B12,
    WEXT_GIWTHRSPY = 0x8B13,
    WEXT_SIWAP = 0x8B14,
    WEXT_GIWAP = 0x8B15,
    WEXT_SIWMLME = 0x8B16,
    WEXT_GIWAPLIST = 0x8B17,
    WEXT_SIWSCAN = 0x8B18,
    WEXT_GIWSCAN = 0x8B19,
    WEXT_SIWESSID = 0x8B1A,
    WEXT_GIWESSID = 0x8B1B,
    WEXT_SIWNICKN = 0x8B1C,
    WEXT_GIWNICKN = 0x8B1D,
    WEXT_SIWRATE = 0x8B20,
    WEXT_GIWRATE = 0x8B21,
    WEXT_SIWRTS = 0x8B22,
    WEXT_GIWRTS = 0x8B23,
    WEXT_SIWFRAG = 0x8B24,
    WEXT_GIWFRAG = 0x8B25,
    WEXT_SIWTXPOW = 0x8B26,
    WEXT_GIWTXPOW = 0x8B27,
    WEXT_SIWRETRY = 0x8B28,
    WEXT_GIWRETRY = 0x8B29,
    WEXT_SIWENCODE = 0x8B2A,
    WEXT_GIWENCODE = 0x8B2B,
    WEXT_SIWPOWER = 0x8B2C,
    WEXT_GIWPOWER = 0x8B2D,
    WEXT_SIWGENIE = 0x8B30,
    WEXT_GIWGENIE = 0x8B31,
    WEXT_SIWAUTH = 0x8B32,
    WEXT_GIWAUTH = 0x8B33,
    WEXT_SIWENCODEEXT = 0x8B34,
    WEXT_GIWENCODEEXT = 0x8B35,
    WEXT_SIWPMKSA = 0x8B36,
    WEXT_LAST_STANDARD = WEXT_SIWPMKSA,
    WEXT_FIRST_PRIVATE = 0x8BE0,
    WEXT_LAST_PRIVATE = 0x8BFF,
    IWEVTXDROP = 0x8C00,
    IWEVQUAL = 0x8C01,
    IWEVCUSTOM = 0x8C02,
    IWEVREGISTERED = 0x8C03,
    IWEVEXPIRED = 0x8C04,
    IWEVGENIE = 0x8C05,
    IWEVMICHAELMICFAILURE = 0x8C06,
    IWEVASSOCREQIE = 0x8C07,
    IWEVASSOCRESPIE = 0x8C08,
    IWEVPMKIDCAND = 0x8C09,
};

struct wext_point {
    void* pointer;  // user memory
    u16 length;
    u16 flags;
};
struct wext_frequency {
    s32 m;
    s16 e;
    u8 i;
    u8 flags;
};
struct wext_param {
    s32 value;
    u8 fixed;
    u8 disabled;
    u16 flags;
};
struct wext_quality {
    u8 qual, level, noise, updated;
};
struct wext_sockaddr {
    u16 sa_family;
    u8 sa_data[14];
};
union wext_request_data {
    char name[16];
    wext_point data;
    wext_frequency freq;
    wext_param param;
    wext_sockaddr ap_addr;
    u32 mode;
    wext_quality qual;
};
struct wext_request {
    char ifr_name[16];
    wext_request_data u;
};
static_assert(sizeof(wext_point) == 8 && sizeof(wext_frequency) == 8 && sizeof(wext_param) == 8);
static_assert(sizeof(wext_request_data) == 16 && sizeof(wext_request) == 32);

// WEXT_SIWENCODEEXT's data: the header, then key_len key bytes.
struct wext_encode_ext {
    u32 ext_flags;
    u8 tx_seq[8];
    u8 rx_seq[8];
    wext_sockaddr addr;
    u16 alg;
    u16 key_len;
    u8 key[];
};
static_assert(sizeof(wext_encode_ext) == 40 && offsetof(wext_encode_ext, rx_seq) == 12 &&
              offsetof(wext_encode_ext, addr) == 20 && offsetof(wext_encode_ext, alg) == 36);
constexpr u32 IW_ENCODE_EXT_RX_SEQ_VALID = 0x2, IW_ENCODE_EXT_GROUP_KEY = 0x4, IW_ENCODE_EXT_SET_TX_KEY = 0x8;

// Quality flags.
constexpr u8 IW_QUAL_QUAL_UPDATED = 0x01, IW_QUAL_LEVEL_UPDATED = 0x02, IW_QUAL_NOISE_UPDATED = 0x04;
constexpr u8 IW_QUAL_ALL_UPDATED = 0x07, IW_QUAL_DBM = 0x08, IW_QUAL_QUAL_INVALID = 0x10;
constexpr u8 IW_QUAL_LEVEL_INVALID = 0x20, IW_QUAL_NOISE_INVALID = 0x40;

struct wext_statistics {
    u16 status;
    wext_quality qual;
    struct {
        u32 nwid, code, fragment, retries, misc;
    } discard;
    struct {
        u32 beacon;
    } miss;
};
static_assert(sizeof(wext_statistics) == 32);

struct wext_priv_args {
    u32 cmd;
    u16 set_args;
    u16 get_args;
    char name[16];
};
static_assert(sizeof(wext_priv_args) == 24);
constexpr u16 IW_PRIV_TYPE_MASK = 0x7000, IW_PRIV_TYPE_NONE = 0x0000, IW_PRIV_TYPE_BYTE = 0x1000;
constexpr u16 IW_PRIV_TYPE_CHAR = 0x2000, IW_PRIV_TYPE_INT = 0x4000, IW_PRIV_TYPE_FLOAT = 0x5000;
constexpr u16 IW_PRIV_TYPE_ADDR = 0x6000, IW_PRIV_SIZE_FIXED = 0x0800, IW_PRIV_SIZE_MASK = 0x07FF;

struct wext_spy_threshold {
    wext_sockaddr addr;
    wext_quality qual, low, high;
};
static_assert(sizeof(wext_spy_threshold) == 28);

// The range record WEXT_GIWRANGE fills (568 bytes).
struct wext_range {
    u32 throughput;
    u32 min_nwid, max_nwid;
    u16 old_num_channels;
    u8 old_num_frequency;
    u8 scan_capa;
    u32 event_capa[6];
    s32 sensitivity;
    wext_quality max_qual, avg_qual;
    u8 num_bitrates;
    s32 bitrate[32];
    s32 min_rts, max_rts, min_frag, max_frag, min_pmp, max_pmp, min_pmt, max_pmt;
    u16 pmp_flags, pmt_flags, pm_capa;
    u16 encoding_size[8];
    u8 num_encoding_sizes, max_encoding_tokens, encoding_login_index;
    u16 txpower_capa;
    u8 num_txpower;
    s32 txpower[8];
    u8 we_version_compiled, we_version_source;
    u16 retry_capa, retry_flags, r_time_flags;
    s32 min_retry, max_retry, min_r_time, max_r_time;
    u16 num_channels;
    u8 num_frequency;
    wext_frequency freq[32];
    u32 enc_capa;
};
static_assert(sizeof(wext_range) == 568);

// Flags of the point and param records.
constexpr u16 IW_ENCODE_INDEX = 0x00FF, IW_ENCODE_FLAGS = 0xFF00, IW_ENCODE_MODE = 0xF000;
constexpr u16 IW_ENCODE_DISABLED = 0x8000, IW_ENCODE_ENABLED = 0x0000, IW_ENCODE_RESTRICTED = 0x4000;
constexpr u16 IW_ENCODE_OPEN = 0x2000, IW_ENCODE_NOKEY = 0x0800, IW_ENCODE_TEMP = 0x0400;
constexpr u16 IW_POWER_ON = 0x0000, IW_POWER_TYPE = 0xF000, IW_POWER_PERIOD = 0x1000, IW_POWER_TIMEOUT = 0x2000;
constexpr u16 IW_POWER_MODE = 0x0F00, IW_POWER_UNICAST_R = 0x0100, IW_POWER_ALL_R = 0x0300;
constexpr u16 IW_RETRY_LIMIT = 0x1000, IW_RETRY_TYPE = 0xF000, IW_RETRY_SHORT = 0x0010, IW_RETRY_LONG = 0x0020;
constexpr u16 IW_TXPOW_TYPE = 0x00FF, IW_TXPOW_DBM = 0x0000, IW_TXPOW_RANGE = 0x1000;
constexpr u32 IW_MODE_AUTO = 0, IW_MODE_ADHOC = 1, IW_MODE_INFRA = 2, IW_MODE_MASTER = 3, IW_MODE_REPEAT = 4;
constexpr u32 IW_MODE_SECOND = 5, IW_MODE_MONITOR = 6;

struct iw_request_info {
    u16 cmd;
    u16 flags;
};
using iw_handler = int (*)(net_device* dev, iw_request_info* info, wext_request_data* wrqu, char* extra);

struct wext_handler_table {
    const iw_handler* standard;
    u16 num_standard;
    u16 num_private;
    u16 num_private_args;
    const iw_handler* private_;
    const wext_priv_args* private_args;
    wext_statistics* (*get_wireless_stats)(net_device* dev);
};

// A driver's spy list, reached through its device's wireless data.
constexpr int IW_MAX_SPY = 8;
struct iw_spy_data {
    int spy_number;
    u8 spy_address[IW_MAX_SPY][6];
    wext_quality spy_stat[IW_MAX_SPY];
    wext_quality spy_thr_low, spy_thr_high;
    u8 spy_thr_under[IW_MAX_SPY];
};
struct iw_public_data {
    iw_spy_data* spy_data;
};

extern "C" {
void wireless_send_event(net_device* dev, unsigned cmd, wext_request_data* wrqu, const char* extra);
int iw_handler_set_spy(net_device* dev, iw_request_info* info, wext_request_data* wrqu, char* extra);
int iw_handler_get_spy(net_device* dev, iw_request_info* info, wext_request_data* wrqu, char* extra);
int iw_handler_set_thrspy(net_device* dev, iw_request_info* info, wext_request_data* wrqu, char* extra);
int iw_handler_get_thrspy(net_device* dev, iw_request_info* info, wext_request_data* wrqu, char* extra);
void wireless_spy_update(net_device* dev, const u8* address, const wext_quality* wstats);
// Appending one event to a scan reply: the end of the new stream, or
// `start` unchanged when the event does not fit before `stop`.
char* iwe_stream_add_event(char* start, char* stop, unsigned cmd, const wext_request_data* wrqu, int kind_len);
char* iwe_stream_add_point(char* start, char* stop, unsigned cmd, const wext_request_data* wrqu, const char* extra);
}

// Event payload lengths in a stream, by the record they carry.
constexpr int IW_EV_LCP_LEN = 4, IW_EV_CHAR_LEN = 20, IW_EV_UINT_LEN = 8, IW_EV_FREQ_LEN = 12;
constexpr int IW_EV_ADDR_LEN = 20, IW_EV_POINT_LEN = 8, IW_EV_PARAM_LEN = 12, IW_EV_QUAL_LEN = 8;
