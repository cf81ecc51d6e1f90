/* Digital-TV network node (/dev/dvb/adapterN/netN): network interfaces fed
 * by one PID of the demux, carrying IP in MPE sections or ULE packets. */
#ifndef ULVEK_ABI_DVB_NET_H
#define ULVEK_ABI_DVB_NET_H

#include <sys/ioctl.h>
#include <@OS@/types.h>

struct dvb_net_if {
	__u16 pid;
	__u16 if_num;
	__u8 feedtype;
#define DVB_NET_FEEDTYPE_MPE 0
#define DVB_NET_FEEDTYPE_ULE 1
};

#define NET_ADD_IF _IOWR('o', 52, struct dvb_net_if)
#define NET_REMOVE_IF _IO('o', 53)
#define NET_GET_IF _IOWR('o', 54, struct dvb_net_if)

/* The first form of the record, without the encapsulation. */
struct __dvb_net_if_old {
	__u16 pid;
	__u16 if_num;
};
#define __NET_ADD_IF_OLD _IOWR('o', 52, struct __dvb_net_if_old)
#define __NET_GET_IF_OLD _IOWR('o', 54, struct __dvb_net_if_old)

#endif
