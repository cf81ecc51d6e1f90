// A NAND flash array: pages with spare areas in erase blocks. Erasing sets
// a whole block (data and spare) to 0xFF; programming only takes bits from
// 1 to 0. Blocks are stored only once written, so a blank chip costs no
// memory. Bit-flips live beside the stored cells and show on every read of
// the page until its block is erased, so that an ECC engine can tell how
// many bits a read got wrong.
//
// Backing file (--nand FILE[,snapshot]): pages x (page + spare) bytes is a
// raw image, taken as it stands; anything up to pages x page bytes is a
// data-only image (the rest erased), whose spare areas start erased and are
// filled by the owner's `fill_spare` (the controller's ECC). Programs and
// erases are written back to the file unless it is a snapshot; a data-only
// file keeps only the data.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim {

struct NandGeometry {
    uint32_t page_size = 2048;
    uint32_t oob_size = 64;
    uint32_t pages_per_block = 64;
    uint32_t blocks = 2048;
    uint8_t id[8] = {0xEC, 0xDA, 0x10, 0x95, 0x44, 0xEC, 0xDA, 0x10};
    // What PARAMETER READ returns from column 0 on (the copies of the ONFI
    // parameter page, then any extended page); empty: the chip has none and
    // answers READ ID with its ID bytes at every address.
    std::vector<uint8_t> param;

    uint32_t raw_page() const { return page_size + oob_size; }
    uint32_t pages() const { return blocks * pages_per_block; }
    uint64_t data_bytes() const { return uint64_t(pages()) * page_size; }
    uint64_t raw_bytes() const { return uint64_t(pages()) * raw_page(); }
};

// The default chip grown to `mib` MiB (256, 512, 1024 or 2048): more blocks
// of the same pages, and the device ID byte that size has in the common
// ID table, so the driver finds the size from READ ID as it does for the
// default chip. Any other size gives the default chip.
NandGeometry nand_geometry_of_size(uint32_t mib);

// ONFI parameter data for a chip of this geometry (--nand-onfi KIND):
// "ecc-in-page" (ONFI 2.0, the ECC requirement, 4 bits per 512 bytes, in
// the page itself), "extended" (ONFI 2.3: the page defers to the extended
// page, whose ECC section asks 8 bits per 1024 bytes) or "bad-extended"
// (the same with the extended page's CRC wrong). Empty for an unknown kind.
std::vector<uint8_t> onfi_parameter_data(const NandGeometry& g, const std::string& kind);

class NandArray {
public:
    explicit NandArray(const NandGeometry& g);
    ~NandArray();

    const NandGeometry& geometry() const { return g_; }
    void set_parameter_data(std::vector<uint8_t> param) { g_.param = std::move(param); }

    // Opens the backing file; false with `error` on a bad size or I/O error.
    // `fill_spare(page, raw)` completes a data-only page's spare area.
    bool open(const std::string& path, bool snapshot, std::string& error,
              const std::function<void(uint32_t page, uint8_t* raw)>& fill_spare);
    bool data_only() const { return data_only_; }

    // Raw page bytes (data then spare) as a read sees them: stored cells
    // with the page's flips applied.
    void read(uint32_t page, uint8_t* raw) const;
    // The stored cells only, without flips.
    void read_cells(uint32_t page, uint8_t* raw) const;
    // ANDs `len` bytes at `col` of the raw page into the cells. Returns
    // false when a data sector it writes had already been programmed since
    // the erase (the raw-write tools may; counted for the tests' checks).
    bool program(uint32_t page, uint32_t col, const uint8_t* src, uint32_t len);
    void erase(uint32_t block);

    // A power cut during a program: only a random part of the 1 -> 0
    // transitions is made. During an erase: a random part of the block's
    // pages (and part of one page) is erased.
    void program_torn(uint32_t page, uint32_t col, const uint8_t* src, uint32_t len, std::mt19937_64& rng);
    void erase_torn(uint32_t block, std::mt19937_64& rng);

    // Flips: persistent ones (until the block's erase) at a bit of the raw
    // page (byte offset counts data then spare).
    void flip(uint32_t page, uint32_t byte, uint32_t bit);
    // How many of this page's flips lie in [first_byte, first_byte + len).
    uint32_t flips_in(uint32_t page, uint32_t first_byte, uint32_t len) const;

    // Factory bad block: its marker byte (spare byte 0 of its first two
    // pages) is 0.
    void mark_factory_bad(uint32_t block);

    uint64_t reprograms() const { return reprograms_; }

private:
    uint8_t* page_mem(uint32_t page, bool create);
    void write_back(uint32_t page);
    void write_back_block(uint32_t block);
    bool file_reaches(uint32_t page);
    void file_image(uint32_t page, uint8_t* dst, uint32_t unit) const;

    NandGeometry g_;
    // Cells by page, allocated at the first program: a blank chip costs
    // nothing to format. nullptr: erased.
    std::vector<std::unique_ptr<uint8_t[]>> pages_;
    std::unordered_map<uint32_t, std::vector<uint32_t>> flips_;  // page -> byte << 3 | bit
    std::vector<uint16_t> programmed_;  // per page: 512-byte sectors programmed since the erase
    int fd_ = -1;
    std::vector<uint8_t> scratch_;  // what write_back puts in the file
    bool data_only_ = false;
    uint32_t file_pages_ = 0;  // pages the file holds (a data-only file may stop short)
    uint64_t reprograms_ = 0;
};

}  // namespace sim
