/* The few udev calls lsusb makes for its name database. The box has no
 * udev and no hardware database: every lookup finds nothing, and lsusb
 * names devices from their own strings in sysfs instead. */
#ifndef ULVEK_LIBUDEV_H
#define ULVEK_LIBUDEV_H

struct udev;
struct udev_hwdb;
struct udev_list_entry;

static inline struct udev *udev_new(void) { return 0; }
static inline struct udev *udev_unref(struct udev *u) { (void)u; return 0; }
static inline struct udev_hwdb *udev_hwdb_new(struct udev *u) { (void)u; return 0; }
static inline struct udev_hwdb *udev_hwdb_unref(struct udev_hwdb *h) { (void)h; return 0; }
static inline struct udev_list_entry *udev_hwdb_get_properties_list_entry(struct udev_hwdb *h, const char *modalias,
									  unsigned flags)
{
	(void)h; (void)modalias; (void)flags;
	return 0;
}
static inline struct udev_list_entry *udev_list_entry_get_next(struct udev_list_entry *e) { (void)e; return 0; }
static inline const char *udev_list_entry_get_name(struct udev_list_entry *e) { (void)e; return 0; }
static inline const char *udev_list_entry_get_value(struct udev_list_entry *e) { (void)e; return 0; }
#define udev_list_entry_foreach(entry, first) \
	for (entry = first; entry; entry = udev_list_entry_get_next(entry))

#endif
