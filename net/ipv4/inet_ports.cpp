// Local port selection shared by the IPv4 transports: the automatic port
// range and the reserved-port bitmap.
#include <net/inet_ports.h>
#include <net/net_namespace.h>
#include <asm/bitops.h>
#include <ulvek/seqlock.h>

void inet_get_local_port_range(net* ns, int* low, int* high) {
    unsigned seq;
    do {
        seq = read_seqbegin(&ns->ipv4.ip_local_ports_lock);
        *low = ns->ipv4.ip_local_ports[0];
        *high = ns->ipv4.ip_local_ports[1];
    } while (read_seqretry(&ns->ipv4.ip_local_ports_lock, seq));
}

bool inet_is_local_reserved_port(net* ns, unsigned port) {
    const unsigned long* map = ns->ipv4.sysctl_local_reserved_ports;
    return map && test_bit(port, map);
}
