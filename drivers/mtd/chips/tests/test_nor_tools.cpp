// The flash tools (mtd-utils built for the box) on the NOR chip's device
// node: an image written by flashcp and by mtd_debug reads back, blocks
// erased by flash_erase read as all ones, the OTP area listed, Intel blocks
// locked and unlocked; and the box's test program's hostile commands from
// an unprivileged user.
#include <ulvek/ktest.h>

#include "tests/kernel/run-program.h"

namespace {

using namespace ktest_programs;

// Finds the NOR device's number in /proc/mtd and makes its node.
constexpr const char* kPrologue =
    "set -e; export PATH=/usr/sbin:/usr/bin:/sbin:/bin; mkdir -p /tmp/nor.t; cd /tmp/nor.t;"
    "grep -q '^proc ' /proc/mounts 2>/dev/null || mount -t proc proc /proc;"
    "[ -c /dev/urandom ] || mount -t devtmpfs devtmpfs /dev;"
    "n=$(sed -n 's/^mtd\\([0-9]*\\): .*\"physmap-flash.0\"$/\\1/p' /proc/mtd); test -n \"$n\";"
    "rm -f nor; mknod nor c 90 $((2 * n));";

int sh(const char* body) {
    static char script[4096];
    snprintf(script, sizeof(script), "%s %s", kPrologue, body);
    const char* const argv[] = {"sh", "-c", script, nullptr};
    return run("/bin/sh", argv);
}

}  // namespace

KTEST_SUITE(nor_tools) {
    // flashcp erases what it needs, writes and verifies; mtd_debug reads the
    // same bytes back. The image is 7001 random bytes repeated: the random
    // device would cost more than the tools, and at that period no two
    // blocks of the image are alike.
    KT_EXPECT_EQ(t,
                 sh("dd if=/dev/urandom of=seed bs=7001 count=1 2>/dev/null;"
                    "for i in $(seq 44); do cat seed; done | head -c 307200 >img; test $(wc -c <img) -eq 307200;"
                    "flashcp img nor;"
                    "mtd_debug read nor 0 307200 back >/dev/null; cmp img back"),
                 exited(0));
    // flash_erase: two 64 KiB blocks become all ones; mtd_debug writes into
    // them and reads back; the block after them keeps flashcp's data.
    KT_EXPECT_EQ(t,
                 sh("flash_erase -q nor 0x10000 2; mtd_debug read nor 0x10000 0x20000 er >/dev/null;"
                    "test $(tr -d '\\377' <er | wc -c) -eq 0;"
                    "dd if=img of=part bs=1024 count=5 skip=7 2>/dev/null;"
                    "mtd_debug write nor 0x10003 5120 part >/dev/null; mtd_debug read nor 0x10003 5120 pb >/dev/null;"
                    "cmp part pb; mtd_debug read nor 0x30000 0x10000 rest >/dev/null;"
                    "dd if=img of=want bs=65536 count=1 skip=3 2>/dev/null; cmp want rest"),
                 exited(0));
    // The tools' view of the chip: its regions, and one user OTP area.
    KT_EXPECT_EQ(t,
                 sh("mtd_debug info nor >info; grep -q 'mtd.type = MTD_NORFLASH' info;"
                    "grep -q 'regions = 2' info; grep -q 'region\\[1\\].offset = 0x003f0000' info;"
                    "grep -q 'region\\[1\\].erasesize = 8192' info;"
                    "flash_otp_info -u nor >otp; grep -q '^Number of OTP user blocks on nor: 1$' otp;"
                    "grep -q 'offset = 0x0000  size = 256 bytes' otp"),
                 exited(0));
}

// Blocks of the Intel chip lock and unlock through the tools; a locked block
// takes no program.
KTEST_LONG_SUITE(intel_tools) {
    KT_EXPECT_EQ(t,
                 sh("flash_lock -i nor 0x20000 1 | grep -q 'unlocked';"
                    "flash_lock -l nor 0x20000 1; flash_lock -i nor 0x20000 1 | grep -q ' locked';"
                    "flash_lock -i nor 0x40000 1 | grep -q 'unlocked';"
                    "echo data >d; ! mtd_debug write nor 0x20000 5 d 2>/dev/null;"
                    "! flash_erase -q nor 0x20000 1 2>/dev/null;"
                    "flash_lock -u nor 0x20000 1; flash_lock -i nor 0x20000 1 | grep -q 'unlocked';"
                    "flash_erase -q nor 0x20000 1; mtd_debug write nor 0x20000 5 d >/dev/null;"
                    "mtd_debug read nor 0x20000 5 b >/dev/null; cmp d b"),
                 exited(0));
}

KTEST_SUITE(nor_hostile_user) {
    const char* const argv[] = {"nor", "--chip", nullptr};
    KT_EXPECT_EQ(t, run("/usr/lib/ulvek-tests/nor", argv), exited(0));
}
