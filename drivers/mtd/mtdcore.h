// What the flash core's files share among themselves.
#pragma once

#include <ulvek/mtd/mtd.h>

struct class_;

// The "mtd" class the device nodes belong to.
class_* mtd_get_class();
// Undoes a partition's offset in a completed erase request.
void mtd_part_fix_erase(erase_request* req);
// Erases synchronously: the request's callback is set to wake the caller,
// who sleeps until the erase is done or failed (-EIO); a refused request
// gives mtd_erase's error.
extern "C" __must_check int mtd_erase_wait(mtd_device* mtd, erase_request* req);
// The flash character devices; called by the core's start-up.
int init_mtdchar();
void cleanup_mtdchar();
