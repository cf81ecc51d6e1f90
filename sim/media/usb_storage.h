// A USB stick: a mass-storage device of the SCSI transparent command set
// over the Bulk-Only transport (a 31-byte command block wrapper on the
// bulk OUT endpoint, the data stage, a 13-byte status wrapper on bulk IN),
// backed by a disk image. High speed (bulk packets of 512 bytes, served by
// EHCI) or full speed (64 bytes, handed to OHCI).
//
// The SCSI side answers what a disk driver asks of a stick: INQUIRY, TEST
// UNIT READY, REQUEST SENSE, READ CAPACITY (10 and 16), MODE SENSE (6 and
// 10), READ and WRITE (6, 10, 12, 16), VERIFY, SYNCHRONIZE CACHE, PREVENT
// ALLOW MEDIUM REMOVAL and START STOP UNIT; anything else is an illegal
// request. Mismatches between what the host and the command want of the
// data stage follow the transport's thirteen cases: a residue when the
// device wants less, a phase error (status 2) when it wants more or the
// other way, which then needs the class reset.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "media/block_image.h"
#include "media/usb_device.h"

namespace sim {

class UsbStorage : public UsbFunction {
public:
    struct Options {
        bool full_speed = false;
        // Pull the plug when the n-th command wrapper arrives (0: never),
        // in the middle of that command; `replug` is called then, which may
        // plug it back later.
        uint64_t unplug_at_command = 0;
        std::function<void(UsbStorage&)> on_unplug;
    };
    UsbStorage(BlockImage& image, Options opt);

    const char* name() const override { return "usb-storage"; }
    void bus_reset() override;

    uint64_t commands() const { return commands_; }

    // Error injection for tests: the next command's status wrapper is
    // stalled once (the host clears the halt and reads it again), or
    // carries a phase error, or a wrong tag.
    enum class Fault { None, StallCsw, PhaseError, BadTag };
    void inject(Fault f) { fault_ = f; }

protected:
    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> config_descriptor() const override;
    std::vector<uint8_t> string_descriptor(uint8_t index) const override;
    std::vector<uint8_t> other_descriptor(const Request&) const override;
    bool class_request(const Request&, std::vector<uint8_t>& data) override;
    void configured(uint8_t) override { reset_transport(); }
    UsbReply data_out(uint8_t ep, const uint8_t* data, size_t len) override;
    UsbReply data_in(uint8_t ep, uint8_t* buf, size_t max, size_t& len) override;

private:
    enum : uint8_t { kIn = 1, kOut = 2 };  // endpoint numbers
    enum class Phase { Command, DataIn, DataOut, Status, NeedReset };

    uint16_t mps() const { return full_ ? 64 : 512; }
    void reset_transport();
    void command(const uint8_t* cbw);
    // Runs the SCSI command: IN data into `data_`; for OUT commands,
    // `out_len` is how many bytes the command wants (run again with them).
    void scsi(const uint8_t* cdb, uint32_t& out_len);
    void scsi_write(const uint8_t* cdb);
    void sense(uint8_t key, uint8_t asc, uint8_t ascq = 0);
    void good() { status_ = 0; }
    bool rw_range(const uint8_t* cdb, uint64_t& lba, uint32_t& count);
    void finish_status(uint32_t residue, uint8_t status);

    BlockImage& image_;
    Options opt_;
    bool full_;

    Phase phase_ = Phase::Command;
    uint32_t tag_ = 0, host_len_ = 0;
    bool host_in_ = false;
    uint8_t cdb_[16] = {};
    uint8_t status_ = 0;
    std::vector<uint8_t> data_;  // the data stage, either way
    size_t pos_ = 0;
    uint32_t want_ = 0;          // OUT bytes the command wants
    bool zlp_ = false;           // an IN data stage ending on a packet boundary short of host_len_
    uint8_t csw_[13] = {};
    uint64_t commands_ = 0;
    Fault fault_ = Fault::None;
    // Sense data for the next REQUEST SENSE.
    uint8_t key_ = 0, asc_ = 0, ascq_ = 0;
};

}  // namespace sim
