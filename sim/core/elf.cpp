#include "core/elf.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {
namespace {

constexpr uint16_t kEtExec = 2;
constexpr uint16_t kEmMips = 8;
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kShtSymtab = 2;
constexpr uint32_t kShfExec = 4;
// Everything an image loads must fit in the low 256 MB of RAM.
constexpr uint64_t kMaxImageBytes = 512ull << 20;

using Bytes = std::span<const uint8_t>;

template <typename T>
T get(Bytes b, size_t off) {
    T v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

bool in_file(Bytes b, uint64_t off, uint64_t len) {
    return off <= b.size() && len <= b.size() - off;
}

bool in_kseg01(uint32_t va) { return va >= 0x80000000u && va < 0xC0000000u; }

}  // namespace

ElfFile::~ElfFile() {
    if (fd < 0) return;
    if (size) ::munmap(const_cast<uint8_t*>(bytes), size);
    ::close(fd);
}

bool ElfImage::parse(const std::vector<uint8_t>& bytes, ElfImage& out, std::string& error) {
    auto f = std::make_shared<ElfFile>();
    f->copy = bytes;
    f->bytes = f->copy.data();
    f->size = f->copy.size();
    return parse(std::move(f), out, error);
}

bool ElfImage::parse(std::shared_ptr<const ElfFile> file, ElfImage& out, std::string& error) {
    out = ElfImage{};
    const Bytes b(file->bytes, file->size);
    if (b.size() < 52 || std::memcmp(b.data(), "\x7f" "ELF", 4) != 0) {
        error = "not an ELF file";
        return false;
    }
    if (b[4] != 1) {
        error = "not a 32-bit ELF file";
        return false;
    }
    if (b[5] != 1) {
        error = "not a little-endian ELF file";
        return false;
    }
    if (get<uint16_t>(b, 18) != kEmMips) {
        error = "not a MIPS ELF file";
        return false;
    }
    if (get<uint16_t>(b, 16) != kEtExec) {
        error = "not an executable ELF file";
        return false;
    }
    out.entry = get<uint32_t>(b, 24);
    uint32_t phoff = get<uint32_t>(b, 28);
    uint32_t shoff = get<uint32_t>(b, 32);
    uint16_t phentsize = get<uint16_t>(b, 42), phnum = get<uint16_t>(b, 44);
    uint16_t shentsize = get<uint16_t>(b, 46), shnum = get<uint16_t>(b, 48);
    if (phnum == 0 || phentsize < 32 || !in_file(b, phoff, uint64_t(phentsize) * phnum)) {
        error = "malformed ELF: program headers outside the file";
        return false;
    }
    for (unsigned i = 0; i < phnum; ++i) {
        size_t ph = phoff + size_t(i) * phentsize;
        if (get<uint32_t>(b, ph) != kPtLoad) continue;
        uint32_t off = get<uint32_t>(b, ph + 4), va = get<uint32_t>(b, ph + 8);
        uint32_t filesz = get<uint32_t>(b, ph + 16), memsz = get<uint32_t>(b, ph + 20);
        if (memsz == 0) continue;
        if (filesz > memsz || !in_file(b, off, filesz)) {
            error = "malformed ELF: segment data outside the file";
            return false;
        }
        if (!in_kseg01(va) || uint64_t(va) + memsz > 0xC0000000u) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "segment at 0x%08x is not in kseg0/kseg1", va);
            error = buf;
            return false;
        }
        ElfSegment s;
        s.vaddr = va;
        s.memsz = memsz;
        s.data = b.subspan(off, filesz);
        s.offset = off;
        out.segments.push_back(std::move(s));
    }
    if (out.segments.empty()) {
        error = "ELF file has nothing to load";
        return false;
    }
    if (!in_kseg01(out.entry)) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "entry 0x%08x is not in kseg0/kseg1", out.entry);
        error = buf;
        return false;
    }

    // Symbols are optional; a damaged table is ignored rather than fatal.
    if (shnum && shentsize >= 40 && in_file(b, shoff, uint64_t(shentsize) * shnum)) {
        std::vector<bool> exec_section(shnum, false);
        for (unsigned i = 0; i < shnum; ++i)
            exec_section[i] = get<uint32_t>(b, shoff + size_t(i) * shentsize + 8) & kShfExec;
        for (unsigned i = 0; i < shnum; ++i) {
            size_t sh = shoff + size_t(i) * shentsize;
            if (get<uint32_t>(b, sh + 4) != kShtSymtab) continue;
            uint32_t off = get<uint32_t>(b, sh + 16), size = get<uint32_t>(b, sh + 20);
            uint32_t link = get<uint32_t>(b, sh + 24);
            if (!in_file(b, off, size) || link >= shnum) continue;
            size_t strsh = shoff + size_t(link) * shentsize;
            uint32_t stroff = get<uint32_t>(b, strsh + 16), strsize = get<uint32_t>(b, strsh + 20);
            if (!in_file(b, stroff, strsize)) continue;
            for (uint32_t s = 0; s + 16 <= size; s += 16) {
                uint32_t name = get<uint32_t>(b, off + s), value = get<uint32_t>(b, off + s + 4);
                uint32_t ssize = get<uint32_t>(b, off + s + 8);
                uint8_t info = b[off + s + 12];
                uint16_t shndx = get<uint16_t>(b, off + s + 14);
                uint8_t type = info & 0xF;
                if (type != 0 && type != 2) continue;  // NOTYPE labels and functions
                if (shndx == 0 || shndx >= shnum || !exec_section[shndx]) continue;
                if (name >= strsize) continue;
                const char* p = reinterpret_cast<const char*>(b.data() + stroff + name);
                size_t n = strnlen(p, strsize - name);
                if (n == 0 || p[0] == '$' || (n > 1 && p[0] == '.' && p[1] == 'L')) continue;
                out.symbols.push_back({value, ssize, std::string(p, n)});
            }
        }
        std::stable_sort(out.symbols.begin(), out.symbols.end(),
                         [](const ElfSymbol& a, const ElfSymbol& c) { return a.addr < c.addr; });
    }
    out.file = std::move(file);
    return true;
}

bool ElfImage::read_file(const std::string& path, ElfImage& out, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // Only a regular file has a size to trust: a directory, a device or a
    // pipe would be read without end or fail half-way.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = path + ": not a regular file";
        return false;
    }
    if (uint64_t(st.st_size) > kMaxImageBytes) {
        ::close(fd);
        error = path + ": larger than " + std::to_string(kMaxImageBytes >> 20) + " MB, not an image";
        return false;
    }
    auto file = std::make_shared<ElfFile>();
    file->size = size_t(st.st_size);
    if (file->size) {
        void* p = ::mmap(nullptr, file->size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            ::close(fd);
            error = "cannot map " + path + ": " + std::strerror(errno);
            return false;
        }
        file->bytes = static_cast<const uint8_t*>(p);
    }
    file->fd = fd;
    if (!parse(std::move(file), out, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

std::string ElfImage::symbolize(uint32_t addr) const {
    auto it = std::upper_bound(symbols.begin(), symbols.end(), addr,
                               [](uint32_t a, const ElfSymbol& s) { return a < s.addr; });
    if (it == symbols.begin()) return "";
    --it;
    // Prefer a function over a plain label at the same address.
    char buf[32];
    std::snprintf(buf, sizeof buf, "+0x%x", addr - it->addr);
    return it->name + buf;
}

bool ElfImage::find(const std::string& name, uint32_t& addr) const {
    for (const auto& s : symbols)
        if (s.name == name) {
            addr = s.addr;
            return true;
        }
    return false;
}

}  // namespace sim
