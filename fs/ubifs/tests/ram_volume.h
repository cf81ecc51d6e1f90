// UBI volumes held in memory for the UBIFS suites: images made by
// mkfs.ubifs, opened through the UBI kernel interface on device 0.
#pragma once

#include <ulvek/types.h>

struct ubifs_fixture_image;

struct ram_volume {
    const char* name;
    int vol_id;
    int leb_cnt;
    int leb_size;
    int min_io;
    u8* data;      // leb_cnt LEBs, erased bytes 0xFF
    bool* mapped;
    int readers, writers;
};

// False when the kernel's real UBI is linked in: these volumes then
// cannot stand in for it.
bool ram_volumes_usable();

// A volume of the image's LEB count holding the image; null when memory
// is short. The name is kept, not copied.
// leb_cnt 0 takes the image's volume size.
ram_volume* ram_volume_create(const ubifs_fixture_image* image, const char* name, int vol_id, int leb_cnt = 0);
void ram_volume_destroy(ram_volume* v);
static inline u8* ram_volume_leb(ram_volume* v, int lnum) { return v->data + static_cast<long>(lnum) * v->leb_size; }
