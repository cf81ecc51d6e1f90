// The ELF loader: what it accepts, what it refuses and why.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "cpu_harness.h"

namespace sim::test {
namespace {

// Bytes of a freshly assembled, well-formed image that each test may then damage. The source has
// .data and .bss on purpose, so that some segment has more memory than file bytes.
std::vector<uint8_t> valid_image() {
    std::string path = assemble_to_file("nop\n exit 0\n .data\n .word 1\n .bss\n .space 64\n");
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Overwrites sizeof(T) bytes at a file offset. Callers name T explicitly because it sets the
// field's width: put<uint16_t>(b, 18, 62) touches two bytes, where a plain int would also spill
// into the next field. Nothing checks the offset, so off + sizeof v must lie within b. memcpy
// allows unaligned offsets.
template <typename T>
void put(std::vector<uint8_t>& b, size_t off, T v) {
    std::memcpy(b.data() + off, &v, sizeof v);
}
template <typename T>
T get(const std::vector<uint8_t>& b, size_t off) {
    T v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

// One way to spoil a valid image. The name becomes part of the gtest case name, so it must be
// unique and hold only letters, digits and underscores. The message is a substring of the expected
// error, not the whole text.
struct Corruption {
    const char* name;
    void (*apply)(std::vector<uint8_t>&);
    const char* message;
};

// File offset of the first PT_LOAD (type 1) program header, so that callers can patch fields
// relative to it. It reads the table offset at 28 and the entry count at 44, then steps by 32
// bytes: with the table at 52 and a loadable second entry the result is 84. Without a loadable
// entry it falls back to the first header.
size_t first_load(const std::vector<uint8_t>& b) {
    uint32_t phoff = get<uint32_t>(b, 28);
    uint16_t n = get<uint16_t>(b, 44);
    for (uint16_t i = 0; i < n; ++i)
        if (get<uint32_t>(b, phoff + 32u * i) == 1) return phoff + 32u * i;
    return phoff;
}

// Each entry starts from a valid image and changes only what its refusal needs, so the error can
// be traced to that change. The lambdas capture nothing, which lets them convert to plain function
// pointers.
const Corruption kCorruptions[] = {
    {"empty", [](std::vector<uint8_t>& b) { b.clear(); }, "not an ELF file"},
    {"truncated_header", [](std::vector<uint8_t>& b) { b.resize(40); }, "not an ELF file"},
    {"bad_magic", [](std::vector<uint8_t>& b) { b[1] = 'X'; }, "not an ELF file"},
    {"elf64", [](std::vector<uint8_t>& b) { b[4] = 2; }, "not a 32-bit ELF file"},
    {"big_endian", [](std::vector<uint8_t>& b) { b[5] = 2; }, "not a little-endian ELF file"},
    {"not_mips", [](std::vector<uint8_t>& b) { put<uint16_t>(b, 18, 62); }, "not a MIPS ELF file"},
    {"relocatable", [](std::vector<uint8_t>& b) { put<uint16_t>(b, 16, 1); }, "not an executable ELF file"},
    {"program_headers_outside", [](std::vector<uint8_t>& b) { put<uint32_t>(b, 28, 0xFFFFFF00u); },
     "program headers outside the file"},
    {"no_program_headers", [](std::vector<uint8_t>& b) { put<uint16_t>(b, 44, 0); }, "program headers outside"},
    {"segment_data_outside",
     [](std::vector<uint8_t>& b) { put<uint32_t>(b, first_load(b) + 4, 0x7FFFFFF0u); },
     "segment data outside the file"},
    {"filesz_over_memsz",
     [](std::vector<uint8_t>& b) {
         // Sets memsz (+20) to one less than filesz (+16): a filesz of 0x20 gives a memsz of 0x1F.
         // This needs a nonzero filesz, as zero would wrap to 0xFFFFFFFF and make memsz the larger
         // one.
         size_t ph = first_load(b);
         put<uint32_t>(b, ph + 20, get<uint32_t>(b, ph + 16) - 1);
     },
     "segment data outside the file"},
    {"segment_in_useg", [](std::vector<uint8_t>& b) { put<uint32_t>(b, first_load(b) + 8, 0x00400000u); },
     "not in kseg0/kseg1"},
    {"segment_runs_into_kseg2",
     [](std::vector<uint8_t>& b) {
         // The start address lies in kseg1, but 0xBFFFFF00 + 0x1000 = 0xC0000F00 is past its end
         // at 0xC0000000, so a check of the start alone would miss it. filesz shrinks to 0x10 to
         // stay below memsz; otherwise the segment data check could answer instead.
         size_t ph = first_load(b);
         put<uint32_t>(b, ph + 8, 0xBFFFFF00u);
         put<uint32_t>(b, ph + 16, 0x10u);
         put<uint32_t>(b, ph + 20, 0x1000u);
     },
     "not in kseg0/kseg1"},
    {"entry_in_useg", [](std::vector<uint8_t>& b) { put<uint32_t>(b, 24, 0x00001000u); }, "entry 0x00001000"},
};

class ElfRejects : public ::testing::TestWithParam<Corruption> {};

TEST_P(ElfRejects, WithAOneLineReason) {
    std::vector<uint8_t> b = valid_image();
    // 52 bytes is the size of a 32-bit ELF header, so the fixed offsets patched by the cases, the
    // highest being 44, exist.
    ASSERT_GT(b.size(), 52u);
    GetParam().apply(b);
    ElfImage img;
    std::string err;
    EXPECT_FALSE(ElfImage::parse(b, img, err));
    EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, ElfRejects, ::testing::ValuesIn(kCorruptions),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Elf, LoadsSegmentsZeroesBssAndKeepsSymbols) {
    std::vector<uint8_t> b = valid_image();
    ElfImage img;
    std::string err;
    ASSERT_TRUE(ElfImage::parse(b, img, err)) << err;
    EXPECT_EQ(img.entry, 0x80001000u);
    // 0x80001008 is 8 bytes past the entry label. An address below the image has no symbol to
    // refer to and gives an empty string.
    EXPECT_EQ(img.symbolize(0x80001008), "_start+0x8");
    EXPECT_EQ(img.symbolize(0x80000000), "");

    MachineConfig cfg;
    cfg.dram0_mb = 16;
    Machine m(cfg);
    // Dirty the RAM where .bss goes: loading must clear it.
    std::vector<uint8_t> junk(0x4000, 0xAA);
    ASSERT_TRUE(m.write_phys(0x1000, junk.data(), junk.size()));
    ASSERT_TRUE(m.load(img, err)) << err;
    // A nop encodes as a zero word, and this address held 0xAA bytes a moment ago, so reading zero
    // shows that the load really wrote here.
    uint32_t first;
    ASSERT_TRUE(m.read_phys(0x1000, &first, 4));
    EXPECT_EQ(first, 0u) << "nop at the entry";
    const ElfSegment* bss_seg = nullptr;
    for (const auto& s : img.segments)
        if (s.memsz > s.data.size()) bss_seg = &s;
    ASSERT_TRUE(bss_seg);
    std::vector<uint8_t> tail(bss_seg->memsz - bss_seg->data.size());
    // The mask turns a kseg0 or kseg1 address into a physical one: 0x80001000 becomes 0x1000. The
    // tail starts right after the bytes the file supplies.
    ASSERT_TRUE(m.read_phys((bss_seg->vaddr & 0x1FFFFFFF) + bss_seg->data.size(), tail.data(), tail.size()));
    for (uint8_t x : tail) ASSERT_EQ(x, 0);
    EXPECT_EQ(m.cpu(0).pc, 0x80001000u);
}

TEST(Elf, RamTakesTheFilesBytesAndAReloadRestoresThemWhateverTheGuestWrote) {
    // Segment pages of an image file are mapped into RAM rather than
    // copied: RAM must still read as the file, writes must stay the
    // guest's own (never reaching the file or another machine), and
    // loading again must bring the file's bytes back.
    std::string path = assemble_to_file("nop\n exit 0\n .data\n .fill 4000, 4, 0x5a5a1234\n .word 7\n");
    std::ifstream f(path, std::ios::binary);
    // Read before any machine loads the image, as the reference for the file comparison further
    // down.
    const std::vector<uint8_t> before{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    ElfImage img;
    std::string err;
    ASSERT_TRUE(ElfImage::read_file(path, img, err)) << err;
    MachineConfig cfg;
    cfg.dram0_mb = 16;
    Machine m(cfg), other(cfg);
    ASSERT_TRUE(m.load(img, err)) << err;
    ASSERT_TRUE(other.load(img, err)) << err;
    // Compares only the bytes that come from the file; the zeroed part beyond s.data is left out.
    auto ram_is_file = [&](Machine& mm) {
        for (const auto& s : img.segments) {
            std::vector<uint8_t> got(s.data.size());
            if (!mm.read_phys(s.vaddr & 0x1FFFFFFF, got.data(), got.size())) return false;
            if (!std::equal(got.begin(), got.end(), s.data.begin())) return false;
        }
        return true;
    };
    ASSERT_TRUE(ram_is_file(m));
    for (const auto& s : img.segments) {
        std::vector<uint8_t> junk(s.data.size(), 0xC3);
        ASSERT_TRUE(m.write_phys(s.vaddr & 0x1FFFFFFF, junk.data(), junk.size()));
    }
    // Proves that the junk reached this machine's RAM. Without it, the checks on the other
    // machine, the file and the reload could pass with nothing written.
    EXPECT_FALSE(ram_is_file(m));
    EXPECT_TRUE(ram_is_file(other)) << "one machine's writes reached another's RAM";
    std::ifstream g(path, std::ios::binary);
    EXPECT_EQ(before, std::vector<uint8_t>(std::istreambuf_iterator<char>(g), std::istreambuf_iterator<char>()))
        << "the guest's writes reached the image file";
    ASSERT_TRUE(m.load(img, err)) << err;
    EXPECT_TRUE(ram_is_file(m)) << "a reload left the guest's writes";
}

TEST(Elf, ImageLargerThanRamIsRefused) {
    std::vector<uint8_t> b = valid_image();
    // Only memsz grows, so the image itself stays well formed and parse must accept it. The
    // refusal has to come from load, which knows that the machine has just 16 MB.
    put<uint32_t>(b, first_load(b) + 20, 32u << 20);  // 32 MB of bss
    ElfImage img;
    std::string err;
    ASSERT_TRUE(ElfImage::parse(b, img, err)) << err;
    MachineConfig cfg;
    cfg.dram0_mb = 16;
    Machine m(cfg);
    EXPECT_FALSE(m.load(img, err));
    EXPECT_NE(err.find("does not fit in RAM"), std::string::npos) << err;
}

}  // namespace
}  // namespace sim::test
