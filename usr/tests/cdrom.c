/* The CD-ROM requests on a drive holding a disc of data sessions: the
 * capability word, drive and disc status, TOC header and entries in both
 * address formats, the last session, catalogue number, speed, slots, door
 * lock and its rules, eject and close while the drive is held or not, and
 * the medium-changed latch. Then hostile arguments from an unprivileged
 * user (bad pointers, formats and tracks, administrator-only requests),
 * each refused cleanly with the drive still answering afterwards.
 *
 *   cdrom DEVICE SESSIONS LAST-START   (e.g. /dev/sr0 2 224)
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
	CDROM_GET_CAPABILITY = 0x5331,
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
	 * audio, reset, status, packets; no writing, no DVD, no changer. */
	int cap = ioctl(fd, CDROM_GET_CAPABILITY);
	CHECK(cap == 0x381bef, "capability 0x%x", cap);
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

/* Eject and close from a lone open; a second opener or a user lock keeps
 * the disc in. */
static void tray(const char *dev, int fd)
{
	int fd2 = open(dev, O_RDONLY | O_NONBLOCK);
	CHECK(fd2 >= 0, "errno %d", errno);
	CHECK(rc_errno(ioctl(fd, CDROMEJECT)) == -EBUSY, "errno %d", errno);
	close(fd2);
	CHECK(ioctl(fd, CDROM_LOCKDOOR, 1) == 0, "errno %d", errno);
	CHECK(rc_errno(ioctl(fd, CDROMEJECT)) == -EBUSY, "errno %d", errno);
	CHECK(ioctl(fd, CDROM_LOCKDOOR, 0) == 0, "errno %d", errno);
	CHECK(ioctl(fd, CDROMEJECT) == 0, "errno %d", errno);
	int st = ioctl(fd, CDROM_DRIVE_STATUS, CDSL_CURRENT);
	CHECK(st == CDS_TRAY_OPEN, "status %d", st);
	CHECK(ioctl(fd, CDROM_MEDIA_CHANGED, CDSL_CURRENT) == 1, "errno %d", errno);
	CHECK(ioctl(fd, CDROMCLOSETRAY) == 0, "errno %d", errno);
	st = ioctl(fd, CDROM_DRIVE_STATUS, CDSL_CURRENT);
	CHECK(st == CDS_DISC_OK, "status %d", st);
	CHECK(ioctl(fd, CDROM_MEDIA_CHANGED, CDSL_CURRENT) == 1, "errno %d", errno);
	CHECK(ioctl(fd, CDROM_MEDIA_CHANGED, CDSL_CURRENT) == 0, "errno %d", errno);
	CHECK(ioctl(fd, CDROM_DISC_STATUS) == CDS_DATA_1, "errno %d", errno);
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
	CHECK(rc_errno(ioctl(fd, CDROMEJECT)) == -EBUSY, "errno %d", errno);
	close(fd2);
	CHECK(ioctl(fd, CDROM_LOCKDOOR, 0) == 0, "errno %d", errno);
	/* The drive still answers. */
	struct tochdr h = {0};
	CHECK(ioctl(fd, CDROMREADTOCHDR, &h) == 0 && h.trk1 == sessions, "errno %d", errno);
	close(fd);
}

int main(int argc, char **argv)
{
	if (argc < 4) {
		no_drive();
		return finish("cdrom");
	}
	sessions = atoi(argv[2]);
	last_start = atoi(argv[3]);
	int fd = open(argv[1], O_RDONLY | O_NONBLOCK);
	if (!CHECK(fd >= 0, "open %s: errno %d", argv[1], errno))
		return finish("cdrom");
	table(fd);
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
