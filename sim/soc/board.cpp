/*
 * Builds the emulated box from a BoardConfig and carries out what happens to it as a whole:
 * resets, sleep, power cuts and hot-plugging. Board is a thin shell over Impl, which owns the
 * devices. Its constructor creates them in dependency order and puts them on the bus through
 * map(), which also records them for later resets. Host failures such as an image that does not
 * open go to the RunControl wrapper as a request to exit. A single PowerCut is shared by NAND, NOR
 * and the drive images, so a cut strikes them together. The monitor's commands work on these same
 * objects while the guest runs.
 */
#include "soc/board.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fw/firmware.h"
#include "media/block_image.h"
#include "media/disk_image.h"
#include "media/i2c_bus.h"
#include "media/i2c_ir.h"
#include "media/nand_array.h"
#include "media/nor_chip.h"
#include "media/usb_hid.h"
#include "media/usb_bt.h"
#include "media/usb_iso.h"
#include "media/usb_zd1201.h"
#include "media/usb_mwifiex.h"
#include "media/usb_unifying.h"
#include "media/usb_hub.h"
#include "media/usb_odd_device.h"
#include "media/usb_sierra.h"
#include "media/usb_storage.h"
#include "media/power_cut.h"
#include "media/sata_semb.h"
#include "media/atapi_cdrom.h"
#include "media/sata_disk.h"
#include "media/sata_pmp.h"
#include "soc/ahci.h"
#include "soc/audio.h"
#include "soc/bsc_i2c.h"
#include "soc/chip_regs.h"
#include "soc/display.h"
#include "soc/ehci.h"
#include "soc/genet.h"
#include "soc/host_console.h"
#include "soc/l1_intc.h"
#include "soc/l2_intc.h"
#include "soc/nand_ctrl.h"
#include "soc/ohci.h"
#include "soc/latch_block.h"
#include "soc/log.h"
#include "soc/monitor.h"
#include "soc/monitor_bt.h"
#include "soc/options.h"
#include "soc/pm_sequencer.h"
#include "soc/sff_ide.h"
#include "soc/spi_master.h"
#include "soc/test_irq.h"
#include "soc/ts_input.h"
#include "soc/timer_block.h"
#include "soc/uart16550.h"
#include "soc/wake_timer.h"

namespace sim {

namespace {

// The level-1 line that nand_l2 drives with its combined output.
constexpr int kNandL2Line = 31;
constexpr uint32_t kNorWindow = 0x1C000000;  // EBI chip select 1
constexpr int kWakeLine = 51;
// The wake timer's source bit, with the same position in both wake-up groups.
constexpr uint32_t kWakeTimerBit = 1u << 3;

// Every way a run ends goes past the host console first, so that output
// the guest produced is out before the machine reports why it stopped.
class FlushingRunControl : public RunControl {
public:
    FlushingRunControl(RunControl& inner, HostConsole& console) : inner_(inner), console_(console) {}
    void request_exit(ExitReason why, int status, const std::string& message) override {
        console_.flush();
        inner_.request_exit(why, status, message);
    }

private:
    RunControl& inner_;
    HostConsole& console_;
};

}  // namespace

// Members are initialised in the order they stand here, whatever the constructor's list says, and
// destroyed in reverse. An object that keeps a reference to another therefore stands below it: run
// below console, each drive below its image. Keep to this when adding or moving members.
struct Board::Impl {
    Impl(const BoardConfig& config, Clock& clock, BusMapper& bus, IrqLine& cpu_irq,
         PhysMemory& mem, RunControl& outer, HostWaits& waits);

    // The board's own copy of the configuration. It comes first because later initialisers read
    // it: nand_chip takes cfg.nand_mib, chip takes cfg.chip_id and power the cut settings.
    BoardConfig cfg;
    HostConsole console;
    // Devices are handed this wrapper in place of the outer RunControl, which is what gives their
    // exits the flush. It refers to console and so has to follow it.
    FlushingRunControl run;
    Level1Intc l1;
    Level2Intc nand_l2{"nand-l2-intc", [this](bool on) { l1.set_line(kNandL2Line, on); }};
    // The wake-up controller: two groups whose output is level-1 line 51.
    Level2Intc wake0{"wake-ctrl0", [this](bool) { update_wake_line(); }};
    Level2Intc wake1{"wake-ctrl1", [this](bool) { update_wake_line(); }};
    WakeTimer wake_timer;
    PmSequencer sequencer;
    ChipRegs chip;
    TimerBlock timers;
    std::unique_ptr<Uart16550> uart[3];
    // Filled completely before its blocks are mapped, in a separate loop in the constructor.
    std::vector<MappedBlock> latches;
    std::unique_ptr<Firmware> fw;
    std::unique_ptr<TestIrqDevice> test_irq;
    std::unique_ptr<TsInput> ts_input;
    I2cBus i2c_buses[BscI2c::kBuses];
    std::unique_ptr<BscI2c> bsc[BscI2c::kBuses];
    // Borrowed pointers: the chips themselves belong to i2c_buses.
    std::vector<I2cIrReceiver*> ir_receivers;  // the monitor's ir-key presses on these
    std::unique_ptr<Display> display;
    // One counter for the NAND controller, the NOR chip, the SATA and SFF disks and the USB
    // images. A cut set for operation N is thus the Nth over these together, not the Nth of one
    // device.
    PowerCut power;
    NandArray nand_chip{nand_geometry_of_size(cfg.nand_mib)};
    std::unique_ptr<NorChip> nor;
    std::unique_ptr<NandCtrl> nand;
    // An image stands above the drive built on it, here and in the pairs below, because the drive
    // holds a reference and has to be destroyed first.
    std::unique_ptr<DiskImage> disk_image;
    std::unique_ptr<SataDisk> disk;
    std::unique_ptr<SataPmp> pmp;
    std::vector<std::unique_ptr<DiskImage>> pmp_images;
    std::vector<std::unique_ptr<SataDisk>> pmp_disks;
    std::unique_ptr<AtapiCdrom> pmp_cdrom;
    std::unique_ptr<SataSemb> pmp_semb;
    std::unique_ptr<AtapiCdrom> cdrom;
    std::unique_ptr<Ahci> ahci;
    std::unique_ptr<SffIde> sff;
    std::unique_ptr<DiskImage> sff_image;
    std::unique_ptr<SataDisk> sff_disk;
    std::unique_ptr<AtapiCdrom> sff_cdrom;
    std::unique_ptr<Genet> genet;
    std::unique_ptr<SpiMaster> spi;
    std::unique_ptr<AudioBlock> audio;
    std::unique_ptr<NetPeer> net_peer;
    std::unique_ptr<PcapWriter> pcap;
    // The same connectors are given to both USB controllers; the callback passed to ohci tells it
    // which of them are its to drive at the moment.
    UsbRootPort usb_ports[Ehci::kPorts];
    std::unique_ptr<Ohci> ohci;
    std::unique_ptr<Ehci> ehci;
    // Entry i here, in usb_disks and in usb_files describes one stick, the one the monitor calls i
    // + 1. The three grow together and never shrink, so that numbers stay put.
    std::vector<std::unique_ptr<BlockImage>> usb_images;
    std::vector<std::unique_ptr<UsbStorage>> usb_disks;
    // Sticks plugged in again under their old number: the pulled device
    // and its image stay until the run ends, as they did before.
    std::vector<std::unique_ptr<BlockImage>> retired_images;
    std::vector<std::unique_ptr<UsbStorage>> retired_usb;
    std::unique_ptr<UsbHub> usb_hub;
    std::unique_ptr<UsbHid> usb_keyboard, usb_mouse;
    std::unique_ptr<UsbUnifying> usb_unifying;
    std::unique_ptr<UsbIso> usb_iso;
    std::vector<std::unique_ptr<UsbMwifiex>> usb_mwifiex;
    std::vector<std::unique_ptr<UsbBt>> usb_bt;
    std::unique_ptr<UsbOddDevice> usb_odd;
    std::vector<std::unique_ptr<UsbZd1201>> usb_zd1201;
    // The Wi-Fi adapters in the order given, for the monitor.
    struct WifiAdapter {
        std::string model, tap;
        UsbDevice* dev;
    };
    // dev points at an object owned through a unique_ptr in usb_zd1201 or usb_mwifiex, so it stays
    // good when those vectors grow.
    std::vector<WifiAdapter> wifi_adapters;
    // What map() has put on the bus, in mapping order and without ownership; reset() and
    // power_down() walk this list.
    std::vector<MmioDevice*> devices;
    // The connectors sticks go into (the root ports, or the hub's), and
    // the file behind each stick the run has known, in order.
    std::vector<UsbSocket*> usb_sockets;
    std::vector<std::string> usb_files;
    // The board's own record of the cable for the monitor's info. Whatever calls genet->set_cable
    // has to update it too.
    bool cable_plugged = true;
    Monitor monitor;

    void setup_i2c(Clock& clock, BusMapper& bus);
    void setup_net(Clock& clock, HostWaits& waits);
    void setup_usb(Clock& clock, BusMapper& bus, PhysMemory& mem, HostWaits& waits);
    void setup_sata(Clock& clock, PhysMemory& mem);
    std::unique_ptr<DiskImage> open_disk(const BoardConfig::Disk& d, const char* option);
    void setup_sff(Clock& clock, BusMapper& bus, PhysMemory& mem);
    std::unique_ptr<BlockImage> open_usb_image(const std::string& file, bool ro, bool snapshot, std::string& error);
    void setup_monitor();
    std::string usb_add(const std::string& arg);
    std::string usb_remove(const std::string& arg);
    std::string cd_change(const std::string& file);
    std::string cd_eject(const std::string& arg);
    std::string net_cable(const std::string& arg);
    std::string ir_key(const std::string& arg);
    std::string info() const;
    std::string wifi_info() const;
    std::string wifi_plug(const std::string& arg, bool in);
    // The power fails now, the whole box at once, as in a --power-cut
    // strike: the run ends with status 4.
    void power_cut(const std::string& message);

    // The line is the OR of both groups, which is why the callbacks ignore the level they are
    // given: when wake0 goes quiet while wake1 is still pending, the line has to stay up.
    void update_wake_line() { l1.set_line(kWakeLine, wake0.pending() || wake1.pending()); }
    // Mapping and entry in the reset list go together. A device put on the bus in another way
    // would be missed by reset() and power_down().
    void map(BusMapper& bus, uint64_t base, uint32_t size, MmioDevice& dev) {
        bus.map_mmio(base, size, &dev);
        devices.push_back(&dev);
    }
};

// A host failure is reported with status 2 and construction goes on, so later steps must cope with
// a device that has no image or no peer. Devices are given run and not outer.
Board::Impl::Impl(const BoardConfig& config, Clock& clock, BusMapper& bus, IrqLine& cpu_irq,
                  PhysMemory& mem, RunControl& outer, HostWaits& waits)
    : cfg(config),
      console(outer, waits),
      run(outer, console),
      l1(cpu_irq),
      wake_timer(clock,
                 [this] {
                     // Raised in both groups because each has its own mask, and the guest may have
                     // opened the timer's bit in either.
                     wake0.raise(kWakeTimerBit);
                     wake1.raise(kWakeTimerBit);
                 }),
      sequencer(run),
      chip(cfg.chip_id, run),
      timers(clock),
      power(cfg.power_cut_ops, cfg.power_cut_seed) {
    map(bus, ChipRegs::kBase, ChipRegs::kSize, chip);
    map(bus, TimerBlock::kBase, TimerBlock::kSize, timers);
    map(bus, PmSequencer::kBase, PmSequencer::kSize, sequencer);
    // A mask of all ones means that the group lets nothing through. With 0xfffffff7 in wake0 bit 3
    // is open, the wake timer can end a sleep, and the answer is true; with ~0u in both groups it
    // is false.
    sequencer.set_wake_armed([this] { return wake0.mask() != ~0u || wake1.mask() != ~0u; });
    map(bus, 0x10408440, Level2Intc::kSize, wake0);
    map(bus, 0x10408458, Level2Intc::kSize, wake1);
    map(bus, WakeTimer::kBase, WakeTimer::kSize, wake_timer);
    map(bus, 0x10411000, Level2Intc::kSize, nand_l2);
    map(bus, Level1Intc::kTp0Base, Level1Intc::kBlockSize, l1.block(0));
    map(bus, Level1Intc::kTp1Base, Level1Intc::kBlockSize, l1.block(1));

    // Stays null when no UART is on stdio. The firmware gets the same source at the end of the
    // constructor, so its console input and the UART's come from one place.
    ByteSource* input = nullptr;
    for (int i = 0; i < 3; ++i) {
        uart[i] = std::make_unique<Uart16550>(i, clock, l1);
        uart[i]->set_input_pacing(cfg.uart_input[i].rate, cfg.uart_input[i].flow);
        uart[i]->set_output_paced(cfg.uart_input[i].paced_output);
        // Fresh for each UART, or a message left by one would be reported again for the next.
        std::string error;
        if (cfg.uart[i] == "pty") {
            std::string path;
            // Without a pty the UART gets neither output nor input here, and the message in error
            // is reported below, after the two branches meet.
            HostPty* pty = console.open_pty(path, error);
            if (pty) {
                // The name of the pty is only known now, so it is printed for the user to connect
                // a terminal to.
                std::fprintf(stderr, "ulvek-box: uart%d on %s\n", i, path.c_str());
                std::fflush(stderr);
                uart[i]->set_output(pty);
                uart[i]->set_input(pty);
            }
        } else {
            uart[i]->set_output(console.sink(cfg.uart[i], error));
        }
        if (!error.empty()) run.request_exit(ExitReason::HostError, 2, "--uart" + std::to_string(i) + ": " + error);
        // The terminal or pipe feeds the first UART that shows on it.
        if (cfg.uart[i] == "stdio" && !input) {
            input = console.take_stdin();
            uart[i]->set_input(input);
        }
        map(bus, Uart16550::kBase[i], Uart16550::kSize, *uart[i]);
    }

    if (cfg.test_irq_device) {
        test_irq = std::make_unique<TestIrqDevice>(clock, l1);
        map(bus, TestIrqDevice::kBase, TestIrqDevice::kSize, *test_irq);
    }

    if (!cfg.ts.file.empty()) {
        std::FILE* f = std::fopen(cfg.ts.file.c_str(), "rb");
        std::vector<uint8_t> data;
        if (!f) {
            run.request_exit(ExitReason::HostError, 2, "--ts: cannot open " + cfg.ts.file);
        } else {
            uint8_t buf[65536];
            // Reads until fread returns 0 and appends just the n bytes it got. A file of 150000
            // bytes comes in as 65536, 65536 and 18928.
            for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.insert(data.end(), buf, buf + n);
            std::fclose(f);
        }
        // Created and mapped even when the file could not be opened; data is then empty and the
        // exit has already been asked for.
        ts_input = std::make_unique<TsInput>(clock, l1, mem, std::move(data), cfg.ts.loop, cfg.ts.rate);
        map(bus, TsInput::kBase, TsInput::kSize, *ts_input);
    }
    setup_i2c(clock, bus);

    if (cfg.display) {
        display = std::make_unique<Display>(mem, cfg.display_dump);
        map(bus, Display::kBase, Display::kSize, *display);
    }

    latches.push_back(make_memc());
    latches.push_back(make_clock_gen());
    // Either a chip type or a file is enough for a NOR chip. make_ebi is told the same answer that
    // later decides whether the chip is built, so chip select and chip agree.
    bool has_nor = !cfg.nor_kind.empty() || !cfg.nor_file.empty();
    latches.push_back(make_ebi(has_nor, kNorWindow, NorChip::kWindowSize));
    latches.push_back(make_usb_ctrl(cfg.firmware));
    for (auto& m : latches) map(bus, m.base, m.size, *m.block);

    if (!cfg.nand_onfi.empty())
        nand_chip.set_parameter_data(onfi_parameter_data(nand_chip.geometry(), cfg.nand_onfi));
    // The controller is created before the image is opened, because the open below is handed a
    // callback that goes into nand->fill_spare.
    nand = std::make_unique<NandCtrl>(clock, nand_l2, nand_chip, power, run,
                                      NandCtrl::Options{cfg.nand_flip_seed, cfg.nand_flip_rate, cfg.nand_test_port, cfg.nand_absent});
    map(bus, NandCtrl::kBase, NandCtrl::kSize, *nand);
    if (!cfg.nand_file.empty()) {
        std::string error;
        if (!nand_chip.open(cfg.nand_file, cfg.nand_snapshot, error,
                            [this](uint32_t page, uint8_t* raw) { nand->fill_spare(page, raw); }))
            run.request_exit(ExitReason::HostError, 2, "--nand: " + error);
    }
    // Bad-block marks and flipped bits follow the open, so that they go on top of the contents the
    // image brought in.
    for (uint32_t b : cfg.nand_bad_blocks) nand_chip.mark_factory_bad(b);
    for (const auto& f : cfg.nand_flip_bits) nand_chip.flip(f.page, f.byte, f.bit);

    if (has_nor) {
        // The chip type is set before the file is opened, and a type that is refused skips the
        // open, so that one message comes out and not two. The window is mapped in either case.
        nor = std::make_unique<NorChip>(clock, power, run);
        std::string error;
        if (!cfg.nor_kind.empty() && !nor->set_kind(cfg.nor_kind, error))
            run.request_exit(ExitReason::HostError, 2, "--nor-chip: " + error);
        else if (!cfg.nor_file.empty() && !nor->open(cfg.nor_file, cfg.nor_snapshot, error))
            run.request_exit(ExitReason::HostError, 2, "--nor: " + error);
        map(bus, kNorWindow, NorChip::kWindowSize, *nor);
    }

    setup_sata(clock, mem);
    // setup_sata creates ahci before any of its early returns, so the pointer is valid here even
    // if a disk failed to open. setup_sff does its own mapping, since that block does not always
    // exist.
    map(bus, Ahci::kBase, Ahci::kSize, *ahci);
    setup_sff(clock, bus, mem);

    spi = std::make_unique<SpiMaster>(clock, l1, SpiMaster::Options{cfg.spi_test_port});
    // Each entry stands alone: a bad one is reported and the ones after it are still attached.
    for (const std::string& text : cfg.spi) {
        SpiChipConfig s;
        std::string error;
        if (parse_spi_slave(text, SpiMaster::kLines, s, error)) spi->attach(s.cs, make_spi_slave(s), s.active_high);
        else run.request_exit(ExitReason::HostError, 2, "--spi: " + error);
    }
    map(bus, SpiMaster::kBase, SpiMaster::kSize, *spi);

    audio = std::make_unique<AudioBlock>(clock, l1, mem, AudioBlock::Options{cfg.audio_out, cfg.audio_in});
    // A constructor has no way to return an error, so the block keeps the message and it is picked
    // up here. The block is mapped regardless.
    if (!audio->input_error().empty()) run.request_exit(ExitReason::HostError, 2, "--audio-in: " + audio->input_error());
    map(bus, AudioBlock::kBase, AudioBlock::kSize, *audio);

    // Has to exist before setup_net, which attaches the peer and the capture file to it.
    genet = std::make_unique<Genet>(clock, l1, mem, Genet::Options{cfg.net.test_port});
    map(bus, Genet::kBase, Genet::kSize, *genet);
    setup_net(clock, waits);
    setup_usb(clock, bus, mem, waits);

    // Made after the devices, with the stdout sink and the input source chosen for the UARTs
    // above.
    fw = std::make_unique<Firmware>(cfg, clock, mem, run, console.stdout_sink(), input);
    // Comes after setup_usb and setup_i2c, which fill the lists of dongles, sticks and receivers
    // that the commands work on.
    setup_monitor();
}

// Creates and maps the controllers of all buses first and then attaches the configured chips. The
// first chip that cannot be made ends the setup; the buses stay mapped with the chips attached so
// far.
void Board::Impl::setup_i2c(Clock& clock, BusMapper& bus) {
    for (int i = 0; i < BscI2c::kBuses; ++i) {
        bsc[i] = std::make_unique<BscI2c>(i, clock, l1, i2c_buses[i]);
        map(bus, BscI2c::kBase[i], BscI2c::kSize, *bsc[i]);
    }
    for (const auto& spec : cfg.i2c) {
        const I2cModel* model = find_i2c_model(spec.model);
        I2cChipContext ctx{spec.address, spec.keys, clock, l1};
        std::string error;
        std::unique_ptr<I2cChip> chip = model ? model->make(ctx, error) : nullptr;
        if (!chip) {
            run.request_exit(ExitReason::HostError, 2, "--i2c " + spec.model + ": " + error);
            return;
        }
        // The cast has to look at the chip before std::move below empties the pointer. The object
        // itself does not move, so the address noted here stays right once the bus owns it.
        if (auto* ir = dynamic_cast<I2cIrReceiver*>(chip.get())) ir_receivers.push_back(ir);
        // Addresses above 0x7f are attached as 10-bit ones: 0x18 goes in as 7-bit 0x18, 0x150 as
        // 10-bit 0x150. A bit above the ten forces the long form for a low address, as the mask
        // drops it again: 0x450 becomes 10-bit 0x050.
        i2c_buses[spec.bus].attach(spec.address & 0x3ff, spec.address > 0x7f, std::move(chip), spec.arb_loss);
    }
}

// Chooses what is at the far end of the cable. A kind other than Tap or Loop leaves net_peer null.
// Any error returns before attach, so the controller is then left without peer, capture or cable
// events.
void Board::Impl::setup_net(Clock& clock, HostWaits& waits) {
    using Kind = BoardConfig::Net::Kind;
    std::string error;
    if (cfg.net.kind == Kind::Tap) net_peer = open_tap(cfg.net.ifname, waits, error);
    else if (cfg.net.kind == Kind::Loop) net_peer = make_loop_plug();
    if (!error.empty()) {
        run.request_exit(ExitReason::HostError, 2, "--net: " + error);
        return;
    }
    // The impairing layer takes over the real peer and stands in its place. The pointer for genet
    // is therefore taken further down, after this step.
    if (net_peer && cfg.net.impair.any()) net_peer = make_impaired(std::move(net_peer), cfg.net.impair, clock);
    if (!cfg.net.pcap.empty()) {
        pcap = std::make_unique<PcapWriter>(clock);
        if (!pcap->open(cfg.net.pcap, error)) {
            run.request_exit(ExitReason::HostError, 2, "--net: " + error);
            return;
        }
    }
    genet->attach(net_peer.get(), pcap.get());
    for (const auto& ev : cfg.net.cable) {
        bool plugged = ev.plugged;
        // Times count from the start of virtual time, in microseconds turned into cycles: 2.5
        // seconds becomes 2500000 ticks at 1000000 per second.
        clock.schedule(clock.from_ticks(uint64_t(ev.seconds * 1e6), 1'000'000),
                       [this, plugged] {
                           // Both are set in the event itself, so that info shows the new state
                           // from the moment the guest can see it.
                           cable_plugged = plugged;
                           genet->set_cable(plugged);
                       });
    }
}

void Board::Impl::setup_usb(Clock& clock, BusMapper& bus, PhysMemory& mem, HostWaits& waits) {
    // The two controllers need each other. Ehci takes a reference to ohci and so comes second; the
    // callback looks ehci up when called, and the pointer is still null while the Ohci constructor
    // runs.
    ohci = std::make_unique<Ohci>(clock, l1, mem, usb_ports, [this](int i) { return ehci->companion_owns(i); });
    ehci = std::make_unique<Ehci>(clock, l1, mem, usb_ports, *ohci, Ehci::Options{cfg.usb.test_port});
    map(bus, Ehci::kBase, Ehci::kSize, *ehci);
    map(bus, Ohci::kBase, Ohci::kSize, *ohci);
    // Devices go on the connectors in order, or behind the hub.
    std::vector<UsbSocket*>& sockets = usb_sockets;
    // The hub takes root port 0 and its ports become the connectors. The other root ports are then
    // left out of the list, and usb-add does not use them either.
    if (cfg.usb.hub) {
        usb_hub = std::make_unique<UsbHub>();
        usb_ports[0].plug(usb_hub.get());
        for (int i = 0; i < UsbHub::kPorts; ++i) sockets.push_back(&usb_hub->port(i));
    } else {
        for (UsbRootPort& p : usb_ports) sockets.push_back(&p);
    }
    // Index of the next free connector. at() throws once the connectors run out; Board::validate
    // compares the device count with the same number beforehand.
    size_t next = 0;
    for (size_t i = 0; i < cfg.usb.disks.size(); ++i) {
        const auto& d = cfg.usb.disks[i];
        std::string error;
        auto image = open_usb_image(d.file, d.read_only, d.snapshot, error);
        // A failure here or further down leaves the function at once: devices plugged so far stay,
        // the rest are not created.
        if (!image) {
            run.request_exit(ExitReason::HostError, 2, "--usb-disk: " + error);
            return;
        }
        UsbStorage::Options opt;
        opt.full_speed = d.full_speed;
        opt.unplug_at_command = d.unplug_at_command;
        // Copied out because the callback outlives this loop pass. A negative value keeps the
        // stick out for good; 1.5 brings it back 1500000 microseconds after the moment it was
        // pulled, not after the start.
        double replug = d.replug_after;
        opt.on_unplug = [&clock, replug](UsbStorage& s) {
            s.unplug();
            if (replug >= 0)
                clock.schedule(clock.now() + clock.from_ticks(uint64_t(replug * 1e6), 1'000'000), [&s] { s.replug(); });
        };
        if (d.sierra_sku)
            usb_disks.push_back(std::make_unique<UsbSierraStorage>(*image, std::move(opt), d.sierra_sku));
        else
            usb_disks.push_back(std::make_unique<UsbStorage>(*image, std::move(opt)));
        // The stick was built on *image just before. Moving the unique_ptr leaves the image at its
        // address, so that reference still holds.
        usb_images.push_back(std::move(image));
        usb_files.push_back(d.file);
        sockets.at(next++)->plug(usb_disks.back().get());
    }
    if (cfg.usb.keyboard) {
        usb_keyboard = std::make_unique<UsbHid>(UsbHid::Kind::Keyboard, cfg.usb.keyboard_system);
        sockets.at(next++)->plug(usb_keyboard.get());
    }
    if (cfg.usb.mouse) {
        usb_mouse = std::make_unique<UsbHid>(UsbHid::Kind::Mouse);
        sockets.at(next++)->plug(usb_mouse.get());
    }
    if (cfg.usb.unifying) {
        usb_unifying = std::make_unique<UsbUnifying>();
        sockets.at(next++)->plug(usb_unifying.get());
    }
    if (cfg.usb.iso) {
        usb_iso = std::make_unique<UsbIso>(cfg.usb.iso_full ? UsbSpeed::Full : UsbSpeed::High);
        sockets.at(next++)->plug(usb_iso.get());
    }
    // Two families: "zd1201" is handled first and ends with continue, and any other model name
    // falls through to UsbMwifiex.
    for (const auto& w : cfg.usb.wifi) {
        std::string error;
        if (w.model == "zd1201") {
            // This model cannot do without a tap, so a missing one is an error. For the other
            // family an empty tap name is allowed.
            std::unique_ptr<NetPeer> tap = open_tap(w.tap, waits, error);
            if (!tap) {
                run.request_exit(ExitReason::HostError, 2, "--usb-wifi: " + error);
                return;
            }
            UsbZd1201::Options opt;
            // This device is given its unplug time as an option, while for the other family the
            // board schedules the unplugging below.
            opt.unplug_at = w.unplug_at;
            opt.silent_rid = w.silent_rid;
            opt.bad_scan = w.bad_scan;
            opt.frag_train = w.frag_train;
            opt.cycles = w.cycles;
            opt.cycle_up = w.cycle_up;
            opt.mutate = {w.mutate_seed, w.mutate_every};
            opt.mutate_for = w.mutate_for;
            usb_zd1201.push_back(
                std::make_unique<UsbZd1201>(clock, std::make_unique<WifiAir>(std::move(tap), w.essid), opt));
            sockets.at(next++)->plug(usb_zd1201.back().get());
            wifi_adapters.push_back({w.model, w.tap, usb_zd1201.back().get()});
            continue;
        }
        UsbMwifiex::Options opt;
        // Without a file the built-in list of networks is used; with one, a load that fails ends
        // the USB setup.
        if (w.bss.empty())
            opt.networks = UsbMwifiex::default_networks();
        else if (!UsbMwifiex::load_networks(w.bss, opt.networks, error)) {
            run.request_exit(ExitReason::HostError, 2, "--usb-wifi: " + error);
            return;
        }
        // Stays null when no tap is named, which info shows as "no air bridged".
        std::unique_ptr<NetPeer> air;
        if (!w.tap.empty() && !(air = open_tap(w.tap, waits, error))) {
            run.request_exit(ExitReason::HostError, 2, "--usb-wifi: " + error);
            return;
        }
        opt.hostile = w.hostile;
        opt.mutate = {w.mutate_seed, w.mutate_every};
        opt.mutate_for = w.mutate_for;
        opt.silent = w.silent;
        opt.radar = w.radar;
        opt.api_version = w.api_version;
        usb_mwifiex.push_back(std::make_unique<UsbMwifiex>(clock, std::move(air), std::move(opt)));
        // Refers to the object on the heap and not to the vector's slot, so the scheduled events
        // below can keep it while more adapters are added.
        UsbMwifiex& dev = *usb_mwifiex.back();
        sockets.at(next++)->plug(&dev);
        wifi_adapters.push_back({w.model, w.tap, &dev});
        // A negative time means no unplugging. With unplug_at 3 and replug_after 2 the adapter
        // goes at second 3 and returns at second 5: the first time counts from the start, the
        // second from the pull.
        if (w.unplug_at >= 0) {
            double replug = w.replug_after;
            clock.schedule(clock.from_ticks(uint64_t(w.unplug_at * 1e6), 1'000'000), [&clock, &dev, replug] {
                dev.unplug();
                if (replug >= 0)
                    clock.schedule(clock.now() + clock.from_ticks(uint64_t(replug * 1e6), 1'000'000),
                                   [&dev] { dev.replug(); });
            });
        }
    }
    if (!cfg.usb.odd_device.empty()) {
        usb_odd = std::make_unique<UsbOddDevice>(cfg.usb.odd_device);
        sockets.at(next++)->plug(usb_odd.get());
    }
    for (const std::string& spec : cfg.usb.bt) {
        // The size is read before the new element is in, so dongles are numbered from 0.
        usb_bt.push_back(std::make_unique<UsbBt>(waits, int(usb_bt.size())));
        // PATH[,loss=P][,seed=S][,settle=MS], checked by the option parser.
        const std::string path = spec.substr(0, spec.find(','));
        double loss = 0;
        uint64_t seed = 1;
        unsigned settle = 0;
        // at stands on the comma before each setting. In "bt,loss=0.5,seed=7" the first comma is
        // at 2, "loss=" begins at 3 and its value at 8, which is at + 6. The number ends by itself
        // at the next comma, here at 11. A setting given twice takes the later value.
        for (size_t at = spec.find(','); at != std::string::npos; at = spec.find(',', at + 1)) {
            if (spec.compare(at + 1, 5, "loss=") == 0) loss = std::strtod(spec.c_str() + at + 6, nullptr);
            if (spec.compare(at + 1, 5, "seed=") == 0) seed = std::strtoull(spec.c_str() + at + 6, nullptr, 10);
            if (spec.compare(at + 1, 7, "settle=") == 0)
                settle = unsigned(std::strtoul(spec.c_str() + at + 8, nullptr, 10));
            // Settings without a value are matched as a whole word, either up to the end of the
            // text or up to a comma. A plain prefix test would also take a longer word that begins
            // the same way.
            if (spec.compare(at + 1, std::string::npos, "amp") == 0 || spec.compare(at + 1, 4, "amp,") == 0)
                usb_bt.back()->set_amp(true);
            if (spec.compare(at + 1, std::string::npos, "vendor-class") == 0 ||
                spec.compare(at + 1, 13, "vendor-class,") == 0)
                usb_bt.back()->set_vendor_class(true);
            if (spec.compare(at + 1, std::string::npos, "boot-loader") == 0 ||
                spec.compare(at + 1, 12, "boot-loader,") == 0)
                usb_bt.back()->set_boot_loader(true);
            // id=VVVV:PPPP:RRRR in hexadecimal, checked by the option parser.
            if (spec.compare(at + 1, 3, "id=") == 0) {
                // Each field is four digits and a colon, so the three begin 4, 9 and 14 characters
                // after the comma. "id=1234:5678:0100" gives 0x1234, 0x5678 and 0x0100.
                auto hex = [&](size_t from) { return uint16_t(std::strtoul(spec.substr(from, 4).c_str(), nullptr, 16)); };
                usb_bt.back()->set_id(hex(at + 4), hex(at + 9), hex(at + 14));
            }
        }
        // Also called when neither setting was given, with no loss and seed 1. The settings are in
        // place before connect.
        usb_bt.back()->set_loss(loss, seed);
        usb_bt.back()->set_settle_ms(settle);
        std::string error;
        if (!usb_bt.back()->connect(path, error)) {
            run.request_exit(ExitReason::HostError, 2, "--usb-bt: " + error);
            return;
        }
        sockets.at(next++)->plug(usb_bt.back().get());
    }
    // Devices that were not asked for are passed as null, and so is the hub in the next call.
    ehci->set_input_devices(usb_keyboard.get(), usb_mouse.get(), usb_unifying.get());
    ehci->set_test_hub(usb_hub.get());
}

// Returns null with the reason in error and leaves the reporting to the caller. At start-up a
// failure ends the run, but the monitor's usb-add only prints it and the guest goes on.
std::unique_ptr<BlockImage> Board::Impl::open_usb_image(const std::string& file, bool ro, bool snapshot,
                                                        std::string& error) {
    auto image = std::make_unique<BlockImage>();
    if (!image->open(file, ro, snapshot, error)) return nullptr;
    // Ties the image to the shared counter. The callback reports the count over all devices next
    // to the sector, so the message gives the number to use for repeating the same cut.
    image->set_power_cut(&power, [this](uint64_t lba) {
        run.request_exit(ExitReason::PowerCut, 4,
                         "power cut during disk write " + std::to_string(power.count()) + " (USB sector " +
                             std::to_string(lba) + ")");
    });
    return image;
}

// The whole box loses power at once: every drive's write cache goes with it.
void Board::Impl::power_cut(const std::string& message) {
    // The cut comes before the request to exit, so that what the devices held in volatile state is
    // already gone when the run ends.
    power.cut();
    run.request_exit(ExitReason::PowerCut, 4, message);
}

// An entry is the name, the form of its argument, the help text and a handler that turns the
// argument text into the reply. The handlers capture this and look at the board when they run, so
// devices added later are seen.
void Board::Impl::setup_monitor() {
    monitor.add({"info", "", "what is plugged in: USB sticks, the CD, the cable, Bluetooth dongles",
                 [this](const std::string&) { return info(); }});
    monitor.add({"usb-add", "FILE[,ro][,snapshot]", "plug a USB stick with this image into a free connector",
                 [this](const std::string& a) { return usb_add(a); }});
    monitor.add({"usb-remove", "[N]", "pull USB stick N (info numbers them; default: the last one in)",
                 [this](const std::string& a) { return usb_remove(a); }});
    monitor.add({"cd-change", "FILE.iso", "put this disc in the CD drive (the tray closes on it)",
                 [this](const std::string& a) { return cd_change(a); }});
    monitor.add({"cd-eject", "[force]", "press the drive's eject button (force: take the disc out even if locked)",
                 [this](const std::string& a) { return cd_eject(a); }});
    monitor.add({"net-cable", "on|off", "plug the network cable in or pull it out",
                 [this](const std::string& a) { return net_cable(a); }});
    monitor.add({"ir-key", "BYTES [MS]", "press a key on the remote: the infra-red receivers (--i2c ir-...)\n"
                 "offer these bytes (as in their keys= setting) for MS ms (default 200)",
                 [this](const std::string& a) { return ir_key(a); }});
    monitor.add({"wifi-unplug", "[N]", "pull Wi-Fi adapter N (info numbers them; default: the first)",
                 [this](const std::string& a) { return wifi_plug(a, false); }});
    monitor.add({"wifi-plug", "[N]", "plug Wi-Fi adapter N back into its connector (default: the first)",
                 [this](const std::string& a) { return wifi_plug(a, true); }});
    // The vector is handed over by reference, as its unique_ptr elements cannot be copied.
    add_bt_commands(monitor, usb_bt);
    monitor.add({"power-cut", "", "cut the power now (status 4; what devices held in volatile state is lost)",
                 [this](const std::string&) {
                     power_cut("power cut from the monitor");
                     return std::string("power cut\n");
                 },
                 true});
    monitor.add({"quit", "", "end the run as Ctrl-A x does",
                 [this](const std::string&) {
                     run.request_exit(ExitReason::PowerOff, 0, "quit from the monitor");
                     return std::string();
                 },
                 true});
    // Done last, so the console gets a monitor with its commands complete.
    console.set_monitor(&monitor);
}

// The stick numbers are the index plus one, the same that usb-remove takes. Pulled sticks stay
// listed, because leaving them out would shift the numbers of those behind them.
std::string Board::Impl::info() const {
    std::string out;
    for (size_t i = 0; i < usb_disks.size(); ++i)
        out += "usb " + std::to_string(i + 1) + ": " + usb_files[i] +
               (usb_disks[i]->attached() ? " (plugged in)\n" : " (pulled)\n");
    if (usb_disks.empty()) out += "usb: no stick\n";
    if (!cdrom) out += "cd: no drive (start with --cdrom FILE.iso)\n";
    else out += std::string("cd: ") + (cdrom->tray_open() ? "tray open\n" : "tray closed\n");
    out += std::string("net: cable ") + (cable_plugged ? "plugged in\n" : "pulled\n");
    out += wifi_info();
    out += bt_info(usb_bt);
    return out;
}

std::string Board::Impl::wifi_info() const {
    std::string out;
    for (size_t i = 0; i < wifi_adapters.size(); ++i) {
        const WifiAdapter& w = wifi_adapters[i];
        out += "wifi " + std::to_string(i + 1) + ": " + w.model +
               (w.tap.empty() ? std::string(", no air bridged") : ", air on tap " + w.tap) +
               (w.dev->attached() ? " (plugged in)\n" : " (pulled)\n");
    }
    if (wifi_adapters.empty()) out += "wifi: no adapter (start with --usb-wifi MODEL,tap=IFNAME)\n";
    return out;
}

// Serves both wifi-plug and wifi-unplug; in is the wanted state.
std::string Board::Impl::wifi_plug(const std::string& arg, bool in) {
    const char* cmd = in ? "wifi-plug" : "wifi-unplug";
    if (wifi_adapters.empty()) return std::string(cmd) + ": no Wi-Fi adapter (start with --usb-wifi)\n";
    size_t n = 1;
    if (!arg.empty()) {
        char* end = nullptr;
        // The whole argument has to be a number. With two adapters "2" picks the second, while
        // "2x" stops at the x, "0" is below the range and "-1" wraps to a huge value above it;
        // these three are refused.
        unsigned long v = std::strtoul(arg.c_str(), &end, 10);
        if (*end || v < 1 || v > wifi_adapters.size())
            return std::string(cmd) + ": no adapter '" + arg + "' (info numbers them)\n";
        n = v;
    }
    WifiAdapter& w = wifi_adapters[n - 1];
    const std::string name = "wifi " + std::to_string(n) + " (" + w.model + ")";
    // Nothing is done when the adapter is already in the wanted state, so replug and unplug are
    // called only on a real change.
    if (w.dev->attached() == in) return name + (in ? " is plugged in already\n" : " is pulled already\n");
    if (in) w.dev->replug();
    else w.dev->unplug();
    return name + (in ? " plugged in\n" : " pulled\n");
}

namespace {

// Two names of one image file (or the same name where neither is there).
bool same_file(const std::string& a, const std::string& b) {
    // Compares device and inode, not the text, so a relative path, a symbolic link or a hard link
    // to the same image counts as the same file.
    struct stat sa, sb;
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return a == b;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

// Settings, a free connector and the image are checked in turn before anything is changed, so each
// error return leaves the sticks and their numbers as they were.
std::string Board::Impl::usb_add(const std::string& arg) {
    std::vector<std::string> items;
    // Splits at the commas: "stick.img,ro" gives "stick.img" and "ro". There is at least one item
    // even for an empty argument, so items[0] always exists. A file name with a comma in it cannot
    // be given.
    for (size_t at = 0;;) {
        size_t comma = arg.find(',', at);
        items.push_back(arg.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    bool ro = false, snapshot = false;
    for (size_t i = 1; i < items.size(); ++i) {
        if (items[i] == "ro") ro = true;
        else if (items[i] == "snapshot") snapshot = true;
        else return "usb-add: unknown setting '" + items[i] + "' (ro, snapshot)\n";
    }
    UsbSocket* free_socket = nullptr;
    for (UsbSocket* s : usb_sockets)
        if (!s->device()) {
            free_socket = s;
            break;
        }
    if (!free_socket) return "usb-add: every USB connector is taken (usb-remove frees one)\n";
    std::string error;
    auto image = open_usb_image(items[0], ro, snapshot, error);
    if (!image) return "usb-add: " + error + "\n";
    // A pulled stick plugged in again keeps its number, so that usb-remove N
    // names the same image however often it goes in and out.
    for (size_t i = 0; i < usb_disks.size(); ++i) {
        // A stick that is still plugged in never matches; the same image added a second time gets
        // a number of its own.
        if (usb_disks[i]->attached() || !same_file(usb_files[i], items[0])) continue;
        // Kept and not destroyed, since a replug scheduled in setup_usb may still hold a reference
        // to the old device. The device refers to the old image, so that is kept as well.
        retired_usb.push_back(std::move(usb_disks[i]));
        retired_images.push_back(std::move(usb_images[i]));
        // Starts with default options: an unplug set on the command line belonged to the old
        // device and is not carried over.
        usb_disks[i] = std::make_unique<UsbStorage>(*image, UsbStorage::Options{});
        usb_images[i] = std::move(image);
        usb_files[i] = items[0];
        free_socket->plug(usb_disks[i].get());
        return "usb " + std::to_string(i + 1) + ": " + items[0] + " plugged in\n";
    }
    // No pulled stick had this image, so it goes to the end of the three lists under a new number.
    usb_disks.push_back(std::make_unique<UsbStorage>(*image, UsbStorage::Options{}));
    usb_images.push_back(std::move(image));
    usb_files.push_back(items[0]);
    free_socket->plug(usb_disks.back().get());
    return "usb " + std::to_string(usb_disks.size()) + ": " + items[0] + " plugged in\n";
}

std::string Board::Impl::usb_remove(const std::string& arg) {
    size_t n = 0;
    if (arg.empty()) {
        // Searches from the back and stops at the first stick that is in. With three sticks of
        // which the third is pulled, n becomes 2; 0 means that none was found.
        for (size_t i = usb_disks.size(); i > 0 && !n; --i)
            if (usb_disks[i - 1]->attached()) n = i;
        if (!n) return "usb-remove: no stick is plugged in\n";
    } else {
        char* end = nullptr;
        n = std::strtoul(arg.c_str(), &end, 10);
        // Trailing characters, 0 and numbers past the list are refused before n - 1 is used as an
        // index.
        if (*end || n < 1 || n > usb_disks.size()) return "usb-remove: no stick " + arg + " (info lists them)\n";
        if (!usb_disks[n - 1]->attached()) return "usb-remove: stick " + arg + " is not plugged in\n";
    }
    // The stick keeps its place in the lists, so the others keep their numbers and usb-add can
    // find it again.
    usb_disks[n - 1]->unplug();
    return "usb " + std::to_string(n) + ": " + usb_files[n - 1] + " pulled\n";
}

std::string Board::Impl::cd_change(const std::string& file) {
    if (!cdrom) return "cd-change: this box has no CD drive (start it with --cdrom FILE.iso)\n";
    std::string error;
    // The drive answers with a number for the disc, and 0 stands for failure with the reason in
    // error.
    int n = cdrom->add_disc(file, error);
    if (!n) return "cd-change: " + error + "\n";
    // Port 1 is where setup_sata attached the drive. The second value is the disc's number;
    // cd_eject uses the two special values 0 and 0xffffffff in its place.
    ahci->medium_request(1, uint32_t(n));
    return "cd: " + file + " in the drive\n";
}

std::string Board::Impl::cd_eject(const std::string& arg) {
    if (!cdrom) return "cd-eject: this box has no CD drive (start it with --cdrom FILE.iso)\n";
    if (arg == "force") {
        ahci->medium_request(1, 0xffffffffu);
        return "cd: disc taken out\n";
    }
    if (!arg.empty()) return "usage: cd-eject [force]\n";
    // Read before the request, so that the reply tells of the lock as it was when the button was
    // pressed.
    const bool locked = cdrom->locked();
    ahci->medium_request(1, 0);
    return locked ? "cd: the drive is locked by the box; it was asked to eject (cd-eject force takes the disc)\n"
                  : "cd: tray open\n";
}

std::string Board::Impl::ir_key(const std::string& arg) {
    if (ir_receivers.empty()) return "ir-key: no infra-red receiver (start with --i2c ir-haup@18 or another)\n";
    // "BYTES 500" splits into the bytes and a hold of 500 ms. Without a space find gives npos,
    // substr then takes the whole argument, and the hold stays at 200.
    const size_t space = arg.find(' ');
    const std::string bytes = arg.substr(0, space);
    int64_t hold = 200;
    if (space != std::string::npos) {
        char* end = nullptr;
        hold = std::strtoll(arg.c_str() + space + 1, &end, 10);
        // Also catches a space with nothing after it, which is read as 0.
        if (*end || hold <= 0) return "usage: ir-key BYTES [MS]\n";
    }
    for (I2cIrReceiver* ir : ir_receivers) {
        std::string error;
        // The first receiver that refuses the bytes ends the command with its message.
        if (!ir->press(bytes, hold, error)) return error + "\n";
    }
    return "ir: " + bytes + " for " + std::to_string(hold) + " ms\n";
}

std::string Board::Impl::net_cable(const std::string& arg) {
    if (arg != "on" && arg != "off") return "usage: net-cable on|off\n";
    cable_plugged = arg == "on";
    genet->set_cable(cable_plugged);
    return std::string("net: cable ") + (cable_plugged ? "plugged in\n" : "pulled\n");
}

// The CD drive goes on port 1. Port 0 takes either a port multiplier with its fan-out or a single
// disk. ahci is created before anything can fail, as the constructor maps it afterwards in any
// case.
void Board::Impl::setup_sata(Clock& clock, PhysMemory& mem) {
    ahci = std::make_unique<Ahci>(clock, l1, mem, Ahci::Options{cfg.sata_test_port, cfg.sata_no_sntf});
    if (!cfg.cdrom.empty()) {
        cdrom = std::make_unique<AtapiCdrom>();
        cdrom->set_changer(cfg.cdrom_changer);
        std::string error;
        if (!cdrom->open(cfg.cdrom, error)) {
            run.request_exit(ExitReason::HostError, 2, "--cdrom: " + error);
            // A null cdrom is how info, cd-change and cd-eject recognise a box without a drive, so
            // one that did not open must not be left here.
            cdrom.reset();
        } else {
            ahci->attach(1, cdrom.get());
        }
    }
    if (!cfg.pmp_disks.empty()) {
        pmp = std::make_unique<SataPmp>();
        for (size_t i = 0; i < cfg.pmp_disks.size(); ++i) {
            pmp_images.push_back(open_disk(cfg.pmp_disks[i], "--pmp-disk"));
            // open_disk has already reported the failure. Returning here leaves port 0 empty,
            // because the multiplier is attached only at the end.
            if (!pmp_images.back()) return;
            pmp_disks.push_back(std::make_unique<SataDisk>(*pmp_images.back()));
            pmp->plug(int(i), pmp_disks.back().get(), pmp_images.back().get());
        }
        // Disks take the fan-out ports from 0 in the order given, then come the CD drive and the
        // enclosure device. Two disks with both of these use ports 0 and 1, 2 and 3.
        int fan = int(cfg.pmp_disks.size());
        if (!cfg.pmp_cdrom.empty()) {
            pmp_cdrom = std::make_unique<AtapiCdrom>();
            std::string error;
            if (!pmp_cdrom->open({cfg.pmp_cdrom}, error)) {
                run.request_exit(ExitReason::HostError, 2, "--pmp-cdrom: " + error);
                return;
            }
            pmp->plug(fan++, pmp_cdrom.get(), nullptr);
        }
        if (cfg.pmp_semb) {
            pmp_semb = std::make_unique<SataSemb>();
            pmp->plug(fan, pmp_semb.get(), nullptr);
        }
        ahci->attach_pmp(0, pmp.get());
        // Port 0 is taken now, so a single disk is not looked at; Board::validate refuses the two
        // options together.
        return;
    }
    if (cfg.disk.file.empty()) return;
    disk_image = open_disk(cfg.disk, "--disk");
    if (!disk_image) return;
    disk = std::make_unique<SataDisk>(*disk_image);
    ahci->attach(0, disk.get(), disk_image.get());
}

// Reports a failure itself, under the option's name, and returns null, so callers only have to
// stop. The image is hooked to the shared power counter from its construction on.
std::unique_ptr<DiskImage> Board::Impl::open_disk(const BoardConfig::Disk& d, const char* option) {
    auto image = std::make_unique<DiskImage>(&power, [this](uint64_t lba) {
        run.request_exit(ExitReason::PowerCut, 4,
                         "power cut during disk write " + std::to_string(power.count()) + " (sector " +
                             std::to_string(lba) + ")");
    });
    std::string error;
    if (!image->open(d.file, d.read_only, d.snapshot, error)) {
        run.request_exit(ExitReason::HostError, 2, std::string(option) + ": " + error);
        image.reset();
    }
    return image;
}

// Mapped only when something is plugged in: the kernel's test driver finds
// the block by its identity.
void Board::Impl::setup_sff(Clock& clock, BusMapper& bus, PhysMemory& mem) {
    if (cfg.sff_disk.file.empty() && cfg.sff_cdrom.empty()) return;
    sff = std::make_unique<SffIde>(clock, l1, mem);
    // The block takes one drive, and a disk goes before a CD drive if both are configured.
    if (!cfg.sff_disk.file.empty()) {
        sff_image = open_disk(cfg.sff_disk, "--sff-disk");
        if (!sff_image) return;
        sff_disk = std::make_unique<SataDisk>(*sff_image);
        sff->attach(sff_disk.get());
    } else {
        sff_cdrom = std::make_unique<AtapiCdrom>();
        std::string error;
        if (!sff_cdrom->open({cfg.sff_cdrom}, error)) {
            run.request_exit(ExitReason::HostError, 2, "--sff-cdrom: " + error);
            return;
        }
        sff->attach(sff_cdrom.get());
    }
    // The block is reset with its drive attached, and mapped only after that. The error returns
    // above come before the mapping, so the guest does not find a block without a drive.
    sff->reset();
    map(bus, SffIde::kBase, SffIde::kSize, *sff);
}

Board::Board(const BoardConfig& cfg, Clock& clock, BusMapper& bus, IrqLine& cpu_irq,
             PhysMemory& mem, RunControl& run, HostWaits& waits)
    : impl_(std::make_unique<Impl>(cfg, clock, bus, cpu_irq, mem, run, waits)) {
    set_soc_verbose(cfg.verbose);
}

Board::~Board() {
    if (!impl_) return;
    // Console output and the last frame are written here because the body runs before impl_ and
    // its devices are destroyed.
    impl_->console.flush();
    // The last frame the run showed.
    if (impl_->display) impl_->display->dump();
}

int32_t Board::firmware_call(uint32_t a0, uint32_t a1, bool linear_1g) {
    return impl_->fw->call(a0, a1, linear_1g);
}

void Board::reset() {
    impl_->console.flush();
    // The list holds the register blocks of the level-1 controller but not l1 itself. That is
    // reset after the devices, whose own resets can still change its lines, and the firmware comes
    // last.
    for (MmioDevice* d : impl_->devices) d->reset();
    impl_->l1.reset();
    impl_->fw->reset();
}

void Board::set_deep_sleep_request(std::function<void()> on_request) {
    impl_->sequencer.set_deep_sleep_handler(std::move(on_request));
}

// Powering up from a sleep without a warm-boot marker: the blocks that lost
// power were reset when it went down; the firmware starts again and
// disarms the wake-up sources, leaving their status for the kernel to read
// (a later halt with nothing armed then powers off).
void Board::cold_boot() {
    // With both groups fully masked, the check given to the sequencer in the constructor answers
    // that nothing is armed.
    impl_->wake0.mask_all();
    impl_->wake1.mask_all();
    impl_->l1.reset();
    impl_->fw->reset();
}

void Board::power_down() {
    impl_->console.flush();
    // These four keep their state through the sleep, because they hold what is to end it and where
    // to go on. Any other mapped block is reset, so a new one that must survive has to be added
    // here. The firmware is left to cold_boot.
    const MmioDevice* always_on[] = {&impl_->sequencer, &impl_->wake0, &impl_->wake1, &impl_->wake_timer};
    for (MmioDevice* d : impl_->devices)
        if (std::find(std::begin(always_on), std::end(always_on), d) == std::end(always_on)) d->reset();
    impl_->l1.reset();
}

// Asks the two groups themselves and not l1, which power_down has reset.
bool Board::wake_pending() const { return impl_->wake0.pending() || impl_->wake1.pending(); }

uint32_t Board::warm_boot_address() const { return impl_->sequencer.warm_boot_address(); }

IrqLine& Board::l1_irq() { return impl_->l1; }

void Board::set_cache_error_sink(std::function<void(uint32_t)> sink) {
    // The sink is dropped when the test device was not configured, as nothing else here would call
    // it. The same holds for set_nmi_sink.
    if (impl_->test_irq) impl_->test_irq->set_cache_error_sink(std::move(sink));
}

void Board::set_nmi_sink(std::function<void(uint32_t)> sink) {
    if (impl_->test_irq) impl_->test_irq->set_nmi_sink(std::move(sink));
}
Level2Intc& Board::nand_l2() { return impl_->nand_l2; }
void Board::flush() { impl_->console.flush(); }

// Taken from the shared counter, to which the disk and USB images are tied as well as the flash
// chips.
uint64_t Board::flash_ops() const { return impl_->power.count(); }

void Board::power_cut(const std::string& why) { impl_->power_cut(why); }

// Checks the options against each other and against the number of ports, without needing a board.
// It stops at the first problem and names the option in error.
bool Board::validate(const BoardConfig& cfg, std::string& error) {
    if (!valid_dram0_mb(cfg.dram0_mb, error)) {
        error = "--ram: " + error;
        return false;
    }
    for (const auto& [name, value] : cfg.env)
        if (!valid_env_entry(name, value, error)) {
            error = "--env: " + error;
            return false;
        }
    if (!cfg.pmp_disks.empty() && !cfg.disk.file.empty()) {
        error = "--disk and --pmp-disk both want SATA port 0";
        return false;
    }
    // The CD drive adds one port, as the negated empty() counts as 0 or 1.
    size_t fan_out = cfg.pmp_disks.size() + !cfg.pmp_cdrom.empty();
    // A CD drive alone is refused because setup_sata builds the multiplier only when there is a
    // disk for it.
    if (!cfg.pmp_cdrom.empty() && (cfg.pmp_disks.empty() || fan_out > size_t(SataPmp::kPorts))) {
        error = "--pmp-cdrom needs a free fan-out port behind --pmp-disk";
        return false;
    }
    // fan_out does not count the enclosure device, hence >= here and > above. If disks and CD
    // drive fill the last port, the CD drive still passes but this one has no place left.
    if (cfg.pmp_semb && (cfg.pmp_disks.empty() || fan_out >= size_t(SataPmp::kPorts))) {
        error = "--pmp-semb needs a free fan-out port behind --pmp-disk";
        return false;
    }
    if (cfg.pmp_disks.size() > size_t(SataPmp::kPorts)) {
        error = "--pmp-disk: " + std::to_string(cfg.pmp_disks.size()) + " disks for " +
                std::to_string(SataPmp::kPorts) + " fan-out ports";
        return false;
    }
    // With the hub only its own ports count, because setup_usb then leaves the root ports out of
    // the connectors.
    size_t connectors = cfg.usb.hub ? UsbHub::kPorts : Ehci::kPorts;
    if (cfg.usb.devices() > connectors) {
        error = "--usb-disk, --usb-keyboard, --usb-mouse, --usb-unifying, --usb-iso-device, --usb-wifi, --usb-bt: " + std::to_string(cfg.usb.devices()) +
                " devices for " + std::to_string(connectors) + " USB ports (--usb-hub gives four)";
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        const std::string& t = cfg.uart[i];
        std::string opt = "--uart" + std::to_string(i);
        if (t.empty()) {
            error = opt + ": empty target (use stdio, none or a file name)";
            return false;
        }
        if (t == "stdio" || t == "none" || t == "pty") continue;
        // Append mode tests that the file can be written without emptying one that exists; a
        // missing file is created. The three names skipped above are not files.
        FILE* f = std::fopen(t.c_str(), "ab");
        if (!f) {
            error = opt + ": cannot write " + t;
            return false;
        }
        std::fclose(f);
    }
    return true;
}

}  // namespace sim
