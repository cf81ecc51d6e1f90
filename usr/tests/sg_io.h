/* The SCSI generic driver's SG_IO request, as the box's o32 ABI lays it
 * out, for the test programs that send SCSI commands. */
#ifndef ULVEK_TEST_SG_IO_H
#define ULVEK_TEST_SG_IO_H

struct sg_io_request {
	int interface_id, direction;
	unsigned char cmd_len, max_sense_len;
	unsigned short iovec_count;
	unsigned data_len, data_ptr, cmd_ptr, sense_ptr, timeout_ms, flags;
	int pack_id;
	unsigned user_ptr;
	unsigned char status, masked_status, msg_status, sense_written;
	unsigned short host_status, driver_status;
	int resid;
	unsigned duration, info;
};

#endif
