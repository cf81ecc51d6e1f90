// What a packet's headers say about the flow it belongs to.
#pragma once

#include <ulvek/types.h>

struct skbuff;

struct flow_keys {
    u32 src;  // network order; IPv6 addresses folded by XOR
    u32 dst;
    union {
        u32 ports;  // source and destination port as they lie in the header
        u16 port16[2];
    };
    u16 thoff;    // transport-header offset from the packet's data
    u16 n_proto;  // network order
    u8 ip_proto;
};

extern "C" {
// True when the walk reached a transport header and filled the keys. With
// data null the packet's own data, protocol, network offset and linear
// length are used; with skb null only data[0, hlen) can be read.
bool __skb_flow_dissect(const skbuff* skb, flow_keys* keys, const void* data, u16 proto, int nhoff,
                        int hlen);
u32 __skb_flow_get_ports(const skbuff* skb, int thoff, u8 ip_proto, const void* data, int hlen);
u32 __skb_get_poff(const skbuff* skb, const void* data, const flow_keys* keys, int hlen);
// The payload offset after the transport header, or 0 when the headers
// cannot be walked.
u32 skb_get_poff(const skbuff* skb);
// The same for both directions of a flow (the keys are put in order in
// place), keyed by a seed drawn at first use; never 0.
u32 flow_hash_from_keys(flow_keys* keys);
// Computes and stores the packet's flow hash when its headers can be
// walked.
void __skb_get_hash(skbuff* skb);
// The packet's hash, computed first if it has none.
u32 skb_get_hash(skbuff* skb);
}
