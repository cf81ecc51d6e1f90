// Socket calls as user space sees them on this machine (o32): families,
// types, option and message-flag numbers, the message header and control
// messages.
#pragma once

#include <stdint.h>

#define AF_UNSPEC 0
#define AF_UNIX 1
#define AF_NETLINK 16
#define AF_PACKET 17
#define NPROTO 41

// Socket types (low four bits of socket()'s type) and creation flags.
#define SOCK_DGRAM 1
#define SOCK_STREAM 2
#define SOCK_RAW 3
#define SOCK_RDM 4
#define SOCK_SEQPACKET 5
#define SOCK_DCCP 6
#define SOCK_PACKET 10
#define SOCK_MAX 11
#define SOCK_TYPE_MASK 0xf
#define SOCK_CLOEXEC 0x80000
#define SOCK_NONBLOCK 0x80

#define SOL_SOCKET 0xffff

#define SO_DEBUG 1
#define SO_REUSEADDR 4
#define SO_KEEPALIVE 8
#define SO_NO_CHECK 11
#define SO_PRIORITY 12
#define SO_BSDCOMPAT 14
#define SO_DONTROUTE 16
#define SO_PASSCRED 17
#define SO_PEERCRED 18
#define SO_BINDTODEVICE 25
#define SO_ATTACH_FILTER 26
#define SO_GET_FILTER SO_ATTACH_FILTER
#define SO_DETACH_FILTER 27
#define SO_PEERNAME 28
#define SO_TIMESTAMP 29
#define SO_PEERSEC 30
#define SO_SNDBUFFORCE 31
#define SO_BROADCAST 32
#define SO_RCVBUFFORCE 33
#define SO_PASSSEC 34
#define SO_TIMESTAMPNS 35
#define SO_MARK 36
#define SO_TIMESTAMPING 37
#define SO_RXQ_OVFL 40
#define SO_WIFI_STATUS 41
#define SO_PEEK_OFF 42
#define SO_NOFCS 43
#define SO_LOCK_FILTER 44
#define SO_SELECT_ERR_QUEUE 45
#define SO_BUSY_POLL 46
#define SO_MAX_PACING_RATE 47
#define SO_BPF_EXTENSIONS 48
#define SO_INCOMING_CPU 49
#define SO_ATTACH_BPF 50
#define SO_LINGER 128
#define SO_OOBINLINE 256
#define SO_REUSEPORT 512
#define SO_SNDBUF 4097
#define SO_RCVBUF 4098
#define SO_SNDLOWAT 4099
#define SO_RCVLOWAT 4100
#define SO_SNDTIMEO 4101
#define SO_RCVTIMEO 4102
#define SO_ERROR 4103
#define SO_TYPE 4104
#define SO_ACCEPTCONN 4105
#define SO_PROTOCOL 4136
#define SO_DOMAIN 4137

// The last read packet's time stamp, as (seconds, microseconds) or
// (seconds, nanoseconds).
#define SIOCGSTAMP 0x8906
#define SIOCGSTAMPNS 0x8907

#define SCM_RIGHTS 1
#define SCM_CREDENTIALS 2
#define SCM_TIMESTAMP SO_TIMESTAMP
#define SCM_TIMESTAMPNS SO_TIMESTAMPNS
#define SCM_TIMESTAMPING SO_TIMESTAMPING
#define SCM_WIFI_STATUS SO_WIFI_STATUS
#define SCM_MAX_FD 253

#define MSG_OOB 0x1
#define MSG_PEEK 0x2
#define MSG_DONTROUTE 0x4
#define MSG_CTRUNC 0x8
#define MSG_PROBE 0x10
#define MSG_TRUNC 0x20
#define MSG_DONTWAIT 0x40
#define MSG_EOR 0x80
#define MSG_WAITALL 0x100
#define MSG_CONFIRM 0x800
#define MSG_ERRQUEUE 0x2000
#define MSG_NOSIGNAL 0x4000
#define MSG_MORE 0x8000
#define MSG_WAITFORONE 0x10000
#define MSG_SENDPAGE_NOTLAST 0x20000
#define MSG_FASTOPEN 0x20000000
#define MSG_CMSG_CLOEXEC 0x40000000

#define SHUT_RD 0
#define SHUT_WR 1
#define SHUT_RDWR 2

// socketcall() call numbers.
#define SYS_SOCKET 1
#define SYS_ACCEPT4 18
#define SYS_SENDMMSG 20

// Largest address a socket call copies in or out.
#define MAX_SOCK_ADDR 128

struct sockaddr {
    uint16_t sa_family;
    char sa_data[14];
};
static_assert(sizeof(sockaddr) == 16);

// The user message header and one entry of sendmmsg/recvmmsg.
struct user_msghdr {
    uint32_t msg_name;  // user pointers, kept as 32-bit words
    int32_t msg_namelen;
    uint32_t msg_iov;
    uint32_t msg_iovlen;
    uint32_t msg_control;
    uint32_t msg_controllen;
    uint32_t msg_flags;
};
static_assert(sizeof(user_msghdr) == 28);

struct mmsghdr {
    user_msghdr msg_hdr;
    uint32_t msg_len;
};
static_assert(sizeof(mmsghdr) == 32);

struct cmsghdr {
    uint32_t cmsg_len;  // header and data, unpadded
    int32_t cmsg_level;
    int32_t cmsg_type;
};
static_assert(sizeof(cmsghdr) == 12);

constexpr uint32_t CMSG_ALIGN(uint32_t len) { return (len + 3u) & ~3u; }
constexpr uint32_t CMSG_LEN(uint32_t len) { return sizeof(cmsghdr) + len; }
constexpr uint32_t CMSG_SPACE(uint32_t len) { return sizeof(cmsghdr) + CMSG_ALIGN(len); }

struct ucred {
    int32_t pid;
    uint32_t uid;
    uint32_t gid;
};
static_assert(sizeof(ucred) == 12);

struct linger {
    int32_t l_onoff;
    int32_t l_linger;
};
static_assert(sizeof(linger) == 8);
