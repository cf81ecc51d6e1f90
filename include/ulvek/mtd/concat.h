// Concatenated flash devices: several chips joined into one device whose
// address space is theirs one after the other.
#pragma once

struct mtd_device;

extern "C" {
// The joined device (not registered), or none when the sub-devices cannot
// be joined (a message names the one that differs) or memory runs out. The
// sub-devices are neither registered nor referenced: the caller keeps them
// alive as long as the joined device.
mtd_device* mtd_concat_create(mtd_device* const* subdev, int num_devs, const char* name);
void mtd_concat_destroy(mtd_device* mtd);
}
