#include "media/atapi_cdrom.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr uint8_t kOk = kAtaDrdy | 0x10;
// Interrupt reason in the sector count: command phase over, data to host.
constexpr uint16_t kIoCod = 3;

enum SenseKey : uint8_t { kNoSense = 0, kNotReady = 2, kIllegalRequest = 5, kUnitAttention = 6 };

enum Mmc : uint8_t {
    kTestUnitReady = 0x00, kRequestSense = 0x03, kInquiry = 0x12, kModeSelect6 = 0x15, kModeSense6 = 0x1a,
    kStartStop = 0x1b, kPreventAllow = 0x1e, kReadCapacity = 0x25, kRead10 = 0x28, kReadSubChannel = 0x42,
    kReadToc = 0x43, kGetConfiguration = 0x46, kEventStatus = 0x4a, kReadDiscInfo = 0x51, kReadTrackInfo = 0x52, kModeSelect10 = 0x55,
    kModeSense10 = 0x5a, kLoadUnload = 0xa6, kRead12 = 0xa8, kReadDvdStructure = 0xad, kSetCdSpeed = 0xbb, kMechanismStatus = 0xbd, kReadCd = 0xbe,
};

constexpr uint16_t kProfileCdRom = 0x0008;
constexpr uint16_t kProfileDvdRom = 0x0010;
constexpr uint32_t kCdMaxBlocks = 405000;  // 90 minutes
constexpr uint32_t kRawFrame = 2352;
constexpr uint32_t kDvdStartSector = 0x30000;
constexpr uint8_t kDataTrack = 0x14;   // ADR 1, control: data track
constexpr uint8_t kAudioTrack = 0x10;  // ADR 1, control: two-channel audio
constexpr uint8_t kLeadOut = 0xaa;
constexpr uint32_t kMaxReadBlocks = 1u << 15;
constexpr uint16_t kSpeedKbs = 24 * 176;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    v[at] = uint8_t(x >> 8);
    v[at + 1] = uint8_t(x);
}
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    put16(v, at, x >> 16);
    put16(v, at + 2, x);
}
// An address as LBA or as minute/second/frame (the 150-frame lead-in gap).
void put_addr(std::vector<uint8_t>& v, size_t at, uint32_t lba, bool msf) {
    if (!msf) return put32(v, at, lba);
    uint32_t f = lba + 150;
    v[at] = 0;
    v[at + 1] = uint8_t(f / (60 * 75));
    v[at + 2] = uint8_t(f / 75 % 60);
    v[at + 3] = uint8_t(f % 75);
}

bool pvd_at(int fd, uint32_t sector) {
    uint8_t b[7];
    if (pread(fd, b, sizeof b, off_t(sector) * AtapiCdrom::kBlock) != ssize_t(sizeof b)) return false;
    return b[0] == 1 && std::memcmp(b + 1, "CD001", 5) == 0 && b[6] == 1;
}

uint32_t volume_blocks(int fd, uint32_t pvd) {
    uint8_t b[4];
    if (pread(fd, b, 4, off_t(pvd) * AtapiCdrom::kBlock + 80) != 4) return 0;
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// Session starts (see the header): a chain from sector 32, each session
// followed by the next volume found within a lead-out gap of its end.
std::vector<uint32_t> find_sessions(int fd, uint32_t blocks) {
    if (!(pvd_at(fd, 16) && pvd_at(fd, 48))) return {0};
    constexpr uint32_t kGap = 12000;
    std::vector<uint32_t> starts;
    for (uint32_t s = 32; starts.size() < 99;) {
        starts.push_back(s);
        uint32_t end = s + std::max<uint32_t>(volume_blocks(fd, s + 16), 1);
        uint32_t next = 0;
        for (uint32_t t = end; t < std::min<uint64_t>(uint64_t(end) + kGap, blocks) && t + 16 < blocks; ++t)
            if (pvd_at(fd, t + 16)) {
                next = t;
                break;
            }
        if (!next) break;
        s = next;
    }
    return starts;
}

// The CD encoder's error detection code: a CRC with the polynomial
// x^32 + x^31 + x^16 + x^15 + x^4 + x^3 + x + 1, bit-reversed, over the
// sync, header and user data.
uint32_t cd_edc(const uint8_t* p, size_t n) {
    uint32_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ ((crc & 1) ? 0xd8018001u : 0);
    }
    return crc;
}

// GF(2^8) with the polynomial x^8 + x^4 + x^3 + x^2 + 1.
uint8_t gf_mul2(uint8_t a) { return uint8_t(a << 1 ^ ((a & 0x80) ? 0x1d : 0)); }

// One set of the frame's Reed-Solomon product-code parity over the bytes
// from the header on (P: 86 columns of 24 bytes, Q: 52 diagonals of 43).
// A codeword v_0..v_n-1 gets parity bytes a and b with sum(v_i) + a + b = 0
// and sum(v_i x^(n+1-i)) + a x + b = 0, so a (x + 1) = x^2 w + sum, where
// w = sum(v_i x^(n-1-i)).
void cd_parity(uint8_t* frame, int words, int length, int major_step, int minor_step, uint8_t* out) {
    static const std::array<uint8_t, 256> div_x1 = [] {
        std::array<uint8_t, 256> t{};
        for (int c = 0; c < 256; ++c) t[uint8_t(gf_mul2(uint8_t(c)) ^ c)] = uint8_t(c);
        return t;
    }();
    const uint8_t* data = frame + 12;
    const int size = words * length;
    for (int w = 0; w < words; ++w) {
        int at = (w >> 1) * major_step + (w & 1);
        uint8_t sum = 0, weighted = 0;
        for (int i = 0; i < length; ++i) {
            uint8_t v = data[at];
            at += minor_step;
            if (at >= size) at -= size;
            sum ^= v;
            weighted = uint8_t(gf_mul2(weighted) ^ v);
        }
        uint8_t a = div_x1[uint8_t(gf_mul2(gf_mul2(weighted)) ^ sum)];
        out[w] = a;
        out[w + words] = uint8_t(a ^ sum);
    }
}

uint8_t bcd(uint32_t v) { return uint8_t(v / 10 << 4 | v % 10); }

// A mode-1 frame of 2352 bytes around 2048 bytes of user data.
void make_raw_frame(uint8_t* f, uint32_t lba, const uint8_t* user) {
    std::memset(f, 0, kRawFrame);
    std::memset(f + 1, 0xff, 10);
    uint32_t a = lba + 150;
    f[12] = bcd(a / (60 * 75));
    f[13] = bcd(a / 75 % 60);
    f[14] = bcd(a % 75);
    f[15] = 1;
    std::memcpy(f + 16, user, AtapiCdrom::kBlock);
    uint32_t edc = cd_edc(f, 2064);
    for (int i = 0; i < 4; ++i) f[2064 + i] = uint8_t(edc >> (8 * i));
    cd_parity(f, 86, 24, 2, 86, f + 2076);
    cd_parity(f, 52, 43, 86, 88, f + 2248);
}

}  // namespace

AtapiCdrom::~AtapiCdrom() {
    for (Image& im : images_) ::close(im.fd);
}

bool AtapiCdrom::open(const std::vector<std::string>& files, std::string& error) {
    for (const std::string& f : files)
        if (!add_disc(f, error)) return false;
    slot_changed_.assign(images_.size(), false);
    if (!images_.empty()) {
        disc_ = 0;
        sessions_ = images_[0].sessions;
    }
    return true;
}

int AtapiCdrom::add_disc(const std::string& f, std::string& error) {
    Image im;
    im.fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (im.fd < 0 || fstat(im.fd, &st) != 0) {
        error = f + ": " + std::strerror(errno);
        if (im.fd >= 0) ::close(im.fd);
        return 0;
    }
    im.audio = f.size() > 5 && f.compare(f.size() - 5, 5, ".cdda") == 0;
    uint32_t frame = im.audio ? kRawFrame : kBlock;
    uint64_t blocks = (uint64_t(st.st_size) + frame - 1) / frame;
    if (blocks == 0 || blocks > 0xffffffffu / 4) {
        error = f + ": not a disc image (empty or over 2 TiB)";
        ::close(im.fd);
        return 0;
    }
    im.blocks = uint32_t(blocks);
    im.dvd = !im.audio && im.blocks > kCdMaxBlocks;
    im.sessions = im.audio ? std::vector<uint32_t>{0} : find_sessions(im.fd, im.blocks);
    images_.push_back(std::move(im));
    slot_changed_.push_back(false);
    return int(images_.size());
}

uint8_t AtapiCdrom::track_control() const { return disc().audio ? kAudioTrack : kDataTrack; }

AtaRegs AtapiCdrom::signature() const {
    AtaRegs r;
    r.command = 0;
    r.count = 1;
    r.lba = 1 | 0x14u << 8 | 0xebu << 16;
    return r;
}

void AtapiCdrom::identify(uint8_t* page) const {
    std::memset(page, 0, 512);
    ata_put_word(page, 0, 0x85c0);           // ATAPI, CD-ROM, accelerated DRQ, 12-byte packets
    ata_put_string(page, 10, 10, "ULVEKCD000000001");
    ata_put_string(page, 23, 4, "1.00");
    ata_put_string(page, 27, 20, "Ulvek ATAPI CD-ROM");
    ata_put_word(page, 49, 0x0300);          // LBA, DMA
    ata_put_word(page, 53, 0x0006);
    ata_put_word(page, 63, 0x0007);
    ata_put_word(page, 64, 0x0003);
    for (int w = 65; w <= 68; ++w) ata_put_word(page, w, 120);
    ata_put_word(page, 76, 0x0106);
    ata_put_word(page, 78, 0x0020);           // asynchronous notification
    ata_put_word(page, 79, an_ ? 0x0020 : 0);
    ata_put_word(page, 80, 0x00f0);
    ata_put_word(page, 88, 0x043f);           // UDMA 0-5, 2 selected
}

AtaPlan AtapiCdrom::plan(const AtaRegs& cmd, const uint8_t* packet) {
    AtaPlan p;
    p.busy_us = kCommandUs;
    failed_ = false;
    resp_.clear();
    switch (cmd.command) {
    case kCmdIdentifyPacket:
        p.proto = AtaProto::PioIn;
        p.bytes = 512;
        return p;
    case kCmdPacket:
        run(packet);
        if (failed_) return p;
        if (packet[0] == kModeSelect6 || packet[0] == kModeSelect10) {
            p.proto = AtaProto::PacketOut;
            p.bytes = packet[0] == kModeSelect6 ? packet[4] : be16(packet + 7);
        } else {
            p.proto = resp_.empty() ? AtaProto::PacketNonData : AtaProto::PacketIn;
            p.bytes = uint32_t(resp_.size());
        }
        if (packet[0] == kRead10 || packet[0] == kRead12) {
            uint32_t lba = be32(packet + 2);
            if (lba != next_lba_) p.busy_us += kSeekUs;
            next_lba_ = lba + p.bytes / kBlock;
            p.busy_us += p.bytes * 1'000'000ull / kMediaBytesPerSecond;
        } else if (packet[0] == kReadCd) {
            p.busy_us += p.bytes * 1'000'000ull / kMediaBytesPerSecond;
        }
        return p;
    default:
        return p;
    }
}

void AtapiCdrom::execute(const AtaRegs& cmd, const uint8_t* packet, const AtaPlan& plan, std::vector<uint8_t>& data,
                         AtaRegs& out) {
    out = AtaRegs{};
    out.command = kOk;
    switch (cmd.command) {
    case kCmdIdentifyPacket:
        identify(data.data());
        return;
    case kCmdSetFeatures:
        // Enable or disable a SATA feature: 5 is asynchronous notification.
        if ((cmd.feature == 0x10 || cmd.feature == 0x90) && (cmd.count & 0xff) == 5) {
            an_ = cmd.feature == 0x10;
            an_pending_ = false;
        }
        return;
    case kCmdPacket:
        out.count = kIoCod;
        if (failed_) {
            out.command = kOk | kAtaErr;
            out.feature = uint8_t(sense_.key << 4 | kAtaAbrt);
            return;
        }
        if (plan.proto == AtaProto::PacketOut && packet[0] == kModeSelect10)
            mode_select(std::vector<uint8_t>(data.begin(), data.begin() + std::min<size_t>(plan.bytes, data.size())));
        if (ata_proto_in(plan.proto)) std::copy(resp_.begin(), resp_.begin() + std::min(resp_.size(), data.size()), data.begin());
        return;
    default:
        // IDENTIFY DEVICE and the rest of the ATA set: aborted, as a packet
        // device does.
        out.command = kOk | kAtaErr;
        out.feature = kAtaAbrt;
        return;
    }
}

void AtapiCdrom::reply(std::vector<uint8_t> r, uint32_t alloc) {
    if (r.size() > alloc) r.resize(alloc);
    resp_ = std::move(r);
}

bool AtapiCdrom::need_medium() {
    if (loaded()) return true;
    fail(kNotReady, 0x3a, tray_open_ ? 2 : 1);
    return false;
}

void AtapiCdrom::run(const uint8_t* cdb) {
    uint8_t op = cdb[0];
    if (op == kRequestSense) {
        std::vector<uint8_t> s(18);
        s[0] = 0x70;
        s[2] = sense_.key;
        s[7] = 10;
        s[12] = sense_.asc;
        s[13] = sense_.ascq;
        sense_ = {};
        return reply(std::move(s), cdb[4]);
    }
    sense_ = {};
    if (unit_attention_ && op != kInquiry && op != kEventStatus) {
        uint8_t asc = unit_attention_;
        unit_attention_ = 0;
        return fail(kUnitAttention, asc);
    }
    switch (op) {
    case kTestUnitReady:
        need_medium();
        return;
    case kInquiry: {
        if (cdb[1] & 1) {
            if (cdb[2] != 0) return fail(kIllegalRequest, 0x24);
            std::vector<uint8_t> r = {0x05, 0x00, 0x00, 0x01, 0x00};
            return reply(std::move(r), be16(cdb + 3));
        }
        std::vector<uint8_t> r(36);
        r[0] = 0x05;  // CD/DVD
        r[1] = 0x80;  // removable
        r[2] = 0x00;  // no version claimed, as packet devices answer
        r[3] = 0x21;
        r[4] = 31;
        std::memcpy(&r[8], "ULVEK   ", 8);
        std::memcpy(&r[16], "SIM CD-ROM      ", 16);
        std::memcpy(&r[32], "1.00", 4);
        return reply(std::move(r), be16(cdb + 3));
    }
    case kStartStop:
        return start_stop(cdb);
    case kMechanismStatus:
        if (!changer_) return fail(kIllegalRequest, 0x20);
        return mechanism_status(cdb);
    case kLoadUnload:
        if (!changer_) return fail(kIllegalRequest, 0x20);
        return load_unload(cdb);
    case kPreventAllow:
        prevent_ = cdb[4] & 1;
        return;
    case kReadCapacity: {
        if (!need_medium()) return;
        std::vector<uint8_t> r(8);
        put32(r, 0, disc().blocks - 1);
        put32(r, 4, kBlock);
        return reply(std::move(r), 8);
    }
    case kRead10:
    case kRead12: {
        if (!need_medium()) return;
        uint32_t count = op == kRead10 ? be16(cdb + 7) : be32(cdb + 6);
        return read_blocks(be32(cdb + 2), count);
    }
    case kReadToc:
        if (!need_medium()) return;
        return read_toc(cdb);
    case kReadCd:
        if (!need_medium()) return;
        return read_cd(cdb);
    case kReadDvdStructure:
        if (!need_medium()) return;
        return read_dvd_structure(cdb);
    case kReadSubChannel: {
        if (!need_medium()) return;
        uint8_t format = cdb[3];
        if (format != 1 && format != 2) return fail(kIllegalRequest, 0x24);
        std::vector<uint8_t> r(format == 1 ? 16 : 24);
        r[1] = 0x15;  // no audio status
        if (!(cdb[2] & 0x40)) {
            r.resize(4);
            return reply(std::move(r), be16(cdb + 7));
        }
        put16(r, 2, uint32_t(r.size() - 4));
        r[4] = format;
        if (format == 1) {
            r[5] = track_control();
            r[6] = 1;
            r[7] = 1;
            put_addr(r, 8, 0, cdb[1] & 2);
            put_addr(r, 12, 0, cdb[1] & 2);
        }
        return reply(std::move(r), be16(cdb + 7));
    }
    case kGetConfiguration:
        return get_configuration(cdb);
    case kEventStatus:
        return event_status(cdb);
    case kReadDiscInfo: {
        if (!need_medium()) return;
        uint32_t n = uint32_t(sessions_.size());
        std::vector<uint8_t> r(34);
        put16(r, 0, 32);
        r[2] = 0x0e;  // last session complete, disc finalised
        r[3] = 1;
        r[4] = uint8_t(n);
        r[5] = uint8_t(n);
        r[6] = uint8_t(n);
        put32(r, 16, 0xffffffff);
        put32(r, 20, 0xffffffff);
        return reply(std::move(r), be16(cdb + 7));
    }
    case kReadTrackInfo: {
        // Pressed or finalised tracks: no next writable or last recorded
        // address, no free blocks.
        if (!need_medium()) return;
        uint32_t n = uint32_t(sessions_.size());
        uint32_t t = be32(cdb + 2);
        if ((cdb[1] & 3) != 1 || t < 1 || t > n) return fail(kIllegalRequest, 0x24);
        std::vector<uint8_t> r(36);
        put16(r, 0, 34);
        r[2] = uint8_t(t);
        r[3] = uint8_t(t);
        r[5] = uint8_t(track_control() >> 4);
        r[6] = 0x01;  // data mode 1
        put32(r, 8, sessions_[t - 1]);
        put32(r, 24, (t < n ? sessions_[t] : disc().blocks) - sessions_[t - 1]);
        return reply(std::move(r), be16(cdb + 7));
    }
    case kModeSense6:
    case kModeSense10:
        return mode_sense(cdb);
    case kModeSelect6:
    case kModeSelect10:
    case kSetCdSpeed:
        return;
    default:
        return fail(kIllegalRequest, 0x20);
    }
}

void AtapiCdrom::read_blocks(uint32_t lba, uint32_t count) {
    if (disc().audio) return fail(kIllegalRequest, 0x64);  // no data track
    if (count > kMaxReadBlocks) return fail(kIllegalRequest, 0x24);
    if (uint64_t(lba) + count > disc().blocks) return fail(kIllegalRequest, 0x21);
    std::vector<uint8_t> r(size_t(count) * kBlock);
    ssize_t n = r.empty() ? 0 : pread(disc().fd, r.data(), r.size(), off_t(lba) * kBlock);
    if (n < 0) return fail(0x03, 0x11);  // the host file failed: unrecovered read error
    resp_ = std::move(r);                // bytes past the file's end read as zeros
}

void AtapiCdrom::read_toc(const uint8_t* cdb) {
    bool msf = cdb[1] & 2;
    uint8_t format = cdb[2] & 0x0f;
    if (!format) format = cdb[9] >> 6;
    uint32_t alloc = be16(cdb + 7);
    const std::vector<uint32_t>& s = sessions_;
    uint8_t last = uint8_t(s.size());
    std::vector<uint8_t> r(4);
    switch (format) {
    case 0: {
        uint8_t from = cdb[6];
        if (from > last && from != kLeadOut) return fail(kIllegalRequest, 0x24);
        r[2] = 1;
        r[3] = last;
        auto entry = [&](uint8_t track, uint32_t lba) {
            size_t at = r.size();
            r.resize(at + 8);
            r[at + 1] = track_control();
            r[at + 2] = track;
            put_addr(r, at + 4, lba, msf);
        };
        for (uint8_t t = std::max<uint8_t>(from, 1); t <= last && from != kLeadOut; ++t) entry(t, s[t - 1]);
        entry(kLeadOut, disc().blocks);
        break;
    }
    case 1:
        r.resize(12);
        r[2] = 1;
        r[3] = last;
        r[5] = track_control();
        r[6] = last;
        put_addr(r, 8, s.back(), msf);
        break;
    case 2: {
        r[2] = 1;
        r[3] = last;
        auto point = [&](uint8_t session, uint8_t pt, uint32_t lba, uint8_t pmin = 0, uint8_t psec = 0) {
            size_t at = r.size();
            r.resize(at + 11);
            r[at] = session;
            r[at + 1] = track_control();
            r[at + 3] = pt;
            std::vector<uint8_t> a(4);
            put_addr(a, 0, lba, true);
            r[at + 8] = pmin ? pmin : a[1];
            r[at + 9] = pmin ? psec : a[2];
            r[at + 10] = pmin ? 0 : a[3];
        };
        for (uint8_t i = 1; i <= last; ++i) {
            uint32_t end = i < last ? s[i] : disc().blocks;
            point(i, 0xa0, 0, i, 0x00);  // first track, CD-ROM disc
            point(i, 0xa1, 0, i, 0);      // last track
            point(i, 0xa2, end);          // the session's lead-out
            point(i, i, s[i - 1]);
        }
        break;
    }
    default:
        return fail(kIllegalRequest, 0x24);
    }
    put16(r, 0, uint32_t(r.size() - 2));
    reply(std::move(r), alloc);
}

void AtapiCdrom::get_configuration(const uint8_t* cdb) {
    uint8_t rt = cdb[1] & 3;
    uint16_t start = be16(cdb + 2);
    bool media = loaded();
    std::vector<uint8_t> r(8);
    bool dvd = media && disc().dvd;
    put16(r, 6, media ? (dvd ? kProfileDvdRom : kProfileCdRom) : 0);
    struct Feature {
        uint16_t code;
        uint8_t flags;  // version << 2 | persistent | current
        std::vector<uint8_t> body;
    };
    const Feature features[] = {
        {0x0000, 0x03, {0x00, 0x10, uint8_t(dvd ? 1 : 0), 0, 0x00, 0x08, uint8_t(media && !dvd ? 1 : 0), 0}},
        {0x0001, 0x0b, {0, 0, 0, 2, 1, 0, 0, 0}},                  // core: ATAPI, DBE
        {0x0002, 0x07, {0, 0, 0, 0}},                              // morphing
        {0x0003, 0x03, {0x29, 0, 0, 0}},                           // removable: tray, eject, lock
        {0x001e, uint8_t(0x08 | (media && !dvd ? 1 : 0)), {0, 0, 0, 0}},  // CD read
        {0x001f, uint8_t(dvd ? 1 : 0), {}},                               // DVD read
    };
    for (const Feature& f : features) {
        bool current = f.flags & 1;
        if (rt == 2 ? f.code != start : (f.code < start || (rt == 1 && !current))) continue;
        size_t at = r.size();
        r.resize(at + 4 + f.body.size());
        put16(r, at, f.code);
        r[at + 2] = f.flags;
        r[at + 3] = uint8_t(f.body.size());
        std::copy(f.body.begin(), f.body.end(), r.begin() + long(at + 4));
    }
    put32(r, 0, uint32_t(r.size() - 4));
    reply(std::move(r), be16(cdb + 7));
}

void AtapiCdrom::event_status(const uint8_t* cdb) {
    if (!(cdb[1] & 1)) return fail(kIllegalRequest, 0x24);  // only polled
    std::vector<uint8_t> r(4);
    r[3] = 0x10;  // supports the media class
    if (cdb[4] & 0x10) {
        r.resize(8);
        r[1] = 6;
        r[2] = 4;
        r[4] = event_;
        r[5] = uint8_t((tray_open_ ? 1 : 0) | (loaded() ? 2 : 0));
        event_ = kNoEvent;
    } else {
        r[1] = 2;
        r[2] = 0x80;  // no event class asked for is supported
    }
    reply(std::move(r), be16(cdb + 7));
}

void AtapiCdrom::mode_sense(const uint8_t* cdb) {
    bool ten = cdb[0] == kModeSense10;
    uint8_t page = cdb[2] & 0x3f, pc = cdb[2] >> 6;
    if (page != 0x0e && page != 0x2a && page != 0x3f) return fail(kIllegalRequest, 0x24);
    if (pc == 3) return fail(kIllegalRequest, 0x39);  // saved values: none
    size_t hdr = ten ? 8 : 4;
    // The whole reply's room up front (header and both pages): growing the
    // vector page by page trips GCC 12's overflow analysis at -O3.
    std::vector<uint8_t> r;
    r.reserve(8 + 16 + 22);
    r.resize(hdr);
    if (page == 0x0e || page == 0x3f) {
        // CD audio control: ports 0 and 1 carry channels 0 and 1; only their
        // volumes can be changed.
        std::vector<uint8_t> a(16);
        a[0] = 0x0e;
        a[1] = 14;
        if (pc == 1) {
            a[9] = a[11] = 0xff;
        } else {
            a[2] = 0x04;  // immediate
            a[8] = 0x01;
            a[10] = 0x02;
            a[9] = pc == 2 ? 0xff : volume_[0];
            a[11] = pc == 2 ? 0xff : volume_[1];
        }
        r.insert(r.end(), a.begin(), a.end());
    }
    if (page == 0x2a || page == 0x3f) {
        // Built apart and appended, as the audio page is.
        std::vector<uint8_t> p(22);
        p[0] = 0x2a;
        p[1] = 20;
        if (pc != 1) {  // changeable values: none
            p[2] = 0x0b;  // reads CD-R, CD-RW and DVD-ROM
            p[4] = 0x71;  // audio play, mode 2 form 1 and 2, multisession
            p[5] = 0x03;  // CD-DA commands, accurate stream
            // Tray (or changer), eject, lock (and its state).
            p[6] = uint8_t((changer_ ? 0x80 : 0x20) | 0x08 | 0x01 | (prevent_ ? 0x02 : 0));
            p[8] = uint8_t(kSpeedKbs >> 8);
            p[9] = uint8_t(kSpeedKbs);
            p[11] = 0xff;
            p[12] = 0x02;  // 512 KiB buffer
            p[14] = uint8_t(kSpeedKbs >> 8);
            p[15] = uint8_t(kSpeedKbs);
        }
        r.insert(r.end(), p.begin(), p.end());
    }
    if (ten) {
        put16(r, 0, uint32_t(r.size() - 2));
        return reply(std::move(r), be16(cdb + 7));
    }
    r[0] = uint8_t(r.size() - 1);
    reply(std::move(r), cdb[4]);
}

// MODE SELECT(10): the CD audio control page sets the ports' volumes; other
// pages and block descriptors are taken and ignored.
void AtapiCdrom::mode_select(const std::vector<uint8_t>& list) {
    if (list.size() < 8) return;
    size_t at = 8 + be16(&list[6]);
    while (at + 2 <= list.size()) {
        uint8_t code = list[at] & 0x3f, len = list[at + 1];
        if (code == 0x0e && len >= 14 && at + 16 <= list.size()) {
            volume_[0] = list[at + 9];
            volume_[1] = list[at + 11];
        }
        at += 2 + size_t(len);
    }
}

// READ CD of mode-1 frames: byte 9 picks the fields (0x80 sync, 0x20
// header, 0x10 user data, 0x08 EDC and ECC; a mode-1 frame has no
// sub-header).
void AtapiCdrom::read_cd(const uint8_t* cdb) {
    if (disc().dvd) return fail(kIllegalRequest, 0x30, 0x02);
    uint8_t type = (cdb[1] >> 2) & 7;
    uint8_t want = disc().audio ? 1 : 2;  // CD-DA or mode 1
    if (type != 0 && type != want) return fail(kIllegalRequest, 0x64);
    uint32_t lba = be32(cdb + 2);
    uint32_t count = uint32_t(cdb[6]) << 16 | be16(cdb + 7);
    uint8_t fields = cdb[9];
    if (count > kMaxReadBlocks) return fail(kIllegalRequest, 0x24);
    if (uint64_t(lba) + count > disc().blocks) return fail(kIllegalRequest, 0x21);
    if (disc().audio) {
        // An audio frame is all user data.
        std::vector<uint8_t> r((fields & 0xf8) ? size_t(count) * kRawFrame : 0);
        if (!r.empty() && pread(disc().fd, r.data(), r.size(), off_t(lba) * kRawFrame) < 0) return fail(0x03, 0x11);
        resp_ = std::move(r);
        return;
    }
    struct Span {
        uint8_t bit;
        uint32_t from, to;
    };
    static constexpr Span spans[] = {{0x80, 0, 12}, {0x20, 12, 16}, {0x10, 16, 2064}, {0x08, 2064, kRawFrame}};
    std::vector<uint8_t> user(kBlock), frame(kRawFrame), r;
    for (uint32_t i = 0; i < count; ++i) {
        std::fill(user.begin(), user.end(), 0);
        if (pread(disc().fd, user.data(), kBlock, off_t(lba + i) * kBlock) < 0) return fail(0x03, 0x11);
        make_raw_frame(frame.data(), lba + i, user.data());
        for (const Span& sp : spans)
            if (fields & sp.bit) r.insert(r.end(), frame.begin() + sp.from, frame.begin() + sp.to);
    }
    resp_ = std::move(r);
}

// READ DVD STRUCTURE of a single-layer DVD-ROM: the physical format, the
// burst cutting area (64 bytes made from the disc's size) and the
// manufacturer's information.
void AtapiCdrom::read_dvd_structure(const uint8_t* cdb) {
    if (!disc().dvd) return fail(kIllegalRequest, 0x30, 0x02);
    uint8_t layer = cdb[6], format = cdb[7];
    uint32_t alloc = be16(cdb + 8);
    std::vector<uint8_t> r(4);
    switch (format) {
    case 0x00: {
        if (layer != 0) return fail(kIllegalRequest, 0x24);
        r.resize(4 + 2048);
        uint8_t* d = &r[4];
        d[0] = 0x01;  // DVD-ROM, version 1
        d[1] = 0x02;  // 120 mm, 10.08 Mbit/s
        d[2] = 0x01;  // one layer, parallel track path, embossed
        d[3] = 0x10;  // 0.293 um/bit, 0.74 um/track
        std::vector<uint8_t> t(4);
        put32(t, 0, kDvdStartSector);
        std::copy(t.begin(), t.end(), d + 4);
        put32(t, 0, kDvdStartSector + disc().blocks - 1);
        std::copy(t.begin(), t.end(), d + 8);
        d[16] = 0x80;  // the disc has a burst cutting area
        break;
    }
    case 0x03:
        r.resize(4 + 64);
        for (uint32_t i = 0; i < 64; ++i) r[4 + i] = uint8_t(disc().blocks * 7 + i * 13);
        break;
    case 0x04: {
        r.resize(4 + 2048);
        static constexpr char kMaker[] = "ULVEK SIMULATED DVD-ROM";
        std::memcpy(&r[4], kMaker, sizeof kMaker - 1);
        break;
    }
    default:
        return fail(kIllegalRequest, 0x24);
    }
    put16(r, 0, uint32_t(r.size() - 2));
    reply(std::move(r), alloc);
}

void AtapiCdrom::start_stop(const uint8_t* cdb) {
    if (!(cdb[4] & 2)) return;  // spindle only
    if (cdb[4] & 1) {
        if (!tray_open_) return;
        tray_open_ = false;
        if (disc_ >= 0) {
            unit_attention_ = kUaMediumChanged;
            event_ = kNewMedia;
        }
        return;
    }
    if (prevent_) return fail(kIllegalRequest, 0x53, 0x02);
    if (tray_open_) return;
    tray_open_ = true;
    if (disc_ >= 0) event_ = kMediaRemoval;
}

// The changer's state: the loaded slot (or the last one), every slot with
// its disc and the change bit of the slots loaded since the last report.
void AtapiCdrom::mechanism_status(const uint8_t* cdb) {
    std::vector<uint8_t> r(8 + 4 * images_.size());
    r[0] = uint8_t(slot_ & 0x1f);
    r[1] = uint8_t(disc_ >= 0 ? 0x20 : 0);  // mechanism idle; a disc in the drive
    r[5] = uint8_t(images_.size());
    put16(r, 6, uint32_t(4 * images_.size()));
    for (size_t i = 0; i < images_.size(); i++) {
        r[8 + 4 * i] = uint8_t(0x80 | (slot_changed_[i] ? 1 : 0));
        slot_changed_[i] = false;
    }
    return reply(std::move(r), uint32_t(cdb[8]) << 8 | cdb[9]);
}

// LOAD/UNLOAD MEDIUM: byte 4 bit 1 (load or unload), bit 0 (load); the
// slot in byte 8. Discs move inside the changer: a prevented removal (of
// the magazine) does not stop them.
void AtapiCdrom::load_unload(const uint8_t* cdb) {
    if (!(cdb[4] & 2)) return;
    if (!(cdb[4] & 1)) {
        set_disc(-1);
        return;
    }
    if (cdb[8] >= images_.size()) return fail(kIllegalRequest, 0x21);
    set_disc(cdb[8]);
}

void AtapiCdrom::set_disc(int index) {
    if (index >= 0 && index != slot_) {
        slot_ = index;
        slot_changed_[size_t(index)] = true;
    }
    disc_ = index;
    tray_open_ = false;
    sessions_ = index >= 0 ? images_[size_t(index)].sessions : std::vector<uint32_t>{};
    if (index >= 0) unit_attention_ = kUaMediumChanged;
    event_ = index >= 0 ? kNewMedia : kMediaRemoval;
}

bool AtapiCdrom::take_notification() {
    bool n = an_pending_;
    an_pending_ = false;
    return n;
}

bool AtapiCdrom::test_medium(uint32_t value) {
    // Whatever the user does at the drive is told to a host that asked.
    an_pending_ = an_;
    if (value == 0) {
        if (prevent_) {
            event_ = kEjectRequest;
        } else if (!tray_open_) {
            tray_open_ = true;
            if (disc_ >= 0) event_ = kMediaRemoval;
        }
        return true;
    }
    if (value == 0xffffffffu) {
        set_disc(-1);
        return true;
    }
    if (value > images_.size()) return false;
    set_disc(int(value - 1));
    return true;
}

}  // namespace sim
