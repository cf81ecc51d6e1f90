/* ATA pass-through (SG_IO with ATA_16 and ATA_12) to a disk on either ATA
 * controller: the identity and SMART status of the simulator's disk, a DMA
 * read compared with the block device, the result registers of a CK_COND
 * command, then a table of hostile taskfiles (bad protocols, lengths the
 * count does not match, directions, READ/WRITE LONG out of their one PIO
 * block) sent as ATA_16 and as ATA_12 that must
 * each come back as a clean CHECK CONDITION (never an oops, and the disk
 * still answers afterwards), a DMA read into a buffer at an odd address,
 * and the same request from an unprivileged user (uid 1000), which the
 * command filter refuses.
 *
 *   ata SG-DEVICE DISK    (e.g. /dev/sg0 /dev/sda)
 *
 * Without arguments (a box without a disk) it only checks that the two SATA
 * ports are SCSI hosts.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "sg_io.h"

enum { SG_IO = 0x2285, DXFER_NONE = -1, DXFER_TO_DEV = -2, DXFER_FROM_DEV = -3 };
enum { ATA_16 = 0x85, ATA_12 = 0xa1 };
/* Protocol field values (byte 1 bits 4:1). */
enum { P_NODATA = 3 << 1, P_PIO_IN = 4 << 1, P_PIO_OUT = 5 << 1, P_DMA = 6 << 1 };
/* Byte 2: CK_COND, T_DIR (from device), BYT_BLOK, T_LENGTH in the count. */
enum { CK_COND = 0x20, T_DIR_IN = 0x08, BYT_BLOK = 0x04, T_LEN_COUNT = 0x02 };
/* In the table of hostile taskfiles: the controller may end the command
 * with any error sense, or move what the buffer holds and no more (the
 * SATA port does not report a device's surplus), but nothing lands past
 * the buffer. */
enum { CONFINED = 0x100 };
/* The command reached the device, which failed it: any sense but the
 * translation's invalid field. */
enum { REACHED = 0x200 };

/* An ATA PASS-THROUGH(16), or (12) when `twelve` is set (never 48-bit). */
static int ata_pt(int fd, int twelve, unsigned char proto, unsigned char flags, unsigned char cmd,
		  unsigned char feature, unsigned char count, unsigned long long lba, int dir, void *data, unsigned len,
		  unsigned char *sense, struct sg_io_request *out)
{
	unsigned char cdb[16] = {ATA_16, proto, flags, 0, feature, 0, count, 0, (unsigned char)lba, 0,
				 (unsigned char)(lba >> 8), 0, (unsigned char)(lba >> 16), 0x40, cmd};
	if (lba >> 24) {
		cdb[1] |= 1;
		cdb[7] = (unsigned char)(lba >> 24);
		cdb[9] = (unsigned char)(lba >> 32);
		cdb[11] = (unsigned char)(lba >> 40);
	}
	if (twelve) {
		unsigned char c12[12] = {ATA_12, proto, flags, feature, count, (unsigned char)lba,
					 (unsigned char)(lba >> 8), (unsigned char)(lba >> 16), 0x40, cmd};
		memcpy(cdb, c12, sizeof(c12));
	}
	struct sg_io_request r;
	memset(&r, 0, sizeof(r));
	r.interface_id = 'S';
	r.direction = dir;
	r.cmd_len = twelve ? 12 : 16;
	r.cmd_ptr = (unsigned)(uintptr_t)cdb;
	r.data_ptr = (unsigned)(uintptr_t)data;
	r.data_len = len;
	r.sense_ptr = (unsigned)(uintptr_t)sense;
	r.max_sense_len = 32;
	r.timeout_ms = 60000;
	memset(sense, 0, 32);
	int ret = ioctl(fd, SG_IO, &r);
	if (out)
		*out = r;
	return ret;
}

static int ata16(int fd, unsigned char proto, unsigned char flags, unsigned char cmd, unsigned char feature,
		 unsigned char count, unsigned long long lba, int dir, void *data, unsigned len, unsigned char *sense,
		 struct sg_io_request *out)
{
	return ata_pt(fd, 0, proto, flags, cmd, feature, count, lba, dir, data, len, sense, out);
}

/* The sense key and ASC of fixed or descriptor sense. */
static void sense_key(const unsigned char *s, int *key, int *asc)
{
	if ((s[0] & 0x7f) >= 0x72) {
		*key = s[1] & 0xf;
		*asc = s[2];
	} else {
		*key = s[2] & 0xf;
		*asc = s[12];
	}
}

static void as_root(const char *path, const char *disk_path)
{
	int fd = open(path, O_RDWR);
	if (!CHECK(fd >= 0, "open %s: errno %d", path, errno))
		return;
	unsigned char buf[4096], sense[32];
	struct sg_io_request r;

	/* IDENTIFY DEVICE by PIO: the model, and the integrity word. */
	memset(buf, 0, sizeof(buf));
	CHECK(ata16(fd, P_PIO_IN, T_DIR_IN | BYT_BLOK | T_LEN_COUNT, 0xec, 0, 1, 0, DXFER_FROM_DEV, buf, 512, sense,
		    &r) == 0 && r.status == 0, "identify: errno %d status %u", errno, r.status);
	char model[41];
	for (int i = 0; i < 40; i += 2) {
		model[i] = (char)buf[54 + i + 1];
		model[i + 1] = (char)buf[54 + i];
	}
	model[40] = 0;
	CHECK(!strncmp(model, "Ulvek SATA Disk ", 16), "model '%s'", model);
	unsigned char sum = 0;
	for (int i = 0; i < 512; i++)
		sum = (unsigned char)(sum + buf[i]);
	CHECK(buf[510] == 0xa5 && sum == 0, "integrity %02x sum %02x", buf[510], sum);

	/* SMART RETURN STATUS with CK_COND: the registers come back in the
	 * ATA status return descriptor. */
	CHECK(ata16(fd, P_NODATA, CK_COND, 0xb0, 0xda, 0, 0xc24f00ULL, DXFER_NONE, 0, 0, sense, &r) == 0 &&
	      r.status == 2, "smart status: errno %d status %u", errno, r.status);
	CHECK(sense[0] == 0x72 && sense[8] == 0x09 && sense[9] == 0x0c, "sense %02x desc %02x/%02x", sense[0],
	      sense[8], sense[9]);
	CHECK(sense[8 + 9] == 0x4f && sense[8 + 11] == 0xc2 && (sense[8 + 13] & 0x41) == 0x40,
	      "smart registers %02x %02x status %02x", sense[17], sense[19], sense[21]);

	/* CHECK POWER MODE: active. */
	CHECK(ata16(fd, P_NODATA, CK_COND, 0xe5, 0, 0, 0, DXFER_NONE, 0, 0, sense, &r) == 0 && sense[8 + 5] == 0xff,
	      "power mode %02x", sense[13]);

	/* READ DMA EXT of sectors 8-15 matches the block device. */
	unsigned char disk[4096];
	int dfd = open(disk_path, O_RDONLY);
	CHECK(dfd >= 0 && pread(dfd, disk, 4096, 8 * 512) == 4096, "pread %s: errno %d", disk_path, errno);
	if (dfd >= 0)
		close(dfd);
	memset(buf, 0x5a, sizeof(buf));
	CHECK(ata16(fd, P_DMA | 1, T_DIR_IN | BYT_BLOK | T_LEN_COUNT, 0x25, 0, 8, 8, DXFER_FROM_DEV, buf, 4096,
		    sense, &r) == 0 && r.status == 0, "read dma ext: status %u", r.status);
	CHECK(!memcmp(buf, disk, 4096), "read dma ext data differs from the block device");

	/* Hostile taskfiles: each a CHECK CONDITION with the sense named. */
	struct bad {
		const char *what;
		unsigned char proto, flags, cmd, feature, count;
		unsigned long long lba;
		int dir;
		unsigned len;
		int key, asc; /* expected */
	} bads[] = {
		{"hard-reset protocol", 0 << 1, 0, 0xec, 0, 1, 0, DXFER_NONE, 0, 5, 0x24},
		{"return-response protocol", 15 << 1, 0, 0xec, 0, 1, 0, DXFER_NONE, 0, 5, 0x24},
		{"multiple count on a single-sector read", P_PIO_IN | 0x60, T_DIR_IN, 0x20, 0, 1, 0, DXFER_FROM_DEV, 512, 5, 0x24},
		{"PACKET", P_PIO_IN, T_DIR_IN, 0xa0, 0, 1, 0, DXFER_FROM_DEV, 512, 5, 0x24},
		{"queued read", P_DMA, T_DIR_IN, 0x60, 1, 0, 0, DXFER_FROM_DEV, 512, 5, 0x24},
		{"set transfer mode", P_NODATA, 0, 0xef, 0x03, 0x46, 0, DXFER_NONE, 0, 5, 0x24},
		{"PIO of a partial sector", P_PIO_IN, T_DIR_IN, 0xec, 0, 1, 0, DXFER_FROM_DEV, 100, 5, 0x24},
		{"PIO without data", P_PIO_IN, T_DIR_IN, 0xec, 0, 1, 0, DXFER_NONE, 0, 5, 0x24},
		{"direction against T_DIR", P_PIO_IN, T_DIR_IN, 0xec, 0, 1, 0, DXFER_TO_DEV, 512, 5, 0x24},
		{"non-data with data", P_NODATA, 0, 0xe5, 0, 0, 0, DXFER_FROM_DEV, 512, 5, 0x24},
		{"unknown command", P_NODATA, 0, 0x5a, 0, 0, 0, DXFER_NONE, 0, 0xb, 0},
		{"trusted receive", P_PIO_IN, T_DIR_IN, 0x5c, 0, 1, 0, DXFER_FROM_DEV, 512, 5, 0x24},
		{"trusted send", P_DMA, 0, 0x5f, 0, 1, 0, DXFER_TO_DEV, 512, 5, 0x24},
		{"read past the end", P_DMA | 1, T_DIR_IN, 0x25, 0, 1, 0xfffffff0ULL, DXFER_FROM_DEV, 512, 5, 0x21},
		/* READ/WRITE LONG move one block of sector and ECC bytes, by
		 * PIO only: one of 516 bytes reaches the disk (which has no
		 * such command), anything else is refused. */
		{"READ LONG of one block", P_PIO_IN, T_DIR_IN, 0x22, 0, 1, 0, DXFER_FROM_DEV, 516, REACHED, 0},
		{"READ LONG by DMA", P_DMA, T_DIR_IN, 0x22, 0, 1, 0, DXFER_FROM_DEV, 516, 5, 0x24},
		{"READ LONG of two blocks", P_PIO_IN, T_DIR_IN, 0x23, 0, 2, 0, DXFER_FROM_DEV, 1032, 5, 0x24},
		{"WRITE LONG by DMA", P_DMA, 0, 0x32, 0, 1, 0, DXFER_TO_DEV, 516, 5, 0x24},
		{"WRITE LONG of no blocks", P_PIO_OUT, 0, 0x33, 0, 0, 0, DXFER_TO_DEV, 516, 5, 0x24},
		/* Counts the buffer does not hold: the device offers more than
		 * there is room for, or wants more than there is. */
		{"PIO count past the buffer", P_PIO_IN, T_DIR_IN, 0x20, 0, 8, 0, DXFER_FROM_DEV, 512, CONFINED, 0},
		{"DMA count past the buffer", P_DMA, T_DIR_IN, 0xc8, 0, 8, 0, DXFER_FROM_DEV, 512, CONFINED, 0},
		{"DMA of an odd length", P_DMA, T_DIR_IN, 0xc8, 0, 1, 0, DXFER_FROM_DEV, 99, CONFINED, 0},
		{"PIO write past the buffer", P_PIO_OUT, 0, 0x30, 0, 8, 2048, DXFER_TO_DEV, 512, CONFINED, 0},
	};
	/* Each through ATA_16, then ATA_12 where it fits 28 bits. */
	for (int twelve = 0; twelve < 2; twelve++) {
		for (unsigned i = 0; i < sizeof(bads) / sizeof(bads[0]); i++) {
			const struct bad *b = &bads[i];
			if (twelve && b->lba >> 24)
				continue;
			memset(buf, 0x5a, sizeof(buf));
			int ret = ata_pt(fd, twelve, b->proto, b->flags, b->cmd, b->feature, b->count, b->lba, b->dir,
					 b->len ? buf : 0, b->len, sense, &r);
			int key = -1, asc = -1;
			sense_key(sense, &key, &asc);
			int ok = ret == 0 && r.status == 2 && key == b->key && asc == b->asc;
			if (b->key == REACHED)
				ok = ret == 0 && r.status == 2 && key > 0 && !(key == 5 && asc == 0x24);
			if (b->key == CONFINED) {
				int past = 0;
				for (unsigned j = b->len; j < sizeof(buf); j++)
					past |= buf[j] != 0x5a;
				ok = ret == 0 && (r.status == 0 || (r.status == 2 && key > 1)) && !past;
			}
			CHECK(ok,
			      "%s (ATA_%d): ret %d errno %d status %u key %x asc %02x", b->what, twelve ? 12 : 16, ret,
			      errno, r.status, key, asc);
		}
	}

	/* A DMA read into a buffer at an odd address: the data arrives all
	 * the same, and nothing lands before or after it. */
	memset(buf, 0x5a, sizeof(buf));
	CHECK(ata_pt(fd, 1, P_DMA, T_DIR_IN | BYT_BLOK | T_LEN_COUNT, 0xc8, 0, 7, 8, DXFER_FROM_DEV, buf + 1, 7 * 512,
		     sense, &r) == 0 && r.status == 0, "odd-address read: status %u", r.status);
	CHECK(!memcmp(buf + 1, disk, 7 * 512) && buf[0] == 0x5a && buf[7 * 512 + 1] == 0x5a,
	      "odd-address read: data differs");

	CHECK(ata16(fd, P_PIO_IN, T_DIR_IN | BYT_BLOK | T_LEN_COUNT, 0xec, 0, 1, 0, DXFER_FROM_DEV, buf, 512, sense,
		    &r) == 0 && r.status == 0 && buf[510] == 0xa5, "identify afterwards: status %u", r.status);
	close(fd);
}

/* An unprivileged user who may read the node: pass-through is not in the
 * command filter's list of commands safe for readers. */
static void as_user(const char *path)
{
	chmod(path, 0644);
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(2);
		int fd = open(path, O_RDONLY);
		if (fd < 0)
			_exit(3);
		unsigned char buf[512], sense[32];
		struct sg_io_request r;
		int ret = ata16(fd, P_PIO_IN, T_DIR_IN | BYT_BLOK | T_LEN_COUNT, 0xec, 0, 1, 0, DXFER_FROM_DEV, buf,
				512, sense, &r);
		_exit(ret == -1 && errno == EPERM ? 0 : 4);
	}
	int st = 0;
	waitpid(pid, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "unprivileged pass-through: status %d", WEXITSTATUS(st));
	chmod(path, 0600);
}

int main(int argc, char **argv)
{
	if (argc == 1) {
		/* Without a disk: the SATA ports are SCSI hosts all the same. */
		CHECK(access("/sys/class/scsi_host/host0", F_OK) == 0 && access("/sys/class/scsi_host/host1", F_OK) == 0,
		      "SATA ports as SCSI hosts: errno %d", errno);
		return finish("ata");
	}
	if (argc != 3) {
		printf("usage: ata [SG-DEVICE DISK]\n");
		return 2;
	}
	as_root(argv[1], argv[2]);
	as_user(argv[1]);
	return finish("ata");
}
