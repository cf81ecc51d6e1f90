// fallocate(2) modes.
#pragma once

#define FALLOC_FL_KEEP_SIZE 0x01   // preallocate without changing the size
#define FALLOC_FL_PUNCH_HOLE 0x02  // free the range (with KEEP_SIZE)
