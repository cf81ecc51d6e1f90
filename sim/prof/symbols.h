// The symbols and code of a MIPS ELF executable, kernel or user program,
// for the profiler: function starts for the unwinder, names for the
// report, data objects by name, and the bytes its segments load.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

struct ElfFile;

class SymbolFile {
public:
    struct Func {
        uint32_t addr, size;
        std::string name;
    };

    // False with a reason when the file is no 32-bit little-endian MIPS ELF.
    bool load(const std::string& path, std::string& error);
    // From bytes in memory (tests).
    bool load_bytes(std::vector<uint8_t> bytes, std::string& error);

    const std::string& path() const { return path_; }
    // The function holding `pc`: the nearest code symbol at or below it
    // (a sized one must cover it); null when none.
    const Func* func_at(uint32_t pc) const;
    const Func* func_named(const std::string& name) const;
    // A data or code symbol's address (and size) by name.
    bool find(const std::string& name, uint32_t& addr, uint32_t* size = nullptr) const;
    // Bytes the image loads at [va, va + len); false past its segments.
    bool read(uint32_t va, void* out, size_t len) const;
    bool read32(uint32_t va, uint32_t& w) const { return read(va, &w, 4); }
    bool empty() const { return funcs_.empty(); }

private:
    bool parse(std::string& error);
    struct Segment {
        uint32_t va, filesz, offset;
    };
    std::string path_;
    std::shared_ptr<ElfFile> file_;
    std::vector<Segment> segs_;
    std::vector<Func> funcs_;  // by address
    struct Named {
        std::string name;
        uint32_t addr, size;
        bool operator<(const Named& o) const { return name < o.name; }
    };
    std::vector<Named> names_;  // every named symbol, by name
};

// A C++ symbol's readable name without its parameter list ("ns::f"),
// or the name as it stands.
std::string readable_name(const std::string& mangled);

}  // namespace sim
