// Which owner strings stand for an id by themselves: plain numbers in
// any base, never a name with a domain or a string of 16 bytes or more.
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
