/* A small automount daemon and its probes, speaking the automounter's pipe
 * protocol and ioctls itself (the layouts are written out below from the
 * protocol's definition).
 *   autofs_daemon serve [-d] [-p PROTO] [-t SECS] [-e SECS] [-3] [-r] MNT
 *       mounts an autofs instance on MNT (indirect, or direct with -d,
 *       protocol PROTO, default 5) in a process group of its own and serves
 *       it: key "disk" mounts /dev/sda (ext4), "tmp" a tmpfs, "bad" a device
 *       that does not exist (the request fails), anything else fails; a
 *       direct mount mounts a tmpfs. Every -e seconds it asks for expiry
 *       (through the protocol-3 ioctl with -3), with the time-out -t.
 *       With -r it takes over an instance already on MNT through
 *       /dev/autofs instead of mounting one. With -x it dies at its first
 *       mount request, leaving it unanswered. One line per event on stdout.
 *   autofs_daemon probe PATH   enters PATH and reads it: "probe: ok N us"
 *       (virtual time) or "probe: ERRNAME"
 *   autofs_daemon hold PATH SECS  keeps a file open below PATH
 *   autofs_daemon bad MNT       mounts refused and requests answered wrongly
 *   autofs_daemon hostile MNT   ioctls from a task that is no daemon
 *       (run once as root and once as uid 1000): one line per check */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define IOC_READY 0x20009360u
#define IOC_FAIL 0x20009361u
#define IOC_CATATONIC 0x20009362u
#define IOC_PROTOVER 0x40049363u
#define IOC_SETTIMEOUT 0xC0049364u
#define IOC_EXPIRE 0x410C9365u
#define IOC_EXPIRE_MULTI 0x80049366u
#define IOC_PROTOSUBVER 0x40049367u
#define IOC_ASKUMOUNT 0x40049370u
#define DEVCMD(nr) (0xC0189300u | (nr))
enum { VERSION = 0x71, PROTOVER, PROTOSUBVER, OPENMOUNT, CLOSEMOUNT, READY, FAIL, SETPIPEFD, CATATONIC,
       TIMEOUT, REQUESTER, EXPIRE, ASKUMOUNT, ISMOUNTPOINT };

struct v4_packet {
	int32_t version, type;
	uint32_t token;
	int32_t len;
	char name[256];
};
struct v5_packet {
	int32_t version, type;
	uint32_t token, dev;
	uint64_t ino;
	uint32_t uid, gid, pid, tgid, len;
	char name[256];
	uint32_t pad;
};
struct expire_packet {
	int32_t version, type, len;
	char name[256];
};
struct dev_param {
	uint32_t major, minor, size;
	int32_t fd;
	uint32_t arg1, arg2;
	char path[256];
};

static const char *errname(int e) {
	static const struct {
		int e;
		const char *n;
	} names[] = {{EPERM, "EPERM"}, {ENOENT, "ENOENT"}, {EINTR, "EINTR"}, {ENXIO, "ENXIO"}, {EBADF, "EBADF"},
		     {EAGAIN, "EAGAIN"}, {EACCES, "EACCES"}, {EFAULT, "EFAULT"}, {EBUSY, "EBUSY"}, {EEXIST, "EEXIST"},
		     {ENODEV, "ENODEV"}, {ENOTDIR, "ENOTDIR"}, {EINVAL, "EINVAL"}, {ENOTTY, "ENOTTY"}, {EPIPE, "EPIPE"},
		     {ENAMETOOLONG, "ENAMETOOLONG"}, {ENOSYS, "ENOSYS"}, {ENOTEMPTY, "ENOTEMPTY"}, {EISDIR, "EISDIR"}};
	for (unsigned i = 0; i < sizeof(names) / sizeof(names[0]); i++)
		if (names[i].e == e) return names[i].n;
	return "?";
}

static const char *mnt;
static int direct, proto = 5;

static void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void say(const char *fmt, ...) {
	va_list ap;
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
	putchar('\n');
	fflush(stdout);
}

static void dev_init(struct dev_param *p, int fd, const char *path) {
	memset(p, 0, sizeof(*p));
	p->major = 1;
	p->size = 24 + (path ? strlen(path) + 1 : 0);
	p->fd = fd;
	if (path) strcpy(p->path, path);
}

static int devcmd(int ctl, int nr, struct dev_param *p) { return ioctl(ctl, DEVCMD(nr), p) < 0 ? -errno : 0; }

/* The target of a key: mounts it, 0 or -errno. */
static int mount_key(const char *key, const char *where) {
	if (direct || !strcmp(key, "tmp")) return mount("tmp", where, "tmpfs", 0, "size=1m") ? -errno : 0;
	if (!strcmp(key, "disk")) return mount("/dev/sda", where, "ext4", 0, 0) ? -errno : 0;
	if (!strcmp(key, "bad")) return mount("/dev/nothing", where, "ext4", 0, 0) ? -errno : 0;
	return -ENOENT;
}

static void answer(int ioctlfd, int ctl, uint32_t token, int status) {
	if (ctl >= 0) {
		struct dev_param p;
		dev_init(&p, ioctlfd, 0);
		p.arg1 = token;
		p.arg2 = status;
		devcmd(ctl, status ? FAIL : READY, &p);
	} else {
		ioctl(ioctlfd, status ? IOC_FAIL : IOC_READY, token);
	}
}

static void path_of(char *buf, const char *key) {
	if (direct) strcpy(buf, mnt);
	else snprintf(buf, 512, "%s/%s", mnt, key);
}

static void missing(int ioctlfd, int ctl, uint32_t token, const char *key, int type) {
	char where[512];
	path_of(where, key);
	say("daemon: missing %s type %d", direct ? "(direct)" : key, type);
	if (!direct && mkdir(where, 0555) && errno != EEXIST) say("daemon: mkdir %s: %s", where, strerror(errno));
	int err = mount_key(key, where);
	if (err && !direct) rmdir(where);
	say(err ? "daemon: failed %s" : "daemon: mounted %s", direct ? "(direct)" : key);
	answer(ioctlfd, ctl, token, err);
	if (direct && !err && fork() == 0) {
		sleep(1);
		int c = open("/dev/autofs", O_RDONLY);
		struct dev_param p;
		dev_init(&p, ioctlfd, mnt);
		int e = devcmd(c, REQUESTER, &p);
		say("daemon: requester of (direct): %s %d %d", e ? strerror(-e) : "ok", (int)p.arg1, (int)p.arg2);
		_exit(0);
	}
}

static int expire_key(const char *key) {
	char where[512];
	path_of(where, key);
	if (umount(where)) return -errno;
	if (!direct) rmdir(where);
	say("daemon: expired %s", direct ? "(direct)" : key);
	return 0;
}

/* Takes over an instance on mnt through the control device: finds it,
 * detaches the pipe of the daemon that died, and attaches its own. */
static int take_over(int ctl, int pipefd) {
	struct dev_param p;
	dev_init(&p, -1, mnt);
	p.arg1 = direct ? 2 : 1;
	int r = ioctl(ctl, DEVCMD(ISMOUNTPOINT), &p);
	if (r < 0) {
		say("daemon: ismountpoint: %s", strerror(errno));
		return -1;
	}
	uint32_t dev = p.arg1;
	dev_init(&p, -1, mnt);
	p.arg1 = dev;
	if (devcmd(ctl, OPENMOUNT, &p)) {
		say("daemon: openmount: %s", strerror(errno));
		return -1;
	}
	int fd = p.fd;
	dev_init(&p, fd, 0);
	devcmd(ctl, CATATONIC, &p);
	dev_init(&p, fd, 0);
	p.arg1 = pipefd;
	int err = devcmd(ctl, SETPIPEFD, &p);
	say("daemon: setpipefd %s", err ? strerror(-err) : "ok");
	dev_init(&p, fd, 0);
	devcmd(ctl, PROTOVER, &p);
	proto = p.arg1;
	dev_init(&p, fd, 0);
	devcmd(ctl, ASKUMOUNT, &p);
	say("daemon: askumount %u", p.arg1);
	dev_init(&p, fd, 0);
	p.arg1 = 4295000;
	devcmd(ctl, TIMEOUT, &p);
	dev_init(&p, fd, 0);
	devcmd(ctl, TIMEOUT, &p);
	say("daemon: timeout of 4295000 s reads back as %u s", p.arg1);
	return err ? -1 : fd;
}

static int serve(int argc, char **argv) {
	int timeout = 0, every = 0, v3expire = 0, restart = 0, die = 0, o;
	while ((o = getopt(argc, argv, "dp:t:e:3rx")) != -1) {
		if (o == 'd') direct = 1;
		else if (o == 'p') proto = atoi(optarg);
		else if (o == 't') timeout = atoi(optarg);
		else if (o == 'e') every = atoi(optarg);
		else if (o == '3') v3expire = 1;
		else if (o == 'r') restart = 1;
		else if (o == 'x') die = 1;
	}
	mnt = argv[optind];
	setpgid(0, 0);
	signal(SIGCHLD, SIG_IGN);
	int pfd[2];
	if (pipe(pfd)) return 1;
	int ctl = -1, ioctlfd;
	if (restart) {
		ctl = open("/dev/autofs", O_RDONLY);
		if (ctl < 0 || (ioctlfd = take_over(ctl, pfd[1])) < 0) return 1;
	} else {
		char opts[128];
		snprintf(opts, sizeof(opts), "fd=%d,pgrp=%d,minproto=3,maxproto=%d,%s", pfd[1], getpgrp(), proto,
			 direct ? "direct" : "indirect");
		if (mount("auto", mnt, "autofs", 0, opts)) {
			say("daemon: mount: %s", strerror(errno));
			return 1;
		}
		ioctlfd = open(mnt, O_RDONLY | O_DIRECTORY);
		if (ioctlfd < 0) return 1;
		ioctl(ioctlfd, IOC_PROTOVER, &proto);
	}
	uint32_t t = timeout;
	if (timeout) ioctl(ioctlfd, IOC_SETTIMEOUT, &t);
	say("daemon: ready proto %d", proto);
	/* Expiry asks block until this loop answers: they run in a child of
	 * the same process group (so it, too, is the daemon). */
	if (every && !v3expire && fork() == 0) {
		for (;;) {
			sleep(every);
			int how = 0;
			while (ioctl(ioctlfd, IOC_EXPIRE_MULTI, &how) == 0)
				;
		}
	}
	char buf[512];
	for (;;) {
		struct pollfd pf = {pfd[0], POLLIN, 0};
		int n = poll(&pf, 1, every ? every * 1000 : -1);
		if (n == 0 && v3expire) {
			struct expire_packet e;
			while (ioctl(ioctlfd, IOC_EXPIRE, &e) == 0) {
				say("daemon: expire %s (protocol 3)", e.name);
				expire_key(e.name);
			}
			continue;
		}
		if (n <= 0) continue;
		ssize_t got = read(pfd[0], buf, sizeof(buf));
		if (got <= 0) return 1;
		struct v4_packet *v4 = (struct v4_packet *)buf;
		struct v5_packet *v5 = (struct v5_packet *)buf;
		int type = v4->type;
		if (got != (proto >= 5 ? (ssize_t)sizeof(*v5) : (ssize_t)sizeof(*v4)) || v4->version != proto) {
			say("daemon: bad packet of %zd bytes version %d", got, v4->version);
			continue;
		}
		if (die && (type == 0 || type == 3 || type == 5)) {
			say("daemon: dying with a request unanswered");
			_exit(1);
		}
		if (type == 0) missing(ioctlfd, ctl, v4->token, v4->name, type);
		else if (type == 3 || type == 5) missing(ioctlfd, ctl, v5->token, v5->name, type);
		else if (type == 2 || type == 4 || type == 6) {
			const char *key = type == 2 ? v4->name : v5->name;
			say("daemon: expire %s type %d", direct ? "(direct)" : key, type);
			answer(ioctlfd, ctl, type == 2 ? v4->token : v5->token, expire_key(key));
		} else say("daemon: unknown packet %d", type);
	}
}

static int probe(const char *path) {
	struct timespec a, b;
	clock_gettime(CLOCK_MONOTONIC, &a);
	int err = chdir(path) ? errno : 0;
	if (!err && access(".", R_OK)) err = errno;
	clock_gettime(CLOCK_MONOTONIC, &b);
	if (err) printf("probe: %s\n", errname(err));
	else printf("probe: ok %ld us\n", (long)((b.tv_sec - a.tv_sec) * 1000000 + (b.tv_nsec - a.tv_nsec) / 1000));
	return 0;
}

static int hold(const char *path, int secs) {
	int fd = open(path, O_RDONLY | O_DIRECTORY);
	if (fd < 0) return 1;
	sleep(secs);
	return 0;
}

static const char *err_of(int r) {
	if (r >= 0) return "0";
	return errname(errno);
}

#define CHECK(what, expr) printf("hostile: %s: %s\n", what, err_of(expr))

static int hostile(const char *where) {
	int fd = open(where, O_RDONLY | O_DIRECTORY);
	uint32_t t = 5;
	int v;
	CHECK("ready", ioctl(fd, IOC_READY, 1));
	CHECK("fail", ioctl(fd, IOC_FAIL, 1));
	CHECK("settimeout", ioctl(fd, IOC_SETTIMEOUT, &t));
	CHECK("expire", ioctl(fd, IOC_EXPIRE_MULTI, &v));
	CHECK("number 0x80", ioctl(fd, 0x20009380u, 0));
	CHECK("other type", ioctl(fd, 0x20009460u, 0));
	char key[512];
	snprintf(key, sizeof(key), "%s/new", where);
	CHECK("mkdir", mkdir(key, 0755));
	snprintf(key, sizeof(key), "%s/a/b", where);
	CHECK("below the root", access(key, F_OK));
	int ctl = open("/dev/autofs", O_RDONLY);
	if (ctl < 0) {
		printf("hostile: control device: %s\n", errname(errno));
		return 0;
	}
	/* An administrator that is not the daemon. */
	struct dev_param p;
	dev_init(&p, -1, 0);
	p.minor = 1;
	CHECK("version 1.1", ioctl(ctl, DEVCMD(VERSION), &p));
	dev_init(&p, -1, 0);
	p.size = 23;
	CHECK("record of 23 bytes", ioctl(ctl, DEVCMD(VERSION), &p));
	dev_init(&p, -1, 0);
	p.size = 5000;
	CHECK("record of 5000 bytes", ioctl(ctl, DEVCMD(VERSION), &p));
	dev_init(&p, -1, 0);
	CHECK("number 0x7f", ioctl(ctl, DEVCMD(0x7f), &p));
	dev_init(&p, -1, where);
	CHECK("openmount of device 0", ioctl(ctl, DEVCMD(OPENMOUNT), &p));
	dev_init(&p, -1, "relative");
	p.arg1 = 1;
	CHECK("path without a slash", ioctl(ctl, DEVCMD(OPENMOUNT), &p));
	dev_init(&p, -1, where);
	memset(p.path, 'x', sizeof(p.path));
	p.size = sizeof(p);
	CHECK("path without its end", ioctl(ctl, DEVCMD(OPENMOUNT), &p));
	dev_init(&p, -1, 0);
	CHECK("no descriptor", ioctl(ctl, DEVCMD(READY), &p));
	dev_init(&p, ctl, 0);
	CHECK("descriptor of another file", ioctl(ctl, DEVCMD(READY), &p));
	dev_init(&p, fd, 0);
	p.arg1 = 1;
	CHECK("ready from no daemon", ioctl(ctl, DEVCMD(READY), &p));
	dev_init(&p, fd, 0);
	p.arg1 = 0;
	CHECK("setpipefd on an attached mount", ioctl(ctl, DEVCMD(SETPIPEFD), &p));
	dev_init(&p, -1, 0);
	CHECK("version", ioctl(ctl, DEVCMD(VERSION), &p));
	printf("hostile: version is %u.%u\n", p.major, p.minor);
	dev_init(&p, -1, "/");
	int r = ioctl(ctl, DEVCMD(ISMOUNTPOINT), &p);
	printf("hostile: / is a mount point: %d\n", r);
	dev_init(&p, -1, "/proc/self");
	r = ioctl(ctl, DEVCMD(ISMOUNTPOINT), &p);
	printf("hostile: /proc/self/ is a mount point: %d (device %s)\n", r, p.arg1 ? "given" : "none");
	fflush(stdout);
	return 0;
}

/* Mounts refused, and requests answered with tokens nobody asked for. */
static int bad(const char *where) {
	int pfd[2], f = open("/tmp/plainfile", O_CREAT | O_RDWR, 0644);
	if (pipe(pfd) || f < 0) return 1;
	char o[128];
	struct {
		const char *what, *fmt;
		int arg;
	} cases[] = {
		{"no fd", "pgrp=%d", getpgrp()},
		{"maxproto 2", "fd=%d,maxproto=2", pfd[1]},
		{"minproto 6", "fd=%d,minproto=6", pfd[1]},
		{"unknown option", "fd=%d,colour=blue", pfd[1]},
		{"negative fd", "fd=%d", -3},
		{"fd of a plain file", "fd=%d", f},
		{"fd not open", "fd=%d", 77},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		snprintf(o, sizeof(o), cases[i].fmt, cases[i].arg);
		printf("bad: mount with %s: %s\n", cases[i].what, err_of(mount("auto", where, "autofs", 0, o)));
	}
	snprintf(o, sizeof(o), "fd=%d,pgrp=31999", pfd[1]);
	printf("bad: mount with a process group that does not exist: %s\n", err_of(mount("auto", where, "autofs", 0, o)));
	snprintf(o, sizeof(o), "fd=%d,minproto=3,maxproto=7", pfd[1]);
	int r = mount("auto", where, "autofs", 0, o);
	int fd = open(where, O_RDONLY | O_DIRECTORY);
	int v = 0, sub = 0;
	ioctl(fd, IOC_PROTOVER, &v);
	ioctl(fd, IOC_PROTOSUBVER, &sub);
	printf("bad: maxproto 7 mounts as: %s %d.%d\n", err_of(r), v, sub);
	printf("bad: ready of an unknown token: %s\n", err_of(ioctl(fd, IOC_READY, 12345)));
	printf("bad: expire with nothing mounted: %s\n", err_of(ioctl(fd, IOC_EXPIRE_MULTI, &v)));
	struct expire_packet e;
	printf("bad: protocol-3 expire with nothing mounted: %s\n", err_of(ioctl(fd, IOC_EXPIRE, &e)));
	printf("bad: protocol version into an unwritable pointer: %s\n", err_of(ioctl(fd, IOC_PROTOVER, (void *)4)));
	printf("bad: number 0x71 on the root: %s\n", err_of(ioctl(fd, 0xC0189371u, 0)));
	uint32_t t = 4294968;
	ioctl(fd, IOC_SETTIMEOUT, &t);
	t = 7;
	ioctl(fd, IOC_SETTIMEOUT, &t);
	printf("bad: timeout of 4294968 s stores: %u\n", t);
	/* The daemon closes its end: the next walker gets ENOENT, not a hang
	 * and not SIGPIPE. */
	close(pfd[0]);
	fflush(stdout);
	pid_t c = fork();
	if (c == 0) {
		setpgid(0, 0);
		char key[512];
		snprintf(key, sizeof(key), "%s/gone", where);
		int a = access(key, F_OK) ? errno : 0;
		int b = chdir(key) ? errno : 0;
		printf("bad: walk after the daemon closed its pipe: %s %s\n", a ? errname(a) : "0", b ? errname(b) : "0");
		fflush(stdout);
		_exit(0);
	}
	int st;
	waitpid(c, &st, 0);
	printf("bad: the walker %s\n", WIFSIGNALED(st) ? "was killed" : "exited");
	close(fd);
	printf("bad: unmount: %s\n", err_of(umount(where)));
	fflush(stdout);
	return 0;
}

int main(int argc, char **argv) {
	if (argc < 3) return 2;
	if (!strcmp(argv[1], "serve")) return serve(argc - 1, argv + 1);
	if (!strcmp(argv[1], "probe")) return probe(argv[2]);
	if (!strcmp(argv[1], "hold") && argc > 3) return hold(argv[2], atoi(argv[3]));
	if (!strcmp(argv[1], "hostile")) return hostile(argv[2]);
	if (!strcmp(argv[1], "bad")) return bad(argv[2]);
	return 2;
}
