// The server's socket transport record.
#pragma once

#include <ulvek/sunrpc/svc.h>

struct socket;
struct sock;

struct svc_sock {
    svc_xprt xprt;  // first: the transport and the record convert into each other
    struct socket* socket;
    struct sock* sk;
    void (*saved_state_change)(struct sock* sk);
    void (*saved_data_ready)(struct sock* sk);
    void (*saved_write_space)(struct sock* sk);
    xdr_word marker;       // of the fragment being read, filled byte by byte
    u32 fragment_bytes;    // of the current fragment, marker included
    u32 record_bytes;      // of the current record, markers excluded
    page* held_pages[RPCSVC_MAXPAGES];
};

// Flags of socket set-up.
constexpr int SVC_SOCK_DEFAULTS = 0;
