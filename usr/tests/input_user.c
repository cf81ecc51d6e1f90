/* A small input tool built against the box's own interface headers, as a
 * user writes one: it makes a keyboard with the user-level input device,
 * finds its event node by name, asks the node what it is, and reads back
 * the keys it typed, each followed by its report, and the keys held. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <uinput.h>
#include <unistd.h>

#include "check.h"

/* One process works both ends: events written to the uinput descriptor come back through the evdev
   node that find_node opens. The keys table drives the key declarations, the typing and the
   comparison at the end. Event types, keys and the device record must all be in place before
   UI_DEV_CREATE, and the node must be open before the typing starts, because an evdev reader gets
   only the events sent after its open. */
#define NAME "capture tool keyboard"
/* Counts bits from the low end of each byte: KEY_ENTER is 28, so it is bit 4 of byte 3. */
#define BIT(a, n) ((a)[(n) / 8] >> ((n) % 8) & 1)

/* The event counts in main are written as 4 * 6, so a change in the number of entries must be
   carried there. KEY_A must stay out, as main checks that the node does not list it. */
static const unsigned short keys[] = {KEY_H, KEY_I, KEY_ENTER, KEY_OK, KEY_CHANNELUP, BTN_LEFT};

static void emit(int fd, unsigned short type, unsigned short code, int value)
{
	/* The time fields start as zero; main later checks that the events read back carry a time. */
	struct input_event ev = {.type = type, .code = code, .value = value};
	CHECK(write(fd, &ev, sizeof ev) == sizeof ev, "write event %u/%u: %d", type, code, errno);
}

/* Returns an open descriptor that the caller must close, or -1. The path holds the last candidate
   tried, so it means something only on success. */
static int find_node(char *path, size_t len)
{
	DIR *d = opendir("/dev/input");
	struct dirent *e;
	int found = -1;
	while (d && (e = readdir(d)) && found < 0) {
		if (strncmp(e->d_name, "event", 5))
			continue;
		snprintf(path, len, "/dev/input/%s", e->d_name);
		int fd = open(path, O_RDONLY | O_NONBLOCK);
		char name[64] = "";
		if (fd >= 0 && ioctl(fd, EVIOCGNAME(sizeof name), name) > 0 && !strcmp(name, NAME))
			found = fd;
		else if (fd >= 0)
			close(fd);
	}
	if (d)
		closedir(d);
	return found;
}

int main(void)
{
	int ui = open("/dev/uinput", O_WRONLY | O_NONBLOCK);
	if (!CHECK(ui >= 0, "uinput: %d", errno))
		return finish("input_user");
	unsigned version = 0;
	CHECK(ioctl(ui, UI_GET_VERSION, &version) == 0 && version == UINPUT_VERSION, "version %u", version);
	CHECK(ioctl(ui, UI_SET_EVBIT, EV_KEY) == 0 && ioctl(ui, UI_SET_EVBIT, EV_SYN) == 0, "event bits: %d", errno);
	for (unsigned i = 0; i < sizeof keys / sizeof keys[0]; i++)
		CHECK(ioctl(ui, UI_SET_KEYBIT, keys[i]) == 0, "key %u: %d", keys[i], errno);
	struct uinput_user_dev dev;
	/* Zeroing also clears the absolute-axis tables in the record, which a keyboard has no use for. */
	memset(&dev, 0, sizeof dev);
	strcpy(dev.name, NAME);
	dev.id = (struct input_id){.bustype = BUS_VIRTUAL, .vendor = 0x1d6b, .product = 0x0104, .version = 1};
	CHECK(write(ui, &dev, sizeof dev) == sizeof dev, "device record: %d", errno);
	CHECK(ioctl(ui, UI_DEV_CREATE) == 0, "create: %d", errno);

	char path[300];
	int ev = -1;
	/* The node may appear some time after the create request returns, so the search is repeated
	   every 20 ms, for about a second at most. */
	for (int i = 0; i < 50 && ev < 0; i++) {
		ev = find_node(path, sizeof path);
		if (ev < 0)
			usleep(20000);
	}
	if (!CHECK(ev >= 0, "no event node named \"%s\"", NAME))
		return finish("input_user");
	int v = 0;
	struct input_id id;
	CHECK(ioctl(ev, EVIOCGVERSION, &v) == 0 && v == EV_VERSION, "protocol %#x", v);
	CHECK(ioctl(ev, EVIOCGID, &id) == 0 && id.bustype == BUS_VIRTUAL && id.vendor == 0x1d6b && id.product == 0x0104,
	      "id %04x:%04x:%04x", id.bustype, id.vendor, id.product);
	unsigned char types[EV_MAX / 8 + 1] = {0}, kb[KEY_MAX / 8 + 1] = {0};
	/* Type 0 asks for the event types themselves rather than for the codes of one type. */
	CHECK(ioctl(ev, EVIOCGBIT(0, sizeof types), types) >= 0 && BIT(types, EV_KEY) && !BIT(types, EV_REL),
	      "event types %#x", types[0]);
	CHECK(ioctl(ev, EVIOCGBIT(EV_KEY, sizeof kb), kb) >= 0, "key bits: %d", errno);
	for (unsigned i = 0; i < sizeof keys / sizeof keys[0]; i++)
		CHECK(BIT(kb, keys[i]), "key %u listed", keys[i]);
	CHECK(!BIT(kb, KEY_A), "KEY_A not listed");
	printf("input_user: %s is \"%s\"\n", path, NAME);

	for (unsigned i = 0; i < sizeof keys / sizeof keys[0]; i++) {
		emit(ui, EV_KEY, keys[i], 1);
		emit(ui, EV_SYN, SYN_REPORT, 0);
		emit(ui, EV_KEY, keys[i], 0);
		emit(ui, EV_SYN, SYN_REPORT, 0);
	}
	struct input_event got[64];
	int n = 0;
	struct pollfd pf = {.fd = ev, .events = POLLIN};
	/* A read may return fewer events than were typed, so reading goes on until 24 have come or
	   nothing arrives for 500 ms. */
	while (n < 4 * 6 && poll(&pf, 1, 500) == 1) {
		ssize_t r = read(ev, got + n, sizeof got - n * sizeof got[0]);
		if (r <= 0)
			break;
		CHECK(r % sizeof got[0] == 0, "a read of %zd bytes", r);
		n += r / sizeof got[0];
	}
	CHECK(n == 4 * 6, "%d events", n);
	/* Each key takes four slots: i = 8 is the press of keys[2], KEY_ENTER. The bound skips an
	   incomplete last group. */
	for (int i = 0; i + 3 < n; i += 4) {
		unsigned short k = keys[i / 4];
		CHECK(got[i].type == EV_KEY && got[i].code == k && got[i].value == 1 && got[i + 1].type == EV_SYN &&
			      got[i + 1].code == SYN_REPORT && got[i + 2].type == EV_KEY && got[i + 2].code == k &&
			      got[i + 2].value == 0 && got[i + 3].type == EV_SYN,
		      "key %u: %u/%u=%d then %u/%u=%d", k, got[i].type, got[i].code, got[i].value, got[i + 2].type,
		      got[i + 2].code, got[i + 2].value);
		CHECK(got[i].input_event_sec > 0 || got[i].input_event_usec > 0, "time %lu.%06lu",
		      got[i].input_event_sec, got[i].input_event_usec);
	}
	/* Asked after the reads: asking drops the queued key events, as the
	 * state it gives already holds them. */
	unsigned char down[KEY_MAX / 8 + 1];
	/* KEY_OK is left pressed, while KEY_H was released in the typing loop, so the bitmap must show
	   one and not the other. */
	emit(ui, EV_KEY, KEY_OK, 1);
	emit(ui, EV_SYN, SYN_REPORT, 0);
	CHECK(ioctl(ev, EVIOCGKEY(sizeof down), down) >= 0 && BIT(down, KEY_OK) && !BIT(down, KEY_H),
	      "OK held, H not: %d", errno);
	close(ev);
	CHECK(ioctl(ui, UI_DEV_DESTROY) == 0, "destroy: %d", errno);
	close(ui);
	return finish("input_user");
}
