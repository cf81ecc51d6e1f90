// A NOR flash chip behind an external-bus window, as the CFI and JEDEC
// drivers see it: an array read like memory, and command cycles written to
// it that switch it into query, autoselect, one-time-programmable or
// lock-register mode, or start a program or an erase that takes the time
// its query table gives. While one runs, reads return toggling status
// words; an erase can be suspended and resumed.
//
// Kinds (--nor-chip): "amd-top" and "amd-bottom" (an x16 CFI chip of the
// AMD/Fujitsu set, 4 MiB, eight 8 KiB boot blocks at the top or bottom, with
// a 256-byte one-time-programmable block behind a lock register, write
// buffer and erase suspend), "jedec" (an x16 AMD-set chip without a query
// table, found by its autoselect ids: 2 MiB, bottom boot), "rom" (no chip
// answers: the window reads as the file) and "none" (nothing behind the
// window: it reads as all ones).
//
// Backing file (--nor FILE[,snapshot]): the array's contents, up to the
// chip's size (the rest erased). Programs and erases go back to the file
// unless it is a snapshot.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/device.h"
#include "media/power_cut.h"

namespace sim {

struct NorKind;

class NorChip : public MmioDevice {
public:
    // The window the chip is wired into: 8 MiB, so a 4 MiB chip shows twice.
    static constexpr uint32_t kWindowSize = 8u << 20;

    NorChip(Clock& clock, PowerCut& power, RunControl& run);
    ~NorChip() override;

    // Picks the model; false with `error` for an unknown kind.
    bool set_kind(const std::string& kind, std::string& error);
    // Opens the backing file; false with `error` when it is larger than the
    // chip or cannot be read.
    bool open(const std::string& path, bool snapshot, std::string& error);

    const char* name() const override { return "nor"; }
    uint32_t read(uint32_t offset, int size) override;
    void write(uint32_t offset, uint32_t value, int size) override;
    void reset() override;

    uint32_t chip_size() const { return static_cast<uint32_t>(array_.size()); }
    bool present() const;

    // For the board's --stats: programs and erases done.
    uint64_t programs() const { return programs_; }
    uint64_t erases() const { return erases_; }

private:
    enum class Mode { Array, Query, Autoselect, SecSi, LockReg, BufferLoad };
    enum class Busy { None, Program, Erase };

    uint16_t read_word(uint32_t word);
    void command(uint32_t word, uint16_t data);
    // The Intel-style chip: a status register, per-partition read modes, one
    // program/erase engine, block lock bits (all set at power-up).
    uint16_t intel_read_word(uint32_t word);
    void intel_command(uint32_t word, uint16_t data);
    bool intel_program(uint32_t byte, const std::vector<std::pair<uint32_t, uint16_t>>& words, uint64_t us);
    uint16_t intel_status(uint32_t partition);
    void program_word(uint32_t word, uint16_t data);
    void program_buffer();
    void start_busy(Busy what, uint64_t us, uint32_t first_byte, uint32_t len);
    void erase_range(uint32_t start, uint32_t len);
    bool busy();
    uint32_t block_start(uint32_t byte, uint32_t* size) const;
    uint16_t query_word(uint32_t word) const;
    void write_back(uint32_t start, uint32_t len);
    void cut(const std::string& what);

    Clock& clock_;
    PowerCut& power_;
    RunControl& run_;
    const NorKind* kind_;
    std::vector<uint8_t> array_;
    uint8_t otp_[256];
    uint8_t lock_reg_ = 0xff;
    int fd_ = -1;

    Mode mode_ = Mode::Array;
    int cycle_ = 0;         // unlock cycles seen (0, 1, 2)
    bool erase_setup_ = false;  // 0x80 seen: the next unlocked command erases
    bool program_next_ = false;  // 0xA0 seen: the next write is data
    bool otp_lock_next_ = false;
    // Write-buffer load.
    uint32_t buf_block_ = 0;
    int buf_count_ = -1;
    std::vector<std::pair<uint32_t, uint16_t>> buf_words_;

    Busy busy_ = Busy::None;
    cycles_t busy_until_ = 0;
    cycles_t suspended_left_ = 0;
    bool suspended_ = false;
    uint32_t erase_block_ = 0;
    bool toggle_ = false;

    uint64_t programs_ = 0, erases_ = 0;

    enum class IMode { Array, Status, Query, Ident };
    IMode imode_[4] = {};
    enum class IPending { None, Program, Erase, LockSetup, BufferCount, BufferData } ipending_ = IPending::None;
    uint8_t sr_ = 0;  // error bits of the status register
    uint32_t busy_partition_ = 0;
    uint32_t ipending_part_ = 0;  // the partition a command sequence was started in
    bool erase_suspended_ = false;
    std::vector<bool> locked_;
};

}  // namespace sim
