/* The box's net-node records and requests (the kernel's digital-TV network
 * interfaces), under the names the DVB tools use. */
#ifndef ULVEK_DVB_NET_H
#define ULVEK_DVB_NET_H

#include <stdint.h>

struct dvb_net_if {
	uint16_t pid;
	uint16_t if_num;
	uint8_t feedtype;
};

#define DVB_NET_FEEDTYPE_MPE 0
#define DVB_NET_FEEDTYPE_ULE 1

#define NET_ADD_IF 0xc0066f34u
#define NET_REMOVE_IF 0x20006f35u
#define NET_GET_IF 0xc0066f36u

#endif
