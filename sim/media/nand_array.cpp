#include "media/nand_array.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace sim {

NandArray::NandArray(const NandGeometry& g)
    : g_(g), pages_(g.pages()), programmed_(g.pages(), 0) {}

NandArray::~NandArray() {
    if (fd_ >= 0) ::close(fd_);
}

uint8_t* NandArray::page_mem(uint32_t page, bool create) {
    auto& p = pages_[page];
    if (!p && create) {
        p.reset(new uint8_t[g_.raw_page()]);
        std::memset(p.get(), 0xFF, g_.raw_page());
    }
    return p.get();
}

bool NandArray::open(const std::string& path, bool snapshot, std::string& error,
                     const std::function<void(uint32_t, uint8_t*)>& fill_spare) {
    int fd = ::open(path.c_str(), snapshot ? O_RDONLY : O_RDWR);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        error = "cannot stat " + path;
        ::close(fd);
        return false;
    }
    uint64_t size = uint64_t(st.st_size);
    bool raw = size == g_.raw_bytes();
    if (!raw && (size > g_.data_bytes() || size % g_.page_size)) {
        error = path + ": " + std::to_string(size) + " bytes is neither the chip's data size (" +
                std::to_string(g_.data_bytes()) + " or less, whole pages) nor its raw size (" +
                std::to_string(g_.raw_bytes()) + ")";
        ::close(fd);
        return false;
    }
    data_only_ = !raw;
    uint32_t unit = raw ? g_.raw_page() : g_.page_size;
    uint32_t pages = uint32_t(size / unit);
    std::vector<uint8_t> buf(size_t(g_.pages_per_block) * unit);
    // Most of an image is erased: its pages are told apart by comparing
    // with an erased page, which runs a word at a time, where a test of
    // each byte took most of an open's time.
    const std::vector<uint8_t> erased_page(unit, 0xFF);
    for (uint32_t block = 0; block * g_.pages_per_block < pages; ++block) {
        uint32_t first = block * g_.pages_per_block;
        uint32_t n = std::min(g_.pages_per_block, pages - first);
        ssize_t got = ::pread(fd, buf.data(), size_t(n) * unit, off_t(uint64_t(first) * unit));
        if (got != ssize_t(size_t(n) * unit)) {
            error = "cannot read " + path;
            ::close(fd);
            return false;
        }
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* src = buf.data() + size_t(i) * unit;
            if (std::memcmp(src, erased_page.data(), unit) == 0) continue;
            uint8_t* dst = page_mem(first + i, true);
            std::memcpy(dst, src, unit);
            if (!raw) fill_spare(first + i, dst);
            programmed_[first + i] = 0xFFFF;
        }
    }
    if (snapshot) ::close(fd);
    else fd_ = fd;
    file_pages_ = pages;
    return true;
}

void NandArray::read_cells(uint32_t page, uint8_t* raw) const {
    if (const uint8_t* cells = pages_[page].get())
        std::memcpy(raw, cells, g_.raw_page());
    else
        std::memset(raw, 0xFF, g_.raw_page());
}

void NandArray::read(uint32_t page, uint8_t* raw) const {
    read_cells(page, raw);
    auto it = flips_.find(page);
    if (it == flips_.end()) return;
    for (uint32_t f : it->second) raw[f >> 3] ^= uint8_t(1u << (f & 7));
}

uint32_t NandArray::flips_in(uint32_t page, uint32_t first_byte, uint32_t len) const {
    auto it = flips_.find(page);
    if (it == flips_.end()) return 0;
    uint32_t n = 0;
    for (uint32_t f : it->second)
        if ((f >> 3) >= first_byte && (f >> 3) < first_byte + len) ++n;
    return n;
}

void NandArray::flip(uint32_t page, uint32_t byte, uint32_t bit) {
    if (page >= g_.pages() || byte >= g_.raw_page() || bit > 7) return;
    auto& v = flips_[page];
    uint32_t f = byte << 3 | bit;
    auto it = std::find(v.begin(), v.end(), f);
    if (it != v.end()) v.erase(it);  // flipped twice: back to the stored value
    else v.push_back(f);
    if (v.empty()) flips_.erase(page);
}

bool NandArray::program(uint32_t page, uint32_t col, const uint8_t* src, uint32_t len) {
    len = std::min(len, g_.raw_page() - std::min(col, g_.raw_page()));
    // The 512-byte data sectors this program brings zeros to: each may be
    // programmed once between erases (spare-only programs are partial
    // programs the chip allows).
    uint32_t sectors = 0;
    for (uint32_t i = 0; i < len && col + i < g_.page_size; ++i)
        if (src[i] != 0xFF) sectors |= 1u << ((col + i) / 512);
    bool all_ones = std::all_of(src, src + len, [](uint8_t b) { return b == 0xFF; });
    bool first = !(programmed_[page] & sectors);
    if (all_ones) return true;  // programming ones changes nothing
    uint8_t* cells = page_mem(page, true) + col;
    for (uint32_t i = 0; i < len; ++i) cells[i] &= src[i];
    if (!first) ++reprograms_;
    programmed_[page] |= sectors;
    write_back(page);
    return first;
}

void NandArray::erase(uint32_t block) {
    for (uint32_t p = block * g_.pages_per_block; p < (block + 1) * g_.pages_per_block; ++p) {
        pages_[p].reset();
        programmed_[p] = 0;
        flips_.erase(p);
    }
    write_back_block(block);
}

void NandArray::program_torn(uint32_t page, uint32_t col, const uint8_t* src, uint32_t len,
                             std::mt19937_64& rng) {
    std::vector<uint8_t> part(src, src + len);
    // Each bit that should go to 0 does so with probability one half.
    for (auto& b : part) b |= uint8_t(rng());
    program(page, col, part.data(), len);
}

void NandArray::erase_torn(uint32_t block, std::mt19937_64& rng) {
    uint32_t first = block * g_.pages_per_block;
    auto in_block = pages_.begin() + first;
    if (std::none_of(in_block, in_block + g_.pages_per_block, [](const auto& p) { return bool(p); }))
        return;  // erased already
    uint32_t done = uint32_t(rng() % g_.pages_per_block);
    for (uint32_t p = 0; p < done; ++p) {
        pages_[first + p].reset();
        flips_.erase(first + p);
    }
    // The page being erased when power went: some of its bits are back at 1
    // (an erased page has them all).
    uint8_t* half = page_mem(first + done, false);
    for (uint32_t i = 0; i < g_.raw_page(); ++i) {
        uint8_t ones = uint8_t(rng());
        if (half) half[i] |= ones;
    }
    write_back_block(block);
}

void NandArray::mark_factory_bad(uint32_t block) {
    uint8_t zero = 0;
    for (uint32_t p = 0; p < 2; ++p) program(block * g_.pages_per_block + p, g_.page_size, &zero, 1);
}

// The file's copy of `page`: its whole raw page, or its data alone in a
// data-only file (`unit` bytes).
void NandArray::file_image(uint32_t page, uint8_t* dst, uint32_t unit) const {
    if (const uint8_t* cells = pages_[page].get())
        std::memcpy(dst, cells, unit);
    else
        std::memset(dst, 0xFF, unit);
}

// A data-only file grows only by pages the box writes past its end. The
// pages between its old end and `page` are erased on the chip and must read
// so at the next open: written as ones, not left a hole that reads as zeros
// (a programmed page of zeros). False when the file cannot be written.
bool NandArray::file_reaches(uint32_t page) {
    if (page <= file_pages_) return true;
    const uint32_t unit = g_.page_size;
    const uint32_t chunk = 512;  // pages a write: 1 MiB
    scratch_.assign(size_t(chunk) * unit, 0xFF);
    while (file_pages_ < page) {
        const uint32_t n = std::min(chunk, page - file_pages_);
        const size_t len = size_t(n) * unit;
        if (::pwrite(fd_, scratch_.data(), len, off_t(uint64_t(file_pages_) * unit)) != ssize_t(len)) {
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        file_pages_ += n;
    }
    return true;
}

void NandArray::write_back(uint32_t page) {
    if (fd_ < 0 || !file_reaches(page)) return;
    const uint32_t unit = data_only_ ? g_.page_size : g_.raw_page();
    scratch_.resize(unit);
    file_image(page, scratch_.data(), unit);
    if (::pwrite(fd_, scratch_.data(), unit, off_t(uint64_t(page) * unit)) != ssize_t(unit)) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    file_pages_ = std::max(file_pages_, page + 1);
}

void NandArray::write_back_block(uint32_t block) {
    if (fd_ < 0) return;
    const uint32_t first = block * g_.pages_per_block;
    if (first >= file_pages_) return;  // past the end of a short data-only file: erased already
    // The block's pages in one write: a box formatting its flash erases
    // every block, and a write per page made that 64 times the system calls.
    const uint32_t unit = data_only_ ? g_.page_size : g_.raw_page();
    const size_t len = size_t(g_.pages_per_block) * unit;
    scratch_.resize(len);
    for (uint32_t p = 0; p < g_.pages_per_block; ++p) file_image(first + p, scratch_.data() + size_t(p) * unit, unit);
    if (::pwrite(fd_, scratch_.data(), len, off_t(uint64_t(first) * unit)) != ssize_t(len)) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    file_pages_ = std::max(file_pages_, first + g_.pages_per_block);
}

NandGeometry nand_geometry_of_size(uint32_t mib) {
    NandGeometry g;
    uint8_t dev;
    switch (mib) {
    case 512: dev = 0xDC; break;
    case 1024: dev = 0xD3; break;
    case 2048: dev = 0xD5; break;
    default: return g;
    }
    g.blocks = uint32_t((uint64_t(mib) << 20) / (g.page_size * g.pages_per_block));
    // The ID bytes repeat after five, as the default chip's do.
    g.id[1] = g.id[6] = dev;
    return g;
}

namespace {

// The parameter pages' CRC-16: polynomial 0x8005, most significant bit
// first, started at 0x4F4E.
uint16_t onfi_crc(const uint8_t* p, size_t n) {
    uint16_t crc = 0x4F4E;
    while (n--) {
        crc ^= uint16_t(*p++ << 8);
        for (int i = 0; i < 8; ++i) crc = uint16_t((crc << 1) ^ ((crc & 0x8000) ? 0x8005 : 0));
    }
    return crc;
}

void put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

}  // namespace

std::vector<uint8_t> onfi_parameter_data(const NandGeometry& g, const std::string& kind) {
    bool extended = kind == "extended" || kind == "bad-extended";
    if (!extended && kind != "ecc-in-page") return {};
    constexpr uint32_t kCopies = 3, kExtLen = 48;
    uint8_t page[256] = {};
    std::memcpy(page, "ONFI", 4);
    put16(page + 4, extended ? 1u << 5 | 1u << 4 | 1u << 3 | 1u << 2 | 1u << 1 : 1u << 2 | 1u << 1);
    put16(page + 6, extended ? 1u << 7 : 0);
    put16(page + 8, 1u << 2);  // GET/SET FEATURES
    if (extended) put16(page + 12, kExtLen / 16);
    page[14] = kCopies;
    std::memcpy(page + 32, "SAMSUNG     ", 12);
    std::memcpy(page + 44, "SIM NAND 2G 3.3V 8  ", 20);
    page[64] = g.id[0];
    put32(page + 80, g.page_size);
    put16(page + 84, g.oob_size);
    put32(page + 92, g.pages_per_block);
    put32(page + 96, g.blocks);
    page[100] = 1;  // LUNs
    page[102] = 1;  // bits per cell
    page[112] = extended ? 0xff : 4;
    put16(page + 254, onfi_crc(page, 254));

    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < kCopies; ++i) out.insert(out.end(), page, page + sizeof page);
    if (extended) {
        uint8_t ext[kExtLen] = {};
        std::memcpy(ext + 2, "EPPS", 4);
        ext[16] = 2;  // one section: ECC information, 16 bytes
        ext[17] = 1;
        ext[32] = 8;   // bits per codeword
        ext[33] = 10;  // codeword of 2^10 bytes
        uint16_t crc = onfi_crc(ext + 2, kExtLen - 2);
        if (kind == "bad-extended") crc ^= 0x0100;
        put16(ext, crc);
        out.insert(out.end(), ext, ext + sizeof ext);
    }
    return out;
}

}  // namespace sim
