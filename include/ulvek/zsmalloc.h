// zsmalloc: many small objects packed densely into groups of up to four
// pages, reached through handles that are mapped for access.
#pragma once

#include <ulvek/gfp.h>
#include <ulvek/types.h>

struct zspool;

enum zs_mapmode : int { ZS_MM_RW, ZS_MM_RO, ZS_MM_WO };

extern "C" {
__must_check zspool* zs_create_pool(const char* name, gfp_t flags);
void zs_destroy_pool(zspool* pool);
// A handle (never 0), or 0 for a size of 0 or above a page or without memory.
unsigned long zs_malloc(zspool* pool, size_t size);
void zs_free(zspool* pool, unsigned long handle);
// Calls pair up on one CPU, without sleeping or another mapping between.
void* zs_map_object(zspool* pool, unsigned long handle, zs_mapmode mode);
void zs_unmap_object(zspool* pool, unsigned long handle);
unsigned long zs_get_total_pages(zspool* pool);
}
