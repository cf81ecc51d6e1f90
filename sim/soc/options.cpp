#include "soc/options.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "media/i2c_chip.h"
#include "media/usb_mwifiex.h"
#include "media/usb_odd_device.h"
#include "soc/spi_master.h"

namespace sim {

namespace {

// The kernel reads each variable into a 4096-byte buffer and cuts longer
// values without telling; refuse them here instead.
constexpr size_t kMaxEnvValue = 4095;

bool parse_uint(const std::string& s, int base, uint64_t limit, uint64_t& out) {
    size_t i = 0;
    if (base == 16 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) i = 2;
    if (i == s.size()) return false;
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
        int c = static_cast<unsigned char>(s[i]);
        int d = std::isdigit(c) ? c - '0' : std::isxdigit(c) ? std::tolower(c) - 'a' + 10 : 99;
        if (d >= base) return false;
        v = v * base + d;
        if (v > limit) return false;
    }
    out = v;
    return true;
}

// The comma-separated items of an option's value ("a,b," gives a, b and
// an empty last item).
std::vector<std::string> split_items(const std::string& value) {
    std::vector<std::string> items;
    for (size_t at = 0; at <= value.size();) {
        size_t comma = value.find(',', at);
        items.push_back(value.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        at = comma == std::string::npos ? value.size() + 1 : comma + 1;
    }
    return items;
}

// MODEL@ADDR[,bus=N][,arb-loss=N][,KEY=VALUE...]
bool parse_i2c(const std::string& value, std::vector<BoardConfig::I2cChipSpec>& chips, std::string& error) {
    std::vector<std::string> items = split_items(value);
    size_t at = items[0].find('@');
    BoardConfig::I2cChipSpec c;
    c.model = items[0].substr(0, at);
    const I2cModel* model = find_i2c_model(c.model);
    if (!model) {
        std::string names;
        for (const I2cModel& m : i2c_models()) names += (names.empty() ? "" : ", ") + std::string(m.name);
        error = "unknown model '" + c.model + "' (" + names + ")";
        return false;
    }
    uint64_t u = 0;
    if (at == std::string::npos || !parse_uint(items[0].substr(at + 1), 16, 0x3ff, u)) {
        error = "expected MODEL@ADDR with a hexadecimal address up to 0x3ff (above 0x7f: 10-bit), got '" + items[0] + "'";
        return false;
    }
    c.address = uint16_t(u);
    for (size_t i = 1; i < items.size(); ++i) {
        const std::string& item = items[i];
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq), val = eq == std::string::npos ? "" : item.substr(eq + 1);
        bool ok = eq != std::string::npos && !val.empty();
        if (ok && key == "bus") {
            ok = parse_uint(val, 10, 2, u);
            c.bus = int(u);
        } else if (ok && key == "arb-loss") {
            ok = parse_uint(val, 10, 0xFFFFFFFFu, u);
            c.arb_loss = uint32_t(u);
        } else if (ok) {
            bool known = false;
            for (const std::string& k : model->keys) known |= k == key;
            if (!known) {
                std::string keys = "bus, arb-loss";
                for (const std::string& k : model->keys) keys += ", " + k;
                error = c.model + ": unknown setting '" + key + "' (" + keys + ")";
                return false;
            }
            c.keys[key] = val;
        }
        if (!ok) {
            error = c.model + ": bad setting '" + item + "' (KEY=VALUE; bus=0-2, arb-loss=N)";
            return false;
        }
    }
    for (const auto& other : chips)
        if (other.bus == c.bus && other.address == c.address) {
            error = "two chips at address 0x" + items[0].substr(at + 1) + " of bus " + std::to_string(c.bus);
            return false;
        }
    chips.push_back(c);
    return true;
}

bool parse_probability(const std::string& s, double& out) {
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    return !s.empty() && end && !*end && out >= 0 && out <= 1;
}

// none | loop | tap=IFNAME, then ,loss=P ,reorder=P ,delay=US ,seed=S ,pcap=FILE
bool parse_net(const std::string& value, BoardConfig::Net& net, std::string& error) {
    using Kind = BoardConfig::Net::Kind;
    BoardConfig::Net n;
    n.cable = net.cable;
    n.test_port = net.test_port;
    bool first = true;
    for (const std::string& item : split_items(value)) {
        uint64_t u = 0;
        bool ok = true;
        if (first) {
            if (item == "none") n.kind = Kind::None;
            else if (item == "loop") n.kind = Kind::Loop;
            else if (item.rfind("tap=", 0) == 0 && item.size() > 4 && item.size() < 4 + 16)
                n.kind = Kind::Tap, n.ifname = item.substr(4);
            else ok = false;
            first = false;
        } else if (item.rfind("loss=", 0) == 0) {
            ok = parse_probability(item.substr(5), n.impair.loss);
        } else if (item.rfind("reorder=", 0) == 0) {
            ok = parse_probability(item.substr(8), n.impair.reorder);
        } else if (item.rfind("delay=", 0) == 0) {
            ok = parse_uint(item.substr(6), 10, 10'000'000, u);
            n.impair.delay_us = u;
        } else if (item.rfind("seed=", 0) == 0) {
            ok = parse_uint(item.substr(5), 10, UINT64_MAX, u);
            n.impair.seed = u;
        } else if (item.rfind("pcap=", 0) == 0 && item.size() > 5) {
            n.pcap = item.substr(5);
        } else {
            ok = false;
        }
        if (!ok) {
            error = "bad setting '" + item +
                    "' (none, loop or tap=IFNAME, then loss=P, reorder=P, delay=MICROSECONDS, seed=S, pcap=FILE)";
            return false;
        }
    }
    if (n.kind == Kind::None && (n.impair.any() || !n.pcap.empty())) {
        error = "nothing is plugged in with none";
        return false;
    }
    net = n;
    return true;
}

// off@SECONDS,on@SECONDS...: virtual times, in any order.
bool parse_net_cable(const std::string& value, BoardConfig::Net& net, std::string& error) {
    std::vector<BoardConfig::Net::CableAt> events;
    for (const std::string& item : split_items(value)) {
        size_t sign = item.find('@');
        std::string what = item.substr(0, sign);
        char* end = nullptr;
        double t = sign == std::string::npos ? -1 : std::strtod(item.c_str() + sign + 1, &end);
        if ((what != "on" && what != "off") || !end || *end || end == item.c_str() + sign + 1 ||
            !(t >= 0 && t < 1e6)) {
            error = "expected off@SECONDS,on@SECONDS... (virtual time), got '" + value + "'";
            return false;
        }
        events.push_back({t, what == "on"});
    }
    net.cable = events;
    return true;
}

// FILE[,ro][,snapshot][,full][,unplug-at=N][,replug-after=SECONDS][,sierra=SKU]
bool parse_usb_disk(const std::string& value, BoardConfig::Usb& usb, std::string& error) {
    BoardConfig::Usb::Disk d;
    bool first = true;
    for (const std::string& item : split_items(value)) {
        uint64_t u = 0;
        bool ok = true;
        if (first) {
            d.file = item;
            ok = !item.empty();
            first = false;
        } else if (item == "ro") {
            d.read_only = true;
        } else if (item == "snapshot") {
            d.snapshot = true;
        } else if (item == "full") {
            d.full_speed = true;
        } else if (item.rfind("unplug-at=", 0) == 0) {
            ok = parse_uint(item.substr(10), 10, UINT64_MAX, u) && u > 0;
            d.unplug_at_command = u;
        } else if (item.rfind("replug-after=", 0) == 0) {
            char* end = nullptr;
            d.replug_after = std::strtod(item.c_str() + 13, &end);
            ok = item.size() > 13 && end && !*end && d.replug_after >= 0 && d.replug_after < 1e6;
        } else if (item.rfind("sierra=", 0) == 0) {
            ok = parse_uint(item.substr(7), 16, 0xffff, u) && u > 0;
            d.sierra_sku = uint16_t(u);
        } else {
            ok = false;
        }
        if (!ok) {
            error = "bad setting '" + item +
                    "' (FILE, then ro, snapshot, full, unplug-at=COMMAND, replug-after=SECONDS, sierra=SKU)";
            return false;
        }
    }
    if (d.replug_after >= 0 && !d.unplug_at_command) {
        error = "replug-after needs unplug-at";
        return false;
    }
    usb.disks.push_back(d);
    return true;
}

}  // namespace

bool valid_dram0_mb(uint32_t mb, std::string& error) {
    bool ok = mb >= 16 && mb <= 2048 &&
              (mb < 256 ? (mb & (mb - 1)) == 0 : mb % 256 == 0);
    if (!ok)
        error = std::to_string(mb) +
                " MB is not a DRAM0 size (16, 32, 64, 128, or a multiple of 256 up to 2048)";
    return ok;
}

bool valid_env_entry(const std::string& name, const std::string& value, std::string& error) {
    if (name.empty() || name.find('=') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        error = "bad variable name '" + name + "'";
        return false;
    }
    if (value.size() > kMaxEnvValue || value.find('\0') != std::string::npos) {
        error = "value of " + name + " is longer than " + std::to_string(kMaxEnvValue) +
                " characters or holds a NUL";
        return false;
    }
    return true;
}

// --usb-wifi MODEL,...: zd1201,tap=IFNAME[,essid=NAME][,unplug=SECONDS]
//   [,silent-rid=HEX][,bad-scan][,frag-train][,cycles=N][,cycle-up=SECONDS], or
//   mwifiex[,tap=IFNAME][,bss=FILE][,hostile=CASE+CASE...][,silent=N][,radar=CH[:N]+...][,api=14|15]
//   [,unplug-at=SECONDS][,replug-after=SECONDS]
bool parse_usb_wifi(const std::string& value, BoardConfig::Usb& usb, std::string& error) {
    BoardConfig::Usb::Wifi w;
    std::vector<std::string> items = split_items(value);
    w.model = items.empty() ? "" : items[0];
    const bool zd1201 = w.model == "zd1201", mwifiex = w.model == "mwifiex";
    if (!zd1201 && !mwifiex) {
        error = "unknown model '" + w.model + "' (zd1201, mwifiex)";
        return false;
    }
    auto seconds = [](const std::string& text, double& out) {
        char* end = nullptr;
        out = std::strtod(text.c_str(), &end);
        return !text.empty() && end && !*end && out >= 0 && out < 1e6;
    };
    for (size_t i = 1; i < items.size(); i++) {
        const std::string& item = items[i];
        auto eq = item.find('=');
        std::string key = item.substr(0, eq), val = eq == std::string::npos ? "" : item.substr(eq + 1);
        uint64_t u = 0;
        bool ok = true;
        if (key == "tap") {
            w.tap = val;
            ok = !val.empty();
        } else if (zd1201 && key == "essid") {
            w.essid = val;
            ok = !val.empty() && val.size() <= 32;
        } else if (zd1201 && key == "unplug") {
            ok = seconds(val, w.unplug_at);
        } else if (zd1201 && key == "silent-rid") {
            ok = parse_uint(val, 16, 0xffff, u);
            w.silent_rid = int(u);
        } else if (zd1201 && item == "bad-scan") {
            w.bad_scan = true;
        } else if (zd1201 && item == "frag-train") {
            w.frag_train = true;
        } else if (zd1201 && key == "cycles") {
            ok = parse_uint(val, 10, 100000, u) && u > 0;
            w.cycles = int(u);
        } else if (zd1201 && key == "cycle-up") {
            ok = seconds(val, w.cycle_up) && w.cycle_up > 0;
        } else if (key == "mutate") {
            ok = parse_uint(val, 10, UINT64_MAX, u) && u > 0;
            w.mutate_seed = u;
        } else if (key == "mutate-every") {
            ok = parse_uint(val, 10, 1000000, u) && u > 0;
            w.mutate_every = unsigned(u);
        } else if (key == "mutate-for") {
            ok = seconds(val, w.mutate_for);
        } else if (mwifiex && key == "bss") {
            w.bss = val;
            ok = !val.empty();
        } else if (mwifiex && key == "api") {
            ok = parse_uint(val, 10, 15, u) && u >= 14;
            w.api_version = uint8_t(u);
        } else if (mwifiex && key == "silent") {
            ok = parse_uint(val, 10, 0xffffffff, u);
            w.silent = uint32_t(u);
        } else if (mwifiex && (key == "unplug-at" || key == "replug-after")) {
            ok = seconds(val, key == "unplug-at" ? w.unplug_at : w.replug_after);
        } else if (mwifiex && key == "radar" && !val.empty()) {
            std::stringstream list(val);
            std::string c;
            while (ok && std::getline(list, c, '+')) {
                auto colon = c.find(':');
                uint64_t ch = 0, n = 1;
                ok = parse_uint(c.substr(0, colon), 10, 196, ch) && ch >= 36 &&
                     (colon == std::string::npos || (parse_uint(c.substr(colon + 1), 10, 1000, n) && n > 0));
                w.radar.push_back({int(ch), int(n)});
            }
        } else if (mwifiex && key == "hostile" && !val.empty()) {
            std::stringstream cases(val);
            std::string c;
            while (std::getline(cases, c, '+')) {
                if (!UsbMwifiex::known_hostile(c)) {
                    error = "unknown hostile case '" + c + "' (ssid, scan-sets, rx-cut, hw-spec-tlv, random, sta-assoc, tdls-event, tdls-ies, tdls-mic, tx-stall, radar-cut, addba-flood, scan-id)";
                    return false;
                }
                w.hostile.push_back(c);
            }
        } else {
            ok = false;
        }
        if (!ok) {
            error = "bad setting '" + item + "' (" +
                    (zd1201 ? "zd1201: tap=IFNAME, essid=NAME, unplug=SECONDS, silent-rid=HEX, bad-scan, frag-train, cycles=N, cycle-up=SECONDS"
                            : "mwifiex: tap=IFNAME, bss=FILE, hostile=CASE+..., silent=N, radar=CH[:N]+..., unplug-at=SECONDS, "
                              "replug-after=SECONDS") +
                    "; both: mutate=SEED, mutate-every=N, mutate-for=SECONDS" +
                    ")";
            return false;
        }
    }
    if (zd1201 && w.tap.empty()) {
        error = "tap=IFNAME is needed";
        return false;
    }
    usb.wifi.push_back(w);
    return true;
}

int board_option_arity(const std::string& name) {
    if (name == "env" || name == "append" || name == "ram" || name == "chip" || name == "uart0" ||
        name == "uart1" || name == "uart2" || name == "nand" || name == "nor" || name == "nor-chip" || name == "nand-onfi" || name == "nand-size" || name == "nand-flips" || name == "nand-flip" ||
        name == "nand-bad" || name == "power-cut" || name == "net" || name == "net-cable" || name == "usb-disk" ||
        name == "usb-odd-device" || name == "usb-wifi" || name == "disk" || name == "pmp-disk" || name == "sff-disk" || name == "sff-cdrom" ||
        name == "cdrom" || name == "pmp-cdrom" || name == "display-dump" || name == "i2c" ||
        name == "spi" || name == "ts" || name == "audio-out" || name == "audio-in" || name == "usb-bt")
        return 1;
    if (name == "no-firmware" || name == "reboot-on-reset" || name == "test-irq-device" ||
        name == "nand-test-port" || name == "no-nand" || name == "net-test-port" || name == "usb-test-port" || name == "usb-hub" ||
        name == "usb-mouse" || name == "usb-unifying" ||
        name == "sata-test-port" || name == "sata-no-sntf" || name == "pmp-semb" ||
        name == "display" || name == "spi-test-port")
        return 0;
    if (name == "usb-iso-device" || name == "usb-keyboard") return kOptionalValue;
    return -1;
}

bool parse_board_option(const std::string& name, const std::string& value, BoardConfig& cfg,
                        std::string& error) {
    int arity = board_option_arity(name);
    if (arity < 0) {
        error = "unknown option";
        return false;
    }
    if (name == "usb-keyboard") {
        if (!value.empty() && value != "system") {
            error = "expected nothing or 'system', got '" + value + "'";
            return false;
        }
        cfg.usb.keyboard = true;
        cfg.usb.keyboard_system = !value.empty();
        return true;
    }
    if (name == "usb-iso-device") {
        if (!value.empty() && value != "full") {
            error = "expected nothing or 'full', got '" + value + "'";
            return false;
        }
        cfg.usb.iso = true;
        cfg.usb.iso_full = !value.empty();
        return true;
    }
    if (arity == 0) {
        if (!value.empty()) {
            error = "takes no value";
            return false;
        }
        if (name == "no-firmware")
            cfg.firmware = false;
        else if (name == "test-irq-device")
            cfg.test_irq_device = true;
        else if (name == "nand-test-port")
            cfg.nand_test_port = true;
        else if (name == "no-nand")
            cfg.nand_absent = true;
        else if (name == "net-test-port")
            cfg.net.test_port = true;
        else if (name == "usb-test-port")
            cfg.usb.test_port = true;
        else if (name == "usb-hub")
            cfg.usb.hub = true;
        else if (name == "usb-mouse")
            cfg.usb.mouse = true;
        else if (name == "usb-unifying")
            cfg.usb.unifying = true;
        else if (name == "sata-test-port")
            cfg.sata_test_port = true;
        else if (name == "sata-no-sntf")
            cfg.sata_no_sntf = true;
        else if (name == "pmp-semb")
            cfg.pmp_semb = true;
        else if (name == "display")
            cfg.display = true;
        else if (name == "spi-test-port")
            cfg.spi_test_port = true;
        else
            cfg.reboot_on_reset = true;
        return true;
    }
    if (name == "spi") {
        SpiChipConfig chip;
        if (!parse_spi_slave(value, SpiMaster::kLines, chip, error)) return false;
        for (const std::string& text : cfg.spi) {
            SpiChipConfig s;
            if (parse_spi_slave(text, SpiMaster::kLines, s, error) && s.cs == chip.cs) {
                error = "chip select " + std::to_string(chip.cs) + " already has a chip";
                return false;
            }
        }
        cfg.spi.push_back(value);
        return true;
    }
    if (name == "ts") {
        const std::vector<std::string> items = split_items(value);
        if (items.empty() || items[0].empty()) {
            error = "expected FILE.ts[,loop][,rate=BITS]";
            return false;
        }
        cfg.ts = BoardConfig::Ts{items[0]};
        for (size_t i = 1; i < items.size(); i++) {
            if (items[i] == "loop") {
                cfg.ts.loop = true;
            } else if (items[i].rfind("rate=", 0) == 0 && items[i].size() > 5 &&
                       items[i].find_first_not_of("0123456789", 5) == std::string::npos) {
                cfg.ts.rate = std::stoull(items[i].substr(5));
            } else {
                error = "unknown item '" + items[i] + "' (loop, rate=BITS)";
                return false;
            }
        }
        return true;
    }
    if (name == "audio-out" || name == "audio-in") {
        if (value.empty()) {
            error = "expected a WAV file name";
            return false;
        }
        (name == "audio-out" ? cfg.audio_out : cfg.audio_in) = value;
        return true;
    }
    if (name == "display-dump") {
        if (value.empty()) {
            error = "expected a file name";
            return false;
        }
        cfg.display = true;
        cfg.display_dump = value;
        return true;
    }
    if (name == "env") {
        size_t eq = value.find('=');
        if (eq == std::string::npos) {
            error = "expected NAME=VALUE, got '" + value + "'";
            return false;
        }
        std::string var = value.substr(0, eq), val = value.substr(eq + 1);
        if (!valid_env_entry(var, val, error)) return false;
        cfg.env[var] = val;
        return true;
    }
    if (name == "append") {
        std::string flags = cfg.env.count("BOOT_FLAGS") ? cfg.env["BOOT_FLAGS"] : "";
        if (!value.empty()) flags += (flags.empty() ? "" : " ") + value;
        if (!valid_env_entry("BOOT_FLAGS", flags, error)) return false;
        cfg.env["BOOT_FLAGS"] = flags;
        return true;
    }
    if (name == "ram") {
        uint64_t mb;
        if (!parse_uint(value, 10, 1u << 20, mb)) {
            error = "expected a size in MB, got '" + value + "'";
            return false;
        }
        if (!valid_dram0_mb(static_cast<uint32_t>(mb), error)) return false;
        cfg.dram0_mb = static_cast<uint32_t>(mb);
        return true;
    }
    if (name == "chip") {
        uint64_t id;
        if (!parse_uint(value, 16, 0xFFFFFFFFu, id)) {
            error = "expected a 32-bit hexadecimal register value, got '" + value + "'";
            return false;
        }
        cfg.chip_id = static_cast<uint32_t>(id);
        return true;
    }
    if (name == "nand") {
        size_t comma = value.rfind(',');
        cfg.nand_file = value;
        cfg.nand_snapshot = false;
        if (comma != std::string::npos && value.substr(comma + 1) == "snapshot") {
            cfg.nand_file = value.substr(0, comma);
            cfg.nand_snapshot = true;
        }
        if (cfg.nand_file.empty()) {
            error = "expected FILE[,snapshot]";
            return false;
        }
        return true;
    }
    if (name == "nor") {
        size_t comma = value.rfind(',');
        cfg.nor_file = value;
        cfg.nor_snapshot = false;
        if (comma != std::string::npos && value.substr(comma + 1) == "snapshot") {
            cfg.nor_file = value.substr(0, comma);
            cfg.nor_snapshot = true;
        }
        if (cfg.nor_file.empty()) {
            error = "expected FILE[,snapshot]";
            return false;
        }
        return true;
    }
    if (name == "nand-size") {
        uint64_t mib;
        if (!parse_uint(value, 10, 2048, mib) || (mib != 256 && mib != 512 && mib != 1024 && mib != 2048)) {
            error = "expected 256, 512, 1024 or 2048 (MiB), got '" + value + "'";
            return false;
        }
        cfg.nand_mib = static_cast<uint32_t>(mib);
        return true;
    }
    if (name == "nand-onfi") {
        if (value != "ecc-in-page" && value != "extended" && value != "bad-extended") {
            error = "expected ecc-in-page, extended or bad-extended, got '" + value + "'";
            return false;
        }
        cfg.nand_onfi = value;
        return true;
    }
    if (name == "nor-chip") {
        if (value.empty()) {
            error = "expected a chip kind";
            return false;
        }
        cfg.nor_kind = value;
        return true;
    }
    if (name == "pmp-cdrom") {
        if (value.empty()) {
            error = "expected FILE.iso";
            return false;
        }
        cfg.pmp_cdrom = value;
        return true;
    }
    if (name == "sff-cdrom") {
        if (value.empty() || !cfg.sff_disk.file.empty()) {
            error = value.empty() ? "expected FILE.iso" : "the controller takes one device: --sff-disk or --sff-cdrom";
            return false;
        }
        cfg.sff_cdrom = value;
        return true;
    }
    if (name == "disk" || name == "pmp-disk" || name == "sff-disk") {
        BoardConfig::Disk d;
        size_t comma = value.find(',');
        d.file = value.substr(0, comma);
        while (comma != std::string::npos) {
            size_t next = value.find(',', comma + 1);
            std::string item = value.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
            comma = next;
            if (item == "ro") d.read_only = true;
            else if (item == "snapshot") d.snapshot = true;
            else d.file.clear();
        }
        if (d.file.empty()) {
            error = "expected FILE[,ro][,snapshot], got '" + value + "'";
            return false;
        }
        if (name == "disk") {
            cfg.disk = d;
        } else if (name == "sff-disk") {
            if (!cfg.sff_cdrom.empty()) {
                error = "the controller takes one device: --sff-disk or --sff-cdrom";
                return false;
            }
            cfg.sff_disk = d;
        } else {
            cfg.pmp_disks.push_back(d);
        }
        return true;
    }
    if (name == "cdrom") {
        std::vector<std::string> files;
        bool changer = false;
        for (size_t at = 0;;) {
            size_t comma = value.find(',', at);
            files.push_back(value.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
            if (files.back() == "changer" && comma == std::string::npos && files.size() > 1) {
                files.pop_back();
                changer = true;
            }
            if (files.empty() || files.back().empty()) {
                error = "expected FILE.iso[,FILE.iso...][,changer], got '" + value + "'";
                return false;
            }
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
        cfg.cdrom = files;
        cfg.cdrom_changer = changer;
        return true;
    }
    if (name == "nand-flips") {
        size_t comma = value.find(',');
        uint64_t seed;
        char* end = nullptr;
        double rate = comma == std::string::npos ? -1 : std::strtod(value.c_str() + comma + 1, &end);
        if (comma == std::string::npos || !parse_uint(value.substr(0, comma), 10, UINT64_MAX, seed) || !end ||
            *end || !(rate >= 0 && rate <= 1)) {
            error = "expected SEED,RATE (RATE: bits flipped per bit read, 0 to 1, e.g. 1e-5), got '" + value + "'";
            return false;
        }
        cfg.nand_flip_seed = seed;
        cfg.nand_flip_rate = rate;
        return true;
    }
    if (name == "nand-flip" || name == "nand-bad") {
        for (const std::string& item : split_items(value)) {
            uint64_t v[3];
            size_t c1 = item.find(':'), c2 = c1 == std::string::npos ? c1 : item.find(':', c1 + 1);
            bool ok = name == "nand-bad"
                          ? parse_uint(item, 10, 0xFFFFFFFFu, v[0])
                          : c2 != std::string::npos && parse_uint(item.substr(0, c1), 10, 0xFFFFFFFFu, v[0]) &&
                                parse_uint(item.substr(c1 + 1, c2 - c1 - 1), 10, 0xFFFFFFFFu, v[1]) &&
                                parse_uint(item.substr(c2 + 1), 10, 7, v[2]);
            if (!ok) {
                error = name == "nand-bad" ? "expected BLOCK[,BLOCK...], got '" + value + "'"
                                           : "expected PAGE:BYTE:BIT[,...] (BIT 0-7), got '" + value + "'";
                return false;
            }
            if (name == "nand-bad") cfg.nand_bad_blocks.push_back(uint32_t(v[0]));
            else cfg.nand_flip_bits.push_back({uint32_t(v[0]), uint32_t(v[1]), uint32_t(v[2])});
        }
        return true;
    }
    if (name == "power-cut") {
        uint64_t ops = 0, seed = 1;
        bool ok = value.rfind("ops=", 0) == 0;
        size_t comma = value.find(',');
        ok = ok && parse_uint(value.substr(4, comma == std::string::npos ? std::string::npos : comma - 4), 10,
                              UINT64_MAX, ops) && ops > 0;
        if (ok && comma != std::string::npos)
            ok = value.compare(comma + 1, 5, "seed=") == 0 && parse_uint(value.substr(comma + 6), 10, UINT64_MAX, seed);
        if (!ok) {
            error = "expected ops=N[,seed=S] (N >= 1), got '" + value + "'";
            return false;
        }
        cfg.power_cut_ops = ops;
        cfg.power_cut_seed = seed;
        return true;
    }
    if (name == "net") return parse_net(value, cfg.net, error);
    if (name == "net-cable") return parse_net_cable(value, cfg.net, error);
    if (name == "usb-disk") return parse_usb_disk(value, cfg.usb, error);
    if (name == "usb-wifi") return parse_usb_wifi(value, cfg.usb, error);
    if (name == "usb-bt") {
        if (value.rfind("unix=", 0) != 0 || value.size() == 5 || value[5] == ',') {
            error = "expected unix=PATH[,loss=P][,seed=S][,settle=MS][,amp][,vendor-class][,boot-loader][,id=VVVV:PPPP:RRRR], got '" + value + "'";
            return false;
        }
        // The dongle's settings ride along with the path; board.cpp
        // reads them back.
        for (size_t at = value.find(','); at != std::string::npos;) {
            const size_t next = value.find(',', at + 1);
            const std::string item = value.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
            uint64_t u = 0;
            char* end = nullptr;
            bool ok;
            if (item == "amp" || item == "vendor-class" || item == "boot-loader")
                ok = true;
            else if (item.rfind("id=", 0) == 0)
                ok = item.size() == 17 && item[7] == ':' && item[12] == ':' &&
                     parse_uint(item.substr(3, 4), 16, 0xFFFF, u) && u && parse_uint(item.substr(8, 4), 16, 0xFFFF, u) &&
                     parse_uint(item.substr(13, 4), 16, 0xFFFF, u);
            else if (item.rfind("loss=", 0) == 0)
                ok = std::strtod(item.c_str() + 5, &end) >= 0 && end && !*end && end != item.c_str() + 5 &&
                     std::strtod(item.c_str() + 5, nullptr) <= 1;
            else if (item.rfind("seed=", 0) == 0)
                ok = parse_uint(item.substr(5), 10, UINT64_MAX, u);
            else
                ok = item.rfind("settle=", 0) == 0 && parse_uint(item.substr(7), 10, 10000, u) && u;
            if (!ok) {
                error = "bad setting '" + item +
                        "' (loss=P with 0 <= P <= 1, seed=S, settle=MS from 1 to 10000, amp, vendor-class, boot-loader, id=VVVV:PPPP:RRRR)";
                return false;
            }
            at = next;
        }
        cfg.usb.bt.push_back(value.substr(5));
        return true;
    }
    if (name == "i2c") return parse_i2c(value, cfg.i2c, error);
    if (name == "usb-odd-device") {
        if (!UsbOddDevice::known(value)) {
            std::string names;
            for (const std::string& v : UsbOddDevice::variants()) names += (names.empty() ? "" : ", ") + v;
            error = "unknown variant '" + value + "' (" + names + ")";
            return false;
        }
        cfg.usb.odd_device = value;
        return true;
    }
    // uart0..uart2: TARGET[,rate=CPS][,flow=wait|none|rts][,tx=line]
    const int i = name.back() - '0';
    size_t comma = value.find(',');
    std::string target = value.substr(0, comma);
    if (target.empty()) {
        error = "expected stdio, none, pty or a file name";
        return false;
    }
    BoardConfig::UartInput in;
    while (comma != std::string::npos) {
        size_t next = value.find(',', comma + 1);
        std::string item = value.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
        comma = next;
        uint64_t rate;
        if (item.rfind("rate=", 0) == 0 && parse_uint(item.substr(5), 10, 100'000'000, rate) && rate > 0) {
            in.rate = uint32_t(rate);
        } else if (item == "flow=wait") {
            in.flow = UartFlow::Wait;
        } else if (item == "flow=none") {
            in.flow = UartFlow::None;
        } else if (item == "flow=rts") {
            in.flow = UartFlow::Rts;
        } else if (item == "tx=line") {
            in.paced_output = true;
        } else {
            error = "bad setting '" + item + "' (rate=CHARS-PER-SECOND, flow=wait|none|rts, tx=line)";
            return false;
        }
    }
    cfg.uart[i] = target;
    cfg.uart_input[i] = in;
    return true;
}

namespace {

const char* const kHelp =
           "  --env NAME=VALUE   firmware environment variable (repeatable)\n"
           "  --append TEXT      add TEXT to the kernel command line (BOOT_FLAGS)\n"
           "  --no-firmware      start without firmware: the kernel uses defaults\n"
           "                     and probes the memory size\n"
           "  --ram MB           DRAM0 size: 16, 32, 64, 128, or a multiple of 256 up to\n"
           "                     2048 (default 512); past 1024 MB it continues at\n"
           "                     physical 0x60000000\n"
           "  --chip HEX         chip family/revision register (default 73620000)\n"
           "  --uart0 TARGET     UART 0 output: stdio (default), none or a file;\n"
           "                     the first UART on stdio also reads the host's stdin\n"
           "                     (terminal: Ctrl-A x quits, Ctrl-A b sends a break)\n"
           "  --uart1 TARGET     UART 1 output (default none)\n"
           "  --uart2 TARGET     UART 2 output (default none)\n"
           "                     TARGET pty: a new host pseudo-terminal for the line's\n"
           "                     output and input (its path is printed; use --realtime)\n"
           "                     TARGET,rate=N,flow=F: host input at N bytes per second\n"
           "                     (default: the line's rate); F wait (default: the host\n"
           "                     waits for FIFO room), none (overruns when the driver is\n"
           "                     late) or rts (the host sends while RTS is asserted)\n"
           "                     TARGET,tx=line: output leaves at the line's rate\n"
           "                     from the 16-byte FIFO (default: at once)\n"
           "  --reboot-on-reset  restart the board on a software reset instead of\n"
           "                     ending the run with status 3, when the boot that\n"
           "                     ends reached user space (a boot that fails before\n"
           "                     would only fail again: that run ends, status 3)\n"
           "  --i2c MODEL@ADDR[,bus=N][,KEY=VALUE...]  a chip on one of the three BSC\n"
           "                     I2C buses (bus=0-2, default 0) at ADDR (hexadecimal;\n"
           "                     above 7f a 10-bit address); repeatable. arb-loss=N:\n"
           "                     the first N starts to it lose arbitration. Models:\n"
           "%I2C_MODELS%"
           "  --test-irq-device  kernel tests: an interrupt source at 0x10ff0000\n"
           "                     on level-1 lines 92-95 (never on the box)\n"
           "  --ts FILE.ts[,loop][,rate=BITS]  a transport-stream input at 0x10fd0000\n"
           "                     (level-1 line 84) writing the file's packets into a\n"
           "                     ring in RAM, again from the start with loop, paced at\n"
           "                     BITS per second (a full ring then loses data) or, by\n"
           "                     default, as fast as the driver takes them\n"
           "  --display          a simple linear display block at 0x10fe0000 (not the\n"
           "                     box's own display hardware): scan-out of a picture in\n"
           "                     RAM at 8, 16 or 32 bits per pixel, with panning\n"
           "  --display-dump FILE  the display's visible frame as a binary PPM, written\n"
           "                     at the end of the run and when the guest asks (implies\n"
           "                     --display)\n"
           "  --nand FILE[,snapshot]  NAND flash contents (256 MiB chip, 2048-byte pages,\n"
           "                     64 spare bytes, 128 KiB blocks): a raw image of data and\n"
           "                     spare per page (276824064 bytes) is taken as it is; a\n"
           "                     data-only image (up to 268435456 bytes, the rest\n"
           "                     erased) gets its spare areas' ECC as the controller\n"
           "                     writes it. Programs and erases go back to FILE (a\n"
           "                     data-only file keeps only the data), unless snapshot.\n"
           "                     Without --nand the chip is blank\n"
           "  --nand-size MIB    a larger NAND chip of the same pages and blocks: 512,\n"
           "                     1024 or 2048 MiB (default 256); a data-only image\n"
           "                     may then hold up to that size\n"
           "  --nor FILE[,snapshot]  NOR flash contents on EBI chip select 1 (an 8 MiB\n"
           "                     window at 0x1c000000): up to the chip's size, the rest\n"
           "                     erased; programs and erases go back to FILE unless\n"
           "                     snapshot\n"
           "  --nor-chip KIND    the NOR chip: amd-top (default) or amd-bottom (4 MiB x16\n"
           "                     CFI chips of the AMD/Fujitsu set with top or bottom boot\n"
           "                     blocks and a 256-byte OTP block), jedec (2 MiB x16, no\n"
           "                     query table), intel (4 MiB x16 CFI chip of the Intel\n"
           "                     set, two partitions, blocks locked at power-up), st\n"
           "                     (the same of the ST advanced set, unlocked), rom (the\n"
           "                     window reads as FILE) or none\n"
           "                     (nothing answers)\n"
           "  --nand-onfi KIND   the NAND chip serves ONFI parameter pages: ecc-in-page\n"
           "                     (ONFI 2.0, its ECC need in the page), extended (ONFI 2.3,\n"
           "                     the need in the extended page) or bad-extended (that\n"
           "                     page with a bad CRC)\n"
           "  --nand-flips SEED,RATE  flip bits at random on NAND reads, RATE per bit read\n"
           "                     (e.g. 1e-5), the same for the same SEED\n"
           "  --nand-flip PAGE:BYTE:BIT[,...]  flip stored bits of pages (BYTE counts the\n"
           "                     data, then the spare area) until their block is erased\n"
           "  --nand-bad BLOCK[,...]  factory-marked bad blocks\n"
           "  --nand-test-port   kernel tests: the NAND controller flips stored bits on\n"
           "                     request (page at +0x1f0, byte << 3 | bit to +0x1f4)\n"
           "                     and fails the next program or erase of a block (+0x1f8)\n"
           "  --no-nand          no chip on the NAND controller's chip select 0: the\n"
           "                     controller's commands there find nothing (boots that\n"
           "                     use no flash skip its bad-block scan and UBI attach)\n"
           "  --disk FILE[,ro][,snapshot]  the SATA disk on port 0: an image of 512-byte\n"
           "                     sectors. Writes reach FILE when the drive's cache is\n"
           "                     flushed or the run ends, by SIGINT, SIGTERM or SIGHUP\n"
           "                     too (a power cut anywhere on the box, or SIGKILL, loses\n"
           "                     what is cached); ro: writes fail; snapshot: FILE stays\n"
           "                     as it was\n"
           "  --pmp-disk FILE[,ro][,snapshot]  a port multiplier on SATA port 0 (in place\n"
           "                     of --disk) with this disk on its next fan-out port;\n"
           "                     up to four, each as --disk\n"
           "  --pmp-cdrom FILE.iso  an ATAPI CD-ROM drive with this disc on the\n"
           "                     multiplier's fan-out port after the disks\n"
           "  --pmp-semb         an enclosure management bridge on the multiplier's\n"
           "                     fan-out port after the disks and drive (it aborts IDENTIFY)\n"
           "  --cdrom FILE.iso[,FILE.iso...][,changer]  the ATAPI CD-ROM drive on port 1\n"
           "                     with the first disc in it (an ISO image; sessions appended\n"
           "                     by xorriso are the disc's sessions); changer: a disc\n"
           "                     changer with one slot per image\n"
           "  --sff-disk FILE[,ro][,snapshot]  kernel tests: a legacy taskfile controller\n"
           "                     with bus-master DMA at 0x10fd0000 (line 90; not on the\n"
           "                     box) with this disk, as --disk\n"
           "  --sff-cdrom FILE.iso  the same controller with a CD-ROM drive instead\n"
           "  --sata-test-port   kernel tests: the AHCI controller drops links, leaves\n"
           "                     commands unanswered, makes sectors unreadable and\n"
           "                     unplugs the disk on request (at +0xf000 of its window, 0x10190000);\n"
           "                     port 1's +0x8 presses the drive's eject button (0), loads\n"
           "                     disc N (N) or takes the disc out (0xffffffff); behind the\n"
           "                     multiplier, port 0's +0x8 does so for the drive on fan-out\n"
           "                     port F with (F + 1) << 8 | N (N 0xff: take the disc out)\n"
           "  --sata-no-sntf     an AHCI controller without the SNotification register\n"
           "  --audio-out FILE.wav  what the audio block plays (a new FILE.N.wav each\n"
           "                     time the played format, channels or rate change)\n"
           "  --audio-in FILE.wav   what the audio block records (PCM WAV, its data bytes\n"
           "                     as they stand; silence after its end)\n"
           "  --spi MODEL@CS[,KEY=VALUE...]  a chip on the SPI master's chip select CS\n"
           "                     (0-7; repeatable):\n"
           "                     loopback (each byte out is the one taken in before) or\n"
           "                     flash[,size=BYTES] (serial NOR: read ID, status, read,\n"
           "                     page program, 4 KiB erase; 64 KiB unless size=);\n"
           "                     cs-high: the chip's select is active high\n"
           "  --spi-test-port    kernel tests: the SPI master logs chip-select levels and\n"
           "                     bytes for the guest to read (at +0x100 of 0x10413200)\n"
           "  --power-cut ops=N[,seed=S]  the power fails during the N-th program (one\n"
           "                     512-byte sector) or erase of any flash or disk: the\n"
           "                     operation is left torn as the part would leave it,\n"
           "                     every disk loses its write cache, and the run ends\n"
           "                     with status 4\n"
           "  --net KIND[,SETTING...]  what the Ethernet cable leads to: none (default:\n"
           "                     unplugged), loop (a loopback plug) or tap=IFNAME (an\n"
           "                     existing host TAP device; its host side and peers are\n"
           "                     the box's network). Settings: loss=P and reorder=P\n"
           "                     (probability per frame, each direction), delay=US (added\n"
           "                     one way), seed=S (the same losses for the same frames),\n"
           "                     pcap=FILE (what crossed the cable, in virtual time)\n"
           "  --net-cable off@SECONDS,on@SECONDS...  pull and plug the cable at those\n"
           "                     virtual times\n"
           "  --net-test-port    kernel tests: GENET's receive status, length, stalls and\n"
           "                     cable under the test's control (+0x2f00..+0x2f0c)\n"
           "  --usb-disk FILE[,SETTING...]  a USB stick (mass storage, Bulk-Only) over the\n"
           "                     disk image FILE on the next free USB connector (two).\n"
           "                     Settings: ro, snapshot (writes stay in memory), full\n"
           "                     (full speed: served by OHCI), unplug-at=N (pulled in\n"
           "                     the middle of its N-th command), replug-after=SECONDS\n"
           "                     (plugged back that long after, in virtual time),\n"
           "                     sierra=SKU (a Sierra Wireless modem's storage face,\n"
           "                     its SWOC info giving SKU in hexadecimal)\n"
           "  --usb-wifi mwifiex,tap=IFNAME[,bss=FILE][,hostile=CASE+...][,silent=N]\n"
           "                     [,radar=CH[:N]+...]\n"
           "                     a full-MAC USB Wi-Fi adapter with its firmware on the next\n"
           "                     free USB connector; the networks of FILE (one a line: SSID\n"
           "                     CHANNEL open|wep|wpa2 SIGNAL-DBM [KEY] [11h]) or four of\n"
           "                     its own, the joined one's data bridged to the host TAP\n"
           "                     IFNAME; hostile cases ssid, scan-sets, rx-cut,\n"
           "                     hw-spec-tlv, random, sta-assoc, tdls-event, tdls-ies,\n"
           "                     tdls-mic, tx-stall, radar-cut; silent=N: the N-th command\n"
           "                     goes unanswered;\n"
           "                     radar=CH[:N]: radar heard on channel CH a second into the\n"
           "                     N-th check or BSS there (default the first);\n"
           "                     unplug-at=SECONDS, replug-after=SECONDS: pulled then, in\n"
           "                     virtual time, and plugged back that long after;\n"
           "                     api=15: firmware of API 15 (default 14), which reports\n"
           "                     the transmit status of data frames that ask for it\n"
           "  --usb-keyboard[=system]  a low-speed USB keyboard (boot protocol) on the\n"
           "                     next free USB connector; with system, a second interface\n"
           "                     has its Power, Sleep and Wake Up keys\n"
           "  --usb-mouse        a full-speed USB mouse on the next free USB connector\n"
           "  --usb-unifying     a full-speed wireless receiver (046d:c52b) with a paired\n"
           "                     keyboard and mouse on the next free USB connector\n"
           "  --usb-iso-device[=full]  a high-speed (or full-speed) device with\n"
           "                     isochronous IN and OUT endpoints (a fixed IN pattern, OUT\n"
           "                     packets counted) on the next one\n"
           "  --usb-bt unix=PATH[,loss=P][,seed=S][,settle=MS][,amp][,vendor-class][,boot-loader][,id=VVVV:PPPP:RRRR]\n"
           "                     a USB Bluetooth dongle\n"
           "                     (repeatable) on the next free connector, its HCI packets\n"
           "                     (H:4) over the Unix socket PATH (e.g. the controller\n"
           "                     emulator's server); loss=P drops that share of the L2CAP\n"
           "                     data frames (CID 0x0040 and up) coming from the controller,\n"
           "                     whole, from a generator seeded by S; settle=MS: the far end\n"
           "                     answers at once, so once all it owed came and the socket has\n"
           "                     been quiet MS ms the box's idle time runs ahead of the wall\n"
           "                     clock; amp: the dongle of an AMP controller; vendor-class:\n"
           "                     a Broadcom chip's vendor-specific class and product name;\n"
           "                     boot-loader: a boot loader (commands and events on the\n"
           "                     bulk pipe, pseudo-types 0x81/0x84) until the far end sends\n"
           "                     0x85;\n"
           "                     id=: the vendor, product and release (hexadecimal) it reports\n"
           "  --usb-hub          a high-speed four-port hub on the first USB connector,\n"
           "                     with the USB devices behind it\n"
           "  --usb-odd-device VARIANT  a device whose descriptors break the rules, plugged\n"
           "                     after the others: many-configs, ep0-size-9,\n"
           "                     total-past-end, interface-5-of-2, duplicate-alt, bulk-64,\n"
           "                     zero-length, bad-config-type\n"
           "  --usb-wifi zd1201,tap=IFNAME[,essid=NAME][,unplug=SECONDS][,silent-rid=HEX]\n"
           "                     [,bad-scan][,frag-train][,cycles=N][,cycle-up=SECONDS]  a USB Wi-Fi adapter on the next\n"
           "                     free connector; its network NAME (default ulvek-air) is\n"
           "                     bridged to the host TAP device IFNAME\n"
           "  --usb-test-port    kernel tests: the USB host block's faults and plugs under\n"
           "                     the test's control (EHCI +0xf0, +0xf4), key presses\n"
           "                     (+0xf8: usage | 0x100 down) and mouse moves (+0xfc: dx |\n"
           "                     dy << 8 | buttons << 16), the wireless receiver (+0xec:\n"
           "                     action << 24 | index << 16 | data; 1 key, 2 move, 3\n"
           "                     unpair, 4 pair, 5 link lost, 6 malformed reports, 7 a\n"
           "                     burst of data reports)\n";

}  // namespace

// The --i2c models' lines come from their table.
const char* board_options_help() {
    static const std::string help = [] {
        std::string models;
        for (const I2cModel& m : i2c_models()) {
            std::string text = m.help;
            std::string line = std::string("                       ") + m.name + ": ";
            for (size_t at = 0;;) {
                size_t nl = text.find('\n', at);
                models += line + text.substr(at, nl == std::string::npos ? std::string::npos : nl - at) + "\n";
                if (nl == std::string::npos) break;
                at = nl + 1;
                line = std::string(25, ' ');
            }
        }
        std::string h = kHelp;
        h.replace(h.find("%I2C_MODELS%"), 12, models);
        return h;
    }();
    return help.c_str();
}

}  // namespace sim
