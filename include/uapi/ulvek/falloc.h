// fallocate(2) modes.
#pragma once

#define FALLOC_FL_KEEP_SIZE 0x01   // preallocate without changing the size
#define FALLOC_FL_PUNCH_HOLE 0x02  // free the range (with KEEP_SIZE)
#define FALLOC_FL_COLLAPSE_RANGE 0x08  // remove the range, the rest of the file moves down
#define FALLOC_FL_ZERO_RANGE 0x10  // make the range read as zeroes, allocated
