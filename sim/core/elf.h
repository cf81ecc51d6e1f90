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
    uint32_t offset = 0;            // where `data` starts in the file
};

// The bytes of an image's file, shared by the image's copies. A file on
// disk is mapped, not read, so that its debugging sections never cost
// memory, and its descriptor stays open so that guest RAM can map the
// segments' pages as well.
struct ElfFile {
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    int fd = -1;  // -1: the bytes are `copy`'s
    std::vector<uint8_t> copy;

    ElfFile() = default;
    ElfFile(const ElfFile&) = delete;
    ElfFile& operator=(const ElfFile&) = delete;
    ~ElfFile();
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
    std::shared_ptr<const ElfFile> file;  // what the segments point into

    // Parses an image; false with a one-line reason when it is not a
    // 32-bit little-endian MIPS executable or is malformed.
    static bool parse(const std::vector<uint8_t>& bytes, ElfImage& out, std::string& error);
    static bool parse(std::shared_ptr<const ElfFile> file, ElfImage& out, std::string& error);
    static bool read_file(const std::string& path, ElfImage& out, std::string& error);

    // "name+0xoff" of the nearest preceding code symbol, or "" when none.
    std::string symbolize(uint32_t addr) const;
    // Address of a symbol by name; false when absent.
    bool find(const std::string& name, uint32_t& addr) const;
};

}  // namespace sim
