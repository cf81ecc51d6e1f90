#include "soc/spi_slave.h"

#include <cstdlib>

namespace sim {

namespace {

class SpiLoopback : public SpiSlave {
public:
    const char* model() const override { return "loopback"; }
    void select(bool active) override {
        if (active) held_ = 0;
    }
    uint8_t exchange(uint8_t mosi) override {
        uint8_t out = held_;
        held_ = mosi;
        return out;
    }

private:
    uint8_t held_ = 0;
};

enum : uint8_t {
    kCmdProgram = 0x02, kCmdRead = 0x03, kCmdWriteDisable = 0x04, kCmdStatus = 0x05,
    kCmdWriteEnable = 0x06, kCmdSectorErase = 0x20, kCmdReadId = 0x9f,
};
constexpr uint32_t kPage = 256, kSector = 4096;

bool parse_number(const std::string& s, uint64_t& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    v = std::strtoull(s.c_str(), &end, 0);
    return end && *end == 0;
}

}  // namespace

SpiFlash::SpiFlash(uint32_t size) : mem_(size, 0xff) {}

void SpiFlash::select(bool active) {
    if (active) {
        count_ = 0;
        addr_ = 0;
        page_.clear();
        return;
    }
    // Program and erase act when the select goes away after a whole command.
    if (count_ >= 4 && wel_ && cmd_ == kCmdProgram) {
        uint32_t base = addr_ & ~(kPage - 1);
        for (size_t i = 0; i < page_.size(); ++i) {
            uint32_t at = (base + ((addr_ + i) & (kPage - 1))) % mem_.size();
            mem_[at] &= page_[i];
        }
        wel_ = false;
    } else if (count_ == 4 && wel_ && cmd_ == kCmdSectorErase) {
        uint32_t base = (addr_ % mem_.size()) & ~(kSector - 1);
        for (uint32_t i = 0; i < kSector; ++i) mem_[base + i] = 0xff;
        wel_ = false;
    }
    cmd_ = 0;
}

uint8_t SpiFlash::exchange(uint8_t mosi) {
    uint32_t n = count_++;
    if (n == 0) {
        cmd_ = mosi;
        if (cmd_ == kCmdWriteEnable) wel_ = true;
        if (cmd_ == kCmdWriteDisable) wel_ = false;
        return 0xff;
    }
    switch (cmd_) {
    case kCmdReadId: return n <= 3 ? kId[n - 1] : 0xff;
    case kCmdStatus: return wel_ ? 0x02 : 0x00;
    case kCmdRead:
    case kCmdProgram:
    case kCmdSectorErase:
        if (n <= 3) {
            addr_ = (addr_ << 8) | mosi;
            return 0xff;
        }
        if (cmd_ == kCmdRead) return mem_[(addr_ + (n - 4)) % mem_.size()];
        if (cmd_ == kCmdProgram && page_.size() < kPage) page_.push_back(mosi);
        return 0xff;
    default: return 0xff;
    }
}

bool parse_spi_slave(const std::string& text, unsigned max_cs, SpiChipConfig& out, std::string& error) {
    size_t at = text.find('@');
    if (at == std::string::npos) {
        error = "expected MODEL@CS[,KEY=VALUE...], got '" + text + "'";
        return false;
    }
    SpiChipConfig s;
    s.model = text.substr(0, at);
    if (s.model != "loopback" && s.model != "flash") {
        error = "unknown model '" + s.model + "' (loopback, flash)";
        return false;
    }
    std::string rest = text.substr(at + 1);
    std::vector<std::string> parts;
    for (size_t p = 0;;) {
        size_t c = rest.find(',', p);
        parts.push_back(rest.substr(p, c == std::string::npos ? std::string::npos : c - p));
        if (c == std::string::npos) break;
        p = c + 1;
    }
    uint64_t cs;
    if (!parse_number(parts[0], cs) || cs >= max_cs) {
        error = "chip select must be 0 to " + std::to_string(max_cs - 1) + ", got '" + parts[0] + "'";
        return false;
    }
    s.cs = unsigned(cs);
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string& kv = parts[i];
        if (kv == "cs-high") {
            s.active_high = true;
            continue;
        }
        uint64_t v;
        if (s.model == "flash" && kv.rfind("size=", 0) == 0 && parse_number(kv.substr(5), v) && v >= kSector &&
            v <= (16u << 20) && (v & (v - 1)) == 0) {
            s.size = uint32_t(v);
            continue;
        }
        error = "bad key '" + kv + "' for " + s.model;
        return false;
    }
    out = s;
    return true;
}

std::unique_ptr<SpiSlave> make_spi_slave(const SpiChipConfig& cfg) {
    if (cfg.model == "flash") return std::make_unique<SpiFlash>(cfg.size ? cfg.size : SpiFlash::kDefaultSize);
    return std::make_unique<SpiLoopback>();
}

}  // namespace sim
