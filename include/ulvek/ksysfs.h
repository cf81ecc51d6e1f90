// /sys/kernel: the directory subsystems add their global directories to.
#pragma once

#include <ulvek/kobject.h>

extern "C" {
extern kobject* kernel_kobj;
}
