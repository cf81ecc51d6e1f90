// A SATA hard disk: the ATA command set a set-top box's recorder disk
// answers, over a DiskImage. IDENTIFY (LBA48, NCQ with 32 tags, write
// cache, SMART, general-purpose logging), reads and writes by PIO, DMA and
// first-party DMA (NCQ, with FUA), FLUSH CACHE, SET FEATURES (transfer
// mode, write cache, look-ahead, SATA features), READ NATIVE MAX, READ
// VERIFY, DATA SET MANAGEMENT (TRIM: trimmed sectors read as zeros), the
// power-mode commands, SMART (data, thresholds, status, logs) and READ LOG
// (EXT and DMA EXT: the directory and the NCQ error log).
// Anything else is aborted, as a drive does.
//
// Errors: a range past the end is IDNF; an uncorrectable sector is UNC with
// the sector's address in the LBA registers. After a failed NCQ command the
// drive refuses queued commands until the NCQ error log is read.
#pragma once

#include <cstdint>
#include <string>

#include "media/ata_device.h"
#include "media/disk_image.h"

namespace sim {

class SataDisk : public AtaDevice {
public:
    // Virtual-time costs: per command, per byte moved (150 MB/s from the
    // platters), and a seek when a transfer does not continue the last one.
    static constexpr uint64_t kCommandUs = 20;
    static constexpr uint64_t kMediaBytesPerSecond = 150'000'000;
    static constexpr uint64_t kSeekUs = 400;

    explicit SataDisk(DiskImage& image) : image_(image) {}

    AtaRegs signature() const override;
    AtaPlan plan(const AtaRegs& cmd, const uint8_t* packet) override;
    void execute(const AtaRegs& cmd, const uint8_t* packet, const AtaPlan& plan, std::vector<uint8_t>& data,
                 AtaRegs& out) override;
    void reset() override;

    // The 256 words of IDENTIFY DEVICE as they stand (little-endian words).
    void identify(uint8_t* page) const;
    int udma_mode() const { return udma_mode_; }
    bool standby() const { return standby_; }
    bool asleep() const override { return asleep_; }

private:
    struct Range {
        uint64_t lba = 0;
        uint32_t count = 0;
        bool fua = false;
        bool ext = false;
    };
    static Range range_of(const AtaRegs& cmd);
    void fail(AtaRegs& out, uint8_t error, uint64_t lba = 0);
    void set_features(const AtaRegs& cmd, AtaRegs& out);
    void data_set_management(const AtaRegs& cmd, const std::vector<uint8_t>& data, AtaRegs& out);
    void smart(const AtaRegs& cmd, std::vector<uint8_t>& data, AtaRegs& out);
    bool read_log(uint8_t log, uint32_t page, std::vector<uint8_t>& data);
    void transfer(const AtaRegs& cmd, bool write, std::vector<uint8_t>& data, AtaRegs& out);

    DiskImage& image_;
    int udma_mode_ = 6;
    bool look_ahead_ = true;
    bool smart_on_ = true;
    bool standby_ = false;
    bool asleep_ = false;
    bool dipm_ = false;  // device-initiated power management on
    uint64_t next_lba_ = 0;  // where the heads are
    // The failed NCQ command, until its log page is read.
    struct NcqError {
        bool pending = false;
        uint8_t tag = 0, status = 0, error = 0;
        uint64_t lba = 0;
    } ncq_error_;
};

}  // namespace sim
