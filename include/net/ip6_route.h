// An IPv6 route as the image sees it: the destination cache entry the IPv6
// module embeds first, and the addresses the entry was made for.
#pragma once

#include <net/dst.h>
#include <uapi/ulvek/in6.h>

struct rt6key {
    in6_addr addr;
    int plen;
};

struct rt6_info {
    ::dst dst;  // first: a route is its cache entry
    rt6key rt6i_dst;
    rt6key rt6i_src;
};

struct frag_hdr;

extern "C" {
// A fragment identifier for packets along `rt`, written into `fhdr`.
void ipv6_select_ident(frag_hdr* fhdr, const rt6_info* rt);
// The hop limit of packets along the route.
int ip6_dst_hoplimit(const dst* entry);
}
