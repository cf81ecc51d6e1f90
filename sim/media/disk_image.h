// A disk's medium and its write cache, over an image file of 512-byte
// sectors (--disk FILE[,ro][,snapshot]).
//
// Writes land in the drive's volatile cache while it is enabled and reach
// the medium on a flush, when the cache fills, or when the simulator ends
// normally (or is ended by a signal it can catch); a power cut anywhere on
// the board (--power-cut counts every sector that reaches the medium, and
// every flash program and erase) loses whatever was still cached. A snapshot keeps written sectors
// in memory and leaves the file as it was. Sectors marked uncorrectable
// fail every read until they are written again (the drive reallocates
// them).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "media/power_cut.h"

namespace sim {

class DiskImage {
public:
    static constexpr uint32_t kSector = 512;
    // Sectors the cache holds before it writes itself back.
    static constexpr size_t kCacheSectors = 32768;

    // `cut(lba)` is called once, when the power fails writing that sector.
    explicit DiskImage(PowerCut* power = nullptr, std::function<void(uint64_t lba)> cut = nullptr)
        : power_(power), cut_(std::move(cut)) {}
    ~DiskImage();
    DiskImage(const DiskImage&) = delete;
    DiskImage& operator=(const DiskImage&) = delete;

    // False with `error` when the file cannot be opened or is not a whole
    // number of sectors (at least one).
    bool open(const std::string& path, bool read_only, bool snapshot, std::string& error);
    // An image in memory only (tests).
    void open_memory(uint64_t sectors);

    uint64_t sectors() const { return sectors_; }
    bool read_only() const { return read_only_; }

    // False on an uncorrectable sector (`bad` receives the first one) or an
    // I/O error of the host file.
    bool read(uint64_t lba, uint32_t count, uint8_t* buf, uint64_t* bad = nullptr);
    // Through the cache unless `fua` or the cache is off. False once the
    // power has been cut or on a host I/O error.
    bool write(uint64_t lba, uint32_t count, const uint8_t* buf, bool fua);
    bool flush();
    // Deallocates sectors (DATA SET MANAGEMENT TRIM): they read back as
    // zeros, cached copies are dropped, and the image file gets a hole
    // there. False on a read-only image, after a power cut or on a host
    // I/O error.
    bool trim(uint64_t lba, uint64_t count);

    void set_write_cache(bool on);
    bool write_cache() const { return cache_on_; }
    size_t cached() const { return cache_.size(); }

    void mark_bad(uint64_t lba) { bad_.insert(lba); }
    // The power failed: the cache is lost and nothing more is written.
    bool dead() const { return dead_ || (power_ && power_->off()); }

private:
    bool to_medium(uint64_t lba, const uint8_t* sector);
    bool store(uint64_t lba, const uint8_t* sector);
    bool medium_read(uint64_t lba, uint8_t* sector);
    bool in_zeroed(uint64_t lba) const;

    PowerCut* power_;
    std::function<void(uint64_t)> cut_;
    int fd_ = -1;
    uint64_t sectors_ = 0;
    bool read_only_ = false;
    bool snapshot_ = false;
    bool cache_on_ = true;
    bool dead_ = false;
    std::map<uint64_t, std::vector<uint8_t>> cache_;
    std::map<uint64_t, std::vector<uint8_t>> overlay_;  // snapshot or memory image
    std::set<uint64_t> bad_;
    // Trimmed ranges of a snapshot over a file (start -> end), which read as
    // zeros until written.
    std::map<uint64_t, uint64_t> zeroed_;
};

}  // namespace sim
