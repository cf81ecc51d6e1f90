// Interface requests on sockets: the entry the socket layer calls, the
// per-family interface listing routines, and ethtool's entry.
#pragma once

#include <ulvek/types.h>

struct net;
struct net_device;
struct interface_request;

// Writes (or, with no buffer, counts) the device's entries of one family
// for the interface listing: bytes written or needed, negative on failure.
using gifconf_func_t = int(net_device* dev, char* buf, int len);

extern "C" {
int dev_ioctl(net* ns, unsigned cmd, void* arg);
int register_gifconf(unsigned family, gifconf_func_t* gifconf);
void dev_load(net* ns, const char* name);
// RTNL held; the record holds the user pointer of the ethtool request.
int dev_ethtool(net* ns, interface_request* ifr);
}
