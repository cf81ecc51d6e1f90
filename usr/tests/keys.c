/* The key-retention service from user space: add_key, request_key and
 * keyctl with good and hostile arguments, as root and as an unprivileged
 * user; the /proc/keys and /proc/key-users text; the per-user quota; the
 * request-key upcall (this program, linked as /sbin/request-key for the
 * while, plays the helper, checks its arguments and instantiates from one
 * buffer or gathered from several); a session keyring handed to the parent
 * process; keyutils' keyctl and request-key on the same; keyrings a user
 * names after another's user keyrings left to their maker; negative keys
 * expiring; the collector unlinking expired keys. Virtual time jumps over
 * the sleeps. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include "check.h"

enum {
	THREAD = -1, PROCESS = -2, SESSION = -3, USER_KR = -4, USER_SESSION = -5, REQKEY_AUTH = -7,
	GET_KEYRING_ID = 0, JOIN_SESSION = 1, UPDATE = 2, REVOKE = 3, CHOWN = 4, SETPERM = 5, DESCRIBE = 6,
	CLEAR = 7, LINK = 8, UNLINK = 9, SEARCH = 10, READ = 11, INSTANTIATE = 12, NEGATE = 13,
	SET_REQKEY = 14, SET_TIMEOUT = 15, ASSUME_AUTHORITY = 16, GET_SECURITY = 17,
	SESSION_TO_PARENT = 18, REJECT = 19, INSTANTIATE_IOV = 20, INVALIDATE = 21,
};
enum { ENOKEY_ = 161, EKEYEXPIRED_ = 162, EKEYREVOKED_ = 163, EDQUOT_ = 1133 };
enum { USER = 1000 };

static long add_key(const char *type, const char *desc, const void *payload, size_t plen, int ring)
{
	long r = syscall(SYS_add_key, type, desc, payload, plen, ring);
	return r < 0 ? -errno : r;
}

static long request_key(const char *type, const char *desc, const char *info, int dest)
{
	long r = syscall(SYS_request_key, type, desc, info, dest);
	return r < 0 ? -errno : r;
}

static long keyctl(int op, unsigned long a, unsigned long b, unsigned long c, unsigned long d)
{
	long r = syscall(SYS_keyctl, op, a, b, c, d);
	return r < 0 ? -errno : r;
}

/* The first line of a file that holds the text (at its start when
 * at_start), or an empty string. */
static void find_line(const char *path, const char *text, int at_start, char *out, size_t size)
{
	char line[256];
	out[0] = '\0';
	FILE *f = fopen(path, "r");
	if (!f)
		return;
	while (fgets(line, sizeof(line), f)) {
		const char *p = strstr(line, text);
		if (p && (!at_start || p == line)) {
			snprintf(out, size, "%s", line);
			break;
		}
	}
	fclose(f);
}

/* The /proc/keys line of a key. */
static void proc_keys_line(long serial, char *out, size_t size)
{
	char want[16];
	snprintf(want, sizeof(want), "%08lx ", serial);
	find_line("/proc/keys", want, 1, out, size);
}

static void proc_keys_find(const char *text, char *out, size_t size)
{
	find_line("/proc/keys", text, 0, out, size);
}

static void proc_key_users_line(unsigned uid, char *out, size_t size)
{
	char want[16];
	snprintf(want, sizeof(want), "%5u:", uid);
	find_line("/proc/key-users", want, 1, out, size);
}

static int write_file(const char *path, const char *text)
{
	FILE *f = fopen(path, "w");
	if (!f)
		return -1;
	int ok = fputs(text, f) >= 0;
	return fclose(f) == 0 && ok ? 0 : -1;
}

/* Whether a keyring links the key (KEYCTL_READ of the keyring). */
static int keyring_has(long ring, long serial)
{
	int32_t ids[64];
	long n = keyctl(READ, ring, (unsigned long)ids, sizeof(ids), 0);
	for (long i = 0; i < n / 4; i++)
		if (ids[i] == serial)
			return 1;
	return 0;
}

/* ---- the upcall helper: /sbin/request-key op serial uid gid thread process session ---- */
static int helper(int argc, char **argv)
{
	if (argc != 8 || strcmp(argv[1], "create") != 0)
		return 2;
	/* Every argument after the operation is a decimal number. */
	for (int i = 2; i < 8; i++) {
		char *end;
		strtol(argv[i], &end, 10);
		if (*end || end == argv[i])
			return 3;
	}
	long serial = atol(argv[2]);
	if (keyctl(ASSUME_AUTHORITY, serial, 0, 0, 0) <= 0)
		return 4;
	char info[64] = "";
	long n = keyctl(READ, REQKEY_AUTH, (unsigned long)info, sizeof(info) - 1, 0);
	if (n < 0)
		return 5;
	info[n] = '\0';
	if (strcmp(info, "fail") == 0)
		return 0; /* leaves the key uninstantiated: it must turn negative */
	if (strcmp(info, "negate") == 0)
		return keyctl(NEGATE, serial, 2, 0, 0) == 0 ? 0 : 6;
	if (strncmp(info, "iov:", 4) == 0) {
		/* Gathered from three pieces, one of them empty; a vector the
		 * caller cannot read and one too long are refused first. */
		struct iovec iov[3] = {{info, 4}, {info + 4, 0}, {info + 4, strlen(info) - 4}};
		struct iovec bad[2] = {{info, 4}, {(void *)16, 8}};
		if (keyctl(INSTANTIATE_IOV, serial, (unsigned long)bad, 2, 0) != -EFAULT)
			return 8;
		if (keyctl(INSTANTIATE_IOV, serial, (unsigned long)iov, 1025, 0) != -EINVAL)
			return 9;
		return keyctl(INSTANTIATE_IOV, serial, (unsigned long)iov, 3, 0) == 0 ? 0 : 10;
	}
	return keyctl(INSTANTIATE, serial, (unsigned long)info, strlen(info), 0) == 0 ? 0 : 7;
}

static void basics(long ses)
{
	long k = add_key("user", "test:basic", "hello", 5, SESSION);
	CHECK(k >= 3, "add_key gave %ld", k);
	char buf[64] = "";
	long n = keyctl(READ, k, (unsigned long)buf, sizeof(buf), 0);
	CHECK(n == 5 && memcmp(buf, "hello", 5) == 0, "read gave %ld '%.5s'", n, buf);
	n = keyctl(DESCRIBE, k, (unsigned long)buf, sizeof(buf), 0);
	CHECK(n > 0 && strcmp(buf, "user;0;0;3f010000;test:basic") == 0, "describe %ld '%s'", n, buf);
	CHECK(keyring_has(ses, k), "the session keyring links the key");

	char line[256];
	proc_keys_line(k, line, sizeof(line));
	CHECK(strstr(line, " I--Q--- ") && strstr(line, " perm 3f010000     0     0 user      test:basic: 5\n"),
	      "/proc/keys '%s'", line);
	CHECK(keyctl(SET_TIMEOUT, k, 90, 0, 0) == 0, "timeout");
	proc_keys_line(k, line, sizeof(line));
	CHECK(strstr(line, "   1m 3f010000"), "90 s left shows one minute: '%s'", line);
	CHECK(keyctl(SET_TIMEOUT, k, 7 * 86400, 0, 0) == 0, "timeout");
	proc_keys_line(k, line, sizeof(line));
	CHECK(strstr(line, "   1w 3f010000"), "7 days left shows one week: '%s'", line);
	/* An update replaces the payload and clears the timeout. */
	CHECK(keyctl(UPDATE, k, (unsigned long)"bye", 3, 0) == 0, "update");
	proc_keys_line(k, line, sizeof(line));
	CHECK(strstr(line, " perm ") && strstr(line, "test:basic: 3\n"), "after update '%s'", line);
	/* add_key of the same description updates in place. */
	CHECK(add_key("user", "test:basic", "again", 5, SESSION) == k, "add_key updates the same key");

	/* A possessor reads a key it lacks read permission for. */
	CHECK(keyctl(SETPERM, k, 0x3d010000, 0, 0) == 0, "setperm without possessor read");
	n = keyctl(READ, k, (unsigned long)buf, sizeof(buf), 0);
	CHECK(n == 5, "possessor read gave %ld", n);
	CHECK(keyctl(SETPERM, k, 0x40000000, 0, 0) == -EINVAL, "invalid permission bits");
	CHECK(keyctl(SETPERM, k, 0x3f3f3f3f, 0, 0) == 0, "every valid bit");
	CHECK(keyctl(GET_SECURITY, k, (unsigned long)buf, sizeof(buf), 0) == 1 && buf[0] == 0, "empty label");

	CHECK(keyctl(REVOKE, k, 0, 0, 0) == 0, "revoke");
	CHECK(keyctl(READ, k, (unsigned long)buf, sizeof(buf), 0) == -EKEYREVOKED_, "read of a revoked key");
	proc_keys_line(k, line, sizeof(line));
	CHECK(strstr(line, " IR-Q--- ") && strstr(line, "test:basic: 0\n"), "revoked: '%s'", line);
	CHECK(keyctl(UNLINK, k, ses, 0, 0) == 0, "unlink");
	CHECK(keyctl(UNLINK, k, ses, 0, 0) == -ENOENT, "unlink twice");

	/* logon: a service-qualified description, never readable. */
	CHECK(add_key("logon", "nocolon", "pw", 2, SESSION) == -EINVAL, "logon without colon");
	CHECK(add_key("logon", ":svc", "pw", 2, SESSION) == -EINVAL, "logon with a leading colon");
	long lk = add_key("logon", "svc:pw", "secret", 6, SESSION);
	CHECK(lk >= 3, "logon key %ld", lk);
	CHECK(keyctl(READ, lk, (unsigned long)buf, sizeof(buf), 0) == -EOPNOTSUPP, "logon read");
	CHECK(keyctl(INVALIDATE, lk, 0, 0, 0) == 0, "invalidate");
	/* The collector may unlink the invalidated key from the session at any
	   moment: until then the read finds it invalid, afterwards the key is
	   no longer possessed and a logon key grants nobody else reading. */
	long r = keyctl(READ, lk, (unsigned long)buf, sizeof(buf), 0);
	CHECK(r == -ENOKEY_ || r == -EACCES, "invalidated: %ld", r);
}

static void keyrings(void)
{
	long a = add_key("keyring", "test:a", NULL, 0, SESSION);
	long b = add_key("keyring", "test:b", NULL, 0, a);
	CHECK(a >= 3 && b >= 3, "keyrings %ld %ld", a, b);
	CHECK(keyctl(LINK, a, a, 0, 0) == -EDEADLK, "a keyring into itself");
	CHECK(keyctl(LINK, a, b, 0, 0) == -EDEADLK, "a keyring into one it contains");
	long k1 = add_key("user", "x", "1", 1, b);
	long k2 = add_key("user", "y", "2", 1, b);
	CHECK(keyctl(READ, b, 0, 0, 0) == 8, "4 bytes per link");
	CHECK(keyctl(READ, b, 0, 6, 0) == -EINVAL, "a 6-byte buffer");
	int32_t ids[1];
	CHECK(keyctl(READ, b, (unsigned long)ids, 4, 0) == 4, "a buffer for one serial");
	/* The search finds a key in a nested keyring. */
	CHECK(keyctl(SEARCH, a, (unsigned long)"user", (unsigned long)"y", 0) == k2, "nested search");
	CHECK(keyctl(SEARCH, a, (unsigned long)"user", (unsigned long)"z", 0) == -ENOKEY_, "search for nothing");
	char line[256];
	proc_keys_line(b, line, sizeof(line));
	CHECK(strstr(line, "keyring   test:b: 2\n"), "keyring line '%s'", line);
	CHECK(keyctl(CLEAR, k1, 0, 0, 0) == -ENOTDIR, "clear of a plain key");
	CHECK(keyctl(CLEAR, b, 0, 0, 0) == 0, "clear");
	proc_keys_line(b, line, sizeof(line));
	CHECK(strstr(line, "keyring   test:b: empty\n"), "cleared keyring line '%s'", line);
	/* A chain deeper than the nesting limit refuses a cycle check. The
	 * owner may write each link directly: the deepest ones are beyond
	 * possession's reach. */
	long chain[9];
	for (int i = 0; i < 9; i++) {
		char d[16];
		snprintf(d, sizeof(d), "test:c%d", i);
		chain[i] = add_key("keyring", d, NULL, 0, SESSION);
		CHECK(chain[i] >= 3 && keyctl(SETPERM, chain[i], 0x3f3f0000, 0, 0) == 0, "chain %d: %ld", i, chain[i]);
		if (i > 0)
			CHECK(keyctl(LINK, chain[i], chain[i - 1], 0, 0) == 0, "chain link %d", i);
	}
	for (int i = 1; i < 9; i++)
		keyctl(UNLINK, chain[i], SESSION, 0, 0);
	CHECK(keyctl(LINK, chain[0], chain[8], 0, 0) == -ELOOP, "cycle check past the depth limit");
	keyctl(UNLINK, a, SESSION, 0, 0);
	keyctl(UNLINK, chain[0], SESSION, 0, 0);
	(void)k1;
}

static void hostile(void)
{
	char buf[64];
	CHECK(add_key(".secret", "d", "p", 1, SESSION) == -EPERM, "dotted type");
	CHECK(add_key("keyring", ".d", NULL, 0, SESSION) == -EPERM, "dotted keyring");
	CHECK(add_key("nosuchtype", "d", "p", 1, SESSION) == -ENODEV, "unknown type");
	CHECK(add_key("", "d", "p", 1, SESSION) == -EINVAL, "empty type");
	CHECK(add_key("user", "d", "", 0, SESSION) == -EINVAL, "empty payload");
	CHECK(add_key("user", "", "p", 1, SESSION) == -EINVAL, "empty description");
	CHECK(add_key("user", "d", "p", 1 << 20, SESSION) == -EINVAL, "payload of 1 MiB");
	CHECK(add_key("user", (const char *)1, "p", 1, SESSION) == -EFAULT, "bad description pointer");
	CHECK(add_key((const char *)1, "d", "p", 1, SESSION) == -EFAULT, "bad type pointer");
	CHECK(add_key("user", "d", (const void *)1, 8, SESSION) == -EFAULT, "bad payload pointer");
	CHECK(add_key("user", "d", "p", 1, 2) == -ENOKEY_, "serial 2 as a keyring");
	CHECK(add_key("user", "d", "p", 1, -6) == -EINVAL, "the group keyring");
	CHECK(add_key("user", "d", "p", 1, -99) == -EINVAL, "an unknown special id");
	long big = add_key("user", "test:big", NULL, 0, SESSION);
	CHECK(big == -EINVAL, "no payload");
	static char payload[32768];
	memset(payload, 'p', sizeof(payload));
	long k = add_key("user", "test:max", payload, 32767, SESSION);
	CHECK(k >= 3, "a 32767-byte payload: %ld", k);
	char line[256];
	proc_keys_line(k, line, sizeof(line));
	CHECK(strstr(line, "test:max: 32767\n"), "'%s'", line);
	CHECK(add_key("user", "test:max2", payload, 32768, SESSION) == -EINVAL, "a 32768-byte payload");
	keyctl(UNLINK, k, SESSION, 0, 0);
	/* Descriptions: too long, and unterminated at the end of the mapping. */
	static char longdesc[5000];
	memset(longdesc, 'd', sizeof(longdesc) - 1);
	CHECK(add_key("user", longdesc, "p", 1, SESSION) == -EINVAL, "a 4999-byte description");
	char *page = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	munmap(page + 4096, 4096);
	memset(page, 'u', 4096);
	long r = add_key("user", page, "p", 1, SESSION);
	CHECK(r == -EINVAL || r == -EFAULT, "unterminated description gave %ld", r);
	r = add_key("user", page + 4090, "p", 1, SESSION);
	CHECK(r == -EFAULT, "description running off the mapping gave %ld", r);
	munmap(page, 4096);
	CHECK(keyctl(99, 0, 0, 0, 0) == -EOPNOTSUPP, "unknown command");
	CHECK(keyctl(22, 0, 0, 0, 0) == -EOPNOTSUPP, "persistent keyrings");
	CHECK(keyctl(READ, 1, (unsigned long)buf, sizeof(buf), 0) == -ENOKEY_, "read of serial 1");
	CHECK(keyctl(READ, 0x7fffffff, (unsigned long)buf, sizeof(buf), 0) == -ENOKEY_, "read of a free serial");
	CHECK(keyctl(DESCRIBE, 0x7ffffffe, (unsigned long)buf, sizeof(buf), 0) == -ENOKEY_, "describe");
	CHECK(keyctl(REJECT, 1234, 10, 512, 0) == -EINVAL, "reject with a restart code");
	CHECK(keyctl(INSTANTIATE, 1234, 0, 0, 0) == -EPERM, "instantiate without authority");
	CHECK(keyctl(SET_REQKEY, 6, 0, 0, 0) == -EINVAL, "group default");
	CHECK(keyctl(ASSUME_AUTHORITY, (unsigned long)-5, 0, 0, 0) == -EINVAL, "negative authority");
	k = add_key("user", "test:r", "p", 1, SESSION);
	CHECK(keyctl(READ, k, 1, 8, 0) == -EFAULT, "read into a bad buffer");
	CHECK(keyctl(DESCRIBE, k, 1, 64, 0) == -EFAULT, "describe into a bad buffer");
	keyctl(UNLINK, k, SESSION, 0, 0);
	/* The NFS client's legacy ID-mapping keys are made only through a
	 * client's own pipe: asked for from here, there is none to ask. */
	r = request_key("id_legacy", "uid:someone@example.test", "", 0);
	CHECK(r == -EINVAL, "id_legacy key asked for by a program gave %ld", r);
}

/* In a child of its own (a thread keyring changes where later requests
 * put their keys): the request-key default of the thread keyring makes
 * one, asked for again it keeps it; the group default is refused. */
static int reqkey_default(void)
{
	CHECK(keyctl(GET_KEYRING_ID, THREAD, 0, 0, 0) == -ENOKEY_, "no thread keyring yet");
	CHECK(keyctl(SET_REQKEY, 1, 0, 0, 0) == 0, "the previous default");
	long t1 = keyctl(GET_KEYRING_ID, THREAD, 0, 0, 0);
	CHECK(t1 >= 3, "thread keyring %ld", t1);
	CHECK(keyctl(SET_REQKEY, 1, 0, 0, 0) == 1, "the thread default again");
	CHECK(keyctl(GET_KEYRING_ID, THREAD, 0, 0, 0) == t1, "the same thread keyring");
	CHECK(keyctl(SET_REQKEY, (unsigned long)-1, 0, 0, 0) == 1, "the query");
	CHECK(keyctl(SET_REQKEY, 6, 0, 0, 0) == -EINVAL && keyctl(SET_REQKEY, (unsigned long)-1, 0, 0, 0) == 1,
	      "the group default is refused and changes nothing");
	return finish("keys (request-key default)");
}

/* As uid 1000 in a session of its own: the quota, and root's keys. */
static int unprivileged(long rootkey)
{
	if (setgid(USER) || setuid(USER))
		return 10;
	long ses = keyctl(JOIN_SESSION, 0, 0, 0, 0);
	CHECK(ses >= 3, "join gave %ld", ses);
	char buf[32];
	CHECK(keyctl(READ, rootkey, (unsigned long)buf, sizeof(buf), 0) == -EACCES, "root's key, not possessed");
	CHECK(keyctl(SETPERM, rootkey, 0x3f3f3f3f, 0, 0) == -EACCES, "setperm of root's key");
	CHECK(keyctl(REVOKE, rootkey, 0, 0, 0) == -EACCES, "revoke of root's key");
	CHECK(keyctl(CHOWN, ses, 0, (unsigned long)-1, 0) == -EACCES, "give a keyring to root");
	CHECK(keyctl(LINK, rootkey, SESSION, 0, 0) == -EACCES, "link root's key");
	CHECK(write_file("/proc/sys/kernel/keys/maxkeys", "100000") != 0, "quota raised by a user");
	/* The 199th charged key is the last: the user keyrings and the session
	 * keyring count among them. */
	int added = 0;
	long r = 0;
	for (int i = 0; i < 300; i++) {
		char d[16];
		snprintf(d, sizeof(d), "q%d", i);
		r = add_key("user", d, "v", 1, SESSION);
		if (r < 0)
			break;
		added++;
	}
	CHECK(r == -EDQUOT_, "the key past the quota gave %ld after %d", r, added);
	char line[128];
	proc_key_users_line(USER, line, sizeof(line));
	CHECK(strstr(line, " 199/200 "), "/proc/key-users '%s'", line);
	CHECK(keyctl(CLEAR, ses, 0, 0, 0) == 0, "clear");
	return finish("keys (uid 1000)");
}

static void upcall(const char *self)
{
	char buf[64];
	CHECK(request_key("user", "test:none", NULL, 0) == -ENOKEY_, "no callout, no key");
	/* Without a helper the key turns negative for 60 s. keyutils' helper
	 * waits aside meanwhile. */
	rename("/sbin/request-key", "/sbin/request-key.keyutils");
	long r = request_key("user", "test:nohelper", "x", 0);
	CHECK(r == -ENOENT, "request without a helper gave %ld", r);
	CHECK(request_key("user", "test:nohelper", "x", 0) == -ENOKEY_, "the negative key answers");

	mkdir("/sbin", 0755);
	CHECK(symlink(self, "/sbin/request-key") == 0, "install the helper: %d", errno);
	long k = request_key("user", "test:up", "payload-from-helper", 0);
	CHECK(k >= 3, "request through the helper gave %ld", k);
	long n = keyctl(READ, k, (unsigned long)buf, sizeof(buf), 0);
	CHECK(n == 19 && memcmp(buf, "payload-from-helper", 19) == 0, "helper's payload %ld", n);
	/* Found again without another upcall. */
	CHECK(request_key("user", "test:up", "other", 0) == k, "second request finds it");

	long v = request_key("user", "test:iov", "iov:gathered-payload", 0);
	CHECK(v >= 3, "request through the gathering helper gave %ld", v);
	n = keyctl(READ, v, (unsigned long)buf, sizeof(buf), 0);
	CHECK(n == 20 && memcmp(buf, "iov:gathered-payload", 20) == 0, "gathered payload %ld", n);

	/* A helper that leaves the key alone: negative, ENOKEY, expiring. */
	r = request_key("user", "test:fail", "fail", 0);
	CHECK(r == -ENOKEY_, "helper that did nothing gave %ld", r);
	r = request_key("user", "test:negate", "negate", 0);
	CHECK(r == -ENOKEY_, "negated key gave %ld", r);
	long neg = keyctl(SEARCH, SESSION, (unsigned long)"user", (unsigned long)"test:negate", 0);
	CHECK(neg == -ENOKEY_, "search hits the negative key: %ld", neg);
	char line[256];
	proc_keys_find("user      test:negate", line, sizeof(line));
	CHECK(strstr(line, " I--Q-N- ") && strstr(line, "test:negate\n"), "negative key line '%s'", line);
	sleep(3);
	r = request_key("user", "test:negate", "instantiate-now", 0);
	CHECK(r >= 3, "after expiry a new upcall runs: %ld", r);
	n = keyctl(READ, r, (unsigned long)buf, sizeof(buf), 0);
	CHECK(n == 15, "the new key's payload: %ld", n);
	unlink("/sbin/request-key");
	rename("/sbin/request-key.keyutils", "/sbin/request-key");
}

/* A child's new session keyring handed to its parent: the parent finds it
 * installed once it runs again. Refused to a child whose ids differ from
 * the parent's, and to a child of init or of a kernel thread. */
static int session_to_parent(void)
{
	checks_run = checks_failed = 0;
	long before = keyctl(GET_KEYRING_ID, SESSION, 0, 0, 0);
	int fds[2];
	if (pipe(fds))
		return 20;
	pid_t kid = fork();
	if (kid == 0) {
		long ses = keyctl(JOIN_SESSION, (unsigned long)"test:handed", 0, 0, 0);
		long r = keyctl(SESSION_TO_PARENT, 0, 0, 0, 0);
		if (write(fds[1], &ses, sizeof(ses)) != sizeof(ses))
			_exit(2);
		_exit(ses >= 3 && r == 0 ? 0 : 1);
	}
	long handed = 0;
	int status;
	CHECK(read(fds[0], &handed, sizeof(handed)) == sizeof(handed), "the child's keyring id");
	waitpid(kid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the child's join and hand-over: %#x", status);
	long now = keyctl(GET_KEYRING_ID, SESSION, 0, 0, 0);
	CHECK(now == handed && now != before, "session keyring %ld, the child's %ld, before %ld", now, handed, before);

	/* Sharing the parent's session already: nothing to change. */
	kid = fork();
	if (kid == 0)
		_exit(keyctl(SESSION_TO_PARENT, 0, 0, 0, 0) == 0 ? 0 : 1);
	waitpid(kid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "shared session: %#x", status);

	/* A child that became another user may not replace root's keyring
	 * (a user other than the one whose quota the earlier part filled). */
	kid = fork();
	if (kid == 0) {
		if (setgid(USER + 1) || setuid(USER + 1))
			_exit(3);
		if (keyctl(JOIN_SESSION, 0, 0, 0, 0) < 3)
			_exit(4);
		_exit(keyctl(SESSION_TO_PARENT, 0, 0, 0, 0) == -EPERM ? 0 : 1);
	}
	waitpid(kid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "other user's hand-over: %#x", status);
	CHECK(keyctl(GET_KEYRING_ID, SESSION, 0, 0, 0) == handed, "still the handed keyring");
	return finish("keys (session to parent)");
}

/* Runs a shell command line; its first output line (without the newline)
 * and its exit status. */
static int run(char *out, size_t size, const char *fmt, ...)
{
	char cmd[512];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(cmd, sizeof(cmd), fmt, ap);
	va_end(ap);
	out[0] = '\0';
	FILE *p = popen(cmd, "r");
	if (!p)
		return -1;
	char line[256];
	int first = 1;
	while (fgets(line, sizeof(line), p))
		if (first) {
			first = 0;
			line[strcspn(line, "\n")] = '\0';
			snprintf(out, size, "%s", line);
		}
	int status = pclose(p);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* keyutils' keyctl and request-key (with Debian's request-key.conf) on
 * this kernel. */
static void keyutils(void)
{
	char out[256];
	CHECK(run(out, sizeof(out), "keyctl add user ku:one first @s") == 0 && atol(out) >= 3, "add: '%s'", out);
	long k = atol(out);
	CHECK(run(out, sizeof(out), "keyctl print %ld", k) == 0 && strcmp(out, "first") == 0, "print: '%s'", out);
	CHECK(run(out, sizeof(out), "keyctl rdescribe %ld", k) == 0 && strcmp(out, "user;0;0;3f010000;ku:one") == 0,
	      "rdescribe: '%s'", out);
	CHECK(run(out, sizeof(out), "keyctl show @s | grep -c 'user: ku:one'") == 0 && strcmp(out, "1") == 0,
	      "show: '%s'", out);
	CHECK(run(out, sizeof(out), "keyctl search @s user ku:one") == 0 && atol(out) == k, "search: '%s'", out);
	CHECK(run(out, sizeof(out), "keyctl timeout %ld 100", k) == 0, "timeout");
	char line[256];
	proc_keys_line(k, line, sizeof(line));
	CHECK(strstr(line, "   1m 3f010000"), "timeout in /proc/keys: '%s'", line);
	CHECK(run(out, sizeof(out), "keyctl revoke %ld", k) == 0, "revoke");
	CHECK(run(out, sizeof(out), "keyctl print %ld 2>&1", k) != 0 && strstr(out, "revoked"), "print revoked: '%s'",
	      out);
	CHECK(run(out, sizeof(out), "keyctl unlink %ld @s", k) == 0, "unlink: '%s'", out);
	CHECK(run(out, sizeof(out), "keyctl unlink %ld @s 2>&1", k) != 0, "unlink again: '%s'", out);
	CHECK(run(out, sizeof(out), "keyctl padd user ku:two @s </proc/version") == 0 && atol(out) >= 3,
	      "padd: '%s'", out);

	/* request-key through Debian's configuration: its debug script
	 * instantiates, its "negate" line makes a negative key for 30 s. */
	CHECK(run(out, sizeof(out), "keyctl request2 user debug:hello world @s") == 0 && atol(out) >= 3,
	      "request2: '%s'", out);
	CHECK(run(out, sizeof(out), "keyctl print %ld", atol(out)) == 0 && strcmp(out, "Debug world") == 0,
	      "instantiated by the helper: '%s'", out);
	CHECK(run(out, sizeof(out), "keyctl request2 user debug:neg negate @s 2>&1") != 0 &&
	      strstr(out, "Required key not available"), "negated: '%s'", out);
	proc_keys_find("user      debug:neg", line, sizeof(line));
	CHECK(strstr(line, " I--Q-N- ") && strstr(line, " 30s "), "negative key line '%s'", line);
	/* No configuration line for this one: request-key fails, the key
	 * turns negative. */
	CHECK(run(out, sizeof(out), "keyctl request2 user unlisted:key x @s 2>&1") != 0, "unlisted: '%s'", out);
	proc_keys_find("user      unlisted:key", line, sizeof(line));
	CHECK(strstr(line, "-N- "), "unlisted key line '%s'", line);
	CHECK(run(out, sizeof(out), "keyctl request2 user debug:neg again @s 2>&1") != 0, "still negative: '%s'", out);
}

/* uid 1000 names keyrings after uid 1001's user and user-session keyrings
 * before uid 1001 first needs them: uid 1001 (keyutils' keyctl) still gets
 * keyrings of its own, and its key never reaches uid 1000's. */
static void named_like_user_keyrings(void)
{
	int ids[2], go[2];
	if (!CHECK(pipe(ids) == 0 && pipe(go) == 0, "pipes"))
		return;
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(USER) || setuid(USER) || keyctl(JOIN_SESSION, 0, 0, 0, 0) < 3)
			_exit(10);
		long trap[2] = { add_key("keyring", "_uid.1001", 0, 0, SESSION),
				 add_key("keyring", "_uid_ses.1001", 0, 0, SESSION) };
		/* Open to anyone, as a trap would be. */
		for (int i = 0; i < 2; i++)
			if (trap[i] < 3 || keyctl(SETPERM, trap[i], 0x3f3f3f3f, 0, 0))
				_exit(11);
		if (write(ids[1], trap, sizeof trap) != sizeof trap)
			_exit(12);
		char c;
		if (read(go[0], &c, 1) != 1)
			_exit(13);
		/* Nothing of uid 1001's was linked into them. */
		int32_t links[8];
		for (int i = 0; i < 2; i++)
			if (keyctl(READ, trap[i], (unsigned long)links, sizeof links, 0) != 0)
				_exit(14 + i);
		_exit(0);
	}
	long trap[2] = { 0, 0 };
	CHECK(read(ids[0], trap, sizeof trap) == sizeof trap, "the other user's keyrings");
	char out[256], want[64];
	CHECK(run(out, sizeof out, "chpst -u 1001:1001 keyctl add user ku:mine secret @u") == 0 && atol(out) >= 3,
	      "uid 1001 adds to its user keyring: '%s'", out);
	const char *rings[] = { "@u", "@us" };
	const char *names[] = { "_uid.1001", "_uid_ses.1001" };
	for (int i = 0; i < 2; i++) {
		CHECK(run(out, sizeof out, "chpst -u 1001:1001 keyctl id %s", rings[i]) == 0 && atol(out) != trap[i],
		      "%s of uid 1001 is %s, uid 1000 made %ld", rings[i], out, trap[i]);
		snprintf(want, sizeof want, "keyring;1001;65534;1f3f0000;%s", names[i]);
		CHECK(run(out, sizeof out, "chpst -u 1001:1001 keyctl rdescribe %s", rings[i]) == 0 &&
		      strcmp(out, want) == 0, "%s of uid 1001: '%s'", rings[i], out);
	}
	CHECK(write(go[1], "g", 1) == 1, "go");
	int status;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "uid 1000's keyrings: %#x", status);
	close(ids[0]);
	close(ids[1]);
	close(go[0]);
	close(go[1]);
}

static void collector(void)
{
	CHECK(write_file("/proc/sys/kernel/keys/gc_delay", "0") == 0, "gc_delay");
	long k = add_key("user", "test:gc", "v", 1, SESSION);
	CHECK(keyctl(SET_TIMEOUT, k, 2, 0, 0) == 0, "timeout");
	CHECK(keyring_has(SESSION, k), "linked");
	sleep(1);
	char line[256];
	proc_keys_line(k, line, sizeof(line));
	CHECK(line[0] != 0, "still listed before expiry");
	sleep(3);
	CHECK(!keyring_has(SESSION, k), "unlinked after expiry");
	sleep(1);
	proc_keys_line(k, line, sizeof(line));
	CHECK(line[0] == 0, "freed once unreferenced: '%s'", line);
	CHECK(write_file("/proc/sys/kernel/keys/gc_delay", "300") == 0, "gc_delay back");
}

int main(int argc, char **argv)
{
	if (strstr(argv[0], "request-key"))
		return helper(argc, argv);
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	char line[256];
	proc_key_users_line(0, line, sizeof(line));
	CHECK(strstr(line, "/1000000 ") && strstr(line, "/25000000\n"), "root's limits '%s'", line);
	long ses = keyctl(GET_KEYRING_ID, SESSION, 0, 0, 0);
	long uses = keyctl(GET_KEYRING_ID, USER_SESSION, 0, 0, 0);
	CHECK(ses >= 3 && ses == uses, "no session keyring: the user session keyring %ld %ld", ses, uses);
	long uk = keyctl(GET_KEYRING_ID, USER_KR, 0, 0, 0);
	CHECK(keyring_has(uses, uk), "the user session keyring links the user keyring");
	ses = keyctl(GET_KEYRING_ID, SESSION, 1, 0, 0);
	CHECK(ses >= 3 && ses != uses, "create joins an anonymous session keyring: %ld", ses);
	CHECK(keyctl(JOIN_SESSION, (unsigned long)"test:named", 0, 0, 0) >= 3, "join a named session");
	CHECK(keyctl(JOIN_SESSION, (unsigned long)"test:named", 0, 0, 0) == 0, "join it again");
	ses = keyctl(GET_KEYRING_ID, SESSION, 0, 0, 0);

	basics(ses);
	keyrings();
	hostile();

	long rootkey = add_key("user", "test:root", "r", 1, SESSION);
	CHECK(keyctl(SETPERM, rootkey, 0x3f010000, 0, 0) == 0, "root key perm");
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		checks_run = checks_failed = 0;
		_exit(unprivileged(rootkey));
	}
	int status;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "unprivileged part: %#x", status);

	fflush(stdout);
	pid = fork();
	if (pid == 0) {
		checks_run = checks_failed = 0;
		_exit(reqkey_default());
	}
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "request-key default: %#x", status);

	/* This program runs as a child of init or of a kernel thread. */
	CHECK(keyctl(SESSION_TO_PARENT, 0, 0, 0, 0) == -EPERM, "hand-over to the starter");
	fflush(stdout);
	pid = fork();
	if (pid == 0)
		_exit(session_to_parent());
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "session to parent: %#x", status);

	upcall(argv[0][0] == '/' ? argv[0] : "/usr/lib/ulvek-tests/keys");
	keyutils();
	named_like_user_keyrings();
	collector();
	return finish("keys");
}
