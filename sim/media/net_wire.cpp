#include "media/net_wire.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

namespace {

// The host's TAP attach request: the device takes Ethernet frames (not IP
// packets) with no packet-information header in front of each one.
constexpr unsigned long kTapSetIff = _IOW('T', 202, int);
constexpr short kTapFlagTap = 0x0002;
constexpr short kTapFlagNoPi = 0x1000;

// The largest frame a TAP device hands over (64 KiB covers any MTU).
constexpr size_t kMaxTapFrame = 65536;

class TapPeer : public NetPeer {
public:
    TapPeer(int fd, HostWaits& waits) : fd_(fd), waits_(waits) { watch(); }
    ~TapPeer() override { ::close(fd_); }

    void send(const Frame& frame) override {
        // The device is non-blocking: a full host queue or a host side
        // that is down loses the frame, as a cable to a busy switch would.
        if (::write(fd_, frame.data(), frame.size()) != ssize_t(frame.size())) ++send_failures_;
    }

private:
    void watch() {
        waits_.add(fd_, [this] {
            drain();
            watch();
        });
    }
    void drain() {
        std::vector<uint8_t> buf(kMaxTapFrame);
        for (;;) {
            ssize_t n = ::read(fd_, buf.data(), buf.size());
            if (n <= 0) return;  // EAGAIN: all taken; EIO: host side down
            deliver(Frame(buf.begin(), buf.begin() + n));
        }
    }

    int fd_;
    HostWaits& waits_;
};

class LoopPlug : public NetPeer {
public:
    void send(const Frame& frame) override { deliver(frame); }
};

class ImpairedPeer : public NetPeer {
public:
    ImpairedPeer(std::unique_ptr<NetPeer> inner, const NetImpairment& how, Clock& clock)
        : inner_(std::move(inner)), how_(how), clock_(clock), rng_(how.seed) {
        inner_->set_receiver([this](Frame f) {
            pass(std::move(f), [this](Frame g) { deliver(std::move(g)); });
        });
    }
    void send(const Frame& frame) override {
        pass(frame, [this](Frame g) { inner_->send(g); });
    }

private:
    // One draw per decision, in the order frames come, so the same frames
    // at the same times meet the same fate.
    void pass(Frame f, std::function<void(Frame)> onward) {
        std::uniform_real_distribution<double> u(0, 1);
        if (how_.loss > 0 && u(rng_) < how_.loss) return;
        uint64_t us = how_.delay_us;
        if (how_.reorder > 0 && u(rng_) < how_.reorder) us += kReorderHoldUs;
        if (us == 0) {
            onward(std::move(f));
            return;
        }
        clock_.schedule(clock_.now() + clock_.from_ticks(us, 1'000'000),
                        [f = std::move(f), onward = std::move(onward)]() mutable { onward(std::move(f)); });
    }

    // A held-back frame lets the frames of the next millisecond pass it.
    static constexpr uint64_t kReorderHoldUs = 1000;

    std::unique_ptr<NetPeer> inner_;
    NetImpairment how_;
    Clock& clock_;
    std::mt19937_64 rng_;
};

void put32(FILE* f, uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    std::fwrite(b, 1, 4, f);
}

}  // namespace

std::unique_ptr<NetPeer> open_tap(const std::string& ifname, HostWaits& waits, std::string& error) {
    if (ifname.empty() || ifname.size() >= IFNAMSIZ) {
        error = "bad interface name '" + ifname + "'";
        return nullptr;
    }
    // Attaching by name would create a missing device: only an existing
    // one is taken, so the box never appears on a network by a typo.
    if (::if_nametoindex(ifname.c_str()) == 0) {
        error = "no network device " + ifname + " here (make the TAP first, e.g. with tests/net/netbed.sh)";
        return nullptr;
    }
    int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("/dev/net/tun: ") + std::strerror(errno);
        return nullptr;
    }
    ifreq req{};
    std::strncpy(req.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    req.ifr_flags = kTapFlagTap | kTapFlagNoPi;
    if (::ioctl(fd, kTapSetIff, &req) < 0) {
        error = "cannot attach to TAP device " + ifname + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<TapPeer>(fd, waits);
}

std::unique_ptr<NetPeer> make_loop_plug() { return std::make_unique<LoopPlug>(); }

std::unique_ptr<NetPeer> make_impaired(std::unique_ptr<NetPeer> inner, const NetImpairment& how, Clock& clock) {
    return std::make_unique<ImpairedPeer>(std::move(inner), how, clock);
}

PcapWriter::~PcapWriter() {
    if (file_) std::fclose(file_);
}

bool PcapWriter::open(const std::string& path, std::string& error) {
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    put32(file_, 0xa1b2c3d4);        // microsecond time stamps
    put32(file_, 2 | (4u << 16));    // version 2.4
    put32(file_, 0);                 // time zone
    put32(file_, 0);                 // accuracy
    put32(file_, kMaxTapFrame);      // snapshot length
    put32(file_, 1);                 // Ethernet
    return true;
}

void PcapWriter::record(const Frame& frame) {
    if (!file_) return;
    uint64_t us = clock_.to_ticks(clock_.now(), 1'000'000);
    put32(file_, uint32_t(us / 1'000'000));
    put32(file_, uint32_t(us % 1'000'000));
    put32(file_, uint32_t(frame.size()));
    put32(file_, uint32_t(frame.size()));
    std::fwrite(frame.data(), 1, frame.size(), file_);
    std::fflush(file_);
}

}  // namespace sim
