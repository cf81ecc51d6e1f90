// Loading 32-bit little-endian MIPS ELF executables and their symbols.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct ElfSegment {
    uint32_t vaddr = 0;
    uint32_t memsz = 0;
    std::vector<uint8_t> data;  // file bytes; the rest up to memsz is zero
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

    // Parses an image; false with a one-line reason when it is not a
    // 32-bit little-endian MIPS executable or is malformed.
    static bool parse(const std::vector<uint8_t>& bytes, ElfImage& out, std::string& error);
    static bool read_file(const std::string& path, ElfImage& out, std::string& error);

    // "name+0xoff" of the nearest preceding code symbol, or "" when none.
    std::string symbolize(uint32_t addr) const;
    // Address of a symbol by name; false when absent.
    bool find(const std::string& name, uint32_t& addr) const;
};

}  // namespace sim
