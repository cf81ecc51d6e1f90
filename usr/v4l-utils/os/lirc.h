/* Stand-in for the infra-red raw device interface header. The box has no
 * such devices (its remote-control receivers are read through their input
 * devices), so the remote-control tool only ever finds none; these are the
 * names it is built with. */
#ifndef ULVEK_OS_LIRC_H
#define ULVEK_OS_LIRC_H

#include <asm/types.h>
#include <asm/ioctl.h>

#define LIRC_MODE_RAW 0x00000001
#define LIRC_MODE_PULSE 0x00000002
#define LIRC_MODE_MODE2 0x00000004
#define LIRC_MODE_SCANCODE 0x00000008
#define LIRC_MODE_LIRCCODE 0x00000010
#define LIRC_CAN_REC_MODE2 (LIRC_MODE_MODE2 << 16)
#define LIRC_CAN_REC_SCANCODE (LIRC_MODE_SCANCODE << 16)

#define LIRC_GET_FEATURES _IOR('i', 0x00, __u32)
#define LIRC_GET_REC_MODE _IOR('i', 0x02, __u32)
#define LIRC_SET_REC_MODE _IOW('i', 0x12, __u32)

#define LIRC_SCANCODE_FLAG_TOGGLE 1
#define LIRC_SCANCODE_FLAG_REPEAT 2

/* Protocol numbers as the box's remote-control core counts them (its
 * "protocols" groups); the ones it has no group for follow. */
enum rc_proto {
	RC_PROTO_UNKNOWN = 0,
	RC_PROTO_OTHER = 1,
	RC_PROTO_TUMO = 2,
	RC_PROTO_RC5 = 3,
	RC_PROTO_RC5X_20 = 4,
	RC_PROTO_RC5_SZ = 5,
	RC_PROTO_JVC = 6,
	RC_PROTO_SONY12 = 7,
	RC_PROTO_SONY15 = 8,
	RC_PROTO_SONY20 = 9,
	RC_PROTO_NEC = 10,
	RC_PROTO_SANYO = 11,
	RC_PROTO_MCIR2_KBD = 12,
	RC_PROTO_RC6_0 = 13,
	RC_PROTO_RC6_6A_20 = 14,
	RC_PROTO_RC6_6A_24 = 15,
	RC_PROTO_RC6_6A_32 = 16,
	RC_PROTO_RC6_MCE = 17,
	RC_PROTO_SHARP = 18,
	RC_PROTO_XMP = 19,
	RC_PROTO_NECX,
	RC_PROTO_NEC32,
	RC_PROTO_MCIR2_MSE,
	RC_PROTO_CEC,
	RC_PROTO_IMON,
	RC_PROTO_RCMM12,
	RC_PROTO_RCMM24,
	RC_PROTO_RCMM32,
	RC_PROTO_XBOX_DVD,
};

struct lirc_scancode {
	__u64 timestamp;
	__u16 flags;
	__u16 rc_proto;
	__u32 keycode;
	__u64 scancode;
};

#endif
