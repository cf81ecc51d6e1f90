// HCI on the wire and at the socket: packet types, opcodes and event
// codes, the command and event parameter layouts the stack reads, the
// socket address, filter and ioctl records.
#pragma once

#include <net/bluetooth/bluetooth.h>
#include <ulvek/types.h>

// Packet types (the H:4 indicator byte).
constexpr u8 HCI_COMMAND_PKT = 0x01;
constexpr u8 HCI_ACLDATA_PKT = 0x02;
constexpr u8 HCI_SCODATA_PKT = 0x03;
constexpr u8 HCI_EVENT_PKT = 0x04;
constexpr u8 HCI_VENDOR_PKT = 0xff;

// Largest packets, header included.
constexpr unsigned HCI_MAX_ACL_SIZE = 1024;
constexpr unsigned HCI_MAX_SCO_SIZE = 255;
constexpr unsigned HCI_MAX_EVENT_SIZE = 260;
constexpr unsigned HCI_MAX_FRAME_SIZE = HCI_MAX_ACL_SIZE + 4;

constexpr unsigned HCI_COMMAND_HDR_SIZE = 3;
constexpr unsigned HCI_EVENT_HDR_SIZE = 2;
constexpr unsigned HCI_ACL_HDR_SIZE = 4;
constexpr unsigned HCI_SCO_HDR_SIZE = 3;

constexpr u16 hci_opcode_pack(u16 ogf, u16 ocf) { return static_cast<u16>((ocf & 0x03ff) | (ogf << 10)); }
constexpr u16 hci_opcode_ogf(u16 op) { return op >> 10; }
constexpr u16 hci_opcode_ocf(u16 op) { return op & 0x03ff; }

// Commands the stack sends.
enum : u16 {
    HCI_OP_INQUIRY = 0x0401,
    HCI_OP_INQUIRY_CANCEL = 0x0402,
    HCI_OP_PERIODIC_INQ = 0x0403,
    HCI_OP_EXIT_PERIODIC_INQ = 0x0404,
    HCI_OP_CREATE_CONN = 0x0405,
    HCI_OP_DISCONNECT = 0x0406,
    HCI_OP_ACCEPT_CONN_REQ = 0x0409,
    HCI_OP_REJECT_CONN_REQ = 0x040a,
    HCI_OP_ADD_SCO = 0x0407,
    HCI_OP_CREATE_CONN_CANCEL = 0x0408,
    HCI_OP_LINK_KEY_REPLY = 0x040b,
    HCI_OP_LINK_KEY_NEG_REPLY = 0x040c,
    HCI_OP_PIN_CODE_REPLY = 0x040d,
    HCI_OP_PIN_CODE_NEG_REPLY = 0x040e,
    HCI_OP_CHANGE_CONN_PTYPE = 0x040f,
    HCI_OP_AUTH_REQUESTED = 0x0411,
    HCI_OP_SET_CONN_ENCRYPT = 0x0413,
    HCI_OP_REMOTE_NAME_REQ = 0x0419,
    HCI_OP_REMOTE_NAME_REQ_CANCEL = 0x041a,
    HCI_OP_READ_REMOTE_FEATURES = 0x041b,
    HCI_OP_READ_REMOTE_EXT_FEATURES = 0x041c,
    HCI_OP_READ_CLOCK_OFFSET = 0x041f,
    HCI_OP_SETUP_SYNC_CONN = 0x0428,
    HCI_OP_ACCEPT_SYNC_CONN_REQ = 0x0429,
    HCI_OP_REJECT_SYNC_CONN_REQ = 0x042a,
    HCI_OP_IO_CAPABILITY_REPLY = 0x042b,
    HCI_OP_USER_CONFIRM_REPLY = 0x042c,
    HCI_OP_USER_CONFIRM_NEG_REPLY = 0x042d,
    HCI_OP_USER_PASSKEY_REPLY = 0x042e,
    HCI_OP_USER_PASSKEY_NEG_REPLY = 0x042f,
    HCI_OP_REMOTE_OOB_DATA_REPLY = 0x0430,
    HCI_OP_REMOTE_OOB_DATA_NEG_REPLY = 0x0433,
    HCI_OP_REMOTE_OOB_EXT_DATA_REPLY = 0x0445,
    HCI_OP_IO_CAPABILITY_NEG_REPLY = 0x0434,
    HCI_OP_SNIFF_MODE = 0x0803,
    HCI_OP_EXIT_SNIFF_MODE = 0x0804,
    HCI_OP_SWITCH_ROLE = 0x080b,
    HCI_OP_ROLE_DISCOVERY = 0x0809,
    HCI_OP_READ_LINK_POLICY = 0x080c,
    HCI_OP_READ_DEF_LINK_POLICY = 0x080e,
    HCI_OP_WRITE_LINK_POLICY = 0x080d,
    HCI_OP_WRITE_DEF_LINK_POLICY = 0x080f,
    HCI_OP_SNIFF_SUBRATE = 0x0811,
    HCI_OP_READ_TX_POWER = 0x0c2d,
    HCI_OP_READ_LOCAL_OOB_DATA = 0x0c57,
    HCI_OP_READ_LOCAL_OOB_EXT_DATA = 0x0c7d,
    HCI_OP_READ_RSSI = 0x1405,
    HCI_OP_READ_CLOCK = 0x1407,
    HCI_OP_SET_EVENT_MASK = 0x0c01,
    HCI_OP_RESET = 0x0c03,
    HCI_OP_SET_EVENT_FLT = 0x0c05,
    HCI_OP_READ_STORED_LINK_KEY = 0x0c0d,
    HCI_OP_DELETE_STORED_LINK_KEY = 0x0c12,
    HCI_OP_WRITE_LOCAL_NAME = 0x0c13,
    HCI_OP_READ_LOCAL_NAME = 0x0c14,
    HCI_OP_WRITE_CA_TIMEOUT = 0x0c16,
    HCI_OP_WRITE_SCAN_ENABLE = 0x0c1a,
    HCI_OP_READ_PAGE_SCAN_ACTIVITY = 0x0c1b,
    HCI_OP_WRITE_PAGE_SCAN_ACTIVITY = 0x0c1c,
    HCI_OP_WRITE_AUTH_ENABLE = 0x0c20,
    HCI_OP_WRITE_ENCRYPT_MODE = 0x0c22,
    HCI_OP_READ_CLASS_OF_DEV = 0x0c23,
    HCI_OP_WRITE_CLASS_OF_DEV = 0x0c24,
    HCI_OP_READ_VOICE_SETTING = 0x0c25,
    HCI_OP_WRITE_VOICE_SETTING = 0x0c26,
    HCI_OP_READ_NUM_SUPPORTED_IAC = 0x0c38,
    HCI_OP_READ_CURRENT_IAC_LAP = 0x0c39,
    HCI_OP_WRITE_CURRENT_IAC_LAP = 0x0c3a,
    HCI_OP_WRITE_INQUIRY_MODE = 0x0c45,
    HCI_OP_READ_PAGE_SCAN_TYPE = 0x0c46,
    HCI_OP_WRITE_PAGE_SCAN_TYPE = 0x0c47,
    HCI_OP_WRITE_EIR = 0x0c52,
    HCI_OP_WRITE_SSP_MODE = 0x0c56,
    HCI_OP_READ_INQ_RSP_TX_POWER = 0x0c58,
    HCI_OP_SET_EVENT_MASK_PAGE_2 = 0x0c63,
    HCI_OP_READ_SYNC_TRAIN_PARAMS = 0x0c77,
    HCI_OP_READ_LOCAL_CODECS = 0x100b,
    HCI_OP_WRITE_LE_HOST_SUPPORTED = 0x0c6d,
    HCI_OP_WRITE_SC_SUPPORT = 0x0c7a,
    HCI_OP_READ_LOCAL_VERSION = 0x1001,
    HCI_OP_READ_LOCAL_COMMANDS = 0x1002,
    HCI_OP_READ_LOCAL_FEATURES = 0x1003,
    HCI_OP_READ_LOCAL_EXT_FEATURES = 0x1004,
    HCI_OP_READ_BUFFER_SIZE = 0x1005,
    HCI_OP_READ_BD_ADDR = 0x1009,
    HCI_OP_ENABLE_DUT_MODE = 0x1803,
    HCI_OP_WRITE_SSP_DEBUG_MODE = 0x1804,
    HCI_OP_LE_SET_EVENT_MASK = 0x2001,
    HCI_OP_LE_READ_BUFFER_SIZE = 0x2002,
    HCI_OP_LE_READ_LOCAL_FEATURES = 0x2003,
    HCI_OP_LE_SET_RANDOM_ADDR = 0x2005,
    HCI_OP_LE_SET_ADV_PARAM = 0x2006,
    HCI_OP_LE_READ_ADV_TX_POWER = 0x2007,
    HCI_OP_LE_SET_ADV_DATA = 0x2008,
    HCI_OP_LE_SET_SCAN_RSP_DATA = 0x2009,
    HCI_OP_LE_SET_ADV_ENABLE = 0x200a,
    HCI_OP_LE_SET_SCAN_PARAM = 0x200b,
    HCI_OP_LE_SET_SCAN_ENABLE = 0x200c,
    HCI_OP_LE_READ_WHITE_LIST_SIZE = 0x200f,
    HCI_OP_LE_CLEAR_WHITE_LIST = 0x2010,
    HCI_OP_LE_ADD_TO_WHITE_LIST = 0x2011,
    HCI_OP_LE_DEL_FROM_WHITE_LIST = 0x2012,
    HCI_OP_LE_CREATE_CONN = 0x200d,
    HCI_OP_LE_CREATE_CONN_CANCEL = 0x200e,
    HCI_OP_LE_CONN_UPDATE = 0x2013,
    HCI_OP_LE_START_ENC = 0x2019,
    HCI_OP_LE_LTK_REPLY = 0x201a,
    HCI_OP_LE_LTK_NEG_REPLY = 0x201b,
    HCI_OP_LE_READ_SUPPORTED_STATES = 0x201c,
    HCI_OP_LE_CONN_PARAM_REQ_REPLY = 0x2020,
    HCI_OP_LE_CONN_PARAM_REQ_NEG_REPLY = 0x2021,
    HCI_OP_LE_READ_DEF_DATA_LEN = 0x2023,
    HCI_OP_LE_WRITE_DEF_DATA_LEN = 0x2024,
    HCI_OP_LE_READ_MAX_DATA_LEN = 0x202f,
};

// Events.
enum : u8 {
    HCI_EV_INQUIRY_COMPLETE = 0x01,
    HCI_EV_INQUIRY_RESULT = 0x02,
    HCI_EV_CONN_COMPLETE = 0x03,
    HCI_EV_CONN_REQUEST = 0x04,
    HCI_EV_DISCONN_COMPLETE = 0x05,
    HCI_EV_AUTH_COMPLETE = 0x06,
    HCI_EV_REMOTE_NAME = 0x07,
    HCI_EV_ENCRYPT_CHANGE = 0x08,
    HCI_EV_CHANGE_LINK_KEY_COMPLETE = 0x09,
    HCI_EV_REMOTE_FEATURES = 0x0b,
    HCI_EV_CMD_COMPLETE = 0x0e,
    HCI_EV_CMD_STATUS = 0x0f,
    HCI_EV_HARDWARE_ERROR = 0x10,
    HCI_EV_ROLE_CHANGE = 0x12,
    HCI_EV_MODE_CHANGE = 0x14,
    HCI_EV_NUM_COMP_PKTS = 0x13,
    HCI_EV_PIN_CODE_REQ = 0x16,
    HCI_EV_LINK_KEY_REQ = 0x17,
    HCI_EV_LINK_KEY_NOTIFY = 0x18,
    HCI_EV_CLOCK_OFFSET = 0x1c,
    HCI_EV_PKT_TYPE_CHANGE = 0x1d,
    HCI_EV_PSCAN_REP_MODE = 0x20,
    HCI_EV_REMOTE_EXT_FEATURES = 0x23,
    HCI_EV_SYNC_CONN_COMPLETE = 0x2c,
    HCI_EV_KEY_REFRESH_COMPLETE = 0x30,
    HCI_EV_IO_CAPA_REQUEST = 0x31,
    HCI_EV_IO_CAPA_REPLY = 0x32,
    HCI_EV_USER_CONFIRM_REQUEST = 0x33,
    HCI_EV_USER_PASSKEY_REQUEST = 0x34,
    HCI_EV_REMOTE_OOB_DATA_REQUEST = 0x35,
    HCI_EV_SIMPLE_PAIR_COMPLETE = 0x36,
    HCI_EV_USER_PASSKEY_NOTIFY = 0x3b,
    HCI_EV_KEYPRESS_NOTIFY = 0x3c,
    HCI_EV_REMOTE_HOST_FEATURES = 0x3d,
    HCI_EV_INQUIRY_RESULT_WITH_RSSI = 0x22,
    HCI_EV_EXTENDED_INQUIRY_RESULT = 0x2f,
    HCI_EV_LE_META = 0x3e,
    HCI_EV_STACK_INTERNAL = 0xfd,
};
constexpr u8 HCI_EV_LE_CONN_COMPLETE = 0x01;
constexpr u8 HCI_EV_LE_ADVERTISING_REPORT = 0x02;
constexpr u8 HCI_EV_LE_CONN_UPDATE_COMPLETE = 0x03;
constexpr u8 HCI_EV_LE_LTK_REQ = 0x05;
constexpr u8 HCI_EV_LE_REMOTE_CONN_PARAM_REQ = 0x06;
constexpr u8 HCI_EV_LE_DIRECT_ADV_REPORT = 0x0b;

// Link types.
constexpr u8 SCO_LINK = 0x00;
constexpr u8 ACL_LINK = 0x01;
constexpr u8 ESCO_LINK = 0x02;
constexpr u8 LE_LINK = 0x80;
constexpr u8 AMP_LINK = 0x81;

// ACL packet-boundary flags (top nibble of the handle field).
constexpr u16 ACL_START_NO_FLUSH = 0x00;
constexpr u16 ACL_CONT = 0x01;
constexpr u16 ACL_START = 0x02;
constexpr u16 ACL_COMPLETE = 0x03;
constexpr u16 hci_handle_pack(u16 h, u16 f) { return static_cast<u16>((h & 0x0fff) | (f << 12)); }
constexpr u16 hci_handle(u16 h) { return h & 0x0fff; }
constexpr u16 hci_flags(u16 h) { return h >> 12; }

// Scan enable bits.
constexpr u8 SCAN_DISABLED = 0x00;
constexpr u8 SCAN_INQUIRY = 0x01;
constexpr u8 SCAN_PAGE = 0x02;

// Wire layouts (little-endian, packed).
struct __attribute__((packed)) hci_command_hdr {
    u16 opcode;
    u8 plen;
};
struct __attribute__((packed)) hci_event_hdr {
    u8 evt;
    u8 plen;
};
struct __attribute__((packed)) hci_acl_hdr {
    u16 handle;
    u16 dlen;
};
struct __attribute__((packed)) hci_sco_hdr {
    u16 handle;
    u8 dlen;
};
struct __attribute__((packed)) hci_ev_cmd_complete {
    u8 ncmd;
    u16 opcode;
};
struct __attribute__((packed)) hci_ev_cmd_status {
    u8 status;
    u8 ncmd;
    u16 opcode;
};
struct __attribute__((packed)) hci_rp_read_local_version {
    u8 status;
    u8 hci_ver;
    u16 hci_rev;
    u8 lmp_ver;
    u16 manufacturer;
    u16 lmp_subver;
};
struct __attribute__((packed)) hci_rp_read_buffer_size {
    u8 status;
    u16 acl_mtu;
    u8 sco_mtu;
    u16 acl_max_pkt;
    u16 sco_max_pkt;
};
struct __attribute__((packed)) hci_rp_read_local_ext_features {
    u8 status;
    u8 page;
    u8 max_page;
    u8 features[8];
};
struct __attribute__((packed)) hci_rp_le_read_buffer_size {
    u8 status;
    u16 le_mtu;
    u8 le_max_pkt;
};
struct __attribute__((packed)) hci_cp_inquiry {
    u8 lap[3];
    u8 length;
    u8 num_rsp;
};
struct __attribute__((packed)) inquiry_info {
    bdaddr_t bdaddr;
    u8 pscan_rep_mode;
    u8 pscan_period_mode;
    u8 pscan_mode;
    u8 dev_class[3];
    u16 clock_offset;
};
static_assert(sizeof(inquiry_info) == 14);
struct __attribute__((packed)) inquiry_info_with_rssi {
    bdaddr_t bdaddr;
    u8 pscan_rep_mode;
    u8 pscan_period_mode;
    u8 dev_class[3];
    u16 clock_offset;
    s8 rssi;
};
struct __attribute__((packed)) extended_inquiry_info {
    bdaddr_t bdaddr;
    u8 pscan_rep_mode;
    u8 pscan_period_mode;
    u8 dev_class[3];
    u16 clock_offset;
    s8 rssi;
    u8 data[240];
};
static_assert(sizeof(extended_inquiry_info) == 254);

// ---- The HCI socket's records ----
struct __attribute__((packed)) sockaddr_hci {
    u16 hci_family;
    u16 hci_dev;
    u16 hci_channel;
};
static_assert(sizeof(sockaddr_hci) == 6);
constexpr u16 HCI_DEV_NONE = 0xffff;
constexpr u16 HCI_CHANNEL_RAW = 0;
constexpr u16 HCI_CHANNEL_USER = 1;
constexpr u16 HCI_CHANNEL_MONITOR = 2;
constexpr u16 HCI_CHANNEL_CONTROL = 3;

struct hci_filter {
    u32 type_mask;
    u32 event_mask[2];
    u16 opcode;
};
struct __attribute__((packed)) hci_ufilter {
    u32 type_mask;
    u32 event_mask[2];
    u16 opcode;
    u16 pad;
};
static_assert(sizeof(hci_ufilter) == 16);

// Socket options.
constexpr int HCI_DATA_DIR = 1;
constexpr int HCI_FILTER = 2;
constexpr int HCI_TIME_STAMP = 3;
// Control messages.
constexpr int HCI_CMSG_DIR = 0x0001;
constexpr int HCI_CMSG_TSTAMP = 0x0002;

// Device ioctls (type 'H').
constexpr unsigned HCIDEVUP = 0x800448C9;
constexpr unsigned HCIDEVDOWN = 0x800448CA;
constexpr unsigned HCIDEVRESET = 0x800448CB;
constexpr unsigned HCIDEVRESTAT = 0x800448CC;
constexpr unsigned HCIGETDEVLIST = 0x400448D2;
constexpr unsigned HCIGETDEVINFO = 0x400448D3;
constexpr unsigned HCIGETCONNLIST = 0x400448D4;
constexpr unsigned HCIGETCONNINFO = 0x400448D5;
constexpr unsigned HCIGETAUTHINFO = 0x400448D7;
constexpr unsigned HCISETRAW = 0x800448DC;
constexpr unsigned HCISETSCAN = 0x800448DD;
constexpr unsigned HCISETAUTH = 0x800448DE;
constexpr unsigned HCISETENCRYPT = 0x800448DF;
constexpr unsigned HCISETPTYPE = 0x800448E0;
constexpr unsigned HCISETLINKPOL = 0x800448E1;
constexpr unsigned HCISETLINKMODE = 0x800448E2;
constexpr unsigned HCISETACLMTU = 0x800448E3;
constexpr unsigned HCISETSCOMTU = 0x800448E4;
constexpr unsigned HCIBLOCKADDR = 0x800448E6;
constexpr unsigned HCIUNBLOCKADDR = 0x800448E7;
constexpr unsigned HCIINQUIRY = 0x400448F0;

struct hci_dev_stats {
    u32 err_rx, err_tx, cmd_tx, evt_rx, acl_tx, acl_rx, sco_tx, sco_rx, byte_rx, byte_tx;
};
struct hci_dev_req {
    u16 dev_id;
    u32 dev_opt;
};
static_assert(sizeof(hci_dev_req) == 8);
struct hci_dev_list_req {
    u16 dev_num;
    hci_dev_req dev_req[];
};
struct hci_dev_info {
    u16 dev_id;
    char name[8];
    bdaddr_t bdaddr;
    u32 flags;
    u8 type;
    u8 features[8];
    u32 pkt_type;
    u32 link_policy;
    u32 link_mode;
    u16 acl_mtu;
    u16 acl_pkts;
    u16 sco_mtu;
    u16 sco_pkts;
    hci_dev_stats stat;
};
static_assert(sizeof(hci_dev_info) == 92);
static_assert(__builtin_offsetof(hci_dev_info, flags) == 16 && __builtin_offsetof(hci_dev_info, pkt_type) == 32);
struct hci_inquiry_req {
    u16 dev_id;
    u16 flags;
    u8 lap[3];
    u8 length;
    u8 num_rsp;
};
static_assert(sizeof(hci_inquiry_req) == 10);
constexpr u16 IREQ_CACHE_FLUSH = 0x0001;

// Monitor channel records.
struct __attribute__((packed)) hci_mon_hdr {
    u16 opcode;
    u16 index;
    u16 len;
};
enum : u16 {
    HCI_MON_NEW_INDEX = 0,
    HCI_MON_DEL_INDEX = 1,
    HCI_MON_COMMAND_PKT = 2,
    HCI_MON_EVENT_PKT = 3,
    HCI_MON_ACL_TX_PKT = 4,
    HCI_MON_ACL_RX_PKT = 5,
    HCI_MON_SCO_TX_PKT = 6,
    HCI_MON_SCO_RX_PKT = 7,
};
struct __attribute__((packed)) hci_mon_new_index {
    u8 type;
    u8 bus;
    bdaddr_t bdaddr;
    char name[8];
};
static_assert(sizeof(hci_mon_new_index) == 16);

// Transport types.
constexpr u8 HCI_VIRTUAL = 0;
constexpr u8 HCI_USB = 1;
constexpr u8 HCI_BREDR = 0x00;
constexpr u8 HCI_AMP = 0x01;
