// The HFS+ suites' images on a loop unit (the FAT suites' fixture), and
// the places in them that the damage tables name.
#pragma once

#include "../../fat/tests/fat_fixture.h"
#include "hfsplus_fixtures.h"

inline const hfsplus_fixture_image& hfsplus_image(const char* name) {
    for (const auto& img : hfsplus_fixture_images)
        if (!strcmp(img.name, name)) return img;
    return hfsplus_fixture_images[0];
}

inline u32 hfs_be32(const u8* p) { return (static_cast<u32>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }
inline u16 hfs_be16(const u8* p) { return static_cast<u16>((p[0] << 8) | p[1]); }

// Where a volume's B-trees and forks lie (byte offsets in the image).
struct hfs_geometry {
    u32 block_size = 0;
    u64 catalog = 0, extents = 0;  // first byte of each tree file
    u32 cat_node = 0, ext_node = 0;
    bool load(fat_image& img) {
        u8 vh[512];
        if (!img.peek(1024, vh, sizeof(vh))) return false;
        block_size = hfs_be32(vh + 40);
        extents = static_cast<u64>(hfs_be32(vh + 192 + 16)) * block_size;
        catalog = static_cast<u64>(hfs_be32(vh + 272 + 16)) * block_size;
        u8 h[64];
        if (!img.peek(catalog, h, sizeof(h))) return false;
        cat_node = hfs_be16(h + 32);
        if (!img.peek(extents, h, sizeof(h))) return false;
        ext_node = hfs_be16(h + 32);
        return block_size && cat_node && ext_node;
    }
    u32 header_u32(fat_image& img, u64 tree, unsigned off) {
        u8 b[4] = {};
        ignore_result(img.peek(tree + off, b, 4));
        return hfs_be32(b);
    }
};

// Walks everything below path (stat, read, list, readlink); the number of
// calls that failed. Only a crash or a hang fails the caller.
long hfs_walk_errors(const char* path, int depth);
