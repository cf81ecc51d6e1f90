// Range arrays: half-open address ranges [start, end) kept by their user
// in a fixed-size array; a slot whose end is 0 is empty.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/types.h>

struct range {
    u64 start;
    u64 end;
};

extern "C" {
// Stores [start, end) in slot nr_range unless it is empty or the array is
// full; the new number of slots in use.
int add_range(range* array, int az, int nr_range, u64 start, u64 end);
// The same, first folding in every slot that overlaps or touches it.
int add_range_with_merge(range* array, int az, int nr_range, u64 start, u64 end);
// Removes [start, end) from every slot. A slot split in two needs a free
// slot for its upper part: without one the slot keeps only its lower part,
// the upper is lost (logged) and the result is -ENOSPC (the other slots
// are still trimmed).
__must_check int subtract_range(range* array, int az, u64 start, u64 end);
// Moves the non-empty slots to the front, sorted by start; their number.
int clean_sort_range(range* array, int az);
void sort_range(range* array, int nr_range);
int cmp_range(const void* a, const void* b);
}
