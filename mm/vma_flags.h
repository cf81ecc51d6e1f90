// Changing the flags of a range of areas: merged with a neighbour that
// already has the new flags, else split off so the flags cover exactly the
// range (mprotect, madvise and mlock share this).
#pragma once

#include <ulvek/mm.h>

// Makes [start, end) of area (inside it) one area; prev is updated to it.
// The area to change, or an error pointer.
vm_area_struct* isolate_vma_range(vm_area_struct* area, vm_area_struct** pprev, unsigned long start,
                                  unsigned long end, unsigned long new_flags);
