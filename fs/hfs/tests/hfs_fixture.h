// The HFS suites' images on a loop unit (the FAT suites' fixture).
#pragma once

#include "../../fat/tests/fat_fixture.h"
#include "hfs_fixtures.h"

inline const hfs_fixture_image& hfs_image(const char* name) {
    for (const auto& img : hfs_fixture_images)
        if (!strcmp(img.name, name)) return img;
    return hfs_fixture_images[0];
}
