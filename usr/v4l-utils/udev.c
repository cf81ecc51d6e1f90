/* The sysfs answers of libudev.h (see there). */
#include "libudev.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The handle carries only its count. Enumerations and devices ignore it, so they may outlive it. */
struct udev {
	int refs;
};

struct udev_list_entry {
	struct udev_list_entry *next;
	char *name;
};

/* Filled in order: the subsystem is set, the scan builds the list, and the list with its names
   lives until the enumeration is released. */
struct udev_enumerate {
	char subsystem[64];
	struct udev_list_entry *first;
};

/* Bounds the attributes cached per device; with all 16 slots taken, a further name gets a null
   answer. */
#define MAX_ATTRS 16

/* Owns all its strings and its parent. The getters return pointers into it, which become invalid
   when the device is released. */
struct udev_device {
	char *syspath;
	char *sysname;
	char *subsystem;
	char *devnode;
	char *uevent;           /* the uevent file, NUL between its lines */
	size_t uevent_len;
	struct udev_device *parent; /* owned: freed with the child */
	/* Set once the parent has been looked for, so that a device without one isn't searched again. */
	int parent_done;
	char *attr_name[MAX_ATTRS];
	char *attr_val[MAX_ATTRS];
};

struct udev *udev_new(void)
{
	struct udev *u = calloc(1, sizeof *u);
	if (u)
		u->refs = 1;
	return u;
}

struct udev *udev_unref(struct udev *udev)
{
	if (udev && --udev->refs == 0)
		free(udev);
	return 0;
}

struct udev_enumerate *udev_enumerate_new(struct udev *udev)
{
	(void)udev;
	return calloc(1, sizeof(struct udev_enumerate));
}

int udev_enumerate_add_match_subsystem(struct udev_enumerate *e, const char *subsystem)
{
	/* The length check leaves room for the terminating NUL, so at most 63 characters fit. A second
	   call replaces the first name instead of adding to it. */
	if (!e || !subsystem || strlen(subsystem) >= sizeof e->subsystem)
		return -EINVAL;
	strcpy(e->subsystem, subsystem);
	return 0;
}

static int by_name(const void *a, const void *b)
{
	/* qsort passes pointers to the array's elements, which are themselves char pointers. The order
	   is bytewise: "dvb10" sorts before "dvb2". */
	return strcmp(*(char *const *)a, *(char *const *)b);
}

int udev_enumerate_scan_devices(struct udev_enumerate *e)
{
	char dir[PATH_MAX];
	DIR *d;
	struct dirent *de;
	char **names = 0;
	size_t n = 0;
	struct udev_list_entry **tail = &e->first;

	if (!e || !e->subsystem[0])
		return -EINVAL;
	snprintf(dir, sizeof dir, "/sys/class/%s", e->subsystem);
	d = opendir(dir);
	if (!d)
		return 0; /* no such class: nothing to list */
	while ((de = readdir(d))) {
		char **more;
		if (de->d_name[0] == '.')
			continue;
		/* The result goes to a second variable so that the names gathered so far survive a failed
		   realloc; they are still listed. */
		more = realloc(names, (n + 1) * sizeof *names);
		if (!more)
			break;
		names = more;
		/* The two extra bytes are for the slash and the NUL. */
		names[n] = malloc(strlen(dir) + strlen(de->d_name) + 2);
		if (!names[n])
			break;
		sprintf(names[n++], "%s/%s", dir, de->d_name);
	}
	closedir(d);
	/* readdir promises no order, so sorting keeps the listing repeatable. */
	qsort(names, n, sizeof *names, by_name);
	for (size_t i = 0; i < n; i++) {
		struct udev_list_entry *le = calloc(1, sizeof *le);
		if (!le) {
			free(names[i]);
			continue;
		}
		/* The entry takes over the string, which is why only the pointer array is freed after the
		   loop. */
		le->name = names[i];
		*tail = le;
		tail = &le->next;
	}
	free(names);
	return 0;
}

struct udev_list_entry *udev_enumerate_get_list_entry(struct udev_enumerate *e)
{
	return e ? e->first : 0;
}

struct udev_enumerate *udev_enumerate_unref(struct udev_enumerate *e)
{
	if (!e)
		return 0;
	for (struct udev_list_entry *le = e->first, *next; le; le = next) {
		next = le->next;
		free(le->name);
		free(le);
	}
	free(e);
	return 0;
}

struct udev_list_entry *udev_list_entry_get_next(struct udev_list_entry *entry)
{
	return entry ? entry->next : 0;
}

const char *udev_list_entry_get_name(struct udev_list_entry *entry)
{
	return entry ? entry->name : 0;
}

/* Reads a small sysfs file whole; its trailing newline is dropped. */
static char *read_file(const char *path, size_t *len)
{
	char buf[4096];
	ssize_t got;
	char *s;
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	got = read(fd, buf, sizeof buf - 1);
	close(fd);
	if (got < 0)
		return 0;
	/* All trailing newlines go, and an empty file yields "" rather than null, which is kept for
	   failure. */
	while (got > 0 && buf[got - 1] == '\n')
		got--;
	buf[got] = 0;
	s = malloc(got + 1);
	if (!s)
		return 0;
	memcpy(s, buf, got + 1);
	if (len)
		*len = got;
	return s;
}

/* The last path element of the link at PATH (a device's subsystem). */
static char *link_name(const char *path)
{
	char buf[PATH_MAX];
	/* readlink adds no NUL, hence the byte held back. A target of "../../../class/dvb" yields
	   "dvb". */
	ssize_t n = readlink(path, buf, sizeof buf - 1);
	const char *s;
	if (n <= 0)
		return 0;
	buf[n] = 0;
	s = strrchr(buf, '/');
	return strdup(s ? s + 1 : buf);
}

struct udev_device *udev_device_new_from_syspath(struct udev *udev, const char *syspath)
{
	char path[PATH_MAX], real[PATH_MAX];
	struct udev_device *dev;
	const char *name;
	(void)udev;

	/* Entries under /sys/class are normally links. Resolving them gives the real place in the
	   device tree, which the parent search needs because it works by cutting path elements. */
	if (!syspath || !realpath(syspath, real))
		return 0;
	dev = calloc(1, sizeof *dev);
	if (!dev)
		return 0;
	dev->syspath = strdup(real);
	name = strrchr(real, '/');
	dev->sysname = strdup(name ? name + 1 : real);
	snprintf(path, sizeof path, "%s/subsystem", real);
	dev->subsystem = link_name(path);
	snprintf(path, sizeof path, "%s/uevent", real);
	dev->uevent = read_file(path, &dev->uevent_len);
	if (dev->uevent) {
		/* Turns each line into a string of its own; uevent_len still marks the end of the whole
		   buffer. */
		for (size_t i = 0; i < dev->uevent_len; i++)
			if (dev->uevent[i] == '\n')
				dev->uevent[i] = 0;
	}
	return dev;
}

/* Devices have no count: one call frees the device and, by recursion, its chain of parents. A
   parent from udev_device_get_parent must therefore not be released separately. */
struct udev_device *udev_device_unref(struct udev_device *dev)
{
	if (!dev)
		return 0;
	udev_device_unref(dev->parent);
	for (int i = 0; i < MAX_ATTRS; i++) {
		free(dev->attr_name[i]);
		free(dev->attr_val[i]);
	}
	free(dev->syspath);
	free(dev->sysname);
	free(dev->subsystem);
	free(dev->devnode);
	free(dev->uevent);
	free(dev);
	return 0;
}

struct udev_device *udev_device_get_parent(struct udev_device *dev)
{
	char path[PATH_MAX];
	if (!dev)
		return 0;
	if (!dev->parent_done) {
		char *slash;
		dev->parent_done = 1;
		snprintf(path, sizeof path, "%s", dev->syspath);
		/* The nearest folder above that is itself a device (has a uevent file). */
		while ((slash = strrchr(path, '/')) && slash != path) {
			char ue[PATH_MAX];
			*slash = 0;
			/* From /sys/devices/platform/a/b the search tries /sys/devices/platform/a, then
			   /sys/devices/platform, and ends here with no parent. */
			if (!strcmp(path, "/sys/devices"))
				break;
			snprintf(ue, sizeof ue, "%s/uevent", path);
			if (!access(ue, F_OK)) {
				dev->parent = udev_device_new_from_syspath(0, path);
				break;
			}
		}
	}
	return dev->parent;
}

const char *udev_device_get_sysname(struct udev_device *dev)
{
	return dev ? dev->sysname : 0;
}

const char *udev_device_get_subsystem(struct udev_device *dev)
{
	return dev ? dev->subsystem : 0;
}

const char *udev_device_get_property_value(struct udev_device *dev, const char *key)
{
	size_t kl;
	if (!dev || !dev->uevent || !key)
		return 0;
	kl = strlen(key);
	/* Steps from string to string. The test for '=' keeps key "DEV" from matching "DEVNAME=x"; for
	   key "DEVNAME" the value starts 8 bytes into the line. */
	for (size_t i = 0; i < dev->uevent_len; i += strlen(dev->uevent + i) + 1)
		if (!strncmp(dev->uevent + i, key, kl) && dev->uevent[i + kl] == '=')
			return dev->uevent + i + kl + 1;
	return 0;
}

const char *udev_device_get_devnode(struct udev_device *dev)
{
	const char *name;
	if (!dev)
		return 0;
	if (!dev->devnode) {
		name = udev_device_get_property_value(dev, "DEVNAME");
		if (!name)
			return 0;
		/* Six bytes cover "/dev/" and the NUL. The path is built on first request and kept;
		   without a DEVNAME property the answer is null. */
		dev->devnode = malloc(strlen(name) + 6);
		if (dev->devnode)
			sprintf(dev->devnode, "/dev/%s", name);
	}
	return dev->devnode;
}

const char *udev_device_get_sysattr_value(struct udev_device *dev, const char *attr)
{
	char path[PATH_MAX];
	int free_slot = -1;
	/* Refusing a slash keeps the lookup to files directly in the device's folder. */
	if (!dev || !attr || strchr(attr, '/'))
		return 0;
	/* A cached value is returned without rereading the file, so later changes in sysfs aren't seen
	   through this device. */
	for (int i = 0; i < MAX_ATTRS; i++) {
		if (dev->attr_name[i] && !strcmp(dev->attr_name[i], attr))
			return dev->attr_val[i];
		if (!dev->attr_name[i] && free_slot < 0)
			free_slot = i;
	}
	if (free_slot < 0)
		return 0;
	snprintf(path, sizeof path, "%s/%s", dev->syspath, attr);
	dev->attr_val[free_slot] = read_file(path, 0);
	/* The name is still unset here, so the slot stays free and the next request tries the file
	   again. */
	if (!dev->attr_val[free_slot])
		return 0;
	dev->attr_name[free_slot] = strdup(attr);
	return dev->attr_val[free_slot];
}

const char *udev_device_get_action(struct udev_device *dev)
{
	(void)dev;
	/* Actions belong to change events, and devices here come only from paths. */
	return 0;
}

/* No monitoring: a monitor is never made. */
struct udev_monitor *udev_monitor_new_from_netlink(struct udev *udev, const char *name)
{
	(void)udev;
	(void)name;
	return 0;
}

int udev_monitor_filter_add_match_subsystem_devtype(struct udev_monitor *m, const char *subsystem, const char *devtype)
{
	(void)m;
	(void)subsystem;
	(void)devtype;
	/* With no monitor to act on, this and the calls below report failure whatever they are given. */
	return -EINVAL;
}

int udev_monitor_enable_receiving(struct udev_monitor *m)
{
	(void)m;
	return -EINVAL;
}

int udev_monitor_get_fd(struct udev_monitor *m)
{
	(void)m;
	return -1;
}

struct udev_device *udev_monitor_receive_device(struct udev_monitor *m)
{
	(void)m;
	return 0;
}
