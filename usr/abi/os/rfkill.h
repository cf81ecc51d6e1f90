/* Radio kill switches: the record /dev/rfkill gives for every switch added,
 * removed or changed, and that a writer sends to change one switch or
 * every switch of a radio type. */
#ifndef ULVEK_ABI_RFKILL_H
#define ULVEK_ABI_RFKILL_H

#include <@OS@/types.h>

enum rfkill_type {
	RFKILL_TYPE_ALL = 0,
	RFKILL_TYPE_WLAN,
	RFKILL_TYPE_BLUETOOTH,
	RFKILL_TYPE_UWB,
	RFKILL_TYPE_WIMAX,
	RFKILL_TYPE_WWAN,
	RFKILL_TYPE_GPS,
	RFKILL_TYPE_FM,
	RFKILL_TYPE_NFC,
	NUM_RFKILL_TYPES,
};

enum rfkill_operation {
	RFKILL_OP_ADD = 0,
	RFKILL_OP_DEL,
	RFKILL_OP_CHANGE,
	RFKILL_OP_CHANGE_ALL,
};

struct rfkill_event {
	__u32 idx;
	__u8 type;
	__u8 op;
	__u8 soft;
	__u8 hard;
} __attribute__((packed));

#define RFKILL_EVENT_SIZE_V1 8

/* The in-kernel radio-key handling is off while a file holding this is open. */
#define RFKILL_IOC_NOINPUT 0x5201

#endif
