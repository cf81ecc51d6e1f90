// ONC RPC message header: the numbers on the wire, shared by client and
// server.
#pragma once

#include <ulvek/types.h>

constexpr u32 RPC_VERSION = 2;

// Authentication flavours (and the table size that means "none").
enum rpc_auth_flavor : u32 {
    RPC_AUTH_NULL = 0,
    RPC_AUTH_UNIX = 1,
    RPC_AUTH_SHORT = 2,
    RPC_AUTH_DES = 3,
    RPC_AUTH_KRB = 4,
    RPC_AUTH_GSS = 6,
    RPC_AUTH_MAXFLAVOR = 8,
    // RPCSEC_GSS pseudo-flavours: a mechanism with a service.
    RPC_AUTH_GSS_KRB5 = 390003,
    RPC_AUTH_GSS_KRB5I = 390004,
    RPC_AUTH_GSS_KRB5P = 390005,
};

enum rpc_msg_type : u32 { RPC_CALL = 0, RPC_REPLY = 1 };

enum rpc_reply_stat : u32 { RPC_MSG_ACCEPTED = 0, RPC_MSG_DENIED = 1 };

enum rpc_accept_stat : u32 {
    RPC_SUCCESS = 0,
    RPC_PROG_UNAVAIL = 1,
    RPC_PROG_MISMATCH = 2,
    RPC_PROC_UNAVAIL = 3,
    RPC_GARBAGE_ARGS = 4,
    RPC_SYSTEM_ERR = 5,
    // Internal to the server: the reply is dropped, not sent.
    RPC_DROP_REPLY = 60000,
};

enum rpc_reject_stat : u32 { RPC_MISMATCH = 0, RPC_AUTH_ERROR = 1 };

enum rpc_auth_stat : u32 {
    RPC_AUTH_OK = 0,
    RPC_AUTH_BADCRED = 1,
    RPC_AUTH_REJECTEDCRED = 2,
    RPC_AUTH_BADVERF = 3,
    RPC_AUTH_REJECTEDVERF = 4,
    RPC_AUTH_TOOWEAK = 5,
    RPCSEC_GSS_CREDPROBLEM = 13,
    RPCSEC_GSS_CTXPROBLEM = 14,
};

// Largest credential or verifier body.
constexpr u32 RPC_MAX_AUTH_SIZE = 400;

// Record marking on streams: bit 31 marks the last fragment of a record,
// the rest is the fragment's length.
constexpr u32 RPC_LAST_STREAM_FRAGMENT = 0x80000000u;
constexpr u32 RPC_FRAGMENT_SIZE_MASK = 0x7fffffffu;

// Well-known program and port of rpcbind.
constexpr u32 RPCBIND_PROGRAM = 100000;
constexpr u16 RPCBIND_PORT = 111;

// Longest host name an AUTH_UNIX credential carries.
constexpr u32 UNX_MAXNODENAME = 32;
// Most supplementary groups an AUTH_UNIX credential carries.
constexpr u32 UNX_NGROUPS = 16;

// Longest universal address text accepted (rpcbind versions 3 and 4).
constexpr u32 RPCBIND_MAXUADDRLEN = 57;
constexpr u32 RPCBIND_MAXNETIDLEN = 4;
