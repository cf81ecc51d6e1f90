// What a SATA host adapter sees of a device on its link: the device takes a
// command as the registers of a host-to-device FIS, says how its data
// moves, and answers with the registers of its last FIS (status, error and
// the rest). The adapter carries the data between memory and the device.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

// ATA status and error register bits.
enum : uint8_t {
    kAtaBsy = 0x80, kAtaDrdy = 0x40, kAtaDf = 0x20, kAtaDrq = 0x08, kAtaErr = 0x01,
    kAtaIcrc = 0x80, kAtaUnc = 0x40, kAtaIdnf = 0x10, kAtaAbrt = 0x04,
};

// ATA command codes the models answer.
enum AtaCmd : uint8_t {
    kCmdNop = 0x00, kCmdRecalibrate = 0x10, kCmdReadSectors = 0x20, kCmdReadSectorsExt = 0x24,
    kCmdReadDmaExt = 0x25, kCmdReadNativeMaxExt = 0x27, kCmdReadMultipleExt = 0x29, kCmdReadLogExt = 0x2f,
    kCmdWriteSectors = 0x30, kCmdWriteSectorsExt = 0x34, kCmdWriteDmaExt = 0x35, kCmdWriteMultipleExt = 0x39,
    kCmdWriteDmaFuaExt = 0x3d, kCmdVerify = 0x40, kCmdVerifyExt = 0x42, kCmdReadLogDmaExt = 0x47,
    kCmdReadFpdma = 0x60, kCmdWriteFpdma = 0x61, kCmdInitParams = 0x91, kCmdPacket = 0xa0,
    kCmdIdentifyPacket = 0xa1, kCmdSmart = 0xb0, kCmdReadMultiple = 0xc4, kCmdWriteMultiple = 0xc5,
    kCmdSetMultiple = 0xc6, kCmdReadDma = 0xc8, kCmdWriteDma = 0xca, kCmdStandbyNow = 0xe0, kCmdIdleNow = 0xe1,
    kCmdStandby = 0xe2, kCmdIdle = 0xe3, kCmdCheckPower = 0xe5, kCmdSleep = 0xe6, kCmdFlush = 0xe7,
    kCmdFlushExt = 0xea, kCmdIdentify = 0xec, kCmdSetFeatures = 0xef, kCmdReadNativeMax = 0xf8,
};

// Register contents of a FIS, both ways: the command block of a
// host-to-device FIS in, the device's answer out.
struct AtaRegs {
    uint8_t command = 0;   // out: status
    uint8_t feature = 0;   // out: error
    uint16_t feature16 = 0;  // features 15:0 (FPDMA: the sector count)
    uint8_t device = 0;
    uint64_t lba = 0;      // 48 bits
    uint16_t count = 0;    // 16 bits (FPDMA: tag in bits 7:3)
    uint8_t control = 0;
};

// How a command's data moves.
enum class AtaProto { NonData, PioIn, PioOut, DmaIn, DmaOut, NcqIn, NcqOut, PacketIn, PacketOut, PacketNonData };

inline bool ata_proto_in(AtaProto p) {
    return p == AtaProto::PioIn || p == AtaProto::DmaIn || p == AtaProto::NcqIn || p == AtaProto::PacketIn;
}
inline bool ata_proto_ncq(AtaProto p) { return p == AtaProto::NcqIn || p == AtaProto::NcqOut; }
inline bool ata_proto_pio(AtaProto p) { return p == AtaProto::PioIn || p == AtaProto::PioOut; }

// A command as the device decoded it: the protocol, the bytes it moves, and
// how long the device is busy with it (microseconds of virtual time).
struct AtaPlan {
    AtaProto proto = AtaProto::NonData;
    uint32_t bytes = 0;
    uint64_t busy_us = 0;
};

// IDENTIFY pages: a little-endian word, and a string of two characters per
// word (the first in the high byte) padded with blanks.
inline void ata_put_word(uint8_t* page, int word, uint16_t v) {
    page[word * 2] = uint8_t(v);
    page[word * 2 + 1] = uint8_t(v >> 8);
}
inline void ata_put_string(uint8_t* page, int word, int words, const char* s) {
    bool end = false;
    for (int i = 0; i < words * 2; ++i) {
        end = end || !s[i];
        page[word * 2 + (i ^ 1)] = uint8_t(end ? ' ' : s[i]);
    }
}

class AtaDevice {
public:
    virtual ~AtaDevice() = default;

    // The registers of the signature FIS sent after a reset (a disk: count
    // 1, LBA 1; a packet device: LBA mid/high 0x14/0xEB).
    virtual AtaRegs signature() const = 0;

    // Decodes a command (with `packet`, the 12- or 16-byte command of a
    // PACKET command). Commands the device does not know are planned as
    // non-data and fail in execute().
    virtual AtaPlan plan(const AtaRegs& cmd, const uint8_t* packet) = 0;

    // Runs a planned command. `data` holds what a write brought (plan.bytes
    // long) or receives what a read returns (sized to plan.bytes). Fills
    // `out` with the registers of the device's final FIS.
    virtual void execute(const AtaRegs& cmd, const uint8_t* packet, const AtaPlan& plan,
                         std::vector<uint8_t>& data, AtaRegs& out) = 0;

    // Outstanding queued commands are forgotten (reset, or the NCQ error
    // log was read).
    virtual void reset() {}

    // The test port's medium request (port +0x8); false when the device
    // has no removable medium.
    virtual bool test_medium(uint32_t) { return false; }
    // Whether the device has an asynchronous notification to send (once).
    virtual bool take_notification() { return false; }

    // After SLEEP a device answers no command until a reset.
    virtual bool asleep() const { return false; }
};

}  // namespace sim
