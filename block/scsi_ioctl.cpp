// The passthrough command filter: which SCSI opcodes a caller without the
// raw-I/O capability may send, by whether the device is open for writing.
#include <ulvek/blkqueue.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>

namespace {

struct opcode_set {
    u32 bits[8];
    template <typename... Op>
    constexpr opcode_set(Op... ops) : bits{} {
        ((bits[ops >> 5] |= 1u << (ops & 31)), ...);
    }
    constexpr bool has(u8 op) const { return bits[op >> 5] & (1u << (op & 31)); }
};

// Reading, status and inquiry commands (the SPC, SBC and MMC ones that change nothing).
constexpr opcode_set read_ok(0x00, 0x03, 0x08, 0x12, 0x1a, 0x1b, 0x1c, 0x23, 0x25, 0x28, 0x2b, 0x2f, 0x37, 0x3c, 0x3e,
                                0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x4a, 0x4b, 0x4d, 0x4e, 0x51, 0x52, 0x5a, 0x5c,
                                0x88, 0x8f, 0x9e, 0xa0, 0xa3, 0xa4, 0xa8, 0xac, 0xad, 0xb9, 0xba, 0xbc, 0xbe);
// Writing commands, allowed when the device is open for writing.
constexpr opcode_set write_ok(0x04, 0x0a, 0x15, 0x19, 0x1e, 0x2a, 0x2e, 0x35, 0x3f, 0x4c, 0x53, 0x54, 0x55, 0x58,
                                 0x5b, 0x5d, 0x8a, 0xa1, 0xa2, 0xa3, 0xa6, 0xa7, 0xaa, 0xae, 0xb6, 0xbb, 0xbf, 0xea);

}  // namespace

int blk_verify_command(const u8* cmd, bool has_write_perm) {
    if (capable(CAP_SYS_RAWIO)) return 0;
    if (read_ok.has(cmd[0])) return 0;
    if (has_write_perm && write_ok.has(cmd[0])) return 0;
    return -EPERM;
}
