// Loading 32-bit little-endian MIPS ELF executables and their symbols.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace sim {

struct ElfSegment {
    uint32_t vaddr = 0;
    uint32_t memsz = 0;
    std::span<const uint8_t> data;  // file bytes (in the image's file); the rest up to memsz is zero
};

struct ElfSymbol {
    uint32_t addr;
    uint32_t size;
    std::string name;
};

struct ElfImage {
    uint32_t entry = 0;
    std::vector<ElfSegment> segments;
    std::vector<ElfSymbol> symbols;  // code symbols, sorted by address
    // The file's bytes the segments point into, shared by copies: a file is
    // mapped, not read, so that its debugging sections never cost memory.
    std::shared_ptr<const uint8_t> file;

    // Parses an image; false with a one-line reason when it is not a
    // 32-bit little-endian MIPS executable or is malformed.
    static bool parse(const std::vector<uint8_t>& bytes, ElfImage& out, std::string& error);
    // The same on bytes that `file` keeps (it holds [bytes, bytes + size)).
    static bool parse(std::shared_ptr<const uint8_t> file, size_t size, ElfImage& out, std::string& error);
    static bool read_file(const std::string& path, ElfImage& out, std::string& error);

    // "name+0xoff" of the nearest preceding code symbol, or "" when none.
    std::string symbolize(uint32_t addr) const;
    // Address of a symbol by name; false when absent.
    bool find(const std::string& name, uint32_t& addr) const;
};

}  // namespace sim
