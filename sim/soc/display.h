// A simple linear display block (--display): scan-out of a picture in guest
// RAM at a resolution, depth, stride and pan offset the driver programs, with
// a 256-entry palette for 8-bit pixels. The box's own display hardware is
// not modelled; this block gives the frame-buffer driver something real to
// program, and tests a picture to check (--display-dump FILE writes the
// visible frame as a binary PPM at the end of the run and on request).
//
//   +0x00 ID        read-only kId ("DISP")
//   +0x04 CTRL      bit 0 scan-out on, bit 1 blanked (a blanked or stopped
//                   display shows black)
//   +0x08 XRES      visible width in pixels (1..kMaxDim)
//   +0x0C YRES      visible height in lines (1..kMaxDim)
//   +0x10 DEPTH     bits per pixel: 8 (palette), 16 (RGB 5:6:5) or 32 (xRGB 8:8:8:8)
//   +0x14 STRIDE    bytes from one line to the next
//   +0x18 BASE      physical address of the picture memory (pixel 0,0 of the
//                   virtual screen)
//   +0x1C XOFFSET   pan: first visible column of the virtual screen
//   +0x20 YOFFSET   pan: first visible line
//   +0x24 DUMP      write: write the visible frame to the dump file now
//   +0x28 DUMPS     read-only: frames dumped so far
//   +0x2C MAXMEM    read-only: the most picture memory a mode may use
//   +0x400 + 4*i    palette entry i (0..255): 0x00RRGGBB
#pragma once

#include <cstdint>
#include <string>

#include "core/device.h"
#include "soc/register_block.h"

namespace sim {

class Display : public RegisterBlock {
public:
    static constexpr uint64_t kBase = 0x10FE0000;
    static constexpr uint32_t kSize = 0x800;
    static constexpr uint32_t kId = 0x50534944;  // "DISP" in memory order
    static constexpr uint32_t kMaxDim = 4096;
    static constexpr uint32_t kMaxMem = 8u << 20;
    static constexpr uint32_t kCtrlOn = 1, kCtrlBlank = 2;

    enum Reg : uint32_t {
        kRegId = 0x00, kRegCtrl = 0x04, kRegXres = 0x08, kRegYres = 0x0C, kRegDepth = 0x10,
        kRegStride = 0x14, kRegBase = 0x18, kRegXoffset = 0x1C, kRegYoffset = 0x20,
        kRegDump = 0x24, kRegDumps = 0x28, kRegMaxMem = 0x2C, kRegPalette = 0x400,
    };

    Display(PhysMemory& mem, std::string dump_file) : mem_(mem), dump_file_(std::move(dump_file)) {}
    const char* name() const override { return "display"; }
    void reset() override;
    // Writes the visible frame to the dump file (when one was given).
    void dump();

protected:
    uint32_t read32(uint32_t off) override;
    void write32(uint32_t off, uint32_t value, uint32_t mask) override;

private:
    // The visible pixel (x, y) as 0xRRGGBB; black past the picture memory.
    uint32_t pixel(uint32_t x, uint32_t y);

    PhysMemory& mem_;
    std::string dump_file_;
    uint32_t ctrl_ = 0, xres_ = 640, yres_ = 480, depth_ = 32, stride_ = 640 * 4, base_ = 0;
    uint32_t xoffset_ = 0, yoffset_ = 0, dumps_ = 0;
    uint32_t palette_[256] = {};
};

}  // namespace sim
