/* HCI sockets and the management interface with the box's Bluetooth
 * dongles (drivers/bluetooth/tests/bt-box.sh runs the parts):
 *   bluetooth sockets          raw-socket permissions and filter from uid
 *                              1000, sizes, the monitor's replay and copies,
 *                              the user channel on a controller that is up
 *   bluetooth mgmt             information commands and the dispatcher's
 *                              errors; every opcode at the length limits, as
 *                              root, then the control channel refused to
 *                              uid 1000
 *   bluetooth userchan IDX     the user channel hides IDX from the
 *                              management interface until it closes
 *   bluetooth modes IDX NAME MAJOR MINOR
 *                              power, connectable, discoverable, name and
 *                              class of controller IDX, each seen in its
 *                              settings and by a second control socket
 *   bluetooth find IDX ADDR NAME CLASS [TYPE]
 *                              discovery on IDX (BR/EDR, or TYPE 6: LE)
 *                              finds ADDR with that name (EIR, or the scan
 *                              response) and class of device
 *   bluetooth keys ADDR1       the pairing and key commands' errors; a
 *                              pairing of hci0 with ADDR1 reports its key;
 *                              that key loaded back decides the next
 *                              pairings without the user: altered, it
 *                              fails them, as reported, it passes them
 *   bluetooth sco ADDR0 ADDR1  a voice link from hci0 (ADDR0) to a listener
 *                              on hci1 (ADDR1): payloads of every size up to
 *                              the MTU cross it both ways intact; the
 *                              sockets' errors (MTU + 1, voice settings,
 *                              a second listener)
 *   bluetooth ltk ADDR0 ADDR1  malformed long-term key loads refused; one key
 *                              loaded on both sides (hci0's for ADDR1 as
 *                              central, hci1's for ADDR0 as peripheral)
 *   bluetooth smp-hostile IDX HANDLE
 *                              pairing commands of wrong lengths, unknown
 *                              and out of turn, sent on the LE link HANDLE
 *                              of controller IDX through its raw socket:
 *                              the peer's Security Manager refuses each
 *                              with the reason the protocol names
 *   bluetooth services IDX     UUIDs of each size and a Device ID record reach
 *                              the class of device and the controller's
 *                              extended inquiry response; removing them all
 *                              is written to the controller once, later
 *   bluetooth links ADDR0 ADDR1 IDLE_FILE
 *                              the device-list commands' errors; hci0 not
 *                              connectable lets hci1 in once it is on its
 *                              white list; that link's signal, clock and
 *                              hci0's out-of-band data; idle (IDLE_FILE, the
 *                              debug file) the link goes to sniff mode
 *   bluetooth cmds IDX         the mode, identity, device-list and
 *                              configuration commands' errors and limits,
 *                              powered off and on
 *   bluetooth bgscan IDX ADDR  ADDR reported by a passive background scan,
 *                              then connected when it advertises
 *   bluetooth oob ADDR0 ADDR1  out-of-band data for hci0 given to hci1 are
 *                              offered when hci1 pairs
 *   bluetooth poweroff ADDR0 ADDR1
 *                              hci0 powered off with a channel to hci1 open
 *                              and an inquiry running: hci1 hears the link
 *                              end for the power-off, the discovery stops,
 *                              and hci0 is down at once
 *   bluetooth name-refused     against the scripted controller: a link whose
 *                              peer's name cannot be asked for still gets
 *                              the authentication it waits for
 *   bluetooth features-refused against the scripted controller: a link
 *                              whose peer's features cannot be read fails
 *                              the pairing that waits for it; one whose
 *                              name came before them is still
 *                              authenticated
 *   bluetooth le-mask          against the scripted controller: the LE
 *                              events asked for, and the data lengths
 *                              read, follow the controller's LE features
 *   bluetooth le-only          against the scripted controller made LE
 *                              only: it is made connectable and not
 *                              again, the advertising telling it
 *   bluetooth discoverable     against the scripted controller: limited
 *                              discoverable writes its access codes and
 *                              advertising flags; a time-out change alone
 *                              sends nothing
 *   bluetooth pair-params      against the scripted controller: pairing
 *                              with an LE device gives it parameters
 *   bluetooth close-reset IDX  whether hciIDX sends a Reset when it goes
 *                              down
 *   bluetooth le-direct        against the scripted controller: directed
 *                              advertising aimed at a private address of
 *                              our own key is found, other is not
 *   bluetooth setup-power      against the scripted controller in its
 *                              set-up: set powered is answered once the
 *                              power-on writes are done
 *   bluetooth sco-defer        against the scripted controller: a voice
 *                              link waiting for its user's accept is
 *                              refused by a power-off
 *   bluetooth smp-size         against the scripted controller: the key an
 *                              LE pairing on 7-byte keys gives it
 *   bluetooth debugfs ADDR1    hci0's debug files: tunables in and out of
 *                              range, the list and flag files, the Device
 *                              Under Test and static address switches, a
 *                              link's directory (to ADDR1)
 *   bluetooth link-mode        against the scripted controller: a channel
 *                              asked for on a simple-pairing link that is
 *                              not encrypted is refused
 *   bluetooth params           against the scripted controller: LE links
 *                              it made on its own in their roles, LE
 *                              parameter requests answered and applied,
 *                              the packet types of a page
 *   bluetooth parked           against the scripted controller: a page
 *                              refused during an inquiry goes out again
 *                              once the inquiry ends
 *   bluetooth fallback         against the scripted controller: a power-off
 *                              cancels an LE attempt and ends at once; a
 *                              link it never lets go holds one for 5 s
 *   bluetooth bench IDX N      N commands answered in turn, and the time
 *                              from power-on to ready (make bench-bt)
 *   bluetooth sched HOW BUFFERS LINKS PACKETS [le]
 *                              against the scripted controller
 *                              (drivers/bluetooth/tests/hostile-controller.py):
 *                              hci0 brought up again with BUFFERS ACL
 *                              buffers, LINKS links, PACKETS datagrams queued
 *                              on each while the controller holds its
 *                              completions; then released (HOW: how it
 *                              returns them) and what it saw printed; with
 *                              "le" the links are LE ones on a controller
 *                              without LE buffers
 *   bluetooth le-stall         against the scripted controller: an LE link
 *                              whose packets are never completed is ended
 *                              once 45 s pass with its buffers all taken
 * The protocol is written here from its public definition.
 */
#define _GNU_SOURCE
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "check.h"

#define AF_BT 31
#define HCI_PROTO 1
enum { CH_RAW = 0, CH_USER = 1, CH_MONITOR = 2, CH_CONTROL = 3 };
#define NO_DEV 0xffff
#define GETDEVLIST 0x400448D2
#define GETDEVINFO 0x400448D3
#define DEVUP 0x800448C9

struct sa_hci { uint16_t family, dev, channel; };
struct ufilter { uint32_t type_mask; uint32_t event_mask[2]; uint16_t opcode, pad; };
struct dev_info {
	uint16_t dev_id; char name[8]; uint8_t bdaddr[6]; uint32_t flags; uint8_t type; uint8_t features[8];
	uint32_t pkt_type, link_policy, link_mode; uint16_t acl_mtu, acl_pkts, sco_mtu, sco_pkts; uint32_t stat[10];
};

static uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
static uint32_t le32(const uint8_t *p) { return (uint32_t)(p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24); }

static int hci_socket(uint16_t dev, uint16_t channel, int *err)
{
	int fd = socket(AF_BT, SOCK_RAW | SOCK_CLOEXEC, HCI_PROTO);
	if (fd < 0) {
		*err = errno;
		return -1;
	}
	struct sa_hci a = { AF_BT, dev, channel };
	if (bind(fd, (struct sockaddr *)&a, sizeof a) < 0) {
		*err = errno;
		close(fd);
		return -1;
	}
	*err = 0;
	return fd;
}

static long long now_ms(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000ll + t.tv_nsec / 1000000;
}

/* The next packet within `ms`; its length, or -1. */
static int next_packet(int fd, uint8_t *buf, size_t size, int ms)
{
	struct pollfd p = { fd, POLLIN, 0 };
	if (poll(&p, 1, ms) != 1)
		return -1;
	return (int)read(fd, buf, size);
}

/* ---- Management commands ---- */

/* device-found events: address, name, class, whether AD flags came along */
static uint8_t found_log[64][32];
static int found_count;

static void note_event(const uint8_t *ev, int n)
{
	if (n < 20 || le16(ev) != 0x0012 || found_count >= 64)
		return;
	uint8_t *rec = found_log[found_count++];
	memset(rec, 0, 32);
	memcpy(rec, ev + 6, 6);
	/* EIR fields: complete name (0x09) and class of device (0x0d). */
	const uint8_t *eir = ev + 20;
	int len = le16(ev + 18);
	for (int at = 0; at + 1 < len && eir[at] && at + eir[at] < len; at += eir[at] + 1) {
		if (eir[at + 1] == 0x09) {
			int l = eir[at] - 1 > 20 ? 20 : eir[at] - 1;
			memcpy(rec + 6, eir + at + 2, l);
		}
		if (eir[at + 1] == 0x0d && eir[at] == 4)
			memcpy(rec + 27, eir + at + 2, 3);
		if (eir[at + 1] == 0x01)
			rec[30] = 1;
	}
}

/* Sends a command and waits for its reply; the status (or -1 with no
 * reply, or -errno when the write failed), the return parameters in rp. */
static int mgmt(int fd, uint16_t op, uint16_t index, const void *param, uint16_t len, uint8_t *rp, int *rp_len)
{
	uint8_t buf[4096];
	if (len + 6 > (int)sizeof buf)
		return -EINVAL;
	buf[0] = op, buf[1] = op >> 8, buf[2] = index, buf[3] = index >> 8, buf[4] = len, buf[5] = len >> 8;
	if (len)
		memcpy(buf + 6, param, len);
	if (write(fd, buf, 6 + len) < 0)
		return -errno;
	long long end = now_ms() + 10000;
	while (now_ms() < end) {
		int n = next_packet(fd, buf, sizeof buf, (int)(end - now_ms()));
		if (n < 6)
			return -1;
		uint16_t ev = le16(buf);
		if ((ev == 1 || ev == 2) && n >= 9 && le16(buf + 6) == op && le16(buf + 2) == index) {
			if (rp && rp_len) {
				*rp_len = n - 9;
				memcpy(rp, buf + 9, n - 9);
			}
			return buf[8];
		}
		note_event(buf, n);
	}
	return -1;
}

static uint32_t settings_of(int fd, uint16_t idx)
{
	uint8_t rp[300];
	int n = 0;
	int st = mgmt(fd, 0x0004, idx, NULL, 0, rp, &n);
	return st == 0 && n == 280 ? le32(rp + 13) : 0xffffffff;
}

/* Waits up to `ms` for a new-settings event on `fd` with `bit` as wanted. */
static int settings_event(int fd, uint16_t idx, uint32_t bit, int on, int ms)
{
	uint8_t buf[600];
	long long end = now_ms() + ms;
	while (now_ms() < end) {
		int n = next_packet(fd, buf, sizeof buf, (int)(end - now_ms()));
		if (n < 0)
			return 0;
		if (n >= 10 && le16(buf) == 0x0006 && le16(buf + 2) == idx && !!(le32(buf + 6) & bit) == on)
			return 1;
	}
	return 0;
}

/* ---- Parts ---- */

static int as_user(int (*fn)(void))
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(100);
		_exit(fn());
	}
	int status = 0;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

static int user_raw_checks(void)
{
	int err;
	int fd = hci_socket(0, CH_RAW, &err);
	if (fd < 0)
		return 10;
	int bad = 0;
	/* Read Local Version Information is allowed; Reset and ACL data are not. */
	const uint8_t version[] = { 1, 0x01, 0x10, 0 }, reset[] = { 1, 0x03, 0x0c, 0 };
	const uint8_t acl[] = { 2, 0x01, 0x00, 0x01, 0x00, 0xaa };
	struct ufilter f = { 0xffffffff, { 0xffffffff, 0xffffffff }, 0, 0 };
	socklen_t fl = sizeof f;
	if (setsockopt(fd, 0, 2, &f, sizeof f) || getsockopt(fd, 0, 2, &f, &fl) || f.type_mask != 0x10 ||
	    f.event_mask[0] != 0x1000d9fe || f.event_mask[1] != 0x0000b00c) {
		printf("user filter: %x %x %x\n", f.type_mask, f.event_mask[0], f.event_mask[1]);
		bad |= 1;
	}
	if (write(fd, version, sizeof version) != sizeof version)
		bad |= 2;
	uint8_t buf[300];
	int got = 0;
	long long end = now_ms() + 5000;
	while (!got && now_ms() < end) {
		int n = next_packet(fd, buf, sizeof buf, 1000);
		if (n >= 7 && buf[0] == 4 && buf[1] == 0x0e && le16(buf + 4) == 0x1001)
			got = 1;
	}
	if (!got)
		bad |= 4;
	if (write(fd, reset, sizeof reset) >= 0 || errno != EPERM)
		bad |= 8;
	if (write(fd, acl, sizeof acl) >= 0 || errno != EPERM)
		bad |= 16;
	close(fd);
	/* The control and monitor channels need privilege. */
	if (hci_socket(NO_DEV, CH_CONTROL, &err) >= 0 || err != EPERM)
		bad |= 32;
	if (hci_socket(NO_DEV, CH_MONITOR, &err) >= 0 || err != EPERM)
		bad |= 64;
	if (hci_socket(0, CH_USER, &err) >= 0 || err != EPERM)
		bad |= 128;
	/* An allowed command whose length promises bytes it lacks. */
	fd = hci_socket(0, CH_RAW, &err);
	const uint8_t short_version[] = { 1, 0x01, 0x10, 4 };
	if (fd < 0 || write(fd, short_version, sizeof short_version) >= 0 || errno != EINVAL)
		bad |= 256;
	if (fd >= 0)
		close(fd);
	return bad;
}

static int part_sockets(int controllers)
{
	int err;
	int mon = hci_socket(NO_DEV, CH_MONITOR, &err);
	CHECK(mon >= 0, "monitor bind: %s", strerror(err));
	uint8_t buf[1100];
	int replay = 0;
	for (;;) {
		int n = next_packet(mon, buf, sizeof buf, 200);
		if (n < 0)
			break;
		if (n == 22 && le16(buf) == 0 && le16(buf + 4) == 16)
			replay++;
	}
	CHECK(replay == controllers, "%d new-index records replayed for %d controllers", replay, controllers);

	int raw = hci_socket(0, CH_RAW, &err);
	CHECK(raw >= 0, "raw bind: %s", strerror(err));
	uint8_t small[3] = { 1, 1, 0x10 }, big[1029];
	memset(big, 0, sizeof big);
	big[0] = 1;
	CHECK(write(raw, small, 3) < 0 && errno == EINVAL, "3 bytes: %s", strerror(errno));
	CHECK(write(raw, big, 1029) < 0 && errno == EINVAL, "1029 bytes: %s", strerror(errno));
	/* A header that promises more than the packet holds. */
	static const uint8_t longer[][6] = {
		{ 1, 0x09, 0x10, 1 }, { 1, 0x09, 0x10, 0xff }, { 2, 0x01, 0x00, 0x03, 0x00, 0xaa }, { 3, 0x01, 0x00, 0x04, 0xaa },
	};
	static const int longer_len[] = { 4, 4, 6, 5 };
	for (unsigned i = 0; i < 4; i++)
		CHECK(write(raw, longer[i], (size_t)longer_len[i]) < 0 && errno == EINVAL, "type %u declaring more: %s",
		      longer[i][0], strerror(errno));
	struct sa_hci again = { AF_BT, 0, CH_RAW };
	CHECK(bind(raw, (struct sockaddr *)&again, sizeof again) < 0 && errno == EALREADY, "second bind: %s",
	      strerror(errno));
	/* A command from the raw socket shows on the monitor, command then event. */
	const uint8_t bdaddr_cmd[] = { 1, 0x09, 0x10, 0 };
	CHECK(write(raw, bdaddr_cmd, sizeof bdaddr_cmd) == sizeof bdaddr_cmd, "read bd_addr: %s", strerror(errno));
	int saw_cmd = 0, saw_evt = 0;
	long long end = now_ms() + 5000;
	while (!(saw_cmd && saw_evt) && now_ms() < end) {
		int n = next_packet(mon, buf, sizeof buf, 1000);
		if (n >= 9 && le16(buf) == 2 && le16(buf + 6) == 0x1009)
			saw_cmd = 1;
		if (n >= 11 && le16(buf) == 3 && buf[6] == 0x0e && le16(buf + 9) == 0x1009)
			saw_evt = 1;
	}
	CHECK(saw_cmd && saw_evt, "monitor copies: command %d event %d", saw_cmd, saw_evt);
	CHECK(write(mon, bdaddr_cmd, sizeof bdaddr_cmd) < 0 && errno == EOPNOTSUPP, "monitor send: %s",
	      strerror(errno));
	/* A controller in use cannot become a user channel. */
	ioctl(raw, DEVUP, 0);
	CHECK(hci_socket(0, CH_USER, &err) < 0 && err == EBUSY, "user channel on a controller that is up: %s",
	      strerror(err));
	close(raw);
	close(mon);
	int bad = as_user(user_raw_checks);
	CHECK(bad == 0, "uid 1000 raw-socket checks: mask 0x%x", bad);
	return finish("bluetooth sockets");
}

static int user_control(void)
{
	int err;
	return hci_socket(NO_DEV, CH_CONTROL, &err) < 0 && err == EPERM ? 0 : 1;
}

static int part_mgmt(void)
{
	int err;
	int fd = hci_socket(NO_DEV, CH_CONTROL, &err);
	CHECK(fd >= 0, "control bind: %s", strerror(err));
	uint8_t rp[600];
	int n = 0;
	CHECK(mgmt(fd, 0x0001, NO_DEV, NULL, 0, rp, &n) == 0 && n == 3 && rp[0] == 1 && le16(rp + 1) == 8,
	      "read version (%d bytes)", n);
	CHECK(mgmt(fd, 0x0002, NO_DEV, NULL, 0, rp, &n) == 0 && n == 174 && le16(rp) == 56 && le16(rp + 2) == 29,
	      "read commands (%d bytes)", n);
	CHECK(mgmt(fd, 0x0003, NO_DEV, NULL, 0, rp, &n) == 0 && n >= 2 && n == 2 + 2 * le16(rp),
	      "index list (%d bytes)", n);
	int count = n >= 2 ? le16(rp) : 0;
	printf("mgmt: %d controllers\n", count);
	CHECK(mgmt(fd, 0x0004, 0, NULL, 0, rp, &n) == 0 && n == 280, "read info (%d bytes)", n);
	if (n == 280)
		printf("mgmt: hci0 %02X:%02X:%02X:%02X:%02X:%02X version %u manufacturer %u\n", rp[5], rp[4], rp[3],
		       rp[2], rp[1], rp[0], rp[6], le16(rp + 7));
	CHECK(!(le32(rp + 13) & 0x10), "first command clears bondable: 0x%x", le32(rp + 13));
	/* The dispatcher's errors. */
	CHECK(mgmt(fd, 0x0001, 0, NULL, 0, rp, &n) == 0x11, "read version with an index");
	CHECK(mgmt(fd, 0x0004, NO_DEV, NULL, 0, rp, &n) == 0x11, "read info without an index");
	CHECK(mgmt(fd, 0x0000, 0, NULL, 0, rp, &n) == 0x01, "opcode 0");
	CHECK(mgmt(fd, 0x003b, 0, NULL, 0, rp, &n) == 0x01, "opcode 0x3b");
	CHECK(mgmt(fd, 0x0004, 7, NULL, 0, rp, &n) == 0x11, "no such controller");
	uint8_t name[259] = { 0 };
	CHECK(mgmt(fd, 0x000f, 0, name, sizeof name, rp, &n) == 0x0d, "short local name");
	uint8_t hdr[6] = { 4, 0, 0, 0, 1, 0 };
	CHECK(write(fd, hdr, 5) < 0 && errno == EINVAL, "5-byte message: %s", strerror(errno));
	CHECK(write(fd, hdr, 6) < 0 && errno == EINVAL, "length disagrees: %s", strerror(errno));
	/* Every opcode at the limits: no crash, a reply to each. */
	static const uint16_t lens[] = { 0, 1, 2, 3, 6, 7, 8, 17, 39, 259, 260, 261, 600 };
	uint8_t junk[600];
	for (unsigned i = 0; i < sizeof junk; i++)
		junk[i] = (uint8_t)(i * 37 + 11);
	int replies = 0, sent = 0;
	for (uint16_t op = 0; op <= 0x40; op++) {
		/* Power stays as it is; the modes parts set it. */
		if (op == 0x0005)
			continue;
		for (unsigned l = 0; l < sizeof lens / sizeof lens[0]; l++) {
			for (int with_index = 0; with_index < 2; with_index++) {
				int st = mgmt(fd, op, with_index ? 0 : NO_DEV, junk, lens[l], rp, &n);
				sent++;
				if (st >= 0)
					replies++;
			}
		}
	}
	CHECK(replies == sent, "%d of %d hostile commands answered", replies, sent);
	CHECK(mgmt(fd, 0x0004, 0, NULL, 0, rp, &n) == 0 && n == 280, "still answering after them");
	close(fd);
	CHECK(as_user(user_control) == 0, "uid 1000 gets no control channel");
	return finish("bluetooth mgmt");
}

static int part_modes(uint16_t idx, const char *name, int major, int minor)
{
	int err;
	int fd = hci_socket(NO_DEV, CH_CONTROL, &err), other = hci_socket(NO_DEV, CH_CONTROL, &err);
	CHECK(fd >= 0 && other >= 0, "control binds: %s", strerror(err));
	uint8_t rp[600];
	int n = 0;
	uint8_t on = 1;
	CHECK(mgmt(fd, 0x0005, idx, &on, 1, rp, &n) == 0 && n == 4 && (le32(rp) & 1), "power on: 0x%x",
	      n == 4 ? le32(rp) : 0);
	CHECK(mgmt(fd, 0x0007, idx, &on, 1, rp, &n) == 0 && (le32(rp) & 0x2), "connectable");
	CHECK(settings_event(other, idx, 0x2, 1, 3000), "the other socket hears connectable");
	uint8_t disc[3] = { 1, 0, 0 };
	CHECK(mgmt(fd, 0x0006, idx, disc, 3, rp, &n) == 0 && (le32(rp) & 0x8), "discoverable");
	CHECK(mgmt(fd, 0x0009, idx, &on, 1, rp, &n) == 0 && (le32(rp) & 0x10), "bondable");
	CHECK(mgmt(fd, 0x000b, idx, &on, 1, rp, &n) == 0 && (le32(rp) & 0x40), "simple pairing");
	uint8_t cls[2] = { (uint8_t)major, (uint8_t)minor };
	CHECK(mgmt(fd, 0x000e, idx, cls, 2, rp, &n) == 0 && n == 3 && rp[0] == minor && rp[1] == major,
	      "class %02x %02x %02x", rp[0], rp[1], rp[2]);
	uint8_t nm[260] = { 0 };
	strncpy((char *)nm, name, 248);
	CHECK(mgmt(fd, 0x000f, idx, nm, sizeof nm, rp, &n) == 0 && n == 260 && !strcmp((char *)rp, name),
	      "local name");
	CHECK(mgmt(fd, 0x000d, idx, &on, 1, rp, &n) == 0 && (le32(rp) & 0x200), "LE");
	CHECK(mgmt(fd, 0x0029, idx, &on, 1, rp, &n) == 0 && (le32(rp) & 0x400), "advertising");
	uint32_t s = settings_of(fd, idx);
	CHECK((s & 0x65b) == 0x65b, "settings 0x%x", s);
	/* The controller itself says what it was told. */
	int raw = hci_socket(idx, CH_RAW, &err);
	struct ufilter f = { 1u << 4, { 1u << 14, 0 }, 0, 0 };
	setsockopt(raw, 0, 2, &f, sizeof f);
	const uint8_t rd_name[] = { 1, 0x14, 0x0c, 0 }, rd_class[] = { 1, 0x23, 0x0c, 0 };
	uint8_t buf[300];
	int name_ok = 0, class_ok = 0;
	write(raw, rd_name, sizeof rd_name);
	write(raw, rd_class, sizeof rd_class);
	long long end = now_ms() + 5000;
	while (!(name_ok && class_ok) && now_ms() < end) {
		int k = next_packet(raw, buf, sizeof buf, 1000);
		if (k > 8 && le16(buf + 4) == 0x0c14 && !buf[6] && !strcmp((char *)buf + 7, name))
			name_ok = 1;
		if (k >= 10 && le16(buf + 4) == 0x0c23 && !buf[6] && buf[7] == minor && buf[8] == major)
			class_ok = 1;
	}
	CHECK(name_ok && class_ok, "controller reads back name %d class %d", name_ok, class_ok);
	close(raw);
	printf("modes: hci%u powered, connectable, discoverable as \"%s\", class %02x%02x00\n", idx, name, major,
	       minor);
	return finish("bluetooth modes");
}

static int part_find(uint16_t idx, const char *addr, const char *name, const char *cls, uint8_t type)
{
	int err;
	int fd = hci_socket(NO_DEV, CH_CONTROL, &err);
	CHECK(fd >= 0, "control bind: %s", strerror(err));
	uint8_t rp[600];
	int n = 0;
	uint8_t on = 1;
	CHECK(mgmt(fd, 0x0005, idx, &on, 1, rp, &n) == 0, "power on");
	if (type & 0x06)
		CHECK(mgmt(fd, 0x000d, idx, &on, 1, rp, &n) == 0, "LE on");
	CHECK(mgmt(fd, 0x0023, idx, &type, 1, rp, &n) == 0, "start discovery");
	uint8_t buf[600];
	int stopped = 0, stop_sent = 0;
	long long end = now_ms() + 30000;
	while (!stopped && now_ms() < end) {
		int k = next_packet(fd, buf, sizeof buf, 1000);
		if (k < 0)
			continue;
		if (k >= 8 && le16(buf) == 0x0013 && buf[7] == 0)
			stopped = 1;
		note_event(buf, k);
		/* Once the wanted device showed up the rest of the inquiry is
		 * cancelled: the reply and the end of discovery follow. */
		char a[18];
		if (!stop_sent && found_count) {
			uint8_t *r = found_log[found_count - 1];
			snprintf(a, sizeof a, "%02X:%02X:%02X:%02X:%02X:%02X", r[5], r[4], r[3], r[2], r[1], r[0]);
			if (!strcmp(a, addr) && !strcmp((char *)r + 6, name)) {
				stop_sent = 1;
				uint8_t stop[6 + 1] = { 0x24, 0, (uint8_t)idx, (uint8_t)(idx >> 8), 1, 0, type };
				CHECK(write(fd, stop, sizeof stop) == sizeof stop, "stop discovery: %s", strerror(errno));
			}
		}
		if (k >= 9 && le16(buf) == 0x0001 && le16(buf + 6) == 0x0024)
			CHECK(buf[8] == 0, "stop discovery status %u", buf[8]);
	}
	CHECK(stopped, "discovery ended");
	int hit = 0, merged = 0;
	for (int i = 0; i < found_count; i++) {
		char a[18], c[7];
		uint8_t *r = found_log[i];
		snprintf(a, sizeof a, "%02X:%02X:%02X:%02X:%02X:%02X", r[5], r[4], r[3], r[2], r[1], r[0]);
		snprintf(c, sizeof c, "%02x%02x%02x", r[29], r[28], r[27]);
		printf("found: %s \"%s\" class %s\n", a, (char *)r + 6, c);
		if (!strcmp(a, addr) && !strcmp((char *)r + 6, name) && !strcmp(c, cls)) {
			hit = 1;
			merged |= r[30];
		}
	}
	CHECK(hit, "%s \"%s\" class %s among %d found", addr, name, cls, found_count);
	/* Over LE the name is in the scan response, the flags in the
	 * advertisement: one report carries both. */
	CHECK(!(type & 0x06) || merged, "advertisement and its scan response reported apart");
	return finish("bluetooth find");
}

/* Waits up to `ms` for management event `code` on controller `idx`. */
static int mgmt_event_seen(int fd, uint16_t code, uint16_t idx, int ms)
{
	uint8_t buf[600];
	long long end = now_ms() + ms;
	while (now_ms() < end) {
		int n = next_packet(fd, buf, sizeof buf, (int)(end - now_ms()));
		if (n >= 6 && le16(buf) == code && le16(buf + 2) == idx)
			return 1;
	}
	return 0;
}

/* The user channel takes controller IDX away from the management
 * interface while it is open, and gives it back on close. */
static int part_userchan(uint16_t idx)
{
	int err;
	int ctl = hci_socket(NO_DEV, CH_CONTROL, &err);
	int raw = hci_socket(NO_DEV, CH_RAW, &err);
	CHECK(ctl >= 0 && raw >= 0, "control and raw sockets: %s", strerror(err));
	uint8_t rp[600];
	int n = 0;
	CHECK(mgmt(ctl, 0x0004, idx, NULL, 0, rp, &n) == 0, "read info before");
	CHECK(ioctl(raw, 0x800448CA, idx) == 0, "down: %s", strerror(errno));
	int user = hci_socket(idx, CH_USER, &err);
	CHECK(user >= 0, "user channel: %s", strerror(err));
	CHECK(mgmt_event_seen(ctl, 0x0005, idx, 2000), "index removed");
	CHECK(mgmt(ctl, 0x0004, idx, NULL, 0, rp, &n) == 0x11, "hidden from management");
	CHECK(hci_socket(idx, CH_USER, &err) < 0 && err == EBUSY, "second user channel: %s", strerror(err));
	CHECK(ioctl(raw, 0x800448CA, idx) < 0 && errno == EBUSY, "down refused: %s", strerror(errno));
	const uint8_t reset[] = { 1, 0x03, 0x0c, 0 };
	CHECK(write(user, reset, sizeof reset) == sizeof reset, "reset through the user channel: %s", strerror(errno));
	uint8_t buf[300];
	int k = next_packet(user, buf, sizeof buf, 3000);
	CHECK(k >= 7 && buf[0] == 4 && buf[1] == 0x0e && le16(buf + 4) == 0x0c03, "its completion (%d bytes)", k);
	const uint8_t bad[] = { 4, 0x0e, 0, 0 };
	CHECK(write(user, bad, sizeof bad) < 0 && errno == EINVAL, "an event sent: %s", strerror(errno));
	close(user);
	CHECK(mgmt_event_seen(ctl, 0x0004, idx, 2000), "index added again");
	CHECK(mgmt(ctl, 0x0004, idx, NULL, 0, rp, &n) == 0, "read info after");
	close(raw);
	close(ctl);
	return finish("bluetooth userchan");
}

static void str2addr(const char *s, uint8_t *a)
{
	unsigned b[6] = { 0 };
	sscanf(s, "%x:%x:%x:%x:%x:%x", &b[5], &b[4], &b[3], &b[2], &b[1], &b[0]);
	for (int i = 0; i < 6; i++)
		a[i] = (uint8_t)b[i];
}

/* Loads one link key on hci0. */
static int load_key(int fd, const uint8_t *addr, uint8_t type, const uint8_t *val)
{
	uint8_t p[3 + 25] = { 0, 1, 0 };
	memcpy(p + 3, addr, 6);
	p[9] = 0;
	p[10] = type;
	memcpy(p + 11, val, 16);
	p[27] = 0;
	return mgmt(fd, 0x0012, 0, p, sizeof p, NULL, NULL);
}

/* Pairs hci0 with `addr` (as NoInputNoOutput); the status; `asked`
 * counts the questions and key reports for hci0 meanwhile, the last key
 * reported (0x80 | type, value) goes to `key`. */
static int pair(int fd, const uint8_t *addr, int *asked, uint8_t *key)
{
	uint8_t buf[600];
	buf[0] = 0x19, buf[1] = 0, buf[2] = 0, buf[3] = 0, buf[4] = 8, buf[5] = 0;
	memcpy(buf + 6, addr, 6);
	buf[12] = 0, buf[13] = 3;
	if (write(fd, buf, 14) != 14)
		return -errno;
	*asked = 0;
	long long end = now_ms() + 20000;
	while (now_ms() < end) {
		int n = next_packet(fd, buf, sizeof buf, (int)(end - now_ms()));
		if (n < 6)
			return -1;
		uint16_t ev = le16(buf);
		if (le16(buf + 2) == 0 && (ev == 0x000e || ev == 0x000f || ev == 0x0009))
			(*asked)++;
		if (ev == 0x0009 && le16(buf + 2) == 0 && n >= 32 && key)
			memcpy(key, buf + 14, 17), key[0] |= 0x80;
		if ((ev == 1 || ev == 2) && n >= 9 && le16(buf + 6) == 0x19)
			return buf[8];
	}
	return -1;
}

static int part_keys(const char *addr1)
{
	int err;
	int fd = hci_socket(NO_DEV, CH_CONTROL, &err);
	CHECK(fd >= 0, "control bind: %s", strerror(err));
	uint8_t a1[6], rp[600], p[64] = { 0 };
	int n;
	str2addr(addr1, a1);
	/* Malformed loads change nothing and say why. */
	static const struct { uint16_t count; uint16_t len; uint8_t debug, type; const char *what; } bad[] = {
		{ 2622, 3, 0, 0, "a key count past the limit" },
		{ 1, 3, 0, 0, "a count the length does not carry" },
		{ 0, 3, 2, 0, "debug keys 2" },
		{ 1, 28, 0, 9, "key type 9" },
	};
	for (unsigned i = 0; i < sizeof bad / sizeof bad[0]; i++) {
		memset(p, 0, sizeof p);
		p[0] = bad[i].debug, p[1] = (uint8_t)bad[i].count, p[2] = (uint8_t)(bad[i].count >> 8);
		p[10] = bad[i].type;
		CHECK(mgmt(fd, 0x0012, 0, p, bad[i].len, rp, &n) == 0x0d, "load_link_keys with %s", bad[i].what);
	}
	/* A box paired with many devices loads all their keys at once: 100
	 * keys make a message far longer than one HCI frame. */
	static uint8_t many[3 + 25 * 100];
	many[1] = 100;
	for (int i = 0; i < 100; i++)
		many[3 + 25 * i] = (uint8_t)(i + 1), many[3 + 25 * i + 5] = 0x5a;
	CHECK(mgmt(fd, 0x0012, 0, many, sizeof many, rp, &n) == 0, "100 link keys loaded");
	CHECK(mgmt(fd, 0x0012, 0, many, 3, rp, &n) == 0x0d, "the count without its keys");
	static const uint8_t no_keys[3] = { 0 };
	CHECK(mgmt(fd, 0x0012, 0, no_keys, 3, rp, &n) == 0, "keys cleared");
	memset(p, 0, sizeof p);
	p[0] = 5;
	CHECK(mgmt(fd, 0x0018, 0, p, 1, rp, &n) == 0x0d, "IO capability 5");
	memcpy(p, a1, 6);
	p[6] = 3;
	CHECK(mgmt(fd, 0x0019, 0, p, 8, rp, &n) == 0x0d, "pair with address type 3");
	memcpy(p, a1, 6);
	p[6] = 0;
	CHECK(mgmt(fd, 0x001a, 0, p, 7, rp, &n) == 0x0d, "cancel with no pairing");
	uint8_t stranger[24] = { 1, 2, 3, 4, 5, 6, 0, 0 };
	CHECK(mgmt(fd, 0x001b, 0, stranger, 8, rp, &n) == 0x06, "unpair a device never paired");
	stranger[7] = 4;
	CHECK(mgmt(fd, 0x0016, 0, stranger, 24, rp, &n) == 0x02, "PIN reply without a link");
	/* A fresh pairing reports its key. */
	mgmt(fd, 0x001b, 0, p, 8, rp, &n);
	int asked = 0;
	uint8_t key[17] = { 0 };
	int st = pair(fd, a1, &asked, key);
	CHECK(st == 0 && key[0], "fresh pairing: status 0x%02x, key reported: %s", st, key[0] ? "yes" : "no");
	key[0] &= 0x7f;
	/* The store decides: an altered key fails, the reported one passes. */
	uint8_t altered[16];
	memcpy(altered, key + 1, 16);
	altered[0] ^= 0x5a;
	static const struct { int altered; uint8_t status; } rounds[] = { { 1, 0x05 }, { 0, 0x00 } };
	for (unsigned i = 0; i < 2; i++) {
		/* A link whose authentication failed may be gone already
		 * (not connected, 0x02): either way none is left. */
		st = mgmt(fd, 0x0014, 0, p, 7, rp, &n);
		CHECK(st == 0 || (i > 0 && st == 0x02), "disconnect before round %u: status 0x%02x", i, st);
		CHECK(load_key(fd, a1, key[0], rounds[i].altered ? altered : key + 1) == 0, "key loaded");
		st = pair(fd, a1, &asked, NULL);
		CHECK(st == rounds[i].status && !asked, "%s key: status 0x%02x, %d questions",
		      rounds[i].altered ? "altered" : "reported", st, asked);
	}
	close(fd);
	return finish("bluetooth keys");
}

struct sa_sco { uint16_t family; uint8_t addr[6]; };

static int sco_socket(const uint8_t *addr)
{
	int fd = socket(AF_BT, SOCK_SEQPACKET, 2);
	if (fd < 0)
		return -1;
	struct sa_sco a = { AF_BT, { 0 } };
	memcpy(a.addr, addr, 6);
	if (bind(fd, (struct sockaddr *)&a, sizeof a) < 0) {
		close(fd);
		return -1;
	}
	return fd;
}

/* The payload of packet `i` of `len` bytes. */
static void pattern(uint8_t *buf, int len, int i)
{
	for (int k = 0; k < len; k++)
		buf[k] = (uint8_t)(i * 31 + k * 7 + 1);
}

/* The listener's side: echoes every payload back, reversed, until the
 * link goes. */
static int sco_echo(int lfd)
{
	/* A waiting link makes the listener readable before any accept. */
	struct pollfd lp = { lfd, POLLIN, 0 };
	if (poll(&lp, 1, 10000) != 1 || !(lp.revents & POLLIN))
		return 3;
	int fd = accept(lfd, NULL, NULL);
	if (fd < 0)
		return 1;
	uint8_t buf[256], out[256];
	int n;
	while ((n = (int)read(fd, buf, sizeof buf)) > 0) {
		for (int k = 0; k < n; k++)
			out[k] = buf[n - 1 - k];
		if (write(fd, out, n) != n)
			return 2;
	}
	close(fd);
	return 0;
}

static const char *dbg_read(const char *dir, const char *name);
static int has_line(const char *text, const char *line);

static int part_sco(const char *addr0, const char *addr1)
{
	uint8_t a0[6], a1[6];
	str2addr(addr0, a0);
	str2addr(addr1, a1);
	int lfd = sco_socket(a1);
	CHECK(lfd >= 0 && listen(lfd, 1) == 0, "listener on hci1: %s", strerror(errno));
	int second = sco_socket(a1);
	CHECK(second >= 0 && listen(second, 1) < 0 && errno == EADDRINUSE, "second listener: %s", strerror(errno));
	close(second);
	pid_t pid = fork();
	if (pid == 0)
		_exit(sco_echo(lfd));
	int fd = sco_socket(a0);
	CHECK(fd >= 0, "socket on hci0: %s", strerror(errno));
	uint16_t voice = 0x0001;
	CHECK(setsockopt(fd, 274, 11, &voice, 2) < 0 && errno == EINVAL, "voice setting 0x0001: %s", strerror(errno));
	voice = 0x0060;
	CHECK(setsockopt(fd, 274, 11, &voice, 2) == 0, "voice setting CVSD: %s", strerror(errno));
	struct sa_sco peer = { AF_BT, { 0 } };
	memcpy(peer.addr, a1, 6);
	long long t0 = now_ms();
	CHECK(connect(fd, (struct sockaddr *)&peer, sizeof peer) == 0, "connect: %s", strerror(errno));
	printf("bench: voice link up in %lld ms\n", now_ms() - t0);
	CHECK(setsockopt(fd, 274, 11, &voice, 2) < 0 && errno == EINVAL, "voice setting once connected");
	uint16_t mtu = 0;
	socklen_t ol = sizeof mtu;
	CHECK(getsockopt(fd, 17, 1, &mtu, &ol) == 0 && ol == 2, "SCO options: %s", strerror(errno));
	uint8_t info[6] = { 0 };
	ol = sizeof info;
	CHECK(getsockopt(fd, 17, 2, info, &ol) == 0 && ol == 6, "connection info: %s", strerror(errno));
	printf("sco: mtu %u handle 0x%04x\n", mtu, le16(info));
	uint8_t buf[256], back[256];
	CHECK(mtu > 0 && mtu < sizeof buf && write(fd, buf, mtu + 1u) < 0 && errno == EINVAL, "MTU + 1: %s",
	      strerror(errno));
	/* The queue and time-stamp ioctls: a listener has no queues; before
	 * the first read there is no stamp; the bytes readable are the next
	 * payload's. */
	int q = -1;
	struct { int32_t sec, usec; } tv;
	CHECK(ioctl(lfd, TIOCOUTQ, &q) < 0 && errno == EINVAL, "listener TIOCOUTQ: %s", strerror(errno));
	CHECK(ioctl(fd, TIOCOUTQ, &q) == 0 && q > 0, "TIOCOUTQ: %d %s", q, strerror(errno));
	CHECK(ioctl(fd, SIOCGSTAMP, &tv) < 0 && errno == ENOENT, "stamp before a read: %s", strerror(errno));
	int good = 0, sent = 0;
	for (int len = 1; len <= mtu; len++) {
		pattern(buf, len, len);
		if (write(fd, buf, len) != len)
			break;
		sent++;
		struct pollfd pf = { fd, POLLIN, 0 };
		if (poll(&pf, 1, 3000) != 1)
			break;
		if (len == 1 || len == mtu)
			CHECK(ioctl(fd, FIONREAD, &q) == 0 && q == len, "FIONREAD %d for %d: %s", q, len, strerror(errno));
		int n = (int)read(fd, back, sizeof back);
		if (len == 1) {
			/* The payload's arrival, by this box's clock: just now. */
			long now = (long)time(NULL);
			int r = ioctl(fd, SIOCGSTAMP, &tv);
			CHECK(r == 0 && tv.sec <= now && tv.sec >= now - 5 && tv.usec >= 0 && tv.usec < 1000000,
			      "stamp after a read: %d, %ld.%06ld at %ld", r, (long)tv.sec, (long)tv.usec, now);
		}
		int same = n == len;
		for (int k = 0; same && k < len; k++)
			same = back[k] == buf[len - 1 - k];
		good += same;
	}
	printf("sco: %d of %d payloads (1..%u bytes) echoed intact\n", good, sent, mtu);
	CHECK(good == mtu, "payloads echoed");
	/* The debug listing has the socket, connected (1); a shutdown lets
	 * the link go, so the echo side's read ends, and sends are refused. */
	char want[64], text[1024];
	snprintf(want, sizeof want, "%02x:%02x:%02x:%02x:%02x:%02x %02x:%02x:%02x:%02x:%02x:%02x 1", a0[5], a0[4],
		 a0[3], a0[2], a0[1], a0[0], a1[5], a1[4], a1[3], a1[2], a1[1], a1[0]);
	snprintf(text, sizeof text, "%s", dbg_read("/dbg/bluetooth", "sco"));
	for (char *p = text; *p; p++)
		*p = (char)tolower((unsigned char)*p);
	CHECK(has_line(text, want), "debug listing has '%s': '%s'", want, text);
	CHECK(shutdown(fd, SHUT_RDWR) == 0, "shutdown: %s", strerror(errno));
	CHECK(write(fd, buf, 1) < 0, "send after shutdown");
	close(fd);
	int status = 0;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "echo side ended 0x%x", status);
	close(lfd);

	/* A listener that defers its links and never takes this one: the
	 * link never comes, and once the connect's send time-out (2 s here)
	 * has passed the socket reports ETIMEDOUT. */
	int dl = sco_socket(a1);
	uint32_t defer = 1;
	CHECK(dl >= 0 && setsockopt(dl, 274, 7, &defer, sizeof defer) == 0 && listen(dl, 1) == 0,
	      "deferring listener: %s", strerror(errno));
	int late = -1, r = 0;
	long long t1 = 0;
	struct sa_sco to = { AF_BT, { 0 } };
	memcpy(to.addr, a1, 6);
	/* The echoed link may take a moment more to go on this side: a
	 * connect that finds it still up is tried again. */
	for (int tries = 0; tries < 20; tries++) {
		late = sco_socket(a0);
		struct timeval two = { 2, 0 };
		CHECK(late >= 0 && setsockopt(late, SOL_SOCKET, SO_SNDTIMEO, &two, sizeof two) == 0,
		      "send time-out: %s", strerror(errno));
		fcntl(late, F_SETFL, O_NONBLOCK);
		t1 = now_ms();
		r = connect(late, (struct sockaddr *)&to, sizeof to);
		if (r < 0)
			break;
		close(late);
		usleep(100000);
	}
	CHECK(r < 0 && errno == EINPROGRESS, "unanswered connect: %s", strerror(errno));
	struct pollfd lp = { late, POLLOUT, 0 };
	int pr = poll(&lp, 1, 5000);
	int soerr = 0;
	socklen_t sl = sizeof soerr;
	getsockopt(late, SOL_SOCKET, SO_ERROR, &soerr, &sl);
	long long waited = now_ms() - t1;
	CHECK(pr == 1 && (lp.revents & POLLERR) && soerr == ETIMEDOUT && waited >= 1900 && waited < 3500,
	      "unanswered connect: poll %d, events 0x%x, %s after %lld ms", pr, lp.revents, strerror(soerr), waited);
	printf("sco: an unanswered connect ends after its send time-out: %s\n", strerror(soerr));
	close(late);
	close(dl);
	return finish("bluetooth sco");
}

/* One long-term key record (36 bytes) into `k`. */
static void ltk_record(uint8_t *k, const uint8_t *addr, uint8_t master)
{
	memset(k, 0, 36);
	memcpy(k, addr, 6);
	k[6] = 1;              /* LE public */
	k[7] = 0;              /* unauthenticated legacy key */
	k[8] = master;
	k[9] = 16;             /* key size */
	k[10] = 0x34, k[11] = 0x12;  /* EDIV */
	for (int i = 0; i < 8; i++)
		k[12 + i] = (uint8_t)(0xa0 + i);  /* Rand */
	for (int i = 0; i < 16; i++)
		k[20 + i] = (uint8_t)(0x5a ^ i);
}

static int part_ltk(const char *addr0, const char *addr1)
{
	int err;
	int fd = hci_socket(NO_DEV, CH_CONTROL, &err);
	CHECK(fd >= 0, "control bind: %s", strerror(err));
	uint8_t a0[6], a1[6], p[2 + 36], rp[64];
	int n;
	str2addr(addr0, a0);
	str2addr(addr1, a1);
	p[0] = 1, p[1] = 0;
	ltk_record(p + 2, a1, 2);
	CHECK(mgmt(fd, 0x0013, 0, p, sizeof p, rp, &n) == 0x0d, "master byte 2");
	ltk_record(p + 2, a1, 1);
	p[2 + 6] = 2;  /* random, not static */
	CHECK(mgmt(fd, 0x0013, 0, p, sizeof p, rp, &n) == 0x0d, "a private address");
	p[0] = 0x1d, p[1] = 0x07;  /* 1821 */
	CHECK(mgmt(fd, 0x0013, 0, p, 2, rp, &n) == 0x0d, "1821 keys");
	p[0] = 2;
	p[1] = 0;
	CHECK(mgmt(fd, 0x0013, 0, p, sizeof p, rp, &n) == 0x0d, "a count the length does not carry");
	p[0] = 1;
	ltk_record(p + 2, a1, 1);
	CHECK(mgmt(fd, 0x0013, 0, p, sizeof p, rp, &n) == 0, "hci0's key");
	ltk_record(p + 2, a0, 0);
	CHECK(mgmt(fd, 0x0013, 1, p, sizeof p, rp, &n) == 0, "hci1's key");
	/* Identity keys: identity addresses only, a count the length carries. */
	uint8_t irk[2 + 2 * 23] = { 1, 0 };
	memcpy(irk + 2, a1, 6);
	irk[2 + 6] = 2;  /* random, not static */
	CHECK(mgmt(fd, 0x0030, 0, irk, 2 + 23, rp, &n) == 0x0d, "an IRK of a private address");
	irk[2 + 6] = 1;
	irk[0] = 2;
	CHECK(mgmt(fd, 0x0030, 0, irk, 2 + 23, rp, &n) == 0x0d, "2 IRKs in the length of 1");
	irk[0] = 0x22, irk[1] = 0x0b;  /* 2850 */
	CHECK(mgmt(fd, 0x0030, 0, irk, 2, rp, &n) == 0x0d, "2850 IRKs");
	irk[0] = 1, irk[1] = 0;
	CHECK(mgmt(fd, 0x0030, 0, irk, 2 + 23, rp, &n) == 0, "hci1's IRK");
	/* Privacy: on or off, and only while powered off. */
	uint8_t priv[17] = { 2 };
	CHECK(mgmt(fd, 0x002f, 0, priv, sizeof priv, rp, &n) == 0x0d, "privacy 2");
	priv[0] = 1;
	CHECK(mgmt(fd, 0x002f, 0, priv, sizeof priv, rp, &n) == 0x0b, "privacy while powered");
	close(fd);
	return finish("bluetooth ltk");
}

/* The key reports of one pairing, for `secs` seconds: each side's identity
 * key of the other (its identity address the other's public one), reported
 * only when the other is private and this side resolves, and the signing
 * keys each side received and gave. */
static int part_key_events(const char *addr0, const char *addr1, int secs)
{
	int err;
	int fd = hci_socket(NO_DEV, CH_CONTROL, &err);
	CHECK(fd >= 0, "control bind: %s", strerror(err));
	uint8_t a[2][6], buf[512];
	str2addr(addr0, a[0]);
	str2addr(addr1, a[1]);
	int irks = 0, csrks[2] = { 0, 0 };
	printf("key-events: listening\n");
	long long end = now_ms() + secs * 1000;
	while (now_ms() < end) {
		int n = next_packet(fd, buf, sizeof buf, (int)(end - now_ms()));
		if (n < 6)
			break;
		uint16_t ev = le16(buf), idx = le16(buf + 2);
		const uint8_t *p = buf + 6;
		if (ev == 0x0018 && n == 6 + 30 && idx < 2) {
			/* identity address: the other controller's, public */
			CHECK(!memcmp(p + 7, a[1 - idx], 6) && p[13] == 1 && p[0] == 1, "hci%u IRK's identity", idx);
			irks++;
		} else if (ev == 0x0019 && n == 6 + 25 && idx < 2) {
			CHECK(!memcmp(p + 1, a[1 - idx], 6) && p[8] <= 1, "hci%u CSRK's peer", idx);
			csrks[p[8]]++;
		}
	}
	printf("key-events: %d identity, %d signing received, %d signing given\n", irks, csrks[1], csrks[0]);
	close(fd);
	return finish("bluetooth key-events");
}

/* hci0's key reports of a pairing with the private hci1, for `secs`
 * seconds: the identity key comes first, with the private address hci0
 * paired at (printed for the host to resolve with the key), then every
 * long-term and signing key under hci1's identity (ADDR, LE public), none
 * under the private address. */
static int part_privacy_events(const char *addr, int secs)
{
	int err;
	int fd = hci_socket(NO_DEV, CH_CONTROL, &err);
	CHECK(fd >= 0, "control bind: %s", strerror(err));
	uint8_t id[6], buf[512];
	str2addr(addr, id);
	int irk = 0, keys = 0;
	printf("privacy: listening\n");
	long long end = now_ms() + secs * 1000;
	while (now_ms() < end) {
		int n = next_packet(fd, buf, sizeof buf, (int)(end - now_ms()));
		if (n < 6)
			break;
		uint16_t ev = le16(buf), idx = le16(buf + 2);
		const uint8_t *p = buf + 6;
		if (idx != 0)
			continue;
		if (ev == 0x0018 && n == 6 + 30) {
			CHECK(!memcmp(p + 7, id, 6) && p[13] == 1, "IRK's identity");
			CHECK((p[6] & 0xc0) == 0x40, "IRK's private address resolvable");
			printf("rpa-check: ");
			for (int i = 0; i < 16; i++)
				printf("%02x", p[14 + i]);
			printf(" %02X:%02X:%02X:%02X:%02X:%02X\n", p[6], p[5], p[4], p[3], p[2], p[1]);
			irk++;
		} else if ((ev == 0x000a && n == 6 + 37) || (ev == 0x0019 && n == 6 + 25)) {
			CHECK(irk, "key 0x%04x reported before the identity", ev);
			CHECK(!memcmp(p + 1, id, 6) && p[7] == 1, "key 0x%04x under the identity", ev);
			keys++;
		}
	}
	printf("privacy: %d identity, then %d keys\n", irk, keys);
	close(fd);
	return finish("bluetooth privacy");
}

/* Controller IDX forgets every long-term key (a load of none). */
static int part_forget_ltks(uint16_t idx)
{
	int err;
	int fd = hci_socket(NO_DEV, CH_CONTROL, &err);
	CHECK(fd >= 0, "control bind: %s", strerror(err));
	uint8_t none[2] = { 0, 0 }, rp[64];
	int n;
	CHECK(mgmt(fd, 0x0013, idx, none, sizeof none, rp, &n) == 0, "no long-term keys");
	close(fd);
	return checks_failed != 0;
}

/* For `secs` seconds, the peers' addresses as controller IDX reported
 * them, before the host resolves any: "adv ADDRESS" for each random
 * address an advertiser showed (once, in the order first seen), "conn
 * ADDRESS" for each LE link made. */
static int part_le_seen(uint16_t idx, int secs)
{
	int err;
	int raw = hci_socket(idx, CH_RAW, &err);
	if (raw < 0)
		return 1;
	struct ufilter f = { 1u << 4, { 0, 1u << (0x3e - 32) }, 0, 0 };  /* LE events */
	setsockopt(raw, 0, 2, &f, sizeof f);
	uint8_t seen[16][6], buf[300];
	int nseen = 0;
	long long end = now_ms() + secs * 1000;
	while (now_ms() < end) {
		int n = next_packet(raw, buf, sizeof buf, (int)(end - now_ms()));
		if (n >= 13 && buf[1] == 0x3e && buf[3] == 0x01 && !buf[4]) {
			const uint8_t *a = buf + 9;  /* status, handle, role, address type */
			printf("conn %02X:%02X:%02X:%02X:%02X:%02X\n", a[5], a[4], a[3], a[2], a[1], a[0]);
			fflush(stdout);
		}
		if (n < 5 || buf[1] != 0x3e || buf[3] != 0x02)
			continue;
		/* type, address type, address, data length, data, RSSI */
		for (int i = 0, at = 5; i < buf[4] && at + 9 <= n; i++, at += 10 + buf[at + 8]) {
			const uint8_t *r = buf + at;
			int known = r[1] != 1;
			for (int j = 0; j < nseen && !known; j++)
				known = !memcmp(seen[j], r + 2, 6);
			if (known || nseen == 16)
				continue;
			memcpy(seen[nseen++], r + 2, 6);
			printf("adv %02X:%02X:%02X:%02X:%02X:%02X\n", r[7], r[6], r[5], r[4], r[3], r[2]);
			fflush(stdout);
		}
	}
	close(raw);
	return 0;
}

static int part_smp_hostile(uint16_t idx, uint16_t handle)
{
	int err;
	int raw = hci_socket(idx, CH_RAW, &err);
	CHECK(raw >= 0, "raw bind: %s", strerror(err));
	/* ACL data, and the Disconnection Complete event */
	struct ufilter f = { (1u << 2) | (1u << 4), { 1u << 5, 0 }, 0, 0 };
	CHECK(setsockopt(raw, 0, 2, &f, sizeof f) == 0, "filter: %s", strerror(errno));
	/* A command too short is refused; one out of turn (no pairing runs)
	 * or unknown is dropped unanswered (reason -1); a frame with no
	 * command at all ends the link, so it comes last. */
	static const struct { const char *what; uint8_t len; uint8_t cmd[66]; int reason; } cases[] = {
		{ "a pairing request of 5 bytes", 6, { 0x01, 0x03, 0x00, 0x09, 0x10, 0x00 }, 0x0a },
		{ "a public key of 63 bytes", 64, { 0x0c }, -1 },
		{ "unknown command 0x20", 2, { 0x20, 0x00 }, -1 },
		{ "a keypress notification", 2, { 0x0e, 0x00 }, -1 },
		{ "a random value with no pairing", 17, { 0x04 }, -1 },
		{ "a public key with no pairing", 65, { 0x0c, 1, 2, 3 }, -1 },
		{ "an identity key with no pairing", 17, { 0x08 }, -1 },
		{ "an identity address of 6 bytes", 7, { 0x09 }, -1 },
		{ "an empty command", 0, { 0 }, -1 },
	};
	int gone = 0;
	for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		uint8_t pkt[80];
		int n = 0;
		pkt[n++] = 2;  /* ACL */
		pkt[n++] = (uint8_t)handle, pkt[n++] = (uint8_t)(0x20 | (handle >> 8));
		pkt[n++] = (uint8_t)(4 + cases[i].len), pkt[n++] = 0;
		pkt[n++] = cases[i].len, pkt[n++] = 0, pkt[n++] = 0x06, pkt[n++] = 0;  /* L2CAP, the pairing channel */
		memcpy(pkt + n, cases[i].cmd, cases[i].len);
		n += cases[i].len;
		CHECK(write(raw, pkt, n) == n, "%s sent: %s", cases[i].what, strerror(errno));
		int reason = -1;
		uint8_t buf[300];
		/* An answer comes at once; a dropped command is given 150 ms (all of
		 * them well inside the 2 s the idle link stays up). */
		long long end = now_ms() + (cases[i].reason < 0 && cases[i].len ? 150 : 3000);
		while (reason < 0 && now_ms() < end) {
			int k = next_packet(raw, buf, sizeof buf, (int)(end - now_ms()));
			if (k < 0)
				break;
			/* 02, handle (2), length (2), L2CAP length (2), CID 6, 05 reason */
			if (k >= 11 && buf[0] == 2 && le16(buf + 7) == 6 && buf[9] == 0x05)
				reason = buf[10];
			/* 04, 05 (Disconnection Complete), length, status, handle */
			if (k >= 7 && buf[0] == 4 && buf[1] == 0x05 && (le16(buf + 4) & 0x0fff) == handle)
				gone = 1;
			if (gone)
				break;
		}
		CHECK(reason == cases[i].reason, "%s: reason 0x%02x, want 0x%02x", cases[i].what, reason, cases[i].reason);
		CHECK(gone == !cases[i].len, "%s: link %s", cases[i].what, gone ? "gone" : "kept");
	}
	close(raw);
	return finish("bluetooth smp-hostile");
}

/* Figures: N commands answered one after another through a raw socket,
 * and the time from powering controller IDX on to its reply. */
static int part_bench(uint16_t idx, int n)
{
	int err;
	int raw = hci_socket(idx, CH_RAW, &err);
	CHECK(raw >= 0, "raw bind: %s", strerror(err));
	struct ufilter f = { 1u << 4, { 1u << 14, 0 }, 0, 0 };
	setsockopt(raw, 0, 2, &f, sizeof f);
	const uint8_t version[] = { 1, 0x01, 0x10, 0 };
	uint8_t buf[300];
	int answered = 0;
	for (int i = 0; i < n; i++) {
		if (write(raw, version, sizeof version) != sizeof version)
			break;
		int k = next_packet(raw, buf, sizeof buf, 3000);
		if (k >= 7 && le16(buf + 4) == 0x1001)
			answered++;
	}
	CHECK(answered == n, "%d of %d commands answered", answered, n);
	close(raw);
	int ctl = hci_socket(NO_DEV, CH_CONTROL, &err);
	uint8_t off = 0, on = 1, rp[16];
	int len;
	CHECK(mgmt(ctl, 0x0005, idx, &off, 1, rp, &len) == 0, "power off");
	long long t0 = now_ms();
	CHECK(mgmt(ctl, 0x0005, idx, &on, 1, rp, &len) == 0 && (le32(rp) & 1), "power on");
	printf("bench: power-on to ready %lld ms\n", now_ms() - t0);
	close(ctl);
	return finish("bluetooth bench");
}

/* ---- Services, device lists and link information ---- */

struct sa_l2 {
	uint16_t family, psm;
	uint8_t addr[6];
	uint16_t cid;
	uint8_t type, pad;
} __attribute__((packed, aligned(2)));

/* An HCI command on controller `idx` through a raw socket; its Command
 * Complete's return parameters (status first) into rp, their length. */
static int hci_cmd(uint16_t idx, uint16_t op, const void *p, uint8_t plen, uint8_t *rp, int size)
{
	int err;
	int raw = hci_socket(idx, CH_RAW, &err);
	if (raw < 0)
		return -1;
	struct ufilter f = { 1u << 4, { 1u << 14, 0 }, 0, 0 };
	setsockopt(raw, 0, 2, &f, sizeof f);
	uint8_t buf[300] = { 1, (uint8_t)op, (uint8_t)(op >> 8), plen };
	memcpy(buf + 4, p, plen);
	int got = -1;
	if (write(raw, buf, 4 + plen) == 4 + plen) {
		long long end = now_ms() + 3000;
		while (got < 0 && now_ms() < end) {
			int n = next_packet(raw, buf, sizeof buf, 1000);
			if (n >= 7 && le16(buf + 4) == op) {
				got = n - 6 < size ? n - 6 : size;
				memcpy(rp, buf + 6, got);
			}
		}
	}
	close(raw);
	return got;
}

/* The EIR field of `type` in the controller's extended inquiry
 * response, its data length, or -1. */
static int eir_field(const uint8_t *eir, uint8_t type, const uint8_t **data)
{
	for (int at = 0; at < 240 && eir[at]; at += eir[at] + 1) {
		if (eir[at + 1] == type) {
			*data = eir + at + 2;
			return eir[at] - 1;
		}
	}
	return -1;
}

static int part_services(uint16_t idx)
{
	int err;
	int fd = hci_socket(NO_DEV, CH_CONTROL, &err);
	CHECK(fd >= 0, "control bind: %s", strerror(err));
	uint8_t rp[600], on = 1;
	int n = 0;
	CHECK(mgmt(fd, 0x0005, idx, &on, 1, rp, &n) == 0 && mgmt(fd, 0x000b, idx, &on, 1, rp, &n) == 0,
	      "powered with simple pairing");
	/* 16-bit 0x110b (hint 0x20), 0x1000 (below the service classes),
	 * 32-bit 0x00012345, one 128-bit UUID. */
	static const uint8_t base[16] = { 0xfb, 0x34, 0x9b, 0x5f, 0x80, 0x00, 0x00, 0x80,
					  0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00 };
	struct { uint32_t v; uint8_t hint; int full; } uuids[] = {
		{ 0x110b, 0x20, 0 }, { 0x1000, 0x00, 0 }, { 0x00012345, 0x02, 0 }, { 0, 0x00, 1 } };
	uint8_t u[17];
	for (unsigned i = 0; i < 4; i++) {
		memcpy(u, base, 16);
		if (uuids[i].full)
			for (int b = 0; b < 16; b++)
				u[b] = (uint8_t)(0xa0 + b);
		else
			u[12] = (uint8_t)uuids[i].v, u[13] = (uint8_t)(uuids[i].v >> 8), u[14] = (uint8_t)(uuids[i].v >> 16),
			u[15] = (uint8_t)(uuids[i].v >> 24);
		u[16] = uuids[i].hint;
		CHECK(mgmt(fd, 0x0010, idx, u, 17, rp, &n) == 0 && n == 3, "add uuid %u (%d bytes)", i, n);
	}
	CHECK(rp[2] == 0x22, "service bits of the class: 0x%02x", rp[2]);
	uint8_t devid[8] = { 0x01, 0x00, 0x5f, 0x00, 0x34, 0x12, 0x00, 0x01 };
	CHECK(mgmt(fd, 0x0028, idx, devid, 8, rp, &n) == 0, "set device id");
	devid[0] = 3;
	CHECK(mgmt(fd, 0x0028, idx, devid, 8, rp, &n) == 0x0d, "device id source 3");
	/* What the controller answers to inquiries now. */
	uint8_t eir[300];
	int k = hci_cmd(idx, 0x0c51, NULL, 0, eir, sizeof eir);
	CHECK(k == 242 && eir[0] == 0, "read EIR: %d bytes", k);
	const uint8_t *d = NULL;
	int l = k == 242 ? eir_field(eir + 2, 0x03, &d) : -1;
	CHECK(l == 2 && d[0] == 0x0b && d[1] == 0x11, "complete 16-bit list (%d bytes)", l);
	l = k == 242 ? eir_field(eir + 2, 0x05, &d) : -1;
	CHECK(l == 4 && le32(d) == 0x00012345, "complete 32-bit list (%d bytes)", l);
	l = k == 242 ? eir_field(eir + 2, 0x07, &d) : -1;
	CHECK(l == 16 && d[0] == 0xa0 && d[15] == 0xaf, "complete 128-bit list (%d bytes)", l);
	l = k == 242 ? eir_field(eir + 2, 0x10, &d) : -1;
	CHECK(l == 8 && le16(d) == 1 && le16(d + 2) == 0x5f && le16(d + 4) == 0x1234 && le16(d + 6) == 0x0100,
	      "device id field (%d bytes)", l);
	memset(u, 0x77, 16);
	CHECK(mgmt(fd, 0x0011, idx, u, 16, rp, &n) == 0x0d, "removing an unknown uuid");
	/* All removed: answered at once, the controller told once it settled. */
	memset(u, 0, 16);
	long long t0 = now_ms();
	CHECK(mgmt(fd, 0x0011, idx, u, 16, rp, &n) == 0 && n == 3 && rp[2] == 0x22 && now_ms() - t0 < 1000,
	      "remove all: class 0x%02x at once", rp[2]);
	uint8_t cls[8];
	CHECK(hci_cmd(idx, 0x0c23, NULL, 0, cls, sizeof cls) == 4 && cls[3] == 0x22, "class kept meanwhile");
	int settled = 0;
	while (!settled && now_ms() - t0 < 5000) {
		usleep(200000);
		settled = hci_cmd(idx, 0x0c23, NULL, 0, cls, sizeof cls) == 4 && cls[3] == 0;
	}
	CHECK(settled && now_ms() - t0 >= 1800, "class rewritten after %lld ms", now_ms() - t0);
	k = hci_cmd(idx, 0x0c51, NULL, 0, eir, sizeof eir);
	CHECK(k == 242 && eir_field(eir + 2, 0x03, &d) < 0, "no 16-bit list left");
	/* More services than the response holds: the list is cut where the
	 * space ends and marked incomplete. */
	int added = 0;
	for (unsigned v = 0x1101; v < 0x1101 + 130; v++) {
		memcpy(u, base, 16);
		u[12] = (uint8_t)v, u[13] = (uint8_t)(v >> 8), u[16] = 0;
		added += mgmt(fd, 0x0010, idx, u, 17, rp, &n) == 0;
	}
	CHECK(added == 130, "%d of 130 added", added);
	k = hci_cmd(idx, 0x0c51, NULL, 0, eir, sizeof eir);
	l = k == 242 ? eir_field(eir + 2, 0x02, &d) : -1;
	int used = 0;
	for (int at = 0; k == 242 && at < 240 && eir[2 + at]; at += eir[2 + at] + 1)
		used = at + eir[2 + at] + 1;
	CHECK(l > 100 && l % 2 == 0 && used <= 240 && le16(d) == 0x1101, "incomplete list of %d bytes, %d used", l, used);
	memset(u, 0, 16);
	CHECK(mgmt(fd, 0x0011, idx, u, 16, rp, &n) == 0, "all removed again");
	/* Without simple pairing the controller answers inquiries with no
	 * extended response; with it again, the response comes back. */
	uint8_t off = 0;
	CHECK(mgmt(fd, 0x000b, idx, &off, 1, rp, &n) == 0 && n == 4 && !(le32(rp) & 0x40), "simple pairing off");
	k = hci_cmd(idx, 0x0c51, NULL, 0, eir, sizeof eir);
	int zero = k == 242;
	for (int i = 2; zero && i < k; i++)
		zero = !eir[i];
	CHECK(zero, "response cleared (%d bytes)", k);
	CHECK(mgmt(fd, 0x000b, idx, &on, 1, rp, &n) == 0 && n == 4 && (le32(rp) & 0x40), "simple pairing on");
	long long t1 = now_ms();
	l = -1;
	while (l != 8 && now_ms() - t1 < 3000) {
		k = hci_cmd(idx, 0x0c51, NULL, 0, eir, sizeof eir);
		l = k == 242 ? eir_field(eir + 2, 0x10, &d) : -1;
	}
	CHECK(l == 8, "response written again (%d)", l);
	close(fd);
	return finish("bluetooth services");
}

/* The white list lets hci1 in while hci0 is not connectable. */
static int l2_connect(uint16_t from_idx, const uint8_t *from, const uint8_t *to, uint16_t psm)
{
	(void)from_idx;
	int s = socket(AF_BT, SOCK_SEQPACKET, 0);
	struct sa_l2 a = { AF_BT, 0, { 0 }, 0, 0, 0 }, b = { AF_BT, psm, { 0 }, 0, 0, 0 };
	memcpy(a.addr, from, 6);
	memcpy(b.addr, to, 6);
	if (s < 0 || bind(s, (struct sockaddr *)&a, sizeof a) || connect(s, (struct sockaddr *)&b, sizeof b)) {
		int e = errno;
		if (s >= 0)
			close(s);
		return -e;
	}
	return s;
}

static int l2_listen(const uint8_t *addr, uint16_t psm)
{
	int s = socket(AF_BT, SOCK_SEQPACKET, 0);
	struct sa_l2 a = { AF_BT, psm, { 0 }, 0, 0, 0 };
	memcpy(a.addr, addr, 6);
	if (s < 0 || bind(s, (struct sockaddr *)&a, sizeof a) || listen(s, 2))
		return -1;
	return s;
}

struct conn_rec { uint16_t handle; uint8_t addr[6]; uint8_t type, out; uint16_t state; uint32_t link_mode; };

/* Controller idx's link to addr as the connection ioctl shows it. */
static int conn_of_type(uint16_t idx, const uint8_t *addr, uint8_t type, struct conn_rec *c)
{
	int err;
	int raw = hci_socket(idx, CH_RAW, &err);
	struct { uint8_t addr[6], type, pad; struct conn_rec ci; } req;
	memset(&req, 0, sizeof req);
	memcpy(req.addr, addr, 6);
	req.type = type;
	int r = ioctl(raw, 0x400448D5, &req);
	close(raw);
	*c = req.ci;
	return r;
}

static int conn_of(uint16_t idx, const uint8_t *addr, struct conn_rec *c)
{
	return conn_of_type(idx, addr, 1, c);
}

/* Waits on the monitor for the first command controller idx was sent
 * with `op1` or `op2`: its opcode into *op, its parameters into p (up to
 * 32 bytes), their length, or -1 when neither was sent. */
static int either_seen(int mon, uint16_t idx, uint16_t op1, uint16_t op2, uint16_t *op, uint8_t *p, int ms)
{
	uint8_t buf[300];
	long long end = now_ms() + ms;
	while (now_ms() < end) {
		int n = next_packet(mon, buf, sizeof buf, (int)(end - now_ms()));
		if (n < 0)
			return -1;
		if (n >= 9 && le16(buf) == 2 && le16(buf + 2) == idx && (le16(buf + 6) == op1 || le16(buf + 6) == op2)) {
			*op = le16(buf + 6);
			int l = n - 9 < 32 ? n - 9 : 32;
			memcpy(p, buf + 9, l);
			return l;
		}
	}
	return -1;
}

/* The same for one command `op`. */
static int command_seen(int mon, uint16_t idx, uint16_t op, uint8_t *p, int ms)
{
	uint16_t seen;
	return either_seen(mon, idx, op, op, &seen, p, ms);
}

/* One write of TEXT to a file: 0 or the write's error. */
static int put_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return errno;
	int e = write(fd, text, strlen(text)) < 0 ? errno : 0;
	close(fd);
	return e;
}

/* The text of debug file `name` in dir, or an empty string. */
static const char *dbg_read(const char *dir, const char *name)
{
	static char buf[4096];
	char path[128];
	snprintf(path, sizeof path, "%s/%s", dir, name);
	buf[0] = 0;
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return buf;
	int n = 0, k;
	while (n < (int)sizeof buf - 1 && (k = read(fd, buf + n, sizeof buf - 1 - n)) > 0)
		n += k;
	buf[n > 0 ? n : 0] = 0;
	close(fd);
	return buf;
}

/* Writes `value` to debug file `name`: 0 or the errno. */
static int dbg_write(const char *dir, const char *name, const char *value)
{
	char path[128];
	snprintf(path, sizeof path, "%s/%s", dir, name);
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return errno;
	int r = write(fd, value, strlen(value)) == (ssize_t)strlen(value) ? 0 : errno;
	close(fd);
	return r;
}

static int has_line(const char *text, const char *line)
{
	size_t n = strlen(line);
	for (const char *p = text; (p = strstr(p, line)); p++)
		if ((p == text || p[-1] == '\n') && (p[n] == '\n' || !p[n]))
			return 1;
	return 0;
}

/* A tunable: the values it takes and those it refuses (EINVAL, the value
 * unchanged); with a partner, the values are tried with the partner set
 * to `partner_value` first. */
struct tunable {
	const char *name, *ok[4], *bad[5], *partner, *partner_value;
};

static const struct tunable tunables[] = {
	{ "idle_timeout", { "0", "500", "3600000" }, { "499", "3600001" }, NULL, NULL },
	{ "rpa_timeout", { "30", "86400" }, { "29", "86401" }, NULL, NULL },
	{ "auto_accept_delay", { "0", "65536" }, { "4294967296" }, NULL, NULL },
	{ "conn_info_min_age", { "1", "3000" }, { "0", "3001" }, "conn_info_max_age", "3000" },
	{ "conn_info_max_age", { "1000", "65535" }, { "0", "999" }, "conn_info_min_age", "1000" },
	{ "sniff_min_interval", { "2", "800" }, { "0", "81", "802" }, "sniff_max_interval", "800" },
	{ "sniff_max_interval", { "80", "65534" }, { "0", "78", "801" }, "sniff_min_interval", "80" },
	{ "conn_min_interval", { "6", "56" }, { "5", "57", "3201" }, "conn_max_interval", "56" },
	{ "conn_max_interval", { "40", "3200" }, { "39", "3201" }, "conn_min_interval", "40" },
	{ "conn_latency", { "0", "499" }, { "500" }, NULL, NULL },
	{ "supervision_timeout", { "10", "3200" }, { "9", "3201" }, NULL, NULL },
	{ "adv_channel_map", { "1", "7" }, { "0", "8" }, NULL, NULL },
	{ "adv_min_interval", { "32", "2048" }, { "31", "2049" }, "adv_max_interval", "2048" },
	{ "adv_max_interval", { "2048", "16384" }, { "2047", "16385" }, "adv_min_interval", "2048" },
	{ "discov_interleaved_timeout", { "0", "65535" }, {}, NULL, NULL },
};

/* Controller hci0's debug directory as root: each tunable read, written
 * within its range and refused outside it (ranges against their pair's
 * current value), the flag and list files after keys, services, devices
 * and out-of-band data are stored, the Device Under Test and static
 * address switches, and a directory per link while it is up. */
static int part_debugfs(const char *addr1)
{
	const char *dir = "/dbg/bluetooth/hci0";
	int err, fd = hci_socket(NO_DEV, CH_CONTROL, &err);
	CHECK(fd >= 0, "control socket: %s", strerror(err));
	uint8_t a1[6], rp[600], on = 1;
	int n = 0;
	str2addr(addr1, a1);
	mgmt(fd, 0x0005, 0, &on, 1, rp, &n);
	int tried = 0;
	for (size_t i = 0; i < sizeof tunables / sizeof tunables[0]; i++) {
		const struct tunable *t = &tunables[i];
		char was[32], partner_was[32] = "";
		snprintf(was, sizeof was, "%s", dbg_read(dir, t->name));
		CHECK(was[0] >= '0' && was[0] <= '9', "%s reads a number: '%s'", t->name, was);
		if (t->partner) {
			snprintf(partner_was, sizeof partner_was, "%s", dbg_read(dir, t->partner));
			CHECK(dbg_write(dir, t->partner, t->partner_value) == 0, "%s set to %s", t->partner,
			      t->partner_value);
		}
		for (int k = 0; k < 4 && t->ok[k]; k++, tried++) {
			char want[32];
			snprintf(want, sizeof want, "%s\n", t->ok[k]);
			CHECK(dbg_write(dir, t->name, t->ok[k]) == 0 && !strcmp(dbg_read(dir, t->name), want),
			      "%s takes %s (reads '%s')", t->name, t->ok[k], dbg_read(dir, t->name));
		}
		char kept[32];
		snprintf(kept, sizeof kept, "%s", dbg_read(dir, t->name));
		for (int k = 0; k < 5 && t->bad[k]; k++, tried++) {
			int e = dbg_write(dir, t->name, t->bad[k]);
			CHECK(e == EINVAL && !strcmp(dbg_read(dir, t->name), kept), "%s refuses %s: %s", t->name,
			      t->bad[k], strerror(e));
		}
		/* Back as it was; a pair in the order its range allows. */
		if (dbg_write(dir, t->name, was) && t->partner)
			dbg_write(dir, t->partner, partner_was), dbg_write(dir, t->name, was);
		if (t->partner)
			dbg_write(dir, t->partner, partner_was);
		CHECK(!strcmp(dbg_read(dir, t->name), was), "%s back to %s", t->name, was);
	}
	printf("debugfs: %zu tunables, %d values tried\n", sizeof tunables / sizeof tunables[0], tried);

	/* What the list files show once the stores hold something. */
	uint8_t uuid[17] = { 0xfb, 0x34, 0x9b, 0x5f, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00, 0x0b, 0x11, 0, 0, 0 };
	CHECK(mgmt(fd, 0x0010, 0, uuid, 17, rp, &n) == 0, "add a service");
	const uint8_t dev[6] = { 0x66, 0x55, 0x44, 0x33, 0x22, 0x11 };
	const uint8_t key[16] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };
	CHECK(load_key(fd, dev, 4, key) == 0, "a link key");
	uint8_t lp[2 + 36] = { 1, 0 };
	ltk_record(lp + 2, dev, 1);
	CHECK(mgmt(fd, 0x0013, 0, lp, sizeof lp, rp, &n) == 0, "a long-term key");
	uint8_t ip[2 + 23] = { 1, 0 };
	memcpy(ip + 2, dev, 6);
	ip[8] = 1;
	memcpy(ip + 9, key, 16);
	CHECK(mgmt(fd, 0x0030, 0, ip, sizeof ip, rp, &n) == 0, "an identity key");
	uint8_t op[7 + 32] = { 0 };
	memcpy(op, dev, 6);
	memset(op + 7, 0xab, 16);
	memset(op + 23, 0xcd, 16);
	CHECK(mgmt(fd, 0x0021, 0, op, sizeof op, rp, &n) == 0, "out-of-band data");
	uint8_t ad[8];
	memcpy(ad, dev, 6);
	ad[6] = 0, ad[7] = 1;
	CHECK(mgmt(fd, 0x0033, 0, ad, 8, rp, &n) == 0, "a BR/EDR device let in");
	ad[6] = 1, ad[7] = 0;
	CHECK(mgmt(fd, 0x0033, 0, ad, 8, rp, &n) == 0, "an LE device reported");
	static const struct { const char *file, *line; } lists[] = {
		{ "uuids", "0000110b-0000-1000-8000-00805f9b34fb" },
		{ "link_keys", "11:22:33:44:55:66 4 000102030405060708090a0b0c0d0e0f 0" },
		{ "long_term_keys",
		  "11:22:33:44:55:66 (type 0) 0 0x01 16 1234 a7a6a5a4a3a2a1a0 5a5b58595e5f5c5d5253505156575455" },
		{ "identity_resolving_keys",
		  "11:22:33:44:55:66 (type 0) 000102030405060708090a0b0c0d0e0f 00:00:00:00:00:00" },
		{ "remote_oob",
		  "11:22:33:44:55:66 (type 0) 1 abababababababababababababababab cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd "
		  "00000000000000000000000000000000 00000000000000000000000000000000" },
		{ "device_list", "11:22:33:44:55:66 (type 0)" },
		{ "device_list", "11:22:33:44:55:66 (type 0) 1" },
		{ "features", " 2: 0x1f 0x03 0x00 0x00 0x00 0x00 0x00 0x00" },
		{ "features", "LE: 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00" },
		{ "use_debug_keys", "N" },
		{ "sc_only_mode", "N" },
		{ "ssp_debug_mode", "N" },
		{ "static_address", "00:00:00:00:00:00" },
		{ "force_static_address", "N" },
		{ "white_list_size", "" },
	};
	for (size_t i = 0; i < sizeof lists / sizeof lists[0]; i++) {
		const char *text = dbg_read(dir, lists[i].file);
		CHECK(lists[i].line[0] ? has_line(text, lists[i].line) : text[0] >= '0' && text[0] <= '9',
		      "%s shows '%s': '%s'", lists[i].file, lists[i].line, text);
	}
	printf("debugfs: %zu list and flag files read\n", sizeof lists / sizeof lists[0]);
	uint8_t rm[7];
	memcpy(rm, dev, 6);
	rm[6] = 0;
	mgmt(fd, 0x0034, 0, rm, 7, rp, &n);
	rm[6] = 1;
	mgmt(fd, 0x0034, 0, rm, 7, rp, &n);
	mgmt(fd, 0x0011, 0, uuid, 16, rp, &n);

	/* A link's directory, named by its handle, lives as long as it. */
	const uint8_t any[6] = { 0 };
	/* Service discovery needs no security, whatever keys hci0 holds now. */
	int ls = l2_listen(a1, 1);
	/* Looked at while the channel is still on its way (the connect does
	 * not wait), so that a refused channel cannot take the link down
	 * first: a link that completed (connected, or still being set up) is
	 * what counts. */
	int s = socket(AF_BT, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
	struct sa_l2 la = { AF_BT, 0, { 0 }, 0, 0, 0 }, ra = { AF_BT, 1, { 0 }, 0, 0, 0 };
	memcpy(la.addr, any, 6);
	memcpy(ra.addr, a1, 6);
	CHECK(s >= 0 && bind(s, (struct sockaddr *)&la, sizeof la) == 0, "channel socket: %s", strerror(errno));
	CHECK(connect(s, (struct sockaddr *)&ra, sizeof ra) == 0 || errno == EINPROGRESS, "connect: %s",
	      strerror(errno));
	struct conn_rec c;
	int up = 0;
	for (int i = 0; i < 50 && !(up = conn_of(0, a1, &c) == 0 && (c.state == 1 || c.state == 7)); i++)
		usleep(100000);
	char name[16];
	snprintf(name, sizeof name, "%u", c.handle);
	struct stat st;
	char path[64];
	snprintf(path, sizeof path, "%s/%s", dir, name);
	const int there = stat(path, &st) == 0 && S_ISDIR(st.st_mode);
	printf("debugfs: a link's directory while it is up: %s\n", up && there ? "yes" : "no");
	if (!up || !there)
		printf("debugfs: link up %d state %u handle %u, %s %s\n", up, c.state, c.handle, path,
		       there ? "there" : "missing");
	if (s >= 0)
		close(s);
	if (ls >= 0)
		close(ls);
	uint8_t da[7];
	memcpy(da, a1, 6);
	da[6] = 0;
	mgmt(fd, 0x0014, 0, da, 7, rp, &n);
	for (int i = 0; i < 30 && conn_of(0, a1, &c) == 0; i++)
		usleep(100000);
	printf("debugfs: a link's directory once it is gone: %s\n", stat(path, &st) == 0 ? "still there" : "gone");

	/* The static address is chosen while the controller is down; Device
	 * Under Test mode only while it is up. */
	printf("debugfs: force_static_address while up: %s\n", strerror(dbg_write(dir, "force_static_address", "Y")));
	printf("debugfs: dut_mode N while up: %s\n", strerror(dbg_write(dir, "dut_mode", "N")));
	printf("debugfs: dut_mode Y while up: %s, reads %s", strerror(dbg_write(dir, "dut_mode", "Y")),
	       dbg_read(dir, "dut_mode"));
	printf("debugfs: dut_mode N while up: %s, reads %s", strerror(dbg_write(dir, "dut_mode", "N")),
	       dbg_read(dir, "dut_mode"));
	uint8_t off = 0;
	mgmt(fd, 0x0005, 0, &off, 1, rp, &n);
	printf("debugfs: dut_mode Y while down: %s\n", strerror(dbg_write(dir, "dut_mode", "Y")));
	printf("debugfs: force_static_address N while down: %s\n",
	       strerror(dbg_write(dir, "force_static_address", "N")));
	printf("debugfs: force_static_address maybe while down: %s\n",
	       strerror(dbg_write(dir, "force_static_address", "maybe")));
	CHECK(dbg_write(dir, "force_static_address", "Y") == 0 && has_line(dbg_read(dir, "force_static_address"), "Y") &&
	      dbg_write(dir, "force_static_address", "N") == 0, "force_static_address set and cleared while down");
	mgmt(fd, 0x0005, 0, &on, 1, rp, &n);

	close(fd);
	return finish("bluetooth debugfs");
}


static int part_links(const char *addr0, const char *addr1, const char *idle_file)
{
	int err;
	uint8_t a0[6], a1[6];
	str2addr(addr0, a0);
	str2addr(addr1, a1);
	int fd = hci_socket(NO_DEV, CH_CONTROL, &err), other = hci_socket(NO_DEV, CH_CONTROL, &err);
	CHECK(fd >= 0 && other >= 0, "control binds: %s", strerror(err));
	uint8_t rp[600], on = 1, off = 0;
	int n = 0;
	for (uint16_t i = 0; i < 2; i++)
		mgmt(fd, 0x0005, i, &on, 1, rp, &n);
	/* Device list commands and their errors. */
	uint8_t dev[8];
	memcpy(dev, a1, 6);
	dev[6] = 0, dev[7] = 0;
	CHECK(mgmt(fd, 0x0033, 0, dev, 8, rp, &n) == 0x0d, "add BR/EDR device to report");
	uint8_t zero[8] = { 0 };
	zero[6] = 1;
	CHECK(mgmt(fd, 0x0034, 0, zero, 7, rp, &n) == 0x0d, "remove all with type 1");
	memcpy(dev, a1, 6);
	dev[6] = 9;
	CHECK(mgmt(fd, 0x0034, 0, dev, 7, rp, &n) == 0x0d, "remove type 9");
	dev[6] = 0;
	CHECK(mgmt(fd, 0x0034, 0, dev, 7, rp, &n) == 0x0d, "remove an unlisted device");
	uint8_t cp[2 + 2 * 15];
	memset(cp, 0, sizeof cp);
	cp[0] = 2;
	CHECK(mgmt(fd, 0x0035, 0, cp, 2 + 15, rp, &n) == 0x0d, "connection parameters: length disagrees");
	cp[0] = 0xff, cp[1] = 0xff;
	CHECK(mgmt(fd, 0x0035, 0, cp, 2, rp, &n) == 0x0d, "connection parameters: count too big");
	cp[0] = 2, cp[1] = 0;
	/* Minimum 6, maximum 6, latency 0, timeout 10; then maximum 80 with timeout 10. */
	for (int i = 0; i < 2; i++) {
		uint8_t *e = cp + 2 + 15 * i;
		memcpy(e, a1, 6);
		e[6] = 1, e[7] = 6, e[9] = i ? 80 : 6, e[13] = 10;
	}
	CHECK(mgmt(fd, 0x0035, 0, cp, sizeof cp, rp, &n) == 0, "connection parameters loaded");

	/* hci0 not connectable: hci1 is refused, until it is on the white list. */
	CHECK(mgmt(fd, 0x0007, 0, &off, 1, rp, &n) == 0 && !(le32(rp) & 2), "hci0 not connectable");
	int mon = hci_socket(NO_DEV, CH_MONITOR, &err);
	CHECK(mon >= 0, "monitor: %s", strerror(err));
	int ls = l2_listen(a0, 0x1003);
	CHECK(ls >= 0, "listener on hci0");
	int s = l2_connect(1, a1, a0, 0x1003);
	CHECK(s < 0, "refused while not connectable: %s", s < 0 ? strerror(-s) : "connected");
	if (s >= 0)
		close(s);
	memcpy(dev, a1, 6);
	dev[6] = 0, dev[7] = 1;
	CHECK(mgmt(fd, 0x0033, 0, dev, 8, rp, &n) == 0 && n == 7, "device added");
	CHECK(mgmt_event_seen(other, 0x001a, 0, 2000), "the other socket hears it");
	s = l2_connect(1, a1, a0, 0x1003);
	CHECK(s >= 0, "white-listed device comes in: %s", s < 0 ? strerror(-s) : "");
	int as = ls >= 0 ? accept(ls, NULL, NULL) : -1;
	CHECK(as >= 0, "accepted: %s", strerror(errno));

	/* hci0 asks to be master of the links it accepts (link mode master)
	 * when it takes the call. */
	uint8_t p[32];
	int l = command_seen(mon, 0, 0x0409, p, 3000);
	CHECK(l == 7 && !memcmp(p, a1, 6) && p[6] == 0x00, "accepted as master: %d bytes role %u", l, l == 7 ? p[6] : 9);
	struct conn_rec c, c1;
	CHECK(conn_of(0, a1, &c) == 0 && c.state == 1 && !c.out, "hci0's link: state %u out %u", c.state, c.out);
	CHECK(conn_of(1, a0, &c1) == 0 && c1.out && (c1.link_mode & 1), "hci1's link: out %u mode 0x%x", c1.out,
	      c1.link_mode);
	uint8_t noone[6] = { 1, 2, 3, 4, 5, 6 };
	char path[64];
	snprintf(path, sizeof path, "/sys/class/bluetooth/hci0:%u", c.handle);
	CHECK(access(path, F_OK) == 0, "%s: %s", path, strerror(errno));
	snprintf(path, sizeof path, "/sys/class/bluetooth/hci1:%u", c1.handle);
	CHECK(access(path, F_OK) == 0, "%s: %s", path, strerror(errno));
	struct conn_rec none;
	CHECK(conn_of(0, noone, &none) < 0 && errno == ENOENT, "no link to an unknown address: %s", strerror(errno));
	memcpy(dev, a1, 6);
	dev[6] = 0;
	int st = mgmt(fd, 0x0031, 0, dev, 7, rp, &n);
	CHECK(st == 0 && n == 10 && !memcmp(rp, a1, 6), "connection information: status 0x%02x", st);
	printf("links: rssi %d tx power %d max %d\n", (int8_t)rp[7], (int8_t)rp[8], (int8_t)rp[9]);
	uint8_t first[10];
	memcpy(first, rp, 10);
	CHECK(mgmt(fd, 0x0031, 0, dev, 7, rp, &n) == 0 && !memcmp(rp, first, 10), "cached within the age");
	dev[6] = 3;
	CHECK(mgmt(fd, 0x0031, 0, dev, 7, rp, &n) == 0x0d && n == 10, "type 3");
	dev[6] = 1;
	CHECK(mgmt(fd, 0x0031, 0, dev, 7, rp, &n) == 0x02, "no LE link");
	CHECK(mgmt(fd, 0x0032, 0, dev, 7, rp, &n) == 0x0d && n == 17, "clock of an LE address");
	dev[6] = 0;
	st = mgmt(fd, 0x0032, 0, dev, 7, rp, &n);
	CHECK(st == 0 && n == 17, "clock information: status 0x%02x, %d bytes", st, n);
	printf("links: local clock 0x%x piconet clock 0x%x accuracy %u\n", le32(rp + 7), le32(rp + 11), le16(rp + 15));
	zero[6] = 0;
	st = mgmt(fd, 0x0032, 0, zero, 7, rp, &n);
	CHECK(st == 0 && n == 17 && !le32(rp + 11), "local clock only: status 0x%02x %d bytes piconet 0x%x", st, n, le32(rp + 11));
	st = mgmt(fd, 0x0020, 0, NULL, 0, rp, &n);
	CHECK(st == 0 && (n == 32 || n == 64), "local OOB data: status 0x%02x, %d bytes", st, n);

	/* The idle time-out is off (0) or from half a second to an hour. */
	static const struct { const char *v; int err; } idle[] = {
		{ "1", EINVAL }, { "499", EINVAL }, { "3600001", EINVAL }, { "4294967296", EINVAL },
		{ "18446744073709551616", ERANGE },
		{ "3600000", 0 }, { "0", 0 },
	};
	for (unsigned i = 0; i < sizeof idle / sizeof idle[0]; i++) {
		int e = put_file(idle_file, idle[i].v);
		char back[16] = "";
		FILE *r = fopen(idle_file, "r");
		if (r && !fgets(back, sizeof back, r))
			back[0] = 0;
		if (r)
			fclose(r);
		CHECK(e == idle[i].err && (e || atol(back) == atol(idle[i].v)), "idle timeout %s: %s, reads %s",
		      idle[i].v, strerror(e), back);
	}
	/* Idle for a while, the link is put to sniff mode with the
	 * controller's intervals (80 and 800 slots). */
	FILE *f = fopen(idle_file, "w");
	CHECK(f && fprintf(f, "500\n") > 0 && !fclose(f), "idle timeout set");
	uint8_t ping[4] = { 1, 2, 3, 4 };
	struct pollfd pf = { s, POLLIN, 0 };
	CHECK(write(as, ping, sizeof ping) == sizeof ping && poll(&pf, 1, 3000) == 1 && read(s, p, sizeof p) == 4,
	      "data crosses");
	long long t0 = now_ms();
	l = command_seen(mon, 0, 0x0803, p, 4000);
	CHECK(l == 10 && le16(p) == c.handle && le16(p + 2) == 800 && le16(p + 4) == 80 && le16(p + 6) == 4 &&
	      le16(p + 8) == 1 && now_ms() - t0 >= 400,
	      "sniff mode asked after %lld ms: %d bytes", now_ms() - t0, l);
	/* The emulator refuses sniff mode: the link stays active. */
	CHECK(write(as, ping, sizeof ping) == sizeof ping && poll(&pf, 1, 3000) == 1 && read(s, p, sizeof p) == 4,
	      "the link still carries data");
	f = fopen(idle_file, "w");
	if (f)
		fprintf(f, "0\n"), fclose(f);
	close(mon);
	if (as >= 0)
		close(as);
	if (s >= 0)
		close(s);
	if (ls >= 0)
		close(ls);
	/* All devices removed: the other socket hears which. */
	zero[6] = 0;
	CHECK(mgmt(fd, 0x0034, 0, zero, 7, rp, &n) == 0, "remove all");
	CHECK(mgmt_event_seen(other, 0x001b, 0, 2000), "device removed heard");
	CHECK(mgmt(fd, 0x0007, 0, &on, 1, rp, &n) == 0, "hci0 connectable again");
	close(fd);
	close(other);
	return finish("bluetooth links");
}

/* The mode, identity, device-list and configuration commands' errors and
 * limits on controller IDX (powered off, then on), each against the
 * status the protocol defines; a second socket hears the blocks. */
struct cmd_case {
	const char *what;
	int powered;
	uint16_t op;
	uint16_t len;
	uint8_t p[72];
	int status;
};

static int part_cmds(uint16_t idx)
{
	static const struct cmd_case cases[] = {
		{ "fast connectable 2", 0, 0x0008, 1, { 2 }, 0x0d },
		{ "fast connectable while off", 0, 0x0008, 1, { 1 }, 0x0f },
		{ "link security 2", 0, 0x000a, 1, { 2 }, 0x0d },
		{ "link security while off", 0, 0x000a, 1, { 1 }, 0x00 },
		{ "link security off", 0, 0x000a, 1, { 0 }, 0x00 },
		{ "BR/EDR 2", 0, 0x002a, 1, { 2 }, 0x0d },
		{ "BR/EDR on as it is", 0, 0x002a, 1, { 1 }, 0x00 },
		{ "debug keys 3", 0, 0x002e, 1, { 3 }, 0x0d },
		{ "debug keys on", 0, 0x002e, 1, { 1 }, 0x00 },
		{ "debug keys off", 0, 0x002e, 1, { 0 }, 0x00 },
		{ "static address top byte 0xbf", 0, 0x002b, 6, { 1, 2, 3, 4, 5, 0xbf }, 0x0d },
		{ "static address all ones", 0, 0x002b, 6, { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff }, 0x0d },
		{ "static address C0:..", 0, 0x002b, 6, { 0, 0, 0, 0, 0, 0xc0 }, 0x00 },
		{ "static address cleared", 0, 0x002b, 6, { 0 }, 0x00 },
		{ "scan interval 4 window 4", 0, 0x002c, 4, { 4, 0, 4, 0 }, 0x00 },
		{ "scan window past interval", 0, 0x002c, 4, { 4, 0, 5, 0 }, 0x0d },
		{ "scan interval 3", 0, 0x002c, 4, { 3, 0, 3, 0 }, 0x0d },
		{ "scan interval 0x4001", 0, 0x002c, 4, { 1, 0x40, 4, 0 }, 0x0d },
		{ "scan default again", 0, 0x002c, 4, { 0x60, 0, 0x30, 0 }, 0x00 },
		{ "OOB data of 40 bytes", 0, 0x0021, 40, { 1 }, 0x0d },
		{ "P-192 OOB data for LE", 0, 0x0021, 39, { 1, 2, 3, 4, 5, 6, 1, 9 }, 0x0d },
		{ "P-192 OOB data", 0, 0x0021, 39, { 1, 2, 3, 4, 5, 6, 0, 9 }, 0x00 },
		{ "OOB data both curves", 0, 0x0021, 71, { 1, 2, 3, 4, 5, 7, 0, 9 }, 0x00 },
		{ "OOB removed", 0, 0x0022, 7, { 1, 2, 3, 4, 5, 6, 0 }, 0x00 },
		{ "OOB removed twice", 0, 0x0022, 7, { 1, 2, 3, 4, 5, 6, 0 }, 0x0d },
		{ "OOB removal of LE", 0, 0x0022, 7, { 1, 2, 3, 4, 5, 6, 1 }, 0x0d },
		{ "all OOB removed", 0, 0x0022, 7, { 0 }, 0x00 },
		{ "confirm name outside discovery", 0, 0x0025, 8, { 1, 2, 3, 4, 5, 6, 0, 1 }, 0x03 },
		{ "block type 3", 0, 0x0026, 7, { 1, 2, 3, 4, 5, 6, 3 }, 0x0d },
		{ "block", 0, 0x0026, 7, { 1, 2, 3, 4, 5, 6, 0 }, 0x00 },
		{ "block twice", 0, 0x0026, 7, { 1, 2, 3, 4, 5, 6, 0 }, 0x03 },
		{ "unblock", 0, 0x0027, 7, { 1, 2, 3, 4, 5, 6, 0 }, 0x00 },
		{ "unblock twice", 0, 0x0027, 7, { 1, 2, 3, 4, 5, 6, 0 }, 0x0d },
		{ "external config 2", 0, 0x0038, 1, { 2 }, 0x0d },
		{ "external config unsupported", 0, 0x0038, 1, { 1 }, 0x0c },
		{ "public address zero", 0, 0x0039, 6, { 0 }, 0x0d },
		{ "public address unsupported", 0, 0x0039, 6, { 1 }, 0x0c },
		{ "service discovery while off", 0, 0x003a, 4, { 1, 0x80, 0, 0 }, 0x0f },
		{ "stop discovery with none running", 0, 0x0024, 1, { 1 }, 0x0b },
		{ "fast connectable on", 1, 0x0008, 1, { 1 }, 0x00 },
		{ "fast connectable off", 1, 0x0008, 1, { 0 }, 0x00 },
		{ "BR/EDR off while on", 1, 0x002a, 1, { 0 }, 0x0b },
		{ "static address while on", 1, 0x002b, 6, { 0, 0, 0, 0, 0, 0xc0 }, 0x0b },
		{ "external config while on", 1, 0x0038, 1, { 1 }, 0x0b },
		{ "public address while on", 1, 0x0039, 6, { 1 }, 0x0b },
		{ "service discovery 1 UUID in 19 bytes", 1, 0x003a, 19, { 1, 0x80, 1, 0 }, 0x0d },
		{ "service discovery 4096 UUIDs", 1, 0x003a, 4, { 1, 0x80, 0, 0x10 }, 0x0d },
		{ "high speed off while on", 1, 0x000c, 1, { 0 }, 0x0b },
		{ "discovery of type 2", 1, 0x0023, 1, { 2 }, 0x0d },
		{ "inquiry", 1, 0x0023, 1, { 1 }, 0x00 },
		{ "a second discovery", 1, 0x0023, 1, { 1 }, 0x0a },
		{ "confirm name of a device not found", 1, 0x0025, 8, { 1, 2, 3, 4, 5, 6, 0, 1 }, 0x0d },
		{ "stop discovery of another type", 1, 0x0024, 1, { 6 }, 0x0d },
		{ "stop the inquiry", 1, 0x0024, 1, { 1 }, 0x00 },
	};
	int err;
	int fd = hci_socket(NO_DEV, CH_CONTROL, &err), other = hci_socket(NO_DEV, CH_CONTROL, &err);
	CHECK(fd >= 0 && other >= 0, "control binds: %s", strerror(err));
	uint8_t rp[600];
	int n = 0, powered = -1;
	for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		const struct cmd_case *c = &cases[i];
		if (c->powered != powered) {
			uint8_t v = (uint8_t)c->powered, on = 1;
			CHECK(mgmt(fd, 0x0005, idx, &v, 1, rp, &n) == 0, "power %d", c->powered);
			if (c->powered) {
				/* Simple pairing first: high speed needs it; fast
				 * connectable needs connectable. */
				CHECK(mgmt(fd, 0x0007, idx, &on, 1, rp, &n) == 0, "connectable");
				CHECK(mgmt(fd, 0x000b, idx, &on, 1, rp, &n) == 0, "simple pairing");
				CHECK(mgmt(fd, 0x000c, idx, &on, 1, rp, &n) == 0, "high speed");
			} else {
				CHECK(mgmt(fd, 0x000d, idx, &on, 1, rp, &n) == 0, "LE on");
			}
			powered = c->powered;
		}
		int st = mgmt(fd, c->op, idx, c->p, c->len, rp, &n), want = c->status;
		CHECK(st == want, "%s: status 0x%02x, want 0x%02x", c->what, st, want);
		if (c->op == 0x0026 && want == 0)
			CHECK(mgmt_event_seen(other, 0x0014, idx, 1000), "the other socket hears the block");
		if (c->op == 0x0027 && want == 0)
			CHECK(mgmt_event_seen(other, 0x0015, idx, 1000), "the other socket hears the unblock");
		if (!strcmp(c->what, "debug keys on"))
			CHECK(st == 0 && n == 4 && (le32(rp) & 0x1000), "debug-keys setting 0x%x", n == 4 ? le32(rp) : 0);
		if (!strcmp(c->what, "fast connectable on"))
			CHECK(st == 0 && n == 4 && (le32(rp) & 0x4), "fast-connectable setting 0x%x", n == 4 ? le32(rp) : 0);
	}
	/* Simple pairing turned off while powered down takes high speed,
	 * which needs it, with it. */
	{
		uint8_t on = 1, off = 0;
		CHECK(mgmt(fd, 0x0005, idx, &off, 1, rp, &n) == 0 && mgmt(fd, 0x000b, idx, &on, 1, rp, &n) == 0 &&
			      mgmt(fd, 0x000c, idx, &on, 1, rp, &n) == 0 && (le32(rp) & 0x100),
		      "high speed on while off");
		CHECK(mgmt(fd, 0x000b, idx, &off, 1, rp, &n) == 0 && n == 4 && !(le32(rp) & 0x140),
		      "simple pairing off while off: settings 0x%x", n == 4 ? le32(rp) : 0);
		CHECK(mgmt(fd, 0x000b, idx, &on, 1, rp, &n) == 0 && mgmt(fd, 0x000c, idx, &on, 1, rp, &n) == 0 &&
			      mgmt(fd, 0x0005, idx, &on, 1, rp, &n) == 0,
		      "back on");
	}
	close(other);
	close(fd);
	return finish("bluetooth cmds");
}

/* Background scanning on IDX for ADDR (LE public): reported while no
 * discovery runs (passive scan with the interval and window set), then
 * connected as soon as it advertises. */
static int part_bgscan(uint16_t idx, const char *addr)
{
	int err;
	int fd = hci_socket(NO_DEV, CH_CONTROL, &err), mon = hci_socket(NO_DEV, CH_MONITOR, &err);
	CHECK(fd >= 0 && mon >= 0, "control and monitor binds: %s", strerror(err));
	uint8_t rp[600], p[32];
	int n = 0;
	const uint8_t params[4] = { 0x00, 0x01, 0x40, 0x00 };
	CHECK(mgmt(fd, 0x002c, idx, params, 4, rp, &n) == 0, "scan parameters");
	uint8_t dev[8];
	str2addr(addr, dev);
	dev[6] = 1, dev[7] = 0;  /* report */
	CHECK(mgmt(fd, 0x0033, idx, dev, 8, rp, &n) == 0, "add device to report");
	int l = command_seen(mon, idx, 0x200b, p, 3000);
	CHECK(l == 7 && p[0] == 0 && le16(p + 1) == 0x0100 && le16(p + 3) == 0x0040,
	      "passive scan parameters (%d bytes: type %u interval 0x%x window 0x%x)", l, p[0], le16(p + 1), le16(p + 3));
	uint8_t buf[600], ad[64];
	int found = 0, ad_len = 0;
	long long end = now_ms() + 5000;
	while (!found && now_ms() < end) {
		int k = next_packet(fd, buf, sizeof buf, 1000);
		if (k >= 20 && le16(buf) == 0x0012 && !memcmp(buf + 6, dev, 6) && buf[12] == 1) {
			found = 1;
			ad_len = le16(buf + 18) <= sizeof ad && k >= 20 + le16(buf + 18) ? le16(buf + 18) : 0;
			memcpy(ad, buf + 20, ad_len);
		}
	}
	CHECK(found, "reported without discovery");
	dev[7] = 2;  /* always connect */
	CHECK(mgmt(fd, 0x0033, idx, dev, 8, rp, &n) == 0, "add device to connect");
	int connected = 0, same_ad = 0;
	end = now_ms() + 5000;
	while (!connected && now_ms() < end) {
		int k = next_packet(fd, buf, sizeof buf, 1000);
		if (k >= 19 && le16(buf) == 0x000b && !memcmp(buf + 6, dev, 6)) {
			connected = 1;
			/* The advertising it connected on comes as the link's data. */
			same_ad = ad_len && le16(buf + 17) == ad_len && k >= 19 + ad_len && !memcmp(buf + 19, ad, ad_len);
		}
	}
	CHECK(connected, "connected on its advertising");
	printf("bgscan: %s reported, then connected\n", addr);
	printf("bgscan: connected with %s advertising data\n", same_ad ? "its" : "other");
	CHECK(mgmt(fd, 0x0034, idx, dev, 7, rp, &n) == 0, "remove device");
	mgmt(fd, 0x0014, idx, dev, 7, rp, &n);
	const uint8_t defaults[4] = { 0x60, 0, 0x30, 0 };
	CHECK(mgmt(fd, 0x002c, idx, defaults, 4, rp, &n) == 0, "scan parameters back");
	close(mon);
	close(fd);
	return finish("bluetooth bgscan");
}

/* Out-of-band pairing data for hci0 (ADDR0) handed to hci1: when hci1
 * pages hci0 to pair, its IO capability reply says it holds data for
 * hci0. (The emulator's own local values are all zero, which stands for
 * none: values of our own stand in; the emulator never asks for them.) */
static int part_oob(const char *addr0, const char *addr1)
{
	int err;
	int fd = hci_socket(NO_DEV, CH_CONTROL, &err), mon = hci_socket(NO_DEV, CH_MONITOR, &err);
	CHECK(fd >= 0 && mon >= 0, "control and monitor binds: %s", strerror(err));
	uint8_t rp[600], on = 1;
	int n = 0;
	for (uint16_t i = 0; i < 2; i++) {
		CHECK(mgmt(fd, 0x0005, i, &on, 1, rp, &n) == 0, "power %u", i);
		CHECK(mgmt(fd, 0x000b, i, &on, 1, rp, &n) == 0, "simple pairing %u", i);
		CHECK(mgmt(fd, 0x0009, i, &on, 1, rp, &n) == 0, "bondable %u", i);
		CHECK(mgmt(fd, 0x0007, i, &on, 1, rp, &n) == 0, "connectable %u", i);
		/* No key left from earlier pairings: this one asks the IO capability. */
		uint8_t un[8] = { 0 };
		str2addr(i ? addr0 : addr1, un);
		un[7] = 1;
		mgmt(fd, 0x001b, i, un, 8, rp, &n);
	}
	CHECK(mgmt(fd, 0x0020, 0, NULL, 0, rp, &n) == 0 && n >= 32, "local OOB data (%d bytes)", n);
	uint8_t add[39];
	str2addr(addr0, add);
	add[6] = 0;
	for (int i = 0; i < 32; i++)
		add[7 + i] = (uint8_t)(i * 7 + 1);
	CHECK(mgmt(fd, 0x0021, 1, add, sizeof add, rp, &n) == 0, "hci1 holds hci0's data");
	uint8_t pair[8];
	memcpy(pair, add, 7);
	pair[7] = 0x03;
	uint8_t cmd[6 + 8] = { 0x19, 0, 1, 0, 8, 0 };
	memcpy(cmd + 6, pair, 8);
	CHECK(write(fd, cmd, sizeof cmd) == sizeof cmd, "pair: %s", strerror(errno));
	int said = -1;
	uint8_t buf[600];
	long long end = now_ms() + 5000;
	while (said < 0 && now_ms() < end) {
		struct pollfd p[2] = { { fd, POLLIN, 0 }, { mon, POLLIN, 0 } };
		if (poll(p, 2, 500) <= 0)
			continue;
		if (p[1].revents & POLLIN) {
			int k = (int)read(mon, buf, sizeof buf);
			/* hci1's IO capability reply. */
			if (k >= 18 && le16(buf) == 2 && le16(buf + 2) == 1 && le16(buf + 6) == 0x042b)
				said = buf[9 + 7];
		}
		if (p[0].revents & POLLIN) {
			int k = (int)read(fd, buf, sizeof buf);
			/* hci0's user says yes if asked. */
			if (k >= 13 && le16(buf) == 0x000f && le16(buf + 2) == 0) {
				uint8_t yes[6 + 7] = { 0x1c, 0, 0, 0, 7, 0 };
				memcpy(yes + 6, buf + 6, 7);
				write(fd, yes, sizeof yes);
			}
		}
	}
	CHECK(said == 1, "hci1's IO capability reply: OOB data present %d", said);
	printf("oob: hci1 offers out-of-band data: %d\n", said);
	uint8_t unpair[8];
	memcpy(unpair, add, 7);
	unpair[7] = 1;
	mgmt(fd, 0x001a, 1, unpair, 7, rp, &n);
	mgmt(fd, 0x001b, 1, unpair, 8, rp, &n);
	CHECK(mgmt(fd, 0x0022, 1, add, 7, rp, &n) == 0, "data removed");
	close(mon);
	close(fd);
	return finish("bluetooth oob");
}

/* What a power-off through the management interface met on its way. */
struct off_seen {
	int status;     /* the set-powered answer's, -1 for none */
	long long ms;   /* until that answer */
	int reason;     /* the other side's Disconnection Complete reason, or -1 */
	int discovery_off; /* a discovering-off event for idx came */
};

/* Powers controller idx off on control socket fd; `raw` (or -1) is the
 * other controller's raw socket, filtered to Disconnection Complete. */
static void power_off_watch(int fd, uint16_t idx, int raw, struct off_seen *s)
{
	uint8_t cmd[7] = { 0x05, 0x00, (uint8_t)idx, (uint8_t)(idx >> 8), 1, 0, 0 }, buf[600];
	memset(s, 0, sizeof *s);
	s->status = s->reason = -1;
	long long t0 = now_ms(), end = t0 + 15000;
	if (write(fd, cmd, sizeof cmd) != sizeof cmd)
		return;
	while (s->status < 0 && now_ms() < end) {
		struct pollfd p[2] = { { raw, POLLIN, 0 }, { fd, POLLIN, 0 } };
		if (poll(p, 2, (int)(end - now_ms())) < 1)
			break;
		/* The other side's event first when both are there. */
		int n;
		if (raw >= 0 && (p[0].revents & POLLIN) && (n = (int)read(raw, buf, sizeof buf)) >= 7 && buf[1] == 0x05)
			s->reason = buf[6];
		if (!(p[1].revents & POLLIN) || (n = (int)read(fd, buf, sizeof buf)) < 6 || le16(buf + 2) != idx)
			continue;
		if (le16(buf) == 0x0013 && n >= 8 && !buf[7])
			s->discovery_off = 1;
		if ((le16(buf) == 1 || le16(buf) == 2) && n >= 9 && le16(buf + 6) == 0x0005) {
			s->status = buf[8];
			s->ms = now_ms() - t0;
		}
	}
	/* hci1's own event travels through its controller and its own queue,
	 * which owe nothing to hci0's answer: it may come just after. */
	for (long long until = now_ms() + 2000; raw >= 0 && s->reason < 0 && now_ms() < until;) {
		struct pollfd p = { raw, POLLIN, 0 };
		int n;
		if (poll(&p, 1, (int)(until - now_ms())) < 1)
			break;
		if ((n = (int)read(raw, buf, sizeof buf)) >= 7 && buf[1] == 0x05)
			s->reason = buf[6];
	}
}

/* hci0 powered off with an L2CAP channel open to hci1 and an inquiry
 * running: the link is ended for the power-off, which hci1 hears (reason
 * 0x15, not a lost link's timeout), the discovery is reported stopped, and hci0 goes down as
 * soon as its link has, well before the 5 s fallback. */
static int part_poweroff(const char *addr0, const char *addr1)
{
	int err;
	uint8_t a0[6], a1[6], rp[300], on = 1, type = 1;
	str2addr(addr0, a0);
	str2addr(addr1, a1);
	int fd = hci_socket(NO_DEV, CH_CONTROL, &err), raw = hci_socket(1, CH_RAW, &err), n = 0;
	int mon = hci_socket(NO_DEV, CH_MONITOR, &err);
	struct ufilter f = { 1u << 4, { 1u << 0x05, 0 }, 0, 0 };
	CHECK(fd >= 0 && raw >= 0 && mon >= 0 && !setsockopt(raw, 0, 2, &f, sizeof f), "sockets: %s", strerror(err));
	for (uint16_t i = 0; i < 2; i++)
		mgmt(fd, 0x0005, i, &on, 1, rp, &n);
	int lfd = l2_listen(a1, 0x1003), cfd = l2_connect(0, a0, a1, 0x1003);
	int afd = lfd >= 0 && cfd >= 0 ? accept(lfd, NULL, NULL) : -1;
	CHECK(afd >= 0, "channel to hci1: %s", strerror(cfd < 0 ? -cfd : errno));
	CHECK(mgmt(fd, 0x0023, 0, &type, 1, rp, &n) == 0, "inquiry started");
	struct off_seen s;
	power_off_watch(fd, 0, raw, &s);
	CHECK(s.status == 0, "power-off answered: %d", s.status);
	printf("poweroff: hci1 heard reason 0x%02x\n", s.reason & 0xff);
	printf("poweroff: discovery %s\n", s.discovery_off ? "stopped" : "still on");
	/* In the order hci0 was sent them. */
	uint8_t p[32];
	int cancel = command_seen(mon, 0, 0x0402, p, 1000) == 0;
	int disc = command_seen(mon, 0, 0x0406, p, 1000) == 3 ? p[2] : -1;
	printf("poweroff: hci0 sent %sDisconnect reason 0x%02x\n", cancel ? "Inquiry Cancel, then " : "", disc & 0xff);
	printf("poweroff: down %s 5 s\n", s.ms < 5000 ? "within" : "after");
	printf("bench: power-off with a link %lld ms\n", s.ms);
	CHECK(mgmt(fd, 0x0005, 0, &on, 1, rp, &n) == 0, "powered on again");
	close(cfd);
	close(afd);
	close(lfd);
	close(mon);
	close(raw);
	close(fd);
	return finish("bluetooth poweroff");
}

/* hci0 brought up again with `buffers` ACL buffers and `le_buffers` LE
 * ones (0: LE links share the ACL buffers). */
static int scripted_buffers(int buffers, int le_buffers, int how)
{
	uint8_t cfg[4] = { (uint8_t)buffers, (uint8_t)(buffers >> 8), (uint8_t)how, (uint8_t)le_buffers }, rp[256];
	int err, raw = hci_socket(NO_DEV, CH_RAW, &err);
	int bad = raw < 0 || hci_cmd(0, 0xfc03, cfg, 4, rp, sizeof rp) < 1 || ioctl(raw, 0x800448CA, 0) ||
		  ioctl(raw, DEVUP, 0);
	err = errno;
	if (raw >= 0)
		close(raw);
	return bad ? -err : 0;
}

/* Link i to one of the scripted controller's devices: a connectionless
 * channel over BR/EDR, or the attribute channel over LE. */
static int scripted_link(int i, int le)
{
	struct sa_l2 a = { AF_BT, 0x1001, { (uint8_t)(i + 1), 0x5b, 0x5a, 0x5a, 0x5a, 0x5a }, 0, 0, 0 };
	struct sa_l2 l = { AF_BT, 0, { (uint8_t)(i + 1), 0x5c, 0x5a, 0x5a, 0x5a, 0x5a }, 4, 1, 0 };
	struct sa_l2 att = { AF_BT, 0, { 0 }, 4, 1, 0 };
	int fd = socket(AF_BT, le ? SOCK_SEQPACKET : SOCK_DGRAM, 0);
	if (fd >= 0 && (!le || !bind(fd, (struct sockaddr *)&att, sizeof att)) &&
	    !connect(fd, le ? (struct sockaddr *)&l : (struct sockaddr *)&a, sizeof a))
		return fd;
	int e = errno;
	if (fd >= 0)
		close(fd);
	return -e;
}

/* Several links at once sharing the controller's buffers: the scripted
 * controller counts what arrives on each link and how many packets it
 * holds; the verdict is its report. */
static int part_sched(int how, int buffers, int links, int packets, int le)
{
	uint8_t rp[256];
	int e = scripted_buffers(buffers, 0, how);
	if (e) {
		printf("sched: set-up failed: %s\n", strerror(-e));
		return 1;
	}
	int fds[8];
	for (int i = 0; i < links && i < 8; i++) {
		if ((fds[i] = scripted_link(i, le)) < 0) {
			printf("sched: link %d: %s\n", i, strerror(-fds[i]));
			return 1;
		}
	}
	uint8_t n[2] = { (uint8_t)packets, (uint8_t)(packets >> 8) };
	hci_cmd(0, 0xfc04, n, 2, rp, sizeof rp);
	for (int i = 0; i < links; i++) {
		for (int j = 0; j < packets; j++) {
			uint8_t d[8] = { (uint8_t)i, (uint8_t)j };
			if (write(fds[i], d, sizeof d) != sizeof d) {
				printf("sched: write on link %d: %s\n", i, strerror(errno));
				return 1;
			}
		}
	}
	hci_cmd(0, 0xfc05, NULL, 0, rp, sizeof rp);
	/* Done once the counts per link add up to all that was sent. */
	int got = 0;
	for (int tries = 0; tries < 30; tries++) {
		got = hci_cmd(0, 0xfc06, NULL, 0, rp, sizeof rp - 1);
		if (got < 1)
			break;
		rp[got] = 0;
		int sum = 0;
		for (const char *c = (const char *)rp + 7; *c >= '0' && *c <= '9'; c++) {
			sum += atoi(c);
			while (*c >= '0' && *c <= '9')
				c++;
			if (*c != '+')
				break;
		}
		if (sum == links * packets)
			break;
		usleep(100000);
	}
	printf("sched: %s\n", got > 0 ? (const char *)rp + 1 : "no report");
	for (int i = 0; i < links; i++)
		close(fds[i]);
	return 0;
}

/* An LE link whose packets the controller stops completing: with its LE
 * buffers all taken, a packet 30 s on finds the link waiting still; one
 * past 45 s finds it stalled, and the link is disconnected. */
static int part_le_stall(void)
{
	uint8_t rp[256], n[2] = { 100, 0 }, d[8] = { 0 };
	int e = scripted_buffers(4, 2, 0);
	CHECK(!e, "set-up: %s", strerror(-e));
	int fd = scripted_link(0, 1), mon = hci_socket(NO_DEV, CH_MONITOR, &e);
	CHECK(fd >= 0 && mon >= 0, "LE link: %s", strerror(fd < 0 ? -fd : e));
	if (fd < 0 || mon < 0)
		return finish("bluetooth le-stall");
	hci_cmd(0, 0xfc04, n, 2, rp, sizeof rp);
	for (int i = 0; i < 3; i++)
		CHECK(write(fd, d, sizeof d) == sizeof d, "packet %d: %s", i, strerror(errno));
	struct pollfd p = { fd, 0, 0 };
	sleep(30);
	CHECK(write(fd, d, sizeof d) == sizeof d && poll(&p, 1, 1000) == 0, "still up after 30 s");
	sleep(16);
	long long t0 = now_ms();
	CHECK(write(fd, d, sizeof d) == sizeof d, "packet after 46 s: %s", strerror(errno));
	int r = poll(&p, 1, 5000);
	printf("le-stall: %s\n", r == 1 && (p.revents & POLLHUP) ? "link ended after 46 s" : "link still up");
	uint8_t cp[32];
	int l = command_seen(mon, 0, 0x0406, cp, 1000);
	printf("le-stall: disconnected with reason 0x%02x\n", l == 3 ? cp[2] : 0xff);
	printf("bench: le-stall ended %lld ms after the packet\n", now_ms() - t0);
	close(mon);
	close(fd);
	return finish("bluetooth le-stall");
}

/* Against the scripted controller, which refuses to ask a device its
 * name: a pairing's link is announced without one, and the authentication
 * it waits for is asked for all the same. */
static int part_name_refused(void)
{
	int err, mon = hci_socket(NO_DEV, CH_MONITOR, &err), fd = hci_socket(NO_DEV, CH_CONTROL, &err);
	/* Pair Device: BR/EDR address, display-yes-no. */
	uint8_t cmd[14] = { 0x19, 0x00, 0x00, 0x00, 8, 0, 0x01, 0x5e, 0x5a, 0x5a, 0x5a, 0x5a, 0x00, 0x01 }, p[32];
	CHECK(mon >= 0 && fd >= 0 && write(fd, cmd, sizeof cmd) == sizeof cmd, "pair: %s", strerror(errno));
	int name = command_seen(mon, 0, 0x0419, p, 3000);
	int auth = command_seen(mon, 0, 0x0411, p, 3000);
	printf("name-refused: name asked %s, then authentication %s\n", name == 10 ? "for" : "never",
	       auth == 2 ? "requested" : "never");
	close(fd);
	close(mon);
	return finish("bluetooth name-refused");
}

/* Against the scripted controller: LE links the box did not start take
 * the role the controller reports; the peer's parameter requests (from
 * the controller, and over L2CAP) are answered, applied and reported to
 * the management interface; a page uses the packet types set with the
 * ioctl, within what the controller can send. */
static int mgmt_event_wait(int fd, uint16_t code, uint8_t *ev, int size, int ms)
{
	uint8_t buf[600];
	long long end = now_ms() + ms;
	while (now_ms() < end) {
		int n = next_packet(fd, buf, sizeof buf, (int)(end - now_ms()));
		if (n >= 6 && le16(buf) == code) {
			int l = n - 6 < size ? n - 6 : size;
			memcpy(ev, buf + 6, l);
			return l;
		}
	}
	return -1;
}

/* Against the scripted controller, which will not read the features of a
 * link's peer (refused at once, or failed in its event): the link never
 * finishes its set-up, and the pairing that waits for it fails with the
 * controller's status instead of waiting for ever. A link whose peer's
 * name came before its features (a discovery's answer crossing the
 * set-up) asks for nothing more, yet the peer does simple pairing: the
 * authentication is asked for all the same, or the link's users wait in
 * its set-up for ever. */
static int part_features_refused(void)
{
	int err, fd = hci_socket(NO_DEV, CH_CONTROL, &err), mon = hci_socket(NO_DEV, CH_MONITOR, &err);
	CHECK(fd >= 0 && mon >= 0, "control and monitor sockets: %s", strerror(err));
	for (uint8_t dev = 1; dev <= 2; dev++) {
		/* Pair Device: 5A:5A:5A:5A:58:0N, BR/EDR, display-yes-no. */
		uint8_t cmd[14] = { 0x19, 0x00, 0x00, 0x00, 8, 0, dev, 0x58, 0x5a, 0x5a, 0x5a, 0x5a, 0x00, 0x01 }, ev[16];
		CHECK(write(fd, cmd, sizeof cmd) == sizeof cmd, "pair: %s", strerror(errno));
		int n = mgmt_event_wait(fd, 0x0001, ev, sizeof ev, 5000);
		if (n >= 3 && le16(ev) == 0x0019)
			printf("features-refused: %s: pairing failed with status 0x%02x\n",
			       dev == 1 ? "refused" : "failed", ev[2]);
		else
			printf("features-refused: %s: no answer to the pairing in 5 s\n", dev == 1 ? "refused" : "failed");
	}
	/* A plain link, as l2ping makes: with simple pairing on here, it
	 * needs authentication once the peer's features show it does simple
	 * pairing too. */
	uint8_t on = 1, rp[64];
	int rn = 0;
	mgmt(fd, 0x000b, 0, &on, 1, rp, &rn);
	struct sa_l2 a = { AF_BT, 0, { 0x03, 0x58, 0x5a, 0x5a, 0x5a, 0x5a }, 0, 0, 0 };
	int s = socket(AF_BT, SOCK_RAW, 0);
	fcntl(s, F_SETFL, O_NONBLOCK);
	CHECK(s >= 0 && (connect(s, (struct sockaddr *)&a, sizeof a) == 0 || errno == EINPROGRESS), "connect: %s",
	      strerror(errno));
	uint8_t p[32];
	int auth = command_seen(mon, 0, 0x0411, p, 3000);
	printf("features-refused: name before the features, then authentication %s\n", auth == 2 ? "requested" : "never");
	close(s);
	close(mon);
	close(fd);
	return finish("bluetooth features-refused");
}

/* Against the scripted controller: an LE pairing that agreed on 7-byte
 * keys gives the controller the short-term key's first 7 bytes and zeros
 * after them. */
static int part_smp_size(void)
{
	int err, fd = hci_socket(NO_DEV, CH_CONTROL, &err);
	CHECK(fd >= 0, "control socket: %s", strerror(err));
	uint8_t on = 1, rp[64];
	int n = 0;
	mgmt(fd, 0x000d, 0, &on, 1, rp, &n);  /* LE on */
	/* Pair Device: 5A:5A:5A:5A:5C:07, LE public, no input or output. */
	uint8_t pair[8] = { 0x07, 0x5c, 0x5a, 0x5a, 0x5a, 0x5a, 1, 0x03 };
	int st = mgmt(fd, 0x0019, 0, pair, sizeof pair, rp, &n);
	int got = hci_cmd(0, 0xfc0d, NULL, 0, rp, sizeof rp);
	printf("smp-size: paired with status 0x%02x, the controller got %s\n", st,
	       got >= 18 && rp[1] ? "the 7 bytes agreed, zeros after them" : "another key");
	CHECK(st == 0 && got >= 18 && rp[1], "pairing status 0x%02x, %d bytes back", st, got);
	if (got >= 18 && !rp[1]) {
		printf("smp-size: key");
		for (int i = 2; i < 18; i++)
			printf(" %02x", rp[i]);
		printf("\n");
	}
	close(fd);
	return finish("bluetooth smp-size");
}

/* The result of a channel request on PSM 0x1001 from the scripted
 * controller's simple-pairing device 5A:5A:5A:5A:59:ID, its link set up
 * as MODE says (0xfc0e). */
static int link_mode_result(uint8_t id, uint8_t mode)
{
	uint8_t dev[7] = { id, 0x59, 0x5a, 0x5a, 0x5a, 0x5a, mode }, rp[16];
	if (hci_cmd(0, 0xfc0e, dev, sizeof dev, rp, sizeof rp) < 1)
		return -1;
	int result = 0xffff;
	for (int i = 0; i < 30 && result == 0xffff; i++) {
		usleep(100000);
		if (hci_cmd(0, 0xfc0f, NULL, 0, rp, sizeof rp) >= 3)
			result = le16(rp + 1);
	}
	return result;
}

/* Against the scripted controller: a device doing simple pairing, whose
 * link is not encrypted, is refused a channel (security block); with
 * Secure Connections only, so is one on an AES-CCM link with a P-256 key
 * whose host does not do Secure Connections, and one whose host does is
 * let in. */
static int part_link_mode(void)
{
	int err, fd = hci_socket(NO_DEV, CH_CONTROL, &err);
	CHECK(fd >= 0, "control socket: %s", strerror(err));
	uint8_t on = 1, only = 2, off = 0, rp[64];
	int n = 0;
	CHECK(mgmt(fd, 0x000b, 0, &on, 1, rp, &n) == 0, "simple pairing on");
	CHECK(mgmt(fd, 0x0007, 0, &on, 1, rp, &n) == 0, "connectable");
	int ls = socket(AF_BT, SOCK_SEQPACKET, 0);
	struct sa_l2 b = { AF_BT, 0x1001, { 0 }, 0, 0, 0 };
	CHECK(ls >= 0 && bind(ls, (struct sockaddr *)&b, sizeof b) == 0 && listen(ls, 1) == 0, "listener: %s",
	      strerror(errno));
	printf("link-mode: a channel on an unencrypted simple-pairing link answered with result 0x%04x\n",
	       link_mode_result(0x01, 0));
	CHECK(mgmt(fd, 0x002d, 0, &only, 1, rp, &n) == 0, "Secure Connections only");
	printf("link-mode: Secure Connections only, a host without them answered with result 0x%04x\n",
	       link_mode_result(0x02, 1));
	printf("link-mode: Secure Connections only, a host with them answered with result 0x%04x\n",
	       link_mode_result(0x03, 3));
	mgmt(fd, 0x002d, 0, &off, 1, rp, &n);
	close(ls);
	mgmt(fd, 0x000b, 0, &off, 1, rp, &n);
	close(fd);
	return finish("bluetooth link-mode");
}

static int part_params(void)
{
	int err, mon = hci_socket(NO_DEV, CH_MONITOR, &err), fd = hci_socket(NO_DEV, CH_CONTROL, &err);
	CHECK(mon >= 0 && fd >= 0, "sockets: %s", strerror(err));
	uint8_t rp[64], p[32], ev[32];
	/* 5A:5A:5A:5A:5F:01 as the central's peer, :02 as the peripheral's. */
	/* The peripheral's link comes up on an interval of 80 (100 ms). */
	uint8_t peer[2][9] = { { 1, 0x5f, 0x5a, 0x5a, 0x5a, 0x5a, 0, 0x18, 0 }, { 2, 0x5f, 0x5a, 0x5a, 0x5a, 0x5a, 1, 80, 0 } };
	struct conn_rec c[2];
	for (int i = 0; i < 2; i++) {
		CHECK(hci_cmd(0, 0xfc0a, peer[i], 9, rp, sizeof rp) >= 1, "link %d", i);
		usleep(200000);
		CHECK(conn_of_type(0, peer[i], 0x80, &c[i]) == 0, "link %d: %s", i, strerror(errno));
		printf("params: link the box did not start, reported %s: %s\n", i ? "peripheral" : "central",
		       c[i].link_mode & 1 ? "central" : "peripheral");
	}
	/* One that failed (0x3e, not established) is still reported to the
	 * management interface, as any failed connection. */
	uint8_t failed[10] = { 3, 0x5f, 0x5a, 0x5a, 0x5a, 0x5a, 0, 0x18, 0, 0x3e };
	CHECK(hci_cmd(0, 0xfc0a, failed, sizeof failed, rp, sizeof rp) >= 1, "failed link");
	int nf = mgmt_event_wait(fd, 0x000d, ev, sizeof ev, 1000);
	if (nf == 8 && !memcmp(ev, failed, 6))
		printf("params: a failed link the box did not start: connect failed, type %u status 0x%02x\n", ev[6], ev[7]);
	else
		printf("params: a failed link the box did not start: not reported\n");
	/* A peripheral on an interval outside the 40-56 it wants (the
	 * controller's defaults) asks for those, keeping the link's latency
	 * and time-out. */
	CHECK(hci_cmd(0, 0xfc10, NULL, 0, rp, sizeof rp) == 9, "update request asked");
	printf("params: the peripheral on interval 80 asked for %u-%u/%u/%u\n", le16(rp + 1), le16(rp + 3), le16(rp + 5),
	       le16(rp + 7));
	/* The peripheral's L2CAP update request, to the central: answered,
	 * then the link updated and the management interface told. */
	uint8_t u[10] = { (uint8_t)c[0].handle, (uint8_t)(c[0].handle >> 8), 30, 0, 60, 0, 2, 0, 0x2c, 1 };
	CHECK(hci_cmd(0, 0xfc0c, u, 10, rp, sizeof rp) >= 1, "update request");
	int l = command_seen(mon, 0, 0x2013, p, 1000);
	printf("params: L2CAP update request %s\n",
	       l == 14 && !memcmp(p, u, 10) ? "applied with LE Connection Update" : "not applied");
	int n = mgmt_event_wait(fd, 0x001c, ev, sizeof ev, 1000);
	CHECK(n == 16 && le16(ev + 8) == 30 && le16(ev + 10) == 60 && le16(ev + 12) == 2 && le16(ev + 14) == 300,
	      "new connection parameter event for the update: %d bytes", n);
	/* The controller's parameter requests: taken within bounds, refused
	 * out of them (0x1e) and for no link (0x02). */
	struct { uint16_t handle, min, max, lat, to; } req[] = {
		{ c[0].handle, 24, 40, 0, 400 }, { c[0].handle, 50, 40, 0, 400 }, { 0x0eee, 24, 40, 0, 400 },
		{ c[1].handle, 6, 3200, 0, 401 },
	};
	for (unsigned i = 0; i < sizeof req / sizeof req[0]; i++) {
		uint8_t q[10];
		uint16_t v[5] = { req[i].handle, req[i].min, req[i].max, req[i].lat, req[i].to };
		for (int k = 0; k < 5; k++)
			q[2 * k] = (uint8_t)v[k], q[2 * k + 1] = (uint8_t)(v[k] >> 8);
		CHECK(hci_cmd(0, 0xfc0b, q, 10, rp, sizeof rp) >= 1, "request %u", i);
		uint16_t op = 0;
		l = either_seen(mon, 0, 0x2020, 0x2021, &op, p, 1000);
		if (op == 0x2020 && l == 14)
			printf("params: request %u-%u/%u/%u answered with those values: %s\n", req[i].min, req[i].max, req[i].lat,
			       req[i].to, !memcmp(p, q, 10) ? "yes" : "no");
		else if (op == 0x2021 && l == 3)
			printf("params: request %u-%u/%u/%u refused, reason 0x%02x\n", req[i].min, req[i].max, req[i].lat,
			       req[i].to, p[2]);
		else
			printf("params: request %u-%u/%u/%u not answered\n", req[i].min, req[i].max, req[i].lat, req[i].to);
		/* Told to the management interface when the box is central. */
		if (i == 0) {
			int m = mgmt_event_wait(fd, 0x001c, ev, sizeof ev, 1000);
			CHECK(m == 16 && !memcmp(ev + 1, peer[0], 6) && ev[7] == 1 && le16(ev + 8) == 24 && le16(ev + 10) == 40 &&
			      le16(ev + 12) == 0 && le16(ev + 14) == 400, "new connection parameter event: %d bytes", m);
		}
	}
	/* Packet types: a page takes what the controller can send (DM1 to
	 * DH5), or what the ioctl set. */
	static const uint16_t ptypes[] = { 0, 0x0018 };
	for (int i = 0; i < 2; i++) {
		if (ptypes[i]) {
			int raw = hci_socket(0, CH_RAW, &err);
			struct { uint16_t dev; uint32_t opt; } dr = { 0, ptypes[i] };
			CHECK(raw >= 0 && ioctl(raw, 0x800448E0, &dr) == 0, "set packet types: %s", strerror(errno));
			close(raw);
		}
		int s = socket(AF_BT, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
		struct sa_l2 a = { AF_BT, 0x1001, { (uint8_t)(0x10 + i), 0x5f, 0x5a, 0x5a, 0x5a, 0x5a }, 0, 0, 0 };
		connect(s, (struct sockaddr *)&a, sizeof a);
		int pl = command_seen(mon, 0, 0x0405, p, 2000);
		printf("params: page with packet types 0x%04x\n", pl == 13 ? le16(p + 6) : 0);
		close(s);
	}
	/* The links go: the LE ones ended here, the pages' once idle. */
	for (int i = 0; i < 2; i++) {
		uint8_t d[3] = { (uint8_t)c[i].handle, (uint8_t)(c[i].handle >> 8), 0x13 };
		hci_cmd(0, 0x0406, d, 3, rp, sizeof rp);
	}
	sleep(3);
	close(fd);
	close(mon);
	return finish("bluetooth params");
}

/* Against the scripted controller, still up only for its set-up: a
 * set-powered is answered once the controller has taken the modes
 * written on power-on (the controller slowed down so that an early
 * answer would come before any of their completions). */
/* Against the scripted controller, powered on with and without the LE
 * features whose events there are (encryption, the peer's parameter
 * requests, data length extension, extended scanner filter policies):
 * the LE event mask asks for those events (and for the P-256 ones, whose
 * commands it has), and the data lengths are read only when it has the
 * extension. */
static int part_le_mask(void)
{
	int err, fd = hci_socket(NO_DEV, CH_CONTROL, &err), mon = hci_socket(NO_DEV, CH_MONITOR, &err), n = 0;
	CHECK(fd >= 0 && mon >= 0, "sockets: %s", strerror(err));
	uint8_t rp[64], p[32], off = 0, on = 1;
	const uint8_t features[2][8] = { { 0xa3 }, { 0 } };
	for (int i = 0; i < 2; i++) {
		CHECK(hci_cmd(0, 0xfc11, features[i], 8, rp, sizeof rp) >= 1, "features set");
		mgmt(fd, 0x0005, 0, &off, 1, rp, &n);
		mgmt(fd, 0x0005, 0, &on, 1, rp, &n);
		int l = command_seen(mon, 0, 0x2001, p, 2000);
		printf("le-mask: LE features 0x%02x:", features[i][0]);
		for (int k = 0; k < l && k < 8; k++)
			printf(" %02x", p[k]);
		uint8_t q[32];
		int max = command_seen(mon, 0, 0x202f, q, 500) >= 0, def = max && command_seen(mon, 0, 0x2023, q, 500) >= 0;
		printf(", data lengths %s\n", max && def ? "read" : max ? "half read" : "not read");
	}
	close(mon);
	close(fd);
	return finish("bluetooth le-mask");
}

/* Against the scripted controller with LMP features that say "BR/EDR not
 * supported": connectable is a setting of its advertising alone, so it
 * can be switched on and off; then its usual features come back. */
static int part_le_only(void)
{
	int err, fd = hci_socket(NO_DEV, CH_CONTROL, &err), n = 0;
	CHECK(fd >= 0, "control: %s", strerror(err));
	uint8_t rp[300], off = 0, on = 1;
	const uint8_t le_only[8] = { 0xBF, 0xFE, 0xCF, 0xFE, 0xFB, 0xFF, 0x7B, 0x87 };
	const uint8_t usual[8] = { 0xBF, 0xFE, 0xCF, 0xFE, 0xDB, 0xFF, 0x7B, 0x87 };
	CHECK(hci_cmd(0, 0xfc13, le_only, 8, rp, sizeof rp) >= 1, "features set");
	mgmt(fd, 0x0005, 0, &off, 1, rp, &n);
	mgmt(fd, 0x000D, 0, &on, 1, rp, &n);
	mgmt(fd, 0x0005, 0, &on, 1, rp, &n);
	int st = mgmt(fd, 0x0007, 0, &on, 1, rp, &n);
	printf("le-only controller: connectable on: status 0x%02x, connectable %d\n", st & 0xff, !!(settings_of(fd, 0) & 0x2));
	st = mgmt(fd, 0x0007, 0, &off, 1, rp, &n);
	printf("le-only controller: connectable off: status 0x%02x, connectable %d\n", st & 0xff, !!(settings_of(fd, 0) & 0x2));
	uint8_t name[260] = "le-only";
	st = mgmt(fd, 0x000F, 0, name, sizeof name, rp, &n);
	printf("le-only controller: name set: status 0x%02x\n", st & 0xff);
	CHECK(hci_cmd(0, 0xfc13, usual, 8, rp, sizeof rp) >= 1, "features back");
	mgmt(fd, 0x0005, 0, &off, 1, rp, &n);
	mgmt(fd, 0x0005, 0, &on, 1, rp, &n);
	CHECK(mgmt(fd, 0x002A, 0, &on, 1, rp, &n) == 0, "BR/EDR back on");
	close(fd);
	return finish("bluetooth le-only");
}

/* Against the scripted controller, BR/EDR and LE on: limited discoverable
 * writes the access codes (the limited one first) and advertising flags
 * saying limited, and shows in the settings only once the controller took
 * them; a second command that changes only the time-out sends nothing. */
static int part_discoverable(void)
{
	int err, fd = hci_socket(NO_DEV, CH_CONTROL, &err), mon = hci_socket(NO_DEV, CH_MONITOR, &err), n = 0;
	CHECK(fd >= 0 && mon >= 0, "sockets: %s", strerror(err));
	uint8_t rp[300], p[64], off = 0, on = 1;
	mgmt(fd, 0x0005, 0, &off, 1, rp, &n);
	mgmt(fd, 0x000D, 0, &on, 1, rp, &n);
	mgmt(fd, 0x0005, 0, &on, 1, rp, &n);
	mgmt(fd, 0x0007, 0, &on, 1, rp, &n);
	uint8_t limited[3] = { 2, 30, 0 };
	int st = mgmt(fd, 0x0006, 0, limited, 3, rp, &n);
	int l = command_seen(mon, 0, 0x0c3a, p, 2000);
	const char *iac = l >= 4 && p[1] == 0x00 && p[2] == 0x8b && p[3] == 0x9e ? "limited first" : l >= 0 ? "other" : "none";
	int a = command_seen(mon, 0, 0x2008, p, 1000);
	int flags = a >= 4 && p[2] == 0x01 ? p[3] : -1;
	printf("discoverable: limited: status 0x%02x, discoverable %d, access codes %s, advertising flags %d\n", st & 0xff,
	       !!(settings_of(fd, 0) & 0x8), iac, flags);
	limited[1] = 60;
	st = mgmt(fd, 0x0006, 0, limited, 3, rp, &n);
	printf("discoverable: time-out only: status 0x%02x, access codes written %s\n", st & 0xff,
	       command_seen(mon, 0, 0x0c3a, p, 500) >= 0 ? "again" : "not again");
	uint8_t none[3] = { 0, 0, 0 };
	st = mgmt(fd, 0x0006, 0, none, 3, rp, &n);
	printf("discoverable: off: status 0x%02x, discoverable %d\n", st & 0xff, !!(settings_of(fd, 0) & 0x8));
	/* General discoverable for one second: when it ends the advertising
	 * data is rewritten without the discoverable flag. */
	uint8_t general[3] = { 1, 1, 0 };
	command_seen(mon, 0, 0x2008, p, 1000); /* the one of "off" */
	mgmt(fd, 0x0006, 0, general, 3, rp, &n);
	command_seen(mon, 0, 0x2008, p, 1000);
	a = command_seen(mon, 0, 0x2008, p, 3000);
	printf("discoverable: time-out: discoverable %d, advertising flags %s\n", !!(settings_of(fd, 0) & 0x8),
	       a < 0 ? "not rewritten" : a >= 4 && p[2] == 0x01 ? "kept" : "gone");
	mgmt(fd, 0x0007, 0, &off, 1, rp, &n);
	close(mon);
	close(fd);
	return finish("bluetooth discoverable");
}

/* Controller IDX brought up and down again: whether a Reset goes to the
 * controller on the way down (the reset-on-close quirk). */
static int part_close_reset(int idx)
{
	int err, raw = hci_socket(NO_DEV, CH_RAW, &err), mon = hci_socket(NO_DEV, CH_MONITOR, &err);
	CHECK(raw >= 0 && mon >= 0, "sockets: %s", strerror(err));
	uint8_t p[64];
	ioctl(raw, DEVUP, idx);
	command_seen(mon, idx, 0xffff, p, 500); /* what the bring-up sent */
	CHECK(ioctl(raw, 0x800448CA, idx) == 0, "down: %s", strerror(errno));
	printf("close-reset: hci%d reset on close: %s\n", idx, command_seen(mon, idx, 0x0c03, p, 1000) >= 0 ? "yes" : "no");
	close(mon);
	close(raw);
	return finish("bluetooth close-reset");
}

/* Against the scripted controller: pairing with an LE device gives it
 * connection parameters, which stay when the pairing is cancelled (its
 * later parameter updates are then stored). */
static int part_pair_params(void)
{
	int err, fd = hci_socket(NO_DEV, CH_CONTROL, &err), n = 0;
	CHECK(fd >= 0, "control: %s", strerror(err));
	uint8_t rp[300], on = 1;
	mgmt(fd, 0x000D, 0, &on, 1, rp, &n);
	mgmt(fd, 0x0005, 0, &on, 1, rp, &n);
	/* Pair Device with 11:22:33:44:55:66 (LE public), no input/output:
	 * its answer comes at the end, so it is not waited for here. */
	uint8_t pair[6 + 8] = { 0x19, 0x00, 0x00, 0x00, 8, 0, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 1, 3 };
	CHECK(write(fd, pair, sizeof pair) == (ssize_t)sizeof pair, "pair: %s", strerror(errno));
	int st = mgmt(fd, 0x001A, 0, pair + 6, 7, rp, &n);
	const char *list = dbg_read("/dbg/bluetooth/hci0", "device_list");
	printf("pair-params: cancelled with status 0x%02x, parameters %s\n", st & 0xff,
	       strstr(list, "11:22:33:44:55:66 (type 0)") ? "kept" : "none");
	close(fd);
	return finish("bluetooth pair-params");
}

/* Against the scripted controller, with privacy on: during an LE
 * discovery, a directed advertisement the controller hands up unresolved
 * is found when it is aimed at a private address of our own key, and
 * dropped when aimed at another key's. */
static int part_le_direct(void)
{
	int err, fd = hci_socket(NO_DEV, CH_CONTROL, &err), n = 0;
	CHECK(fd >= 0, "control socket: %s", strerror(err));
	uint8_t rp[64], off = 0, on = 1, le = 0x06, privacy[17] = { 1 }, ev[32];
	for (int i = 0; i < 16; i++)
		privacy[1 + i] = (uint8_t)(0x10 + i);
	mgmt(fd, 0x0005, 0, &off, 1, rp, &n);
	CHECK(mgmt(fd, 0x002f, 0, privacy, sizeof privacy, rp, &n) == 0, "privacy on");
	mgmt(fd, 0x0005, 0, &on, 1, rp, &n);
	CHECK(mgmt(fd, 0x0023, 0, &le, 1, rp, &n) == 0, "LE discovery started");
	for (int i = 0; i < 2; i++) {
		/* Our key, then another; the advertiser 5A:5A:5A:5A:57:0N. */
		uint8_t cmd[22];
		memcpy(cmd, privacy + 1, 16);
		cmd[0] ^= (uint8_t)i;
		const uint8_t addr[6] = { (uint8_t)(i + 1), 0x57, 0x5a, 0x5a, 0x5a, 0x5a };
		memcpy(cmd + 16, addr, 6);
		CHECK(hci_cmd(0, 0xfc12, cmd, sizeof cmd, rp, sizeof rp) >= 1, "report %d", i);
		int l = mgmt_event_wait(fd, 0x0012, ev, sizeof ev, 1000);
		printf("le-direct: aimed at %s: %s\n", i ? "another key's private address" : "our private address",
		       l >= 7 && !memcmp(ev, addr, 6) && ev[6] == 1 ? "found (LE Public)" : "not found");
	}
	mgmt(fd, 0x0024, 0, &le, 1, rp, &n);
	mgmt(fd, 0x0005, 0, &off, 1, rp, &n);
	memset(privacy, 0, sizeof privacy);
	mgmt(fd, 0x002f, 0, privacy, sizeof privacy, rp, &n);
	mgmt(fd, 0x0005, 0, &on, 1, rp, &n);
	close(fd);
	return finish("bluetooth le-direct");
}

static int part_setup_power(void)
{
	int err, fd = hci_socket(NO_DEV, CH_CONTROL, &err), n = 0, tries = 0;
	uint8_t rp[300], on = 1, slow[2] = { 200, 0 }, fast[2] = { 0, 0 }, buf[300];
	CHECK(fd >= 0, "control: %s", strerror(err));
	while (tries++ < 50 && (mgmt(fd, 0x0003, NO_DEV, NULL, 0, rp, &n) || n < 2 || !le16(rp)))
		usleep(100000);
	CHECK(!(settings_of(fd, 0) & 1), "not powered in its set-up");
	CHECK(hci_cmd(0, 0xfc08, slow, 2, rp, sizeof rp) >= 1, "controller slowed");
	int raw = hci_socket(0, CH_RAW, &err);
	struct ufilter f = { 1u << 4, { 1u << 14, 0 }, 0, 0 };
	CHECK(raw >= 0 && !setsockopt(raw, 0, 2, &f, sizeof f), "raw: %s", strerror(err));
	int st = mgmt(fd, 0x0005, 0, &on, 1, rp, &n);
	CHECK(st == 0 && n == 4 && (le32(rp) & 1), "set powered: %d", st);
	int before = 0;
	while (next_packet(raw, buf, sizeof buf, 0) >= 6)
		before++;
	printf("setup-power: answered %s the controller took its modes\n", before ? "after" : "before");
	hci_cmd(0, 0xfc08, fast, 2, rp, sizeof rp);
	close(raw);
	close(fd);
	return finish("bluetooth setup-power");
}

/* A child of deferring listener lfd for the voice link the scripted
 * controller is told to ask for from `peer`; -1 for none. */
static int sco_deferred_child(int lfd, const uint8_t *peer)
{
	uint8_t req[7], rp[32];
	memcpy(req, peer, 6);
	req[6] = 0x00;  /* SCO */
	if (hci_cmd(0, 0xfc09, req, sizeof req, rp, sizeof rp) < 1)
		return -1;
	struct pollfd pf = { lfd, POLLIN, 0 };
	return poll(&pf, 1, 3000) == 1 ? accept(lfd, NULL, NULL) : -1;
}

/* Against the scripted controller: voice links it asks for wait for the
 * listener's user (deferred set-up). The user's first read accepts one
 * with the socket's voice setting and it comes up; one closed unread is
 * refused; one left waiting is not accepted, and a power-off refuses it
 * with the power-off's reason. */
static int part_sco_defer(void)
{
	int err, fd = hci_socket(NO_DEV, CH_CONTROL, &err), mon = hci_socket(NO_DEV, CH_MONITOR, &err), n = 0;
	uint8_t rp[300], on = 1, p[32], any[6] = { 0 }, buf[8];
	const uint8_t peer1[6] = { 0x01, 0x5f, 0x5a, 0x5a, 0x5a, 0x5a }, req[6] = { 0x02, 0x5f, 0x5a, 0x5a, 0x5a, 0x5a };
	CHECK(fd >= 0 && mon >= 0, "sockets: %s", strerror(err));
	mgmt(fd, 0x0005, 0, &on, 1, rp, &n);
	int lfd = sco_socket(any);
	uint32_t defer = 1;
	CHECK(lfd >= 0 && !setsockopt(lfd, 274, 7, &defer, sizeof defer) && !listen(lfd, 2), "deferring listener: %s",
	      strerror(errno));
	int first = sco_deferred_child(lfd, peer1);
	CHECK(first >= 0, "first child: %s", strerror(errno));
	CHECK(read(first, buf, sizeof buf) == 0, "the read that accepts: %s", strerror(errno));
	int l = command_seen(mon, 0, 0x0429, p, 1000);
	struct pollfd up = { first, POLLOUT, 0 };
	int connected = poll(&up, 1, 2000) == 1 && !(up.revents & (POLLERR | POLLHUP));
	printf("sco-defer: accepted on the user's read with voice setting 0x%04x, %s\n",
	       l == 21 && !memcmp(p, peer1, 6) ? le16(p + 16) : 0xffff, connected ? "then up" : "never up");
	/* Closed before its read: refused for want of resources. */
	const uint8_t peer3[6] = { 0x03, 0x5f, 0x5a, 0x5a, 0x5a, 0x5a };
	int gone = sco_deferred_child(lfd, peer3);
	CHECK(gone >= 0, "third child: %s", strerror(errno));
	close(gone);
	l = command_seen(mon, 0, 0x042a, p, 2000);
	printf("sco-defer: closed unaccepted, refused with reason 0x%02x\n", l == 7 && !memcmp(p, peer3, 6) ? p[6] : 0xff);
	int child = sco_deferred_child(lfd, req);
	CHECK(child >= 0, "child to accept: %s", strerror(errno));
	int accepted = command_seen(mon, 0, 0x0429, p, 500) >= 0;
	struct off_seen s;
	power_off_watch(fd, 0, -1, &s);
	CHECK(s.status == 0, "power-off answered: %d", s.status);
	l = command_seen(mon, 0, 0x042a, p, 1000);
	int ok = l == 7 && !memcmp(p, req, 6);
	printf("sco-defer: %s before the user's read, then refused by the power-off with reason 0x%02x\n",
	       accepted ? "accepted" : "waiting", ok ? p[6] : 0xff);
	if (child >= 0)
		close(child);
	if (first >= 0)
		close(first);
	if (lfd >= 0)
		close(lfd);
	mgmt(fd, 0x0005, 0, &on, 1, rp, &n);
	close(mon);
	close(fd);
	return finish("bluetooth sco-defer");
}

/* Against the scripted controller, which refuses a page while its
 * inquiry runs and ends the inquiry then: the refused link waits and is
 * paged again once the inquiry completes, and its socket connects. */
static int part_parked(void)
{
	int err, raw = hci_socket(0, CH_RAW, &err), mon = hci_socket(NO_DEV, CH_MONITOR, &err);
	CHECK(raw >= 0 && mon >= 0, "sockets: %s", strerror(err));
	/* Inquiry: general LAP, 8 x 1.28 s, unlimited responses. */
	const uint8_t inq[9] = { 1, 0x01, 0x04, 5, 0x33, 0x8b, 0x9e, 8, 0 };
	uint8_t p[32];
	CHECK(write(raw, inq, sizeof inq) == sizeof inq && command_seen(mon, 0, 0x0401, p, 2000) == 5, "inquiry started");
	struct sa_l2 a = { AF_BT, 0x1001, { 0x01, 0x5d, 0x5a, 0x5a, 0x5a, 0x5a }, 0, 0, 0 };
	int fd = socket(AF_BT, SOCK_DGRAM | SOCK_NONBLOCK, 0);
	int r = fd >= 0 ? connect(fd, (struct sockaddr *)&a, sizeof a) : -1;
	CHECK(r == 0 || errno == EINPROGRESS, "connect: %s", strerror(errno));
	int pages = 0;
	while (command_seen(mon, 0, 0x0405, p, 2000) == 13)
		pages++;
	struct pollfd pf = { fd, POLLOUT, 0 };
	int up = r == 0 || (poll(&pf, 1, 3000) == 1 && !(pf.revents & (POLLERR | POLLHUP)));
	printf("parked: paged %d times, %s\n", pages, up ? "connected" : "not connected");
	if (fd >= 0)
		close(fd);
	close(mon);
	close(raw);
	return finish("bluetooth parked");
}

/* Against the scripted controller: an LE connection attempt no device
 * answers is cancelled by a power-off, which then ends at once; a link
 * whose disconnection the controller never completes holds the power-off
 * for the 5 s fallback, no longer. */
static int part_poweroff_fallback(void)
{
	int err, fd = hci_socket(NO_DEV, CH_CONTROL, &err), n = 0;
	uint8_t rp[300], on = 1;
	CHECK(fd >= 0, "control: %s", strerror(err));
	mgmt(fd, 0x0005, 0, &on, 1, rp, &n);
	struct sa_l2 att = { AF_BT, 0, { 0 }, 4, 1, 0 }, nobody = { AF_BT, 0, { 0x77, 0x44, 0x33, 0x22, 0x11, 0x00 }, 4, 1, 0 };
	int attempt = socket(AF_BT, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
	CHECK(attempt >= 0 && !bind(attempt, (struct sockaddr *)&att, sizeof att) &&
	      connect(attempt, (struct sockaddr *)&nobody, sizeof nobody) < 0 && errno == EINPROGRESS,
	      "LE attempt: %s", strerror(errno));
	struct off_seen s;
	power_off_watch(fd, 0, -1, &s);
	CHECK(s.status == 0, "power-off answered: %d", s.status);
	printf("fallback: with an LE attempt, down %s 5 s\n", s.ms < 5000 ? "within" : "after");
	close(attempt);
	mgmt(fd, 0x0005, 0, &on, 1, rp, &n);
	int link = scripted_link(0, 0);
	CHECK(link >= 0, "link: %s", strerror(-link));
	CHECK(hci_cmd(0, 0xfc07, NULL, 0, rp, sizeof rp) >= 1, "disconnections held");
	power_off_watch(fd, 0, -1, &s);
	CHECK(s.status == 0, "power-off answered: %d", s.status);
	printf("fallback: down after %lld s\n", s.ms / 1000);
	close(link);
	mgmt(fd, 0x0005, 0, &on, 1, rp, &n);
	close(fd);
	return finish("bluetooth fallback");
}

int main(int argc, char **argv)
{
	setvbuf(stdout, NULL, _IOLBF, 0);
	if (argc >= 3 && !strcmp(argv[1], "sockets"))
		return part_sockets(atoi(argv[2]));
	if (argc >= 2 && !strcmp(argv[1], "mgmt"))
		return part_mgmt();
	if (argc >= 6 && !strcmp(argv[1], "modes"))
		return part_modes((uint16_t)atoi(argv[2]), argv[3], (int)strtol(argv[4], NULL, 16),
				  (int)strtol(argv[5], NULL, 16));
	if (argc >= 6 && !strcmp(argv[1], "find"))
		return part_find((uint16_t)atoi(argv[2]), argv[3], argv[4], argv[5],
				 argc >= 7 ? (uint8_t)strtol(argv[6], NULL, 0) : 1);
	if (argc >= 3 && !strcmp(argv[1], "userchan"))
		return part_userchan((uint16_t)atoi(argv[2]));
	if (argc >= 3 && !strcmp(argv[1], "keys"))
		return part_keys(argv[2]);
	if (argc >= 4 && !strcmp(argv[1], "ltk"))
		return part_ltk(argv[2], argv[3]);
	if (argc >= 5 && !strcmp(argv[1], "key-events"))
		return part_key_events(argv[2], argv[3], atoi(argv[4]));
	if (argc >= 3 && !strcmp(argv[1], "forget-ltks"))
		return part_forget_ltks((uint16_t)atoi(argv[2]));
	if (argc >= 4 && !strcmp(argv[1], "le-seen"))
		return part_le_seen((uint16_t)atoi(argv[2]), atoi(argv[3]));
	if (argc >= 4 && !strcmp(argv[1], "privacy"))
		return part_privacy_events(argv[2], atoi(argv[3]));
	if (argc >= 4 && !strcmp(argv[1], "smp-hostile"))
		return part_smp_hostile((uint16_t)atoi(argv[2]), (uint16_t)atoi(argv[3]));
	if (argc >= 4 && !strcmp(argv[1], "sco"))
		return part_sco(argv[2], argv[3]);
	if (argc >= 3 && !strcmp(argv[1], "services"))
		return part_services((uint16_t)atoi(argv[2]));
	if (argc >= 5 && !strcmp(argv[1], "links"))
		return part_links(argv[2], argv[3], argv[4]);
	if (argc >= 3 && !strcmp(argv[1], "cmds"))
		return part_cmds((uint16_t)atoi(argv[2]));
	if (argc >= 4 && !strcmp(argv[1], "bgscan"))
		return part_bgscan((uint16_t)atoi(argv[2]), argv[3]);
	if (argc >= 4 && !strcmp(argv[1], "oob"))
		return part_oob(argv[2], argv[3]);
	if (argc >= 6 && !strcmp(argv[1], "sched"))
		return part_sched(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), argc >= 7 && !strcmp(argv[6], "le"));
	if (argc >= 2 && !strcmp(argv[1], "le-stall"))
		return part_le_stall();
	if (argc >= 4 && !strcmp(argv[1], "poweroff"))
		return part_poweroff(argv[2], argv[3]);
	if (argc >= 2 && !strcmp(argv[1], "name-refused"))
		return part_name_refused();
	if (argc >= 2 && !strcmp(argv[1], "features-refused"))
		return part_features_refused();
	if (argc >= 2 && !strcmp(argv[1], "le-direct"))
		return part_le_direct();
	if (argc >= 2 && !strcmp(argv[1], "le-mask"))
		return part_le_mask();
	if (argc >= 2 && !strcmp(argv[1], "le-only"))
		return part_le_only();
	if (argc >= 2 && !strcmp(argv[1], "discoverable"))
		return part_discoverable();
	if (argc >= 2 && !strcmp(argv[1], "pair-params"))
		return part_pair_params();
	if (argc >= 3 && !strcmp(argv[1], "close-reset"))
		return part_close_reset(atoi(argv[2]));
	if (argc >= 2 && !strcmp(argv[1], "setup-power"))
		return part_setup_power();
	if (argc >= 2 && !strcmp(argv[1], "sco-defer"))
		return part_sco_defer();
	if (argc >= 2 && !strcmp(argv[1], "smp-size"))
		return part_smp_size();
	if (argc >= 3 && !strcmp(argv[1], "debugfs"))
		return part_debugfs(argv[2]);
	if (argc >= 2 && !strcmp(argv[1], "link-mode"))
		return part_link_mode();
	if (argc >= 2 && !strcmp(argv[1], "params"))
		return part_params();
	if (argc >= 2 && !strcmp(argv[1], "parked"))
		return part_parked();
	if (argc >= 2 && !strcmp(argv[1], "fallback"))
		return part_poweroff_fallback();
	if (argc >= 4 && !strcmp(argv[1], "bench"))
		return part_bench((uint16_t)atoi(argv[2]), atoi(argv[3]));
	fprintf(stderr, "usage: bluetooth sockets N | mgmt | modes IDX NAME MAJOR MINOR | find IDX ADDR NAME CLASS\n");
	return 2;
}
