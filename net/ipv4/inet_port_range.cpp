// The namespace's local port range ("ip_local_port_range"), read as one
// consistent pair: the sysctl writer changes both under the seqlock.
#include <net/ip.h>
#include <net/net_namespace.h>

void inet_get_local_port_range(net* ns, int* low, int* high) {
    unsigned seq;
    do {
        seq = read_seqbegin(&ns->ipv4.ip_local_ports_lock);
        *low = ns->ipv4.ip_local_ports[0];
        *high = ns->ipv4.ip_local_ports[1];
    } while (read_seqretry(&ns->ipv4.ip_local_ports_lock, seq));
}
