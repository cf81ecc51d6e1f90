// Mounting the root file system: start-up's private interface.
#pragma once

#include <ulvek/kdev_t.h>

extern "C" {
void prepare_namespace();
// The device number a root-device name stands for; 0 when it names none (yet).
dev_t name_to_dev_t(const char* name);
}
