#include "media/usb_mwifiex.h"
#include "media/usb_ids.h"

#include "media/wifi_eapol.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sim {

namespace {

constexpr uint32_t kTypeCmd = 0xF00DFACE;
constexpr uint32_t kTypeEvent = 0x0EE7E1A5;
constexpr size_t kPacket = 512;
constexpr size_t kRxPd = 20;
constexpr size_t kMaxMessage = 16384;
constexpr size_t kMaxRxQueue = 512;

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }
void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int k = 0; k < 4; ++k) v.push_back(uint8_t(x >> (8 * k)));
}
void set16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
    v[at] = uint8_t(x);
    v[at + 1] = uint8_t(x >> 8);
}
void put_tlv(std::vector<uint8_t>& v, uint16_t type, const std::vector<uint8_t>& body) {
    put16(v, type);
    put16(v, uint16_t(body.size()));
    v.insert(v.end(), body.begin(), body.end());
}

uint32_t crc32(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

constexpr uint8_t kStationMac[6] = {0x02, 0x53, 0x54, 0x00, 0x00, 0x01};
// A station of the joined network that takes direct links: it answers a
// set-up request with a set-up response.
constexpr uint8_t kTdlsPeerMac[6] = {0x02, 0x54, 0x44, 0x4C, 0x53, 0x01};
// Events of the micro-AP's interface: BSS type 1 in the cause's top byte.
constexpr uint32_t kUapEvent = 1u << 24;

// The access point's RSN element: CCMP for group and pairwise, PSK.
const uint8_t kRsnIe[] = {48, 20, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4,
                          1, 0, 0x00, 0x0F, 0xAC, 2, 0, 0};

}  // namespace

// The authenticator of a WPA2-PSK network: the 4-way handshake with
// HMAC-SHA-1 MICs and the group key wrapped in AES key wrap.
struct UsbMwifiex::Handshake {
    uint8_t pmk[32], anonce[32], snonce[32], ptk[48], gtk[16];
    uint8_t aa[6], spa[6];
    int stage = 0;  // 1: message 1 sent; 3: message 3 sent; 4: done

    void derive_ptk() { eapol::derive_ptk(pmk, aa, spa, anonce, snonce, ptk); }
    bool check_mic(const uint8_t* f, size_t len) { return eapol::check_mic(ptk, f, len); }
    std::vector<uint8_t> message1() {
        stage = 1;
        return eapol::key_frame(0x008A, 1, anonce, {}, nullptr);
    }
    std::vector<uint8_t> message3() {
        std::vector<uint8_t> plain(kRsnIe, kRsnIe + sizeof kRsnIe);
        const uint8_t kde[] = {0xDD, 22, 0x00, 0x0F, 0xAC, 1, 1, 0};
        plain.insert(plain.end(), kde, kde + sizeof kde);
        plain.insert(plain.end(), gtk, gtk + 16);
        stage = 3;
        return eapol::key_frame(0x13CA, 2, anonce, eapol::wrap(ptk + 16, plain), ptk);
    }
};

// The adapter's VHT capabilities (hardware specification).
constexpr uint32_t kVhtCap = 0x33C179B2;

bool UsbMwifiex::known_hostile(const std::string& name) {
    static const char* const cases[] = {"ssid", "scan-sets", "rx-cut", "hw-spec-tlv", "random", "sta-assoc", "tdls-event", "tdls-ies", "tdls-mic", "tx-stall", "radar-cut", "addba-flood", "scan-id", "no-wake", "sleep-cfm-lost", nullptr};
    for (const char* const* c = cases; *c; ++c)
        if (name == *c) return true;
    return false;
}

bool UsbMwifiex::load_networks(const std::string& path, std::vector<Network>& out, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        Network net;
        std::string sec;
        if (!(words >> net.ssid)) continue;
        if (!(words >> net.channel >> sec >> net.signal_dbm) || net.ssid.size() > 32 || net.channel < 1 ||
            net.channel > 165) {
            error = path + ": bad line '" + line + "' (SSID CHANNEL open|wep|wpa2 SIGNAL-DBM [KEY] [11h] [shared] [country=XX])";
            return false;
        }
        // The key (WEP and WPA2), then flags in any order.
        for (std::string w; words >> w;) {
            if (w == "11h")
                net.spectrum = true;
            else if (w == "shared")
                net.shared_key = true;
            else if (w.rfind("country=", 0) == 0 && w.size() == 10)
                net.country = w.substr(8);
            else if (net.key.empty() && sec != "open")
                net.key = w;
        }
        if (sec == "open")
            net.security = Network::Security::Open;
        else if (sec == "wep" && (net.key.size() == 5 || net.key.size() == 13))
            net.security = Network::Security::Wep;
        else if (sec == "wpa2" && net.key.size() >= 8 && net.key.size() <= 63)
            net.security = Network::Security::Wpa2;
        else {
            error = path + ": bad security in '" + line + "'";
            return false;
        }
        const uint8_t b[6] = {0x02, 0x41, 0x50, 0x00, 0x00, uint8_t(++n)};
        std::memcpy(net.bssid, b, 6);
        out.push_back(net);
    }
    if (out.empty()) {
        error = path + ": no networks";
        return false;
    }
    return true;
}

std::vector<UsbMwifiex::Network> UsbMwifiex::default_networks() {
    std::vector<Network> v(4);
    v[0].ssid = "ulvek-air";
    v[0].channel = 6;
    v[1].ssid = "ulvek-wpa2";
    v[1].channel = 11;
    v[1].security = Network::Security::Wpa2;
    v[1].key = "correct-horse-battery";
    v[1].signal_dbm = -60;
    v[2].ssid = "ulvek-5g";
    v[2].channel = 36;
    v[2].signal_dbm = -70;
    v[2].spectrum = true;
    v[3].ssid = "ulvek-ibss";
    v[3].channel = 1;
    v[3].signal_dbm = -65;
    v[3].ibss = true;
    for (size_t i = 0; i < v.size(); ++i) {
        const uint8_t b[6] = {0x02, 0x41, 0x50, 0x00, 0x00, uint8_t(i + 1)};
        std::memcpy(v[i].bssid, b, 6);
    }
    return v;
}

UsbMwifiex::UsbMwifiex(Clock& clock, std::unique_ptr<NetPeer> air, Options opt)
    : UsbFunction(UsbSpeed::High),
      clock_(clock),
      air_(std::move(air)),
      opt_(std::move(opt)),
      rng_(opt_.seed),
      mutator_(opt_.mutate),
      station_(clock, kStationMac, [this](const Bytes& f) {
          if (ap_running_ && ap_passes(f.data(), f.size())) to_host(f.data(), f.size(), 1);
      }) {
    if (air_) air_->set_receiver([this](Frame f) { from_air(std::move(f)); });
    station_.set_note([this] {
        if (!ap_wpa2())
            return std::string(sa_query_ok_ ? ", SA query answered" : "") + ", channel " + std::to_string(ap_channel_) +
                   (announced_channel_ == ap_channel_ ? " as announced" : "");
        return std::string(" over wpa2-psk") + (ap_pairwise_ & 0x08 ? " ccmp" : "") +
               (!ap_gtk_.empty() && ap_gtk_ == station_.gtk() ? ", group key" : ", no group key") + ", inactivity " + std::to_string(ap_age_out_ / 10) +
               " s";
    });
}

// Between the micro-AP's host and its station: EAPOL always, other data
// once a secured BSS has the station's pairwise key.
bool UsbMwifiex::ap_passes(const uint8_t* f, size_t len) const {
    return !ap_wpa2() || sta_key_ok_ || (len >= 14 && f[12] == 0x88 && f[13] == 0x8E);
}

UsbMwifiex::~UsbMwifiex() {
    if (mutator_.on())
        std::fprintf(stderr, "%s: mutated %llu of %llu messages to the host\n", name(),
                     (unsigned long long)mutator_.mutated(), (unsigned long long)mutator_.seen());
    if (scan_event_) clock_.cancel(scan_event_);
    if (air_rx_event_) clock_.cancel(air_rx_event_);
    ap_stop();
}

// Counts a listening period on the channel; whether it hears radar.
bool UsbMwifiex::radar_on(int channel) {
    int n = 1;
    bool found = false;
    for (auto& l : listens_)
        if (l.first == channel) {
            n = ++l.second;
            found = true;
        }
    if (!found) listens_.push_back({channel, 1});
    for (const auto& r : opt_.radar)
        if (r.first == channel && r.second == n) return true;
    return false;
}

void UsbMwifiex::radar_stop() {
    if (chan_report_event_) clock_.cancel(chan_report_event_);
    if (radar_event_) clock_.cancel(radar_event_);
    chan_report_event_ = radar_event_ = 0;
}

// A channel availability check: {start frequency 5000, width, channel,
// dwell time in ms}. Its report comes when radar is heard (a second in)
// or at its end.
void UsbMwifiex::chan_report_request(const Bytes& cmd, Bytes& resp) {
    size_t size = std::min<size_t>(cmd.size(), get16(cmd.data() + 2));
    if (size < 16 || get16(&cmd[8]) != 5000 || cmd[11] < 36 || (snmp_11h_ & 3) != 3) return set16(resp, 6, 1);
    int channel = cmd[11];
    uint32_t dwell = get32(&cmd[12]);
    bool radar = radar_on(channel);
    radar_stop();
    uint32_t at = radar ? std::min<uint32_t>(dwell, 1000) : dwell;
    chan_report_event_ = clock_.schedule(clock_.now() + clock_.from_ticks(at, 1000), [this, radar, dwell,
                                                                                     epoch = epoch_] {
        chan_report_event_ = 0;
        if (epoch != epoch_ || !running_) return;
        // Result, start TSF, duration; a TLV of no interest, then the
        // basic report (its map: bit 4, radar).
        Bytes body;
        put32(body, 0);
        for (int k = 0; k < 8; ++k) body.push_back(0);
        put32(body, dwell);
        put_tlv(body, 0x0100, {0, 0});
        Bytes basic = {uint8_t(radar ? 0x10 : 0x00)};
        if (hostile("radar-cut")) {
            // The basic report claims more than the event holds, and a
            // radar record stops short of its radar word.
            put16(body, 0x015B);
            put16(body, 0x0400);
            body.push_back(0x10);
            event(kUapEvent | 0x0054, body);
            Bytes cut(101, 0);
            cut[100] = 1;
            event(kUapEvent | 0x0053, cut);
            return;
        }
        put_tlv(body, 0x015B, basic);
        event(kUapEvent | 0x0054, body);
    });
}

bool UsbMwifiex::hostile(const char* name) const {
    return std::find(opt_.hostile.begin(), opt_.hostile.end(), name) != opt_.hostile.end();
}

std::vector<uint8_t> UsbMwifiex::device_descriptor() const {
    return {18, 1, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 64, uint8_t(kUsbVendor), uint8_t(kUsbVendor >> 8),
            uint8_t(kUsbProductMwifiex), uint8_t(kUsbProductMwifiex >> 8), 0x00, 0x01, 1, 2, 0, 1};
}

std::vector<uint8_t> UsbMwifiex::config_descriptor() const {
    return {9, 2, 46, 0, 1, 1, 0, 0x80, 250,
            9, 4, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0,
            7, 5, 0x01, 0x02, 0x00, 0x02, 0,
            7, 5, 0x81, 0x02, 0x00, 0x02, 0,
            7, 5, 0x02, 0x02, 0x00, 0x02, 0,
            7, 5, 0x82, 0x02, 0x00, 0x02, 0};
}

std::vector<uint8_t> UsbMwifiex::string_descriptor(uint8_t index) const {
    if (index == 1) return ascii_string("Ulvek");
    if (index == 2) return ascii_string("Full-MAC Wi-Fi Adapter");
    return UsbFunction::string_descriptor(index);
}

std::vector<uint8_t> UsbMwifiex::other_descriptor(const Request& r) const {
    if ((r.value >> 8) == 6) return {10, 6, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 64, 1, 0};
    return {};
}

bool UsbMwifiex::class_request(const Request& r, std::vector<uint8_t>& data) {
    if (r.type == 0x40 && r.request == 4 && running_) {
        wake(true);
        return true;
    }
    if (r.type == 0xC0 && r.request == 1) {
        data.clear();
        put32(data, running_ ? 1 : 0);
        return true;
    }
    if (r.type != 0xC0 || !running_ || (r.request != 2 && r.request != 3)) return false;
    // The memory dump: the image the host downloaded, and the EEPROM.
    Bytes eeprom(256);
    for (size_t i = 0; i < eeprom.size(); ++i) eeprom[i] = uint8_t(i * 7 + 3);
    const std::pair<const char*, const Bytes*> regions[] = {{"ITCM", &fw_mem_}, {"EEPROM", &eeprom}};
    data.clear();
    if (r.request == 2) {
        put32(data, 2);
        for (const auto& [name, mem] : regions) {
            char n[8] = {};
            std::memcpy(n, name, std::min(sizeof n, std::strlen(name)));
            data.insert(data.end(), n, n + 8);
            put32(data, uint32_t(mem->size()));
        }
    } else {
        if (r.value >= 2) return false;
        const Bytes& mem = *regions[r.value].second;
        size_t off = size_t(r.index) * 4096;
        if (off < mem.size())
            data.assign(mem.begin() + off, mem.begin() + std::min(mem.size(), off + std::min<size_t>(4096, r.length)));
    }
    if (data.size() > r.length) data.resize(r.length);
    return true;
}

// A new configuration (or none) is a power-on: the boot ROM waits again.
void UsbMwifiex::configured(uint8_t) {
    ++epoch_;
    running_ = false;
    image_.clear();
    commands_ = 0;
    for (auto& o : outbox_) o = Outbox{};
    for (auto& b : inbox_) b.clear();
    disassociate();
    wep_key_.clear();
    snmp_11h_ = 0;
    snmp_ = {{5, 2347}, {6, 7}, {7, 4}, {8, 2346}};
    radar_stop();
    if (tx_stalled_) tx_stall_done_ = true;  // once: a reset mends it
    tx_stalled_ = false;
    if (air_rx_event_) clock_.cancel(air_rx_event_);
    air_rx_event_ = 0;
    air_rx_.clear();
    ap_stop();
    mgmt_reg_ = 0;
    announced_channel_ = 0;
    stats_tx_ = stats_mcast_tx_ = stats_mcast_rx_ = 0;
    tx_level_ = -1;
    reset_rate_bitmaps();
    bss_mode_ = p2p_mode_ = 0;
    ibss_.clear();
    mcast_.clear();
    if (ps_event_) clock_.cancel(ps_event_);
    ps_event_ = 0;
    ps_ = Ps::Awake;
    ps_on_ = false;
    ps_idle_ms_ = 1000;
}

// Something happened: the idle time starts again, and is watched.
void UsbMwifiex::busy() {
    last_busy_ = clock_.now();
    if (ps_on_ && ps_ == Ps::Awake && !ps_event_)
        ps_event_ = clock_.schedule(last_busy_ + clock_.from_ticks(ps_idle_ms_, 1000), [this, epoch = epoch_] {
            ps_event_ = 0;
            if (epoch == epoch_) ps_check();
        });
}

void UsbMwifiex::ps_check() {
    if (!running_ || !ps_on_ || !assoc_ || ps_ != Ps::Awake) return;
    const cycles_t due = last_busy_ + clock_.from_ticks(ps_idle_ms_, 1000);
    if (clock_.now() < due) {
        ps_event_ = clock_.schedule(due, [this, epoch = epoch_] {
            ps_event_ = 0;
            if (epoch == epoch_) ps_check();
        });
        return;
    }
    ps_ = Ps::PreSleep;
    sleep_asked_ = clock_.now();
    event(0x000B, {});
}

// Awake again: asked by the host, or with something for it.
void UsbMwifiex::wake(bool asked) {
    if (asked && hostile("no-wake")) return;
    if (!asked && ps_ != Ps::Asleep) return;
    ps_ = Ps::Awake;
    Bytes m;
    put32(m, kTypeEvent);
    put32(m, 0x000A);
    outbox_[1].q.push_back(std::move(m));
    busy();
}

// The power-save command: on, off, and the sleep confirmation (true:
// answered here).
bool UsbMwifiex::ps_command(const Bytes& cmd) {
    if (cmd.size() < 12) return false;
    const uint16_t action = get16(&cmd[8]);
    if (action == 0x0005) {
        Bytes resp(cmd.begin(), cmd.begin() + 12);
        set16(resp, 0, 0x80E4);
        // A frame handed over or a command taken since the sleep event,
        // or frames still waiting for the host, keep the firmware awake:
        // the confirmation fails, and the idle time starts again. (The
        // host may see a frame handed over just before the confirmation
        // only after its answer, and take the firmware for awake.)
        const bool sleeps = ps_ == Ps::PreSleep && outbox_[2].q.empty() && last_busy_ <= sleep_asked_;
        set16(resp, 6, sleeps ? 0 : 1);
        if (sleeps) {
            ps_ = Ps::Asleep;
            if (hostile("sleep-cfm-lost")) return true;
        } else if (ps_ == Ps::PreSleep) {
            ps_ = Ps::Awake;
            busy();
        }
        respond(resp);
        return true;
    }
    if (action == 0x00FF) {
        ps_on_ = true;
        // {bitmap, then TLVs}: the PS parameters' last word (0x0172).
        for (size_t p = 12; p + 4 <= cmd.size();) {
            const uint16_t type = get16(&cmd[p]), len = get16(&cmd[p + 2]);
            if (p + 4 + len > cmd.size()) break;
            if (type == 0x0172 && len == 14 && get16(&cmd[p + 4 + 12])) ps_idle_ms_ = get16(&cmd[p + 4 + 12]);
            p += 4 + len;
        }
    } else if (action == 0x00FE) {
        ps_on_ = false;
    }
    return false;
}

UsbReply UsbMwifiex::data_out(uint8_t ep, const uint8_t* data, size_t len) {
    if (ep != 1 && ep != 2) return UsbReply::Stall;
    if (ep == 2 && tx_stalled_) return UsbReply::Nak;
    // A new frame waits while the air still carries the last one.
    if (ep == 2 && running_ && inbox_[ep].empty() && clock_.now() < air_free_at_) return UsbReply::Nak;
    Bytes& in = inbox_[ep];
    in.insert(in.end(), data, data + len);
    // The length the message's header declares, once it is in.
    size_t want = 0;
    if (ep == 1 && !running_ && in.size() >= 16)
        want = 16 + get32(in.data() + 8);
    else if (ep == 1 && running_ && in.size() >= 8)
        want = 4 + get16(in.data() + 6);
    else if (ep == 2 && in.size() >= 6)
        want = size_t(get16(in.data() + 4)) + get16(in.data() + 2);
    if (len < kPacket || (want && in.size() >= want) || in.size() > kMaxMessage) {
        Bytes msg;
        msg.swap(in);
        out_message(ep, msg);
    }
    return UsbReply::Ack;
}

UsbReply UsbMwifiex::data_in(uint8_t ep, uint8_t* buf, size_t max, size_t& len) {
    if (ep != 1 && ep != 2) return UsbReply::Stall;
    Outbox& o = outbox_[ep];
    if (o.q.empty()) return UsbReply::Nak;
    // A message is mutated (or not) as its first packet goes; command
    // answers and events keep their 4-byte type.
    constexpr uint64_t kBringUpCommands = 16;
    if (o.pos == 0 && !o.zlp && commands_ > kBringUpCommands &&
        (opt_.mutate_for < 0 || clock_.now() < clock_.from_ticks(uint64_t(opt_.mutate_for * 1e6), 1'000'000)))
        mutator_.maybe_mutate(o.q.front(), ep == 1 ? 4 : 0);
    const Bytes& m = o.q.front();
    if (o.zlp) {
        len = 0;
        o.q.pop_front();
        o.pos = 0;
        o.zlp = false;
        return UsbReply::Ack;
    }
    size_t n = std::min({max, kPacket, m.size() - o.pos});
    std::memcpy(buf, m.data() + o.pos, n);
    len = n;
    o.pos += n;
    if (o.pos == m.size()) {
        if (n == kPacket)
            o.zlp = true;
        else {
            o.q.pop_front();
            o.pos = 0;
        }
    }
    return UsbReply::Ack;
}

void UsbMwifiex::out_message(uint8_t ep, const Bytes& msg) {
    if (ep == 1 && !running_)
        download_block(msg);
    else if (ep == 1) {
        if (msg.size() >= 12 && get32(msg.data()) == kTypeCmd) command(Bytes(msg.begin() + 4, msg.end()));
    } else if (running_)
        transmit(msg);
}

void UsbMwifiex::download_block(const Bytes& msg) {
    auto ack = [this](uint32_t status, uint32_t offset) {
        Bytes a;
        put32(a, status);
        put32(a, offset);
        outbox_[1].q.push_back(a);
    };
    if (msg.size() < 16) return ack(1, 0);
    uint32_t type = get32(msg.data()), offset = get32(msg.data() + 4), len = get32(msg.data() + 8);
    if (len > 2048 || msg.size() != 16 + len || offset != image_.size() ||
        crc32(msg.data() + 16, len) != get32(msg.data() + 12) || (type != 1 && type != 4))
        return ack(2, offset);
    image_.insert(image_.end(), msg.begin() + 16, msg.end());
    if (image_.size() > (4u << 20)) {
        image_.clear();
        return ack(3, offset);
    }
    if (type == 4) {
        // The image: magic, payload length, payload, payload CRC.
        bool good = image_.size() >= 12 && std::memcmp(image_.data(), "MWXF", 4) == 0 &&
                    get32(image_.data() + 4) == image_.size() - 12 &&
                    crc32(image_.data() + 8, image_.size() - 12) == get32(image_.data() + image_.size() - 4);
        if (good) fw_mem_.assign(image_.begin() + 8, image_.end() - 4);
        image_.clear();
        if (!good) return ack(4, offset);
        ack(0, offset);
        running_ = true;
        commands_ = 0;
        return;
    }
    ack(0, offset);
}

void UsbMwifiex::respond(Bytes resp) {
    Bytes m;
    m.reserve(4 + resp.size());
    put32(m, kTypeCmd);
    set16(resp, 2, uint16_t(resp.size()));
    m.insert(m.end(), resp.begin(), resp.end());
    outbox_[1].q.push_back(std::move(m));
}

void UsbMwifiex::event(uint32_t cause, const Bytes& body) {
    if (cause != 0x000B) {
        wake(false);
        busy();
    }
    Bytes m;
    m.reserve(8 + body.size());
    put32(m, kTypeEvent);
    put32(m, cause);
    m.insert(m.end(), body.begin(), body.end());
    outbox_[1].q.push_back(std::move(m));
}

void UsbMwifiex::command(const Bytes& cmd) {
    if (cmd.size() >= 8 && get16(cmd.data()) == 0x00E4 && ps_command(cmd)) return;
    if (ps_ == Ps::Asleep) {
        // A host that did not wake the firmware: nothing hears it.
        ++asleep_dropped_;
        std::fprintf(stderr, "usb-wifi: command %#x while asleep, unanswered\n", get16(cmd.data()));
        return;
    }
    busy();
    ++commands_;
    if (opt_.silent && commands_ == opt_.silent && !silenced_) {
        silenced_ = true;  // once: after a reset the firmware answers again
        return;
    }
    uint16_t id = get16(cmd.data());
    Bytes resp(cmd.begin(), cmd.begin() + std::min<size_t>(cmd.size(), get16(cmd.data() + 2)));
    if (resp.size() < 8) resp.resize(8);
    set16(resp, 0, uint16_t(id | 0x8000));
    set16(resp, 6, 0);
    if (hostile("random") && (rng_() & 3) == 0) {
        // A response of random length and contents for the right command,
        // and now and then a random event.
        resp.resize(8 + rng_() % 200);
        for (size_t i = 8; i < resp.size(); ++i) resp[i] = uint8_t(rng_());
        respond(resp);
        if (rng_() & 1) {
            Bytes body(rng_() % 64);
            for (auto& b : body) b = uint8_t(rng_());
            event(uint32_t(rng_() & 0x7F), body);
        }
        return;
    }
    switch (id) {
    case 0x0003: {  // hardware specification
        resp.resize(8 + 63);
        std::fill(resp.begin() + 8, resp.end(), 0);
        uint8_t* b = resp.data() + 8;
        b[0] = 1;
        b[2] = 2;
        b[6] = 32;
        std::memcpy(b + 8, mac_, 6);
        b[14] = 0x10;
        b[16] = 1;
        const uint32_t release = uint32_t(opt_.api_version) << 16 | 0x0C2A;  // bits 23:16 the API version
        const uint32_t cap = 0x00003F00 | 0x4000;  // bands B G A GN AN AAC, TDLS
        // 11n: 20/40 MHz (bit 17), short guard interval at 40 MHz (bit 24);
        // neither 40 MHz intolerance (bit 8) nor LDPC (bit 22).
        const uint32_t ht = 0x0122C0E3, vht = kVhtCap, vht_mcs = 0xFFFEFFFE;
        for (int k = 0; k < 4; ++k) {
            b[18 + k] = uint8_t(release >> (8 * k));
            b[34 + k] = uint8_t(cap >> (8 * k));
            b[38 + k] = uint8_t(ht >> (8 * k));
            b[55 + k] = uint8_t(vht >> (8 * k));
            b[59 + k] = uint8_t(vht_mcs >> (8 * k));
        }
        b[42] = 0x11;
        b[45] = 16;
        // The key API: version 2.
        put_tlv(resp, 0x01C7, {1, 0, 2, 0});
        if (hostile("hw-spec-tlv")) {
            // A TLV whose length runs far past the response.
            put16(resp, 0x01C7);
            put16(resp, 0xFFF0);
            put32(resp, 0);
        }
        break;
    }
    case 0x0006: {
        // The answer comes once the channels have been dwelt on.
        uint32_t dwell = 0;
        resp = scan_response(cmd, dwell);
        // Once, the answer names another command (0x0046).
        if (hostile("scan-id") && !scan_id_done_) {
            scan_id_done_ = true;
            set16(resp, 0, 0x8046);
        }
        if (scan_event_) clock_.cancel(scan_event_);
        scan_event_ = clock_.schedule(clock_.now() + clock_.from_ticks(dwell, 1000),
                                      [this, resp, epoch = epoch_] {
                                          scan_event_ = 0;
                                          if (epoch == epoch_ && running_) respond(resp);
                                      });
        return;
    }
    case 0x0012:
        resp = associate(cmd);
        if (resp.empty()) return;  // answered, and the handshake begun
        break;
    case 0x0024:  // deauthenticate
        disassociate();
        break;
    case 0x00B0:  // micro-AP configuration
        if (!ap_config(cmd)) set16(resp, 6, 2);
        break;
    case 0x00B1:
        respond(resp);
        ap_start();
        return;
    case 0x00B2:
        ap_stop();
        break;
    case 0x00B5:  // deauthenticate a station of the AP
        if (resp.size() >= 14 && ap_running_ && std::memcmp(&resp[8], kStationMac, 6) == 0 && station_.running()) {
            respond(resp);
            station_.stop();
            Bytes body = {3, 0, 0, 0, 0, 0, 0, 0};
            std::memcpy(&body[2], kStationMac, 6);
            event(kUapEvent | 0x002C, body);
            return;
        }
        break;
    case 0x004D:  // MAC address: a get reads it, a set changes it
        if (resp.size() >= 16) {
            static constexpr uint8_t kZero[6] = {};
            if (get16(resp.data() + 8) == 1 && ((resp[10] & 1) || std::memcmp(&resp[10], kZero, 6) == 0))
                set16(resp, 6, 1);  // a group or zero address is no station's
            else if (get16(resp.data() + 8) == 1)
                std::memcpy(mac_, resp.data() + 10, 6);
            else
                std::memcpy(resp.data() + 10, mac_, 6);
        }
        break;
    case 0x005E:
        key_material(cmd);
        break;
    case 0x00CE:  // block-ack requests and teardowns of the host
    case 0x00CF:
    case 0x00D0:
        block_ack(id, resp);
        break;
    case 0x0016:  // SNMP: {action, object, size, value}; object 10 is 802.11h
        if (resp.size() >= 16 && get16(&resp[8]) == 1 && get16(&resp[10]) == 10 && get16(&resp[12]) == 2)
            snmp_11h_ = get16(&resp[14]);
        if (resp.size() >= 16 && snmp_.count(get16(&resp[10]))) {
            uint16_t& v = snmp_[get16(&resp[10])];
            if (get16(&resp[8]) == 1 && get16(&resp[12]) == 2) v = get16(&resp[14]);
            if (get16(&resp[8]) == 0) {  // a read answers the value in 2 bytes
                set16(resp, 12, 2);
                set16(resp, 14, v);
            }
        }
        break;
    case 0x00DD:
        chan_report_request(cmd, resp);
        break;
    case 0x0019:  // register access: {action, offset, value}
    case 0x001A:
    case 0x001B:
    case 0x00AD:
    case 0x00ED:
        if (resp.size() < 16) {
            set16(resp, 6, 1);
        } else {
            uint32_t key = uint32_t(id) << 16 | get16(&resp[10]);
            if (get16(&resp[8]) == 1) regs_[key] = id == 0x0019 ? get32(&resp[12]) : resp[12];
            uint32_t v = regs_.count(key) ? regs_[key] : 0x5A000000u | key;
            for (int k = 0; k < 4; ++k) resp[12 + k] = uint8_t((id == 0x0019 || k == 0 ? v : 0) >> (8 * k));
        }
        break;
    case 0x0059:  // EEPROM read: {action, offset, count, bytes}; byte i is i * 7 + 3
        if (resp.size() < 14 || get16(&resp[12]) > 256) {
            set16(resp, 6, 1);
        } else {
            uint16_t off = get16(&resp[10]), n = get16(&resp[12]);
            resp.resize(14);
            for (uint32_t i = 0; i < n; ++i) resp.push_back(uint8_t((off + i) * 7 + 3));
        }
        break;
    case 0x010D:  // remain on channel {action, status, reserved, band, channel, ms}: the expiry event then
        if (resp.size() >= 18 && get16(&resp[8]) == 1) {
            if (roc_event_) clock_.cancel(roc_event_);
            roc_event_ = clock_.schedule(clock_.now() + clock_.from_ticks(get32(&resp[14]), 1000), [this, epoch = epoch_] {
                roc_event_ = 0;
                if (epoch == epoch_ && running_) event(0x005F, Bytes(4, 0));
            });
        } else if (resp.size() >= 18 && get16(&resp[8]) == 4 && roc_event_) {
            clock_.cancel(roc_event_);
            roc_event_ = 0;
        }
        break;
    case 0x0122:  // direct-link operation: {action, reason, peer}; delete 0, create 1, configure 2
        if (resp.size() >= 18) {
            uint16_t action = get16(&resp[8]);
            bool ours = assoc_ && std::memcmp(&resp[12], kTdlsPeerMac, 6) == 0 && action <= 2;
            set16(resp, 10, ours ? 0 : 1);
            if (ours) tdls_link_ = action == 0 ? 0 : action == 1 ? 1 : 2;
            if (ours && action <= 1) tpk_ = {};  // a new link needs a new handshake
        } else {
            set16(resp, 6, 1);
        }
        break;
    case 0x000B:  // statistics: 19 counters (the 13th reserved)
        resp.resize(8 + 76);
        std::fill(resp.begin() + 8, resp.end(), 0);
        for (auto [i, v] : {std::pair{0, stats_mcast_tx_}, {11, stats_tx_}, {9, stats_mcast_rx_}})
            for (int k = 0; k < 4; ++k) resp[8 + 4 * i + k] = uint8_t(uint32_t(v) >> (8 * k));
        break;
    case 0x0097: {  // extended version: {selector, 128 bytes of text}
        static const char kVersion[] = "ulvek-usb-wifi 14.12.42.p0 (simulated)";
        resp.resize(8 + 129);
        std::fill(resp.begin() + 9, resp.end(), 0);
        std::memcpy(&resp[9], kVersion, sizeof kVersion - 1);
        break;
    }
    case 0x00E5:  // host sleep: {action, conditions, GPIO, gap}; set 1, activate 2
        if (resp.size() < 16 || (get16(&resp[8]) != 1 && get16(&resp[8]) != 2)) {
            set16(resp, 6, 1);
        } else if (get16(&resp[8]) == 1) {
            uint32_t c = get32(&resp[10]);
            if (c != 0xFFFFFFFF && (c & ~0xFu)) set16(resp, 6, 1);  // conditions it does not know
        }
        break;
    case 0x009A:  // wake-up filters
        if (!mef_ok(resp)) set16(resp, 6, 1);
        break;
    case 0x010A:  // coalescing rules
        if (!coalesce_ok(resp)) set16(resp, 6, 1);
        break;
    case 0x005B:  // 802.11d domain
        if (!domain_ok(resp)) set16(resp, 6, 1);
        break;
    case 0x0071:  // WMM queues {TLV 0x0110 {queue, disabled, medium time, flow required, created}} each
        resp.resize(8);
        for (uint8_t ac = 0; ac < 4; ++ac) put_tlv(resp, 0x0110, {ac, 0, 0, 0, 0, 0});
        break;
    case 0x008F:  // calibration bytes: some, and not more than the firmware's table
        if (resp.size() <= 8 || resp.size() > 8 + 512) set16(resp, 6, 1);
        break;
    case 0x006C:  // background-scan results {report condition, sets}: nothing found in the background
        resp.resize(8);
        put32(resp, 0);
        put16(resp, 0);
        resp.push_back(0);
        break;
    case 0x010C:  // management frame registration
        if (resp.size() >= 14 && get16(&resp[8]) == 1) mgmt_reg_ = get32(&resp[10]);
        break;
    case 0x00D9: {  // transmit buffer: what the host asks, up to the 4 KiB the firmware has
        const uint16_t want = resp.size() >= 12 && get16(&resp[8]) == 1 ? get16(&resp[10]) : 0;
        resp.resize(14);
        set16(resp, 10, want >= 2048 && want <= 4096 ? want : 2048);
        break;
    }
    case 0x007F:  // transmit rate: {index, HT information}: 54 Mbit/s (legacy index 12)
        resp.resize(10);
        resp[8] = assoc_ ? 12 : 0;
        resp[9] = 0;
        break;
    case 0x00A4: {  // signal: the joined network's level for data and beacons, last and average
        resp.resize(8 + 32);
        const int16_t rssi = int16_t(assoc_ ? assoc_->signal_dbm : 0), nf = -95;
        for (int off : {14, 18, 22, 26}) set16(resp, size_t(off), uint16_t(rssi));
        for (int off : {16, 20, 24, 28}) set16(resp, size_t(off), uint16_t(nf));
        break;
    }
    case 0x001E:  // transmit power: the fixed level (15 dBm when automatic) of 0..20
        resp.resize(14);
        set16(resp, 10, uint16_t(tx_level_ < 0 ? 15 : tx_level_));
        resp[12] = 20;
        resp[13] = 0;
        break;
    default:
        if (!settings(id, resp)) break;
        return;
    }
    respond(resp);
}

// The radio settings' commands, checked as the firmware checks them: a
// body it cannot take is refused (result 1). Answers and returns true for
// the ids it knows.
bool UsbMwifiex::settings(uint16_t id, Bytes& resp) {
    const size_t n = resp.size();
    auto refuse = [&] { set16(resp, 6, 1); };
    switch (id) {
    case 0x00D1: {  // transmit power {action, index, mode, power groups}
        if (n < 16) {
            refuse();
            break;
        }
        const uint16_t action = get16(&resp[8]);
        if (action == 0) {  // get: the level as one HR/DSSS group
            resp.resize(16 + 4 + 8);
            for (int k = 0; k < 4; ++k) resp[12 + k] = uint8_t(k == 0 && tx_level_ >= 0);
            set16(resp, 16, 0x0154);
            set16(resp, 18, 8);
            const uint8_t lvl = uint8_t(tx_level_ < 0 ? 15 : tx_level_);
            const uint8_t g[8] = {0, 3, 3, 0, lvl, lvl, 0, 0};
            std::copy(g, g + 8, resp.begin() + 20);
            break;
        }
        const uint32_t mode = get32(&resp[12]);
        if (action != 1 || mode > 1) {
            refuse();
            break;
        }
        if (mode == 0) {
            tx_level_ = -1;
            break;
        }
        // Fixed: the power-group TLV, 8 bytes a group, each level in 0..20
        // and minimum no more than maximum; the first group's is kept.
        if (n < 20 || get16(&resp[16]) != 0x0154 || get16(&resp[18]) % 8 || !get16(&resp[18]) ||
            n < 20u + get16(&resp[18])) {
            refuse();
            break;
        }
        bool ok = true;
        for (size_t g = 20; g < 20u + get16(&resp[18]); g += 8) {
            const int8_t lo = int8_t(resp[g + 4]), hi = int8_t(resp[g + 5]);
            ok &= lo >= 0 && hi <= 20 && lo <= hi && resp[g] <= resp[g + 1];
        }
        if (!ok) {
            refuse();
            break;
        }
        tx_level_ = int8_t(resp[20 + 5]);
        break;
    }
    case 0x0020:  // antennas: one antenna here, so {action 3, antenna 1 or 0xFFFF}
        if (n < 12 || get16(&resp[8]) != 3 || (get16(&resp[10]) != 1 && get16(&resp[10]) != 0xFFFF)) refuse();
        break;
    case 0x00D6:  // transmit rates {action, index, rate scope TLV, drop pattern TLV}
        if (n < 60 || get16(&resp[12]) != 0x0153 || get16(&resp[14]) != 36) {
            refuse();
            break;
        }
        if (get16(&resp[8]) == 1) {
            uint16_t w[18];
            bool any = false;
            for (int i = 0; i < 18; ++i) any |= (w[i] = get16(&resp[16 + 2 * i])) != 0;
            if (!any) {  // no rate left to send with
                refuse();
                break;
            }
            std::copy(w, w + 18, rate_bitmaps_);
        }
        // Either way the answer holds the rates in force.
        for (int i = 0; i < 18; ++i) set16(resp, 16 + 2 * i, rate_bitmaps_[i]);
        break;
    case 0x0075: {  // event subscription {action, events, threshold TLVs}
        if (n < 10) {
            refuse();
            break;
        }
        const uint16_t action = get16(&resp[8]);
        if (action > 3 || (action >= 1 && n < 12) || ((action == 2 || action == 3) && !get16(&resp[10]))) {
            refuse();
            break;
        }
        // Each event asked for needs its threshold TLV: {type, 2, value, frequency}.
        if (action == 1 || action == 2) {
            const uint16_t ev = get16(&resp[10]);
            size_t off = 12;
            bool ok = true;
            for (auto [bit, type] : {std::pair{0x0001, 0x0104}, {0x0010, 0x0116}}) {
                if (!(ev & bit)) continue;
                ok &= n >= off + 6 && get16(&resp[off]) == type && get16(&resp[off + 2]) == 2 && resp[off + 5];
                off += 6;
            }
            if (!ok) refuse();
        }
        break;
    }
    case 0x0010: {  // multicast groups {action, count, 32 addresses}: group addresses only
        const size_t count = n >= 12 ? get16(&resp[10]) : 99;
        bool ok = n >= 12 + 6 * 32 && count <= 32;
        for (size_t i = 0; ok && i < count; ++i) ok = resp[12 + 6 * i] & 1;
        if (ok)
            mcast_.assign(resp.begin() + 12, resp.begin() + 12 + long(6 * count));
        else
            refuse();
        break;
    }
    case 0x00F7:  // BSS mode
        if (n < 9 || resp[8] > 2)
            refuse();
        else
            bss_mode_ = resp[8];
        break;
    case 0x00EB: {  // P2P mode {action, mode}: a role only from the device mode
        if (n < 12 || get16(&resp[8]) != 1) {
            refuse();
            break;
        }
        const uint16_t mode = get16(&resp[10]);
        if (mode > 3 || (mode == 1 && p2p_mode_ != 0) || (mode >= 2 && p2p_mode_ != 1))
            refuse();
        else
            p2p_mode_ = mode;
        break;
    }
    case 0x002B: {  // ad-hoc start: {SSID[32], mode 2, beacon period, ...} in ad-hoc mode
        if (n < 8 + 69 || bss_mode_ != 1 || resp[8 + 32] != 2 || !resp[8] || ibss_.size()) {
            refuse();
            resp.resize(8 + 12);
            break;
        }
        // The channel: the DS parameter set, then the channel TLV agreeing.
        const uint8_t ch = resp[8 + 46];
        if (resp[8 + 44] != 3 || !ch || (n >= 8 + 69 + 11 && get16(&resp[8 + 69]) == 0x0101 && resp[8 + 69 + 5] != ch)) {
            refuse();
            resp.resize(8 + 12);
            break;
        }
        // A locally administered BSSID made from the adapter's address.
        ibss_.assign(mac_, mac_ + 6);
        ibss_[0] = uint8_t((ibss_[0] | 0x02) & ~0x01);
        ibss_[5] ^= 0x5A;
        resp.resize(8);
        resp.resize(8 + 12);
        std::copy(ibss_.begin(), ibss_.end(), resp.begin() + 8 + 3);
        break;
    }
    case 0x002C: {  // ad-hoc join {BSSID, SSID[32], mode 2, beacon period, ..., capability @73, rates @75}
        const Network* net = nullptr;
        if (n >= 8 + 93 && bss_mode_ == 1 && ibss_.empty())
            for (const Network& w : opt_.networks)
                if (w.ibss && std::memcmp(w.bssid, &resp[8], 6) == 0) net = &w;
        bool ok = net && resp[8 + 38] == 2 && (get16(&resp[8 + 73]) & 0x0003) == 0x0002 &&
                  std::memcmp(&resp[8 + 6], net->ssid.data(), net->ssid.size()) == 0 &&
                  (net->ssid.size() == 32 || resp[8 + 6 + net->ssid.size()] == 0) &&
                  resp[8 + 58] == 3 && resp[8 + 60] == net->channel;
        // Rates: some, each one the network has.
        static const uint8_t kRates[] = {0x02, 0x04, 0x0B, 0x16, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
        int rates = 0;
        for (int i = 0; ok && i < 14 && resp[8 + 75 + i]; ++i, ++rates)
            ok = std::find(std::begin(kRates), std::end(kRates), resp[8 + 75 + i] & 0x7F) != std::end(kRates);
        // The channel TLV, when there, agrees.
        int ht = 0;
        for (size_t p = 8 + 93; ok && p + 4 <= n;) {
            const uint16_t type = get16(&resp[p]), len = get16(&resp[p + 2]);
            if (p + 4 + len > n) break;
            if (type == 0x0101 && (len != 7 || resp[p + 4 + 1] != net->channel)) ok = false;
            // 11n: our capabilities over the network's, its operation.
            if (type == 0x002D) ht++;
            if (type == 0x002D && (len != 26 || get16(&resp[p + 4]) != 0x014E || resp[p + 4 + 3] != 0xFF)) ok = false;
            if (type == 0x003D) ht++;
            if (type == 0x003D && (len != 22 || resp[p + 4] != net->channel)) ok = false;
            p += 4 + len;
        }
        if (!ok || !rates || ht != 2) {
            refuse();
            resp.resize(8);
            break;
        }
        ibss_.assign(net->bssid, net->bssid + 6);
        resp.resize(8);
        break;
    }
    case 0x0112:  // 11ac settings {action 1, band 2, misc, capabilities, tx MCS, rx MCS}: the AP's
        // 11ac (MCS 0-9 on two streams, misc 3, or 7 at 80 MHz) or none
        // (no MCS, misc 3), with the capabilities this adapter has
        if (n < 8 + 16 || get16(&resp[8]) != 1 || resp[8 + 2] != 2 || get32(&resp[8 + 4]) != kVhtCap) {
            refuse();
        } else {
            const uint32_t tx = get32(&resp[8 + 8]), rx = get32(&resp[8 + 12]);
            const uint8_t misc = resp[8 + 3];
            if (!(tx == rx && ((tx == 0xFFFA && (misc == 3 || misc == 7)) || (tx == 0xFFFF && misc == 3)))) refuse();
        }
        break;
    case 0x0040:  // ad-hoc stop: only a network started or joined
        if (ibss_.empty())
            refuse();
        else
            ibss_.clear();
        break;
    default:
        return false;
    }
    respond(resp);
    return true;
}

// Elements of a network's beacon: SSID, rates, DS parameter, RSN.
std::vector<uint8_t> UsbMwifiex::ies_of(const Network& n) const {
    Bytes ie;
    ie.reserve(128);
    if (hostile("ssid") && assoc_ == &n) {
        // The joined network's SSID element, seen again, longer than any
        // SSID.
        ie.push_back(0);
        ie.push_back(40);
        ie.insert(ie.end(), 40, 'S');
    } else {
        ie.push_back(0);
        ie.push_back(uint8_t(n.ssid.size()));
        ie.insert(ie.end(), n.ssid.begin(), n.ssid.end());
    }
    if (n.channel >= 36) {
        ie.insert(ie.end(), {1, 8, 0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C});
    } else {
        ie.insert(ie.end(), {1, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24});
        ie.insert(ie.end(), {50, 4, 0x30, 0x48, 0x60, 0x6C});
    }
    ie.insert(ie.end(), {3, 1, uint8_t(n.channel)});
    if (n.ibss) ie.insert(ie.end(), {6, 2, 0, 0});  // IBSS parameter set: ATIM window 0
    // HT capabilities: short guard interval at 20 MHz, 64 KiB A-MPDUs, MCS 0-7.
    ie.insert(ie.end(), {45, 26, 0x2C, 0x01, 0x03, 0xFF});
    ie.insert(ie.end(), 22, 0);
    // HT operation: primary channel, no secondary channel, 20 MHz only.
    ie.insert(ie.end(), {61, 22, uint8_t(n.channel)});
    ie.insert(ie.end(), 21, 0);
    if (n.channel < 36) {
        ie.insert(ie.end(), {72, 1, 0x01});  // 20/40 coexistence: information request
        ie.insert(ie.end(), {127, 8, 0x01, 0, 0, 0x80, 0, 0, 0, 0x40});  // extended capabilities: interworking
    }
    if (n.security == Network::Security::Wpa2) ie.insert(ie.end(), kRsnIe, kRsnIe + sizeof kRsnIe);
    if (n.spectrum) ie.insert(ie.end(), {32, 1, 3});  // power constraint: 3 dB
    if (!n.country.empty() && n.channel < 36)  // Country: channels 1-13 at 20 dBm
        ie.insert(ie.end(), {7, 6, uint8_t(n.country[0]), uint8_t(n.country[1]), ' ', 1, 13, 20});
    if (n.channel >= 36) {
        // VHT: MCS 0-9 on two streams both ways; operation at 80 MHz
        // around channel 42.
        ie.insert(ie.end(), {191, 12, 0xB2, 0x01, 0x80, 0x33, 0xFA, 0xFF, 0, 0, 0xFA, 0xFF, 0, 0});
        ie.insert(ie.end(), {192, 5, 1, 42, 0, 0xFC, 0xFF});
    }
    return ie;
}

std::vector<uint8_t> UsbMwifiex::scan_response(const Bytes& cmd, uint32_t& dwell_ms) {
    // The channels asked for and an exact SSID, from the command's TLVs.
    std::vector<int> chans;
    std::string want_ssid;
    bool exact = false;
    size_t size = std::min<size_t>(cmd.size(), get16(cmd.data() + 2));
    for (size_t p = 15; p + 4 <= size;) {
        uint16_t type = get16(&cmd[p]), len = get16(&cmd[p + 2]);
        if (p + 4 + len > size) break;
        const uint8_t* v = &cmd[p + 4];
        if (type == 0x0101)
            for (size_t r = 0; r + 7 <= len; r += 7) {
                chans.push_back(v[r + 1]);
                dwell_ms += std::min<uint16_t>(get16(v + r + 5), 200);
            }
        else if (type == 0x0112 && len >= 1 && v[0] == 0 && len > 1) {
            exact = true;
            want_ssid.assign(reinterpret_cast<const char*>(v + 1), len - 1);
        }
        p += 4 + len;
    }
    Bytes records, tsf, band;
    int sets = 0;
    for (const Network& n : opt_.networks) {
        if (std::find(chans.begin(), chans.end(), n.channel) == chans.end()) continue;
        if (exact && n.ssid != want_ssid) continue;
        Bytes ie = ies_of(n);
        Bytes rec;
        put16(rec, uint16_t(6 + 1 + 8 + 2 + 2 + ie.size()));
        rec.insert(rec.end(), n.bssid, n.bssid + 6);
        rec.push_back(uint8_t(-n.signal_dbm));
        for (int k = 0; k < 8; ++k) rec.push_back(uint8_t(k == 2 ? sets + 1 : 0));
        put16(rec, 100);
        put16(rec, uint16_t((n.ibss ? 0x0002 : 0x0001) | (n.security != Network::Security::Open ? 0x0010 : 0) |
                            (n.spectrum ? 0x0100 : 0)));
        rec.insert(rec.end(), ie.begin(), ie.end());
        records.insert(records.end(), rec.begin(), rec.end());
        for (int k = 0; k < 8; ++k) tsf.push_back(uint8_t(k == 3 ? sets + 1 : 0));
        band.push_back(n.channel >= 36 ? 1 : 0);
        band.push_back(uint8_t(n.channel));
        ++sets;
    }
    Bytes r(cmd.begin(), cmd.begin() + 8);
    set16(r, 0, 0x8006);
    set16(r, 6, 0);
    put16(r, uint16_t(records.size()));
    r.push_back(uint8_t(hostile("scan-sets") ? 65 : sets));
    r.insert(r.end(), records.begin(), records.end());
    if (sets) {
        put_tlv(r, 0x0113, tsf);
        put_tlv(r, 0x012A, band);
    }
    return r;
}

void UsbMwifiex::disassociate() {
    assoc_ = nullptr;
    authorized_ = wep_key_ok_ = tk_installed_ = false;
    hs_.reset();
    tpk_ = {};
    std::fill(std::begin(tx_ba_), std::end(tx_ba_), false);
    rx_ba_ = addba_sent_ = false;
    rx_seq_ = 0;
    frames_to_host_ = 0;
    held_.clear();
    if (held_event_) clock_.cancel(held_event_);
    held_event_ = 0;
}

std::vector<uint8_t> UsbMwifiex::associate(const Bytes& cmd) {
    disassociate();
    Bytes r(cmd.begin(), cmd.begin() + 8);
    set16(r, 0, 0x8012);
    set16(r, 6, 0);
    size_t size = std::min<size_t>(cmd.size(), get16(cmd.data() + 2));
    const Network* net = nullptr;
    if (size >= 21)
        for (const Network& n : opt_.networks)
            if (std::memcmp(n.bssid, &cmd[8], 6) == 0 && !n.ibss) net = &n;  // an ad-hoc network has no AP
    bool rsn = false;
    uint16_t auth = 0;
    // 802.11h: our power capability, the network's constraint on its
    // channel, our channels in a Supported Channels element.
    bool power_cap = false, constraint = false, channels = false;
    // VHT (a 5 GHz network): our capabilities against the network's, each
    // stream's MCS limit the lower (MCS 0-9 on one stream: 0xFFFE) with
    // its highest rate (390 Mbit/s at 80 MHz), and its operation at the
    // width both support (80 MHz).
    bool vht_cap = false, vht_oper = false, passthrough_bad = false;
    // 11n (every network here has HT): the station's HT capabilities
    // (this adapter's: 20/40 MHz, short guard interval at 40 MHz, one
    // receive STBC stream, SM power save off; 64 KiB A-MPDUs; MCS 0-7 and
    // 32), the channel from
    // the network's HT operation, its coexistence and extended
    // capabilities echoed. A station using WEP may not use 11n.
    int ht_tlvs = 0, ht_bad = 0;
    for (size_t p = 21; p + 4 <= size;) {
        uint16_t type = get16(&cmd[p]), len = get16(&cmd[p + 2]);
        if (p + 4 + len > size) break;
        const uint8_t* v = &cmd[p + 4];
        if (type == 0x002D) {
            ht_tlvs++;
            if (len != 26 || get16(v) != 0x014E || v[2] != 0x03 || v[3] != 0xFF || v[4] != 0 || v[7] != 0x01 ||
                (get16(v + 19) & 0x0800))
                ht_bad++;
        }
        if (type == 0x0048 && (len != 1 || v[0] != 0x01)) ht_bad++;
        if (type == 0x007F && (len != 8 || v[3] != 0x80)) ht_bad++;
        if (net && type == 0x0101 && (len != 7 || v[1] != net->channel)) ht_bad++;
        if (type == 0x00BF && len == 12)
            vht_cap = get32(v) == (kVhtCap & 0xFFE0F7FF) && get16(v + 4) == 0xFFFE && get16(v + 6) == 390 &&
                      get16(v + 8) == 0xFFFE && get16(v + 10) == 390;
        if (type == 0x00C0 && len == 5) vht_oper = v[0] == 1 && v[1] == 42;
        if (type == 0x010A) {
            // The host's own elements, whole; a vendor element of OUI
            // 02:55:4C type 0xFF asks to be refused (the box's probe).
            for (size_t e = 0; e < len;) {
                if (e + 2 > len || e + 2 + v[e + 1] > len) {
                    passthrough_bad = true;
                    break;
                }
                if (v[e] == 221 && v[e + 1] >= 4 && v[e + 2] == 0x02 && v[e + 3] == 0x55 && v[e + 4] == 0x4C &&
                    v[e + 5] == 0xFF)
                    passthrough_bad = true;
                e += 2 + v[e + 1];
            }
        }
        p += 4 + len;
    }
    for (size_t p = 21; p + 4 <= size;) {
        uint16_t type = get16(&cmd[p]), len = get16(&cmd[p + 2]);
        if (p + 4 + len > size) break;
        const uint8_t* v = &cmd[p + 4];
        if (type == 48 && len >= 2) rsn = true;
        if (type == 0x011F && len == 2) auth = get16(v);
        if (type == 0x0021 && len == 2 && v[0] <= v[1]) power_cap = true;
        if (net && type == 0x0020 && len == 2 && v[0] == net->channel && v[1] == 3) constraint = true;
        if (net && type == 0x010A && len >= 4 && v[0] == 36 && v[1] + 2 == len && v[1] % 2 == 0)
            for (size_t k = 2; k + 1 < len; k += 2)
                if (v[k] == net->channel && v[k + 1] >= 1) channels = true;
        p += 4 + len;
    }
    auto answer = [&r](uint16_t cap, uint16_t status, uint16_t aid) {
        put16(r, cap);
        put16(r, status);
        put16(r, aid);
    };
    if (!net) {
        answer(0xFFFC, 2, 0);  // nobody answered
        return r;
    }
    if ((net->security == Network::Security::Wpa2) != rsn || (auth != 0 && auth != 1)) {
        answer(0x0011, 40, 0);  // invalid element / security mismatch
        return r;
    }
    if (passthrough_bad) {
        answer(0x0011, 40, 0);
        return r;
    }
    if (net->shared_key && auth != 1) {
        answer(0x0011, 13, 0);  // authentication algorithm not supported
        return r;
    }
    if (ht_bad || ht_tlvs != (net->security == Network::Security::Wep ? 0 : 1)) {
        std::fprintf(stderr, "usb-wifi: join of %s: %d HT capability TLVs, %d wrong\n", net->ssid.c_str(), ht_tlvs,
                     ht_bad);
        answer(0x0011, 40, 0);
        return r;
    }
    if (net->channel >= 36 && (!vht_cap || !vht_oper)) {
        std::fprintf(stderr, "usb-wifi: join of %s: VHT capabilities %s, operation %s\n", net->ssid.c_str(),
                     vht_cap ? "right" : "wrong or missing", vht_oper ? "right" : "wrong or missing");
        answer(0x0011, 40, 0);
        return r;
    }
    bool spectrum_cap = get16(&cmd[14]) & 0x0100;
    if (net->spectrum && (!(snmp_11h_ & 1) || !spectrum_cap || !power_cap || !constraint || !channels)) {
        answer(0x0011, 19, 0);  // spectrum management required
        return r;
    }
    answer(uint16_t(0x0001 | (net->security != Network::Security::Open ? 0x0010 : 0)), 0, 1);
    if (hostile("tdls-event") && net->security == Network::Security::Open) {
        // TDLS events after the join: one cut after 6 bytes of its body,
        // then a whole teardown for a peer the host never set up.
        respond(r);
        r.clear();
        event(0x0052, {3, 0, 0x02, 0x54, 0x44, 0x4C});
        event(0x0052, {3, 0, 0x02, 0x54, 0x44, 0x4C, 0x53, 0x01, 26, 0});
    }
    r.insert(r.end(), {1, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24});
    assoc_ = net;
    if (net->spectrum) {
        // Two seconds on, the network announces it leaves its channel.
        clock_.schedule(clock_.now() + clock_.from_ticks(2000, 1000), [this, net, epoch = epoch_] {
            if (epoch == epoch_ && running_ && assoc_ == net) event(0x0050, {});
        });
    }
    authorized_ = net->security == Network::Security::Open ||
                  (net->security == Network::Security::Wep &&
                   wep_key_ == std::vector<uint8_t>(net->key.begin(), net->key.end()));
    if (hostile("addba-flood") && net->security == Network::Security::Open) {
        // 100 ms on, the access point asks for receive agreements for
        // every TID, then stations of the network that are not it: 8
        // addresses, every TID.
        clock_.schedule(clock_.now() + clock_.from_ticks(100, 1000), [this, net, epoch = epoch_] {
            if (epoch != epoch_ || !running_ || assoc_ != net) return;
            for (int peer = 0; peer <= 8; peer++)
                for (int tid = 0; tid < 8; tid++) {
                    Bytes req = {0};
                    const uint8_t fake[6] = {0x02, 0x41, 0x44, 0x42, 0x00, uint8_t(peer - 1)};
                    const uint8_t* ta = peer ? fake : net->bssid;
                    req.insert(req.end(), ta, ta + 6);
                    req.push_back(uint8_t(1 + tid));
                    put16(req, uint16_t(64 << 6 | tid << 2 | 0x2));
                    put16(req, 0);
                    put16(req, 0);
                    event(0x0033, req);
                }
        });
    }
    if (net->security == Network::Security::Wpa2) {
        hs_ = std::make_unique<Handshake>();
        eapol::pmk_from_passphrase(net->key, net->ssid, hs_->pmk);
        for (auto& b : hs_->anonce) b = uint8_t(rng_());
        for (auto& b : hs_->gtk) b = uint8_t(rng_());
        std::memcpy(hs_->aa, net->bssid, 6);
        std::memcpy(hs_->spa, mac_, 6);
        respond(r);
        send_eapol(hs_->message1());
        return {};
    }
    return r;
}

void UsbMwifiex::key_material(const Bytes& cmd) {
    // Version 2: action, TLV 0x019C {peer, index, type, info, parameters}.
    size_t size = std::min<size_t>(cmd.size(), get16(cmd.data() + 2));
    if (size < 24 || get16(&cmd[10]) != 0x019C) return;
    uint16_t action = get16(&cmd[8]);
    uint8_t type = cmd[21];
    if (ap_running_ && action == 1 && type == 2 && size >= 50 && get16(&cmd[32]) == 16) {
        // The micro-AP's keys: the station's pairwise key, the group key.
        uint16_t info = get16(&cmd[22]);
        const uint8_t* key = &cmd[34];
        if ((info & 0x0002) && std::memcmp(&cmd[14], kStationMac, 6) == 0 && station_.secured())
            sta_key_ok_ = std::memcmp(key, station_.tk(), 16) == 0;
        if (info & 0x0001) ap_gtk_.assign(key, key + 16);
        return;
    }
    if (action == 1 && type == 0 && size >= 26 && get16(&cmd[24]) <= 13 && size >= 26u + get16(&cmd[24])) {
        // A WEP key is kept for the next join too.
        wep_key_.assign(&cmd[26], &cmd[26] + get16(&cmd[24]));
    }
    if (assoc_ && std::memcmp(&cmd[14], kTdlsPeerMac, 6) == 0) {
        // The direct-link peer's pairwise key: the one its handshake made.
        tpk_.key_ok = action == 1 && type == 2 && size >= 50 && get16(&cmd[32]) == 16 && (get16(&cmd[22]) & 0x0002) &&
                      tpk_.derived && std::memcmp(&cmd[34], tpk_.tpk + 16, 16) == 0;
        return;
    }
    if (action != 1 || !assoc_) return;
    if (type == 2 && size >= 50 && get16(&cmd[32]) == 16) {
        uint16_t info = get16(&cmd[22]);
        if ((info & 0x0002) && hs_ && std::memcmp(&cmd[34], hs_->ptk + 32, 16) == 0) {
            tk_installed_ = true;
            authorized_ = hs_->stage == 4;
        }
    } else if (type == 0 && size >= 26) {
        uint16_t klen = get16(&cmd[24]);
        if (size >= 26u + klen && assoc_->security == Network::Security::Wep &&
            klen == assoc_->key.size() && std::memcmp(&cmd[26], assoc_->key.data(), klen) == 0) {
            wep_key_ok_ = true;
            authorized_ = true;
        }
    }
}

void UsbMwifiex::send_eapol(const Bytes& eapol) {
    Bytes f(mac_, mac_ + 6);
    f.insert(f.end(), assoc_->bssid, assoc_->bssid + 6);
    f.push_back(0x88);
    f.push_back(0x8E);
    f.insert(f.end(), eapol.begin(), eapol.end());
    to_host(f.data(), f.size());
}

void UsbMwifiex::eapol_from_station(const uint8_t* f, size_t len) {
    if (!hs_ || len < 99 || f[1] != 3) return;
    uint16_t info = uint16_t(f[5] << 8 | f[6]);
    if (!(info & 0x0100)) return;  // no MIC
    if (hs_->stage == 1) {
        std::memcpy(hs_->snonce, f + 17, 32);
        hs_->derive_ptk();
        if (!hs_->check_mic(f, len)) return;  // a wrong passphrase ends here
        send_eapol(hs_->message3());
    } else if (hs_->stage == 3 && (info & 0x0200)) {
        if (!hs_->check_mic(f, len)) return;
        hs_->stage = 4;
        authorized_ = tk_installed_;
    }
}

void UsbMwifiex::transmit(const Bytes& msg) {
    if (msg.size() < 20) return;
    if (ps_ == Ps::Asleep) {
        if (++asleep_dropped_ < 4) std::fprintf(stderr, "usb-wifi: frame while asleep, dropped\n");
        return;
    }
    busy();
    size_t off = get16(&msg[4]), len = get16(&msg[2]);
    air_free_at_ = std::max(clock_.now(), air_free_at_) + airtime(std::min(len, msg.size()));
    if (get16(&msg[6]) == 0xE5) return mgmt_from_host(msg, off, len);
    if (off < 20 || off + len > msg.size() || len < 14) return;
    if (get16(&msg[6]) == 0xE6) return transmit_amsdu(msg, off, len);
    transmit_frame(msg, &msg[off], len);
    // A data frame that asked for its transmit status (API 15 on): sent
    // and acknowledged while associated.
    if (opt_.api_version >= 15 && (msg[13] & 0x20))
        event((msg[0] == 1 ? kUapEvent : 0) | 0x0074, {0x00, msg[17], uint8_t(assoc_ || msg[0] == 1 ? 0 : 1)});
}

// An A-MSDU goes on the air as the frames it holds: each sub-frame is
// {DA, SA, length (big-endian), LLC/SNAP, EtherType, payload}, the length
// counting from the LLC/SNAP header, each but the last padded to 4 bytes.
// A sub-frame that runs past the aggregate ends it.
void UsbMwifiex::transmit_amsdu(const Bytes& msg, size_t off, size_t len) {
    ++amsdu_tx_;
    size_t p = off;
    const size_t end = off + len;
    while (p + 14 + 8 <= end) {
        const size_t sub = size_t(msg[p + 12]) << 8 | msg[p + 13];
        if (sub < 8 || p + 14 + sub > end) return;
        static constexpr uint8_t kSnap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
        if (std::memcmp(&msg[p + 14], kSnap, 6) != 0) return;
        Bytes eth(msg.begin() + long(p), msg.begin() + long(p) + 12);
        eth.insert(eth.end(), msg.begin() + long(p) + 20, msg.begin() + long(p) + 14 + long(sub));
        transmit_frame(msg, eth.data(), eth.size());
        p += (14 + sub + 3) & ~size_t(3);
    }
}

void UsbMwifiex::transmit_frame(const Bytes& msg, const uint8_t* f, size_t len) {
    ++stats_tx_;
    if (f[0] & 1) ++stats_mcast_tx_;
    if (msg[0] == 1) return ap_transmit(f, len);
    if (!assoc_) return;
    if (f[12] == 0x88 && f[13] == 0x8E) {
        eapol_from_station(f + 14, len - 14);
        return;
    }
    if (f[12] == 0x89 && f[13] == 0x0D && std::memcmp(f, kTdlsPeerMac, 6) == 0) return tdls_frame(f, len);
    if ((msg[13] & 0x10) && tdls_link_ == 2 && std::memcmp(f, kTdlsPeerMac, 6) == 0) {
        // On a protected network the link carries data only once both
        // sides have the handshake's key.
        if (assoc_->security == Network::Security::Wpa2 && !(tpk_.confirmed && tpk_.key_ok)) return;
        return direct_link_frame(f, len);
    }
    if (hostile("tx-stall") && !tx_stall_done_ && authorized_ && ++tx_frames_ > 20) tx_stalled_ = true;
    if (!authorized_ && assoc_->security != Network::Security::Open && ++unauthorized_dropped_ < 4)
        std::fprintf(stderr, "usb-wifi: frame before the port is authorized (handshake stage %d), dropped\n",
                     hs_ ? int(hs_->stage) : -1);
    if (!authorized_ || !air_) return;
    air_->send(Frame(f, f + len));
}

// A frame for the box as the firmware hands it over: a receive descriptor
// and the frame as 802.3 with an LLC/SNAP header.
void UsbMwifiex::to_host(const uint8_t* eth, size_t len, uint8_t bss_type, bool direct_link) {
    if (len < 14 || outbox_[2].q.size() >= kMaxRxQueue) return;
    wake(false);
    busy();
    Bytes m(kRxPd, 0);
    m[0] = bss_type;
    m[18] = direct_link ? 1 : 0;
    size_t flen = len + 8;
    set16(m, 2, uint16_t(flen));
    set16(m, 4, uint16_t(kRxPd));
    m[11] = 12;
    m[12] = uint8_t(assoc_ ? assoc_->signal_dbm + 95 : 40);  // SNR over a -95 dBm floor
    m[13] = uint8_t(-95);
    m.insert(m.end(), eth, eth + 12);
    uint16_t l = uint16_t(len - 14 + 8);
    m.push_back(uint8_t(l >> 8));
    m.push_back(uint8_t(l));
    m.insert(m.end(), {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00});
    m.insert(m.end(), eth + 12, eth + len);
    if (hostile("rx-cut")) {
        set16(m, 2, uint16_t(flen + 100));  // runs past the buffer
        // A management frame whose own length runs past its packet, and
        // a transmit status cut to one byte.
        Bytes mg(kRxPd, 0);
        set16(mg, 2, 2 + 30 + 4);
        set16(mg, 4, uint16_t(kRxPd));
        set16(mg, 6, 0xE5);
        put16(mg, 0x0400);
        mg.insert(mg.end(), 34, 0xD0);
        outbox_[2].q.push_back(std::move(mg));
        event(0x0074, {0x01});
    }
    if (eth[0] & 1) ++stats_mcast_rx_;
    if (bss_type == 0) {
        set16(m, 8, rx_seq_);
        rx_seq_ = (rx_seq_ + 1) & 0xFFF;
    }
    push_rx(std::move(m));
    if (bss_type == 0 && authorized_ && !addba_sent_ && ++frames_to_host_ > 64) {
        // The access point opens a receive agreement for TID 0, window 32,
        // starting with the next frame.
        addba_sent_ = true;
        Bytes req = {0};
        req.insert(req.end(), assoc_->bssid, assoc_->bssid + 6);
        req.push_back(1);
        put16(req, uint16_t(32 << 6 | 0 << 2 | 0x2));
        put16(req, 0);
        put16(req, uint16_t(rx_seq_ << 4));
        event(0x0033, req);
    }
}

// A frame for the host; inside the receive agreement every 16th is held
// back behind the next.
void UsbMwifiex::push_rx(Bytes m) {
    auto release_held = [this] {
        if (held_event_) clock_.cancel(held_event_);
        held_event_ = 0;
        if (!held_.empty()) outbox_[2].q.push_back(std::move(held_));
        held_.clear();
    };
    if (!rx_ba_ || m[0] != 0) {
        release_held();
        outbox_[2].q.push_back(std::move(m));
        return;
    }
    bool had = !held_.empty();
    if (!had && get16(&m[8]) % 16 == 0) {
        held_ = std::move(m);
        held_event_ = clock_.schedule(clock_.now() + clock_.from_ticks(2, 1000), [this, epoch = epoch_] {
            held_event_ = 0;
            if (epoch == epoch_ && !held_.empty()) outbox_[2].q.push_back(std::move(held_));
            held_.clear();
        });
        return;
    }
    outbox_[2].q.push_back(std::move(m));
    if (had) release_held();
}

// ADDBA request of the host (accepted as asked), the host's answer to our
// request (the agreement starts when it accepts), and DELBA.
void UsbMwifiex::block_ack(uint16_t id, Bytes& resp) {
    if (resp.size() < 20 || !assoc_) return set16(resp, 6, 1);
    const uint8_t* b = &resp[8];
    if (id == 0x00CE) {
        uint16_t params = get16(b + 8);
        Bytes r(resp.begin(), resp.begin() + 16);  // header, result, peer, token
        put16(r, 0);                                // success
        put16(r, params);
        put16(r, get16(b + 10));
        put16(r, 0);
        resp = r;
        tx_ba_[(params >> 2) & 7] = true;
    } else if (id == 0x00CF) {
        if (resp.size() >= 24 && get16(b + 8) == 0 && ((get16(b + 10) >> 2) & 0xF) == 0 && (get16(b + 10) >> 6) > 0)
            rx_ba_ = true;
    } else {
        uint16_t params = get16(b + 7);
        if (params & 0x0800)
            tx_ba_[(params >> 12) & 7] = false;
        else
            rx_ba_ = false;
    }
}

// The direct-link peer: a set-up request is answered with a set-up
// response; on a protected network both carry the key handshake (RSN,
// Timeout Interval and FT elements) and the confirm's MIC is checked.
// Confirm and teardown are counted.
constexpr uint8_t kDiscoveryToken = 0x5D;

namespace {

// The first element with the id among those from offset at, whole; empty
// without one (or past one that does not fit).
std::vector<uint8_t> element(const uint8_t* f, size_t len, size_t at, uint8_t id) {
    for (; at + 2 <= len && at + 2 + f[at + 1] <= len; at += 2 + f[at + 1])
        if (f[at] == id) return std::vector<uint8_t>(f + at, f + at + 2 + f[at + 1]);
    return {};
}

// The FT element of the handshake: MIC control (2), MIC (16), the
// responder's nonce (32), the initiator's (32).
constexpr size_t kFtMic = 4, kFtAnonce = 20, kFtSnonce = 52, kFtSize = 84;

}  // namespace

// The peer's part of a protected set-up request: its key from the
// request's nonce and its own, and the response's elements with their
// MIC. False when the request carries no handshake.
bool UsbMwifiex::tpk_response(const uint8_t* f, size_t len, const Bytes& link_id, Bytes& r) {
    Bytes rsn = element(f, len, 20, 48), timeout = element(f, len, 20, 56), ft = element(f, len, 20, 55);
    if (rsn.size() < 4 || timeout.size() != 7 || ft.size() < kFtSize) return false;
    tpk_ = {};
    std::memcpy(tpk_.snonce, &ft[kFtSnonce], 32);
    for (auto& b : tpk_.anonce) b = uint8_t(rng_());
    eapol::derive_tpk(tpk_.snonce, tpk_.anonce, mac_, kTdlsPeerMac, assoc_->bssid, tpk_.tpk);
    tpk_.derived = true;
    Bytes own(kFtSize, 0);
    own[0] = 55;
    own[1] = kFtSize - 2;
    own[2] = ft[2];
    own[3] = ft[3];
    std::memcpy(&own[kFtAnonce], tpk_.anonce, 32);
    std::memcpy(&own[kFtSnonce], tpk_.snonce, 32);
    eapol::tpk_mic(tpk_.tpk, mac_, kTdlsPeerMac, 2, link_id, rsn, timeout, own, &own[kFtMic]);
    if (hostile("tdls-mic") && ++protected_setups_ > 1) own[kFtMic] ^= 0x01;
    for (const Bytes* e : {&rsn, &timeout, &own}) r.insert(r.end(), e->begin(), e->end());
    return true;
}

// The box's confirm: its nonces those of the set-up, its MIC right.
void UsbMwifiex::tpk_confirm(const uint8_t* f, size_t len) {
    Bytes rsn = element(f, len, 20, 48), timeout = element(f, len, 20, 56), ft = element(f, len, 20, 55),
          link_id = element(f, len, 20, 101);
    if (!tpk_.derived || len < 20 || f[17] || f[18] || ft.size() < kFtSize || link_id.size() != 20 ||
        std::memcmp(&ft[kFtAnonce], tpk_.anonce, 32) || std::memcmp(&ft[kFtSnonce], tpk_.snonce, 32))
        return;
    uint8_t mic[16];
    eapol::tpk_mic(tpk_.tpk, mac_, kTdlsPeerMac, 3, link_id, rsn, timeout, ft, mic);
    tpk_.confirmed = std::memcmp(mic, &ft[kFtMic], 16) == 0;
}

// A frame of the direct-link peer that reaches the host ms later, while
// the network is still joined.
void UsbMwifiex::peer_to_host_later(uint32_t ms, Bytes frame) {
    clock_.schedule(clock_.now() + clock_.from_ticks(ms, 1000), [this, frame = std::move(frame), epoch = epoch_] {
        if (epoch == epoch_ && running_ && assoc_) to_host(frame.data(), frame.size());
    });
}

void UsbMwifiex::tdls_frame(const uint8_t* f, size_t len) {
    if (len < 18 || f[14] != 2 || f[15] != 12) return;
    switch (f[16]) {
    case 0: {  // set-up request: token; answered 300 ms later
        Bytes r(kTdlsPeerMac, kTdlsPeerMac + 6);
        r.insert(r.begin(), mac_, mac_ + 6);
        r.insert(r.end(), {0x89, 0x0D, 2, 12, 1, 0, 0, f[17], 0x01, 0x00});
        r.insert(r.end(), {1, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24});
        r.insert(r.end(), {127, 5, 0, 0, 0, 0, 0x20});
        if (hostile("tdls-ies")) {
            // Extended rates past the peer's 32, an HT capability element
            // past its 26 bytes, and a last element past the frame.
            r.insert(r.end(), {50, 200});
            r.insert(r.end(), 200, 0x6C);
            r.insert(r.end(), {45, 60});
            r.insert(r.end(), 60, 0xFF);
            r.insert(r.end(), {1, 250, 0x82});
            to_host(r.data(), r.size());
            break;
        }
        Bytes link_id = {101, 18};
        link_id.insert(link_id.end(), assoc_->bssid, assoc_->bssid + 6);
        link_id.insert(link_id.end(), mac_, mac_ + 6);
        link_id.insert(link_id.end(), kTdlsPeerMac, kTdlsPeerMac + 6);
        if (assoc_->security == Network::Security::Wpa2 && !tpk_response(f, len, link_id, r)) break;
        r.insert(r.end(), link_id.begin(), link_id.end());
        peer_to_host_later(300, std::move(r));
        break;
    }
    case 2: {
        ++tdls_confirms_;
        // After the WMM parameters: (this adapter does 11ac) the VHT
        // operation, then the HT operation on the network's channel.
        bool vht = false;
        confirm_ops_ = false;
        for (size_t p = 20; p + 2 <= len && p + 2 + f[p + 1] <= len; p += 2 + f[p + 1]) {
            vht |= f[p] == 192 && f[p + 1] == 5;
            if (f[p] == 61 && f[p + 1] == 22) confirm_ops_ = vht && f[p + 2] == assoc_->channel;
        }
        if (assoc_->security == Network::Security::Wpa2) tpk_confirm(f, len);
        break;
    }
    case 10: peer_report("peer: discovery request\n"); break;
    case 3: {  // teardown: 100 ms later the peer looks for the link again (a discovery request)
        ++tdls_teardowns_;
        peer_report(std::string("peer: set-up confirm ") + (confirm_ops_ ? "right" : "wrong") + "\n");
        Bytes r(mac_, mac_ + 6);
        r.insert(r.end(), kTdlsPeerMac, kTdlsPeerMac + 6);
        r.insert(r.end(), {0x89, 0x0D, 2, 12, 10, kDiscoveryToken, 101, 18});
        r.insert(r.end(), assoc_->bssid, assoc_->bssid + 6);
        r.insert(r.end(), kTdlsPeerMac, kTdlsPeerMac + 6);
        r.insert(r.end(), mac_, mac_ + 6);
        peer_to_host_later(100, std::move(r));
        break;
    }
    default: break;
    }
}

// A frame over the direct link: the peer answers IPv4 echo requests.
void UsbMwifiex::direct_link_frame(const uint8_t* f, size_t len) {
    if (len < 14 + 20 + 8 || f[12] != 0x08 || f[13] != 0x00) return;
    size_t ihl = size_t(f[14] & 0x0F) * 4, total = size_t(f[16]) << 8 | f[17];
    if (ihl < 20 || total < ihl + 8 || 14 + total > len || f[23] != 1 || f[14 + ihl] != 8) return;
    std::memcpy(peer_ip_, f + 30, 4);
    std::memcpy(host_ip_, f + 26, 4);
    Bytes r(f, f + 14 + total);
    std::memcpy(&r[0], f + 6, 6);
    std::memcpy(&r[6], f, 6);
    std::memcpy(&r[26], f + 30, 4);
    std::memcpy(&r[30], f + 26, 4);
    uint8_t* icmp = &r[14 + ihl];
    icmp[0] = 0;
    icmp[2] = icmp[3] = 0;
    uint32_t sum = 0;
    for (size_t i = 0; i < total - ihl; i += 2) sum += uint32_t(icmp[i] << 8 | (i + 1 < total - ihl ? icmp[i + 1] : 0));
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    icmp[2] = uint8_t(~sum >> 8);
    icmp[3] = uint8_t(~sum);
    to_host(r.data(), r.size(), 0, true);
}

// 54 Mbit/s, the rate the link reports; each frame also takes its
// preamble, the gaps around it and the acknowledgement, some 100 us.
cycles_t UsbMwifiex::airtime(size_t len) const {
    constexpr uint64_t kRate = 54'000'000, kHeader = 34;  // 802.11 header, LLC/SNAP, FCS
    return clock_.from_ticks((uint64_t(len) + kHeader) * 8, kRate) + clock_.from_ticks(100, 1'000'000);
}

void UsbMwifiex::from_air(Frame f) {
    if (!running_ || !assoc_ || !authorized_ || f.size() < 14) return;
    bool group = f[0] & 1;
    if (!group && std::memcmp(f.data(), mac_, 6) != 0) return;
    if (air_rx_.size() >= kMaxRxQueue) return;
    air_rx_.push_back(std::move(f));
    if (!air_rx_event_) air_rx_next();
}

void UsbMwifiex::air_rx_next() {
    if (air_rx_.empty()) return;
    air_free_at_ = std::max(clock_.now(), air_free_at_) + airtime(air_rx_.front().size());
    air_rx_event_ = clock_.schedule(air_free_at_, [this] {
        air_rx_event_ = 0;
        if (air_rx_.empty()) return;
        Frame f = std::move(air_rx_.front());
        air_rx_.pop_front();
        if (running_ && assoc_ && authorized_) to_host(f.data(), f.size());
        air_rx_next();
    });
}

// ---- The micro-AP ----

// The BSS parameters (or the custom IE list) as the firmware checks them;
// false refuses the command.
bool UsbMwifiex::ap_config(const Bytes& cmd) {
    size_t size = std::min<size_t>(cmd.size(), get16(cmd.data() + 2));
    if (size < 10) return false;
    std::string ssid = ap_ssid_;
    int channel = ap_channel_;
    uint16_t protocol = ap_protocol_, key_mgmt = ap_key_mgmt_;
    uint8_t pairwise = ap_pairwise_, group = ap_group_;
    uint32_t age_out = ap_age_out_;
    bool bss = false;  // a BSS configuration (not a custom IE list)
    for (size_t p = 10; p < size;) {
        if (p + 4 > size) return false;
        uint16_t type = get16(&cmd[p]), len = get16(&cmd[p + 2]);
        if (p + 4 + len > size) return false;
        const uint8_t* v = &cmd[p + 4];
        switch (type) {
        case 0x0000:
            if (len > 32) return false;
            ssid.assign(reinterpret_cast<const char*>(v), len);
            bss = true;
            break;
        case 0x0001:
            if (len > 14) return false;
            break;
        case 0x012A:
            if (len != 2) return false;
            channel = v[1];
            break;
        case 0x0139:  // station age-out timers, 100 ms units: a day at most
        case 0x017B:
            if (len != 4 || get32(v) > 864000) return false;
            if (type == 0x0139) age_out = get32(v);
            break;
        case 0x0140:  // protocol: no security, WEP, WPA, WPA2
            if (len != 2 || !get16(v) || (get16(v) & ~0x006B)) return false;
            protocol = get16(v);
            bss = true;
            break;
        case 0x0141:  // key management (EAP 1, PSK 2, none 4), its operation
            if (len != 4 || !(get16(v) & 7)) return false;
            key_mgmt = get16(v);
            break;
        case 0x0191:  // a pairwise cipher of WPA or WPA2: TKIP or CCMP
            if (len != 4 || (v[2] & ~0x0C) || !v[2]) return false;
            if (get16(v) == 0x20) pairwise = v[2];
            break;
        case 0x0192:  // the group cipher
            if (len != 2 || (v[0] & ~0x0C) || !v[0]) return false;
            group = v[0];
            break;
        case 0x0169:  // custom IEs: {slot, mask, length, bytes}...
            for (size_t r = 0; r < len;) {
                if (r + 6 > len) return false;
                uint16_t slot = get16(v + r), ie_len = get16(v + r + 4);
                if (slot >= 16 || ie_len > 256 || r + 6 + ie_len > len) return false;
                // A channel switch announcement: mode, new channel, count.
                for (size_t e = r + 6; e + 2 <= r + 6 + ie_len && e + 2 + v[e + 1] <= r + 6 + ie_len; e += 2 + v[e + 1])
                    if (v[e] == 37 && v[e + 1] >= 3 && ap_running_) announced_channel_ = v[e + 3];
                r += 6 + ie_len;
            }
            break;
        default:
            break;
        }
        p += 4 + len;
    }
    if (bss) {
        // Each BSS configuration says its security afresh: WPA2 needs its
        // key management and a pairwise cipher.
        if (!(protocol & 0x28)) key_mgmt = pairwise = group = 0;
        if ((protocol & 0x20) && (!key_mgmt || !pairwise)) return false;
        ap_protocol_ = protocol;
        ap_key_mgmt_ = key_mgmt;
        ap_pairwise_ = pairwise;
        ap_group_ = group;
        ap_age_out_ = age_out;
    }
    ap_ssid_ = ssid;
    ap_channel_ = channel;
    return true;
}

void UsbMwifiex::ap_start() {
    ap_running_ = true;
    sa_query_ok_ = false;
    Bytes started(8, 0);
    std::memcpy(&started[2], mac_, 6);
    event(kUapEvent | 0x002E, started);
    event(kUapEvent | 0x0044, {});
    if (ap_assoc_event_) clock_.cancel(ap_assoc_event_);
    ap_assoc_event_ = clock_.schedule(clock_.now() + clock_.from_ticks(100, 1000), [this, epoch = epoch_] {
        ap_assoc_event_ = 0;
        if (epoch == epoch_ && running_ && ap_running_) ap_station_assoc();
    });
    radar_stop();
    if (ap_channel_ >= 36 && radar_on(ap_channel_)) {
        // The radar record: its word at byte 100 of the body says radar.
        radar_event_ = clock_.schedule(clock_.now() + clock_.from_ticks(1000, 1000), [this, epoch = epoch_] {
            radar_event_ = 0;
            if (epoch != epoch_ || !running_ || !ap_running_) return;
            Bytes body(104, 0);
            body[100] = 1;
            event(kUapEvent | 0x0053, body);
        });
    }
}

void UsbMwifiex::ap_stop() {
    ap_running_ = false;
    sta_key_ok_ = false;
    ap_gtk_.clear();
    radar_stop();
    if (ap_assoc_event_) clock_.cancel(ap_assoc_event_);
    ap_assoc_event_ = 0;
    if (sa_query_event_) clock_.cancel(sa_query_event_);
    sa_query_event_ = 0;
    station_.stop();
}

// The station's association request, as the firmware reports it: two
// reserved bytes, the address, then TLV 0x0168 holding the frame from
// its frame control on (capability, listen interval, elements).
void UsbMwifiex::ap_station_assoc() {
    // Association request, ESS, listen interval 10; SSID and rates.
    Bytes req = {0x00, 0x00, 0x01, 0x00, 10, 0, 0, uint8_t(ap_ssid_.size())};
    for (char c : ap_ssid_) req.push_back(uint8_t(c));
    for (uint8_t r : {1, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24}) req.push_back(r);
    const bool wpa2 = ap_wpa2() && (ap_pairwise_ & 0x08);
    const Bytes rsn(kRsnIe, kRsnIe + sizeof kRsnIe);
    if (wpa2) req.insert(req.end(), rsn.begin(), rsn.end());
    auto body = [&](uint16_t tlv_len) {
        Bytes b(8, 0);
        std::memcpy(&b[2], kStationMac, 6);
        put16(b, 0x0168);
        put16(b, tlv_len);
        for (uint8_t c : req) b.push_back(c);
        return b;
    };
    if (hostile("sta-assoc")) {
        // The request's TLV shorter than its fixed fields, then one
        // claiming far more than the event holds.
        event(kUapEvent | 0x002D, body(2));
        event(kUapEvent | 0x002D, body(0x7FF0));
    }
    event(kUapEvent | 0x002D, body(uint16_t(req.size())));
    if (sa_query_event_) clock_.cancel(sa_query_event_);
    sa_query_event_ = clock_.schedule(clock_.now() + clock_.from_ticks(50, 1000), [this, epoch = epoch_] {
        sa_query_event_ = 0;
        if (epoch == epoch_ && running_ && ap_running_ && station_.running()) sa_query_request();
    });
    sta_key_ok_ = false;
    if (wpa2) {
        uint8_t pmk[32];
        eapol::pmk_from_passphrase("correct-horse-battery", ap_ssid_, pmk);
        station_.start(pmk, rsn);
    } else {
        station_.start();
    }
}

// A frame of the micro-AP: for its station, or for all.
void UsbMwifiex::ap_transmit(const uint8_t* f, size_t len) {
    if (!ap_running_ || !station_.running() || !ap_passes(f, len)) return;
    if ((f[0] & 1) || std::memcmp(f, kStationMac, 6) == 0) station_.receive(f, len);
}

// ---- Management frames ----

constexpr uint8_t kSaQueryId[2] = {0x5A, 0x51};

void UsbMwifiex::mgmt_to_host(const Bytes& frame, uint8_t bss_type) {
    if (frame.size() < 24 || outbox_[2].q.size() >= kMaxRxQueue) return;
    wake(false);
    busy();
    Bytes m(kRxPd, 0);
    m[0] = bss_type;
    set16(m, 2, uint16_t(2 + frame.size() + 6));
    set16(m, 4, uint16_t(kRxPd));
    set16(m, 6, 0xE5);
    m[12] = 45;  // SNR over a -95 dBm floor
    m[13] = uint8_t(-95);
    put16(m, uint16_t(frame.size() + 6));
    m.insert(m.end(), frame.begin(), frame.begin() + 24);
    m.insert(m.end(), 6, 0xFF);
    m.insert(m.end(), frame.begin() + 24, frame.end());
    outbox_[2].q.push_back(std::move(m));
}

// The station asks the AP for an SA query response (category 8, action 0,
// its transaction id), when the host registered for action frames.
void UsbMwifiex::sa_query_request() {
    if (!(mgmt_reg_ & (1u << 13))) return;
    Bytes f = {0xD0, 0x00, 0x00, 0x00};
    f.insert(f.end(), mac_, mac_ + 6);
    f.insert(f.end(), kStationMac, kStationMac + 6);
    f.insert(f.end(), mac_, mac_ + 6);
    f.insert(f.end(), {0x10, 0x00, 8, 0, kSaQueryId[0], kSaQueryId[1]});
    mgmt_to_host(f, 1);
}

// A management frame of the host: behind the descriptor the type and
// control words, the length (the frame and its fourth address), the
// frame with four addresses.
void UsbMwifiex::mgmt_from_host(const Bytes& msg, size_t off, size_t len) {
    bool ok = off >= 28 && off - 8 + len <= msg.size() && len >= 10 + 30 && get32(&msg[off - 8]) == 0xE5;
    size_t flen = ok ? get16(&msg[off - 8 + 8]) : 0;
    ok = ok && flen + 10 == len && flen >= 30;
    const uint8_t* f = ok ? &msg[off - 8 + 10] : nullptr;
    ok = ok && std::all_of(f + 24, f + 30, [](uint8_t b) { return b == 0xFF; });
    if (ok && msg[0] == 1 && ap_running_ && (f[0] & 0xFC) == 0xD0 && flen >= 34 && f[30] == 8 && f[31] == 1 &&
        std::memcmp(f + 4, kStationMac, 6) == 0 && std::memcmp(f + 10, mac_, 6) == 0 &&
        std::memcmp(f + 32, kSaQueryId, 2) == 0)
        sa_query_ok_ = true;
    if (ok && msg[0] == 0) tdls_discovery_response(f, flen, msg[13] & 0x10);
    if (msg[13] & 0x20) event((msg[0] == 1 ? kUapEvent : 0) | 0x0074, {0xE5, msg[17], uint8_t(ok ? 0 : 1)});
}

// ---- Wake-up filters and coalescing ----

// {criteria, entries (1), mode 1, action 3, filters, then 13 bytes a
// filter: repeat, offset, 6 bytes, their count, type 0x41, action (none
// for the first, AND 0x44 or OR 0x45 after)}. A filter repeated 16 times
// (a magic packet) must name this adapter's address.
// The host's discovery response to the peer: a public action frame
// (category 4, action 14) with the peer's token and a link identifier
// naming the peer as initiator, marked as the direct link's. The peer
// tells the host in a UDP datagram to port 5354.
void UsbMwifiex::tdls_discovery_response(const uint8_t* f, size_t flen, bool direct) {
    if (!assoc_ || flen < 35 || f[30] != 4 || f[31] != 14 || std::memcmp(f + 4, kTdlsPeerMac, 6) != 0) return;
    bool ok = direct && f[32] == kDiscoveryToken && std::memcmp(f + 10, mac_, 6) == 0 &&
              std::memcmp(f + 16, assoc_->bssid, 6) == 0;
    // The link identifier names the peer as initiator; the host's HT and
    // (this adapter does 11ac) VHT capabilities and association ID come
    // with its set-up elements.
    bool link = false, ht = false, vht = false, aid = false;
    for (size_t p = 35; p + 2 <= flen && p + 2 + f[p + 1] <= flen; p += 2 + f[p + 1]) {
        if (f[p] == 101 && f[p + 1] == 18 && std::memcmp(f + p + 2, assoc_->bssid, 6) == 0 &&
            std::memcmp(f + p + 8, kTdlsPeerMac, 6) == 0 && std::memcmp(f + p + 14, mac_, 6) == 0)
            link = true;
        ht |= f[p] == 45 && f[p + 1] == 26;
        vht |= f[p] == 191 && f[p + 1] == 12;
        aid |= f[p] == 197 && f[p + 1] == 2;
    }
    peer_report(std::string("peer: discovery response ") + (ok && link && ht && vht && aid ? "right" : "wrong") +
                "\n");
}

// The direct-link peer's UDP datagram to the host's port 5354, through the
// access point.
void UsbMwifiex::peer_report(const std::string& text) {
    Bytes e(mac_, mac_ + 6);
    e.insert(e.end(), kTdlsPeerMac, kTdlsPeerMac + 6);
    e.insert(e.end(), {0x08, 0x00});
    size_t total = 20 + 8 + text.size();
    Bytes ip = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 0, 0, 0, 64, 17, 0, 0};
    ip.insert(ip.end(), peer_ip_, peer_ip_ + 4);
    ip.insert(ip.end(), host_ip_, host_ip_ + 4);
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += uint32_t(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = uint8_t(~sum >> 8);
    ip[11] = uint8_t(~sum);
    e.insert(e.end(), ip.begin(), ip.end());
    e.insert(e.end(), {0x14, 0xEA, 0x14, 0xEA, uint8_t((8 + text.size()) >> 8), uint8_t(8 + text.size()), 0, 0});
    e.insert(e.end(), text.begin(), text.end());
    to_host(e.data(), e.size());
}

// {criteria, entries 1, mode 1 (host sleep), action 3 (wake the host),
// expression size, expression}: the expression a stack program of
// filters, each its repeat count (a number: 4 bytes and marker 1), its
// 1-6 bytes (a byte sequence: the bytes, their count, marker 2), its
// offset (a number), type 0x41 (equal) and, after the first, the action
// 0x44 (and) or 0x45 (or) joining it to those before. At most 100 bytes;
// a filter repeated 16 times is a magic packet's, of our own address.
bool UsbMwifiex::mef_ok(const Bytes& cmd) const {
    if (cmd.size() < 18) return false;
    const uint8_t* b = &cmd[8];
    const size_t size = get16(b + 8);
    if ((get32(b) & ~0xBu) || !get32(b) || get16(b + 4) != 1 || b[6] != 1 || b[7] != 3 || size > 100 ||
        cmd.size() != 18 + size)
        return false;
    const uint8_t* e = b + 10;
    size_t at = 0;
    auto number = [&](uint32_t& v) {
        if (at + 5 > size || e[at + 4] != 1) return false;
        v = get32(e + at);
        at += 5;
        return true;
    };
    for (int i = 0; at < size; ++i) {
        uint32_t repeat, offset;
        if (!number(repeat) || !repeat) return false;
        size_t n = 1;
        while (n <= 6 && !(at + n + 2 <= size && e[at + n] == n && e[at + n + 1] == 2)) ++n;
        if (n > 6) return false;
        const uint8_t* seq = e + at;
        at += n + 2;
        if (!number(offset) || at >= size || e[at++] != 0x41) return false;
        if (i > 0 && (at >= size || (e[at] != 0x44 && e[at] != 0x45))) return false;
        if (i > 0) ++at;
        if (repeat == 16 && (n != 6 || std::memcmp(seq, mac_, 6) != 0)) return false;
    }
    return true;
}

// {action 1, rules (at most 8), then a TLV 0x019A a rule: fields (at
// most 4), packet type 1-3, delay (at most 100 ms), the fields {operation
// 0x80 or 0x81, operand length 1-4, offset, 4 bytes}}.
bool UsbMwifiex::coalesce_ok(const Bytes& cmd) const {
    if (cmd.size() < 12) return false;
    const uint8_t* b = &cmd[8];
    size_t n = get16(b + 2);
    if (get16(b) != 1 || n > 8) return false;
    size_t at = 12;
    for (size_t i = 0; i < n; ++i) {
        if (at + 8 > cmd.size()) return false;
        const uint8_t* r = &cmd[at];
        const size_t fields = r[4];
        if (get16(r) != 0x019A || get16(r + 2) != 4 + 8 * fields || at + 8 + 8 * fields > cmd.size()) return false;
        if (fields > 4 || r[5] < 1 || r[5] > 3 || get16(r + 6) > 100) return false;
        for (size_t k = 0; k < fields; ++k) {
            const uint8_t* f = r + 8 + 8 * k;
            if ((f[0] != 0x80 && f[0] != 0x81) || !f[1] || f[1] > 4) return false;
        }
        at += 8 + 8 * fields;
    }
    return at == cmd.size();
}

// {action, TLV 7 {country: two letters and a space, triplets {first
// channel, count, power}}}: the 2.4 GHz channels 1-14, in rising order.
bool UsbMwifiex::domain_ok(const Bytes& cmd) const {
    if (cmd.size() < 10) return false;
    const uint8_t* b = &cmd[8];
    if (get16(b) == 0) return cmd.size() == 10;
    if (get16(b) != 1) return false;
    if (cmd.size() == 10) return true;
    const size_t len = cmd.size() >= 14 ? get16(b + 4) : 0;
    if (cmd.size() < 17 || get16(b + 2) != 7 || len < 6 || (len - 3) % 3 || cmd.size() != 14 + len) return false;
    const uint8_t* c = b + 6;
    if (!std::isupper(c[0]) || !std::isupper(c[1]) || c[2] != ' ') return false;
    int next = 1;
    for (size_t t = 3; t < len; t += 3) {
        const uint8_t first = c[t], count = c[t + 1];
        if (first < next || !count || first + count - 1 > 14 || c[t + 2] > 30) return false;
        next = first + count;
    }
    return true;
}

}  // namespace sim
