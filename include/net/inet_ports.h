// Local port selection shared by the IPv4 transports: the namespace's
// range for automatic ports and the ports reserved from it.
#pragma once

#include <ulvek/types.h>

struct net;

// The "ip_local_port_range" pair, read consistently.
void inet_get_local_port_range(net* ns, int* low, int* high);
// Whether "ip_local_reserved_ports" holds the port back from automatic
// selection.
bool inet_is_local_reserved_port(net* ns, unsigned port);
