/* The system files under /proc and /sys: every one in the table exists and
 * reads; and those that report and tune the file caches: the open-file
 * count and its limit (ENFILE for users, not for root), the dentry and
 * inode counts, vm.drop_caches with its range and rights, the
 * cache-pressure tunable and the obsolete flusher count. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/klog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "check.h"

/* Reads and writes kernel text files and compares the results with fixed expectations. The helpers
   turn a failed open, read or write into a negative errno, and the number parser is built on the
   reader. The groups run one after another from a root process, change live settings and write the
   usual values back before they return. Where an ordinary user's rights matter, a forked child
   gives up root and reports through its exit status, so the parent keeps its privileges for the
   rest of the run. */
static int read_text(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = read(fd, buf, size - 1);
	int err = n < 0 ? -errno : 0;
	close(fd);
	buf[n > 0 ? n : 0] = '\0';
	return err;
}

/* Writes text to a sysctl file: 0 or the negative errno of open or write. */
static int write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	/* The whole text goes in one write, so the kernel parses it as one value. A refused value
	   shows up as the errno of this call, which is saved before close can change it. */
	ssize_t n = write(fd, text, strlen(text));
	int err = n < 0 ? -errno : 0;
	close(fd);
	return err;
}

/* Reads up to max unsigned numbers separated by white space. */
static int numbers(const char *path, unsigned long *v, int max)
{
	char buf[256], *p = buf, *end;
	int n = 0;
	if (read_text(path, buf, sizeof buf))
		return -1;
	/* When no digits are left, strtoul sets end back to p and the loop stops: "12 3\n" gives 2.
	   Callers that pass a max above the count they expect also notice surplus numbers. Only the
	   first 255 bytes of the file are parsed. */
	while (n < max) {
		unsigned long x = strtoul(p, &end, 10);
		if (end == p)
			break;
		v[n++] = x;
		p = end;
	}
	return n;
}

/* files_exist only opens and reads these, so an entry needs no expected content, but it must be
   readable by root on the box under test. */
static const char *const system_files[] = {
	"/proc/cpuinfo", "/proc/interrupts", "/proc/irq/default_smp_affinity",
	"/proc/irq/62/smp_affinity", "/proc/irq/62/smp_affinity_list", "/proc/irq/62/affinity_hint",
	"/proc/irq/62/node", "/proc/irq/62/spurious", "/proc/timer_list", "/proc/execdomains",
	"/sys/devices/system/clocksource/clocksource0/current_clocksource",
	"/sys/devices/system/clocksource/clocksource0/available_clocksource",
	"/sys/devices/system/clockevents/clockevent0/current_device",
	"/sys/devices/system/clockevents/clockevent1/current_device",
	"/proc/iomem", "/proc/ioports", "/proc/vmstat", "/proc/zoneinfo", "/proc/buddyinfo",
	"/proc/pagetypeinfo", "/proc/slabinfo", "/proc/vmallocinfo", "/proc/swaps",
	"/sys/kernel/uevent_seqnum", "/sys/bus/workqueue/devices/writeback/max_active",
	"/sys/bus/workqueue/devices/writeback/cpumask", "/proc/filesystems", "/proc/devices",
	"/proc/self/mounts", "/proc/self/mountinfo", "/proc/locks", "/proc/sysvipc/msg",
	"/proc/misc", "/proc/tty/ldiscs", "/proc/tty/drivers", "/proc/tty/driver/serial",
	"/sys/class/tty/console/active", "/proc/meminfo", "/proc/stat", "/proc/uptime",
	"/proc/loadavg", "/proc/version", "/proc/cmdline", "/proc/softirqs", "/proc/consoles",
	"/proc/sys/fs/file-nr", "/proc/sys/fs/file-max", "/proc/sys/fs/inode-nr",
	"/proc/sys/fs/inode-state", "/proc/sys/fs/dentry-state", "/proc/sys/vm/drop_caches",
	"/proc/sys/vm/vfs_cache_pressure", "/proc/sys/vm/nr_pdflush_threads",
	"/proc/sys/vm/legacy_va_layout",
};

/* Directories that other parts fill in. */
static const char *const system_dirs[] = { "/sys/kernel/mm" };

static void files_exist(void)
{
	char buf[64];
	for (unsigned i = 0; i < sizeof system_files / sizeof system_files[0]; i++) {
		int fd = open(system_files[i], O_RDONLY);
		/* A failed open becomes n = -1 too, so one CHECK covers both calls. A read of 0 bytes
		   passes: a file may be empty, but not missing or unreadable. */
		ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof buf);
		CHECK(n >= 0, "%s: errno %d", system_files[i], errno);
		if (fd >= 0)
			close(fd);
	}
	for (unsigned i = 0; i < sizeof system_dirs / sizeof system_dirs[0]; i++) {
		struct stat st;
		CHECK(stat(system_dirs[i], &st) == 0 && S_ISDIR(st.st_mode), "%s: errno %d", system_dirs[i],
		      errno);
	}
}

/* /proc/config.gz is a gzip stream of the configuration the image was built
 * with, as long as its size says. */
static void config_gz(void)
{
	struct stat st;
	unsigned char head[2] = {0, 0};
	int fd = open("/proc/config.gz", O_RDONLY);
	CHECK(fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 100, "/proc/config.gz: errno %d", errno);
	if (fd < 0)
		return;
	CHECK(read(fd, head, 2) == 2 && head[0] == 0x1f && head[1] == 0x8b, "not gzip: %02x %02x",
	      head[0], head[1]);
	char c;
	/* Reading at offset st_size must give nothing; a byte here would mean the file is longer than
	   the size it states. */
	CHECK(pread(fd, &c, 1, st.st_size) == 0, "a read at the end gives bytes");
	close(fd);
	/* The shell returns the status of grep, the last command in the pipe. With -x the whole line
	   must match, so CONFIG_HZ=10000 would not do. */
	CHECK(system("zcat /proc/config.gz | grep -qx CONFIG_HZ=1000") == 0,
	      "the configuration does not say CONFIG_HZ=1000");
}

static void counts(void)
{
	unsigned long v[8];
	/* Room for 8 numbers is offered though 2 are expected, so that a line with extra numbers fails
	   the count. */
	CHECK(numbers("/proc/sys/fs/inode-nr", v, 8) == 2 && v[0] > 0,
	      "inode-nr: two numbers, inodes in use");
	CHECK(numbers("/proc/sys/fs/inode-state", v, 8) == 7 && v[0] > 0 && !v[2] && !v[6],
	      "inode-state: seven numbers, the last five zero");
	int n = numbers("/proc/sys/fs/dentry-state", v, 8);
	CHECK(n == 6 && v[0] > 0 && v[2] == 45 && !v[3] && !v[4] && !v[5],
	      "dentry-state gives %d numbers (%lu %lu %lu)", n, v[0], v[1], v[2]);

	unsigned long before[3], after[3], max;
	CHECK(numbers("/proc/sys/fs/file-nr", before, 3) == 3 && before[1] == 0,
	      "file-nr: open files, 0 free, the limit");
	CHECK(numbers("/proc/sys/fs/file-max", &max, 1) == 1 && max >= 8192 && max == before[2],
	      "file-max %lu is file-nr's third number %lu", max, before[2]);
	int fds[200];
	for (int i = 0; i < 200; i++)
		fds[i] = open("/proc/sys/fs/file-max", O_RDONLY);
	/* This must be read while the 200 files are still open. Asking for a rise of only 100 leaves
	   room for opens not yet folded into the total: from 300, a reading of 400 is enough although
	   500 would be exact. */
	numbers("/proc/sys/fs/file-nr", after, 3);
	for (int i = 0; i < 200; i++)
		close(fds[i]);
	/* The count is per CPU and folded in batches: near, not exact. */
	CHECK(after[0] >= before[0] + 100, "200 more open files: file-nr went from %lu to %lu",
	      before[0], after[0]);
}

/* The order matters: groups and gid have to change while the process is still root, because
   setuid(1000) takes away the right to change them. The result is nonzero when setgid or setuid
   fails; callers run this in a child and exit with 2 then, which sets that case apart from a
   failed test, 1. */
static int become_user(void)
{
	setgroups(0, NULL);
	return setgid(1000) || setuid(1000);
}

/* With file-max lowered well under the count (which is approximate by up
 * to a batch per CPU), a user's open fails with ENFILE and root's succeeds. */
static void file_limit(void)
{
	char old[32];
	int fds[200];
	/* The old limit is kept as text, newline included, and written back unchanged at the end. */
	read_text("/proc/sys/fs/file-max", old, sizeof old);
	/* These files are opened before the limit drops, so the count is far above 50 even if the
	   approximate total lags behind. */
	for (int i = 0; i < 200; i++)
		fds[i] = open("/proc/sys/fs/file-max", O_RDONLY);
	CHECK(write_text("/proc/sys/fs/file-max", "50\n") == 0, "root lowers file-max");
	pid_t child = fork();
	if (child == 0) {
		if (become_user())
			_exit(2);
		int fd = open("/proc/sys/fs/file-nr", O_RDONLY);
		_exit(fd < 0 && errno == ENFILE ? 0 : 1);
	}
	int root_fd = open("/proc/sys/fs/file-nr", O_RDONLY);
	int status;
	/* The child has to be finished before file-max is restored, or its open could run under the
	   old limit and succeed. The parent's own open above also happens while the limit is low. */
	waitpid(child, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0,
	      "a user's open at the file limit: status %#x (want ENFILE)", status);
	CHECK(root_fd >= 0, "root opens at the file limit: errno %d", errno);
	if (root_fd >= 0)
		close(root_fd);
	CHECK(write_text("/proc/sys/fs/file-max", old) == 0, "file-max restored");
	for (int i = 0; i < 200; i++)
		close(fds[i]);
}

static void drop_caches(void)
{
	/* 1, 2 and 3 are to be taken, while 0, 5 and a letter give EINVAL; 4 is not tried. The message
	   prints one character of the text, leaving out the newline. */
	static const struct {
		const char *text;
		int err;
	} cases[] = {
		{"1\n", 0}, {"2\n", 0}, {"3\n", 0}, {"0\n", -EINVAL}, {"5\n", -EINVAL}, {"x\n", -EINVAL},
	};
	for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		int err = write_text("/proc/sys/vm/drop_caches", cases[i].text);
		CHECK(err == cases[i].err, "drop_caches '%.1s' gives %d, want %d", cases[i].text, err,
		      cases[i].err);
	}
	/* Dropping clean caches keeps the data: a file read before reads the same after. */
	char a[64], b[64];
	read_text("/etc/hostname", a, sizeof a);
	write_text("/proc/sys/vm/drop_caches", "3\n");
	read_text("/etc/hostname", b, sizeof b);
	/* The a[0] test keeps two empty reads from passing as equal. */
	CHECK(a[0] && !strcmp(a, b), "/etc/hostname after drop_caches: '%s' then '%s'", a, b);

	pid_t child = fork();
	if (child == 0) {
		if (become_user())
			_exit(2);
		_exit(write_text("/proc/sys/vm/drop_caches", "3\n") == -EACCES ? 0 : 1);
	}
	int status;
	waitpid(child, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "a user may not drop caches: status %#x",
	      status);
}

static void tunables(void)
{
	char buf[32];
	/* The test expects to start from 100, so the value is put back below; otherwise a second run
	   would fail here. */
	CHECK(read_text("/proc/sys/vm/vfs_cache_pressure", buf, sizeof buf) == 0 && !strcmp(buf, "100\n"),
	      "vfs_cache_pressure reads '%s'", buf);
	CHECK(write_text("/proc/sys/vm/vfs_cache_pressure", "150\n") == 0 &&
		      read_text("/proc/sys/vm/vfs_cache_pressure", buf, sizeof buf) == 0 &&
		      !strcmp(buf, "150\n"),
	      "vfs_cache_pressure written as 150 reads '%s'", buf);
	write_text("/proc/sys/vm/vfs_cache_pressure", "100\n");
	CHECK(read_text("/proc/sys/vm/nr_pdflush_threads", buf, sizeof buf) == 0 && !strcmp(buf, "0\n"),
	      "nr_pdflush_threads reads '%s'", buf);
	/* EACCES is expected although this runs as root: for sysctl files the mode bits bind root as
	   well. */
	CHECK(write_text("/proc/sys/fs/file-nr", "1\n") == -EACCES, "file-nr is read-only");
	CHECK(read_text("/proc/sys/kernel/sg-big-buff", buf, sizeof buf) == 0 && !strcmp(buf, "32768\n"),
	      "sg-big-buff reads '%s'", buf);
	CHECK(write_text("/proc/sys/kernel/sg-big-buff", "1\n") == -EACCES, "sg-big-buff is read-only");
	/* The overflow ids: 65534 at start, 16-bit values only. */
	static const char *const overflow[] = {"/proc/sys/kernel/overflowuid", "/proc/sys/kernel/overflowgid",
					       "/proc/sys/fs/overflowuid", "/proc/sys/fs/overflowgid"};
	for (int i = 0; i < 4; i++) {
		CHECK(read_text(overflow[i], buf, sizeof buf) == 0 && !strcmp(buf, "65534\n"), "%s reads '%s'", overflow[i], buf);
		/* 65536 is the first value that does not fit in 16 bits, one above 65535. Afterwards 1000
		   must read back, and 65534 is restored for the next run. */
		CHECK(write_text(overflow[i], "65536\n") == -EINVAL, "%s: 65536 refused", overflow[i]);
		CHECK(write_text(overflow[i], "1000\n") == 0 && read_text(overflow[i], buf, sizeof buf) == 0 &&
			      !strcmp(buf, "1000\n"),
		      "%s written as 1000 reads '%s'", overflow[i], buf);
		write_text(overflow[i], "65534\n");
	}
}

/* kernel.cad_pid names the first user process until root names another
 * existing one; a user may not even read it. */
static void cad_pid(void)
{
	char buf[32], mine[32];
	CHECK(read_text("/proc/sys/kernel/cad_pid", buf, sizeof buf) == 0 && !strcmp(buf, "1\n"),
	      "cad_pid reads '%s'", buf);
	/* This relies on no process having pid 32000 at the time. */
	CHECK(write_text("/proc/sys/kernel/cad_pid", "32000\n") == -ESRCH, "a missing process: ESRCH");
	/* The newline is part of the text because the file reads back with one, so the same string
	   serves for writing and comparing: pid 412 gives "412\n". */
	snprintf(mine, sizeof mine, "%d\n", getpid());
	CHECK(write_text("/proc/sys/kernel/cad_pid", mine) == 0 &&
		      read_text("/proc/sys/kernel/cad_pid", buf, sizeof buf) == 0 && !strcmp(buf, mine),
	      "cad_pid set to this process reads '%s'", buf);
	/* Without this the setting would go on naming this process after the test has ended. */
	write_text("/proc/sys/kernel/cad_pid", "1\n");
	pid_t child = fork();
	if (child == 0) {
		if (become_user())
			_exit(2);
		_exit(read_text("/proc/sys/kernel/cad_pid", buf, sizeof buf) == -EACCES ? 0 : 1);
	}
	int status;
	waitpid(child, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "a user reads cad_pid: status %#x", status);
}

/* With kernel.print-fatal-signals on, a crash is logged with its signal. */
static void fatal_signal_log(void)
{
	CHECK(write_text("/proc/sys/kernel/print-fatal-signals", "1\n") == 0, "print-fatal-signals on");
	pid_t child = fork();
	if (child == 0) {
		/* The default action of SIGSEGV ends the child here. _exit(0) is reached only if the
		   signal did not kill it, and the parent then sees a normal exit and fails the check. */
		kill(getpid(), SIGSEGV);
		_exit(0);
	}
	int status;
	waitpid(child, &status, 0);
	/* Switched off only after waitpid, since the log line is written while the child dies. */
	write_text("/proc/sys/kernel/print-fatal-signals", "0\n");
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV, "the child died of %#x", status);
	static char log[1 << 16];
	/* Action 3 reads the kernel log without clearing it and gives the newest part if the buffer is
	   too small. On failure n is negative, log becomes an empty string and the search below fails. */
	int n = klogctl(3, log, sizeof log - 1);
	log[n > 0 ? n : 0] = '\0';
	CHECK(strstr(log, "potentially unexpected fatal signal 11.") != NULL, "no fatal-signal line in the log");
}

int main(void)
{
	/* Each group undoes its settings before the next starts. If file-max stayed at 50, for
	   instance, the later children could get ENFILE where EACCES is expected. */
	files_exist();
	config_gz();
	counts();
	file_limit();
	drop_caches();
	tunables();
	cad_pid();
	fatal_signal_log();
	return finish("sysfiles");
}
