/* Raw flash (MTD) character devices: geometry, erase, OOB access. */
#ifndef ULVEK_ABI_MTD_USER_H
#define ULVEK_ABI_MTD_USER_H

#include <sys/ioctl.h>
#include <@OS@/types.h>

/* Byte offset and byte count within the device, both 32-bit, so a range past 4 GiB takes
   erase_info_user64 and MEMERASE64. An erase covers whole blocks: with an erasesize of 0x20000,
   start and length are multiples of 0x20000. */
struct erase_info_user {
	__u32 start;
	__u32 length;
};

struct erase_info_user64 {
	__u64 start;
	__u64 length;
};

struct mtd_oob_buf {
	__u32 start;
	__u32 length;
	unsigned char *ptr;
};

/* usr_ptr holds a user address widened to 64 bits, so the layout does not follow the pointer width
   as that of mtd_oob_buf does. pad puts length at offset 12 and usr_ptr at 16, which gives 24
   bytes without implicit gaps. */
struct mtd_oob_buf64 {
	__u64 start;
	__u32 pad;
	__u32 length;
	__u64 usr_ptr;
};

enum {
	MTD_OPS_PLACE_OOB = 0,
	MTD_OPS_AUTO_OOB = 1,
	MTD_OPS_RAW = 2
};

struct mtd_write_req {
	__u64 start;
	__u64 len;
	__u64 ooblen;
	__u64 usr_data;
	__u64 usr_oob;
	/* One of the MTD_OPS_ values. The seven bytes after it round the record up to 48 bytes, a
	   multiple of its 8-byte alignment. */
	__u8 mode;
	__u8 padding[7];
};

/* Device types. */
#define MTD_ABSENT       0
#define MTD_RAM          1
#define MTD_ROM          2
#define MTD_NORFLASH     3
#define MTD_NANDFLASH    4
#define MTD_DATAFLASH    6
#define MTD_UBIVOLUME    7
#define MTD_MLCNANDFLASH 8

/* Device flags. */
#define MTD_WRITEABLE     0x400
#define MTD_BIT_WRITEABLE 0x800
#define MTD_NO_ERASE      0x1000
#define MTD_POWERUP_LOCK  0x2000

#define MTD_CAP_ROM       0
#define MTD_CAP_RAM       (MTD_WRITEABLE | MTD_BIT_WRITEABLE | MTD_NO_ERASE)
#define MTD_CAP_NORFLASH  (MTD_WRITEABLE | MTD_BIT_WRITEABLE)
#define MTD_CAP_NANDFLASH (MTD_WRITEABLE)

#define MTD_NANDECC_OFF        0
#define MTD_NANDECC_PLACE      1
#define MTD_NANDECC_AUTOPLACE  2
#define MTD_NANDECC_PLACEONLY  3
#define MTD_NANDECC_AUTOPL_USR 4

#define MTD_OTP_OFF      0
#define MTD_OTP_FACTORY  1
#define MTD_OTP_USER     2

/* 32 bytes; size is the low 32 bits of the device size. */
struct mtd_info_user {
	__u8 type;
	/* Three implicit bytes after type put flags at offset 4. This word and the next four end at
	   24, where padding is already 8-byte aligned. */
	__u32 flags;
	__u32 size;
	__u32 erasesize;
	__u32 writesize;
	__u32 oobsize;
	__u64 padding;
};

struct region_info_user {
	__u32 offset;
	__u32 erasesize;
	__u32 numblocks;
	__u32 regionindex;
};

struct otp_info {
	__u32 start;
	__u32 length;
	__u32 locked;
};

/* 200 bytes. */
struct nand_oobinfo {
	__u32 useecc;
	__u32 eccbytes;
	/* Pairs of offset and length: [i][0] is where a free run starts in the OOB area, [i][1] is how
	   long it is. */
	__u32 oobfree[8][2];
	__u32 eccpos[32];
};

struct nand_oobfree {
	__u32 offset;
	__u32 length;
};

#define MTD_MAX_OOBFREE_ENTRIES 8
#define MTD_MAX_ECCPOS_ENTRIES  64

/* 328 bytes. */
struct nand_ecclayout_user {
	__u32 eccbytes;
	__u32 eccpos[MTD_MAX_ECCPOS_ENTRIES];
	__u32 oobavail;
	struct nand_oobfree oobfree[MTD_MAX_OOBFREE_ENTRIES];
};

struct mtd_ecc_stats {
	__u32 corrected;
	__u32 failed;
	__u32 badblocks;
	__u32 bbtblocks;
};

enum mtd_file_modes {
	MTD_FILE_MODE_NORMAL = MTD_OTP_OFF,
	MTD_FILE_MODE_OTP_FACTORY = MTD_OTP_FACTORY,
	MTD_FILE_MODE_OTP_USER = MTD_OTP_USER,
	/* Continues from MTD_OTP_USER, so its value is 3. */
	MTD_FILE_MODE_RAW
};

/* The size of the named record is encoded in the request number, so a member that enlarges a
   record also changes the number and the kernel no longer recognises the call. The direction is
   encoded too but is no guide to the data flow: MEMISLOCKED is _IOR, yet its record carries the
   range to test into the kernel. */
#define MEMGETINFO         _IOR('M', 1, struct mtd_info_user)
#define MEMERASE           _IOW('M', 2, struct erase_info_user)
#define MEMWRITEOOB        _IOWR('M', 3, struct mtd_oob_buf)
#define MEMREADOOB         _IOWR('M', 4, struct mtd_oob_buf)
#define MEMLOCK            _IOW('M', 5, struct erase_info_user)
#define MEMUNLOCK          _IOW('M', 6, struct erase_info_user)
#define MEMGETREGIONCOUNT  _IOR('M', 7, int)
#define MEMGETREGIONINFO   _IOWR('M', 8, struct region_info_user)
#define MEMGETOOBSEL       _IOR('M', 10, struct nand_oobinfo)
#define MEMGETBADBLOCK     _IOW('M', 11, __kernel_loff_t)
#define MEMSETBADBLOCK     _IOW('M', 12, __kernel_loff_t)
#define OTPSELECT          _IOR('M', 13, int)
#define OTPGETREGIONCOUNT  _IOW('M', 14, int)
#define OTPGETREGIONINFO   _IOW('M', 15, struct otp_info)
#define OTPLOCK            _IOR('M', 16, struct otp_info)
#define ECCGETLAYOUT       _IOR('M', 17, struct nand_ecclayout_user)
#define ECCGETSTATS        _IOR('M', 18, struct mtd_ecc_stats)
#define MTDFILEMODE        _IO('M', 19)
#define MEMERASE64         _IOW('M', 20, struct erase_info_user64)
#define MEMWRITEOOB64      _IOWR('M', 21, struct mtd_oob_buf64)
#define MEMREADOOB64       _IOWR('M', 22, struct mtd_oob_buf64)
#define MEMISLOCKED        _IOR('M', 23, struct erase_info_user)
#define MEMWRITE           _IOWR('M', 24, struct mtd_write_req)

/* The old names of the records. */
typedef struct mtd_info_user mtd_info_t;
typedef struct erase_info_user erase_info_t;
typedef struct region_info_user region_info_t;
typedef struct nand_oobinfo nand_oobinfo_t;
typedef struct nand_ecclayout_user nand_ecclayout_t;

/* Transitional name of the raw file mode. */
#define MTD_MODE_RAW MTD_FILE_MODE_RAW

#endif
