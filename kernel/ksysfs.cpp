// /sys/kernel: the directory other subsystems add theirs to, with a few
// global attributes (file capabilities, the uevent sequence number and
// helper, expedited RCU) and the image's notes.
#include <ulvek/capability.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/kobject.h>
#include <ulvek/ksysfs.h>
#include <ulvek/kstrtox.h>
#include <ulvek/rcupdate.h>
#include <ulvek/string.h>
#include <ulvek/sysfs.h>

// Creates the "kernel" directory at the top of sysfs and fills it with small text attributes and
// one binary file. ksysfs_init runs once as a core initcall: it makes the directory, adds the
// attribute group and then the notes file, and on failure undoes the finished steps in reverse
// order. From then on sysfs calls the show and store functions, which work directly on kernel-wide
// variables and take no lock of their own.
constinit kobject* kernel_kobj;
EXPORT_SYMBOL(kernel_kobj);

extern "C" {
// The linker's bounds of the image's note section.
extern const char __start_notes[], __stop_notes[];
}

namespace {

// The helper path holds at most this many characters.
constexpr size_t kHelperMax = sizeof(uevent_helper) - 1;

long fscaps_show(kobject*, kobj_attr*, char* buf) { return sprintf(buf, "%d\n", file_caps_enabled); }

long uevent_seqnum_show(kobject*, kobj_attr*, char* buf) {
    return sprintf(buf, "%llu\n", static_cast<unsigned long long>(uevent_seqnum));
}

long uevent_helper_show(kobject*, kobj_attr*, char* buf) { return sprintf(buf, "%s\n", uevent_helper); }

long uevent_helper_store(kobject*, kobj_attr*, const char* buf, size_t count) {
    // A count equal to kHelperMax still fits, with the last byte left for the terminator. A longer
    // write is refused whole and the old path stays.
    if (count > kHelperMax) return -ENOENT;
    memcpy(uevent_helper, buf, count);
    uevent_helper[count] = '\0';
    // Drops the newline that echo appends: "/sbin/x\n" arrives with count 8, so index 7 becomes
    // the terminator. The test of count keeps an empty write from looking at index -1.
    if (count && uevent_helper[count - 1] == '\n') uevent_helper[count - 1] = '\0';
    return static_cast<long>(count);
}

long rcu_expedited_show(kobject*, kobj_attr*, char* buf) { return sprintf(buf, "%d\n", rcu_expedited); }

long rcu_expedited_store(kobject*, kobj_attr*, const char* buf, size_t count) {
    int v;
    // Base 0 lets the prefix choose the base: "0x10" stores 16 and "010" stores 8.
    if (kstrtoint(buf, 0, &v)) return -EINVAL;
    rcu_expedited = v;
    return static_cast<long>(count);
}

constinit kobj_attr fscaps_attr = {{"fscaps", 0444}, fscaps_show, nullptr};
constinit kobj_attr uevent_seqnum_attr = {{"uevent_seqnum", 0444}, uevent_seqnum_show, nullptr};
constinit kobj_attr uevent_helper_attr = {{"uevent_helper", 0644}, uevent_helper_show, uevent_helper_store};
constinit kobj_attr rcu_expedited_attr = {{"rcu_expedited", 0644}, rcu_expedited_show, rcu_expedited_store};

constinit attribute* kernel_attrs[] = {&fscaps_attr.attr, &uevent_seqnum_attr.attr, &uevent_helper_attr.attr,
                                       &rcu_expedited_attr.attr, nullptr};
constinit attribute_group kernel_attr_group = {nullptr, nullptr, kernel_attrs, nullptr};

// The reader's offset and count are already within the notes' size.
ssize_t notes_read(file*, kobject*, bin_attribute*, char* buf, loff_t off, size_t count) {
    memcpy(buf, __start_notes + off, count);
    return static_cast<ssize_t>(count);
}

constinit bin_attribute notes_attr = {{"notes", 0444}, 0, nullptr, notes_read, nullptr, nullptr};

int __init ksysfs_init() {
    kernel_kobj = kobject_create_and_add("kernel", nullptr);
    if (!kernel_kobj) return -ENOMEM;
    int error = sysfs_create_group(kernel_kobj, &kernel_attr_group);
    if (error) goto kset_exit;
    // The size is only known from the linker's bounds, so it is filled in before the file is
    // created. An empty section gives 0: no file is made, and that is not an error.
    if (size_t size = static_cast<size_t>(&__stop_notes[0] - &__start_notes[0])) {
        notes_attr.size = size;
        error = sysfs_create_bin_file(kernel_kobj, &notes_attr);
        if (error) goto group_exit;
    }
    return 0;
// The labels fall through, so a failure of the notes file removes the group and then the directory
// as well.
group_exit:
    sysfs_remove_group(kernel_kobj, &kernel_attr_group);
kset_exit:
    kobject_put(kernel_kobj);
    kernel_kobj = nullptr;
    return error;
}
core_initcall(ksysfs_init);

}  // namespace
