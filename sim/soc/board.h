// The BCM7362 board: every chip block the kernel programs, the firmware,
// and the media behind them. The machine (CPU, bus, time) builds one Board
// and hands it the hooks below.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/device.h"
#include "core/host_waits.h"
#include "media/net_wire.h"
#include "soc/uart16550.h"

namespace sim {

class Level2Intc;

struct BoardConfig {
    // Chip family/revision register (0x10404000). BCM7362 A0 by default.
    uint32_t chip_id = 0x73620000;
    // DRAM0 size in MB (256 MB at 0, the rest at 0x20000000).
    uint32_t dram0_mb = 512;
    // Firmware environment (--env NAME=VALUE; --append sets BOOT_FLAGS).
    std::map<std::string, std::string> env;
    // Firmware seal and handle passed to the kernel; false = no firmware.
    bool firmware = true;
    // UART outputs: "stdio" (terminal), "none", "pty" (a new host
    // pseudo-terminal, also the line's input), or a file path.
    std::string uart[3] = {"stdio", "none", "none"};
    // How host input reaches each UART: bytes per second (0: the line's
    // own rate) and the sender's flow control; and whether output leaves at
    // the line's rate (else at once).
    struct UartInput {
        uint32_t rate = 0;
        UartFlow flow = UartFlow::Wait;
        bool paced_output = false;
    };
    UartInput uart_input[3];
    // On software master reset: end the run (status 3) or restart.
    bool reboot_on_reset = false;
    // Log guest accesses to registers the blocks do not model (--verbose).
    bool verbose = false;
    // Chips on the BSC I2C buses (--i2c MODEL@ADDR[,bus=N][,KEY=VALUE...]):
    // the model, its address (above 0x7f: 10-bit), its bus (0-2), how many
    // starts to it lose arbitration first (arb-loss=N) and its own settings.
    struct I2cChipSpec {
        std::string model;
        uint16_t address = 0;
        int bus = 0;
        uint32_t arb_loss = 0;
        std::map<std::string, std::string> keys;
    };
    std::vector<I2cChipSpec> i2c;
    // Kernel tests only: the interrupt source of soc/test_irq.h.
    bool test_irq_device = false;
    // The transport-stream input of soc/ts_input.h (--ts FILE.ts[,loop][,rate=BITS]).
    struct Ts {
        std::string file;
        bool loop = false;
        uint64_t rate = 0;
    } ts;
    // The display block of soc/display.h (--display), and where its visible
    // frame goes as a PPM (--display-dump FILE, which implies --display).
    bool display = false;
    std::string display_dump;
    // NAND flash contents (--nand FILE[,snapshot]); empty: a blank chip.
    std::string nand_file;
    bool nand_snapshot = false;
    // The chip's size in MiB (--nand-size 256|512|1024|2048): the same
    // pages and blocks, more of them, and the device ID byte of that size.
    uint32_t nand_mib = 256;
    // Read disturbances (--nand-flips SEED,RATE): bits flipped per bit read.
    uint64_t nand_flip_seed = 0;
    double nand_flip_rate = 0;
    // Stored bits flipped from the start (--nand-flip PAGE:BYTE:BIT,...).
    struct BitAt {
        uint32_t page, byte, bit;
    };
    std::vector<BitAt> nand_flip_bits;
    // Kernel tests: the NAND controller's flip register (--nand-test-port).
    bool nand_test_port = false;
    // No chip fitted on the NAND controller's chip select 0 (--no-nand).
    bool nand_absent = false;
    // The chip's ONFI parameter data (--nand-onfi KIND); empty: none.
    std::string nand_onfi;
    // Factory bad blocks of the chip (--nand-bad BLOCK,...).
    std::vector<uint32_t> nand_bad_blocks;
    // NOR flash on EBI chip select 1 (--nor FILE[,snapshot], --nor-chip
    // KIND); no chip select is enabled when neither is given.
    std::string nor_file;
    bool nor_snapshot = false;
    std::string nor_kind;
    // The SATA disk on port 0 (--disk FILE[,ro][,snapshot]); empty: none.
    struct Disk {
        std::string file;
        bool read_only = false;
        bool snapshot = false;
    } disk;
    // A port multiplier on port 0 instead, with these disks on its fan-out
    // ports in order (--pmp-disk FILE[,ro][,snapshot], up to four).
    std::vector<Disk> pmp_disks;
    // An ATAPI CD-ROM drive with this disc on the fan-out port after them
    // (--pmp-cdrom FILE.iso); empty: none.
    std::string pmp_cdrom;
    // An enclosure management bridge on the fan-out port after those (--pmp-semb).
    bool pmp_semb = false;
    // The discs of the ATAPI CD-ROM drive on port 1 (--cdrom A.iso[,B.iso...]):
    // the first is in the drive; none: no drive.
    std::vector<std::string> cdrom;
    bool cdrom_changer = false;  // the drive is a changer of those discs
    // The legacy taskfile controller of soc/sff_ide.h (kernel tests; the box
    // has none) with a disk (--sff-disk FILE[,ro][,snapshot]) or a CD-ROM
    // drive (--sff-cdrom FILE.iso) as its device.
    Disk sff_disk;
    std::string sff_cdrom;
    // The audio block's playback and capture files (--audio-out, --audio-in).
    std::string audio_out, audio_in;
    // Chips on the SPI master's chip selects (--spi MODEL@CS[,...], as
    // given; the option parser checked them), and its wire log for kernel
    // tests (--spi-test-port).
    std::vector<std::string> spi;
    bool spi_test_port = false;
    // Kernel tests: the AHCI fault injection port (--sata-test-port).
    bool sata_test_port = false;
    // An AHCI controller without the SNotification register (--sata-no-sntf).
    bool sata_no_sntf = false;
    // --power-cut ops=N[,seed=S]: 0 = never.
    uint64_t power_cut_ops = 0;
    uint64_t power_cut_seed = 1;
    // What the Ethernet cable leads to (--net), with the loss stage and
    // the pcap record; cable pulls and plugs at virtual times (--net-cable).
    struct Net {
        enum class Kind { None, Loop, Tap } kind = Kind::None;
        std::string ifname;
        NetImpairment impair;
        std::string pcap;
        struct CableAt {
            double seconds;
            bool plugged;
        };
        std::vector<CableAt> cable;
        bool test_port = false;  // --net-test-port
    } net;
    // What is plugged into the USB connectors: mass-storage devices
    // (--usb-disk), one connector each, in order.
    struct Usb {
        struct Disk {
            std::string file;
            bool read_only = false, snapshot = false, full_speed = false;
            // Pulled in the middle of its n-th command (0: never), and
            // plugged back that many virtual seconds later (< 0: never).
            uint64_t unplug_at_command = 0;
            double replug_after = -1;
            // Non-zero: a Sierra Wireless storage face whose SWOC info gives this SKU.
            uint16_t sierra_sku = 0;
        };
        std::vector<Disk> disks;
        // --usb-hub puts a four-port hub on the first connector, and the
        // devices behind it; --usb-keyboard and --usb-mouse plug the HID
        // devices after the disks.
        bool hub = false, keyboard = false, mouse = false;
        bool keyboard_system = false;  // the keyboard's second interface, its system keys
        bool unifying = false;  // --usb-unifying: the wireless receiver, after the mouse
        bool iso = false;       // --usb-iso-device: the isochronous loopback, after the receiver
        bool iso_full = false;  // --usb-iso-device=full: its full-speed variant
        // --usb-odd-device VARIANT: a device with malformed descriptors, plugged last.
        std::string odd_device;
        // --usb-wifi: Wi-Fi adapters (model "zd1201" or "mwifiex"), plugged
        // after the isochronous device.
        struct Wifi {
            std::string model, tap;
            // Pulled that many virtual seconds after start (< 0: never),
            // and (mwifiex) plugged back that long after (< 0: never).
            double unplug_at = -1, replug_after = -1;
            // zd1201: its network's name, a record id left unanswered, scan
            // records cut short, an oversized fragment train, plug cycles.
            std::string essid = "ulvek-air";
            int silent_rid = -1;
            bool bad_scan = false, frag_train = false;
            int cycles = 0;
            double cycle_up = 1.5;
            // mwifiex: the networks' file, firmware answers gone wrong, the
            // command left unanswered, the channels that hear radar (and
            // in which listening period).
            std::string bss;
            std::vector<std::string> hostile;
            uint32_t silent = 0;
            std::vector<std::pair<int, int>> radar;
            // mwifiex: the firmware's API version (14, or 15: data frames'
            // transmit status reported).
            uint8_t api_version = 14;
            // Both: mutations of what the adapter hands the host (seed 0:
            // none), one message in `mutate_every`, for `mutate_for`
            // virtual seconds (< 0: for good).
            uint64_t mutate_seed = 0;
            unsigned mutate_every = 8;
            double mutate_for = -1;
        };
        std::vector<Wifi> wifi;
        // --usb-bt unix=PATH (repeatable): Bluetooth dongles, after the others.
        std::vector<std::string> bt;
        bool test_port = false;  // --usb-test-port
        size_t devices() const {
            return disks.size() + keyboard + mouse + unifying + iso + !odd_device.empty() + wifi.size() + bt.size();
        }
    } usb;
};

class Board {
public:
    // `cpu_irq` receives CPU hardware lines 2..6 (the level-1 controller's
    // outputs: IP2 from the TP0 block, IP3 from the TP1 block).
    // `waits`: where live host input (terminal, pipe, pty) is waited on.
    Board(const BoardConfig& cfg, Clock& clock, BusMapper& bus, IrqLine& cpu_irq,
          PhysMemory& mem, RunControl& run, HostWaits& waits);
    ~Board();

    // A call to the firmware entry: a0 = handle, a1 = kernel address of the
    // control block, `linear_1g` the caller's XKS01 mode. Returns the value for v0.
    int32_t firmware_call(uint32_t a0, uint32_t a1, bool linear_1g = false);

    // Software master reset: every block back to power-on state.
    void reset();
    // Deep sleep: the sequencer's S3 request goes to `on_request`; then the
    // chip loses every block but the always-on ones (sequencer, wake-up
    // controller, wake-up timer) until a wake-up source fires.
    void set_deep_sleep_request(std::function<void()> on_request);
    void power_down();
    void cold_boot();
    bool wake_pending() const;
    // Where the boot firmware resumes after a wake-up: the address the
    // warm-boot marker names, or 0 to boot afresh.
    uint32_t warm_boot_address() const;

    // Checks whether the config is usable; fills `error` when not.
    static bool validate(const BoardConfig& cfg, std::string& error);

    // For device models added later: the level-1 controller's inputs
    // (lines 1..96, level-triggered) and the NAND controller's
    // second-level block (status bits raised on line 31).
    IrqLine& l1_irq();
    Level2Intc& nand_l2();

    // Where the test device (soc/test_irq.h) reports the cache errors it
    // is asked to raise: the thread processor whose store asked.
    void set_cache_error_sink(std::function<void(uint32_t cacheerr)> sink);
    // The test device's non-maskable interrupts (bit i: thread processor i).
    void set_nmi_sink(std::function<void(uint32_t threads)> sink);

    // Programs and erases of every flash and disk so far (what
    // --power-cut ops=N counts).
    uint64_t flash_ops() const;
    // The box loses its power now (the monitor's power-cut): every medium
    // keeps what reached it, every drive's write cache is lost, and the run
    // ends with status 4 and `why`.
    void power_cut(const std::string& why);

    // Puts out pending console and capture output (before the machine
    // prints its own messages).
    void flush();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
