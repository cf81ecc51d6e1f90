/*
 * Serves sector reads and writes from one host file, with a map in memory taking the writes when
 * the image is a snapshot. Reads look in that map first and fall back to the file, so a snapshot
 * sees its own writes. A write asks the power-cut object, if there is one, about each sector in
 * turn and stops at the one it strikes; reads still work after that.
 */
#include "media/block_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "media/power_cut.h"

namespace sim {

BlockImage::~BlockImage() {
    if (fd_ >= 0) ::close(fd_);
}

bool BlockImage::open(const std::string& path, bool read_only, bool snapshot, std::string& error) {
    fd_ = ::open(path.c_str(), read_only || snapshot ? O_RDONLY : O_RDWR);
    if (fd_ < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd_, &st) != 0 || st.st_size < off_t(kSector)) {
        error = path + " holds no whole 512-byte sector";
        return false;
    }
    sectors_ = uint64_t(st.st_size) / kSector;
    read_only_ = read_only;
    snapshot_ = snapshot;
    return true;
}

bool BlockImage::read(uint64_t lba, uint32_t count, uint8_t* buf) {
    // Comparing count with the sectors left, not lba + count with the total, keeps a huge lba from
    // wrapping round the check.
    if (lba > sectors_ || count > sectors_ - lba) return false;
    for (uint32_t i = 0; i < count; ++i) {
        auto it = overlay_.find(lba + i);
        if (it != overlay_.end()) {
            std::memcpy(buf + size_t(i) * kSector, it->second.data(), kSector);
            continue;
        }
        // Runs of file sectors go in one read.
        uint32_t run = 1;
        while (i + run < count && !overlay_.count(lba + i + run)) ++run;
        size_t len = size_t(run) * kSector;
        if (::pread(fd_, buf + size_t(i) * kSector, len, off_t((lba + i) * kSector)) != ssize_t(len)) return false;
        // The loop's own increment steps over the last sector of the run.
        i += run - 1;
    }
    return true;
}

bool BlockImage::write(uint64_t lba, uint32_t count, const uint8_t* buf) {
    if (read_only_ || power_failed() || lba > sectors_ || count > sectors_ - lba) return false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* src = buf + size_t(i) * kSector;
        uint32_t len = kSector;
        if (power_ && power_->strikes()) {
            // The sector is torn: only a prefix reached the medium.
            len = uint32_t(power_->rng()() % kSector);
            power_failed_ = true;
        }
        if (snapshot_) {
            auto& s = overlay_[lba + i];
            // The first write to a sector loads its old contents, so a torn write leaves the old
            // tail in place: with len 100, bytes 100 to 511 stay as they were.
            if (s.empty()) {
                s.resize(kSector);
                if (::pread(fd_, s.data(), kSector, off_t((lba + i) * kSector)) != ssize_t(kSector)) return false;
            }
            std::memcpy(s.data(), src, len);
        } else if (len && ::pwrite(fd_, src, len, off_t((lba + i) * kSector)) != ssize_t(len)) {
            return false;
        }
        if (power_failed_) {
            if (struck_) struck_(lba + i);
            return false;
        }
    }
    return true;
}

bool BlockImage::power_failed() const { return power_failed_ || (power_ && power_->off()); }

bool BlockImage::flush() { return snapshot_ || read_only_ || ::fdatasync(fd_) == 0; }

}  // namespace sim
