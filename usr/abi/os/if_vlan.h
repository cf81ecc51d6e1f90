/* 802.1Q VLAN links. */
#ifndef ULVEK_ABI_IF_VLAN_H
#define ULVEK_ABI_IF_VLAN_H

enum vlan_flags {
	VLAN_FLAG_REORDER_HDR = 0x1,
	VLAN_FLAG_GVRP = 0x2,
	VLAN_FLAG_LOOSE_BINDING = 0x4,
	VLAN_FLAG_MVRP = 0x8
};

#endif
