// Which owner strings stand for an id by themselves: plain numbers in
// any base, never a name with a domain or a string of 16 bytes or more.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "fs/nfs/nfs4_fs.h"

KTEST_SUITE(nfs_map_string_to_numeric) {
    static const struct {
        const char* name;
        int numeric;
        u32 id;
    } cases[] = {
        {"1000", 1, 1000},
        {"0", 1, 0},
        {"4294967295", 1, 0xffffffffu},
        {"0x10", 1, 16},
        {"0100", 1, 64},
        {"1000@example.test", 0, 0},
        {"000000000000001", 1, 1},  // 15 bytes
        {"0000000000000001", 0, 0},  // 16 bytes: a name
        {"4294967296", 0, 0},
        {"12a", 0, 0},
        {"", 0, 0},
        {"-1", 0, 0},
    };
    for (const auto& c : cases) {
        u32 id = 12345;
        KT_EXPECT_EQ(t, nfs::nfs_map_string_to_numeric(c.name, strlen(c.name), &id), c.numeric);
        KT_EXPECT_EQ(t, id, c.numeric ? c.id : 12345u);
    }
}

// What an owner string maps to before any key is asked for: a number
// stands for itself, -1 is refused as no owner at all, and a name with a
// NUL in it is never looked up (it would be asked as a shorter name).
KTEST_SUITE(nfs_map_name_to_uid) {
    static const struct {
        const char* name;
        u32 len;
        int ret;
        u32 id;
    } cases[] = {
        {"1000", 4, 0, 1000},
        {"0x10", 4, 0, 16},
        {"4294967295", 10, -ERANGE, 0},
        {"ali\0ce@example.test", 19, -EINVAL, 0},
        {"", 0, -EINVAL, 0},
    };
    for (const auto& c : cases) {
        u32 uid = 12345, gid = 12345;
        KT_EXPECT_EQ(t, nfs::nfs_map_name_to_uid(nullptr, c.name, c.len, &uid), c.ret);
        KT_EXPECT_EQ(t, nfs::nfs_map_group_to_gid(nullptr, c.name, c.len, &gid), c.ret);
        KT_EXPECT_EQ(t, uid, c.ret ? 12345u : c.id);
        KT_EXPECT_EQ(t, gid, c.ret ? 12345u : c.id);
    }
}
