// The firmware requests: the control blocks they send, and the answers of
// the board's firmware.
#include <asm/fw/cfe.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

namespace {

// A stand-in firmware entry that keeps a copy of the last block and
// answers with a preset status and results.
constinit cfe_iocb last;
constinit long last_handle;
constinit unsigned calls;
constinit s64 reply_status;

int recording_entry(long handle, long block) {
    ++calls;
    last_handle = handle;
    auto* b = reinterpret_cast<cfe_iocb*>(block);
    memcpy(&last, b, sizeof(last));
    b->status = reply_status;
    b->handle = 0x1234;
    b->plist.buffer.retlen = 77;
    b->plist.buffer.ioctlcmd = 0xabcd;
    return static_cast<int>(reply_status);
}

struct recording {
    explicit recording(s64 status) {
        reply_status = status;
        calls = 0;
        memset(&last, 0xee, sizeof(last));
        cfe_init(0xfedcba98, reinterpret_cast<u32>(&recording_entry));
    }
    ~recording() { cfe_init(cfe_handle, cfe_entry); }
};

s64 sext(const void* p) { return static_cast<s64>(reinterpret_cast<long>(p)); }

}  // namespace

// Each request's function code, handle, flags, parameter size and fields;
// kseg0 pointers arrive sign-extended, lengths zero-extended, and the
// firmware is called with the low word of the handle.
KTEST_SUITE(cfe_blocks) {
    char name[] = "BOOT_FLAGS";
    char buf[32] = "junk";
    {
        recording r(0);
        KT_EXPECT_EQ(t, cfe_getenv(name, buf, sizeof(buf)), 0);
        KT_EXPECT_EQ(t, calls, 1u);
        KT_EXPECT_EQ(t, last_handle, static_cast<long>(0xfedcba98));
        KT_EXPECT_EQ(t, last.fcode, 22ull);
        KT_EXPECT_EQ(t, last.status, 0ll);
        KT_EXPECT_EQ(t, last.psize, 40ull);
        KT_EXPECT_EQ(t, last.plist.envbuf.index, 0ull);
        KT_EXPECT_EQ(t, last.plist.envbuf.name, sext(name));
        KT_EXPECT(t, (static_cast<u64>(last.plist.envbuf.name) >> 32) == 0xffffffffu);
        KT_EXPECT_EQ(t, last.plist.envbuf.namelen, 10ull);
        KT_EXPECT_EQ(t, last.plist.envbuf.val, sext(buf));
        KT_EXPECT_EQ(t, last.plist.envbuf.vallen, 32ull);
        KT_EXPECT_EQ(t, buf[0], '\0');  // emptied before the call
    }
    {
        recording r(0);
        cfe_exit(5, -3);
        KT_EXPECT_EQ(t, last.fcode, 1ull);
        KT_EXPECT_EQ(t, last.flags, 1ull);
        KT_EXPECT_EQ(t, last.psize, 8ull);
        KT_EXPECT_EQ(t, last.plist.exitstat.status, -3ll);
        cfe_exit(0, 1);
        KT_EXPECT_EQ(t, last.flags, 0ull);
    }
    {
        recording r(0);
        const unsigned char msg[] = "hello";
        KT_EXPECT_EQ(t, cfe_writeblk(-2, 0x123456789ll, msg, 5), 77);
        KT_EXPECT_EQ(t, last.fcode, 14ull);
        KT_EXPECT_EQ(t, last.handle, -2ll);
        KT_EXPECT_EQ(t, last.psize, 40ull);
        KT_EXPECT_EQ(t, last.plist.buffer.offset, 0x123456789ull);
        KT_EXPECT_EQ(t, last.plist.buffer.ptr, sext(msg));
        KT_EXPECT_EQ(t, last.plist.buffer.length, 5ull);
        unsigned char in[4];
        KT_EXPECT_EQ(t, cfe_read(3, in, 4), 77);
        KT_EXPECT_EQ(t, last.fcode, 13ull);
        KT_EXPECT_EQ(t, last.plist.buffer.offset, 0ull);
    }
    {
        recording r(0);
        int retlen = 0;
        unsigned char io[8];
        KT_EXPECT_EQ(t, cfe_ioctl(4, 0x80001234u, io, 8, &retlen, 16), 0);
        KT_EXPECT_EQ(t, last.fcode, 15ull);
        KT_EXPECT_EQ(t, last.plist.buffer.ioctlcmd, 0x80001234ull);  // zero-extended
        KT_EXPECT_EQ(t, last.plist.buffer.offset, 16ull);
        KT_EXPECT_EQ(t, retlen, 77);
        KT_EXPECT_EQ(t, cfe_getdevinfo("uart0"), 0xabcd);
        KT_EXPECT_EQ(t, last.fcode, 17ull);
        KT_EXPECT_EQ(t, cfe_open("uart0"), 0x1234);
        KT_EXPECT_EQ(t, last.fcode, 11ull);
        KT_EXPECT_EQ(t, last.plist.buffer.length, 5ull);
        KT_EXPECT_EQ(t, cfe_getstdhandle(0), 0x1234);
        KT_EXPECT_EQ(t, last.fcode, 9ull);
        KT_EXPECT_EQ(t, last.psize, 0ull);
    }
    {
        recording r(0);
        char n[16], v[16];
        cfe_enumenv(3, n, sizeof(n), v, sizeof(v));
        KT_EXPECT_EQ(t, last.fcode, 20ull);  // enumerate, not set
        KT_EXPECT_EQ(t, last.plist.envbuf.index, 3ull);
        cfe_setenv("A", "xyz");
        KT_EXPECT_EQ(t, last.fcode, 23ull);
        KT_EXPECT_EQ(t, last.plist.envbuf.vallen, 3ull);
        cfe_cpu_start(1, reinterpret_cast<void (*)()>(0x80001000), 0x80002000, 0x80003000, 7);
        KT_EXPECT_EQ(t, last.fcode, 3ull);
        KT_EXPECT_EQ(t, last.psize, 48ull);
        KT_EXPECT_EQ(t, last.plist.cpuctl.cmd, 1ull);
        KT_EXPECT_EQ(t, last.plist.cpuctl.start, static_cast<s64>(static_cast<s32>(0x80001000)));
        KT_EXPECT_EQ(t, last.plist.cpuctl.sp, static_cast<s64>(static_cast<s32>(0x80002000)));
        KT_EXPECT_EQ(t, last.plist.cpuctl.gp, static_cast<s64>(static_cast<s32>(0x80003000)));
        KT_EXPECT_EQ(t, last.plist.cpuctl.a1, 7ll);
    }
    // A failing status comes back as the result.
    {
        recording r(-7);
        KT_EXPECT_EQ(t, cfe_open("nothing"), -7);
        u64 start = 1, len = 2, type = 3;
        KT_EXPECT_EQ(t, cfe_enummem(0, 0, &start, &len, &type), -7);
        KT_EXPECT_EQ(t, start, 1ull);  // untouched on failure
    }
}

// Nothing is sent without a registered entry; the status stays 0.
KTEST_SUITE(cfe_unregistered) {
    cfe_init(0, 0);
    char buf[8] = "x";
    int getenv_status = cfe_getenv("BOOT_FLAGS", buf, sizeof(buf));
    cfe_iocb b{};
    int dispatch_status = cfe_iocb_dispatch(&b);
    cfe_init(cfe_handle, cfe_entry);
    KT_EXPECT_EQ(t, getenv_status, 0);
    KT_EXPECT_EQ(t, buf[0], '\0');
    KT_EXPECT_EQ(t, dispatch_status, -1);
}

// The board's firmware: a missing variable gives a negative status and an
// empty value; a present one is copied whole.
KTEST_SUITE(cfe_firmware_env) {
    KT_ASSERT(t, cfe_seal == CFE_EPTSEAL);
    char buf[4096];
    memset(buf, 'x', sizeof(buf));
    KT_EXPECT(t, cfe_getenv("NO_SUCH_VARIABLE", buf, sizeof(buf)) < 0);
    KT_EXPECT_EQ(t, buf[0], '\0');
    KT_EXPECT_EQ(t, cfe_getenv("DRAM0_SIZE", buf, sizeof(buf)), 0);
    KT_EXPECT(t, buf[0] >= '1' && buf[0] <= '9');
    KT_EXPECT(t, cfe_getstdhandle(0) >= 0);
}
