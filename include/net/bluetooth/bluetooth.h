// The Bluetooth socket family: addresses, the common socket record, the
// per-packet control block and the family's registration of protocols.
#pragma once

#include <net/sock.h>
#include <ulvek/list.h>
#include <ulvek/rwlock.h>
#include <ulvek/skbuff.h>
#include <ulvek/string.h>
#include <ulvek/types.h>

constexpr int AF_BLUETOOTH = 31;
constexpr int PF_BLUETOOTH = AF_BLUETOOTH;
constexpr int BT_MAX_PROTO = 8;
constexpr int BTPROTO_L2CAP = 0;
constexpr int BTPROTO_HCI = 1;
constexpr int BTPROTO_SCO = 2;
constexpr int SOL_HCI = 0;

// A device address, least significant byte first as on the air.
struct bdaddr_t {
    u8 b[6];
} __attribute__((packed));
static_assert(sizeof(bdaddr_t) == 6);

inline constexpr bdaddr_t BDADDR_ANY_VALUE = {{0, 0, 0, 0, 0, 0}};
static inline bool bacmp_eq(const bdaddr_t* a, const bdaddr_t* b) { return memcmp(a, b, 6) == 0; }
static inline int bacmp(const bdaddr_t* a, const bdaddr_t* b) { return memcmp(a, b, 6); }
static inline void bacpy(bdaddr_t* dst, const bdaddr_t* src) { memcpy(dst, src, 6); }
static inline bool bdaddr_is_any(const bdaddr_t* a) { return bacmp(a, &BDADDR_ANY_VALUE) == 0; }
// "XX:XX:XX:XX:XX:XX", most significant byte first, into 18 bytes.
void ba2str(const bdaddr_t* a, char out[18]);

// Address types of the management interface and of the stores.
constexpr u8 BDADDR_BREDR = 0x00;
constexpr u8 BDADDR_LE_PUBLIC = 0x01;
constexpr u8 BDADDR_LE_RANDOM = 0x02;

// Socket states of the family (sk_state).
enum : u8 {
    BT_CONNECTED = 1,
    BT_OPEN,
    BT_BOUND,
    BT_LISTEN,
    BT_CONNECT,
    BT_CONNECT2,
    BT_CONFIG,
    BT_DISCONN,
    BT_CLOSED,
};

// Every socket of the family starts with this record.
struct bt_sock {
    struct sock sk;
    list_link node;  // membership of its protocol's bt_sock_list
    list_link accept_q;  // a listener's children, or a child's place among them
    struct sock* parent;
    unsigned long flags;
};
// bt_sock flags.
enum : int { BT_SK_DEFER_SETUP = 0, BT_SK_SUSPEND = 1, BT_SK_KILLED = 2 };
static inline bt_sock* bt_sk(struct sock* sk) { return reinterpret_cast<bt_sock*>(sk); }

// The sockets of one protocol, for /proc and for delivery walks.
struct seq_file;
struct bt_sock_list {
    list_link head;
    rwlock lock;
    // More columns of the /proc listing: the header's (sk none), then each socket's.
    void (*extra_show)(seq_file* f, struct sock* sk);
};
void bt_sock_link(bt_sock_list* l, struct sock* sk);
void bt_sock_unlink(bt_sock_list* l, struct sock* sk);
// The /proc/net listing NAME of a protocol's sockets.
int bt_procfs_init(const char* name, bt_sock_list* list, void (*seq_show)(seq_file* f, struct sock* sk));
void bt_procfs_cleanup(const char* name);

// Accept queues of connection-oriented protocols, and the waits and
// reads their sockets share.
void bt_accept_enqueue(struct sock* parent, struct sock* sk);
bool bt_accept_unlink(struct sock* sk);
struct sock* bt_accept_dequeue(struct sock* parent, socket* newsock);
int bt_sock_wait_state(struct sock* sk, int state, unsigned long timeo);
int bt_sock_wait_ready(struct sock* sk, unsigned long flags);
unsigned bt_sock_poll(file* f, socket* sock, poll_wait_table* wait);
int bt_sock_ioctl(socket* sock, unsigned cmd, unsigned long arg);
int bt_sock_recvmsg(struct sock* sk, msghdr* msg, size_t len, int flags,
                    void (*name)(struct sock* sk, skbuff* skb, msghdr* msg));
int bt_sock_stream_recvmsg(struct sock* sk, msghdr* msg, size_t len, int flags);

__must_check int bt_sock_register(int proto, const family_ops* ops);
void bt_sock_unregister(int proto);

// The per-packet control block, in the packet's control area.
struct bt_skb_cb {
    u8 pkt_type;
    u8 incoming;
    u16 opcode;
    u16 expect;
    u8 force_active;
    void* chan;
    alignas(2) u8 control[8];  // L2CAP's per-frame control record
    bool request_start;
    u8 wait_event;
    void (*request_complete)(struct hci_dev* hdev, u8 status, u16 opcode);
    bdaddr_t bdaddr;
    u16 psm;
};
static_assert(sizeof(bt_skb_cb) <= sizeof(((skbuff*)nullptr)->ctl_buf));
static inline bt_skb_cb* bt_cb(skbuff* skb) { return reinterpret_cast<bt_skb_cb*>(skb->ctl_buf); }

// A packet with `len` bytes of room after 8 bytes of headroom.
skbuff* bt_skb_alloc(unsigned len, gfp_t how);
// The (positive) errno for an HCI status code.
int bt_to_errno(u16 code);

extern struct dentry* bt_debugfs;
