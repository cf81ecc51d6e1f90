// A disk image file as a medium of 512-byte sectors: read-only (`ro`),
// or written back to the file, or written to memory only (`snapshot`, the
// file stays as it was). A file whose size is not a whole number of
// sectors ends at its last whole sector.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim {

class PowerCut;

class BlockImage {
public:
    static constexpr uint32_t kSector = 512;

    BlockImage() = default;
    ~BlockImage();
    BlockImage(const BlockImage&) = delete;
    BlockImage& operator=(const BlockImage&) = delete;

    bool open(const std::string& path, bool read_only, bool snapshot, std::string& error);
    uint64_t sectors() const { return sectors_; }
    bool read_only() const { return read_only_; }

    // False on an I/O error of the host file or a range past the end.
    bool read(uint64_t lba, uint32_t count, uint8_t* buf);
    bool write(uint64_t lba, uint32_t count, const uint8_t* buf);
    bool flush();

    // Every sector written counts as one operation of --power-cut; the one
    // the power fails in is left torn, `power_failed` is set and
    // `struck(lba)` is told. The stick has no write cache: once the board's
    // power has failed it only refuses writes.
    void set_power_cut(PowerCut* p, std::function<void(uint64_t lba)> struck) {
        power_ = p;
        struck_ = std::move(struck);
    }
    bool power_failed() const;

private:
    int fd_ = -1;
    uint64_t sectors_ = 0;
    bool read_only_ = false, snapshot_ = false;
    bool power_failed_ = false;
    PowerCut* power_ = nullptr;
    std::function<void(uint64_t)> struck_;
    std::unordered_map<uint64_t, std::vector<uint8_t>> overlay_;  // snapshot writes
};

}  // namespace sim
