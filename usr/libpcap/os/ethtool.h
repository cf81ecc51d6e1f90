/* The driver requests libpcap makes (offload settings, to size its buffer
 * for merged frames): a command word and a value. */
#ifndef ULVEK_PCAP_ETHTOOL_H
#define ULVEK_PCAP_ETHTOOL_H
#include <@OS@/types.h>
struct ethtool_value {
	__u32 cmd;
	__u32 data;
};
#define ETHTOOL_GLINK	0x0000000a
#define ETHTOOL_GTSO	0x0000001e
#define ETHTOOL_GUFO	0x00000021
#define ETHTOOL_GGSO	0x00000023
#define ETHTOOL_GFLAGS	0x00000025
#define ETHTOOL_GGRO	0x0000002b
#define ETH_FLAG_LRO	(1 << 15)
#endif
