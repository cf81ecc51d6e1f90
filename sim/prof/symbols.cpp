/*
 * Turns an ELF image into sorted symbol tables and a segment list, then answers lookups by address
 * or name. Both loaders keep the image in file_ and hand over to parse, which checks each table's
 * bounds and fills segs_, funcs_ and names_. The lookups binary-search the last two, so a load
 * must succeed before they are used. Segment reads copy straight from the held image. The name
 * shortener at the end shares no state with the rest.
 */
#include "prof/symbols.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/elf.h"

namespace sim {
namespace {

// Copies instead of casting because file offsets need not be aligned. It checks no bounds, so
// callers do that first.
template <typename T>
T at(const uint8_t* b, size_t off) {
    T v;
    std::memcpy(&v, b + off, sizeof v);
    return v;
}

constexpr uint32_t kPtLoad = 1, kShtSymtab = 2, kShfExec = 4;
constexpr uint8_t kSttObject = 1, kSttFunc = 2;

}  // namespace

bool SymbolFile::load(const std::string& path, std::string& error) {
    path_ = path;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 52) {
        ::close(fd);
        error = path + ": not an ELF file";
        return false;
    }
    auto f = std::make_shared<ElfFile>();
    void* p = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
        ::close(fd);
        error = path + ": " + std::strerror(errno);
        return false;
    }
    f->bytes = static_cast<const uint8_t*>(p);
    f->size = size_t(st.st_size);
    // The ElfFile now carries the mapping and descriptor; nothing below closes them, even when
    // parse fails.
    f->fd = fd;
    file_ = std::move(f);
    if (!parse(error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool SymbolFile::load_bytes(std::vector<uint8_t> bytes, std::string& error) {
    auto f = std::make_shared<ElfFile>();
    f->copy = std::move(bytes);
    // Taken after the move, so the pointer refers to the ElfFile's own copy.
    f->bytes = f->copy.data();
    f->size = f->copy.size();
    file_ = std::move(f);
    return parse(error);
}

bool SymbolFile::parse(std::string& error) {
    const uint8_t* b = file_->bytes;
    const uint64_t size = file_->size;
    // Subtracting avoids overflow in off + len: with size 100, offset 90 and length 20, 20 exceeds
    // the 10 bytes left and is refused.
    auto fits = [size](uint64_t off, uint64_t len) { return off <= size && len <= size - off; };
    if (size < 52 || std::memcmp(b, "\x7f" "ELF", 4) != 0 || b[4] != 1 || b[5] != 1 || at<uint16_t>(b, 18) != 8) {
        error = "not a 32-bit little-endian MIPS ELF file";
        return false;
    }
    const uint32_t phoff = at<uint32_t>(b, 28), shoff = at<uint32_t>(b, 32);
    const uint16_t phentsize = at<uint16_t>(b, 42), phnum = at<uint16_t>(b, 44);
    const uint16_t shentsize = at<uint16_t>(b, 46), shnum = at<uint16_t>(b, 48);
    // A bad program header table is not an error: symbols still load, but read finds no segment.
    if (phentsize >= 32 && fits(phoff, uint64_t(phentsize) * phnum))
        for (unsigned i = 0; i < phnum; ++i) {
            const size_t ph = phoff + size_t(i) * phentsize;
            const uint32_t off = at<uint32_t>(b, ph + 4), va = at<uint32_t>(b, ph + 8), filesz = at<uint32_t>(b, ph + 16);
            if (at<uint32_t>(b, ph) == kPtLoad && fits(off, filesz)) segs_.push_back({va, filesz, off});
        }
    if (!shnum || shentsize < 40 || !fits(shoff, uint64_t(shentsize) * shnum)) {
        error = "no section headers";
        return false;
    }
    auto sh = [&](unsigned i, unsigned field) { return at<uint32_t>(b, shoff + size_t(i) * shentsize + field); };
    for (unsigned i = 0; i < shnum; ++i) {
        if (sh(i, 4) != kShtSymtab) continue;
        const uint32_t off = sh(i, 16), len = sh(i, 20), link = sh(i, 24);
        if (!fits(off, len) || link >= shnum) continue;
        const uint32_t stroff = sh(link, 16), strsize = sh(link, 20);
        if (!fits(stroff, strsize)) continue;
        for (uint32_t s = 0; s + 16 <= len; s += 16) {
            const uint32_t name = at<uint32_t>(b, off + s), value = at<uint32_t>(b, off + s + 4);
            const uint32_t ssize = at<uint32_t>(b, off + s + 8);
            const uint8_t type = b[off + s + 12] & 0xF;
            const uint16_t shndx = at<uint16_t>(b, off + s + 14);
            // Drops undefined symbols and reserved indexes such as absolute ones (0xFFF1); the
            // section flags looked up below need a real index.
            if (name >= strsize || shndx == 0 || shndx >= shnum) continue;
            const char* p = reinterpret_cast<const char*>(b + stroff + name);
            const size_t n = strnlen(p, strsize - name);
            if (n == 0 || p[0] == '$' || (p[0] == '.' && n > 1 && p[1] == 'L')) continue;
            std::string nm(p, n);
            const bool code = (sh(shndx, 8) & kShfExec) && (type == 0 || type == kSttFunc);
            // An untyped label gets size 0, which func_at takes as reaching up to the next symbol.
            // The name is copied here because the next line moves it away.
            if (code) funcs_.push_back({value, type == kSttFunc ? ssize : 0, nm});
            if (code || type == kSttObject) names_.push_back({std::move(nm), value, ssize});
        }
    }
    // At one address a sized function wins over a plain label.
    std::stable_sort(funcs_.begin(), funcs_.end(), [](const Func& x, const Func& y) {
        // Larger sizes sort last because func_at steps back to the last entry at an address: of
        // sizes 0 and 64 at 0x1000, it finds the 64.
        return x.addr != y.addr ? x.addr < y.addr : x.size < y.size;
    });
    std::sort(names_.begin(), names_.end());
    return true;
}

const SymbolFile::Func* SymbolFile::func_at(uint32_t pc) const {
    auto it = std::upper_bound(funcs_.begin(), funcs_.end(), pc, [](uint32_t a, const Func& f) { return a < f.addr; });
    if (it == funcs_.begin()) return nullptr;
    --it;
    // The end is exclusive: a function at 0x1000 of size 0x20 does not hold 0x1020.
    if (it->size && pc - it->addr >= it->size) return nullptr;
    return &*it;
}

// Goes from name to address to function, so where symbols share an address the result may bear
// another name.
const SymbolFile::Func* SymbolFile::func_named(const std::string& name) const {
    uint32_t a;
    if (!find(name, a)) return nullptr;
    const Func* f = func_at(a);
    return f && f->addr == a ? f : nullptr;
}

bool SymbolFile::find(const std::string& name, uint32_t& addr, uint32_t* size) const {
    auto it = std::lower_bound(names_.begin(), names_.end(), name,
                               [](const Named& e, const std::string& n) { return e.name < n; });
    if (it == names_.end() || it->name != name) return false;
    addr = it->addr;
    if (size) *size = it->size;
    return true;
}

// The whole range must lie in one segment's file bytes, so a zero-filled tail past filesz reads as
// false.
bool SymbolFile::read(uint32_t va, void* out, size_t len) const {
    for (const Segment& s : segs_)
        if (va >= s.va && uint64_t(va - s.va) + len <= s.filesz) {
            std::memcpy(out, file_->bytes + s.offset + (va - s.va), len);
            return true;
        }
    return false;
}

std::string readable_name(const std::string& mangled) {
    if (mangled.rfind("_Z", 0) != 0) return mangled;
    int status = 0;
    char* d = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status != 0 || !d) return mangled;
    std::string s(d);
    std::free(d);
    // Drop the outermost parameter list (and what follows it, "const",
    // a clone's "[clone .cold]"): names stay short in the report.
    std::string clone;
    if (size_t c = s.find(" [clone "); c != std::string::npos) {
        // For "f(int) [clone .cold]", c is 6 and the length 20, so this takes 5 characters,
        // ".cold", and the result is "f.cold".
        clone = s.substr(c + 8, s.size() - c - 9);
        s.resize(c);
    }
    int depth = 0;
    // Scanning from the end skips parentheses nested in the parameters: "f(void (*)(int))" reaches
    // depth 0 only at the first one, leaving "f".
    for (size_t i = s.size(); i-- > 0;) {
        if (s[i] == ')') ++depth;
        else if (s[i] == '(' && --depth == 0) {
            // This parenthesis belongs to the name of a call operator, not to a parameter list.
            if (i > 8 && s.compare(i - 8, 8, "operator") == 0) continue;
            s.resize(i);
            break;
        }
    }
    return s + clone;
}

}  // namespace sim
