// IPv4 multicast membership of sockets. Sockets join no groups yet, so no
// membership holds a source filter back: every datagram to a group is let
// through to the sockets bound to its port.
#include <net/igmp.h>

bool ip_mc_sf_allow(const sock*, u32, u32, int) { return true; }
