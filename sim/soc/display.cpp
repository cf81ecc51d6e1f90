/*
 * Turns a picture in guest memory into an image file, using geometry held in registers. write32()
 * sets the geometry and palette, pixel() applies them to one visible point, and dump() calls it
 * across the frame. No pixels are kept between dumps, so each one shows memory and registers as
 * they stand then.
 */
#include "soc/display.h"

#include <cstdio>
#include <vector>

namespace sim {

// dumps_ is left alone, so the count of written frames carries on across a reset.
void Display::reset() {
    ctrl_ = 0;
    xres_ = 640, yres_ = 480, depth_ = 32, stride_ = 640 * 4, base_ = 0;
    xoffset_ = yoffset_ = 0;
    for (uint32_t& p : palette_) p = 0;
}

uint32_t Display::pixel(uint32_t x, uint32_t y) {
    // Widened to 64 bits so that a large base or pan offset does not wrap to low memory. With the
    // reset geometry, x 10 and y 2 give 2 * 2560 + 10 * 4 = 5160 bytes past base_.
    uint64_t row = uint64_t(yoffset_) + y, col = uint64_t(xoffset_) + x;
    uint32_t bytes = depth_ / 8;
    uint64_t at = uint64_t(base_) + row * stride_ + col * bytes;
    uint32_t v = 0;
    // The scan-out reads memory as a bus master: what the CPU still holds
    // in its caches is not on the screen.
    if (!mem_.dma_read(at, &v, bytes)) return 0;
    switch (depth_) {
    case 8: return palette_[v & 0xFF];
    case 16: {
        uint32_t r = (v >> 11) & 0x1F, g = (v >> 5) & 0x3F, b = v & 0x1F;
        // The top bits refill the low ones so that full scale stays full scale: red 0x1F becomes
        // 0xF8 | 0x07 = 0xFF, where a plain shift would stop at 0xF8.
        return (r << 3 | r >> 2) << 16 | (g << 2 | g >> 4) << 8 | (b << 3 | b >> 2);
    }
    default: return v & 0xFFFFFF;
    }
}

void Display::dump() {
    if (dump_file_.empty()) return;
    bool shown = (ctrl_ & kCtrlOn) && !(ctrl_ & kCtrlBlank);
    std::vector<uint8_t> rgb(size_t(xres_) * yres_ * 3);
    size_t i = 0;
    for (uint32_t y = 0; y < yres_; ++y)
        for (uint32_t x = 0; x < xres_; ++x, i += 3) {
            // A blanked or stopped display still yields a full-size frame, without reading guest
            // memory.
            uint32_t p = shown ? pixel(x, y) : 0;
            rgb[i] = uint8_t(p >> 16), rgb[i + 1] = uint8_t(p >> 8), rgb[i + 2] = uint8_t(p);
        }
    // Written whole under a temporary name, so a reader never sees half a frame.
    std::string tmp = dump_file_ + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "ulvek-box: --display-dump: cannot write %s\n", tmp.c_str());
        return;
    }
    std::fprintf(f, "P6\n%u %u\n255\n", xres_, yres_);
    bool ok = std::fwrite(rgb.data(), 1, rgb.size(), f) == rgb.size();
    // fclose() comes first so the file is closed even after a short write, and its result catches
    // data that fails only when flushed.
    ok = std::fclose(f) == 0 && ok;
    if (ok && std::rename(tmp.c_str(), dump_file_.c_str()) == 0) ++dumps_;
    else std::fprintf(stderr, "ulvek-box: --display-dump: cannot write %s\n", dump_file_.c_str());
}

uint32_t Display::read32(uint32_t off) {
    if (off >= kRegPalette && off < kRegPalette + 4 * 256) return palette_[(off - kRegPalette) / 4];
    switch (off) {
    case kRegId: return kId;
    case kRegCtrl: return ctrl_;
    case kRegXres: return xres_;
    case kRegYres: return yres_;
    case kRegDepth: return depth_;
    case kRegStride: return stride_;
    case kRegBase: return base_;
    case kRegXoffset: return xoffset_;
    case kRegYoffset: return yoffset_;
    case kRegDump: return 0;
    case kRegDumps: return dumps_;
    case kRegMaxMem: return kMaxMem;
    default: return unknown_read(off);
    }
}

void Display::write32(uint32_t off, uint32_t value, uint32_t mask) {
    if (off >= kRegPalette && off < kRegPalette + 4 * 256) {
        uint32_t& p = palette_[(off - kRegPalette) / 4];
        p = merge(p, value, mask) & 0xFFFFFF;
        return;
    }
    // Out-of-range sizes and depths are refused (the register keeps its
    // value), so a dump never walks a nonsense geometry.
    auto dim = [&](uint32_t& reg) {
        uint32_t v = merge(reg, value, mask);
        // Tested after merging, so a partial write is judged by the whole value it produces.
        if (v >= 1 && v <= kMaxDim) reg = v;
    };
    switch (off) {
    case kRegCtrl: ctrl_ = merge(ctrl_, value, mask) & (kCtrlOn | kCtrlBlank); break;
    case kRegXres: dim(xres_); break;
    case kRegYres: dim(yres_); break;
    case kRegDepth: {
        uint32_t v = merge(depth_, value, mask);
        if (v == 8 || v == 16 || v == 32) depth_ = v;
        break;
    }
    case kRegStride: stride_ = merge(stride_, value, mask); break;
    case kRegBase: base_ = merge(base_, value, mask); break;
    case kRegXoffset: xoffset_ = merge(xoffset_, value, mask); break;
    case kRegYoffset: yoffset_ = merge(yoffset_, value, mask); break;
    // The value written is ignored; the dump finishes before the register write returns.
    case kRegDump: dump(); break;
    case kRegId:
    case kRegDumps:
    case kRegMaxMem: break;  // read-only
    default: unknown_write(off, value, mask); break;
    }
}

}  // namespace sim
