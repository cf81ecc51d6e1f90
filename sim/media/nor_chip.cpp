/*
 * Emulates a parallel NOR flash chip behind a bus window: read() and write() take byte offsets,
 * and the chip answers with array data, identification, query tables or status, depending on the
 * commands written before. set_kind() picks a model from the table and erases the array, then
 * open() loads a file into it, so the two belong in that order. Writes go through command(), or
 * intel_command() for kinds with the intel flag, and both end in program or erase helpers. Those
 * change array_ and the backing file at once, then start_busy() sets a virtual time until which
 * status reads show work in progress. The PowerCut object can strike during an operation, which
 * leaves a half-finished result in the file and asks the run to exit.
 */
#include "media/nor_chip.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace sim {

// One model: ids, geometry (lowest address first) and the query table's
// typical times (2^n microseconds for programs, 2^n milliseconds for a
// block erase), with the maxima 2^4 times those.
struct NorKind {
    const char* name;
    bool responds;  // false: no chip (the window reads as memory or all ones)
    bool cfi;       // answers the query; else only autoselect
    uint16_t manufacturer, device;
    uint8_t size_shift;
    // A block_size of 0 marks the region whose blocks are unequal: block_start() then walks
    // kJedecBoot, and set_kind() counts four blocks for it.
    struct Region {
        uint32_t block_size, blocks;
    };
    Region regions[2];
    int nregions;
    bool top_boot;  // the query lists the regions bottom first, byte 15 says "top"
    bool otp;       // 256-byte extended block behind a lock register
    // Exponents of two: a word_exp of 4 gives 16 us per word, a buffer_exp of 7 gives 128 us per
    // buffer, and an erase_exp of 5 gives 32 ms per block. wbuf_exp is the buffer size in bytes
    // for the query table, so 6 reports 64 bytes.
    uint8_t word_exp, buffer_exp, erase_exp, wbuf_exp;
    bool rom;       // "rom": the window reads as the file
    bool intel;     // the Intel/Sharp set
    uint16_t primary = 0;  // the Intel-style chips' command set: 0x0001, or 0x0020 (ST)
};

namespace {

// The regions of an entry must add up to 1 << size_shift, because offsets are masked with the
// array size and then looked up in the regions. For amd-top, 63 x 64 KiB + 8 x 8 KiB = 4 MiB = 1
// << 22.
constexpr NorKind kKinds[] = {
    {"amd-top", true, true, 0x0089, 0x227E, 22, {{64u << 10, 63}, {8u << 10, 8}}, 2, true, true, 4, 7, 5, 6, false, false},
    {"amd-bottom", true, true, 0x0089, 0x227E, 22, {{8u << 10, 8}, {64u << 10, 63}}, 2, false, true, 4, 7, 5, 6, false, false},
    // An AM29LV160DB: no query table; 16, 8, 8 and 32 KiB boot blocks, then 31 x 64 KiB.
    {"jedec", true, false, 0x0001, 0x2249, 21, {{0, 0}, {64u << 10, 31}}, 2, false, false, 4, 0, 5, 0, false, false},
    {"intel", true, true, 0x0089, 0x0016, 22, {{128u << 10, 32}, {0, 0}}, 1, false, false, 4, 7, 5, 5, false, true, 0x0001},
    // An ST chip of the advanced set: 32 blocks of 128 KiB (2 s block erase),
    // no lock at power-up.
    {"st", true, true, 0x0020, 0x00E3, 22, {{128u << 10, 32}, {0, 0}}, 1, false, false, 4, 7, 11, 5, false, true, 0x0020},
    {"rom", false, false, 0, 0, 22, {{64u << 10, 64}, {0, 0}}, 1, false, false, 0, 0, 0, 0, true, false},
    {"none", false, false, 0, 0, 22, {{64u << 10, 64}, {0, 0}}, 1, false, false, 0, 0, 0, 0, false, false},
};
// The JEDEC chip's first 64 KiB is four boot blocks.
constexpr uint32_t kJedecBoot[] = {16u << 10, 8u << 10, 8u << 10, 32u << 10};

constexpr uint32_t kUnlock1 = 0x555, kUnlock2 = 0x2AA;  // chip words, low 11 address bits
// Serves twice: as the word address of the extended table, reported at 0x15, and as the length of
// the main table in query_word(). The main table therefore has to end below it.
constexpr uint32_t kExtTable = 0x40;

}  // namespace

NorChip::NorChip(Clock& clock, PowerCut& power, RunControl& run) : clock_(clock), power_(power), run_(run) {
    std::string ignored;
    // Gives kind_ a value before another method can use it. The name is in the table, so the error
    // text stays empty and can be dropped.
    set_kind("amd-top", ignored);
}

NorChip::~NorChip() {
    if (fd_ >= 0) ::close(fd_);
}

// Replaces the array, the extended block and the locks, so contents loaded earlier are lost. An
// unknown name changes nothing but the error text.
bool NorChip::set_kind(const std::string& name, std::string& error) {
    for (const NorKind& k : kKinds)
        if (name == k.name) {
            kind_ = &k;
            array_.assign(size_t(1) << k.size_shift, k.responds || k.rom ? 0xff : 0xff);
            std::memset(otp_, 0xff, sizeof(otp_));
            lock_reg_ = 0xff;
            uint32_t blocks = 0;
            // Counts erase blocks to size locked_: 63 + 8 = 71 for amd-top, 4 + 31 = 35 for jedec,
            // 32 for intel.
            for (int r = 0; r < k.nregions; r++) blocks += k.regions[r].blocks ? k.regions[r].blocks : 4;
            locked_.assign(blocks, k.primary == 0x0001);  // the Intel chip's blocks come up locked
            return true;
        }
    error = "unknown chip '" + name + "' (amd-top, amd-bottom, jedec, intel, st, rom, none)";
    return false;
}

bool NorChip::present() const { return true; }

// Loads the file from the bottom of the chip up. A file shorter than the chip is accepted, and the
// bytes above it keep the 0xff that set_kind() put there; a longer one is refused.
bool NorChip::open(const std::string& path, bool snapshot, std::string& error) {
    int fd = ::open(path.c_str(), snapshot || kind_->rom ? O_RDONLY : O_RDWR);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0 || uint64_t(size) > array_.size()) {
        error = path + ": " + std::to_string(size) + " bytes is larger than the " + kind_->name + " chip (" +
                std::to_string(array_.size()) + " bytes)";
        ::close(fd);
        return false;
    }
    // The read has an explicit offset, so the seek to the end above does not matter. An empty file
    // reads 0 of 0 bytes and passes, which gives an erased chip.
    if (::pread(fd, array_.data(), size_t(size), 0) != size) {
        error = "cannot read " + path;
        ::close(fd);
        return false;
    }
    // With no descriptor kept, write_back() does nothing, and programs and erases stay in memory
    // for this run.
    if (snapshot || kind_->rom) ::close(fd);
    else fd_ = fd;
    return true;
}

void NorChip::write_back(uint32_t start, uint32_t len) {
    // A negative descriptor means a snapshot, a rom or no file at all. Further down, a short write
    // counts as a failure just as an error does.
    if (fd_ < 0) return;
    // The file grows to cover what was written; what lies past its old end
    // is the erased state or data.
    if (::pwrite(fd_, array_.data() + start, len, start) != ssize_t(len)) {
        run_.request_exit(ExitReason::HostError, 2, "--nor: cannot write back to the file");
    }
}

void NorChip::reset() {
    mode_ = Mode::Array;
    cycle_ = 0;
    erase_setup_ = program_next_ = otp_lock_next_ = false;
    // -1 says that the count write of a buffer load has not come yet; command() tests for a
    // negative value to tell the count from the data.
    buf_count_ = -1;
    buf_words_.clear();
    // A reset of the board does not stop an embedded operation already
    // applied; its busy time ends as it would.
}

// No event ends an operation: it is over when somebody asks after busy_until_. Code that looks at
// busy_ has to call this first, or it may see an operation whose time has already run out.
bool NorChip::busy() {
    if (busy_ != Busy::None && clock_.now() >= busy_until_) busy_ = Busy::None;
    return busy_ != Busy::None;
}

// Finds the erase block that holds a byte. On amd-bottom, byte 0x5000 lies in the 8 KiB region,
// 0x5000 / 0x2000 = 2, so the block starts at 0x4000. On jedec, byte 0x7000 passes the 16 KiB and
// the first 8 KiB boot block and lands in the one at 0x6000. Past the last region the size comes
// back as 0, which callers can test.
uint32_t NorChip::block_start(uint32_t byte, uint32_t* size) const {
    uint32_t start = 0;
    for (int r = 0; r < kind_->nregions; r++) {
        const NorKind::Region& reg = kind_->regions[r];
        if (reg.block_size == 0) {  // the JEDEC chip's boot blocks
            for (uint32_t b : kJedecBoot) {
                if (byte < start + b) {
                    *size = b;
                    return start;
                }
                start += b;
            }
            continue;
        }
        uint32_t end = start + reg.block_size * reg.blocks;
        if (byte < end) {
            *size = reg.block_size;
            return start + (byte - start) / reg.block_size * reg.block_size;
        }
        start = end;
    }
    *size = 0;
    return start;
}

// Builds the answer for one word of the query table from the chosen kind, one table byte per word
// in the low half. Words past the end of a table read as 0.
uint16_t NorChip::query_word(uint32_t word) const {
    const NorKind& k = *kind_;
    if (word < 0x10) return 0;  // byte 3 bit 7 clear: the extended block is the user's
    if (word >= kExtTable && k.primary == 0x0020) {
        // Version 1.0, erase suspend.
        static constexpr uint8_t ext[19] = {'P', 'R', 'I', '1', '0', 0x02, 0, 0, 0, 0, 0, 0, 0x33, 0, 1};
        uint32_t i = word - kExtTable;
        return i < sizeof(ext) ? ext[i] : 0;
    }
    if (word >= kExtTable && k.intel) {
        // Version 1.3: erase suspend, instant block locking, two hardware
        // partitions (one partition region), programs while an erase is
        // suspended.
        static constexpr uint8_t ext[36] = {'P', 'R', 'I', '1', '3', 0x22, 0x02, 0, 0, 1, 1, 0, 0x33, 0, 1, 0x80,
                                            0, 3, 3, 0, 0, 1, 2, 0, 0, 0, 0, 1, 0x1F, 0, 0, 2, 0x64, 0, 2, 3};
        uint32_t i = word - kExtTable;
        return i < sizeof(ext) ? ext[i] : 0;
    }
    if (word >= kExtTable) {
        uint8_t ext[16] = {'P', 'R', 'I', '1', '3', 0, 2, 4, 1, 4, 0, 0, 0, 0xB5, 0xC5, uint8_t(k.top_boot ? 3 : 2)};
        uint32_t i = word - kExtTable;
        return i < sizeof(ext) ? ext[i] : 0;
    }
    uint8_t q[kExtTable] = {};
    q[0x10] = 'Q';
    q[0x11] = 'R';
    q[0x12] = 'Y';
    q[0x13] = uint8_t(k.intel ? k.primary : 0x02);  // Intel/Sharp, ST or AMD/Fujitsu set
    q[0x15] = kExtTable;
    q[0x1B] = 0x27;
    q[0x1C] = 0x36;
    q[0x1F] = k.word_exp;
    q[0x20] = k.buffer_exp;
    q[0x21] = k.erase_exp;
    q[0x23] = 4;
    q[0x24] = k.buffer_exp ? 4 : 0;
    q[0x25] = 4;
    q[0x27] = k.size_shift;
    q[0x28] = 0x02;
    q[0x2A] = k.wbuf_exp;
    q[0x2C] = uint8_t(k.nregions);
    // A top-boot chip's table lists the boot blocks first, as a
    // bottom-boot one does; byte 15 of the extended table tells them apart.
    for (int r = 0; r < k.nregions; r++) {
        const NorKind::Region& reg = k.regions[k.top_boot ? k.nregions - 1 - r : r];
        // The low half holds the block count less one, the high half the block size in units of
        // 256 bytes, stored lowest byte first. 63 blocks of 64 KiB give 62 | 256 << 16 =
        // 0x0100003E, so the bytes are 3E 00 00 01.
        uint32_t desc = (reg.blocks - 1) | (reg.block_size / 256) << 16;
        for (int b = 0; b < 4; b++) q[0x2D + 4 * r + b] = uint8_t(desc >> (8 * b));
    }
    return word < sizeof(q) ? q[word] : 0;
}

uint16_t NorChip::read_word(uint32_t word) {
    if (kind_->intel) return intel_read_word(word);
    // The array size is a power of two, so the mask makes the chip repeat through a larger window:
    // on a 4 MiB chip, word 0x200000 is byte 0x400000 and reads byte 0.
    uint32_t byte = (word * 2) & uint32_t(array_.size() - 1);
    // Status comes before the mode, since a busy chip shows toggling bits whatever mode it was
    // left in. Software sees the end when two reads agree.
    if (busy()) {
        toggle_ = !toggle_;
        return toggle_ ? 0x4444 : 0x0000;  // DQ6 and DQ2 toggle on every read
    }
    auto array_word = [&] { return uint16_t(array_[byte] | array_[byte + 1] << 8); };
    switch (mode_) {
    case Mode::Array:
    case Mode::BufferLoad: return array_word();
    case Mode::Query: return query_word(word & 0xff);
    case Mode::Autoselect:
        switch (word & 0xff) {
        case 0: return kind_->manufacturer;
        case 1: return kind_->device;
        default: return 0;
        }
    case Mode::SecSi:
        // The extended block covers the lowest bytes of the window; above it the normal array
        // shows through.
        if (kind_->otp && byte < sizeof(otp_)) return uint16_t(otp_[byte] | otp_[byte + 1] << 8);
        return array_word();
    case Mode::LockReg: return uint16_t(0xff00 | lock_reg_);
    }
    return 0;
}

uint32_t NorChip::read(uint32_t offset, int size) {
    if (!kind_->responds) {
        // Size 4 needs its own case because shifting a 32-bit value by 32 is undefined in C++.
        if (!kind_->rom) return size == 4 ? 0xffffffffu : (1u << (8 * size)) - 1;
        uint32_t v = 0;
        for (int i = 0; i < size; i++) v |= uint32_t(array_[(offset + i) & (array_.size() - 1)]) << (8 * i);
        return v;
    }
    // Plain array reads skip the word decoder. An intel kind asks only for the mode of the 2 MiB
    // partition addressed (byte 0x250000 >> 21 = 1), so one partition can deliver data while the
    // other is busy. The other kinds have one mode for the whole chip and must also be idle.
    if (kind_->intel ? imode_[((offset & (array_.size() - 1)) >> 21) & 3] == IMode::Array
                     : mode_ == Mode::Array && !busy()) {
        uint32_t v = 0;
        for (int i = 0; i < size; i++) v |= uint32_t(array_[(offset + i) & (array_.size() - 1)]) << (8 * i);
        return v;
    }
    uint32_t v = 0;
    for (int i = 0; i < size; i += 2) {
        uint16_t w = read_word((offset + i) / 2);
        // A byte read takes its half of the 16-bit word: offset 5 is in word 2 and is the high
        // byte. A 4-byte read puts the second word in the upper 16 bits.
        v |= (size == 1 ? w >> (8 * (offset & 1)) & 0xff : w) << (8 * i);
    }
    return v;
}

void NorChip::write(uint32_t offset, uint32_t value, int size) {
    if (!kind_->responds) return;
    // A 32-bit write becomes two command cycles, low half at the lower address first. The order
    // matters because each cycle can advance the command state.
    if (size == 4) {
        command(offset / 2, uint16_t(value));
        command(offset / 2 + 1, uint16_t(value >> 16));
        return;
    }
    command(offset / 2, uint16_t(value));
}

// Asking for the exit does not stop the caller, so the torn paths return right after this and
// start no busy time.
void NorChip::cut(const std::string& what) {
    run_.request_exit(ExitReason::PowerCut, 4, "power cut during NOR " + what + " " + std::to_string(power_.count()));
}

void NorChip::start_busy(Busy what, uint64_t us, uint32_t, uint32_t) {
    busy_ = what;
    busy_until_ = clock_.now() + clock_.from_ticks(us, 1'000'000);
}

// Programming can turn 1 bits into 0 but not back, hence the AND: a cell of 0xF0F0 programmed with
// 0xFF00 becomes 0xF000. Getting 1 bits back takes an erase.
void NorChip::program_word(uint32_t word, uint16_t data) {
    uint32_t byte = (word * 2) & uint32_t(array_.size() - 1);
    programs_++;
    uint8_t* cell = mode_ == Mode::SecSi && kind_->otp && byte < sizeof(otp_) ? otp_ + byte : &array_[byte];
    bool otp = cell != &array_[byte];
    if (otp && !(lock_reg_ & 1)) {  // a locked block takes no program
        start_busy(Busy::Program, 1, 0, 0);
        return;
    }
    if (power_.strikes()) {
        // Only some of the bits reach 0.
        uint16_t keep = uint16_t(power_.rng()());
        // Each 1 in the random word leaves its bit unprogrammed: 0x0000 written to an erased cell
        // with a random 0x0F0F leaves 0x0F0F. The torn value goes to the file before the cut, so
        // the next run finds it.
        data |= keep;
        cell[0] &= uint8_t(data);
        cell[1] &= uint8_t(data >> 8);
        if (!otp) write_back(byte, 2);
        cut("program");
        return;
    }
    cell[0] &= uint8_t(data);
    cell[1] &= uint8_t(data >> 8);
    if (!otp) write_back(byte, 2);
    start_busy(Busy::Program, uint64_t(1) << kind_->word_exp, byte, 2);
}

void NorChip::program_buffer() {
    programs_++;
    // The strike is asked once for the whole buffer, but every word then draws its own random
    // bits.
    bool torn = power_.strikes();
    uint32_t lo = UINT32_MAX, hi = 0;
    for (auto [word, data] : buf_words_) {
        uint32_t byte = (word * 2) & uint32_t(array_.size() - 1);
        if (torn) data |= uint16_t(power_.rng()());
        array_[byte] &= uint8_t(data);
        array_[byte + 1] &= uint8_t(data >> 8);
        lo = std::min(lo, byte);
        hi = std::max(hi, byte + 2);
    }
    // One write covers the span from the lowest to the highest byte touched; words in between that
    // were not loaded are rewritten with their present contents. Words 0x100 and 0x101 give bytes
    // 0x200 up to 0x204, 4 in length.
    if (lo < hi) write_back(lo, hi - lo);
    buf_words_.clear();
    buf_count_ = -1;
    mode_ = Mode::Array;
    if (torn) {
        cut("buffer program");
        return;
    }
    start_busy(Busy::Program, uint64_t(1) << kind_->buffer_exp, 0, 0);
}

void NorChip::erase_range(uint32_t start, uint32_t len) {
    erases_++;
    if (power_.strikes()) {
        // Part of the block reaches the erased state; the rest keeps what
        // it held (or is left half-programmed by the erase's own pre-program).
        std::mt19937_64& rng = power_.rng();
        // The remainder is below len, so a torn erase never reaches the last byte of the range.
        // len must not be 0.
        uint32_t done = uint32_t(rng() % len);
        std::memset(&array_[start], 0xff, done);
        for (uint32_t i = done; i < len && i < done + 64; i++) array_[start + i] &= uint8_t(rng());
        write_back(start, len);
        cut("erase");
        return;
    }
    std::memset(&array_[start], 0xff, len);
    write_back(start, len);
    uint64_t blocks = 0;
    // Counts the blocks in the range so that a chip erase takes as long as its blocks together: 71
    // blocks of 32 ms on amd-top make 2.272 s. start and len must match block borders inside the
    // chip, as both callers see to.
    for (uint32_t b = start; b < start + len;) {
        uint32_t size;
        block_start(b, &size);
        b += size;
        blocks++;
    }
    start_busy(Busy::Erase, (uint64_t(1) << kind_->erase_exp) * 1000 * blocks, start, len);
    erase_block_ = start;
}

// Decodes one write cycle for the kinds without the intel flag. The order of the tests is the rule
// here: writes that carry data are taken before any command byte is looked at, since data may have
// the value of a command.
void NorChip::command(uint32_t word, uint16_t data) {
    if (kind_->intel) {
        intel_command(word, data);
        return;
    }
    const uint8_t cmd = uint8_t(data);
    const uint32_t low = word & 0x7ff;
    if (busy()) {
        // Only an erase suspend reaches a chip that is erasing.
        if (busy_ == Busy::Erase && cmd == 0xB0) {
            // busy() has just said the erase still runs, so the difference is above zero. The
            // array already holds the erased bytes; what is paused is the remaining time.
            suspended_left_ = busy_until_ - clock_.now();
            suspended_ = true;
            busy_ = Busy::None;
        }
        return;
    }
    // 0x30 is also the last cycle of a block erase, so it resumes only when no sequence is under
    // way; in that other use cycle_ is 2.
    if (suspended_ && cycle_ == 0 && !erase_setup_ && !program_next_ && mode_ == Mode::Array && cmd == 0x30) {
        suspended_ = false;
        busy_ = Busy::Erase;
        busy_until_ = clock_.now() + suspended_left_;
        return;
    }
    // The word after the program command is data, whatever its value. Tested later, a data word of
    // 0x00F0 would be taken for a reset.
    if (program_next_) {
        program_next_ = false;
        program_word(word, data);
        return;
    }
    if (otp_lock_next_) {
        otp_lock_next_ = false;
        programs_++;
        // Lock bits can be cleared but not set again here. Once bit 0 is 0, program_word() refuses
        // the extended block.
        lock_reg_ &= uint8_t(data);
        start_busy(Busy::Program, uint64_t(1) << kind_->word_exp, 0, 0);
        return;
    }
    if (mode_ == Mode::BufferLoad) {
        if (buf_count_ < 0) {
            // The count arrives less one: 0x001F announces 32 data words, and 0 announces one.
            buf_count_ = data + 1;
            return;
        }
        if (int(buf_words_.size()) < buf_count_) {
            buf_words_.push_back({word, data});
            return;
        }
        if (cmd == 0x29) {
            program_buffer();
            return;
        }
        // Anything else aborts the load; the chip waits for the abort reset.
        mode_ = Mode::Array;
        buf_words_.clear();
        buf_count_ = -1;
        cycle_ = 0;
        return;
    }
    if (mode_ == Mode::LockReg && cmd == 0xA0 && cycle_ == 0) {
        otp_lock_next_ = true;
        return;
    }
    if (cmd == 0xF0 || cmd == 0xFF) {
        // The extended block and the lock register survive a plain reset command. The way out is
        // 0x90, which leads to autoselect, and then 0x00.
        if (mode_ != Mode::SecSi && mode_ != Mode::LockReg) mode_ = Mode::Array;
        cycle_ = 0;
        erase_setup_ = false;
        return;
    }
    if (mode_ == Mode::Autoselect && cmd == 0x00) {
        mode_ = Mode::Array;
        return;
    }
    if (mode_ == Mode::LockReg && cmd == 0x90) {
        mode_ = Mode::Autoselect;
        cycle_ = 0;
        return;
    }
    if (kind_->cfi && cmd == 0x98 && (low & 0xff) == 0x55 && (mode_ == Mode::Array || mode_ == Mode::Autoselect)) {
        mode_ = Mode::Query;
        cycle_ = 0;
        return;
    }
    // Commands need two unlock cycles, 0xAA at 0x555 and 0x55 at 0x2AA, before the command itself.
    // Only the low 11 address bits count, so the cycles work from any part of the chip.
    if (cycle_ == 0 && cmd == 0xAA && low == kUnlock1) {
        cycle_ = 1;
        return;
    }
    if (cycle_ == 1 && cmd == 0x55 && low == kUnlock2) {
        cycle_ = 2;
        return;
    }
    if (cycle_ != 2) {
        cycle_ = 0;
        return;
    }
    cycle_ = 0;
    // An erase takes six cycles: AA, 55, 80, AA, 55, then 30 at the block or 10 at 0x555 for the
    // whole chip. erase_setup_ remembers the 80 while cycle_ counts the second unlock.
    if (erase_setup_) {
        erase_setup_ = false;
        if (cmd == 0x30) {
            uint32_t size, start = block_start((word * 2) & uint32_t(array_.size() - 1), &size);
            if (size) erase_range(start, size);
        } else if (cmd == 0x10 && low == kUnlock1) {
            erase_range(0, uint32_t(array_.size()));
        }
        return;
    }
    // Comes before the 0x555 check because this command is written to an address in the block to
    // be programmed.
    if (cmd == 0x25) {
        mode_ = Mode::BufferLoad;
        buf_block_ = word;
        buf_count_ = -1;
        buf_words_.clear();
        return;
    }
    if (low != kUnlock1) return;
    switch (cmd) {
    case 0xA0: program_next_ = true; break;
    case 0x80: erase_setup_ = true; break;
    case 0x90:
        if (mode_ == Mode::SecSi) mode_ = Mode::Autoselect;  // the exit: 90 then 00
        else mode_ = Mode::Autoselect;
        break;
    case 0x88:
        if (kind_->otp) mode_ = Mode::SecSi;
        break;
    case 0x40:
        if (kind_->otp) mode_ = Mode::LockReg;
        break;
    case 0xF0: mode_ = Mode::Array; break;  // write-buffer abort reset
    }
}

// ---- the Intel-style chip

namespace {
constexpr uint32_t kPartShift = 21;  // two 2 MiB hardware partitions
constexpr uint8_t SR_READY = 0x80, SR_ERASE_SUSPENDED = 0x40, SR_ERASE_ERR = 0x20, SR_PROG_ERR = 0x10,
                  SR_LOCKED = 0x02, SR_OTHER_PARTITION = 0x01;
}  // namespace

// sr_ keeps the error bits until command 0x50 clears them; the others are worked out on each read.
// An idle chip gives 0x80. While one partition works, it reads 0x00 and the other 0x01. A program
// refused by a lock leaves 0x12, read as 0x92.
uint16_t NorChip::intel_status(uint32_t partition) {
    bool running = busy();
    uint8_t v = sr_;
    if (!running) v |= SR_READY;
    else if (partition != busy_partition_) v |= SR_OTHER_PARTITION;
    if (erase_suspended_) v |= SR_ERASE_SUSPENDED;
    return v;
}

uint16_t NorChip::intel_read_word(uint32_t word) {
    uint32_t byte = (word * 2) & uint32_t(array_.size() - 1);
    uint32_t part = byte >> kPartShift;
    switch (imode_[part]) {
    case IMode::Array: return uint16_t(array_[byte] | array_[byte + 1] << 8);
    case IMode::Status: return intel_status(part);
    case IMode::Query: return query_word(word & 0xff);
    case IMode::Ident: {
        // The identification repeats in each 128 KiB block, with the block's own lock state at
        // word 2: byte 0x20004 is word 2 of block 1 and reads locked_[1].
        uint32_t in_block = (byte % (128u << 10)) / 2;
        if (in_block == 0) return kind_->manufacturer;
        if (in_block == 1) return kind_->device;
        if (in_block == 2) return locked_[byte / (128u << 10)] ? 1 : 0;
        return 0;
    }
    }
    return 0;
}

// Returns false only after a power cut. A refusal because of a lock returns true, starts no busy
// time and shows in the status bits instead.
bool NorChip::intel_program(uint32_t byte, const std::vector<std::pair<uint32_t, uint16_t>>& words, uint64_t us) {
    programs_++;
    if (locked_[byte / (128u << 10)]) {
        sr_ |= SR_LOCKED | SR_PROG_ERR;
        return true;
    }
    bool torn = power_.strikes();
    uint32_t lo = UINT32_MAX, hi = 0;
    for (auto [w, data] : words) {
        uint32_t b = (w * 2) & uint32_t(array_.size() - 1);
        if (torn) data |= uint16_t(power_.rng()());
        array_[b] &= uint8_t(data);
        array_[b + 1] &= uint8_t(data >> 8);
        lo = std::min(lo, b);
        hi = std::max(hi, b + 2);
    }
    if (lo < hi) write_back(lo, hi - lo);
    if (torn) {
        cut("program");
        return false;
    }
    busy_partition_ = byte >> kPartShift;
    start_busy(Busy::Program, us, 0, 0);
    return true;
}

// Runs the two-step command set: a setup write stores what is expected in ipending_, and the next
// write is taken as its data or confirmation. With nothing pending, the write is a fresh command.
void NorChip::intel_command(uint32_t word, uint16_t data) {
    const uint8_t cmd = uint8_t(data);
    uint32_t byte = (word * 2) & uint32_t(array_.size() - 1);
    uint32_t part = byte >> kPartShift;
    uint32_t block = byte / (128u << 10);
    // The partitions decode their read-mode commands on their own: one
    // written to another partition does not disturb a sequence in progress.
    if (ipending_ != IPending::None && part != ipending_part_ &&
        (cmd == 0xFF || cmd == 0x70 || cmd == 0x90 || cmd == 0x98)) {
        imode_[part] = cmd == 0xFF ? IMode::Array
                       : cmd == 0x70 ? IMode::Status
                       : cmd == 0x90 ? IMode::Ident
                                     : IMode::Query;
        return;
    }
    switch (ipending_) {
    case IPending::Program:
        ipending_ = IPending::None;
        if (!busy()) intel_program(byte, {{word, data}}, uint64_t(1) << kind_->word_exp);
        return;
    case IPending::Erase:
        ipending_ = IPending::None;
        // An erase needs 0xD0 as its second write. Another value sets both error bits, and the
        // block stays as it was.
        if (cmd != 0xD0) {
            sr_ |= SR_PROG_ERR | SR_ERASE_ERR;  // bad command sequence
            return;
        }
        if (busy() || erase_suspended_) return;
        if (locked_[block]) {
            sr_ |= SR_LOCKED | SR_ERASE_ERR;
            return;
        }
        busy_partition_ = part;
        erase_range(block * (128u << 10), 128u << 10);
        return;
    case IPending::LockSetup:
        ipending_ = IPending::None;
        if (cmd == 0x01) locked_[block] = true;
        else if (cmd == 0xD0) locked_[block] = false;
        return;
    case IPending::BufferCount:
        // The count is less one here too: 0x0F announces 16 words. After them comes 0xD0, and
        // nothing is programmed before it.
        buf_count_ = (data & 0xff) + 1;
        buf_words_.clear();
        ipending_ = IPending::BufferData;
        return;
    case IPending::BufferData:
        if (int(buf_words_.size()) < buf_count_) {
            buf_words_.push_back({word, data});
            return;
        }
        ipending_ = IPending::None;
        if (cmd != 0xD0) {
            sr_ |= SR_PROG_ERR | SR_ERASE_ERR;
        } else if (!buf_words_.empty()) {
            intel_program((buf_words_[0].first * 2) & uint32_t(array_.size() - 1), buf_words_,
                          uint64_t(1) << kind_->buffer_exp);
        }
        buf_words_.clear();
        return;
    case IPending::None: break;
    }
    switch (cmd) {
    case 0xFF:
    case 0xF0: imode_[part] = IMode::Array; break;
    case 0x70: imode_[part] = IMode::Status; break;
    case 0x50: sr_ = 0; break;
    case 0x90: imode_[part] = IMode::Ident; break;
    case 0x98: imode_[part] = IMode::Query; break;
    case 0x40:
    case 0x10:
        imode_[part] = IMode::Status;
        ipending_ = IPending::Program;
        break;
    case 0xE8:
        imode_[part] = IMode::Status;
        // On a busy chip the load does not begin, but the partition shows status, so software can
        // see the ready bit clear and issue the command again.
        if (!busy()) ipending_ = IPending::BufferCount;
        break;
    case 0x20:
        imode_[part] = IMode::Status;
        ipending_ = IPending::Erase;
        break;
    case 0x60: ipending_ = IPending::LockSetup; break;
    case 0xB0:
        imode_[part] = IMode::Status;
        // busy() comes first so that an erase whose time has run out is retired, not suspended.
        if (busy() && busy_ == Busy::Erase) {
            suspended_left_ = busy_until_ - clock_.now();
            erase_suspended_ = true;
            busy_ = Busy::None;
        }
        break;
    case 0xD0:
        imode_[part] = IMode::Status;
        if (erase_suspended_ && !busy()) {
            erase_suspended_ = false;
            busy_ = Busy::Erase;
            busy_until_ = clock_.now() + suspended_left_;
        }
        break;
    }
    // Later steps of a sequence return above, so this notes the partition of the setup write. The
    // check at the top needs it to let read-mode commands to the other partition through.
    if (ipending_ != IPending::None) ipending_part_ = part;
}

}  // namespace sim
