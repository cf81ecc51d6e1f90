/* UBI control, device and volume commands with their request records. */
#ifndef ULVEK_ABI_UBI_USER_H
#define ULVEK_ABI_UBI_USER_H

#include <sys/ioctl.h>
#include <@OS@/types.h>

/* Put in the vol_id of a create request, this lets the kernel choose the number, which it writes
   back into the same record. UBI_DEV_NUM_AUTO does the same for ubi_num on attach. */
#define UBI_VOL_NUM_AUTO     (-1)
#define UBI_DEV_NUM_AUTO     (-1)
#define UBI_MAX_VOLUME_NAME  127

/* The control and device nodes share one letter and their commands differ by number: 0 to 3 for
   the device, 64 and 65 for the control node. */
#define UBI_IOC_MAGIC      'o'
#define UBI_CTRL_IOC_MAGIC 'o'
#define UBI_VOL_IOC_MAGIC  'O'

/* UBI device: create, remove, resize and rename volumes. */
#define UBI_IOCMKVOL  _IOW(UBI_IOC_MAGIC, 0, struct ubi_mkvol_req)
#define UBI_IOCRMVOL  _IOW(UBI_IOC_MAGIC, 1, __s32)
#define UBI_IOCRSVOL  _IOW(UBI_IOC_MAGIC, 2, struct ubi_rsvol_req)
#define UBI_IOCRNVOL  _IOW(UBI_IOC_MAGIC, 3, struct ubi_rnvol_req)

/* Control device: attach and detach MTD devices. */
#define UBI_IOCATT    _IOW(UBI_CTRL_IOC_MAGIC, 64, struct ubi_attach_req)
#define UBI_IOCDET    _IOW(UBI_CTRL_IOC_MAGIC, 65, __s32)

/* Volume: update, per-LEB commands, properties, block device. */
#define UBI_IOCVOLUP        _IOW(UBI_VOL_IOC_MAGIC, 0, __s64)
#define UBI_IOCEBER         _IOW(UBI_VOL_IOC_MAGIC, 1, __s32)
/* The argument points to a struct ubi_leb_change_req, although the number encodes the size of an
   __s32. Naming the record here would change the request number. */
#define UBI_IOCEBCH         _IOW(UBI_VOL_IOC_MAGIC, 2, __s32)
#define UBI_IOCEBMAP        _IOW(UBI_VOL_IOC_MAGIC, 3, struct ubi_map_req)
#define UBI_IOCEBUNMAP      _IOW(UBI_VOL_IOC_MAGIC, 4, __s32)
#define UBI_IOCEBISMAP      _IOR(UBI_VOL_IOC_MAGIC, 5, __s32)
#define UBI_IOCSETVOLPROP   _IOW(UBI_VOL_IOC_MAGIC, 6, struct ubi_set_vol_prop_req)
#define UBI_IOCVOLCRBLK     _IOW(UBI_VOL_IOC_MAGIC, 7, struct ubi_blkcreate_req)
#define UBI_IOCVOLRMBLK     _IO(UBI_VOL_IOC_MAGIC, 8)

#define MAX_UBI_MTD_NAME_LEN 127
#define UBI_MAX_RNVOL        32

enum {
	UBI_DYNAMIC_VOLUME = 3,
	UBI_STATIC_VOLUME = 4
};

enum {
	UBI_VOL_PROP_DIRECT_WRITE = 1
};

/* 24 bytes. */
struct ubi_attach_req {
	__s32 ubi_num;
	__s32 mtd_num;
	__s32 vid_hdr_offset;
	__s16 max_beb_per1024;
	__s8 padding[10];
};

/* 152 bytes. */
struct ubi_mkvol_req {
	__s32 vol_id;
	__s32 alignment;
	__s64 bytes;
	__s8 vol_type;
	__s8 padding1;
	/* Length of name without its terminating NUL, hence at most 127 in the 128-byte array. */
	__s16 name_len;
	__s8 padding2[4];
	char name[UBI_MAX_VOLUME_NAME + 1];
} __attribute__((packed));

/* 12 bytes. */
struct ubi_rsvol_req {
	/* Packing drops the four tail bytes that 8-byte alignment would add, so the size is 12 and not
	   16. */
	__s64 bytes;
	__s32 vol_id;
} __attribute__((packed));

/* 4368 bytes. */
struct ubi_rnvol_req {
	__s32 count;
	__s8 padding1[12];
	/* An entry takes 4 + 2 + 2 + 128 = 136 bytes; 32 of them after the 16-byte head give 4368. */
	struct {
		__s32 vol_id;
		__s16 name_len;
		__s8 padding2[2];
		char name[UBI_MAX_VOLUME_NAME + 1];
	} ents[UBI_MAX_RNVOL];
} __attribute__((packed));

/* 16 bytes. */
struct ubi_leb_change_req {
	__s32 lnum;
	__s32 bytes;
	__s8 dtype;
	__s8 padding[7];
} __attribute__((packed));

/* 8 bytes. */
struct ubi_map_req {
	__s32 lnum;
	__s8 dtype;
	__s8 padding[3];
} __attribute__((packed));

/* 16 bytes. */
struct ubi_set_vol_prop_req {
	__u8 property;
	__u8 padding[7];
	__u64 value;
} __attribute__((packed));

/* 128 bytes. */
struct ubi_blkcreate_req {
	__s8 padding[128];
} __attribute__((packed));

#endif
