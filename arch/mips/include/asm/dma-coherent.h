// The 4 MiB window at 0xff400000 in which DMA-coherent buffers are mapped
// uncached.
#pragma once

#include <ulvek/gfp.h>
#include <ulvek/types.h>

extern "C" {
// Maps the pages at linear (page-aligned size) uncached in the window;
// 0 and the window address in *result, or -EINVAL when no room is left.
[[nodiscard]] int brcm_map_coherent(dma_addr_t physical, void* linear, unsigned long size, void** result,
                                    gfp_t gfp);
// Unmaps the region starting at address; its linear address, or NULL.
void* brcm_unmap_coherent(void* address);
int consistent_init();
}
