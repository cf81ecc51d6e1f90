// Module records and their sysfs files. There is no module loader yet:
// what lives here is the file every /sys/module directory carries.
#include <ulvek/errno.h>
#include <ulvek/kobject.h>
#include <ulvek/moduleparam.h>

namespace {

// Writing an action name replays that event for the module's directory.
long store_uevent(module_attribute*, module_kobject* mk, const char* buf, size_t count) {
    kobject_action action;
    if (kobject_action_type(buf, count, &action)) return -EINVAL;
    int err = kobject_uevent(&mk->kobj, action);
    return err ? err : static_cast<long>(count);
}

}  // namespace

constinit module_attribute module_uevent = {{"uevent", 0200}, nullptr, store_uevent};
