/* Digital-TV common-interface node (/dev/dvb/adapterN/caN): the slots'
 * capabilities and state, and their request numbers. Messages to and from
 * a module are the node's reads and writes. */
#ifndef ULVEK_ABI_DVB_CA_H
#define ULVEK_ABI_DVB_CA_H

#include <sys/ioctl.h>
#include <@OS@/types.h>

struct ca_slot_info {
	int num;
	int type;
#define CA_CI 1
#define CA_CI_LINK 2
#define CA_CI_PHYS 4
#define CA_DESCR 8
#define CA_SC 128
	unsigned int flags;
#define CA_CI_MODULE_PRESENT 1
#define CA_CI_MODULE_READY 2
};

struct ca_caps {
	unsigned int slot_num;
	unsigned int slot_type;
	unsigned int descr_num;
	unsigned int descr_type;
};

typedef struct ca_slot_info ca_slot_info_t;
typedef struct ca_caps ca_caps_t;

#define CA_RESET _IO('o', 128)
#define CA_GET_CAP _IOR('o', 129, struct ca_caps)
#define CA_GET_SLOT_INFO _IOR('o', 130, struct ca_slot_info)

#endif
