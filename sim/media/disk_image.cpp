/*
 * Keeps sectors in layers: the write cache, then the overlay in memory or the host file. A read
 * takes the cached copy before the medium's. A write either stays in the cache or goes through
 * to_medium, which flush uses as well, so both paths meet the power cut in one place; store then
 * picks overlay or file. Trimming drops the cached and overlaid copies and makes the range read as
 * zeros.
 */
#include "media/disk_image.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

DiskImage::~DiskImage() {
    // The drive keeps its power until the simulator ends: what is cached
    // reaches the file, unless the power was cut (here or anywhere on the
    // board).
    if (!dead()) flush();
    if (fd_ >= 0) ::close(fd_);
}

bool DiskImage::open(const std::string& path, bool read_only, bool snapshot, std::string& error) {
    int fd = ::open(path.c_str(), (read_only || snapshot) ? O_RDONLY : O_RDWR);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < kSector || st.st_size % kSector) {
        // The descriptor is still local here, so fd_ stays -1 after a failed open and the
        // destructor has nothing to close.
        error = path + " is not a whole number of 512-byte sectors";
        ::close(fd);
        return false;
    }
    fd_ = fd;
    sectors_ = uint64_t(st.st_size) / kSector;
    read_only_ = read_only;
    snapshot_ = snapshot;
    return true;
}

void DiskImage::open_memory(uint64_t sectors) {
    sectors_ = sectors;
    // With fd_ left at -1, the snapshot flag sends every store to the overlay, and sectors not
    // found there read as zeros.
    snapshot_ = true;
}

// The overlay is searched before the trimmed ranges because a sector written after a trim stays
// inside its range in zeroed_; the other order would hide the new data behind zeros.
bool DiskImage::medium_read(uint64_t lba, uint8_t* sector) {
    if (auto it = overlay_.find(lba); it != overlay_.end()) {
        std::memcpy(sector, it->second.data(), kSector);
        return true;
    }
    if (fd_ < 0 || in_zeroed(lba)) {
        std::memset(sector, 0, kSector);
        return true;
    }
    return ::pread(fd_, sector, kSector, off_t(lba * kSector)) == kSector;
}

bool DiskImage::read(uint64_t lba, uint32_t count, uint8_t* buf, uint64_t* bad) {
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t s = lba + i;
        if (bad_.count(s)) {
            if (bad) *bad = s;
            return false;
        }
        if (auto it = cache_.find(s); it != cache_.end())
            std::memcpy(buf + size_t(i) * kSector, it->second.data(), kSector);
        else if (!medium_read(s, buf + size_t(i) * kSector))
            return false;
    }
    return true;
}

bool DiskImage::to_medium(uint64_t lba, const uint8_t* sector) {
    if (dead()) return false;
    if (power_ && power_->strikes()) {
        // A sector is written whole or not at all: the one the power failed
        // in keeps its old contents or gets the new ones.
        dead_ = true;
        // One random bit decides between the old and the new contents. It calls store directly,
        // since to_medium refuses everything once dead_ is set.
        if (power_->rng()() & 1) store(lba, sector);
        if (cut_) cut_(lba);
        return false;
    }
    return store(lba, sector);
}

bool DiskImage::store(uint64_t lba, const uint8_t* sector) {
    if (snapshot_) {
        overlay_[lba].assign(sector, sector + kSector);
        return true;
    }
    return ::pwrite(fd_, sector, kSector, off_t(lba * kSector)) == kSector;
}

bool DiskImage::write(uint64_t lba, uint32_t count, const uint8_t* buf, bool fua) {
    if (dead() || read_only_) return false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* src = buf + size_t(i) * kSector;
        bad_.erase(lba + i);
        if (cache_on_ && !fua) {
            cache_[lba + i].assign(src, src + kSector);
        } else {
            // An older cached copy must go first, or it would shadow this write on reads and
            // overwrite it at the next flush.
            cache_.erase(lba + i);
            if (!to_medium(lba + i, src)) return false;
        }
    }
    return cache_.size() < kCacheSectors || flush();
}

bool DiskImage::flush() {
    // Sectors go out in ascending order, and each leaves the cache only after it was stored, so a
    // failed one is still cached.
    while (!cache_.empty()) {
        auto it = cache_.begin();
        if (!to_medium(it->first, it->second.data())) return false;
        cache_.erase(it);
    }
    return !dead();
}

// Ranges are disjoint and exclude their end, so only the last one starting at or before lba can
// hold it. With 10 -> 20 stored, 19 is inside and 20 is not.
bool DiskImage::in_zeroed(uint64_t lba) const {
    auto it = zeroed_.upper_bound(lba);
    return it != zeroed_.begin() && std::prev(it)->second > lba;
}

bool DiskImage::trim(uint64_t lba, uint64_t count) {
    if (dead_ || read_only_ || lba > sectors_ || count > sectors_ - lba) return false;
    uint64_t end = lba + count;
    cache_.erase(cache_.lower_bound(lba), cache_.lower_bound(end));
    overlay_.erase(overlay_.lower_bound(lba), overlay_.lower_bound(end));
    for (auto it = bad_.lower_bound(lba); it != bad_.end() && *it < end;) it = bad_.erase(it);
    // An empty range must not enter zeroed_, and fallocate rejects a length of zero.
    if (!count) return true;
    if (snapshot_) {
        if (fd_ < 0) return true;  // memory reads zeros where nothing was written
        // Merge with the ranges it touches.
        auto it = zeroed_.upper_bound(lba);
        // A range that merely ends at lba counts as touching: with 10 -> 20 stored, trimming 5
        // sectors at 20 leaves the single range 10 -> 25.
        if (it != zeroed_.begin() && std::prev(it)->second >= lba) --it;
        while (it != zeroed_.end() && it->first <= end) {
            lba = std::min(lba, it->first);
            end = std::max(end, it->second);
            it = zeroed_.erase(it);
        }
        zeroed_[lba] = end;
        return true;
    }
    if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(lba * kSector),
                    off_t(count * kSector)) == 0)
        return true;
    if (errno != EOPNOTSUPP) return false;
    // A host file system without holes: the sectors are written as zeros.
    static const uint8_t zeros[kSector] = {};
    for (uint64_t s = lba; s < end; ++s)
        if (!store(s, zeros)) return false;
    return true;
}

void DiskImage::set_write_cache(bool on) {
    // Cached sectors are written back before the mode changes, as later writes bypass the cache
    // and would not push them out.
    if (!on) flush();
    cache_on_ = on;
}

}  // namespace sim
