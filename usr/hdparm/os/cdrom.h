/* The optical-drive request hdparm's packet paths name. The box's drives
 * do not take CDROM_SEND_PACKET (it fails with an error), so only the
 * record layouts and numbers of the box's ABI are given here. */
#ifndef ULVEK_HDPARM_CDROM_H
#define ULVEK_HDPARM_CDROM_H
#include <@OS@/types.h>
#define CDROM_SELECT_SPEED 0x5322
#define CDROM_SEND_PACKET 0x5393
#define CDROM_PACKET_SIZE 12
#define CGC_DATA_UNKNOWN 0
#define CGC_DATA_WRITE 1
#define CGC_DATA_READ 2
#define CGC_DATA_NONE 3
struct request_sense {
	__u8 error_code : 7;
	__u8 valid : 1;
	__u8 segment_number;
	__u8 sense_key : 4;
	__u8 reserved2 : 1;
	__u8 ili : 1;
	__u8 reserved1 : 2;
	__u8 information[4];
	__u8 add_sense_len;
	__u8 command_info[4];
	__u8 asc;
	__u8 ascq;
	__u8 fruc;
	__u8 sks[3];
	__u8 asb[46];
};
struct cdrom_generic_command {
	unsigned char cmd[CDROM_PACKET_SIZE];
	unsigned char *buffer;
	unsigned int buflen;
	int stat;
	struct request_sense *sense;
	unsigned char data_direction;
	int quiet;
	int timeout;
	void *reserved[1];
};
#endif
