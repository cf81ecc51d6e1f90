// USB devices as the host controllers see them: one transaction at a time
// (SETUP, OUT or IN to an endpoint of the device at an address), answered
// with a handshake. Host models route a transaction by address through the
// device on a port (a hub passes it to the devices behind it).
//
// UsbFunction implements what every device does on its default pipe
// (chapter 9 of USB 2.0: descriptors, address, configuration, status and
// halt features) and leaves class requests and the other endpoints to the
// device model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

enum class UsbSpeed : uint8_t { Low = 1, Full = 2, High = 3 };

// A transaction's outcome. None: the device did not answer (gone, or a
// transmission error): the host counts a transaction error.
enum class UsbReply : uint8_t { Ack, Nak, Stall, None };

class UsbDevice;

// A high-speed hub's transaction translator: the only way from a
// high-speed host to the full- and low-speed devices behind the hub. A
// start split hands it one transaction for the device at `addr` on hub
// port `port` (1-based); it runs it on the slower bus and keeps the
// outcome in a buffer of that endpoint until a complete split collects
// it, from the next microframe on; a periodic (interrupt) outcome is
// dropped when its complete splits did not come within two microframes
// after that. PIDs: 0 OUT, 1 IN, 2 SETUP.
class UsbTranslator {
public:
    virtual ~UsbTranslator() = default;
    // Ack: taken. Nak: the endpoint's buffer still holds an outcome nobody
    // collected (a Clear-TT-Buffer frees it). None: no such device there,
    // or not at that speed.
    virtual UsbReply start_split(int port, UsbSpeed speed, uint8_t addr, uint8_t ep, uint8_t pid, const uint8_t* out,
                                 size_t len, size_t max_in, uint64_t uframe, bool periodic = false) = 0;
    // The outcome of the endpoint's transaction (IN data into `buf`, up
    // to `max`); `nyet` when it is not ready yet. None also when nothing
    // was started.
    virtual UsbReply complete_split(uint8_t addr, uint8_t ep, uint8_t pid, uint8_t* buf, size_t max, size_t& len,
                                    uint64_t uframe, bool& nyet) = 0;
};

// Where a device plugs in: a root port or a hub's downstream port.
class UsbSocket {
public:
    virtual ~UsbSocket() = default;
    // Plugs `dev` in (null: pulls the plug). The socket reports the
    // connect change to its host or hub.
    virtual void plug(UsbDevice* dev) = 0;
    virtual UsbDevice* device() const = 0;
    // The device drives resume signalling (a remote wakeup). Only a port
    // that is suspended, or whose whole bus is, hears it.
    virtual void resume_signalled() {}
};

class UsbDevice {
public:
    virtual ~UsbDevice() = default;
    virtual UsbSpeed speed() const = 0;
    virtual const char* name() const = 0;

    // The port drove a bus reset: the device is back at address 0,
    // unconfigured.
    virtual void bus_reset() = 0;
    // Its port's power went away (the chip slept): the device starts over
    // as from a bus reset, and a hub's devices lose power with it.
    virtual void power_lost() { bus_reset(); }
    // The device that answers `addr`: this one, one behind it (a hub), or
    // none.
    virtual UsbDevice* route(uint8_t addr) = 0;
    // Whether the host armed the device's remote wakeup.
    virtual bool remote_wake_armed() const { return false; }
    // A high-speed hub's transaction translator (none for other devices).
    virtual UsbTranslator* translator() { return nullptr; }

    virtual UsbReply setup(uint8_t ep, const uint8_t pkt[8]) = 0;
    virtual UsbReply out(uint8_t ep, const uint8_t* data, size_t len) = 0;
    // IN: up to `max` bytes into `buf`, their number in `len`. A device
    // may hand more than `max` (babble); the host checks.
    virtual UsbReply in(uint8_t ep, uint8_t* buf, size_t max, size_t& len) = 0;

    // The socket the device was plugged into last: plug and unplug it there.
    void set_home(UsbSocket* s) { home_ = s; }
    UsbSocket* home() const { return home_; }
    bool attached() const { return home_ && home_->device() == this; }
    void unplug() {
        if (attached()) home_->plug(nullptr);
    }
    void replug() {
        if (home_ && !home_->device()) home_->plug(this);
    }
    // Something happened that the host should hear of: an armed device
    // asks to be woken (its port ignores it unless suspended).
    void signal_wakeup() {
        if (attached() && remote_wake_armed()) home_->resume_signalled();
    }

private:
    UsbSocket* home_ = nullptr;
};

// Standard requests of the default pipe, with the three-stage control
// transfer. Descriptors are given as byte strings: the device descriptor,
// the whole configuration set (one configuration), and strings by index.
class UsbFunction : public UsbDevice {
public:
    UsbSpeed speed() const override { return speed_; }
    void bus_reset() override;
    UsbDevice* route(uint8_t addr) override { return addr == address_ ? this : nullptr; }
    bool remote_wake_armed() const override { return remote_wake_; }
    UsbReply setup(uint8_t ep, const uint8_t pkt[8]) override;
    UsbReply out(uint8_t ep, const uint8_t* data, size_t len) override;
    UsbReply in(uint8_t ep, uint8_t* buf, size_t max, size_t& len) override;

    uint8_t address() const { return address_; }
    uint8_t configuration() const { return config_; }
    bool halted(uint8_t ep_addr) const { return halt_[index(ep_addr)]; }
    void set_halt(uint8_t ep_addr, bool on) { halt_[index(ep_addr)] = on; }

    // A SETUP packet as the default pipe decodes it.
    struct Request {
        uint8_t type, request;
        uint16_t value, index, length;
    };

protected:
    explicit UsbFunction(UsbSpeed speed) : speed_(speed) {}

    // Descriptor bytes: device (18 bytes), the whole configuration set,
    // string `index` (0: the language list); empty: no such descriptor.
    virtual std::vector<uint8_t> device_descriptor() const = 0;
    virtual std::vector<uint8_t> config_descriptor() const = 0;
    // The configuration set at `index` (empty: the request stalls); the
    // one set of config_descriptor() at index 0 unless a model has more.
    virtual std::vector<uint8_t> config_descriptor_at(uint8_t index) const {
        return index == 0 ? config_descriptor() : std::vector<uint8_t>{};
    }
    virtual std::vector<uint8_t> string_descriptor(uint8_t index) const;
    // Other descriptor types (BOS, qualifier, class descriptors).
    virtual std::vector<uint8_t> other_descriptor(const Request&) const { return {}; }

    // Requests the standard set does not answer. IN requests fill `data`
    // (cut to wLength by the caller); OUT requests get their data stage.
    // False stalls the request.
    virtual bool class_request(const Request&, std::vector<uint8_t>&) { return false; }
    // Configuration changes (0: unconfigured) and endpoint halt clears,
    // so that a model resets its state machine.
    virtual void configured(uint8_t) {}
    // SET_INTERFACE: whether the model has that alternate setting of the
    // interface (and takes it). Alternate setting 0 only unless a model has more.
    virtual bool select_alt(uint8_t iface, uint8_t alt) {
        (void)iface;
        return alt == 0;
    }
    virtual void halt_cleared(uint8_t ep_addr) { (void)ep_addr; }

    // Endpoints other than 0, called only when configured and not halted.
    virtual UsbReply data_out(uint8_t ep, const uint8_t* data, size_t len) = 0;
    virtual UsbReply data_in(uint8_t ep, uint8_t* buf, size_t max, size_t& len) = 0;

    // The configured endpoint addresses (bit 7 IN) and max packet sizes,
    // from the configuration set.
    bool endpoint_exists(uint8_t ep_addr) const;
    uint16_t max_packet0() const;

    static std::vector<uint8_t> ascii_string(const char* s);

    // GET_STATUS of the device: bit 0 self-powered.
    bool self_powered_ = false;

private:
    static int index(uint8_t ep_addr) { return (ep_addr & 0x0F) | (ep_addr & 0x80 ? 16 : 0); }
    bool standard_request(const Request&, std::vector<uint8_t>& data);
    bool run_request();
    void finish_out_request();

    UsbSpeed speed_;
    uint8_t address_ = 0, pending_address_ = 0;
    bool address_pending_ = false;
    uint8_t config_ = 0;
    uint8_t alt_ = 0;
    bool remote_wake_ = false;  // DEVICE_REMOTE_WAKEUP set by the host
    bool halt_[32] = {};

    // The control transfer in progress.
    enum class Stage { Idle, DataIn, DataOut, StatusIn, StatusOut, Stalled } stage_ = Stage::Idle;
    Request req_{};
    std::vector<uint8_t> ctl_;
    size_t ctl_pos_ = 0;
    bool ctl_failed_ = false;
};

// Little-endian helpers for descriptor building.
inline void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}

}  // namespace sim
