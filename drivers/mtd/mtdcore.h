// What the flash core's files share among themselves.
#pragma once

#include <ulvek/mtd/mtd.h>

struct class_;

// The "mtd" class the device nodes belong to.
class_* mtd_get_class();
// Undoes a partition's offset in a completed erase request.
void mtd_part_fix_erase(erase_request* req);
// The flash character devices; called by the core's start-up.
int init_mtdchar();
void cleanup_mtdchar();
