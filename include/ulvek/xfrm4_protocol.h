// The IPv4 receive handlers that transformation modules add to the ESP,
// AH and IPcomp chains.
#pragma once

#include <ulvek/skbuff.h>
#include <ulvek/types.h>

struct xfrm_state;

struct xfrm4_protocol {
    int (*rcv)(skbuff* skb);
    int (*rcv_encap)(skbuff* skb, int nexthdr, u32 spi, int encap_type);
    int (*cb)(skbuff* skb, int err);
    int (*err)(skbuff* skb, u32 info);
    xfrm4_protocol* next;
    int priority;
};

extern "C" {
int xfrm4_protocol_register(xfrm4_protocol* handler, unsigned char protocol);
int xfrm4_protocol_deregister(xfrm4_protocol* handler, unsigned char protocol);
int xfrm4_prepare_output(xfrm_state* x, skbuff* skb);
}
