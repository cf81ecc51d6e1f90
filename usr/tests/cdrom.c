/* The CD-ROM requests on a drive holding a disc of data sessions: the
 * capability word, drive and disc status, TOC header and entries in both
 * address formats, the last session, catalogue number, speed, slots, door
 * lock and its rules, eject and close while the drive is held or not, and
 * the medium-changed latch; raw commands through the packet record and
 * SG_IO. Then hostile arguments from an unprivileged
 * user (bad pointers, formats and tracks, administrator-only requests),
 * each refused cleanly with the drive still answering afterwards. The data
 * requests: mode-1, mode-2 and raw frames against the device's own blocks
 * (sync, BCD header and EDC of the raw frame), the audio volume through the
 * drive's control page, and the bounds of audio reads and DVD structures.
 *
 *   cdrom DEVICE SESSIONS LAST-START   (e.g. /dev/sr0 2 224)
 *   cdrom DEVICE dvd BLOCKS            a DVD-ROM of BLOCKS blocks: its
 *                                      physical format, BCA and maker's data
 *   cdrom DEVICE audio FRAMES          an audio CD of FRAMES frames whose
 *                                      byte i is (i * 7 + i / 2352) & 0xff
 *
 * Without arguments (a box without a drive) it checks the layer's settings
 * under /proc/sys/dev/cdrom.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"

enum {
	CDROMREADTOCHDR = 0x5305, CDROMREADTOCENTRY = 0x5306, CDROMEJECT = 0x5309, CDROMSUBCHNL = 0x530b,
	CDROMMULTISESSION = 0x5310, CDROM_GET_MCN = 0x5311, CDROMRESET = 0x5312, CDROMCLOSETRAY = 0x5319,
	CDROM_SET_OPTIONS = 0x5320, CDROM_CLEAR_OPTIONS = 0x5321, CDROM_SELECT_SPEED = 0x5322,
	CDROM_SELECT_DISC = 0x5323, CDROM_MEDIA_CHANGED = 0x5325, CDROM_DRIVE_STATUS = 0x5326,
	CDROM_DISC_STATUS = 0x5327, CDROM_CHANGER_NSLOTS = 0x5328, CDROM_LOCKDOOR = 0x5329, CDROM_DEBUG = 0x5330,
	CDROM_GET_CAPABILITY = 0x5331, CDROMVOLCTRL = 0x530a, CDROMREADMODE2 = 0x530c, CDROMREADMODE1 = 0x530d,
	CDROMREADAUDIO = 0x530e, CDROMVOLREAD = 0x5313, CDROMREADRAW = 0x5314, DVD_READ_STRUCT = 0x5390,
	CDROM_NEXT_WRITABLE = 0x5394, CDROM_LAST_WRITTEN = 0x5395, CDROM_SEND_PACKET = 0x5393, SG_IO = 0x2285,
	SG_GET_VERSION_NUM = 0x2282,
};
enum { CDS_TRAY_OPEN = 2, CDS_DISC_OK = 4, CDS_DATA_1 = 101, CDS_XA_2_1 = 103 };
enum { CDROM_LBA = 1, CDROM_MSF = 2, CDSL_CURRENT = 0x7fffffff };

struct tochdr { unsigned char trk0, trk1; };
struct tocentry {
	unsigned char track, adr_ctrl, format;
	union { struct { unsigned char m, s, f; } msf; int lba; } addr;
	unsigned char datamode;
};
struct multisession {
	union { struct { unsigned char m, s, f; } msf; int lba; } addr;
	unsigned char xa_flag, addr_format;
};
struct subchnl {
	unsigned char format, audiostatus, adr_ctrl, trk, ind;
	int abs, rel;
};

struct msf6 { unsigned char m0, s0, f0, m1, s1, f1; };
struct read_audio {
	union { struct { unsigned char m, s, f; } msf; int lba; } addr;
	unsigned char format;
	int nframes;
	unsigned char *buf;
};
struct dvd_layer {
	unsigned char book_version : 4, book_type : 4, min_rate : 4, disc_size : 4;
	unsigned char layer_type : 4, track_path : 1, nlayers : 2, : 1;
	unsigned char track_density : 4, linear_density : 4;
	unsigned char bca : 1;
	unsigned start_sector, end_sector, end_sector_l0;
};
union dvd_struct {
	unsigned char type;
	struct { unsigned char type, layer_num; struct dvd_layer layer[4]; } physical;
	struct { unsigned char type; int len; unsigned char value[188]; } bca;
	struct { unsigned char type, layer_num; int len; unsigned char value[2048]; } manufact;
};

static int sessions, last_start;

static int rc_errno(int rc) { return rc < 0 ? -errno : rc; }

static void no_drive(void)
{
	char buf[64] = "";
	int fd = open("/proc/sys/dev/cdrom/autoclose", O_RDONLY);
	CHECK(fd >= 0, "errno %d", errno);
	if (fd >= 0) {
		CHECK(read(fd, buf, sizeof buf - 1) > 0 && !strcmp(buf, "1\n"), "'%s'", buf);
		close(fd);
	}
	fd = open("/proc/sys/dev/cdrom/info", O_RDONLY);
	memset(buf, 0, sizeof buf);
	CHECK(fd >= 0 && read(fd, buf, sizeof buf - 1) > 0 &&
	      !strncmp(buf, "CD-ROM information, Id: cdrom 3.20 2003/12/17\n", 46), "'%s'", buf);
	if (fd >= 0) close(fd);
}

static void table(int fd)
{
	/* A reader of CD media: tray, lock, speed, sessions, MCN, changes,
	 * audio, reset, status, packets, DVD reading; no writing, no changer. */
	int cap = ioctl(fd, CDROM_GET_CAPABILITY);
	CHECK(cap == 0x389bef, "capability 0x%x", cap);
	CHECK(ioctl(fd, CDROM_DRIVE_STATUS, CDSL_CURRENT) == CDS_DISC_OK, "errno %d", errno);
	int ds = ioctl(fd, CDROM_DISC_STATUS);
	CHECK(ds == CDS_DATA_1, "disc status %d", ds);
	struct tochdr h = {0};
	CHECK(ioctl(fd, CDROMREADTOCHDR, &h) == 0 && h.trk0 == 1 && h.trk1 == sessions, "%d..%d", h.trk0, h.trk1);
	struct tocentry e = {.track = (unsigned char)sessions, .format = CDROM_LBA};
	CHECK(ioctl(fd, CDROMREADTOCENTRY, &e) == 0 && e.addr.lba == last_start && e.format == CDROM_LBA &&
	      (e.adr_ctrl >> 4) == 4, "lba %d format %d ctrl 0x%x", e.addr.lba, e.format, e.adr_ctrl);
	struct tocentry m = {.track = (unsigned char)sessions, .format = CDROM_MSF};
	int frames = last_start + 150;
	CHECK(ioctl(fd, CDROMREADTOCENTRY, &m) == 0 && m.addr.msf.m == frames / 4500 &&
	      m.addr.msf.s == frames / 75 % 60 && m.addr.msf.f == frames % 75,
	      "msf %d:%d:%d", m.addr.msf.m, m.addr.msf.s, m.addr.msf.f);
	struct tocentry lo = {.track = 0xaa, .format = CDROM_LBA};
	CHECK(ioctl(fd, CDROMREADTOCENTRY, &lo) == 0 && lo.addr.lba > last_start, "lead-out %d", lo.addr.lba);
	/* A finished disc is written up to its lead-out. */
	int pos = -1, nwa = -1;
	CHECK(ioctl(fd, CDROM_LAST_WRITTEN, &pos) == 0 && pos == lo.addr.lba, "last written %d", pos);
	CHECK(ioctl(fd, CDROM_NEXT_WRITABLE, &nwa) == 0 && nwa == lo.addr.lba + 7, "next writable %d", nwa);
	struct multisession ms = {.addr_format = CDROM_LBA};
	CHECK(ioctl(fd, CDROMMULTISESSION, &ms) == 0 && ms.addr.lba == (sessions > 1 ? last_start : 0) &&
	      ms.xa_flag == (sessions > 1), "lba %d xa %d", ms.addr.lba, ms.xa_flag);
	struct multisession mm = {.addr_format = CDROM_MSF};
	frames = (sessions > 1 ? last_start : 0) + 150;
	CHECK(ioctl(fd, CDROMMULTISESSION, &mm) == 0 && mm.addr_format == CDROM_MSF && mm.addr.msf.f == frames % 75 &&
	      mm.addr.msf.s == frames / 75 % 60, "msf %d:%d", mm.addr.msf.s, mm.addr.msf.f);
	unsigned char mcn[14];
	memset(mcn, 0xff, sizeof mcn);
	CHECK(ioctl(fd, CDROM_GET_MCN, mcn) == 0 && mcn[13] == 0, "errno %d", errno);
	struct subchnl q = {.format = CDROM_LBA};
	CHECK(ioctl(fd, CDROMSUBCHNL, &q) == 0 && q.format == CDROM_LBA && q.trk == 1, "errno %d trk %d", errno, q.trk);
	CHECK(ioctl(fd, CDROM_SELECT_SPEED, 4) == 0, "errno %d", errno);
	CHECK(ioctl(fd, CDROM_CHANGER_NSLOTS) == 1, "errno %d", errno);
	/* Not the CD-ROM layer's: the SATA host's own ioctls do not know it. */
	CHECK(rc_errno(ioctl(fd, CDROM_SELECT_DISC, 0)) == -ENOTTY, "errno %d", errno);
	/* The first question on this path sees the disc of start-up. */
	int changed = ioctl(fd, CDROM_MEDIA_CHANGED, CDSL_CURRENT);
	CHECK(changed == 0 || changed == 1, "changed %d errno %d", changed, errno);
	CHECK(ioctl(fd, CDROM_MEDIA_CHANGED, CDSL_CURRENT) == 0, "errno %d", errno);
	int opts = ioctl(fd, CDROM_SET_OPTIONS, 0);
	CHECK(opts == (0x1 | 0x4 | 0x8), "options 0x%x", opts);
	CHECK(ioctl(fd, CDROM_CLEAR_OPTIONS, 0x1) == (0x4 | 0x8), "errno %d", errno);
	CHECK(ioctl(fd, CDROM_SET_OPTIONS, 0x1) == opts, "errno %d", errno);
}

/* Eject and close go to the drive as START STOP UNIT, also while a second
 * opener holds it; a user lock keeps the disc in, refused by the drive. */
static void tray(const char *dev, int fd)
{
	int fd2 = open(dev, O_RDONLY | O_NONBLOCK);
	CHECK(fd2 >= 0, "errno %d", errno);
	CHECK(ioctl(fd, CDROMEJECT) == 0, "errno %d", errno);
	int st = ioctl(fd, CDROM_DRIVE_STATUS, CDSL_CURRENT);
	CHECK(st == CDS_TRAY_OPEN, "status %d", st);
	CHECK(ioctl(fd2, CDROMCLOSETRAY) == 0, "errno %d", errno);
	close(fd2);
	st = ioctl(fd, CDROM_DRIVE_STATUS, CDSL_CURRENT);
	CHECK(st == CDS_DISC_OK, "status %d", st);
	CHECK(ioctl(fd, CDROM_MEDIA_CHANGED, CDSL_CURRENT) == 1, "errno %d", errno);
	CHECK(ioctl(fd, CDROM_MEDIA_CHANGED, CDSL_CURRENT) == 0, "errno %d", errno);
	CHECK(ioctl(fd, CDROM_LOCKDOOR, 1) == 0, "errno %d", errno);
	CHECK(rc_errno(ioctl(fd, CDROMEJECT)) == -EIO, "errno %d", errno);
	st = ioctl(fd, CDROM_DRIVE_STATUS, CDSL_CURRENT);
	CHECK(st == CDS_DISC_OK, "status %d", st);
	CHECK(ioctl(fd, CDROM_LOCKDOOR, 0) == 0, "errno %d", errno);
	CHECK(ioctl(fd, CDROMEJECT) == 0, "errno %d", errno);
	st = ioctl(fd, CDROM_DRIVE_STATUS, CDSL_CURRENT);
	CHECK(st == CDS_TRAY_OPEN, "status %d", st);
	CHECK(ioctl(fd, CDROM_MEDIA_CHANGED, CDSL_CURRENT) == 1, "errno %d", errno);
	CHECK(ioctl(fd, CDROMCLOSETRAY) == 0, "errno %d", errno);
	st = ioctl(fd, CDROM_DRIVE_STATUS, CDSL_CURRENT);
	CHECK(st == CDS_DISC_OK, "status %d", st);
	CHECK(ioctl(fd, CDROM_MEDIA_CHANGED, CDSL_CURRENT) == 1, "errno %d", errno);
	CHECK(ioctl(fd, CDROM_MEDIA_CHANGED, CDSL_CURRENT) == 0, "errno %d", errno);
	CHECK(ioctl(fd, CDROM_DISC_STATUS) == CDS_DATA_1, "errno %d", errno);
}

/* Raw commands: the 44-byte packet record and SG_IO's 64-byte one. */
struct packet {
	unsigned char cmd[12];
	unsigned char *buffer;
	unsigned buflen;
	int stat;
	unsigned char *sense;
	unsigned char direction;
	int quiet, timeout;
	void *reserved;
};
enum { CD_DATA_READ = 2, CD_DATA_NONE = 3 };
struct sg_io {
	int interface_id, direction;
	unsigned char cmd_len, max_sense;
	unsigned short iovec_count;
	unsigned data_len;
	void *data, *cmd, *sense;
	unsigned timeout, flags;
	int pack_id;
	void *user;
	unsigned char status, masked_status, msg_status, sense_written;
	unsigned short host_status, driver_status;
	int resid;
	unsigned duration, info;
};
enum { SG_DXFER_TO_DEV = -2, SG_DXFER_FROM_DEV = -3 };

static int send_packet(int fd, const unsigned char *cdb, unsigned char *buf, unsigned len, unsigned char dir,
		       unsigned char *sense, struct packet *out)
{
	memset(out, 0, sizeof *out);
	memcpy(out->cmd, cdb, 12);
	out->buffer = buf;
	out->buflen = len;
	out->direction = dir;
	out->sense = sense;
	return rc_errno(ioctl(fd, CDROM_SEND_PACKET, out));
}

static int sg_io(int fd, unsigned char *cdb, int cdb_len, int dir, unsigned char *buf, unsigned len,
		 struct sg_io *h)
{
	memset(h, 0, sizeof *h);
	h->interface_id = 'S';
	h->direction = dir;
	h->cmd_len = (unsigned char)cdb_len;
	h->cmd = cdb;
	h->data = buf;
	h->data_len = len;
	return rc_errno(ioctl(fd, SG_IO, h));
}

/* The drive's own answers through the block layer's pass-through: the
 * inquiry, the first volume descriptor, and a read past the disc that ends
 * in CHECK CONDITION (EIO as the result and in the record). */
static void packets(int fd)
{
	static unsigned char buf[2048], sense[64];
	struct packet p;
	const unsigned char inquiry[12] = {0x12, 0, 0, 0, 36};
	int rc = send_packet(fd, inquiry, buf, 36, CD_DATA_READ, NULL, &p);
	CHECK(rc == 0 && p.stat == 0 && (buf[0] & 0x1f) == 5 && p.buflen == 0,
	      "rc %d stat %d type %d resid %u", rc, p.stat, buf[0] & 0x1f, p.buflen);
	const unsigned char pvd[12] = {0x28, 0, 0, 0, 0, 16, 0, 0, 1};
	rc = send_packet(fd, pvd, buf, 2048, CD_DATA_READ, NULL, &p);
	CHECK(rc == 0 && buf[0] == 1 && !memcmp(buf + 1, "CD001", 5), "rc %d", rc);
	const unsigned char past[12] = {0x28, 0, 0x7f, 0xff, 0xff, 0, 0, 0, 1};
	rc = send_packet(fd, past, buf, 2048, CD_DATA_READ, sense, &p);
	CHECK(rc == -EIO && p.stat == -EIO && (sense[2] & 0xf) == 5, "rc %d stat %d key %d", rc, p.stat, sense[2] & 0xf);
	rc = send_packet(fd, inquiry, buf, 36, 7, NULL, &p);
	CHECK(rc == -EINVAL, "rc %d", rc);
	unsigned char cdb[6] = {0x12, 0, 0, 0, 36};
	struct sg_io h;
	memset(buf, 0, 36);
	rc = sg_io(fd, cdb, 6, SG_DXFER_FROM_DEV, buf, 36, &h);
	CHECK(rc == 0 && h.status == 0 && h.info == 0 && (buf[0] & 0x1f) == 5, "rc %d status %d", rc, h.status);
	int version = 0;
	CHECK(ioctl(fd, SG_GET_VERSION_NUM, &version) == 0 && version == 30527, "version %d", version);
}

/* An unprivileged user on a read-only open: reading commands pass the
 * filter, writing ones are refused with EPERM by both records. */
static void hostile_packets(int fd)
{
	static unsigned char buf[2048];
	unsigned char tur[6] = {0};
	struct sg_io h;
	CHECK(sg_io(fd, tur, 6, SG_DXFER_FROM_DEV, NULL, 0, &h) == 0 && h.status == 0, "errno %d", errno);
	unsigned char write10[10] = {0x2a, 0, 0, 0, 0, 16, 0, 0, 1};
	CHECK(sg_io(fd, write10, 10, SG_DXFER_TO_DEV, buf, 2048, &h) == -EPERM, "errno %d", errno);
	struct packet p;
	const unsigned char blank[12] = {0xa1};
	CHECK(send_packet(fd, blank, NULL, 0, CD_DATA_NONE, NULL, &p) == -EPERM, "errno %d", errno);
	/* A header the kernel cannot read. */
	CHECK(rc_errno(ioctl(fd, SG_IO, (void *)0x80001000)) == -EFAULT, "errno %d", errno);
}

static struct msf6 msf_of(int lba)
{
	lba += 150;
	struct msf6 m = {(unsigned char)(lba / 4500), (unsigned char)(lba / 75 % 60), (unsigned char)(lba % 75), 0, 0, 0};
	return m;
}

static unsigned edc(const unsigned char *p, int n)
{
	unsigned crc = 0;
	for (int i = 0; i < n; i++) {
		crc ^= p[i];
		for (int b = 0; b < 8; b++)
			crc = (crc >> 1) ^ ((crc & 1) ? 0xd8018001u : 0);
	}
	return crc;
}

static unsigned char bcd(int v) { return (unsigned char)(v / 10 << 4 | v % 10); }

/* One frame in each size against the block the device reads, and the
 * volume of the two output ports. */
static void frames(const char *dev, int fd)
{
	static unsigned char block[2048], raw[2352], m2[2336];
	const int lba = 16;  /* the volume descriptor */
	int bfd = open(dev, O_RDONLY | O_NONBLOCK);
	CHECK(bfd >= 0 && pread(bfd, block, sizeof block, lba * 2048) == sizeof block && block[1] == 'C', "errno %d", errno);
	if (bfd >= 0)
		close(bfd);
	struct msf6 m = msf_of(lba);
	unsigned char *one = raw;  /* the mode-1 frame lands at its start */
	memcpy(one, &m, sizeof m);
	CHECK(ioctl(fd, CDROMREADMODE1, one) == 0 && !memcmp(one, block, 2048), "errno %d", errno);
	memset(raw, 0, sizeof raw);
	memcpy(raw, &m, sizeof m);
	CHECK(ioctl(fd, CDROMREADRAW, raw) == 0, "errno %d", errno);
	static const unsigned char sync[12] = {0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0};
	int f = lba + 150;
	CHECK(!memcmp(raw, sync, 12) && raw[12] == bcd(f / 4500) && raw[13] == bcd(f / 75 % 60) &&
	      raw[14] == bcd(f % 75) && raw[15] == 1, "header %02x %02x %02x %02x", raw[12], raw[13], raw[14], raw[15]);
	CHECK(!memcmp(raw + 16, block, 2048), "user data");
	unsigned e = edc(raw, 2064), got = raw[2064] | raw[2065] << 8 | raw[2066] << 16 | (unsigned)raw[2067] << 24;
	static const unsigned char zero[8];
	CHECK(e == got && !memcmp(raw + 2068, zero, 8), "edc %08x, frame has %08x", e, got);
	memcpy(m2, &m, sizeof m);
	CHECK(ioctl(fd, CDROMREADMODE2, m2) == 0 && !memcmp(m2, raw + 16, sizeof m2), "errno %d", errno);
	/* The volume: ports 0 and 1 can change, 2 and 3 read back as 0. */
	unsigned char vol[4] = {10, 20, 30, 40}, back[4] = {0xee, 0xee, 0xee, 0xee};
	CHECK(ioctl(fd, CDROMVOLCTRL, vol) == 0, "errno %d", errno);
	CHECK(ioctl(fd, CDROMVOLREAD, back) == 0 && back[0] == 10 && back[1] == 20 && !back[2] && !back[3],
	      "volumes %d %d %d %d", back[0], back[1], back[2], back[3]);
	/* A data disc has no audio frames to give. */
	struct read_audio ra = {.format = CDROM_LBA, .nframes = 1, .buf = raw};
	CHECK(rc_errno(ioctl(fd, CDROMREADAUDIO, &ra)) == -EIO, "errno %d", errno);
	union dvd_struct ds = {.type = 0};
	CHECK(rc_errno(ioctl(fd, DVD_READ_STRUCT, &ds)) == -EIO, "errno %d", errno);
}

/* Bounds of the data requests from an unprivileged user. */
static void hostile_data(int fd)
{
	static unsigned char buf[2352];
	struct msf6 before = {0, 1, 74, 0, 0, 0}, past = msf_of(400000);
	memcpy(buf, &before, sizeof before);
	CHECK(rc_errno(ioctl(fd, CDROMREADRAW, buf)) == -EINVAL, "errno %d", errno);
	memcpy(buf, &past, sizeof past);
	CHECK(rc_errno(ioctl(fd, CDROMREADMODE1, buf)) == -EIO, "errno %d", errno);
	CHECK(rc_errno(ioctl(fd, CDROMREADMODE2, 0x80001000)) == -EFAULT, "errno %d", errno);
	static const struct { unsigned char format; int lba, nframes; unsigned long buf; int err; } audio[] = {
		{CDROM_LBA, 0, 0, 0, -EINVAL},
		{CDROM_LBA, 0, 76, 0, -EINVAL},
		{CDROM_LBA, 0, -5, 0, -EINVAL},
		{CDROM_LBA, -1, 1, 0, -EINVAL},
		{3, 0, 1, 0, -EINVAL},
		{CDROM_LBA, 0, 75, 0x80001000, -EFAULT},
		{CDROM_LBA, 0, 1, 0x7ffffff0, -EFAULT},
	};
	for (unsigned i = 0; i < sizeof audio / sizeof audio[0]; i++) {
		struct read_audio ra = {.format = audio[i].format, .nframes = audio[i].nframes,
					.buf = (unsigned char *)audio[i].buf};
		ra.addr.lba = audio[i].lba;
		int rc = rc_errno(ioctl(fd, CDROMREADAUDIO, &ra));
		CHECK(rc == audio[i].err, "audio case %u: %d", i, rc);
	}
	CHECK(rc_errno(ioctl(fd, CDROMREADAUDIO, 0xc0000000)) == -EFAULT, "errno %d", errno);
	static union dvd_struct ds;
	static const struct { unsigned char type, layer; int err; } dvd[] = {
		{1, 0, -EINVAL}, {2, 0, -EINVAL}, {9, 0, -EINVAL}, {0, 4, -EINVAL}, {0, 255, -EINVAL},
	};
	for (unsigned i = 0; i < sizeof dvd / sizeof dvd[0]; i++) {
		memset(&ds, 0, sizeof ds);
		ds.type = dvd[i].type;
		ds.physical.layer_num = dvd[i].layer;
		int rc = rc_errno(ioctl(fd, DVD_READ_STRUCT, &ds));
		CHECK(rc == dvd[i].err, "dvd case %u: %d", i, rc);
	}
	CHECK(rc_errno(ioctl(fd, DVD_READ_STRUCT, 0x80001000)) == -EFAULT, "errno %d", errno);
	CHECK(rc_errno(ioctl(fd, CDROMVOLREAD, 0x80001000)) == -EFAULT, "errno %d", errno);
	CHECK(rc_errno(ioctl(fd, CDROM_NEXT_WRITABLE, 0x80001000)) == -EFAULT, "errno %d", errno);
	CHECK(rc_errno(ioctl(fd, CDROM_LAST_WRITTEN, 0)) == -EFAULT, "errno %d", errno);
}

/* A DVD-ROM of `blocks` blocks as the drive describes it. */
static void dvd(int fd, unsigned blocks)
{
	static union dvd_struct ds;
	memset(&ds, 0xa5, sizeof ds);
	ds.type = 0;
	ds.physical.layer_num = 0;
	CHECK(ioctl(fd, DVD_READ_STRUCT, &ds) == 0, "errno %d", errno);
	struct dvd_layer *l = &ds.physical.layer[0];
	CHECK(l->book_type == 0 && l->book_version == 1 && l->disc_size == 0 && l->min_rate == 2 &&
	      l->layer_type == 1 && l->nlayers == 0 && l->track_path == 0 && l->linear_density == 1 &&
	      l->track_density == 0 && l->bca == 1, "layer %02x %02x", ((unsigned char *)l)[0], ((unsigned char *)l)[2]);
	CHECK(l->start_sector == 0x30000 && l->end_sector == 0x30000 + blocks - 1 && l->end_sector_l0 == 0,
	      "sectors %x..%x", l->start_sector, l->end_sector);
	CHECK(ds.physical.layer[1].start_sector == 0xa5a5a5a5, "other layers are the caller's");
	memset(&ds, 0, sizeof ds);
	ds.type = 3;
	CHECK(ioctl(fd, DVD_READ_STRUCT, &ds) == 0 && ds.bca.len == 66, "errno %d len %d", errno, ds.bca.len);
	int bad = 0;
	for (int i = 0; i < 64; i++)
		bad += ds.bca.value[i] != (unsigned char)(blocks * 7 + i * 13);
	CHECK(!bad, "%d BCA bytes differ", bad);
	memset(&ds, 0, sizeof ds);
	ds.type = 4;
	CHECK(ioctl(fd, DVD_READ_STRUCT, &ds) == 0 && ds.manufact.len == 2048 &&
	      !memcmp(ds.manufact.value, "ULVEK SIMULATED DVD-ROM", 23), "errno %d len %d", errno, ds.manufact.len);
	ds.type = 0;
	ds.physical.layer_num = 1;
	CHECK(rc_errno(ioctl(fd, DVD_READ_STRUCT, &ds)) == -EIO, "errno %d", errno);
	/* Frames are a CD's. */
	static unsigned char raw[2352] = {0, 2, 0};
	CHECK(rc_errno(ioctl(fd, CDROMREADRAW, raw)) == -EIO, "errno %d", errno);
}

/* An unprivileged user with the device open: bad pointers, formats and
 * tracks, administrator requests, and unlocking under another opener. */
static void hostile(const char *dev)
{
	if (setgid(1000) || setuid(1000)) {
		CHECK(0, "setuid: errno %d", errno);
		return;
	}
	int fd = open(dev, O_RDONLY | O_NONBLOCK);
	if (!CHECK(fd >= 0, "errno %d", errno))
		return;
	static const struct {
		unsigned req;
		unsigned long arg;
		int err;
	} bad[] = {
		{CDROMREADTOCHDR, 0, -EFAULT},
		{CDROMREADTOCHDR, 0x80001000, -EFAULT},
		{CDROMREADTOCENTRY, 0, -EFAULT},
		{CDROMREADTOCENTRY, 0xfffffffc, -EFAULT},
		{CDROMMULTISESSION, 0, -EFAULT},
		{CDROMMULTISESSION, 0x80001000, -EFAULT},
		{CDROM_GET_MCN, 0x80001000, -EFAULT},
		{CDROMSUBCHNL, 0xc0000000, -EFAULT},
		{CDROMRESET, 0, -EACCES},
		{CDROM_DEBUG, 1, -EACCES},
		{CDROM_SELECT_DISC, 5, -ENOTTY},
		{CDROM_DRIVE_STATUS, 7, CDS_DISC_OK},
		{0x53ff, 0, -ENOTTY},
	};
	for (unsigned i = 0; i < sizeof bad / sizeof bad[0]; i++) {
		int rc = rc_errno(ioctl(fd, bad[i].req, bad[i].arg));
		CHECK(rc == bad[i].err, "request 0x%x arg 0x%lx: %d, want %d", bad[i].req, bad[i].arg, rc, bad[i].err);
	}
	struct tocentry e = {.track = 1, .format = 3};
	CHECK(rc_errno(ioctl(fd, CDROMREADTOCENTRY, &e)) == -EINVAL, "errno %d", errno);
	e.format = CDROM_LBA;
	e.track = 77;
	CHECK(rc_errno(ioctl(fd, CDROMREADTOCENTRY, &e)) == -EIO, "errno %d", errno);
	struct multisession ms = {.addr_format = 9};
	CHECK(rc_errno(ioctl(fd, CDROMMULTISESSION, &ms)) == -EINVAL, "errno %d", errno);
	struct subchnl q = {.format = 0};
	CHECK(rc_errno(ioctl(fd, CDROMSUBCHNL, &q)) == -EINVAL, "errno %d", errno);
	/* Locking is open to users of the drive; unlocking under another
	 * opener is the administrator's, and clears the user's lock. */
	int fd2 = open(dev, O_RDONLY | O_NONBLOCK);
	CHECK(ioctl(fd, CDROM_LOCKDOOR, 1) == 0, "errno %d", errno);
	CHECK(rc_errno(ioctl(fd, CDROM_LOCKDOOR, 0)) == -EBUSY, "errno %d", errno);
	CHECK(rc_errno(ioctl(fd, CDROMEJECT)) == -EIO, "errno %d", errno);
	CHECK(ioctl(fd, CDROM_DRIVE_STATUS, CDSL_CURRENT) == CDS_DISC_OK, "errno %d", errno);
	close(fd2);
	CHECK(ioctl(fd, CDROM_LOCKDOOR, 0) == 0, "errno %d", errno);
	hostile_data(fd);
	hostile_packets(fd);
	/* The drive still answers. */
	struct tochdr h = {0};
	CHECK(ioctl(fd, CDROMREADTOCHDR, &h) == 0 && h.trk1 == sessions, "errno %d", errno);
	close(fd);
}

static int audio_bad(const unsigned char *buf, int lba, int n)
{
	int bad = 0;
	for (long i = 0; i < (long)n * 2352; i++) {
		long o = (long)lba * 2352 + i;
		bad += buf[i] != (unsigned char)((o * 7 + o / 2352) & 0xff);
	}
	return bad;
}

/* Audio frames in one request, by LBA and by MSF, and again one frame a
 * request after a failure of a many-frame one. */
static void audio(int fd, int frames)
{
	static unsigned char buf[75 * 2352];
	CHECK(ioctl(fd, CDROM_DISC_STATUS) == 100, "errno %d", errno);
	struct read_audio ra = {.format = CDROM_LBA, .nframes = 75, .buf = buf};
	ra.addr.lba = 10;
	CHECK(ioctl(fd, CDROMREADAUDIO, &ra) == 0 && !audio_bad(buf, 10, 75), "errno %d", errno);
	memset(buf, 0, sizeof buf);
	struct read_audio rm = {.format = CDROM_MSF, .nframes = 2, .buf = buf};
	rm.addr.msf.s = 4;  /* 00:04:00, block 150 */
	CHECK(ioctl(fd, CDROMREADAUDIO, &rm) == 0 && !audio_bad(buf, 150, 2), "errno %d", errno);
	ra.addr.lba = frames - 1;
	ra.nframes = 2;
	CHECK(rc_errno(ioctl(fd, CDROMREADAUDIO, &ra)) == -EIO, "errno %d", errno);
	memset(buf, 0, sizeof buf);
	ra.addr.lba = frames - 3;
	ra.nframes = 3;
	CHECK(ioctl(fd, CDROMREADAUDIO, &ra) == 0 && !audio_bad(buf, frames - 3, 3), "errno %d", errno);
	struct msf6 m = msf_of(0);
	memcpy(buf, &m, sizeof m);
	CHECK(rc_errno(ioctl(fd, CDROMREADMODE1, buf)) == -EIO, "errno %d", errno);
}

int main(int argc, char **argv)
{
	if (argc < 4) {
		no_drive();
		return finish("cdrom");
	}
	if (!strcmp(argv[2], "dvd")) {
		int fd = open(argv[1], O_RDONLY | O_NONBLOCK);
		if (CHECK(fd >= 0, "open %s: errno %d", argv[1], errno))
			dvd(fd, (unsigned)atoi(argv[3]));
		return finish("cdrom-dvd");
	}
	if (!strcmp(argv[2], "audio")) {
		int fd = open(argv[1], O_RDONLY | O_NONBLOCK);
		if (CHECK(fd >= 0, "open %s: errno %d", argv[1], errno))
			audio(fd, atoi(argv[3]));
		return finish("cdrom-audio");
	}
	sessions = atoi(argv[2]);
	last_start = atoi(argv[3]);
	int fd = open(argv[1], O_RDONLY | O_NONBLOCK);
	if (!CHECK(fd >= 0, "open %s: errno %d", argv[1], errno))
		return finish("cdrom");
	table(fd);
	frames(argv[1], fd);
	packets(fd);
	tray(argv[1], fd);
	close(fd);
	pid_t pid = fork();
	if (pid == 0) {
		hostile(argv[1]);
		_exit(checks_failed ? 1 : 0);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "unprivileged part: status 0x%x", status);
	return finish("cdrom");
}
