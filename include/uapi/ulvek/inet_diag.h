// Inet socket diagnostics as user space sees them: the request and reply
// records of the socket-diagnostics netlink unit, their attributes and the
// filter program's operations.
#pragma once

#include <ulvek/types.h>

// Message types: the legacy request formats (TCP, DCCP) and the current one.
enum : u16 {
    DIAG_MSG_LEGACY_TCP = 18,
    DIAG_MSG_LEGACY_DCCP = 19,
    DIAG_MSG_BY_FAMILY = 20,
    DIAG_MSG_LEGACY_LIMIT = 24,  // legacy types end below this
};

// Both cookie words with this value: no cookie given.
constexpr u32 DIAG_NO_COOKIE = 0xFFFFFFFF;

// Ports and addresses in network order; IPv4 addresses in the first word.
struct diag_sockid {
    u16 sport;
    u16 dport;
    u32 src[4];
    u32 dst[4];
    u32 ifindex;
    u32 cookie[2];
};
static_assert(sizeof(diag_sockid) == 48);

struct diag_request {
    u8 family;
    u8 protocol;
    u8 ext;  // bit n - 1 asks for reply attribute n
    u8 pad;
    u32 states;  // bit s: TCP state s
    diag_sockid id;
};
static_assert(sizeof(diag_request) == 56);

struct diag_legacy_request {
    u8 family;
    u8 src_len;
    u8 dst_len;
    u8 ext;
    diag_sockid id;
    u32 states;
    u32 unused;
};
static_assert(sizeof(diag_legacy_request) == 60);

struct diag_reply {
    u8 family;
    u8 state;
    u8 timer;
    u8 retrans;
    diag_sockid id;
    u32 expires;  // milliseconds
    u32 rqueue;
    u32 wqueue;
    u32 uid;
    u32 inode;
};
static_assert(sizeof(diag_reply) == 72 && __builtin_offsetof(diag_reply, expires) == 52);

// Timer kinds of a reply.
enum : u8 { DIAG_TIMER_NONE = 0, DIAG_TIMER_RETRANS = 1, DIAG_TIMER_KEEPALIVE = 2, DIAG_TIMER_TIMEWAIT = 3, DIAG_TIMER_PROBE0 = 4 };

// Request attribute.
constexpr u16 DIAG_REQ_BYTECODE = 1;

// Reply attributes.
enum : u16 {
    DIAG_ATTR_MEMINFO = 1,
    DIAG_ATTR_INFO = 2,
    DIAG_ATTR_CONG = 4,
    DIAG_ATTR_TOS = 5,
    DIAG_ATTR_TCLASS = 6,
    DIAG_ATTR_SKMEMINFO = 7,
    DIAG_ATTR_SHUTDOWN = 8,
};

struct diag_meminfo {
    u32 rmem;
    u32 wmem_queued;
    u32 fmem;
    u32 wmem;
};
static_assert(sizeof(diag_meminfo) == 16);

// Filter program: 4-byte operations, some followed by operands.
struct diag_bc_op {
    u8 code;
    u8 yes;  // bytes to advance when the test holds
    u16 no;  // ... and when it fails
};
static_assert(sizeof(diag_bc_op) == 4);

enum : u8 {
    DIAG_BC_NOP = 0,
    DIAG_BC_JMP = 1,
    DIAG_BC_SPORT_GE = 2,
    DIAG_BC_SPORT_LE = 3,
    DIAG_BC_DPORT_GE = 4,
    DIAG_BC_DPORT_LE = 5,
    DIAG_BC_AUTO = 6,
    DIAG_BC_SADDR_COND = 7,
    DIAG_BC_DADDR_COND = 8,
};

struct diag_hostcond {
    u8 family;  // 0: any
    u8 prefix_len;
    s32 port;  // -1: any
    u32 addr[];  // 0, 1 or 4 words by family
};
static_assert(sizeof(diag_hostcond) == 8);
